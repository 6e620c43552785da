"""Bad sizes, indices and dtypes given to matkit: each ends in its exception, never in a crash.

Cases that once wrote outside their buffers run in a child process, so that a regression fails
its test instead of killing the run.
"""

import json
import re
import subprocess
import sys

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
        ValueError, "indptr[2] = 5 is out of bounds for data with size 3", True),
    "get_count negative indptr": (
        "matkit.get_count_at_least_threshold_csr(f64(1, 2, 3), a64(-4, 1), 1, np.zeros(1, bool), 1)",
        ValueError, "indptr[0] = -4 is out of bounds for data with size 3", True),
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
