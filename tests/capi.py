"""Calling matkit's C-level routines from Python: ctypes on the capsules of its export table."""

import ctypes

import numpy as np


class ArrayView(ctypes.Structure):
    """The array view exported routines take by value: element 0's address, then two extents."""

    _fields_ = [("data", ctypes.c_void_p), ("shape", ctypes.c_int64 * 2)]

    @classmethod
    def of(cls, array):
        assert array.flags.c_contiguous and array.ndim in (1, 2)
        shape = tuple(array.shape) + (1,) * (2 - array.ndim)
        return cls(array.ctypes.data, (ctypes.c_int64 * 2)(*shape))


class RowRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("end", ctypes.c_uint32)]


_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype, _get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype, _get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def tag(module, key):
    return _get_name(module.__quorix_capi__[key]).decode()


def routine(module, key, restype, *argtypes, hold_lock=False):
    """The routine `key` as a ctypes function; hold_lock keeps the interpreter lock during calls."""
    capsule = module.__quorix_capi__[key]
    address = _get_pointer(capsule, _get_name(capsule))
    prototype = ctypes.PYFUNCTYPE if hold_lock else ctypes.CFUNCTYPE
    return prototype(restype, *argtypes)(address)


def pointer(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


STATE = ctypes.POINTER(ctypes.c_uint64)
C_TYPES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long"}
