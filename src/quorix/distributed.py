"""From an .h5ad file to principal components on a Dask cluster, for files larger than one machine.

The workers read X in blocks of rows (`quorix.read_h5ad` with ``rows``), and run quality control,
filtering and normalisation on each block with matkit's kernels. What needs every cell (counts
per gene, the gene moments behind the highly variable genes and the PCA's scaling, the products
of the randomized PCA) is summed across blocks in a fixed order, so that a result does not depend
on which worker computed which block, or on a worker lost and its blocks computed again. Only
small arrays reach this process: per-cell metrics, per-gene sums, genes x width products, and in
the end the principal components, on which the neighbour graph and Leiden run as usual
(:func:`quorix.graph.neighbors`, :func:`quorix.clustering.leiden`).

No block is kept between passes unless asked (``keep_blocks``): every pass reads its blocks
again, so a worker holds a few blocks at a time whatever the size of the file.

Needs the optional extra: ``pip install "quorix[dask]"``.
"""

from __future__ import annotations

import logging
import os
import time
import uuid
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager, Iterator, Mapping

import numpy as np
import scipy.sparse as sp

from . import _data, preprocessing
from .io._plan import team_size

__all__ = ["connect", "preprocess", "Preprocessed", "row_blocks"]

Progress = Callable[[int, int], None]
# Partial sums are added 8 at a time, in block order, in a tree of tasks.
_FAN_IN = 8


def _dask():
    try:
        import dask.distributed
    except ImportError:
        raise ImportError('quorix.distributed needs dask: pip install "quorix[dask]"') from None
    return dask.distributed


@contextmanager
def connect(scheduler: Any = "local", *, num_workers: int | None = None, threads_per_worker: int = 1,
            memory_limit: str | int | None = "auto", timeout: float = 60) -> Iterator[Any]:
    """A ``dask.distributed.Client`` for the duration of a ``with`` block.

    Parameters
    ----------
    scheduler
        "local" (or None): a ``LocalCluster`` of worker processes on this machine, started here and
        closed on leaving the block; an address such as "tcp://10.0.0.5:8786": the scheduler of a
        running cluster; or a Client, used as it is and left open.
    num_workers, threads_per_worker, memory_limit
        The local cluster's worker processes (None: one per CPU), threads per worker, and memory
        limit per worker ("auto" shares the machine's memory among the workers; a number of bytes
        or a string such as "2GiB").
    timeout
        Seconds to wait for the scheduler.
    """
    distributed = _dask()
    if isinstance(scheduler, distributed.Client):
        yield scheduler
        return
    if scheduler in (None, "local"):
        workers = num_workers or team_size(None)
        # No dashboard; the scheduler's small HTTP server takes any free port, so that clusters
        # side by side do not contend for one.
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads_per_worker, processes=True,
                                           memory_limit=memory_limit, dashboard_address=None,
                                           scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"},
                                           silence_logs=logging.ERROR)
        with cluster, distributed.Client(cluster, timeout=timeout) as client:
            yield client
        return
    if not isinstance(scheduler, str):
        raise TypeError(f"scheduler must be 'local', an address or a dask.distributed.Client, not {scheduler!r}")
    with distributed.Client(scheduler, timeout=timeout) as client:
        yield client


# ---- the file and its blocks ----


@dataclass(frozen=True)
class _Block:
    """Rows [start, stop) of a file's X, and the threads a task gives the kernels."""

    path: str
    start: int
    stop: int
    num_threads: int


def row_blocks(indptr: np.ndarray, block_values: int) -> list[tuple[int, int]]:
    """Consecutive row ranges holding at most ``block_values`` stored values each (a longer row
    is a block by itself); an empty matrix gives no block."""
    if block_values < 1:
        raise ValueError(f"block_values must be at least 1, not {block_values}")
    num_rows = indptr.size - 1
    blocks, start = [], 0
    while start < num_rows:
        # The last row whose end stays within the budget counted from this block's start.
        stop = int(np.searchsorted(indptr, indptr[start] + block_values, side="right")) - 1
        stop = min(max(stop, start + 1), num_rows)
        blocks.append((start, stop))
        start = stop
    return blocks


def _layout(path: str) -> tuple[np.ndarray, tuple[int, int], np.dtype]:
    """X's row pointers, shape and value type, from the file's metadata."""
    import h5py

    from .io.errors import H5adError

    with h5py.File(path, "r") as f:
        if "X" not in f or not isinstance(f["X"], h5py.Group) or \
                f["X"].attrs.get("encoding-type", "") not in ("csr_matrix", b"csr_matrix"):
            raise H5adError(f"{path}: /X: reading in blocks of cells needs a CSR matrix")
        X = f["X"]
        return (X["indptr"][:].astype(np.int64), tuple(int(v) for v in X.attrs["shape"]), X["data"].dtype)


def _read(block: _Block, obs: bool = False):
    from .io import read_h5ad
    return read_h5ad(block.path, num_threads=block.num_threads, elements=["X", "obs"] if obs else ["X"],
                     rows=(block.start, block.stop))


# ---- tasks: everything below with a leading underscore runs in the workers ----


def _quality(block: _Block, gene_masks: dict[str, np.ndarray]) -> dict[str, Any]:
    block_data = _read(block, obs=True)
    X = _data.csr_of(block_data.X)
    metrics = preprocessing.quality_control_metrics(X, gene_sets=gene_masks, num_threads=block.num_threads)
    values = X.data[: 1 << 22]
    return {"num_genes": metrics.num_genes, "total_counts": metrics.total_counts, "percent": metrics.percent,
            "num_cells": metrics.num_cells.astype(np.int64), "gene_counts": metrics.gene_counts,
            "obs": block_data.obs, "counts": bool(np.all(values >= 0) and np.array_equal(values, np.round(values)))}


def _prepared(block: _Block, cells: np.ndarray, genes: np.ndarray, target_sum: float) -> sp.csr_matrix:
    """The block's kept cells and genes, normalised to target_sum with log1p: the rows the
    in-memory steps give for these cells."""
    X = _data.csr_of(_read(block).X)
    X = preprocessing.subset(X, cells=cells, genes=genes, num_threads=block.num_threads)
    preprocessing.normalize_total(X, target_sum=target_sum, log1p=True, num_threads=block.num_threads)
    return X


def _matrix(source: tuple) -> tuple[sp.csr_matrix, int]:
    """A block's normalised matrix and threads: made from its description, or kept from before."""
    if isinstance(source[0], _Block):
        return _prepared(*source), source[0].num_threads
    return source


def _normalised(source: tuple) -> tuple[sp.csr_matrix, int]:
    return _matrix(source)


def _moments(source: tuple) -> tuple[np.ndarray, ...]:
    """Per-gene sums and sums of squares of the normalised block, behind log1p and as stored."""
    X, num_threads = _matrix(source)
    behind = preprocessing._column_moments(X, expm1=True, num_threads=num_threads)
    stored = preprocessing._column_moments(X, expm1=False, num_threads=num_threads)
    return behind + stored


def _pca_matrix(source: tuple, columns: np.ndarray) -> tuple[sp.csr_matrix, int]:
    X, num_threads = _matrix(source)
    X = _data.csr_of(X, floating=True)
    return preprocessing._subset_csr(X, None, columns, num_threads), num_threads


def _product(X: sp.csr_matrix, num_threads: int, scaled: np.ndarray, shift: np.ndarray) -> np.ndarray:
    """Rows of (X - mean) * scale @ G: the block's X times scaled G, less the centring term."""
    out = np.empty((X.shape[0], scaled.shape[1]), scaled.dtype)
    preprocessing._matkit().csr_matmul_dense(X.data, X.indices, X.indptr, scaled, out, num_threads)
    out -= shift
    return out


def _transposed(X: sp.csr_matrix, num_threads: int, q: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The block's share of X^T Q and of Q's column sums, in double precision for the sum."""
    q = np.ascontiguousarray(q)
    out = np.empty((X.shape[1], q.shape[1]), q.dtype)
    preprocessing._matkit().csr_transpose_matmul_dense(X.data, X.indices, X.indptr, q, out, num_threads)
    return out.astype(np.float64), q.sum(axis=0, dtype=np.float64)


def _orthonormal_part(rows: np.ndarray, transforms: tuple, dtype: Any) -> np.ndarray:
    """The block's rows of the orthonormal basis: its product rows times the triangular factors'
    inverses, one after the other in double precision, as the in-memory Cholesky QR applies them."""
    rows = rows.astype(np.float64)
    for transform in transforms:
        rows = rows @ transform
    return rows if dtype is None else rows.astype(dtype)


# The tasks below recompute the block's product rows from the genes' side instead of keeping them:
# a worker then holds one block's worth of memory at a time, however many cells it serves.

def _gram_times(source: Any, columns: np.ndarray, scaled: np.ndarray, shift: np.ndarray):
    """The block's share of (X^T (X G)) and of X G's column sums: one power iteration step."""
    X, num_threads = _pca_matrix(source, columns)
    return _transposed(X, num_threads, _product(X, num_threads, scaled, shift))


def _basis_rows(source: Any, columns: np.ndarray, scaled: np.ndarray, shift: np.ndarray, transforms: tuple,
                dtype: Any) -> tuple[sp.csr_matrix, int, np.ndarray]:
    X, num_threads = _pca_matrix(source, columns)
    return X, num_threads, _orthonormal_part(_product(X, num_threads, scaled, shift), transforms, dtype)


def _basis_gram(source: Any, columns: np.ndarray, scaled: np.ndarray, shift: np.ndarray,
                transforms: tuple) -> np.ndarray:
    rows = _basis_rows(source, columns, scaled, shift, transforms, None)[2]
    return rows.T @ rows


def _basis_transposed(source: Any, columns: np.ndarray, scaled: np.ndarray, shift: np.ndarray,
                      transforms: tuple, dtype: Any):
    return _transposed(*_basis_rows(source, columns, scaled, shift, transforms, dtype))


def _basis_points(source: Any, columns: np.ndarray, scaled: np.ndarray, shift: np.ndarray, transforms: tuple,
                  dtype: Any, rotation: np.ndarray, singular: np.ndarray) -> np.ndarray:
    rows = _basis_rows(source, columns, scaled, shift, transforms, dtype)[2]
    return ((rows @ rotation) * singular).astype(np.float32)


def _add(*parts: Any) -> Any:
    """Sums in the order given; parts are arrays or tuples of arrays."""
    total = parts[0]
    for part in parts[1:]:
        total = tuple(a + b for a, b in zip(total, part)) if isinstance(total, tuple) else total + part
    return total


def _value(value: Any) -> Any:
    return value


# ---- the driver ----


class _Run:
    """Submits one preprocessing run's tasks under keys of its own."""

    def __init__(self, client: Any):
        self.client = client
        self.token = uuid.uuid4().hex[:12]
        self.number = 0

    def submit(self, step: str, function: Callable, *args: Any, block: int | None = None) -> Any:
        self.number += 1
        key = f"quorix-{step}-{'' if block is None else f'{block}-'}{self.token}-{self.number}"
        return self.client.submit(function, *args, key=key, pure=False)

    def constant(self, name: str, value: Any) -> Any:
        """A value many tasks share, sent once; as a task of its own it is made again if the
        worker that holds it is lost (scattered data would not be)."""
        return self.submit(f"{name}", _value, value)

    def total(self, step: str, parts: list) -> Any:
        """The sum of the futures' values, added in a fixed tree: the same result whoever ran what."""
        level = 0
        while len(parts) > 1:
            parts = [self.submit(f"{step}-sum{level}", _add, *parts[i:i + _FAN_IN])
                     for i in range(0, len(parts), _FAN_IN)]
            level += 1
        return parts[0].result()


@dataclass
class Preprocessed:
    """What the cluster computed.

    ``data`` is an AnnData of the kept cells and genes without X (too large to gather): ``obs``
    with the file's columns and ``num_genes``, ``total_counts`` and ``percent_<name>``; ``var``
    with ``num_cells``, ``total_counts``, ``highly_variable``, ``means``, ``dispersions`` and
    ``dispersions_norm``; ``obsm["X_pca"]``, ``varm["PCs"]`` and ``uns["pca"]``, as the in-memory
    steps leave them. ``quality`` holds the metrics of every cell and gene of the file.
    """

    data: Any
    quality: preprocessing.QualityMetrics
    keep_cells: np.ndarray
    keep_genes: np.ndarray
    blocks: list[tuple[int, int]]
    looks_like_counts: bool
    timings: dict[str, float] = field(default_factory=dict)


def preprocess(path: str | os.PathLike, *, scheduler: Any = "local", gene_sets: Mapping[str, Any] | None = None,
               min_genes: int = 200, min_counts: float = 500, min_cells: int = 3, target_sum: float = 1e4,
               num_top_genes: int = 2000, num_bins: int = 20, num_components: int = 50, scale: bool = True,
               seed: int = 0, num_power_iterations: int = 4, block_values: int = 1 << 24,
               num_threads: int = 1, keep_blocks: bool = False, num_workers: int | None = None,
               memory_limit: str | int | None = "auto",
               stage: Callable[[str], ContextManager[Progress | None]] | None = None) -> Preprocessed:
    """Quality control, filtering, normalisation, highly variable genes and PCA of a file's CSR X,
    block by block on a Dask cluster; the steps and their results are those of
    :mod:`quorix.preprocessing` run in memory.

    Parameters
    ----------
    path
        An .h5ad file with a CSR X, at this path on every worker too (a shared file system).
    scheduler
        "local", a scheduler address, or a ``dask.distributed.Client`` (see :func:`connect`;
        ``num_workers`` and ``memory_limit`` apply to a local cluster).
    gene_sets
        As in :func:`quorix.preprocessing.quality_control_metrics`; default ``{"mt": "MT-"}``.
    min_genes, min_counts
        Cells with fewer genes or counts are dropped.
    min_cells
        Genes with counts in fewer cells (of all cells in the file) are dropped.
    target_sum
        Every kept cell's counts are scaled to add up to this, then log1p is taken.
    num_top_genes, num_bins
        As in :func:`quorix.preprocessing.highly_variable_genes`.
    num_components, scale, seed, num_power_iterations
        As in :func:`quorix.preprocessing.pca`, which runs on the highly variable genes.
    block_values
        Stored values per block at most: the unit of work, and of the matrix a worker holds.
    num_threads
        Threads each task gives the kernels (match the workers' cores per task).
    keep_blocks
        Keep the normalised blocks in the workers' memory between passes instead of reading the
        file again for each of the PCA's num_power_iterations + 4 passes: faster when the
        filtered matrix fits in the cluster's memory.
    stage
        A context manager factory called with the name of each stage ("quality control",
        "filtering and normalising", "highly variable genes and principal components"); it may
        yield a progress(done, total) callable.

    Returns
    -------
    Preprocessed
    """
    path = os.fspath(path)
    for name, value in (("min_genes", min_genes), ("min_cells", min_cells), ("num_threads", num_threads),
                        ("num_power_iterations", num_power_iterations)):
        _data.non_negative(name, value, whole=True)
    _data.non_negative("min_counts", min_counts)
    _data.non_negative("target_sum", target_sum)
    if target_sum == 0:
        raise ValueError("target_sum must be above 0")
    stage = stage or (lambda name: nullcontext())
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", path)
    indptr, (num_cells, num_genes), value_type = _layout(path)
    blocks = row_blocks(indptr, int(block_values))
    if not blocks:
        raise ValueError(f"{path} holds no cells")
    del indptr
    with connect(scheduler, num_workers=num_workers, memory_limit=memory_limit) as client:
        run = _Run(client)
        timings: dict[str, float] = {}
        started = time.perf_counter()
        with stage("quality control"):
            quality, obs, var_names, looks_like_counts = _quality_pass(run, path, blocks, num_genes, gene_sets, int(num_threads))
        timings["quality control"] = time.perf_counter() - started
        keep_cells = (quality.num_genes >= min_genes) & (quality.total_counts >= min_counts)
        keep_genes = quality.num_cells >= min_cells
        if keep_cells.sum() < 2 or keep_genes.sum() < 2:
            raise ValueError(f"only {int(keep_cells.sum())} cells and {int(keep_genes.sum())} genes pass quality "
                             "control")

        started = time.perf_counter()
        with stage("filtering and normalising"):
            sources = [(_Block(path, start, stop, int(num_threads)), keep_cells[start:stop], keep_genes,
                        float(target_sum)) for start, stop in blocks]
            if keep_blocks:
                sources = [run.submit("normalised", _normalised, source, block=i)
                           for i, source in enumerate(sources)]
            moments = run.total("moments", [run.submit("moments", _moments, source, block=i)
                                            for i, source in enumerate(sources)])
        timings["filtering and normalising"] = time.perf_counter() - started

        started = time.perf_counter()
        num_kept = int(keep_cells.sum())
        with stage("highly variable genes and principal components") as progress:
            variable = preprocessing._dispersion_ranking(moments[0], moments[1], num_kept, int(num_top_genes),
                                                         int(num_bins))
            hvg = variable["highly_variable"]
            used = int(hvg.sum())
            if not 1 <= num_components < min(num_kept, used):
                raise ValueError(f"num_components must be between 1 and {min(num_kept, used) - 1} for {num_kept} "
                                 f"cells and {used} genes, not {num_components}")
            sums, squares = moments[2][hvg], moments[3][hvg]
            mean = sums / num_kept
            variance = np.maximum(squares - num_kept * mean**2, 0) / max(num_kept - 1, 1)
            factors = np.ones(used)
            if scale:
                factors = np.divide(1.0, np.sqrt(variance), out=np.ones(used), where=variance > 0)
            dtype = np.float64 if value_type == np.float64 else np.float32
            points, components, singular = _randomized_pca(
                run, sources, np.flatnonzero(hvg), num_kept, mean, factors, int(num_components), seed,
                int(num_power_iterations), dtype, progress)
        timings["highly variable genes and principal components"] = time.perf_counter() - started

    explained = singular**2 / max(num_kept - 1, 1)
    total = float(np.sum(variance * factors**2))
    return Preprocessed(
        _assemble(obs, var_names, quality, keep_cells, keep_genes, variable, points, components, explained, total, scale),
        quality, keep_cells, keep_genes, blocks, looks_like_counts, timings)


def _quality_pass(run: _Run, path: str, blocks: list[tuple[int, int]], num_genes: int,
                  gene_sets: Mapping[str, Any] | None, num_threads: int):
    from .io import read_h5ad

    # Gene sets become masks here, from the gene names: the workers see no names.
    genes_only = read_h5ad(path, num_threads=1, elements=["var"], rows=(0, 0))
    gene_masks = {name: preprocessing._gene_mask(genes_only, gene_set, num_genes, name)
                  for name, gene_set in ({"mt": "MT-"} if gene_sets is None else gene_sets).items()}
    masks = run.constant("gene-sets", gene_masks)
    futures = [run.submit("quality", _quality, _Block(path, start, stop, num_threads), masks, block=i)
               for i, (start, stop) in enumerate(blocks)]
    parts = run.client.gather(futures)
    import pandas as pd

    quality = preprocessing.QualityMetrics(
        np.concatenate([p["num_genes"] for p in parts]), np.concatenate([p["total_counts"] for p in parts]),
        {name: np.concatenate([p["percent"][name] for p in parts]) for name in gene_masks},
        _add(*[p["num_cells"] for p in parts]).astype(np.uint32), _add(*[p["gene_counts"] for p in parts]))
    obs = pd.concat([p["obs"] for p in parts])
    obs.index = obs.index.astype(str)
    return quality, obs, genes_only.var_names, all(p["counts"] for p in parts)


def _randomized_pca(run: _Run, sources: list, columns: np.ndarray, num_cells: int, mean: np.ndarray,
                    scale: np.ndarray, num_components: int, seed: int, num_power_iterations: int, dtype: Any,
                    progress: Progress | None):
    """The randomized SVD of quorix.preprocessing.pca with every product taken block by block. The
    cells' side is never kept: each pass makes a block's rows of it again from the genes' side."""
    num_genes = columns.size
    width = min(num_components + 10, num_genes, num_cells)
    centre = (mean * scale).astype(dtype)
    scale = scale.astype(dtype)
    columns = run.constant("columns", columns.astype(np.int64))

    def operands(genes_side):
        scaled = run.constant("scaled", np.ascontiguousarray(genes_side * scale[:, None], dtype=dtype))
        return scaled, run.constant("shift", centre @ genes_side)

    def finished(product_and_sums):  # the blocks' X^T Q summed: (A^T Q) with A's scaling and centring
        product, sums = product_and_sums
        out = product.astype(dtype)
        out *= scale[:, None]
        out -= np.outer(centre, sums.astype(dtype))
        return out

    steps = 2 * num_power_iterations + 2
    rng = np.random.default_rng(seed)
    genes_side = rng.standard_normal((num_genes, width)).astype(dtype)
    for step in range(num_power_iterations):
        if progress:
            progress(2 * step, steps)
        scaled, shift = operands(genes_side)
        genes_side = preprocessing._orthonormal(finished(run.total("transposed", [
            run.submit("transposed", _gram_times, s, columns, scaled, shift, block=i)
            for i, s in enumerate(sources)])), dtype)
    if progress:
        progress(steps - 2, steps)
    # Cholesky QR twice of the cells' side, as preprocessing._orthonormal does it in memory.
    scaled, shift = operands(genes_side)
    transforms: tuple = ()
    for _ in range(2):
        gram = run.total("gram", [run.submit("gram", _basis_gram, s, columns, scaled, shift, transforms, block=i)
                                  for i, s in enumerate(sources)])
        try:
            transforms = (*transforms, preprocessing._cholesky_transform(gram))
        except np.linalg.LinAlgError:
            raise ValueError("the highly variable genes span fewer directions than the PCA needs: ask for fewer "
                             "components") from None
    transforms = run.constant("transforms", transforms)
    if progress:
        progress(steps - 1, steps)
    U, singular, Vt = preprocessing._signed_svd(finished(run.total("basis", [
        run.submit("basis", _basis_transposed, s, columns, scaled, shift, transforms, dtype, block=i)
        for i, s in enumerate(sources)])).T, num_components)
    rotation, factors = run.constant("rotation", U.astype(dtype)), run.constant("singular", singular.astype(dtype))
    points = run.client.gather([run.submit("points", _basis_points, s, columns, scaled, shift, transforms, dtype,
                                           rotation, factors, block=i) for i, s in enumerate(sources)])
    if progress:
        progress(steps, steps)
    return np.concatenate(points), Vt, singular


def _assemble(obs, var_names, quality, keep_cells, keep_genes, variable, points, components, explained, total, scale):
    import anndata
    import pandas as pd

    obs = obs.copy()
    obs["num_genes"] = quality.num_genes
    obs["total_counts"] = quality.total_counts
    for name, values in quality.percent.items():
        obs[f"percent_{name}"] = values
    var = pd.DataFrame({"num_cells": quality.num_cells, "total_counts": quality.gene_counts}, index=var_names)
    obs, var = obs[keep_cells], var[keep_genes].copy()
    for key, values in variable.items():
        var[key] = values
    data = anndata.AnnData(obs=obs, var=var)
    loadings = np.zeros((var.shape[0], components.shape[0]), np.float32)
    loadings[variable["highly_variable"]] = components.T
    data.obsm["X_pca"] = points
    data.varm["PCs"] = loadings
    data.uns["pca"] = {"variance": explained, "variance_ratio": explained / total if total > 0 else explained,
                       "params": {"scale": scale, "use_highly_variable": True}}
    return data
