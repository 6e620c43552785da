"""From counts to principal components: quality-control metrics, filtering, normalisation, highly
variable genes and PCA of a cells x genes matrix.

Every function takes an ``anndata.AnnData`` (results go to ``obs``, ``var``, ``obsm``, ``varm`` and
``uns``) or, where natural, a plain SciPy CSR matrix or NumPy array (results are returned). The
work runs in matkit's parallel kernels; ``num_threads`` None or 0 means every CPU.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Mapping, Sequence

import numpy as np
import scipy.linalg
import scipy.sparse as sp

from . import _data

__all__ = [
    "QualityMetrics", "quality_control_metrics", "subset", "filter_cells", "filter_genes", "normalize_total",
    "log1p", "highly_variable_genes", "pca",
]

Progress = Callable[[int, int], None]


def _matkit():
    from . import matkit
    return matkit


# ---- quality control ----


@dataclass
class QualityMetrics:
    """Per-cell and per-gene figures of a count matrix."""

    num_genes: np.ndarray            # per cell: genes with a stored count (uint32)
    total_counts: np.ndarray         # per cell: sum of its counts (float64)
    percent: dict[str, np.ndarray]   # per cell and gene set: percentage of its counts in the set
    num_cells: np.ndarray            # per gene: cells with a stored count (uint32)
    gene_counts: np.ndarray          # per gene: sum of its counts (float64)


def _gene_mask(data: Any, gene_set: Any, num_genes: int, name: str) -> np.ndarray:
    """A gene set given as a boolean mask, gene names, a prefix of names (str), or a boolean var column."""
    if isinstance(gene_set, str):
        if _data.is_anndata(data) and gene_set in data.var.columns:
            return np.asarray(data.var[gene_set], dtype=bool)
        if not _data.is_anndata(data):
            raise TypeError(f"gene set {name!r}: a prefix of gene names needs an AnnData")
        return np.asarray(data.var_names.str.startswith(gene_set), dtype=bool)
    gene_set = np.asarray(gene_set)
    if gene_set.dtype == np.bool_:
        if gene_set.shape != (num_genes,):
            raise ValueError(f"gene set {name!r}: a mask must have {num_genes} elements, not {gene_set.size}")
        return gene_set
    if not _data.is_anndata(data):
        raise TypeError(f"gene set {name!r}: gene names need an AnnData; pass a boolean mask instead")
    return np.asarray(data.var_names.isin(gene_set), dtype=bool)


def quality_control_metrics(data: Any, *, gene_sets: Mapping[str, Any] | None = None, layer: str | None = None,
                            num_threads: int | None = None) -> QualityMetrics:
    """Counts per cell and per gene, and the share of each cell's counts in some gene sets.

    Parameters
    ----------
    data
        AnnData, or a cells x genes CSR matrix or array of counts.
    gene_sets
        Name -> gene set, for example ``{"mt": "MT-"}``. A set is a boolean mask over the genes, a
        list of gene names, a prefix of gene names, or the name of a boolean ``var`` column.
    layer
        Use this layer of the AnnData instead of X.
    num_threads
        Threads; None or 0 for every CPU.

    Returns
    -------
    QualityMetrics
        Also written to an AnnData: ``obs`` columns ``num_genes``, ``total_counts`` and
        ``percent_<name>`` per gene set; ``var`` columns ``num_cells`` and ``total_counts``.
    """
    matkit, num_threads = _matkit(), _data.threads(num_threads)
    X = _data.csr_of(_data.matrix_of(data, layer))
    num_cells, num_genes = X.shape
    genes_per_cell = np.empty(num_cells, np.uint32)
    matkit.getnnz_csr(X.indptr, genes_per_cell, num_threads)
    totals = np.empty(num_cells, np.float64)
    matkit.row_sums_csr(X.data, X.indices, X.indptr, None, totals, num_threads)
    cells_per_gene = np.empty(num_genes, np.uint32)
    matkit.bin_count(X.indices, cells_per_gene, num_threads)
    gene_counts, _ = _column_moments(X, expm1=False, num_threads=num_threads)
    percent = {}
    for name, gene_set in (gene_sets or {}).items():
        mask = _gene_mask(data, gene_set, num_genes, name)
        in_set = np.empty(num_cells, np.float64)
        matkit.row_sums_csr(X.data, X.indices, X.indptr, mask.view(np.uint8), in_set, num_threads)
        percent[name] = np.divide(100.0 * in_set, totals, out=np.zeros_like(in_set), where=totals > 0)
    metrics = QualityMetrics(genes_per_cell, totals, percent, cells_per_gene, gene_counts)
    if _data.is_anndata(data):
        data.obs["num_genes"] = genes_per_cell
        data.obs["total_counts"] = totals
        for name, values in percent.items():
            data.obs[f"percent_{name}"] = values
        data.var["num_cells"] = cells_per_gene
        data.var["total_counts"] = gene_counts
    return metrics


def _column_moments(X: sp.csr_matrix, *, expm1: bool, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    sums, squares = np.empty(X.shape[1], np.float64), np.empty(X.shape[1], np.float64)
    _matkit().column_moments_csr(X.data, X.indices, X.indptr, expm1, sums, squares, num_threads)
    return sums, squares


# ---- filtering ----


def _subset_csr(X: sp.csr_matrix, rows: np.ndarray | None, columns: np.ndarray | None,
                num_threads: int) -> sp.csr_matrix:
    """The chosen rows (positions, in their order) and columns (ascending positions) of X."""
    matkit = _matkit()
    index = X.indptr.dtype
    rows = np.arange(X.shape[0], dtype=index) if rows is None else rows.astype(index, copy=False)
    column_map = None
    num_columns = X.shape[1]
    if columns is not None:
        column_map = np.full(X.shape[1], -1, dtype=index)
        column_map[columns] = np.arange(columns.size, dtype=index)
        num_columns = columns.size
    indptr = np.empty(rows.size + 1, index)
    matkit.subset_csr_indptr(X.indices, X.indptr, rows, column_map, indptr, num_threads)
    data, indices = np.empty(int(indptr[-1]), X.data.dtype), np.empty(int(indptr[-1]), index)
    matkit.subset_csr(X.data, X.indices, X.indptr, rows, column_map, indptr, data, indices, num_threads)
    return _data.csr_from_arrays(data, indices, indptr, (rows.size, num_columns))


def subset(data: Any, *, cells: Any = None, genes: Any = None, num_threads: int | None = None):
    """The chosen cells and genes, copied in one parallel pass.

    Parameters
    ----------
    data
        AnnData, or a CSR matrix.
    cells, genes
        Boolean masks or integer positions; None keeps all. Genes keep their original order.

    Returns
    -------
    A new AnnData (X and every CSR layer subset by the kernels; obs, var, obsm, varm, obsp and the
    other layers subset alike; uns copied) or a new CSR matrix.
    """
    num_threads = _data.threads(num_threads)
    X = _data.matrix_of(data)
    num_cells, num_genes = X.shape
    rows = None if cells is None else _data.cell_selection(cells, num_cells, "cells")
    columns = None if genes is None else np.unique(_data.cell_selection(genes, num_genes, "genes"))

    def cut(matrix):
        if sp.issparse(matrix) and matrix.format == "csr":
            return _subset_csr(_data.csr_of(matrix), rows, columns, num_threads)
        matrix = matrix if rows is None else matrix[rows]
        return matrix if columns is None else matrix[:, columns]

    if not _data.is_anndata(data):
        return cut(X)
    import anndata

    obs = data.obs if rows is None else data.obs.iloc[rows]
    var = data.var if columns is None else data.var.iloc[columns]
    take_rows = (lambda a: a) if rows is None else (lambda a: a[rows])
    take_columns = (lambda a: a) if columns is None else (lambda a: a[columns])
    return anndata.AnnData(
        X=cut(data.X), obs=obs.copy(), var=var.copy(), uns=dict(data.uns),
        obsm={k: take_rows(v) for k, v in data.obsm.items()},
        varm={k: take_columns(v) for k, v in data.varm.items()},
        obsp={k: _cells_by_cells(v, rows) for k, v in data.obsp.items()},
        layers={k: cut(v) for k, v in data.layers.items()},
    )


def _cells_by_cells(matrix, rows):
    """A cells x cells matrix restricted to the chosen cells on both axes."""
    return matrix if rows is None else matrix[rows][:, rows]


def _at_least(values: np.ndarray, minimum: float | None, maximum: float | None) -> np.ndarray:
    keep = np.ones(values.shape, bool)
    if minimum is not None:
        keep &= values >= minimum
    if maximum is not None:
        keep &= values <= maximum
    return keep


def filter_cells(data: Any, *, min_genes: int | None = None, min_counts: float | None = None,
                 max_genes: int | None = None, max_counts: float | None = None, num_threads: int | None = None):
    """Keeps the cells within the given bounds of genes and counts (bounds inclusive).

    Returns the filtered AnnData or CSR matrix (the input is left as it is); on an AnnData the
    kept cells' ``num_genes`` and ``total_counts`` are in ``obs``.
    """
    for name, value in (("min_genes", min_genes), ("max_genes", max_genes)):
        _data.non_negative(name, value, whole=True)
    for name, value in (("min_counts", min_counts), ("max_counts", max_counts)):
        _data.non_negative(name, value)
    metrics = quality_control_metrics(data, num_threads=num_threads)
    keep = (_at_least(metrics.num_genes, min_genes, max_genes)
            & _at_least(metrics.total_counts, min_counts, max_counts))
    return subset(data, cells=keep, num_threads=num_threads)


def filter_genes(data: Any, *, min_cells: int | None = None, min_counts: float | None = None,
                 max_cells: int | None = None, max_counts: float | None = None, num_threads: int | None = None):
    """Keeps the genes within the given bounds of cells and counts (bounds inclusive).

    Returns the filtered AnnData or CSR matrix (the input is left as it is).
    """
    for name, value in (("min_cells", min_cells), ("max_cells", max_cells)):
        _data.non_negative(name, value, whole=True)
    for name, value in (("min_counts", min_counts), ("max_counts", max_counts)):
        _data.non_negative(name, value)
    metrics = quality_control_metrics(data, num_threads=num_threads)
    keep = (_at_least(metrics.num_cells, min_cells, max_cells)
            & _at_least(metrics.gene_counts, min_counts, max_counts))
    return subset(data, genes=keep, num_threads=num_threads)


# ---- normalisation ----


def _in_place_matrix(data: Any, layer: str | None) -> sp.csr_matrix:
    """The CSR matrix to change in place, with float values; an AnnData gets it back converted."""
    X = _data.matrix_of(data, layer)
    if not sp.issparse(X):
        raise TypeError("normalisation works on a CSR matrix; convert the data with scipy.sparse.csr_matrix")
    converted = _data.csr_of(X, in_place=True, floating=True)
    if _data.is_anndata(data) and converted is not X:
        if layer is None:
            data.X = converted
        else:
            data.layers[layer] = converted
    return converted


def normalize_total(data: Any, *, target_sum: float = 1e4, log1p: bool = False, layer: str | None = None,
                    num_threads: int | None = None) -> np.ndarray:
    """Scales every cell's counts to add up to target_sum, in place and in parallel; with
    ``log1p`` also takes log(1 + x) in the same pass. Cells without counts stay zero.

    Integer counts are converted to float32 first (an AnnData receives the converted matrix).

    Returns
    -------
    The per-cell totals before scaling (float64).
    """
    _data.non_negative("target_sum", target_sum)
    if target_sum == 0:
        raise ValueError("target_sum must be above 0")
    num_threads = _data.threads(num_threads)
    X = _in_place_matrix(data, layer)
    totals = np.empty(X.shape[0], np.float64)
    _matkit().row_sums_csr(X.data, X.indices, X.indptr, None, totals, num_threads)
    factors = np.divide(target_sum, totals, out=np.zeros_like(totals), where=totals > 0)
    _matkit().scale_rows_csr(X.data, X.indptr, factors, log1p, num_threads)
    if log1p and _data.is_anndata(data):
        data.uns["log1p"] = {"base": None}
    return totals


def log1p(data: Any, *, layer: str | None = None, num_threads: int | None = None) -> None:
    """log(1 + x) of every stored value, in place and in parallel."""
    num_threads = _data.threads(num_threads)
    X = _in_place_matrix(data, layer)
    _matkit().scale_rows_csr(X.data, X.indptr, np.ones(X.shape[0]), True, num_threads)
    if _data.is_anndata(data):
        data.uns["log1p"] = {"base": None}


# ---- highly variable genes ----


def highly_variable_genes(data: Any, *, num_top_genes: int = 2000, num_bins: int = 20, layer: str | None = None,
                          num_threads: int | None = None) -> np.ndarray:
    """The genes with the highest dispersion (variance over mean of the counts behind log1p data),
    normalised within bins of genes of similar mean expression.

    Expects log1p-normalised data (:func:`normalize_total` with ``log1p``).

    Returns
    -------
    A boolean mask over the genes; an AnnData also gets the ``var`` columns ``highly_variable``,
    ``means``, ``dispersions`` and ``dispersions_norm``.
    """
    _data.non_negative("num_top_genes", num_top_genes, whole=True)
    _data.non_negative("num_bins", num_bins, whole=True)
    if num_bins < 1:
        raise ValueError("num_bins must be at least 1")
    num_threads = _data.threads(num_threads)
    X = _data.csr_of(_data.matrix_of(data, layer))
    num_cells, num_genes = X.shape
    sums, squares = _column_moments(X, expm1=True, num_threads=num_threads)
    ranking = _dispersion_ranking(sums, squares, num_cells, int(num_top_genes), int(num_bins))
    mask = ranking["highly_variable"]
    if _data.is_anndata(data):
        for column, values in ranking.items():
            data.var[column] = values
    return mask


def _dispersion_ranking(sums: np.ndarray, squares: np.ndarray, num_cells: int, num_top_genes: int,
                        num_bins: int) -> dict[str, np.ndarray]:
    """The var columns of highly_variable_genes from the genes' sums and sums of squares."""
    num_genes = sums.size
    mean = sums / max(num_cells, 1)
    variance = (squares - num_cells * mean**2) / max(num_cells - 1, 1)
    mean[mean == 0] = 1e-12
    with np.errstate(divide="ignore", invalid="ignore"):
        dispersion = np.log(variance / mean)
    log_mean = np.log1p(mean)
    edges = np.linspace(log_mean.min(), log_mean.max(), num_bins + 1)
    bins = np.clip(np.searchsorted(edges, log_mean, side="right") - 1, 0, num_bins - 1)
    normalised = np.full(num_genes, np.nan)
    finite = np.isfinite(dispersion)
    for b in np.unique(bins):
        members = (bins == b) & finite
        if members.sum() == 1:  # a lone gene has nothing to be compared with
            normalised[members] = 1.0
        elif members.any():
            values = dispersion[members]
            spread = values.std(ddof=1)
            normalised[members] = (values - values.mean()) / (spread if spread > 0 else 1.0)
    order = np.argsort(np.where(np.isnan(normalised), -np.inf, normalised), kind="stable")[::-1]
    chosen = order[:min(num_top_genes, int(np.isfinite(normalised).sum()))]
    mask = np.zeros(num_genes, bool)
    mask[chosen] = True
    return {"highly_variable": mask, "means": mean, "dispersions": dispersion, "dispersions_norm": normalised}


# ---- principal components ----


def _cholesky_transform(gram: np.ndarray) -> np.ndarray:
    """The matrix whose product with a block of Gram matrix `gram` has orthonormal columns: the
    transposed inverse of the Cholesky factor. Raises LinAlgError for a rank-deficient block."""
    factor = np.linalg.cholesky(gram)
    return scipy.linalg.solve_triangular(factor, np.eye(factor.shape[0]), lower=True, check_finite=False).T


def _orthonormal(block: np.ndarray, dtype: Any) -> np.ndarray:
    """Cholesky QR, twice for accuracy: a few large products instead of a Householder QR or a
    triangular solve, whose many small threaded steps crawl on a busy machine. Rank-deficient
    blocks take the QR."""
    block = block.astype(np.float64)
    try:
        for _ in range(2):
            block = block @ _cholesky_transform(block.T @ block)
    except np.linalg.LinAlgError:
        block = scipy.linalg.qr(block, mode="economic", check_finite=False)[0]
    return block.astype(dtype)


def _signed_svd(B: np.ndarray, num_components: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The leading num_components of the SVD of the small width x genes matrix B, one sign per
    component so that results do not depend on the random start's sign. Through the eigenvectors
    of B B^T: a LAPACK SVD of even this small a matrix takes seconds with threads on a busy machine."""
    B = B.astype(np.float64)
    eigenvalues, U = np.linalg.eigh(B @ B.T)
    order = np.argsort(eigenvalues)[::-1][:num_components]
    U, singular = U[:, order], np.sqrt(np.maximum(eigenvalues[order], 0))
    Vt = U.T @ B
    Vt /= np.where(singular > 0, singular, 1)[:, None]
    signs = np.sign(Vt[np.arange(Vt.shape[0]), np.abs(Vt).argmax(axis=1)])
    signs[signs == 0] = 1
    return U * signs, singular, Vt * signs[:, None]


def _randomized_pca(X: sp.csr_matrix, mean: np.ndarray, scale: np.ndarray, num_components: int, seed: int,
                    num_power_iterations: int, num_threads: int, progress: Progress | None):
    """Truncated SVD of (X - mean) * scale without forming it: every product with it is a product
    with X by matkit plus a rank-one correction. Randomized range finding with power iterations.
    The power iterations orthonormalise only the genes' side, a few hundred rows; the cells' side
    once, at the end: the subspace is the same, and each cells' side step costs as much as a product."""
    matkit = _matkit()
    dtype = X.data.dtype
    num_cells, num_genes = X.shape
    width = min(num_components + 10, num_genes, num_cells)
    centre = (mean * scale).astype(dtype)
    scale = scale.astype(dtype)

    def times(block):  # A @ block, block: genes x width
        scaled = np.ascontiguousarray(block * scale[:, None], dtype=dtype)
        out = np.empty((num_cells, block.shape[1]), dtype)
        matkit.csr_matmul_dense(X.data, X.indices, X.indptr, scaled, out, num_threads)
        out -= centre @ block
        return out

    def transposed_times(block):  # A^T @ block, block: cells x width
        block = np.ascontiguousarray(block, dtype=dtype)
        out = np.empty((num_genes, block.shape[1]), dtype)
        matkit.csr_transpose_matmul_dense(X.data, X.indices, X.indptr, block, out, num_threads)
        out *= scale[:, None]
        out -= np.outer(centre, block.sum(axis=0))
        return out

    def orthonormal(block):
        return _orthonormal(block, dtype)

    steps = 2 * num_power_iterations + 2
    rng = np.random.default_rng(seed)
    genes_side = rng.standard_normal((num_genes, width)).astype(dtype)
    for step in range(num_power_iterations):
        if progress:
            progress(2 * step, steps)
        genes_side = orthonormal(transposed_times(times(genes_side)))
    if progress:
        progress(steps - 2, steps)
    Q = orthonormal(times(genes_side))
    if progress:
        progress(steps - 1, steps)
    U, singular, Vt = _signed_svd(transposed_times(Q).T, num_components)
    points = (Q @ U.astype(dtype)) * singular.astype(dtype)
    if progress:
        progress(steps, steps)
    return points.astype(np.float32), Vt, singular


def pca(data: Any, *, num_components: int = 50, use_highly_variable: bool | None = None, scale: bool = True,
        seed: int = 0, num_power_iterations: int = 4, layer: str | None = None, num_threads: int | None = None,
        progress: Progress | None = None) -> np.ndarray:
    """Principal components of the sparse matrix, never densified: the centring (and the scaling
    to unit variance with ``scale``) is implicit in every product, and a randomized SVD finds the
    leading components.

    Parameters
    ----------
    num_components
        Components to keep; at most min(cells, genes) - 1.
    use_highly_variable
        Restrict to the genes of ``var["highly_variable"]``; None: when that column exists. A
        boolean mask over the genes may be given instead.
    scale
        Scale every gene to unit variance first (genes without variance keep scale 1).
    num_power_iterations
        Power iterations of the randomized SVD; more is slower and closer to the exact components.
    progress
        Called as progress(done, total) between the products with the matrix.

    Returns
    -------
    The cells x num_components float32 coordinates; an AnnData also gets ``obsm["X_pca"]``,
    ``varm["PCs"]`` (zero rows for unused genes) and ``uns["pca"]`` (variance, variance_ratio).
    """
    num_threads = _data.threads(num_threads)
    X = _data.csr_of(_data.matrix_of(data, layer), floating=True)
    num_cells, num_genes = X.shape
    genes = None
    if isinstance(use_highly_variable, (np.ndarray, Sequence)) and not isinstance(use_highly_variable, str):
        genes = np.asarray(use_highly_variable, dtype=bool)
        if genes.shape != (num_genes,):
            raise ValueError(f"a gene mask must have {num_genes} elements, not {genes.size}")
    elif use_highly_variable or (use_highly_variable is None and _data.is_anndata(data)
                                 and "highly_variable" in data.var.columns):
        if not _data.is_anndata(data) or "highly_variable" not in data.var.columns:
            raise ValueError("use_highly_variable needs var['highly_variable']: run highly_variable_genes first")
        genes = np.asarray(data.var["highly_variable"], dtype=bool)
    if genes is not None:
        X = _subset_csr(X, None, np.flatnonzero(genes), num_threads)
    used = X.shape[1]
    if not 1 <= num_components < min(num_cells, used):
        raise ValueError(f"num_components must be between 1 and {min(num_cells, used) - 1} for {num_cells} cells "
                         f"and {used} genes, not {num_components}")
    _data.non_negative("num_power_iterations", num_power_iterations, whole=True)
    sums, squares = _column_moments(X, expm1=False, num_threads=num_threads)
    mean = sums / num_cells
    variance = np.maximum(squares - num_cells * mean**2, 0) / max(num_cells - 1, 1)
    factors = np.ones(used)
    if scale:
        factors = np.divide(1.0, np.sqrt(variance), out=np.ones(used), where=variance > 0)
    points, components, singular = _randomized_pca(X, mean, factors, int(num_components), seed,
                                                   int(num_power_iterations), num_threads, progress)
    explained = singular**2 / max(num_cells - 1, 1)
    total = float(np.sum(variance * factors**2))
    if _data.is_anndata(data):
        loadings = np.zeros((num_genes, num_components), np.float32)
        loadings[genes if genes is not None else slice(None)] = components.T
        data.obsm["X_pca"] = points
        data.varm["PCs"] = loadings
        data.uns["pca"] = {"variance": explained, "variance_ratio": explained / total if total > 0 else explained,
                           "params": {"scale": scale, "use_highly_variable": genes is not None}}
    return points
