// quorix/leiden/binding.hpp: the interpreter side of a Leiden run: argument checks, progress
// lines through print, interrupt polls, failures turned into exceptions, and the four entries.
#pragma once

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "leiden/kernels/iterate.hpp"
#include "leiden/kernels/run.hpp"
#include "leiden/kernels/validate.hpp"
#include "leiden/messages.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix::leiden {

// srand and randint of the matkit of this sub-package, bound when the module loads.
inline generator bound_random{};

// ---- failures ----

// A run of leiden_multiresolution without a labelling, held until its region ends: the message
// names the resolution in the interpreter's own text, which only the calling thread may build.
struct resolution_failure {
    clustering_failure failure;
    float resolution;
};

// repr() of a float.
inline std::string float_repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw error_already_set{};
    std::string result(text);
    PyMem_Free(text);
    return result;
}

[[noreturn]] inline void throw_failure(const clustering_failure& failure, float resolution,
                                      std::uint32_t min_cluster_size, bool names_resolution) {
    using kind = clustering_failure::kind;
    if (failure.what == kind::neighbors_missing) throw type_failure(messages::none_not_iterable);
    const bool above_one = resolution > 1.0f;
    std::string text;
    if (failure.what == kind::every_cell_alone) {
        text = messages::every_cell_alone;
        if (above_one) text += messages::every_cell_alone_hint;
    } else {
        text = messages::cell + std::to_string(failure.cell) + messages::and_all_of_its +
               messages::with_commas(failure.num_neighbors) + messages::nearest_neighbors_small +
               messages::with_commas(min_cluster_size) + messages::cannot_be_labelled;
        if (above_one) text += messages::and_or_resolution;
    }
    if (names_resolution)
        text += messages::resolution_prefix + float_repr(static_cast<double>(resolution)) + messages::resolution_end;
    throw std::invalid_argument(text);
}

// ---- hooks of a run ----

// leiden: progress through the built-in print, interrupts through the pending-signal check;
// the interpreter lock is held throughout.
class interpreter_hooks {
public:
    explicit interpreter_hooks(bool verbose) : verbose_(verbose) {
        if (!verbose) return;
        py_ref builtins(check(PyImport_ImportModule("builtins")));
        print_ = py_ref(check(PyObject_GetAttrString(builtins.get(), "print")));
    }
    bool verbose() const noexcept { return verbose_; }
    void print(const std::string& line) {
        py_ref text(check(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()))));
        py_ref(check(PyObject_CallOneArg(print_.get(), text.get())));
    }
    void poll() {
        if (PyErr_CheckSignals() < 0) throw error_already_set{};
    }

private:
    bool verbose_;
    py_ref print_;
};

// A run of leiden_multiresolution on a team thread: silent, and interrupted through the watcher.
struct worker_hooks {
    interrupt_channel& channel;
    bool verbose() const noexcept { return false; }
    void print(const std::string&) noexcept {}
    void poll() {
        if (channel.poll()) throw interrupted{};
    }
};

// ---- argument checks ----

template <class Index>
struct cell_graph {
    graph_view<Index> graph;
    std::size_t num_cells;
};

// The caller's graph, checked in one pass before any work: the phases index their arrays by its
// entries, and a run ends only on a symmetric graph of non-negative weights.
template <class Index>
cell_graph<Index> checked_graph(const buffer_view<float, 1>& data, const buffer_view<Index, 1>& indices,
                                const buffer_view<Index, 1>& indptr) {
    if (indptr.size() == 0) throw std::invalid_argument(messages::indptr_empty);
    const std::size_t num_cells = indptr.size() - 1;
    try {
        validate_graph(data.data(), data.size(), indices.data(), indices.size(), indptr.data(), num_cells);
    } catch (const graph_defect& defect) {
        using kind = graph_defect::kind;
        const auto position = static_cast<std::size_t>(defect.position);
        const auto value = static_cast<long long>(defect.value);
        switch (defect.what) {
        case kind::too_many_cells: raise_error(PyExc_ValueError, messages::too_many_cells, num_cells);
        case kind::lengths_differ:
            raise_error(PyExc_ValueError, messages::lengths_differ, data.size(), indices.size());
        case kind::indptr_start: raise_error(PyExc_ValueError, messages::indptr_start, value);
        case kind::indptr_decreases:
            raise_error(PyExc_ValueError, messages::indptr_decreases, position,
                        static_cast<long long>(indptr[position + 1]), static_cast<long long>(indptr[position]));
        case kind::indptr_end: raise_error(PyExc_ValueError, messages::indptr_end, value, indices.size());
        case kind::index_out_of_range:
            raise_error(PyExc_ValueError, messages::index_out_of_range, position, value, num_cells);
        case kind::self_loop: raise_error(PyExc_ValueError, messages::self_loop, position, value);
        case kind::weight_not_finite:
        case kind::weight_negative:
            raise_error(PyExc_ValueError,
                        defect.what == kind::weight_negative ? messages::weight_negative : messages::weight_not_finite,
                        position, float_repr(static_cast<double>(defect.weight)).c_str());
        case kind::asymmetric: throw std::invalid_argument(messages::not_symmetric);
        }
        throw;
    }
    return {{data.data(), indices.data(), indptr.data()}, num_cells};
}

// Rows are read by cell number only when a cell needs a neighbour's label; a shorter matrix would
// be read past its end.
inline neighbor_rows checked_neighbors(const optional_view<const std::uint32_t, 2>& neighbors, std::size_t num_cells) {
    if (neighbors.is_none()) return {nullptr, 0, false};
    if (neighbors.extent(0) < num_cells) {
        raise_error(PyExc_ValueError, messages::neighbors_too_short, neighbors.extent(0), num_cells);
    }
    return {neighbors.data(), neighbors.extent(1), true};
}

// ---- calls on the calling thread ----

// The shape of leiden and leiden_iterated: the checks they share, then run_once(graph, arguments,
// hooks) with the lock held, whose labels_result becomes (num_final_communities, too_large,
// self_neighbors).
template <class Index, class Run>
py_ref single_resolution_call(const buffer_view<float, 1>& data, const buffer_view<Index, 1>& indices,
                              const buffer_view<Index, 1>& indptr, const optional_view<const std::uint32_t, 2>& neighbors,
                              const buffer_view<std::uint32_t, 1>& final_communities, float resolution,
                              std::uint32_t min_cluster_size, std::uint64_t seed, bool verbose, Run&& run_once) {
    if (indptr.size() == 1) throw std::invalid_argument(messages::no_cells);
    const auto [graph, num_cells] = checked_graph(data, indices, indptr);
    if (final_communities.size() < num_cells) {
        raise_error(PyExc_ValueError, messages::final_communities_too_short, final_communities.size(), num_cells);
    }
    const run_arguments arguments{static_cast<std::uint32_t>(num_cells), checked_neighbors(neighbors, num_cells),
                                  final_communities.data(), resolution, min_cluster_size, seed};
    interpreter_hooks hooks(verbose);
    labels_result result;
    try {
        result = run_once(graph, arguments, hooks);
    } catch (const clustering_failure& failure) {
        throw_failure(failure, resolution, min_cluster_size, false);
    }
    return py_ref(check(Py_BuildValue("(kOO)", static_cast<unsigned long>(result.num_final_communities),
                                      result.too_large ? Py_True : Py_False,
                                      result.self_neighbors ? Py_True : Py_False)));
}

// ---- calls over many resolutions on a team ----

// The shape of leiden_multiresolution and leiden_multiresolution_iterated: the checks they share,
// the watcher, the lock released around the team, the first failure raised after it. The schedule
// decides which thread works on which resolution; work on resolution i goes through attempt().
template <class Index>
class resolution_runs {
public:
    resolution_runs(const buffer_view<float, 1>& data, const buffer_view<Index, 1>& indices,
                    const buffer_view<Index, 1>& indptr, const optional_view<const std::uint32_t, 2>& neighbors,
                    buffer_view<std::uint32_t, 2>& final_communities, buffer_view<std::uint32_t, 1>& num_final_communities,
                    const optional_view<const float, 1>& resolutions, std::uint32_t min_cluster_size, std::uint64_t seed)
        : final_communities_(final_communities),
          num_final_communities_(num_final_communities),
          resolutions_(resolutions),
          min_cluster_size_(min_cluster_size),
          seed_(seed) {
        const cell_graph<Index> checked = checked_graph(data, indices, indptr);
        graph_ = checked.graph;
        num_cells_ = checked.num_cells;
        num_resolutions_ = resolutions.is_none() ? 0 : resolutions.size();
        if (num_resolutions_ > 0 &&
            (final_communities.extent(0) < num_resolutions_ || final_communities.extent(1) < num_cells_)) {
            raise_error(PyExc_ValueError, messages::final_communities_too_small, final_communities.extent(0),
                        final_communities.extent(1), num_resolutions_, num_cells_);
        }
        if (num_final_communities.size() < num_resolutions_) {
            raise_error(PyExc_ValueError, messages::num_final_communities_too_short, num_final_communities.size(),
                        num_resolutions_);
        }
        neighbors_ = checked_neighbors(neighbors, num_cells_);
    }

    graph_view<Index> graph() const noexcept { return graph_; }
    std::size_t num_cells() const noexcept { return num_cells_; }
    std::size_t size() const noexcept { return num_resolutions_; }
    bool failed() const noexcept { return errors_.failed(); }

    // The arguments of the run at resolution i: labels into row i.
    run_arguments arguments(std::size_t i) const {
        return {static_cast<std::uint32_t>(num_cells_), neighbors_, final_communities_.row(i), resolutions_[i],
                min_cluster_size_, seed_};
    }

    // Works on resolution i unless a run has failed (or even then, when `after_failure`):
    // body(arguments, hooks) with the silent, watcher-polling hooks of a team thread. A failure is
    // held for the calling thread, a missing labelling with its resolution. Returns whether the
    // body ran to its end.
    template <class Body>
    bool attempt(std::size_t i, Body&& body, bool after_failure = false) noexcept {
        if (errors_.failed() && !after_failure) return false;
        bool completed = false;
        errors_.run([&] {
            worker_hooks hooks{channel_};
            try {
                body(arguments(i), hooks);
            } catch (const clustering_failure& failure) {
                throw resolution_failure{failure, resolutions_[i]};
            }
            completed = true;
        });
        return completed;
    }

    // The labelling of resolution i is complete: its count, and its flags ORed into the call's.
    void record(std::size_t i, const labels_result& result) noexcept {
        if (result.too_large) too_large_.fetch_or(1, std::memory_order_relaxed);
        if (result.self_neighbors) self_neighbors_.fetch_or(1, std::memory_order_relaxed);
        num_final_communities_[i] = result.num_final_communities;
    }

    // With the watcher installed and the lock released, runs schedule(share, num_shares) for each
    // of num_shares logical shares in one region (num_threads capped at the usable CPUs and at the
    // resolutions).
    // Returns (too_large, self_neighbors), or raises the first failure.
    template <class Schedule>
    py_ref call(std::uint32_t num_threads, Schedule&& schedule) {
        watched(on_main_thread(), channel_, [&] {
            {
                gil_release nogil;
                // One resolution is at least one unit of work; a larger team would only idle.
                const auto num_shares = static_cast<std::uint32_t>(
                    std::min<std::size_t>(static_cast<std::size_t>(team_size(num_threads)), num_resolutions_));
                if (num_resolutions_ > 0)
                    run_shares(num_shares, [&](std::uint32_t share) { schedule(share, num_shares); });
            }
            try {
                errors_.rethrow_if_any();
            } catch (const resolution_failure& failure) {
                throw_failure(failure.failure, failure.resolution, min_cluster_size_, true);
            }
        });
        return py_ref(check(Py_BuildValue("(OO)", too_large_.load() ? Py_True : Py_False,
                                          self_neighbors_.load() ? Py_True : Py_False)));
    }

private:
    buffer_view<std::uint32_t, 2>& final_communities_;
    buffer_view<std::uint32_t, 1>& num_final_communities_;
    const optional_view<const float, 1>& resolutions_;
    std::uint32_t min_cluster_size_;
    std::uint64_t seed_;
    graph_view<Index> graph_{};
    std::size_t num_cells_ = 0, num_resolutions_ = 0;
    neighbor_rows neighbors_{};
    std::atomic<int> too_large_{0}, self_neighbors_{0};
    interrupt_channel channel_;
    first_error errors_;
};

// ---- leiden ----

template <class Index>
py_ref leiden_entry(buffer_view<float, 1> data, buffer_view<Index, 1> indices, buffer_view<Index, 1> indptr,
                    optional_view<const std::uint32_t, 2> neighbors, buffer_view<std::uint32_t, 1> final_communities,
                    float resolution, std::uint32_t min_cluster_size, std::uint64_t seed, truth verbose) {
    return single_resolution_call(data, indices, indptr, neighbors, final_communities, resolution, min_cluster_size,
                                  seed, verbose, [](graph_view<Index> graph, const run_arguments& arguments, auto& hooks) {
                                      return run<Index>(graph, arguments, bound_random, hooks);
                                  });
}

// ---- leiden_multiresolution ----

// One complete run at one resolution on a team thread, labels into the row of `arguments`.
template <class Index>
labels_result leiden_nogil(graph_view<Index> graph, const run_arguments& arguments, worker_hooks& hooks) {
    return run<Index>(graph, arguments, bound_random, hooks);
}

template <class Index>
py_ref leiden_multiresolution_entry(buffer_view<float, 1> data, buffer_view<Index, 1> indices,
                                    buffer_view<Index, 1> indptr, optional_view<const std::uint32_t, 2> neighbors,
                                    buffer_view<std::uint32_t, 2> final_communities,
                                    buffer_view<std::uint32_t, 1> num_final_communities,
                                    optional_view<const float, 1> resolutions, std::uint32_t min_cluster_size,
                                    std::uint64_t seed, std::uint32_t num_threads) {
    resolution_runs<Index> runs(data, indices, indptr, neighbors, final_communities, num_final_communities,
                                resolutions, min_cluster_size, seed);
    // Each share takes one contiguous block of resolutions, in order.
    return runs.call(num_threads, [&](std::uint32_t share, std::uint32_t num_shares) {
        const block resolution_block = block_of(runs.size(), share, num_shares);
        for (std::size_t i = resolution_block.begin; i < resolution_block.end; ++i) {
            runs.attempt(i, [&](const run_arguments& arguments, worker_hooks& hooks) {
                runs.record(i, leiden_nogil<Index>(runs.graph(), arguments, hooks));
            });
        }
    });
}

// ---- iterated Leiden ----

// Its two entries are built from the argument checks, hooks and failure texts of the single-pass ones.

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
