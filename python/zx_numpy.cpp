/*
 * NumPy binding and array forms. The API table comes from the capsule of
 * numpy.core._multiarray_umath; this module is built against ABI 0x1000009
 * and needs C-API feature version 0xd or later (NumPy's own import_array()
 * would ask for the headers' newer version).
 */
#include "zx_numpy.h"

#include <climits>

// NumPy APIs deprecated before 1.7 are hidden. With NO_IMPORT_ARRAY the header only declares the
// API table named by PY_ARRAY_UNIQUE_SYMBOL, which is defined below.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zx_numpy_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

// Every NumPy macro call goes through this table; it is null until bind succeeds and is reset to
// null on each failed check.
void **zx_numpy_api = nullptr;

namespace zx::np {

// The module's own type constants must equal NumPy's type numbers, since they are passed as
// typenum.
static_assert(u8 == NPY_UBYTE && u16 == NPY_USHORT && u32 == NPY_UINT && f32 == NPY_FLOAT);

namespace {

constexpr unsigned kAbiVersion = 0x1000009;
constexpr unsigned kMinFeatureVersion = 0xd;

// Maps a NumPy type number to the name used in error messages, indexing the table by that number;
// numbers outside 0 to 23 give "unknown".
const char *type_name(int typenum) noexcept {
    static const char *const names[] = {
        "bool",
        "byte",
        "unsigned byte",
        "short",
        "unsigned short",
        "int",
        "unsigned int",
        "long",
        "unsigned long",
        "long long",
        "unsigned long long",
        "float",
        "double",
        "long double",
        "complex float",
        "complex double",
        "complex long double",
        "object",
        "string",
        "unicode",
        "void",
        "ntypes",
        "notype",
        "char",
    };
    if (typenum < 0 || typenum > 23) return "unknown";
    return names[typenum];
}

bool dims_error(int want, int got) noexcept {
    PyErr_Format(PyExc_TypeError, "Array must have %d dimensions.  Given array has %d dimensions", want, got);
    return false;
}

// Each dimension is checked before it is multiplied in, so the product stays small enough to
// compare. Example: 70000 by 70000 passes both per-dimension checks but totals 4.9e9 and raises
// ValueError. An array with a zero dimension totals 0 and passes.
bool fits_int(PyArrayObject *a) noexcept {
    int nd = PyArray_NDIM(a);
    npy_intp total = 1;
    for (int i = 0; i < nd; ++i) {
        npy_intp d = PyArray_DIM(a, i);
        if (d > INT_MAX) goto too_large;
        total *= d;
    }
    if (total <= INT_MAX) return true;
too_large:
    PyErr_Format(PyExc_ValueError, "Array of %zd elements is too large: at most %d are supported",
                 static_cast<Py_ssize_t>(PyArray_SIZE(a)), INT_MAX);
    return false;
}

} // namespace

// Imports NumPy's multiarray module, takes the API table from its _ARRAY_API capsule, then checks
// the ABI version for equality, the feature version as a minimum and the byte order. Each failure
// sets an exception and returns false.
bool bind() noexcept {
    PyObject *mod = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (!mod) return false;
    PyObject *api = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    if (!api) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return false;
    }
    if (!PyCapsule_CheckExact(api)) {
        Py_DECREF(api);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return false;
    }
    void **table = static_cast<void **>(PyCapsule_GetPointer(api, nullptr));
    Py_DECREF(api);
    if (!table) {
        // The capsule's own error is cleared before the RuntimeError is set.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return false;
    }
    // The table is installed before the checks because the version and endianness queries are
    // themselves calls through it.
    zx_numpy_api = table;
    unsigned abi = PyArray_GetNDArrayCVersion();
    if (abi != kAbiVersion) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kAbiVersion, abi);
        zx_numpy_api = nullptr;
        return false;
    }
    unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < kMinFeatureVersion) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     kMinFeatureVersion, feature);
        zx_numpy_api = nullptr;
        return false;
    }
    int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        zx_numpy_api = nullptr;
        return false;
    }
    // Only a little-endian runtime is accepted.
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different endianness at runtime");
        zx_numpy_api = nullptr;
        return false;
    }
    return true;
}

// Makes a new 1-D array with count elements and returns its data pointer and length; a non-int
// count raises TypeError first. NumPy leaves the new data uninitialised; zero_fill can clear it.
PyObject *out_array(PyObject *count, int typenum, void **data, int *n) noexcept {
    if (!PyLong_Check(count)) {
        PyErr_Format(PyExc_TypeError, "Int dimension expected.  '%s' given.", kind_name(count));
        return nullptr;
    }
    npy_intp dims[1] = {long32_or_minus1(count)};
    PyObject *arr = PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, nullptr, 0, 0, nullptr);
    if (!arr) return nullptr;
    *data = PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr));
    *n = static_cast<int>(dims[0]);
    return arr;
}

// Like out_array for a length already known; data is set only when the array is made.
PyObject *new_array(int typenum, Py_ssize_t n, void **data) noexcept {
    npy_intp dims[1] = {n};
    PyObject *arr = PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, nullptr, 0, 0, nullptr);
    if (arr) *data = PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr));
    return arr;
}

// Clears item size times element count bytes from the data start, which covers a contiguous array
// such as those made above.
void zero_fill(PyObject *array) noexcept {
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(array);
    std::memset(PyArray_DATA(a), 0, static_cast<size_t>(PyArray_NBYTES(a)));
}

// Yields in hold a C-contiguous, aligned, native array of typenum with ndim dimensions, a copy or
// conversion when the argument is not already one, and returns its data and its first two
// dimensions.
bool in_array(PyObject *o, int typenum, int ndim, Ref &hold, void **data, int dims[2]) noexcept {
    PyArrayObject *a = nullptr;
    if (PyArray_Check(o)) {
        // A copy has the array's shape: one too large for the library's int
        // lengths is refused before it is made (a broadcast or strided view
        // of a few bytes can stand for gigabytes).
        PyArrayObject *given = reinterpret_cast<PyArrayObject *>(o);
        // The size check comes first; when it fails and the dimension count also differs, the
        // dimension error replaces the size error.
        if (!fits_int(given)) {
            if (PyArray_NDIM(given) != ndim) {
                PyErr_Clear();
                return dims_error(ndim, PyArray_NDIM(given));
            }
            return false;
        }
    }
    if (PyArray_Check(o) && PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject *>(o)), typenum)) {
        PyArrayObject *given = reinterpret_cast<PyArrayObject *>(o);
        // An equivalent type that is already contiguous, aligned and native is used as it is, with
        // one new reference.
        if (PyArray_IS_C_CONTIGUOUS(given) && PyArray_ISALIGNED(given) && PyArray_ISNOTSWAPPED(given)) {
            Py_INCREF(o);
            hold.reset(o);
        } else {
            // A strided, byte-swapped or misaligned array is copied to a plain native one.
            PyObject *copy = PyArray_FromAny(o, PyArray_DescrFromType(typenum), 0, 0,
                                             NPY_ARRAY_CARRAY | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ENSURECOPY, nullptr);
            if (!copy) return false;
            hold.reset(copy);
        }
    } else {
        // Lists and arrays of other types are converted to a new contiguous array of typenum.
        PyObject *conv = PyArray_FromAny(o, PyArray_DescrFromType(typenum), 0, 0, NPY_ARRAY_CARRAY, nullptr);
        if (!conv) return false;
        hold.reset(conv);
    }
    a = reinterpret_cast<PyArrayObject *>(hold.get());
    // Dimensions are checked after conversion, and the size again, since a converted object is
    // checked here for the first time.
    if (PyArray_NDIM(a) != ndim) return dims_error(ndim, PyArray_NDIM(a));
    if (!fits_int(a)) return false;
    *data = PyArray_DATA(a);
    dims[0] = static_cast<int>(PyArray_DIM(a, 0));
    // A 1-D array reports 0 as its second dimension.
    dims[1] = ndim > 1 ? static_cast<int>(PyArray_DIM(a, 1)) : 0;
    return true;
}

// Writes must land in the caller's own array, so nothing is copied: the argument must already be
// of the type, 2-D, contiguous, native, aligned, writeable and of int-sized length, each failure
// raising its own TypeError.
bool inplace_array(PyObject *o, int typenum, void **data, int dims[2]) noexcept {
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Array of type '%s' required.  A '%s' was given", type_name(typenum),
                     kind_name(o));
        return false;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    if (!PyArray_EquivTypenums(PyArray_TYPE(a), typenum)) {
        PyErr_Format(PyExc_TypeError, "Array of type '%s' required.  Array of type '%s' given", type_name(typenum),
                     type_name(PyArray_TYPE(a)));
        return false;
    }
    if (PyArray_NDIM(a) != 2) return dims_error(2, PyArray_NDIM(a));
    if (!PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_SetString(PyExc_TypeError, "Array must be contiguous.  A non-contiguous array was given");
        return false;
    }
    if (!PyArray_ISNOTSWAPPED(a)) {
        PyErr_SetString(PyExc_TypeError, "Array must have native byteorder.  A byte-swapped array was given");
        return false;
    }
    if (!PyArray_ISALIGNED(a)) {
        PyErr_SetString(PyExc_TypeError, "Array must be aligned.  A misaligned array was given");
        return false;
    }
    if (!PyArray_ISWRITEABLE(a)) {
        PyErr_SetString(PyExc_TypeError, "Array must be writeable.  A read-only array was given");
        return false;
    }
    if (!fits_int(a)) return false;
    *data = PyArray_DATA(a);
    dims[0] = static_cast<int>(PyArray_DIM(a, 0));
    dims[1] = static_cast<int>(PyArray_DIM(a, 1));
    return true;
}

} // namespace zx::np
