"""The compiled run against a slow, literal Leiden run in plain Python, label for label.

The reference is written for clarity, not speed: separate arrays instead of reused storage,
dictionaries instead of the accumulator array, fused multiply-adds evaluated exactly with fractions,
32-bit rounding through NumPy scalars. Other leiden tests import its graph builders.
"""

import importlib
from fractions import Fraction

import numpy as np
import pytest

from conftest import SANITIZED

MASK64 = (1 << 64) - 1
MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407


def srand(seed):
    return ((seed * MULTIPLIER) + INCREMENT * MULTIPLIER + INCREMENT) & MASK64


class Generator:
    def __init__(self, seed):
        self.state = srand(seed)

    def rand(self):
        old = self.state
        self.state = (old * MULTIPLIER + INCREMENT) & MASK64
        x = ((old >> 45) ^ (old >> 27)) & 0xFFFFFFFF
        r = old >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, bound):
        m = self.rand() * bound
        low = m & 0xFFFFFFFF
        if low < bound:
            t = ((1 << 32) - bound) % bound
            while low < t:
                m = self.rand() * bound
                low = m & 0xFFFFFFFF
        return m >> 32


def fma(a, b, c):
    """a * b + c with a single rounding."""
    if not all(np.isfinite([a, b, c])):
        return a * b + c
    return float(Fraction(a) * Fraction(b) + Fraction(c))


class ClusteringFailure(Exception):
    pass


def leiden_reference(data, indices, indptr, neighbors, resolution, min_cluster_size, seed):
    """Returns (labels, num_final_communities, too_large, self_neighbors) or raises
    ClusteringFailure(kind, cell) with kind "alone" or "unlabelled"."""
    data = [float(np.float32(x)) for x in data]
    indices = [int(x) for x in indices]
    indptr = [int(x) for x in indptr]
    num_cells = len(indptr) - 1
    rng = Generator(seed)
    degrees = []
    total = 0.0
    for v in range(num_cells):
        k = 0.0
        for j in range(indptr[v], indptr[v + 1]):
            k += data[j]
        degrees.append(k)
        total += k
    communities = list(range(num_cells))
    community_weights = list(degrees)
    with np.errstate(divide="ignore", invalid="ignore"):
        scaled = float(np.float64(float(np.float32(resolution))) / np.float64(total))
    cell_to_node = list(range(num_cells))
    level = 0
    num_nodes = num_cells
    while True:
        if num_nodes == 0:
            break
        acc = {}

        def row(v):
            start, end = indptr[v], indptr[v + 1]
            if level > 0 and start != end and indices[start] == v:
                start += 1
            return start, end

        queued = set()
        queue = []

        def evaluate(v):
            k = degrees[v]
            own = communities[v]
            own_weight = community_weights[own]
            start, end = row(v)
            for j in range(start, end):
                c = communities[indices[j]]
                acc[c] = acc.get(c, 0.0) + data[j]
            w_own = acc.get(own, 0.0)
            acc[own] = 0.0
            if start == end:
                return False
            srk = k * scaled
            base = fma(k - own_weight, srk, w_own)
            best, new = base, None
            for j in range(start, end):
                c = communities[indices[j]]
                w = acc.get(c, 0.0)
                if w <= 0:
                    continue
                acc[c] = 0.0
                delta = fma(-srk, community_weights[c], w)
                if delta > best:
                    best, new = delta, c
            if not best > base:
                return False
            communities[v] = new
            community_weights[new] += k
            community_weights[own] -= k
            for j in range(start, end):
                u = indices[j]
                if communities[u] != new and u not in queued:
                    queued.add(u)
                    queue.append(u)
            return True

        order = [0] * num_nodes
        for i in range(num_nodes):
            j = rng.randint(i + 1)
            if j == i:
                order[i] = i
            else:
                order[i] = order[j]
                order[j] = i
        moved = False
        for i in range(num_nodes):
            if evaluate(order[i]):
                moved = True
        if not moved:
            break
        head = 0
        while head < len(queue):
            v = queue[head]
            queued.discard(v)
            evaluate(v)
            head += 1

        # Refinement, with the explicit "somebody joined this root" mark.
        refined = list(range(num_nodes))
        refined_weights = list(degrees[:num_nodes])
        joined = set()
        numbers = {}
        roots = []
        for v in range(num_nodes):
            if v in joined:
                numbers[v] = len(roots)
                roots.append(v)
                continue
            start, end = row(v)
            racc = {}
            for j in range(start, end):
                r = refined[indices[j]]
                racc[r] = racc.get(r, 0.0) + data[j]
            new = None
            if start != end:
                srk = degrees[v] * scaled
                best = 0.0
                for j in range(start, end):
                    u = indices[j]
                    r = refined[u]
                    w = racc.get(r, 0.0)
                    if w <= 0:
                        continue
                    racc[r] = 0.0
                    if communities[u] == communities[v]:
                        delta = fma(-srk, refined_weights[r], w)
                        if delta > best:
                            best, new = delta, r
            if new is not None:
                refined[v] = new
                refined_weights[new] += degrees[v]
                joined.add(new)
            else:
                numbers[v] = len(roots)
                roots.append(v)
        n = len(roots)

        # Aggregation.
        node_number = [numbers[refined[v]] for v in range(num_nodes)]
        communities = [communities[roots[k]] for k in range(n)] + communities[n:]
        degrees = [refined_weights[roots[k]] for k in range(n)]
        cell_to_node = [node_number[x] for x in cell_to_node]
        members = [[] for _ in range(n)]
        for v in range(num_nodes):
            members[node_number[v]].append(v)
        new_data, new_indices, new_indptr = [], [], [0]
        for k in range(n):
            sums, touched = {}, []
            for v in members[k]:
                j, end = indptr[v], indptr[v + 1]
                if level > 0 and j != end and indices[j] == v:
                    if sums.get(k, 0.0) == 0.0 and data[j] != 0.0:
                        touched.append(k)
                    sums[k] = sums.get(k, 0.0) + 2.0 * data[j]
                    j += 1
                for j in range(j, end):
                    t = node_number[indices[j]]
                    if sums.get(t, 0.0) == 0.0 and data[j] != 0.0:  # zero-weight edges vanish
                        touched.append(t)
                    sums[t] = sums.get(t, 0.0) + data[j]
            loop = sums.get(k, 0.0) / 2.0
            if loop != 0.0:
                new_data.append(float(np.float32(loop)))
                new_indices.append(k)
            for t in touched:
                if t != k:
                    new_data.append(float(np.float32(sums[t])))
                    new_indices.append(t)
            new_indptr.append(len(new_data))
        data, indices, indptr = new_data, new_indices, new_indptr
        level += 1
        num_nodes = n

    if level == 0:
        raise ClusteringFailure("alone", None)
    labels = [communities[x] for x in cell_to_node]
    min_cluster_size = max(min_cluster_size, 1)  # an identifier no cell carries is no cluster
    sizes = [0] * num_cells
    for x in labels:
        sizes[x] += 1
    contiguous = {}
    for i in range(num_cells):
        if sizes[i] >= min_cluster_size:
            contiguous[i] = len(contiguous)
    num_final = len(contiguous)
    neighbors = np.asarray(neighbors)
    for c in range(num_cells):
        i = labels[c]
        if sizes[i] >= min_cluster_size:
            labels[c] = contiguous[i]
            continue
        label = None
        for u in neighbors[c]:
            u = int(u)
            if u >= num_cells:
                return labels, num_final, True, False
            if u == c:
                return labels, num_final, False, True
            if u < c:
                label = labels[u]
                break
            if sizes[labels[u]] >= min_cluster_size:
                label = contiguous[labels[u]]
                break
        if label is None:
            raise ClusteringFailure("unlabelled", c)
        labels[c] = label
    return labels, num_final, False, False


# ---- graphs ----

def csr_from_dense(weights, index_dtype=np.int32):
    rows, cols = np.nonzero(weights)
    indptr = np.zeros(weights.shape[0] + 1, index_dtype)
    np.cumsum(np.bincount(rows, minlength=weights.shape[0]), out=indptr[1:])
    return weights[rows, cols].astype(np.float32), cols.astype(index_dtype), indptr


def knn_graph(num_cells, k, num_clusters, rng, tiny_fraction=0.0, shuffle_rows=False):
    """A symmetrised k-nearest-neighbour graph of points drawn around cluster centres, with its
    neighbour matrix (nearest first). tiny_fraction of the edges get weights near 1e-20."""
    centres = rng.normal(scale=3.0, size=(num_clusters, 5))
    points = centres[rng.integers(0, num_clusters, num_cells)] + rng.normal(size=(num_cells, 5))
    distances = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(distances, np.inf)
    neighbors = np.argsort(distances, axis=1, kind="stable")[:, :k]
    rows = np.repeat(np.arange(num_cells), k)
    cols = neighbors.ravel()
    weights = np.zeros((num_cells, num_cells))
    scale = distances[rows, cols].mean()
    weights[rows, cols] = np.exp(-distances[rows, cols] / scale) + 1e-3
    weights = np.maximum(weights, weights.T)
    if tiny_fraction:
        upper = np.triu(weights > 0, 1) & (rng.random(weights.shape) < tiny_fraction)
        weights[upper | upper.T] = 1e-20
    data, indices, indptr = csr_from_dense(weights)
    if shuffle_rows:
        for v in range(num_cells):
            order = indptr[v] + rng.permutation(indptr[v + 1] - indptr[v])
            data[indptr[v]:indptr[v + 1]] = data[order]
            indices[indptr[v]:indptr[v + 1]] = indices[order]
    return data, indices, indptr, neighbors.astype(np.uint32)


def with_zero_weights(data, indices, indptr, fraction, rng):
    """The graph with weight 0 stored on a fraction of its edges, in both directions."""
    num_cells = len(indptr) - 1
    rows = np.repeat(np.arange(num_cells), np.diff(indptr))
    pairs = np.minimum(rows, indices).astype(np.int64) * num_cells + np.maximum(rows, indices)
    chosen = pairs[(rows < indices) & (rng.random(len(data)) < fraction)]
    return np.where(np.isin(pairs, chosen), np.float32(0), data), indices, indptr


# ---- the comparison ----

@pytest.fixture
def leiden(level):
    return importlib.import_module(f"quorix.{level}.leiden").leiden


def compiled_outcome(leiden, data, indices, indptr, neighbors, resolution, min_cluster_size, seed):
    labels = np.zeros(len(indptr) - 1, np.uint32)
    try:
        result = leiden(data, indices, indptr, neighbors, labels, resolution, min_cluster_size, seed, False)
    except ValueError as error:
        message = str(error)
        return ("alone",) if message.startswith("every cell") else ("unlabelled", int(message.split()[1]))
    return ("labels", labels.tolist(), *result)


def reference_outcome(data, indices, indptr, neighbors, resolution, min_cluster_size, seed):
    try:
        labels, *result = leiden_reference(data, indices, indptr, neighbors, resolution, min_cluster_size, seed)
    except ClusteringFailure as failure:
        return ("alone",) if failure.args[0] == "alone" else ("unlabelled", failure.args[1])
    return ("labels", labels, *result)


CASES = 6 if SANITIZED else 24


@pytest.mark.parametrize("case", range(CASES))
def test_compiled_run_matches_reference(leiden, case):
    rng = np.random.default_rng(1000 + case)
    num_cells = int(rng.integers(8, 260))
    data, indices, indptr, neighbors = knn_graph(
        num_cells, int(rng.integers(2, 9)), int(rng.integers(1, 9)), rng,
        tiny_fraction=float(rng.choice([0.0, 0.0, 0.2])), shuffle_rows=bool(case % 2))
    resolution = float(rng.choice([0.0, 0.05, 0.5, 1.0, 1.0, 1.5, 4.0, 30.0]))
    min_cluster_size = int(rng.choice([0, 1, 1, 3, 5, 12]))
    seed = int(rng.integers(0, 2**64, dtype=np.uint64))
    zero_fraction = float(rng.choice([0.0, 0.0, 0.3]))
    if zero_fraction:
        data, indices, indptr = with_zero_weights(data, indices, indptr, zero_fraction, rng)
    expected = reference_outcome(data, indices, indptr, neighbors, resolution, min_cluster_size, seed)
    for index_dtype in (np.int32, np.int64):
        outcome = compiled_outcome(leiden, data, indices.astype(index_dtype), indptr.astype(index_dtype),
                                   neighbors, resolution, min_cluster_size, seed)
        assert outcome == expected, (num_cells, resolution, min_cluster_size, seed, index_dtype)

