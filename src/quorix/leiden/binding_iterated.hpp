// quorix/leiden/binding_iterated.hpp: the interpreter side of iterated Leiden: the two entries,
// built from the argument checks, hooks and failure texts of the single-pass ones.
#pragma once

#include "leiden/binding.hpp"
#include "leiden/kernels/iterate.hpp"

#include <atomic>
#include <cstddef>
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
    return single_resolution_call(
        data, indices, indptr, neighbors, final_communities, resolution, min_cluster_size, seed, verbose,
        [&](graph_view<Index> graph, const run_arguments& arguments, auto& hooks) {
            const std::uint32_t* const initial = checked_initial_communities(initial_communities, arguments.num_cells);
            return run_iterated<Index>(graph, arguments, initial, iterations, bound_random, hooks);
        });
}

// ---- leiden_multiresolution_iterated ----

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
    // Runs differ in length by resolution (some need more iterations), so resolutions are handed out
    // one at a time rather than in fixed blocks. Each run depends only on its resolution, so the
    // results do not depend on which thread takes it.
    std::atomic<std::size_t> next_resolution{0};
    return runs.call(num_threads, [&](std::uint32_t) {
        for (std::size_t i; (i = next_resolution.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
            runs.attempt(i, [&](const run_arguments& arguments, worker_hooks& hooks) {
                runs.record(i, run_iterated<Index>(runs.graph(), arguments, initial, iterations, bound_random, hooks));
            });
        }
    });
}

}  // namespace quorix::leiden
