"""The C-level export table of matkit: its entries and tags, row partitioning and bin_count_nogil."""

import ctypes
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from capi import C_TYPES, ArrayView, RowRange, pointer, routine, tag

U32 = ctypes.c_uint32

ROW_RANGE = "row_range {unsigned int start; unsigned int end;}"
STATE = "unsigned long long *"
HEAP = "unsigned int *, float *, unsigned int"
EXPECTED_TABLE = {
    "norm": "float (array_view<const float>)",
    "random_normal": f"float ({STATE})",
    "random_uniform": f"float ({STATE})",
    "get_thread_offset[int]": f"{ROW_RANGE} (array_view<const int>, unsigned int, unsigned int)",
    "get_thread_offset[long long]": f"{ROW_RANGE} (array_view<const long long>, unsigned int, unsigned int)",
    "srand": "unsigned long long (unsigned long long)",
    "rand": f"unsigned int ({STATE})",
    "randint": f"unsigned int (unsigned int, {STATE})",
    **{f"bin_count_nogil[{t}]": f"void (array_view<const {t}>, array_view<unsigned int>, unsigned int)"
       for t in ["int", "unsigned int", "long long", "unsigned long long"]},
    "get_thread_offsets[int]": "void (array_view<const int>, unsigned int *, unsigned int)",
    "get_thread_offsets[long long]": "void (array_view<const long long>, unsigned int *, unsigned int)",
    "sgemm": "void (char, char, int, int, int, float, const float *, int, const float *, int, float, float *, int)",
    "sgemv": "void (char, int, int, float, const float *, int, const float *, int, float, float *, int)",
    "partial_distances": "void (const float *, const float *, const float *, float *, unsigned int, unsigned int, "
                         "unsigned int, unsigned int)",
    "max_heap_pop": f"void ({HEAP})",
    "max_heap_sort": f"void ({HEAP})",
    "min_heap_pop": f"void ({HEAP})",
    "min_heap_sort": f"void ({HEAP})",
    "max_heap_replace_top": "void (unsigned int *, float *, unsigned int, float, unsigned int)",
    "min_heap_replace_top": "void (unsigned int *, float *, unsigned int, float, unsigned int)",
}


def test_table_entries_and_tags(matkit):
    table = matkit.__quorix_capi__
    assert list(table) == list(EXPECTED_TABLE)
    assert {key: tag(matkit, key) for key in table} == EXPECTED_TABLE


# ---- row partitioning ----

def partition(matkit, indptr, num_threads):
    """(get_thread_offset for every thread, get_thread_offsets) of one indptr."""
    key = C_TYPES[indptr.dtype.type]
    one = routine(matkit, f"get_thread_offset[{key}]", RowRange, ArrayView, U32, U32)
    every = routine(matkit, f"get_thread_offsets[{key}]", None, ArrayView, ctypes.POINTER(U32), U32)
    ranges = [(r.start, r.end) for r in (one(ArrayView.of(indptr), t, num_threads) for t in range(num_threads))]
    offsets = np.full(num_threads + 1, 12345, np.uint32)
    every(ArrayView.of(indptr), pointer(offsets, U32), num_threads)
    return ranges, offsets.tolist()


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("indptr, num_threads, expected", [
    ([0, 2, 4, 6, 8], 2, [0, 2, 4]),
    ([0, 100, 101, 102], 2, [0, 1, 3]),   # one heavy row: thread 1 starts at the first row at or past 51
    ([0, 1, 1, 2], 3, [0, 0, 0, 3]),      # fewer entries than threads: the last thread takes every row
    ([0, 5, 9], 1, [0, 2]),
    ([0], 3, [0, 0, 0, 0]),
])
def test_partition_cases(matkit, index_type, indptr, num_threads, expected):
    ranges, offsets = partition(matkit, np.array(indptr, index_type), num_threads)
    assert offsets == expected
    assert ranges == list(zip(expected[:-1], expected[1:]))


def reference_offsets(indptr, num_threads):
    n = len(indptr) - 1
    per = int(indptr[-1]) // num_threads
    return [0] + [min(int(np.searchsorted(indptr, t * per, side="left")), n) for t in range(1, num_threads)] + [n]


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_partition_matches_reference(matkit, index_type):
    rng = np.random.default_rng(3)
    for _ in range(40):
        lengths = np.where(rng.random(rng.integers(1, 60)) < 0.1, rng.integers(0, 500), rng.integers(0, 4))
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
        num_threads = int(rng.integers(1, 12))
        ranges, offsets = partition(matkit, indptr, num_threads)
        assert offsets == reference_offsets(indptr, num_threads)
        assert ranges == list(zip(offsets[:-1], offsets[1:]))


# ---- bin_count_nogil ----

def bin_count_nogil(matkit, dtype, hold_lock=False):
    return routine(matkit, f"bin_count_nogil[{C_TYPES[dtype]}]", None, ArrayView, ArrayView, U32,
                   hold_lock=hold_lock)


@pytest.mark.parametrize("dtype", list(C_TYPES))
@pytest.mark.parametrize("hold_lock", [False, True])
def test_bin_count_nogil_matches_numpy(matkit, dtype, hold_lock):
    count = bin_count_nogil(matkit, dtype, hold_lock)
    rng = np.random.default_rng(5)
    for n, num_bins in [(0, 4), (1, 3), (5, 5), (10_007, 37), (3000, 4000)]:
        labels = rng.integers(0, num_bins, n).astype(dtype)
        expected = np.bincount(labels, minlength=num_bins)
        for num_threads in [0, 1, 2, 3, 64]:
            counts = np.full(num_bins, 7, np.uint32)  # stale contents must vanish
            count(ArrayView.of(labels), ArrayView.of(counts), num_threads)
            np.testing.assert_array_equal(counts, expected)


def test_bin_count_nogil_reports_allocation_failure(matkit, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    count = bin_count_nogil(matkit, np.int32, hold_lock=True)
    labels = np.zeros(4, np.int32)
    counts = np.full(4, 7, np.uint32)
    # An extent no private table can have: the allocation fails before any bin is touched.
    huge = ArrayView(counts.ctypes.data, (ctypes.c_int64 * 2)(1 << 61, 1))
    count(ArrayView.of(labels), huge, 2)
    assert counts.tolist() == [7, 7, 7, 7]
    assert len(reported) == 1
    assert isinstance(reported[0].exc_value, MemoryError)
    assert reported[0].object == f"{matkit.__name__}.bin_count_nogil"


def test_results_do_not_depend_on_the_granted_team(level):
    # A runtime that grants one thread whatever is asked: every share must still be counted.
    script = f"""
        import numpy as np, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from capi import ArrayView, routine
        import ctypes
        import quorix.{level}.matkit as matkit
        labels = np.arange(1000, dtype=np.int64) % 7
        counts = np.zeros(7, np.uint32)
        routine(matkit, "bin_count_nogil[long long]", None, ArrayView, ArrayView, ctypes.c_uint32)(
            ArrayView.of(labels), ArrayView.of(counts), 4)
        flags = np.zeros(3, bool)
        matkit.get_count_at_least_threshold_csr(np.ones(6, np.float32), np.array([0, 1, 3, 6]), 2, flags, 3)
        sums = np.zeros(7, np.float64)
        matkit.weighted_bin_count(labels, np.ones(1000), sums, 4)
        print(counts.tolist(), flags.tolist(), sums.tolist())
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            env={**os.environ, "OMP_THREAD_LIMIT": "1"}, timeout=120)
    expected = np.bincount(np.arange(1000) % 7).tolist()
    assert result.stdout.strip() == f"{expected} [False, True, True] {[float(c) for c in expected]}", result.stderr


# ---- both levels ----

def test_levels_give_identical_results():
    import importlib

    from conftest import RUNNABLE
    if len(RUNNABLE) < 2:
        pytest.skip("this CPU runs one level only")
    results = []
    for level in ["x86_64_v3", "x86_64_v4"]:
        matkit = importlib.import_module(f"quorix.{level}.matkit")
        rng = np.random.default_rng(9)
        x = rng.standard_normal(4097).astype(np.float32)
        norm = routine(matkit, "norm", ctypes.c_float, ArrayView)(ArrayView.of(x))
        state = ctypes.c_uint64(12345)
        normal = [routine(matkit, "random_normal", ctypes.c_float, ctypes.POINTER(ctypes.c_uint64))(state)
                  for _ in range(1000)]
        labels = rng.integers(0, 17, 100_003).astype(np.int64)
        weights = rng.standard_normal(100_003).astype(np.float32)
        sums = np.empty(17, np.float32)
        matkit.weighted_bin_count(labels, weights, sums, 3)
        indptr = np.arange(0, 100_003, 101, dtype=np.int64)
        flags = np.empty(len(indptr) - 1, bool)
        matkit.get_count_at_least_threshold_csr(weights, indptr, 1, flags, 2)
        results.append((norm, normal, sums.tobytes(), flags.tobytes()))
    assert results[0] == results[1]
