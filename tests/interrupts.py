"""Signals that provably land while a call runs, for the interrupt tests of every long call.

A signal sent after a sleep may arrive after the call has finished on a loaded machine, and the
test then fails by timing. These triggers fire from inside the call instead:

- `at_install(module)`, for calls that poll the interrupt watcher: the signal is raised on the
  calling thread the moment the call has pointed the wake-up descriptor at its socket pair (off
  the main thread: has made the pair), so its byte waits there for the workers' first poll.
- `on_output()`, for calls that print progress while holding the lock: every write of the call
  raises the signal from C, so no Python code runs before the call's next pending-signal check.
- `after_cpu_time(seconds)`, for any call on the calling thread: a timer on the thread's own CPU
  clock, which stands still while the thread waits for a core. It may still fire after the call;
  `in_module` lets the signal handler tell, and `until_conclusive` retries such a run.
"""

import contextlib
import ctypes
import functools
import os
import signal
import sys
import threading
import types

import pytest

_libc = ctypes.CDLL(None, use_errno=True)
_libc.backtrace.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
_libc.timer_create.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
_libc.timer_settime.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
_libc.timer_delete.argtypes = [ctypes.c_void_p]
# The first backtrace loads the unwinder; not inside a handler.
_libc.backtrace((ctypes.c_void_p * 1)(), 1)

CLOCK_THREAD_CPUTIME_ID = 3
SIGEV_THREAD_ID = 4


@contextlib.contextmanager
def handler(signum, function):
    """Installs `function` as the Python handler of `signum` for the block."""
    previous = signal.signal(signum, function)
    try:
        yield
    finally:
        signal.signal(signum, previous)


@contextlib.contextmanager
def recorded(signum=signal.SIGINT):
    """Handles `signum` by recording it; yields the list of signals handled."""
    seen = []
    with handler(signum, lambda number, frame: seen.append(number)):
        yield seen


def _raise_here(signum, count):
    # A signal sent to the calling thread is handled before pthread_kill returns, so its byte is
    # written to the wake-up descriptor in force right now.
    for _ in range(count):
        signal.pthread_kill(threading.get_ident(), signum)


@contextlib.contextmanager
def at_install(module, signum=signal.SIGINT, count=1):
    """Raises `signum` `count` times inside each watched call of `module` made in the block, as
    soon as its watcher is installed. Yields the list of signals raised, to show that it fired.

    Python handlers of `signum` run there, within the call's installation, so they must not
    raise; what the call itself does about the signal is unaffected."""
    real_socketpair, real_set_wakeup_fd = module.socketpair, module.set_wakeup_fd
    write_ends, sent = [], []

    def socketpair():
        pair = real_socketpair()
        if threading.current_thread() is threading.main_thread():
            write_ends.append(pair[1].fileno())
        else:
            _raise_here(signum, count)
            sent.extend([signum] * count)
        return pair

    def set_wakeup_fd(fd):
        previous = real_set_wakeup_fd(fd)
        if fd in write_ends:
            write_ends.remove(fd)
            _raise_here(signum, count)
            sent.extend([signum] * count)
        return previous

    module.socketpair, module.set_wakeup_fd = socketpair, set_wakeup_fd
    try:
        yield sent
    finally:
        module.socketpair, module.set_wakeup_fd = real_socketpair, real_set_wakeup_fd


@contextlib.contextmanager
def on_output(signum=signal.SIGINT):
    """Sends standard output to a sink whose writes raise `signum` on the writing thread. The
    sink is C from end to end (ctypes' raise), so the signal stays pending until the call checks."""
    send = functools.partial(_libc["raise"], signum)
    with contextlib.redirect_stdout(types.SimpleNamespace(write=send, flush=send)):
        yield


class _sigevent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("thread_id", ctypes.c_int), ("padding", ctypes.c_int * 11)]


class _itimerspec(ctypes.Structure):
    _fields_ = [("interval", ctypes.c_long * 2), ("value", ctypes.c_long * 2)]


@contextlib.contextmanager
def after_cpu_time(seconds, signum=signal.SIGINT):
    """Raises `signum` on the calling thread once it has spent `seconds` of CPU time in the block."""
    event = _sigevent(signo=signum, notify=SIGEV_THREAD_ID, thread_id=threading.get_native_id())
    timer = ctypes.c_void_p()
    if _libc.timer_create(CLOCK_THREAD_CPUTIME_ID, ctypes.byref(event), ctypes.byref(timer)) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    try:
        whole = int(seconds)
        when = _itimerspec(value=(ctypes.c_long * 2)(whole, int((seconds - whole) * 1e9)))
        if _libc.timer_settime(timer, 0, ctypes.byref(when), None) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        yield
    finally:
        _libc.timer_delete(timer)


@functools.cache
def _mapped_ranges(path):
    ranges = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip() == path:
                start, end = fields[0].split("-")
                ranges.append((int(start, 16), int(end, 16)))
    return tuple(ranges)


def in_module(owner):
    """Whether the caller runs, at any depth, inside C code of `owner` (an extension module, or a
    function of one). Meant for signal handlers: true when the handler runs from the pending-signal
    check of a call of that module, false when it runs before or after the call."""
    module = owner if isinstance(owner, types.ModuleType) else sys.modules[owner.__module__]
    ranges = _mapped_ranges(os.path.realpath(module.__file__))
    frames = (ctypes.c_void_p * 512)()
    depth = _libc.backtrace(frames, 512)
    return any(start <= address < end for address in frames[:depth] if address for start, end in ranges)


def until_conclusive(attempt, attempts=10):
    """Runs attempt() until it returns something other than None and returns that. None means
    that the signal missed the call: inconclusive, so retried, and never judged either way."""
    for _ in range(attempts):
        outcome = attempt()
        if outcome is not None:
            return outcome
    pytest.fail(f"inconclusive: the signal missed the call in all {attempts} attempts")
