// quorix/matkit/kernels/qc.hpp: the quality metrics of a CSR count matrix in one pass over its
// stored values: per row the genes with a count, the total and the totals of flagged gene sets;
// per column the rows with a count and the total. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"
#include "matkit/kernels/csr_check.hpp"
#include "matkit/kernels/preprocess.hpp"

namespace quorix::matkit {

// The quality metrics of the num_rows x num_cols CSR matrix with nnz stored values:
//   row_nonzero[i]  stored values of row i other than zero (explicit zeros are not counts),
//   row_sums[i]     its values added in double in stored order, as row_sums_csr adds them,
//   set_sums[s * num_rows + i]  the same over the columns flagged in masks[s * num_cols + c],
//                   for each of num_sets gene sets,
//   column_nonzero[c], column_sums[c]  the same per column; the sums in the column_moment_blocks
//                   row blocks of column_moments_csr merged in block order, so they equal its sums.
// Five passes before (row sums, the bin count of the columns, the zero check, the column moments,
// one pass per gene set), each bound by memory. Rows are checked as the other CSR kernels check
// them; the first bad row in row order is named, the outputs then partly written.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void qc_metrics_csr(const Value* data, const Index* indices, const Index* indptr, std::size_t nnz,
                    std::size_t num_rows, std::size_t num_cols, const char* masks, std::size_t num_sets,
                    std::uint32_t* row_nonzero, double* row_sums, double* set_sums, std::uint32_t* column_nonzero,
                    double* column_sums, std::uint32_t num_threads) {
    if (num_rows == 0) {
        check_csr_ends<checked>(indptr, indices, 0, num_cols, nnz, "indices");
        std::fill(column_nonzero, column_nonzero + num_cols, 0u);
        std::fill(column_sums, column_sums + num_cols, 0.0);
        return;
    }
    const std::uint32_t num_shares = column_moment_blocks(num_rows, nnz, num_cols);
    std::vector<double> share_sums(num_shares * num_cols, 0.0);
    std::vector<std::uint32_t> share_counts(num_shares * num_cols, 0u);
    first_bad_row bad;
    auto share_work = [&](std::uint32_t share) {
        const block rows = block_of(num_rows, share, num_shares);
        double* __restrict sums = share_sums.data() + share * num_cols;
        std::uint32_t* __restrict counts = share_counts.data() + share * num_cols;
        std::vector<double> in_sets(num_sets);
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            std::uint32_t nonzero = 0;
            double total = 0;
            std::fill(in_sets.begin(), in_sets.end(), 0.0);
            const bool whole = for_each_column<checked>(
                indices, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), num_cols,
                [&](std::size_t j, std::size_t c) {
                    const Value value = data[j];
                    const double v = static_cast<double>(value);
                    const std::uint32_t present = value != Value(0);
                    nonzero += present;
                    total += v;
                    counts[c] += present;
                    sums[c] += v;
                    for (std::size_t s = 0; s < num_sets; ++s)
                        if (masks[s * num_cols + c]) in_sets[s] += v;
                });
            if (!whole) [[unlikely]]
                return bad.record(i);
            row_nonzero[i] = nonzero;
            row_sums[i] = total;
            for (std::size_t s = 0; s < num_sets; ++s) set_sums[s * num_rows + i] = in_sets[s];
        }
    };
    run_row_blocks<Unlock>(num_shares, num_threads, share_work);
    if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
    for (std::size_t c = 0; c < num_cols; ++c) {
        double sum = 0;
        std::uint32_t count = 0;
        for (std::uint32_t share = 0; share < num_shares; ++share) {
            sum += share_sums[share * num_cols + c];
            count += share_counts[share * num_cols + c];
        }
        column_sums[c] = sum;
        column_nonzero[c] = count;
    }
}

}  // namespace quorix::matkit
