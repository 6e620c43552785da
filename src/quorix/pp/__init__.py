"""Preprocessing as scanpy 1.11 names it (``qx.pp.normalize_total(adata, target_sum=1e4)``), on
matkit's parallel kernels; quorix-only options such as ``num_threads`` are extra keywords.

One file per step; the Dask path (``_dask``) runs the same recipe with the same maths block by
block."""

from ._filter import filter_cells, filter_genes, subset
from ._hvg import highly_variable_genes
from ._neighbors import NeighborGraph, neighbors
from ._normalize import log1p, normalize_total
from ._pca import pca
from ._qc import calculate_qc_metrics
from ._recipe import QualityReport, recipe_clustering
from ._scale import scale

__all__ = [
    "calculate_qc_metrics", "filter_cells", "filter_genes", "normalize_total", "log1p", "highly_variable_genes",
    "scale", "pca", "neighbors", "subset", "recipe_clustering", "QualityReport", "NeighborGraph",
]
