// quorix/matkit/preprocess.hpp: the bindings of the preprocessing kernels: array sizes are checked
// against each other with the lock held, so that no kernel writes outside a caller's buffer.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "matkit/kernels/preprocess.hpp"
#include "matkit/messages.hpp"

#include <cstdint>

namespace quorix::matkit {

using floating_types = types<float, double>;

// Demands equality, not a minimum: an array that is too long is refused as well. Callers go
// straight on after it and rely on the sizes being equal from there.
inline void check_length(const char* name, std::size_t actual, std::size_t wanted) {
    // The message takes wanted before actual, the reverse of this function's parameters.
    if (actual != wanted) raise_error(PyExc_ValueError, messages::wrong_length, name, wanted, actual);
}

// The stored values of a CSR matrix given by data and indices: one count for both.
inline std::size_t stored_values(std::size_t data_size, std::size_t indices_size) {
    // The length of indices is the reference: 7 values with 8 indices raise an error that names
    // data and wants 8.
    check_length("data", data_size, indices_size);
    return indices_size;
}

template <class D, class I>
void row_sums_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                    optional_view<const flag, 1> column_mask, buffer_view<double, 1> output,
                    std::uint32_t num_threads) {
    // The number of rows comes from output: 3 sums need 4 offsets. As the wanted length is at
    // least 1, an empty indptr is refused here too.
    check_length("indptr", indptr.size(), output.size() + 1);
    const std::size_t nnz = stored_values(data.size(), indices.size());
    // None becomes a null pointer with length 0. A mask's own length goes to the kernel, since no
    // other argument here tells the number of columns.
    const bool masked = !column_mask.is_none();
    // The lock's release is handed to the kernel as a type, after the checks, because raising a
    // Python error needs the lock.
    row_sums_csr<gil_release>(data.data(), indices.data(), indptr.data(), nnz, masked ? column_mask.data() : nullptr,
                              masked ? column_mask.size() : 0, output.data(), output.size(), num_threads);
}

// Takes no column indices, since a row's factor applies to its entries whatever their column. The
// values are changed in place, so data is the one writable view.
template <class D, class I>
void scale_rows_entry(buffer_view<D, 1> data, buffer_view<const I, 1> indptr, buffer_view<const double, 1> factors,
                      truth log1p, std::uint32_t num_threads) {
    check_length("indptr", indptr.size(), factors.size() + 1);
    scale_rows_csr<gil_release>(data.data(), data.size(), indptr.data(), factors.data(), log1p, factors.size(),
                                num_threads);
}

template <class D, class I>
void column_moments_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices,
                          buffer_view<const I, 1> indptr, truth expm1, buffer_view<double, 1> sums,
                          buffer_view<double, 1> sums_of_squares, std::uint32_t num_threads) {
    check_length("sums_of_squares", sums_of_squares.size(), sums.size());
    // With no entries, indptr.size() - 1 below would wrap round to the largest std::size_t and be
    // taken as the number of rows. No other array here has one entry per row that could rule this
    // out.
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    const std::size_t nnz = stored_values(data.size(), indices.size());
    column_moments_csr<gil_release>(data.data(), indices.data(), indptr.data(), nnz, expm1, sums.data(),
                                    sums_of_squares.data(), indptr.size() - 1, sums.size(), num_threads);
}

// First of two steps: the offsets written here tell the caller how large the output arrays of
// subset_entry must be.
template <class I>
void subset_indptr_entry(buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                         buffer_view<const I, 1> rows, optional_view<const I, 1> column_map,
                         buffer_view<I, 1> output_indptr, std::uint32_t num_threads) {
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    check_length("output_indptr", output_indptr.size(), rows.size() + 1);
    const bool mapped = !column_map.is_none();
    subset_csr_indptr<gil_release>(indices.data(), indptr.data(), indptr.size() - 1, indices.size(), rows.data(),
                                   rows.size(), mapped ? column_map.data() : nullptr, mapped ? column_map.size() : 0,
                                   output_indptr.data(), num_threads);
}

// Second step: output_indptr is now read only. It has to come from subset_indptr_entry with the
// same rows and column_map, as the offsets were counted for those.
template <class D, class I>
void subset_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                  buffer_view<const I, 1> rows, optional_view<const I, 1> column_map,
                  buffer_view<const I, 1> output_indptr, buffer_view<D, 1> output_data,
                  buffer_view<I, 1> output_indices, std::uint32_t num_threads) {
    if (indptr.size() == 0) raise_error(PyExc_ValueError, messages::bad_indptr);
    check_length("output_indptr", output_indptr.size(), rows.size() + 1);
    // Only output_data.size() is passed on as the room for entries, so it has to hold for both
    // arrays.
    check_length("output_indices", output_indices.size(), output_data.size());
    const std::size_t nnz = stored_values(data.size(), indices.size());
    const bool mapped = !column_map.is_none();
    subset_csr<gil_release>(data.data(), indices.data(), indptr.data(), indptr.size() - 1, nnz, rows.data(),
                            rows.size(), mapped ? column_map.data() : nullptr, mapped ? column_map.size() : 0,
                            output_indptr.data(), output_data.data(), output_indices.data(), output_data.size(),
                            num_threads);
}

// For a 2-D view size() is the number of rows and extent(1) that of columns. A 3 x 5 CSR matrix
// times a 5 x 2 dense one needs 4 offsets and a 3 x 2 output.
template <class D, class I>
void matmul_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices, buffer_view<const I, 1> indptr,
                  buffer_view<const D, 2> dense, buffer_view<D, 2> output, std::uint32_t num_threads) {
    check_length("indptr", indptr.size(), output.size() + 1);
    check_length("output columns", output.extent(1), dense.extent(1));
    const std::size_t nnz = stored_values(data.size(), indices.size());
    // The arrays of a CSR matrix do not state its number of columns; dense.size() supplies it.
    csr_matmul_dense<gil_release>(data.data(), indices.data(), indptr.data(), nnz, output.size(), dense.data(),
                                  dense.size(), dense.extent(1), output.data(), num_threads);
}

// The roles of the dense arrays swap against matmul_entry: dense has a row per CSR row, output one
// per CSR column. For a 3 x 5 CSR matrix, dense is 3 x 2 and output 5 x 2.
template <class D, class I>
void transpose_matmul_entry(buffer_view<const D, 1> data, buffer_view<const I, 1> indices,
                            buffer_view<const I, 1> indptr, buffer_view<const D, 2> dense, buffer_view<D, 2> output,
                            std::uint32_t num_threads) {
    check_length("indptr", indptr.size(), dense.size() + 1);
    check_length("output columns", output.extent(1), dense.extent(1));
    const std::size_t nnz = stored_values(data.size(), indices.size());
    // The CSR row count is dense.size() here and the column count output.size(), the other way
    // round from matmul_entry.
    csr_transpose_matmul_dense<gil_release>(data.data(), indices.data(), indptr.data(), nnz, dense.size(), dense.data(),
                                            output.size(), dense.extent(1), output.data(), num_threads);
}

}  // namespace quorix::matkit
