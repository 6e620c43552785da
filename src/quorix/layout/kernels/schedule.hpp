// quorix/layout/kernels/schedule.hpp: when an edge is sampled, how many negative samples it draws,
// and the random numbers of an epoch: a pool of random cells per chunk of rows, and a stream of
// pool slots per cell. Everything is a function of the weight, the epoch, the chunk and the cell,
// so no per-edge state is kept and the two directions of an edge of a symmetric graph are sampled
// in the same epochs. Plain C++; never includes Python.h.
#pragma once

#include "core/splitmix.hpp"

#include <cmath>
#include <cstdint>

namespace quorix::layout {

// An edge of relative weight r = w / max w is sampled floor(epoch * r) times by the end of an
// epoch: once every 1 / r epochs, never in epoch 0, never more than once an epoch, and never at
// all when r < 1 / num_epochs (the edges a pruning by weight would drop). In float, whose
// products of epochs below 2^24 and r are as reproducible as any.
// Returns the index (from 1) of the sample taken in this epoch, or 0 when there is none.
inline std::uint32_t sample_in_epoch(float relative_weight, std::uint32_t epoch) noexcept {
    if (epoch == 0) return 0;
    const float now = std::floor(static_cast<float>(epoch) * relative_weight);
    const float before = std::floor(static_cast<float>(epoch - 1) * relative_weight);
    return now > before ? static_cast<std::uint32_t>(now) : 0;
}

// Negative samples drawn with the m-th positive sample: negative_sample_rate of them on average,
// exactly that many for a whole rate.
inline std::uint32_t negatives_of_sample(std::uint32_t m, double negative_sample_rate) noexcept {
    const double now = std::floor(static_cast<double>(m) * negative_sample_rate);
    const double before = std::floor(static_cast<double>(m - 1) * negative_sample_rate);
    return static_cast<std::uint32_t>(now - before);
}

// A well-mixed 64-bit word from three: the seed of one cell's stream in one epoch. Seeds that
// differ in a few low bits would otherwise start the generator on correlated states.
inline std::uint64_t stream_seed(std::uint64_t seed, std::uint32_t epoch, std::uint64_t cell) noexcept {
    return mix64(seed ^ (static_cast<std::uint64_t>(epoch) << 40) ^ (cell * GOLDEN_GAMMA));
}

// Cells of the pool that the negative samples of one chunk of rows in one epoch are drawn from:
// pushes then read a few kilobytes that stay in the nearest cache instead of a random line of the
// whole layout each, while every cell's negative samples stay uniform over all cells.
inline constexpr std::uint32_t POOL_BITS = 11;
inline constexpr std::uint32_t POOL_CELLS = 1u << POOL_BITS;

// A 32-bit integer hash of full avalanche (two multiplies): the k-th word of a stream is the hash
// of key + k times the golden ratio, so lanes draw in vector registers without carrying state.
inline std::uint32_t mix32(std::uint32_t x) noexcept {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return x ^ (x >> 16);
}
inline constexpr std::uint32_t GOLDEN32 = 0x9E3779B9u;

inline std::uint32_t cell_stream(std::uint64_t seed, std::uint32_t epoch, std::uint64_t cell) noexcept {
    return static_cast<std::uint32_t>(stream_seed(seed, epoch, cell));
}
// Chunks are numbered above every cell, so their streams are apart from the cells' streams.
inline std::uint32_t pool_stream(std::uint64_t seed, std::uint32_t epoch, std::uint32_t chunk) noexcept {
    return static_cast<std::uint32_t>(stream_seed(seed, epoch, (std::uint64_t{1} << 40) + chunk));
}
// The pool's k-th cell, of num_cells (the top bits of a multiply: a bias below num_cells / 2^32).
inline std::uint32_t pool_cell(std::uint32_t key, std::uint32_t k, std::uint32_t num_cells) noexcept {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(mix32(key + k * GOLDEN32)) * num_cells) >> 32);
}
// The slot of a cell's k-th negative sample.
inline std::uint32_t pool_slot(std::uint32_t key, std::uint32_t k) noexcept {
    return mix32(key + k * GOLDEN32) >> (32 - POOL_BITS);
}

}  // namespace quorix::layout
