// quorix/neighbors/kernels/heap.hpp: one row of neighbours as a max-heap in its output slots,
// ordered by (distance, index) through matkit's heap routines, and the final sort of a row.
// Plain C++; never includes Python.h.
#pragma once

#include "core/lanes.hpp"
#include "neighbors/kernels/routines.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorix::neighbors {

// An empty slot: worse than any real candidate, whose distances are finite.
inline constexpr std::uint32_t NO_INDEX = std::numeric_limits<std::uint32_t>::max();
inline constexpr float NO_DISTANCE = std::numeric_limits<float>::infinity();

namespace heap_detail {

// Bit t set where values[t] == value, for t < size <= 16, reading no further than size: a row's
// slots are scanned this way on every offer, a dozen or more of them, and most offers enter.
#if defined(__AVX512F__)
inline std::uint32_t equal_lanes(const std::uint32_t* values, std::uint32_t size, std::uint32_t value) noexcept {
    const auto live = static_cast<__mmask16>((1u << size) - 1);
    return _mm512_mask_cmpeq_epi32_mask(live, _mm512_maskz_loadu_epi32(live, values), _mm512_set1_epi32(static_cast<int>(value)));
}
inline std::uint32_t equal_lanes(const float* values, std::uint32_t size, float value) noexcept {
    const auto live = static_cast<__mmask16>((1u << size) - 1);
    return _mm512_mask_cmp_ps_mask(live, _mm512_maskz_loadu_ps(live, values), _mm512_set1_ps(value), _CMP_EQ_OQ);
}
#else
inline std::uint32_t equal_lanes(const std::uint32_t* values, std::uint32_t size, std::uint32_t value) noexcept {
    std::uint32_t bits = 0;
    const __m256i wanted = _mm256_set1_epi32(static_cast<int>(value));
    for (std::uint32_t at = 0; at < size; at += 8) {
        const __m256i live = simd::first(size - at);
        const __m256i equal = _mm256_and_si256(
            _mm256_cmpeq_epi32(_mm256_maskload_epi32(reinterpret_cast<const int*>(values + at), live), wanted), live);
        bits |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal))) << at;
    }
    return bits;
}
inline std::uint32_t equal_lanes(const float* values, std::uint32_t size, float value) noexcept {
    std::uint32_t bits = 0;
    const __m256 wanted = _mm256_set1_ps(value);
    for (std::uint32_t at = 0; at < size; at += 8) {
        const __m256 live = _mm256_castsi256_ps(simd::first(size - at));
        const __m256 equal = _mm256_and_ps(_mm256_cmp_ps(_mm256_maskload_ps(values + at, _mm256_castps_si256(live)), wanted, _CMP_EQ_OQ), live);
        bits |= static_cast<std::uint32_t>(_mm256_movemask_ps(equal)) << at;
    }
    return bits;
}
#endif

}  // namespace heap_detail

// Whether `value` is among values[0, size).
template <class Value>
inline bool holds(const Value* values, std::uint32_t size, Value value) noexcept {
    for (std::uint32_t at = 0; at < size; at += 16)
        if (heap_detail::equal_lanes(values + at, std::min(16u, size - at), value)) return true;
    return false;
}

// Offers `candidate` at `key` to the full heap of k entries (indices, keys); `index_of` maps a
// stored index to the candidate number it orders by. The heap keeps the k smallest entries by
// (key, number), so which entries survive does not depend on the order of the offers. Returns
// whether the candidate entered.
template <class IndexOf>
inline bool offer(const matkit_routines& matkit, std::uint32_t* indices, float* keys, std::uint32_t k,
                  std::uint32_t stored, float key, IndexOf index_of) noexcept {
    const float top = keys[0];
    if (!(key <= top)) return false;
    // matkit's heaps order by key alone, so the root is any of the entries with the largest key.
    // Swapping two equal keys keeps the heap valid: bring the largest number among them to the
    // root, which is then the entry to compare with and to evict.
    std::uint32_t largest = 0;
    // Nearly always the root holds the only largest key.
    if (k > 16 || heap_detail::equal_lanes(keys, k, top) != 1u)
        for (std::uint32_t p = 1; p < k; ++p)
            if (keys[p] == top && index_of(indices[p]) > index_of(indices[largest])) largest = p;
    if (key == top && index_of(stored) >= index_of(indices[largest])) return false;
    std::swap(indices[0], indices[largest]);
    matkit.max_heap_replace_top(indices, keys, stored, key, k);
    return true;
}

inline std::uint32_t plain_index(std::uint32_t index) noexcept { return index; }

// Sorts a heap row by (key, number): matkit's heapsort orders the keys, then each run of equal
// keys is put in the order of its numbers.
template <class IndexOf>
inline void sort_row(const matkit_routines& matkit, std::uint32_t* indices, float* keys, std::uint32_t k,
                     IndexOf index_of) noexcept {
    matkit.max_heap_sort(indices, keys, k);
    for (std::uint32_t begin = 0; begin < k;) {
        std::uint32_t end = begin + 1;
        while (end < k && keys[end] == keys[begin]) ++end;
        if (end - begin > 1)
            std::sort(indices + begin, indices + end,
                      [&](std::uint32_t a, std::uint32_t b) { return index_of(a) < index_of(b); });
        begin = end;
    }
}

}  // namespace quorix::neighbors
