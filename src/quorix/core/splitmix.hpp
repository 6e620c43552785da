// quorix/core/splitmix.hpp: the one 64-bit mixer of the kernels (splitmix64): well-mixed words
// from counters and seeds. Plain C++; kernels include it, so it must never include Python.h.
#pragma once

#include <cstdint>

namespace quorix {

// The odd constant splitmix64 steps its state by: 2^64 over the golden ratio.
inline constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;

// The finaliser: a bijection of 64-bit words that spreads every input bit over the output.
inline constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The output of splitmix64 whose state, before its step, is x.
inline constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept { return mix64(x + GOLDEN_GAMMA); }

}  // namespace quorix
