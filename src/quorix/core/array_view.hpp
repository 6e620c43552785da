// quorix/core/array_view.hpp: the array view that exported C-level routines take by value.
// Plain C++; importers in other modules include it, so it must never include Python.h.
#pragma once

#include <cstdint>

namespace quorix {

// An array handed across modules by value: the address of element 0 and the extent of each
// dimension. Layout is fixed for every element type (one pointer, then two 64-bit extents), so an
// importer may mirror it without C++. Elements are contiguous in C order; a one-dimensional view
// leaves shape[1] at 1. Routines that take a view read only what their contract names.
template <class T>
struct array_view {
    T* data;
    std::int64_t shape[2];
};

template <class T>
inline array_view<T> view_1d(T* data, std::int64_t extent) noexcept {
    return {data, {extent, 1}};
}

}  // namespace quorix
