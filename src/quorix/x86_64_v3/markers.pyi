"""Per gene and group, what the tests for marker genes need, from a CSR cells x genes matrix and a
group label per cell."""

import numpy as np
from numpy.typing import NDArray

_Number = np.int32 | np.uint32 | np.int64 | np.uint64 | np.float32 | np.float64
_Index = np.int32 | np.int64

def group_statistics_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index],
                         labels: NDArray[np.int32], reference: int, sums: NDArray[np.float64],
                         sums_of_squares: NDArray[np.float64], nonzeros: NDArray[np.int64],
                         group_sizes: NDArray[np.int64], rank_sums: NDArray[np.float64] | None,
                         tie_sums: NDArray[np.float64] | None, num_threads: int) -> None:
    """Fill the genes x (groups + 1) outputs (the last column: cells labelled -1) with sums, sums of
    squares and non-zero counts; with rank_sums and tie_sums, the Wilcoxon rank sum of each group and
    the sum of t^3 - t over its tied runs, ranked against all cells (reference -1) or against the
    reference group's cells. group_sizes receives the cells per group."""

def wilcoxon_stage_seconds_csr(data: NDArray[_Number], indices: NDArray[_Index], indptr: NDArray[_Index],
                               labels: NDArray[np.int32], num_genes: int, num_groups: int,
                               seconds: NDArray[np.float64], num_threads: int) -> None:
    """Run the Wilcoxon call's checks and regrouping per gene, then its sort of every gene, and write
    the seconds of each into seconds[0] and seconds[1]; nothing else is written."""
