"""The job's steps done the way a scanpy user would, timed step by step; prints one JSON line.

    python scanpy_steps.py FILE RESOLUTIONS [--embed]

Run in whichever environment holds scanpy (bench_job.py chooses it), so that scanpy's pins never
touch quorix's own dependencies.
"""

from __future__ import annotations

import json
import resource
import sys
import time
from importlib import metadata


def main() -> None:
    path, resolutions = sys.argv[1], [float(r) for r in sys.argv[2].split(",")]
    embed = "--embed" in sys.argv[3:]
    timings = {}
    start = time.perf_counter()

    def step(name, call):
        began = time.perf_counter()
        result = call()
        timings[name] = time.perf_counter() - began
        return result

    import scanpy as sc
    from sklearn.metrics import adjusted_rand_score

    adata = step("read_h5ad", lambda: sc.read_h5ad(path))

    def filtering():
        sc.pp.filter_cells(adata, min_genes=200)
        sc.pp.filter_cells(adata, min_counts=500)
        sc.pp.filter_genes(adata, min_cells=3)
    step("filter_cells, filter_genes", filtering)
    step("normalize_total, log1p", lambda: (sc.pp.normalize_total(adata, target_sum=1e4), sc.pp.log1p(adata)))
    step("highly_variable_genes", lambda: sc.pp.highly_variable_genes(adata, n_top_genes=1000))
    adata = adata[:, adata.var["highly_variable"]].copy()
    step("scale", lambda: sc.pp.scale(adata, max_value=10))
    step("pca", lambda: sc.pp.pca(adata, n_comps=50))
    # The job's default: the cell and its 15 nearest others.
    step("neighbors", lambda: sc.pp.neighbors(adata, n_neighbors=16, n_pcs=50))
    for r in resolutions:
        step(f"leiden {r:g}", lambda: sc.tl.leiden(adata, resolution=r, flavor="igraph", n_iterations=2,
                                                 key_added=f"leiden_{r:g}"))
    if embed:
        step("umap", lambda: sc.tl.umap(adata))
    total = time.perf_counter() - start
    known = adata.obs["cell_type"].to_numpy() if "cell_type" in adata.obs else None
    print(json.dumps({
        "total": total, "timings": timings,
        "clusters": [int(adata.obs[f"leiden_{r:g}"].nunique()) for r in resolutions],
        "ari": None if known is None else [float(adjusted_rand_score(known, adata.obs[f"leiden_{r:g}"]))
                                           for r in resolutions],
        "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "versions": {name: metadata.version(name) for name in ("scanpy", "numpy", "scipy")},
    }))


if __name__ == "__main__":
    main()
