// quorix/markers/messages.hpp: every fixed text of the markers module, once (placeholders are
// filled by PyErr_Format). Plain C++; never includes Python.h.
#pragma once

namespace quorix::markers::messages {

// Shapes and arguments
inline constexpr char indices_length[] = "indices has %zu entries but data has %zu";
inline constexpr char no_indptr[] = "indptr must have at least one entry";
inline constexpr char labels_length[] = "labels has %zu entries for %zu rows";
inline constexpr char no_slots[] = "group_sizes needs one entry per group and one for cells in no group";
inline constexpr char too_many_groups[] = "%zu groups; at most %zu are supported";
inline constexpr char output_shape[] = "%s has shape (%zu, %zu), not (%zu, %zu) like sums";
inline constexpr char ranks_together[] = "rank_sums and tie_sums are given together or not at all";
inline constexpr char seconds_length[] = "seconds has %zu entries, not 2";
inline constexpr char bad_reference[] = "reference %lld is neither -1 (the rest) nor a group in [0, %zu)";

// Defects of the matrix or the labels
inline constexpr char indptr_ends[] = "indptr must start at 0 and end at the number of stored values (%zu)";
inline constexpr char indptr_row[] = "indptr of row %zu runs backwards or past the stored values";
inline constexpr char bad_column[] = "row %zu holds column index %lld, outside [0, %zu)";
inline constexpr char not_a_number[] = "row %zu holds a NaN value";
inline constexpr char bad_label[] = "labels[%zu] = %lld is neither -1 nor a group in [0, %zu)";

}  // namespace quorix::markers::messages
