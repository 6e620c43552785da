"""Leiden at one resolution against leidenalg and igraph on synthetic single-cell kNN graphs.

For each tool: median time of the clustering call after a first one, the tools taking turns (building igraph's Graph is timed apart), peak
extra memory of the first call, modularity of the result by one shared function, clusters,
disconnected clusters and the adjusted Rand index against the generating clusters. Each tool runs
in a fresh process so that its peak memory is its own. Then the local-moving throughput (stored
entries visited per second) beside a plain one-sweep loop over the same graph, by a small probe
compiled from the kernel headers.

    python benchmarks/bench_leiden.py [--cells 100000 300000] [--repeats 5] [--peers leidenalg igraph]

About seven minutes, most of it leidenalg's.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import save  # noqa: E402
from quorix.metrics import adjusted_rand_index  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorix-bench"


# ---- the graphs ----

def synthetic_knn_graph(num_cells: int, k: int = 15, num_clusters: int = 30, dims: int = 10, seed: int = 0):
    """Cells drawn around cluster centres of uneven size and spread; the k nearest neighbours of
    every cell, weighted by a Gaussian kernel of the distance scaled per cell, symmetrised by the
    larger weight. Deterministic for its arguments; cached on disk."""
    path = CACHE / f"knn_{num_cells}_{k}_{num_clusters}_{dims}_{seed}.npz"
    if path.exists():
        z = np.load(path)
        return z["data"], z["indices"], z["indptr"], z["neighbors"], z["truth"]
    import scipy.sparse as sp
    from scipy.spatial import cKDTree
    rng = np.random.default_rng(seed)
    sizes = rng.dirichlet(np.full(num_clusters, 2.0))
    truth = rng.choice(num_clusters, size=num_cells, p=sizes)
    centres = rng.normal(scale=4.0, size=(num_clusters, dims))
    spread = rng.uniform(0.6, 1.4, size=num_clusters)
    points = centres[truth] + rng.normal(size=(num_cells, dims)) * spread[truth][:, None]
    distances, neighbors = cKDTree(points).query(points, k=k + 1, workers=-1)
    distances, neighbors = distances[:, 1:], neighbors[:, 1:]
    weights = np.exp(-((distances / distances[:, -1:]) ** 2)).astype(np.float32)
    graph = sp.csr_matrix((weights.ravel(), (np.repeat(np.arange(num_cells), k), neighbors.ravel())),
                          shape=(num_cells, num_cells))
    graph = graph.maximum(graph.T).tocsr()
    graph.sort_indices()
    arrays = dict(data=graph.data.astype(np.float32), indices=graph.indices.astype(np.int32),
                  indptr=graph.indptr.astype(np.int32), neighbors=neighbors.astype(np.uint32), truth=truth)
    CACHE.mkdir(parents=True, exist_ok=True)
    np.savez(path, **arrays)
    return arrays["data"], arrays["indices"], arrays["indptr"], arrays["neighbors"], arrays["truth"]


# ---- the shared measures ----

def modularity(data, indices, indptr, labels, resolution):
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    two_m = data.sum(dtype=np.float64)
    inside = labels[rows] == labels[indices]
    internal = np.bincount(labels[rows][inside], weights=data[inside], minlength=labels.max() + 1)
    totals = np.bincount(labels[rows], weights=data, minlength=labels.max() + 1)
    return float(internal.sum() / two_m - resolution * ((totals / two_m) ** 2).sum())


def disconnected_clusters(indices, indptr, labels):
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    inside = labels[rows] == labels[indices]
    graph = sp.csr_matrix((np.ones(inside.sum()), (rows[inside], indices[inside])), shape=(n, n))
    num_components, component = connected_components(graph, directed=False)
    first_cell = np.full(num_components, -1)
    first_cell[component[::-1]] = np.arange(n)[::-1]
    pieces = np.bincount(labels[first_cell])
    return int((pieces > 1).sum())



# ---- one tool in its own process ----

def memory_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_memory() -> None:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def peer_graph(data, indices, indptr):
    import igraph
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    upper = rows < indices
    return igraph.Graph(n=n, edges=np.column_stack([rows[upper], indices[upper]]),
                        edge_attrs={"weight": data[upper].astype(np.float64)})


def clustering_calls(tool: str, data, indices, indptr, neighbors, resolutions):
    """(prepare, call): prepare() builds what the tool needs beside the CSR arrays (timed apart);
    call(prepared) clusters at every resolution and returns the labels, one row per resolution.
    "quorix:N" runs leiden_multiresolution on N threads, plain "quorix" one leiden call."""
    if tool.startswith("quorix"):
        from quorix import leiden as module
        n = len(indptr) - 1
        out = np.zeros((len(resolutions), n), np.uint32)
        counts = np.zeros(len(resolutions), np.uint32)
        res = np.asarray(resolutions, np.float32)

        def call(_):
            if ":" not in tool:
                module.leiden(data, indices, indptr, neighbors, out[0], res[0], 1, 0, False)
            else:
                module.leiden_multiresolution(data, indices, indptr, neighbors, out, counts, res, 1, 0,
                                              int(tool.split(":")[1]))
            return out
        return (lambda: None), call
    if tool == "leidenalg":
        import leidenalg

        def call(graph):
            return np.array([leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition,
                                                      weights="weight", resolution_parameter=float(r),
                                                      n_iterations=-1, seed=0).membership for r in resolutions])
        return (lambda: peer_graph(data, indices, indptr)), call
    if tool == "igraph":
        def call(graph):
            return np.array([graph.community_leiden(objective_function="modularity", weights="weight",
                                                    resolution=float(r), n_iterations=-1).membership
                             for r in resolutions])
        return (lambda: peer_graph(data, indices, indptr)), call
    raise ValueError(tool)


def worker(task: dict) -> None:
    """Either the first call of one tool in this fresh process (its time, peak extra memory and
    labels), or timed calls of several tools taking turns, so that load from other users of the
    machine falls on all of them alike."""
    data, indices, indptr, neighbors, _ = synthetic_knn_graph(task["cells"])
    calls = {tool: clustering_calls(tool, data, indices, indptr, neighbors, task["resolutions"])
             for tool in task["tools"]}
    prepared, prepare_times = {}, {}
    for tool, (prepare, _) in calls.items():
        start = time.perf_counter()
        prepared[tool] = prepare()
        prepare_times[tool] = time.perf_counter() - start
    if task["mode"] == "first":
        (tool, (_, call)), = calls.items()
        baseline = memory_kib("VmRSS")
        reset_peak_memory()
        start = time.perf_counter()
        labels = call(prepared[tool])
        first_time = time.perf_counter() - start
        peak_extra = (memory_kib("VmHWM") - baseline) * 1024
        np.save(task["labels"], np.asarray(labels, np.int64))
        print(json.dumps({"prepare": prepare_times[tool], "first": first_time, "peak_extra": peak_extra}))
        return
    times = {tool: [] for tool in calls}
    for turn in range(max(task["turns"].values())):
        for tool, (_, call) in calls.items():
            if turn < task["turns"][tool]:
                start = time.perf_counter()
                call(prepared[tool])
                times[tool].append(time.perf_counter() - start)
    print(json.dumps(times))


def run_worker(task: dict):
    done = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure(tools: list[str], cells: int, resolutions, turns: dict) -> dict:
    """Per tool: its first call in a fresh process, then the median of its timed turns (the first
    call warms nothing up, so a tool with no turns reports its first call)."""
    results = {}
    resolutions = list(map(float, resolutions))
    for tool in tools:
        with tempfile.TemporaryDirectory() as scratch:
            labels = str(Path(scratch) / "labels.npy")
            results[tool] = run_worker(dict(mode="first", tools=[tool], cells=cells, resolutions=resolutions,
                                            labels=labels))
            results[tool]["labels"] = np.load(labels)
    timed = [tool for tool in tools if turns.get(tool, 0) > 0]
    times = run_worker(dict(mode="turns", tools=timed, cells=cells, resolutions=resolutions,
                            turns={tool: turns[tool] for tool in timed})) if timed else {}
    for tool, result in results.items():
        result["times"] = times.get(tool, [])
        result["median"] = float(np.median(result["times"])) if result["times"] else result["first"]
    return results


# ---- local-moving throughput ----

PROBE = r"""
#include "leiden/kernels/run.hpp"
#include "matkit/kernels/random.hpp"
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>
using namespace quorix::leiden;
template <class T> std::vector<T> load(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<T> v(static_cast<std::size_t>(in.tellg()) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}
struct counting_hooks {
    std::uint64_t visited = 0;
    bool verbose() const { return false; }
    void print(const std::string&) {}
    void poll() {}
    void count_visit(std::uint64_t entries) { visited += entries; }
};
struct quiet_hooks { bool verbose() const { return false; } void print(const std::string&) {} void poll() {} };
using clock_type = std::chrono::steady_clock;
double seconds(clock_type::time_point since) { return std::chrono::duration<double>(clock_type::now() - since).count(); }
int main(int, char** argv) {
    auto data = load<float>(argv[1]);
    auto indices = load<int>(argv[2]);
    auto indptr = load<int>(argv[3]);
    const auto n = static_cast<std::uint32_t>(indptr.size() - 1);
    std::vector<std::uint32_t> labels(n);
    const generator random{quorix::random::srand, quorix::random::randint};
    const run_arguments arguments{n, {nullptr, 0, false}, labels.data(), 1.0f, 1, 0};
    const graph_view<int> graph{data.data(), indices.data(), indptr.data()};
    double best_move = 1e300, best_sweep = 1e300;
    std::uint64_t visited = 0;
    for (int repeat = 0; repeat < 5; ++repeat) {
        run_state<int> s;
        start_run(s, graph, arguments, random);
        quiet_hooks quiet;
        std::uint32_t tail = 0;
        const auto start = clock_type::now();
        move_first_pass(s, random.randint, quiet, tail);
        move_queue_pass(s, quiet, tail);
        best_move = std::min(best_move, seconds(start));
    }
    {
        run_state<int> s;
        start_run(s, graph, arguments, random);
        counting_hooks counting;
        std::uint32_t tail = 0;
        move_first_pass(s, random.randint, counting, tail);
        move_queue_pass(s, counting, tail);
        visited = counting.visited;
    }
    // The ceiling: every stored entry once, in row order, with the same gather and accumulate.
    std::vector<std::uint32_t> communities(n);
    for (std::uint32_t v = 0; v < n; ++v) communities[v] = v / 64;
    std::vector<double> sums(n, 0.0);
    for (int repeat = 0; repeat < 5; ++repeat) {
        const auto start = clock_type::now();
        for (std::uint32_t v = 0; v < n; ++v)
            for (int j = indptr[v]; j < indptr[v + 1]; ++j) sums[communities[indices[j]]] += data[j];
        best_sweep = std::min(best_sweep, seconds(start));
    }
    std::printf("{\"move_seconds\": %.6f, \"visited\": %llu, \"sweep_seconds\": %.6f, \"entries\": %zu, \"check\": %g}\n",
                best_move, static_cast<unsigned long long>(visited), best_sweep, indices.size(), sums[0]);
}
"""


def move_throughput(cells: int) -> dict | None:
    data, indices, indptr, _, _ = synthetic_knn_graph(cells)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        (scratch / "probe.cpp").write_text(PROBE)
        for name, array in (("data", data), ("indices", indices), ("indptr", indptr)):
            array.tofile(scratch / f"{name}.bin")
        built = subprocess.run(["g++", "-std=c++20", "-O3", "-march=x86-64-v3", "-ffp-contract=off",
                                "-I", str(ROOT / "src" / "quorix"), str(scratch / "probe.cpp"),
                                "-o", str(scratch / "probe")], capture_output=True, text=True)
        if built.returncode != 0:
            print("throughput probe did not build:\n" + built.stderr[-2000:])
            return None
        done = subprocess.run([str(scratch / "probe")] + [str(scratch / f"{n}.bin") for n in ("data", "indices", "indptr")],
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout)


# ---- the report ----

def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000, 300_000])
    parser.add_argument("--repeats", type=int, default=5, help="timed calls after the first, for quorix and igraph")
    parser.add_argument("--leidenalg-repeats", type=int, default=1, help="timed calls after the first, for leidenalg")
    parser.add_argument("--peers", nargs="*", default=["leidenalg", "igraph"])
    parser.add_argument("--resolution", type=float, default=1.0)
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    rows, notes = [], []
    for cells in args.cells:
        data, indices, indptr, _, truth = synthetic_knn_graph(cells)
        graph_bytes = data.nbytes + indices.nbytes + indptr.nbytes
        tools = ["quorix", *args.peers]
        results = measure(tools, cells, [args.resolution],
                          {tool: args.leidenalg_repeats if tool == "leidenalg" else args.repeats for tool in tools})
        ours = results["quorix"]["median"]
        for tool, result in results.items():
            labels = result["labels"][0]
            rows.append([f"{cells:,}", tool, result["median"], result["median"] / ours,
                         result["peak_extra"] / 2**20, result["peak_extra"] / graph_bytes,
                         modularity(data, indices, indptr, labels, args.resolution), int(labels.max() + 1),
                         disconnected_clusters(indices, indptr, labels), adjusted_rand_index(labels, truth)])
            if tool != "quorix":
                notes.append(f"{cells:,} cells: building {tool}'s igraph.Graph from CSR took {result['prepare']:.2f} s "
                             f"(not in its time).")
        notes.append(f"{cells:,} cells: graph {len(data):,} stored entries, {graph_bytes / 2**20:.0f} MiB; "
                     "first calls (memory faulted in afresh): " +
                     ", ".join(f"{tool} {result['first']:.3f} s" for tool, result in results.items()) + ".")
    probe = move_throughput(max(args.cells))
    if probe:
        move_rate = probe["visited"] / probe["move_seconds"]
        sweep_rate = probe["entries"] / probe["sweep_seconds"]
        notes.append(f"Local moving, level 0, {max(args.cells):,} cells: {probe['visited']:,} stored entries visited "
                     f"in {probe['move_seconds']:.3f} s = {move_rate / 1e6:.0f} M entries/s; plain one-sweep loop "
                     f"(gather + accumulate in row order): {sweep_rate / 1e6:.0f} M entries/s "
                     f"({move_rate / sweep_rate:.2f} of the ceiling).")
    save("leiden", f"Leiden at resolution {args.resolution} on synthetic kNN graphs (k = 15, 30 clusters)",
         ["cells", "tool", "median s", "x faster (tool s / quorix s)", "peak extra MiB", "x graph bytes", "modularity",
          "clusters", "disconnected", "ARI"], rows, "\n".join(notes))


if __name__ == "__main__":
    main()
