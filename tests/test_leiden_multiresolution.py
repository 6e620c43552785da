"""leiden_multiresolution: one complete run per resolution on a thread team, equal to leiden's run
for that resolution; shared flags, the first error, shapes, and Ctrl-C through the watcher."""

import importlib
import re
import signal
import socket

import numpy as np
import pytest

import interrupts
from conftest import SANITIZED
from test_leiden import TRIANGLES_AND_PAIR, graph, ring_lattice
from test_leiden_reference import knn_graph

U32 = np.uint32


@pytest.fixture
def module(level):
    return importlib.import_module(f"quorix.{level}.leiden")


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


@pytest.fixture(scope="module")
def knn():
    return knn_graph(300 if SANITIZED else 1500, 8, 10, np.random.default_rng(3), shuffle_rows=True)


def run_all(module, data, indices, indptr, neighbors, resolutions, min_cluster_size=1, seed=5, num_threads=2):
    resolutions = np.asarray(resolutions, np.float32)
    labels = np.full((len(resolutions), len(indptr) - 1), 99, U32)
    counts = np.full(len(resolutions), 99, U32)
    flags = module.leiden_multiresolution(data, indices, indptr, neighbors, labels, counts, resolutions,
                                          min_cluster_size, seed, num_threads)
    return labels, counts, flags


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_rows_equal_single_runs_for_every_team_size(module, knn, index_dtype):
    data, indices, indptr, neighbors = knn
    indices, indptr = indices.astype(index_dtype), indptr.astype(index_dtype)
    resolutions = [0.25, 1.0, 2.0, 1.0, 0.5]
    expected_labels, expected_counts = [], []
    for resolution in resolutions:
        labels = np.zeros(len(indptr) - 1, U32)
        count, too_large, self_neighbors = module.leiden(data, indices, indptr, neighbors, labels,
                                                         resolution, 4, 5, False)
        assert not too_large and not self_neighbors
        expected_labels.append(labels)
        expected_counts.append(count)
    for num_threads in (1, 2, 0, 9):
        labels, counts, flags = run_all(module, data, indices, indptr, neighbors, resolutions, 4,
                                        num_threads=num_threads)
        assert flags == (False, False)
        np.testing.assert_array_equal(labels, np.array(expected_labels))
        np.testing.assert_array_equal(counts, expected_counts)
    assert len(set(expected_counts)) >= 2


@pytest.mark.parametrize("resolutions", [np.zeros(0, np.float32), None])
def test_no_resolutions_runs_nothing_and_restores_the_wakeup_descriptor(module, knn, resolutions):
    data, indices, indptr, neighbors = knn
    labels, counts = np.full((1, 2), 7, U32), np.full(1, 7, U32)
    reader, writer = socket.socketpair()
    writer.setblocking(False)
    previous = signal.set_wakeup_fd(writer.fileno())
    try:
        flags = module.leiden_multiresolution(data, indices, indptr, neighbors, labels, counts, resolutions,
                                              1, 0, 2)
        assert signal.set_wakeup_fd(previous) == writer.fileno()
    finally:
        reader.close(), writer.close()
    assert flags == (False, False)
    assert labels.tolist() == [[7, 7]] and counts.tolist() == [7]


def test_failed_resolution_skips_later_ones_and_keeps_earlier_rows(module):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    labels = np.full((3, 8), 99, U32)
    counts = np.full(3, 99, U32)
    resolutions = np.array([1.0, 40.0, 1.0], np.float32)  # at 40 no node ever moves
    message = "every cell ended up in a cluster by itself; consider decreasing resolution (resolution = 40.0)"
    with raises(ValueError, message):
        module.leiden_multiresolution(data, indices, indptr, None, labels, counts, resolutions, 1, 0, 1)
    assert labels[0].tolist() == [0, 0, 0, 1, 1, 1, 2, 2] and counts[0] == 3
    assert labels[2].tolist() == [99] * 8 and counts[1:].tolist() == [99, 99]


@pytest.mark.parametrize(
    "num_cells, resolution, min_cluster_size, k, message",
    [(3, 0.1, 1, 1, "every cell ended up in a cluster by itself (resolution = 0.10000000149011612)"),
     (0, 1.0, 1, 1, "every cell ended up in a cluster by itself (resolution = 1.0)"),
     (8, 1.5, 3, 1500, "cell 6 and all of its 1,500 nearest neighbors are in clusters smaller than "
                       "min_cluster_size (3), so it cannot be assigned a cluster label; consider decreasing "
                       "min_cluster_size and/or resolution (resolution = 1.5)")],
)
def test_failure_messages_name_the_resolution(module, num_cells, resolution, min_cluster_size, k, message):
    if num_cells == 8:
        data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    else:  # no edges
        data, indices, indptr = np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(num_cells + 1, np.int32)
    neighbors = np.full((num_cells, k), 7, U32)
    with raises(ValueError, message):
        run_all(module, data, indices, indptr, neighbors, [resolution], min_cluster_size)


def test_flags_mark_only_the_resolutions_that_scanned(module, knn):
    data, indices, indptr, _ = knn
    num_cells = len(indptr) - 1
    out_of_range = np.full((num_cells, 3), num_cells, U32)
    labels, counts, flags = run_all(module, data, indices, indptr, out_of_range, [0.001, 30.0], 20)
    assert flags == (True, False)
    single = np.zeros(num_cells, U32)
    assert module.leiden(data, indices, indptr, out_of_range, single, 0.001, 20, 5, False) == (counts[0], False, False)
    np.testing.assert_array_equal(labels[0], single)  # a few large clusters: nobody scanned
    assert labels[1].max() >= counts[1]  # stopped early: community identifiers remain
    itself = np.arange(num_cells, dtype=U32)[:, None].repeat(2, axis=1)
    assert run_all(module, data, indices, indptr, itself, [0.001, 30.0], 20)[2] == (False, True)


@pytest.mark.parametrize(
    "overrides, exc, message",
    [
        (dict(data=None), TypeError, "Argument 'data' must not be None"),
        (dict(final_communities=None), TypeError, "Argument 'final_communities' must not be None"),
        (dict(num_final_communities=None), TypeError, "Argument 'num_final_communities' must not be None"),
        (dict(final_communities=np.zeros((1, 8), U32)), ValueError,
         "final_communities has shape (1, 8), smaller than (2 resolutions, 8 cells)"),
        (dict(final_communities=np.zeros((2, 7), U32)), ValueError,
         "final_communities has shape (2, 7), smaller than (2 resolutions, 8 cells)"),
        (dict(num_final_communities=np.zeros(1, U32)), ValueError,
         "num_final_communities has 1 entries, fewer than the 2 resolutions"),
        (dict(indptr=np.zeros(0, np.int32)), ValueError, "indptr is empty; it must hold num_cells + 1 row starts"),
        (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    ],
)
def test_argument_errors(module, overrides, exc, message):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    args = dict(data=data, indices=indices, indptr=indptr, neighbors=None, final_communities=np.zeros((2, 8), U32),
                num_final_communities=np.zeros(2, U32), resolutions=np.ones(2, np.float32), min_cluster_size=1,
                seed=0, num_threads=1)
    args.update(overrides)
    with raises(exc, message):
        module.leiden_multiresolution(**args)


def test_signatures(module):
    assert {str(v) for v in module.leiden_multiresolution.__signatures__.values()} == {
        "<function leiden_multiresolution[int[::1],int[::1]]>",
        "<function leiden_multiresolution[long long[::1],long long[::1]]>"}


def test_sigint_on_the_main_thread_interrupts_the_runs(module):
    data, indices, indptr = ring_lattice(140_000, 4)
    resolutions = np.linspace(0.5, 1.5, 24).astype(np.float32)
    labels = np.zeros((len(resolutions), 140_000), U32)
    counts = np.zeros(len(resolutions), U32)
    reader, writer = socket.socketpair()
    writer.setblocking(False)
    previous_fd = signal.set_wakeup_fd(writer.fileno())
    try:
        with interrupts.recorded() as handled, interrupts.at_install(module) as sent:
            with pytest.raises(KeyboardInterrupt) as interrupted:
                module.leiden_multiresolution(data, indices, indptr, None, labels, counts, resolutions, 1, 0, 2)
        assert signal.set_wakeup_fd(previous_fd) == writer.fileno()
    finally:
        reader.close(), writer.close()
    assert sent == [signal.SIGINT]
    assert interrupted.value.args == ()
    assert handled == [signal.SIGINT]
    # Far from all 24 runs: each thread stopped at its next poll point.
    assert not counts.all()
