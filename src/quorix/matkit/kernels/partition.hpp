// quorix/matkit/kernels/partition.hpp: splitting the rows of a CSR matrix among threads so that
// each gets about the same number of stored entries. Pure functions; never includes Python.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/array_view.hpp"

namespace quorix::matkit {

// A thread's rows: start <= i < end.
struct row_range {
    std::uint32_t start, end;
    static constexpr char tag_name[] = "row_range {unsigned int start; unsigned int end;}";
};

// Entries per thread. 32-bit row pointers divide as unsigned 32-bit numbers, 64-bit ones as
// signed 64-bit numbers; the result is used as an unsigned 64-bit step.
template <class Index>
inline std::uint64_t entries_per_thread(const Index* indptr, std::uint32_t num_rows,
                                        std::uint32_t num_threads) noexcept {
    if constexpr (sizeof(Index) == 4)
        return static_cast<std::uint32_t>(indptr[num_rows]) / num_threads;
    else
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(indptr[num_rows]) /
                                          static_cast<std::int64_t>(num_threads));
}

// First row p in 0..num_rows with indptr[p] >= target (compared unsigned after widening each
// entry with its sign), capped at num_rows.
template <class Index>
inline std::uint32_t row_boundary(const Index* indptr, std::uint32_t num_rows,
                                  std::uint64_t target) noexcept {
    std::uint64_t low = 0, count = std::uint64_t{num_rows} + 1;
    while (count > 0) {
        const std::uint64_t half = count / 2;
        const auto entry = static_cast<std::uint64_t>(static_cast<std::int64_t>(indptr[low + half]));
        if (entry < target) {
            low += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return low > num_rows ? num_rows : static_cast<std::uint32_t>(low);
}

// Rows of thread `thread_index` out of `num_threads` (at least 1) over `num_rows` rows whose
// pointers are indptr[0..num_rows]. Each thread computes its own range without coordination.
template <class Index>
inline row_range thread_rows(const Index* indptr, std::uint32_t num_rows, std::uint32_t thread_index,
                             std::uint32_t num_threads) noexcept {
    const std::uint64_t per = entries_per_thread(indptr, num_rows, num_threads);
    const std::uint32_t start =
        thread_index == 0 ? 0 : row_boundary(indptr, num_rows, std::uint64_t{thread_index} * per);
    const std::uint32_t end = thread_index == num_threads - 1
                                  ? num_rows
                                  : row_boundary(indptr, num_rows, (std::uint64_t{thread_index} + 1) * per);
    return {start, end};
}

// Exported forms: the row count is the view's extent minus one, in 32-bit unsigned arithmetic.
template <class Index>
inline row_range get_thread_offset(array_view<const Index> indptr, std::uint32_t thread_index,
                                   std::uint32_t num_threads) noexcept {
    return thread_rows(indptr.data, static_cast<std::uint32_t>(indptr.shape[0]) - 1u, thread_index,
                       num_threads);
}

// Fills thread_offsets[0..num_threads]; thread t owns rows thread_offsets[t] .. thread_offsets[t+1].
template <class Index>
inline void get_thread_offsets(array_view<const Index> indptr, std::uint32_t* thread_offsets,
                               std::uint32_t num_threads) noexcept {
    const std::uint32_t num_rows = static_cast<std::uint32_t>(indptr.shape[0]) - 1u;
    const std::uint64_t per = entries_per_thread(indptr.data, num_rows, num_threads);
    thread_offsets[0] = 0;
    for (std::uint32_t t = 1; t < num_threads; ++t)
        thread_offsets[t] = row_boundary(indptr.data, num_rows, std::uint64_t{t} * per);
    thread_offsets[num_threads] = num_rows;
}

}  // namespace quorix::matkit
