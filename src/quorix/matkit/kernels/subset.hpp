// quorix/matkit/kernels/subset.hpp: parallel gathers of elements or rows. Plain C++ and OpenMP.
#pragma once

#include "core/failure.hpp"
#include "core/parallel.hpp"
#include "matkit/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix::matkit {

template <class Index>
[[noreturn, gnu::cold, gnu::noinline]] void index_out_of_bounds(Index index, std::size_t i, std::size_t size) {
    throw_value_error(messages::index_out_of_bounds, std::to_string(index).c_str(), "indices", i, "input_arr", size);
}

// Runs gather(begin, end) over contiguous near-equal blocks of [0, num_rows), one per thread of
// the team asked for, and rethrows the first exception after the region.
template <class Gather>
void gather_blocks(std::size_t num_rows, std::uint32_t num_threads, Gather&& gather) {
    if (num_rows == 0) return;
    const auto num_shares = static_cast<std::uint32_t>(team_size(num_threads));
    run_shares(num_shares, [&](std::uint32_t share) {
        const block mine = block_of(num_rows, share, num_shares);
        gather(mine.begin, mine.end);
    });
}

// output[i] = input[indices[i]] for i < num_rows. An index outside [0, input_size) stops the call
// with ValueError, output then being partly written. Each index is read once and the value
// checked is the value followed, so another thread that changes the indices meanwhile cannot move
// the gather outside input.
template <class Value, class Index>
void subset_1d(const Value* input, std::size_t input_size, const Index* indices, Value* output,
               std::size_t num_rows, std::uint32_t num_threads) {
    if (num_rows > 0 && input_size == 0) index_out_of_bounds(indices[0], 0, 0);
    gather_blocks(num_rows, num_threads, [=](std::size_t begin, std::size_t end) {
        // Locals, not captures: stores to output could alias the closure and force reloads.
        const Value* const from = input;
        const Index* const at = indices;
        Value* const to = output;
        const std::uint64_t size = input_size;
        for (std::size_t i = begin; i < end; ++i) {
            const Index index = at[i];
            const std::uint64_t position = as_position(index);
            if (position >= size) [[unlikely]]
                index_out_of_bounds(index, i, size);
            to[i] = from[position];
        }
    });
}

// Row i of output (stride output_stride) receives the first num_cols elements of row indices[i]
// of input (stride input_stride, input_rows rows); wider output rows keep their other columns.
// An index outside [0, input_rows) stops the call as in subset_1d.
template <class Value, class Index>
void subset_2d(const Value* input, std::size_t input_rows, std::size_t input_stride, const Index* indices,
               Value* output, std::size_t output_stride, std::size_t num_rows, std::size_t num_cols,
               std::uint32_t num_threads) {
    gather_blocks(num_rows, num_threads, [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const Index index = indices[i];
            const std::uint64_t row = as_position(index);
            if (row >= input_rows) [[unlikely]]
                index_out_of_bounds(index, i, input_rows);
            std::copy_n(input + row * input_stride, num_cols, output + i * output_stride);
        }
    });
}

}  // namespace quorix::matkit
