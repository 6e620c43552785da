// quorix/neighbors/kernels/centres.hpp: the k-means centres of a bucket search and the nearest
// centres of points, by the tile kernel's products. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/splitmix.hpp"
#include "neighbors/kernels/bucket_lanes.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/products.hpp"
#include "neighbors/kernels/routines.hpp"
#include "neighbors/kernels/top_k.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

namespace quorix::neighbors {

// Copies point i as the centres see it, scaled to length 1 under the cosine metric, to `to`.
inline void copy_centred_point(const point_set& set, std::size_t i, float* to) noexcept {
    const std::uint32_t d = set.num_dimensions;
    std::memcpy(to, set.row(i), sizeof(float) * d);
    if (set.metric != metric::euclidean) {
        const float scale = set.inverse_lengths[i];
        for (std::uint32_t l = 0; l < d; ++l) to[l] *= scale;
    }
}

// The centres of `num_buckets` buckets, row by row, with their squared lengths and their columns
// for tile_products.
class bucket_centres {
public:
    bucket_centres(const point_set& set, std::size_t num_buckets) : set_(set), num_buckets_(num_buckets) {}

    const float* centre(std::size_t c) const noexcept { return centres_.data() + c * set_.num_dimensions; }

    // k-means: centres start at distinct points drawn for the seed and move to the mean of the
    // sample points nearest to them, `rounds` rounds. Sums run in point order, in double.
    void choose(const matkit_routines& matkit, std::uint64_t seed, std::uint32_t sample_per_bucket, std::uint32_t rounds,
                std::uint32_t num_shares, interrupt_channel& channel) {
        const std::size_t n = set_.num_points, m = num_buckets_;
        const std::uint32_t d = set_.num_dimensions;
        const std::size_t sample_size = std::min(n, std::max<std::size_t>(m, m * sample_per_bucket));
        // The first sample_size of a random order of the points; its first m are the centres.
        std::vector<std::uint32_t> sample(n);
        std::iota(sample.begin(), sample.end(), 0u);
        std::uint64_t state = matkit.srand(splitmix64(seed));
        for (std::size_t t = 0; t < sample_size; ++t) {
            const std::size_t pick = t + matkit.randint(static_cast<std::uint32_t>(n - t), &state);
            std::swap(sample[t], sample[pick]);
        }
        sample.resize(sample_size);
        sample.shrink_to_fit();
        centres_.resize(m * d);
        for (std::size_t c = 0; c < m; ++c) copy_centred_point(set_, sample[c], centres_.data() + c * d);
        measure();
        if (m == 1) return;
        std::vector<std::uint32_t> nearest(sample_size);
        std::vector<double> sums(m * d);
        std::vector<std::uint32_t> counts(m);
        std::vector<float> point(d);
        for (std::uint32_t round = 0; round < rounds && !channel.poll(); ++round) {
            nearest_centres(0, sample_size, nearest.data(), 1, num_shares, sample.data());
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(counts.begin(), counts.end(), 0u);
            for (std::size_t t = 0; t < sample_size; ++t) {
                copy_centred_point(set_, sample[t], point.data());
                double* sum = sums.data() + std::size_t{nearest[t]} * d;
                for (std::uint32_t l = 0; l < d; ++l) sum[l] += point[l];
                ++counts[nearest[t]];
            }
            for (std::size_t c = 0; c < m; ++c)
                if (counts[c])
                    for (std::uint32_t l = 0; l < d; ++l)
                        centres_[c * d + l] = static_cast<float>(sums[c * d + l] / counts[c]);
            measure();
        }
    }

    // The `num_nearest` nearest centres of `points[from, to)` (numbers `rows`, or the range
    // itself when null) in order of (key, centre) into `nearest`. Pieces of fixed shape whatever
    // the team, so that every point gets the same products.
    void nearest_centres(std::size_t from, std::size_t to, std::uint32_t* nearest, std::uint32_t num_nearest,
                         std::uint32_t num_shares, const std::uint32_t* rows = nullptr) const {
        const std::uint32_t d = set_.num_dimensions;
        const auto m = static_cast<std::uint32_t>(num_buckets_);
        constexpr std::uint32_t ROWS = 64;
        const std::size_t count = to - from, num_pieces = (count + ROWS - 1) / ROWS;
        share_counter pieces;
        run_shares(num_shares, [&](std::uint32_t) {
            std::vector<float> block(std::size_t{ROWS} * d), keys(std::size_t{ROWS} * m);
            std::vector<float> best_keys(std::max(num_nearest, simd::width16)), packed(m + simd::width16);
            std::vector<std::uint32_t> best_centres(simd::width16), packed_centres(m + simd::width16);
            pieces.for_each(static_cast<std::uint32_t>(num_pieces), [&](std::uint32_t piece) {
                const std::size_t begin = from + std::size_t{piece} * ROWS;
                const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(ROWS, to - begin));
                for (std::uint32_t r = 0; r < size; ++r)
                    copy_centred_point(set_, rows ? rows[begin + r] : begin + r, block.data() + std::size_t{r} * d);
                tile_products(block.data(), size, d, columns_.data(), columns_stride(m), lengths_.data(), m, keys.data(), m);
                for (std::uint32_t r = 0; r < size; ++r) {
                    const float* row = keys.data() + std::size_t{r} * m;
                    std::uint32_t* best = nearest + (begin + r) * num_nearest;
                    const float bound = num_nearest <= simd::width16 ? bucket_detail::sixteenth_bound(row, m) : NO_DISTANCE;
                    if (bound < NO_DISTANCE) {
                        sixteen_smallest(row, m, bound, best_keys.data(), best_centres.data(), packed.data(),
                                         packed_centres.data());
                        std::copy_n(best_centres.data(), num_nearest, best);
                        continue;
                    }
                    // By key alone: offered in centre order, the lower centre stays first on ties.
                    top_k_list list{best_keys.data(), best, num_nearest};
                    // Sixteen centres at a time against the list's last key pass over nearly all.
                    std::uint32_t c = 0;
                    for (; c + simd::width16 <= m; c += simd::width16) {
                        simd::lanes16 keys16;
                        simd::load16(keys16, row + c);
                        for (std::uint32_t hits = simd::at_most16(keys16, list.bound()); hits; hits &= hits - 1) {
                            const std::uint32_t t = c + static_cast<std::uint32_t>(__builtin_ctz(hits));
                            list.insert(row[t], t);
                        }
                    }
                    for (; c < m; ++c) list.insert(row[c], c);
                }
            });
        });
    }

private:
    const point_set& set_;
    std::size_t num_buckets_;
    std::vector<float> centres_;  // num_buckets_ x d
    std::vector<float> lengths_;  // their squared lengths
    std::vector<float> columns_;  // the centres dimension by dimension

    // The centres' squared lengths and their columns for tile_products, zero past the last.
    void measure() {
        const std::uint32_t d = set_.num_dimensions;
        const std::uint32_t stride = columns_stride(static_cast<std::uint32_t>(num_buckets_));
        lengths_.assign(stride, 0.0f);
        columns_.assign(std::size_t{stride} * d, 0.0f);
        for (std::size_t c = 0; c < num_buckets_; ++c) {
            const float* x = centres_.data() + c * d;
            lengths_[c] = static_cast<float>(dot(x, x, d));
            for (std::uint32_t l = 0; l < d; ++l) columns_[std::size_t{l} * stride + c] = x[l];
        }
    }
};

}  // namespace quorix::neighbors
