"""A short demonstration of what quorix has built so far: the level it chose and a parallel gather."""

import time

import numpy as np

import quorix


def main() -> None:
    matkit = quorix.matkit
    print(f"quorix {quorix.__version__}: using the {quorix.level} build ({matkit.__name__})")
    rng = np.random.default_rng(0)
    values = rng.integers(0, 2**32, size=20_000_000, dtype=np.uint32)
    indices = rng.integers(0, values.size, size=values.size, dtype=np.int64)
    out = np.empty_like(values)
    for label, gather in [
        ("numpy take", lambda: np.take(values, indices, out=out)),
        ("quorix, 2 threads", lambda: matkit.parallel_subset_1d_native(values, indices, out, 2)),
    ]:
        gather()
        start = time.perf_counter()
        gather()
        print(f"  gather of {values.size:,} elements, {label}: {time.perf_counter() - start:.3f} s")
    assert np.array_equal(out, values[indices])
    print("  results identical")


if __name__ == "__main__":
    main()
