// quorix/leiden/kernels/aggregate.hpp: aggregation, the last phase of a level: refined
// communities become the nodes of the next level's graph. Never includes Python.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "leiden/kernels/state.hpp"

namespace quorix::leiden {

namespace detail {

// Member-level and edge-level prefetch distances of the row building loop.
inline constexpr std::uint32_t MEMBER_ROW_DISTANCE = 8, MEMBER_ENTRIES_DISTANCE = 4, MEMBER_HEAD_DISTANCE = 2;

template <class Index>
void size_graph_buffers(owned_array<float>& data_buffer, owned_array<Index>& indices_buffer,
                        owned_array<Index>& indptr_buffer, std::uint64_t n, std::uint64_t num_edges) {
    // An aggregate row never holds more entries than its members' rows did, and no column twice.
    const std::uint64_t capacity = std::min(n * n, num_edges);
    data_buffer.reserve(capacity);
    indices_buffer.reserve(capacity);
    indptr_buffer.reserve(n + 1);
}

}  // namespace detail

// Numbers the refined communities left by refine(), carries each one's local-moving community
// and total degree over to the new node, composes final_communities with the numbering (from
// level 1 on), and writes the aggregate graph into the buffer set of this level's parity: row k
// starts with its self-loop (internal weight) when non-zero, then one entry per other new node
// it shares weight with, in order of first touch. The new graph becomes current; the caller
// then sets num_nodes to n and advances leiden_iteration.
// print_progress() is called once the state is carried over (where the progress line belongs).
template <class Index, class Progress>
void aggregate(run_state<Index>& s, std::uint32_t n, Progress&& print_progress) {
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    const bool first_level = s.leiden_iteration == 0;
    // Repeated runs over the same state (iterated clustering) keep storage that is large enough.
    if (first_level) s.community_node_indptr_buffer.reserve(static_cast<std::size_t>(n) + 1);
    if (first_level) s.community_node_indptr = s.community_node_indptr_buffer.get();
    std::uint32_t* const community_node_indptr = s.community_node_indptr;
    std::uint32_t* const refined_communities = s.refined_communities;
    const std::uint32_t* const original_to_contiguous = s.original_to_contiguous();
    const std::uint32_t* const contiguous_to_original = s.contiguous_to_original();

    std::fill_n(community_node_indptr, n, 0u);
    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        const std::uint32_t r = original_to_contiguous[refined_communities[v]];
        refined_communities[v] = r;
        ++community_node_indptr[r];
    }

    // Every root is at least its number, so the arrays can be overwritten in increasing order.
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t root = contiguous_to_original[k];
        s.communities[k] = s.communities[root];
        s.weighted_degrees[k] = s.refined_community_weights[root];
    }

    print_progress();

    if (!first_level) {
        std::uint32_t* const final_communities = s.final_communities;
        for (std::uint32_t c = 0; c < s.num_cells; ++c)
            final_communities[c] = refined_communities[final_communities[c]];
    }

    std::uint32_t* const community_nodes = s.community_nodes();
    std::uint32_t running_sum = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        running_sum += community_node_indptr[k];
        community_node_indptr[k] = running_sum;
    }
    community_node_indptr[n] = num_nodes;
    for (std::uint32_t v = num_nodes; v-- > 0;) {
        const std::uint32_t r = refined_communities[v];
        community_nodes[--community_node_indptr[r]] = v;
    }

    const bool even_level = s.leiden_iteration % 2 == 0;
    owned_array<float>& data_buffer = even_level ? s.data_buffer : s.data_buffer_alt;
    owned_array<Index>& indices_buffer = even_level ? s.indices_buffer : s.indices_buffer_alt;
    owned_array<Index>& indptr_buffer = even_level ? s.indptr_buffer : s.indptr_buffer_alt;
    if (s.leiden_iteration < 2)
        detail::size_graph_buffers(data_buffer, indices_buffer, indptr_buffer, n,
                                   static_cast<std::uint64_t>(s.graph.indptr[num_nodes]));
    float* const next_data = data_buffer.get();
    Index* const next_indices = indices_buffer.get();
    Index* const next_indptr = indptr_buffer.get();

    const float* const data = s.graph.data;
    const Index* const indices = s.graph.indices;
    const Index* const indptr = s.graph.indptr;
    double* const node_to_community_weights = s.node_to_community_weights;
    std::uint32_t* const touched_communities = s.touched_communities();
    // A community is listed when its first non-zero weight arrives; weights are not negative, so its
    // sum never returns to zero and it is listed once per row, and zero-weight edges vanish from the
    // aggregate graph. The capacity check stays as the last guard of the buffer.
    const std::uint64_t touched_capacity = static_cast<std::uint64_t>(s.queue_size_minus_1) + 1;
    const bool has_self_loops = !first_level;

    next_indptr[0] = 0;
    Index edges_written = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t num_touched = 0;
        const std::uint32_t members_end = community_node_indptr[k + 1];
        for (std::uint32_t p = community_node_indptr[k]; p < members_end; ++p) {
            if (num_nodes - p > detail::MEMBER_ROW_DISTANCE)
                __builtin_prefetch(&indptr[community_nodes[p + detail::MEMBER_ROW_DISTANCE]]);
            if (num_nodes - p > detail::MEMBER_ENTRIES_DISTANCE) {
                const Index ahead = indptr[community_nodes[p + detail::MEMBER_ENTRIES_DISTANCE]];
                __builtin_prefetch(&indices[ahead]);
                __builtin_prefetch(&data[ahead]);
            }
            if (num_nodes - p > detail::MEMBER_HEAD_DISTANCE)
                prefetch_row_head(indptr, indices, community_nodes[p + detail::MEMBER_HEAD_DISTANCE], refined_communities);
            const std::uint32_t v = community_nodes[p];
            Index j = indptr[v];
            const Index end = indptr[v + 1];
            if (has_self_loops && j != end && static_cast<std::uint32_t>(indices[j]) == v) {
                if (node_to_community_weights[k] == 0.0 && data[j] != 0.0f && num_touched < touched_capacity)
                    touched_communities[num_touched++] = k;
                // Both directions of the member's own loop stay inside the group.
                node_to_community_weights[k] =
                    std::fma(2.0, static_cast<double>(data[j]), node_to_community_weights[k]);
                ++j;
            }
            for (; j < end; ++j) {
                if (end - j > 16) __builtin_prefetch(&refined_communities[indices[j + 16]]);
                const std::uint32_t t = refined_communities[indices[j]];
                if (node_to_community_weights[t] == 0.0 && data[j] != 0.0f && num_touched < touched_capacity)
                    touched_communities[num_touched++] = t;
                node_to_community_weights[t] += static_cast<double>(data[j]);
            }
        }

        // Internal edges were met from both ends.
        const double self_loop = node_to_community_weights[k] / 2.0;
        node_to_community_weights[k] = self_loop;
        if (self_loop != 0.0) {
            next_data[edges_written] = static_cast<float>(self_loop);
            next_indices[edges_written] = static_cast<Index>(k);
            node_to_community_weights[k] = 0.0;
            ++edges_written;
        }
        for (std::uint32_t i = 0; i < num_touched; ++i) {
            const std::uint32_t t = touched_communities[i];
            if (t == k || node_to_community_weights[t] == 0.0) continue;
            next_data[edges_written] = static_cast<float>(node_to_community_weights[t]);
            next_indices[edges_written] = static_cast<Index>(t);
            node_to_community_weights[t] = 0.0;
            ++edges_written;
        }
        next_indptr[k + 1] = edges_written;
    }

    if (first_level) {
        s.refined_communities_buffer.reserve(s.num_cells);
        s.refined_communities = s.refined_communities_buffer.get();
    }
    s.graph = {next_data, next_indices, next_indptr};
}

}  // namespace quorix::leiden
