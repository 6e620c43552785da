"""Where each stage of the job stops scaling: the job on synthetic cells at 1, 2, 4, 8 and all
threads, each run a fresh process pinned with taskset, per stage the median wall time, CPU time
over wall time and minor page faults (new memory); then the job's start-up (interpreter to
`quorix.job` imported) and the modules it loads.

    python bench_scaling.py [--cells 300000] [--threads 1 2 4 8 15] [--repeats 3] [--embedding METHOD]
                            [--cpus 0-8]

The stages are whatever the job times (summary.json's stage names, in order), so steps added to
the job later appear without changes here. CPUs are taken from the top of this process's affinity
mask (or of `--cpus`, a taskset list, when other work holds some CPUs of the machine): other
work on a shared machine tends to sit on the low-numbered CPUs. "All" is every CPU of that set.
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
from bench_job import synthetic_file  # noqa: E402
from common import save  # noqa: E402

# Runs the job in this fresh process with every stage's CPU seconds and minor faults recorded
# beside the job's own wall times: the job's Stages stays the one source of stage names.
DRIVER = r"""
import importlib, json, resource, sys, threading, time
from contextlib import contextmanager
started = time.perf_counter()
import quorix.job as job
imported = time.perf_counter() - started
import quorix
usage = {}
plain = job.Stages.__call__
in_kernels = [0.0]
main_thread = threading.main_thread()

def timed(function):
    def call(*args, **kwargs):
        if threading.current_thread() is not main_thread:
            return function(*args, **kwargs)
        start = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            in_kernels[0] += time.perf_counter() - start
    return call

# Every call into the compiled modules timed on the main thread: the rest of a stage's wall time is
# the Python layer's own (NumPy, pandas, BLAS, h5py and the interpreter between the kernels).
for module_name in ("matkit", "leiden", "neighbors", "hdf5", "markers", "layout", "text"):
    module = importlib.import_module(f"quorix.{quorix.level}.{module_name}")
    for attr in dir(module):
        value = getattr(module, attr)
        if callable(value) and not isinstance(value, type) and not attr.startswith("_"):
            setattr(module, attr, timed(value))

@contextmanager
def measured(self, name, detail=""):
    before = resource.getrusage(resource.RUSAGE_SELF)
    kernels = in_kernels[0]
    with plain(self, name, detail) as progress:
        yield progress
    after = resource.getrusage(resource.RUSAGE_SELF)
    usage[name] = {"cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
                   "faults": after.ru_minflt - before.ru_minflt, "kernels": in_kernels[0] - kernels}

job.Stages.__call__ = measured
import inspect
# As `python -m quorix.job` calls it.
code = job.main(sys.argv[2:], **({"command_line": True} if "command_line" in inspect.signature(job.main).parameters
                                 else {}))
with open(sys.argv[1], "w") as out:
    json.dump({"usage": usage, "import": imported,
               "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}, out)
sys.exit(code)
"""


CPUS = sorted(os.sched_getaffinity(0))


def cpu_list(text: str) -> list[int]:
    """A taskset list ("0-8", "0,2,4-6") as CPU numbers, kept to those this process may use."""
    chosen = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    usable = sorted(chosen & set(os.sched_getaffinity(0)))
    if not usable:
        raise SystemExit(f"--cpus {text}: none of these CPUs is available to this process")
    return usable


def cpus(threads: int) -> str:
    """The `threads` highest-numbered CPUs of the set the benchmark runs on."""
    return ",".join(map(str, sorted(CPUS, reverse=True)[:threads]))


def cpu_text(numbers: list[int]) -> str:
    """CPU numbers as a taskset list."""
    runs, start = [], None
    for i, n in enumerate(numbers):
        start = n if start is None else start
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            runs.append(f"{start}-{n}" if n > start else f"{n}")
            start = None
    return ",".join(runs)


def run_job(path: Path, threads: int, embed_cells: int, method: str | None) -> dict:
    with tempfile.TemporaryDirectory() as output:
        usage_file = Path(output) / "usage.json"
        done = subprocess.run(["taskset", "-c", cpus(threads), sys.executable, "-c", DRIVER, str(usage_file),
                               str(path), "--output", output, "--threads", str(threads),
                               "--embedding-cells", str(embed_cells),
                               *(["--embedding", method] if method else [])],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"job at {threads} threads failed (status {done.returncode}):\n{done.stderr[-3000:]}")
        summary = json.loads((Path(output) / "summary.json").read_text())
        extra = json.loads(usage_file.read_text())
    stages = {name: {"wall": seconds, **extra["usage"].get(name, {"cpu": float("nan"), "faults": 0, "kernels": 0.0})}
              for name, seconds in summary["stages"].items()}
    return {"stages": stages, "import": extra["import"], "peak": extra["peak"], "summary": summary}


def startup(repeats: int) -> tuple[float, float, list[tuple[str, float]]]:
    """Median wall seconds of a fresh interpreter doing nothing and of one importing quorix.job, on
    one CPU; the heaviest imports under quorix.job (cumulative seconds, from -X importtime)."""
    def timed(code: str) -> float:
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", cpus(1), sys.executable, "-c", code], check=True)
        return time.perf_counter() - start
    bare = statistics.median(timed("pass") for _ in range(repeats))
    job = statistics.median(timed("import quorix.job") for _ in range(repeats))
    trace = subprocess.run(["taskset", "-c", cpus(1), sys.executable, "-X", "importtime", "-c", "import quorix.job"],
                           capture_output=True, text=True, check=True).stderr
    heavy = []
    for line in trace.splitlines():
        fields = line.split("|")
        if len(fields) != 3 or not fields[1].strip().isdigit():
            continue
        depth = (len(fields[2]) - len(fields[2].lstrip()) - 1) // 2
        if 1 <= depth <= 2:  # what quorix.job and its own modules pull in
            heavy.append((fields[2].strip(), int(fields[1]) / 1e6))
    return bare, job - bare, sorted(heavy, key=lambda item: -item[1])[:8]


def chart(per_threads: dict[int, list[dict]], names: list[str], file: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    threads = sorted(per_threads)
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for name in names:
        walls = [statistics.median(run["stages"][name]["wall"] for run in per_threads[t]) for t in threads]
        left.plot(threads, walls, marker="o", label=name)
        right.plot(threads, [walls[0] / w if w > 0 else 0 for w in walls], marker="o", label=name)
    right.plot(threads, threads, color="black", linewidth=0.8, linestyle="--", label="ideal")
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    left.set_xlabel("threads")
    left.set_ylabel("wall seconds (median)")
    right.set_xscale("log", base=2)
    right.set_yscale("log", base=2)
    right.set_xlabel("threads")
    right.set_ylabel("speed-up over 1 thread")
    for axis in (left, right):
        axis.set_xticks(threads, [str(t) for t in threads])
    right.legend(fontsize=7)
    fig.suptitle("The job per stage against threads", fontsize=10)
    fig.tight_layout()
    fig.savefig(file, dpi=100)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser()
    global CPUS
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--cpus", type=cpu_list, default=None,
                        help="taskset list of the CPUs to run on (default: all this process may use)")
    known, _ = parser.parse_known_args()
    if known.cpus:
        CPUS = known.cpus
    available = len(CPUS)
    parser.add_argument("--threads", type=int, nargs="+",
                        default=sorted({t for t in (1, 2, 4, 8) if t <= available} | {available}))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--embedding-cells", type=int, default=10_000)
    parser.add_argument("--embedding", default=None, help="the job's --embedding (default: the job's own)")
    args = parser.parse_args()

    path = synthetic_file(args.cells)
    load_before = os.getloadavg()[0]
    per_threads: dict[int, list[dict]] = {t: [] for t in args.threads}
    for _ in range(args.repeats):  # thread counts take turns, so load elsewhere falls on all of them
        for threads in args.threads:
            per_threads[threads].append(run_job(path, threads, args.embedding_cells, args.embedding))
            walls = {k: round(v["wall"], 3) for k, v in per_threads[threads][-1]["stages"].items()}
            print(f"{threads} threads: {json.dumps(walls)}", flush=True)
    names = list(per_threads[args.threads[0]][0]["stages"])
    first = args.threads[0]
    rows = []
    for name in [*names, "whole job"]:
        def wall(run, name=name):
            stages = run["stages"]
            return sum(s["wall"] for s in stages.values()) if name == "whole job" else stages[name]["wall"]

        def cpu(run, name=name):
            return sum(s["cpu"] for s in run["stages"].values()) if name == "whole job" else run["stages"][name]["cpu"]

        base = statistics.median(wall(run) for run in per_threads[first])
        for threads in args.threads:
            runs = per_threads[threads]
            seconds = statistics.median(wall(run) for run in runs)
            busy = statistics.median(cpu(run) / max(wall(run), 1e-9) for run in runs)
            faults = statistics.median((sum(s["faults"] for s in run["stages"].values()) if name == "whole job"
                                        else run["stages"][name]["faults"]) for run in runs)
            outside = statistics.median(wall(run) - (sum(s["kernels"] for s in run["stages"].values())
                                                     if name == "whole job" else run["stages"][name]["kernels"])
                                        for run in runs)
            rows.append([name, threads, seconds, busy, base / seconds * first, base / seconds * first / threads,
                         faults / 1000, outside])
    bare, job_import, heavy = startup(max(args.repeats, 5))
    chart(per_threads, names, HERE / "scaling_threads.png")
    peaks = {t: max(run["peak"] for run in per_threads[t]) / 2**30 for t in args.threads}
    pictured = per_threads[first][0]["summary"]["embedding"]
    notes = (f"{args.cells:,} synthetic cells x 2,000 genes, the job (`python -m quorix.job FILE"
             f"{' --embedding ' + args.embedding if args.embedding else ''} --embedding-cells {args.embedding_cells:,}`"
             f"; embedding: {pictured['method']} of {pictured['cells']:,} cells) in a fresh process per run, "
             "pinned with taskset to the "
             f"highest-numbered CPUs; medians of {args.repeats} runs, thread counts taking turns. CPU / wall: the "
             "process's user + system seconds over wall seconds within the stage (the thread count when every "
             "thread is busy); faults: minor page faults in the stage (new memory touched; one fault maps 4 KiB, "
             "or 2 MiB where NumPy's large arrays get huge pages). "
             "outside compiled kernels: the stage's wall seconds less those of the main thread's calls into quorix's "
             "compiled modules (the Python layer, NumPy, pandas, BLAS and h5py between the kernels). "
             "'whole job' sums the stages. Peak resident GiB per thread count: "
             + ", ".join(f"{t}: {p:.2f}" for t, p in peaks.items())
             + f". Start-up: a bare interpreter {bare:.3f} s, `import quorix.job` {job_import:.3f} s more, on one "
             "CPU (medians of fresh processes); heaviest imports under it (cumulative s, one traced run): "
             + ", ".join(f"{name} {seconds:.3f}" for name, seconds in heavy)
             + f". Load average at the start {load_before:.1f}, at the end {os.getloadavg()[0]:.1f}, on "
             f"{os.cpu_count()} CPUs, the runs on CPUs {cpu_text(CPUS)}. ![scaling_threads](scaling_threads.png)")
    save("scaling", f"Per-stage scaling of the job ({args.cells:,} cells)",
         ["stage", "threads", "wall s", "CPU / wall", "x 1-thread wall", "efficiency", "minor faults, thousands",
          "outside compiled kernels, s"], rows,
         notes)


if __name__ == "__main__":
    main()
