/*
 * Module entry: the method table, the two method-wrapping rows and the
 * initialisation steps.
 */
#ifndef ZX_MODULE_H
#define ZX_MODULE_H

#include "zx_core.h"

namespace zx {

/* The rows of the method table, in order (zx_table.cpp). */
const PyMethodDef *method_rows(size_t *n) noexcept;

PyObject *instance_method_new(PyObject *self, PyObject *func) noexcept;
PyObject *static_method_new(PyObject *self, PyObject *func) noexcept;

/* Pointer-object type and the descriptor registry (zx_ptr.cpp). */
bool ptr_init_types() noexcept;
bool registry_join() noexcept;

} // namespace zx

#endif /* ZX_MODULE_H */
