// quorix/neighbors/kernels/exact.hpp: exact k nearest neighbours of every point among the others,
// by blocked distance tiles through matkit's matrix product, each pair computed once.
// Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/routines.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorix::neighbors {

// Row-major outputs of a search: k entries per point.
struct neighbor_rows {
    std::uint32_t* indices;
    float* distances;
    std::uint32_t k;
};

// Rows per tile: large enough for an efficient matrix product, small enough that small inputs
// still span several blocks (and so the same code paths as large ones).
inline std::size_t tile_rows(std::size_t num_points) noexcept {
    const std::size_t eighth = (num_points + 7) / 8;
    return std::clamp<std::size_t>((eighth + 15) / 16 * 16, 32, 1024);
}

// Block pairs (I, J), I != J, in rounds where no block appears twice, so that the tiles of one
// round touch disjoint rows and need no locks (the circle method over an even number of blocks;
// a block number past the last stands for "no partner").
inline std::pair<std::size_t, std::size_t> round_pair(std::size_t round, std::size_t pair,
                                                      std::size_t num_even) noexcept {
    const std::size_t ring = num_even - 1;
    if (pair == 0) return {num_even - 1, round};
    return {(round + pair) % ring, (round + ring - pair) % ring};
}

// One search: the shared state of the team and the work of one tile.
//
// Every row's k output slots are its heap. A pair is offered to both of its rows with the distance
// of the one formula (distance.hpp), so the result is the k smallest (distance, index) of every
// row whatever the tile order and the team. A tile's matrix product gives a cheap lower bound of
// each pair's squared Euclidean distance (|a|^2 + |b|^2 - 2 a.b) or cosine distance
// (1 - a.b / (|a| |b|)): the expansion less a slack that covers the rounding of the product and of
// the expansion, whatever the BLAS's order of summation. Only pairs whose bound does not exceed the
// current worst distance of one of their rows are measured by the formula. Far from the origin
// the slack grows with the squared lengths; centred data (as principal components are) keep it small.
class exact_search_state {
public:
    exact_search_state(const point_set& set, neighbor_rows out, const matkit_routines& matkit)
        : set_(set), out_(out), matkit_(matkit), bounds_(set.num_points, NO_DISTANCE) {
        const std::uint32_t d = set.num_dimensions;
        tile = tile_rows(set.num_points);
        // Pieces small enough that a threaded BLAS runs each product on the calling thread
        // (OpenBLAS splits products of more than 2^18 multiply-adds over threads of its own, which
        // would only compete with this team for the same cores).
        piece_ = static_cast<std::uint32_t>(std::clamp<double>(
            std::floor(std::sqrt(262144.0 / std::max<std::uint32_t>(d, 1)) / 8) * 8, 8, static_cast<double>(tile)));
        slack_ = static_cast<float>((4.0 * d + 64.0) / (1 << 24));
    }

    std::size_t tile;
    std::size_t scratch_size() const noexcept { return tile * tile + tile; }

    void clear_row(std::size_t i) noexcept {
        std::fill_n(out_.indices + i * out_.k, out_.k, NO_INDEX);
        std::fill_n(out_.distances + i * out_.k, out_.k, NO_DISTANCE);
    }
    void sort(std::size_t i) noexcept {
        sort_row(matkit_, out_.indices + i * out_.k, out_.distances + i * out_.k, out_.k, plain_index);
    }

    // All pairs of block I with block J (J = I: the pairs within the block), on one thread.
    void run_tile(std::size_t I, std::size_t J, float* scratch) noexcept {
        if (set_.metric == metric::euclidean) run_tile<true>(I, J, scratch);
        else run_tile<false>(I, J, scratch);
    }

private:
    const point_set& set_;
    neighbor_rows out_;
    const matkit_routines& matkit_;
    std::vector<float> bounds_;  // per row: no pair whose lower bound exceeds this can enter it
    std::uint32_t piece_;
    float slack_;

    float bound_of(float worst) const noexcept {
        if (worst == NO_DISTANCE) return NO_DISTANCE;
        const double w = worst;
        return static_cast<float>(set_.metric == metric::euclidean ? w * w * (1.0 + 0x1p-20) : w + 0x1p-20);
    }

    void offer_pair(std::size_t row, std::size_t other, float distance) noexcept {
        const std::uint32_t k = out_.k;
        if (offer(matkit_, out_.indices + row * k, out_.distances + row * k, k, static_cast<std::uint32_t>(other),
                  distance, plain_index))
            bounds_[row] = bound_of(out_.distances[row * k]);
    }

    template <bool Euclidean>
    void run_tile(std::size_t I, std::size_t J, float* scratch) noexcept {
        const std::size_t n = set_.num_points, i0 = I * tile, j0 = J * tile;
        const std::uint32_t d = set_.num_dimensions;
        const auto num_i = static_cast<std::uint32_t>(std::min(tile, n - i0));
        const auto num_j = static_cast<std::uint32_t>(std::min(tile, n - j0));
        float* products = scratch;
        float* lower = scratch + tile * tile;
        for (std::uint32_t pi = 0; pi < num_i; pi += piece_) {
            for (std::uint32_t pj = 0; pj < num_j; pj += piece_) {
                const std::uint32_t piece_i = std::min(piece_, num_i - pi), piece_j = std::min(piece_, num_j - pj);
                float* corner = products + std::size_t{pi} * num_j + pj;
                if constexpr (Euclidean) {
                    // products(i, j) = |b_j|^2 - 2 a_i.b_j
                    matkit_.partial_distances(set_.row(i0 + pi), set_.row(j0 + pj),
                                              set_.squared_lengths.data() + j0 + pj, corner, piece_i, piece_j, num_j, d);
                } else {
                    // products(i, j) = a_i.b_j
                    matkit_.sgemm('T', 'N', static_cast<int>(piece_j), static_cast<int>(piece_i), static_cast<int>(d),
                                  1.0f, set_.row(j0 + pj), static_cast<int>(d), set_.row(i0 + pi), static_cast<int>(d),
                                  0.0f, corner, static_cast<int>(num_j));
                }
            }
        }
        const float* column_bounds = bounds_.data() + j0;
        const float* lengths = Euclidean ? set_.squared_lengths.data() : set_.inverse_lengths.data();
        const float slack = slack_, one_less_slack = 1.0f - slack_;
        for (std::uint32_t i = 0; i < num_i; ++i) {
            const float* row_products = products + std::size_t{i} * num_j;
            // The lower bound of every pair of row i; a diagonal tile holds each pair twice and each
            // point with itself, so there only j > i counts.
            const std::uint32_t first = I == J ? i + 1 : 0;
            if constexpr (Euclidean) {
                const float row_term = one_less_slack * lengths[i0 + i];
                for (std::uint32_t j = first; j < num_j; ++j)
                    lower[j] = (row_products[j] - slack * lengths[j0 + j]) + row_term;
            } else {
                const float row_term = lengths[i0 + i];
                for (std::uint32_t j = first; j < num_j; ++j)
                    lower[j] = one_less_slack - (row_products[j] * lengths[j0 + j]) * row_term;
            }
            for (std::uint32_t begin = first; begin < num_j; begin += 64) {
                const std::uint32_t end = std::min<std::uint32_t>(begin + 64, num_j);
                const float row_bound = bounds_[i0 + i];
                unsigned hit = 0;
                for (std::uint32_t j = begin; j < end; ++j)
                    hit |= static_cast<unsigned>(lower[j] <= row_bound) | static_cast<unsigned>(lower[j] <= column_bounds[j]);
                if (!hit) continue;
                for (std::uint32_t j = begin; j < end; ++j) {
                    if (!(lower[j] <= bounds_[i0 + i]) && !(lower[j] <= column_bounds[j])) continue;
                    const float distance = set_.distance(i0 + i, j0 + j);
                    offer_pair(i0 + i, j0 + j, distance);
                    offer_pair(j0 + j, i0 + i, distance);
                }
            }
        }
    }
};

// The exact search on a team of num_threads. Stops early when `channel` reports an interrupt;
// the rows are then incomplete.
inline void exact_search(const point_set& set, neighbor_rows out, const matkit_routines& matkit,
                         std::uint32_t num_threads, interrupt_channel& channel) {
    const std::size_t n = set.num_points;
    // No blocks would make the number of rounds wrap around.
    if (n == 0) return;
    exact_search_state search(set, out, matkit);
    const std::size_t num_blocks = (n + search.tile - 1) / search.tile;
    const std::size_t num_even = num_blocks + (num_blocks % 2), num_rounds = num_even - 1;
    const int team = team_size(num_threads);
    const auto num_shares = static_cast<std::uint32_t>(team);
    std::vector<float> scratch(static_cast<std::size_t>(team) * search.scratch_size());
    // Tiles differ in cost, so they are handed out one by one: a counter per round.
    std::vector<share_counter> rounds(num_rounds + 1);

#pragma omp parallel num_threads(team)
    {
        float* own = scratch.data() + static_cast<std::size_t>(omp_get_thread_num()) * search.scratch_size();
        for_each_in_blocks(n, num_shares, [&](std::size_t i) { search.clear_row(i); });
#pragma omp barrier
        // Diagonal tiles first (all disjoint), then the rounds of pairs; a barrier after each
        // round keeps rounds apart.
        for (std::size_t round = 0; round <= num_rounds; ++round) {
            const std::size_t num_tiles = round == 0 ? num_blocks : num_even / 2;
            rounds[round].for_each(static_cast<std::uint32_t>(num_tiles), [&](std::size_t t) {
                if (channel.poll()) return;
                const auto [I, J] = round == 0 ? std::pair{t, t} : round_pair(round - 1, t, num_even);
                if (I < num_blocks && J < num_blocks) search.run_tile(I, J, own);
            });
#pragma omp barrier
        }
        for_each_in_blocks(n, num_shares, [&](std::size_t i) { search.sort(i); });
    }
}

}  // namespace quorix::neighbors
