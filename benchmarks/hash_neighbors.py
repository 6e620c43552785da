"""Hashes of what the neighbors module returns, to show a refactor changes nothing.

For a few seeded point sets: exact and approximate neighbours (indices and distances) under both
metrics, and the fuzzy-union cell graph of each with int32 and int64 indices, at 1, 2 and 15
threads, on every level this CPU runs (QUORIX_LEVEL, one process per level). Team sizes and levels
must agree among themselves; the printed digests are compared before and after a change.

    python benchmarks/hash_neighbors.py
"""

from __future__ import annotations

import hashlib

import numpy as np
from common import hash_on_every_level

THREADS = (1, 2, 15)


def clustered(n: int, d: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 12, size=n)
    scales = 4.0 / np.sqrt(np.arange(1, d + 1))
    centres = rng.standard_normal((12, d)) * scales * 2
    points = centres[labels] + rng.standard_normal((n, d)) * scales
    return np.ascontiguousarray(points - points.mean(axis=0), dtype=np.float32)


def cases():
    """(name, points, k): fewer than sixteen buckets and more, k above sixteen, short rows of
    dimensions, and repeated points whose ties the order must settle."""
    rng = np.random.default_rng(7)
    repeated = np.repeat(rng.standard_normal((400, 5)).astype(np.float32), 3, axis=0)
    yield "clustered 3000 x 50, k 15", clustered(3000, 50, 0), 15
    yield "clustered 20000 x 50, k 15", clustered(20000, 50, 1), 15
    yield "clustered 12000 x 17, k 24", clustered(12000, 17, 2), 24
    yield "uniform 6000 x 3, k 10", rng.random((6000, 3), dtype=np.float32) + 0.5, 10
    yield "repeated 1200 x 5, k 16", repeated, 16


def digest(*arrays) -> str:
    h = hashlib.sha256()
    for a in arrays:
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def one_level() -> dict[str, str]:
    import quorix
    module = quorix.neighbors
    out = {}
    for name, points, k in cases():
        n = len(points)
        for metric in ("euclidean", "cosine"):
            for search in ("exact", "approximate"):
                per_team = {}
                for threads in THREADS:
                    indices = np.empty((n, k), np.uint32)
                    distances = np.empty((n, k), np.float32)
                    if search == "exact":
                        module.exact(points, indices, distances, metric, threads)
                    else:
                        module.approximate(points, indices, distances, metric, 5, threads)
                    found = [digest(indices, distances)]
                    # Repeated points may lie a rounding below zero apart under the cosine metric,
                    # which the graph refuses.
                    graph_distances = np.maximum(distances, 0)
                    for index in (np.int32, np.int64):
                        data = np.empty(2 * n * k, np.float32)
                        columns, indptr = np.empty(2 * n * k, index), np.empty(n + 1, index)
                        stored = module.cell_graph(indices, graph_distances, data, columns, indptr, threads)
                        found.append(digest(data[:stored], columns[:stored], indptr))
                    per_team[threads] = " ".join(found)
                if len(set(per_team.values())) != 1:
                    raise SystemExit(f"{name} {metric} {search}: team sizes disagree: {per_team}")
                out[f"{name}, {metric}, {search}"] = per_team[THREADS[0]]
    return out


def main() -> None:
    hash_on_every_level(one_level, "HASH_NEIGHBORS_CHILD", __file__, THREADS)


if __name__ == "__main__":
    main()
