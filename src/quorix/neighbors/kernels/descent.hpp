// quorix/neighbors/kernels/descent.hpp: approximate k nearest neighbours by neighbour descent:
// random projection trees seed a graph, then every round joins each point's candidate neighbours
// with one another and keeps the nearest, until hardly anything changes. Plain C++ and OpenMP;
// never includes Python.h.
#pragma once

#include "frame/interrupt.hpp"
#include "frame/parallel.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/exact.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/routines.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorix::neighbors {

// Settings of a descent; the defaults are the documented ones.
struct descent_settings {
    // The graph keeps this many times k entries (at most n - 1) while it improves: the width,
    // more than the candidates of a round, is what brings the recall to 0.99.
    std::uint32_t width_per_k = 2;
    std::uint32_t candidates_per_k = 3;  // per point and round, new and old each
    std::uint32_t max_rounds = 20;
    std::uint32_t num_trees = 8;         // random projection trees whose leaves seed the graph
    std::uint32_t leaf_size = 128;       // most points of a leaf
    std::uint32_t num_blocks = 16;       // rows whose candidates are sampled and joined at a time
    double min_change = 0.001;           // stop when a round brings fewer than this share of entries
    std::uint32_t hops = 8;              // the output also looks at this many nearest of this many nearest
};

namespace descent_detail {

inline constexpr std::uint32_t NEW = 0x80000000u;    // the entry has not yet been joined
inline constexpr std::uint32_t FRESH = 0x40000000u;  // the entry came in during the current round
inline constexpr std::uint32_t INDEX = 0x3fffffffu;
inline std::uint32_t number(std::uint32_t stored) noexcept { return stored & INDEX; }

inline std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Squared Euclidean distance or dot product in float32 over sixteen lanes (no fused multiply-add,
// a fixed order): the same value on both levels, and the same for (a, b) and (b, a).
inline constexpr std::uint32_t FAST_LANES = 16;
// Sixteen float lanes as one value: the compiler keeps it in vector registers on either level.
typedef float lanes16 __attribute__((vector_size(64)));
// Loads and sums go through references: a 64-byte vector passed or returned by value would change
// the calling convention between the two levels.
inline void load16(lanes16& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }
inline float lane_total(const lanes16& v) noexcept {
    float lanes[FAST_LANES];
    std::memcpy(lanes, &v, sizeof lanes);
    float half[8];
    for (int t = 0; t < 8; ++t) half[t] = lanes[t] + lanes[t + 8];
    return ((half[0] + half[4]) + (half[2] + half[6])) + ((half[1] + half[5]) + (half[3] + half[7]));
}
inline float fast_squared_distance(const float* a, const float* b, std::uint32_t d) noexcept {
    lanes16 sum = {};
    std::uint32_t l = 0;
    for (; l + FAST_LANES <= d; l += FAST_LANES) {
        lanes16 x, y;
        load16(x, a + l);
        load16(y, b + l);
        const lanes16 difference = x - y;
        sum += difference * difference;
    }
    for (std::uint32_t t = 0; l < d; ++l, ++t) {
        const float difference = a[l] - b[l];
        sum[t] += difference * difference;
    }
    return lane_total(sum);
}
inline float fast_dot(const float* a, const float* b, std::uint32_t d) noexcept {
    lanes16 sum = {};
    std::uint32_t l = 0;
    for (; l + FAST_LANES <= d; l += FAST_LANES) {
        lanes16 x, y;
        load16(x, a + l);
        load16(y, b + l);
        sum += x * y;
    }
    for (std::uint32_t t = 0; l < d; ++l, ++t) sum[t] += a[l] * b[l];
    return lane_total(sum);
}

// One spin lock per row, a byte each: two threads rarely want the same row at once.
class row_locks {
public:
    explicit row_locks(std::size_t n) : flags_(n, 0) {}
    void lock(std::size_t i) noexcept {
        std::atomic_ref<std::uint8_t> flag(flags_[i]);
        while (flag.exchange(1, std::memory_order_acquire))
            while (flag.load(std::memory_order_relaxed)) _mm_pause();
    }
    void unlock(std::size_t i) noexcept { std::atomic_ref<std::uint8_t>(flags_[i]).store(0, std::memory_order_release); }

private:
    std::vector<std::uint8_t> flags_;
};

}  // namespace descent_detail

// The graph is one flat array of `width` entries per point, each row a max-heap by (key, number)
// whose worst entry sits at its root. Threads offer entries straight into the rows under a lock
// per row. Whatever the order of the offers, a row ends up holding the smallest entries of all it
// was offered, so each phase of the descent leaves the same graph on any team; only what a phase
// offers must not depend on the order, which holds because it reads rows as they stood when the
// phase began (the candidates) or only to skip offers that could not enter (the worst keys).
class descent {
public:
    descent(const point_set& set, neighbor_rows out, const matkit_routines& matkit, std::uint64_t seed,
            const descent_settings& settings)
        : set_(set), out_(out), matkit_(matkit), seed_(seed), settings_(settings), locks_(set.num_points) {
        const std::size_t n = set.num_points;
        width_ = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, std::size_t{out.k} * std::max(1u, settings_.width_per_k)));
        candidates_ = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, std::size_t{out.k} * std::max(1u, settings_.candidates_per_k)));
        leaf_size_ = std::max<std::uint32_t>(8, settings_.leaf_size);
        const std::size_t num_blocks = std::clamp<std::size_t>(settings_.num_blocks, 1, n);
        block_rows_ = (n + num_blocks - 1) / num_blocks;
        graph_indices_.resize(n * width_);
        graph_keys_.resize(n * width_);
    }

    // The whole descent on a team of num_threads; stops early (rows incomplete) on an interrupt.
    void run(std::uint32_t num_threads, interrupt_channel& channel) {
        const std::size_t n = set_.num_points;
        const int team = team_size(num_threads);
        const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(team, n)));
        // Trees are built a team's worth at a time, so that only that many orders are held at once.
        const std::uint32_t num_trees = settings_.num_trees, trees_at_once = std::min<std::uint32_t>(num_trees, num_shares);
        std::vector<std::vector<std::uint32_t>> tree_orders(trees_at_once);
        std::vector<std::vector<block>> tree_leaves(trees_at_once);
        std::vector<leaf_scratch> leaf_scratches(static_cast<std::size_t>(team), leaf_scratch(leaf_size_, set_.num_dimensions));
        const std::uint32_t wide = std::min(width_, out_.k + FINISH_MARGIN);
        std::vector<std::uint32_t> finish_indices(static_cast<std::size_t>(team) * wide);
        std::vector<float> finish_keys(static_cast<std::size_t>(team) * wide);
        first_error errors;
        std::atomic<std::size_t> num_fresh{0};
        bool done = false;
        // Work of uneven cost is handed out on demand: a counter per loop.
        const std::size_t num_row_blocks = (n + block_rows_ - 1) / block_rows_;
        std::vector<share_counter> tree_counters(num_trees), leaf_counters(num_trees),
            join_counters(std::size_t{settings_.max_rounds} * num_row_blocks);
        share_counter finish_counter;
#pragma omp parallel num_threads(team)
        {
            const auto thread = static_cast<std::size_t>(omp_get_thread_num());
            for_each_in_blocks(n, num_shares, [&](std::size_t i) { clear_row(i); });
#pragma omp barrier
            for (std::uint32_t first = 0; first < num_trees; first += trees_at_once) {
                const std::uint32_t batch = std::min(trees_at_once, num_trees - first);
                tree_counters[first].for_each(batch, [&](std::uint32_t t) {
                    errors.run([&] { build_tree(first + t, tree_orders[t], tree_leaves[t]); });
                });
#pragma omp barrier
                for (std::uint32_t t = 0; t < batch && !errors.failed(); ++t) {
                    const auto& leaves = tree_leaves[t];
                    leaf_counters[first + t].for_each_in_pieces(leaves.size(), 4, [&](std::size_t leaf) {
                        if (!channel.seen()) join_leaf(tree_orders[t].data(), leaves[leaf], leaf_scratches[thread]);
                    });
#pragma omp barrier
                }
            }
            for_each_in_blocks(n, num_shares, [&](std::size_t i) { fill_row(i); });
#pragma omp barrier
#pragma omp single
            {
                tree_orders = {};
                tree_leaves = {};
                errors.run([&] { allocate_candidates(); });
                done = errors.failed() || channel.poll();
            }
            for (std::uint32_t round = 0; round < settings_.max_rounds && !done; ++round) {
#pragma omp single
                round_key_ = descent_detail::mix(seed_ + round);
                for (std::size_t begin = 0; begin < n && !done; begin += block_rows_) {
                    const block rows{begin, std::min(n, begin + block_rows_)};
                    // Candidates of the block's rows: each share fills the rows it owns from the whole graph.
                    for_each_share(num_shares, [&](std::uint32_t share) {
                        sample_candidates(rows, share_of(rows, share, num_shares));
                    });
#pragma omp barrier
                    for_each_share(num_shares, [&](std::uint32_t share) {
                        age_entries(rows, share_of(rows, share, num_shares));
                    });
#pragma omp barrier
                    join_counters[round * num_row_blocks + begin / block_rows_].for_each_in_pieces(
                        rows.end - rows.begin, 32, [&](std::size_t p) {
                            if (!channel.seen()) join(rows.begin + p, rows);
                        });
#pragma omp barrier
#pragma omp single
                    done = channel.poll();
                }
#pragma omp single
                num_fresh.store(0, std::memory_order_relaxed);
                for_each_share(num_shares, [&](std::uint32_t share) {
                    num_fresh.fetch_add(take_fresh(block_of(n, share, num_shares)), std::memory_order_relaxed);
                });
#pragma omp barrier
#pragma omp single
                done = done || channel.poll() ||
                       static_cast<double>(num_fresh.load(std::memory_order_relaxed)) <=
                           settings_.min_change * static_cast<double>(graph_indices_.size());
            }
            for_each_in_blocks(n, num_shares, [&](std::size_t i) { sort_graph_row(i); });
#pragma omp barrier
            finish_counter.for_each_in_pieces(n, 256, [&](std::size_t i) {
                if (!channel.seen()) finish_row(i, finish_indices.data() + thread * wide, finish_keys.data() + thread * wide);
            });
        }
        errors.rethrow_if_any();
    }

private:
    static constexpr std::uint32_t EMPTY = descent_detail::INDEX;
    // Entries of the fast key beyond k whose reported distance is measured: rounding may order them
    // differently.
    static constexpr std::uint32_t FINISH_MARGIN = 4;

    const point_set& set_;
    neighbor_rows out_;
    const matkit_routines& matkit_;
    std::uint64_t seed_;
    descent_settings settings_;
    std::uint64_t round_key_ = 0;  // the hash key of the round's candidate priorities
    std::uint32_t width_ = 0, candidates_ = 0, leaf_size_ = 0;
    std::size_t block_rows_ = 0;
    std::vector<std::uint32_t> graph_indices_;  // per point `width_` entries, a max-heap; flags in the top bits
    std::vector<float> graph_keys_;             // fast distances of the entries
    descent_detail::row_locks locks_;
    // Per row of the block at hand, `candidates_` numbers with their priorities, and where the
    // last in (priority, number) order sits once the list is full.
    std::vector<std::uint32_t> new_candidates_, old_candidates_, new_priorities_, old_priorities_;
    std::vector<std::uint32_t> new_counts_, old_counts_, new_last_, old_last_;

    // Made once the trees are gone, whose orders would otherwise add to the peak.
    void allocate_candidates() {
        for (auto* list : {&new_candidates_, &old_candidates_, &new_priorities_, &old_priorities_})
            list->resize(block_rows_ * candidates_);
        for (auto* list : {&new_counts_, &old_counts_, &new_last_, &old_last_}) list->resize(block_rows_);
    }

    static block share_of(block rows, std::uint32_t share, std::uint32_t num_shares) noexcept {
        const block part = block_of(rows.end - rows.begin, share, num_shares);
        return {rows.begin + part.begin, rows.begin + part.end};
    }

    float fast_distance(std::size_t a, std::size_t b) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        if (set_.metric == metric::euclidean) return descent_detail::fast_squared_distance(set_.row(a), set_.row(b), d);
        return 1.0f - descent_detail::fast_dot(set_.row(a), set_.row(b), d) *
                          (set_.inverse_lengths[a] * set_.inverse_lengths[b]);
    }

    void prefetch_row(std::uint32_t i) const noexcept {
        const char* begin = reinterpret_cast<const char*>(set_.row(i));
        const char* end = begin + sizeof(float) * set_.num_dimensions;
        for (const char* line = begin; line < end; line += 64) _mm_prefetch(line, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(graph_keys_.data() + std::size_t{i} * width_), _MM_HINT_T0);
    }

    // The worst key of row i as another thread may be changing it: an old or a new value, both at
    // least the final one, so a skip it decides is one the row would refuse anyway.
    float worst(std::size_t i) noexcept {
        return std::atomic_ref<float>(graph_keys_[i * width_]).load(std::memory_order_relaxed);
    }

    bool contains(const std::uint32_t* indices, std::uint32_t j) const noexcept {
        for (std::uint32_t t = 0; t < width_; ++t)
            if (descent_detail::number(indices[t]) == j) return true;
        return false;
    }

    // Offers `other` at `key` to row `target`; true when it entered.
    bool insert(std::size_t target, std::uint32_t other, float key) noexcept {
        if (!(key <= worst(target))) return false;
        std::uint32_t* indices = graph_indices_.data() + target * width_;
        float* keys = graph_keys_.data() + target * width_;
        locks_.lock(target);
        const bool entered = key <= keys[0] && !contains(indices, other) &&
                             offer(matkit_, indices, keys, width_, other | descent_detail::NEW | descent_detail::FRESH,
                                   key, descent_detail::number);
        locks_.unlock(target);
        return entered;
    }

    void offer_both(std::uint32_t a, std::uint32_t b, float key) noexcept {
        insert(a, b, key);
        insert(b, a, key);
    }

    void clear_row(std::size_t i) noexcept {
        std::fill_n(graph_indices_.data() + i * width_, width_, EMPTY);
        std::fill_n(graph_keys_.data() + i * width_, width_, NO_DISTANCE);
    }

    // Slots the trees left empty (a point in small leaves) get random neighbours, distinct and
    // never the point itself, from the point's own generator. What the trees put in a row is
    // the same on any team, so are the draws that skip it.
    void fill_row(std::size_t i) noexcept {
        std::uint32_t* indices = graph_indices_.data() + i * width_;
        float* keys = graph_keys_.data() + i * width_;
        std::uint32_t filled = 0;
        for (std::uint32_t t = 0; t < width_; ++t) filled += indices[t] != EMPTY;
        if (filled == width_) return;
        std::uint64_t state = matkit_.srand(descent_detail::mix(seed_ ^ descent_detail::mix(i)));
        const auto n = static_cast<std::uint32_t>(set_.num_points);
        while (filled < width_) {
            const std::uint32_t j = matkit_.randint(n, &state);
            if (j == i || contains(indices, j)) continue;
            ++filled;
            offer(matkit_, indices, keys, width_, j | descent_detail::NEW, fast_distance(i, j), descent_detail::number);
        }
    }

    // The priority of pair {a, b} in the current round: a hash, the same from both ends.
    std::uint32_t priority(std::uint32_t a, std::uint32_t b) const noexcept {
        const std::uint64_t low = std::min(a, b), high = std::max(a, b);
        return static_cast<std::uint32_t>(descent_detail::mix(round_key_ ^ (high << 32 | low)) >> 32);
    }

    // Keeps the `candidates_` entries of smallest (priority, number) of a list.
    void add_candidate(std::uint32_t* list, std::uint32_t* priorities, std::uint32_t& count, std::uint32_t& last,
                       std::uint32_t owner, std::uint32_t j) const noexcept {
        const std::uint32_t p = priority(owner, j);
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

    // New and old candidates of the rows in `own` (part of the block `rows`): each entry i -> j
    // offers j to i and i to j.
    void sample_candidates(block rows, block own) noexcept {
        for (std::size_t i = own.begin; i < own.end; ++i) new_counts_[i - rows.begin] = old_counts_[i - rows.begin] = 0;
        const std::size_t n = set_.num_points;
        const auto add = [&](std::size_t row, std::uint32_t j, bool is_new) {
            const std::size_t slot = row - rows.begin, at = slot * candidates_;
            if (is_new)
                add_candidate(new_candidates_.data() + at, new_priorities_.data() + at, new_counts_[slot], new_last_[slot],
                              static_cast<std::uint32_t>(row), j);
            else
                add_candidate(old_candidates_.data() + at, old_priorities_.data() + at, old_counts_[slot], old_last_[slot],
                              static_cast<std::uint32_t>(row), j);
        };
        // New ones first: a row without any has nothing to join, and its old ones are not gathered.
        for (const bool fresh : {true, false}) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t* indices = graph_indices_.data() + i * width_;
                const bool own_row = i >= own.begin && i < own.end && (fresh || new_counts_[i - rows.begin] != 0);
                for (std::uint32_t t = 0; t < width_; ++t) {
                    const std::uint32_t j = descent_detail::number(indices[t]);
                    if (((indices[t] & descent_detail::NEW) != 0) != fresh) continue;
                    if (own_row && j != EMPTY) add(i, j, fresh);
                    if (j >= own.begin && j < own.end && (fresh || new_counts_[j - rows.begin] != 0))
                        add(j, static_cast<std::uint32_t>(i), fresh);
                }
            }
        }
    }


    // Entries taken as new candidates are joined now: from here on they are old. Runs after the
    // block's candidates are sampled, which reads the flags of all rows.
    void age_entries(block rows, block own) noexcept {
        for (std::size_t i = own.begin; i < own.end; ++i) {
            std::uint32_t* indices = graph_indices_.data() + i * width_;
            const std::uint32_t* list = new_candidates_.data() + (i - rows.begin) * candidates_;
            const std::uint32_t count = new_counts_[i - rows.begin];
            for (std::uint32_t t = 0; t < width_; ++t) {
                if (!(indices[t] & descent_detail::NEW)) continue;
                if (std::find(list, list + count, descent_detail::number(indices[t])) != list + count)
                    indices[t] &= ~descent_detail::NEW;
            }
        }
    }

    // Counts the entries that came in this round and clears their mark.
    std::size_t take_fresh(block rows) noexcept {
        std::size_t count = 0;
        for (std::size_t e = rows.begin * width_; e < rows.end * width_; ++e) {
            count += (graph_indices_[e] & descent_detail::FRESH) != 0;
            graph_indices_[e] &= ~descent_detail::FRESH;
        }
        return count;
    }

    // Pairs among p's new candidates and between its new and old ones, offered to both ends when
    // they could enter either.
    void join(std::size_t p, block rows) noexcept {
        const std::size_t slot = p - rows.begin;
        const std::uint32_t* fresh = new_candidates_.data() + slot * candidates_;
        const std::uint32_t* old = old_candidates_.data() + slot * candidates_;
        const std::uint32_t num_fresh = new_counts_[slot], num_old = old_counts_[slot];
        // The candidates lie anywhere in memory: ask for all their rows before the first distance.
        for (std::uint32_t s = 0; s < num_fresh; ++s) prefetch_row(fresh[s]);
        for (std::uint32_t s = 0; s < num_old; ++s) prefetch_row(old[s]);
        for (std::uint32_t s = 0; s < num_fresh; ++s) {
            const std::uint32_t a = fresh[s];
            const auto consider = [&](std::uint32_t b) {
                if (a == b) return;
                const float key = fast_distance(a, b);
                if (key <= worst(a) || key <= worst(b)) offer_both(a, b, key);
            };
            for (std::uint32_t t = s + 1; t < num_fresh; ++t) consider(fresh[t]);
            for (std::uint32_t t = 0; t < num_old; ++t) consider(old[t]);
        }
    }

    struct leaf_scratch {
        std::vector<float> raw, rows, squared, products;
        std::vector<std::uint32_t> order;
        leaf_scratch(std::size_t leaf_size, std::size_t d)
            : raw(leaf_size * d), rows(leaf_size * d), squared(leaf_size), products(leaf_size * leaf_size), order(leaf_size) {}
    };

    float leaf_key(const leaf_scratch& scratch, std::uint32_t s, std::uint32_t u, std::size_t a, std::size_t b) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        const float* x = scratch.raw.data() + std::size_t{s} * d;
        const float* y = scratch.raw.data() + std::size_t{u} * d;
        if (set_.metric == metric::euclidean) return descent_detail::fast_squared_distance(x, y, d);
        return 1.0f - descent_detail::fast_dot(x, y, d) * (set_.inverse_lengths[a] * set_.inverse_lengths[b]);
    }

    // The nearest mates of every point of a leaf: one matrix product orders the leaf's pairs, and
    // each point's `width_` nearest by it are measured and offered to it.
    void join_leaf(const std::uint32_t* order, block leaf, leaf_scratch& scratch) noexcept {
        const std::uint32_t d = set_.num_dimensions;
        const auto size = static_cast<std::uint32_t>(leaf.end - leaf.begin);
        const std::uint32_t* members = order + leaf.begin;
        for (std::uint32_t s = 0; s < size; ++s) {
            std::memcpy(scratch.raw.data() + std::size_t{s} * d, set_.row(members[s]), sizeof(float) * d);
            scratch.squared[s] = set_.metric == metric::euclidean ? set_.squared_lengths[members[s]] : 0.0f;
        }
        std::memcpy(scratch.rows.data(), scratch.raw.data(), sizeof(float) * d * size);
        if (set_.metric == metric::cosine) {
            for (std::uint32_t s = 0; s < size; ++s) {
                float* row = scratch.rows.data() + std::size_t{s} * d;
                const float scale = set_.inverse_lengths[members[s]];
                for (std::uint32_t l = 0; l < d; ++l) row[l] *= scale;
            }
        }
        // Pieces small enough that a threaded BLAS keeps each on the calling thread.
        constexpr std::uint32_t PIECE = 64;
        for (std::uint32_t pi = 0; pi < size; pi += PIECE)
            for (std::uint32_t pj = 0; pj < size; pj += PIECE)
                matkit_.partial_distances(scratch.rows.data() + std::size_t{pi} * d, scratch.rows.data() + std::size_t{pj} * d,
                                          scratch.squared.data() + pj, scratch.products.data() + std::size_t{pi} * size + pj,
                                          std::min(PIECE, size - pi), std::min(PIECE, size - pj), size, d);
        const std::uint32_t nearest = std::min(width_, size - 1);
        std::uint32_t* by_key = scratch.order.data();
        for (std::uint32_t s = 0; s < size; ++s) {
            const float* keys = scratch.products.data() + std::size_t{s} * size;
            // The `nearest` smallest (key, mate) as a max-heap: past the first few, a mate costs
            // one comparison with the root.
            const auto before = [keys](std::uint32_t x, std::uint32_t y) noexcept {
                return keys[x] != keys[y] ? keys[x] < keys[y] : x < y;
            };
            std::uint32_t count = 0;
            for (std::uint32_t t = 0; t < size; ++t) {
                if (t == s) continue;
                if (count < nearest) {
                    by_key[count++] = t;
                    std::push_heap(by_key, by_key + count, before);
                } else if (before(t, by_key[0])) {
                    std::pop_heap(by_key, by_key + count, before);
                    by_key[count - 1] = t;
                    std::push_heap(by_key, by_key + count, before);
                }
            }
            // Only into the row at hand: the other end gets the pair from its own row when it
            // is among that row's nearest, and its row is not fetched from memory.
            // The keys come from the leaf's own copy of the rows: the same values as from the
            // points, without fetching them from memory again.
            const std::uint32_t a = members[s];
            for (std::uint32_t t = 0; t < nearest; ++t) {
                const std::uint32_t u = by_key[t];
                insert(a, members[u], leaf_key(scratch, s, u, a, members[u]));
            }
        }
    }

    // One random projection tree: splits a range of points by the hyperplane halfway between two
    // of its points (for cosine, between their directions) until a range holds at most leaf_size_
    // points. Every split draws from a generator seeded by the tree and the range, so the tree is
    // the same whichever thread builds it.
    void build_tree(std::uint32_t tree, std::vector<std::uint32_t>& order, std::vector<block>& leaves) {
        const std::size_t n = set_.num_points;
        const std::uint32_t d = set_.num_dimensions;
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        leaves.clear();
        std::vector<float> normal(d);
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

    void sort_graph_row(std::size_t i) noexcept {
        sort_row(matkit_, graph_indices_.data() + i * width_, graph_keys_.data() + i * width_, width_,
                 descent_detail::number);
    }

    // The output row of point i: its nearest entries among the graph row and the nearest entries
    // of its nearest neighbours (which the descent may have missed), first by fast key into
    // `scratch`, then the k nearest of those by the reported distance, then index. Reads the
    // sorted graph, writes only row i of the output.
    void finish_row(std::size_t i, std::uint32_t* scratch_indices, float* scratch_keys) noexcept {
        const std::uint32_t k = out_.k, wide = std::min(width_, k + FINISH_MARGIN);
        std::fill_n(scratch_indices, wide, NO_INDEX);
        std::fill_n(scratch_keys, wide, NO_DISTANCE);
        const std::uint32_t* row = graph_indices_.data() + i * width_;
        const float* row_keys = graph_keys_.data() + i * width_;
        for (std::uint32_t t = 0; t < width_; ++t) {
            const std::uint32_t j = descent_detail::number(row[t]);
            if (j != EMPTY) offer(matkit_, scratch_indices, scratch_keys, wide, j, row_keys[t], plain_index);
        }
        const std::uint32_t hops = std::min(settings_.hops, width_);
        for (std::uint32_t t = 0; t < hops; ++t) {
            const std::uint32_t j = descent_detail::number(row[t]);
            if (j == EMPTY) continue;
            const std::uint32_t* second = graph_indices_.data() + std::size_t{j} * width_;
            for (std::uint32_t u = 0; u < hops; ++u) {
                const std::uint32_t m = descent_detail::number(second[u]);
                if (m == EMPTY || m == i) continue;
                const float key = fast_distance(i, m);
                if (!(key <= scratch_keys[0])) continue;
                bool known = false;
                for (std::uint32_t v = 0; v < wide && !known; ++v) known = scratch_indices[v] == m;
                if (!known) offer(matkit_, scratch_indices, scratch_keys, wide, m, key, plain_index);
            }
        }
        std::uint32_t* indices = out_.indices + i * k;
        float* distances = out_.distances + i * k;
        std::fill_n(indices, k, NO_INDEX);
        std::fill_n(distances, k, NO_DISTANCE);
        for (std::uint32_t t = 0; t < wide; ++t)
            if (scratch_indices[t] != NO_INDEX)
                offer(matkit_, indices, distances, k, scratch_indices[t], set_.distance(i, scratch_indices[t]), plain_index);
        sort_row(matkit_, indices, distances, k, plain_index);
    }
};

}  // namespace quorix::neighbors
