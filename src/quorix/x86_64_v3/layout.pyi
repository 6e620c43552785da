"""The layout of a cell graph: stochastic gradient descent on the cross-entropy between the graph's
weights and the curve 1 / (1 + a d^(2b)) of the cells' distances, on float32 coordinates."""

from typing import Callable

import numpy as np
from numpy.typing import NDArray

_Index = np.int32 | np.int64

def check_graph(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index], num_cells: int,
                num_threads: int) -> float:
    """Raise the one-line ValueError of the first defect of the graph (fewer than 2 cells, a column
    outside the square, a negative or non-finite weight); returns its largest weight."""

def components(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index],
               labels: NDArray[np.uint32], num_threads: int) -> int:
    """Write each cell's connected component into labels (entries of weight 0 join nothing),
    numbered by the components' first cells; returns the number of components."""

def spectral(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index],
             labels: NDArray[np.uint32], out: NDArray[np.float32], status: NDArray[np.uint32],
             products: NDArray[np.uint64], tolerance: float, max_restarts: int, basis: int,
             num_threads: int) -> None:
    """Write into out (cells x dim) eigenvectors 2 .. dim + 1 of the normalised Laplacian of every
    component of at least max(2 dim, dim + 2) cells, each scaled to a largest magnitude of 1;
    status[c]: 0 converged, 1 not within max_restarts (cells untouched), 2 too small; products[c]:
    the products taken. The result does not depend on num_threads."""

def optimize(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index],
             embedding: NDArray[np.float32], num_epochs: int, a: float, b: float, gamma: float,
             initial_alpha: float, negative_sample_rate: float, seed: int,
             progress: Callable[[int], object] | None, num_threads: int) -> None:
    """Move the cells of embedding (cells x components, the start on entry) in place by num_epochs
    epochs; the result depends on the graph, the settings and seed only, never on num_threads.
    progress(epochs_done) is called after every epoch."""

def optimize_unordered(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index],
                       embedding: NDArray[np.float32], num_epochs: int, a: float, b: float, gamma: float,
                       initial_alpha: float, negative_sample_rate: float, seed: int,
                       progress: Callable[[int], object] | None, num_threads: int) -> None:
    """optimize with every cell reading the others' live coordinates (no per-epoch snapshot): the
    result depends on the team; for measuring what the snapshot costs."""
