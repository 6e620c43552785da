// quorix/matkit/kernels/clip.hpp: the stored values of a CSR matrix clipped per column in place,
// with the column moments of the clipped values in the same pass. Plain C++ and OpenMP; never
// includes Python.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"
#include "matkit/kernels/csr_check.hpp"
#include "matkit/kernels/preprocess.hpp"

namespace quorix::matkit {

// In place: every stored value x of column c becomes min(max(x, low[c]), high[c]) (NaN stays NaN,
// as NumPy clips), low and high rounded to Value first; then sums[c] and sums_of_squares[c] of
// the clipped values, added as column_moments_csr adds them (the same column_moment_blocks row
// blocks, fused square, block order), so they equal its moments of the clipped matrix. PCA's
// clip at mean +/- max_value sd was three passes over the values with two gathers of the caps.
// Rows are checked as the other CSR kernels check them; a bad row is named (the first in row
// order), values of rows before it in its block and of other blocks then clipped.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void clip_moments_csr(Value* data, const Index* indices, const Index* indptr, std::size_t nnz, std::size_t num_rows,
                      std::size_t num_cols, const double* low, const double* high, double* sums,
                      double* sums_of_squares, std::uint32_t num_threads) {
    std::fill(sums, sums + num_cols, 0.0);
    std::fill(sums_of_squares, sums_of_squares + num_cols, 0.0);
    if (num_rows == 0) return check_csr_ends<checked>(indptr, indices, 0, num_cols, nnz, "indices");
    const std::uint32_t num_shares = column_moment_blocks(num_rows, nnz, num_cols);
    std::vector<Value> caps(2 * num_cols);
    for (std::size_t c = 0; c < num_cols; ++c) {
        caps[2 * c] = static_cast<Value>(low[c]);
        caps[2 * c + 1] = static_cast<Value>(high[c]);
    }
    std::vector<double> partial(2 * num_shares * num_cols, 0.0);
    first_bad_row bad;
    auto share_work = [&](std::uint32_t share) {
        const block rows = block_of(num_rows, share, num_shares);
        double* __restrict s = partial.data() + 2 * share * num_cols;
        double* __restrict q = s + num_cols;
        const Value* __restrict cap = caps.data();
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            const bool whole = for_each_column<checked>(
                indices, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), num_cols,
                [&](std::size_t j, std::size_t c) {
                    Value x = data[j];
                    // NumPy's clip: maximum then minimum, each passing a NaN of either side on.
                    const Value floor = cap[2 * c], ceiling = cap[2 * c + 1];
                    x = (x < floor || floor != floor) ? floor : x;
                    x = (x > ceiling || ceiling != ceiling) ? ceiling : x;
                    data[j] = x;
                    const double v = static_cast<double>(x);
                    s[c] += v;
                    q[c] = std::fma(v, v, q[c]);
                });
            if (!whole) [[unlikely]]
                return bad.record(i);
        }
    };
    run_row_blocks<Unlock>(num_shares, num_threads, share_work);
    if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
    for (std::size_t c = 0; c < num_cols; ++c) {
        double sum = 0, square = 0;
        for (std::uint32_t share = 0; share < num_shares; ++share) {
            sum += partial[2 * share * num_cols + c];
            square += partial[(2 * share + 1) * num_cols + c];
        }
        sums[c] = sum;
        sums_of_squares[c] = square;
    }
}

}  // namespace quorix::matkit
