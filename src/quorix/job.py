"""The clustering job end to end: read an .h5ad file, check quality, filter, normalise, reduce,
build a k-nearest-neighbour graph, cluster at one resolution and at several, and report.

    python -m quorix.job                 # a synthetic data set with known cell types
    python -m quorix.job cells.h5ad      # your own file (CSR X, contiguous or chunked, gzip allowed)
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import quorix

RESOLUTIONS = np.array([0.25, 0.5, 1.0, 1.5, 2.0], dtype=np.float32)


class JobError(Exception):
    """A problem with the input that the user can act on; reported as one line."""


class Stages:
    """Prints one progress line per stage and keeps the timings for the report."""

    def __init__(self, total: int):
        self.total, self.number, self.timings = total, 0, []

    @contextmanager
    def __call__(self, name: str):
        self.number += 1
        print(f"[{self.number}/{self.total}] {name} ...", end="", flush=True)
        start = time.perf_counter()
        yield
        elapsed = time.perf_counter() - start
        self.timings.append((name, elapsed))
        print(f" {elapsed:.2f} s", flush=True)


def adjusted_rand_index(a: np.ndarray, b: np.ndarray) -> float:
    """Agreement of two labellings of the same cells, corrected for chance (1: identical)."""
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    pairs = lambda counts: (counts * (counts - 1) / 2).sum()  # noqa: E731
    both = pairs(np.bincount(a * (b.max() + 1) + b).astype(np.float64))
    sum_a, sum_b = pairs(np.bincount(a).astype(np.float64)), pairs(np.bincount(b).astype(np.float64))
    expected = sum_a * sum_b / (len(a) * (len(a) - 1) / 2)
    maximum = (sum_a + sum_b) / 2
    return float((both - expected) / (maximum - expected)) if maximum != expected else 1.0


def quality_control(matkit, X, num_threads, min_genes, min_counts, min_cells):
    """Per-cell and per-gene figures computed by matkit, and the masks of what to keep."""
    num_cells, num_genes = X.shape
    genes_per_cell = np.empty(num_cells, np.uint32)
    matkit.getnnz_csr(X.indptr, genes_per_cell, num_threads)
    enough_genes = np.empty(num_cells, np.bool_)
    matkit.getnnz_at_least_threshold_csr(X.indptr, X.indptr.dtype.type(min_genes), enough_genes, num_threads)
    enough_counts = np.empty(num_cells, np.bool_)
    matkit.get_count_at_least_threshold_csr(X.data, X.indptr, min_counts, enough_counts, num_threads)
    cells_per_gene = np.empty(num_genes, np.uint32)
    matkit.bin_count(X.indices, cells_per_gene, num_threads)
    expressed = np.empty(num_genes, np.bool_)
    matkit.greater_than_or_equal(cells_per_gene, np.uint32(min_cells), expressed, num_threads)
    return genes_per_cell, enough_genes & enough_counts, expressed


def normalise(X):
    """Counts per 10,000 per cell, then log1p, in place on a float32 CSR matrix."""
    totals = np.asarray(X.sum(axis=1)).ravel()
    totals[totals == 0] = 1
    X.data *= np.repeat((1e4 / totals).astype(np.float32), np.diff(X.indptr))
    np.log1p(X.data, out=X.data)
    return X


def principal_components(X, num_genes: int, num_components: int):
    """PCA of the most variable genes (by dispersion), scaled, through the covariance matrix."""
    mean = np.asarray(X.mean(axis=0)).ravel()
    variance = np.asarray(X.multiply(X).mean(axis=0)).ravel() - mean**2
    dispersion = np.divide(variance, mean, out=np.zeros_like(variance), where=mean > 0)
    genes = np.sort(np.argsort(dispersion)[::-1][:num_genes])
    dense = X[:, genes].toarray()
    dense -= dense.mean(axis=0)
    dense /= np.maximum(dense.std(axis=0), 1e-6)
    np.clip(dense, -10, 10, out=dense)
    covariance = (dense.T @ dense).astype(np.float64) / max(dense.shape[0] - 1, 1)
    values, vectors = np.linalg.eigh(covariance)
    order = np.argsort(values)[::-1][:num_components]
    return (dense @ vectors[:, order].astype(np.float32)).astype(np.float32)


def neighbour_graph(points, k: int, num_threads: int):
    """k nearest neighbours (excluding the cell itself) and the symmetric graph with weights that
    fall off with distance, as CSR with int32 indices and no self-loops."""
    from scipy.spatial import cKDTree

    distances, neighbors = cKDTree(points).query(points, k=k + 1, workers=num_threads or -1)
    distances, neighbors = distances[:, 1:], neighbors[:, 1:]
    n = points.shape[0]
    scale = np.maximum(distances[:, -1:], 1e-12)
    weights = np.exp(-((distances / scale) ** 2)).astype(np.float32) + np.float32(1e-3)
    graph = sp.csr_matrix((weights.ravel(), neighbors.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    graph = graph.maximum(graph.T).tocsr()
    graph.setdiag(0)
    graph.eliminate_zeros()
    graph.sort_indices()
    return (graph.data.astype(np.float32), graph.indices.astype(np.int32), graph.indptr.astype(np.int32),
            np.ascontiguousarray(neighbors, dtype=np.uint32))


def figure(path: Path, points, labels, multi_counts, resolutions) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5))
    for r, counts in zip(resolutions, multi_counts):
        sizes = np.sort(counts)[::-1]
        left.plot(np.arange(1, sizes.size + 1), sizes, marker="o", label=f"resolution {r:g} ({sizes.size} clusters)")
    left.set_xlabel("cluster rank")
    left.set_ylabel("cells")
    left.set_yscale("log")
    left.set_title("Cluster sizes per resolution")
    left.legend(fontsize=8)
    order = np.random.default_rng(0).permutation(points.shape[0])
    right.scatter(points[order, 0], points[order, 1], c=labels[order], s=1, cmap="tab20", rasterized=True)
    right.set_xlabel("PC 1")
    right.set_ylabel("PC 2")
    right.set_title(f"Cells coloured by Leiden cluster ({labels.max() + 1} clusters)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run(path: str | None, output: Path, num_threads: int, seed: int, num_cells: int = 50_000) -> None:
    from . import h5ad, leiden, matkit

    stages = Stages(10 if path is None else 9)
    output.mkdir(parents=True, exist_ok=True)
    print(f"quorix {quorix.__version__} on the {quorix.level} build, {num_threads} threads")
    if path is None:
        # Made once per seed and kept: the job itself starts from the file, as it would with real data.
        path = str(output / f"synthetic-{num_cells}-{seed}.h5ad")
        with stages(f"synthetic data set ({num_cells:,} cells x 2,000 genes, 12 cell types)"):
            if not os.path.exists(path):
                from .synthetic import make_counts, write_h5ad
                write_h5ad(path + ".partial", make_counts(num_cells=num_cells, seed=seed))
                os.replace(path + ".partial", path)

    with stages(f"reading {path}"):
        try:
            m = h5ad.read_h5ad(path, num_threads)
        except FileNotFoundError:
            raise JobError(f"no such file: {path}") from None
        except (h5ad.UnsupportedFile, KeyError) as error:
            raise JobError(str(error)) from None
        X = sp.csr_matrix((m.data.astype(np.float32, copy=False), m.indices, m.indptr), shape=m.shape)
        known = m.obs_columns.get("cell_type")
    print(f"    {X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} stored counts")

    with stages("quality control"):
        genes_per_cell, keep_cells, keep_genes = quality_control(matkit, X, num_threads, 200, 500, 3)
    print(f"    median genes per cell {int(np.median(genes_per_cell)):,}; keeping {int(keep_cells.sum()):,} cells"
          f" and {int(keep_genes.sum()):,} genes")

    with stages("filtering and subsetting"):
        cells = np.flatnonzero(keep_cells).astype(np.int64)
        X = X[cells][:, np.flatnonzero(keep_genes)]
        if known is not None:
            codes_all = np.unique(known, return_inverse=True)[1].astype(np.uint32)
            codes = np.empty(cells.size, np.uint32)
            matkit.parallel_subset_1d_native(codes_all, cells, codes, num_threads)
        if X.shape[0] < 50:
            raise JobError(f"only {X.shape[0]} cells pass quality control; nothing to cluster")

    with stages("normalising"):
        X = normalise(X.astype(np.float32))
    with stages("principal components"):
        points = principal_components(X, num_genes=min(1000, X.shape[1]), num_components=10)
    with stages("nearest-neighbour graph (k = 15)"):
        data, indices, indptr, neighbors = neighbour_graph(points, 15, num_threads)

    with stages("Leiden clustering at resolution 1"):
        labels = np.empty(points.shape[0], np.uint32)
        num_clusters, too_large, self_neighbors = leiden.leiden(data, indices, indptr, neighbors, labels, 1.0, 20,
                                                                seed, False)
        if too_large or self_neighbors:
            raise JobError("the nearest-neighbour matrix is inconsistent with the graph")

    with stages(f"Leiden clustering at {RESOLUTIONS.size} resolutions on {num_threads} threads"):
        multi = np.empty((RESOLUTIONS.size, points.shape[0]), np.uint32)
        multi_counts = np.empty(RESOLUTIONS.size, np.uint32)
        leiden.leiden_multiresolution(data, indices, indptr, neighbors, multi, multi_counts, RESOLUTIONS, 20, seed,
                                      num_threads)

    with stages("report and figure"):
        figure_path = output / "clusters.png"
        sizes = [np.bincount(row, minlength=int(c)) for row, c in zip(multi, multi_counts)]
        figure(figure_path, points, labels, sizes, RESOLUTIONS)

    print("\nStage timings")
    for name, seconds in stages.timings:
        print(f"  {seconds:8.2f} s  {name}")
    print(f"\nResolution 1: {num_clusters} clusters; sizes {', '.join(f'{s:,}' for s in np.sort(np.bincount(labels))[::-1])}")
    for r, c, row in zip(RESOLUTIONS, multi_counts, multi):
        line = f"  resolution {r:<4g} {int(c):3d} clusters"
        if known is not None:
            line += f", adjusted Rand index {adjusted_rand_index(row, codes):.3f}"
        print(line)
    if known is not None:
        print(f"Adjusted Rand index against the known cell types at resolution 1: {adjusted_rand_index(labels, codes):.3f}")
    print(f"Figure: {figure_path}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quorix.job", description=__doc__.split("\n\n")[0])
    parser.add_argument("path", nargs="?", help="an .h5ad file with a CSR X (default: a synthetic data set)")
    parser.add_argument("--output", default="quorix-job", help="folder for the synthetic file and the figure")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="threads for parallel stages")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic data and of the clustering")
    parser.add_argument("--cells", type=int, default=50_000, help="cells of the synthetic data set")
    args = parser.parse_args(argv)
    try:
        run(args.path, Path(args.output), max(args.threads, 1), args.seed, max(args.cells, 100))
    except JobError as error:
        print(f"\nerror: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
