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

#include "core/failure.hpp"
#include "core/lanes.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "matkit/kernels/csr_check.hpp"
#include "matkit/kernels/csr_stats.hpp"

namespace quorix::matkit {

// Column sums are gathered in this many row blocks and merged in block order, so that their
// rounding does not depend on the team size.
inline constexpr std::uint32_t NUM_COLUMN_SHARES = 16;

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

// The CSR kernels below take a matrix of num_rows rows whose nnz stored values sit in `data` and,
// where given, `indices`. They check its structure in the pass that follows it (indptr as
// bad_span states; every column they read below their column count) and throw ValueError naming
// the first bad row in row order, their outputs then being partly written. `checked` is false
// only where the checks' cost is measured.

// A copy of a per-column table (a mask, the kept columns of a map) that reaches every slot
// column_slot gives for num_cols columns, the slots past the columns holding `pad`; the check-free
// build copies only the columns.
template <bool checked, class T, class Of>
owned_array<T> column_table(std::size_t num_cols, T pad, Of&& of) {
    const std::size_t reach = checked ? column_reach(num_cols) : num_cols;
    owned_array<T> table(reach);
    for (std::size_t c = 0; c < num_cols; ++c) table[c] = of(c);
    std::fill(table.get() + num_cols, table.get() + reach, pad);
    return table;
}

// Calls use.template operator()<narrow>() with narrow = whether columns are read narrow into the
// tables of a checked kernel (see column_slot).
template <bool checked, class Use>
decltype(auto) with_column_width(std::size_t num_cols, Use&& use) {
    if (checked && column_reach(num_cols) == NARROW_REACH) return use.template operator()<true>();
    return use.template operator()<false>();
}

// sums[i] = the stored values of row i added in double, in stored order; with a column_mask, only
// those whose column is flagged (num_cols columns).
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void row_sums_csr(const Value* data, const Index* indices, const Index* indptr, std::size_t nnz,
                  const char* column_mask, std::size_t num_cols, double* sums, std::size_t num_rows,
                  std::uint32_t num_threads) {
    const Index* const mask_indices = column_mask == nullptr ? nullptr : indices;
    if (num_rows == 0) return check_csr_ends<checked>(indptr, mask_indices, 0, num_cols, nnz, "indices");
    first_bad_row bad;
    if (column_mask == nullptr) {
        for_row_shares<Unlock>(num_rows, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
            for (std::size_t i = begin; i < end; ++i) {
                const Index lo = indptr[i], hi = indptr[i + 1];
                if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                    return bad.record(i);
                double sum = 0;
                for (auto j = lo; j < hi; ++j) sum += static_cast<double>(data[j]);
                sums[i] = sum;
            }
        });
    } else {
        const owned_array<char> table = column_table<checked>(num_cols, char{0}, [=](std::size_t c) {
            return column_mask[c];
        });
        const char* const flagged = table.get();
        const std::size_t mask = (checked ? column_reach(num_cols) : num_cols) - 1;
        with_column_width<checked>(num_cols, [&]<bool narrow>() {
            for_row_shares<Unlock>(num_rows, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
                const std::size_t stop = for_each_checked_row<checked>(
                    indices, indptr, begin, end, num_rows, num_cols, nnz,
                    [=](std::size_t i, std::size_t lo, std::size_t hi) {
                        double sum = 0;
                        for (std::size_t j = lo; j < hi; ++j)
                            if (flagged[column_slot<checked, narrow>(indices, j, mask)])
                                sum += static_cast<double>(data[j]);
                        sums[i] = sum;
                    });
                if (stop != first_bad_row::NONE) [[unlikely]]
                    bad.record(stop);
            });
        });
    }
    if (bad.any()) bad_csr_row(indptr, mask_indices, bad.row(), num_rows, num_cols, nnz, "indices");
}

// In place: the n values of one row times factor (rounded once, from double), then log1p of that
// when `log1p` is set.
template <class Value, class Log1p>
void scale_row(Value* __restrict row, std::size_t n, double factor, bool log1p, Log1p& log1p_of) {
    for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<Value>(static_cast<double>(row[j]) * factor);
    if (log1p)
        for (std::size_t j = 0; j < n; ++j) row[j] = log1p_of(row[j]);
}

// In place: every stored value of row i becomes value * factors[i] (rounded once, from double),
// then log1p of that when `log1p` is set. A bad row is found before any of its values changes.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void scale_rows_csr(Value* data, std::size_t nnz, const Index* indptr, const double* factors, bool log1p,
                    std::size_t num_rows, std::uint32_t num_threads) {
    if (num_rows == 0) return check_csr_ends<checked>(indptr, static_cast<const Index*>(nullptr), 0, 0, nnz, "data");
    first_bad_row bad;
    for_row_shares<Unlock>(num_rows, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
        repeat_memo<Value, Value, Value (*)(Value)> log1p_of([](Value x) { return std::log1p(x); });
        for (std::size_t i = begin; i < end; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            scale_row(data + lo, static_cast<std::size_t>(hi - lo), factors[i], log1p, log1p_of);
        }
    });
    if (bad.any()) bad_csr_row(indptr, static_cast<const Index*>(nullptr), bad.row(), num_rows, 0, nnz, "data");
}

// Runs work(b) for each of the row blocks, outside the lock: on the calling thread when one block
// or one thread would do, else shared by the team.
template <class Unlock, class Work>
void run_row_blocks(std::uint32_t num_blocks, std::uint32_t num_threads, Work&& work) {
    [[maybe_unused]] Unlock unlock;
    if (num_blocks < 2 || num_threads == 1) {
        for (std::uint32_t b = 0; b < num_blocks; ++b) work(b);
    } else {
        run_shares(num_blocks, num_threads, work);
    }
}

// The row blocks of column_moments_csr, from the matrix's shape alone: as many as keep the tables'
// zeroing and merge (2 x num_cols entries each) a small part of the pass over the nnz values, at
// most 64.
inline std::uint32_t column_moment_blocks(std::size_t num_rows, std::size_t nnz, std::size_t num_cols) noexcept {
    constexpr std::size_t MAX_BLOCKS = 64, VALUES_PER_ENTRY = 64;
    return static_cast<std::uint32_t>(std::max<std::size_t>(
        1, std::min({num_rows, nnz / (VALUES_PER_ENTRY * std::max<std::size_t>(num_cols, 1)), MAX_BLOCKS})));
}

// sums[c] and sums_of_squares[c] over the stored values of column c, in double; with `expm1`, of
// expm1(value) (the counts behind log1p-transformed data). Each block of rows adds into tables of
// its own, merged in block order, so the rounding is the same on any team; blocks go to threads
// as they ask, so that a thread held up by other work on the machine delays only its block, and
// the merge runs on the team too. Throws std::bad_alloc before any work.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void column_moments_csr(const Value* data, const Index* indices, const Index* indptr, std::size_t nnz, bool expm1,
                        double* sums, double* sums_of_squares, std::size_t num_rows, std::size_t num_cols,
                        std::uint32_t num_threads) {
    if (num_rows == 0) check_csr_ends<checked>(indptr, indices, 0, num_cols, nnz, "indices");
    const std::size_t reach = checked ? column_reach(num_cols) : num_cols, mask = reach - 1;
    // Squares a cache line past the sums and not a multiple of 4 KiB away: otherwise each load of
    // a square waits on the store to its sum (their low address bits agree).
    const std::size_t gap = std::bit_ceil(num_cols + 1) + 8, stride = 2 * gap;
    const std::uint32_t num_blocks = column_moment_blocks(num_rows, nnz, num_cols);
    // The last block's squares reach `reach` entries on.
    owned_array<double> table_buffer(num_blocks * stride + reach);
    double* const tables = table_buffer.get();
    first_bad_row bad;
    auto block_work = [=, &bad](std::uint32_t b) {
        const block rows = block_of(num_rows, b, num_blocks);
        double* __restrict s = tables + b * stride;
        double* __restrict q = s + gap;
        std::fill_n(s, num_cols, 0.0);
        std::fill_n(q, num_cols, 0.0);
        auto add_rows = [&]<bool narrow>(auto value_of) {
            const std::size_t stop = for_each_checked_row<checked>(
                indices, indptr, rows.begin, rows.end, num_rows, num_cols, nnz,
                [=](std::size_t, std::size_t lo, std::size_t hi) {
                    for (std::size_t j = lo; j < hi; ++j) {
                        const std::size_t c = column_slot<checked, narrow>(indices, j, mask);
                        const double v = value_of(data[j]);
                        s[c] += v;
                        q[c] = std::fma(v, v, q[c]);
                    }
                });
            if (stop != first_bad_row::NONE) [[unlikely]]
                bad.record(stop);
        };
        auto add = [&](auto value_of) {
            if (checked && reach == NARROW_REACH) return add_rows.template operator()<true>(value_of);
            add_rows.template operator()<false>(value_of);
        };
        if constexpr (std::is_floating_point_v<Value>) {
            if (expm1) {
                repeat_memo<Value, double, double (*)(Value)> expm1_of(
                    [](Value x) { return std::expm1(static_cast<double>(x)); });
                return add(std::ref(expm1_of));
            }
        } else if (expm1) {
            return add([](Value x) { return std::expm1(static_cast<double>(x)); });
        }
        add([](Value x) { return static_cast<double>(x); });
    };
    const auto merge = [=](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            double s = 0, q = 0;
            for (std::uint32_t b = 0; b < num_blocks; ++b) {
                s += tables[b * stride + c];
                q += tables[b * stride + gap + c];
            }
            sums[c] = s;
            sums_of_squares[c] = q;
        }
    };
    if (num_blocks < 2 || num_threads == 1) {
        for (std::uint32_t b = 0; b < num_blocks; ++b) block_work(b);
        if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
        return merge(0, num_cols);
    }
    {
        [[maybe_unused]] Unlock unlock;
        share_counter next;
        run_shares(num_blocks, num_threads, [&](std::uint32_t) { next.for_each(num_blocks, block_work); });
    }
    if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
    [[maybe_unused]] Unlock unlock;
    run_shares(num_blocks, num_threads, [&](std::uint32_t piece) {
        const block columns = block_of(num_cols, piece, num_blocks);
        merge(columns.begin, columns.end);
    });
}

// Words the first fault of the subset at position `at` of rows (a row outside the matrix, or the
// first fault of that row), else the ends of indptr that a pass over some rows leaves unchecked.
template <class Index>
void check_subset(const Index* indices, const Index* indptr, std::size_t num_rows, std::size_t nnz,
                  const Index* rows, std::size_t at, const Index* column_map, std::size_t num_cols) {
    const Index* const read_indices = column_map == nullptr ? nullptr : indices;
    if (at != first_bad_row::NONE) {
        const Index r = rows[at];
        if (as_position(r) >= num_rows)
            throw_value_error(messages::selected_row_out_of_range, std::to_string(r).c_str(), at, num_rows);
        bad_csr_row(indptr, read_indices, static_cast<std::size_t>(r), num_rows, num_cols, nnz, "indices");
    }
    check_csr_ends(indptr, read_indices, num_rows, num_cols, nnz, "indices");
}

// First pass of a subset of the num_rows-row matrix (indices, indptr): output_indptr[0] = 0 and
// output_indptr[i + 1] = output_indptr[i] + the number of entries of row rows[i] whose column
// column_map keeps (maps to 0 or more; num_cols columns); without a map, of all its entries. Rows
// are checked as they are visited, in the order of `rows`, then the ends of indptr.
template <class Unlock = keep_lock, bool checked = true, class Index>
void subset_csr_indptr(const Index* indices, const Index* indptr, std::size_t num_rows, std::size_t nnz,
                       const Index* rows, std::size_t num_selected, const Index* column_map, std::size_t num_cols,
                       Index* output_indptr, std::uint32_t num_threads) {
    output_indptr[0] = 0;
    first_bad_row bad;
    if (column_map == nullptr) {
        for_row_shares<Unlock>(num_selected, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
            for (std::size_t i = begin; i < end; ++i) {
                const auto r = static_cast<std::size_t>(as_position(rows[i]));
                if (checked && r >= num_rows) [[unlikely]]
                    return bad.record(i);
                const Index lo = indptr[r], hi = indptr[r + 1];
                if (bad_span<checked>(lo, hi, r, num_rows, nnz)) [[unlikely]]
                    return bad.record(i);
                output_indptr[i + 1] = hi - lo;
            }
        });
    } else {
        for_row_shares<Unlock>(num_selected, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
            for (std::size_t i = begin; i < end; ++i) {
                const auto r = static_cast<std::size_t>(as_position(rows[i]));
                if (checked && r >= num_rows) [[unlikely]]
                    return bad.record(i);
                const Index lo = indptr[r], hi = indptr[r + 1];
                if (bad_span<checked>(lo, hi, r, num_rows, nnz)) [[unlikely]]
                    return bad.record(i);
                Index kept = 0;
                if (!for_each_clamped_column<checked>(indices, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi),
                                                      num_cols, [&](std::size_t, auto c) { kept += column_map[c] >= 0; }))
                    [[unlikely]]
                    return bad.record(i);
                output_indptr[i + 1] = kept;
            }
        });
    }
    if constexpr (checked) check_subset(indices, indptr, num_rows, nnz, rows, bad.row(), column_map, num_cols);
    for (std::size_t i = 0; i < num_selected; ++i) output_indptr[i + 1] += output_indptr[i];
}

// Second pass: the kept entries of row rows[i], with their columns renumbered by column_map, go
// to output_data / output_indices from output_indptr[i] on. A row never writes past
// output_indptr[i + 1] nor past output_size, whatever output_indptr holds. Checks as the first pass.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void subset_csr(const Value* data, const Index* indices, const Index* indptr, std::size_t num_rows, std::size_t nnz,
                const Index* rows, std::size_t num_selected, const Index* column_map, std::size_t num_cols,
                const Index* output_indptr, Value* output_data, Index* output_indices, std::size_t output_size,
                std::uint32_t num_threads) {
    first_bad_row bad;
    for_row_shares<Unlock>(num_selected, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto r = static_cast<std::size_t>(as_position(rows[i]));
            if (checked && r >= num_rows) [[unlikely]]
                return bad.record(i);
            const Index lo = indptr[r], hi = indptr[r + 1];
            if (bad_span<checked>(lo, hi, r, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            const auto first = std::min<std::uint64_t>(as_position(output_indptr[i]), output_size);
            const auto last = std::max(first, std::min<std::uint64_t>(as_position(output_indptr[i + 1]), output_size));
            auto out = static_cast<std::size_t>(first);
            if (column_map == nullptr) {
                const auto n = std::min(static_cast<std::size_t>(hi - lo), static_cast<std::size_t>(last - first));
                std::copy_n(data + lo, n, output_data + out);
                std::copy_n(indices + lo, n, output_indices + out);
                continue;
            }
            if (!for_each_column<checked>(indices, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), num_cols,
                                          [&](std::size_t j, std::size_t c) {
                                              const Index to = column_map[c];
                                              if (to < 0 || out == last) return;
                                              output_data[out] = data[j];
                                              output_indices[out] = to;
                                              ++out;
                                          })) [[unlikely]]
                return bad.record(i);
        }
    });
    if constexpr (checked) check_subset(indices, indptr, num_rows, nnz, rows, bad.row(), column_map, num_cols);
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

// out[t0 .. t0 + count) = sum over the row's values of value * B[column, t0 ..]. Stops at a
// block holding a column outside [0, num_cols), setting `bad`.
template <std::size_t V, bool checked, class Index>
void row_times(const float* data, const Index* indices, std::size_t first, std::size_t last, const float* B,
               std::size_t num_cols, std::size_t k, std::size_t t0, std::size_t count, float* out, bool& bad) {
    vec acc[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) acc[v] = zero();
    bad = !for_each_column<checked>(indices, first, last, num_cols, [&](std::size_t j, std::size_t c) {
        const vec x = broadcast(data[j]);
        const float* b = B + c * k + t0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) acc[v] = fma(x, load(b + v * width, lanes_of(v, V, count)), acc[v]);
    });
    if (bad) [[unlikely]]
        return;
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) store(out + t0 + v * width, acc[v], lanes_of(v, V, count));
}

// acc[column, t0 .. t0 + count) += value * b[t0 ..] over the row's values. Stops at a block
// holding a column outside [0, num_cols), setting `bad`.
template <std::size_t V, bool checked, class Index>
void row_scatter(const float* data, const Index* indices, std::size_t first, std::size_t last, const float* b,
                 std::size_t num_cols, std::size_t k, std::size_t t0, std::size_t count, float* acc, bool& bad) {
    vec row[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) row[v] = load(b + t0 + v * width, lanes_of(v, V, count));
    bad = !for_each_column<checked>(indices, first, last, num_cols, [&](std::size_t j, std::size_t c) {
        const vec x = broadcast(data[j]);
        float* a = acc + c * k + t0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) {
            const std::size_t n = lanes_of(v, V, count);
            store(a + v * width, fma(x, row[v], load(a + v * width, n)), n);
        }
    });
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
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void csr_matmul_dense(const Value* data, const Index* indices, const Index* indptr, std::size_t nnz,
                      std::size_t num_rows, const Value* B, std::size_t num_cols, std::size_t k, Value* output,
                      std::uint32_t num_threads) {
    if (num_rows == 0) return check_csr_ends<checked>(indptr, indices, 0, num_cols, nnz, "indices");
    first_bad_row bad;
    for_row_shares<Unlock>(num_rows, num_threads, [=, &bad](std::size_t begin, std::size_t end, auto, auto) {
        for (std::size_t i = begin; i < end; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            Value* __restrict out = output + i * k;
#if defined(__AVX2__)
            if constexpr (std::is_same_v<Value, float>) {
                bool bad_column = false;
                const auto first = static_cast<std::size_t>(lo), last = static_cast<std::size_t>(hi);
                lanes::column_runs(k, [&]<std::size_t V>(std::size_t t0, std::size_t count) {
                    if (!bad_column)
                        lanes::row_times<V, checked>(data, indices, first, last, B, num_cols, k, t0, count, out,
                                                     bad_column);
                });
                if (bad_column) [[unlikely]]
                    return bad.record(i);
                continue;
            }
#endif
            std::fill_n(out, k, Value{0});
            if (!for_each_column<checked>(indices, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), num_cols,
                                          [&](std::size_t j, std::size_t c) {
                                              const Value v = data[j];
                                              const Value* __restrict b = B + c * k;
                                              for (std::size_t t = 0; t < k; ++t) out[t] = std::fma(v, b[t], out[t]);
                                          })) [[unlikely]]
                return bad.record(i);
        }
    });
    if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
}

// output (num_cols x k, row-major) = X^T @ B for the CSR matrix X and B (num_rows x k, row-major),
// gathered per row block and merged in block order. Throws std::bad_alloc before any work.
template <class Unlock = keep_lock, bool checked = true, class Value, class Index>
void csr_transpose_matmul_dense(const Value* data, const Index* indices, const Index* indptr, std::size_t nnz,
                                std::size_t num_rows, const Value* B, std::size_t num_cols, std::size_t k,
                                Value* output, std::uint32_t num_threads) {
    if (num_rows == 0) check_csr_ends<checked>(indptr, indices, 0, num_cols, nnz, "indices");
    const auto num_shares = static_cast<std::uint32_t>(std::max<std::size_t>(
        1, std::min<std::size_t>(num_rows, NUM_COLUMN_SHARES)));
    const std::size_t stride = num_cols * k;
    std::vector<Value> partial_buffer(num_shares * stride, Value{0});
    Value* partial = partial_buffer.data();
    first_bad_row bad;
    auto share_work = [=, &bad](std::uint32_t share) {
        const block rows = block_of(num_rows, share, num_shares);
        Value* acc = partial + share * stride;
        for (std::size_t i = rows.begin; i < rows.end; ++i) {
            const Index lo = indptr[i], hi = indptr[i + 1];
            if (bad_span<checked>(lo, hi, i, num_rows, nnz)) [[unlikely]]
                return bad.record(i);
            const Value* __restrict b = B + i * k;
#if defined(__AVX2__)
            if constexpr (std::is_same_v<Value, float>) {
                bool bad_column = false;
                const auto first = static_cast<std::size_t>(lo), last = static_cast<std::size_t>(hi);
                lanes::column_runs(k, [&]<std::size_t V>(std::size_t t0, std::size_t count) {
                    if (!bad_column)
                        lanes::row_scatter<V, checked>(data, indices, first, last, b, num_cols, k, t0, count, acc,
                                                       bad_column);
                });
                if (bad_column) [[unlikely]]
                    return bad.record(i);
                continue;
            }
#endif
            if (!for_each_column<checked>(indices, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), num_cols,
                                          [&](std::size_t j, std::size_t c) {
                                              const Value v = data[j];
                                              Value* __restrict a = acc + c * k;
                                              for (std::size_t t = 0; t < k; ++t) a[t] = std::fma(v, b[t], a[t]);
                                          })) [[unlikely]]
                return bad.record(i);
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
        if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
        merge(0, stride);
        return;
    }
    {
        [[maybe_unused]] Unlock unlock;
        run_shares(num_shares, num_threads, share_work);
    }
    if (bad.any()) bad_csr_row(indptr, indices, bad.row(), num_rows, num_cols, nnz, "indices");
    [[maybe_unused]] Unlock unlock;
    // Each element is merged in share order, whichever thread takes its block.
    run_shares(num_shares, num_threads, [&](std::uint32_t share) {
        const block elements = block_of(stride, share, num_shares);
        merge(elements.begin, elements.end);
    });
}

}  // namespace quorix::matkit
