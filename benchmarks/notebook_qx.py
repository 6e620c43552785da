"""The preprocessing-to-clustering cells of scanpy's clustering tutorial, with ``sc.`` replaced by
``qx.``; bench_notebook.py runs this very text, and the same text with ``qx.`` turned back into
``sc.`` under scanpy, and compares what the two leave behind.

    python notebook_qx.py FILE OUT.npz
"""

import sys
import time

import numpy as np

import quorix as qx

path, out = sys.argv[1], sys.argv[2]
timings = {}
started = time.perf_counter()

adata = qx.read_h5ad(path)
adata.var_names_make_unique()
adata.var["mt"] = adata.var_names.str.startswith("MT-")
qx.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=True, inplace=True)
qx.pp.filter_cells(adata, min_genes=200)
qx.pp.filter_genes(adata, min_cells=3)
timings["quality control"] = time.perf_counter() - started

qx.pp.normalize_total(adata, target_sum=1e4)
qx.pp.log1p(adata)
qx.pp.highly_variable_genes(adata, n_top_genes=2000)
adata.raw = adata
adata = adata[:, adata.var.highly_variable].copy()
qx.pp.scale(adata, max_value=10)
qx.pp.pca(adata, svd_solver="arpack")
timings["normalisation to pca"] = time.perf_counter() - started - sum(timings.values())

qx.pp.neighbors(adata, n_neighbors=10, n_pcs=40)
for resolution in (0.5, 1.0):
    qx.tl.leiden(adata, resolution=resolution, key_added=f"leiden_{resolution:g}", flavor="igraph", n_iterations=2)
timings["neighbors and leiden"] = time.perf_counter() - started - sum(timings.values())

np.savez(out, obs_names=np.asarray(adata.obs_names), var_names=np.asarray(adata.var_names),
         n_genes_by_counts=adata.obs["n_genes_by_counts"].to_numpy(), pct_counts_mt=adata.obs["pct_counts_mt"].to_numpy(),
         X_pca=adata.obsm["X_pca"], variance_ratio=adata.uns["pca"]["variance_ratio"],
         connectivities_nnz=adata.obsp["connectivities"].nnz,
         leiden_05=adata.obs["leiden_0.5"].astype(str).to_numpy(), leiden_1=adata.obs["leiden_1"].astype(str).to_numpy(),
         cell_type=adata.obs["cell_type"].astype(str).to_numpy() if "cell_type" in adata.obs else np.array([]),
         timings=np.array([list(timings.values())]), timing_names=np.array(list(timings)))
