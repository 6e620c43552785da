// quorix/matkit/kernels/random.hpp: the one-stream 64/32 permuted congruential generator.
// The caller owns the 64-bit state word; nothing here allocates, fails or needs the interpreter.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorix::random {

inline constexpr std::uint64_t MULTIPLIER = 6364136223846793005ULL;
inline constexpr std::uint64_t INCREMENT = 1442695040888963407ULL;
// INCREMENT * MULTIPLIER + INCREMENT: seeding is "step from 0, add seed, step" in one expression.
inline constexpr std::uint64_t SEEDING_OFFSET = 1876011003808476466ULL;

inline std::uint64_t srand(std::uint64_t seed) noexcept { return seed * MULTIPLIER + SEEDING_OFFSET; }

// One step: advance the state, permute the old state into the output.
inline std::uint32_t rand(std::uint64_t* state) noexcept {
    const std::uint64_t old = *state;
    *state = old * MULTIPLIER + INCREMENT;
    const auto x = static_cast<std::uint32_t>((old >> 45) ^ (old >> 27));
    const auto r = static_cast<std::uint32_t>(old >> 59);
    return (x >> r) | (x << ((32u - r) & 31u));
}

// Unbiased integer in [0, bound) by multiply-and-reject; divides only when l < bound.
inline std::uint32_t randint(std::uint32_t bound, std::uint64_t* state) noexcept {
    std::uint64_t m = static_cast<std::uint64_t>(rand(state)) * bound;
    auto l = static_cast<std::uint32_t>(m);
    if (l < bound) {
        const std::uint32_t t = (0u - bound) % bound;
        while (l < t) {
            m = static_cast<std::uint64_t>(rand(state)) * bound;
            l = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

// A multiple of 2^-32 in [0, 1]; outputs from 4294967168 up round to exactly 1.0.
inline float random_uniform(std::uint64_t* state) noexcept {
    return static_cast<float>(rand(state)) * 2.3283064365386963e-10f;
}

// Box-Muller, cosine branch only.
inline float random_normal(std::uint64_t* state) noexcept {
    float u1;
    do {
        u1 = random_uniform(state);
    } while (u1 == 0.0f);
    const float u2 = random_uniform(state);
    const auto radius = static_cast<float>(std::sqrt(static_cast<double>(std::log(u1)) * -2.0));
    const auto angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return std::cos(angle) * radius;
}

}  // namespace quorix::random
