// quorix/matkit/messages.hpp: the fixed message texts of matkit's own functions, once.
#pragma once

namespace quorix::matkit::messages {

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
inline constexpr char hstack_bad_index_array[] =
    "arrays[%zd].%s must be a C-contiguous 1-D array of %s, the index type of this variant";
inline constexpr char hstack_bad_data_array[] =
    "arrays[%zd].data must be a C-contiguous 1-D array of %zd-byte items, the item size of this variant";
inline constexpr char wrong_length[] = "%s must have %zu elements, not %zu";
inline constexpr char bad_indptr[] = "indptr must start at 0 or more, never fall, and end within data";

}  // namespace quorix::matkit::messages
