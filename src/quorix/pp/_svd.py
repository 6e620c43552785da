"""The SVDs behind pca, in memory and on a Dask cluster alike: the exact one from the genes'
covariance, and the randomised one for many genes. The operator supplies the products with the
(implicitly centred and scaled) matrix, this file does everything else."""

from __future__ import annotations

import ctypes
import threading
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Protocol

import numpy as np
import scipy.linalg

from .. import _compiled
from . import _chunks

Progress = Callable[[int, int], None]


class Operator(Protocol):
    """Products with the cells x genes matrix A that the SVD needs; how they are taken (kernels
    in memory, tasks block by block) is the operator's business."""

    shape: tuple[int, int]
    dtype: Any

    def power(self, genes_side: np.ndarray) -> np.ndarray:
        """A^T A G for a genes x width block G."""

    def basis(self, genes_side: np.ndarray) -> Any:
        """An orthonormal basis Q of the range of A G, held or implicit."""

    def transposed(self, basis: Any) -> np.ndarray:
        """A^T Q, genes x width."""

    def points(self, basis: Any, rotation: np.ndarray, singular: np.ndarray) -> np.ndarray:
        """Q U S, cells x components, float32."""

    def gram(self) -> np.ndarray:
        """A^T A, genes x genes, float64 (the exact SVD only)."""

    def projected(self, genes_side: np.ndarray) -> np.ndarray:
        """A G, cells x width, float32 (the exact SVD only)."""


def product(a: np.ndarray, b: np.ndarray, num_threads: int, transpose_a: bool = False,
            out: np.ndarray | None = None) -> np.ndarray:
    """a @ b (a.T @ b with transpose_a) on matkit's dense kernel: NumPy's BLAS rounds these
    products differently with the size of its own team, which follows the CPUs of the process."""
    dtype = np.result_type(a, b)
    dtype = np.float32 if dtype == np.float32 else np.float64
    a, b = np.ascontiguousarray(a, dtype), np.ascontiguousarray(b, dtype)
    if out is None:
        out = np.empty((a.shape[1] if transpose_a else a.shape[0], b.shape[1]), dtype)
    _compiled.matkit().dense_matmul(a, b, out, transpose_a, num_threads)
    return out


# The set/get pairs by which the BLAS libraries NumPy and SciPy ship size their teams.
_TEAM_ENTRIES = (("scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_"),
                 ("scipy_openblas_set_num_threads", "scipy_openblas_get_num_threads"),
                 ("openblas_set_num_threads64_", "openblas_get_num_threads64_"),
                 ("openblas_set_num_threads", "openblas_get_num_threads"))
_team_lock = threading.RLock()
_team_entries: dict[str, Any] = {}


def _blas_teams() -> list[tuple[Any, Any]]:
    """(set, get) of every BLAS library loaded into the process, found in its memory map."""
    try:
        with open("/proc/self/maps") as maps:
            fields = [line.split(None, 5) for line in maps if "blas" in line]
    except OSError:
        return []
    paths = {f[5].strip() for f in fields if len(f) == 6}
    found = []
    for path in sorted(p for p in paths if ".so" in p):
        if path not in _team_entries:
            _team_entries[path] = None
            try:
                library = ctypes.CDLL(path)
            except OSError:
                continue
            for set_name, get_name in _TEAM_ENTRIES:
                if hasattr(library, set_name) and hasattr(library, get_name):
                    _team_entries[path] = (getattr(library, set_name), getattr(library, get_name))
                    break
        if _team_entries[path] is not None:
            found.append(_team_entries[path])
    return found


@contextmanager
def one_blas_thread() -> Iterator[None]:
    """NumPy's and SciPy's BLAS on one thread: by measurement their eigh, Cholesky, triangular
    inverse, QR, SVD and ARPACK's products round differently with their team from about 100 x 100
    on. Small calls only; the team is given back after."""
    with _team_lock:
        teams = [(set_team, get_team()) for set_team, get_team in _blas_teams()]
        for set_team, _ in teams:
            set_team(1)
        try:
            yield
        finally:
            for set_team, size in teams:
                set_team(size)


def cholesky_transform(gram: np.ndarray) -> np.ndarray:
    """The matrix whose product with a block of Gram matrix `gram` has orthonormal columns: the
    transposed inverse of the Cholesky factor. Raises LinAlgError for a rank-deficient block."""
    with one_blas_thread():
        factor = np.linalg.cholesky(gram)
        # LAPACK's triangular inverse: a solve against the identity is 2,000 times slower here,
        # its small threaded steps waiting on a busy machine.
        inverse, info = scipy.linalg.lapack.dtrtri(factor, lower=1)
    if info != 0:
        raise np.linalg.LinAlgError("singular triangular factor")
    return inverse.T


def orthonormal(block: np.ndarray, dtype: Any, num_threads: int = 1) -> np.ndarray:
    """Cholesky QR, twice for accuracy: a few large products instead of a Householder QR or a
    triangular solve, whose many small threaded steps crawl on a busy machine. Rank-deficient
    blocks take the QR."""
    source = block
    block = np.empty(block.shape, np.float64)
    step = _chunks.rows_per_slice(block)
    _chunks.slices(block.shape[0], lambda start, stop: np.copyto(block[start:stop], source[start:stop]),
                   num_threads, step)
    # Two buffers taking turns: a cells-side block is large, and new memory faults in slowly.
    alt = np.empty_like(block)
    try:
        for _ in range(2):
            transform = cholesky_transform(product(block, block, num_threads, transpose_a=True))
            product(block, transform, num_threads, out=alt)
            block, alt = alt, block
    except np.linalg.LinAlgError:
        with one_blas_thread():
            block = scipy.linalg.qr(block, mode="economic", check_finite=False)[0]
    result = np.empty(block.shape, dtype)
    _chunks.slices(block.shape[0], lambda start, stop: np.copyto(result[start:stop], block[start:stop]),
                   num_threads, step)
    return result


def signed_svd(B: np.ndarray, n_comps: int, num_threads: int = 1) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The leading n_comps of the SVD of the small width x genes matrix B, one sign per component
    so that results do not depend on the random start's sign. Through the eigenvectors of B B^T:
    a LAPACK SVD of even this small a matrix takes seconds with threads on a busy machine."""
    B = B.astype(np.float64)
    gram = product(B.T, B.T, num_threads, transpose_a=True)
    with one_blas_thread():
        eigenvalues, U = np.linalg.eigh(gram)
    order = np.argsort(eigenvalues)[::-1][:n_comps]
    U, singular = U[:, order], np.sqrt(np.maximum(eigenvalues[order], 0))
    Vt = product(U, B, num_threads, transpose_a=True)
    Vt /= np.where(singular > 0, singular, 1)[:, None]
    signs = np.sign(Vt[np.arange(Vt.shape[0]), np.abs(Vt).argmax(axis=1)])
    signs[signs == 0] = 1
    return U * signs, singular, Vt * signs[:, None]


def randomized_svd(op: Operator, n_comps: int, random_state: int, n_power_iter: int,
                   progress: Progress | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Truncated SVD of A by randomised range finding with power iterations: (points = U S as
    float32, components Vt, singular values). The power iterations orthonormalise only the genes'
    side, a few hundred rows; the cells' side once, at the end: the subspace is the same, and each
    cells' side step costs as much as a product."""
    num_cells, num_genes = op.shape
    width = min(n_comps + 10, num_genes, num_cells)
    steps = 2 * n_power_iter + 2
    rng = np.random.default_rng(random_state)
    genes_side = rng.standard_normal((num_genes, width)).astype(op.dtype)
    for step in range(n_power_iter):
        if progress:
            progress(2 * step, steps)
        genes_side = orthonormal(op.power(genes_side), op.dtype)
    if progress:
        progress(steps - 2, steps)
    basis = op.basis(genes_side)
    if progress:
        progress(steps - 1, steps)
    U, singular, Vt = signed_svd(op.transposed(basis).T, n_comps, getattr(op, "num_threads", 1))
    points = op.points(basis, U.astype(op.dtype), singular.astype(op.dtype))
    if progress:
        progress(steps, steps)
    return points, Vt, singular


# Up to this many genes the PCA is exact (the covariance's eigenvectors): the Gram matrix costs
# cells x genes^2 / 2 multiply-adds in dense row blocks, about what the randomised SVD's products
# cost at a thousand genes. Above it the randomised SVD.
EXACT_GENES = 3000
GRAM_ROWS = 2048  # rows of A per dense product
GRAM_BYTES = 1 << 28  # the shares' partial Gram matrices together


def gram_of_rows(rows: Callable[[int, int], np.ndarray], num_rows: int, width: int, num_threads: int) -> np.ndarray:
    """A^T A in float64 for a matrix given as dense float32 row ranges rows(start, stop): a fixed
    number of row shares (by the width alone), each summing its blocks' float32 products in
    float64 on one BLAS thread, the shares added in order: the same sum on any team."""
    num_shares = max(1, min(16, GRAM_BYTES // (8 * width * width)))
    step = -(-max(num_rows, 1) // num_shares)
    step = -(-step // GRAM_ROWS) * GRAM_ROWS

    def share(start: int, stop: int) -> np.ndarray:
        total = np.zeros((width, width))
        for begin in range(start, stop, GRAM_ROWS):
            block = rows(begin, min(begin + GRAM_ROWS, stop))
            total += block.T @ block  # one symmetric rank-k update in the BLAS
        return total

    with one_blas_thread():
        parts = _chunks.slices(num_rows, share, num_threads, step)
    total = parts[0] if parts else np.zeros((width, width))
    for part in parts[1:]:
        total += part
    return total


def covariance_svd(op: Operator, n_comps: int,
                   progress: Progress | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The exact truncated SVD of A from the eigenvectors of A^T A, as an exact solver (scanpy's
    arpack) finds it: (points = A V as float32, components Vt, singular values), one sign per
    component as signed_svd sets it. Among the trailing components of a flat noise spectrum a
    randomised SVD finds other directions, and the neighbour graph, hence the clusters, follows them."""
    if progress:
        progress(0, 2)
    gram = op.gram()
    if progress:
        progress(1, 2)
    with one_blas_thread():
        eigenvalues, vectors = np.linalg.eigh(gram)
    order = np.argsort(eigenvalues, kind="stable")[::-1][:n_comps]
    singular = np.sqrt(np.maximum(eigenvalues[order], 0))
    Vt = np.ascontiguousarray(vectors[:, order].T)
    signs = np.sign(Vt[np.arange(Vt.shape[0]), np.abs(Vt).argmax(axis=1)])
    signs[signs == 0] = 1
    Vt *= signs[:, None]
    points = op.projected(np.ascontiguousarray(Vt.T, dtype=op.dtype))
    if progress:
        progress(2, 2)
    return points.astype(np.float32, copy=False), Vt, singular


def moments_to_scaling(sums: np.ndarray, squares: np.ndarray, num_cells: int, zero_center: bool,
                       scale: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(mean, variance with ddof 1, factors): the centre and the per-gene scale of the implicit
    matrix (X - mean) * factors; genes without variance keep factor 1, as sc.pp.scale leaves them."""
    mean = sums / max(num_cells, 1)
    variance = np.maximum(squares - num_cells * mean**2, 0) / max(num_cells - 1, 1)
    factors = np.ones(sums.size)
    if scale:
        factors = np.divide(1.0, np.sqrt(variance), out=np.ones(sums.size), where=variance > 0)
    return (mean if zero_center else np.zeros_like(mean)), variance, factors
