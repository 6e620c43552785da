// quorix/neighbors/kernels/distance.hpp: the one formula that gives every reported distance, and
// the per-point lengths a search needs. Plain C++; never includes Python.h.
#pragma once

#include "core/lanes.hpp"
#include "core/parallel.hpp"
#include "neighbors/kernels/routines.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quorix::neighbors {

// Reported distances come from double sums over eight lanes (simd::total8), rounded once to
// float32: whichever tile, thread or method finds a pair, the pair gets the same distance, so ties
// and order are fixed. Dimension l goes to lane l % 8 in order. Euclidean: sqrt of the lane sum of
// (a - b)^2. Cosine: 1 - dot(a, b) / (|a| |b|) with the lane sum of a * b as dot and
// |a| = sqrt(dot(a, a)).
inline constexpr std::uint32_t LANES = simd::width8;

inline double squared_distance(const float* a, const float* b, std::uint32_t num_dimensions) noexcept {
    double lanes[LANES] = {};
    std::uint32_t l = 0;
    for (; l + LANES <= num_dimensions; l += LANES) {
        for (std::uint32_t t = 0; t < LANES; ++t) {
            const double difference = static_cast<double>(a[l + t]) - static_cast<double>(b[l + t]);
            lanes[t] += difference * difference;
        }
    }
    for (std::uint32_t t = 0; l < num_dimensions; ++l, ++t) {
        const double difference = static_cast<double>(a[l]) - static_cast<double>(b[l]);
        lanes[t] += difference * difference;
    }
    return simd::total8(lanes);
}

inline double dot(const float* a, const float* b, std::uint32_t num_dimensions) noexcept {
    double lanes[LANES] = {};
    std::uint32_t l = 0;
    for (; l + LANES <= num_dimensions; l += LANES)
        for (std::uint32_t t = 0; t < LANES; ++t) lanes[t] += static_cast<double>(a[l + t]) * static_cast<double>(b[l + t]);
    for (std::uint32_t t = 0; l < num_dimensions; ++l, ++t) lanes[t] += static_cast<double>(a[l]) * static_cast<double>(b[l]);
    return simd::total8(lanes);
}

// Keys that only order candidates: squared Euclidean distance or dot product in float32 over
// sixteen lanes (no fused multiply-add, a fixed order), the same value on both levels and for
// (a, b) and (b, a), several times cheaper than the reported distance.
// Sum over l of term(a[l], b[l]), sixteen lanes at a time; `term` takes lanes or single floats.
template <class Term>
inline float lane_sum(const float* a, const float* b, std::uint32_t d, Term term) noexcept {
    simd::lanes16 sum = {};
    std::uint32_t l = 0;
    for (; l + simd::width16 <= d; l += simd::width16) {
        simd::lanes16 x, y;
        simd::load16(x, a + l);
        simd::load16(y, b + l);
        sum += term(x, y);
    }
    for (std::uint32_t t = 0; l < d; ++l, ++t) sum[t] += term(a[l], b[l]);
    return simd::total16(sum);
}
inline float fast_squared_distance(const float* a, const float* b, std::uint32_t d) noexcept {
    return lane_sum(a, b, d, [](auto x, auto y) {
        const auto difference = x - y;
        return difference * difference;
    });
}
inline float fast_dot(const float* a, const float* b, std::uint32_t d) noexcept {
    return lane_sum(a, b, d, [](auto x, auto y) { return x * y; });
}

// What a search knows of each point before it starts.
struct point_set {
    const float* points;
    std::size_t num_points;
    std::uint32_t num_dimensions;
    neighbors::metric metric;
    std::vector<float> squared_lengths;  // float32, for the matrix-product expansion
    std::vector<double> lengths;         // cosine only: sqrt(dot(a, a)), part of the reported distance
    std::vector<float> inverse_lengths;  // cosine only: 1 / length in float32, for the expansion

    const float* row(std::size_t i) const noexcept { return points + i * num_dimensions; }

    float distance(std::size_t i, std::size_t j) const noexcept {
        if (metric == metric::euclidean)
            return static_cast<float>(std::sqrt(squared_distance(row(i), row(j), num_dimensions)));
        return static_cast<float>(1.0 - dot(row(i), row(j), num_dimensions) / (lengths[i] * lengths[j]));
    }
};

// The first defect of a point, in row order.
struct point_defect {
    enum kind { none, not_finite, too_large, zero_length } what = none;
    std::size_t row = 0;
};

// Computes the lengths of every point on num_threads threads and reports the first row that is
// not finite, whose squared length overflows float32 (its expanded distances would be infinite),
// or that has length 0 under the cosine metric (its cosine is undefined).
inline point_defect measure_points(point_set& set, std::uint32_t num_threads) {
    const std::size_t n = set.num_points;
    const std::uint32_t d = set.num_dimensions;
    set.squared_lengths.resize(n);
    if (set.metric == metric::cosine) {
        set.lengths.resize(n);
        set.inverse_lengths.resize(n);
    }
    std::vector<std::uint8_t> defects(n);
    const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(team_size(num_threads), n)));
    run_shares(num_shares, [&](std::uint32_t share) {
        const block rows = block_of(n, share, num_shares);
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            const float* x = set.row(i);
            bool finite = true;
            for (std::uint32_t l = 0; l < d; ++l) finite &= std::isfinite(x[l]);
            const double squared = dot(x, x, d);
            std::uint8_t defect = point_defect::none;
            if (!finite) defect = point_defect::not_finite;
            else if (squared > static_cast<double>(std::numeric_limits<float>::max()) / 4) defect = point_defect::too_large;
            else if (set.metric == metric::cosine && squared == 0.0) defect = point_defect::zero_length;
            defects[i] = defect;
            if (defect != point_defect::none) continue;
            set.squared_lengths[i] = static_cast<float>(squared);
            if (set.metric == metric::cosine) {
                set.lengths[i] = std::sqrt(squared);
                set.inverse_lengths[i] = static_cast<float>(1.0 / set.lengths[i]);
            }
        }
    });
    for (std::size_t i = 0; i < n; ++i)
        if (defects[i] != point_defect::none) return {static_cast<point_defect::kind>(defects[i]), i};
    return {};
}

}  // namespace quorix::neighbors
