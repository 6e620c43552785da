// quorix/layout/messages.hpp: every fixed text of the layout module, once (placeholders are filled
// by PyErr_Format). Plain C++; never includes Python.h.
#pragma once

namespace quorix::layout::messages {

inline constexpr char too_few_cells[] = "a layout needs at least 2 cells, not %zu";
inline constexpr char too_many_cells[] = "the graph has %zu cells; at most %zu are supported";
inline constexpr char no_components[] = "embedding must have at least 1 column";
// The third number is the length indptr must have, one more than the cells: 5 cells need 6
// entries.
inline constexpr char graph_rows[] = "indptr has %zu entries; a graph of the %zu cells of embedding needs %zu";
inline constexpr char graph_sizes[] = "data has %zu entries but indices has %zu";
// The row is the one whose begin and end offsets fail: with offsets 0, 3, 2 and at least 3
// entries, row 0 passes and row 1 is named.
inline constexpr char graph_indptr[] = "indptr must start at 0 and ascend to at most len(indices); row %zu does not";
// The column is signed, matching graph_defect::column, since a negative index is reported here as
// well as one at or past the cell count.
inline constexpr char not_square[] = "the graph is not square: row %zu holds column %lld, but there are %zu cells";
inline constexpr char negative_weight[] = "the graph holds a negative weight in row %zu";
// Negative infinity gets this text, not the negative one, because check_graph tests finiteness
// before sign.
inline constexpr char weight_not_finite[] = "the graph holds a weight that is not finite in row %zu";
inline constexpr char start_not_finite[] = "embedding row %zu holds a value that is not finite";
// %R takes a Python object and prints its repr, so a C float cannot be passed here.
inline constexpr char bad_curve[] = "a and b must be finite and greater than 0, not %R and %R";
inline constexpr char bad_rate[] = "%s must be finite and at least 0, not %R";
inline constexpr char labels_size[] = "labels has %zu entries but the graph has %zu cells";
inline constexpr char products_size[] = "products has %zu entries but status has %zu";
inline constexpr char too_many_components[] = "%zu components of %zu cells";
inline constexpr char bad_tolerance[] = "tolerance must be finite and greater than 0, not %R";
inline constexpr char bad_label[] = "labels do not match the graph's components at row %zu";
inline constexpr char progress_not_callable[] = "progress must be None or a callable, not %R";

}  // namespace quorix::layout::messages
