/*
 * Capture from Python: the fetch functions, the overloaded callback setters
 * and the two bridges the library calls for Python callables.
 *
 * Per device the module keeps its own record (touched only with the
 * interpreter lock held): the Python callables registered for frame-ready
 * and error events, which it owns, and the owner of the device's library
 * memory while it is open (the lens switch record, the frequency list), which
 * every object pointing into that memory keeps and which expires when the
 * device closes. The callables are also stored in the
 * handle's user_data0 / user_data1, as programs expect; a bridge calls a
 * callable only while that member still holds it, so a foreign value put
 * there through the member setters is never called or released.
 *
 * The bridges run on the fetching thread, inside the library's fetch. Each
 * fetch pushes a record on a per-thread chain:
 *  - an exception raised by a callable is kept there (the error bridge then
 *    answers false) and raised from the fetch once the library returns;
 *    further ones go to the unraisable hook;
 *  - closing, reopening or fetching on a device whose fetch is running on
 *    this thread (that is, from inside its own callback) is refused with
 *    RuntimeError instead of freeing or reusing what the fetch works on;
 *  - the frame object handed to the frame-ready callable is refused once
 *    the callable returns (the library's record is only valid during it);
 *  - at the interpreter's exit (zx_core.h) the check ends the fetch and the
 *    bridges call no callable, unless the fetch runs on the thread that
 *    finalises.
 */
#include <cstdio>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "zx_funcs.h"

/* The library's fetch check (exported, not in the public header). Weak: a
 * library without it (LD_LIBRARY_PATH may choose another build) fetches
 * without it, and Ctrl-C then arrives once the fetch returns. */
extern "C" {
typedef bool (*zq_fetch_check_f)(void *arg);
__attribute__((weak)) void zq_priv_fetch_check_set(zq_fetch_check_f fn, void *arg);
}

namespace zx {

namespace {

/* How often a waiting fetch checks for signals (ms). */
constexpr uint64_t kFetchCheckMs = 40;

enum Event { k_frdy = 0, k_err = 1 };

/* A caller's record that the library filled with addresses of its own memory. */
struct Holder {
    PyObject *obj;         // the record pointer object (owned reference)
    bool info;             // a zelox_dev_info_t (else a zelox_cap_cfg_t)
    const void *freq_list; // the frequency list the library put into an information record, while open
};

struct DevState {
    PyObject *cb[2] = {nullptr, nullptr}; // owned references
    PyObject *lib_mem = nullptr;          // owner of the open device's library memory (owned reference)
    std::vector<Holder> holders;          // records holding addresses the library frees later
};

/* Module-wide, guarded by the interpreter lock. Never destroyed: callables
 * stay referenced for the life of the process. */
std::unordered_map<const void *, DevState> &states() {
    static auto *m = new std::unordered_map<const void *, DevState>();
    return *m;
}

void erase_if_empty(const void *dev) {
    auto it = states().find(dev);
    if (it != states().end() && !it->second.cb[0] && !it->second.cb[1] && !it->second.lib_mem &&
        it->second.holders.empty())
        states().erase(it);
}

/* The record's memory, unless it was freed by delete_ (or its owner was). */
void *holder_record(PyObject *o) noexcept {
    PtrObj *p = reinterpret_cast<PtrObj *>(o);
    return gone(p) ? nullptr : p->addr;
}

/* References released when it goes out of scope. */
struct Releases {
    std::vector<PyObject *> objs;
    ~Releases() {
        for (PyObject *o : objs) Py_DECREF(o);
    }
};

/* Sets the pointer at `off` in `rec` to null when it still holds `lib`. */
void clear_if(void *rec, size_t off, const void *lib) noexcept {
    const std::nullptr_t none = nullptr;
    const void *v;
    std::memcpy(&v, static_cast<char *>(rec) + off, sizeof v);
    if (v && v == lib) std::memcpy(static_cast<char *>(rec) + off, &none, sizeof none);
}

/* Clears the handle's texts (vendor, product, serial) in an information record. */
void clear_texts(void *rec, const void *dev) noexcept {
    const char *d = static_cast<const char *>(dev);
    clear_if(rec, offsetof(zelox_dev_info_t, desc.vendor), d + offsetof(zelox_dev_t, vendor));
    clear_if(rec, offsetof(zelox_dev_info_t, desc.product), d + offsetof(zelox_dev_t, product));
    clear_if(rec, offsetof(zelox_dev_info_t, desc.serial), d + offsetof(zelox_dev_t, serial));
}

/* Clears, in the tracked records of `dev`, the addresses of library memory
 * that is freed: a configuration's file name equal to `old_name`; for a
 * closing device (`before`: its information as the library held it) the
 * URI and frequency list of an information record, and the handle's texts
 * when the handle itself is freed. Only fields that still hold the
 * library's address are cleared. The handle's texts outlive the close: the
 * information records that someone still holds stay tracked while the
 * module may free the handle later (a listed copy or a new_dev_t record),
 * and dev_texts_freed() clears them then. */
void clear_holders(const void *dev, const char *old_name, const zelox_dev_info_t *before, bool handle_freed) noexcept {
    auto it = states().find(dev);
    if (it == states().end()) return;
    for (const Holder &h : it->second.holders) {
        void *rec = holder_record(h.obj);
        if (!rec) continue;
        if (!h.info) {
            clear_if(rec, offsetof(zelox_cap_cfg_t, fname_replay), old_name);
        } else if (before) {
            clear_if(rec, offsetof(zelox_dev_info_t, id.uri), before->id.uri);
            clear_if(rec, offsetof(zelox_dev_info_t, calib.freq_list), before->calib.freq_list);
            if (handle_freed) clear_texts(rec, dev);
        }
    }
    if (before) {
        const bool texts_live = !handle_freed && dev_module_owned(dev);
        std::vector<Holder> hs;
        hs.swap(it->second.holders);
        try {
            for (const Holder &h : hs) {
                if (texts_live && h.info && Py_REFCNT(h.obj) > 1 && holder_record(h.obj)) {
                    it->second.holders.push_back(Holder{h.obj, true, nullptr});
                    Py_INCREF(h.obj);
                }
            }
        } catch (...) {
            // Without room to track them, their texts read None from now on.
            for (const Holder &h : it->second.holders) Py_DECREF(h.obj); // still held by hs
            it->second.holders.clear();
            for (const Holder &h : hs)
                if (void *rec = h.info ? holder_record(h.obj) : nullptr) clear_texts(rec, dev);
        }
        erase_if_empty(dev);
        // Released after the list is updated: a record's destructor may run
        // Python code that tracks another record.
        for (const Holder &h : hs) Py_DECREF(h.obj);
    }
}

/* Tracks a record the library filled for `dev` (the object that named it);
 * `freq_list`: the frequency list the library put into an information record. */
void hold(const void *dev, PyObject *obj, bool info, const void *freq_list = nullptr) {
    auto &hs = states()[dev].holders;
    // Records nobody else holds any more are let go, after the list is
    // updated: releasing one can run Python code (its destructor) that
    // tracks another record.
    Releases dropped;
    std::erase_if(hs, [&](const Holder &h) {
        if (Py_REFCNT(h.obj) > 1 && holder_record(h.obj)) return false;
        dropped.objs.push_back(h.obj);
        return true;
    });
    for (Holder &h : hs) {
        if (h.obj == obj) {
            h.freq_list = freq_list;
            return;
        }
    }
    Py_INCREF(obj);
    hs.push_back(Holder{obj, info, freq_list});
}

/* The owner of the open device's library memory (borrowed; made on first
 * use): an object of its own for each open, never handed out, marked freed
 * when the device closes. Null with MemoryError. */
PyObject *device_memory(const void *dev) noexcept {
    try {
        PyObject *&m = states()[dev].lib_mem;
        if (!m) m = reinterpret_cast<PyObject *>(ptr_new(const_cast<void *>(dev), &D_void, false));
        return m;
    } catch (...) {
        return PyErr_NoMemory();
    }
}

/* The callable registered for the event, while the handle's member still holds it (borrowed). */
PyObject *registered(const zelox_dev_t *dev, Event e) noexcept {
    auto it = states().find(dev);
    if (it == states().end()) return nullptr;
    PyObject *fn = it->second.cb[e];
    void *member = e == k_frdy ? dev->user_data0 : dev->user_data1;
    return fn && member == static_cast<void *>(fn) ? fn : nullptr;
}

/* One fetch in progress on this thread. */
struct FetchCtx {
    const void *dev;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr; // the first exception of a callable
    FetchCtx *outer;
    bool interrupted = false; // a signal (or a KeyboardInterrupt of a callable) ends the fetch
    uint64_t checked_ms = 0;  // when the signals were last checked
    bool finaliser = false;   // began on the thread that finalises the interpreter
};
thread_local FetchCtx *t_fetch = nullptr;

/* A callable raised (exception set): kept for the fetch, or reported. */
void keep_exception(PyObject *fn) noexcept {
    FetchCtx *c = t_fetch;
    if (c && !c->type) {
        PyErr_Fetch(&c->type, &c->value, &c->tb);
    } else {
        PyErr_WriteUnraisable(fn);
    }
}

/* The pending exception interrupts the fetch `c`: it is the one the fetch
 * raises, with an exception a callable raised before as its context. */
void keep_interrupt(FetchCtx *c) noexcept {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    if (c->type) {
        PyErr_NormalizeException(&c->type, &c->value, &c->tb);
        if (c->tb && c->value) PyException_SetTraceback(c->value, c->tb);
        if (v && c->value && c->value != v) {
            PyException_SetContext(v, c->value); // steals it
            c->value = nullptr;
        }
        Py_CLEAR(c->type);
        Py_CLEAR(c->value);
        Py_CLEAR(c->tb);
    }
    c->type = t;
    c->value = v;
    c->tb = tb;
    c->interrupted = true;
}

/* A callable raised (exception set). An exception that is no Exception
 * (KeyboardInterrupt, SystemExit) ends the running fetch of this thread. */
void callable_raised(PyObject *fn) noexcept {
    if (t_fetch && !PyErr_ExceptionMatches(PyExc_Exception))
        keep_interrupt(t_fetch);
    else
        keep_exception(fn);
}

uint64_t now_ms() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

/* The library's fetch check: runs without the interpreter lock on the
 * fetching thread, while the fetch waits and between batches of frames.
 * Signals are checked (their Python handlers run, on the main thread) at
 * most every few tens of milliseconds; one that raises ends the fetch. */
bool fetch_check(void *arg) noexcept {
    auto *c = static_cast<FetchCtx *>(arg);
    if (c->interrupted) return true;
    // The interpreter exits: the fetch ends, and its thread parks once the library returned.
    if (exit_parks(c->finaliser)) return c->interrupted = true;
    const uint64_t now = now_ms();
    if (now - c->checked_ms < kFetchCheckMs) return false;
    c->checked_ms = now;
    PyGILState_STATE gs = lock_ensure();
    if (PyErr_CheckSignals() < 0) keep_interrupt(c);
    PyGILState_Release(gs);
    return c->interrupted;
}

PyObject *in_callback_error(const char *fn) noexcept {
    PyErr_Format(PyExc_RuntimeError,
                 "%s: the device is fetching frames on this thread (called from one of its callbacks)", fn);
    return nullptr;
}

/* Runs one library fetch with the per-thread record pushed; raises the
 * first exception of a callable after the library returned. A signal
 * whose handler raises (Ctrl-C) ends a waiting fetch early and is raised
 * from it. The library fills a copy of the caller's frame record, copied
 * into the record once the fetch returned, unless a signal ended it
 * (`whole`: the library writes the whole record, else its frame
 * information only). */
template <class Call>
PyObject *run_fetch(const char *fn, const void *dev, zelox_frame_t *frame, bool whole, Call call, bool boolean) {
    if (dev && dev_in_fetch(dev)) return in_callback_error(fn);
    FetchCtx ctx{dev, nullptr, nullptr, nullptr, t_fetch};
    ctx.checked_ms = now_ms();
    ctx.finaliser = _Py_IsFinalizing() != 0;
    zelox_frame_t copy;
    if (frame) std::memcpy(&copy, frame, sizeof copy);
    t_fetch = &ctx;
    long long r;
    {
        NoGil g;
        if (zq_priv_fetch_check_set) zq_priv_fetch_check_set(fetch_check, &ctx);
        r = call(frame ? &copy : nullptr);
        if (zq_priv_fetch_check_set) zq_priv_fetch_check_set(ctx.outer ? fetch_check : nullptr, ctx.outer);
    }
    t_fetch = ctx.outer;
    if (frame && !ctx.interrupted) {
        if (whole)
            std::memcpy(frame, &copy, sizeof copy);
        else
            std::memcpy(&frame->frame_info, &copy.frame_info, sizeof copy.frame_info);
    }
    if (ctx.type) {
        PyErr_Restore(ctx.type, ctx.value, ctx.tb);
        return nullptr;
    }
    return boolean ? from_bool(r != 0) : PyLong_FromLongLong(r);
}

using AFrame = ARec<D_frame_t, "zelox_frame_t *">;

} // namespace

bool dev_in_fetch(const void *dev) noexcept {
    for (FetchCtx *c = t_fetch; c; c = c->outer)
        if (c->dev == dev) return true;
    return false;
}

void callbacks_forget(const void *dev) noexcept {
    auto it = states().find(dev);
    if (it == states().end()) return;
    for (PyObject *&fn : it->second.cb) Py_CLEAR(fn);
    erase_if_empty(dev);
}

void dev_closed(const void *dev, const DevBefore &before, bool handle_freed) noexcept {
    clear_holders(dev, before.name, &before.info, handle_freed);
    dev_views_expire(dev);
    if (handle_freed) callbacks_forget(dev);
}

void dev_texts_freed(const void *dev) noexcept {
    auto it = states().find(dev);
    if (it == states().end()) return;
    // Only the records of a closed handle are left: all are let go.
    std::vector<Holder> hs;
    hs.swap(it->second.holders);
    erase_if_empty(dev);
    for (const Holder &h : hs)
        if (void *rec = h.info ? holder_record(h.obj) : nullptr) clear_texts(rec, dev);
    for (const Holder &h : hs) Py_DECREF(h.obj);
}

void dev_views_expire(const void *dev) noexcept {
    auto it = states().find(dev);
    if (it == states().end()) return;
    PyObject *m = it->second.lib_mem;
    it->second.lib_mem = nullptr;
    erase_if_empty(dev);
    if (m) {
        reinterpret_cast<PtrObj *>(m)->freed = true;
        Py_DECREF(m);
    }
}

bool pointer_owner(PyObject *record, const void *value, PyObject **owner) noexcept {
    *owner = nullptr;
    for (auto &[dev, st] : states()) {
        for (const Holder &h : st.holders) {
            if (h.freq_list && h.freq_list == value && view_root(reinterpret_cast<PtrObj *>(h.obj)) == record) {
                *owner = device_memory(dev);
                return *owner != nullptr;
            }
        }
    }
    return true;
}

const char *library_name(zelox_dev_t *d) noexcept {
    zelox_cap_cfg_t now;
    std::memset(&now, 0, sizeof now);
    zelox_cap_config_get(d, &now);
    return now.fname_replay;
}

DevBefore dev_before_close(zelox_dev_t *d) noexcept {
    DevBefore b;
    std::memset(&b.info, 0, sizeof b.info);
    b.name = library_name(d);
    zelox_dev_get_info(d, &b.info);
    return b;
}

/* ---- bridges ------------------------------------------------------------------ */

namespace {

/* The interpreter exits and this thread may not take the lock back: the
 * bridge calls no callable, and this thread's fetch ends at its check. */
bool bridge_exits() noexcept {
    FetchCtx *c = t_fetch;
    if (!exit_parks(c && c->finaliser)) return false;
    if (c) c->interrupted = true;
    return true;
}

} // namespace

extern "C" void py_zelox_cap_frdy_cb(zelox_dev_t *dev, zelox_frame_t *frame) {
    if (!dev || bridge_exits()) return;
    PyGILState_STATE gs = lock_ensure();
    try {
        // A fetch that a signal interrupted calls no more frame callables.
        PyObject *fn = t_fetch && t_fetch->interrupted ? nullptr : registered(dev, k_frdy);
        if (fn) {
            Py_INCREF(fn);
            // Each object is made only while no exception is pending: making
            // an instance of a registered class can run Python code.
            PyObject *d = ptr_result(dev, &D_dev_t, false);
            // The callable gets a copy of the library's record, which lives on
            // the library's stack: a thread that the interpreter's exit ends
            // in the callable leaves that stack, and the copy stays (leaked)
            // for an object the callable kept.
            zelox_frame_t *copy = nullptr;
            if (d && frame) {
                copy = static_cast<zelox_frame_t *>(PyMem_RawMalloc(sizeof *frame));
                if (copy)
                    *copy = *frame;
                else
                    PyErr_NoMemory();
            }
            PtrObj *fp = copy ? ptr_new(copy, &D_frame_t, false) : nullptr;
            PyObject *fo = nullptr;
            if (fp) {
                Py_INCREF(fp);
                fo = wrap_registered(fp);
            } else if (d && !frame) {
                Py_INCREF(Py_None);
                fo = Py_None;
            }
            PyObject *res = d && fo ? PyObject_CallFunctionObjArgs(fn, d, fo, nullptr) : nullptr;
            if (fp) {
                fp->freed = true; // the record is valid only during the call
                Py_DECREF(fp);
            }
            PyMem_RawFree(copy);
            if (res)
                Py_DECREF(res);
            else
                callable_raised(fn);
            Py_XDECREF(d);
            Py_XDECREF(fo);
            Py_DECREF(fn);
        }
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "_zelox: internal error (C++ exception) in a frame callback");
        keep_exception(Py_None);
    }
    PyGILState_Release(gs);
}

extern "C" bool py_zelox_cap_err_cb(zelox_dev_t *dev, int error, void *arg) {
    if (!dev) return false;
    bool keep = true; // no callable for this handle: capture goes on as without an error callback
    if (bridge_exits()) return keep;
    PyGILState_STATE gs = lock_ensure();
    try {
        PyObject *fn = registered(dev, k_err);
        if (fn) {
            Py_INCREF(fn);
            PyObject *d = ptr_result(dev, &D_dev_t, false);
            PyObject *a = d ? ptr_result(arg, &D_void, false) : nullptr; // None for NULL
            PyObject *res = d && a ? PyObject_CallFunction(fn, "(OiO)", d, error, a) : nullptr;
            keep = res == Py_True;
            if (res)
                Py_DECREF(res);
            else
                callable_raised(fn);
            Py_XDECREF(d);
            Py_XDECREF(a);
            Py_DECREF(fn);
        }
    } catch (...) {
        keep = false;
        PyErr_SetString(PyExc_RuntimeError, "_zelox: internal error (C++ exception) in an error callback");
        keep_exception(Py_None);
    }
    PyGILState_Release(gs);
    return keep;
}

/* ---- fetches -------------------------------------------------------------------- */

PyObject *fn_cap_get_frames(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "cap_get_frames";
    PyObject *o[4];
    if (!unpack(fn, args, nargs, 4, 4, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    AU32::C n;
    AWBuf<>::C buf;
    AFrame::C frame;
    if (!ADev::conv(f, 1, o[0], dev) || !AU32::conv(f, 2, o[1], n) || !AWBuf<>::conv(f, 3, o[2], buf) ||
        !AFrame::conv(f, 5, o[3], frame))
        return nullptr;
    if (!f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    return run_fetch(
        fn, d, static_cast<zelox_frame_t *>(std::get<0>(frame)), true,
        [&](zelox_frame_t *fr) {
            return zelox_cap_get_frames(d, std::get<0>(n), std::get<0>(buf), std::get<1>(buf), fr);
        },
        false);
    ZX_GUARD_END
}

namespace {

template <bool Snapshot>
PyObject *fetch_one(const char *fn, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *o[3];
    if (!unpack(fn, args, nargs, 3, 3, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    AWBuf<>::C buf;
    AFrame::C frame;
    if (!ADev::conv(f, 1, o[0], dev) || !AWBuf<>::conv(f, 2, o[1], buf) || !AFrame::conv(f, 4, o[2], frame))
        return nullptr;
    if (!f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    return run_fetch(
        fn, d, static_cast<zelox_frame_t *>(std::get<0>(frame)), Snapshot,
        [&](zelox_frame_t *fr) -> long long {
            if constexpr (Snapshot)
                return zelox_cap_snapshot(d, std::get<0>(buf), std::get<1>(buf), fr) ? 1 : 0;
            else
                return zelox_cap_get_frame(d, std::get<0>(buf), std::get<1>(buf), fr);
        },
        Snapshot);
}

} // namespace

PyObject *fn_cap_get_frame(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    return fetch_one<false>("cap_get_frame", args, nargs);
    ZX_GUARD_END
}

PyObject *fn_cap_snapshot(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    return fetch_one<true>("cap_snapshot", args, nargs);
    ZX_GUARD_END
}

/* ---- callback setters ----------------------------------------------------------- */

namespace {

struct Setter {
    const char *name; // "cap_set_callback_on_error"
    Event event;
    Desc *desc;        // the C callback type
    const char *ctext; // "zelox_cap_err_f"
    void (*lib)(zelox_dev_t *, void *);
    void *bridge;
};

void lib_set_frdy(zelox_dev_t *d, void *cb) {
    zelox_cap_set_callback_on_frame_ready(d, reinterpret_cast<zelox_cap_frdy_f>(cb));
}
void lib_set_err(zelox_dev_t *d, void *cb) {
    zelox_cap_set_callback_on_error(d, reinterpret_cast<zelox_cap_err_f>(cb));
}

const Setter k_frdy_setter{"cap_set_callback_on_frame_ready",
                           k_frdy,
                           &D_cap_frdy_f,
                           "zelox_cap_frdy_f",
                           lib_set_frdy,
                           reinterpret_cast<void *>(&py_zelox_cap_frdy_cb)};
const Setter k_err_setter{"cap_set_callback_on_error", k_err,       &D_cap_err_f,
                          "zelox_cap_err_f",           lib_set_err, reinterpret_cast<void *>(&py_zelox_cap_err_cb)};

/* The device of either variant: a record (never None) that holds an open
 * device, held (and pinned) by the caller's frame until the call returns. */
bool setter_dev(Frame &f, PyObject *o, zelox_dev_t **out) {
    ADevOpen<true>::C dev;
    if (!ADevOpen<true>::conv(f, 1, o, dev) || !f.records_live()) return false;
    *out = static_cast<zelox_dev_t *>(std::get<0>(dev));
    return true;
}

PyObject *overload_error(const Setter &s) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Wrong number or type of arguments for overloaded function '%s'.\n"
                  "  Possible C/C++ prototypes are:\n"
                  "    py_zelox_%s(zelox_dev_t *,PyObject *)\n"
                  "    zelox_%s(zelox_dev_t *,%s)\n",
                  s.name, s.name, s.name, s.ctext);
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject *msg = PyUnicode_FromFormat("%S\nAdditional information:\n%s", v ? v : Py_None, text);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        if (!msg) return nullptr;
        PyErr_SetObject(PyExc_TypeError, msg);
        Py_DECREF(msg);
        return nullptr;
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, text);
    return nullptr;
}

PyObject *set_callback(const Setter &s, PyObject *args) {
    PyObject *o[2];
    if (!unpack(s.name, args, 0, 2, o)) return overload_error(s);
    if (PyTuple_GET_SIZE(args) != 2) return overload_error(s);

    void *cfn = nullptr;
    Ref held;
    Frame f(s.name);
    if (resolve(o[1], s.desc, &cfn, held)) {
        // C variant: None or a C callback pointer; its errors are returned as they are.
        zelox_dev_t *d;
        if (!setter_dev(f, o[0], &d)) return nullptr;
        {
            NoGil g;
            s.lib(d, cfn);
        }
        Py_RETURN_NONE;
    }

    // Python variant.
    zelox_dev_t *d;
    if (!setter_dev(f, o[0], &d)) return overload_error(s);
    if (!PyCallable_Check(o[1])) {
        PyErr_SetString(PyExc_TypeError, "Need a callable object!");
        return overload_error(s);
    }
    DevState &st = states()[d];
    Py_INCREF(o[1]);
    // The module owns its reference; a foreign member value is left alone.
    // The callable replaced is released last: its finaliser can run Python
    // code that registers again, which must find this registration complete.
    Ref replaced(st.cb[s.event]);
    st.cb[s.event] = o[1];
    (s.event == k_frdy ? d->user_data0 : d->user_data1) = o[1];
    {
        NoGil g;
        s.lib(d, s.bridge);
    }
    Py_RETURN_NONE;
}

} // namespace

PyObject *fn_cap_set_callback_on_frame_ready(PyObject *, PyObject *args) noexcept {
    ZX_GUARD_BEGIN
    return set_callback(k_frdy_setter, args);
    ZX_GUARD_END
}

PyObject *fn_cap_set_callback_on_error(PyObject *, PyObject *args) noexcept {
    ZX_GUARD_BEGIN
    return set_callback(k_err_setter, args);
    ZX_GUARD_END
}

/* ---- records the library fills with its own addresses ------------------------------ */

PyObject *fn_dev_get_info(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "dev_get_info";
    using AInfo = ARec<D_dev_info_t, "zelox_dev_info_t *">;
    PyObject *o[2];
    if (!unpack(fn, args, nargs, 2, 2, o)) return nullptr;
    Frame f(fn);
    ADevOpen<>::C dev;
    AInfo::C info;
    if (!ADevOpen<>::conv(f, 1, o[0], dev) || !AInfo::conv(f, 2, o[1], info)) return nullptr;
    if (!f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    zelox_dev_info_t *r;
    {
        NoGil g;
        r = zelox_dev_get_info(d, static_cast<zelox_dev_info_t *>(std::get<0>(info)));
    }
    if (!r) Py_RETURN_NONE;
    // The record now holds addresses of the device's memory and of the
    // handle's texts: cleared when the device closes and when the handle is freed.
    Ref held;
    void *addr;
    const bool named = resolve(o[1], &D_dev_info_t, &addr, held) && held;
    if (named) hold(d, held.get(), true, r->calib.freq_list);
    // The caller's record: refused with it once it is freed.
    return ptr_result(r, &D_dev_info_t, false, named && addr == r ? view_root(held.ptr()) : nullptr);
    ZX_GUARD_END
}

PyObject *fn_cap_config_get(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "cap_config_get";
    using ACfg = ARec<D_cap_cfg_t, "zelox_cap_cfg_t *">;
    PyObject *o[2];
    if (!unpack(fn, args, nargs, 2, 2, o)) return nullptr;
    Frame f(fn);
    ADevOpen<>::C dev;
    ACfg::C cfg;
    if (!ADevOpen<>::conv(f, 1, o[0], dev) || !ACfg::conv(f, 2, o[1], cfg)) return nullptr;
    if (!f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    auto *c = static_cast<zelox_cap_cfg_t *>(std::get<0>(cfg));
    {
        NoGil g;
        zelox_cap_config_get(d, c);
    }
    // The file name is the library's copy, freed when the configuration is
    // replaced or the device closes: cleared in the record then.
    Ref held;
    void *addr;
    if (d && c && resolve(o[1], &D_cap_cfg_t, &addr, held) && held) hold(d, held.get(), false);
    Py_RETURN_NONE;
    ZX_GUARD_END
}

PyObject *fn_cap_config_set(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "cap_config_set";
    using ACfg = ARec<D_cap_cfg_t, "zelox_cap_cfg_t const *">;
    PyObject *o[2];
    if (!unpack(fn, args, nargs, 2, 2, o)) return nullptr;
    Frame f(fn);
    ADevOpen<>::C dev;
    ACfg::C cfg;
    if (!ADevOpen<>::conv(f, 1, o[0], dev) || !ACfg::conv(f, 2, o[1], cfg)) return nullptr;
    if (!f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    bool ok;
    const char *before = nullptr, *after = nullptr;
    {
        NoGil g;
        if (d) before = library_name(d);
        ok = zelox_cap_config_set(d, static_cast<const zelox_cap_cfg_t *>(std::get<0>(cfg)));
        if (d) after = library_name(d);
    }
    if (before && before != after) clear_holders(d, before, nullptr, false);
    return from_bool(ok);
    ZX_GUARD_END
}

/* ---- the lens switch record ------------------------------------------------------- */

PyObject *fn_lens_calib_config_get(PyObject *, PyObject *arg) noexcept {
    ZX_GUARD_BEGIN
    Frame f("lens_calib_config_get");
    ADev::C dev;
    if (!ADev::conv(f, 1, arg, dev) || !f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    zelox_lens_calib_cfg_t *r;
    {
        NoGil g;
        r = zelox_lens_calib_config_get(d);
    }
    if (!r) Py_RETURN_NONE;
    // The record lives in the device's private record: refused once the device closes.
    PyObject *owner = device_memory(d);
    return owner ? ptr_result(r, &D_lens_calib_cfg, false, owner) : nullptr;
    ZX_GUARD_END
}

} // namespace zx
