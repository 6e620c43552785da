// quorix/hdf5/read.hpp: read_all_datasets, the hdf5 module's one function: argument checks,
// planning with the interpreter lock held, the reading regions without it, and the results.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/python.hpp"

#include <cstdint>
#include <vector>

namespace quorix::hdf5 {

struct read_context;

using u64_array = buffer_view<std::uint64_t, 1>;

// Caller arrays written by a call, held as writable C-contiguous buffers for the whole call so
// that their memory cannot move or vanish while the threads write into it.
struct writable_arrays {
    std::vector<owned_buffer> buffers;
    std::vector<std::byte*> destinations;
    std::vector<std::int64_t> byte_counts;
};

// The first `count` elements of `arrays` (which has at least that many), each a NumPy array
// holding no Python objects (else ValueError `objects_message`).
writable_arrays take_writable_arrays(const list_arg& arrays, std::size_t count,
                                     const char* objects_message);

// Fills the large fixed arrays and the chunk destinations in place and returns
// (vlen_output_offsets, vlen_output_data), one new int64 / uint8 array per string dataset.
py_ref read_all_datasets(std::int32_t fd, list_arg large_fixed_arrays,
                         u64_array large_fixed_file_offsets, u64_array chunk_file_offsets,
                         u64_array chunk_byte_sizes, list_arg chunk_destinations,
                         u64_array chunk_thread_boundaries, u64_array vlen_file_offsets,
                         u64_array vlen_num_strings, std::uint32_t length_size,
                         std::uint32_t offset_size, std::uint32_t num_threads);

// The strings behind variable-length references already in memory (each array: uint8, whole
// references of offset_size + 8 bytes, as chunks of a string dataset decode to). Returns
// (offsets, data) like read_all_datasets, one pair per array.
py_ref read_string_references(std::int32_t fd, list_arg references, std::uint32_t length_size,
                              std::uint32_t offset_size, std::uint32_t num_threads);

// One object array of str from packed UTF-8 strings: string i is data[offsets[i]:offsets[i + 1]].
// Bytes that are not UTF-8 decode as surrogate escapes.
py_ref decode_strings(buffer_view<const std::int64_t, 1> offsets, buffer_view<const flag, 1> data);

// Raises OSError (EBADF) for a descriptor that is not open. Called before the watcher is
// installed: its socket pair would take a closed number, and the reads would then go to it.
void check_descriptor(std::int32_t fd);

// Raises, lock held, what a reading region left behind: KeyboardInterrupt, then EOFError,
// then OSError.
void raise_if_failed(const read_context& context);

}  // namespace quorix::hdf5
