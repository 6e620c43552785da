// quorix/layout/kernels/schedule.hpp: when an edge is sampled, how many negative samples it draws,
// and the random stream of a cell in an epoch. Everything is a function of the weight, the epoch
// and the cell, so no per-edge state is kept and the two directions of an edge of a symmetric
// graph are sampled in the same epochs. Plain C++; never includes Python.h.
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

}  // namespace quorix::layout
