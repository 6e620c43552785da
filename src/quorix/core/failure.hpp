// quorix/core/failure.hpp: failures that kernels and bindings find in the values they are given,
// worded where they are found. Plain C++, so kernels may include it; the frame's one translator
// turns them (std::invalid_argument into ValueError, ...) into exceptions at the edge of the call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quorix {

// Formats a printf-style message and throws it as std::invalid_argument. Kept out of line and
// cold so that the checks in hot loops cost a compare and a branch that is never taken.
[[noreturn, gnu::cold, gnu::noinline, gnu::format(printf, 1, 2)]] inline void throw_value_error(const char* format,
                                                                                               ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    throw std::invalid_argument(text);
}

// Ctrl-C seen while the call ran: KeyboardInterrupt, raised bare as the interpreter raises it.
struct interrupted {};

// A read that ended before the bytes it was promised: EOFError.
struct end_of_file : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the system worded by its finder, with no error number to go by: OSError.
struct os_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An argument of the wrong kind, worded as the interpreter words it: TypeError.
struct type_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An index as a position: negative values become huge, so one unsigned compare with a size
// refuses them too.
template <class Index>
inline std::uint64_t as_position(Index index) noexcept {
    if constexpr (std::is_signed_v<Index>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
    else
        return static_cast<std::uint64_t>(index);
}

}  // namespace quorix
