// quorix/hdf5/kernels/superblock.hpp: where a file's HDF5 data begins. A file may start with a
// user block of 512 bytes or a larger power of two; the addresses stored inside the file are
// relative to the superblock that follows it. Plain POSIX and C++; never includes Python.h.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "hdf5/kernels/pread.hpp"

namespace quorix::hdf5 {

inline constexpr unsigned char SUPERBLOCK_SIGNATURE[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// The file offset of the superblock: the first of 0, 512, 1024, 2048, ... holding the signature,
// 0 when none does (a file without one has nothing to rebase). The offset, rather than the
// stored base address field, is what addresses are relative to: files moved behind a user block
// after writing keep a stale field, and readers rebase them on the signature's place. A read
// that fails, or ends early within `file_size`, leaves its error number (END_OF_FILE for the
// latter) in `error` and gives nothing.
inline std::optional<std::uint64_t> find_base_address(int fd, std::uint64_t file_size,
                                                      std::atomic<std::int32_t>& error) noexcept {
    unsigned char head[sizeof SUPERBLOCK_SIGNATURE];
    for (std::uint64_t at = 0; at + sizeof head <= file_size; at = at == 0 ? 512 : at * 2) {
        ssize_t got;
        do {
            got = ::pread(fd, head, sizeof head, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error.exchange(errno, std::memory_order_relaxed);
            return std::nullopt;
        }
        if (got != static_cast<ssize_t>(sizeof head)) {
            error.exchange(END_OF_FILE, std::memory_order_relaxed);
            return std::nullopt;
        }
        if (std::memcmp(head, SUPERBLOCK_SIGNATURE, sizeof head) == 0) return at;
        if (at > UINT64_MAX / 2) break;
    }
    return 0;
}

// A stored address made absolute. 0 stays 0 ("no object"); an address that would pass 2^64
// saturates, which lies past the end of any file.
inline std::uint64_t rebased(std::uint64_t address, std::uint64_t base_address) noexcept {
    if (address == 0) return 0;
    return address > UINT64_MAX - base_address ? UINT64_MAX : address + base_address;
}

}  // namespace quorix::hdf5
