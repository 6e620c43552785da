"""CSR transpose (matkit.transpose_csr, quorix._sparse.transpose_csr) against SciPy's .tocsc() and
.T.tocsr(), and CSC to CSR (quorix._sparse.to_csr against .tocsr()), on 2 pinned CPUs and on all
of them: medians of 5 interleaved runs, as ratios.

`python bench_transpose.py [num_rows num_cols per_row]`; each team size runs in a process of its
own pinned with taskset, so that SciPy and quorix see the same CPUs.
"""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np

ROWS, COLS, PER_ROW = 300_000, 2_000, 333  # about 100 M stored values, float32 with int32 indices
REPEATS = 5


def synthetic(num_rows: int, num_cols: int, per_row: int):
    """A cells x genes CSR matrix with sorted columns, about per_row stored per row, made in blocks."""
    import scipy.sparse as sp
    rng = np.random.default_rng(0)
    indices, counts = [], []
    step = max(1, (20 << 20) // num_cols)
    for start in range(0, num_rows, step):
        mask = rng.random((min(step, num_rows - start), num_cols), dtype=np.float32) < per_row / num_cols
        rows, cols = np.nonzero(mask)
        indices.append(cols.astype(np.int32))
        counts.append(np.bincount(rows, minlength=mask.shape[0]))
    indices = np.concatenate(indices)
    indptr = np.zeros(num_rows + 1, np.int64)
    np.cumsum(np.concatenate(counts), out=indptr[1:])
    data = rng.integers(1, 30, size=indices.size).astype(np.float32)
    return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(num_rows, num_cols))


def worker(num_threads: int, shape: tuple[int, int, int]) -> None:
    sys.path.insert(0, os.path.dirname(__file__))
    from common import interleaved_medians, keep_freed_memory
    keep_freed_memory()
    from quorix import _sparse, matkit

    X = synthetic(*shape)
    nnz = X.nnz
    out_data, out_indices = np.ones(nnz, np.float32), np.ones(nnz, np.int32)
    out_indptr = np.ones(X.shape[1] + 1, np.int32)
    kernel = lambda: matkit.transpose_csr(X.data, X.indices, X.indptr, out_data, out_indices, out_indptr, num_threads)
    kernel()
    want = X.tocsc()
    assert np.array_equal(out_indptr, want.indptr) and np.array_equal(out_indices, want.indices)
    assert np.array_equal(out_data, want.data)
    del want
    times = interleaved_medians({
        "scipy .tocsc()": X.tocsc,
        "scipy .T.tocsr()": lambda: X.T.tocsr(),
        "matkit.transpose_csr (outputs given)": kernel,
        "_sparse.transpose_csr": lambda: _sparse.transpose_csr(X, num_threads),
    }, REPEATS, warmup=True)
    print(f"  nnz {nnz:,}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    report(times, "scipy .tocsc()")
    del out_data, out_indices
    C = X.tocsc()
    del X
    report(interleaved_medians({
        "scipy CSC .tocsr()": C.tocsr,
        "_sparse.to_csr(CSC)": lambda: _sparse.to_csr(C, num_threads=num_threads),
    }, REPEATS, warmup=True), "scipy CSC .tocsr()")


def report(times: dict, base_name: str) -> None:
    base = times[base_name]
    for name, seconds in times.items():
        print(f"  {name:40s} {seconds * 1e3:8.1f} ms   {base_name} / this = {base / seconds:5.2f}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]), tuple(int(a) for a in sys.argv[3:6]))
        return
    shape = tuple(int(a) for a in sys.argv[1:4]) if len(sys.argv) >= 4 else (ROWS, COLS, PER_ROW)
    cpus = sorted(os.sched_getaffinity(0))
    print(f"CSR transpose of {shape[0]:,} x {shape[1]:,}, about {shape[2]} stored per row "
          f"(medians of {REPEATS}; the machine may be shared, so compare ratios only)")
    for label, chosen in (("2 threads", cpus[:2]), (f"all {len(cpus)} CPUs", cpus)):
        print(label)
        command = ["taskset", "-c", ",".join(map(str, chosen)), sys.executable, __file__, "--worker",
                   str(len(chosen)), *map(str, shape)]
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
