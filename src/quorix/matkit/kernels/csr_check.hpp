// quorix/matkit/kernels/csr_check.hpp: the structure checks that CSR kernels make in the pass that
// follows indptr, and the one wording of a bad row. Plain C++; never includes Python.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/failure.hpp"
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

// A stored column as a position below num_minor; `bad` is set for one outside, which then reads
// as num_minor (a spare slot, or a value to skip). The check-free build takes it as it is.
template <bool checked = true, class Index>
inline std::size_t column_of(Index column, std::size_t num_minor, bool& bad) noexcept {
    const auto c = static_cast<std::size_t>(as_position(column));
    if constexpr (!checked) return c;
    const bool outside = c >= num_minor;
    bad |= outside;
    return outside ? num_minor : c;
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
