// quorix/frame/errors.cpp: the single ladder from C++ exceptions to interpreter exceptions.
#include "errors.hpp"

#include "core/failure.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstdarg>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace quorix {

// The message travels in the interpreter's error indicator, so the thrown object carries nothing.
// The caller must hold the GIL, and va_end has to come before the throw, which skips whatever
// follows it.
void raise_error(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw error_already_set{};
}

// A row for each exception the frame, the bindings and the kernels throw, each reached through a
// call in tests/test_errors.py, then two guards.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, messages::unknown_exception);
    } catch (const interrupted&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const end_of_file& error) {
        PyErr_SetString(PyExc_EOFError, error.what());
    } catch (const os_failure& error) {
        // A failed read: its one text, no number beside it.
        PyErr_SetString(PyExc_OSError, error.what());
    } catch (const type_failure& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::bad_alloc& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::system_error& error) {
        // The descriptor check: OSError with its number, worded and subclassed as the
        // interpreter's own for a failed call.
        errno = error.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::exception& error) {
        // Guards, which no call reaches: std::length_error for a deflated chunk past its slot
        // (the slot check keeps it from happening) or a vector past its largest size, and
        // anything else, rather than an abort.
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, messages::unknown_exception);
    }
}

}  // namespace quorix
