"""Marker genes: the compiled group statistics against scipy.stats, and rank_genes_groups against
scipy and, where it is installed, scanpy's own function and readers."""

import importlib
import re
import signal

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import special, stats

import interrupts
from conftest import RUNNABLE

from quorix import tl
from quorix.tl._rank_genes_groups import group_statistics

ad = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")


@pytest.fixture
def markers(level):
    return importlib.import_module(f"quorix.{level}.markers")


def kernel_tables(markers, X, labels, num_groups, reference=-1, num_threads=2, ranks=True):
    X = sp.csr_matrix(X)
    genes, slots = X.shape[1], num_groups + 1
    out = {"sums": np.full((genes, slots), np.nan), "sums_of_squares": np.full((genes, slots), np.nan),
           "nonzeros": np.full((genes, slots), -7, np.int64), "group_sizes": np.zeros(slots, np.int64),
           "rank_sums": np.full((genes, slots), np.nan) if ranks else None,
           "tie_sums": np.full((genes, slots), np.nan) if ranks else None}
    markers.group_statistics_csr(X.data, X.indices, X.indptr, np.asarray(labels, np.int32), reference,
                                 out["sums"], out["sums_of_squares"], out["nonzeros"], out["group_sizes"],
                                 out["rank_sums"], out["tie_sums"], num_threads)
    return out


def wilcoxon_p(rank_sum, tie_sum, n1, n2, tie_correct):
    n = n1 + n2
    t = 1 - tie_sum / (n ** 3 - n) if tie_correct else 1.0
    z = (rank_sum - n1 * (n + 1) / 2) / np.sqrt(t * n1 * n2 * (n + 1) / 12)
    return 2 * stats.norm.sf(abs(z))


def _case(name):
    rng = np.random.default_rng(len(name))
    n, m = 120, 6
    labels = rng.integers(-1, 3, n)
    if name == "ties and zeros":
        X = rng.integers(0, 3, (n, m)).astype(np.float32)
    elif name == "negative values":
        X = np.round(rng.normal(0, 1, (n, m)), 1) * (rng.random((n, m)) < 0.6)
    elif name == "one-cell group":
        X = rng.poisson(1.0, (n, m)).astype(np.float64)
        labels[labels == 2] = 1
        labels[7] = 2
    elif name == "int data":
        X = rng.poisson(2.0, (n, m)).astype(np.int32)
    elif name == "uint64 data":
        X = rng.poisson(2.0, (n, m)).astype(np.uint64)
    else:  # a gene never expressed and one expressed everywhere
        X = rng.random((n, m)).astype(np.float32) * (rng.random((n, m)) < 0.3)
        X[:, 0] = 0
        X[:, 1] += 1
    return X, labels.astype(np.int32), 3


CASES = ["ties and zeros", "negative values", "one-cell group", "int data", "uint64 data", "unexpressed gene"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_kernel_matches_scipy(markers, case, index_dtype):
    X, labels, num_groups = _case(case)
    A = sp.csr_matrix(X)
    A.indices, A.indptr = A.indices.astype(index_dtype), A.indptr.astype(index_dtype)
    dense = X.astype(np.float64)
    np.testing.assert_array_equal(kernel_tables(markers, A, labels, num_groups)["group_sizes"],
                                  np.bincount(labels + 1, minlength=num_groups + 1)[np.r_[1:num_groups + 1, 0]])
    for reference in (-1, 0):
        out = kernel_tables(markers, A, labels, num_groups, reference)
        for g in range(num_groups):
            if g == reference:
                continue
            group = labels == g
            other = labels != g if reference < 0 else labels == reference
            np.testing.assert_allclose(out["sums"][:, g], dense[group].sum(0), rtol=1e-12, atol=1e-12)
            np.testing.assert_allclose(out["sums_of_squares"][:, g], (dense[group] ** 2).sum(0), rtol=1e-12, atol=1e-12)
            np.testing.assert_array_equal(out["nonzeros"][:, g], np.count_nonzero(dense[group], axis=0))
            pooled = group | other
            for j in range(X.shape[1]):
                ranks = stats.rankdata(dense[pooled, j])
                assert out["rank_sums"][j, g] == ranks[group[pooled]].sum()
                if np.ptp(dense[pooled, j]) > 0:  # scipy's p-value is undefined without spread
                    expected = stats.mannwhitneyu(dense[group, j], dense[other, j], method="asymptotic",
                                                  use_continuity=False).pvalue
                    got = wilcoxon_p(out["rank_sums"][j, g], out["tie_sums"][j, g], group.sum(), other.sum(), True)
                    np.testing.assert_allclose(got, expected, rtol=1e-9)


def test_kernel_results_ignore_team_and_level(level):
    X, labels, num_groups = _case("negative values")
    X = np.tile(X, (40, 30))
    labels = np.tile(labels, 40)
    results = []
    for lvl in RUNNABLE:
        module = importlib.import_module(f"quorix.{lvl}.markers")
        for threads in (1, 3, 0, 64):
            for reference in (-1, 1):
                results.append((reference, kernel_tables(module, X, labels, num_groups, reference, threads)))
    for reference, got in results:
        first = next(r for ref, r in results if ref == reference)
        for name in got:
            np.testing.assert_array_equal(got[name], first[name])
    # Without ranks the moments come from the rows directly: the same on any team, equal but for rounding.
    module = importlib.import_module(f"quorix.{level}.markers")
    direct = [kernel_tables(module, X, labels, num_groups, -1, threads, ranks=False) for threads in (1, 5, 0)]
    for got in direct[1:]:
        for name in ("sums", "sums_of_squares", "nonzeros", "group_sizes"):
            np.testing.assert_array_equal(got[name], direct[0][name])
    np.testing.assert_array_equal(direct[0]["nonzeros"], results[0][1]["nonzeros"])
    np.testing.assert_allclose(direct[0]["sums"], results[0][1]["sums"], rtol=1e-12, atol=1e-9)


def _bad(kind):
    A = sp.csr_matrix(np.array([[1.0, 0, 2], [0, 3, 0], [4, 0, 5], [0, 0, 6]]))
    data, indices, indptr, labels = A.data.copy(), A.indices.copy(), A.indptr.copy(), np.array([0, 1, 0, -1], np.int32)
    if kind == "indptr end":
        indptr[-1] = 5
    elif kind == "indptr order":
        indptr[2] = 0
    elif kind == "column":
        indices[4] = 3
    elif kind == "negative column":
        indices[4] = -1
    elif kind == "nan":
        data[5] = np.nan
    elif kind == "label":
        labels[3] = 2
    return data, indices, indptr, labels


@pytest.mark.parametrize("kind, message", [
    ("indptr end", "indptr must start at 0 and end at the number of stored values (6)"),
    ("indptr order", "indptr of row 1 runs backwards or past the stored values"),
    ("column", "row 2 holds column index 3, outside [0, 3)"),
    ("negative column", "row 2 holds column index -1, outside [0, 3)"),
    ("nan", "row 3 holds a NaN value"),
    ("label", "labels[3] = 2 is neither -1 nor a group in [0, 2)"),
])
@pytest.mark.parametrize("entry", ["ranks", "moments", "stage seconds"])
def test_kernel_refuses_broken_input(markers, kind, message, entry):
    data, indices, indptr, labels = _bad(kind)
    with pytest.raises(ValueError, match=re.escape(message)):
        if entry == "stage seconds":
            markers.wilcoxon_stage_seconds_csr(data, indices, indptr, labels, 3, 2, np.zeros(2), 2)
        else:
            out = [np.zeros((3, 3)), np.zeros((3, 3)), np.zeros((3, 3), np.int64), np.zeros(3, np.int64)]
            out += [np.zeros((3, 3)), np.zeros((3, 3))] if entry == "ranks" else [None, None]
            markers.group_statistics_csr(data, indices, indptr, labels, -1, *out, 2)


def test_stage_seconds(markers):
    X, labels, num_groups = _case("ties and zeros")
    A = sp.csr_matrix(X)
    seconds = np.full(2, -1.0)
    markers.wilcoxon_stage_seconds_csr(A.data, A.indices, A.indptr, labels, X.shape[1], num_groups, seconds, 3)
    assert np.all(seconds >= 0)
    with pytest.raises(ValueError, match=re.escape("seconds has 3 entries, not 2")):
        markers.wilcoxon_stage_seconds_csr(A.data, A.indices, A.indptr, labels, X.shape[1], num_groups, np.zeros(3), 3)


@pytest.mark.parametrize("ranks", [True, False])
def test_ctrl_c_stops_the_call(markers, ranks):
    X, labels, num_groups = _case("ties and zeros")
    with interrupts.recorded() as handled, interrupts.at_install(markers) as sent:
        with pytest.raises(KeyboardInterrupt):
            kernel_tables(markers, X, labels, num_groups, ranks=ranks)
    assert sent == [signal.SIGINT] and handled == [signal.SIGINT]
    # Other signals are handed on and the call completes.
    with interrupts.recorded(signal.SIGUSR1) as handled, interrupts.at_install(markers, signal.SIGUSR1):
        out = kernel_tables(markers, X, labels, num_groups, ranks=ranks)
    assert handled == [signal.SIGUSR1] and out["group_sizes"].sum() == X.shape[0]


# ---- the Python API ----

def _adata(n=400, m=30, groups=4, seed=0, layer_counts=False):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, groups, n)
    lam = rng.gamma(0.6, 1.0, (groups, m))
    counts = rng.poisson(lam[labels]).astype(np.float32)
    X = np.log1p(counts).astype(np.float32)
    obs = pd.DataFrame({"group": pd.Categorical([f"g{i}" for i in labels])}, index=[f"c{i}" for i in range(n)])
    adata = ad.AnnData(sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=[f"gene{j}" for j in range(m)]))
    if layer_counts:
        adata.layers["counts"] = sp.csr_matrix(counts)
    return adata


def _by_gene(adata, field, group, key="rank_genes_groups"):
    u = adata.uns[key]
    return dict(zip(u["names"][group], u[field][group]))


@pytest.mark.parametrize("reference", ["rest", "g1"])
@pytest.mark.parametrize("tie_correct", [False, True])
def test_wilcoxon_matches_mannwhitneyu(reference, tie_correct):
    adata = _adata()
    tl.rank_genes_groups(adata, "group", method="wilcoxon", reference=reference, tie_correct=tie_correct,
                         num_threads=3)
    X = adata.X.toarray().astype(np.float64)
    labels = adata.obs["group"].to_numpy()
    for group in ("g0", "g3"):
        other = labels != group if reference == "rest" else labels == reference
        pvals = _by_gene(adata, "pvals", group)
        for j, name in enumerate(adata.var_names):
            a, b = X[labels == group, j], X[other, j]
            if tie_correct:
                expected = stats.mannwhitneyu(a, b, method="asymptotic", use_continuity=False).pvalue
            else:
                ranks = stats.rankdata(np.r_[a, b])
                n1, n2 = a.size, b.size
                z = (ranks[:n1].sum() - n1 * (n1 + n2 + 1) / 2) / np.sqrt(n1 * n2 * (n1 + n2 + 1) / 12)
                expected = 2 * stats.norm.sf(abs(z))
            np.testing.assert_allclose(pvals[name], expected, rtol=1e-6)


@pytest.mark.parametrize("tie_correct", [False, True])
def test_wilcoxon_z_and_p_down_to_1e_300(tie_correct):
    # 920 + 920 cells: genes from no shift to complete separation (p about 1e-301), values without
    # ties, so the uncorrected test is scipy's too; with the correction, one gene of tied integers.
    n = 1840
    rng = np.random.default_rng(5)
    inside = np.arange(n) < n // 2
    shifts = [0.0, 0.05, 0.2, 0.5, 1.0, 2.0, 4.0, 1e3]
    X = np.stack([rng.random(n) + 1 + shift * inside for shift in shifts], axis=1)
    if tie_correct:
        X = np.c_[X, rng.integers(1, 4, n) + inside]
    obs = pd.DataFrame({"group": pd.Categorical(np.where(inside, "a", "b"))}, index=[str(i) for i in range(n)])
    names = [f"gene{j}" for j in range(X.shape[1])]
    adata = ad.AnnData(sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=names))
    tl.rank_genes_groups(adata, "group", method="wilcoxon", tie_correct=tie_correct)
    pvals, scores = _by_gene(adata, "pvals", "a"), _by_gene(adata, "scores", "a")
    expected = [stats.mannwhitneyu(X[inside, j], X[~inside, j], method="asymptotic", use_continuity=False).pvalue
                for j in range(X.shape[1])]
    assert 0 < min(expected) < 1e-300 and max(expected) > 0.01
    for name, p in zip(names, expected):
        np.testing.assert_allclose(pvals[name], p, rtol=1e-6)
        np.testing.assert_allclose(abs(scores[name]), -special.ndtri(p / 2), rtol=1e-6)


@pytest.mark.parametrize("method", ["t-test", "t-test_overestim_var"])
@pytest.mark.parametrize("reference", ["rest", "g2"])
def test_t_tests_match_scipy(method, reference):
    adata = _adata(seed=1)
    tl.rank_genes_groups(adata, "group", method=method, reference=reference)
    X = adata.X.toarray().astype(np.float64)
    labels = adata.obs["group"].to_numpy()
    group = "g0"
    a = X[labels == group]
    b = X[labels != group] if reference == "rest" else X[labels == reference]
    if method == "t-test":
        expected_t, expected_p = stats.ttest_ind(a, b, equal_var=False)
    else:
        # Welch's statistic with the group's size standing in for the other side's.
        expected_t, expected_p = stats.ttest_ind_from_stats(a.mean(0), a.std(0, ddof=1), len(a), b.mean(0),
                                                            b.std(0, ddof=1), len(a), equal_var=False)
    scores, pvals = _by_gene(adata, "scores", group), _by_gene(adata, "pvals", group)
    for j, name in enumerate(adata.var_names):
        np.testing.assert_allclose(scores[name], expected_t[j], rtol=1e-6)
        np.testing.assert_allclose(pvals[name], expected_p[j], rtol=1e-6)


def test_layout_and_derived_values():
    adata = _adata(layer_counts=True)
    adata.var["keep"] = np.arange(adata.n_vars) % 3 != 0
    result = tl.rank_genes_groups(adata, "group", groups=["g2", "g0"], reference="g1", n_genes=5, pts=True,
                                  mask_var="keep", key_added="markers", copy=True)
    assert "markers" not in adata.uns
    u = result.uns["markers"]
    assert u["params"] == {"groupby": "group", "reference": "g1", "method": "t-test", "use_raw": False,
                           "layer": None, "corr_method": "benjamini-hochberg"}
    for field, dtype in (("names", "O"), ("scores", "f4"), ("pvals", "f8"), ("pvals_adj", "f8"),
                         ("logfoldchanges", "f4")):
        assert u[field].dtype.names == ("g2", "g0") and u[field].shape == (5,)
        assert u[field].dtype["g2"] == np.dtype(dtype)
    assert list(u["pts"].columns) == ["g2", "g0", "g1"] and "pts_rest" not in u
    kept = result.var_names[result.var["keep"]]
    assert list(u["pts"].index) == list(kept) and set(u["names"]["g2"]) <= set(kept)
    assert np.all(np.diff(u["scores"]["g2"]) <= 0)

    # Fold changes from log1p means, adjusted p-values by Benjamini-Hochberg over the kept genes.
    tl.rank_genes_groups(adata, "group", pts=True)
    u = adata.uns["rank_genes_groups"]
    X = adata.X.toarray().astype(np.float64)
    inside = (adata.obs["group"] == "g3").to_numpy()
    expected_lfc = np.log2((np.expm1(X[inside].mean(0)) + 1e-9) / (np.expm1(X[~inside].mean(0)) + 1e-9))
    lfc = _by_gene(adata, "logfoldchanges", "g3")
    np.testing.assert_allclose([lfc[g] for g in adata.var_names], expected_lfc, rtol=1e-6)
    p = np.array([_by_gene(adata, "pvals", "g3")[g] for g in adata.var_names])
    adjusted = np.array([_by_gene(adata, "pvals_adj", "g3")[g] for g in adata.var_names])
    np.testing.assert_allclose(adjusted, stats.false_discovery_control(p), rtol=1e-12)
    np.testing.assert_allclose(u["pts"]["g3"], np.count_nonzero(X[inside], 0) / inside.sum())
    np.testing.assert_allclose(u["pts_rest"]["g3"], np.count_nonzero(X[~inside], 0) / (~inside).sum())

    # A layer is ranked as it is, and the group equal to all cells gives scores 0, p-values 1.
    tl.rank_genes_groups(adata, "group", layer="counts", key_added="counts")
    assert adata.uns["counts"]["params"]["layer"] == "counts"
    adata.obs["everyone"] = pd.Categorical(["all"] * adata.n_obs)
    for method in ("t-test", "wilcoxon"):
        tl.rank_genes_groups(adata, "everyone", method=method, key_added="all")
        assert np.all(adata.uns["all"]["scores"]["all"] == 0) and np.all(adata.uns["all"]["pvals"]["all"] == 1)


def test_cells_without_a_group_stay_in_the_rest():
    adata = _adata(seed=2)
    labels = adata.obs["group"].astype(object).to_numpy()
    labels[:50] = np.nan
    adata.obs["group"] = pd.Categorical(labels)
    tl.rank_genes_groups(adata, "group", method="wilcoxon", tie_correct=True)
    X = adata.X.toarray().astype(np.float64)
    inside = (adata.obs["group"] == "g1").to_numpy()
    expected = stats.mannwhitneyu(X[inside, 4], X[~inside, 4], method="asymptotic", use_continuity=False).pvalue
    np.testing.assert_allclose(_by_gene(adata, "pvals", "g1")["gene4"], expected, rtol=1e-6)


@pytest.mark.parametrize("change, call, error, message", [
    (None, dict(reference="nope"), ValueError, "reference = nope needs to be one of groupby = ['g0', 'g1', 'g2', 'g3']."),
    (None, dict(groups=["g0", "g9"]), ValueError, "groups g9 are not in groupby"),
    ("single", {}, ValueError, "Could not calculate statistics for groups lonely since they only contain one sample."),
    (None, dict(method="logreg"), NotImplementedError, "method='logreg' is not offered by quorix"),
    (None, dict(method="bogus"), ValueError, "method must be one of"),
    (None, dict(use_raw=True), ValueError, "Received `use_raw=True`, but `adata.raw` is empty."),
    (None, dict(mask_var=np.ones(3, bool)), ValueError, "mask_var must be a boolean mask of the 30 genes"),
])
def test_refusals(change, call, error, message):
    adata = _adata()
    if change == "single":
        labels = adata.obs["group"].astype(str).to_numpy()
        labels[0] = "lonely"
        adata.obs["group"] = pd.Categorical(labels)
    with pytest.raises(error, match=re.escape(message)):
        tl.rank_genes_groups(adata, "group", **call)


def test_statistics_of_int_data_and_int64_indices():
    adata = _adata(seed=3)
    X = adata.X.copy()
    counts = sp.csr_matrix(np.rint(np.expm1(X.toarray())).astype(np.int64))
    counts.indices, counts.indptr = counts.indices.astype(np.int64), counts.indptr.astype(np.int64)
    labels = adata.obs["group"].cat.codes.to_numpy().astype(np.int32)
    got = group_statistics(counts, labels, 4, num_threads=2)
    dense = counts.toarray().astype(np.float64)
    np.testing.assert_array_equal(got["sums"][2], dense[labels == 2].sum(0))
    ranks = stats.rankdata(dense, axis=0)
    np.testing.assert_array_equal(got["rank_sums"][2], ranks[labels == 2].sum(0))
    for other in (counts.tocsc(), dense):  # other layouts are made CSR first
        again = group_statistics(other, labels, 4, num_threads=2)
        for name in ("sums", "nonzeros", "rank_sums", "tie_sums"):
            np.testing.assert_array_equal(again[name], got[name])


# ---- scanpy, where it is installed ----

def test_scanpy_reads_and_agrees():
    sc = pytest.importorskip("scanpy")
    for method, extra in (("wilcoxon", {}), ("wilcoxon", dict(tie_correct=True, reference="g1")),
                          ("t-test", {}), ("t-test_overestim_var", dict(reference="g2"))):
        ours, theirs = _adata(seed=4), _adata(seed=4)
        tl.rank_genes_groups(ours, "group", method=method, pts=True, **extra)
        sc.tl.rank_genes_groups(theirs, "group", method=method, pts=True, **extra)
        a = sc.get.rank_genes_groups_df(ours, group=None)
        b = sc.get.rank_genes_groups_df(theirs, group=None)
        assert list(a.columns) == list(b.columns)
        assert (a["names"].to_numpy() == b["names"].to_numpy()).all()
        for column in ("scores", "logfoldchanges", "pct_nz_group"):
            np.testing.assert_allclose(a[column], b[column], rtol=1e-5, atol=1e-7)
        # scanpy's t-test moments are less exact than scipy's; p-values follow a score's error times its size.
        np.testing.assert_allclose(a["pvals"], b["pvals"], rtol=1e-5 if method == "wilcoxon" else 1e-4)
        sc.tl.filter_rank_genes_groups(ours, min_fold_change=0.5)
        assert "rank_genes_groups_filtered" in ours.uns
    # scanpy's plots read the result and its filtered copy (without the dendrogram, which scanpy 1.11
    # fails to compute from a sparse X under pandas 2, for its own results as well).
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sc.pl.rank_genes_groups(ours, n_genes=5, show=False)
    sc.pl.rank_genes_groups_dotplot(ours, n_genes=3, dendrogram=False, show=False)
    sc.pl.rank_genes_groups_dotplot(ours, n_genes=3, key="rank_genes_groups_filtered", dendrogram=False,
                                   show=False)
    plt.close("all")


def _edge(case):
    adata = _adata(seed=6)
    labels = adata.obs["group"].astype(object).to_numpy()
    call = {}
    if case == "unexpressed gene":
        X = adata.X.toarray()
        X[:, :2] = 0
        adata.X = sp.csr_matrix(X)
    elif case == "NaN labels":
        labels[::7] = np.nan
        call = dict(reference="g1")
    elif case == "group equal to the data":
        labels[:] = "all"
    elif case == "one-cell group":
        labels[3] = "lonely"
    elif case == "missing reference":
        call = dict(reference="g7")
    adata.obs["group"] = pd.Categorical(labels)
    return adata, call


@pytest.mark.parametrize("case", ["unexpressed gene", "NaN labels", "group equal to the data", "one-cell group",
                                  "missing reference"])
def test_edge_cases_as_scanpy(case):
    sc = pytest.importorskip("scanpy")
    for method in ("wilcoxon", "t-test"):
        results = []
        for function in (tl.rank_genes_groups, sc.tl.rank_genes_groups):
            adata, call = _edge(case)
            try:
                function(adata, "group", method=method, **call)
            except ValueError as error:
                results.append(str(error))
                continue
            frame = sc.get.rank_genes_groups_df(adata, group=None)
            results.append(frame.sort_values([c for c in ("group", "names") if c in frame]))  # exact ties in any order
        ours, theirs = results
        if isinstance(theirs, str):
            assert ours == theirs  # the same one-line error, naming the group
            continue
        keys = [c for c in ("group", "names") if c in theirs]
        assert (ours[keys].to_numpy() == theirs[keys].to_numpy()).all()
        for column in ("scores", "pvals", "logfoldchanges"):
            np.testing.assert_allclose(ours[column], theirs[column], rtol=1e-5 if column != "pvals" or
                                       method == "wilcoxon" else 1e-4, atol=1e-7, equal_nan=True)
