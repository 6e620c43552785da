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
#include "matkit/kernels/random.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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
inline constexpr std::uint32_t LANES = 8;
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

// The push of each lane of a batch (0 for a lane that draws the cell itself or a cell at its
// place). Kept out of line: inlined into the loops of the caller it no longer vectorises.
[[gnu::noinline]] inline void repulsions(const curve forces, const float* d2s, const std::uint32_t* drawn,
                                         const std::uint32_t* own, float* coefficients, std::uint32_t num_pairs) noexcept {
    for (std::uint32_t p = 0; p < num_pairs; ++p) {
        const bool pushes = (d2s[p] > 0.0f) & (drawn[p] != own[p]);
        const float c = repulsion(forces, pushes ? d2s[p] : 1.0f);
        coefficients[p] = pushes ? c : 0.0f;
    }
}

// One negative sample per lane whose count reaches slot p (the others draw the cell itself and
// keep their state): random::randint's draws, bit for bit, with the generator run in all lanes
// at once. Only a low word below the bound may need Lemire's rejection (a chance of cells in 2^32),
// and then that lane finishes its draw alone.
[[gnu::always_inline]] inline void draw_slot(std::uint32_t p, std::uint32_t bound, const std::uint32_t* count,
                                             const std::uint32_t* cell, std::uint64_t* state,
                                             std::uint32_t* drawn) noexcept {
    std::uint32_t low[LANES];
    std::uint64_t wide[LANES];
    std::uint32_t suspect = 0;
    for (std::uint32_t g = 0; g < LANES; ++g) {
        const std::uint64_t old = state[g];
        const auto x = static_cast<std::uint32_t>((old >> 45) ^ (old >> 27));
        const auto r = static_cast<std::uint32_t>(old >> 59);
        const std::uint32_t word = (x >> r) | (x << ((32u - r) & 31u));
        const std::uint64_t m = static_cast<std::uint64_t>(word) * bound;
        const bool use = p < count[g];
        state[g] = use ? old * random::MULTIPLIER + random::INCREMENT : old;
        wide[g] = m;
        low[g] = static_cast<std::uint32_t>(m);
        drawn[g] = use ? static_cast<std::uint32_t>(m >> 32) : cell[g];
        suspect |= static_cast<std::uint32_t>(use & (low[g] < bound));
    }
    if (suspect == 0) [[likely]] {
        return;
    }
    const std::uint32_t threshold = (0u - bound) % bound;
    for (std::uint32_t g = 0; g < LANES; ++g) {
        if (!(p < count[g]) || low[g] >= bound) continue;
        std::uint64_t m = wide[g];
        while (static_cast<std::uint32_t>(m) < threshold) m = static_cast<std::uint64_t>(random::rand(&state[g])) * bound;
        drawn[g] = static_cast<std::uint32_t>(m >> 32);
    }
}

// Per-thread working memory of move_cells; max_row is the most entries a row stores.
template <class Index>
struct lane_scratch {
    lane_scratch(std::size_t dim, std::size_t max_row)
        : current(dim * LANES), home(dim * LANES), other(dim * LANES), diffs(dim * PAIRS), picked(LANES * std::max<std::size_t>(max_row, 1)), row_capacity(std::max<std::size_t>(max_row, 1)) {}
    std::vector<float> current, home, other, diffs;
    std::vector<Index> picked;  // per lane, the entries of its row sampled in this epoch
    std::size_t row_capacity;
};

// One epoch of the cells [first, last): every cell starts where `source` has it, reads the
// others there, and ends in `target`. Per cell, in the order of its row: each sampled entry pulls
// it by the pull between the two cells' places in the snapshot (so the pulls of (i, j) and (j, i)
// are equal and opposite, and an edge moves its ends as a pair does, keeping the drift the
// repulsion gives a group; pulls from the cell's moving place lost part of it, packing separate
// groups closer together than a layout whose pulls move both ends at once), then its negative
// samples push it away from where it stands, drawn in batches of BATCH
// from the cell's own stream, each batch pushing from where the cell stood before it and the
// pushes added in the order drawn. LANES cells run side by side; a lane whose cell is done takes
// the next one, which changes nothing for any cell.
template <int Dim, update Mode, class Index>
void move_cells(const graph_view<Index>& graph, const settings& s, std::uint32_t epoch, float alpha,
                float inverse_max, std::size_t first, std::size_t last, const float* source, float* target,
                std::size_t dim_runtime, lane_scratch<Index>& scratch) {
    const std::size_t dim = dims<Dim>::value(dim_runtime);
    const auto num_cells = static_cast<std::uint32_t>(graph.num_cells);
    const float pull_rate = PULLS_PER_SAMPLE * alpha;
    const curve forces = s.forces;
    float* const current = scratch.current.data();
    float* const home = scratch.home.data();
    float* const other = scratch.other.data();
    float* const diffs = scratch.diffs.data();
    std::uint32_t cell[LANES], sampled[LANES], left[LANES], count[LANES], neighbor[LANES];
    const bool whole_rate = s.negative_sample_rate == std::floor(s.negative_sample_rate);
    const auto rate = static_cast<std::uint32_t>(s.negative_sample_rate);
    std::uint32_t drawn[PAIRS], own[PAIRS];
    std::size_t at[LANES], end[LANES];
    Index* const picked = scratch.picked.data();
    const std::size_t capacity = scratch.row_capacity;
    std::uint64_t state[LANES];
    bool live[LANES];
    float d2[LANES], pulls[LANES], d2s[PAIRS], pushes[PAIRS];
    std::size_t next_cell = first;

    const auto take = [&](std::uint32_t g) {
        if (next_cell >= last) {
            live[g] = false;
            return;
        }
        const std::size_t c = next_cell++;
        cell[g] = static_cast<std::uint32_t>(c);
        // The entries sampled in this epoch first, without a branch per entry.
        Index* list = picked + g * capacity;
        std::size_t found = 0;
        const float now = static_cast<float>(epoch), before = static_cast<float>(epoch - 1);
        for (Index e = graph.indptr[c], stop = graph.indptr[c + 1]; e < stop; ++e) {
            const float r = graph.data[e] * inverse_max;
            list[found] = e;
            found += static_cast<std::size_t>(std::floor(now * r) > std::floor(before * r));
        }
        at[g] = 0;
        end[g] = found;
        state[g] = random::srand(stream_seed(s.seed, epoch, c));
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
                    const Index e = picked[g * capacity + at[g]++];
                    sampled[g] = sample_in_epoch(graph.data[e] * inverse_max, epoch);
                    neighbor[g] = static_cast<std::uint32_t>(graph.indices[e]);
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
            // Only the slots some lane needs; slots past a lane's count push from the cell itself,
            // which the mask turns into nothing.
            const std::uint32_t slots = std::min(most, BATCH), pairs = slots * LANES;
            for (std::uint32_t g = 0; g < LANES; ++g) count[g] = std::min(left[g], BATCH);
            for (std::uint32_t p = 0; p < slots; ++p) {
                draw_slot(p, num_cells, count, cell, state, drawn + p * LANES);
                for (std::uint32_t g = 0; g < LANES; ++g) own[p * LANES + g] = cell[g];
            }
            for (std::uint32_t g = 0; g < LANES; ++g) left[g] -= count[g];
            for (std::size_t d = 0; d < dim; ++d)
                for (std::uint32_t q = 0; q < pairs; ++q)
                    diffs[d * PAIRS + q] = current[d * LANES + q % LANES] -
                                           read<Mode>(source + static_cast<std::size_t>(drawn[q]) * dim + d);
            for (std::uint32_t q = 0; q < pairs; ++q) d2s[q] = 0.0f;
            for (std::size_t d = 0; d < dim; ++d)
                for (std::uint32_t q = 0; q < pairs; ++q) d2s[q] += diffs[d * PAIRS + q] * diffs[d * PAIRS + q];
            repulsions(forces, d2s, drawn, own, pushes, pairs);
            for (std::size_t d = 0; d < dim; ++d) {
                float* row = diffs + d * PAIRS;
                for (std::uint32_t q = 0; q < pairs; ++q) row[q] = clip(pushes[q] * row[q]) * alpha;
                for (std::uint32_t p = 0; p < slots; ++p)
                    for (std::uint32_t g = 0; g < LANES; ++g) current[d * LANES + g] += row[p * LANES + g];
            }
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

    // Runs epoch `epoch` (from 0) of settings.num_epochs; stops early when Ctrl-C is seen.
    void run_epoch(std::uint32_t epoch, interrupt_channel& channel) {
        if (epoch == 0 || settings_.max_weight <= 0.0f) return;
        const float alpha = static_cast<float>(static_cast<double>(settings_.initial_alpha) *
                                               (1.0 - static_cast<double>(epoch) / settings_.num_epochs));
        const float inverse_max = 1.0f / settings_.max_weight;
        const auto num_chunks = static_cast<std::uint32_t>(chunks_.size() - 1);
        share_counter counter;
        first_error errors;
        const std::uint32_t wanted = num_threads_ ? num_threads_ : static_cast<std::uint32_t>(omp_get_max_threads());
#pragma omp parallel num_threads(team_size(std::min(wanted, num_chunks)))
        errors.run([&] {
            detail::lane_scratch<Index> scratch(dim_, max_row_);
            // The first chunk of every thread polls, so a graph of one chunk still hears Ctrl-C.
            std::uint32_t since_poll = detail::CHUNKS_PER_POLL - 1;
            counter.for_each(num_chunks, [&](std::uint32_t chunk) {
                if (++since_poll == detail::CHUNKS_PER_POLL) {
                    since_poll = 0;
                    if (channel.poll()) return;
                } else if (channel.seen()) {
                    return;
                }
                run_chunk(chunk, epoch, alpha, inverse_max, scratch);
            });
        });
        errors.rethrow_if_any();
        if (mode_ == update::ordered) std::swap(source_, target_);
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
                   detail::lane_scratch<Index>& scratch) {
        const std::size_t first = chunks_[chunk], last = chunks_[chunk + 1];
        using detail::move_cells;
        if (mode_ == update::ordered) {
            if (dim_ == 2) move_cells<2, update::ordered>(graph_, settings_, epoch, alpha, inverse_max, first, last, source_, target_, dim_, scratch);
            else if (dim_ == 3) move_cells<3, update::ordered>(graph_, settings_, epoch, alpha, inverse_max, first, last, source_, target_, dim_, scratch);
            else move_cells<0, update::ordered>(graph_, settings_, epoch, alpha, inverse_max, first, last, source_, target_, dim_, scratch);
        } else {
            if (dim_ == 2) move_cells<2, update::unordered>(graph_, settings_, epoch, alpha, inverse_max, first, last, source_, target_, dim_, scratch);
            else move_cells<0, update::unordered>(graph_, settings_, epoch, alpha, inverse_max, first, last, source_, target_, dim_, scratch);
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
