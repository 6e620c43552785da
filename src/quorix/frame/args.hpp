// quorix/frame/args.hpp: the fixed positional-or-keyword argument list of every function, and
// the conversion of each argument to the C++ type its parameter declares.
#pragma once

#include "buffer.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "python.hpp"
#include "types.hpp"

#include <cstdint>
#include <string>

namespace quorix {

// Puts the `count` arguments of a vectorcall into slots (borrowed), with the interpreter's
// messages for a wrong count, an unknown keyword and a keyword repeating a positional argument.
bool collect_arguments(const char* function_name, const char* const* names, Py_ssize_t count,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Scalar conversions with the exact OverflowError texts; false with the error set on failure.
bool to_c(PyObject* object, std::uint32_t& out);
bool to_c(PyObject* object, std::int32_t& out);
bool to_c(PyObject* object, std::uint64_t& out);
bool to_c(PyObject* object, std::int64_t& out);
bool to_c(PyObject* object, double& out);
bool to_c(PyObject* object, float& out);

// The truth value of any object.
struct truth {
    bool value = false;
    operator bool() const noexcept { return value; }
};

// An argument passed through as the object itself (borrowed for the duration of the call).
struct object_arg {
    PyObject* object = nullptr;
};

// An argument that must be exactly a list, or None (which the function itself then handles).
struct list_arg {
    PyObject* object = nullptr;
    bool is_none() const noexcept { return object == Py_None; }
    Py_ssize_t size() const noexcept { return PyList_GET_SIZE(object); }
    PyObject* operator[](Py_ssize_t i) const noexcept { return PyList_GET_ITEM(object, i); }
};

// How each parameter type converts, is declared in signature strings and takes part in variant
// selection (element: the element type name it carries, or nullptr).
template <class P>
struct param;

template <class T, int N>
struct param<buffer_view<T, N>> {
    static constexpr int ndim = N;
    static constexpr bool nullable = false;
    static constexpr const char* element_name = element<std::remove_const_t<T>>::name;
    static std::string declared() {
        return std::string(std::is_const_v<T> ? "const " : "") + element_name + (N == 1 ? "[::1]" : "[:, ::1]");
    }
    static bool matches(PyObject* object) { return buffer_matches(object, buffer_view<T, N>::request); }
    static bool convert(PyObject* object, const char* name, buffer_view<T, N>& out) {
        if (object == Py_None) {
            PyErr_Format(PyExc_TypeError, messages::must_not_be_none, name);
            return false;
        }
        raw_view raw;
        if (!acquire_buffer(object, buffer_view<T, N>::request, raw)) return false;
        out = buffer_view<T, N>(std::move(raw));
        return true;
    }
};

template <class T, int N>
struct param<optional_view<T, N>> : param<buffer_view<T, N>> {
    static constexpr bool nullable = true;
    static bool convert(PyObject* object, const char*, optional_view<T, N>& out) {
        if (object == Py_None) return true;
        raw_view raw;
        if (!acquire_buffer(object, buffer_view<T, N>::request, raw)) return false;
        out = optional_view<T, N>(std::move(raw));
        return true;
    }
};

template <class S>
    requires std::is_arithmetic_v<S>
struct param<S> {
    static constexpr int ndim = 0;
    static constexpr bool nullable = false;
    static constexpr const char* element_name = element<S>::name;
    static std::string declared() { return element_name; }
    static bool matches(PyObject*) { return false; }
    static bool convert(PyObject* object, const char*, S& out) { return to_c(object, out); }
};

template <>
struct param<truth> {
    static constexpr int ndim = 0;
    static constexpr bool nullable = true;
    static constexpr const char* element_name = nullptr;
    static std::string declared() { return "bint"; }
    static bool matches(PyObject*) { return false; }
    static bool convert(PyObject* object, const char*, truth& out);
};

template <>
struct param<object_arg> {
    static constexpr int ndim = 0;
    static constexpr bool nullable = true;
    static constexpr const char* element_name = nullptr;
    static std::string declared() { return "object"; }
    static bool matches(PyObject*) { return false; }
    static bool convert(PyObject* object, const char*, object_arg& out) {
        out.object = object;
        return true;
    }
};

template <>
struct param<list_arg> {
    static constexpr int ndim = 0;
    static constexpr bool nullable = true;
    static constexpr const char* element_name = nullptr;
    static std::string declared() { return "list"; }
    static bool matches(PyObject*) { return false; }
    static bool convert(PyObject* object, const char* name, list_arg& out);
};

}  // namespace quorix
