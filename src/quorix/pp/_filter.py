"""Filtering cells and genes by counts, in place as scanpy filters, with the rows and columns
copied by matkit's subset kernels."""

from __future__ import annotations

from contextlib import nullcontext
from typing import Any, ContextManager

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data
from ._qc import qc_arrays


def subset_csr(X: sp.csr_matrix, rows: np.ndarray | None, columns: np.ndarray | None,
               num_threads: int) -> sp.csr_matrix:
    """The chosen rows (positions, in their order) and columns (ascending positions) of X."""
    matkit = _compiled.matkit()
    index = X.indptr.dtype
    rows = np.arange(X.shape[0], dtype=index) if rows is None else rows.astype(index, copy=False)
    column_map = None
    num_columns = X.shape[1]
    if columns is not None:
        column_map = np.full(X.shape[1], -1, dtype=index)
        column_map[columns] = np.arange(columns.size, dtype=index)
        num_columns = columns.size
    indptr = np.empty(rows.size + 1, index)
    matkit.subset_csr_indptr(X.indices, X.indptr, rows, column_map, indptr, num_threads)
    data, indices = np.empty(int(indptr[-1]), X.data.dtype), np.empty(int(indptr[-1]), index)
    matkit.subset_csr(X.data, X.indices, X.indptr, rows, column_map, indptr, data, indices, num_threads)
    return _data.csr_from_arrays(data, indices, indptr, (rows.size, num_columns))


def unique_names_kept(data: Any, rows: np.ndarray | None, columns: np.ndarray | None) -> ContextManager[Any]:
    """anndata's check of unique names skipped where the subset keeps them unique: names that were
    unique, in positions without repeats (columns always are; rows when they increase). The check
    hashes every name again, about 0.06 s per 300,000 cells and twice per in-place filter."""
    import anndata

    increasing = rows is None or rows.size < 2 or bool(np.all(rows[1:] > rows[:-1]))
    if increasing and data.obs_names.is_unique and data.var_names.is_unique:
        return anndata.settings.override(check_uniqueness=False)
    return nullcontext()


def subset(data: Any, *, cells: Any = None, genes: Any = None, num_threads: int | None = None):
    """The chosen cells and genes as a new AnnData (or CSR matrix), copied in one parallel pass.

    Parameters
    ----------
    data
        AnnData, or a matrix of cells x genes.
    cells, genes
        Boolean masks or integer positions; None keeps all. Genes keep their original order.

    Returns
    -------
    A new AnnData (X and every sparse layer subset by the kernels, the other elements alike;
    uns copied) or a new CSR matrix.
    """
    num_threads = _data.threads(num_threads)
    X = _data.matrix_of(data)
    num_cells, num_genes = X.shape
    rows = None if cells is None else _data.cell_selection(cells, num_cells, "cells")
    columns = None if genes is None else np.unique(_data.cell_selection(genes, num_genes, "genes"))

    def cut(matrix):
        if matrix is None:
            return None
        if sp.issparse(matrix):
            return subset_csr(_data.csr_of(matrix, num_threads=num_threads), rows, columns, num_threads)
        matrix = np.asarray(matrix)
        return matrix[(slice(None) if rows is None else rows)][:, (slice(None) if columns is None else columns)]

    if not _data.is_anndata(data):
        return cut(X)
    import anndata

    obs = data.obs if rows is None else data.obs.iloc[rows]
    var = data.var if columns is None else data.var.iloc[columns]
    take_rows = (lambda a: a) if rows is None else (lambda a: a[rows])
    take_columns = (lambda a: a) if columns is None else (lambda a: a[columns])
    X = cut(data.X)
    with unique_names_kept(data, rows, columns):
        result = anndata.AnnData(
            X=X, obs=obs.copy(), var=var.copy(), uns=dict(data.uns),
            obsm={k: take_rows(v) for k, v in data.obsm.items()},
            varm={k: take_columns(v) for k, v in data.varm.items()},
            obsp={k: v if rows is None else v[rows][:, rows] for k, v in data.obsp.items()},
            varp={k: v if columns is None else v[columns][:, columns] for k, v in data.varp.items()},
            layers={k: cut(v) for k, v in data.layers.items()},
        )
    if data.raw is not None:
        raw = data.raw.to_adata()
        result.raw = raw if rows is None else anndata.AnnData(
            X=cut_rows(raw.X, rows, num_threads), obs=obs.copy(), var=raw.var.copy(), varm=dict(raw.varm))
    return result


def cut_rows(matrix: Any, rows: np.ndarray, num_threads: int):
    if sp.issparse(matrix):
        return subset_csr(_data.csr_of(matrix), rows, None, num_threads)
    return np.asarray(matrix)[rows]


def subset_in_place(adata: Any, *, cells: Any = None, genes: Any = None, num_threads: int | None = None) -> None:
    """subset, with the result taking the AnnData's place, as scanpy's in-place filters do."""
    rows = None if cells is None else _data.cell_selection(cells, adata.n_obs, "cells")
    result = subset(adata, cells=rows, genes=genes, num_threads=num_threads)
    with unique_names_kept(adata, rows, None):
        adata._init_as_actual(result)


def _one_threshold(**bounds: Any) -> tuple[str, float]:
    given = [(name, value) for name, value in bounds.items() if value is not None]
    if len(given) != 1:
        names = ", ".join(f"`{name}`" for name in bounds)
        raise ValueError(f"Only provide one of the optional parameters {names} per call.")
    name, value = given[0]
    _data.non_negative(name, value, whole=name.endswith(("_genes", "_cells")))
    return name, value


def _filter(data: Any, axis: int, bounds: dict[str, Any], inplace: bool, copy: bool, num_threads: int | None):
    name, value = _one_threshold(**bounds)
    num_threads = _data.threads(num_threads)
    X = _data.csr_of(_data.matrix_of(data), num_threads=num_threads)
    figures = qc_arrays(X, {}, None, num_threads)
    by_counts = name.endswith("_counts")
    if axis == 0:
        values = figures.totals if by_counts else figures.n_genes
    else:
        values = figures.gene_totals if by_counts else figures.n_cells
    keep = values >= value if name.startswith("min") else values <= value
    number = values if by_counts else values.astype(np.int64)
    if not _data.is_anndata(data):
        return keep, number
    if copy:
        data = data.copy()
    if not inplace:
        return keep, number
    column = ("n_counts" if by_counts else "n_genes") if axis == 0 else ("n_counts" if by_counts else "n_cells")
    frame = data.obs if axis == 0 else data.var
    frame[column] = number
    subset_in_place(data, **({"cells": keep} if axis == 0 else {"genes": keep}), num_threads=num_threads)
    return data if copy else None


def filter_cells(data: Any, *, min_counts: float | None = None, min_genes: int | None = None,
                 max_counts: float | None = None, max_genes: int | None = None, inplace: bool = True,
                 copy: bool = False, num_threads: int | None = None):
    """Keeps the cells with at least (or at most) the given counts or genes, one threshold per call.

    As scanpy: an AnnData is filtered in place (``obs["n_genes"]`` or ``obs["n_counts"]`` of the
    kept cells written), or copied with ``copy``; with ``inplace=False`` or a plain matrix the
    result is ``(kept cells mask, number per cell)``.
    """
    return _filter(data, 0, {"min_counts": min_counts, "min_genes": min_genes, "max_counts": max_counts,
                             "max_genes": max_genes}, inplace, copy, num_threads)


def filter_genes(data: Any, *, min_counts: float | None = None, min_cells: int | None = None,
                 max_counts: float | None = None, max_cells: int | None = None, inplace: bool = True,
                 copy: bool = False, num_threads: int | None = None):
    """Keeps the genes with at least (or at most) the given counts or cells, one threshold per call;
    in place as :func:`filter_cells`, writing ``var["n_cells"]`` or ``var["n_counts"]``."""
    return _filter(data, 1, {"min_counts": min_counts, "min_cells": min_cells, "max_counts": max_counts,
                             "max_cells": max_cells}, inplace, copy, num_threads)
