// quorix/leiden/kernels/state.hpp: the working memory of one Leiden run, shared by its phases.
// Plain C++; never includes Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/owned_array.hpp"

namespace quorix::leiden {

// A weighted graph in compressed-sparse-row form; rows of aggregate graphs start with their
// self-loop when they have one.
template <class Index>
struct graph_view {
    const float* data;
    const Index* indices;
    const Index* indptr;
};

// Asks for the labels of the first 16 neighbours of node v: loops that fetch 16 entries ahead
// within a row call it for a later row, whose head they would otherwise wait for.
template <class Index>
inline void prefetch_row_head(const Index* indptr, const Index* indices, std::uint32_t v,
                              const std::uint32_t* labels) noexcept {
    const Index begin = indptr[v], end = indptr[v + 1];
    const Index head_end = end - begin > 16 ? begin + 16 : end;
    for (Index j = begin; j < head_end; ++j) __builtin_prefetch(&labels[indices[j]]);
}

// The nearest-neighbour matrix: num_columns preferred neighbours per cell, row after row.
// present is false when the caller passed no matrix.
struct neighbor_rows {
    const std::uint32_t* rows;
    std::size_t num_columns;
    bool present;
};

// What local moving keeps per community: its total degree, and the weight from the node under
// evaluation into it (zero between evaluations). Side by side because an evaluation reads both of
// every neighbouring community, and on large graphs each read is a cache miss.
struct community_slot {
    double weight;
    double to_node;
};

// The state one run carries from level to level. Phases document which members they read and
// which they leave behind; the driver (run.hpp) owns the order.
template <class Index>
struct run_state {
    std::uint32_t num_cells = 0;
    // The run's own labels of the cells (the node that holds each cell, then the final label);
    // the driver copies them out to the caller.
    std::uint32_t* final_communities = nullptr;

    std::uint64_t num_nodes = 0;
    std::uint64_t leiden_iteration = 0;
    double total_weighted_degree = 0.0;
    double scaled_resolution = 0.0;
    std::uint64_t state = 0;
    std::uint32_t queue_size_minus_1 = 0;

    graph_view<Index> graph{};

    owned_array<std::uint32_t> final_communities_buffer, communities_buffer, node_order_buffer, queue_buffer;
    owned_array<double> weighted_degrees_buffer, refined_community_weights_buffer, node_to_community_weights_buffer;
    owned_array<community_slot> community_slots_buffer;
    owned_array<std::uint64_t> bitset_buffer, boundary_buffer;
    owned_array<std::uint32_t> refined_communities_buffer, community_node_indptr_buffer;
    owned_array<std::uint32_t> touched_buffer;
    owned_array<float> data_buffer, data_buffer_alt;
    owned_array<Index> indices_buffer, indices_buffer_alt, indptr_buffer, indptr_buffer_alt;

    std::uint32_t* communities = nullptr;
    std::uint32_t* node_order = nullptr;
    std::uint32_t* queue = nullptr;
    double* weighted_degrees = nullptr;
    community_slot* community_slots = nullptr;
    double* refined_community_weights = nullptr;
    double* node_to_community_weights = nullptr;
    std::uint64_t* bitset = nullptr;
    // Nodes with a neighbour outside their community when a first pass began (mark_boundary).
    std::uint64_t* boundary = nullptr;
    // At level 0 this is final_communities itself; later levels use refined_communities_buffer.
    std::uint32_t* refined_communities = nullptr;
    std::uint32_t* community_node_indptr = nullptr;

    // Row range of node v with a leading self-loop skipped above level 0; aggregate rows store
    // it first, and it must count neither as a neighbour nor as a candidate community.
    struct row_range {
        Index begin, end;
    };
    row_range row_of(std::uint32_t v) const noexcept {
        Index begin = graph.indptr[v];
        const Index end = graph.indptr[v + 1];
        if (leiden_iteration > 0 && begin != end && static_cast<std::uint32_t>(graph.indices[begin]) == v)
            ++begin;
        return {begin, end};
    }

    // ---- storage borrowed between and within phases, named by what it holds while borrowed ----
    // The queue of local moving (queue_size > num_cells entries, so also indexable by community
    // identifier) and the visiting order (num_cells entries) are free outside local moving.

    // Refinement to aggregation: number of each surviving root; final labels: label of each
    // large community.
    std::uint32_t* original_to_contiguous() const noexcept { return queue; }
    // Refinement to aggregation: root of each number.
    std::uint32_t* contiguous_to_original() const noexcept { return node_order; }
    // Aggregation: the current nodes grouped by new node.
    std::uint32_t* community_nodes() const noexcept { return node_order; }
    // Aggregation: the new nodes a row meets, in order of first touch.
    std::uint32_t* touched_communities() const noexcept { return queue; }
    // Final labels: cells per community.
    std::uint32_t* community_sizes() const noexcept { return node_order; }
    // Grouping nodes by community (bisection, communities refined as one): the group, or the
    // root, of each community identifier.
    std::uint32_t* group_of_community() const noexcept { return queue; }
    // Bisection: where each group's members are written, then the first member of each range
    // still to cut.
    std::uint32_t* range_begin() const noexcept { return node_order; }
    // Bisection: the end of each range still to cut (final_communities holds labels only once the
    // clustering ends).
    std::uint32_t* range_end() const noexcept { return final_communities; }
    // Quality of a partition of the cells: the total degree of each community, zero again after.
    // Local moving's accumulator, free between phases.
    double* community_totals() const noexcept { return node_to_community_weights; }

    bool in_bitset(std::uint32_t v) const noexcept { return (bitset[v >> 6] >> (v & 63)) & 1u; }
    void set_in_bitset(std::uint32_t v) noexcept { bitset[v >> 6] |= std::uint64_t{1} << (v & 63); }
    void clear_in_bitset(std::uint32_t v) noexcept { bitset[v >> 6] &= ~(std::uint64_t{1} << (v & 63)); }
};

// The smallest power of two strictly greater than num_cells (1 for no cells).
inline std::uint64_t queue_size_for(std::uint64_t num_cells) noexcept {
    std::uint64_t size = 1;
    while (size <= num_cells) size <<= 1;
    return size;
}

}  // namespace quorix::leiden
