/*
 * Typed arrays: allocation, element access, cast and frompointer.
 */
#include "zx_arrays.h"

#include <cstdlib>

namespace zx {

namespace {

// Holds a converted element value until store() writes it: unsigned kinds use `u`, signed kinds
// use `i`, and both float kinds use `f`.
struct Value {
    union {
        uint64_t u;
        int64_t i;
        double f;
    };
};

/* Converts argument 3 of __setitem__. False with the exception set. */
bool convert_value(const ArrayDef &a, PyObject *v, Value *out) noexcept {
    // Starts as a TypeError kind, and each converter overwrites it with its own failure kind,
    // which arg_error() reports at the end.
    Err k = Err::type;
    switch (a.elem) {
    case Elem::u8:
    case Elem::u16:
    case Elem::u32: {
        int32_t x;
        if (!long32(v, &x)) return false; // the interpreter's own exception, no module text
        // The 32-bit result is kept as raw bits and store() cuts it to the element width, so -1
        // becomes 0xFFFFFFFF here and 255 in a u8 array.
        out->u = static_cast<uint32_t>(x);
        return true;
    }
    case Elem::u64:
        if (to_u64(v, &out->u, &k)) return true;
        break;
    case Elem::i8:
        if (to_i64_range(v, INT8_MIN, INT8_MAX, &out->i, &k)) return true;
        break;
    case Elem::i16:
        if (to_i64_range(v, INT16_MIN, INT16_MAX, &out->i, &k)) return true;
        break;
    case Elem::i32:
        if (to_i64_range(v, INT32_MIN, INT32_MAX, &out->i, &k)) return true;
        break;
    case Elem::i64:
        if (to_i64_range(v, INT64_MIN, INT64_MAX, &out->i, &k)) return true;
        break;
    case Elem::f32: {
        float f;
        if (to_f32(v, &f, &k)) {
            // The float is widened to double here and narrowed again in store(), so its value
            // comes back unchanged.
            out->f = f;
            return true;
        }
        break;
    }
    case Elem::f64:
        if (to_f64(v, &out->f, &k)) return true;
        break;
    }
    // Only the failed conversions that break out of the switch reach this line; the u8/u16/u32
    // failure returns earlier with the interpreter's own exception.
    arg_error(k, a.set_name, 3, a.ctext);
    return false;
}

// Each element is written with memcpy at its exact width, so `p` needs no alignment for the
// element type.
void store(const ArrayDef &a, char *p, const Value &v) noexcept {
    switch (a.elem) {
    case Elem::u8: {
        uint8_t x = static_cast<uint8_t>(v.u);
        std::memcpy(p, &x, 1);
        break;
    }
    case Elem::u16: {
        uint16_t x = static_cast<uint16_t>(v.u);
        std::memcpy(p, &x, 2);
        break;
    }
    case Elem::u32: {
        uint32_t x = static_cast<uint32_t>(v.u);
        std::memcpy(p, &x, 4);
        break;
    }
    case Elem::u64: std::memcpy(p, &v.u, 8); break;
    case Elem::i8: {
        int8_t x = static_cast<int8_t>(v.i);
        std::memcpy(p, &x, 1);
        break;
    }
    case Elem::i16: {
        int16_t x = static_cast<int16_t>(v.i);
        std::memcpy(p, &x, 2);
        break;
    }
    case Elem::i32: {
        int32_t x = static_cast<int32_t>(v.i);
        std::memcpy(p, &x, 4);
        break;
    }
    case Elem::i64: std::memcpy(p, &v.i, 8); break;
    case Elem::f32: {
        float x = static_cast<float>(v.f);
        std::memcpy(p, &x, 4);
        break;
    }
    case Elem::f64: std::memcpy(p, &v.f, 8); break;
    }
}

PyObject *result(const ArrayDef &a, const unsigned char *raw) noexcept {
    // The argument only picks the type; the lambda loads sizeof of that type from `raw`, which
    // getitem filled with exactly that many bytes.
    auto ld = [raw](auto v) {
        std::memcpy(&v, raw, sizeof v);
        return v;
    };
    switch (a.elem) {
    case Elem::u8: return PyLong_FromLong(ld(uint8_t{}));
    case Elem::u16: return PyLong_FromLong(ld(uint16_t{}));
    case Elem::u32: return from_u32_signed(ld(uint32_t{}));
    case Elem::u64: return PyLong_FromUnsignedLongLong(ld(uint64_t{}));
    case Elem::i8: return PyLong_FromLong(ld(int8_t{}));
    case Elem::i16: return PyLong_FromLong(ld(int16_t{}));
    case Elem::i32: return PyLong_FromLong(ld(int32_t{}));
    case Elem::i64: return PyLong_FromLongLong(ld(int64_t{}));
    case Elem::f32: return PyFloat_FromDouble(ld(float{}));
    case Elem::f64: return PyFloat_FromDouble(ld(double{}));
    }
    return nullptr;
}

/*
 * Array (argument 1) and index (argument 2) of __getitem__/__setitem__.
 * Returns the element's address, or null with the exception set.
 */
char *element(const ArrayDef &a, const char *fn, PyObject *arr, PyObject *idx, Ref &held) noexcept {
    void *base;
    // A failed resolve and a resolved null address both give the same TypeError on argument 1.
    if (!resolve(arr, a.arr, &base, held, false) || !base) {
        arg_error_desc(Err::type, fn, 1, a.arr);
        return nullptr;
    }
    if (!PyLong_Check(idx)) {
        arg_error(Err::type, fn, 2, "size_t");
        return nullptr;
    }
    unsigned long long i = PyLong_AsUnsignedLongLong(idx);
    // -1 with an error pending means the index was negative or did not fit, and it is reported as
    // OverflowError.
    if (i == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        arg_error(Err::overflow, fn, 2, "size_t");
        return nullptr;
    }
    Py_ssize_t extent = held.ptr()->extent;
    // With a known extent, for example 4, index 4 is already past. With an unknown (negative)
    // extent, the index is only limited so that i * width cannot pass PTRDIFF_MAX, for example i >
    // PTRDIFF_MAX / 8 for 8-byte elements.
    bool past = extent >= 0 ? i >= static_cast<unsigned long long>(extent)
                            : i > static_cast<unsigned long long>(PTRDIFF_MAX) / a.width;
    if (past) {
        arg_error(Err::index, fn, 2, "size_t");
        return nullptr;
    }
    return static_cast<char *>(base) + i * a.width;
}

} // namespace

PyObject *array_new(const ArrayDef &a, PyObject *n) noexcept {
    ZX_GUARD_BEGIN
    if (!PyLong_Check(n)) return arg_error(Err::type, a.new_name, 1, "size_t");
    unsigned long long count = PyLong_AsUnsignedLongLong(n);
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return arg_error(Err::overflow, a.new_name, 1, "size_t");
    // Limiting count to PY_SSIZE_T_MAX / width keeps count * width and the later cast to
    // Py_ssize_t in range. Counts that are too large give None, not an exception, as a failed
    // calloc does.
    if (count > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / a.width) Py_RETURN_NONE; // cannot be allocated
    void *mem;
    {
        NoGil g;
        // A count of 0 still allocates one element, so the address is not null, while the extent
        // of 0 makes every index past the end.
        mem = std::calloc(count ? count : 1, a.width); // an empty array is still an object
    }
    if (!mem) Py_RETURN_NONE;
    // The count becomes the extent that element() checks every index against.
    return reinterpret_cast<PyObject *>(ptr_new(mem, a.arr, true, nullptr, static_cast<Py_ssize_t>(count), true));
    ZX_GUARD_END
}

PyObject *array_delete(const ArrayDef &a, PyObject *o) noexcept {
    ZX_GUARD_BEGIN
    void *addr;
    Ref held;
    if (!resolve(o, a.arr, &addr, held, true, true)) return arg_error_desc(Err::type, a.del_name, 1, a.arr);
    // A block still pinned by a running call is refused rather than freed.
    if (held && refuse_pinned_free(a.del_name, held.ptr())) return nullptr;
    if (held) ptr_free_owned(held.ptr());
    Py_RETURN_NONE;
    ZX_GUARD_END
}

PyObject *array_getitem(const ArrayDef &a, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    PyObject *argv[2];
    if (!unpack(a.get_name, args, nargs, 2, 2, argv)) return nullptr;
    Ref held;
    char *p = element(a, a.get_name, argv[0], argv[1], held);
    if (!p) return nullptr;
    // Eight bytes hold the widest element. The copy is made while the block is pinned, and the
    // conversion to Python happens after the NoGil scope ends.
    alignas(8) unsigned char raw[8];
    {
        Pin pin(held.ptr());
        NoGil g;
        std::memcpy(raw, p, a.width);
    }
    return result(a, raw);
    ZX_GUARD_END
}

PyObject *array_setitem(const ArrayDef &a, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    PyObject *argv[3];
    if (!unpack(a.set_name, args, nargs, 3, 3, argv)) return nullptr;
    Ref held;
    char *p = element(a, a.set_name, argv[0], argv[1], held);
    if (!p) return nullptr;
    Value v;
    // The array and index are checked before the value, so their errors take precedence over a bad
    // value.
    if (!convert_value(a, argv[2], &v)) return nullptr;
    // The value's conversion can run Python code (`__index__`) that frees the array.
    if (gone(held.ptr())) return arg_error_desc(Err::type, a.set_name, 1, a.arr);
    {
        Pin pin(held.ptr());
        NoGil g;
        // The write is done with the block pinned, so a delete from another thread cannot free it
        // during the store.
        store(a, p, v);
    }
    Py_RETURN_NONE;
    ZX_GUARD_END
}

PyObject *array_cast(const ArrayDef &a, PyObject *o) noexcept {
    ZX_GUARD_BEGIN
    void *addr;
    Ref held;
    if (!resolve(o, a.arr, &addr, held)) return arg_error_desc(Err::type, a.cast_name, 1, a.arr);
    // When resolve yields no held object there is no extent to carry, and the result is None.
    if (!held) Py_RETURN_NONE;
    PtrObj *p = held.ptr();
    // The element pointer shares the array's root and extent, so indexing through it later keeps
    // the same bound.
    return ptr_result(addr, a.ptr, false, view_root(p), p->extent);
    ZX_GUARD_END
}

PyObject *array_frompointer(const ArrayDef &a, PyObject *o) noexcept {
    ZX_GUARD_BEGIN
    void *addr;
    Ref held;
    if (!resolve(o, a.ptr, &addr, held)) return arg_error(Err::type, a.from_name, 1, a.ptr_text);
    if (!held) Py_RETURN_NONE;
    PtrObj *p = held.ptr();
    // This is the inverse of cast: an element pointer becomes an array view with the pointer's
    // root and extent.
    return ptr_result(addr, a.arr, false, view_root(p), p->extent);
    ZX_GUARD_END
}

} // namespace zx
