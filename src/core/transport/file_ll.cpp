// Replay backend: a recording played back as a device.
//
// The device answers parameter queries from the properties recorded in the
// file (the frame format: that of the frames it delivers, see
// delivered_format), applies recorded settings to itself through the public
// parameter and filter calls, extracts the calibration file the recording
// carries, and runs one pump thread that reads the raw frames of the
// "ZQ_REPLAY" stream, wraps each in the 36-byte segment header the camera
// sends and hands both to the capture-event callback. Frames are paced either by a fixed frame rate (sim
// mode) or one per zelox_ll_cap_wait (sync mode).
//
// Locks. deliver_lock is never taken while another of these is held; a
// callback running under it may take reader_lock (a stop or a seek from
// inside the callback); state_lock and wake_lock are taken last.
//   reader_lock  every use of the reader: the pump's frame reads and seeks
//                (a payload read also fills the reader's window of the bytes
//                after it; taken inside deliver_lock and the capture's place),
//                cap_start, cap_stop, cap_seek, dev_reset, close. The property
//                callback runs inside those reads and calls the public
//                parameter and filter functions, which never take it.
//   deliver_lock held by the pump around each delivery to the capture-event
//                callback; cap_stop takes it once after stopping, so no frame
//                is delivered after cap_stop returns.
//   state_lock   the recorded device state (written by the property callback,
//                read by param_get and the pump).
//   wake_lock    with wake_cond: every wait of the pump (stopped, paced,
//                sync hand-off), so an idle device sleeps instead of polling.
//
// The calibration file is first written to a private temporary file, checked
// like a calibration parameter file, and only then published under its usual
// name "<prefix>zelox_param_<id>.bin" - when no file of that name exists, or
// when the existing one is byte-identical. Otherwise the recording's copy
// stays private to this device (the drivers find it through
// zq_priv_get_param_absolute_name) and is removed at close: replaying a
// recording never replaces another camera's calibration file. A file it
// publishes carries a mark beside it ("<name>.replayed", zq_calib_origin.h),
// so the drivers never take it for a real camera's own calibration.
#include "file_ll.h"

#include "oni.h"
#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_calib_origin.h"
#include "zq_files.h"
#include "zq_internal.h"
#include "zq_ll_backends.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

namespace {

static_assert(sizeof(zelox_frame_info_t) == 100, "recorded frame information is 100 bytes");
static_assert(sizeof(zelox_param_roi_t) == 13, "region of interest is 13 bytes");
static_assert(sizeof(zelox_param_cap_t) == 12, "capability is 12 bytes");
static_assert(sizeof(zelox_ll_param_item_t) == 20, "transport parameter items are 20 bytes");

constexpr size_t kNameLen = 512;                 // calibration file paths
constexpr uint32_t kBufMax = ONI_MAX_FRAME_SIZE; // largest frame the reader returns
constexpr uint32_t kHdrLen = ZQ_STREAM_HDR_SIZE;
constexpr int kEvtError = ZELOX_ERR_CAP_UNKNOWN; // -10: a transfer failure
constexpr int kEvtEof = ZELOX_ERR_CAP_EOF;       // -9

// Format changes of the frames delivered kept from the open's pass; a
// recording with more answers as its frames are read.
constexpr size_t kMaxFormatChanges = 65536;
std::atomic<size_t> g_max_format_changes{kMaxFormatChanges};

constexpr file_ll_timing_t kTimingDefault = {1000, 1, 500};
std::atomic<uint32_t> g_pace_num{kTimingDefault.pace_num};
std::atomic<uint32_t> g_pace_div{kTimingDefault.pace_div};
std::atomic<uint32_t> g_sync_wait_ms{kTimingDefault.sync_wait_ms};
std::atomic<void (*)(uint32_t)> g_pace_observer{nullptr};

struct file_ll_priv_t {
    oni_reader_t *reader = nullptr;
    oni_istream_t *replay_stream = nullptr;
    zelox_ll_dev_t *ll = nullptr;

    // Recorded device state, under state_lock.
    pthread_mutex_t state_lock;
    float rep_ver = 0;
    uint32_t dcs_cnt = 4;
    uint32_t mod_freq = 0, intg1 = 0, intg2 = 0;
    uint32_t mod_freq0 = 0, mod_freq1 = 0;
    uint64_t dev_id = 0;
    uint16_t part_ver = 0, wafer_id = 0, chip_id = 0;
    uint32_t serial = 0;
    char product[32] = {};
    uint8_t dev_ver[8] = {};
    zelox_frame_info_t frame_info{};
    // PARAM_FRAME_FORMAT (delivered_format): the frames at which the format
    // of the frames delivered changes, (position, format) in file order,
    // from the open's pass over the replay stream (scan_formats). Written
    // during the open only.
    std::vector<std::pair<uint64_t, uint16_t>> formats;
    zelox_param_roi_t roi{};
    zelox_param_cap_t cap{};
    uint8_t binning[2] = {};

    // Frames of the replay stream read so far (the reader's position): set
    // under reader_lock wherever the reader moves, read by param_get.
    std::atomic<uint64_t> played{0};
    // During the open's pass over the frames: the format their descriptions
    // give so far (the property callback does nothing else meanwhile).
    bool scanning = false;
    uint16_t scan_fmt = 0;

    // Pacing.
    std::atomic<uint8_t> sim_mode{0};
    std::atomic<uint32_t> fps{0};
    std::atomic<uint32_t> mode_gen{0}; // bumped by every pacing change

    // Calibration extraction (during the open only).
    FILE *calib_fp = nullptr;
    char calib_tmp[kNameLen] = {};
    bool calib_write_failed = false;
    // The file in use, and whether it is this device's private copy.
    char calib_fname[kNameLen] = {};
    bool calib_private = false;

    // Capture state.
    std::atomic<uint8_t> stopped{1};
    std::atomic<uint8_t> loop{0};
    std::atomic<uint8_t> exit_req{0};
    std::atomic<uint8_t> running{0};
    // Bumped by start, stop, abort, seek and reset: a frame read before the
    // bump is not delivered after it.
    std::atomic<uint32_t> gen{0};
    std::atomic<uint64_t> rounds{0};
    bool opening = false; // inside file_ll_dev_open: extraction on, settings not applied
    bool opened = false;  // open finished: settings met from now on are applied

    pthread_mutex_t deliver_lock;
    zelox_ll_cap_evt_f evt_cb = nullptr; // under deliver_lock
    void *evt_user = nullptr;
    const file_ll_sink_t *sink = nullptr; // under deliver_lock

    pthread_t thread{};
    bool thread_started = false;
    bool self_free = false; // closed on the pump's own thread: the pump frees

    pthread_cond_t wake_cond;
    pthread_mutex_t wake_lock;
    bool wake_flag = false; // under wake_lock

    pthread_mutex_t reader_lock;
    int locks_made = 0;
};

using locker = zq_locker;

file_ll_priv_t *state_of(const zelox_ll_dev_t *ll) {
    if (!ll || ll->if_info.type != DEV_IF_FILE) return nullptr;
    return static_cast<file_ll_priv_t *>(ll->priv);
}

inline uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }
inline uint16_t clamp16(uint64_t v) { return v > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(v); }

// Wakes the pump from its wait. The lock is taken and released first: a
// pump that looked at its flags before the change is then waiting, and one
// that looks after sees it. Broadcasting after the release keeps the woken
// pump from blocking at once on the lock still held here.
void wake_pump(file_ll_priv_t *s) {
    { locker g(&s->wake_lock); }
    pthread_cond_broadcast(&s->wake_cond);
}

// Bytes the frame buffer needs for the recorded frames: the recorded frame
// size, or width x height x planes x 2 + 2048 without one; never above what
// the reader can return. Caller holds state_lock.
uint32_t recorded_frame_size(const file_ll_priv_t *s) {
    uint64_t n = s->frame_info.frame_size;
    if (n == 0) {
        n = static_cast<uint64_t>(s->frame_info.width) * s->frame_info.height * s->dcs_cnt * 2u + 2048u;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(n, kBufMax));
}

// ---- frame format -----------------------------------------------------------

// Whether the drivers deliver frames of this format: ambient frames
// (FRAME_FMT_GRAY) are consumed by the EPC and IMX drivers.
bool delivered_kind(uint16_t fmt) { return (fmt & 0xFFu) != FRAME_FMT_GRAY; }

// The format of the frames the replay delivers: that of the last frame read
// that is delivered, or, before one was read (at the open, after a start or
// a rewind), that of the next one in the file; after a seek, that of the last
// one before the position, as if the frames before it had been read. A frame's format is
// what its description says: the last "ZQ_FRAME_INFO" or "ZQ_FRAME_FMT"
// before it in the file, as frame_info follows them while frames are read;
// so a "ZQ_FRAME_FMT" written when the program set a format, followed by the
// descriptions of cached frames of the old one, counts only from the first
// frame of the new format. A recording without a delivered frame answers as
// its frames are read. Caller holds state_lock.
uint32_t delivered_format(const file_ll_priv_t *s) {
    if (s->formats.empty()) return s->frame_info.frame_format;
    const uint64_t at = s->played;
    auto it = std::upper_bound(s->formats.begin(), s->formats.end(), at,
                               [](uint64_t p, const std::pair<uint64_t, uint16_t> &e) { return p < e.first; });
    return it == s->formats.begin() ? it->second : std::prev(it)->second;
}

// The reader moved; caller holds reader_lock.
void note_played(file_ll_priv_t *s) { s->played = oni_istream_position(s->replay_stream); }

// The open's pass over the replay stream: the formats its frames' descriptions
// give, kept where the format of the frames delivered changes (formats). The
// reader is rewound before and after; properties go to the callback, which
// meanwhile only follows the descriptions. A frame that does not parse ends
// the pass; more than kMaxFormatChanges changes drop what was kept.
void scan_formats(file_ll_priv_t *s) {
    {
        locker g(&s->state_lock);
        s->scan_fmt = s->frame_info.frame_format;
    }
    oni_reader_rewind(s->reader);
    const size_t most = g_max_format_changes.load();
    s->scanning = true;
    try {
        while (oni_istream_skip_frame(s->replay_stream) > 0) {
            const uint16_t fmt = s->scan_fmt;
            if (!delivered_kind(fmt) || (!s->formats.empty() && s->formats.back().second == fmt)) continue;
            if (s->formats.size() >= most) {
                ZQ_LOGW("[%s]more than %zu frame format changes: format answered as frames are read\n", most);
                std::vector<std::pair<uint64_t, uint16_t>>().swap(s->formats);
                break;
            }
            s->formats.emplace_back(oni_istream_position(s->replay_stream), fmt);
        }
    } catch (const std::bad_alloc &) {
        ZQ_LOGW("[%s]malloc failed: frame format answered as frames are read\n");
        std::vector<std::pair<uint64_t, uint16_t>>().swap(s->formats);
    }
    s->scanning = false;
    oni_reader_rewind(s->reader);
}

// ---- calibration file -----------------------------------------------------

// The usual name of this device's calibration file. False when it does not
// fit: a cut name would name another file.
bool calib_std_name(file_ll_priv_t *s, char *out, size_t len) {
    uint32_t id;
    {
        locker g(&s->state_lock);
        id = ((static_cast<uint32_t>(s->wafer_id) << 16) + s->chip_id) ^ s->serial;
    }
    const char *prefix = zelox_path_get();
    int n = snprintf(out, len, "%szelox_param_%u.bin", prefix ? prefix : "", id);
    return n > 0 && static_cast<size_t>(n) < len;
}

void calib_discard(file_ll_priv_t *s) {
    if (s->calib_fp) {
        fclose(s->calib_fp);
        s->calib_fp = nullptr;
    }
    if (s->calib_tmp[0]) unlink(s->calib_tmp);
    s->calib_tmp[0] = '\0';
    s->calib_write_failed = false;
}

// A private file for the extraction, next to the usual name when that
// directory takes it, else in the temporary directory.
int calib_make_tmp(const char *std_name, char *out, size_t len) {
    int n = snprintf(out, len, "%s.XXXXXX", std_name);
    if (n > 0 && static_cast<size_t>(n) < len) {
        int fd = mkstemp(out);
        if (fd >= 0) return fd;
    }
    const char *dir = getenv("TMPDIR");
    if (!dir || !dir[0]) dir = "/tmp";
    n = snprintf(out, len, "%s/zelox_calib_XXXXXX", dir);
    if (n <= 0 || static_cast<size_t>(n) >= len) return -1;
    return mkstemp(out);
}

bool same_contents(const char *a, const char *b) {
    FILE *fa = zq_fopen_file(__func__, a, "rb");
    FILE *fb = fa ? zq_fopen_file(__func__, b, "rb") : nullptr;
    bool same = false;
    struct stat sa {
    }, sb{};
    if (fa && fb && fstat(fileno(fa), &sa) == 0 && fstat(fileno(fb), &sb) == 0 && S_ISREG(sb.st_mode) &&
        sa.st_size == sb.st_size) {
        uint8_t x[8192], y[8192];
        same = true;
        for (;;) {
            size_t n = fread(x, 1, sizeof x, fa);
            size_t m = fread(y, 1, sizeof y, fb);
            if (n != m || memcmp(x, y, n) != 0) {
                same = false;
                break;
            }
            if (n < sizeof x) {
                same = !ferror(fa) && !ferror(fb);
                break;
            }
        }
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

} // namespace

// Names with a leading underscore keep the function names the log lines
// carry; they live in a namespace of their own.
namespace zqfile {

file_ll_priv_t *_file_ll_dev_priv_alloc(void) {
    auto *s = new (std::nothrow) file_ll_priv_t();
    if (!s) zq_die_nomem(__func__, -2);
    return s;
}

// Step 4 of the open: the extracted file is complete.
void _file_ll_calib_close(file_ll_priv_t *s) {
    if (!s->calib_fp) return;
    if (fclose(s->calib_fp) != 0) s->calib_write_failed = true;
    s->calib_fp = nullptr;
}

// After a successful open: the extracted file is checked and then published
// under its usual name, or kept private when that name is taken by a
// different file.
void _file_ll_calib_publish(file_ll_priv_t *s) {
    if (!s->calib_tmp[0]) return;
    if (s->calib_write_failed || !file_ll_calib_file_valid(s->calib_tmp)) {
        ZQ_LOGW("[%s]calib data in replay file is not a valid calib file: not used\n");
        calib_discard(s);
        return;
    }
    char std_name[kNameLen];
    if (!calib_std_name(s, std_name, sizeof std_name)) {
        ZQ_LOGW("[%s]calib file name too long: embedded calib not used\n");
        calib_discard(s);
        return;
    }
    chmod(s->calib_tmp, 0644);
    // link() never replaces an existing file. A file that takes the usual
    // name is marked as the recording's before it appears there, so that a
    // real camera of this id is not made to decode with it
    // (zq_calib_origin.h); without the mark it stays private.
    bool published = false;
    int err = EEXIST;
    struct stat st {};
    if (lstat(std_name, &st) != 0 && errno == ENOENT) {
        err = 0;
        if (zq::calib::mark_replayed(std_name, s->calib_tmp)) {
            published = link(s->calib_tmp, std_name) == 0;
            err = published ? 0 : errno;
            // Another file took the name meanwhile, and our mark may have
            // replaced one that spoke for it: it is marked in turn.
            if (!published && err == EEXIST) zq::calib::mark_replayed(std_name, std_name);
        }
    }
    if (!published && err == EEXIST && same_contents(s->calib_tmp, std_name)) published = true;
    if (published) {
        unlink(s->calib_tmp);
        snprintf(s->calib_fname, sizeof s->calib_fname, "%s", std_name);
        s->calib_private = false;
    } else {
        snprintf(s->calib_fname, sizeof s->calib_fname, "%s", s->calib_tmp);
        s->calib_private = true;
        ZQ_LOGW("[%s]%s exists and differs from the calib file in replay: using %s\n", std_name, s->calib_fname);
    }
    s->calib_tmp[0] = '\0';
    ZQ_LOGD("[%s]Extracted calib file `%s` from replay.\n", s->calib_fname);
}

// The property callback: every property the reader parses, during the open
// and whenever a read or seek passes properties again. `user` is the
// backend state; the reader is the one given here.
void _fill_ll_on_get_property(oni_reader_t *reader, int kind, const char *name, const void *value, uint32_t size,
                              void *user) {
    auto *s = static_cast<file_ll_priv_t *>(user);
    if (!s || !name || (!value && size)) return;
    oni_istream_t *st = oni_reader_cur_istream(reader);
    const char *sname = st ? oni_istream_name(st) : nullptr;
    if (!sname) return;
    const bool on_replay = strcmp(sname, "ZQ_REPLAY") == 0;
    if (!on_replay && strcmp(sname, "Device") != 0) return;
    if (on_replay && !s->opened && !s->replay_stream) s->replay_stream = st;

    const uint8_t *v = static_cast<const uint8_t *>(value);
    uint64_t iv = 0;
    double rv = 0;
    switch (kind) {
    case ONI_PROP_INT:
        if (size < 8) return;
        iv = zq::get_le64(v);
        ZQ_LOGT("[%s]PROP-INT  %s=%llu\n", name, static_cast<unsigned long long>(iv));
        break;
    case ONI_PROP_REAL: {
        if (size < 8) return;
        rv = zq::get_le_f64(v);
        ZQ_LOGT("[%s]PROP-REAL %s=%f\n", name, rv);
        break;
    }
    case ONI_PROP_STRING:
        if (!v || size == 0 || v[size - 1] != '\0') return;
        ZQ_LOGT("[%s]PROP-STR  %s=%s\n", name, reinterpret_cast<const char *>(v));
        break;
    case ONI_PROP_GENERAL: ZQ_LOGT("[%s]PROP-GEN  %s=%d bytes\n", name, static_cast<int>(size)); break;
    default: ZQ_LOGD("[%s]PROP-UNKNOWN: %s\n", name); return;
    }

    auto key = [name](const char *k) { return strcmp(name, k) == 0; };
    auto general = [&](void *dst, size_t n) {
        memset(dst, 0, n);
        memcpy(dst, v, std::min<size_t>(n, size));
    };
    if (s->scanning) {
        // The open's pass over the frames: only their descriptions count.
        if (kind == ONI_PROP_INT && key("ZQ_FRAME_FMT")) {
            s->scan_fmt = clamp16(iv);
        } else if (kind == ONI_PROP_GENERAL && key("ZQ_FRAME_INFO")) {
            zelox_frame_info_t fi;
            general(&fi, sizeof fi);
            s->scan_fmt = fi.frame_format;
        }
        return;
    }

    // Settings go to the device only once the open is over (rewinds, seeks
    // and frame reads), and never once the device is closing.
    zelox_dev_t *dev = nullptr;
    if (s->opened && !s->exit_req && s->ll) dev = s->ll->dev;
    auto set_param = [dev](zelox_dev_param_e id, const void *val, size_t n) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = id;
        it.param_val_len = 0;
        memcpy(it.param_val.raw, val, n);
        return zelox_param_batch_set(dev, &it, 1);
    };

    if (kind == ONI_PROP_INT) {
        if (key("ZQ_FRAME_IMGW")) {
            locker g(&s->state_lock);
            s->frame_info.width = clamp32(iv);
            if (s->cap.max_frame_width < iv) s->cap.max_frame_width = clamp16(iv);
        } else if (key("ZQ_FRAME_IMGH")) {
            locker g(&s->state_lock);
            s->frame_info.height = clamp32(iv);
            if (s->cap.max_frame_height < iv) s->cap.max_frame_height = clamp16(iv);
        } else if (key("ZQ_FRAME_FMT")) {
            uint16_t fmt = clamp16(iv);
            {
                locker g(&s->state_lock);
                s->frame_info.frame_format = fmt;
                s->dcs_cnt = fmt == 1 ? 2u : (fmt == 4 ? 1u : 4u);
            }
            ZQ_LOGD("[%s]REP: frame_format set to %u\n", static_cast<unsigned>(fmt));
        } else if (key("ZQ_DEV_MAX_INTG_US")) {
            locker g(&s->state_lock);
            s->cap.max_intg_us = clamp16(iv);
        } else if (key("ZQ_DEV_MAX_FPS")) {
            locker g(&s->state_lock);
            s->cap.max_fps = clamp16(iv);
        } else if (key("ZQ_FRAME_FPS")) {
            uint32_t fps = clamp32(iv);
            s->fps = fps;
            s->mode_gen++;
            wake_pump(s);
            ZQ_LOGT("[%s]REP: fps change to %u (dummy)\n", fps);
            if (dev) {
                if (set_param(PARAM_FRAME_RATE, &fps, 4)) {
                    ZQ_LOGD("[%s]REP: fps set to %u\n", fps);
                } else {
                    ZQ_LOGE("[%s]REP: fps set to %u failed\n", fps);
                }
            }
        } else if (key("ZQ_FRAME_MOD_FREQ")) {
            uint32_t f = clamp32(iv);
            {
                locker g(&s->state_lock);
                s->mod_freq = f;
                s->mod_freq0 = f;
            }
            if (dev) {
                if (set_param(PARAM_MOD_FREQ, &f, 4)) {
                    ZQ_LOGD("[%s]REP: mod_freq set to %u\n", f);
                } else {
                    ZQ_LOGE("[%s]REP: mod_freq set to %u failed\n", f);
                }
            }
        } else if (key("ZQ_FRAME_MOD_FREQ1")) {
            uint32_t f[2];
            {
                locker g(&s->state_lock);
                s->mod_freq1 = clamp32(iv);
                f[0] = s->mod_freq0;
                f[1] = s->mod_freq1;
            }
            if (dev) {
                if (set_param(PARAM_DUAL_MOD_FREQ, f, sizeof f)) {
                    ZQ_LOGD("[%s]REP: mod_freq set to %u %d\n", f[0], static_cast<int>(f[1]));
                } else {
                    ZQ_LOGE("[%s]REP: mod_freq set to %u %u failed\n", f[0], f[1]);
                }
            }
        } else if (key("ZQ_CONF_INTG1_US")) {
            uint32_t us = clamp32(iv);
            {
                locker g(&s->state_lock);
                s->intg1 = us;
            }
            ZQ_LOGD("[%s]REP: intg1_us set to %u\n", us);
        } else if (key("ZQ_CONF_INTG2_US")) {
            uint32_t us = clamp32(iv), us1;
            {
                locker g(&s->state_lock);
                s->intg2 = us;
                us1 = s->intg1;
            }
            ZQ_LOGD("[%s]REP: intg2_us set to %u, hdr_en=%d (intg1=%u)\n", us, us != 0 ? 1 : 0, us1);
            if (dev) {
                if (us != 0) {
                    zelox_filter_args_u args;
                    memset(&args, 0, sizeof args);
                    args.intg.intg_3d = clamp16(us1);
                    args.intg.intg_3dhdr = clamp16(us);
                    zelox_filter_enable(dev, ZELOX_FILTER_ID_HDR, &args, 0);
                } else {
                    zelox_filter_disable(dev, ZELOX_FILTER_ID_HDR);
                }
            }
        } else if (key("ZQ_DEV_ID")) {
            locker g(&s->state_lock);
            s->dev_id = iv;
            s->part_ver = static_cast<uint16_t>((iv >> 24) & 0xFFu);
            s->wafer_id = static_cast<uint16_t>((iv >> 16) & 0xFFu);
            s->chip_id = static_cast<uint16_t>(iv & 0xFFFFu);
            s->serial = static_cast<uint32_t>(iv >> 32);
            ZQ_LOGT("[%s]pid/wid/cid/s = %x/%x/%x/%x\n", static_cast<unsigned>(s->part_ver),
                    static_cast<unsigned>(s->wafer_id), static_cast<unsigned>(s->chip_id), s->serial);
        }
        return;
    }
    if (kind == ONI_PROP_REAL) {
        if (key("ZQ_REP_VER")) {
            locker g(&s->state_lock);
            s->rep_ver = static_cast<float>(rv);
        }
        return;
    }
    if (kind == ONI_PROP_STRING) {
        if (key("ZQ_PRODUCT")) {
            locker g(&s->state_lock);
            snprintf(s->product, sizeof s->product, "%s", reinterpret_cast<const char *>(v));
        } else if (key("ZQ_FILENAME_CALIB") && s->opening) {
            char std_name[kNameLen];
            calib_discard(s);
            if (!calib_std_name(s, std_name, sizeof std_name)) {
                ZQ_LOGW("[%s]calib file name too long: embedded calib skipped\n");
                return;
            }
            ZQ_LOGD("[%s]embedded calib fname: %s, save to %s\n", reinterpret_cast<const char *>(v), std_name);
            int fd = calib_make_tmp(std_name, s->calib_tmp, sizeof s->calib_tmp);
            if (fd >= 0) s->calib_fp = fdopen(fd, "wb");
            if (!s->calib_fp) {
                ZQ_LOGW("[%s]Open calib data file failed: %s\n", std_name);
                if (fd >= 0) {
                    close(fd);
                    unlink(s->calib_tmp);
                }
                s->calib_tmp[0] = '\0';
            }
        }
        return;
    }
    // General properties.
    if (key("ZQ_FILEDATA_CALIB")) {
        if (!s->opening) return;
        if (!s->calib_fp) {
            ZQ_LOGW("[%s]Wrong calib data in replay file: no calib file openned\n");
            return;
        }
        if (size > 0 && fwrite(v, 1, size, s->calib_fp) != size) {
            ZQ_LOGW("[%s]Write calib data file failed\n");
            s->calib_write_failed = true;
        }
    } else if (key("ZQ_DEV_VER")) {
        locker g(&s->state_lock);
        general(s->dev_ver, sizeof s->dev_ver);
    } else if (key("ZQ_FRAME_INFO")) {
        locker g(&s->state_lock);
        general(&s->frame_info, sizeof s->frame_info);
    } else if (key("ZQ_BINNING")) {
        locker g(&s->state_lock);
        general(s->binning, sizeof s->binning);
    } else if (key("ZQ_FRAME_ROI_INFO")) {
        zelox_param_roi_t roi;
        memset(&roi, 0, sizeof roi);
        if (size == 16) {
            // Older form: {u16 a, b, c, d; u32 e, f}.
            const uint16_t a = zq::get_le16(v), b = zq::get_le16(v + 2), c = zq::get_le16(v + 4),
                           d = zq::get_le16(v + 6);
            const uint32_t e = zq::get_le32(v + 8), f = zq::get_le32(v + 12);
            ZQ_LOGD("[%s]REP: old ROI info detected: %d,%d,%d,%d\n", a, b, c, d);
            roi.srow = 0;
            roi.erow = d >= c ? clamp16((static_cast<uint64_t>(d) - c) * 2u + 1u) : 0;
            roi.scol = 0;
            roi.ecol = b >= a ? static_cast<uint16_t>(b - a) : 0;
            roi.max_fsize = f;
            const uint32_t ratio = e != 0 ? f / e : 0;
            roi.binning = ratio == 4    ? ZQ_BINNING_2X2
                          : ratio == 16 ? ZQ_BINNING_4X4
                          : ratio == 64 ? ZQ_BINNING_8X8
                          : ratio == 8  ? ZQ_BINNING_2X4
                                        : ZQ_BINNING_1X1;
        } else {
            memcpy(&roi, v, std::min<size_t>(sizeof roi, size));
        }
        {
            locker g(&s->state_lock);
            s->roi = roi;
            if (roi.ecol >= roi.scol && static_cast<uint32_t>(roi.ecol - roi.scol) >= s->cap.max_frame_width)
                s->cap.max_frame_width = clamp16(static_cast<uint32_t>(roi.ecol - roi.scol) + 1u);
            if (roi.erow >= roi.srow && static_cast<uint32_t>(roi.erow - roi.srow) >= s->cap.max_frame_height)
                s->cap.max_frame_height = clamp16(static_cast<uint32_t>(roi.erow - roi.srow) + 1u);
        }
        if (dev) {
            if (set_param(PARAM_ROI, &roi, sizeof roi)) {
                ZQ_LOGD("[%s]REP: roi set ok\n");
            } else {
                ZQ_LOGE("[%s]REP: roi set  failed\n");
            }
        }
    }
}

// The 36-byte segment header of one replayed frame of n bytes.
void _file_ll_make_hdr(uint8_t out[kHdrLen], const zelox_frame_info_t &fi, uint32_t frame_no, uint32_t n) {
    memset(out, 0, kHdrLen);
    zq::put_le16(out + 0, ZQ_STREAM_SYNC);
    zq::put_le16(out + 2, static_cast<uint16_t>(frame_no));
    zq::put_le32(out + 4, n);
    zq::put_le32(out + 8, n);
    zq::put_le16(out + 12, static_cast<uint16_t>(frame_no));
    zq::put_le16(out + 14, fi.frame_format);
    if (fi.frame_format < 256) {
        zq::put_le16(out + 16, static_cast<uint16_t>(fi.width));
        zq::put_le16(out + 18, static_cast<uint16_t>(fi.height));
        zq::put_le16(out + 20, static_cast<uint16_t>(fi.temp0));
        zq::put_le16(out + 22, static_cast<uint16_t>(fi.temp1));
        const int64_t sec = fi.rx_ts;
        struct tm t {};
        uint32_t time = 0;
        if (zq_gmtime_r(&sec, &t)) {
            time = (static_cast<uint32_t>(t.tm_hour) & 0x1Fu) | (static_cast<uint32_t>(t.tm_min) & 0x3Fu) << 5 |
                   (static_cast<uint32_t>(t.tm_sec) & 0x3Fu) << 11 | ((fi.rx_us / 64u) & 0x7FFFu) << 17;
        }
        zq::put_le32(out + 24, time);
    }
    zq::put_le32(out + 28, fi.meta_size);
    out[32] = ZQ_STREAM_FLAG_FR_BOUND;
    out[33] = fi.meta_size != 0 ? ZQ_STREAM_OPT_META : 0;
    zq::put_le16(out + 34, zq_stream_hash16(out, 34, 0));
}

// Grows the frame buffer (never shrinks it). The buffer holds cap + 1 bytes:
// a read that fills the extra byte did not fit.
void _file_ll_grow(uint8_t **buf, uint32_t *cap, uint32_t want) {
    if (want <= *cap) return;
    zq_log(nullptr, LOG_LEVEL_DEBUG, "DBG", "[%s]realloc ll_file single frame buffer: %u -> %u bytes\n",
           "_ll_event_loop", *cap, want);
    free(*buf);
    *buf = static_cast<uint8_t *>(ZQ_XMALLOC(static_cast<size_t>(want) + 1u, -3));
    *cap = want;
}

// Reads the next replay frame; caller holds reader_lock. A frame larger
// than the buffer is never cut: the buffer grows to the reader's limit and
// the frame is read again. Bytes, 0 at the end, -1 on an error.
int _file_ll_read_frame(file_ll_priv_t *s, uint8_t **buf, uint32_t *cap, uint64_t *ts, uint32_t *frame_no) {
    int n = oni_istream_get_frame(s->replay_stream, *buf, *cap + 1u, ts, frame_no);
    if (n <= 0 || static_cast<uint32_t>(n) <= *cap) return n;
    if (*cap >= kBufMax) return -1;
    _file_ll_grow(buf, cap, kBufMax);
    if (oni_istream_seek_frame(s->replay_stream, -1, 1) < 0) {
        ZQ_LOGE("[%s]cannot read frame again after buffer grew\n");
        return -1;
    }
    n = oni_istream_get_frame(s->replay_stream, *buf, *cap + 1u, ts, frame_no);
    if (n > 0 && static_cast<uint32_t>(n) > *cap) return -1;
    return n;
}

// Hands an event (and optionally data) to the capture callback, unless the
// capture stopped or restarted since the frame was read (generation g).
void _file_ll_deliver(file_ll_priv_t *s, uint32_t g, int event, const uint8_t *hdr, const uint8_t *data, uint32_t len) {
    locker d(&s->deliver_lock);
    if (!s->evt_cb || s->stopped || s->exit_req || s->gen != g) return;
    if (event != 0) {
        s->evt_cb(s->ll, event, nullptr, 0, s->evt_user);
        return;
    }
    s->evt_cb(s->ll, 0, hdr, kHdrLen, s->evt_user);
    // The header's delivery may have aborted the capture or closed the device.
    if (s->stopped || s->exit_req || s->gen != g) return;
    s->evt_cb(s->ll, 0, data, len, s->evt_user);
}

// Reads a frame's payload (ref) into dst.
bool _file_ll_read_payload(file_ll_priv_t *s, uint8_t *dst, const oni_frame_ref_t &ref) {
    locker r(&s->reader_lock);
    return oni_reader_read_at(s->reader, dst, static_cast<size_t>(ref.len), ref.pos);
}

// Hands a frame of an uncoded stream to the capture, unless the capture
// stopped or restarted since it was found (generation g): read straight into
// the place the capture's sink gives, or else into the pump's buffer and
// delivered as the header's bytes and the payload's. False when the payload
// could not be read.
bool _file_ll_deliver_ref(file_ll_priv_t *s, uint32_t g, const uint8_t *hdr, const oni_frame_ref_t &ref, uint8_t **buf,
                          uint32_t *cap) {
    locker d(&s->deliver_lock);
    if (!s->evt_cb || s->stopped || s->exit_req || s->gen != g) return true;
    const auto len = static_cast<uint32_t>(ref.len);
    if (const file_ll_sink_t *sink = s->sink) {
        if (uint8_t *at = sink->place(s->ll, hdr, len, s->evt_user)) {
            const bool ok = _file_ll_read_payload(s, at, ref);
            sink->done(s->ll, hdr, len, ok, s->evt_user);
            return ok;
        }
    }
    _file_ll_grow(buf, cap, len);
    if (!_file_ll_read_payload(s, *buf, ref)) return false;
    s->evt_cb(s->ll, 0, hdr, kHdrLen, s->evt_user);
    // The header's delivery may have aborted the capture or closed the device.
    if (s->stopped || s->exit_req || s->gen != g) return true;
    s->evt_cb(s->ll, 0, *buf, len, s->evt_user);
    return true;
}

// The next frame of an uncoded replay stream, without its payload; at the
// end of the file and looping, the first one again. Caller holds
// reader_lock. 1 found, 0 at the end, -1 on an error (also a frame beyond
// the largest the reader returns).
int _file_ll_next_ref(file_ll_priv_t *s, oni_frame_ref_t *ref) {
    int f = oni_istream_next_frame(s->replay_stream, ref);
    if (f == 0 && s->loop) {
        // Back to the first frame and read it at once, so that a sync
        // hand-off at the end still releases a frame. A stream without
        // frames ends the capture instead of spinning.
        if (oni_istream_seek_frame(s->replay_stream, 0, 0) != 0) return -1;
        ZQ_LOGD("[%s]rewind capture: file EOF met\n");
        f = oni_istream_next_frame(s->replay_stream, ref);
    }
    if (f > 0 && ref->len > kBufMax) return -1;
    return f;
}

// Ends the capture of generation g after the end of the file or an error.
void _file_ll_stop_gen(file_ll_priv_t *s, uint32_t g) {
    locker r(&s->reader_lock);
    if (s->gen == g) s->stopped = 1;
}

// One round's wait: true when a frame is due now.
bool _file_ll_wait_turn(file_ll_priv_t *s) {
    locker w(&s->wake_lock);
    while (s->stopped && !s->exit_req) pthread_cond_wait(&s->wake_cond, &s->wake_lock);
    if (s->exit_req) return false;
    const uint32_t mg = s->mode_gen;
    const uint32_t fps = s->fps;
    if (s->sim_mode && fps != 0) {
        const uint32_t period = g_pace_num.load() / fps;
        void (*obs)(uint32_t) = g_pace_observer.load();
        if (obs) obs(period);
        const uint32_t div = std::max<uint32_t>(1u, g_pace_div.load());
        const uint32_t ms = period / div;
        if (ms == 0) return true;
        struct timespec ts = zq_deadline_in_ms(ms);
        while (!s->exit_req && !s->stopped && s->mode_gen == mg) {
            if (pthread_cond_timedwait(&s->wake_cond, &s->wake_lock, &ts) == ETIMEDOUT) break;
        }
        // Stopped, closing or re-paced meanwhile: start the round again.
        return !s->exit_req && !s->stopped && s->mode_gen == mg;
    }
    // Sync: one frame per hand-off from file_ll_cap_wait.
    while (!s->wake_flag && !s->stopped && !s->exit_req && s->mode_gen == mg) {
        struct timespec ts = zq_deadline_in_ms(std::max<uint32_t>(1u, g_sync_wait_ms.load()));
        pthread_cond_timedwait(&s->wake_cond, &s->wake_lock, &ts);
    }
    if (!s->wake_flag) return false;
    zq_log(nullptr, LOG_LEVEL_TRACE, "TRC", "[%s]evt_loop get signal\n", "_ll_event_loop");
    s->wake_flag = false;
    return !s->stopped && !s->exit_req;
}

void _ll_event_loop(file_ll_priv_t *s) {
    ZQ_LOGT("[%s]Enter ll event loop...\n");
    s->running = 1;
    uint32_t cap;
    {
        locker g(&s->state_lock);
        cap = recorded_frame_size(s);
    }
    auto *buf = static_cast<uint8_t *>(ZQ_XMALLOC(static_cast<size_t>(cap) + 1u, -3));

    while (!s->exit_req) {
        s->rounds++;
        if (!_file_ll_wait_turn(s)) continue;

        uint32_t want;
        {
            locker g(&s->state_lock);
            want = recorded_frame_size(s);
        }
        _file_ll_grow(&buf, &cap, want);

        int n;
        uint32_t g;
        uint64_t ts = 0;
        uint32_t frame_no = 0;
        // Frames of an uncoded stream are found first and their payload read
        // straight to where it goes; coded frames are decoded into the buffer.
        const bool by_ref = oni_istream_codec(s->replay_stream) != ONI_CODEC_16ZT;
        oni_frame_ref_t ref{};
        {
            locker r(&s->reader_lock);
            if (s->stopped || s->exit_req) continue;
            g = s->gen;
            if (by_ref) {
                n = _file_ll_next_ref(s, &ref);
                if (n > 0) {
                    n = static_cast<int>(ref.len);
                    ts = ref.ts_ms;
                    frame_no = ref.frame_no;
                }
            } else {
                n = _file_ll_read_frame(s, &buf, &cap, &ts, &frame_no);
                if (n == 0 && s->loop) {
                    // As above, for coded frames.
                    if (oni_istream_seek_frame(s->replay_stream, 0, 0) == 0) {
                        ZQ_LOGD("[%s]rewind capture: file EOF met\n");
                        n = _file_ll_read_frame(s, &buf, &cap, &ts, &frame_no);
                    } else {
                        n = -1;
                    }
                }
            }
            note_played(s);
        }
        if (s->exit_req) break;
        if (n < 0) {
            ZQ_LOGE("[%s]stop capture: replay file read failed\n");
            _file_ll_deliver(s, g, kEvtError, nullptr, nullptr, 0);
            _file_ll_stop_gen(s, g);
            continue;
        }
        if (n == 0) {
            ZQ_LOGD("[%s]stop capture: file EOF met\n");
            _file_ll_deliver(s, g, kEvtEof, nullptr, nullptr, 0);
            _file_ll_stop_gen(s, g);
            continue;
        }
        const uint32_t len = static_cast<uint32_t>(n);
        if (len < cap) ZQ_LOGT("[%s]load frame with diff size: last size:%d cur_size=%d\n", static_cast<int>(cap), n);
        ZQ_LOGT("[%s]Get frame # %u @ %u ( %d bytes )\n", frame_no, static_cast<unsigned>(ts), n);
        zelox_frame_info_t fi;
        {
            locker st(&s->state_lock);
            fi = s->frame_info;
        }
        uint8_t hdr[kHdrLen];
        _file_ll_make_hdr(hdr, fi, frame_no, len);
        if (!by_ref) {
            _file_ll_deliver(s, g, 0, hdr, buf, len);
        } else if (!_file_ll_deliver_ref(s, g, hdr, ref, &buf, &cap)) {
            ZQ_LOGE("[%s]stop capture: replay file read failed\n");
            _file_ll_deliver(s, g, kEvtError, nullptr, nullptr, 0);
            _file_ll_stop_gen(s, g);
        }
    }
    s->running = 0;
    free(buf);
    ZQ_LOGT("[%s]Exit ll event loop...\n");
}

void free_state(file_ll_priv_t *s);

void *_file_ll_evt_thread(void *arg) {
    auto *s = static_cast<file_ll_priv_t *>(arg);
    zq_t_works_for = s->ll;
    ZQ_LOGD("[%s]enter\n");
    _ll_event_loop(s);
    ZQ_LOGD("[%s]exit\n");
    // Closed from inside a call the pump itself made: nobody joins it, and
    // the state is freed here.
    if (s->self_free) free_state(s);
    return nullptr;
}

// Releases the reader, the private calibration file, the locks and the
// state.
void free_state(file_ll_priv_t *s) {
    if (s->locks_made >= 4) {
        locker r(&s->reader_lock);
        oni_reader_close(s->reader);
        s->reader = nullptr;
    } else {
        oni_reader_close(s->reader);
        s->reader = nullptr;
    }
    calib_discard(s);
    if (s->calib_private && s->calib_fname[0]) unlink(s->calib_fname);
    s->calib_fname[0] = '\0';
    if (s->locks_made >= 1) pthread_mutex_destroy(&s->state_lock);
    if (s->locks_made >= 2) pthread_mutex_destroy(&s->deliver_lock);
    if (s->locks_made >= 3) pthread_mutex_destroy(&s->wake_lock);
    if (s->locks_made >= 4) pthread_mutex_destroy(&s->reader_lock);
    if (s->locks_made >= 5) pthread_cond_destroy(&s->wake_cond);
    delete s;
}

bool make_locks(file_ll_priv_t *s) {
    pthread_mutex_t *m[] = {&s->state_lock, &s->deliver_lock, &s->wake_lock, &s->reader_lock};
    for (pthread_mutex_t *x : m) {
        if (pthread_mutex_init(x, nullptr) != 0) {
            ZQ_LOGE("[%s]pthread_mutex_init failed\n");
            return false;
        }
        s->locks_made++;
    }
    if (!zq_cond_init_monotonic(&s->wake_cond)) {
        ZQ_LOGE("[%s]pthread_cond_init failed\n");
        return false;
    }
    s->locks_made++;
    return true;
}

// ---- the operations table ---------------------------------------------------

bool file_ll_init(void) { return true; }
void file_ll_uninit(void) {}
void file_ll_set_debug(int) {}

void file_ll_dev_close(zelox_ll_dev_t *ll);

zelox_ll_dev_t *file_ll_dev_open(zelox_ll_dev_t *ll) {
    if (!ll || ll->if_info.type != DEV_IF_FILE) return nullptr;
    const char *fname = ll->if_info.info.fil.fname;
    if (!fname) return nullptr;
    if (ll->priv) {
        ZQ_LOGE("[%s]replay device already open: %s\n", fname);
        return nullptr;
    }
    file_ll_priv_t *s = _file_ll_dev_priv_alloc();
    s->ll = ll;
    s->stopped = 1;
    s->loop = 0;
    s->frame_info.width = 320;
    s->frame_info.height = 240;
    s->frame_info.frame_format = 2;
    s->frame_info.temp0 = 250;
    s->frame_info.temp1 = 250;
    s->dcs_cnt = 4;
    if (!make_locks(s)) {
        free_state(s);
        return nullptr;
    }
    ll->priv = s;

    s->opening = true;
    oni_reader_t *reader = oni_reader_open(fname, _fill_ll_on_get_property, s);
    s->opening = false;
    _file_ll_calib_close(s);
    if (!reader) {
        ZQ_LOGE("[%s]open replay file failed: %s\n", fname);
        ll->priv = nullptr;
        free_state(s);
        return nullptr;
    }
    s->reader = reader;
    if (!s->replay_stream) {
        // A replay stream that carries no property of its own.
        for (uint32_t id = 1; id <= ONI_MAX_STREAMS && !s->replay_stream; id++) {
            oni_istream_t *st = oni_reader_istream(reader, id);
            const char *nm = st ? oni_istream_name(st) : nullptr;
            if (nm && strcmp(nm, "ZQ_REPLAY") == 0) s->replay_stream = st;
        }
    }
    if (!s->replay_stream) {
        ZQ_LOGE("[%s]No replay stream found in %s\n", fname);
        ll->priv = nullptr;
        free_state(s);
        return nullptr;
    }
    scan_formats(s); // leaves the reader rewound
    {
        locker g(&s->state_lock);
        ZQ_LOGD("[%s]open file dev: prod = %s, WxHxN = %dx%dx%d, modfreq=%u, max WxH=%ux%u\n", s->product,
                static_cast<int>(s->frame_info.width), static_cast<int>(s->frame_info.height),
                static_cast<int>(s->dcs_cnt), s->mod_freq, static_cast<unsigned>(s->cap.max_frame_width),
                static_cast<unsigned>(s->cap.max_frame_height));
    }
    s->sim_mode = 1;
    ZQ_LOGD("[%s]  file replay set to sim mode\n");

    s->exit_req = 0;
    s->running = 0;
    s->opened = true;
    if (pthread_create(&s->thread, nullptr, _file_ll_evt_thread, s) != 0) {
        ZQ_LOGE("[%s] create evt thread failed\n");
        file_ll_dev_close(ll);
        return nullptr;
    }
    s->thread_started = true;
    _file_ll_calib_publish(s);
    ll->ops = &file_ll_ops;
    return ll;
}

zelox_ll_dev_t *file_ll_dev_open_by_fd(zelox_ll_dev_t *, int) { return nullptr; }

void file_ll_dev_close(zelox_ll_dev_t *ll) {
    if (!ll || ll->if_info.type != DEV_IF_FILE) return;
    auto *s = static_cast<file_ll_priv_t *>(ll->priv);
    if (!s) {
        ZQ_LOGD("[%s]device no need to closed!\n");
        return;
    }
    if (!s->exit_req) {
        ZQ_LOGD("[%s]stop evt thread...\n");
        s->exit_req = 1;
        s->stopped = 1;
        s->gen++;
        wake_pump(s);
    }
    if (s->thread_started) {
        if (pthread_equal(pthread_self(), s->thread)) {
            // Closing from a call the pump made (the capture callback, or a
            // setting applied from the recording that was the last call on a
            // closed device): the pump ends its round and frees the state
            // itself.
            ll->priv = nullptr;
            s->self_free = true;
            pthread_detach(s->thread);
            return;
        }
        pthread_join(s->thread, nullptr);
    }
    ll->priv = nullptr;
    free_state(s);
}

int file_ll_dev_list(zelox_ll_dev_t *, int) { return 0; }

bool file_ll_exe_cmd(zelox_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, int, int) { return true; }

int file_ll_tx_data(zelox_ll_dev_t *, const void *, int) { return 0; }

void file_ll_cap_abort(zelox_ll_dev_t *ll) {
    file_ll_priv_t *s = state_of(ll);
    if (!s) return;
    s->stopped = 1;
    s->gen++;
    wake_pump(s);
}

void file_ll_cap_wait(zelox_ll_dev_t *ll, int) {
    file_ll_priv_t *s = state_of(ll);
    if (!s) return;
    if (s->sim_mode && s->fps != 0) return;
    ZQ_LOGT("[%s]signal evt_loop\n");
    {
        locker w(&s->wake_lock);
        s->wake_flag = true;
    }
    pthread_cond_broadcast(&s->wake_cond);
}

bool file_ll_cap_start(zelox_ll_dev_t *ll, int loop, zelox_ll_cap_evt_f cb, void *user) {
    file_ll_priv_t *s = state_of(ll);
    if (!s || s->exit_req) return false;
    {
        // Never nested with reader_lock: the pump holds deliver_lock while
        // the callback runs, and the callback may stop or restart capture
        // (on the pump's own thread, which already holds it).
        const bool on_pump = s->thread_started && pthread_equal(pthread_self(), s->thread);
        locker d(on_pump ? nullptr : &s->deliver_lock);
        s->evt_cb = cb;
        s->evt_user = user;
        s->sink = nullptr;
    }
    {
        locker r(&s->reader_lock);
        if (s->exit_req) return false;
        oni_reader_rewind(s->reader);
        note_played(s);
        s->gen++;
        s->loop = loop == 1 ? 1 : 0;
        {
            locker w(&s->wake_lock);
            s->wake_flag = false;
            s->stopped = 0;
        }
    }
    wake_pump(s);
    return true;
}

bool file_ll_cap_stop(zelox_ll_dev_t *ll) {
    file_ll_priv_t *s = state_of(ll);
    if (!s) return false;
    {
        locker r(&s->reader_lock);
        if (s->exit_req) return false;
        s->stopped = 1;
        s->gen++;
    }
    wake_pump(s);
    // A delivery that began before the stop ends before we return (unless
    // the stop comes from inside that delivery).
    if (!s->thread_started || !pthread_equal(pthread_self(), s->thread)) {
        locker d(&s->deliver_lock);
    }
    return true;
}

int file_ll_cap_seek(zelox_ll_dev_t *ll, int pos, int origin) {
    file_ll_priv_t *s = state_of(ll);
    if (!s) return -1;
    locker r(&s->reader_lock);
    if (s->exit_req) return -1;
    s->gen++;
    int64_t p = oni_istream_seek_frame(s->replay_stream, pos, origin);
    note_played(s);
    return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

bool file_ll_dev_reset(zelox_ll_dev_t *ll, uint8_t) {
    file_ll_priv_t *s = state_of(ll);
    if (!s) return false;
    locker r(&s->reader_lock);
    s->gen++;
    oni_reader_rewind(s->reader);
    note_played(s);
    return true;
}

bool file_ll_reg_write(zelox_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }

bool file_ll_reg_read(zelox_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }

bool file_ll_param_set(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    file_ll_priv_t *s = state_of(ll);
    if (!s || cnt < 0 || (cnt > 0 && !items)) return false;
    for (int i = 0; i < cnt; i++) {
        const uint32_t v = zq::get_le32(items[i].value);
        if (items[i].id == PARAM_FRAME_RATE) {
            if (v == 0) {
                s->sim_mode = 0;
                ZQ_LOGD("[%s]REP_SET: file replay set to sync mode\n");
            } else if (v > 999) {
                s->sim_mode = 1;
                ZQ_LOGD("[%s]REP_SET: file replay set to sim mode\n");
            } else if (s->sim_mode) {
                s->fps = v;
                ZQ_LOGD("[%s]REP_SET: file replay sim mode set fps to %d\n", static_cast<int>(v));
            }
            s->mode_gen++;
            wake_pump(s);
        } else if (items[i].id == PARAM_MOD_FREQ) {
            ZQ_LOGD("[%s]REP_SET: mod freq to %u\n", v);
        }
    }
    return true;
}

bool file_ll_param_get(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    file_ll_priv_t *s = state_of(ll);
    if (!s || cnt < 0 || (cnt > 0 && !items)) return false;
    const uint32_t fps = s->fps;
    locker g(&s->state_lock);
    for (int i = 0; i < cnt; i++) {
        zelox_ll_param_item_t &it = items[i];
        uint8_t *v = it.value;
        memset(v, 0, sizeof it.value);
        switch (it.id) {
        case PARAM_MOD_FREQ:
            it.len = 4;
            zq::put_le32(v, s->mod_freq);
            break;
        case PARAM_INFO_PRODUCT: {
            size_t n = std::min<size_t>(strnlen(s->product, sizeof s->product), 17);
            it.len = static_cast<uint8_t>(n);
            memcpy(v, s->product, n);
            break;
        }
        case PARAM_INFO_CAPABILITY:
            it.len = 12;
            zq::put_le16(v + 0, s->cap.max_frame_width);
            zq::put_le16(v + 2, s->cap.max_frame_height);
            zq::put_le16(v + 4, 2);
            zq::put_le16(v + 6, s->cap.max_fps ? s->cap.max_fps : 60);
            zq::put_le16(v + 8, s->cap.max_intg_us ? s->cap.max_intg_us : 1500);
            break;
        case PARAM_INFO_SERIAL:
            it.len = 12;
            zq::put_le32(v, s->serial);
            break;
        case PARAM_INFO_VERSION:
            it.len = 8;
            memcpy(v, s->dev_ver, 8);
            break;
        case PARAM_INFO_SENSOR:
            it.len = 6;
            zq::put_le16(v + 0, s->part_ver);
            zq::put_le16(v + 2, s->chip_id);
            zq::put_le16(v + 4, s->wafer_id);
            break;
        case PARAM_ROI:
            it.len = 13;
            memcpy(v, &s->roi, 13);
            break;
        case PARAM_FRAME_FORMAT:
            it.len = 4;
            zq::put_le32(v, delivered_format(s));
            break;
        case PARAM_FRAME_RATE:
            it.len = 4;
            zq::put_le32(v, fps);
            break;
        case PARAM_INTG_TIME:
            it.len = 4;
            zq::put_le16(v, clamp16(s->intg1));
            break;
        case PARAM_HDR_INTG_TIME:
            it.len = 4;
            zq::put_le16(v, clamp16(s->intg2));
            break;
        case PARAM_DUAL_MOD_FREQ:
            it.len = 8;
            zq::put_le32(v, s->mod_freq0);
            zq::put_le32(v + 4, s->mod_freq1);
            break;
        default: break;
        }
    }
    return true;
}

} // namespace zqfile

// ---- test hooks and helpers -------------------------------------------------

file_ll_timing_t file_ll_timing_default(void) { return kTimingDefault; }

void file_ll_test_set_timing(const file_ll_timing_t *t) {
    const file_ll_timing_t v = t ? *t : kTimingDefault;
    g_pace_num = v.pace_num;
    g_pace_div = v.pace_div;
    g_sync_wait_ms = v.sync_wait_ms;
}

void file_ll_test_set_pace_observer(void (*fn)(uint32_t period_ms)) { g_pace_observer = fn; }

void file_ll_test_set_format_changes(size_t n) { g_max_format_changes = n ? n : kMaxFormatChanges; }

uint64_t file_ll_test_pump_rounds(const zelox_ll_dev_t *ll) {
    const file_ll_priv_t *s = state_of(ll);
    return s ? s->rounds.load() : 0;
}

const char *file_ll_calib_private_path(const zelox_ll_dev_t *ll) {
    const file_ll_priv_t *s = state_of(ll);
    return s && s->calib_private && s->calib_fname[0] ? s->calib_fname : nullptr;
}

bool file_ll_holds_made_frames(const zelox_ll_dev_t *ll) {
    file_ll_priv_t *s = state_of(ll);
    if (!s) return false;
    locker g(&s->state_lock);
    return s->rep_ver >= static_cast<float>(FILE_LL_REP_VER);
}

bool file_ll_calib_file_valid(const char *path) {
    // The reader's own verification: one rule for what a valid file is.
    return zq::calib::verify_file(path) == zq::calib::Reason::ok;
}

extern "C" const zelox_ll_ops_t file_ll_ops = {
    .init = zqfile::file_ll_init,
    .uninit = zqfile::file_ll_uninit,
    .set_debug = zqfile::file_ll_set_debug,
    .dev_open = zqfile::file_ll_dev_open,
    .dev_open_by_fd = zqfile::file_ll_dev_open_by_fd,
    .dev_close = zqfile::file_ll_dev_close,
    .dev_list = zqfile::file_ll_dev_list,
    .exe_cmd = zqfile::file_ll_exe_cmd,
    .tx_data = zqfile::file_ll_tx_data,
    .cap_abort = zqfile::file_ll_cap_abort,
    .cap_wait = zqfile::file_ll_cap_wait,
    .cap_start = zqfile::file_ll_cap_start,
    .cap_stop = zqfile::file_ll_cap_stop,
    .cap_seek = zqfile::file_ll_cap_seek,
    .dev_reset = zqfile::file_ll_dev_reset,
    .reg_write = zqfile::file_ll_reg_write,
    .reg_read = zqfile::file_ll_reg_read,
    .param_set = zqfile::file_ll_param_set,
    .param_get = zqfile::file_ll_param_get,
};

void file_ll_set_sink(zelox_ll_dev_t *ll, const file_ll_sink_t *sink) {
    if (!ll || ll->ops != &file_ll_ops) return;
    file_ll_priv_t *s = state_of(ll);
    if (!s) return;
    const bool on_pump = s->thread_started && pthread_equal(pthread_self(), s->thread);
    locker d(on_pump ? nullptr : &s->deliver_lock);
    s->sink = sink;
}
