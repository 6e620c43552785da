// quorix/matkit/kernels/hstack.hpp: CSR matrices with the same rows placed side by side.
// Never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "core/failure.hpp"
#include "core/parallel.hpp"
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/partition.hpp"
#include "matkit/kernels/wrapping.hpp"
#include "matkit/messages.hpp"

namespace quorix::matkit {

// The input matrices: element 0 of each one's data, indices and indptr, in list order, and the
// lengths of each one's data and indices.
template <class Index, class Word>
struct csr_inputs {
    const Word* const* data;
    const Index* const* indices;
    const Index* const* indptr;
    const std::size_t* data_sizes;
    const std::size_t* indices_sizes;
    std::size_t num_arrays;
};

// The output arrays; `capacity` is the number of entries both data and indices can take.
template <class Index, class Word>
struct csr_outputs {
    Word* data;
    Index* indices;
    Index* indptr;
    std::size_t data_size, indices_size;

    std::size_t capacity() const noexcept {
        return std::min({data_size, indices_size, static_cast<std::size_t>(std::numeric_limits<Index>::max())});
    }
};

template <class Index, class Word>
[[noreturn, gnu::cold, gnu::noinline]] void input_row_out_of_bounds(const csr_inputs<Index, Word>& in, std::size_t k,
                                                                  std::size_t row, Index start, Index stop) {
    const std::string indptr = "arrays[" + std::to_string(k) + "].indptr";
    if (start > stop)
        throw_value_error(messages::indptr_decreasing, indptr.c_str(), indptr.c_str(), row,
                          std::to_string(start).c_str(), indptr.c_str(), row + 1, std::to_string(stop).c_str());
    const bool data_limits = in.data_sizes[k] <= in.indices_sizes[k];
    const std::string limit = "arrays[" + std::to_string(k) + (data_limits ? "].data" : "].indices");
    const std::size_t size = data_limits ? in.data_sizes[k] : in.indices_sizes[k];
    const bool low = start < 0;
    throw_value_error(messages::indptr_out_of_bounds, indptr.c_str(), low ? row : row + 1,
                      std::to_string(low ? start : stop).c_str(), limit.c_str(), size);
}

template <class Index, class Word>
[[noreturn, gnu::cold, gnu::noinline]] void outputs_too_small(const csr_outputs<Index, Word>& out,
                                                            std::uint64_t num_entries) {
    const bool data_limits = out.data_size <= out.indices_size;
    throw_value_error(messages::too_many_entries, data_limits ? "data" : "indices",
                      data_limits ? out.data_size : out.indices_size, std::to_string(num_entries).c_str());
}

// Start and number of the stored entries of row `row` of input k, which must lie within its
// data and indices.
template <class Index, class Word>
inline Index row_entries(const csr_inputs<Index, Word>& in, std::size_t k, std::size_t row, Index& start) {
    const Index first = in.indptr[k][row], stop = in.indptr[k][row + 1];
    if (first < 0 || first > stop || as_position(stop) > std::min(in.data_sizes[k], in.indices_sizes[k])) [[unlikely]]
        input_row_out_of_bounds(in, k, row, first, stop);
    start = first;
    return stop - first;
}

// Copies row `row` of every input, matrix after matrix, from output position `position` on, and
// returns the position after it. Values move as raw words; the column indices of matrix k >= 1
// are shifted by offsets[k]. Every piece is checked to fit the outputs before it is written, so
// a position read back from a shared output can give garbage but never a write outside them.
template <class Index, class Word>
inline std::uint64_t copy_row(const csr_inputs<Index, Word>& in, const Index* offsets, std::size_t row,
                              std::uint64_t position, const csr_outputs<Index, Word>& out) {
    const std::size_t capacity = out.capacity();
    for (std::size_t k = 0; k < in.num_arrays; ++k) {
        Index start;
        const auto count = static_cast<std::size_t>(row_entries(in, k, row, start));
        if (count == 0) continue;
        if (position > capacity || count > capacity - position) [[unlikely]]
            outputs_too_small(out, position + count);
        std::memcpy(out.data + position, in.data[k] + start, count * sizeof(Word));
        if (k == 0) {
            std::memcpy(out.indices + position, in.indices[0] + start, count * sizeof(Index));
        } else {
            const Index shift = offsets[k];
            const Index* __restrict source = in.indices[k] + start;
            Index* __restrict target = out.indices + position;
            for (std::size_t j = 0; j < count; ++j) target[j] = wrapping_add(source[j], shift);
        }
        position += count;
    }
    return position;
}

// Fills the output data, indices and indptr (num_major + 1 entries) of the stacked matrix.
// num_threads 1 copies row after row on the calling thread. Otherwise a parallel pass counts
// each row, a prefix sum on the calling thread places the rows, and a second parallel pass copies
// every row on its own; `Unlock` is held across both passes. Every input must have num_major + 1
// row pointers and offsets num_arrays entries (the caller checks these sizes). A row of an input
// outside its data or indices, or more entries than the outputs hold, stops the call with
// ValueError; the outputs are then partly written.
template <class Unlock = keep_lock, class Index, class Word>
void csr_hstack(const csr_inputs<Index, Word>& in, const Index* offsets, const csr_outputs<Index, Word>& out,
                std::uint32_t num_major, std::uint32_t num_threads) {
    const std::size_t capacity = out.capacity();
    Index* const indptr = out.indptr;
    indptr[0] = 0;
    if (num_threads == 1) {
        std::uint64_t position = 0;
        for (std::size_t row = 0; row < num_major; ++row) {
            position = copy_row(in, offsets, row, position, out);
            indptr[row + 1] = static_cast<Index>(position);
        }
        return;
    }
    if (num_major == 0) return;
    const auto num_shares = static_cast<std::uint32_t>(team_size(num_threads));
    [[maybe_unused]] Unlock unlock;
    run_shares(num_shares, [&](std::uint32_t share) {
        const block rows = block_of(num_major, share, num_shares);
        for (std::size_t row = rows.begin; row < rows.end; ++row) {
            std::uint64_t count = 0;
            for (std::size_t k = 0; k < in.num_arrays; ++k) {
                Index start;
                count += static_cast<std::uint64_t>(row_entries(in, k, row, start));
            }
            if (count > capacity) [[unlikely]]
                outputs_too_small(out, count);
            indptr[row + 1] = static_cast<Index>(count);
        }
    });
    // The counts are read back from the output: a call sharing it could have changed them, so
    // the running total is checked here and every copy again below.
    std::uint64_t total = 0;
    for (std::size_t row = 0; row < num_major; ++row) {
        const std::uint64_t count = as_position(indptr[row + 1]);
        if (count > capacity - total) [[unlikely]]
            outputs_too_small(out, total + count);
        total += count;
        indptr[row + 1] = static_cast<Index>(total);
    }
    // Rows are placed now, so the copy can be balanced by output entries rather than rows.
    run_shares(num_shares, [&](std::uint32_t share) {
        const row_range rows = thread_rows(indptr, num_major, share, num_shares);
        for (std::size_t row = rows.start; row < rows.end; ++row)
            copy_row(in, offsets, row, as_position(indptr[row]), out);
    });
}

}  // namespace quorix::matkit
