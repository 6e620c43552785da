"""The one translator from C++ failures to interpreter exceptions, a row at a time, each row
reached through a real call of read_all_datasets: type, arguments and, for OSError, errno.
KeyboardInterrupt (the `interrupted` row) is reached in test_interrupt.py; the two guards under
the rows (any other std::exception, anything else) are reached by no call."""

import errno
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import SANITIZED

EMPTY = np.zeros(0, np.uint64)
NO_FD = 999_999  # above any descriptor the test process holds


def request(fd, *, arrays="one", offset=0, num_threads=1, num_strings=None):
    """A read of 8 bytes at `offset` into one array, or of `num_strings` string references."""
    strings = num_strings is not None
    return dict(fd=fd, large_fixed_arrays=[np.zeros(8, np.uint8)] if arrays == "one" else arrays,
                large_fixed_file_offsets=EMPTY if strings else np.array([offset], np.uint64),
                chunk_file_offsets=EMPTY, chunk_byte_sizes=EMPTY, chunk_destinations=[],
                chunk_thread_boundaries=np.zeros(max(num_threads, 1) + 1, np.uint64),
                vlen_file_offsets=np.zeros(int(strings), np.uint64),
                vlen_num_strings=np.array([num_strings] if strings else [], np.uint64),
                length_size=8, offset_size=8, num_threads=num_threads)


@pytest.fixture
def descriptors(tmp_path):
    """Read-only descriptors of a 4-byte file and of its folder, closed after the test."""
    path = tmp_path / "four_bytes"
    path.write_bytes(b"abcd")
    fds = {"file": os.open(path, os.O_RDONLY), "folder": os.open(tmp_path, os.O_RDONLY), "none": NO_FD}
    yield fds
    os.close(fds["file"])
    os.close(fds["folder"])


BADF, ISDIR, INVAL = (os.strerror(n) for n in (errno.EBADF, errno.EISDIR, errno.EINVAL))

# row: (descriptor, request changes, type, args, errno)
ROWS = {
    "already_set": ("file", dict(arrays=[None]), AttributeError, ("'NoneType' object has no attribute 'nbytes'",),
                    None),
    "type_failure": ("file", dict(arrays=None), TypeError, ("'NoneType' object is not subscriptable",), None),
    "invalid_argument": ("file", dict(num_threads=0), ValueError, ("num_threads must be at least 1",), None),
    "end_of_file": ("file", dict(offset=1), EOFError, ("pread() reached unexpected EOF",), None),
    # The descriptor check: the interpreter's own form for a failed call, number and text.
    "system_error": ("none", {}, OSError, (errno.EBADF, BADF), errno.EBADF),
    # A failed read: its one message, no number beside it.
    "os_failure": ("folder", {}, OSError, (f"pread() failed: {ISDIR}",), None),
    "os_failure_offset": ("file", dict(offset=2**63), OSError, (f"pread() failed: {INVAL}",), None),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_translator_rows(hdf5, descriptors, row):
    fd, changes, kind, args, number = ROWS[row]
    with pytest.raises(BaseException) as caught:
        hdf5.read_all_datasets(**request(descriptors[fd], **changes))
    error = caught.value
    assert type(error) is kind and error.args == args
    if kind is OSError:
        assert error.errno == number and error.filename is None


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves address space beyond any limit")
def test_bad_alloc_row(level):
    # 2**31 string references want 32 GiB of tables, beyond an address-space limit just above
    # what the process uses: std::bad_alloc, before anything is read.
    code = f"""if True:
        import importlib, resource, sys
        import numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_errors import request
        hdf5 = importlib.import_module("quorix.{level}.hdf5")
        with open("/proc/self/status") as status:
            used = int(status.read().split("VmSize:")[1].split()[0]) << 10
        resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
        try:
            hdf5.read_all_datasets(**request(0, num_strings=2**31))
        except MemoryError as error:
            print(type(error).__name__, error.args)
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "MemoryError ('std::bad_alloc',)", result.stderr
