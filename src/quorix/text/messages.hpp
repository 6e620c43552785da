// quorix/text/messages.hpp: every fixed text of the text module, once (printf placeholders).
// Plain C++; kernels include it, so it never includes Python.h.
#pragma once

namespace quorix::text::messages {

// gzip
inline constexpr char not_gzip[] = "not a gzip file (it does not begin with the gzip signature)";
inline constexpr char gzip_too_short[] = "not a gzip file (%zu bytes, shorter than any gzip member)";
inline constexpr char gzip_corrupt[] = "the gzip member at byte %zu is corrupt or truncated";
inline constexpr char gzip_trailing[] = "byte %zu, after the last gzip member, is not the start of another";
inline constexpr char gzip_no_decompressor[] = "cannot allocate a decompressor";

// Matrix Market header
inline constexpr char mtx_empty[] = "line 1: the file is empty, not Matrix Market";
inline constexpr char mtx_no_banner[] = "line 1: not a Matrix Market file (it does not begin with %%%%MatrixMarket)";
inline constexpr char mtx_unsupported[] =
    "line 1: the header declares '%s'; only 'matrix coordinate integer general' and 'matrix coordinate real "
    "general' are read";
inline constexpr char mtx_no_size_line[] = "the file ends before its size line (rows, columns, entries)";
inline constexpr char mtx_bad_size_line[] = "line %llu: the size line '%s' is not three whole numbers (rows, columns, entries)";
inline constexpr char mtx_too_large[] = "line %llu: %llu %s is more than the %llu a matrix may have here";
inline constexpr char mtx_too_many_entries[] =
    "line %llu: the header declares %llu entries, more than the %llu rows x columns of the matrix";
inline constexpr char mtx_too_few_lines[] =
    "line %llu: the header declares %llu entries, but the rest of the file can hold at most %llu (truncated?)";

// Matrix Market entries
inline constexpr char mtx_bad_entry[] = "line %llu: '%s' is not an entry (row, column, %s value)";
inline constexpr char mtx_row_outside[] = "line %llu: row %llu is outside the declared 1..%llu";
inline constexpr char mtx_column_outside[] = "line %llu: column %llu is outside the declared 1..%llu";
inline constexpr char mtx_entry_count[] = "the file holds %llu entries but its header declares %llu (truncated?)";

// Arguments of mtx_to_csr
inline constexpr char mtx_output_sizes[] =
    "data, indices and indptr have %zu, %zu and %zu elements; the matrix needs %llu, %llu and %llu";

}  // namespace quorix::text::messages
