"""The clustering recipe on a Dask cluster, for files larger than one machine (the steps live in
:mod:`quorix.pp._dask`, beside the in-memory ones). Needs ``pip install "quorix[dask]"``."""

from .pp._dask import Preprocessed, connect, preprocess, row_blocks

__all__ = ["connect", "preprocess", "Preprocessed", "row_blocks"]
