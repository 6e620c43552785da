// quorix/core/lanes.hpp: the one vocabulary of lanes in the kernels. Three kinds:
//   - eight double lanes summed in one fixed order (total8): sums whose rounding is part of a
//     result, the same on every level;
//   - sixteen float lanes on either level (lanes16, load16, total16, spread, at_most16): one
//     value the compiler keeps in vector registers, whatever their width;
//   - one register of floats at the build's level (vec: 16 lanes with AVX-512, 8 with AVX2) and
//     the few operations the hand-blocked kernels need; a count below the width loads and stores
//     only that many lanes.
// Plain C++; kernels include it, so it must never include Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace quorix::simd {

// ---- eight double lanes ----

// Lane l of a sum takes terms l, l + 8, ...; the lanes add up as ((0+1)+(2+3))+((4+5)+(6+7)).
inline constexpr std::uint32_t width8 = 8;
inline double total8(const double (&lanes)[width8]) noexcept {
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// ---- sixteen float lanes on either level ----

inline constexpr std::uint32_t width16 = 16;
// Sixteen float lanes as one value: the compiler keeps it in vector registers on either level.
typedef float lanes16 __attribute__((vector_size(64)));
// Loads and sums go through references: a 64-byte vector passed or returned by value would change
// the calling convention between the two levels.
inline void load16(lanes16& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }
// Lanes t and t + 8 first, then the eight halves in a fixed order.
inline float total16(const lanes16& v) noexcept {
    float lanes[width16];
    std::memcpy(lanes, &v, sizeof lanes);
    float half[8];
    for (int t = 0; t < 8; ++t) half[t] = lanes[t] + lanes[t + 8];
    return ((half[0] + half[4]) + (half[2] + half[6])) + ((half[1] + half[5]) + (half[3] + half[7]));
}
inline void spread(float& to, float x) noexcept { to = x; }

#if defined(__AVX2__)
// ---- the level's register ----

#if defined(__AVX512F__)
using vec = __m512;
inline constexpr std::size_t width = 16;
inline vec load(const float* p, std::size_t n = width) {
    return n >= width ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
}
inline void store(float* p, vec v, std::size_t n = width) {
    if (n >= width) _mm512_storeu_ps(p, v);
    else _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v);
}
inline vec fma(vec a, vec b, vec c) { return _mm512_fmadd_ps(a, b, c); }
inline vec broadcast(float x) { return _mm512_set1_ps(x); }
inline vec zero() { return _mm512_setzero_ps(); }
// Bit t set where a[t] <= b[t] (false for NaN).
inline std::uint32_t at_most(vec a, vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
#else
using vec = __m256;
inline constexpr std::size_t width = 8;
inline __m256i first(std::size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline vec load(const float* p, std::size_t n = width) { return n >= width ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, first(n)); }
inline void store(float* p, vec v, std::size_t n = width) {
    if (n >= width) _mm256_storeu_ps(p, v);
    else _mm256_maskstore_ps(p, first(n), v);
}
inline vec fma(vec a, vec b, vec c) { return _mm256_fmadd_ps(a, b, c); }
inline vec broadcast(float x) { return _mm256_set1_ps(x); }
inline vec zero() { return _mm256_setzero_ps(); }
inline std::uint32_t at_most(vec a, vec b) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_LE_OQ)));
}
// The tile kernels' register, narrower than sixteen lanes on this level.
inline void spread(vec& to, float x) noexcept { to = broadcast(x); }
#endif

// ---- sixteen lanes by the level's own instructions ----

// Sixteen copies of x by the level's own broadcast: spread over sixteen lanes as a vector sum,
// AVX2 stores it lane by lane through memory once a loop hoists it.
inline void spread(lanes16& to, float x) noexcept {
#if defined(__AVX512F__)
    const __m512 copies = _mm512_set1_ps(x);
    std::memcpy(&to, &copies, sizeof to);
#else
    const __m256 copies = _mm256_set1_ps(x);
    std::memcpy(&to, &copies, sizeof copies);
    std::memcpy(reinterpret_cast<char*>(&to) + sizeof copies, &copies, sizeof copies);
#endif
}

// Bit t set where lower[t] <= bound[t] (false for NaN, as the scalar comparison).
inline std::uint32_t at_most16(const lanes16& lower, const lanes16& bound) noexcept {
#if defined(__AVX512F__)
    __m512 a, b;
    std::memcpy(&a, &lower, sizeof a);
    std::memcpy(&b, &bound, sizeof b);
    return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ);
#else
    __m256 a[2], b[2];
    std::memcpy(a, &lower, sizeof a);
    std::memcpy(b, &bound, sizeof b);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[0], b[0], _CMP_LE_OQ))) |
           static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[1], b[1], _CMP_LE_OQ))) << 8;
#endif
}

// The same against one bound, broadcast by the level's own instruction.
inline std::uint32_t at_most16(const lanes16& lower, float bound) noexcept {
#if defined(__AVX512F__)
    __m512 a;
    std::memcpy(&a, &lower, sizeof a);
    return _mm512_cmp_ps_mask(a, _mm512_set1_ps(bound), _CMP_LE_OQ);
#else
    __m256 a[2];
    std::memcpy(a, &lower, sizeof a);
    const __m256 b = _mm256_set1_ps(bound);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[0], b, _CMP_LE_OQ))) |
           static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[1], b, _CMP_LE_OQ))) << 8;
#endif
}
#endif

}  // namespace quorix::simd
