// quorix/frame/args.cpp: argument collection and scalar conversion with the interpreter's texts.
#include "args.hpp"

#include "messages.hpp"

#include <climits>
#include <cstring>

namespace quorix {
namespace {

// Sets the error and returns false, so callers can return its result directly.
bool wrong_count(const char* function_name, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, messages::wrong_argument_count, function_name, "exactly", count,
                 count == 1 ? "" : "s", given);
    return false;
}

// Checks the type first because a keyword from a vectorcall need not be a string; a non-string
// simply matches no name.
bool same_name(PyObject* keyword, const char* name) {
    return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

// An exact int as a C long, with the sign of values beyond it in `overflow`.
bool as_long(PyObject* object, long& value, int& overflow) {
    // Declared outside the branch so that the object made by PyNumber_Index lives until the
    // conversion below has read it.
    py_ref index;
    if (!PyLong_CheckExact(object)) {
        index = py_ref(PyNumber_Index(object));
        if (!index) return false;
        object = index.get();
    }
    value = PyLong_AsLongAndOverflow(object, &overflow);
    // -1 is also a valid value, so only a pending exception means failure. An out-of-range int
    // returns true here with overflow set to -1 or 1, and the caller must test that before using
    // value.
    return !(value == -1 && PyErr_Occurred());
}

bool overflow_error(const char* message) {
    PyErr_SetString(PyExc_OverflowError, message);
    return false;
}

}  // namespace

// Positional values fill the first slots; each remaining name is then looked up among the
// keywords, whose values follow the positional ones in args. No parameter is optional, so a gap is
// an error: with names a, b, c, the call f(1, c=3) stops at b and reports 1 given.
bool collect_arguments(const char* function_name, const char* const* names, Py_ssize_t count,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    if (nargs > count) return wrong_count(function_name, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    const Py_ssize_t num_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        slots[i] = nullptr;
        for (Py_ssize_t k = 0; k < num_keywords; ++k) {
            if (same_name(PyTuple_GET_ITEM(kwnames, k), names[i])) {
                slots[i] = args[nargs + k];
                ++matched;
                break;
            }
        }
        // A missing argument reports how many came before it.
        if (!slots[i]) return wrong_count(function_name, count, i);
    }
    // Each match uses up one keyword, so equal counts mean none is left over. Otherwise the loop
    // below finds the first offending keyword and picks its message.
    if (matched == num_keywords) return true;
    for (Py_ssize_t k = 0; k < num_keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, messages::keywords_must_be_strings, function_name);
            return false;
        }
        Py_ssize_t position = -1;
        for (Py_ssize_t i = 0; i < count && position < 0; ++i)
            if (same_name(keyword, names[i])) position = i;
        if (position < 0) {
            PyErr_Format(PyExc_TypeError, messages::unexpected_keyword, function_name, keyword);
            return false;
        }
        // The name is known but its slot was already filled by position, as in f(1, a=2) for a
        // function whose only parameter is a.
        if (position < nargs) {
            PyErr_Format(PyExc_TypeError, messages::multiple_values, function_name, keyword);
            return false;
        }
    }
    return true;
}

// Needs a long wider than 32 bits for the comparison with UINT32_MAX. Both -1 and -2^70 get the
// negative message, the second through overflow; 2^32 gets the too-large one.
bool to_c(PyObject* object, std::uint32_t& out) {
    long value;
    int overflow;
    if (!as_long(object, value, overflow)) return false;
    if (overflow < 0 || (overflow == 0 && value < 0)) return overflow_error(messages::negative_to_unsigned_int);
    if (overflow > 0 || value > static_cast<long>(UINT32_MAX)) return overflow_error(messages::too_large_for_unsigned_int);
    out = static_cast<std::uint32_t>(value);
    return true;
}

// One message covers both directions here, so the sign of the overflow does not matter.
bool to_c(PyObject* object, std::int32_t& out) {
    long value;
    int overflow;
    if (!as_long(object, value, overflow)) return false;
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) return overflow_error(messages::too_large_for_int);
    out = static_cast<std::int32_t>(value);
    return true;
}

// Values outside the range of long fail with the interpreter's own OverflowError text, unlike the
// 32-bit overloads.
bool to_c(PyObject* object, std::int64_t& out) {
    py_ref index(PyNumber_Index(object));
    if (!index) return false;
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool to_c(PyObject* object, std::uint64_t& out) {
    long value;
    int overflow;
    if (!as_long(object, value, overflow)) return false;
    if (overflow < 0 || (overflow == 0 && value < 0)) return overflow_error(messages::negative_to_unsigned_long_long);
    if (overflow == 0) {
        out = static_cast<std::uint64_t>(value);
        return true;
    }
    // Only values above the range of long get here, such as 2^63 + 5 with a 64-bit long. They are
    // read again as unsigned, and 2^64 or more fails with the interpreter's error.
    py_ref index(PyNumber_Index(object));
    if (!index) return false;
    const unsigned long wide = PyLong_AsUnsignedLong(index.get());
    if (wide == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    out = wide;
    return true;
}

// -1.0 is both a valid value and the error mark, so the pending exception decides.
bool to_c(PyObject* object, double& out) {
    out = PyFloat_AsDouble(object);
    return !(out == -1.0 && PyErr_Occurred());
}

bool to_c(PyObject* object, float& out) {
    double wide;
    if (!to_c(object, wide)) return false;
    out = static_cast<float>(wide);
    return true;
}

// The truth test can run the object's own code and raise, which shows as a negative result.
bool param<truth>::convert(PyObject* object, const char*, truth& out) {
    const int value = PyObject_IsTrue(object);
    if (value < 0) return false;
    out.value = value != 0;
    return true;
}

// Subclasses of list are refused. None is let through, so the function must test is_none() before
// it calls size() or indexes. The stored pointer is borrowed.
bool param<list_arg>::convert(PyObject* object, const char* name, list_arg& out) {
    if (object != Py_None && !PyList_CheckExact(object)) {
        py_ref empty(PyUnicode_FromString(""));
        if (!empty) return false;
        PyErr_Format(PyExc_TypeError, messages::incorrect_type, name, "list", Py_TYPE(object)->tp_name, "", empty.get());
        return false;
    }
    out.object = object;
    return true;
}

}  // namespace quorix
