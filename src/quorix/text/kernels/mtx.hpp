// quorix/text/kernels/mtx.hpp: Matrix Market coordinate files (integer or real, general) read into
// the CSR matrix of their transpose: the entries of column j of the file become row j. The file
// is hostile: every size, index and count is checked before it is used. Plain C++ and OpenMP;
// never includes Python.h.
#pragma once

#include <sys/mman.h>

#include "core/failure.hpp"
#include "core/interrupt.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorix::text {

// Rows and columns become int32 indices.
inline constexpr std::uint64_t MTX_MAX_EXTENT = std::numeric_limits<std::int32_t>::max();

struct mtx_header {
    std::uint64_t num_rows = 0, num_columns = 0, num_entries = 0;
    std::size_t body_start = 0;   // first byte after the size line
    std::uint64_t body_line = 0;  // number (from 1) of the first line after the size line
    bool integer = true;          // the field: integer, else real
};

namespace detail {

inline bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

// At most 60 bytes of a line for a message, with anything unprintable shown as '?'.
inline std::string excerpt(const char* begin, const char* end) {
    std::string out;
    for (const char* p = begin; p < end && out.size() < 60; ++p)
        out.push_back(static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7f ? *p : '?');
    if (end - begin > 60) out += "...";
    return out;
}

// The line [begin, end) without its line feed, carriage return and trailing blanks.
inline const char* line_end(const char* begin, const char* limit) noexcept {
    const void* found = std::memchr(begin, '\n', static_cast<std::size_t>(limit - begin));
    return found ? static_cast<const char*>(found) : limit;
}
inline const char* trimmed(const char* begin, const char* end) noexcept {
    while (end > begin && (end[-1] == '\r' || blank(end[-1]))) --end;
    return end;
}

inline bool equal_folded(const char* begin, const char* end, const char* word) noexcept {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - begin) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = begin[i] >= 'A' && begin[i] <= 'Z' ? static_cast<char>(begin[i] - 'A' + 'a') : begin[i];
        if (c != word[i]) return false;
    }
    return true;
}

// An unsigned decimal of at most 19 digits (so that it fits in 64 bits) followed by a blank or
// the end; advances p past it. False for anything else.
inline bool read_unsigned(const char*& p, const char* end, std::uint64_t& out) noexcept {
    const char* start = p;
    std::uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (p - start == 19) return false;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    if (p == start || (p < end && !blank(*p))) return false;
    out = value;
    return true;
}

inline void skip_blanks(const char*& p, const char* end) noexcept {
    while (p < end && blank(*p)) ++p;
}

}  // namespace detail

// The banner, comments and size line of text[0, size).
inline mtx_header parse_mtx_header(const char* text, std::size_t size) {
    using namespace detail;
    const char* const limit = text + size;
    if (size == 0) throw_value_error("%s", messages::mtx_empty);
    const char* end = line_end(text, limit);
    const char* banner_end = trimmed(text, end);
    static constexpr char banner[] = "%%MatrixMarket";
    const std::size_t banner_size = sizeof banner - 1;
    if (static_cast<std::size_t>(banner_end - text) < banner_size || std::memcmp(text, banner, banner_size) != 0 ||
        (text + banner_size < banner_end && !blank(text[banner_size])))
        throw_value_error(messages::mtx_no_banner);
    const char* words[4][2];
    const char* p = text + banner_size;
    int num_words = 0;
    for (;;) {
        skip_blanks(p, banner_end);
        if (p == banner_end) break;
        const char* word = p;
        while (p < banner_end && !blank(*p)) ++p;
        if (num_words == 4) {
            num_words = 5;
            break;
        }
        words[num_words][0] = word;
        words[num_words][1] = p;
        ++num_words;
    }
    mtx_header header;
    const bool supported = num_words == 4 && equal_folded(words[0][0], words[0][1], "matrix") &&
                           equal_folded(words[1][0], words[1][1], "coordinate") &&
                           (equal_folded(words[2][0], words[2][1], "integer") ||
                            equal_folded(words[2][0], words[2][1], "real")) &&
                           equal_folded(words[3][0], words[3][1], "general");
    if (!supported)
        throw_value_error(messages::mtx_unsupported, excerpt(text + banner_size + 1, banner_end).c_str());
    header.integer = equal_folded(words[2][0], words[2][1], "integer");

    // Comments and blank lines, then the size line.
    std::uint64_t line = 1;
    const char* begin = end < limit ? end + 1 : limit;
    for (;;) {
        ++line;
        if (begin >= limit) throw_value_error("%s", messages::mtx_no_size_line);
        end = line_end(begin, limit);
        const char* content = begin;
        skip_blanks(content, end);
        if (content < trimmed(begin, end) && *content != '%') break;
        begin = end < limit ? end + 1 : limit;
    }
    const char* content_end = trimmed(begin, end);
    p = begin;
    std::uint64_t values[3];
    for (std::uint64_t& value : values) {
        skip_blanks(p, content_end);
        if (!read_unsigned(p, content_end, value))
            throw_value_error(messages::mtx_bad_size_line, static_cast<unsigned long long>(line),
                              excerpt(begin, content_end).c_str());
    }
    skip_blanks(p, content_end);
    if (p != content_end)
        throw_value_error(messages::mtx_bad_size_line, static_cast<unsigned long long>(line),
                          excerpt(begin, content_end).c_str());
    header.num_rows = values[0];
    header.num_columns = values[1];
    header.num_entries = values[2];
    const char* names[2] = {"rows", "columns"};
    for (int i = 0; i < 2; ++i)
        if (values[i] > MTX_MAX_EXTENT)
            throw_value_error(messages::mtx_too_large, static_cast<unsigned long long>(line),
                              static_cast<unsigned long long>(values[i]), names[i],
                              static_cast<unsigned long long>(MTX_MAX_EXTENT));
    const unsigned __int128 cells = static_cast<unsigned __int128>(values[0]) * values[1];
    if (values[2] > cells)
        throw_value_error(messages::mtx_too_many_entries, static_cast<unsigned long long>(line),
                          static_cast<unsigned long long>(values[2]),
                          static_cast<unsigned long long>(cells));
    header.body_start = static_cast<std::size_t>((end < limit ? end + 1 : limit) - text);
    header.body_line = line + 1;
    // The shortest entry line, "1 1 1" and its line feed, takes 6 bytes (the last needs no feed).
    const std::uint64_t most = (size - header.body_start + 1) / 6;
    if (values[2] > most)
        throw_value_error(messages::mtx_too_few_lines, static_cast<unsigned long long>(line),
                          static_cast<unsigned long long>(values[2]), static_cast<unsigned long long>(most));
    return header;
}

namespace detail {

enum class line_kind : std::uint8_t { entry,
                                      empty,
                                      bad,
                                      row_outside,
                                      column_outside };

struct parsed_line {
    line_kind kind;
    std::uint64_t row, column;  // from 1
    float value;
};

// One entry line [begin, end) (no line feed).
inline parsed_line parse_entry(const char* begin, const char* end, const mtx_header& header) noexcept {
    parsed_line out{line_kind::bad, 0, 0, 0.0f};
    end = trimmed(begin, end);
    const char* p = begin;
    skip_blanks(p, end);
    if (p == end) {
        out.kind = line_kind::empty;
        return out;
    }
    if (!read_unsigned(p, end, out.row)) return out;
    skip_blanks(p, end);
    if (!read_unsigned(p, end, out.column)) return out;
    skip_blanks(p, end);
    if (p < end && *p == '+') ++p;  // from_chars takes a minus sign only
    if (p == end) return out;
    if (header.integer) {
        std::int64_t value;
        const auto [stop, error] = std::from_chars(p, end, value);
        if (error != std::errc{} || stop != end) return out;
        out.value = static_cast<float>(value);
    } else {
        double value;
        const auto [stop, error] = std::from_chars(p, end, value);
        if (error != std::errc{} || stop != end) return out;
        out.value = static_cast<float>(value);
    }
    if (out.row == 0 || out.row > header.num_rows) out.kind = line_kind::row_outside;
    else if (out.column == 0 || out.column > header.num_columns) out.kind = line_kind::column_outside;
    else out.kind = line_kind::entry;
    return out;
}

[[noreturn]] inline void throw_line_error(const parsed_line& line, std::uint64_t number, const char* begin,
                                          const char* end, const mtx_header& header) {
    const auto n = static_cast<unsigned long long>(number);
    switch (line.kind) {
        case line_kind::row_outside:
            throw_value_error(messages::mtx_row_outside, n, static_cast<unsigned long long>(line.row),
                              static_cast<unsigned long long>(header.num_rows));
        case line_kind::column_outside:
            throw_value_error(messages::mtx_column_outside, n, static_cast<unsigned long long>(line.column),
                              static_cast<unsigned long long>(header.num_columns));
        default:
            throw_value_error(messages::mtx_bad_entry, n, excerpt(begin, trimmed(begin, end)).c_str(),
                              header.integer ? "integer" : "real");
    }
}

// Hands back the pages wholly inside [begin, end) of a file mapped read-only: they fault in again
// from the file if read later, so a parsed block need not stay resident.
inline void release_pages(const char* begin, const char* end) noexcept {
    constexpr std::uintptr_t PAGE = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + PAGE - 1) & ~(PAGE - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(PAGE - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Lines are polled for Ctrl-C this often.
inline constexpr std::uint64_t POLL_LINES = 1 << 16;

// What a block of lines found first, if anything: an error, an empty line or an entry out of
// order (the last two send the whole file down the general path).
struct block_state {
    const char* begin;
    const char* end;
    std::uint64_t first_line;   // index among the body's lines
    std::uint64_t num_lines;
    std::uint64_t num_entries = 0;
    enum : std::uint8_t { clean,
                          failed,
                          irregular } outcome = clean;
    parsed_line failure{};
    const char* failure_begin = nullptr;
    std::uint64_t failure_line = 0;  // index among the block's lines
    std::uint32_t first_column = 0, first_row = 0, last_column = 0, last_row = 0;
};

// Blocks of about equal bytes, each starting at a line; their lines counted.
inline std::vector<block_state> split_lines(const char* body, std::size_t size, std::uint32_t num_threads) {
    constexpr std::size_t MIN_BLOCK = std::size_t{1} << 20;
    const std::uint32_t wanted = num_threads ? num_threads : static_cast<std::uint32_t>(omp_get_max_threads());
    const std::size_t num_blocks = std::max<std::size_t>(1, std::min<std::size_t>(std::size_t{wanted} * 4, size / MIN_BLOCK));
    std::vector<block_state> blocks(num_blocks);
    const char* start = body;
    const char* limit = body + size;
    for (std::size_t b = 0; b < num_blocks; ++b) {
        const char* end = b + 1 == num_blocks ? limit : body + size * (b + 1) / num_blocks;
        if (end < start) end = start;
        if (end < limit && end > body && end[-1] != '\n') {
            const void* feed = std::memchr(end, '\n', static_cast<std::size_t>(limit - end));
            end = feed ? static_cast<const char*>(feed) + 1 : limit;
        }
        blocks[b].begin = start;
        blocks[b].end = end;
        start = end;
    }
    run_shares(static_cast<std::uint32_t>(num_blocks), num_threads, [&](std::uint32_t b) {
        block_state& block = blocks[b];
        const std::size_t feeds = static_cast<std::size_t>(std::count(block.begin, block.end, '\n'));
        block.num_lines = feeds + (block.end > block.begin && block.end[-1] != '\n' ? 1 : 0);
    });
    std::uint64_t line = 0;
    for (block_state& block : blocks) {
        block.first_line = line;
        line += block.num_lines;
    }
    return blocks;
}

// Walks the lines of a block: body(line, begin, end, index) returns false to stop.
template <class Body>
inline void for_each_line(const block_state& block, interrupt_channel& channel, Body&& body) {
    const char* p = block.begin;
    for (std::uint64_t i = 0; p < block.end; ++i) {
        if (i % POLL_LINES == POLL_LINES - 1 && channel.poll()) return;
        const char* end = line_end(p, block.end);
        if (!body(p, end, i)) return;
        p = end + 1;
    }
}

inline void throw_first_failure(const std::vector<block_state>& blocks, const mtx_header& header) {
    for (const block_state& block : blocks)
        if (block.outcome == block_state::failed)
            throw_line_error(block.failure, header.body_line + block.first_line + block.failure_line,
                             block.failure_begin, line_end(block.failure_begin, block.end), header);
}

// The general path: entries in any order, empty lines, repeated entries (summed in file order).
template <class Index>
std::uint64_t mtx_to_csr_general(const mtx_header& header, std::vector<block_state>& blocks, float* data,
                                 std::int32_t* indices, Index* indptr, bool file_backed, std::uint32_t num_threads,
                                 interrupt_channel& channel) {
    const std::uint64_t num_lines = blocks.back().first_line + blocks.back().num_lines;
    owned_array<std::int32_t> rows(num_lines), columns(num_lines);
    owned_array<float> values(num_lines);
    const auto num_blocks = static_cast<std::uint32_t>(blocks.size());
    run_shares(num_blocks, num_threads, [&](std::uint32_t b) {
        block_state& block = blocks[b];
        block.outcome = block_state::clean;
        block.num_entries = 0;
        const std::uint64_t base = block.first_line;
        for_each_line(block, channel, [&](const char* begin, const char* end, std::uint64_t i) {
            const parsed_line line = parse_entry(begin, end, header);
            if (line.kind == line_kind::empty) return true;
            if (line.kind != line_kind::entry) {
                block.outcome = block_state::failed;
                block.failure = line;
                block.failure_begin = begin;
                block.failure_line = i;
                return false;
            }
            const std::uint64_t k = base + block.num_entries++;
            rows[k] = static_cast<std::int32_t>(line.row - 1);
            columns[k] = static_cast<std::int32_t>(line.column - 1);
            values[k] = line.value;
            return true;
        });
        if (file_backed) release_pages(block.begin, block.end);
    });
    if (channel.seen()) throw interrupted{};
    throw_first_failure(blocks, header);
    std::uint64_t total = 0;
    for (const block_state& block : blocks) {
        // Empty lines leave gaps: close them, in order (rare, so one thread).
        if (block.first_line != total) {
            std::memmove(rows.get() + total, rows.get() + block.first_line, block.num_entries * sizeof(std::int32_t));
            std::memmove(columns.get() + total, columns.get() + block.first_line, block.num_entries * sizeof(std::int32_t));
            std::memmove(values.get() + total, values.get() + block.first_line, block.num_entries * sizeof(float));
        }
        total += block.num_entries;
    }
    if (total != header.num_entries)
        throw_value_error(messages::mtx_entry_count, static_cast<unsigned long long>(total),
                          static_cast<unsigned long long>(header.num_entries));

    // A stable counting sort by column: one histogram per share of entries, so that entries keep
    // their file order within a row whatever team runs it.
    const std::uint64_t n = total, num_out_rows = header.num_columns;
    const std::uint64_t wanted = num_threads ? num_threads : static_cast<std::uint64_t>(omp_get_max_threads());
    // The histograms together stay within about one int64 per entry.
    const auto num_shares = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(wanted, n / std::max<std::uint64_t>(num_out_rows, 1)), 1, 64));
    owned_array<std::uint64_t> counts(static_cast<std::size_t>(num_shares) * num_out_rows, true);
    run_shares(num_shares, num_threads, [&](std::uint32_t s) {
        const block range = block_of(n, s, num_shares);
        std::uint64_t* mine = counts.get() + static_cast<std::size_t>(s) * num_out_rows;
        for (std::size_t k = range.begin; k < range.end; ++k) ++mine[columns[k]];
    });
    std::uint64_t running = 0;
    for (std::uint64_t r = 0; r < num_out_rows; ++r) {
        indptr[r] = static_cast<Index>(running);
        for (std::uint32_t s = 0; s < num_shares; ++s) {
            std::uint64_t& slot = counts[static_cast<std::size_t>(s) * num_out_rows + r];
            const std::uint64_t here = slot;
            slot = running;
            running += here;
        }
    }
    indptr[num_out_rows] = static_cast<Index>(running);
    run_shares(num_shares, num_threads, [&](std::uint32_t s) {
        const block range = block_of(n, s, num_shares);
        std::uint64_t* next = counts.get() + static_cast<std::size_t>(s) * num_out_rows;
        for (std::size_t k = range.begin; k < range.end; ++k) {
            const std::uint64_t at = next[columns[k]]++;
            data[at] = values[k];
            indices[at] = rows[k];
        }
    });
    rows.reset();
    columns.reset();
    values.reset();

    // Each row sorted by index (stably) with repeated indices summed; rows that shrink are
    // closed up afterwards.
    constexpr std::uint32_t ROW_SHARES = 256;
    std::vector<std::uint64_t> kept(num_out_rows);
    std::atomic<bool> shrunk{false};
    run_shares(ROW_SHARES, num_threads, [&](std::uint32_t s) {
        std::vector<std::pair<std::int32_t, float>> scratch;
        const block range = block_of(num_out_rows, s, ROW_SHARES);
        for (std::size_t r = range.begin; r < range.end; ++r) {
            const auto begin = static_cast<std::uint64_t>(indptr[r]), end = static_cast<std::uint64_t>(indptr[r + 1]);
            bool ascending = true;
            for (std::uint64_t k = begin + 1; k < end && ascending; ++k) ascending = indices[k - 1] < indices[k];
            kept[r] = end - begin;
            if (ascending) continue;
            scratch.clear();
            for (std::uint64_t k = begin; k < end; ++k) scratch.emplace_back(indices[k], data[k]);
            std::stable_sort(scratch.begin(), scratch.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::uint64_t w = begin;
            for (std::size_t i = 0; i < scratch.size(); ++i) {
                if (w > begin && indices[w - 1] == scratch[i].first) {
                    data[w - 1] += scratch[i].second;
                } else {
                    indices[w] = scratch[i].first;
                    data[w] = scratch[i].second;
                    ++w;
                }
            }
            kept[r] = w - begin;
            if (w != end) shrunk.store(true, std::memory_order_relaxed);
        }
    });
    if (!shrunk.load()) return n;
    std::uint64_t w = 0;
    for (std::uint64_t r = 0; r < num_out_rows; ++r) {
        const auto begin = static_cast<std::uint64_t>(indptr[r]);
        indptr[r] = static_cast<Index>(w);
        std::memmove(indices + w, indices + begin, kept[r] * sizeof(std::int32_t));
        std::memmove(data + w, data + begin, kept[r] * sizeof(float));
        w += kept[r];
    }
    indptr[num_out_rows] = static_cast<Index>(w);
    return w;
}

}  // namespace detail

// The transpose of the file's matrix as CSR: data and indices hold header.num_entries elements,
// indptr header.num_columns + 1. Returns the number of stored entries, fewer than declared only
// when repeated entries were summed. Files whose entries run by column, then row (as single-cell
// pipelines write them) are parsed once straight into place; any other order takes a second
// parse and a counting sort. With `file_backed` (text is a read-only mapping of the file), the
// pages of parsed blocks are handed back as the parse goes. Throws std::invalid_argument naming
// the first bad line of the file.
template <class Index>
std::uint64_t mtx_to_csr(const char* text, std::size_t size, const mtx_header& header, float* data,
                         std::int32_t* indices, Index* indptr, bool file_backed, std::uint32_t num_threads,
                         interrupt_channel& channel) {
    using namespace detail;
    std::vector<block_state> blocks = split_lines(text + header.body_start, size - header.body_start, num_threads);
    if (channel.poll()) throw interrupted{};
    const std::uint64_t num_lines = blocks.back().first_line + blocks.back().num_lines;
    if (num_lines != header.num_entries)
        return mtx_to_csr_general(header, blocks, data, indices, indptr, file_backed, num_threads, channel);

    // One line per entry: each block writes its entries at its first line's position.
    run_shares(static_cast<std::uint32_t>(blocks.size()), num_threads, [&](std::uint32_t b) {
        block_state& block = blocks[b];
        std::uint64_t previous_column = 0, previous_row = 0;
        for_each_line(block, channel, [&](const char* begin, const char* end, std::uint64_t i) {
            const parsed_line line = parse_entry(begin, end, header);
            if (line.kind != line_kind::entry) {
                block.outcome = line.kind == line_kind::empty ? block_state::irregular : block_state::failed;
                block.failure = line;
                block.failure_begin = begin;
                block.failure_line = i;
                return false;
            }
            const std::uint64_t column = line.column - 1, row = line.row - 1, k = block.first_line + i;
            if (i == 0) {
                block.first_column = static_cast<std::uint32_t>(column);
                block.first_row = static_cast<std::uint32_t>(row);
            } else if (column < previous_column || (column == previous_column && row <= previous_row)) {
                block.outcome = block_state::irregular;
                return false;
            } else {
                for (std::uint64_t c = previous_column + 1; c <= column; ++c) indptr[c] = static_cast<Index>(k);
            }
            data[k] = line.value;
            indices[k] = static_cast<std::int32_t>(row);
            previous_column = column;
            previous_row = row;
            block.num_entries = i + 1;
            return true;
        });
        block.last_column = static_cast<std::uint32_t>(previous_column);
        block.last_row = static_cast<std::uint32_t>(previous_row);
        if (file_backed) release_pages(block.begin, block.end);
    });
    if (channel.seen()) throw interrupted{};
    // In file order, the first thing found decides: an error is reported, disorder goes general.
    const block_state* previous = nullptr;
    for (const block_state& block : blocks) {
        if (block.num_lines == 0) continue;
        if (previous && block.outcome != block_state::irregular && block.num_entries > 0 &&
            (block.first_column < previous->last_column ||
             (block.first_column == previous->last_column && block.first_row <= previous->last_row)))
            return mtx_to_csr_general(header, blocks, data, indices, indptr, file_backed, num_threads, channel);
        if (block.outcome == block_state::failed)
            throw_line_error(block.failure, header.body_line + block.first_line + block.failure_line,
                             block.failure_begin, line_end(block.failure_begin, block.end), header);
        if (block.outcome == block_state::irregular)
            return mtx_to_csr_general(header, blocks, data, indices, indptr, file_backed, num_threads, channel);
        previous = &block;
    }
    // Row starts at the joins between blocks and after the last entry.
    std::int64_t last = -1;
    for (const block_state& block : blocks) {
        if (block.num_entries == 0) continue;
        for (std::int64_t c = last + 1; c <= static_cast<std::int64_t>(block.first_column); ++c)
            indptr[c] = static_cast<Index>(block.first_line);
        last = block.last_column;
    }
    for (std::int64_t c = last + 1; c <= static_cast<std::int64_t>(header.num_columns); ++c)
        indptr[c] = static_cast<Index>(header.num_entries);
    return header.num_entries;
}

}  // namespace quorix::text
