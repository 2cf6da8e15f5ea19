/*
 * Generic member getter and setter, and the record class protocol.
 */
#include "zx_members.h"
#include "zx_funcs.h"

#include <cstdlib>
#include <vector>

namespace zx {

namespace {

// Reads a T from any byte address through memcpy, so members at packed or unaligned offsets need
// no alignment; p must point at sizeof(T) readable bytes.
template <class T>
T load(const char *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sets ValueError naming the member and its C type, and returns null so a setter can return it
// directly; used when None is given for an array member that must copy its elements.
PyObject *null_ref_error(const Member &m) noexcept {
    PyErr_Format(PyExc_ValueError, "invalid null reference in variable '%s' of type '%s'", m.name, m.ctext);
    return nullptr;
}

/* Kinds whose setter given a None record stores nothing (others refuse it). */
bool none_record_is_noop(Kind k) noexcept {
    // For a null record address, the setter of a default kind still converts and checks the value
    // and then stores nothing; these five kinds are refused at once with a TypeError for argument
    // 1.
    switch (k) {
    case Kind::chars:
    case Kind::cstr:
    case Kind::u8arr:
    case Kind::u32arr:
    case Kind::earr: return false;
    default: return true;
    }
}

// Copies len bytes and appends a zero into malloc'd memory; on allocation failure it returns null,
// which the cstr setter turns into MemoryError.
char *dup_cstr(const char *s, size_t len) noexcept {
    char *copy = static_cast<char *>(std::malloc(len + 1)); // the library frees some of these with free()
    if (copy) {
        std::memcpy(copy, s, len);
        copy[len] = '\0';
    }
    return copy;
}

/* C string of a "char *" record pointer object, bounded by its known extent. */
size_t ptr_strlen(const PtrObj *p, size_t cap) noexcept {
    // The scan stops at cap or at the pointer's known extent, whichever is smaller; a negative
    // extent means unknown and leaves cap. Example: cap 32 and extent 10 scan at most 10 bytes, so
    // a string with no zero in its extent has length 10.
    size_t lim = cap;
    if (p->extent >= 0 && static_cast<size_t>(p->extent) < lim) lim = static_cast<size_t>(p->extent);
    return strnlen(static_cast<const char *>(p->addr), lim);
}

} // namespace

// resolve turns rec into the record's address, and held keeps its pointer object for the pins and
// view roots below. Scalars are loaded with the lock released and converted to Python objects
// after it is retaken; array, record and nested kinds return a view into the record.
PyObject *member_get(const Member &m, PyObject *rec) noexcept {
    ZX_GUARD_BEGIN
    void *addr;
    Ref held;
    bool freed;
    // On failure, freed lets the argument-1 error say that the record was already freed.
    if (!resolve(rec, m.owner, &addr, held, true, false, &freed))
        return arg_error_rec(m.get_name, 1, nullptr, m.owner, freed);
    Pin pin(held.ptr()); // read below without the interpreter lock
    // With a null address, only record and nested members give None; every other kind raises
    // TypeError for argument 1.
    if (!addr) {
        if (m.kind == Kind::rec || m.kind == Kind::nested) Py_RETURN_NONE; // no view at a small address
        return arg_error_desc(Err::type, m.get_name, 1, m.owner);
    }
    // The member's bytes start at its offset from the record base.
    const char *p = static_cast<const char *>(addr) + m.off;
    switch (m.kind) {
    case Kind::u8: {
        uint8_t v;
        {
            NoGil g;
            v = load<uint8_t>(p);
        }
        return PyLong_FromLong(v);
    }
    case Kind::u16: {
        uint16_t v;
        {
            NoGil g;
            v = load<uint16_t>(p);
        }
        return PyLong_FromLong(v);
    }
    case Kind::u32: {
        uint32_t v;
        {
            NoGil g;
            v = load<uint32_t>(p);
        }
        // Unlike the elements of a uint32_t array below, a single u32 member is converted through
        // from_u32_signed.
        return from_u32_signed(v);
    }
    case Kind::i16: {
        int16_t v;
        {
            NoGil g;
            v = load<int16_t>(p);
        }
        return PyLong_FromLong(v);
    }
    case Kind::i32:
    // An enumeration member is read as the 4-byte int that kind_fits requires it to be.
    case Kind::enm: {
        int32_t v;
        {
            NoGil g;
            v = load<int32_t>(p);
        }
        return PyLong_FromLong(v);
    }
    case Kind::u64: {
        uint64_t v;
        {
            NoGil g;
            v = load<uint64_t>(p);
        }
        return PyLong_FromUnsignedLongLong(v);
    }
    case Kind::boolean: {
        uint8_t v;
        {
            NoGil g;
            v = load<uint8_t>(p);
        }
        // Any nonzero byte reads as True.
        return from_bool(v != 0);
    }
    case Kind::f32: {
        float v;
        {
            NoGil g;
            v = load<float>(p);
        }
        return PyFloat_FromDouble(v);
    }
    case Kind::chars:
    case Kind::u8arr: {
        {
            NoGil g;
        }
        // Both kinds hand all m.n bytes of the member to from_chars.
        return from_chars(p, m.n);
    }
    case Kind::cstr: {
        const char *s;
        {
            NoGil g;
            // Only the stored pointer is read without the lock; the string it points to is read by
            // from_cstr with the lock held.
            s = load<const char *>(p);
        }
        return from_cstr(s);
    }
    case Kind::voidp:
    case Kind::tptr:
    case Kind::callback: {
        void *v;
        {
            NoGil g;
            v = load<void *>(p);
        }
        // A typed pointer can be read and written through (a typed array,
        // an array member's setter): it keeps the owner of the memory it
        // points into where the module knows it.
        PyObject *owner = nullptr;
        // Only a non-null typed pointer is looked up, from the record's view root; a failed lookup
        // returns with its exception set. Void and callback pointers get no owner.
        if (m.kind == Kind::tptr && v && !pointer_owner(view_root(held.ptr()), v, &owner)) return nullptr;
        // A void pointer is typed with D_void; the other two use the member's own descriptor.
        return ptr_result(v, m.kind == Kind::voidp ? &D_void : m.sub, false, owner);
    }
    case Kind::u32arr: {
        // The n four-byte elements are copied to a local vector without the lock, then turned into
        // Python ints with it held.
        std::vector<uint32_t> vals(m.n);
        {
            NoGil g;
            std::memcpy(vals.data(), p, m.n * sizeof(uint32_t));
        }
        PyObject *list = PyList_New(m.n);
        if (!list) return nullptr;
        for (uint32_t i = 0; i < m.n; ++i) {
            PyObject *item = PyLong_FromUnsignedLong(vals[i]);
            // On any failed item the partly filled list is released; PyList_SET_ITEM took the
            // earlier items' references.
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, i, item);
        }
        return list;
    }
    case Kind::earr:
    case Kind::rec:
    case Kind::nested: {
        {
            NoGil g;
        }
        // An array view gets its element count as extent, so its uses can be bounded. Record and
        // nested views get -1, meaning unknown.
        Py_ssize_t extent = m.kind == Kind::earr ? static_cast<Py_ssize_t>(m.n) : -1;
        // The view points into the record's own memory, with the record's view root passed as its
        // owner.
        return ptr_result(const_cast<char *>(p), m.sub, false, view_root(held.ptr()), extent);
    }
    }
    // Reached only for a kind value outside the enumeration.
    PyErr_SetString(PyExc_SystemError, "_zelox: unknown member kind");
    return nullptr;
    ZX_GUARD_END
}

// Arguments are (record, value). The record is resolved, the kind checked against a None record
// and the guard run; then the value is converted by kind and stored through store.
PyObject *member_set(const Member &m, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    PyObject *argv[2];
    // Exactly two arguments are accepted.
    if (!unpack(m.set_name, args, nargs, 2, 2, argv)) return nullptr;
    void *addr;
    Ref held;
    bool freed;
    if (!resolve(argv[0], m.owner, &addr, held, true, false, &freed))
        return arg_error_rec(m.set_name, 1, nullptr, m.owner, freed);
    if (!addr && !none_record_is_noop(m.kind)) return arg_error_desc(Err::type, m.set_name, 1, m.owner);
    PyObject *v = argv[1];
    char *p = static_cast<char *>(addr) + m.off;
    // The converters report through k whether a refused value is a type or a value error; type is
    // the default.
    Err k = Err::type;

    // The guard (for example dev_closed) runs only on a real record, before any conversion.
    if (addr && m.guard && !m.guard(addr, m)) return nullptr;

    // Every value is converted before anything is stored; a refused value changes nothing.
    // Converting the value may run Python code that frees the record: it is refused then.
    auto live = [&]() -> bool {
        // A None record cannot be freed; otherwise gone tells whether the conversion freed it.
        if (!addr || !gone(held.ptr())) return true;
        arg_error_rec(m.set_name, 1, nullptr, m.owner, true);
        return false;
    };
    auto store = [&](const void *src, size_t n) -> bool {
        if (!addr) return true;
        if (!live()) return false;
        // Pin keeps the record's memory while memmove copies n bytes without the lock.
        Pin pin(held.ptr());
        NoGil g;
        std::memmove(p, src, n);
        return true;
    };

    switch (m.kind) {
    case Kind::u8:
    case Kind::u16:
    case Kind::u32: {
        int32_t v32;
        // Values outside the 32-bit signed range raise; the low bits are then kept. Example: -1
        // stored in a u8 member gives 0xFF, and 300 (0x12C) gives 0x2C, that is 44.
        if (!long32(v, &v32)) return nullptr; // the interpreter's own exception
        uint32_t bits = static_cast<uint32_t>(v32);
        uint8_t b8 = static_cast<uint8_t>(bits);
        uint16_t b16 = static_cast<uint16_t>(bits);
        bool ok = m.kind == Kind::u8 ? store(&b8, 1) : m.kind == Kind::u16 ? store(&b16, 2) : store(&bits, 4);
        if (!ok) return nullptr;
        break;
    }
    case Kind::i16: {
        int64_t x;
        // Only -32768 to 32767 is accepted; a refused value is reported for argument 2 with the
        // member's C type.
        if (!to_i64_range(v, INT16_MIN, INT16_MAX, &x, &k)) return arg_error(k, m.set_name, 2, m.ctext);
        int16_t s = static_cast<int16_t>(x);
        if (!store(&s, 2)) return nullptr;
        break;
    }
    case Kind::i32:
    case Kind::enm: {
        int64_t x;
        if (!to_i64_range(v, INT32_MIN, INT32_MAX, &x, &k)) return arg_error(k, m.set_name, 2, m.ctext);
        int32_t s = static_cast<int32_t>(x);
        if (!store(&s, 4)) return nullptr;
        break;
    }
    case Kind::u64: {
        uint64_t x;
        if (!to_u64(v, &x, &k)) return arg_error(k, m.set_name, 2, m.ctext);
        if (!store(&x, 8)) return nullptr;
        break;
    }
    case Kind::boolean: {
        bool b;
        if (!to_bool(v, &b, &k)) return arg_error(k, m.set_name, 2, m.ctext);
        if (!store(&b, 1)) return nullptr;
        break;
    }
    case Kind::f32: {
        float f;
        if (!to_f32(v, &f, &k)) return arg_error(k, m.set_name, 2, m.ctext);
        if (!store(&f, 4)) return nullptr;
        break;
    }
    case Kind::chars: {
        // tmp starts as n zeros, so shorter strings are zero-padded and None clears all n bytes.
        std::vector<char> tmp(m.n, '\0');
        if (PyBytes_Check(v)) {
            size_t len = static_cast<size_t>(PyBytes_GET_SIZE(v));
            // The limit of n-1 leaves room for the zero: a char [32] member takes at most 31
            // bytes.
            if (len > m.n - 1) return arg_error(Err::type, m.set_name, 2, m.ctext);
            std::memcpy(tmp.data(), PyBytes_AS_STRING(v), len);
        } else if (v == Py_None) {
            // all zero
        } else if (is_ptr(v) && canon(reinterpret_cast<PtrObj *>(v)->desc) == canon(&D_char)) {
            PtrObj *sp = reinterpret_cast<PtrObj *>(v);
            // A char pointer object whose memory was freed is refused.
            if (gone(sp)) return arg_error(Err::type, m.set_name, 2, m.ctext);
            // A null pointer gives an empty string. A pointed-to string with no zero in its first
            // n bytes has length n and is refused below.
            size_t len = sp->addr ? ptr_strlen(sp, m.n) : 0;
            if (len > m.n - 1) return arg_error(Err::type, m.set_name, 2, m.ctext);
            if (len) std::memcpy(tmp.data(), sp->addr, len);
        } else {
            return arg_error(Err::type, m.set_name, 2, m.ctext);
        }
        // All n bytes are stored, so the whole array is replaced.
        if (!store(tmp.data(), m.n)) return nullptr;
        break;
    }
    case Kind::cstr: {
        const char *src = nullptr;
        size_t len = 0;
        if (PyBytes_Check(v)) {
            src = PyBytes_AS_STRING(v);
            // strlen stops at the first zero, so a bytes object with an embedded zero is cut
            // there.
            len = std::strlen(src);
        } else if (v == Py_None) {
            src = nullptr;
        } else if (is_ptr(v) && canon(reinterpret_cast<PtrObj *>(v)->desc) == canon(&D_char)) {
            PtrObj *sp = reinterpret_cast<PtrObj *>(v);
            if (gone(sp)) return arg_error(Err::type, m.set_name, 2, m.ctext);
            src = static_cast<const char *>(sp->addr);
            // Only the pointer's known extent bounds this scan.
            if (src) len = ptr_strlen(sp, SIZE_MAX);
        } else {
            return arg_error(Err::type, m.set_name, 2, m.ctext);
        }
        char *copy = nullptr;
        {
            // The copy is made without the lock; a char pointer object is pinned while its memory
            // is read, a bytes object is not.
            Pin pin(is_ptr(v) ? reinterpret_cast<PtrObj *>(v) : nullptr);
            NoGil g;
            if (src) copy = dup_cstr(src, len);
        }
        // None stores a null pointer; only a failed copy of a real string raises MemoryError.
        if (src && !copy) return PyErr_NoMemory();
        store(&copy, sizeof copy); // the previous string is not freed: it may be the library's
        break;
    }
    case Kind::voidp: {
        void *a = nullptr;
        if (v != Py_None) {
            // A freed pointer object counts as no pointer and is refused; the reference find_ptr
            // returns is released on every path.
            PtrObj *sp = find_ptr(v);
            if (sp && gone(sp)) Py_CLEAR(sp);
            if (!sp) return arg_error(Err::type, m.set_name, 2, m.ctext);
            a = sp->addr;
            // The record is checked before ownership changes, so a refused store leaves the
            // pointer object's ownership as it was.
            if (!live()) {
                Py_DECREF(sp);
                return nullptr;
            }
            if (addr) sp->own = 0; // the record now holds the address (nothing is stored for a None record)
            Py_DECREF(sp);
        }
        if (!store(&a, sizeof a)) return nullptr;
        break;
    }
    case Kind::tptr:
    case Kind::callback: {
        void *a;
        Ref src;
        // Only a value of the member's own type is accepted.
        if (!resolve(v, m.sub, &a, src)) return arg_error(Err::type, m.set_name, 2, m.ctext);
        if (!live()) return nullptr;
        // Only typed pointers drop the source's ownership, and only when there is a source object
        // and a real record; callbacks keep theirs.
        if (m.kind == Kind::tptr && src && addr) src.ptr()->own = 0;
        store(&a, sizeof a);
        break;
    }
    case Kind::u8arr: {
        // A bytes object needs at least n bytes; only the first n are stored.
        if (!PyBytes_Check(v) || static_cast<size_t>(PyBytes_GET_SIZE(v)) < m.n)
            return arg_error(Err::type, m.set_name, 2, m.ctext);
        if (!store(PyBytes_AS_STRING(v), m.n)) return nullptr;
        break;
    }
    case Kind::u32arr:
    case Kind::earr:
    case Kind::rec: {
        if (v == Py_None) {
            // None is a TypeError for a record member, a ValueError for the array kinds.
            if (m.kind == Kind::rec) return arg_error(Err::type, m.set_name, 2, m.ctext);
            return null_ref_error(m);
        }
        void *a;
        Ref src;
        if (!resolve(v, m.sub, &a, src, false)) return arg_error(Err::type, m.set_name, 2, m.ctext);
        if (m.kind != Kind::rec) {
            Py_ssize_t ext = src.ptr()->extent;
            // A known extent shorter than n is refused: a 'uint32_t *' view of 4 elements cannot
            // fill a uint32_t [8] member. An unknown extent (-1) is accepted.
            if (ext >= 0 && static_cast<size_t>(ext) < m.n) return arg_error(Err::value, m.set_name, 2, m.ctext);
        }
        if (!a) return arg_error(Err::type, m.set_name, 2, m.ctext);
        // The whole member, m.size bytes, is copied from the source address.
        if (!store(a, m.size)) return nullptr;
        break;
    }
    case Kind::nested: PyErr_SetString(PyExc_SystemError, "_zelox: nested part has no setter"); return nullptr;
    }
    Py_RETURN_NONE;
    ZX_GUARD_END
}

/* ---- device handles ----------------------------------------------------- */

bool dev_closed(const void *record, const Member &m) noexcept {
    // The guard passes whenever the device is not open.
    if (!dev_is_open(record)) return true;
    // The library reads and writes these members while the device is open.
    PyErr_Format(PyExc_ValueError, "in method '%s', the device is open: close it first", m.set_name);
    return false;
}

// Tells record_delete whether the handle's memory may be freed; callbacks are forgotten only when
// it may.
bool dev_free_allowed(void *record) noexcept {
    if (!dev_is_open(record)) {
        callbacks_forget(record); // nothing can call back for a handle whose memory is freed
        return true;
    }
    // Freeing it would leave the library with a handle in freed memory, and a
    // `handler` this module did not see the library set is not safe to close.
    if (PyErr_WarnEx(PyExc_ResourceWarning,
                     "_zelox: a device handle that still holds an open device is kept, not freed; "
                     "close the device before deleting its handle",
                     1) < 0)
        PyErr_WriteUnraisable(nullptr);
    // Whether the warning is shown or turned into an error and reported as unraisable, the answer
    // is false and the handle is kept.
    return false;
}

/* ---- class protocol ----------------------------------------------------- */

PyObject *record_new(Desc *d, size_t size) noexcept {
    ZX_GUARD_BEGIN
    void *mem;
    {
        NoGil g;
        mem = std::calloc(1, size);
    }
    // An allocation failure returns None, not MemoryError; calloc leaves every member zero.
    if (!mem) Py_RETURN_NONE;
    return reinterpret_cast<PyObject *>(ptr_new(mem, d, true, nullptr, -1, true));
    ZX_GUARD_END
}

PyObject *record_delete(const char *fn, Desc *d, PyObject *o) noexcept {
    ZX_GUARD_BEGIN
    void *addr;
    Ref held;
    if (!resolve(o, d, &addr, held, true, true)) return arg_error_desc(Err::type, fn, 1, d);
    // A None argument frees nothing.
    if (!held) Py_RETURN_NONE; // None
    PtrObj *p = held.ptr();
    // A handle's memory waits for the calls that pin it (dev_pin); other records are refused.
    if (canon(d) != canon(&D_dev_t) && refuse_pinned_free(fn, p)) return nullptr;
    // pre_free is asked only about memory the object owns and the module allocated; a false answer
    // drops ownership so no later free releases it.
    if (p->own && p->modalloc && p->addr && canon(d)->pre_free && !canon(d)->pre_free(p->addr)) {
        p->own = 0; // still in the library's hands: the memory is kept, never freed under it
        Py_RETURN_NONE;
    }
    ptr_free_owned(p);
    Py_RETURN_NONE;
    ZX_GUARD_END
}

PyObject *record_register(Desc *d, PyObject *cls) noexcept {
    ZX_GUARD_BEGIN
    Desc *c = canon(d);
    // A class without __swig_destroy__ is registered with a null destroy.
    PyObject *destroy = PyObject_GetAttrString(cls, "__swig_destroy__");
    if (!destroy) {
        // Only a missing attribute is tolerated; any other error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    // Py_XSETREF takes this new reference and releases any class registered before.
    Py_INCREF(cls);
    Py_XSETREF(c->cls, cls);
    Py_XSETREF(c->destroy, destroy);
    Py_RETURN_NONE;
    ZX_GUARD_END
}

// Arguments are (instance, record). An instance that already holds a pointer object gets rec
// chained as its next; otherwise rec is stored as the instance's "this".
PyObject *record_swiginit(Desc *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    PyObject *argv[2];
    if (!unpack("swiginit", args, nargs, 2, 2, argv)) return nullptr;
    PyObject *inst = argv[0], *rec = argv[1];
    PtrObj *cur = find_ptr(inst);
    if (!cur && PyType_Check(inst)) {
        // A class keeps "this" in its own dictionary through attribute setting, which
        // refreshes the interpreter's attribute caches and refuses built-in types.
        if (PyObject_SetAttr(inst, str_this, rec) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (!cur) {
        // An instance without a pointer object gets rec in its own attribute dictionary.
        PyObject *dict = PyObject_GenericGetDict(inst, nullptr);
        if (!dict) return nullptr;
        int rc = PyDict_SetItem(dict, str_this, rec);
        Py_DECREF(dict);
        if (rc < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // hold releases the reference find_ptr returned.
    Ref hold(reinterpret_cast<PyObject *>(cur));
    if (!is_ptr(rec)) {
        PyErr_SetString(PyExc_TypeError, "Only a record pointer object can be appended");
        return nullptr;
    }
    Py_INCREF(rec);
    // The new rec replaces any pointer object chained before.
    Py_XSETREF(cur->next, rec);
    Py_RETURN_NONE;
    ZX_GUARD_END
}

} // namespace zx
