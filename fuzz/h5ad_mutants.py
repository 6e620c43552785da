"""Seeded mutation fuzz of quorix.read_h5ad: small seed files of every layout the reader takes,
mutated by bit flips, byte edits, edits of tree, heap and header fields, extreme lengths,
truncations, zeroed and duplicated ranges, each read in a child process forked from a server
that imported everything once.

Every mutant ends in one outcome: `error` (H5adError), `signal` (killed, ASan reports included),
`hang` (no result within the time limit), `other` (another exception escaped), `ok`,
`unwritten` (a read that gives different results with the heap pre-filled with two different
bytes, so its result depends on memory the reader never wrote), or `library` (a signal or hang
whose innermost Python frame is a call into h5py: inside the HDF5 library, which anndata calls
too; the child's stack is dumped by faulthandler to tell).

    python fuzz/h5ad_mutants.py --mutants 2000 --threads 1 4 [--jobs 4] [--seeds-dir DIR]

prints the table of outcomes per thread count. The test suite runs a short round
(tests/test_read_h5ad_fuzz.py); `make fuzz-h5ad` a long one.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import tempfile
import time
import warnings

OUTCOMES = ("error", "signal", "hang", "other", "unwritten", "ok", "library")
SIGNATURES = (b"TREE", b"HEAP", b"GCOL", b"OHDR", b"OCHK", b"SNOD", b"FRHP", b"FHDB", b"BTHD",
              b"BTLF", b"BTIN", b"FAHD", b"FADB", b"EAHD", b"EAIB", b"EADB", b"EASB", b"\x89HDF")
EXTREMES = (0, 1, 2, 7, 8, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1 << 62, 1 << 63,
            (1 << 64) - 1, (1 << 64) - 8)


# ---- seeds ----

def _anndata(num_cells=40, num_genes=12, x_format="csr", seed=0):
    import anndata as ad
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp
    X = sp.random(num_cells, num_genes, density=0.3, format="csr", dtype=np.float32, random_state=seed)
    X = X.toarray() if x_format == "dense" else X.asformat(x_format)
    cells = np.arange(num_cells)
    obs = pd.DataFrame({"kind": pd.Categorical(np.array(["T", "B", "NK"])[cells % 3]),
                        "score": cells * 0.5, "name": [f"n{i}" for i in cells]},
                       index=[f"cell{i}" for i in cells])
    adata = ad.AnnData(X, obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(num_genes)]))
    adata.obsm["X_pca"] = np.arange(num_cells * 3, dtype=np.float32).reshape(num_cells, 3)
    adata.uns["params"] = {"k": 3}
    return adata


def _write(path, adata, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata.write_h5ad(path, **options)
    return path


def _rechunk(path, chunk, names=("X", "layers", "obs", "obsm"), **filters):
    import h5py
    with h5py.File(path, "r+") as f:
        found = []
        f.visititems(lambda name, node: found.append(name) if isinstance(node, h5py.Dataset)
                     and name.split("/")[0] in names and node.ndim >= 1 and node.size > 0 else None)
        for name in found:
            node = f[name]
            data, attrs = node[()], dict(node.attrs)
            chunks = ((min(chunk, node.shape[0]),) if node.ndim == 1
                      else (min(chunk, node.shape[0]),) + tuple(max(1, s // 2) for s in node.shape[1:]))
            del f[name]
            f.create_dataset(name, data=data, chunks=chunks, **filters).attrs.update(attrs)


def _copy_into(source_path, path, **file_options):
    import h5py
    with h5py.File(source_path, "r") as source, h5py.File(path, "w", **file_options) as target:
        for key in source:
            source.copy(source[key], target, name=key)
        target.attrs.update(source.attrs)
    return path


def _tall_tree(path):
    """A chunk B-tree of three levels: more chunks than one inner node (64 entries) squared."""
    import numpy as np
    _write(path, _anndata(num_cells=30))
    import h5py
    with h5py.File(path, "r+") as f:
        attrs = dict(f["obsm/X_pca"].attrs)
        del f["obsm/X_pca"]
        f.create_dataset("obsm/X_pca", data=np.arange(30 * 150, dtype=np.float32).reshape(30, 150),
                         chunks=(1, 1)).attrs.update(attrs)
    return path


def make_seeds(directory, names=None) -> list[pathlib.Path]:
    """Writes the seed files not yet in `directory` (all layouts, or those named)."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    seeds = {
        "csr_raw": lambda p: _write(p, _anndata()),
        "csr_gzip": lambda p: _write(p, _anndata(), compression="gzip"),
        "csc_gzip": lambda p: _write(p, _anndata(x_format="csc"), compression="gzip"),
        "dense_gzip": lambda p: _write(p, _anndata(x_format="dense"), compression="gzip"),
        "csr_lzf_shuffle": lambda p: (_write(p, _anndata()), _rechunk(p, 8, compression="lzf", shuffle=True))[0],
        "csr_shuffle": lambda p: (_write(p, _anndata()), _rechunk(p, 16, shuffle=True))[0],
        "raw_chunks": lambda p: (_write(p, _anndata()), _rechunk(p, 8))[0],
        "dense_box_gzip": lambda p: (_write(p, _anndata(x_format="dense")),
                                     _rechunk(p, 4, compression="gzip", shuffle=True))[0],
        "tall_tree": _tall_tree,
        "user_block": lambda p: _copy_into(_write(p.with_suffix(".plain"), _anndata(), compression="gzip"), p,
                                           userblock_size=512),
        "latest_format": lambda p: _copy_into(_write(p.with_suffix(".plain"), _anndata(), compression="gzip"), p,
                                              libver="latest"),
        "latest_chunked": lambda p: _copy_into((_write(p.with_suffix(".plain"), _anndata()),
                                                _rechunk(p.with_suffix(".plain"), 8, compression="gzip"))[0], p,
                                               libver="latest"),
    }
    paths = []
    for name, make in seeds.items():
        if names is not None and name not in names:
            continue
        path = directory / f"{name}.h5ad"
        if not path.exists():
            make(path)
        paths.append(path)
    return paths


# ---- mutations ----

def mutate(data: bytes, rng: random.Random) -> bytes:
    out = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        kind = rng.randrange(8)
        size = len(out)
        if size < 16:
            break
        if kind == 0:  # bit flips
            for _ in range(rng.randint(1, 8)):
                position = rng.randrange(size)
                out[position] ^= 1 << rng.randrange(8)
        elif kind == 1:  # random bytes
            position, length = rng.randrange(size), rng.randint(1, 16)
            out[position:position + length] = bytes(rng.randrange(256) for _ in range(length))[:size - position]
        elif kind in (2, 3):  # a field near a structure, or anywhere, set to an extreme or shifted value
            anchors = [m for signature in SIGNATURES for m in _find_all(out, signature)]
            if anchors and kind == 2:
                position = rng.choice(anchors) + rng.randrange(4, 96)
            else:
                position = rng.randrange(size)
            width = rng.choice((1, 2, 4, 8))
            position = min(position - position % width, size - width)
            old = int.from_bytes(out[position:position + width], "little")
            value = rng.choice(EXTREMES + (old + 1, old - 1, old * 2, old + 8, old ^ 0xFF,
                                           rng.getrandbits(8 * width)))
            out[position:position + width] = (value % (1 << 8 * width)).to_bytes(width, "little")
        elif kind == 4:  # truncation
            del out[rng.randrange(size // 4, size):]
        elif kind == 5:  # a zeroed range
            position, length = rng.randrange(size), rng.choice((4, 16, 64, 512))
            out[position:position + length] = bytes(min(length, size - position))
        elif kind == 6:  # a range copied over another
            length = rng.choice((8, 32, 128, 1024))
            source, target = rng.randrange(size), rng.randrange(size)
            piece = bytes(out[source:source + length])
            out[target:target + len(piece)] = piece
            del out[size:]
        else:  # a 4-byte length or address field set to a huge value
            position = rng.randrange(0, size - 8) & ~3
            out[position:position + 4] = rng.choice((b"\xff\xff\xff\xff", b"\xff\xff\xff\x7f",
                                                     b"\x00\x00\x00\x80"))
    return bytes(out)


def _find_all(data, signature):
    found, start = [], 0
    while len(found) < 64:
        start = data.find(signature, start)
        if start < 0:
            return found
        found.append(start)
        start += 1
    return found


# ---- the fork server ----

def _digest(adata) -> str:
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp
    hasher = hashlib.sha256()

    def text(value):
        hasher.update(repr(value).encode("utf-8", "surrogatepass"))

    def add(value):
        if value is None:
            hasher.update(b"none")
        elif sp.issparse(value):
            for part in (value.data, value.indices, value.indptr):
                hasher.update(np.ascontiguousarray(part).tobytes())
        elif isinstance(value, pd.DataFrame):
            text(list(value.columns))
            add(value.index)
            for column in value.columns:
                add(value[column])
        elif isinstance(value, (pd.Series, pd.Index)):
            if isinstance(value.dtype, pd.CategoricalDtype):
                add(np.asarray(value.cat.codes))
                add(value.cat.categories)
            elif value.dtype.kind in "biufcmM":
                add(np.asarray(value))
            else:
                text(list(value))
        elif isinstance(value, np.ndarray) and value.dtype.kind != "O":
            hasher.update(np.ascontiguousarray(value).tobytes())
        elif hasattr(value, "keys"):
            for key in sorted(value.keys(), key=str):
                text(key)
                add(value[key])
        else:
            text(value)
    add(adata.X)
    for name in ("obs", "var", "obsm", "varm", "obsp", "varp", "layers", "uns"):
        add(getattr(adata, name))
    if adata.raw is not None:
        add(adata.raw.X)
    return hasher.hexdigest()


def _child(path: str, num_threads: int, timeout: int) -> dict:
    import faulthandler
    stack = open(path + ".stack", "w")
    # A hang dumps the stack and ends the child; a crash dumps it too.
    faulthandler.enable(stack)
    faulthandler.dump_traceback_later(timeout, exit=True, file=stack)
    signal.alarm(timeout + 10)  # should the dump itself not return
    import quorix
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            adata = quorix.read_h5ad(path, num_threads=num_threads)
        return {"outcome": "ok", "digest": _digest(adata)}
    except quorix.H5adError as error:
        if "\n" in str(error) or not str(error).startswith(f"{path}: "):
            return {"outcome": "other", "what": f"H5adError not one line naming the file: {error!s:.200}"}
        return {"outcome": "error", "what": str(error)[len(path) + 2:][:200]}
    except BaseException as error:  # noqa: BLE001 - every escape is an outcome
        return {"outcome": "other", "what": f"{type(error).__name__}: {error!s:.200}"}


def serve(num_threads: int, timeout: int) -> None:
    """Reads one mutant path per line on stdin; forks a child per path; answers one JSON line."""
    import anndata  # noqa: F401 - imported once, before the children fork
    import h5py  # noqa: F401
    import pandas  # noqa: F401
    import scipy.sparse  # noqa: F401

    import quorix  # noqa: F401
    for line in sys.stdin:
        path = line.strip()
        if not path:
            continue
        result_path = path + ".result"
        pid = os.fork()
        if pid == 0:
            try:
                # The sanitizer's report names the native frame a signal came from.
                os.dup2(os.open(path + ".stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
                result = _child(path, num_threads, timeout)
                with open(result_path, "w") as out:
                    json.dump(result, out)
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        try:
            with open(result_path) as handle:
                result = json.load(handle)
        except (OSError, ValueError):
            stack = _innermost_frame(path + ".stack")
            if os.WIFSIGNALED(status):
                number = os.WTERMSIG(status)
                result = ({"outcome": "hang"} if number == signal.SIGALRM
                          else {"outcome": "signal", "what": signal.Signals(number).name})
            else:  # faulthandler's exit after a dump on timeout
                result = {"outcome": "hang" if "Timeout" in stack[0] else "signal",
                          "what": f"exit status {os.WEXITSTATUS(status)}"}
            result["where"] = stack[1]
            native = _faulting_native_frame(path + ".stderr")
            if native and "libhdf5" in native:
                # Another thread's Python frame may come first in the dump; the native frame tells.
                result = {"outcome": "library", "what": f"{result['outcome']} in {native}"}
            elif "/h5py/" in stack[1]:
                result = {"outcome": "library", "what": f"{result['outcome']} in {stack[1].split('site-packages/')[-1]}"}
        for leftover in (result_path, path + ".stack", path + ".stderr"):
            try:
                os.unlink(leftover)
            except OSError:
                pass
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


_RUNTIME_FRAMES = ("libc.so", "libpthread", "libsanitizer", "libasan", "libubsan", "nptl/", "raise.c",
                   "abort.c", "__interceptor_", "sanitizer_common")


def _faulting_native_frame(stderr_path):
    """The first frame of a sanitizer report outside the C runtime and the sanitizer itself ("" when
    there is no report), shortened to its function and library."""
    try:
        text = open(stderr_path, errors="replace").read()
    except OSError:
        return ""
    start = text.find("ERROR: AddressSanitizer")
    if start < 0:
        start = text.find("runtime error:")
    if start < 0:
        return ""
    for line in text[start:].splitlines():
        frame = line.strip()
        if not frame.startswith("#") or any(part in frame for part in _RUNTIME_FRAMES):
            continue
        where = frame.split(" in ", 1)[1] if " in " in frame else frame.split(" ", 2)[-1]
        function, _, place = where.partition(" ")
        return f"{function} ({place.strip('()').split('/')[-1]})"[:160]
    return ""


def _innermost_frame(stack_path):
    """(first line, innermost frame) of a faulthandler dump, empty strings when there is none."""
    try:
        lines = open(stack_path).read().splitlines()
    except OSError:
        return "", ""
    frames = [line.strip() for line in lines if line.strip().startswith("File ")]
    return (lines[0] if lines else ""), (frames[0] if frames else "")


class Server:
    """One fork server. `fill` is the byte the heap is pre-filled with in its children."""

    def __init__(self, num_threads: int, fill: int, timeout: int, sanitized: bool):
        env = dict(os.environ)
        if sanitized:
            options = env.get("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1")
            env["ASAN_OPTIONS"] = f"{options}:malloc_fill_byte={fill}:max_malloc_fill_size={1 << 28}"
        else:
            env["MALLOC_PERTURB_"] = str(fill)
            # Keep every allocation of these small files on the heap, where the fill applies.
            env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=33554432"
        env["OMP_WAIT_POLICY"] = "passive"
        self.timeout = timeout
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", str(num_threads), str(timeout)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, bufsize=1)

    def read(self, path) -> dict:
        self.process.stdin.write(f"{path}\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], self.timeout + 60)
        if not ready:
            raise RuntimeError("the fork server stopped answering")
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def run(seeds, num_mutants: int, num_threads: int, seed: int = 0, timeout: int = 20,
        sanitized: bool = False, workdir=None, on_result=None, first_mutant: int = 0) -> collections.Counter:
    """Reads `num_mutants` mutants of the seeds (round robin) and counts their outcomes. A read
    that succeeds is read again with another heap fill; a different result counts as unwritten."""
    counts = collections.Counter()
    first, second = (Server(num_threads, fill, timeout, sanitized) for fill in (0x11, 0xA5))
    with tempfile.TemporaryDirectory(dir=workdir) as scratch:
        blobs = [pathlib.Path(s).read_bytes() for s in seeds]
        try:
            for k in range(first_mutant, first_mutant + num_mutants):
                rng = random.Random(f"{seed}:{k}")
                data = mutate(blobs[k % len(blobs)], rng)
                path = os.path.join(scratch, f"m{k}.h5ad")
                with open(path, "wb") as out:
                    out.write(data)
                result = first.read(path)
                if result["outcome"] in ("ok", "error"):
                    again = second.read(path)
                    # Refused both times, whatever the texts say: no result was returned.
                    both_refused = result["outcome"] == again["outcome"] == "error"
                    if again != result and not both_refused:
                        result = {"outcome": "unwritten", "what": f"{result} then {again}"}
                counts[result["outcome"]] += 1
                if on_result is not None:
                    on_result(k, seeds[k % len(seeds)], data, result)
                os.unlink(path)
        finally:
            first.close()
            second.close()
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--mutants", type=int, default=2000, help="mutants per thread count")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--timeout", type=int, default=5, help="seconds before a read counts as a hang")
    parser.add_argument("--seeds-dir", default=None)
    parser.add_argument("--keep", default=None, help="folder for mutants whose outcome is a fault")
    parser.add_argument("--sanitized", action="store_true", help="the children run under ASan")
    parser.add_argument("--preload", default=None,
                        help="sanitizer runtimes preloaded into the fork servers only (implies --sanitized)")
    parser.add_argument("--jobs", type=int, default=4, help="fork servers reading at once")
    arguments = parser.parse_args()
    if arguments.serve:
        serve(*arguments.serve)
        return
    seeds_dir = arguments.seeds_dir or tempfile.mkdtemp(prefix="quorix-h5ad-seeds-")
    seeds = make_seeds(seeds_dir)
    if arguments.preload:
        # Only the servers read mutants; a sanitized coordinator per job would double the memory.
        arguments.sanitized = True
        os.environ.update(LD_PRELOAD=arguments.preload, PYTHONMALLOC="malloc", QUORIX_SANITIZED="1")
    faults = collections.Counter()
    print(f"{len(seeds)} seed layouts: {', '.join(p.stem for p in seeds)}")
    print("| threads | sanitized | mutants | " + " | ".join(OUTCOMES) + " | seconds |")
    print("|---|---|---|" + "---|" * len(OUTCOMES) + "---|", flush=True)
    for num_threads in arguments.threads:
        began = time.time()
        counts = collections.Counter()
        # Slices of the mutants on parallel fork servers; mutant k is the same in any slicing.
        share = -(-arguments.mutants // arguments.jobs)
        with concurrent.futures.ProcessPoolExecutor(arguments.jobs) as pool:
            slices = [pool.submit(_run_slice, seeds, min(share, arguments.mutants - first), num_threads,
                                  arguments, first)
                      for first in range(0, arguments.mutants, share)]
            for done in slices:
                part, part_faults = done.result()
                counts.update(part)
                faults.update(part_faults)
        print(f"| {num_threads} | {'yes' if arguments.sanitized else 'no'} | {sum(counts.values())} | "
              + " | ".join(str(counts[o]) for o in OUTCOMES) + f" | {time.time() - began:.0f} |", flush=True)
    for what, number in faults.most_common(20):
        print(f"{number:6d}  {what}")


def _run_slice(seeds, num_mutants, num_threads, arguments, first):
    faults = collections.Counter()

    def keep(k, seed_path, data, result):
        if result["outcome"] in ("signal", "hang", "other", "unwritten", "library"):
            faults[f"{result['outcome']}: {result.get('what', '')[:120]}"] += 1
            if arguments.keep:
                os.makedirs(arguments.keep, exist_ok=True)
                name = f"{result['outcome']}-{pathlib.Path(seed_path).stem}-{num_threads}-{k}.h5ad"
                pathlib.Path(arguments.keep, name).write_bytes(data)
    counts = run(seeds, num_mutants, num_threads, arguments.seed, arguments.timeout, arguments.sanitized,
                 on_result=keep, first_mutant=first)
    return counts, faults


if __name__ == "__main__":
    main()
