"""UMAP of every cell: quorix's tl.umap against umap-learn's layout of the same graph.

    python benchmarks/bench_umap.py [--cells 100000 1000000] [--cpus 2 all] [--repeats 3]

For each data set (the job's synthetic counts, and negative-binomial counts with rare types made
here) the graph is built once by quorix (PCA, 15 neighbours, fuzzy union) and handed to both
sides. umap-learn runs in the peers' environment (QUORIX_PEERS_PYTHON) through
``umap.umap_.simplicial_set_embedding``, the call that both ``UMAP.fit`` and ``sc.tl.umap`` make
on the graph, timed on its second call (its first includes compilation, reported apart): once
as scanpy calls it (a random_state, so umap-learn runs its epochs on one thread) and once with
its parallel epochs (as ``UMAP.fit`` runs without a random_state; not reproducible). Above
--peer-max-cells its spectral start does not fit in memory: there its epochs alone run once,
from quorix's start, after a compiling call on a piece of the graph. Both sides are pinned to
the same CPUs with taskset, one thread per CPU of the set. quorix's tl.umap is timed whole and
by stage inside the same call (start, epochs, graph check; the rest is the Python between them).
Quality is measured in the peers' environment with scikit-learn on a sample of 10,000 cells:
trustworthiness at k = 15 against the PCA space, the share of each cell's 15 nearest PCA
neighbours kept among its 15 nearest in the layout, and the silhouette of the known types.
Prints one JSON line per run and saves the table for RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.sparse as sp

PEER = r'''
import json, os, sys, time
import numpy as np, scipy.sparse as sp
task = json.loads(sys.argv[1])
z = np.load(task["graph"])
if task["what"] == "umap":
    import umap.umap_ as uu
    graph = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(z["n"], z["n"]))
    pca = z["pca"]
    a, b = uu.find_ab_params(1.0, 0.5)
    # Its spectral start, or (where that does not fit in memory) the given start: then only its epochs.
    init = np.load(task["init"]).astype(np.float64) if task.get("init") else "spectral"

    def layout(data, points, start):
        # n_epochs None is its default (200 above 10,000 cells) as sc.tl.umap passes it; 0 runs no epoch.
        return uu.simplicial_set_embedding(points, data, 2, 1.0, a, b, 1.0, 5, None, start,
                                           np.random.RandomState(0), "euclidean", {}, False, {}, False,
                                           parallel=task["parallel"])

    if task.get("warmup"):
        # Its compilation on a small piece of the same graph, so that the one timed call excludes it.
        piece = slice(0, 20_000)
        layout(graph[piece][:, piece].tocsr(), pca[piece], init if isinstance(init, str) else init[piece])
    times, cpu = [], []
    for _ in range(task["calls"]):
        start, start_cpu = time.perf_counter(), time.process_time()
        out = layout(graph, pca, init)
        times.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    coords = out[0] if isinstance(out, tuple) else out
    np.save(task["out"], np.asarray(coords, np.float32))
    print(json.dumps({"times": times, "cpu": cpu}))
elif task["what"] == "scanpy":
    import anndata, scanpy as sc
    n = int(z["n"])
    adata = anndata.AnnData(np.zeros((n, 0), np.float32))
    adata.obsm["X_pca"] = z["pca"]
    adata.obsp["connectivities"] = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(n, n))
    adata.uns["neighbors"] = {"connectivities_key": "connectivities", "params": {"method": "umap", "use_rep": "X_pca"}}
    times = []
    for _ in range(2):
        start = time.perf_counter()
        sc.tl.umap(adata)
        times.append(time.perf_counter() - start)
    print(json.dumps({"times": times}))
else:
    from sklearn.manifold import trustworthiness
    from sklearn.metrics import silhouette_score
    from sklearn.neighbors import NearestNeighbors
    pca, types = z["pca"], z["types"]
    rng = np.random.default_rng(0)
    sample = np.sort(rng.choice(pca.shape[0], size=min(10_000, pca.shape[0]), replace=False))
    result = {}
    for name, path in task["layouts"].items():
        y = np.load(path)
        keep = []
        for space in (pca, y):
            nn = NearestNeighbors(n_neighbors=16).fit(space)
            keep.append(nn.kneighbors(space[sample], return_distance=False)[:, 1:])
        kept = np.mean([len(set(p) & set(q)) / 15 for p, q in zip(*keep)])
        result[name] = {"trustworthiness": float(trustworthiness(pca[sample], y[sample], n_neighbors=15)),
                        "knn_kept": float(kept), "silhouette": float(silhouette_score(y[sample], types[sample]))}
    print(json.dumps(result))
'''


def negative_binomial_counts(n: int, seed: int = 1, num_genes: int = 2000, num_types: int = 14):
    """Counts of num_types cell types, two of them rare (0.5% of the cells each): every type raises
    its own 40 marker genes over a gamma-distributed background; dispersion 0.4."""
    rng = np.random.default_rng(seed)
    share = np.full(num_types, 1.0)
    share[:2] = 0.0
    share = share / share.sum() * (1 - 0.01)
    share[:2] = 0.005
    types = rng.choice(num_types, size=n, p=share)
    base = rng.gamma(0.6, 0.4, size=num_genes)
    means = np.tile(base, (num_types, 1))
    for t in range(num_types):
        means[t, rng.choice(num_genes, 40, replace=False)] *= rng.uniform(3, 8, 40)
    library = rng.lognormal(0, 0.3, size=n)
    mu = means[types] * library[:, None]
    dispersion = 0.4
    counts = rng.poisson(rng.gamma(1 / dispersion, mu * dispersion))
    return sp.csr_matrix(counts.astype(np.float32)), types


def prepared(kind: str, n: int, workdir: Path, threads: int):
    """The graph, PCA and known types of one data set, made once and kept in workdir."""
    path = workdir / f"{kind}_{n}.npz"
    if path.exists():
        return path
    import anndata
    import pandas as pd

    import quorix as qx
    from quorix import datasets

    if kind == "synthetic":
        adata = datasets.synthetic(n)
    else:
        counts, types = negative_binomial_counts(n)
        adata = anndata.AnnData(counts, obs=pd.DataFrame({"cell_type": pd.Categorical(types.astype(str))},
                                                         index=[f"c{i}" for i in range(n)]))
    # The job's recipe: quality control to 50 principal components, then 15 neighbours.
    qx.pp.recipe_clustering(adata, min_genes=50, min_counts=0, num_threads=threads)
    qx.pp.neighbors(adata, n_neighbors=16, num_threads=threads)
    g = adata.obsp["connectivities"].tocsr()
    np.savez(path, data=g.data.astype(np.float32), indices=g.indices.astype(np.int32),
             indptr=g.indptr.astype(np.int64), n=g.shape[0], pca=np.ascontiguousarray(adata.obsm["X_pca"], np.float32),
             types=adata.obs["cell_type"].cat.codes.to_numpy())
    return path


def cpu_list(cpu_set: str) -> list[int]:
    """CPUs of a taskset-style list ("0,1", "0-8"), "all" (every usable CPU) or a count ("2": the
    first two usable CPUs)."""
    usable = sorted(os.sched_getaffinity(0))
    if cpu_set == "all":
        return usable
    if cpu_set.isdigit():
        return usable[: int(cpu_set)]
    chosen = []
    for piece in cpu_set.split(","):
        low, _, high = piece.partition("-")
        chosen.extend(range(int(low), int(high or low) + 1))
    return chosen


def cpus(threads: int | str) -> str:
    return ",".join(map(str, cpu_list(threads if isinstance(threads, str) else str(threads or "all"))))


def peer(task: dict, threads: int | str) -> dict:
    python = os.environ.get("QUORIX_PEERS_PYTHON")
    if not python:
        raise SystemExit("set QUORIX_PEERS_PYTHON to the peers' environment (make bench does)")
    env = dict(os.environ, NUMBA_NUM_THREADS=str(len(cpus(threads).split(","))), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(["taskset", "-c", cpus(threads), python, "-c", PEER, json.dumps(task)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


QUORIX = r'''
import json, sys, time
import numpy as np, scipy.sparse as sp
import quorix
from quorix import tl
from quorix import _compiled
from quorix.tl import _umap
from quorix.tl._umap import _kernel_csr, _start
task = json.loads(sys.argv[1])
z = np.load(task["graph"])
n = int(z["n"])
graph = sp.csr_matrix((z["data"], z["indices"], z["indptr"].astype(np.int32) if z["indptr"][-1] < 2**31 else z["indptr"]), shape=(n, n))
threads = task["threads"]

# The stages of each tl.umap call, timed inside that same call: what is left of its total is the
# Python between them.
stages = {}


def timed(name, function):
    def run(*args, **kwargs):
        t0 = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            stages[name] = stages.get(name, 0.0) + time.perf_counter() - t0
    return run


class TimedLayout:
    def __init__(self, module):
        self.module = module

    def __getattr__(self, name):
        # The start's own calls into the module (components, spectral) are timed with the start.
        function = getattr(self.module, name)
        return timed(name, function) if name in ("optimize", "check_graph") else function


_umap._start = timed("start", _umap._start)
real_layout = _compiled.layout
_compiled.layout = lambda: TimedLayout(real_layout())
result = {"total": [], "total_cpu": [], "start": [], "optimize": [], "check_graph": [], "between": [],
          "optimize_same_start": [], "optimize_unordered": []}
arrays = _kernel_csr(graph)
for repeat in range(task["repeats"]):
    stages.clear()
    t0, c0 = time.perf_counter(), time.process_time()
    coords = tl.umap(graph, num_threads=threads)
    total = time.perf_counter() - t0
    result["total"].append(total)
    result["total_cpu"].append(time.process_time() - c0)
    for name in ("start", "optimize", "check_graph"):
        result[name].append(stages.get(name, 0.0))
    result["between"].append(total - sum(stages.values()))
np.save(task["out"], coords)
if task["unordered"]:
    # Both updates from the same spectral start, so that their layouts compare.
    begin = _start("spectral", graph, n, 2, np.random.default_rng(0), None, None, threads)[0]
    layout = real_layout()
    for repeat in range(task["repeats"]):
        for name, key in (("optimize", "optimize_same_start"), ("optimize_unordered", "optimize_unordered")):
            y = begin.copy()
            t0 = time.perf_counter()
            getattr(layout, name)(*arrays, y, 200, 0.583, 1.334, 1.0, 1.0, 5.0, 0, None, threads)
            result[key].append(time.perf_counter() - t0)
            if name == "optimize_unordered" and repeat == 0:
                np.save(task["out_unordered"], y)
np.save(task["start_out"], _start("spectral", graph, n, 2, np.random.default_rng(0), None, None, threads)[0])


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


# Peak memory of the layout beyond the graph and the start: the peak is reset just before it runs.
y = np.load(task["start_out"])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
real_layout().optimize(*arrays, y, 20, 0.583, 1.334, 1.0, 1.0, 5.0, 0, None, threads)
result["optimize_extra_bytes_per_cell"] = (status("VmHWM:") - base) / n
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
_umap.spectral_start(graph, 2, np.random.default_rng(0), num_threads=threads)
result["start_extra_bytes_per_cell"] = (status("VmHWM:") - base) / n
w = arrays[0].astype(np.float64)
r = w / w.max()
result["edge_samples"] = float(np.floor(199 * r).sum())
result["entries"] = int(graph.nnz)
result["index_bytes"] = int(arrays[1].itemsize)
print(json.dumps(result))
'''


def quorix_side(task: dict, threads: int | str) -> dict:
    out = subprocess.run(["taskset", "-c", cpus(threads), sys.executable, "-c", QUORIX, json.dumps(task)],
                         capture_output=True, text=True, check=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return json.loads(out.stdout.strip().splitlines()[-1])


HEADERS = ["data", "cells", "CPUs", "threads", "quorix tl.umap s", "umap-learn s (one thread, as scanpy)",
           "x faster (umap-learn / quorix)", "x faster, epochs alone", "umap-learn parallel s", "x faster than parallel", "sc.tl.umap s",
           "x faster than sc.tl.umap", "x less CPU (umap-learn / quorix)", "umap-learn first call s",
           "quorix start s", "quorix epochs s", "quorix between stages s", "same start: ordered s",
           "same start: unordered s", "layout extra B/cell", "start extra B/cell", "edge samples / s / core",
           "streamed MB / epoch", "streamed GB/s"]


def table_row(r: dict) -> list:
    def get(key, digits=3):
        value = r.get(key)
        return "-" if value is None else round(value, digits)

    return [r["kind"], r["cells"], r["cpus"], r["threads"], get("quorix_total_s"), get("umap_learn_s"),
            get("speedup", 2), get("speedup_epochs", 2), get("umap_learn_parallel_s"), get("speedup_parallel", 2), get("scanpy_s"),
            get("speedup_scanpy", 2), get("speedup_cpu", 2), get("umap_learn_first_call_s"), get("quorix_start_s"),
            get("quorix_optimize_s"), get("quorix_between_s"), get("quorix_optimize_same_start_s"),
            get("quorix_optimize_unordered_s"), get("optimize_extra_bytes_per_cell", 1),
            get("start_extra_bytes_per_cell", 0), f"{r['edge_samples_per_s_per_core'] / 1e6:.1f} M",
            round(r["streamed_bytes_per_epoch"] / 1e6, 1), get("streamed_gb_per_s", 2)]


def save_rows(rows: list[dict], loads: list[float] | None = None) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from common import save

    quality = [r for r in rows if "quality" in r]
    notes = []
    if loads:
        notes += [f"Load average (1 minute) at the start of the run {loads[0]:.1f}, at its end {loads[-1]:.1f}.", ""]
    if any("umap_learn_from_given_start" in r for r in rows):
        notes += ["umap-learn above --peer-max-cells: its epochs alone, one call from quorix's start (its spectral "
                  "start holds sqrt(n) vectors of n doubles), after a compiling call on 20,000 cells; no sc.tl.umap "
                  "or parallel run there.", ""]
    if quality:
        notes += ["Quality on a sample of 10,000 cells (trustworthiness at k = 15 against PCA space; share of the 15 "
                  "nearest PCA neighbours kept among the 15 nearest in the layout; silhouette of the known types):",
                  "", "| data | cells | layout | trustworthiness | kNN kept | silhouette |", "|---|---|---|---|---|---|"]
    for r in quality:
        for name, q in r["quality"].items():
            notes.append(f"| {r['kind']} | {r['cells']} | {name} | {q['trustworthiness']:.4f} | {q['knn_kept']:.4f} "
                         f"| {q['silhouette']:.3f} |")
    save("umap", "UMAP of the same graph: quorix tl.umap vs umap-learn and sc.tl.umap", HEADERS,
         [table_row(r) for r in rows], "\n".join(notes))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--kinds", nargs="+", default=["synthetic", "negative_binomial"])
    parser.add_argument("--cpus", nargs="+", default=["2", "all"],
                        help="CPU sets to pin both sides to, one team per CPU: a count (the first usable CPUs), "
                             "a taskset list (0-8) or all")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quality-cells", type=int, default=100_000, help="sizes at which quality is measured")
    parser.add_argument("--peer-max-cells", type=int, default=300_000,
                        help="largest data set umap-learn lays out from its own start and sc.tl.umap runs on (its "
                             "spectral start holds sqrt(n) vectors of n doubles: 8 GB at a million cells); above "
                             "it umap-learn's epochs alone run, once, from quorix's start")
    parser.add_argument("--unordered-max-cells", type=int, default=300_000,
                        help="largest data set on which the reproducible update is timed against the unordered one")
    parser.add_argument("--max-negative-binomial-cells", type=int, default=300_000,
                        help="largest negative-binomial data set (its counts are made dense)")
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "quorix_bench_umap")
    parser.add_argument("--from-jsonl", type=Path, nargs="+", help="only save the rows of earlier runs")
    args = parser.parse_args()
    if args.from_jsonl:
        save_rows([json.loads(line) for path in args.from_jsonl for line in path.read_text().splitlines()
                   if line.startswith("{")])
        return
    rows, loads = [], [os.getloadavg()[0]]
    args.workdir.mkdir(parents=True, exist_ok=True)
    for kind in args.kinds:
        for n in args.cells:
            if kind == "negative_binomial" and n > args.max_negative_binomial_cells:
                continue
            graph = prepared(kind, n, args.workdir, 0)
            for cpu_set in args.cpus:
                threads = len(cpu_list(cpu_set))
                tag = f"{kind}_{n}_{threads}"
                ours = quorix_side({"graph": str(graph), "threads": threads, "repeats": args.repeats,
                                    "unordered": n <= args.unordered_max_cells,
                                    "out": str(args.workdir / f"q_{tag}.npy"),
                                    "start_out": str(args.workdir / f"s_{kind}_{n}.npy"),
                                    "out_unordered": str(args.workdir / f"u_{tag}.npy")}, cpu_set)
                theirs = parallel = scanpy_run = None
                if n <= args.peer_max_cells:
                    theirs = peer({"what": "umap", "graph": str(graph), "calls": 1 + args.repeats, "parallel": False,
                                   "out": str(args.workdir / f"l_{tag}.npy")}, cpu_set)
                    scanpy_run = peer({"what": "scanpy", "graph": str(graph)}, cpu_set)
                    parallel = peer({"what": "umap", "graph": str(graph), "calls": 2, "parallel": True,
                                     "out": str(args.workdir / f"lp_{tag}.npy")}, cpu_set)
                elif cpu_set == args.cpus[0]:
                    # One thread whatever the CPUs: once, on the first CPU set.
                    theirs = peer({"what": "umap", "graph": str(graph), "calls": 1, "parallel": False, "warmup": True,
                                   "init": str(args.workdir / f"s_{kind}_{n}.npy"),
                                   "out": str(args.workdir / f"l_{tag}.npy")}, cpu_set)
                elif rows and rows[-1].get("umap_learn_from_given_start") and rows[-1]["cells"] == n:
                    theirs = {"times": [rows[-1]["umap_learn_s"]], "cpu": [rows[-1]["umap_learn_cpu_s"]],
                              "reused": True}
                median = lambda key: float(np.median(ours[key])) if ours.get(key) else None  # noqa: E731
                entries, index_bytes = ours["entries"], ours["index_bytes"]
                # Each epoch reads every stored entry (weight and column) and the row offsets, reads every
                # cell's coordinates and writes them to the other buffer (2-D float32).
                streamed = entries * (4 + index_bytes) + (n + 1) * index_bytes + n * 2 * 4 * 2
                row = {"kind": kind, "cells": n, "cpus": cpus(cpu_set), "threads": threads,
                       "quorix_total_s": median("total"), "quorix_start_s": median("start"),
                       "quorix_optimize_s": median("optimize"), "quorix_between_s": median("between"),
                       "quorix_check_s": median("check_graph"),
                       "quorix_optimize_same_start_s": median("optimize_same_start"),
                       "quorix_optimize_unordered_s": median("optimize_unordered"),
                       "optimize_extra_bytes_per_cell": ours["optimize_extra_bytes_per_cell"],
                       "start_extra_bytes_per_cell": ours["start_extra_bytes_per_cell"],
                       "edge_samples_per_s_per_core": ours["edge_samples"] * 6 / median("optimize") / threads,
                       "streamed_bytes_per_epoch": streamed,
                       "streamed_gb_per_s": streamed * 199 / median("optimize") / 1e9}
                row["quorix_total_cpu_s"] = median("total_cpu")
                if theirs is not None:
                    timed = theirs["times"][1:] if len(theirs["times"]) > 1 else theirs["times"]
                    row["umap_learn_s"] = float(np.median(timed))
                    row["umap_learn_cpu_s"] = float(np.median(theirs["cpu"][-len(timed):]))
                    row["speedup"] = row["umap_learn_s"] / row["quorix_total_s"]
                    row["speedup_cpu"] = row["umap_learn_cpu_s"] / row["quorix_total_cpu_s"]
                    if len(theirs["times"]) > 1:
                        row["umap_learn_first_call_s"] = theirs["times"][0]
                    if n > args.peer_max_cells:
                        row["umap_learn_from_given_start"] = True
                        # Its epochs against ours alone, both from the same start.
                        row["speedup_epochs"] = row["umap_learn_s"] / row["quorix_optimize_s"]
                if parallel is not None:
                    row["umap_learn_parallel_s"] = parallel["times"][1]
                    row["speedup_parallel"] = row["umap_learn_parallel_s"] / row["quorix_total_s"]
                if scanpy_run is not None:
                    row["scanpy_s"] = scanpy_run["times"][1]
                    row["speedup_scanpy"] = row["scanpy_s"] / row["quorix_total_s"]
                if n <= args.peer_max_cells and n <= args.quality_cells and cpu_set == args.cpus[0]:
                    layouts = {"quorix": str(args.workdir / f"q_{tag}.npy"),
                               "umap-learn": str(args.workdir / f"l_{tag}.npy")}
                    if n <= args.unordered_max_cells:
                        layouts["quorix unordered"] = str(args.workdir / f"u_{tag}.npy")
                    row["quality"] = peer({"what": "quality", "graph": str(graph), "layouts": layouts}, "all")
                print(json.dumps(row), flush=True)
                rows.append(row)
                loads.append(os.getloadavg()[0])
    save_rows(rows, loads)


if __name__ == "__main__":
    main()
