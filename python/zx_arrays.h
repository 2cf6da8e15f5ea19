/*
 * Typed arrays zq_u8_p ... zq_f64_p: blocks of n zeroed elements allocated
 * by the module, read and written element by element, handed by address to
 * pointer parameters. Each class is one ArrayDef row and eight method rows.
 * The element count is kept where it is known (new_, cast, views of fixed
 * member arrays) and an index past it raises IndexError.
 */
#ifndef ZX_ARRAYS_H
#define ZX_ARRAYS_H

#include "zx_core.h"

namespace zx {

enum class Elem : uint8_t { u8, u16, u32, u64, i8, i16, i32, i64, f32, f64 };

struct ArrayDef {
    Elem elem;
    size_t width;
    Desc *arr;            // 'zq_u8_p *'
    Desc *ptr;            // element pointer 'uint8_t *'
    const char *ctext;    // element C type of value errors: "int8_t"
    const char *ptr_text; // element pointer text of frompointer errors: "uint8_t *"
    const char *new_name, *del_name, *get_name, *set_name, *cast_name, *from_name;
};

PyObject *array_new(const ArrayDef &a, PyObject *n) noexcept;
PyObject *array_delete(const ArrayDef &a, PyObject *o) noexcept;
PyObject *array_getitem(const ArrayDef &a, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *array_setitem(const ArrayDef &a, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *array_cast(const ArrayDef &a, PyObject *o) noexcept;
PyObject *array_frompointer(const ArrayDef &a, PyObject *o) noexcept;

template <const ArrayDef &A>
struct ArrayRows {
    static PyObject *new_(PyObject *, PyObject *o) noexcept { return array_new(A, o); }
    static PyObject *del(PyObject *, PyObject *o) noexcept { return array_delete(A, o); }
    static PyObject *get(PyObject *, PyObject *const *args, Py_ssize_t n) noexcept { return array_getitem(A, args, n); }
    static PyObject *set(PyObject *, PyObject *const *args, Py_ssize_t n) noexcept { return array_setitem(A, args, n); }
    static PyObject *cast(PyObject *, PyObject *o) noexcept { return array_cast(A, o); }
    static PyObject *from(PyObject *, PyObject *o) noexcept { return array_frompointer(A, o); }
};

} // namespace zx

#endif /* ZX_ARRAYS_H */
