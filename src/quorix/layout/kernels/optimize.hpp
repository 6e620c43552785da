// quorix/layout/kernels/optimize.hpp: the epochs of the layout's stochastic gradient descent over
// a CSR graph. Every stored entry (i, j) moves cell i only: towards j when the entry is sampled,
// then away from a few random cells. Cells are independent within an epoch: each reads the other
// cells where the previous epoch left them (one snapshot) and moves only itself, with its own
// random stream, so the result depends on the graph, the settings and the seed only, never on
// the team or the order in which cells are taken. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "layout/kernels/gradient.hpp"
#include "layout/kernels/schedule.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#ifdef __AVX512F__
#include <immintrin.h>
#endif

namespace quorix::layout {

template <class Index>
struct graph_view {
    const float* data;
    const Index* indices;
    const Index* indptr;
    std::size_t num_cells;
};

struct settings {
    curve forces;
    std::uint32_t num_epochs;
    float initial_alpha;
    double negative_sample_rate;
    std::uint64_t seed;
    float max_weight;  // the weight sampled in every epoch; 0 for a graph without edges
};

// How the cells see each other within an epoch.
enum class update {
    // Every cell reads the others from the snapshot the previous epoch left: reproducible.
    ordered,
    // Every cell reads the others' live coordinates while they move, in whatever order the
    // threads reach them: for measuring what the snapshot costs, not reproducible.
    unordered,
};

namespace detail {

// Stored entries per chunk of rows that a thread takes at a time: small enough to balance a team,
// large enough that handing chunks out costs nothing.
inline constexpr std::size_t CHUNK_ENTRIES = 8192;
// Chunks a thread runs between two interrupt polls (a poll is a system call).
inline constexpr std::uint32_t CHUNKS_PER_POLL = 8;
// Negative samples drawn and pushed together; rates above it are drawn in rounds.
inline constexpr std::uint32_t BATCH = 8;
// A sampled entry (i, j) of a symmetric graph stands for both directions of its edge, and each
// direction of an edge pulls both of its ends; only i moves here, so it takes both pulls.
inline constexpr float PULLS_PER_SAMPLE = 2.0f;

template <class Index>
std::vector<std::size_t> row_chunks(const Index* indptr, std::size_t num_cells) {
    std::vector<std::size_t> starts{0};
    std::size_t next = CHUNK_ENTRIES;
    for (std::size_t row = 0; row < num_cells; ++row) {
        if (static_cast<std::size_t>(indptr[row + 1]) >= next || row + 1 - starts.back() >= CHUNK_ENTRIES) {
            starts.push_back(row + 1);
            next = static_cast<std::size_t>(indptr[row + 1]) + CHUNK_ENTRIES;
        }
    }
    if (starts.back() != num_cells) starts.push_back(num_cells);
    return starts;
}

// Reads of another cell: plain from a snapshot, relaxed atomic loads from coordinates that move.
template <update Mode>
inline float read(const float* at) noexcept {
    if constexpr (Mode == update::ordered) return *at;
    else return std::atomic_ref<float>(*const_cast<float*>(at)).load(std::memory_order_relaxed);
}

template <int Dim>
struct dims {
    static constexpr std::size_t value(std::size_t) noexcept { return Dim; }
};
template <>
struct dims<0> {
    static std::size_t value(std::size_t dim) noexcept { return dim; }
};

// Cells one thread moves side by side, one per lane: each cell's moves form one long chain of
// dependent steps, and only independent chains keep the vector units and the loads busy.
// Sixteen where a vector holds sixteen floats: which lane a cell runs in changes nothing for it.
#ifdef __AVX512F__
inline constexpr std::uint32_t LANES = 16;
#else
inline constexpr std::uint32_t LANES = 8;
#endif
inline constexpr std::uint32_t PAIRS = LANES * BATCH;

// The pull of each lane (0 where the lane has no sample or sits on its neighbour).
[[gnu::noinline]] inline void attractions(const curve forces, const float* d2s, const std::uint32_t* sampled,
                                          float* coefficients) noexcept {
    for (std::uint32_t g = 0; g < LANES; ++g) {
        const bool pulls = (d2s[g] > 0.0f) & (sampled[g] != 0);
        const float c = attraction(forces, pulls ? d2s[g] : 1.0f);
        coefficients[g] = pulls ? c : 0.0f;
    }
}

// The push of each pair of a batch (0 for a pair without a push or at the place of its pool cell).
// Kept out of line: inlined into the loops of the caller it no longer vectorises.
[[gnu::noinline]] inline void repulsions(const curve forces, const float* d2s, const std::uint32_t* pushing,
                                         float* coefficients, std::uint32_t num_pairs) noexcept {
    for (std::uint32_t p = 0; p < num_pairs; ++p) {
        const bool pushes = (d2s[p] > 0.0f) & (pushing[p] != 0);
        const float c = repulsion(forces, pushes ? d2s[p] : 1.0f);
        coefficients[p] = pushes ? c : 0.0f;
    }
}

// One batch of negative samples of every lane: slot p < count[g] of lane g draws a slot of the
// chunk's pool from the lane's own counter stream (32-bit integer operations only, so all lanes
// draw in one vector), then every cell is pushed from where it stands, the pushes added in the
// order drawn. Apart from the caller and on restrict pointers so that every loop vectorises.
template <int Dim>
[[gnu::noinline]] void push_batch(const curve forces, float alpha, std::uint32_t slots, std::size_t dim_runtime,
                                  float* __restrict current, const float* __restrict pool,
                                  const std::uint32_t* __restrict pool_cells, const std::uint32_t* __restrict count,
                                  const std::uint32_t* __restrict cell, const std::uint32_t* __restrict key,
                                  std::uint32_t* __restrict counter, float* __restrict diffs) noexcept {
    const std::size_t dim = dims<Dim>::value(dim_runtime);
    const std::uint32_t pairs = slots * LANES;
    std::uint32_t slot[PAIRS], pushing[PAIRS];
    float d2s[PAIRS], pushes[PAIRS];
    for (std::uint32_t p = 0; p < slots; ++p)
        for (std::uint32_t g = 0; g < LANES; ++g) slot[p * LANES + g] = pool_slot(key[g], counter[g] + p);
    // Apart from the draws: together they meet a fault of the compiler's vectoriser.
    for (std::uint32_t p = 0; p < slots; ++p)
        for (std::uint32_t g = 0; g < LANES; ++g) {
            const std::uint32_t drawn = pool_cells[slot[p * LANES + g]];
            pushing[p * LANES + g] = static_cast<std::uint32_t>((p < count[g]) & (drawn != cell[g]));
        }
    for (std::uint32_t g = 0; g < LANES; ++g) counter[g] += std::min(count[g], slots);
    for (std::size_t d = 0; d < dim; ++d) {
        const float* axis = pool + d * POOL_CELLS;
        for (std::uint32_t p = 0; p < slots; ++p)
            for (std::uint32_t g = 0; g < LANES; ++g)
                diffs[d * PAIRS + p * LANES + g] = current[d * LANES + g] - axis[slot[p * LANES + g]];
    }
    for (std::uint32_t q = 0; q < pairs; ++q) d2s[q] = 0.0f;
    for (std::size_t d = 0; d < dim; ++d)
        for (std::uint32_t q = 0; q < pairs; ++q) d2s[q] += diffs[d * PAIRS + q] * diffs[d * PAIRS + q];
    repulsions(forces, d2s, pushing, pushes, pairs);
    for (std::size_t d = 0; d < dim; ++d) {
        float* row = diffs + d * PAIRS;
        for (std::uint32_t q = 0; q < pairs; ++q) row[q] = clip(pushes[q] * row[q]) * alpha;
        float moved[LANES];
        for (std::uint32_t g = 0; g < LANES; ++g) moved[g] = current[d * LANES + g];
        for (std::uint32_t p = 0; p < slots; ++p)
            for (std::uint32_t g = 0; g < LANES; ++g) moved[g] += row[p * LANES + g];
        for (std::uint32_t g = 0; g < LANES; ++g) current[d * LANES + g] = moved[g];
    }
}

// Entries a list of sampled entries holds beyond its row: the last vector of a row is stored whole.
inline constexpr std::size_t VECTOR_SLACK = 16;

// The entries of [begin, end) sampled in this epoch, their neighbours and which sample of theirs
// this is; without a branch per entry, and apart so that its loop keeps its registers.
template <class Index>
[[gnu::noinline]] std::size_t sampled_entries(const float* __restrict data, const Index* __restrict indices,
                                              Index begin, Index end, float inverse_max, std::uint32_t epoch,
                                              std::uint32_t* __restrict neighbors,
                                              std::uint32_t* __restrict samples) noexcept {
    std::size_t found = 0;
    const float now = static_cast<float>(epoch), before = static_cast<float>(epoch - 1);
#ifdef __AVX512F__
    // Sixteen entries at a time, the same operations as below lane by lane; compressed in a register
    // and stored whole (the lists hold VECTOR_SLACK more), since a compressing store to memory is slow.
    if constexpr (sizeof(Index) == 4) {
        const __m512 scale = _mm512_set1_ps(inverse_max), now_v = _mm512_set1_ps(now),
                     before_v = _mm512_set1_ps(before);
        for (Index e = begin; e < end; e += 16) {
            const auto remaining = static_cast<std::uint32_t>(end - e);
            const __mmask16 in = remaining >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << remaining) - 1u);
            const __m512 r = _mm512_mul_ps(_mm512_maskz_loadu_ps(in, data + e), scale);
            // The masked forms: the plain ones start from an undefined register the compiler warns of.
            const __m512 times = _mm512_maskz_roundscale_ps(0xFFFF, _mm512_mul_ps(now_v, r), _MM_FROUND_TO_NEG_INF);
            const __m512 earlier = _mm512_maskz_roundscale_ps(0xFFFF, _mm512_mul_ps(before_v, r), _MM_FROUND_TO_NEG_INF);
            const __mmask16 taken = _mm512_mask_cmp_ps_mask(in, times, earlier, _CMP_GT_OQ);
            const __m512i columns = _mm512_maskz_loadu_epi32(in, indices + e);
            _mm512_storeu_si512(neighbors + found, _mm512_maskz_compress_epi32(taken, columns));
            _mm512_storeu_si512(samples + found, _mm512_maskz_compress_epi32(taken, _mm512_maskz_cvttps_epu32(0xFFFF, times)));
            found += static_cast<std::size_t>(__builtin_popcount(taken));
        }
        return found;
    }
#endif
    for (Index e = begin; e < end; ++e) {
        const float r = data[e] * inverse_max;
        const float times = std::floor(now * r);
        neighbors[found] = static_cast<std::uint32_t>(indices[e]);
        samples[found] = static_cast<std::uint32_t>(times);
        found += static_cast<std::size_t>(times > std::floor(before * r));
    }
    return found;
}

// Per-thread working memory of move_cells; max_row is the most entries a row stores.
struct lane_scratch {
    lane_scratch(std::size_t dim, std::size_t max_row) : row_capacity(max_row + VECTOR_SLACK) {
        current.resize(dim * LANES);
        home.resize(dim * LANES);
        other.resize(dim * LANES);
        diffs.resize(dim * PAIRS);
        pool.resize(dim * POOL_CELLS);
        pool_cells.resize(POOL_CELLS);
        neighbors.resize(LANES * row_capacity);
        samples.resize(LANES * row_capacity);
    }
    std::vector<float> current, home, other, diffs;
    std::vector<float> pool;  // the pool's coordinates, dimension by dimension
    std::vector<std::uint32_t> pool_cells;
    // Per lane, the neighbours of its row sampled in this epoch and which sample each one is.
    std::vector<std::uint32_t> neighbors, samples;
    std::size_t row_capacity;
};

// One epoch of the cells [first, last), chunk `chunk` of the graph: every cell starts where
// `source` has it, reads the others there, and ends in `target`. Per cell, in the order of its
// row: each sampled entry pulls it by the pull between the two cells' places in the snapshot (so
// the pulls of (i, j) and (j, i) are equal and opposite, and an edge moves its ends as a pair
// does, keeping the drift the repulsion gives a group), then its negative samples push it away
// from where it stands, drawn in batches of BATCH from the chunk's pool by the cell's own counter
// stream, each batch pushing from where the cell stood before it and the pushes added in the
// order drawn. LANES cells run side by side; a lane whose cell is done takes the next one, which
// changes nothing for any cell.
template <int Dim, update Mode, class Index>
void move_cells(const graph_view<Index>& graph, const settings& s, std::uint32_t epoch, float alpha,
                float inverse_max, std::uint32_t chunk, std::size_t first, std::size_t last, const float* source,
                float* target, std::size_t dim_runtime, lane_scratch& scratch) {
    const std::size_t dim = dims<Dim>::value(dim_runtime);
    const float pull_rate = PULLS_PER_SAMPLE * alpha;
    const curve forces = s.forces;
    float* const current = scratch.current.data();
    float* const home = scratch.home.data();
    float* const other = scratch.other.data();
    float* const diffs = scratch.diffs.data();
    float* const pool = scratch.pool.data();
    std::uint32_t* const pool_cells = scratch.pool_cells.data();
    std::uint32_t cell[LANES], sampled[LANES], left[LANES], count[LANES], neighbor[LANES], key[LANES],
        counter[LANES];
    const bool whole_rate = s.negative_sample_rate == std::floor(s.negative_sample_rate);
    const auto rate = static_cast<std::uint32_t>(s.negative_sample_rate);
    std::size_t at[LANES], end[LANES];
    std::uint32_t* const neighbors = scratch.neighbors.data();
    std::uint32_t* const samples = scratch.samples.data();
    const std::size_t capacity = scratch.row_capacity;
    bool live[LANES];
    float d2[LANES], pulls[LANES];
    std::size_t next_cell = first;

    {
        const auto num_cells = static_cast<std::uint32_t>(graph.num_cells);
        const std::uint32_t pool_key = pool_stream(s.seed, epoch, chunk);
        for (std::uint32_t k = 0; k < POOL_CELLS; ++k) pool_cells[k] = pool_cell(pool_key, k, num_cells);
        for (std::uint32_t k = 0; k < POOL_CELLS; ++k)
            for (std::size_t d = 0; d < dim; ++d)
                pool[d * POOL_CELLS + k] = read<Mode>(source + static_cast<std::size_t>(pool_cells[k]) * dim + d);
    }

    const auto take = [&](std::uint32_t g) {
        if (next_cell >= last) {
            live[g] = false;
            return;
        }
        const std::size_t c = next_cell++;
        cell[g] = static_cast<std::uint32_t>(c);
        // The entries sampled in this epoch first, without a branch per entry.
        std::uint32_t* near = neighbors + g * capacity;
        std::uint32_t* which = samples + g * capacity;
        at[g] = 0;
        end[g] = sampled_entries(graph.data, graph.indices, graph.indptr[c], graph.indptr[c + 1], inverse_max, epoch,
                                 near, which);
        key[g] = cell_stream(s.seed, epoch, c);
        counter[g] = 0;
        for (std::size_t d = 0; d < dim; ++d) current[d * LANES + g] = home[d * LANES + g] = source[c * dim + d];
        live[g] = true;
    };
    const auto put = [&](std::uint32_t g) {
        float* out = target + static_cast<std::size_t>(cell[g]) * dim;
        for (std::size_t d = 0; d < dim; ++d) {
            if constexpr (Mode == update::ordered) out[d] = current[d * LANES + g];
            else std::atomic_ref<float>(out[d]).store(current[d * LANES + g], std::memory_order_relaxed);
        }
    };
    for (std::uint32_t g = 0; g < LANES; ++g) {
        cell[g] = static_cast<std::uint32_t>(first);
        take(g);
    }
    for (;;) {
        // Every live lane moves on to its next sampled entry, taking new cells as rows run out.
        bool any = false;
        for (std::uint32_t g = 0; g < LANES; ++g) {
            sampled[g] = 0;
            neighbor[g] = cell[g];
            while (live[g]) {
                if (at[g] < end[g]) {
                    const std::size_t k = g * capacity + at[g]++;
                    sampled[g] = samples[k];
                    neighbor[g] = neighbors[k];
                    break;
                }
                put(g);
                take(g);
            }
            any |= live[g];
        }
        if (!any) break;
        for (std::size_t d = 0; d < dim; ++d)
            for (std::uint32_t g = 0; g < LANES; ++g)
                other[d * LANES + g] = read<Mode>(source + static_cast<std::size_t>(neighbor[g]) * dim + d);
        for (std::uint32_t g = 0; g < LANES; ++g) d2[g] = 0.0f;
        for (std::size_t d = 0; d < dim; ++d)
            for (std::uint32_t g = 0; g < LANES; ++g) {
                const float diff = home[d * LANES + g] - other[d * LANES + g];
                d2[g] += diff * diff;
            }
        attractions(forces, d2, sampled, pulls);
        for (std::size_t d = 0; d < dim; ++d)
            for (std::uint32_t g = 0; g < LANES; ++g)
                current[d * LANES + g] += clip(pulls[g] * (home[d * LANES + g] - other[d * LANES + g])) * pull_rate;
        std::uint32_t most = 0;
        for (std::uint32_t g = 0; g < LANES; ++g) {
            left[g] = sampled[g] == 0 ? 0 : (whole_rate ? rate : negatives_of_sample(sampled[g], s.negative_sample_rate));
            most = std::max(most, left[g]);
        }
        // Pairs are numbered p * LANES + g: slot p of lane g, so that lanes stay side by side.
        for (; most > 0; most = most > BATCH ? most - BATCH : 0) {
            // Only the slots some lane needs; slots past a lane's count push nothing.
            const std::uint32_t slots = std::min(most, BATCH);
            for (std::uint32_t g = 0; g < LANES; ++g) count[g] = std::min(left[g], BATCH);
            push_batch<Dim>(forces, alpha, slots, dim, current, pool, pool_cells, count, cell, key, counter, diffs);
            for (std::uint32_t g = 0; g < LANES; ++g) left[g] -= count[g];
        }
    }
}

}  // namespace detail

// The optimisation of one layout: `coordinates` (num_cells x dim, the start on entry) holds the
// result after finish(). Assumes a graph that check_graph accepted and finite coordinates.
template <class Index>
class optimizer {
public:
    optimizer(const graph_view<Index>& graph, const settings& s, float* coordinates, std::size_t dim, update mode,
              std::uint32_t num_threads)
        : graph_(graph), settings_(s), dim_(dim), mode_(mode), num_threads_(num_threads),
          chunks_(detail::row_chunks(graph.indptr, graph.num_cells)), source_(coordinates), caller_(coordinates) {
        for (std::size_t row = 0; row < graph.num_cells; ++row)
            max_row_ = std::max(max_row_, static_cast<std::size_t>(graph.indptr[row + 1] - graph.indptr[row]));
        if (mode == update::ordered) {
            buffer_.reset(new float[graph.num_cells * dim]);
            target_ = buffer_.get();
        } else {
            target_ = coordinates;
        }
    }

    // Runs epochs [first, last) (from 0) of settings.num_epochs in one parallel region; stops early
    // when Ctrl-C is seen. Between epochs the team meets at a barrier that sleeps rather than spins:
    // a spinning thread takes the CPU from the one the epoch waits for whenever the machine has
    // other work, and a barrier per epoch is cheap next to an epoch.
    void run_epochs(std::uint32_t first, std::uint32_t last, interrupt_channel& channel) {
        first = std::max<std::uint32_t>(first, 1);  // epoch 0 samples nothing
        if (first >= last || settings_.max_weight <= 0.0f) return;
        const float inverse_max = 1.0f / settings_.max_weight;
        const auto num_chunks = static_cast<std::uint32_t>(chunks_.size() - 1);
        const std::unique_ptr<share_counter[]> counters(new share_counter[last - first]);
        first_error errors;
        std::atomic<std::uint32_t> arrived{0}, generation{0};
        std::atomic<bool> stop{false};
        const std::uint32_t wanted = num_threads_ ? num_threads_ : static_cast<std::uint32_t>(omp_get_max_threads());
#pragma omp parallel num_threads(team_size(std::min(wanted, num_chunks)))
        {
            const auto team = static_cast<std::uint32_t>(omp_get_num_threads());
            std::unique_ptr<detail::lane_scratch> scratch;
            errors.run([&] { scratch = std::make_unique<detail::lane_scratch>(dim_, max_row_); });
            for (std::uint32_t epoch = first; epoch < last; ++epoch) {
                if (scratch && !stop.load(std::memory_order_acquire)) {
                    const float alpha = static_cast<float>(static_cast<double>(settings_.initial_alpha) *
                                                           (1.0 - static_cast<double>(epoch) / settings_.num_epochs));
                    // The first chunk of every thread polls, so a graph of one chunk still hears Ctrl-C.
                    std::uint32_t since_poll = detail::CHUNKS_PER_POLL - 1;
                    counters[epoch - first].for_each(num_chunks, [&](std::uint32_t chunk) {
                        if (++since_poll == detail::CHUNKS_PER_POLL) {
                            since_poll = 0;
                            if (channel.poll()) return;
                        } else if (channel.seen()) {
                            return;
                        }
                        run_chunk(chunk, epoch, alpha, inverse_max, *scratch);
                    });
                }
                // The last to arrive swaps the snapshot and decides for all whether to go on.
                const std::uint32_t round = generation.load(std::memory_order_acquire);
                if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
                    arrived.store(0, std::memory_order_relaxed);
                    if (channel.seen() || errors.failed()) stop.store(true, std::memory_order_relaxed);
                    if (mode_ == update::ordered) std::swap(source_, target_);
                    generation.store(round + 1, std::memory_order_release);
                    generation.notify_all();
                } else {
                    while (generation.load(std::memory_order_acquire) == round) generation.wait(round, std::memory_order_acquire);
                }
            }
        }
        errors.rethrow_if_any();
    }

    // Leaves the result in the caller's coordinates.
    void finish() {
        if (source_ == caller_) return;
        const std::size_t n = graph_.num_cells * dim_;
        run_shares(64, num_threads_, [&](std::uint32_t share) {
            const block items = block_of(n, share, 64);
            std::memcpy(caller_ + items.begin, source_ + items.begin, (items.end - items.begin) * sizeof(float));
        });
        source_ = caller_;
    }

private:
    void run_chunk(std::uint32_t chunk, std::uint32_t epoch, float alpha, float inverse_max,
                   detail::lane_scratch& scratch) {
        const std::size_t first = chunks_[chunk], last = chunks_[chunk + 1];
        using detail::move_cells;
        if (mode_ == update::ordered) {
            if (dim_ == 2) move_cells<2, update::ordered>(graph_, settings_, epoch, alpha, inverse_max, chunk, first, last, source_, target_, dim_, scratch);
            else if (dim_ == 3) move_cells<3, update::ordered>(graph_, settings_, epoch, alpha, inverse_max, chunk, first, last, source_, target_, dim_, scratch);
            else move_cells<0, update::ordered>(graph_, settings_, epoch, alpha, inverse_max, chunk, first, last, source_, target_, dim_, scratch);
        } else {
            if (dim_ == 2) move_cells<2, update::unordered>(graph_, settings_, epoch, alpha, inverse_max, chunk, first, last, source_, target_, dim_, scratch);
            else move_cells<0, update::unordered>(graph_, settings_, epoch, alpha, inverse_max, chunk, first, last, source_, target_, dim_, scratch);
        }
    }

    graph_view<Index> graph_;
    settings settings_;
    std::size_t dim_;
    update mode_;
    std::uint32_t num_threads_;
    std::vector<std::size_t> chunks_;
    std::size_t max_row_ = 0;
    std::unique_ptr<float[]> buffer_;
    float* source_;
    float* target_;
    float* caller_;
};

}  // namespace quorix::layout
