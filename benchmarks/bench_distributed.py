"""Quality control to principal components on a local Dask cluster (quorix.distributed) against
the same steps in memory in one process, side by side in one run; then a file about three times
larger than each worker's memory limit, with every worker's peak memory, and the neighbour graph
and Leiden on one node from the principal components gathered from it.

    python bench_distributed.py [--cells 20000] [--repeats 2] [--memory-limit 320MiB] [--factor 3]
                                [--block-values 1048576] [--graph-cells 30000] [--no-large]

Both sides use the machine's 2 cores: the in-memory steps on 2 threads, the cluster as worker
processes of 1 thread each. Every run of the cluster reads its blocks from the file again for each
pass (the exact PCA takes two: its Gram matrix, then the coordinates) unless the row says the
blocks are kept. The files are the job benchmark's synthetic data sets (2,000 genes, 12 cell
types), cached between runs.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import interleaved_medians, save  # noqa: E402

CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorix-bench"
STEPS = {"n_top_genes": 1000, "n_comps": 50}


def synthetic_file(num_cells: int) -> Path:
    from quorix import datasets
    CACHE.mkdir(parents=True, exist_ok=True)
    return datasets.synthetic_h5ad(CACHE / f"synthetic-{num_cells}-0.h5ad", num_cells)


def in_memory(path: Path, num_threads: int) -> np.ndarray:
    """The steps as a user runs them on one machine: the whole file in memory."""
    import quorix
    from quorix import pp

    data = quorix.read_h5ad(path, num_threads=num_threads, elements=["X", "obs", "var"])
    pp.recipe_clustering(data, num_threads=num_threads, **STEPS)
    return data.obsm["X_pca"]


def _peak_rss() -> int:
    # VmHWM: a worker forked from this process would inherit its ru_maxrss.
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith("VmHWM:"))


def _current_rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _warm() -> None:
    import anndata  # noqa: F401
    import h5py  # noqa: F401
    import pandas  # noqa: F401

    import quorix.distributed  # noqa: F401
    import quorix.io  # noqa: F401
    from quorix import hdf5, matkit  # noqa: F401


def worker_figures(client) -> list[tuple[int, int]]:
    """(peak, current) resident bytes of every worker process, in worker order."""
    peaks, now = client.run(_peak_rss), client.run(_current_rss)
    return [(peaks[w], now[w]) for w in sorted(peaks)]


# The neighbour graph and Leiden on one node, in a fresh process, from the principal components the
# cluster gathered: seconds and the memory they add to the loaded points.
# VmHWM, not ru_maxrss: the latter keeps the high-water mark of the forked parent across exec.
ONE_NODE = r"""
import json, sys, time
import numpy as np
from quorix import pp, tl

def status(name):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(name + ":"))

points = np.load(sys.argv[1])
loaded = status("VmHWM")
start = time.perf_counter()
neighbours = pp.neighbors(points, n_neighbors=15, search="approximate", num_threads=2)
searched = time.perf_counter()
clusters = tl.leiden(neighbours, resolution=1.0, num_threads=2)
done = time.perf_counter()
print(json.dumps({"graph": searched - start, "leiden": done - searched, "loaded": loaded,
                  "peak": status("VmHWM"),
                  "entries": int(neighbours.connectivities.nnz), "clusters": int(clusters.num_clusters[0])}))
"""


def one_node(points: np.ndarray) -> dict:
    import json
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        np.save(Path(folder) / "points.npy", points)
        done = subprocess.run([sys.executable, "-c", ONE_NODE, str(Path(folder) / "points.npy")], capture_output=True,
                              text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the one-node graph failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def mb(value: float) -> float:
    return round(value / 2**20, 1)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=20_000, help="cells of the file that fits in memory")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--memory-limit", default="320MiB", help="per-worker limit for the larger file")
    parser.add_argument("--factor", type=float, default=3.0, help="larger file's size over the per-worker limit")
    parser.add_argument("--block-values", type=int, default=1 << 20, help="stored values per block")
    parser.add_argument("--graph-cells", type=int, default=30_000,
                        help="cells of the one-node graph and Leiden, a fixed subsample (0: all)")
    parser.add_argument("--no-large", action="store_true", help="skip the larger file and the one-node graph")
    args = parser.parse_args()

    from dask.utils import parse_bytes

    from quorix import distributed

    fits = synthetic_file(args.cells)
    options = dict(STEPS, block_values=args.block_values)
    rows, notes = [], []
    reference = in_memory(fits, 2)
    with distributed.connect("local", num_workers=1, memory_limit=None) as one, \
            distributed.connect("local", num_workers=2, memory_limit=None) as two:
        for client in (one, two):
            client.run(_warm)
        runs = {
            "in memory, one process, 2 threads": lambda: in_memory(fits, 2),
            "1 worker": lambda: distributed.preprocess(fits, scheduler=one, **options),
            "2 workers": lambda: distributed.preprocess(fits, scheduler=two, **options),
            "2 workers, blocks kept": lambda: distributed.preprocess(fits, scheduler=two, keep_blocks=True, **options),
        }
        medians = interleaved_medians(runs, args.repeats)
        result = distributed.preprocess(fits, scheduler=two, **options)
        peaks = {"1 worker": worker_figures(one), "2 workers": worker_figures(two)}
    points = result.data.obsm["X_pca"]
    error = float((np.abs(points - reference).max(axis=0) / np.abs(reference).max(axis=0)).max())
    base = medians["in memory, one process, 2 threads"]
    size = fits.stat().st_size
    for name, seconds in medians.items():
        figures = peaks.get(name.split(",")[0], [])
        rows.append([name, f"{args.cells:,}", mb(size), len(result.blocks), seconds, round(base / seconds, 3),
                     " / ".join(f"{mb(p):,.0f}" for p, _ in figures) or "-"])
    notes.append(
        f"Medians of {args.repeats} interleaved runs, the workers' imports done before; blocks of at most {args.block_values:,} stored "
        f"values. 1 worker against 2 workers: {medians['1 worker'] / medians['2 workers']:.2f}x. Principal components "
        f"from the cluster against those in memory: largest difference {error:.1e} of a component's largest "
        "coordinate. Worker peaks cover all runs of that cluster (the kept blocks included for 2 workers).")

    if not args.no_large:
        limit = parse_bytes(args.memory_limit)
        # A small file's bytes per cell overstate a large one's (names and metadata weigh more).
        per_cell = size / args.cells / 1.15
        cells = int(math.ceil(args.factor * limit / per_cell / 10_000) * 10_000)
        start = time.perf_counter()
        large = synthetic_file(cells)
        written = time.perf_counter() - start
        with distributed.connect("local", num_workers=2, memory_limit=limit) as client:
            client.run(_warm)
            settled = worker_figures(client)
            before = set(client.run(os.getpid).values())
            start = time.perf_counter()
            result = distributed.preprocess(large, scheduler=client, **options)
            seconds = time.perf_counter() - start
            figures = worker_figures(client)
            restarted = set(client.run(os.getpid).values()) != before
        points = result.data.obsm["X_pca"]
        if args.graph_cells and args.graph_cells < points.shape[0]:
            chosen = np.sort(np.random.default_rng(0).choice(points.shape[0], args.graph_cells, replace=False))
            points = points[chosen]
        try:
            graph = one_node(points)
        except RuntimeError as error:
            print(error, file=sys.stderr)
            graph = None
        rows.append([f"2 workers, limit {args.memory_limit} each", f"{cells:,}", mb(large.stat().st_size),
                     len(result.blocks), seconds, "-", " / ".join(f"{mb(p):,.0f}" for p, _ in figures)])
        notes.append(
            f"The larger file ({mb(large.stat().st_size):,.0f} MB, {large.stat().st_size / limit:.1f}x the "
            f"{args.memory_limit} limit of each worker; {'made in ' + format(written, '.0f') + ' s, ' if written > 1 else ''}"
            f"one run) completed with no worker {'restarted' if not restarted else 'lost: a worker was restarted'}. "
            f"Workers held {' / '.join(f'{mb(now):,.0f}' for _, now in settled)} MB after importing quorix, "
            f"before the run.")
        n = points.shape[0]
        extra = (graph["peak"] - graph["loaded"]) / n if graph else 0
        notes.append(f"The one-node graph and Leiden on {n:,} cells failed (see the log)." if not graph else
            f"On one node, from {n:,} of the {result.data.n_obs:,} cells' principal components gathered "
            f"({points.shape[1]} each): "
            f"approximate 14 nearest neighbours (n_neighbors 15) and the fuzzy-union graph ({graph['entries']:,} entries) "
            f"{graph['graph']:.1f} s, Leiden until stable at resolution 1 {graph['leiden']:.1f} s "
            f"({graph['clusters']} clusters), on 2 threads; {extra:,.0f} bytes per cell beside the points' "
            f"{4 * points.shape[1]} (peak {mb(graph['peak']):,.0f} MB).")

    save("distributed", "Quality control to PCA on a local Dask cluster vs in memory (speed-up = in memory / case)",
         ["case", "cells", "file MB", "blocks", "seconds", "speed-up vs in memory", "worker peak MB"], rows,
         " ".join(notes))


if __name__ == "__main__":
    main()
