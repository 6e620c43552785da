"""quorix.read_h5ad against anndata.read_h5ad on files anndata writes with its default settings,
uncompressed and gzip, page cache warm.

    python benchmarks/bench_read_h5ad.py [--cells 200000] [--genes 2000] [--density 0.25] [--repeats 5]
    python benchmarks/bench_read_h5ad.py --against OTHER_PYTHON [--repeats 7]

The second form compares two builds of quorix (this interpreter's and OTHER_PYTHON's, e.g. the
one before a change) on the same files, read alternately by one long-lived process each, pinned
with taskset to 2 CPUs and then to all of them, and prints the medians and their ratio.

Both readers run alternately in one process (quorix on 1 and on 2 threads; anndata reads on one)
with freed memory kept in it, so the figures are reads, not first-touch page faults. Wall seconds
and the process's CPU seconds are both medians: on a loaded machine the CPU ratio is the steadier
figure, the wall ratio the one a user sees. Beside them: the share of the chunk index in quorix's
read time, the peak memory each reader adds (each in a fresh process, against the size of the
result), where each reader's time goes, and the limits of the machine: the pread rate of 2 threads,
the inflate rate of one core and the first-touch rate of new memory.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import interleaved_medians, keep_freed_memory, save  # noqa: E402

PIECE = 32 << 20
THREADS = 2


def alternated(functions: dict, repeats: int) -> tuple[dict, dict]:
    """Median wall and CPU seconds (all the process's threads) of each function, run round-robin
    after one warm-up call each."""
    for function in functions.values():
        function()
    wall = {name: [] for name in functions}
    cpu = {name: [] for name in functions}
    for _ in range(repeats):
        for name, function in functions.items():
            began, began_cpu = time.perf_counter(), time.process_time()
            function()
            wall[name].append(time.perf_counter() - began)
            cpu[name].append(time.process_time() - began_cpu)
    return ({name: statistics.median(v) for name, v in wall.items()},
            {name: statistics.median(v) for name, v in cpu.items()})


def components(path) -> str:
    """Where the time of one read goes: quorix on 2 threads by phase, anndata's X against the rest."""
    import anndata as ad
    import h5py

    import quorix
    from quorix.io import _plan, h5ad

    marks = {}
    run, annotate, assemble = _plan.ReadPlanner.run, h5ad._Annotations.run, h5ad._assemble

    def timed_run(self):
        began = time.perf_counter()
        run(self)
        marks.setdefault("runs", []).append((began, time.perf_counter(), self.index_seconds, self.num_threads))

    def timed_annotate(self):
        began, began_cpu = time.perf_counter(), time.thread_time()
        annotate(self)
        marks["annotations"] = (time.perf_counter() - began, time.thread_time() - began_cpu)

    def timed_assemble(*args):
        began = time.perf_counter()
        result = assemble(*args)
        marks["assemble"] = time.perf_counter() - began
        return result

    _plan.ReadPlanner.run, h5ad._Annotations.run, h5ad._assemble = timed_run, timed_annotate, timed_assemble
    try:
        for _ in range(3):  # the last of three
            marks.clear()
            began = time.perf_counter()
            quorix.read_h5ad(path, num_threads=THREADS)
            total = time.perf_counter() - began
    finally:
        _plan.ReadPlanner.run, h5ad._Annotations.run, h5ad._assemble = run, annotate, assemble
    # The matrices' plan is the team's; the annotations' runs on one thread from before it.
    matrices = next(m for m in marks["runs"] if m[3] == THREADS)
    planning = matrices[0] - began
    read_elem = getattr(getattr(ad, "io", None), "read_elem", None) or ad.experimental.read_elem
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        whole = interleaved_medians({"all": lambda: ad.read_h5ad(path)}, 3)["all"]
        with h5py.File(path, "r") as f:
            x_only = interleaved_medians({"X": lambda: read_elem(f["X"])}, 3)["X"]
    return (f"quorix on {THREADS} threads, {total:.3f} s: planning (h5py metadata, chunk index) until the matrices' read {planning:.3f} s; "
            f"the matrices' read {matrices[1] - matrices[0]:.3f} s (chunk index {matrices[2]:.3f} s); beside it "
            f"on a second thread, obs, var and uns (strings, frames, anndata's checks of the names) "
            f"{marks['annotations'][0]:.3f} s wall, {marks['annotations'][1]:.3f} s CPU; joining "
            f"{marks['assemble']:.4f} s. anndata, {whole:.3f} s: X {x_only:.3f} s, the rest "
            f"{whole - x_only:.3f} s.")


def make_file(path, num_cells, num_genes, density, compression):
    """Counts-like values: small integers, about `density` of each row stored."""
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(0)
    blocks = []
    for start in range(0, num_cells, 10000):
        rows = min(10000, num_cells - start)
        mask = rng.random((rows, num_genes), dtype=np.float32) < density
        block = sp.csr_matrix(mask, dtype=np.float32)
        block.data = (1 + rng.geometric(0.4, block.data.size)).astype(np.float32)
        blocks.append(block)
    X = sp.vstack(blocks, format="csr")
    obs = pd.DataFrame({"sample": pd.Categorical(np.arange(num_cells) % 8)},
                       index=[f"AAACCTGAGC{i:08d}-1" for i in range(num_cells)])
    var = pd.DataFrame(index=[f"GENE{j}" for j in range(num_genes)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ad.AnnData(X, obs=obs, var=var).write_h5ad(path, compression=compression)
    return X.nnz


def warm(path):
    with open(path, "rb") as f:
        while f.read(PIECE):
            pass


def pread_rate(path, num_threads):
    """Bytes per second of the whole file read by num_threads threads with os.preadv."""
    size = os.path.getsize(path)
    buffer = np.ones(size, np.uint8)
    fd = os.open(path, os.O_RDONLY)

    def work(t):
        view = memoryview(buffer)
        begin, end = t * size // num_threads, (t + 1) * size // num_threads
        while begin < end:
            begin += os.preadv(fd, [view[begin:min(end, begin + PIECE)]], begin)

    def run():
        threads = [threading.Thread(target=work, args=(t,)) for t in range(num_threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    try:
        seconds = interleaved_medians({"pread": run}, 5, warmup=True)["pread"]
    finally:
        os.close(fd)
    return size / seconds


def construction_seconds(path):
    """CPU seconds of anndata.AnnData(obs=, var=) on the file's frames: its checks of the names
    (missing values, uniqueness), which any reader that returns an AnnData pays."""
    import anndata as ad
    import pandas as pd

    import quorix
    annotations = quorix.read_h5ad(path, elements=["obs", "var"], num_threads=1)

    def fresh(frame):
        # New frames of new strings: no hash or check of a previous call is cached.
        frame = frame.copy(deep=True)
        frame.index = pd.Index([name.encode().decode() for name in frame.index], name=frame.index.name)
        return frame

    def construct():
        obs, var = fresh(annotations.obs), fresh(annotations.var)
        began = time.process_time()
        ad.AnnData(obs=obs, var=var)
        return time.process_time() - began
    construct()
    return statistics.median(construct() for _ in range(5))


def inflate_rates(path):
    """Decoded bytes per second on one core: zlib over X/data's stored chunks, and quorix's
    read_chunks on one thread (pread, inflate and unshuffle together)."""
    import h5py

    import quorix
    from quorix.io._plan import ReadPlanner

    with h5py.File(path, "r") as f:
        dataset = f["X/data"]
        from quorix.io._plan import chunk_index
        _, _, offsets, sizes = chunk_index(dataset)
        with open(path, "rb") as raw:
            stored = []
            for offset, size in zip(offsets, sizes):
                raw.seek(offset)
                stored.append(raw.read(size))
        decoded = dataset.chunks[0] * dataset.dtype.itemsize * len(stored)
        zlib_seconds = interleaved_medians({"zlib": lambda: [zlib.decompress(s) for s in stored]}, 3,
                                           warmup=True)["zlib"]
        planner = ReadPlanner(f, path, 1)
        planner.array(dataset)  # the planner keeps the destination alive
        table = np.concatenate(planner.tables)
        boundaries = np.array([0, table.shape[0]], np.uint64)
        fd = os.open(path, os.O_RDONLY)
        try:
            ours = interleaved_medians(
                {"ours": lambda: quorix.hdf5.read_chunks(fd, table, planner.destinations, boundaries, 1)}, 3,
                warmup=True)["ours"]
        finally:
            os.close(fd)
    return decoded / zlib_seconds, decoded / ours


def index_seconds(path):
    """Time to gather the chunk index of X's datasets, as the reader does, in a file already open."""
    import h5py

    from quorix.io._plan import chunk_index

    with h5py.File(path, "r") as f:
        datasets = [f[name] for name in ("X/data", "X/indices", "X/indptr") if f[name].chunks is not None]

        def gather():
            for dataset in datasets:
                chunk_index(dataset)
        return interleaved_medians({"index": gather}, 5, warmup=True)["index"]


MEMORY_PROBE = r"""
import json, sys, time, warnings
warnings.simplefilter("ignore")
import anndata, quorix
reader, path = sys.argv[1], sys.argv[2]
read = anndata.read_h5ad if reader == "anndata" else (lambda p: quorix.read_h5ad(p, num_threads=2))


def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))


# The peak a process inherits from its parent (across fork and exec) is reset first.
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = status("VmRSS:")
began = time.perf_counter()
adata = read(path)
seconds = time.perf_counter() - began
X = adata.X
result = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
print(json.dumps({"extra": status("VmHWM:") - before, "result": result, "seconds": seconds}))
"""


FIRST_TOUCH_PROBE = r"""
import mmap, sys, time
import numpy as np
num_bytes, huge = int(sys.argv[1]), sys.argv[2] == "huge"
rates = []
for _ in range(3):
    region = None if huge else mmap.mmap(-1, num_bytes)
    began = time.perf_counter()
    # NumPy asks for huge pages under large arrays where the kernel allows them.
    view = np.empty(num_bytes, np.uint8) if huge else np.frombuffer(region, np.uint8)
    view[::4096] = 1
    rates.append(num_bytes / (time.perf_counter() - began))
    del view
    if region is not None:
        region.close()
print(sorted(rates)[1])
"""


def first_touch_rate(num_bytes, huge=False):
    """Bytes per second at which memory new to a fresh process faults in: a bare mapping in pages
    of 4 KiB, or a NumPy array."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    out = subprocess.run([sys.executable, "-c", FIRST_TOUCH_PROBE, str(num_bytes), "huge" if huge else "small"],
                         capture_output=True, text=True, check=True, env=env)
    return float(out.stdout)


def peak_extra_memory(reader, path):
    """Peak memory a fresh process adds while reading, the size of the matrix it returns, and the
    seconds of that first read (its memory all new to the process)."""
    # Without the kept-freed-memory settings: a fresh process as a user runs it.
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, reader, path], capture_output=True, text=True,
                         check=True, env=env)
    return json.loads(out.stdout)


def serve_reads():
    """A worker of --against: one `path num_threads` per line, answered with wall and CPU seconds."""
    keep_freed_memory()
    import quorix
    for line in sys.stdin:
        path, num_threads = line.split()
        began, began_cpu = time.perf_counter(), time.process_time()
        quorix.read_h5ad(path, num_threads=int(num_threads))
        print(json.dumps([time.perf_counter() - began, time.process_time() - began_cpu]), flush=True)


def compare_builds(args):
    """This build against another on the same files, alternately, at 2 threads and at all CPUs."""
    cpus = sorted(os.sched_getaffinity(0))
    directory = tempfile.mkdtemp(prefix="quorix-bench-")
    interpreters = {"this": sys.executable, "other": args.against}
    print("| file | threads | other s | this s | this / other | other CPU s | this CPU s | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|")
    try:
        for compression in (None, "gzip"):
            label = compression or "uncompressed"
            path = os.path.join(directory, f"{label}.h5ad")
            make_file(path, args.cells, args.genes, args.density, compression)
            warm(path)
            for team in (cpus[:THREADS], cpus):
                pinned = ["taskset", "-c", ",".join(map(str, team))]
                workers = {name: subprocess.Popen(pinned + [python, __file__, "--serve-reads"], text=True,
                                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                           for name, python in interpreters.items()}
                times = {name: [] for name in workers}
                try:
                    for round_ in range(args.repeats + 1):  # the first round warms both up
                        for name, worker in (workers.items() if round_ % 2 else reversed(workers.items())):
                            worker.stdin.write(f"{path} {len(team)}\n")
                            worker.stdin.flush()
                            measured = json.loads(worker.stdout.readline())
                            if round_:
                                times[name].append(measured)
                finally:
                    for worker in workers.values():
                        worker.stdin.close()
                        worker.wait()
                wall = {name: statistics.median(t[0] for t in v) for name, v in times.items()}
                cpu = {name: statistics.median(t[1] for t in v) for name, v in times.items()}
                print(f"| {label} | {len(team)} | {wall['other']:.3f} | {wall['this']:.3f} | "
                      f"{wall['this'] / wall['other']:.3f} | {cpu['other']:.3f} | {cpu['this']:.3f} | "
                      f"{cpu['this'] / cpu['other']:.3f} |", flush=True)
            os.remove(path)
    finally:
        shutil.rmtree(directory)
    load = os.getloadavg()
    print(f"Medians of {args.repeats} reads each, alternated; load average {load[0]:.1f} on {os.cpu_count()} CPUs.")


def main():
    if sys.argv[1:] == ["--serve-reads"]:
        serve_reads()
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--density", type=float, default=0.25)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--against", help="another interpreter whose quorix build is compared with this one")
    args = parser.parse_args()
    if args.against:
        compare_builds(args)
        return
    keep_freed_memory()
    import anndata as ad

    import quorix

    load = os.getloadavg()
    directory = tempfile.mkdtemp(prefix="quorix-bench-")
    rows, notes = [], []
    try:
        for compression in (None, "gzip"):
            label = compression or "uncompressed"
            path = os.path.join(directory, f"{label}.h5ad")
            nnz = make_file(path, args.cells, args.genes, args.density, compression)
            warm(path)

            def theirs():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    ad.read_h5ad(path)

            def ours(num_threads):
                return lambda: quorix.read_h5ad(path, num_threads=num_threads)

            seconds, cpu = alternated({"anndata": theirs, "quorix1": ours(1), "quorix2": ours(THREADS)},
                                      args.repeats)
            index = index_seconds(path)
            # Three fresh processes each, alternated: one first read is at the mercy of the load.
            probes = {reader: [] for reader in ("quorix", "anndata")}
            for _ in range(3):
                for reader in probes:
                    probes[reader].append(peak_extra_memory(reader, path))
            memory = {reader: {key: statistics.median(p[key] for p in runs) for key in runs[0]}
                      for reader, runs in probes.items()}
            case = f"{args.cells:,} x {args.genes:,}, {nnz / 1e6:.0f} M values, {label}"
            notes.append(f"{label}: first read in a fresh process (result memory all new, median of 3): anndata "
                         f"{memory['anndata']['seconds']:.2f} s, quorix {memory['quorix']['seconds']:.2f} s "
                         f"({memory['anndata']['seconds'] / memory['quorix']['seconds']:.2f}x).")
            for threads, name, memory_columns in ((1, "quorix1", ["", ""]), (THREADS, "quorix2", [
                    memory["quorix"]["extra"] / memory["quorix"]["result"],
                    memory["anndata"]["extra"] / memory["anndata"]["result"]])):
                rows.append([case, threads, seconds["anndata"], seconds[name], seconds["anndata"] / seconds[name],
                             cpu["anndata"], cpu[name], cpu["anndata"] / cpu[name],
                             100 * index / seconds[name]] + memory_columns)
            notes.append(f"{label}: {components(path)}")
            if compression == "gzip":
                zlib_rate, ours_rate = inflate_rates(path)
                notes.append(f"Inflate on one core: zlib {zlib_rate / 1e9:.2f} GB/s decoded; quorix read_chunks "
                             f"on one thread (pread + libdeflate) {ours_rate / 1e9:.2f} GB/s decoded, so 2 threads "
                             f"can be at most {2 * ours_rate / zlib_rate:.1f}x one zlib.")
            else:
                size, one_thread = os.path.getsize(path), pread_rate(path, 1)
                construction = construction_seconds(path)
                # Both are CPU work: on 2 cores no reader returning an AnnData beats half their sum.
                floor = (size / one_thread + construction) / THREADS
                notes.append(f"pread limit: the {size / 1e9:.2f} GB file read by {THREADS} "
                             f"threads at {pread_rate(path, THREADS) / 1e9:.2f} GB/s, by one at "
                             f"{one_thread / 1e9:.2f} GB/s (page cache warm); quorix read the file at "
                             f"{size / seconds['quorix2'] / 1e9:.2f} GB/s. anndata.AnnData's checks of the names "
                             f"take {construction:.3f} CPU s on these frames, so a reader returning an AnnData "
                             f"needs at least (pread on one thread {size / one_thread:.3f} s + {construction:.3f} s) / "
                             f"{THREADS} cores = {floor:.3f} s here: at most {seconds['anndata'] / floor:.1f}x anndata.")
            os.remove(path)
    finally:
        shutil.rmtree(directory)
    notes.append(f"Memory new to a process faults in at {first_touch_rate(1 << 30) / 1e9:.2f} GB/s here in "
                 f"pages of 4 KiB, {first_touch_rate(1 << 30, huge=True) / 1e9:.2f} GB/s in the huge pages NumPy "
                 "asks for under large arrays, which both readers' results get (in no figure of the table).")
    notes.append(f"Load average {load[0]:.1f} at the start and {os.getloadavg()[0]:.1f} at the end, on "
                 f"{os.cpu_count()} CPUs.")
    notes.append(f"Median of {args.repeats} runs, readers alternated; index = chunk index gathered as "
                 "the reader does (the B-tree's nodes read directly), in % of quorix's read time; memory = peak resident memory a "
                 "fresh process adds while reading, over the size of X.")
    save("read_h5ad", "Reading .h5ad files written by anndata: quorix.read_h5ad vs anndata.read_h5ad",
         ["file", "threads", "anndata s", "quorix s", "speed-up", "anndata CPU s", "quorix CPU s",
          "CPU ratio", "index %", "quorix memory x", "anndata memory x"], rows, " ".join(notes))


if __name__ == "__main__":
    main()
