// quorix/neighbors/module.cpp: the neighbors module — nearest neighbours of points and the cell
// graph built from them. Registration only: the work is in kernels/, its interpreter side in
// binding.hpp.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "neighbors/binding.hpp"

#include <string>

namespace quorix::neighbors {
namespace {

// Declares the Python-callable functions of the module with their argument names, docstrings and
// entry points, and binds the matkit routines when the module loads. The two searches have one
// entry point each, while cell_graph gets one instance of its entry per type in
// signed_index_types. The bound of 2 n k entries holds because each of the n k neighbour mentions
// adds at most one entry in each direction: 3 cells with k = 2 give at most 12.
const function_spec functions[] = {
    plain("exact", {"points", "indices", "distances", "metric", "num_threads"},
          "Write the exact k = indices.shape[1] nearest other points of every point, sorted by distance "
          "then index, into indices and distances; metric is 'euclidean' or 'cosine'.",
          &exact_entry),
    plain("approximate", {"points", "indices", "distances", "metric", "seed", "num_threads"},
          "Write approximate k = indices.shape[1] nearest other points of every point (the points of "
          "its nearest k-means buckets, the same for a seed on any team), sorted by distance then index.",
          &approximate_entry),
    fused<signed_index_types>(
        "cell_graph", {"neighbors", "distances", "data", "indices", "indptr", "num_threads"},
        "Write the symmetric fuzzy-union graph of the neighbour rows (sorted distances) as CSR without "
        "self-loops into data, indices and indptr; returns the number of stored entries, at most 2 n k.",
        []<class I>() { return &cell_graph_entry<I>; }),
};

// Fills the shared bound_matkit table, whose pointers start out null, so this has to run before a
// search calls through them. Each member's declared type must match matkit's export, because the
// signature tag is derived from it.
void load(PyObject* module) {
    const std::string matkit = sibling_module_name("matkit");
    bind(matkit.c_str(), "sgemm", bound_matkit.sgemm);
    bind(matkit.c_str(), "partial_distances", bound_matkit.partial_distances);
    bind(matkit.c_str(), "max_heap_replace_top", bound_matkit.max_heap_replace_top);
    bind(matkit.c_str(), "max_heap_sort", bound_matkit.max_heap_sort);
    bind(matkit.c_str(), "srand", bound_matkit.srand);
    bind(matkit.c_str(), "randint", bound_matkit.randint);
    import_call_support(module);
}

const module_spec neighbors_module{"neighbors", functions, {}, load};

}  // namespace
}  // namespace quorix::neighbors

// CPython finds this function by its unmangled name, so the part after PyInit_ must stay equal to
// the module's own name.
extern "C" PyMODINIT_FUNC PyInit_neighbors() { return quorix::module_init(quorix::neighbors::neighbors_module); }
