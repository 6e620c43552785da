"""The one way the Python layer reaches the compiled modules of the level this CPU runs: the
first call imports a module, later ones find it in sys.modules."""

from __future__ import annotations

import importlib
from types import ModuleType


def module(name: str) -> ModuleType:
    from . import level

    return importlib.import_module(f"{__package__}.{level}.{name}")


def matkit() -> ModuleType:
    return module("matkit")


def leiden() -> ModuleType:
    return module("leiden")


def neighbors() -> ModuleType:
    return module("neighbors")


def hdf5() -> ModuleType:
    return module("hdf5")


def layout() -> ModuleType:
    return module("layout")
