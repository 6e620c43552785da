"""Leiden clustering of the cell graph, with the labels written where AnnData users look."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
import scipy.sparse as sp

from . import _data

__all__ = ["Clusters", "leiden"]


@dataclass
class Clusters:
    """Labels 0 .. num_clusters - 1 of every cell, one row per resolution."""

    resolutions: np.ndarray   # float32
    labels: np.ndarray        # resolutions x cells, uint32
    num_clusters: np.ndarray  # per resolution, uint32

    def sizes(self, row: int = 0) -> np.ndarray:
        """Cells per cluster at the row-th resolution."""
        return np.bincount(self.labels[row], minlength=int(self.num_clusters[row]))


def _graph_of(data: Any, neighbors: np.ndarray | None):
    from .graph import NeighborGraph

    if _data.is_anndata(data):
        if "connectivities" not in data.obsp:
            raise KeyError("obsp['connectivities'] is missing: run quorix.graph.neighbors first")
        graph = data.obsp["connectivities"]
        if neighbors is None and "knn_indices" in data.obsm:
            neighbors = data.obsm["knn_indices"]
    elif isinstance(data, NeighborGraph):
        graph, neighbors = data.connectivities, data.indices if neighbors is None else neighbors
    else:
        graph = data
    if not sp.issparse(graph) or graph.shape[0] != graph.shape[1]:
        raise TypeError("expected a square CSR cell graph, an AnnData with a graph, or a NeighborGraph")
    graph = graph.tocsr()
    index = np.int32 if graph.nnz < 2**31 and graph.shape[0] < 2**31 else np.int64
    arrays = (np.ascontiguousarray(graph.data, dtype=np.float32), np.ascontiguousarray(graph.indices, dtype=index),
              np.ascontiguousarray(graph.indptr, dtype=index))
    if neighbors is not None:
        neighbors = np.asarray(neighbors)
        if neighbors.ndim != 2 or neighbors.shape[0] != graph.shape[0]:
            raise ValueError(f"neighbors must be a cells x k array with {graph.shape[0]} rows")
        neighbors = np.ascontiguousarray(neighbors, dtype=np.uint32)
    return arrays, neighbors, graph.shape[0]


def leiden(data: Any, *, resolution: float | Sequence[float] = 1.0, iterations: int = 0, seed: int = 0,
           min_cluster_size: int = 20, neighbors: np.ndarray | None = None, key_added: str = "leiden",
           num_threads: int | None = None) -> Clusters:
    """Leiden communities of the cell graph, at one resolution or at several on a thread team.

    Parameters
    ----------
    data
        AnnData (graph ``obsp["connectivities"]``, neighbours ``obsm["knn_indices"]``), a
        NeighborGraph, or a symmetric CSR graph without self-loops.
    resolution
        One resolution or several; higher gives more, smaller clusters.
    iterations
        Leiden iterations, each started from the previous partition: 0 runs until an iteration
        changes nothing; 1 is the exact single pass.
    seed
        The run depends only on the graph and the seed.
    min_cluster_size
        Cells of smaller clusters take the label of a nearest neighbour (needs ``neighbors``).
    neighbors
        Cells x k nearest neighbours (overrides the AnnData's or the NeighborGraph's).
    key_added
        The ``obs`` column: ``key_added`` for one resolution, ``f"{key_added}_{resolution:g}"``
        for each of several.

    Returns
    -------
    Clusters; an AnnData also gets the labels as categorical ``obs`` columns and ``uns[key_added]``.
    """
    from . import leiden as module

    resolutions = np.atleast_1d(np.asarray(resolution, dtype=np.float32))
    if resolutions.ndim != 1 or resolutions.size == 0:
        raise ValueError("resolution must be a number or a non-empty sequence of numbers")
    if not np.all(np.isfinite(resolutions)) or np.any(resolutions <= 0):
        raise ValueError(f"every resolution must be a finite number above 0, not {resolution!r}")
    _data.non_negative("iterations", iterations, whole=True)
    _data.non_negative("min_cluster_size", min_cluster_size, whole=True)
    if int(seed) != seed or seed < 0:
        raise ValueError(f"seed must be a whole number of at least 0, not {seed!r}")
    num_threads = _data.threads(num_threads)
    (weights, indices, indptr), neighbors, num_cells = _graph_of(data, neighbors)
    if min_cluster_size > 1 and neighbors is None:
        raise ValueError("min_cluster_size above 1 needs the nearest-neighbour array (neighbors)")

    if min_cluster_size > 1:
        if neighbors.size and int(neighbors.max()) >= num_cells:
            raise ValueError("the nearest-neighbour array names cells beyond the graph")
        if (neighbors == np.arange(num_cells, dtype=np.uint32)[:, None]).any():
            raise ValueError("the nearest-neighbour array lists some cells as their own neighbours")

    labels = np.empty((resolutions.size, num_cells), np.uint32)
    counts = np.empty(resolutions.size, np.uint32)
    # Small clusters are folded here rather than by the compiled call, which gives up on a cell
    # whose neighbours all lie in small clusters.
    module.leiden_multiresolution_iterated(weights, indices, indptr, None, None, labels, counts, resolutions, 1,
                                           int(seed), int(iterations), num_threads)
    if min_cluster_size > 1:
        for row in range(resolutions.size):
            labels[row], counts[row] = _fold_small_clusters(labels[row], neighbors, int(min_cluster_size))
    clusters = Clusters(resolutions, labels, counts)
    if _data.is_anndata(data):
        import pandas as pd

        for r, row, count in zip(resolutions, labels, counts):
            key = key_added if resolutions.size == 1 else f"{key_added}_{float(r):g}"
            data.obs[key] = pd.Categorical.from_codes(row.astype(np.int64), [str(c) for c in range(int(count))])
        data.uns[key_added] = {"params": {"resolutions": resolutions.tolist(), "iterations": int(iterations),
                                          "seed": int(seed), "min_cluster_size": int(min_cluster_size)},
                               "num_clusters": counts.tolist()}
    return clusters


def _fold_small_clusters(labels: np.ndarray, neighbors: np.ndarray, min_cluster_size: int) -> tuple[np.ndarray, int]:
    """Labels of the clusters of at least min_cluster_size cells, renumbered in order; a cell of a
    smaller cluster takes the label of the first neighbour in its row that has one: an earlier cell
    or a cell of a large cluster. The compiled call folds the same way. A cell whose neighbours all
    lie in small clusters waits until one of them has a label; the cells that never reach a large
    cluster that way keep their clusters, numbered after the large ones."""
    sizes = np.bincount(labels)
    large = sizes >= min_cluster_size
    renumbered = np.cumsum(large) - 1
    final = np.where(large[labels], renumbered[labels], -1)
    waiting = np.flatnonzero(~large[labels])  # in cell order, so that earlier cells are final
    while waiting.size:
        still = []
        for cell in waiting:
            found = final[neighbors[cell]]
            labelled = np.flatnonzero(found >= 0)
            if labelled.size:
                final[cell] = found[labelled[0]]
            else:
                still.append(cell)
        if len(still) == waiting.size:
            break
        waiting = np.array(still, dtype=np.intp)
    num_large = int(large.sum())
    if waiting.size:
        stranded = np.unique(labels[waiting])
        final[waiting] = num_large + np.searchsorted(stranded, labels[waiting])
        num_large += stranded.size
    return final.astype(np.uint32), num_large
