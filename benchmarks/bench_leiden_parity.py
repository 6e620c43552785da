"""The job's clusters against scanpy's, with the two halves crossed: quorix's Leiden and scanpy's
(igraph with 2 iterations, as scanpy recommends, and leidenalg until stable, scanpy 1.11's default
flavour) each on quorix's graph (the job's recipe and pp.neighbors) and on scanpy's (its tutorial
steps with scale(max_value=10), sc.pp.neighbors with its default n_neighbors of 15), at the job's
resolutions. Every partition is scored on the graph it was found on with the same quality (the
modularity with resolution r that both optimise), so that a finer partition shows whether it is
a better one.

    python bench_leiden_parity.py [--cells 300000] [--flavors igraph,leidenalg] [--threads 2]

scanpy runs in the Python of QUORIX_PEERS_PYTHON (default: this one). leidenalg takes minutes per
resolution at 300,000 cells.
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

HERE = Path(__file__).resolve().parent
RESOLUTIONS = (0.25, 0.5, 1.0, 1.5, 2.0)


def quality(graph: sp.csr_matrix, labels: np.ndarray, resolution: float) -> float:
    """Modularity with a resolution: (internal weight - r * sum of squared community degrees / 2m)
    / 2m, every edge stored in both rows (leidenalg's RBConfiguration, igraph's "modularity")."""
    coo = graph.tocoo()
    two_m = float(coo.data.astype(np.float64).sum())
    labels = np.asarray(labels, np.int64)
    internal = float(coo.data[labels[coo.row] == labels[coo.col]].astype(np.float64).sum())
    degrees = np.bincount(labels, weights=np.asarray(graph.sum(axis=1), np.float64).ravel())
    return (internal - resolution * float(degrees @ degrees) / two_m) / two_m


def load_graph(path: Path) -> tuple[sp.csr_matrix, np.ndarray]:
    z = np.load(path, allow_pickle=True)
    n = z["indptr"].size - 1
    return sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(n, n)), z["types"]


def save_graph(path: Path, graph: sp.csr_matrix, types: np.ndarray) -> None:
    graph = graph.tocsr()
    np.savez(path, data=graph.data.astype(np.float32), indices=graph.indices, indptr=graph.indptr,
             types=np.asarray(types, dtype=str))


# ---- the scanpy side, run in the peers' Python ----

def scanpy_graph(path: str, out: str) -> None:
    import scanpy as sc
    adata = sc.read_h5ad(path)
    sc.pp.filter_cells(adata, min_genes=200)
    sc.pp.filter_cells(adata, min_counts=500)
    sc.pp.filter_genes(adata, min_cells=3)
    sc.pp.normalize_total(adata, target_sum=1e4)
    sc.pp.log1p(adata)
    sc.pp.highly_variable_genes(adata, n_top_genes=1000)
    adata = adata[:, adata.var["highly_variable"]].copy()
    sc.pp.scale(adata, max_value=10)
    sc.pp.pca(adata, n_comps=50)
    sc.pp.neighbors(adata, n_pcs=50)
    save_graph(Path(out), adata.obsp["connectivities"], adata.obs["cell_type"].astype(str).to_numpy())


def scanpy_leiden(graph_path: str, flavor: str) -> None:
    import warnings

    import anndata
    import scanpy as sc
    from sklearn.metrics import adjusted_rand_score
    warnings.filterwarnings("ignore")
    graph, types = load_graph(Path(graph_path))
    adata = anndata.AnnData(obs={"cell": np.arange(graph.shape[0])})
    options = dict(flavor="igraph", n_iterations=2, directed=False) if flavor == "igraph" else dict(flavor="leidenalg")
    for r in RESOLUTIONS:
        sc.tl.leiden(adata, resolution=r, adjacency=graph, key_added="l", random_state=0, **options)
        labels = adata.obs["l"].astype(int).to_numpy()
        print(json.dumps({"resolution": r, "clusters": int(labels.max() + 1),
                          "ari": float(adjusted_rand_score(types, labels)), "quality": quality(graph, labels, r)}),
              flush=True)


# ---- the driver ----

def quorix_graph(path: Path, out: Path, threads: int) -> None:
    import quorix as qx
    adata = qx.read_h5ad(path, num_threads=threads)
    qx.pp.recipe_clustering(adata, random_state=0, num_threads=threads)
    qx.pp.neighbors(adata, n_neighbors=15, random_state=0, num_threads=threads)
    save_graph(out, adata.obsp["connectivities"], adata.obs["cell_type"].astype(str).to_numpy())


def quorix_leiden(graph_path: Path, threads: int, n_iterations: int) -> list[dict]:
    import quorix as qx
    from quorix.metrics import adjusted_rand_index
    graph, types = load_graph(graph_path)
    clusters = qx.tl.leiden(graph, resolution=list(RESOLUTIONS), n_iterations=n_iterations, random_state=0,
                            num_threads=threads)
    return [{"resolution": r, "clusters": int(clusters.num_clusters[i]),
             "ari": float(adjusted_rand_index(types, clusters.labels[i])),
             "quality": quality(graph, clusters.labels[i], r)} for i, r in enumerate(RESOLUTIONS)]


def main() -> None:
    if sys.argv[1:2] == ["--scanpy-graph"]:
        return scanpy_graph(*sys.argv[2:4])
    if sys.argv[1:2] == ["--scanpy-leiden"]:
        return scanpy_leiden(*sys.argv[2:4])
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--flavors", default="igraph,leidenalg")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    from bench_job import pinned, synthetic_file
    from common import save

    peers = os.environ.get("QUORIX_PEERS_PYTHON", sys.executable)
    path = synthetic_file(args.cells)
    found: dict[tuple[str, str], list[dict]] = {}
    with tempfile.TemporaryDirectory() as folder:
        graphs = {"quorix": Path(folder) / "quorix.npz", "scanpy": Path(folder) / "scanpy.npz"}
        quorix_graph(path, graphs["quorix"], args.threads)
        subprocess.run([*pinned(args.threads), peers, __file__, "--scanpy-graph", str(path), str(graphs["scanpy"])],
                       check=True)
        for name, graph in graphs.items():
            found[name, "quorix (the job's: 2 iterations)"] = quorix_leiden(graph, args.threads, 2)
            found[name, "quorix until stable"] = quorix_leiden(graph, args.threads, -1)
            for flavor in args.flavors.split(","):
                done = subprocess.run([*pinned(1), peers, __file__, "--scanpy-leiden", str(graph), flavor],
                                      check=True, capture_output=True, text=True)
                label = "scanpy igraph, 2 iterations" if flavor == "igraph" else "scanpy leidenalg (default)"
                found[name, label] = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    rows = []
    for (graph, who), results in found.items():
        rows.append([f"{graph}'s graph", who, *(f"{x['clusters']} / {x['ari']:.4f} / {x['quality']:.6f}"
                                                for x in results)])
    save("leiden_parity", f"Clusters of the job's recipe against scanpy's, the graphs and the Leiden crossed "
         f"({args.cells:,} cells)", ["graph", "Leiden", *(f"resolution {r:g}" for r in RESOLUTIONS)], rows,
         f"Each cell: clusters / ARI against the known types / quality (modularity at that resolution, on that "
         f"graph). quorix's graph: the job's recipe (exact PCA of 1,000 genes scaled and clipped at 10) and "
         f"pp.neighbors(n_neighbors=15); scanpy's: its tutorial steps, scale(max_value=10), pca(50), "
         f"neighbors() with its defaults. quorix's Leiden folds no small clusters here (min_cluster_size 1); "
         f"scanpy's with random_state 0. {args.threads} threads for the graphs, one for scanpy's Leiden.")


if __name__ == "__main__":
    main()
