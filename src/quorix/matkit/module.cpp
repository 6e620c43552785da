// quorix/matkit/module.cpp: the matkit module — its Python-callable functions, its table of
// C-level routines and its load steps. Registration only: the work is in kernels/.
#include "core/failure.hpp"
#include "frame/module.hpp"
#include "frame/python.hpp"
#include "matkit/blas.hpp"
#include "matkit/concatenate.hpp"
#include "matkit/dense.hpp"
#include "matkit/hstack.hpp"
#include "matkit/preprocess.hpp"
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/csr_stats.hpp"
#include "matkit/kernels/nn.hpp"
#include "matkit/kernels/partition.hpp"
#include "matkit/kernels/random.hpp"
#include "matkit/kernels/subset.hpp"
#include "matkit/kernels/transpose.hpp"
#include "matkit/messages.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace quorix::matkit {
namespace {

using std::uint32_t;

// ---- size checks, before any work ----

// `name` (of size `size`) must hold at least `needed` elements for `other` of size `other_size`.
inline void require_size(const char* name, std::size_t size, const char* other, std::size_t other_size,
                         std::size_t needed) {
    if (size < needed) throw_value_error(messages::size_too_small, name, size, other, other_size, needed);
}

// Whether the bytes of two arrays share any address.
template <class A, class B>
bool overlaps(const A* a, std::size_t a_count, const B* b, std::size_t b_count) noexcept {
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a), b_begin = reinterpret_cast<std::uintptr_t>(b);
    return a_count && b_count && a_begin < b_begin + b_count * sizeof(B) && b_begin < a_begin + a_count * sizeof(A);
}

// ---- parallel subsetting ----

template <class V, class I>
void subset_1d_entry(buffer_view<const V, 1> input_arr, buffer_view<const I, 1> indices,
                     buffer_view<V, 1> output_arr, uint32_t num_threads) {
    const std::size_t num_rows = indices.size();
    require_size("output_arr", output_arr.size(), "indices", num_rows, num_rows);
    // Gathering in place would read elements that the gather has already overwritten.
    if (overlaps(output_arr.data(), num_rows, input_arr.data(), input_arr.size()))
        throw_value_error(messages::output_overlaps, "input_arr");
    if (overlaps(output_arr.data(), num_rows, indices.data(), num_rows))
        throw_value_error(messages::output_overlaps, "indices");
    gil_release nogil;
    subset_1d(input_arr.data(), input_arr.size(), indices.data(), output_arr.data(), num_rows, num_threads);
}

template <class V, class I>
void subset_2d_entry(buffer_view<const V, 2> input_arr, buffer_view<const I, 1> indices,
                     buffer_view<V, 2> output_arr, uint32_t num_threads) {
    const std::size_t num_rows = indices.size(), num_cols = input_arr.extent(1);
    if (output_arr.extent(0) < num_rows || (num_rows > 0 && output_arr.extent(1) < num_cols))
        throw_value_error(messages::output_shape_too_small, output_arr.extent(0), output_arr.extent(1), num_rows,
                          num_cols);
    const std::size_t output_elements = num_rows * output_arr.extent(1);
    if (overlaps(output_arr.data(), output_elements, input_arr.data(), input_arr.extent(0) * num_cols))
        throw_value_error(messages::output_overlaps, "input_arr");
    if (overlaps(output_arr.data(), output_elements, indices.data(), num_rows))
        throw_value_error(messages::output_overlaps, "indices");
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
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    if (output_indptr.size() == 0) raise_error(PyExc_ValueError, messages::wrong_length, "output_indptr", std::size_t{1}, std::size_t{0});
    check_length("data", data.size(), nnz);
    check_length("output_data", output_data.size(), nnz);
    check_length("output_indices", output_indices.size(), nnz);
    // Output columns are input rows, and both indptrs count up to nnz.
    constexpr auto index_max = static_cast<std::size_t>(std::numeric_limits<I>::max());
    const std::size_t num_major = indptr.size() - 1, num_minor = output_indptr.size() - 1;
    if (num_major > index_max) throw_value_error(messages::too_large_for_index, "num_major", num_major, element<I>::name);
    if (nnz > index_max) throw_value_error(messages::too_large_for_index, "nnz", nnz, element<I>::name);
    transpose_csr<gil_release>(data.data(), indices.data(), indptr.data(), num_major, num_minor, nnz,
                               output_data.data(), output_indices.data(), output_indptr.data(), num_threads);
}

// ---- bin counting and CSR statistics ----

template <class L>
void bin_count_entry(buffer_view<const L, 1> arr, buffer_view<uint32_t, 1> counts, uint32_t num_threads) {
    bin_count<gil_release>(arr.data(), arr.size(), counts.data(), counts.size(), num_threads);
}

template <class L, class W>
void weighted_bin_count_entry(buffer_view<const L, 1> arr, buffer_view<const W, 1> weights,
                              buffer_view<W, 1> counts, uint32_t num_threads) {
    require_size("weights", weights.size(), "arr", arr.size(), arr.size());
    weighted_bin_count<gil_release>(arr.data(), weights.data(), arr.size(), counts.data(), counts.size(),
                                    num_threads);
}

// indptr must reach one past the last row of output; with no rows it is not read at all.
inline void require_rows(std::size_t indptr_size, std::size_t num_major) {
    if (num_major > 0) require_size("indptr", indptr_size, "output", num_major, num_major + 1);
}

template <class I>
void getnnz_entry(buffer_view<const I, 1> indptr, buffer_view<uint32_t, 1> output, uint32_t num_threads) {
    require_rows(indptr.size(), output.size());
    getnnz_csr<gil_release>(indptr.data(), output.data(), output.size(), num_threads);
}

template <class I>
void getnnz_at_least_entry(buffer_view<const I, 1> indptr, I threshold, buffer_view<flag, 1> output,
                           uint32_t num_threads) {
    require_rows(indptr.size(), output.size());
    getnnz_at_least_threshold_csr<gil_release>(indptr.data(), threshold, output.data(), output.size(),
                                               num_threads);
}

template <class D, class I>
void count_at_least_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indptr, uint32_t threshold,
                          buffer_view<flag, 1> output, uint32_t num_threads) {
    require_rows(indptr.size(), output.size());
    get_count_at_least_threshold_csr<gil_release>(data.data(), data.size(), indptr.data(), threshold,
                                                  output.data(), output.size(), num_threads);
}

template <class T>
void greater_than_or_equal_entry(buffer_view<const T, 1> nnz, T threshold, buffer_view<flag, 1> output,
                                 uint32_t num_threads) {
    require_size("nnz", nnz.size(), "output", output.size(), output.size());
    greater_than_or_equal<gil_release>(nnz.data(), threshold, output.data(), output.size(), num_threads);
}

template <class T>
bool has_all_zero_columns_entry(buffer_view<const T, 2> X) {
    return has_all_zero_columns(X.data(), X.extent(0), X.extent(1));
}

// ---- the module ----

// In the order the functions are created as module globals.
const function_spec functions[] = {
    fused<integer_types>("bin_count", {"arr", "counts", "num_threads"},
                         "Overwrite counts with the number of occurrences of each label of arr.",
                         []<class L>() { return &bin_count_entry<L>; }),
    plain("concatenate_dense", {"arrays", "num_threads"},
          "Join 1-D or 2-D arrays along their first axis into a new array (None if interrupted).",
          &concatenate_dense_entry),
    plain("concatenate_indptrs_int32", {"arrays", "num_threads"},
          "Join the int32 row offsets of vertically stacked CSR matrices into one new indptr.",
          &concatenate_indptrs_entry<std::int32_t>),
    plain("concatenate_indptrs_int64", {"arrays", "num_threads"},
          "Join the int64 row offsets of vertically stacked CSR matrices into one new indptr.",
          &concatenate_indptrs_entry<std::int64_t>),
    fused<signed_index_types, unsigned_types>(
        "csr_hstack", {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"},
        "Place the CSR matrices of arrays side by side into data, indices and indptr.",
        []<class I, class D>() { return &csr_hstack_entry<I, D>; }),
    fused<numeric_types, signed_index_types>(
        "column_moments_csr", {"data", "indices", "indptr", "expm1", "sums", "sums_of_squares", "num_threads"},
        "Write the sum and the sum of squares of every column's stored values (of expm1 of them if asked).",
        []<class D, class I>() { return &column_moments_entry<D, I>; }),
    fused<floating_types, signed_index_types>(
        "csr_matmul_dense", {"data", "indices", "indptr", "dense", "output", "num_threads"},
        "Write the product of the CSR matrix and the dense matrix into output.",
        []<class D, class I>() { return &matmul_entry<D, I>; }),
    fused<floating_types, signed_index_types>(
        "csr_transpose_matmul_dense", {"data", "indices", "indptr", "dense", "output", "num_threads"},
        "Write the product of the transposed CSR matrix and the dense matrix into output.",
        []<class D, class I>() { return &transpose_matmul_entry<D, I>; }),
    fused<floating_types>("dense_matmul", {"a", "b", "output", "transpose_a", "num_threads"},
                          "Write a b (a^T b if transpose_a) into output, rounded the same on any team.",
                          []<class V>() { return &dense_matmul_entry<V>; }),
    fused<numeric_types, signed_index_types>(
        "get_count_at_least_threshold_csr", {"data", "indptr", "threshold", "output", "num_threads"},
        "Flag the rows whose stored values sum to at least threshold.",
        []<class D, class I>() { return &count_at_least_entry<D, I>; }),
    fused<signed_index_types>("getnnz_csr", {"indptr", "output", "num_threads"},
                              "Write the number of stored entries of every row.",
                              []<class I>() { return &getnnz_entry<I>; }),
    fused<signed_index_types>("getnnz_at_least_threshold_csr", {"indptr", "threshold", "output", "num_threads"},
                              "Flag the rows with at least threshold stored entries.",
                              []<class I>() { return &getnnz_at_least_entry<I>; }),
    fused<integer_types>("greater_than_or_equal", {"nnz", "threshold", "output", "num_threads"},
                         "Flag the elements of nnz that are at least threshold.",
                         []<class T>() { return &greater_than_or_equal_entry<T>; }),
    fused<numeric_types>("has_all_zero_columns", {"X"}, "Whether some column of X holds only zeros.",
                         []<class T>() { return &has_all_zero_columns_entry<T>; }),
    fused<unsigned_types, integer_types>(
        "parallel_subset_1d_native", {"input_arr", "indices", "output_arr", "num_threads"},
        "Gather input_arr[indices] into output_arr on num_threads threads.",
        []<class V, class I>() { return &subset_1d_entry<V, I>; }),
    fused<unsigned_types, integer_types>(
        "parallel_subset_2d_native", {"input_arr", "indices", "output_arr", "num_threads"},
        "Gather the rows input_arr[indices] into the first rows of output_arr on num_threads threads.",
        []<class V, class I>() { return &subset_2d_entry<V, I>; }),
    fused<numeric_types, signed_index_types>(
        "row_sums_csr", {"data", "indices", "indptr", "column_mask", "output", "num_threads"},
        "Write every row's sum of stored values, of the flagged columns only when a mask is given.",
        []<class D, class I>() { return &row_sums_entry<D, I>; }),
    fused<floating_types, signed_index_types>(
        "scale_rows_csr", {"data", "indptr", "factors", "log1p", "num_threads"},
        "Multiply every row's stored values by its factor in place, then take log1p if asked.",
        []<class D, class I>() { return &scale_rows_entry<D, I>; }),
    fused<numeric_types, signed_index_types>(
        "subset_csr", {"data", "indices", "indptr", "rows", "column_map", "output_indptr", "output_data", "output_indices", "num_threads"},
        "Copy the kept entries of the chosen rows, columns renumbered, after subset_csr_indptr.",
        []<class D, class I>() { return &subset_entry<D, I>; }),
    fused<signed_index_types>(
        "subset_csr_indptr", {"indices", "indptr", "rows", "column_map", "output_indptr", "num_threads"},
        "Write the row offsets of the chosen rows of a CSR matrix, keeping the mapped columns only.",
        []<class I>() { return &subset_indptr_entry<I>; }),
    fused<numeric_types, signed_index_types>(
        "transpose_csr", {"data", "indices", "indptr", "output_data", "output_indices", "output_indptr", "num_threads"},
        "Write the CSR of the transpose (columns ascending in every row); the minor size is len(output_indptr) - 1.",
        []<class D, class I>() { return &transpose_entry<D, I>; }),
    fused<integer_types, numeric_types>(
        "weighted_bin_count", {"arr", "weights", "counts", "num_threads"},
        "Overwrite counts with the sum of the weights of each label of arr.",
        []<class L, class W>() { return &weighted_bin_count_entry<L, W>; }),
};

// ---- C-level routines for other modules ----

float norm_export(array_view<const float> x) noexcept { return norm(x); }

template <class L>
void bin_count_nogil(array_view<const L> arr, array_view<uint32_t> counts, uint32_t num_threads) noexcept {
    try {
        bin_count<gil_release_if_held>(arr.data, static_cast<std::size_t>(arr.shape[0]), counts.data,
                                       static_cast<std::size_t>(counts.shape[0]), num_threads);
    } catch (...) {
        gil_acquire lock;
        translate_current_exception();
        py_ref where(PyUnicode_FromString((sibling_module_name("matkit") + ".bin_count_nogil").c_str()));
        PyErr_WriteUnraisable(where.get());
    }
}

void sgemm_export(char transa, char transb, int m, int n, int k, float alpha, const float* a, int lda,
                  const float* b, int ldb, float beta, float* c, int ldc) noexcept {
    blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(b), &ldb,
               &beta, c, &ldc);
}

void sgemv_export(char trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx,
                  float beta, float* y, int incy) noexcept {
    blas_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx, &beta, y,
               &incy);
}

void partial_distances_export(const float* X, const float* Y, const float* Y_squared_norms, float* distances,
                              uint32_t num_X, uint32_t num_Y, uint32_t distances_stride,
                              uint32_t num_dimensions) noexcept {
    partial_distances(blas_sgemm, X, Y, Y_squared_norms, distances, num_X, num_Y, distances_stride,
                      num_dimensions);
}

std::vector<export_entry> export_table() {
    std::vector<export_entry> table{
        exported("norm", &norm_export),
        exported("random_normal", &random::random_normal),
        exported("random_uniform", &random::random_uniform),
    };
    export_variants(table, "get_thread_offset", signed_index_types{},
                    []<class I>() { return &get_thread_offset<I>; });
    table.push_back(exported("srand", &random::srand));
    table.push_back(exported("rand", &random::rand));
    table.push_back(exported("randint", &random::randint));
    export_variants(table, "bin_count_nogil", integer_types{}, []<class L>() { return &bin_count_nogil<L>; });
    export_variants(table, "get_thread_offsets", signed_index_types{},
                    []<class I>() { return &get_thread_offsets<I>; });
    table.push_back(exported("sgemm", &sgemm_export));
    table.push_back(exported("sgemv", &sgemv_export));
    table.push_back(exported("partial_distances", &partial_distances_export));
    table.push_back(exported("max_heap_pop", &heap_pop<max_order>));
    table.push_back(exported("max_heap_sort", &heap_sort<max_order>));
    table.push_back(exported("min_heap_pop", &heap_pop<min_order>));
    table.push_back(exported("min_heap_sort", &heap_sort<min_order>));
    table.push_back(exported("max_heap_replace_top", &heap_replace_top<max_order>));
    table.push_back(exported("min_heap_replace_top", &heap_replace_top<min_order>));
    return table;
}
const std::vector<export_entry> exports = export_table();


// SciPy's tags for its BLAS table; its single-precision type is spelled by its own typedef.
constexpr char scipy_blas[] = "scipy.linalg.cython_blas";
constexpr char scipy_table[] = "__pyx_capi__";
#define QUORIX_SCIPY_FLOAT "__pyx_t_5scipy_6linalg_11cython_blas_s *"
constexpr char sgemm_tag[] =
    "void (char *, char *, int *, int *, int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *, "
    QUORIX_SCIPY_FLOAT ", int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *)";
constexpr char sgemv_tag[] =
    "void (char *, int *, int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *, " QUORIX_SCIPY_FLOAT
    ", int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *)";
#undef QUORIX_SCIPY_FLOAT

void load(PyObject* module) {
    blas_sgemm = reinterpret_cast<sgemm_function*>(bind_routine(scipy_blas, scipy_table, "sgemm", sgemm_tag));
    blas_sgemv = reinterpret_cast<sgemv_function*>(bind_routine(scipy_blas, scipy_table, "sgemv", sgemv_tag));
    import_module_as(module, "numpy", "np");
    import_call_support(module);
}

const module_spec matkit_module{"matkit", functions, exports, load};

}  // namespace
}  // namespace quorix::matkit

extern "C" PyMODINIT_FUNC PyInit_matkit() { return quorix::module_init(quorix::matkit::matkit_module); }
