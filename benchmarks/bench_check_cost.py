"""What matkit's range checks cost: weighted_bin_count and parallel_subset_1d_native against a
check-free build of the same loops, compiled from the package's own kernel sources with the
extension's flags and run in one process (check_cost.cpp). Figures are medians of CPU seconds of
interleaved runs, so that the load of a shared machine falls on both alike.

    python benchmarks/bench_check_cost.py [scale] [repeats]    # defaults 1.0 and 15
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
FLAGS = ["-std=c++20", "-O3", "-march=x86-64-v3", "-ffp-contract=off", "-fno-math-errno", "-fopenmp"]


def main() -> None:
    scale = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUORIX_CHECK_COST_SCALE", "1.0")
    repeats = sys.argv[2] if len(sys.argv) > 2 else "15"
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    with tempfile.TemporaryDirectory() as build:
        program = Path(build) / "check_cost"
        subprocess.run([compiler, *FLAGS, f"-I{SOURCES}", str(HERE / "check_cost.cpp"), "-o", str(program)],
                       check=True)
        # Idle team threads sleep rather than spin, so CPU seconds count work only.
        output = subprocess.run([str(program), scale, repeats], check=True, capture_output=True, text=True,
                                env={**os.environ, "OMP_WAIT_POLICY": "passive"}).stdout
    rows = []
    for line in output.splitlines():
        name, threads, checked, free = line.split("\t")
        rows.append([name, int(threads), float(checked), float(free), float(checked) / float(free)])
    save("check_cost", "Range checks against a check-free build of the same loops (CPU seconds; ratio = checked / "
         "check-free)", ["case", "threads", "checked s", "check-free s", "ratio"], rows,
         f"Medians of {repeats} interleaved runs; 50 M labels in 1000 bins and 64 Mi int32 indices into 64 Mi uint64 values at "
         f"scale 1 (this run: {scale}).")


if __name__ == "__main__":
    main()
