// quorix/markers/binding.hpp: the interpreter side of the markers module: argument checks, the
// interrupt watcher around the passes, and the entries its declarations name.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "markers/kernels/columns.hpp"
#include "markers/kernels/moments.hpp"
#include "markers/kernels/statistics.hpp"
#include "markers/messages.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quorix::markers {

// Compares both extents of an output with the wanted ones and raises ValueError naming the array
// with its actual and expected shape. The kernels receive bare pointers without extents, so this
// has to run before they write.
inline void check_output(const char* name, std::size_t rows, std::size_t cols, std::size_t want_rows,
                         std::size_t want_cols) {
    if (rows != want_rows || cols != want_cols)
        raise_error(PyExc_ValueError, messages::output_shape, name, rows, cols, want_rows, want_cols);
}

// Turns the defect a kernel returned into a ValueError, so it needs the GIL. Callers test for
// csr_defect::none first.
[[noreturn]] inline void raise_defect(const csr_defect& defect, std::size_t num_stored, std::size_t num_genes,
                                      std::uint32_t num_groups) {
    switch (defect.what) {
        case csr_defect::indptr_ends: raise_error(PyExc_ValueError, messages::indptr_ends, num_stored);
        case csr_defect::indptr_row: raise_error(PyExc_ValueError, messages::indptr_row, defect.row);
        case csr_defect::column:
            raise_error(PyExc_ValueError, messages::bad_column, defect.row, static_cast<long long>(defect.value),
                        num_genes);
        case csr_defect::not_a_number: raise_error(PyExc_ValueError, messages::not_a_number, defect.row);
        // label leaves the switch for the raise at the end, which keeps every path of this
        // noreturn function ending in an exception. none shares that path and would be reported as
        // a bad label.
        case csr_defect::label:
        case csr_defect::none:
            break;
    }
    raise_error(PyExc_ValueError, messages::bad_label, defect.row, static_cast<long long>(defect.value),
                static_cast<std::size_t>(num_groups));
}

// Checks every shape before any kernel runs, then takes one of two routes. With num_tables above
// zero, group_moments computes the moments straight from the rows; otherwise gather_columns
// regroups the entries by gene and group_statistics works on the result. Only the second route can
// produce ranks.
template <class D, class I>
void group_statistics_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices,
                            buffer_view<const I, 1> indptr, buffer_view<const std::int32_t, 1> labels,
                            std::int64_t reference, buffer_view<double, 2> sums, buffer_view<double, 2> sums_of_squares,
                            buffer_view<std::int64_t, 2> nonzeros, buffer_view<std::int64_t, 1> group_sizes,
                            optional_view<double, 2> rank_sums, optional_view<double, 2> tie_sums,
                            std::uint32_t num_threads) {
    if (indices.size() != data.size()) raise_error(PyExc_ValueError, messages::indices_length, indices.size(), data.size());
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::no_indptr);
    // The empty indptr was refused above; without that check this unsigned subtraction would wrap
    // to a huge row count.
    const std::size_t num_rows = indptr.size() - 1;
    if (labels.size() != num_rows) raise_error(PyExc_ValueError, messages::labels_length, labels.size(), num_rows);
    if (group_sizes.size() == 0) raise_error(PyExc_ValueError, messages::no_slots);
    // The outputs hold one slot more than there are groups: a group_sizes of length 4 means 3
    // groups and 4 columns in each output table.
    const std::size_t num_groups = group_sizes.size() - 1;
    // Labels are 32-bit signed, so this bound keeps every group number representable and makes the
    // later cast of num_groups to 32 bits lossless.
    constexpr std::size_t MAX_GROUPS = std::numeric_limits<std::int32_t>::max();
    if (num_groups > MAX_GROUPS) raise_error(PyExc_ValueError, messages::too_many_groups, num_groups, MAX_GROUPS);
    const std::size_t num_genes = sums.extent(0), num_slots = num_groups + 1;
    // num_genes was read from sums itself, so this call can fail only on the number of slots. The
    // other outputs are then held to the row count of sums.
    check_output("sums", sums.extent(0), sums.extent(1), num_genes, num_slots);
    check_output("sums_of_squares", sums_of_squares.extent(0), sums_of_squares.extent(1), num_genes, num_slots);
    check_output("nonzeros", nonzeros.extent(0), nonzeros.extent(1), num_genes, num_slots);
    // Rank sums and tie sums come together or not at all, which lets the code below test rank_sums
    // alone.
    if (rank_sums.is_none() != tie_sums.is_none()) raise_error(PyExc_ValueError, messages::ranks_together);
    if (!rank_sums.is_none()) {
        check_output("rank_sums", rank_sums.extent(0), rank_sums.extent(1), num_genes, num_slots);
        check_output("tie_sums", tie_sums.extent(0), tie_sums.extent(1), num_genes, num_slots);
    }
    // REST is the lowest value accepted, and the upper bound excludes the extra slot. The check
    // applies on both routes, though only group_statistics receives the reference.
    if (reference < REST || reference >= static_cast<std::int64_t>(num_groups))
        raise_error(PyExc_ValueError, messages::bad_reference, static_cast<long long>(reference), num_groups);

    const csr_input<D, I> in{data.data(), indices.data(), indptr.data(), labels.data(),
                             data.size(), num_rows, num_genes, static_cast<std::uint32_t>(num_groups)};
    // A null pointer tells the kernels that the caller passed None for that output.
    const group_outputs out{sums.data(), sums_of_squares.data(), nonzeros.data(),
                            rank_sums.is_none() ? nullptr : rank_sums.data(),
                            tie_sums.is_none() ? nullptr : tie_sums.data()};
    // Without ranks, private tables per row block are cheaper than regrouping per gene, as long
    // as they take at most half the bytes of the matrix (or 1 MiB).
    const std::size_t matrix_bytes = data.size() * (sizeof(D) + sizeof(I)) + indptr.size() * sizeof(I);
    // For 1,000,000 float entries with 32-bit indices and 1,001 row pointers the matrix takes
    // 8,004,004 bytes, so the tables may use 4,002,002. Below 2 MiB of matrix the 1 MiB floor
    // applies.
    const std::size_t budget = std::max<std::size_t>(matrix_bytes / 2, std::size_t{1} << 20);
    // Zero selects the route through gather_columns, and asking for ranks forces it.
    const std::uint32_t num_tables = rank_sums.is_none() ? table_shares(num_rows, num_genes, in.num_groups, budget) : 0;
    // These live outside the lambda, which captures them by reference, because the defect and the
    // group sizes are read after the watched call returns.
    gene_columns<D> columns;
    csr_defect defect;
    interrupt_channel channel;
    watched(on_main_thread(), channel, [&] {
        {
            // The inner braces end the release before the interrupt check, so the GIL is held
            // again when interrupted is thrown.
            gil_release nogil;
            if (num_tables) {
                defect = group_moments(in, num_tables, out, group_sizes.data(), num_threads, channel);
            } else {
                defect = gather_columns(in, columns, num_threads, channel);
                // A defect or an interrupt can leave columns incomplete, so the statistics run
                // only when neither occurred.
                if (defect.what == csr_defect::none && !channel.seen())
                    group_statistics(columns, num_rows, num_genes, in.num_groups, reference, out, num_threads, channel);
            }
        }
        // Thrown inside the watched call, so an interrupt takes precedence over a defect found in
        // the same run.
        if (channel.seen()) throw interrupted{};
    });
    if (defect.what != csr_defect::none) raise_defect(defect, data.size(), num_genes, in.num_groups);
    // group_moments was given the caller's array directly; on the other route the sizes sit in
    // columns and are copied here, the extra slot included.
    if (!num_tables)
        for (std::size_t g = 0; g < num_slots; ++g) group_sizes.data()[g] = columns.group_sizes[g];
}

// The Wilcoxon call's first two stages on their own, timed apart: seconds[0] the checks and the
// regrouping per gene, seconds[1] the sort of every gene. Nothing else is written.
template <class D, class I>
void wilcoxon_stage_seconds_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices,
                                  buffer_view<const I, 1> indptr, buffer_view<const std::int32_t, 1> labels,
                                  std::uint32_t num_genes, std::uint32_t num_groups, buffer_view<double, 1> seconds,
                                  std::uint32_t num_threads) {
    // The same input checks as in group_statistics_entry, but num_genes and num_groups arrive as
    // arguments because there are no output tables to read them from.
    if (indices.size() != data.size()) raise_error(PyExc_ValueError, messages::indices_length, indices.size(), data.size());
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::no_indptr);
    const std::size_t num_rows = indptr.size() - 1;
    if (labels.size() != num_rows) raise_error(PyExc_ValueError, messages::labels_length, labels.size(), num_rows);
    if (seconds.size() != 2) raise_error(PyExc_ValueError, messages::seconds_length, seconds.size());
    constexpr std::size_t MAX_GROUPS = std::numeric_limits<std::int32_t>::max();
    if (num_groups > MAX_GROUPS) raise_error(PyExc_ValueError, messages::too_many_groups, std::size_t{num_groups}, MAX_GROUPS);
    const csr_input<D, I> in{data.data(), indices.data(), indptr.data(), labels.data(),
                             data.size(), num_rows, num_genes, num_groups};
    gene_columns<D> columns;
    csr_defect defect;
    interrupt_channel channel;
    double regroup = 0, sort = 0;
    watched(on_main_thread(), channel, [&] {
        {
            gil_release nogil;
            using clock = std::chrono::steady_clock;
            // All clock readings happen while the GIL is released, so waiting to take it back is
            // not counted in either stage.
            const auto start = clock::now();
            defect = gather_columns(in, columns, num_threads, channel);
            const auto gathered = clock::now();
            // When the sort is skipped its time is close to zero, but that value never reaches the
            // caller, since the same conditions raise below.
            if (defect.what == csr_defect::none && !channel.seen()) sort_columns(columns, num_genes, num_threads, channel);
            regroup = std::chrono::duration<double>(gathered - start).count();
            sort = std::chrono::duration<double>(clock::now() - gathered).count();
        }
        if (channel.seen()) throw interrupted{};
    });
    if (defect.what != csr_defect::none) raise_defect(defect, data.size(), num_genes, num_groups);
    // Reached only after a run with no interrupt and no defect; otherwise the caller's array keeps
    // its old contents.
    seconds.data()[0] = regroup;
    seconds.data()[1] = sort;
}

}  // namespace quorix::markers
