// quorix/leiden/binding_iterated.hpp: the interpreter side of iterated Leiden: the two entries,
// built from the argument checks, hooks and failure texts of the single-pass ones.
#pragma once

#include "leiden/binding.hpp"
#include "leiden/kernels/iterate.hpp"

#include <atomic>
#include <cstdint>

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
    if (indptr.size() == 1) throw py_error{PyExc_ValueError, messages::no_cells};
    const auto [graph, num_cells] = checked_graph(data, indices, indptr);
    if (final_communities.size() < num_cells) {
        raise_error(PyExc_ValueError, messages::final_communities_too_short, final_communities.size(), num_cells);
    }
    const run_arguments arguments{static_cast<std::uint32_t>(num_cells), checked_neighbors(neighbors, num_cells),
                                  final_communities.data(), resolution, min_cluster_size, seed};
    const std::uint32_t* const initial = checked_initial_communities(initial_communities, num_cells);
    interpreter_hooks hooks(verbose);
    labels_result result;
    try {
        result = run_iterated<Index>(graph, arguments, initial, iterations, bound_random, hooks);
    } catch (const clustering_failure& failure) {
        throw failure_error(failure, resolution, min_cluster_size, false);
    }
    return py_ref(check(Py_BuildValue("(kOO)", static_cast<unsigned long>(result.num_final_communities),
                                      result.too_large ? Py_True : Py_False,
                                      result.self_neighbors ? Py_True : Py_False)));
}

// ---- leiden_multiresolution_iterated ----

template <class Index>
py_ref leiden_multiresolution_iterated_entry(
    buffer_view<float, 1> data, buffer_view<Index, 1> indices, buffer_view<Index, 1> indptr,
    optional_view<const std::uint32_t, 2> neighbors, optional_view<const std::uint32_t, 1> initial_communities,
    buffer_view<std::uint32_t, 2> final_communities, buffer_view<std::uint32_t, 1> num_final_communities,
    optional_view<const float, 1> resolutions, std::uint32_t min_cluster_size, std::uint64_t seed,
    std::uint32_t iterations, std::uint32_t num_threads) {
    const cell_graph<Index> checked = checked_graph(data, indices, indptr);
    const graph_view<Index> graph = checked.graph;
    const std::size_t num_cells = checked.num_cells;
    const std::size_t num_resolutions = resolutions.is_none() ? 0 : resolutions.size();
    if (num_resolutions > 0 && (final_communities.extent(0) < num_resolutions || final_communities.extent(1) < num_cells)) {
        raise_error(PyExc_ValueError, messages::final_communities_too_small, final_communities.extent(0),
                    final_communities.extent(1), num_resolutions, num_cells);
    }
    if (num_final_communities.size() < num_resolutions) {
        raise_error(PyExc_ValueError, messages::num_final_communities_too_short, num_final_communities.size(),
                    num_resolutions);
    }
    const neighbor_rows neighbor_matrix = checked_neighbors(neighbors, num_cells);
    const std::uint32_t* const initial = checked_initial_communities(initial_communities, num_cells);

    std::atomic<int> too_large{0}, self_neighbors{0};
    interrupt_channel channel;
    first_error errors;
    // Runs differ in length by resolution (some need more iterations), so resolutions are handed out
    // one at a time rather than in fixed blocks. Each run depends only on its resolution, so the
    // results do not depend on which thread takes it.
    std::atomic<std::size_t> next_resolution{0};
    const auto one_run = [&](std::size_t i) {
        const float resolution = resolutions[i];
        worker_hooks hooks{channel};
        try {
            const labels_result result = run_iterated<Index>(
                graph,
                {static_cast<std::uint32_t>(num_cells), neighbor_matrix, final_communities.row(i), resolution,
                 min_cluster_size, seed},
                initial, iterations, bound_random, hooks);
            if (result.too_large) too_large.fetch_or(1, std::memory_order_relaxed);
            if (result.self_neighbors) self_neighbors.fetch_or(1, std::memory_order_relaxed);
            num_final_communities[i] = result.num_final_communities;
        } catch (const clustering_failure& failure) {
            throw resolution_failure{failure, resolution};
        }
    };
    watched(on_main_thread(), channel, [&] {
        {
            gil_release nogil;
            const auto num_shares = static_cast<std::uint32_t>(
                std::min<std::size_t>(static_cast<std::size_t>(team_size(num_threads)), num_resolutions));
            if (num_resolutions > 0) {
#pragma omp parallel num_threads(static_cast<int>(num_shares))
                for (;;) {
                    const std::size_t i = next_resolution.fetch_add(1, std::memory_order_relaxed);
                    if (i >= num_resolutions) break;
                    if (errors.failed()) continue;
                    errors.run([&] { one_run(i); });
                }
            }
        }
        try {
            errors.rethrow_if_any();
        } catch (const resolution_failure& failure) {
            throw failure_error(failure.failure, failure.resolution, min_cluster_size, true);
        }
    });
    return py_ref(check(Py_BuildValue("(OO)", too_large.load() ? Py_True : Py_False,
                                      self_neighbors.load() ? Py_True : Py_False)));
}

}  // namespace quorix::leiden
