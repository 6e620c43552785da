"""How every function is called: arguments, buffers, scalars, variants, introspection, loading."""

import array
import inspect
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorix

U32 = np.uint32


def subset_args(**overrides):
    args = dict(
        input_arr=np.array([10, 20, 30], U32),
        indices=np.array([2, 0], np.int32),
        output_arr=np.zeros(2, U32),
        num_threads=1,
    )
    args.update(overrides)
    return args


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


# ---- the argument list ----

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f, a: f(*a.values(), 5), "parallel_subset_1d_native() takes exactly 4 positional arguments (5 given)"),
        (lambda f, a: f(a["input_arr"], a["indices"], a["output_arr"]),
         "parallel_subset_1d_native() takes exactly 4 positional arguments (3 given)"),
        # A missing argument counts the arguments before it, keywords included.
        (lambda f, a: f(a["input_arr"], a["indices"], num_threads=1),
         "parallel_subset_1d_native() takes exactly 4 positional arguments (2 given)"),
        (lambda f, a: f(**a, bogus=1), "parallel_subset_1d_native() got an unexpected keyword argument 'bogus'"),
        (lambda f, a: f(*a.values(), input_arr=a["input_arr"]),
         "parallel_subset_1d_native() got multiple values for keyword argument 'input_arr'"),
        (lambda f, a: f(a["input_arr"], a["indices"], a["output_arr"], num_threads=1, indices=a["indices"]),
         "parallel_subset_1d_native() got multiple values for keyword argument 'indices'"),
        (lambda f, a: f(), "Expected at least 1 argument, got 0"),
        (lambda f, a: f(a["input_arr"]), "Expected at least 2 arguments, got 1"),
        (lambda f, a: f(indices=a["indices"]), "Expected at least 1 argument, got 0"),
    ],
)
def test_argument_list_errors(matkit, call, message):
    with raises(TypeError, message):
        call(matkit.parallel_subset_1d_native, subset_args())


def test_keywords_in_any_order(matkit):
    args = subset_args()
    matkit.parallel_subset_1d_native(num_threads=2, output_arr=args["output_arr"], indices=args["indices"],
                                     input_arr=args["input_arr"])
    assert args["output_arr"].tolist() == [30, 10]


# ---- array arguments ----

def strided(a):
    return np.repeat(a, 2)[::2]


@pytest.mark.parametrize(
    "name, value, exc, message",
    [
        ("output_arr", np.zeros((2, 1), U32), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ("output_arr", np.zeros(2, np.int64), ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
        ("output_arr", np.zeros(2, np.float64), ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'double'"),
        ("output_arr", np.zeros(2, np.uint8), ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned char'"),
        ("output_arr", strided(np.zeros(2, U32)), ValueError, "Buffer and memoryview are not contiguous in the same dimension."),
        ("output_arr", np.zeros(4, U32)[::-2], ValueError, "Buffer and memoryview are not contiguous in the same dimension."),
        ("output_arr", np.zeros(2, U32).astype(">u4"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
        ("output_arr", None, TypeError, "Argument 'output_arr' must not be None"),
        ("indices", None, TypeError, "Argument 'indices' must not be None"),
        ("input_arr", None, TypeError, "Argument 'input_arr' must not be None"),
    ],
)
def test_buffer_errors(matkit, name, value, exc, message):
    with raises(exc, message):
        matkit.parallel_subset_1d_native["unsigned int", "int"](**subset_args(**{name: value}))


@pytest.mark.parametrize(
    "value, message",
    [
        (np.zeros((3, 4), U32)[:, :2], "Buffer not C contiguous."),
        (np.zeros((2, 3), U32).T, "Buffer and memoryview are not contiguous in the same dimension."),
    ],
)
def test_two_dimensional_layout_errors(matkit, value, message):
    with raises(ValueError, message):
        matkit.parallel_subset_2d_native(value, np.array([0], np.int32), np.zeros((1, 4), U32), 1)


def test_const_parameters_accept_read_only_and_outputs_refuse_it(matkit):
    args = subset_args()
    for name in ("input_arr", "indices"):
        args[name].flags.writeable = False
    matkit.parallel_subset_1d_native(**args)
    assert args["output_arr"].tolist() == [30, 10]
    args["output_arr"].flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        matkit.parallel_subset_1d_native(**args)


def test_other_buffer_exporters(matkit):
    out = array.array("I", [0, 0])
    matkit.parallel_subset_1d_native(memoryview(np.array([10, 20, 30], U32)), array.array("q", [1, 2]), out, 2)
    assert out.tolist() == [20, 30]


def test_degenerate_strides_do_not_matter(matkit):
    # Extents of 0 and 1 constrain no stride.
    wide = np.zeros((1, 6), U32)[:, ::2].copy()
    out = np.zeros((1, 3), U32)
    matkit.parallel_subset_2d_native(np.arange(6, dtype=U32).reshape(2, 3)[1:], np.array([0], np.int32), out, 1)
    assert out.tolist() == [[3, 4, 5]]
    empty = np.zeros((0, 3), U32)[:, ::-1]
    matkit.parallel_subset_2d_native(wide, np.array([], np.int32), empty, 1)


# ---- scalars ----

@pytest.mark.parametrize(
    "value, exc, message",
    [
        (-1, OverflowError, "can't convert negative value to unsigned int"),
        (-(2**70), OverflowError, "can't convert negative value to unsigned int"),
        (2**32, OverflowError, "value too large to convert to unsigned int"),
        (2**70, OverflowError, "value too large to convert to unsigned int"),
        (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("2", TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_num_threads_conversion(matkit, value, exc, message):
    with raises(exc, message):
        matkit.parallel_subset_1d_native(**subset_args(num_threads=value))


def test_num_threads_accepts_integer_like_objects(matkit):
    args = subset_args(num_threads=np.int64(2))
    matkit.parallel_subset_1d_native(**args)
    assert args["output_arr"].tolist() == [30, 10]


# ---- variants ----

SUBSET_KEYS = [f"{v}|{i}" for v in ("unsigned int", "unsigned long long")
               for i in ("int", "unsigned int", "long long", "unsigned long long")]


def test_signatures_keys_and_strings(matkit):
    family = matkit.parallel_subset_1d_native
    assert list(family.__signatures__) == SUBSET_KEYS
    assert repr(family.__signatures__["unsigned long long|int"]) == (
        "<function parallel_subset_1d_native[const unsigned long long[::1],const int[::1],unsigned long long[::1]]>")
    assert repr(matkit.parallel_subset_2d_native["unsigned int", "unsigned long long"]) == (
        "<function parallel_subset_2d_native[const unsigned int[:, ::1],const unsigned long long[::1],unsigned int[:, ::1]]>")


def test_explicit_choice(matkit):
    family = matkit.parallel_subset_1d_native
    chosen = family["unsigned int", "long long"]
    assert chosen is family.__signatures__["unsigned int|long long"]
    assert family["unsigned int|long long"] is chosen
    with raises(ValueError, "Buffer dtype mismatch, expected 'long long' but got 'int'"):
        chosen(**subset_args())
    with raises(TypeError, "Function is not fused"):
        chosen["int"]
    with pytest.raises(KeyError, match="'long long'"):
        family["long long"]
    with pytest.raises(KeyError):
        family[np.uint32, np.int32]  # types name themselves: 'uint32|int32' is no key


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"input_arr": np.zeros(3, np.float32)}, "No matching signature found"),
        ({"input_arr": np.zeros(3, np.int16)}, "No matching signature found"),
        ({"input_arr": np.zeros((3, 1), U32)}, "No matching signature found"),
        # A list has neither a dtype nor a buffer: the value type stays open between two variants.
        ({"input_arr": [10, 20, 30]}, "Function call with ambiguous argument types"),
    ],
)
def test_selection_failures(matkit, overrides, message):
    with raises(TypeError, message):
        matkit.parallel_subset_1d_native(**subset_args(**overrides))


def test_selection_reads_dtype_then_buffers(matkit):
    for indices in (np.array([1], np.uint64), memoryview(np.array([1], np.int64)), array.array("i", [1])):
        out = np.zeros(1, np.uint64)
        matkit.parallel_subset_1d_native(np.array([5, 6], np.uint64), indices, out, 1)
        assert out.tolist() == [6]


def test_introspection(matkit):
    for function in (matkit.parallel_subset_1d_native, matkit.parallel_subset_1d_native["unsigned int|int"]):
        assert function.__name__ == function.__qualname__ == "parallel_subset_1d_native"
        assert function.__module__ == matkit.__name__
        assert function.__doc__ and "\n" not in function.__doc__
        assert list(inspect.signature(function).parameters) == ["input_arr", "indices", "output_arr", "num_threads"]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
                   for p in inspect.signature(function).parameters.values())


def test_repeated_calls_leak_no_references(matkit):
    args = subset_args()
    bad = subset_args(output_arr=np.zeros(2, np.int8))
    watched = [args["input_arr"], args["indices"], args["output_arr"], bad["output_arr"]]
    before = [sys.getrefcount(a) for a in watched]
    for _ in range(2000):
        matkit.parallel_subset_1d_native(**args)
        matkit.parallel_subset_1d_native(*args.values())
        with pytest.raises(ValueError):
            matkit.parallel_subset_1d_native(**bad)
        with pytest.raises(TypeError):
            matkit.parallel_subset_1d_native(args["input_arr"], bogus=1)
    assert [sys.getrefcount(a) for a in watched] == before


# ---- loading ----

def test_level_choice_and_export_table(level, matkit):
    assert quorix.level == quorix.cpu_levels()[0]
    assert matkit.__name__ == f"quorix.{level}.matkit"
    assert isinstance(matkit.__quorix_capi__, dict)


def run_python(code, **env):
    import os
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=120)


def test_level_override_never_exceeds_the_cpu():
    result = run_python("import quorix; print(quorix.level, quorix.matkit.__name__)", QUORIX_LEVEL="x86_64_v3")
    assert result.stdout.split() == ["x86_64_v3", "quorix.x86_64_v3.matkit"], result.stderr
    if "x86_64_v4" not in quorix.cpu_levels():
        result = run_python("import quorix", QUORIX_LEVEL="x86_64_v4")
        assert "cannot run it" in result.stderr


BIND_SCRIPT = """
    import ctypes, sys
    import scipy.linalg.cython_blas as blas
    table = blas.__pyx_capi__
    if sys.argv[-1] == "missing":
        del table["sgemm"]
    else:
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        new = ctypes.pythonapi.PyCapsule_New
        new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        keep = b"void (int)"
        table["sgemv"] = new(get(table["sgemv"], name(table["sgemv"])), keep, None)
    try:
        import quorix.{level}.matkit
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_binding_errors(level):
    result = run_python(BIND_SCRIPT.replace("{level}", level) + "\n", )
    missing = subprocess.run([sys.executable, "-c", textwrap.dedent(BIND_SCRIPT.replace("{level}", level)),
                              "missing"], capture_output=True, text=True, timeout=120)
    assert missing.stdout.strip() == "ImportError scipy.linalg.cython_blas does not export expected C function sgemm"
    line = result.stdout.strip()
    assert line.startswith("TypeError C function scipy.linalg.cython_blas.sgemv has wrong signature (expected void (char *, int *, int *, ")
    assert line.endswith(", got void (int))")


def test_one_interpreter_per_process(level):
    result = run_python(f"""
        import _xxsubinterpreters as interpreters
        import quorix.{level}.matkit
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import quorix.{level}.matkit")
        except Exception as error:
            print(error)
    """)
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in result.stdout, result.stderr
