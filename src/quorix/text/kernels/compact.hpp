// quorix/text/kernels/compact.hpp: the columns a map keeps, in place in a CSR's own arrays.
// Each share takes a block of rows. Counted first, every block knows where its kept entries go;
// a block's target may begin inside the block before it, so that stretch is set aside before
// any block writes, and the block before reads it from there. Never includes Python.h.
#pragma once

#include "core/parallel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorix::text {

// Returns false (leaving the arrays partly compacted) when an index lies outside the map.
// `counts` has num_rows + 1 entries and receives the new indptr. The blocks of `row_bounds` are
// counted by whichever thread is free; the moves take every block, or every second, fourth...
// boundary of them, as many as keep the stretches set aside small.
template <class Item>
bool compact_columns(std::byte* data, std::int32_t* indices, const std::int32_t* indptr, std::uint64_t num_rows,
                     const std::int32_t* column_map, std::uint64_t map_size, std::span<const std::uint64_t> row_bounds,
                     std::int32_t* counts, std::uint32_t num_threads) {
    auto* items = reinterpret_cast<Item*>(data);
    const auto num_blocks = static_cast<std::uint32_t>(row_bounds.size() - 1);
    std::atomic<bool> outside{false};
    {
        share_counter next;
#pragma omp parallel num_threads(team_size(std::min(std::max(num_threads, 1u), num_blocks)))
        next.for_each(num_blocks, [&](std::uint32_t share) {
            for (std::uint64_t r = row_bounds[share]; r < row_bounds[share + 1]; ++r) {
                std::int32_t kept = 0;
                const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
                for (auto k = static_cast<std::uint64_t>(indptr[r]); k < end; ++k) {
                    const auto gene = static_cast<std::uint32_t>(indices[k]);
                    if (gene >= map_size) {
                        outside.store(true, std::memory_order_relaxed);
                        return;
                    }
                    kept += column_map[gene] >= 0;
                }
                counts[r + 1] = kept;
            }
        });
    }
    if (outside.load()) return false;
    counts[0] = 0;
    for (std::uint64_t r = 0; r < num_rows; ++r) counts[r + 1] += counts[r];

    // Share k reads [start, limit) in place and its part from limit on (share k + 1's target)
    // from the stretch set aside; shares far enough behind their targets go one after another.
    std::vector<std::uint64_t> start, target;
    auto plan = [&](std::uint32_t stride) {
        start.clear(), target.clear();
        for (std::uint32_t k = 0; k < num_blocks; k += stride) {
            const std::uint64_t r = row_bounds[k];
            start.push_back(static_cast<std::uint64_t>(indptr[r]));
            target.push_back(static_cast<std::uint64_t>(counts[r]));
        }
        start.push_back(static_cast<std::uint64_t>(indptr[num_rows]));
        target.push_back(static_cast<std::uint64_t>(counts[num_rows]));
        const auto shares = static_cast<std::uint32_t>(start.size() - 1);
        bool fits = shares > 1;
        std::uint64_t aside = 0;
        for (std::uint32_t k = 1; k < shares; ++k) {
            fits = fits && target[k] >= start[k - 1];
            aside += start[k] - target[k];
        }
        // More than a 64th of the entries set aside would weigh on the reader's peak memory.
        return fits && aside <= (start[shares] >> 6);
    };
    std::uint32_t stride = 1;
    bool parallel = false;
    for (; stride < 2 * num_blocks && !(parallel = plan(stride)); stride *= 2) {
    }
    const auto num_shares = static_cast<std::uint32_t>(start.size() - 1);
    std::vector<std::uint64_t> aside_at(num_shares + 1, 0);
    if (parallel)
        for (std::uint32_t k = 1; k < num_shares; ++k) aside_at[k + 1] = aside_at[k] + (start[k] - target[k]);
    std::vector<std::int32_t> aside_indices(aside_at[num_shares]);
    std::vector<Item> aside_items(aside_at[num_shares]);
    for (std::uint32_t k = 1; parallel && k < num_shares; ++k) {
        const std::uint64_t n = start[k] - target[k];
        if (n == 0) continue;  // an empty aside has no storage to copy into
        std::memcpy(aside_indices.data() + aside_at[k], indices + target[k], n * sizeof(std::int32_t));
        std::memcpy(aside_items.data() + aside_at[k], items + target[k], n * sizeof(Item));
    }
    auto move_block = [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t write, std::uint64_t limit,
                          const std::int32_t* spare_indices, const Item* spare_items) {
        for (std::uint64_t r = r0; r < r1; ++r) {
            const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
            for (auto k = static_cast<std::uint64_t>(indptr[r]); k < end; ++k) {
                const bool spare = k >= limit;
                const std::int32_t column = column_map[static_cast<std::uint32_t>(
                    spare ? spare_indices[k - limit] : indices[k])];
                if (column < 0) continue;
                const Item item = spare ? spare_items[k - limit] : items[k];
                indices[write] = column;
                items[write] = item;
                ++write;
            }
        }
    };
    if (parallel) {
        share_counter next;
#pragma omp parallel num_threads(team_size(std::min(std::max(num_threads, 1u), num_shares)))
        next.for_each(num_shares, [&](std::uint32_t share) {
            const bool last = share + 1 == num_shares;
            const std::uint64_t limit = last ? start[num_shares] : target[share + 1];
            const std::uint64_t r1 = last ? num_rows : row_bounds[(share + 1) * stride];
            move_block(row_bounds[share * stride], r1, target[share], limit,
                       last ? nullptr : aside_indices.data() + aside_at[share + 1],
                       last ? nullptr : aside_items.data() + aside_at[share + 1]);
        });
    } else {
        move_block(0, num_rows, 0, start[num_shares], nullptr, nullptr);
    }
    return true;
}

}  // namespace quorix::text
