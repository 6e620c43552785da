// quorix/neighbors/kernels/buckets.hpp: approximate k nearest neighbours by buckets: k-means
// centres split the points into buckets of a few hundred (centres.hpp), and each point is
// compared, by matrix-product tiles, with the members of the buckets of its nearest centres
// (joins.hpp). The driver of a search. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/splitmix.hpp"
#include "neighbors/kernels/centres.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/exact.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/joins.hpp"
#include "neighbors/kernels/routines.hpp"
#include "neighbors/kernels/top_k.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace quorix::neighbors {

// Settings of a bucket search; the defaults are the documented ones.
struct bucket_settings {
    std::uint32_t bucket_size = 500;       // points per bucket on average (at least 8 k)
    // Nearest buckets whose members every point meets: `probes` up to `buckets_at_probes` buckets,
    // then growing as the number of buckets to the power `probe_growth`. With more buckets a
    // point's true neighbours spread over more of them: at 2,000 buckets (a million points) 16
    // probes find 96% of the neighbours, 32 find 99.4%.
    std::uint32_t probes = 16;
    std::uint32_t buckets_at_probes = 600;
    double probe_growth = 0.6;
    // Of those, a point meets another bucket only when the hyperplane halfway between that
    // bucket's centre and its own lies within `reach` times its k-th distance within its own
    // bucket: all of that bucket's members lie beyond the plane. A point deep inside its bucket
    // then meets a few buckets, one near a boundary all of its nearest; at 300,000 points this
    // leaves 10 of 16 on average and nearly a quarter fewer pairs for about the same recall.
    // Not when the nearest are all the buckets, where the search stays exact.
    double reach = 0.3;
    // Probe ranks whose query lists exist at once: the ranks a point left out thin the lists, and
    // thin lists make small tiles.
    std::uint32_t ranks_per_pass = 16;
    std::uint32_t sample_per_bucket = 64;  // points per centre that the k-means rounds look at
    std::uint32_t rounds = 2;              // k-means rounds
};

// The output rows are the heaps of the search, keyed by the fast key (distance.hpp) until the
// last step measures the reported distances. What is offered to a row depends only on the seed,
// so the result is the same on any team.
class bucket_search {
public:
    bucket_search(const point_set& set, neighbor_rows out, const matkit_routines& matkit, std::uint64_t seed,
                  const bucket_settings& settings)
        : set_(set), out_(out), matkit_(matkit), seed_(seed), settings_(settings), num_buckets_(bucket_count(set.num_points, out.k, settings)), probes_(probe_count(num_buckets_, settings)), centres_(set, num_buckets_), joins_(set, out, matkit) {}

    void run(std::uint32_t num_threads, interrupt_channel& channel) {
        const std::size_t n = set_.num_points;
        const int team = team_size(num_threads);
        const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(team, n)));
        centres_.choose(matkit_, seed_, settings_.sample_per_bucket, settings_.rounds, num_shares, channel);
        if (channel.poll()) return;
        probe_table probes{std::vector<std::uint32_t>(n * probes_), probes_};
        centres_.nearest_centres(0, n, probes.nearest.data(), probes_, num_shares);
        if (channel.poll()) return;
        bucket_lists members;
        list_buckets(probes, 0, 1, members);
        std::vector<tile_scratch> scratches(static_cast<std::size_t>(team), tile_scratch(set_.num_dimensions, out_.k));
        run_shares(num_shares, [&](std::uint32_t share) {
            const block rows = block_of(n, share, num_shares);
            for (std::size_t i = rows.begin; i < rows.end; ++i) joins_.clear_row(i);
        });
        // Every bucket within itself first: rows then hold near neighbours, and their worst keys
        // turn away most pairs of the other buckets before they are measured. The other buckets
        // follow nearest first, a few ranks of probes at a time, so that only their query lists
        // are held.
        join_each_bucket(
            [&](std::uint32_t c) { return members.size(c) * members.size(c); }, scratches, team, channel,
            [&](std::uint32_t c, tile_scratch& scratch) { joins_.join_own_bucket(c, members, scratch); });
        if (channel.poll()) return;
        if (probes_ < num_buckets_) narrow_probes(probes, members, num_shares);
        const std::uint32_t step = std::max(1u, settings_.ranks_per_pass);
        bucket_lists queries;
        for (std::uint32_t first = 1; first < probes_ && !channel.poll(); first += step) {
            list_buckets(probes, first, std::min(probes_, first + step), queries, &members);
            std::size_t most_queries = 0;
            for (std::size_t c = 0; c < num_buckets_; ++c) most_queries = std::max(most_queries, queries.size(c));
            for (tile_scratch& scratch : scratches)
                if (scratch.rest.size() < most_queries) scratch.rest.resize(most_queries);
            join_each_bucket(
                [&](std::uint32_t c) { return members.size(c) * queries.size(c); }, scratches, team, channel,
                [&](std::uint32_t c, tile_scratch& scratch) {
                    joins_.join_other_buckets(c, members, queries, probes, scratch);
                });
        }
        if (channel.poll()) return;
        probes = {};
        std::vector<std::uint32_t> found_rows(static_cast<std::size_t>(team) * out_.k);
        // Bucket by bucket: the rows of a bucket measure much the same points, which stay in cache.
        share_counter buckets;
#pragma omp parallel num_threads(team)
        {
            std::uint32_t* found = found_rows.data() + static_cast<std::size_t>(omp_get_thread_num()) * out_.k;
            buckets.for_each(static_cast<std::uint32_t>(num_buckets_), [&](std::uint32_t c) {
                for (std::size_t at = members.offsets[c]; at < members.offsets[c + 1]; ++at) {
                    fill_row(members.entries[at]);
                    finish_row(members.entries[at], found);
                }
            });
        }
    }

private:
    using tile_scratch = bucket_joins::tile_scratch;

    const point_set& set_;
    neighbor_rows out_;
    const matkit_routines& matkit_;
    std::uint64_t seed_;
    bucket_settings settings_;
    std::size_t num_buckets_;
    std::uint32_t probes_;  // nearest buckets per point, its own among them
    bucket_centres centres_;
    bucket_joins joins_;

    static std::size_t bucket_count(std::size_t n, std::uint32_t k, const bucket_settings& settings) noexcept {
        const std::size_t size = std::max<std::size_t>(settings.bucket_size, std::size_t{8} * k);
        return std::clamp<std::size_t>((n + size / 2) / size, 1, n);
    }

    static std::uint32_t probe_count(std::size_t num_buckets, const bucket_settings& settings) noexcept {
        const double growth = std::pow(std::max(1.0, static_cast<double>(num_buckets) / std::max(1u, settings.buckets_at_probes)),
                                       settings.probe_growth);
        const auto wanted = static_cast<std::size_t>(std::ceil(std::max(1u, settings.probes) * growth - 1e-9));
        return static_cast<std::uint32_t>(std::min(wanted, num_buckets));
    }

    // Leaves out the probes whose plane lies beyond `reach` times the row's worst distance, after
    // every bucket within itself so that the rows are the same on any team. Rows that could not
    // fill in their own bucket keep all their probes. Bucket by bucket, whose members share the
    // distances from their centre to the others.
    void narrow_probes(probe_table& probes, const bucket_lists& members, std::uint32_t num_shares) const {
        const std::uint32_t d = set_.num_dimensions;
        // The cosine key is half the squared distance of the points scaled to length 1, where the centres are.
        const float scale = set_.metric == metric::euclidean ? 1.0f : 2.0f;
        const auto reach = static_cast<float>(settings_.reach);
        share_counter buckets;
        run_shares(num_shares, [&](std::uint32_t) {
            std::vector<float> point(d), apart(num_buckets_);
            buckets.for_each(static_cast<std::uint32_t>(num_buckets_), [&](std::uint32_t a) {
                std::fill(apart.begin(), apart.end(), -1.0f);  // not measured yet
                const float* own = centres_.centre(a);
                for (std::size_t at = members.offsets[a]; at < members.offsets[a + 1]; ++at) {
                    const std::size_t i = members.entries[at];
                    const float radius = reach * std::sqrt(std::max(0.0f, scale * out_.distances[i * out_.k]));
                    if (!(radius < NO_DISTANCE)) continue;
                    copy_centred_point(set_, i, point.data());
                    std::uint32_t* row = probes.row(i);
                    const float to_own = fast_squared_distance(point.data(), own, d);
                    for (std::uint32_t t = 1; t < probes_; ++t) {
                        // The plane halfway between centres a and b lies (|x - b|^2 - |x - a|^2) / (2 |a - b|) from x.
                        const std::uint32_t b = row[t];
                        const float* other = centres_.centre(b);
                        const float rise = fast_squared_distance(point.data(), other, d) - to_own;
                        if (apart[b] < 0.0f) apart[b] = std::sqrt(fast_squared_distance(own, other, d));
                        if (rise > 2.0f * radius * apart[b]) row[t] = probe_table::SKIPPED;
                    }
                }
            });
        });
    }

    // The points of every bucket from bucket numbers [first, last) of every point, in point order,
    // or with `by_bucket` (the buckets' own lists) by the point's own bucket, then in point order.
    void list_buckets(const probe_table& probes, std::uint32_t first, std::uint32_t last, bucket_lists& lists,
                      const bucket_lists* by_bucket = nullptr) const {
        const std::size_t n = set_.num_points;
        lists.offsets.assign(num_buckets_ + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t* row = probes.row(i);
            for (std::uint32_t t = first; t < last; ++t)
                if (row[t] != probe_table::SKIPPED) ++lists.offsets[row[t] + 1];
        }
        std::partial_sum(lists.offsets.begin(), lists.offsets.end(), lists.offsets.begin());
        lists.entries.resize(lists.offsets.back());
        std::vector<std::size_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
        for (std::size_t at = 0; at < n; ++at) {
            const std::size_t i = by_bucket ? by_bucket->entries[at] : at;
            const std::uint32_t* row = probes.row(i);
            for (std::uint32_t t = first; t < last; ++t)
                if (row[t] != probe_table::SKIPPED) lists.entries[next[row[t]]++] = static_cast<std::uint32_t>(i);
        }
    }

    // join(c, scratch) for every bucket c, on the team, the costliest first so that no thread is
    // left with a large one at the end.
    template <class Cost, class Join>
    void join_each_bucket(const Cost& cost, std::vector<tile_scratch>& scratches, int team, interrupt_channel& channel,
                          const Join& join) {
        std::vector<std::uint32_t> order(num_buckets_);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return cost(a) > cost(b); });
        share_counter counter;
#pragma omp parallel num_threads(team)
        {
            tile_scratch& own = scratches[static_cast<std::size_t>(omp_get_thread_num())];
            counter.for_each(static_cast<std::uint32_t>(num_buckets_), [&](std::uint32_t t) {
                if (!channel.poll()) join(order[t], own);
            });
        }
    }

    // Slots the buckets left empty (a point whose nearest buckets hold fewer than k others) get
    // random points, distinct and never the point itself, from the point's own generator.
    void fill_row(std::size_t i) noexcept {
        const std::uint32_t k = out_.k;
        std::uint32_t* indices = out_.indices + i * k;
        std::uint32_t filled = 0;
        for (std::uint32_t t = 0; t < k; ++t) filled += indices[t] != NO_INDEX;
        if (filled == k) return;
        std::uint64_t state = matkit_.srand(splitmix64(seed_ ^ splitmix64(i)));
        const auto n = static_cast<std::uint32_t>(set_.num_points);
        while (filled < k) {
            const std::uint32_t j = matkit_.randint(n, &state);
            if (j == i || joins_.contains(i, j)) continue;
            ++filled;
            offer(matkit_, indices, out_.distances + i * k, k, j, joins_.key(set_.row(i), set_.row(j), i, j), plain_index);
        }
    }

    // The row again by the reported distances, sorted by (distance, number): they may order it
    // differently from the keys. `found` holds k numbers.
    void finish_row(std::size_t i, std::uint32_t* found) noexcept {
        const std::uint32_t k = out_.k;
        std::copy_n(out_.indices + i * k, k, found);
        // The rows measured next are scattered over the points: ask for all of them at once.
        for (std::uint32_t t = 0; t < k; ++t)
            for (std::uint32_t l = 0; l < set_.num_dimensions; l += 16) __builtin_prefetch(set_.row(found[t]) + l);
        const auto before = [](float a, std::uint32_t a_number, float b, std::uint32_t b_number) {
            return a < b || (a == b && a_number < b_number);
        };
        top_k_list row{out_.distances + i * k, out_.indices + i * k, k};
        for (std::uint32_t t = 0; t < k; ++t) row.insert(set_.distance(i, found[t]), found[t], before);
    }
};

}  // namespace quorix::neighbors
