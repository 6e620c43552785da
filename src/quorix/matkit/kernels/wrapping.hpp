// quorix/matkit/kernels/wrapping.hpp: addition that wraps for signed integers too, as the
// kernels' integer sums are defined modulo 2^32 or 2^64. Never includes Python.h.
#pragma once

#include <type_traits>

namespace quorix::matkit {

template <class T>
inline T wrapping_add(T a, T b) noexcept {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
        return a + b;
    }
}

template <class T>
inline T wrapping_sub(T a, T b) noexcept {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
    } else {
        return a - b;
    }
}

}  // namespace quorix::matkit
