// quorix/neighbors/kernels/top_k.hpp: the few smallest of many values, in order: a short sorted
// list in memory, and sixteen (value, position) pairs held in registers. Plain C++; never
// includes Python.h.
#pragma once

#include "neighbors/kernels/bucket_lanes.hpp"
#include "neighbors/kernels/heap.hpp"

#include <immintrin.h>

#include <cstdint>

namespace quorix::neighbors {

// The `capacity` smallest entries offered, ascending in values[0, size) with their numbers (may
// be null): an entry goes before those it is `before`, so an equal one offered later stays
// behind, and once the list is full only an entry before the last enters.
struct top_k_list {
    float* values;
    std::uint32_t* numbers;
    std::uint32_t capacity;
    std::uint32_t size = 0;

    bool full() const noexcept { return size == capacity; }
    // The value an entry must be below to enter: the last once full, else none.
    float bound() const noexcept { return full() ? values[capacity - 1] : NO_DISTANCE; }

    // Ordered by value alone.
    void insert(float value, std::uint32_t number = 0) noexcept {
        insert(value, number, [](float a, std::uint32_t, float b, std::uint32_t) { return a < b; });
    }

    template <class Before>
    void insert(float value, std::uint32_t number, Before before) noexcept {
        const auto number_at = [&](std::uint32_t at) { return numbers ? numbers[at] : 0u; };
        if (full() && !before(value, number, values[capacity - 1], number_at(capacity - 1))) return;
        std::uint32_t at = size < capacity ? size++ : capacity - 1;
        for (; at > 0 && before(value, number, values[at - 1], number_at(at - 1)); --at) {
            values[at] = values[at - 1];
            if (numbers) numbers[at] = numbers[at - 1];
        }
        values[at] = value;
        if (numbers) numbers[at] = number;
    }
};

// Sixteen (value, position) pairs in registers, ascending by value and then position. A pair
// enters by a compare mask and a shift by one lane, offered in position order: the sorted
// insertion of a list without its unpredictable branches. Lanes past the last hold infinity.
class sorted_sixteen {
public:
    void insert(float value, std::uint32_t position) noexcept {
        // Strictly greater: an equal value, offered earlier, keeps its place before this one. Lane
        // t of a shifted register holds lane t - 1, and lane 0 a value greater than none.
#if defined(__AVX512F__)
        const __m512i up = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
        const __m512 entering = _mm512_set1_ps(value);
        const __m512 shifted = _mm512_mask_permutexvar_ps(_mm512_set1_ps(-NO_DISTANCE), 0xFFFE, up, values_);
        const __m512i shifted_positions = _mm512_permutexvar_epi32(up, positions_);
        const __mmask16 after = _mm512_cmp_ps_mask(values_, entering, _CMP_GT_OQ);
        const __mmask16 moved = _mm512_cmp_ps_mask(shifted, entering, _CMP_GT_OQ);
        values_ = _mm512_mask_blend_ps(moved, _mm512_mask_blend_ps(after, values_, entering), shifted);
        positions_ = _mm512_mask_blend_epi32(
            moved, _mm512_mask_blend_epi32(after, positions_, _mm512_set1_epi32(static_cast<int>(position))), shifted_positions);
#else
        const __m256i up = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6), last = _mm256_set1_epi32(7);
        const __m256 entering = _mm256_set1_ps(value), entering_position = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(position)));
        // The high half's lane 0 takes the low half's lane 7.
        const __m256 shifted[2] = {
            _mm256_blend_ps(_mm256_permutevar8x32_ps(values_[0], up), _mm256_set1_ps(-NO_DISTANCE), 1),
            _mm256_blend_ps(_mm256_permutevar8x32_ps(values_[1], up), _mm256_permutevar8x32_ps(values_[0], last), 1)};
        const __m256 shifted_positions[2] = {
            _mm256_permutevar8x32_ps(positions_[0], up),
            _mm256_blend_ps(_mm256_permutevar8x32_ps(positions_[1], up), _mm256_permutevar8x32_ps(positions_[0], last), 1)};
        for (int h = 0; h < 2; ++h) {
            const __m256 after = _mm256_cmp_ps(values_[h], entering, _CMP_GT_OQ);
            const __m256 moved = _mm256_cmp_ps(shifted[h], entering, _CMP_GT_OQ);
            values_[h] = _mm256_blendv_ps(_mm256_blendv_ps(values_[h], entering, after), shifted[h], moved);
            positions_[h] = _mm256_blendv_ps(_mm256_blendv_ps(positions_[h], entering_position, after), shifted_positions[h], moved);
        }
#endif
    }

    void store(float* values, std::uint32_t* positions) const noexcept {
#if defined(__AVX512F__)
        _mm512_storeu_ps(values, values_);
        if (positions) _mm512_storeu_si512(positions, positions_);
#else
        for (int h = 0; h < 2; ++h) {
            _mm256_storeu_ps(values + 8 * h, values_[h]);
            if (positions) _mm256_storeu_ps(reinterpret_cast<float*>(positions + 8 * h), positions_[h]);
        }
#endif
    }

private:
#if defined(__AVX512F__)
    __m512 values_ = _mm512_set1_ps(NO_DISTANCE);
    __m512i positions_ = _mm512_setzero_si512();
#else
    __m256 values_[2] = {_mm256_set1_ps(NO_DISTANCE), _mm256_set1_ps(NO_DISTANCE)};
    __m256 positions_[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};  // numbers, as floats' bits
#endif
};

// The sixteen smallest of values[0, size), with their positions (may be null), ascending by value
// and then position: what the sorted insertion of the values in position order chooses, NaNs left
// out. `bound` is sixteenth_bound's, and finite; `packed` and `packed_positions` are
// bucket_detail::pack_at_most's.
inline void sixteen_smallest(const float* values, std::uint32_t size, float bound, float* smallest,
                             std::uint32_t* positions, float* packed, std::uint32_t* packed_positions) noexcept {
    const std::uint32_t count = bucket_detail::pack_at_most(values, size, bound, packed, packed_positions);
    sorted_sixteen best;
    for (std::uint32_t t = 0; t < count; ++t) best.insert(packed[t], packed_positions[t]);
    best.store(smallest, positions);
}

}  // namespace quorix::neighbors
