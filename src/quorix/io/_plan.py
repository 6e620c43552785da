"""The read planner: turns the datasets an .h5ad reader asks for into one `read_chunks` call
(chunks, decoded in place), one `read_all_datasets` call (contiguous data, variable-length
strings) and one `read_string_references` call (the strings of chunked string datasets), and
reads the few datasets none can take through h5py.

h5py supplies the metadata: dataset offsets, the filter pipeline and the superblock's sizes. The
chunk index is read from the B-tree's nodes where the file has one (the default format), else
gathered with `chunk_iter`. Offsets h5py reports already include any user block; addresses
stored inside the file are rebased by the planner (tree nodes) or the hdf5 module (strings).
"""

from __future__ import annotations

import os
import time

import numpy as np

from .errors import H5adError

FILTER_DEFLATE, FILTER_SHUFFLE, FILTER_LZF = 1, 2, 32000
FILTER_NAMES = {3: "fletcher32", 4: "szip", 5: "nbit", 6: "scaleoffset", 307: "bzip2", 32001: "blosc",
                32004: "lz4", 32008: "bitshuffle", 32015: "zstd"}
# Steps of read_chunks' table, low byte; the item size sits above it.
STEP_INFLATE, STEP_LZF, STEP_SHUFFLE = 1, 2, 4
NUM_COLUMNS = 10


def team_size(num_threads: int | None) -> int:
    """None or 0: the package's thread rule."""
    from .._threads import resolve
    return resolve(num_threads)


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
        self.large_arrays: list[np.ndarray] = []
        self.large_offsets: list[int] = []
        self.tables: list[np.ndarray] = []
        self.destinations: list[np.ndarray] = []
        self.vlen: list[tuple[int, int, Pending]] = []
        self.chunked_vlen: list[tuple[np.ndarray, Pending]] = []  # references decoded from chunks
        self.later: list = []  # h5py reads, run after the parallel calls
        self.index_seconds = 0.0
        self.timings: dict[str, float] = {}

    def fail(self, dataset, reason: str):
        raise H5adError(f"{self.path}: {dataset.name}: {reason}")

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
        out = np.empty((stop - start,) + shape[1:], dtype=dtype.newbyteorder("="))
        pending = Pending(out)
        if out.size == 0:
            return pending
        layout = dataset.id.get_create_plist().get_layout()
        import h5py
        if layout == h5py.h5d.CONTIGUOUS:
            offset = dataset.id.get_offset()
            if offset is None:  # never written: the fill value throughout
                out[...] = dataset.fillvalue
                return pending
            row_bytes = out.nbytes // out.shape[0]
            self.large_arrays.append(out)
            self.large_offsets.append(offset + start * row_bytes)
        elif layout == h5py.h5d.CHUNKED:
            if not self._plan_chunks(dataset, out, start, stop):
                return self._by_h5py(dataset, start, stop)
        else:  # compact: the bytes live in the object header
            out[...] = dataset[start:stop]
        return pending

    def _steps(self, dataset) -> list[tuple[int, int]]:
        """(position in the pipeline, step) of every filter, in the order they are undone."""
        plist = dataset.id.get_create_plist()
        filters = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
        steps = []
        for position, code in enumerate(filters):
            if code == FILTER_DEFLATE:
                steps.append((position, STEP_INFLATE))
            elif code == FILTER_LZF:
                steps.append((position, STEP_LZF))
            elif code == FILTER_SHUFFLE:
                steps.append((position, STEP_SHUFFLE))
            else:
                name = FILTER_NAMES.get(code, f"plugin {code}")
                self.fail(dataset, f"unsupported HDF5 filter {name}")
        kinds = [s for _, s in steps]
        compressions = [s for s in kinds if s != STEP_SHUFFLE]
        # Undone in one pass: decompress, then unshuffle; written shuffle first, compression last.
        if len(compressions) > 1 or (STEP_SHUFFLE in kinds and compressions
                                     and kinds.index(STEP_SHUFFLE) > kinds.index(compressions[0])) \
                or kinds.count(STEP_SHUFFLE) > 1:
            self.fail(dataset, "unsupported HDF5 filter order " + ", ".join(
                {STEP_INFLATE: "gzip", STEP_LZF: "lzf", STEP_SHUFFLE: "shuffle"}[k] for k in kinds))
        return steps

    def _plan_chunks(self, dataset, out: np.ndarray, start: int, stop: int, itemsize: int = 0,
                     fill=None) -> bool:
        """`itemsize`: bytes per element of the dataset when `out` holds them as raw bytes."""
        shape, chunks = dataset.shape, dataset.chunks
        itemsize = itemsize or out.dtype.itemsize
        if len(shape) > 2 and tuple(chunks[1:]) != tuple(shape[1:]):
            return self._plan_box_chunks(dataset, out, start, stop, itemsize, fill)
        # Chunks that span every trailing axis are rows of a 2-D array.
        num_columns = int(np.prod(shape[1:], dtype=np.int64)) if len(shape) > 1 else 1
        chunk_rows = chunks[0]
        chunk_columns = (int(np.prod(chunks[1:], dtype=np.int64)) if len(shape) > 2
                         else chunks[1] if len(shape) == 2 else 1)
        steps = self._steps(dataset)

        began = time.perf_counter()
        starts, masks, offsets, sizes = chunk_index(dataset)
        self.index_seconds += time.perf_counter() - began

        num_row_chunks = -(-shape[0] // chunk_rows)
        num_column_chunks = -(-num_columns // chunk_columns) if len(shape) == 2 else 1
        if len(starts) < num_row_chunks * num_column_chunks:
            out[...] = dataset.fillvalue if fill is None else fill  # chunks never written hold the fill value
        if not len(starts):
            return True
        origin = starts
        r0 = origin[:, 0]
        c0 = origin[:, 1] if len(shape) == 2 else np.zeros_like(r0)
        lo, hi = np.maximum(r0, start), np.minimum(r0 + chunk_rows, stop)
        keep = hi > lo
        if not keep.all():
            r0, c0, lo, hi = r0[keep], c0[keep], lo[keep], hi[keep]
        masks = np.array(masks, dtype=np.int64)[keep]
        table = np.empty((r0.size, NUM_COLUMNS), dtype=np.uint64)
        table[:, 0] = np.array(offsets, dtype=np.uint64)[keep]
        table[:, 1] = np.array(sizes, dtype=np.uint64)[keep]
        decoded = chunk_rows * chunk_columns * itemsize
        columns_here = np.minimum(chunk_columns, num_columns - c0)
        if len(shape) == 1:
            # One row per chunk: its wanted elements.
            table[:, 2] = out.ctypes.data + (lo - start) * itemsize
            table[:, 4] = (lo - r0) * itemsize
            table[:, 5] = (hi - lo) * itemsize
            table[:, 6] = 1
            table[:, 7] = decoded
            table[:, 8] = (hi - lo) * itemsize
        else:
            table[:, 2] = out.ctypes.data + ((lo - start) * num_columns + c0) * itemsize
            table[:, 4] = (lo - r0) * chunk_columns * itemsize
            table[:, 5] = columns_here * itemsize
            table[:, 6] = hi - lo
            table[:, 7] = chunk_columns * itemsize
            table[:, 8] = num_columns * itemsize
        table[:, 3] = decoded
        code = np.zeros(r0.size, dtype=np.uint64)
        for position, step in steps:
            code |= np.where((masks >> position) & 1, 0, step).astype(np.uint64)
        table[:, 9] = code | np.uint64(itemsize << 8)
        self.tables.append(table)
        self.destinations.append(out)  # the table holds bare addresses into it
        return True

    def _plan_box_chunks(self, dataset, out, start, stop, itemsize, fill) -> bool:
        """Chunks of an array of 3 or more axes that cut its trailing axes. Each table row takes
        one rectangle of a chunk: runs along the last axis, repeated along the axis `rows` with
        the longest chunk extent, for one position on every other axis. The rows of one chunk
        follow one another, so the chunk is read and decoded once for all of them."""
        shape, chunks = np.array(dataset.shape, np.int64), np.array(dataset.chunks, np.int64)
        rank, last = shape.size, shape.size - 1
        steps = self._steps(dataset)
        began = time.perf_counter()
        origins, masks, offsets, sizes = chunk_index(dataset)
        self.index_seconds += time.perf_counter() - began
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
        code = np.zeros(len(origins), dtype=np.uint64)
        for position, step in steps:
            code |= np.where((masks >> position) & 1, 0, step).astype(np.uint64)
        base_source = (lo - origins[:, rows]) * chunk_strides[rows]
        base_destination = ((lo - (start if rows == 0 else 0)) * out_strides[rows]
                            + origins[:, last] * out_strides[last])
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
            piece = np.empty((len(origins), NUM_COLUMNS), np.uint64)
            piece[:, 0], piece[:, 1] = offsets, sizes
            piece[:, 2] = out.ctypes.data + np.where(keep, destination, 0) * itemsize
            piece[:, 3] = int(np.prod(chunks)) * itemsize
            piece[:, 4] = source * itemsize
            piece[:, 5] = run * itemsize
            piece[:, 6] = np.where(keep, hi - lo, 0)
            piece[:, 7] = chunk_strides[rows] * itemsize
            piece[:, 8] = out_strides[rows] * itemsize
            piece[:, 9] = code | np.uint64(itemsize << 8)
            pieces.append(piece)
        table = np.stack(pieces, axis=1).reshape(-1, NUM_COLUMNS)
        table = table[table[:, 6] > 0]
        self.tables.append(table)
        self.destinations.append(out)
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
                costs = table[:, 3].astype(np.float64) + table[:, 1]
                # A row after one of the same chunk finds it decoded: it only copies.
                again = np.zeros(table.shape[0], bool)
                again[1:] = table[1:, 0] == table[:-1, 0]
                costs[again] = (table[again, 5] * table[again, 6]).astype(np.float64)
                try:
                    hdf5.read_chunks(fd, table, balanced_boundaries(costs, num_threads), num_threads)
                except ValueError as error:
                    raise H5adError(f"{self.path}: {error}") from None
            self.timings["chunks"] = time.perf_counter() - began
            began = time.perf_counter()
            if self.large_arrays or self.vlen:
                offsets, data = hdf5.read_all_datasets(
                    fd, self.large_arrays, np.array(self.large_offsets, dtype=np.uint64),
                    np.empty(0, np.uint64), np.empty(0, np.uint64), np.empty(0, np.uint64),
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
        except EOFError:
            raise H5adError(f"{self.path}: the file ends before its data (truncated?)") from None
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
    offset, stored, destination, decoded = table[:, 0], table[:, 1], table[:, 2], table[:, 3]
    raw_whole = ((table[:, 9] & np.uint64(0xFF)) == 0) & (table[:, 4] == 0) & (table[:, 6] == 1) \
        & (table[:, 5] == decoded)
    follows = np.zeros(table.shape[0], dtype=bool)
    follows[1:] = raw_whole[1:] & raw_whole[:-1] & (offset[1:] == offset[:-1] + stored[:-1]) \
        & (destination[1:] == destination[:-1] + stored[:-1])
    run_first = np.maximum.accumulate(np.where(follows, 0, np.arange(table.shape[0])))
    piece = (offset - offset[run_first]) // np.uint64(MAX_MERGED_BYTES)
    starts = np.flatnonzero(~follows | np.r_[True, piece[1:] != piece[:-1]])
    if starts.size == table.shape[0]:
        return np.ascontiguousarray(table)
    merged = table[starts].copy()
    total = np.add.reduceat(stored, starts)
    # A merged row is one read of `total` bytes into one place: a chunk of that size.
    for column in (1, 3, 5, 7, 8):
        merged[:, column] = np.where(raw_whole[starts], total, merged[:, column])
    return merged


def chunk_index(dataset) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Origin (one row per chunk), filter mask, file offset and stored size of every stored chunk.

    Files written with the default (earliest) format index chunks in a version-1 B-tree, whose
    nodes are read here directly: a few hundred reads for thousands of chunks. Any other index,
    or a tree that does not agree with the library's first and last chunk, is walked by
    `chunk_iter`, one callback per chunk."""
    try:
        index = _btree_chunk_index(dataset)
    except (OSError, ValueError, KeyError, IndexError, OverflowError):
        index = None
    return index if index is not None else _iterated_chunk_index(dataset)


def _iterated_chunk_index(dataset):
    entries = []
    dataset.id.chunk_iter(entries.append)
    rank = dataset.ndim
    starts = np.array([e.chunk_offset for e in entries], dtype=np.int64).reshape(len(entries), rank)
    masks = np.array([e.filter_mask for e in entries], dtype=np.int64)
    offsets = np.array([e.byte_offset for e in entries], dtype=np.uint64)
    sizes = np.array([e.size for e in entries], dtype=np.uint64)
    return starts, masks, offsets, sizes


_LAYOUT_MESSAGE, _CONTINUATION_MESSAGE = 8, 0x10
_NODE_GUESS = 4096  # bytes first read of a tree node; enough for the usual 64 entries


def _btree_chunk_index(dataset):
    """The index read from the dataset's version-1 B-tree, or None when it has none."""
    import h5py

    file = dataset.file
    offset_size, length_size = file.id.get_create_plist().get_sizes()
    if offset_size not in (4, 8) or length_size not in (4, 8):
        return None
    # Addresses inside the file count from its base: the end of any user block.
    base = file.id.get_create_plist().get_userblock()
    address_type = np.dtype(f"<u{offset_size}")
    with open(file.filename, "rb") as raw:
        fd = raw.fileno()
        tree = _layout_btree_address(fd, base, h5py.h5o.get_info(dataset.id).addr, offset_size,
                                     length_size)
        if tree is None:
            return None
        if tree == (1 << 8 * offset_size) - 1:  # the undefined address: no chunk written yet
            level_addresses = []
        else:
            level_addresses = [tree]
        dimensionality = dataset.ndim + 1  # the chunk's own dimensions, then the element size
        entry = np.dtype([("size", "<u4"), ("mask", "<u4"), ("origin", "<u8", (dimensionality,)),
                          ("child", address_type)])
        key_size = 8 + 8 * dimensionality
        header = 8 + 2 * offset_size
        expected_level = None
        leaves = []
        while level_addresses:
            children = []
            for node in level_addresses:
                buffer = os.pread(fd, _NODE_GUESS, base + node)
                if buffer[:4] != b"TREE" or buffer[4] != 1:
                    return None
                level, used = buffer[5], int.from_bytes(buffer[6:8], "little")
                # Every step goes one level down, so that a damaged tree cannot loop.
                if expected_level is None:
                    expected_level = level
                elif level != expected_level:
                    return None
                needed = header + used * entry.itemsize + key_size
                if len(buffer) < needed:
                    buffer = os.pread(fd, needed, base + node)
                    if len(buffer) < needed:
                        return None
                # Raw entries only: one conversion for the whole level, not one per node.
                (leaves if level == 0 else children).append(
                    buffer[header:header + used * entry.itemsize])
            if expected_level == 0:
                break
            inner = np.frombuffer(b"".join(children), entry)
            level_addresses, expected_level = inner["child"].tolist(), expected_level - 1
    entries = np.frombuffer(b"".join(leaves), entry)
    starts = entries["origin"][:, :dataset.ndim].astype(np.int64)
    masks = entries["mask"].astype(np.int64)
    offsets = entries["child"].astype(np.uint64) + np.uint64(base)
    sizes = entries["size"].astype(np.uint64)
    # The library's own first and last chunk must be the tree's.
    for i in (0, entries.size - 1) if entries.size else ():
        info = dataset.id.get_chunk_info(i)
        if (tuple(info.chunk_offset) != tuple(starts[i].tolist()) or info.byte_offset != offsets[i]
                or info.size != sizes[i] or info.filter_mask != masks[i]):
            return None
    if entries.size == 0 and dataset.id.get_num_chunks() != 0:
        return None
    return starts, masks, offsets, sizes


def _layout_btree_address(fd, base, header_address, offset_size, length_size):
    """The chunk B-tree address from a version-1 object header's layout message (version 3,
    chunked), following continuation blocks; None for any other header or layout."""
    head = os.pread(fd, 16, base + header_address)
    if len(head) < 16 or head[0] != 1:
        return None
    num_messages = int.from_bytes(head[2:4], "little")
    blocks = [(base + header_address + 16, int.from_bytes(head[8:12], "little"))]
    seen = 0
    while blocks and seen < num_messages:
        start, length = blocks.pop(0)
        block = os.pread(fd, length, start)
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
            if kind == _CONTINUATION_MESSAGE:
                blocks.append((base + int.from_bytes(data[:offset_size], "little"),
                               int.from_bytes(data[offset_size:offset_size + length_size], "little")))
            position += 8 + size
    return None


def _rows(n: int, start: int | None, stop: int | None) -> tuple[int, int]:
    begin, end, _ = slice(start, stop).indices(n)
    return begin, max(begin, end)
