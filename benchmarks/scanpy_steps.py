"""The job's steps done the way a scanpy user would, timed step by step; prints one JSON line.

    python scanpy_steps.py FILE RESOLUTIONS [--whole]

--whole adds what the whole job does after the clustering: the marker genes at resolution 1
(Wilcoxon, on the normalised values of every kept gene, kept in adata.raw as the tutorial does),
the UMAP of every cell and results.h5ad (the same content as the job's, gzip).

Run in whichever environment holds scanpy (bench_job.py chooses it), so that scanpy's pins never
touch quorix's own dependencies.
"""

from __future__ import annotations

import json
import os
import resource
import sys
import tempfile
import time
from importlib import metadata


def main() -> None:
    path, resolutions = sys.argv[1], [float(r) for r in sys.argv[2].split(",")]
    whole = "--whole" in sys.argv[3:]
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
    if whole:
        adata.raw = adata  # the normalised values of every kept gene, for the marker genes
    step("highly_variable_genes", lambda: sc.pp.highly_variable_genes(adata, n_top_genes=1000))
    adata = adata[:, adata.var["highly_variable"]].copy()
    step("scale", lambda: sc.pp.scale(adata, max_value=10))
    step("pca", lambda: sc.pp.pca(adata, n_comps=50))
    # scanpy's default n_neighbors (15), as the job's.
    step("neighbors", lambda: sc.pp.neighbors(adata, n_pcs=50))
    for r in resolutions:
        step(f"leiden {r:g}", lambda: sc.tl.leiden(adata, resolution=r, flavor="igraph", n_iterations=2,
                                                 key_added=f"leiden_{r:g}"))
    if whole:
        key = f"leiden_{min(resolutions, key=lambda r: abs(r - 1)):g}"
        step("rank_genes_groups", lambda: sc.tl.rank_genes_groups(adata, key, method="wilcoxon", n_genes=5, pts=True))
        step("umap", lambda: sc.tl.umap(adata))

        def write():
            # What the job writes: the kept cells x every kept gene, normalised, with the results.
            out = adata.raw.to_adata()
            out.obsm, out.obsp, out.uns = dict(adata.obsm), dict(adata.obsp), dict(adata.uns)
            with tempfile.TemporaryDirectory() as folder:
                out.write_h5ad(os.path.join(folder, "results.h5ad"), compression="gzip")
        step("write_h5ad", write)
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
