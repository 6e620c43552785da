"""Nearest neighbours against faiss (exact) and pynndescent (approximate) on 50-dimensional points.

Points stand in for principal components of cells: twelve clusters of uneven size in 50
dimensions whose variance falls with the component, float32, centred. k = 15 other points, 2
threads for every tool, Euclidean distance. Seconds are wall seconds; CPU seconds (all threads)
beside them say more when the machine is shared.

- exact: quorix `exact` once, in a fresh process that also gives its peak memory, against faiss
  IndexFlatL2 once (k + 1 hits, the point itself dropped); with the time the matrix products alone
  of the search's blocks take in the same run (each block pair once, as symmetry allows), as a
  fraction of quorix's time.
- approximate: quorix `approximate` against pynndescent's NNDescent (n_neighbors k + 1), medians of
  --repeats calls taking turns; pynndescent's first call compiles and is stated apart. Recall@15
  against quorix `exact` where it ran at the same size, otherwise against a brute force of a sample
  of 1,000 rows. Beyond --peer-up-to points quorix runs once, alone, in a fresh process.
- memory kept: freed memory stays in the benchmark's process (for the peer alike), so repeated calls
  reuse pages already faulted in; a first call in a fresh process, as a user's, is stated apart.
- memory: the peak memory a call adds beyond its input and output (VmHWM in a fresh process), as a
  multiple of the output's bytes.

    python benchmarks/bench_neighbors.py [--exact 300000] [--approximate 300000 1000000] [--repeats 3]
                                         [--peer-up-to 300000]

The defaults take about 7 minutes on two free cores, faiss's exact search about 2 of them; smaller
sizes give the same ratios sooner.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import interleaved_medians, keep_freed_memory, save  # noqa: E402

K = 15
DIMS = 50
THREADS = 2
CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorix-bench"


def points(n: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    sizes = rng.dirichlet(np.full(12, 2.0))
    labels = rng.choice(12, size=n, p=sizes)
    scales = 4.0 / np.sqrt(np.arange(1, DIMS + 1))
    centres = rng.standard_normal((12, DIMS)) * scales * 2
    result = centres[labels] + rng.standard_normal((n, DIMS)) * scales
    result -= result.mean(axis=0)
    return np.ascontiguousarray(result, dtype=np.float32)


def neighbors_module():
    import quorix
    return quorix.neighbors


def quorix_search(method, data, seed=0):
    module = neighbors_module()
    indices = np.empty((len(data), K), np.uint32)
    distances = np.empty((len(data), K), np.float32)
    indices.fill(0), distances.fill(0)  # first-touch outside the timed call

    def call():
        if method == "exact":
            module.exact(data, indices, distances, "euclidean", THREADS)
        else:
            module.approximate(data, indices, distances, "euclidean", seed, THREADS)
    return call, indices


def timed_turns(functions: dict, repeats: int) -> dict:
    """Median (wall, CPU) seconds of each function, run in turns so that a burst of load elsewhere
    falls on all of them alike."""
    times = {name: [] for name in functions}
    for _ in range(repeats):
        for name, function in functions.items():
            wall, cpu = time.perf_counter(), time.process_time()
            function()
            times[name].append((time.perf_counter() - wall, time.process_time() - cpu))
    return {name: tuple(float(np.median([t[i] for t in values])) for i in range(2)) for name, values in times.items()}


def recall(found, truth) -> float:
    return float(np.mean([len(np.intersect1d(a, b)) for a, b in zip(found, truth)]) / K)


def tile_rows(n: int) -> int:
    """The rows of one block of the exact search (its own rule, repeated here)."""
    return min(max((-(-n // 8) + 15) // 16 * 16, 32), 1024)


def gemm_bound(n: int, repeats: int) -> tuple[float, float]:
    """Seconds the matrix products alone of the exact search's blocks take, and their rate in
    multiply-adds per second: scipy's sgemm on 2 threads times one block pair (tile x d by d x
    tile), multiplied by the block pairs a symmetric search computes, n_b (n_b + 1) / 2."""
    from scipy.linalg import blas
    from threadpoolctl import threadpool_limits
    tile = tile_rows(n)
    rng = np.random.default_rng(1)
    a = rng.standard_normal((tile, DIMS)).astype(np.float32, order="F")
    b = rng.standard_normal((DIMS, tile)).astype(np.float32, order="F")
    out = np.zeros((tile, tile), np.float32, order="F")
    calls = max(1, 2 ** 26 // (tile * tile * DIMS))

    def products():
        for _ in range(calls):
            blas.sgemm(1.0, a, b, c=out, overwrite_c=True)
    with threadpool_limits(THREADS):
        seconds = interleaved_medians({"sgemm": products}, max(repeats, 5), warmup=True)["sgemm"] / calls
    num_blocks = -(-n // tile)
    return seconds * num_blocks * (num_blocks + 1) / 2, tile * tile * DIMS / seconds


# One call in a fresh process: its wall and CPU seconds, the peak memory it adds to the loaded
# points and the touched output (VmHWM, reset before the call), and its rows, saved beside the points.
ONE_CALL = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import bench_neighbors as b

def kib(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))

method, points_file, rows_file = sys.argv[2:5]
data = np.load(points_file)
call, indices = b.quorix_search(method, data)
open("/proc/self/clear_refs", "w").write("5")
base = kib("VmRSS")
wall, cpu = time.perf_counter(), time.process_time()
call()
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
extra = (kib("VmHWM") - base) * 1024 / (data.shape[0] * b.K * 8)
np.save(rows_file, indices)
print(json.dumps({"wall": wall, "cpu": cpu, "extra": extra}))
"""


def one_call(method: str, data: np.ndarray, folder: Path) -> tuple[dict, np.ndarray]:
    points_file, rows_file = folder / f"points-{len(data)}.npy", folder / f"rows-{method}-{len(data)}.npy"
    if not points_file.exists():
        np.save(points_file, data)
    # Without the kept-freed-memory settings: a fresh process as a user runs it.
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    result = subprocess.run([sys.executable, "-c", ONE_CALL, str(Path(__file__).resolve().parent), method,
                             str(points_file), str(rows_file)], capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError(f"{method} at {len(data)} points failed:\n{result.stderr}")
    figures = json.loads(result.stdout.strip().splitlines()[-1])
    rows = np.load(rows_file)
    rows_file.unlink()
    return figures, rows


def bench_exact(n: int, repeats: int, folder: Path):
    import faiss
    faiss.omp_set_num_threads(THREADS)
    data = points(n)
    ours, truth = one_call("exact", data, folder)
    index = faiss.IndexFlatL2(DIMS)
    index.add(data)
    peer = timed_turns({"faiss": lambda: index.search(data, K + 1)}, 1)["faiss"]
    bound, rate = gemm_bound(n, repeats)
    row = [n, "exact", "faiss IndexFlatL2", ours["wall"], peer[0], peer[0] / ours["wall"], ours["cpu"], peer[1],
           peer[1] / ours["cpu"], 1.0, 1.0, bound / ours["wall"], ours["extra"]]
    note = (f"{n:,} points, exact: one call each; the block products alone (blocks of {tile_rows(n)} rows, sgemm at "
            f"{2 * rate / 1e9:.0f} GFLOPS on {THREADS} threads) take {bound:.1f} s in this run.")
    return row, truth, note


def sampled_truth(data: np.ndarray, sample: np.ndarray) -> np.ndarray:
    """The K nearest other points of the sampled rows, in double precision, a slice of points at a time."""
    queries = data[sample].astype(np.float64)
    best_keys = np.full((len(sample), 0), np.inf)
    best_rows = np.zeros((len(sample), 0), np.int64)
    for start in range(0, len(data), 20000):
        part = data[start:start + 20000].astype(np.float64)
        squared = (part * part).sum(1)[None, :] - 2 * queries @ part.T
        own = (sample >= start) & (sample < start + len(part))
        squared[own, sample[own] - start] = np.inf
        near = np.argpartition(squared, K - 1, axis=1)[:, :K] if squared.shape[1] > K else \
            np.broadcast_to(np.arange(squared.shape[1]), squared.shape)
        keys = np.concatenate([best_keys, np.take_along_axis(squared, near, 1)], axis=1)
        rows = np.concatenate([best_rows, near + start], axis=1)
        order = np.argsort(keys, axis=1, kind="stable")[:, :K]
        best_keys, best_rows = np.take_along_axis(keys, order, 1), np.take_along_axis(rows, order, 1)
    return best_rows


def sample_of(n: int) -> np.ndarray:
    return np.random.default_rng(2).choice(n, size=min(n, 1000), replace=False)


def bench_approximate(n: int, repeats: int, folder: Path, truth=None, with_peer: bool = True):
    data = points(n)
    if not with_peer:
        ours, indices = one_call("approximate", data, folder)
        sample = sample_of(n)
        return [n, "approximate", "-", ours["wall"], "-", "-", ours["cpu"], "-", "-",
                recall(indices[sample], sampled_truth(data, sample)), "-", "-", ours["extra"]], \
            f"{n:,} points, approximate: quorix alone, one call (the peer runs up to --peer-up-to points); " \
            f"recall over a sample of {len(sample)} rows."
    from pynndescent import NNDescent
    fresh = one_call("approximate", data, folder)[0]
    extra = fresh["extra"]
    ours, indices = quorix_search("approximate", data)
    ours()  # faults in what the timed calls reuse
    start = time.perf_counter()
    NNDescent(data, n_neighbors=K + 1, n_jobs=THREADS, random_state=0)
    first = time.perf_counter() - start
    peer_graph = {}

    def peer():
        peer_graph["graph"] = NNDescent(data, n_neighbors=K + 1, n_jobs=THREADS, random_state=0).neighbor_graph
    times = timed_turns({"quorix": ours, "pynndescent": peer}, repeats)
    found = peer_graph["graph"][0]
    peer_rows = np.array([[j for j in row if j != i][:K] for i, row in enumerate(found)])
    if truth is None:
        sample = sample_of(n)
        truth_rows = sampled_truth(data, sample)
        ours_recall, peer_recall = recall(indices[sample], truth_rows), recall(peer_rows[sample], truth_rows)
        basis = f"a sample of {len(sample)} rows"
    else:
        ours_recall, peer_recall = recall(indices, truth), recall(peer_rows, truth)
        basis = "all rows, against quorix exact"
    (wall, cpu), (peer_wall, peer_cpu) = times["quorix"], times["pynndescent"]
    return [n, "approximate", "pynndescent (second call)", wall, peer_wall, peer_wall / wall, cpu, peer_cpu,
            peer_cpu / cpu, ours_recall, peer_recall, "-", extra], \
        f"{n:,} points, approximate: medians of {repeats} calls reusing memory kept in the process; quorix's " \
        f"first call in a fresh process, its scratch faulted in afresh, took {fresh['wall']:.2f} s; pynndescent's " \
        f"first call (with compilation) took {first:.1f} s; recall over {basis}."


def main():
    import tempfile
    parser = argparse.ArgumentParser()
    parser.add_argument("--exact", type=int, nargs="*", default=[300_000])
    parser.add_argument("--approximate", type=int, nargs="*", default=[300_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peer-up-to", type=int, default=300_000,
                        help="run pynndescent beside the approximate search up to this many points")
    args = parser.parse_args()
    keep_freed_memory()
    rows, notes, truths = [], [], {}
    with tempfile.TemporaryDirectory() as folder:
        for n in args.exact:
            row, truths[n], note = bench_exact(n, args.repeats, Path(folder))
            rows.append(row)
            notes.append(note)
        for n in args.approximate:
            row, note = bench_approximate(n, args.repeats, Path(folder), truths.get(n), n <= args.peer_up_to)
            rows.append(row)
            notes.append(note)
    save("neighbors", f"Nearest neighbours, k = {K}, {DIMS} dimensions, {THREADS} threads",
         ["points", "search", "peer", "quorix s", "peer s", "x faster (peer s / quorix s)", "quorix CPU s",
          "peer CPU s", "x less CPU (peer / quorix)", "quorix recall", "peer recall",
          "GEMM-bound share (block products s / quorix s)", "peak extra / output bytes"], rows,
         "\n".join(notes))


if __name__ == "__main__":
    main()
