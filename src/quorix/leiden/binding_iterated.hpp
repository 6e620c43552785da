// quorix/leiden/binding_iterated.hpp: the interpreter side of iterated Leiden: the two entries,
// built from the argument checks, hooks and failure texts of the single-pass ones.
#pragma once

#include "leiden/binding.hpp"
#include "leiden/kernels/iterate.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorix::leiden {

// The starting partition, or null for singletons. Identifiers index per-community arrays of
// num_cells entries, so each must be below num_cells.
inline const std::uint32_t* checked_initial_communities(const optional_view<const std::uint32_t, 1>& initial,
                                                        std::size_t num_cells) {
    if (initial.is_none()) return nullptr;
    if (initial.size() < num_cells)
        raise_error(PyExc_ValueError, messages::initial_communities_too_short, initial.size(), num_cells);
    for (std::size_t c = 0; c < num_cells; ++c) {
        if (initial[c] >= num_cells)
            raise_error(PyExc_ValueError, messages::initial_community_too_large, c, static_cast<unsigned>(initial[c]),
                        num_cells);
    }
    return initial.data();
}

// ---- leiden_iterated ----

template <class Index>
py_ref leiden_iterated_entry(buffer_view<float, 1> data, buffer_view<Index, 1> indices, buffer_view<Index, 1> indptr,
                             optional_view<const std::uint32_t, 2> neighbors,
                             optional_view<const std::uint32_t, 1> initial_communities,
                             buffer_view<std::uint32_t, 1> final_communities, float resolution,
                             std::uint32_t min_cluster_size, std::uint64_t seed, std::uint32_t iterations,
                             truth verbose) {
    return single_resolution_call(
        data, indices, indptr, neighbors, final_communities, resolution, min_cluster_size, seed, verbose,
        [&](graph_view<Index> graph, const run_arguments& arguments, auto& hooks) {
            const std::uint32_t* const initial = checked_initial_communities(initial_communities, arguments.num_cells);
            return run_iterated<Index>(graph, arguments, initial, iterations, bound_random, hooks);
        });
}

// ---- leiden_multiresolution_iterated ----

// The team takes turns on the resolutions' clusterings run by run rather than clustering by
// clustering: a whole clustering per thread leaves threads idle while the last ones finish, and
// the runs of one clustering vary in number (finer partitions take more to settle). A thread
// that ends a run takes the waiting run of most weight: first runs, the longest, go first, those
// of higher resolutions before lower; then the clustering with the most runs done, the one still
// moving. Every clustering depends only on its resolution, so the rows do not depend on who ran
// what. After a failure no clustering starts, and those under way finish.
template <class Index>
class run_turns {
public:
    run_turns(resolution_runs<Index>& runs, const std::uint32_t* initial, std::uint32_t iterations) : runs_(runs) {
        clusterings_.reserve(runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i)
            clusterings_.push_back({iterated_clustering<Index>(runs.graph(), runs.arguments(i), initial, iterations),
                                    runs.arguments(i).resolution});
    }

    // Called for every share of the team; returns when no clustering is left to run.
    void take_turns() {
        // This thread's working memory, dropped when a run leaves it half way.
        std::unique_ptr<run_state<Index>> state;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const std::size_t i = next_turn();
            if (i == NONE) {
                if (num_busy_ == 0) return;  // nothing waits, and no running turn can add any
                turn_ended_.wait(lock);
                continue;
            }
            clustering_turn& turn = clusterings_[i];
            turn.busy = true;
            ++num_busy_;
            lock.unlock();
            bool finished = true;  // also when the run fails, or is never run
            const bool completed = runs_.attempt(
                i,
                [&](const run_arguments&, worker_hooks& hooks) {
                    if (!state) state = std::make_unique<run_state<Index>>();
                    finished = turn.clustering.step(*state, bound_random, hooks);
                    if (finished) runs_.record(i, turn.clustering.result());
                },
                turn.clustering.started());
            if (!completed) state.reset();
            lock.lock();
            turn.busy = false;
            turn.finished = finished;
            --num_busy_;
            turn_ended_.notify_all();
        }
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    struct clustering_turn {
        iterated_clustering<Index> clustering;
        float resolution;
        bool busy = false, finished = false;
    };

    // Whether a should run before b; both are waiting.
    static bool before(const clustering_turn& a, const clustering_turn& b) noexcept {
        const std::uint64_t a_done = a.clustering.runs_done(), b_done = b.clustering.runs_done();
        if ((a_done == 0) != (b_done == 0)) return a_done == 0;
        if (a_done != b_done) return a_done > b_done;
        return a.resolution > b.resolution;
    }

    // The waiting clustering to run next, or NONE; the lock is held.
    std::size_t next_turn() const noexcept {
        std::size_t best = NONE;
        for (std::size_t i = 0; i < clusterings_.size(); ++i) {
            const clustering_turn& turn = clusterings_[i];
            if (turn.busy || turn.finished || (runs_.failed() && !turn.clustering.started())) continue;
            if (best == NONE || before(turn, clusterings_[best])) best = i;
        }
        return best;
    }

    resolution_runs<Index>& runs_;
    std::vector<clustering_turn> clusterings_;
    std::mutex mutex_;
    std::condition_variable turn_ended_;
    std::size_t num_busy_ = 0;
};

template <class Index>
py_ref leiden_multiresolution_iterated_entry(
    buffer_view<float, 1> data, buffer_view<Index, 1> indices, buffer_view<Index, 1> indptr,
    optional_view<const std::uint32_t, 2> neighbors, optional_view<const std::uint32_t, 1> initial_communities,
    buffer_view<std::uint32_t, 2> final_communities, buffer_view<std::uint32_t, 1> num_final_communities,
    optional_view<const float, 1> resolutions, std::uint32_t min_cluster_size, std::uint64_t seed,
    std::uint32_t iterations, std::uint32_t num_threads) {
    resolution_runs<Index> runs(data, indices, indptr, neighbors, final_communities, num_final_communities,
                                resolutions, min_cluster_size, seed);
    const std::uint32_t* const initial = checked_initial_communities(initial_communities, runs.num_cells());
    run_turns<Index> turns(runs, initial, iterations);
    // A share that finds every clustering taken or finished returns at once.
    return runs.call(num_threads, [&](std::uint32_t, std::uint32_t) { turns.take_turns(); });
}

}  // namespace quorix::leiden
