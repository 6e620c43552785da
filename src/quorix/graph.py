"""The graph of cells: k nearest neighbours in a reduced space, and the symmetric fuzzy-union
weights that clustering and embeddings work on."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp

from . import _data

__all__ = ["NeighborGraph", "neighbors", "nearest_neighbors", "fuzzy_union_graph"]

Progress = Callable[[int, int], None]
METRICS = ("euclidean", "cosine")
METHODS = ("auto", "exact", "approximate")
# Below this many cells the exact search is cheap enough to be the default.
EXACT_UP_TO = 100_000


def _compiled():
    """The compiled neighbors module of the level in use, or None where this build has none."""
    import quorix
    try:
        return quorix.neighbors
    except (AttributeError, ImportError):
        return None


@dataclass
class NeighborGraph:
    """The k nearest other cells of every cell, and the weighted cell graph built from them."""

    indices: np.ndarray          # cells x k, uint32, nearest first
    distances: np.ndarray        # cells x k, float32
    connectivities: sp.csr_matrix  # cells x cells, float32 weights, int32 indices, symmetric, no self-loops


def _points_of(data: Any, use_rep: str, num_components: int | None) -> np.ndarray:
    if _data.is_anndata(data):
        if use_rep not in data.obsm:
            raise KeyError(f"obsm[{use_rep!r}] is missing: run quorix.preprocessing.pca first")
        points = data.obsm[use_rep]
    else:
        points = data
    points = np.asarray(points)
    if points.ndim != 2:
        raise ValueError(f"points must be a 2-D array of cells x dimensions, not {points.ndim}-D")
    if num_components is not None:
        if not 1 <= num_components <= points.shape[1]:
            raise ValueError(f"num_components must be between 1 and {points.shape[1]}, not {num_components}")
        points = points[:, :num_components]
    points = np.ascontiguousarray(points, dtype=np.float32)
    if not np.isfinite(points).all():
        raise ValueError("points hold NaN or infinite values")
    return points


def nearest_neighbors(points: np.ndarray, num_neighbors: int, *, metric: str = "euclidean", method: str = "auto",
                      seed: int = 0, num_threads: int | None = None,
                      progress: Progress | None = None) -> tuple[np.ndarray, np.ndarray]:
    """The num_neighbors nearest other points of every point: (indices uint32, distances float32),
    nearest first, ties by index. "exact" compares all pairs; "approximate" runs a neighbour
    descent (recall@15 about 0.98 on 50 principal components, deterministic for the seed); "auto" is exact up to 100,000 points."""
    points = np.ascontiguousarray(points, dtype=np.float32)
    n = points.shape[0]
    k = int(num_neighbors)
    module = _compiled()
    if module is not None:
        approximate = method == "approximate" or (method == "auto" and n > EXACT_UP_TO)
        indices = np.empty((n, k), np.uint32)
        distances = np.empty((n, k), np.float32)
        threads = _data.threads(num_threads)
        if approximate and hasattr(module, "approximate"):
            module.approximate(points, indices, distances, metric, int(seed), threads)
        else:
            module.exact(points, indices, distances, metric, threads)
        if progress:
            progress(n, n)
        return indices, distances
    if metric == "cosine":
        norms = np.linalg.norm(points, axis=1, keepdims=True)
        points = points / np.where(norms > 0, norms, 1)
    squared = np.einsum("ij,ij->i", points, points)
    indices = np.empty((n, k), np.uint32)
    distances = np.empty((n, k), np.float32)
    block = max(1, min(n, 2048))
    for start in range(0, n, block):
        stop = min(start + block, n)
        d = squared[start:stop, None] - 2 * (points[start:stop] @ points.T) + squared[None, :]
        d[np.arange(stop - start), np.arange(start, stop)] = np.inf  # not its own neighbour
        np.maximum(d, 0, out=d)
        # A margin of candidates beyond the k-th, so that ties at the boundary go to the lower index.
        width = min(k + 16, n - 1)
        part = np.argpartition(d, width - 1, axis=1)[:, :width] if width < n - 1 else np.argsort(d, axis=1)[:, :width]
        chosen = np.take_along_axis(d, part, axis=1)
        order = np.lexsort((part, chosen), axis=1)[:, :k]
        indices[start:stop] = np.take_along_axis(part, order, axis=1)
        distances[start:stop] = np.take_along_axis(chosen, order, axis=1)
        if progress:
            progress(stop, n)
    distances = np.sqrt(distances)
    if metric == "cosine":
        distances = distances**2 / 2  # 1 - cos from the distance of unit vectors
    return indices, distances


def fuzzy_union_graph(indices: np.ndarray, distances: np.ndarray, *, num_threads: int | None = None) -> sp.csr_matrix:
    """The symmetric weights of the fuzzy union: per cell, rho = distance to the nearest other cell
    and sigma by bisection so that sum_j exp(-(d_ij - rho) / sigma) = log2(k); directed weights
    w_ij = exp(-(d_ij - rho) / sigma), then a + b - a * b over both directions. CSR, float32
    weights, int32 indices, no self-loops."""
    n, k = indices.shape
    module = _compiled()
    if module is not None:
        index = np.int32 if 2 * n * k < 2**31 else np.int64
        data, columns = np.empty(2 * n * k, np.float32), np.empty(2 * n * k, index)
        indptr = np.empty(n + 1, index)
        stored = module.cell_graph(np.ascontiguousarray(indices, dtype=np.uint32),
                                   np.ascontiguousarray(distances, dtype=np.float32), data, columns, indptr,
                                   _data.threads(num_threads))
        return _data.csr_from_arrays(data[:stored].copy(), columns[:stored].copy(), indptr, (n, n))
    d = distances.astype(np.float64)
    rho = d[:, :1]
    excess = np.maximum(d - rho, 0)
    target = np.log2(k)
    low, high = np.zeros(n), np.full(n, np.inf)
    sigma = np.ones(n)
    for _ in range(64):
        total = np.exp(-excess / sigma[:, None]).sum(axis=1)
        above = total > target
        high = np.where(above, sigma, high)
        low = np.where(above, low, sigma)
        sigma = np.where(np.isinf(high), sigma * 2, (low + high) / 2)
    weights = np.exp(-excess / sigma[:, None]).astype(np.float32)
    directed = sp.csr_matrix((weights.ravel(), indices.ravel().astype(np.int64), np.arange(0, n * k + 1, k)),
                             shape=(n, n))
    transposed = directed.T.tocsr()
    product = directed.multiply(transposed)
    graph = (directed + transposed - product).tocsr()
    graph.setdiag(0)
    graph.eliminate_zeros()
    graph.sort_indices()
    graph.indices = graph.indices.astype(np.int32)
    graph.indptr = graph.indptr.astype(np.int32 if graph.nnz < 2**31 else np.int64)
    graph.data = graph.data.astype(np.float32)
    return graph


def neighbors(data: Any, *, num_neighbors: int = 15, use_rep: str = "X_pca", num_components: int | None = None,
              metric: str = "euclidean", method: str = "auto", seed: int = 0, num_threads: int | None = None,
              progress: Progress | None = None) -> NeighborGraph:
    """The k-nearest-neighbour graph of the cells.

    Parameters
    ----------
    data
        AnnData (points from ``obsm[use_rep]``) or a cells x dimensions array of points.
    num_neighbors
        Neighbours per cell, the cell itself not counted.
    num_components
        Use only the first dimensions of the points (None: all).
    metric
        "euclidean" or "cosine".
    method
        "exact", "approximate" (neighbour descent, recall@15 about 0.98, deterministic for the seed)
        or "auto" (exact up to 100,000 cells).

    Returns
    -------
    NeighborGraph; an AnnData also gets ``obsp["distances"]`` (the kNN distances as CSR),
    ``obsp["connectivities"]`` (the fuzzy-union weights), ``obsm["knn_indices"]`` and
    ``uns["neighbors"]``.
    """
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {metric!r}")
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    points = _points_of(data, use_rep, num_components)
    n = points.shape[0]
    if int(num_neighbors) != num_neighbors or not 1 <= num_neighbors < n:
        raise ValueError(f"num_neighbors must be a whole number between 1 and {n - 1} for {n} cells, "
                         f"not {num_neighbors!r}")
    num_threads = _data.threads(num_threads)
    indices, distances = nearest_neighbors(points, int(num_neighbors), metric=metric, method=method, seed=seed,
                                           num_threads=num_threads, progress=progress)
    graph = NeighborGraph(indices, distances, fuzzy_union_graph(indices, distances, num_threads=num_threads))
    if _data.is_anndata(data):
        k = indices.shape[1]
        data.obsp["distances"] = sp.csr_matrix(
            (distances.ravel(), indices.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
        data.obsp["connectivities"] = graph.connectivities
        data.obsm["knn_indices"] = indices
        data.uns["neighbors"] = {"connectivities_key": "connectivities", "distances_key": "distances",
                                 "params": {"n_neighbors": k, "metric": metric, "method": method, "use_rep": use_rep,
                                            "num_components": points.shape[1]}}
    return graph
