// quorix/matkit/kernels/csr_check.hpp: the structure checks that CSR kernels make in the pass that
// follows indptr, and the one wording of a bad row. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <atomic>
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
    if constexpr (!checked) {
        for (std::size_t j = lo; j < hi; ++j) use(j, static_cast<std::size_t>(as_position(indices[j])));
        return true;
    } else {
        if (num_minor == 0) [[unlikely]]
            return lo == hi;
        using Unsigned = std::make_unsigned_t<Index>;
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

// The first of rows [begin, end) (spans already checked) holding a column outside
// [0, num_minor), else `begin`: the cold rescan after a pass that only knows one of them does.
template <class Index>
[[gnu::cold, gnu::noinline]] std::size_t first_row_outside(const Index* indices, const Index* indptr,
                                                           std::size_t begin, std::size_t end,
                                                           std::size_t num_minor) {
    for (std::size_t i = begin; i < end; ++i)
        for (auto j = static_cast<std::size_t>(indptr[i]); j < static_cast<std::size_t>(indptr[i + 1]); ++j)
            if (as_position(indices[j]) >= num_minor) return i;
    return begin;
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
