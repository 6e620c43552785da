"""Deterministic Leiden clustering of a cell graph given in CSR form (symmetric, positive float32
weights, no self-loops), at one resolution or at many on a thread team."""

import numpy as np
from numpy.typing import NDArray

_Index = np.int32 | np.int64

def leiden(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index],
           neighbors: NDArray[np.uint32] | None, final_communities: NDArray[np.uint32], resolution: float,
           min_cluster_size: int, seed: int, verbose: object) -> tuple[int, bool, bool]:
    """Cluster the graph; returns (num_final_communities, too_large, self_neighbors)."""

def leiden_multiresolution(data: NDArray[np.float32], indices: NDArray[_Index], indptr: NDArray[_Index],
                           neighbors: NDArray[np.uint32] | None, final_communities: NDArray[np.uint32],
                           num_final_communities: NDArray[np.uint32], resolutions: NDArray[np.float32] | None,
                           min_cluster_size: int, seed: int, num_threads: int) -> tuple[bool, bool]:
    """Cluster at every resolution (one row of labels each); returns (too_large, self_neighbors)."""
