"""From points to the cell graph Leiden clusters: nearest neighbours, then the symmetric
fuzzy-union graph, through the compiled neighbors module of the level in use.

    data, indices, indptr, neighbors = cell_graph(points, 15)
    leiden.leiden(data, indices, indptr, neighbors, labels, 1.0, 20, seed, False)
"""

from __future__ import annotations

import numpy as np

METHODS = ("approximate", "exact")


def _module():
    import quorix
    return quorix.neighbors


def nearest_neighbors(points, k: int, *, metric: str = "euclidean", method: str = "approximate", seed: int = 0,
                      num_threads: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest other points of every point.

    Parameters
    ----------
    points : array of shape (n, d)
        One point per row; converted to C-contiguous float32 if it is not already.
    k : int
        Neighbours per point, 1 <= k < n.
    metric : {"euclidean", "cosine"}
    method : {"approximate", "exact"}
        "approximate": each point against the points of its 16 nearest k-means buckets;
        recall@15 about 0.99 on 50 principal components of clustered cells. "exact": every pair, through matrix products.
    seed : int
        Seed of the approximate search; its result is the same for a seed on any team.
    num_threads : int
        Team size; 0 for the OpenMP default.

    Returns
    -------
    indices : uint32 array of shape (n, k)
        Neighbours of each point, nearest first, ties by index; never the point itself.
    distances : float32 array of shape (n, k)
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not {method!r}")
    points = np.ascontiguousarray(points, dtype=np.float32)
    if points.ndim != 2:
        raise ValueError(f"points must be two-dimensional (one point per row), not {points.ndim}-dimensional")
    n = points.shape[0]
    indices = np.empty((n, k), np.uint32)
    distances = np.empty((n, k), np.float32)
    if method == "exact":
        _module().exact(points, indices, distances, metric, num_threads)
    else:
        _module().approximate(points, indices, distances, metric, seed, num_threads)
    return indices, distances


def graph_from_neighbors(indices, distances, *, num_threads: int = 0, index_dtype=np.int32):
    """The symmetric fuzzy-union graph of neighbour rows (as nearest_neighbors returns them), as CSR
    arrays (data float32, indices and indptr of index_dtype) without self-loops."""
    index_dtype = np.dtype(index_dtype)
    if index_dtype not in (np.dtype(np.int32), np.dtype(np.int64)):
        raise ValueError(f"index_dtype must be int32 or int64, not {index_dtype}")
    indices = np.ascontiguousarray(indices, dtype=np.uint32)
    distances = np.ascontiguousarray(distances, dtype=np.float32)
    n, k = indices.shape
    capacity = 2 * n * k
    data = np.empty(capacity, np.float32)
    columns = np.empty(capacity, index_dtype)
    indptr = np.empty(n + 1, index_dtype)
    num_entries = _module().cell_graph(indices, distances, data, columns, indptr, num_threads)
    return data[:num_entries].copy(), columns[:num_entries].copy(), indptr


def cell_graph(points, k: int = 15, *, metric: str = "euclidean", method: str = "approximate", seed: int = 0,
               num_threads: int = 0, index_dtype=np.int32):
    """Nearest neighbours and the cell graph of points, ready for ``leiden``.

    Returns
    -------
    data, indices, indptr : the symmetric graph in CSR form (float32 weights, index_dtype indices)
    neighbors : uint32 array of shape (n, k), the nearest other cells of each cell, nearest first
    """
    neighbors, distances = nearest_neighbors(points, k, metric=metric, method=method, seed=seed,
                                             num_threads=num_threads)
    data, indices, indptr = graph_from_neighbors(neighbors, distances, num_threads=num_threads,
                                                 index_dtype=index_dtype)
    return data, indices, indptr, neighbors
