"""Parallel gathers of elements and rows against NumPy, for every variant and team size."""

import numpy as np
import pytest

VALUE_TYPES = [np.uint32, np.uint64]
INDEX_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
THREADS = [0, 1, 2, 64]  # 64: more threads than rows


@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_gathers_match_numpy(matkit, value_type, index_type, num_threads):
    rng = np.random.default_rng(7)
    source = rng.integers(0, np.iinfo(value_type).max, size=(50, 3), dtype=value_type, endpoint=True)
    indices = rng.integers(0, 50, size=37).astype(index_type)

    out = np.zeros(37, value_type)
    matkit.parallel_subset_1d_native(source[:, 0].copy(), indices, out, num_threads)
    np.testing.assert_array_equal(out, source[:, 0][indices])

    rows = np.zeros((37, 3), value_type)
    assert matkit.parallel_subset_2d_native(source, indices, rows, num_threads) is None
    np.testing.assert_array_equal(rows, source[indices])


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_small_cases(matkit, num_threads):
    out = np.zeros(3, np.uint32)
    matkit.parallel_subset_1d_native(np.array([10, 20, 30], np.uint32), np.array([2, 0, 2]), out, num_threads)
    assert out.tolist() == [30, 10, 30]

    # A wider output keeps its extra columns.
    rows = np.full((2, 3), 9, np.uint64)
    source = np.array([[1, 2], [3, 4], [5, 6]], np.uint64)
    matkit.parallel_subset_2d_native(source, np.array([1, 1], np.int32), rows, num_threads)
    assert rows.tolist() == [[3, 4, 9], [3, 4, 9]]

    # Empty indices touch nothing.
    untouched = np.full(2, 5, np.uint32)
    matkit.parallel_subset_1d_native(np.array([1], np.uint32), np.array([], np.int64), untouched, num_threads)
    assert untouched.tolist() == [5, 5]


def test_wide_indices_are_taken_whole(matkit):
    # An index of 2**32 + 1 is past the end, not element 1.
    out = np.zeros(2, np.uint32)
    with pytest.raises(ValueError, match="^index 4294967297 at indices\\[0\\] is out of bounds for input_arr with size 3$"):
        matkit.parallel_subset_1d_native(np.array([10, 20, 30], np.uint32), np.array([2**32 + 1, 2], np.uint64), out, 2)


def test_huge_thread_counts_are_capped_not_fatal(matkit):
    out = np.zeros(3, np.uint32)
    matkit.parallel_subset_1d_native(np.array([10, 20, 30], np.uint32), np.array([2, 0, 1]), out, 2**32 - 1)
    assert out.tolist() == [30, 10, 20]
