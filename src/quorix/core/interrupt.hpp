// quorix/core/interrupt.hpp: the worker side of the interrupt watcher (a non-blocking poll of
// the socket the interpreter's signal wake-up writes to). Plain POSIX; never includes Python.h.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>

namespace quorix {

// Shared by the workers of one call. read_fd is -1 when nothing is watched.
struct interrupt_channel {
    int read_fd = -1;
    std::atomic<int> interrupted{0};
    // Every byte taken from the pair, by signal number: they belong to whoever had the wake-up
    // descriptor before the call (an event loop, say), and are handed on when the watcher goes.
    std::array<std::atomic<std::uint32_t>, 256> received{};

    // Takes the bytes waiting in the pair, stopping at Ctrl-C. Other signals do not interrupt,
    // and reading past them keeps a Ctrl-C behind a burst of them from waiting many polls.
    // True once any worker has seen Ctrl-C.
    bool poll() noexcept {
        if (read_fd >= 0) {
            unsigned char signal_byte;
            while (!seen() && ::recv(read_fd, &signal_byte, 1, 0) > 0) {
                received[signal_byte].fetch_add(1, std::memory_order_relaxed);
                if (signal_byte == SIGINT) interrupted.fetch_or(1, std::memory_order_relaxed);
            }
        }
        return seen();
    }
    bool seen() const noexcept { return interrupted.load(std::memory_order_relaxed) != 0; }
};

}  // namespace quorix
