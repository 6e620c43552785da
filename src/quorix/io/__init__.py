"""Reading files into AnnData objects: `read_h5ad`, built on one read planner (`_plan`) that
the reader, the tests and the benchmarks share."""

from .errors import H5adError
from .h5ad import read_h5ad
from ._write import write_h5ad

__all__ = ["read_h5ad", "write_h5ad", "H5adError"]
