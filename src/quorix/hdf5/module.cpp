// quorix/hdf5/module.cpp: the hdf5 module: read_all_datasets and its load steps.
// Registration only: the call is in read.cpp, the work in kernels/.
#include "frame/module.hpp"
#include "frame/python.hpp"
#include "hdf5/read.hpp"

namespace quorix::hdf5 {
namespace {

const function_spec functions[] = {
    plain("read_all_datasets",
          {"fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets",
           "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries",
           "vlen_file_offsets", "vlen_num_strings", "length_size", "offset_size", "num_threads"},
          "Read contiguous datasets, raw chunks and variable-length string datasets of an open "
          "HDF5 file on num_threads threads.",
          &read_all_datasets),
};

void load(PyObject* module) {
    import_call_support(module);
}

const module_spec hdf5_module{"hdf5", functions, {}, load};

}  // namespace
}  // namespace quorix::hdf5

extern "C" PyMODINIT_FUNC PyInit_hdf5() { return quorix::module_init(quorix::hdf5::hdf5_module); }
