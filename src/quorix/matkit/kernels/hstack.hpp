// quorix/matkit/kernels/hstack.hpp: CSR matrices with the same rows placed side by side.
// Never includes Python.h.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/parallel.hpp"
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/partition.hpp"
#include "matkit/kernels/wrapping.hpp"

namespace quorix::matkit {

// The input matrices: element 0 of each one's data, indices and indptr, in list order.
template <class Index, class Word>
struct csr_inputs {
    const Word* const* data;
    const Index* const* indices;
    const Index* const* indptr;
    std::size_t num_arrays;
};

// Copies row `row` of every input, matrix after matrix, from output position `position` on.
// Values move as raw words; the column indices of matrix k >= 1 are shifted by offsets[k].
template <class Index, class Word>
inline void copy_row(const csr_inputs<Index, Word>& in, const Index* offsets, std::size_t row,
                     Index position, Word* data, Index* indices) noexcept {
    for (std::size_t k = 0; k < in.num_arrays; ++k) {
        const Index start = in.indptr[k][row], stop = in.indptr[k][row + 1];
        if (!(start < stop)) continue;
        const auto count = static_cast<std::size_t>(stop - start);
        std::memcpy(data + position, in.data[k] + start, count * sizeof(Word));
        if (k == 0) {
            std::memcpy(indices + position, in.indices[0] + start, count * sizeof(Index));
        } else {
            const Index shift = offsets[k];
            const Index* __restrict source = in.indices[k] + start;
            Index* __restrict target = indices + position;
            for (std::size_t j = 0; j < count; ++j) target[j] = wrapping_add(source[j], shift);
        }
        position = wrapping_add(position, static_cast<Index>(count));
    }
}

// Fills the output data, indices and indptr (num_major + 1 entries) of the stacked matrix.
// num_threads 1 copies row after row on the calling thread. Otherwise a parallel pass counts
// each row, a prefix sum on the calling thread places the rows, and a second parallel pass copies
// every row on its own; `Unlock` is held across both passes. Outputs must be large enough and
// every input must have num_major + 1 row pointers; nothing is checked.
template <class Unlock = keep_lock, class Index, class Word>
void csr_hstack(const csr_inputs<Index, Word>& in, const Index* offsets, Word* data, Index* indices,
                Index* indptr, std::uint32_t num_major, std::uint32_t num_threads) {
    indptr[0] = 0;
    if (num_threads == 1) {
        Index position = 0;
        for (std::size_t row = 0; row < num_major; ++row) {
            copy_row(in, offsets, row, position, data, indices);
            for (std::size_t k = 0; k < in.num_arrays; ++k)
                position = wrapping_add(position, wrapping_sub(in.indptr[k][row + 1], in.indptr[k][row]));
            indptr[row + 1] = position;
        }
        return;
    }
    if (num_major == 0) return;
    const int team = team_size(num_threads);
    [[maybe_unused]] Unlock unlock;
#pragma omp parallel for schedule(static) num_threads(team)
    for (std::size_t row = 0; row < num_major; ++row) {
        Index count = 0;
        for (std::size_t k = 0; k < in.num_arrays; ++k)
            count = wrapping_add(count, wrapping_sub(in.indptr[k][row + 1], in.indptr[k][row]));
        indptr[row + 1] = count;
    }
    for (std::size_t row = 1; row < num_major; ++row)
        indptr[row + 1] = wrapping_add(indptr[row + 1], indptr[row]);
    // Rows are placed now, so the copy can be balanced by output entries rather than rows.
    const auto num_shares = static_cast<std::uint32_t>(team);
#pragma omp parallel num_threads(team)
    for_each_share(num_shares, [&](std::uint32_t share) {
        const row_range rows = thread_rows(indptr, num_major, share, num_shares);
        for (std::size_t row = rows.start; row < rows.end; ++row)
            copy_row(in, offsets, row, indptr[row], data, indices);
    });
}

}  // namespace quorix::matkit
