// quorix/neighbors/kernels/products.hpp: the products of a bucket search's tile by a
// register-blocked kernel on members stored dimension by dimension. At a few tens of dimensions a
// library product per small piece spends as long packing its operands and filling its output as
// multiplying. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/lanes.hpp"

namespace quorix::neighbors {

namespace product_detail {

using simd::broadcast, simd::fma, simd::load, simd::store, simd::vec, simd::zero;
inline constexpr auto WIDTH = static_cast<std::uint32_t>(simd::width);

// Rows of queries per block: 2 x ROWS accumulators, two member vectors and a query value fit the
// sixteen registers of the narrower level.
inline constexpr std::uint32_t ROWS = 6;

// sums[r][h] lane u = <query r, member t0 + h * WIDTH + u> for the `Rows` queries of one block,
// handed to finish(r0 + r, t0, sums[r]).
template <std::uint32_t Rows, class Finish>
inline void block(const float* queries, std::uint32_t d, const float* columns, std::uint32_t stride, std::uint32_t t0,
                  std::uint32_t r0, Finish& finish) noexcept {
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
    for (std::uint32_t r = 0; r < Rows; ++r) finish(r0 + r, t0, sums[r]);
}

}  // namespace product_detail

// Members per step of the kernel: the columns' stride and the lengths' size are multiples of it.
inline constexpr std::uint32_t PRODUCT_COLUMNS = 2 * product_detail::WIDTH;

// The columns' stride for num_members members.
inline std::uint32_t columns_stride(std::uint32_t num_members) noexcept {
    return (num_members + PRODUCT_COLUMNS - 1) / PRODUCT_COLUMNS * PRODUCT_COLUMNS;
}

// For every query r < num_queries and every step t0 of PRODUCT_COLUMNS members, calls
// finish(r, t0, sums) with sums[h] lane u = <queries row r, member t0 + h * width + u>, each sum
// in order of the dimensions whatever the blocking. `queries` are rows of d floats;
// `columns[l * stride + t]` is dimension l of member t, zero past num_members up to the stride.
template <class Finish>
inline void tile_sums(const float* queries, std::uint32_t num_queries, std::uint32_t d, const float* columns,
                      std::uint32_t stride, std::uint32_t num_members, Finish&& finish) noexcept {
    using namespace product_detail;
    for (std::uint32_t t0 = 0; t0 < num_members; t0 += PRODUCT_COLUMNS) {
        std::uint32_t r = 0;
        for (; r + ROWS <= num_queries; r += ROWS) block<ROWS>(queries + std::size_t{r} * d, d, columns, stride, t0, r, finish);
        // The last few rows as one block too: a block of one row waits on its own two sums.
        const float* rest = queries + std::size_t{r} * d;
        switch (num_queries - r) {
            case 5: block<5>(rest, d, columns, stride, t0, r, finish); break;
            case 4: block<4>(rest, d, columns, stride, t0, r, finish); break;
            case 3: block<3>(rest, d, columns, stride, t0, r, finish); break;
            case 2: block<2>(rest, d, columns, stride, t0, r, finish); break;
            case 1: block<1>(rest, d, columns, stride, t0, r, finish); break;
            default: break;
        }
    }
}

// out[r * out_stride + t] = lengths[t] - 2 <queries row r, member t> for r < num_queries,
// t < num_members; lengths are zero past num_members up to the stride.
inline void tile_products(const float* queries, std::uint32_t num_queries, std::uint32_t d, const float* columns,
                          std::uint32_t stride, const float* lengths, std::uint32_t num_members, float* out,
                          std::uint32_t out_stride) noexcept {
    using namespace product_detail;
    tile_sums(queries, num_queries, d, columns, stride, num_members,
              [&](std::uint32_t r, std::uint32_t t0, const vec (&sums)[2]) {
                  const std::uint32_t valid = std::min(PRODUCT_COLUMNS, num_members - t0);
                  const std::uint32_t valid0 = std::min(valid, WIDTH), valid1 = valid - valid0;
                  float* to = out + std::size_t{r} * out_stride + t0;
                  store(to, load(lengths + t0) - (sums[0] + sums[0]), valid0);
                  store(to + WIDTH, load(lengths + t0 + WIDTH) - (sums[1] + sums[1]), valid1);
              });
}

}  // namespace quorix::neighbors
