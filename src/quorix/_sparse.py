"""Sparse layouts for the kernels: the transpose of a CSR matrix and CSR from other layouts, with
one index type for indices and indptr. The transposes run in matkit's parallel kernel."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _data

_INT32_MAX = np.iinfo(np.int32).max


def _index_dtype(largest: int, index_dtype: Any) -> np.dtype:
    """int32 when `largest` (the largest index or offset) fits in it, else int64; or the one asked."""
    if index_dtype is None:
        return np.dtype(np.int32 if largest <= _INT32_MAX else np.int64)
    wanted = np.dtype(index_dtype)
    if wanted not in (np.dtype(np.int32), np.dtype(np.int64)):
        raise ValueError(f"index_dtype must be int32 or int64, not {wanted}")
    if largest > np.iinfo(wanted).max:
        raise ValueError(f"index_dtype {wanted} cannot hold {largest}, the largest index or offset of the matrix")
    return wanted


def _stored(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    # SciPy lets data and indices run past indptr[-1]; the kernel wants them exact.
    end = int(indptr[-1]) if indptr.size else 0
    if 0 <= end < indices.size and end <= data.size:
        return data[:end], indices[:end]
    return data, indices


def _transposed(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray, num_minor: int,
                index_dtype: np.dtype, num_threads: int | None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """data, indices, indptr of the transpose of the CSR (data, indices, indptr) with num_minor columns."""
    from . import matkit

    data, indices = _stored(data, indices, indptr)
    data = np.ascontiguousarray(data)
    indices = np.ascontiguousarray(indices, dtype=index_dtype)
    indptr = np.ascontiguousarray(indptr, dtype=index_dtype)
    output_data = np.empty(indices.size, dtype=data.dtype)
    output_indices = np.empty(indices.size, dtype=index_dtype)
    output_indptr = np.empty(num_minor + 1, dtype=index_dtype)
    matkit.transpose_csr(data, indices, indptr, output_data, output_indices, output_indptr,
                         _data.threads(num_threads))
    return output_data, output_indices, output_indptr


def _flip(X: Any, num_rows: int, num_cols: int, index_dtype: Any, num_threads: int | None) -> sp.csr_matrix:
    """The CSR matrix of shape (num_rows, num_cols) whose transpose is stored as CSR in X's arrays."""
    dtype = _index_dtype(max(num_rows, num_cols, X.indices.size), index_dtype)
    if X.data.dtype.type not in _data.KERNEL_DTYPES:
        # Items the kernels are not built for (bool, float16, complex ...) take SciPy's route.
        flipped = sp.csr_matrix((X.data, X.indices, X.indptr), shape=(num_cols, num_rows)).T.tocsr()
        return _data.csr_from_arrays(flipped.data, flipped.indices.astype(dtype), flipped.indptr.astype(dtype),
                                     (num_rows, num_cols))
    data, indices, indptr = _transposed(X.data, X.indices, X.indptr, num_rows, dtype, num_threads)
    return _data.csr_from_arrays(data, indices, indptr, (num_rows, num_cols))


def transpose_csr(X: Any, num_threads: int | None = None) -> sp.csr_matrix:
    """The transpose of a CSR matrix, as a new CSR matrix.

    Parameters
    ----------
    X
        A SciPy CSR matrix or array. Its structure is checked: a bad indptr or a column index out
        of range raises ValueError naming the row.
    num_threads
        Threads to use; None or 0 means every CPU. The result does not depend on it.

    Returns
    -------
    scipy.sparse.csr_matrix of X.T, with the dtype of X.data, column indices ascending in every
    row (duplicates kept, in X's row order) and one index type for indices and indptr: int32 when
    it holds every index and offset, else int64.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> transpose_csr(sp.csr_matrix(np.array([[1, 0], [2, 3]]))).toarray()
    array([[1, 2],
           [0, 3]])
    """
    if not sp.issparse(X) or X.format != "csr":
        raise TypeError(f"expected a SciPy CSR matrix, not {type(X).__name__}")
    num_rows, num_cols = X.shape
    return _flip(X, num_cols, num_rows, None, num_threads)


def to_csr(X: Any, *, num_threads: int | None = None, index_dtype: Any = None) -> sp.csr_matrix:
    """X as a SciPy CSR matrix with one index type for indices and indptr.

    Parameters
    ----------
    X
        A SciPy sparse matrix or array (CSR, CSC, COO or any other format) or a 2-D NumPy array.
        CSC goes through matkit's parallel transpose, whose result has its column indices
        ascending in every row; CSR keeps its order (its arrays are shared when their index type is
        already the one chosen); other formats and dense arrays convert through SciPy.
    num_threads
        Threads to use; None or 0 means every CPU.
    index_dtype
        int32 or int64; None: int32 when it holds every index and offset, else int64.

    Returns
    -------
    scipy.sparse.csr_matrix with the shape and element type of X.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> to_csr(sp.csc_matrix(np.eye(2))).indices.dtype
    dtype('int32')
    """
    if sp.issparse(X):
        num_rows, num_cols = X.shape
        if X.format == "csc":
            return _flip(X, num_rows, num_cols, index_dtype, num_threads)
        if X.format != "csr":
            X = X.tocsr()
    else:
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"expected a 2-D array, not {X.ndim}-D")
        X = sp.csr_matrix(X)
    data, indices, indptr = X.data, X.indices, X.indptr
    dtype = _index_dtype(max(*X.shape, indices.size), index_dtype)
    if indices.dtype != dtype or indptr.dtype != dtype:
        indices, indptr = indices.astype(dtype), indptr.astype(dtype)
    if type(X) is sp.csr_matrix and indices is X.indices and indptr is X.indptr:
        return X
    return _data.csr_from_arrays(data, indices, indptr, X.shape)
