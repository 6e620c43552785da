"""quorix.read_10x_h5 and read_10x_mtx against scanpy's readers on the same Cell Ranger files:
an .h5 with Cell Ranger's chunks (80,000 values, gzip and shuffle), a plain Matrix Market folder
(the older layout, whose plain files scanpy reads) and a gzipped one (the newer layout, single-member
gzip at level 6), page cache warm.

    python benchmarks/bench_read_10x.py [--cells 300000] [--genes 30000] [--per-cell 100] [--repeats 3]

scanpy runs in the Python of QUORIX_PEERS_PYTHON (default: this one). Every reading runs in a
fresh process pinned with taskset, quorix and scanpy alternately: on the first 2 CPUs, the first 9
and all CPUs, quorix with one thread per CPU. Each process reads `repeats` times; the
figure is the median over two processes per reader. Memory is the peak resident memory the first
read of a fresh process adds, over the size of X (data, indices, indptr). The files are written
once into the temporary folder and reused.
"""

import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- the child: one reader, in the process being measured ----

def _rss(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def child(reader: str, kind: str, path: str, num_threads: int, repeats: int) -> None:
    if reader == "scanpy":
        import scanpy as sc
        read = {"h5": lambda: sc.read_10x_h5(path), "mtx": lambda: sc.read_10x_mtx(path)}[kind]
    else:
        import anndata  # noqa: F401  (scanpy's import loads it too: no reader pays for it)
        import h5py  # noqa: F401

        import quorix
        import quorix.io  # noqa: F401
        read = {"h5": lambda: quorix.read_10x_h5(path, num_threads=num_threads),
                "mtx": lambda: quorix.read_10x_mtx(path, num_threads=num_threads)}[kind]
    import warnings
    warnings.simplefilter("ignore")
    times, peak, size, held = [], 0, 0, 0
    for i in range(repeats):
        if i == 0:
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")  # resets the peak resident size
            before = _rss("VmRSS:")
        began = time.perf_counter()
        adata = read()
        times.append(time.perf_counter() - began)
        if i == 0:
            peak = _rss("VmHWM:") - before
            held = _rss("VmRSS:") - before  # the AnnData as read: X, names, columns
            X = adata.X
            size = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
        del adata
    print(json.dumps({"times": times, "peak": peak, "size": size, "held": held}))


# ---- the files ----

def counts(num_cells: int, num_genes: int, per_cell: int, seed: int = 0):
    """Cells x genes CSR counts: about per_cell genes per cell, drawn with a skew towards some
    genes as real libraries have, and small counts."""
    import numpy as np
    import scipy.sparse as sp
    rng = np.random.default_rng(seed)
    lengths = rng.poisson(per_cell, num_cells)
    rows = np.repeat(np.arange(num_cells, dtype=np.int64), lengths)
    weights = rng.pareto(1.2, num_genes) + 0.05
    genes = rng.choice(num_genes, rows.size, p=weights / weights.sum())
    order = np.lexsort((genes, rows))
    rows, genes = rows[order], genes[order]
    keep = np.ones(rows.size, bool)
    keep[1:] = (rows[1:] != rows[:-1]) | (genes[1:] != genes[:-1])
    rows, genes = rows[keep], genes[keep]
    values = (1 + rng.poisson(0.7, rows.size)).astype(np.int32)
    indptr = np.zeros(num_cells + 1, np.int64)
    np.add.at(indptr, rows + 1, 1)
    return sp.csr_matrix((values, genes.astype(np.int32), np.cumsum(indptr)), shape=(num_cells, num_genes))


def write_files(folder: str, num_cells: int, num_genes: int, per_cell: int) -> dict:
    """The .h5 (3.0+ layout), the plain folder in the older layout (matrix.mtx, genes.tsv,
    barcodes.tsv: the plain files scanpy reads) and the gzipped folder of the newer one."""
    import h5py
    import numpy as np
    import scipy.io
    import scipy.sparse as sp
    os.makedirs(folder, exist_ok=True)
    h5 = os.path.join(folder, "filtered_feature_bc_matrix.h5")
    plain, packed = os.path.join(folder, "mtx"), os.path.join(folder, "mtx_gz")
    done = os.path.join(folder, "complete")
    if os.path.exists(done):
        return {"h5": h5, "plain": plain, "gz": packed}
    X = counts(num_cells, num_genes, per_cell)
    barcodes = [f"{i:016x}-1".upper().replace("0", "A") for i in range(num_cells)]
    features = [(f"ENSG{i:011d}", f"GENE{i % (num_genes - 50)}", "Gene Expression" if i < num_genes - 50
                 else "Antibody Capture", "GRCh38") for i in range(num_genes)]
    with h5py.File(h5, "w") as f:  # Cell Ranger's layout and dataset settings
        m = f.create_group("matrix")
        m.create_dataset("barcodes", data=np.array(barcodes, dtype="S"))
        for name, values, dtype in (("data", X.data, np.int32), ("indices", X.indices, np.int64),
                                    ("indptr", X.indptr, np.int64)):
            m.create_dataset(name, data=values.astype(dtype), chunks=(80_000,), maxshape=(None,),
                             compression="gzip", shuffle=True)
        m.create_dataset("shape", data=np.array([num_genes, num_cells], np.int32))
        fe = m.create_group("features")
        for column, name in enumerate(("id", "name", "feature_type", "genome")):
            fe.create_dataset(name, data=np.array([x[column] for x in features], dtype="S"),
                              compression="gzip", shuffle=True)
        fe.create_dataset("_all_tag_keys", data=np.array([b"genome"]))
    os.makedirs(plain, exist_ok=True)
    os.makedirs(packed, exist_ok=True)
    matrix = os.path.join(plain, "matrix.mtx")
    cells = np.repeat(np.arange(num_cells), np.diff(X.indptr))
    # Entries by cell, then gene, as Cell Ranger writes them; mmwrite keeps the order it is given.
    scipy.io.mmwrite(matrix, sp.coo_matrix((X.data, (X.indices, cells)), shape=(num_genes, num_cells)))
    with open(matrix, "rb") as source, gzip.open(os.path.join(packed, "matrix.mtx.gz"), "wb", compresslevel=6) as sink:
        while piece := source.read(64 << 20):
            sink.write(piece)
    text = {"features.tsv": ["\t".join(x[:3]) for x in features], "genes.tsv": ["\t".join(x[:2]) for x in features],
            "barcodes.tsv": barcodes}
    text = {name: ("\n".join(lines) + "\n").encode() for name, lines in text.items()}
    for name in ("genes.tsv", "barcodes.tsv"):
        with open(os.path.join(plain, name), "wb") as out:
            out.write(text[name])
    for name in ("features.tsv", "barcodes.tsv"):
        with gzip.open(os.path.join(packed, name + ".gz"), "wb", compresslevel=6) as out:
            out.write(text[name])
    with open(done, "w"):
        pass
    return {"h5": h5, "plain": plain, "gz": packed}


# ---- measuring ----

def run_child(python: str, cpus: str, reader: str, kind: str, path: str, threads: int, repeats: int) -> dict:
    command = ["taskset", "-c", cpus, python, os.path.abspath(__file__), "--child", reader, kind, path,
               str(threads), str(repeats)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:  # killed for memory, on a shared machine: the row says so
        print(f"{reader} {kind} on CPUs {cpus}: exit {done.returncode}", done.stderr[-300:], file=sys.stderr)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def one_core_rates(plain_matrix: str, packed_matrix: str) -> str:
    import numpy as np

    import quorix
    compressed = open(packed_matrix, "rb").read()
    began = time.perf_counter()
    decoded = zlib.decompress(compressed, 16 + zlib.MAX_WBITS)
    zlib_seconds = time.perf_counter() - began
    raw = np.frombuffer(compressed, np.uint8)
    quorix.text.inflate_gzip(raw)
    began = time.perf_counter()
    ours = quorix.text.inflate_gzip(raw)
    ours_seconds = time.perf_counter() - began
    assert ours.size == len(decoded)
    gb = len(decoded) / 1e9
    del decoded, ours
    text = np.fromfile(plain_matrix, np.uint8)
    rows, columns, entries, *_ = quorix.text.mtx_header(text)
    rates = []
    for threads in (1, 2):
        data, indices = np.empty(entries, np.float32), np.empty(entries, np.int32)
        indptr = np.empty(columns + 1, np.int64)
        began = time.perf_counter()
        quorix.text.mtx_to_csr(text, data, indices, indptr, False, threads)
        rates.append(text.size / 1e9 / (time.perf_counter() - began))
    return (f"One core inflates the {gb:.2f} GB of matrix.mtx at {gb / zlib_seconds:.2f} GB/s with zlib and "
            f"{gb / ours_seconds:.2f} GB/s with quorix's libdeflate (decoded bytes per second); the parse of the "
            f"plain text runs at {rates[0]:.2f} GB/s on 1 thread and {rates[1]:.2f} GB/s on 2 (including first "
            f"touch of the result).")


def cpu_settings() -> list[tuple[str, str, int]]:
    """(label, taskset CPU list, threads): the first 2 CPUs, the first 9 (where the machine's last
    CPUs are taken by other work) and every CPU."""
    cpus = sorted(os.sched_getaffinity(0))
    chosen = [cpus[:2], cpus[:9], cpus] if len(cpus) > 9 else [cpus[:2], cpus]
    return [(str(len(c)), ",".join(map(str, c)), len(c)) for c in chosen if len(c) <= len(cpus)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--genes", type=int, default=30_000)
    parser.add_argument("--per-cell", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--folder", default=os.path.join(tempfile.gettempdir(), "quorix-bench-10x"))
    args = parser.parse_args()
    folder = os.path.join(args.folder, f"{args.cells}x{args.genes}x{args.per_cell}")
    files = write_files(folder, args.cells, args.genes, args.per_cell)
    peers = os.environ.get("QUORIX_PEERS_PYTHON", sys.executable)
    settings = cpu_settings()
    cases = [(".h5 (gzip chunks)", "h5", files["h5"]), ("matrix.mtx (older layout)", "mtx", files["plain"]),
             ("matrix.mtx.gz", "mtx", files["gz"])]
    load_start = os.getloadavg()[0]
    rows, sizes = [], {}
    for label, kind, path in cases:
        for cpus_label, cpus, threads in settings:
            found = {"quorix": [], "scanpy": []}
            peaks = {"quorix": [], "scanpy": []}
            over_result = []
            for _ in range(2):
                for reader, python in (("quorix", sys.executable), ("scanpy", peers)):
                    result = run_child(python, cpus, reader, kind, path, threads, args.repeats)
                    if result is None:
                        continue
                    found[reader] += result["times"]
                    peaks[reader].append(result["peak"] / result["size"])
                    sizes[label] = result["size"]
                    if reader == "quorix":
                        over_result.append(result["peak"] / max(result["held"], 1))
            nan = float("nan")
            ours = statistics.median(found["quorix"]) if found["quorix"] else nan
            theirs = statistics.median(found["scanpy"]) if found["scanpy"] else nan
            rows.append([label, cpus_label, theirs, ours, theirs / ours, min(peaks["quorix"], default=nan),
                         min(over_result, default=nan), min(peaks["scanpy"], default=nan)])
            print(rows[-1], flush=True)
    load_end = os.getloadavg()[0]
    rates = one_core_rates(os.path.join(files["plain"], "matrix.mtx"), os.path.join(files["gz"], "matrix.mtx.gz"))
    file_sizes = ", ".join(f"{name} {os.path.getsize(p) / 1e9:.2f} GB" for name, p in (
        (".h5", files["h5"]), ("matrix.mtx", os.path.join(files["plain"], "matrix.mtx")),
        ("matrix.mtx.gz", os.path.join(files["gz"], "matrix.mtx.gz"))))
    x_size = max(sizes.values()) / 1e9
    notes = (f"{args.cells:,} cells x {args.genes:,} features, about {args.per_cell} stored values per cell "
             f"(X {x_size:.2f} GB as CSR float32 with int32 indices; fewer values per cell than a deep library, "
             f"to keep scanpy's Matrix Market read within this shared machine's memory). Files: {file_sizes}. "
             f"{rates} Each reader in fresh processes pinned with taskset, alternately; median of {2 * args.repeats} "
             f"reads; memory = peak resident memory added by a fresh process's first read, over the size of X (data, "
             f"indices, indptr), and over the resident memory the read leaves behind (the AnnData with its names: "
             f"the peak beyond the result itself); nan = the reader was killed for memory. "
             f"The 9-CPU rows take the first 9 CPUs only, which other work pinned to the last CPUs leaves free. "
             f"Load average {load_start:.1f} at the start and {load_end:.1f} at the end, on {os.cpu_count()} CPUs.")
    sys.path.insert(0, HERE)
    from common import save
    save("read_10x", "Reading Cell Ranger output: quorix.read_10x_h5 / read_10x_mtx vs scanpy",
         ["file", "CPUs", "scanpy s", "quorix s", "speed-up", "quorix memory x", "quorix peak / its result",
          "scanpy memory x"], rows, notes)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    else:
        main()
