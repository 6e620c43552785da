"""Tools as scanpy 1.11 names them: ``qx.tl.leiden(adata, resolution=1.0)``."""

from ._leiden import Clusters, leiden
from ._rank_genes_groups import rank_genes_groups

__all__ = ["leiden", "Clusters", "rank_genes_groups"]
