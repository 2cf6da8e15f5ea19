/*
 * Error kinds, argument counting and the conversions by C type.
 */
#include "zx_core.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

namespace zx {

PyObject *err_class(Err k) noexcept {
    switch (k) {
    case Err::type: return PyExc_TypeError;
    case Err::overflow: return PyExc_OverflowError;
    case Err::value: return PyExc_ValueError;
    case Err::attribute: return PyExc_AttributeError;
    case Err::memory: return PyExc_MemoryError;
    case Err::system: return PyExc_SystemError;
    case Err::syntax: return PyExc_SyntaxError;
    case Err::zerodiv: return PyExc_ZeroDivisionError;
    case Err::index: return PyExc_IndexError;
    case Err::io: return PyExc_OSError;
    case Err::runtime: break;
    }
    return PyExc_RuntimeError;
}

// Formats "in method '<fn>', argument <pos> of type '<ctext>'" into a 320-byte buffer, so snprintf
// cuts an over-long text short. It replaces any pending exception and always returns null, so
// callers can write `return arg_error(...)`.
PyObject *arg_error(Err k, const char *fn, int pos, const char *ctext) noexcept {
    char msg[320];
    std::snprintf(msg, sizeof msg, "in method '%s', argument %d of type '%s'", fn, pos, ctext);
    PyErr_SetString(err_class(k), msg);
    return nullptr;
}

PyObject *arg_error_desc(Err k, const char *fn, int pos, const Desc *d) noexcept {
    // Only the first alternative of the descriptor text is printed. For example, with "a *|b *"
    // the bar sits at offset 3, so len is 3 and the message reads 'a *'. A text without '|' is
    // used whole.
    const char *bar = std::strchr(d->str, '|');
    int len = bar ? static_cast<int>(bar - d->str) : static_cast<int>(std::strlen(d->str));
    char msg[320];
    std::snprintf(msg, sizeof msg, "in method '%s', argument %d of type '%.*s'", fn, pos, len, d->str);
    PyErr_SetString(err_class(k), msg);
    return nullptr;
}

PyObject *arg_error_rec(const char *fn, int pos, const char *ctext, const Desc *d, bool freed) noexcept {
    // The ": the device is closed" form applies only to a freed argument whose descriptor links,
    // through canon, to the device-handle descriptor. Every other refusal gets the plain type
    // error.
    if (!freed || canon(const_cast<Desc *>(d)) != canon(&D_dev_t))
        return ctext ? arg_error(Err::type, fn, pos, ctext) : arg_error_desc(Err::type, fn, pos, d);
    // The same form as the module's other refusals of a handle ("...: the device is not open").
    const char *text = ctext ? ctext : d->str;
    // A caller-given ctext is used whole; only the descriptor's own text is cut at its first '|'.
    const char *bar = ctext ? nullptr : std::strchr(text, '|');
    int len = bar ? static_cast<int>(bar - text) : static_cast<int>(std::strlen(text));
    char msg[400];
    std::snprintf(msg, sizeof msg, "in method '%s', argument %d of type '%.*s': the device is closed", fn, pos, len,
                  text);
    PyErr_SetString(PyExc_TypeError, msg);
    return nullptr;
}

bool refuse_pinned_free(const char *fn, PtrObj *p) noexcept {
    // The free is refused only when the object owns memory this module allocated at a non-null
    // address and at least one call still pins it. In every other case it returns false and
    // delete_ goes on.
    if (!p->own || !p->modalloc || !p->addr || p->pins <= 0) return false;
    PyErr_Format(PyExc_RuntimeError,
                 "%s: the record is in use by a call that has not returned yet (on this or another thread); "
                 "delete it once that call has returned",
                 fn);
    return true;
}

PyObject *cxx_exception() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "_zelox: internal error (C++ exception)");
    return nullptr;
}

bool unpack(const char *fn, PyObject *const *args, Py_ssize_t n, Py_ssize_t min, Py_ssize_t max,
            PyObject **out) noexcept {
    // Example: with min 1, max 3 and n 0, the message is "f expected at least 1 arguments, got 0".
    // When min equals max, the qualifier is empty.
    if (n < min || n > max) {
        const char *qual = min == max ? "" : (n < min ? "at least " : "at most ");
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", fn, qual,
                     static_cast<int>(n < min ? min : max), static_cast<int>(n));
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = args[i];
    // Optional arguments that were not passed read as null, so `out` must have room for `max`
    // entries.
    for (Py_ssize_t i = n; i < max; ++i) out[i] = nullptr;
    return true;
}

bool unpack(const char *fn, PyObject *args, Py_ssize_t min, Py_ssize_t max, PyObject **out) noexcept {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return false;
    }
    // The tuple's item array is passed as a vector, so the count checks and messages match the
    // fast-call path.
    return unpack(fn, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), min, max, out);
}

bool long32(PyObject *o, int32_t *out) noexcept {
    long v = PyLong_AsLong(o);
    // -1 is also a valid result, so only a pending exception marks failure.
    if (v == -1 && PyErr_Occurred()) return false;
    // Where C long is 64 bits, 2147483648 reaches this test and raises the same OverflowError text
    // as a 32-bit long would.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

int32_t long32_or_minus1(PyObject *o) noexcept {
    int32_t v;
    if (!long32(o, &v)) {
        // Every failure, whether a type error or overflow, reads as -1 with the exception cleared,
        // so it cannot be told apart from a real -1.
        PyErr_Clear();
        return -1;
    }
    return v;
}

bool to_i64_range(PyObject *o, int64_t lo, int64_t hi, int64_t *out, Err *k) noexcept {
    // Only int objects pass this test, so an object that only has __index__ fails it.
    if (!PyLong_Check(o)) {
        *k = Err::type;
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        *k = Err::type;
        return false;
    }
    // Overflow sets no exception; it and out-of-range values report Err::overflow. For example,
    // with lo 0 and hi 255, the value 256 is refused here.
    if (overflow || v < lo || v > hi) {
        *k = Err::overflow;
        return false;
    }
    *out = v;
    return true;
}

bool to_u64(PyObject *o, uint64_t *out, Err *k) noexcept {
    if (!PyLong_Check(o)) {
        *k = Err::type;
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // A negative int makes the library raise OverflowError, which is reported as overflow; any
    // other failure is reported as type. The exception stays pending for the caller.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        *k = PyErr_ExceptionMatches(PyExc_OverflowError) ? Err::overflow : Err::type;
        return false;
    }
    *out = v;
    return true;
}

bool to_f64(PyObject *o, double *out, Err *k) noexcept {
    double v;
    if (PyFloat_Check(o)) {
        v = PyFloat_AsDouble(o);
    } else if (PyLong_Check(o)) {
        v = PyLong_AsDouble(o); // an int too large for a double raises OverflowError: a type failure here
    } else {
        *k = Err::type;
        return false;
    }
    // -1.0 can be a real value, so only a pending exception marks failure, and that exception
    // stays set.
    if (v == -1.0 && PyErr_Occurred()) {
        *k = Err::type;
        return false;
    }
    *out = v;
    return true;
}

bool to_f32(PyObject *o, float *out, Err *k) noexcept {
    double v;
    if (!to_f64(o, &v, k)) return false;
    // Infinities and NaN convert unchanged; only finite values beyond FLT_MAX are refused. For
    // example, 1e39 is refused, while float('inf') converts to infinity.
    if (std::isfinite(v) && (v < -FLT_MAX || v > FLT_MAX)) {
        *k = Err::overflow;
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

bool to_bool(PyObject *o, bool *out, Err *k) noexcept {
    // Only the True and False singletons are accepted; the ints 0 and 1 are refused as a type
    // error.
    if (o == Py_True || o == Py_False) {
        *out = o == Py_True;
        return true;
    }
    *k = Err::type;
    return false;
}

bool to_cstr(PyObject *o, char **out) noexcept {
    if (PyBytes_Check(o)) {
        *out = PyBytes_AS_STRING(o);
        return true;
    }
    if (o == Py_None) {
        *out = nullptr;
        return true;
    }
    if (is_ptr(o) && canon(reinterpret_cast<PtrObj *>(o)->desc) == canon(&D_char)) {
        *out = static_cast<char *>(reinterpret_cast<PtrObj *>(o)->addr);
        return true;
    }
    return false;
}

PyObject *from_cstr(const char *s) noexcept {
    if (!s) Py_RETURN_NONE;
    return PyBytes_FromString(s);
}

PyObject *from_chars(const char *s, size_t n) noexcept {
    // The result stops at the first zero byte or at n, whichever comes first. For example,
    // "ab\0cd" with n 5 gives b"ab".
    const void *z = std::memchr(s, 0, n);
    size_t len = z ? static_cast<size_t>(static_cast<const char *>(z) - s) : n;
    return PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(len));
}

const char *kind_name(PyObject *o) noexcept {
    if (!o) return "C NULL value";
    if (o == Py_None) return "Python None";
    // The first test that matches wins, so any callable object is reported as "callable" whatever
    // its kind, and bytes are reported as "string".
    if (PyCallable_Check(o)) return "callable";
    if (PyBytes_Check(o)) return "string";
    if (PyLong_Check(o)) return "int";
    if (PyFloat_Check(o)) return "float";
    if (PyDict_Check(o)) return "dict";
    if (PyList_Check(o)) return "list";
    if (PyTuple_Check(o)) return "tuple";
    return "unknown type";
}

} // namespace zx
