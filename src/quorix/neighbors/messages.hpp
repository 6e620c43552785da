// quorix/neighbors/messages.hpp: every fixed text of the neighbors module, once (placeholders are
// filled by PyErr_Format). Plain C++; never includes Python.h.
#pragma once

namespace quorix::neighbors::messages {

// Searches
inline constexpr char bad_metric[] = "metric must be 'euclidean' or 'cosine', not %R";
inline constexpr char indices_rows[] = "indices has %zu rows for %zu points";
inline constexpr char distances_shape[] = "distances has shape (%zu, %zu), not the shape of indices (%zu, %zu)";
inline constexpr char no_neighbors[] = "k = indices.shape[1] must be at least 1";
// A point is not its own neighbour, so k = 5 with 5 rows fails: each point has only 4 others.
inline constexpr char too_few_points[] = "k = %zu needs more than k points, but points has %zu rows";
inline constexpr char too_many_points[] = "points has %zu rows; at most %zu are supported";
inline constexpr char too_many_dimensions[] = "points has %zu columns; at most %zu are supported";
inline constexpr char not_finite[] = "points row %zu holds a value that is not finite";
// Finite coordinates can still end here: one value of 2e19 squares to 4e38, above the float32
// maximum of about 3.4e38.
inline constexpr char too_large[] = "points row %zu is too large: its squared length overflows float32";
inline constexpr char zero_length[] = "points row %zu has length 0, so its cosine distances are undefined";

// The cell graph
inline constexpr char graph_shapes[] = "neighbors has shape (%zu, %zu) but distances has shape (%zu, %zu)";
// The extra entry is the closing offset: 3 cells need 4, since fill() writes indptr[0] = 0 and
// then one running total per row.
inline constexpr char graph_indptr[] = "indptr has %zu entries; the graph of %zu cells needs %zu";
// The %u takes the 32-bit graph_defect::value, while the row and the cell count are size_t.
inline constexpr char graph_neighbor[] = "neighbors row %zu holds %u, which is not a cell (there are %zu)";
// Equal neighbouring distances pass, since measure() tests with >=; NaN fails its isfinite test.
inline constexpr char graph_distance[] = "distances row %zu is not finite, non-negative and ascending";
inline constexpr char graph_capacity[] = "data and indices have %zu and %zu entries; the graph needs %zu";
// fill() casts running offsets to the index type, so a total above 2147483647 would not fit int32
// in indptr.
inline constexpr char graph_index_range[] = "the graph has %zu stored entries, more than int32 indices can address";

}  // namespace quorix::neighbors::messages
