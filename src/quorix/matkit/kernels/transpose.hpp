// quorix/matkit/kernels/transpose.hpp: the CSR of a CSR matrix's transpose (CSR <-> CSC), checking
// the input's structure as it counts. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/parallel.hpp"
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/csr_check.hpp"
#include "matkit/messages.hpp"

namespace quorix::matkit {

// The first row at or after `begin` whose stored entries start at `target` or later, by bisection
// over indptr[begin..num_major]. indptr is not yet checked, so this only has to return a row in
// [begin, num_major], not the right one.
template <class Index>
std::size_t first_row_at(const Index* indptr, std::size_t begin, std::size_t num_major, std::uint64_t target) {
    std::size_t low = begin, count = num_major - begin + 1;
    while (count > 0) {
        const std::size_t half = count / 2;
        if (as_position(indptr[low + half]) < target) {
            low += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return std::min(low, num_major);
}

// Writes the CSR of the transpose of the num_major x num_minor CSR matrix (data, indices, indptr)
// with nnz = the length of data and indices: out_indptr (num_minor + 1 entries), out_indices and
// out_data (nnz each). Within an output row the columns ascend, equal columns keep their input
// order, so the result is canonical and the same for every team size. Checks indptr (starts at
// 0, never falls, ends at nnz) and every column while counting, and throws ValueError naming the
// first faulty row, the outputs then being unspecified. Inputs that change during the call give
// unspecified outputs but no access outside the buffers. num_major and nnz must fit in Index.
template <class Unlock = keep_lock, class Value, class Index>
void transpose_csr(const Value* data, const Index* indices, const Index* indptr, std::size_t num_major,
                   std::size_t num_minor, std::size_t nnz, Value* out_data, Index* out_indices, Index* out_indptr,
                   std::uint32_t num_threads) {
    out_indptr[0] = 0;
    if (num_major == 0) {
        check_csr_ends(indptr, indices, num_major, num_minor, nnz, "indices");
        std::fill_n(out_indptr, num_minor + 1, Index{0});
        return;
    }
    const auto team = static_cast<std::size_t>(team_size(num_threads));
    // Each row share keeps a count per column; more shares than entries per column would spend
    // more on those counts than on the entries. Where columns are long enough, a few shares per
    // thread, handed out on demand, let the team absorb a thread that the machine delays.
    const std::size_t count_limit = std::max<std::size_t>(1, (nnz + (std::size_t{1} << 16)) / (num_minor + 1));
    const std::size_t spare_limit = std::min(4 * team, nnz / (16 * (num_minor + 1)));
    const auto num_shares =
        static_cast<std::uint32_t>(std::min(num_major, std::max(std::min(team, count_limit), spare_limit)));
    const auto num_column_shares = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min(team, num_minor)));

    // Row shares balanced by stored entries, as far as the unchecked indptr can tell.
    std::vector<std::size_t> share_rows(num_shares + 1);
    share_rows[0] = 0;
    share_rows[num_shares] = num_major;
    for (std::uint32_t s = 1; s < num_shares; ++s)
        share_rows[s] = first_row_at(indptr, share_rows[s - 1], num_major, nnz / num_shares * s);
    // cursors[s * stride + c]: share s's count of column c, then where its next entry of c goes; the
    // slot past the last column takes the columns out of range, so counting needs no branch.
    const std::size_t stride = num_minor + 1;
    auto cursors_buffer = std::make_unique_for_overwrite<Index[]>(std::size_t{num_shares} * stride);
    std::vector<Index> column_share_totals(num_column_shares);
    std::vector<std::exception_ptr> share_errors(num_shares);
    Index* const cursors = cursors_buffer.get();
    std::atomic<bool> failed{false};
    share_counter counting, scattering;

    auto count = [&](std::uint32_t s) {
        Index* const counts = cursors + std::size_t{s} * stride;
        std::fill_n(counts, stride, Index{0});
        const Index* __restrict at = indices;
        for (std::size_t i = share_rows[s]; i < share_rows[s + 1]; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            const bool bad_row_span = bad_span(lo, hi, i, num_major, nnz);
            bool bad_column = false;
            if (!bad_row_span)
                for (auto j = static_cast<std::size_t>(lo); j < static_cast<std::size_t>(hi); ++j) {
                    const std::uint64_t c = as_position(at[j]);
                    bad_column |= c >= num_minor;
                    ++counts[c < num_minor ? c : num_minor];
                }
            if (bad_row_span || bad_column) [[unlikely]] {
                try {
                    bad_csr_row(indptr, indices, i, num_major, num_minor, nnz, "indices");
                } catch (...) {
                    share_errors[s] = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    // Column c's shares in share order, then c after the columns before it.
    auto column_prefix = [&](std::uint32_t b) {
        const block columns = block_of(num_minor, b, num_column_shares);
        Index block_total = 0;
        for (std::size_t c = columns.begin; c < columns.end; ++c) {
            Index running = 0;
            for (std::uint32_t s = 0; s < num_shares; ++s) {
                Index& slot = cursors[std::size_t{s} * stride + c];
                const Index n = slot;
                slot = running;
                running += n;
            }
            out_indptr[c + 1] = running;
            block_total += running;
        }
        column_share_totals[b] = block_total;
    };
    auto column_offsets = [&](std::uint32_t b) {
        const block columns = block_of(num_minor, b, num_column_shares);
        Index start = 0;
        for (std::uint32_t earlier = 0; earlier < b; ++earlier) start += column_share_totals[earlier];
        for (std::size_t c = columns.begin; c < columns.end; ++c) {
            const Index begin = start;
            start += out_indptr[c + 1];
            out_indptr[c + 1] = start;
            for (std::uint32_t s = 0; s < num_shares; ++s) cursors[std::size_t{s} * stride + c] += begin;
        }
    };
    auto scatter = [&](std::uint32_t s) {
        Index* const next = cursors + std::size_t{s} * stride;
        const Index* __restrict at = indices;
        const Value* __restrict values = data;
        Index* __restrict to_indices = out_indices;
        Value* __restrict to_data = out_data;
        for (std::size_t i = share_rows[s]; i < share_rows[s + 1]; ++i) {
            // Read again, so bounded again: the checks above hold only for inputs left alone.
            const std::uint64_t lo = as_position(indptr[i]), hi = std::min<std::uint64_t>(as_position(indptr[i + 1]), nnz);
            for (std::uint64_t j = lo; j < hi; ++j) {
                const std::uint64_t c = as_position(at[j]);
                if (c >= num_minor) [[unlikely]]
                    continue;
                const auto p = static_cast<std::size_t>(next[c]++);
                if (p >= nnz) [[unlikely]]
                    continue;
                to_indices[p] = static_cast<Index>(i);
                to_data[p] = values[j];
            }
        }
    };

    const auto num_region_threads =
        static_cast<std::uint32_t>(std::min<std::size_t>(team, std::max(num_shares, num_column_shares)));
    auto run = [&] {
#pragma omp parallel num_threads(static_cast<int>(num_region_threads))
        {
            counting.for_each(num_shares, count);
#pragma omp barrier
            if (!failed.load(std::memory_order_relaxed)) {
                for_each_share(num_column_shares, column_prefix);
#pragma omp barrier
                for_each_share(num_column_shares, column_offsets);
#pragma omp barrier
                scattering.for_each(num_shares, scatter);
            }
        }
    };
    if (num_region_threads < 2) {
        run();
    } else {
        [[maybe_unused]] Unlock unlock;
        run();
    }
    for (const std::exception_ptr& error : share_errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace quorix::matkit
