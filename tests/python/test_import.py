"""Importing the module: the NumPy binding and its failures (each in a
fresh interpreter, with a stand-in numpy package first on the path), and
the library chosen through the RUNPATH."""
import os
import textwrap

import pytest

IMPORT = """
import sys
try:
    import _zelox
except ImportError as e:
    print("IMPORT-ERROR:", e)
else:
    print("IMPORTED", _zelox.ZQ_NAME)
"""

# A numpy.core._multiarray_umath whose _ARRAY_API answers the version,
# endianness and feature-version queries with the given numbers.
FAKE_API = """
import ctypes
ABI, ENDIAN, FEATURE = {abi}, {endian}, {feature}
_f0 = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: ABI)
_f210 = ctypes.CFUNCTYPE(ctypes.c_int)(lambda: ENDIAN)
_f211 = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: FEATURE)
_table = (ctypes.c_void_p * 320)()
_table[0] = ctypes.cast(_f0, ctypes.c_void_p).value
_table[210] = ctypes.cast(_f210, ctypes.c_void_p).value
_table[211] = ctypes.cast(_f211, ctypes.c_void_p).value
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), None, None)
"""


def fake_numpy(root, body):
    pkg = root / "numpy"
    (pkg / "core").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "core" / "__init__.py").write_text("")
    (pkg / "core" / "_multiarray_umath.py").write_text(textwrap.dedent(body))
    return str(root)


def test_import_binds_numpy(subpy):
    r = subpy(IMPORT)
    assert r.returncode == 0 and r.stdout.strip() == "IMPORTED b'ZELOX'", r.stderr


CASES = [
    ("numpy missing", None, "ModuleNotFoundError"),
    ("no _ARRAY_API", "X = 1\n", "AttributeError: _ARRAY_API not found"),
    ("not a capsule", "_ARRAY_API = object()\n", "RuntimeError: _ARRAY_API is not PyCapsule object"),
    ("feature version 12", FAKE_API.format(abi=0x1000009, endian=1, feature=12),
     "RuntimeError: module compiled against API version 0xd but this version of numpy is 0xc"),
    ("other ABI", FAKE_API.format(abi=0x2000000, endian=1, feature=16),
     "RuntimeError: module compiled against ABI version 0x1000009 but this version of numpy is 0x2000000"),
    ("unknown endianness", FAKE_API.format(abi=0x1000009, endian=0, feature=16),
     "RuntimeError: FATAL: module compiled as unknown endian"),
    ("big endian", FAKE_API.format(abi=0x1000009, endian=2, feature=16),
     "RuntimeError: FATAL: module compiled as little endian, but detected different endianness at runtime"),
]


@pytest.mark.parametrize("name,body,printed", CASES, ids=[c[0] for c in CASES])
def test_numpy_binding_failures(subpy, tmp_path, name, body, printed):
    if body is None:
        (tmp_path / "numpy").mkdir()
        (tmp_path / "numpy" / "__init__.py").write_text("raise ModuleNotFoundError('no numpy here')\n")
        root = str(tmp_path)
    else:
        root = fake_numpy(tmp_path, body)
    r = subpy(IMPORT, path_first=root)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "IMPORT-ERROR: numpy.core.multiarray failed to import"
    assert printed in r.stderr                  # the specific error is printed first


def test_feature_version_13_is_enough(subpy, tmp_path):
    root = fake_numpy(tmp_path, FAKE_API.format(abi=0x1000009, endian=1, feature=13))
    r = subpy(IMPORT, path_first=root)
    assert r.stdout.strip() == "IMPORTED b'ZELOX'", r.stderr


def test_runpath_lets_the_environment_choose_the_library(subpy, tmp_path):
    # RUNPATH (not RPATH): LD_LIBRARY_PATH takes precedence, so a directory
    # without a usable libzelox makes the import fail with ImportError
    (tmp_path / "libzelox.so.1").write_bytes(b"not a library")
    r = subpy(IMPORT, env_extra={"LD_LIBRARY_PATH": str(tmp_path)})
    assert "IMPORT-ERROR" in r.stdout and "libzelox.so.1" in r.stdout
    lib = os.environ.get("ZELOX_LIB")
    if lib:
        r = subpy(IMPORT, env_extra={"LD_LIBRARY_PATH": os.path.dirname(lib)})
        assert r.stdout.strip() == "IMPORTED b'ZELOX'", r.stderr
