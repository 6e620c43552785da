// quorix/text/kernels/gzip.hpp: a whole gzip file (one member or several) inflated into one
// buffer on the calling thread, through libdeflate where the build has it, else zlib.
// Plain C++; never includes Python.h.
#pragma once

#include <sys/mman.h>

#include "core/failure.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if QUORIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace quorix::text {

struct malloc_deleter {
    void operator()(unsigned char* memory) const noexcept { std::free(memory); }
};
using malloc_buffer = std::unique_ptr<unsigned char, malloc_deleter>;

// Memory from malloc that can grow without copying its pages (glibc remaps large blocks).
class growing_buffer {
    // Fresh memory faults in several times faster in huge pages, as owned_array asks for them.
    static void advise_huge_pages(void* memory, std::size_t bytes) noexcept {
        constexpr std::uintptr_t PAGE = 4096;
        if (bytes < (std::size_t{4} << 20)) return;
        const auto address = reinterpret_cast<std::uintptr_t>(memory);
        const std::uintptr_t begin = (address + PAGE - 1) & ~(PAGE - 1), end = (address + bytes) & ~(PAGE - 1);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }

public:
    void resize(std::size_t capacity) {
        const std::size_t bytes = std::max<std::size_t>(capacity, 1);
        void* memory = std::realloc(memory_.get(), bytes);
        if (!memory) throw std::bad_alloc();
        memory_.release();
        memory_.reset(static_cast<unsigned char*>(memory));
        capacity_ = capacity;
        advise_huge_pages(memory, bytes);
    }
    unsigned char* data() const noexcept { return memory_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }
    malloc_buffer release() noexcept { return std::move(memory_); }

private:
    malloc_buffer memory_;
    std::size_t capacity_ = 0;
};

struct inflated {
    malloc_buffer data;
    std::size_t size;
};

namespace detail {

inline constexpr std::size_t GZIP_MIN_MEMBER = 18;  // 10-byte header, empty stream, 8-byte trailer
inline constexpr std::size_t FOUR_GIB = std::size_t{1} << 32;
inline constexpr std::size_t MAX_RATIO = 1032;

inline bool gzip_signature(const unsigned char* at, std::size_t left) noexcept {
    return left >= 2 && at[0] == 0x1f && at[1] == 0x8b;
}

// Whether only zero padding is left, which some writers append after the last member.
inline bool only_zeros(const unsigned char* at, std::size_t left) noexcept {
    return std::all_of(at, at + left, [](unsigned char c) { return c == 0; });
}

}  // namespace detail

// The gzip file in[0, size) inflated. The last member's trailer gives its size modulo 4 GiB, so a
// single member under 4 GiB inflates in one pass; each larger one costs one more pass per 4 GiB.
inline inflated inflate_gzip(const unsigned char* in, std::size_t size) {
    using namespace detail;
    if (size < GZIP_MIN_MEMBER) throw_value_error(messages::gzip_too_short, size);
    if (!gzip_signature(in, size)) throw_value_error("%s", messages::not_gzip);
    std::uint32_t last_size;
    std::memcpy(&last_size, in + size - 4, 4);
    // Deflate expands at most 1032-fold: more output than that is a damaged stream, not data.
    const std::size_t most = size * MAX_RATIO + (1 << 16);
    growing_buffer out;
    out.resize(std::min<std::size_t>(std::max<std::size_t>(last_size, 1 << 16), most));
    std::size_t produced = 0, position = 0;
#if QUORIX_HAVE_LIBDEFLATE
    struct decompressor_free {
        void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, decompressor_free> state(libdeflate_alloc_decompressor());
    if (!state) throw std::bad_alloc();
    while (position < size) {
        if (position > 0 && only_zeros(in + position, size - position)) break;
        if (!gzip_signature(in + position, size - position)) throw_value_error(messages::gzip_trailing, position);
        for (;;) {
            std::size_t used = 0, written = 0;
            const libdeflate_result result = libdeflate_gzip_decompress_ex(
                state.get(), in + position, size - position, out.data() + produced, out.capacity() - produced, &used,
                &written);
            if (result == LIBDEFLATE_INSUFFICIENT_SPACE && out.capacity() < most) {
                out.resize(std::min(out.capacity() + FOUR_GIB, most));
                continue;
            }
            if (result != LIBDEFLATE_SUCCESS) throw_value_error(messages::gzip_corrupt, position);
            position += used;
            produced += written;
            break;
        }
    }
#else
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    struct stream_end {
        z_stream* s;
        ~stream_end() { inflateEnd(s); }
    } ending{&stream};
    while (position < size) {
        if (position > 0 && only_zeros(in + position, size - position)) break;
        if (!gzip_signature(in + position, size - position)) throw_value_error(messages::gzip_trailing, position);
        inflateReset(&stream);
        const std::size_t member = position;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (produced == out.capacity()) {
                if (out.capacity() >= most) throw_value_error(messages::gzip_corrupt, member);
                out.resize(std::min(out.capacity() * 2, most));
            }
            // zlib counts in 32-bit words: feed and drain in pieces.
            const std::size_t in_piece = std::min<std::size_t>(size - position, UINT32_MAX);
            const std::size_t out_piece = std::min<std::size_t>(out.capacity() - produced, UINT32_MAX);
            stream.next_in = const_cast<Bytef*>(in + position);
            stream.avail_in = static_cast<uInt>(in_piece);
            stream.next_out = out.data() + produced;
            stream.avail_out = static_cast<uInt>(out_piece);
            status = ::inflate(&stream, Z_NO_FLUSH);
            position += in_piece - stream.avail_in;
            produced += out_piece - stream.avail_out;
            const bool stalled = status == Z_BUF_ERROR && stream.avail_out != 0;
            if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) || stalled)
                throw_value_error(messages::gzip_corrupt, member);
        }
    }
#endif
    // Give back what the size guesses left unused.
    out.resize(produced);
    return {out.release(), produced};
}

}  // namespace quorix::text
