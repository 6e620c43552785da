// quorix/neighbors/kernels/graph.hpp: the cell graph from each cell's nearest neighbours: fuzzy
// membership weights per direction, joined over both directions into a symmetric CSR graph
// without self-loops or zero weights. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace quorix::neighbors {

// The scale sigma of one cell: bisection until sum_t exp(-(d_t - rho) / sigma) over its k others
// is within 1e-5 of log2(k + 1), at most 64 steps, in double; k + 1 counts the cell itself, as
// umap-learn's n_neighbors does, so that the weights are scanpy's. Doubles sigma while no upper end
// is known.
inline double membership_scale(const float* distances, std::uint32_t k, double rho) noexcept {
    const double target = std::log2(static_cast<double>(k) + 1.0);
    double low = 0.0, high = std::numeric_limits<double>::infinity(), middle = 1.0;
    for (int step = 0; step < 64; ++step) {
        double sum = 0.0;
        for (std::uint32_t t = 0; t < k; ++t) sum += std::exp(-((static_cast<double>(distances[t]) - rho) / middle));
        if (std::fabs(sum - target) < 1e-5) break;
        if (sum > target) {
            high = middle;
            middle = (low + high) / 2.0;
        } else {
            low = middle;
            middle = high == std::numeric_limits<double>::infinity() ? middle * 2.0 : (low + high) / 2.0;
        }
    }
    return middle;
}

// The first defect of the neighbour rows, in row order.
struct graph_defect {
    enum kind { none, not_a_cell, distances_unordered } what = none;
    std::size_t row = 0;
    std::uint32_t value = 0;
};

// Builds the graph in two steps so that the caller can size its arrays between them:
// measure() computes every row's weights and length, fill() writes the rows.
//
// Per cell i with neighbours j_t at distances d_t (ascending): rho = d_0, the distance to the
// nearest other cell; sigma from membership_scale; w(i -> j_t) = exp(-(d_t - rho) / sigma) in
// double, rounded to float32. The edge {i, j} then weighs a + b - a b (in double, rounded to
// float32) with a = w(i -> j) and b = w(j -> i), a missing direction counting 0. Rows list their
// columns in increasing order; edges of weight 0 (both directions underflowed) and a cell's
// mention of itself are left out.
class graph_builder {
public:
    graph_builder(const std::uint32_t* neighbors, const float* distances, std::size_t num_cells, std::uint32_t k,
                  std::uint32_t num_threads)
        : neighbors_(neighbors), distances_(distances), n_(num_cells), k_(k),
          num_shares_(static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(team_size(num_threads), num_cells)))) {}

    // Weights, the reverse lists and the length of every row; returns the first defect (and then
    // nothing else is valid) or the number of stored entries in `num_entries`.
    graph_defect measure(std::size_t& num_entries) {
        const std::size_t total = n_ * k_;
        forward_columns_.resize(total);
        forward_weights_.resize(total);
        std::vector<std::uint8_t> defects(n_);
        std::vector<std::uint32_t> values(n_);
        run([&](std::size_t i) {
            const std::uint32_t* row = neighbors_ + i * k_;
            const float* distances = distances_ + i * k_;
            for (std::uint32_t t = 0; t < k_; ++t) {
                if (row[t] >= n_) {
                    defects[i] = graph_defect::not_a_cell;
                    values[i] = row[t];
                    return;
                }
                if (!(std::isfinite(distances[t]) && distances[t] >= 0.0f && (t == 0 || distances[t] >= distances[t - 1]))) {
                    defects[i] = graph_defect::distances_unordered;
                    return;
                }
            }
            const double rho = distances[0];
            const double sigma = membership_scale(distances, k_, rho);
            std::uint32_t* columns = forward_columns_.data() + i * k_;
            float* weights = forward_weights_.data() + i * k_;
            for (std::uint32_t t = 0; t < k_; ++t) {
                columns[t] = row[t];
                weights[t] = static_cast<float>(std::exp(-((static_cast<double>(distances[t]) - rho) / sigma)));
            }
            // Into column order; stable, so a repeated column keeps its first weight first.
            for (std::uint32_t t = 1; t < k_; ++t) {
                const std::uint32_t column = columns[t];
                const float weight = weights[t];
                std::uint32_t p = t;
                for (; p > 0 && columns[p - 1] > column; --p) {
                    columns[p] = columns[p - 1];
                    weights[p] = weights[p - 1];
                }
                columns[p] = column;
                weights[p] = weight;
            }
        });
        for (std::size_t i = 0; i < n_; ++i)
            if (defects[i] != graph_defect::none) return {static_cast<graph_defect::kind>(defects[i]), i, values[i]};

        // Reverse lists by counting, filled in row order so that each lists its sources ascending.
        reverse_starts_.assign(n_ + 1, 0);
        for (std::size_t e = 0; e < total; ++e) ++reverse_starts_[forward_columns_[e] + 1];
        std::partial_sum(reverse_starts_.begin(), reverse_starts_.end(), reverse_starts_.begin());
        reverse_sources_.resize(total);
        reverse_weights_.resize(total);
        {
            std::vector<std::size_t> next(reverse_starts_.begin(), reverse_starts_.end() - 1);
            for (std::size_t i = 0; i < n_; ++i) {
                for (std::uint32_t t = 0; t < k_; ++t) {
                    const std::size_t slot = next[forward_columns_[i * k_ + t]]++;
                    reverse_sources_[slot] = static_cast<std::uint32_t>(i);
                    reverse_weights_[slot] = forward_weights_[i * k_ + t];
                }
            }
        }
        row_lengths_.resize(n_);
        run([&](std::size_t i) { row_lengths_[i] = merge_row(i, [](std::size_t, std::uint32_t, float) {}); });
        num_entries = std::accumulate(row_lengths_.begin(), row_lengths_.end(), std::size_t{0});
        return {};
    }

    // Writes the rows into data, indices and indptr (num_cells + 1 entries).
    template <class Index>
    void fill(float* data, Index* indices, Index* indptr) {
        indptr[0] = 0;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            offset += row_lengths_[i];
            indptr[i + 1] = static_cast<Index>(offset);
        }
        run([&](std::size_t i) {
            const auto start = static_cast<std::size_t>(indptr[i]);
            merge_row(i, [&](std::size_t position, std::uint32_t column, float weight) {
                data[start + position] = weight;
                indices[start + position] = static_cast<Index>(column);
            });
        });
    }

private:
    const std::uint32_t* neighbors_;
    const float* distances_;
    std::size_t n_;
    std::uint32_t k_;
    std::uint32_t num_shares_;
    std::vector<std::uint32_t> forward_columns_;  // per row, its neighbours in increasing order
    std::vector<float> forward_weights_;
    std::vector<std::size_t> reverse_starts_;     // CSR of the cells that list each cell
    std::vector<std::uint32_t> reverse_sources_;
    std::vector<float> reverse_weights_;
    std::vector<std::size_t> row_lengths_;

    template <class Body>
    void run(Body&& body) {
        const std::uint32_t num_shares = num_shares_;
        run_shares(num_shares, [&](std::uint32_t share) {
            const block rows = block_of(n_, share, num_shares);
            for (std::size_t i = rows.begin; i < rows.end; ++i) body(i);
        });
    }

    // Walks row i's forward and reverse lists together in column order, calling
    // emit(position, column, weight) for each kept entry; returns the number kept. A column
    // listed twice in the forward list counts once (its first weight).
    template <class Emit>
    std::size_t merge_row(std::size_t i, Emit&& emit) const {
        const std::uint32_t* columns = forward_columns_.data() + i * k_;
        const float* weights = forward_weights_.data() + i * k_;
        const std::uint32_t* sources = reverse_sources_.data() + reverse_starts_[i];
        const float* source_weights = reverse_weights_.data() + reverse_starts_[i];
        const std::size_t num_sources = reverse_starts_[i + 1] - reverse_starts_[i];
        std::size_t f = 0, r = 0, kept = 0;
        constexpr std::uint32_t END = std::numeric_limits<std::uint32_t>::max();
        while (f < k_ || r < num_sources) {
            const std::uint32_t forward = f < k_ ? columns[f] : END;
            const std::uint32_t reverse = r < num_sources ? sources[r] : END;
            const std::uint32_t column = std::min(forward, reverse);
            double a = 0.0, b = 0.0;
            if (forward == column) {
                a = weights[f];
                while (f < k_ && columns[f] == column) ++f;
            }
            if (reverse == column) {
                b = source_weights[r];
                while (r < num_sources && sources[r] == column) ++r;
            }
            const auto weight = static_cast<float>(a + b - a * b);
            if (column != i && weight > 0.0f) emit(kept++, column, weight);
        }
        return kept;
    }
};

}  // namespace quorix::neighbors
