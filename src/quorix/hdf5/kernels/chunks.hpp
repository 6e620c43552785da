// quorix/hdf5/kernels/chunks.hpp: the chunk region of read_chunks. Each share reads its chunks,
// undoes their filters and puts the wanted part of each straight into its destination.
// Never includes Python.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "hdf5/kernels/filters.hpp"
#include "hdf5/kernels/global_heap.hpp"
#include "hdf5/kernels/pread.hpp"
#include "hdf5/messages.hpp"

namespace quorix::hdf5 {

// Columns of one row of the chunk table; io/_plan.py names the same list, in this order.
enum chunk_column : std::size_t {
    CHUNK_FILE_OFFSET,         // where the stored chunk starts in the file
    CHUNK_STORED_SIZE,         // its size in the file, after filters
    CHUNK_DESTINATION,         // first byte the chunk fills, counted from its target's start
    CHUNK_DECODED_SIZE,        // the whole chunk's size once its filters are undone
    CHUNK_SOURCE_OFFSET,       // first wanted byte within the decoded chunk
    CHUNK_ROW_BYTES,           // wanted bytes per row
    CHUNK_NUM_ROWS,            // wanted rows
    CHUNK_SOURCE_STRIDE,       // bytes between rows in the decoded chunk
    CHUNK_DESTINATION_STRIDE,  // bytes between rows in the destination
    CHUNK_STEPS,               // CHUNK_INFLATE | CHUNK_LZF | CHUNK_SHUFFLE, item size << 8
    CHUNK_TARGET,              // which destination array the chunk fills
    NUM_CHUNK_COLUMNS
};

inline constexpr std::uint64_t CHUNK_INFLATE = 1, CHUNK_LZF = 2, CHUNK_SHUFFLE = 4;
inline constexpr std::uint64_t CHUNK_KNOWN_STEPS = CHUNK_INFLATE | CHUNK_LZF | CHUNK_SHUFFLE;

struct chunk_row {
    std::uint64_t file_offset, stored_size, destination, decoded_size, source_offset, row_bytes,
        num_rows, source_stride, destination_stride, steps, target;

    std::uint64_t item_size() const noexcept { return steps >> 8; }
    bool compressed() const noexcept { return steps & (CHUNK_INFLATE | CHUNK_LZF); }
    // The wanted part is the whole decoded chunk, in the same order: it can be decoded in place.
    bool whole() const noexcept {
        return source_offset == 0 && row_bytes * num_rows == decoded_size &&
               (num_rows == 1 || (source_stride == row_bytes && destination_stride == row_bytes));
    }
};

// Largest stored size a compressed chunk may have: zlib's worst expansion of incompressible
// data is far below this, and LZF stores nothing larger than its input.
inline std::uint64_t max_compressed_size(std::uint64_t decoded) noexcept {
    return decoded > (UINT64_MAX - 4096) / 2 ? UINT64_MAX : decoded + decoded / 8 + 4096;
}

// Whether [offset, offset + (num_rows - 1) * stride + row_bytes) lies within `size` bytes;
// computed so that nothing wraps. Empty parts fit anywhere.
inline bool rows_fit(std::uint64_t offset, std::uint64_t row_bytes, std::uint64_t num_rows,
                     std::uint64_t stride, std::uint64_t size) noexcept {
    if (num_rows == 0 || row_bytes == 0) return true;
    if (offset > size || row_bytes > size - offset) return false;
    return num_rows == 1 || (stride != 0 && (num_rows - 1) <= (size - offset - row_bytes) / stride);
}

// Refuses a table whose rows could make a share read or write outside its scratch buffers or
// its destination arrays: every wanted row must lie inside the decoded chunk and inside its
// target, and every stored chunk inside the file (when its size is known), so that no buffer
// is sized from one stored field alone. `target_sizes` are the destination arrays' byte sizes.
inline void check_chunk_table(std::span<const std::uint64_t> table, std::uint64_t num_chunks,
                              std::span<const std::uint64_t> target_sizes,
                              std::optional<std::uint64_t> file_size) {
    for (std::uint64_t j = 0; j < num_chunks; ++j) {
        const std::uint64_t* r = table.data() + j * NUM_CHUNK_COLUMNS;
        const std::uint64_t decoded = r[CHUNK_DECODED_SIZE], offset = r[CHUNK_SOURCE_OFFSET];
        const std::uint64_t row_bytes = r[CHUNK_ROW_BYTES], num_rows = r[CHUNK_NUM_ROWS];
        const std::uint64_t stride = r[CHUNK_SOURCE_STRIDE], steps = r[CHUNK_STEPS];
        const std::uint64_t stored = r[CHUNK_STORED_SIZE];
        if ((steps & 0xff & ~CHUNK_KNOWN_STEPS) || ((steps & CHUNK_INFLATE) && (steps & CHUNK_LZF)))
            throw std::invalid_argument(messages::CHUNK_STEPS_UNKNOWN);
        const bool compressed = steps & (CHUNK_INFLATE | CHUNK_LZF);
        if (!compressed && stored != decoded)
            throw std::invalid_argument(messages::CHUNK_SIZE_MISMATCH);
        if (r[CHUNK_TARGET] >= target_sizes.size())
            throw std::invalid_argument(messages::CHUNK_TARGET_MISSING);
        if (num_rows == 0 || row_bytes == 0) continue;
        if (!rows_fit(offset, row_bytes, num_rows, stride, decoded))
            throw std::invalid_argument(messages::CHUNK_ROWS_OUTSIDE);
        if (!rows_fit(r[CHUNK_DESTINATION], row_bytes, num_rows, r[CHUNK_DESTINATION_STRIDE],
                      target_sizes[r[CHUNK_TARGET]]))
            throw std::invalid_argument(messages::CHUNK_OUTSIDE_TARGET);
        if (compressed && stored > max_compressed_size(decoded))
            throw std::invalid_argument(messages::CHUNK_CORRUPT);
        if (file_size && (r[CHUNK_FILE_OFFSET] > *file_size || stored > *file_size - r[CHUNK_FILE_OFFSET]))
            throw std::invalid_argument(messages::CHUNK_PAST_END);
    }
}

// Per share: the stored bytes of a compressed chunk, the decoded chunk when it cannot be decoded
// in place, and the unshuffled chunk when only part of it is wanted. `ready` is the decoded
// chunk last left in scratch, for the next row when it takes another part of the same chunk.
struct chunk_scratch {
    // Each allocated on first use at the size of the share's largest chunk.
    owned_array<std::byte> stored, decoded, unshuffled;
    const std::byte* ready = nullptr;
    std::uint64_t ready_offset = 0, ready_stored = 0, ready_decoded = 0, ready_steps = 0;

    bool holds(const chunk_row& row) const noexcept {
        return ready != nullptr && ready_offset == row.file_offset && ready_stored == row.stored_size &&
               ready_decoded == row.decoded_size && ready_steps == row.steps;
    }
    void keep(const chunk_row& row, const std::byte* decoded) noexcept {
        ready = decoded;
        ready_offset = row.file_offset, ready_stored = row.stored_size;
        ready_decoded = row.decoded_size, ready_steps = row.steps;
    }
};

// Copies the wanted rows of a decoded chunk to `to`, the row's first destination byte.
inline void copy_rows(const std::byte* decoded, const chunk_row& row, std::byte* to) noexcept {
    const std::byte* from = decoded + row.source_offset;
    for (std::uint64_t r = 0; r < row.num_rows; ++r)
        std::memcpy(to + r * row.destination_stride, from + r * row.source_stride, row.row_bytes);
}

// Reads, decodes and places one chunk. False when the share must stop: the context reports a
// failed read or an interrupt, otherwise the chunk was corrupt.
inline bool read_one_chunk(read_context& context, const chunk_row& row, std::byte* destination,
                           chunk_scratch& scratch, inflater& inflate, std::uint64_t max_stored,
                           std::uint64_t max_decoded) {
    if (row.num_rows == 0 || row.row_bytes == 0) return true;
    const bool shuffled = row.steps & CHUNK_SHUFFLE;
    if (scratch.holds(row)) {
        copy_rows(scratch.ready, row, destination);
        return true;
    }
    scratch.ready = nullptr;  // the buffers are about to change
    if (!row.compressed() && !shuffled && row.whole())
        return context.read(destination, row.stored_size, row.file_offset);

    const std::byte* stored;
    if (row.compressed()) {
        scratch.stored.reserve(max_stored);
        if (!context.read(scratch.stored.get(), row.stored_size, row.file_offset)) return false;
        stored = scratch.stored.get();
    } else {
        // Raw but shuffled or partly wanted: the stored bytes are the decoded chunk.
        scratch.decoded.reserve(max_decoded);
        if (!context.read(scratch.decoded.get(), row.stored_size, row.file_offset)) return false;
        stored = nullptr;
    }

    // Decoded straight into place when nothing else is left to do.
    const bool in_place = row.whole() && !shuffled;
    std::byte* decoded = in_place ? destination : nullptr;
    if (row.compressed()) {
        if (!in_place) {
            scratch.decoded.reserve(max_decoded);
            decoded = scratch.decoded.get();
        }
        const bool ok = (row.steps & CHUNK_INFLATE)
                            ? inflate.inflate(stored, row.stored_size, decoded, row.decoded_size)
                            : lzf_decode(stored, row.stored_size, decoded, row.decoded_size);
        if (!ok) return false;
        if (in_place) return true;
    } else {
        decoded = scratch.decoded.get();
    }
    const auto item_size = static_cast<std::uint32_t>(row.item_size());
    if (shuffled) {
        // The chunk is still in cache: the shuffle is undone on its way to the destination.
        if (row.whole()) {
            unshuffle(decoded, destination, row.decoded_size, item_size);
            return true;
        }
        scratch.unshuffled.reserve(max_decoded);
        unshuffle(decoded, scratch.unshuffled.get(), row.decoded_size, item_size);
        decoded = scratch.unshuffled.get();
    }
    scratch.keep(row, decoded);
    copy_rows(decoded, row, destination);
    return true;
}

// One parallel region over the shares given by `boundaries`, on a table that passed
// check_chunk_table against `targets` (each row's destination counts from its target). A corrupt
// chunk sets `corrupt` and stops its share; read failures and interrupts go through the context
// as in every region.
inline void read_chunk_table(read_context& context, std::span<const std::uint64_t> table,
                             std::span<std::byte* const> targets,
                             std::span<const std::uint64_t> boundaries, std::atomic<bool>& corrupt,
                             first_error& errors) {
    const std::uint32_t num_shares = context.num_threads;
    run_shares(num_shares, [&](std::uint32_t share) {
        errors.run([&] {
            if (context.stopped() || corrupt.load(std::memory_order_relaxed)) return;
            const std::uint64_t begin = boundaries[share], end = boundaries[share + 1];
            if (begin == end) return;
            std::uint64_t max_stored = 0, max_decoded = 0;
            for (std::uint64_t j = begin; j < end; ++j) {
                const std::uint64_t* r = table.data() + j * NUM_CHUNK_COLUMNS;
                if (r[CHUNK_NUM_ROWS] == 0 || r[CHUNK_ROW_BYTES] == 0) continue;  // never read
                max_stored = std::max(max_stored, r[CHUNK_STORED_SIZE]);
                max_decoded = std::max(max_decoded, r[CHUNK_DECODED_SIZE]);
            }
            chunk_scratch scratch;
            inflater inflate;
            if (!inflate.ready()) throw std::bad_alloc();
            for (std::uint64_t j = begin; j < end; ++j) {
                chunk_row row;
                std::memcpy(&row, table.data() + j * NUM_CHUNK_COLUMNS, sizeof row);
                if (row.num_rows == 0 || row.row_bytes == 0) continue;  // unchecked: no pointer into the target
                if (!read_one_chunk(context, row, targets[row.target] + row.destination, scratch,
                                    inflate, max_stored, max_decoded)) {
                    if (!context.stopped()) corrupt.store(true, std::memory_order_relaxed);
                    return;
                }
                if (corrupt.load(std::memory_order_relaxed)) return;
            }
        });
    });
}

}  // namespace quorix::hdf5
