"""read_chunks refuses, before reading anything, a table that would reach outside a chunk; what it
reads is compared with anndata and h5py in test_read_h5ad.py."""

import os
import re

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

# file offset, stored size, destination, decoded size, source offset, row bytes, rows, source
# stride, destination stride, steps (item size << 8)
GOOD = [0, 64, 0, 64, 0, 64, 1, 64, 64, 4 << 8]


@pytest.mark.parametrize("change, message", [
    ({}, None),
    ({9: 8 | (4 << 8)}, "chunk_table holds an unknown filter step"),
    ({9: 3 | (4 << 8)}, "chunk_table holds an unknown filter step"),
    ({1: 32}, "chunk_table holds an uncompressed chunk whose stored and decoded sizes differ"),
    ({4: 8}, "chunk_table wants bytes outside a decoded chunk"),
    ({5: 16, 6: 5, 7: 16}, "chunk_table wants bytes outside a decoded chunk"),
    ({5: 16, 6: 2, 7: 2 ** 63}, "chunk_table wants bytes outside a decoded chunk"),
])
def test_table_checked_before_any_read(hdf5, tmp_path, change, message):
    path = tmp_path / "bytes.bin"
    path.write_bytes(np.arange(16, dtype=np.float32).tobytes())
    out = np.zeros(16, np.float32)
    row = list(GOOD)
    row[2] = out.ctypes.data
    for column, value in change.items():
        row[column] = value
    table = np.array([row], dtype=np.uint64)
    fd = os.open(path, os.O_RDONLY)
    try:
        if message is None:
            assert hdf5.read_chunks(fd, table, np.array([0, 1, 1], np.uint64), 2) is None
            np.testing.assert_array_equal(out, np.arange(16, dtype=np.float32))
        else:
            with pytest.raises(ValueError, match=re.escape(message)):
                hdf5.read_chunks(fd, table, np.array([0, 1, 1], np.uint64), 2)
            assert not out.any()
        with pytest.raises(ValueError, match="chunk_table must have 10 columns"):
            hdf5.read_chunks(fd, table[:, :9].copy(), np.array([0, 1], np.uint64), 1)
    finally:
        os.close(fd)
