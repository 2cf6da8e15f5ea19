/*
 * NumPy's C API, bound by hand at import, and the four array forms of the
 * module functions: the output array (made from a count), the 1-D and 2-D
 * input arrays, and the 2-D in-place array. Lengths passed to the library
 * are C ints; sizes that do not fit are refused before a call.
 */
#ifndef ZX_NUMPY_H
#define ZX_NUMPY_H

#include "zx_core.h"

namespace zx::np {

/* Element types by NumPy type number. */
constexpr int u8 = 2;   // NPY_UBYTE
constexpr int u16 = 4;  // NPY_USHORT
constexpr int u32 = 6;  // NPY_UINT
constexpr int f32 = 11; // NPY_FLOAT

/* Binds the C API through numpy.core._multiarray_umath._ARRAY_API. False
 * with the specific exception set. */
bool bind() noexcept;

/*
 * Output array from a count argument: a new uninitialised 1-D array. The
 * count must be an int; one outside 32 bits reads as -1 and NumPy refuses
 * it. Returns the array (new reference) or null with the error set.
 */
PyObject *out_array(PyObject *count, int typenum, void **data, int *n) noexcept;

/* New uninitialised 1-D array of `n` elements (n >= 0); null with NumPy's
 * error set when it cannot be made. */
PyObject *new_array(int typenum, Py_ssize_t n, void **data) noexcept;

/* Zero-fills an array (used when a call failed, so that no unwritten
 * memory reaches Python). */
void zero_fill(PyObject *array) noexcept;

/*
 * Input array of `ndim` (1 or 2) dimensions: the argument itself when it is
 * an array of an equivalent element type that is C-contiguous, aligned and
 * in native byte order; otherwise a converted copy. `hold` keeps what was
 * used. dims[0] (and dims[1]) receive the shape.
 */
bool in_array(PyObject *o, int typenum, int ndim, Ref &hold, void **data, int dims[2]) noexcept;

/* 2-D in-place array: an existing writeable, aligned, C-contiguous array of
 * an equivalent element type in native byte order. Never copied. */
bool inplace_array(PyObject *o, int typenum, void **data, int dims[2]) noexcept;

} // namespace zx::np

#endif /* ZX_NUMPY_H */
