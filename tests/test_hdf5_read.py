"""read_all_datasets on contiguous datasets and raw chunks of real h5py files, its argument checks
and its read failures."""

import errno
import os
import re
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from hdf5_plans import ReadPlan, unpack_strings  # noqa: E402

STRING = h5py.string_dtype("utf-8")
EMPTY = np.zeros(0, dtype=np.uint64)


@pytest.fixture
def opened():
    """Opens paths read-only and closes them after the test."""
    fds = []

    def open_(path):
        fds.append(os.open(path, os.O_RDONLY))
        return fds[-1]

    yield open_
    for fd in fds:
        os.close(fd)


CONTIGUOUS = {
    "empty": np.zeros(0, dtype=np.float32),
    "three_bytes": np.array([7, 8, 9], dtype=np.uint8),  # fewer bytes than threads
    "int64": np.arange(-5000, 5000, dtype=np.int64),
    "float32_2d": np.random.default_rng(1).standard_normal((301, 77)).astype(np.float32),
    "uint16": np.arange(12345, dtype=np.uint16),
    "float64_many_mb": np.random.default_rng(2).standard_normal(3_000_001),
}


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("read") / "data.h5"
    rng = np.random.default_rng(3)
    with h5py.File(path, "w") as f:
        for name, values in CONTIGUOUS.items():
            f.create_dataset(name, data=values)
        f.create_dataset("raw", data=rng.integers(0, 1000, (400, 90), dtype=np.int32), chunks=(37, 20))
        f.create_dataset("gzip", data=np.repeat(np.arange(5000, dtype=np.float64), 7), chunks=(999,),
                         compression="gzip")
        # Laid out like an .h5ad file: CSR matrix, obs and var names.
        csr_data = rng.random(20000, dtype=np.float32)
        indptr = np.sort(rng.integers(0, csr_data.size, 1001)).astype(np.int64)
        indptr[0], indptr[-1] = 0, csr_data.size
        f.create_dataset("X/data", data=csr_data)
        f.create_dataset("X/indices", data=rng.integers(0, 3000, csr_data.size, dtype=np.int32))
        f.create_dataset("X/indptr", data=indptr)
        f.create_dataset("obs/_index", data=np.array([f"AAACCTG-{i}" for i in range(1000)], dtype=object),
                         dtype=STRING)
        f.create_dataset("var/_index", data=np.array([f"GENE{i}" for i in range(3000)], dtype=object),
                         dtype=STRING)
        f.create_dataset("layers/counts", data=rng.integers(0, 50, (1000, 30), dtype=np.int32),
                         chunks=(128, 30), compression="gzip")
    return path


def read_chunks(path, keys):
    with h5py.File(path, "r") as f:
        return [f[name].id.read_direct_chunk(offset)[1] for name, offset in keys]


@pytest.mark.parametrize("num_threads", [1, 2, 3, 7])
def test_contiguous_datasets_byte_equal(hdf5, data_file, opened, num_threads):
    plan = ReadPlan(data_file, large=list(CONTIGUOUS), num_threads=num_threads)
    result = hdf5.read_all_datasets(**plan.arguments(opened(data_file)))
    assert result == ([], [])
    for (name, values), got in zip(CONTIGUOUS.items(), plan.large_fixed_arrays):
        assert got.tobytes() == values.tobytes(), name


@pytest.mark.parametrize("num_threads", [1, 2, 5])
def test_raw_chunks_byte_equal_to_read_direct_chunk(hdf5, data_file, opened, num_threads):
    plan = ReadPlan(data_file, chunked=["raw", "gzip"], num_threads=num_threads)
    hdf5.read_all_datasets(**plan.arguments(opened(data_file)))
    expected = read_chunks(data_file, plan.chunk_keys)
    assert len(expected) > num_threads
    assert [b.tobytes() for b in plan.chunk_buffers] == expected


def test_chunks_all_on_one_thread(hdf5, data_file, opened):
    # The caller balances chunks; shares may be empty and need not start at chunk 0.
    plan = ReadPlan(data_file, chunked=["raw"], num_threads=4)
    n = len(plan.chunk_keys)
    plan.chunk_thread_boundaries = np.array([0, 0, n, n, n], dtype=np.uint64)
    hdf5.read_all_datasets(**plan.arguments(opened(data_file)))
    assert [b.tobytes() for b in plan.chunk_buffers] == read_chunks(data_file, plan.chunk_keys)


@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_h5ad_layout_in_one_call(hdf5, data_file, opened, num_threads):
    plan = ReadPlan(data_file, large=["X/data", "X/indices", "X/indptr"], chunked=["layers/counts"],
                    vlen=["obs/_index", "var/_index"], num_threads=num_threads)
    offsets, data = hdf5.read_all_datasets(**plan.arguments(opened(data_file)))
    with h5py.File(data_file, "r") as f:
        for name, got in zip(["X/data", "X/indices", "X/indptr"], plan.large_fixed_arrays):
            np.testing.assert_array_equal(got, f[name][...])
        for i, name in enumerate(["obs/_index", "var/_index"]):
            assert unpack_strings(offsets[i], data[i]) == [s.encode() for s in f[name].asstr()[...]]
    assert [b.tobytes() for b in plan.chunk_buffers] == read_chunks(data_file, plan.chunk_keys)


@pytest.mark.parametrize("large_fixed_arrays", [None, []])
def test_nothing_to_read(hdf5, data_file, opened, large_fixed_arrays):
    result = hdf5.read_all_datasets(opened(data_file), large_fixed_arrays, EMPTY, EMPTY, EMPTY,
                                    large_fixed_arrays, np.zeros(4, dtype=np.uint64), EMPTY, EMPTY, 8, 8, 3)
    assert result == ([], [])


def test_truncated_file_raises_eof(hdf5, data_file, opened, tmp_path):
    truncated = tmp_path / "truncated.h5"
    plan = ReadPlan(data_file, large=["float64_many_mb"], num_threads=2)
    end = int(plan.large_fixed_file_offsets[0]) + plan.large_fixed_arrays[0].nbytes - 1
    truncated.write_bytes(data_file.read_bytes()[:end])
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        hdf5.read_all_datasets(**plan.arguments(opened(truncated)))


@pytest.mark.parametrize("function", ["read_all_datasets", "read_chunks"])
@pytest.mark.parametrize("closed", [True, False], ids=["closed", "never_opened"])
def test_bad_descriptor_raises_ebadf(hdf5, data_file, function, closed):
    # A freshly closed number would be taken again by the call's own socket pair.
    plan = ReadPlan(data_file, large=["int64"], num_threads=2)
    fd = os.open(data_file, os.O_RDONLY) if closed else 999_999
    if closed:
        os.close(fd)
    with pytest.raises(OSError) as error:
        if function == "read_all_datasets":
            hdf5.read_all_datasets(**plan.arguments(fd))
        else:
            hdf5.read_chunks(fd, np.zeros((0, 11), np.uint64), [], np.zeros(3, np.uint64), 2)
    assert type(error.value) is OSError and error.value.errno == errno.EBADF


def bad_request(data_file, **changes):
    plan = ReadPlan(data_file, large=["int64", "uint16"], chunked=["raw"], vlen=["obs/_index"], num_threads=2)
    arguments = plan.arguments(0)
    arguments.update(changes)
    return arguments


U64 = lambda *values: np.array(values, dtype=np.uint64)  # noqa: E731
NON_CONTIGUOUS = np.zeros((10, 10), dtype=np.int64)[:, ::2]
READ_ONLY = np.zeros(100, dtype=np.int64)
READ_ONLY.flags.writeable = False


@pytest.mark.parametrize("changes, error, message", [
    (dict(num_threads=0), ValueError, "num_threads must be at least 1"),
    (dict(length_size=0), ValueError, "length_size must lie between 1 and 8"),
    (dict(length_size=9), ValueError, "length_size must lie between 1 and 8"),
    (dict(offset_size=16), ValueError, "offset_size must lie between 1 and 8"),
    (dict(chunk_thread_boundaries=U64(0, 3)), ValueError,
     "chunk_thread_boundaries must have at least num_threads + 1 entries"),
    (dict(chunk_thread_boundaries=U64(0, 5, 2)), ValueError, "chunk_thread_boundaries must be non-decreasing"),
    (dict(chunk_thread_boundaries=U64(0, 5, 10**6)), ValueError,
     "chunk_thread_boundaries runs past the end of the chunk arrays"),
    (dict(chunk_byte_sizes=U64(1)), ValueError, "chunk_thread_boundaries runs past the end of the chunk arrays"),
    (dict(large_fixed_arrays=[np.zeros(3)]), ValueError,
     "large_fixed_arrays has fewer elements than large_fixed_file_offsets"),
    (dict(large_fixed_arrays=None), TypeError, "'NoneType' object is not subscriptable"),
    (dict(large_fixed_arrays=[np.zeros(3), [1, 2]]), TypeError, "Cannot convert list to numpy.ndarray"),
    (dict(large_fixed_arrays=[None, np.zeros(3)]), AttributeError, "'NoneType' object has no attribute 'nbytes'"),
    (dict(large_fixed_arrays=[np.zeros(3), NON_CONTIGUOUS]), ValueError, "ndarray is not C-contiguous"),
    (dict(large_fixed_arrays=[READ_ONLY, np.zeros(3)]), ValueError, "buffer source array is read-only"),
    (dict(large_fixed_arrays=[np.zeros(3), np.array([None] * 3)]), ValueError,
     "large_fixed_arrays must not hold arrays of Python objects"),
    (dict(large_fixed_arrays=(np.zeros(3), np.zeros(3))), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"),
    (dict(chunk_destinations=[np.zeros(1, np.uint8)] * 100), ValueError,
     "a chunk destination array has fewer bytes than its chunk"),
    (dict(chunk_destinations=[np.zeros(1 << 16, np.uint8)] * 2), ValueError,
     "chunk_thread_boundaries runs past the end of the chunk arrays"),
    (dict(vlen_num_strings=EMPTY), ValueError, "vlen_num_strings has fewer entries than vlen_file_offsets"),
    (dict(vlen_num_strings=U64(2**32)), ValueError,
     "a variable-length string dataset must hold fewer than 2**32 strings"),
])
def test_refused_before_any_read(hdf5, data_file, changes, error, message):
    # fd 0 is never read: a request that passed its checks would fail or block on it instead.
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        hdf5.read_all_datasets(**bad_request(data_file, **changes))


def test_read_only_offsets_refused(hdf5, data_file):
    offsets = U64(0, 0)
    offsets.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        hdf5.read_all_datasets(**bad_request(data_file, large_fixed_file_offsets=offsets))


def test_shares_read_once_whatever_team_is_granted(level, data_file):
    # The runtime grants one thread to a request for 5: every share is still read, once.
    code = f"""
import importlib, os, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np, h5py
from hdf5_plans import ReadPlan, unpack_strings
hdf5 = importlib.import_module("quorix.{level}.hdf5")
path = {str(data_file)!r}
plan = ReadPlan(path, large=["float32_2d", "int64"], chunked=["raw"], vlen=["var/_index"], num_threads=5)
offsets, data = hdf5.read_all_datasets(**plan.arguments(os.open(path, os.O_RDONLY)))
with h5py.File(path) as f:
    assert plan.large_fixed_arrays[0].tobytes() == f["float32_2d"][...].tobytes()
    assert plan.large_fixed_arrays[1].tobytes() == f["int64"][...].tobytes()
    assert [b.tobytes() for b in plan.chunk_buffers] == [
        f[n].id.read_direct_chunk(o)[1] for n, o in plan.chunk_keys]
    assert unpack_strings(offsets[0], data[0]) == [s.encode() for s in f["var/_index"].asstr()[...]]
print("ok")
"""
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-3000:]
