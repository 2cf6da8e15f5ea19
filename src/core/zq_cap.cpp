// Capture engine: configuration, start and stop, the capture-event callback
// on the transport's thread, and the fetch that hands assembled frames to
// the application with its frame-ready and error callbacks.
#include "file_ll.h"
#include "zq_bytes.h"
#include "zq_priv.h"
#include "zq_rec.h"
#include "zq_stream_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint32_t kTimeoutEvtMax = 32;
constexpr uint32_t kStallEvtMax = 16;
constexpr uint32_t kScratchLen = 4194304;
constexpr int kFbStateEverySec = 9;

std::atomic<int64_t> g_fb_last_sec{0};

using locker = zq_locker;

// The fetch check of this thread (zq_priv_fetch_check_set).
thread_local zq_fetch_check_f t_check = nullptr;
thread_local void *t_check_arg = nullptr;

// Wakes every fetch waiting for frames. The frame lock is taken and
// released first: a fetch that looked at the ready count under it before
// the change is then already waiting, and one that looks after sees the
// change. Broadcasting after the release spares the woken fetch from
// blocking at once on the lock still held here (two more thread switches
// and lock syscalls per frame).
void signal_frames(zelox_dev_priv_t *p) {
    { locker g(&p->frame_lock); }
    pthread_cond_broadcast(&p->frame_cond);
}

// Fetch turns. A fetch takes its device's turn before it runs and waits on
// the device's fetch_cv while another fetch holds it. One lock for the turns
// of every device and for what each fetching thread waits for, so that a
// wait that would close a cycle is seen before it begins: a callback of one
// device's fetch that fetches on a second device whose fetch's callback
// fetches on the first (at any length of the chain).
pthread_mutex_t g_turns = PTHREAD_MUTEX_INITIALIZER;

// What a thread waits for: the record whose turn it waits for, or NULL
// (under g_turns). The threads that ever fetched are listed while they
// live: a thread that left a callback by longjmp() keeps its turn, and may
// end before the device is closed.
struct turn_thread_t;
std::unordered_set<const turn_thread_t *> &turn_threads() {
    static auto *s = new std::unordered_set<const turn_thread_t *>;
    return *s;
}
struct turn_thread_t {
    zelox_dev_priv_t *waits_for = nullptr;
    turn_thread_t() {
        locker g(&g_turns);
        try {
            turn_threads().insert(this);
        } catch (const std::bad_alloc &) {
            zq_die_nomem("zelox_cap_get_frames", -3);
        }
    }
    ~turn_thread_t() {
        locker g(&g_turns);
        turn_threads().erase(this);
    }
    turn_thread_t(const turn_thread_t &) = delete;
    turn_thread_t &operator=(const turn_thread_t &) = delete;
};
// Made on the thread's first use of its token, outside every lock of the
// engine (its constructor takes g_turns).
thread_local turn_thread_t t_turn;

// This thread's token for the turns (fetch_owner): the address of its
// turn_thread_t, distinct for every live thread and free to read (a thread
// id would cost a system call per fetch).
uintptr_t thread_token() { return reinterpret_cast<uintptr_t>(&t_turn); }

// Fetches waiting for a start or stop on another thread to end (test hook).
std::atomic<int> g_settling{0};
// Run by a fetch once it has looked at the capture (test hook).
std::atomic<void (*)()> g_after_look{nullptr};
// Run by a snapshot at its steps (test hook).
std::atomic<void (*)(zq::SnapStep)> g_snapshot_step{nullptr};
// Run by a start or a snapshot before it takes ctrl_lock (test hook).
std::atomic<void (*)()> g_before_ctrl{nullptr};
// Run by each delivery pass of a fetch once it is over (test hook).
std::atomic<void (*)(uint32_t)> g_after_delivery{nullptr};

// Stores a capture error. A frame-discard notice never replaces a stored
// error that stops the capture.
void store_err(zelox_dev_priv_t *p, int32_t code, void *arg) {
    locker g(&p->err_lock);
    if (code == ZELOX_ERR_CAP_FRAME_DISCARD && p->cap_err < 0) return;
    p->cap_err = code;
    p->cap_err_arg = arg;
}

// A stored negative error, left stored; 0 when there is none.
int32_t peek_fatal_err(zelox_dev_priv_t *p) {
    locker g(&p->err_lock);
    return p->cap_err < 0 ? p->cap_err : 0;
}

// Takes a stored negative error (and clears it); 0 when there is none.
int32_t take_fatal_err(zelox_dev_priv_t *p) {
    locker g(&p->err_lock);
    int32_t e = p->cap_err;
    if (e >= 0) return 0;
    p->cap_err = 0;
    p->cap_err_arg = nullptr;
    return e;
}

// Whether a frame that an earlier fetch on this capture kept for the next
// waits (only the fetch holding the device's turn looks at it).
bool kept_waits(const zelox_dev_priv_t *p) { return p->kept.set && p->kept.gen == p->fetch_gen.load(); }

// Frames ready for the fetch: those assembled, and a kept one.
uint32_t ready_frames(zelox_dev_priv_t *p) {
    int n = zq_stream_fetch_frames(p->stream, nullptr, 0, UINT32_MAX, nullptr, 1);
    return (n > 0 ? static_cast<uint32_t>(n) : 0u) + (kept_waits(p) ? 1u : 0u);
}

bool rec_on(const zelox_cap_cfg_t &c) {
    return c.fname_replay && (c.en_save_replay || c.en_save_dist_u16 || c.en_save_gray_u16);
}

struct cbs_t {
    zelox_cap_frdy_f frdy;
    zelox_cap_err_f err;
};

cbs_t callbacks(zelox_dev_priv_t *p) {
    locker g(&p->cfg_lock);
    return {p->cap_cfg.on_frame_ready, p->cap_cfg.on_error};
}

// Replaces the configuration; the new file name is copied before the old
// one is freed (the caller may hand back the pointer it got from us).
void replace_cfg(zelox_dev_priv_t *p, const zelox_cap_cfg_t *cfg, uint32_t cache_cnt) {
    char *name = nullptr;
    if (cfg->fname_replay) {
        size_t n = strlen(cfg->fname_replay) + 1;
        name = static_cast<char *>(ZQ_XMALLOC(n, -3));
        memcpy(name, cfg->fname_replay, n);
    }
    locker g(&p->cfg_lock);
    char *old = p->cap_cfg.fname_replay;
    p->cap_cfg = *cfg;
    p->cap_cfg.cache_frames_cnt = cache_cnt;
    p->cap_cfg.fname_replay = name;
    free(old);
}

bool names_equal(const char *a, const char *b) {
    if (!a || !b) return true;
    return strncmp(a, b, 512) == 0;
}

// What a recording needs of the device and control code, handed over at its
// start (the recording calls neither itself).
zqrec::zq_rec_start_t rec_start() { return {zq_path_buf(), zq_param_batch_get_locked}; }

} // namespace

// ---- timing ---------------------------------------------------------------

uint32_t zq_cap_fetch_timeout_ms(uint32_t n, uint32_t fps, uint8_t cap_mode) {
    const zq_core_timing_t *t = zq_core_timing();
    if (cap_mode != 0) return t->fetch_trigger_ms;
    if (fps == 0) fps = 20;
    // No wait is longer than the trigger-mode one, whatever the count: the
    // product is tested against it before it is formed, so it cannot wrap.
    const uint64_t longest = t->fetch_trigger_ms;
    const uint64_t per_frame = static_cast<uint64_t>(t->fetch_per_frame_ms) + t->fetch_period_num / fps;
    if (per_frame != 0 && n > longest / per_frame) return t->fetch_trigger_ms;
    const uint64_t ms = n * per_frame + t->fetch_base_ms;
    return ms > longest ? t->fetch_trigger_ms : static_cast<uint32_t>(ms);
}

// ---- capture event (transport thread) -------------------------------------

namespace {

// Feeds the bytes a transfer received to the assembler; wakes a waiting
// fetch when frames are ready.
void feed(zelox_dev_priv_t *p, const uint8_t *data, uint32_t len) {
    bool ready = false;
    if (data && len > 0) {
        locker g(&p->feed_lock);
        uint32_t off = 0;
        while (off < len) {
            uint32_t chunk = len - off > (1u << 30) ? (1u << 30) : len - off;
            ready = zq_stream_feed_input(p->stream, data + off, static_cast<int>(chunk));
            off += chunk;
        }
    }
    if (ready) signal_frames(p);
}

} // namespace

namespace {

// What every data or transfer event is followed by: the discard notice and
// the periodic state line; events other than data wake a waiting fetch.
void after_event(zelox_dev_priv_t *p, int event) {
    zq_stream_state_t st;
    memset(&st, 0, sizeof(st));
    zq_stream_get_state(p->stream, &st);
    if (st.discard_cnt > p->stream_state.discard_cnt) {
        ZQ_LOGD("[%s]trans discard %d frames\n", static_cast<int>(st.discard_cnt - p->stream_state.discard_cnt));
        p->discard_cnt = st.discard_cnt;
        store_err(p, ZELOX_ERR_CAP_FRAME_DISCARD, reinterpret_cast<void *>(static_cast<uintptr_t>(st.discard_cnt)));
    }
    if (p->dev_mode == 0) {
        int64_t now = static_cast<int64_t>(zq_time_ms() / 1000u);
        int64_t last = g_fb_last_sec.load();
        if (now - last > kFbStateEverySec && g_fb_last_sec.compare_exchange_strong(last, now)) {
            ZQ_LOGD("[%s]FB state: Idx:%d, Total:%d, rdyInBuf=%d, rdyMaxWL=%d\n", static_cast<int>(st.idx),
                    static_cast<int>(st.total), static_cast<int>(st.rdy_in_buf), static_cast<int>(st.rdy_max_wl));
        }
    }
    p->stream_state = st;
    if (event != 0) signal_frames(p);
}

} // namespace

void zq_cap_on_event(zelox_ll_dev_t *ll, int event, const uint8_t *data, uint32_t len, void *arg) {
    (void)arg;
    if (!ll) return;
    zelox_dev_priv_t *p = zq_priv_from_ll(ll);
    // A transfer that timed out or stalled part-way still received bytes of
    // the stream, and the camera does not send them again: they are fed like
    // those of a completed transfer, or the stream would have a hole.
    // Time-outs and stalls end the capture only in a run with no completed
    // transfer between them: a camera that waits now and then (a trigger, a
    // busy bus) goes on however long it streams. An error that ends the
    // capture is stored before the stop is requested: once the capture no
    // longer reads as ongoing, the next fetch finds the error.
    switch (event) {
    case 0:
        p->stall_cnt = 0;
        p->timeout_cnt = 0;
        feed(p, data, len);
        break;
    case ZELOX_ERR_CAP_CANCEL:
        p->cap_stop_req = 1;
        zelox_ll_cap_abort(ll);
        break;
    case ZELOX_ERR_CAP_TIMEOUT: {
        feed(p, data, len);
        bool stopping = p->cap_stop_req != 0;
        uint32_t n = ++p->timeout_cnt;
        if (!stopping && n > kTimeoutEvtMax) {
            ZQ_LOGW("[%s]trans timeout -> stop\n");
            store_err(p, ZELOX_ERR_CAP_TIMEOUT, nullptr);
            p->cap_stop_req = 1;
            zelox_ll_cap_abort(ll);
        }
        break;
    }
    case ZELOX_ERR_CAP_STALL: {
        feed(p, data, len);
        bool stopping = p->cap_stop_req != 0;
        uint32_t n = ++p->stall_cnt;
        if (!stopping && n > kStallEvtMax) {
            ZQ_LOGW("[%s]trans stall -> stop\n");
            store_err(p, ZELOX_ERR_CAP_STALL, nullptr);
            p->cap_stop_req = 1;
            zelox_ll_cap_abort(ll);
        }
        break;
    }
    default:
        if (data && len > 0) {
            // The bytes this transfer received are not used, and whatever
            // the transfers still in flight bring follows a hole.
            locker g(&p->feed_lock);
            zq_stream_feed_gap(p->stream);
        }
        // Only the failure that ends the capture is stored: those of the
        // transfers still in flight (an unplug fails each of them, a stop
        // cancels them) and of a capture already ending or stopped add
        // nothing for the fetches to hand out.
        if (p->cap_stop_req == 0) {
            store_err(p, event, nullptr);
            p->cap_stop_req = 1;
            zelox_ll_cap_abort(ll);
        }
        // A fetch waiting for frames learns of the failure at once.
        signal_frames(p);
        return;
    }

    after_event(p, event);
}

namespace {

// Whole replayed frames, read straight into the assembler's place for them
// (which is the waiting fetch's buffer when one waits): the feed lock is
// held from place() to done(), as for the bytes of one transfer.
// This is the library's one lock taken and released by hand (see
// zq_locker in zq_internal.h): it is held across two callbacks, locked in
// place() and unlocked in done() (or in place() when there is no place),
// which no scope guard can span.
uint8_t *whole_place(zelox_ll_dev_t *ll, const uint8_t *hdr, uint32_t, void *) {
    zelox_dev_priv_t *p = zq_priv_from_ll(ll);
    pthread_mutex_lock(&p->feed_lock);
    uint8_t *at = zq_stream_whole_begin(p->stream, hdr);
    if (!at) pthread_mutex_unlock(&p->feed_lock);
    return at;
}

void whole_done(zelox_ll_dev_t *ll, const uint8_t *, uint32_t, bool ok, void *) {
    zelox_dev_priv_t *p = zq_priv_from_ll(ll);
    const bool ready = zq_stream_whole_end(p->stream, ok);
    pthread_mutex_unlock(&p->feed_lock);
    if (!ok) return; // the transfer-failure event follows
    p->stall_cnt = 0;
    p->timeout_cnt = 0;
    if (ready) signal_frames(p);
    after_event(p, 0);
}

const file_ll_sink_t g_whole_sink = {whole_place, whole_done};

} // namespace

// ---- start and stop -------------------------------------------------------

void zq_cap_drain(zelox_dev_priv_t *p) {
    while (zq_stream_fetch_frames(p->stream, nullptr, 0, 1, nullptr, 0) > 0) {}
}

namespace {

// ---- the capture's states (zq::CapState, zq_priv.h) -----------------------

// A new generation of the capture, under frame_lock, by the thread `me`. A
// fetch whose own callback starts or stops the capture goes along with it.
void advance_gen_locked(zelox_dev_priv_t *p, uintptr_t me) {
    p->cap_gen++;
    if (p->fetch_owner.load() == me) p->fetch_gen = p->cap_gen.load();
}

// A start or stop begins on this thread: the state moves to `to` (starting,
// which begins a new generation, or stopping). Returns the state it left.
zq::CapState cap_begin(zelox_dev_priv_t *p, zq::CapState to) {
    const uintptr_t me = thread_token();
    zq::CapState from;
    {
        locker g(&p->frame_lock);
        from = p->cap_state;
        p->cap_state = to;
        p->cap_mover = me;
        if (to == zq::CapState::starting) advance_gen_locked(p, me);
    }
    pthread_cond_broadcast(&p->frame_cond);
    return from;
}

// The start or stop under way ends in state `to`; a stop that worked ends
// the capture's generation.
void cap_end(zelox_dev_priv_t *p, zq::CapState to, bool stopped) {
    const uintptr_t me = thread_token();
    {
        locker g(&p->frame_lock);
        p->cap_state = to;
        p->cap_mover = 0;
        if (stopped) advance_gen_locked(p, me);
    }
    pthread_cond_broadcast(&p->frame_cond);
}

} // namespace

bool zq_cap_stop_internal(zelox_dev_priv_t *p, bool in_start, bool unowned) {
    ZQ_LOGT("[%s]Enter\n");
    // A restart's stop runs inside its start's state.
    const zq::CapState before = in_start ? zq::CapState::starting : cap_begin(p, zq::CapState::stopping);
    p->cap_stop_req = 1;
    ZQ_LOGD("[%s]issue stop cmd\n");
    bool ok = zelox_ll_cap_stop(&p->ll);
    // Only an answered stop makes the camera stopped; one left unanswered
    // leaves the flag as it was (streaming, or undetermined on a capture
    // that was not running), unless the capture was never the program's.
    if (ok) {
        p->capturing = 0;
    } else if (unowned && p->capturing == 1) {
        p->capturing = 255;
    }
    const bool ends = ok || unowned;
    // Nor is the error that such a capture stored left for a later fetch: it
    // is the call's that started the capture, and logged here.
    if (unowned) {
        if (const int32_t e = take_fatal_err(p))
            ZQ_LOGW("[%s]the library's own capture ended: %s\n", zelox_error_name(e));
    }
    if (!in_start) cap_end(p, ends ? zq::CapState::stopped : before, ends);
    zqrec::_zelox_cap_replay_stop(p);
    zq_cap_drain(p);
    if (p->drv && p->drv->ops && p->drv->ops->on_cap_state) p->drv->ops->on_cap_state(p->drv, 0);
    ZQ_LOGT("[%s]Exit\n");
    return ok;
}

namespace {

// A start under way, from before its stop of the running capture to the
// end of its transport start: it ends running when the start worked, else
// stopped. A start that failed after its stop of the camera failed leaves
// the transport's flag undetermined, so that the next start, stop or close
// sends a stop again. Starts are serialised by ctrl_lock.
class starting {
public:
    explicit starting(zelox_dev_priv_t *p) : p_(p) { cap_begin(p_, zq::CapState::starting); }
    ~starting() {
        if (!worked_ && p_->capturing == 1) p_->capturing = 255;
        cap_end(p_, worked_ ? zq::CapState::running : zq::CapState::stopped, false);
    }
    starting(const starting &) = delete;
    starting &operator=(const starting &) = delete;
    void worked() { worked_ = true; }

private:
    zelox_dev_priv_t *p_;
    bool worked_ = false;
};

} // namespace

namespace zqcap {

bool _zelox_cap_start(zelox_dev_priv_t *p, zelox_dev_t *dev) {
    // A close marks the record before it takes ctrl_lock for its stop: a
    // start that finds the mark may come after that stop, and the camera
    // would stream on once the close returned.
    if (p->closing) {
        ZQ_LOGE("[%s] device is being closed\n");
        return false;
    }
    const zelox_drv_ops_t *ops = p->drv ? p->drv->ops : nullptr;
    starting mark(p);
    if (p->capturing != 0) {
        if (zq_cap_stop_internal(p, true)) p->capturing = 0;
    }
    // The camera's settings are read unless it is known to be in another
    // mode than normal (data upload, for one).
    if (p->dev_mode == DEV_MODE_NORMAL || p->dev_mode == ZQ_DEV_MODE_UNKNOWN) {
        zelox_param_item_t it[6];
        memset(it, 0, sizeof(it));
        it[0].param_id = PARAM_FRAME_RATE;
        it[1].param_id = PARAM_MOD_FREQ;
        it[2].param_id = PARAM_FRAME_FORMAT;
        it[3].param_id = PARAM_DUAL_MOD_FREQ;
        it[4].param_id = PARAM_INTG_TIME;
        it[5].param_id = PARAM_HDR_INTG_TIME;
        if (zq_param_batch_get_locked(p, it, 6)) {
            const uint32_t fps = zq::get_le32(it[0].param_val.raw), f = zq::get_le32(it[1].param_val.raw),
                           fmt = zq::get_le32(it[2].param_val.raw), f0 = zq::get_le32(it[3].param_val.raw),
                           f1 = zq::get_le32(it[3].param_val.raw + 4);
            p->fps = static_cast<int32_t>(fps > INT32_MAX ? INT32_MAX : fps);
            uint32_t intg, intg_hdr;
            if (it[4].param_val_len == 8) {
                intg = zq::get_le32(it[4].param_val.raw);
                intg_hdr = zq::get_le32(it[4].param_val.raw + 4);
                ZQ_LOGT("[%s]intg_time:%d %d\n", static_cast<int>(intg), static_cast<int>(intg_hdr));
            } else {
                intg = zq::get_le16(it[4].param_val.raw);
                intg_hdr = zq::get_le16(it[5].param_val.raw);
            }
            p->intg = intg;
            p->intg_hdr = intg_hdr;
            if (ops && ops->on_update_intg_time) ops->on_update_intg_time(p->drv, intg, intg_hdr != 0 ? 1 : 0);
            p->frame_fmt = fmt & 0x7Fu;
            const uint32_t f7 = fmt & 0x7Fu;
            if (f7 == FRAME_FMT_QI_DUAL_FREQ || f7 == FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ) {
                if (f0 != p->dual_freq[0] || f1 != p->dual_freq[1]) {
                    p->dual_freq[0] = f0;
                    p->dual_freq[1] = f1;
                    if (ops && ops->on_update_mod_freq) ops->on_update_mod_freq(p->drv, f0, f1, 0);
                }
            } else if (f != p->mod_freq) {
                p->mod_freq = f;
                if (ops && ops->on_update_mod_freq) ops->on_update_mod_freq(p->drv, f, 0, 0);
            }
        }
    }
    zq_stream_cfg_t scfg{0};
    zq_stream_get_cfg(p->stream, &scfg);
    if (scfg.max_ready < 2) {
        ZQ_LOGE("[%s] capture buffer not set or size is not correct \n");
        return false;
    }
    ZQ_LOGT("[%s]Enter ... \n");
    p->cap_err_stop = 0;
    {
        locker g(&p->err_lock);
        p->cap_err = 0;
        p->cap_err_arg = nullptr;
    }
    p->cap_stop_req = 0;
    p->timeout_cnt = 0;
    p->stall_cnt = 0;
    p->discard_cnt = 0;
    {
        // Late transfers of the previous capture may still be fed: the
        // reset waits for them, and frames left over are dropped first.
        locker g(&p->feed_lock);
        zq_cap_drain(p);
        zq_stream_reset(p->stream);
        memset(&p->stream_state, 0, sizeof(p->stream_state));
    }
    zqrec::_zelox_cap_replay_start(p, rec_start());
    zq_cap_drain(p);

    ZQ_LOGD("[%s]issue start cmd\n");
    int loop = 0;
    {
        locker g(&p->cfg_lock);
        loop = (p->ll.if_info.type == DEV_IF_FILE && p->cap_cfg.en_fdev_rewind) ? 1 : 0;
    }
    if (!zelox_ll_cap_start(&p->ll, loop, zq_cap_on_event, dev)) {
        // Not capturing: a later fetch returns at once. The transport has
        // stopped its side, but whether the camera answered that stop is
        // not known here (the start may have been taken and its status
        // lost): the next start, stop or close sends the stop again.
        p->cap_stop_req = 1;
        p->capturing = 255;
        zqrec::_zelox_cap_replay_stop(p);
        return false;
    }
    // A recording hands its frames over whole, read in place.
    file_ll_set_sink(&p->ll, &g_whole_sink);
    p->capturing = 1;
    mark.worked();
    if (ops && ops->on_cap_state) ops->on_cap_state(p->drv, 1);
    return true;
}

} // namespace zqcap

// ---- fetch ----------------------------------------------------------------

namespace {

// The error check of the fetch: hands a stored error to the error callback.
// True when delivery must stop. A device closed (from inside a callback, or
// by another thread) gets no further callback. An error that ends the
// capture waits while assembled frames are still ready: they are delivered
// first, and the error comes once none is left.
bool err_check(zelox_dev_priv_t *p, zelox_dev_t *dev, const cbs_t &cb) {
    if (p->closing) return true;
    if (cb.err) {
        int32_t e;
        void *arg;
        {
            locker g(&p->err_lock);
            e = p->cap_err;
            arg = p->cap_err_arg;
        }
        if (e < 0 && ready_frames(p) > 0) e = 0;
        if (e != 0) {
            ZQ_LOGT("[%s]error cb invoke: %s\n", zelox_error_name(e));
            bool keep;
            {
                zq_app_code app;
                keep = cb.err(dev, e, arg);
            }
            {
                // Clear only what was reported; a newer error stays stored.
                locker g(&p->err_lock);
                if (p->cap_err == e && p->cap_err_arg == arg) {
                    p->cap_err = 0;
                    p->cap_err_arg = nullptr;
                }
            }
            if (!keep) {
                ZQ_LOGD("[%s]error cb return false to stop capture\n");
                p->cap_err_stop = 1;
                p->cap_stop_req = 1;
            }
            if (p->closing) return true;
        }
    }
    if (p->cap_err_stop) {
        ZQ_LOGT("[%s]error callback force cap to stop\n");
        return true;
    }
    return false;
}

// The fetch check of a language binding runs application code.
bool run_check(zq_fetch_check_f check, void *arg) {
    zq_app_code app;
    return check(arg);
}

uint64_t mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct scratch_t {
    uint8_t *buf = nullptr;
    ~scratch_t() { zq_big_free(buf, kScratchLen); }
    // The buffer, allocated on first need; NULL (logged) when it cannot be.
    uint8_t *get() {
        if (!buf) {
            buf = static_cast<uint8_t *>(zq_big_alloc(kScratchLen));
            if (!buf) ZQ_LOGE("[%s]malloc failed\n");
        }
        return buf;
    }
};

// What a fetch holds while it runs: its request, and the bookkeeping of the
// frames it took and of its deadline.
struct fetch_t {
    zq_fetch_req_t req;
    std::vector<uint32_t> sizes; // frames that lie whole in buf, in order (the recording)
    uint64_t deadline = 0;
    uint32_t max_ready = 0;  // the frame cache
    uint32_t consumed = 0;   // frames the driver consumed
    uint32_t late = 0;       // of them, past the deadline
    bool gave_up = false;    // more consumed past the deadline than the cache holds
    bool ended = false;      // the batch ended at a frame of another size or format
    bool have_first = false; // `first` holds the header of the batch's first frame
    zq_frame_hdr_t first{};
    fetch_t() { memset(&req, 0, sizeof(req)); }
};

// Whether a frame begins another size or format than the batch's first.
bool other_kind(const zq_frame_hdr_t &a, const zq_frame_hdr_t &b) {
    return a.frame_size != b.frame_size || a.frame_format != b.frame_format || a.width != b.width ||
           a.height != b.height;
}

// Where a frame of a delivery pass goes. A frame the request wants goes to
// the request's position: whole when the room left holds it; else it is
// cut into that room, its prefix covering whatever lay there (the bytes of
// a frame assembled there and then dropped), and the room is used up.
// Such a frame is taken whole into the scratch buffer and its prefix copied
// from there, so that the driver's description and the frame-ready callback
// see all of it; one larger than the scratch buffer is cut straight into
// the room. A frame not wanted, or without a buffer, goes to the scratch
// buffer for the frame-ready callback, or nowhere.
struct place_t {
    fetch_t *f;
    scratch_t *scratch;
    bool wanted;
    bool frdy;
    // Chosen for the frame taken last.
    uint8_t *dst = nullptr; // where its bytes went, lim of them at most
    uint32_t lim = 0;
    bool in_buf = false;  // whole, at the request's position
    bool cut = false;     // its prefix goes to the request's position
    bool nomem = false;   // the scratch buffer could not be had: the pass ends
    bool refused = false; // left ready: it would end the batch (accept)

    bool fits(uint32_t fs) const { return wanted && f->req.pos && fs <= f->req.room; }
    // Whether a frame of fs bytes goes through the scratch buffer.
    bool via_scratch(uint32_t fs) const {
        if (fs > kScratchLen) return false;
        return (wanted && f->req.pos) ? fs > f->req.room : frdy;
    }
    // Whether the driver is offered a frame that lies whole where it went:
    // in buf; for a request of several frames also in the scratch buffer
    // when a frame-ready callback is set. Any other frame is delivered.
    bool offered(bool whole) const {
        return whole && (in_buf || (f->req.requested > 1 && frdy && dst && dst == scratch->buf));
    }
    // Run on the oldest ready frame before it is taken (under the
    // assembler's lock): a frame of another size or format than the batch's
    // first is taken only when the driver will be offered it (it may consume
    // it); else it stays ready for the next fetch and the batch ends here.
    static bool accept(void *arg, const zq_frame_hdr_t *hdr) {
        place_t *pl = static_cast<place_t *>(arg);
        if (!pl->wanted || !pl->f->have_first || !other_kind(pl->f->first, *hdr)) return true;
        const uint32_t fs = hdr->frame_size;
        if (pl->fits(fs) || (pl->frdy && fs <= kScratchLen && pl->scratch->buf)) return true;
        pl->refused = true;
        return false;
    }
    static uint8_t *choose(void *arg, const zq_frame_hdr_t *hdr, uint32_t *lim) {
        place_t *pl = static_cast<place_t *>(arg);
        zq_fetch_req_t *req = &pl->f->req;
        const uint32_t fs = hdr->frame_size;
        pl->dst = nullptr;
        pl->lim = 0;
        pl->in_buf = false;
        pl->cut = pl->wanted && req->pos && fs > req->room;
        if (pl->fits(fs)) {
            pl->dst = req->pos;
            pl->lim = fs;
            pl->in_buf = true;
        } else if (pl->via_scratch(fs)) {
            pl->dst = pl->scratch->get();
            pl->lim = pl->dst ? kScratchLen : 0;
            pl->nomem = !pl->dst;
        } else if (pl->frdy && !pl->cut) {
            ZQ_LOGW("[%s]frame of %u bytes exceeds the scratch buffer, dropped\n", fs);
        }
        if (pl->cut && !pl->dst) {
            if (pl->frdy && !pl->nomem)
                ZQ_LOGW("[%s]frame of %u bytes exceeds the scratch buffer, cut without a frame-ready call\n", fs);
            pl->dst = req->room > 0 ? req->pos : nullptr;
            pl->lim = req->room;
        }
        *lim = pl->lim;
        return pl->dst;
    }
};

// A frame's fate, decided once, as soon as its bytes are whole, before any
// of its effects: delivered (a frame of the request, also one the driver
// made), consumed by the driver, or beyond the count (the frame-ready
// callback's only).
enum class Fate : uint8_t { delivered, consumed, beyond };

// Where a frame lies: data holds it whole (whole), or its first bytes up to
// where buf ends (cut), or data is NULL.
struct frame_at_t {
    uint8_t *data;
    uint32_t fs;
    bool whole, in_buf, cut;
};

uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void frame_ready_call(zelox_dev_t *dev, const zelox_frame_info_t &info, uint8_t *data, const cbs_t &cb) {
    zelox_frame_t fr;
    fr.frame_info = info;
    fr.frame_data = data;
    ZQ_LOGT("[%s]frdy cb invoke: %u,%u\n", static_cast<unsigned>(fr.frame_info.frame_idx),
            static_cast<unsigned>(fr.frame_info.frame_idx));
    uint64_t t0 = mono_us();
    {
        zq_app_code app;
        cb.frdy(dev, &fr);
    }
    uint64_t dt = mono_us() - t0;
    ZQ_LOGD("[%s]frdy cb (%u,%u) spends: %d.%03u ms\n", static_cast<unsigned>(fr.frame_info.frame_idx),
            static_cast<unsigned>(fr.frame_info.frame_idx), static_cast<int>(dt / 1000u),
            static_cast<unsigned>(dt % 1000u));
}

// The effects of a frame's fate, in this order, for camera frames and the
// frames the driver makes alike; p->frame_info describes the frame. A
// delivered frame describes the batch when it is its first (hdr, when
// given, then fixes the batch's size and format), takes its place in buf
// (whole, or cut to the room left), counts, and goes to the frame-ready
// callback. A consumed frame goes to the recording (a fetch of one frame:
// a replay hands it to its driver again) and counts against the deadline:
// past it, once more were consumed than the cache holds, the fetch gives
// up. A frame beyond the count goes to the callback only. What the batch
// as a whole gets (the record, the recording, the size and integration
// time) follows at the fetch's end (finish_fetch).
void frame_effects(zelox_dev_priv_t *p, zelox_dev_t *dev, fetch_t &f, Fate fate, const frame_at_t &at,
                   const zq_frame_hdr_t *hdr, const cbs_t &cb) {
    zq_fetch_req_t *req = &f.req;
    switch (fate) {
    case Fate::consumed:
        f.consumed++;
        if (req->requested == 1 && at.whole) zqrec::_zelox_cap_replay_consumed(p, &p->frame_info, at.data, at.fs);
        if (mono_ms() >= f.deadline && ++f.late > f.max_ready) f.gave_up = true;
        return;
    case Fate::delivered:
        if (req->remaining == req->requested) {
            req->info = p->frame_info;
            if (hdr) {
                f.first = *hdr;
                f.have_first = true;
            }
        }
        if (at.in_buf) {
            req->pos += at.fs;
            req->room -= at.fs;
            if (req->buf_sizes && at.fs > 0) {
                try {
                    req->buf_sizes->push_back(at.fs);
                } catch (const std::bad_alloc &) {
                    zq_die_nomem(__func__, -3);
                }
            }
        } else if (at.cut) {
            // Not a whole frame: the recording does not get it.
            ZQ_LOGW("[%s]Buffer size %u too small to keep frame (size=%u)\n", req->room, at.fs);
            if (at.data && at.data != req->pos) memcpy(req->pos, at.data, req->room);
            req->pos += req->room;
            req->room = 0;
        }
        req->remaining--;
        break;
    case Fate::beyond: break;
    }
    if (cb.frdy && at.whole) frame_ready_call(dev, p->frame_info, at.data, cb);
}

// A frame the driver kept that begins another size or format than the
// batch it came in: the batch ends before it, and the next fetch on this
// capture delivers it first, its fate and description as they are.
void keep_for_next(zelox_dev_priv_t *p, const zq_frame_hdr_t &hdr, const uint8_t *data) {
    zq_kept_frame_t &k = p->kept;
    try {
        k.bytes.assign(data, data + hdr.frame_size);
    } catch (const std::bad_alloc &) {
        ZQ_LOGE("[%s]malloc failed\n");
        k.set = false;
        return;
    }
    k.hdr = hdr;
    k.info = p->frame_info;
    k.gen = p->fetch_gen.load();
    k.set = true;
}

// Takes the kept frame (kept_waits) into the place chosen for it.
void take_kept(zelox_dev_priv_t *p, place_t &pl, zq_frame_hdr_t *hdr) {
    zq_kept_frame_t &k = p->kept;
    *hdr = k.hdr;
    uint32_t lim = 0;
    uint8_t *dst = place_t::choose(&pl, &k.hdr, &lim);
    if (dst) memcpy(dst, k.bytes.data(), std::min<size_t>(lim, k.bytes.size()));
    p->frame_info = k.info;
    k.set = false;
    std::vector<uint8_t>().swap(k.bytes);
}

// One delivery pass: at most `limit` frames, or while frames are ready when
// draining (bounded, so a fast camera cannot keep the caller here forever).
// Each frame's fate is decided as soon as it is whole (the driver is
// offered it then), and its effects follow (frame_effects). Returns the
// frames it took.
uint32_t deliver(zelox_dev_priv_t *p, zelox_dev_t *dev, fetch_t &f, uint32_t limit, bool drain, const cbs_t &cb) {
    const zelox_drv_ops_t *ops = p->drv->ops;
    zq_fetch_req_t *req = &f.req;
    scratch_t scratch;
    uint32_t handled = 0, taken = 0;
    const uint64_t drain_max = static_cast<uint64_t>(limit) + f.max_ready + 1u;
    uint64_t consumed = 0;
    place_t pl{&f, &scratch, false, cb.frdy != nullptr};
    for (;;) {
        if (p->closing || f.ended || f.gave_up) break;
        pl.wanted = req->remaining > 0;
        zq_frame_hdr_t hdr;
        memset(&hdr, 0, sizeof(hdr));
        // A kept frame comes with its description and fate.
        const bool decided = pl.wanted && kept_waits(p);
        if (decided) {
            if (pl.via_scratch(p->kept.hdr.frame_size) && !scratch.get()) break;
            take_kept(p, pl, &hdr);
        } else {
            if (!scratch.buf) {
                // The scratch buffer is had before the frame that needs it is
                // taken: without it, the frame stays ready.
                uint8_t probe = 0;
                if (zq_stream_fetch_frames(p->stream, &probe, 0, 1, &hdr, 1) <= 0) break;
                if (pl.via_scratch(hdr.frame_size) && !scratch.get()) break;
            }
            // The place is chosen for the frame really taken: the transport
            // thread may drop the one looked at (the ready list is full) first.
            if (!zq_stream_take_frame(p->stream, &hdr, place_t::choose, &pl, place_t::accept)) {
                if (pl.refused) f.ended = true;
                break;
            }
        }
        taken++;
        const uint32_t fs = hdr.frame_size;
        uint8_t *const data = pl.dst;
        const uint32_t have = data ? std::min(fs, pl.lim) : 0;
        const frame_at_t at{data, fs, data && have == fs, pl.in_buf, pl.cut};
        Fate fate = pl.wanted ? Fate::delivered : Fate::beyond;
        if (!decided) {
            const zelox_frame_info_t before = p->frame_info;
            if (!ops->frame_get_info(p->drv, &p->frame_info, &hdr, data, have)) {
                ZQ_LOGE("[%s] driver frame_get_info failed!\n");
                memset(&p->frame_info, 0, sizeof(p->frame_info));
            }
            if (pl.wanted && pl.offered(at.whole) && ops->frame_raw_proc &&
                ops->frame_raw_proc(p->drv, data, 1, &p->frame_info) == ZELOX_DRV_CONSUMED) {
                fate = Fate::consumed;
            }
            if (fate == Fate::delivered && f.have_first && other_kind(f.first, hdr)) {
                // Taken only to be offered (accept), and kept: the batch ends
                // before it, and the next fetch delivers it.
                keep_for_next(p, hdr, data);
                p->frame_info = before;
                f.ended = true;
                break;
            }
        }
        frame_effects(p, dev, f, fate, at, &hdr, cb);
        if (fate == Fate::consumed) {
            if (++consumed > drain_max || pl.nomem) break;
            continue;
        }
        handled++;
        if (pl.nomem) break;
        if (!drain && handled >= limit) break;
        if (drain && handled >= drain_max) break;
    }
    ZQ_LOGT("[%s]handle %u ready frames (reqmax: %d, rem: %d)\n", handled, static_cast<int>(limit),
            static_cast<int>(req->remaining));
    return taken;
}

// The test hook after a delivery pass, once the fetch knows what the pass met.
void after_pass(uint32_t taken) {
    if (void (*after)(uint32_t) = g_after_delivery.load()) after(taken);
}

// Whether a start or stop runs on another thread (under frame_lock).
bool other_moving_locked(const zelox_dev_priv_t *p) {
    return (p->cap_state == zq::CapState::starting || p->cap_state == zq::CapState::stopping) &&
           p->cap_mover != thread_token();
}

// Whether a start or stop since the fetch looked has moved the capture on
// from the fetch's generation (read without the lock).
bool moved_on(const zelox_dev_priv_t *p) { return p->cap_gen.load() != p->fetch_gen.load(); }

// Waits on frame_cond (fl holds frame_lock) while busy() holds and the device
// is not closing. With a fetch check the wait is cut into slices and the
// check run between them. False when the check ended the wait.
template <class Busy>
bool settle(zelox_dev_priv_t *p, locker &fl, Busy busy, zq_fetch_check_f check, void *check_arg) {
    if (!busy() || p->closing) return true;
    bool go_on = true;
    g_settling++;
    struct timespec slice = zq_deadline_in_ms(ZQ_FETCH_CHECK_MS);
    while (go_on && busy() && !p->closing) {
        if (!check) {
            pthread_cond_wait(&p->frame_cond, fl.mutex());
            continue;
        }
        // The slice ends on time however often the wait is woken.
        if (pthread_cond_timedwait(&p->frame_cond, fl.mutex(), &slice) != ETIMEDOUT) continue;
        fl.unlock();
        go_on = !run_check(check, check_arg);
        fl.lock();
        slice = zq_deadline_in_ms(ZQ_FETCH_CHECK_MS);
    }
    g_settling--;
    return go_on;
}

// Whether the capture the fetch is on still runs, once a stop of it under
// way on another thread has ended (one that failed leaves it running). Sets
// *interrupted when the thread's check ended that wait.
bool still_on(zelox_dev_priv_t *p, bool running, zq_fetch_check_f check, void *check_arg, bool *interrupted) {
    locker fl(&p->frame_lock);
    if (!settle(
            p, fl, [p] { return other_moving_locked(p) && !moved_on(p); }, check, check_arg)) {
        *interrupted = true;
        return true;
    }
    return running && !moved_on(p) && p->cap_state == zq::CapState::running;
}

// Absolute monotonic deadline for pthread_cond_timedwait.
struct timespec deadline_ts(uint64_t deadline_ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ms / 1000u);
    ts.tv_nsec = static_cast<long>((deadline_ms % 1000u) * 1000000u);
    return ts;
}


// The frames of a fetch from the assembler: a stored error found first, the
// wait for frames until the deadline, and the final pass (which drains the
// frames beyond the count to the frame-ready callback when `drain`). Frames
// the driver consumes do not end the wait: it goes on within the deadline;
// past the deadline only frames already assembled are taken, and more
// consumed there than the cache holds end the fetch (f.gave_up). Returns
// the answer so far: 0, -2 or a stored error.
int camera_frames(zelox_dev_priv_t *p, zelox_dev_t *dev, fetch_t &f, bool running, uint32_t timeout, bool drain,
                  const cbs_t &cb, bool *interrupted, bool *waited) {
    const zq_fetch_check_f check = t_check;
    void *const check_arg = t_check_arg;
    zq_fetch_req_t &req = f.req;
    // A stored error that ended the capture is this fetch's result only when
    // no assembled frame is left; frames still ready are delivered first and
    // the error stays stored for the fetch that finds none.
    int result = 0;
    bool fatal_held = false;
    if (peek_fatal_err(p) < 0) {
        if (ready_frames(p) > 0) {
            fatal_held = true;
        } else {
            result = take_fatal_err(p);
        }
    }
    // While this fetch waits for a frame it wants in the buffer, the next
    // frame that begins is assembled right where it goes (one copy from
    // the transfer instead of two); the offer is withdrawn before the fetch
    // returns. A frame that begins there and is then dropped leaves its
    // bytes in the buffer: the frames counted after it are placed over
    // them, whole or cut (see place_t), and what they do not cover lies
    // past the last of them.
    // The offer ends with this function also when a callback's thread is
    // ended inside it (the unwinding of a thread's exit).
    struct offer_t {
        zelox_dev_priv_t *p;
        bool on = false;
        ~offer_t() { end(); }
        void end() {
            if (!on) return;
            on = false;
            if (!zq_stream_offer_end(p->stream)) return;
            // A frame that went to the buffer and was not taken moves out of
            // it. Only then is the feed held off: the transport thread holds
            // the feed lock while it reads a whole frame into a frame of its
            // own, and a fetch that waited for that would miss the frames
            // that follow.
            locker g(&p->feed_lock);
            zq_stream_withdraw(p->stream);
        }
    } offered{p};
    auto offer = [&] {
        if (req.remaining == 0 || !req.pos || req.room == 0) return;
        zq_stream_offer(p->stream, req.pos, req.room);
        offered.on = true;
    };
    auto batch_over = [&] { return req.remaining == 0 || f.ended || f.gave_up; };
    // The fetch waited on a running capture (not one that had ended by
    // itself): a close in one of its callbacks makes the result -2.
    if (result == 0) {
        if (running && !p->cap_stop_req && !fatal_held) {
            *waited = true;
            for (;;) {
                if (p->closing) break;
                locker fl(&p->frame_lock);
                if (moved_on(p)) break;
                uint32_t ready = ready_frames(p);
                if (timeout == 0 || p->cap_stop_req) {
                    const bool poll_empty = timeout == 0 && ready == 0 && !p->cap_stop_req;
                    fl.unlock();
                    // A poll that finds nothing hands the backend its turn
                    // without waiting for it: a replay in sync mode releases
                    // a frame only then, so polling advances frame by frame.
                    if (poll_empty) zelox_ll_cap_wait(&p->ll, 0);
                    break;
                }
                bool timed_out = false;
                if (ready == 0) {
                    // The backend may need to hand out a frame (replay); it
                    // is told without the frame lock held, since its thread
                    // takes that lock to signal.
                    fl.unlock();
                    offer();
                    zelox_ll_cap_wait(&p->ll, static_cast<int>(timeout > INT_MAX ? INT_MAX : timeout));
                    fl.lock();
                    while ((ready = ready_frames(p)) == 0 && !p->cap_stop_req && !p->closing && !moved_on(p)) {
                        // With a check the wait is cut into slices, the check run between them.
                        const uint64_t slice_end = check ? mono_ms() + ZQ_FETCH_CHECK_MS : UINT64_MAX;
                        const bool sliced = slice_end < f.deadline;
                        struct timespec ts = deadline_ts(sliced ? slice_end : f.deadline);
                        int rc = pthread_cond_timedwait(&p->frame_cond, fl.mutex(), &ts);
                        if (rc == ETIMEDOUT && sliced) {
                            fl.unlock();
                            *interrupted = run_check(check, check_arg);
                            fl.lock();
                            if (*interrupted) break;
                            continue;
                        }
                        if (rc == ETIMEDOUT) {
                            ready = ready_frames(p);
                            if (ready == 0) timed_out = true;
                            break;
                        }
                    }
                }
                fl.unlock();
                if (*interrupted) break;
                if (timed_out) {
                    ZQ_LOGI("[%s] timeout ... (%s)\n", strerror(ETIMEDOUT));
                    break;
                }
                if (moved_on(p)) break;
                if (err_check(p, dev, cb)) break;
                if (req.remaining > 0 && ready > 0) after_pass(deliver(p, dev, f, req.remaining, false, cb));
                if (batch_over() || p->cap_stop_req) break;
                // Past the deadline the final pass takes only the frames
                // already assembled, however many keep arriving.
                if (mono_ms() >= f.deadline) break;
                if (check && (*interrupted = run_check(check, check_arg))) break;
            }
        }
        if (!still_on(p, running, check, check_arg, interrupted) && !*interrupted) {
            ZQ_LOGT("[%s]device is not capturing\n");
            result = ZELOX_ERR_CAP_WRONG_STATE;
        }
    }

    // Final pass; no frame goes into the buffer under an error result. While
    // an error that ended the capture waits behind assembled frames, those
    // beyond the request stay for the next fetch instead of being drained.
    if (*interrupted) ZQ_LOGD("[%s]fetch ended by the thread's check\n");
    // The error check comes first: an error stored while the batch's last
    // frame was taken (in its callbacks) is this fetch's callback's.
    if (result >= 0 && !*interrupted && !err_check(p, dev, cb) && !batch_over() && ready_frames(p) > 0) {
        const uint32_t taken = deliver(p, dev, f, req.remaining, drain && peek_fatal_err(p) == 0, cb);
        // A stop or restart on another thread that overlapped this pass (its
        // callbacks) ends the fetch as one that overlapped its wait does.
        if (result == 0 && !p->closing && !still_on(p, running, check, check_arg, interrupted) && !*interrupted) {
            ZQ_LOGT("[%s]device is not capturing\n");
            result = ZELOX_ERR_CAP_WRONG_STATE;
        }
        after_pass(taken);
    }
    offered.end();
    // A fetch that delivered nothing because the driver consumed what it
    // took goes on as one begun anew would: a stored error that ended the
    // capture is its answer once no assembled frame is left.
    if (result == 0 && !*interrupted && !p->closing && req.remaining == req.requested && f.consumed > 0 &&
        peek_fatal_err(p) < 0 && ready_frames(p) == 0) {
        result = take_fatal_err(p);
    }
    return result;
}

// The frames the driver made itself into buf (need_data answered `made`,
// described by `info`): each gets what a delivered camera frame gets.
void driver_frames(zelox_dev_priv_t *p, zelox_dev_t *dev, fetch_t &f, int made, const zelox_frame_info_t &info,
                   const cbs_t &cb) {
    const uint32_t fs = info.frame_size;
    p->frame_info = info;
    for (int i = 0; i < made && f.req.remaining > 0; i++) {
        if (fs == 0 || fs > f.req.room) break; // never more than the buffer holds
        const frame_at_t at{f.req.pos, fs, true, true, false};
        frame_effects(p, dev, f, Fate::delivered, at, nullptr, cb);
        if (p->closing) break;
    }
}

// The end of a fetch: what its batch as a whole gets, from the answer and
// the frames delivered: the frame record, the recording, the device's frame
// size and the integration time from frame metadata.
int finish_fetch(zelox_dev_priv_t *p, fetch_t &f, int result, bool waited, bool drain, uint8_t *buf, uint32_t len,
                 zelox_frame_info_t *out) {
    const zelox_drv_ops_t *ops = p->drv->ops;
    const zq_fetch_req_t &req = f.req;
    const uint32_t delivered = req.requested - req.remaining;
    if (f.gave_up) ZQ_LOGW("[%s]driver consumed %d batches in a row\n", static_cast<int>(f.consumed));
    if (p->closing) {
        // Closed while a callback ran (or by another thread): nothing more
        // is done on its behalf, and the handle may be gone already. The
        // close ended the capture this fetch waited on, whether its stop
        // worked or not, also when it came in a callback of the final pass
        // (zelox_cap_get_frame keeps its frame, and its description).
        if (result == 0) result = waited && drain ? ZELOX_ERR_CAP_WRONG_STATE : static_cast<int>(delivered);
        if (delivered > 0 && out) *out = req.info;
        ZQ_LOGT("[%s]get %d frames\n", result);
        return result;
    }
    if (delivered > 0) {
        p->width = static_cast<uint16_t>(req.info.width > 0xFFFFu ? 0xFFFFu : req.info.width);
        p->height = static_cast<uint16_t>(req.info.height > 0xFFFFu ? 0xFFFFu : req.info.height);
    }
    if (result == 0) {
        result = static_cast<int>(delivered);
        if (result > 0) {
            zqrec::_zelox_cap_replay_batch(p, &req.info, buf, buf ? len : 0, f.sizes.data(),
                                           static_cast<uint32_t>(f.sizes.size()));
        }
    }
    if (delivered > 0 && out) *out = req.info;
    if (buf && delivered > 0 && len < req.info.frame_size) {
        ZQ_LOGW("[%s]Buffer size %u too small to keep frame (size=%u)\n", len, req.info.frame_size);
    }
    if (delivered > 0 && req.info.meta_size != 0 && req.info.meta_intg > 1 && req.info.meta_intg != p->intg) {
        p->intg = req.info.meta_intg;
        if (ops->on_update_intg_time) ops->on_update_intg_time(p->drv, p->intg, p->intg_hdr != 0 ? 1 : 0);
        zqrec::_zelox_cap_replay_meta_intg(p, p->intg);
    }
    ZQ_LOGT("[%s]get %d frames\n", result);
    return result;
}

// A fetch of n frames, waiting at most `timeout` ms. `out` receives the
// description of the frames delivered, and only of those. Each frame's fate
// is decided as soon as its bytes are whole, its own effects follow at once
// (frame_effects), and what the batch gets follows at the end
// (finish_fetch), for the frames the driver makes as for the camera's.
int fetch(zelox_dev_priv_t *p, zelox_dev_t *dev, uint32_t n, uint8_t *buf, uint32_t len, zelox_frame_info_t *out,
          uint32_t timeout, bool drain) {
    const zq_fetch_check_f check = t_check;
    void *const check_arg = t_check_arg;
    bool interrupted = false; // the thread's fetch check ended the fetch
    // The capture this fetch is on: the generation it finds, and the state a
    // start or stop of it under way on another thread leaves. (A restart's
    // transport start drops what a fetch asked of the capture before it,
    // such as a sync replay's hand-off of a frame: a fetch that asked then
    // would wait out its time-out.) A stop that worked, or another start,
    // meanwhile leaves a generation that is not the fetch's: -2.
    bool running;
    {
        locker fl(&p->frame_lock);
        const uint32_t gen = p->cap_gen.load();
        interrupted = !settle(
            p, fl, [p, gen] { return other_moving_locked(p) && p->cap_gen.load() == gen; }, check, check_arg);
        p->fetch_gen = gen;
        running = p->cap_state == zq::CapState::running && p->cap_gen.load() == gen;
    }
    if (void (*look)() = g_after_look.load()) look();
    if (interrupted) {
        ZQ_LOGD("[%s]fetch ended by the thread's check\n");
        return 0;
    }
    if (p->kept.set && !kept_waits(p)) {
        // Kept on a capture that has ended since.
        p->kept.set = false;
        std::vector<uint8_t>().swap(p->kept.bytes);
    }
    const zelox_drv_ops_t *ops = p->drv->ops;
    fetch_t f;
    zq_stream_cfg_t scfg{0};
    zq_stream_get_cfg(p->stream, &scfg);
    f.max_ready = scfg.max_ready;
    f.deadline = mono_ms() + timeout;
    ZQ_LOGT("[%s]frame_num = %d, timeout_msec=%d\n", static_cast<int>(n), static_cast<int>(timeout));
    f.req.requested = n;
    f.req.remaining = n;
    f.req.pos = buf;
    f.req.room = buf ? len : 0;
    f.req.buf_sizes = buf ? &f.sizes : nullptr;
    const cbs_t cb = callbacks(p);
    int result = 0;
    bool waited = false;

    // Frames the driver makes itself from the running capture, only into a
    // buffer that holds them (and not while a frame kept by the fetch before
    // waits: it is older).
    const uint64_t last_fs = p->frame_info.frame_size;
    int made = 0;
    if (running && buf && ops->need_data && !kept_waits(p) && last_fs > 0 &&
        static_cast<uint64_t>(n) * last_fs <= len) {
        zelox_frame_info_t info;
        memset(&info, 0, sizeof(info));
        made = ops->need_data(p->drv, buf, n, &info);
        if (made > 0) {
            waited = true; // on a running capture: a close in a callback makes the answer -2
            driver_frames(p, dev, f, made, info, cb);
            if (!p->closing && !still_on(p, running, check, check_arg, &interrupted) && !interrupted) {
                ZQ_LOGT("[%s]device is not capturing\n");
                result = ZELOX_ERR_CAP_WRONG_STATE;
            }
            ZQ_LOGT("[%s]get %d frames (drv)\n", made);
        }
    }
    if (made <= 0) {
        p->get_req = &f.req;
        result = camera_frames(p, dev, f, running, timeout, drain, cb, &interrupted, &waited);
        p->get_req = nullptr;
    }
    return finish_fetch(p, f, result, waited, drain, buf, len, out);
}

} // namespace

namespace {

// A fetch's turn on its device: waits while another fetch holds it, and
// gives up once the device is closing (a close signals fetch_cv), so that a
// fetch queued behind one whose callback closes the device never holds the
// close. A wait that would close a cycle of turns (the turn is held by a
// thread that waits, directly or through a chain of threads, for a turn this
// thread holds) is refused at once: none of them could ever go on. With a
// fetch check, the wait is cut into slices and the check runs between them.
class fetch_turn {
public:
    enum class Why : uint8_t { taken, closed, cycle, interrupted };

    fetch_turn(zelox_dev_priv_t *p, zq_fetch_check_f check, void *check_arg) : p_(p) {
        const uintptr_t me = thread_token();
        locker g(&g_turns);
        while (p_->fetch_owner.load() != 0 && !p_->closing) {
            if (closes_cycle(me)) {
                why_ = Why::cycle;
                return;
            }
            t_turn.waits_for = p_;
            if (!check) {
                pthread_cond_wait(&p_->fetch_cv, g.mutex());
                t_turn.waits_for = nullptr;
                continue;
            }
            const struct timespec slice = zq_deadline_in_ms(ZQ_FETCH_CHECK_MS);
            const int rc = pthread_cond_timedwait(&p_->fetch_cv, g.mutex(), &slice);
            t_turn.waits_for = nullptr;
            if (rc != ETIMEDOUT) continue;
            g.unlock();
            const bool stop = run_check(check, check_arg);
            g.lock();
            if (stop) {
                why_ = Why::interrupted;
                return;
            }
        }
        if (p_->closing) {
            why_ = Why::closed;
            return;
        }
        p_->fetch_owner = me;
        why_ = Why::taken;
    }
    ~fetch_turn() {
        if (why_ != Why::taken) return;
        locker g(&g_turns);
        p_->fetch_owner = 0;
        pthread_cond_signal(&p_->fetch_cv);
    }
    fetch_turn(const fetch_turn &) = delete;
    fetch_turn &operator=(const fetch_turn &) = delete;
    Why why() const { return why_; }

private:
    // Whether waiting for p_'s turn would close a cycle (under g_turns).
    // The turns never form one, so the chain of holders ends; it is bounded
    // all the same.
    bool closes_cycle(uintptr_t me) const {
        const zelox_dev_priv_t *q = p_;
        for (int hops = 0; q && hops < 1000000; hops++) {
            const uintptr_t holder = q->fetch_owner.load();
            if (holder == 0) return false;
            if (holder == me) return true;
            const auto *t = reinterpret_cast<const turn_thread_t *>(holder);
            if (!turn_threads().count(t)) return false; // ended, holding the turn: waits for nothing
            q = t->waits_for;
        }
        return false;
    }

    zelox_dev_priv_t *p_;
    Why why_ = Why::closed;
};

} // namespace

namespace zqcap {

// The fetch shared by the three fetch functions. One fetch at a time per
// device; a fetch started from inside a callback of the running one is
// refused.
int _zelox_cap_get_frames(zelox_dev_priv_t *p, zelox_dev_t *dev, uint32_t n, uint8_t *buf, uint32_t len,
                          zelox_frame_info_t *out, uint32_t timeout, bool drain) {
    if (n == 0 || !p->drv || !p->drv->ops || !p->drv->ops->frame_get_info) {
        ZQ_LOGD("[%s]Wrong params\n");
        return -1;
    }
    if (p->fetch_owner.load() == thread_token()) {
        ZQ_LOGW("[%s]fetch already running on this thread\n");
        return -1;
    }
    fetch_turn turn(p, t_check, t_check_arg);
    switch (turn.why()) {
    case fetch_turn::Why::taken: break;
    case fetch_turn::Why::closed: ZQ_LOGD("[%s]device closed while waiting for another fetch\n"); return -1;
    case fetch_turn::Why::cycle:
        ZQ_LOGW("[%s]fetch refused: its wait for the device would close a cycle of fetches in callbacks\n");
        return -1;
    case fetch_turn::Why::interrupted: ZQ_LOGD("[%s]fetch ended by the thread's check\n"); return 0;
    }
    return fetch(p, dev, n, buf, len, out, timeout, drain);
}
} // namespace zqcap

void zq_cap_wake_fetches(zelox_dev_priv_t *p) {
    {
        locker g(&g_turns);
        pthread_cond_broadcast(&p->fetch_cv);
    }
    signal_frames(p);
}

int zq_cap_test_fetches_settling() { return g_settling.load(); }

void zq_cap_test_set_after_look(void (*fn)()) { g_after_look = fn; }

void zq_cap_test_set_snapshot_step(void (*fn)(zq::SnapStep)) { g_snapshot_step = fn; }

void zq_cap_test_set_before_ctrl(void (*fn)()) { g_before_ctrl = fn; }

void zq_cap_test_set_after_delivery(void (*fn)(uint32_t delivered)) { g_after_delivery = fn; }

// ---- public entry points --------------------------------------------------

ZELOX_API void zq_priv_fetch_check_set(zq_fetch_check_f fn, void *arg) {
    t_check = fn;
    t_check_arg = fn ? arg : nullptr;
}

ZELOX_API bool zelox_cap_config_set(zelox_dev_t *dev, zelox_cap_cfg_t const *cfg) {
    if (!dev || !cfg) return false;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_LOGW("[%s]Cannot set capture config when device is closed \n");
        return false;
    }
    locker ctrl(&p->ctrl_lock);
    if (p->capturing != 1) {
        replace_cfg(p, cfg, cfg->cache_frames_cnt);
        ZQ_LOGT("[%s]set callback : on_cap_frdy->%p, on_cap_err->%p\n", reinterpret_cast<void *>(cfg->on_frame_ready),
                reinterpret_cast<void *>(cfg->on_error));
        zq_stream_cfg_t scfg{cfg->cache_frames_cnt};
        zq_stream_set_cfg(p->stream, &scfg);
    } else {
        zelox_cap_cfg_t old;
        {
            locker g(&p->cfg_lock);
            old = p->cap_cfg;
            if (cfg->cache_frames_cnt != old.cache_frames_cnt) {
                ZQ_LOGW("[%s]Change cache_frames_cnt %d to %d is not allowed during capturing\n",
                        static_cast<int>(old.cache_frames_cnt), static_cast<int>(cfg->cache_frames_cnt));
            }
            if (rec_on(old) == rec_on(*cfg) && names_equal(old.fname_replay, cfg->fname_replay)) {
                p->cap_cfg.on_frame_ready = cfg->on_frame_ready;
                p->cap_cfg.on_error = cfg->on_error;
                p->cap_cfg.en_fdev_rewind = cfg->en_fdev_rewind;
                p->cap_cfg.en_save_manually = cfg->en_save_manually;
                p->cap_cfg.en_save_replay = cfg->en_save_replay;
                p->cap_cfg.en_save_dist_u16 = cfg->en_save_dist_u16;
                p->cap_cfg.en_save_gray_u16 = cfg->en_save_gray_u16;
                old.fname_replay = nullptr; // marks "updated in place"
                old.cache_frames_cnt = UINT32_MAX;
            }
        }
        if (old.cache_frames_cnt != UINT32_MAX) {
            zqrec::_zelox_cap_replay_stop(p);
            replace_cfg(p, cfg, old.cache_frames_cnt);
            zqrec::_zelox_cap_replay_start(p, rec_start());
        }
    }
    {
        locker g(&p->cfg_lock);
        ZQ_LOGD("[%s]cap: buffer=%d, en_save=[replay/dist/gray/manual:%d/%d/%d/%d]\n",
                static_cast<int>(p->cap_cfg.cache_frames_cnt), p->cap_cfg.en_save_replay, p->cap_cfg.en_save_dist_u16,
                p->cap_cfg.en_save_gray_u16, p->cap_cfg.en_save_manually);
    }
    return true;
}

ZELOX_API void zelox_cap_config_get(zelox_dev_t *dev, zelox_cap_cfg_t *cfg) {
    if (!cfg) return;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return;
    {
        locker g(&p->cfg_lock);
        *cfg = p->cap_cfg;
    }
}

ZELOX_API void zelox_cap_set_callback_on_frame_ready(zelox_dev_t *dev, zelox_cap_frdy_f cb) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return;
    ZQ_LOGT("[%s]set on_cap_frdy to %p\n", reinterpret_cast<void *>(cb));
    {
        locker g(&p->cfg_lock);
        p->cap_cfg.on_frame_ready = cb;
    }
}

ZELOX_API void zelox_cap_set_callback_on_error(zelox_dev_t *dev, zelox_cap_err_f cb) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return;
    ZQ_LOGT("[%s]set on_cap_err to %p\n", reinterpret_cast<void *>(cb));
    {
        locker g(&p->cfg_lock);
        p->cap_cfg.on_error = cb;
    }
}

ZELOX_API bool zelox_cap_is_ongoing(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return false;
    bool r = p->capturing == 1 && p->cap_stop_req == 0;
    return r;
}

ZELOX_API bool zelox_cap_start(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p || !p->ll.priv) {
        ZQ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if (auto before = g_before_ctrl.load()) before();
    locker ctrl(&p->ctrl_lock);
    return zqcap::_zelox_cap_start(p, dev);
}

namespace {
bool cap_stop_locked(zelox_dev_priv_t *p) {
    locker ctrl(&p->ctrl_lock);
    bool ok = true;
    if (p->capturing != 0) {
        ok = zq_cap_stop_internal(p);
        if (ok) p->capturing = 0;
    }
    return ok;
}
} // namespace

ZELOX_API bool zelox_cap_stop(zelox_dev_t *dev) {
    ZQ_LOGT("[%s]Enter\n");
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    bool ok = cap_stop_locked(p);
    return ok;
}

// The stop of a capture that a call of the library started for its own use
// (a calibration pull; declared in zq_drv.h; a snapshot's stop is the same,
// snapshot_leave): as zelox_cap_stop(), but a stop the camera leaves
// unanswered does not leave that capture counted as the program's. It ends
// stopped (its generation over) with the transport's flag undetermined, as
// after a start that failed: the configuration takes effect, a recording
// waits for a start, a snapshot starts anew, and the next start, stop or
// close sends the stop again. An error the capture stored is the call's
// (logged), never a later fetch's result.
bool zq_priv_cap_stop_unowned(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return false;
    locker ctrl(&p->ctrl_lock);
    return p->capturing == 0 || zq_cap_stop_internal(p, false, true);
}

// Declared in zq_drv.h.
bool zq_priv_cap_while_capturing(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    return p && p->capturing == 1;
}

ZELOX_API int zelox_cap_get_frames(zelox_dev_t *dev, uint32_t n, uint8_t *buf, uint32_t len, zelox_frame_t *frame) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    if (p->fps == 0) p->fps = 20;
    uint32_t timeout = zq_cap_fetch_timeout_ms(n, static_cast<uint32_t>(p->fps.load()), p->dev_cap_mode);
    zelox_frame_t local;
    memset(&local, 0, sizeof(local));
    int r = zqcap::_zelox_cap_get_frames(p, dev, n, buf, len, &local.frame_info, timeout, true);
    if (frame) *frame = local;
    return r;
}

ZELOX_API int zelox_cap_get_frame(zelox_dev_t *dev, uint8_t *buf, uint32_t len, zelox_frame_t *frame) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    int r = zqcap::_zelox_cap_get_frames(p, dev, 1, buf, len, frame ? &frame->frame_info : nullptr, 0, false);
    return r;
}

namespace {

// The capture a snapshot fetches from (zq::CapState, zq_priv.h), under
// ctrl_lock: a running capture that snapshots began is joined, another
// running one is only fetched from, and a stopped one is started as the
// snapshots' own (after a last snapshot's stop that the camera left
// unanswered, the start sends the camera the stop again first). So is one
// that snapshots began and that none of them is on any more, yet still
// running (a close's mark made the last of them leave it to the close).
// True, with its generation, when the snapshot joined or began a capture of
// snapshots.
bool snapshot_enter(zelox_dev_priv_t *p, zelox_dev_t *dev, uint32_t *gen) {
    locker ctrl(&p->ctrl_lock);
    bool running;
    {
        locker fl(&p->frame_lock);
        running = p->cap_state == zq::CapState::running;
        *gen = p->cap_gen.load();
    }
    if (running && p->snap_gen != *gen) return false;
    if (running && p->snap_users > 0) {
        p->snap_users++;
        return true;
    }
    if (!zqcap::_zelox_cap_start(p, dev)) return false;
    *gen = p->cap_gen.load();
    p->snap_gen = *gen;
    p->snap_users = 1;
    return true;
}

// A snapshot on the capture of snapshots of generation gen ends: the last of
// them stops it (as a capture of the library's own, zq_priv_cap_stop_unowned),
// unless a start or stop since has taken it over.
void snapshot_leave(zelox_dev_priv_t *p, uint32_t gen) {
    locker ctrl(&p->ctrl_lock);
    if (p->snap_users == 0 || p->snap_gen != gen) return;
    if (--p->snap_users > 0 || p->closing) return;
    bool ours;
    {
        locker fl(&p->frame_lock);
        ours = p->cap_state == zq::CapState::running && p->cap_gen.load() == gen;
    }
    // The snapshots' capture is not the program's, whatever the camera
    // answers its stop.
    if (ours) zq_cap_stop_internal(p, false, true);
}

} // namespace

ZELOX_API bool zelox_cap_snapshot(zelox_dev_t *dev, uint8_t *buf, uint32_t len, zelox_frame_t *frame) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_LOGE("[%s]wrong parameters\n");
        return false;
    }
    if (auto before = g_before_ctrl.load()) before();
    uint32_t gen = 0;
    const bool own = snapshot_enter(p, dev, &gen);
    if (auto step = g_snapshot_step.load()) step(zq::SnapStep::fetch);
    const int r = zelox_cap_get_frames(dev, 1, buf, len, frame);
    if (auto step = g_snapshot_step.load()) step(zq::SnapStep::leave);
    if (own) snapshot_leave(p, gen);
    return r > 0;
}

ZELOX_API int zelox_cap_seek_frame(zelox_dev_t *dev, int offset, int origin) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p || p->ll.if_info.type != DEV_IF_FILE) return -1;
    int r = zelox_ll_cap_seek(&p->ll, offset, origin);
    return r;
}
