// quorix/text/binding.hpp: the interpreter side of the text module: argument checks, the result
// arrays, the interrupt watcher around the parse and the chunk reads, and the entries module.cpp
// declares.
#pragma once

#include "core/failure.hpp"
#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/watcher.hpp"
#include "text/kernels/chunks.hpp"
#include "text/kernels/compact.hpp"
#include "text/kernels/gzip.hpp"
#include "text/kernels/mtx.hpp"
#include "text/messages.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace quorix::text {

// The parsers take plain characters, and this hands them the view's own memory. Nothing is copied,
// so the view must outlive each use of the pointer.
inline const char* chars_of(const buffer_view<const flag, 1>& text) noexcept { return text.data(); }

// A NumPy uint8 array that owns malloc'd memory, freed when the array goes.
inline py_ref array_owning(malloc_buffer memory, std::size_t size) {
    npy_intp dimension = static_cast<npy_intp>(size);
    // The capsule has no name, so the destructor must ask with the same null name or it would get
    // no pointer to free.
    py_ref capsule(check(PyCapsule_New(memory.get(), nullptr, [](PyObject* self) {
        std::free(PyCapsule_GetPointer(self, nullptr));
    })));
    // The buffer gives the memory up only once the capsule exists: released earlier, it would leak
    // if the capsule could not be made, and never released, it would be freed twice.
    unsigned char* data = memory.release();
    py_ref array(check(PyArray_SimpleNewFromData(1, &dimension, NPY_UINT8, data)));
    // An array made over existing data does not own it, so the capsule becomes its base and lives
    // as long as it does. The call takes over the capsule's reference even when it fails, hence
    // release() on both paths.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        throw error_already_set{};
    return array;
}

inline py_ref inflate_gzip_entry(buffer_view<const flag, 1> compressed) {
    inflated out;
    {
        // The lock is given up for the inflation alone. The block ends before the array is built,
        // since creating Python objects needs the lock again.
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
    // Each K reads an unsigned long long from the variable arguments, hence the casts. O takes a
    // reference of its own, so the borrowed True or False may be passed as it is.
    return py_ref(check(Py_BuildValue("(KKKKKO)", static_cast<unsigned long long>(header.num_rows),
                                      static_cast<unsigned long long>(header.num_columns),
                                      static_cast<unsigned long long>(header.num_entries),
                                      static_cast<unsigned long long>(header.body_start),
                                      static_cast<unsigned long long>(header.body_line),
                                      header.integer ? Py_True : Py_False)));
}

// Fills arrays the caller has allocated and returns the count the kernel reports. The header is
// parsed again here, so the sizes are held against the text itself and not against what the caller
// read earlier.
template <class Index>
py_ref mtx_to_csr_entry(buffer_view<const flag, 1> text, buffer_view<float, 1> data,
                        buffer_view<std::int32_t, 1> indices, buffer_view<Index, 1> indptr, truth file_backed,
                        std::uint32_t num_threads) {
    mtx_header header;
    {
        gil_release nogil;
        header = parse_mtx_header(chars_of(text), text.size());
    }
    // The pointer array follows the file's columns: a header of 3 columns and 5 entries needs 5
    // data, 5 indices and 4 indptr items. The kernel gets bare pointers without sizes, so this
    // must come first.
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

// ---- read_chunk_pieces ----

// Argument checks, the region without the lock under the interrupt watcher, and its outcome as
// exceptions.

inline py_ref read_chunk_pieces_entry(std::int32_t fd, buffer_view<const std::uint64_t, 2> table,
                                      buffer_view<const std::uint64_t, 1> boundaries, buffer_view<flag, 1> out0,
                                      buffer_view<flag, 1> out1, buffer_view<flag, 1> out2,
                                      buffer_view<const std::uint64_t, 1> conversions,
                                      buffer_view<std::int64_t, 1> ranges, std::uint32_t num_threads) {
    const bool main_thread = on_main_thread();
    // For this two-dimensional view size() counts rows, not items; the span below multiplies it by
    // the columns.
    const std::uint64_t num_rows = table.size();
    if (num_rows > 0 && table.extent(1) != NUM_PIECE_COLUMNS) throw std::invalid_argument(messages::pieces_bad_table);
    // Any number of shares, at least one: the team takes them one at a time.
    const std::uint64_t num_shares = boundaries.size() > 0 ? boundaries.size() - 1 : 0;
    // Shares are the gaps between boundaries: 0, 3, 7 over seven rows gives rows 0 to 2 and 3 to
    // 6. Fewer than two boundaries give no share and are refused before boundaries[0] is read. The
    // upper limit is there because read_pieces counts shares in 32 bits.
    if (num_threads == 0 || num_shares == 0 || num_shares > std::numeric_limits<std::uint32_t>::max() ||
        boundaries[0] != 0 || boundaries[num_shares] != num_rows)
        throw std::invalid_argument(messages::pieces_bad_boundaries);
    // Correct ends do not bound the middle: 0, 9, 7 over seven rows would send the first share
    // past the table. Equal neighbours pass and make an empty share.
    for (std::uint64_t k = 0; k < num_shares; ++k)
        if (boundaries[k + 1] < boundaries[k]) throw std::invalid_argument(messages::pieces_bad_boundaries);
    // Both arrays hold a pair per output: conversion and item size going in, smallest and largest
    // value coming out.
    if (conversions.size() != 2 * NUM_OUTPUTS || ranges.size() != 2 * NUM_OUTPUTS)
        throw std::invalid_argument(messages::pieces_bad_conversions);
    buffer_view<flag, 1>* views[NUM_OUTPUTS] = {&out0, &out1, &out2};
    chunk_output outputs[NUM_OUTPUTS];
    for (std::uint32_t k = 0; k < NUM_OUTPUTS; ++k) {
        const std::uint64_t kind = conversions[2 * k], item = conversions[2 * k + 1];
        // The item size is checked for each kind, even those with a fixed stored size. For COPY it
        // becomes a divisor in check_pieces and picks the copy in convert, which has no case for
        // other shuffled sizes.
        if (kind >= NUM_CONVERSIONS || (item != 1 && item != 2 && item != 4 && item != 8))
            throw std::invalid_argument(messages::pieces_bad_conversions);
        outputs[k] = {reinterpret_cast<std::byte*>(views[k]->data()), views[k]->size(), kind, item};
    }
    const std::span<const std::uint64_t> rows{table.data(), num_rows * NUM_PIECE_COLUMNS};
    // Needs the outputs filled in, as their sizes set the limits: 40 bytes of 4-byte items hold
    // 10, so 3 items at destination 7 fit and 4 do not. read_pieces and convert repeat none of
    // these checks.
    check_pieces(rows, num_rows, outputs);
    // A closed descriptor would otherwise be taken by the watcher's socket pair and read from.
    if (::fcntl(fd, F_GETFD) == -1) throw std::system_error(errno, std::generic_category());

    interrupt_channel channel;
    hdf5::read_context context(fd, num_threads, channel);
    std::atomic<bool> corrupt{false};
    // Each range starts with low above high, so the first merged value replaces both.
    value_range found[NUM_OUTPUTS];
    return watched(main_thread, channel, [&] {
        if (num_rows > 0) {
            gil_release nogil;
            read_pieces(context, rows, {boundaries.data(), boundaries.size()}, outputs, found, corrupt);
        }
        // Tested once the lock is back, and before the other outcomes: an interrupt makes shares
        // stop early, so the outputs may be only partly filled.
        if (context.watcher.seen()) throw interrupted{};
        const std::int32_t error = context.error.load(std::memory_order_relaxed);
        // END_OF_FILE shares the field with errno values, so it is singled out before strerror
        // sees the number.
        if (error == hdf5::END_OF_FILE) throw end_of_file(messages::pieces_eof);
        if (error != 0) throw os_failure(std::string(messages::pieces_read_failed) + std::strerror(error));
        if (corrupt.load()) throw std::invalid_argument(messages::pieces_corrupt);
        // Written only on success. An output that recorded nothing, through COPY, INT32_TO_FLOAT32
        // or no items, reports the largest int64 as low and the smallest as high.
        for (std::uint32_t k = 0; k < NUM_OUTPUTS; ++k) {
            ranges.data()[2 * k] = found[k].low;
            ranges.data()[2 * k + 1] = found[k].high;
        }
        return py_ref::borrow(Py_None);
    });
}

// Checks that indptr ascends within the arrays and the row bounds within indptr before the
// kernel follows them.
inline py_ref compact_columns_entry(buffer_view<flag, 1> data, std::uint64_t item_size,
                                    buffer_view<std::int32_t, 1> indices, buffer_view<const std::int32_t, 1> indptr,
                                    buffer_view<const std::int32_t, 1> column_map,
                                    buffer_view<const std::uint64_t, 1> row_bounds, buffer_view<std::int32_t, 1> out_indptr,
                                    std::uint32_t num_threads) {
    if (indptr.size() == 0 || out_indptr.size() != indptr.size() || row_bounds.size() < 2 || num_threads == 0 ||
        (item_size != 4 && item_size != 8))
        throw std::invalid_argument(messages::compact_bad_arguments);
    const std::uint64_t num_rows = indptr.size() - 1;
    const std::int32_t* bounds = indptr.data();
    // A start of at least zero and no descent put each bound between 0 and the last, so comparing
    // the last with the array sizes covers all rows.
    if (bounds[0] < 0) throw std::invalid_argument(messages::compact_bad_indptr);
    for (std::uint64_t r = 0; r < num_rows; ++r)
        if (bounds[r + 1] < bounds[r]) throw std::invalid_argument(messages::compact_bad_indptr);
    const auto total = static_cast<std::uint64_t>(bounds[num_rows]);
    // Dividing the bytes avoids a product that could wrap, and ignores a partial item at the end:
    // 22 bytes hold five 4-byte items.
    if (total > indices.size() || total > data.size() / item_size)
        throw std::invalid_argument(messages::compact_bad_indptr);
    if (row_bounds[0] != 0 || row_bounds[row_bounds.size() - 1] != num_rows)
        throw std::invalid_argument(messages::compact_bad_arguments);
    // Together with the fixed ends this keeps each share within the rows; a repeated bound is an
    // empty share.
    for (std::size_t k = 0; k + 1 < row_bounds.size(); ++k)
        if (row_bounds[k + 1] < row_bounds[k]) throw std::invalid_argument(messages::compact_bad_arguments);
    bool ok;
    {
        gil_release nogil;
        const std::span<const std::uint64_t> shares{row_bounds.data(), row_bounds.size()};
        auto* bytes = reinterpret_cast<std::byte*>(data.data());
        // Only the width picks the item type, so 4-byte floats travel as uint32 too.
        ok = item_size == 4 ? compact_columns<std::uint32_t>(bytes, indices.data(), bounds, num_rows, column_map.data(),
                                                             column_map.size(), shares, out_indptr.data(), num_threads)
                            : compact_columns<std::uint64_t>(bytes, indices.data(), bounds, num_rows, column_map.data(),
                                                             column_map.size(), shares, out_indptr.data(), num_threads);
    }
    if (!ok) throw std::invalid_argument(messages::compact_outside);
    return py_ref::borrow(Py_None);
}

// ---- fixed-length strings ----

// Fixed-length byte strings (NumPy's S dtype, as Cell Ranger stores barcodes and features)
// straight into an object array of str, with no UCS-4 copy between.

// None when a byte is not ASCII: NumPy's decoding, which refuses those, is then the caller's.
inline py_ref fixed_strings_entry(buffer_view<const flag, 1> bytes, std::uint64_t width) {
    // Width zero is tested first, as the remainder would otherwise divide by zero.
    if (width == 0 || bytes.size() % width != 0) throw std::invalid_argument(messages::fixed_strings_width);
    const std::uint64_t n = bytes.size() / width;
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char high = 0;
    // The top bit survives the OR if any byte has it: 0x41 and 0x42 give 0x43, 0x41 and 0xC3 give
    // 0xC3. One test afterwards then covers all bytes.
    for (std::uint64_t k = 0; k < bytes.size(); ++k) high |= raw[k];
    if (high >= 0x80) return py_ref::borrow(Py_None);
    npy_intp dimension = static_cast<npy_intp>(n);
    // Object arrays start as null pointers, which a failed fill leaves behind harmlessly.
    py_ref out(check(PyArray_SimpleNew(1, &dimension, NPY_OBJECT)));
    auto** items = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned char* s = raw + i * width;
        // Trimmed from the end, so inner NULs stay: the six bytes A, B, NUL, C, NUL, NUL give
        // length 4, and an item of NULs alone gives an empty string.
        std::uint64_t length = width;
        while (length > 0 && s[length - 1] == 0) --length;  // NumPy drops trailing NULs only
        // A largest character of 127 makes a compact ASCII string of one byte per character, which
        // is what lets the bytes be copied in directly.
        PyObject* text = check(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        std::memcpy(PyUnicode_1BYTE_DATA(text), s, length);
        // The slot takes over the new reference, so the array releases the string when it goes.
        items[i] = text;
    }
    return out;
}

}  // namespace quorix::text
