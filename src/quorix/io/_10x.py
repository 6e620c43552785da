"""read_10x_h5 and read_10x_mtx: Cell Ranger's count matrices into AnnData, equal to what scanpy
reads from the same files, with X as CSR float32 cells x genes.

The .h5 matrix is stored as CSC of genes x cells, which is already the CSR of cells x genes: its
chunks are read, inflated and converted into X's arrays in one parallel region of the text module
(other layouts through the read planner). A Matrix Market
file is inflated once (when gzipped) and parsed in parallel blocks by the text module, straight
into the CSR of its transpose.
"""

from __future__ import annotations

import mmap
import os
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._plan import ReadPlanner, team_size
from .errors import H5adError

GENE_EXPRESSION = "Gene Expression"
# Features datasets that scanpy turns into var_names and fixed columns rather than extra columns.
_FIXED_FEATURES = ("name", "feature_type", "id", "gene_id", "_all_tag_keys")
_MAX_INT32 = np.iinfo(np.int32).max
# Elements per piece of the parallel conversions; a conversion in place copies a piece aside.
_PIECE = 1 << 20


def _anndata(function: str):
    try:
        import anndata
    except ImportError:
        raise ImportError(f'{function} needs anndata: pip install "quorix[anndata]"') from None
    return anndata


# ---- conversions in place, piece by piece on a thread pool (NumPy releases the lock) ----

def _run_pieces(work, start: int, stop: int, num_threads: int) -> list:
    pieces = [(a, min(a + _PIECE, stop)) for a in range(start, stop, _PIECE)]
    if num_threads <= 1 or len(pieces) <= 1:
        return [work(a, b) for a, b in pieces]
    with ThreadPoolExecutor(min(num_threads, len(pieces))) as pool:
        return list(pool.map(lambda piece: work(*piece), pieces))


def _int32_as_float32(values: np.ndarray, num_threads: int) -> np.ndarray:
    """int32 counts as float32 in their own memory, as scanpy converts them."""
    out = values.view(np.float32)
    _run_pieces(lambda a, b: np.copyto(out[a:b], values[a:b], casting="unsafe"), 0, values.size, num_threads)
    return out


def _checked_indices(path: str, element: str, indices: np.ndarray, num_genes: int, num_threads: int,
                     out: np.ndarray | None = None) -> None:
    """Checks that the gene indices lie in [0, num_genes), and copies them into `out` if given."""
    def check(a, b):
        piece = indices[a:b]
        if out is not None:
            np.copyto(out[a:b], piece, casting="unsafe")
        return (int(piece.min()), int(piece.max())) if b > a else (0, 0)

    if not indices.size:
        return
    found = _run_pieces(check, 0, indices.size, num_threads)
    low, high = min(f[0] for f in found), max(f[1] for f in found)
    if low < 0 or high >= num_genes:
        bad = low if low < 0 else high
        raise H5adError(f"{path}: {element}: gene index {bad} is outside the {num_genes} features")


def _csr(data, indices, indptr, shape):
    import scipy.sparse as sp
    X = sp.csr_matrix(tuple(int(v) for v in shape), dtype=data.dtype)
    X.data, X.indices, X.indptr = data, indices, indptr
    return X


# Shares per thread of the parallel reads and the column subset, handed out as threads come free.
_SHARES_PER_THREAD = 8
# Blocks of rows the column subset takes one at a time: its scratch is this share of X.
_ROW_BLOCKS = 8
# int32 indices and indptr: the text module compacts X's arrays in place, with no scratch.
_COMPACT_IN_PLACE = True


def _keep_columns(X, keep: np.ndarray, num_threads: int):
    """The columns of X where `keep` is true, in order, through matkit's parallel subset. Block by
    block of rows into scratch, then back into X's own arrays (a block's kept entries end before
    the next block's entries begin), so that the subset needs only a block's worth of memory."""
    if keep.all():
        return X
    from .. import matkit, text
    columns = np.flatnonzero(keep)
    if _COMPACT_IN_PLACE and X.indices.dtype == np.int32 and X.indptr.dtype == np.int32 and X.data.dtype.itemsize in (4, 8) \
            and X.data.flags.c_contiguous and X.indices.flags.c_contiguous:
        column_map = np.full(X.shape[1], -1, dtype=np.int32)
        column_map[columns] = np.arange(columns.size, dtype=np.int32)
        # Many blocks, taken by whichever thread is free: a thread slowed by other work holds up no one.
        num_blocks = _SHARES_PER_THREAD * max(num_threads, 1)
        targets = int(X.indptr[-1]) * np.arange(1, num_blocks) // num_blocks
        bounds = np.r_[0, np.searchsorted(X.indptr, targets), X.shape[0]].astype(np.uint64)
        bounds = np.maximum.accumulate(np.minimum(bounds, X.shape[0]))
        indptr = np.empty_like(X.indptr)
        text.compact_columns(X.data.view(np.uint8), X.data.dtype.itemsize, X.indices, X.indptr, column_map,
                             bounds, indptr, num_threads)
        total = int(indptr[-1])
        return _csr(X.data[:total], X.indices[:total], indptr, (X.shape[0], columns.size))
    if X.data.dtype not in (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64) \
            or X.indices.dtype != X.indptr.dtype:
        return X[:, columns]
    index = X.indptr.dtype
    num_rows = X.shape[0]
    column_map = np.full(X.shape[1], -1, dtype=index)
    column_map[columns] = np.arange(columns.size, dtype=index)
    indptr = np.empty(num_rows + 1, index)
    matkit.subset_csr_indptr(X.indices, X.indptr, np.arange(num_rows, dtype=index), column_map, indptr,
                             num_threads)
    data, indices = X.data, X.indices
    targets = X.indptr[-1] * np.arange(1, _ROW_BLOCKS) // _ROW_BLOCKS
    bounds = np.unique(np.r_[0, np.searchsorted(X.indptr, targets), num_rows])
    for r0, r1 in zip(bounds[:-1], bounds[1:]):
        w0, w1 = int(indptr[r0]), int(indptr[r1])
        block_data, block_indices = np.empty(w1 - w0, data.dtype), np.empty(w1 - w0, index)
        matkit.subset_csr(data, indices, X.indptr, np.arange(r0, r1, dtype=index), column_map,
                          indptr[r0:r1 + 1] - index.type(w0), block_data, block_indices, num_threads)
        data[w0:w1], indices[w0:w1] = block_data, block_indices
    total = int(indptr[-1])
    return _csr(data[:total], indices[:total], indptr, (num_rows, columns.size))


def _warn_if_repeated(names: np.ndarray):
    import pandas as pd
    if not pd.Index(names).is_unique:
        warnings.warn("Variable names are not unique. To make them unique, call `.var_names_make_unique`.",
                      UserWarning, stacklevel=3)


def _assemble(anndata, X, obs_names, obs_columns, var_names, var_columns, *, quiet: bool = False):
    """The AnnData; `quiet` where scanpy sets names on an AnnData that exists already, which
    anndata does not warn about."""
    import pandas as pd
    obs = pd.DataFrame(obs_columns, index=pd.Index(obs_names, dtype=object))
    var = pd.DataFrame(var_columns, index=pd.Index(var_names, dtype=object))
    with warnings.catch_warnings():
        if quiet:
            warnings.filterwarnings("ignore", message="Variable names are not unique")
        return anndata.AnnData(X, obs=obs, var=var)


# ---- .h5 ----

def read_10x_h5(path: str | os.PathLike, *, genome: str | None = None, gex_only: bool = True,
                num_threads: int | None = None):
    """Read a Cell Ranger .h5 count matrix (the 3.0+ ``/matrix`` layout or the older layout with
    one group per genome) into an AnnData, as ``scanpy.read_10x_h5`` does.

    Parameters
    ----------
    path
        The ``.h5`` file, e.g. ``filtered_feature_bc_matrix.h5``.
    genome
        Keep the features of this genome only. Older files hold one group per genome and need it
        when they hold more than one.
    gex_only
        Keep ``Gene Expression`` features only (3.0+ layout).
    num_threads
        Size of the thread team; None or 0 means every CPU this process may use.

    Returns
    -------
    anndata.AnnData
        Cells named by barcode, genes by symbol (repeated symbols are kept, with anndata's
        warning); ``var["gene_ids"]``, ``var["feature_types"]``, ``var["genome"]`` and any other
        features dataset; X as CSR, float32 for Cell Ranger's integer counts.

    Raises
    ------
    H5adError
        A file that is not a Cell Ranger matrix, or a damaged one: the line names the file, the
        element and the reason.
    ValueError
        ``genome`` names no genome of the file, or an older file holds several and none is chosen.
    """
    anndata = _anndata("read_10x_h5")
    import h5py

    path = os.fspath(path)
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
        raise H5adError(f"{path}: /: cannot be opened ({error})") from None
    with file:
        try:
            if "matrix" in file:
                return _read_v3(anndata, file, path, genome, gex_only, num_threads)
            return _read_legacy(anndata, file, path, genome, num_threads)
        except (H5adError, _GenomeError):
            raise
        except (OSError, KeyError, TypeError, ValueError, RuntimeError) as error:
            # What h5py, NumPy or anndata find wrong with a damaged file, as one line.
            reason = str(error).splitlines()[0] if str(error) else type(error).__name__
            raise H5adError(f"{path}: /: {reason}") from None


class _GenomeError(ValueError):
    """A genome= that the file cannot satisfy: the caller's choice, not damage."""


def _dataset(path, group, name: str, what: str = "a Cell Ranger matrix"):
    import h5py
    node = group.get(name)
    if not isinstance(node, h5py.Dataset):
        where = f"{group.name.rstrip('/')}/{name}"
        found = "missing" if node is None else "a group, not a dataset"
        raise H5adError(f"{path}: {where}: {found}, so the file is not {what}")
    return node


def _shape(path, group) -> tuple[int, int]:
    node = _dataset(path, group, "shape")
    shape = np.asarray(node[()]).ravel()
    if shape.size != 2 or shape.dtype.kind not in "iu" or (shape < 0).any() or (shape > _MAX_INT32).any():
        raise H5adError(f"{path}: {node.name}: {shape.tolist()} is not two feature and barcode counts")
    return int(shape[0]), int(shape[1])


# The int64 gene indices are read this many pieces at a time into the int32 result, so that
# they never need their whole int64 size in memory.
_INDEX_PIECES = 8


def _read_matrix(path, group, planner, num_genes, num_cells):
    """Plans data, indptr and the first piece of indices; returns a function that reads the rest,
    checks and converts them."""
    nodes = {name: _dataset(path, group, name) for name in ("data", "indices", "indptr")}
    for name, node in nodes.items():
        kinds = "biuf" if name == "data" else "iu"
        if node.ndim != 1 or node.dtype.kind not in kinds:
            raise H5adError(f"{path}: {node.name}: {node.ndim}-D {node.dtype} is not a CSC {name} array")
    if nodes["indptr"].shape[0] != num_cells + 1:
        raise H5adError(f"{path}: {nodes['indptr'].name}: {nodes['indptr'].shape[0]} entries for "
                        f"{num_cells} barcodes (needs {num_cells + 1})")
    nnz = nodes["data"].shape[0]
    if nodes["indices"].shape[0] != nnz:
        raise H5adError(f"{path}: {nodes['indices'].name}: {nodes['indices'].shape[0]} entries but data has {nnz}")
    narrow = nnz <= _MAX_INT32
    one_pass = _one_pass_plan(nodes, nnz, num_cells) if narrow else None
    if one_pass is not None:
        def build():
            return _read_one_pass(path, planner, nodes, one_pass, nnz, num_genes, num_cells)
        build.one_pass = True
        return build
    data_read, indptr_read = planner.array(nodes["data"]), planner.array(nodes["indptr"])
    pieces = [(nnz * k // _INDEX_PIECES, nnz * (k + 1) // _INDEX_PIECES) for k in range(_INDEX_PIECES)] \
        if narrow and nodes["indices"].dtype.itemsize > 4 else [(0, nnz)]
    first_read = planner.array(nodes["indices"], *pieces[0])

    def build():
        data, indptr = data_read.value, indptr_read.value
        if indptr[0] != 0 or indptr[-1] != nnz or (np.diff(indptr) < 0).any():
            raise H5adError(f"{path}: {nodes['indptr'].name}: not ascending from 0 to the {nnz} stored values")
        element = nodes["indices"].name
        index = np.int32 if narrow else np.int64
        if len(pieces) == 1:
            indices = first_read.value
            _checked_indices(path, element, indices, num_genes, planner.num_threads)
            indices = indices.astype(index, copy=False)
        else:
            indices = np.empty(nnz, index)
            for k, (a, b) in enumerate(pieces):
                if k == 0:
                    piece, first_read.value = first_read.value, None
                else:
                    more = ReadPlanner(planner.file, path, planner.num_threads)
                    read = more.array(nodes["indices"], a, b)
                    more.run()
                    piece = read.value
                _checked_indices(path, element, piece, num_genes, planner.num_threads, indices[a:b])
                del piece
        indptr = indptr.astype(index, copy=False)
        if data.dtype == np.int32:
            data = _int32_as_float32(data, planner.num_threads)
        return _csr(data, indices, indptr, (num_cells, num_genes))
    return build


# Conversions of text.read_chunk_pieces, by output.
_COPY, _INT32_TO_FLOAT32, _INT64_TO_INT32, _INT32_RANGE = 0, 1, 2, 3
_PIECE_INFLATE, _PIECE_SHUFFLE = 1, 4


def _filter_steps(node) -> list[tuple[int, int]] | None:
    """(position, step) of the dataset's filters when they are at most shuffle then gzip, which
    the one-pass read undoes; None for anything else."""
    from ._plan import FILTER_DEFLATE, FILTER_SHUFFLE
    plist = node.id.get_create_plist()
    codes = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
    if codes not in ([], [FILTER_DEFLATE], [FILTER_SHUFFLE], [FILTER_SHUFFLE, FILTER_DEFLATE]):
        return None
    return [(k, _PIECE_INFLATE if code == FILTER_DEFLATE else _PIECE_SHUFFLE) for k, code in enumerate(codes)]


def _one_pass_plan(nodes, nnz: int, num_cells: int):
    """The chunk table of data, indices and indptr for one read_chunk_pieces call, or None when
    a dataset is not laid out as Cell Ranger writes it (chunked, every chunk stored, little-endian
    integers, shuffle and gzip at most); the planner reads those."""
    import h5py

    from ._plan import chunk_index
    data, indices, indptr = nodes["data"], nodes["indices"], nodes["indptr"]
    if nnz == 0 or data.dtype.kind not in "iuf" or indices.dtype.kind != "i" or indptr.dtype.kind != "i" \
            or indices.dtype.itemsize not in (4, 8) or indptr.dtype.itemsize not in (4, 8):
        return None
    conversions = []
    tables = []
    file_size = os.path.getsize(data.file.filename)
    for output, node in enumerate((data, indices, indptr)):
        dtype = node.dtype
        if dtype.byteorder == ">" or node.chunks is None or node.ndim != 1:
            return None
        if node.id.get_create_plist().get_layout() != h5py.h5d.CHUNKED:
            return None
        steps = _filter_steps(node)
        if steps is None:
            return None
        item = dtype.itemsize
        if output == 0:
            conversions.append((_INT32_TO_FLOAT32 if dtype == np.int32 else _COPY, item))
        else:
            conversions.append((_INT64_TO_INT32 if item == 8 else _INT32_RANGE, item))
        length, chunk = node.shape[0], node.chunks[0]
        starts, masks, offsets, sizes = chunk_index(node, file_size)
        starts = np.asarray(starts, np.int64).reshape(-1)
        expected = np.arange(0, length, chunk, dtype=np.int64)
        order = np.argsort(starts, kind="stable")
        if starts.size != expected.size or not np.array_equal(starts[order], expected):
            return None  # chunks never written hold the fill value: the planner's case
        masks = np.asarray(masks, np.int64)
        table = np.empty((starts.size, 8), np.uint64)
        table[:, 0] = np.asarray(offsets, np.uint64)
        table[:, 1] = np.asarray(sizes, np.uint64)
        table[:, 2] = chunk * item
        code = np.full(starts.size, item << 8, np.uint64)
        for position, step in steps:
            code |= np.where((masks >> position) & 1, 0, step).astype(np.uint64)
        table[:, 3] = code
        table[:, 4] = 0
        table[:, 5] = np.minimum(chunk, length - starts)
        table[:, 6] = output
        table[:, 7] = starts
        tables.append(table)
    return np.concatenate(tables), conversions


def _read_one_pass(path, planner, nodes, plan, nnz: int, num_genes: int, num_cells: int):
    """X from one parallel region: every chunk of data, indices and indptr read, inflated,
    unshuffled and converted (counts to float32, indices and indptr to int32) straight into X's
    arrays, which nothing touches before."""
    from .. import text
    from ._plan import balanced_boundaries
    table, conversions = plan
    num_threads = planner.num_threads
    file_size = os.path.getsize(path)
    # A stored size past the file's end would size a share's scratch: refused before it is allocated.
    if table.size and (int(table[:, 1].max()) > file_size or (table[:, 0] > np.uint64(file_size)).any()
                       or (table[:, 0] + table[:, 1] > np.uint64(file_size)).any()):
        raise H5adError(f"{path}: the file ends before its data (truncated?)")
    order = np.argsort(table[:, 0], kind="stable")
    table = np.ascontiguousarray(table[order])
    costs = table[:, 1].astype(np.float64) + table[:, 2]
    boundaries = balanced_boundaries(costs, min(_SHARES_PER_THREAD * num_threads, max(table.shape[0], 1)))
    data = np.empty(nnz, np.float32 if conversions[0][0] == _INT32_TO_FLOAT32 else nodes["data"].dtype)
    indices = np.empty(nnz, np.int32)
    indptr = np.empty(num_cells + 1, np.int32)
    ranges = np.empty(6, np.int64)
    flat = np.array(conversions, np.uint64).reshape(-1)
    fd = os.open(path, os.O_RDONLY)
    try:
        text.read_chunk_pieces(fd, table, boundaries, data.view(np.uint8), indices.view(np.uint8),
                               indptr.view(np.uint8), flat, ranges, num_threads)
    except EOFError:
        raise H5adError(f"{path}: the file ends before its data (truncated?)") from None
    except ValueError as error:
        raise H5adError(f"{path}: {nodes['data'].parent.name}: {error}") from None
    finally:
        os.close(fd)
    low, high = int(ranges[2]), int(ranges[3])
    if low < 0 or high >= num_genes:
        bad = low if low < 0 else high
        raise H5adError(f"{path}: {nodes['indices'].name}: gene index {bad} is outside the {num_genes} features")
    # Within [0, nnz] the narrowing kept every value, so the int32 copy stands for the stored one.
    if int(ranges[4]) < 0 or int(ranges[5]) > nnz or indptr[0] != 0 or indptr[-1] != nnz \
            or (np.diff(indptr) < 0).any():
        raise H5adError(f"{path}: {nodes['indptr'].name}: not ascending from 0 to the {nnz} stored values")
    return _csr(data, indices, indptr, (num_cells, num_genes))


def _strings(path, planner, node, count: int, what: str):
    import h5py
    if node.ndim != 1 or node.shape[0] != count:
        raise H5adError(f"{path}: {node.name}: {node.shape[0] if node.ndim else 0} entries for {count} {what}")
    info = h5py.check_string_dtype(node.dtype)
    if info is None:
        return planner.array(node)
    if info.length is not None:
        # Fixed-length, as Cell Ranger writes them: NumPy decodes these as scanpy's astype(str)
        # does, many times faster than h5py's string by string.
        return _Ready(_fixed_strings(node[()]))
    return planner.strings(node)


def _fixed_strings(values: np.ndarray) -> np.ndarray:
    from .. import text
    values = np.ascontiguousarray(values)
    if values.dtype.kind == "S" and values.ndim == 1 and values.dtype.itemsize:
        decoded = text.fixed_strings(values.view(np.uint8), values.dtype.itemsize)
        if decoded is not None:
            return decoded
    return values.astype(str).astype(object)


class _Ready:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


def _as_str(values) -> np.ndarray:
    values = np.asarray(values)
    return values if values.dtype == object else values.astype(str).astype(object)


def _read_v3(anndata, file, path, genome, gex_only, num_threads):
    import h5py
    group = file["matrix"]
    if not isinstance(group, h5py.Group):
        raise H5adError(f"{path}: /matrix: a dataset, not a group, so the file is not a Cell Ranger matrix")
    num_genes, num_cells = _shape(path, group)
    features = group.get("features")
    if not isinstance(features, h5py.Group):
        raise H5adError(f"{path}: /matrix/features: missing, so the file is not a Cell Ranger matrix")
    planner = ReadPlanner(file, path, num_threads)
    build_matrix = _read_matrix(path, group, planner, num_genes, num_cells)

    def read_text():
        barcodes = _strings(path, planner, _dataset(path, group, "barcodes"), num_cells, "barcodes")
        filtered = group.get("filtered_barcodes")
        filtered = None if not isinstance(filtered, h5py.Dataset) else _strings(
            path, planner, filtered, num_cells, "barcodes")
        required = {name: _strings(path, planner, _dataset(path, features, name), num_genes, "features")
                    for name in ("id", "name", "feature_type")}
        probes = "gene_id" in features
        if probes:
            required["gene_id"] = _strings(path, planner, _dataset(path, features, "gene_id"), num_genes, "features")
        extra = {name: (node.dtype.kind == "b", _strings(path, planner, node, num_genes, "features"))
                 for name, node in features.items()
                 if isinstance(node, h5py.Dataset) and name not in _FIXED_FEATURES}
        planner.run()

        names = _as_str(required["name"].value)
        columns = {"gene_ids": _as_str(required["gene_id"].value if probes else required["id"].value)}
        if probes:
            columns["probe_ids"] = _as_str(required["id"].value)
        columns["feature_types"] = _as_str(required["feature_type"].value)
        for name, (boolean, pending) in extra.items():
            columns[name] = np.asarray(pending.value).astype(bool) if boolean else _as_str(pending.value)
        obs = {} if filtered is None else {"filtered_barcodes": np.asarray(filtered.value).astype(bool)}
        return _as_str(barcodes.value), obs, names, columns

    X = None
    if getattr(build_matrix, "one_pass", False):
        # h5py reads the strings, holding the interpreter lock, while the team reads X without it.
        X, (barcodes, obs, names, columns) = _side_by_side(build_matrix, read_text)
    else:
        barcodes, obs, names, columns = read_text()

    keep = np.ones(num_genes, bool)
    if genome:
        if "genome" not in columns:
            raise _GenomeError(f"{path}: /matrix/features has no genome dataset to choose {genome!r} from")
        genomes = columns["genome"]
        if genome not in set(genomes):
            raise _GenomeError(f"{path}: no genome {genome!r}; the genomes are {list(dict.fromkeys(genomes))}")
        keep &= genomes == genome
    if gex_only:
        keep &= columns["feature_types"] == GENE_EXPRESSION
    if X is None:
        X = build_matrix()
    if genome or gex_only:
        # scanpy builds the whole AnnData, then copies the chosen features: two checks of the names.
        _warn_if_repeated(names)
    if not keep.all():
        X = _keep_columns(X, keep, num_threads)
        names = names[keep]
        columns = {key: value[keep] for key, value in columns.items()}
    return _assemble(anndata, X, barcodes, obs, names, columns)


def _side_by_side(main, side):
    """main() on this thread (the interrupt watcher's) and side() on another; side's failure first,
    as it was raised first before they overlapped."""
    with ThreadPoolExecutor(1) as pool:
        pending = pool.submit(side)
        try:
            value, failure = main(), None
        except BaseException as error:  # re-raised once side has finished with the file
            value, failure = None, error
        side_value = pending.result()
    if failure is not None:
        raise failure
    return value, side_value


def _read_legacy(anndata, file, path, genome, num_threads):
    import h5py
    genomes = [key for key, node in file.items() if isinstance(node, h5py.Group) and "gene_names" in node]
    if not genomes:
        raise H5adError(f"{path}: /: neither a /matrix group nor genome groups with gene_names, so the file is "
                        f"not a Cell Ranger matrix")
    if not genome:
        if len(genomes) > 1:
            raise _GenomeError(f"{path}: holds the genomes {genomes}; choose one with genome=")
        genome = genomes[0]
    elif genome not in genomes:
        raise _GenomeError(f"{path}: no genome {genome!r}; the genomes are {genomes}")
    group = file[genome]
    if not isinstance(group, h5py.Group):
        raise H5adError(f"{path}: /{genome}: a dataset, not a group, so the file is not a Cell Ranger matrix")
    num_genes, num_cells = _shape(path, group)
    planner = ReadPlanner(file, path, num_threads)
    build_matrix = _read_matrix(path, group, planner, num_genes, num_cells)
    barcodes = _strings(path, planner, _dataset(path, group, "barcodes"), num_cells, "barcodes")
    symbols = _strings(path, planner, _dataset(path, group, "gene_names"), num_genes, "genes")
    ids = _strings(path, planner, _dataset(path, group, "genes"), num_genes, "genes")
    planner.run()
    return _assemble(anndata, build_matrix(), _as_str(barcodes.value), {}, _as_str(symbols.value),
                     {"gene_ids": _as_str(ids.value)})


# ---- Matrix Market folders ----

def read_10x_mtx(path: str | os.PathLike, *, var_names: str = "gene_symbols", make_unique: bool = True,
                 gex_only: bool = True, prefix: str | None = None, num_threads: int | None = None):
    """Read a Cell Ranger Matrix Market folder (``matrix.mtx``, ``features.tsv`` or the older
    ``genes.tsv``, ``barcodes.tsv``, each plain or ``.gz``) into an AnnData, as
    ``scanpy.read_10x_mtx`` does.

    Parameters
    ----------
    path
        The folder, e.g. ``filtered_feature_bc_matrix/``.
    var_names
        ``"gene_symbols"`` or ``"gene_ids"``: which column names the genes.
    make_unique
        Make repeated gene symbols unique by appending ``-1``, ``-2``, ... (as anndata does).
    gex_only
        Keep ``Gene Expression`` features only (not for the older ``genes.tsv`` layout).
    prefix
        Any prefix before ``matrix.mtx``, ``genes.tsv``, ``features.tsv`` and ``barcodes.tsv``.
    num_threads
        Size of the thread team; None or 0 means every CPU this process may use.

    Returns
    -------
    anndata.AnnData
        X as CSR float32 cells x genes; ``var["gene_ids"]`` (or ``var["gene_symbols"]``) and
        ``var["feature_types"]``.

    Raises
    ------
    H5adError
        A folder without the three files, a matrix header that is not ``coordinate integer`` or
        ``coordinate real`` ``general``, entries outside the declared shape or fewer than declared,
        feature or barcode counts that do not match the matrix: the line names the file, the
        element (line) and the reason.
    """
    anndata = _anndata("read_10x_mtx")
    if var_names not in ("gene_symbols", "gene_ids"):
        raise ValueError("`var_names` needs to be 'gene_symbols' or 'gene_ids'")
    path = os.fspath(path)
    num_threads = team_size(num_threads)
    prefix = "" if prefix is None else prefix
    if not os.path.isdir(path):
        if not os.path.exists(path):
            raise FileNotFoundError(2, "No such file or directory", path)
        raise H5adError(f"{path}: not a folder of matrix.mtx, features.tsv and barcodes.tsv")
    legacy = _find(path, prefix, "genes.tsv", legacy=True) is not None
    # scanpy reads the plain files of the older layout and the .gz files of the newer; either is taken here.
    matrix_path = _find(path, prefix, "matrix.mtx", legacy)
    features_path = _find(path, prefix, "genes.tsv" if legacy else "features.tsv", legacy)
    barcodes_path = _find(path, prefix, "barcodes.tsv", legacy)
    for found, name in ((matrix_path, "matrix.mtx"), (features_path, "features.tsv"),
                        (barcodes_path, "barcodes.tsv")):
        if found is None:
            raise H5adError(f"{os.path.join(path, prefix + name)}: missing (nor .gz); the folder needs "
                            f"{prefix}matrix.mtx, {prefix}features.tsv or {prefix}genes.tsv, and "
                            f"{prefix}barcodes.tsv")

    features = _tsv_fields(features_path, 2 if legacy else 3)
    barcodes = _tsv_fields(barcodes_path, 1)[0]

    def check_shape(num_rows, num_columns):
        # Before the matrix is allocated: its shape is then bounded by the sizes of these files.
        name = os.path.basename(matrix_path)
        if len(features) != num_rows:
            raise H5adError(f"{features_path}: {len(features)} features for the {num_rows} rows of {name}")
        if len(barcodes) != num_columns:
            raise H5adError(f"{barcodes_path}: {len(barcodes)} barcodes for the {num_columns} columns of {name}")

    X = read_mtx_transposed(matrix_path, num_threads, check_shape)
    ids = np.array([fields[0] for fields in features], dtype=object)
    symbols = np.array([fields[1] for fields in features], dtype=object)
    columns = {}
    if var_names == "gene_symbols":
        import pandas as pd
        names = pd.Index(symbols, dtype=object)
        if make_unique:
            names = anndata.utils.make_index_unique(names)
        names = np.asarray(names, dtype=object)
        columns["gene_ids"] = ids
    else:
        names = ids
        columns["gene_symbols"] = symbols
    if not legacy:
        columns["feature_types"] = np.array([fields[2] for fields in features], dtype=object)
        if gex_only:
            keep = columns["feature_types"] == GENE_EXPRESSION
            if not keep.all():
                X = _keep_columns(X, keep, num_threads)
                names = names[keep]
                columns = {key: value[keep] for key, value in columns.items()}
    # scanpy's names are checked only by the copy that keeps the gene expression features.
    return _assemble(anndata, X, np.array(barcodes, dtype=object), {}, names, columns,
                     quiet=legacy or not gex_only)


def _find(folder: str, prefix: str, name: str, legacy: bool) -> str | None:
    for candidate in ((name, name + ".gz") if legacy else (name + ".gz", name)):
        full = os.path.join(folder, prefix + candidate)
        if os.path.isfile(full):
            return full
    return None


def _file_bytes(path: str):
    """The file's bytes as a uint8 array, inflated when it is gzipped; and what to close after."""
    from .. import text
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if size else None
    raw = np.frombuffer(mapped, np.uint8) if mapped is not None else np.empty(0, np.uint8)
    if not path.endswith(".gz"):
        return raw, mapped
    try:
        return text.inflate_gzip(raw), None
    except ValueError as error:
        raise H5adError(f"{path}: {error}") from None
    finally:
        del raw
        if mapped is not None:
            mapped.close()


def read_mtx_transposed(path: str, num_threads: int, check_shape=None):
    """The Matrix Market file's matrix, transposed, as CSR float32 (the cells x genes of a Cell
    Ranger matrix.mtx, which holds genes x cells). `check_shape(num_rows, num_columns)` may refuse
    the declared shape before anything is allocated for it."""
    from .. import text
    contents, mapped = _file_bytes(path)
    try:
        try:
            num_rows, num_columns, num_entries, _, _, _ = text.mtx_header(contents)
            if check_shape is not None:
                check_shape(num_rows, num_columns)
            index = np.int32 if num_entries <= _MAX_INT32 else np.int64
            data = np.empty(num_entries, np.float32)
            indices = np.empty(num_entries, np.int32)
            indptr = np.empty(num_columns + 1, index)
            stored = text.mtx_to_csr(contents, data, indices, indptr, mapped is not None, num_threads)
        except ValueError as error:
            raise H5adError(f"{path}: {error}") from None
    finally:
        del contents
        if mapped is not None:
            mapped.close()
    if stored < num_entries:  # repeated entries were summed
        data, indices = data[:stored].copy(), indices[:stored].copy()
    if index == np.int64 and stored <= _MAX_INT32:
        indptr = indptr.astype(np.int32)
    return _csr(data, indices.astype(index, copy=False), indptr, (num_columns, num_rows))


def _tsv_fields(path: str, needed: int) -> list[list[str]]:
    """The tab-separated fields of every non-empty line, each line with at least `needed`; with
    `needed` 1, one list of the first fields."""
    contents, mapped = _file_bytes(path)
    try:
        raw = contents.tobytes()
    finally:
        del contents
        if mapped is not None:
            mapped.close()
    try:
        decoded = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        line = raw[:error.start].count(b"\n") + 1
        raise H5adError(f"{path}: line {line}: not UTF-8 text") from None
    if needed == 1 and "\t" not in decoded and "\r" not in decoded:
        # One field per line, as barcodes come: no line needs splitting.
        lines = decoded.split("\n")
        return [lines] if "" not in lines else [[line for line in lines if line]]
    rows = []
    for number, line in enumerate(decoded.split("\n"), 1):
        line = line.rstrip("\r")
        if not line:
            continue
        fields = line.split("\t")
        if len(fields) < needed:
            raise H5adError(f"{path}: line {number}: {len(fields)} tab-separated fields, needs {needed}")
        rows.append(fields)
    return [[fields[0] for fields in rows]] if needed == 1 else rows


def cell_ranger_kind(path: str | os.PathLike) -> str | None:
    """"h5" for a Cell Ranger .h5 matrix, "mtx" for a folder holding a matrix.mtx(.gz), None for
    anything else (an .h5ad among them), from the file's structure rather than its name."""
    path = os.fspath(path)
    if os.path.isdir(path):
        return "mtx" if _find(path, "", "matrix.mtx", legacy=False) is not None else None
    try:
        import h5py
        if not os.path.isfile(path) or not h5py.is_hdf5(path):
            return None
        with h5py.File(path, "r") as file:
            if "encoding-type" in file.attrs:  # anndata's mark
                return None
            if isinstance(file.get("matrix"), h5py.Group):
                return "h5"
            return "h5" if any(isinstance(node, h5py.Group) and "gene_names" in node for node in file.values()) else None
    except (ImportError, OSError):
        return None
