// quorix/markers/kernels/statistics.hpp: per gene and group, the moments, expressing cells and
// Wilcoxon rank sums with their tie terms, from the gene columns. Plain C++ and OpenMP; never
// includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "markers/kernels/columns.hpp"
#include "markers/kernels/sort.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix::markers {

// Where the results go; every array is gene-major, num_genes x (num_groups + 1), the last slot
// of a gene standing for the cells in no group. rank_sums and tie_sums may be null (no ranks).
struct group_outputs {
    double* sums;
    double* sums_of_squares;
    std::int64_t* nonzeros;
    double* rank_sums;  // sum of the ranks of the group's cells
    double* tie_sums;   // sum of t^3 - t over the tied runs the group was ranked in
};

inline constexpr std::size_t GENES_PER_PIECE = 8;
inline constexpr std::int64_t REST = -1;

inline double tie_term(std::int64_t t) noexcept {
    const double x = static_cast<double>(t);
    return x * x * x - x;
}

// One thread's accumulators for the gene at hand, num_slots each.
struct gene_scratch {
    std::vector<double> sums, squares, tie_shift;
    std::vector<std::int64_t> in_run, nonzeros, negatives, rank_sums2, below;
    std::vector<std::uint32_t> touched;
    explicit gene_scratch(std::size_t num_slots)
        : sums(num_slots), squares(num_slots), tie_shift(num_slots), in_run(num_slots), nonzeros(num_slots),
          negatives(num_slots), rank_sums2(num_slots), below(num_slots) {
        touched.reserve(num_slots);
    }
};

// Ranks follow the one rule of the Wilcoxon rank-sum test: a run of t equal values takes the mean
// of its t positions. Doubled ranks are integers, so every rank sum is exact and no sum depends on
// the order of additions. All zeros of a gene form one run between the negative and the positive
// values; its place is settled after the walk, from the counts of zeros per group.
//
// One against the rest, the ranking covers every cell. Against `reference`, the cells of group g
// and of the reference are ranked together for every g: a run holding c_g and c_r of them has
// c_g + c_r members, and the run's pair rank follows from the pair's entries below it.
template <class Value>
void gene_statistics(const typename entries_of<Value>::entry* items, std::size_t n, std::size_t gene, bool ranks,
                     std::int64_t reference, const std::int64_t* group_sizes, std::size_t num_rows,
                     std::uint32_t num_groups, gene_scratch& s, const group_outputs& out) {
    using entries = entries_of<Value>;
    const std::size_t num_slots = std::size_t{num_groups} + 1;
    std::fill(s.sums.begin(), s.sums.end(), 0.0);
    std::fill(s.squares.begin(), s.squares.end(), 0.0);
    std::fill(s.nonzeros.begin(), s.nonzeros.end(), 0);
    const std::size_t row = gene * num_slots;
    if (!ranks) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t g = entries::group_of(items[i]);
            const double v = sort_key<Value>::decode(entries::key_of(items[i]));
            s.sums[g] += v;
            s.squares[g] += v * v;
            ++s.nonzeros[g];
        }
        for (std::size_t g = 0; g < num_slots; ++g) {
            out.sums[row + g] = s.sums[g];
            out.sums_of_squares[row + g] = s.squares[g];
            out.nonzeros[row + g] = s.nonzeros[g];
        }
        return;
    }
    std::fill(s.negatives.begin(), s.negatives.end(), 0);
    std::fill(s.rank_sums2.begin(), s.rank_sums2.end(), 0);
    std::fill(s.below.begin(), s.below.end(), 0);
    std::fill(s.tie_shift.begin(), s.tie_shift.end(), 0.0);
    const bool rest = reference == REST;
    const auto r = static_cast<std::size_t>(rest ? 0 : reference);
    std::int64_t below_all = 0, negatives_all = 0;
    double ties = 0;  // over the runs of all cells (rest) or of the reference's cells alone
    double* __restrict sums = s.sums.data();
    double* __restrict squares = s.squares.data();
    std::int64_t* __restrict nonzeros = s.nonzeros.data();
    std::int64_t* __restrict negatives = s.negatives.data();
    std::int64_t* __restrict rank_sums2 = s.rank_sums2.data();
    std::int64_t* __restrict below = s.below.data();
    for (std::size_t i = 0; i < n;) {
        const auto k = entries::key_of(items[i]);
        if (i + 1 == n || entries::key_of(items[i + 1]) != k) {
            // A value of one cell, the common case of normalised data: no run to gather.
            const std::uint32_t g = entries::group_of(items[i]);
            const double v = sort_key<Value>::decode(k);
            const bool negative = v < 0;
            sums[g] += v;
            squares[g] += v * v;
            ++nonzeros[g];
            negatives[g] += negative;
            negatives_all += negative;
            if (rest) {
                rank_sums2[g] += 2 * static_cast<std::int64_t>(i) + 2;  // every entry below counts
            } else {
                if (g != r) rank_sums2[g] += 2 * (below[g] + below[r]) + 2;
                ++below[g];
            }
            ++below_all;
            ++i;
            continue;
        }
        std::size_t j = i;
        for (; j < n && entries::key_of(items[j]) == k; ++j) {
            const std::uint32_t g = entries::group_of(items[j]);
            if (s.in_run[g]++ == 0) s.touched.push_back(g);
        }
        const auto run = static_cast<std::int64_t>(j - i);
        const double v = sort_key<Value>::decode(k);
        const bool negative = v < 0;
        const std::int64_t in_reference = rest ? 0 : s.in_run[r];
        for (const std::uint32_t g : s.touched) {
            const std::int64_t c = s.in_run[g];
            const double cd = static_cast<double>(c);
            sums[g] += cd * v;
            squares[g] += cd * (v * v);
            nonzeros[g] += c;
            if (negative) negatives[g] += c;
            if (rest) {
                rank_sums2[g] += c * (2 * below_all + run + 1);
            } else if (g != r) {
                rank_sums2[g] += c * (2 * (below[g] + below[r]) + c + in_reference + 1);
                s.tie_shift[g] += tie_term(c + in_reference) - tie_term(in_reference);
            }
        }
        for (const std::uint32_t g : s.touched) {
            below[g] += s.in_run[g];
            s.in_run[g] = 0;
        }
        s.touched.clear();
        ties += tie_term(rest ? run : in_reference);
        below_all += run;
        if (negative) negatives_all += run;
        i = j;
    }
    const auto zeros_all = static_cast<std::int64_t>(num_rows) - static_cast<std::int64_t>(n);
    const std::int64_t zeros_reference = rest ? 0 : group_sizes[r] - nonzeros[r];
    for (std::size_t g = 0; g < num_slots; ++g) {
        out.sums[row + g] = sums[g];
        out.sums_of_squares[row + g] = squares[g];
        out.nonzeros[row + g] = nonzeros[g];
        const std::int64_t zeros = group_sizes[g] - nonzeros[g];
        const std::int64_t positives = nonzeros[g] - negatives[g];
        std::int64_t doubled = 0;
        double tie = 0;
        if (g == num_groups || (!rest && g == r)) {
            // Not ranked against anything.
        } else if (rest) {
            doubled = rank_sums2[g] + 2 * zeros_all * positives + zeros * (2 * negatives_all + zeros_all + 1);
            tie = ties + tie_term(zeros_all);
        } else {
            const std::int64_t pair_zeros = zeros + zeros_reference;
            doubled = rank_sums2[g] + 2 * pair_zeros * positives +
                      zeros * (2 * (negatives[g] + negatives[r]) + pair_zeros + 1);
            tie = ties + s.tie_shift[g] + tie_term(pair_zeros);
        }
        out.rank_sums[row + g] = 0.5 * static_cast<double>(doubled);
        out.tie_sums[row + g] = tie;
    }
}

// Everything for every gene, genes handed out a few at a time (their lengths differ greatly).
// Returns early once the channel has seen Ctrl-C. Throws std::bad_alloc.
template <class Value>
void group_statistics(const gene_columns<Value>& columns, std::size_t num_rows, std::size_t num_genes,
                      std::uint32_t num_groups, std::int64_t reference, const group_outputs& out,
                      std::uint32_t num_threads, interrupt_channel& channel) {
    using entries = entries_of<Value>;
    const bool ranks = out.rank_sums != nullptr;
    const std::uint32_t num_pieces = static_cast<std::uint32_t>((num_genes + GENES_PER_PIECE - 1) / GENES_PER_PIECE);
    if (num_pieces == 0) return;
    const std::uint32_t wanted = num_threads ? num_threads : static_cast<std::uint32_t>(omp_get_max_threads());
    share_counter pieces;
    first_error errors;
    auto* items = columns.items.get();
#pragma omp parallel num_threads(team_size(std::min(wanted, num_pieces)))
    errors.run([&] {
        gene_scratch scratch(std::size_t{num_groups} + 1);
        owned_array<typename entries::entry> sort_buffer(ranks ? columns.longest : 0);
        pieces.for_each(num_pieces, [&](std::uint32_t piece) {
            if (errors.failed() || channel.poll()) return;
            const std::size_t first = piece * GENES_PER_PIECE, last = std::min(num_genes, first + GENES_PER_PIECE);
            for (std::size_t gene = first; gene < last; ++gene) {
                auto* column = items + columns.starts[gene];
                const std::size_t n = columns.starts[gene + 1] - columns.starts[gene];
                if (ranks) sort_by_key<entries>(column, sort_buffer.get(), n);
                gene_statistics<Value>(column, n, gene, ranks, reference, columns.group_sizes.get(), num_rows,
                                       num_groups, scratch, out);
            }
        });
    });
    errors.rethrow_if_any();
}

// The Wilcoxon call's sort alone, every gene's entries in place, shared as group_statistics shares
// them: what the benchmark states as the sort's share of the call.
template <class Value>
void sort_columns(const gene_columns<Value>& columns, std::size_t num_genes, std::uint32_t num_threads,
                  interrupt_channel& channel) {
    using entries = entries_of<Value>;
    const std::uint32_t num_pieces = static_cast<std::uint32_t>((num_genes + GENES_PER_PIECE - 1) / GENES_PER_PIECE);
    if (num_pieces == 0) return;
    const std::uint32_t wanted = num_threads ? num_threads : static_cast<std::uint32_t>(omp_get_max_threads());
    share_counter pieces;
    first_error errors;
    auto* items = columns.items.get();
#pragma omp parallel num_threads(team_size(std::min(wanted, num_pieces)))
    errors.run([&] {
        owned_array<typename entries::entry> sort_buffer(columns.longest);
        pieces.for_each(num_pieces, [&](std::uint32_t piece) {
            if (errors.failed() || channel.poll()) return;
            const std::size_t first = piece * GENES_PER_PIECE, last = std::min(num_genes, first + GENES_PER_PIECE);
            for (std::size_t gene = first; gene < last; ++gene)
                sort_by_key<entries>(items + columns.starts[gene], sort_buffer.get(),
                                     columns.starts[gene + 1] - columns.starts[gene]);
        });
    });
    errors.rethrow_if_any();
}

}  // namespace quorix::markers
