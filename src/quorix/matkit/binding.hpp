// quorix/matkit/binding.hpp: the interpreter side of matkit: with the lock held, every array size
// is checked against the others so that no kernel reads or writes outside a caller's buffer; then
// the kernels run, the lock released. Also the BLAS bound from SciPy at load and the C-level
// routines other modules call. module.cpp declares the entries.
#pragma once

#include "core/array_view.hpp"
#include "core/failure.hpp"
#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/messages.hpp"
#include "frame/module.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/clip.hpp"
#include "matkit/kernels/blas.hpp"
#include "matkit/kernels/concatenate.hpp"
#include "matkit/kernels/csr_stats.hpp"
#include "matkit/kernels/dense.hpp"
#include "matkit/kernels/hstack.hpp"
#include "matkit/kernels/nn.hpp"
#include "matkit/kernels/normalize.hpp"
#include "matkit/kernels/partition.hpp"
#include "matkit/kernels/preprocess.hpp"
#include "matkit/kernels/qc.hpp"
#include "matkit/kernels/subset.hpp"
#include "matkit/kernels/transpose.hpp"
#include "matkit/messages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace quorix::matkit {

using std::uint32_t;

// ---- size checks, before any work ----

// `name` (of size `size`) must hold at least `needed` elements for `other` of size `other_size`.
inline void require_size(const char* name, std::size_t size, const char* other, std::size_t other_size,
                         std::size_t needed) {
    // A larger array passes: this is a lower bound, where check_length demands the exact size.
    if (size < needed) throw_value_error(messages::size_too_small, name, size, other, other_size, needed);
}

// Whether the bytes of two arrays share any address.
template <class A, class B>
bool overlaps(const A* a, std::size_t a_count, const B* b, std::size_t b_count) noexcept {
    // The addresses are compared as integers because ordering pointers into unrelated arrays with
    // < is unspecified in C++. Ranges are half-open: 4 floats at 1000 cover 1000 to 1016, so an
    // array that starts at 1016 only touches them and does not overlap.
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a), b_begin = reinterpret_cast<std::uintptr_t>(b);
    // The counts are tested first because an empty range lying inside another would pass both
    // comparisons: 0 elements at 1004 against bytes 1000 to 1016 gives 1004 < 1016 and 1000 <
    // 1004.
    return a_count && b_count && a_begin < b_begin + b_count * sizeof(B) && b_begin < a_begin + a_count * sizeof(A);
}

using floating_types = types<float, double>;

inline void check_length(const char* name, std::size_t actual, std::size_t wanted) {
    // The message takes the wanted length before the actual one, the reverse of this function's
    // parameters.
    if (actual != wanted) raise_error(PyExc_ValueError, messages::wrong_length, name, wanted, actual);
}

// The stored values of a CSR matrix given by data and indices: one count for both.
inline std::size_t stored_values(std::size_t data_size, std::size_t indices_size) {
    // A mismatch is reported against data, with the size of indices as the wanted one. The
    // returned count can then serve as the bound of both arrays, which is how the entries below
    // pass it on as nnz.
    check_length("data", data_size, indices_size);
    return indices_size;
}

// ---- parallel subsetting ----

template <class V, class I>
void subset_1d_entry(buffer_view<const V, 1> input_arr, buffer_view<const I, 1> indices,
                     buffer_view<V, 1> output_arr, uint32_t num_threads) {
    // The number of indices decides how much is gathered. The output may be longer: only its first
    // num_rows elements take part in the overlap tests below and are handed to the kernel.
    const std::size_t num_rows = indices.size();
    require_size("output_arr", output_arr.size(), "indices", num_rows, num_rows);
    // Gathering in place would read elements that the gather has already overwritten.
    if (overlaps(output_arr.data(), num_rows, input_arr.data(), input_arr.size()))
        throw_value_error(messages::output_overlaps, "input_arr");
    // Writing over the indices would change which elements the rest of the gather picks.
    if (overlaps(output_arr.data(), num_rows, indices.data(), num_rows))
        throw_value_error(messages::output_overlaps, "indices");
    // The lock stays released until the end of the scope, so the checks that raise Python errors
    // stand above this line. The index values are not looked at here; the kernel gets the size of
    // the input along with them.
    gil_release nogil;
    subset_1d(input_arr.data(), input_arr.size(), indices.data(), output_arr.data(), num_rows, num_threads);
}

template <class V, class I>
void subset_2d_entry(buffer_view<const V, 2> input_arr, buffer_view<const I, 1> indices,
                     buffer_view<V, 2> output_arr, uint32_t num_threads) {
    const std::size_t num_rows = indices.size(), num_cols = input_arr.extent(1);
    // With no rows to gather the column count is not compared, so an output of shape (0, 0) is
    // accepted for an input of 50 columns.
    if (output_arr.extent(0) < num_rows || (num_rows > 0 && output_arr.extent(1) < num_cols))
        throw_value_error(messages::output_shape_too_small, output_arr.extent(0), output_arr.extent(1), num_rows,
                          num_cols);
    // The output may be wider than the input, and its own width is then the distance between rows.
    // The overlap test has to use that width: 3 rows of 8 columns in an output 10 wide span 30
    // elements, not 24.
    const std::size_t output_elements = num_rows * output_arr.extent(1);
    if (overlaps(output_arr.data(), output_elements, input_arr.data(), input_arr.extent(0) * num_cols))
        throw_value_error(messages::output_overlaps, "input_arr");
    // As in subset_1d_entry, the indices must outlive the writes unchanged.
    if (overlaps(output_arr.data(), output_elements, indices.data(), num_rows))
        throw_value_error(messages::output_overlaps, "indices");
    // extent(1) of the output goes to the kernel as the row stride, apart from num_cols, the
    // number of columns to copy.
    gil_release nogil;
    subset_2d(input_arr.data(), input_arr.extent(0), num_cols, indices.data(), output_arr.data(),
              output_arr.extent(1), num_rows, num_cols, num_threads);
}

// ---- transposition ----

template <class D, class I>
void transpose_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                     buffer_view<D, 1> output_data, buffer_view<I, 1> output_indices,
                     buffer_view<I, 1> output_indptr, uint32_t num_threads) {
    const std::size_t nnz = indices.size();
    // An indptr has one entry more than there are rows, so an empty one describes no matrix, and
    // the unsigned size() - 1 below would wrap to a huge row count.
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    // The same holds for the output: its size minus one is the number of input columns, so a
    // single entry is the least it can have. The two numbers are the wanted and the actual length.
    if (output_indptr.size() == 0) raise_error(PyExc_ValueError, messages::wrong_length, "output_indptr", std::size_t{1}, std::size_t{0});
    // These three checks are exact, because nnz is the only count of stored values the kernel
    // receives for the two input and the two output arrays.
    check_length("data", data.size(), nnz);
    check_length("output_data", output_data.size(), nnz);
    check_length("output_indices", output_indices.size(), nnz);
    // Output columns are input rows, and both indptrs count up to nnz.
    constexpr auto index_max = static_cast<std::size_t>(std::numeric_limits<I>::max());
    // The column count is read off the size of output_indptr; the caller states it by how large it
    // makes that array.
    const std::size_t num_major = indptr.size() - 1, num_minor = output_indptr.size() - 1;
    if (num_major > index_max) throw_value_error(messages::too_large_for_index, "num_major", num_major, element<I>::name);
    if (nnz > index_max) throw_value_error(messages::too_large_for_index, "nnz", nnz, element<I>::name);
    // No gil_release is created here. The guard's type is passed as a template argument instead,
    // so the kernel chooses the stretch that runs unlocked and can still raise Python errors
    // outside it. The entries that follow do the same unless they create the guard themselves.
    transpose_csr<gil_release>(data.data(), indices.data(), indptr.data(), num_major, num_minor, nnz,
                               output_data.data(), output_indices.data(), output_indptr.data(), num_threads);
}

// ---- bin counting and CSR statistics ----

template <class L>
void bin_count_entry(buffer_view<const L, 1> arr, buffer_view<uint32_t, 1> counts, uint32_t num_threads) {
    // The size of counts is the number of bins; it is passed on so that the kernel can hold the
    // labels of arr against it.
    bin_count<gil_release>(arr.data(), arr.size(), counts.data(), counts.size(), num_threads);
}

template <class L, class W>
void weighted_bin_count_entry(buffer_view<const L, 1> arr, buffer_view<const W, 1> weights,
                              buffer_view<W, 1> counts, uint32_t num_threads) {
    // Weights are paired with arr by position, so a shorter array would be read past its end;
    // surplus weights are ignored, since only the size of arr is passed.
    require_size("weights", weights.size(), "arr", arr.size(), arr.size());
    weighted_bin_count<gil_release>(arr.data(), weights.data(), arr.size(), counts.data(), counts.size(),
                                    num_threads);
}

// indptr must reach one past the last row of output; with no rows it is not read at all.
inline void require_rows(std::size_t indptr_size, std::size_t num_major) {
    // Five rows of output need six entries, since the length of row i is indptr[i + 1] -
    // indptr[i]. A longer indptr is accepted.
    if (num_major > 0) require_size("indptr", indptr_size, "output", num_major, num_major + 1);
}

template <class I>
void getnnz_entry(buffer_view<const I, 1> indptr, buffer_view<uint32_t, 1> output, uint32_t num_threads) {
    // The output's size, not that of indptr, sets the number of rows. An output shorter than the
    // matrix therefore gets the counts of the first rows only.
    require_rows(indptr.size(), output.size());
    getnnz_csr<gil_release>(indptr.data(), output.data(), output.size(), num_threads);
}

template <class I>
void getnnz_at_least_entry(buffer_view<const I, 1> indptr, I threshold, buffer_view<flag, 1> output,
                           uint32_t num_threads) {
    // The threshold has the index type I, the type of the differences in indptr it is compared
    // with, so this entry needs neither data nor indices.
    require_rows(indptr.size(), output.size());
    getnnz_at_least_threshold_csr<gil_release>(indptr.data(), threshold, output.data(), output.size(),
                                               num_threads);
}

template <class D, class I>
void count_at_least_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indptr, uint32_t threshold,
                          buffer_view<flag, 1> output, uint32_t num_threads) {
    // Unlike the entry above, this one passes the stored values too, with their count, because
    // indptr alone is only checked for its length here and its contents could point beyond data.
    require_rows(indptr.size(), output.size());
    get_count_at_least_threshold_csr<gil_release>(data.data(), data.size(), indptr.data(), threshold,
                                                  output.data(), output.size(), num_threads);
}

template <class T>
void greater_than_or_equal_entry(buffer_view<const T, 1> nnz, T threshold, buffer_view<flag, 1> output,
                                 uint32_t num_threads) {
    // One result is written per element of output, so nnz may be longer but not shorter.
    require_size("nnz", nnz.size(), "output", output.size(), output.size());
    greater_than_or_equal<gil_release>(nnz.data(), threshold, output.data(), output.size(), num_threads);
}

template <class T>
bool has_all_zero_columns_entry(buffer_view<const T, 2> X) {
    // No lock guard and no thread count are passed: this call keeps the interpreter lock from
    // start to end.
    return has_all_zero_columns(X.data(), X.extent(0), X.extent(1));
}

// ---- preprocessing ----

template <class D, class I>
void row_sums_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                    optional_view<const flag, 1> column_mask, buffer_view<double, 1> output,
                    std::uint32_t num_threads) {
    // Adding one to the number of rows, rather than taking one from indptr.size(), leaves nothing
    // to wrap, and an empty indptr is refused by the same test: even 0 rows want a length of 1.
    check_length("indptr", indptr.size(), output.size() + 1);
    const std::size_t nnz = stored_values(data.size(), indices.size());
    // None reaches the kernel as a null pointer with size 0, and the view is not asked for its
    // data in that case.
    const bool masked = !column_mask.is_none();
    row_sums_csr<gil_release>(data.data(), indices.data(), indptr.data(), nnz, masked ? column_mask.data() : nullptr,
                              masked ? column_mask.size() : 0, output.data(), output.size(), num_threads);
}

template <class D, class I>
void scale_rows_entry(buffer_view<D, 1> data, buffer_view<const I, 1> indptr, buffer_view<const double, 1> factors,
                      truth log1p, std::uint32_t num_threads) {
    // One factor belongs to each row. The view of data is not const: the values are rescaled in
    // place, and the caller's array holds the result.
    check_length("indptr", indptr.size(), factors.size() + 1);
    scale_rows_csr<gil_release>(data.data(), data.size(), indptr.data(), factors.data(), log1p, factors.size(),
                                num_threads);
}

template <class D, class I>
void column_moments_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices,
                          buffer_view<const I, 1> indptr, truth expm1, buffer_view<double, 1> sums,
                          buffer_view<double, 1> sums_of_squares, std::uint32_t num_threads) {
    // The size of sums is the number of columns. Both outputs are indexed by column, so they must
    // agree before the kernel gets that one number for the two.
    check_length("sums_of_squares", sums_of_squares.size(), sums.size());
    // This has to come before indptr.size() - 1 in the call below, which would wrap for an empty
    // array.
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    const std::size_t nnz = stored_values(data.size(), indices.size());
    column_moments_csr<gil_release>(data.data(), indices.data(), indptr.data(), nnz, expm1, sums.data(),
                                    sums_of_squares.data(), indptr.size() - 1, sums.size(), num_threads);
}

template <class I>
void subset_indptr_entry(buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                         buffer_view<const I, 1> rows, optional_view<const I, 1> column_map,
                         buffer_view<I, 1> output_indptr, std::uint32_t num_threads) {
    // Subsetting takes two calls. This one fills output_indptr, and subset_entry then takes it as
    // read-only input to place the values. Both calls need the same rows and column_map, or the
    // offsets no longer match what is copied.
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    // Three selected rows need four offsets. The count comes from rows, so it is independent of
    // the number of rows in the input.
    check_length("output_indptr", output_indptr.size(), rows.size() + 1);
    // Without a map the kernel gets a null pointer and size 0, the same convention as for the
    // column mask in row_sums_entry.
    const bool mapped = !column_map.is_none();
    subset_csr_indptr<gil_release>(indices.data(), indptr.data(), indptr.size() - 1, indices.size(), rows.data(),
                                   rows.size(), mapped ? column_map.data() : nullptr, mapped ? column_map.size() : 0,
                                   output_indptr.data(), num_threads);
}

template <class D, class I>
void subset_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                  buffer_view<const I, 1> rows, optional_view<const I, 1> column_map,
                  buffer_view<const I, 1> output_indptr, buffer_view<D, 1> output_data,
                  buffer_view<I, 1> output_indices, std::uint32_t num_threads) {
    // Nothing is carried over from the call that computed output_indptr, so the sizes are checked
    // afresh.
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    check_length("output_indptr", output_indptr.size(), rows.size() + 1);
    // The kernel receives a single output size, that of output_data, and it must hold for the
    // indices as well.
    check_length("output_indices", output_indices.size(), output_data.size());
    // nnz counts the input's stored values; the output's count goes separately, as
    // output_data.size(), since a subset usually holds a different number.
    const std::size_t nnz = stored_values(data.size(), indices.size());
    const bool mapped = !column_map.is_none();
    subset_csr<gil_release>(data.data(), indices.data(), indptr.data(), indptr.size() - 1, nnz, rows.data(),
                            rows.size(), mapped ? column_map.data() : nullptr, mapped ? column_map.size() : 0,
                            output_indptr.data(), output_data.data(), output_indices.data(), output_data.size(),
                            num_threads);
}

template <class D, class I>
void matmul_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                  buffer_view<const D, 2> dense, buffer_view<D, 2> output, std::uint32_t num_threads) {
    // size() of these two-dimensional views is used as the number of rows, and extent(1) as the
    // number of columns. A CSR matrix of 100 rows and 2000 columns times a dense one of 2000 by 50
    // needs an indptr of 101 entries and an output of 100 by 50.
    check_length("indptr", indptr.size(), output.size() + 1);
    check_length("output columns", output.extent(1), dense.extent(1));
    const std::size_t nnz = stored_values(data.size(), indices.size());
    // The rows of dense correspond to the matrix's columns. Whether the column indices stay below
    // that number depends on their values, so dense.size() is passed along.
    csr_matmul_dense<gil_release>(data.data(), indices.data(), indptr.data(), nnz, output.size(), dense.data(),
                                  dense.size(), dense.extent(1), output.data(), num_threads);
}

template <class D, class I>
void transpose_matmul_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices,
                            buffer_view<const I, 1> indptr, buffer_view<const D, 2> dense, buffer_view<D, 2> output,
                            std::uint32_t num_threads) {
    // With the transpose the roles swap: a row of the matrix now pairs with a row of dense, and a
    // column of it with a row of output. So indptr is measured against dense here, against output
    // in matmul_entry.
    check_length("indptr", indptr.size(), dense.size() + 1);
    check_length("output columns", output.extent(1), dense.extent(1));
    const std::size_t nnz = stored_values(data.size(), indices.size());
    // output.size() is the bound for the column indices here, and these select the rows that are
    // written, not read.
    csr_transpose_matmul_dense<gil_release>(data.data(), indices.data(), indptr.data(), nnz, dense.size(), dense.data(),
                                            output.size(), dense.extent(1), output.data(), num_threads);
}

// ---- dense products ----

template <class V>
void dense_matmul_entry(buffer_view<const V, 2> a, buffer_view<const V, 2> b, buffer_view<V, 2> output,
                        truth transpose_a, std::uint32_t num_threads) {
    // The names n and k describe a as stored, before a transposition; m is the number of columns
    // of b and of the output in both cases.
    const std::size_t n = a.extent(0), k = a.extent(1), m = b.extent(1);
    // For a of 100 by 20, the plain product takes b of 20 by 5 and gives 100 by 5; with
    // transpose_a, b must be 100 by 5 and the output 20 by 5.
    const bool ok = transpose_a ? (b.extent(0) == n && output.extent(0) == k && output.extent(1) == m)
                                : (b.extent(0) == k && output.extent(0) == n && output.extent(1) == m);
    if (!ok)
        throw_value_error(messages::dense_shapes, transpose_a ? "a^T b" : "a b", n, k, b.extent(0), m, output.extent(0),
                          output.extent(1));
    // Multiplying by m is right only after the shape check, which has made the output's column
    // count equal to m.
    const std::size_t out_count = output.extent(0) * m;
    // The product still reads a and b after the first results are written, so the output may share
    // memory with neither. a and b may overlap each other, as when a matrix is multiplied by its
    // own transpose.
    if (overlaps(output.data(), out_count, a.data(), n * k) ||
        overlaps(output.data(), out_count, b.data(), b.extent(0) * m))
        throw_value_error(messages::dense_overlap);
    gil_release nogil;
    if (transpose_a)
        dense_transpose_matmul(a.data(), b.data(), output.data(), n, k, m, num_threads);
    else
        dense_matmul(a.data(), b.data(), output.data(), n, k, m, num_threads);
}

// ---- concatenation ----

// The element `index` of the list as a C-contiguous NumPy array. The reference goes to `keep`,
// which holds it for the call: another thread may change the list while the copy runs unlocked.
inline PyArrayObject* contiguous_array(const list_arg& arrays, Py_ssize_t index, std::vector<py_ref>& keep) {
    // The type is tested before the cast below, since the PyArray macros read the object's memory
    // as an array without looking at its type.
    PyObject* item = arrays[index];
    if (!PyArray_Check(item)) {
        raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(item)->tp_name,
                    quorix::messages::ndarray_type_name);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(item);
    // A negative-stride view starts at its last element: copying forward from it would overrun.
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        raise_error(PyExc_ValueError, messages::item_not_c_contiguous, index);
    }
    // The reference is taken only after the checks, so a refused item leaves nothing in keep.
    keep.push_back(py_ref::borrow(item));
    return array;
}

inline void check_list(const list_arg& arrays, const char* none_message, std::uint32_t num_threads) {
    // None gets the caller's own message, because the two concatenations word it differently. This
    // test comes first, before the size of the list is asked for.
    if (arrays.is_none()) raise_error(PyExc_TypeError, none_message);
    // The callers rely on a non-empty list: concatenate_dense_entry reads element 0 before its
    // loop.
    if (arrays.size() == 0) raise_error(PyExc_ValueError, messages::empty_arrays);
    if (num_threads == 0) raise_error(PyExc_ValueError, messages::no_threads);
}

// Every array must agree with the first in dtype, dimension count and (2-D) column count, or the
// bytes would be read as another type or disagree with the size of the output. Items that are
// references cannot be copied as bytes: the copies would own no reference.
inline void check_dense_shape(PyArrayObject* array, PyArrayObject* first, Py_ssize_t index) {
    // The first array is also checked against itself. The comparisons then pass trivially, but the
    // tests for object items and for the number of dimensions still apply to it.
    PyArray_Descr* descr = PyArray_DESCR(array);
    if (PyDataType_REFCHK(descr)) {
        raise_error(PyExc_TypeError, messages::item_holds_objects, index, reinterpret_cast<PyObject*>(descr));
    }
    const int ndim = PyArray_NDIM(array);
    if (ndim != 1 && ndim != 2) {
        raise_error(PyExc_ValueError, messages::item_bad_ndim, index, ndim);
    }
    // Equal dimension counts are established here so that the column test at the end can read
    // dimension 1 of both arrays.
    if (ndim != PyArray_NDIM(first)) {
        raise_error(PyExc_ValueError, messages::item_other_ndim, index, ndim, PyArray_NDIM(first));
    }
    // The item size comes before the type, which gives a more exact message. It cannot replace the
    // type test: int32 and float32 both have 4 bytes and are told apart only by the next check.
    if (PyArray_ITEMSIZE(array) != PyArray_ITEMSIZE(first)) {
        raise_error(PyExc_TypeError, messages::item_other_itemsize, index,
                    static_cast<Py_ssize_t>(PyArray_ITEMSIZE(array)), static_cast<Py_ssize_t>(PyArray_ITEMSIZE(first)));
    }
    if (!PyArray_EquivTypes(descr, PyArray_DESCR(first))) {
        raise_error(PyExc_TypeError, messages::item_other_dtype, index, reinterpret_cast<PyObject*>(descr),
                    reinterpret_cast<PyObject*>(PyArray_DESCR(first)));
    }
    // Rows are joined as runs of bytes, so a different width would shift the rows that follow. Row
    // counts may differ, and 1-D arrays have no width to compare.
    if (ndim == 2 && PyArray_DIM(array, 1) != PyArray_DIM(first, 1)) {
        raise_error(PyExc_ValueError, messages::item_other_columns, index,
                    static_cast<Py_ssize_t>(PyArray_DIM(array, 1)), static_cast<Py_ssize_t>(PyArray_DIM(first, 1)));
    }
}

inline py_ref concatenate_dense_entry(list_arg arrays, std::uint32_t num_threads) {
    check_list(arrays, messages::none_not_subscriptable, num_threads);
    const Py_ssize_t num_arrays = arrays.size();
    std::vector<py_ref> keep;
    // Element 0 is put into keep twice, once for first and once in the loop, hence the extra
    // place.
    keep.reserve(num_arrays + 1);
    PyArrayObject* first = contiguous_array(arrays, 0, keep);
    // The table works in bytes, whatever the dtype, so the copying needs no instantiation per
    // type.
    piece_table<unsigned char> table;
    table.reserve(num_arrays);
    npy_intp total_rows = 0;
    PyArrayObject* last = first;
    for (Py_ssize_t i = 0; i < num_arrays; ++i) {
        PyArrayObject* array = last = contiguous_array(arrays, i, keep);
        check_dense_shape(array, first, i);
        // The size is the number of bytes, and the shift of 0 leaves the bytes as they are;
        // concatenate_indptrs_entry uses the same table with real shifts.
        table.add(static_cast<const unsigned char*>(PyArray_DATA(array)), PyArray_NBYTES(array), 0);
        total_rows += PyArray_DIM(array, 0);
    }
    // A 3 by 4 and a 5 by 4 array give 8 by 4. For 1-D input the second number is a filler:
    // PyArray_Empty is told the dimension count and reads only the first.
    npy_intp shape[2] = {total_rows, PyArray_NDIM(last) == 2 ? PyArray_DIM(last, 1) : 0};
    PyArray_Descr* descr = PyArray_DESCR(last);
    // PyArray_Empty steals a reference to the descriptor. Without this increment the input array
    // would lose the one it owns.
    Py_INCREF(descr);
    py_ref output(check(PyArray_Empty(PyArray_NDIM(last), shape, descr, 0)));
    auto* destination = static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.get())));

    if (num_threads == 1) {
        // The lock stays held: copy in 32 MiB pieces and let signal handlers run between them.
        constexpr std::uint64_t PIECE = std::uint64_t{1} << 25;
        // An array of 80 MiB is copied in steps of 32, 32 and 16 MiB. An empty one has a count of
        // 0 and skips the inner loop.
        for (Py_ssize_t i = 0; i < num_arrays; ++i) {
            for (std::uint64_t done = 0; done < table.unit_counts[i]; done += PIECE) {
                const std::uint64_t bytes = std::min(PIECE, table.unit_counts[i] - done);
                std::memcpy(destination + table.unit_offsets[i] + done, table.sources[i] + done, bytes);
                // A handler that raises, as the default one for Ctrl-C does, leaves its exception
                // set. The throw passes it on, and output releases the half-filled array on the
                // way out.
                if (PyErr_CheckSignals() < 0) throw error_already_set{};
            }
        }
        return output;
    }
    // With nothing to copy, the empty array is returned without setting up the watcher.
    if (table.total_chunks == 0) return output;
    interrupt_channel channel;
    // Python runs signal handlers in the main thread only, so watched has to know whether this
    // call is on it.
    const bool main_thread = on_main_thread();
    // The lock is released inside the lambda, so it is held again when the lambda returns and
    // watched goes on. The channel goes to the copying as well, which is how a request to stop
    // reaches it.
    const bool interrupted = watched(main_thread, channel, [&] {
        gil_release nogil;
        return copy_chunks(table, destination, num_threads, &channel).interrupted;
    });
    // An interrupted copy returns None, and the partly written array is dropped with output.
    return interrupted ? py_ref::borrow(Py_None) : std::move(output);
}

template <class Index>
py_ref concatenate_indptrs_entry(list_arg arrays, std::uint32_t num_threads) {
    using Unit = std::make_unsigned_t<Index>;
    // The width of Index selects the NumPy type and the name used in messages: 4 bytes mean int32,
    // otherwise int64.
    constexpr int type_number = sizeof(Index) == 4 ? NPY_INT32 : NPY_INT64;
    constexpr const char* index_name = sizeof(Index) == 4 ? "int32" : "int64";
    // With an empty list refused here, the table has at least one piece.
    check_list(arrays, messages::none_has_no_len, num_threads);
    const Py_ssize_t num_arrays = arrays.size();
    std::vector<py_ref> keep;
    keep.reserve(num_arrays);
    piece_table<Unit> table;
    table.reserve(num_arrays);
    // Values are added as unsigned numbers, for which wrapping is defined in C++, while overflow
    // of signed ones is not. The checks in the loop keep offset within the range of Index.
    Unit offset = 0;
    for (Py_ssize_t i = 0; i < num_arrays; ++i) {
        PyArrayObject* array = contiguous_array(arrays, i, keep);
        // The values are read straight from memory as Index, so the dtype and native byte order
        // must match exactly; nothing is converted.
        if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != type_number || !PyArray_ISNBO(PyArray_DESCR(array)->byteorder)) {
            raise_error(PyExc_TypeError, messages::item_not_indptr, i, index_name);
        }
        const npy_intp length = PyArray_DIM(array, 0);
        // An empty array has no last entry, and length - 1 would become a huge count once cast to
        // unsigned.
        if (length == 0) {
            raise_error(PyExc_ValueError, messages::item_empty_indptr, i);
        }
        const auto* values = static_cast<const Unit*>(PyArray_DATA(array));
        // The leading entry of each array is left out, and destination[0] supplies the single one
        // of the result. Joining [0, 2, 5] and [0, 3, 4] copies 2, 5 with shift 0 and 3, 4 with
        // shift 5, giving [0, 2, 5, 8, 9].
        table.add(values + 1, static_cast<std::uint64_t>(length - 1), offset);
        // The running offset is exact and must stay a valid value of the index type, or the joined
        // values would wrap.
        const __int128 next = static_cast<__int128>(offset) + static_cast<Index>(values[length - 1]);
        // The sum is held in 128 bits because two 64-bit values can exceed 64. For int32, an
        // offset of 2000000000 and a last entry of 200000000 give 2200000000, above the limit of
        // 2147483647, and the next check refuses it.
        if (next < 0)
            raise_error(PyExc_OverflowError, sizeof(Index) == 4 ? quorix::messages::negative_to_unsigned_int
                                                                : quorix::messages::negative_to_unsigned_long_long);
        if (next > static_cast<__int128>(std::numeric_limits<Index>::max()))
            raise_error(PyExc_OverflowError, messages::joined_indptr_overflow, index_name);
        // The offset moves on by the array's last entry, its number of stored values, which is
        // what the following array is shifted by.
        offset = static_cast<Unit>(next);
    }
    // One entry is added for the leading 0, which belongs to none of the pieces.
    npy_intp length = static_cast<npy_intp>(table.total_units + 1);
    py_ref output(check(PyArray_EMPTY(1, &length, type_number, 0)));
    auto* destination = static_cast<Unit*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.get())));
    destination[0] = 0;
    // Offsets that fit can still overflow at an element that exceeds its array's last one.
    bool overflowed = false;
    if (num_threads == 1) {
        // The lock stays held on this path. The result is gathered with |=, which does not
        // short-circuit, so copying goes on after an overflow and the error is raised once at the
        // end.
        for (Py_ssize_t i = 0; i < num_arrays; ++i)
            overflowed |= copy_units(table.sources[i], destination + 1 + table.unit_offsets[i], table.unit_counts[i],
                                     table.shifts[i]);
    } else {
        gil_release nogil;
        // No channel is passed, so this copy runs to its end without being interrupted.
        overflowed = copy_chunks(table, destination + 1, num_threads, nullptr).overflowed;
    }
    // The error is raised after the block above has ended and the lock is held again. The output,
    // already filled, is released by the throw.
    if (overflowed) raise_error(PyExc_OverflowError, messages::joined_indptr_overflow, index_name);
    return output;
}

// ---- CSR matrices side by side ----

// The attribute `name` of matrix `index` as a NumPy array of `item_size`-byte items (signed
// integers when `signed_integer`), 1-D and C-contiguous, and its length. The kernel reads the
// memory raw, so a mismatch must be refused before anything is written: an int32 array read as
// int64 runs past its end. The reference goes to `keep`, which holds it for the call.
inline const void* csr_member(PyObject* matrix, Py_ssize_t index, const char* name, std::size_t item_size,
                              bool signed_integer, const char* type_name, std::vector<py_ref>& keep,
                              std::size_t& size) {
    // Reading an attribute can run Python code and may create the array on the spot. member could
    // then be the only reference to it, so it must end up in keep and not be dropped on return.
    py_ref member(check(PyObject_GetAttrString(matrix, name)));
    if (!PyArray_Check(member.get())) {
        raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(member.get())->tp_name,
                    quorix::messages::ndarray_type_name);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(member.get());
    PyArray_Descr* descr = PyArray_DESCR(array);
    // Index arrays must be signed integers of the right width. For data only the width is
    // compared: with a D of 4 bytes, float32 and int32 arrays both pass, so D stands for an item
    // size rather than a type.
    const bool fits = PyArray_NDIM(array) == 1 && PyArray_IS_C_CONTIGUOUS(array) &&
                      static_cast<std::size_t>(PyArray_ITEMSIZE(array)) == item_size &&
                      PyArray_ISNOTSWAPPED(array) && (!signed_integer || descr->kind == 'i');
    if (!fits) {
        // type_name is null for the data array, so only the message for index arrays may use it.
        if (signed_integer) raise_error(PyExc_TypeError, messages::hstack_bad_index_array, index, name, type_name);
        raise_error(PyExc_TypeError, messages::hstack_bad_data_array, index, item_size);
    }
    // Address and length are read before member is moved from; the address stays valid afterwards
    // because keep then owns the array.
    const void* address = PyArray_DATA(array);
    size = static_cast<std::size_t>(PyArray_DIM(array, 0));
    keep.push_back(std::move(member));
    return address;
}

template <class I, class D>
void csr_hstack_entry(list_arg arrays, buffer_view<const I, 1> offsets, buffer_view<D, 1> data,
                      buffer_view<I, 1> indices, buffer_view<I, 1> indptr, std::uint32_t num_major,
                      std::uint32_t num_threads) {
    // check_list is not used here: an empty list is not refused by this entry.
    if (arrays.is_none()) {
        raise_error(PyExc_TypeError, messages::none_has_no_len);
    }
    const Py_ssize_t num_arrays = arrays.size();
    // The cast comes before the addition: in 32 bits, a num_major of 4294967295 plus one would
    // wrap to 0 and any size would pass.
    const std::size_t num_pointers = std::size_t{num_major} + 1;
    if (indptr.size() < num_pointers) {
        throw_value_error(messages::size_too_small_for_rows, "indptr", indptr.size(), std::size_t{num_major}, num_pointers);
    }
    // Offsets are matched with the matrices by position, so one is needed for each of them; more
    // are ignored.
    if (offsets.size() < static_cast<std::size_t>(num_arrays)) {
        throw_value_error(messages::size_too_small, "offsets", offsets.size(), "arrays", num_arrays, num_arrays);
    }
    // These vectors run parallel, with index k for matrix k. They are sized in advance because the
    // loop assigns by index and passes references to their elements as results.
    std::vector<const D*> data_pointers(num_arrays);
    std::vector<const I*> indices_pointers(num_arrays), indptr_pointers(num_arrays);
    std::vector<std::size_t> data_sizes(num_arrays), indices_sizes(num_arrays);
    std::vector<py_ref> keep;
    // Each matrix contributes three arrays: data, indices and indptr.
    keep.reserve(3 * num_arrays);
    for (Py_ssize_t k = 0; k < num_arrays; ++k) {
        PyObject* matrix = arrays[k];
        // Null stands in for the type name, as the message for data reports the item size instead.
        data_pointers[k] =
            static_cast<const D*>(csr_member(matrix, k, "data", sizeof(D), false, nullptr, keep, data_sizes[k]));
        indices_pointers[k] = static_cast<const I*>(
            csr_member(matrix, k, "indices", sizeof(I), true, element<I>::name, keep, indices_sizes[k]));
        std::size_t indptr_size;
        indptr_pointers[k] = static_cast<const I*>(
            csr_member(matrix, k, "indptr", sizeof(I), true, element<I>::name, keep, indptr_size));
        // The matrices must have at least num_major rows; a longer indptr passes and its surplus
        // rows are not part of the call. The size is needed only for this test, so unlike the
        // other two it is not stored.
        if (indptr_size < num_pointers) {
            const std::string name = "arrays[" + std::to_string(k) + "].indptr";
            throw_value_error(messages::size_too_small_for_rows, name.c_str(), indptr_size, std::size_t{num_major},
                              num_pointers);
        }
    }
    // Only pointers to the vectors' storage are kept here, so the vectors must live until the
    // kernel returns.
    const csr_inputs<I, D> inputs{data_pointers.data(), indices_pointers.data(), indptr_pointers.data(),
                                  data_sizes.data(), indices_sizes.data(), static_cast<std::size_t>(num_arrays)};
    // Whether the joined values fit depends on the contents of the indptrs, which are not read
    // here. The sizes of both outputs therefore travel with their pointers.
    const csr_outputs<I, D> outputs{data.data(), indices.data(), indptr.data(), data.size(), indices.size()};
    csr_hstack<gil_release>(inputs, offsets.data(), outputs, num_major, num_threads);
}

// ---- C-level routines for other modules ----

inline float norm_export(array_view<const float> x) noexcept { return norm(x); }

template <class L>
void bin_count_nogil(array_view<const L> arr, array_view<uint32_t> counts, uint32_t num_threads) noexcept {
    // Callers may come with or without the lock, hence gil_release_if_held. The function is
    // noexcept, so an exception that got past this block would end the process.
    try {
        bin_count<gil_release_if_held>(arr.data, static_cast<std::size_t>(arr.shape[0]), counts.data,
                                       static_cast<std::size_t>(counts.shape[0]), num_threads);
    } catch (...) {
        // The lock may not be held at this point, and the calls below use the interpreter, so it
        // is acquired first.
        gil_acquire lock;
        // The C++ exception becomes the current Python error, which PyErr_WriteUnraisable then
        // reports and clears. The caller gets no return value that shows the failure.
        translate_current_exception();
        py_ref where(PyUnicode_FromString((sibling_module_name("matkit") + ".bin_count_nogil").c_str()));
        PyErr_WriteUnraisable(where.get());
    }
}

inline void sgemm_export(char transa, char transb, int m, int n, int k, float alpha, const float* a, int lda,
                         const float* b, int ldb, float beta, float* c, int ldc) noexcept {
    // BLAS follows the Fortran convention and takes its scalars by address; the by-value
    // parameters provide those addresses for the length of the call. The const_casts only fit the
    // bound signature: sgemm reads a and b and writes c. Matrices are column-major, so the leading
    // dimensions count elements between columns.
    blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(b), &ldb,
               &beta, c, &ldc);
}

inline void sgemv_export(char trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx,
                         float beta, float* y, int incy) noexcept {
    // The same convention applies to the product of a matrix and a vector: a and x are only read,
    // y is updated, and incx and incy are the steps between the vectors' elements.
    blas_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx, &beta, y,
               &incy);
}

inline void partial_distances_export(const float* X, const float* Y, const float* Y_squared_norms, float* distances,
                                     uint32_t num_X, uint32_t num_Y, uint32_t distances_stride,
                                     uint32_t num_dimensions) noexcept {
    // The kernel takes the BLAS routine as an argument. Supplying it here lets other modules call
    // this without binding BLAS themselves, but only after load has set blas_sgemm.
    partial_distances(blas_sgemm, X, Y, Y_squared_norms, distances, num_X, num_Y, distances_stride,
                      num_dimensions);
}

// ---- one-pass kernels: quality metrics, normalisation, the clip with its moments ----

template <class D, class I>
void qc_metrics_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                      buffer_view<const flag, 2> masks, buffer_view<std::uint32_t, 1> n_genes,
                      buffer_view<double, 1> totals, buffer_view<double, 2> set_totals,
                      buffer_view<std::uint32_t, 1> n_cells, buffer_view<double, 1> gene_totals,
                      std::uint32_t num_threads) {
    // Rows, columns and sets are read off n_genes, n_cells and masks, and the remaining arrays are
    // then measured against these three numbers.
    const std::size_t num_rows = n_genes.size(), num_cols = n_cells.size(), num_sets = masks.extent(0);
    check_length("indptr", indptr.size(), num_rows + 1);
    check_length("totals", totals.size(), num_rows);
    check_length("gene_totals", gene_totals.size(), num_cols);
    check_length("set_totals rows", set_totals.extent(0), num_sets);
    // With no sets the widths do not matter, so arrays of shape (0, 0) pass. For 2 sets over 1000
    // rows and 300 columns, masks must be 2 by 300 and set_totals 2 by 1000.
    if (num_sets > 0) {
        check_length("masks columns", masks.extent(1), num_cols);
        check_length("set_totals columns", set_totals.extent(1), num_rows);
    }
    // The two stored arrays are compared last, and the column indices themselves are left to the
    // kernel, which gets num_cols with them.
    const std::size_t nnz = stored_values(data.size(), indices.size());
    qc_metrics_csr<gil_release>(data.data(), indices.data(), indptr.data(), nnz, num_rows, num_cols, masks.data(),
                                num_sets, n_genes.data(), totals.data(), set_totals.data(), n_cells.data(),
                                gene_totals.data(), num_threads);
}

template <class D, class I>
void clip_moments_entry(buffer_view<D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                        buffer_view<const double, 1> low, buffer_view<const double, 1> high,
                        buffer_view<double, 1> sums, buffer_view<double, 1> sums_of_squares,
                        std::uint32_t num_threads) {
    // The size of sums is the number of columns, and the bounds as well as both outputs hold one
    // entry per column. The view of data is writable: values are clipped in place.
    const std::size_t num_cols = sums.size();
    check_length("sums_of_squares", sums_of_squares.size(), num_cols);
    check_length("low", low.size(), num_cols);
    check_length("high", high.size(), num_cols);
    // The row count in the call below is indptr.size() - 1, so an empty array must be refused
    // first.
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    const std::size_t nnz = stored_values(data.size(), indices.size());
    clip_moments_csr<gil_release>(data.data(), indices.data(), indptr.data(), nnz, indptr.size() - 1, num_cols,
                                  low.data(), high.data(), sums.data(), sums_of_squares.data(), num_threads);
}

template <class D, class I>
void normalize_rows_entry(buffer_view<D, 1> data, buffer_view<const I, 1> indptr, double target_sum, truth log1p,
                          buffer_view<double, 1> totals, std::uint32_t num_threads) {
    // totals has one entry per row and so sets the number of rows. No column indices are needed,
    // since a row is scaled as a whole; data is changed in place.
    check_length("indptr", indptr.size(), totals.size() + 1);
    normalize_rows_csr<gil_release>(data.data(), data.size(), indptr.data(), target_sum, log1p, totals.data(),
                                    totals.size(), num_threads);
}

}  // namespace quorix::matkit
