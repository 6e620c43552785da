// quorix/leiden/kernels/move.hpp: local moving, the first phase of every level: single nodes
// move to the neighbouring community of largest modularity gain. Never includes Python.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "leiden/kernels/state.hpp"

namespace quorix::leiden {

// Interrupt poll cadence of the phase loops: after every 131,072 nodes.
inline constexpr std::uint32_t POLL_MASK = 131071;

inline constexpr std::uint32_t NO_COMMUNITY = 0xFFFFFFFFu;

namespace detail {

template <class Index>
struct move_pass {
    const float* data;
    const Index* indices;
    const Index* indptr;
    std::uint32_t* communities;
    std::uint32_t* queue;
    std::uint64_t* bitset;
    const double* weighted_degrees;
    community_slot* slots;
    double scaled_resolution;
    std::uint32_t queue_size_minus_1;
    std::uint32_t queue_tail;
    bool skip_self_loops;
    // The neighbours through which each community of a row was first met (reserve_touched()).
    std::uint32_t* touched;

    explicit move_pass(run_state<Index>& s) noexcept
        : data(s.graph.data),
          indices(s.graph.indices),
          indptr(s.graph.indptr),
          communities(s.communities),
          queue(s.queue),
          bitset(s.bitset),
          weighted_degrees(s.weighted_degrees),
          slots(s.community_slots),
          scaled_resolution(s.scaled_resolution),
          queue_size_minus_1(s.queue_size_minus_1),
          queue_tail(0),
          skip_self_loops(s.leiden_iteration > 0),
          touched(s.touched_buffer.get()) {}

    // Warms the caches for the node evaluated `distance` turns from now; which lines to fetch
    // depends on how far ahead the node is, so that each load it needs has landed by then.
    void prefetch_far(std::uint32_t v) const noexcept { __builtin_prefetch(&indptr[v]); }
    void prefetch_middle(std::uint32_t v) const noexcept {
        const Index begin = indptr[v];
        __builtin_prefetch(&indices[begin]);
        __builtin_prefetch(&data[begin]);
        __builtin_prefetch(&communities[v]);
    }
    void prefetch_near(std::uint32_t v) const noexcept {
        const Index begin = indptr[v];
        if (begin != indptr[v + 1]) __builtin_prefetch(&communities[indices[begin]]);
        __builtin_prefetch(&weighted_degrees[v]);
        __builtin_prefetch(&slots[communities[v]]);
    }

    // Evaluates node v once; moves it when a neighbouring community gains strictly more than
    // staying, and queues its neighbours that are outside the new community and not queued yet.
    // The slots' to_node weights are all zero again on return (weights positive).
    bool evaluate(std::uint32_t v) noexcept { return skip_self_loops ? evaluate_as<true>(v) : evaluate_as<false>(v); }

    // With `listed`, the candidates are weighed in the order of the row's first entry into each
    // from a list of those entries, not from a second pass over the whole row. A community whose
    // first weights are zero is listed again until one is not; the later listing then finds its
    // weight taken, as a later entry of the row would. Aggregate rows (above level 0) meet a few
    // communities many times each; at level 0 nearly every entry is a community of its own, and
    // the list would only add a store per entry.
    template <bool listed>
    bool evaluate_as(std::uint32_t v) noexcept {
        const double weighted_degree = weighted_degrees[v];
        const std::uint32_t community = communities[v];
        const double community_weight = slots[community].weight;
        Index start_index = indptr[v];
        const Index end_index = indptr[v + 1];
        if (skip_self_loops && start_index != end_index &&
            static_cast<std::uint32_t>(indices[start_index]) == v)
            ++start_index;

        std::uint32_t num_touched = 0;
        for (Index j = start_index; j < end_index; ++j) {
            // A distance, not j + 16: near the top of a 32-bit index the sum would overflow.
            if (end_index - j > 16) __builtin_prefetch(&communities[indices[j + 16]]);
            const auto u = static_cast<std::uint32_t>(indices[j]);
            double& to_node = slots[communities[u]].to_node;
            if constexpr (listed) {
                touched[num_touched] = u;
                num_touched += to_node == 0.0 ? 1u : 0u;
            }
            to_node += static_cast<double>(data[j]);
        }
        const double node_to_community_weight = slots[community].to_node;
        slots[community].to_node = 0.0;
        if (start_index == end_index) return false;

        const double scaled_resolution_times_weighted_degree = weighted_degree * scaled_resolution;
        const double base_delta = std::fma(weighted_degree - community_weight,
                                           scaled_resolution_times_weighted_degree,
                                           node_to_community_weight);
        double best_delta_objective = base_delta;
        std::uint32_t new_community = NO_COMMUNITY;
        const auto weigh = [&](std::uint32_t u) noexcept {
            const std::uint32_t c = communities[u];
            const double w = slots[c].to_node;
            if (w <= 0.0) return;  // own community, or a candidate already weighed
            slots[c].to_node = 0.0;
            const double delta_objective = std::fma(-scaled_resolution_times_weighted_degree, slots[c].weight, w);
            if (delta_objective > best_delta_objective) {
                best_delta_objective = delta_objective;
                new_community = c;
            }
        };
        if constexpr (listed) {
            for (std::uint32_t i = 0; i < num_touched; ++i) weigh(touched[i]);
        } else {
            for (Index j = start_index; j < end_index; ++j) weigh(static_cast<std::uint32_t>(indices[j]));
        }
        if (!(best_delta_objective > base_delta)) return false;

        communities[v] = new_community;
        slots[new_community].weight += weighted_degree;
        slots[community].weight -= weighted_degree;
        for (Index j = start_index; j < end_index; ++j) {
            const auto u = static_cast<std::uint32_t>(indices[j]);
            if (communities[u] == new_community) continue;
            std::uint64_t& word = bitset[u >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (u & 63);
            if (word & bit) continue;
            word |= bit;
            queue[queue_tail & queue_size_minus_1] = u;
            ++queue_tail;
        }
        return true;
    }
};

// Hooks may count the stored entries of every evaluated row (benchmarks measure throughput so);
// without count_visit nothing is counted.
template <class Hooks, class Index>
void count_visit(Hooks& hooks, const Index* indptr, std::uint32_t v) {
    if constexpr (requires { hooks.count_visit(std::uint64_t{}); })
        hooks.count_visit(static_cast<std::uint64_t>(indptr[v + 1] - indptr[v]));
}

}  // namespace detail

// The phases a run goes through, for hooks that want to know (a profiling driver times them).
enum class phase { move_first, move_queue, refine, aggregate, bisect, restart, quality, labels };

// Tells hooks that provide enter(phase, level) where the run is; others are not called.
template <class Hooks>
void enter_phase(Hooks& hooks, phase p, std::uint64_t level) {
    if constexpr (requires { hooks.enter(p, level); }) hooks.enter(p, level);
}

// Sizes s.touched_buffer for the longest row of the current graph; the queue pass of a level
// uses what its first pass reserved.
template <class Index>
void reserve_touched(run_state<Index>& s) {
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    Index longest = 0;
    for (std::uint32_t v = 0; v < num_nodes; ++v) longest = std::max(longest, s.graph.indptr[v + 1] - s.graph.indptr[v]);
    s.touched_buffer.reserve(static_cast<std::size_t>(longest) + 1);
}

// Marks in s.boundary the nodes with a neighbour in another community; sizes it first.
template <class Index>
void mark_boundary(run_state<Index>& s) {
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    const std::size_t num_words = (static_cast<std::size_t>(num_nodes) + 63) / 64;
    s.boundary_buffer.reserve(num_words);
    std::uint64_t* const boundary = s.boundary = s.boundary_buffer.get();
    const Index* const indices = s.graph.indices;
    const std::uint32_t* const communities = s.communities;
    for (std::size_t w = 0; w < num_words; ++w) boundary[w] = 0;
    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        const auto [begin, end] = s.row_of(v);
        const std::uint32_t community = communities[v];
        for (Index j = begin; j < end; ++j) {
            if (communities[indices[j]] != community) {
                boundary[v >> 6] |= std::uint64_t{1} << (v & 63);
                break;
            }
        }
    }
}

// The first pass of local moving: shuffles the nodes with one bounded draw per node, evaluates
// each once in that order and leaves the neighbours of moved nodes in the queue (their bits set).
// Returns whether any node moved. `queue_tail` receives the number of queued nodes.
// With skip_interior, nodes that mark_boundary() left unmarked are passed over while no
// neighbour has moved (none queued them): all their neighbours are still in their community,
// so evaluating them could neither move them nor queue anything. The result is the same.
// Randint: std::uint32_t(std::uint32_t bound, std::uint64_t* state).
// Hooks: poll() may throw to abandon the run; count_visit(entries) is optional.
template <class Index, class Randint, class Hooks>
bool move_first_pass(run_state<Index>& s, Randint randint, Hooks& hooks, std::uint32_t& queue_tail,
                     bool skip_interior = false) {
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    reserve_touched(s);
    std::uint32_t* const node_order = s.node_order;
    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        const std::uint32_t j = randint(i + 1, &s.state);
        if (j == i) {
            node_order[i] = i;
        } else {
            node_order[i] = node_order[j];
            node_order[j] = i;
        }
    }

    detail::move_pass<Index> pass(s);
    bool any_moved = false;
    const auto visit_all = [&](auto skip) {
        constexpr bool skipping = decltype(skip)::value;
        const std::uint64_t* const boundary = s.boundary;
        // On a border when the pass began, or queued by a move since.
        const auto marked = [&](std::uint32_t v) noexcept {
            return !skipping || (((boundary[v >> 6] | s.bitset[v >> 6]) >> (v & 63)) & 1u);
        };
        // Prefetches skip the nodes that start inside; one queued meanwhile goes without.
        const auto on_border = [&](std::uint32_t v) noexcept {
            return !skipping || ((boundary[v >> 6] >> (v & 63)) & 1u);
        };
        for (std::uint32_t i = 0; i < num_nodes; ++i) {
            if (num_nodes - i > 24 && on_border(node_order[i + 24])) pass.prefetch_far(node_order[i + 24]);
            if (num_nodes - i > 16 && on_border(node_order[i + 16])) pass.prefetch_middle(node_order[i + 16]);
            if (num_nodes - i > 8 && on_border(node_order[i + 8])) pass.prefetch_near(node_order[i + 8]);
            if ((i & POLL_MASK) == POLL_MASK) hooks.poll();
            const std::uint32_t v = node_order[i];
            if (!marked(v)) continue;
            if (pass.evaluate(v)) any_moved = true;
            detail::count_visit(hooks, pass.indptr, v);
        }
    };
    if (skip_interior) {
        mark_boundary(s);
        visit_all(std::true_type{});
    } else {
        visit_all(std::false_type{});
    }
    queue_tail = pass.queue_tail;
    return any_moved;
}

// The queue pass: evaluates queued nodes until the queue is empty; evaluations may queue more.
// The bitset is all zero again on return.
template <class Index, class Hooks>
void move_queue_pass(run_state<Index>& s, Hooks& hooks, std::uint32_t queue_tail) {
    if (queue_tail == 0) return;
    detail::move_pass<Index> pass(s);
    pass.queue_tail = queue_tail;
    const std::uint32_t* const queue = s.queue;
    const std::uint32_t mask = s.queue_size_minus_1;
    std::uint32_t queue_head = 0;
    while (queue_head != pass.queue_tail) {
        // Positions count modulo 2^32, so distances are differences, not comparisons.
        const std::uint32_t pending = pass.queue_tail - queue_head;
        if (pending > 24) pass.prefetch_far(queue[(queue_head + 24) & mask]);
        if (pending > 16) pass.prefetch_middle(queue[(queue_head + 16) & mask]);
        if (pending > 8) pass.prefetch_near(queue[(queue_head + 8) & mask]);
        const std::uint32_t v = queue[queue_head & mask];
        s.clear_in_bitset(v);
        pass.evaluate(v);
        detail::count_visit(hooks, pass.indptr, v);
        ++queue_head;
        if ((queue_head & POLL_MASK) == POLL_MASK) hooks.poll();
    }
}

}  // namespace quorix::leiden
