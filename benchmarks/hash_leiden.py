"""Digests of every Leiden call's outputs on seeded graphs, to show a refactor leaves them unchanged.

Labels, cluster counts, returned flags, progress lines and failure texts of leiden,
leiden_multiresolution, leiden_iterated and leiden_multiresolution_iterated, the multi-resolution
calls at 1, 2 and 8 threads. The level is the one quorix picks (set QUORIX_LEVEL to choose):

    QUORIX_LEVEL=x86_64_v3 python benchmarks/hash_leiden.py
    QUORIX_LEVEL=x86_64_v4 python benchmarks/hash_leiden.py --job-cells 20000

Prints one digest per call and one over all; equal lines before and after mean equal outputs.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import sys
from pathlib import Path

import numpy as np

U32 = np.uint32
TEAMS = (1, 2, 8)


def knn_graph(num_cells, k, num_clusters, seed, tiny_fraction=0.0):
    """A symmetrised k-nearest-neighbour graph of points around cluster centres, rows shuffled."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(num_clusters, 5))
    points = centres[rng.integers(0, num_clusters, num_cells)] + rng.normal(size=(num_cells, 5))
    distances = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(distances, np.inf)
    neighbors = np.argsort(distances, axis=1, kind="stable")[:, :k]
    rows = np.repeat(np.arange(num_cells), k)
    cols = neighbors.ravel()
    weights = np.zeros((num_cells, num_cells))
    weights[rows, cols] = np.exp(-distances[rows, cols] / distances[rows, cols].mean()) + 1e-3
    weights = np.maximum(weights, weights.T)
    if tiny_fraction:
        upper = np.triu(weights > 0, 1) & (rng.random(weights.shape) < tiny_fraction)
        weights[upper | upper.T] = 1e-20
    indptr = np.concatenate([[0], np.cumsum((weights > 0).sum(1))]).astype(np.int32)
    indices = np.nonzero(weights)[1].astype(np.int32)
    data = weights[weights > 0].astype(np.float32)
    for v in range(num_cells):
        order = indptr[v] + rng.permutation(indptr[v + 1] - indptr[v])
        data[indptr[v]:indptr[v + 1]] = data[order]
        indices[indptr[v]:indptr[v + 1]] = indices[order]
    return data, indices, indptr, neighbors.astype(U32)


def ring(num_cells, reach):
    """A ring lattice: each cell joined to the reach cells on either side, unit weights."""
    rows = np.repeat(np.arange(num_cells), 2 * reach)
    offsets = np.tile(np.r_[-reach:0, 1:reach + 1], num_cells)
    cols = (rows + offsets) % num_cells
    order = np.lexsort((cols, rows))
    indices = cols[order].astype(np.int32)
    indptr = np.arange(0, len(indices) + 1, 2 * reach, dtype=np.int32)
    neighbors = indices.reshape(num_cells, 2 * reach).astype(U32)
    return np.ones(len(indices), np.float32), indices, indptr, neighbors


def graphs(job_cells):
    yield "knn300", knn_graph(300, 6, 5, 11)
    yield "knn1500", knn_graph(1500, 10, 12, 12)
    yield "knn3000_tiny", knn_graph(3000, 8, 20, 13, tiny_fraction=0.02)
    yield "ring400", ring(400, 3)
    if job_cells:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from bench_leiden_iterated import job_graph
        yield f"job{job_cells}", job_graph(job_cells)


class digest:
    def __init__(self):
        self.sha = hashlib.sha256()

    def add(self, *items):
        for item in items:
            if isinstance(item, np.ndarray):
                self.sha.update(str(item.dtype).encode() + str(item.shape).encode())
                self.sha.update(np.ascontiguousarray(item).tobytes())
            else:
                self.sha.update(repr(item).encode())

    def text(self):
        return self.sha.hexdigest()[:16]


def outcome(call):
    """(returned value or failure text, printed text) of one call."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        try:
            result = call()
        except Exception as error:  # noqa: BLE001 - the text is part of what must not change
            result = f"{type(error).__name__}: {error}"
    return result, printed.getvalue()


def rows_unless_failed(result, labels, counts):
    """What a multi-resolution call must reproduce: after a failure only its text, as rows under way
    on other threads may or may not finish."""
    return (result,) if isinstance(result[0], str) else (labels, counts, result)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--job-cells", type=int, default=0, help="add the job's cell graph of this size")
    args = parser.parse_args()

    import quorix
    from quorix import leiden

    digests = {name: digest() for name in ("leiden", "leiden_multiresolution", "leiden_iterated",
                                           "leiden_multiresolution_iterated")}
    resolutions = np.array([2.0, 0.25, 1.0, 0.5, 1.0], np.float32)
    failing = np.array([2.0, 40.0, 0.5], np.float32)
    for name, (data, indices, indptr, neighbors) in graphs(args.job_cells):
        num_cells = len(indptr) - 1
        starts = {"singletons": None, "whole": np.zeros(num_cells, U32),
                  "triples": np.arange(num_cells, dtype=U32) // 3}
        for neighbor_matrix in (neighbors, None):
            for min_cluster_size in (1, 10):
                for seed in (0, 1, 7):
                    for resolution in (0.25, 1.0, 2.0, 40.0):
                        labels = np.full(num_cells, 99, U32)
                        result = outcome(lambda: leiden.leiden(data, indices, indptr, neighbor_matrix, labels,
                                                               resolution, min_cluster_size, seed, seed == 1))
                        digests["leiden"].add(name, labels, *result)
                        for start, initial in starts.items():
                            for iterations in (0, 1, 3):
                                labels = np.full(num_cells, 99, U32)
                                result = outcome(lambda: leiden.leiden_iterated(
                                    data, indices, indptr, neighbor_matrix, initial, labels, resolution,
                                    min_cluster_size, seed, iterations, seed == 1))
                                digests["leiden_iterated"].add(name, start, labels, *result)
                    for num_threads in TEAMS:
                        labels = np.full((len(resolutions), num_cells), 99, U32)
                        counts = np.full(len(resolutions), 99, U32)
                        result = outcome(lambda: leiden.leiden_multiresolution(
                            data, indices, indptr, neighbor_matrix, labels, counts, resolutions, min_cluster_size,
                            seed, num_threads))
                        digests["leiden_multiresolution"].add(name, num_threads,
                                                              *rows_unless_failed(result, labels, counts))
                        for start, initial in starts.items():
                            for iterations in (0, 2):
                                labels = np.full((len(resolutions), num_cells), 99, U32)
                                counts = np.full(len(resolutions), 99, U32)
                                result = outcome(lambda: leiden.leiden_multiresolution_iterated(
                                    data, indices, indptr, neighbor_matrix, initial, labels, counts, resolutions,
                                    min_cluster_size, seed, iterations, num_threads))
                                digests["leiden_multiresolution_iterated"].add(
                                    name, start, num_threads, *rows_unless_failed(result, labels, counts))
                        labels = np.full((len(failing), num_cells), 99, U32)
                        counts = np.full(len(failing), 99, U32)
                        result = outcome(lambda: leiden.leiden_multiresolution(
                            data, indices, indptr, neighbor_matrix, labels, counts, failing, min_cluster_size, seed,
                            num_threads))
                        digests["leiden_multiresolution"].add(name, num_threads, result)
                        result = outcome(lambda: leiden.leiden_multiresolution_iterated(
                            data, indices, indptr, neighbor_matrix, starts["whole"], labels, counts, failing,
                            min_cluster_size, seed, 2, num_threads))
                        digests["leiden_multiresolution_iterated"].add(name, num_threads, result)
    overall = digest()
    print(f"level {quorix.level}")
    for name, d in digests.items():
        print(f"{name:34} {d.text()}")
        overall.add(d.text())
    print(f"{'all':34} {overall.text()}")


if __name__ == "__main__":
    main()
