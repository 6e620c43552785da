// quorix/core/lanes.hpp: one register of floats at the build's level (16 lanes with AVX-512, 8
// with AVX2) and the few operations the hand-blocked kernels need; a count below the width loads
// and stores only that many lanes. Plain C++; kernels include it, so it must never include Python.h.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorix::simd {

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
#endif

}  // namespace quorix::simd
#endif
