"""read_h5ad: an .h5ad file into an AnnData, every large dataset read in parallel.

Each on-disk element names its encoding (`encoding-type`, `encoding-version`); one small reader
per encoding asks the planner for its datasets and returns a function that builds the value
once the planner has read them all. Reading a file is therefore two walks: plan, then build.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterable
from contextlib import contextmanager

import numpy as np

from ._plan import ReadPlanner, _reason, team_size
from .errors import H5adError

ELEMENTS = ("X", "layers", "obs", "var", "obsm", "varm", "obsp", "varp", "uns", "raw")
# Elements whose first axis runs over cells, and those that run over cells on both axes.
_CELL_ROWS = {"X", "layers", "obs", "obsm", "obsp"}
_ANNOTATIONS = ("obs", "var", "uns")

_READERS: dict[tuple[str, str], object] = {}


def _reader(encoding_type: str, *versions: str):
    def register(function):
        for version in versions:
            _READERS[(encoding_type, version)] = function
        return function
    return register


def _attr(node, name, default=None):
    value = node.attrs.get(name, default)
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.ndarray):  # lists of names; anndata writes an empty one as float64
        return [v.decode() if isinstance(v, bytes) else v for v in value.tolist()]
    return value


class _Context:
    """What every element reader gets: the planner, and the rows [start, stop) of the cell axis
    to read when the element runs over cells (None: all)."""

    def __init__(self, planner: ReadPlanner, start: int | None, stop: int | None):
        self.planner, self.start, self.stop = planner, start, stop

    def read(self, node, cells: int = 0):
        """Plans `node`; `cells` is how many of its leading axes run over cells (0, 1 or 2)."""
        import h5py
        encoding = _attr(node, "encoding-type", "")
        version = _attr(node, "encoding-version", "")
        if not encoding:
            if isinstance(node, h5py.Dataset):
                encoding, version = ("string-array" if h5py.check_string_dtype(node.dtype) else "array"), "0.2.0"
                if node.ndim == 0:
                    encoding = "string" if h5py.check_string_dtype(node.dtype) else "numeric-scalar"
            else:
                encoding, version = "dict", "0.1.0"
        reader = _READERS.get((encoding, version))
        if reader is None:
            known = sorted({e for e, _ in _READERS})
            why = (f"unknown encoding {encoding!r} version {version!r}" if encoding in known
                   else f"unknown encoding {encoding!r}")
            self.planner.fail(node, why)
        return reader(self, node, cells)

    def rows(self, cells: int):
        return (self.start, self.stop) if cells else (None, None)


def _done(value):
    return lambda: value


@_reader("array", "0.2.0")
def _array(context, node, cells):
    pending = context.planner.array(node, *context.rows(cells))
    if cells == 2 and context.start is not None:
        return lambda: pending.value[:, context.start:context.stop]
    return lambda: pending.value


@_reader("string-array", "0.2.0")
def _string_array(context, node, cells):
    if node.ndim != 1:  # scalars and tables of strings are small: h5py reads them
        values = node.asstr()[()]
        if node.ndim and cells:
            values = values[slice(*context.rows(cells))]
        return _done(np.asarray(values, dtype=object) if node.ndim else values)
    pending = context.planner.strings(node, *context.rows(cells))
    return lambda: pending.value


@_reader("numeric-scalar", "0.2.0")
def _numeric_scalar(context, node, cells):
    value = node[()]
    return _done(value.item() if isinstance(value, np.generic) else value)


@_reader("string", "0.2.0")
def _string(context, node, cells):
    value = node.asstr()[()] if node.dtype.kind in "OS" else node[()]
    return _done(value)


@_reader("bytes", "0.2.0")
def _bytes(context, node, cells):
    return _done(node[()])


@_reader("null", "0.1.0")
def _null(context, node, cells):
    return _done(None)


@_reader("dict", "0.1.0")
def _dict(context, node, cells):
    builders = {key: context.read(node[key], cells) for key in node.keys()}
    return lambda: {key: build() for key, build in builders.items()}


@_reader("rec-array", "0.2.0")
def _rec_array(context, node, cells):
    pending = context.planner._by_h5py(node, *context.rows(cells))

    def build():
        value = pending.value
        # Strings come back as bytes; the record's own types otherwise.
        fields = {name: (value[name].astype(str) if value.dtype[name].kind == "S" else value[name])
                  for name in value.dtype.names}
        return np.rec.fromarrays(list(fields.values()), names=list(fields))
    return build


def _sparse(format_name):
    def read(context, node, cells):
        import scipy.sparse as sp
        shape = tuple(int(v) for v in node.attrs["shape"])
        planner = context.planner
        start, stop = context.rows(cells)
        along_rows = format_name == "csr"
        if start is None and stop is None or not along_rows:
            data = planner.array(node["data"])
            indices = planner.array(node["indices"])
            indptr = planner.array(node["indptr"])
            matrix_type = sp.csr_matrix if along_rows else sp.csc_matrix

            def build():
                matrix = matrix_type((data.value, indices.value, indptr.value), shape=shape)
                if start is not None or stop is not None:
                    matrix = matrix[slice(start, stop)]
                    return matrix[:, slice(start, stop)] if cells == 2 else matrix
                return matrix
            return build
        # A block of rows: the row pointers first (small), then only the stored values of the block.
        begin, end, _ = slice(start, stop).indices(shape[0])
        end = max(begin, end)
        indptr = node["indptr"][begin:end + 1].astype(np.int64, copy=False)
        if indptr.dtype.byteorder == ">":
            planner.fail(node["indptr"], "big-endian data is not supported")
        first, last = (int(indptr[0]), int(indptr[-1])) if indptr.size else (0, 0)
        data = planner.array(node["data"], first, last)
        indices = planner.array(node["indices"], first, last)
        pointers = (indptr - first).astype(node["indptr"].dtype)

        def build():
            matrix = sp.csr_matrix((data.value, indices.value, pointers), shape=(end - begin, shape[1]))
            return matrix[:, begin:end] if cells == 2 else matrix
        return build
    return read


_reader("csr_matrix", "0.1.0")(_sparse("csr"))
_reader("csc_matrix", "0.1.0")(_sparse("csc"))


@_reader("categorical", "0.2.0")
def _categorical(context, node, cells):
    import pandas as pd
    codes = context.read(node["codes"], cells)
    categories = context.read(node["categories"])
    ordered = bool(_attr(node, "ordered", False))
    # from_codes turns code -1 into a missing value and keeps the categories' own type.
    return lambda: pd.Categorical.from_codes(codes(), categories(), ordered=ordered)


def _nullable(array_type_name):
    def read(context, node, cells):
        import pandas as pd
        values = context.read(node["values"], cells)
        mask = context.read(node["mask"], cells)
        array_type = getattr(pd.arrays, array_type_name)
        return lambda: array_type(values(), mask=mask())
    return read


_reader("nullable-integer", "0.1.0")(_nullable("IntegerArray"))
_reader("nullable-boolean", "0.1.0")(_nullable("BooleanArray"))


@_reader("nullable-string-array", "0.1.0")
def _nullable_string(context, node, cells):
    import pandas as pd
    values = context.read(node["values"], cells)
    mask = context.read(node["mask"], cells)

    def build():
        array = pd.array(values(), dtype=pd.StringDtype())
        array[mask()] = pd.NA
        return array
    return build


@_reader("dataframe", "0.2.0")
def _dataframe(context, node, cells):
    columns = list(_attr(node, "column-order", []) or [])
    index_key = _attr(node, "_index", "_index")
    built = {key: context.read(node[key], cells) for key in columns}
    index = context.read(node[index_key], cells)
    return _frame(built, index, columns, index_key)


@_reader("dataframe", "0.1.0")
def _dataframe_old(context, node, cells):
    """The older layout: categorical columns hold codes and point at their categories in
    `__categories` through a `categories` attribute."""
    columns = list(_attr(node, "column-order", []) or [])
    index_key = _attr(node, "_index", "_index")

    def series(dataset):
        import pandas as pd
        values = context.read(dataset, cells)
        if "categories" not in dataset.attrs:
            return values
        categories_node = node[dataset.attrs["categories"]]
        categories = context.read(categories_node)
        ordered = bool(_attr(categories_node, "ordered", False))
        return lambda: pd.Categorical.from_codes(values(), categories(), ordered=ordered)

    built = {key: series(node[key]) for key in columns}
    return _frame(built, series(node[index_key]), columns, index_key)


def _frame(built, index, columns, index_key):
    def build():
        import pandas as pd
        frame = pd.DataFrame({key: make() for key, make in built.items()}, index=index(),
                             columns=columns if columns else None)
        if index_key != "_index":
            frame.index.name = index_key
        return frame
    return build


@_reader("raw", "0.1.0")
def _raw(context, node, cells):
    parts = {}
    for key in ("X", "var", "varm"):
        if key in node:
            parts[key] = context.read(node[key], 1 if key == "X" else 0)
    return lambda: {key: build() for key, build in parts.items()}


def read_h5ad(
    path: str | os.PathLike,
    *,
    num_threads: int | None = None,
    elements: Iterable[str] | None = None,
    rows: tuple[int | None, int | None] | slice | None = None,
):
    """Read an .h5ad file into an AnnData, reading its datasets on a thread team.

    Parameters
    ----------
    path
        The .h5ad file.
    num_threads
        Size of the thread team; None or 0 means every CPU this process may use.
    elements
        Which top-level elements to read, out of ``X``, ``layers``, ``obs``, ``var``, ``obsm``,
        ``varm``, ``obsp``, ``varp``, ``uns`` and ``raw``; None reads all of them. ``obs`` and
        ``var`` always give the names of cells and genes, whether or not their columns are read.
    rows
        A block of cells ``(start, stop)`` or ``slice(start, stop)``. Only its stored values are
        read from a CSR matrix; everything else over cells (obs, obsm, obsp, layers, raw.X) is cut
        to the same block.

    Returns
    -------
    anndata.AnnData

    Raises
    ------
    H5adError
        The file cannot be read as .h5ad: the one-line message names the file, the element and
        the reason.
    FileNotFoundError, IsADirectoryError, PermissionError
        As opening the file raises them.

    Examples
    --------
    >>> import quorix
    >>> adata = quorix.read_h5ad("cells.h5ad", elements=["X", "obs"])  # doctest: +SKIP
    >>> block = quorix.read_h5ad("cells.h5ad", rows=(0, 10_000))  # doctest: +SKIP
    """
    try:
        import anndata
    except ImportError:
        raise ImportError('read_h5ad needs anndata: pip install "quorix[anndata]"') from None
    import h5py

    path = os.fspath(path)
    wanted = set(ELEMENTS if elements is None else elements)
    unknown = wanted - set(ELEMENTS)
    if unknown:
        raise ValueError(f"unknown elements {sorted(unknown)}; choose from {', '.join(ELEMENTS)}")
    start, stop = _row_block(rows)
    num_threads = team_size(num_threads)

    if os.path.isdir(path):
        raise IsADirectoryError(21, "Is a directory", path)
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", path)
    if not h5py.is_hdf5(path):
        raise H5adError(f"{path}: /: not an HDF5 file")
    try:
        file = h5py.File(path, "r")
    except OSError as error:
        raise H5adError(f"{path}: /: cannot be opened ({_reason(error)})") from error
    with file, _damage_reported(path, "/"):
        if _older_layout(file):
            file.close()
            return _read_older_layout(anndata, path, wanted, start, stop)
        encoding = _attr(file, "encoding-type", "")
        if encoding not in ("anndata", "") or ("X" not in file and "obs" not in file):
            raise H5adError(f"{path}: /: not an .h5ad file (encoding {encoding or 'none'!r}, "
                            f"elements {sorted(file.keys())[:6]})")
        return _read(anndata, path, file, wanted, start, stop, num_threads)


def _read(anndata, path, file, wanted, start, stop, num_threads):
    # Two plans: the big matrices, read by the team on this thread (where Ctrl-C reaches
    # the read), and the annotations, whose strings, frames and checks are built meanwhile
    # on one more thread: mostly Python, which a team would not speed up. The annotations
    # are planned first, so that their thread starts while the matrices are planned.
    def plan(keys, planner):
        context = _Context(planner, start, stop)
        builders = {}
        for key in keys:
            if key not in file:
                continue
            with _damage_reported(path, f"/{key}"):
                if key in wanted:
                    cells = 2 if key == "obsp" else 1 if key in _CELL_ROWS else 0
                    builders[key] = context.read(file[key], cells)
                elif key in ("obs", "var"):
                    # The names are always read: an AnnData without them has the wrong shape.
                    builders[key] = _names_only(context, file[key], 1 if key == "obs" else 0)
        return builders

    annotations = ReadPlanner(file, path, 1)
    annotated = _Annotations(anndata, path, annotations, plan(_ANNOTATIONS, annotations),
                             with_raw="raw" in wanted and "raw" in file)
    worker = None
    if num_threads > 1:
        worker = threading.Thread(target=annotated.run, name="quorix-read-h5ad", daemon=True)
        worker.start()
    try:
        matrices = ReadPlanner(file, path, num_threads)
        builders = plan([key for key in ELEMENTS if key not in _ANNOTATIONS], matrices)
        with _damage_reported(path, "/"):
            matrices.run()
    finally:
        if worker is not None:
            worker.join()
    if worker is None:
        annotated.run()
    annotated.raise_failure()
    parts = dict(annotated.parts)
    for key, build in builders.items():
        with _damage_reported(path, f"/{key}"):
            parts[key] = build()
    return _assemble(anndata, parts, annotated.skeleton)


def _older_layout(file) -> bool:
    """Files of anndata before 0.7: no encodings anywhere, obs and var as record datasets."""
    import h5py
    if "encoding-type" in file.attrs:
        return False
    return any(isinstance(file[key], h5py.Dataset) and file[key].dtype.names is not None
               for key in ("obs", "var") if key in file)


def _read_older_layout(anndata, path, wanted, start, stop):
    """anndata reads the older layout; the elements and rows asked for are cut from its result."""
    import warnings
    warnings.warn(f"{path}: the .h5ad layout of anndata before 0.7 is read by anndata, not in parallel",
                  stacklevel=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata = anndata.read_h5ad(path)
    if start is not None or stop is not None:
        adata = adata[slice(start, stop)].copy()
    for key in ("layers", "obsm", "varm", "obsp", "varp"):
        if key not in wanted:
            getattr(adata, key).clear()
    if "uns" not in wanted:
        adata.uns.clear()
    if "raw" not in wanted:
        adata.raw = None
    if "X" not in wanted:
        adata.X = None
    if "obs" not in wanted:
        adata.obs = adata.obs[[]]
    if "var" not in wanted:
        adata.var = adata.var[[]]
    return adata


class _Annotations:
    """obs, var and uns: read, built and checked into an AnnData without matrices, which the
    matrices join when they are read. anndata's own checks of the names (missing values,
    uniqueness) cost as much as reading a gene matrix of a few hundred megabytes, so they run
    while the matrices are read."""

    def __init__(self, anndata, path, planner, builders, with_raw):
        self.anndata, self.path, self.planner, self.builders = anndata, path, planner, builders
        self.with_raw = with_raw
        self.parts: dict = {}
        self.skeleton = None
        self.failure: BaseException | None = None

    def run(self):
        try:
            with _damage_reported(self.path, "/"):
                self.planner.run()
            for key in _ANNOTATIONS:
                if key in self.builders:
                    with _damage_reported(self.path, f"/{key}"):
                        self.parts[key] = self.builders[key]()
            obs, var = self.parts.get("obs"), self.parts.get("var")
            if obs is not None and var is not None and not self.with_raw:
                with _damage_reported(self.path, "/"):
                    self.skeleton = self.anndata.AnnData(obs=obs, var=var, uns=self.parts.get("uns") or None)
        except BaseException as error:  # handed to the reading thread
            self.failure = error

    def raise_failure(self):
        if self.failure is not None:
            failure, self.failure = self.failure, None
            raise failure


@contextmanager
def _damage_reported(path, element):
    """Whatever h5py, NumPy, pandas or anndata raise over an element's contents becomes one line
    naming it, with the original chained."""
    try:
        yield
    except (H5adError, FileNotFoundError, PermissionError):
        raise
    except MemoryError as error:
        raise H5adError(f"{path}: {element}: its contents do not fit in memory") from error
    except Exception as error:
        raise H5adError(f"{path}: {element}: {_reason(error)}") from error


def _row_block(rows):
    if rows is None:
        return None, None
    if isinstance(rows, slice):
        if rows.step not in (None, 1):
            raise ValueError("rows must be a contiguous block: its step must be 1")
        start, stop = rows.start, rows.stop
    else:
        try:
            start, stop = rows
        except (TypeError, ValueError):
            raise TypeError(f"rows must be (start, stop), a slice or None, not {rows!r}") from None
    for value in (start, stop):
        if value is not None and (isinstance(value, bool) or not isinstance(value, (int, np.integer))):
            raise TypeError(f"rows must hold integers or None, not {value!r}")
    return (None if start is None else int(start)), (None if stop is None else int(stop))


def _names_only(context, node, cells):
    import pandas as pd
    index_key = _attr(node, "_index", "_index")
    if index_key not in node:
        return lambda: None
    index = context.read(node[index_key], cells)

    def build():
        frame = pd.DataFrame(index=index())
        if index_key != "_index":
            frame.index.name = index_key
        return frame
    return build


def _assemble(anndata, parts, skeleton=None):
    if skeleton is not None:
        # The annotations are checked already: the matrices only join them.
        if parts.get("X") is not None:
            skeleton.X = parts["X"]
        for key in ("layers", "obsm", "varm", "obsp", "varp"):
            if parts.get(key):
                setattr(skeleton, key, parts[key])
        return skeleton
    raw = parts.get("raw")
    obs, var = parts.get("obs"), parts.get("var")
    adata = anndata.AnnData(X=parts.get("X"), obs=obs, var=var, uns=parts.get("uns") or None,
                            obsm=parts.get("obsm") or None, varm=parts.get("varm") or None,
                            obsp=parts.get("obsp") or None, varp=parts.get("varp") or None,
                            layers=parts.get("layers") or None,
                            raw=raw if raw and "X" in raw else None)
    return adata
