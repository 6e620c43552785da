// quorix/leiden/module.cpp: the leiden module — its functions and its load steps.
// Registration only: the run is in kernels/, its interpreter side in binding.hpp.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "leiden/binding.hpp"

#include <string>

namespace quorix::leiden {
namespace {

// Each table row pairs a Python name with its argument names, its docstring and a lambda templated
// on the index type. Calling that lambda for one type of signed_index_types gives the address of
// the entry instantiated for it, so an entry listed here has to be a template over the index type.
const function_spec functions[] = {
    fused<signed_index_types>(
        "leiden",
        {"data", "indices", "indptr", "neighbors", "final_communities", "resolution", "min_cluster_size", "seed",
         "verbose"},
        "Cluster the cell graph (data, indices, indptr) by Leiden at one resolution; labels go into "
        "final_communities. Returns (num_final_communities, too_large, self_neighbors).",
        []<class I>() { return &leiden_entry<I>; }),
    fused<signed_index_types>(
        "leiden_multiresolution",
        {"data", "indices", "indptr", "neighbors", "final_communities", "num_final_communities", "resolutions",
         "min_cluster_size", "seed", "num_threads"},
        "Cluster the cell graph once per resolution on num_threads threads; row i of final_communities and "
        "entry i of num_final_communities receive resolution i. Returns (too_large, self_neighbors).",
        []<class I>() { return &leiden_multiresolution_entry<I>; }),
    fused<signed_index_types>(
        "leiden_iterated",
        {"data", "indices", "indptr", "neighbors", "initial_communities", "final_communities", "resolution",
         "min_cluster_size", "seed", "iterations", "verbose"},
        "Cluster the cell graph by Leiden, repeated from the partition each run leaves (from initial_communities, "
        "or singletons for None) until a run changes nothing (iterations 0) or for at most iterations runs; labels "
        "go into final_communities. Returns (num_final_communities, too_large, self_neighbors).",
        []<class I>() { return &leiden_iterated_entry<I>; }),
    fused<signed_index_types>(
        "leiden_multiresolution_iterated",
        {"data", "indices", "indptr", "neighbors", "initial_communities", "final_communities", "num_final_communities",
         "resolutions", "min_cluster_size", "seed", "iterations", "num_threads"},
        "leiden_iterated once per resolution on num_threads threads; row i of final_communities and entry i of "
        "num_final_communities receive resolution i. Returns (too_large, self_neighbors).",
        []<class I>() { return &leiden_multiresolution_iterated_entry<I>; }),
};

// Fills the function pointers of bound_random from the sibling module matkit. The functions are
// looked up by the strings "srand" and "randint", so renaming either in matkit breaks this step
// without any compile error here.
void load(PyObject* module) {
    // Held in a named variable because both bind calls use the pointer from c_str(), which is
    // valid only while the string lives.
    const std::string matkit = sibling_module_name("matkit");
    bind(matkit.c_str(), "srand", bound_random.srand);
    bind(matkit.c_str(), "randint", bound_random.randint);
    import_call_support(module);
}

// load is handed over as a pointer and does not run at this point.
const module_spec leiden_module{"leiden", functions, {}, load};

}  // namespace
}  // namespace quorix::leiden

// CPython finds the initialiser by its exported name, PyInit_ followed by the module's name, so
// this name and the "leiden" in leiden_module have to change together.
extern "C" PyMODINIT_FUNC PyInit_leiden() { return quorix::module_init(quorix::leiden::leiden_module); }
