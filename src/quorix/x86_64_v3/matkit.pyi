"""Parallel kernels over CSR and dense arrays. Every array is used in place, never copied: 1-D
arguments must be contiguous, 2-D ones C-contiguous, outputs writable; `num_threads` is the team
size (0: the OpenMP default). Multi-variant functions choose their variant from the arrays passed
and can be indexed by element type names (``bin_count["long long"]``)."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

_Integer = np.int32 | np.uint32 | np.int64 | np.uint64
_Number = _Integer | np.float32 | np.float64
_Index = np.int32 | np.int64
_Unsigned = np.uint32 | np.uint64
_Flags = np.bool_ | np.int8 | np.uint8

__quorix_capi__: dict[str, Any]

def bin_count(arr: NDArray[_Integer], counts: NDArray[np.uint32], num_threads: int) -> None:
    """Count the occurrences of each label of arr into counts (every bin is overwritten)."""

def weighted_bin_count(arr: NDArray[_Integer], weights: NDArray[_Number], counts: NDArray[_Number], num_threads: int) -> None:
    """Sum weights per label of arr into counts (same type as weights; every bin is overwritten)."""

def concatenate_dense(arrays: list[NDArray[Any]], num_threads: int) -> NDArray[Any] | None:
    """Join 1-D or 2-D arrays along their first axis into a new array; None if interrupted."""

def concatenate_indptrs_int32(arrays: list[NDArray[np.int32]], num_threads: int) -> NDArray[np.int32]:
    """Join the row offsets of vertically stacked CSR matrices (int32) into one new indptr."""

def concatenate_indptrs_int64(arrays: list[NDArray[np.int64]], num_threads: int) -> NDArray[np.int64]:
    """Join the row offsets of vertically stacked CSR matrices (int64) into one new indptr."""

def csr_hstack(arrays: list[Any], offsets: NDArray[_Index], data: NDArray[_Unsigned], indices: NDArray[_Index],
               indptr: NDArray[_Index], num_major: int, num_threads: int) -> None:
    """Place CSR matrices with equal row counts side by side into caller-allocated output arrays."""

def get_count_at_least_threshold_csr(data: NDArray[_Number], indptr: NDArray[_Index], threshold: int,
                                     output: NDArray[_Flags], num_threads: int) -> None:
    """Flag the rows of a CSR matrix whose stored values sum to at least threshold."""

def getnnz_csr(indptr: NDArray[_Index], output: NDArray[np.uint32], num_threads: int) -> None:
    """Store the number of stored entries of each row of a CSR matrix."""

def getnnz_at_least_threshold_csr(indptr: NDArray[_Index], threshold: int, output: NDArray[_Flags],
                                  num_threads: int) -> None:
    """Flag the rows of a CSR matrix with at least threshold stored entries."""

def greater_than_or_equal(nnz: NDArray[_Integer], threshold: int, output: NDArray[_Flags], num_threads: int) -> None:
    """Flag the elements of nnz that are at least threshold."""

def has_all_zero_columns(X: NDArray[_Number]) -> bool:
    """Whether a 2-D array has a column of zeros only (NaN counts as zero)."""

def parallel_subset_1d_native(input_arr: NDArray[_Unsigned], indices: NDArray[_Integer], output_arr: NDArray[_Unsigned],
                              num_threads: int) -> None:
    """Gather input_arr[indices] into output_arr."""

def parallel_subset_2d_native(input_arr: NDArray[_Unsigned], indices: NDArray[_Integer], output_arr: NDArray[_Unsigned],
                              num_threads: int) -> None:
    """Gather the rows input_arr[indices] into the first rows of output_arr."""

def normalize_rows_csr(data: NDArray[np.float32 | np.float64], indptr: NDArray[_Index], target_sum: float,
                       log1p: object, totals: NDArray[np.float64], num_threads: int) -> None:
    """Write every row's total, then scale its stored values in place to add up to target_sum (rows without a
    positive total to 0), then take log1p if asked."""

def qc_metrics_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index], masks: NDArray[_Flags],
                   n_genes: NDArray[np.uint32], totals: NDArray[np.float64], set_totals: NDArray[np.float64],
                   n_cells: NDArray[np.uint32], gene_totals: NDArray[np.float64], num_threads: int) -> None:
    """Write the quality metrics of a count matrix in one pass: per row its genes with a count, its total and its
    totals in the flagged gene sets; per column its rows with a count and its total."""

def row_sums_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index],
                 column_mask: NDArray[_Flags] | None, output: NDArray[np.float64], num_threads: int) -> None:
    """Store every row's sum of stored values, of the flagged columns only when a mask is given."""

def scale_rows_csr(data: NDArray[np.float32 | np.float64], indptr: NDArray[_Index], factors: NDArray[np.float64],
                   log1p: object, num_threads: int) -> None:
    """Multiply every row's stored values by its factor in place, then take log1p if asked."""

def column_moments_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index], expm1: object,
                       sums: NDArray[np.float64], sums_of_squares: NDArray[np.float64], num_threads: int) -> None:
    """Store the sum and the sum of squares of every column's stored values (of expm1 of them if asked)."""

def subset_csr_indptr(indices: NDArray[_Index], indptr: NDArray[_Index], rows: NDArray[_Index],
                      column_map: NDArray[_Index] | None, output_indptr: NDArray[_Index], num_threads: int) -> None:
    """Store the row offsets of the chosen rows, keeping the columns that column_map sends to 0 or more."""

def subset_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index], rows: NDArray[_Index],
               column_map: NDArray[_Index] | None, output_indptr: NDArray[_Index], output_data: NDArray[_Number],
               output_indices: NDArray[_Index], num_threads: int) -> None:
    """Copy the kept entries of the chosen rows, columns renumbered, after subset_csr_indptr."""

def clip_moments_csr(data: NDArray[np.float32 | np.float64], indices: NDArray[_Index], indptr: NDArray[_Index],
                     low: NDArray[np.float64], high: NDArray[np.float64], sums: NDArray[np.float64],
                     sums_of_squares: NDArray[np.float64], num_threads: int) -> None:
    """Clip every stored value to its column's [low, high] in place; write the sum and the sum of squares of every
    column's clipped values."""

def csr_matmul_dense(data: NDArray[np.float32 | np.float64], indices: NDArray[_Index], indptr: NDArray[_Index],
                     dense: NDArray[np.float32 | np.float64], output: NDArray[np.float32 | np.float64],
                     num_threads: int) -> None:
    """Store the product of the CSR matrix and the dense matrix in output."""

def csr_transpose_matmul_dense(data: NDArray[np.float32 | np.float64], indices: NDArray[_Index],
                               indptr: NDArray[_Index], dense: NDArray[np.float32 | np.float64],
                               output: NDArray[np.float32 | np.float64], num_threads: int) -> None:
    """Store the product of the transposed CSR matrix and the dense matrix in output."""

def dense_matmul(a: NDArray[np.float32 | np.float64], b: NDArray[np.float32 | np.float64],
                 output: NDArray[np.float32 | np.float64], transpose_a: object, num_threads: int) -> None:
    """Store a @ b (a.T @ b if transpose_a) in output; the rounding does not depend on the team."""

def transpose_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index],
                  output_data: NDArray[_Number], output_indices: NDArray[_Index], output_indptr: NDArray[_Index],
                  num_threads: int) -> None:
    """Store the CSR of the transpose of a CSR matrix with len(output_indptr) - 1 columns (columns
    ascending in every output row); a bad indptr or column raises ValueError naming the row."""
