// quorix/frame/buffer.cpp: buffer acquisition. NumPy arrays that match are read through the array
// interface directly (the fast path of every call); everything else, and every mismatch, goes
// through the buffer protocol so that the messages are the protocol's.
#include "buffer.hpp"

#include "messages.hpp"

#include <cstdlib>

namespace quorix {
namespace {

// How one buffer format character compares: its group ('I' signed, 'U' unsigned, 'R' real,
// 'C' complex, 'H' char, 'O' object, 'P' pointer), its size, and how a message names it.
struct format_char {
    char group;
    std::size_t size;
    const char* description;
};

// Fills `out` for one format code and returns true; a code not listed returns false and leaves
// `out` as it was. `native_sizes` matters only for 'l' and 'L': sizeof(long) by default or after
// '@', but 4 bytes after '=' or '<'. `is_complex` matters only for 'f', 'd' and 'g', so "d" gives
// group 'R' with 8 bytes and "Zd" gives group 'C' with 16.
bool classify(char code, bool native_sizes, bool is_complex, format_char& out) {
    switch (code) {
        case 'c': out = {'H', 1, "'char'"}; return true;
        case 'b': out = {'I', 1, "'signed char'"}; return true;
        case 'B': out = {'U', 1, "'unsigned char'"}; return true;
        case '?': out = {'U', 1, "'bool'"}; return true;
        case 'h': out = {'I', 2, "'short'"}; return true;
        case 'H': out = {'U', 2, "'unsigned short'"}; return true;
        case 'i': out = {'I', 4, "'int'"}; return true;
        case 'I': out = {'U', 4, "'unsigned int'"}; return true;
        case 'l': out = {'I', native_sizes ? sizeof(long) : 4, "'long'"}; return true;
        case 'L': out = {'U', native_sizes ? sizeof(long) : 4, "'unsigned long'"}; return true;
        case 'q': out = {'I', 8, "'long long'"}; return true;
        case 'Q': out = {'U', 8, "'unsigned long long'"}; return true;
        case 'f': out = is_complex ? format_char{'C', 8, "'complex float'"} : format_char{'R', 4, "'float'"}; return true;
        case 'd': out = is_complex ? format_char{'C', 16, "'complex double'"} : format_char{'R', 8, "'double'"}; return true;
        case 'g':
            out = is_complex ? format_char{'C', 2 * sizeof(long double), "'complex long double'"}
                             : format_char{'R', sizeof(long double), "'long double'"};
            return true;
        case 'O': out = {'O', sizeof(void*), "Python object"}; return true;
        case 'P': out = {'P', sizeof(void*), "a pointer"}; return true;
        case 's': case 'p': out = {'I', 1, "a string"}; return true;
        // Size 0 equals no real item size, so a struct code ends in check_format's mismatch
        // message, which names it.
        case 'T': out = {'T', 0, "a struct"}; return true;
        default: return false;
    }
}

// Kind 'c' falls to the default group 'H', which check_format pairs with every group as long as
// the sizes agree.
char group_of(char kind) {
    switch (kind) {
        case 'i': return 'I';
        case 'u': return 'U';
        case 'f': return 'R';
        default: return 'H';
    }
}

// Reads an optional byte-order prefix, a repeat count, an optional 'Z' and one type code, and
// returns false with ValueError set unless they describe a single item of the requested group and
// size. A null format means unsigned bytes in the buffer protocol, hence "B". For a request of
// kind 'i' with 8-byte items, "q" and "<q" pass, while "<l" fails because its standard size is 4.
bool check_format(const char* format, const buffer_request& request) {
    const char* p = format ? format : "B";
    bool native_sizes = true;
    switch (*p) {
        case '@': ++p; break;
        case '=': case '<': native_sizes = false; ++p; break;
        case '>': case '!':
            PyErr_SetString(PyExc_ValueError, messages::big_endian_buffer);
            return false;
        default: break;
    }
    bool counted = false;
    while (*p >= '0' && *p <= '9') {
        counted = counted || *p != '1';
        ++p;
    }
    const bool is_complex = *p == 'Z';
    if (is_complex) ++p;
    format_char found{};
    // Stays "end" when the format stops before a type code, as in "<" or "Z", so the mismatch
    // message still has something to name.
    const char* got = "end";
    if (*p != '\0') {
        if (!classify(*p, native_sizes, is_complex, found)) {
            PyErr_Format(PyExc_ValueError, messages::unexpected_format_character, *p);
            return false;
        }
        got = found.description;
        const char expected_group = group_of(request.kind);
        const bool same_size = found.size == request.itemsize;
        const bool chars = expected_group == 'H' || found.group == 'H';
        // The test of p[1] refuses a format with more after the first code, such as "dd", even
        // when that first code fits. With a one-byte request of kind 'c', "b", "B", "?" and "c"
        // all pass through `chars`.
        if (!counted && p[1] == '\0' && same_size && (found.group == expected_group || chars)) return true;
    }
    PyErr_Format(PyExc_ValueError, messages::dtype_mismatch, "'", request.type_name, "'", got);
    return false;
}

// Unit stride in the last dimension, rows one after another; dimensions of extent 0 or 1 do not
// constrain their stride, and an empty buffer constrains nothing.
bool check_strides(int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides, Py_ssize_t itemsize) {
    // Null strides mean C-contiguous in the buffer protocol, so there is nothing to compare.
    if (!strides) return true;
    for (int d = 0; d < ndim; ++d)
        if (shape[d] == 0) return true;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] <= 1) continue;
        const Py_ssize_t stride = strides[d];
        // The innermost stride must be exactly one item; an outer one need only span an item here,
        // in either direction. The loop below then demands the exact value, so this pass mainly
        // decides which of the two messages is raised.
        const bool bad = d == ndim - 1 ? stride != itemsize : std::llabs(stride) < itemsize;
        if (bad) {
            PyErr_SetString(PyExc_ValueError, messages::not_contiguous_same_dimension);
            return false;
        }
    }
    // Going from the innermost dimension outwards, `elements` is the number of items one step of
    // dimension d must skip. For 8-byte items and shape (3, 4) the strides must be 8 (1 * 8) and
    // then 32 (4 * 8); strides (64, 8) pass the first loop and fail here.
    Py_ssize_t elements = 1;
    for (int d = ndim - 1; d >= 0; --d) {
        if (shape[d] > 1 && elements * itemsize != strides[d]) {
            PyErr_SetString(PyExc_ValueError, messages::not_c_contiguous);
            return false;
        }
        elements *= shape[d];
    }
    return true;
}

// Kind 'c' takes NumPy's bool, signed and unsigned kinds, and the item size test in
// try_array_interface holds them to the requested width. Other kinds must be equal, so a bool
// array for a one-byte 'u' request is turned down here and then accepted through the protocol,
// where '?' belongs to group 'U'.
bool kind_accepts(const buffer_request& request, char numpy_kind) {
    if (request.kind == 'c') return numpy_kind == 'b' || numpy_kind == 'i' || numpy_kind == 'u';
    return numpy_kind == request.kind;
}

// The whole check without the buffer protocol, for NumPy arrays that need no message.
bool try_array_interface(PyObject* object, const buffer_request& request, raw_view& view) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    PyArray_Descr* descr = PyArray_DESCR(array);
    // Any failed condition only declines the fast path and sets no error; the protocol path then
    // decides and words the message.
    if (PyArray_NDIM(array) != request.ndim || !kind_accepts(request, descr->kind) ||
        static_cast<std::size_t>(PyArray_ITEMSIZE(array)) != request.itemsize || !PyArray_ISNBO(descr->byteorder) ||
        (request.writable && !PyArray_ISWRITEABLE(array)))
        return false;
    const npy_intp* shape = PyArray_DIMS(array);
    if (!check_strides(request.ndim, shape, PyArray_STRIDES(array), request.itemsize)) {
        // check_strides has set an error, which must not be pending when acquire_buffer goes on to
        // call PyObject_GetBuffer.
        PyErr_Clear();
        return false;
    }
    // No reference to the array is taken and view.buffer is not filled, so the pointer is valid
    // only while the caller keeps the array alive.
    view.data = PyArray_DATA(array);
    for (int d = 0; d < request.ndim; ++d) view.shape[d] = shape[d];
    return true;
}

}  // namespace

// The view is written only after the checks of the path taken have passed, so a failed call leaves
// it unchanged. Once PyObject_GetBuffer has succeeded, `buffer` releases the export on every early
// return.
bool acquire_buffer(PyObject* object, const buffer_request& request, raw_view& view) {
    if (try_array_interface(object, request, view)) return true;

    owned_buffer buffer(new Py_buffer);
    if (PyObject_GetBuffer(object, buffer.get(), PyBUF_RECORDS_RO | (request.writable ? PyBUF_WRITABLE : 0)) < 0) {
        // After a failed request there is no export to give back, so release() bypasses the
        // deleter and its PyBuffer_Release, and just the struct is freed.
        delete buffer.release();
        return false;
    }
    Py_buffer& b = *buffer;
    if (b.ndim != request.ndim) {
        PyErr_Format(PyExc_ValueError, messages::wrong_dimensions, request.ndim, b.ndim);
        return false;
    }
    // The format goes first so that a wrong element type is reported by name; the size test after
    // it catches an exporter whose itemsize disagrees with its own format.
    if (!check_format(b.format, request)) return false;
    if (static_cast<std::size_t>(b.itemsize) != request.itemsize) {
        PyErr_Format(PyExc_ValueError, messages::item_size_mismatch, b.itemsize, b.itemsize == 1 ? "" : "s",
                     request.type_name, static_cast<Py_ssize_t>(request.itemsize), request.itemsize == 1 ? "" : "s");
        return false;
    }
    if (!check_strides(b.ndim, b.shape, b.strides, b.itemsize)) return false;
    view.data = b.buf;
    // Without a shape the extent comes from the byte length: 80 bytes of 8-byte items give 10.
    for (int d = 0; d < request.ndim; ++d) view.shape[d] = b.shape ? b.shape[d] : b.len / b.itemsize;
    // The export moves into the view and lasts as long as it does, which keeps the exporter's
    // memory in place.
    view.buffer = std::move(buffer);
    return true;
}

// Performs a full acquisition; the local view gives up any export on return, so nothing stays held
// after the answer.
bool buffer_matches(PyObject* object, const buffer_request& request) {
    raw_view view;
    if (acquire_buffer(object, request, view)) return true;
    PyErr_Clear();
    return false;
}

}  // namespace quorix
