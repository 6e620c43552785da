"""Text formats on a thread team: gzip files inflated, Matrix Market files parsed."""

import numpy as np
from numpy.typing import NDArray

def inflate_gzip(compressed: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """Inflate a whole gzip file (every member) on the calling thread."""

def mtx_header(text: NDArray[np.uint8]) -> tuple[int, int, int, int, int, bool]:
    """(num_rows, num_columns, num_entries, body_start, body_line, integer) of a Matrix Market file."""

def mtx_to_csr(text: NDArray[np.uint8], data: NDArray[np.float32], indices: NDArray[np.int32],
               indptr: NDArray[np.int32] | NDArray[np.int64], file_backed: bool, num_threads: int) -> int:
    """Write the transpose of the file's matrix as CSR; return the number of stored entries. With
    file_backed (text maps a file read-only), parsed pages are handed back as the parse goes."""
