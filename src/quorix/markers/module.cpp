// quorix/markers/module.cpp: the markers module — per gene and group, what the tests for marker
// genes need. Registration only: the work is in kernels/, its interpreter side in binding.hpp.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "markers/binding.hpp"

namespace quorix::markers {
namespace {

// Both rows go through fused with a list of value types, a list of signed index types and a lambda
// that returns the address of the entry instantiated for one pair of D and I.
const function_spec functions[] = {
    fused<numeric_types, signed_index_types>(
        "group_statistics_csr",
        {"data", "indices", "indptr", "labels", "reference", "sums", "sums_of_squares", "nonzeros", "group_sizes",
         "rank_sums", "tie_sums", "num_threads"},
        "Per gene (row) and group (column; the last: cells in no group) write the sums, sums of squares and "
        "non-zero counts, and with rank_sums, Wilcoxon rank sums and tie terms against the rest (reference -1) "
        "or a reference group; group_sizes receives the cells per group.",
        []<class D, class I>() { return &group_statistics_entry<D, I>; }),
    fused<numeric_types, signed_index_types>(
        "wilcoxon_stage_seconds_csr",
        {"data", "indices", "indptr", "labels", "num_genes", "num_groups", "seconds", "num_threads"},
        "Run the Wilcoxon call's checks and regrouping per gene, then its sort of every gene, and write the "
        "seconds of each into seconds[0] and seconds[1]; nothing else is written.",
        []<class D, class I>() { return &wilcoxon_stage_seconds_entry<D, I>; }),
};

// The hook receives the module object and stands as the last field of the spec below.
void load(PyObject* module) { import_call_support(module); }

const module_spec markers_module{"markers", functions, {}, load};

}  // namespace
}  // namespace quorix::markers

// Python finds the init function by the symbol PyInit_ plus the module's name, so this name must
// change together with the extension's; extern "C" keeps the symbol unmangled.
extern "C" PyMODINIT_FUNC PyInit_markers() { return quorix::module_init(quorix::markers::markers_module); }
