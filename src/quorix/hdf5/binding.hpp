// quorix/hdf5/binding.hpp: the interpreter side of the hdf5 module. Each call checks its request
// and plans with the interpreter lock held, runs its reading or compressing region without it
// under the interrupt watcher, turns the region's outcome into exceptions and builds the results.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/messages.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "hdf5/kernels/chunks.hpp"
#include "hdf5/kernels/deflate.hpp"
#include "hdf5/kernels/plan.hpp"
#include "hdf5/messages.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorix::hdf5 {

using u64_array = buffer_view<std::uint64_t, 1>;

// Caller arrays written by a call, held as writable C-contiguous buffers for the whole call so
// that their memory cannot move or vanish while the threads write into it.
struct writable_arrays {
    std::vector<owned_buffer> buffers;
    std::vector<std::byte*> destinations;
    std::vector<std::int64_t> byte_counts;
};

// ---- read_all_datasets, read_string_references, decode_strings ----

// The first `count` elements of `arrays` (which has at least that many), each a NumPy array
// holding no Python objects (else ValueError `objects_message`).
inline writable_arrays take_writable_arrays(const list_arg& arrays, std::size_t count,
                                            const char* objects_message) {
    writable_arrays targets;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* array = arrays[static_cast<Py_ssize_t>(i)];
        if (array == Py_None) {
            // None has no nbytes: the interpreter's own AttributeError.
            check(PyObject_GetAttrString(array, "nbytes"));
        }
        if (!PyArray_Check(array)) {
            raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(array)->tp_name,
                        quorix::messages::ndarray_type_name);
        }
        // File bytes written over object references would be dereferenced later.
        if (PyDataType_REFCHK(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array))))
            throw std::invalid_argument(objects_message);
        owned_buffer buffer(new Py_buffer);
        if (PyObject_GetBuffer(array, buffer.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            delete buffer.release();
            throw error_already_set{};
        }
        targets.destinations.push_back(static_cast<std::byte*>(buffer->buf));
        targets.byte_counts.push_back(buffer->len);
        targets.buffers.push_back(std::move(buffer));
    }
    return targets;
}

inline writable_arrays take_large_fixed_arrays(const list_arg& arrays, std::size_t count) {
    if (count == 0) return {};
    if (arrays.is_none()) throw type_failure(messages::LARGE_FIXED_NONE);
    if (static_cast<std::size_t>(arrays.size()) < count)
        throw std::invalid_argument(messages::LARGE_FIXED_TOO_SHORT);
    return take_writable_arrays(arrays, count, messages::LARGE_FIXED_OBJECTS);
}

// After a reading region, lock held: an interrupt first, then the error word.
inline void raise_if_failed(const read_context& context) {
    if (context.watcher.seen()) throw interrupted{};
    const std::int32_t error = context.error.load(std::memory_order_relaxed);
    if (error == END_OF_FILE) throw end_of_file(messages::PREAD_EOF);
    if (error != 0)
        throw os_failure(std::string(messages::PREAD_FAILED) + std::strerror(error));
}

// Raises OSError (EBADF) for a descriptor that is not open. Called before the watcher is
// installed: its socket pair would take a closed number, and the reads would then go to it.
inline void check_descriptor(std::int32_t fd) {
    if (::fcntl(fd, F_GETFD) == -1) throw std::system_error(errno, std::generic_category());
}

inline py_ref new_array(std::uint64_t size, int type, bool zeroed) {
    npy_intp dimension = static_cast<npy_intp>(size);
    return py_ref(check(zeroed ? PyArray_ZEROS(1, &dimension, type, 0)
                               : PyArray_SimpleNew(1, &dimension, type)));
}

template <class T>
T* data_of(const py_ref& array) noexcept {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The string results, read with every region's outcome checked as it ends.
inline py_ref read_strings(read_context& context, vlen_pipeline& strings) {
    const std::optional<std::uint64_t> file_size = regular_file_size(context.fd);
    if (strings.has_strings() && file_size) {
        const std::optional<std::uint64_t> base = find_base_address(context.fd, *file_size, context.error);
        if (!base) raise_if_failed(context);
        strings.set_base_address(*base);
    }
    strings.group();
    {
        gil_release nogil;
        strings.read_collection_sizes(context);
    }
    raise_if_failed(context);
    if (!strings.lay_out(context, file_size)) raise_if_failed(context);

    const std::size_t num_datasets = strings.num_datasets();
    py_ref offsets_list(check(PyList_New(static_cast<Py_ssize_t>(num_datasets))));
    py_ref data_list(check(PyList_New(static_cast<Py_ssize_t>(num_datasets))));
    std::vector<std::int64_t*> offsets_out(num_datasets);
    for (std::size_t i = 0; i < num_datasets; ++i) {
        py_ref offsets = new_array(strings.num_strings(i) + 1, NPY_INT64, true);
        offsets_out[i] = data_of<std::int64_t>(offsets);
        PyList_SET_ITEM(offsets_list.get(), static_cast<Py_ssize_t>(i), offsets.release());
    }
    {
        gil_release nogil;
        strings.read_collections(context, offsets_out.data());
    }
    raise_if_failed(context);

    std::vector<std::byte*> data_out(num_datasets);
    for (std::size_t i = 0; i < num_datasets; ++i) {
        // Exactly the strings, which the copy fills: no byte of the array is left as allocated.
        const std::uint64_t total = vlen_pipeline::running_offsets(offsets_out[i], strings.num_strings(i));
        py_ref data = new_array(total, NPY_UINT8, false);
        data_out[i] = data_of<std::byte>(data);
        PyList_SET_ITEM(data_list.get(), static_cast<Py_ssize_t>(i), data.release());
    }
    {
        gil_release nogil;
        strings.copy_strings(offsets_out.data(), data_out.data());
    }
    return py_ref(check(PyTuple_Pack(2, offsets_list.get(), data_list.get())));
}

// Fills the large fixed arrays and the chunk destinations in place and returns
// (vlen_output_offsets, vlen_output_data), one new int64 / uint8 array per string dataset.
inline py_ref read_all_datasets_entry(std::int32_t fd, list_arg large_fixed_arrays,
                                      u64_array large_fixed_file_offsets, u64_array chunk_file_offsets,
                                      u64_array chunk_byte_sizes, list_arg chunk_destinations,
                                      u64_array chunk_thread_boundaries, u64_array vlen_file_offsets,
                                      u64_array vlen_num_strings, std::uint32_t length_size,
                                      std::uint32_t offset_size, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    const std::size_t num_destinations =
        chunk_destinations.is_none() ? 0 : static_cast<std::size_t>(chunk_destinations.size());
    const std::size_t num_chunks =
        std::min({chunk_file_offsets.size(), chunk_byte_sizes.size(), num_destinations});
    check_request(num_threads, length_size, offset_size,
                  {chunk_thread_boundaries.data(), chunk_thread_boundaries.size()}, num_chunks,
                  {vlen_file_offsets.data(), vlen_file_offsets.size()},
                  {vlen_num_strings.data(), vlen_num_strings.size()});
    const writable_arrays large_fixed =
        take_large_fixed_arrays(large_fixed_arrays, large_fixed_file_offsets.size());
    // Only the chunks the shares read; each lands whole at the start of its own array.
    const std::size_t num_read = static_cast<std::size_t>(chunk_thread_boundaries.data()[num_threads]);
    const writable_arrays chunk_targets =
        take_writable_arrays(chunk_destinations, num_read, messages::DESTINATION_OBJECTS);
    for (std::size_t j = 0; j < num_read; ++j)
        if (static_cast<std::uint64_t>(chunk_targets.byte_counts[j]) < chunk_byte_sizes.data()[j])
            throw std::invalid_argument(messages::CHUNK_DESTINATION_TOO_SMALL);
    const raw_request request{
        large_fixed.destinations,
        large_fixed.byte_counts,
        {large_fixed_file_offsets.data(), large_fixed_file_offsets.size()},
        {chunk_file_offsets.data(), num_chunks},
        {chunk_byte_sizes.data(), num_chunks},
        chunk_targets.destinations,
        {chunk_thread_boundaries.data(), chunk_thread_boundaries.size()},
    };
    vlen_pipeline strings(vlen_file_offsets.data(), vlen_num_strings.data(),
                          static_cast<std::uint32_t>(vlen_file_offsets.size()),
                          heap_format{offset_size, length_size}, num_threads);

    check_descriptor(fd);
    interrupt_channel channel;
    read_context context(fd, num_threads, channel);
    return watched(main_thread, channel, [&] {
        {
            gil_release nogil;
            read_raw(context, request, strings);
        }
        raise_if_failed(context);
        return read_strings(context, strings);
    });
}

// The stored references of each array, as bytes: C-contiguous uint8 of whole references.
struct reference_arrays {
    std::vector<owned_buffer> buffers;
    std::vector<std::uint64_t> num_strings;
};

inline reference_arrays take_references(const list_arg& arrays, std::uint64_t reference_size) {
    if (arrays.is_none())
        throw type_failure(messages::REFERENCES_NONE);
    reference_arrays taken;
    for (Py_ssize_t i = 0; i < arrays.size(); ++i) {
        PyObject* array = arrays[i];
        if (!PyArray_Check(array)) {
            raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(array)->tp_name,
                        quorix::messages::ndarray_type_name);
        }
        if (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(array)) != NPY_UINT8)
            throw std::invalid_argument(messages::REFERENCES_NOT_WHOLE);
        owned_buffer buffer(new Py_buffer);
        if (PyObject_GetBuffer(array, buffer.get(), PyBUF_C_CONTIGUOUS) != 0) {
            delete buffer.release();
            throw error_already_set{};
        }
        const auto bytes = static_cast<std::uint64_t>(buffer->len);
        if (bytes % reference_size != 0) throw std::invalid_argument(messages::REFERENCES_NOT_WHOLE);
        if (bytes / reference_size > UINT32_MAX)
            throw std::invalid_argument(messages::VLEN_TOO_MANY_STRINGS);
        taken.num_strings.push_back(bytes / reference_size);
        taken.buffers.push_back(std::move(buffer));
    }
    return taken;
}

// The strings behind variable-length references already in memory (each array: uint8, whole
// references of offset_size + 8 bytes, as chunks of a string dataset decode to). Returns
// (offsets, data) like read_all_datasets, one pair per array.
inline py_ref read_string_references_entry(std::int32_t fd, list_arg references, std::uint32_t length_size,
                                           std::uint32_t offset_size, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    if (num_threads == 0) throw std::invalid_argument(messages::NUM_THREADS_ZERO);
    if (length_size < 1 || length_size > 8) throw std::invalid_argument(messages::LENGTH_SIZE_RANGE);
    if (offset_size < 1 || offset_size > 8) throw std::invalid_argument(messages::OFFSET_SIZE_RANGE);
    const heap_format format{offset_size, length_size};
    const reference_arrays taken = take_references(references, format.reference_size());
    const std::vector<std::uint64_t> file_offsets(taken.num_strings.size(), 0);
    vlen_pipeline strings(file_offsets.data(), taken.num_strings.data(),
                          static_cast<std::uint32_t>(file_offsets.size()), format, num_threads);
    for (std::size_t i = 0; i < taken.buffers.size(); ++i)
        if (taken.num_strings[i] > 0)
            std::memcpy(strings.references(i), taken.buffers[i]->buf,
                        static_cast<std::size_t>(taken.buffers[i]->len));

    check_descriptor(fd);
    interrupt_channel channel;
    read_context context(fd, num_threads, channel);
    return watched(main_thread, channel, [&] { return read_strings(context, strings); });
}

// One object array of str from packed UTF-8 strings: string i is data[offsets[i]:offsets[i + 1]].
// Bytes that are not UTF-8 decode as surrogate escapes.
inline py_ref decode_strings_entry(buffer_view<const std::int64_t, 1> offsets, buffer_view<const flag, 1> data) {
    if (offsets.size() == 0) throw std::invalid_argument(messages::STRING_OFFSETS_EMPTY);
    const std::size_t n = offsets.size() - 1;
    const std::int64_t* bounds = offsets.data();
    // Checked before anything is made, so that no string can reach outside `data`.
    if (bounds[0] < 0) throw std::invalid_argument(messages::STRING_OFFSETS_OUTSIDE);
    for (std::size_t i = 0; i < n; ++i)
        if (bounds[i + 1] < bounds[i]) throw std::invalid_argument(messages::STRING_OFFSETS_DECREASING);
    if (static_cast<std::uint64_t>(bounds[n]) > data.size())
        throw std::invalid_argument(messages::STRING_OFFSETS_OUTSIDE);

    const char* bytes = data.data();
    unsigned char high = 0;
    for (std::int64_t k = bounds[0]; k < bounds[n]; ++k) high |= static_cast<unsigned char>(bytes[k]);
    const bool ascii = high < 0x80;

    npy_intp dimension = static_cast<npy_intp>(n);
    // Object arrays start as null pointers, which a failed fill leaves behind harmlessly.
    py_ref out(check(PyArray_SimpleNew(1, &dimension, NPY_OBJECT)));
    auto** items = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (std::size_t i = 0; i < n; ++i) {
        const Py_ssize_t length = static_cast<Py_ssize_t>(bounds[i + 1] - bounds[i]);
        PyObject* text;
        if (ascii) {
            // Pure ASCII needs no decoding: the bytes are the string's own storage.
            text = check(PyUnicode_New(length, 127));
            std::memcpy(PyUnicode_1BYTE_DATA(text), bytes + bounds[i], static_cast<std::size_t>(length));
        } else {
            text = check(PyUnicode_DecodeUTF8(bytes + bounds[i], length, "surrogateescape"));
        }
        items[i] = text;
    }
    return out;
}

// ---- read_chunks: chunks of many datasets read, decoded and placed ----

// Fills every chunk's destination rows in place, in the arrays of `destinations` that the table
// names, at byte offsets the table gives and that are checked against each array's size (see
// kernels/chunks.hpp for the table's columns); returns None.
inline py_ref read_chunks_entry(std::int32_t fd, buffer_view<const std::uint64_t, 2> chunk_table, list_arg destinations,
                                buffer_view<const std::uint64_t, 1> chunk_thread_boundaries, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    const std::uint64_t num_chunks = chunk_table.extent(0);
    if (num_chunks > 0 && chunk_table.extent(1) != NUM_CHUNK_COLUMNS)
        throw std::invalid_argument(messages::CHUNK_TABLE_COLUMNS);
    const std::span<const std::uint64_t> boundaries{chunk_thread_boundaries.data(),
                                                    chunk_thread_boundaries.size()};
    check_request(num_threads, 8, 8, boundaries, num_chunks, {}, {});
    if (destinations.is_none()) throw type_failure(messages::DESTINATIONS_NONE);
    const writable_arrays targets = take_writable_arrays(
        destinations, static_cast<std::size_t>(destinations.size()), messages::DESTINATION_OBJECTS);
    const std::vector<std::uint64_t> target_sizes(targets.byte_counts.begin(), targets.byte_counts.end());
    check_descriptor(fd);
    const std::span<const std::uint64_t> table{chunk_table.data(), num_chunks * NUM_CHUNK_COLUMNS};
    check_chunk_table(table, num_chunks, target_sizes, regular_file_size(fd));

    interrupt_channel channel;
    read_context context(fd, num_threads, channel);
    std::atomic<bool> corrupt{false};
    first_error errors;
    return watched(main_thread, channel, [&] {
        if (num_chunks > 0) {
            gil_release nogil;
            read_chunk_table(context, table, targets.destinations, boundaries, corrupt, errors);
        }
        raise_if_failed(context);
        errors.rethrow_if_any();
        if (corrupt.load()) throw std::invalid_argument(messages::CHUNK_CORRUPT);
        return py_ref::borrow(Py_None);
    });
}

// ---- deflate_chunks, lzf_chunks: the writing side ----

// a * b, or nothing when it passes 64 bits.
inline bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) noexcept {
    return !__builtin_mul_overflow(a, b, &product);
}

inline chunk_grid make_grid(const buffer_view<const std::uint64_t, 1>& shape,
                            const buffer_view<const std::uint64_t, 1>& chunk_shape, std::uint64_t item_size,
                            std::uint64_t source_bytes) {
    chunk_grid grid;
    grid.rank = shape.size();
    if (grid.rank == 0 || grid.rank > MAX_CHUNK_RANK || chunk_shape.size() != grid.rank)
        throw std::invalid_argument(messages::DEFLATE_RANK);
    if (item_size == 0) throw std::invalid_argument(messages::DEFLATE_ITEM_SIZE);
    grid.item_size = item_size;
    std::uint64_t array_bytes = item_size, chunk_bytes = item_size, num_chunks = 1;
    for (std::size_t d = 0; d < grid.rank; ++d) {
        grid.shape[d] = shape[d];
        grid.chunk[d] = chunk_shape[d];
        if (grid.chunk[d] == 0) throw std::invalid_argument(messages::DEFLATE_CHUNK_ZERO);
        grid.counts[d] = grid.shape[d] / grid.chunk[d] + (grid.shape[d] % grid.chunk[d] != 0);
        if (!multiply(array_bytes, grid.shape[d], array_bytes) ||
            !multiply(chunk_bytes, grid.chunk[d], chunk_bytes) ||
            !multiply(num_chunks, grid.counts[d], num_chunks))
            throw std::invalid_argument(messages::DEFLATE_TOO_LARGE);
    }
    if (array_bytes != source_bytes) throw std::invalid_argument(messages::DEFLATE_SOURCE_SIZE);
    if (chunk_bytes > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(messages::DEFLATE_TOO_LARGE);  // HDF5 chunks stay below 4 GiB
    return grid;
}

// The slot size that no chunk of chunk_bytes bytes can overflow.
inline py_ref deflate_slot_size_entry(std::uint64_t chunk_bytes) {
    return py_ref(check(PyLong_FromUnsignedLongLong(deflate_bound(chunk_bytes))));
}

// The checks both codecs share, then `run(grid, count)` without the lock under the watcher.
template <class Run>
py_ref compress_call(const buffer_view<const flag, 1>& source, const buffer_view<const std::uint64_t, 1>& shape,
                     const buffer_view<const std::uint64_t, 1>& chunk_shape, std::uint64_t item_size,
                     std::uint64_t first_chunk, const buffer_view<flag, 1>& output, std::uint64_t slot_size,
                     std::uint64_t least_slot_size_of_chunk(std::uint64_t), const char* slot_small,
                     const buffer_view<std::uint64_t, 1>& stored_sizes, Run&& run) {
    const bool main_thread = on_main_thread();
    const chunk_grid grid = make_grid(shape, chunk_shape, item_size, source.size());
    const std::uint64_t count = stored_sizes.size(), num_chunks = grid.num_chunks();
    if (first_chunk > num_chunks || count > num_chunks - first_chunk)
        throw std::invalid_argument(messages::DEFLATE_CHUNKS_OUTSIDE);
    if (count > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(messages::DEFLATE_TOO_LARGE);
    if (slot_size < least_slot_size_of_chunk(grid.chunk_bytes())) throw std::invalid_argument(slot_small);
    std::uint64_t output_bytes;
    if (!multiply(count, slot_size, output_bytes) || output_bytes > output.size())
        throw std::invalid_argument(messages::DEFLATE_OUTPUT_SMALL);
    if (count == 0) return py_ref::borrow(Py_None);

    interrupt_channel channel;
    return watched(main_thread, channel, [&] {
        {
            gil_release nogil;
            run(grid, std::span<std::uint64_t>{stored_sizes.data(), count}, channel);
        }
        if (channel.seen()) throw interrupted{};
        return py_ref::borrow(Py_None);
    });
}

inline std::uint64_t whole_chunk(std::uint64_t chunk_bytes) { return chunk_bytes; }

// Deflates chunks first_chunk .. first_chunk + len(stored_sizes) - 1 of `source` (the raw bytes
// of a C-ordered array of `shape` items of item_size bytes, cut in chunks of `chunk_shape`):
// chunk k into output[k * slot_size:], its size into stored_sizes[k]. Returns None.
inline py_ref deflate_chunks_entry(buffer_view<const flag, 1> source, buffer_view<const std::uint64_t, 1> shape,
                                   buffer_view<const std::uint64_t, 1> chunk_shape, std::uint64_t item_size,
                                   std::uint64_t first_chunk, std::uint32_t level, buffer_view<flag, 1> output,
                                   std::uint64_t slot_size, buffer_view<std::uint64_t, 1> stored_sizes,
                                   std::uint32_t num_threads) {
    if (level > MAX_DEFLATE_LEVEL) throw std::invalid_argument(messages::DEFLATE_LEVEL);
    auto compress = [&](const chunk_grid& grid, std::span<std::uint64_t> sizes, interrupt_channel& channel) {
        deflate_chunks(reinterpret_cast<const std::byte*>(source.data()), grid, first_chunk, level,
                       reinterpret_cast<std::byte*>(output.data()), slot_size, sizes, num_threads, channel);
    };
    return compress_call(source, shape, chunk_shape, item_size, first_chunk, output, slot_size, deflate_bound,
                         messages::DEFLATE_SLOT_SMALL, stored_sizes, compress);
}

// The same with LZF, in slots of at least the chunk's bytes: a chunk that LZF does not shrink is
// stored as it is, and its size is then the chunk's.
inline py_ref lzf_chunks_entry(buffer_view<const flag, 1> source, buffer_view<const std::uint64_t, 1> shape,
                               buffer_view<const std::uint64_t, 1> chunk_shape, std::uint64_t item_size,
                               std::uint64_t first_chunk, buffer_view<flag, 1> output, std::uint64_t slot_size,
                               buffer_view<std::uint64_t, 1> stored_sizes, std::uint32_t num_threads) {
    auto compress = [&](const chunk_grid& grid, std::span<std::uint64_t> sizes, interrupt_channel& channel) {
        lzf_chunks(reinterpret_cast<const std::byte*>(source.data()), grid, first_chunk,
                   reinterpret_cast<std::byte*>(output.data()), slot_size, sizes, num_threads, channel);
    };
    return compress_call(source, shape, chunk_shape, item_size, first_chunk, output, slot_size, whole_chunk,
                         messages::LZF_SLOT_SMALL, stored_sizes, compress);
}

}  // namespace quorix::hdf5
