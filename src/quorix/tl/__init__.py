"""Tools as scanpy 1.11 names them: ``qx.tl.leiden(adata, resolution=1.0)``."""

from ._leiden import Clusters, leiden

__all__ = ["leiden", "Clusters"]
