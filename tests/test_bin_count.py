"""bin_count and weighted_bin_count against np.bincount, for every variant and team size."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import SANITIZED

LABEL_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WEIGHT_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
THREADS = [0, 1, 2, 3, 64]  # 64: more threads than some inputs have labels


@pytest.mark.parametrize("label_type", LABEL_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_bin_count_matches_numpy(matkit, label_type, num_threads):
    rng = np.random.default_rng(1)
    for n, num_bins in [(0, 3), (1, 1), (5, 5), (63, 10), (20_011, 300)]:
        labels = rng.integers(0, num_bins, n).astype(label_type)
        counts = np.full(num_bins, 7, np.uint32)  # stale contents must vanish
        assert matkit.bin_count(labels, counts, num_threads) is None
        np.testing.assert_array_equal(counts, np.bincount(labels, minlength=num_bins))


def test_bin_count_small_case(matkit):
    for num_threads in [0, 1, 4, 5, 6, 100]:
        counts = np.full(5, 9, np.uint32)
        matkit.bin_count(np.array([0, 2, 2, 1, 2], np.int64), counts, num_threads)
        assert counts.tolist() == [1, 1, 3, 0, 0]


@pytest.mark.parametrize("label_type", LABEL_TYPES)
@pytest.mark.parametrize("weight_type", WEIGHT_TYPES)
def test_weighted_bin_count_matches_numpy(matkit, label_type, weight_type):
    rng = np.random.default_rng(2)
    n, num_bins = 10_007, 50
    labels = rng.integers(0, num_bins, n).astype(label_type)
    if np.dtype(weight_type).kind == "f":
        weights = rng.integers(-8, 8, n).astype(weight_type) / 4  # exact in any order
    else:
        info = np.iinfo(weight_type)
        weights = rng.integers(info.min, info.max, n, dtype=weight_type, endpoint=True)  # sums wrap
    expected = np.zeros(num_bins, weight_type)
    with np.errstate(over="ignore"):
        np.add.at(expected, labels.astype(np.intp), weights)
    for num_threads in THREADS:
        counts = np.full(num_bins, 3, weight_type)
        matkit.weighted_bin_count(labels, weights, counts, num_threads)
        np.testing.assert_array_equal(counts, expected)


def test_weighted_small_case(matkit):
    counts = np.zeros(2)
    matkit.weighted_bin_count(np.array([1, 1, 0], np.int32), np.array([0.5, 0.25, 2.0]), counts, 2)
    assert counts.tolist() == [2.0, 0.75]


def merged_in_share_order(labels, weights, num_bins, shares):
    """The documented order: share after share in index order, the last share first in the bins."""
    chunk = -(-len(labels) // shares)
    partial = [np.zeros(num_bins, weights.dtype) for _ in range(shares)]
    for share in range(shares):
        for i in range(share * chunk, min((share + 1) * chunk, len(labels))):
            partial[share][labels[i]] += weights[i]
    result = partial[-1]
    for share in range(shares - 1):
        result = result + partial[share]
    return result


def test_float_sums_follow_the_share_order(matkit):
    rng = np.random.default_rng(3)
    labels = rng.integers(0, 4, 3001).astype(np.int32)
    weights = (rng.standard_normal(3001) * 10.0 ** rng.integers(-6, 6, 3001)).astype(np.float32)
    for num_threads in [1, 2, 3, 7]:
        counts = np.empty(4, np.float32)
        matkit.weighted_bin_count(labels, weights, counts, num_threads)
        np.testing.assert_array_equal(counts, merged_in_share_order(labels, weights, 4, num_threads))
        again = np.empty(4, np.float32)
        matkit.weighted_bin_count(labels, weights, again, num_threads)
        np.testing.assert_array_equal(again, counts)


def test_variant_choice_and_argument_errors(matkit):
    with pytest.raises(TypeError, match="No matching signature found"):
        matkit.bin_count(np.zeros(3, np.float32), np.zeros(3, np.uint32), 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        matkit.bin_count["long long"](np.zeros(3, np.int32), np.zeros(3, np.uint32), 1)
    with pytest.raises(TypeError, match="Function is not fused"):
        matkit.bin_count["int"]["int"]
    assert matkit.weighted_bin_count["unsigned long long", "double"].__name__ == "weighted_bin_count"
    assert sorted(matkit.weighted_bin_count.__signatures__) == sorted(
        f"{l}|{w}" for l in ["int", "unsigned int", "long long", "unsigned long long"]
        for w in ["int", "unsigned int", "long long", "unsigned long long", "float", "double"])
    read_only = np.zeros(3, np.uint32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        matkit.bin_count(np.zeros(2, np.int32), read_only, 1)
    labels = np.zeros(2, np.int32)
    labels.flags.writeable = False
    matkit.bin_count(labels, np.zeros(1, np.uint32), 2)  # a read-only input is fine
    with pytest.raises(OverflowError, match=re.escape("can't convert negative value to unsigned int")):
        matkit.bin_count(labels, np.zeros(1, np.uint32), -1)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves address space beyond any limit")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one usable CPU counts without private tables")
def test_private_tables_that_cannot_exist_raise_memory_error_first(level):
    # Under an address-space limit just above what the process uses, the private table of 2**26
    # bins (256 MiB) cannot be allocated; nothing may be written.
    code = f"""if True:
        import importlib, resource
        import numpy as np
        matkit = importlib.import_module("quorix.{level}.matkit")
        counts = np.zeros(1 << 26, np.uint32)
        counts[:3] = 7
        matkit.bin_count(np.zeros(2, np.int32), np.zeros(1, np.uint32), 2)  # the thread team exists now
        with open("/proc/self/status") as status:
            used = int(status.read().split("VmSize:")[1].split()[0]) << 10
        resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
        try:
            matkit.bin_count(np.zeros(4096, np.int32), counts, 2)
        except MemoryError:
            print(counts[:4].tolist())
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "[7, 7, 7, 0]", result.stderr


def test_no_reference_leaks(matkit):
    labels, counts = np.zeros(10, np.int64), np.zeros(2, np.uint32)
    before = sys.getrefcount(labels), sys.getrefcount(counts)
    for _ in range(100):
        matkit.bin_count(labels, counts, 2)
        matkit.weighted_bin_count(labels, np.ones(10), np.zeros(2), 2)
    assert (sys.getrefcount(labels), sys.getrefcount(counts)) == before


def test_huge_thread_counts_are_capped_not_fatal(matkit):
    labels = np.arange(200_000, dtype=np.int32) % 7
    counts = np.zeros(7, np.uint32)
    matkit.bin_count(labels, counts, 100_000)
    np.testing.assert_array_equal(counts, np.bincount(labels))
