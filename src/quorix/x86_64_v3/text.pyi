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

def read_chunk_pieces(fd: int, table: NDArray[np.uint64], boundaries: NDArray[np.uint64], out0: NDArray[np.uint8],
                      out1: NDArray[np.uint8], out2: NDArray[np.uint8], conversions: NDArray[np.uint64],
                      ranges: NDArray[np.int64], num_threads: int) -> None:
    """Read chunks of 1-D datasets on num_threads threads (the shares between boundaries, any number, taken
    one at a time by whichever thread is free), inflate and
    unshuffle each, and convert the wanted items into one of three outputs as conversions says;
    ranges receives each output's smallest and largest stored value."""

def compact_columns(data: NDArray[np.uint8], item_size: int, indices: NDArray[np.int32], indptr: NDArray[np.int32],
                    column_map: NDArray[np.int32], row_bounds: NDArray[np.uint64], out_indptr: NDArray[np.int32],
                    num_threads: int) -> None:
    """Keep, in place, the entries of an int32 CSR whose column_map entry is not negative, renumbered
    by it; out_indptr receives the new indptr."""

def fixed_strings(bytes: NDArray[np.uint8], width: int) -> NDArray[np.object_] | None:
    """Object array of str from fixed-length ASCII strings, trailing NULs dropped; None when a byte
    is not ASCII."""
