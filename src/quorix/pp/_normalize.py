"""Normalising every cell to the same total, and log1p, in place in parallel (sparse) or in NumPy
(dense), as sc.pp.normalize_total and sc.pp.log1p do."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data


def in_place_matrix(data: Any, layer: str | None, num_threads: int | None = None):
    """The matrix to change in place, with float values: CSR (a CSC or COO one is converted) or a
    dense array. An AnnData gets the converted matrix back."""
    X = _data.matrix_of(data, layer)
    if sp.issparse(X):
        converted = _data.csr_of(_data.to_csr(X, num_threads), in_place=True, floating=True)
    else:
        converted = X if isinstance(X, np.ndarray) and X.dtype.kind == "f" and X.flags.writeable else \
            np.array(X, dtype=np.float32 if np.asarray(X).dtype.itemsize <= 4 else np.float64)
    if converted is not X and _data.is_anndata(data):
        _data.set_matrix(data, layer, converted)
    return converted


def scale_rows(X, factors: np.ndarray, log1p: bool, num_threads: int) -> None:
    if sp.issparse(X):
        _compiled.matkit().scale_rows_csr(X.data, X.indptr, factors, log1p, num_threads)
    else:
        X *= factors.astype(X.dtype)[:, None]
        if log1p:
            np.log1p(X, out=X)


def row_sums(X, mask: np.ndarray | None, num_threads: int) -> np.ndarray:
    if sp.issparse(X):
        totals = np.empty(X.shape[0], np.float64)
        _compiled.matkit().row_sums_csr(X.data, X.indices, X.indptr, None if mask is None else mask.view(np.uint8),
                                        totals, num_threads)
        return totals
    return (X if mask is None else X[:, mask]).sum(axis=1, dtype=np.float64)


def normalize_rows(X, target_sum: float, log1p: bool, num_threads: int) -> np.ndarray:
    """Every row of a float matrix scaled to add up to target_sum, in place; the totals before."""
    totals = row_sums(X, None, num_threads)
    scale_rows(X, np.divide(target_sum, totals, out=np.zeros_like(totals), where=totals > 0), log1p, num_threads)
    return totals


def _highly_expressed(X, totals: np.ndarray, max_fraction: float) -> np.ndarray:
    """Genes above max_fraction of some cell's total."""
    if sp.issparse(X):
        rows = np.repeat(np.arange(X.shape[0]), np.diff(X.indptr))
        high = X.data > max_fraction * totals[rows]
        found = np.zeros(X.shape[1], bool)
        found[X.indices[high]] = True
        return found
    return (X > max_fraction * totals[:, None]).any(axis=0)


def normalize_total(adata: Any, *, target_sum: float | None = None, exclude_highly_expressed: bool = False,
                    max_fraction: float = 0.05, key_added: str | None = None, layer: str | None = None,
                    inplace: bool = True, copy: bool = False, log1p: bool = False, num_threads: int | None = None):
    """Scales every cell's counts to add up to ``target_sum`` (None: the median of the cells' totals),
    as scanpy does; cells without counts stay zero.

    Parameters
    ----------
    exclude_highly_expressed, max_fraction
        Leave genes that hold more than ``max_fraction`` of some cell's counts out of every total.
    key_added
        The obs column for the totals the cells were divided by.
    log1p
        quorix only: take log(1 + x) in the same pass (then ``uns["log1p"]`` is written too).
    num_threads
        Threads; None or 0: quorix's thread rule.

    Returns
    -------
    None (or the AnnData with ``copy``); with ``inplace=False`` a dict of the normalised ``X``
    and the totals ``norm_factor``, the AnnData left as it is. Integer counts become float32.
    """
    if target_sum is not None:
        _data.non_negative("target_sum", target_sum)
        if target_sum == 0:
            raise ValueError("target_sum must be above 0")
    if not 0 <= max_fraction <= 1:
        raise ValueError(f"max_fraction must lie in [0, 1], not {max_fraction!r}")
    num_threads = _data.threads(num_threads)
    if copy:
        adata = adata.copy()
    if not inplace:
        X = _data.matrix_of(adata, layer)
        X = _data.csr_of(X).copy() if sp.issparse(X) else np.array(X, dtype=np.float32 if np.asarray(X).dtype.itemsize <= 4 else np.float64)
        if sp.issparse(X) and X.data.dtype.kind != "f":
            X.data = X.data.astype(np.float32)
    else:
        X = in_place_matrix(adata, layer, num_threads)
    if sp.issparse(X) and target_sum is not None and not exclude_highly_expressed:
        # Each row summed and scaled while it is in cache: one pass over the values, not two.
        totals = np.empty(X.shape[0], np.float64)
        _compiled.matkit().normalize_rows_csr(X.data, X.indptr, float(target_sum), log1p, totals, num_threads)
    else:
        totals = row_sums(X, None, num_threads)
        if exclude_highly_expressed:
            totals = row_sums(X, np.ascontiguousarray(~_highly_expressed(X, totals, max_fraction)), num_threads)
        if target_sum is None:
            positive = totals[totals > 0]
            target_sum = float(np.median(positive)) if positive.size else 1.0
        factors = np.divide(target_sum, totals, out=np.zeros_like(totals), where=totals > 0)
        scale_rows(X, factors, log1p, num_threads)
    if not inplace:
        return {"X": X, "norm_factor": totals}
    if _data.is_anndata(adata):
        if key_added is not None:
            adata.obs[key_added] = totals
        if log1p:
            adata.uns["log1p"] = {"base": None}
    return adata if copy else None


def log1p(data: Any, *, base: float | None = None, copy: bool = False, chunked: bool | None = None,
          chunk_size: int | None = None, layer: str | None = None, obsm: str | None = None,
          num_threads: int | None = None):
    """log(1 + x) of every value (divided by log(base) with ``base``), in place as scanpy does.

    Returns None for an AnnData (the AnnData with ``copy``); for a matrix, the transformed matrix
    (the same object when it is a float CSR matrix or float array and ``copy`` is False).
    """
    if base is not None and (not np.isfinite(base) or base <= 0 or base == 1):
        raise ValueError(f"base must be a positive number other than 1, not {base!r}")
    num_threads = _data.threads(num_threads)
    if copy:
        data = data.copy()
    if obsm is not None:
        values = np.asarray(data.obsm[obsm], dtype=np.float64)
        data.obsm[obsm] = np.log1p(values) / (np.log(base) if base is not None else 1.0)
        return data if copy else None
    X = in_place_matrix(data, layer, num_threads)
    scale_rows(X, np.ones(X.shape[0]), True, num_threads)
    if base is not None:
        values = X.data if sp.issparse(X) else X
        values *= values.dtype.type(1 / np.log(base))
    if _data.is_anndata(data):
        data.uns["log1p"] = {"base": base}
        return data if copy else None
    return X
