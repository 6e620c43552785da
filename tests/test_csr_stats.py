"""Per-row statistics of CSR and dense matrices against NumPy, for every variant and team size."""

import re

import numpy as np
import pytest

INDEX_TYPES = [np.int32, np.int64]
NUMERIC_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
THREADS = [0, 1, 2, 3, 64]  # 64: more threads than rows


def random_indptr(rng, num_rows, index_type):
    # Mostly short rows and a few long ones, so that entry-balanced shares differ from row blocks.
    lengths = np.where(rng.random(num_rows) < 0.05, rng.integers(50, 400, num_rows), rng.integers(0, 5, num_rows))
    return np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_row_counts_match_numpy(matkit, index_type, num_threads):
    rng = np.random.default_rng(1)
    for num_rows in [0, 1, 2, 7, 5000]:
        indptr = random_indptr(rng, num_rows, index_type)
        nnz = np.full(num_rows, 99, np.uint32)
        assert matkit.getnnz_csr(indptr, nnz, num_threads) is None
        np.testing.assert_array_equal(nnz, np.diff(indptr))
        for threshold in [0, 3, 100]:
            flags = np.full(num_rows, True)
            matkit.getnnz_at_least_threshold_csr(indptr, threshold, flags, num_threads)
            np.testing.assert_array_equal(flags, np.diff(indptr) >= threshold)


def test_row_count_cases(matkit):
    indptr = np.array([0, 2, 2, 5], np.int32)
    nnz = np.zeros(3, np.uint32)
    matkit.getnnz_csr(indptr, nnz, 2)
    assert nnz.tolist() == [2, 0, 3]
    for flag_type in [bool, np.int8, np.uint8]:
        flags = np.full(3, 7, flag_type)
        matkit.getnnz_at_least_threshold_csr(indptr, 2, flags, 2)
        assert flags.tolist() == [1, 0, 1]
    # The output's length alone bounds the work: a longer indptr is fine.
    short = np.zeros(2, np.uint32)
    matkit.getnnz_csr(indptr, short, 2)
    assert short.tolist() == [2, 0]
    # 64-bit differences keep their low 32 bits.
    matkit.getnnz_csr(np.array([0, 2**32 + 5], np.int64), short[:1], 1)
    assert short[0] == 5
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        matkit.getnnz_at_least_threshold_csr(indptr, 2, np.zeros(3, np.int32), 1)


def row_sums(data, indptr):
    """Row sums in the data type, one value after another (wrapping for integers)."""
    sums = np.zeros(len(indptr) - 1, data.dtype)
    with np.errstate(over="ignore"):
        for i in range(len(indptr) - 1):
            total = data.dtype.type(0)
            for value in data[indptr[i]:indptr[i + 1]]:
                total = total + value
            sums[i] = total
    return sums


@pytest.mark.parametrize("data_type", NUMERIC_TYPES)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_count_at_least_threshold_matches_row_sums(matkit, data_type, index_type):
    rng = np.random.default_rng(2)
    indptr = random_indptr(rng, 300, index_type)
    if np.dtype(data_type).kind == "f":
        data = (rng.standard_normal(indptr[-1]) * 10.0 ** rng.integers(-3, 4, indptr[-1]) + 2).astype(data_type)
    else:
        data = rng.integers(0, 40, indptr[-1]).astype(data_type)
    sums = row_sums(data, indptr)
    for threshold in [0, 1, 50, 300]:
        expected = sums >= data.dtype.type(threshold)
        for num_threads in THREADS:
            flags = np.full(300, True)
            matkit.get_count_at_least_threshold_csr(data, indptr, threshold, flags, num_threads)
            np.testing.assert_array_equal(flags, expected)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_count_at_least_threshold_cases(matkit, num_threads):
    indptr = np.array([0, 2, 2, 5], np.int64)
    flags = np.zeros(3, bool)
    data = np.array([0.5, 0.5, 3, 1, 1], np.float32)
    matkit.get_count_at_least_threshold_csr(data, indptr, 1, flags, num_threads)
    assert flags.tolist() == [True, False, True]
    matkit.get_count_at_least_threshold_csr(data, indptr, 0, flags, num_threads)
    assert flags.tolist() == [True, True, True]  # an empty row sums to 0
    # For "int" data a threshold of 2**31 reads as negative; "long long" compares exactly.
    matkit.get_count_at_least_threshold_csr(np.array([5, 5, 3, 1, 1], np.int32), indptr, 2**31, flags, num_threads)
    assert flags.tolist() == [True, True, True]
    big = np.array([2**30, 2**30, 3, 1, 1], np.int64)
    matkit.get_count_at_least_threshold_csr(big, indptr, 2**31, flags, num_threads)
    assert flags.tolist() == [True, False, False]
    # Integer sums wrap in the data type; a NaN sum never passes.
    matkit.get_count_at_least_threshold_csr(np.array([2**32 - 1, 2, 0, 0, 7], np.uint32), indptr, 2, flags,
                                            num_threads)
    assert flags.tolist() == [False, False, True]
    matkit.get_count_at_least_threshold_csr(np.array([np.nan, 1, 0, 0, 7]), indptr, 0, flags, num_threads)
    assert flags.tolist() == [False, True, True]
    with pytest.raises(OverflowError, match=re.escape("can't convert negative value to unsigned int")):
        matkit.get_count_at_least_threshold_csr(data, indptr, -1, flags, num_threads)


@pytest.mark.parametrize("value_type", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("num_threads", THREADS)
def test_greater_than_or_equal(matkit, value_type, num_threads):
    rng = np.random.default_rng(3)
    info = np.iinfo(value_type)
    values = rng.integers(info.min, info.max, 1001, dtype=value_type, endpoint=True)
    for threshold in [info.min, 0, int(values[17]), info.max]:
        flags = np.full(1001, True)
        matkit.greater_than_or_equal(values, threshold, flags, num_threads)
        np.testing.assert_array_equal(flags, values >= value_type(threshold))
    flags = np.zeros(3, bool)
    matkit.greater_than_or_equal(np.array([-1, 0, 5], value_type) if info.min < 0 else
                                 np.array([info.max, 0, 5], value_type), 0, flags, num_threads)
    assert flags.tolist() == ([False, True, True] if info.min < 0 else [True, True, True])


def test_empty_output_does_nothing(matkit):
    for num_threads in [0, 1, 5]:
        matkit.getnnz_csr(np.zeros(0, np.int32), np.zeros(0, np.uint32), num_threads)
        matkit.greater_than_or_equal(np.zeros(0, np.int64), 1, np.zeros(0, bool), num_threads)
        matkit.get_count_at_least_threshold_csr(np.zeros(0), np.zeros(1, np.int32), 1, np.zeros(0, bool),
                                                num_threads)


@pytest.mark.parametrize("matrix, expected", [
    ([[0, 1], [0, 2]], True),
    ([[1, 0], [0, 1]], False),
    ([[1, 2], [3, 0]], False),
    ([[1, 2, 0], [3, 4, 0]], True),
    (np.zeros((0, 3)), True),
    (np.zeros((3, 0)), False),
])
@pytest.mark.parametrize("value_type", NUMERIC_TYPES)
def test_has_all_zero_columns(matkit, matrix, expected, value_type):
    assert matkit.has_all_zero_columns(np.array(matrix, value_type)) is expected


def test_has_all_zero_columns_with_floating_zeros(matkit):
    for value_type in [np.float32, np.float64]:
        assert matkit.has_all_zero_columns(np.array([[np.nan, 1], [0, 2]], value_type)) is True
        assert matkit.has_all_zero_columns(np.array([[-0.0, 1], [0, 2]], value_type)) is True
        assert matkit.has_all_zero_columns(np.array([[np.inf, 1], [0, 2]], value_type)) is False
    with pytest.raises(ValueError):
        matkit.has_all_zero_columns(np.zeros((3, 2)).T)


INT_TYPES = ["int", "unsigned int", "long long", "unsigned long long"]
ALL_TYPES = INT_TYPES + ["float", "double"]
INDEX_NAMES = ["int", "long long"]


@pytest.mark.parametrize("name, expected", [
    ("bin_count", [f"bin_count[const {t}[::1]]" for t in INT_TYPES]),
    ("weighted_bin_count", [f"weighted_bin_count[const {i}[::1],const {w}[::1],{w}[::1]]"
                            for i in INT_TYPES for w in ALL_TYPES]),
    ("getnnz_csr", [f"getnnz_csr[const {i}[::1]]" for i in INDEX_NAMES]),
    ("getnnz_at_least_threshold_csr", [f"getnnz_at_least_threshold_csr[const {i}[::1],{i}]" for i in INDEX_NAMES]),
    ("get_count_at_least_threshold_csr", [f"get_count_at_least_threshold_csr[const {d}[::1],const {i}[::1]]"
                                          for d in ALL_TYPES for i in INDEX_NAMES]),
    ("greater_than_or_equal", [f"greater_than_or_equal[const {t}[::1],{t}]" for t in INT_TYPES]),
    ("has_all_zero_columns", [f"has_all_zero_columns[const {t}[:, ::1]]" for t in ALL_TYPES]),
    ("csr_hstack", [f"csr_hstack[const {i}[::1],{d}[::1],{i}[::1],{i}[::1]]"
                    for i in INDEX_NAMES for d in ["unsigned int", "unsigned long long"]]),
])
def test_signature_strings(matkit, name, expected):
    assert [repr(v) for v in getattr(matkit, name).__signatures__.values()] == [f"<function {e}>" for e in expected]
