// quorix/markers/kernels/moments.hpp: per group and gene, the sums, sums of squares and non-zero
// counts straight from the rows, for the tests that need no ranks. Plain C++ and OpenMP; never
// includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "markers/kernels/columns.hpp"
#include "markers/kernels/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace quorix::markers {

inline constexpr std::uint32_t MAX_TABLE_SHARES = 16;

// The number of row blocks whose private tables (groups x genes) together stay within `budget`
// bytes, or 0 when fewer than 4 would: regrouping per gene is then the better way. It depends on
// the sizes only, never on the team.
inline std::uint32_t table_shares(std::size_t num_rows, std::size_t num_genes, std::uint32_t num_groups,
                                  std::size_t budget) {
    const std::size_t table = (std::size_t{num_groups} + 1) * num_genes * (2 * sizeof(double) + sizeof(std::int64_t));
    const std::size_t fit = table ? budget / table : MAX_TABLE_SHARES;
    const std::size_t shares = std::min<std::size_t>({fit, MAX_TABLE_SHARES, std::max<std::size_t>(num_rows, 1)});
    return shares >= 4 || shares >= num_rows ? static_cast<std::uint32_t>(std::max<std::size_t>(shares, 1)) : 0;
}

// Every block of rows adds into tables of its own, in row order; the tables are then added in
// block order, so no sum depends on the team. Checks the rows as gather_columns does and returns
// the defect at the lowest row (outputs not to be used then), or stops once Ctrl-C is seen.
// group_sizes receives the cells per group. Throws std::bad_alloc.
template <class Value, class Index>
csr_defect group_moments(const csr_input<Value, Index>& in, std::uint32_t num_shares, const group_outputs& out,
                         std::int64_t* group_sizes, std::uint32_t num_threads, interrupt_channel& channel) {
    if (in.indptr[0] != 0 || static_cast<std::uint64_t>(in.indptr[in.num_rows]) != in.num_stored)
        return {csr_defect::indptr_ends, NO_ROW, 0};
    const std::size_t num_genes = in.num_genes, num_slots = std::size_t{in.num_groups} + 1;
    const std::size_t cells = num_slots * num_genes;  // one table, group-major
    owned_array<double> sums(num_shares * cells, true), squares(num_shares * cells, true);
    owned_array<std::int64_t> nonzeros(num_shares * cells, true), sizes(num_shares * num_slots, true);
    std::vector<csr_defect> defects(num_shares);
    run_shares(num_shares, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(in.num_rows, share, num_shares);
        double* s = sums.get() + share * cells;
        double* q = squares.get() + share * cells;
        std::int64_t* z = nonzeros.get() + share * cells;
        std::int64_t* sz = sizes.get() + share * num_slots;
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            if ((i - rows.begin) % ROWS_PER_POLL == 0 && channel.poll()) return;
            const std::int32_t label = in.labels[i];
            if (label < -1 || label >= static_cast<std::int64_t>(in.num_groups)) {
                defects[share] = {csr_defect::label, i, label};
                return;
            }
            const std::size_t g = label < 0 ? in.num_groups : static_cast<std::size_t>(label);
            ++sz[g];
            const Index begin = in.indptr[i], end = in.indptr[i + 1];
            if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > in.num_stored) {
                defects[share] = {csr_defect::indptr_row, i, 0};
                return;
            }
            double* sg = s + g * num_genes;
            double* qg = q + g * num_genes;
            std::int64_t* zg = z + g * num_genes;
            for (Index j = begin; j < end; ++j) {
                const auto c = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Index>>(in.indices[j]));
                if (c >= num_genes) {
                    defects[share] = {csr_defect::column, i, static_cast<std::int64_t>(in.indices[j])};
                    return;
                }
                const Value v = in.data[j];
                if constexpr (std::is_floating_point_v<Value>) {
                    if (std::isnan(v)) {
                        defects[share] = {csr_defect::not_a_number, i, 0};
                        return;
                    }
                }
                const double x = static_cast<double>(v);
                sg[c] += x;
                qg[c] += x * x;
                zg[c] += v != Value(0);
            }
        }
    });
    for (const csr_defect& defect : defects)
        if (defect.what != csr_defect::none) return defect;
    if (channel.seen()) return {};
    for (std::size_t g = 0; g < num_slots; ++g) {
        std::int64_t n = 0;
        for (std::uint32_t share = 0; share < num_shares; ++share) n += sizes[share * num_slots + g];
        group_sizes[g] = n;
    }
    // Merged gene by gene, in block order.
    run_shares(std::min<std::uint32_t>(MAX_TABLE_SHARES, static_cast<std::uint32_t>(std::max<std::size_t>(num_genes, 1))),
               num_threads, [&](std::uint32_t part) {
        const block genes = block_of(num_genes, part, std::min<std::uint32_t>(MAX_TABLE_SHARES,
                                     static_cast<std::uint32_t>(std::max<std::size_t>(num_genes, 1))));
        for (std::size_t c = genes.begin; c < genes.end; ++c) {
            for (std::size_t g = 0; g < num_slots; ++g) {
                double s = 0, q = 0;
                std::int64_t z = 0;
                for (std::uint32_t share = 0; share < num_shares; ++share) {
                    const std::size_t at = share * cells + g * num_genes + c;
                    s += sums[at];
                    q += squares[at];
                    z += nonzeros[at];
                }
                out.sums[c * num_slots + g] = s;
                out.sums_of_squares[c * num_slots + g] = q;
                out.nonzeros[c * num_slots + g] = z;
            }
        }
    });
    return {};
}

}  // namespace quorix::markers
