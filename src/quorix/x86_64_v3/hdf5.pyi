"""Parallel reads of HDF5 datasets by positional reads on a caller-opened descriptor."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

_U64 = NDArray[np.uint64]

def read_all_datasets(fd: int, large_fixed_arrays: list[NDArray[Any]] | None, large_fixed_file_offsets: _U64,
                      chunk_file_offsets: _U64, chunk_byte_sizes: _U64, chunk_destinations: list[NDArray[Any]] | None,
                      chunk_thread_boundaries: _U64, vlen_file_offsets: _U64, vlen_num_strings: _U64,
                      length_size: int, offset_size: int, num_threads: int,
                      ) -> tuple[list[NDArray[np.int64]], list[NDArray[np.uint8]]]:
    """Fill contiguous datasets and raw chunks in place; return (offsets, bytes) per string dataset."""

def read_string_references(fd: int, references: list[NDArray[np.uint8]] | None, length_size: int,
                           offset_size: int, num_threads: int,
                           ) -> tuple[list[NDArray[np.int64]], list[NDArray[np.uint8]]]:
    """Return (offsets, bytes) of the strings behind stored variable-length references, per array."""

def decode_strings(offsets: NDArray[np.int64], data: NDArray[np.uint8]) -> NDArray[np.object_]:
    """One object array of str from packed UTF-8 strings, as the string reads return them."""

def read_chunks(fd: int, chunk_table: NDArray[np.uint64], destinations: list[NDArray[Any]],
                chunk_thread_boundaries: _U64, num_threads: int) -> None:
    """Read, decode (inflate or LZF, then unshuffle) and place chunks into the destination arrays
    the table names; one table row per chunk."""

def deflate_chunks(source: NDArray[np.uint8], shape: _U64, chunk_shape: _U64, item_size: int, first_chunk: int,
                   level: int, output: NDArray[np.uint8], slot_size: int, stored_sizes: _U64,
                   num_threads: int) -> None:
    """Deflate chunks of a C-ordered array (zlib's level 0 to 9): chunk k into output[k * slot_size:], its size
    into stored_sizes[k]."""

def deflate_slot_size(chunk_bytes: int) -> int:
    """The slot size that no deflated chunk of chunk_bytes bytes can overflow."""

def lzf_chunks(source: NDArray[np.uint8], shape: _U64, chunk_shape: _U64, item_size: int, first_chunk: int,
               output: NDArray[np.uint8], slot_size: int, stored_sizes: _U64, num_threads: int) -> None:
    """LZF chunks of a C-ordered array into slots of at least a chunk's bytes; one LZF cannot shrink is stored as
    it is, its size the chunk's."""
