// quorix/matkit/kernels/dense.hpp: products of a tall dense block with a small one, rounded the
// same whatever the team: every element is summed over the shared axis in ascending order, and
// A^T B is gathered in fixed row blocks merged in block order. Plain C++ and OpenMP; never
// includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"

namespace quorix::matkit {

// Rows per share of C = A B: enough that a share outweighs its hand-out.
inline constexpr std::size_t DENSE_ROWS_PER_SHARE = 2048;
// A^T B is gathered in this many row blocks whatever the team, so its rounding is fixed.
inline constexpr std::uint32_t NUM_DENSE_SHARES = 16;

// C (n x m) = A (n x k) B (k x m), all row-major and contiguous.
template <class Value>
void dense_matmul(const Value* A, const Value* B, Value* C, std::size_t n, std::size_t k, std::size_t m,
                  std::uint32_t num_threads) {
    if (n == 0 || m == 0) return;
    const std::size_t shares = (n + DENSE_ROWS_PER_SHARE - 1) / DENSE_ROWS_PER_SHARE;
    const auto rows = [=](std::uint32_t share) {
        const std::size_t begin = share * DENSE_ROWS_PER_SHARE, end = std::min(n, begin + DENSE_ROWS_PER_SHARE);
        for (std::size_t i = begin; i < end; ++i) {
            const Value* __restrict a = A + i * k;
            Value* __restrict c = C + i * m;
            std::fill_n(c, m, Value{0});
            // Across j only: each element's terms still come in ascending t.
            for (std::size_t t = 0; t < k; ++t) {
                const Value v = a[t];
                const Value* __restrict b = B + t * m;
                for (std::size_t j = 0; j < m; ++j) c[j] += v * b[j];
            }
        }
    };
    if (num_threads == 1 || shares == 1) {
        for (std::uint32_t share = 0; share < shares; ++share) rows(share);
        return;
    }
    run_shares(static_cast<std::uint32_t>(shares), num_threads, rows);
}

// C (k x m) = A^T B for A (n x k) and B (n x m), row-major and contiguous. Throws std::bad_alloc
// before any work.
template <class Value>
void dense_transpose_matmul(const Value* A, const Value* B, Value* C, std::size_t n, std::size_t k, std::size_t m,
                            std::uint32_t num_threads) {
    const std::size_t stride = k * m;
    std::vector<Value> partial(NUM_DENSE_SHARES * stride, Value{0});
    Value* sums = partial.data();
    const auto gather = [=](std::uint32_t share) {
        const block rows = block_of(n, share, NUM_DENSE_SHARES);
        Value* __restrict p = sums + share * stride;
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            const Value* __restrict a = A + i * k;
            const Value* __restrict b = B + i * m;
            for (std::size_t t = 0; t < k; ++t) {
                const Value v = a[t];
                Value* __restrict row = p + t * m;
                for (std::size_t j = 0; j < m; ++j) row[j] += v * b[j];
            }
        }
    };
    if (num_threads == 1) {
        for (std::uint32_t share = 0; share < NUM_DENSE_SHARES; ++share) gather(share);
    } else {
        run_shares(NUM_DENSE_SHARES, num_threads, gather);
    }
    for (std::size_t e = 0; e < stride; ++e) {
        Value total = sums[e];
        for (std::uint32_t share = 1; share < NUM_DENSE_SHARES; ++share) total += sums[share * stride + e];
        C[e] = total;
    }
}

}  // namespace quorix::matkit
