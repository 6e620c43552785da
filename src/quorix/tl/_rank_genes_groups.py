"""Marker genes per group: scanpy's ``rank_genes_groups`` on quorix's compiled group statistics.

One compiled call gathers, per gene and group, the sums, sums of squares and expressing cells, and
for the Wilcoxon test the rank sums with their tie terms (the zeros of a gene share one tied rank,
so only its non-zero values are sorted). The tests themselves are a few array operations on those
genes x groups tables.
"""

from __future__ import annotations

from typing import Any, Iterable, Literal

import numpy as np
import scipy.sparse as sp
from scipy import special, stats

from .. import _compiled, _data, _threads

_METHODS = ("t-test", "t-test_overestim_var", "wilcoxon")
_CORRECTIONS = ("benjamini-hochberg", "bonferroni")
_DTYPES = {"names": "O", "scores": "float32", "pvals": "float64", "pvals_adj": "float64",
           "logfoldchanges": "float32"}


def _matrix(adata, layer: str | None, use_raw: bool | None):
    """X, its gene names and the use_raw actually taken, as scanpy chooses them."""
    if use_raw is None:
        use_raw = layer is None and adata.raw is not None
    if use_raw and layer is not None:
        raise ValueError("Cannot use expression from both layer and raw: pass use_raw=False with a layer")
    if use_raw:
        if adata.raw is None:
            raise ValueError("Received `use_raw=True`, but `adata.raw` is empty.")
        return adata.raw.X, adata.raw.var_names, True
    return _data.matrix_of(adata, layer), adata.var_names, False


def _gene_mask(adata, mask_var, num_genes: int) -> np.ndarray | None:
    if mask_var is None:
        return None
    if isinstance(mask_var, str):
        if mask_var not in adata.var:
            raise KeyError(f"mask_var {mask_var!r} is not a column of adata.var")
        mask_var = adata.var[mask_var].to_numpy()
    mask = np.asarray(mask_var)
    if mask.dtype != np.bool_ or mask.shape != (num_genes,):
        raise ValueError(f"mask_var must be a boolean mask of the {num_genes} genes (or a column of adata.var holding one)")
    return mask


def _group_labels(adata, groupby: str, groups, reference: str):
    """The compared groups in their order (the reference last when it is not among them), and the
    position of every cell's group among them (-1: in none)."""
    if groupby not in adata.obs:
        raise KeyError(groupby)
    column = adata.obs[groupby]
    if not hasattr(column, "cat"):
        column = column.astype("category")
    categories = [str(c) for c in column.cat.categories]
    if reference != "rest" and str(reference) not in categories:
        raise ValueError(f"reference = {reference} needs to be one of groupby = {categories}.")
    if isinstance(groups, str) and groups == "all":
        order = list(categories)
    else:
        order = [str(g) for g in ([groups] if isinstance(groups, str) else groups)]
        missing = [g for g in order if g not in categories]
        if missing:
            raise ValueError(f"groups {', '.join(missing)} are not in groupby = {categories}.")
        if reference != "rest" and str(reference) not in order:
            order.append(str(reference))
    position = {name: i for i, name in enumerate(order)}
    code_to_group = np.array([position.get(c, -1) for c in categories] + [-1], dtype=np.int32)
    codes = column.cat.codes.to_numpy()  # -1 for NaN labels, which index the trailing -1
    return order, code_to_group[codes].astype(np.int32)


def _benjamini_hochberg(pvals: np.ndarray) -> np.ndarray:
    n = pvals.size
    if n == 0:
        return pvals.copy()
    order = np.argsort(pvals, kind="stable")
    scaled = pvals[order] / (np.arange(1, n + 1) / n)
    adjusted = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    out = np.empty(n)
    out[order] = adjusted
    return out


def _moments(sums, squares, n):
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums / n
        var = np.maximum(squares - sums * mean, 0.0) / (n - 1)
    return mean, var


def _narrow_index(X):
    """int32 column indices beside int64 row offsets (as files often hold them) keep their width:
    the offsets are narrowed when they fit, which copies one number per cell instead of per value."""
    if (sp.issparse(X) and X.format == "csr" and X.indices.dtype == np.int32 and X.indptr.dtype == np.int64
            and X.nnz < 2**31):
        return _data.csr_from_arrays(X.data, X.indices, X.indptr.astype(np.int32), X.shape)
    return X


def group_statistics(X, labels: np.ndarray, num_groups: int, *, reference: int = -1, ranks: bool = True,
                     num_threads: int | None = None) -> dict[str, np.ndarray]:
    """The compiled tables behind :func:`rank_genes_groups`, for a cells x genes matrix and each
    cell's group in [0, num_groups) or -1. Tables are groups x genes with one more row for cells in
    no group: ``sums``, ``sums_of_squares``, ``nonzeros``, and with ``ranks``, ``rank_sums`` (the
    Wilcoxon rank sum of each group among all cells, or among it and the ``reference`` group) and
    ``tie_sums`` (the sum of t^3 - t over the tied runs of that ranking); ``group_sizes`` counts cells."""
    X = _data.csr_of(_narrow_index(X), num_threads=num_threads)
    num_genes = X.shape[1]
    shape = (num_genes, num_groups + 1)
    tables = {"sums": np.empty(shape), "sums_of_squares": np.empty(shape), "nonzeros": np.empty(shape, np.int64)}
    if ranks:
        tables["rank_sums"], tables["tie_sums"] = np.empty(shape), np.empty(shape)
    sizes = np.empty(num_groups + 1, np.int64)
    _compiled.module("markers").group_statistics_csr(
        X.data, X.indices, X.indptr, np.ascontiguousarray(labels, dtype=np.int32), int(reference),
        tables["sums"], tables["sums_of_squares"], tables["nonzeros"], sizes, tables.get("rank_sums"),
        tables.get("tie_sums"), _threads.resolve(num_threads))
    result = {name: table.T for name, table in tables.items()}
    result["group_sizes"] = sizes
    return result


def rank_genes_groups(
    adata,
    groupby: str,
    *,
    groups: Literal["all"] | Iterable[str] = "all",
    reference: str = "rest",
    n_genes: int | None = None,
    method: Literal["t-test", "t-test_overestim_var", "wilcoxon"] = "t-test",
    corr_method: Literal["benjamini-hochberg", "bonferroni"] = "benjamini-hochberg",
    tie_correct: bool = False,
    rankby_abs: bool = False,
    pts: bool = False,
    key_added: str | None = None,
    layer: str | None = None,
    use_raw: bool | None = None,
    mask_var: np.ndarray | str | None = None,
    num_threads: int | None = None,
    copy: bool = False,
) -> Any:
    """Rank genes by how well they mark each group, as scanpy's ``sc.tl.rank_genes_groups`` does.

    Parameters
    ----------
    adata
        AnnData of log1p-transformed expression (cells x genes).
    groupby
        The ``obs`` column of group labels (a categorical; other columns are made categorical).
    groups
        ``"all"`` or the groups to test, in the order results list them.
    reference
        ``"rest"`` (each group against all other cells) or the group to test against.
    n_genes
        Genes listed per group (default: all).
    method
        ``"t-test"`` (Welch), ``"t-test_overestim_var"`` (Welch with the group's size for the rest's)
        or ``"wilcoxon"`` (rank sums, normal approximation). ``"logreg"`` is not offered.
    corr_method
        ``"benjamini-hochberg"`` or ``"bonferroni"`` for ``pvals_adj``.
    tie_correct
        Correct the Wilcoxon variance for ties.
    rankby_abs
        Rank by absolute score (the scores themselves keep their sign).
    pts
        Also store the fraction of cells expressing each gene, in the group (``pts``) and outside
        it (``pts_rest``, against the rest only).
    key_added
        The ``uns`` key of the results (default ``"rank_genes_groups"``).
    layer, use_raw
        Where the expression comes from: a layer, ``adata.raw`` (the default when it exists and no
        layer is given) or ``X``.
    mask_var
        A boolean mask of genes, or the ``var`` column holding one: only those are ranked.
    num_threads
        Threads of the compiled pass (None or 0: OMP_NUM_THREADS when set, else every CPU this
        process may use).
    copy
        Work on a copy and return it.

    Returns
    -------
    With ``copy``, the AnnData holding the results; otherwise None. ``uns[key_added]`` gets
    ``params`` and the record arrays ``names``, ``scores``, ``pvals``, ``pvals_adj`` and
    ``logfoldchanges`` (one field per group, ``n_genes`` rows, best first; exact ties of scores keep
    the genes' order), plus ``pts`` / ``pts_rest`` frames when asked.

    Examples
    --------
    >>> import quorix as qx
    >>> qx.tl.rank_genes_groups(adata, "leiden", method="wilcoxon", pts=True)  # doctest: +SKIP
    """
    import pandas as pd

    if method == "logreg":
        raise NotImplementedError("method='logreg' is not offered by quorix; use 't-test', "
                                  "'t-test_overestim_var' or 'wilcoxon' (or scanpy's own logreg)")
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, _METHODS))}, not {method!r}")
    if corr_method not in _CORRECTIONS:
        raise ValueError(f"corr_method must be one of {', '.join(map(repr, _CORRECTIONS))}, not {corr_method!r}")
    if not _data.is_anndata(adata):
        raise TypeError("rank_genes_groups takes an AnnData")
    if copy:
        adata = adata.copy()
    key_added = "rank_genes_groups" if key_added is None else key_added
    reference = reference if reference == "rest" else str(reference)

    X, var_names, use_raw = _matrix(adata, layer, use_raw)
    gene_mask = _gene_mask(adata, mask_var, X.shape[1])
    order, labels = _group_labels(adata, groupby, groups, reference)
    num_groups = len(order)
    counts = np.bincount(labels[labels >= 0], minlength=num_groups)
    too_small = [name for name, n in zip(order, counts) if n < 2]
    if too_small:
        raise ValueError(f"Could not calculate statistics for groups {', '.join(too_small)} "
                         "since they only contain one sample.")
    ireference = None if reference == "rest" else order.index(reference)

    t = group_statistics(X, labels, num_groups, reference=-1 if ireference is None else ireference,
                         ranks=method == "wilcoxon", num_threads=num_threads)
    if gene_mask is not None:
        t = {name: table[:, gene_mask] if table.ndim == 2 else table for name, table in t.items()}
        var_names = var_names[gene_mask]
    num_cells, num_genes = X.shape[0], len(var_names)
    sizes = t["group_sizes"][:num_groups].astype(np.float64)[:, None]
    sums, squares, nonzeros = t["sums"][:num_groups], t["sums_of_squares"][:num_groups], t["nonzeros"][:num_groups]
    means, variances = _moments(sums, squares, sizes)
    if ireference is None:
        rest_sizes = num_cells - sizes
        rest_means, rest_variances = _moments(t["sums"].sum(0) - sums, t["sums_of_squares"].sum(0) - squares,
                                              rest_sizes)
    else:
        rest_sizes = np.full_like(sizes, sizes[ireference])
        rest_means, rest_variances = means[[ireference]], variances[[ireference]]

    if method == "wilcoxon":
        if ireference is None:
            pooled = np.full_like(sizes, num_cells)
        else:
            pooled = sizes + sizes[ireference]
        with np.errstate(invalid="ignore", divide="ignore"):
            ties = 1 - t["tie_sums"][:num_groups] / (pooled ** 3 - pooled) if tie_correct else 1.0
            spread = np.sqrt(ties * sizes * (pooled - sizes) * (pooled + 1) / 12.0)
            scores = (t["rank_sums"][:num_groups] - sizes * (pooled + 1) / 2.0) / spread
        scores[np.isnan(scores)] = 0
        pvals = 2 * special.ndtr(-np.abs(scores))
    else:
        other_sizes = rest_sizes if method == "t-test" else sizes
        with np.errstate(invalid="ignore", divide="ignore"):
            scores, pvals = stats.ttest_ind_from_stats(
                mean1=means, std1=np.sqrt(variances), nobs1=sizes, mean2=rest_means, std2=np.sqrt(rest_variances),
                nobs2=other_sizes, equal_var=False)
        scores, pvals = np.asarray(scores, dtype=np.float64), np.asarray(pvals, dtype=np.float64)
        scores[np.isnan(scores)] = 0
        pvals[np.isnan(pvals)] = 1

    base = adata.uns.get("log1p", {}).get("base")
    if base is None:
        expm1 = np.expm1
    else:
        expm1 = lambda x: np.expm1(x * np.log(base))  # noqa: E731
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        logfoldchanges = np.log2((expm1(means) + 1e-9) / (expm1(rest_means) + 1e-9))

    listed = num_genes if n_genes is None or n_genes > num_genes else int(n_genes)
    tested = [i for i in range(num_groups) if i != ireference]
    columns = {name: [] for name in _DTYPES}
    names_array = np.asarray(var_names, dtype=object)
    for i in tested:
        key = np.abs(scores[i]) if rankby_abs else scores[i]
        top = np.argsort(-key, kind="stable")[:listed]
        if corr_method == "benjamini-hochberg":
            adjusted = _benjamini_hochberg(pvals[i])
        else:
            adjusted = np.minimum(pvals[i] * num_genes, 1.0)
        columns["names"].append(names_array[top])
        columns["scores"].append(scores[i][top])
        columns["pvals"].append(pvals[i][top])
        columns["pvals_adj"].append(adjusted[top])
        columns["logfoldchanges"].append(logfoldchanges[i][top])

    result: dict[str, Any] = {"params": {"groupby": groupby, "reference": reference, "method": method,
                                         "use_raw": use_raw, "layer": layer, "corr_method": corr_method}}
    if pts:
        index = pd.Index(var_names)
        result["pts"] = pd.DataFrame((nonzeros / sizes).T, index=index, columns=order)
        if ireference is None:
            rest_nonzeros = t["nonzeros"].sum(0) - nonzeros
            with np.errstate(invalid="ignore", divide="ignore"):
                result["pts_rest"] = pd.DataFrame((rest_nonzeros / rest_sizes).T, index=index, columns=order)
    group_names = [order[i] for i in tested]
    for field, dtype in _DTYPES.items():
        result[field] = np.rec.fromarrays([np.asarray(c, dtype=dtype) for c in columns[field]],
                                          dtype=[(name, dtype) for name in group_names])
    adata.uns[key_added] = result
    return adata if copy else None


__all__ = ["rank_genes_groups", "group_statistics"]
