"""The block-by-block steps on a local Dask cluster of two worker processes, against the same steps
run in memory on the whole file; a worker killed mid-run; the job with --scheduler."""

import os
import signal

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("dask.distributed")
pytest.importorskip("anndata")

import quorix  # noqa: E402
from conftest import SANITIZED  # noqa: E402
from quorix import _data, datasets, distributed, pp  # noqa: E402
from quorix.pp import _dask, _qc  # noqa: E402

if SANITIZED:
    # Only Python here, over kernels the other tests run under the sanitizers; the preloaded
    # runtime would follow every worker process the cluster spawns.
    pytest.skip("the cluster's worker processes are not run under the sanitizers", allow_module_level=True)

# A wedged cluster must fail the test, not hold up CI; the fixtures then close the cluster.
pytestmark = pytest.mark.timeout(300, method="signal")

NUM_TOP_GENES, NUM_COMPONENTS = 300, 10
# About 210 stored values per cell: blocks of some 470 cells, 9 blocks over the file.
BLOCK_VALUES = 100_000
# The PCA's sums over cells (the moments and the Gram matrix) are added in another order (per
# block, then across blocks) than on one machine: the coordinates agree to this share of each
# component's largest coordinate.
PCA_TOLERANCE = 1e-4


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    return datasets.synthetic_h5ad(tmp_path_factory.mktemp("distributed") / "cells.h5ad", 4_000, num_genes=600,
                                   seed=1)


@pytest.fixture(scope="module")
def in_memory(path):
    data = quorix.read_h5ad(path, elements=["X", "obs", "var"])
    data.X = _data.csr_of(data.X)
    quality = _qc.qc_arrays(data.X, {"mt": np.asarray(data.var_names.str.startswith("MT-"))}, None, 1)
    report = pp.recipe_clustering(data, n_top_genes=NUM_TOP_GENES, n_comps=NUM_COMPONENTS)
    return quality, report.keep_cells, report.keep_genes, data


@pytest.fixture(scope="module")
def client():
    with distributed.connect("local", num_workers=2, memory_limit="1GiB") as client:
        yield client


def _preprocess(path, client, **options):
    return distributed.preprocess(path, scheduler=client, n_top_genes=NUM_TOP_GENES, n_comps=NUM_COMPONENTS,
                                  block_values=BLOCK_VALUES, **options)


@pytest.fixture(scope="module")
def on_cluster(path, client):
    return _preprocess(path, client)


def test_per_block_steps_equal_the_in_memory_steps(path, client, in_memory, on_cluster):
    quality, keep_cells, keep_genes, data = in_memory
    result = on_cluster
    assert len(result.blocks) >= 8
    # Per cell and per gene, from integer counts: exact whatever the order of the sums.
    for name in ("n_genes", "totals", "n_cells", "gene_totals"):
        np.testing.assert_array_equal(getattr(result.figures, name), getattr(quality, name), err_msg=name)
    np.testing.assert_array_equal(result.figures.qc_totals["mt"], quality.qc_totals["mt"])
    np.testing.assert_array_equal(result.quality.keep_cells, keep_cells)
    np.testing.assert_array_equal(result.quality.keep_genes, keep_genes)
    assert list(result.data.obs_names) == list(data.obs_names)
    assert list(result.data.var_names) == list(data.var_names)
    assert list(result.data.obs.columns) == list(data.obs.columns)
    assert list(result.data.var.columns) == list(data.var.columns)
    for frame in ("obs", "var"):
        for column in getattr(data, frame).columns:
            ours, theirs = getattr(result.data, frame)[column], getattr(data, frame)[column]
            if column not in ("means", "dispersions", "dispersions_norm"):
                assert (ours == theirs).all(), column

    # Filtered and normalised rows, block by block in the workers: bit for bit.
    blocks = [client.submit(_dask.prepared, _dask.Block(os.fspath(path), start, stop, 1),
                            keep_cells[start:stop], keep_genes, 1e4) for start, stop in result.blocks]
    normalised = sp.vstack(client.gather(blocks), format="csr")
    np.testing.assert_array_equal(normalised.indptr, data.X.indptr)
    np.testing.assert_array_equal(normalised.indices, data.X.indices)
    np.testing.assert_array_equal(normalised.data, data.X.data)

    # Gene moments of non-integer values, summed in another order: to rounding.
    np.testing.assert_array_equal(result.data.var["highly_variable"], data.var["highly_variable"])
    for column in ("means", "dispersions", "dispersions_norm"):
        np.testing.assert_allclose(result.data.var[column], data.var[column], rtol=1e-12, atol=1e-12, err_msg=column)

    expected, points = data.obsm["X_pca"], result.data.obsm["X_pca"]
    assert points.shape == expected.shape and points.dtype == np.float32
    error = np.abs(points - expected).max(axis=0) / np.abs(expected).max(axis=0)
    assert error.max() < PCA_TOLERANCE, error
    np.testing.assert_allclose(result.data.uns["pca"]["variance_ratio"], data.uns["pca"]["variance_ratio"],
                               rtol=1e-5)


def test_kept_blocks_give_the_same_result(path, client, on_cluster):
    kept = _preprocess(path, client, keep_blocks=True)
    np.testing.assert_array_equal(kept.data.obsm["X_pca"], on_cluster.data.obsm["X_pca"])


def test_a_killed_worker_is_replaced_and_the_result_unchanged(path, client, on_cluster, tmp_path):
    from dask.distributed import WorkerPlugin

    marker = str(tmp_path / "killed")

    class KillOnce(WorkerPlugin):
        """Ends its worker's process the first time it starts one of the PCA's block Gram products."""

        def transition(self, key, start, finish, **kwargs):
            if finish == "executing" and str(key).startswith("quorix-covariance-3-") and not os.path.exists(marker):
                open(marker, "w").close()
                os.kill(os.getpid(), signal.SIGKILL)

    before = set(client.run(os.getpid).values())
    client.register_plugin(KillOnce(), name="kill-once")
    try:
        again = _preprocess(path, client)
    finally:
        client.unregister_worker_plugin("kill-once")
    assert os.path.exists(marker)
    client.wait_for_workers(2, timeout=60)
    assert set(client.run(os.getpid).values()) != before
    np.testing.assert_array_equal(again.data.obsm["X_pca"], on_cluster.data.obsm["X_pca"])
    np.testing.assert_array_equal(again.figures.totals, on_cluster.figures.totals)


def test_job_runs_on_a_scheduler_address(path, client, tmp_path):
    from quorix import job

    result = job.run(os.fspath(path), tmp_path, num_threads=1, scheduler=client.scheduler.address,
                     settings=job.JobSettings(n_top_genes=NUM_TOP_GENES, n_pcs=NUM_COMPONENTS,
                                              embedding_cells=500, embedding_method="quorix"),
                     stream=open(os.devnull, "w"))
    assert result.data.obsm["X_pca"].shape == (result.data.n_obs, NUM_COMPONENTS)
    assert min(result.adjusted_rand_indices) > 0.99
    assert "quality control" in result.timings and "reading" not in result.timings


def test_a_file_without_counts_stops_after_quality_control(tmp_path, client):
    import anndata

    path = tmp_path / "normalised.h5ad"
    anndata.AnnData(X=sp.random(300, 50, density=0.5, format="csr", dtype=np.float32, random_state=0)).write_h5ad(path)
    with pytest.raises(ValueError, match=r"X holds non-integer values \(normalised or log-transformed data\?\), not counts"):
        distributed.preprocess(path, scheduler=client, require_counts=True, min_genes=1, min_counts=0)


@pytest.mark.parametrize("indptr, budget, blocks", [
    ([0, 2, 4, 6, 8], 4, [(0, 2), (2, 4)]),
    ([0, 2, 4, 6, 8], 5, [(0, 2), (2, 4)]),
    ([0, 10, 11, 12], 4, [(0, 1), (1, 3)]),   # a row beyond the budget is a block of its own
    ([0, 0, 0, 3], 3, [(0, 3)]),              # empty rows cost nothing
    ([0], 4, []),
])
def test_row_blocks(indptr, budget, blocks):
    assert distributed.row_blocks(np.array(indptr, np.int64), budget) == blocks


def test_refusals(tmp_path):
    import anndata

    csc = tmp_path / "csc.h5ad"
    anndata.AnnData(X=sp.random(20, 10, density=0.5, format="csc", dtype=np.float32)).write_h5ad(csc)
    with pytest.raises(quorix.H5adError, match="reading in blocks of cells needs a CSR matrix"):
        distributed.preprocess(csc, scheduler="tcp://127.0.0.1:1")
    with pytest.raises(FileNotFoundError):
        distributed.preprocess(tmp_path / "missing.h5ad")
    with pytest.raises(ValueError, match="block_values must be at least 1"):
        distributed.row_blocks(np.zeros(3, np.int64), 0)
