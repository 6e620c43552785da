// quorix/leiden/kernels/validate.hpp: the one pass over a caller's cell graph before any run:
// what keeps the phases inside their arrays, and what makes every run end. Never includes Python.h.
#pragma once

#include "core/splitmix.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>

namespace quorix::leiden {

// What is wrong with a graph; the binding turns it into the interpreter's ValueError with the
// message of its kind. The kernels hold no message text.
struct graph_defect {
    enum class kind {
        too_many_cells,     // value = number of cells; node numbers are 32-bit
        lengths_differ,     // data and indices differ in length
        indptr_start,       // value = indptr[0], not 0
        indptr_decreases,   // position = row whose end is below its start
        indptr_end,         // value = indptr[num_cells], not the number of stored edges
        index_out_of_range, // position = entry, value = its index
        self_loop,          // position = entry, value = the cell of its row
        weight_not_finite,  // position = entry, weight
        weight_negative,    // position = entry, weight
        asymmetric,         // some edge lacks its reverse entry of equal weight
    };
    kind what;
    std::uint64_t position = 0;
    std::int64_t value = 0;
    float weight = 0.0f;
};

// Largest number of cells: node numbers are 32-bit and 0xFFFFFFFF marks "no community".
inline constexpr std::uint64_t MAX_CELLS = 0xFFFFFFFFu;

namespace detail {

// A fresh key per call: a graph cannot be built to make its stray entries cancel in the sum.
inline std::uint64_t symmetry_key() noexcept {
    try {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        return GOLDEN_GAMMA;
    }
}

// A weight that is finite and not negative: its bits with the sign cleared (so -0 is 0) are
// below the exponent of the infinities, and the sign is set at most for -0.
inline bool weight_valid(std::uint32_t bits) noexcept { return bits < 0x7F800000u || bits == 0x80000000u; }

}  // namespace detail

// Checks, in this order: the number of cells, equal lengths of data and indices, indptr starting
// at 0, never decreasing and ending at the number of stored edges; then every stored edge in
// storage order: index inside [0, num_cells), not the row's own cell, weight finite and not
// negative; last, symmetry. Throws graph_defect for the first defect found; returns otherwise.
//
// Symmetry: every entry (v, u, w) adds a keyed hash of ({v, u}, w) when v < u and subtracts it
// when v > u, so the sum is zero exactly when the entries pair up, up to a 2^-64 chance that an
// asymmetric graph cancels. It costs one streaming pass, where pairing entries by lookup would
// cost a cache miss per edge. Modularity gains are differences of one quality only on symmetric
// graphs; elsewhere local moving can cycle and a run never end.
template <class Index>
void validate_graph(const float* data, std::size_t num_data, const Index* indices, std::size_t num_indices,
                    const Index* indptr, std::size_t num_cells) {
    using kind = graph_defect::kind;
    using unsigned_index = std::make_unsigned_t<Index>;
    if (num_cells > MAX_CELLS) throw graph_defect{kind::too_many_cells, 0, static_cast<std::int64_t>(num_cells)};
    if (num_data != num_indices) throw graph_defect{kind::lengths_differ};
    if (indptr[0] != 0) throw graph_defect{kind::indptr_start, 0, static_cast<std::int64_t>(indptr[0])};
    for (std::size_t v = 0; v < num_cells; ++v)
        if (indptr[v + 1] < indptr[v]) throw graph_defect{kind::indptr_decreases, v};
    if (static_cast<unsigned_index>(indptr[num_cells]) != num_indices)
        throw graph_defect{kind::indptr_end, 0, static_cast<std::int64_t>(indptr[num_cells])};

    // Rows are scanned branch-free; only a row that holds a defect is scanned again to name it.
    const std::uint64_t key = detail::symmetry_key();
    std::uint64_t balance = 0;
    for (std::size_t v = 0; v < num_cells; ++v) {
        const auto begin = static_cast<std::size_t>(indptr[v]), end = static_cast<std::size_t>(indptr[v + 1]);
        bool defective = false;
        for (std::size_t j = begin; j < end; ++j) {
            const auto u = static_cast<std::uint64_t>(static_cast<unsigned_index>(indices[j]));
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(data[j]);
            defective |= (u >= num_cells) | (u == v) | !detail::weight_valid(bits);
            const std::uint64_t low = u < v ? u : v, high = u < v ? v : u;
            // An odd factor per weight: equal weights cancel, different ones leave a multiple of the pair's hash.
            const std::uint64_t hash = mix64((low << 32 | high) ^ key) * (2 * std::uint64_t{bits & 0x7FFFFFFFu} + 1);
            const std::uint64_t negate = u < v ? ~std::uint64_t{0} : 0;  // the reverse entry subtracts
            balance += (hash ^ negate) - negate;
        }
        if (!defective) continue;
        for (std::size_t j = begin; j < end; ++j) {
            const auto u = static_cast<std::uint64_t>(static_cast<unsigned_index>(indices[j]));
            if (u >= num_cells) throw graph_defect{kind::index_out_of_range, j, static_cast<std::int64_t>(indices[j])};
            if (u == v) throw graph_defect{kind::self_loop, j, static_cast<std::int64_t>(v)};
            const float w = data[j];
            if (!detail::weight_valid(std::bit_cast<std::uint32_t>(w))) {
                const bool finite = w == w && w != std::numeric_limits<float>::infinity() &&
                                    w != -std::numeric_limits<float>::infinity();
                throw graph_defect{finite ? kind::weight_negative : kind::weight_not_finite, j, 0, w};
            }
        }
    }
    if (balance != 0) throw graph_defect{kind::asymmetric};
}

}  // namespace quorix::leiden
