"""Reading the CSR matrix and the names of an .h5ad file in one parallel call of quorix's hdf5 module.

h5py supplies the metadata (where each dataset's bytes lie, the chunk index, the superblock's sizes);
`read_all_datasets` moves the bytes: contiguous datasets straight into their arrays, raw chunks into
buffers (inflated afterwards when compressed), and variable-length strings through the global heap.
"""

from __future__ import annotations

import os
import zlib
from dataclasses import dataclass, field

import numpy as np

FILTER_DEFLATE = 1
FILTER_SHUFFLE = 2


class UnsupportedFile(Exception):
    """The file is not an .h5ad with a CSR X this reader can handle; the message says why."""


@dataclass
class H5adMatrix:
    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray
    shape: tuple[int, int]
    obs_names: list[str]
    var_names: list[str]
    obs_columns: dict[str, np.ndarray] = field(default_factory=dict)


@dataclass
class _Chunked:
    """One chunked dataset: its destination array and the raw buffer and position of each chunk."""
    array: np.ndarray
    filters: list[int]
    itemsize: int
    chunk_length: int
    pieces: list = field(default_factory=list)  # (start element, filter mask, raw buffer)


def _filters(dataset) -> list[int]:
    plist = dataset.id.get_create_plist()
    codes = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
    unsupported = [c for c in codes if c not in (FILTER_DEFLATE, FILTER_SHUFFLE)]
    if unsupported:
        raise UnsupportedFile(f"{dataset.name} uses HDF5 filter {unsupported[0]}; only gzip and shuffle are supported")
    return codes


def _unfilter(raw: bytes, filters: list[int], mask: int, itemsize: int) -> bytes:
    # Filters apply in pipeline order on write, so they are undone in reverse.
    for position in reversed(range(len(filters))):
        if mask & (1 << position):
            continue
        if filters[position] == FILTER_DEFLATE:
            raw = zlib.decompress(raw)
        elif filters[position] == FILTER_SHUFFLE and itemsize > 1:
            count = len(raw) // itemsize
            body = np.frombuffer(raw, np.uint8, count * itemsize).reshape(itemsize, count).T.tobytes()
            raw = body + raw[count * itemsize:]
    return raw


def _balanced_boundaries(sizes: np.ndarray, num_threads: int) -> np.ndarray:
    """num_threads + 1 chunk boundaries giving every thread about the same number of bytes."""
    if sizes.size == 0:
        return np.zeros(num_threads + 1, np.uint64)
    ends = np.cumsum(sizes)
    targets = ends[-1] * np.arange(1, num_threads) / num_threads
    inner = np.searchsorted(ends, targets, side="left") + 1
    return np.concatenate([[0], np.minimum(inner, sizes.size), [sizes.size]]).astype(np.uint64)


def read_h5ad(path: str, num_threads: int = 2) -> H5adMatrix:
    import h5py
    from . import hdf5

    try:
        f = h5py.File(path, "r")
    except FileNotFoundError:
        raise
    except OSError as error:
        raise UnsupportedFile(f"{path} is not an HDF5 file ({error})") from None
    with f:
        if "X" not in f or not isinstance(f["X"], h5py.Group):
            raise UnsupportedFile(f"{path} has no sparse matrix X (a dense X is not supported)")
        X = f["X"]
        encoding = X.attrs.get("encoding-type", b"")
        encoding = encoding.decode() if isinstance(encoding, bytes) else str(encoding)
        if encoding != "csr_matrix":
            raise UnsupportedFile(f"{path}: X is stored as {encoding or 'an unknown encoding'}; only csr_matrix is supported")
        shape = tuple(int(v) for v in X.attrs["shape"])
        offset_size, length_size = f.id.get_create_plist().get_sizes()

        large_arrays, large_offsets, chunked = [], [], []
        results = {}
        for name in ("data", "indices", "indptr"):
            dataset = X[name]
            array = np.empty(dataset.shape, dtype=dataset.dtype.newbyteorder("="))
            results[name] = array
            if dataset.dtype.byteorder == ">":
                raise UnsupportedFile(f"{dataset.name} is big-endian")
            if dataset.chunks is None:
                offset = dataset.id.get_offset()
                if offset is None:  # no storage allocated: nothing was ever written
                    array[...] = 0
                    continue
                large_arrays.append(array)
                large_offsets.append(offset)
            else:
                filters = _filters(dataset)
                entry = _Chunked(array, filters, dataset.dtype.itemsize, dataset.chunks[0])
                for i in range(dataset.id.get_num_chunks()):
                    info = dataset.id.get_chunk_info(i)
                    entry.pieces.append((info.chunk_offset[0], info.filter_mask, info.byte_offset, info.size))
                chunked.append(entry)

        names, vlen_offsets, vlen_counts, fallback = [], [], [], {}
        for group in ("obs", "var"):
            index_name = f[group].attrs.get("_index", "_index") if group in f else "_index"
            index_name = index_name.decode() if isinstance(index_name, bytes) else str(index_name)
            key = f"{group}/{index_name}"
            if key not in f:
                fallback[group] = [str(i) for i in range(shape[0 if group == "obs" else 1])]
                continue
            dataset = f[key]
            offset = dataset.id.get_offset() if dataset.chunks is None else None
            if h5py.check_string_dtype(dataset.dtype) is None or dataset.dtype.kind != "O" or offset is None:
                # Fixed-length or chunked names: small, so h5py reads them.
                fallback[group] = [s.decode() if isinstance(s, bytes) else str(s) for s in dataset[()]]
                continue
            names.append(group)
            vlen_offsets.append(offset)
            vlen_counts.append(dataset.shape[0])

        chunk_buffers, chunk_offsets, chunk_sizes = [], [], []
        for entry in chunked:
            for k, (start, mask, byte_offset, size) in enumerate(entry.pieces):
                buffer = np.empty(size, np.uint8)
                chunk_buffers.append(buffer)
                chunk_offsets.append(byte_offset)
                chunk_sizes.append(size)
                entry.pieces[k] = (start, mask, buffer)
        sizes = np.array(chunk_sizes, dtype=np.uint64)

        fd = os.open(path, os.O_RDONLY)
        try:
            strings_offsets, strings_data = hdf5.read_all_datasets(
                fd,
                large_arrays,
                np.array(large_offsets, dtype=np.uint64),
                np.array(chunk_offsets, dtype=np.uint64),
                sizes,
                np.array([b.ctypes.data for b in chunk_buffers], dtype=np.uint64),
                _balanced_boundaries(sizes, num_threads),
                np.array(vlen_offsets, dtype=np.uint64),
                np.array(vlen_counts, dtype=np.uint64),
                length_size,
                offset_size,
                num_threads,
            )
        finally:
            os.close(fd)

        for entry in chunked:
            flat = entry.array.reshape(-1).view(np.uint8)
            for start, mask, buffer in entry.pieces:
                raw = _unfilter(buffer.tobytes(), entry.filters, mask, entry.itemsize)
                begin = start * entry.itemsize
                end = min(begin + len(raw), flat.size)
                flat[begin:end] = np.frombuffer(raw, np.uint8, end - begin)

        decoded = dict(fallback)
        for group, offsets, data in zip(names, strings_offsets, strings_data):
            raw = data.tobytes()
            decoded[group] = [raw[offsets[k]:offsets[k + 1]].decode("utf-8", "replace") for k in range(offsets.size - 1)]

        columns = {}
        if "obs" in f:
            for name, item in f["obs"].items():
                if isinstance(item, h5py.Group) and "codes" in item and "categories" in item:
                    categories = [c.decode() if isinstance(c, bytes) else str(c) for c in item["categories"][()]]
                    columns[name] = np.array(categories, dtype=object)[item["codes"][()]]

    return H5adMatrix(results["data"], results["indices"], results["indptr"], shape,
                      decoded["obs"], decoded["var"], columns)
