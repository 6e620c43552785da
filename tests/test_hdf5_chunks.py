"""read_chunks refuses, before reading anything, a table that would reach outside a chunk, its
destination array or the file; what it reads is compared with anndata and h5py in
test_read_h5ad.py."""

import os
import re

import numpy as np
import pytest

from quorix.io._plan import (CHUNK_DECODED_SIZE, CHUNK_DESTINATION, CHUNK_DESTINATION_STRIDE, CHUNK_FILE_OFFSET,
                              CHUNK_NUM_ROWS, CHUNK_ROW_BYTES, CHUNK_SOURCE_OFFSET, CHUNK_SOURCE_STRIDE, CHUNK_STEPS,
                              CHUNK_STORED_SIZE, CHUNK_TARGET, NUM_CHUNK_COLUMNS)

h5py = pytest.importorskip("h5py")

GOOD = [0] * NUM_CHUNK_COLUMNS
for column, value in {CHUNK_FILE_OFFSET: 0, CHUNK_STORED_SIZE: 64, CHUNK_DESTINATION: 0, CHUNK_DECODED_SIZE: 64,
                      CHUNK_SOURCE_OFFSET: 0, CHUNK_ROW_BYTES: 64, CHUNK_NUM_ROWS: 1, CHUNK_SOURCE_STRIDE: 64,
                      CHUNK_DESTINATION_STRIDE: 64, CHUNK_STEPS: 4 << 8, CHUNK_TARGET: 0}.items():
    GOOD[column] = value


@pytest.mark.parametrize("change, message", [
    ({}, None),
    ({CHUNK_STEPS: 8 | (4 << 8)}, "chunk_table holds an unknown filter step"),
    ({CHUNK_STEPS: 3 | (4 << 8)}, "chunk_table holds an unknown filter step"),
    ({CHUNK_STORED_SIZE: 32}, "chunk_table holds an uncompressed chunk whose stored and decoded sizes differ"),
    ({CHUNK_SOURCE_OFFSET: 8}, "chunk_table wants bytes outside a decoded chunk"),
    ({CHUNK_ROW_BYTES: 16, CHUNK_NUM_ROWS: 5, CHUNK_SOURCE_STRIDE: 16},
     "chunk_table wants bytes outside a decoded chunk"),
    ({CHUNK_ROW_BYTES: 16, CHUNK_NUM_ROWS: 2, CHUNK_SOURCE_STRIDE: 2 ** 63},
     "chunk_table wants bytes outside a decoded chunk"),
    ({CHUNK_TARGET: 1}, "chunk_table names a destination array that is not given"),
    ({CHUNK_DESTINATION: 8}, "chunk_table writes outside its destination array"),
    ({CHUNK_DESTINATION: 2 ** 64 - 8}, "chunk_table writes outside its destination array"),
    ({CHUNK_ROW_BYTES: 16, CHUNK_NUM_ROWS: 4, CHUNK_SOURCE_STRIDE: 16, CHUNK_DESTINATION_STRIDE: 2 ** 62},
     "chunk_table writes outside its destination array"),
    ({CHUNK_FILE_OFFSET: 8}, "chunk_table holds a chunk that runs past the end of the file"),
    ({CHUNK_FILE_OFFSET: 2 ** 64 - 1}, "chunk_table holds a chunk that runs past the end of the file"),
    # A compressed chunk's stored size bounds a scratch buffer: never larger than the chunk allows.
    ({CHUNK_STORED_SIZE: 0xFFFFFFFF, CHUNK_STEPS: 1 | (4 << 8)},
     "a compressed chunk is corrupt or does not decode to its chunk size"),
])
def test_table_checked_before_any_read(hdf5, tmp_path, change, message):
    path = tmp_path / "bytes.bin"
    path.write_bytes(np.arange(16, dtype=np.float32).tobytes())
    out = np.zeros(16, np.float32)
    row = list(GOOD)
    for column, value in change.items():
        row[column] = value
    table = np.array([row], dtype=np.uint64)
    fd = os.open(path, os.O_RDONLY)
    try:
        if message is None:
            assert hdf5.read_chunks(fd, table, [out], np.array([0, 1, 1], np.uint64), 2) is None
            np.testing.assert_array_equal(out, np.arange(16, dtype=np.float32))
        else:
            with pytest.raises(ValueError, match=re.escape(message)):
                hdf5.read_chunks(fd, table, [out], np.array([0, 1, 1], np.uint64), 2)
            assert not out.any()
        # The module's column count, as its message states it, is the planner's.
        with pytest.raises(ValueError, match="chunk_table must have 11 columns"):
            hdf5.read_chunks(fd, table[:, :NUM_CHUNK_COLUMNS - 1].copy(), [out], np.array([0, 1], np.uint64), 1)
        assert NUM_CHUNK_COLUMNS == 11
    finally:
        os.close(fd)


READ_ONLY = np.zeros(16, np.float32)
READ_ONLY.flags.writeable = False


@pytest.mark.parametrize("destinations, error, message", [
    ([READ_ONLY], ValueError, "buffer source array is read-only"),
    (None, TypeError, "Argument 'destinations' must not be None"),
    ([[0] * 16], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.zeros(32, np.float32)[::2]], ValueError, "ndarray is not C-contiguous"),
    ([np.array([None] * 16)], ValueError, "destination arrays must not hold Python objects"),
])
def test_destinations_are_writable_arrays(hdf5, tmp_path, destinations, error, message):
    path = tmp_path / "bytes.bin"
    path.write_bytes(bytes(64))
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(error, match=re.escape(message)):
            hdf5.read_chunks(fd, np.array([GOOD], np.uint64), destinations, np.array([0, 1], np.uint64), 1)
    finally:
        os.close(fd)
