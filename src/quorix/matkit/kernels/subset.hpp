// quorix/matkit/kernels/subset.hpp: parallel gathers of elements or rows. Plain C++ and OpenMP.
#pragma once

#include "frame/parallel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorix::matkit {

// Positions are 32-bit: signed indices are reinterpreted, 64-bit ones contribute their low bits.
template <class Index>
inline std::uint32_t row_position(Index index) noexcept {
    return static_cast<std::uint32_t>(index);
}

// output[i] = input[indices[i]] for i < num_rows. Indices are not checked.
template <class Value, class Index>
void subset_1d(const Value* input, const Index* indices, Value* output, std::size_t num_rows,
               std::uint32_t num_threads) {
    if (num_rows == 0) return;
#pragma omp parallel for num_threads(team_size(num_threads)) schedule(static)
    for (std::size_t i = 0; i < num_rows; ++i) output[i] = input[row_position(indices[i])];
}

// Row i of output (stride output_stride) receives the first num_cols elements of row indices[i]
// of input (stride input_stride); wider output rows keep their other columns.
template <class Value, class Index>
void subset_2d(const Value* input, std::size_t input_stride, const Index* indices, Value* output,
               std::size_t output_stride, std::size_t num_rows, std::size_t num_cols, std::uint32_t num_threads) {
    if (num_rows == 0) return;
#pragma omp parallel for num_threads(team_size(num_threads)) schedule(static)
    for (std::size_t i = 0; i < num_rows; ++i)
        std::copy_n(input + row_position(indices[i]) * input_stride, num_cols, output + i * output_stride);
}

}  // namespace quorix::matkit
