// quorix/hdf5/kernels/filters.hpp: undoing the filters of a stored chunk: inflate (zlib
// streams, through libdeflate where the build has it, else zlib), LZF and byte shuffle.
// Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if QUORIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace quorix::hdf5 {

// One inflater per share; it holds its tables between chunks.
class inflater {
public:
    inflater() noexcept {
#if QUORIX_HAVE_LIBDEFLATE
        state_ = libdeflate_alloc_decompressor();
#endif
    }
    ~inflater() {
#if QUORIX_HAVE_LIBDEFLATE
        if (state_) libdeflate_free_decompressor(state_);
#endif
    }
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;

    bool ready() const noexcept {
#if QUORIX_HAVE_LIBDEFLATE
        return state_ != nullptr;
#else
        return true;
#endif
    }

    // Inflates one zlib stream of `in_size` bytes into exactly `out_size` bytes; false when the
    // stream is corrupt or does not fill the output exactly.
    bool inflate(const std::byte* in, std::uint64_t in_size, std::byte* out,
                 std::uint64_t out_size) noexcept {
#if QUORIX_HAVE_LIBDEFLATE
        std::size_t produced = 0;
        const libdeflate_result result =
            libdeflate_zlib_decompress(state_, in, in_size, out, out_size, &produced);
        return result == LIBDEFLATE_SUCCESS && produced == out_size;
#else
        z_stream stream{};
        if (inflateInit(&stream) != Z_OK) return false;
        bool ok = true;
        std::uint64_t consumed = 0, produced = 0;
        int status = Z_OK;
        // zlib counts in 32-bit words: feed and drain in pieces.
        while (ok && status != Z_STREAM_END) {
            const std::uint64_t in_piece = std::min<std::uint64_t>(in_size - consumed, UINT32_MAX);
            const std::uint64_t out_piece = std::min<std::uint64_t>(out_size - produced, UINT32_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in + consumed));
            stream.avail_in = static_cast<uInt>(in_piece);
            stream.next_out = reinterpret_cast<Bytef*>(out + produced);
            stream.avail_out = static_cast<uInt>(out_piece);
            status = ::inflate(&stream, Z_NO_FLUSH);
            consumed += in_piece - stream.avail_in;
            produced += out_piece - stream.avail_out;
            if (status != Z_OK && status != Z_STREAM_END) ok = false;
            else if (status == Z_OK && stream.avail_in == in_piece && stream.avail_out == out_piece)
                ok = false;  // no progress: truncated input or no room left
        }
        inflateEnd(&stream);
        return ok && produced == out_size;
#endif
    }

private:
#if QUORIX_HAVE_LIBDEFLATE
    libdeflate_decompressor* state_ = nullptr;
#endif
};

// LZF as its filter stores it: literal runs (control < 32: control + 1 bytes follow) and
// back references (length control >> 5, 7 meaning one more length byte; offset from the low
// five bits and the next byte). False when the stream reaches outside its input or output, or
// does not fill the output exactly.
inline bool lzf_decode(const std::byte* in, std::uint64_t in_size, std::byte* out,
                       std::uint64_t out_size) noexcept {
    std::uint64_t ip = 0, op = 0;
    while (ip < in_size) {
        const unsigned control = static_cast<unsigned>(in[ip++]);
        if (control < 32) {
            const std::uint64_t length = control + 1;
            if (length > in_size - ip || length > out_size - op) return false;
            std::memcpy(out + op, in + ip, length);
            ip += length, op += length;
            continue;
        }
        std::uint64_t length = control >> 5;
        if (length == 7) {
            if (ip >= in_size) return false;
            length += static_cast<unsigned>(in[ip++]);
        }
        length += 2;
        if (ip >= in_size) return false;
        const std::uint64_t back = ((std::uint64_t{control} & 0x1f) << 8) + static_cast<unsigned>(in[ip++]) + 1;
        if (back > op || length > out_size - op) return false;
        // The source may overlap what is being written: byte by byte.
        for (std::uint64_t k = 0; k < length; ++k, ++op) out[op] = out[op - back];
    }
    return op == out_size;
}

template <std::uint32_t ItemSize>
inline void unshuffle_items(const std::byte* in, std::byte* out, std::uint64_t num_items) noexcept {
    for (std::uint64_t i = 0; i < num_items; ++i)
        for (std::uint32_t b = 0; b < ItemSize; ++b) out[i * ItemSize + b] = in[b * num_items + i];
}

// Undoes the shuffle filter: byte b of item i was stored at b * num_items + i. Bytes past the
// last whole item were stored as they are.
inline void unshuffle(const std::byte* in, std::byte* out, std::uint64_t size,
                      std::uint32_t item_size) noexcept {
    if (item_size <= 1) {
        std::memcpy(out, in, size);
        return;
    }
    const std::uint64_t num_items = size / item_size;
    switch (item_size) {
        case 2: unshuffle_items<2>(in, out, num_items); break;
        case 4: unshuffle_items<4>(in, out, num_items); break;
        case 8: unshuffle_items<8>(in, out, num_items); break;
        default:
            for (std::uint64_t i = 0; i < num_items; ++i)
                for (std::uint32_t b = 0; b < item_size; ++b)
                    out[i * item_size + b] = in[b * num_items + i];
    }
    const std::uint64_t whole = num_items * item_size;
    std::memcpy(out + whole, in + whole, size - whole);
}

}  // namespace quorix::hdf5
