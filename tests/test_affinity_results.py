"""Results depend on the inputs, options and seed only: not on the CPUs the process may use (which
size the BLAS libraries' own teams) nor on num_threads."""

import importlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import RUNNABLE

# The child pins itself before NumPy loads, as taskset would: its BLAS sizes its team at load.
_PIPELINE = r"""
import json, os, sys
cpus, num_threads = json.loads(sys.argv[1])
os.sched_setaffinity(0, cpus)
import hashlib
import anndata
import numpy as np
from quorix import pp, tl
from quorix.synthetic import make_counts

def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()

counts = make_counts(3_000, 400, num_types=6, seed=3)
adata = anndata.AnnData(X=counts.X.astype(np.float32))
pp.normalize_total(adata, num_threads=num_threads)
pp.log1p(adata, num_threads=num_threads)
pp.pca(adata, n_comps=50, num_threads=num_threads)
pca64 = pp.pca(adata.X.toarray().astype(np.float64), n_comps=30, scale=True, num_threads=num_threads)
pp.neighbors(adata, n_neighbors=15, random_state=0, num_threads=num_threads)
tl.umap(adata, random_state=0, num_threads=num_threads)
graph = adata.obsp["connectivities"]
print(json.dumps({"X_pca": digest(adata.obsm["X_pca"], adata.varm["PCs"]), "dense_pca": digest(pca64),
                  "graph": digest(graph.data, graph.indices, graph.indptr), "X_umap": digest(adata.obsm["X_umap"])}))
"""


def _run(cpus: list[int], num_threads: int) -> dict:
    # No team sizes from the environment: the BLAS libraries then size theirs from the CPUs.
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    done = subprocess.run([sys.executable, "-c", _PIPELINE, json.dumps([cpus, num_threads])], capture_output=True,
                          text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_pipeline_is_the_same_on_any_cpus_and_team():
    pytest.importorskip("anndata")
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs 2 CPUs to vary the affinity")
    runs = {"1 CPU, 1 thread": _run(cpus[-1:], 1), "all CPUs, 1 thread": _run(cpus, 1),
            "all CPUs, all threads": _run(cpus, len(cpus)), "2 CPUs, 3 threads": _run(cpus[:2], 3)}
    first = next(iter(runs.values()))
    assert all(run == first for run in runs.values()), runs


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(0, 3, 2), (1, 1, 1), (7, 5, 3), (5_000, 60, 60), (40_000, 20, 7)])
def test_dense_products_match_numpy_on_any_team_and_level(dtype, shape):
    n, k, m = shape
    rng = np.random.default_rng(n + k)
    a, b, g = (rng.standard_normal(s).astype(dtype) for s in ((n, k), (k, m), (n, m)))
    tolerance = 1e-4 if dtype == np.float32 else 1e-10
    results = []
    for level in RUNNABLE:
        matkit = importlib.import_module(f"quorix.{level}.matkit")
        for threads in (1, 3, 8):
            out, gram = np.full((n, m), np.nan, dtype), np.full((k, m), np.nan, dtype)
            matkit.dense_matmul(a, b, out, False, threads)
            matkit.dense_matmul(a, g, gram, True, threads)
            np.testing.assert_allclose(out, a.astype(np.float64) @ b, rtol=tolerance, atol=tolerance * max(k, 1))
            np.testing.assert_allclose(gram, a.T.astype(np.float64) @ g, rtol=tolerance,
                                       atol=tolerance * max(n, 1) ** 0.5 * 4)
            results.append((out.tobytes(), gram.tobytes()))
    assert results.count(results[0]) == len(results)


def test_dense_products_check_shapes(matkit):
    a = np.ones((4, 3))
    with pytest.raises(ValueError, match="shape"):
        matkit.dense_matmul(a, np.ones((2, 2)), np.empty((4, 2)), False, 1)
    with pytest.raises(ValueError, match="shape"):
        matkit.dense_matmul(a, np.ones((4, 2)), np.empty((4, 2)), True, 1)
    with pytest.raises(ValueError, match="overlap"):
        matkit.dense_matmul(a, np.ones((3, 3)), a, False, 1)
