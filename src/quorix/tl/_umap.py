"""UMAP of every cell: scanpy's ``tl.umap`` on quorix's compiled layout of the neighbour graph.

The start is spectral (the leading eigenvectors of each connected component's normalised
Laplacian, found by the compiled ``layout.components`` and ``layout.spectral`` on the float32
graph itself, the components placed apart as umap-learn places them), the optimisation is the
compiled ``layout.optimize``: the coordinates depend on the graph, the options and
``random_state`` only, never on the number of threads.
"""

from __future__ import annotations

import warnings
from functools import lru_cache
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data, _threads
from ..pp._svd import one_blas_thread, product

__all__ = ["umap"]

# umap-learn's defaults: more epochs for small data, where each epoch is cheap.
_SMALL_DATA = 10_000
_EPOCHS_SMALL, _EPOCHS_LARGE = 500, 200
# Starting coordinates span [0, 10] in every component, as umap-learn leaves them.
_START_SPAN = 10.0
_NOISE = 1e-4
# The Lanczos tolerance on |residual| / |eigenvalue|: at 1e-3 a third of the products of 1e-4, for
# layouts of the same trustworthiness and silhouette (the leading eigenvalues of separate types
# nearly coincide, so the last digits only mix eigenvectors the optimisation moves anyway).
_TOLERANCE = 1e-3
# Lanczos vectors per cell (float32, 4 bytes each): most of the start's memory.
_BASIS = 10
_MAX_RESTARTS = 1000


# The fit below for the defaults, to the last bit: the first call would otherwise spend a fifth of a
# second importing SciPy's optimiser, a tenth of a layout of 100,000 cells on 2 threads.
_DEFAULT_AB = {(1.0, 0.5): (0.5830300203414425, 1.3341669924314914)}


@lru_cache(maxsize=64)
def find_ab_params(spread: float, min_dist: float) -> tuple[float, float]:
    """a and b of the curve 1 / (1 + a x^(2b)) fitted by least squares to 1 below min_dist and
    exp(-(x - min_dist) / spread) above it, on 300 points of [0, 3 spread]."""
    return _DEFAULT_AB.get((spread, min_dist)) or _fit_ab(spread, min_dist)


def _fit_ab(spread: float, min_dist: float) -> tuple[float, float]:
    from scipy.optimize import curve_fit

    def curve(x, a, b):
        return 1.0 / (1.0 + a * x ** (2 * b))

    xv = np.linspace(0, spread * 3, 300)
    yv = np.where(xv < min_dist, 1.0, np.exp(-(xv - min_dist) / spread))
    (a, b), _ = curve_fit(curve, xv, yv)
    return float(a), float(b)


# ---- the graph ----


def _kernel_csr(graph) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """data (float32), indices and indptr of one signed index type, as the kernels take them."""
    graph = graph.tocsr() if graph.format != "csr" else graph
    index = np.int32 if graph.nnz < 2**31 and graph.shape[0] < 2**31 else np.int64
    return (np.ascontiguousarray(graph.data, dtype=np.float32), np.ascontiguousarray(graph.indices, dtype=index),
            np.ascontiguousarray(graph.indptr, dtype=index))


def _graph_of(adata, neighbors_key: str | None):
    key = "neighbors" if neighbors_key is None else neighbors_key
    if key not in adata.uns:
        raise ValueError(f"Did not find .uns[{key!r}]. Run `sc.pp.neighbors` first.")
    info = adata.uns[key]
    connectivities_key = info.get("connectivities_key", "connectivities")
    if connectivities_key not in adata.obsp:
        raise KeyError(f"obsp[{connectivities_key!r}] named by uns[{key!r}] is missing")
    params = info.get("params", {})
    rep = params.get("use_rep", "X_pca")
    points = adata.obsm[rep] if rep in adata.obsm else None
    if points is not None and params.get("n_pcs") is not None:
        points = points[:, : int(params["n_pcs"])]
    return adata.obsp[connectivities_key], points


# ---- the start ----


def _meta_positions(num_components: int, dim: int, centroids: np.ndarray | None) -> np.ndarray:
    """Where the components go: the ends of the unit axes while there are enough of them, as
    umap-learn places them; else the leading principal axes of the components' centroids."""
    if num_components <= 2 * dim:
        k = int(np.ceil(num_components / 2.0))
        base = np.hstack([np.eye(k), np.zeros((k, dim - k))])
        return np.vstack([base, -base])[:num_components]
    if centroids is not None and centroids.shape[1] >= 1:
        centred = centroids - centroids.mean(axis=0)
        with one_blas_thread():
            _, _, vt = np.linalg.svd(centred, full_matrices=False)
        placed = product(centred, vt[:dim].T, 1)
        if placed.shape[1] < dim:
            placed = np.hstack([placed, np.zeros((num_components, dim - placed.shape[1]))])
        top = np.abs(placed).max()
        if top > 0:
            return placed / top
    # No data to place them by: a grid in the first two components.
    side = int(np.ceil(np.sqrt(num_components)))
    grid = np.zeros((num_components, dim))
    grid[:, 0] = np.arange(num_components) % side
    grid[:, 1] = np.arange(num_components) // side
    return 2.0 * grid / max(side - 1, 1) - 1.0


def _fallback(points: np.ndarray | None, cells: np.ndarray, dim: int, rng) -> tuple[np.ndarray, str]:
    if points is not None and np.asarray(points).shape[1] >= dim and cells.size > dim:
        block = np.asarray(points[cells], dtype=np.float64)
        centred = block - block.mean(axis=0)
        with one_blas_thread():
            _, _, vt = np.linalg.svd(centred, full_matrices=False)
        return product(centred, vt[:dim].T, 1), "pca"
    return rng.uniform(-1.0, 1.0, (cells.size, dim)), "random"


def spectral_start(graph, dim: int, rng, *, points: np.ndarray | None = None,
                   num_threads: int = 0) -> tuple[np.ndarray, dict[str, int]]:
    """Spectral coordinates of every cell, each connected component in a box of its own around
    its place; returns them with the count of components started by each method ("spectral",
    "pca" when the eigen-solve did not converge, "random" for components too small to solve or
    when there are no points for PCA).

    The components and each one's eigenvectors come from the compiled layout module, on the
    float32 graph as it is: beside the graph the start holds 4 bytes per cell for the labels,
    4 per cell and dimension for the vectors and 4 per cell for each of the solver's basis
    vectors, and no copy of the graph."""
    layout = _compiled.layout()
    arrays = _kernel_csr(graph)
    n = graph.shape[0]
    labels = np.empty(n, np.uint32)
    num_components = int(layout.components(*arrays, labels, num_threads))
    coordinates = np.zeros((n, dim), np.float32)
    status = np.empty(num_components, np.uint32)
    products = np.empty(num_components, np.uint64)
    layout.spectral(*arrays, labels, coordinates, status, products, _TOLERANCE, _MAX_RESTARTS, _BASIS, num_threads)
    sizes = np.bincount(labels, minlength=num_components)
    centroids = None
    if points is not None and num_components > 2 * dim:
        points = np.asarray(points)
        centroids = np.column_stack([np.bincount(labels, weights=points[:, d], minlength=num_components)
                                     for d in range(points.shape[1])]) / sizes[:, None]
    meta = _meta_positions(num_components, dim, centroids)
    if num_components == 1:
        ranges = np.ones(1)
    else:
        gaps = np.sqrt(((meta[:, None, :] - meta[None, :, :]) ** 2).sum(-1)) if num_components <= 4096 else None
        if gaps is not None:
            np.fill_diagonal(gaps, np.inf)
            ranges = gaps.min(axis=1) / 2.0
        else:
            ranges = np.full(num_components, 1.0 / np.sqrt(num_components))
        ranges[~np.isfinite(ranges)] = 1.0
    # Each solved component spans [-1, 1] at most: into its box around its place, column by column
    # (a temporary of 8 bytes per cell at a time).
    start = np.empty((n, dim), np.float64)
    for d in range(dim):
        column = start[:, d]
        column[:] = coordinates[:, d]
        if num_components == 1:
            column *= ranges[0]
            column += meta[0, d]
        else:
            column *= ranges[labels]
            column += meta[labels, d]
    del coordinates
    used = {"spectral": int(np.count_nonzero(status == 0)), "pca": 0, "random": 0}
    for label in np.flatnonzero(status == 1):
        cells = np.flatnonzero(labels == label)
        block, method = _fallback(points, cells, dim, rng)
        top = np.abs(block).max()
        start[cells] = block * (ranges[label] / top if top > 0 else 0.0) + meta[label]
        used[method] += 1
    small = np.flatnonzero(status == 2)
    if small.size:
        cells = np.flatnonzero(np.isin(labels, small))
        owner = labels[cells]
        start[cells] = rng.uniform(-1.0, 1.0, (cells.size, dim)) * ranges[owner][:, None] + meta[owner]
        used["random"] += int(small.size)
    return start, used


def _scaled(start: np.ndarray) -> np.ndarray:
    """Coordinates moved and stretched to [0, 10] in every component; start (float64, the
    caller's own) is overwritten."""
    low, high = start.min(axis=0), start.max(axis=0)
    span = np.where(high > low, high - low, 1.0)
    start -= low
    start *= _START_SPAN / span
    return np.ascontiguousarray(start, dtype=np.float32)


def _start(init_pos, graph, n: int, dim: int, rng, adata, points, num_threads: int) -> tuple[np.ndarray, str]:
    if isinstance(init_pos, str) and init_pos == "spectral":
        start, used = spectral_start(graph, dim, rng, points=points, num_threads=num_threads)
        fell_back = {method: count for method, count in used.items() if method != "spectral" and count}
        if used["pca"]:
            warnings.warn(f"the spectral start did not converge for {used['pca']} component(s); they start from "
                          "their principal components", RuntimeWarning, stacklevel=3)
        description = "spectral" if not fell_back else "spectral, " + ", ".join(
            f"{method} for {count} component{'s' if count > 1 else ''}" for method, count in fell_back.items())
        expansion = _START_SPAN / max(float(start.max()), -float(start.min()), np.finfo(np.float64).tiny)
        start *= expansion
        start += rng.normal(scale=_NOISE, size=start.shape)
        return _scaled(start), description
    if isinstance(init_pos, str) and init_pos == "random":
        return _scaled(rng.uniform(-_START_SPAN, _START_SPAN, (n, dim))), "random"
    if isinstance(init_pos, str):
        if adata is None or init_pos not in adata.obsm:
            raise ValueError(f"init_pos must be 'spectral', 'random', a key of obsm or an array, not {init_pos!r}")
        given, description = np.asarray(adata.obsm[init_pos]), f"obsm[{init_pos!r}]"
    else:
        given, description = np.asarray(init_pos), "given"
    if given.ndim != 2 or given.shape[0] != n or given.shape[1] < dim:
        raise ValueError(f"starting coordinates must be a {n} x {dim} array, not of shape {given.shape}")
    given = np.array(given[:, :dim], dtype=np.float64)
    if not np.isfinite(given).all():
        raise ValueError("starting coordinates must be finite")
    return _scaled(given), description


# ---- the tool ----


def umap(adata: Any, *, min_dist: float = 0.5, spread: float = 1.0, n_components: int = 2, maxiter: int | None = None,
         alpha: float = 1.0, gamma: float = 1.0, negative_sample_rate: float = 5, init_pos: Any = "spectral",
         random_state: int = 0, a: float | None = None, b: float | None = None, neighbors_key: str | None = None,
         key_added: str | None = None, num_threads: int | None = None, copy: bool = False,
         progress: Callable[[int, int], None] | None = None):
    """Embed the neighbour graph of every cell in ``n_components`` dimensions by UMAP.

    Parameters
    ----------
    adata
        AnnData with a neighbour graph (``uns[neighbors_key]`` naming its ``obsp`` entry), or a
        square sparse graph (the coordinates are returned).
    min_dist, spread
        The curve 1 / (1 + a d^(2b)) of distances in the layout, fitted to them (unless ``a``
        and ``b`` are given).
    n_components
        Dimensions of the layout.
    maxiter
        Epochs; None: 500 up to 10,000 cells, else 200.
    alpha
        Initial learning rate, decaying linearly to 0.
    gamma
        Weight of the repulsion.
    negative_sample_rate
        Random cells pushed away per sampled edge.
    init_pos
        "spectral", "random", a key of ``obsm`` or an array of starting coordinates.
    random_state
        The coordinates depend on the graph, the options and this seed only.
    neighbors_key
        Where the neighbour graph is described in ``uns`` (None: "neighbors").
    key_added
        ``obsm[key_added]`` and ``uns[key_added]`` instead of ``obsm["X_umap"]`` and ``uns["umap"]``.
    num_threads
        Threads of the layout; None or 0: quorix's thread rule. The result does not depend on it.
    copy
        Work on a copy of ``adata`` and return it.
    progress
        Called as ``progress(epochs_done, epochs)`` after every epoch.

    Returns
    -------
    None (or the copy with ``copy``); writes ``obsm["X_umap"]`` (cells x n_components, float32)
    and ``uns["umap"]`` (``params`` with ``a`` and ``b``, and ``init``, the start used). For a
    sparse graph, the coordinates.

    Examples
    --------
    >>> import quorix as qx
    >>> qx.tl.umap(adata)                 # after quorix.graph.neighbors(adata)
    >>> sc.pl.umap(adata, color="leiden")
    """
    if int(n_components) != n_components or n_components < 1:
        raise ValueError(f"n_components must be a whole number of at least 1, not {n_components!r}")
    for name, value in (("min_dist", min_dist), ("alpha", alpha), ("gamma", gamma),
                        ("negative_sample_rate", negative_sample_rate)):
        _data.non_negative(name, value)
    if not np.isfinite(spread) or spread <= 0:
        raise ValueError(f"spread must be a finite number greater than 0, not {spread!r}")
    if maxiter is not None:
        _data.non_negative("maxiter", maxiter, whole=True)
    num_threads = _threads.resolve(num_threads)
    is_anndata = _data.is_anndata(adata)
    if is_anndata:
        adata = adata.copy() if copy else adata
        graph, points = _graph_of(adata, neighbors_key)
    elif sp.issparse(adata):
        graph, points = adata, None
    else:
        raise TypeError("expected an AnnData with a neighbour graph or a square sparse graph")
    if graph.ndim != 2 or graph.shape[0] != graph.shape[1]:
        raise ValueError(f"the graph must be square, not {graph.shape[0]} x {graph.shape[1]}")
    graph = graph.tocsr()
    n = graph.shape[0]
    arrays = _kernel_csr(graph)
    layout = _compiled.layout()
    layout.check_graph(*arrays, n, num_threads)
    if a is None or b is None:
        a, b = find_ab_params(float(spread), float(min_dist))
    epochs = int(maxiter) if maxiter else (_EPOCHS_SMALL if n <= _SMALL_DATA else _EPOCHS_LARGE)
    rng = np.random.default_rng(random_state)
    start, description = _start(init_pos, graph, n, int(n_components), rng, adata if is_anndata else None, points,
                                num_threads)
    report = None if progress is None else (lambda done: progress(done, epochs))
    seed = int(random_state) % 2**64 if random_state is not None else int(rng.integers(2**63))
    layout.optimize(*arrays, start, epochs, float(a), float(b), float(gamma), float(alpha),
                    float(negative_sample_rate), seed, report, num_threads)
    if not is_anndata:
        return start
    key_obsm, key_uns = ("X_umap", "umap") if key_added is None else (key_added, key_added)
    adata.uns[key_uns] = {"params": {"a": a, "b": b}, "init": description}
    if random_state != 0:
        adata.uns[key_uns]["params"]["random_state"] = random_state
    adata.obsm[key_obsm] = start
    return adata if copy else None
