"""Quality-control metrics per cell and per gene, as sc.pp.calculate_qc_metrics gives them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Collection, Mapping

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data
from . import _outputs


@dataclass
class QcArrays:
    """The figures behind the tables, for one matrix or one block of cells."""

    n_genes: np.ndarray                 # per cell: genes with a stored non-zero count (uint32)
    totals: np.ndarray                  # per cell: sum of its counts (float64)
    top: dict[int, np.ndarray]          # per cell and n: sum of its n largest counts
    qc_totals: dict[str, np.ndarray]    # per cell and gene set: sum of its counts in the set
    n_cells: np.ndarray                 # per gene: cells with a count (uint32)
    gene_totals: np.ndarray             # per gene: sum of its counts (float64)


def why_not_counts(X) -> str | None:
    """Why a matrix does not hold counts (judged on its first stored values), or None when it does."""
    values = X.data if sp.issparse(X) else np.asarray(X).ravel()
    values = np.asarray(values[: 1 << 22])
    if values.dtype.kind in "ub" or values.size == 0:
        return None
    if values.dtype.kind == "i":
        return "negative values" if values.min() < 0 else None
    if not np.isfinite(values).all():
        return "NaN or infinite values"
    if values.min() < 0:
        return "negative values (scaled or centred data?)"
    if not np.array_equal(values, np.round(values)):
        return "non-integer values (normalised or log-transformed data?)"
    return None


def column_moments(X: sp.csr_matrix, *, expm1: bool, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    sums, squares = np.empty(X.shape[1], np.float64), np.empty(X.shape[1], np.float64)
    _compiled.matkit().column_moments_csr(X.data, X.indices, X.indptr, expm1, sums, squares, num_threads)
    return sums, squares


def _top_sums(X: sp.csr_matrix, percent_top: Collection[int]) -> dict[int, np.ndarray]:
    """Per cell, the sum of its n largest values: the rows' values sorted in one pass."""
    if not percent_top:
        return {}
    ns = sorted(int(n) for n in percent_top)
    if ns[0] < 1 or ns[-1] > X.shape[1]:
        raise IndexError(f"percent_top must lie in [1, {X.shape[1]}] (the genes), not {list(percent_top)}")
    num_cells = X.shape[0]
    lengths = np.diff(X.indptr).astype(np.int64)
    rows = np.repeat(np.arange(num_cells), lengths)
    order = np.lexsort((-X.data, rows))
    cumulative = np.concatenate([[0.0], np.cumsum(X.data[order], dtype=np.float64)])
    starts = X.indptr[:-1].astype(np.int64)
    return {n: cumulative[starts + np.minimum(lengths, n)] - cumulative[starts] for n in ns}


def qc_arrays(X: sp.csr_matrix, masks: Mapping[str, np.ndarray], percent_top: Collection[int] | None,
              num_threads: int) -> QcArrays:
    """Every figure but the top sums in one pass of matkit's over the stored values; explicit zeros
    are not counts, as scanpy counts them."""
    num_cells, num_genes = X.shape
    names = list(masks)
    flags = np.zeros((len(names), num_genes), np.uint8)
    for row, name in enumerate(names):
        flags[row] = masks[name]
    n_genes, totals = np.empty(num_cells, np.uint32), np.empty(num_cells, np.float64)
    in_sets = np.empty((len(names), num_cells), np.float64)
    n_cells, gene_totals = np.empty(num_genes, np.uint32), np.empty(num_genes, np.float64)
    _compiled.matkit().qc_metrics_csr(X.data, X.indices, X.indptr, flags, n_genes, totals, in_sets, n_cells,
                                      gene_totals, num_threads)
    qc_totals = {name: in_sets[row] for row, name in enumerate(names)}
    return QcArrays(n_genes, totals, _top_sums(X, percent_top or ()), qc_totals, n_cells, gene_totals)


def qc_masks(adata: Any, qc_vars: Collection[str] | str) -> dict[str, np.ndarray]:
    """Boolean var columns by name, as scanpy takes them."""
    if isinstance(qc_vars, str):
        qc_vars = [qc_vars]
    masks = {}
    for name in qc_vars:
        if name not in adata.var.columns:
            raise KeyError(f"qc_vars: no var column {name!r}; make one, e.g. "
                           f"adata.var[{name!r}] = adata.var_names.str.startswith('MT-')")
        masks[name] = np.ascontiguousarray(adata.var[name].to_numpy(dtype=bool))
    return masks


def calculate_qc_metrics(adata: Any, *, expr_type: str = "counts", var_type: str = "genes",
                         qc_vars: Collection[str] | str = (), percent_top: Collection[int] | None = (50, 100, 200, 500),
                         layer: str | None = None, use_raw: bool = False, inplace: bool = False, log1p: bool = True,
                         parallel: bool | None = None, num_threads: int | None = None):
    """Quality-control metrics per cell (obs) and per gene (var), as scanpy computes them.

    Parameters
    ----------
    adata
        AnnData; X (or ``layer``, or ``raw.X`` with ``use_raw``) holds counts in any layout.
    qc_vars
        Names of boolean ``var`` columns (e.g. ``"mt"``); each adds ``total_counts_<name>``,
        ``log1p_total_counts_<name>`` and ``pct_counts_<name>`` to obs.
    percent_top
        Per cell, the percentage of its counts in its n most expressed genes, for each n.
    inplace
        Write the columns into ``adata.obs`` and ``adata.var`` instead of returning them.
    parallel
        Accepted for scanpy's sake; the kernels always run on ``num_threads`` threads.
    num_threads
        Threads; None or 0: quorix's thread rule.

    Returns
    -------
    ``(obs, var)`` data frames, or None with ``inplace``.
    """
    num_threads = _data.threads(num_threads)
    if use_raw:
        if adata.raw is None:
            raise ValueError("use_raw=True but adata.raw is None")
        X, var_names, masks = adata.raw.X, adata.raw.var_names, qc_masks(adata.raw, qc_vars)
    else:
        X, var_names, masks = _data.matrix_of(adata, layer), adata.var_names, qc_masks(adata, qc_vars)
    X = _data.csr_of(X, num_threads=num_threads)
    figures = qc_arrays(X, masks, percent_top, num_threads)
    obs, var = _outputs.qc_frames(figures.n_genes, figures.totals, figures.top, figures.qc_totals, figures.n_cells,
                                  figures.gene_totals, X.shape[0], adata.obs_names, var_names, log1p=log1p,
                                  expr_type=expr_type, var_type=var_type)
    if not inplace:
        return obs, var
    _outputs.write_columns(adata.obs, obs)
    _outputs.write_columns(adata.var if not use_raw else adata.raw.var, var)
    return None
