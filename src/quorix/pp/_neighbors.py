"""The graph of cells, in one place: k nearest neighbours in a reduced space through the compiled
neighbors module, the symmetric fuzzy-union weights, and sc.pp.neighbors on an AnnData."""

from __future__ import annotations

from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Callable, Mapping

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data

Progress = Callable[[int, int], None]
METRICS = ("euclidean", "cosine")
SEARCHES = ("auto", "exact", "approximate")
# Below this many cells the exact search is cheap enough to be the default.
EXACT_UP_TO = 100_000
N_PCS = 50


@dataclass
class NeighborGraph:
    """The k nearest other cells of every cell, and the weighted cell graph built from them."""

    indices: np.ndarray            # cells x k, uint32, nearest first
    distances: np.ndarray          # cells x k, float32
    connectivities: sp.csr_matrix  # cells x cells, float32 weights, symmetric, no self-loops


def index_type(num_entries: int):
    return np.int32 if num_entries < 2**31 else np.int64


def nearest_neighbors(points: np.ndarray, k: int, *, metric: str = "euclidean", search: str = "auto",
                      random_state: int = 0, num_threads: int | None = None) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest other points of every point: (indices uint32, distances float32), nearest
    first, ties by index, never the point itself. "exact" compares all pairs; "approximate" each
    point with the points of its 16 nearest k-means buckets (recall@15 about 0.99 on 50 principal
    components, the same result for a seed on any team); "auto" is exact up to 100,000 points."""
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {metric!r}")
    if search not in SEARCHES:
        raise ValueError(f"search must be one of {', '.join(SEARCHES)}, not {search!r}")
    points = np.ascontiguousarray(points, dtype=np.float32)
    if points.ndim != 2:
        raise ValueError(f"points must be a 2-D array of cells x dimensions, not {points.ndim}-D")
    n = points.shape[0]
    if search == "auto":
        search = "approximate" if n > EXACT_UP_TO else "exact"
    num_threads = _data.threads(num_threads)
    indices, distances = np.empty((n, k), np.uint32), np.empty((n, k), np.float32)
    module = _compiled.neighbors()
    if search == "exact":
        module.exact(points, indices, distances, metric, num_threads)
    else:
        module.approximate(points, indices, distances, metric, int(random_state), num_threads)
    return indices, distances


def fuzzy_union_graph(indices: np.ndarray, distances: np.ndarray, *, num_threads: int | None = None,
                      index_dtype: Any = None) -> sp.csr_matrix:
    """The symmetric weights of the fuzzy union: per cell, rho = distance to the nearest other cell
    and sigma by bisection so that sum_j exp(-(d_ij - rho) / sigma) = log2(k + 1) (umap-learn's
    rule, k + 1 counting the cell itself); directed weights w_ij = exp(-(d_ij - rho) / sigma), then
    a + b - a * b over both directions. CSR, float32 weights, one index width (int32 unless the
    graph needs more), no self-loops."""
    indices = np.ascontiguousarray(indices, dtype=np.uint32)
    distances = np.ascontiguousarray(distances, dtype=np.float32)
    n, k = indices.shape
    index = np.dtype(index_dtype or index_type(2 * n * k))
    if index not in (np.dtype(np.int32), np.dtype(np.int64)):
        raise ValueError(f"index_dtype must be int32 or int64, not {index}")
    capacity = 2 * n * k
    data, columns, indptr = np.empty(capacity, np.float32), np.empty(capacity, index), np.empty(n + 1, index)
    stored = _compiled.neighbors().cell_graph(indices, distances, data, columns, indptr, _data.threads(num_threads))
    return _data.csr_from_arrays(data[:stored].copy(), columns[:stored].copy(), indptr, (n, n))


def distances_matrix(indices: np.ndarray, distances: np.ndarray) -> sp.csr_matrix:
    """The kNN distances as scanpy stores them: row i holds its neighbours nearest first."""
    n, k = indices.shape
    index = index_type(n * k + 1)
    return _data.csr_from_arrays(np.ascontiguousarray(distances, np.float32).ravel(), indices.ravel().astype(index),
                                 np.arange(0, n * k + 1, k, dtype=index), (n, n))


def neighbors_from_distances(distances: sp.spmatrix) -> tuple[np.ndarray, np.ndarray]:
    """(indptr, neighbours) of every cell from a kNN distances matrix such as sc.pp.neighbors
    writes, each row nearest first (ties by index), the cell itself left out."""
    D = _data.to_csr(distances)
    n = D.shape[0]
    rows = np.repeat(np.arange(n), np.diff(D.indptr))
    columns = D.indices.astype(np.int64)
    keep = columns != rows
    rows, columns, values = rows[keep], columns[keep], D.data[keep]
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n))]).astype(np.int64)
    # Rows as quorix and scanpy write them are in that order already: a check of neighbouring
    # entries costs a few passes, the sort of 4.5 M entries at 300,000 cells a second on one core.
    first, second = slice(None, -1), slice(1, None)
    in_order = (rows[first] != rows[second]) | (values[first] < values[second]) | (
        (values[first] == values[second]) & (columns[first] < columns[second]))
    if in_order.all():
        return indptr, columns.astype(np.uint32)
    order = np.lexsort((columns, values, rows))
    return indptr, columns[order].astype(np.uint32)


def _representation(adata: Any, use_rep: str | None, n_pcs: int | None, num_threads: int) -> np.ndarray:
    """The points, chosen as scanpy chooses them: obsm[use_rep]; else X for up to 50 genes; else
    X_pca, computed first when missing."""
    if use_rep is None and n_pcs == 0:
        use_rep = "X"
    if use_rep is None:
        if adata.n_vars <= N_PCS:
            use_rep = "X"
        else:
            if "X_pca" not in adata.obsm:
                from ._pca import pca
                pca(adata, n_comps=n_pcs or N_PCS, num_threads=num_threads)
            use_rep = "X_pca"
    if use_rep == "X":
        points = adata.X.toarray() if sp.issparse(adata.X) else adata.X
    elif use_rep not in adata.obsm:
        raise KeyError(f"obsm[{use_rep!r}] is missing: run quorix.pp.pca first")
    else:
        points = adata.obsm[use_rep]
    points = np.asarray(points)
    if use_rep == "X_pca" and n_pcs is not None:
        if not 1 <= n_pcs <= points.shape[1]:
            raise ValueError(f"n_pcs must be between 1 and {points.shape[1]} (the columns of X_pca), not {n_pcs}")
        points = points[:, :n_pcs]
    return points


def neighbors(adata: Any, n_neighbors: int = 15, n_pcs: int | None = None, *, use_rep: str | None = None,
              knn: bool = True, method: str = "umap", transformer: Any = None, metric: str = "euclidean",
              metric_kwds: Mapping[str, Any] = MappingProxyType({}), random_state: int = 0,
              key_added: str | None = None, copy: bool = False, search: str = "auto",
              num_threads: int | None = None, progress: Progress | None = None):
    """The k-nearest-neighbour graph of the cells, as sc.pp.neighbors builds it.

    Parameters
    ----------
    adata
        AnnData, or (quorix only) a cells x dimensions array of points.
    n_neighbors
        Neighbours per cell, the cell itself included, as in scanpy.
    n_pcs, use_rep
        The points: ``obsm[use_rep]``; default X_pca (its first ``n_pcs`` columns), or X for up
        to 50 genes.
    method
        "umap": the fuzzy-union connectivities (the only kernel quorix builds).
    metric
        "euclidean" or "cosine".
    search
        quorix only: "exact", "approximate" (nearest k-means buckets) or "auto" (exact up to
        100,000 cells); ``transformer`` must stay None.

    Returns
    -------
    For an AnnData None (the AnnData with ``copy``), writing ``obsp["distances"]``,
    ``obsp["connectivities"]`` and ``uns["neighbors"]`` (or under ``key_added``); for an array,
    the NeighborGraph.
    """
    if method != "umap" or not knn:
        raise ValueError("quorix builds the 'umap' connectivities of a kNN graph only (method='umap', knn=True)")
    if transformer is not None:
        raise ValueError("transformer: quorix runs its own search; pick it with search='exact' or 'approximate'")
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {metric!r}")
    if search not in SEARCHES:
        raise ValueError(f"search must be one of {', '.join(SEARCHES)}, not {search!r}")
    if metric_kwds:
        raise ValueError("metric_kwds: the euclidean and cosine metrics take none")
    num_threads = _data.threads(num_threads)
    is_ann = _data.is_anndata(adata)
    if copy and is_ann:
        adata = adata.copy()
    points = _representation(adata, use_rep, n_pcs, num_threads) if is_ann else np.asarray(adata)
    if points.ndim != 2:
        raise ValueError(f"points must be a 2-D array of cells x dimensions, not {points.ndim}-D")
    points = np.ascontiguousarray(points, dtype=np.float32)
    if not np.isfinite(points).all():
        raise ValueError("points hold NaN or infinite values")
    n = points.shape[0]
    if int(n_neighbors) != n_neighbors or not 2 <= n_neighbors <= n:
        raise ValueError(f"n_neighbors must be a whole number between 2 and {n} for {n} cells (it counts the cell "
                         f"itself), not {n_neighbors!r}")
    seed = 0 if random_state is None else int(random_state)
    indices, distances = nearest_neighbors(points, int(n_neighbors) - 1, metric=metric, search=search,
                                           random_state=seed, num_threads=num_threads)
    if progress:
        progress(n, n)
    graph = NeighborGraph(indices, distances, fuzzy_union_graph(indices, distances, num_threads=num_threads))
    if not is_ann:
        return graph
    distances_key = "distances" if key_added is None else f"{key_added}_distances"
    connectivities_key = "connectivities" if key_added is None else f"{key_added}_connectivities"
    adata.obsp[distances_key] = distances_matrix(indices, distances)
    adata.obsp[connectivities_key] = graph.connectivities
    params = {"n_neighbors": int(n_neighbors), "method": method, "random_state": seed, "metric": metric}
    if use_rep is not None:
        params["use_rep"] = use_rep
    if n_pcs is not None:
        params["n_pcs"] = n_pcs
    adata.uns[key_added or "neighbors"] = {"connectivities_key": connectivities_key, "distances_key": distances_key,
                                           "params": params}
    return adata if copy else None
