// quorix/frame/python.hpp: the one place that includes Python.h and the NumPy C interface, plus
// owning references and the interpreter-lock guards every binding uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quorix_frame_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL quorix_frame_UFUNC_API
#ifndef QUORIX_FRAME_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <utility>

namespace quorix {

// Owns one strong reference; hand it to the interpreter with release().
class py_ref {
public:
    py_ref() noexcept = default;
    explicit py_ref(PyObject* owned) noexcept : object_(owned) {}
    static py_ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return py_ref(borrowed);
    }
    py_ref(const py_ref&) = delete;
    py_ref& operator=(const py_ref&) = delete;
    py_ref(py_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    py_ref& operator=(py_ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~py_ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the guard (the calling thread holds it).
class gil_release {
public:
    gil_release() noexcept : state_(PyEval_SaveThread()) {}
    gil_release(const gil_release&) = delete;
    gil_release& operator=(const gil_release&) = delete;
    ~gil_release() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Releases the interpreter lock for the lifetime of the guard when the calling thread holds it;
// for routines that may be called with or without it.
class gil_release_if_held {
public:
    gil_release_if_held() noexcept : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    gil_release_if_held(const gil_release_if_held&) = delete;
    gil_release_if_held& operator=(const gil_release_if_held&) = delete;
    ~gil_release_if_held() {
        if (state_) PyEval_RestoreThread(state_);
    }

private:
    PyThreadState* state_;
};

// Takes the interpreter lock from any thread for the lifetime of the guard.
class gil_acquire {
public:
    gil_acquire() noexcept : state_(PyGILState_Ensure()) {}
    gil_acquire(const gil_acquire&) = delete;
    gil_acquire& operator=(const gil_acquire&) = delete;
    ~gil_acquire() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

}  // namespace quorix
