"""The read planner: turns the datasets an .h5ad reader asks for into one `read_chunks` call
(chunks, decoded in place), one `read_all_datasets` call (contiguous data, variable-length
strings) and one `read_string_references` call (the strings of chunked string datasets), and
reads the few datasets none can take through h5py.

h5py supplies the metadata: dataset offsets, the filter pipeline and the superblock's sizes. The
chunk index is read from the B-tree's nodes where the file has one (the default format), else
gathered with `chunk_iter`. Offsets h5py reports already include any user block; addresses
stored inside the file are rebased by the planner (tree nodes) or the hdf5 module (strings).

Object headers and tree nodes are parsed here, in Python, because they are met once per dataset:
measured on 4,128 chunks of a 50 M value gzip file, the walk takes 0.35 ms of a 300-365 ms read
(4-11 ms of 170-196 ms for 100,000 chunks of 1 KB), so compiling it would save at most a few per
cent and add a module function to check and fuzz. The superblock and global heap, met per string,
are C++.
"""

from __future__ import annotations

import ctypes
import os
import time

import numpy as np

from .errors import H5adError

FILTER_DEFLATE, FILTER_SHUFFLE, FILTER_LZF = 1, 2, 32000
FILTER_NAMES = {3: "fletcher32", 4: "szip", 5: "nbit", 6: "scaleoffset", 307: "bzip2", 32001: "blosc",
                32004: "lz4", 32008: "bitshuffle", 32015: "zstd"}
# Steps of read_chunks' table, low byte; the item size sits above it.
STEP_INFLATE, STEP_LZF, STEP_SHUFFLE = 1, 2, 4
# Columns of read_chunks' table, in the order and under the names of `chunk_column` in
# hdf5/kernels/chunks.hpp, which points back here; what each holds is said there.
(CHUNK_FILE_OFFSET, CHUNK_STORED_SIZE, CHUNK_DESTINATION, CHUNK_DECODED_SIZE, CHUNK_SOURCE_OFFSET,
 CHUNK_ROW_BYTES, CHUNK_NUM_ROWS, CHUNK_SOURCE_STRIDE, CHUNK_DESTINATION_STRIDE, CHUNK_STEPS,
 CHUNK_TARGET, NUM_CHUNK_COLUMNS) = range(12)


MAX_THREADS = 1024


def team_size(num_threads: int | None) -> int:
    """None or 0: the package's thread rule. A team larger than MAX_THREADS is refused: each
    thread takes its own scratch and boundaries, sized before any read."""
    from .._threads import resolve
    count = resolve(num_threads)
    if count > MAX_THREADS:
        raise ValueError(f"num_threads must be at most {MAX_THREADS}, not {num_threads}")
    return count


def balanced_boundaries(costs: np.ndarray, num_threads: int) -> np.ndarray:
    """num_threads + 1 boundaries over consecutive items giving every share about equal cost."""
    if costs.size == 0:
        return np.zeros(num_threads + 1, np.uint64)
    ends = np.cumsum(costs, dtype=np.float64)
    targets = ends[-1] * np.arange(1, num_threads) / num_threads
    inner = np.minimum(np.searchsorted(ends, targets, side="left") + 1, costs.size)
    return np.concatenate([[0], inner, [costs.size]]).astype(np.uint64)


class Pending:
    """A value the planner fills in when it runs."""
    __slots__ = ("value",)

    def __init__(self, value=None):
        self.value = value


class ReadPlanner:
    """Collects what to read from one open h5py file, then reads it all in `run`.

    `array(dataset, start, stop)` asks for a numeric dataset, or its rows [start, stop);
    `strings(dataset, start, stop)` for a string dataset as an object array of str. Both return
    a `Pending` whose value is set by `run`.
    """

    def __init__(self, file, path: str, num_threads: int):
        self.file = file
        self.path = path
        self.num_threads = num_threads
        self.offset_size, self.length_size = file.id.get_create_plist().get_sizes()
        self.file_size = os.path.getsize(path)
        self.large_arrays: list[np.ndarray] = []
        self.large_offsets: list[int] = []
        self.tables: list[np.ndarray] = []
        self.chunked_names: list[str] = []
        self.destinations: list[np.ndarray] = []  # the arrays the tables' rows name by number
        self.vlen: list[tuple[int, int, Pending]] = []
        self.chunked_vlen: list[tuple[np.ndarray, Pending]] = []  # references decoded from chunks
        self.later: list = []  # h5py reads, run after the parallel calls
        self.index_seconds = 0.0
        self.timings: dict[str, float] = {}

    def fail(self, dataset, reason: str):
        raise H5adError(f"{self.path}: {dataset.name}: {reason}")

    def _empty(self, dataset, shape, dtype) -> np.ndarray:
        try:
            return np.empty(shape, dtype=dtype)
        except (MemoryError, ValueError) as error:
            size = int(np.prod(shape, dtype=np.float64) * np.dtype(dtype).itemsize)
            raise H5adError(f"{self.path}: {dataset.name}: {size} bytes do not fit in memory") from error

    # ---- numeric datasets ----

    def array(self, dataset, start: int | None = None, stop: int | None = None) -> Pending:
        dtype = dataset.dtype
        if dtype.byteorder == ">":
            self.fail(dataset, f"big-endian data ({dtype.str}) is not supported")
        if dtype.kind not in "biufc" or dtype.fields is not None or dtype.subdtype is not None:
            # Compound, enum-free exotic and opaque types: h5py knows them best.
            return self._by_h5py(dataset, start, stop)
        shape = dataset.shape
        if len(shape) == 0:
            return Pending(dataset[()])
        start, stop = _rows(shape[0], start, stop)
        layout = dataset.id.get_create_plist().get_layout()
        import h5py
        row_bytes = int(np.prod(shape[1:], dtype=np.int64)) * dtype.itemsize
        if layout == h5py.h5d.CONTIGUOUS:
            offset = dataset.id.get_offset()
            # The whole dataset lies in the file; checked before its memory is asked for.
            if offset is not None and (offset > self.file_size
                                       or shape[0] * row_bytes > self.file_size - offset):
                self.fail(dataset, "its data runs past the end of the file (truncated?)")
        out = self._empty(dataset, (stop - start,) + shape[1:], dtype.newbyteorder("="))
        pending = Pending(out)
        if out.size == 0:
            return pending
        if layout == h5py.h5d.CONTIGUOUS:
            if offset is None:  # never written: the fill value throughout
                out[...] = dataset.fillvalue
                return pending
            self.large_arrays.append(out)
            self.large_offsets.append(offset + start * row_bytes)
        elif layout == h5py.h5d.CHUNKED:
            if not self._plan_chunks(dataset, out, start, stop):
                return self._by_h5py(dataset, start, stop)
        else:  # compact: the bytes live in the object header
            out[...] = dataset[start:stop]
        return pending

    def _steps(self, dataset) -> list[tuple[int, int]] | None:
        """(position in the pipeline, step) of every filter, in the order they are undone; None
        when a filter or their order is one that read_chunks does not undo (h5py reads those)."""
        plist = dataset.id.get_create_plist()
        filters = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
        known = {FILTER_DEFLATE: STEP_INFLATE, FILTER_LZF: STEP_LZF, FILTER_SHUFFLE: STEP_SHUFFLE}
        if any(code not in known for code in filters):
            return None
        steps = [(position, known[code]) for position, code in enumerate(filters)]
        kinds = [s for _, s in steps]
        compressions = [s for s in kinds if s != STEP_SHUFFLE]
        # Undone in one pass: decompress, then unshuffle; written shuffle first, compression last.
        if len(compressions) > 1 or (STEP_SHUFFLE in kinds and compressions
                                     and kinds.index(STEP_SHUFFLE) > kinds.index(compressions[0])) \
                or kinds.count(STEP_SHUFFLE) > 1:
            return None
        return steps

    def _chunk_layout(self, dataset, itemsize):
        """The dataset's filters and its validated chunk index: origins (n x rank, int64), step
        codes, file offsets and stored sizes. None when h5py must read it."""
        steps = self._steps(dataset)
        if steps is None:
            return None
        shape = np.array(dataset.shape, np.int64)
        chunks = np.array(dataset.chunks, np.int64)
        if chunks.size != shape.size or (chunks < 1).any():
            self.fail(dataset, f"chunk shape {tuple(chunks)} does not fit its shape {tuple(shape)}")
        began = time.perf_counter()
        try:
            origins, masks, offsets, sizes = chunk_index(dataset, self.file_size)
        except H5adError:
            raise
        except Exception as error:
            raise H5adError(f"{self.path}: {dataset.name}: its chunk index cannot be read "
                            f"({_reason(error)})") from error
        self.index_seconds += time.perf_counter() - began
        code = np.zeros(len(origins), dtype=np.uint64)
        for position, step in steps:
            code |= np.where((masks >> position) & 1, 0, step).astype(np.uint64)
        decoded = int(np.prod(chunks)) * itemsize
        self._check_tiling(dataset, shape, chunks, origins, offsets, sizes, code, decoded)
        return origins.astype(np.int64), code, offsets, sizes

    def _check_tiling(self, dataset, shape, chunks, origins, offsets, sizes, code, decoded):
        """Stored chunks must tile the dataset: every origin on the chunk grid and inside the
        shape, no chunk twice, every stored range inside the file, and a chunk stored without
        compression exactly as large as the chunk shape makes it."""
        if not len(origins):
            return
        if (origins > np.iinfo(np.int64).max).any() if origins.dtype == np.uint64 else (origins < 0).any():
            self.fail(dataset, "a chunk's origin lies outside the dataset")
        origins = origins.astype(np.int64)
        if ((origins % chunks) != 0).any() or (origins >= shape).any():
            self.fail(dataset, "a chunk's origin lies off the chunk grid or outside the dataset")
        grid = -(-shape // chunks)
        cells = np.ravel_multi_index(tuple((origins // chunks).T), tuple(grid))
        if np.unique(cells).size != cells.size:
            self.fail(dataset, "a chunk is stored twice")
        end = offsets.astype(np.float64) + sizes.astype(np.float64)
        if (offsets > np.uint64(self.file_size)).any() or (end > self.file_size).any():
            self.fail(dataset, "a chunk runs past the end of the file (truncated?)")
        raw = (code & np.uint64(STEP_INFLATE | STEP_LZF)) == 0
        if (sizes[raw] != decoded).any():
            self.fail(dataset, "an uncompressed chunk's stored size differs from its chunk shape")
        if (sizes[~raw] > decoded + decoded // 8 + 4096).any() or (sizes == 0).any():
            self.fail(dataset, "a compressed chunk's stored size does not fit its chunk shape")

    def _destination(self, out: np.ndarray) -> int:
        self.destinations.append(out)
        return len(self.destinations) - 1

    def _plan_chunks(self, dataset, out: np.ndarray, start: int, stop: int, itemsize: int = 0,
                     fill=None) -> bool:
        """`itemsize`: bytes per element of the dataset when `out` holds them as raw bytes.
        False when h5py must read the dataset."""
        shape, chunks = dataset.shape, dataset.chunks
        itemsize = itemsize or out.dtype.itemsize
        layout = self._chunk_layout(dataset, itemsize)
        if layout is None:
            return False
        origins, code, offsets, sizes = layout
        if len(shape) > 2 and tuple(chunks[1:]) != tuple(shape[1:]):
            return self._plan_box_chunks(dataset, out, start, stop, itemsize, fill, layout)
        # Chunks that span every trailing axis are rows of a 2-D array.
        num_columns = int(np.prod(shape[1:], dtype=np.int64)) if len(shape) > 1 else 1
        chunk_rows = chunks[0]
        chunk_columns = (int(np.prod(chunks[1:], dtype=np.int64)) if len(shape) > 2
                         else chunks[1] if len(shape) == 2 else 1)
        num_row_chunks = -(-shape[0] // chunk_rows)
        num_column_chunks = -(-num_columns // chunk_columns) if len(shape) == 2 else 1
        if len(origins) < num_row_chunks * num_column_chunks:
            out[...] = dataset.fillvalue if fill is None else fill  # chunks never written hold the fill value
        if not len(origins):
            return True
        r0 = origins[:, 0]
        c0 = origins[:, 1] if len(shape) == 2 else np.zeros_like(r0)
        lo, hi = np.maximum(r0, start), np.minimum(r0 + chunk_rows, stop)
        keep = hi > lo
        if not keep.all():
            r0, c0, lo, hi = r0[keep], c0[keep], lo[keep], hi[keep]
        table = np.empty((r0.size, NUM_CHUNK_COLUMNS), dtype=np.uint64)
        table[:, CHUNK_FILE_OFFSET] = offsets[keep]
        table[:, CHUNK_STORED_SIZE] = sizes[keep]
        decoded = chunk_rows * chunk_columns * itemsize
        columns_here = np.minimum(chunk_columns, num_columns - c0)
        if len(shape) == 1:
            # One row per chunk: its wanted elements.
            table[:, CHUNK_DESTINATION] = (lo - start) * itemsize
            table[:, CHUNK_SOURCE_OFFSET] = (lo - r0) * itemsize
            table[:, CHUNK_ROW_BYTES] = (hi - lo) * itemsize
            table[:, CHUNK_NUM_ROWS] = 1
            table[:, CHUNK_SOURCE_STRIDE] = decoded
            table[:, CHUNK_DESTINATION_STRIDE] = (hi - lo) * itemsize
        else:
            table[:, CHUNK_DESTINATION] = ((lo - start) * num_columns + c0) * itemsize
            table[:, CHUNK_SOURCE_OFFSET] = (lo - r0) * chunk_columns * itemsize
            table[:, CHUNK_ROW_BYTES] = columns_here * itemsize
            table[:, CHUNK_NUM_ROWS] = hi - lo
            table[:, CHUNK_SOURCE_STRIDE] = chunk_columns * itemsize
            table[:, CHUNK_DESTINATION_STRIDE] = num_columns * itemsize
        table[:, CHUNK_DECODED_SIZE] = decoded
        table[:, CHUNK_STEPS] = code[keep] | np.uint64(itemsize << 8)
        table[:, CHUNK_TARGET] = self._destination(out)
        self.tables.append(table)
        self.chunked_names.append(dataset.name)
        return True

    def _plan_box_chunks(self, dataset, out, start, stop, itemsize, fill, layout) -> bool:
        """Chunks of an array of 3 or more axes that cut its trailing axes. Each table row takes
        one rectangle of a chunk: runs along the last axis, repeated along the axis `rows` with
        the longest chunk extent, for one position on every other axis. The rows of one chunk
        follow one another, so the chunk is read and decoded once for all of them."""
        shape, chunks = np.array(dataset.shape, np.int64), np.array(dataset.chunks, np.int64)
        rank, last = shape.size, shape.size - 1
        origins, code, offsets, sizes = layout
        if len(origins) < int(np.prod(-(-shape // chunks))):
            out[...] = dataset.fillvalue if fill is None else fill
        if not len(origins):
            return True
        rows = int(np.argmax(chunks[:last]))
        others = [axis for axis in range(last) if axis != rows]
        low = np.zeros(rank, np.int64)
        high = shape.copy()
        low[0], high[0] = start, stop
        out_strides = np.ones(rank, np.int64)  # in elements, axis 0 counted from `start`
        chunk_strides = np.ones(rank, np.int64)
        for axis in range(rank - 2, -1, -1):
            out_strides[axis] = out_strides[axis + 1] * shape[axis + 1]
            chunk_strides[axis] = chunk_strides[axis + 1] * chunks[axis + 1]
        lo = np.maximum(origins[:, rows], low[rows])
        hi = np.minimum(origins[:, rows] + chunks[rows], high[rows])
        run = np.minimum(chunks[last], shape[last] - origins[:, last])
        base_source = (lo - origins[:, rows]) * chunk_strides[rows]
        base_destination = ((lo - (start if rows == 0 else 0)) * out_strides[rows]
                            + origins[:, last] * out_strides[last])
        target = self._destination(out)
        pieces = []
        # Positions on the other axes, within a chunk: few, as chunks are about a megabyte.
        for local in np.ndindex(*(int(chunks[axis]) for axis in others)):
            where = [origins[:, axis] + offset for axis, offset in zip(others, local)]
            keep = hi > lo
            source, destination = base_source.copy(), base_destination.copy()
            for axis, offset, position in zip(others, local, where):
                keep &= (position >= low[axis]) & (position < high[axis])
                source += offset * chunk_strides[axis]
                destination += (position - (start if axis == 0 else 0)) * out_strides[axis]
            piece = np.empty((len(origins), NUM_CHUNK_COLUMNS), np.uint64)
            piece[:, CHUNK_FILE_OFFSET], piece[:, CHUNK_STORED_SIZE] = offsets, sizes
            piece[:, CHUNK_DESTINATION] = np.where(keep, destination, 0) * itemsize
            piece[:, CHUNK_DECODED_SIZE] = int(np.prod(chunks)) * itemsize
            piece[:, CHUNK_SOURCE_OFFSET] = source * itemsize
            piece[:, CHUNK_ROW_BYTES] = run * itemsize
            piece[:, CHUNK_NUM_ROWS] = np.where(keep, hi - lo, 0)
            piece[:, CHUNK_SOURCE_STRIDE] = chunk_strides[rows] * itemsize
            piece[:, CHUNK_DESTINATION_STRIDE] = out_strides[rows] * itemsize
            piece[:, CHUNK_STEPS] = code | np.uint64(itemsize << 8)
            piece[:, CHUNK_TARGET] = target
            pieces.append(piece)
        table = np.stack(pieces, axis=1).reshape(-1, NUM_CHUNK_COLUMNS)
        table = table[table[:, CHUNK_NUM_ROWS] > 0]
        self.tables.append(table)
        self.chunked_names.append(dataset.name)
        return True

    def _by_h5py(self, dataset, start, stop) -> Pending:
        pending = Pending()

        def read():
            if dataset.ndim == 0:
                pending.value = dataset[()]
            else:
                pending.value = dataset[slice(*_rows(dataset.shape[0], start, stop))]
        self.later.append(read)
        return pending

    # ---- strings ----

    def strings(self, dataset, start: int | None = None, stop: int | None = None) -> Pending:
        import h5py
        pending = Pending()
        info = h5py.check_string_dtype(dataset.dtype)
        if info is None:
            self.fail(dataset, f"expected strings, found {dataset.dtype}")
        n = dataset.shape[0] if dataset.ndim else 1
        begin, end = _rows(n, start, stop) if dataset.ndim else (0, 1)
        reference_size = self.offset_size + 8
        if info.length is None and dataset.chunks is not None and dataset.ndim == 1 and end > begin:
            references = np.empty((end - begin, reference_size), np.uint8)
            # Chunks never written hold null references: empty strings.
            if self._plan_chunks(dataset, references, begin, end, reference_size, fill=0):
                self.chunked_vlen.append((references, pending))
                return pending
        offset = dataset.id.get_offset() if dataset.chunks is None and dataset.ndim == 1 else None
        if info.length is not None or offset is None or end - begin == 0:
            def read():
                values = dataset.asstr()[()] if dataset.ndim == 0 else dataset.asstr()[begin:end]
                pending.value = values if dataset.ndim == 0 else np.asarray(values, dtype=object)
            self.later.append(read)
            return pending
        self.vlen.append((offset + begin * reference_size, end - begin, pending))
        return pending

    # ---- the calls ----

    def run(self) -> None:
        from .. import hdf5

        num_threads = self.num_threads
        fd = None
        try:
            fd = os.open(self.path, os.O_RDONLY)
            began = time.perf_counter()
            if self.tables:
                table = coalesce_raw_chunks(np.concatenate(self.tables))
                costs = table[:, CHUNK_DECODED_SIZE].astype(np.float64) + table[:, CHUNK_STORED_SIZE]
                # A row after one of the same chunk finds it decoded: it only copies.
                again = np.zeros(table.shape[0], bool)
                again[1:] = table[1:, CHUNK_FILE_OFFSET] == table[:-1, CHUNK_FILE_OFFSET]
                costs[again] = (table[again, CHUNK_ROW_BYTES] * table[again, CHUNK_NUM_ROWS]).astype(np.float64)
                try:
                    hdf5.read_chunks(fd, table, self.destinations, balanced_boundaries(costs, num_threads),
                                     num_threads)
                except ValueError as error:
                    names = sorted(set(self.chunked_names))
                    element = names[0] if len(names) == 1 else "/"
                    raise H5adError(f"{self.path}: {element}: {error}") from error
            self.timings["chunks"] = time.perf_counter() - began
            began = time.perf_counter()
            if self.large_arrays or self.vlen:
                offsets, data = hdf5.read_all_datasets(
                    fd, self.large_arrays, np.array(self.large_offsets, dtype=np.uint64),
                    np.empty(0, np.uint64), np.empty(0, np.uint64), None,
                    np.zeros(num_threads + 1, np.uint64),
                    np.array([v[0] for v in self.vlen], dtype=np.uint64),
                    np.array([v[1] for v in self.vlen], dtype=np.uint64),
                    self.length_size, self.offset_size, num_threads)
                for (_, _, pending), o, d in zip(self.vlen, offsets, data):
                    pending.value = hdf5.decode_strings(o, d)
            if self.chunked_vlen:
                offsets, data = hdf5.read_string_references(
                    fd, [references for references, _ in self.chunked_vlen], self.length_size,
                    self.offset_size, num_threads)
                for (_, pending), o, d in zip(self.chunked_vlen, offsets, data):
                    pending.value = hdf5.decode_strings(o, d)
            self.timings["contiguous"] = time.perf_counter() - began
        except EOFError as error:
            raise H5adError(f"{self.path}: /: the file ends before its data (truncated?)") from error
        except OSError as error:
            raise H5adError(f"{self.path}: /: the file cannot be read ({error})") from error
        finally:
            if fd is not None:
                os.close(fd)
        for read in self.later:
            read()


# Runs of raw chunks merged into one read stay below this, so that the shares still balance.
MAX_MERGED_BYTES = 4 << 20


def coalesce_raw_chunks(table: np.ndarray) -> np.ndarray:
    """Merges runs of unfiltered, wholly wanted chunks that follow one another both in the file
    and in their destination into single reads: writers store a dataset's chunks in order, so an
    uncompressed array becomes a few large reads instead of one small read per chunk."""
    if table.shape[0] < 2:
        return np.ascontiguousarray(table)
    offset, stored = table[:, CHUNK_FILE_OFFSET], table[:, CHUNK_STORED_SIZE]
    destination, decoded = table[:, CHUNK_DESTINATION], table[:, CHUNK_DECODED_SIZE]
    target = table[:, CHUNK_TARGET]
    # Only chunks whose stored size is their decoded size, wholly wanted: a merged run then
    # writes exactly the bytes its chunks would have.
    raw_whole = ((table[:, CHUNK_STEPS] & np.uint64(0xFF)) == 0) & (table[:, CHUNK_SOURCE_OFFSET] == 0) \
        & (table[:, CHUNK_NUM_ROWS] == 1) & (table[:, CHUNK_ROW_BYTES] == decoded) & (stored == decoded)
    follows = np.zeros(table.shape[0], dtype=bool)
    follows[1:] = raw_whole[1:] & raw_whole[:-1] & (offset[1:] == offset[:-1] + stored[:-1]) \
        & (destination[1:] == destination[:-1] + stored[:-1]) & (target[1:] == target[:-1])
    run_first = np.maximum.accumulate(np.where(follows, 0, np.arange(table.shape[0])))
    piece = (offset - offset[run_first]) // np.uint64(MAX_MERGED_BYTES)
    starts = np.flatnonzero(~follows | np.r_[True, piece[1:] != piece[:-1]])
    if starts.size == table.shape[0]:
        return np.ascontiguousarray(table)
    merged = table[starts].copy()
    total = np.add.reduceat(stored, starts)
    # A merged row is one read of `total` bytes into one place: a chunk of that size.
    for column in (CHUNK_STORED_SIZE, CHUNK_DECODED_SIZE, CHUNK_ROW_BYTES, CHUNK_SOURCE_STRIDE,
                   CHUNK_DESTINATION_STRIDE):
        merged[:, column] = np.where(raw_whole[starts], total, merged[:, column])
    return merged


def chunk_index(dataset, file_size: int | None = None):
    """Origin (one row per chunk), filter mask, file offset and stored size of every stored chunk.

    Files written with the default (earliest) format index chunks in a version-1 B-tree, whose
    nodes are read here directly: a few hundred reads for thousands of chunks, every loop bounded
    by the file's size, so that a damaged tree is an error rather than a walk without end. Any
    other index is walked by `chunk_iter`, one callback per chunk."""
    if file_size is None:
        file_size = os.path.getsize(dataset.file.filename)
    index = _btree_chunk_index(dataset, file_size)
    return index if index is not None else _iterated_chunk_index(dataset)


def _iterated_chunk_index(dataset):
    entries = []
    dataset.id.chunk_iter(entries.append)
    rank = dataset.ndim
    starts = np.array([e.chunk_offset for e in entries], dtype=np.uint64).reshape(len(entries), rank)
    masks = np.array([e.filter_mask for e in entries], dtype=np.int64)
    offsets = np.array([e.byte_offset for e in entries], dtype=np.uint64)
    sizes = np.array([e.size for e in entries], dtype=np.uint64)
    return starts, masks, offsets, sizes


class TreeDamage(ValueError):
    """A chunk B-tree that cannot be what a writer left."""


_LAYOUT_MESSAGE, _CONTINUATION_MESSAGE = 8, 0x10
_NODE_GUESS = 4096  # bytes first read of a tree node; enough for the usual 64 entries


class _ObjectInfo(ctypes.Structure):
    _fields_ = [("fileno", ctypes.c_ulong), ("token", ctypes.c_ubyte * 16), ("type", ctypes.c_int),
                ("rc", ctypes.c_uint), ("times", ctypes.c_long * 4), ("num_attrs", ctypes.c_uint64)]


class _Token(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_ubyte * 16)]


_BASIC_INFO = 1
_library = []


def _hdf5_library():
    """The HDF5 library h5py has loaded, for the one call h5py does not offer."""
    if not _library:
        found = None
        try:
            with open("/proc/self/maps") as maps:
                for line in maps:
                    name = line.rsplit(None, 1)[-1]
                    if "/libhdf5" in name and "libhdf5_hl" not in name and ".so" in name:
                        found = ctypes.CDLL(name)
                        found.H5Oget_info3.argtypes = [ctypes.c_int64, ctypes.POINTER(_ObjectInfo), ctypes.c_uint]
                        found.H5VLnative_token_to_addr.argtypes = [ctypes.c_int64, _Token,
                                                                   ctypes.POINTER(ctypes.c_uint64)]
                        break
        except (OSError, AttributeError):
            found = None
        _library.append(found)
    return _library[0]


def _object_header_address(dataset):
    """Where the dataset's object header lies, or None. Only the basic facts are asked for:
    h5py's get_info asks for the sizes of the object's storage too, which walks the chunk tree,
    endlessly when it is damaged."""
    library = _hdf5_library()
    if library is None:
        return None
    info, address = _ObjectInfo(), ctypes.c_uint64()
    # The library is not thread-safe and ctypes lets go of the interpreter lock: hold h5py's own
    # lock, as every h5py call does, or two threads reading files at once corrupt its state.
    with _h5py_lock():
        if library.H5Oget_info3(dataset.id.id, ctypes.byref(info), _BASIC_INFO) < 0:
            raise TreeDamage("its object header cannot be read")
        token = _Token()
        token.bytes[:] = info.token[:]
        if library.H5VLnative_token_to_addr(dataset.file.id.id, token, ctypes.byref(address)) < 0:
            raise TreeDamage("its object header cannot be read")
    return address.value


def _h5py_lock():
    from h5py._objects import phil
    return phil


def _btree_chunk_index(dataset, file_size):
    """The index read from the dataset's version-1 B-tree, or None when it has none. Raises
    TreeDamage for a tree no writer leaves: nodes outside the file, a node met twice, levels
    that do not step down by one, more entries than the file could hold."""
    file = dataset.file
    offset_size, length_size = file.id.get_create_plist().get_sizes()
    if offset_size not in (4, 8) or length_size not in (4, 8):
        return None
    # Addresses inside the file count from its base: the end of any user block.
    base = file.id.get_create_plist().get_userblock()
    address_type = np.dtype(f"<u{offset_size}")
    undefined = (1 << 8 * offset_size) - 1
    with open(file.filename, "rb") as raw:
        fd = raw.fileno()

        def read(address, size):
            if address > file_size - base or size > file_size - base - address:
                raise TreeDamage("a chunk tree node lies outside the file")
            return os.pread(fd, size, base + address)

        header_address = _object_header_address(dataset)
        if header_address is None:
            return None
        tree = _layout_btree_address(read, header_address, offset_size, length_size)
        if tree is None:
            return None
        level_addresses = [] if tree == undefined else [tree]  # undefined: no chunk written yet
        dimensionality = dataset.ndim + 1  # the chunk's own dimensions, then the element size
        entry = np.dtype([("size", "<u4"), ("mask", "<u4"), ("origin", "<u8", (dimensionality,)),
                          ("child", address_type)])
        key_size = 8 + 8 * dimensionality
        header = 8 + 2 * offset_size
        expected_level = None
        leaves = []
        seen = set()
        num_entries = 0
        while level_addresses:
            children = []
            for node in level_addresses:
                if node in seen:
                    raise TreeDamage("a chunk tree node is reached twice")
                seen.add(node)
                buffer = read(node, min(_NODE_GUESS, file_size - base - node))
                if len(buffer) < header or buffer[:4] != b"TREE" or buffer[4] != 1:
                    raise TreeDamage("a chunk tree node has no node signature")
                level, used = buffer[5], int.from_bytes(buffer[6:8], "little")
                # Every step goes one level down, so that a damaged tree cannot loop.
                if expected_level is None:
                    expected_level = level
                elif level != expected_level:
                    raise TreeDamage("chunk tree levels do not step down by one")
                needed = header + used * entry.itemsize + key_size
                if len(buffer) < needed:
                    buffer = read(node, needed)
                    if len(buffer) < needed:
                        raise TreeDamage("a chunk tree node runs past the end of the file")
                num_entries += used
                if num_entries * entry.itemsize > file_size:
                    raise TreeDamage("the chunk tree holds more entries than the file")
                # Raw entries only: one conversion for the whole level, not one per node.
                (leaves if level == 0 else children).append(
                    buffer[header:header + used * entry.itemsize])
            if expected_level == 0:
                break
            inner = np.frombuffer(b"".join(children), entry)
            level_addresses, expected_level = inner["child"].tolist(), expected_level - 1
    entries = np.frombuffer(b"".join(leaves), entry)
    starts = entries["origin"][:, :dataset.ndim].astype(np.uint64)
    masks = entries["mask"].astype(np.int64)
    children = entries["child"].astype(np.uint64)
    if (children > np.uint64(file_size)).any():
        raise TreeDamage("a chunk lies outside the file")
    offsets = children + np.uint64(base)
    sizes = entries["size"].astype(np.uint64)
    return starts, masks, offsets, sizes


def _layout_btree_address(read, header_address, offset_size, length_size):
    """The chunk B-tree address from a version-1 object header's layout message (version 3,
    chunked), following continuation blocks; None for any other header or layout. `read`
    refuses ranges outside the file; each block is read once."""
    head = read(header_address, 16)
    if len(head) < 16 or head[0] != 1:
        return None
    num_messages = int.from_bytes(head[2:4], "little")
    blocks = [(header_address + 16, int.from_bytes(head[8:12], "little"))]
    visited = set()
    seen = 0
    while blocks and seen < num_messages:
        start, length = blocks.pop(0)
        if start in visited:
            raise TreeDamage("an object header continues into itself")
        visited.add(start)
        block = read(start, length)
        position = 0
        while position + 8 <= len(block) and seen < num_messages:
            kind = int.from_bytes(block[position:position + 2], "little")
            size = int.from_bytes(block[position + 2:position + 4], "little")
            data = block[position + 8:position + 8 + size]
            seen += 1
            if kind == _LAYOUT_MESSAGE:
                if len(data) < 3 + offset_size or data[0] != 3 or data[1] != 2:
                    return None
                return int.from_bytes(data[3:3 + offset_size], "little")
            if kind == _CONTINUATION_MESSAGE and len(data) >= offset_size + length_size:
                blocks.append((int.from_bytes(data[:offset_size], "little"),
                               int.from_bytes(data[offset_size:offset_size + length_size], "little")))
            position += 8 + size
    return None


def _reason(error: BaseException) -> str:
    text = str(error).splitlines()[0] if str(error) else ""
    return text or type(error).__name__


def _rows(n: int, start: int | None, stop: int | None) -> tuple[int, int]:
    begin, end, _ = slice(start, stop).indices(n)
    return begin, max(begin, end)
