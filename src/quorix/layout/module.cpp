// quorix/layout/module.cpp: the layout module — the optimisation of a 2-D (or more) picture of a
// cell graph. Registration only: the epochs are in kernels/, their interpreter side in binding.hpp.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "layout/binding.hpp"


namespace quorix::layout {
namespace {

const function_spec functions[] = {
    fused<signed_index_types>(
        "check_graph", {"data", "indices", "indptr", "num_cells", "num_threads"},
        "Raise the one-line ValueError of the first defect of a CSR graph of num_cells cells (fewer than 2 cells, "
        "a column outside the square, a negative or non-finite weight); returns its largest weight.",
        []<class I>() { return &check_graph_entry<I>; }),
    fused<signed_index_types>(
        "components", {"data", "indices", "indptr", "labels", "num_threads"},
        "Write each cell's connected component into labels (uint32, one per cell; entries of weight 0 join nothing), "
        "numbered in the order of the components' first cells; returns the number of components.",
        []<class I>() { return &components_entry<I>; }),
    fused<signed_index_types>(
        "spectral",
        {"data", "indices", "indptr", "labels", "out", "status", "products", "tolerance", "max_restarts", "basis",
         "num_threads"},
        "Write into out (cells x dim, float32) the eigenvectors 2 .. dim + 1 of the normalised Laplacian of each "
        "component of at least max(2 dim, dim + 2) cells (labels from components), each component scaled to a "
        "largest magnitude of 1, by a thick-restart Lanczos of at most `basis` float32 vectors per cell. status[c]: "
        "0 converged to `tolerance`, 1 not within max_restarts (its cells untouched), 2 too small; products[c]: "
        "the products it took. The result does not depend on num_threads.",
        []<class I>() { return &spectral_entry<I>; }),
    fused<signed_index_types>(
        "optimize",
        {"data", "indices", "indptr", "embedding", "num_epochs", "a", "b", "gamma", "initial_alpha",
         "negative_sample_rate", "seed", "progress", "num_threads"},
        "Move the cells of embedding (cells x components, the start on entry) by num_epochs epochs of stochastic "
        "gradient descent on the cross-entropy of the CSR graph and the curve 1 / (1 + a d^(2b)); the result "
        "depends on the graph, the settings and seed only. progress(epochs_done) is called after every epoch.",
        []<class I>() { return &optimize_ordered_entry<I>; }),
    fused<signed_index_types>(
        "optimize_unordered",
        {"data", "indices", "indptr", "embedding", "num_epochs", "a", "b", "gamma", "initial_alpha",
         "negative_sample_rate", "seed", "progress", "num_threads"},
        "optimize with every cell reading the others' coordinates while they move: the same forces without the "
        "per-epoch snapshot, so the result depends on the team; for measuring what the snapshot costs.",
        []<class I>() { return &optimize_unordered_entry<I>; }),
};

// The negative samples draw from matkit's generator compiled in from its header rather than
// bound through its capsules: a layout draws billions of them, and an opaque call for each
// would keep the draws of the eight lanes from overlapping. The streams are the same.
void load(PyObject* module) { import_call_support(module); }

const module_spec layout_module{"layout", functions, {}, load};

}  // namespace
}  // namespace quorix::layout

extern "C" PyMODINIT_FUNC PyInit_layout() { return quorix::module_init(quorix::layout::layout_module); }
