// quorix/hdf5/chunks.cpp: read_chunks. Checks the table with the interpreter lock held, runs the
// chunk region without it, and turns its outcome into exceptions.
#include "hdf5/chunks.hpp"

#include "frame/errors.hpp"
#include "frame/watcher.hpp"
#include "hdf5/kernels/chunks.hpp"
#include "hdf5/kernels/plan.hpp"
#include "hdf5/messages.hpp"
#include "hdf5/read.hpp"

#include <atomic>
#include <vector>

namespace quorix::hdf5 {

// Everything that can be refused is refused before the region starts, because read_chunk_table
// builds pointers from the table's values without testing them again. The shares report trouble
// through three objects, context, errors and corrupt, which are turned into exceptions once they
// have all finished.
py_ref read_chunks(std::int32_t fd, buffer_view<const std::uint64_t, 2> chunk_table, list_arg destinations,
                   buffer_view<const std::uint64_t, 1> chunk_thread_boundaries, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    const std::uint64_t num_chunks = chunk_table.extent(0);
    // A table with no rows passes whatever its column count, and the region is then skipped.
    if (num_chunks > 0 && chunk_table.extent(1) != NUM_CHUNK_COLUMNS)
        throw std::invalid_argument(messages::CHUNK_TABLE_COLUMNS);
    const std::span<const std::uint64_t> boundaries{chunk_thread_boundaries.data(),
                                                    chunk_thread_boundaries.size()};
    check_request(num_threads, 8, 8, boundaries, num_chunks, {}, {});
    if (destinations.is_none()) throw type_failure(messages::DESTINATIONS_NONE);
    const writable_arrays targets = take_writable_arrays(
        destinations, static_cast<std::size_t>(destinations.size()), messages::DESTINATION_OBJECTS);
    const std::vector<std::uint64_t> target_sizes(targets.byte_counts.begin(), targets.byte_counts.end());
    check_descriptor(fd);
    // Rows lie end to end, 11 values each, so 3 chunks give a span of 33.
    const std::span<const std::uint64_t> table{chunk_table.data(), num_chunks * NUM_CHUNK_COLUMNS};
    check_chunk_table(table, num_chunks, target_sizes, regular_file_size(fd));

    interrupt_channel channel;
    read_context context(fd, num_threads, channel);
    std::atomic<bool> corrupt{false};
    first_error errors;
    return watched(main_thread, channel, [&] {
        if (num_chunks > 0) {
            // The lock is back at the end of this block, before exceptions are raised or None is
            // borrowed.
            gil_release nogil;
            read_chunk_table(context, table, targets.destinations, boundaries, corrupt, errors);
        }
        // A read failure or interrupt in the context outranks a corrupt chunk seen by another
        // share.
        raise_if_failed(context);
        errors.rethrow_if_any();
        if (corrupt.load()) throw std::invalid_argument(messages::CHUNK_CORRUPT);
        return py_ref::borrow(Py_None);
    });
}

}  // namespace quorix::hdf5
