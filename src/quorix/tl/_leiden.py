"""Leiden clustering of the cell graph through the compiled leiden module, as sc.tl.leiden takes
it and writes it: categorical labels numbered by cluster size, on sc.pp.neighbors' graph."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data


@dataclass
class Clusters:
    """Labels 0 .. num_clusters - 1 of every cell (0 the largest cluster), one row per resolution."""

    resolutions: np.ndarray   # float32
    labels: np.ndarray        # resolutions x cells, uint32
    num_clusters: np.ndarray  # per resolution, uint32

    def sizes(self, row: int = 0) -> np.ndarray:
        """Cells per cluster at the row-th resolution."""
        return np.bincount(self.labels[row], minlength=int(self.num_clusters[row]))


def graph_arrays(graph: Any, use_weights: bool = True, num_threads: int | None = None) -> tuple[tuple[np.ndarray, np.ndarray, np.ndarray], int]:
    """A square cell graph as the CSR arrays the compiled call takes: float32 weights, one index width."""
    if not sp.issparse(graph) or graph.shape[0] != graph.shape[1]:
        raise TypeError("expected a square sparse cell graph, or an AnnData with one (run quorix.pp.neighbors)")
    graph = _data.to_csr(graph, num_threads)
    index = np.int32 if graph.nnz < 2**31 and graph.shape[0] < 2**31 else np.int64
    weights = np.ascontiguousarray(graph.data, dtype=np.float32) if use_weights else np.ones(graph.nnz, np.float32)
    return (weights, np.ascontiguousarray(graph.indices, dtype=index),
            np.ascontiguousarray(graph.indptr, dtype=index)), graph.shape[0]


def by_size(labels: np.ndarray) -> tuple[np.ndarray, int]:
    """Labels renumbered so that 0 is the largest cluster (ties: the lower old label first)."""
    sizes = np.bincount(labels)
    present = np.flatnonzero(sizes)
    order = present[np.lexsort((present, -sizes[present]))]
    renumbered = np.zeros(sizes.size, np.uint32)
    renumbered[order] = np.arange(order.size, dtype=np.uint32)
    return renumbered[labels], int(order.size)


def fold_small_clusters(labels: np.ndarray, indptr: np.ndarray, neighbors: np.ndarray,
                        min_cluster_size: int) -> np.ndarray:
    """A cell of a cluster below min_cluster_size takes the label of the first neighbour in its row
    (nearest first) that has one: an earlier cell or a cell of a large cluster, as the compiled call
    folds. A cell whose neighbours all lie in small clusters waits until one of them has a label;
    the cells that never reach a large cluster that way keep their clusters."""
    sizes = np.bincount(labels)
    large = sizes >= min_cluster_size
    final = np.where(large[labels], labels.astype(np.int64), -1)
    waiting = np.flatnonzero(~large[labels])  # in cell order, so that earlier cells are final
    while waiting.size:
        still = []
        for cell in waiting:
            found = final[neighbors[indptr[cell]:indptr[cell + 1]]]
            labelled = np.flatnonzero(found >= 0)
            if labelled.size:
                final[cell] = found[labelled[0]]
            else:
                still.append(cell)
        if len(still) == waiting.size:
            break
        waiting = np.array(still, dtype=np.intp)
    final[waiting] = labels[waiting]  # stranded: their own (small) clusters
    return final.astype(np.uint32)


def cluster(weights, indices, indptr, num_cells: int, resolutions: np.ndarray, *, random_state: int,
            n_iterations: int, min_cluster_size: int, neighbors: tuple[np.ndarray, np.ndarray] | None,
            num_threads: int) -> Clusters:
    labels = np.empty((resolutions.size, num_cells), np.uint32)
    counts = np.empty(resolutions.size, np.uint32)
    # Small clusters are folded here rather than by the compiled call, which gives up on a cell
    # whose neighbours all lie in small clusters.
    _compiled.leiden().leiden_multiresolution_iterated(weights, indices, indptr, None, None, labels, counts,
                                                       resolutions, 1, int(random_state),
                                                       0 if n_iterations < 0 else int(n_iterations), num_threads)
    for row in range(resolutions.size):
        if min_cluster_size > 1:
            labels[row] = fold_small_clusters(labels[row], *neighbors, min_cluster_size)
        labels[row], counts[row] = by_size(labels[row])
    return Clusters(resolutions, labels, counts)


def _natural(label: str):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", label)]


def _graph_of(adata: Any, adjacency: Any, obsp: str | None, neighbors_key: str | None):
    """(graph, distances or None) from the arguments, as scanpy looks them up."""
    if adjacency is not None:
        if obsp is not None:
            raise ValueError("Only one of `adjacency` and `obsp` can be given.")
        return adjacency, None
    if obsp is not None:
        if neighbors_key is not None:
            raise ValueError("You can't specify both `obsp` and `neighbors_key`. Please select only one.")
        if obsp not in adata.obsp:
            raise KeyError(f"obsp[{obsp!r}] is missing")
        return adata.obsp[obsp], None
    key = neighbors_key or "neighbors"
    if key in adata.uns:
        info = adata.uns[key]
        connectivities_key = info.get("connectivities_key", "connectivities")
        distances_key = info.get("distances_key", "distances")
    elif neighbors_key is not None:
        raise KeyError(f"uns[{neighbors_key!r}] is missing: run quorix.pp.neighbors(adata, key_added=...) first")
    else:
        connectivities_key, distances_key = "connectivities", "distances"
    if connectivities_key not in adata.obsp:
        raise KeyError(f"obsp[{connectivities_key!r}] is missing: run quorix.pp.neighbors first")
    return adata.obsp[connectivities_key], adata.obsp[distances_key] if distances_key in adata.obsp else None


def leiden(adata: Any, resolution: float | Sequence[float] = 1, *, restrict_to: tuple[str, Sequence[str]] | None = None,
           random_state: int | None = 0, key_added: str = "leiden", adjacency: Any = None, directed: bool | None = None,
           use_weights: bool = True, n_iterations: int = -1, partition_type: Any = None,
           neighbors_key: str | None = None, obsp: str | None = None, copy: bool = False, flavor: str | None = None,
           min_cluster_size: int = 1, neighbors: Any = None, num_threads: int | None = None, **clustering_args: Any):
    """Leiden communities of the cell graph (modularity with a resolution, as scanpy's default).

    Parameters
    ----------
    adata
        AnnData with sc.pp.neighbors' (or qx.pp.neighbors') graph; or (quorix only) a square sparse
        graph or a NeighborGraph, for which the Clusters are returned.
    resolution
        Higher gives more, smaller clusters. quorix only: a sequence of resolutions, clustered
        together on the thread team, each into ``obs[f"{key_added}_{r:g}"]``.
    restrict_to
        ``(obs column, categories)``: cluster only these cells; their labels become
        ``"category,n"`` in ``obs[key_added + "_R"]`` (when key_added is the default).
    random_state
        The run depends only on the graph and this seed (and not on the threads).
    n_iterations
        -1: iterate until an iteration changes nothing; n: n iterations.
    neighbors_key, obsp, adjacency
        Where the graph is: ``uns[neighbors_key]``'s keys, ``obsp[obsp]``, or the matrix itself.
    directed, partition_type, flavor
        Accepted as scanpy takes them: the graph is undirected, the quality modularity.
    min_cluster_size
        quorix only: cells of smaller clusters take the label of their nearest neighbour with a
        larger cluster's label (neighbours from the kNN distances, or ``neighbors``).
    num_threads
        Threads; None or 0: quorix's thread rule.

    Returns
    -------
    None for an AnnData (the AnnData with ``copy``): labels as categorical ``obs[key_added]``
    ("0" the largest cluster) and ``uns[key_added]["params"]``.
    """
    if clustering_args:
        raise TypeError(f"leiden got arguments quorix does not take: {', '.join(sorted(clustering_args))}")
    if directed:
        raise ValueError("directed=True: quorix clusters undirected graphs only")
    if partition_type is not None:
        raise ValueError("partition_type: quorix optimises modularity with a resolution (RBConfiguration) only")
    if flavor not in (None, "leidenalg", "igraph"):
        raise ValueError(f"flavor must be 'leidenalg' or 'igraph', not {flavor!r}")
    resolutions = np.atleast_1d(np.asarray(resolution, dtype=np.float32))
    if resolutions.ndim != 1 or resolutions.size == 0:
        raise ValueError("resolution must be a number or a non-empty sequence of numbers")
    if not np.all(np.isfinite(resolutions)) or np.any(resolutions <= 0):
        raise ValueError(f"every resolution must be a finite number above 0, not {resolution!r}")
    if int(n_iterations) != n_iterations or (n_iterations < 1 and n_iterations != -1):
        raise ValueError(f"n_iterations must be -1 (until stable) or at least 1, not {n_iterations!r}")
    _data.non_negative("min_cluster_size", min_cluster_size, whole=True)
    seed = 0 if random_state is None else random_state
    if int(seed) != seed or seed < 0:
        raise ValueError(f"random_state must be a whole number of at least 0, not {random_state!r}")
    num_threads = _data.threads(num_threads)

    from ..pp._neighbors import NeighborGraph, neighbors_from_distances

    is_ann = _data.is_anndata(adata)
    distances = None
    if is_ann:
        if copy:
            adata = adata.copy()
        graph, distances = _graph_of(adata, adjacency, obsp, neighbors_key)
    elif isinstance(adata, NeighborGraph):
        graph = adata.connectivities
        k = adata.indices.shape[1]
        if neighbors is None:
            neighbors = (np.arange(0, adata.indices.size + 1, k), adata.indices.ravel())
    else:
        graph = adata
    (weights, indices, indptr), num_cells = graph_arrays(graph, use_weights, num_threads)
    if min_cluster_size > 1:
        if neighbors is None:
            if distances is None:
                raise ValueError("min_cluster_size above 1 needs the nearest neighbours: the kNN distances "
                                 "(obsp['distances']) or neighbors")
            neighbors = neighbors_from_distances(distances)
        elif not isinstance(neighbors, tuple):
            rows = np.ascontiguousarray(neighbors, dtype=np.uint32)
            if rows.ndim != 2 or rows.shape[0] != num_cells:
                raise ValueError(f"neighbors must be a cells x k array with {num_cells} rows")
            if (rows == np.arange(num_cells, dtype=np.uint32)[:, None]).any():
                raise ValueError("the nearest-neighbour array lists some cells as their own neighbours")
            neighbors = (np.arange(0, rows.size + 1, rows.shape[1]), rows.ravel())
        if neighbors[1].size and int(neighbors[1].max()) >= num_cells:
            raise ValueError("the nearest-neighbour array names cells beyond the graph")

    chosen = None
    if restrict_to is not None:
        if not is_ann:
            raise TypeError("restrict_to needs an AnnData")
        restrict_key, categories = restrict_to
        values = adata.obs[restrict_key].astype(str).to_numpy()
        chosen = np.flatnonzero(np.isin(values, [str(c) for c in categories]))
        sub = _data.csr_from_arrays(weights, indices, indptr, (num_cells, num_cells))[chosen][:, chosen].tocsr()
        (weights, indices, indptr), num_cells = graph_arrays(sub)
        if min_cluster_size > 1:
            raise ValueError("restrict_to and min_cluster_size above 1 cannot be combined")
    clusters = cluster(weights, indices, indptr, num_cells, resolutions, random_state=int(seed),
                       n_iterations=int(n_iterations), min_cluster_size=int(min_cluster_size), neighbors=neighbors,
                       num_threads=num_threads)
    if not is_ann:
        return clusters
    import pandas as pd

    if chosen is not None and key_added == "leiden":
        key_added = "leiden_R"
    for r, row, count in zip(resolutions, clusters.labels, clusters.num_clusters):
        key = key_added if resolutions.size == 1 else f"{key_added}_{float(r):g}"
        if chosen is None:
            adata.obs[key] = pd.Categorical.from_codes(row.astype(np.int64), [str(c) for c in range(int(count))])
        else:
            labels = adata.obs[restrict_to[0]].astype(str).to_numpy().astype(object)
            labels[chosen] = [f"{prefix},{label}" for prefix, label in zip(labels[chosen], row)]
            adata.obs[key] = pd.Categorical(labels, categories=sorted(set(labels), key=_natural))
    params = {"resolution": float(resolutions[0]) if resolutions.size == 1 else resolutions.tolist(),
              "random_state": int(seed), "n_iterations": int(n_iterations)}
    if min_cluster_size > 1:
        params["min_cluster_size"] = int(min_cluster_size)
    adata.uns[key_added] = {"params": params}
    return adata if copy else None
