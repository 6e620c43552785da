"""The clustering pipeline's order and thresholds, once: quality control, filtering, normalisation
and log1p, highly variable genes, and the PCA of the scaled genes clipped as sc.pp.scale clips.
The job and the Dask path run it; the steps come from memory or from a cluster."""

from __future__ import annotations

from contextlib import nullcontext
from dataclasses import dataclass
from typing import Any, Callable, ContextManager, Protocol

import numpy as np

from .. import _data

Stage = Callable[[str], ContextManager[Any]]


@dataclass
class QualityReport:
    """What quality control found and which threshold removed what."""

    num_cells: int
    num_genes: int
    median_genes: float
    removed_cells: dict[str, int]   # per cell threshold: the cells below it (a cell may fail several)
    removed_genes: dict[str, int]   # per gene threshold
    keep_cells: np.ndarray
    keep_genes: np.ndarray

    def lines(self) -> list[str]:
        kept_cells, kept_genes = int(self.keep_cells.sum()), int(self.keep_genes.sum())
        lines = [f"{self.num_cells:,} cells x {self.num_genes:,} genes; median genes per cell "
                 f"{self.median_genes:,.0f}"]
        for name, count in self.removed_cells.items():
            lines.append(f"{name}: {count:,} cells below it")
        for name, count in self.removed_genes.items():
            lines.append(f"{name}: {count:,} genes below it")
        lines.append(f"kept {kept_cells:,} of {self.num_cells:,} cells and {kept_genes:,} of {self.num_genes:,} genes")
        return lines


class Steps(Protocol):
    """One backend of the recipe: each method runs one step where the data live."""

    def quality(self, mito_prefix: str | None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Per cell genes and counts, per gene cells."""

    def filter(self, keep_cells: np.ndarray, keep_genes: np.ndarray) -> None: ...

    def normalize(self, target_sum: float) -> None:
        """normalize_total then log1p."""

    def highly_variable(self, n_top_genes: int) -> None: ...

    def pca(self, n_comps: int, max_value: float | None, random_state: int, progress: Any) -> None: ...


class InMemory:
    """The recipe's steps as qx.pp calls on one AnnData."""

    def __init__(self, adata: Any, num_threads: int | None):
        self.adata, self.num_threads = adata, num_threads

    def quality(self, mito_prefix):
        from ._qc import calculate_qc_metrics

        qc_vars = []
        if mito_prefix:
            self.adata.var["mt"] = np.asarray(self.adata.var_names.str.startswith(mito_prefix), dtype=bool)
            qc_vars = ["mt"]
        calculate_qc_metrics(self.adata, qc_vars=qc_vars, percent_top=None, inplace=True, log1p=False,
                             num_threads=self.num_threads)
        obs, var = self.adata.obs, self.adata.var
        return (obs["n_genes_by_counts"].to_numpy(), obs["total_counts"].to_numpy(),
                var["n_cells_by_counts"].to_numpy())

    def filter(self, keep_cells, keep_genes):
        from ._filter import subset_in_place
        subset_in_place(self.adata, cells=keep_cells, genes=keep_genes, num_threads=self.num_threads)

    def normalize(self, target_sum):
        from ._normalize import normalize_total
        normalize_total(self.adata, target_sum=target_sum, log1p=True, num_threads=self.num_threads)

    def highly_variable(self, n_top_genes):
        from ._hvg import highly_variable_genes
        highly_variable_genes(self.adata, n_top_genes=min(n_top_genes, self.adata.n_vars),
                              num_threads=self.num_threads)

    def pca(self, n_comps, max_value, random_state, progress):
        from ._pca import pca
        pca(self.adata, n_comps, mask_var="highly_variable", scale=True, max_value=max_value,
            random_state=random_state, num_threads=self.num_threads, progress=progress)


def recipe_clustering(data: Any, *, min_genes: int = 200, min_counts: float = 500, min_cells: int = 3,
                      target_sum: float = 1e4, n_top_genes: int = 1000, n_comps: int = 50,
                      max_value: float | None = 10, mito_prefix: str | None = "MT-", random_state: int = 0,
                      min_kept_cells: int = 2, num_threads: int | None = None, stage: Stage | None = None,
                      on_quality: Callable[[QualityReport], None] | None = None,
                      steps: Steps | None = None) -> QualityReport:
    """Counts to principal components in place, the steps of scanpy's clustering tutorial: quality
    metrics (``var["mt"]`` from ``mito_prefix``); cells with at least ``min_genes`` genes and
    ``min_counts`` counts, genes seen in at least ``min_cells`` cells; normalize_total to
    ``target_sum`` and log1p; the ``n_top_genes`` highly variable genes (seurat); their PCA,
    every gene scaled to unit variance and clipped at ``max_value`` as sc.pp.scale would, but
    implicitly so that X stays sparse and normalised.

    Parameters
    ----------
    data
        An AnnData of counts (ignored when ``steps`` is given).
    min_kept_cells
        Fewer cells passing quality control raise a ValueError.
    stage
        A context manager factory called with each stage's name; it may yield a progress callable.
    on_quality
        Called with the QualityReport as soon as quality control is done.
    steps
        Where the steps run: default in memory on ``data``; the Dask path passes its own.

    Returns
    -------
    QualityReport
    """
    for name, value in (("min_genes", min_genes), ("min_cells", min_cells), ("n_top_genes", n_top_genes),
                        ("n_comps", n_comps)):
        _data.non_negative(name, value, whole=True)
    _data.non_negative("min_counts", min_counts)
    _data.non_negative("target_sum", target_sum)
    if target_sum == 0:
        raise ValueError("target_sum must be above 0")
    stage = stage or (lambda name: nullcontext())
    steps = steps or InMemory(data, num_threads)
    with stage("quality control"):
        n_genes, totals, n_cells = steps.quality(mito_prefix)
    removed_cells = {f"min_genes {min_genes}": int((n_genes < min_genes).sum()),
                     f"min_counts {min_counts:g}": int((totals < min_counts).sum())}
    keep_cells = (n_genes >= min_genes) & (totals >= min_counts)
    keep_genes = n_cells >= min_cells
    report = QualityReport(n_genes.size, n_cells.size, float(np.median(n_genes)) if n_genes.size else 0.0,
                           removed_cells, {f"min_cells {min_cells}": int((~keep_genes).sum())}, keep_cells, keep_genes)
    num_kept, genes_kept = int(keep_cells.sum()), int(keep_genes.sum())
    if on_quality:
        on_quality(report)
    if n_genes.size < max(min_kept_cells, 2):
        raise ValueError(f"{n_genes.size:,} cells are too few to cluster (at least {max(min_kept_cells, 2):,})")
    if num_kept < max(min_kept_cells, 2) or genes_kept < 2:
        raise ValueError(f"only {num_kept:,} of {n_genes.size:,} cells and {genes_kept:,} of {n_cells.size:,} genes "
                         "pass quality control (" + "; ".join(report.lines()[1:-1]) + "); nothing to cluster")
    with stage("filtering, normalize_total and log1p"):
        steps.filter(keep_cells, keep_genes)
        steps.normalize(float(target_sum))
    n_comps = min(int(n_comps), num_kept - 1, min(int(n_top_genes), genes_kept) - 1)
    with stage("highly variable genes and principal components") as progress:
        steps.highly_variable(int(n_top_genes))
        steps.pca(n_comps, max_value, int(random_state), progress)
    return report
