// quorix/layout/kernels/validate.hpp: the checks a graph must pass before it is laid out, so that
// the optimiser never reads outside its arrays nor meets a weight it cannot schedule.
// Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/parallel.hpp"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorix::layout {

struct graph_defect {
    enum kind : int { none, indptr, not_square, negative, not_finite } what = none;
    std::size_t row = 0;
    long long column = 0;
};

// The first defect by row (the same on any team), or none. Also yields the largest weight.
// Assumes indptr holds num_cells + 1 entries.
template <class Index>
graph_defect check_graph(const float* data, const Index* indices, const Index* indptr, std::size_t num_cells,
                         std::size_t num_entries, std::uint32_t num_threads, float& max_weight) {
    constexpr std::uint32_t NUM_SHARES = 64;
    std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
    float share_max[NUM_SHARES] = {};
    const auto row_defect = [&](std::size_t row, float& largest) -> bool {
        const Index begin = indptr[row], end = indptr[row + 1];
        if (begin < 0 || end < begin || static_cast<std::size_t>(end) > num_entries) return true;
        if (row == 0 && begin != 0) return true;
        for (Index e = begin; e < end; ++e) {
            const float w = data[e];
            if (indices[e] < 0 || static_cast<std::size_t>(indices[e]) >= num_cells || !(w >= 0.0f) ||
                !std::isfinite(w))
                return true;
            if (w > largest) largest = w;
        }
        return false;
    };
    run_shares(NUM_SHARES, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(num_cells, share, NUM_SHARES);
        float largest = 0.0f;
        for (std::size_t row = rows.begin; row < rows.end; ++row) {
            if (row_defect(row, largest)) {
                std::size_t seen = first_bad.load(std::memory_order_relaxed);
                while (row < seen && !first_bad.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
                }
                break;
            }
        }
        share_max[share] = largest;
    });
    max_weight = 0.0f;
    for (float m : share_max) max_weight = m > max_weight ? m : max_weight;
    graph_defect defect;
    const std::size_t row = first_bad.load();
    if (row == std::numeric_limits<std::size_t>::max()) return defect;
    // Name the defect of the first bad row on the calling thread.
    defect.row = row;
    const Index begin = indptr[row], end = indptr[row + 1];
    if (begin < 0 || end < begin || static_cast<std::size_t>(end) > num_entries || (row == 0 && begin != 0)) {
        defect.what = graph_defect::indptr;
        return defect;
    }
    for (Index e = begin; e < end; ++e) {
        if (indices[e] < 0 || static_cast<std::size_t>(indices[e]) >= num_cells) {
            defect.what = graph_defect::not_square;
            defect.column = static_cast<long long>(indices[e]);
            return defect;
        }
        if (!std::isfinite(data[e])) {
            defect.what = graph_defect::not_finite;
            return defect;
        }
        if (data[e] < 0.0f) {
            defect.what = graph_defect::negative;
            return defect;
        }
    }
    return defect;
}

// The first row of the n x dim coordinates holding a value that is not finite, or n.
inline std::size_t first_not_finite(const float* coordinates, std::size_t n, std::size_t dim) {
    for (std::size_t i = 0; i < n * dim; ++i)
        if (!std::isfinite(coordinates[i])) return i / dim;
    return n;
}

}  // namespace quorix::layout
