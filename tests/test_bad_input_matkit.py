"""Bad sizes, indices and dtypes given to matkit: each ends in its exception, never in a crash.

Cases that once wrote outside their buffers run in a child process, so that a regression fails
its test instead of killing the run.
"""

import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import SANITIZED

# Short names the case expressions use.
PRELUDE = """
from types import SimpleNamespace as csr
import numpy as np
a32 = lambda *values: np.array(values, np.int32)
a64 = lambda *values: np.array(values, np.int64)
u32 = lambda *values: np.array(values, np.uint32)
u64 = lambda *values: np.array(values, np.uint64)
f64 = lambda *values: np.array(values, np.float64)
"""

# id: (call, exception, message, ran outside its buffers before)
CASES = {
    # parallel subsetting
    "subset_1d negative index": (
        "matkit.parallel_subset_1d_native(u32(1, 2, 3), a64(0, -1), u32(0, 0), 2)",
        ValueError, "index -1 at indices[1] is out of bounds for input_arr with size 3", True),
    "subset_1d index past the end": (
        "matkit.parallel_subset_1d_native(u64(1, 2, 3), u32(3), u64(0), 1)",
        ValueError, "index 3 at indices[0] is out of bounds for input_arr with size 3", True),
    "subset_1d short output": (
        "matkit.parallel_subset_1d_native(u32(1, 2, 3), a32(0, 1), u32(0), 2)",
        ValueError, "output_arr has size 1, but indices of size 2 needs at least 2", True),
    "subset_1d output over its input": (
        "x = u64(1, 2, 3, 4, 5, 6); matkit.parallel_subset_1d_native(x[:4], a32(3, 2, 1, 0), x[2:], 1)",
        ValueError, "output_arr must not overlap input_arr", False),
    "subset_1d output over its indices": (
        "x = np.zeros(4, np.uint32); matkit.parallel_subset_1d_native(u32(1, 2), x, x, 1)",
        ValueError, "output_arr must not overlap indices", False),
    "subset_2d narrower output": (
        "matkit.parallel_subset_2d_native(np.ones((3, 2), np.uint32), a32(0), np.zeros((1, 1), np.uint32), 2)",
        ValueError, "output_arr has shape (1, 1), but the gather needs at least (1, 2)", True),
    "subset_2d too few output rows": (
        "matkit.parallel_subset_2d_native(np.ones((3, 2), np.uint32), a32(0, 2), np.zeros((1, 2), np.uint32), 2)",
        ValueError, "output_arr has shape (1, 2), but the gather needs at least (2, 2)", True),
    "subset_2d row past the end": (
        "matkit.parallel_subset_2d_native(np.ones((3, 2), np.uint64), a64(1, 3000000), np.zeros((2, 2), np.uint64), 2)",
        ValueError, "index 3000000 at indices[1] is out of bounds for input_arr with size 3", True),
    # bin counting
    "bin_count label past the bins": (
        "matkit.bin_count(a32(0, 5, 1), np.zeros(5, np.uint32), 2)",
        ValueError, "index 5 at arr[1] is out of bounds for counts with size 5", True),
    "bin_count negative label": (
        "matkit.bin_count(a64(-1), np.zeros(5, np.uint32), 1)",
        ValueError, "index -1 at arr[0] is out of bounds for counts with size 5", True),
    "bin_count huge unsigned label": (
        "matkit.bin_count(u64(0, 2**64 - 1), np.zeros(5, np.uint32), 2)",
        ValueError, "index 18446744073709551615 at arr[1] is out of bounds for counts with size 5", True),
    "weighted_bin_count label past the bins": (
        "matkit.weighted_bin_count(u32(0, 1, 2, 3), f64(1, 1, 1, 1), np.zeros(3), 3)",
        ValueError, "index 3 at arr[3] is out of bounds for counts with size 3", True),
    "weighted_bin_count short weights": (
        "matkit.weighted_bin_count(a32(0, 1, 0), f64(1, 1), np.zeros(2), 2)",
        ValueError, "weights has size 2, but arr of size 3 needs at least 3", True),
    # CSR statistics
    "getnnz_csr output longer than the rows": (
        "matkit.getnnz_csr(a32(0, 1, 2), np.zeros(3, np.uint32), 2)",
        ValueError, "indptr has size 3, but output of size 3 needs at least 4", True),
    "getnnz_at_least_threshold_csr output longer than the rows": (
        "matkit.getnnz_at_least_threshold_csr(a64(0, 1), 1, np.zeros(2, bool), 1)",
        ValueError, "indptr has size 2, but output of size 2 needs at least 3", True),
    "greater_than_or_equal short input": (
        "matkit.greater_than_or_equal(u64(1, 2), 1, np.zeros(3, bool), 2)",
        ValueError, "nnz has size 2, but output of size 3 needs at least 3", True),
    "get_count indptr past the data": (
        "matkit.get_count_at_least_threshold_csr(f64(1, 2, 3), a32(0, 2, 5), 1, np.zeros(2, bool), 2)",
        ValueError, "row 1 ends at indptr[2] = 5, past the 3 stored values of data", True),
    "get_count negative indptr": (
        "matkit.get_count_at_least_threshold_csr(f64(1, 2, 3), a64(-4, 1), 1, np.zeros(1, bool), 1)",
        ValueError, "row 0 must start at 0, but indptr[0] = -4", True),
    "get_count longer indptr than the output: its end is not read": (
        "matkit.get_count_at_least_threshold_csr(f64(1, 2, 3), a32(0, 2, 9), 1, np.zeros(1, bool), 2)",
        None, None, False),
    # CSR kernels of preprocessing (bad structures: STRUCTURES below)
    "row_sums_csr data shorter than indices": (
        "matkit.row_sums_csr(f64(1, 2), a32(0, 1, 2), a32(0, 3), None, f64(0), 1)",
        ValueError, "data must have 3 elements, not 2", False),
    "subset_csr_indptr row past the matrix": (
        "matkit.subset_csr_indptr(a32(0, 1), a32(0, 1, 2), a32(0, 2), None, a32(0, 0, 0), 2)",
        ValueError, "index 2 at rows[1] is out of bounds for the 2 rows of indptr", True),
    "subset_csr negative row": (
        "matkit.subset_csr(f64(1, 2), a64(0, 1), a64(0, 1, 2), a64(-1), None, a64(0, 1), f64(0), a64(0), 1)",
        ValueError, "index -1 at rows[0] is out of bounds for the 2 rows of indptr", True),
    "subset_csr_indptr of a row of a matrix that ends short": (
        "matkit.subset_csr_indptr(a32(0, 1, 2), a32(0, 1, 2), a32(0), None, a32(0, 0), 1)",
        ValueError, "row 1, the last, ends at indptr[2] = 2, but indices holds 3 stored values", False),
    "get_count short indptr": (
        "matkit.get_count_at_least_threshold_csr(f64(1, 2, 3), a32(0, 1), 1, np.zeros(2, bool), 2)",
        ValueError, "indptr has size 2, but output of size 2 needs at least 3", True),
    # CSR horizontal stacking
    "csr_hstack num_major above the input rows": (
        "m = csr(data=u32(1, 2), indices=a32(0, 1), indptr=a32(0, 1, 2));"
        "matkit.csr_hstack([m], a32(0), u32(0, 0), a32(0, 0), a32(0, 0, 0, 0), 3, 2)",
        ValueError, "arrays[0].indptr has size 3, but num_major = 3 needs at least 4", True),
    "csr_hstack offsets shorter than the list": (
        "m = csr(data=u32(1), indices=a32(0), indptr=a32(0, 1));"
        "matkit.csr_hstack([m, m], a32(0), u32(0, 0), a32(0, 0), a32(0, 0), 1, 2)",
        ValueError, "offsets has size 1, but arrays of size 2 needs at least 2", True),
    "csr_hstack short output indptr": (
        "m = csr(data=u32(1), indices=a32(0), indptr=a32(0, 1));"
        "matkit.csr_hstack([m], a32(0), u32(0), a32(0), a32(0), 1, 2)",
        ValueError, "indptr has size 1, but num_major = 1 needs at least 2", True),
    "csr_hstack outputs smaller than the entries": (
        "m = csr(data=u64(1, 2), indices=a64(0, 1), indptr=a64(0, 1, 2));"
        "matkit.csr_hstack([m, m], a64(0, 2), u64(0, 0, 0), a64(0, 0, 0, 0), a64(0, 0, 0), 2, 2)",
        ValueError, "data has size 3, but the matrices hold at least 4 stored entries", True),
    "csr_hstack outputs smaller than the entries, one thread": (
        "m = csr(data=u32(1, 2), indices=a32(0, 1), indptr=a32(0, 1, 2));"
        "matkit.csr_hstack([m, m], a32(0, 2), u32(0, 0, 0, 0), a32(0, 0, 0), a32(0, 0, 0), 2, 1)",
        ValueError, "indices has size 3, but the matrices hold at least 4 stored entries", True),
    "csr_hstack input indptr past its data": (
        "m = csr(data=u32(1, 2), indices=a32(0, 1, 2), indptr=a32(0, 1, 9));"
        "matkit.csr_hstack([m], a32(0), np.zeros(9, np.uint32), np.zeros(9, np.int32), a32(0, 0, 0), 2, 2)",
        ValueError, "arrays[0].indptr[2] = 9 is out of bounds for arrays[0].data with size 2", True),
    "csr_hstack decreasing input indptr": (
        "m = csr(data=u32(1, 2), indices=a32(0, 1), indptr=a32(2, 1));"
        "matkit.csr_hstack([m], a32(0), u32(0, 0), a32(0, 0), a32(0, 0), 1, 1)",
        ValueError, "arrays[0].indptr must be non-decreasing, but arrays[0].indptr[0] = 2 > arrays[0].indptr[1] = 1",
        True),
    # concatenation
    "concatenate_dense object items": (
        "matkit.concatenate_dense([np.array([object()] * 3)], 2)",
        TypeError, "arrays[0] has dtype object, whose items are references and cannot be copied as bytes", True),
    "concatenate_dense int64 with float64": (
        "matkit.concatenate_dense([a64(1), f64(1)], 2)",
        TypeError, "arrays[1] has dtype float64, but arrays[0] has dtype int64", False),
    "concatenate_dense byte orders": (
        "matkit.concatenate_dense([a32(1), a32(1).astype('>i4')], 1)",
        TypeError, "arrays[1] has dtype >i4, but arrays[0] has dtype int32", False),
}

ISOLATED = [name for name, case in CASES.items() if case[3]]

# Runs every isolated case in order, printing each outcome as one JSON line as soon as it is known,
# so that a crash shows which case it was.
CHILD = PRELUDE + """
import importlib, json, sys
matkit = importlib.import_module(sys.argv[1])
for name, call in json.loads(sys.stdin.read()):
    print(json.dumps({"started": name}), flush=True)
    try:
        exec(call)
        outcome = None
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps({"name": name, "outcome": outcome}), flush=True)
"""


@pytest.fixture(scope="module")
def isolated_outcomes():
    """Per level, the outcome of each isolated case, or why the child ended before reporting it."""
    by_level = {}

    def run(level):
        if level not in by_level:
            cases = json.dumps([[name, CASES[name][0]] for name in ISOLATED])
            child = subprocess.run([sys.executable, "-c", CHILD, f"quorix.{level}.matkit"], input=cases,
                                   capture_output=True, text=True, timeout=300)
            outcomes, started = {}, None
            for line in child.stdout.splitlines():
                record = json.loads(line)
                if "started" in record:
                    started = record["started"]
                else:
                    outcomes[record["name"]] = record["outcome"]
            if started not in outcomes and started is not None:
                outcomes[started] = ["crash", f"exit status {child.returncode}: {child.stderr[-2000:]}"]
            by_level[level] = outcomes
        return by_level[level]

    return run


@pytest.mark.parametrize("name", CASES)
def test_bad_input_raises(matkit, level, isolated_outcomes, name):
    call, exception, message, isolated = CASES[name]
    if isolated:
        outcome = isolated_outcomes(level).get(name, ["not run", "an earlier case ended the child"])
        assert outcome == [exception.__name__, message]
        return
    namespace = {"matkit": matkit}
    exec(PRELUDE, namespace)
    if exception is None:
        exec(call, namespace)
        return
    with pytest.raises(exception, match="^" + re.escape(message) + "$"):
        exec(call, namespace)


def test_bad_values_stop_parallel_calls_early_on_any_team(matkit):
    # A bad label deep in a long input is found by whichever share holds it, on any team size.
    labels = np.zeros(100_000, np.int32)
    labels[77_777] = 9
    for num_threads in [1, 2, 3, 64]:
        with pytest.raises(ValueError, match=r"^index 9 at arr\[77777\] is out of bounds for counts with size 9$"):
            matkit.bin_count(labels, np.zeros(9, np.uint32), num_threads)
    # Labels are checked a block at a time: every label width, below and above the bins.
    for dtype, bad in [(np.int32, -1), (np.uint32, 2**32 - 1), (np.int64, -(2**40)), (np.uint64, 9), (np.int64, 2**31)]:
        labels = np.zeros(1000, dtype)
        labels[333] = bad
        for num_threads in [1, 2]:
            with pytest.raises(ValueError, match=rf"^index {bad} at arr\[333\] is out of bounds for counts with size 9$"):
                matkit.weighted_bin_count(labels, np.ones(1000, np.float32), np.zeros(9, np.float32), num_threads)
    indices = np.zeros(100_000, np.int64)
    indices[99_999] = -2
    for num_threads in [1, 2, 64]:
        with pytest.raises(ValueError, match=r"^index -2 at indices\[99999\]"):
            matkit.parallel_subset_1d_native(np.ones(4, np.uint32), indices, np.zeros(100_000, np.uint32), num_threads)


def test_huge_thread_counts_keep_memory_and_the_share_order(matkit):
    rng = np.random.default_rng(4)
    labels = rng.integers(0, 4, 3001).astype(np.int64)
    weights = (rng.standard_normal(3001) * 10.0 ** rng.integers(-6, 6, 3001)).astype(np.float32)
    from test_bin_count import merged_in_share_order
    # 3001 shares of one label each, however many threads were asked for.
    counts = np.empty(4, np.float32)
    matkit.weighted_bin_count(labels, weights, counts, 10**6)
    np.testing.assert_array_equal(counts, merged_in_share_order(labels, weights, 4, 3001))
    # Tables of 2**21 bins exceed the private-table budget: the 19 private tables of 20 shares
    # merge in rounds, in the same order.
    wide = np.empty(1 << 21, np.float32)
    matkit.weighted_bin_count(labels, weights, wide, 20)
    np.testing.assert_array_equal(wide[:4], merged_in_share_order(labels, weights, 4, 20))
    assert not wide[4:].any()
    counts = np.empty(4, np.uint32)
    matkit.bin_count(labels, counts, 10**6)
    np.testing.assert_array_equal(counts, np.bincount(labels, minlength=4))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator does not reserve 16 GiB lazily")
def test_has_all_zero_columns_keeps_the_full_shape(matkit):
    # 2**32 + 1 columns: a 32-bit column count would see one non-zero column and answer False.
    try:
        flat = np.zeros(2**32 + 1, np.int32)  # zero pages, never touched beyond the first two
    except MemoryError:
        pytest.skip("no 16 GiB of address space here")
    flat[0] = 1
    assert matkit.has_all_zero_columns(flat.reshape(1, -1)) is True


def survives(level, body):
    """Runs body (source using `matkit`) in a child process; the child's stderr if it died."""
    code = f"import importlib, threading\nmatkit = importlib.import_module('quorix.{level}.matkit')\n" + body + "\nprint('alive')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.stdout.strip().endswith("alive"), result.stderr[-2000:]


def test_concatenate_holds_its_inputs_while_the_list_changes(level):
    # Another thread replaces the list's arrays, freeing them, while the unlocked copy runs.
    survives(level, """
import numpy as np
for function, make in [("concatenate_dense", lambda: np.ones(1 << 17)),
                       ("concatenate_indptrs_int64", lambda: np.arange(1 << 17, dtype=np.int64))]:
    arrays = [make() for _ in range(24)]
    expected = getattr(matkit, function)(arrays, 1)
    stop = threading.Event()
    def churn():
        while not stop.is_set():
            for i in range(len(arrays)):
                arrays[i] = make()
    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(30):
            assert np.array_equal(getattr(matkit, function)(arrays, 2), expected)
    finally:
        stop.set()
        worker.join()
""")


def test_shared_hstack_outputs_stay_inside_their_buffers(level):
    # Four threads share the outputs, each with its own row count: garbage values or an error,
    # never a write outside the buffers.
    survives(level, """
import numpy as np, scipy.sparse as sp
matrices = [sp.random(2000, 50, density=0.2, format="csr", random_state=k, dtype=np.float32) for k in range(3)]
for m in matrices:
    m.indices, m.indptr = m.indices.astype(np.int64), m.indptr.astype(np.int64)
total = sum(m.nnz for m in matrices)
data, indices = np.empty(total, np.uint32), np.empty(total, np.int64)
indptr = np.empty(2001, np.int64)
offsets = np.array([0, 50, 100], np.int64)
def work(k):
    for _ in range(200):
        try:
            matkit.csr_hstack(matrices, offsets, data, indices, indptr, 2000 - 7 * k, 2)
        except ValueError:
            pass
threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
""")


# Bad CSR structures over 4 columns: indices, indptr, the message of a kernel that reads the
# columns, and that of one that reads only indptr (None: it sees no fault). {values} is the array
# whose length is the number of stored values.
def two_bad_rows():
    # Row 300 holds a bad column and row 800 ends before it starts: shares of any team hold them apart.
    indptr = np.arange(0, 2001, 2)
    indices = np.tile([0, 3], 1000)
    indices[601] = 9
    indptr[801] -= 3
    return list(indices), list(indptr)


STRUCTURES = {
    "indptr starts above 0": ([0, 1], [1, 2, 2], "row 0 must start at 0, but indptr[0] = 1", ...),
    "indptr starts below 0": ([0, 1], [-1, 1, 2], "row 0 must start at 0, but indptr[0] = -1", ...),
    "indptr falls": ([0, 1, 2], [0, 2, 1, 3], "row 1 ends before it starts: indptr[1] = 2 > indptr[2] = 1", ...),
    "indptr falls below 0": ([0, 1], [0, 1, -5, 2], "row 1 ends before it starts: indptr[1] = 1 > indptr[2] = -5", ...),
    "indptr runs past the entries": ([0, 1], [0, 9, 2], "row 0 ends at indptr[1] = 9, past the 2 stored values of {values}", ...),
    "indptr entry 2**31 - 1": ([0, 1], [0, 2**31 - 1, 2],
                               "row 0 ends at indptr[1] = 2147483647, past the 2 stored values of {values}", ...),
    "last entry beyond nnz": ([0, 1], [0, 1, 3], "row 1 ends at indptr[2] = 3, past the 2 stored values of {values}", ...),
    "last entry short of nnz": ([0, 1, 2], [0, 1, 2], "row 1, the last, ends at indptr[2] = 2, but {values} holds 3 stored values", ...),
    "no rows but entries": ([0], [0], "indptr holds no rows, but {values} holds 1 stored values", ...),
    "no rows, indptr not 0": ([], [3], "row 0 must start at 0, but indptr[0] = 3", ...),
    "column too large": ([0, 2, 3, 4], [0, 2, 3, 4], "row 2 holds column 4 at indices[3], outside [0, 4)", None),
    "negative column": ([0, -1], [0, 1, 2], "row 1 holds column -1 at indices[1], outside [0, 4)", None),
    # Its low 16 bits name a good column.
    "column 2**16 + 1": ([0, 2**16 + 1], [0, 1, 2], "row 1 holds column 65537 at indices[1], outside [0, 4)", None),
    "bad column before a short end": ([7, 0, 1], [0, 1, 2], "row 0 holds column 7 at indices[0], outside [0, 4)",
                                      "row 1, the last, ends at indptr[2] = 2, but {values} holds 3 stored values"),
    # Longer than the columns checked at once.
    "bad column at the end of a long row": ([0] * 10 + [1] * 2999 + [5], [0, 10, 3010],
                                            "row 1 holds column 5 at indices[3009], outside [0, 4)", None),
    "two bad rows far apart": (*two_bad_rows(), "row 300 holds column 9 at indices[601], outside [0, 4)",
                               "row 800 ends before it starts: indptr[800] = 1600 > indptr[801] = 1599"),
}


def subset_rows(p):
    return np.arange(len(p) - 1, dtype=p.dtype)


# name: (call of data d, indices i, indptr p on t threads; the array of the stored values; reads columns)
f32 = np.float32
KERNELS = {
    "row_sums_csr": (lambda m, d, i, p, t: m.row_sums_csr(d, i, p, None, np.empty(len(p) - 1), t), "indices", False),
    "row_sums_csr with a mask": (
        lambda m, d, i, p, t: m.row_sums_csr(d, i, p, np.ones(4, np.uint8), np.empty(len(p) - 1), t), "indices", True),
    "clip_moments_csr": (
        lambda m, d, i, p, t: m.clip_moments_csr(d, i, p, np.zeros(4), np.ones(4), np.empty(4), np.empty(4), t),
        "indices", True),
    "qc_metrics_csr": (
        lambda m, d, i, p, t: m.qc_metrics_csr(d, i, p, np.ones((1, 4), np.uint8), np.empty(len(p) - 1, np.uint32),
                                               np.empty(len(p) - 1), np.empty((1, len(p) - 1)), np.empty(4, np.uint32),
                                               np.empty(4), t), "indices", True),
    "normalize_rows_csr": (lambda m, d, i, p, t: m.normalize_rows_csr(d, p, 1e4, True, np.empty(len(p) - 1), t),
                           "data", False),
    "scale_rows_csr": (lambda m, d, i, p, t: m.scale_rows_csr(d, p, np.ones(len(p) - 1), True, t), "data", False),
    "column_moments_csr": (
        lambda m, d, i, p, t: m.column_moments_csr(d, i, p, True, np.empty(4), np.empty(4), t), "indices", True),
    "csr_matmul_dense float32": (
        lambda m, d, i, p, t: m.csr_matmul_dense(d.astype(f32), i, p, np.ones((4, 3), f32),
                                                 np.empty((len(p) - 1, 3), f32), t), "indices", True),
    "csr_matmul_dense float64": (
        lambda m, d, i, p, t: m.csr_matmul_dense(d, i, p, np.ones((4, 3)), np.empty((len(p) - 1, 3)), t),
        "indices", True),
    "csr_transpose_matmul_dense float32": (
        lambda m, d, i, p, t: m.csr_transpose_matmul_dense(d.astype(f32), i, p, np.ones((len(p) - 1, 3), f32),
                                                           np.empty((4, 3), f32), t), "indices", True),
    "csr_transpose_matmul_dense float64": (
        lambda m, d, i, p, t: m.csr_transpose_matmul_dense(d, i, p, np.ones((len(p) - 1, 3)), np.empty((4, 3)), t),
        "indices", True),
    "subset_csr_indptr": (
        lambda m, d, i, p, t: m.subset_csr_indptr(i, p, subset_rows(p), None, np.empty(len(p), p.dtype), t),
        "indices", False),
    "subset_csr_indptr with a column map": (
        lambda m, d, i, p, t: m.subset_csr_indptr(i, p, subset_rows(p), np.arange(4, dtype=p.dtype),
                                                  np.empty(len(p), p.dtype), t), "indices", True),
    # Outputs of no room: the rows are checked all the same.
    "subset_csr": (
        lambda m, d, i, p, t: m.subset_csr(d, i, p, subset_rows(p), None, np.zeros(len(p), p.dtype), np.empty(0),
                                           np.empty(0, p.dtype), t), "indices", False),
    "subset_csr with a column map": (
        lambda m, d, i, p, t: m.subset_csr(d, i, p, subset_rows(p), np.arange(4, dtype=p.dtype),
                                           np.zeros(len(p), p.dtype), np.empty(0), np.empty(0, p.dtype), t),
        "indices", True),
    "get_count_at_least_threshold_csr": (
        lambda m, d, i, p, t: m.get_count_at_least_threshold_csr(d, p, 1, np.empty(len(p) - 1, bool), t), "data", False),
    "transpose_csr": (
        lambda m, d, i, p, t: m.transpose_csr(d, i, p, np.empty(len(i)), np.empty(len(i), p.dtype),
                                              np.empty(5, p.dtype), t), "indices", True),
}
INDEX_TYPES = {"int32": np.int32, "int64": np.int64}
TEAMS = [1, 7]


def expected_outcome(structure, kernel):
    indices, indptr, column_message, plain_message = STRUCTURES[structure]
    _, values, reads_columns = KERNELS[kernel]
    message = column_message if reads_columns or plain_message is ... else plain_message
    if kernel == "get_count_at_least_threshold_csr" and (len(indptr) == 1 or "the last" in (message or "")):
        message = None  # no rows to work on, or data that may run on past the last row
    return None if message is None else ["ValueError", message.format(values=values)]


def structure_outcomes(matkit):
    """Every kernel on every bad structure, both index widths and both teams: {key: outcome}."""
    outcomes = {}
    for structure, (indices, indptr, _, _) in STRUCTURES.items():
        for width, index_type in INDEX_TYPES.items():
            i, p = np.array(indices, index_type), np.array(indptr, index_type)
            for kernel, (call, _, _) in KERNELS.items():
                for num_threads in TEAMS:
                    try:
                        call(matkit, np.ones(len(indices)), i, p, num_threads)
                        outcome = None
                    except Exception as error:
                        outcome = [type(error).__name__, str(error)]
                    outcomes[f"{structure}|{kernel}|{width}|{num_threads}"] = outcome
    return outcomes


@pytest.fixture(scope="module")
def bad_structure_outcomes():
    """Per level, the outcomes of structure_outcomes from a child process, so that a kernel that
    follows a bad indptr outside its arrays fails its cases instead of ending the run."""
    by_level = {}

    def run(level):
        if level not in by_level:
            code = ("import importlib, json, sys; sys.path.insert(0, sys.argv[1]); import test_bad_input_matkit as t;"
                    "print(json.dumps(t.structure_outcomes(importlib.import_module(sys.argv[2]))))")
            child = subprocess.run([sys.executable, "-c", code, str(Path(__file__).parent), f"quorix.{level}.matkit"],
                                   capture_output=True, text=True, timeout=600)
            by_level[level] = json.loads(child.stdout) if child.returncode == 0 else child.stderr[-2000:]
        return by_level[level]

    return run


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("structure", STRUCTURES)
def test_bad_structure_names_the_first_bad_row(level, bad_structure_outcomes, structure, kernel):
    outcomes = bad_structure_outcomes(level)
    assert isinstance(outcomes, dict), f"the child ended: {outcomes}"
    expected = expected_outcome(structure, kernel)
    got = {key.split("|", 2)[2]: outcome for key, outcome in outcomes.items() if key.startswith(f"{structure}|{kernel}|")}
    assert got == {f"{width}|{num_threads}": expected for width in INDEX_TYPES for num_threads in TEAMS}


def test_column_moments_finds_every_column_outside_on_any_team(matkit):
    # The pass checks the columns of a group of rows at once and names the row by a rescan; its
    # tables reach the next power of two (at least 65,536 columns), where a bad column must not be
    # taken for a good one. Stored zeros, which leave a sum unchanged, are found too.
    for num_cols in [1, 7, 8, 1000, 70_000]:
        width = max(1 << 16, 1 << num_cols.bit_length())
        for bad in sorted({num_cols, width - 1, width, width + 1, 2**31 - 1, -1}):
            for value in [0.0, -0.0, 3.0]:
                indptr = np.arange(0, 401 * 300, 300, dtype=np.int32)
                indices = np.tile(np.arange(300, dtype=np.int32) % num_cols, 400)
                indices[indptr[237 + 1] - 1] = bad  # the end of a long row
                indices[indptr[390]] = bad
                data = np.full(len(indices), value)
                sums, squares = np.empty(num_cols), np.empty(num_cols)
                message = rf"^row 237 holds column {bad} at indices\[{indptr[238] - 1}\], outside \[0, {num_cols}\)$"
                for num_threads in [1, 3, 16]:
                    with pytest.raises(ValueError, match=message):
                        matkit.column_moments_csr(data, indices, indptr, False, sums, squares, num_threads)


# The steps of the Python API that hand X to these kernels, each with its arguments.
API_STEPS = {
    "calculate_qc_metrics": "percent_top=None, inplace=True", "filter_cells": "min_genes=1",
    "filter_genes": "min_cells=1", "normalize_total": "", "log1p": "", "highly_variable_genes": "n_top_genes=2",
    "pca": "n_comps=2", "subset": "cells=[0, 2]",
}
API_CHILD = """
import json, sys
import anndata, numpy as np, scipy.sparse as sp
import quorix as qx
for step, arguments in json.loads(sys.stdin.read()).items():
    X = sp.random(50, 8, density=0.5, format="csr", random_state=0, dtype=np.float32)
    X.data[:] = np.round(X.data * 10) + 1
    adata = anndata.AnnData(X)
    adata.X.indptr[1] = 2**31 - 1
    print(json.dumps({"started": step}), flush=True)
    try:
        eval(f"qx.pp.{step}(adata, {arguments})")
        outcome = None
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps({"step": step, "outcome": outcome}), flush=True)
"""


def test_public_api_refuses_a_row_pointer_of_2_31_minus_1():
    # Once a crash of the interpreter in every one of these steps.
    child = subprocess.run([sys.executable, "-c", API_CHILD], input=json.dumps(API_STEPS), capture_output=True,
                           text=True, timeout=300)
    outcomes = {}
    for line in child.stdout.splitlines():
        record = json.loads(line)
        if "step" in record:
            outcomes[record["step"]] = record["outcome"]
    assert child.returncode == 0, child.stderr[-2000:]
    expected = "row 0 ends at indptr[1] = 2147483647, past the 200 stored values of "
    assert outcomes == {step: ["ValueError", expected + ("data" if step == "log1p" else "indices")]
                        for step in API_STEPS}
