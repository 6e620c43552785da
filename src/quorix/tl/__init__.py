"""Tools as scanpy 1.11 names them: ``qx.tl.leiden(adata, resolution=1.0)``, ``qx.tl.umap(adata)``."""

from ._leiden import Clusters, leiden
from ._rank_genes_groups import rank_genes_groups
from ._umap import umap

__all__ = ["leiden", "Clusters", "rank_genes_groups", "umap"]
