"""The public preprocessing steps on AnnData and on plain matrices, against SciPy/NumPy transcriptions."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")

from quorix import preprocessing as pp  # noqa: E402


@pytest.fixture
def adata():
    rng = np.random.default_rng(0)
    counts = rng.poisson(rng.gamma(0.5, 2.0, 60), (400, 60)).astype(np.float32)
    counts[:, 50:] *= rng.random((400, 1)) < 0.5  # genes 50.. vary between two groups of cells
    counts[7] = 0  # a cell without counts
    var = pd.DataFrame(index=[f"MT-{g}" if g < 5 else f"gene{g}" for g in range(60)])
    return anndata.AnnData(X=sp.csr_matrix(counts), obs=pd.DataFrame(index=[f"c{i}" for i in range(400)]), var=var,
                           obsm={"x": rng.random((400, 3))}, layers={"counts": sp.csr_matrix(counts)})


def test_quality_metrics_land_in_obs_and_var(adata):
    dense = adata.X.toarray().astype(np.float64)
    m = pp.quality_control_metrics(adata, gene_sets={"mt": "MT-", "first": np.arange(60) < 10}, num_threads=2)
    np.testing.assert_array_equal(adata.obs["num_genes"], (dense > 0).sum(axis=1))
    np.testing.assert_array_equal(adata.obs["total_counts"], dense.sum(axis=1))
    with np.errstate(invalid="ignore"):
        expected = np.nan_to_num(100 * dense[:, :5].sum(axis=1) / dense.sum(axis=1))
    np.testing.assert_allclose(adata.obs["percent_mt"], expected)
    assert adata.obs["percent_first"].iloc[7] == 0  # no counts: 0 %, not NaN
    np.testing.assert_array_equal(adata.var["num_cells"], (dense > 0).sum(axis=0))
    np.testing.assert_array_equal(m.gene_counts, dense.sum(axis=0))
    # The same figures from a plain CSR matrix and from a dense integer array.
    for plain in (adata.X, adata.X.toarray().astype(np.int16)):
        again = pp.quality_control_metrics(plain, gene_sets={"first": np.arange(60) < 10})
        np.testing.assert_array_equal(again.total_counts, m.total_counts)
        np.testing.assert_array_equal(again.percent["first"], m.percent["first"])


def test_subset_and_filters_keep_annotations_aligned(adata):
    adata.obs["group"] = np.arange(400) % 3
    cells = np.arange(400) % 2 == 0
    genes = np.r_[3, 0, 59]  # unordered positions: genes keep the file's order
    part = pp.subset(adata, cells=cells, genes=genes, num_threads=3)
    np.testing.assert_array_equal(part.X.toarray(), adata.X.toarray()[cells][:, [0, 3, 59]])
    np.testing.assert_array_equal(part.layers["counts"].toarray(), part.X.toarray())
    assert list(part.var_names) == ["MT-0", "MT-3", "gene59"] and list(part.obs["group"]) == list(adata.obs["group"][cells])
    np.testing.assert_array_equal(part.obsm["x"], adata.obsm["x"][cells])

    totals, nnz = adata.X.toarray().sum(axis=1), (adata.X.toarray() > 0).sum(axis=1)
    kept = pp.filter_cells(adata, min_genes=20, max_counts=float(np.median(totals)))
    assert list(kept.obs_names) == list(adata.obs_names[(nnz >= 20) & (totals <= np.median(totals))])
    kept = pp.filter_genes(adata.X, min_cells=150)
    assert kept.shape == (400, int(((adata.X.toarray() > 0).sum(axis=0) >= 150).sum()))


def test_normalisation_in_place(adata):
    counts = adata.X.toarray().astype(np.float64)
    adata.X = adata.X.astype(np.int64)  # integer counts become float32
    totals = pp.normalize_total(adata, target_sum=100, log1p=True, num_threads=2)
    assert adata.X.dtype == np.float32 and adata.uns["log1p"] == {"base": None}
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = np.log1p(np.nan_to_num(counts / counts.sum(axis=1, keepdims=True) * 100))
    np.testing.assert_allclose(adata.X.toarray(), expected, rtol=1e-5)
    np.testing.assert_array_equal(totals, counts.sum(axis=1))
    layer = adata.layers["counts"]
    pp.log1p(adata, layer="counts")
    assert adata.layers["counts"] is layer  # float32 CSR: changed where it is
    np.testing.assert_allclose(layer.toarray(), np.log1p(counts), rtol=1e-6)


def test_highly_variable_genes_find_the_varying_ones(adata):
    pp.normalize_total(adata, log1p=True)
    mask = pp.highly_variable_genes(adata, num_top_genes=10, num_bins=5)
    assert mask.sum() == 10 and adata.var["highly_variable"].sum() == 10
    assert mask[50:].sum() >= 6  # the planted genes (chance would pick about 2)
    values = np.expm1(adata.X.toarray().astype(np.float64))
    np.testing.assert_allclose(adata.var["means"], np.maximum(values.mean(axis=0), 1e-12), rtol=1e-6)
    np.testing.assert_allclose(np.exp(adata.var["dispersions"]) * adata.var["means"], values.var(axis=0, ddof=1),
                               rtol=1e-5)


def test_pca_matches_dense_svd():
    # Four groups of cells with their own profiles: well-separated leading singular values.
    rng = np.random.default_rng(5)
    profiles = rng.gamma(0.5, 2.0, (4, 60)) * (1 + 4 * (rng.random((4, 60)) < 0.2))
    counts = rng.poisson(profiles[rng.integers(0, 4, 400)]).astype(np.float32)
    adata = anndata.AnnData(X=sp.csr_matrix(counts))
    pp.normalize_total(adata, log1p=True)
    dense = adata.X.toarray().astype(np.float64)
    scaled = (dense - dense.mean(axis=0)) / np.where(dense.std(axis=0, ddof=1) > 0, dense.std(axis=0, ddof=1), 1)
    _, singular, vt = np.linalg.svd(scaled, full_matrices=False)
    points = pp.pca(adata, num_components=5, num_power_iterations=6, num_threads=2)
    assert points.shape == (400, 5) and adata.obsm["X_pca"] is points and adata.varm["PCs"].shape == (60, 5)
    for c in range(3):  # the leading components, up to sign
        assert abs(np.dot(adata.varm["PCs"][:, c], vt[c])) > 0.999
    np.testing.assert_allclose(adata.uns["pca"]["variance"][:3], singular[:3] ** 2 / 399, rtol=1e-3)
    np.testing.assert_allclose(np.linalg.norm(points, axis=0)[:3], singular[:3], rtol=1e-3)
    again = pp.pca(adata.X, num_components=5, num_power_iterations=6, num_threads=1)
    np.testing.assert_allclose(again, points, rtol=1e-3, atol=1e-3)
    # Restricted to the highly variable genes: unused genes get zero loadings.
    pp.highly_variable_genes(adata, num_top_genes=20)
    pp.pca(adata, num_components=5)
    assert not adata.varm["PCs"][~adata.var["highly_variable"].to_numpy()].any()


@pytest.mark.parametrize("call, error, message", [
    (lambda a: pp.filter_cells(a, min_genes=-1), ValueError, "min_genes must be a finite number of at least 0, not -1"),
    (lambda a: pp.filter_genes(a, min_cells=1.5), ValueError, "min_cells must be a whole number, not 1.5"),
    (lambda a: pp.normalize_total(a, target_sum=0), ValueError, "target_sum must be above 0"),
    (lambda a: pp.pca(a, num_components=60), ValueError, "num_components must be between 1 and 59"),
    (lambda a: pp.pca(a, use_highly_variable=True), ValueError, "run highly_variable_genes first"),
    (lambda a: pp.subset(a, cells=np.ones(3, bool)), ValueError, "a boolean cells mask must have 400 elements, not 3"),
    (lambda a: pp.subset(a, genes=[60]), IndexError, "genes positions must lie in [-60, 60)"),
    (lambda a: pp.quality_control_metrics(a, num_threads=-1), ValueError, "num_threads must be None or a whole number"),
    (lambda a: pp.quality_control_metrics(a.X.tocsc()), TypeError, "expected a CSR matrix, not CSC"),
    (lambda a: pp.log1p(a, layer="nope"), KeyError, "no layer 'nope'"),
])
def test_user_input_is_checked(adata, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(adata)
