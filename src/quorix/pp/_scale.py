"""Scaling genes to unit variance (and zero mean), clipped at max_value, as sc.pp.scale does."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from .. import _data
from ._hvg import moments


def mean_std(X, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Per-gene mean and standard deviation (ddof 1), 1 where a gene does not vary."""
    n = X.shape[0]
    sums, squares = moments(X, behind_log1p=False, num_threads=num_threads)
    mean = sums / max(n, 1)
    std = np.sqrt(np.maximum(squares - n * mean**2, 0) / max(n - 1, 1))
    std[std == 0] = 1
    return mean, std


def scale(data: Any, *, zero_center: bool = True, max_value: float | None = None, copy: bool = False,
          layer: str | None = None, obsm: str | None = None, mask_obs: Any = None, num_threads: int | None = None):
    """Every gene to unit variance and, with ``zero_center``, zero mean; values clipped to
    [-max_value, max_value] (or above at max_value without centring).

    Sparse data stays sparse without ``zero_center`` (only the stored values change); centring
    makes it dense, as in scanpy. ``mask_obs`` computes the statistics on the chosen cells and
    scales those only. An AnnData gets ``var["mean"]`` and ``var["std"]``.

    Returns None for an AnnData (the AnnData with ``copy``), the scaled matrix otherwise.
    """
    if max_value is not None and (not np.isfinite(max_value) or max_value <= 0):
        raise ValueError(f"max_value must be a finite number above 0, not {max_value!r}")
    num_threads = _data.threads(num_threads)
    if copy:
        data = data.copy()
    anndata_input = _data.is_anndata(data)
    X = data.obsm[obsm] if obsm is not None else _data.matrix_of(data, layer)
    rows = None
    if mask_obs is not None:
        mask = data.obs[mask_obs].to_numpy(dtype=bool) if isinstance(mask_obs, str) else np.asarray(mask_obs, bool)
        rows = np.flatnonzero(mask)
    whole = X
    if rows is not None:
        X = X[rows]
    if sp.issparse(X) and not zero_center:
        X = _data.csr_of(X, floating=True).copy()
        mean, std = mean_std(X, num_threads)
        X.data /= std[X.indices].astype(X.data.dtype)
        if max_value is not None:
            np.minimum(X.data, X.data.dtype.type(max_value), out=X.data)
    else:
        dense = X.toarray() if sp.issparse(X) else np.asarray(X)
        dense = dense.astype(dense.dtype if dense.dtype.kind == "f" else np.float32, copy=True)
        mean, std = mean_std(dense, num_threads)
        if zero_center:
            dense -= mean.astype(dense.dtype)
        dense /= std.astype(dense.dtype)
        if max_value is not None:
            np.clip(dense, -max_value if zero_center else None, max_value, out=dense)
        X = dense
    if rows is not None:
        full = whole.toarray() if sp.issparse(whole) and not sp.issparse(X) else whole.copy()
        full = full.astype(X.dtype) if not sp.issparse(full) else full
        full[rows] = X
        X = full
    if not anndata_input:
        return X
    if obsm is not None:
        data.obsm[obsm] = X
    else:
        _data.set_matrix(data, layer, X)
        data.var["mean"], data.var["std"] = mean, std
    return data if copy else None
