// quorix/leiden/kernels/refine.hpp: refinement, the second phase of a level: every local-moving
// community is split into refined communities grown greedily from singletons. Never includes
// Python.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "leiden/kernels/move.hpp"
#include "leiden/kernels/state.hpp"

namespace quorix::leiden {

// Visits the nodes in index order; a node that is still alone joins the refined community
// (inside its own local-moving community) of largest strictly positive gain. A refined community
// is named by its root, the node that founded it. Leaves refined_communities (roots),
// refined_community_weights (by root), original_to_contiguous in the queue storage (root to
// number) and contiguous_to_original in the node_order storage (number to root); returns the
// number of surviving refined communities, numbered in increasing root order.
//
// A root that somebody joined is marked in the bitset (all zero between levels, cleared again
// here). Comparing its degree with its community's weight cannot tell: a joiner whose degree
// is below the rounding of the sum leaves the weight unchanged, and the joined root would then
// move away and leave its members under a root that is never numbered.
template <class Index, class Hooks>
std::uint32_t refine(run_state<Index>& s, Hooks& hooks) {
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    const float* const data = s.graph.data;
    const Index* const indices = s.graph.indices;
    const std::uint32_t* const communities = s.communities;
    const double* const weighted_degrees = s.weighted_degrees;
    std::uint32_t* const refined_communities = s.refined_communities;
    double* const refined_community_weights = s.refined_community_weights;
    double* const node_to_community_weights = s.node_to_community_weights;
    std::uint32_t* const original_to_contiguous = s.original_to_contiguous();
    std::uint32_t* const contiguous_to_original = s.contiguous_to_original();
    const double scaled_resolution = s.scaled_resolution;

    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        refined_communities[v] = v;
        refined_community_weights[v] = weighted_degrees[v];
    }

    std::uint32_t num_refined_communities = 0;
    const auto number_root = [&](std::uint32_t v) noexcept {
        original_to_contiguous[v] = num_refined_communities;
        contiguous_to_original[num_refined_communities] = v;
        ++num_refined_communities;
    };
    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        if (s.in_bitset(v)) {  // somebody joined v: it stays and founds its refined community
            number_root(v);
            continue;
        }
        if (num_nodes - v > 4) prefetch_row_head(s.graph.indptr, indices, v + 4, refined_communities);
        const auto [start_index, end_index] = s.row_of(v);
        const std::uint32_t unrefined_community = communities[v];
        for (Index j = start_index; j < end_index; ++j) {
            if (end_index - j > 16) __builtin_prefetch(&refined_communities[indices[j + 16]]);
            const auto u = static_cast<std::uint32_t>(indices[j]);
            const std::uint32_t r = refined_communities[u];
            __builtin_prefetch(&communities[u]);
            __builtin_prefetch(&refined_community_weights[r]);
            node_to_community_weights[r] += static_cast<double>(data[j]);
        }

        std::uint32_t new_community = NO_COMMUNITY;
        if (start_index != end_index) {
            const double scaled_resolution_times_weighted_degree = weighted_degrees[v] * scaled_resolution;
            double best_delta_objective = 0.0;
            for (Index j = start_index; j < end_index; ++j) {
                const auto u = static_cast<std::uint32_t>(indices[j]);
                const std::uint32_t r = refined_communities[u];
                const double w = node_to_community_weights[r];
                if (w <= 0.0) continue;
                node_to_community_weights[r] = 0.0;
                if (communities[u] != unrefined_community) continue;
                const double delta_objective = std::fma(-scaled_resolution_times_weighted_degree,
                                                        refined_community_weights[r], w);
                if (delta_objective > best_delta_objective) {
                    best_delta_objective = delta_objective;
                    new_community = r;
                }
            }
        }
        if (new_community != NO_COMMUNITY) {
            refined_communities[v] = new_community;
            refined_community_weights[new_community] += weighted_degrees[v];
            s.set_in_bitset(new_community);
        } else {
            number_root(v);
        }
        if ((v & POLL_MASK) == POLL_MASK) hooks.poll();
    }
    std::memset(s.bitset, 0, ((static_cast<std::size_t>(num_nodes) + 63) / 64) * sizeof(std::uint64_t));
    return num_refined_communities;
}

}  // namespace quorix::leiden
