// quorix/text/messages.hpp: every fixed text of the text module, once (printf placeholders).
// Plain C++; kernels include it, so it never includes Python.h.
#pragma once

namespace quorix::text::messages {

// gzip
inline constexpr char not_gzip[] = "not a gzip file (it does not begin with the gzip signature)";
// %zu takes a size_t, here the length of the input in bytes; an argument of another width is
// undefined behaviour in printf.
inline constexpr char gzip_too_short[] = "not a gzip file (%zu bytes, shorter than any gzip member)";
inline constexpr char gzip_corrupt[] = "the gzip member at byte %zu is corrupt or truncated";
inline constexpr char gzip_trailing[] = "byte %zu, after the last gzip member, is not the start of another";
inline constexpr char gzip_no_decompressor[] = "cannot allocate a decompressor";

// Matrix Market header
inline constexpr char mtx_empty[] = "line 1: the file is empty, not Matrix Market";
// The four percent signs print as two, so this text has to pass through a printf-style formatter
// although it takes no argument; copied raw, it would show all four.
inline constexpr char mtx_no_banner[] = "line 1: not a Matrix Market file (it does not begin with %%%%MatrixMarket)";
inline constexpr char mtx_unsupported[] =
    "line 1: the header declares '%s'; only 'matrix coordinate integer general' and 'matrix coordinate real "
    "general' are read";
inline constexpr char mtx_no_size_line[] = "the file ends before its size line (rows, columns, entries)";
// %llu needs unsigned long long. std::uint64_t is unsigned long on some platforms, so such values
// need a cast when passed through varargs.
inline constexpr char mtx_bad_size_line[] = "line %llu: the size line '%s' is not three whole numbers (rows, columns, entries)";
inline constexpr char mtx_too_large[] = "line %llu: %llu %s is more than the %llu a matrix may have here";
inline constexpr char mtx_too_many_entries[] =
    "line %llu: the header declares %llu entries, more than the %llu rows x columns of the matrix";
// The last number is an upper bound for the remaining text, not a count of entries found. The
// declared number comes before it, the reverse of mtx_entry_count; a swap would still compile, as
// both have one type.
inline constexpr char mtx_too_few_lines[] =
    "line %llu: the header declares %llu entries, but the rest of the file can hold at most %llu (truncated?)";

// Matrix Market entries
inline constexpr char mtx_bad_entry[] = "line %llu: '%s' is not an entry (row, column, %s value)";
// File rows count from 1, so with 5 declared rows both 0 and 6 are outside.
inline constexpr char mtx_row_outside[] = "line %llu: row %llu is outside the declared 1..%llu";
inline constexpr char mtx_column_outside[] = "line %llu: column %llu is outside the declared 1..%llu";
inline constexpr char mtx_entry_count[] = "the file holds %llu entries but its header declares %llu (truncated?)";

// Arguments of mtx_to_csr
inline constexpr char mtx_output_sizes[] =
    "data, indices and indptr have %zu, %zu and %zu elements; the matrix needs %llu, %llu and %llu";

// Arguments of read_chunk_pieces
inline constexpr char pieces_bad_row[] =
    "a chunk row's steps, output or item size do not match the outputs' conversions";
inline constexpr char pieces_outside_chunk[] = "a chunk row wants items beyond its decoded chunk";
inline constexpr char pieces_outside_output[] = "a chunk row writes beyond its output";
inline constexpr char pieces_bad_table[] = "the chunk table needs 8 columns";
// Neighbouring boundaries enclose one share of table rows: 0, 3, 8 gives two shares, rows 0 to 2
// and rows 3 to 7, which is why two entries are the minimum.
inline constexpr char pieces_bad_boundaries[] =
    "the boundaries need at least 2 ascending entries from 0 to the table's rows";
inline constexpr char pieces_bad_conversions[] =
    "conversions needs a (conversion, item size) pair per output, each known, and ranges 2 per output";
inline constexpr char pieces_corrupt[] = "a compressed chunk is corrupt or does not inflate to its size";
inline constexpr char pieces_eof[] = "the file ends before a chunk (truncated?)";
// A prefix, unlike the other texts: it ends in a colon and a space so that the cause can be
// appended.
inline constexpr char pieces_read_failed[] = "reading a chunk failed: ";

// Arguments of compact_columns
inline constexpr char compact_bad_arguments[] =
    "compact_columns needs indptr and out_indptr of one size, 4- or 8-byte items, row bounds from 0 to the "
    "rows, ascending, and num_threads of at least 1";
inline constexpr char compact_bad_indptr[] = "indptr does not ascend from 0 within indices and data";
inline constexpr char compact_outside[] = "a column index lies outside the column map";

// Arguments of fixed_strings
inline constexpr char fixed_strings_width[] = "the bytes are not whole strings of the width given";

}  // namespace quorix::text::messages
