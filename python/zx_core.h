/*
 * _zelox engine: type descriptors, record pointer objects, error kinds, the
 * per-C-type conversions and the interpreter-lock guard. Every row of the
 * method table (records, typed arrays, module functions) is built on these.
 *
 * Conventions of the whole module:
 *  - Every function the interpreter calls is noexcept and catches C++
 *    exceptions at its boundary (ZX_GUARD).
 *  - Python objects are touched only while the interpreter lock is held;
 *    NoGil brackets exactly the one library call or member access.
 *  - The lock is taken back only through lock_back() and lock_ensure();
 *    a thread that the interpreter's exit ends parks (below).
 *  - C `long` is 32 bits wide on the platform the module's rules were made
 *    for. long32() is the one place that emulates it: integers outside the
 *    signed 32-bit range raise the interpreter's own OverflowError text, and
 *    a float is a TypeError as with the interpreter's C-long conversion.
 */
#ifndef ZX_CORE_H
#define ZX_CORE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelox.h"

namespace zx {

/* ------------------------------------------------------------------------ */
/* Type descriptors                                                         */
/* ------------------------------------------------------------------------ */

/*
 * One entry per C pointer type that crosses the boundary. `str` holds the
 * written forms, alternatives separated by '|'; the first is the text of
 * argument errors of a record class, the last the text of repr().
 */
struct Desc {
    const char *mangled;            // "_p_zelox_dev_t"
    const char *str;                // "zelox_dev_t *"
    Desc *equiv;                    // objects of this descriptor are accepted as well (address unchanged)
    PyObject *cls;                  // class registered by <record>_swigregister (strong reference)
    PyObject *destroy;              // its __swig_destroy__ (strong reference)
    Desc *canon;                    // descriptor of the same name registered earlier, used in this one's place
    bool (*pre_free)(void *record); // run before delete_ frees a record this module allocated;
                                    // false: the record is still in use and its memory is kept
};

#define ZX_DESC(id, mangled, str) extern Desc D_##id;
#include "zx_descs.def"
#undef ZX_DESC

/* The descriptor that stands for `d` after registry linking. */
inline Desc *canon(Desc *d) noexcept { return d->canon ? d->canon : d; }

/* Every descriptor of this module, in table order. */
Desc *const *all_descs(size_t *n) noexcept;

/* ------------------------------------------------------------------------ */
/* Record pointer object                                                    */
/* ------------------------------------------------------------------------ */

struct PtrObj {
    PyObject_HEAD void *addr; // C address of the record or value
    Desc *desc;               // C type the address points to
    int own;                  // ownership flag (disown/acquire/own)
    PyObject *next;           // successor (append), strong reference
    PyObject *keep;           // object whose memory this one views, kept alive (strong reference)
    Py_ssize_t extent;        // elements known to be behind addr, -1 when unknown
    bool modalloc;            // addr was allocated by this module for this object: it may be freed
    bool freed;               // this object's memory was freed by delete_: refused as an argument from then on
    int pins;                 // calls using this object's memory without the interpreter lock (see Pin)
    uint64_t gen;             // a device handle's object: the generation of the handle it names (dev_handle_gen)
};

extern PyTypeObject PtrType;
inline bool is_ptr(PyObject *o) noexcept { return Py_TYPE(o) == &PtrType; }

/* Interned attribute name "this". */
extern PyObject *str_this;

/* New bare record pointer object. `keep` (may be null) is kept alive. A
 * device handle's object names the handle that lives at its address
 * (dev_handle_gen); null with MemoryError when that cannot be recorded. */
PtrObj *ptr_new(void *addr, Desc *d, bool own, PyObject *keep = nullptr, Py_ssize_t extent = -1,
                bool modalloc = false) noexcept;

/*
 * Record pointer result: None for NULL, else a new object, returned as an
 * instance of the registered class when the descriptor has one.
 */
PyObject *ptr_result(void *addr, Desc *d, bool own, PyObject *keep = nullptr, Py_ssize_t extent = -1,
                     bool modalloc = false) noexcept;

/* The object that ptr_result would return for an existing bare object (steals `p`). */
PyObject *wrap_registered(PtrObj *p) noexcept;

/* Owning handle of one reference. */
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    ~Ref() { Py_XDECREF(p_); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    void reset(PyObject *p = nullptr) noexcept { Py_XSETREF(p_, p); }
    PyObject *get() const noexcept { return p_; }
    PtrObj *ptr() const noexcept { return reinterpret_cast<PtrObj *>(p_); }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

/*
 * The record pointer object of `o` (new reference): `o` itself, or its
 * "this" attribute followed while that is not a record pointer object
 * (bounded depth). Null without an exception set when there is none.
 */
PtrObj *find_ptr(PyObject *o) noexcept;

/*
 * Record pointer argument of type `want`: the chain of `o`'s object is
 * walked for `want` or its equivalent. None gives NULL when `none_ok`.
 * Returns false without an exception set when the argument does not fit,
 * or when its memory was freed by delete_ (unless `accept_freed`).
 * `held` receives a reference to the object whose address was taken (none
 * for None); callers keep it until the address is no longer used. `freed`
 * (when given) tells a refusal for freed memory from one for a wrong type.
 */
bool resolve(PyObject *o, Desc *want, void **out, Ref &held, bool none_ok = true, bool accept_freed = false,
             bool *freed = nullptr) noexcept;

/* The pre_free hook of zelox_dev_t: false (the memory is kept, with a
 * ResourceWarning) while the handle still holds an open device. */
bool dev_free_allowed(void *record) noexcept;

/*
 * Lifetime of device handle memory, shared by every object that names it
 * (the handle a program opened, the objects the callbacks were given, a
 * listed copy). Touched only with the interpreter lock held.
 *  - A module call pins each handle it passes to the library for as long
 *    as it runs without the lock, so a close or delete_ on another thread
 *    never frees that memory under it: the free waits for the last pin.
 *  - A handle whose memory is freed (or waits to be) is gone: every object
 *    naming it is refused as an argument, whatever later lands at its
 *    address. Each handle the module sees at an address has a generation
 *    of its own, which the objects naming it carry: the first object made
 *    at an address, or the first one after the handle there was freed (the
 *    memory reused for a new handle), begins a new generation; an object
 *    made at an address whose memory waits to be freed is gone at once.
 */
void dev_pin(void *dev) noexcept;
void dev_unpin(void *dev) noexcept;
bool dev_pinned(const void *dev) noexcept;
/* The generation of the handle at `dev` into `*gen` (0: one gone already);
 * false when there is no memory to record a new one. */
bool dev_handle_gen(const void *dev, uint64_t *gen) noexcept;
/* The handle that `p` names is gone (p names a device handle). */
bool dev_handle_gone(const PtrObj *p) noexcept;
/* Marks the handle gone and frees its memory (the C library's free) now,
 * or when the last call that pinned it returns. */
void dev_handle_free(void *dev) noexcept;
/* Marks the handle at `dev` gone; its memory is freed right now. */
void dev_handle_freed(const void *dev) noexcept;
/* Handle memory this module allocated (new_dev_t, listed copies): only the
 * module frees it, whatever its alloc_flag says. */
void dev_module_alloc(const void *dev, bool allocated) noexcept;
bool dev_module_owned(const void *dev) noexcept;

/* Release the memory of an owning object the module allocated (clears both
 * flags). The object, and every view kept alive by it, is refused as an
 * argument afterwards instead of reading freed memory. */
void ptr_free_owned(PtrObj *p) noexcept;

/*
 * The one test of every use of a record pointer object (as an argument, and
 * again right before a call or an access uses its address: conversions can
 * run Python code that frees what was converted before). True when the
 * memory behind `p` is gone, whoever freed it: its own (delete_, or library
 * memory that expired: a callable's frame after it returned), that of its
 * owner (`keep`, followed to its end: the record a view or element pointer
 * looks into, the device whose library memory it points into), or, for a
 * device handle, the handle it names (closed or deleted through any object
 * naming it, also once a new handle lives at its address). An owner is an
 * object of its own, so a new allocation at the same address never revives
 * the objects of the old one: the owner object stands for the memory's
 * generation, as a handle object's `gen` does for its handle.
 */
bool gone(const PtrObj *p) noexcept;

/* The object whose memory a view of `p` shares (the root of its keep chain, or p). */
inline PyObject *view_root(PtrObj *p) noexcept { return p->keep ? p->keep : reinterpret_cast<PyObject *>(p); }

/* The object that delete_ frees the memory of `p` through: its owner for a view. */
inline PtrObj *mem_owner(PtrObj *p) noexcept {
    return p->keep && is_ptr(p->keep) ? reinterpret_cast<PtrObj *>(p->keep) : p;
}

/*
 * Pins the memory of `p` (may be null) for the scope: a call that uses it
 * without the interpreter lock. delete_ of a record whose memory is pinned
 * refuses with RuntimeError instead of freeing it under the call (device
 * handles wait for the call instead: dev_pin). The caller holds a reference
 * to `p` for the guard's life.
 */
class Pin {
public:
    explicit Pin(PtrObj *p) noexcept : o_(p ? mem_owner(p) : nullptr) {
        if (!o_) return;
        ++o_->pins;
        // A handle's memory (a view of it) is freed by a close or delete_ on
        // another thread only once the access is done.
        if (o_->addr && canon(o_->desc) == canon(&D_dev_t)) {
            dev_ = o_->addr;
            dev_pin(dev_);
        }
    }
    /* Runs with the interpreter lock held. */
    ~Pin() {
        if (dev_) dev_unpin(dev_);
        if (o_) --o_->pins;
    }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

private:
    PtrObj *o_;
    void *dev_ = nullptr;
};

/* delete_ of `p` would free memory a running call uses: RuntimeError set, true. */
bool refuse_pinned_free(const char *fn, PtrObj *p) noexcept;

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

enum class Err : uint8_t { type, overflow, value, attribute, memory, system, syntax, zerodiv, index, io, runtime };

PyObject *err_class(Err k) noexcept;

/* "in method '<fn>', argument <pos> of type '<ctext>'" with the class of `k`.
 * A pending exception is replaced. Always returns null. */
PyObject *arg_error(Err k, const char *fn, int pos, const char *ctext) noexcept;
/* The same with the first alternative of a descriptor's text. */
PyObject *arg_error_desc(Err k, const char *fn, int pos, const Desc *d) noexcept;
/* The TypeError of a record argument that did not convert; for a device
 * handle whose memory was freed (the library freed it at close, or delete_)
 * the text goes on with ": the device is closed". `d` is the argument's
 * descriptor; `ctext` its text (null: the descriptor's). */
PyObject *arg_error_rec(const char *fn, int pos, const char *ctext, const Desc *d, bool freed) noexcept;

/* Sets RuntimeError for a C++ exception caught at a boundary; returns null. */
PyObject *cxx_exception() noexcept;

#define ZX_GUARD_BEGIN try {
#define ZX_GUARD_END                                                                                                   \
    }                                                                                                                  \
    catch (...) {                                                                                                      \
        return ::zx::cxx_exception();                                                                                  \
    }

/*
 * Tuple rows take their arguments as a vector (METH_FASTCALL): the same
 * calls and count texts as an argument tuple, without building the tuple.
 */
using FastFn = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

/* Counts the arguments: "%s expected %s%d arguments, got %d". */
bool unpack(const char *fn, PyObject *const *args, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max,
            PyObject **out) noexcept;
/* The same for an argument tuple (SystemError when it is not a tuple). */
bool unpack(const char *fn, PyObject *args, Py_ssize_t min, Py_ssize_t max, PyObject **out) noexcept;

/* ------------------------------------------------------------------------ */
/* Interpreter lock                                                         */
/* ------------------------------------------------------------------------ */

/*
 * The interpreter's exit. Once the interpreter finalises, it ends every
 * other thread that takes its lock back (a daemon thread) with
 * pthread_exit. Such a thread parks instead, for the rest of the process,
 * holding what it holds, and never while it holds a library lock or a
 * fetch's turn:
 *  - before it takes the lock back after a library call (lock_back), once
 *    the library call has returned, when the interpreter finalises already;
 *  - inside the library, where a fetch runs the module's fetch check and
 *    its frame and error bridges, it answers as if interrupted instead: the
 *    check ends the fetch and the bridges call no callable, so that the
 *    fetch returns and the thread parks after it;
 *  - where the interpreter ends it all the same (it finalised while the
 *    thread waited for the lock, or while Python code ran on the thread: a
 *    callable, a __del__, a hook, a write), the first of the module's frames
 *    that pthread_exit's unwind reaches parks it, without leaving that frame
 *    or running a cleanup; inside a library call the unwind first leaves
 *    the library, which lets go of its locks and turns as for a C++
 *    exception, and the thread parks in the module's frame that made the
 *    call (zx_exit.cpp).
 * A thread lets go of its dev_open/dev_close turns as it parks. The thread
 * that finalises goes on as before.
 */

/* Blocks the calling thread for good (it never returns). */
[[noreturn]] void park_thread() noexcept;

/* Lets go of the dev_open/dev_close turns this thread holds (zx_dev.cpp):
 * a thread parks only once the library calls under them have returned. */
void handle_turns_let_go() noexcept;

/* True on a thread that must not take the lock back: the interpreter
 * finalises and `finaliser` is false (the thread did not hold the lock
 * during finalisation). */
inline bool exit_parks(bool finaliser) noexcept { return !finaliser && _Py_IsFinalizing(); }

/* Takes the lock back (PyEval_RestoreThread), or parks the thread. */
void lock_back(PyThreadState *ts, bool finaliser) noexcept;

/* PyGILState_Ensure for a thread that exit_parks() let through. */
PyGILState_STATE lock_ensure() noexcept;

/* The NoGil of the outermost library call under way on this thread (null:
 * none): the frames below it are inside the library call. */
extern thread_local const void *t_library_call;

/* Releases the interpreter lock for the scope: one library call or member
 * access. The finalisation test is made with the lock held: a thread that
 * holds it during finalisation is the one that finalises. */
class NoGil {
public:
    NoGil() noexcept : finaliser_(_Py_IsFinalizing() != 0), outer_(!t_library_call), ts_(PyEval_SaveThread()) {
        if (outer_) t_library_call = this;
    }
    ~NoGil() {
        if (outer_) t_library_call = nullptr;
        lock_back(ts_, finaliser_);
    }
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;

private:
    bool finaliser_;
    bool outer_; // the thread's outermost library call
    PyThreadState *ts_;
};

/* ------------------------------------------------------------------------ */
/* Conversions by C type                                                    */
/* ------------------------------------------------------------------------ */

/*
 * The interpreter's C-long conversion with a 32-bit C long: an int outside
 * -2^31 .. 2^31-1 raises OverflowError "Python int too large to convert to C
 * long" (the interpreter's own text); objects with __index__ are accepted;
 * a float raises the interpreter's TypeError. Returns false with the
 * exception set.
 */
bool long32(PyObject *o, int32_t *out) noexcept;

/* The same without an exception: an int outside 32 bits reads as -1. Only
 * for ints (callers test PyLong_Check first). */
int32_t long32_or_minus1(PyObject *o) noexcept;

/* Checked conversions: kind of the failure in `*k` (type or overflow). */
bool to_i64_range(PyObject *o, int64_t lo, int64_t hi, int64_t *out, Err *k) noexcept;
bool to_u64(PyObject *o, uint64_t *out, Err *k) noexcept;
bool to_f64(PyObject *o, double *out, Err *k) noexcept;
bool to_f32(PyObject *o, float *out, Err *k) noexcept;
bool to_bool(PyObject *o, bool *out, Err *k) noexcept;

/* String argument: bytes (its own characters), None (NULL) or a "char *"
 * record pointer object. False (no exception) for anything else. */
bool to_cstr(PyObject *o, char **out) noexcept;

/* Results. */
inline PyObject *from_i32(int32_t v) noexcept { return PyLong_FromLong(v); }
inline PyObject *from_u32_signed(uint32_t v) noexcept { return PyLong_FromLong(static_cast<int32_t>(v)); }
inline PyObject *from_bool(bool v) noexcept { return PyBool_FromLong(v ? 1 : 0); }
PyObject *from_cstr(const char *s) noexcept;
/* Bytes of at most n characters, ending at the first zero byte. */
PyObject *from_chars(const char *s, size_t n) noexcept;

/* Kind name of a Python object for the array messages ("int", "list", ...). */
const char *kind_name(PyObject *o) noexcept;

} // namespace zx

#endif /* ZX_CORE_H */
