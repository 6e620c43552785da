"""read_chunks refuses, before reading anything, a table that would reach outside a chunk, its
destination array or the file; what it reads is compared with anndata and h5py in
test_read_h5ad.py."""

import os
import re

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

# file offset, stored size, destination offset, decoded size, source offset, row bytes, rows,
# source stride, destination stride, steps (item size << 8), destination array
GOOD = [0, 64, 0, 64, 0, 64, 1, 64, 64, 4 << 8, 0]


@pytest.mark.parametrize("change, message", [
    ({}, None),
    ({9: 8 | (4 << 8)}, "chunk_table holds an unknown filter step"),
    ({9: 3 | (4 << 8)}, "chunk_table holds an unknown filter step"),
    ({1: 32}, "chunk_table holds an uncompressed chunk whose stored and decoded sizes differ"),
    ({4: 8}, "chunk_table wants bytes outside a decoded chunk"),
    ({5: 16, 6: 5, 7: 16}, "chunk_table wants bytes outside a decoded chunk"),
    ({5: 16, 6: 2, 7: 2 ** 63}, "chunk_table wants bytes outside a decoded chunk"),
    ({10: 1}, "chunk_table names a destination array that is not given"),
    ({2: 8}, "chunk_table writes outside its destination array"),
    ({2: 2 ** 64 - 8}, "chunk_table writes outside its destination array"),
    ({5: 16, 6: 4, 7: 16, 8: 2 ** 62}, "chunk_table writes outside its destination array"),
    ({0: 8}, "chunk_table holds a chunk that runs past the end of the file"),
    ({0: 2 ** 64 - 1}, "chunk_table holds a chunk that runs past the end of the file"),
    # A compressed chunk's stored size bounds a scratch buffer: never larger than the chunk allows.
    ({1: 0xFFFFFFFF, 9: 1 | (4 << 8)}, "a compressed chunk is corrupt or does not decode to its chunk size"),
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
        with pytest.raises(ValueError, match="chunk_table must have 11 columns"):
            hdf5.read_chunks(fd, table[:, :10].copy(), [out], np.array([0, 1], np.uint64), 1)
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
