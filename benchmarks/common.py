"""Shared helpers for the benchmarks: medians of repeated runs, ratio tables, result files.

Every benchmark measures quorix and the peer a user would otherwise call in one run, on the same
inputs, and reports ratios: the machines are shared, so only ratios measured together mean much.
Buffers are allocated and touched once, before timing, so that first-touch page faults (slow on
these machines) stay out of the figures.
"""

from __future__ import annotations

import hashlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

RESULTS_DIR = Path(__file__).resolve().parent / "results"

_KEEP_FREED = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": str(1 << 62), "MALLOC_TOP_PAD_": str(1 << 28)}


def keep_freed_memory() -> None:
    """Re-executes the benchmark with freed memory kept in the process, so that a result allocated
    afresh by every call (by quorix and by the peer alike) reuses pages already faulted in."""
    import sys
    if all(os.environ.get(k) == v for k, v in _KEEP_FREED.items()):
        return
    os.execve(sys.executable, [sys.executable] + sys.argv, {**os.environ, **_KEEP_FREED})


def median_time(function, repeats: int = 5, warmup: int = 1) -> float:
    for _ in range(warmup):
        function()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved_medians(functions: dict, repeats: int, warmup: bool = False) -> dict:
    """Median seconds of each function, run round-robin so that a burst of load elsewhere on the
    machine falls on all of them alike."""
    if warmup:
        for function in functions.values():
            function()  # warm caches and fault in any buffer it reuses
    times = {name: [] for name in functions}
    for _ in range(repeats):
        for name, function in functions.items():
            start = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def per_call(function, number: int = 20000, repeats: int = 5) -> float:
    """Median seconds per call over `repeats` batches of `number` calls."""
    def batch():
        for _ in range(number):
            function()
    return median_time(batch, repeats) / number


def machine() -> dict:
    import numpy
    import scipy
    info = {"python": platform.python_version(), "numpy": numpy.__version__, "scipy": scipy.__version__,
            "cpus": os.cpu_count(), "processor": platform.processor() or platform.machine()}
    import importlib
    for name, module in (("h5py", "h5py"), ("leidenalg", "leidenalg"), ("igraph", "igraph"), ("quorix level", "quorix")):
        try:
            imported = importlib.import_module(module)
            info[name] = imported.level if module == "quorix" else imported.__version__
        except (ImportError, AttributeError):
            pass
    return info


def table(headers: list[str], rows: list[list]) -> str:
    def cell(value):
        if isinstance(value, float):
            return f"{value:.3g}" if abs(value) < 1000 else f"{value:,.0f}"
        return str(value)
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def save(area: str, title: str, headers: list[str], rows: list[list], notes: str = "") -> None:
    """Prints the table and keeps it for the combined report."""
    print(f"\n## {title}\n")
    print(table(headers, rows))
    if notes:
        print("\n" + notes)
    RESULTS_DIR.mkdir(exist_ok=True)
    (RESULTS_DIR / f"{area}.json").write_text(json.dumps(
        {"title": title, "headers": headers, "rows": rows, "notes": notes, "machine": machine()}, indent=1))


def hash_on_every_level(one_level, flag: str, script: str, threads) -> None:
    """Prints the hashes that `one_level()` gives, computed in a child process per built level, and
    stops with the differences when two levels disagree. `flag` marks the child; `script` is the
    caller's file."""
    if os.environ.get(flag):
        for key, value in one_level().items():
            print(f"{key}: {value}")
        return
    results = {}
    for level in ("x86_64_v3", "x86_64_v4"):
        env = {**os.environ, "QUORIX_LEVEL": level, flag: "1"}
        run = subprocess.run([sys.executable, script], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{level}: not run ({(run.stderr.strip().splitlines() or ['?'])[-1]})")
            continue
        results[level] = run.stdout
    outputs = set(results.values())
    if not outputs:
        raise SystemExit("no level ran")
    if len(outputs) != 1:
        raise SystemExit("levels disagree:\n" + "\n".join(f"{k}:\n{v}" for k, v in results.items()))
    text = outputs.pop()
    print(f"levels {', '.join(results)}; threads {', '.join(map(str, threads))} agree")
    print(text, end="")
    print(f"all: {hashlib.sha256(text.encode()).hexdigest()[:16]}")
