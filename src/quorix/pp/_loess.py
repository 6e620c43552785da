"""Local quadratic regression (loess) of y on a single x, as the seurat_v3 flavour of highly
variable genes fits log variance on log mean: tricube weights over the nearest span * n points."""

from __future__ import annotations

import numpy as np


def _windows(x: np.ndarray, q: int) -> np.ndarray:
    """For every point of the sorted x, the start of the q consecutive points nearest to it."""
    n = x.size
    i = np.arange(n)
    low, high = np.clip(i - q + 1, 0, n - q), np.clip(i, 0, n - q)
    # The window moves right while its left end lies farther from x_i than the point just past
    # its right end: a bisection over all points at once.
    while (low < high).any():
        middle = (low + high) // 2
        right = (x[np.minimum(middle + q, n - 1)] - x[i] < x[i] - x[middle]) & (middle + q < n)
        low, high = np.where(right, middle + 1, low), np.where(right, high, middle)
    return low


def loess_fit(x: np.ndarray, y: np.ndarray, span: float = 0.3, chunk: int = 512) -> np.ndarray:
    """Fitted values of a degree-2 loess at the points themselves."""
    order = np.argsort(x, kind="stable")
    xs, ys = x[order].astype(np.float64), y[order].astype(np.float64)
    n = xs.size
    q = min(n, max(3, int(np.floor(n * span))))
    starts = _windows(xs, q)
    fitted = np.empty(n)
    offsets = np.arange(q)
    for first in range(0, n, chunk):
        rows = np.arange(first, min(first + chunk, n))
        members = starts[rows, None] + offsets
        dx = xs[members] - xs[rows, None]
        reach = np.abs(dx).max(axis=1, keepdims=True)
        reach[reach == 0] = 1
        w = (1 - np.minimum(np.abs(dx) / reach, 1) ** 3) ** 3
        # Weighted least squares of y on (1, dx, dx^2); the fit at dx = 0 is the intercept.
        design = np.stack([np.ones_like(dx), dx, dx * dx], axis=2)
        gram = np.einsum("rk,rki,rkj->rij", w, design, design)
        moment = np.einsum("rk,rki,rk->ri", w, design, ys[members])
        gram += np.eye(3) * 1e-12 * np.trace(gram, axis1=1, axis2=2)[:, None, None]
        fitted[rows] = np.linalg.solve(gram, moment[..., None])[:, 0, 0]
    out = np.empty(n)
    out[order] = fitted
    return out
