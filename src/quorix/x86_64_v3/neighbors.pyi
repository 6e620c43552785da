"""Nearest neighbours of float32 points (rows of a C-contiguous n x d array), exact or approximate,
and the cell graph built from them; Euclidean or cosine distance."""

import numpy as np
from numpy.typing import NDArray

def exact(points: NDArray[np.float32], indices: NDArray[np.uint32], distances: NDArray[np.float32], metric: str,
          num_threads: int) -> None:
    """The k = indices.shape[1] nearest other points of every point, by distance then index."""

_Index = np.int32 | np.int64

def cell_graph(neighbors: NDArray[np.uint32], distances: NDArray[np.float32], data: NDArray[np.float32],
               indices: NDArray[_Index], indptr: NDArray[_Index], num_threads: int) -> int:
    """The symmetric fuzzy-union graph of the neighbour rows as CSR (capacity 2 n k suffices);
    returns the number of stored entries."""

def approximate(points: NDArray[np.float32], indices: NDArray[np.uint32], distances: NDArray[np.float32], metric: str,
                seed: int, num_threads: int) -> None:
    """Approximate k = indices.shape[1] nearest other points (the points of its nearest k-means buckets), the same for a seed on
    any team; distances are those exact() reports for the same pairs."""
