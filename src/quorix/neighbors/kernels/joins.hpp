// quorix/neighbors/kernels/joins.hpp: the joins of a bucket search: the members of a bucket
// against its own points or against the points that probe it, tile by tile, each pair measured
// only when a lower bound of its key could enter one of its rows. Plain C++; never includes
// Python.h.
#pragma once

#include "neighbors/kernels/bucket_lanes.hpp"
#include "neighbors/kernels/distance.hpp"
#include "neighbors/kernels/exact.hpp"
#include "neighbors/kernels/heap.hpp"
#include "neighbors/kernels/products.hpp"
#include "neighbors/kernels/routines.hpp"
#include "neighbors/kernels/top_k.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quorix::neighbors {

namespace bucket_detail {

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

}  // namespace bucket_detail

// Lists of point numbers per bucket, in point order.
struct bucket_lists {
    std::vector<std::size_t> offsets;  // bucket c holds entries [offsets[c], offsets[c + 1])
    std::vector<std::uint32_t> entries;

    std::size_t size(std::size_t c) const noexcept { return offsets[c + 1] - offsets[c]; }
    const std::uint32_t* of(std::size_t c) const noexcept { return entries.data() + offsets[c]; }
};

// The nearest buckets of every point, its own first, `width` a point; SKIPPED where it leaves
// one out.
struct probe_table {
    static constexpr std::uint32_t SKIPPED = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> nearest;
    std::uint32_t width = 1;

    std::uint32_t* row(std::size_t j) noexcept { return nearest.data() + j * width; }
    const std::uint32_t* row(std::size_t j) const noexcept { return nearest.data() + j * width; }
    std::uint32_t home(std::size_t j) const noexcept { return nearest[j * width]; }
    // Whether point j has bucket c among its nearest other than its own.
    bool probes_bucket(std::size_t j, std::uint32_t c) const noexcept { return holds(row(j) + 1, width - 1, c); }
};

// The rows of a search as the joins fill them: keyed by the fast key (distance.hpp), a pair offered
// straight into both of its rows under a lock per row. A row ends up holding the k smallest
// (key, number) of all it was offered whatever the order of the offers. Matrix products only
// decide which pairs to measure: a pair is skipped only when a lower bound of its key exceeds the
// row's worst key, so it could not have entered anyway.
class bucket_joins {
public:
    static constexpr std::uint32_t TILE_QUERIES = 256, TILE_MEMBERS = 1024;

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

    // One thread's working memory.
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
            : queries(TILE_QUERIES * d), query_lengths(TILE_QUERIES), query_terms(TILE_QUERIES), products(std::size_t{TILE_QUERIES} * TILE_MEMBERS), member_bounds(TILE_MEMBERS), member_terms(TILE_MEMBERS), query_bounds(TILE_QUERIES), caps(std::max(k, simd::width16)), uppers(TILE_MEMBERS), packed(TILE_MEMBERS + simd::width16), hits(std::size_t{TILE_QUERIES} * TILE_MEMBERS / 32), all(d), kept(d), packed_positions(TILE_MEMBERS + simd::width16) {}
    };

    bucket_joins(const point_set& set, neighbor_rows out, const matkit_routines& matkit)
        : set_(set), out_(out), matkit_(matkit), locks_(set.num_points), slack_(static_cast<float>((8.0 * set.num_dimensions + 128.0) / (1 << 24))) {}

    // The key that orders a row: squared Euclidean distance, or cosine distance, in float32.
    float key(const float* a, const float* b, std::size_t i, std::size_t j) const noexcept {
        const std::uint32_t d = set_.num_dimensions;
        if (euclidean()) return fast_squared_distance(a, b, d);
        return 1.0f - fast_dot(a, b, d) * (set_.inverse_lengths[i] * set_.inverse_lengths[j]);
    }

    bool contains(std::size_t i, std::uint32_t j) const noexcept { return holds(out_.indices + i * out_.k, out_.k, j); }

    void clear_row(std::size_t i) noexcept {
        std::fill_n(out_.indices + i * out_.k, out_.k, NO_INDEX);
        std::fill_n(out_.distances + i * out_.k, out_.k, NO_DISTANCE);
    }

    // The members of bucket c against themselves, where every pair is met from both of its rows:
    // each row takes from its own pass only.
    void join_own_bucket(std::uint32_t c, const bucket_lists& members, tile_scratch& scratch) noexcept {
        const std::uint32_t* member_list = members.of(c);
        const std::size_t num_members = members.size(c);
        for (std::size_t m0 = 0; m0 < num_members; m0 += TILE_MEMBERS) {
            load_members(member_list + m0, static_cast<std::uint32_t>(std::min<std::size_t>(TILE_MEMBERS, num_members - m0)),
                         scratch.all);
            for_query_tiles(member_list, num_members, scratch,
                            [&](const std::uint32_t* query_list, std::uint32_t num_q) {
                                join_own_tile(scratch.all, query_list, num_q, scratch);
                            });
        }
    }

    // Every point that has bucket c among its nearest other than its own (`queries`) against the
    // members of c; each pair measured is offered to both of its rows. A pair whose two points each
    // have the other's bucket among their nearest would be met twice: the queries list by their
    // own bucket, and a large run of them from a later bucket a leaves out the members that have a
    // among their nearest, whose own pass against a meets those pairs. `scratch.rest` holds the
    // most queries of any bucket.
    void join_other_buckets(std::uint32_t c, const bucket_lists& members, const bucket_lists& queries,
                            const probe_table& probes, tile_scratch& scratch) noexcept {
        const std::uint32_t* member_list = members.of(c);
        const std::uint32_t* query_list = queries.of(c);
        const std::size_t num_members = members.size(c), num_queries = queries.size(c);
        std::uint32_t* rest = scratch.rest.data();
        std::size_t num_rest = 0;
        std::vector<tile_scratch::run>& runs = scratch.runs;
        runs.clear();
        for (std::size_t begin = 0; begin < num_queries;) {
            const std::uint32_t home = probes.home(query_list[begin]);
            std::size_t end = begin + 1;
            while (end < num_queries && probes.home(query_list[end]) == home) ++end;
            if (home > c && end - begin >= MIN_RUN) {
                runs.push_back({begin, end});
            } else {
                std::copy(query_list + begin, query_list + end, rest + num_rest);
                num_rest += end - begin;
            }
            begin = end;
        }
        const auto join_other = [&](const member_tile& tile) {
            return [this, &scratch, of = &tile](const std::uint32_t* list, std::uint32_t num_q) {
                join_other_tile(*of, list, num_q, scratch);
            };
        };
        // A tile of members is laid out once for all its queries; a run takes its part of it.
        for (std::size_t m0 = 0; m0 < num_members; m0 += TILE_MEMBERS) {
            load_members(member_list + m0, static_cast<std::uint32_t>(std::min<std::size_t>(TILE_MEMBERS, num_members - m0)),
                         scratch.all);
            for (const tile_scratch::run& run : runs) {
                keep_members(scratch.all, probes.home(query_list[run.begin]), probes, scratch.kept);
                for_query_tiles(query_list + run.begin, run.end - run.begin, scratch, join_other(scratch.kept));
            }
            for_query_tiles(rest, num_rest, scratch, join_other(scratch.all));
        }
    }

private:
    // Queries from one later bucket worth members of their own: a smaller run would pay more for
    // the copy of the members than it saves.
    static constexpr std::uint32_t MIN_RUN = 32;

    const point_set& set_;
    neighbor_rows out_;
    const matkit_routines& matkit_;
    bucket_detail::row_locks locks_;
    float slack_;

    bool euclidean() const noexcept { return set_.metric == metric::euclidean; }

    // The worst key of row i as another thread may be changing it: an old or a new value, both at
    // least the final one, so a skip it decides is one the row would refuse anyway.
    float worst(std::size_t i) noexcept {
        return std::atomic_ref<float>(out_.distances[i * out_.k]).load(std::memory_order_relaxed);
    }

    // Offers j at `key` to row i, under the row's lock when another thread may offer to it too.
    void insert(std::size_t i, std::uint32_t j, float key, bool shared = true) noexcept {
        if (!(key <= worst(i))) return;
        if (shared) locks_.lock(i);
        if (key <= out_.distances[i * out_.k] && !contains(i, j))
            offer(matkit_, out_.indices + i * out_.k, out_.distances + i * out_.k, out_.k, j, key, plain_index);
        if (shared) locks_.unlock(i);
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
    void keep_members(const member_tile& from, std::uint32_t home, const probe_table& probes, member_tile& to) const noexcept {
        // Bit t % 16 of keep[t / 16]: member t stays.
        std::uint16_t keep[TILE_MEMBERS / 16] = {};
        std::uint32_t size = 0;
        for (std::uint32_t t = 0; t < from.size; ++t) {
            if (probes.probes_bucket(from.list[t], home)) continue;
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

    // The queries query_list[0, num_queries), TILE_QUERIES at a time, copied with what their rows
    // hold into the scratch for join_tile(list, num_q).
    template <class JoinTile>
    void for_query_tiles(const std::uint32_t* query_list, std::size_t num_queries, tile_scratch& scratch,
                         JoinTile&& join_tile) noexcept {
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
            join_tile(query_list + q0, num_q);
        }
    }

    // A row's share of the lower bounds of its keys in a tile (lower_bound).
    float query_term(const tile_scratch& scratch, std::uint32_t r, std::uint32_t i) const noexcept {
        return euclidean() ? (1.0f - slack_) * scratch.query_lengths[r] : -0.5f * set_.inverse_lengths[i];
    }

    // The members' share of the lower bounds of their keys in a tile.
    void measure_member_terms(const member_tile& tile, tile_scratch& scratch) const noexcept {
        float* member_terms = scratch.member_terms.data();
        for (std::uint32_t t = 0; t < tile.size; ++t)
            member_terms[t] = euclidean() ? slack_ * tile.lengths[t] : set_.inverse_lengths[tile.list[t]];
    }

    // Lower bounds of keys from their tile products (lanes or single floats), with a slack for the
    // rounding of the product and of the expansion.
    template <class Value>
    Value lower_bound(const Value& product, const Value& member_term, float query_term) const noexcept {
        Value query, cosine_top;
        simd::spread(query, query_term);
        simd::spread(cosine_top, 1.0f - slack_);
        return euclidean() ? (product - member_term) + query : cosine_top - (product * member_term) * query;
    }

    // A tile of a bucket against itself. The k smallest upper bounds of a row's keys in the tile
    // cap what could enter it, and only pairs whose lower bound is within the cap are measured, a
    // few more than k per row where offering every pair that passed the row's worst key to both
    // rows measured several times as many into rows still filling.
    void join_own_tile(const member_tile& tile, const std::uint32_t* query_list, std::uint32_t num_q,
                       tile_scratch& scratch) noexcept {
        const std::uint32_t d = set_.num_dimensions, k = out_.k, num_m = tile.size;
        const std::uint32_t* member_list = tile.list;
        measure_member_terms(tile, scratch);
        // products(r, t) = |member|^2 - 2 query.member (Euclidean) or -2 query.member (cosine)
        tile_products(scratch.queries.data(), num_q, d, tile.columns.data(), tile.stride, tile.lengths.data(), num_m,
                      scratch.products.data(), num_m);
        const float* member_terms = scratch.member_terms.data();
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
            simd::lanes16 member_widths, widths;
            simd::spread(member_widths, member_width);
            simd::spread(widths, width);
            for (; begin + simd::width16 <= num_m; begin += simd::width16) {
                simd::lanes16 products16, terms;
                simd::load16(products16, row + begin);
                simd::load16(terms, member_terms + begin);
                const simd::lanes16 lower = lower_bound(products16, terms, row_term);
                std::memcpy(row + begin, &lower, sizeof lower);
                const simd::lanes16 upper = lower + (terms * member_widths + widths);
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
            // `cap`: the k-th smallest upper bound.
            float cap = NO_DISTANCE;
            const float bound = k <= simd::width16 ? bucket_detail::sixteenth_bound(uppers, num_m) : NO_DISTANCE;
            if (bound < NO_DISTANCE) {
                sixteen_smallest(uppers, num_m, bound, scratch.caps.data(), nullptr, scratch.packed.data(),
                                 scratch.packed_positions.data());
                cap = scratch.caps[k - 1];
            } else {
                top_k_list caps{scratch.caps.data(), nullptr, k};
                const auto take = [&](std::uint32_t t, float value) {
                    if (member_list[t] != i) caps.insert(value);
                };
                for (begin = 0; begin + simd::width16 <= num_m; begin += simd::width16) {
                    simd::lanes16 upper;
                    simd::load16(upper, uppers + begin);
                    for (std::uint32_t hits = simd::at_most16(upper, caps.bound()); hits; hits &= hits - 1) {
                        const auto t = static_cast<std::uint32_t>(__builtin_ctz(hits));
                        take(begin + t, upper[t]);
                    }
                }
                for (std::uint32_t t = begin; t < num_m; ++t) take(t, uppers[t]);
                cap = caps.bound();
            }
            cap = std::min(cap, scratch.query_bounds[r]);
            for (std::uint32_t begin = 0; begin < num_m; begin += simd::width16) {
                const std::uint32_t size = std::min<std::uint32_t>(simd::width16, num_m - begin);
                std::uint32_t hits = 0;
                if (size == simd::width16) {
                    simd::lanes16 lower;
                    simd::load16(lower, row + begin);
                    hits = simd::at_most16(lower, cap);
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

    // A tile of a bucket's members against points of other buckets.
    void join_other_tile(const member_tile& tile, const std::uint32_t* query_list, std::uint32_t num_q,
                         tile_scratch& scratch) noexcept {
        const std::uint32_t d = set_.num_dimensions, num_m = tile.size;
        const std::uint32_t* member_list = tile.list;
        float* products = scratch.products.data();
        float* member_bounds = scratch.member_bounds.data();
        const float* member_terms = scratch.member_terms.data();
        measure_member_terms(tile, scratch);
        for (std::uint32_t t = 0; t < num_m; ++t) member_bounds[t] = worst(member_list[t]);
        float* row_terms = scratch.query_terms.data();
        for (std::uint32_t r = 0; r < num_q; ++r) row_terms[r] = query_term(scratch, r, query_list[r]);
        // The lower bounds of the keys straight from the kernel's registers, and a bit for every
        // pair that one of its two rows may take as the tile begins: nearly all are turned away.
        const std::uint32_t words = (num_m + 31) / 32;
        std::uint32_t* hits = scratch.hits.data();
        tile_sums(scratch.queries.data(), num_q, d, tile.columns.data(), tile.stride, num_m,
                  [&](std::uint32_t r, std::uint32_t t0, const simd::vec(&sums)[2]) {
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
};

}  // namespace quorix::neighbors
