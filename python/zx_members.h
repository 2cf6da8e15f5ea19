/*
 * Record classes: the member accessor engine and the class protocol
 * (new_, delete_, _swigregister, _swiginit).
 *
 * A member row is a constexpr Member: its accessor names, kind, offset,
 * size, element count, the descriptors involved and the C type text of its
 * argument-2 errors. One generic getter and one generic setter serve every
 * row; the method table points at a one-line template instance per row, so
 * each row is a C function of its own whose self is the module.
 * Members are read and written with memcpy at their offset, so packed and
 * unaligned members need no special case.
 */
#ifndef ZX_MEMBERS_H
#define ZX_MEMBERS_H

#include <type_traits>

#include "zx_core.h"

namespace zx {

enum class Kind : uint8_t {
    u8,
    u16,
    u32, // narrow unsigned: interpreter's conversion (32-bit signed range), low bits stored, no text
    i16,
    i32,      // checked signed
    enm,      // enumeration: checked 32-bit int, not only the enumeration's values
    u64,      // checked unsigned 64-bit
    boolean,  // True/False only
    f32,      // float rule
    chars,    // char [N]: at most N-1 bytes and a zero; None clears
    cstr,     // char * / char const *: a new copy is stored, the old one is not freed
    voidp,    // void *: any record pointer object; its ownership flag is cleared
    tptr,     // pointer to a typed value (uint32_t *): that type; ownership cleared
    callback, // C callback pointer: that type only; ownership untouched
    u8arr,    // uint8_t [N]: bytes up to the first zero / at least N bytes
    u32arr,   // uint32_t [N]: list of unsigned ints / N elements from a 'uint32_t *'
    earr,     // other arrays: element pointer view / N elements from that pointer type
    rec,      // named record held by value: view / whole-record copy
    nested,   // nested part: view, get-only
};

struct Member {
    const char *get_name; // "<class>_<member>_get"
    const char *set_name; // "<class>_<member>_set"
    const char *name;     // the C member name
    Kind kind;
    uint32_t off;      // byte offset in the record
    uint32_t size;     // bytes of the member
    uint32_t n;        // elements of an array member
    Desc *owner;       // the class's descriptor (argument 1)
    Desc *sub;         // descriptor of the member's type (views, pointers, arrays)
    const char *ctext; // C type text of argument-2 errors: "uint64_t", "char [32]", ...
    /* Optional check run before a setter stores into a (non-null) record:
     * false refuses the store, with the exception set by the check. */
    bool (*guard)(const void *record, const Member &m);
};

PyObject *member_get(const Member &m, PyObject *rec) noexcept;

/* Guard of the device handle members the library owns while the device is
 * open (`handler`, `lock`, `api_flag`): refuses a store while `handler` is set. */
bool dev_closed(const void *record, const Member &m) noexcept;
PyObject *member_set(const Member &m, PyObject *const *args, Py_ssize_t nargs) noexcept;

template <const Member &M>
PyObject *mget(PyObject *, PyObject *rec) noexcept {
    return member_get(M, rec);
}

template <const Member &M>
PyObject *mset(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return member_set(M, args, nargs);
}

/* ---- class protocol ----------------------------------------------------- */

PyObject *record_new(Desc *d, size_t size) noexcept;
PyObject *record_delete(const char *fn, Desc *d, PyObject *o) noexcept;
PyObject *record_register(Desc *d, PyObject *cls) noexcept;
PyObject *record_swiginit(Desc *d, PyObject *const *args, Py_ssize_t nargs) noexcept;

template <Desc &D, size_t Size>
PyObject *cls_new(PyObject *, PyObject *) noexcept {
    return record_new(&D, Size);
}

template <Desc &D, const char *Name>
PyObject *cls_delete(PyObject *, PyObject *o) noexcept {
    return record_delete(Name, &D, o);
}

template <Desc &D>
PyObject *cls_register(PyObject *, PyObject *cls) noexcept {
    return record_register(&D, cls);
}

template <Desc &D>
PyObject *cls_swiginit(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return record_swiginit(&D, args, nargs);
}

/* ---- compile-time checks of a member row against the header ------------ */

template <class T>
inline constexpr bool is_char_array = std::is_array_v<T> &&std::is_same_v<std::remove_extent_t<T>, char>;

template <Kind K, class T>
constexpr bool kind_fits() {
    using E = std::remove_extent_t<T>;
    switch (K) {
    case Kind::u8: return std::is_same_v<T, uint8_t>;
    case Kind::u16: return std::is_same_v<T, uint16_t>;
    case Kind::u32: return std::is_same_v<T, uint32_t>;
    case Kind::i16: return std::is_same_v<T, int16_t>;
    case Kind::i32: return std::is_same_v<T, int> || std::is_same_v<T, int32_t>;
    case Kind::enm: return std::is_enum_v<T> && sizeof(T) == 4;
    case Kind::u64: return std::is_same_v<T, uint64_t>;
    case Kind::boolean: return std::is_same_v<T, bool>;
    case Kind::f32: return std::is_same_v<T, float>;
    case Kind::chars: return is_char_array<T>;
    case Kind::cstr: return std::is_same_v<T, char *> || std::is_same_v<T, const char *>;
    case Kind::voidp: return std::is_same_v<T, void *>;
    case Kind::tptr: return std::is_pointer_v<T> && !std::is_same_v<T, void *>;
    case Kind::callback: return std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
    case Kind::u8arr: return std::is_array_v<T> && std::is_same_v<E, uint8_t>;
    case Kind::u32arr: return std::is_array_v<T> && std::is_same_v<E, uint32_t>;
    case Kind::earr:
        return std::is_array_v<T> && !std::is_same_v<E, uint8_t> && !std::is_same_v<E, uint32_t> &&
               !std::is_same_v<E, char>;
    case Kind::rec:
    case Kind::nested: return std::is_class_v<T> || std::is_union_v<T>;
    }
    return false;
}

template <class T>
constexpr uint32_t elements() {
    if constexpr (std::is_array_v<T>) return static_cast<uint32_t>(std::extent_v<T>);
    return 1;
}

} // namespace zx

#endif /* ZX_MEMBERS_H */
