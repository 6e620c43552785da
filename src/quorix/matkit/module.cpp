// quorix/matkit/module.cpp: the matkit module — its Python-callable functions, its table of
// C-level routines and its load steps. Registration only: the calls are in binding.hpp, the work
// in kernels/.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "frame/python.hpp"
#include "matkit/binding.hpp"
#include "matkit/kernels/random.hpp"

#include <vector>

namespace quorix::matkit {
namespace {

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
        "clip_moments_csr", {"data", "indices", "indptr", "low", "high", "sums", "sums_of_squares", "num_threads"},
        "Clip every stored value to its column's [low, high] in place; write the sum and the sum of squares of "
        "every column's clipped values.",
        []<class D, class I>() { return &clip_moments_entry<D, I>; }),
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
    fused<floating_types, signed_index_types>(
        "normalize_rows_csr", {"data", "indptr", "target_sum", "log1p", "totals", "num_threads"},
        "Write every row's total, then scale its stored values in place to add up to target_sum (rows without a "
        "positive total to 0), then take log1p if asked.",
        []<class D, class I>() { return &normalize_rows_entry<D, I>; }),
    fused<numeric_types, signed_index_types>(
        "qc_metrics_csr",
        {"data", "indices", "indptr", "masks", "n_genes", "totals", "set_totals", "n_cells", "gene_totals", "num_threads"},
        "Write the quality metrics of a count matrix in one pass: per row its genes with a count, its total and "
        "its totals in the flagged gene sets; per column its rows with a count and its total.",
        []<class D, class I>() { return &qc_metrics_entry<D, I>; }),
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

std::vector<export_entry> export_table() {
    // Built as a vector because the type lists, not this function, settle how many entries the
    // variant calls below add. Routines with a single signature go in through exported, one entry
    // each.
    std::vector<export_entry> table{
        exported("norm", &norm_export),
        exported("random_normal", &random::random_normal),
        exported("random_uniform", &random::random_uniform),
    };
    export_variants(table, "get_thread_offset", signed_index_types{},
                    []<class I>() { return &get_thread_offset<I>; });
    // The random:: qualifier matters: a bare srand or rand could find the C library's functions,
    // which share one hidden state. The bucket search in neighbors/kernels/buckets.hpp shows how
    // routines of these names are used: srand turns a seed into a 64-bit state that the caller
    // holds, and randint(n, &state) draws from it, so each point can have its own generator.
    table.push_back(exported("srand", &random::srand));
    table.push_back(exported("rand", &random::rand));
    table.push_back(exported("randint", &random::randint));
    // Runs over the same integer_types as the Python-callable bin_count, so a label type added to
    // that list reaches both the function and this routine.
    export_variants(table, "bin_count_nogil", integer_types{}, []<class L>() { return &bin_count_nogil<L>; });
    export_variants(table, "get_thread_offsets", signed_index_types{},
                    []<class I>() { return &get_thread_offsets<I>; });
    // The address of a function is fixed when this table is built, while blas_sgemm and blas_sgemv
    // are assigned only in load, which runs later. Copying those two pointers here would store the
    // values they had before load.
    table.push_back(exported("sgemm", &sgemm_export));
    table.push_back(exported("sgemv", &sgemv_export));
    table.push_back(exported("partial_distances", &partial_distances_export));
    // Each heap routine is one template instantiated for two orders. The exported name and the
    // order argument are tied together only by these lines: max_ goes with max_order and min_ with
    // min_order, and a swapped pair would still compile.
    table.push_back(exported("max_heap_pop", &heap_pop<max_order>));
    table.push_back(exported("max_heap_sort", &heap_sort<max_order>));
    table.push_back(exported("min_heap_pop", &heap_pop<min_order>));
    table.push_back(exported("min_heap_sort", &heap_sort<min_order>));
    table.push_back(exported("max_heap_replace_top", &heap_replace_top<max_order>));
    table.push_back(exported("min_heap_replace_top", &heap_replace_top<min_order>));
    return table;
}
// Initialized at run time while the library is being loaded, before PyInit_matkit can be called,
// so nothing that export_table uses may depend on load having run. It has to stay above
// matkit_module: objects of one source file are initialized in the order of their definitions, and
// the other way round the module would be given a vector not yet constructed.
const std::vector<export_entry> exports = export_table();


// SciPy's tags for its BLAS table; its single-precision type is spelled by its own typedef.
constexpr char scipy_blas[] = "scipy.linalg.cython_blas";
// The attribute in which a Cython module publishes its C functions: a dict from function name to a
// capsule, whose own name is the function's C signature as text.
constexpr char scipy_table[] = "__pyx_capi__";
// A macro because only string literals join by adjacency; a constexpr array could not be spliced
// into the tags below. Cython's mangling puts its length before each part of the module path: 5
// for scipy, 6 for linalg, 11 for cython_blas. The pointer star is part of the macro, so each use
// stands for one whole parameter.
#define QUORIX_SCIPY_FLOAT "__pyx_t_5scipy_6linalg_11cython_blas_s *"
// Thirteen parameters, all pointers as in Fortran: two transpose flags, three sizes, then alpha,
// a, lda, b, ldb, beta, c, ldc. Capsule names are matched as exact text, so spacing and order
// count as much as the types.
constexpr char sgemm_tag[] =
    "void (char *, char *, int *, int *, int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *, "
    QUORIX_SCIPY_FLOAT ", int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *)";
// Eleven parameters: one transpose flag, two sizes, then alpha, a, lda, x, incx, beta, y, incy.
constexpr char sgemv_tag[] =
    "void (char *, int *, int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *, " QUORIX_SCIPY_FLOAT
    ", int *, " QUORIX_SCIPY_FLOAT ", " QUORIX_SCIPY_FLOAT ", int *)";
#undef QUORIX_SCIPY_FLOAT

// The load step handed to matkit_module below. It returns no status, so its caller cannot learn of
// a failure from a return value. It fills the BLAS pointers, which are shared by the whole module,
// so they must be set before any routine calls through them.
void load(PyObject* module) {
    // The compiler cannot check this cast. What ties the pointer to its type is the tag, so
    // sgemm_function and sgemm_tag have to agree parameter for parameter, and a change to one
    // needs the same change to the other. The same holds for sgemv below.
    blas_sgemm = reinterpret_cast<sgemm_function*>(bind_routine(scipy_blas, scipy_table, "sgemm", sgemm_tag));
    blas_sgemv = reinterpret_cast<sgemv_function*>(bind_routine(scipy_blas, scipy_table, "sgemv", sgemv_tag));
    import_module_as(module, "numpy", "np");
    import_call_support(module);
}

// Defined last because it takes the function table, the export table and load from above. It has
// static storage and so lives as long as the library does.
const module_spec matkit_module{"matkit", functions, exports, load};

}  // namespace
}  // namespace quorix::matkit

// Python's import looks for PyInit_ followed by the last part of the module's name, without C++
// mangling, hence the C linkage and the place outside the namespaces. The suffix therefore has to
// match the name given in matkit_module.
extern "C" PyMODINIT_FUNC PyInit_matkit() { return quorix::module_init(quorix::matkit::matkit_module); }
