// quorix/hdf5/deflate.cpp: deflate_chunks and lzf_chunks. Check the grid and the slots against the
// buffers with the interpreter lock held, then compress without it under the interrupt watcher.
#include "hdf5/deflate.hpp"

#include "frame/errors.hpp"
#include "frame/watcher.hpp"
#include "hdf5/kernels/deflate.hpp"
#include "hdf5/messages.hpp"

#include <limits>

namespace quorix::hdf5 {
namespace {

// a * b, or nothing when it passes 64 bits.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) noexcept {
    // The builtin stores the wrapped product even on overflow, so the result counts only when this
    // returns true.
    return !__builtin_mul_overflow(a, b, &product);
}

// Turns the caller's shapes into a chunk_grid and proves that its sizes fit. A 10 x 7 array of
// 8-byte items in 4 x 4 chunks gets counts 3 and 2, so 6 chunks of 128 bytes, and needs a source
// of 560 bytes.
chunk_grid make_grid(const buffer_view<const std::uint64_t, 1>& shape,
                     const buffer_view<const std::uint64_t, 1>& chunk_shape, std::uint64_t item_size,
                     std::uint64_t source_bytes) {
    chunk_grid grid;
    grid.rank = shape.size();
    // Comes before the loop, which indexes both shapes and the grid's arrays up to the rank.
    if (grid.rank == 0 || grid.rank > MAX_CHUNK_RANK || chunk_shape.size() != grid.rank)
        throw std::invalid_argument(messages::DEFLATE_RANK);
    // A zero here would make array_bytes 0 for any shape, and an empty source would then match it.
    if (item_size == 0) throw std::invalid_argument(messages::DEFLATE_ITEM_SIZE);
    grid.item_size = item_size;
    std::uint64_t array_bytes = item_size, chunk_bytes = item_size, num_chunks = 1;
    for (std::size_t d = 0; d < grid.rank; ++d) {
        grid.shape[d] = shape[d];
        grid.chunk[d] = chunk_shape[d];
        // Must precede the division below.
        if (grid.chunk[d] == 0) throw std::invalid_argument(messages::DEFLATE_CHUNK_ZERO);
        // Rounds up without adding to the extent first, which could wrap: 10 / 4 is 2, plus 1 for
        // the remainder.
        grid.counts[d] = grid.shape[d] / grid.chunk[d] + (grid.shape[d] % grid.chunk[d] != 0);
        // A zero extent is allowed and gives zero chunks. num_chunks is kept only to prove that
        // the product of the counts fits 64 bits.
        if (!multiply(array_bytes, grid.shape[d], array_bytes) ||
            !multiply(chunk_bytes, grid.chunk[d], chunk_bytes) ||
            !multiply(num_chunks, grid.counts[d], num_chunks))
            throw std::invalid_argument(messages::DEFLATE_TOO_LARGE);
    }
    if (array_bytes != source_bytes) throw std::invalid_argument(messages::DEFLATE_SOURCE_SIZE);
    if (chunk_bytes > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(messages::DEFLATE_TOO_LARGE);  // HDF5 chunks stay below 4 GiB
    return grid;
}

}  // namespace

// Uses the same bound that compress_call demands for deflate, so a slot of this size passes its
// check.
py_ref deflate_slot_size(std::uint64_t chunk_bytes) {
    return py_ref(check(PyLong_FromUnsignedLongLong(deflate_bound(chunk_bytes))));
}

namespace {

// The checks both codecs share, then `run(grid, count)` without the lock under the watcher.
template <class Run>
py_ref compress_call(const buffer_view<const flag, 1>& source, const buffer_view<const std::uint64_t, 1>& shape,
                     const buffer_view<const std::uint64_t, 1>& chunk_shape, std::uint64_t item_size,
                     std::uint64_t first_chunk, const buffer_view<flag, 1>& output, std::uint64_t slot_size,
                     std::uint64_t least_slot_size_of_chunk(std::uint64_t), const char* slot_small,
                     const buffer_view<std::uint64_t, 1>& stored_sizes, Run&& run) {
    const bool main_thread = on_main_thread();
    // Ties the shape to the source's exact byte count before anything else relies on the grid.
    const chunk_grid grid = make_grid(shape, chunk_shape, item_size, source.size());
    const std::uint64_t count = stored_sizes.size(), num_chunks = grid.num_chunks();
    // Subtracts instead of adding, since first_chunk + count could wrap. With 6 chunks,
    // first_chunk 4 takes a count of up to 2, and first_chunk 6 only a count of 0.
    if (first_chunk > num_chunks || count > num_chunks - first_chunk)
        throw std::invalid_argument(messages::DEFLATE_CHUNKS_OUTSIDE);
    if (count > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(messages::DEFLATE_TOO_LARGE);
    // The least size follows from a full chunk, even if the call covers only chunks cut short by
    // the array's edge.
    if (slot_size < least_slot_size_of_chunk(grid.chunk_bytes())) throw std::invalid_argument(slot_small);
    std::uint64_t output_bytes;
    // Slots are counted from the start of output, not from first_chunk: 3 slots of 200 bytes need
    // 600. A larger output is accepted.
    if (!multiply(count, slot_size, output_bytes) || output_bytes > output.size())
        throw std::invalid_argument(messages::DEFLATE_OUTPUT_SMALL);
    // Placed after the checks, so bad arguments raise even when there is nothing to compress.
    if (count == 0) return py_ref::borrow(Py_None);

    interrupt_channel channel;
    return watched(main_thread, channel, [&] {
        {
            // The inner block ends the release before the channel is examined and None is
            // borrowed.
            gil_release nogil;
            run(grid, std::span<std::uint64_t>{stored_sizes.data(), count}, channel);
        }
        // run hands back no status, so the channel is what tells an interrupted call from a
        // finished one; without this, None would be returned for slots that may be incomplete.
        if (channel.seen()) throw interrupted{};
        return py_ref::borrow(Py_None);
    });
}

// Gives LZF the least slot size in the form compress_call expects: a chunk stored unshrunk takes
// exactly its own size.
std::uint64_t whole_chunk(std::uint64_t chunk_bytes) { return chunk_bytes; }

}  // namespace

py_ref deflate_chunks(buffer_view<const flag, 1> source, buffer_view<const std::uint64_t, 1> shape,
                      buffer_view<const std::uint64_t, 1> chunk_shape, std::uint64_t item_size,
                      std::uint64_t first_chunk, std::uint32_t level, buffer_view<flag, 1> output,
                      std::uint64_t slot_size, buffer_view<std::uint64_t, 1> stored_sizes,
                      std::uint32_t num_threads) {
    // Tested here because compress_call knows nothing of levels.
    if (level > MAX_DEFLATE_LEVEL) throw std::invalid_argument(messages::DEFLATE_LEVEL);
    // Capturing by reference is sound because compress_call runs this before it returns, while the
    // arguments still live.
    auto compress = [&](const chunk_grid& grid, std::span<std::uint64_t> sizes, interrupt_channel& channel) {
        // The std::byte pointers and the grid select the kernel's overload of this name, not the
        // enclosing function.
        deflate_chunks(reinterpret_cast<const std::byte*>(source.data()), grid, first_chunk, level,
                       reinterpret_cast<std::byte*>(output.data()), slot_size, sizes, num_threads, channel);
    };
    return compress_call(source, shape, chunk_shape, item_size, first_chunk, output, slot_size, deflate_bound,
                         messages::DEFLATE_SLOT_SMALL, stored_sizes, compress);
}

py_ref lzf_chunks(buffer_view<const flag, 1> source, buffer_view<const std::uint64_t, 1> shape,
                  buffer_view<const std::uint64_t, 1> chunk_shape, std::uint64_t item_size,
                  std::uint64_t first_chunk, buffer_view<flag, 1> output, std::uint64_t slot_size,
                  buffer_view<std::uint64_t, 1> stored_sizes, std::uint32_t num_threads) {
    auto compress = [&](const chunk_grid& grid, std::span<std::uint64_t> sizes, interrupt_channel& channel) {
        lzf_chunks(reinterpret_cast<const std::byte*>(source.data()), grid, first_chunk,
                   reinterpret_cast<std::byte*>(output.data()), slot_size, sizes, num_threads, channel);
    };
    // Differs from deflate only in the slot rule and its message: for 128-byte chunks, slots of
    // 128 bytes are enough and 127 is refused.
    return compress_call(source, shape, chunk_shape, item_size, first_chunk, output, slot_size, whole_chunk,
                         messages::LZF_SLOT_SMALL, stored_sizes, compress);
}

}  // namespace quorix::hdf5
