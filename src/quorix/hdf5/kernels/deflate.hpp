// quorix/hdf5/kernels/deflate.hpp: the chunks of a C-ordered array cut out and compressed as the
// HDF5 deflate filter (zlib streams) or the lzf filter stores them, each chunk into a slot of its
// own, on a thread team.
// Plain C++; never includes Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>

#include "core/interrupt.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "hdf5/kernels/lzf.hpp"
#include "hdf5/messages.hpp"

#if QUORIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace quorix::hdf5 {

inline constexpr std::size_t MAX_CHUNK_RANK = 32;  // as HDF5 allows
inline constexpr std::uint32_t MAX_DEFLATE_LEVEL = 9;

#if QUORIX_HAVE_LIBDEFLATE
// A gzip level means zlib's level to HDF5, h5py and anndata. libdeflate's level of the same
// number compresses harder and takes longer; this is, per zlib level, the fastest libdeflate
// level that compresses count matrices (values, column indices) as well, within 1%.
inline constexpr int LIBDEFLATE_LEVEL_OF_ZLIB[MAX_DEFLATE_LEVEL + 1] = {0, 1, 1, 1, 2, 4, 7, 7, 9, 12};
#endif

// The most bytes a zlib stream of `size` input bytes can take at any level, as the deflater in
// use bounds it; a slot of this size never makes a chunk fail.
inline std::uint64_t deflate_bound(std::uint64_t size) noexcept {
#if QUORIX_HAVE_LIBDEFLATE
    return libdeflate_zlib_compress_bound(nullptr, static_cast<std::size_t>(size));
#else
    return compressBound(static_cast<uLong>(size));
#endif
}

// One deflater per share; it holds its tables between chunks.
class deflater {
public:
    // `level` is zlib's, 0 to 9.
    explicit deflater(std::uint32_t level) noexcept : level_(static_cast<int>(level)) {
#if QUORIX_HAVE_LIBDEFLATE
        state_ = libdeflate_alloc_compressor(LIBDEFLATE_LEVEL_OF_ZLIB[level]);
#endif
    }
    ~deflater() {
#if QUORIX_HAVE_LIBDEFLATE
        if (state_) libdeflate_free_compressor(state_);
#endif
    }
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;

    bool ready() const noexcept {
#if QUORIX_HAVE_LIBDEFLATE
        return state_ != nullptr;
#else
        return true;
#endif
    }

    // One zlib stream of `in` into at most `capacity` bytes of `out`; its size, 0 when it does
    // not fit.
    std::uint64_t compress(const std::byte* in, std::uint64_t size, std::byte* out,
                           std::uint64_t capacity) noexcept {
#if QUORIX_HAVE_LIBDEFLATE
        return libdeflate_zlib_compress(state_, in, size, out, capacity);
#else
        uLongf produced = static_cast<uLongf>(capacity);
        const int status = compress2(reinterpret_cast<Bytef*>(out), &produced,
                                     reinterpret_cast<const Bytef*>(in), static_cast<uLong>(size), level_);
        return status == Z_OK ? produced : 0;
#endif
    }

private:
    int level_;
#if QUORIX_HAVE_LIBDEFLATE
    libdeflate_compressor* state_ = nullptr;
#endif
};

// The chunk grid of a C-ordered array: `shape` and `chunk` in items, `rank` entries each.
struct chunk_grid {
    std::size_t rank = 0;
    std::uint64_t shape[MAX_CHUNK_RANK]{}, chunk[MAX_CHUNK_RANK]{}, counts[MAX_CHUNK_RANK]{};
    std::uint64_t item_size = 0;

    std::uint64_t chunk_bytes() const noexcept {
        std::uint64_t bytes = item_size;
        for (std::size_t d = 0; d < rank; ++d) bytes *= chunk[d];
        return bytes;
    }
    std::uint64_t num_chunks() const noexcept {
        std::uint64_t n = 1;
        for (std::size_t d = 0; d < rank; ++d) n *= counts[d];
        return n;
    }
};

// Where chunk `index` lies whole and in one piece in the array (every axis but the first
// spans the array, and the chunk does not pass its end), or null when it must be gathered.
inline const std::byte* chunk_in_place(const std::byte* source, const chunk_grid& grid,
                                       std::uint64_t index) noexcept {
    std::uint64_t row_bytes = grid.item_size;
    for (std::size_t d = 1; d < grid.rank; ++d) {
        if (grid.chunk[d] != grid.shape[d]) return nullptr;
        row_bytes *= grid.shape[d];
    }
    const std::uint64_t first_row = index * grid.chunk[0];
    if (first_row + grid.chunk[0] > grid.shape[0]) return nullptr;
    return source + first_row * row_bytes;
}

// Copies chunk `index` (row-major over the grid) of `source` into `out`, a whole chunk's bytes.
// HDF5 stores an edge chunk at full size: the part outside the array is the fill value, zero.
inline void gather_chunk(const std::byte* source, const chunk_grid& grid, std::uint64_t index,
                         std::byte* out) noexcept {
    const std::size_t rank = grid.rank, last = rank - 1;
    std::uint64_t origin[MAX_CHUNK_RANK], extent[MAX_CHUNK_RANK];
    bool partial = false;
    for (std::size_t d = rank; d-- > 0;) {
        origin[d] = (index % grid.counts[d]) * grid.chunk[d];
        index /= grid.counts[d];
        extent[d] = std::min(grid.chunk[d], grid.shape[d] - origin[d]);
        partial |= extent[d] != grid.chunk[d];
    }
    if (partial) std::memset(out, 0, grid.chunk_bytes());
    // Source strides in bytes, innermost first.
    std::uint64_t stride[MAX_CHUNK_RANK], out_stride[MAX_CHUNK_RANK];
    stride[last] = out_stride[last] = grid.item_size;
    for (std::size_t d = last; d-- > 0;) {
        stride[d] = stride[d + 1] * grid.shape[d + 1];
        out_stride[d] = out_stride[d + 1] * grid.chunk[d + 1];
    }
    const std::uint64_t run = extent[last] * grid.item_size;
    std::uint64_t position[MAX_CHUNK_RANK] = {};  // within the chunk, dimensions before the last
    for (;;) {
        std::uint64_t from = origin[last] * stride[last], to = 0;
        for (std::size_t d = 0; d < last; ++d) {
            from += (origin[d] + position[d]) * stride[d];
            to += position[d] * out_stride[d];
        }
        std::memcpy(out + to, source + from, run);
        std::size_t d = last;
        while (d > 0 && ++position[d - 1] == extent[d - 1]) position[--d] = 0;
        if (d == 0) return;
    }
}

// Compresses chunks first_chunk .. first_chunk + stored_sizes.size() - 1 of `source`: chunk k
// goes to slot k of `output` (slot_size bytes each, from its start), in at most `capacity`
// bytes, and its size to stored_sizes[k]. A chunk that does not fit is stored as it is, whole,
// when `raw_when_larger` (its size is then the chunk's), else it fails the call. make_codec()
// gives each share its codec, whose compress(in, size, out, capacity) returns the stream's size
// or 0. Chunks are handed out on demand, but each one's bytes depend only on the chunk and the
// codec, never on the team. Stops early, leaving the rest unwritten, when the channel sees
// Ctrl-C. Assumes the grid and slots were checked against the buffers.
template <class MakeCodec>
inline void compress_chunks(const std::byte* source, const chunk_grid& grid, std::uint64_t first_chunk,
                            std::byte* output, std::uint64_t slot_size, std::uint64_t capacity,
                            bool raw_when_larger, std::span<std::uint64_t> stored_sizes,
                            std::uint32_t num_threads, interrupt_channel& channel, MakeCodec&& make_codec) {
    const std::uint64_t chunk_bytes = grid.chunk_bytes(), num_chunks = stored_sizes.size();
    const std::uint32_t num_shares =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(team_size(num_threads), num_chunks));
    share_counter next;
    run_shares(num_shares, num_shares, [&](std::uint32_t) {
        auto codec = make_codec();
        owned_array<std::byte> scratch;
        next.for_each(static_cast<std::uint32_t>(num_chunks), [&](std::uint32_t k) {
            if (channel.poll()) return;
            const std::byte* chunk = chunk_in_place(source, grid, first_chunk + k);
            if (chunk == nullptr) {
                scratch.reserve(chunk_bytes);
                gather_chunk(source, grid, first_chunk + k, scratch.get());
                chunk = scratch.get();
            }
            std::byte* slot = output + k * slot_size;
            std::uint64_t size = codec->compress(chunk, chunk_bytes, slot, capacity);
            if (size == 0) {
                if (!raw_when_larger) throw std::length_error(messages::DEFLATE_NO_FIT);
                std::memcpy(slot, chunk, chunk_bytes);
                size = chunk_bytes;
            }
            stored_sizes[k] = size;
        });
    });
}

// Deflates at zlib's `level` into slots of deflate_bound(chunk_bytes) bytes or more.
inline void deflate_chunks(const std::byte* source, const chunk_grid& grid, std::uint64_t first_chunk,
                           std::uint32_t level, std::byte* output, std::uint64_t slot_size,
                           std::span<std::uint64_t> stored_sizes, std::uint32_t num_threads,
                           interrupt_channel& channel) {
    compress_chunks(source, grid, first_chunk, output, slot_size, slot_size, false, stored_sizes, num_threads,
                    channel, [&] {
                        auto codec = std::make_unique<deflater>(level);
                        if (!codec->ready()) throw std::bad_alloc();
                        return codec;
                    });
}

// LZF into slots of chunk_bytes bytes or more. As the lzf filter stores them, a chunk that LZF
// does not shrink is stored as it is: its size is then chunk_bytes, and HDF5 must be told that
// the filter was skipped.
inline void lzf_chunks(const std::byte* source, const chunk_grid& grid, std::uint64_t first_chunk,
                       std::byte* output, std::uint64_t slot_size, std::span<std::uint64_t> stored_sizes,
                       std::uint32_t num_threads, interrupt_channel& channel) {
    const std::uint64_t chunk_bytes = grid.chunk_bytes();
    compress_chunks(source, grid, first_chunk, output, slot_size, chunk_bytes - 1, true, stored_sizes, num_threads,
                    channel, [] { return std::make_unique<lzf_compressor>(); });
}

}  // namespace quorix::hdf5
