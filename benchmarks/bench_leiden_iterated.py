"""Iterated Leiden against igraph on the job's synthetic graphs, over resolutions and seeds.

The graphs are the job's: synthetic counts with 12 known cell types, cells with at least 200 genes
and 500 counts, genes in at least 3 cells, counts per 10,000 and log1p, 10 principal components of
the 1,000 most variable genes, the 15-nearest-neighbour graph (cached on disk). For every resolution
and seed, leiden_iterated until stable and igraph's community_leiden (modularity, 2 iterations);
modularity is computed at each run's own resolution by one shared function.

Both sides keep their per-run results on disk beside the graph: igraph's never change (run once per
graph, resolution and seed; --peer-only fills that store on its own, in the background), ours are
kept per build of the leiden module, so that a sweep can run in pieces (--seeds 3-5, then 6-9) and
a last call over all seeds reports from the stores (--reuse). Speed is measured afresh in every
full run, both tools alternating on the same graph in the same process (--timed-seeds per
resolution), in CPU time of the process: on a machine shared with others the wall time of a run is
mostly waiting for a core; leiden_iterated with 2 iterations runs beside them at every resolution, its
modularity set against igraph's on the same seed. Then leiden's time, the peak extra memory of one
call in a fresh process, and leiden_multiresolution_iterated on 1 and 2 threads (wall time: the one
figure that needs both cores).

    python benchmarks/bench_leiden_iterated.py                      # everything, seeds 0-9
    python benchmarks/bench_leiden_iterated.py --cells 300000 --big-seeds 3-9 --reuse --no-timing
    python benchmarks/bench_leiden_iterated.py --peer-only --cells 300000
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_leiden import CACHE, memory_kib, modularity, peer_graph, reset_peak_memory  # noqa: E402
from common import save  # noqa: E402

RESOLUTIONS = [0.25, 0.5, 1.0, 1.5, 2.0]
MIN_CLUSTER_SIZE = 20


def job_graph(num_cells: int):
    """(data, indices, indptr, neighbors) of the job's cell graph with 10 principal components."""
    path = CACHE / f"job_graph_{num_cells}_10pcs_k15.npz"
    if path.exists():
        z = np.load(path)
        return z["data"], z["indices"], z["indptr"], z["neighbors"]
    from quorix import datasets, pp
    adata = datasets.synthetic(num_cells, seed=0)
    # The job's steps before the clip at max_value: this cache holds that graph.
    pp.recipe_clustering(adata, n_comps=10, max_value=None)
    graph = pp.neighbors(adata.obsm["X_pca"], n_neighbors=16)
    connectivities = graph.connectivities
    connectivities.sort_indices()
    arrays = dict(data=connectivities.data.astype(np.float32), indices=connectivities.indices.astype(np.int32),
                  indptr=connectivities.indptr.astype(np.int32),
                  neighbors=np.ascontiguousarray(graph.indices, dtype=np.uint32))
    CACHE.mkdir(parents=True, exist_ok=True)
    np.savez(path, **arrays)
    return arrays["data"], arrays["indices"], arrays["indptr"], arrays["neighbors"]


def ours(data, indices, indptr, neighbors, resolution, seed, iterations):
    from quorix import leiden
    labels = np.empty(len(indptr) - 1, np.uint32)
    if iterations is None:
        leiden.leiden(data, indices, indptr, neighbors, labels, resolution, MIN_CLUSTER_SIZE, seed, False)
    else:
        leiden.leiden_iterated(data, indices, indptr, neighbors, None, labels, resolution, MIN_CLUSTER_SIZE, seed,
                               iterations, False)
    return labels.astype(np.int64)


def igraph_leiden(peer, resolution, seed):
    random.seed(seed)  # python-igraph draws from Python's generator
    return np.array(peer.community_leiden(objective_function="modularity", weights="weight", resolution=resolution,
                                          n_iterations=2).membership)


def timed(function, *args):
    """(result, CPU seconds of this process): wall time on a loaded machine measures the others."""
    start = time.process_time()
    result = function(*args)
    return result, time.process_time() - start


def parse_seeds(text: str) -> list[int]:
    """'0-9', '3-9', '0,2,5' or '4' into the seeds they name."""
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds += range(int(first), int(last or first) + 1)
    return seeds


def seed_span(seeds) -> str:
    seeds = sorted(seeds)
    if seeds == list(range(seeds[0], seeds[-1] + 1)):
        return f"{seeds[0]}-{seeds[-1]}" if len(seeds) > 1 else str(seeds[0])
    return ",".join(map(str, seeds))


class result_store:
    """Per-run results of one tool on one graph, on disk: (modularity, clusters, CPU seconds) by
    resolution and seed. Every write merges with what other processes stored meanwhile."""

    def __init__(self, path: Path):
        self.path = path
        self.results = {}
        self.load()

    def load(self):
        if self.path.exists():
            self.results.update(json.loads(self.path.read_text()))

    def lookup(self, resolution, seed):
        key = f"{resolution:g}/{seed}"
        if key not in self.results:
            self.load()  # another process may be filling the store meanwhile
        return self.results.get(key)

    def store(self, resolution, seed, result):
        self.load()
        self.results[f"{resolution:g}/{seed}"] = result
        CACHE.mkdir(parents=True, exist_ok=True)
        self.path.write_text(json.dumps(self.results, indent=1))


class peer_store(result_store):
    """igraph's results: a graph, resolution and seed always give the same partition."""

    def __init__(self, num_cells: int):
        import igraph
        super().__init__(CACHE / f"igraph_{igraph.__version__}_leiden2_job_graph_{num_cells}.json")
        self.peer = None

    def graph(self, data, indices, indptr):
        if self.peer is None:
            self.peer = peer_graph(data, indices, indptr)
        return self.peer

    def get(self, data, indices, indptr, resolution, seed):
        result = self.lookup(resolution, seed)
        if result is None:
            labels, seconds = timed(igraph_leiden, self.graph(data, indices, indptr), resolution, seed)
            result = [modularity(data, indices, indptr, labels, resolution), int(labels.max() + 1), seconds]
            self.store(resolution, seed, result)
        return result


def build_fingerprint() -> str:
    """Names the build of the leiden module: our results are reused only by the same code."""
    import hashlib
    from quorix import leiden
    return hashlib.sha1(Path(leiden.__file__).read_bytes()).hexdigest()[:12]


class ours_store(result_store):
    def __init__(self, num_cells: int):
        super().__init__(CACHE / f"quorix_{build_fingerprint()}_leiden_iterated_job_graph_{num_cells}.json")

    def get(self, data, indices, indptr, neighbors, resolution, seed, reuse):
        result = self.lookup(resolution, seed) if reuse else None
        if result is None:
            labels, seconds = timed(ours, data, indices, indptr, neighbors, resolution, seed, 0)
            result = [modularity(data, indices, indptr, labels, resolution), int(labels.max() + 1), seconds]
            self.store(resolution, seed, result)
        return result


def paired_times(data, indices, indptr, neighbors, peer, seeds):
    """CPU seconds by resolution of both tools, alternating run by run on the same graph: ours until
    stable, ours with 2 iterations (its modularity beside, against igraph's on the same seed), and
    igraph with 2 iterations; then leiden at resolution 1."""
    times = {tool: {r: [] for r in RESOLUTIONS} for tool in ("ours", "2 iterations", "igraph")}
    gaps_2 = []  # modularity of leiden_iterated with 2 iterations over igraph's, run by run
    other = {"leiden": []}
    for seed in seeds:
        for resolution in RESOLUTIONS:
            times["ours"][resolution].append(timed(ours, data, indices, indptr, neighbors, resolution, seed, 0)[1])
            labels, seconds = timed(ours, data, indices, indptr, neighbors, resolution, seed, 2)
            times["2 iterations"][resolution].append(seconds)
            theirs, seconds = timed(igraph_leiden, peer, resolution, seed)
            times["igraph"][resolution].append(seconds)
            gaps_2.append(modularity(data, indices, indptr, labels, resolution)
                          / modularity(data, indices, indptr, theirs, resolution) - 1)
        other["leiden"].append(timed(ours, data, indices, indptr, neighbors, 1.0, seed, None)[1])
    return times, other, np.array(gaps_2)


def peak_memory_worker(num_cells: int) -> None:
    """One leiden_iterated call in this fresh process: its peak memory above what was resident."""
    from quorix import leiden
    data, indices, indptr, neighbors = job_graph(num_cells)
    labels = np.zeros(len(indptr) - 1, np.uint32)
    baseline = memory_kib("VmRSS")
    reset_peak_memory()
    leiden.leiden_iterated(data, indices, indptr, neighbors, None, labels, 1.0, MIN_CLUSTER_SIZE, 0, 0, False)
    print(json.dumps({"peak_extra": (memory_kib("VmHWM") - baseline) * 1024}))


def peak_extra_bytes(num_cells: int) -> int:
    done = subprocess.run([sys.executable, __file__, "--memory-worker", str(num_cells)], capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["peak_extra"]


def multiresolution_speedup(data, indices, indptr, neighbors, turns: int = 3):
    from quorix import leiden
    resolutions = np.array(RESOLUTIONS, np.float32)
    labels = np.empty((len(resolutions), len(indptr) - 1), np.uint32)
    counts = np.empty(len(resolutions), np.uint32)
    times = {1: [], 2: []}
    for _ in range(turns):
        for num_threads in times:
            start = time.perf_counter()
            leiden.leiden_multiresolution_iterated(data, indices, indptr, neighbors, None, labels, counts,
                                                   resolutions, MIN_CLUSTER_SIZE, 0, 0, num_threads)
            times[num_threads].append(time.perf_counter() - start)
    return {k: float(np.median(v)) for k, v in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="+", default=[50_000, 300_000])
    parser.add_argument("--seeds", default="0-9", help="seeds below 300,000 cells, as 0-9, 3-9 or 0,2,5")
    parser.add_argument("--big-seeds", default="0-9", help="seeds at 300,000 cells and more")
    parser.add_argument("--timed-seeds", default="0-2", help="seeds of the paired timing at every resolution")
    parser.add_argument("--reuse", action="store_true", help="take our results stored by this build where present")
    parser.add_argument("--no-timing", action="store_true", help="only modularity and clusters (a piece of a sweep)")
    parser.add_argument("--memory-worker", type=int)
    parser.add_argument("--peer-only", action="store_true", help="only run igraph where its result is not stored")
    args = parser.parse_args()
    if args.memory_worker:
        peak_memory_worker(args.memory_worker)
        return

    def seeds_at(cells):
        return parse_seeds(args.big_seeds if cells >= 300_000 else args.seeds)

    if args.peer_only:
        for cells in args.cells:
            data, indices, indptr, _ = job_graph(cells)
            store = peer_store(cells)
            for seed in seeds_at(cells):  # every resolution per seed
                for resolution in RESOLUTIONS:
                    print(cells, resolution, seed, store.get(data, indices, indptr, resolution, seed), flush=True)
        return

    rows, notes = [], [f"Load average of the machine (2 cores) at the start: {os.getloadavg()[0]:.1f}."]
    for cells in args.cells:
        data, indices, indptr, neighbors = job_graph(cells)
        graph_bytes = data.nbytes + indices.nbytes + indptr.nbytes
        peers, mine = peer_store(cells), ours_store(cells)
        seeds = seeds_at(cells)
        timing = None
        if not args.no_timing:
            timing = paired_times(data, indices, indptr, neighbors, peers.graph(data, indices, indptr),
                                  parse_seeds(args.timed_seeds))
        gaps, all_times = [], {"ours": [], "igraph": []}
        for resolution in RESOLUTIONS:
            stats = {"ours": [], "igraph": []}
            for seed in seeds:
                stats["ours"].append(mine.get(data, indices, indptr, neighbors, resolution, seed, args.reuse))
                stats["igraph"].append(peers.get(data, indices, indptr, resolution, seed))
            quality = {tool: np.array([r[0] for r in results]) for tool, results in stats.items()}
            clusters = {tool: np.array([r[1] for r in results]) for tool, results in stats.items()}
            here_gaps = quality["ours"] / quality["igraph"] - 1
            gaps += list(here_gaps)
            if timing:
                seconds = {tool: timing[0][tool][resolution] for tool in ("ours", "igraph")}
            else:  # the stored times of the runs above, each measured alone
                seconds = {tool: [r[2] for r in results] for tool, results in stats.items()}
            for tool in all_times:
                all_times[tool] += seconds[tool]
            ours_s, igraph_s = (float(np.median(seconds[tool])) for tool in ("ours", "igraph"))
            rows.append([f"{cells:,}", f"{resolution:g}", float(quality["ours"].min()), float(np.median(quality["ours"])),
                         float(quality["igraph"].min()), float(np.median(quality["igraph"])),
                         f"{here_gaps.min():+.3%}", f"{clusters['ours'].min()}-{clusters['ours'].max()}",
                         f"{(clusters['ours'].max() - clusters['ours'].min()) / np.median(clusters['ours']):.0%}",
                         f"{clusters['igraph'].min()}-{clusters['igraph'].max()}", ours_s, igraph_s,
                         igraph_s / ours_s])
        gaps = np.array(gaps)
        medians = {tool: float(np.median(values)) for tool, values in all_times.items()}
        note = (f"{cells:,} cells, {len(data):,} stored entries, seeds {seed_span(seeds)}: modularity of leiden_iterated "
                f"against igraph: at least igraph's minus 0.1% in {np.mean(gaps >= -0.001):.0%} of {gaps.size} runs, "
                f"worst {gaps.min():+.3%}, median {np.median(gaps):+.3%}, best {gaps.max():+.3%}. ")
        if timing:
            leiden_1 = float(np.median(timing[1]["leiden"]))
            two = float(np.median([t for values in timing[0]["2 iterations"].values() for t in values]))
            gaps_2 = timing[2]
            note += (f"Median CPU seconds of the paired runs (seeds {seed_span(parse_seeds(args.timed_seeds))} at every "
                     f"resolution, the tools alternating): igraph 2 iterations {medians['igraph']:.2f}, leiden_iterated "
                     f"until stable {medians['ours']:.2f} ({medians['igraph'] / medians['ours']:.1f}x faster), "
                     f"leiden_iterated with 2 iterations {two:.2f} ({medians['igraph'] / two:.1f}x; its modularity "
                     f"against igraph's on the same {gaps_2.size} runs: at least igraph's minus 0.1% in "
                     f"{np.mean(gaps_2 >= -0.001):.0%}, worst {gaps_2.min():+.3%}, median {np.median(gaps_2):+.3%}); "
                     f"leiden at resolution 1 {leiden_1:.2f} ({medians['igraph'] / leiden_1:.1f}x).")
        else:
            note += (f"Median CPU seconds of the stored runs, each measured alone at its own time (no paired timing "
                     f"in this call): igraph 2 iterations {medians['igraph']:.2f}, leiden_iterated until stable "
                     f"{medians['ours']:.2f} ({medians['igraph'] / medians['ours']:.1f}x).")
        notes.append(note)
        if cells == max(args.cells) and not args.no_timing:
            peak = peak_extra_bytes(cells)
            notes.append(f"{cells:,} cells: peak extra memory of one leiden_iterated call until stable "
                         f"{peak / 2**20:.0f} MiB = {peak / graph_bytes:.2f}x the graph's {graph_bytes / 2**20:.0f} MiB.")
        if cells == min(args.cells) and not args.no_timing:
            multi = multiresolution_speedup(data, indices, indptr, neighbors)
            notes.append(f"{cells:,} cells: leiden_multiresolution_iterated at the 5 resolutions, until stable: 1 thread "
                         f"{multi[1]:.2f} s, 2 threads {multi[2]:.2f} s ({multi[1] / multi[2]:.2f}x), medians of 3 "
                         "calls taking turns.")
    notes.append(f"Load average at the end: {os.getloadavg()[0]:.1f}.")
    save("leiden_iterated", "Iterated Leiden against igraph (2 iterations) on the job's graphs: modularity over seeds",
         ["cells", "resolution", "quorix modularity min", "quorix median", "igraph min", "igraph median",
          "worst gap", "quorix clusters", "spread", "igraph clusters", "quorix CPU s", "igraph CPU s",
          "x faster (igraph CPU s / quorix CPU s)"],
         rows, "\n".join(notes))


if __name__ == "__main__":
    main()
