"""Digests of the Python API's steps and of the matkit and layout kernels, to show a refactor
changes nothing.

On a seeded synthetic data set: every output of filter_cells, filter_genes, normalize_total,
log1p, highly_variable_genes, scale, pca, neighbors, leiden, umap and rank_genes_groups; then the
matkit kernels (row sums, scaling, column moments, sparse and dense products, transposition,
subsetting, bin counts, concatenation) and layout.optimize on a seeded graph from a seeded start,
each at 1, 2 and 15 threads, on every level this CPU runs (one process per level). Team sizes and
levels must agree among themselves; the printed digests are compared before and after a change.

    python benchmarks/hash_steps.py
"""

from __future__ import annotations

import hashlib

import numpy as np
from common import hash_on_every_level

THREADS = (1, 2, 15)


class digest:
    def __init__(self):
        self.sha = hashlib.sha256()

    def add(self, *items):
        for item in items:
            if hasattr(item, "tocsr") and hasattr(item, "indptr"):
                self.add(item.data, item.indices, item.indptr, item.shape)
            elif hasattr(item, "columns"):  # a data frame: its index and columns by name
                self.add(item.index.to_numpy(), list(item.columns), *(item[c] for c in item.columns))
            elif hasattr(item, "to_numpy"):  # a column: categories as their texts
                self.add(item.astype(str).to_numpy() if str(item.dtype) in ("object", "category") else item.to_numpy())
            elif isinstance(item, np.ndarray):
                if item.dtype == object or item.dtype.kind in "US":
                    item = item.astype(str).astype("U")
                self.sha.update(f"{item.dtype.str}{item.shape}".encode())
                self.sha.update(np.ascontiguousarray(item).tobytes())
            elif isinstance(item, dict):
                for key in sorted(item):
                    self.add(key, item[key])
            elif isinstance(item, (list, tuple)):
                for x in item:
                    self.add(x)
            else:
                self.sha.update(repr(item).encode())

    def text(self):
        return self.sha.hexdigest()[:16]


def pipeline(threads: int) -> dict[str, str]:
    import quorix as qx
    from quorix.datasets import synthetic

    out = {}
    adata = synthetic(3000, num_genes=600, num_types=8, seed=3)

    def record(name, *items):
        d = digest()
        d.add(*items)
        out[name] = d.text()

    qx.pp.filter_cells(adata, min_genes=20, num_threads=threads)
    qx.pp.filter_genes(adata, min_cells=3, num_threads=threads)
    record("filter", adata.X, adata.obs, adata.var)
    qx.pp.normalize_total(adata, target_sum=1e4, num_threads=threads)
    qx.pp.log1p(adata, num_threads=threads)
    record("normalize_total, log1p", adata.X)
    qx.pp.highly_variable_genes(adata, n_top_genes=300, num_threads=threads)
    record("highly_variable_genes", adata.var)
    adata = adata[:, adata.var["highly_variable"].to_numpy()].copy()
    qx.pp.scale(adata, max_value=10, num_threads=threads)
    record("scale", adata.X, adata.var)
    qx.pp.pca(adata, n_comps=30, num_threads=threads)
    record("pca", adata.obsm["X_pca"], adata.varm["PCs"], adata.uns["pca"])
    qx.pp.neighbors(adata, n_neighbors=15, num_threads=threads)
    record("neighbors", adata.obsp["distances"], adata.obsp["connectivities"])
    qx.tl.leiden(adata, resolution=1.0, num_threads=threads)
    record("leiden", adata.obs["leiden"])
    qx.tl.umap(adata, num_threads=threads)
    record("umap", adata.obsm["X_umap"])
    qx.tl.rank_genes_groups(adata, "leiden", num_threads=threads)
    record("rank_genes_groups", {k: np.asarray(v).tolist() if k != "params" else v
                                 for k, v in adata.uns["rank_genes_groups"].items()})
    return out


def random_csr(rng, rows, cols, density, index=np.int32):
    mask = rng.random((rows, cols)) < density
    data = (rng.random((rows, cols)) * 10).astype(np.float32)[mask]
    indices = np.nonzero(mask)[1].astype(index)
    indptr = np.concatenate([[0], np.cumsum(mask.sum(1))]).astype(index)
    return data, indices, indptr


def kernels(threads: int) -> dict[str, str]:
    import quorix

    m, lay = quorix.matkit, quorix.layout
    out = {}
    rng = np.random.default_rng(5)
    for index in (np.int32, np.int64):
        d = digest()
        rows, cols = 700, 260
        data, indices, indptr = random_csr(rng, rows, cols, 0.08, index)
        sums = np.empty(rows)
        m.row_sums_csr(data, indices, indptr, None, sums, threads)
        mask = (np.arange(cols) % 3 == 0).astype(np.uint8)
        masked = np.empty(rows)
        m.row_sums_csr(data, indices, indptr, mask, masked, threads)
        scaled = data.copy()
        m.scale_rows_csr(scaled, indptr, rng.random(rows) + 0.5, True, threads)
        col_sums, col_squares = np.empty(cols), np.empty(cols)
        m.column_moments_csr(data, indices, indptr, True, col_sums, col_squares, threads)
        for k in (1, 7, 16, 37, 150):
            dense = rng.standard_normal((cols, k)).astype(np.float32)
            product = np.empty((rows, k), np.float32)
            m.csr_matmul_dense(data, indices, indptr, dense, product, threads)
            back = rng.standard_normal((rows, k)).astype(np.float32)
            tproduct = np.empty((cols, k), np.float32)
            m.csr_transpose_matmul_dense(data, indices, indptr, back, tproduct, threads)
            d.add(product, tproduct)
        for transpose_a in (False, True):
            a = rng.standard_normal((300, 40)).astype(np.float64)
            b = rng.standard_normal((40 if not transpose_a else 300, 23)).astype(np.float64)
            c = np.empty((300 if not transpose_a else 40, 23))
            m.dense_matmul(a, b, c, transpose_a, threads)
            d.add(c)
        t_data, t_indices, t_indptr = np.empty_like(data), np.empty_like(indices), np.empty(cols + 1, index)
        m.transpose_csr(data, indices, indptr, t_data, t_indices, t_indptr, threads)
        chosen = rng.integers(0, rows, 400).astype(index)
        column_map = np.where(rng.random(cols) < 0.6, np.arange(cols), -1).astype(index)
        column_map[column_map >= 0] = np.arange((column_map >= 0).sum())
        sub_indptr = np.empty(len(chosen) + 1, index)
        m.subset_csr_indptr(indices, indptr, chosen, column_map, sub_indptr, threads)
        sub_data, sub_indices = np.empty(sub_indptr[-1], np.float32), np.empty(sub_indptr[-1], index)
        m.subset_csr(data, indices, indptr, chosen, column_map, sub_indptr, sub_data, sub_indices, threads)
        labels = rng.integers(0, 50, 5000).astype(index)
        counts = np.zeros(50, np.uint32)
        m.bin_count(labels, counts, threads)
        joined = m.concatenate_dense([rng.standard_normal((n, 9)).astype(np.float32) for n in (3, 0, 50, 7)], threads)
        d.add(sums, masked, scaled, col_sums, col_squares, t_data, t_indices, t_indptr, sub_indptr, sub_data,
              sub_indices, counts, joined)
        out[f"matkit, {np.dtype(index).name}"] = d.text()

        # A symmetric graph of 1500 cells, the start a seeded scatter.
        n = 1500
        g_data, g_indices, g_indptr = random_csr(rng, n, n, 0.01, index)
        import scipy.sparse as sp
        graph = sp.csr_matrix((g_data, g_indices, g_indptr), shape=(n, n))
        graph = (graph + graph.T).tocsr()
        graph.setdiag(0)
        graph.eliminate_zeros()
        graph.sort_indices()
        arrays = (graph.data.astype(np.float32), graph.indices.astype(index), graph.indptr.astype(index))
        d = digest()
        for components, seed in ((2, 0), (3, 11)):
            embedding = np.ascontiguousarray(rng.uniform(-10, 10, (n, components)).astype(np.float32))
            largest = lay.check_graph(*arrays, n, threads)
            lay.optimize(*arrays, embedding, 60, 1.58, 0.9, 1.0, 1.0, 5.0, seed, None, threads)
            d.add(largest, embedding)
        out[f"layout, {np.dtype(index).name}"] = d.text()
    return out


def one_level() -> dict[str, str]:
    per_team = {}
    for threads in THREADS:
        found = {**pipeline(threads), **kernels(threads)}
        per_team[threads] = found
    first = per_team[THREADS[0]]
    for threads, found in per_team.items():
        differ = [k for k in first if found[k] != first[k]]
        if differ:
            raise SystemExit(f"{threads} threads disagree with {THREADS[0]} on {', '.join(differ)}")
    return first


def main() -> None:
    hash_on_every_level(one_level, "HASH_STEPS_CHILD", __file__, THREADS)


if __name__ == "__main__":
    main()
