// quorix/hdf5/chunks.hpp: read_chunks, the hdf5 module's second function: chunks of many
// datasets read, decoded (inflate or LZF, then shuffle) and placed by a thread team.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/python.hpp"

#include <cstdint>

namespace quorix::hdf5 {

// Fills every chunk's destination rows in place, in the arrays of `destinations` that the table
// names, at byte offsets the table gives and that are checked against each array's size (see
// kernels/chunks.hpp for the table's columns); returns None.
py_ref read_chunks(std::int32_t fd, buffer_view<const std::uint64_t, 2> chunk_table, list_arg destinations,
                   buffer_view<const std::uint64_t, 1> chunk_thread_boundaries, std::uint32_t num_threads);

}  // namespace quorix::hdf5
