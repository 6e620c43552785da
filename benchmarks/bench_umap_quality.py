"""UMAP quality: quorix's tl.umap against umap-learn's layout of the same graph.

    python benchmarks/bench_umap_quality.py [--cells 50000 300000] [--threads 2] [--cross]

For each data set (the job's synthetic counts, and negative-binomial counts of 16 types, 3 of them
rare at 0.5% of the cells each, made here a block of cells at a time) and size, the graph is built
once by quorix (the job's recipe, 15 neighbours, fuzzy union) and laid out by both sides: quorix's
``tl.umap`` and umap-learn's ``simplicial_set_embedding`` as ``sc.tl.umap`` calls it (its default
epochs, random_state 0), in the peers' environment (QUORIX_PEERS_PYTHON). On a sample of 10,000
cells: trustworthiness at k = 15 against the PCA space, the share of each cell's 15 nearest PCA
neighbours kept among its 15 nearest in the layout, and the silhouette of the known types; the
table gives quorix's figure minus umap-learn's beside the bounds (trustworthiness and kNN
kept within 0.01 and 0.02, silhouette at least umap-learn's - 0.02). ``--cross`` adds umap-learn's
optimisation from quorix's start, which tells a difference of the start from one of the
optimisation.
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
from bench_umap import cpus, peer, prepared  # noqa: E402


def negative_binomial_blocks(n: int, seed: int = 3, num_genes: int = 2000, num_types: int = 16, rare: int = 3,
                             block: int = 20_000):
    """Counts of num_types cell types, `rare` of them at 0.5% of the cells each: every type raises
    its own 40 marker genes (3 to 8 fold) over a gamma-distributed background, library sizes
    log-normal, dispersion 0.4. Drawn a block of cells at a time, so that 300,000 cells need a
    block's dense means only."""
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    share = np.full(num_types, (1 - 0.005 * rare) / (num_types - rare))
    share[:rare] = 0.005
    types = rng.choice(num_types, size=n, p=share)
    means = np.tile(rng.gamma(0.6, 0.4, size=num_genes), (num_types, 1))
    for t in range(num_types):
        means[t, rng.choice(num_genes, 40, replace=False)] *= rng.uniform(3, 8, 40)
    library = rng.lognormal(0, 0.3, size=n)
    dispersion = 0.4
    parts = []
    for begin in range(0, n, block):
        mu = means[types[begin:begin + block]] * library[begin:begin + block, None]
        parts.append(sp.csr_matrix(rng.poisson(rng.gamma(1 / dispersion, mu * dispersion)).astype(np.float32)))
    return sp.vstack(parts, format="csr"), types


def prepared_counts(kind: str, n: int, workdir: Path) -> Path:
    """The graph, PCA and known types of one data set (the job's recipe, 15 neighbours), kept."""
    if kind == "synthetic":
        return prepared(kind, n, workdir, 0)
    path = workdir / f"nb_blocks_{n}.npz"
    if path.exists():
        return path
    import anndata
    import numpy as np
    import pandas as pd

    import quorix as qx

    counts, types = negative_binomial_blocks(n)
    adata = anndata.AnnData(counts, obs=pd.DataFrame({"cell_type": pd.Categorical(types.astype(str))},
                                                     index=[f"c{i}" for i in range(n)]))
    del counts
    qx.pp.recipe_clustering(adata, min_genes=50, min_counts=0)
    qx.pp.neighbors(adata, n_neighbors=16)
    g = adata.obsp["connectivities"].tocsr()
    np.savez(path, data=g.data.astype(np.float32), indices=g.indices.astype(np.int32),
             indptr=g.indptr.astype(np.int64), n=g.shape[0], pca=np.ascontiguousarray(adata.obsm["X_pca"], np.float32),
             types=adata.obs["cell_type"].cat.codes.to_numpy())
    return path

PEER_LAYOUT = r'''
import json, sys
import numpy as np, scipy.sparse as sp
import umap.umap_ as uu
task = json.loads(sys.argv[1])
z = np.load(task["graph"])
graph = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(z["n"], z["n"]))
a, b = uu.find_ab_params(1.0, 0.5)
init = np.load(task["init"]).astype(np.float64) if task.get("init") else "spectral"
# None: its default epochs (200 above 10,000 cells), as sc.tl.umap passes them.
out = uu.simplicial_set_embedding(z["pca"], graph, 2, 1.0, a, b, 1.0, 5, None, init,
                                  np.random.RandomState(0), "euclidean", {}, False, {}, False)
np.save(task["out"], np.asarray(out[0] if isinstance(out, tuple) else out, np.float32))
print("{}")
'''

QUORIX_LAYOUT = r'''
import json, sys
import numpy as np, scipy.sparse as sp
from quorix import tl
task = json.loads(sys.argv[1])
z = np.load(task["graph"])
n = int(z["n"])
graph = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(n, n))
init = np.load(task["init"]) if task.get("init") else "spectral"
np.save(task["out"], tl.umap(graph, init_pos=init, num_threads=task["threads"]))
print("{}")
'''

HEADERS = ["data", "cells", "layout", "trustworthiness", "kNN kept", "silhouette", "trust. - umap-learn",
           "kNN kept - umap-learn", "silhouette - umap-learn", "within bounds"]


def quorix_layout(task: dict, threads: int) -> None:
    subprocess.run(["taskset", "-c", cpus(threads), sys.executable, "-c", QUORIX_LAYOUT, json.dumps(task)],
                   capture_output=True, text=True, check=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))


def peer_layout(task: dict) -> None:
    python = os.environ.get("QUORIX_PEERS_PYTHON")
    if not python:
        raise SystemExit("set QUORIX_PEERS_PYTHON to the peers' environment (make bench does)")
    # As scanpy calls it: a random state, so its epochs run on one thread.
    subprocess.run(["taskset", "-c", cpus(1), python, "-c", PEER_LAYOUT, json.dumps(task)], check=True,
                   capture_output=True, text=True, env=dict(os.environ, NUMBA_NUM_THREADS="1", OMP_NUM_THREADS="1",
                                                            OPENBLAS_NUM_THREADS="1"))


def rows_of(kind: str, n: int, quality: dict) -> list[list]:
    ref = quality["umap-learn"]
    rows = []
    for name, q in quality.items():
        d = {key: q[key] - ref[key] for key in ("trustworthiness", "knn_kept", "silhouette")}
        ok = d["trustworthiness"] >= -0.01 and abs(d["knn_kept"]) <= 0.02 and d["silhouette"] >= -0.02
        rows.append([kind, n, name, round(q["trustworthiness"], 4), round(q["knn_kept"], 4), round(q["silhouette"], 3),
                     "-" if name == "umap-learn" else f"{d['trustworthiness']:+.4f}",
                     "-" if name == "umap-learn" else f"{d['knn_kept']:+.4f}",
                     "-" if name == "umap-learn" else f"{d['silhouette']:+.3f}",
                     "-" if name == "umap-learn" else ("yes" if ok else "no")])
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[50_000, 300_000])
    parser.add_argument("--kinds", nargs="+", default=["synthetic", "negative_binomial"])
    parser.add_argument("--threads", type=int, default=2, help="quorix's threads (the result does not depend on it)")
    parser.add_argument("--cross", action="store_true", help="also start each side from the other's start")
    parser.add_argument("--keep", action="store_true",
                        help="keep the saved rows of data sets and sizes this run does not measure")
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "quorix_bench_umap")
    args = parser.parse_args()
    args.workdir.mkdir(parents=True, exist_ok=True)
    table = []
    for kind in args.kinds:
        for n in args.cells:
            graph = str(prepared_counts(kind, n, args.workdir))
            out = {name: str(args.workdir / f"quality_{name}_{kind}_{n}.npy")
                   for name in ("quorix", "umap-learn", "quorix start", "umap-learn from quorix's start")}
            quorix_layout({"graph": graph, "threads": args.threads, "out": out["quorix"]}, args.threads)
            peer_layout({"graph": graph, "out": out["umap-learn"]})
            layouts = {"quorix": out["quorix"], "umap-learn": out["umap-learn"]}
            if args.cross:
                # quorix's start alone, scaled as tl.umap scales it.
                subprocess.run([sys.executable, "-c", START, graph, out["quorix start"]], check=True)
                peer_layout({"graph": graph, "out": out["umap-learn from quorix's start"], "init": out["quorix start"]})
                layouts.update({name: out[name] for name in list(out)[2:]})
            quality = peer({"what": "quality", "graph": graph, "layouts": layouts}, 0)
            for row in rows_of(kind, n, quality):
                print(json.dumps(row), flush=True)
                table.append(row)
    from common import RESULTS_DIR, save

    saved = RESULTS_DIR / "umap_quality.json"
    if args.keep and saved.exists():
        measured = {(row[0], row[1]) for row in table}
        table = [row for row in json.loads(saved.read_text())["rows"] if (row[0], row[1]) not in measured] + table
        table.sort(key=lambda row: (args.kinds.index(row[0]) if row[0] in args.kinds else -1, row[1]))
    # As strings: the table's own format keeps 3 significant digits, and the bounds are at the 4th.
    table = [row[:3] + [value if isinstance(value, str) else f"{value:.{digits}f}"
                        for value, digits in zip(row[3:6], (4, 4, 3))] + row[6:] for row in table]
    save("umap_quality", "UMAP quality: quorix tl.umap vs umap-learn on the same graph", HEADERS, table,
         "Sample of 10,000 cells; trustworthiness at k = 15 against the PCA space, share of the 15 nearest PCA "
         "neighbours kept among the 15 nearest in the layout, silhouette of the known types. umap-learn 0.5 as "
         "sc.tl.umap calls it (simplicial_set_embedding, default epochs, random_state 0). Bounds: trustworthiness at "
         "least umap-learn's - 0.01, kNN kept within 0.02, silhouette at least umap-learn's - 0.02.")


START = r'''
import sys
import numpy as np, scipy.sparse as sp
from quorix.tl._umap import _start
z = np.load(sys.argv[1])
n = int(z["n"])
graph = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(n, n))
np.save(sys.argv[2], _start("spectral", graph, n, 2, np.random.default_rng(0), None, None, 2)[0])
'''

if __name__ == "__main__":
    main()
