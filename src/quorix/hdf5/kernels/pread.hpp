// quorix/hdf5/kernels/pread.hpp: pread_all, the one way bytes come out of the file. Exact
// ranges in bounded pieces, transient errors retried, a definite failure left in a word shared
// by the threads of a call. Plain POSIX and C++; never includes Python.h.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/interrupt.hpp"

namespace quorix::hdf5 {

// No system call reads more, so every thread polls the watcher at least once per piece.
inline constexpr std::uint64_t PIECE_SIZE = 33554432;
inline constexpr std::uint32_t MAX_EAGAIN_RETRIES = 50;
inline constexpr std::uint32_t MAX_EIO_RETRIES = 6;

// Value of the shared error word when the file ended before a requested range; any other
// non-zero value is the error number of a failed read.
inline constexpr std::int32_t END_OF_FILE = -1;

// Reads `count` bytes at file offset `offset` into `buf`. On return either all bytes are in
// `buf`, or `error` holds a failure (written by exchange, never read here), or the watcher has
// seen an interrupt; callers look at the watcher first. The retry counters span the whole call.
// Never allocates, never blocks on the interpreter, never throws.
inline void pread_all(int fd, std::byte* buf, std::uint64_t count, std::uint64_t offset,
                      std::atomic<std::int32_t>& error, interrupt_channel& watcher) noexcept {
    std::uint32_t num_eagain = 0, num_eio = 0;
    std::uint64_t total = 0;
    while (total < count) {
        const std::uint64_t wanted = count - total < PIECE_SIZE ? count - total : PIECE_SIZE;
        const ssize_t got = ::pread(fd, buf + total, wanted, static_cast<off_t>(offset + total));
        if (got > 0) {
            // The piece just read is not counted when an interrupt arrived meanwhile.
            if (watcher.poll()) return;
            total += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got == 0) {
            error.exchange(END_OF_FILE, std::memory_order_relaxed);
            return;
        }
        const int number = errno;
        if (number == EINTR) continue;
        if (number == EAGAIN && num_eagain < MAX_EAGAIN_RETRIES) {
            ::usleep(num_eagain * 1000 + 2000);  // 2 ms, 3 ms, ... 51 ms
            ++num_eagain;
            continue;
        }
        if (number == EIO && num_eio < MAX_EIO_RETRIES) {
            ++num_eio;
            ::usleep((10u << num_eio) * 1000);  // 20 ms, 40 ms, ... 640 ms
            continue;
        }
        error.exchange(number, std::memory_order_relaxed);
        return;
    }
}

// The length of the file behind `fd` when it is a regular file; nothing is known otherwise.
inline std::optional<std::uint64_t> regular_file_size(int fd) noexcept {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

// What every reading region of one call shares: the descriptor, the number of logical shares,
// the error word and the interrupt watcher's channel.
struct read_context {
    int fd;
    std::uint32_t num_threads;
    interrupt_channel& watcher;
    std::atomic<std::int32_t> error{0};

    read_context(int fd_, std::uint32_t num_threads_, interrupt_channel& watcher_) noexcept
        : fd(fd_), num_threads(num_threads_), watcher(watcher_) {}

    // True when the share may go on: nothing interrupted and no thread has failed. A range
    // ending beyond 2^64 lies past the end of any file.
    bool read(std::byte* buf, std::uint64_t count, std::uint64_t offset) noexcept {
        if (count > UINT64_MAX - offset) end_of_file();
        else pread_all(fd, buf, count, offset, error, watcher);
        return !stopped();
    }
    void end_of_file() noexcept { error.exchange(END_OF_FILE, std::memory_order_relaxed); }
    bool stopped() const noexcept {
        return watcher.seen() || error.load(std::memory_order_relaxed) != 0;
    }
};

}  // namespace quorix::hdf5
