// quorix/frame/types.hpp: the six element types and the one-byte flag type, as the interpreter
// sees them (C type name, NumPy kind, size). Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix {

// One-byte flag outputs accept any one-byte item; plain char keeps them apart from the integers.
using flag = char;

template <class T>
struct element;  // defined only for the types a buffer or variant may carry

template <class T, char Kind, const char* Name>
struct element_info {
    using type = T;
    static constexpr char kind = Kind;
    static constexpr std::size_t size = sizeof(T);
    static constexpr const char* name = Name;
};

namespace names {
inline constexpr char int32[] = "int";
inline constexpr char uint32[] = "unsigned int";
inline constexpr char int64[] = "long long";
inline constexpr char uint64[] = "unsigned long long";
inline constexpr char float32[] = "float";
inline constexpr char float64[] = "double";
inline constexpr char flag[] = "char";
}  // namespace names

template <> struct element<std::int32_t> : element_info<std::int32_t, 'i', names::int32> {};
template <> struct element<std::uint32_t> : element_info<std::uint32_t, 'u', names::uint32> {};
template <> struct element<std::int64_t> : element_info<std::int64_t, 'i', names::int64> {};
template <> struct element<std::uint64_t> : element_info<std::uint64_t, 'u', names::uint64> {};
template <> struct element<float> : element_info<float, 'f', names::float32> {};
template <> struct element<double> : element_info<double, 'f', names::float64> {};
template <> struct element<flag> : element_info<flag, 'c', names::flag> {};

template <class... T>
struct types {};

using signed_index_types = types<std::int32_t, std::int64_t>;
using integer_types = types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;
using unsigned_types = types<std::uint32_t, std::uint64_t>;
using numeric_types = types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double>;

}  // namespace quorix
