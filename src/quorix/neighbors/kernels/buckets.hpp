// quorix/neighbors/kernels/buckets.hpp: approximate k nearest neighbours by buckets: k-means
// centres split the points into buckets of a few hundred, and each point is compared, by
// matrix-product tiles, with the members of the buckets of its nearest centres. Plain C++ and
// OpenMP; never includes Python.h.
#pragma once

#include "frame/interrupt.hpp"
#include "frame/parallel.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/exact.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/products.hpp"
#include "neighbors/kernels/routines.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

namespace bucket_detail {

inline std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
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

// Sixteen lower bounds against one bound or sixteen, as bit t set where lower[t] <= bound[t]
// (false for NaN, as the scalar comparison).
inline constexpr std::uint32_t WIDTH = 16;
using neighbors::lanes16;
inline std::uint32_t at_most(const lanes16& lower, const lanes16& bound) noexcept {
#if defined(__AVX512F__)
    __m512 a, b;
    std::memcpy(&a, &lower, sizeof a);
    std::memcpy(&b, &bound, sizeof b);
    return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ);
#else
    __m256 a[2], b[2];
    std::memcpy(a, &lower, sizeof a);
    std::memcpy(b, &bound, sizeof b);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[0], b[0], _CMP_LE_OQ))) |
           static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[1], b[1], _CMP_LE_OQ))) << 8;
#endif
}
// Sixteen copies of x by the level's own broadcast, or x itself: a single float in a sum with
// sixteen lanes is spread lane by lane through memory with AVX2 once a loop hoists it.
inline void broadcast(float& to, float x) noexcept { to = x; }
inline void broadcast(lanes16& to, float x) noexcept {
#if defined(__AVX512F__)
    const __m512 copies = _mm512_set1_ps(x);
    std::memcpy(&to, &copies, sizeof to);
#else
    const __m256 copies = _mm256_set1_ps(x);
    std::memcpy(&to, &copies, sizeof copies);
    std::memcpy(reinterpret_cast<char*>(&to) + sizeof copies, &copies, sizeof copies);
#endif
}
#if !defined(__AVX512F__)
// The tile kernel's register, narrower than sixteen lanes on this level.
inline void broadcast(simd::vec& to, float x) noexcept { to = simd::broadcast(x); }
#endif

// The bound broadcast by the level's own instruction: spread over sixteen lanes as a vector sum,
// AVX2 stores it lane by lane and reloads it.
inline std::uint32_t at_most(const lanes16& lower, float bound) noexcept {
#if defined(__AVX512F__)
    __m512 a;
    std::memcpy(&a, &lower, sizeof a);
    return _mm512_cmp_ps_mask(a, _mm512_set1_ps(bound), _CMP_LE_OQ);
#else
    __m256 a[2];
    std::memcpy(a, &lower, sizeof a);
    const __m256 b = _mm256_set1_ps(bound);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[0], b, _CMP_LE_OQ))) |
           static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a[1], b, _CMP_LE_OQ))) << 8;
#endif
}

// A value no smaller than the 16th smallest of values[0, size): the largest of the sixteen lane
// minima, which are sixteen different entries. Selecting up to 16 smallest then looks only at the
// entries at most this value. Without 16 entries, or with a NaN among them, infinity.
inline float sixteenth_bound(const float* values, std::uint32_t size) noexcept {
    if (size < WIDTH) return std::numeric_limits<float>::infinity();
    // min(next, low) is next < low ? next : low, NaN kept as the comparison keeps it; spelled out
    // per level, as the select on sixteen lanes goes lane by lane through memory with AVX2.
#if defined(__AVX512F__)
    __m512 low = _mm512_loadu_ps(values);
    for (std::uint32_t c = WIDTH; c + WIDTH <= size; c += WIDTH) low = _mm512_min_ps(_mm512_loadu_ps(values + c), low);
    float lows[WIDTH];
    _mm512_storeu_ps(lows, low);
#else
    __m256 low0 = _mm256_loadu_ps(values), low1 = _mm256_loadu_ps(values + 8);
    for (std::uint32_t c = WIDTH; c + WIDTH <= size; c += WIDTH) {
        low0 = _mm256_min_ps(_mm256_loadu_ps(values + c), low0);
        low1 = _mm256_min_ps(_mm256_loadu_ps(values + c + 8), low1);
    }
    float lows[WIDTH];
    _mm256_storeu_ps(lows, low0);
    _mm256_storeu_ps(lows + 8, low1);
#endif
    float bound = lows[0];
    for (std::uint32_t t = 1; t < WIDTH; ++t) bound = lows[t] > bound ? lows[t] : bound;
    for (std::uint32_t t = 0; t < WIDTH; ++t)
        if (lows[t] != lows[t]) return std::numeric_limits<float>::infinity();
    return bound;
}

#if !defined(__AVX512F__)
// For each mask of eight lanes, the lanes set in order, four bits each: AVX2 has no compress.
inline constexpr auto SET_LANES = [] {
    std::array<std::uint32_t, 256> lanes{};
    for (std::uint32_t mask = 0; mask < 256; ++mask)
        for (std::uint32_t l = 0, count = 0; l < 8; ++l)
            if (mask >> l & 1) lanes[mask] |= l << (4 * count++);
    return lanes;
}();
#endif

// The values of values[0, size) at most `bound` and their positions, in position order, into
// `packed` and `packed_positions` (size + 16 entries each: whole registers are stored); returns
// their number.
inline std::uint32_t pack_at_most(const float* values, std::uint32_t size, float bound, float* packed,
                                  std::uint32_t* packed_positions) noexcept {
    std::uint32_t count = 0, at = 0;
#if defined(__AVX512F__)
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 limit = _mm512_set1_ps(bound);
    for (; at + 16 <= size; at += 16) {
        const __m512 chunk = _mm512_loadu_ps(values + at);
        const __mmask16 kept = _mm512_cmp_ps_mask(chunk, limit, _CMP_LE_OQ);
        _mm512_storeu_ps(packed + count, _mm512_maskz_compress_ps(kept, chunk));
        _mm512_storeu_si512(packed_positions + count,
                            _mm512_maskz_compress_epi32(kept, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(at)))));
        count += static_cast<std::uint32_t>(__builtin_popcount(kept));
    }
#else
    const __m256i nibble = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256 limit = _mm256_set1_ps(bound);
    for (; at + 8 <= size; at += 8) {
        const __m256 chunk = _mm256_loadu_ps(values + at);
        const auto kept = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(chunk, limit, _CMP_LE_OQ)));
        const __m256i order = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(SET_LANES[kept])), nibble),
                                               _mm256_set1_epi32(7));
        _mm256_storeu_ps(packed + count, _mm256_permutevar8x32_ps(chunk, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed_positions + count),
                            _mm256_add_epi32(order, _mm256_set1_epi32(static_cast<int>(at))));
        count += static_cast<std::uint32_t>(__builtin_popcount(kept));
    }
#endif
    for (; at < size; ++at)
        if (values[at] <= bound) {
            packed[count] = values[at];
            packed_positions[count++] = at;
        }
    return count;
}

// Sixteen (value, position) pairs in registers, ascending by value and then position. A pair
// enters by a compare mask and a shift by one lane, offered in position order: the sorted
// insertion of a list without its unpredictable branches. Lanes past the last hold infinity.
class sorted_sixteen {
public:
    void insert(float value, std::uint32_t position) noexcept {
        // Strictly greater: an equal value, offered earlier, keeps its place before this one. Lane
        // t of a shifted register holds lane t - 1, and lane 0 a value greater than none.
#if defined(__AVX512F__)
        const __m512i up = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
        const __m512 entering = _mm512_set1_ps(value);
        const __m512 shifted = _mm512_mask_permutexvar_ps(_mm512_set1_ps(-NO_DISTANCE), 0xFFFE, up, values_);
        const __m512i shifted_positions = _mm512_permutexvar_epi32(up, positions_);
        const __mmask16 after = _mm512_cmp_ps_mask(values_, entering, _CMP_GT_OQ);
        const __mmask16 moved = _mm512_cmp_ps_mask(shifted, entering, _CMP_GT_OQ);
        values_ = _mm512_mask_blend_ps(moved, _mm512_mask_blend_ps(after, values_, entering), shifted);
        positions_ = _mm512_mask_blend_epi32(
            moved, _mm512_mask_blend_epi32(after, positions_, _mm512_set1_epi32(static_cast<int>(position))), shifted_positions);
#else
        const __m256i up = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6), last = _mm256_set1_epi32(7);
        const __m256 entering = _mm256_set1_ps(value), entering_position = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(position)));
        // The high half's lane 0 takes the low half's lane 7.
        const __m256 shifted[2] = {
            _mm256_blend_ps(_mm256_permutevar8x32_ps(values_[0], up), _mm256_set1_ps(-NO_DISTANCE), 1),
            _mm256_blend_ps(_mm256_permutevar8x32_ps(values_[1], up), _mm256_permutevar8x32_ps(values_[0], last), 1)};
        const __m256 shifted_positions[2] = {
            _mm256_permutevar8x32_ps(positions_[0], up),
            _mm256_blend_ps(_mm256_permutevar8x32_ps(positions_[1], up), _mm256_permutevar8x32_ps(positions_[0], last), 1)};
        for (int h = 0; h < 2; ++h) {
            const __m256 after = _mm256_cmp_ps(values_[h], entering, _CMP_GT_OQ);
            const __m256 moved = _mm256_cmp_ps(shifted[h], entering, _CMP_GT_OQ);
            values_[h] = _mm256_blendv_ps(_mm256_blendv_ps(values_[h], entering, after), shifted[h], moved);
            positions_[h] = _mm256_blendv_ps(_mm256_blendv_ps(positions_[h], entering_position, after), shifted_positions[h], moved);
        }
#endif
    }

    void store(float* values, std::uint32_t* positions) const noexcept {
#if defined(__AVX512F__)
        _mm512_storeu_ps(values, values_);
        if (positions) _mm512_storeu_si512(positions, positions_);
#else
        for (int h = 0; h < 2; ++h) {
            _mm256_storeu_ps(values + 8 * h, values_[h]);
            if (positions) _mm256_storeu_ps(reinterpret_cast<float*>(positions + 8 * h), positions_[h]);
        }
#endif
    }

private:
#if defined(__AVX512F__)
    __m512 values_ = _mm512_set1_ps(NO_DISTANCE);
    __m512i positions_ = _mm512_setzero_si512();
#else
    __m256 values_[2] = {_mm256_set1_ps(NO_DISTANCE), _mm256_set1_ps(NO_DISTANCE)};
    __m256 positions_[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};  // numbers, as floats' bits
#endif
};

// The sixteen smallest of values[0, size), with their positions (may be null), ascending by value
// and then position: what the sorted insertion of the values in position order chooses, NaNs left
// out. `bound` is sixteenth_bound's, and finite; `packed` and `packed_positions` are
// pack_at_most's.
inline void sixteen_smallest(const float* values, std::uint32_t size, float bound, float* smallest,
                             std::uint32_t* positions, float* packed, std::uint32_t* packed_positions) noexcept {
    const std::uint32_t count = pack_at_most(values, size, bound, packed, packed_positions);
    sorted_sixteen best;
    for (std::uint32_t t = 0; t < count; ++t) best.insert(packed[t], packed_positions[t]);
    best.store(smallest, positions);
}

// Lists of point numbers per bucket, in point order.
struct bucket_lists {
    std::vector<std::size_t> offsets;  // bucket c holds entries [offsets[c], offsets[c + 1])
    std::vector<std::uint32_t> entries;
};

}  // namespace bucket_detail

// The output rows are the heaps of the search, keyed by the fast key (distance.hpp) until the
// last step measures the reported distances. Threads offer pairs straight into the rows under a
// lock per row; a row ends up holding the k smallest (key, number) of all it was offered whatever
// the order of the offers, and what is offered depends only on the seed, so the result is the same
// on any team. Matrix products only decide which pairs to measure: a pair is skipped only when a
// lower bound of its key exceeds the row's worst key, so it could not have entered anyway.
class bucket_search {
public:
    bucket_search(const point_set& set, neighbor_rows out, const matkit_routines& matkit, std::uint64_t seed,
                  const bucket_settings& settings)
        : set_(set), out_(out), matkit_(matkit), seed_(seed), settings_(settings), locks_(set.num_points) {
        const std::size_t n = set.num_points;
        const std::uint32_t d = set.num_dimensions;
        const std::size_t size = std::max<std::size_t>(settings.bucket_size, std::size_t{8} * out.k);
        num_buckets_ = std::clamp<std::size_t>((n + size / 2) / size, 1, n);
        const double growth = std::pow(std::max(1.0, static_cast<double>(num_buckets_) / std::max(1u, settings.buckets_at_probes)),
                                       settings.probe_growth);
        const auto wanted = static_cast<std::size_t>(std::ceil(std::max(1u, settings.probes) * growth - 1e-9));
        probes_ = static_cast<std::uint32_t>(std::min(wanted, num_buckets_));
        slack_ = static_cast<float>((8.0 * d + 128.0) / (1 << 24));
    }

    void run(std::uint32_t num_threads, interrupt_channel& channel) {
        const std::size_t n = set_.num_points;
        const int team = team_size(num_threads);
        const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(team, n)));
        choose_centres(num_shares, channel);
        if (channel.poll()) return;
        std::vector<std::uint32_t> probes(n * probes_);
        assign(0, n, probes.data(), probes_, num_shares);
        if (channel.poll()) return;
        bucket_detail::bucket_lists members;
        list_buckets(probes.data(), 0, 1, members);
        probe_table_ = probes.data();
        std::vector<tile_scratch> scratches(static_cast<std::size_t>(team), tile_scratch(set_.num_dimensions, out_.k));
        run_shares(num_shares, [&](std::uint32_t share) {
            const block rows = block_of(n, share, num_shares);
            for (std::size_t i = rows.begin; i < rows.end; ++i) clear_row(i);
        });
        // Every bucket within itself first: rows then hold near neighbours, and their worst keys
        // turn away most pairs of the other buckets before they are measured. The other buckets
        // follow nearest first, a few ranks of probes at a time, so that only their query lists
        // are held.
        join_buckets(members, members, scratches, team, true, channel);
        if (channel.poll()) return;
        if (probes_ < num_buckets_) narrow_probes(probes.data(), members, num_shares);
        const std::uint32_t step = std::max(1u, settings_.ranks_per_pass);
        bucket_detail::bucket_lists queries;
        for (std::uint32_t first = 1; first < probes_ && !channel.poll(); first += step) {
            list_buckets(probes.data(), first, std::min(probes_, first + step), queries, &members);
            join_buckets(members, queries, scratches, team, false, channel);
        }
        probe_table_ = nullptr;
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
    static constexpr std::uint32_t TILE_QUERIES = 256, TILE_MEMBERS = 1024;
    // Queries from one later bucket worth members of their own: a smaller run would pay more for
    // the copy of the members than it saves.
    static constexpr std::uint32_t MIN_RUN = 32;
    // A probe a point leaves out.
    static constexpr std::uint32_t SKIPPED = std::numeric_limits<std::uint32_t>::max();

    const point_set& set_;
    neighbor_rows out_;
    const matkit_routines& matkit_;
    std::uint64_t seed_;
    bucket_settings settings_;
    bucket_detail::row_locks locks_;
    std::size_t num_buckets_ = 1;
    std::uint32_t probes_ = 1;
    float slack_ = 0.0f;
    std::vector<float> centres_;          // num_buckets_ x d
    std::vector<float> centre_lengths_;   // their squared lengths
    std::vector<float> centre_columns_;   // the centres dimension by dimension
    const std::uint32_t* probe_table_ = nullptr;  // the nearest buckets of every point, while joining

    // Members as the tile kernel reads them: dimension by dimension, zero past the last up to the
    // stride, with their squared lengths (Euclidean) and their numbers.
    struct member_tile {
        std::vector<float> columns, lengths;
        std::vector<std::uint32_t> numbers;  // a kept tile's own list
        const std::uint32_t* list = nullptr;
        std::uint32_t size = 0, stride = 0;
        // The last dimension's compressed stores may run up to a register past its stride.
        explicit member_tile(std::size_t d)
            : columns(d * TILE_MEMBERS + 2 * PRODUCT_COLUMNS), lengths(TILE_MEMBERS), numbers(TILE_MEMBERS) {}
    };

    struct tile_scratch {
        std::vector<float> queries, query_lengths, query_terms, products, member_bounds, member_terms, query_bounds, caps,
            uppers, packed;
        std::vector<std::uint32_t> hits;  // a bit per pair of a tile, 32 members a word
        member_tile all, kept;  // a tile of a bucket's members, and those a run of queries meets
        std::vector<std::uint32_t> rest;  // a bucket's queries outside the runs, across buckets
        struct run {
            std::size_t begin, end;
        };
        std::vector<run> runs;  // and where its runs begin and end
        std::vector<std::uint32_t> packed_positions;  // with `packed`, for sixteen_smallest
        tile_scratch(std::size_t d, std::uint32_t k)
            : queries(TILE_QUERIES * d), query_lengths(TILE_QUERIES), query_terms(TILE_QUERIES),
              products(std::size_t{TILE_QUERIES} * TILE_MEMBERS), member_bounds(TILE_MEMBERS), member_terms(TILE_MEMBERS),
              query_bounds(TILE_QUERIES), caps(std::max(k, bucket_detail::WIDTH)), uppers(TILE_MEMBERS),
              packed(TILE_MEMBERS + bucket_detail::WIDTH), hits(std::size_t{TILE_QUERIES} * TILE_MEMBERS / 32), all(d),
              kept(d), packed_positions(TILE_MEMBERS + bucket_detail::WIDTH) {}
    };

    bool euclidean() const noexcept { return set_.metric == metric::euclidean; }

    static std::uint32_t columns_stride(std::uint32_t num_members) noexcept {
        return (num_members + PRODUCT_COLUMNS - 1) / PRODUCT_COLUMNS * PRODUCT_COLUMNS;
    }

    // The key that orders a row: squared Euclidean distance, or cosine distance, in float32.
    float key(const float* a, const float* b, std::size_t i, std::size_t j) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        if (euclidean()) return fast_squared_distance(a, b, d);
        return 1.0f - fast_dot(a, b, d) * (set_.inverse_lengths[i] * set_.inverse_lengths[j]);
    }

    // The worst key of row i as another thread may be changing it: an old or a new value, both at
    // least the final one, so a skip it decides is one the row would refuse anyway.
    float worst(std::size_t i) noexcept {
        return std::atomic_ref<float>(out_.distances[i * out_.k]).load(std::memory_order_relaxed);
    }

    bool contains(std::size_t i, std::uint32_t j) const noexcept { return holds(out_.indices + i * out_.k, out_.k, j); }

    // Offers j at `key` to row i, under the row's lock when another thread may offer to it too.
    void insert(std::size_t i, std::uint32_t j, float key, bool shared = true) noexcept {
        if (!(key <= worst(i))) return;
        if (shared) locks_.lock(i);
        if (key <= out_.distances[i * out_.k] && !contains(i, j))
            offer(matkit_, out_.indices + i * out_.k, out_.distances + i * out_.k, out_.k, j, key, plain_index);
        if (shared) locks_.unlock(i);
    }

    void clear_row(std::size_t i) noexcept {
        std::fill_n(out_.indices + i * out_.k, out_.k, NO_INDEX);
        std::fill_n(out_.distances + i * out_.k, out_.k, NO_DISTANCE);
    }

    // Copies point i as the centres see it, scaled to length 1 under the cosine metric, to `to`.
    void copy_point(std::size_t i, float* to) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        std::memcpy(to, set_.row(i), sizeof(float) * d);
        if (!euclidean()) {
            const float scale = set_.inverse_lengths[i];
            for (std::uint32_t l = 0; l < d; ++l) to[l] *= scale;
        }
    }

    // The `num_nearest` nearest centres of `points[from, to)` (numbers `rows`, or the range
    // itself when null) in order of (key, centre) into `nearest`. Pieces of fixed shape whatever
    // the team, so that every point gets the same products.
    void assign(std::size_t from, std::size_t to, std::uint32_t* nearest, std::uint32_t num_nearest,
                std::uint32_t num_shares, const std::uint32_t* rows = nullptr) const {
        const std::uint32_t d = set_.num_dimensions;
        const auto m = static_cast<std::uint32_t>(num_buckets_);
        constexpr std::uint32_t ROWS = 64;
        const std::size_t count = to - from, num_pieces = (count + ROWS - 1) / ROWS;
        share_counter pieces;
        run_shares(num_shares, [&](std::uint32_t) {
            std::vector<float> block(std::size_t{ROWS} * d), keys(std::size_t{ROWS} * m);
            std::vector<float> best_keys(std::max(num_nearest, bucket_detail::WIDTH)), packed(m + bucket_detail::WIDTH);
            std::vector<std::uint32_t> best_centres(bucket_detail::WIDTH), packed_centres(m + bucket_detail::WIDTH);
            pieces.for_each(static_cast<std::uint32_t>(num_pieces), [&](std::uint32_t piece) {
                const std::size_t begin = from + std::size_t{piece} * ROWS;
                const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(ROWS, to - begin));
                for (std::uint32_t r = 0; r < size; ++r)
                    copy_point(rows ? rows[begin + r] : begin + r, block.data() + std::size_t{r} * d);
                tile_products(block.data(), size, d, centre_columns_.data(), columns_stride(m), centre_lengths_.data(), m,
                              keys.data(), m);
                for (std::uint32_t r = 0; r < size; ++r) {
                    const float* row = keys.data() + std::size_t{r} * m;
                    std::uint32_t* best = nearest + (begin + r) * num_nearest;
                    const float bound = num_nearest <= bucket_detail::WIDTH ? bucket_detail::sixteenth_bound(row, m) : NO_DISTANCE;
                    if (bound < NO_DISTANCE) {
                        bucket_detail::sixteen_smallest(row, m, bound, best_keys.data(), best_centres.data(), packed.data(),
                                                        packed_centres.data());
                        std::copy_n(best_centres.data(), num_nearest, best);
                        continue;
                    }
                    std::uint32_t filled = 0;
                    // Insertion into a short sorted list; a strict comparison keeps the lower centre on ties.
                    float last = NO_DISTANCE;
                    const auto take = [&](std::uint32_t c) {
                        const float value = row[c];
                        if (filled == num_nearest && !(value < last)) return;
                        std::uint32_t at = filled < num_nearest ? filled++ : num_nearest - 1;
                        while (at > 0 && value < best_keys[at - 1]) {
                            best_keys[at] = best_keys[at - 1];
                            best[at] = best[at - 1];
                            --at;
                        }
                        best_keys[at] = value;
                        best[at] = c;
                        if (filled == num_nearest) last = best_keys[num_nearest - 1];
                    };
                    // Sixteen centres at a time against the list's last key pass over nearly all.
                    std::uint32_t c = 0;
                    for (; c + bucket_detail::WIDTH <= m; c += bucket_detail::WIDTH) {
                        bucket_detail::lanes16 keys16;
                        load16(keys16, row + c);
                        for (std::uint32_t hits = bucket_detail::at_most(keys16, last); hits; hits &= hits - 1)
                            take(c + static_cast<std::uint32_t>(__builtin_ctz(hits)));
                    }
                    for (; c < m; ++c) take(c);
                }
            });
        });
    }

    // Leaves out the probes whose plane lies beyond `reach` times the row's worst distance, after
    // every bucket within itself so that the rows are the same on any team. Rows that could not
    // fill in their own bucket keep all their probes. Bucket by bucket, whose members share the
    // distances from their centre to the others.
    void narrow_probes(std::uint32_t* probes, const bucket_detail::bucket_lists& members, std::uint32_t num_shares) const {
        const std::uint32_t d = set_.num_dimensions;
        // The cosine key is half the squared distance of the points scaled to length 1, where the centres are.
        const float scale = euclidean() ? 1.0f : 2.0f;
        const auto reach = static_cast<float>(settings_.reach);
        share_counter buckets;
        run_shares(num_shares, [&](std::uint32_t) {
            std::vector<float> point(d), apart(num_buckets_);
            buckets.for_each(static_cast<std::uint32_t>(num_buckets_), [&](std::uint32_t a) {
                std::fill(apart.begin(), apart.end(), -1.0f);  // not measured yet
                const float* own = centres_.data() + std::size_t{a} * d;
                for (std::size_t at = members.offsets[a]; at < members.offsets[a + 1]; ++at) {
                    const std::size_t i = members.entries[at];
                    const float radius = reach * std::sqrt(std::max(0.0f, scale * out_.distances[i * out_.k]));
                    if (!(radius < NO_DISTANCE)) continue;
                    copy_point(i, point.data());
                    std::uint32_t* row = probes + i * probes_;
                    const float to_own = fast_squared_distance(point.data(), own, d);
                    for (std::uint32_t t = 1; t < probes_; ++t) {
                        // The plane halfway between centres a and b lies (|x - b|^2 - |x - a|^2) / (2 |a - b|) from x.
                        const std::uint32_t b = row[t];
                        const float* other = centres_.data() + std::size_t{b} * d;
                        const float rise = fast_squared_distance(point.data(), other, d) - to_own;
                        if (apart[b] < 0.0f) apart[b] = std::sqrt(fast_squared_distance(own, other, d));
                        if (rise > 2.0f * radius * apart[b]) row[t] = SKIPPED;
                    }
                }
            });
        });
    }

    // k-means: centres start at distinct points drawn for the seed and move to the mean of the
    // sample points nearest to them, a few rounds. Sums run in point order, in double.
    void choose_centres(std::uint32_t num_shares, interrupt_channel& channel) {
        const std::size_t n = set_.num_points, m = num_buckets_;
        const std::uint32_t d = set_.num_dimensions;
        const std::size_t sample_size = std::min(n, std::max<std::size_t>(m, m * settings_.sample_per_bucket));
        // The first sample_size of a random order of the points; its first m are the centres.
        std::vector<std::uint32_t> sample(n);
        std::iota(sample.begin(), sample.end(), 0u);
        std::uint64_t state = matkit_.srand(bucket_detail::mix(seed_));
        for (std::size_t t = 0; t < sample_size; ++t) {
            const std::size_t pick = t + matkit_.randint(static_cast<std::uint32_t>(n - t), &state);
            std::swap(sample[t], sample[pick]);
        }
        sample.resize(sample_size);
        sample.shrink_to_fit();
        centres_.resize(m * d);
        for (std::size_t c = 0; c < m; ++c) copy_point(sample[c], centres_.data() + c * d);
        measure_centres();
        if (m == 1) return;
        std::vector<std::uint32_t> nearest(sample_size);
        std::vector<double> sums(m * d);
        std::vector<std::uint32_t> counts(m);
        std::vector<float> point(d);
        for (std::uint32_t round = 0; round < settings_.rounds && !channel.poll(); ++round) {
            assign(0, sample_size, nearest.data(), 1, num_shares, sample.data());
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(counts.begin(), counts.end(), 0u);
            for (std::size_t t = 0; t < sample_size; ++t) {
                copy_point(sample[t], point.data());
                double* sum = sums.data() + std::size_t{nearest[t]} * d;
                for (std::uint32_t l = 0; l < d; ++l) sum[l] += point[l];
                ++counts[nearest[t]];
            }
            for (std::size_t c = 0; c < m; ++c)
                if (counts[c])
                    for (std::uint32_t l = 0; l < d; ++l)
                        centres_[c * d + l] = static_cast<float>(sums[c * d + l] / counts[c]);
            measure_centres();
        }
    }

    // The centres' squared lengths and their columns for tile_products, zero past the last.
    void measure_centres() {
        const std::uint32_t d = set_.num_dimensions;
        const std::uint32_t stride = columns_stride(static_cast<std::uint32_t>(num_buckets_));
        centre_lengths_.assign(stride, 0.0f);
        centre_columns_.assign(std::size_t{stride} * d, 0.0f);
        for (std::size_t c = 0; c < num_buckets_; ++c) {
            const float* x = centres_.data() + c * d;
            centre_lengths_[c] = static_cast<float>(dot(x, x, d));
            for (std::uint32_t l = 0; l < d; ++l) centre_columns_[std::size_t{l} * stride + c] = x[l];
        }
    }

    // The points of every bucket from bucket numbers [first, last) of every point, in point order,
    // or with `by_bucket` (the buckets' own lists) by the point's own bucket, then in point order.
    void list_buckets(const std::uint32_t* probes, std::uint32_t first, std::uint32_t last,
                      bucket_detail::bucket_lists& lists, const bucket_detail::bucket_lists* by_bucket = nullptr) const {
        const std::size_t n = set_.num_points;
        lists.offsets.assign(num_buckets_ + 1, 0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t t = first; t < last; ++t)
                if (probes[i * probes_ + t] != SKIPPED) ++lists.offsets[probes[i * probes_ + t] + 1];
        std::partial_sum(lists.offsets.begin(), lists.offsets.end(), lists.offsets.begin());
        lists.entries.resize(lists.offsets.back());
        std::vector<std::size_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
        for (std::size_t at = 0; at < n; ++at) {
            const std::size_t i = by_bucket ? by_bucket->entries[at] : at;
            for (std::uint32_t t = first; t < last; ++t)
                if (probes[i * probes_ + t] != SKIPPED) lists.entries[next[probes[i * probes_ + t]]++] = static_cast<std::uint32_t>(i);
        }
    }

    // join_bucket for every bucket, on the team, the costliest first so that no thread is left
    // with a large one at the end.
    void join_buckets(const bucket_detail::bucket_lists& members, const bucket_detail::bucket_lists& queries,
                      std::vector<tile_scratch>& scratches, int team, bool within, interrupt_channel& channel) {
        std::vector<std::uint32_t> order(num_buckets_);
        std::iota(order.begin(), order.end(), 0u);
        const auto cost = [&](std::uint32_t c) {
            const std::size_t size = members.offsets[c + 1] - members.offsets[c];
            return size * (within ? size : queries.offsets[c + 1] - queries.offsets[c]);
        };
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return cost(a) > cost(b); });
        if (!within) {
            std::size_t most_queries = 0;
            for (std::size_t c = 0; c < num_buckets_; ++c)
                most_queries = std::max(most_queries, queries.offsets[c + 1] - queries.offsets[c]);
            for (tile_scratch& scratch : scratches)
                if (scratch.rest.size() < most_queries) scratch.rest.resize(most_queries);
        }
        share_counter counter;
#pragma omp parallel num_threads(team)
        {
            tile_scratch& own = scratches[static_cast<std::size_t>(omp_get_thread_num())];
            counter.for_each(static_cast<std::uint32_t>(num_buckets_), [&](std::uint32_t t) {
                if (!channel.poll()) join_bucket(order[t], members, queries, own, within);
            });
        }
    }

    // Whether point j has bucket c among its nearest other than its own.
    bool probes_bucket(std::uint32_t j, std::uint32_t c) const noexcept {
        return holds(probe_table_ + std::size_t{j} * probes_ + 1, probes_ - 1, c);
    }

    // Every point that has bucket c among its nearest against every member of c; each pair
    // measured is offered to both of its rows. Within a bucket (`within`: the queries are the
    // members) each row takes from its own pass only. Across buckets, a pair whose two points
    // each have the other's bucket among their nearest would be met twice: the queries list by
    // their own bucket, and a large run of them from a later bucket a leaves out the members that
    // have a among their nearest, whose own pass against a meets those pairs.
    void join_bucket(std::uint32_t c, const bucket_detail::bucket_lists& members, const bucket_detail::bucket_lists& queries,
                     tile_scratch& scratch, bool within) noexcept {
        const std::uint32_t* member_list = members.entries.data() + members.offsets[c];
        const std::uint32_t* query_list = queries.entries.data() + queries.offsets[c];
        const std::size_t num_members = members.offsets[c + 1] - members.offsets[c];
        const std::size_t num_queries = queries.offsets[c + 1] - queries.offsets[c];
        std::uint32_t* rest = scratch.rest.data();
        std::size_t num_rest = 0;
        std::vector<tile_scratch::run>& runs = scratch.runs;
        runs.clear();
        if (!within) {
            for (std::size_t begin = 0; begin < num_queries;) {
                const std::uint32_t home = probe_table_[std::size_t{query_list[begin]} * probes_];
                std::size_t end = begin + 1;
                while (end < num_queries && probe_table_[std::size_t{query_list[end]} * probes_] == home) ++end;
                if (home > c && end - begin >= MIN_RUN) {
                    runs.push_back({begin, end});
                } else {
                    std::copy(query_list + begin, query_list + end, rest + num_rest);
                    num_rest += end - begin;
                }
                begin = end;
            }
        }
        // A tile of members is laid out once for all its queries; a run takes its part of it.
        for (std::size_t m0 = 0; m0 < num_members; m0 += TILE_MEMBERS) {
            load_members(member_list + m0, static_cast<std::uint32_t>(std::min<std::size_t>(TILE_MEMBERS, num_members - m0)),
                         scratch.all);
            if (within) {
                join_queries(scratch.all, query_list, num_queries, scratch, true);
                continue;
            }
            for (const tile_scratch::run& run : runs) {
                const std::uint32_t home = probe_table_[std::size_t{query_list[run.begin]} * probes_];
                keep_members(scratch.all, home, scratch.kept);
                join_queries(scratch.kept, query_list + run.begin, run.end - run.begin, scratch, false);
            }
            join_queries(scratch.all, rest, num_rest, scratch, false);
        }
    }

    // Lays out the members list[0, size) for the kernel.
    void load_members(const std::uint32_t* list, std::uint32_t size, member_tile& tile) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        tile.list = list;
        tile.size = size;
        tile.stride = columns_stride(size);
        float* columns = tile.columns.data();
        for (std::uint32_t t = 0; t < size; ++t) {
            const float* point = set_.row(list[t]);
            for (std::uint32_t l = 0; l < d; ++l) columns[std::size_t{l} * tile.stride + t] = point[l];
            tile.lengths[t] = euclidean() ? set_.squared_lengths[list[t]] : 0.0f;
        }
        pad_members(tile);
    }

    void pad_members(member_tile& tile) const noexcept {
        for (std::uint32_t l = 0; l < set_.num_dimensions; ++l)
            std::fill(tile.columns.begin() + std::size_t{l} * tile.stride + tile.size,
                      tile.columns.begin() + std::size_t{l + 1} * tile.stride, 0.0f);
        std::fill(tile.lengths.begin() + tile.size, tile.lengths.begin() + tile.stride, 0.0f);
    }

    // The members of `from` that do not have bucket `home` among their nearest, into `to`.
    void keep_members(const member_tile& from, std::uint32_t home, member_tile& to) const noexcept {
        // Bit t % 16 of keep[t / 16]: member t stays.
        std::uint16_t keep[TILE_MEMBERS / 16] = {};
        std::uint32_t size = 0;
        for (std::uint32_t t = 0; t < from.size; ++t) {
            if (probes_bucket(from.list[t], home)) continue;
            keep[t / 16] |= static_cast<std::uint16_t>(1u << (t % 16));
            to.numbers[size] = from.list[t];
            to.lengths[size++] = from.lengths[t];
        }
        to.list = to.numbers.data();
        to.size = size;
        to.stride = columns_stride(size);
        for (std::uint32_t l = 0; l < set_.num_dimensions; ++l) {
            const float* column = from.columns.data() + std::size_t{l} * from.stride;
            float* kept = to.columns.data() + std::size_t{l} * to.stride;
            std::uint32_t at = 0;
#if defined(__AVX512F__)
            // A whole register per sixteen members; what runs past the kept ones is overwritten by
            // the next dimension or the padding.
            for (std::uint32_t w = 0; w * 16 < from.size; ++w) {
                _mm512_storeu_ps(kept + at, _mm512_maskz_compress_ps(keep[w], _mm512_loadu_ps(column + w * 16)));
                at += static_cast<std::uint32_t>(__builtin_popcount(keep[w]));
            }
#else
            for (std::uint32_t t = 0; t < from.size; ++t)
                if (keep[t / 16] >> (t % 16) & 1u) kept[at++] = column[t];
#endif
        }
        pad_members(to);
    }

    // The queries query_list[0, num_queries) against a tile of members, TILE_QUERIES at a time.
    void join_queries(const member_tile& tile, const std::uint32_t* query_list, std::size_t num_queries,
                      tile_scratch& scratch, bool within) noexcept {
        const std::uint32_t d = set_.num_dimensions;
        for (std::size_t q0 = 0; q0 < num_queries; q0 += TILE_QUERIES) {
            const auto num_q = static_cast<std::uint32_t>(std::min<std::size_t>(TILE_QUERIES, num_queries - q0));
            for (std::uint32_t r = 0; r < num_q; ++r) {
                const std::uint32_t i = query_list[q0 + r];
                std::memcpy(scratch.queries.data() + std::size_t{r} * d, set_.row(i), sizeof(float) * d);
                scratch.query_lengths[r] = euclidean() ? set_.squared_lengths[i] : 0.0f;
                // Read here, where the row's other data are fetched too, not in the pass over the pairs,
                // and its numbers asked for: most rows of a tile take a pair.
                scratch.query_bounds[r] = worst(i);
                __builtin_prefetch(out_.indices + i * out_.k);
                __builtin_prefetch(out_.indices + (i + 1) * out_.k - 1);
            }
            join_tile(tile, query_list + q0, num_q, scratch, within);
        }
    }

    // A row's share of the lower bounds of its keys in a tile (lower_bound).
    float query_term(const tile_scratch& scratch, std::uint32_t r, std::uint32_t i) const noexcept {
        return euclidean() ? (1.0f - slack_) * scratch.query_lengths[r] : -0.5f * set_.inverse_lengths[i];
    }

    // Lower bounds of keys from their tile products (lanes or single floats), with a slack for the
    // rounding of the product and of the expansion.
    template <class Value>
    Value lower_bound(const Value& product, const Value& member_term, float query_term) const noexcept {
        Value query, cosine_top;
        bucket_detail::broadcast(query, query_term);
        bucket_detail::broadcast(cosine_top, 1.0f - slack_);
        return euclidean() ? (product - member_term) + query : cosine_top - (product * member_term) * query;
    }

    // A tile of a bucket against itself, where every pair is met from both of its rows: each row
    // takes only from its own pass. The k smallest upper bounds of the row's keys in the tile cap
    // what could enter it, and only pairs whose lower bound is within the cap are measured, a few
    // more than k per row where offering every pair that passed the row's worst key to both rows
    // measured several times as many into rows still filling.
    void own_rows(const std::uint32_t* member_list, std::uint32_t num_m, const std::uint32_t* query_list,
                  std::uint32_t num_q, tile_scratch& scratch) noexcept {
        const std::uint32_t d = set_.num_dimensions, k = out_.k;
        const float* member_terms = scratch.member_terms.data();
        float* caps = scratch.caps.data();
        for (std::uint32_t r = 0; r < num_q; ++r) {
            const std::uint32_t i = query_list[r];
            float* row = scratch.products.data() + std::size_t{r} * num_m;
            const float* query = scratch.queries.data() + std::size_t{r} * d;
            // A key exceeds its lower bound by at most twice the slack, and a width of four covers
            // the rounding of the widths themselves.
            const float row_term = query_term(scratch, r, i);
            float width = 4.0f * slack_, member_width = 0.0f;
            if (euclidean()) {
                width *= scratch.query_lengths[r];
                member_width = 4.0f;
            }
            float* uppers = scratch.uppers.data();
            std::uint32_t begin = 0;
            bucket_detail::lanes16 member_widths, widths;
            bucket_detail::broadcast(member_widths, member_width);
            bucket_detail::broadcast(widths, width);
            for (; begin + bucket_detail::WIDTH <= num_m; begin += bucket_detail::WIDTH) {
                bucket_detail::lanes16 products16, terms;
                load16(products16, row + begin);
                load16(terms, member_terms + begin);
                const bucket_detail::lanes16 lower = lower_bound(products16, terms, row_term);
                std::memcpy(row + begin, &lower, sizeof lower);
                const bucket_detail::lanes16 upper = lower + (terms * member_widths + widths);
                std::memcpy(uppers + begin, &upper, sizeof upper);
            }
            for (std::uint32_t t = begin; t < num_m; ++t) {
                row[t] = lower_bound(row[t], member_terms[t], row_term);
                uppers[t] = row[t] + (member_terms[t] * member_width + width);
            }
            // The row's own point would be one of the lane minima and leave fewer than 16 others
            // below the bound: it takes no part. Within a bucket the queries are the members.
            const std::ptrdiff_t own = query_list + r - member_list;
            if (own >= 0 && own < static_cast<std::ptrdiff_t>(num_m) && member_list[own] == i) uppers[own] = NO_DISTANCE;
            else
                for (std::uint32_t t = 0; t < num_m; ++t)
                    if (member_list[t] == i) uppers[t] = NO_DISTANCE;
            // `cap`: the k-th smallest upper bound, from caps[0, filled), the smallest so far, ascending.
            float cap = NO_DISTANCE;
            const float bound = k <= bucket_detail::WIDTH ? bucket_detail::sixteenth_bound(uppers, num_m) : NO_DISTANCE;
            if (bound < NO_DISTANCE) {
                bucket_detail::sixteen_smallest(uppers, num_m, bound, caps, nullptr, scratch.packed.data(),
                                                scratch.packed_positions.data());
                cap = caps[k - 1];
            } else {
                std::uint32_t filled = 0;
                const auto take = [&](std::uint32_t t, float value) {
                    if (member_list[t] == i || (filled == k && !(value < cap))) return;
                    std::uint32_t at = filled < k ? filled++ : k - 1;
                    for (; at > 0 && value < caps[at - 1]; --at) caps[at] = caps[at - 1];
                    caps[at] = value;
                    if (filled == k) cap = caps[k - 1];
                };
                for (begin = 0; begin + bucket_detail::WIDTH <= num_m; begin += bucket_detail::WIDTH) {
                    bucket_detail::lanes16 upper;
                    load16(upper, uppers + begin);
                    for (std::uint32_t hits = bucket_detail::at_most(upper, cap); hits; hits &= hits - 1) {
                        const auto t = static_cast<std::uint32_t>(__builtin_ctz(hits));
                        take(begin + t, upper[t]);
                    }
                }
                for (std::uint32_t t = begin; t < num_m; ++t) take(t, uppers[t]);
            }
            cap = std::min(cap, scratch.query_bounds[r]);
            for (std::uint32_t begin = 0; begin < num_m; begin += bucket_detail::WIDTH) {
                const std::uint32_t size = std::min<std::uint32_t>(bucket_detail::WIDTH, num_m - begin);
                std::uint32_t hits = 0;
                if (size == bucket_detail::WIDTH) {
                    bucket_detail::lanes16 lower;
                    load16(lower, row + begin);
                    hits = bucket_detail::at_most(lower, cap);
                } else {
                    for (std::uint32_t t = 0; t < size; ++t) hits |= static_cast<std::uint32_t>(row[begin + t] <= cap) << t;
                }
                for (; hits; hits &= hits - 1) {
                    const std::uint32_t t = begin + static_cast<std::uint32_t>(__builtin_ctz(hits));
                    const std::uint32_t j = member_list[t];
                    if (!(row[t] <= cap) || j == i) continue;
                    // Only this pass offers to the rows of its bucket's own members.
                    insert(i, j, key(query, set_.row(j), i, j), false);
                    cap = std::min(cap, worst(i));
                }
            }
        }
    }

    void join_tile(const member_tile& tile, const std::uint32_t* query_list, std::uint32_t num_q, tile_scratch& scratch,
                   bool within) noexcept {
        const std::uint32_t d = set_.num_dimensions, num_m = tile.size;
        const std::uint32_t* member_list = tile.list;
        float* products = scratch.products.data();
        float* member_bounds = scratch.member_bounds.data();
        float* member_terms = scratch.member_terms.data();
        for (std::uint32_t t = 0; t < num_m; ++t)
            member_terms[t] = euclidean() ? slack_ * tile.lengths[t] : set_.inverse_lengths[member_list[t]];
        if (within) {
            // products(r, t) = |member|^2 - 2 query.member (Euclidean) or -2 query.member (cosine)
            tile_products(scratch.queries.data(), num_q, d, tile.columns.data(), tile.stride, tile.lengths.data(), num_m,
                          products, num_m);
            own_rows(member_list, num_m, query_list, num_q, scratch);
            return;
        }
        for (std::uint32_t t = 0; t < num_m; ++t) member_bounds[t] = worst(member_list[t]);
        float* row_terms = scratch.query_terms.data();
        for (std::uint32_t r = 0; r < num_q; ++r) row_terms[r] = query_term(scratch, r, query_list[r]);
        // The lower bounds of the keys straight from the kernel's registers, and a bit for every
        // pair that one of its two rows may take as the tile begins: nearly all are turned away.
        const std::uint32_t words = (num_m + 31) / 32;
        std::uint32_t* hits = scratch.hits.data();
        tile_sums(scratch.queries.data(), num_q, d, tile.columns.data(), tile.stride, num_m,
                  [&](std::uint32_t r, std::uint32_t t0, const simd::vec (&sums)[2]) {
                      const simd::vec row_bound = simd::broadcast(scratch.query_bounds[r]);
                      std::uint32_t bits = 0;
                      for (std::uint32_t h = 0; h < 2 && t0 + h * simd::width < num_m; ++h) {
                          const std::uint32_t t = t0 + h * static_cast<std::uint32_t>(simd::width);
                          const simd::vec product = simd::load(tile.lengths.data() + t) - (sums[h] + sums[h]);
                          const simd::vec lower = lower_bound(product, simd::load(member_terms + t), row_terms[r]);
                          simd::store(products + std::size_t{r} * num_m + t, lower, num_m - t);
                          bits |= (simd::at_most(lower, row_bound) | simd::at_most(lower, simd::load(member_bounds + t)))
                                  << (h * simd::width);
                      }
                      const std::uint32_t valid = num_m - t0;
                      if (valid < 32) bits &= (1u << valid) - 1;
                      std::uint32_t& word = hits[std::size_t{r} * words + t0 / 32];
                      word = t0 % 32 ? word | bits << (t0 % 32) : bits;
                  });
        for (std::uint32_t r = 0; r < num_q; ++r) {
            const std::uint32_t i = query_list[r];
            const float* row = products + std::size_t{r} * num_m;
            const float* query = scratch.queries.data() + std::size_t{r} * d;
            float row_bound = scratch.query_bounds[r];
            for (std::uint32_t w = 0; w < words; ++w) {
                for (std::uint32_t bits = hits[std::size_t{r} * words + w]; bits; bits &= bits - 1) {
                    const std::uint32_t t = w * 32 + static_cast<std::uint32_t>(__builtin_ctz(bits));
                    const std::uint32_t j = member_list[t];
                    // The bounds may have fallen since the bit was set.
                    const bool row_may = row[t] <= row_bound, member_may = row[t] <= member_bounds[t];
                    if (j == i || !(row_may || member_may)) continue;
                    const float value = key(query, set_.row(j), i, j);
                    if (row_may) {
                        insert(i, j, value);
                        row_bound = worst(i);
                    }
                    if (member_may) {
                        insert(j, i, value);
                        member_bounds[t] = worst(j);
                    }
                }
            }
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
        std::uint64_t state = matkit_.srand(bucket_detail::mix(seed_ ^ bucket_detail::mix(i)));
        const auto n = static_cast<std::uint32_t>(set_.num_points);
        while (filled < k) {
            const std::uint32_t j = matkit_.randint(n, &state);
            if (j == i || contains(i, j)) continue;
            ++filled;
            offer(matkit_, indices, out_.distances + i * k, k, j, key(set_.row(i), set_.row(j), i, j), plain_index);
        }
    }

    // The row again by the reported distances, sorted by (distance, number): they may order it
    // differently from the keys. `found` holds k numbers.
    void finish_row(std::size_t i, std::uint32_t* found) noexcept {
        const std::uint32_t k = out_.k;
        std::uint32_t* indices = out_.indices + i * k;
        float* distances = out_.distances + i * k;
        std::copy_n(indices, k, found);
        // The rows measured next are scattered over the points: ask for all of them at once.
        for (std::uint32_t t = 0; t < k; ++t)
            for (std::uint32_t l = 0; l < set_.num_dimensions; l += 16) __builtin_prefetch(set_.row(found[t]) + l);
        for (std::uint32_t t = 0; t < k; ++t) {
            const std::uint32_t j = found[t];
            const float value = set_.distance(i, j);
            std::uint32_t at = t;
            for (; at > 0 && (value < distances[at - 1] || (value == distances[at - 1] && j < indices[at - 1])); --at) {
                distances[at] = distances[at - 1];
                indices[at] = indices[at - 1];
            }
            distances[at] = value;
            indices[at] = j;
        }
    }
};

}  // namespace quorix::neighbors
