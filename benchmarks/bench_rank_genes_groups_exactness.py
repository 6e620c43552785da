"""Marker genes, exactness: quorix's and scanpy's rank_genes_groups against scipy.stats on the same
log1p-normalised AnnData (20,000 cells x 2,000 genes, 20 groups, one group against the rest).

t-test: both against scipy.stats.ttest_ind(equal_var=False) in float64, gene by gene, and scanpy's
scores against a model of its variances (each float32 value squared in float32 before a double
sum, then E[x^2] - E[x]^2) to show where its difference comes from. Wilcoxon: quorix's z and
p-values against scipy.stats.mannwhitneyu(method="asymptotic", use_continuity=False), which always
corrects for ties, and against scanpy's (without the correction, scanpy's default). scanpy runs in
the Python of QUORIX_PEERS_PYTHON, as in bench_rank_genes_groups.py.

    python benchmarks/bench_rank_genes_groups_exactness.py
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

SIZE = (20_000, 2_000, 20)
WILCOXON_GROUPS = 3  # mannwhitneyu runs gene by gene: the first groups only


class Worst:
    """The largest relative difference over the pairs seen, over all of them and over p > 1e-10."""

    def __init__(self):
        self.all = self.moderate = 0.0
        self.smallest = 1.0
        self.pairs = 0

    def add(self, got, expected, p=None):
        import numpy as np

        got, expected = np.asarray(got, np.float64), np.asarray(expected, np.float64)
        ok = np.isfinite(expected) & (expected != 0) & np.isfinite(got)
        if not ok.any():
            return
        relative = np.abs(got[ok] - expected[ok]) / np.abs(expected[ok])
        self.all = max(self.all, float(relative.max()))
        p = expected if p is None else np.asarray(p, np.float64)
        moderate = p[ok] > 1e-10
        if moderate.any():
            self.moderate = max(self.moderate, float(relative[moderate].max()))
        positive = p[ok][p[ok] > 0]
        if positive.size:
            self.smallest = min(self.smallest, float(positive.min()))
        self.pairs += int(ok.sum())

    def row(self, what: str) -> list:
        return [what, self.all, self.moderate, self.smallest, self.pairs]


def _per_gene(uns, field, group, var_names):
    import numpy as np

    out = np.empty(len(var_names))
    out[var_names.get_indexer(np.asarray(uns["names"][group]).astype(str))] = np.asarray(uns[field][group], np.float64)
    return out


def main() -> None:
    import anndata as ad
    import numpy as np
    from scipy import special, stats

    from bench_rank_genes_groups import prepare, run
    from common import save
    from quorix import tl

    path = prepare(*SIZE)
    adata = ad.read_h5ad(path)
    X, var_names = adata.X, adata.var_names
    labels = adata.obs["cell_type"].to_numpy()
    groups = list(adata.obs["cell_type"].cat.categories)
    with tempfile.TemporaryDirectory() as scratch:
        run("scanpy", path, "t-test", 2, 0, f"{scratch}/t.npz")
        run("scanpy", path, "wilcoxon", 2, 0, f"{scratch}/w.npz")
        dumps = {method: dict(np.load(f"{scratch}/{method[0]}.npz")) for method in ("t-test", "wilcoxon")}

    def scanpy_per_gene(method, field, group):
        names, values = dumps[method][f"names/{group}"], dumps[method][f"{field}/{group}"]
        out = np.empty(len(var_names))
        out[var_names.get_indexer(names)] = values
        return out

    tl.rank_genes_groups(adata, "cell_type", method="t-test", use_raw=False, num_threads=2, key_added="t")
    tl.rank_genes_groups(adata, "cell_type", method="wilcoxon", use_raw=False, num_threads=2, key_added="w")
    tl.rank_genes_groups(adata, "cell_type", method="wilcoxon", use_raw=False, tie_correct=True, num_threads=2,
                         key_added="wt")
    checks = {name: Worst() for name in ("qt", "qp", "st", "sp", "model", "qz", "qwp", "swz", "swp")}

    def moments(M, float32_squares):
        values = M.data
        squares = (values * values).astype(np.float64) if float32_squares else values.astype(np.float64) ** 2
        sums = np.bincount(M.indices, weights=values.astype(np.float64), minlength=M.shape[1])
        sums_of_squares = np.bincount(M.indices, weights=squares, minlength=M.shape[1])
        n = M.shape[0]
        mean = sums / n
        return mean, (sums_of_squares / n - mean**2) * n / (n - 1)

    for group in groups:
        inside = labels == group
        q_t, q_p = (_per_gene(adata.uns["t"], f, group, var_names) for f in ("scores", "pvals"))
        s_t, s_p = (scanpy_per_gene("t-test", f, group) for f in ("scores", "pvals"))
        expected_t, expected_p = np.empty(len(var_names)), np.empty(len(var_names))
        for start in range(0, len(var_names), 250):
            block = X[:, start:start + 250].toarray().astype(np.float64)
            t, p = stats.ttest_ind(block[inside], block[~inside], equal_var=False)
            expected_t[start:start + 250], expected_p[start:start + 250] = t, p
        checks["qt"].add(q_t, expected_t, expected_p)
        checks["qp"].add(q_p, expected_p)
        checks["st"].add(s_t, expected_t, expected_p)
        checks["sp"].add(s_p, expected_p)
        m1, v1 = moments(X[inside], True)
        m2, v2 = moments(X[~inside], True)
        with np.errstate(invalid="ignore", divide="ignore"):
            model_t, _ = stats.ttest_ind_from_stats(m1, np.sqrt(v1), inside.sum(), m2, np.sqrt(v2), (~inside).sum(),
                                                    equal_var=False)
        checks["model"].add(s_t, model_t.astype(np.float32), expected_p)
        q_z, q_wp = (_per_gene(adata.uns["w"], f, group, var_names) for f in ("scores", "pvals"))
        checks["swz"].add(q_z, scanpy_per_gene("wilcoxon", "scores", group), scanpy_per_gene("wilcoxon", "pvals", group))
        checks["swp"].add(q_wp, scanpy_per_gene("wilcoxon", "pvals", group))
    columns = X.tocsc()
    for group in groups[:WILCOXON_GROUPS]:
        inside = labels == group
        z, p = (_per_gene(adata.uns["wt"], f, group, var_names) for f in ("scores", "pvals"))
        expected = np.full(len(var_names), np.nan)
        for j in range(len(var_names)):
            values = columns[:, j].toarray().ravel().astype(np.float64)
            if np.ptp(values) > 0:
                expected[j] = stats.mannwhitneyu(values[inside], values[~inside], method="asymptotic",
                                                 use_continuity=False).pvalue
        kept = expected > 0
        checks["qwp"].add(p[kept], expected[kept])
        checks["qz"].add(np.abs(z[kept]), -special.ndtri(expected[kept] / 2), expected[kept])
    rows = [
        checks["qt"].row("t-test scores: quorix vs scipy ttest_ind (float64)"),
        checks["qp"].row("t-test p-values: quorix vs scipy ttest_ind"),
        checks["st"].row("t-test scores: scanpy vs scipy ttest_ind"),
        checks["sp"].row("t-test p-values: scanpy vs scipy ttest_ind"),
        checks["model"].row("t-test scores: scanpy vs float32 squares, E[x^2] - E[x]^2"),
        checks["qz"].row(f"wilcoxon \\|z\\|, tie correction: quorix vs scipy mannwhitneyu ({WILCOXON_GROUPS} groups)"),
        checks["qwp"].row(f"wilcoxon p-values, tie correction: quorix vs scipy mannwhitneyu ({WILCOXON_GROUPS} groups)"),
        checks["swz"].row("wilcoxon z, no tie correction: quorix vs scanpy"),
        checks["swp"].row("wilcoxon p-values, no tie correction: quorix vs scanpy"),
    ]
    for row in rows:
        print(row, flush=True)
    notes = (f"Data: {path.stem.split('_', 1)[1]} (cells x genes x groups), {X.nnz:,} stored values, every group "
             "against the rest. Scores are stored as float32 (scanpy's layout), so 6e-8 is the closest a score "
             "can be. scipy's p-values in float64 are the reference; the error of a t-test p-value grows with |t| "
             "(a relative error e of t moves p by about t^2 e), hence the column for p > 1e-10. scanpy's t-test "
             "squares each float32 value in float32 before adding it to a double sum: the model row shows that "
             "this alone gives its scores.")
    save("rank_genes_groups_exactness", "rank_genes_groups exactness: quorix and scanpy against scipy.stats",
         ["comparison", "max rel diff", "max rel diff, p > 1e-10", "smallest p compared", "pairs"], rows, notes)


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    main()
