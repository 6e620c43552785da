"""Read plans for read_all_datasets made by the package's read planner, and the file writers the
hdf5 tests and benchmarks share."""

import numpy as np
import h5py

from quorix.io._plan import ReadPlanner, balanced_boundaries, chunk_index


def create_file(path, length_size=8, offset_size=8):
    """An h5py file whose superblock has the given sizes."""
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(offset_size, length_size)
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    return h5py.File(fid)


class ReadPlan:
    """Arguments of one read_all_datasets call over named datasets of an h5py file, as the
    package's ReadPlanner places them.

    large: contiguous datasets read into fresh arrays; chunked: every stored chunk of these
    datasets, from the planner's chunk index, read raw into one buffer per chunk; vlen:
    variable-length string datasets.
    """

    def __init__(self, path, large=(), chunked=(), vlen=(), num_threads=2):
        self.num_threads = num_threads
        with h5py.File(path, "r") as f:
            planner = ReadPlanner(f, str(path), num_threads)
            self.offset_size, self.length_size = planner.offset_size, planner.length_size
            self.large_fixed_arrays, offsets = [], []
            for name in large:
                out = planner.array(f[name]).value
                planned = bool(planner.large_arrays) and planner.large_arrays[-1] is out
                # An empty dataset gives the planner nothing to read; the module still takes it.
                self.large_fixed_arrays.append(out)
                offsets.append(planner.large_offsets[-1] if planned else 0)
            self.large_fixed_file_offsets = np.array(offsets, dtype=np.uint64)
            self.chunk_keys, chunk_offsets, chunk_sizes = [], [], []
            for name in chunked:
                origins, _, stored_at, stored_sizes = chunk_index(f[name])
                self.chunk_keys += [(name, tuple(int(x) for x in origin)) for origin in origins]
                chunk_offsets += stored_at.tolist()
                chunk_sizes += stored_sizes.tolist()
            self.chunk_buffers = [np.empty(size, dtype=np.uint8) for size in chunk_sizes]
            self.chunk_file_offsets = np.array(chunk_offsets, dtype=np.uint64)
            self.chunk_byte_sizes = np.array(chunk_sizes, dtype=np.uint64)
            self.chunk_destinations = self.chunk_buffers
            self.chunk_thread_boundaries = balanced_boundaries(self.chunk_byte_sizes.astype(np.float64), num_threads)
            offsets, counts = [], []
            for name in vlen:
                planned = len(planner.vlen)
                planner.strings(f[name])
                if len(planner.vlen) > planned:
                    offset, count, _ = planner.vlen[-1]
                else:
                    # Empty, or of two axes: the planner leaves it to h5py, the module reads it whole.
                    offset, count = f[name].id.get_offset() or 0, f[name].size
                offsets.append(offset)
                counts.append(count)
            self.vlen_file_offsets = np.array(offsets, dtype=np.uint64)
            self.vlen_num_strings = np.array(counts, dtype=np.uint64)

    def arguments(self, fd):
        return dict(
            fd=fd,
            large_fixed_arrays=self.large_fixed_arrays,
            large_fixed_file_offsets=self.large_fixed_file_offsets,
            chunk_file_offsets=self.chunk_file_offsets,
            chunk_byte_sizes=self.chunk_byte_sizes,
            chunk_destinations=self.chunk_destinations,
            chunk_thread_boundaries=self.chunk_thread_boundaries,
            vlen_file_offsets=self.vlen_file_offsets,
            vlen_num_strings=self.vlen_num_strings,
            length_size=self.length_size,
            offset_size=self.offset_size,
            num_threads=self.num_threads,
        )


def unpack_strings(offsets, data):
    """The byte strings of one result pair, checking the packing on the way."""
    assert offsets.dtype == np.int64 and data.dtype == np.uint8
    # The data holds the strings and nothing else: no leftover bytes of other memory past them.
    assert offsets[0] == 0 and np.all(np.diff(offsets) >= 0) and offsets[-1] == data.size
    raw = data.tobytes()
    return [raw[offsets[k]:offsets[k + 1]] for k in range(offsets.size - 1)]
