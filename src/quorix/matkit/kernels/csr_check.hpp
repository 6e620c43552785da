// quorix/matkit/kernels/csr_check.hpp: the structure checks that CSR kernels make in the pass that
// follows indptr, and the one wording of a bad row. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "core/failure.hpp"
#include "matkit/messages.hpp"

namespace quorix::matkit {

// A row count for the checks of a kernel whose data may run on past the last row: no row is last.
inline constexpr std::size_t NO_LAST_ROW = ~std::size_t{0};

// Words the first fault of row i of a num_major-row CSR matrix with nnz stored values (held by
// `stored_in`): its indptr span, then, when `indices` is given, a column outside [0, num_minor).
// Reads each entry once, so it stays inside the arrays even if they change meanwhile.
template <class Index>
[[noreturn, gnu::cold, gnu::noinline]] void bad_csr_row(const Index* indptr, const Index* indices, std::size_t i,
                                                         std::size_t num_major, std::size_t num_minor,
                                                         std::size_t nnz, const char* stored_in) {
    const Index lo = indptr[i], hi = indptr[i + 1];
    if (i == 0 && lo != 0) throw_value_error(messages::csr_bad_start, std::to_string(lo).c_str());
    if (hi < lo || lo < 0)
        throw_value_error(messages::csr_decreasing, i, i, std::to_string(lo).c_str(), i + 1,
                          std::to_string(hi).c_str());
    if (as_position(hi) > nnz)
        throw_value_error(messages::csr_past_end, i, i + 1, std::to_string(hi).c_str(), nnz, stored_in);
    if (i + 1 == num_major && as_position(hi) != nnz)
        throw_value_error(messages::csr_short_end, i, i + 1, std::to_string(hi).c_str(), stored_in, nnz);
    if (indices != nullptr)
        for (auto j = static_cast<std::size_t>(lo); j < static_cast<std::size_t>(hi); ++j) {
            const Index c = indices[j];
            if (as_position(c) >= num_minor)
                throw_value_error(messages::csr_column_out_of_range, i, std::to_string(c).c_str(), j, num_minor);
        }
    throw_value_error(messages::csr_decreasing, i, i, std::to_string(lo).c_str(), i + 1, std::to_string(hi).c_str());
}

// Whether row i's span [lo, hi) is not a well-formed row of a num_major-row matrix with nnz stored
// values: row 0 starts at 0, no row ends before it starts or past nnz, the last ends at nnz.
// Always false where `checked` is off (the check-free build that measures what this costs).
template <bool checked = true, class Index>
inline bool bad_span(Index lo, Index hi, std::size_t i, std::size_t num_major, std::size_t nnz) noexcept {
    if constexpr (!checked) return false;
    return ((i == 0) & (lo != 0)) | (lo < 0) | (hi < lo) | (as_position(hi) > nnz) |
           ((i + 1 == num_major) & (as_position(hi) != nnz));
}

// Calls use(j, c) for every stored position j in [lo, hi) in order, c being its column, unless a
// column lies outside [0, num_minor): then returns false at the first block that holds one, the
// values before it used. Columns are copied to the stack a block of 256 bytes at a time and
// checked by one vector maximum, so that each is read once (another thread changing indices
// cannot move a use outside) and the loop that uses them carries no compare: a compare and a
// branch per value cost up to a sixth of the lighter kernels. The check-free build uses them as
// they are.
template <bool checked = true, class Index, class Use>
inline bool for_each_column(const Index* indices, std::size_t lo, std::size_t hi, std::size_t num_minor,
                            Use&& use) {
    if constexpr (!checked) {
        for (std::size_t j = lo; j < hi; ++j) use(j, static_cast<std::size_t>(as_position(indices[j])));
        return true;
    } else {
        using Unsigned = std::make_unsigned_t<Index>;
        constexpr std::size_t BLOCK = 256 / sizeof(Index);
        Unsigned block[BLOCK];
        for (std::size_t start = lo; start < hi; start += BLOCK) {
            const std::size_t n = std::min(BLOCK, hi - start);
            Unsigned top = 0;
            for (std::size_t k = 0; k < n; ++k) {
                block[k] = static_cast<Unsigned>(indices[start + k]);
                top = std::max(top, block[k]);
            }
            if (static_cast<std::uint64_t>(top) >= num_minor) [[unlikely]]
                return false;
            for (std::size_t k = 0; k < n; ++k) use(start + k, static_cast<std::size_t>(block[k]));
        }
        return true;
    }
}

// Calls use(j, c) for every stored position j in [lo, hi) in order and returns whether every
// column lay inside [0, num_minor). Each column is read once and clamped to the last column
// before use, so a bad one is used as that column (the caller then throws and discards what it
// made): for a bare gather even a copy of the columns to the stack costs two thirds, where a
// vector minimum and maximum cost a few percent. The check-free build uses them as they are.
template <bool checked = true, class Index, class Use>
inline bool for_each_clamped_column(const Index* indices, std::size_t lo, std::size_t hi, std::size_t num_minor,
                                    Use&& use) {
    using Unsigned = std::make_unsigned_t<Index>;
    if constexpr (!checked) {
        // Unsigned as below, so that both builds gather the same way.
        for (std::size_t j = lo; j < hi; ++j) use(j, static_cast<std::size_t>(static_cast<Unsigned>(indices[j])));
        return true;
    } else {
        if (num_minor == 0) [[unlikely]]
            return lo == hi;
        // A negative column is above every valid one as unsigned.
        const auto last = static_cast<Unsigned>(
            std::min<std::uint64_t>(num_minor - 1, static_cast<std::uint64_t>(std::numeric_limits<Index>::max())));
        Unsigned top = 0;
        for (std::size_t j = lo; j < hi; ++j) {
            const auto c = static_cast<Unsigned>(indices[j]);
            top = std::max(top, c);
            use(j, static_cast<std::size_t>(std::min(c, last)));
        }
        return top <= last;
    }
}

// Kernels that index a table of their own by column (their sums, a copy of a column mask or map)
// make it reach column_reach(num_minor) entries and take slots from column_slot: whatever a column
// holds, even one changed by another thread after the checks below, its slot stays inside. Up to
// 65,536 columns the load itself masks (the column's low 16 bits), so that the loop that uses the
// columns carries no operation more than the check-free build's: an and and an or per value cost
// the lightest kernels a sixth.
inline constexpr std::size_t NARROW_REACH = std::size_t{1} << 16;
inline std::size_t column_reach(std::size_t num_minor) noexcept {
    return std::max(NARROW_REACH, std::bit_ceil(num_minor));
}

// The slot of the column at position j in a table of column_reach(num_minor) entries, `narrow`
// being num_minor <= NARROW_REACH and `mask` column_reach(num_minor) - 1; the column as it is where
// `checked` is off.
template <bool checked, bool narrow, class Index>
inline std::size_t column_slot(const Index* indices, std::size_t j, std::size_t mask) noexcept {
    static_assert(std::endian::native == std::endian::little, "the low 16 bits of a column come first");
    if constexpr (!checked) {
        return static_cast<std::size_t>(as_position(indices[j]));
    } else if constexpr (narrow) {
        using half [[gnu::may_alias]] = std::uint16_t;
        return *reinterpret_cast<const half*>(indices + j);
    } else {
        return static_cast<std::size_t>(as_position(indices[j])) & mask;
    }
}

// Rows of a group of for_each_checked_row: the first of rows [0, n) (row k spanning
// [starts[k], starts[k + 1])) holding a column outside [0, num_minor), else row 0 (the columns
// changed since they were checked).
template <class Index>
[[gnu::cold, gnu::noinline]] std::size_t first_row_outside(const Index* indices, const std::size_t* starts,
                                                           std::size_t n, std::size_t num_minor) {
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = starts[k]; j < starts[k + 1]; ++j)
            if (as_position(indices[j]) >= num_minor) return k;
    return 0;
}

// Calls row(i, lo, hi) for rows i in [begin, end) of a num_major-row matrix with nnz stored values,
// in order, [lo, hi) the row's span; returns the first bad row, else first_bad_row::NONE, the rows
// before it done. Rows are checked a group at a time (up to 32 rows, about 2,048 values): the
// spans as bad_span states, each indptr entry read once and kept on the stack for row(); then all
// the group's columns against num_minor by one vector maximum, which leaves them in the cache for
// row(), the next group's being fetched meanwhile. Each row's table must reach every slot
// column_slot gives. The check-free build calls row() on the spans as they are.
template <bool checked = true, class Index, class Row>
std::size_t for_each_checked_row(const Index* indices, const Index* indptr, std::size_t begin, std::size_t end,
                                 std::size_t num_major, std::size_t num_minor, std::size_t nnz, Row&& row) {
    constexpr std::size_t NONE = ~std::size_t{0};
    if constexpr (!checked) {
        for (std::size_t i = begin; i < end; ++i)
            row(i, static_cast<std::size_t>(indptr[i]), static_cast<std::size_t>(indptr[i + 1]));
        return NONE;
    } else {
        constexpr std::size_t GROUP_ROWS = 32, GROUP_VALUES = 2048;
        using Unsigned = std::make_unsigned_t<Index>;
        std::size_t starts[GROUP_ROWS + 1];
        Index lo = begin < end ? indptr[begin] : Index{0};
        for (std::size_t i = begin; i < end;) {
            std::size_t n = 0, bad_row = NONE;
            starts[0] = static_cast<std::size_t>(lo);
            while (n < GROUP_ROWS && i + n < end && static_cast<std::size_t>(lo) - starts[0] < GROUP_VALUES) {
                const Index hi = indptr[i + n + 1];
                if (bad_span(lo, hi, i + n, num_major, nnz)) [[unlikely]] {
                    bad_row = i + n;
                    break;
                }
                starts[++n] = static_cast<std::size_t>(hi);
                lo = hi;
            }
            if (n == 0) return bad_row;
            Unsigned top = 0;
#pragma GCC unroll 4
            for (std::size_t j = starts[0]; j < starts[n]; ++j) top = std::max(top, static_cast<Unsigned>(indices[j]));
            if (starts[n] != starts[0] && static_cast<std::uint64_t>(top) >= num_minor) [[unlikely]]
                return i + first_row_outside(indices, starts, n, num_minor);
            // The next group's columns are fetched while this group's rows run, so that its
            // maximum does not wait on memory.
            const auto* ahead = reinterpret_cast<const char*>(indices + starts[n]);
            const std::size_t bytes = std::min(GROUP_VALUES, nnz - starts[n]) * sizeof(Index);
            const std::size_t lines_per_row = (bytes / 64 + n) / n;
            for (std::size_t k = 0, line = 0; k < n; ++k) {
                for (std::size_t l = 0; l < lines_per_row; ++l, line += 64)
                    if (line < bytes) __builtin_prefetch(ahead + line);
                row(i + k, starts[k], starts[k + 1]);
            }
            if (bad_row != NONE) return bad_row;
            i += n;
        }
        return NONE;
    }
}

// The checks that a pass over only some rows leaves: row 0 starts at 0, the last row ends at nnz,
// and a matrix without rows holds nothing.
template <bool checked = true, class Index>
void check_csr_ends(const Index* indptr, const Index* indices, std::size_t num_major, std::size_t num_minor,
                    std::size_t nnz, const char* stored_in) {
    if constexpr (!checked) return;
    if (indptr[0] != 0) throw_value_error(messages::csr_bad_start, std::to_string(indptr[0]).c_str());
    if (num_major == 0) {
        if (nnz != 0) throw_value_error(messages::csr_no_rows, stored_in, nnz);
        return;
    }
    if (as_position(indptr[num_major]) != nnz) bad_csr_row(indptr, indices, num_major - 1, num_major, num_minor, nnz, stored_in);
}

// The lowest row that any share of a region found bad. Each share stops at its first bad row and
// shares hold rows in order, so this is the first bad row in row order whatever the team.
class first_bad_row {
public:
    static constexpr std::size_t NONE = ~std::size_t{0};

    void record(std::size_t row) noexcept {
        std::size_t seen = row_.load(std::memory_order_relaxed);
        while (row < seen && !row_.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
        }
    }
    std::size_t row() const noexcept { return row_.load(std::memory_order_relaxed); }
    bool any() const noexcept { return row() != NONE; }

private:
    std::atomic<std::size_t> row_{NONE};
};

}  // namespace quorix::matkit
