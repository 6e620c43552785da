// quorix/leiden/kernels/run.hpp: the driver of one Leiden run: working memory, weighted degrees,
// and the one loop over levels of local moving, refinement and aggregation, with its end rules.
// Never includes Python.h; output and interrupt polls go through the caller's hooks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "leiden/kernels/aggregate.hpp"
#include "leiden/kernels/final_labels.hpp"
#include "leiden/kernels/move.hpp"
#include "leiden/kernels/refine.hpp"
#include "leiden/kernels/state.hpp"
#include "leiden/messages.hpp"

namespace quorix::leiden {

// The bound generator routines: seeding, and unbiased integers in [0, bound).
struct generator {
    std::uint64_t (*srand)(std::uint64_t seed);
    std::uint32_t (*randint)(std::uint32_t bound, std::uint64_t* state);
};

struct run_arguments {
    std::uint32_t num_cells;
    neighbor_rows neighbors;
    std::uint32_t* final_communities;  // num_cells entries; written once, when the run has labels
    float resolution;
    std::uint32_t min_cluster_size;
    std::uint64_t seed;
};

// The weighted degree of every cell: its row sum, widened and added left to right.
template <class Index>
void cell_weighted_degrees(run_state<Index>& s, graph_view<Index> input) {
    for (std::uint32_t v = 0; v < s.num_cells; ++v) {
        double weighted_degree = 0.0;
        for (Index j = input.indptr[v]; j < input.indptr[v + 1]; ++j)
            weighted_degree += static_cast<double>(input.data[j]);
        s.weighted_degrees[v] = weighted_degree;
    }
}

// The working memory of a run over num_cells cells, all of it that does not wait for level 0's
// aggregation. Memory that an earlier run on the same state left large enough is kept: a run that
// ends normally leaves node_to_community_weights, the slots' to_node weights and the bitset all
// zero, as a new run needs them (every start writes the slots' weights afresh).
template <class Index>
void reserve_run_memory(run_state<Index>& s, std::uint32_t num_cells) {
    const std::uint64_t queue_size = queue_size_for(num_cells);
    s.num_cells = num_cells;
    s.queue_size_minus_1 = static_cast<std::uint32_t>(queue_size - 1);
    s.communities_buffer.reserve(num_cells);
    s.node_order_buffer.reserve(num_cells);
    s.queue_buffer.reserve(queue_size);
    s.weighted_degrees_buffer.reserve(num_cells);
    s.community_slots_buffer.reserve_zeroed(num_cells);
    s.refined_community_weights_buffer.reserve(num_cells);
    s.node_to_community_weights_buffer.reserve_zeroed(num_cells);
    s.bitset_buffer.reserve_zeroed((static_cast<std::uint64_t>(num_cells) + 63) / 64);
    s.final_communities_buffer.reserve(num_cells);
    s.communities = s.communities_buffer.get();
    s.node_order = s.node_order_buffer.get();
    s.queue = s.queue_buffer.get();
    s.weighted_degrees = s.weighted_degrees_buffer.get();
    s.community_slots = s.community_slots_buffer.get();
    s.refined_community_weights = s.refined_community_weights_buffer.get();
    s.node_to_community_weights = s.node_to_community_weights_buffer.get();
    s.bitset = s.bitset_buffer.get();
    s.final_communities = s.final_communities_buffer.get();
}

// The steps before the first level: seeds the generator, provides the working memory and computes
// the weighted degrees, each cell in its own community.
template <class Index>
void start_run(run_state<Index>& s, graph_view<Index> input, const run_arguments& arguments, generator random) {
    const std::uint32_t num_cells = arguments.num_cells;
    reserve_run_memory(s, num_cells);
    s.state = random.srand(arguments.seed);
    s.refined_communities = s.final_communities;
    s.graph = input;

    double total_weighted_degree = 0.0;
    cell_weighted_degrees(s, input);
    for (std::uint32_t v = 0; v < num_cells; ++v) {
        s.communities[v] = v;
        s.community_slots[v].weight = s.weighted_degrees[v];
        total_weighted_degree += s.weighted_degrees[v];
    }
    s.total_weighted_degree = total_weighted_degree;
    s.scaled_resolution = static_cast<double>(arguments.resolution) / total_weighted_degree;
    s.leiden_iteration = 0;
    s.num_nodes = num_cells;
}

// "Leiden iteration " + level + phase, and for the move phase the level's node count.
template <class Index, class Hooks>
void print_level_line(const run_state<Index>& s, Hooks& hooks, const char* phase, bool with_nodes = false) {
    std::string line = messages::progress_level + messages::with_commas(s.leiden_iteration) + phase;
    if (with_nodes) line += messages::with_commas(s.num_nodes) + messages::progress_nodes;
    hooks.print(line);
}

namespace detail {

// Number of distinct communities among the first `num_nodes` entries of `communities`: the
// current nodes, or the cells once the partition is back on them. The bitset (all zero between
// phases, one bit per identifier below num_cells) marks those met, and is cleared again.
template <class Index>
std::uint64_t count_communities(run_state<Index>& s, std::uint64_t num_nodes) {
    const auto n = static_cast<std::uint32_t>(num_nodes);
    std::uint64_t count = 0;
    for (std::uint32_t v = 0; v < n; ++v) {
        const std::uint32_t c = s.communities[v];
        if (!s.in_bitset(c)) {
            s.set_in_bitset(c);
            ++count;
        }
    }
    for (std::uint32_t v = 0; v < n; ++v) s.clear_in_bitset(s.communities[v]);
    return count;
}

// Takes the place of a refinement that merged nothing: every community becomes one refined
// community, rooted at its first node, so that the next level has one node per community and
// whole communities can move. Leaves what refine() leaves, in the same storage.
template <class Index>
std::uint32_t refine_as_communities(run_state<Index>& s) {
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    std::uint32_t* const root_of_community = s.group_of_community();
    for (std::uint32_t v = 0; v < num_nodes; ++v) root_of_community[s.communities[v]] = NO_COMMUNITY;
    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        std::uint32_t& root = root_of_community[s.communities[v]];
        if (root == NO_COMMUNITY) root = v;
        s.refined_communities[v] = root;
        // A root comes before its other members, so its sum has started when they add to it.
        if (root == v)
            s.refined_community_weights[v] = s.weighted_degrees[v];
        else
            s.refined_community_weights[root] += s.weighted_degrees[v];
    }
    std::uint32_t* const original_to_contiguous = s.original_to_contiguous();
    std::uint32_t* const contiguous_to_original = s.contiguous_to_original();
    std::uint32_t num_refined_communities = 0;
    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        if (s.refined_communities[v] != v) continue;
        original_to_contiguous[v] = num_refined_communities;
        contiguous_to_original[num_refined_communities] = v;
        ++num_refined_communities;
    }
    return num_refined_communities;
}

}  // namespace detail

// When a run's levels end.
enum class level_rule {
    // At the first level whose first pass moves no node: leiden's run.
    until_quiet_first_pass,
    // When every community is a single node, so that whole communities get to move; a quiet first
    // pass does not end the run, and when refinement merges nothing the communities themselves
    // become the next level's nodes. The runs of the iterated form after its first.
    until_single_nodes,
};

// The levels of one run from the current state, local moving, refinement and aggregation, until
// `rule` ends them. Returns whether any node moved.
// Hooks must provide:
//   bool verbose() const            whether progress lines are wanted;
//   void print(const std::string&)  writes one progress line (may throw);
//   void poll()                     interrupt check every 131,072 nodes (throws to abandon the run).
template <class Index, class Hooks>
bool run_levels(run_state<Index>& s, generator random, Hooks& hooks,
                level_rule rule = level_rule::until_quiet_first_pass) {
    const bool verbose = hooks.verbose();
    const bool to_single_nodes = rule == level_rule::until_single_nodes;
    bool any_moved = false;
    for (;;) {
        if (verbose) print_level_line(s, hooks, messages::progress_move, true);
        if (s.num_nodes == 0) break;
        std::uint32_t queue_tail = 0;
        enter_phase(hooks, phase::move_first, s.leiden_iteration);
        // Above level 0, and in every run after a first, nodes start in the communities of the
        // level or run before, most of them inside them.
        if (move_first_pass(s, random.randint, hooks, queue_tail, to_single_nodes || s.leiden_iteration > 0)) {
            any_moved = true;
            enter_phase(hooks, phase::move_queue, s.leiden_iteration);
            move_queue_pass(s, hooks, queue_tail);
        } else if (!to_single_nodes) {
            break;
        }
        if (to_single_nodes && detail::count_communities(s, s.num_nodes) == s.num_nodes) break;
        if (verbose) print_level_line(s, hooks, messages::progress_refinement);
        enter_phase(hooks, phase::refine, s.leiden_iteration);
        std::uint32_t num_refined_communities = refine(s, hooks);
        if (to_single_nodes && num_refined_communities == s.num_nodes)
            num_refined_communities = detail::refine_as_communities(s);
        enter_phase(hooks, phase::aggregate, s.leiden_iteration);
        aggregate(s, num_refined_communities, [&] {
            if (verbose) print_level_line(s, hooks, messages::progress_aggregation);
        });
        ++s.leiden_iteration;
        s.num_nodes = num_refined_communities;
    }
    return any_moved;
}

// Final labels of the levels run so far, into the caller's final_communities.
template <class Index>
labels_result finish_run(run_state<Index>& s, const run_arguments& arguments) {
    // The labels reach the caller's array only now, also when a cell cannot be labelled (the cells
    // before it are final). The run reads its cell-to-node mapping back as positions, so an array
    // shared by mistake with another call must never be where the mapping lives.
    struct copy_out {
        const run_state<Index>& s;
        std::uint32_t* final_communities;
        ~copy_out() {
            if (s.leiden_iteration > 0) std::copy_n(s.final_communities, s.num_cells, final_communities);
        }
    };
    const copy_out labels{s, arguments.final_communities};
    return final_labels(s, arguments.neighbors, arguments.min_cluster_size);
}

// Clusters the graph and writes the labels of the cells into final_communities (hooks as for
// run_levels). Throws clustering_failure when no labelling exists, std::bad_alloc when memory
// runs out, and whatever the hooks throw. The graph must have passed validate_graph().
template <class Index, class Hooks>
labels_result run(graph_view<Index> input, const run_arguments& arguments, generator random, Hooks& hooks) {
    run_state<Index> s;
    start_run(s, input, arguments, random);
    run_levels(s, random, hooks);
    return finish_run(s, arguments);
}

}  // namespace quorix::leiden
