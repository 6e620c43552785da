"""Reading files into AnnData objects: `read_h5ad`, `read_10x_h5` and `read_10x_mtx`, built on one
read planner (`_plan`) that the readers, the tests and the benchmarks share."""

from .errors import H5adError
from .h5ad import read_h5ad
from ._10x import read_10x_h5, read_10x_mtx
from ._write import write_h5ad

__all__ = ["read_h5ad", "read_10x_h5", "read_10x_mtx", "write_h5ad", "H5adError"]
