// quorix/leiden/kernels/bisect.hpp: cuts communities in two along the leading eigenvector of
// their modularity matrix, where the cut gains. Node and community moves cannot find such a cut:
// every single move out of a large community loses, only the two halves together gain.
// Never includes Python.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/lanes.hpp"
#include "core/splitmix.hpp"
#include "leiden/kernels/move.hpp"
#include "leiden/kernels/state.hpp"

namespace quorix::leiden {

namespace detail {

// Lanczos steps per community: enough for the order of the leading eigenvector's entries, which
// is all a cut needs; the cut is then judged by its exact gain.
inline constexpr int BISECT_STEPS = 48, BISECT_MIN_STEPS = 16;

// Eigenvalues (into `values`) and eigenvectors (columns of `vectors`, row-major m x m) of the
// symmetric m x m matrix `a` (destroyed), by cyclic Jacobi rotations: m is at most BISECT_STEPS,
// so robustness matters more than speed.
inline void symmetric_eigen(double* a, int m, double* values, double* vectors) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) vectors[i * m + j] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0, total = 0.0;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) {
                total += a[i * m + j] * a[i * m + j];
                if (i != j) off += a[i * m + j] * a[i * m + j];
            }
        if (!(off > 1e-30 * total)) break;
        for (int p = 0; p < m; ++p)
            for (int q = p + 1; q < m; ++q) {
                const double apq = a[p * m + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * m + q] - a[p * m + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
                for (int k = 0; k < m; ++k) {  // columns p and q
                    const double akp = a[k * m + p], akq = a[k * m + q];
                    a[k * m + p] = c * akp - sn * akq;
                    a[k * m + q] = sn * akp + c * akq;
                }
                for (int k = 0; k < m; ++k) {  // rows p and q
                    const double apk = a[p * m + k], aqk = a[q * m + k];
                    a[p * m + k] = c * apk - sn * aqk;
                    a[q * m + k] = sn * apk + c * aqk;
                }
                for (int k = 0; k < m; ++k) {
                    const double vkp = vectors[k * m + p], vkq = vectors[k * m + q];
                    vectors[k * m + p] = c * vkp - sn * vkq;
                    vectors[k * m + q] = sn * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < m; ++i) values[i] = a[i * m + i];
}

// q . y over n entries in eight running sums, added in a fixed order at the end: one chain of
// dependent additions would set the pace of every step.
template <class T>
double lane_dot(const T* q, const double* y, std::uint32_t n) noexcept {
    constexpr std::uint32_t L = simd::width8;
    double lanes[L] = {};
    std::uint32_t i = 0;
    for (; i + L <= n; i += L)
        for (std::uint32_t l = 0; l < L; ++l) lanes[l] = std::fma(static_cast<double>(q[i + l]), y[i + l], lanes[l]);
    for (; i < n; ++i) lanes[i % L] = std::fma(static_cast<double>(q[i]), y[i], lanes[i % L]);
    return simd::total8(lanes);
}

// A fixed start vector in [-1, 1): the cut must not depend on the seed, so that every seed that
// reaches a community finds the same cut of it.
inline double start_value(std::uint32_t i) noexcept {
    return static_cast<double>(splitmix64(i) >> 11) * 0x1.0p-52 - 1.0;
}

// Working memory of bisect_communities, kept across the communities of one call.
struct bisect_memory {
    owned_array<std::uint32_t> members, community_begin, local, order, rank;
    owned_array<float> basis;  // up to BISECT_STEPS + 1 vectors of the largest community
    owned_array<double> x, y, scaled_x, inside, scale, diagonal, root_degree;
};

// The leading eigenvector of the symmetric operator multiply(x, y): y = A x on p entries, into x,
// by at most max_steps Lanczos steps from the fixed start; basis holds max_steps + 1 vectors of p,
// y is scratch. Returns the leading Ritz value (NaN when the sums left the range).
// Hooks: poll() between steps.
template <class Multiply, class Hooks>
double leading_vector(std::uint32_t p, int max_steps, Multiply&& multiply, float* basis, double* x, double* y,
                      Hooks& hooks) {
    double alpha[BISECT_STEPS], beta[BISECT_STEPS], t[BISECT_STEPS * BISECT_STEPS], values[BISECT_STEPS],
        vectors[BISECT_STEPS * BISECT_STEPS];
    double norm = 0.0;
    for (std::uint32_t i = 0; i < p; ++i) {
        x[i] = start_value(i);
        norm = std::fma(x[i], x[i], norm);
    }
    norm = std::sqrt(norm);
    for (std::uint32_t i = 0; i < p; ++i) {
        x[i] /= norm;
        basis[i] = static_cast<float>(x[i]);
    }
    // The eigenpairs of the m x m tridiagonal matrix of the steps so far, into values, vectors;
    // returns the leading one's position.
    const auto tridiagonal_eigen = [&](int m) {
        std::fill_n(t, m * m, 0.0);
        for (int i = 0; i < m; ++i) {
            t[i * m + i] = alpha[i];
            if (i + 1 < m) t[i * m + i + 1] = t[(i + 1) * m + i] = beta[i];
        }
        symmetric_eigen(t, m, values, vectors);
        int top = 0;
        for (int i = 1; i < m; ++i)
            if (values[i] > values[top]) top = i;
        return top;
    };
    // Whether the leading Ritz pair after m steps has settled: its residual (beta times the last
    // entry of its vector) is within 1% of the spectrum's width. The best prefix along the
    // vector is what counts, not its digits: 1e-4 gave the same cluster counts on the job's
    // graphs, while checking from 12 steps let a ring's cuts move with the seed.
    const auto settled = [&](int m) {
        const int top = tridiagonal_eigen(m);
        const double lowest = *std::min_element(values, values + m);
        return beta[m - 1] * std::fabs(vectors[(m - 1) * m + top]) <= 1e-2 * (values[top] - lowest);
    };
    int steps = 0;
    while (steps < max_steps) {
        hooks.poll();
        multiply(x, y);
        // Against the last two vectors only, the three-term recurrence: full
        // reorthogonalisation cost a third of the time and changed no cluster count.
        for (int b = std::max(0, steps - 1); b <= steps; ++b) {
            const float* const q = basis + static_cast<std::size_t>(b) * p;
            const double dot = lane_dot(q, y, p);
            if (b == steps) alpha[steps] = dot;
            for (std::uint32_t i = 0; i < p; ++i) y[i] = std::fma(-dot, static_cast<double>(q[i]), y[i]);
        }
        const double b_norm = std::sqrt(lane_dot(y, y, p));
        beta[steps] = b_norm;
        ++steps;
        if (!(b_norm > 1e-10 * std::fabs(alpha[steps - 1]) + 1e-300) || steps == max_steps) break;
        if (steps >= BISECT_MIN_STEPS && steps % 8 == 0 && settled(steps)) break;
        float* const q = basis + static_cast<std::size_t>(steps) * p;
        for (std::uint32_t i = 0; i < p; ++i) {
            x[i] = y[i] / b_norm;
            q[i] = static_cast<float>(x[i]);
        }
    }

    const int m = steps;
    const int top = tridiagonal_eigen(m);
    if (!(values[top] > 0.0)) return values[top];
    for (std::uint32_t i = 0; i < p; ++i) x[i] = 0.0;
    for (int b = 0; b < m; ++b) {
        const float* const q = basis + static_cast<std::size_t>(b) * p;
        const double c = vectors[b * m + top];
        for (std::uint32_t i = 0; i < p; ++i) x[i] = std::fma(c, static_cast<double>(q[i]), x[i]);
    }
    return values[top];
}

}  // namespace detail

// Cuts in two every community whose modularity matrix B (B_vu = A_vu - scaled_resolution k_v k_u,
// rows reduced to sum to zero within the community), scaled by the degrees, has a positive leading
// eigenvalue, where some cut along its eigenvector raises the quality: of the cells in the order
// of the vector's entries, the prefix of largest gain against the rest. Each part is cut again
// while a cut gains. The vector comes from Lanczos steps from a fixed start. A part cut off takes
// the lowest identifier that no community uses.
// The partition must be on the cells (level 0): an aggregate graph will not do, as the vector
// gathers on a few heavy nodes and no cut along it gains, and level 0's aggregate buffers are
// free to hold each community's entries in turn. Returns whether any community was cut. Uses
// the bitset (all zero again on return) and the storage borrowed as group_of_community(),
// range_begin() and range_end() as scratch.
// Hooks: poll() between communities and between Lanczos steps.
template <class Index, class Hooks>
bool bisect_communities(run_state<Index>& s, Hooks& hooks) {
    using detail::BISECT_MIN_STEPS;
    using detail::BISECT_STEPS;
    const auto num_nodes = static_cast<std::uint32_t>(s.num_nodes);
    if (num_nodes < 2) return false;
    std::uint32_t* const communities = s.communities;
    const double* const k = s.weighted_degrees;
    // Locals, so that the stores of the layout below need not reload them.
    const float* const graph_data = s.graph.data;
    const Index* const graph_indices = s.graph.indices;
    const Index* const graph_indptr = s.graph.indptr;
    const double sr = s.scaled_resolution;

    // Nodes grouped by community, in node order within each group; groups numbered by first node.
    detail::bisect_memory mem;
    const auto take = [](auto& buffer, std::size_t size) {
        buffer.reserve(size);
        return buffer.get();
    };
    std::uint32_t* const members = take(mem.members, num_nodes);
    std::uint32_t* const begin = take(mem.community_begin, static_cast<std::size_t>(num_nodes) + 1);
    std::uint32_t* const local = take(mem.local, num_nodes);
    std::uint32_t* const group_of_community = s.group_of_community();
    std::uint32_t* const cursor = s.range_begin();
    std::uint32_t num_groups = 0;
    for (std::uint32_t v = 0; v < num_nodes; ++v) group_of_community[communities[v]] = NO_COMMUNITY;
    for (std::uint32_t v = 0; v < num_nodes; ++v) {
        std::uint32_t& g = group_of_community[communities[v]];
        if (g == NO_COMMUNITY) cursor[g = num_groups++] = 0;
        ++cursor[g];
    }
    std::uint32_t largest = 0;
    begin[0] = 0;
    for (std::uint32_t g = 0; g < num_groups; ++g) {
        largest = std::max(largest, cursor[g]);
        begin[g + 1] = begin[g] + cursor[g];
        cursor[g] = begin[g];
    }
    for (std::uint32_t v = 0; v < num_nodes; ++v) members[cursor[group_of_community[communities[v]]]++] = v;

    // Each community's inside entries, rows in group order with columns as positions in the
    // group, are laid out when its turn comes, in the buffers of level 0's aggregate graph: free
    // while the graph is the cells, and large enough for all entries.
    Index most_inside = 0;  // at most the entries of a community's rows
    for (std::uint32_t g = 0; g < num_groups; ++g) {
        Index count = 0;
        for (std::uint32_t r = begin[g]; r < begin[g + 1]; ++r)
            count += graph_indptr[members[r] + 1] - graph_indptr[members[r]];
        most_inside = std::max(most_inside, count);
    }
    s.data_buffer.reserve(static_cast<std::size_t>(most_inside));
    s.indices_buffer.reserve(static_cast<std::size_t>(most_inside));
    s.indptr_buffer.reserve(static_cast<std::size_t>(largest) + 1);
    float* const inside_data = s.data_buffer.get();
    Index* const inside_indices = s.indices_buffer.get();
    Index* const rows = s.indptr_buffer.get();

    // The basis within half the graph's bytes, unless that leaves too few steps to be of use.
    const std::uint64_t graph_bytes = static_cast<std::uint64_t>(graph_indptr[num_nodes]) * (sizeof(float) + sizeof(Index)) +
                                      (static_cast<std::uint64_t>(num_nodes) + 1) * sizeof(Index);
    const int step_cap = static_cast<int>(std::clamp<std::uint64_t>(
        graph_bytes / 2 / (sizeof(float) * static_cast<std::uint64_t>(largest)), BISECT_MIN_STEPS + 1, BISECT_STEPS + 1)) - 1;
    float* const basis = take(mem.basis, static_cast<std::size_t>(step_cap + 1) * largest);
    double* const x = take(mem.x, largest);
    double* const y = take(mem.y, largest);
    double* const scaled_x = take(mem.scaled_x, largest);
    double* const inside = take(mem.inside, largest);
    double* const scale = take(mem.scale, largest);
    double* const diagonal = take(mem.diagonal, largest);
    double* const root_degree = take(mem.root_degree, largest);
    std::uint32_t* const order = take(mem.order, largest);
    std::uint32_t* const rank = take(mem.rank, largest);

    // Community identifiers in use, for naming the parts cut off.
    for (std::uint32_t v = 0; v < num_nodes; ++v) s.set_in_bitset(communities[v]);
    std::uint32_t next_free = 0;
    bool any_cut = false;

    // A stack of ranges of `members` still to cut: the communities, then both parts of every
    // cut. Disjoint and never empty, so num_nodes entries hold them: starts in `cursor`, ends in
    // final_communities (labels are written only when the clustering ends).
    std::uint32_t* const range_end = s.range_end();
    std::uint32_t num_ranges = 0;
    for (std::uint32_t g = num_groups; g-- > 0;) {
        cursor[num_ranges] = begin[g];
        range_end[num_ranges++] = begin[g + 1];
    }
    // ---- the steps of one cut ----
    // The range's inside entries, rows in range order with columns as positions in it; returns
    // the range's total degree.
    const auto lay_out = [&](const std::uint32_t* group, std::uint32_t p) {
        for (std::uint32_t i = 0; i < p; ++i) local[group[i]] = i;
        const std::uint32_t community = communities[group[0]];
        rows[0] = 0;
        Index written = 0;
        double total = 0.0;
        for (std::uint32_t i = 0; i < p; ++i) {
            const std::uint32_t v = group[i];
            double in = 0.0;
            for (Index j = graph_indptr[v]; j < graph_indptr[v + 1]; ++j) {
                const auto u = static_cast<std::uint32_t>(graph_indices[j]);
                if (communities[u] != community) continue;
                inside_data[written] = graph_data[j];
                inside_indices[written] = static_cast<Index>(local[u]);
                in += static_cast<double>(graph_data[j]);
                ++written;
            }
            rows[i + 1] = written;
            inside[i] = in;
            total += k[v];
        }
        return total;
    };
    // y = D^-1/2 B D^-1/2 x within the community (D: the weighted degrees). Scaled so, the
    // spectrum stays within a few units whatever the node weights, and the steps go further.
    // diagonal[i] and root_degree[i] = sqrt(k_i) hold what is not in the entries.
    const auto scale_operator = [&](const std::uint32_t* group, std::uint32_t p, double total) {
        for (std::uint32_t i = 0; i < p; ++i) {
            const double ki = k[group[i]];
            scale[i] = ki > 0.0 ? 1.0 / std::sqrt(ki) : 0.0;
            diagonal[i] = (sr * ki * total - inside[i]) * scale[i] * scale[i];
            root_degree[i] = ki * scale[i];
        }
    };
    // The leading eigenvector into x, back in the cells' own scale; false when no division of
    // the range gains, or the sums overflowed.
    const auto leading_vector_of = [&](std::uint32_t p) {
        const auto multiply = [&](const double* in_x, double* out_y) {
            const double kx = sr * detail::lane_dot(root_degree, in_x, p);
            for (std::uint32_t i = 0; i < p; ++i) scaled_x[i] = scale[i] * in_x[i];
            for (std::uint32_t i = 0; i < p; ++i) {
                // Two running sums: rows are short, and one chain of fused adds would set the pace.
                double even = 0.0, odd = 0.0;
                Index j = rows[i];
                const Index end = rows[i + 1];
                for (; j + 1 < end; j += 2) {
                    even = std::fma(static_cast<double>(inside_data[j]), scaled_x[inside_indices[j]], even);
                    odd = std::fma(static_cast<double>(inside_data[j + 1]), scaled_x[inside_indices[j + 1]], odd);
                }
                if (j < end) even = std::fma(static_cast<double>(inside_data[j]), scaled_x[inside_indices[j]], even);
                out_y[i] = std::fma(diagonal[i], in_x[i], std::fma(scale[i], even + odd, -kx * root_degree[i]));
            }
        };
        const int max_steps = static_cast<int>(std::min<std::uint32_t>(p, static_cast<std::uint32_t>(step_cap)));
        if (!(detail::leading_vector(p, max_steps, multiply, basis, x, y, hooks) > 0.0)) return false;
        // Weights near the float range can overflow the sums; a vector that is not finite cannot
        // be ordered, and cuts nothing.
        bool finite = true;
        for (std::uint32_t i = 0; i < p; ++i) {
            x[i] *= scale[i];
            finite = finite && std::isfinite(x[i]);
        }
        return finite;
    };
    // The best cut along the eigenvector: nodes in the order of their entries (ties by position),
    // each prefix against the rest; the length of the prefix of largest gain, 0 when none gains.
    // Leaves each position's rank in the order.
    const auto best_prefix = [&](const std::uint32_t* group, std::uint32_t p, double total) {
        for (std::uint32_t i = 0; i < p; ++i) order[i] = i;
        std::sort(order, order + p, [&](std::uint32_t a, std::uint32_t b) { return x[a] < x[b] || (x[a] == x[b] && a < b); });
        for (std::uint32_t r = 0; r < p; ++r) rank[order[r]] = r;
        double weight_a = 0.0, across = 0.0, best_gain = 0.0;
        std::uint32_t prefix = 0;
        for (std::uint32_t r = 0; r + 1 < p; ++r) {
            const std::uint32_t i = order[r];
            double to_prefix = 0.0, to_rest = 0.0;
            for (Index j = rows[i]; j < rows[i + 1]; ++j)
                (rank[inside_indices[j]] < r ? to_prefix : to_rest) += static_cast<double>(inside_data[j]);
            across += 2.0 * (to_rest - to_prefix);
            weight_a += k[group[i]];
            const double gain = std::fma(2.0 * sr * weight_a, total - weight_a, -across);
            if (gain > best_gain) {
                best_gain = gain;
                prefix = r + 1;
            }
        }
        return prefix;
    };
    // Cuts the range at the prefix: the part that holds the range's first cell keeps the
    // identifier and is cut again first; each part keeps its cells in increasing order. So the
    // names and the next cuts do not depend on the vector's sign.
    const auto cut_off = [&](std::uint32_t* group, std::uint32_t p, std::uint32_t prefix) {
        const bool keep_prefix = rank[0] < prefix;
        const std::uint32_t kept_size = keep_prefix ? prefix : p - prefix;
        while (s.in_bitset(next_free)) ++next_free;
        s.set_in_bitset(next_free);
        std::uint32_t kept = 0, other = kept_size;
        for (std::uint32_t i = 0; i < p; ++i) {
            if ((rank[i] < prefix) == keep_prefix) {
                order[kept++] = group[i];
            } else {
                communities[group[i]] = next_free;
                order[other++] = group[i];
            }
        }
        std::copy_n(order, p, group);
        const std::uint32_t start = static_cast<std::uint32_t>(group - members);
        cursor[num_ranges] = start + kept_size;
        range_end[num_ranges++] = start + p;
        cursor[num_ranges] = start;
        range_end[num_ranges++] = start + kept_size;
    };

    while (num_ranges > 0) {
        --num_ranges;
        std::uint32_t* const group = members + cursor[num_ranges];
        const std::uint32_t p = range_end[num_ranges] - cursor[num_ranges];
        if (p < 2) continue;
        hooks.poll();
        const double total = lay_out(group, p);
        scale_operator(group, p, total);
        if (!leading_vector_of(p)) continue;
        const std::uint32_t prefix = best_prefix(group, p, total);
        if (prefix == 0) continue;
        cut_off(group, p, prefix);
        any_cut = true;
    }
    for (std::uint32_t v = 0; v < num_nodes; ++v) s.clear_in_bitset(communities[v]);
    return any_cut;
}

}  // namespace quorix::leiden
