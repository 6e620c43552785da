// quorix/layout/kernels/spectral.hpp: the spectral start of a layout: per connected component,
// the eigenvectors 2 .. dim + 1 of its normalised Laplacian, that is those of the largest
// eigenvalues of N = D^-1/2 W D^-1/2 after the first, whose vector sqrt(degree) is known and
// projected out. A thick-restart Lanczos on the float32 graph itself: its basis in float32 (the
// start needs three digits, and the basis is most of the memory: 4 bytes per cell and vector),
// the products and the vector it extends the basis with in float64. Every sum over cells is taken
// over fixed blocks merged in block order and the small dense algebra runs on one thread, so the
// result depends on the graph alone, never on the team. Plain C++ and OpenMP; never includes
// Python.h.
#pragma once

#include "core/interrupt.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "core/splitmix.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace quorix::layout {

enum class spectral_status : std::uint32_t {
    converged = 0,
    not_converged = 1,  // the caller starts the component another way
    too_small = 2,      // fewer than max(2 dim, dim + 2) cells: no dim vectors beside the first
};

struct spectral_settings {
    std::size_t dim;
    double tolerance;            // on |residual| / |eigenvalue| of every vector wanted
    std::uint32_t max_restarts;  // of the Lanczos basis
    std::uint32_t basis;         // vectors kept at most (at least dim + 2 are used)
    std::uint32_t num_threads;
};

namespace detail {

// Sums over a component's cells are split into this many fixed blocks, whatever the team.
inline constexpr std::uint32_t SPECTRAL_BLOCKS = 64;
// Components of fewer cells are solved one per thread, several at once; larger ones one after
// another, each by the whole team. A Lanczos step is five short passes over a component, and on
// a busy machine a region per pass waits for descheduled threads longer than the pass takes.
inline constexpr std::size_t SPECTRAL_TEAM_CELLS = 131072;

// Eigenvalues in descending order (ties by position) and the matching eigenvectors (column t of
// the m x m row-major `vectors`) of the symmetric m x m `h`, by cyclic Jacobi rotations.
inline void symmetric_eigen(std::vector<double> h, std::size_t m, std::vector<double>& values,
                            std::vector<double>& vectors) {
    std::vector<double> v(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) v[i * m + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, all = 0.0;
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = 0; q < m; ++q) {
                all += h[p * m + q] * h[p * m + q];
                if (p != q) off += h[p * m + q] * h[p * m + q];
            }
        if (off <= 1e-30 * all || off == 0.0) break;
        for (std::size_t p = 0; p + 1 < m; ++p)
            for (std::size_t q = p + 1; q < m; ++q) {
                const double apq = h[p * m + q];
                if (apq == 0.0) continue;
                const double theta = (h[q * m + q] - h[p * m + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (std::size_t r = 0; r < m; ++r) {
                    const double hp = h[r * m + p], hq = h[r * m + q];
                    h[r * m + p] = c * hp - s * hq;
                    h[r * m + q] = s * hp + c * hq;
                }
                for (std::size_t r = 0; r < m; ++r) {
                    const double hp = h[p * m + r], hq = h[q * m + r];
                    h[p * m + r] = c * hp - s * hq;
                    h[q * m + r] = s * hp + c * hq;
                }
                h[p * m + q] = h[q * m + p] = 0.0;
                for (std::size_t r = 0; r < m; ++r) {
                    const double vp = v[r * m + p], vq = v[r * m + q];
                    v[r * m + p] = c * vp - s * vq;
                    v[r * m + q] = s * vp + c * vq;
                }
            }
    }
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return h[x * m + x] > h[y * m + y]; });
    values.assign(m, 0.0);
    vectors.assign(m * m, 0.0);
    for (std::size_t t = 0; t < m; ++t) {
        values[t] = h[order[t] * m + order[t]];
        for (std::size_t r = 0; r < m; ++r) vectors[r * m + t] = v[r * m + order[t]];
    }
}

// A value in [-1, 1) from a cell and an attempt: the components of a start vector.
inline double start_value(std::uint64_t cell, std::uint64_t attempt) noexcept {
    const std::uint64_t z = mix64(cell * GOLDEN_GAMMA + (attempt + 1) * 0xD1B54A32D192ED03ULL);
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

// The solver of one component of nc cells: cells[i] is the graph's cell at position i (none: the
// identity), local[cell] its position (none: the identity).
template <class Index>
class component_lanczos {
public:
    component_lanczos(const float* data, const Index* indices, const Index* indptr, const Index* cells,
                      const std::uint32_t* local, std::size_t nc, const spectral_settings& s)
        : data_(data), indices_(indices), indptr_(indptr), cells_(cells), local_(local), nc_(nc), k_(s.dim), m_(std::min<std::size_t>(std::max<std::size_t>(s.basis, s.dim + 2), nc - 1)), settings_(s), team_(s.num_threads), scale_(nc), basis_(nc * m_), w_(nc), partial_(SPECTRAL_BLOCKS * (m_ + 2)) {}

    // Writes the dim vectors, each component scaled to a largest magnitude of 1, into out (the
    // graph's cells x dim); returns whether they converged (out is untouched otherwise) and counts
    // the products. Returns early, unconverged, once Ctrl-C is seen.
    bool solve(float* out, std::size_t& products, interrupt_channel& channel) {
        prepare_scale();
        random_into_w(0);
        store_w(0, orthogonalise(0, nullptr));
        std::vector<double> h(m_ * m_, 0.0), values, vectors, c(m_ + 1);
        std::size_t filled = 1;
        std::uint64_t attempts = 1;
        for (std::uint32_t restart = 0;; ++restart) {
            double beta = 0.0;
            for (std::size_t j = filled - 1; j < m_; ++j) {
                if ((++products & 15) == 0 || team_ != 1) {
                    if (channel.poll()) return false;
                }
                multiply(j);
                beta = orthogonalise(j + 1, c.data());
                for (std::size_t t = 0; t <= j; ++t) h[t * m_ + j] = h[j * m_ + t] = c[1 + t];
                if (j + 1 == m_) break;
                if (!(beta > 1e-10)) {
                    // An invariant subspace: carry on from a fresh direction.
                    random_into_w(attempts++);
                    orthogonalise(j + 1, nullptr);
                    beta = orthogonalise(j + 1, nullptr);
                }
                store_w(j + 1, beta);
            }
            symmetric_eigen(h, m_, values, vectors);
            bool done = true;
            for (std::size_t t = 0; t < k_; ++t)
                done &= beta * std::fabs(vectors[(m_ - 1) * m_ + t]) <=
                        settings_.tolerance * std::max(std::fabs(values[t]), 1e-12);
            if (done) {
                write_out(vectors, out);
                return true;
            }
            if (restart + 1 >= settings_.max_restarts) return false;
            // Keep the leading Ritz vectors and go on from the residual.
            const std::size_t keep = k_ + (m_ - k_) / 2;
            rotate(vectors, keep);
            std::fill(h.begin(), h.end(), 0.0);
            for (std::size_t t = 0; t < keep; ++t) h[t * m_ + t] = values[t];
            if (!(beta > 1e-10)) {
                random_into_w(attempts++);
                orthogonalise(keep, nullptr);
                beta = orthogonalise(keep, nullptr);
            }
            store_w(keep, beta);
            filled = keep + 1;
        }
    }

private:
    std::size_t cell(std::size_t i) const noexcept { return cells_ ? static_cast<std::size_t>(cells_[i]) : i; }
    std::size_t position(Index column) const noexcept {
        return local_ ? local_[column] : static_cast<std::size_t>(column);
    }

    template <class Body>
    void over_blocks(Body&& body) {
        const auto run = [&](std::uint32_t b) {
            const block items = block_of(nc_, b, SPECTRAL_BLOCKS);
            body(b, items.begin, items.end);
        };
        if (team_ == 1) {
            for (std::uint32_t b = 0; b < SPECTRAL_BLOCKS; ++b) run(b);
        } else {
            run_shares(SPECTRAL_BLOCKS, team_, run);
        }
    }

    // The first eigenvector's component at position i: sqrt(degree) / sqrt(total degree).
    double first(std::size_t i) const noexcept {
        return scale_[i] > 0.0f ? inverse_total_ / static_cast<double>(scale_[i]) : 0.0;
    }

    void prepare_scale() {
        std::vector<double> sums(SPECTRAL_BLOCKS, 0.0);
        over_blocks([&](std::uint32_t b, std::size_t begin, std::size_t end) {
            double total = 0.0;
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t row = cell(i);
                double degree = 0.0;
                for (Index e = indptr_[row]; e < indptr_[row + 1]; ++e) degree += static_cast<double>(data_[e]);
                scale_[i] = degree > 0.0 ? static_cast<float>(1.0 / std::sqrt(degree)) : 0.0f;
                total += degree;
            }
            sums[b] = total;
        });
        double total = 0.0;
        for (double x : sums) total += x;
        inverse_total_ = total > 0.0 ? 1.0 / std::sqrt(total) : 0.0;
    }

    void random_into_w(std::uint64_t attempt) {
        over_blocks([&](std::uint32_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) w_[i] = start_value(cell(i), attempt);
        });
    }

    // w = N v_j.
    void multiply(std::size_t j) {
        const float* v = basis_.get();
        const std::size_t m = m_;
        over_blocks([&](std::uint32_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t row = cell(i);
                double sum = 0.0;
                for (Index e = indptr_[row]; e < indptr_[row + 1]; ++e) {
                    // An entry of weight 0 may lead into another component; it adds nothing.
                    if (!(data_[e] > 0.0f)) continue;
                    const std::size_t at = position(indices_[e]);
                    sum += static_cast<double>(data_[e]) * (static_cast<double>(scale_[at]) * static_cast<double>(v[at * m + j]));
                }
                w_[i] = static_cast<double>(scale_[i]) * sum;
            }
        });
    }

    // Two rounds of classical Gram-Schmidt of w against the first eigenvector and v_0 .. v_{count-1},
    // in three passes (the second round's coefficients gathered while the first round's are taken
    // off); c (when given) receives the summed coefficients: c[0] of the first vector, c[1 + t] of
    // v_t. Returns the norm of w after.
    double orthogonalise(std::size_t count, double* c) {
        const std::size_t width = count + 1, stride = m_ + 2, m = m_;
        std::vector<double> first_round(width, 0.0), second_round(width, 0.0);
        const float* v = basis_.get();
        const auto merge = [&](std::vector<double>& into) {
            std::fill(into.begin(), into.end(), 0.0);
            for (std::uint32_t b = 0; b < SPECTRAL_BLOCKS; ++b)
                for (std::size_t t = 0; t < width; ++t) into[t] += partial_[b * stride + t];
        };
        over_blocks([&](std::uint32_t b, std::size_t begin, std::size_t end) {
            double* sums = partial_.get() + b * stride;
            std::fill(sums, sums + width, 0.0);
            for (std::size_t i = begin; i < end; ++i) {
                const double x = w_[i];
                sums[0] += first(i) * x;
                for (std::size_t t = 0; t < count; ++t) sums[1 + t] += static_cast<double>(v[i * m + t]) * x;
            }
        });
        merge(first_round);
        over_blocks([&](std::uint32_t b, std::size_t begin, std::size_t end) {
            double* sums = partial_.get() + b * stride;
            std::fill(sums, sums + width, 0.0);
            for (std::size_t i = begin; i < end; ++i) {
                const double u = first(i);
                double x = w_[i] - first_round[0] * u;
                for (std::size_t t = 0; t < count; ++t) x -= first_round[1 + t] * static_cast<double>(v[i * m + t]);
                w_[i] = x;
                sums[0] += u * x;
                for (std::size_t t = 0; t < count; ++t) sums[1 + t] += static_cast<double>(v[i * m + t]) * x;
            }
        });
        merge(second_round);
        over_blocks([&](std::uint32_t b, std::size_t begin, std::size_t end) {
            double norm = 0.0;
            for (std::size_t i = begin; i < end; ++i) {
                double x = w_[i] - second_round[0] * first(i);
                for (std::size_t t = 0; t < count; ++t) x -= second_round[1 + t] * static_cast<double>(v[i * m + t]);
                w_[i] = x;
                norm += x * x;
            }
            partial_[b * stride + m + 1] = norm;
        });
        double norm = 0.0;
        for (std::uint32_t b = 0; b < SPECTRAL_BLOCKS; ++b) norm += partial_[b * stride + m + 1];
        if (c)
            for (std::size_t t = 0; t < width; ++t) c[t] = first_round[t] + second_round[t];
        return std::sqrt(norm);
    }

    void store_w(std::size_t j, double norm) {
        const double inverse = norm > 0.0 ? 1.0 / norm : 0.0;
        float* v = basis_.get();
        const std::size_t m = m_;
        over_blocks([&](std::uint32_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) v[i * m + j] = static_cast<float>(w_[i] * inverse);
        });
    }

    // v_t = sum_r v_r vectors[r][t] for t < keep, row by row in place.
    void rotate(const std::vector<double>& vectors, std::size_t keep) {
        float* v = basis_.get();
        const std::size_t m = m_;
        over_blocks([&](std::uint32_t, std::size_t begin, std::size_t end) {
            std::vector<double> row(m);
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t r = 0; r < m; ++r) row[r] = static_cast<double>(v[i * m + r]);
                for (std::size_t t = 0; t < keep; ++t) {
                    double x = 0.0;
                    for (std::size_t r = 0; r < m; ++r) x += row[r] * vectors[r * m + t];
                    v[i * m + t] = static_cast<float>(x);
                }
            }
        });
    }

    void write_out(const std::vector<double>& vectors, float* out) {
        const float* v = basis_.get();
        const std::size_t m = m_, k = k_;
        // The Ritz vectors into w's room, k values per block at a time, then scaled by the largest.
        std::vector<double> largest(SPECTRAL_BLOCKS, 0.0);
        over_blocks([&](std::uint32_t b, std::size_t begin, std::size_t end) {
            double top = 0.0;
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t t = 0; t < k; ++t) {
                    double x = 0.0;
                    for (std::size_t r = 0; r < m; ++r) x += static_cast<double>(v[i * m + r]) * vectors[r * m + t];
                    out[cell(i) * k + t] = static_cast<float>(x);
                    top = std::max(top, std::fabs(static_cast<double>(static_cast<float>(x))));
                }
            largest[b] = top;
        });
        const double top = *std::max_element(largest.begin(), largest.end());
        const double factor = top > 0.0 ? 1.0 / top : 0.0;
        over_blocks([&](std::uint32_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t t = 0; t < k; ++t) {
                    float& x = out[cell(i) * k + t];
                    x = static_cast<float>(static_cast<double>(x) * factor);
                }
        });
    }

    const float* data_;
    const Index* indices_;
    const Index* indptr_;
    const Index* cells_;
    const std::uint32_t* local_;
    std::size_t nc_, k_, m_;
    spectral_settings settings_;
    std::uint32_t team_;
    owned_array<float> scale_;  // 1 / sqrt(degree), 0 for a cell without weight
    owned_array<float> basis_;   // nc x m, row-major: a cell's coordinates in every basis vector together
    owned_array<double> w_;
    owned_array<double> partial_;
    double inverse_total_ = 0.0;
};

}  // namespace detail

// The spectral start of every component of at least max(2 dim, dim + 2) cells, into out (cells x
// dim, float32), each component scaled to a largest magnitude of 1; status[c] and products[c]
// say how each component went. labels and num_components are connected_components' result.
// Returns false when Ctrl-C stopped it.
template <class Index>
bool spectral_start(const float* data, const Index* indices, const Index* indptr, std::size_t num_cells,
                    const std::uint32_t* labels, std::uint32_t num_components, const spectral_settings& s, float* out,
                    std::uint32_t* status, std::uint64_t* products, interrupt_channel& channel) {
    const std::size_t small = std::max<std::size_t>(2 * s.dim, s.dim + 2);
    std::vector<std::size_t> offsets(static_cast<std::size_t>(num_components) + 1, 0);
    for (std::size_t cell = 0; cell < num_cells; ++cell) ++offsets[labels[cell] + 1];
    for (std::uint32_t c = 0; c < num_components; ++c) offsets[c + 1] += offsets[c];
    for (std::uint32_t c = 0; c < num_components; ++c) {
        status[c] = static_cast<std::uint32_t>(offsets[c + 1] - offsets[c] < small ? spectral_status::too_small
                                                                                   : spectral_status::not_converged);
        products[c] = 0;
    }
    owned_array<Index> members;
    owned_array<std::uint32_t> local;
    if (num_components > 1) {
        // Each component's cells in cell order, and each cell's place among them.
        members.allocate(num_cells);
        local.allocate(num_cells);
        std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
        for (std::size_t cell = 0; cell < num_cells; ++cell) {
            const std::size_t at = next[labels[cell]]++;
            members[at] = static_cast<Index>(cell);
            local[cell] = static_cast<std::uint32_t>(at - offsets[labels[cell]]);
        }
    }
    const auto solve = [&](std::uint32_t c, std::uint32_t team) {
        spectral_settings own = s;
        own.num_threads = team;
        const std::size_t nc = offsets[c + 1] - offsets[c];
        detail::component_lanczos<Index> solver(data, indices, indptr, members ? members.get() + offsets[c] : nullptr,
                                                local ? local.get() : nullptr, nc, own);
        std::size_t count = 0;
        const bool converged = solver.solve(out, count, channel);
        products[c] = count;
        if (converged) status[c] = static_cast<std::uint32_t>(spectral_status::converged);
    };
    std::vector<std::uint32_t> small_ones;
    for (std::uint32_t c = 0; c < num_components; ++c) {
        if (status[c] == static_cast<std::uint32_t>(spectral_status::too_small)) continue;
        if (offsets[c + 1] - offsets[c] < detail::SPECTRAL_TEAM_CELLS) {
            small_ones.push_back(c);
            continue;
        }
        solve(c, s.num_threads);
        if (channel.seen()) return false;
    }
    // Every component's result is its own, whichever thread solves it and whenever. Largest first,
    // on at most as many threads as the largest ones hold half the cells: the solvers at work at
    // once then hold the memory of half the cells at most.
    if (!small_ones.empty()) {
        const auto count = static_cast<std::uint32_t>(small_ones.size());
        const auto size = [&](std::uint32_t c) { return offsets[c + 1] - offsets[c]; };
        std::stable_sort(small_ones.begin(), small_ones.end(),
                         [&](std::uint32_t x, std::uint32_t y) { return size(x) > size(y); });
        std::uint32_t wanted = s.num_threads ? s.num_threads : static_cast<std::uint32_t>(omp_get_max_threads());
        std::size_t held = size(small_ones[0]);
        std::uint32_t fit = 1;
        while (fit < count && held + size(small_ones[fit]) <= num_cells / 2) held += size(small_ones[fit++]);
        wanted = std::min(wanted, fit);
        share_counter counter;
        first_error errors;
#pragma omp parallel num_threads(team_size(std::min(wanted, count)))
        errors.run([&] {
            counter.for_each(count, [&](std::uint32_t i) {
                if (!channel.seen()) solve(small_ones[i], 1);
            });
        });
        errors.rethrow_if_any();
        if (channel.seen()) return false;
    }
    return true;
}

}  // namespace quorix::layout
