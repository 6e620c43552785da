"""UMAP memory: the peak resident memory of quorix's tl.umap beyond the graph, and its start's time.

    python benchmarks/bench_umap_memory.py [--cells 100000 1000000] [--threads 2 0]

Each figure comes from a fresh process: it loads the graph (made once: by bench_umap.py's recipe
from counts, 15 neighbours and the fuzzy union; above --counts-max-cells, where the count matrix
and its recipe need more memory than a shared machine has, from points drawn straight in a
50-dimensional principal-component space, 14 types of which 2 hold 0.5% of the cells, each type
spread along axes of its own as principal components are), touches it, gives freed memory back,
then resets the kernel's high-water mark of its resident set and makes one call: ``tl.umap`` of
the graph (spectral start and 200 epochs), or the spectral start alone. The figure is the high-
water mark minus the resident set before the call, per cell; the graph is not in it, and neither
is anything the process held before (the modules, loaded by a first call on a small graph). Large
allocations are mapped on their own (MALLOC_MMAP_THRESHOLD_), so memory one step frees and the
next reuses is not hidden in the allocator's heap. The start's time is the median of --repeats
calls in one more process.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_umap import cpus, prepared  # noqa: E402


def mixture_graph(n: int, workdir: Path, threads: int = 0, seed: int = 2) -> Path:
    """The neighbour graph of n points of 14 Gaussian types in 50 dimensions (2 rare ones of 0.5%
    each), kept in workdir. Each type's spread falls off along its own random axes (standard
    deviations 3 x 0.7^k), as principal components of cells do, and the centres lie near a 3-D
    subspace, so that some types touch and others stand apart."""
    import numpy as np

    path = workdir / f"mixture_{n}.npz"
    if path.exists():
        return path
    import quorix as qx

    rng = np.random.default_rng(seed)
    share = np.r_[0.005, 0.005, np.full(12, 0.99 / 12)]
    types = rng.choice(14, size=n, p=share)
    centres = np.zeros((14, 50), np.float32)
    centres[:, :3] = rng.normal(scale=6.0, size=(14, 3))
    spreads = (3.0 * 0.7 ** np.arange(50)).astype(np.float32)
    axes = [np.linalg.qr(rng.normal(size=(50, 50)))[0].astype(np.float32) for _ in range(14)]
    points = np.empty((n, 50), np.float32)
    for t in range(14):
        cells = np.flatnonzero(types == t)
        points[cells] = centres[t] + (rng.normal(size=(cells.size, 50)).astype(np.float32) * spreads) @ axes[t]
    g = qx.pp.neighbors(points, n_neighbors=16, num_threads=threads).connectivities.tocsr()
    np.savez(path, data=g.data.astype(np.float32), indices=g.indices.astype(np.int32),
             indptr=g.indptr.astype(np.int64), n=n, pca=points, types=types)
    return path

CHILD = r'''
import ctypes, json, sys, time
import numpy as np, scipy.sparse as sp
from quorix import tl
from quorix.tl._umap import spectral_start
task = json.loads(sys.argv[1])
z = np.load(task["graph"])
n = int(z["n"])
indptr = z["indptr"]
indptr = indptr.astype(np.int32) if indptr[-1] < 2**31 else indptr
graph = sp.csr_matrix((z["data"], z["indices"], indptr), shape=(n, n))
del z, indptr
graph.data.sum(), graph.indices.sum(), graph.indptr.sum()
# Modules load and caches fill once per process, not per cell: a call on a small graph first.
small = sp.random(64, 64, density=0.2, random_state=0, format="csr", dtype=np.float32)
tl.umap(small + small.T + sp.eye(64, k=1, format="csr", dtype=np.float32), maxiter=2)


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


if task["what"] == "time":
    times, used = [], None
    for _ in range(task["repeats"]):
        t0 = time.perf_counter()
        _, used = spectral_start(graph, 2, np.random.default_rng(0), num_threads=task["threads"])
        times.append(time.perf_counter() - t0)
    print(json.dumps({"start_s": float(np.median(times)), "used": used}))
else:
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS:")
    t0 = time.perf_counter()
    if task["what"] == "umap":
        tl.umap(graph, num_threads=task["threads"])
    else:
        spectral_start(graph, 2, np.random.default_rng(0), num_threads=task["threads"])
    seconds = time.perf_counter() - t0
    print(json.dumps({"bytes_per_cell": (status("VmHWM:") - base) / n, "seconds": seconds,
                      "graph_bytes_per_cell": (graph.data.nbytes + graph.indices.nbytes + graph.indptr.nbytes) / n}))
'''

HEADERS = ["data", "cells", "threads", "tl.umap peak extra B/cell", "start peak extra B/cell", "graph B/cell",
           "start s", "tl.umap s", "start used"]


def child(task: dict, threads: int) -> dict:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run(["taskset", "-c", cpus(threads), sys.executable, "-c", CHILD, json.dumps(task)],
                         capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--kinds", nargs="+", default=["synthetic", "negative_binomial"])
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 0], help="0: every usable CPU")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--counts-max-cells", type=int, default=300_000,
                        help="largest graph made from counts; larger ones come from points (mixture)")
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "quorix_bench_umap")
    args = parser.parse_args()
    args.workdir.mkdir(parents=True, exist_ok=True)
    rows = []
    done = set()
    for wanted in args.kinds:
        for n in args.cells:
            kind = wanted
            if n > args.counts_max_cells:
                kind = "mixture"
            if (kind, n) in done:
                continue
            done.add((kind, n))
            graph = str(prepared(kind, n, args.workdir, 0) if kind != "mixture" else mixture_graph(n, args.workdir))
            for threads in args.threads:
                task = {"graph": graph, "threads": threads}
                whole = child({**task, "what": "umap"}, threads)
                start = child({**task, "what": "start"}, threads)
                timed = child({**task, "what": "time", "repeats": args.repeats}, threads)
                used = ", ".join(f"{k} {v}" for k, v in timed["used"].items() if v)
                row = [kind, n, threads or len(os.sched_getaffinity(0)), round(whole["bytes_per_cell"], 1),
                       round(start["bytes_per_cell"], 1), round(whole["graph_bytes_per_cell"], 1),
                       round(timed["start_s"], 3), round(whole["seconds"], 2), used]
                print(json.dumps(row), flush=True)
                rows.append(row)
    from common import save

    save("umap_memory", "UMAP memory: peak resident memory of tl.umap beyond the graph", HEADERS, rows,
         "Fresh process per figure; the resident high-water mark during one call minus the resident set before "
         "it (the graph loaded and touched, modules loaded by a call on a small graph, freed memory given back), per "
         "cell; large allocations mapped on their "
         "own so that no freed memory hides a later one. tl.umap: spectral start and 200 epochs.")


if __name__ == "__main__":
    main()
