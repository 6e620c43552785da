"""Where the CPU time of one leiden_iterated call goes, run by run and level by level.

Builds leiden_profile.cpp (the clustering's own kernels, timed through their phase hooks) with g++
into build/profile/, writes the job's cell graph there as raw arrays and runs one clustering:

    python benchmarks/profile_leiden_iterated.py --cells 300000 --resolution 2 --seed 4
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
from bench_leiden_iterated import job_graph  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--resolution", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--iterations", type=int, default=0)
    args = parser.parse_args()

    out = ROOT / "build" / "profile"
    out.mkdir(parents=True, exist_ok=True)
    program = out / "leiden_profile"
    source = HERE / "leiden_profile.cpp"
    kernels = sorted((ROOT / "src" / "quorix" / "leiden").rglob("*.hpp"))
    if not program.exists() or any(p.stat().st_mtime > program.stat().st_mtime for p in [source, *kernels]):
        subprocess.run(["g++", "-std=c++20", "-O3", "-ffp-contract=off", "-march=x86-64-v3",
                        f"-I{ROOT / 'src' / 'quorix'}", str(source), "-o", str(program)], check=True)

    data, indices, indptr, neighbors = job_graph(args.cells)
    prefix = out / f"job_graph_{args.cells}"
    for name, array in (("data", data.astype(np.float32)), ("indices", indices.astype(np.int32)),
                        ("indptr", indptr.astype(np.int32)), ("neighbors", neighbors.astype(np.uint32))):
        np.ascontiguousarray(array).tofile(f"{prefix}.{name}")
    subprocess.run([str(program), str(prefix), str(len(indptr) - 1), str(len(data)), str(neighbors.shape[1]),
                    str(args.resolution), str(args.seed), str(args.iterations)], check=True)


if __name__ == "__main__":
    main()
