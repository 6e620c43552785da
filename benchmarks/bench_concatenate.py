"""Parallel concatenation against NumPy, with the copy-bandwidth bound of the same byte count."""

import numpy as np

import quorix
from common import keep_freed_memory, median_time, save


def copy_bound(total_bytes: int) -> float:
    """Seconds for one plain memory copy of total_bytes between buffers already faulted in."""
    source = np.ones(total_bytes, np.uint8)
    destination = np.zeros(total_bytes, np.uint8)
    return median_time(lambda: np.copyto(destination, source))


def first_touch(total_bytes: int) -> float:
    def allocate_and_touch():
        np.ones(total_bytes, np.uint8)
    return median_time(allocate_and_touch, repeats=3, warmup=0)


def main() -> None:
    keep_freed_memory()
    matkit = quorix.matkit
    rng = np.random.default_rng(0)
    rows = []
    cases = {
        "one 512 MB array + 20,000 small": [rng.random(64 << 20)] + [rng.random(n) for n in rng.integers(1, 200, 20000)],
        "2,000 2-D arrays (x 32 float32)": [rng.random((n, 32), dtype=np.float32) for n in rng.integers(1000, 3000, 2000)],
    }
    for name, arrays in cases.items():
        total = sum(a.nbytes for a in arrays)
        numpy_time = median_time(lambda: np.concatenate(arrays))
        bound = copy_bound(total)
        for threads in (1, 2):
            t = median_time(lambda: matkit.concatenate_dense(arrays, threads))
            rows.append([f"dense: {name}", threads, total / 1e6, numpy_time, t, numpy_time / t, t / bound])
        assert np.array_equal(matkit.concatenate_dense(arrays, 2), np.concatenate(arrays))

    for dtype, function in ((np.int32, matkit.concatenate_indptrs_int32), (np.int64, matkit.concatenate_indptrs_int64)):
        indptrs = [np.concatenate([[0], np.cumsum(rng.integers(0, 3, size=n))]).astype(dtype)
                   for n in rng.integers(100_000, 300_000, 400)]

        def numpy_way():
            shifts = np.cumsum([0] + [p[-1] for p in indptrs[:-1]]).astype(dtype)
            return np.concatenate([indptrs[0][:1]] + [p[1:] + s for p, s in zip(indptrs, shifts)])

        total = sum(p.nbytes for p in indptrs)
        numpy_time = median_time(numpy_way)
        bound = copy_bound(total)
        for threads in (1, 2):
            t = median_time(lambda: function(indptrs, threads))
            rows.append([f"indptr {np.dtype(dtype).name}: 400 matrices", threads, total / 1e6, numpy_time, t,
                         numpy_time / t, t / bound])
        assert np.array_equal(function(indptrs, 2), numpy_way())

    save("concatenate", "Concatenation vs NumPy (seconds; speed-up = NumPy / quorix; bound = quorix / plain copy)",
         ["case", "threads", "MB", "numpy s", "quorix s", "speed-up", "x copy bound"], rows,
         f"First touch of 512 MB of new memory on this machine: {first_touch(512 << 20):.3f} s (kept out of the figures).")


if __name__ == "__main__":
    main()
