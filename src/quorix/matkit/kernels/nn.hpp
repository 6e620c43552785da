// quorix/matkit/kernels/nn.hpp: building blocks of nearest-neighbour searches: a norm, a block of
// partial squared distances through BLAS sgemm, and heaps kept as two parallel arrays.
// Plain functions on raw memory: no allocation, no failure; never includes Python.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/array_view.hpp"
#include "matkit/kernels/blas.hpp"

namespace quorix::matkit {

// Euclidean length with one fused multiply-add per element into one accumulator, in order.
inline float norm(array_view<const float> x) noexcept {
    const auto n = static_cast<std::uint32_t>(x.shape[0]);
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) sum = std::fma(x.data[i], x.data[i], sum);
    return std::sqrt(sum);
}

// distances[j * distances_stride + i] = Y_squared_norms[i] - 2 <X row j, Y row i> for j < num_X,
// i < num_Y: the squared distance less the query's own squared length, which orders candidates
// within a row as the true distance does. Entries past num_Y in a row are left alone.
// With nothing to compute BLAS is not called: it rejects a leading dimension of 0 before it
// looks at the sizes. With no dimensions every product is 0 and the norms are the result.
inline void partial_distances(sgemm_function* sgemm, const float* X, const float* Y,
                              const float* Y_squared_norms, float* distances, std::uint32_t num_X,
                              std::uint32_t num_Y, std::uint32_t distances_stride,
                              std::uint32_t num_dimensions) noexcept {
    if (num_X == 0 || num_Y == 0) return;
    for (std::uint32_t j = 0; j < num_X; ++j)
        std::copy_n(Y_squared_norms, num_Y, distances + std::size_t{j} * distances_stride);
    if (num_dimensions == 0) return;
    char transa = 'T', transb = 'N';
    int m = static_cast<int>(num_Y), n = static_cast<int>(num_X), k = static_cast<int>(num_dimensions);
    int lda = k, ldb = k, ldc = static_cast<int>(distances_stride);
    float alpha = -2.0f, beta = 1.0f;
    sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(Y), &lda, const_cast<float*>(X), &ldb,
          &beta, distances, &ldc);
}

// Heaps: positions 1..size live at array elements 0..size-1; the children of p are 2p and 2p+1.
// Keys order the heap, indices travel with them. The comparisons below fix the tie and NaN rules.
struct max_order {
    // Take the right sibling on a tie or when the two are unordered.
    static bool prefer_right(float left, float right) noexcept { return !(left > right); }
    static bool stays_above(float moving, float child) noexcept { return moving > child; }
};
struct min_order {
    static bool prefer_right(float left, float right) noexcept { return left >= right; }
    static bool stays_above(float moving, float child) noexcept { return !(moving >= child); }
};

// Sinks (key, index) from position 1 over positions 1..last. The stop test is strict, so a moving
// key equal to a child's sinks below it.
template <class Order>
inline void sift_down(std::uint32_t* indices, float* keys, std::uint32_t index, float key,
                      std::uint32_t last) noexcept {
    std::uint64_t position = 1;
    if (last >= 2) {
        std::uint64_t child = 2;
        do {
            std::uint64_t chosen = child;
            if (child < last && Order::prefer_right(keys[child - 1], keys[child])) chosen = child + 1;
            if (Order::stays_above(key, keys[chosen - 1])) break;
            keys[position - 1] = keys[chosen - 1];
            indices[position - 1] = indices[chosen - 1];
            position = chosen;
            child = 2 * chosen;
        } while (child <= last);
    }
    keys[position - 1] = key;
    indices[position - 1] = index;
}

// Replaces the root by (new_key, new_index); size stays.
template <class Order>
inline void heap_replace_top(std::uint32_t* indices, float* keys, std::uint32_t new_index, float new_key,
                             std::uint32_t size) noexcept {
    sift_down<Order>(indices, keys, new_index, new_key, size);
}

// Removes the root: the last entry sinks from the top over the old size, its own position
// included. Position `size` keeps a stale copy and leaves the heap.
template <class Order>
inline void heap_pop(std::uint32_t* indices, float* keys, std::uint32_t size) noexcept {
    sift_down<Order>(indices, keys, indices[size - 1], keys[size - 1], size);
}

// In-place heapsort of a valid heap: ascending keys for the max-heap, descending for the min-heap.
template <class Order>
inline void heap_sort(std::uint32_t* indices, float* keys, std::uint32_t size) noexcept {
    for (std::uint32_t last = size; last >= 1; --last) {
        const float root_key = keys[0];
        const std::uint32_t root_index = indices[0];
        sift_down<Order>(indices, keys, indices[last - 1], keys[last - 1], last);
        keys[last - 1] = root_key;
        indices[last - 1] = root_index;
    }
}

}  // namespace quorix::matkit
