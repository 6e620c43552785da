// quorix/matkit/messages.hpp: the fixed message texts of matkit's own functions, once.
#pragma once

namespace quorix::matkit::messages {

// The words CPython itself uses for its TypeError when None is subscripted, so a None argument
// reads here as it would in plain Python.
inline constexpr char none_not_subscriptable[] = "'NoneType' object is not subscriptable";
inline constexpr char none_has_no_len[] = "object of type 'NoneType' has no len()";
inline constexpr char empty_arrays[] = "arrays must hold at least one array";
inline constexpr char no_threads[] = "num_threads must be at least 1";
inline constexpr char item_not_c_contiguous[] = "arrays[%zd] is not C-contiguous";
inline constexpr char item_bad_ndim[] = "arrays[%zd] has %d dimensions; only 1-D and 2-D arrays can be concatenated";
inline constexpr char item_other_ndim[] = "arrays[%zd] has %d dimensions, but arrays[0] has %d";
inline constexpr char item_other_itemsize[] = "arrays[%zd] has items of %zd bytes, but arrays[0] has items of %zd bytes";
inline constexpr char item_other_columns[] = "arrays[%zd] has %zd columns, but arrays[0] has %zd";
inline constexpr char item_not_indptr[] = "arrays[%zd] is not a 1-D array of %s";
inline constexpr char item_empty_indptr[] = "arrays[%zd] is empty, but every indptr starts with 0";
// The arguments are the position in arrays, the name of the member at fault, then the type name.
// The text is split over two literals that the compiler joins.
inline constexpr char hstack_bad_index_array[] =
    "arrays[%zd].%s must be a C-contiguous 1-D array of %s, the index type of this variant";
inline constexpr char hstack_bad_data_array[] =
    "arrays[%zd].data must be a C-contiguous 1-D array of %zd-byte items, the item size of this variant";
// The required count comes before the count found; both are size_t, and swapping them would still
// compile but reverse the meaning.
inline constexpr char wrong_length[] = "%s must have %zu elements, not %zu";
inline constexpr char bad_indptr[] = "indptr must start at 0 or more, never fall, and end within data";

// %S is the conversion of Python's own formatter, which prints str() of an object. C printf reads
// %S as a wide string, so this text and the next must not go through a printf-style call.
inline constexpr char item_holds_objects[] = "arrays[%zd] has dtype %S, whose items are references and cannot be copied as bytes";
inline constexpr char item_other_dtype[] = "arrays[%zd] has dtype %S, but arrays[0] has dtype %S";
inline constexpr char joined_indptr_overflow[] = "the joined indptr does not fit in %s";

// Sizes and values found wrong; printf-style, for throw_value_error.
inline constexpr char size_too_small[] = "%s has size %zd, but %s of size %zd needs at least %zd";
inline constexpr char size_too_small_for_rows[] = "%s has size %zd, but num_major = %zd needs at least %zd";
inline constexpr char output_shape_too_small[] = "output_arr has shape (%zd, %zd), but the gather needs at least (%zd, %zd)";
inline constexpr char output_overlaps[] = "output_arr must not overlap %s";
// The index arrives as text, so one format serves every index type and a negative index keeps its
// sign. In subset_1d, index 7 at i = 2 with input_size 5 gives "index 7 at indices[2] is out of
// bounds for input_arr with size 5".
inline constexpr char index_out_of_bounds[] = "index %s at %s[%zd] is out of bounds for %s with size %zd";
inline constexpr char indptr_out_of_bounds[] = "%s[%zd] = %s is out of bounds for %s with size %zd";
// The array name is passed three times, and the earlier, larger entry goes before the later one.
inline constexpr char indptr_decreasing[] = "%s must be non-decreasing, but %s[%zd] = %s > %s[%zd] = %s";
// A malformed CSR row; a string %s after "values of" or before "holds" names the stored values' array.
inline constexpr char csr_bad_start[] = "row 0 must start at 0, but indptr[0] = %s";
// Row i spans indptr[i] to indptr[i + 1], so with indptr 0, 3, 2 the row is 1 and the entries are
// indptr[1] = 3 > indptr[2] = 2.
inline constexpr char csr_decreasing[] = "row %zu ends before it starts: indptr[%zu] = %s > indptr[%zu] = %s";
inline constexpr char csr_past_end[] = "row %zu ends at indptr[%zu] = %s, past the %zu stored values of %s";
inline constexpr char csr_short_end[] = "row %zu, the last, ends at indptr[%zu] = %s, but %s holds %zu stored values";
inline constexpr char csr_no_rows[] = "indptr holds no rows, but %s holds %zu stored values";
// The range is half-open: with 4 columns, 3 is the last valid one and column 4 is reported against
// [0, 4).
inline constexpr char csr_column_out_of_range[] = "row %zu holds column %s at indices[%zu], outside [0, %zu)";
inline constexpr char selected_row_out_of_range[] = "index %s at rows[%zu] is out of bounds for the %zu rows of indptr";
inline constexpr char too_large_for_index[] = "%s = %zu does not fit in %s indices";
inline constexpr char dense_shapes[] = "%s: a has shape (%zu, %zu), b (%zu, %zu), output (%zu, %zu)";
inline constexpr char dense_overlap[] = "output must not overlap a or b";
inline constexpr char too_many_entries[] = "%s has size %zd, but the matrices hold at least %s stored entries";

}  // namespace quorix::matkit::messages
