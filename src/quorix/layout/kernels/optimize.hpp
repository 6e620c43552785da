// quorix/layout/kernels/optimize.hpp: the epochs of the layout's stochastic gradient descent over
// a CSR graph. Every stored entry (i, j) moves cell i only: towards j when the entry is sampled,
// then away from a few random cells. Cells are independent within an epoch: each reads the other
// cells where the previous epoch left them (one snapshot) and moves only itself, with its own
// random stream, so the result depends on the graph, the settings and the seed only, never on
// the team or the order in which cells are taken. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include "frame/interrupt.hpp"
#include "frame/parallel.hpp"
#include "layout/kernels/gradient.hpp"
#include "layout/kernels/schedule.hpp"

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

// The push of each lane of a batch (0 for a lane that draws the cell itself or a cell at its
// place). Kept out of line: inlined into the loops of move_cell it no longer vectorises.
[[gnu::noinline]] inline void repulsions(const curve forces, const float* d2s, const std::uint32_t* drawn,
                                         std::uint32_t own, float* coefficients) noexcept {
    for (std::uint32_t p = 0; p < BATCH; ++p) {
        const bool pushes = (d2s[p] > 0.0f) & (drawn[p] != own);
        const float g = repulsion(forces, pushes ? d2s[p] : 1.0f);
        coefficients[p] = pushes ? g : 0.0f;
    }
}

// One epoch of cell `cell`: `current` (dim floats) holds its coordinates on entry and on exit;
// `scratch` holds dim * BATCH floats. The negative samples of one positive sample are drawn in
// batches of BATCH, each batch pushing from where the pull left the cell, the pushes added in
// the order drawn: lanes of one batch are independent, so they vectorise.
template <int Dim, update Mode, class Index>
void move_cell(const graph_view<Index>& graph, const settings& s, const random_routines& random, std::uint32_t epoch,
               float alpha, double inverse_max, std::size_t cell, const float* source, std::size_t dim_runtime,
               float* current, float* scratch) {
    const std::size_t dim = dims<Dim>::value(dim_runtime);
    const auto num_cells = static_cast<std::uint32_t>(graph.num_cells);
    const float pull_rate = PULLS_PER_SAMPLE * alpha;
    const curve forces = s.forces;
    const auto own = static_cast<std::uint32_t>(cell);
    std::uint64_t state = random.srand(stream_seed(s.seed, epoch, cell));
    std::uint32_t drawn[BATCH];
    float d2s[BATCH], coefficients[BATCH], steps[BATCH];
    for (Index e = graph.indptr[cell], end = graph.indptr[cell + 1]; e < end; ++e) {
        const std::uint64_t m = sample_in_epoch(static_cast<double>(graph.data[e]) * inverse_max, epoch);
        if (m == 0) continue;
        const float* other = source + static_cast<std::size_t>(graph.indices[e]) * dim;
        float d2 = 0.0f;
        for (std::size_t d = 0; d < dim; ++d) {
            const float diff = current[d] - read<Mode>(other + d);
            d2 += diff * diff;
        }
        if (d2 > 0.0f) {
            const float g = attraction(s.forces, d2);
            for (std::size_t d = 0; d < dim; ++d)
                current[d] += clip(g * (current[d] - read<Mode>(other + d))) * pull_rate;
        }
        for (std::uint32_t left = negatives_of_sample(m, s.negative_sample_rate); left > 0;) {
            const std::uint32_t count = std::min(left, BATCH);
            // Lanes past count push from the cell itself, which the mask below turns into nothing.
            for (std::uint32_t p = 0; p < BATCH; ++p) {
                drawn[p] = p < count ? random.randint(num_cells, &state) : static_cast<std::uint32_t>(cell);
                __builtin_prefetch(source + static_cast<std::size_t>(drawn[p]) * dim);
            }
            for (std::size_t d = 0; d < dim; ++d)
                for (std::uint32_t p = 0; p < BATCH; ++p)
                    scratch[d * BATCH + p] = current[d] - read<Mode>(source + static_cast<std::size_t>(drawn[p]) * dim + d);
            for (std::uint32_t p = 0; p < BATCH; ++p) d2s[p] = 0.0f;
            for (std::size_t d = 0; d < dim; ++d)
                for (std::uint32_t p = 0; p < BATCH; ++p) d2s[p] += scratch[d * BATCH + p] * scratch[d * BATCH + p];
            repulsions(forces, d2s, drawn, own, coefficients);
            for (std::size_t d = 0; d < dim; ++d) {
                for (std::uint32_t p = 0; p < BATCH; ++p) steps[p] = clip(coefficients[p] * scratch[d * BATCH + p]) * alpha;
                float moved = current[d];
                for (std::uint32_t p = 0; p < BATCH; ++p) moved += steps[p];
                current[d] = moved;
            }
            left -= count;
        }
    }
}

}  // namespace detail

// The optimisation of one layout: `coordinates` (num_cells x dim, the start on entry) holds the
// result after finish(). Assumes a graph that check_graph accepted and finite coordinates.
template <class Index>
class optimizer {
public:
    optimizer(const graph_view<Index>& graph, const settings& s, const random_routines& random, float* coordinates,
              std::size_t dim, update mode, std::uint32_t num_threads)
        : graph_(graph), settings_(s), random_(random), dim_(dim), mode_(mode), num_threads_(num_threads),
          chunks_(detail::row_chunks(graph.indptr, graph.num_cells)), source_(coordinates), caller_(coordinates) {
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
        const double inverse_max = 1.0 / static_cast<double>(settings_.max_weight);
        const auto num_chunks = static_cast<std::uint32_t>(chunks_.size() - 1);
        share_counter counter;
        first_error errors;
        const std::uint32_t wanted = num_threads_ ? num_threads_ : static_cast<std::uint32_t>(omp_get_max_threads());
#pragma omp parallel num_threads(team_size(std::min(wanted, num_chunks)))
        errors.run([&] {
            std::vector<float> current(dim_), scratch(dim_ * detail::BATCH);
            std::uint32_t since_poll = 0;
            counter.for_each(num_chunks, [&](std::uint32_t chunk) {
                if (++since_poll == detail::CHUNKS_PER_POLL) {
                    since_poll = 0;
                    if (channel.poll()) return;
                } else if (channel.seen()) {
                    return;
                }
                run_chunk(chunk, epoch, alpha, inverse_max, current.data(), scratch.data());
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
    void run_chunk(std::uint32_t chunk, std::uint32_t epoch, float alpha, double inverse_max, float* current,
                   float* scratch) {
        if (mode_ == update::ordered) {
            if (dim_ == 2) run_rows<2, update::ordered>(chunk, epoch, alpha, inverse_max, current, scratch);
            else if (dim_ == 3) run_rows<3, update::ordered>(chunk, epoch, alpha, inverse_max, current, scratch);
            else run_rows<0, update::ordered>(chunk, epoch, alpha, inverse_max, current, scratch);
        } else {
            if (dim_ == 2) run_rows<2, update::unordered>(chunk, epoch, alpha, inverse_max, current, scratch);
            else run_rows<0, update::unordered>(chunk, epoch, alpha, inverse_max, current, scratch);
        }
    }

    template <int Dim, update Mode>
    void run_rows(std::uint32_t chunk, std::uint32_t epoch, float alpha, double inverse_max, float* current,
                  float* scratch) {
        const std::size_t dim = detail::dims<Dim>::value(dim_);
        for (std::size_t cell = chunks_[chunk]; cell < chunks_[chunk + 1]; ++cell) {
            float* own = source_ + cell * dim;
            for (std::size_t d = 0; d < dim; ++d) current[d] = own[d];
            detail::move_cell<Dim, Mode>(graph_, settings_, random_, epoch, alpha, inverse_max, cell, source_, dim,
                                         current, scratch);
            float* out = target_ + cell * dim;
            for (std::size_t d = 0; d < dim; ++d) {
                if constexpr (Mode == update::ordered) out[d] = current[d];
                else std::atomic_ref<float>(out[d]).store(current[d], std::memory_order_relaxed);
            }
        }
    }

    graph_view<Index> graph_;
    settings settings_;
    random_routines random_;
    std::size_t dim_;
    update mode_;
    std::uint32_t num_threads_;
    std::vector<std::size_t> chunks_;
    std::unique_ptr<float[]> buffer_;
    float* source_;
    float* target_;
    float* caller_;
};

}  // namespace quorix::layout
