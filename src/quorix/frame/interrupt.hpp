// quorix/frame/interrupt.hpp: the worker side of the interrupt watcher (a non-blocking poll of
// the socket the interpreter's signal wake-up writes to). Plain POSIX; never includes Python.h.
#pragma once

#include <sys/socket.h>

#include <atomic>

namespace quorix {

// Shared by the workers of one call. read_fd is -1 when nothing is watched.
struct interrupt_channel {
    int read_fd = -1;
    std::atomic<int> interrupted{0};

    // One non-blocking one-byte receive; true once any worker has seen a byte.
    bool poll() noexcept {
        if (read_fd >= 0) {
            char signal_byte;
            if (::recv(read_fd, &signal_byte, 1, 0) > 0)
                interrupted.fetch_or(1, std::memory_order_relaxed);
        }
        return interrupted.load(std::memory_order_relaxed) != 0;
    }
    bool seen() const noexcept { return interrupted.load(std::memory_order_relaxed) != 0; }
};

}  // namespace quorix
