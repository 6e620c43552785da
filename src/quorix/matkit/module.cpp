// quorix/matkit/module.cpp: the matkit module — its Python-callable functions, its table of
// C-level routines and its load steps. Registration only: the work is in kernels/.
#include "frame/module.hpp"
#include "frame/python.hpp"
#include "matkit/blas.hpp"
#include "matkit/concatenate.hpp"
#include "matkit/kernels/subset.hpp"

#include <cstdint>

namespace quorix::matkit {
namespace {

using std::uint32_t;

// ---- parallel subsetting ----

template <class V, class I>
void subset_1d_entry(buffer_view<const V, 1> input_arr, buffer_view<const I, 1> indices,
                     buffer_view<V, 1> output_arr, uint32_t num_threads) {
    gil_release nogil;
    subset_1d(input_arr.data(), indices.data(), output_arr.data(), indices.size(), num_threads);
}

template <class V, class I>
void subset_2d_entry(buffer_view<const V, 2> input_arr, buffer_view<const I, 1> indices,
                     buffer_view<V, 2> output_arr, uint32_t num_threads) {
    gil_release nogil;
    subset_2d(input_arr.data(), input_arr.extent(1), indices.data(), output_arr.data(), output_arr.extent(1),
              indices.size(), input_arr.extent(1), num_threads);
}

// ---- the module ----

const function_spec functions[] = {
    plain("concatenate_dense", {"arrays", "num_threads"},
          "Join 1-D or 2-D arrays along their first axis into a new array (None if interrupted).",
          &concatenate_dense_entry),
    plain("concatenate_indptrs_int32", {"arrays", "num_threads"},
          "Join the int32 row offsets of vertically stacked CSR matrices into one new indptr.",
          &concatenate_indptrs_entry<std::int32_t>),
    plain("concatenate_indptrs_int64", {"arrays", "num_threads"},
          "Join the int64 row offsets of vertically stacked CSR matrices into one new indptr.",
          &concatenate_indptrs_entry<std::int64_t>),
    fused<unsigned_types, integer_types>(
        "parallel_subset_1d_native", {"input_arr", "indices", "output_arr", "num_threads"},
        "Gather input_arr[indices] into output_arr on num_threads threads.",
        []<class V, class I>() { return &subset_1d_entry<V, I>; }),
    fused<unsigned_types, integer_types>(
        "parallel_subset_2d_native", {"input_arr", "indices", "output_arr", "num_threads"},
        "Gather the rows input_arr[indices] into the first rows of output_arr on num_threads threads.",
        []<class V, class I>() { return &subset_2d_entry<V, I>; }),
};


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
    import_module_as(module, "threading", "threading");
    import_numpy();
    import_name(module, "signal", "set_wakeup_fd");
    import_name(module, "socket", "socketpair");
}

const module_spec matkit_module{"matkit", functions, {}, load};

}  // namespace
}  // namespace quorix::matkit

extern "C" PyMODINIT_FUNC PyInit_matkit() { return quorix::module_init(quorix::matkit::matkit_module); }
