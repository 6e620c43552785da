// quorix/hdf5/kernels/lzf.hpp: an LZF compressor for the lzf filter's chunks, the inverse of
// lzf_decode in filters.hpp. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorix::hdf5 {

// One per share: it holds its hash table between chunks.
class lzf_compressor {
public:
    lzf_compressor() : table_(TABLE_SIZE) {}

    // Compresses `in` into at most `capacity` bytes of `out`: runs of up to 32 literals behind a
    // control byte below 32, and back references of 3 to 264 bytes reaching at most 8192 bytes
    // back. Returns the stream's size, 0 when it does not fit.
    std::uint64_t compress(const std::byte* in, std::uint64_t size, std::byte* out,
                           std::uint64_t capacity) noexcept {
        std::fill(table_.begin(), table_.end(), NONE);  // no reference may reach a previous chunk
        std::uint64_t ip = 0, op = 0, literals = 0;  // literals: pending, ending at ip
        const auto byte = [&](std::uint64_t at) { return static_cast<unsigned>(in[at]); };
        // Writes the pending literals [ip - literals, ip); false when out of room.
        const auto flush = [&]() {
            std::uint64_t from = ip - literals;
            while (literals > 0) {
                const std::uint64_t run = std::min<std::uint64_t>(literals, MAX_LITERALS);
                if (run + 1 > capacity - op) return false;
                out[op++] = static_cast<std::byte>(run - 1);
                std::memcpy(out + op, in + from, run);
                op += run, from += run, literals -= run;
            }
            return true;
        };
        while (ip + MIN_MATCH <= size) {
            const std::uint32_t key = (byte(ip) << 16) | (byte(ip + 1) << 8) | byte(ip + 2);
            std::uint32_t& slot = table_[(key * 2654435761u) >> (32 - TABLE_BITS)];
            const std::uint64_t ref = slot;
            slot = static_cast<std::uint32_t>(ip);
            if (ref != NONE && ip - ref <= MAX_DISTANCE && std::memcmp(in + ref, in + ip, MIN_MATCH) == 0) {
                const std::uint64_t longest = std::min<std::uint64_t>(MAX_MATCH, size - ip);
                std::uint64_t length = MIN_MATCH;
                while (length < longest && in[ref + length] == in[ip + length]) ++length;
                if (!flush() || 3 > capacity - op) return 0;
                const std::uint64_t back = ip - ref - 1, coded = length - 2;
                if (coded < 7) {
                    out[op++] = static_cast<std::byte>((coded << 5) | (back >> 8));
                } else {
                    out[op++] = static_cast<std::byte>((7u << 5) | (back >> 8));
                    out[op++] = static_cast<std::byte>(coded - 7);
                }
                out[op++] = static_cast<std::byte>(back & 0xff);
                ip += length;
            } else {
                ++ip, ++literals;
            }
        }
        literals += size - ip;
        ip = size;
        return flush() ? op : 0;
    }

private:
    static constexpr std::uint32_t TABLE_BITS = 14, TABLE_SIZE = 1u << TABLE_BITS;
    static constexpr std::uint32_t NONE = UINT32_MAX;
    static constexpr std::uint64_t MIN_MATCH = 3, MAX_MATCH = 264, MAX_DISTANCE = 8192, MAX_LITERALS = 32;
    std::vector<std::uint32_t> table_;
};

}  // namespace quorix::hdf5
