/*
 * Module functions that need more than a row of tags: the hand-written
 * functions (device listing and lifecycle, register and parameter batches,
 * capture fetches and the callback bridges, use-case listing) and the
 * checks of rows whose arguments must agree with each other before the
 * library may be called with them.
 *
 * The checks are the module's guards for what the library takes on trust,
 * and for a few arguments that it would answer with a bare failure result
 * (a short IR destination, a negative width or use-case index): a refused
 * call raises and never reaches the library. Each check's `doc` says what
 * it refuses, in the row's docstring.
 */
#ifndef ZX_FUNCS_H
#define ZX_FUNCS_H

#include "zx_call.h"

namespace zx {

/* ---- hand-written rows --------------------------------------------------- */

/* Devices (zx_dev.cpp). */
PyObject *fn_dev_list(PyObject *self, PyObject *unused) noexcept;
PyObject *fn_dev_open(PyObject *self, PyObject *arg) noexcept;
PyObject *fn_dev_close(PyObject *self, PyObject *arg) noexcept;
PyObject *fn_dev_get_uri(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_reg_batch_read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_reg_batch_write(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_param_batch_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_param_batch_set(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_use_case_list(PyObject *self, PyObject *arg) noexcept;
PyObject *fn_lens_calib_config_get(PyObject *self, PyObject *arg) noexcept;
PyObject *fn_dev_get_info(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_cap_config_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_cap_config_set(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;

/* Capture (zx_capture.cpp). */
PyObject *fn_cap_get_frames(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_cap_get_frame(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_cap_snapshot(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *fn_cap_set_callback_on_frame_ready(PyObject *self, PyObject *args) noexcept;
PyObject *fn_cap_set_callback_on_error(PyObject *self, PyObject *args) noexcept;

/* The two bridges the library calls for Python callables. */
extern "C" {
void py_zelox_cap_frdy_cb(zelox_dev_t *dev, zelox_frame_t *frame);
bool py_zelox_cap_err_cb(zelox_dev_t *dev, int error, void *arg);
}

/* True while a fetch on `dev` runs on this thread (its callbacks are running):
 * closing, reopening or fetching on that device again is refused. */
bool dev_in_fetch(const void *dev) noexcept;
/* The callables registered for `dev` are released: the library freed the handle. */
void callbacks_forget(const void *dev) noexcept;
/* Objects that point into the device's library memory (the lens switch
 * record, its frequency list) are refused from now on: the device closed. */
void dev_views_expire(const void *dev) noexcept;
/* The owner of a typed pointer read from `record` (the object whose memory
 * it was read from) into `*owner` (borrowed): the open device's library
 * memory when the pointer is one the library put into a record it filled for
 * the device; none when the module does not know whose memory it points
 * into. False with MemoryError. */
bool pointer_owner(PyObject *record, const void *value, PyObject **owner) noexcept;
/* The device closed (its handle freed by the library when `handle_freed`):
 * views expire, the addresses of library memory that the library put into
 * the caller's information and configuration records are cleared, and the
 * callables of a freed handle are released. */
struct DevBefore {
    zelox_dev_info_t info; // the device's information as the library holds it
    const char *name;      // the library's copy of the recording's file name
};
DevBefore dev_before_close(zelox_dev_t *dev) noexcept; // call without the interpreter lock
void dev_closed(const void *dev, const DevBefore &before, bool handle_freed) noexcept;
/* The handle's memory is freed: the information records that still point at
 * its texts (vendor, product, serial) read None from now on. */
void dev_texts_freed(const void *dev) noexcept;
/* The library's copy of the recording's file name (without the interpreter lock). */
const char *library_name(zelox_dev_t *dev) noexcept;

/* ---- argument tags of the frame-file functions --------------------------- */

/* `int *` output: an "int *" object (or the element pointer of a zq_i32_p)
 * with room for one int, or None. */
struct AIntOut {
    static constexpr int width = 1;
    using C = std::tuple<void *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept;
};

/* The format-name output of frame_load_raw: None, a writable buffer or a
 * "char *" object of known size. Never an immutable bytes object, whose
 * characters the library would overwrite. The room is noted for the check. */
struct ANameOut {
    static constexpr int width = 1;
    using C = std::tuple<char *>;
    static bool conv(Frame &f, int pos, PyObject *o, C &out) noexcept;
};

/* ---- checks of rows -------------------------------------------------------- */

/* Point clouds: width and height not negative, the distance image holds
 * width x height values (counted in 64 bits). Positions: dist_len 5,
 * width and height `WPos`, `WPos + 1`. */
template <int WPos>
struct CheckPcl {
    static constexpr const char *doc =
        "a width or height below 0, or a distance array of fewer than width x height values, raises ValueError.";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        const int64_t w = std::get<WPos - 1>(a), h = std::get<WPos>(a);
        if (w < 0) return guard_error(Err::value, f.fn(), WPos, "int", "width below 0"), false;
        if (h < 0) return guard_error(Err::value, f.fn(), WPos + 1, "int", "height below 0"), false;
        if (static_cast<int64_t>(std::get<4>(a)) < w * h)
            return guard_error(Err::value, f.fn(), 4, "(float *dist, int dist_len)",
                               "fewer values than width x height"),
                   false;
        return true;
    }
};

/* 8-bit IR pictures: the library writes one byte per source sample. */
struct CheckIr {
    static constexpr const char *doc = "a count (the output's bytes) below the number of source samples raises "
                                       "ValueError (the library would answer 0).";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        if (std::get<1>(a) < std::get<3>(a))
            return guard_error(Err::value, f.fn(), 1, "(uint8_t *dst, int dst_len)", "fewer bytes than source samples"),
                   false;
        return true;
    }
};

/* Raw sub-frames: the frame information and a source holding the whole
 * frame it names. */
struct CheckRawFrames {
    static constexpr const char *doc =
        "a source shorter than the frame_size of the frame information raises ValueError.";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        const auto *info = static_cast<const zelox_frame_info_t *>(std::get<5>(a));
        uint32_t size;
        std::memcpy(&size, &info->frame_size, sizeof size);
        if (static_cast<int64_t>(std::get<4>(a)) < static_cast<int64_t>(size))
            return guard_error(Err::value, f.fn(), 4, "(uint8_t *src, int src_len)",
                               "shorter than the frame size of the frame information"),
                   false;
        return true;
    }
};

/* Lens file name: 1 <= length <= the name buffer's size. */
struct CheckNameLen {
    static constexpr const char *doc = "a length below 1 or above the name buffer's bytes raises ValueError.";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        const int len = std::get<2>(a);
        if (len < 1 || len > f.room())
            return guard_error(Err::value, f.fn(), 3, "int", "not between 1 and the name buffer's size"), false;
        return true;
    }
};

/* Frame files: width x height (x image count) must not be 0 (the library
 * answers false for it too, before it divides by it). Positions: width 5, height 6, image count 7 when `N`. */
template <bool N>
struct CheckSaveDims {
    static constexpr const char *doc = N ? "a width, height or image count of 0 raises ValueError."
                                         : "a width or height of 0 raises ValueError.";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        // Zero when a factor is: testing the factors cannot overflow.
        bool zero = std::get<4>(a) == 0 || std::get<5>(a) == 0;
        if constexpr (N) zero = zero || std::get<6>(a) == 0;
        if (zero)
            return guard_error(Err::value, f.fn(), 5, "int",
                               N ? "width x height x image count is 0" : "width x height is 0"),
                   false;
        return true;
    }
};

/* frame_load_raw: the name length fits the name output (none: any). */
struct CheckLoadName {
    static constexpr const char *doc =
        "a name size below 0, or above the bytes of the name output when one is given, raises ValueError.";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        const int len = std::get<7>(a);
        if (len < 0) return guard_error(Err::value, f.fn(), 8, "int", "below 0"), false;
        if (std::get<6>(a) && len > f.room())
            return guard_error(Err::value, f.fn(), 8, "int", "larger than the name output"), false;
        return true;
    }
};

/* Filters whose switch reads the argument record refuse None. */
struct CheckFilterArgs {
    static constexpr const char *doc =
        "None as the arguments of a filter that reads them (DEPTH_FILTER, AMP, AUTO_INTG, SYNC_DELAY, "
        "TEMP_MONITOR, HDR, OFFSET, SPORT_MODE, AMBIENT_LIGHT_CALIB, FLYNOISE) raises TypeError.";
    static constexpr bool takes_args(int id) noexcept {
        switch (id) {
        case ZELOX_FILTER_ID_DEPTH_FILTER:
        case ZELOX_FILTER_ID_AMP:
        case ZELOX_FILTER_ID_AUTO_INTG:
        case ZELOX_FILTER_ID_SYNC_DELAY:
        case ZELOX_FILTER_ID_TEMP_MONITOR:
        case ZELOX_FILTER_ID_HDR:
        case ZELOX_FILTER_ID_OFFSET:
        case ZELOX_FILTER_ID_SPORT_MODE:
        case ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB:
        case ZELOX_FILTER_ID_FLYNOISE: return true;
        default: return false;
        }
    }
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        if (!std::get<2>(a) && takes_args(std::get<1>(a)))
            return guard_error(Err::type, f.fn(), 3, "zelox_filter_args_u *", "this filter needs its arguments"), false;
        return true;
    }
};

/* Use-case index: not negative. */
struct CheckIndex {
    static constexpr const char *doc = "an index below 0 raises OverflowError.";
    template <class T>
    static bool ok(Frame &f, const T &a) noexcept {
        if (std::get<1>(a) < 0) return guard_error(Err::overflow, f.fn(), 2, "int", "below 0"), false;
        return true;
    }
};

} // namespace zx

#endif /* ZX_FUNCS_H */
