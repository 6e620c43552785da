// quorix/neighbors/binding.hpp: the interpreter side of the neighbors module: argument checks,
// the interrupt watcher around the searches, and the entries its declarations name.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "neighbors/kernels/buckets.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/exact.hpp"
#include "neighbors/kernels/graph.hpp"
#include "neighbors/kernels/routines.hpp"
#include "neighbors/messages.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace quorix::neighbors {

// The matkit routines of this sub-package, bound when the module loads.
inline matkit_routines bound_matkit{};

// ---- argument checks ----

inline metric checked_metric(const object_arg& name) {
    // Anything but a string falls through to the same error as an unknown name, which reports the
    // object itself.
    if (PyUnicode_Check(name.object)) {
        const char* text = PyUnicode_AsUTF8(name.object);
        // A null result means Python has already set an exception, so it is passed on rather than
        // replaced by bad_metric.
        if (!text) throw error_already_set{};
        if (std::strcmp(text, "euclidean") == 0) return metric::euclidean;
        if (std::strcmp(text, "cosine") == 0) return metric::cosine;
    }
    raise_error(PyExc_ValueError, messages::bad_metric, name.object);
}

// The point set of a search, its shapes checked against the outputs and its points measured.
// `max_points` is the most points the search can number.
inline point_set checked_search(const buffer_view<const float, 2>& points, const buffer_view<std::uint32_t, 2>& indices,
                                const buffer_view<float, 2>& distances, const object_arg& metric_name,
                                std::size_t max_points, std::uint32_t num_threads) {
    const metric chosen = checked_metric(metric_name);
    // k is not an argument of its own: the caller chooses it by the number of columns of
    // `indices`.
    const std::size_t n = points.extent(0), k = indices.extent(1);
    if (indices.extent(0) != n) raise_error(PyExc_ValueError, messages::indices_rows, indices.extent(0), n);
    if (distances.extent(0) != n || distances.extent(1) != k) {
        raise_error(PyExc_ValueError, messages::distances_shape, distances.extent(0), distances.extent(1), n, k);
    }
    if (k == 0) raise_error(PyExc_ValueError, messages::no_neighbors);
    // A point is not its own neighbour, so n points offer n - 1 candidates: 10 points allow k up
    // to 9. bucket_search::fill_row relies on this, as it draws random points until it has k
    // distinct others. An empty point set is refused here too, since k is at least 1.
    if (k >= n) raise_error(PyExc_ValueError, messages::too_few_points, k, n);
    if (n > max_points) raise_error(PyExc_ValueError, messages::too_many_points, n, max_points);
    // This limit also makes the narrowing of the dimension count to 32 bits below lossless.
    const std::size_t max_dimensions = INT_MAX;
    if (points.extent(1) > max_dimensions) {
        raise_error(PyExc_ValueError, messages::too_many_dimensions, points.extent(1), max_dimensions);
    }
    point_set set{points.data(), n, static_cast<std::uint32_t>(points.extent(1)), chosen, {}, {}, {}};
    point_defect defect;
    {
        // The lock is held again once this block ends. The measuring therefore returns a defect
        // instead of raising, and the switch below turns it into a Python exception.
        gil_release nogil;
        defect = measure_points(set, num_threads);
    }
    switch (defect.what) {
        case point_defect::none: break;
        case point_defect::not_finite: raise_error(PyExc_ValueError, messages::not_finite, defect.row);
        case point_defect::too_large: raise_error(PyExc_ValueError, messages::too_large, defect.row);
        case point_defect::zero_length: raise_error(PyExc_ValueError, messages::zero_length, defect.row);
    }
    return set;
}

// Runs search() without the lock under the interrupt watcher; KeyboardInterrupt when stopped.
template <class Search>
void watched_search(Search&& search) {
    // A fresh channel per search, so that a stop seen by one search does not carry over to the
    // next.
    interrupt_channel channel;
    watched(on_main_thread(), channel, [&] {
        {
            gil_release nogil;
            search(channel);
        }
        // A stopped search returns normally, as bucket_search::run does after a poll, so the
        // channel has to be asked whether the result is complete. This runs after the inner block,
        // with the lock held again.
        if (channel.seen()) throw interrupted{};
    });
}

// ---- entries ----

inline void exact_entry(buffer_view<const float, 2> points, buffer_view<std::uint32_t, 2> indices,
                        buffer_view<float, 2> distances, object_arg metric_name, std::uint32_t num_threads) {
    // The largest index marks an empty slot while the search runs.
    const point_set set = checked_search(points, indices, distances, metric_name,
                                         std::numeric_limits<std::uint32_t>::max() - 1, num_threads);
    // The cast loses nothing: checked_search has made sure that k is below n, and n fits in 32
    // bits.
    const neighbor_rows out{indices.data(), distances.data(), static_cast<std::uint32_t>(indices.extent(1))};
    watched_search([&](interrupt_channel& channel) { exact_search(set, out, bound_matkit, num_threads, channel); });
}

// The same checks and output layout as exact_entry, with a seed that fixes the sampled centres and
// the random fill. With the default settings, 100,000 points and k = 15 give (100000 + 250) / 500
// = 200 buckets, of which each point has 16 as probes.
inline void approximate_entry(buffer_view<const float, 2> points, buffer_view<std::uint32_t, 2> indices,
                              buffer_view<float, 2> distances, object_arg metric_name, std::uint64_t seed,
                              std::uint32_t num_threads) {
    // The largest index marks an empty slot while the search runs.
    const point_set set = checked_search(points, indices, distances, metric_name,
                                         std::numeric_limits<std::uint32_t>::max() - 1, num_threads);
    const neighbor_rows out{indices.data(), distances.data(), static_cast<std::uint32_t>(indices.extent(1))};
    // Optional because the search is built inside the block without the lock but used after it. It
    // keeps a reference to `set`, which is declared earlier and so outlives it.
    std::optional<bucket_search> search;
    {
        gil_release nogil;
        search.emplace(set, out, bound_matkit, seed, bucket_settings{});
    }
    // When stopped, run() leaves unfinished rows in the caller's arrays, and watched_search then
    // throws.
    watched_search([&](interrupt_channel& channel) { search->run(num_threads, channel); });
}

// Builds the graph in two passes over one builder: measure() validates the neighbours and counts
// the entries, then fill() writes them. The caller allocates the arrays beforehand, so their
// capacity can be checked only between the passes.
template <class Index>
py_ref cell_graph_entry(buffer_view<const std::uint32_t, 2> neighbors, buffer_view<const float, 2> distances,
                        buffer_view<float, 1> data, buffer_view<Index, 1> indices, buffer_view<Index, 1> indptr,
                        std::uint32_t num_threads) {
    const std::size_t n = neighbors.extent(0), k = neighbors.extent(1);
    if (distances.extent(0) != n || distances.extent(1) != k) {
        raise_error(PyExc_ValueError, messages::graph_shapes, n, k, distances.extent(0), distances.extent(1));
    }
    if (k == 0) raise_error(PyExc_ValueError, messages::no_neighbors);
    // Unlike data and indices, which may be larger than needed, indptr must have exactly one entry
    // per cell plus one.
    if (indptr.size() != n + 1) raise_error(PyExc_ValueError, messages::graph_indptr, indptr.size(), n, n + 1);
    graph_builder builder(neighbors.data(), distances.data(), n, static_cast<std::uint32_t>(k), num_threads);
    std::size_t num_entries = 0;
    graph_defect defect;
    {
        gil_release nogil;
        defect = builder.measure(num_entries);
    }
    switch (defect.what) {
        case graph_defect::none: break;
        case graph_defect::not_a_cell: raise_error(PyExc_ValueError, messages::graph_neighbor, defect.row, defect.value, n);
        case graph_defect::distances_unordered: raise_error(PyExc_ValueError, messages::graph_distance, defect.row);
    }
    // Both arrays are tested, since each entry takes a slot in each of them; spare room at the end
    // is accepted.
    if (data.size() < num_entries || indices.size() < num_entries) {
        raise_error(PyExc_ValueError, messages::graph_capacity, data.size(), indices.size(), num_entries);
    }
    // The offsets in indptr count up to num_entries, so that number must fit the index type: at
    // most 2,147,483,647 for a signed 32-bit Index.
    if (num_entries > static_cast<std::size_t>(std::numeric_limits<Index>::max())) {
        raise_error(PyExc_ValueError, messages::graph_index_range, num_entries);
    }
    {
        gil_release nogil;
        builder.fill(data.data(), indices.data(), indptr.data());
    }
    // The count tells the caller how much of data and indices is in use.
    return py_ref(check(PyLong_FromSize_t(num_entries)));
}

}  // namespace quorix::neighbors
