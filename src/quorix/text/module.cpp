// quorix/text/module.cpp: the text module: gzip files inflated, Matrix Market files parsed on a
// thread team. Registration only: the calls are in binding.hpp, the work in kernels/.
#include "frame/fused.hpp"
#include "frame/module.hpp"
#include "text/binding.hpp"

namespace quorix::text {
namespace {

// The Python-visible calls, each with its argument names, docstring and entry point. A plain row
// holds one function address; the fused row passes a template lambda instead, which yields the
// address of mtx_to_csr_entry<I> for an index type I, so that entry must compile for each type in
// signed_index_types. The names stand in the order of the entry's parameters, as
// fixed_strings_entry(bytes, width) shows.
const function_spec functions[] = {
    plain("inflate_gzip", {"compressed"},
          "Inflate a whole gzip file (every member) on the calling thread; returns a new uint8 array.",
          &inflate_gzip_entry),
    plain("mtx_header", {"text"},
          "Parse the banner and size line of a Matrix Market file; returns (num_rows, num_columns, "
          "num_entries, body_start, body_line, integer). Only coordinate integer|real general is read.",
          &mtx_header_entry),
    fused<signed_index_types>(
        "mtx_to_csr", {"text", "data", "indices", "indptr", "file_backed", "num_threads"},
        "Write the transpose of a Matrix Market coordinate matrix as CSR (row j holds column j of the file, "
        "indices ascending, repeats summed); returns the number of stored entries. With file_backed (text "
        "maps a file read-only), parsed pages are handed back as the parse goes.",
        []<class I>() { return &mtx_to_csr_entry<I>; }),
    plain("read_chunk_pieces",
          {"fd", "table", "boundaries", "out0", "out1", "out2", "conversions", "ranges", "num_threads"},
          "Read chunks of 1-D datasets on num_threads threads (shares between boundaries), inflate and "
          "unshuffle each, and convert the wanted items into one of three outputs (uint8 views) as "
          "conversions says; ranges receives each output's smallest and largest stored value.",
          &read_chunk_pieces_entry),
    plain("compact_columns",
          {"data", "item_size", "indices", "indptr", "column_map", "row_bounds", "out_indptr", "num_threads"},
          "Keep, in place, the entries of an int32 CSR whose column_map entry is not negative, renumbered by it; "
          "shares take the rows between row_bounds; out_indptr receives the new indptr.",
          &compact_columns_entry),
    plain("fixed_strings", {"bytes", "width"},
          "One object array of str from fixed-length ASCII strings of width bytes each, trailing NULs "
          "dropped; None when a byte is not ASCII.",
          &fixed_strings_entry),
};

// Handed over by address in text_module rather than called here. Entries that create arrays
// through NumPy's C API, as fixed_strings_entry does, need that API imported before their first
// call.
void load(PyObject* module) { import_call_support(module); }

// Refers to functions and load, so it has to follow both.
const module_spec text_module{"text", functions, {}, load};

}  // namespace
}  // namespace quorix::text

// Python finds this symbol by joining PyInit_ to the last part of the module's import name, so
// renaming either one alone breaks the import. C linkage keeps the symbol unmangled, and
// text_module, though in an unnamed namespace, is reachable because this is the same translation
// unit.
extern "C" PyMODINIT_FUNC PyInit_text() { return quorix::module_init(quorix::text::text_module); }
