"""Ctrl-C while threads run: the interrupt watcher, driven by real signals, through concatenate_dense
and the other calls that poll it."""

import asyncio
import importlib
import os
import signal
import socket
import threading
import types

import numpy as np
import pytest

import interrupts
from test_leiden import ring_lattice
from quorix.io import _plan


PIECE = 32 << 20  # every 32 MiB piece of output crossed by a copy is a poll point
NUM_PIECES = 8


@pytest.fixture(scope="module")
def pieces():
    return [np.ones(PIECE, np.uint8)] * NUM_PIECES


@pytest.fixture
def previous():
    """A wake-up descriptor installed before the call, which the call must put back; taken()
    returns the bytes that reached it."""
    r, w = socket.socketpair()
    r.setblocking(False)
    w.setblocking(False)
    before = signal.set_wakeup_fd(w.fileno())

    def taken():
        try:
            return r.recv(4096)
        except BlockingIOError:
            return b""

    yield types.SimpleNamespace(fd=w.fileno(), taken=taken)
    signal.set_wakeup_fd(before)
    r.close()
    w.close()


def test_two_signals_make_the_parallel_copy_return_none_once(matkit, pieces, previous):
    with interrupts.recorded() as handled, interrupts.at_install(matkit, count=2) as sent:
        result = matkit.concatenate_dense(pieces, 2)
    assert sent == [signal.SIGINT] * 2
    assert result is None
    assert handled  # the interpreter ran the handler all the same
    assert signal.set_wakeup_fd(previous.fd) == previous.fd
    assert previous.taken() == bytes([signal.SIGINT] * 2)  # handed on


def test_one_thread_path_raises_keyboard_interrupt(matkit, pieces, previous):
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
    assert signal.set_wakeup_fd(previous.fd) == previous.fd


def test_calls_off_the_main_thread_are_not_interrupted(matkit, pieces, previous):
    results = []
    with interrupts.recorded() as handled, interrupts.at_install(matkit) as sent:
        worker = threading.Thread(target=lambda: results.append(matkit.concatenate_dense(pieces, 2)))
        worker.start()
        worker.join()
    assert sent == [signal.SIGINT]
    assert results[0] is not None and results[0].size == PIECE * NUM_PIECES and results[0][-1] == 1
    assert handled == [signal.SIGINT]
    assert signal.set_wakeup_fd(previous.fd) == previous.fd
    assert previous.taken() == bytes([signal.SIGINT])


@pytest.fixture(params=["concatenate_dense", "leiden_multiresolution", "leiden_multiresolution_iterated",
                        "read_all_datasets", "read_chunks"])
def watched_call(request, level, pieces, tmp_path):
    """(name, module, call, completed) for each function that polls the watcher; completed(result)
    tells whether the call ran to its end."""
    name = request.param
    if name == "concatenate_dense":
        module = importlib.import_module(f"quorix.{level}.matkit")
        yield name, module, lambda: module.concatenate_dense(pieces, 2), lambda result: result is not None
    elif name == "leiden_multiresolution":
        module = importlib.import_module(f"quorix.{level}.leiden")
        data, indices, indptr = ring_lattice(140_000, 4)  # enough cells for a poll
        labels, counts = np.zeros((1, 140_000), np.uint32), np.zeros(1, np.uint32)
        yield name, module, lambda: module.leiden_multiresolution(
            data, indices, indptr, None, labels, counts, np.ones(1, np.float32), 1, 0, 2), lambda _: counts.all()
    elif name == "leiden_multiresolution_iterated":
        module = importlib.import_module(f"quorix.{level}.leiden")
        data, indices, indptr = ring_lattice(140_000, 4)
        labels, counts = np.zeros((1, 140_000), np.uint32), np.zeros(1, np.uint32)
        yield name, module, lambda: module.leiden_multiresolution_iterated(
            data, indices, indptr, None, None, labels, counts, np.ones(1, np.float32), 1, 0, 0, 2), \
            lambda _: counts.all()
    else:
        module = importlib.import_module(f"quorix.{level}.hdf5")
        path = tmp_path / "bytes"
        path.write_bytes(np.random.default_rng(0).bytes(1 << 20))
        target, empty = np.zeros(1 << 20, np.uint8), np.zeros(0, np.uint64)
        fd = os.open(path, os.O_RDONLY)
        if name == "read_all_datasets":
            call = lambda: module.read_all_datasets(  # noqa: E731
                fd, [target], np.zeros(1, np.uint64), empty, empty, None, np.zeros(3, np.uint64), empty, empty,
                8, 8, 2)
        else:
            # Two plain chunks of 512 KiB, one per thread.
            half = 1 << 19
            table = np.zeros((2, _plan.NUM_CHUNK_COLUMNS), np.uint64)
            for column in (_plan.CHUNK_STORED_SIZE, _plan.CHUNK_DECODED_SIZE, _plan.CHUNK_ROW_BYTES,
                           _plan.CHUNK_SOURCE_STRIDE, _plan.CHUNK_DESTINATION_STRIDE):
                table[:, column] = half
            table[:, _plan.CHUNK_FILE_OFFSET] = table[:, _plan.CHUNK_DESTINATION] = [0, half]
            table[:, _plan.CHUNK_NUM_ROWS], table[:, _plan.CHUNK_STEPS] = 1, 1 << 8
            call = lambda: module.read_chunks(fd, table, [target], np.array([0, 1, 2], np.uint64), 2)  # noqa: E731
        yield name, module, call, lambda _: target.tobytes() == path.read_bytes()
        os.close(fd)


def test_ctrl_c_stops_every_watched_call(watched_call, previous):
    name, module, call, _ = watched_call
    raised = False
    with interrupts.recorded() as handled, interrupts.at_install(module) as sent:
        try:
            result = call()
        except KeyboardInterrupt as error:
            raised = error.args == ()
    assert sent == [signal.SIGINT] and handled == [signal.SIGINT]
    if name == "concatenate_dense":
        assert result is None
    else:
        assert raised
    assert previous.taken() == bytes([signal.SIGINT])


def test_other_signals_do_not_interrupt_and_are_handed_on(watched_call, previous):
    _, module, call, completed = watched_call
    with interrupts.recorded(signal.SIGUSR1) as handled, interrupts.at_install(module, signal.SIGUSR1) as sent:
        result = call()
    assert sent == [signal.SIGUSR1]
    assert completed(result)
    assert handled == [signal.SIGUSR1]
    assert previous.taken() == bytes([signal.SIGUSR1])


@pytest.mark.parametrize("signum", [signal.SIGUSR1, signal.SIGINT])
def test_event_loop_still_sees_signals_of_the_call(matkit, pieces, signum):
    # The loop learns of signals only through its wake-up descriptor.
    async def main():
        loop = asyncio.get_running_loop()
        fired = asyncio.Event()
        loop.add_signal_handler(signum, fired.set)
        try:
            with interrupts.at_install(matkit, signum):
                result = matkit.concatenate_dense(pieces, 2)
            await asyncio.wait_for(fired.wait(), 10)
        finally:
            loop.remove_signal_handler(signum)
        return result

    result = asyncio.run(main())
    assert (result is None) == (signum == signal.SIGINT)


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
