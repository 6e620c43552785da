"""Variable-length string datasets read through the global heap, compared with h5py's strings."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from hdf5_plans import ReadPlan, create_file, unpack_strings  # noqa: E402

STRING = h5py.string_dtype("utf-8")


def read_strings(hdf5, path, names, num_threads):
    plan = ReadPlan(path, vlen=names, num_threads=num_threads)
    fd = os.open(path, os.O_RDONLY)
    try:
        offsets, data = hdf5.read_all_datasets(**plan.arguments(fd))
    finally:
        os.close(fd)
    assert len(offsets) == len(data) == len(names)
    return [unpack_strings(o, d) for o, d in zip(offsets, data)]


def h5py_strings(path, name):
    with h5py.File(path, "r") as f:
        return [s.encode() for s in f[name].asstr()[...].reshape(-1)]


DATASETS = {
    "ascii": ["alpha", "", "beta", "gamma delta", "alpha", "", "z"],
    "utf8": ["grüße", "日本語", "", "émoji 🧬", "grüße"],
    "repeated": ["same"] * 500,
    "empty_strings": [""] * 40,
    "none": [],
    "n9999": [f"cell_{i}" for i in range(9999)],
    "n10000": [f"gene-{i:05d}" for i in range(10000)],
    # Long strings push the heap through many collections, some holding a single object.
    "spanning": [("x" * (i % 7000)) + str(i) for i in range(3000)],
}


@pytest.fixture(scope="module", params=[(8, 8), (8, 4), (4, 4), (4, 8)], ids=lambda s: f"o{s[0]}l{s[1]}")
def strings_file(request, tmp_path_factory):
    offset_size, length_size = request.param
    path = tmp_path_factory.mktemp("vlen") / "strings.h5"
    with create_file(path, length_size=length_size, offset_size=offset_size) as f:
        for name, values in DATASETS.items():
            f.create_dataset(name, data=np.array(values, dtype=object), dtype=STRING)
        f.create_dataset("matrix", data=np.array([["a", "bb"], ["", "dddd"]], dtype=object), dtype=STRING)
    return path


@pytest.mark.parametrize("num_threads", [1, 2, 3, 8])
def test_all_datasets_in_one_call_match_h5py(hdf5, strings_file, num_threads):
    names = list(DATASETS) + ["matrix"]
    got = read_strings(hdf5, strings_file, names, num_threads)
    for name, strings in zip(names, got):
        assert strings == h5py_strings(strings_file, name), name


def test_empty_dataset_gives_single_zero_offset(hdf5, strings_file):
    plan = ReadPlan(strings_file, vlen=["none"], num_threads=2)
    fd = os.open(strings_file, os.O_RDONLY)
    try:
        (offsets,), (data,) = hdf5.read_all_datasets(**plan.arguments(fd))
    finally:
        os.close(fd)
    assert offsets.tolist() == [0] and offsets.dtype == np.int64
    assert data.size == 0 and data.dtype == np.uint8


@pytest.mark.parametrize("userblock_size", [512, 4096])
def test_strings_behind_a_user_block(hdf5, tmp_path, userblock_size):
    # Heap addresses count from the superblock, which the user block pushes past byte 0.
    path = tmp_path / "userblock.h5ad"
    with h5py.File(path, "w", userblock_size=userblock_size) as f:
        f.create_dataset("obs/_index", data=np.array(DATASETS["utf8"], dtype=object), dtype=STRING)
        f.create_dataset("var/_index", data=np.array(DATASETS["n10000"], dtype=object), dtype=STRING)
    with open(path, "r+b") as raw:  # what the user block holds must not matter
        raw.write(b"\x89HDF" * (userblock_size // 4))
    names = ["obs/_index", "var/_index"]
    for name, strings in zip(names, read_strings(hdf5, path, names, 2)):
        assert strings == h5py_strings(path, name), name


def test_same_dataset_twice_in_one_call(hdf5, strings_file):
    first, second = read_strings(hdf5, strings_file, ["ascii", "ascii"], 2)
    assert first == second == h5py_strings(strings_file, "ascii")


def stored_references(path, name):
    """The references a dataset stores, as the bytes a decoded chunk of it holds."""
    plan = ReadPlan(path, vlen=[name])
    with h5py.File(path, "r") as f:
        num_bytes = f[name].size * (f.id.get_create_plist().get_sizes()[0] + 8)
    with open(path, "rb") as raw:
        raw.seek(int(plan.vlen_file_offsets[0]))
        return np.frombuffer(raw.read(num_bytes), np.uint8).copy()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_references_from_memory_match_h5py(hdf5, strings_file, num_threads):
    names = ["utf8", "none", "spanning", "n10000"]
    with h5py.File(strings_file, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
    fd = os.open(strings_file, os.O_RDONLY)
    try:
        offsets, data = hdf5.read_string_references(
            fd, [stored_references(strings_file, name) for name in names], length_size, offset_size,
            num_threads)
    finally:
        os.close(fd)
    for name, o, d in zip(names, offsets, data):
        assert unpack_strings(o, d) == h5py_strings(strings_file, name), name


@pytest.mark.parametrize("references, error, message", [
    (None, TypeError, "Argument 'references' must not be None"),
    ([np.zeros(16, np.uint8), [0] * 16], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.zeros(15, np.uint8)], ValueError,
     "references must hold uint8 arrays of whole references (offset_size + 8 bytes each)"),
    ([np.zeros(4, np.int32)], ValueError,
     "references must hold uint8 arrays of whole references (offset_size + 8 bytes each)"),
])
def test_references_refused(hdf5, references, error, message):
    # fd 0 is never read: refused before any read.
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        hdf5.read_string_references(0, references, 8, 8, 2)


def test_decode_strings(hdf5):
    packed = "abc".encode() + "grüße".encode() + b"\xff" + "z".encode()
    offsets = np.array([0, 3, 3, 10, 11, 12], np.int64)
    got = hdf5.decode_strings(offsets, np.frombuffer(packed, np.uint8))
    # Bytes that are not UTF-8 survive as surrogate escapes, as h5py's str reads keep them.
    assert got.dtype == object and got.tolist() == ["abc", "", "grüße", "\udcff", "z"]
    assert hdf5.decode_strings(np.zeros(1, np.int64), np.zeros(0, np.uint8)).shape == (0,)


@pytest.mark.parametrize("offsets, message", [
    ([], "offsets must hold at least one entry"),
    ([0, 2, 1], "offsets must be non-decreasing"),
    ([-1, 2], "offsets must lie between 0 and the size of data"),
    ([0, 5], "offsets must lie between 0 and the size of data"),
])
def test_decode_strings_refuses_offsets_outside_data(hdf5, offsets, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        hdf5.decode_strings(np.array(offsets, np.int64), np.zeros(4, np.uint8))


# ---- damaged heaps: every case runs in its own interpreter, so a crash fails one case only ----

def heap_layout(path, name):
    """Addresses and object indices stored in a dataset's references, and its file offset."""
    plan = ReadPlan(path, vlen=[name])
    ref_size = plan.offset_size + 8
    offset, n = int(plan.vlen_file_offsets[0]), int(plan.vlen_num_strings[0])
    with open(path, "rb") as f:
        f.seek(offset)
        raw = f.read(n * ref_size)
    addresses = [int.from_bytes(raw[k * ref_size + 4:k * ref_size + 4 + plan.offset_size], "little")
                 for k in range(n)]
    indices = [int.from_bytes(raw[k * ref_size + 4 + plan.offset_size:(k + 1) * ref_size], "little")
               for k in range(n)]
    return offset, ref_size, plan.offset_size, addresses, indices


def patch(path, at, value, width):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(int(value).to_bytes(width, "little"))


def heap_objects(path, address):
    """{object index: file position of its header} of the collection at `address` (8-byte lengths)."""
    with open(path, "rb") as f:
        f.seek(address + 8)
        size = int.from_bytes(f.read(8), "little")
        f.seek(address)
        collection = f.read(size)
    objects, position = {}, 16
    while position + 16 <= len(collection):
        index = int.from_bytes(collection[position:position + 2], "little")
        size = int.from_bytes(collection[position + 8:position + 16], "little")
        if index == 0:
            break
        objects[index] = address + position
        position += 16 + size + (-size % 8)
    return objects


def first_object(path, address):
    return min(heap_objects(path, address).values())


DAMAGED_CHILD = r"""
import importlib, json, os, sys
sys.path.insert(0, {tests!r})
from hdf5_plans import ReadPlan, unpack_strings
hdf5 = importlib.import_module("quorix.{level}.hdf5")
plan = ReadPlan({path!r}, vlen={names!r}, num_threads={num_threads})
fd = os.open({path!r}, os.O_RDONLY)
try:
    offsets, data = hdf5.read_all_datasets(**plan.arguments(fd))
    out = {{"strings": [[s.decode("latin-1") for s in unpack_strings(o, d)] for o, d in zip(offsets, data)],
           "sizes": [int(d.size) for d in data]}}
except Exception as error:
    out = {{"error": type(error).__name__, "message": str(error)}}
print(json.dumps(out))
"""


def run_damaged(level, path, names, num_threads=1):
    code = DAMAGED_CHILD.format(tests=os.path.dirname(__file__), level=level, path=str(path),
                                names=list(names), num_threads=num_threads)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


@pytest.fixture
def heap_file(tmp_path):
    """'words' lives in one collection, 'big' spans two (one shared with 'words')."""
    path = tmp_path / "damaged.h5"
    with create_file(path) as f:
        f.create_dataset("words", data=np.array(["one", "two", "three", "four"], dtype=object), dtype=STRING)
        f.create_dataset("big", data=np.array(["y" * 3000 + str(i) for i in range(12)], dtype=object),
                         dtype=STRING)
        f.create_dataset("share", data=np.array(["w" * 3000] + ["x"] * 300, dtype=object), dtype=STRING)
    return path


def test_collection_size_past_end_of_file(level, heap_file):
    _, _, _, addresses, _ = heap_layout(heap_file, "words")
    patch(heap_file, addresses[0] + 8, os.path.getsize(heap_file), 8)
    assert run_damaged(level, heap_file, ["words"]) == {
        "error": "EOFError", "message": "pread() reached unexpected EOF"}


@pytest.mark.parametrize("size", [2**64 - 16, 2**64 - 1, 2**63])
def test_huge_collection_size(level, heap_file, size):
    _, _, _, addresses, _ = heap_layout(heap_file, "words")
    patch(heap_file, addresses[0] + 8, size, 8)
    assert run_damaged(level, heap_file, ["words", "big"], 2)["error"] == "EOFError"


def test_collection_smaller_than_its_header(level, heap_file):
    _, _, _, addresses, _ = heap_layout(heap_file, "words")
    patch(heap_file, addresses[0] + 8, 8, 8)
    assert run_damaged(level, heap_file, ["words"]) == {
        "error": "ValueError", "message": "a global heap collection is smaller than its header"}


@pytest.mark.parametrize("object_size", [2**64 - 16, 2**64 - 1, 2**40])
def test_huge_object_size_stops_the_parse(level, heap_file, object_size):
    _, _, _, addresses, _ = heap_layout(heap_file, "words")
    patch(heap_file, first_object(heap_file, addresses[0]) + 8, object_size, 8)
    result = run_damaged(level, heap_file, ["words"])
    # The first object is unreadable and ends the collection: nothing after it is found.
    assert result["strings"] == [["", "", "", ""]]


def test_free_space_index_early_ends_the_collection(level, heap_file):
    _, _, _, addresses, indices = heap_layout(heap_file, "words")
    patch(heap_file, first_object(heap_file, addresses[0]), 0, 2)
    assert run_damaged(level, heap_file, ["words"])["strings"] == [["", "", "", ""]]


def test_object_missing_from_its_collection_reads_empty(level, heap_file):
    # One share parses 'words' (its collection holds indices 1 to 5), then the collections of
    # 'big' in address order, that same one first. When an object of the later collection loses
    # its index, the element naming it must not get the earlier collection's object of that
    # index: it reads as empty.
    expected = [s.decode() for s in h5py_strings(heap_file, "big")]
    _, _, _, addresses, indices = heap_layout(heap_file, "big")
    later = max(addresses)
    victim = next(k for k in range(len(addresses)) if addresses[k] == later and indices[k] <= 5)
    patch(heap_file, heap_objects(heap_file, later)[indices[victim]], 60000, 2)
    words, big = run_damaged(level, heap_file, ["words", "big"])["strings"]
    assert words == ["one", "two", "three", "four"]
    assert big[victim] == ""
    assert big[:victim] + big[victim + 1:] == expected[:victim] + expected[victim + 1:]


def test_object_index_above_16_bits_is_refused(level, heap_file):
    start, ref_size, offset_size, _, _ = heap_layout(heap_file, "words")
    patch(heap_file, start + ref_size + 4 + offset_size, 65536, 4)
    assert run_damaged(level, heap_file, ["words"]) == {
        "error": "ValueError",
        "message": "a variable-length string refers to a global heap object index above 65535"}


def test_elements_sharing_objects_beyond_the_collection_total(level, heap_file):
    # Every element points at element 0's long object: the strings need more room than the heap.
    start, ref_size, offset_size, addresses, indices = heap_layout(heap_file, "share")
    for k in range(1, len(addresses)):
        patch(heap_file, start + k * ref_size + 4, addresses[0], offset_size)
        patch(heap_file, start + k * ref_size + 4 + offset_size, indices[0], 4)
    result = run_damaged(level, heap_file, ["share"], 2)
    assert result["strings"] == [["w" * 3000] * 301]
    assert result["sizes"][0] == 301 * 3000


@pytest.mark.parametrize("address, error, message", [
    (2**64 - 5, "EOFError", "pread() reached unexpected EOF"),  # its size field would wrap past 2^64
    (2**63 + 8, "OSError", "pread() failed: Invalid argument"),
    (10**9, "EOFError", "pread() reached unexpected EOF"),
])
def test_collection_address_beyond_the_file(level, heap_file, address, error, message):
    start, ref_size, offset_size, _, _ = heap_layout(heap_file, "words")
    patch(heap_file, start + ref_size + 4, address, offset_size)
    assert run_damaged(level, heap_file, ["words"]) == {"error": error, "message": message}


def test_collection_address_zero_reads_empty_without_reading(level, heap_file):
    start, ref_size, offset_size, addresses, _ = heap_layout(heap_file, "words")
    patch(heap_file, start + 2 * ref_size + 4, 0, offset_size)
    assert run_damaged(level, heap_file, ["words"])["strings"] == [["one", "two", "", "four"]]
