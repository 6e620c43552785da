"""Tools as scanpy 1.11 names them: ``qx.tl.leiden(adata, resolution=1.0)``, ``qx.tl.umap(adata)``."""

import importlib

from ._leiden import Clusters, leiden
from ._umap import umap

__all__ = ["leiden", "Clusters", "rank_genes_groups", "umap"]

# Imported on first use: its scipy.stats takes longer to load than the rest of the job's imports.
_LAZY = {"rank_genes_groups": "._rank_genes_groups"}


def __getattr__(name: str):
    if name in _LAZY:
        value = getattr(importlib.import_module(_LAZY[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_LAZY))
