"""What leiden's one pass of graph checks costs beside the run it guards.

The graph is built from the job's synthetic counts (see job_graph) once per size and kept as .npz
in the temporary directory. The checks alone are timed by a call that passes them and is then
refused for a too short `final_communities`; the run is a whole `leiden` call (checks included).
Both take turns, and each figure is a median.

    python benchmarks/bench_leiden_checks.py [--cells 300000] [--repeats 5]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import save  # noqa: E402


def job_graph(num_cells: int, seed: int = 0, k: int = 15):
    """The job's synthetic counts, normalised to 10,000 per cell and log1p, the first 10 principal
    components of the 1,000 most dispersed genes, then every cell's k nearest other cells weighted
    by a Gaussian kernel of the distance scaled per cell, symmetrised by the larger weight."""
    path = Path(tempfile.gettempdir()) / f"quorix-job-graph-{num_cells}-{seed}.npz"
    if path.exists():
        z = np.load(path)
        return z["data"], z["indices"], z["indptr"]
    import scipy.sparse as sp
    from scipy.spatial import cKDTree
    from quorix.synthetic import make_counts

    X = make_counts(num_cells=num_cells, seed=seed).X
    totals = np.asarray(X.sum(axis=1)).ravel()
    X.data *= np.repeat((1e4 / np.maximum(totals, 1)).astype(np.float32), np.diff(X.indptr))
    np.log1p(X.data, out=X.data)
    mean = np.asarray(X.mean(axis=0)).ravel()
    variance = np.asarray(X.multiply(X).mean(axis=0)).ravel() - mean**2
    dispersion = np.divide(variance, mean, out=np.zeros_like(variance), where=mean > 0)
    dense = X[:, np.sort(np.argsort(dispersion)[::-1][:1000])].toarray()
    del X
    dense -= dense.mean(axis=0)
    dense /= np.maximum(dense.std(axis=0), 1e-6)
    np.clip(dense, -10, 10, out=dense)
    values, vectors = np.linalg.eigh((dense.T @ dense).astype(np.float64))
    points = dense @ vectors[:, np.argsort(values)[::-1][:10]].astype(np.float32)
    del dense

    distances, neighbors = cKDTree(points).query(points, k=k + 1, workers=-1)
    distances, neighbors = distances[:, 1:], neighbors[:, 1:]
    scale = np.maximum(distances[:, -1:], 1e-12)
    weights = np.exp(-((distances / scale) ** 2)).astype(np.float32) + np.float32(1e-3)
    graph = sp.csr_matrix((weights.ravel(), neighbors.ravel(), np.arange(0, num_cells * k + 1, k)),
                          shape=(num_cells, num_cells))
    graph = graph.maximum(graph.T).tocsr()
    graph.setdiag(0)
    graph.eliminate_zeros()
    graph.sort_indices()
    data, indices, indptr = (graph.data.astype(np.float32), graph.indices.astype(np.int32),
                             graph.indptr.astype(np.int32))
    np.savez(path.with_suffix(".partial.npz"), data=data, indices=indices, indptr=indptr)
    path.with_suffix(".partial.npz").replace(path)
    return data, indices, indptr


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    import quorix
    leiden = quorix.leiden.leiden
    data, indices, indptr = job_graph(args.cells)
    num_cells = len(indptr) - 1
    labels = np.zeros(num_cells, np.uint32)
    too_short = np.zeros(0, np.uint32)

    def checks():
        try:
            leiden(data, indices, indptr, None, too_short, 1.0, 1, 0, False)
        except ValueError as error:
            assert str(error).startswith("final_communities has 0 entries"), error
        else:
            raise AssertionError("a too short final_communities was accepted")

    def run():
        leiden(data, indices, indptr, None, labels, 1.0, 1, 0, False)

    run()  # fault in the run's memory once
    # Both calls run on the calling thread, so processor time is theirs alone: on a busy machine it
    # varies less than elapsed time.
    clocks = {"elapsed": time.perf_counter, "processor": time.process_time}
    times = {(name, clock): [] for name in ("checks", "run") for clock in clocks}
    for _ in range(args.repeats):
        for name, function in (("checks", checks), ("run", run)):
            starts = {clock: read() for clock, read in clocks.items()}
            function()
            for clock, read in clocks.items():
                times[name, clock].append(read() - starts[clock])
    rows = []
    for clock in clocks:
        check_s, run_s = statistics.median(times["checks", clock]), statistics.median(times["run", clock])
        rows.append([f"{num_cells:,}", f"{len(indices):,}", clock, check_s, run_s, 100.0 * check_s / run_s])
    save("leiden_checks", "leiden: graph checks beside the whole run",
         ["cells", "stored edges", "time", "checks median s", "run median s", "checks / run %"], rows,
         notes="The run includes the checks. Graph: k = 15, symmetrised; resolution 1.")


if __name__ == "__main__":
    main()
