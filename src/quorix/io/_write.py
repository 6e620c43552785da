"""write_h5ad: an AnnData into an .h5ad file laid out as anndata lays it out, the chunks of its
large datasets compressed on a thread team.

h5py creates every group and dataset, so names, attributes, chunk shapes and filters are those
anndata's writer gets from h5py for the same arguments. With gzip or lzf, the chunks of large
numeric datasets are compressed by the hdf5 module on the team and handed to HDF5 whole with
`write_direct_chunk`; everything else (strings, small datasets, uncompressed data) is written by
h5py itself. The file is written under a temporary name beside the final one and renamed into
place only once complete.
"""

from __future__ import annotations

import os
import secrets
import threading
from collections.abc import Mapping

import numpy as np

from ._plan import team_size
from .errors import H5adError

COMPRESSIONS = (None, "gzip", "lzf")
DEFAULT_GZIP_LEVEL = 4  # h5py's, and so anndata's, when compression_opts is None
# Below this, one h5py call costs less than handing the chunks to the team.
TEAM_MIN_BYTES = 1 << 18
# Input bytes deflated per call: bounds the slots' memory, while giving every thread many chunks.
BATCH_BYTES = 64 << 20

_TOP_LEVEL = ("X", "obs", "var", "obsm", "varm", "obsp", "varp", "layers", "uns", "raw")


def _encoded(node, encoding_type: str, version: str):
    node.attrs["encoding-type"] = encoding_type
    node.attrs["encoding-version"] = version
    return node


class _Unwritable(Exception):
    """A value the format has no encoding for; becomes an H5adError naming its element."""


class _Writer:
    def __init__(self, file, compression, level, num_threads):
        import h5py

        from .. import _compiled
        self.h5py, self.hdf5 = h5py, _compiled.hdf5()
        self.file = file
        self.compression, self.level, self.num_threads = compression, level, num_threads
        self.dataset_options = {} if compression is None else {"compression": compression}
        if compression == "gzip":
            self.dataset_options["compression_opts"] = level
        # Two sets of slots, one deflated into while the other is written; reused by every dataset.
        self.slots = [np.empty(0, np.uint8), np.empty(0, np.uint8)]

    # ---- one value, dispatched on its type as anndata's registry does ----

    def write(self, group, key: str, value):
        import pandas as pd
        import scipy.sparse as sp
        from anndata import AnnData, Raw

        if not isinstance(key, str):
            raise _Unwritable(f"keys must be str, not {type(key).__name__} {key!r}")
        if "/" in key:
            raise _Unwritable(f"key {key!r} holds '/', which HDF5 reads as a path")
        if value is None:
            dataset = group.create_dataset(key, data=self.h5py.Empty("f"))
            return _encoded(dataset, "null", "0.1.0")
        if isinstance(value, AnnData):
            raise _Unwritable("an AnnData inside an AnnData has no encoding")
        if isinstance(value, Raw):
            return self.raw(group, key, value)
        if isinstance(value, pd.DataFrame):
            return self.dataframe(group, key, value)
        if isinstance(value, Mapping):
            return self.mapping(group, key, value)
        if sp.issparse(value):
            return self.sparse(group, key, value)
        if isinstance(value, pd.Categorical):
            return self.categorical(group, key, value)
        if isinstance(value, pd.arrays.IntegerArray):
            return self.nullable(group, key, value, "nullable-integer")
        if isinstance(value, pd.arrays.BooleanArray):
            return self.nullable(group, key, value, "nullable-boolean")
        if isinstance(value, pd.arrays.StringArray) or (
                isinstance(value, pd.api.extensions.ExtensionArray) and isinstance(value.dtype, pd.StringDtype)):
            return self.nullable_strings(group, key, value)
        if isinstance(value, (pd.Series, pd.Index)):
            return self.write(group, key, value.array if isinstance(value.dtype, pd.api.extensions.ExtensionDtype)
                              else value.to_numpy())
        if isinstance(value, str):
            dataset = group.create_dataset(key, data=value, dtype=self.h5py.string_dtype())
            return _encoded(dataset, "string", "0.2.0")
        if isinstance(value, (bool, int, float, complex, np.number, np.bool_)):
            dataset = group.create_dataset(key, data=np.asarray(value))
            return _encoded(dataset, "numeric-scalar", "0.2.0")
        if isinstance(value, (list, tuple)):
            return self.write(group, key, _list_array(value))
        if isinstance(value, np.ndarray):
            return self.array(group, key, value)
        raise _Unwritable(f"no encoding for a value of type {type(value).__module__}.{type(value).__qualname__}")

    def mapping(self, group, key, value):
        node = _encoded(group.create_group(key), "dict", "0.1.0")
        for name, item in value.items():
            self.nested(node, name, item)
        return node

    def nested(self, group, key, value):
        """Writes one member, its failures named by the member's own path."""
        try:
            self.write(group, key, value)
        except (_Named, MemoryError):
            raise
        except Exception as error:  # h5py's, NumPy's and pandas' failures alike
            raise _Named(f"{group.name.rstrip('/')}/{key}", error) from None

    # ---- arrays ----

    def array(self, group, key, value: np.ndarray, *, encoded=True, maxshape=None):
        value = np.asarray(value)
        kind = value.dtype.kind
        if kind == "U" or (kind == "O" and _all_strings(value)):
            return self.strings(group, key, value)
        if kind == "O":
            raise _Unwritable("an array of Python objects that are not all str")
        if value.dtype.names is not None:
            return self.records(group, key, value)
        if kind not in "biufcS" or value.dtype.hasobject:
            raise _Unwritable(f"no encoding for arrays of dtype {value.dtype}")
        if value.ndim == 0:
            dataset = group.create_dataset(key, data=value)
            return _encoded(dataset, "numeric-scalar", "0.2.0") if encoded else dataset
        if self._by_team(value):
            dataset = group.create_dataset(key, shape=value.shape, dtype=value.dtype, maxshape=maxshape,
                                           **self.dataset_options)
            self._deflate_into(dataset, value)
        else:
            dataset = group.create_dataset(key, data=value, maxshape=maxshape, **self.dataset_options)
        return _encoded(dataset, "array", "0.2.0") if encoded else dataset

    def _by_team(self, value: np.ndarray) -> bool:
        return (self.compression is not None and value.nbytes >= TEAM_MIN_BYTES and value.dtype.kind in "biuf"
                and value.dtype.byteorder in "=|" and value.size > 0)

    def _deflate_into(self, dataset, value: np.ndarray):
        """Compresses the chunks of `value` on the team, a batch at a time, and hands each to HDF5
        at its place in the chunk grid. While the team compresses a batch, one more thread hands
        the previous one to HDF5, in order, so the file is the same whatever the timing."""
        value = np.ascontiguousarray(value)
        chunks = dataset.chunks
        grid = [-(-extent // chunk) for extent, chunk in zip(value.shape, chunks)]
        num_chunks = int(np.prod(grid))
        chunk_bytes = int(np.prod(chunks)) * value.itemsize
        lzf = self.compression == "lzf"
        slot_size = chunk_bytes if lzf else self.hdf5.deflate_slot_size(chunk_bytes)
        per_batch = max(1, min(num_chunks, BATCH_BYTES // chunk_bytes))
        for k, slots in enumerate(self.slots):
            if slots.size < per_batch * slot_size:
                self.slots[k] = np.empty(per_batch * slot_size, np.uint8)
        source = value.reshape(-1).view(np.uint8)
        shape = np.array(value.shape, np.uint64)
        chunk_shape = np.array(chunks, np.uint64)
        chunk_steps = np.array(chunks, np.int64)
        write_chunk = dataset.id.write_direct_chunk

        def hand_over(slots, first, sizes):
            origins = np.stack(np.unravel_index(np.arange(first, first + sizes.size), grid), axis=1) * chunk_steps
            for k, (origin, size) in enumerate(zip(origins.tolist(), sizes.tolist())):
                start = k * slot_size
                # A chunk LZF could not shrink is stored as it is, the filter marked as skipped.
                write_chunk(tuple(origin), slots[start:start + size], 1 if lzf and size == chunk_bytes else 0)

        previous = None
        try:
            for batch, first in enumerate(range(0, num_chunks, per_batch)):
                slots = self.slots[batch % 2]
                sizes = np.empty(min(per_batch, num_chunks - first), np.uint64)
                if lzf:
                    self.hdf5.lzf_chunks(source, shape, chunk_shape, value.itemsize, first, slots, slot_size, sizes,
                                         self.num_threads)
                else:
                    self.hdf5.deflate_chunks(source, shape, chunk_shape, value.itemsize, first, self.level, slots,
                                             slot_size, sizes, self.num_threads)
                if previous is not None:
                    previous.finish()
                if first + per_batch >= num_chunks:
                    hand_over(slots, first, sizes)  # the last batch: nothing left to overlap
                    previous = None
                else:
                    previous = _Background(hand_over, slots, first, sizes)
        finally:
            if previous is not None:
                previous.finish()

    def strings(self, group, key, value: np.ndarray):
        dataset = group.create_dataset(key, data=value.astype(object), dtype=self.h5py.string_dtype(),
                                       **(self.dataset_options if value.ndim else {}))
        return _encoded(dataset, "string-array", "0.2.0")

    def records(self, group, key, value: np.ndarray):
        # Text fields become variable-length strings, as anndata stores them.
        fields = []
        for name in value.dtype.names:
            field = value.dtype[name]
            fields.append((name, self.h5py.string_dtype() if field.kind in "UO" else field))
        stored = np.empty(value.shape, dtype=fields)
        for name in value.dtype.names:
            column = value[name]
            stored[name] = column.astype(object) if value.dtype[name].kind == "U" else column
        dataset = group.create_dataset(key, data=stored, **self.dataset_options)
        return _encoded(dataset, "rec-array", "0.2.0")

    def sparse(self, group, key, value):
        if value.format not in ("csr", "csc"):
            raise _Unwritable(f"sparse matrices are written as CSR or CSC, not {value.format.upper()}")
        node = _encoded(group.create_group(key), f"{value.format}_matrix", "0.1.0")
        node.attrs["shape"] = tuple(int(extent) for extent in value.shape)
        for name in ("data", "indices", "indptr"):
            # Resizable along their one axis, as anndata makes them: the chunks follow from that.
            self.array(node, name, np.asarray(getattr(value, name)), encoded=False, maxshape=(None,))
        return node

    # ---- pandas ----

    def categorical(self, group, key, value):
        node = _encoded(group.create_group(key), "categorical", "0.2.0")
        node.attrs["ordered"] = bool(value.ordered)
        self.array(node, "codes", np.asarray(value.codes))
        self.nested(node, "categories", value.categories)
        return node

    def nullable(self, group, key, value, encoding_type):
        node = _encoded(group.create_group(key), encoding_type, "0.1.0")
        self.array(node, "values", value._data)
        self.array(node, "mask", value._mask)
        return node

    def nullable_strings(self, group, key, value):
        import pandas as pd
        node = _encoded(group.create_group(key), "nullable-string-array", "0.1.0")
        mask = np.asarray(pd.isna(value), dtype=bool)
        strings = np.asarray(value.to_numpy(dtype=object, na_value=""), dtype=object)
        self.strings(node, "values", strings)
        self.array(node, "mask", mask)
        return node

    def dataframe(self, group, key, frame):
        columns = list(frame.columns)
        for name in columns:
            if not isinstance(name, str):
                raise _Unwritable(f"column names must be str, not {type(name).__name__} {name!r}")
        if len(set(columns)) != len(columns):
            raise _Unwritable("column names repeat")
        index_name = frame.index.name if frame.index.name is not None else "_index"
        if not isinstance(index_name, str):
            raise _Unwritable(f"the index name must be str, not {type(index_name).__name__}")
        if index_name in columns:
            raise _Unwritable(f"the index name {index_name!r} is also a column's")
        node = _encoded(group.create_group(key), "dataframe", "0.2.0")
        node.attrs["_index"] = index_name
        node.attrs["column-order"] = columns  # h5py stores an empty list as float64, as anndata's does
        self.nested(node, index_name, frame.index)
        for name in columns:
            self.nested(node, name, frame[name])
        return node

    # ---- anndata ----

    def raw(self, group, key, raw):
        node = _encoded(group.create_group(key), "raw", "0.1.0")
        self.nested(node, "X", raw.X)
        self.nested(node, "var", raw.var)
        self.nested(node, "varm", dict(raw.varm))
        return node

    def anndata(self, adata):
        _encoded(self.file, "anndata", "0.1.0")
        for key in _TOP_LEVEL:
            if key == "X":
                if adata.X is not None:
                    self.nested(self.file, "X", adata.X)
            elif key == "raw":
                if adata.raw is not None:
                    self.nested(self.file, "raw", adata.raw)
            elif key in ("obs", "var"):
                self.nested(self.file, key, getattr(adata, key))
            else:
                self.nested(self.file, key, dict(getattr(adata, key)))


class _Background:
    """function(*args) on a thread of its own; finish() waits for it and raises what it raised."""

    def __init__(self, function, *args):
        self.failure = None

        def run():
            try:
                function(*args)
            except BaseException as error:  # raised again on the calling thread
                self.failure = error
        self.thread = threading.Thread(target=run, name="quorix-write-h5ad", daemon=True)
        self.thread.start()

    def finish(self):
        self.thread.join()
        if self.failure is not None:
            failure, self.failure = self.failure, None
            raise failure


class _Named(Exception):
    """A failure and the path of the element it happened in."""

    def __init__(self, element, error):
        super().__init__(element, error)
        self.element, self.error = element, error

    def reason(self):
        # The innermost element that failed names it; its own message, on one line.
        error = self.error
        text = str(error).splitlines()[0] if str(error) else type(error).__name__
        return text if isinstance(error, _Unwritable) else f"{type(error).__name__}: {text}"


def _all_strings(value: np.ndarray) -> bool:
    from pandas.api.types import infer_dtype  # one pass in C over the objects
    return value.size == 0 or infer_dtype(value.reshape(-1), skipna=False) == "string"


def _list_array(value):
    array = np.asarray(value)
    if array.dtype.kind == "O":
        raise _Unwritable("a list whose items are neither all numbers nor all str")
    return array


def _check_options(compression, compression_opts):
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression must be None, 'gzip' or 'lzf', not {compression!r}")
    if compression == "gzip":
        level = DEFAULT_GZIP_LEVEL if compression_opts is None else compression_opts
        if isinstance(level, bool) or not isinstance(level, (int, np.integer)) or not 0 <= level <= 9:
            raise ValueError(f"compression_opts for gzip must be an integer from 0 to 9, not {compression_opts!r}")
        return int(level)
    if compression_opts is not None:
        raise ValueError(f"compression_opts must be None with compression={compression!r}, not {compression_opts!r}")
    return 0


def _temporary_beside(path: str) -> str:
    """Creates an empty file with a new name in the folder of `path`, with the permissions a new
    file there gets (the umask applies), and returns its name."""
    folder, name = os.path.split(path)
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        os.close(descriptor)
        return temporary


def write_h5ad(adata, path: str | os.PathLike, *, compression: str | None = None,
               compression_opts: int | None = None, num_threads: int | None = None) -> None:
    """Write an AnnData into an .h5ad file, as ``anndata.AnnData.write_h5ad`` lays it out.

    Every element anndata writes is written with its encoding attributes: X and layers (dense,
    CSR or CSC), obs and var (numeric, boolean, string, categorical, nullable integer, boolean
    and string columns), obsm, varm, obsp, varp, nested uns, and raw. With ``"gzip"`` or
    ``"lzf"``, the chunks of large numeric datasets are compressed on a thread team; the chunk
    shapes are the ones anndata gets. The file appears under its name only once complete: it is written under a temporary
    name in the same folder and renamed, so a failed or interrupted write leaves any old file of
    that name as it was.

    Parameters
    ----------
    adata
        The AnnData (a view is written as its subset).
    path
        The file to write; replaced if it exists.
    compression
        None, ``"gzip"`` or ``"lzf"``, as in anndata.
    compression_opts
        The gzip level, 0 to 9; None means 4, as in h5py and anndata.
    num_threads
        Size of the thread team; None or 0 means every CPU this process may use.

    Raises
    ------
    H5adError
        One line naming the file, the element and the reason: a missing folder, no permission,
        a value with no encoding, or a failed write.
    ValueError
        An unknown compression or level.

    Examples
    --------
    >>> import quorix
    >>> quorix.write_h5ad(adata, "cells.h5ad", compression="gzip")  # doctest: +SKIP
    """
    try:
        import anndata  # noqa: F401
        import h5py
    except ImportError:
        raise ImportError('write_h5ad needs anndata: pip install "quorix[anndata]"') from None
    path = os.fspath(path)
    level = _check_options(compression, compression_opts)
    num_threads = team_size(num_threads)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise H5adError(f"{path}: /: cannot write: the folder {folder} does not exist")
    if os.path.isdir(path):
        raise H5adError(f"{path}: /: cannot write: it is a folder")
    try:
        temporary = _temporary_beside(path)
    except OSError as error:
        raise H5adError(f"{path}: /: cannot write: {error.strerror or error} in {folder}") from None
    try:
        try:
            with h5py.File(temporary, "w") as file:
                _Writer(file, compression, level, num_threads).anndata(adata)
        except _Named as failure:
            raise H5adError(f"{path}: {failure.element}: {failure.reason()}") from None
        except OSError as error:
            raise H5adError(f"{path}: /: {error}") from None
        try:
            os.replace(temporary, path)
        except OSError as error:
            raise H5adError(f"{path}: /: cannot replace it: {error.strerror or error}") from None
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
