"""What the structure checks of matkit's CSR kernels cost (indptr starting at 0, never falling,
ending at the stored values; columns below the column count): each kernel against its check-free
build, compiled from the package's own kernel sources with the extension's flags and run in one
process (csr_check_cost.cpp), at both levels the package is built for (where this CPU runs them),
pinned with taskset to the 1 and 2 highest-numbered CPUs (other work tends to sit on the lowest) and
to all of them. Figures are medians of CPU and wall seconds of interleaved runs, so that the load of a
shared machine falls on both alike.

    python benchmarks/bench_csr_check_cost.py [scale] [repeats] [case]    # defaults 1.0, 9, every case
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from common import save

HERE = Path(__file__).resolve().parent
SOURCES = HERE.parent / "src" / "quorix"
FLAGS = ["-std=c++20", "-O3", "-ffp-contract=off", "-fno-math-errno", "-fopenmp"]
LEVELS = ["x86-64-v3", "x86-64-v4"]


def main() -> None:
    scale = sys.argv[1] if len(sys.argv) > 1 else "1.0"
    repeats = sys.argv[2] if len(sys.argv) > 2 else "9"
    only = sys.argv[3:4]  # a part of the names of the cases to run
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    cpus = sorted(os.sched_getaffinity(0))
    rows = []
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as build:
        for level in LEVELS:
            program = Path(build) / f"csr_check_cost_{level}"
            subprocess.run([compiler, *FLAGS, f"-march={level}", f"-I{SOURCES}", str(HERE / "csr_check_cost.cpp"),
                            "-o", str(program)], check=True)
            for team in sorted({1, min(2, len(cpus)), len(cpus)}):
                pinned = ",".join(str(c) for c in cpus[-team:])
                # Idle team threads sleep rather than spin, so CPU seconds count work only.
                run = subprocess.run(["taskset", "-c", pinned, str(program), scale, repeats, str(team), *only],
                                     capture_output=True, text=True, env={**os.environ, "OMP_WAIT_POLICY": "passive"})
                if run.returncode < 0:
                    print(f"{level}: not run on this CPU (signal {-run.returncode})")
                    break
                run.check_returncode()
                for line in run.stdout.splitlines():
                    name, threads, cpu, cpu_free, wall, wall_free = line.split("\t")
                    rows.append([name, level.removeprefix("x86-64-"), int(threads), float(cpu) / float(cpu_free),
                                 float(wall) / float(wall_free), float(wall_free)])
    save("csr_check_cost", "CSR structure checks against a check-free build of the same kernels (ratio = checked / "
         "check-free)", ["kernel", "level", "threads", "CPU ratio", "wall ratio", "check-free wall s"], rows,
         f"Medians of {repeats} interleaved runs; 50,000 x 2,000 float32 counts with int32 indices, about 200 stored "
         f"values per row, at scale 1 (this run: {scale}); products with 60 dense columns. Load average "
         f"{load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end, on {os.cpu_count()} CPUs.")


if __name__ == "__main__":
    main()
