"""The recipe's steps on a Dask cluster, block by block, for files larger than one machine.

The workers read X in blocks of rows (`quorix.read_h5ad` with ``rows``), and run quality control,
filtering and normalisation on each block with the same functions as the in-memory steps. What
needs every cell (counts per gene, the gene moments behind the highly variable genes and the
PCA's scaling, the Gram matrix of the exact PCA or the products of the randomised SVD) is summed
across blocks in a fixed order, so that a result does not depend on which worker computed which
block, or on a worker lost and its blocks computed again. Only small arrays reach this process: per-cell metrics, per-gene sums,
genes x width products, and in the end the principal components.

No block is kept between passes unless asked (``keep_blocks``): every pass reads its blocks
again, so a worker holds a few blocks at a time whatever the size of the file.
"""

from __future__ import annotations

import logging
import os
import time
import uuid
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager, Iterator

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data, _threads
from . import _hvg, _outputs, _svd
from ._filter import subset_csr
from ._normalize import normalize_rows
from ._pca import MatrixOperator, clip_caps, clip_stored, exact_solver
from ._qc import QcArrays, column_moments, qc_arrays, why_not_counts
from ._recipe import QualityReport, recipe_clustering

Progress = Callable[[int, int], None]
# Partial sums are added 8 at a time, in block order, in a tree of tasks.
_FAN_IN = 8


def dask_distributed():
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
        The local cluster's worker processes (None: one per CPU this process may use), threads
        per worker, and memory limit per worker ("auto" shares the machine's memory among the
        workers; a number of bytes or a string such as "2GiB").
    timeout
        Seconds to wait for the scheduler.
    """
    distributed = dask_distributed()
    if isinstance(scheduler, distributed.Client):
        yield scheduler
        return
    if scheduler in (None, "local"):
        workers = num_workers or _threads.available()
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
class Block:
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

    from ..io.errors import H5adError

    with h5py.File(path, "r") as f:
        if "X" not in f or not isinstance(f["X"], h5py.Group) or \
                f["X"].attrs.get("encoding-type", "") not in ("csr_matrix", b"csr_matrix"):
            raise H5adError(f"{path}: /X: reading in blocks of cells needs a CSR matrix")
        X = f["X"]
        return (X["indptr"][:].astype(np.int64), tuple(int(v) for v in X.attrs["shape"]), X["data"].dtype)


def _read(block: Block, obs: bool = False):
    from ..io import read_h5ad
    return read_h5ad(block.path, num_threads=block.num_threads, elements=["X", "obs"] if obs else ["X"],
                     rows=(block.start, block.stop))


# ---- tasks: these run in the workers ----


def quality_task(block: Block, gene_masks: dict[str, np.ndarray]) -> dict[str, Any]:
    block_data = _read(block, obs=True)
    X = _data.csr_of(block_data.X)
    figures = qc_arrays(X, gene_masks, None, block.num_threads)
    figures.n_cells = figures.n_cells.astype(np.int64)
    return {"figures": figures, "obs": block_data.obs, "not_counts": why_not_counts(X)}


def prepared(block: Block, cells: np.ndarray, genes: np.ndarray, target_sum: float) -> sp.csr_matrix:
    """The block's kept cells and genes, normalised to target_sum with log1p: the rows the
    in-memory steps give for these cells."""
    X = _data.csr_of(_read(block).X, floating=True)
    X = subset_csr(X, _data.cell_selection(cells, X.shape[0], "cells"), np.flatnonzero(genes), block.num_threads)
    normalize_rows(X, target_sum, True, block.num_threads)
    return X


def _matrix(source: tuple) -> tuple[sp.csr_matrix, int]:
    """A block's normalised matrix and threads: made from its description, or kept from before."""
    if isinstance(source[0], Block):
        return prepared(*source), source[0].num_threads
    return source


def _normalised(source: tuple) -> tuple[sp.csr_matrix, int]:
    return _matrix(source)


def _moments(source: tuple) -> tuple[np.ndarray, np.ndarray]:
    """Per-gene sums and sums of squares of the normalised block behind log1p."""
    X, num_threads = _matrix(source)
    return column_moments(X, expm1=True, num_threads=num_threads)


def _pca_matrix(source: tuple, columns: np.ndarray, caps: tuple | None) -> tuple[sp.csr_matrix, int]:
    X, num_threads = _matrix(source)
    X = subset_csr(X, None, columns, num_threads)
    if caps is not None:
        clip_stored(X, *caps)
    return X, num_threads


def _pca_moments(source: tuple, columns: np.ndarray, caps: tuple | None) -> tuple[np.ndarray, np.ndarray]:
    X, num_threads = _pca_matrix(source, columns, caps)
    return column_moments(X, expm1=False, num_threads=num_threads)


def _product(X: sp.csr_matrix, num_threads: int, scaled: np.ndarray, shift: np.ndarray) -> np.ndarray:
    """Rows of (X - mean) * scale @ G: the block's X times scaled G, less the centring term."""
    out = np.empty((X.shape[0], scaled.shape[1]), scaled.dtype)
    _compiled.matkit().csr_matmul_dense(X.data, X.indices, X.indptr, scaled, out, num_threads)
    out -= shift
    return out


def _transposed(X: sp.csr_matrix, num_threads: int, q: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The block's share of X^T Q and of Q's column sums, in double precision for the sum."""
    q = np.ascontiguousarray(q)
    out = np.empty((X.shape[1], q.shape[1]), q.dtype)
    _compiled.matkit().csr_transpose_matmul_dense(X.data, X.indices, X.indptr, q, out, num_threads)
    return out.astype(np.float64), q.sum(axis=0, dtype=np.float64)


def _orthonormal_part(rows: np.ndarray, transforms: tuple, dtype: Any, num_threads: int) -> np.ndarray:
    """The block's rows of the orthonormal basis: its product rows times the triangular factors'
    inverses, one after the other in double precision, as the in-memory Cholesky QR applies them."""
    rows = rows.astype(np.float64)
    for transform in transforms:
        rows = _svd.product(rows, transform, num_threads)
    return rows if dtype is None else rows.astype(dtype)


# The tasks below recompute the block's product rows from the genes' side instead of keeping them:
# a worker then holds one block's worth of memory at a time, however many cells it serves.

def _gram_times(source: Any, columns: np.ndarray, caps: Any, scaled: np.ndarray, shift: np.ndarray):
    """The block's share of (X^T (X G)) and of X G's column sums: one power iteration step."""
    X, num_threads = _pca_matrix(source, columns, caps)
    return _transposed(X, num_threads, _product(X, num_threads, scaled, shift))


def _basis_rows(source: Any, columns: np.ndarray, caps: Any, scaled: np.ndarray, shift: np.ndarray,
                transforms: tuple, dtype: Any) -> tuple[sp.csr_matrix, int, np.ndarray]:
    X, num_threads = _pca_matrix(source, columns, caps)
    return X, num_threads, _orthonormal_part(_product(X, num_threads, scaled, shift), transforms, dtype, num_threads)


def _basis_gram(source: Any, columns: np.ndarray, caps: Any, scaled: np.ndarray, shift: np.ndarray,
                transforms: tuple) -> np.ndarray:
    _, num_threads, rows = _basis_rows(source, columns, caps, scaled, shift, transforms, None)
    return _svd.product(rows, rows, num_threads, transpose_a=True)


def _basis_transposed(source: Any, columns: np.ndarray, caps: Any, scaled: np.ndarray, shift: np.ndarray,
                      transforms: tuple, dtype: Any):
    return _transposed(*_basis_rows(source, columns, caps, scaled, shift, transforms, dtype))


def _basis_points(source: Any, columns: np.ndarray, caps: Any, scaled: np.ndarray, shift: np.ndarray,
                  transforms: tuple, dtype: Any, rotation: np.ndarray, singular: np.ndarray) -> np.ndarray:
    _, num_threads, rows = _basis_rows(source, columns, caps, scaled, shift, transforms, dtype)
    return (_svd.product(rows, rotation, num_threads) * singular).astype(np.float32)


def _block_gram(source: Any, columns: np.ndarray, caps: Any, scaling: tuple) -> np.ndarray:
    """The block's share of A^T A, as the in-memory exact PCA sums it."""
    X, num_threads = _pca_matrix(source, columns, caps)
    return MatrixOperator(X, *scaling, num_threads).gram()


def _projected_rows(source: Any, columns: np.ndarray, caps: Any, scaled: np.ndarray, shift: np.ndarray) -> np.ndarray:
    X, num_threads = _pca_matrix(source, columns, caps)
    return _product(X, num_threads, scaled, shift).astype(np.float32)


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

    def over(self, step: str, function: Callable, sources: list, *args: Any) -> list:
        return [self.submit(step, function, s, *args, block=i) for i, s in enumerate(sources)]


class _BlockOperator:
    """The SVDs' products (and the exact one's Gram matrix), block by block. The cells' side is
    never kept: each pass makes a block's rows of it again from the genes' side."""

    def __init__(self, run: _Run, sources: list, columns: Any, caps: Any, num_cells: int, centre: np.ndarray,
                 factors: np.ndarray, dtype: Any):
        self.run, self.sources, self.columns, self.caps = run, sources, columns, caps
        self.shape, self.dtype = (num_cells, centre.size), dtype
        self.centre, self.factors = (centre * factors).astype(dtype), factors.astype(dtype)
        self.scaling = (centre, factors)

    def _operands(self, genes_side):
        scaled = self.run.constant("scaled", np.ascontiguousarray(genes_side * self.factors[:, None], dtype=self.dtype))
        return scaled, self.run.constant("shift", _svd.product(self.centre[None, :], genes_side, 1)[0])

    def _finished(self, product_and_sums):  # the blocks' X^T Q summed: A^T Q with A's scaling and centring
        product, sums = product_and_sums
        out = product.astype(self.dtype)
        out *= self.factors[:, None]
        out -= np.outer(self.centre, sums.astype(self.dtype))
        return out

    def power(self, genes_side):
        scaled, shift = self._operands(genes_side)
        return self._finished(self.run.total("transposed", self.run.over(
            "transposed", _gram_times, self.sources, self.columns, self.caps, scaled, shift)))

    def basis(self, genes_side):
        # Cholesky QR twice of the cells' side, as the in-memory orthonormalisation does it.
        scaled, shift = self._operands(genes_side)
        transforms: tuple = ()
        for _ in range(2):
            gram = self.run.total("gram", self.run.over("gram", _basis_gram, self.sources, self.columns, self.caps,
                                                        scaled, shift, transforms))
            try:
                transforms = (*transforms, _svd.cholesky_transform(gram))
            except np.linalg.LinAlgError:
                raise ValueError("the highly variable genes span fewer directions than the PCA needs: ask for "
                                 "fewer components") from None
        return scaled, shift, self.run.constant("transforms", transforms)

    def transposed(self, basis):
        return self._finished(self.run.total("basis", self.run.over(
            "basis", _basis_transposed, self.sources, self.columns, self.caps, *basis, self.dtype)))

    def gram(self):
        scaling = self.run.constant("scaling", self.scaling)
        return self.run.total("covariance", self.run.over("covariance", _block_gram, self.sources, self.columns,
                                                          self.caps, scaling))

    def projected(self, genes_side):
        scaled, shift = self._operands(genes_side)
        return np.concatenate(self.run.client.gather(self.run.over(
            "projected", _projected_rows, self.sources, self.columns, self.caps, scaled, shift)))

    def points(self, basis, rotation, singular):
        rotation, singular = self.run.constant("rotation", rotation), self.run.constant("singular", singular)
        return np.concatenate(self.run.client.gather(self.run.over(
            "points", _basis_points, self.sources, self.columns, self.caps, *basis, self.dtype, rotation, singular)))


class BlockSteps:
    """The recipe's steps on a cluster: passes over the file's blocks, sums in a fixed tree."""

    def __init__(self, run: _Run, path: str, blocks: list[tuple[int, int]], num_genes: int, value_type: Any,
                 num_threads: int, keep_blocks: bool, require_counts: bool = False):
        self.run, self.path, self.blocks, self.num_genes = run, path, blocks, num_genes
        self.dtype = np.float64 if value_type == np.float64 else np.float32
        self.num_threads, self.keep_blocks, self.require_counts = num_threads, keep_blocks, require_counts
        self.timings: dict[str, float] = {}

    def quality(self, mito_prefix):
        from ..io import read_h5ad

        started = time.perf_counter()
        # Gene sets become masks here, from the gene names: the workers see no names.
        genes_only = read_h5ad(self.path, num_threads=1, elements=["var"], rows=(0, 0))
        masks = {} if not mito_prefix else {
            "mt": np.ascontiguousarray(genes_only.var_names.str.startswith(mito_prefix), dtype=bool)}
        self.masks = masks
        shared = self.run.constant("gene-sets", masks)
        parts = self.run.client.gather([
            self.run.submit("quality", quality_task, Block(self.path, start, stop, self.num_threads), shared, block=i)
            for i, (start, stop) in enumerate(self.blocks)])
        import pandas as pd

        figures = [p["figures"] for p in parts]
        self.quality_arrays = QcArrays(
            np.concatenate([f.n_genes for f in figures]), np.concatenate([f.totals for f in figures]), {},
            {name: np.concatenate([f.qc_totals[name] for f in figures]) for name in masks},
            _add(*[f.n_cells for f in figures]).astype(np.uint32), _add(*[f.gene_totals for f in figures]))
        obs = pd.concat([p["obs"] for p in parts])
        obs.index = obs.index.astype(str)
        self.obs, self.var_names = obs, genes_only.var_names
        reasons = [p["not_counts"] for p in parts if p["not_counts"]]
        self.counts = not reasons
        if reasons and self.require_counts:
            raise ValueError(f"X holds {reasons[0]}, not counts: start from the raw counts")
        self.timings["quality control"] = time.perf_counter() - started
        q = self.quality_arrays
        return q.n_genes, q.totals, q.n_cells

    def filter(self, keep_cells, keep_genes):
        self.keep_cells, self.keep_genes = keep_cells, keep_genes
        self.sources = [(Block(self.path, start, stop, self.num_threads), keep_cells[start:stop], keep_genes)
                        for start, stop in self.blocks]

    def normalize(self, target_sum):
        started = time.perf_counter()
        self.sources = [(*source, target_sum) for source in self.sources]
        if self.keep_blocks:
            self.sources = [self.run.submit("normalised", _normalised, s, block=i) for i, s in enumerate(self.sources)]
        self.moments = self.run.total("moments", self.run.over("moments", _moments, self.sources))
        self.timings["filtering and normalising"] = time.perf_counter() - started

    def highly_variable(self, n_top_genes):
        self.num_kept = int(self.keep_cells.sum())
        self.variable = _hvg.rank(*self.moments, self.num_kept, n_top_genes=min(n_top_genes, self.moments[0].size))

    def pca(self, n_comps, max_value, random_state, progress):
        started = time.perf_counter()
        hvg = self.variable["highly_variable"].to_numpy()
        used = int(hvg.sum())
        if not 1 <= n_comps < min(self.num_kept, used):
            raise ValueError(f"n_comps must be between 1 and {min(self.num_kept, used) - 1} for {self.num_kept} "
                             f"cells and {used} genes, not {n_comps}")
        columns = self.run.constant("columns", np.flatnonzero(hvg).astype(np.int64))
        sums, squares = self.run.total("pca-moments", self.run.over("pca-moments", _pca_moments, self.sources,
                                                                    columns, None))
        n = self.num_kept
        centre, variance, factors = _svd.moments_to_scaling(sums, squares, n, True, True)
        caps = None
        if max_value is not None:
            caps = self.run.constant("caps", clip_caps(sums / n, variance, max_value))
            sums, squares = self.run.total("clipped", self.run.over("clipped", _pca_moments, self.sources, columns,
                                                                    caps))
            centre, variance, _ = _svd.moments_to_scaling(sums, squares, n, True, False)
        op = _BlockOperator(self.run, self.sources, columns, caps, n, centre, factors, self.dtype)
        if exact_solver(None, used):
            points, components, singular = _svd.covariance_svd(op, n_comps, progress)
        else:
            points, components, singular = _svd.randomized_svd(op, n_comps, random_state, 4, progress)
        self.pca_result = (points, components.astype(np.float32), _outputs.pca_variance(singular, n),
                           float(np.sum(variance * factors**2)), max_value)
        self.timings["highly variable genes and principal components"] = time.perf_counter() - started

    def assemble(self):
        import anndata
        import pandas as pd

        from ._outputs import qc_frames, write_pca

        q = self.quality_arrays
        obs, var = qc_frames(q.n_genes, q.totals, {}, q.qc_totals, q.n_cells, q.gene_totals, q.n_genes.size,
                             self.obs.index, self.var_names, log1p=False)
        obs = pd.concat([self.obs, obs], axis=1)
        # The gene sets come first, as the in-memory recipe writes them before the metrics.
        var = pd.concat([pd.DataFrame(self.masks, index=var.index), var], axis=1)
        obs, var = obs[self.keep_cells], var[self.keep_genes].copy()
        for column in self.variable.columns:
            var[column] = self.variable[column].to_numpy()
        data = anndata.AnnData(obs=obs, var=var)
        points, components, explained, total, max_value = self.pca_result
        write_pca(data, points, components, explained, total, self.variable["highly_variable"].to_numpy(),
                  key_added=None, zero_center=True, mask_var="highly_variable",
                  extra={"scale": True, "max_value": max_value})
        data.uns["hvg"] = {"flavor": "seurat"}
        data.uns["log1p"] = {"base": None}
        return data


@dataclass
class Preprocessed:
    """What the cluster computed.

    ``data`` is an AnnData of the kept cells and genes without X (too large to gather): ``obs``
    with the file's columns and the quality metrics, ``var`` with theirs and the highly variable
    genes' columns, ``obsm["X_pca"]``, ``varm["PCs"]`` and ``uns["pca"]``, as the in-memory
    recipe leaves them. ``quality`` is the recipe's report over every cell and gene of the file.
    """

    data: Any
    quality: QualityReport
    figures: QcArrays
    blocks: list[tuple[int, int]]
    looks_like_counts: bool
    timings: dict[str, float] = field(default_factory=dict)


def preprocess(path: str | os.PathLike, *, scheduler: Any = "local", block_values: int = 1 << 24,
               num_threads: int = 1, keep_blocks: bool = False, require_counts: bool = False,
               num_workers: int | None = None,
               memory_limit: str | int | None = "auto",
               stage: Callable[[str], ContextManager[Progress | None]] | None = None, **recipe: Any) -> Preprocessed:
    """The clustering recipe (:func:`quorix.pp.recipe_clustering`, whose keywords ``recipe``
    passes on) on a file's CSR X, block by block on a Dask cluster.

    Parameters
    ----------
    path
        An .h5ad file with a CSR X, at this path on every worker too (a shared file system).
    scheduler
        "local", a scheduler address, or a ``dask.distributed.Client`` (see :func:`connect`;
        ``num_workers`` and ``memory_limit`` apply to a local cluster).
    block_values
        Stored values per block at most: the unit of work, and of the matrix a worker holds.
    num_threads
        Threads each task gives the kernels (match the workers' cores per task).
    keep_blocks
        Keep the normalised blocks in the workers' memory between passes instead of reading the
        file again for each pass: faster when the filtered matrix fits in the cluster's memory.
    require_counts
        Stop with a ValueError after quality control when X does not hold counts.
    stage
        A context manager factory called with the name of each stage; it may yield a
        progress(done, total) callable.
    """
    path = os.fspath(path)
    _data.non_negative("num_threads", num_threads, whole=True)
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", path)
    indptr, (num_cells, num_genes), value_type = _layout(path)
    blocks = row_blocks(indptr, int(block_values))
    if not blocks:
        raise ValueError(f"{path} holds no cells")
    del indptr
    with connect(scheduler, num_workers=num_workers, memory_limit=memory_limit) as client:
        steps = BlockSteps(_Run(client), path, blocks, num_genes, value_type, int(num_threads), keep_blocks,
                           require_counts)
        report = recipe_clustering(None, steps=steps, stage=stage, **recipe)
        data = steps.assemble()
    return Preprocessed(data, report, steps.quality_arrays, blocks, steps.counts, steps.timings)
