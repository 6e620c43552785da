"""What leiden's one pass of graph checks costs beside the run it guards.

The graph is the job's: synthetic counts, normalised, principal components, the symmetric
15-nearest-neighbour graph. It is built once per size and kept as .npz in the temporary directory.
The checks alone are timed by a call that passes them and is then refused for a too short
`final_communities`; the run is a whole `leiden` call (checks included). Both take turns, and each
figure is a median.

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


def job_graph(num_cells: int, seed: int = 0):
    path = Path(tempfile.gettempdir()) / f"quorix-job-graph-{num_cells}-{seed}.npz"
    if path.exists():
        z = np.load(path)
        return z["data"], z["indices"], z["indptr"]
    from quorix.job import neighbour_graph, normalise, principal_components
    from quorix.synthetic import make_counts

    X = make_counts(num_cells=num_cells, seed=seed).X
    points = principal_components(normalise(X), num_genes=1000, num_components=10)
    del X
    data, indices, indptr, _ = neighbour_graph(points, 15, 0)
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
         notes="The run includes the checks. The job's graph: k = 15, symmetrised, resolution 1.")


if __name__ == "__main__":
    main()
