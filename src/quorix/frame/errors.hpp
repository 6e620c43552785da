// quorix/frame/errors.hpp: failures as C++ exceptions inside the frame and kernels, and the one
// translator that turns them into interpreter exceptions at the edge of a call.
#pragma once

#include "core/failure.hpp"
#include "python.hpp"

#include <string>

namespace quorix {

// The interpreter's error indicator is already set; just unwind.
struct error_already_set {};

// Sets an interpreter exception (message with PyErr_Format's placeholders) and unwinds.
[[noreturn]] void raise_error(PyObject* type, const char* format, ...);

// Throws error_already_set when a call into the interpreter returned nullptr.
inline PyObject* check(PyObject* result) {
    if (!result) throw error_already_set{};
    return result;
}
inline py_ref check(py_ref result) {
    if (!result) throw error_already_set{};
    return result;
}

// Sets the interpreter exception for the exception being handled (call inside a catch block).
// interrupted -> KeyboardInterrupt, end_of_file -> EOFError, os_failure -> OSError(text),
// type_failure -> TypeError, std::bad_alloc -> MemoryError, std::invalid_argument -> ValueError,
// std::system_error -> OSError(errno, strerror), any other std::exception -> RuntimeError, anything
// else -> RuntimeError "Unknown exception".
void translate_current_exception() noexcept;

// Runs body, translating any exception; returns nullptr with the interpreter error set on failure.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

}  // namespace quorix
