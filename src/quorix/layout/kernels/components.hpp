// quorix/layout/kernels/components.hpp: the connected components of a cell graph, each cell
// labelled by its component, components numbered in the order of their first cells. The edges
// are taken undirected, and an entry of weight 0 joins nothing (it adds nothing to the Laplacian
// either, so a component held together by one would have two leading eigenvectors). Plain C++
// and OpenMP; never includes Python.h.
#pragma once

#include "core/parallel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorix::layout {

namespace detail {

inline std::uint32_t parent_of(std::uint32_t* parent, std::uint32_t cell) noexcept {
    return std::atomic_ref<std::uint32_t>(parent[cell]).load(std::memory_order_relaxed);
}

// The root of a cell's tree, halving the path on the way. Every parent is a smaller cell than its
// child, so any ancestor written in place of a parent keeps the trees valid, whoever writes it.
inline std::uint32_t root_of(std::uint32_t* parent, std::uint32_t cell) noexcept {
    for (;;) {
        const std::uint32_t up = parent_of(parent, cell);
        if (up == cell) return cell;
        const std::uint32_t above = parent_of(parent, up);
        if (above != up) std::atomic_ref<std::uint32_t>(parent[cell]).store(above, std::memory_order_relaxed);
        cell = above;
    }
}

// Joins the trees of a and b by hanging the larger root under the smaller: every root stays the
// first cell of its tree, so the final partition and roots do not depend on the order of joins.
inline void join(std::uint32_t* parent, std::uint32_t a, std::uint32_t b) noexcept {
    for (;;) {
        a = root_of(parent, a);
        b = root_of(parent, b);
        if (a == b) return;
        if (a < b) std::swap(a, b);
        std::uint32_t expected = a;
        if (std::atomic_ref<std::uint32_t>(parent[a]).compare_exchange_weak(expected, b, std::memory_order_relaxed))
            return;
    }
}

}  // namespace detail

// Writes each cell's component into labels[0, num_cells) (0 for the component of cell 0, then
// in the order of first cells) and returns the number of components. Assumes a graph that
// check_graph accepted, with at most 2^32 - 1 cells.
template <class Index>
std::uint32_t connected_components(const float* data, const Index* indices, const Index* indptr,
                                   std::size_t num_cells, std::uint32_t* labels, std::uint32_t num_threads) {
    constexpr std::uint32_t NUM_SHARES = 64;
    run_shares(NUM_SHARES, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(num_cells, share, NUM_SHARES);
        for (std::size_t row = rows.begin; row < rows.end; ++row) labels[row] = static_cast<std::uint32_t>(row);
    });
    run_shares(NUM_SHARES, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(num_cells, share, NUM_SHARES);
        for (std::size_t row = rows.begin; row < rows.end; ++row)
            for (Index e = indptr[row]; e < indptr[row + 1]; ++e)
                if (data[e] > 0.0f)
                    detail::join(labels, static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(indices[e]));
    });
    run_shares(NUM_SHARES, num_threads, [&](std::uint32_t share) {
        const block rows = block_of(num_cells, share, NUM_SHARES);
        for (std::size_t row = rows.begin; row < rows.end; ++row)
            std::atomic_ref<std::uint32_t>(labels[row])
                .store(detail::root_of(labels, static_cast<std::uint32_t>(row)), std::memory_order_relaxed);
    });
    // Every cell now holds its root, the first cell of its component, which precedes it: one pass
    // in cell order finds each root already relabelled.
    std::uint32_t count = 0;
    for (std::size_t cell = 0; cell < num_cells; ++cell) {
        const std::uint32_t root = labels[cell];
        labels[cell] = root == cell ? count++ : labels[root];
    }
    return count;
}

}  // namespace quorix::layout
