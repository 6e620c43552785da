"""Principal components of a sparse matrix without densifying it (centring, and optionally the
scaling and clipping of sc.pp.scale, implicit in every product), or of a dense one, by the shared
exact or randomised SVD; results as sc.pp.pca writes them."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import scipy.sparse as sp

from .. import _compiled, _data
from . import _chunks, _outputs, _svd
from ._filter import subset_csr
from ._hvg import moments

SVD_SOLVERS = (None, "auto", "arpack", "randomized", "full", "tsqr", "lobpcg", "covariance_eigh")
N_PCS = 50


class _Empty:
    def __repr__(self) -> str:
        return "_empty"


_empty = _Empty()


class MatrixOperator:
    """(X - centre) * factors for a CSR X through matkit's products, or a dense X through BLAS."""

    def __init__(self, X, centre: np.ndarray, factors: np.ndarray, num_threads: int):
        self.X, self.num_threads = X, num_threads
        self.shape, self.dtype = X.shape, X.dtype
        self.factors = factors.astype(self.dtype)
        self.centre = (centre * factors).astype(self.dtype)

    def times(self, block: np.ndarray) -> np.ndarray:
        scaled = np.ascontiguousarray(block * self.factors[:, None], dtype=self.dtype)
        if sp.issparse(self.X):
            out = np.empty((self.shape[0], block.shape[1]), self.dtype)
            _compiled.matkit().csr_matmul_dense(self.X.data, self.X.indices, self.X.indptr, scaled, out,
                                                self.num_threads)
        else:
            out = _svd.product(self.X, scaled, self.num_threads)
        shift = _svd.product(self.centre[None, :], block, 1)[0]

        def centre(start: int, stop: int) -> None:
            out[start:stop] -= shift

        _chunks.slices(out.shape[0], centre, self.num_threads, step=_chunks.rows_per_slice(out))
        return out

    def transposed_times(self, block: np.ndarray) -> np.ndarray:
        block = np.ascontiguousarray(block, dtype=self.dtype)
        if sp.issparse(self.X):
            out = np.empty((self.shape[1], block.shape[1]), self.dtype)
            _compiled.matkit().csr_transpose_matmul_dense(self.X.data, self.X.indices, self.X.indptr, block, out,
                                                          self.num_threads)
        else:
            out = _svd.product(self.X, block, self.num_threads, transpose_a=True)
        out *= self.factors[:, None]
        out -= np.outer(self.centre, block.sum(axis=0))
        return out

    def power(self, genes_side):
        return self.transposed_times(self.times(genes_side))

    def basis(self, genes_side):
        return _svd.orthonormal(self.times(genes_side), self.dtype, self.num_threads)

    def transposed(self, basis):
        return self.transposed_times(basis)

    def points(self, basis, rotation, singular):
        points = _svd.product(basis, rotation, self.num_threads)
        points *= singular
        return points.astype(np.float32, copy=False)

    def rows(self, start: int, stop: int) -> np.ndarray:
        """Rows start..stop of A, dense float32."""
        if sp.issparse(self.X):
            X = self.X
            first, last = int(X.indptr[start]), int(X.indptr[stop])
            block = sp.csr_matrix((X.data[first:last], X.indices[first:last], X.indptr[start:stop + 1] - first),
                                  shape=(stop - start, self.shape[1])).toarray()
        else:
            block = np.array(self.X[start:stop], dtype=self.dtype)
        block = block.astype(np.float32, copy=False)
        block *= self.factors.astype(np.float32)
        block -= self.centre.astype(np.float32)
        return block

    def gram(self):
        return _svd.gram_of_rows(self.rows, self.shape[0], self.shape[1], self.num_threads)

    def projected(self, genes_side):
        return self.times(genes_side).astype(np.float32, copy=False)


def clip_caps(mean: np.ndarray, variance: np.ndarray, max_value: float) -> tuple[np.ndarray, np.ndarray]:
    """The values of each gene at -max_value and +max_value standard deviations, where sc.pp.scale's
    clip falls (genes without variance are not clipped)."""
    std = np.sqrt(variance)
    std[std == 0] = np.inf
    return mean - max_value * std, mean + max_value * std


def clip_stored(X: sp.csr_matrix, low: np.ndarray, high: np.ndarray, num_threads: int = 1) -> None:
    """Clips the stored values in place. Zeros stay: they fall below the lower cap only for genes
    seen in nearly every cell (mean above max_value standard deviations)."""
    dtype = X.data.dtype
    low, high = low.astype(dtype), high.astype(dtype)
    data, indices = X.data, X.indices

    def clip(start: int, stop: int) -> None:
        genes = indices[start:stop]
        np.clip(data[start:stop], low[genes], high[genes], out=data[start:stop])

    _chunks.slices(data.size, clip, num_threads)


def scaling(X, *, zero_center: bool, scale: bool, max_value: float | None, num_threads: int,
            owned: bool) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray]:
    """(X, centre, factors, variance of the implicit matrix per gene before factors): clipping, when
    asked, changes a copy of X's values (or X itself when `owned`) and then the centre."""
    n = X.shape[0]
    sums, squares = moments(X, behind_log1p=False, num_threads=num_threads)
    centre, variance, factors = _svd.moments_to_scaling(sums, squares, n, zero_center, scale)
    if max_value is not None and scale:
        low, high = clip_caps(sums / max(n, 1) if zero_center else np.zeros(sums.size), variance, max_value)
        if not zero_center:
            low = np.full_like(low, -np.inf)
        if sp.issparse(X):
            if not owned:
                X = _data.csr_from_arrays(X.data.copy(), X.indices, X.indptr, X.shape)
            sums, squares = np.empty(X.shape[1]), np.empty(X.shape[1])
            _compiled.matkit().clip_moments_csr(X.data, X.indices, X.indptr, low, high, sums, squares, num_threads)
        else:
            X = np.clip(X, low.astype(X.dtype), high.astype(X.dtype), out=X if owned else None)
            sums, squares = moments(X, behind_log1p=False, num_threads=num_threads)
        centre, variance, _ = _svd.moments_to_scaling(sums, squares, n, zero_center, False)
    return X, centre, factors, variance


def exact_solver(svd_solver: str | None, num_genes: int) -> bool:
    """Whether pca takes the exact SVD: unless asked for the randomised one, up to EXACT_GENES genes."""
    return svd_solver != "randomized" and num_genes <= _svd.EXACT_GENES


def mask_of(adata: Any, mask_var: Any, use_highly_variable: bool | None, num_genes: int):
    """(mask or None, the mask_var parameter to record), as scanpy resolves the two arguments."""
    if mask_var is not _empty and use_highly_variable is not None:
        raise ValueError("Pass only one of `mask_var` and `use_highly_variable`.")
    is_ann = _data.is_anndata(adata)
    if mask_var is _empty:
        if use_highly_variable is None:
            mask_var = "highly_variable" if is_ann and "highly_variable" in adata.var.columns else None
        elif use_highly_variable:
            mask_var = "highly_variable"
        else:
            mask_var = None
    if mask_var is None:
        return None, None
    if isinstance(mask_var, str):
        if not is_ann or mask_var not in adata.var.columns:
            raise ValueError(f"mask_var: no var column {mask_var!r}"
                             + (": run highly_variable_genes first" if mask_var == "highly_variable" else ""))
        return np.asarray(adata.var[mask_var], dtype=bool), mask_var
    mask = np.asarray(mask_var, dtype=bool)
    if mask.shape != (num_genes,):
        raise ValueError(f"a gene mask must have {num_genes} elements, not {mask.size}")
    return mask, None


def pca(data: Any, n_comps: int | None = None, *, layer: str | None = None, zero_center: bool = True,
        svd_solver: str | None = None, chunked: bool = False, chunk_size: int | None = None,
        random_state: int | None = 0, return_info: bool = False, mask_var: Any = _empty,
        use_highly_variable: bool | None = None, dtype: Any = "float32", key_added: str | None = None,
        copy: bool = False, scale: bool = False, max_value: float | None = None, n_power_iter: int = 4,
        num_threads: int | None = None, progress: Callable[[int, int], None] | None = None):
    """Principal components, as sc.pp.pca computes them, without densifying a sparse matrix: the
    centring is implicit in every product. Up to 3,000 genes exact, from the eigenvectors of the
    genes' covariance (built from dense blocks of rows); above that, or with
    ``svd_solver="randomized"``, by a randomised SVD.

    Parameters
    ----------
    n_comps
        Components; None: 50, or one less than the smaller side of the matrix.
    zero_center
        Centre the genes (False: a truncated SVD of the values as they are).
    svd_solver
        "randomized": the randomised SVD at any size; any other is accepted for scanpy's sake,
        recorded, and gives the exact SVD up to 3,000 genes.
    mask_var, use_highly_variable
        The genes to use: a boolean mask or var column; default ``var["highly_variable"]`` when it exists.
    scale, max_value
        quorix only: scale every gene to unit variance (and clip at ``max_value`` standard
        deviations) as ``sc.pp.scale(max_value=...)`` before the PCA would, but implicitly, so X
        stays as it is and sparse.
    n_power_iter
        quorix only: power iterations of the randomised SVD; more is slower and closer to exact.
    progress
        Called as progress(done, total) between products with the matrix.

    Returns
    -------
    For an AnnData: None (the AnnData with ``copy``), writing ``obsm["X_pca"]``, ``varm["PCs"]``
    (zero rows for masked genes) and ``uns["pca"]`` (``variance``, ``variance_ratio``,
    ``params``), or under ``key_added``. For a matrix: the coordinates, and with ``return_info``
    also the components, variance ratios and variances.
    """
    if svd_solver not in SVD_SOLVERS:
        raise ValueError(f"svd_solver must be one of {', '.join(map(repr, SVD_SOLVERS))}, not {svd_solver!r}")
    num_threads = _data.threads(num_threads)
    is_ann = _data.is_anndata(data)
    if copy and is_ann:
        data = data.copy()
    X = _data.matrix_of(data, layer)
    num_genes = X.shape[1]
    mask, mask_param = mask_of(data, mask_var, use_highly_variable, num_genes)
    owned = False
    if sp.issparse(X):
        X = _data.csr_of(X, floating=True, num_threads=num_threads)
        if mask is not None:
            X, owned = subset_csr(X, None, np.flatnonzero(mask), num_threads), True
    else:
        X = np.asarray(X)
        if X.dtype.kind != "f":
            X, owned = X.astype(np.float32), True
        if mask is not None:
            X, owned = X[:, mask], True
        X = np.ascontiguousarray(X)
    num_cells, used = X.shape
    if n_comps is None:
        n_comps = min(N_PCS, min(num_cells, used) - 1)
    if int(n_comps) != n_comps or not 1 <= n_comps < min(num_cells, used) + (0 if zero_center else 1):
        raise ValueError(f"n_comps must be between 1 and {min(num_cells, used) - 1} for {num_cells} cells and "
                         f"{used} genes, not {n_comps}")
    _data.non_negative("n_power_iter", n_power_iter, whole=True)
    if max_value is not None and (not scale or not np.isfinite(max_value) or max_value <= 0):
        raise ValueError("max_value needs scale=True and a finite number above 0")
    seed = 0 if random_state is None else int(random_state)
    X, centre, factors, variance = scaling(X, zero_center=zero_center, scale=scale, max_value=max_value,
                                           num_threads=num_threads, owned=owned)
    op = MatrixOperator(X, centre, factors, num_threads)
    if exact_solver(svd_solver, used):
        points, components, singular = _svd.covariance_svd(op, int(n_comps), progress)
    else:
        points, components, singular = _svd.randomized_svd(op, int(n_comps), seed, int(n_power_iter), progress)
    points = points.astype(dtype, copy=False)
    explained = _outputs.pca_variance(singular, num_cells)
    total = float(np.sum(variance * factors**2))
    components = components.astype(np.float32)
    if not is_ann:
        ratio = explained / total if total > 0 else explained
        return (points, components, ratio, explained) if return_info else points
    extra = {"scale": True, "max_value": max_value} if scale else {}
    if svd_solver is not None:
        extra["svd_solver"] = svd_solver
    _outputs.write_pca(data, points, components, explained, total, mask, key_added=key_added,
                       zero_center=zero_center, mask_var=mask_param, extra=extra)
    return data if copy else None
