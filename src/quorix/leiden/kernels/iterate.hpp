// quorix/leiden/kernels/iterate.hpp: iterated Leiden: whole runs repeated over the cells, each
// started from the partition the previous one left, until one changes nothing or a cap is reached.
// Never includes Python.h; output and interrupt polls go through the caller's hooks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "leiden/kernels/bisect.hpp"
#include "leiden/kernels/run.hpp"

namespace quorix::leiden {

namespace detail {

// Puts the level-0 state back on the cells, each cell in its community of `communities` (already
// written there), with weighted degrees and community weights computed afresh in cell order.
template <class Index>
void restart_on_cells(run_state<Index>& s, graph_view<Index> input) {
    s.graph = input;
    s.leiden_iteration = 0;
    s.num_nodes = s.num_cells;
    s.refined_communities = s.final_communities;
    cell_weighted_degrees(s, input);
    for (std::uint32_t c = 0; c < s.num_cells; ++c) s.community_slots[c].weight = 0.0;
    for (std::uint32_t c = 0; c < s.num_cells; ++c) s.community_slots[s.communities[c]].weight += s.weighted_degrees[c];
}

// Whether an edge of the input joins cells of two communities. Without one no node of any level
// has a neighbouring community to move to, so a run from this partition would move nothing.
template <class Index>
bool any_edge_between_communities(const run_state<Index>& s, graph_view<Index> input) {
    const std::uint32_t* const communities = s.communities;
    for (std::uint32_t v = 0; v < s.num_cells; ++v) {
        const std::uint32_t c = communities[v];
        for (Index j = input.indptr[v]; j < input.indptr[v + 1]; ++j)
            if (communities[input.indices[j]] != c) return true;
    }
    return false;
}

// Modularity of the partition of the cells in `communities`, times the total weight: what the
// moves maximise, so that two partitions compare as the runs see them. Uses
// community_totals() (all zero before and after).
template <class Index>
double partition_quality(run_state<Index>& s, graph_view<Index> input) {
    const std::uint32_t* const communities = s.communities;
    double* const totals = s.community_totals();
    double internal = 0.0;
    for (std::uint32_t v = 0; v < s.num_cells; ++v) {
        const std::uint32_t c = communities[v];
        double total = 0.0;
        for (Index j = input.indptr[v]; j < input.indptr[v + 1]; ++j) {
            const double w = static_cast<double>(input.data[j]);
            total += w;
            if (communities[input.indices[j]] == c) internal += w;
        }
        totals[c] += total;
    }
    double squares = 0.0;
    for (std::uint32_t v = 0; v < s.num_cells; ++v) {
        double& total = totals[communities[v]];
        squares = std::fma(total, total, squares);
        total = 0.0;
    }
    return internal - s.scaled_resolution * squares;
}

// Final labels of the partition that `communities` holds on the cells.
template <class Index>
labels_result finish_on_cells(run_state<Index>& s, const run_arguments& arguments) {
    for (std::uint32_t c = 0; c < s.num_cells; ++c) s.final_communities[c] = c;
    s.num_nodes = s.num_cells;
    s.leiden_iteration = 1;  // the cells stand for the nodes of a level that was run
    return finish_run(s, arguments);
}

// After the levels of a run: the community of every cell into `communities`, indexed by cell.
template <class Index>
void partition_to_cells(run_state<Index>& s) {
    if (s.leiden_iteration == 0) return;  // the nodes are still the cells
    std::uint32_t* const final_communities = s.final_communities;
    for (std::uint32_t c = 0; c < s.num_cells; ++c) final_communities[c] = s.communities[final_communities[c]];
    std::memcpy(s.communities, final_communities, static_cast<std::size_t>(s.num_cells) * sizeof(std::uint32_t));
}

}  // namespace detail

// One iterated clustering, cut between its runs so that a team can take turns on many of them.
// Between runs it is only the partition of the cells and the generator's state, so any working
// memory (run_state) may take its next run; the state carries nothing else from run to run, and
// the labels depend only on the arguments.
//
// From singletons, the first run is exactly run()'s (so one iteration gives its labels bit for
// bit); it ends at the first level whose first pass moves nothing, which can leave communities of
// many nodes that would gain by merging whole. Every other run starts on the cells from the
// partition so far and goes on until each community is one node. When a run moves no node, the
// same iteration goes on by cutting in two every community whose cut along the leading eigenvector
// of its modularity matrix gains (bisect_communities) and, unless none was cut, an ordinary run from
// there; their partition stays if it is better than the one before the cuts (and later runs may cut
// again), otherwise the iteration changed nothing.
// `initial_communities` (num_cells identifiers below num_cells, or null for singletons) is the
// starting partition; `iterations` caps the number of runs, 0 repeats until a run changes nothing.
// The graph must have passed validate_graph().
template <class Index>
class iterated_clustering {
public:
    iterated_clustering(graph_view<Index> input, const run_arguments& arguments,
                        const std::uint32_t* initial_communities, std::uint32_t iterations) noexcept
        : input_(input), arguments_(arguments), initial_(initial_communities), iterations_(iterations) {}

    bool started() const noexcept { return runs_done_ > 0; }
    std::uint64_t runs_done() const noexcept { return runs_done_; }
    const labels_result& result() const noexcept { return result_; }

    // Runs the next run on `s` (hooks as for run_levels, polled before every run after the first).
    // Returns true when the clustering is complete: labels in final_communities, result() set.
    // Throws clustering_failure, std::bad_alloc or what the hooks throw; `s` must not be used for
    // another run after a throw.
    template <class Hooks>
    bool step(run_state<Index>& s, generator random, Hooks& hooks) {
        const bool first = runs_done_ == 0;
        enter_phase(hooks, phase::restart, 0);
        if (first)
            start(s, random);
        else
            resume_after_poll(s, hooks);
        step_end end;
        if (first && initial_ == nullptr)
            end = first_run(s, random, hooks);
        else if (split_ == split_phase::next)
            end = cut(s, hooks);
        else if (split_ == split_phase::merging)
            end = run_after_cut(s, random, hooks);
        else
            end = ordinary_run(s, random, hooks);
        return end_step(s, hooks, end);
    }

private:
    enum class split_phase {
        untried,
        next,
        merging,
        done,
    };

    // How a step ends: labels from the levels of its run or from the partition on the cells, or
    // the clustering goes on from either.
    struct step_end {
        enum class kind {
            labels_from_levels,
            labels_on_cells,
            go_on_from_levels,
            go_on_from_cells,
        } what;
        std::uint64_t level;  // where the phase hooks are told the step ended
    };

    // From singletons, leiden's own run; from a given partition, the state put on the cells.
    void start(run_state<Index>& s, generator random) {
        start_run(s, input_, arguments_, random);
        if (initial_ != nullptr) {
            std::memcpy(s.communities, initial_, cells_bytes());
            detail::restart_on_cells(s, input_);
        }
    }

    template <class Hooks>
    void resume_after_poll(run_state<Index>& s, Hooks& hooks) {
        hooks.poll();
        // The runs of a split belong to the iteration whose run moved nothing.
        if (hooks.verbose() && split_ != split_phase::next && split_ != split_phase::merging)
            hooks.print(messages::progress_repeat + messages::with_commas(iterations_done_ + 1) +
                        messages::progress_repeat_from);
        resume(s);
    }

    // A run counted as an iteration: the clustering ends when it moved nothing or at the cap.
    step_end iteration_done(bool moved, bool settled, std::uint64_t level) noexcept {
        ++runs_done_;
        ++iterations_done_;
        using kind = typename step_end::kind;
        if (moved && iterations_done_ != iterations_) return {kind::go_on_from_levels, level};
        return {settled ? kind::labels_on_cells : kind::labels_from_levels, level};
    }

    template <class Hooks>
    step_end first_run(run_state<Index>& s, generator random, Hooks& hooks) {
        run_levels(s, random, hooks);
        return iteration_done(s.leiden_iteration > 0, false, s.leiden_iteration);
    }

    // Moves of nodes and of whole communities cannot split a community in two large parts; a cut
    // along its leading eigenvector can. resume() put the partition on the cells.
    template <class Hooks>
    step_end cut(run_state<Index>& s, Hooks& hooks) {
        using kind = typename step_end::kind;
        enter_phase(hooks, phase::bisect, 0);
        const bool any_cut = bisect_communities(s, hooks);
        split_ = split_phase::merging;
        ++runs_done_;
        if (any_cut) return {kind::go_on_from_cells, 0};
        // Every community stayed whole: the run after the split would start from the partition
        // of the run that moved nothing, and move nothing either.
        split_ = split_phase::done;
        ++iterations_done_;
        return {kind::labels_on_cells, 0};
    }

    // No community borders another: the run is skipped (with its draws of the generator) and the
    // partition stays on the cells. Single cells take the ordinary way. Returns (moved, settled).
    template <class Hooks>
    std::pair<bool, bool> levels_unless_settled(run_state<Index>& s, generator random, Hooks& hooks) {
        const bool settled = !detail::any_edge_between_communities(s, input_) &&
                             detail::count_communities(s, s.num_cells) < s.num_cells;
        const bool moved = !settled && run_levels(s, random, hooks, level_rule::until_single_nodes);
        return {moved, settled};
    }

    // The split and the run after it, which merges back what gains more whole, stay only if
    // together they gained; otherwise the iteration changed nothing.
    template <class Hooks>
    step_end run_after_cut(run_state<Index>& s, generator random, Hooks& hooks) {
        using kind = typename step_end::kind;
        bool moved = levels_unless_settled(s, random, hooks).first;
        split_ = split_phase::done;
        enter_phase(hooks, phase::quality, s.leiden_iteration);
        detail::partition_to_cells(s);
        if (!(detail::partition_quality(s, input_) > quality_before_split_)) {
            std::memcpy(s.communities, split_base_.get(), cells_bytes());
            moved = false;
        } else {
            split_ = split_phase::untried;  // a part may gain from a cut of its own
        }
        ++iterations_done_;
        ++runs_done_;
        if (!moved || iterations_done_ == iterations_) return {kind::labels_on_cells, 0};
        return {kind::go_on_from_cells, 0};
    }

    // A run from the partition so far; when it moves nothing, the next step cuts (a partition of
    // single cells has nothing to cut).
    template <class Hooks>
    step_end ordinary_run(run_state<Index>& s, generator random, Hooks& hooks) {
        const auto [moved, settled] = levels_unless_settled(s, random, hooks);
        if (moved || split_ != split_phase::untried || (s.leiden_iteration == 0 && !settled))
            return iteration_done(moved, settled, s.leiden_iteration);
        split_ = split_phase::next;
        enter_phase(hooks, phase::quality, s.leiden_iteration);
        detail::partition_to_cells(s);
        split_base_.reserve(arguments_.num_cells);
        std::memcpy(split_base_.get(), s.communities, cells_bytes());
        quality_before_split_ = detail::partition_quality(s, input_);
        ++runs_done_;
        return {step_end::kind::go_on_from_cells, 0};
    }

    // The one exit of a step: labels, or the partition kept for the next one.
    template <class Hooks>
    bool end_step(run_state<Index>& s, Hooks& hooks, const step_end& end) {
        using kind = typename step_end::kind;
        switch (end.what) {
            case kind::labels_from_levels:
            case kind::labels_on_cells:
                enter_phase(hooks, phase::labels, end.level);
                result_ = end.what == kind::labels_on_cells ? detail::finish_on_cells(s, arguments_)
                                                            : finish_run(s, arguments_);
                return true;
            case kind::go_on_from_levels:
                enter_phase(hooks, phase::restart, end.level);
                detail::partition_to_cells(s);
                break;
            case kind::go_on_from_cells: break;
        }
        keep_partition(s);
        return false;
    }

    // Keeps the partition on the cells (already there) and what resume() needs.
    void keep_partition(const run_state<Index>& s) {
        partition_buffer_.reserve(arguments_.num_cells);
        std::memcpy(partition_buffer_.get(), s.communities, cells_bytes());
        state_ = s.state;
        total_weighted_degree_ = s.total_weighted_degree;
        scaled_resolution_ = s.scaled_resolution;
    }

    std::size_t cells_bytes() const noexcept { return static_cast<std::size_t>(arguments_.num_cells) * sizeof(std::uint32_t); }

    // The state between runs, put back on `s` as a run of this clustering left it: the totals of
    // start_run(), the generator, and the partition on the cells.
    void resume(run_state<Index>& s) {
        reserve_run_memory(s, arguments_.num_cells);
        s.total_weighted_degree = total_weighted_degree_;
        s.scaled_resolution = scaled_resolution_;
        s.state = state_;
        std::memcpy(s.communities, partition_buffer_.get(), cells_bytes());
        detail::restart_on_cells(s, input_);
    }

    graph_view<Index> input_;
    run_arguments arguments_;
    const std::uint32_t* initial_;
    std::uint32_t iterations_;
    std::uint64_t runs_done_ = 0;
    std::uint64_t iterations_done_ = 0;
    split_phase split_ = split_phase::untried;
    double quality_before_split_ = 0.0;
    owned_array<std::uint32_t> split_base_;
    std::uint64_t state_ = 0;
    double total_weighted_degree_ = 0.0, scaled_resolution_ = 0.0;
    owned_array<std::uint32_t> partition_buffer_;
    labels_result result_;
};

// Iterated clustering on the calling thread; labels of the cells into final_communities.
// Arguments and hooks as for iterated_clustering.
template <class Index, class Hooks>
labels_result run_iterated(graph_view<Index> input, const run_arguments& arguments,
                           const std::uint32_t* initial_communities, std::uint32_t iterations, generator random,
                           Hooks& hooks) {
    iterated_clustering<Index> clustering(input, arguments, initial_communities, iterations);
    run_state<Index> s;
    while (!clustering.step(s, random, hooks)) {
    }
    return clustering.result();
}

}  // namespace quorix::leiden
