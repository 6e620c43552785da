"""UMAP of every cell: quorix's tl.umap against umap-learn's layout of the same graph.

    python benchmarks/bench_umap.py [--cells 50000 100000] [--threads 2 0] [--repeats 3]

For each data set (the job's synthetic counts, and negative-binomial counts with rare types made
here) the graph is built once by quorix (PCA, 15 neighbours, fuzzy union) and handed to both
sides. umap-learn runs in the peers' environment (QUORIX_PEERS_PYTHON) through
``umap.umap_.simplicial_set_embedding``, the call that both ``UMAP.fit`` and ``sc.tl.umap`` make
on the graph, timed on its second call (its first includes compilation, reported apart): once
as scanpy calls it (a random_state, so umap-learn runs its epochs on one thread) and once with
its parallel epochs (as ``UMAP.fit`` runs without a random_state; not reproducible). Both
sides are pinned to the same CPUs with taskset. Quality is measured in the peers' environment
with scikit-learn on a sample of 10,000 cells: trustworthiness at k = 15 against the PCA space,
the share of each cell's 15 nearest PCA neighbours kept among its 15 nearest in the layout, and
the silhouette of the known types. Prints one JSON line per run and saves the table for RESULTS.md.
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
    times, cpu = [], []
    for _ in range(task["calls"]):
        start, start_cpu = time.perf_counter(), time.process_time()
        # n_epochs None is its default (200 above 10,000 cells) as sc.tl.umap passes it; 0 runs no epoch.
        out = uu.simplicial_set_embedding(pca, graph, 2, 1.0, a, b, 1.0, 5, None, "spectral",
                                          np.random.RandomState(0), "euclidean", {}, False, {}, False,
                                          parallel=task["parallel"])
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


def cpus(threads: int) -> str:
    usable = sorted(os.sched_getaffinity(0))
    # Others pin their work to the low CPUs of a shared machine.
    chosen = usable if threads == 0 else usable[-threads:]
    return ",".join(map(str, chosen))


def peer(task: dict, threads: int) -> dict:
    python = os.environ.get("QUORIX_PEERS_PYTHON")
    if not python:
        raise SystemExit("set QUORIX_PEERS_PYTHON to the peers' environment (make bench does)")
    env = dict(os.environ, NUMBA_NUM_THREADS=str(threads or len(os.sched_getaffinity(0))), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(["taskset", "-c", cpus(threads), python, "-c", PEER, json.dumps(task)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


QUORIX = r'''
import json, sys, time, tracemalloc
import numpy as np, scipy.sparse as sp
import quorix
from quorix import tl
from quorix.tl._umap import _kernel_csr, _start, spectral_start
task = json.loads(sys.argv[1])
z = np.load(task["graph"])
n = int(z["n"])
graph = sp.csr_matrix((z["data"], z["indices"], z["indptr"].astype(np.int32) if z["indptr"][-1] < 2**31 else z["indptr"]), shape=(n, n))
threads = task["threads"]
result = {"total": [], "total_cpu": [], "start": [], "optimize": [], "optimize_unordered": []}
arrays = _kernel_csr(graph)
# Both updates from the same spectral start, so that their layouts compare.
begin = _start("spectral", graph, n, 2, np.random.default_rng(0), None, None, threads)[0]
for repeat in range(task["repeats"]):
    t0, c0 = time.perf_counter(), time.process_time()
    coords = tl.umap(graph, num_threads=threads)
    result["total"].append(time.perf_counter() - t0)
    result["total_cpu"].append(time.process_time() - c0)
    t0 = time.perf_counter()
    start, used = spectral_start(graph, 2, np.random.default_rng(0), num_threads=threads)
    result["start"].append(time.perf_counter() - t0)
    for name in ("optimize", "optimize_unordered"):
        y = begin.copy()
        t0 = time.perf_counter()
        getattr(quorix.layout, name)(*arrays, y, 200, 0.583, 1.334, 1.0, 1.0, 5.0, 0, None, threads)
        result[name].append(time.perf_counter() - t0)
        if name == "optimize_unordered" and repeat == 0:
            np.save(task["out_unordered"], y)
np.save(task["out"], coords)


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


# Peak memory of the layout beyond the graph and the start: the peak is reset just before it runs.
y = begin.copy()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
quorix.layout.optimize(*arrays, y, 20, 0.583, 1.334, 1.0, 1.0, 5.0, 0, None, threads)
result["optimize_extra_bytes_per_cell"] = (status("VmHWM:") - base) / n
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
spectral_start(graph, 2, np.random.default_rng(0), num_threads=threads)
result["start_extra_bytes_per_cell"] = (status("VmHWM:") - base) / n
w = arrays[0].astype(np.float64)
r = w / w.max()
result["edge_samples"] = float(np.floor(199 * r).sum())
print(json.dumps(result))
'''


def quorix_side(task: dict, threads: int) -> dict:
    out = subprocess.run(["taskset", "-c", cpus(threads), sys.executable, "-c", QUORIX, json.dumps(task)],
                         capture_output=True, text=True, check=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return json.loads(out.stdout.strip().splitlines()[-1])


HEADERS = ["data", "cells", "threads", "quorix tl.umap s", "umap-learn s (one thread, as scanpy)",
           "x faster (umap-learn / quorix)", "umap-learn parallel s", "x faster than parallel", "sc.tl.umap s",
           "x faster than sc.tl.umap", "x less CPU (umap-learn / quorix)", "umap-learn first call s",
           "quorix start s", "quorix optimize s", "unordered optimize s", "layout extra B/cell",
           "start extra B/cell", "edge samples / s / core"]


def table_row(r: dict) -> list:
    def get(key, digits=3):
        value = r.get(key)
        return "-" if value is None else round(value, digits)

    return [r["kind"], r["cells"], r["threads"], get("quorix_total_s"), get("umap_learn_s"), get("speedup", 2),
            get("umap_learn_parallel_s"), get("speedup_parallel", 2), get("scanpy_s"), get("speedup_scanpy", 2),
            get("speedup_cpu", 2), get("umap_learn_first_call_s"), get("quorix_start_s"), get("quorix_optimize_s"),
            get("quorix_optimize_unordered_s"), get("optimize_extra_bytes_per_cell", 1),
            get("start_extra_bytes_per_cell", 0), f"{r['edge_samples_per_s_per_core'] / 1e6:.1f} M"]


def save_rows(rows: list[dict]) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from common import save

    quality = [r for r in rows if "quality" in r]
    notes = ["Quality on a sample of 10,000 cells (trustworthiness at k = 15 against PCA space; share of the 15 "
             "nearest PCA neighbours kept among the 15 nearest in the layout; silhouette of the known types):", "",
             "| data | cells | layout | trustworthiness | kNN kept | silhouette |", "|---|---|---|---|---|---|"]
    for r in quality:
        for name, q in r["quality"].items():
            notes.append(f"| {r['kind']} | {r['cells']} | {name} | {q['trustworthiness']:.4f} | {q['knn_kept']:.4f} "
                         f"| {q['silhouette']:.3f} |")
    save("umap", "UMAP of the same graph: quorix tl.umap vs umap-learn and sc.tl.umap", HEADERS,
         [table_row(r) for r in rows], "\n".join(notes))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[50_000, 100_000])
    parser.add_argument("--kinds", nargs="+", default=["synthetic", "negative_binomial"])
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 0], help="0: every usable CPU")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quality-cells", type=int, default=50_000, help="sizes at which quality is measured")
    parser.add_argument("--peer-max-cells", type=int, default=300_000,
                        help="largest data set umap-learn runs on (its spectral start holds sqrt(n) vectors of n "
                             "doubles: 8 GB at a million cells)")
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "quorix_bench_umap")
    parser.add_argument("--from-jsonl", type=Path, nargs="+", help="only save the rows of earlier runs")
    args = parser.parse_args()
    if args.from_jsonl:
        save_rows([json.loads(line) for path in args.from_jsonl for line in path.read_text().splitlines()
                   if line.startswith("{")])
        return
    rows = []
    args.workdir.mkdir(parents=True, exist_ok=True)
    for kind in args.kinds:
        for n in args.cells:
            graph = prepared(kind, n, args.workdir, 0)
            for threads in args.threads:
                tag = f"{kind}_{n}_{threads}"
                ours = quorix_side({"graph": str(graph), "threads": threads, "repeats": args.repeats,
                                    "out": str(args.workdir / f"q_{tag}.npy"),
                                    "out_unordered": str(args.workdir / f"u_{tag}.npy")}, threads)
                theirs = None
                if n <= args.peer_max_cells:
                    theirs = peer({"what": "umap", "graph": str(graph), "calls": 1 + args.repeats, "parallel": False,
                                   "out": str(args.workdir / f"l_{tag}.npy")}, threads)
                    scanpy_run = peer({"what": "scanpy", "graph": str(graph)}, threads)
                    parallel = peer({"what": "umap", "graph": str(graph), "calls": 2, "parallel": True,
                                     "out": str(args.workdir / f"lp_{tag}.npy")}, threads)
                row = {"kind": kind, "cells": n, "threads": threads or len(os.sched_getaffinity(0)),
                       "quorix_total_s": float(np.median(ours["total"])),
                       "quorix_start_s": float(np.median(ours["start"])),
                       "quorix_optimize_s": float(np.median(ours["optimize"])),
                       "quorix_optimize_unordered_s": float(np.median(ours["optimize_unordered"])),
                       "optimize_extra_bytes_per_cell": ours["optimize_extra_bytes_per_cell"],
                       "start_extra_bytes_per_cell": ours["start_extra_bytes_per_cell"],
                       "edge_samples_per_s_per_core": ours["edge_samples"] * 6 / float(np.median(ours["optimize"]))
                       / (threads or len(os.sched_getaffinity(0)))}
                row["quorix_total_cpu_s"] = float(np.median(ours["total_cpu"]))
                if theirs is not None:
                    row["umap_learn_first_call_s"] = theirs["times"][0]
                    row["umap_learn_s"] = float(np.median(theirs["times"][1:]))
                    row["umap_learn_cpu_s"] = float(np.median(theirs["cpu"][1:]))
                    row["umap_learn_parallel_s"] = parallel["times"][1]
                    row["scanpy_s"] = scanpy_run["times"][1]
                    row["speedup"] = row["umap_learn_s"] / row["quorix_total_s"]
                    row["speedup_scanpy"] = row["scanpy_s"] / row["quorix_total_s"]
                    row["speedup_parallel"] = row["umap_learn_parallel_s"] / row["quorix_total_s"]
                    row["speedup_cpu"] = row["umap_learn_cpu_s"] / row["quorix_total_cpu_s"]
                if theirs is not None and n <= args.quality_cells and threads == args.threads[0]:
                    row["quality"] = peer({"what": "quality", "graph": str(graph), "layouts": {
                        "quorix": str(args.workdir / f"q_{tag}.npy"), "umap-learn": str(args.workdir / f"l_{tag}.npy"),
                        "quorix unordered": str(args.workdir / f"u_{tag}.npy")}}, 0)
                print(json.dumps(row), flush=True)
                rows.append(row)
    save_rows(rows)


if __name__ == "__main__":
    main()
