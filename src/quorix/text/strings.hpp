// quorix/text/strings.hpp: fixed-length byte strings (NumPy's S dtype, as Cell Ranger stores
// barcodes and features) straight into an object array of str, with no UCS-4 copy between.
#pragma once

#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "text/messages.hpp"

#include <cstdint>
#include <cstring>

namespace quorix::text {

// None when a byte is not ASCII: NumPy's decoding, which refuses those, is then the caller's.
inline py_ref fixed_strings_entry(buffer_view<const flag, 1> bytes, std::uint64_t width) {
    if (width == 0 || bytes.size() % width != 0) throw std::invalid_argument(messages::fixed_strings_width);
    const std::uint64_t n = bytes.size() / width;
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char high = 0;
    for (std::uint64_t k = 0; k < bytes.size(); ++k) high |= raw[k];
    if (high >= 0x80) return py_ref::borrow(Py_None);
    npy_intp dimension = static_cast<npy_intp>(n);
    // Object arrays start as null pointers, which a failed fill leaves behind harmlessly.
    py_ref out(check(PyArray_SimpleNew(1, &dimension, NPY_OBJECT)));
    auto** items = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned char* s = raw + i * width;
        std::uint64_t length = width;
        while (length > 0 && s[length - 1] == 0) --length;  // NumPy drops trailing NULs only
        PyObject* text = check(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        std::memcpy(PyUnicode_1BYTE_DATA(text), s, length);
        items[i] = text;
    }
    return out;
}

}  // namespace quorix::text
