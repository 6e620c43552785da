"""Data sets to try quorix on: a synthetic count matrix with known cell types."""

from __future__ import annotations

import os
from pathlib import Path

from .synthetic import make_counts, write_large_h5ad

__all__ = ["synthetic", "synthetic_h5ad"]


def synthetic(num_cells: int = 50_000, *, num_genes: int = 2_000, num_types: int = 12, seed: int = 0):
    """A deterministic AnnData of Poisson counts (float32 CSR) with the known type of every cell in
    ``obs["cell_type"]``: every type raises its own marker genes above a shared background, and
    cells differ in library size."""
    import anndata
    import pandas as pd

    for name, value, least in (("num_cells", num_cells, 1), ("num_genes", num_genes, 80), ("num_types", num_types, 1)):
        if int(value) != value or value < least:
            raise ValueError(f"{name} must be a whole number of at least {least}, not {value!r}")
    counts = make_counts(num_cells=num_cells, num_genes=num_genes, num_types=num_types, seed=seed)
    obs = pd.DataFrame({"cell_type": pd.Categorical.from_codes(counts.cell_types, counts.type_names)},
                       index=pd.Index(counts.obs_names))
    return anndata.AnnData(X=counts.X, obs=obs, var=pd.DataFrame(index=pd.Index(counts.var_names)))


def synthetic_h5ad(path: str | os.PathLike, num_cells: int = 50_000, *, num_genes: int = 2_000, num_types: int = 12,
                   seed: int = 0) -> Path:
    """Writes the synthetic data set as an .h5ad file (chunked CSR X, cell types as a categorical
    obs column) unless the file exists already, and returns its path. The matrix is written block
    by block, never whole in memory, to a side file renamed at the end, so that an interrupted run
    never leaves a partial file behind."""
    path = Path(path)
    if not path.exists():
        partial = path.with_name(path.name + ".partial")
        write_large_h5ad(partial, num_cells, num_genes=num_genes, num_types=num_types, seed=seed)
        os.replace(partial, path)
    return path
