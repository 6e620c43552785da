"""quorix: compiled kernels for single-cell analysis.

The extension modules are built twice, for x86-64-v4 (AVX-512) and x86-64-v3 (AVX2). Importing
quorix picks the highest level this CPU can run, without ever importing a module compiled for an
instruction set it lacks, and records the choice in ``quorix.level``. The modules of that level are
available as ``quorix.matkit``, ``quorix.leiden``, ``quorix.hdf5``, ``quorix.neighbors``,
``quorix.markers`` and ``quorix.layout``.
"""

from __future__ import annotations

import importlib
import os
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from . import pp, tl
    from .io import H5adError, read_10x_h5, read_10x_mtx, read_h5ad
    from .x86_64_v3 import hdf5, layout, leiden, markers, matkit, neighbors

__all__ = ["level", "cpu_levels", "read_h5ad", "read_10x_h5", "read_10x_mtx", "H5adError", "pp", "tl"]
__version__ = "0.1.0"

_V3_FLAGS = {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}
_V4_FLAGS = _V3_FLAGS | {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}
_MODULES = ("matkit", "leiden", "hdf5", "neighbors", "markers", "layout", "text")


def _cpu_flags() -> set[str]:
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def cpu_levels() -> list[str]:
    """The sub-packages this CPU can run, best first."""
    flags = _cpu_flags()
    return [name for name, needed in (("x86_64_v4", _V4_FLAGS), ("x86_64_v3", _V3_FLAGS)) if needed <= flags]


def _choose_level() -> str:
    runnable = cpu_levels()
    # QUORIX_LEVEL asks for a lower level explicitly (useful for comparing builds); it can never
    # select one the CPU cannot run.
    wanted = os.environ.get("QUORIX_LEVEL")
    if wanted:
        if wanted not in ("x86_64_v3", "x86_64_v4"):
            raise ImportError(f"QUORIX_LEVEL must be x86_64_v3 or x86_64_v4, not {wanted!r}")
        if wanted not in runnable:
            raise ImportError(f"QUORIX_LEVEL={wanted} but this CPU cannot run it")
        return wanted
    if not runnable:
        raise ImportError("quorix needs an x86-64-v3 CPU (AVX2, FMA, BMI2); this CPU lacks some of it")
    return runnable[0]


level: str = _choose_level()
"""The micro-architecture sub-package in use: "x86_64_v4" or "x86_64_v3"."""

# Readers, imported on first use: importing quorix loads no NumPy, so a compiled module's own
# load checks run first even in a fresh interpreter.
_READERS = {"read_h5ad": "io", "write_h5ad": "io", "H5adError": "io", "read_10x_h5": "io", "read_10x_mtx": "io"}
# scanpy's namespaces, imported on first use like the readers: ``qx.pp.pca(adata)``.
_SUBPACKAGES = ("pp", "tl")


def __getattr__(name: str):
    if name in _READERS:
        value = getattr(importlib.import_module(f"{__name__}.{_READERS[name]}"), name)
        globals()[name] = value
        return value
    if name in _SUBPACKAGES:
        module = importlib.import_module(f"{__name__}.{name}")
        globals()[name] = module
        return module
    if name in _MODULES:
        module = importlib.import_module(f"{__name__}.{level}.{name}")
        globals()[name] = module
        return module
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_MODULES) + list(_READERS) + list(_SUBPACKAGES))
