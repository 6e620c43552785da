"""Read faults and interrupts driven through the real positional reads: a shim preloaded into a
child interpreter interposes pread (and usleep, to record the back-off without waiting)."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pread_function)(int, void*, size_t, off_t);
enum { MAX_CALLS = 1 << 16, MAX_SLEEPS = 1024 };

static int target_fd = -1, script_length, signal_call = -1, fake_sleep;
static int script[MAX_CALLS];
static long piece_limit;
static int together;
static int num_calls, num_sleeps, signalled;
static long call_sizes[MAX_CALLS], call_threads[MAX_CALLS], sleeps[MAX_SLEEPS];

static void pause_for(long microseconds) {
    struct timespec left = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

/* Reads on `fd`: call k fails with errors[k] when that is not 0; signal_at raises SIGINT at that
   call, on the reading thread, so that its handler has run before the read (and the poll after
   it) goes on; every call waits until `together` calls have begun (for at most 10 s), so that
   reads of different threads overlap, and returns at most `limit` bytes. */
void shim_configure(int fd, const int* errors, int count, long limit, int together_, int signal_at,
                    int fake) {
    for (int k = 0; k < count && k < MAX_CALLS; ++k) script[k] = errors[k];
    script_length = count;
    piece_limit = limit, together = together_, signal_call = signal_at, fake_sleep = fake;
    num_calls = num_sleeps = signalled = 0;
    __atomic_store_n(&target_fd, fd, __ATOMIC_SEQ_CST);
}
int shim_calls(long* sizes, int max) {
    for (int k = 0; k < num_calls && k < max; ++k) sizes[k] = call_sizes[k];
    return num_calls;
}
/* Per call: the reading thread, negated when the call began after SIGINT had been handled. */
void shim_threads(long* threads, int max) {
    for (int k = 0; k < num_calls && k < max; ++k) threads[k] = call_threads[k];
}
int shim_sleeps(long* out, int max) {
    for (int k = 0; k < num_sleeps && k < max; ++k) out[k] = sleeps[k];
    return num_sleeps;
}

static ssize_t faulty(pread_function real, int fd, void* buf, size_t count, off_t offset) {
    if (fd != __atomic_load_n(&target_fd, __ATOMIC_SEQ_CST)) return real(fd, buf, count, offset);
    const int call = __atomic_fetch_add(&num_calls, 1, __ATOMIC_SEQ_CST);
    const long thread = (long)syscall(SYS_gettid);
    if (call < MAX_CALLS) {
        call_sizes[call] = (long)count;
        call_threads[call] = __atomic_load_n(&signalled, __ATOMIC_SEQ_CST) ? -thread : thread;
    }
    if (call == signal_call) {
        syscall(SYS_tgkill, getpid(), (pid_t)thread, SIGINT);
        __atomic_store_n(&signalled, 1, __ATOMIC_SEQ_CST);
    }
    for (int waited = 0; __atomic_load_n(&num_calls, __ATOMIC_SEQ_CST) < together && waited < 10000; ++waited)
        pause_for(1000);
    if (call < script_length && script[call]) {
        errno = script[call];
        return -1;
    }
    if (piece_limit && (long)count > piece_limit) count = (size_t)piece_limit;
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static pread_function real;
    if (!real) real = (pread_function)dlsym(RTLD_NEXT, "pread64");
    return faulty(real, fd, buf, count, offset);
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static pread_function real;
    if (!real) real = (pread_function)dlsym(RTLD_NEXT, "pread");
    return faulty(real, fd, buf, count, offset);
}
int usleep(useconds_t microseconds) {
    const int k = __atomic_fetch_add(&num_sleeps, 1, __ATOMIC_SEQ_CST);
    if (k < MAX_SLEEPS) sleeps[k] = (long)microseconds;
    if (!fake_sleep) pause_for((long)microseconds);
    return 0;
}
"""

CHILD = r"""
import ctypes, importlib, json, os, signal, socket, sys, threading
sys.path.insert(0, {tests!r})
import numpy as np
import h5py
from hdf5_plans import ReadPlan, unpack_strings
hdf5 = importlib.import_module("quorix.{level}.hdf5")
shim = ctypes.CDLL({shim!r})
case = json.loads({case!r})
plan = ReadPlan({path!r}, large=case["large"], vlen=case["vlen"], num_threads=case["num_threads"])
for array in plan.large_fixed_arrays:
    array[...] = 0
fd = os.open({path!r}, os.O_RDONLY)
errors = (ctypes.c_int * max(1, len(case["errors"])))(*case["errors"])
hits = []
signal.signal(signal.SIGINT, lambda *_: hits.append(1))
previous, _ = socket.socketpair()
previous.setblocking(False)
signal.set_wakeup_fd(previous.fileno())
shim.shim_configure(fd, errors, len(case["errors"]), case["limit"], case["together"], case["signal_call"],
                    case["fake_sleep"])
out = {{}}
def call():
    try:
        offsets, data = hdf5.read_all_datasets(**plan.arguments(fd))
        out["outcome"] = "ok"
        with h5py.File({path!r}) as f:
            out["strings_equal"] = [unpack_strings(o, d) == [s.encode() for s in f[name].asstr()[...]]
                                    for o, d, name in zip(offsets, data, case["vlen"])]
    except BaseException as error:
        out["outcome"] = type(error).__name__
        out["message"] = str(error)
if case["on_thread"]:
    worker = threading.Thread(target=call)
    worker.start()
    worker.join()
else:
    call()
sizes, sleeps = (ctypes.c_long * 65536)(), (ctypes.c_long * 1024)()
out["calls"] = list(sizes[:shim.shim_calls(sizes, 65536)])
shim.shim_threads(sizes, 65536)
out["threads"] = list(sizes[:len(out["calls"])])
out["sleeps"] = list(sleeps[:shim.shim_sleeps(sleeps, 1024)])
with open({path!r}, "rb") as f:
    out["complete"] = True
    for array, offset in zip(plan.large_fixed_arrays, plan.large_fixed_file_offsets):
        f.seek(int(offset))
        out["complete"] &= array.tobytes() == f.read(array.nbytes)
out["wakeup_restored"] = signal.set_wakeup_fd(-1) == previous.fileno()
out["handled"] = len(hits)
print(json.dumps(out))
"""

MIB32 = 33554432
EINTR, EAGAIN, EIO, EACCES = 4, 11, 5, 13


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    compiler = shutil.which(sysconfig.get_config_var("CC").split()[0]) or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the pread shim")
    directory = tmp_path_factory.mktemp("shim")
    (directory / "shim.c").write_text(SHIM_SOURCE)
    library = directory / "pread_shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(directory / "shim.c"), "-ldl"],
                   check=True)
    return library


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """One file per dataset size, holding one contiguous uint8 dataset named 'bytes'."""
    directory = tmp_path_factory.mktemp("faults")
    made = {}

    def file_of(size):
        if size not in made:
            path = directory / f"bytes_{size}.h5"
            with h5py.File(path, "w") as f:
                f.create_dataset("bytes", data=np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8))
            made[size] = path
        return made[size]

    return file_of


def run_case(level, shim, path, *, large=("bytes",), vlen=(), num_threads=1, errors=(), limit=0, together=0,
             signal_call=-1, fake_sleep=1, on_thread=False):
    case = json.dumps(dict(large=list(large), vlen=list(vlen), num_threads=num_threads, errors=list(errors),
                           limit=limit, together=together, signal_call=signal_call, fake_sleep=fake_sleep,
                           on_thread=on_thread))
    code = CHILD.format(tests=os.path.dirname(__file__), level=level, shim=str(shim), case=case, path=str(path))
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))
    child = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, LD_PRELOAD=preload),
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


def eagain_sleeps(count):
    return [k * 1000 + 2000 for k in range(count)]


def eio_sleeps(count):
    return [10 * 2**k * 1000 for k in range(1, count + 1)]


# (size, options, outcome, message, calls, sleeps); None skips a comparison.
CASES = {
    "exact_piece": (MIB32, {}, "ok", None, [MIB32], []),
    "piece_plus_one_byte": (MIB32 + 1, {}, "ok", None, [MIB32, 1], []),
    "eintr_storm": (100_000, dict(errors=[EINTR, 0] * 30 + [EINTR] * 500, limit=4096), "ok", None, None, []),
    "short_reads": (100_000, dict(limit=1000), "ok", None, [100_000 - 1000 * k for k in range(100)], []),
    "eagain_50_then_success": (5000, dict(errors=[EAGAIN] * 50), "ok", None, None, eagain_sleeps(50)),
    "eagain_51": (5000, dict(errors=[EAGAIN] * 51), "OSError", "pread() failed: Resource temporarily unavailable",
                  [5000] * 51, eagain_sleeps(50)),
    "eio_6_then_success": (5000, dict(errors=[EIO] * 6), "ok", None, [5000] * 7, eio_sleeps(6)),
    "eio_7": (5000, dict(errors=[EIO] * 7), "OSError", "pread() failed: Input/output error", [5000] * 7,
              eio_sleeps(6)),
    # The counters span the pieces of one read: the 7th EIO fails although pieces succeeded between.
    "eio_counted_across_pieces": (20_000, dict(errors=[EIO, EIO, EIO, 0, EIO, EIO, EIO, 0, EIO], limit=4096),
                                  "OSError", "pread() failed: Input/output error", None, eio_sleeps(6)),
    "other_error_not_retried": (5000, dict(errors=[EACCES]), "OSError", "pread() failed: Permission denied",
                                [5000], []),
}


@pytest.mark.parametrize("name", list(CASES))
def test_read_faults(level, shim, files, name):
    size, options, outcome, message, calls, sleeps = CASES[name]
    result = run_case(level, shim, files(size), **options)
    assert result["outcome"] == outcome, result.get("message")
    if message is not None:
        assert result["message"] == message
    if calls is not None:
        assert result["calls"] == calls
    assert result["sleeps"] == sleeps
    assert result["complete"] == (outcome == "ok")
    assert result["wakeup_restored"]


def test_interrupt_wins_over_read_error_of_the_same_region(level, shim, files):
    # Two shares of one read each, overlapping: one fails, the other is interrupted.
    result = run_case(level, shim, files(1 << 20), num_threads=2, errors=[EACCES], signal_call=1, together=2)
    assert result["outcome"] == "KeyboardInterrupt" and result["message"] == ""
    assert result["wakeup_restored"] and result["handled"] == 1


@pytest.mark.parametrize("on_thread", [False, True], ids=["main_thread", "other_thread"])
def test_sigint_during_long_read(level, shim, files, on_thread):
    # 16 MiB in 64 KiB pieces over two shares, SIGINT at the 11th piece: on the main thread one
    # share takes the signal's byte at its next poll and stops; from another thread nothing is
    # watched and the read completes.
    result = run_case(level, shim, files(16 << 20), num_threads=2, limit=65536, signal_call=10,
                      on_thread=on_thread)
    if on_thread:
        assert result["outcome"] == "ok" and result["complete"] and len(result["calls"]) == 256
    else:
        assert result["outcome"] == "KeyboardInterrupt" and not result["complete"]
        # Whichever share takes the byte reads at most one piece begun after the handler ran. The
        # other learns of it from a flag that a preempted taker may publish late, so it is not bounded.
        threads = {abs(t) for t in result["threads"]}
        assert min(sum(t == -thread for t in result["threads"]) for thread in threads) <= 1
    assert result["wakeup_restored"] and result["handled"] == 1


@pytest.fixture(scope="module")
def names_file(tmp_path_factory):
    """One string dataset whose strings all lie in one heap collection, one of them empty."""
    path = tmp_path_factory.mktemp("names") / "names.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("names", data=np.array(["a", "bb", "", "a", "ccc"], dtype=object),
                         dtype=h5py.string_dtype("utf-8"))
    return path


def test_one_collection_is_read_once(level, shim, names_file):
    # The references, the superblock's signature (where heap addresses count from), the
    # collection's size field, the whole collection: four reads.
    result = run_case(level, shim, names_file, large=(), vlen=["names"], num_threads=2)
    assert result["outcome"] == "ok" and result["strings_equal"] == [True]
    references, signature, size_field, collection = result["calls"]
    assert (references, signature, size_field) == (5 * 16, 8, 8) and collection >= 16 * 5


@pytest.mark.parametrize("signal_call", [0, 2, 3], ids=["references", "collection_sizes", "collections"])
def test_interrupt_in_each_reading_region(level, shim, names_file, signal_call):
    result = run_case(level, shim, names_file, large=(), vlen=["names"], num_threads=2, signal_call=signal_call)
    assert result["outcome"] == "KeyboardInterrupt"
    assert len(result["calls"]) == signal_call + 1
    assert result["wakeup_restored"]
