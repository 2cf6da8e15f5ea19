// USB transport backend: finds cameras, opens one with its own libusb
// context and event thread, speaks the camera's command protocol over class
// control requests on endpoint 0, streams the bulk IN pipe with 16 transfers
// in flight and sends data images over the bulk OUT pipe.
#include "usb_ll.h"

#include "zq_bytes.h"
#include "zq_ids.h"
#include "zq_internal.h"
#include "zq_kept.h"
#include "zq_ll_backends.h"

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kNbuf = 16;
constexpr uint32_t kBufCap = 153600;
constexpr int kStatusLen = 60;
constexpr int kRegPiece = 14;
constexpr int kParamPiece = 2;
constexpr int kItemLen = 20;

constexpr uint8_t kReqOut = 0x22; // class request, endpoint recipient, host to device
constexpr uint8_t kReqIn = 0xA2;  // device to host
constexpr uint8_t kCmdStatus = 0xB0;
constexpr uint8_t kCmdDev = 0xC0;
constexpr uint8_t kCmdCap = 0xC2;

constexpr usb_ll_timing_t kDefaultTiming = {8500, 1000, 10, 2000, 200000, 200, 15, 5000, 2000};

// The timing in force. The event thread and every command read it while a
// test may replace it (also with devices open).
zq::KeptSetting<usb_ll_timing_t> g_timing{&kDefaultTiming};

// A caller that reads several fields for one wait takes the record once.
const usb_ll_timing_t &timing() { return g_timing.get(); }

std::atomic<int> g_libusb_level{LIBUSB_LOG_LEVEL_NONE};

std::atomic<void (*)(uint32_t)> g_reopen_try{nullptr};

struct usb_ll_buf_t {
    zelox_ll_dev_t *owner;
    std::atomic<uint8_t> in_flight;
    uint32_t cap;
    uint8_t data[kBufCap];
};

struct cmd_wait_t;

struct usb_ll_priv_t {
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    libusb_transfer *transfers[kNbuf] = {};
    usb_ll_buf_t *bufs[kNbuf] = {};
    bool abandoned[kNbuf] = {}; // never completed after a cancel: not freed
    std::atomic<uint8_t> stopped{1};
    // The capture callback and its pointer; held while the callback runs, so
    // clearing them waits for a delivery in progress.
    pthread_mutex_t cb_mu = PTHREAD_MUTEX_INITIALIZER;
    zelox_ll_cap_evt_f cb = nullptr;
    void *user = nullptr;
    // Orders "resubmit unless stopped" on the event thread against
    // "set stopped, cancel everything" on the caller's thread.
    pthread_mutex_t xfer_mu = PTHREAD_MUTEX_INITIALIZER;
    uint8_t ep_in = 0, ep_out = 0, intf = 0;
    bool claimed = false;
    pthread_t evt_thread{};
    bool evt_started = false;
    int evt_stop = 0; // libusb completion flag; atomic accesses only
    std::atomic<uint8_t> evt_running{0};
    std::atomic<uint8_t> evt_ended{0}; // the loop ended on its own (an error)
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Control and bulk OUT transfers given up while libusb still owned them.
    pthread_mutex_t orphan_mu = PTHREAD_MUTEX_INITIALIZER;
    cmd_wait_t *orphans = nullptr;
};

usb_ll_priv_t *priv_of(zelox_ll_dev_t *ll) { return ll ? static_cast<usb_ll_priv_t *>(ll->priv) : nullptr; }

bool evt_stop_set(usb_ll_priv_t *p) { return __atomic_load_n(&p->evt_stop, __ATOMIC_ACQUIRE) != 0; }

// A command may run: block, context and handle exist, the event thread runs.
bool _usb_ll_ready(usb_ll_priv_t *p) {
    if (!p || !p->ctx || !p->handle || evt_stop_set(p)) return false;
    if (p->evt_ended.load()) {
        ZQ_LOGE("[%s]usb event thread has ended\n");
        return false;
    }
    return true;
}

// Completion flag of one control or bulk OUT transfer. The waiter polls it
// and is also woken at once when it is set. It lives as long as the
// transfer: when the waiter gives up on a transfer that libusb still owns,
// the transfer and its flag become an orphan of the device, freed by its
// late completion or once the device handle is closed.
struct cmd_wait_t {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv;
    bool done = false;
    bool orphaned = false;
    usb_ll_priv_t *owner = nullptr;
    libusb_transfer *xfer = nullptr;
    cmd_wait_t *next_orphan = nullptr;
    bool made = zq_cond_init_monotonic(&cv); // false: the transfer is refused
    cmd_wait_t() = default;
    ~cmd_wait_t() {
        if (made) pthread_cond_destroy(&cv);
    }
    cmd_wait_t(const cmd_wait_t &) = delete;
    cmd_wait_t &operator=(const cmd_wait_t &) = delete;
    bool is_done() {
        zq_locker g(&m);
        return done;
    }
};

// A transfer's wait, or NULL (logged) when it cannot be made.
cmd_wait_t *new_cmd_wait() {
    auto *w = new (std::nothrow) cmd_wait_t;
    if (!w) {
        ZQ_LOGE("[%s]no memory\n");
    } else if (!w->made) {
        ZQ_LOGE("[%s]pthread_cond_init failed\n");
        delete w;
        w = nullptr;
    }
    return w;
}

// Takes w (and its transfer) out of the device's orphans. False when it is
// not there.
bool orphan_unlink(usb_ll_priv_t *p, cmd_wait_t *w) {
    zq_locker g(&p->orphan_mu);
    for (cmd_wait_t **q = &p->orphans; *q; q = &(*q)->next_orphan) {
        if (*q == w) {
            *q = w->next_orphan;
            return true;
        }
    }
    return false;
}

// Frees every orphan. Only once the handle is closed: libusb then holds
// none of their transfers any more.
void orphans_free(usb_ll_priv_t *p) {
    cmd_wait_t *w;
    {
        zq_locker g(&p->orphan_mu);
        w = p->orphans;
        p->orphans = nullptr;
    }
    while (w) {
        cmd_wait_t *n = w->next_orphan;
        libusb_free_transfer(w->xfer);
        delete w;
        w = n;
    }
}

// Completion of control and bulk OUT transfers (event thread).
void LIBUSB_CALL _usb_ll_on_cmd_finish(libusb_transfer *t) {
    ZQ_LOGT("[%s]tx actual_len = %d, status  = %d\n", t->actual_length, int(t->status));
    auto *w = static_cast<cmd_wait_t *>(t->user_data);
    {
        zq_locker g(&w->m);
        w->done = true;
        if (!w->orphaned) {
            pthread_cond_broadcast(&w->cv);
            return;
        }
    }
    // Nobody waits for it any more: the late completion frees it.
    if (orphan_unlink(w->owner, w)) {
        libusb_free_transfer(t);
        delete w;
    }
}

// The waiter is done with transfer t: frees it, unless it never completed,
// in which case it becomes an orphan of the device. False in that case.
bool cmd_release(usb_ll_priv_t *p, libusb_transfer *t, cmd_wait_t *w, bool completed) {
    if (!completed) {
        zq_locker g(&w->m);
        if (!w->done) {
            w->orphaned = true;
            zq_locker o(&p->orphan_mu);
            w->next_orphan = p->orphans;
            p->orphans = w;
            return false;
        }
    }
    libusb_free_transfer(t);
    delete w;
    return true;
}

int _usb_ll_map_status(libusb_transfer *t) {
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: return t->actual_length;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED: return -1;
    case LIBUSB_TRANSFER_TIMED_OUT: return -7;
    case LIBUSB_TRANSFER_STALL: return -9;
    case LIBUSB_TRANSFER_NO_DEVICE: return -4;
    case LIBUSB_TRANSFER_OVERFLOW: return -8;
    default: ZQ_LOGW("[%s]unrecognised status code %d", int(t->status)); return -99;
    }
}

bool evt_thread_down(usb_ll_priv_t *p) { return p->ctx && (!p->evt_running.load() || evt_stop_set(p)); }

// Waits for a transfer's completion flag, polling every poll_ms, for at most
// limit_ms; when the event thread is not running the events are handled here.
bool _usb_ll_wait_cmd(usb_ll_priv_t *p, cmd_wait_t &w, uint32_t limit_ms) {
    const uint64_t end = zq_time_ms() + limit_ms;
    const uint32_t poll_ms = timing().poll_ms;
    const uint32_t step = poll_ms ? poll_ms : 1;
    for (;;) {
        if (evt_thread_down(p)) {
            if (w.is_done()) return true;
            struct timeval tv = {0, long(step) * 1000};
            libusb_handle_events_timeout(p->ctx, &tv);
        } else {
            zq_locker lk(&w.m);
            const struct timespec until = zq_deadline_in_ms(step);
            while (!w.done && pthread_cond_timedwait(&w.cv, lk.mutex(), &until) != ETIMEDOUT) {}
            if (w.done) return true;
        }
        if (zq_time_ms() >= end) return w.is_done();
    }
}

// Waits until pred() holds, polling; when the event thread is not running
// the events are handled here instead, so completions still arrive.
template <class Pred>
bool _usb_ll_wait(usb_ll_priv_t *p, Pred pred, uint32_t limit_ms) {
    const uint64_t end = zq_time_ms() + limit_ms;
    const uint32_t poll_ms = timing().poll_ms;
    const uint32_t step = poll_ms ? poll_ms : 1;
    while (!pred()) {
        if (zq_time_ms() >= end) return pred();
        if (evt_thread_down(p)) {
            struct timeval tv = {0, long(step) * 1000};
            libusb_handle_events_timeout(p->ctx, &tv);
        } else {
            zq_sleep_ms(step);
        }
    }
    return true;
}

// Cancels a transfer and waits for its completion. False: it never
// completed, so it must not be freed.
bool _usb_ll_cancel_wait(usb_ll_priv_t *p, libusb_transfer *t, cmd_wait_t &w) {
    libusb_cancel_transfer(t);
    if (_usb_ll_wait_cmd(p, w, timing().cancel_wait_ms)) return true;
    ZQ_LOGE("[%s]transfer did not complete after cancel, abandoned\n");
    return false;
}

// One control transfer; the bytes moved or a negative error.
int _usb_ll_ctrl(usb_ll_priv_t *p, uint8_t dir, uint8_t req, uint16_t val, void *buf, int len, int timeout) {
    if (!p || !p->handle) {
        ZQ_LOGE("[%s] USB handler Is NULL!\r\n");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (len < 0 || len > 0xFFFF || (len > 0 && !buf)) {
        ZQ_LOGE("[%s]bad command length %d\n", len);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    libusb_transfer *t = libusb_alloc_transfer(0);
    auto *b = static_cast<uint8_t *>(malloc(size_t(8 + len)));
    if (!t || !b) {
        ZQ_LOGE("[%s]no memory\n");
        free(b);
        if (t) libusb_free_transfer(t);
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_control_setup(b, dir ? kReqOut : kReqIn, req, val, 0, uint16_t(len));
    if (dir && len) memcpy(b + 8, buf, size_t(len));
    cmd_wait_t *w = new_cmd_wait();
    if (!w) {
        free(b);
        libusb_free_transfer(t);
        return LIBUSB_ERROR_NO_MEM;
    }
    w->owner = p;
    w->xfer = t;
    libusb_fill_control_transfer(t, p->handle, b, _usb_ll_on_cmd_finish, w, unsigned(timeout < 0 ? 0 : timeout));
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int r = libusb_submit_transfer(t);
    if (r < 0) {
        ZQ_LOGE("[%s]libusb_submit_transfer failed: r = %d (%s)\n", r, libusb_error_name(r));
        libusb_free_transfer(t);
        delete w;
        return r;
    }
    const usb_ll_timing_t &tm = timing();
    uint32_t limit = std::max<uint32_t>(tm.poll_limit_ms, uint32_t(timeout < 0 ? 0 : timeout) + 10 * tm.poll_ms);
    int res;
    bool completed = true;
    if (_usb_ll_wait_cmd(p, *w, limit)) {
        if (!dir && t->actual_length > 0)
            memcpy(buf, libusb_control_transfer_get_data(t), size_t(std::min(t->actual_length, len)));
        res = _usb_ll_map_status(t);
    } else {
        ZQ_LOGD("[%s]control transfer timeout !\n");
        res = -7;
        completed = _usb_ll_cancel_wait(p, t, *w);
    }
    cmd_release(p, t, w, completed); // an orphan while libusb still owns it
    return res;
}

bool usb_ll_exe_cmd(usb_ll_priv_t *p, uint8_t dir, uint8_t req, uint16_t val, void *buf, int len, int timeout) {
    int r = _usb_ll_ctrl(p, dir, req, val, buf, len, timeout);
    if (r == len) return true;
    ZQ_LOGE("[%s]exe usb cmd failed: %s\n", libusb_error_name(r));
    return false;
}

// Reads the status reply and checks that it echoes the expected command.
bool usb_ll_check_last_cmd(usb_ll_priv_t *p, uint8_t req, uint16_t val) {
    const uint64_t busy_end = zq_time_ms() + timing().busy_limit_ms;
    for (;;) {
        uint8_t st[kStatusLen] = {};
        if (!usb_ll_exe_cmd(p, 0, kCmdStatus, 0, st, kStatusLen, int(timing().cmd_timeout_ms))) return false;
        if (st[1] == req && st[2] == uint8_t(val)) {
            if (st[0] == 0xFF) {
                st[kStatusLen - 1] = 0; // the camera's text may lack its end
                ZQ_LOGE("[%s]%s\n", reinterpret_cast<const char *>(st + 3));
                return false;
            }
            if (st[0] == 0xFE) {
                if (zq_time_ms() >= busy_end) {
                    ZQ_LOGE("[%s]device stays busy (t=0x%x,v=0x%x)\n", req, val);
                    return false;
                }
                continue;
            }
            return true;
        }
        ZQ_LOGW("[%s] last cmd (t=0x%x,v=0x%x) is not as expect(t=0x%x,v=0x%x)\r\n", st[1], st[2], req, val);
        return false;
    }
}

// A command followed by its status check.
bool _usb_ll_cmd_out(usb_ll_priv_t *p, uint8_t req, uint16_t val, const void *buf, int len, int timeout) {
    return usb_ll_exe_cmd(p, 1, req, val, const_cast<void *>(buf), len, timeout) && usb_ll_check_last_cmd(p, req, val);
}

uint32_t count_in_flight(usb_ll_priv_t *p) {
    uint32_t n = 0;
    for (int i = 0; i < kNbuf; ++i)
        if (p->bufs[i] && p->bufs[i]->in_flight.load()) ++n;
    return n;
}

// Stops streaming: no transfer is resubmitted, all are cancelled, and once
// this returns no completion reaches the capture callback any more.
void _usb_ll_quiesce(usb_ll_priv_t *p) {
    {
        zq_locker g(&p->xfer_mu);
        p->stopped.store(1);
        for (int i = 0; i < kNbuf; ++i) {
            if (!p->transfers[i] || !p->handle) continue;
            int r = libusb_cancel_transfer(p->transfers[i]); // not found is harmless
            if (p->bufs[i]->in_flight.load()) ZQ_LOGT("[%s]trans[%d] cancel: status=%d\n", i, r);
        }
    }
    if (p->ctx && !_usb_ll_wait(
                      p, [&] { return count_in_flight(p) == 0; }, timing().cancel_wait_ms)) {
        ZQ_LOGE("[%s]%u transfers still in flight after cancel\n", count_in_flight(p));
        for (int i = 0; i < kNbuf; ++i)
            if (p->bufs[i] && p->bufs[i]->in_flight.load()) p->abandoned[i] = true;
    }
    zq_locker g(&p->cb_mu);
    p->cb = nullptr;
    p->user = nullptr;
}

// Completion of the stream's bulk IN transfers (event thread).
void LIBUSB_CALL on_usb_trans_event(libusb_transfer *t) {
    auto *b = static_cast<usb_ll_buf_t *>(t->user_data);
    zelox_ll_dev_t *ll = b->owner;
    usb_ll_priv_t *p = priv_of(ll);
    int idx = int(libusb_transfer_get_stream_id(t));
    ZQ_LOGT("[%s]trans[%d]: txlen=%d, status = %d\n", idx, t->actual_length, int(t->status));
    int evt = 0;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: break;
    case LIBUSB_TRANSFER_CANCELLED: ZQ_LOGT("[%s]trans[%d] cancelled (last_tx=%d)\n", idx, t->actual_length); break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        ZQ_LOGD("[%s]trans[%d] timeout (last_tx=%d)\n", idx, t->actual_length);
        evt = ZELOX_ERR_CAP_TIMEOUT;
        break;
    case LIBUSB_TRANSFER_STALL:
        ZQ_LOGW("[%s]trans[%d] stall (last_tx=%d)\n", idx, t->actual_length);
        evt = ZELOX_ERR_CAP_STALL;
        if (libusb_clear_halt(p->handle, p->ep_in) != 0) ZQ_LOGE("[%s] Clear halt failed on EP: %0x!\r\n", p->ep_in);
        break;
    default:
        ZQ_LOGW("[%s]trans[%d] error (%d) (last_tx=%d)\n", idx, int(t->status), t->actual_length);
        evt = ZELOX_ERR_CAP_UNKNOWN;
        break;
    }
    {
        zq_locker g(&p->cb_mu);
        if (p->cb) p->cb(ll, evt, b->data, uint32_t(t->actual_length < 0 ? 0 : t->actual_length), p->user);
    }
    bool lost = false;
    {
        zq_locker g(&p->xfer_mu);
        if (!p->stopped.load()) {
            t->timeout = timing().bulk_timeout_ms;
            ZQ_LOGT("[%s]trans[%d] issue: size=%d \n", idx, t->length);
            int r = libusb_submit_transfer(t);
            if (r == 0) return; // still in flight
            ZQ_LOGE("[%s]Unable to submit URB. libusb error code: %d\n", r);
            lost = true;
        }
    }
    // A transfer that cannot be resubmitted (the camera is gone) is a
    // transfer failure too: report it, or a stream whose transfers all end
    // this way would fall silent. The transfer still counts as in flight
    // here, so stop and close wait for this report before they go on.
    if (lost) {
        zq_locker g(&p->cb_mu);
        if (p->cb) p->cb(ll, ZELOX_ERR_CAP_UNKNOWN, b->data, 0, p->user);
    }
    b->in_flight.store(0);
}

void *_usb_ll_evt_thread(void *arg) {
    auto *ll = static_cast<zelox_ll_dev_t *>(arg);
    usb_ll_priv_t *p = priv_of(ll);
    ZQ_LOGD("[%s]enter\n");
    p->evt_running.store(1);
    zq_log(nullptr, LOG_LEVEL_DEBUG, "DBG", "[%s]Enter ll event loop...\n", "_ll_event_loop");
    bool ended_on_error = false;
    while (!evt_stop_set(p)) {
        struct timeval tv = {0, long(timing().evt_slice_us)};
        int r = libusb_handle_events_timeout_completed(p->ctx, &tv, &p->evt_stop);
        if (r == 0) continue;
        if (r == LIBUSB_ERROR_INTERRUPTED) {
            ZQ_LOGD("[%s]libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n");
            continue;
        }
        if (r == LIBUSB_ERROR_TIMEOUT) {
            ZQ_LOGW("[%s]libusb_handle_events timeout \n");
            ended_on_error = true;
            break;
        }
        ZQ_LOGE("[%s]libusb reports error: %s\n", libusb_error_name(r));
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW) continue;
        ended_on_error = true;
        break;
    }
    if (ended_on_error) p->evt_ended.store(1);
    p->evt_running.store(0);
    zq_log(nullptr, LOG_LEVEL_DEBUG, "DBG", "[%s]Exit ll event loop...\n", "_ll_event_loop");
    ZQ_LOGD("[%s]exit\n");
    return nullptr;
}

void _usb_ll_dev_priv_alloc(zelox_ll_dev_t *ll, usb_ll_priv_t *p) {
    for (int i = 0; i < kNbuf; ++i) {
        p->transfers[i] = libusb_alloc_transfer(0);
        void *mem = calloc(1, sizeof(usb_ll_buf_t));
        if (!p->transfers[i] || !mem) {
            ZQ_LOGE("[%s]malloc failed!\n");
            zq_die_nomem(__func__, -1);
        }
        p->bufs[i] = new (mem) usb_ll_buf_t;
        p->bufs[i]->owner = ll;
        p->bufs[i]->in_flight.store(0);
        p->bufs[i]->cap = kBufCap;
    }
}

void _usb_ll_dev_priv_free(zelox_ll_dev_t *ll) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) return;
    for (int i = 0; i < kNbuf; ++i) {
        if (p->abandoned[i]) continue; // libusb may still own it
        if (p->transfers[i]) libusb_free_transfer(p->transfers[i]);
        if (p->bufs[i]) {
            p->bufs[i]->~usb_ll_buf_t();
            free(p->bufs[i]);
        }
    }
    pthread_mutex_destroy(&p->mutex);
    p->~usb_ll_priv_t();
    free(p);
    ll->priv = nullptr;
}

// Interface choice: the first interface with exactly one alternate setting
// and exactly two endpoints of opposite directions. With p NULL it only
// reports whether one exists.
bool _parse_usb_dev_desc(libusb_device *dev, usb_ll_priv_t *p) {
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &cfg) != 0 || !cfg) return false;
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
        const libusb_interface &itf = cfg->interface[i];
        if (itf.num_altsetting != 1 || itf.altsetting[0].bNumEndpoints != 2) continue;
        uint8_t e0 = itf.altsetting[0].endpoint[0].bEndpointAddress;
        uint8_t e1 = itf.altsetting[0].endpoint[1].bEndpointAddress;
        if (!((e0 ^ e1) & 0x80)) {
            ZQ_LOGD("[%s] skip interface with two endpoints of the same direction\n");
            continue;
        }
        found = true;
        if (p) {
            p->ep_in = (e0 & 0x80) ? e0 : e1;
            p->ep_out = (e0 & 0x80) ? e1 : e0;
            p->intf = itf.altsetting[0].bInterfaceNumber;
            ZQ_LOGT("[%s] ZQU dev: ep_din=%x, ep_dout=%x, inf_idx=%u\n", p->ep_in, p->ep_out, unsigned(p->intf));
        }
    }
    libusb_free_config_descriptor(cfg);
    return found;
}

bool is_camera(const libusb_device_descriptor &d) { return d.idVendor == ZQ_USB_VID && d.idProduct == ZQ_USB_PID; }

// Releases the handle, context and event thread but keeps the per-device
// block (and its mutex), so that a reset can reopen in place. With
// `keep_ctx` the context is not ended but handed to the caller.
libusb_context *_usb_ll_dev_shutdown(usb_ll_priv_t *p, bool keep_ctx = false) {
    if (p->handle) _usb_ll_quiesce(p);
    if (p->evt_started) {
        if (!evt_stop_set(p)) ZQ_LOGD("[%s]stop evt thread...\n");
        __atomic_store_n(&p->evt_stop, 1, __ATOMIC_RELEASE);
        if (p->ctx) libusb_interrupt_event_handler(p->ctx);
        pthread_join(p->evt_thread, nullptr);
        p->evt_started = false;
    }
    if (p->handle) {
        if (p->claimed) libusb_release_interface(p->handle, p->intf);
        p->claimed = false;
        libusb_close(p->handle);
        p->handle = nullptr;
    }
    orphans_free(p);
    libusb_context *kept = nullptr;
    if (p->ctx) {
        if (keep_ctx)
            kept = p->ctx;
        else
            libusb_exit(p->ctx);
        p->ctx = nullptr;
    }
    return kept;
}

// Finds and opens the camera. `reopen`: after a USB reset, with the block
// kept and any address on the record's bus and port accepted.
zelox_ll_dev_t *_usb_ll_dev_open(zelox_ll_dev_t *ll, bool reopen) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) {
        void *mem = ZQ_XCALLOC(1, sizeof(usb_ll_priv_t), -2);
        p = new (mem) usb_ll_priv_t;
        ll->priv = p;
        _usb_ll_dev_priv_alloc(ll, p);
    }
    auto fail = [&]() -> zelox_ll_dev_t * {
        if (p->ctx) libusb_exit(p->ctx);
        p->ctx = nullptr;
        if (!reopen) _usb_ll_dev_priv_free(ll);
        return nullptr;
    };
    if (!p->ctx) {
        ZQ_LOGD("[%s] create usb context\n");
        int r = libusb_init(&p->ctx);
        if (r != 0) {
            ZQ_LOGE("[%s] create usb context failed: %s\n", libusb_error_name(r));
            p->ctx = nullptr;
            return fail();
        }
        libusb_set_option(p->ctx, LIBUSB_OPTION_LOG_LEVEL, g_libusb_level.load());
    }
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(p->ctx, &list);
    if (n < 0) {
        ZQ_LOGE("[%s]  enum libusb device failed: %d \n", int(n));
        return fail();
    }
    ZQ_LOGT("[%s]  %d usb device found \n", int(n));
    auto &u = ll->if_info.info.usb;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device *dev = list[i];
        int speed = libusb_get_device_speed(dev);
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(dev, &d) != 0) {
            ZQ_LOGE("[%s]  Failed to get device desc of device %d\n", int(i));
            continue;
        }
        uint8_t bus = libusb_get_bus_number(dev), port = libusb_get_port_number(dev);
        uint8_t addr = libusb_get_device_address(dev);
        if (ll->init_flag) {
            ZQ_LOGT("[%s][%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", int(i), d.idVendor, d.idProduct, speed, bus,
                    port, addr);
            if (!is_camera(d) || bus != u.usb_bus_num || port != u.usb_port_num) continue;
            if (!(reopen || u.usb_dev_addr == 255 || addr == u.usb_dev_addr)) continue;
            if (!_parse_usb_dev_desc(dev, p)) continue;
            ZQ_LOGD("[%s]open zelox device @ %03d:%03d:%03d, EP_DIN=%x, EP_DOUT=%x\n", bus, port, addr, p->ep_in,
                    p->ep_out);
            int r = libusb_open(dev, &p->handle);
            if (r == 0) {
                u.usb_speed = uint8_t(speed);
                if (reopen) u.usb_dev_addr = addr; // a reset may change the address
                libusb_free_device_list(list, 1);
                return ll;
            }
            p->handle = nullptr;
            ZQ_LOGE("[%s]failed to open this device: %s\n", libusb_error_name(r));
        } else {
            if (!is_camera(d) || !_parse_usb_dev_desc(dev, p)) continue;
            ZQ_LOGN2("[%s]found zelox device (speed=%d) @ %03d:%03d:%03d, EP_DIN=%x, EP_DOUT=%x\n", speed, bus, port,
                     addr, p->ep_in, p->ep_out);
            if (speed < LIBUSB_SPEED_HIGH)
                ZQ_LOGW("[%s]found zelox device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", speed, bus, port, addr);
            int r = libusb_open(dev, &p->handle);
            if (r == 0) {
                ll->init_flag = 1;
                ll->if_info.type = DEV_IF_USB;
                u.usb_bus_num = bus;
                u.usb_port_num = port;
                u.usb_dev_addr = addr;
                u.usb_speed = uint8_t(speed);
                libusb_free_device_list(list, 1);
                return ll;
            }
            p->handle = nullptr;
            ZQ_LOGN1("[%s]  failed to open this device: %s, try next ...\n", libusb_error_name(r));
        }
    }
    libusb_free_device_list(list, 1);
    return fail();
}

void usb_ll_dev_close(zelox_ll_dev_t *ll);

// Claims the interface and starts the event thread.
zelox_ll_dev_t *usb_ll_dev_open(zelox_ll_dev_t *ll, bool reopen) {
    usb_ll_priv_t *p = priv_of(ll);
    ll->if_info.type = DEV_IF_USB;
    libusb_set_auto_detach_kernel_driver(p->handle, 1);
    int r = libusb_claim_interface(p->handle, p->intf);
    bool ok = r == 0;
    if (!ok) {
        ZQ_LOGE("[%s]libusb_claim_interface %d failed: %s\n", int(p->intf), libusb_error_name(r));
    } else {
        p->claimed = true;
        p->stopped.store(1);
        p->evt_running.store(0);
        p->evt_ended.store(0);
        __atomic_store_n(&p->evt_stop, 0, __ATOMIC_RELEASE);
        if (pthread_create(&p->evt_thread, nullptr, _usb_ll_evt_thread, ll) != 0) {
            ZQ_LOGE("[%s] create evt thread failed\n");
            ok = false;
        } else {
            p->evt_started = true;
        }
    }
    if (ok) {
        ll->ops = &usb_ll_ops;
        return ll;
    }
    if (reopen)
        _usb_ll_dev_shutdown(p);
    else
        usb_ll_dev_close(ll);
    return nullptr;
}

void usb_ll_dev_close(zelox_ll_dev_t *ll) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) {
        ZQ_LOGW("[%s]device no need to closed!\n");
        return;
    }
    {
        zq_locker lk(&p->mutex);
        if (!p->ctx || !p->handle) ZQ_LOGW("[%s]device no need to closed!\n");
        _usb_ll_dev_shutdown(p);
    }
    _usb_ll_dev_priv_free(ll);
}

// ---- the slots ---------------------------------------------------------------------

bool usb_ll_init() { return true; }

void usb_ll_uninit() {}

void usb_ll_set_debug(int level) {
    static const int map[6] = {LIBUSB_LOG_LEVEL_DEBUG,   LIBUSB_LOG_LEVEL_DEBUG, LIBUSB_LOG_LEVEL_INFO,
                               LIBUSB_LOG_LEVEL_WARNING, LIBUSB_LOG_LEVEL_ERROR, LIBUSB_LOG_LEVEL_NONE};
    g_libusb_level.store(level >= 0 && level <= 5 ? map[level] : LIBUSB_LOG_LEVEL_NONE);
}

zelox_ll_dev_t *usb_ll_dev_open_entry(zelox_ll_dev_t *ll) {
    if (!ll) return nullptr;
    if (ll->if_info.type != DEV_IF_USB && ll->if_info.type != DEV_IF_NONE) return nullptr;
    usb_ll_priv_t *p = priv_of(ll);
    if (p && p->handle) return ll; // already open
    if (!_usb_ll_dev_open(ll, false)) return nullptr;
    return usb_ll_dev_open(ll, false);
}

zelox_ll_dev_t *usb_ll_dev_open_by_fd(zelox_ll_dev_t *ll, int fd) {
    (void)fd;
    if (!ll) return nullptr;
    if (!ll->priv) {
        void *mem = ZQ_XCALLOC(1, sizeof(usb_ll_priv_t), -2);
        auto *p = new (mem) usb_ll_priv_t;
        ll->priv = p;
        _usb_ll_dev_priv_alloc(ll, p);
    }
    zelox_ll_dev_t *r = usb_ll_dev_open_entry(ll);
    if (!r && ll->priv && !priv_of(ll)->handle) _usb_ll_dev_priv_free(ll);
    return r;
}

void usb_ll_dev_close_entry(zelox_ll_dev_t *ll) {
    if (ll && ll->if_info.type == DEV_IF_USB) usb_ll_dev_close(ll);
}

int usb_ll_dev_list(zelox_ll_dev_t *list, int capacity) {
    if (!list || capacity <= 0) return 0;
    memset(list, 0, sizeof(zelox_ll_dev_t) * size_t(capacity));
    libusb_context *ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r == 0) libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, g_libusb_level.load());
    libusb_device **devs = nullptr;
    ssize_t n = r == 0 ? libusb_get_device_list(ctx, &devs) : ssize_t(r);
    if (n < 0) {
        ZQ_LOGE("[%s]  enum usb device failed: %d \n", int(n));
        if (ctx) libusb_exit(ctx);
        return 0;
    }
    ZQ_LOGD("[%s]probe zelox device (max=%d) in %d usb device\n", capacity, int(n));
    int filled = 0;
    for (ssize_t i = 0; i < n && filled < capacity; ++i) {
        libusb_device *dev = devs[i];
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(dev, &d) != 0) {
            ZQ_LOGE("[%s]  Failed to get device desc of device %d\n", int(i));
            continue;
        }
        uint8_t bus = libusb_get_bus_number(dev), port = libusb_get_port_number(dev);
        uint8_t addr = libusb_get_device_address(dev);
        ZQ_LOGT("[%s][%02d] %04x:%04x @ %03d:%03d:%03d\n", int(i), d.idVendor, d.idProduct, bus, port, addr);
        if (!is_camera(d) || d.bNumConfigurations < 1 || !_parse_usb_dev_desc(dev, nullptr)) continue;
        zelox_ll_dev_t *rec = &list[filled];
        memset(rec, 0, sizeof *rec);
        rec->init_flag = 1;
        rec->if_info.type = DEV_IF_USB;
        auto &u = rec->if_info.info.usb;
        u.usb_bus_num = bus;
        u.usb_port_num = port;
        u.usb_dev_addr = addr;
        u.usb_speed = uint8_t(libusb_get_device_speed(dev));
        rec->ops = &usb_ll_ops;
        libusb_device_handle *h = nullptr;
        if (libusb_open(dev, &h) != 0) {
            memset(rec, 0, sizeof *rec);
            continue;
        }
        if (libusb_get_string_descriptor_ascii(h, d.iProduct, reinterpret_cast<unsigned char *>(u.product),
                                               sizeof u.product) < 0)
            u.product[0] = 0;
        u.product[sizeof u.product - 1] = 0;
        if (libusb_get_string_descriptor_ascii(h, d.iManufacturer, reinterpret_cast<unsigned char *>(u.vendor),
                                               sizeof u.vendor) < 0)
            u.vendor[0] = 0;
        u.vendor[sizeof u.vendor - 1] = 0;
        libusb_close(h);
        ZQ_LOGD("[%s]  ZELOX device [%s, %s] found @ %03d:%03d:%03d (speed=%d)\n", u.product, u.vendor, bus, port, addr,
                int(u.usb_speed));
        ++filled;
    }
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return filled;
}

bool usb_ll_cmd_exchange(zelox_ll_dev_t *ll, uint8_t dir, uint8_t req, uint16_t val, void *buf, int len, int timeout) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) return false;
    zq_locker lk(&p->mutex);
    if (!_usb_ll_ready(p)) return false;
    if (!usb_ll_exe_cmd(p, 1, req, val, buf, len, timeout) || !usb_ll_check_last_cmd(p, req, val)) return false;
    if (dir) return true;
    return usb_ll_exe_cmd(p, 0, req, val, buf, len, timeout) && usb_ll_check_last_cmd(p, req, val);
}

int usb_ll_tx_data(zelox_ll_dev_t *ll, const void *buf, int len) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) return -4;
    zq_locker lk(&p->mutex);
    if (!_usb_ll_ready(p)) return -4;
    if (len < 0 || (len > 0 && !buf)) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!t) {
        ZQ_LOGE("[%s]no memory\n");
        return 0;
    }
    cmd_wait_t *w = new_cmd_wait();
    if (!w) {
        libusb_free_transfer(t);
        return 0;
    }
    w->owner = p;
    w->xfer = t;
    const usb_ll_timing_t &tm = timing();
    libusb_fill_bulk_transfer(t, p->handle, p->ep_out, static_cast<unsigned char *>(const_cast<void *>(buf)), len,
                              _usb_ll_on_cmd_finish, w, tm.bulk_timeout_ms);
    ZQ_LOGT("[%s]trans[%d] issue: txlen=%d\n", 0, len);
    int r = libusb_submit_transfer(t);
    if (r < 0) {
        ZQ_LOGE("[%s]trans[%d] issue failed\n", 0);
        libusb_free_transfer(t);
        delete w;
        return r;
    }
    int res;
    bool completed = true;
    if (_usb_ll_wait_cmd(p, *w, tm.bulk_timeout_ms + tm.poll_limit_ms)) {
        res = _usb_ll_map_status(t);
    } else {
        ZQ_LOGE("[%s]bulk out transfer did not complete\n");
        res = -7;
        completed = _usb_ll_cancel_wait(p, t, *w);
    }
    cmd_release(p, t, w, completed); // an orphan while libusb still owns it
    return res;
}

void usb_ll_cap_abort(zelox_ll_dev_t *ll) {
    usb_ll_priv_t *p = priv_of(ll);
    if (p) p->stopped.store(1);
}

void usb_ll_cap_wait(zelox_ll_dev_t *, int) {}

// Cancels the stream's transfers, tells the camera to stop streaming and
// waits until no completion reaches the capture callback. The caller holds
// the device mutex.
bool _usb_ll_stop_locked(usb_ll_priv_t *p) {
    {
        zq_locker g(&p->xfer_mu);
        p->stopped.store(1);
        for (int i = 0; i < kNbuf; ++i) {
            int r = libusb_cancel_transfer(p->transfers[i]);
            if (p->bufs[i]->in_flight.load()) ZQ_LOGT("[%s]trans[%d] cancel: status=%d\n", i, r);
        }
    }
    uint8_t one = 0xC2;
    bool ok = _usb_ll_cmd_out(p, kCmdCap, 5, &one, 1, int(timing().cmd_timeout_ms));
    _usb_ll_quiesce(p);
    return ok;
}

bool usb_ll_cap_start(zelox_ll_dev_t *ll, int loop, zelox_ll_cap_evt_f cb, void *arg) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) return false;
    ZQ_LOGD("[%s]Enter: stop status = %d\n", int(p->stopped.load()));
    zq_locker lk(&p->mutex);
    if (!_usb_ll_ready(p)) return false;
    p->stopped.store(0);
    if (libusb_clear_halt(p->handle, p->ep_in) != 0) ZQ_LOGE("[%s] Clear halt failed on EP: %0x!\r\n", p->ep_in);
    {
        zq_locker g(&p->cb_mu);
        p->cb = cb;
        p->user = arg;
    }
    {
        zq_locker g(&p->xfer_mu);
        for (int i = 0; i < kNbuf; ++i) {
            usb_ll_buf_t *b = p->bufs[i];
            if (b->in_flight.load() || p->abandoned[i]) {
                ZQ_LOGW("[%s]trans[%d] still in flight, not issued\n", i);
                continue;
            }
            libusb_transfer *t = p->transfers[i];
            libusb_fill_bulk_transfer(t, p->handle, p->ep_in, b->data, int(b->cap), on_usb_trans_event, b,
                                      timing().bulk_timeout_ms);
            libusb_transfer_set_stream_id(t, uint32_t(i));
            if (libusb_submit_transfer(t) == 0) {
                b->in_flight.store(1);
                ZQ_LOGT("[%s]trans[%d] issue: txlen=%d\n", i, int(b->cap));
            } else {
                ZQ_LOGE("[%s]trans[%d] issue failed\n", i);
            }
        }
    }
    uint8_t lf[4];
    zq::put_le32(lf, uint32_t(loop));
    if (_usb_ll_cmd_out(p, kCmdCap, 4, lf, 4, int(timing().cmd_timeout_ms))) return true;
    ZQ_LOGW("[%s]zelox_ll_cap_start failed\n");
    // The camera may have taken the command though its status was refused
    // or lost: stopped, it cannot stream into the next start's transfers.
    _usb_ll_stop_locked(p);
    return false;
}

bool usb_ll_cap_stop(zelox_ll_dev_t *ll) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) return false;
    ZQ_LOGD("[%s]Enter: stop status = %d\n", int(p->stopped.load()));
    zq_locker lk(&p->mutex);
    if (!_usb_ll_ready(p)) return false;
    return _usb_ll_stop_locked(p);
}

bool usb_ll_dev_reset(zelox_ll_dev_t *ll, uint8_t target) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p) return false;
    zq_locker lk(&p->mutex);
    if (!_usb_ll_ready(p)) return false;
    ZQ_LOGT("[%s]rest device (target=%d)\n", int(target));
    uint8_t tg[4] = {target, 0, 0, 0};
    if (target != DEV_RST_USB) return _usb_ll_cmd_out(p, kCmdDev, 0, tg, 4, int(timing().cmd_timeout_ms));

    const usb_ll_timing_t &tm = timing();
    ZQ_LOGI("[%s]Reset usb if (timeout = %d ms) ...\n", int(tm.reset_tries * tm.reset_wait_ms));
    usb_ll_exe_cmd(p, 1, kCmdDev, 0, tg, 4, int(tm.cmd_timeout_ms));
    // The device goes away and comes back, possibly at a new address on the
    // same bus and port. The block and its mutex stay; other callers wait.
    // Each try looks for it with a new context (a fresh scan of the bus); the
    // old one is ended only after the last try. libusb keeps one udev monitor
    // for the process while any of its contexts exists: ending the only
    // context at every try would close and reopen that monitor while the
    // camera leaves and comes back, and where uevents are emulated
    // (umockdev) an announcement that meets the monitor closing ends the
    // program.
    libusb_context *held = nullptr;
    if (ll->if_info.type == DEV_IF_USB) held = _usb_ll_dev_shutdown(p, true);
    bool reopened = false;
    for (uint32_t i = 0; i < tm.reset_tries && !reopened; ++i) {
        zq_sleep_ms(tm.reset_wait_ms);
        if (void (*hook)(uint32_t) = g_reopen_try.load()) hook(i);
        reopened = _usb_ll_dev_open(ll, true) && usb_ll_dev_open(ll, true);
    }
    if (held) libusb_exit(held);
    if (!reopened) ZQ_LOGW("[%s]reopen device failed!\n");
    ZQ_LOGI("[%s]Reset usb if end. \n");
    return false;
}

// The 7-byte head of a register piece: target, first address (32 bits) and
// the byte count of its n values (16 bits), little-endian.
void reg_piece_head(uint8_t *blk, uint8_t target, uint32_t first, uint32_t n) {
    blk[0] = target;
    zq::put_le32(blk + 1, first);
    zq::put_le16(blk + 5, uint16_t(4 * n));
}

bool usb_ll_reg_write(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals, uint16_t cnt) {
    if (cnt == 0) return true;
    usb_ll_priv_t *p = priv_of(ll);
    if (!p || !vals) return false;
    for (uint32_t done = 0; done < cnt;) {
        uint32_t n = std::min<uint32_t>(kRegPiece, cnt - done);
        uint8_t blk[7 + 4 * kRegPiece];
        reg_piece_head(blk, target, addr + done, n);
        for (uint32_t k = 0; k < n; ++k) zq::put_le32(blk + 7 + 4 * k, vals[done + k]);
        zq_locker lk(&p->mutex);
        if (!_usb_ll_ready(p) || !_usb_ll_cmd_out(p, kCmdCap, 0, blk, int(7 + 4 * n), int(timing().cmd_timeout_ms))) {
            ZQ_LOGE("[%s]write phase failed\n");
            return false;
        }
        done += n;
    }
    return true;
}

bool usb_ll_reg_read(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals, uint16_t cnt) {
    if (cnt == 0) return true;
    usb_ll_priv_t *p = priv_of(ll);
    if (!p || !vals) return false;
    for (uint32_t done = 0; done < cnt;) {
        uint32_t n = std::min<uint32_t>(kRegPiece, cnt - done);
        uint8_t hdr[7];
        reg_piece_head(hdr, target, addr + done, n);
        zq_locker lk(&p->mutex);
        if (!_usb_ll_ready(p) || !_usb_ll_cmd_out(p, kCmdCap, 1, hdr, 7, int(timing().cmd_timeout_ms))) {
            ZQ_LOGE("[%s]write phase failed\n");
            return false;
        }
        uint8_t rd[4 * kRegPiece];
        if (!usb_ll_exe_cmd(p, 0, kCmdCap, 1, rd, int(4 * n), int(timing().cmd_timeout_ms)) ||
            !usb_ll_check_last_cmd(p, kCmdCap, 1)) {
            ZQ_LOGE("[%s]read phase failed\n");
            return false;
        }
        for (uint32_t k = 0; k < n; ++k) vals[done + k] = zq::get_le32(rd + 4 * k);
        done += n;
    }
    return true;
}

bool usb_ll_param_set(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    usb_ll_priv_t *p = priv_of(ll);
    if (!p || !items || cnt <= 0) return false;
    for (int done = 0; done < cnt;) {
        int n = std::min(kParamPiece, cnt - done);
        zq_locker lk(&p->mutex);
        if (!_usb_ll_ready(p) ||
            !_usb_ll_cmd_out(p, kCmdDev, 3, items + done, n * kItemLen, int(timing().cmd_timeout_ms)))
            return false;
        done += n;
    }
    return true;
}

bool usb_ll_param_get(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    if (cnt == 0) return true;
    usb_ll_priv_t *p = priv_of(ll);
    if (!p || !items || cnt < 0) return false;
    for (int i = 0; i < cnt; ++i) memset(reinterpret_cast<uint8_t *>(&items[i]) + 1, 0, kItemLen - 1);
    for (int done = 0; done < cnt;) {
        int n = std::min(kParamPiece, cnt - done);
        int bytes = n * kItemLen;
        zq_locker lk(&p->mutex);
        if (!_usb_ll_ready(p)) return false;
        if (!usb_ll_exe_cmd(p, 1, kCmdDev, 4, items + done, bytes, int(timing().cmd_timeout_ms))) {
            ZQ_LOGE("[%s]write phase failed\n");
            return false;
        }
        if (!usb_ll_check_last_cmd(p, kCmdDev, 4)) return false;
        zelox_ll_param_item_t reply[kParamPiece];
        if (!usb_ll_exe_cmd(p, 0, kCmdDev, 4, reply, bytes, int(timing().cmd_timeout_ms)) ||
            !usb_ll_check_last_cmd(p, kCmdDev, 4)) {
            ZQ_LOGE("[%s]read phase failed\n");
            return false;
        }
        for (int k = 0; k < n; ++k) {
            if (reply[k].id != items[done + k].id) {
                ZQ_LOGE("[%s]reply does not match the request (id %u, got %u)\n", unsigned(items[done + k].id),
                        unsigned(reply[k].id));
                return false;
            }
            if (reply[k].len > sizeof reply[k].value) reply[k].len = sizeof reply[k].value;
            items[done + k] = reply[k];
        }
        done += n;
    }
    return true;
}

} // namespace

usb_ll_timing_t usb_ll_timing_default(void) { return kDefaultTiming; }

const usb_ll_timing_t &usb_ll_timing(void) { return timing(); }

void usb_ll_test_set_timing(const usb_ll_timing_t *t) { g_timing.set(t, __func__); }

void usb_ll_test_set_reopen_try(void (*fn)(uint32_t attempt)) { g_reopen_try = fn; }

usb_ll_timing_t usb_ll_timing_patient(uint32_t ms) {
    usb_ll_timing_t t = kDefaultTiming;
    t.cmd_timeout_ms = std::max(t.cmd_timeout_ms, ms);
    t.poll_limit_ms = std::max(t.poll_limit_ms, ms);
    t.bulk_timeout_ms = std::max(t.bulk_timeout_ms, ms);
    return t;
}

ZELOX_API void zq_priv_usb_patience_set(uint32_t ms) {
    const usb_ll_timing_t t = usb_ll_timing_patient(ms);
    usb_ll_test_set_timing(ms ? &t : nullptr);
}

extern "C" const zelox_ll_ops_t usb_ll_ops = {
    .init = usb_ll_init,
    .uninit = usb_ll_uninit,
    .set_debug = usb_ll_set_debug,
    .dev_open = usb_ll_dev_open_entry,
    .dev_open_by_fd = usb_ll_dev_open_by_fd,
    .dev_close = usb_ll_dev_close_entry,
    .dev_list = usb_ll_dev_list,
    .exe_cmd = usb_ll_cmd_exchange,
    .tx_data = usb_ll_tx_data,
    .cap_abort = usb_ll_cap_abort,
    .cap_wait = usb_ll_cap_wait,
    .cap_start = usb_ll_cap_start,
    .cap_stop = usb_ll_cap_stop,
    .cap_seek = nullptr,
    .dev_reset = usb_ll_dev_reset,
    .reg_write = usb_ll_reg_write,
    .reg_read = usb_ll_reg_read,
    .param_set = usb_ll_param_set,
    .param_get = usb_ll_param_get,
};
