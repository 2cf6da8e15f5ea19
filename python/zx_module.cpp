/*
 * PyInit__zelox: the module object, the pointer-object machinery, the NumPy
 * binding and the constants.
 */
#include "zx_module.h"

#include <vector>

#include "zx_numpy.h"

namespace zx {

namespace {

/* The method table handed to the interpreter, and the second copy from
 * which SWIG_Py*Method_New re-create functions of this module. */
std::vector<PyMethodDef> g_methods;
std::vector<PyMethodDef> g_methods_copy;

PyModuleDef g_moddef = {
    PyModuleDef_HEAD_INIT,
    "_zelox", // name
    nullptr,  // no doc
    -1,       // state kept in process-wide variables
    nullptr,  // methods: set at initialisation
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool build_tables() {
    if (!g_methods.empty()) return true;
    size_t n = 0;
    const PyMethodDef *rows = method_rows(&n);
    g_methods.assign(rows, rows + n);
    g_methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    g_methods_copy = g_methods;
    return true;
}

/* A built-in function of this module's table comes back as a function made
 * from the second table's row of the same name, with its own self and module. */
PyObject *recreate(PyObject *func) noexcept {
    if (PyCFunction_Check(func)) {
        const char *name = reinterpret_cast<PyCFunctionObject *>(func)->m_ml->ml_name;
        for (PyMethodDef &row : g_methods_copy) {
            if (row.ml_name && std::strcmp(row.ml_name, name) == 0) {
                return PyCFunction_NewEx(&row, PyCFunction_GET_SELF(func),
                                         reinterpret_cast<PyCFunctionObject *>(func)->m_module);
            }
        }
    }
    Py_INCREF(func);
    return func;
}

bool add_constants(PyObject *dict) {
#define ZX_INT(name)                                                                                                   \
    {                                                                                                                  \
        PyObject *v = PyLong_FromLong(static_cast<long>(name));                                                        \
        if (!v || PyDict_SetItemString(dict, #name, v) < 0) {                                                          \
            Py_XDECREF(v);                                                                                             \
            return false;                                                                                              \
        }                                                                                                              \
        Py_DECREF(v);                                                                                                  \
    }
#define ZX_BYTES(name)                                                                                                 \
    {                                                                                                                  \
        PyObject *v = PyBytes_FromStringAndSize(name, sizeof(name) - 1);                                               \
        if (!v || PyDict_SetItemString(dict, #name, v) < 0) {                                                          \
            Py_XDECREF(v);                                                                                             \
            return false;                                                                                              \
        }                                                                                                              \
        Py_DECREF(v);                                                                                                  \
    }
#include "zx_consts.def"
#undef ZX_INT
#undef ZX_BYTES
    return true;
}

constexpr int count_constants() {
    int n = 0;
#define ZX_INT(name) ++n;
#define ZX_BYTES(name) ++n;
#include "zx_consts.def"
#undef ZX_INT
#undef ZX_BYTES
    return n;
}
static_assert(count_constants() == 211, "the module has 211 constants");

PyObject *init_module() {
    // 1. process-wide objects: "this", the descriptor cache, the pointer type
    if (!ptr_init_types() || !build_tables()) return nullptr;
    // 2. the module and its dictionary
    g_moddef.m_methods = g_methods.data();
    PyObject *mod = PyModule_Create2(&g_moddef, 1013);
    if (!mod) return nullptr;
    PyObject *dict = PyModule_GetDict(mod); // borrowed
    // 3. descriptors into the process-wide registry
    if (!registry_join()) {
        Py_DECREF(mod);
        return nullptr;
    }
    // 4. (no C constants table)
    // 5. NumPy
    if (!np::bind()) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(mod);
        return nullptr;
    }
    // 6. constants
    if (!add_constants(dict)) {
        Py_DECREF(mod);
        return nullptr;
    }
    // 7. the interpreter lock exists from 3.7 on; PyEval_InitThreads is a no-op since.
    return mod;
}

} // namespace

PyObject *instance_method_new(PyObject *, PyObject *func) noexcept {
    ZX_GUARD_BEGIN
    PyObject *f = recreate(func);
    if (!f) return nullptr;
    PyObject *m = PyInstanceMethod_New(f);
    Py_DECREF(f);
    return m;
    ZX_GUARD_END
}

PyObject *static_method_new(PyObject *, PyObject *func) noexcept {
    ZX_GUARD_BEGIN
    PyObject *f = recreate(func);
    if (!f) return nullptr;
    PyObject *m = PyStaticMethod_New(f);
    Py_DECREF(f);
    return m;
    ZX_GUARD_END
}

} // namespace zx

PyMODINIT_FUNC PyInit__zelox(void) noexcept {
    try {
        return zx::init_module();
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "_zelox: initialisation failed");
        return nullptr;
    }
}
