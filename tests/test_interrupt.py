"""Ctrl-C while threads run: the interrupt watcher, driven by real signals, through concatenate_dense."""

import os
import signal
import socket
import subprocess
import threading
import time

import numpy as np
import pytest


PIECE = 32 << 20  # every 32 MiB piece of output crossed by a copy is a poll point
NUM_PIECES = 24  # long enough to outlast the signal, also under the sanitizers


@pytest.fixture(scope="module")
def piece():
    return np.ones(PIECE, np.uint8)


@pytest.fixture
def wakeup_fd():
    """A wake-up descriptor installed before the call, which the call must put back."""
    r, w = socket.socketpair()
    r.setblocking(False)
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    yield w.fileno()
    signal.set_wakeup_fd(previous)
    r.close()
    w.close()


@pytest.fixture
def handled_signals():
    """SIGINT handled by Python code (any handled signal interrupts); the handler records it."""
    seen = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
    yield seen
    signal.signal(signal.SIGINT, previous)


def send_sigint_later(delay, count=1):
    """Sends SIGINT from another process: a thread of ours could not run while a call holds the lock."""
    kills = "; ".join(["kill -INT %d" % os.getpid()] * count)
    return subprocess.Popen(["/bin/sh", "-c", f"sleep {delay}; {kills}"])


def interrupted_call(call, count=1, attempts=5):
    """Runs call() while SIGINT arrives; retries with an earlier signal if the call won the race."""
    for attempt in range(attempts):
        sender = send_sigint_later(0.05 / (attempt + 1), count)
        try:
            result = call()
        finally:
            sender.wait()
        if result is None:
            return result
    return result


def test_parallel_copy_returns_none_and_restores_the_descriptor(matkit, piece, wakeup_fd, handled_signals):
    result = interrupted_call(lambda: matkit.concatenate_dense([piece] * NUM_PIECES, 2))
    assert result is None
    assert handled_signals  # the interpreter still ran the handler afterwards
    assert signal.set_wakeup_fd(wakeup_fd) == wakeup_fd


def test_two_signals_react_once(matkit, piece, handled_signals):
    assert interrupted_call(lambda: matkit.concatenate_dense([piece] * NUM_PIECES, 2), count=2) is None
    assert signal.set_wakeup_fd(-1) == -1


def test_one_thread_path_raises_keyboard_interrupt(matkit, piece, wakeup_fd):
    for attempt in range(5):
        sender = send_sigint_later(0.05 / (attempt + 1))
        returned = False
        try:
            matkit.concatenate_dense([piece] * NUM_PIECES, 1)
            returned = True
            sender.wait()  # a copy that won the race sees the signal here instead
        except KeyboardInterrupt:
            sender.wait()
            if not returned:
                break
    else:
        pytest.fail("the one-thread copy was never interrupted")
    assert signal.set_wakeup_fd(wakeup_fd) == wakeup_fd


def test_calls_off_the_main_thread_are_not_interrupted(matkit, piece, wakeup_fd, handled_signals):
    results = []
    worker = threading.Thread(target=lambda: results.append(matkit.concatenate_dense([piece] * NUM_PIECES, 2)))
    worker.start()
    time.sleep(0.02)
    os.kill(os.getpid(), signal.SIGINT)
    worker.join()
    assert results[0] is not None and results[0].size == PIECE * NUM_PIECES and results[0][-1] == 1
    assert signal.set_wakeup_fd(wakeup_fd) == wakeup_fd


def test_no_descriptor_leaks(matkit):
    small = [np.arange(1000)]
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(300):
        matkit.concatenate_dense(small, 2)
    assert len(os.listdir("/proc/self/fd")) == fds


class Pair:
    """A socketpair() stand-in that records what the watcher does with each end."""

    def __init__(self, log, fail_close=False):
        self.ends = []
        for name, sock in zip("rw", socket.socketpair()):
            self.ends.append(self.End(name, sock, log, fail_close))

    class End:
        def __init__(self, name, sock, log, fail_close):
            self.name, self.sock, self.log, self.fail_close = name, sock, log, fail_close

        def setblocking(self, flag):
            self.log.append((self.name, "setblocking", flag))
            self.sock.setblocking(flag)

        def fileno(self):
            return self.sock.fileno()

        def close(self):
            self.log.append((self.name, "close"))
            self.sock.close()
            if self.fail_close and self.name == "r":
                raise OSError("close failed")


def test_install_and_remove_steps(matkit, monkeypatch):
    log = []
    monkeypatch.setattr(matkit, "socketpair", lambda: Pair(log).ends)
    assert matkit.concatenate_dense([np.arange(10)], 2).tolist() == list(range(10))
    assert log == [("r", "setblocking", False), ("w", "setblocking", False), ("r", "close"), ("w", "close")]


def test_removal_failure_takes_precedence_and_skips_later_steps(matkit, monkeypatch):
    log = []
    monkeypatch.setattr(matkit, "socketpair", lambda: Pair(log, fail_close=True).ends)
    with pytest.raises(OSError, match="close failed"):
        matkit.concatenate_dense([np.arange(10)], 2)
    assert log[-1] == ("r", "close")


@pytest.mark.parametrize("pair, message", [
    (lambda: (1, 2, 3), "too many values to unpack (expected 2)"),
    (lambda: (1,), "not enough values to unpack (expected 2, got 1)"),
])
def test_install_failures_propagate(matkit, monkeypatch, pair, message):
    monkeypatch.setattr(matkit, "socketpair", pair)
    with pytest.raises(ValueError, match=f"^{message}".replace("(", r"\(").replace(")", r"\)")):
        matkit.concatenate_dense([np.arange(10)], 2)
