// quorix/matkit/kernels/preprocess.hpp: the kernels behind quality control, filtering, normalisation
// and PCA of a CSR count matrix: row sums, row scaling, column moments, row and column subsetting,
// and products with dense blocks. Plain C++ and OpenMP; never includes Python.h.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/lanes.hpp"
#include "frame/parallel.hpp"
#include "matkit/kernels/csr_stats.hpp"

namespace quorix::matkit {

// Column sums are gathered in this many row blocks and merged in block order, so that their
// rounding does not depend on the team size.
inline constexpr std::uint32_t NUM_COLUMN_SHARES = 16;

// A column number that addresses [0, num_cols), or num_cols when it does not: a corrupt index
// then drops its value instead of writing outside a buffer.
template <class Index>
inline std::size_t checked_column(Index column, std::size_t num_cols) noexcept {
    const auto c = static_cast<std::size_t>(static_cast<std::make_unsigned_t<Index>>(column));
    return c < num_cols ? c : num_cols;
}

// Recent results of an elementwise function, keyed by the argument's bits. Counts repeat within a
// row (most stored values of a row are 1, 2 or 3 times its factor), so most calls of a slow
// transcendental become a table hit; every result is the function's own.
template <class In, class Out, class Function>
class repeat_memo {
    static_assert(std::is_floating_point_v<In>);
    using key = std::conditional_t<sizeof(In) == 4, std::uint32_t, std::uint64_t>;
    static constexpr unsigned SLOT_BITS = 6;

    std::array<key, 1u << SLOT_BITS> keys_;
    std::array<Out, 1u << SLOT_BITS> results_;
    Function function_;

public:
    explicit repeat_memo(Function function) : function_(function) {
        keys_.fill(0);
        results_.fill(function_(In(0)));
    }

    Out operator()(In x) {
        const key k = std::bit_cast<key>(x);
        const auto slot = static_cast<std::size_t>((k * key(0x9E3779B97F4A7C15ull)) >> (8 * sizeof(key) - SLOT_BITS));
        if (keys_[slot] != k) {
            keys_[slot] = k;
            results_[slot] = function_(x);
        }
        return results_[slot];
    }
};

// sums[i] = the stored values of row i added in double, in stored order; with a column_mask, only
// those whose column is flagged (columns beyond num_cols count as unflagged).
template <class Unlock = keep_lock, class Value, class Index>
void row_sums_csr(const Value* data, const Index* indices, const Index* indptr, const char* column_mask,
                  std::size_t num_cols, double* sums, std::size_t num_rows, std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_rows, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        for (std::size_t i = begin; i < end; ++i) {
            double sum = 0;
            if (column_mask == nullptr) {
                for (auto j = indptr[i]; j < indptr[i + 1]; ++j) sum += static_cast<double>(data[j]);
            } else {
                for (auto j = indptr[i]; j < indptr[i + 1]; ++j) {
                    const std::size_t c = checked_column(indices[j], num_cols);
                    if (c < num_cols && column_mask[c]) sum += static_cast<double>(data[j]);
                }
            }
            sums[i] = sum;
        }
    });
}

// In place: every stored value of row i becomes value * factors[i] (rounded once, from double),
// then log1p of that when `log1p` is set.
template <class Unlock = keep_lock, class Value, class Index>
void scale_rows_csr(Value* data, const Index* indptr, const double* factors, bool log1p, std::size_t num_rows,
                    std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_rows, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        repeat_memo<Value, Value, Value (*)(Value)> log1p_of([](Value x) { return std::log1p(x); });
        for (std::size_t i = begin; i < end; ++i) {
            const double factor = factors[i];
            Value* __restrict row = data + indptr[i];
            const auto n = static_cast<std::size_t>(indptr[i + 1] - indptr[i]);
            for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<Value>(static_cast<double>(row[j]) * factor);
            if (log1p)
                for (std::size_t j = 0; j < n; ++j) row[j] = log1p_of(row[j]);
        }
    });
}

// sums[c] and sums_of_squares[c] over the stored values of column c, in double; with `expm1`, of
// expm1(value) (the counts behind log1p-transformed data). Values of columns beyond num_cols are
// dropped. Throws std::bad_alloc before any work.
template <class Unlock = keep_lock, class Value, class Index>
void column_moments_csr(const Value* data, const Index* indices, const Index* indptr, bool expm1,
                        double* sums, double* sums_of_squares, std::size_t num_rows, std::size_t num_cols,
                        std::uint32_t num_threads) {
    const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(
        1, std::min<std::size_t>(num_rows, NUM_COLUMN_SHARES)));
    // One block per share: sums, then squares; the extra slot takes dropped values.
    const std::size_t stride = 2 * (num_cols + 1);
    std::vector<double> partial_buffer(num_shares * stride, 0.0);
    double* partial = partial_buffer.data();
    auto share_work = [=](std::uint32_t share) {
        const block rows = block_of(num_rows, share, num_shares);
        double* s = partial + share * stride;
        double* q = s + num_cols + 1;
        auto add = [=](std::size_t i, auto value_of) {
            for (auto j = indptr[i]; j < indptr[i + 1]; ++j) {
                const std::size_t c = checked_column(indices[j], num_cols);
                const double v = value_of(data[j]);
                s[c] += v;
                q[c] = std::fma(v, v, q[c]);
            }
        };
        auto as_double = [](Value x) { return static_cast<double>(x); };
        if constexpr (std::is_floating_point_v<Value>) {
            if (expm1) {
                repeat_memo<Value, double, double (*)(Value)> expm1_of(
                    [](Value x) { return std::expm1(static_cast<double>(x)); });
                for (std::size_t i = rows.begin; i < rows.end; ++i) add(i, std::ref(expm1_of));
                return;
            }
        } else if (expm1) {
            for (std::size_t i = rows.begin; i < rows.end; ++i)
                add(i, [](Value x) { return std::expm1(static_cast<double>(x)); });
            return;
        }
        for (std::size_t i = rows.begin; i < rows.end; ++i) add(i, as_double);
    };
    if (num_shares < 2 || num_threads == 1) {
        for (std::uint32_t share = 0; share < num_shares; ++share) share_work(share);
    } else {
        [[maybe_unused]] Unlock unlock;
        run_shares(num_shares, num_threads, share_work);
    }
    for (std::size_t c = 0; c < num_cols; ++c) {
        double s = 0, q = 0;
        for (std::uint32_t share = 0; share < num_shares; ++share) {
            s += partial[share * stride + c];
            q += partial[share * stride + num_cols + 1 + c];
        }
        sums[c] = s;
        sums_of_squares[c] = q;
    }
}

// The new column of an old one under column_map (negative: dropped), or -1 for columns beyond
// num_cols. Without a map every column keeps its number.
template <class Index>
inline Index mapped_column(Index column, const Index* column_map, std::size_t num_cols) noexcept {
    if (column_map == nullptr) return column;
    const std::size_t c = checked_column(column, num_cols);
    return c < num_cols ? column_map[c] : Index{-1};
}

// First pass of a subset: output_indptr[0] = 0 and output_indptr[i + 1] = output_indptr[i] + the
// number of kept entries of row rows[i]. Rows outside [0, num_rows) are taken as empty.
template <class Unlock = keep_lock, class Index>
void subset_csr_indptr(const Index* indices, const Index* indptr, std::size_t num_rows, const Index* rows,
                       std::size_t num_selected, const Index* column_map, std::size_t num_cols,
                       Index* output_indptr, std::uint32_t num_threads) {
    output_indptr[0] = 0;
    for_row_shares<Unlock>(num_selected, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t r = checked_column(rows[i], num_rows);
            Index kept = 0;
            if (r < num_rows) {
                if (column_map == nullptr) {
                    kept = indptr[r + 1] - indptr[r];
                } else {
                    for (auto j = indptr[r]; j < indptr[r + 1]; ++j)
                        kept += mapped_column(indices[j], column_map, num_cols) >= 0;
                }
            }
            output_indptr[i + 1] = kept;
        }
    });
    for (std::size_t i = 0; i < num_selected; ++i) output_indptr[i + 1] += output_indptr[i];
}

// Second pass: the kept entries of row rows[i], with their columns renumbered by column_map, go
// to output_data / output_indices from output_indptr[i] on. A row never writes past
// output_indptr[i + 1] nor past output_size, whatever output_indptr holds.
template <class Unlock = keep_lock, class Value, class Index>
void subset_csr(const Value* data, const Index* indices, const Index* indptr, std::size_t num_rows,
                const Index* rows, std::size_t num_selected, const Index* column_map, std::size_t num_cols,
                const Index* output_indptr, Value* output_data, Index* output_indices, std::size_t output_size,
                std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_selected, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t r = checked_column(rows[i], num_rows);
            const std::size_t first = checked_column(output_indptr[i], output_size);
            const std::size_t last = std::max(first, checked_column(output_indptr[i + 1], output_size + 1));
            const std::size_t limit = std::min(last, output_size);
            if (r >= num_rows) continue;
            std::size_t out = first;
            for (auto j = indptr[r]; j < indptr[r + 1] && out < limit; ++j) {
                const Index c = mapped_column(indices[j], column_map, num_cols);
                if (c < 0) continue;
                output_data[out] = data[j];
                output_indices[out] = c;
                ++out;
            }
        }
    });
}

#if defined(__AVX2__)
// A run of float columns held in registers while a row's stored values go by: the products below
// then touch memory only for the other operand's rows. Every element takes the same fused
// multiply-adds in the same order as the plain loops, so the results are bit for bit theirs.
namespace lanes {
using simd::broadcast, simd::fma, simd::load, simd::store, simd::vec, simd::width, simd::zero;
inline constexpr std::size_t max_vectors = 64 / width;

// Lanes of the column run [t0, t0 + count): all full but the last.
inline std::size_t lanes_of(std::size_t v, std::size_t V, std::size_t count) {
    return v + 1 < V ? width : count - (V - 1) * width;
}

// out[t0 .. t0 + count) = sum over the row's values of value * B[column, t0 ..].
template <std::size_t V, class Index>
void row_times(const float* data, const Index* indices, std::size_t first, std::size_t last, const float* B,
               std::size_t num_cols, std::size_t k, std::size_t t0, std::size_t count, float* out) {
    vec acc[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) acc[v] = zero();
    for (std::size_t j = first; j < last; ++j) {
        const std::size_t c = checked_column(indices[j], num_cols);
        if (c == num_cols) continue;
        const vec x = broadcast(data[j]);
        const float* b = B + c * k + t0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) acc[v] = fma(x, load(b + v * width, lanes_of(v, V, count)), acc[v]);
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) store(out + t0 + v * width, acc[v], lanes_of(v, V, count));
}

// acc[column, t0 .. t0 + count) += value * b[t0 ..] over the row's values.
template <std::size_t V, class Index>
void row_scatter(const float* data, const Index* indices, std::size_t first, std::size_t last, const float* b,
                 std::size_t num_cols, std::size_t k, std::size_t t0, std::size_t count, float* acc) {
    vec row[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) row[v] = load(b + t0 + v * width, lanes_of(v, V, count));
    for (std::size_t j = first; j < last; ++j) {
        const std::size_t c = checked_column(indices[j], num_cols);
        if (c == num_cols) continue;
        const vec x = broadcast(data[j]);
        float* a = acc + c * k + t0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) {
            const std::size_t n = lanes_of(v, V, count);
            store(a + v * width, fma(x, row[v], load(a + v * width, n)), n);
        }
    }
}

// Calls step.template operator()<V>(t0, count) for runs of at most max_vectors vectors covering k.
template <class Step>
void column_runs(std::size_t k, Step&& step) {
    for (std::size_t t0 = 0; t0 < k; t0 += max_vectors * width) {
        const std::size_t count = std::min(k - t0, max_vectors * width);
        [&]<std::size_t... V>(std::index_sequence<V...>) {
            const std::size_t vectors = (count + width - 1) / width;
            ((vectors == V + 1 ? (step.template operator()<V + 1>(t0, count), 0) : 0), ...);
        }(std::make_index_sequence<max_vectors>{});
    }
}
}  // namespace lanes
#endif

// output (num_rows x k, row-major) = X @ B for the CSR matrix X and B (num_cols x k, row-major).
// Values of columns beyond num_cols are dropped.
template <class Unlock = keep_lock, class Value, class Index>
void csr_matmul_dense(const Value* data, const Index* indices, const Index* indptr, std::size_t num_rows,
                      const Value* B, std::size_t num_cols, std::size_t k, Value* output,
                      std::uint32_t num_threads) {
    for_row_shares<Unlock>(num_rows, num_threads, [=](std::size_t begin, std::size_t end, auto, auto) {
        for (std::size_t i = begin; i < end; ++i) {
            Value* __restrict out = output + i * k;
#if defined(__AVX2__)
            if constexpr (std::is_same_v<Value, float>) {
                const auto first = static_cast<std::size_t>(indptr[i]), last = static_cast<std::size_t>(indptr[i + 1]);
                lanes::column_runs(k, [&]<std::size_t V>(std::size_t t0, std::size_t count) {
                    lanes::row_times<V>(data, indices, first, last, B, num_cols, k, t0, count, out);
                });
                continue;
            }
#endif
            std::fill_n(out, k, Value{0});
            for (auto j = indptr[i]; j < indptr[i + 1]; ++j) {
                const std::size_t c = checked_column(indices[j], num_cols);
                if (c == num_cols) continue;
                const Value v = data[j];
                const Value* __restrict b = B + c * k;
                for (std::size_t t = 0; t < k; ++t) out[t] = std::fma(v, b[t], out[t]);
            }
        }
    });
}

// output (num_cols x k, row-major) = X^T @ B for the CSR matrix X and B (num_rows x k, row-major),
// gathered per row block and merged in block order. Throws std::bad_alloc before any work.
template <class Unlock = keep_lock, class Value, class Index>
void csr_transpose_matmul_dense(const Value* data, const Index* indices, const Index* indptr,
                                std::size_t num_rows, const Value* B, std::size_t num_cols, std::size_t k,
                                Value* output, std::uint32_t num_threads) {
    const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(
        1, std::min<std::size_t>(num_rows, NUM_COLUMN_SHARES)));
    const std::size_t stride = num_cols * k;
    std::vector<Value> partial_buffer(num_shares * stride, Value{0});
    Value* partial = partial_buffer.data();
    auto share_work = [=](std::uint32_t share) {
        const block rows = block_of(num_rows, share, num_shares);
        Value* acc = partial + share * stride;
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            const Value* __restrict b = B + i * k;
#if defined(__AVX2__)
            if constexpr (std::is_same_v<Value, float>) {
                const auto first = static_cast<std::size_t>(indptr[i]), last = static_cast<std::size_t>(indptr[i + 1]);
                lanes::column_runs(k, [&]<std::size_t V>(std::size_t t0, std::size_t count) {
                    lanes::row_scatter<V>(data, indices, first, last, b, num_cols, k, t0, count, acc);
                });
                continue;
            }
#endif
            for (auto j = indptr[i]; j < indptr[i + 1]; ++j) {
                const std::size_t c = checked_column(indices[j], num_cols);
                if (c == num_cols) continue;
                const Value v = data[j];
                Value* __restrict a = acc + c * k;
                for (std::size_t t = 0; t < k; ++t) a[t] = std::fma(v, b[t], a[t]);
            }
        }
    };
    const auto merge = [=](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            Value sum = partial[e];
            for (std::uint32_t share = 1; share < num_shares; ++share) sum += partial[share * stride + e];
            output[e] = sum;
        }
    };
    if (num_shares < 2 || num_threads == 1) {
        for (std::uint32_t share = 0; share < num_shares; ++share) share_work(share);
        merge(0, stride);
        return;
    }
    [[maybe_unused]] Unlock unlock;
    run_shares(num_shares, num_threads, share_work);
    // Each element is merged in share order, whichever thread takes its block.
    run_shares(num_shares, num_threads, [&](std::uint32_t share) {
        const block elements = block_of(stride, share, num_shares);
        merge(elements.begin, elements.end);
    });
}

}  // namespace quorix::matkit
