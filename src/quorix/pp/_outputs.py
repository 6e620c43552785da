"""Where results go, in scanpy's keys and formats: one builder per step, used by the in-memory
steps and by the Dask path alike."""

from __future__ import annotations

from typing import Any, Mapping

import numpy as np


def qc_frames(n_genes: np.ndarray, totals: np.ndarray, top: Mapping[int, np.ndarray], qc_totals: Mapping[str, np.ndarray],
              n_cells: np.ndarray, gene_totals: np.ndarray, num_cells: int, obs_names: Any, var_names: Any,
              *, log1p: bool = True, expr_type: str = "counts", var_type: str = "genes"):
    """calculate_qc_metrics' obs and var tables, columns in scanpy's order."""
    import pandas as pd

    obs: dict[str, np.ndarray] = {f"n_{var_type}_by_{expr_type}": n_genes}
    if log1p:
        obs[f"log1p_n_{var_type}_by_{expr_type}"] = np.log1p(n_genes)
    obs[f"total_{expr_type}"] = totals
    if log1p:
        obs[f"log1p_total_{expr_type}"] = np.log1p(totals)
    for n, sums in top.items():
        obs[f"pct_{expr_type}_in_top_{n}_{var_type}"] = _percent(sums, totals)
    for name, sums in qc_totals.items():
        obs[f"total_{expr_type}_{name}"] = sums
        if log1p:
            obs[f"log1p_total_{expr_type}_{name}"] = np.log1p(sums)
        obs[f"pct_{expr_type}_{name}"] = _percent(sums, totals)
    mean = gene_totals / max(num_cells, 1)
    var: dict[str, np.ndarray] = {f"n_cells_by_{expr_type}": n_cells, f"mean_{expr_type}": mean}
    if log1p:
        var[f"log1p_mean_{expr_type}"] = np.log1p(mean)
    var[f"pct_dropout_by_{expr_type}"] = (1 - n_cells / max(num_cells, 1)) * 100
    var[f"total_{expr_type}"] = gene_totals
    if log1p:
        var[f"log1p_total_{expr_type}"] = np.log1p(gene_totals)
    return pd.DataFrame(obs, index=obs_names), pd.DataFrame(var, index=var_names)


def _percent(part: np.ndarray, totals: np.ndarray) -> np.ndarray:
    # scanpy divides 0 by 0 into NaN; a cell without counts has no share of anything either.
    with np.errstate(divide="ignore", invalid="ignore"):
        return 100.0 * part / totals


def write_columns(frame: Any, columns: Any) -> None:
    for name in columns.columns:
        frame[name] = columns[name].to_numpy()


def write_pca(adata: Any, points: np.ndarray, components: np.ndarray, variance: np.ndarray, total_variance: float,
              mask: np.ndarray | None, *, key_added: str | None, zero_center: bool, mask_var: str | None,
              extra: Mapping[str, Any] | None = None) -> None:
    """obsm X_pca, varm PCs (zero rows for genes outside the mask) and uns pca, as sc.pp.pca writes them."""
    loadings = np.zeros((adata.n_vars, components.shape[0]), components.dtype)
    loadings[mask if mask is not None else slice(None)] = components.T
    adata.obsm[key_added or "X_pca"] = points
    adata.varm[key_added or "PCs"] = loadings
    ratio = variance / total_variance if total_variance > 0 else variance
    params = {"zero_center": bool(zero_center), "use_highly_variable": mask_var == "highly_variable",
              "mask_var": mask_var, **(extra or {})}
    adata.uns[key_added or "pca"] = {"params": params, "variance": variance, "variance_ratio": ratio}


def pca_variance(singular: np.ndarray, num_cells: int) -> np.ndarray:
    return singular**2 / max(num_cells - 1, 1)
