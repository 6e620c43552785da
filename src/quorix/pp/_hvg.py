"""Highly variable genes, flavours "seurat" and "cell_ranger", with batches, as
sc.pp.highly_variable_genes chooses them; the gene moments come from one matkit pass."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import scipy.sparse as sp

from .. import _data
from ._qc import column_moments

FLAVORS = ("seurat", "cell_ranger", "seurat_v3")


def moments(X, *, behind_log1p: bool, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Per-gene sums and sums of squares, of expm1 of the values with behind_log1p."""
    if sp.issparse(X):
        return column_moments(_data.csr_of(X), expm1=behind_log1p, num_threads=num_threads)
    X = np.asarray(X)
    sums, squares = np.zeros(X.shape[1]), np.zeros(X.shape[1])
    # Rows in blocks: a float64 copy of a whole dense matrix would double its memory.
    for start in range(0, X.shape[0], 4096):
        values = X[start:start + 4096].astype(np.float64)
        if behind_log1p:
            np.expm1(values, out=values)
        sums += values.sum(axis=0)
        squares += np.einsum("ij,ij->j", values, values)
    return sums, squares


def _dispersions(sums: np.ndarray, squares: np.ndarray, num_cells: int, flavor: str):
    mean = sums / max(num_cells, 1)
    variance = np.maximum(squares - num_cells * mean**2, 0) / max(num_cells - 1, 1)
    mean[mean == 0] = 1e-12
    dispersion = variance / mean
    if flavor == "seurat":
        dispersion[dispersion == 0] = np.nan
        with np.errstate(divide="ignore", invalid="ignore"):
            dispersion = np.log(dispersion)
        mean = np.log1p(mean)
    return mean, dispersion


def _normalised(mean: np.ndarray, dispersion: np.ndarray, flavor: str, n_bins: int) -> np.ndarray:
    import pandas as pd

    frame = pd.DataFrame({"mean": mean, "dispersion": dispersion})
    if flavor == "seurat":
        frame["bin"] = pd.cut(frame["mean"], bins=n_bins)
        grouped = frame.groupby("bin", observed=True)["dispersion"]
        centre, spread = grouped.transform("mean"), grouped.transform("std")
        # A lone gene in its bin: scanpy gives it 1 (centre 0, spread its own dispersion).
        lone = spread.isna() & frame["dispersion"].notna()
        spread[lone], centre[lone] = frame["dispersion"][lone], 0
    else:
        edges = np.r_[-np.inf, np.percentile(mean, np.arange(10, 105, 5)), np.inf]
        frame["bin"] = pd.cut(frame["mean"], edges)
        grouped = frame.groupby("bin", observed=True)["dispersion"]
        centre = grouped.transform("median")
        spread = grouped.transform(lambda d: np.median(np.abs(d - np.median(d))) / 0.6744897501960817)
    with np.errstate(divide="ignore", invalid="ignore"):
        return ((frame["dispersion"] - centre) / spread).to_numpy(dtype=np.float64)


def _cut_off(normalised: np.ndarray, n_top_genes: int) -> float:
    values = np.sort(normalised[~np.isnan(normalised)])[::-1]
    if values.size == 0:
        return np.inf
    return float(values[min(n_top_genes, values.size) - 1])


def rank(sums: np.ndarray, squares: np.ndarray, num_cells: int, *, flavor: str = "seurat",
         n_top_genes: int | None = None, min_disp: float = 0.5, max_disp: float = np.inf, min_mean: float = 0.0125,
         max_mean: float = 3, n_bins: int = 20):
    """The var columns of one batch from its gene moments: highly_variable, means, dispersions,
    dispersions_norm."""
    import pandas as pd

    mean, dispersion = _dispersions(sums, squares, num_cells, flavor)
    normalised = _normalised(mean, dispersion, flavor, n_bins)
    if n_top_genes is not None:
        chosen = np.nan_to_num(normalised, nan=-np.inf) >= _cut_off(normalised, n_top_genes)
    else:
        filled = np.nan_to_num(normalised)
        chosen = (mean > min_mean) & (mean < max_mean) & (filled > min_disp) & (filled < max_disp)
    return pd.DataFrame({"highly_variable": chosen, "means": mean, "dispersions": dispersion,
                         "dispersions_norm": normalised.astype(np.float32)})


def _batched(X, batches: np.ndarray, num_threads: int, behind: bool, options: dict[str, Any]):
    """Per batch on its own genes with counts, then averaged; ranked by the batches that chose a
    gene, then by its mean normalised dispersion, as scanpy combines batches."""
    import pandas as pd

    from ._filter import subset_csr

    names = pd.unique(batches)
    n_top_genes = options.pop("n_top_genes")
    frames = []
    for batch in names:
        rows = np.flatnonzero(batches == batch)
        part = subset_csr(_data.csr_of(X), rows, None, num_threads) if sp.issparse(X) else np.asarray(X)[rows]
        sums, squares = moments(part, behind_log1p=behind, num_threads=num_threads)
        expressed = (part.getnnz(axis=0) if sp.issparse(part) else (part != 0).sum(axis=0)) > 0
        frame = pd.DataFrame(0.0, index=np.arange(X.shape[1]), columns=["means", "dispersions", "dispersions_norm"])
        frame["highly_variable"] = False
        ranked = rank(sums[expressed], squares[expressed], rows.size, n_top_genes=n_top_genes, **options)
        for column in ranked.columns:
            values = frame[column].to_numpy(dtype=ranked[column].dtype if column == "highly_variable" else np.float64)
            values[expressed] = ranked[column].to_numpy()
            frame[column] = values
        frames.append(frame)
    stacked = np.stack([f[["means", "dispersions", "dispersions_norm"]].to_numpy() for f in frames])
    with np.errstate(invalid="ignore"):
        mean, dispersion, normalised = np.nanmean(stacked, axis=0).T if len(frames) else (None,) * 3
    votes = np.sum([f["highly_variable"].to_numpy() for f in frames], axis=0)
    result = pd.DataFrame({"means": mean, "dispersions": dispersion, "dispersions_norm": normalised,
                           "highly_variable_nbatches": votes.astype(np.int64),
                           "highly_variable_intersection": votes == len(frames)})
    if n_top_genes is not None:
        order = np.lexsort((-np.nan_to_num(normalised, nan=-np.inf), -votes))
        chosen = np.zeros(X.shape[1], bool)
        chosen[order[:n_top_genes]] = True
    else:
        filled = np.nan_to_num(normalised)
        chosen = ((mean > options["min_mean"]) & (mean < options["max_mean"]) & (filled > options["min_disp"])
                  & (filled < options["max_disp"]))
    result.insert(0, "highly_variable", chosen)
    return result


def _clipped_sums(X, caps: np.ndarray, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Per-gene sums and sums of squares of the counts clipped above at caps."""
    if sp.issparse(X):
        X = _data.csr_of(X, floating=True)
        clipped = _data.csr_from_arrays(np.minimum(X.data, caps[X.indices].astype(X.data.dtype)), X.indices,
                                        X.indptr, X.shape)
        return column_moments(clipped, expm1=False, num_threads=num_threads)
    return moments(np.minimum(np.asarray(X, dtype=np.float64), caps), behind_log1p=False, num_threads=num_threads)


def _seurat_v3(X, batches: np.ndarray | None, n_top_genes: int, span: float, num_threads: int):
    """Standardised variances of counts clipped at the loess fit of log variance on log mean,
    ranked per batch; genes ranked by their median rank, then by the batches that chose them."""
    import pandas as pd

    from ._filter import subset_csr
    from ._loess import loess_fit

    groups = [None] if batches is None else list(pd.unique(batches))
    means, variances, normalised = [], [], []
    for group in groups:
        rows = None if group is None else np.flatnonzero(batches == group)
        part = X if rows is None else (subset_csr(_data.csr_of(X), rows, None, num_threads) if sp.issparse(X)
                                       else np.asarray(X)[rows])
        n = part.shape[0]
        sums, squares = moments(part, behind_log1p=False, num_threads=num_threads)
        mean = sums / n
        variance = np.maximum(squares - n * mean**2, 0) / max(n - 1, 1)
        fitted = np.zeros(mean.size)
        varying = variance > 0
        fitted[varying] = loess_fit(np.log10(mean[varying]), np.log10(variance[varying]), span=span)
        spread = np.sqrt(10**fitted)
        clipped_sums, clipped_squares = _clipped_sums(part, spread * np.sqrt(n) + mean, num_threads)
        norm = (n * mean**2 + clipped_squares - 2 * clipped_sums * mean) / ((n - 1) * spread**2)
        means.append(mean)
        variances.append(variance)
        normalised.append(norm)
    normalised_all = np.vstack(normalised)
    ranks = np.argsort(np.argsort(-normalised_all, axis=1, kind="stable"), axis=1, kind="stable").astype(np.float64)
    nbatches = (ranks < n_top_genes).sum(axis=0)
    ranks[ranks >= n_top_genes] = np.nan
    with warnings.catch_warnings():  # genes no batch ranks high have no median: NaN, as in scanpy
        warnings.simplefilter("ignore", RuntimeWarning)
        median_rank = np.nanmedian(ranks, axis=0)
    frame = pd.DataFrame({"highly_variable_rank": median_rank, "means": np.mean(means, axis=0),
                          "variances": np.mean(variances, axis=0), "variances_norm": normalised_all.mean(axis=0),
                          "highly_variable_nbatches": nbatches})
    order = frame.sort_values(["highly_variable_rank", "highly_variable_nbatches"], ascending=[True, False],
                              na_position="last", kind="stable").index[:n_top_genes]
    chosen = np.zeros(frame.shape[0], bool)
    chosen[order] = True
    frame.insert(0, "highly_variable", chosen)
    if batches is None:
        frame = frame.drop(columns="highly_variable_nbatches")
    return frame


def highly_variable_genes(adata: Any, *, layer: str | None = None, n_top_genes: int | None = None,
                          min_disp: float = 0.5, max_disp: float = np.inf, min_mean: float = 0.0125,
                          max_mean: float = 3, span: float = 0.3, n_bins: int = 20, flavor: str = "seurat",
                          subset: bool = False, inplace: bool = True, batch_key: str | None = None,
                          check_values: bool = True, num_threads: int | None = None):
    """Highly variable genes of log1p-normalised data, as scanpy finds them.

    ``flavor="seurat"`` bins genes by the mean of the counts behind log1p and normalises their
    log dispersion within a bin; ``"cell_ranger"`` takes the values as stored, percentile bins and
    the median absolute deviation. With ``batch_key`` every batch is ranked on its own and the
    genes chosen by most batches win. ``"seurat_v3"`` takes counts (X or ``layer``) and needs
    ``n_top_genes``: the variance of each gene's counts clipped at a loess fit (``span``) of log
    variance on log mean, standardised; the loess is exact where scanpy's interpolates.

    Returns
    -------
    None with ``inplace`` (var columns ``highly_variable``, ``means``, ``dispersions``,
    ``dispersions_norm``, with batches also ``highly_variable_nbatches`` and
    ``highly_variable_intersection``; for seurat_v3 ``highly_variable``, ``highly_variable_rank``,
    ``means``, ``variances``, ``variances_norm``; ``uns["hvg"]``), else the data frame of those columns.
    """
    if flavor not in FLAVORS:
        raise ValueError(f"flavor must be one of {', '.join(map(repr, FLAVORS))} here, not {flavor!r}")
    if n_top_genes is not None:
        _data.non_negative("n_top_genes", n_top_genes, whole=True)
        n_top_genes = int(n_top_genes)
    _data.non_negative("n_bins", n_bins, whole=True)
    if n_bins < 1:
        raise ValueError("n_bins must be at least 1")
    num_threads = _data.threads(num_threads)
    X = _data.matrix_of(adata, layer)
    if sp.issparse(X):
        X = _data.csr_of(X, num_threads=num_threads)
    if flavor == "seurat_v3":
        if n_top_genes is None:
            raise ValueError("flavor='seurat_v3' needs n_top_genes")
        if check_values:
            sample = X.data[: 1 << 22] if sp.issparse(X) else np.asarray(X).ravel()[: 1 << 22]
            if sample.size and (sample.min() < 0 or not np.array_equal(sample, np.round(sample))):
                raise ValueError("flavor='seurat_v3' expects raw counts: pass the layer that holds them")
        batches = None
        if batch_key is not None:
            if batch_key not in adata.obs.columns:
                raise KeyError(f"batch_key: no obs column {batch_key!r}")
            batches = adata.obs[batch_key].to_numpy()
        frame = _seurat_v3(X, batches, n_top_genes, span, num_threads)
        return _write(adata, frame, flavor, subset, inplace, num_threads)
    base = adata.uns.get("log1p", {}).get("base") if hasattr(adata, "uns") else None
    behind = flavor == "seurat"
    if behind and base is not None:
        X = X.multiply(np.log(base)).tocsr() if sp.issparse(X) else np.asarray(X) * np.log(base)
    options = {"flavor": flavor, "min_disp": min_disp, "max_disp": max_disp, "min_mean": min_mean,
               "max_mean": max_mean, "n_bins": int(n_bins)}
    if batch_key is None:
        sums, squares = moments(X, behind_log1p=behind, num_threads=num_threads)
        frame = rank(sums, squares, X.shape[0], n_top_genes=n_top_genes, **options)
    else:
        if batch_key not in adata.obs.columns:
            raise KeyError(f"batch_key: no obs column {batch_key!r}")
        frame = _batched(X, adata.obs[batch_key].to_numpy(), num_threads, behind,
                         {**options, "n_top_genes": n_top_genes})
    return _write(adata, frame, flavor, subset, inplace, num_threads)


def _write(adata: Any, frame: Any, flavor: str, subset: bool, inplace: bool, num_threads: int):
    frame.index = adata.var_names
    if not inplace:
        return frame.loc[frame["highly_variable"]] if subset else frame
    for column in frame.columns:
        adata.var[column] = frame[column].to_numpy()
    adata.uns["hvg"] = {"flavor": flavor}
    if subset:
        from ._filter import subset_in_place
        subset_in_place(adata, genes=frame["highly_variable"].to_numpy(), num_threads=num_threads)
    return None
