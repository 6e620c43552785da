// quorix/hdf5/deflate.hpp: deflate_chunks and lzf_chunks, the writing side of the hdf5 module: the
// chunks of an array compressed on a thread team into slots the caller then writes to the file.
#pragma once

#include "frame/buffer.hpp"
#include "frame/python.hpp"

#include <cstdint>

namespace quorix::hdf5 {

// Deflates chunks first_chunk .. first_chunk + len(stored_sizes) - 1 of `source` (the raw bytes
// of a C-ordered array of `shape` items of item_size bytes, cut in chunks of `chunk_shape`):
// chunk k into output[k * slot_size:], its size into stored_sizes[k]. Returns None.
py_ref deflate_chunks(buffer_view<const flag, 1> source, buffer_view<const std::uint64_t, 1> shape,
                      buffer_view<const std::uint64_t, 1> chunk_shape, std::uint64_t item_size,
                      std::uint64_t first_chunk, std::uint32_t level, buffer_view<flag, 1> output,
                      std::uint64_t slot_size, buffer_view<std::uint64_t, 1> stored_sizes,
                      std::uint32_t num_threads);

// The same with LZF, in slots of at least the chunk's bytes: a chunk that LZF does not shrink is
// stored as it is, and its size is then the chunk's.
py_ref lzf_chunks(buffer_view<const flag, 1> source, buffer_view<const std::uint64_t, 1> shape,
                  buffer_view<const std::uint64_t, 1> chunk_shape, std::uint64_t item_size,
                  std::uint64_t first_chunk, buffer_view<flag, 1> output, std::uint64_t slot_size,
                  buffer_view<std::uint64_t, 1> stored_sizes, std::uint32_t num_threads);

// The slot size that no chunk of chunk_bytes bytes can overflow.
py_ref deflate_slot_size(std::uint64_t chunk_bytes);

}  // namespace quorix::hdf5
