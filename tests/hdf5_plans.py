"""Read plans for read_all_datasets built from h5py's low-level metadata, and the file writers
the hdf5 tests and benchmarks share."""

import numpy as np
import h5py


def superblock_sizes(path):
    """(offset_size, length_size) of the file's superblock."""
    with h5py.File(path, "r") as f:
        return f.id.get_create_plist().get_sizes()


def create_file(path, length_size=8, offset_size=8):
    """An h5py file whose superblock has the given sizes."""
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(offset_size, length_size)
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    return h5py.File(fid)


def chunk_boundaries(num_chunks, num_threads):
    return np.array([t * num_chunks // num_threads for t in range(num_threads + 1)], dtype=np.uint64)


class ReadPlan:
    """Arguments of one read_all_datasets call over named datasets of an h5py file.

    large: contiguous datasets read into fresh arrays; chunked: every stored chunk of these
    datasets, read into one buffer per chunk; vlen: variable-length string datasets.
    """

    def __init__(self, path, large=(), chunked=(), vlen=(), num_threads=2):
        self.offset_size, self.length_size = superblock_sizes(path)
        self.num_threads = num_threads
        with h5py.File(path, "r") as f:
            self.large_fixed_arrays = [np.empty(f[n].shape, dtype=f[n].dtype) for n in large]
            offsets = [f[n].id.get_offset() for n in large]
            self.large_fixed_file_offsets = np.array(
                [0 if o is None else o for o in offsets], dtype=np.uint64)
            self.chunk_keys, infos = [], []
            for n in chunked:
                d = f[n].id
                for i in range(d.get_num_chunks()):
                    info = d.get_chunk_info(i)
                    self.chunk_keys.append((n, info.chunk_offset))
                    infos.append(info)
            self.chunk_buffers = [np.empty(info.size, dtype=np.uint8) for info in infos]
            self.chunk_file_offsets = np.array([i.byte_offset for i in infos], dtype=np.uint64)
            self.chunk_byte_sizes = np.array([i.size for i in infos], dtype=np.uint64)
            self.chunk_destinations = self.chunk_buffers
            self.chunk_thread_boundaries = chunk_boundaries(len(infos), num_threads)
            vlen_offsets = [f[n].id.get_offset() for n in vlen]
            self.vlen_file_offsets = np.array(
                [0 if o is None else o for o in vlen_offsets], dtype=np.uint64)
            self.vlen_num_strings = np.array([f[n].size for n in vlen], dtype=np.uint64)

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
