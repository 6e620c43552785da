"""What the public functions share: reading the matrix out of an AnnData or a plain array,
converting what users hold (CSC, COO, dense) to the CSR the kernels take, and the checks of user
input that keep the compiled kernels lean."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

# The element types the kernels are built for; anything else is converted once, at the edge.
KERNEL_DTYPES = (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64)


def is_anndata(data: Any) -> bool:
    # Checked by name so that plain arrays work without anndata installed.
    return any(cls.__name__ == "AnnData" and cls.__module__.startswith("anndata") for cls in type(data).__mro__)


def threads(num_threads: int | None) -> int:
    from ._threads import resolve
    return resolve(num_threads)


def matrix_of(data: Any, layer: str | None = None):
    """The cells x genes matrix of an AnnData (X or a layer), or the array itself."""
    if is_anndata(data):
        if layer is None:
            return data.X
        if layer not in data.layers:
            raise KeyError(f"no layer {layer!r}; the layers are {sorted(data.layers)}")
        return data.layers[layer]
    if layer is not None:
        raise TypeError("layer applies to an AnnData only")
    return data


def set_matrix(data: Any, layer: str | None, X: Any) -> None:
    """Puts a converted or new matrix back where matrix_of found it."""
    if layer is None:
        data.X = X
    else:
        data.layers[layer] = X


def to_csr(X: Any, num_threads: int | None = None) -> sp.csr_matrix:
    """Any 2-D matrix (CSC, COO, dense, SciPy sparse array) as a CSR matrix with one index width,
    converted once: CSC through matkit's parallel transpose."""
    from ._sparse import to_csr as convert

    if sp.issparse(X) and X.format == "csr" and isinstance(X, sp.csr_matrix):
        return X
    return convert(X, num_threads=threads(num_threads))


def csr_from_arrays(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray, shape) -> sp.csr_matrix:
    """A CSR matrix holding these very arrays: SciPy's constructor may change index types (a copy)."""
    X = sp.csr_matrix(tuple(int(n) for n in shape), dtype=data.dtype)
    X.data, X.indices, X.indptr = data, indices, indptr
    return X


def csr_of(X: Any, *, in_place: bool = False, floating: bool = False, num_threads: int | None = None) -> sp.csr_matrix:
    """X as a CSR matrix the kernels take: one index type for indices and indptr, a kernel element
    type for data (float32 when `floating` and the data are not floating point). Other layouts
    are converted. With `in_place`, conversions happen in the caller's CSR matrix object, so that
    in-place steps change it; otherwise the caller's object is left as it is."""
    if not (sp.issparse(X) and X.format == "csr"):
        if in_place:
            raise TypeError("an in-place step needs a CSR matrix here; convert it with to_csr first")
        X = to_csr(X, num_threads)
    data, indices, indptr = X.data, X.indices, X.indptr
    if indices.dtype != indptr.dtype or indptr.dtype not in (np.int32, np.int64):
        indices, indptr = indices.astype(np.int64), indptr.astype(np.int64)
    if floating and data.dtype not in (np.float32, np.float64):
        data = data.astype(np.float32)
    elif data.dtype.type not in KERNEL_DTYPES:
        data = data.astype(np.float32 if data.dtype.kind in "fb" or data.dtype.itemsize < 4 else np.float64)
    if in_place:
        if not data.flags.writeable:
            data = data.copy()
        X.data, X.indices, X.indptr = data, indices, indptr
        return X
    if data is X.data and indices is X.indices and indptr is X.indptr:
        return X
    return csr_from_arrays(data, indices, indptr, X.shape)


def non_negative(name: str, value: float | None, *, whole: bool = False) -> None:
    if value is None:
        return
    if whole and not float(value).is_integer():
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    if not np.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number of at least 0, not {value!r}")


def cell_selection(selection: Any, num: int, what: str) -> np.ndarray:
    """A boolean mask or integer positions (negative ones from the end) as sorted-as-given positions."""
    selection = np.asarray(selection)
    if selection.dtype == np.bool_:
        if selection.shape != (num,):
            raise ValueError(f"a boolean {what} mask must have {num} elements, not {selection.size}")
        return np.flatnonzero(selection)
    if selection.dtype.kind not in "iu" or selection.ndim != 1:
        raise TypeError(f"{what} must be a boolean mask or a 1-D array of positions")
    positions = selection.astype(np.int64)
    if positions.size and (positions.min() < -num or positions.max() >= num):
        raise IndexError(f"{what} positions must lie in [-{num}, {num}); got {positions.min()} to {positions.max()}")
    return np.where(positions < 0, positions + num, positions)
