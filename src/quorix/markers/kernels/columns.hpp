// quorix/markers/kernels/columns.hpp: the non-zero stored values of a CSR matrix regrouped per
// gene (column), each with its cell's group, after a pass that checks the CSR structure and the
// labels. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "markers/kernels/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace quorix::markers {

// Rows are split into this many blocks whatever the team, so that every column lists its entries
// in row order and every count is the same on any team.
inline constexpr std::uint32_t NUM_ROW_SHARES = 64;
inline constexpr std::size_t ROWS_PER_POLL = 4096;
inline constexpr std::size_t NO_ROW = std::numeric_limits<std::size_t>::max();

// What is wrong with the input, at the first row (lowest number) where it is wrong.
struct csr_defect {
    enum kind { none, indptr_ends, indptr_row, column, not_a_number, label } what = none;
    std::size_t row = NO_ROW;
    std::int64_t value = 0;  // the bad column index or label
};

// The matrix as it comes in. labels[i] is the group of cell i, or -1 for a cell in no group.
template <class Value, class Index>
struct csr_input {
    const Value* data;
    const Index* indices;
    const Index* indptr;
    const std::int32_t* labels;
    std::size_t num_stored;  // length of data and indices
    std::size_t num_rows;
    std::size_t num_genes;
    std::uint32_t num_groups;  // groups 0 .. num_groups - 1; num_groups stands for "no group"
};

// The non-zero values grouped by gene: entries[starts[j] .. starts[j + 1]) belong to gene j, in
// row order. group_sizes[g] counts the cells of group g (the last slot: cells in no group).
template <class Value>
struct gene_columns {
    using entries = entries_of<Value>;
    owned_array<typename entries::entry> items;
    owned_array<std::size_t> starts;
    owned_array<std::int64_t> group_sizes;
    std::size_t longest = 0;
};

namespace detail {

template <class Value, class Index>
csr_defect check_rows(const csr_input<Value, Index>& in, block rows, std::size_t* column_counts,
                      std::int64_t* group_counts, interrupt_channel& channel) {
    const std::size_t num_genes = in.num_genes;
    const std::uint32_t none = in.num_groups;
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        if ((i - rows.begin) % ROWS_PER_POLL == 0 && channel.poll()) return {};
        const std::int32_t label = in.labels[i];
        if (label < -1 || label >= static_cast<std::int64_t>(in.num_groups)) return {csr_defect::label, i, label};
        ++group_counts[label < 0 ? none : static_cast<std::uint32_t>(label)];
        const Index begin = in.indptr[i], end = in.indptr[i + 1];
        if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > in.num_stored) return {csr_defect::indptr_row, i, 0};
        for (Index j = begin; j < end; ++j) {
            const auto c = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Index>>(in.indices[j]));
            if (c >= num_genes) return {csr_defect::column, i, static_cast<std::int64_t>(in.indices[j])};
            const Value v = in.data[j];
            if constexpr (std::is_floating_point_v<Value>) {
                if (std::isnan(v)) return {csr_defect::not_a_number, i, 0};
            }
            column_counts[c] += v != Value(0);
        }
    }
    return {};
}

}  // namespace detail

// Builds the gene columns. Returns the defect at the lowest row (nothing is built then); stops
// early, with columns not to be used, once the channel has seen Ctrl-C. Throws std::bad_alloc.
template <class Value, class Index>
csr_defect gather_columns(const csr_input<Value, Index>& in, gene_columns<Value>& out, std::uint32_t num_threads,
                          interrupt_channel& channel) {
    using entries = entries_of<Value>;
    if (in.indptr[0] != 0 || static_cast<std::uint64_t>(in.indptr[in.num_rows]) != in.num_stored)
        return {csr_defect::indptr_ends, NO_ROW, 0};
    const std::uint32_t num_shares =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(in.num_rows, NUM_ROW_SHARES)));
    const std::size_t num_genes = in.num_genes, num_slots = std::size_t{in.num_groups} + 1;
    // Per share: entries per column (later the next free position of each), cells per group.
    owned_array<std::size_t> column_counts(num_shares * num_genes, true);
    owned_array<std::int64_t> group_counts(num_shares * num_slots, true);
    std::vector<csr_defect> defects(num_shares);
    run_shares(num_shares, num_threads, [&](std::uint32_t share) {
        defects[share] = detail::check_rows(in, block_of(in.num_rows, share, num_shares),
                                            column_counts.get() + share * num_genes,
                                            group_counts.get() + share * num_slots, channel);
    });
    csr_defect first;
    for (std::uint32_t share = 0; share < num_shares && first.what == csr_defect::none; ++share) first = defects[share];
    if (first.what != csr_defect::none || channel.seen()) return first;

    out.group_sizes.allocate(num_slots, true);
    for (std::uint32_t share = 0; share < num_shares; ++share)
        for (std::size_t g = 0; g < num_slots; ++g) out.group_sizes[g] += group_counts[share * num_slots + g];
    out.starts.allocate(num_genes + 1);
    std::size_t total = 0;
    for (std::size_t c = 0; c < num_genes; ++c) {
        out.starts[c] = total;
        for (std::uint32_t share = 0; share < num_shares; ++share) {
            std::size_t& slot = column_counts[share * num_genes + c];
            const std::size_t here = slot;
            slot = total;
            total += here;
        }
        out.longest = std::max(out.longest, total - out.starts[c]);
    }
    out.starts[num_genes] = total;
    out.items.allocate(total);

    auto* items = out.items.get();
    run_shares(num_shares, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(in.num_rows, share, num_shares);
        std::size_t* next = column_counts.get() + share * num_genes;
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            if ((i - rows.begin) % ROWS_PER_POLL == 0 && channel.poll()) return;
            const std::int32_t label = in.labels[i];
            const std::uint32_t group = label < 0 ? in.num_groups : static_cast<std::uint32_t>(label);
            for (Index j = in.indptr[i]; j < in.indptr[i + 1]; ++j) {
                const Value v = in.data[j];
                if (v == Value(0)) continue;
                const auto c = static_cast<std::size_t>(in.indices[j]);
                items[next[c]++] = entries::make(sort_key<Value>::encode(v), group);
            }
        }
    });
    return {};
}

}  // namespace quorix::markers
