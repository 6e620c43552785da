// quorix/matkit/kernels/normalize.hpp: every row of a CSR matrix scaled to one total in place, the
// row read once from memory for its sum and its scaling. Plain C++ and OpenMP; never includes
// Python.h.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/parallel.hpp"
#include "matkit/kernels/csr_check.hpp"
#include "matkit/kernels/preprocess.hpp"

namespace quorix::matkit {

// In place: totals[i] = the stored values of row i added in double in stored order (as
// row_sums_csr adds them); then every value becomes value * (target / totals[i]) rounded once from
// double, 0 for a row whose total is not above 0, and log1p of that with `log1p`, as
// scale_rows_csr scales. The same results as the two kernels; a row is small enough to stay in
// cache between the two, so the matrix is read from memory once instead of twice. A bad row is
// found before any of its values changes.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void normalize_rows_csr(Value* data, std::size_t nnz, const Index* indptr, double target, bool log1p,
                        double* totals, std::size_t num_rows, std::uint32_t num_threads) {
    if (num_rows == 0) return check_csr_ends<checked>(indptr, static_cast<const Index*>(nullptr), 0, 0, nnz, "data");
    first_bad_row bad;
    for_row_shares<Unlock>(num_rows, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
        repeat_memo<Value, Value, Value (*)(Value)> log1p_of([](Value x) { return std::log1p(x); });
        for (std::size_t i = begin; i < end; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            Value* __restrict row = data + lo;
            const auto n = static_cast<std::size_t>(hi - lo);
            double total = 0;
            for (std::size_t j = 0; j < n; ++j) total += static_cast<double>(row[j]);
            totals[i] = total;
            scale_row(row, n, total > 0 ? target / total : 0.0, log1p, log1p_of);
        }
    });
    if (bad.any()) bad_csr_row(indptr, static_cast<const Index*>(nullptr), bad.row(), num_rows, 0, nnz, "data");
}

}  // namespace quorix::matkit
