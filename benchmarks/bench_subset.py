"""Parallel gathers (parallel_subset_1d_native / _2d_native) against NumPy, and per-call overhead."""

import numpy as np

import quorix
from common import median_time, per_call, save

GB = 1 << 30


def main() -> None:
    matkit = quorix.matkit
    rng = np.random.default_rng(0)
    rows = []

    # 1-D: 1 GB of uint64 output gathered from 512 MB of values by random int32 indices.
    values = rng.integers(0, 2**63, size=64 << 20, dtype=np.uint64)
    indices = rng.integers(0, values.size, size=GB // 8, dtype=np.int64).astype(np.int32)
    out = np.empty(indices.size, np.uint64)
    out.fill(0)
    numpy_time = median_time(lambda: np.take(values, indices, out=out))
    for threads in (1, 2):
        t = median_time(lambda: matkit.parallel_subset_1d_native(values, indices, out, threads))
        rows.append(["1-D gather, 1 GB out", threads, numpy_time, t, numpy_time / t])
    assert np.array_equal(out, values[indices])

    # 2-D: 1 GB of rows of 64 uint32 gathered from 512 MB by random int64 row indices.
    matrix = rng.integers(0, 2**32, size=(2 << 20, 64), dtype=np.uint32)
    row_indices = rng.integers(0, matrix.shape[0], size=GB // 256, dtype=np.int64)
    out2 = np.empty((row_indices.size, 64), np.uint32)
    out2.fill(0)
    numpy_time = median_time(lambda: np.take(matrix, row_indices, axis=0, out=out2))
    fancy_time = median_time(lambda: matrix[row_indices], repeats=3)
    for threads in (1, 2):
        t = median_time(lambda: matkit.parallel_subset_2d_native(matrix, row_indices, out2, threads))
        rows.append(["2-D row gather, 1 GB out", threads, numpy_time, t, numpy_time / t])
    assert np.array_equal(out2, matrix[row_indices])
    del values, indices, out, matrix, out2

    # Per-call overhead on 10 elements, one thread.
    small = np.arange(10, dtype=np.uint32)
    small_indices = np.arange(10)[::-1].copy()
    small_out = np.empty(10, np.uint32)
    chosen = matkit.parallel_subset_1d_native["unsigned int", "long long"]
    take = per_call(lambda: np.take(small, small_indices))
    take_out = per_call(lambda: np.take(small, small_indices, out=small_out))
    plain = per_call(lambda: matkit.parallel_subset_1d_native(small, small_indices, small_out, 1))
    explicit = per_call(lambda: chosen(small, small_indices, small_out, 1))
    overhead = [
        ["plain call, 10 elements", 1, take, plain, take / plain],
        ["explicit variant, 10 elements", 1, take, explicit, take / explicit],
        ["np.take(out=) for reference", 1, take, take_out, take / take_out],
    ]
    save("subset", "Parallel subsetting vs NumPy (seconds; ratio = NumPy / quorix)",
         ["case", "threads", "numpy s", "quorix s", "speed-up"], rows + overhead,
         f"NumPy fancy row indexing (allocating a new result each time): {fancy_time:.3f} s per 1 GB.")


if __name__ == "__main__":
    main()
