// quorix/hdf5/read.cpp: read_all_datasets. Checks and plans with the interpreter lock held,
// releases it for each reading region, turns the regions' outcome into exceptions and builds
// the string results.
#include "hdf5/read.hpp"

#include "frame/errors.hpp"
#include "frame/messages.hpp"
#include "frame/watcher.hpp"
#include "hdf5/kernels/plan.hpp"
#include "hdf5/messages.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorix::hdf5 {

// Turns Python arguments into plain pointers and sizes, runs the reading regions without the
// interpreter lock and builds NumPy results. The two reading calls validate first, then fill a
// vlen_pipeline: read_all_datasets through read_raw, read_string_references by copying references
// it was given. Both end in read_strings, which alternates unlocked regions with locked steps that
// raise errors and allocate the next arrays. The regions share one read_context, whose error word
// and interrupt channel are examined by raise_if_failed once the lock is held again.
// decode_strings stands apart and turns packed offsets and bytes into str objects.
writable_arrays take_writable_arrays(const list_arg& arrays, std::size_t count,
                                     const char* objects_message) {
    // Being a local, it gives up the buffers already taken when a later array is refused.
    writable_arrays targets;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* array = arrays[static_cast<Py_ssize_t>(i)];
        if (array == Py_None) {
            // None has no nbytes: the interpreter's own AttributeError.
            check(PyObject_GetAttrString(array, "nbytes"));
        }
        // Has to come before the casts to PyArrayObject below, which check nothing themselves.
        if (!PyArray_Check(array)) {
            raise_error(PyExc_TypeError, quorix::messages::cannot_convert, Py_TYPE(array)->tp_name,
                        quorix::messages::ndarray_type_name);
        }
        // File bytes written over object references would be dereferenced later.
        if (PyDataType_REFCHK(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array))))
            throw std::invalid_argument(objects_message);
        owned_buffer buffer(new Py_buffer);
        // Asking for writable, C-contiguous memory lets the shares treat buf as one flat run of
        // bytes. A read-only or strided array fails here with the Python error already set.
        if (PyObject_GetBuffer(array, buffer.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            // No buffer was exported, so there is none to hand back: release() takes the struct
            // away from its owner and only its memory is freed.
            delete buffer.release();
            throw error_already_set{};
        }
        // The three vectors stay parallel, entry i describing array i. Pointer and length are read
        // before the buffer is moved away.
        targets.destinations.push_back(static_cast<std::byte*>(buffer->buf));
        targets.byte_counts.push_back(buffer->len);
        targets.buffers.push_back(std::move(buffer));
    }
    return targets;
}

namespace {

writable_arrays take_large_fixed_arrays(const list_arg& arrays, std::size_t count) {
    // Without offsets the list is not looked at, so None is accepted then.
    if (count == 0) return {};
    if (arrays.is_none()) throw type_failure(messages::LARGE_FIXED_NONE);
    // A longer list is fine; only its first `count` arrays are taken.
    if (static_cast<std::size_t>(arrays.size()) < count)
        throw std::invalid_argument(messages::LARGE_FIXED_TOO_SHORT);
    return take_writable_arrays(arrays, count, messages::LARGE_FIXED_OBJECTS);
}

}  // namespace

// After a reading region, lock held: an interrupt first, then the error word.
void raise_if_failed(const read_context& context) {
    if (context.watcher.seen()) throw interrupted{};
    const std::int32_t error = context.error.load(std::memory_order_relaxed);
    // Tested before the general case because END_OF_FILE is -1, which is no system error number
    // for strerror to explain.
    if (error == END_OF_FILE) throw end_of_file(messages::PREAD_EOF);
    if (error != 0)
        throw os_failure(std::string(messages::PREAD_FAILED) + std::strerror(error));
}

void check_descriptor(std::int32_t fd) {
    // F_GETFD only queries the descriptor's flags, so a closed or negative descriptor is found
    // without reading anything or moving the file position.
    if (::fcntl(fd, F_GETFD) == -1) throw std::system_error(errno, std::generic_category());
}

namespace {

// With `zeroed` false the contents are undefined, and the caller has to fill every element before
// Python sees the array.
py_ref new_array(std::uint64_t size, int type, bool zeroed) {
    npy_intp dimension = static_cast<npy_intp>(size);
    return py_ref(check(zeroed ? PyArray_ZEROS(1, &dimension, type, 0)
                               : PyArray_SimpleNew(1, &dimension, type)));
}

// The cast is unchecked: T must match the type the array was made with, and the pointer is good
// only while the array lives.
template <class T>
T* data_of(const py_ref& array) noexcept {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The string results, read with every region's outcome checked as it ends.
py_ref read_strings(read_context& context, vlen_pipeline& strings) {
    // Empty for a pipe or anything else that is not a regular file; the search for a superblock is
    // then skipped.
    const std::optional<std::uint64_t> file_size = regular_file_size(context.fd);
    if (strings.has_strings() && file_size) {
        const std::optional<std::uint64_t> base = find_base_address(context.fd, *file_size, context.error);
        // find_base_address returns nothing only after setting the error word, so this call throws
        // and the dereference below never meets an empty value.
        if (!base) raise_if_failed(context);
        strings.set_base_address(*base);
    }
    strings.group();
    {
        // The inner braces take the lock back before raise_if_failed, which must hold it to raise.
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
        // One entry more than there are strings, so that string i can be bounded by entries i and
        // i + 1. A dataset without strings still gets one entry, which stays a valid offset of 0.
        py_ref offsets = new_array(strings.num_strings(i) + 1, NPY_INT64, true);
        offsets_out[i] = data_of<std::int64_t>(offsets);
        // PyList_SET_ITEM takes over the reference, hence release(). The list keeps the array
        // alive, so the raw pointer in offsets_out stays usable in the regions below.
        PyList_SET_ITEM(offsets_list.get(), static_cast<Py_ssize_t>(i), offsets.release());
    }
    {
        gil_release nogil;
        strings.read_collections(context, offsets_out.data());
    }
    // Must precede the sizing below, which relies on what read_collections left in the offset
    // arrays.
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
    // PyTuple_Pack takes references of its own, so both local ones can be dropped on return.
    return py_ref(check(PyTuple_Pack(2, offsets_list.get(), data_list.get())));
}

}  // namespace

py_ref read_all_datasets(std::int32_t fd, list_arg large_fixed_arrays,
                         u64_array large_fixed_file_offsets, u64_array chunk_file_offsets,
                         u64_array chunk_byte_sizes, list_arg chunk_destinations,
                         u64_array chunk_thread_boundaries, u64_array vlen_file_offsets,
                         u64_array vlen_num_strings, std::uint32_t length_size,
                         std::uint32_t offset_size, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    const std::size_t num_destinations =
        chunk_destinations.is_none() ? 0 : static_cast<std::size_t>(chunk_destinations.size());
    // With 10 offsets, 10 sizes and 8 destinations this is 8, and boundaries ending at 9 are
    // refused. Destinations of None count as 0, so only boundaries ending at 0 pass.
    const std::size_t num_chunks =
        std::min({chunk_file_offsets.size(), chunk_byte_sizes.size(), num_destinations});
    // Comes first because the code below indexes the boundaries at num_threads, which is within
    // the array only once this has passed.
    check_request(num_threads, length_size, offset_size,
                  {chunk_thread_boundaries.data(), chunk_thread_boundaries.size()}, num_chunks,
                  {vlen_file_offsets.data(), vlen_file_offsets.size()},
                  {vlen_num_strings.data(), vlen_num_strings.size()});
    const writable_arrays large_fixed =
        take_large_fixed_arrays(large_fixed_arrays, large_fixed_file_offsets.size());
    // Only the chunks the shares read; each lands whole at the start of its own array.
    const std::size_t num_read = static_cast<std::size_t>(chunk_thread_boundaries.data()[num_threads]);
    // When no chunk is to be read the list is never indexed, so None does no harm here.
    const writable_arrays chunk_targets =
        take_writable_arrays(chunk_destinations, num_read, messages::DESTINATION_OBJECTS);
    for (std::size_t j = 0; j < num_read; ++j)
        if (static_cast<std::uint64_t>(chunk_targets.byte_counts[j]) < chunk_byte_sizes.data()[j])
            throw std::invalid_argument(messages::CHUNK_DESTINATION_TOO_SMALL);
    // Holds only views: large_fixed, chunk_targets and the argument arrays must outlive the
    // reading region. The chunk arrays are cut to their common length.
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

    // Comes after the argument checks, so a call with both a bad argument and a bad descriptor
    // reports the argument.
    check_descriptor(fd);
    // Declared before the context, which keeps a reference to it.
    interrupt_channel channel;
    read_context context(fd, num_threads, channel);
    return watched(main_thread, channel, [&] {
        {
            gil_release nogil;
            read_raw(context, request, strings);
        }
        // The references must have arrived whole before read_strings groups them, so a failed or
        // interrupted raw region ends the call here.
        raise_if_failed(context);
        return read_strings(context, strings);
    });
}

namespace {

// The stored references of each array, as bytes: C-contiguous uint8 of whole references.
struct reference_arrays {
    // Parallel to num_strings. Holding the exports keeps the arrays' memory in place until the
    // references are copied.
    std::vector<owned_buffer> buffers;
    std::vector<std::uint64_t> num_strings;
};

reference_arrays take_references(const list_arg& arrays, std::uint64_t reference_size) {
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
        // With references of 16 bytes, 48 bytes make 3 strings and 50 are refused. An empty array
        // passes with 0 strings.
        if (bytes % reference_size != 0) throw std::invalid_argument(messages::REFERENCES_NOT_WHOLE);
        if (bytes / reference_size > UINT32_MAX)
            throw std::invalid_argument(messages::VLEN_TOO_MANY_STRINGS);
        taken.num_strings.push_back(bytes / reference_size);
        taken.buffers.push_back(std::move(buffer));
    }
    return taken;
}

}  // namespace

py_ref read_string_references(std::int32_t fd, list_arg references, std::uint32_t length_size,
                              std::uint32_t offset_size, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    // Repeats the limits of check_request, which this path does not call. They must hold before
    // the format's reference size is used as a divisor.
    if (num_threads == 0) throw std::invalid_argument(messages::NUM_THREADS_ZERO);
    if (length_size < 1 || length_size > 8) throw std::invalid_argument(messages::LENGTH_SIZE_RANGE);
    if (offset_size < 1 || offset_size > 8) throw std::invalid_argument(messages::OFFSET_SIZE_RANGE);
    const heap_format format{offset_size, length_size};
    const reference_arrays taken = take_references(references, format.reference_size());
    // Zeros only fill the pipeline's parameter: the references come from the caller's arrays, and
    // read_raw, which would fetch them from the file, is not run.
    const std::vector<std::uint64_t> file_offsets(taken.num_strings.size(), 0);
    vlen_pipeline strings(file_offsets.data(), taken.num_strings.data(),
                          static_cast<std::uint32_t>(file_offsets.size()), format, num_threads);
    // Empty arrays are skipped because memcpy must not be given a null pointer, even for zero
    // bytes.
    for (std::size_t i = 0; i < taken.buffers.size(); ++i)
        if (taken.num_strings[i] > 0)
            std::memcpy(strings.references(i), taken.buffers[i]->buf,
                        static_cast<std::size_t>(taken.buffers[i]->len));

    check_descriptor(fd);
    interrupt_channel channel;
    read_context context(fd, num_threads, channel);
    return watched(main_thread, channel, [&] { return read_strings(context, strings); });
}

py_ref decode_strings(buffer_view<const std::int64_t, 1> offsets, buffer_view<const flag, 1> data) {
    // n strings have n + 1 bounds, so an empty array has no meaning, and the subtraction below
    // would wrap around.
    if (offsets.size() == 0) throw std::invalid_argument(messages::STRING_OFFSETS_EMPTY);
    const std::size_t n = offsets.size() - 1;
    const std::int64_t* bounds = offsets.data();
    // Checked before anything is made, so that no string can reach outside `data`.
    if (bounds[0] < 0) throw std::invalid_argument(messages::STRING_OFFSETS_OUTSIDE);
    // Once the bounds start at 0 or above and never fall, the last is the largest, and one
    // comparison with the data size covers them all. Bounds 0, 3, 3, 5 need at least 5 bytes and
    // give strings of 3, 0 and 2 bytes.
    for (std::size_t i = 0; i < n; ++i)
        if (bounds[i + 1] < bounds[i]) throw std::invalid_argument(messages::STRING_OFFSETS_DECREASING);
    if (static_cast<std::uint64_t>(bounds[n]) > data.size())
        throw std::invalid_argument(messages::STRING_OFFSETS_OUTSIDE);

    const char* bytes = data.data();
    // OR keeps bit 7 if any byte has it: 0x41 and 0x62 give 0x63, which is ASCII, and a further
    // 0xC3 gives 0xE3, which is not. A single such byte sends all the strings through the decoder.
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
            // Writing into a str is allowed only because this one is new and nobody else has seen
            // it. For length 0 nothing is written, which matters since the empty string is a
            // shared object.
            std::memcpy(PyUnicode_1BYTE_DATA(text), bytes + bounds[i], static_cast<std::size_t>(length));
        } else {
            // An undecodable byte such as 0xFF becomes U+DCFF instead of raising, and encoding
            // with the same handler gives the byte back.
            text = check(PyUnicode_DecodeUTF8(bytes + bounds[i], length, "surrogateescape"));
        }
        // The array takes over the new reference, so if a later string fails, destroying `out`
        // frees those already stored.
        items[i] = text;
    }
    return out;
}

}  // namespace quorix::hdf5
