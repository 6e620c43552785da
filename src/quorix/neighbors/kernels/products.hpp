// quorix/neighbors/kernels/products.hpp: the products of a bucket search's tile by a
// register-blocked kernel on members stored dimension by dimension. At a few tens of dimensions a
// library product per small piece spends as long packing its operands and filling its output as
// multiplying. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "frame/lanes.hpp"

namespace quorix::neighbors {

namespace product_detail {

using simd::broadcast, simd::fma, simd::load, simd::store, simd::vec, simd::zero;
inline constexpr auto WIDTH = static_cast<std::uint32_t>(simd::width);

// Rows of queries per block: 2 x ROWS accumulators, two member vectors and a query value fit the
// sixteen registers of the narrower level.
inline constexpr std::uint32_t ROWS = 6;

// out[r][t0, t0 + valid) = lengths[t] - 2 <query r, member t> for the `rows` queries of one block
// against two vectors of members.
template <std::uint32_t Rows>
inline void block(const float* queries, std::uint32_t d, const float* columns, std::uint32_t stride, std::uint32_t t0,
                  const float* lengths, float* out, std::uint32_t out_stride, std::uint32_t valid) noexcept {
    vec sums[Rows][2];
    for (std::uint32_t r = 0; r < Rows; ++r) sums[r][0] = sums[r][1] = zero();
    for (std::uint32_t l = 0; l < d; ++l) {
        const float* column = columns + std::size_t{l} * stride + t0;
        const vec m0 = load(column), m1 = load(column + WIDTH);
        for (std::uint32_t r = 0; r < Rows; ++r) {
            const vec q = broadcast(queries[std::size_t{r} * d + l]);
            sums[r][0] = fma(q, m0, sums[r][0]);
            sums[r][1] = fma(q, m1, sums[r][1]);
        }
    }
    const vec length0 = load(lengths + t0), length1 = load(lengths + t0 + WIDTH);
    const std::uint32_t valid0 = std::min(valid, WIDTH), valid1 = valid - valid0;
    for (std::uint32_t r = 0; r < Rows; ++r) {
        float* to = out + std::size_t{r} * out_stride + t0;
        store(to, length0 - (sums[r][0] + sums[r][0]), valid0);
        store(to + WIDTH, length1 - (sums[r][1] + sums[r][1]), valid1);
    }
}

}  // namespace product_detail

// Members per step of the kernel: the columns' stride and the lengths' size are multiples of it.
inline constexpr std::uint32_t PRODUCT_COLUMNS = 2 * product_detail::WIDTH;

// out[r * out_stride + t] = lengths[t] - 2 <queries row r, member t> for r < num_queries,
// t < num_members. `queries` are rows of d floats; `columns[l * stride + t]` is dimension l of
// member t, and columns and lengths are zero past num_members up to the stride.
inline void tile_products(const float* queries, std::uint32_t num_queries, std::uint32_t d, const float* columns,
                          std::uint32_t stride, const float* lengths, std::uint32_t num_members, float* out,
                          std::uint32_t out_stride) noexcept {
    using namespace product_detail;
    for (std::uint32_t t0 = 0; t0 < num_members; t0 += PRODUCT_COLUMNS) {
        const std::uint32_t valid = std::min(PRODUCT_COLUMNS, num_members - t0);
        std::uint32_t r = 0;
        for (; r + ROWS <= num_queries; r += ROWS)
            block<ROWS>(queries + std::size_t{r} * d, d, columns, stride, t0, lengths, out + std::size_t{r} * out_stride,
                        out_stride, valid);
        for (; r < num_queries; ++r)
            block<1>(queries + std::size_t{r} * d, d, columns, stride, t0, lengths, out + std::size_t{r} * out_stride,
                     out_stride, valid);
    }
}

}  // namespace quorix::neighbors
