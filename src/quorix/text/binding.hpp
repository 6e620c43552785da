// quorix/text/binding.hpp: the interpreter side of the text module: argument checks, the result
// arrays, the interrupt watcher around the parse, and the entries module.cpp declares.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "text/kernels/gzip.hpp"
#include "text/kernels/mtx.hpp"
#include "text/messages.hpp"

#include <cstdint>
#include <cstdlib>

namespace quorix::text {

inline const char* chars_of(const buffer_view<const flag, 1>& text) noexcept { return text.data(); }

// A NumPy uint8 array that owns malloc'd memory, freed when the array goes.
inline py_ref array_owning(malloc_buffer memory, std::size_t size) {
    npy_intp dimension = static_cast<npy_intp>(size);
    py_ref capsule(check(PyCapsule_New(memory.get(), nullptr, [](PyObject* self) {
        std::free(PyCapsule_GetPointer(self, nullptr));
    })));
    unsigned char* data = memory.release();
    py_ref array(check(PyArray_SimpleNewFromData(1, &dimension, NPY_UINT8, data)));
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        throw error_already_set{};
    return array;
}

inline py_ref inflate_gzip_entry(buffer_view<const flag, 1> compressed) {
    inflated out;
    {
        gil_release nogil;
        out = inflate_gzip(reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size());
    }
    return array_owning(std::move(out.data), out.size);
}

inline py_ref mtx_header_entry(buffer_view<const flag, 1> text) {
    mtx_header header;
    {
        gil_release nogil;
        header = parse_mtx_header(chars_of(text), text.size());
    }
    return py_ref(check(Py_BuildValue("(KKKKKO)", static_cast<unsigned long long>(header.num_rows),
                                      static_cast<unsigned long long>(header.num_columns),
                                      static_cast<unsigned long long>(header.num_entries),
                                      static_cast<unsigned long long>(header.body_start),
                                      static_cast<unsigned long long>(header.body_line),
                                      header.integer ? Py_True : Py_False)));
}

template <class Index>
py_ref mtx_to_csr_entry(buffer_view<const flag, 1> text, buffer_view<float, 1> data,
                        buffer_view<std::int32_t, 1> indices, buffer_view<Index, 1> indptr, truth file_backed,
                        std::uint32_t num_threads) {
    mtx_header header;
    {
        gil_release nogil;
        header = parse_mtx_header(chars_of(text), text.size());
    }
    if (data.size() != header.num_entries || indices.size() != header.num_entries ||
        indptr.size() != header.num_columns + 1)
        raise_error(PyExc_ValueError, messages::mtx_output_sizes, data.size(), indices.size(), indptr.size(),
                    static_cast<unsigned long long>(header.num_entries),
                    static_cast<unsigned long long>(header.num_entries),
                    static_cast<unsigned long long>(header.num_columns + 1));
    interrupt_channel channel;
    const std::uint64_t stored = watched(on_main_thread(), channel, [&] {
        gil_release nogil;
        return mtx_to_csr(chars_of(text), text.size(), header, data.data(), indices.data(), indptr.data(),
                          file_backed.value, num_threads, channel);
    });
    return py_ref(check(PyLong_FromUnsignedLongLong(stored)));
}

}  // namespace quorix::text
