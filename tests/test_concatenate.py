"""Parallel concatenation of dense arrays and of CSR row offsets."""

import re

import numpy as np
import pytest

THREADS = [1, 2, 3, 64]


@pytest.mark.parametrize("num_threads", THREADS)
def test_dense_matches_numpy(matkit, num_threads):
    rng = np.random.default_rng(3)
    cases = [
        [np.array([[1, 2], [3, 4]]), np.array([[5, 6]])],
        [np.arange(100, dtype=np.int8), np.arange(30, dtype=np.int8)],
        # Uneven spreads: empty arrays, a big one among many small ones, odd byte counts.
        [rng.random(n).astype(np.float32) for n in (0, 1, 17, 5000, 0, 3, 100_003)],
        [rng.integers(0, 9, size=(n, 3), dtype=np.uint16) for n in (7, 0, 2000, 1)],
    ]
    for arrays in cases:
        result = matkit.concatenate_dense(arrays, num_threads)
        expected = np.concatenate(arrays)
        assert result.dtype == expected.dtype and result.shape == expected.shape
        np.testing.assert_array_equal(result, expected)


def test_dense_output_keeps_the_dtype_and_copies_bytes(matkit):
    arrays = [np.array([1.5], np.float32), np.array([np.nan], np.float32)]
    result = matkit.concatenate_dense(arrays, 2)
    assert result.dtype == np.float32
    assert result.tobytes() == arrays[0].tobytes() + arrays[1].tobytes()


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("function, dtype", [("concatenate_indptrs_int32", np.int32),
                                             ("concatenate_indptrs_int64", np.int64)])
def test_indptrs_shift_by_earlier_entry_counts(matkit, function, dtype, num_threads):
    concatenate = getattr(matkit, function)
    result = concatenate([np.array([0, 2, 5], dtype), np.array([0], dtype), np.array([0, 1, 1, 4], dtype)], num_threads)
    assert result.dtype == dtype and result.tolist() == [0, 2, 5, 6, 6, 9]

    rng = np.random.default_rng(5)
    indptrs = [np.concatenate([[0], np.cumsum(rng.integers(0, 5, size=n))]).astype(dtype)
               for n in (0, 3, 4000, 1, 777)]
    nnz = np.cumsum([0] + [p[-1] for p in indptrs[:-1]])
    expected = np.concatenate([[0]] + [p[1:] + shift for p, shift in zip(indptrs, nnz)])
    np.testing.assert_array_equal(concatenate(indptrs, num_threads), expected)
    np.testing.assert_array_equal(concatenate(indptrs[1:2], num_threads), indptrs[1])


def test_joined_offsets_must_fit_the_index_type(matkit):
    half = np.array([0, 2**31 - 1], np.int32)
    assert matkit.concatenate_indptrs_int32([half, np.array([0, 0], np.int32)], 2).tolist() == [0, 2**31 - 1, 2**31 - 1]
    for num_threads in [1, 2]:
        with pytest.raises(OverflowError, match="^the joined indptr does not fit in int32$"):
            matkit.concatenate_indptrs_int32([half, half], num_threads)
        # The running offset fits, but a middle element above the last one does not.
        with pytest.raises(OverflowError, match="^the joined indptr does not fit in int64$"):
            matkit.concatenate_indptrs_int64([np.array([0, 1], np.int64), np.array([0, 2**63 - 1, 0], np.int64)],
                                             num_threads)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        matkit.concatenate_indptrs_int32([np.array([0, -1], np.int32)], 2)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned PY_LONG_LONG$"):
        matkit.concatenate_indptrs_int64([np.array([0, -1], np.int64)], 1)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_empty_inputs(matkit, num_threads):
    assert matkit.concatenate_dense([np.zeros(0), np.zeros(0)], num_threads).shape == (0,)
    assert matkit.concatenate_dense([np.zeros((0, 4), np.uint8)], num_threads).shape == (0, 4)
    assert matkit.concatenate_indptrs_int64([np.array([0]), np.array([0])], num_threads).tolist() == [0]


ERRORS = [
    ("concatenate_dense", (np.zeros(2),), TypeError,
     "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ("concatenate_dense", None, TypeError, "'NoneType' object is not subscriptable"),
    ("concatenate_indptrs_int32", None, TypeError, "object of type 'NoneType' has no len()"),
    ("concatenate_dense", [], ValueError, "arrays must hold at least one array"),
    ("concatenate_indptrs_int64", [], ValueError, "arrays must hold at least one array"),
    ("concatenate_dense", [np.zeros(2), [1.0]], TypeError, "Cannot convert list to numpy.ndarray"),
    ("concatenate_dense", [np.zeros(4)[::-1]], ValueError, "arrays[0] is not C-contiguous"),
    ("concatenate_dense", [np.zeros(2), np.zeros((2, 2))[:, 0]], ValueError, "arrays[1] is not C-contiguous"),
    ("concatenate_dense", [np.zeros(2), np.zeros(2, np.float32)], TypeError,
     "arrays[1] has items of 4 bytes, but arrays[0] has items of 8 bytes"),
    ("concatenate_dense", [np.zeros(2), np.zeros((1, 2))], ValueError, "arrays[1] has 2 dimensions, but arrays[0] has 1"),
    ("concatenate_dense", [np.zeros((1, 2)), np.zeros((1, 3))], ValueError, "arrays[1] has 3 columns, but arrays[0] has 2"),
    ("concatenate_dense", [np.zeros((1, 2, 2))], ValueError,
     "arrays[0] has 3 dimensions; only 1-D and 2-D arrays can be concatenated"),
    ("concatenate_indptrs_int32", [np.array([0, 1], np.int64)], TypeError, "arrays[0] is not a 1-D array of int32"),
    ("concatenate_indptrs_int64", [np.array([0]), np.array([[0]])], TypeError, "arrays[1] is not a 1-D array of int64"),
    ("concatenate_indptrs_int64", [np.array([], np.int64)], ValueError, "arrays[0] is empty, but every indptr starts with 0"),
]


@pytest.mark.parametrize("function, arrays, exc, message", ERRORS)
def test_refusals(matkit, function, arrays, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        getattr(matkit, function)(arrays, 2)


@pytest.mark.parametrize("function", ["concatenate_dense", "concatenate_indptrs_int32", "concatenate_indptrs_int64"])
def test_zero_threads_is_refused(matkit, function):
    with pytest.raises(ValueError, match="^num_threads must be at least 1$"):
        getattr(matkit, function)([np.array([0], np.int32)], 0)
