// quorix/neighbors/kernels/descent.hpp: approximate k nearest neighbours by neighbour descent:
// from random neighbours, every round joins each point's candidate neighbours with one another and
// keeps the nearest, until hardly anything changes. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "frame/interrupt.hpp"
#include "frame/parallel.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/exact.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/routines.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix::neighbors {

// Settings of a descent; the defaults are the documented ones. A wider graph than k costs time
// but lifts recall most: k + 20 reaches 0.99 at k = 15 on 50 principal components of clustered cells.
struct descent_settings {
    std::uint32_t extra_neighbors = 20;  // the graph keeps k + this many (at most n - 1) while it improves
    std::uint32_t max_candidates = 0;    // per point and round, new and old each; 0: the graph's width
    std::uint32_t max_rounds = 30;
    std::uint32_t num_trees = 4;         // random projection trees whose leaves seed the graph
    double min_change = 0.001;           // stop when fewer than this share of entries is new
};

namespace descent_detail {

inline constexpr std::uint32_t NEW = 0x80000000u;  // flag of an entry that has not yet been joined
inline constexpr std::uint32_t INDEX = 0x7fffffffu;
inline std::uint32_t number(std::uint32_t stored) noexcept { return stored & INDEX; }

inline std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Squared Euclidean distance or cosine distance in float32 over sixteen lanes (no fused
// multiply-add, a fixed order): the same value on both levels, and the same for (a, b) and (b, a).
inline constexpr std::uint32_t FAST_LANES = 16;
inline float lane_total(const float (&lanes)[FAST_LANES]) noexcept {
    float half[8];
    for (int t = 0; t < 8; ++t) half[t] = lanes[t] + lanes[t + 8];
    return ((half[0] + half[4]) + (half[2] + half[6])) + ((half[1] + half[5]) + (half[3] + half[7]));
}
inline float fast_squared_distance(const float* a, const float* b, std::uint32_t d) noexcept {
    float lanes[FAST_LANES] = {};
    std::uint32_t l = 0;
    for (; l + FAST_LANES <= d; l += FAST_LANES) {
        for (std::uint32_t t = 0; t < FAST_LANES; ++t) {
            const float difference = a[l + t] - b[l + t];
            lanes[t] += difference * difference;
        }
    }
    for (std::uint32_t t = 0; l < d; ++l, ++t) {
        const float difference = a[l] - b[l];
        lanes[t] += difference * difference;
    }
    return lane_total(lanes);
}
inline float fast_dot(const float* a, const float* b, std::uint32_t d) noexcept {
    float lanes[FAST_LANES] = {};
    std::uint32_t l = 0;
    for (; l + FAST_LANES <= d; l += FAST_LANES)
        for (std::uint32_t t = 0; t < FAST_LANES; ++t) lanes[t] += a[l + t] * b[l + t];
    for (std::uint32_t t = 0; l < d; ++l, ++t) lanes[t] += a[l] * b[l];
    return lane_total(lanes);
}

// A proposed entry: `target` may gain `other` at `key`.
struct proposal {
    std::uint32_t target, other;
    float key;
};

}  // namespace descent_detail

class descent {
public:
    descent(const point_set& set, neighbor_rows out, const matkit_routines& matkit, std::uint64_t seed,
            const descent_settings& settings)
        : set_(set), out_(out), matkit_(matkit), seed_(seed), settings_(settings) {
        const std::size_t n = set.num_points;
        width_ = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, std::size_t{out.k} + settings.extra_neighbors));
        candidates_ = settings.max_candidates ? std::min(settings.max_candidates, width_) : width_;
        graph_indices_.resize(n * width_);
        graph_keys_.resize(n * width_);
        new_candidates_.resize(n * candidates_);
        old_candidates_.resize(n * candidates_);
        new_priorities_.resize(n * candidates_);
        old_priorities_.resize(n * candidates_);
        new_counts_.resize(n);
        old_counts_.resize(n);
        new_last_.resize(n);
        old_last_.resize(n);
        leaf_size_ = std::max<std::uint32_t>(32, width_ + 5);
        tree_orders_.resize(settings.num_trees);
        tree_leaves_.resize(settings.num_trees);
    }

    // The whole descent on a team of num_threads; stops early (rows incomplete) on an interrupt.
    void run(std::uint32_t num_threads, interrupt_channel& channel) {
        const std::size_t n = set_.num_points;
        const int team = team_size(num_threads);
        const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(team, n)));
        // Each share of the sampling reads the whole graph: a few shares keep that cost down.
        const std::uint32_t sample_shares = std::min<std::uint32_t>(num_shares, 8);
        std::vector<std::vector<descent_detail::proposal>> proposals(static_cast<std::size_t>(team));
        first_error errors;
        std::size_t num_new = 0;
        bool done = false;
#pragma omp parallel num_threads(team)
        {
            auto& own = proposals[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
            for (std::size_t i = 0; i < n; ++i) start_row(i);
#pragma omp for schedule(dynamic, 1)
            for (std::uint32_t tree = 0; tree < settings_.num_trees; ++tree) errors.run([&] { build_tree(tree); });
            // Leaf mates as proposals, a few leaves at a time.
            for (std::uint32_t tree = 0; tree < settings_.num_trees; ++tree) {
                const auto& leaves = tree_leaves_[tree];
                const std::size_t leaves_per_block = std::max<std::size_t>(1, JOIN_BLOCK / leaf_size_);
                for (std::size_t first = 0; first < leaves.size(); first += leaves_per_block) {
                    own.clear();
                    const std::size_t last = std::min(leaves.size(), first + leaves_per_block);
#pragma omp for schedule(dynamic, 4)
                    for (std::size_t leaf = first; leaf < last; ++leaf)
                        errors.run([&] { join_leaf(tree_orders_[tree].data(), leaves[leaf], own); });
                    apply(proposals, num_shares);
                }
            }
            for (std::uint32_t round = 0; round < settings_.max_rounds && !done; ++round) {
                // Candidates of every point: each share fills the rows it owns from the whole graph.
#pragma omp for schedule(static)
                for (std::uint32_t share = 0; share < sample_shares; ++share) {
                    if (!channel.poll()) sample_candidates(block_of(n, share, sample_shares), round);
                }
#pragma omp for schedule(static)
                for (std::uint32_t share = 0; share < num_shares; ++share) age_entries(block_of(n, share, num_shares));
                for (std::size_t begin = 0; begin < n; begin += JOIN_BLOCK) {
                    const std::size_t end = std::min(n, begin + JOIN_BLOCK);
                    own.clear();
#pragma omp for schedule(dynamic, 64)
                    for (std::size_t p = begin; p < end; ++p) {
                        if (errors.failed() || channel.seen()) continue;
                        errors.run([&] { join(p, own); });
                    }
                    apply(proposals, num_shares);
                }
#pragma omp single
                {
                    num_new = 0;
                    for (std::size_t e = 0; e < graph_indices_.size(); ++e)
                        num_new += (graph_indices_[e] & descent_detail::NEW) != 0;
                    done = errors.failed() || channel.poll() ||
                           static_cast<double>(num_new) <= settings_.min_change * static_cast<double>(graph_indices_.size());
                }
            }
#pragma omp for schedule(static)
            for (std::size_t i = 0; i < n; ++i) sort_graph_row(i);
#pragma omp for schedule(dynamic, 256)
            for (std::size_t i = 0; i < n; ++i) {
                if (!channel.seen()) finish_row(i);
            }
        }
        errors.rethrow_if_any();
    }

private:
    // Points whose joins are proposed together before the proposals apply: bounds the proposals held.
    static constexpr std::size_t JOIN_BLOCK = 2048;
    static constexpr std::uint32_t EMPTY = descent_detail::INDEX;

    const point_set& set_;
    neighbor_rows out_;
    const matkit_routines& matkit_;
    std::uint64_t seed_;
    descent_settings settings_;
    std::uint32_t width_ = 0, candidates_ = 0;
    std::vector<std::uint32_t> graph_indices_;  // per point `width_` entries, a max-heap; bit 31 flags new
    std::vector<float> graph_keys_;             // fast distances of the entries
    // Per point `candidates_` numbers with their priorities, and where the last in (priority,
    // number) order sits once the list is full.
    std::vector<std::uint32_t> new_candidates_, old_candidates_, new_priorities_, old_priorities_;
    std::vector<std::uint32_t> new_counts_, old_counts_, new_last_, old_last_;
    std::uint32_t leaf_size_ = 0;
    std::vector<std::vector<std::uint32_t>> tree_orders_;  // per tree, the points leaf after leaf
    std::vector<std::vector<block>> tree_leaves_;

    float fast_distance(std::size_t a, std::size_t b) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        if (set_.metric == metric::euclidean) return descent_detail::fast_squared_distance(set_.row(a), set_.row(b), d);
        return 1.0f - descent_detail::fast_dot(set_.row(a), set_.row(b), d) *
                          (set_.inverse_lengths[a] * set_.inverse_lengths[b]);
    }

    // Random neighbours, distinct and never the point itself, from the point's own generator.
    void start_row(std::size_t i) noexcept {
        std::uint32_t* indices = graph_indices_.data() + i * width_;
        float* keys = graph_keys_.data() + i * width_;
        std::fill_n(indices, width_, EMPTY);
        std::fill_n(keys, width_, NO_DISTANCE);
        std::uint64_t state = matkit_.srand(descent_detail::mix(seed_ ^ descent_detail::mix(i)));
        const auto n = static_cast<std::uint32_t>(set_.num_points);
        for (std::uint32_t filled = 0; filled < width_;) {
            const std::uint32_t j = matkit_.randint(n, &state);
            if (j == i || contains(indices, j)) continue;
            ++filled;
            offer(matkit_, indices, keys, width_, j | descent_detail::NEW, fast_distance(i, j), descent_detail::number);
        }
    }

    bool contains(const std::uint32_t* indices, std::uint32_t j) const noexcept {
        for (std::uint32_t t = 0; t < width_; ++t)
            if (descent_detail::number(indices[t]) == j) return true;
        return false;
    }

    void offer_entry(std::uint32_t target, std::uint32_t other, float key) noexcept {
        std::uint32_t* indices = graph_indices_.data() + std::size_t{target} * width_;
        float* keys = graph_keys_.data() + std::size_t{target} * width_;
        if (!(key <= keys[0]) || contains(indices, other)) return;
        offer(matkit_, indices, keys, width_, other | descent_detail::NEW, key, descent_detail::number);
    }

    // The priority of pair {a, b} in a round: a hash, the same from both ends.
    std::uint32_t priority(std::uint32_t a, std::uint32_t b, std::uint32_t round) const noexcept {
        const std::uint64_t low = std::min(a, b), high = std::max(a, b);
        return static_cast<std::uint32_t>(
            descent_detail::mix(descent_detail::mix(seed_ + round) ^ (high << 32 | low)) >> 32);
    }

    // Keeps the `candidates_` entries of smallest (priority, number) of a list.
    void add_candidate(std::uint32_t* list, std::uint32_t* priorities, std::uint32_t& count, std::uint32_t& last,
                       std::uint32_t owner, std::uint32_t j, std::uint32_t round) const noexcept {
        const std::uint32_t p = priority(owner, j, round);
        const auto after = [&](std::uint32_t pa, std::uint32_t a, std::uint32_t pb, std::uint32_t b) noexcept {
            return pa != pb ? pa > pb : a > b;
        };
        if (count == candidates_ && !after(priorities[last], list[last], p, j)) return;
        for (std::uint32_t t = 0; t < count; ++t)
            if (list[t] == j) return;
        std::uint32_t slot = count < candidates_ ? count++ : last;
        list[slot] = j;
        priorities[slot] = p;
        if (count < candidates_) return;
        last = 0;
        for (std::uint32_t t = 1; t < count; ++t)
            if (after(priorities[t], list[t], priorities[last], list[last])) last = t;
    }

    // New and old candidates of the rows in `rows`: each entry i -> j offers j to i and i to j.
    void sample_candidates(block rows, std::uint32_t round) noexcept {
        for (std::size_t i = rows.begin; i < rows.end; ++i) new_counts_[i] = old_counts_[i] = 0;
        const std::size_t n = set_.num_points;
        const auto add = [&](std::size_t row, std::uint32_t j, bool is_new) {
            const std::size_t at = row * candidates_;
            if (is_new)
                add_candidate(new_candidates_.data() + at, new_priorities_.data() + at, new_counts_[row], new_last_[row],
                              static_cast<std::uint32_t>(row), j, round);
            else
                add_candidate(old_candidates_.data() + at, old_priorities_.data() + at, old_counts_[row], old_last_[row],
                              static_cast<std::uint32_t>(row), j, round);
        };
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t* indices = graph_indices_.data() + i * width_;
            const bool own_row = i >= rows.begin && i < rows.end;
            for (std::uint32_t t = 0; t < width_; ++t) {
                const std::uint32_t j = descent_detail::number(indices[t]);
                if (j == EMPTY) continue;
                const bool is_new = (indices[t] & descent_detail::NEW) != 0;
                if (own_row) add(i, j, is_new);
                if (j >= rows.begin && j < rows.end) add(j, static_cast<std::uint32_t>(i), is_new);
            }
        }
    }

    // Entries taken as new candidates are joined this round: from now on they are old. Runs after
    // every row's candidates are sampled, which reads the flags of all rows.
    void age_entries(block rows) noexcept {
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            std::uint32_t* indices = graph_indices_.data() + i * width_;
            const std::uint32_t* list = new_candidates_.data() + i * candidates_;
            for (std::uint32_t t = 0; t < width_; ++t) {
                if (!(indices[t] & descent_detail::NEW)) continue;
                if (std::find(list, list + new_counts_[i], descent_detail::number(indices[t])) != list + new_counts_[i])
                    indices[t] &= descent_detail::INDEX;
            }
        }
    }

    // One random projection tree: splits a range of points by the hyperplane halfway between two
    // of its points (for cosine, between their directions) until a range holds at most leaf_size_
    // points. Every split draws from a generator seeded by the tree and the range, so the tree is
    // the same whichever thread builds it.
    void build_tree(std::uint32_t tree) {
        const std::size_t n = set_.num_points;
        const std::uint32_t d = set_.num_dimensions;
        auto& order = tree_orders_[tree];
        auto& leaves = tree_leaves_[tree];
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        leaves.clear();
        std::vector<float> normal(d);
        std::vector<std::uint8_t> sides;
        std::vector<block> pending{{0, n}};
        while (!pending.empty()) {
            const block range = pending.back();
            pending.pop_back();
            const std::size_t size = range.end - range.begin;
            if (size <= leaf_size_) {
                leaves.push_back(range);
                continue;
            }
            std::uint64_t state = matkit_.srand(descent_detail::mix(seed_ ^ descent_detail::mix(
                (std::uint64_t{tree} << 48) ^ (std::uint64_t{range.begin} << 24) ^ range.end)));
            const std::uint32_t a = order[range.begin + matkit_.randint(static_cast<std::uint32_t>(size), &state)];
            std::uint32_t b = order[range.begin + matkit_.randint(static_cast<std::uint32_t>(size - 1), &state)];
            if (b == a) b = order[range.end - 1];
            const float* x = set_.row(a);
            const float* y = set_.row(b);
            float offset = 0.0f;
            if (set_.metric == metric::euclidean) {
                for (std::uint32_t l = 0; l < d; ++l) normal[l] = x[l] - y[l];
                for (std::uint32_t l = 0; l < d; ++l) offset += normal[l] * ((x[l] + y[l]) * 0.5f);
            } else {
                const float sa = set_.inverse_lengths[a], sb = set_.inverse_lengths[b];
                for (std::uint32_t l = 0; l < d; ++l) normal[l] = x[l] * sa - y[l] * sb;
            }
            const auto middle = std::partition(order.begin() + static_cast<std::ptrdiff_t>(range.begin),
                                               order.begin() + static_cast<std::ptrdiff_t>(range.end), [&](std::uint32_t i) {
                                                   return descent_detail::fast_dot(set_.row(i), normal.data(), d) > offset;
                                               });
            std::size_t split = static_cast<std::size_t>(middle - order.begin());
            // Everything on one side (duplicates, or a degenerate plane): halve the range as it is.
            if (split == range.begin || split == range.end) split = range.begin + size / 2;
            pending.push_back({split, range.end});
            pending.push_back({range.begin, split});
        }
    }

    // Applies every thread's proposals; each share takes those of the rows it owns. The rows end
    // up the same whatever the order, so neither the team nor the schedule shows in the result.
    // Call inside the region; ends with a barrier.
    void apply(const std::vector<std::vector<descent_detail::proposal>>& proposals, std::uint32_t num_shares) noexcept {
        const std::size_t n = set_.num_points;
#pragma omp for schedule(static)
        for (std::uint32_t share = 0; share < num_shares; ++share) {
            const block rows = block_of(n, share, num_shares);
            for (const auto& list : proposals)
                for (const auto& entry : list)
                    if (entry.target >= rows.begin && entry.target < rows.end) offer_entry(entry.target, entry.other, entry.key);
        }
    }

    // Every pair of one leaf, kept as in join().
    void join_leaf(const std::uint32_t* order, block leaf, std::vector<descent_detail::proposal>& own) {
        for (std::size_t s = leaf.begin; s < leaf.end; ++s)
            for (std::size_t t = s + 1; t < leaf.end; ++t) propose(order[s], order[t], own);
    }

    void propose(std::uint32_t a, std::uint32_t b, std::vector<descent_detail::proposal>& own) {
        if (a == b) return;
        const float key = fast_distance(a, b);
        if (key <= graph_keys_[std::size_t{a} * width_]) own.push_back({a, b, key});
        if (key <= graph_keys_[std::size_t{b} * width_]) own.push_back({b, a, key});
    }

    // Pairs among p's new candidates and between its new and old ones, kept when they could enter
    // either end's row as the graph stands before this block's proposals apply.
    void join(std::size_t p, std::vector<descent_detail::proposal>& own) {
        const std::uint32_t* fresh = new_candidates_.data() + p * candidates_;
        const std::uint32_t* old = old_candidates_.data() + p * candidates_;
        const std::uint32_t num_fresh = new_counts_[p], num_old = old_counts_[p];
        const auto consider = [&](std::uint32_t a, std::uint32_t b) { propose(a, b, own); };
        for (std::uint32_t s = 0; s < num_fresh; ++s) {
            for (std::uint32_t t = s + 1; t < num_fresh; ++t) consider(fresh[s], fresh[t]);
            for (std::uint32_t t = 0; t < num_old; ++t) consider(fresh[s], old[t]);
        }
    }

    void sort_graph_row(std::size_t i) noexcept {
        sort_row(matkit_, graph_indices_.data() + i * width_, graph_keys_.data() + i * width_, width_,
                 descent_detail::number);
    }

    // The output row of point i: the k nearest by the reported distance, then index, among its
    // graph entries and their nearest entries (neighbours of neighbours, which the descent may
    // have missed). Reads the sorted graph, writes only row i of the output.
    void finish_row(std::size_t i) noexcept {
        const std::uint32_t k = out_.k;
        std::uint32_t* indices = out_.indices + i * k;
        float* distances = out_.distances + i * k;
        std::fill_n(indices, k, NO_INDEX);
        std::fill_n(distances, k, NO_DISTANCE);
        const auto consider = [&](std::uint32_t j) noexcept {
            if (j == EMPTY || j == i) return;
            for (std::uint32_t t = 0; t < k; ++t)
                if (indices[t] == j) return;
            offer(matkit_, indices, distances, k, j, set_.distance(i, j), plain_index);
        };
        const std::uint32_t* row = graph_indices_.data() + i * width_;
        const std::uint32_t hops = std::min(k, width_);
        for (std::uint32_t t = 0; t < width_; ++t) consider(descent_detail::number(row[t]));
        for (std::uint32_t t = 0; t < hops; ++t) {
            const std::uint32_t j = descent_detail::number(row[t]);
            if (j == EMPTY) continue;
            const std::uint32_t* second = graph_indices_.data() + std::size_t{j} * width_;
            for (std::uint32_t u = 0; u < hops; ++u) consider(descent_detail::number(second[u]));
        }
        sort_row(matkit_, indices, distances, k, plain_index);
    }

};

}  // namespace quorix::neighbors
