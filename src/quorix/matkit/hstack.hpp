// quorix/matkit/hstack.hpp: the binding of csr_hstack: reading and checking the input matrices'
// arrays with the lock held, then the kernel.
#pragma once

#include "core/failure.hpp"
#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/messages.hpp"
#include "frame/python.hpp"
#include "matkit/kernels/hstack.hpp"
#include "matkit/messages.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quorix::matkit {

// The attribute `name` of matrix `index` as a NumPy array of `item_size`-byte items (signed
// integers when `signed_integer`), 1-D and C-contiguous, and its length. The kernel reads the
// memory raw, so a mismatch must be refused before anything is written: an int32 array read as
// int64 runs past its end. The reference goes to `keep`, which holds it for the call.
inline const void* csr_member(PyObject* matrix, Py_ssize_t index, const char* name, std::size_t item_size,
                              bool signed_integer, const char* type_name, std::vector<py_ref>& keep,
                              std::size_t& size) {
    py_ref member(check(PyObject_GetAttrString(matrix, name)));
    if (!PyArray_Check(member.get())) {
        raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(member.get())->tp_name,
                    quorix::messages::ndarray_type_name);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(member.get());
    PyArray_Descr* descr = PyArray_DESCR(array);
    const bool fits = PyArray_NDIM(array) == 1 && PyArray_IS_C_CONTIGUOUS(array) &&
                      static_cast<std::size_t>(PyArray_ITEMSIZE(array)) == item_size &&
                      PyArray_ISNOTSWAPPED(array) && (!signed_integer || descr->kind == 'i');
    if (!fits) {
        if (signed_integer) raise_error(PyExc_TypeError, messages::hstack_bad_index_array, index, name, type_name);
        raise_error(PyExc_TypeError, messages::hstack_bad_data_array, index, item_size);
    }
    const void* address = PyArray_DATA(array);
    size = static_cast<std::size_t>(PyArray_DIM(array, 0));
    keep.push_back(std::move(member));
    return address;
}

template <class I, class D>
void csr_hstack_entry(list_arg arrays, buffer_view<const I, 1> offsets, buffer_view<D, 1> data,
                      buffer_view<I, 1> indices, buffer_view<I, 1> indptr, std::uint32_t num_major,
                      std::uint32_t num_threads) {
    if (arrays.is_none()) {
        raise_error(PyExc_TypeError, messages::none_has_no_len);
    }
    const Py_ssize_t num_arrays = arrays.size();
    const std::size_t num_pointers = std::size_t{num_major} + 1;
    if (indptr.size() < num_pointers) {
        throw_value_error(messages::size_too_small_for_rows, "indptr", indptr.size(), std::size_t{num_major}, num_pointers);
    }
    if (offsets.size() < static_cast<std::size_t>(num_arrays)) {
        throw_value_error(messages::size_too_small, "offsets", offsets.size(), "arrays", num_arrays, num_arrays);
    }
    std::vector<const D*> data_pointers(num_arrays);
    std::vector<const I*> indices_pointers(num_arrays), indptr_pointers(num_arrays);
    std::vector<std::size_t> data_sizes(num_arrays), indices_sizes(num_arrays);
    std::vector<py_ref> keep;
    keep.reserve(3 * num_arrays);
    for (Py_ssize_t k = 0; k < num_arrays; ++k) {
        PyObject* matrix = arrays[k];
        data_pointers[k] =
            static_cast<const D*>(csr_member(matrix, k, "data", sizeof(D), false, nullptr, keep, data_sizes[k]));
        indices_pointers[k] = static_cast<const I*>(
            csr_member(matrix, k, "indices", sizeof(I), true, element<I>::name, keep, indices_sizes[k]));
        std::size_t indptr_size;
        indptr_pointers[k] = static_cast<const I*>(
            csr_member(matrix, k, "indptr", sizeof(I), true, element<I>::name, keep, indptr_size));
        if (indptr_size < num_pointers) {
            const std::string name = "arrays[" + std::to_string(k) + "].indptr";
            throw_value_error(messages::size_too_small_for_rows, name.c_str(), indptr_size, std::size_t{num_major},
                              num_pointers);
        }
    }
    const csr_inputs<I, D> inputs{data_pointers.data(), indices_pointers.data(), indptr_pointers.data(),
                                  data_sizes.data(), indices_sizes.data(), static_cast<std::size_t>(num_arrays)};
    const csr_outputs<I, D> outputs{data.data(), indices.data(), indptr.data(), data.size(), indices.size()};
    csr_hstack<gil_release>(inputs, offsets.data(), outputs, num_major, num_threads);
}

}  // namespace quorix::matkit
