"""The whole clustering job against the same steps done with scanpy, side by side in one run, on
the synthetic data set; then the job alone on a larger file, with its time and peak memory.

    python bench_job.py [--cells 300000] [--big-cells 1000000] [--repeats 1] [--threads 2 15]

scanpy runs in the Python of QUORIX_PEERS_PYTHON (default: this one); `make bench` gives it an
environment of its own, where it keeps the older SciPy it needs. Both sides do the same work: the
job with its defaults (the marker genes at resolution 1, the UMAP of every cell, results.h5ad with
gzip) against scanpy's steps with --whole (sc.tl.rank_genes_groups Wilcoxon, sc.tl.umap,
write_h5ad gzip of the same content); only the job's figure is left out. Sizes are options: the
full sizes take many minutes.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import save  # noqa: E402

CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorix-bench"
RESOLUTIONS = (0.25, 0.5, 1.0, 1.5, 2.0)
# Runs a command and reports its peak resident memory: the only child, so RUSAGE_CHILDREN is its own.
PEAK = ("import resource, subprocess, sys; code = subprocess.run(sys.argv[1:]).returncode; "
        "print('PEAK', resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024, file=sys.stderr); "
        "sys.exit(code)")


def synthetic_file(num_cells: int) -> Path:
    from quorix import datasets
    CACHE.mkdir(parents=True, exist_ok=True)
    return datasets.synthetic_h5ad(CACHE / f"synthetic-{num_cells}-0.h5ad", num_cells)


def pinned(threads: int) -> list[str]:
    """taskset onto the first `threads` CPUs this process may use: both sides get the same cores."""
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    return ["taskset", "-c", ",".join(map(str, cpus))]


def measured(command: list[str], threads: int) -> tuple[float, int, str]:
    """Wall seconds, peak resident bytes and standard output of a command run in a fresh process,
    pinned to `threads` CPUs."""
    start = time.perf_counter()
    done = subprocess.run([*pinned(threads), sys.executable, "-c", PEAK, *command], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{command[:3]} failed:\n{done.stderr[-3000:]}")
    peak = int(next(line.split()[1] for line in done.stderr.splitlines() if line.startswith("PEAK")))
    return seconds, peak, done.stdout


def quorix_job(path: Path, threads: int) -> dict:
    with tempfile.TemporaryDirectory() as output:
        seconds, peak, _ = measured([sys.executable, "-m", "quorix.job", str(path), "--output", output,
                                     "--threads", str(threads)], threads)
        summary = json.loads((Path(output) / "summary.json").read_text())
    summary.update(wall=seconds, peak=peak)
    return summary


def scanpy_steps(path: Path, threads: int) -> dict:
    python = os.environ.get("QUORIX_PEERS_PYTHON", sys.executable)
    command = [python, str(HERE / "scanpy_steps.py"), str(path), ",".join(map(str, RESOLUTIONS)), "--whole"]
    seconds, peak, out = measured(command, threads)
    result = json.loads(out.strip().splitlines()[-1])
    result.update(wall=seconds, peak=peak)
    return result


def comparable(job: dict) -> float:
    """The job's wall time without what scanpy's steps do not do: the figure."""
    return job["wall"] - job["stages"].get("figure", 0)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=int(os.environ.get("QUORIX_BENCH_JOB_CELLS", 300_000)))
    parser.add_argument("--big-cells", type=int, default=int(os.environ.get("QUORIX_BENCH_JOB_BIG_CELLS", 1_000_000)),
                        help="cells of the job-only run (0: skip)")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--threads", type=int, nargs="+", default=[2, len(os.sched_getaffinity(0))],
                        help="thread counts to compare at, each pinned with taskset")
    args = parser.parse_args()

    path = synthetic_file(args.cells)
    rows, notes = [], []
    for threads in args.threads:
        jobs, peers = [], []
        for _ in range(args.repeats):  # alternated, so that load elsewhere falls on both alike
            jobs.append(quorix_job(path, threads))
            peers.append(scanpy_steps(path, threads))
        job_time = statistics.median(comparable(j) for j in jobs)
        peer_time = statistics.median(p["total"] for p in peers)
        job, peer = jobs[-1], peers[-1]
        rows.append([f"{threads} threads: end to end", peer_time,
                     job_time, peer_time / job_time, "", "met" if peer_time / job_time >= 10 else "missed"])
        for name, seconds in job["stages"].items():
            rows.append([f"{threads} threads, quorix: {name}", "", seconds, "", "", ""])
        for name, seconds in peer["timings"].items():
            rows.append([f"{threads} threads, scanpy: {name}", seconds, "", "", "", ""])
        for i, r in enumerate(RESOLUTIONS):
            ours = job["resolutions"][i]
            difference = ours["adjusted_rand_index"] - peer["ari"][i]
            within = abs(ours["clusters"] - peer["clusters"][i]) <= 0.1 * peer["clusters"][i]
            rows.append([f"{threads} threads, resolution {r:g}: ARI (clusters) quorix "
                         f"{ours['adjusted_rand_index']:.4f} ({ours['clusters']}), scanpy {peer['ari'][i]:.4f} "
                         f"({peer['clusters'][i]})", "", "", "", round(difference, 4),
                         f"ARI {'met' if difference >= -0.005 else 'missed'}, clusters "
                         f"{'met' if within else 'missed'}"])
        rows.append([f"{threads} threads: peak memory, GiB", peer["peak"] / 2**30, job["peak"] / 2**30, "", "", ""])
    notes = (f"{args.cells:,} synthetic cells x 2,000 genes at {', '.join(map(str, args.threads))} threads (both "
             f"sides pinned to the same CPUs with taskset), median of {args.repeats} alternated run(s). quorix: "
             f"`python -m quorix.job FILE` in a fresh process with its defaults, wall time less the figure "
             f"(embedding: {job['embedding']['method']}, {job['embedding']['cells']:,} cells). scanpy "
             f"{peer['versions']['scanpy']}: read_h5ad, filter_cells, filter_genes, normalize_total, log1p (kept as "
             "raw), highly_variable_genes (1,000), scale (max_value=10), pca (50), neighbors (n_neighbors 15, its "
             "default), leiden (igraph, 2 iterations) at 5 resolutions, rank_genes_groups (Wilcoxon, leiden_1, "
             "pts), umap, write_h5ad (gzip, the job's content), from before `import scanpy`. Targets: end to end "
             "at least 10x; ARI at least scanpy's - 0.005 and the cluster count within 10% of scanpy's at every "
             "resolution.")
    if args.big_cells:
        big = quorix_job(synthetic_file(args.big_cells), args.threads[0])
        rows.append([f"{args.big_cells:,} cells: quorix job alone, seconds / peak GiB", "", big["wall"], "",
                     round(big["peak"] / 2**30, 2), ""])
        for name, seconds in big["stages"].items():
            rows.append([f"{args.big_cells:,} cells, quorix: {name}", "", seconds, "", "", ""])
        notes += (f" The {args.big_cells:,}-cell run: {big['cells']:,} cells after filtering, clusters per resolution "
                  f"{[r['clusters'] for r in big['resolutions']]}, ARI "
                  f"{[round(r.get('adjusted_rand_index', float('nan')), 4) for r in big['resolutions']]}.")
    save("job", f"The clustering job against scanpy's steps ({args.cells:,} cells)",
         ["what", "scanpy s", "quorix s", "x faster (scanpy s / quorix s)", "ARI difference / GiB", "target"], rows,
         notes)


if __name__ == "__main__":
    main()
