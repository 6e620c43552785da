// quorix/neighbors/kernels/bucket_lanes.hpp: the sixteen-lane steps of a bucket search on the
// lanes of core/lanes.hpp: the bound under the sixteen smallest values, and the packing of the
// values under a bound. Plain C++; never includes Python.h.
#pragma once

#include "core/lanes.hpp"

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quorix::neighbors::bucket_detail {

// A value no smaller than the 16th smallest of values[0, size): the largest of the sixteen lane
// minima, which are sixteen different entries. Selecting up to 16 smallest then looks only at the
// entries at most this value. Without 16 entries, or with a NaN among them, infinity.
inline float sixteenth_bound(const float* values, std::uint32_t size) noexcept {
    if (size < simd::width16) return std::numeric_limits<float>::infinity();
    // min(next, low) is next < low ? next : low, NaN kept as the comparison keeps it; spelled out
    // per level, as the select on sixteen lanes goes lane by lane through memory with AVX2.
#if defined(__AVX512F__)
    __m512 low = _mm512_loadu_ps(values);
    for (std::uint32_t c = simd::width16; c + simd::width16 <= size; c += simd::width16) low = _mm512_min_ps(_mm512_loadu_ps(values + c), low);
    float lows[simd::width16];
    _mm512_storeu_ps(lows, low);
#else
    __m256 low0 = _mm256_loadu_ps(values), low1 = _mm256_loadu_ps(values + 8);
    for (std::uint32_t c = simd::width16; c + simd::width16 <= size; c += simd::width16) {
        low0 = _mm256_min_ps(_mm256_loadu_ps(values + c), low0);
        low1 = _mm256_min_ps(_mm256_loadu_ps(values + c + 8), low1);
    }
    float lows[simd::width16];
    _mm256_storeu_ps(lows, low0);
    _mm256_storeu_ps(lows + 8, low1);
#endif
    float bound = lows[0];
    for (std::uint32_t t = 1; t < simd::width16; ++t) bound = lows[t] > bound ? lows[t] : bound;
    for (std::uint32_t t = 0; t < simd::width16; ++t)
        if (lows[t] != lows[t]) return std::numeric_limits<float>::infinity();
    return bound;
}

#if !defined(__AVX512F__)
// For each mask of eight lanes, the lanes set in order, four bits each: AVX2 has no compress.
inline constexpr auto SET_LANES = [] {
    std::array<std::uint32_t, 256> lanes{};
    for (std::uint32_t mask = 0; mask < 256; ++mask)
        for (std::uint32_t l = 0, count = 0; l < 8; ++l)
            if (mask >> l & 1) lanes[mask] |= l << (4 * count++);
    return lanes;
}();
#endif

// The values of values[0, size) at most `bound` and their positions, in position order, into
// `packed` and `packed_positions` (size + 16 entries each: whole registers are stored); returns
// their number.
inline std::uint32_t pack_at_most(const float* values, std::uint32_t size, float bound, float* packed,
                                  std::uint32_t* packed_positions) noexcept {
    std::uint32_t count = 0, at = 0;
#if defined(__AVX512F__)
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 limit = _mm512_set1_ps(bound);
    for (; at + 16 <= size; at += 16) {
        const __m512 chunk = _mm512_loadu_ps(values + at);
        const __mmask16 kept = _mm512_cmp_ps_mask(chunk, limit, _CMP_LE_OQ);
        _mm512_storeu_ps(packed + count, _mm512_maskz_compress_ps(kept, chunk));
        _mm512_storeu_si512(packed_positions + count,
                            _mm512_maskz_compress_epi32(kept, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(at)))));
        count += static_cast<std::uint32_t>(__builtin_popcount(kept));
    }
#else
    const __m256i nibble = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256 limit = _mm256_set1_ps(bound);
    for (; at + 8 <= size; at += 8) {
        const __m256 chunk = _mm256_loadu_ps(values + at);
        const auto kept = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(chunk, limit, _CMP_LE_OQ)));
        const __m256i order = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(SET_LANES[kept])), nibble),
                                               _mm256_set1_epi32(7));
        _mm256_storeu_ps(packed + count, _mm256_permutevar8x32_ps(chunk, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed_positions + count),
                            _mm256_add_epi32(order, _mm256_set1_epi32(static_cast<int>(at))));
        count += static_cast<std::uint32_t>(__builtin_popcount(kept));
    }
#endif
    for (; at < size; ++at)
        if (values[at] <= bound) {
            packed[count] = values[at];
            packed_positions[count++] = at;
        }
    return count;
}

}  // namespace quorix::neighbors::bucket_detail
