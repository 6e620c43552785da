// quorix/matkit/concatenate.hpp: the bindings of concatenate_dense and concatenate_indptrs_*:
// checking the list, building the per-array table with the lock held, the one-thread paths, and
// the watched parallel copy.
#pragma once

#include "frame/args.hpp"
#include "frame/errors.hpp"
#include "frame/messages.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "matkit/kernels/concatenate.hpp"
#include "matkit/messages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace quorix::matkit {

// The element `index` of the list as a C-contiguous NumPy array. The reference goes to `keep`,
// which holds it for the call: another thread may change the list while the copy runs unlocked.
inline PyArrayObject* contiguous_array(const list_arg& arrays, Py_ssize_t index, std::vector<py_ref>& keep) {
    PyObject* item = arrays[index];
    if (!PyArray_Check(item)) {
        raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(item)->tp_name,
                    quorix::messages::ndarray_type_name);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(item);
    // A negative-stride view starts at its last element: copying forward from it would overrun.
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        raise_error(PyExc_ValueError, messages::item_not_c_contiguous, index);
    }
    keep.push_back(py_ref::borrow(item));
    return array;
}

inline void check_list(const list_arg& arrays, const char* none_message, std::uint32_t num_threads) {
    if (arrays.is_none()) raise_error(PyExc_TypeError, none_message);
    if (arrays.size() == 0) raise_error(PyExc_ValueError, messages::empty_arrays);
    if (num_threads == 0) raise_error(PyExc_ValueError, messages::no_threads);
}

// Every array must agree with the first in dtype, dimension count and (2-D) column count, or the
// bytes would be read as another type or disagree with the size of the output. Items that are
// references cannot be copied as bytes: the copies would own no reference.
inline void check_dense_shape(PyArrayObject* array, PyArrayObject* first, Py_ssize_t index) {
    PyArray_Descr* descr = PyArray_DESCR(array);
    if (PyDataType_REFCHK(descr)) {
        raise_error(PyExc_TypeError, messages::item_holds_objects, index, reinterpret_cast<PyObject*>(descr));
    }
    const int ndim = PyArray_NDIM(array);
    if (ndim != 1 && ndim != 2) {
        raise_error(PyExc_ValueError, messages::item_bad_ndim, index, ndim);
    }
    if (ndim != PyArray_NDIM(first)) {
        raise_error(PyExc_ValueError, messages::item_other_ndim, index, ndim, PyArray_NDIM(first));
    }
    if (PyArray_ITEMSIZE(array) != PyArray_ITEMSIZE(first)) {
        raise_error(PyExc_TypeError, messages::item_other_itemsize, index,
                    static_cast<Py_ssize_t>(PyArray_ITEMSIZE(array)), static_cast<Py_ssize_t>(PyArray_ITEMSIZE(first)));
    }
    if (!PyArray_EquivTypes(descr, PyArray_DESCR(first))) {
        raise_error(PyExc_TypeError, messages::item_other_dtype, index, reinterpret_cast<PyObject*>(descr),
                    reinterpret_cast<PyObject*>(PyArray_DESCR(first)));
    }
    if (ndim == 2 && PyArray_DIM(array, 1) != PyArray_DIM(first, 1)) {
        raise_error(PyExc_ValueError, messages::item_other_columns, index,
                    static_cast<Py_ssize_t>(PyArray_DIM(array, 1)), static_cast<Py_ssize_t>(PyArray_DIM(first, 1)));
    }
}

inline py_ref concatenate_dense_entry(list_arg arrays, std::uint32_t num_threads) {
    check_list(arrays, messages::none_not_subscriptable, num_threads);
    const Py_ssize_t num_arrays = arrays.size();
    std::vector<py_ref> keep;
    keep.reserve(num_arrays + 1);
    PyArrayObject* first = contiguous_array(arrays, 0, keep);
    piece_table<unsigned char> table;
    table.reserve(num_arrays);
    npy_intp total_rows = 0;
    PyArrayObject* last = first;
    for (Py_ssize_t i = 0; i < num_arrays; ++i) {
        PyArrayObject* array = last = contiguous_array(arrays, i, keep);
        check_dense_shape(array, first, i);
        table.add(static_cast<const unsigned char*>(PyArray_DATA(array)), PyArray_NBYTES(array), 0);
        total_rows += PyArray_DIM(array, 0);
    }
    npy_intp shape[2] = {total_rows, PyArray_NDIM(last) == 2 ? PyArray_DIM(last, 1) : 0};
    PyArray_Descr* descr = PyArray_DESCR(last);
    Py_INCREF(descr);
    py_ref output(check(PyArray_Empty(PyArray_NDIM(last), shape, descr, 0)));
    auto* destination = static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.get())));

    if (num_threads == 1) {
        // The lock stays held: copy in 32 MiB pieces and let signal handlers run between them.
        constexpr std::uint64_t PIECE = std::uint64_t{1} << 25;
        for (Py_ssize_t i = 0; i < num_arrays; ++i) {
            for (std::uint64_t done = 0; done < table.unit_counts[i]; done += PIECE) {
                const std::uint64_t bytes = std::min(PIECE, table.unit_counts[i] - done);
                std::memcpy(destination + table.unit_offsets[i] + done, table.sources[i] + done, bytes);
                if (PyErr_CheckSignals() < 0) throw error_already_set{};
            }
        }
        return output;
    }
    if (table.total_chunks == 0) return output;
    interrupt_channel channel;
    const bool main_thread = on_main_thread();
    const bool interrupted = watched(main_thread, channel, [&] {
        gil_release nogil;
        return copy_chunks(table, destination, num_threads, &channel).interrupted;
    });
    return interrupted ? py_ref::borrow(Py_None) : std::move(output);
}

template <class Index>
py_ref concatenate_indptrs_entry(list_arg arrays, std::uint32_t num_threads) {
    using Unit = std::make_unsigned_t<Index>;
    constexpr int type_number = sizeof(Index) == 4 ? NPY_INT32 : NPY_INT64;
    constexpr const char* index_name = sizeof(Index) == 4 ? "int32" : "int64";
    check_list(arrays, messages::none_has_no_len, num_threads);
    const Py_ssize_t num_arrays = arrays.size();
    std::vector<py_ref> keep;
    keep.reserve(num_arrays);
    piece_table<Unit> table;
    table.reserve(num_arrays);
    Unit offset = 0;
    for (Py_ssize_t i = 0; i < num_arrays; ++i) {
        PyArrayObject* array = contiguous_array(arrays, i, keep);
        if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != type_number || !PyArray_ISNBO(PyArray_DESCR(array)->byteorder)) {
            raise_error(PyExc_TypeError, messages::item_not_indptr, i, index_name);
        }
        const npy_intp length = PyArray_DIM(array, 0);
        if (length == 0) {
            raise_error(PyExc_ValueError, messages::item_empty_indptr, i);
        }
        const auto* values = static_cast<const Unit*>(PyArray_DATA(array));
        table.add(values + 1, static_cast<std::uint64_t>(length - 1), offset);
        // The running offset is exact and must stay a valid value of the index type, or the joined
        // values would wrap.
        const __int128 next = static_cast<__int128>(offset) + static_cast<Index>(values[length - 1]);
        if (next < 0)
            raise_error(PyExc_OverflowError, sizeof(Index) == 4 ? quorix::messages::negative_to_unsigned_int
                                                         : quorix::messages::negative_to_unsigned_long_long);
        if (next > static_cast<__int128>(std::numeric_limits<Index>::max()))
            raise_error(PyExc_OverflowError, messages::joined_indptr_overflow, index_name);
        offset = static_cast<Unit>(next);
    }
    npy_intp length = static_cast<npy_intp>(table.total_units + 1);
    py_ref output(check(PyArray_EMPTY(1, &length, type_number, 0)));
    auto* destination = static_cast<Unit*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.get())));
    destination[0] = 0;
    // Offsets that fit can still overflow at an element that exceeds its array's last one.
    bool overflowed = false;
    if (num_threads == 1) {
        for (Py_ssize_t i = 0; i < num_arrays; ++i)
            overflowed |= copy_units(table.sources[i], destination + 1 + table.unit_offsets[i], table.unit_counts[i],
                                     table.shifts[i]);
    } else {
        gil_release nogil;
        overflowed = copy_chunks(table, destination + 1, num_threads, nullptr).overflowed;
    }
    if (overflowed) raise_error(PyExc_OverflowError, messages::joined_indptr_overflow, index_name);
    return output;
}

}  // namespace quorix::matkit
