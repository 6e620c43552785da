"""The graph of cells: k nearest neighbours in a reduced space, and the symmetric fuzzy-union
weights that clustering and embeddings work on."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp

from . import _data, _neighbors_graph

__all__ = ["NeighborGraph", "neighbors", "nearest_neighbors", "fuzzy_union_graph"]

Progress = Callable[[int, int], None]
METRICS = ("euclidean", "cosine")
METHODS = ("auto", "exact", "approximate")
# Below this many cells the exact search is cheap enough to be the default.
EXACT_UP_TO = 100_000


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
    nearest first, ties by index. "exact" compares all pairs; "approximate" compares each
    point with the points of its nearest k-means buckets (recall@15 about 0.99 on 50 principal components, deterministic for the seed); "auto" is exact up to 100,000 points."""
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    n = len(points)
    if method == "auto":
        method = "approximate" if n > EXACT_UP_TO else "exact"
    found = _neighbors_graph.nearest_neighbors(points, int(num_neighbors), metric=metric, method=method,
                                               seed=int(seed), num_threads=_data.threads(num_threads))
    if progress:
        progress(n, n)
    return found


def fuzzy_union_graph(indices: np.ndarray, distances: np.ndarray, *, num_threads: int | None = None) -> sp.csr_matrix:
    """The symmetric weights of the fuzzy union: per cell, rho = distance to the nearest other cell
    and sigma by bisection so that sum_j exp(-(d_ij - rho) / sigma) = log2(k); directed weights
    w_ij = exp(-(d_ij - rho) / sigma), then a + b - a * b over both directions. CSR, float32
    weights, int32 indices, no self-loops."""
    n, k = indices.shape
    index = np.int32 if 2 * n * k < 2**31 else np.int64
    data, columns, indptr = _neighbors_graph.graph_from_neighbors(indices, distances, index_dtype=index,
                                                                  num_threads=_data.threads(num_threads))
    return _data.csr_from_arrays(data, columns, indptr, (n, n))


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
        "exact", "approximate" (nearest k-means buckets, recall@15 about 0.99, deterministic for the seed)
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
