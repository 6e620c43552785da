// quorix/frame/errors.cpp: the single ladder from C++ exceptions to interpreter exceptions.
#include "errors.hpp"

#include "core/failure.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstdarg>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace quorix {

void raise_error(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw error_already_set{};
}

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
        PyErr_SetString(PyExc_OSError, error.what());
    } catch (const type_failure& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::bad_alloc& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::bad_cast& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::bad_typeid& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (const std::domain_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::ios_base::failure& error) {
        PyErr_SetString(PyExc_OSError, error.what());
    } catch (const std::system_error& error) {
        // A failed system call: OSError with its number, worded and subclassed as the
        // interpreter's own (FileNotFoundError for ENOENT, ...).
        const std::error_category& category = error.code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            errno = error.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
        } else {
            PyErr_SetString(PyExc_OSError, error.what());
        }
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::range_error& error) {
        PyErr_SetString(PyExc_ArithmeticError, error.what());
    } catch (const std::underflow_error& error) {
        PyErr_SetString(PyExc_ArithmeticError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, messages::unknown_exception);
    }
}

}  // namespace quorix
