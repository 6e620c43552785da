// quorix/neighbors/kernels/routines.hpp: the matkit routines a search calls, as bound when the
// module loads, and the metrics. Plain C++; never includes Python.h.
#pragma once

#include <cstdint>

namespace quorix::neighbors {

// Types spelled as matkit exports them, so that the signature tags derived from them match.
struct matkit_routines {
    void (*sgemm)(char transa, char transb, int m, int n, int k, float alpha, const float* a, int lda,
                  const float* b, int ldb, float beta, float* c, int ldc) noexcept = nullptr;
    void (*partial_distances)(const float* X, const float* Y, const float* Y_squared_norms, float* distances,
                              std::uint32_t num_X, std::uint32_t num_Y, std::uint32_t distances_stride,
                              std::uint32_t num_dimensions) noexcept = nullptr;
    void (*max_heap_replace_top)(std::uint32_t* indices, float* keys, std::uint32_t new_index, float new_key,
                                 std::uint32_t size) noexcept = nullptr;
    void (*max_heap_sort)(std::uint32_t* indices, float* keys, std::uint32_t size) noexcept = nullptr;
    std::uint64_t (*srand)(std::uint64_t seed) noexcept = nullptr;
    std::uint32_t (*randint)(std::uint32_t bound, std::uint64_t* state) noexcept = nullptr;
};

enum class metric { euclidean, cosine };

}  // namespace quorix::neighbors
