"""leiden_multiresolution on 1 and 2 threads against leidenalg and igraph running the same
resolutions one after another, on the 300,000-cell synthetic kNN graph of bench_leiden.

    python benchmarks/bench_leiden_multiresolution.py [--cells 300000] [--repeats 3] [--peers leidenalg igraph]

About ten minutes, most of it leidenalg's sweep; --peers igraph leaves it out.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_leiden import adjusted_rand_index, disconnected_clusters, measure, modularity, synthetic_knn_graph  # noqa: E402
from common import save  # noqa: E402

RESOLUTIONS = np.linspace(0.25, 2.0, 8)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--repeats", type=int, default=3, help="timed calls after the first, for quorix")
    parser.add_argument("--peers", nargs="*", default=["leidenalg", "igraph"])
    args = parser.parse_args()

    data, indices, indptr, _, truth = synthetic_knn_graph(args.cells)
    resolutions = RESOLUTIONS.astype(np.float32)
    tools = ["quorix:1", "quorix:2", *args.peers]
    # The quorix runs take turns; a sweep of leidenalg takes minutes, so the peers run once.
    results = measure(tools, args.cells, resolutions, {"quorix:1": args.repeats, "quorix:2": args.repeats})
    names = {"quorix:1": "quorix, 1 thread", "quorix:2": "quorix, 2 threads"}
    runs = {names.get(tool, f"{tool}, sequential"): result for tool, result in results.items()}
    one_thread = runs["quorix, 1 thread"]["median"]
    two_threads = runs["quorix, 2 threads"]["median"]
    rows = []
    for name, result in runs.items():
        labels = result["labels"]
        quality = [modularity(data, indices, indptr, row, float(r)) for row, r in zip(labels, resolutions)]
        rows.append([name, result["median"], result["median"] / two_threads, result["peak_extra"] / 2**20,
                     f"{min(quality):.4f} .. {max(quality):.4f}",
                     " ".join(str(int(row.max() + 1)) for row in labels),
                     sum(disconnected_clusters(indices, indptr, row) for row in labels),
                     float(np.mean([adjusted_rand_index(row, truth) for row in labels]))])
    notes = (f"{args.cells:,} cells, resolutions {', '.join(f'{r:g}' for r in RESOLUTIONS)}. "
             f"2 threads are {one_thread / two_threads:.2f}x one thread. quorix times are medians of "
             f"{args.repeats} calls taking turns, after a first one in a fresh process (first calls: "
             + ", ".join(f"{n} {r['first']:.2f} s" for n, r in runs.items() if n.startswith("quorix"))
             + "); the peers ran once, their Graph built beforehand and not timed. "
             "Modularity at each run's own resolution.")
    save("leiden_multiresolution", "Leiden at 8 resolutions: one call on a team against sequential peers",
         ["run", "seconds", "x faster (run s / quorix 2 threads s)", "peak extra MiB", "modularity", "clusters per resolution",
          "disconnected", "mean ARI"], rows, notes)


if __name__ == "__main__":
    main()
