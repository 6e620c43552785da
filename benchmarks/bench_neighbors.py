"""Nearest neighbours against faiss (exact) and pynndescent (approximate) on 50-dimensional points.

Points stand in for principal components of cells: twelve clusters of uneven size in 50
dimensions whose variance falls with the component, float32, centred. k = 15 other points, 2
threads for every tool, Euclidean distance.

- exact: quorix `exact` against faiss IndexFlatL2 (k + 1 hits, the point itself dropped), the tools
  taking turns; with the time the matrix products alone of the search's blocks take in the same
  run (each block pair once, as symmetry allows), as a fraction of quorix's time.
- approximate: quorix `approximate` against pynndescent's NNDescent (n_neighbors k + 1); its first
  call compiles (stated apart), the second is timed. Recall@15 against quorix `exact`, or at the
  largest size against a brute force of a sample of rows.
- memory: the peak memory a call adds beyond its input and output, in a fresh process, as a multiple
  of the output's bytes.

    python benchmarks/bench_neighbors.py [--exact 300000] [--approximate 300000 1000000] [--repeats 3]
                                         [--peer-up-to 300000]

At the default sizes this takes hours on a busy two-core machine (faiss alone needs about two
minutes at 300,000 points when the cores are free); smaller sizes give the same ratios sooner.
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
from common import interleaved_medians, save  # noqa: E402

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


def peak_extra(method: str, n: int) -> float:
    """Peak memory the call adds beyond input and output, in a fresh process, over output bytes."""
    script = f"""
import sys, json
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import bench_neighbors as b
data = b.points({n})
call, _ = b.quorix_search({method!r}, data)
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")
base = kib("VmRSS")
call()
print(json.dumps((kib("VmHWM") - base) * 1024 / (data.shape[0] * b.K * 8)))
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1]) if result.returncode == 0 else float("nan")


def bench_exact(n: int, repeats: int):
    import faiss
    faiss.omp_set_num_threads(THREADS)
    data = points(n)
    ours, indices = quorix_search("exact", data)
    index = faiss.IndexFlatL2(DIMS)
    index.add(data)
    times = interleaved_medians({"quorix": ours, "faiss": lambda: index.search(data, K + 1)}, repeats)
    bound, rate = gemm_bound(n, repeats)
    row = [n, "exact", "faiss IndexFlatL2", times["quorix"], times["faiss"], times["faiss"] / times["quorix"],
           1.0, 1.0, bound / times["quorix"], peak_extra("exact", n)]
    note = (f"{n:,} points, exact: the block products alone (blocks of {tile_rows(n)} rows, sgemm at "
            f"{2 * rate / 1e9:.0f} GFLOPS on {THREADS} threads) take {bound:.1f} s in this run.")
    return row, indices.copy(), note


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
        keys = np.concatenate([best_keys, squared], axis=1)
        rows = np.concatenate([best_rows, np.broadcast_to(np.arange(start, start + len(part)), squared.shape)], axis=1)
        order = np.argsort(keys, axis=1, kind="stable")[:, :K]
        best_keys, best_rows = np.take_along_axis(keys, order, 1), np.take_along_axis(rows, order, 1)
    return best_rows


def bench_approximate(n: int, repeats: int, truth=None, with_peer: bool = True):
    data = points(n)
    ours, indices = quorix_search("approximate", data)
    if not with_peer:
        times = interleaved_medians({"quorix": ours}, repeats)
        sample = np.random.default_rng(2).choice(n, size=min(n, 1000), replace=False)
        return [n, "approximate", "-", times["quorix"], "-", "-", recall(indices[sample], sampled_truth(data, sample)),
                "-", "-", peak_extra("approximate", n)], \
            f"{n:,} points: quorix alone (the peer is run up to --peer-up-to points); recall over a sample of 1000."
    from pynndescent import NNDescent
    start = time.perf_counter()
    NNDescent(data, n_neighbors=K + 1, n_jobs=THREADS, random_state=0)
    first = time.perf_counter() - start
    peer_graph = {}

    def peer():
        peer_graph["graph"] = NNDescent(data, n_neighbors=K + 1, n_jobs=THREADS, random_state=0).neighbor_graph
    times = interleaved_medians({"quorix": ours, "pynndescent": peer}, repeats)
    found = peer_graph["graph"][0]
    peer_rows = np.array([[j for j in row if j != i][:K] for i, row in enumerate(found)])
    if truth is None:
        # A brute force of a sample of rows stands in for the exact search.
        sample = np.random.default_rng(2).choice(n, size=min(n, 1000), replace=False)
        truth_rows = sampled_truth(data, sample)
        ours_recall, peer_recall = recall(indices[sample], truth_rows), recall(peer_rows[sample], truth_rows)
        basis = f"sample of {len(sample)}"
    else:
        ours_recall, peer_recall = recall(indices, truth), recall(peer_rows, truth)
        basis = "all rows"
    return [n, "approximate", "pynndescent (second call)", times["quorix"], times["pynndescent"],
            times["pynndescent"] / times["quorix"], ours_recall, peer_recall, "-", peak_extra("approximate", n)], \
        f"{n:,} points: pynndescent's first call (with compilation) took {first:.1f} s; recall over {basis}."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exact", type=int, nargs="*", default=[300_000])
    parser.add_argument("--approximate", type=int, nargs="*", default=[300_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peer-up-to", type=int, default=300_000,
                        help="run pynndescent beside the approximate search up to this many points")
    args = parser.parse_args()
    rows, notes, truths = [], [], {}
    for n in args.exact:
        row, truths[n], note = bench_exact(n, args.repeats)
        rows.append(row)
        notes.append(note)
    for n in args.approximate:
        row, note = bench_approximate(n, args.repeats, truths.get(n), n <= args.peer_up_to)
        rows.append(row)
        notes.append(note)
    save("neighbors", f"Nearest neighbours, k = {K}, {DIMS} dimensions, {THREADS} threads",
         ["points", "search", "peer", "quorix s", "peer s", "x faster (peer s / quorix s)", "quorix recall",
          "peer recall", "GEMM-bound share (block products s / quorix s)", "peak extra / output bytes"], rows,
         "\n".join(notes))


if __name__ == "__main__":
    main()
