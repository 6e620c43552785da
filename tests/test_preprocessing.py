"""quorix.pp on AnnData and plain matrices, against NumPy/pandas transcriptions of what scanpy
computes, with scanpy's output keys and in-place behaviour."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")

import quorix as qx  # noqa: E402
from quorix import pp  # noqa: E402


def make_adata(layout="csr"):
    rng = np.random.default_rng(0)
    counts = rng.poisson(rng.gamma(0.5, 2.0, 60), (400, 60)).astype(np.float32)
    counts[:, 50:] *= rng.random((400, 1)) < 0.5  # genes 50.. vary between two groups of cells
    counts[7] = 0  # a cell without counts
    X = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "dense": np.array}[layout](counts)
    var = pd.DataFrame({"mt": np.arange(60) < 5}, index=[f"MT-{g}" if g < 5 else f"gene{g}" for g in range(60)])
    return anndata.AnnData(X=X, obs=pd.DataFrame(index=[f"c{i}" for i in range(400)]), var=var,
                           obsm={"x": rng.random((400, 3))}, layers={"counts": sp.csr_matrix(counts)})


@pytest.fixture
def adata():
    return make_adata()


def dense(adata):
    X = adata.X
    return (X.toarray() if sp.issparse(X) else np.asarray(X)).astype(np.float64)


@pytest.mark.parametrize("layout", ["csr", "csc", "dense"])
def test_qc_metrics_columns_and_values(layout):
    adata = make_adata(layout)
    counts = dense(adata)
    obs, var = pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=(5, 60), num_threads=2)
    assert list(obs.columns) == ["n_genes_by_counts", "log1p_n_genes_by_counts", "total_counts", "log1p_total_counts",
                                 "pct_counts_in_top_5_genes", "pct_counts_in_top_60_genes", "total_counts_mt",
                                 "log1p_total_counts_mt", "pct_counts_mt"]
    assert list(var.columns) == ["n_cells_by_counts", "mean_counts", "log1p_mean_counts", "pct_dropout_by_counts",
                                 "total_counts", "log1p_total_counts"]
    totals = counts.sum(axis=1)
    np.testing.assert_array_equal(obs["n_genes_by_counts"], (counts > 0).sum(axis=1))
    np.testing.assert_array_equal(obs["total_counts"], totals)
    with np.errstate(invalid="ignore"):
        top5 = 100 * np.sort(counts, axis=1)[:, ::-1][:, :5].sum(axis=1) / totals
        mt = 100 * counts[:, :5].sum(axis=1) / totals
    np.testing.assert_allclose(obs["pct_counts_in_top_5_genes"], top5)
    np.testing.assert_allclose(obs["pct_counts_in_top_60_genes"], np.where(totals > 0, 100, np.nan))
    np.testing.assert_allclose(obs["pct_counts_mt"], mt)
    np.testing.assert_allclose(var["mean_counts"], counts.mean(axis=0))
    np.testing.assert_allclose(var["pct_dropout_by_counts"], 100 * (counts == 0).mean(axis=0))
    assert "n_genes_by_counts" not in adata.obs  # inplace=False by default, as in scanpy
    pp.calculate_qc_metrics(adata, qc_vars="mt", percent_top=None, inplace=True, log1p=False)
    assert list(adata.obs.columns) == ["n_genes_by_counts", "total_counts", "total_counts_mt", "pct_counts_mt"]


def test_filters_work_in_place_one_threshold_per_call(adata):
    counts = dense(adata)
    genes_per_cell, totals = (counts > 0).sum(axis=1), counts.sum(axis=1)
    adata.obs["group"] = np.arange(400) % 3
    assert pp.filter_cells(adata, min_genes=20) is None
    kept = genes_per_cell >= 20
    assert list(adata.obs_names) == [f"c{i}" for i in np.flatnonzero(kept)]
    np.testing.assert_array_equal(adata.obs["n_genes"], genes_per_cell[kept])
    np.testing.assert_array_equal(adata.X.toarray(), counts[kept])
    np.testing.assert_array_equal(adata.layers["counts"].toarray(), counts[kept])
    np.testing.assert_array_equal(adata.obsm["x"].shape, (kept.sum(), 3))
    assert list(adata.obs["group"]) == list((np.arange(400) % 3)[kept])

    copied = pp.filter_genes(adata, max_counts=float(np.median(counts[kept].sum(axis=0))), copy=True)
    assert copied is not adata and copied.n_vars == 30 and adata.n_vars == 60 and "n_counts" in copied.var
    mask, number = pp.filter_cells(sp.csr_matrix(counts), max_counts=float(np.median(totals)))
    np.testing.assert_array_equal(mask, totals <= np.median(totals))
    np.testing.assert_array_equal(number, totals)
    mask, number = pp.filter_genes(adata, min_cells=150, inplace=False)
    assert adata.n_vars == 60 and number.dtype == np.int64


def test_normalize_total_and_log1p(adata):
    counts = dense(adata)
    adata.X = adata.X.astype(np.int64)  # integer counts become float32
    pp.normalize_total(adata, target_sum=100, key_added="norm")
    assert adata.X.dtype == np.float32
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = np.nan_to_num(counts / counts.sum(axis=1, keepdims=True) * 100)
    np.testing.assert_allclose(adata.X.toarray(), expected, rtol=1e-5)
    np.testing.assert_array_equal(adata.obs["norm"], counts.sum(axis=1))
    pp.log1p(adata, base=2)
    assert adata.uns["log1p"] == {"base": 2}
    np.testing.assert_allclose(adata.X.toarray(), np.log1p(expected) / np.log(2), rtol=1e-5)
    layer = adata.layers["counts"]
    pp.log1p(adata, layer="counts")
    assert adata.layers["counts"] is layer  # float32 CSR: changed where it is

    # Defaults: the median total; the highly expressed genes left out of the totals.
    other = make_adata("dense")
    result = pp.normalize_total(other, exclude_highly_expressed=True, max_fraction=0.2, inplace=False)
    totals = counts.sum(axis=1)
    high = (counts > 0.2 * totals[:, None]).any(axis=0)
    used = counts[:, ~high].sum(axis=1)
    np.testing.assert_array_equal(result["norm_factor"], used)
    target = np.median(used[used > 0])
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(result["X"], np.nan_to_num(counts / used[:, None]) * target, rtol=1e-5)
    np.testing.assert_array_equal(other.X, counts)  # inplace=False leaves it as it was


@pytest.mark.parametrize("layout", ["csr", "csc", "dense"])
def test_normalize_takes_every_layout(layout):
    adata, reference = make_adata(layout), make_adata()
    pp.normalize_total(adata, target_sum=1e4)
    pp.log1p(adata)
    pp.normalize_total(reference, target_sum=1e4, log1p=True)
    np.testing.assert_allclose(dense(adata), dense(reference), rtol=1e-6)


def seurat_reference(X, n_top_genes, n_bins=20):
    """scanpy's seurat flavour transcribed with pandas, on dense data."""
    values = np.expm1(X)
    mean, var = values.mean(axis=0), values.var(axis=0, ddof=1)
    mean[mean == 0] = 1e-12
    dispersion = var / mean
    dispersion[dispersion == 0] = np.nan
    dispersion, mean = np.log(dispersion), np.log1p(mean)
    frame = pd.DataFrame({"m": mean, "d": dispersion, "bin": pd.cut(mean, bins=n_bins)})
    stats = frame.groupby("bin", observed=True)["d"].agg(["mean", "std"])
    centre, spread = stats["mean"].loc[frame["bin"]].to_numpy(), stats["std"].loc[frame["bin"]].to_numpy()
    lone = np.isnan(spread)
    spread[lone], centre[lone] = dispersion[lone], 0
    normalised = (dispersion - centre) / spread
    cut = np.sort(normalised[~np.isnan(normalised)])[::-1][n_top_genes - 1]
    return np.nan_to_num(normalised, nan=-np.inf) >= cut, mean, dispersion, normalised


def test_highly_variable_genes_seurat_as_scanpy(adata):
    pp.normalize_total(adata, log1p=True)
    pp.highly_variable_genes(adata, n_top_genes=10, n_bins=5)
    chosen, mean, dispersion, normalised = seurat_reference(dense(adata), 10, 5)
    np.testing.assert_array_equal(adata.var["highly_variable"], chosen)
    np.testing.assert_allclose(adata.var["means"], mean, rtol=1e-6)
    np.testing.assert_allclose(adata.var["dispersions"], dispersion, rtol=1e-5)
    np.testing.assert_allclose(adata.var["dispersions_norm"], normalised, rtol=1e-4, atol=1e-5)
    assert adata.uns["hvg"] == {"flavor": "seurat"} and adata.var["highly_variable"][50:].sum() >= 6


def test_highly_variable_genes_options(adata):
    pp.normalize_total(adata, log1p=True)
    frame = pp.highly_variable_genes(adata, flavor="cell_ranger", n_top_genes=12, inplace=False)
    assert frame["highly_variable"].sum() == 12 and "highly_variable" not in adata.var
    cut = pp.highly_variable_genes(adata, min_mean=0.1, max_mean=2, min_disp=0.2, inplace=False)
    filled = np.nan_to_num(cut["dispersions_norm"])
    np.testing.assert_array_equal(cut["highly_variable"], (cut["means"] > 0.1) & (cut["means"] < 2) & (filled > 0.2))
    adata.obs["batch"] = pd.Categorical(np.arange(400) % 2)
    pp.highly_variable_genes(adata, n_top_genes=10, batch_key="batch")
    assert adata.var["highly_variable"].sum() == 10
    assert adata.var["highly_variable_nbatches"].max() == 2
    np.testing.assert_array_equal(adata.var["highly_variable_intersection"], adata.var["highly_variable_nbatches"] == 2)
    chosen = pp.highly_variable_genes(adata, n_top_genes=10, inplace=False)["highly_variable"]
    assert chosen.sum() >= 10  # genes tied at the cut-off all count, as in scanpy
    pp.highly_variable_genes(adata, n_top_genes=10, subset=True)
    assert list(adata.var_names) == list(chosen.index[chosen])


def test_highly_variable_genes_seurat_v3_on_counts(adata):
    counts = dense(adata)
    frame = pp.highly_variable_genes(adata, flavor="seurat_v3", n_top_genes=10, inplace=False)
    assert list(frame.columns) == ["highly_variable", "highly_variable_rank", "means", "variances", "variances_norm"]
    # The standardised variance of the counts clipped at sqrt(cells) fitted standard deviations.
    n, mean, variance = counts.shape[0], counts.mean(axis=0), counts.var(axis=0, ddof=1)
    from quorix.pp._loess import loess_fit

    fitted, varying = np.zeros(60), variance > 0
    fitted[varying] = loess_fit(np.log10(mean[varying]), np.log10(variance[varying]), span=0.3)
    spread = np.sqrt(10**fitted)
    clipped = np.minimum(counts, spread * np.sqrt(n) + mean)
    expected = ((clipped - mean) ** 2).sum(axis=0) / ((n - 1) * spread**2)
    np.testing.assert_allclose(frame["variances_norm"], expected, rtol=1e-6)
    top = np.argsort(-expected, kind="stable")[:10]
    assert set(np.flatnonzero(frame["highly_variable"])) == set(top)
    np.testing.assert_array_equal(frame["highly_variable_rank"].to_numpy()[top], np.arange(10))
    adata.obs["batch"] = pd.Categorical(np.arange(400) % 2)
    pp.highly_variable_genes(adata, flavor="seurat_v3", n_top_genes=10, batch_key="batch")
    assert adata.var["highly_variable"].sum() == 10 and adata.var["highly_variable_nbatches"].max() == 2
    pp.normalize_total(adata, log1p=True)
    with pytest.raises(ValueError, match="expects raw counts"):
        pp.highly_variable_genes(adata, flavor="seurat_v3", n_top_genes=10)


def test_loess_fits_a_quadratic_exactly_and_follows_a_curve():
    from quorix.pp._loess import loess_fit

    x = np.linspace(-3, 3, 400)
    np.testing.assert_allclose(loess_fit(x, 2 * x**2 - x + 1), 2 * x**2 - x + 1, atol=1e-8)
    noisy = np.sin(x) + np.random.default_rng(0).normal(scale=0.1, size=x.size)
    assert np.abs(loess_fit(x[::-1], noisy[::-1], span=0.3)[::-1] - np.sin(x)).max() < 0.1


@pytest.mark.parametrize("zero_center, max_value", [(True, None), (True, 1.5), (False, 2.0)])
def test_scale(adata, zero_center, max_value):
    pp.normalize_total(adata, log1p=True)
    X = dense(adata)
    std = X.std(axis=0, ddof=1)
    std[std == 0] = 1
    expected = ((X - X.mean(axis=0)) if zero_center else X) / std
    if max_value:
        expected = np.clip(expected, -max_value if zero_center else None, max_value)
    pp.scale(adata, zero_center=zero_center, max_value=max_value)
    assert sp.issparse(adata.X) == (not zero_center)  # sparse stays sparse without centring
    np.testing.assert_allclose(dense(adata), expected, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(adata.var["std"], std, rtol=1e-6)


def four_groups():
    # Four groups of cells with their own profiles: well-separated leading singular values.
    rng = np.random.default_rng(5)
    profiles = rng.gamma(0.5, 2.0, (4, 60)) * (1 + 4 * (rng.random((4, 60)) < 0.2))
    counts = rng.poisson(profiles[rng.integers(0, 4, 400)]).astype(np.float32)
    counts[:3, 0] = 300  # outliers that the clip at max_value cuts
    adata = anndata.AnnData(X=sp.csr_matrix(counts))
    pp.normalize_total(adata, log1p=True)
    return adata


def leading_svd(X, n):
    centred = X - X.mean(axis=0)
    _, singular, vt = np.linalg.svd(centred, full_matrices=False)
    return singular[:n], vt[:n], (centred**2).sum() / (X.shape[0] - 1)


def test_pca_matches_dense_svd():
    adata = four_groups()
    singular, vt, total = leading_svd(dense(adata), 3)
    pp.pca(adata, 5, n_power_iter=6, num_threads=2)
    points = adata.obsm["X_pca"]
    assert points.shape == (400, 5) and points.dtype == np.float32 and adata.varm["PCs"].shape == (60, 5)
    assert adata.uns["pca"]["params"] == {"zero_center": True, "use_highly_variable": False, "mask_var": None}
    for c in range(3):  # the leading components, up to sign
        assert abs(np.dot(adata.varm["PCs"][:, c], vt[c])) > 0.999
    np.testing.assert_allclose(adata.uns["pca"]["variance"][:3], singular**2 / 399, rtol=1e-3)
    np.testing.assert_allclose(adata.uns["pca"]["variance_ratio"][:3], singular**2 / 399 / total, rtol=1e-3)
    np.testing.assert_allclose(np.linalg.norm(points, axis=0)[:3], singular, rtol=1e-3)
    # The same from the dense matrix and from a plain CSC matrix.
    for X in (adata.X.toarray(), adata.X.tocsc()):
        np.testing.assert_allclose(pp.pca(X, n_comps=5, n_power_iter=6)[:, :3], points[:, :3], rtol=1e-3, atol=1e-3)
    # Restricted to the highly variable genes: unused genes get zero loadings.
    pp.highly_variable_genes(adata, n_top_genes=20)
    pp.pca(adata, key_added="hv")
    assert adata.obsm["hv"].shape == (400, 19)  # n_comps None: one less than the 20 genes
    assert not adata.varm["hv"][~adata.var["highly_variable"].to_numpy()].any()
    assert adata.uns["hv"]["params"]["mask_var"] == "highly_variable"


def test_pca_is_exact_down_to_the_noise_components():
    # Pure noise: the trailing components' variances lie within a few percent of each other, where
    # a randomised SVD finds other directions (and the neighbour graph follows them).
    rng = np.random.default_rng(3)
    X = sp.random(3000, 80, density=0.3, format="csr", dtype=np.float32, random_state=rng)
    X.data = rng.gamma(2.0, 1.0, X.nnz).astype(np.float32)
    centred = X.toarray().astype(np.float64) - X.toarray().mean(axis=0)
    _, singular, vt = np.linalg.svd(centred, full_matrices=False)
    assert singular[29] / singular[30] < 1.02  # no gap where the components end
    for solver in (None, "arpack"):
        points, components, _, variance = pp.pca(X, 30, svd_solver=solver, return_info=True)
        np.testing.assert_allclose(np.abs(np.sum(components * vt[:30], axis=1)), 1, atol=1e-4)
        np.testing.assert_allclose(variance, singular[:30] ** 2 / 2999, rtol=1e-5)
        np.testing.assert_allclose(np.abs(points), np.abs(centred @ vt[:30].T), rtol=1e-3, atol=1e-3)
    # The same bits on any team; the randomised SVD only on request, and it misses these directions.
    teams = [pp.pca(X, 30, num_threads=n) for n in (1, 3, 7)]
    assert all(np.array_equal(teams[0], other) for other in teams[1:])
    randomised = pp.pca(X, 30, svd_solver="randomized", return_info=True)[1]
    assert np.abs(np.sum(randomised * vt[:30], axis=1)).min() < 0.99


def test_pca_implicit_scaling_equals_scale_then_pca():
    adata = four_groups()
    explicit = adata.copy()
    pp.scale(explicit, max_value=4)  # the clip reaches the outliers, not the zeros
    pp.pca(explicit, 4, n_power_iter=8)
    pp.pca(adata, 4, scale=True, max_value=4, n_power_iter=8)
    assert sp.issparse(adata.X)  # X stays as it was
    for c in range(4):
        a, b = adata.obsm["X_pca"][:, c], explicit.obsm["X_pca"][:, c]
        assert abs(np.dot(a, b)) / np.linalg.norm(a) / np.linalg.norm(b) > 0.9999
    np.testing.assert_allclose(adata.uns["pca"]["variance_ratio"], explicit.uns["pca"]["variance_ratio"], rtol=1e-3)


def test_recipe_runs_the_tutorial_steps(adata):
    report = pp.recipe_clustering(adata, min_genes=20, min_counts=10, min_cells=5, n_top_genes=20, n_comps=5)
    assert report.removed_cells["min_genes 20"] == int(((dense(make_adata()) > 0).sum(axis=1) < 20).sum())
    assert adata.n_obs == int(report.keep_cells.sum()) and adata.obsm["X_pca"].shape == (adata.n_obs, 5)
    assert adata.uns["log1p"] == {"base": None} and adata.uns["pca"]["params"]["max_value"] == 10
    assert "pct_counts_mt" in adata.obs and adata.var["highly_variable"].sum() == 20
    with pytest.raises(ValueError, match="pass quality control"):
        pp.recipe_clustering(make_adata(), min_genes=1000)


def test_top_level_namespaces():
    assert qx.pp is pp and qx.tl.leiden.__module__ == "quorix.tl._leiden"


@pytest.mark.parametrize("call, error, message", [
    (lambda a: pp.filter_cells(a, min_genes=-1), ValueError, "min_genes must be a finite number of at least 0, not -1"),
    (lambda a: pp.filter_cells(a, min_genes=3, min_counts=2), ValueError, "Only provide one of the optional"),
    (lambda a: pp.filter_genes(a, min_cells=1.5), ValueError, "min_cells must be a whole number, not 1.5"),
    (lambda a: pp.normalize_total(a, target_sum=0), ValueError, "target_sum must be above 0"),
    (lambda a: pp.pca(a, n_comps=60), ValueError, "n_comps must be between 1 and 59"),
    (lambda a: pp.pca(a, use_highly_variable=True), ValueError, "run highly_variable_genes first"),
    (lambda a: pp.pca(a, svd_solver="magic"), ValueError, "svd_solver must be one of"),
    (lambda a: pp.highly_variable_genes(a, flavor="pearson_residuals"), ValueError, "flavor must be one of"),
    (lambda a: pp.highly_variable_genes(a, flavor="seurat_v3"), ValueError, "flavor='seurat_v3' needs n_top_genes"),
    (lambda a: pp.calculate_qc_metrics(a, qc_vars=["ribo"]), KeyError, "qc_vars: no var column 'ribo'"),
    (lambda a: pp.calculate_qc_metrics(a, num_threads=-1), ValueError, "num_threads must be None or a whole number"),
    (lambda a: pp.subset(a, cells=np.ones(3, bool)), ValueError, "a boolean cells mask must have 400 elements, not 3"),
    (lambda a: pp.subset(a, genes=[60]), IndexError, "genes positions must lie in [-60, 60)"),
    (lambda a: pp.log1p(a, layer="nope"), KeyError, "no layer 'nope'"),
])
def test_user_input_is_checked(adata, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(adata)


@pytest.mark.parametrize("num_threads", [1, 3, 16])
def test_element_passes_in_slices_on_a_team_match_one_pass(monkeypatch, num_threads):
    """Explicit zeros (counted in the one-pass kernel), the clip and the cells' side basis (in slices on a thread pool);
    small slices here, so that every pass spans many of them."""
    from quorix.pp import _chunks, _pca, _qc, _svd

    monkeypatch.setattr(_chunks, "SLICE", 64)
    rng = np.random.default_rng(5)
    X = sp.random(300, 40, density=0.2, format="csr", dtype=np.float32, random_state=rng)
    X.data = np.ceil(X.data * 20)
    X.data[-1] = 0  # one explicit zero, in the last slice only
    figures = _qc.qc_arrays(X, {}, None, num_threads)
    np.testing.assert_array_equal(figures.n_genes, (X.toarray() != 0).sum(axis=1))
    np.testing.assert_array_equal(figures.n_cells, (X.toarray() != 0).sum(axis=0))

    low, high = rng.uniform(0, 5, 40), rng.uniform(5, 15, 40)
    expected = np.clip(X.data, low.astype(np.float32)[X.indices], high.astype(np.float32)[X.indices])
    _pca.clip_stored(X, low, high, num_threads)
    np.testing.assert_array_equal(X.data, expected)

    block = rng.standard_normal((500, 7)).astype(np.float32)
    plain = block.astype(np.float64)
    for _ in range(2):
        plain = plain @ _svd.cholesky_transform(plain.T @ plain)
    np.testing.assert_array_equal(_svd.orthonormal(block, np.float32, num_threads), plain.astype(np.float32))


@pytest.mark.parametrize("names, cells, warns", [
    ("unique", np.arange(400) % 3 != 0, False),        # kept positions ascend: names stay unique, unchecked
    ("unique", np.array([5, 5, 9]), True),             # a repeated cell repeats its name
    ("unique", np.array([9, 5]), False),               # out of order, checked, still unique
    ("repeated", np.arange(400) % 3 != 0, True),       # names that were not unique are checked as before
])
def test_filters_warn_of_repeated_names_as_anndata_does(adata, names, cells, warns):
    import warnings

    if names == "repeated":
        adata.obs_names = [f"c{i // 2}" for i in range(400)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pp._filter.subset_in_place(adata, cells=cells)
    assert any("not unique" in str(w.message) for w in caught) == warns
    expected = np.flatnonzero(cells) if cells.dtype == bool else cells
    assert list(adata.obs_names) == [(f"c{i // 2}" if names == "repeated" else f"c{i}") for i in expected]
