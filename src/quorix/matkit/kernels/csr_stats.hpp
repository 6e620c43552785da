// quorix/matkit/kernels/csr_stats.hpp: one value per row of a CSR or dense matrix (stored-entry
// counts, threshold flags, all-zero columns). No allocation; never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/failure.hpp"
#include "core/parallel.hpp"
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/csr_check.hpp"
#include "matkit/kernels/partition.hpp"
#include "matkit/kernels/wrapping.hpp"
#include "matkit/messages.hpp"

namespace quorix::matkit {

// Runs rows(begin, end, share, num_shares) over rows 0..num_rows-1 split into
// T = min(num_rows, num_threads) shares. With T < 2 it is one call on the calling thread with the
// lock kept; otherwise `Unlock` is held around a region whose shares run whatever team arrives.
// The first exception a share throws is rethrown after the region.
template <class Unlock, class Rows>
void for_row_shares(std::size_t num_rows, std::uint32_t num_threads, Rows&& rows) {
    const auto num_shares = static_cast<std::uint32_t>(std::min<std::size_t>(num_rows, num_threads));
    if (num_shares < 2) {
        rows(std::size_t{0}, num_rows, 0u, 1u);
        return;
    }
    [[maybe_unused]] Unlock unlock;
    run_shares(num_shares, [&](std::uint32_t share) {
        const block rows_of_share = block_of(num_rows, share, num_shares);
        rows(rows_of_share.begin, rows_of_share.end, share, num_shares);
    });
}

// output[i] = low 32 bits of indptr[i+1] - indptr[i].
template <class Unlock = keep_lock, class Index>
void getnnz_csr(const Index* indptr, std::uint32_t* output, std::size_t num_major,
                std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_major, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        const Index* __restrict in = indptr;
        std::uint32_t* __restrict out = output;
        for (std::size_t i = begin; i < end; ++i)
            out[i] = static_cast<std::uint32_t>(wrapping_sub(in[i + 1], in[i]));
    });
}

// output[i] = 1 when indptr[i+1] - indptr[i] >= threshold (signed, wrapping in Index), else 0.
template <class Unlock = keep_lock, class Index>
void getnnz_at_least_threshold_csr(const Index* indptr, Index threshold, char* output,
                                   std::size_t num_major, std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_major, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        const Index* __restrict in = indptr;
        char* __restrict out = output;
        for (std::size_t i = begin; i < end; ++i) out[i] = wrapping_sub(in[i + 1], in[i]) >= threshold;
    });
}

// output[i] = 1 when nnz[i] >= threshold, else 0.
template <class Unlock = keep_lock, class Value>
void greater_than_or_equal(const Value* nnz, Value threshold, char* output, std::size_t num_major,
                           std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_major, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        const Value* __restrict in = nnz;
        char* __restrict out = output;
        for (std::size_t i = begin; i < end; ++i) out[i] = in[i] >= threshold;
    });
}

// Sum of n values in Value: integers wrap, so their sum may be split and vectorised; floating-point
// values are added one after another, their rounding being part of the result.
template <class Value>
inline Value row_sum(const Value* __restrict values, std::size_t n) noexcept {
    Value sum{0};
    for (std::size_t j = 0; j < n; ++j) sum = wrapping_add(sum, values[j]);
    return sum;
}

// output[i] = 1 when the sum of row i's stored values, taken in Value (integers wrap, floats add
// one value after another), is at least threshold converted to Value; a NaN sum gives 0.
// Shares are balanced by stored entries, read from indptr[0..num_major]. The rows are checked as
// bad_span states, except that data may run on past the last row; the first bad row stops the
// call with ValueError. `checked` is false only where the checks' cost is measured.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void get_count_at_least_threshold_csr(const Value* data, std::size_t data_size, const Index* indptr,
                                      std::uint32_t threshold, char* output, std::size_t num_major,
                                      std::uint32_t num_threads) {
    const auto limit = static_cast<Value>(threshold);
    const auto num_rows = static_cast<std::uint32_t>(num_major);
    first_bad_row bad;
    // Shares over an indptr that is not yet checked may overlap, but together they cover every
    // row, so the first bad row is still found.
    auto sum_rows = [=, &bad](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t i = begin; i < end; ++i) {
            const Index start = indptr[i], stop = indptr[i + 1];
            if (bad_span<checked>(start, stop, i, NO_LAST_ROW, data_size)) [[unlikely]]
                return bad.record(i);
            output[i] = row_sum(data + start, static_cast<std::size_t>(stop - start)) >= limit;
        }
    };
    for_row_shares<Unlock>(num_major, num_threads,
                           [=](std::size_t, std::size_t, std::uint32_t share, std::uint32_t num_shares) {
                               if (num_shares == 1) return sum_rows(0, num_rows);
                               const row_range rows = thread_rows(indptr, num_rows, share, num_shares);
                               sum_rows(rows.start, rows.end);
                           });
    if (bad.any())
        bad_csr_row(indptr, static_cast<const Index*>(nullptr), bad.row(), NO_LAST_ROW, 0, data_size, "data");
}

// True when some column of the row-major num_rows x num_columns matrix is all zero. A NaN is no
// different from zero: only ordered comparisons decide. Stops at the first all-zero column.
template <class Value>
bool has_all_zero_columns(const Value* x, std::size_t num_rows, std::size_t num_columns) noexcept {
    if (num_columns == 0) return false;
    for (std::size_t column = 0; column < num_columns; ++column) {
        std::size_t row = 0;
        while (row < num_rows) {
            const Value value = x[row * num_columns + column];
            if constexpr (std::is_unsigned_v<Value>) {
                if (value != 0) break;
            } else {
                if (value < Value{0} || value > Value{0}) break;
            }
            ++row;
        }
        if (row == num_rows) return true;
    }
    return false;
}

}  // namespace quorix::matkit
