// quorix/layout/kernels/gradient.hpp: the gradients of the layout's cross-entropy between the
// graph and the curve 1 / (1 + a d^(2b)), per unit of coordinate difference, with the power taken
// by a short polynomial of plain float operations: several times cheaper than the library's powf,
// open to vectorisation, and the same bits on every machine and level. Plain C++; never includes
// Python.h.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace quorix::layout {

struct curve {
    float a, b;
    float gamma;  // weight of the repulsive term
};

// Every coordinate of every step is clipped to [-4, 4] before it is scaled by the learning rate.
inline float clip(float value) noexcept { return value > 4.0f ? 4.0f : (value < -4.0f ? -4.0f : value); }

// log2 of a positive finite float (below the smallest normal float it is taken of that), to
// about 6e-8: the exponent, plus log2 m = t P(t^2), t = (m - 1) / (m + 1), for the mantissa moved to
// [sqrt 1/2, sqrt 2), P of degree 2 fitted to 2/ln 2 atanh(t) / t on |t| <= 0.1716.
inline float log2_positive(float x) noexcept {
    x = x < 1.17549435e-38f ? 1.17549435e-38f : x;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const int exponent = static_cast<int>(bits >> 23) - 127;
    float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
    const float high = m > 1.41421356f ? 1.0f : 0.0f;
    m = m * (1.0f - 0.5f * high);
    const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
    const float series = 2.88539052f + t2 * (0.961588264f + t2 * 0.595783412f);
    return (static_cast<float>(exponent) + high) + t * series;
}

// 2^y for y clamped to [-126, 126], to about 1e-7: 2^round(y) by the exponent bits times a
// polynomial of degree 5 fitted to 2^f, |f| <= 1/2. Branch-free, so that lanes vectorise.
inline float exp2_clamped(float y) noexcept {
    y = y > 126.0f ? 126.0f : y;
    y = y < -126.0f ? -126.0f : y;
    // y + 127.5 is positive, so truncation rounds it down: whole = round(y), half-way up.
    const int whole = static_cast<int>(y + 127.5f) - 127;
    const float f = y - static_cast<float>(whole);
    const float tail = 0.0555032715f + f * (0.00967604667f + f * 0.00134004420f);
    const float series = 1.00000012f + f * (0.693147182f + f * (0.240221068f + f * tail));
    const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(whole + 127) << 23);
    return series * scale;
}

// d2^b for d2 > 0.
inline float power(float d2, float b) noexcept { return exp2_clamped(b * log2_positive(d2)); }

// The pull towards a neighbour at squared distance d2 > 0: -2ab d^(2(b-1)) / (1 + a d^(2b)).
inline float attraction(const curve& c, float d2) noexcept {
    const float p = power(d2, c.b);
    return (-2.0f * c.a * c.b * (p / d2)) / (c.a * p + 1.0f);
}

// The push away from a random cell at squared distance d2 > 0: 2 gamma b / ((0.001 + d2)(1 + a d^(2b))).
inline float repulsion(const curve& c, float d2) noexcept {
    const float p = power(d2, c.b);
    return (2.0f * c.gamma * c.b) / ((0.001f + d2) * (c.a * p + 1.0f));
}

}  // namespace quorix::layout
