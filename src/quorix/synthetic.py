"""A deterministic synthetic single-cell count matrix with known cell types, and an .h5ad-style writer."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp


def index_type(num_cells: int, num_genes: int):
    """One width for indices and indptr, as anndata writes them: int32 while every position fits."""
    return np.int32 if num_cells * num_genes < 2**31 else np.int64


@dataclass
class CountMatrix:
    X: sp.csr_matrix          # cells x genes, float32 counts, indices and indptr of one width
    cell_types: np.ndarray    # int32 label per cell
    type_names: list[str]
    obs_names: list[str]
    var_names: list[str]


def _generate(num_cells: int, num_genes: int, num_types: int, seed: int):
    """The cell types, then the counts in blocks of 5,000 cells (float32 CSR each)."""
    rng = np.random.default_rng(seed)
    background = rng.gamma(0.3, 1.0, num_genes)
    background /= background.sum()
    profiles = np.tile(background, (num_types, 1))
    for t in range(num_types):
        markers = rng.choice(num_genes, size=80, replace=False)
        profiles[t, markers] *= rng.uniform(6, 16, size=markers.size)
    profiles /= profiles.sum(axis=1, keepdims=True)
    weights = rng.dirichlet(np.full(num_types, 3.0))
    cell_types = np.sort(rng.choice(num_types, size=num_cells, p=weights)).astype(np.int32)
    cell_types = cell_types[rng.permutation(num_cells)]
    library = rng.lognormal(np.log(1200), 0.35, num_cells)

    def blocks():
        for start in range(0, num_cells, 5_000):
            stop = min(start + 5_000, num_cells)
            rates = profiles[cell_types[start:stop]] * library[start:stop, None]
            yield sp.csr_matrix(rng.poisson(rates).astype(np.float32))

    return cell_types, blocks()


def make_counts(num_cells: int = 50_000, num_genes: int = 2_000, num_types: int = 12, seed: int = 0) -> CountMatrix:
    """Poisson counts around a gene profile per cell type: every type raises its own set of marker
    genes above a shared background, and cells differ in library size. Sparse like real data: most
    genes of a cell have no count."""
    cell_types, blocks = _generate(num_cells, num_genes, num_types, seed)
    X = sp.vstack(list(blocks), format="csr")
    index = index_type(num_cells, num_genes)
    X.indices, X.indptr = X.indices.astype(index), X.indptr.astype(index)
    return CountMatrix(
        X=X,
        cell_types=cell_types,
        type_names=[f"type_{t}" for t in range(num_types)],
        obs_names=[f"cell_{i}" for i in range(num_cells)],
        var_names=[f"gene_{g}" for g in range(num_genes)],
    )


def write_large_h5ad(path, num_cells: int, num_genes: int = 2_000, num_types: int = 12, seed: int = 0) -> None:
    """The file write_h5ad writes for make_counts(...), built block by block, so that the matrix
    is never whole in memory."""
    import h5py

    cell_types, blocks = _generate(num_cells, num_genes, num_types, seed)
    empty = sp.csr_matrix((0, num_genes), dtype=np.float32)
    index = index_type(num_cells, num_genes)
    empty.indices, empty.indptr = empty.indices.astype(index), np.zeros(1, index)
    write_h5ad(path, CountMatrix(empty, cell_types, [f"type_{t}" for t in range(num_types)],
                                 [f"cell_{i}" for i in range(num_cells)], [f"gene_{g}" for g in range(num_genes)]),
               growable=True)
    with h5py.File(path, "r+") as f:
        X = f["X"]
        X.attrs["shape"] = np.array([num_cells, num_genes], dtype=np.int64)
        stored = 0
        for block in blocks:
            new = stored + block.nnz
            for name, values in (("data", block.data), ("indices", block.indices.astype(index))):
                X[name].resize((new,))
                X[name][stored:new] = values
            offsets = (block.indptr[1:].astype(np.int64) + stored).astype(index)
            X["indptr"].resize((X["indptr"].shape[0] + offsets.size,))
            X["indptr"][-offsets.size:] = offsets
            stored = new


def write_h5ad(path, counts: CountMatrix, chunks: int | None = None, compression: str | None = None,
               growable: bool = False) -> None:
    """Writes the layout an .h5ad file has: CSR X, obs and var names as variable-length strings, and
    the cell types as a categorical column. With `chunks`, X is chunked (and optionally compressed)."""
    import h5py

    strings = h5py.string_dtype()
    with h5py.File(path, "w") as f:
        f.attrs["encoding-type"] = "anndata"
        f.attrs["encoding-version"] = "0.1.0"
        X = f.create_group("X")
        X.attrs["encoding-type"] = "csr_matrix"
        X.attrs["encoding-version"] = "0.1.0"
        X.attrs["shape"] = np.array(counts.X.shape, dtype=np.int64)
        for name in ("data", "indices", "indptr"):
            values = getattr(counts.X, name)
            options = {"chunks": (max(1, min(chunks, values.size)),), "compression": compression} if chunks else {}
            if growable:
                options = {"chunks": (1 << 20,), "maxshape": (None,)}
            X.create_dataset(name, data=values, **options)
        obs = f.create_group("obs")
        obs.attrs.update({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "_index"})
        obs.attrs.create("column-order", ["cell_type"], dtype=strings)
        obs.create_dataset("_index", data=np.array(counts.obs_names, dtype=object), dtype=strings)
        cell_type = obs.create_group("cell_type")
        cell_type.attrs.update({"encoding-type": "categorical", "encoding-version": "0.2.0", "ordered": False})
        cell_type.create_dataset("codes", data=counts.cell_types.astype(np.int8 if len(counts.type_names) < 128 else np.int32))
        cell_type.create_dataset("categories", data=np.array(counts.type_names, dtype=object), dtype=strings)
        var = f.create_group("var")
        var.attrs.update({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "_index"})
        var.attrs.create("column-order", [], dtype=strings)
        var.create_dataset("_index", data=np.array(counts.var_names, dtype=object), dtype=strings)
