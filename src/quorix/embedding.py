"""A 2-D picture of the cells: a force layout of the fuzzy-union neighbour graph of a fixed
subsample, in the manner of UMAP (McInnes et al. 2018), so that it never dominates a run.

umap-learn is used when installed (``pip install "quorix[umap]"``); otherwise quorix lays the
graph out itself with the same attractive and repulsive forces, vectorised in NumPy.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from . import _data

__all__ = ["Embedding", "embed"]

Progress = Callable[[int, int], None]

# The curve 1 / (1 + a d^(2b)) that UMAP fits for a minimum distance of 0.1 and a spread of 1.
_A, _B = 1.577, 0.895


@dataclass
class Embedding:
    cells: np.ndarray        # positions of the embedded cells (sorted)
    coordinates: np.ndarray  # len(cells) x 2, float32
    method: str              # "umap-learn" or "quorix layout"


def _layout(graph, start: np.ndarray, epochs: int, seed: int, progress: Progress | None) -> np.ndarray:
    """Stochastic-gradient layout: every epoch each edge pulls its ends together with a chance equal
    to its weight, and each pulled cell is pushed away from a few random cells. Forces are the
    gradients of UMAP's cross-entropy, clipped, and averaged per cell so that well-connected cells
    do not overshoot."""
    rng = np.random.default_rng(seed)
    upper = graph.tocoo()
    keep = upper.row < upper.col
    heads, tails, weights = upper.row[keep], upper.col[keep], upper.data[keep]
    n = start.shape[0]
    y = start.astype(np.float32).copy()
    negatives = 3
    a, b = np.float32(_A), np.float32(_B)
    for epoch in range(epochs):
        rate = np.float32(1.0 - epoch / epochs)
        active = rng.random(weights.size, dtype=np.float32) < weights
        h, t = heads[active], tails[active]
        delta = y[h] - y[t]
        d2 = np.maximum(np.einsum("ij,ij->i", delta, delta), np.float32(1e-12))
        scaled = d2**b  # d^(2b)
        pull = -2 * a * b * scaled / d2 / (1 + a * scaled)
        force = np.clip(pull[:, None] * delta, -4, 4)
        ends = np.concatenate([h, t])
        repeated = np.tile(ends, negatives)
        others = rng.integers(0, n, size=repeated.size)
        delta = y[repeated] - y[others]
        d2 = np.einsum("ij,ij->i", delta, delta)
        push = 2 * b / ((np.float32(0.001) + d2) * (1 + a * d2**b))
        push[others == repeated] = 0
        moves = np.concatenate([force, -force, np.clip(push[:, None] * delta, -4, 4)])
        cells = np.concatenate([ends, repeated])
        counts = np.maximum(np.bincount(ends, minlength=n), 1).astype(np.float32)
        for c in range(2):
            y[:, c] += rate * np.bincount(cells, moves[:, c], minlength=n).astype(np.float32) / counts
        if progress and (epoch + 1) % 10 == 0:
            progress(epoch + 1, epochs)
    return y.astype(np.float32)


def embed(data: Any, *, num_cells: int = 10_000, num_neighbors: int = 15, use_rep: str = "X_pca",
          epochs: int = 150, method: str = "auto", seed: int = 0, key_added: str = "X_embedding",
          num_threads: int | None = None, progress: Progress | None = None) -> Embedding:
    """2-D coordinates for a fixed random subsample of the cells (all of them when there are fewer
    than num_cells), laid out from their own neighbour graph.

    Parameters
    ----------
    data
        AnnData (points from ``obsm[use_rep]``) or a cells x dimensions array.
    num_cells
        Cells to embed at most; the subsample depends on the seed only.
    method
        "umap-learn", "quorix" (the built-in layout) or "auto" (umap-learn when installed).

    Returns
    -------
    Embedding; an AnnData also gets ``obsm[key_added]`` (NaN for cells outside the subsample)
    and ``uns["embedding"]`` (cells, method).
    """
    from .pp._neighbors import fuzzy_union_graph, nearest_neighbors

    if method not in ("auto", "umap-learn", "quorix"):
        raise ValueError(f"method must be 'auto', 'umap-learn' or 'quorix', not {method!r}")
    _data.non_negative("num_cells", num_cells, whole=True)
    _data.non_negative("epochs", epochs, whole=True)
    points = np.asarray(data.obsm[use_rep] if _data.is_anndata(data) else data, dtype=np.float32)
    total = points.shape[0]
    rng = np.random.default_rng(seed)
    cells = np.arange(total) if total <= num_cells else np.sort(rng.choice(total, size=int(num_cells), replace=False))
    sample = points[cells]
    k = min(int(num_neighbors), max(cells.size - 1, 1))
    use_umap = method == "umap-learn"
    if method == "auto":
        try:
            import umap  # noqa: F401
            use_umap = True
        except ImportError:
            use_umap = False
    if cells.size < 3:
        coordinates = np.zeros((cells.size, 2), np.float32)
        used = "quorix layout"
    elif use_umap:
        import umap

        coordinates = umap.UMAP(n_neighbors=k + 1, random_state=seed, n_epochs=epochs or None,
                                n_jobs=1).fit_transform(sample)
        coordinates = np.asarray(coordinates, np.float32)
        used = "umap-learn"
    else:
        indices, distances = nearest_neighbors(sample, k, num_threads=_data.threads(num_threads))
        graph = fuzzy_union_graph(indices, distances)
        centred = sample[:, :2] - sample[:, :2].mean(axis=0)
        start = 10 * centred / max(float(np.abs(centred).max()), 1e-12)
        coordinates = _layout(graph, start, int(epochs), seed, progress)
        used = "quorix layout"
    result = Embedding(cells, coordinates, used)
    if _data.is_anndata(data):
        full = np.full((total, 2), np.nan, np.float32)
        full[cells] = coordinates
        data.obsm[key_added] = full
        data.uns["embedding"] = {"cells": cells, "method": used, "params": {"num_neighbors": k, "epochs": int(epochs)}}
    return result
