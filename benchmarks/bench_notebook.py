"""A scanpy notebook run twice: as written for scanpy (under QUORIX_PEERS_PYTHON) and with ``sc.``
replaced by ``qx.`` (notebook_qx.py), on the same file, pinned to the same CPUs; their agreement
and their times.

    python bench_notebook.py [--cells 50000] [--threads 2]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_job import pinned, synthetic_file  # noqa: E402
from common import save  # noqa: E402


def scanpy_text() -> str:
    return (HERE / "notebook_qx.py").read_text().replace("import quorix as qx", "import scanpy as sc") \
        .replace("qx.", "sc.")


def run(python: str, script: Path, path: Path, out: Path, threads: int) -> float:
    start = time.perf_counter()
    subprocess.run([*pinned(threads), python, str(script), str(path), str(out)], check=True)
    return time.perf_counter() - start


def ari(a, b) -> float:
    from quorix.metrics import adjusted_rand_index
    return adjusted_rand_index(a, b)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    path = synthetic_file(args.cells)
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "notebook_sc.py").write_text(scanpy_text())
        peers = os.environ.get("QUORIX_PEERS_PYTHON", sys.executable)
        sc_seconds = run(peers, folder / "notebook_sc.py", path, folder / "sc.npz", args.threads)
        qx_seconds = run(sys.executable, HERE / "notebook_qx.py", path, folder / "qx.npz", args.threads)
        sc, qx = np.load(folder / "sc.npz", allow_pickle=True), np.load(folder / "qx.npz", allow_pickle=True)
        same_cells = bool(np.array_equal(sc["obs_names"], qx["obs_names"]))
        same_genes = float(np.isin(qx["var_names"], sc["var_names"]).mean())
        cosines = [abs(float(np.dot(sc["X_pca"][:, i], qx["X_pca"][:, i]) / np.linalg.norm(sc["X_pca"][:, i])
                             / np.linalg.norm(qx["X_pca"][:, i]))) for i in range(10)]
        rows = [["wall seconds, whole notebook", sc_seconds, qx_seconds, sc_seconds / qx_seconds],
                ["cells kept identical", same_cells, "", ""],
                ["highly variable genes in common", same_genes, "", ""],
                ["max |difference| n_genes_by_counts, pct_counts_mt",
                 float(np.abs(sc["n_genes_by_counts"] - qx["n_genes_by_counts"]).max()),
                 float(np.nanmax(np.abs(sc["pct_counts_mt"] - qx["pct_counts_mt"]))), ""],
                ["PCA: smallest |cosine| of the first 10 components", min(cosines), "", ""],
                ["PCA: variance ratio of the first 5, scanpy / quorix",
                 np.round(sc["variance_ratio"][:5], 4).tolist(), np.round(qx["variance_ratio"][:5], 4).tolist(), ""]]
        for key, name in (("leiden_05", "0.5"), ("leiden_1", "1")):
            rows.append([f"leiden {name}: clusters scanpy / quorix, ARI between them",
                         len(set(sc[key])), len(set(qx[key])), round(ari(sc[key], qx[key]), 4)])
            if sc["cell_type"].size:
                rows.append([f"leiden {name}: ARI against the known types", round(ari(sc[key], sc["cell_type"]), 4),
                             round(ari(qx[key], qx["cell_type"]), 4), ""])
        for i, name in enumerate(sc["timing_names"]):
            rows.append([f"step: {name}", float(sc["timings"][0][i]), float(qx["timings"][0][i]),
                         float(sc["timings"][0][i]) / max(float(qx["timings"][0][i]), 1e-9)])
    save("notebook", f"A scanpy notebook with sc. replaced by qx. ({args.cells:,} cells, {args.threads} threads)",
         ["what", "scanpy", "quorix", "ratio / ARI"], rows,
         f"benchmarks/notebook_qx.py, and the same text with qx. replaced by sc. under scanpy; both pinned to the "
         f"same {args.threads} CPUs with taskset, in fresh processes, times from before the imports.")


if __name__ == "__main__":
    main()
