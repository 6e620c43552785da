// quorix/layout/binding.hpp: the interpreter side of the layout module: argument checks with
// one-line errors, the epochs run without the lock under the interrupt watcher, and the progress
// callback between epochs.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "layout/kernels/components.hpp"
#include "layout/kernels/optimize.hpp"
#include "layout/kernels/spectral.hpp"
#include "layout/kernels/validate.hpp"
#include "layout/messages.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quorix::layout {

// Epochs run in one parallel region between two reports to the progress callback.
inline constexpr std::uint32_t EPOCHS_PER_REGION = 10;

// Raises ValueError naming the parameter unless value is finite and at least 0. Zero passes, so a
// term can be switched off with a rate of 0.
inline void check_rate(const char* name, double value) {
    // NaN compares false with everything, so the finiteness test is what rejects it; the sign test
    // then matters for finite values and minus infinity.
    if (!std::isfinite(value) || value < 0.0) {
        py_ref shown(check(PyFloat_FromDouble(value)));
        raise_error(PyExc_ValueError, messages::bad_rate, name, shown.get());
    }
}

// Raises the one-line error of the first defect of the graph of num_cells cells (by row).
template <class Index>
float checked_graph(const graph_view<Index>& graph, std::size_t num_entries, std::uint32_t num_threads) {
    // Returns the largest edge weight found by the scan, or raises for the defect. The kernels
    // index through raw pointers without further checks, so the entries below call this before
    // they hand a graph on.
    const std::size_t n = graph.num_cells;
    float max_weight = 0.0f;
    graph_defect defect;
    {
        // The scan runs without the interpreter lock. The inner block ends before the switch
        // because raising a Python error needs the lock back.
        gil_release nogil;
        defect = check_graph(graph.data, graph.indices, graph.indptr, n, num_entries, num_threads, max_weight);
    }
    // raise_error leaves by exception, so the cases need no break and a sound graph alone reaches
    // the return.
    switch (defect.what) {
        case graph_defect::none: break;
        case graph_defect::indptr: raise_error(PyExc_ValueError, messages::graph_indptr, defect.row);
        case graph_defect::not_square: raise_error(PyExc_ValueError, messages::not_square, defect.row, defect.column, n);
        case graph_defect::negative: raise_error(PyExc_ValueError, messages::negative_weight, defect.row);
        case graph_defect::not_finite: raise_error(PyExc_ValueError, messages::weight_not_finite, defect.row);
    }
    return max_weight;
}

// Compares sizes without reading any element, so that the scan that follows stays inside the
// buffers. The order matters: n is bounded before n + 1 is formed.
inline void check_shapes(std::size_t n, std::size_t indptr_size, std::size_t data_size, std::size_t indices_size) {
    if (n < 2) raise_error(PyExc_ValueError, messages::too_few_cells, n);
    // Cells are numbered in 32 bits, as in the labels of connected_components, so n may be at most
    // 4294967295.
    const std::size_t max_cells = std::numeric_limits<std::uint32_t>::max();
    if (n > max_cells) raise_error(PyExc_ValueError, messages::too_many_cells, n, max_cells);
    // Row r spans indptr[r] to indptr[r + 1], so 3 cells need 4 entries, the last one closing row
    // 2.
    if (indptr_size != n + 1) raise_error(PyExc_ValueError, messages::graph_rows, indptr_size, n, n + 1);
    if (data_size != indices_size) raise_error(PyExc_ValueError, messages::graph_sizes, data_size, indices_size);
}

// The graph check on its own, returning the largest weight as a Python float. There is no per-cell
// array here to take the number of cells from, so the caller passes it.
template <class Index>
py_ref check_graph_entry(buffer_view<const float, 1> data, buffer_view<const Index, 1> indices,
                         buffer_view<const Index, 1> indptr, std::uint64_t num_cells, std::uint32_t num_threads) {
    check_shapes(num_cells, indptr.size(), data.size(), indices.size());
    const graph_view<Index> graph{data.data(), indices.data(), indptr.data(), num_cells};
    return py_ref(check(PyFloat_FromDouble(checked_graph(graph, data.size(), num_threads))));
}

template <class Index>
py_ref components_entry(buffer_view<const float, 1> data, buffer_view<const Index, 1> indices,
                        buffer_view<const Index, 1> indptr, buffer_view<std::uint32_t, 1> labels,
                        std::uint32_t num_threads) {
    // The output array sets the number of cells; an indptr that disagrees with it is rejected by
    // check_shapes.
    const std::size_t n = labels.size();
    check_shapes(n, indptr.size(), data.size(), indices.size());
    const graph_view<Index> graph{data.data(), indices.data(), indptr.data(), n};
    // Called for its errors, the weight being dropped: connected_components uses the column
    // indices to address labels directly.
    checked_graph(graph, data.size(), num_threads);
    std::uint32_t count;
    {
        gil_release nogil;
        count = connected_components(data.data(), indices.data(), indptr.data(), n, labels.data(), num_threads);
    }
    return py_ref(check(PyLong_FromUnsignedLong(count)));
}

// The first row whose label is not below num_components or differs from a neighbour's across an
// entry of positive weight, or n: the solver trusts the labels to keep it inside each component.
template <class Index>
std::size_t first_bad_label(const graph_view<Index>& graph, const std::uint32_t* labels, std::uint32_t num_components,
                            std::uint32_t num_threads) {
    // The number of shares is fixed whatever the thread count. Each share writes just its own slot
    // of first, so the slots need no lock.
    constexpr std::uint32_t NUM_SHARES = 64;
    // A slot still holding num_cells means that its share found nothing wrong.
    std::vector<std::size_t> first(NUM_SHARES, graph.num_cells);
    run_shares(NUM_SHARES, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(graph.num_cells, share, NUM_SHARES);
        for (std::size_t row = rows.begin; row < rows.end; ++row) {
            // The range test comes first and ends the scan of the row. A neighbour's label needs
            // no range test of its own, since it must equal this one.
            bool bad = labels[row] >= num_components;
            // Entries of weight 0 are skipped, matching connected_components, which joins nothing
            // across them; their two ends may carry different labels.
            for (Index e = graph.indptr[row]; e < graph.indptr[row + 1] && !bad; ++e)
                bad = graph.data[e] > 0.0f && labels[graph.indices[e]] != labels[row];
            if (bad) {
                first[share] = row;
                // Leaves this share's lambda while the others carry on. Rows are visited in
                // ascending order, so the slot holds the share's first bad row.
                return;
            }
        }
    });
    // The smallest slot wins: with 1000 cells and slots 1000, 210, 55 the answer is 55, whichever
    // thread finished first.
    return *std::min_element(first.begin(), first.end());
}

template <class Index>
void spectral_entry(buffer_view<const float, 1> data, buffer_view<const Index, 1> indices,
                    buffer_view<const Index, 1> indptr, buffer_view<const std::uint32_t, 1> labels,
                    buffer_view<float, 2> out, buffer_view<std::uint32_t, 1> status,
                    buffer_view<std::uint64_t, 1> products, double tolerance, std::uint32_t max_restarts,
                    std::uint32_t basis, std::uint32_t num_threads) {
    // The shape of out sets both the number of cells and the number of coordinates per cell.
    const std::size_t n = out.extent(0), dim = out.extent(1);
    check_shapes(n, indptr.size(), data.size(), indices.size());
    if (dim == 0) raise_error(PyExc_ValueError, messages::no_components);
    if (labels.size() != n) raise_error(PyExc_ValueError, messages::labels_size, labels.size(), n);
    // The length of status sets the number of components, and products must have one slot for each
    // too. If both are empty, no label is in range and row 0 is reported as bad.
    const std::size_t num_components = status.size();
    if (products.size() != num_components)
        raise_error(PyExc_ValueError, messages::products_size, products.size(), num_components);
    // With n already within 32 bits, this bound also makes the narrowing casts of num_components
    // below lossless.
    if (num_components > n) raise_error(PyExc_ValueError, messages::too_many_components, num_components, n);
    if (!(std::isfinite(tolerance) && tolerance > 0.0)) {
        py_ref shown(check(PyFloat_FromDouble(tolerance)));
        raise_error(PyExc_ValueError, messages::bad_tolerance, shown.get());
    }
    const graph_view<Index> graph{data.data(), indices.data(), indptr.data(), n};
    // Must precede first_bad_label, which follows the column indices into labels.
    checked_graph(graph, data.size(), num_threads);
    std::size_t bad;
    {
        gil_release nogil;
        bad = first_bad_label(graph, labels.data(), static_cast<std::uint32_t>(num_components), num_threads);
    }
    if (bad < n) raise_error(PyExc_ValueError, messages::bad_label, bad);
    // A max_restarts of 0 is raised to 1.
    const spectral_settings s{dim, tolerance, std::max<std::uint32_t>(max_restarts, 1), basis, num_threads};
    interrupt_channel channel;
    watched(on_main_thread(), channel, [&] {
        bool finished;
        {
            // The lock is taken back at the end of this block, so the exception below is thrown
            // with it held.
            gil_release nogil;
            finished = spectral_start(data.data(), indices.data(), indptr.data(), n, labels.data(),
                                      static_cast<std::uint32_t>(num_components), s, out.data(), status.data(),
                                      products.data(), channel);
        }
        // An unfinished solve leaves the lambda as an exception, so that watched sees an
        // interruption and not a normal return.
        if (!finished) throw interrupted{};
    });
}

template <class Index>
void optimize_entry(buffer_view<const float, 1> data, buffer_view<const Index, 1> indices,
                    buffer_view<const Index, 1> indptr, buffer_view<float, 2> embedding, std::uint32_t num_epochs,
                    double a, double b, double gamma, double initial_alpha, double negative_sample_rate,
                    std::uint64_t seed, object_arg progress, update mode, std::uint32_t num_threads) {
    // The embedding is both the starting layout and the result: it is updated in place, and its
    // shape gives the cells and dimensions.
    const std::size_t n = embedding.extent(0), dim = embedding.extent(1);
    check_shapes(n, indptr.size(), data.size(), indices.size());
    if (dim == 0) raise_error(PyExc_ValueError, messages::no_components);
    if (!(std::isfinite(a) && a > 0.0 && std::isfinite(b) && b > 0.0)) {
        py_ref shown_a(check(PyFloat_FromDouble(a))), shown_b(check(PyFloat_FromDouble(b)));
        raise_error(PyExc_ValueError, messages::bad_curve, shown_a.get(), shown_b.get());
    }
    check_rate("gamma", gamma);
    check_rate("initial_alpha", initial_alpha);
    check_rate("negative_sample_rate", negative_sample_rate);
    // None means that no progress is reported. Anything else must be callable, which is settled
    // here before any epoch runs.
    if (progress.object != Py_None && !PyCallable_Check(progress.object))
        raise_error(PyExc_TypeError, messages::progress_not_callable, progress.object);

    const graph_view<Index> graph{data.data(), indices.data(), indptr.data(), n};
    // The largest weight is kept this time, as part of the optimizer's settings.
    const float max_weight = checked_graph(graph, data.size(), num_threads);
    std::size_t bad_start;
    {
        gil_release nogil;
        // The result n means that all starting coordinates are finite; a smaller value is the row
        // named in the error.
        bad_start = first_not_finite(embedding.data(), n, dim);
    }
    if (bad_start < n) raise_error(PyExc_ValueError, messages::start_not_finite, bad_start);

    const settings s{{static_cast<float>(a), static_cast<float>(b), static_cast<float>(gamma)},
                     num_epochs,
                     static_cast<float>(initial_alpha),
                     negative_sample_rate,
                     seed,
                     max_weight};
    // The optional lets the optimizer be built inside the block without the lock and still outlive
    // it for the epochs.
    std::optional<optimizer<Index>> run;
    {
        gil_release nogil;
        run.emplace(graph, s, embedding.data(), dim, mode, num_threads);
    }
    interrupt_channel channel;
    watched(on_main_thread(), channel, [&] {
        // Epochs in groups, one parallel region each; progress hears of every epoch, in order.
        for (std::uint32_t first = 0; first < num_epochs;) {
            // Comparing the remaining epochs avoids overflow in first + EPOCHS_PER_REGION near the
            // 32-bit limit. With 25 epochs the regions are [0, 10), [10, 20) and [20, 25).
            const std::uint32_t last = num_epochs - first > EPOCHS_PER_REGION ? first + EPOCHS_PER_REGION : num_epochs;
            {
                gil_release nogil;
                run->run_epochs(first, last, channel);
            }
            // Tested before any reporting, so the epochs of an interrupted region are not
            // announced, and finish is not reached.
            if (channel.seen()) throw interrupted{};
            // This loop also moves first on to the next region, so it has to run its full length
            // even when there is no callback.
            for (; first < last; ++first) {
                if (progress.object == Py_None) continue;
                // Epochs count from 0 inside and from 1 for the callback, so the last call
                // receives num_epochs.
                py_ref done(check(PyLong_FromUnsignedLong(first + 1)));
                // The callback's result is released at once. If it raises, check throws and the
                // remaining epochs are not run.
                py_ref(check(PyObject_CallOneArg(progress.object, done.get())));
            }
        }
        // Held until the lambda returns, so finish runs without the lock. With num_epochs 0 the
        // loop is skipped and this still runs.
        gil_release nogil;
        run->finish();
    });
}

// Fixes the update mode at ordered, so that the mode is chosen by the function called and is not
// an argument to validate.
template <class Index>
void optimize_ordered_entry(buffer_view<const float, 1> data, buffer_view<const Index, 1> indices,
                            buffer_view<const Index, 1> indptr, buffer_view<float, 2> embedding,
                            std::uint32_t num_epochs, double a, double b, double gamma, double initial_alpha,
                            double negative_sample_rate, std::uint64_t seed, object_arg progress,
                            std::uint32_t num_threads) {
    optimize_entry<Index>(std::move(data), std::move(indices), std::move(indptr), std::move(embedding), num_epochs, a,
                          b, gamma, initial_alpha, negative_sample_rate, seed, progress, update::ordered,
                          num_threads);
}

// The counterpart with unordered updates; checks, epochs and progress reports are those of
// optimize_entry in both cases.
template <class Index>
void optimize_unordered_entry(buffer_view<const float, 1> data, buffer_view<const Index, 1> indices,
                              buffer_view<const Index, 1> indptr, buffer_view<float, 2> embedding,
                              std::uint32_t num_epochs, double a, double b, double gamma, double initial_alpha,
                              double negative_sample_rate, std::uint64_t seed, object_arg progress,
                              std::uint32_t num_threads) {
    optimize_entry<Index>(std::move(data), std::move(indices), std::move(indptr), std::move(embedding), num_epochs, a,
                          b, gamma, initial_alpha, negative_sample_rate, seed, progress, update::unordered,
                          num_threads);
}

}  // namespace quorix::layout
