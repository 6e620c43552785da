// quorix/matkit/dense.hpp: the binding of the dense products; shapes are checked with the lock
// held, so that no kernel reads or writes outside a caller's buffer.
#pragma once

#include "core/failure.hpp"
#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/python.hpp"
#include "matkit/kernels/dense.hpp"

#include <cstdint>

namespace quorix::matkit {

// Writes a b or a^T b into an output the caller supplies: the entry matches the three shapes, then
// refuses an output that shares bytes with either input, and only then releases the lock and
// passes raw pointers to a kernel.
inline constexpr char dense_shapes[] = "%s: a has shape (%zu, %zu), b (%zu, %zu), output (%zu, %zu)";
inline constexpr char dense_overlap[] = "output must not overlap a or b";

// Compares half-open byte ranges, so buffers that merely touch pass: four floats at address 1000
// end at 1016, where an input may start. An empty side never overlaps.
template <class V>
bool dense_overlaps(const V* out, std::size_t out_count, const V* in, std::size_t in_count) noexcept {
    const auto o = reinterpret_cast<std::uintptr_t>(out), i = reinterpret_cast<std::uintptr_t>(in);
    return out_count && in_count && o < i + in_count * sizeof(V) && i < o + out_count * sizeof(V);
}

template <class V>
void dense_matmul_entry(buffer_view<const V, 2> a, buffer_view<const V, 2> b, buffer_view<V, 2> output,
                        truth transpose_a, std::uint32_t num_threads) {
    const std::size_t n = a.extent(0), k = a.extent(1), m = b.extent(1);
    // For a of shape (5, 3), transpose_a needs b (5, m) and output (3, m); otherwise b is (3, m)
    // and output (5, m).
    const bool ok = transpose_a ? (b.extent(0) == n && output.extent(0) == k && output.extent(1) == m)
                                : (b.extent(0) == k && output.extent(0) == n && output.extent(1) == m);
    if (!ok)
        throw_value_error(dense_shapes, transpose_a ? "a^T b" : "a b", n, k, b.extent(0), m, output.extent(0),
                          output.extent(1));
    // The shape check has made m the output's column count, so this counts all its elements.
    const std::size_t out_count = output.extent(0) * m;
    if (dense_overlaps<V>(output.data(), out_count, a.data(), n * k) ||
        dense_overlaps<V>(output.data(), out_count, b.data(), b.extent(0) * m))
        throw_value_error(dense_overlap);
    gil_release nogil;
    if (transpose_a)
        dense_transpose_matmul(a.data(), b.data(), output.data(), n, k, m, num_threads);
    else
        dense_matmul(a.data(), b.data(), output.data(), n, k, m, num_threads);
}

}  // namespace quorix::matkit
