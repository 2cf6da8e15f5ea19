/*
 * Hand-written module functions of devices: listing, open and close, the
 * device's URI, register and parameter batches, use-case listing and the
 * lens switch record; the argument tags of the frame-file outputs and the
 * text of the module's guards.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "zx_funcs.h"

namespace zx {

PyObject *guard_error(Err k, const char *fn, int pos, const char *ctext, const char *why) noexcept {
    char msg[400];
    std::snprintf(msg, sizeof msg, "in method '%s', argument %d of type '%s': %s", fn, pos, ctext, why);
    PyErr_SetString(err_class(k), msg);
    return nullptr;
}

/* ---- frame-file outputs ------------------------------------------------------ */

bool AIntOut::conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
    Ref &h = f.hold(pos, "int *");
    if (!resolve(o, &D_int, &std::get<0>(out), h)) {
        arg_error(Err::type, f.fn(), pos, "int *");
        return false;
    }
    if (h && h.ptr()->extent == 0) {
        guard_error(Err::value, f.fn(), pos, "int *", "no room for one int");
        return false;
    }
    return true;
}

bool ANameOut::conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
    if (o == Py_None) {
        std::get<0>(out) = nullptr;
        f.note_room(0);
        return true;
    }
    if (is_ptr(o) && canon(reinterpret_cast<PtrObj *>(o)->desc) == canon(&D_char)) {
        PtrObj *p = reinterpret_cast<PtrObj *>(o);
        if (gone(p) || p->extent < 0) {
            guard_error(Err::type, f.fn(), pos, "char *", "a pointer without a known size");
            return false;
        }
        std::get<0>(out) = static_cast<char *>(p->addr);
        f.note_room(p->extent);
        f.hold_if_ptr(o, pos, "char *");
        return true;
    }
    Py_buffer *v = PyBytes_Check(o) ? nullptr : f.new_view();
    if (!v || PyObject_GetBuffer(o, v, PyBUF_WRITABLE) < 0) {
        if (v) f.drop_last_view();
        arg_error(Err::type, f.fn(), pos, "char *");
        return false;
    }
    std::get<0>(out) = static_cast<char *>(v->buf);
    f.note_room(v->len);
    return true;
}

/* ---- lifetime of handle memory ------------------------------------------------ */

namespace {

/* All guarded by the interpreter lock. */
std::unordered_map<const void *, int> &pins() {
    static auto *m = new std::unordered_map<const void *, int>();
    return *m;
}
/* The generation of the handle that lives at each address; an address
 * without one holds no handle the module knows (none yet, or it was freed). */
std::unordered_map<const void *, uint64_t> &live_handles() {
    static auto *m = new std::unordered_map<const void *, uint64_t>();
    return *m;
}
uint64_t g_last_gen = 0;
std::unordered_set<void *> &free_later() {
    static auto *s = new std::unordered_set<void *>();
    return *s;
}

} // namespace

void dev_pin(void *dev) noexcept {
    try {
        ++pins()[dev];
    } catch (...) {}
}

void dev_unpin(void *dev) noexcept {
    auto it = pins().find(dev);
    if (it == pins().end() || --it->second > 0) return;
    pins().erase(it);
    if (free_later().erase(dev)) std::free(dev);
}

bool dev_pinned(const void *dev) noexcept { return pins().count(dev) != 0; }

bool dev_handle_gen(const void *dev, uint64_t *gen) noexcept {
    *gen = 0;
    // Its memory waits for the calls still using it: gone already.
    if (free_later().count(const_cast<void *>(dev))) return true;
    try {
        auto [it, added] = live_handles().try_emplace(dev, 0);
        if (added) it->second = ++g_last_gen;
        *gen = it->second;
        return true;
    } catch (...) {
        return false;
    }
}

bool dev_handle_gone(const PtrObj *p) noexcept {
    auto it = live_handles().find(p->addr);
    return it == live_handles().end() || it->second != p->gen;
}

void dev_handle_freed(const void *dev) noexcept { live_handles().erase(dev); }

namespace {
std::unordered_set<const void *> &module_handles() {
    static auto *s = new std::unordered_set<const void *>();
    return *s;
}
} // namespace

void dev_module_alloc(const void *dev, bool allocated) noexcept {
    try {
        if (allocated)
            module_handles().insert(dev);
        else
            module_handles().erase(dev);
    } catch (...) {}
}

bool dev_module_owned(const void *dev) noexcept { return module_handles().count(dev) != 0; }

void dev_handle_free(void *dev) noexcept {
    dev_handle_freed(dev);
    dev_texts_freed(dev);
    if (!dev_pinned(dev)) {
        std::free(dev);
        return;
    }
    try {
        free_later().insert(dev);
    } catch (...) {
        // Without room to remember it the memory is kept: never freed under a running call.
    }
}

/* ---- devices ------------------------------------------------------------------ */

namespace {

constexpr int kListMax = 16;

/* A new owned copy of `n` bytes as a record of `d` (freed by delete_ or death). */
PyObject *owned_copy(const void *src, size_t n, Desc *d) noexcept {
    void *mem = std::malloc(n);
    if (!mem) return PyErr_NoMemory();
    std::memcpy(mem, src, n);
    PyObject *r = ptr_result(mem, d, true, nullptr, -1, true);
    if (!r) std::free(mem);
    return r;
}

/* One dev_open or dev_close of a handle at a time, across the module's
 * threads: a second one waits (the interpreter lock released, signal
 * handlers run every 50 ms, as in a fetch) until the first has returned,
 * and then looks at the handle afresh. So the module never decides to free
 * a handle, or clears its alloc_flag, while its own open or close of that
 * handle is still under way in the library on another thread; and a
 * handle that a close freed while an open of it waited is not opened. A
 * thread that parks at the interpreter's exit (zx_core.h) lets go of its
 * turns first: the library calls under them have returned. The turns are
 * known by the thread that holds them, not through the guards on its
 * stack: a thread that the exit ends inside a fetch's callable parks once
 * the unwind has left the frames of the calls it made there. */
class HandleTurn {
public:
    explicit HandleTurn(const void *dev) noexcept : dev_(dev) {
        for (;;) {
            {
                NoGil g;
                std::unique_lock<std::mutex> l(lock());
                if (cv().wait_for(l, std::chrono::milliseconds(50), [dev] { return !busy().count(dev); })) {
                    try {
                        // Known as held before the lock is taken back (where the thread may park).
                        busy().emplace(dev, me());
                        taken_ = true;
                    } catch (...) {}
                    break;
                }
            }
            if (PyErr_CheckSignals() < 0) return;
        }
        if (!taken_) PyErr_NoMemory();
    }
    ~HandleTurn() {
        if (!taken_) return;
        {
            std::lock_guard<std::mutex> l(lock());
            busy().erase(dev_);
        }
        cv().notify_all();
    }
    HandleTurn(const HandleTurn &) = delete;
    HandleTurn &operator=(const HandleTurn &) = delete;
    /* False with the exception set (a signal handler raised). */
    bool taken() const noexcept { return taken_; }

    /* The turns this thread holds are let go: it parks for good at the
     * interpreter's exit, after the library calls under them returned. */
    static void let_go_all() noexcept {
        {
            std::lock_guard<std::mutex> l(lock());
            std::erase_if(busy(), [](const auto &turn) { return turn.second == me(); });
        }
        cv().notify_all();
    }

private:
    /* This thread's token: the address of a thread-local, distinct for every live thread. */
    static const void *me() noexcept {
        static thread_local const char token = 0;
        return &token;
    }
    static std::mutex &lock() {
        static auto *m = new std::mutex;
        return *m;
    }
    static std::condition_variable &cv() {
        static auto *c = new std::condition_variable;
        return *c;
    }
    /* The handles whose turn is taken, with the thread that holds it. */
    static std::unordered_map<const void *, const void *> &busy() {
        static auto *s = new std::unordered_map<const void *, const void *>();
        return *s;
    }
    const void *dev_;
    bool taken_ = false;
};

/* "cannot ... from inside one of its callbacks" */
PyObject *in_callback_error(const char *fn) noexcept {
    PyErr_Format(PyExc_RuntimeError,
                 "%s: the device is fetching frames on this thread (called from one of its callbacks)", fn);
    return nullptr;
}

} // namespace

void handle_turns_let_go() noexcept { HandleTurn::let_go_all(); }

PyObject *fn_dev_list(PyObject *, PyObject *) noexcept {
    ZX_GUARD_BEGIN
    auto *list = static_cast<zelox_dev_t *>(std::calloc(kListMax, sizeof(zelox_dev_t)));
    if (!list) return PyErr_NoMemory();
    int n;
    {
        NoGil g;
        n = zelox_dev_list(list, kListMax);
    }
    if (n > kListMax) n = kListMax;
    PyObject *res = nullptr;
    if (n <= 0) {
        Py_INCREF(Py_None);
        res = Py_None;
    } else if ((res = PyTuple_New(n))) {
        for (int i = 0; i < n; ++i) {
            PyObject *rec = owned_copy(&list[i], sizeof(zelox_dev_t), &D_dev_t);
            if (!rec) {
                Py_CLEAR(res);
                break;
            }
            PyTuple_SET_ITEM(res, i, rec);
        }
    }
    std::free(list);
    return res;
    ZX_GUARD_END
}

PyObject *fn_dev_open(PyObject *, PyObject *arg) noexcept {
    ZX_GUARD_BEGIN
    Frame f("dev_open");
    ADev::C dev;
    if (!ADev::conv(f, 1, arg, dev)) return nullptr;
    if (!f.records_live()) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    if (d && dev_in_fetch(d)) return in_callback_error("dev_open");
    // The default handle (None) is the library's own: no turn is needed.
    std::optional<HandleTurn> turn;
    if (d) {
        turn.emplace(d);
        if (!turn->taken() || !f.records_live()) return nullptr;
    }
    // Only the library's own handles carry alloc_flag: it would free the
    // caller's record at close.
    if (d && !dev_is_open(d) && d->alloc_flag)
        return guard_error(Err::type, "dev_open", 1, "zelox_dev_t *",
                           "alloc_flag is set on a handle the library did not allocate");
    bool was_open = d && dev_is_open(d);
    // A reopen that fails takes back a handle whose alloc_flag is set: the
    // library's own would go back to its pool while objects still name it,
    // and a record this module allocated would be freed under the module. So
    // the flag is cleared for the call, as at dev_close: the module frees a
    // library handle that failed to open again itself, once no call uses it,
    // and one that opened is the library's again.
    bool library_handle = false;
    if (was_open && d->alloc_flag) {
        library_handle = !dev_module_owned(d);
        d->alloc_flag = 0;
    }
    zelox_dev_t *r;
    DevBefore before{};
    {
        NoGil g;
        if (was_open) before = dev_before_close(d);
        r = zelox_dev_open(d);
    }
    // (A reopen that the library refused leaves the handle open and untouched.)
    const bool handle_freed = library_handle && !r && !dev_is_open(d);
    if (library_handle && !handle_freed) d->alloc_flag = 1;
    if (was_open) dev_closed(d, before, handle_freed); // reopening closed it first
    if (handle_freed) dev_handle_free(d);              // every object naming it is refused from now on
    return ptr_result(r, &D_dev_t, false);
    ZX_GUARD_END
}

PyObject *fn_dev_close(PyObject *, PyObject *arg) noexcept {
    ZX_GUARD_BEGIN
    Frame f("dev_close");
    ADev::C dev;
    if (!ADev::conv(f, 1, arg, dev)) return nullptr;
    auto *d = static_cast<zelox_dev_t *>(std::get<0>(dev));
    Ref h;
    void *addr;
    PtrObj *held = d && resolve(arg, &D_dev_t, &addr, h) && addr == d ? h.ptr() : nullptr;
    if (!f.records_live()) return nullptr; // pins the handle while the library closes it
    if (!d) Py_RETURN_NONE;
    if (dev_in_fetch(d)) return in_callback_error("dev_close");
    HandleTurn turn(d);
    if (!turn.taken() || !f.records_live()) return nullptr;
    bool open = dev_is_open(d);
    // A record this module allocated is freed by the module, never by the
    // library, whichever object it is closed through.
    if (open && d->alloc_flag && dev_module_owned(d)) d->alloc_flag = 0;
    // The library would free a handle it allocated while other threads may
    // still be passing it to calls of their own: the module frees it instead,
    // once the last such call has returned.
    bool handle_freed = open && d->alloc_flag;
    if (handle_freed) d->alloc_flag = 0;
    DevBefore before{};
    {
        NoGil g;
        if (open) before = dev_before_close(d);
        zelox_dev_close(d);
    }
    if (open) dev_closed(d, before, handle_freed);
    if (handle_freed) {
        // Every object naming the handle is refused from now on.
        if (held) held->freed = true;
        dev_handle_free(d);
    }
    Py_RETURN_NONE;
    ZX_GUARD_END
}

PyObject *fn_dev_get_uri(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "dev_get_uri";
    constexpr const char *text = "(char *uri_str, int uri_str_len)";
    PyObject *o[2];
    if (!unpack(fn, args, nargs, 2, 2, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    AU64<"(char *uri_str, int uri_str_len)">::C size;
    if (!ADev::conv(f, 1, o[0], dev) || !AU64<"(char *uri_str, int uri_str_len)">::conv(f, 2, o[1], size))
        return nullptr;
    if (!f.records_live()) return nullptr;
    const uint64_t n = std::get<0>(size);
    if (n > INT_MAX) return guard_error(Err::overflow, fn, 2, text, "larger than the largest C int");
    char *buf = static_cast<char *>(std::calloc(static_cast<size_t>(n) + 1, 1));
    if (!buf) return PyErr_NoMemory();
    char *r;
    {
        NoGil g;
        r = zelox_dev_get_uri(static_cast<zelox_dev_t *>(std::get<0>(dev)), buf, static_cast<int>(n));
    }
    PyObject *res = from_cstr(r);
    PyObject *out = res ? from_chars(buf, static_cast<size_t>(n)) : nullptr;
    std::free(buf);
    if (!out) {
        Py_XDECREF(res);
        return nullptr;
    }
    if (res == Py_None) {
        Py_DECREF(res);
        return out;
    }
    PyObject *list = PyList_New(2);
    if (!list) {
        Py_DECREF(res);
        Py_DECREF(out);
        return nullptr;
    }
    PyList_SET_ITEM(list, 0, res);
    PyList_SET_ITEM(list, 1, out);
    return list;
    ZX_GUARD_END
}

/* ---- registers ------------------------------------------------------------------ */

PyObject *fn_reg_batch_read(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "reg_batch_read";
    PyObject *o[4];
    if (!unpack(fn, args, nargs, 4, 4, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    AInt<"zelox_dev_reg_e">::C bank;
    AU32::C first;
    if (!ADev::conv(f, 1, o[0], dev) || !AInt<"zelox_dev_reg_e">::conv(f, 2, o[1], bank) ||
        !AU32::conv(f, 3, o[2], first))
        return nullptr;
    if (!PyLong_Check(o[3])) {
        PyErr_Format(PyExc_TypeError, "Int dimension expected.  '%s' given.", kind_name(o[3]));
        return nullptr;
    }
    int32_t c32;
    if (!long32(o[3], &c32)) return nullptr;
    const uint16_t count = static_cast<uint16_t>(c32); // the camera's count is 16 bits
    if (!f.records_live()) return nullptr;
    void *data;
    PyObject *arr = np::new_array(np::u32, count, &data);
    if (!arr) return nullptr;
    bool ok;
    {
        NoGil g;
        ok = zelox_reg_batch_read(static_cast<zelox_dev_t *>(std::get<0>(dev)),
                                  static_cast<zelox_dev_reg_e>(std::get<0>(bank)), std::get<0>(first),
                                  static_cast<uint32_t *>(data), count);
    }
    if (!ok) np::zero_fill(arr);
    return Py_BuildValue("[NN]", from_bool(ok), arr);
    ZX_GUARD_END
}

PyObject *fn_reg_batch_write(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "reg_batch_write";
    PyObject *o[4];
    if (!unpack(fn, args, nargs, 4, 4, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    AInt<"zelox_dev_reg_e">::C bank;
    AU32::C first;
    AIn1<np::u32, uint32_t>::C vals;
    if (!ADev::conv(f, 1, o[0], dev) || !AInt<"zelox_dev_reg_e">::conv(f, 2, o[1], bank) ||
        !AU32::conv(f, 3, o[2], first) || !AIn1<np::u32, uint32_t>::conv(f, 4, o[3], vals))
        return nullptr;
    if (!f.records_live()) return nullptr;
    const uint16_t count = static_cast<uint16_t>(std::get<1>(vals));
    bool ok;
    {
        NoGil g;
        ok = zelox_reg_batch_write(static_cast<zelox_dev_t *>(std::get<0>(dev)),
                                   static_cast<zelox_dev_reg_e>(std::get<0>(bank)), std::get<0>(first),
                                   std::get<0>(vals), count);
    }
    return from_bool(ok);
    ZX_GUARD_END
}

/* ---- parameters ------------------------------------------------------------------ */

namespace {

struct Items {
    zelox_param_item_t *p = nullptr;
    ~Items() { std::free(p); }
};

static_assert(sizeof(zelox_param_val_u) == 18, "the parameter value crosses as 18 bytes");

} // namespace

PyObject *fn_param_batch_get(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "param_batch_get";
    PyObject *o[2];
    if (!unpack(fn, args, nargs, 2, 2, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    if (!ADev::conv(f, 1, o[0], dev)) return nullptr;
    if (!PySequence_Check(o[1])) {
        PyErr_SetString(PyExc_ValueError, "Expected a sequence");
        return nullptr;
    }
    Py_ssize_t n = PySequence_Size(o[1]);
    if (n < 0) return nullptr;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many parameters for one batch");
        return nullptr;
    }
    Items items;
    items.p = static_cast<zelox_param_item_t *>(
        std::calloc(n ? static_cast<size_t>(n) : 1, sizeof(zelox_param_item_t)));
    if (!items.p) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PySequence_GetItem(o[1], i);
        if (!e) return nullptr;
        Ref hold(e);
        if (!PyNumber_Check(e)) {
            PyErr_SetString(PyExc_ValueError, "Sequence elements must be numbers");
            return nullptr;
        }
        int32_t id;
        if (!long32(e, &id)) return nullptr;
        std::memcpy(&items.p[i].param_id, &id, sizeof id);
    }
    if (!f.records_live()) return nullptr; // an element's conversion may have run Python code
    bool ok;
    {
        NoGil g;
        ok = zelox_param_batch_get(static_cast<zelox_dev_t *>(std::get<0>(dev)), items.p, static_cast<int>(n));
    }
    if (!ok) Py_RETURN_NONE;
    PyObject *res = PyTuple_New(n);
    if (!res) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = owned_copy(&items.p[i].param_val, sizeof(zelox_param_val_u), &D_param_val_u);
        if (!v) {
            Py_DECREF(res);
            return nullptr;
        }
        PyTuple_SET_ITEM(res, i, v);
    }
    return res;
    ZX_GUARD_END
}

PyObject *fn_param_batch_set(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    ZX_GUARD_BEGIN
    constexpr const char *fn = "param_batch_set";
    PyObject *o[2];
    if (!unpack(fn, args, nargs, 2, 2, o)) return nullptr;
    Frame f(fn);
    ADev::C dev;
    if (!ADev::conv(f, 1, o[0], dev)) return nullptr;
    if (!PyDict_Check(o[1])) {
        PyErr_SetString(PyExc_ValueError, "Expected a map (dict)");
        return nullptr;
    }
    const Py_ssize_t n = PyDict_Size(o[1]);
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many parameters for one batch");
        return nullptr;
    }
    Items items;
    items.p = static_cast<zelox_param_item_t *>(
        std::calloc(n ? static_cast<size_t>(n) : 1, sizeof(zelox_param_item_t)));
    if (!items.p) return PyErr_NoMemory();
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (i < n && PyDict_Next(o[1], &pos, &key, &value)) {
        // The key's conversion can run Python code that changes the dict: hold both.
        Ref key_ref(Py_NewRef(key)), value_ref(Py_NewRef(value));
        int32_t id;
        if (!long32(key, &id)) return nullptr;
        void *val;
        Ref held;
        if (!resolve(value, &D_param_val_u, &val, held, false) || !val) {
            PyErr_SetString(PyExc_TypeError, "Dict value should be zelox_param_val_u object");
            return nullptr;
        }
        std::memcpy(&items.p[i].param_id, &id, sizeof id);
        items.p[i].param_val_len = sizeof(zelox_param_val_u);
        std::memcpy(&items.p[i].param_val, val, sizeof(zelox_param_val_u));
        ++i;
    }
    if (!f.records_live()) return nullptr;
    bool ok;
    {
        NoGil g;
        ok = zelox_param_batch_set(static_cast<zelox_dev_t *>(std::get<0>(dev)), items.p, static_cast<int>(i));
    }
    return from_bool(ok);
    ZX_GUARD_END
}

/* ---- use cases and lens switches ------------------------------------------------- */

PyObject *fn_use_case_list(PyObject *, PyObject *arg) noexcept {
    ZX_GUARD_BEGIN
    constexpr int k_block = 4;
    Frame f("use_case_list");
    ADevOpen<>::C dev;
    if (!ADevOpen<>::conv(f, 1, arg, dev) || !f.records_live()) return nullptr;
    zelox_use_case_info_t block[k_block];
    std::memset(block, 0, sizeof block);
    int n;
    {
        NoGil g;
        n = zelox_use_case_list(static_cast<zelox_dev_t *>(std::get<0>(dev)), block, k_block);
    }
    if (n <= 0) Py_RETURN_NONE;
    if (n > k_block) n = k_block;
    PyObject *res = PyTuple_New(n);
    if (!res) return nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject *rec = owned_copy(&block[i], sizeof(zelox_use_case_info_t), &D_use_case_info_t);
        if (!rec) {
            Py_DECREF(res);
            return nullptr;
        }
        PyTuple_SET_ITEM(res, i, rec);
    }
    return res;
    ZX_GUARD_END
}

} // namespace zx
