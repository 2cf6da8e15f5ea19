/*
 * Record pointer objects and type descriptors.
 *
 * A record pointer object carries a C address, its type descriptor and an
 * ownership flag, plus three hidden fields: `keep`, the object whose memory
 * it views (kept alive so a view never outlives its record); `extent`, the
 * element count behind the address where it is known; and `modalloc`, set
 * only for memory this module allocated, so that acquire()/own(True) on a
 * view or on library memory never leads to freeing it.
 */
#include "zx_core.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace zx {

#define ZX_DESC(id, mangled, str) Desc D_##id{mangled, str, nullptr, nullptr, nullptr, nullptr, nullptr};
#include "zx_descs.def"
#undef ZX_DESC

namespace {

Desc *const k_descs[] = {
#define ZX_DESC(id, mangled, str) &D_##id,
#include "zx_descs.def"
#undef ZX_DESC
};

/* Depth limit of `this` and successor chains: a cycle never hangs a walk. */
constexpr int kChainMax = 64;

const char *last_alternative(const char *s) noexcept {
    const char *bar = std::strrchr(s, '|');
    return bar ? bar + 1 : s;
}

PyObject *ptr_repr_one(PtrObj *p) noexcept {
    return PyUnicode_FromFormat("<_zelox pointer of type '%s' at %p>", last_alternative(canon(p->desc)->str),
                                static_cast<void *>(p));
}

PyObject *ptr_repr(PyObject *self) noexcept {
    ZX_GUARD_BEGIN
    PyObject *text = PyUnicode_FromString("");
    if (!text) return nullptr;
    PyObject *cur = self;
    for (int depth = 0; cur && is_ptr(cur) && depth < kChainMax; ++depth) {
        PtrObj *p = reinterpret_cast<PtrObj *>(cur);
        PyObject *one = ptr_repr_one(p);
        if (!one) {
            Py_DECREF(text);
            return nullptr;
        }
        PyUnicode_Append(&text, one);
        Py_DECREF(one);
        if (!text) return nullptr;
        cur = p->next;
    }
    return text;
    ZX_GUARD_END
}

PyObject *ptr_int(PyObject *self) noexcept { return PyLong_FromVoidPtr(reinterpret_cast<PtrObj *>(self)->addr); }

Py_hash_t ptr_hash(PyObject *self) noexcept {
    // The address rotated by 4 bits (allocations are aligned), never -1.
    uintptr_t a = reinterpret_cast<uintptr_t>(reinterpret_cast<PtrObj *>(self)->addr);
    Py_hash_t h = static_cast<Py_hash_t>((a >> 4) | (a << (8 * sizeof(a) - 4)));
    return h == -1 ? -2 : h;
}

PyObject *ptr_richcompare(PyObject *a, PyObject *b, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool same = is_ptr(a) && is_ptr(b) && reinterpret_cast<PtrObj *>(a)->addr == reinterpret_cast<PtrObj *>(b)->addr;
    return from_bool(op == Py_EQ ? same : !same);
}

PyObject *ptr_disown(PyObject *self, PyObject *) noexcept {
    reinterpret_cast<PtrObj *>(self)->own = 0;
    Py_RETURN_NONE;
}

PyObject *ptr_acquire(PyObject *self, PyObject *) noexcept {
    reinterpret_cast<PtrObj *>(self)->own = 1;
    Py_RETURN_NONE;
}

PyObject *ptr_own(PyObject *self, PyObject *args) noexcept {
    PyObject *val = nullptr;
    if (!PyArg_UnpackTuple(args, "own", 0, 1, &val)) return nullptr;
    PtrObj *p = reinterpret_cast<PtrObj *>(self);
    bool previous = p->own != 0;
    if (val) {
        int truth = PyObject_IsTrue(val);
        if (truth < 0) return nullptr;
        p->own = truth ? 1 : 0;
    }
    return from_bool(previous);
}

PyObject *ptr_append(PyObject *self, PyObject *other) noexcept {
    if (!is_ptr(other)) {
        PyErr_SetString(PyExc_TypeError, "Only a record pointer object can be appended");
        return nullptr;
    }
    PtrObj *p = reinterpret_cast<PtrObj *>(self);
    Py_INCREF(other);
    Py_XSETREF(p->next, other);
    Py_RETURN_NONE;
}

PyObject *ptr_next(PyObject *self, PyObject *) noexcept {
    PyObject *n = reinterpret_cast<PtrObj *>(self)->next;
    if (!n) Py_RETURN_NONE;
    Py_INCREF(n);
    return n;
}

int ptr_traverse(PyObject *self, visitproc visit, void *arg) {
    PtrObj *p = reinterpret_cast<PtrObj *>(self);
    Py_VISIT(p->next);
    Py_VISIT(p->keep);
    return 0;
}

int ptr_clear(PyObject *self) {
    PtrObj *p = reinterpret_cast<PtrObj *>(self);
    Py_CLEAR(p->next);
    Py_CLEAR(p->keep);
    return 0;
}

/* A new object, without the handle bookkeeping of ptr_new(). */
PtrObj *ptr_alloc(void *addr, Desc *d, bool own, PyObject *keep, Py_ssize_t extent, bool modalloc) noexcept {
    PtrObj *p = PyObject_GC_New(PtrObj, &PtrType);
    if (!p) return nullptr;
    p->addr = addr;
    p->desc = d;
    p->own = own ? 1 : 0;
    p->next = nullptr;
    Py_XINCREF(keep);
    p->keep = keep;
    p->extent = extent;
    p->modalloc = modalloc;
    p->freed = false;
    p->pins = 0;
    p->gen = 0;
    PyObject_GC_Track(p);
    return p;
}

/*
 * Death of an owning object: the registered destructor is called with the
 * object (a one-argument built-in) or, in a tuple, with a fresh non-owned
 * object of the same address. Without a destructor a warning is printed and
 * nothing is freed. Runs as the type's finaliser, so a destructor that keeps
 * the object resurrects it instead of leaving a dangling reference.
 */
void ptr_finalize(PyObject *self) noexcept {
    PtrObj *p = reinterpret_cast<PtrObj *>(self);
    if (!p->own) return;
    PyObject *etype, *evalue, *etb;
    PyErr_Fetch(&etype, &evalue, &etb);
    Desc *d = canon(p->desc);
    PyObject *destroy = d->destroy;
    if (destroy) {
        Py_INCREF(destroy);
        PyObject *res = nullptr;
        if (PyCFunction_Check(destroy) && (PyCFunction_GET_FLAGS(destroy) & METH_O)) {
            res = PyObject_CallOneArg(destroy, self);
        } else {
            // It names what the dying object names (for a handle, the same generation).
            PtrObj *fresh = ptr_alloc(p->addr, p->desc, false, nullptr, -1, false);
            if (fresh) {
                fresh->gen = p->gen;
                res = PyObject_CallOneArg(destroy, reinterpret_cast<PyObject *>(fresh));
                Py_DECREF(fresh);
            }
        }
        if (!res) PyErr_WriteUnraisable(destroy);
        Py_XDECREF(res);
        Py_DECREF(destroy);
    } else {
        std::printf("_zelox: memory leak of type '%s': no destructor found.\n", last_alternative(d->str));
        std::fflush(stdout);
    }
    PyErr_Restore(etype, evalue, etb);
}

void ptr_dealloc(PyObject *self) noexcept {
    PtrObj *p = reinterpret_cast<PtrObj *>(self);
    if (p->own) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected by the destructor
    }
    PyObject_GC_UnTrack(self);
    // A long successor chain is released iteratively, not one C frame per object.
    Py_TRASHCAN_BEGIN(self, ptr_dealloc) Py_CLEAR(p->next);
    Py_CLEAR(p->keep);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

PyMethodDef k_ptr_methods[] = {
    {"disown", ptr_disown, METH_NOARGS, "Clears the ownership flag."},
    {"acquire", ptr_acquire, METH_NOARGS, "Sets the ownership flag."},
    {"own", ptr_own, METH_VARARGS,
     "Returns the ownership flag; with an argument sets it and returns the previous flag."},
    {"append", ptr_append, METH_O, "Sets the successor."},
    {"next", ptr_next, METH_NOARGS, "The successor, or None."},
    {"__repr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(+[](PyObject *s, PyObject *) noexcept {
         return ptr_repr(s);
     })),
     METH_NOARGS, "Text form."},
    {nullptr, nullptr, 0, nullptr},
};

PyNumberMethods k_ptr_number = [] {
    PyNumberMethods n{};
    n.nb_int = ptr_int;
    return n;
}();

/* ---- process-wide registry of descriptor tables ------------------------- */

constexpr const char *k_registry_name = "_zelox.descriptor_registry.v1";
constexpr const char *k_registry_attr = "_zelox_descriptor_registry";

struct Registry {
    static constexpr int max_tables = 8;
    Desc *const *tables[max_tables];
    size_t sizes[max_tables];
    int count;
};

void registry_release(PyObject *capsule) noexcept {
    auto *reg = static_cast<Registry *>(PyCapsule_GetPointer(capsule, k_registry_name));
    if (!reg) {
        PyErr_Clear();
        return;
    }
    for (int t = 0; t < reg->count; ++t) {
        for (size_t i = 0; i < reg->sizes[t]; ++i) {
            Desc *d = reg->tables[t][i];
            Py_CLEAR(d->cls);
            Py_CLEAR(d->destroy);
        }
    }
    // The interned name "this" stays: a finaliser running later at shutdown may still look it up.
    delete reg;
}

} // namespace

PyObject *str_this = nullptr;

PyTypeObject PtrType = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "_zelox.ZxPointer";
    t.tp_doc = "C address, type descriptor and ownership flag of a record or value.";
    t.tp_basicsize = sizeof(PtrObj);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_dealloc = ptr_dealloc;
    t.tp_finalize = ptr_finalize;
    t.tp_traverse = ptr_traverse;
    t.tp_clear = ptr_clear;
    t.tp_repr = ptr_repr;
    t.tp_hash = ptr_hash;
    t.tp_richcompare = ptr_richcompare;
    t.tp_as_number = &k_ptr_number;
    t.tp_methods = k_ptr_methods;
    t.tp_getattro = PyObject_GenericGetAttr;
    return t;
}();

Desc *const *all_descs(size_t *n) noexcept {
    *n = sizeof(k_descs) / sizeof(k_descs[0]);
    return k_descs;
}

PtrObj *ptr_new(void *addr, Desc *d, bool own, PyObject *keep, Py_ssize_t extent, bool modalloc) noexcept {
    PtrObj *p = ptr_alloc(addr, d, own, keep, extent, modalloc);
    if (!p) return nullptr;
    if (addr && canon(d) == canon(&D_dev_t)) {
        if (!dev_handle_gen(addr, &p->gen)) {
            p->own = 0; // its memory stays the caller's
            Py_DECREF(p);
            PyErr_NoMemory();
            return nullptr;
        }
        if (modalloc) dev_module_alloc(addr, true);
    }
    return p;
}

PyObject *wrap_registered(PtrObj *p) noexcept {
    if (!p) return nullptr;
    PyObject *cls = canon(p->desc)->cls;
    if (!cls || !PyType_Check(cls)) return reinterpret_cast<PyObject *>(p);
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    if (!type->tp_new) { // a registered class that cannot make instances
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        Py_DECREF(p);
        return nullptr;
    }
    PyObject *empty_args = PyTuple_New(0);
    PyObject *empty_kw = empty_args ? PyDict_New() : nullptr;
    PyObject *inst = empty_kw ? type->tp_new(type, empty_args, empty_kw) : nullptr;
    Py_XDECREF(empty_args);
    Py_XDECREF(empty_kw);
    if (inst && PyObject_SetAttr(inst, str_this, reinterpret_cast<PyObject *>(p)) < 0) Py_CLEAR(inst);
    Py_DECREF(p);
    return inst;
}

PyObject *ptr_result(void *addr, Desc *d, bool own, PyObject *keep, Py_ssize_t extent, bool modalloc) noexcept {
    if (!addr) Py_RETURN_NONE;
    return wrap_registered(ptr_new(addr, d, own, keep, extent, modalloc));
}

PtrObj *find_ptr(PyObject *o) noexcept {
    PyObject *cur = o;
    Py_INCREF(cur);
    for (int depth = 0; depth < kChainMax; ++depth) {
        if (is_ptr(cur)) return reinterpret_cast<PtrObj *>(cur);
        PyObject *attr = PyObject_GetAttr(cur, str_this);
        Py_DECREF(cur);
        if (!attr) {
            PyErr_Clear();
            return nullptr;
        }
        cur = attr;
    }
    Py_DECREF(cur);
    return nullptr;
}

bool resolve(PyObject *o, Desc *want, void **out, Ref &held, bool none_ok, bool accept_freed, bool *freed) noexcept {
    held.reset();
    if (freed) *freed = false;
    if (o == Py_None) {
        if (!none_ok) return false;
        *out = nullptr;
        return true;
    }
    PtrObj *start = find_ptr(o);
    if (!start) return false;
    Ref first(reinterpret_cast<PyObject *>(start));
    Desc *w = canon(want);
    PtrObj *p = start;
    for (int depth = 0; p && depth < kChainMax; ++depth) {
        Desc *d = canon(p->desc);
        if (d == w || (w->equiv && canon(w->equiv) == d)) {
            if (!accept_freed && gone(p)) {
                if (freed) *freed = true;
                return false;
            }
            *out = p->addr;
            Py_INCREF(p);
            held.reset(reinterpret_cast<PyObject *>(p)); // successors are kept alive by `first`'s chain
            return true;
        }
        p = (p->next && is_ptr(p->next)) ? reinterpret_cast<PtrObj *>(p->next) : nullptr;
    }
    return false;
}

bool gone(const PtrObj *p) noexcept {
    for (int depth = 0; p && depth < kChainMax; ++depth) {
        if (p->freed || (p->addr && canon(p->desc) == canon(&D_dev_t) && dev_handle_gone(p))) return true;
        p = p->keep && is_ptr(p->keep) ? reinterpret_cast<const PtrObj *>(p->keep) : nullptr;
    }
    return false;
}

void ptr_free_owned(PtrObj *p) noexcept {
    bool mine = p->own && p->modalloc;
    p->own = 0;
    p->modalloc = false;
    if (mine && p->addr) {
        p->freed = true;
        void *mem = p->addr;
        if (canon(p->desc) == canon(&D_dev_t)) {
            dev_module_alloc(mem, false);
            // Every object naming the handle is refused from now on; a call
            // on another thread that still passes it keeps the memory until
            // it returns.
            dev_handle_free(mem);
            return;
        }
        NoGil g;
        std::free(mem);
    }
}

/* ---- registry ------------------------------------------------------------ */

bool ptr_init_types() noexcept {
    if (!str_this) {
        str_this = PyUnicode_InternFromString("this");
        if (!str_this) return false;
    }
    D_float.equiv = &D_zq_f32_p;
    D_double.equiv = &D_zq_f64_p;
    D_dev_t.pre_free = dev_free_allowed;
    return PyType_Ready(&PtrType) == 0;
}

bool registry_join() noexcept {
    PyObject *existing = PySys_GetObject(k_registry_attr); // borrowed
    size_t n = 0;
    Desc *const *mine = all_descs(&n);
    if (!existing) {
        Registry *reg = new (std::nothrow) Registry{};
        if (!reg) {
            PyErr_NoMemory();
            return false;
        }
        reg->tables[0] = mine;
        reg->sizes[0] = n;
        reg->count = 1;
        PyObject *cap = PyCapsule_New(reg, k_registry_name, registry_release);
        if (!cap) {
            delete reg;
            return false;
        }
        int rc = PySys_SetObject(k_registry_attr, cap);
        Py_DECREF(cap);
        return rc == 0;
    }
    auto *reg = static_cast<Registry *>(PyCapsule_GetPointer(existing, k_registry_name));
    if (!reg) return false;
    for (int t = 0; t < reg->count; ++t) {
        if (reg->tables[t] == mine) return true; // this table is already linked
    }
    for (size_t i = 0; i < n; ++i) {
        Desc *d = mine[i];
        for (int t = 0; t < reg->count && !d->canon; ++t) {
            for (size_t j = 0; j < reg->sizes[t]; ++j) {
                Desc *e = canon(reg->tables[t][j]);
                if (e != d && std::strcmp(e->mangled, d->mangled) == 0) {
                    if (d->cls && !e->cls) {
                        e->cls = d->cls;
                        e->destroy = d->destroy;
                        d->cls = d->destroy = nullptr;
                    }
                    if (!e->equiv && d->equiv) e->equiv = d->equiv;
                    d->canon = e;
                    break;
                }
            }
        }
    }
    if (reg->count < Registry::max_tables) {
        reg->tables[reg->count] = mine;
        reg->sizes[reg->count] = n;
        ++reg->count;
    }
    return true;
}

} // namespace zx
