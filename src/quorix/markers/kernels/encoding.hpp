// quorix/markers/kernels/encoding.hpp: stored values as unsigned sort keys that order as the values
// do, and the (key, group) entries of the per-gene columns. Plain C++; never includes Python.h.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace quorix::markers {

// The unsigned key of a value: keys compare as the values do (NaN and zeros never get one).
template <class Value>
struct sort_key {
    using key = std::conditional_t<sizeof(Value) == 4, std::uint32_t, std::uint64_t>;
    static constexpr int BITS = 8 * sizeof(key);
    static constexpr key SIGN = key(1) << (BITS - 1);

    static key encode(Value value) noexcept {
        const key bits = std::bit_cast<key>(value);
        if constexpr (std::is_floating_point_v<Value>)
            return (bits & SIGN) ? key(~bits) : key(bits | SIGN);
        else if constexpr (std::is_signed_v<Value>)
            return bits ^ SIGN;
        else
            return bits;
    }
    static double decode(key k) noexcept {
        if constexpr (std::is_floating_point_v<Value>)
            return static_cast<double>(std::bit_cast<Value>((k & SIGN) ? key(k ^ SIGN) : key(~k)));
        else if constexpr (std::is_signed_v<Value>)
            return static_cast<double>(std::bit_cast<Value>(key(k ^ SIGN)));
        else
            return static_cast<double>(k);
    }
};

// A 32-bit key and its group in one word, key above, so that sorting words sorts keys.
struct narrow_entries {
    using entry = std::uint64_t;
    using key = std::uint32_t;
    static entry make(key k, std::uint32_t group) noexcept { return (entry(k) << 32) | group; }
    static key key_of(entry e) noexcept { return static_cast<key>(e >> 32); }
    static std::uint32_t group_of(entry e) noexcept { return static_cast<std::uint32_t>(e); }
    static constexpr int KEY_SHIFT = 32;
};

struct wide_entry {
    std::uint64_t key;
    std::uint32_t group;
};

struct wide_entries {
    using entry = wide_entry;
    using key = std::uint64_t;
    static entry make(key k, std::uint32_t group) noexcept { return {k, group}; }
    static key key_of(const entry& e) noexcept { return e.key; }
    static std::uint32_t group_of(const entry& e) noexcept { return e.group; }
};

template <class Value>
using entries_of = std::conditional_t<sizeof(Value) == 4, narrow_entries, wide_entries>;

}  // namespace quorix::markers
