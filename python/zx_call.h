/*
 * Module functions as declarative rows.
 *
 *   Fn<"cap_seek_frame", &zelox_cap_seek_frame, RInt, ADev, AInt<"int">, AInt<"int">>
 *
 * is one method-table row: its calling kind follows from the number of
 * argument tags (none, one object, or a counted tuple), each tag converts
 * one Python argument into one or more C parameters (a buffer and its
 * length, an array and its count), the C parameter positions of the error
 * texts are summed from the tags' widths, the interpreter lock is released
 * around the one library call, and the result tag builds the Python result
 * with the output arrays appended (several outputs: a None result is
 * replaced by the output, anything else becomes a list).
 *
 * Argument tags: a struct with `width` (C parameters filled), `C` (a tuple
 * of the C values) and `static bool conv(Frame &, int pos, PyObject *, C &)`
 * that sets the exception and returns false on failure.
 */
#ifndef ZX_CALL_H
#define ZX_CALL_H

#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zx_core.h"
#include "zx_numpy.h"

namespace zx {

/* A string usable as a template argument. */
template <size_t N>
struct Str {
    char v[N];
    constexpr Str(const char (&s)[N]) { std::copy_n(s, N, v); }
};

/* A module guard refused an argument that converted: the argument error
 * text of `pos` followed by the reason. Always returns null. */
PyObject *guard_error(Err k, const char *fn, int pos, const char *ctext, const char *why) noexcept;

/* True when the handle holds an open device (the library's private record).
 * Read without the library's gate: the library stores `handler` atomically. */
inline bool dev_is_open(const void *dev) noexcept {
    void *const *h = &static_cast<const zelox_dev_t *>(dev)->handler;
    return __atomic_load_n(h, __ATOMIC_ACQUIRE) != nullptr;
}

/* What one call holds until it returns: buffer views, converted input
 * arrays, output arrays and the record pointer objects whose addresses were
 * taken. Released in every outcome. */
class Frame {
public:
    explicit Frame(const char *fn) noexcept : fn_(fn) {}
    ~Frame() {
        for (int i = 0; i < nviews_; ++i) PyBuffer_Release(&views_[i]);
        for (int i = 0; i < nholds_; ++i)
            if (pinned_[i]) dev_unpin(held(i).ptr()->addr);
        for (int i = 0; i < nholds_; ++i) {
            if (PtrObj *o = mem_pinned_[i]) {
                --o->pins;
                Py_DECREF(o);
            }
        }
        for (int i = 0; i < nholds_; ++i) held(i).~Ref();
        for (int i = 0; i < nouts_; ++i) Py_XDECREF(outs_[i]);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    const char *fn() const noexcept { return fn_; }
    Py_buffer *new_view() noexcept { return nviews_ < max_views ? &views_[nviews_++] : nullptr; }
    void drop_last_view() noexcept { --nviews_; }
    /* A holder for one reference, released when the call ends (a row has at
     * most 11 arguments, each taking at most one). `pos` and `ctext` name the
     * argument in the error of records_live(). */
    Ref &hold(int pos = 0, const char *ctext = nullptr) noexcept {
        static_assert(max_holds >= 12);
        hold_pos_[nholds_] = pos;
        hold_text_[nholds_] = ctext;
        hold_open_[nholds_] = false;
        pinned_[nholds_] = false;
        mem_pinned_[nholds_] = nullptr;
        return *new (&holds_[nholds_++ * sizeof(Ref)]) Ref();
    }
    /* Holds `o` when it is a record pointer object (a "char *" string argument),
     * so that records_live() refuses and pins it like a record. */
    void hold_if_ptr(PyObject *o, int pos, const char *ctext) noexcept {
        if (o && is_ptr(o)) hold(pos, ctext).reset(Py_NewRef(o));
    }
    /* The record of the last hold is a device handle the library uses
     * without testing it: records_live() refuses it unless it is open. */
    void require_open_last() noexcept { hold_open_[nholds_ - 1] = true; }
    /* Converting a later argument can run Python code (`__index__`, a "this"
     * property, `__array__`) that frees a record converted before it, or
     * closes a device. False, with that argument's error set, when a held
     * record's memory is gone or a device that must be open is not. Called
     * right before the library call: it also pins, until the frame ends,
     * the memory of every record the call passes (delete_ refuses to free
     * it meanwhile) and the device handles (whose memory a close or delete_
     * frees only once the last call using it has returned). */
    bool records_live() noexcept {
        for (int i = 0; i < nholds_; ++i) {
            Ref &r = held(i);
            if (!r || !is_ptr(r.get())) continue;
            PtrObj *p = r.ptr();
            if (gone(p)) {
                if (hold_text_[i]) {
                    arg_error_rec(fn_, hold_pos_[i], hold_text_[i], p->desc, true);
                } else {
                    PyErr_Format(PyExc_TypeError, "in method '%s', a record argument was freed during the call", fn_);
                }
                return false;
            }
            if (hold_open_[i] && p->addr && !dev_is_open(p->addr)) {
                guard_error(Err::type, fn_, hold_pos_[i], hold_text_[i], "the device is not open");
                return false;
            }
        }
        for (int i = 0; i < nholds_; ++i) {
            Ref &r = held(i);
            if (!r || !is_ptr(r.get())) continue;
            PtrObj *p = r.ptr();
            if (!pinned_[i] && p->addr && canon(p->desc) == canon(&D_dev_t)) {
                dev_pin(p->addr);
                pinned_[i] = true;
            }
            if (!mem_pinned_[i]) {
                PtrObj *o = mem_owner(p);
                Py_INCREF(o);
                ++o->pins;
                mem_pinned_[i] = o;
            }
        }
        return true;
    }
    void add_out(PyObject *arr) noexcept { outs_[nouts_++] = arr; }
    int nouts() const noexcept { return nouts_; }
    /* Room (bytes) behind the last pointer-only argument that has one (a
     * writable buffer without a length parameter), for a row's checks. */
    void note_room(Py_ssize_t n) noexcept { room_ = n; }
    Py_ssize_t room() const noexcept { return room_; }

    /* Several outputs: appends the outputs to `res` (steals it). */
    PyObject *finish(PyObject *res, bool failed) noexcept {
        if (!res) return nullptr;
        for (int i = 0; i < nouts_; ++i) {
            PyObject *out = outs_[i];
            outs_[i] = nullptr;
            if (failed) np::zero_fill(out);
            if (res == Py_None) {
                Py_DECREF(res);
                res = out;
            } else {
                if (!PyList_Check(res)) {
                    PyObject *list = PyList_New(1);
                    if (!list) {
                        Py_DECREF(res);
                        Py_DECREF(out);
                        return nullptr;
                    }
                    PyList_SET_ITEM(list, 0, res);
                    res = list;
                }
                int rc = PyList_Append(res, out);
                Py_DECREF(out);
                if (rc < 0) {
                    Py_DECREF(res);
                    return nullptr;
                }
            }
        }
        return res;
    }

private:
    static constexpr int max_views = 4, max_holds = 16, max_outs = 4;
    const char *fn_;
    int nviews_ = 0, nholds_ = 0, nouts_ = 0;
    int hold_pos_[max_holds];
    const char *hold_text_[max_holds];
    bool hold_open_[max_holds];
    bool pinned_[max_holds];
    PtrObj *mem_pinned_[max_holds]; // the owner whose pin count this frame raised (strong reference)
    Py_ssize_t room_ = -1;
    Py_buffer views_[max_views];                                // only the first nviews_ are in use
    alignas(Ref) unsigned char holds_[max_holds * sizeof(Ref)]; // only the first nholds_ are made
    Ref &held(int i) noexcept { return *std::launder(reinterpret_cast<Ref *>(&holds_[i * sizeof(Ref)])); }
    PyObject *outs_[max_outs];
};

/* ---- argument tags ------------------------------------------------------- */

/* Checked signed integer (int, int32_t, enumerations, int16_t, int8_t, int64_t). */
template <Str Text, class T = int>
struct AInt {
    static constexpr int width = 1;
    using C = std::tuple<T>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        int64_t v;
        Err k;
        if (!to_i64_range(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v, &k)) {
            arg_error(k, f.fn(), pos, Text.v);
            return false;
        }
        std::get<0>(out) = static_cast<T>(v);
        return true;
    }
};

/* uint8_t, uint16_t, uint32_t: the interpreter's conversion as a 32-bit
 * C long, cut to the parameter's width at the call; no argument text. */
struct AU32 {
    static constexpr int width = 1;
    using C = std::tuple<uint32_t>;
    static bool conv(Frame &, int, PyObject *o, C &out) noexcept {
        int32_t v;
        if (!long32(o, &v)) return false;
        std::get<0>(out) = static_cast<uint32_t>(v);
        return true;
    }
};

/* uint64_t and size_t. */
template <Str Text>
struct AU64 {
    static constexpr int width = 1;
    using C = std::tuple<uint64_t>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Err k;
        if (!to_u64(o, &std::get<0>(out), &k)) {
            arg_error(k, f.fn(), pos, Text.v);
            return false;
        }
        return true;
    }
};

template <Str Text = "float">
struct AF32 {
    static constexpr int width = 1;
    using C = std::tuple<float>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Err k;
        if (!to_f32(o, &std::get<0>(out), &k)) {
            arg_error(k, f.fn(), pos, Text.v);
            return false;
        }
        return true;
    }
};

template <Str Text = "double">
struct AF64 {
    static constexpr int width = 1;
    using C = std::tuple<double>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Err k;
        if (!to_f64(o, &std::get<0>(out), &k)) {
            arg_error(k, f.fn(), pos, Text.v);
            return false;
        }
        return true;
    }
};

template <Str Text = "bool">
struct ABool {
    static constexpr int width = 1;
    using C = std::tuple<bool>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Err k;
        if (!to_bool(o, &std::get<0>(out), &k)) {
            arg_error(k, f.fn(), pos, Text.v);
            return false;
        }
        return true;
    }
};

/* char const * / char *: bytes (its own characters), None or a "char *" object. */
template <Str Text = "char const *">
struct AStr {
    static constexpr int width = 1;
    using C = std::tuple<char *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        if (!to_cstr(o, &std::get<0>(out))) {
            arg_error(Err::type, f.fn(), pos, Text.v);
            return false;
        }
        f.hold_if_ptr(o, pos, Text.v);
        return true;
    }
};

/* String argument the library requires to be non-NULL: None is refused with
 * the argument's TypeError, so the library never receives NULL. */
template <Str Text = "char const *">
struct AStrNotNull {
    static constexpr int width = 1;
    using C = std::tuple<char *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        if (o == Py_None || !to_cstr(o, &std::get<0>(out))) {
            arg_error(Err::type, f.fn(), pos, Text.v);
            return false;
        }
        f.hold_if_ptr(o, pos, Text.v);
        return true;
    }
};

/* Record or pointer of descriptor D; None gives NULL. */
template <Desc &D, Str Text>
struct ARec {
    static constexpr int width = 1;
    using C = std::tuple<void *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        bool freed;
        if (!resolve(o, &D, &std::get<0>(out), f.hold(pos, Text.v), true, false, &freed)) {
            arg_error_rec(f.fn(), pos, Text.v, &D, freed);
            return false;
        }
        return true;
    }
};

/* Record the library requires to be non-NULL: None is refused with the
 * argument's TypeError, so the library never receives NULL. */
template <Desc &D, Str Text>
struct ARecNotNull {
    static constexpr int width = 1;
    using C = std::tuple<void *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        bool freed = false;
        if (o == Py_None || !resolve(o, &D, &std::get<0>(out), f.hold(pos, Text.v), true, false, &freed)) {
            arg_error_rec(f.fn(), pos, Text.v, &D, freed);
            return false;
        }
        return true;
    }
};

using ADev = ARec<D_dev_t, "zelox_dev_t *">;

/* Device for a call that the library makes on the handle's private record
 * without testing it: a handle that is not open is refused (TypeError);
 * None passes NULL, which the library tests, unless `Required`. */
template <bool Required = false>
struct ADevOpen {
    static constexpr int width = 1;
    using C = std::tuple<void *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        if (o == Py_None && Required) {
            arg_error(Err::type, f.fn(), pos, "zelox_dev_t *");
            return false;
        }
        if (!ADev::conv(f, pos, o, out)) return false;
        f.require_open_last();
        void *d = std::get<0>(out);
        if (d && !dev_is_open(d)) {
            guard_error(Err::type, f.fn(), pos, "zelox_dev_t *", "the device is not open");
            return false;
        }
        return true;
    }
};

/* Writable buffer and its byte length cut to 32 bits: "(uint8_t *frame_data, uint32_t frame_dlen)". */
template <Str Text = "(uint8_t *frame_data, uint32_t frame_dlen)">
struct AWBuf {
    static constexpr int width = 2;
    using C = std::tuple<uint8_t *, uint32_t>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Py_buffer *v = f.new_view();
        if (!v || PyObject_GetBuffer(o, v, PyBUF_WRITABLE) < 0) {
            if (v) f.drop_last_view();
            arg_error(Err::type, f.fn(), pos, Text.v);
            return false;
        }
        std::get<0>(out) = static_cast<uint8_t *>(v->buf);
        std::get<1>(out) = static_cast<uint32_t>(static_cast<size_t>(v->len));
        return true;
    }
};

/* Read-only buffer with its length as int: "(uint8_t *src, int src_len)". */
template <Str Text = "(uint8_t *src, int src_len)">
struct ARBuf {
    static constexpr int width = 2;
    using C = std::tuple<uint8_t *, int>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Py_buffer *v = f.new_view();
        if (!v || PyObject_GetBuffer(o, v, PyBUF_ND) < 0) {
            if (v) f.drop_last_view();
            arg_error(Err::type, f.fn(), pos, Text.v);
            return false;
        }
        if (v->len > INT_MAX) {
            arg_error(Err::overflow, f.fn(), pos, Text.v);
            return false;
        }
        std::get<0>(out) = static_cast<uint8_t *>(v->buf);
        std::get<1>(out) = static_cast<int>(v->len);
        return true;
    }
};

/* Writable buffer alone: "(char *name_buf)". The byte length is kept so a
 * row can check a length argument against it. */
template <Str Text = "(char *name_buf)">
struct AWBuf1 {
    static constexpr int width = 1;
    using C = std::tuple<char *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept {
        Py_buffer *v = f.new_view();
        if (!v || PyObject_GetBuffer(o, v, PyBUF_WRITABLE) < 0) {
            if (v) f.drop_last_view();
            arg_error(Err::type, f.fn(), pos, Text.v);
            return false;
        }
        std::get<0>(out) = static_cast<char *>(v->buf);
        f.note_room(v->len);
        return true;
    }
};

/* NumPy output array made from a count: data pointer and count. */
template <int Type, class T>
struct AOut {
    static constexpr int width = 2;
    using C = std::tuple<T *, int>;
    static bool conv(Frame &f, int, PyObject *o, C &out) noexcept {
        void *data;
        PyObject *arr = np::out_array(o, Type, &data, &std::get<1>(out));
        if (!arr) return false;
        f.add_out(arr);
        std::get<0>(out) = static_cast<T *>(data);
        return true;
    }
};

/* NumPy 1-D input array: data pointer and length. */
template <int Type, class T>
struct AIn1 {
    static constexpr int width = 2;
    using C = std::tuple<T *, int>;
    static bool conv(Frame &f, int, PyObject *o, C &out) noexcept {
        void *data;
        int dims[2];
        if (!np::in_array(o, Type, 1, f.hold(), &data, dims)) return false;
        std::get<0>(out) = static_cast<T *>(data);
        std::get<1>(out) = dims[0];
        return true;
    }
};

/* NumPy 2-D input array: data pointer, rows, columns. */
template <int Type, class T>
struct AIn2 {
    static constexpr int width = 3;
    using C = std::tuple<T *, int, int>;
    static bool conv(Frame &f, int, PyObject *o, C &out) noexcept {
        void *data;
        int dims[2];
        if (!np::in_array(o, Type, 2, f.hold(), &data, dims)) return false;
        out = C{static_cast<T *>(data), dims[0], dims[1]};
        return true;
    }
};

/* NumPy 2-D in-place array: data pointer, rows, columns. */
template <int Type, class T>
struct AInplace2 {
    static constexpr int width = 3;
    using C = std::tuple<T *, int, int>;
    static bool conv(Frame &, int, PyObject *o, C &out) noexcept {
        void *data;
        int dims[2];
        if (!np::inplace_array(o, Type, &data, dims)) return false;
        out = C{static_cast<T *>(data), dims[0], dims[1]};
        return true;
    }
};

/* ---- result tags --------------------------------------------------------- */

struct RNone { // void, or a result that is dropped
    template <class V>
    static PyObject *make(V &&) noexcept {
        Py_RETURN_NONE;
    }
    template <class V>
    static bool failed(const V &) noexcept {
        return false;
    }
};
struct RInt {
    static PyObject *make(long long v) noexcept { return PyLong_FromLongLong(v); }
    static bool failed(long long v) noexcept { return v <= 0; }
};
struct RBool {
    static PyObject *make(bool v) noexcept { return from_bool(v); }
    static bool failed(bool v) noexcept { return !v; }
};
struct RStr {
    static PyObject *make(const char *s) noexcept { return from_cstr(s); }
    static bool failed(const char *s) noexcept { return s == nullptr; }
};
/* Record pointer result of descriptor D, non-owned. */
template <Desc &D>
struct RRec {
    static PyObject *make(const void *p) noexcept { return ptr_result(const_cast<void *>(p), &D, false); }
    static bool failed(const void *p) noexcept { return p == nullptr; }
};

/*
 * A result tag with the row's own checks: `Check::ok(Frame &, const tuple
 * of the C arguments &)` runs after every argument converted and before
 * the library call; false (exception set) refuses the call. The C
 * arguments are indexed by their parameter position minus one.
 */
template <class R, class Check>
struct Checked : R {
    using check_t = Check;
};

/* A result tag R whose row's docstring carries one more sentence: what the
 * call form and the tags cannot say. The call itself is R's. */
template <class R, Str Text>
struct Noted : R {};

/* ---- the row ------------------------------------------------------------- */

template <class F>
struct Sig;
template <class Ret, class... P>
struct Sig<Ret (*)(P...)> {
    using ret = Ret;
    using params = std::tuple<P...>;
};

template <Str Name, auto F, class R, class... A>
struct Fn {
    static constexpr int nargs = sizeof...(A);
    static constexpr int flags = nargs == 0 ? METH_NOARGS : nargs == 1 ? METH_O : METH_FASTCALL;
    using S = Sig<decltype(F)>;
    static_assert(std::tuple_size_v<typename S::params> == (0 + ... + A::width),
                  "argument tags fill a different number of C parameters than the function has");

    /* METH_NOARGS and METH_O rows */
    static PyObject *call(PyObject *, PyObject *arg) noexcept {
        ZX_GUARD_BEGIN
        return run(&arg, 1, std::index_sequence_for<A...>{});
        ZX_GUARD_END
    }
    /* tuple rows (METH_FASTCALL) */
    static PyObject *call_fast(PyObject *, PyObject *const *args, Py_ssize_t n) noexcept {
        ZX_GUARD_BEGIN
        return run(args, n, std::index_sequence_for<A...>{});
        ZX_GUARD_END
    }
    /* the row's function, for the method table */
    static PyCFunction row() noexcept {
        if constexpr (nargs > 1)
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&call_fast));
        else
            return &call;
    }

private:
    static constexpr std::array<int, nargs + 1> positions() {
        std::array<int, nargs + 1> pos{};
        int widths[] = {A::width..., 0};
        int p = 1;
        for (int i = 0; i < nargs; ++i) {
            pos[i] = p;
            p += widths[i];
        }
        return pos;
    }

    template <size_t... I>
    static PyObject *run(PyObject *const *args, Py_ssize_t n, std::index_sequence<I...>) {
        [[maybe_unused]] constexpr auto pos = positions();
        PyObject *objs[nargs + 1] = {};
        if constexpr (nargs == 1) {
            objs[0] = args[0];
        } else if constexpr (nargs > 1) {
            if (!unpack(Name.v, args, n, nargs, nargs, objs)) return nullptr;
        } else {
            (void)args;
            (void)n;
        }
        Frame f(Name.v);
        std::tuple<typename A::C...> vals;
        bool ok = (A::conv(f, pos[I], objs[I], std::get<I>(vals)) && ... && true);
        if (!ok || !f.records_live()) return nullptr;
        auto flat = std::tuple_cat(std::get<I>(vals)...);
        return invoke(f, flat, std::make_index_sequence<std::tuple_size_v<decltype(flat)>>{});
    }

    template <class T, size_t... J>
    static PyObject *invoke(Frame &f, T &flat, std::index_sequence<J...>) {
        using P = typename S::params;
        if constexpr (requires { typename R::check_t; }) {
            if (!R::check_t::ok(f, flat)) return nullptr;
        }
        if constexpr (std::is_void_v<typename S::ret>) {
            {
                NoGil g;
                F(static_cast<std::tuple_element_t<J, P>>(std::get<J>(flat))...);
            }
            return f.finish(RNone::make(0), false);
        } else {
            typename S::ret r;
            {
                NoGil g;
                r = F(static_cast<std::tuple_element_t<J, P>>(std::get<J>(flat))...);
            }
            return f.finish(R::make(r), f.nouts() && R::failed(r));
        }
    }
};

} // namespace zx

#endif /* ZX_CALL_H */
