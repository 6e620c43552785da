"""Ctrl-C while threads run: the interrupt watcher, driven by real signals, through concatenate_dense."""

import os
import signal
import socket
import threading

import numpy as np
import pytest

import interrupts


PIECE = 32 << 20  # every 32 MiB piece of output crossed by a copy is a poll point
NUM_PIECES = 24


@pytest.fixture(scope="module")
def pieces():
    return [np.ones(PIECE, np.uint8)] * NUM_PIECES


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


@pytest.mark.parametrize("count", [1, 2])
def test_parallel_copy_returns_none_once_and_restores_the_descriptor(matkit, pieces, wakeup_fd, count):
    with interrupts.recorded() as handled, interrupts.at_install(matkit, count=count) as sent:
        result = matkit.concatenate_dense(pieces, 2)
    assert sent == [signal.SIGINT] * count
    assert result is None
    assert handled  # the interpreter ran the handler all the same
    assert signal.set_wakeup_fd(wakeup_fd) == wakeup_fd


def test_one_thread_path_raises_keyboard_interrupt(matkit, pieces, wakeup_fd):
    # The lock stays held, so the signal comes from the thread's own CPU clock, 1 ms into a copy
    # of many more; the handler tells whether it ran inside the call.
    def attempt():
        inside = []

        def on_sigint(number, frame):
            inside.append(interrupts.in_module(matkit))
            raise KeyboardInterrupt

        raised = False
        with interrupts.handler(signal.SIGINT, on_sigint):
            try:
                with interrupts.after_cpu_time(0.001):
                    matkit.concatenate_dense(pieces, 1)
            except KeyboardInterrupt:
                raised = True
        return raised if inside == [True] else None

    assert interrupts.until_conclusive(attempt)
    assert signal.set_wakeup_fd(wakeup_fd) == wakeup_fd


def test_calls_off_the_main_thread_are_not_interrupted(matkit, pieces, wakeup_fd):
    results = []
    with interrupts.recorded() as handled, interrupts.at_install(matkit) as sent:
        worker = threading.Thread(target=lambda: results.append(matkit.concatenate_dense(pieces, 2)))
        worker.start()
        worker.join()
    assert sent == [signal.SIGINT]
    assert results[0] is not None and results[0].size == PIECE * NUM_PIECES and results[0][-1] == 1
    assert handled == [signal.SIGINT]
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
