// quorix/hdf5/module.cpp: the hdf5 module: read_all_datasets, read_string_references,
// decode_strings, read_chunks and their load steps.
// Registration only: the calls are in binding.hpp, the work in kernels/.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "frame/python.hpp"
#include "hdf5/binding.hpp"

namespace quorix::hdf5 {
namespace {

// Registers the module's functions with Python. Each table entry joins a Python name and its
// argument names to a docstring and to the entry point that does the call. The table and the load
// step are gathered in hdf5_module, which PyInit_hdf5 passes to module_init when the interpreter
// imports the module. For the calls defined in read.cpp, the argument names stand in the order of
// the C++ parameters, so a change to one list has to be made in the other too.
const function_spec functions[] = {
    plain("read_all_datasets",
          {"fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets",
           "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries",
           "vlen_file_offsets", "vlen_num_strings", "length_size", "offset_size", "num_threads"},
          "Read contiguous datasets, raw chunks and variable-length string datasets of an open "
          "HDF5 file on num_threads threads.",
          &read_all_datasets_entry),
    plain("read_string_references",
          {"fd", "references", "length_size", "offset_size", "num_threads"},
          "Read the variable-length strings that stored references (uint8 arrays of whole "
          "references) point to, on num_threads threads; return (offsets, data) per array.",
          &read_string_references_entry),
    plain("decode_strings", {"offsets", "data"},
          "One object array of str from packed UTF-8 strings: string i is "
          "data[offsets[i]:offsets[i + 1]]; bytes that are not UTF-8 become surrogate escapes.",
          &decode_strings_entry),
    plain("read_chunks", {"fd", "chunk_table", "destinations", "chunk_thread_boundaries", "num_threads"},
          "Read chunks of many datasets on num_threads threads, undo their filters (inflate or "
          "LZF, then shuffle) and copy the wanted rows of each into its destination array.",
          &read_chunks_entry),
    plain("deflate_chunks",
          {"source", "shape", "chunk_shape", "item_size", "first_chunk", "level", "output",
           "slot_size", "stored_sizes", "num_threads"},
          "Deflate chunks of a C-ordered array into zlib streams on num_threads threads: chunk k "
          "into output[k * slot_size:], its size into stored_sizes[k].",
          &deflate_chunks_entry),
    plain("lzf_chunks",
          {"source", "shape", "chunk_shape", "item_size", "first_chunk", "output", "slot_size",
           "stored_sizes", "num_threads"},
          "Compress chunks of a C-ordered array with LZF on num_threads threads, into slots of at "
          "least the chunk's bytes; a chunk LZF does not shrink is stored as it is, its size the "
          "chunk's.",
          &lzf_chunks_entry),
    plain("deflate_slot_size", {"chunk_bytes"},
          "The slot size that no deflated chunk of chunk_bytes bytes can overflow.", &deflate_slot_size_entry),
};

// Returns nothing, so a failure in here cannot be signalled through a return value.
void load(PyObject* module) {
    import_call_support(module);
}

// Names both the table and load, so it has to follow them. All of these have static storage and
// stay valid for as long as the library is loaded.
const module_spec hdf5_module{"hdf5", functions, {}, load};

}  // namespace
}  // namespace quorix::hdf5

// The interpreter looks this symbol up by name, PyInit_ followed by the module's name, so it needs
// C linkage and must change along with the extension's name.
extern "C" PyMODINIT_FUNC PyInit_hdf5() { return quorix::module_init(quorix::hdf5::hdf5_module); }
