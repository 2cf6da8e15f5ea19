// Recording of a capture into an ONI file: the device node with identity
// and embedded calibration file, the raw stream that replay plays back, and
// the decoded distance and gray streams.
#include "zq_rec.h"

#include "file_ll.h"
#include "oni.h"
#include "zq_bytes.h"
#include "zq_handle.h"
#include "zq_ll_backends.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

static_assert(sizeof(zelox_frame_info_t) == 100, "ZQ_FRAME_INFO carries the 100-byte frame information");
static_assert(sizeof(zelox_param_roi_t) == 13, "ZQ_FRAME_ROI_INFO carries the 13-byte ROI");

namespace {

// The last frame the driver consumed before the raw stream exists: its
// description and bytes (malloc'd).
struct consumed_t {
    zelox_frame_info_t info;
    uint8_t *bytes;
    uint32_t len;
    bool set;
};

void consumed_free(consumed_t *c) {
    free(c->bytes);
    memset(c, 0, sizeof(*c));
}

// The recording of one device: the writer and its three lazily created
// streams. Lives in the private record's `rec`, guarded by replay_lock;
// every stream pointer is null whenever the writer is.
struct zq_rec_state_t {
    oni_writer_t *replay;
    oni_ostream_t *replay_raw;  // "ZQ_REPLAY"
    oni_ostream_t *replay_dist; // "ZQ_DEPTH"
    oni_ostream_t *replay_gray; // "ZQ_IR"
    // The parameter read handed over at start (see zq_rec_start_t).
    bool (*param_get)(zelox_dev_priv_t *p, zelox_param_item_t *items, int cnt);
    // The streams are made by a delivered batch, so that they take the
    // camera's format, not an ambient frame's; until then the last frame the
    // driver consumed waits in `consumed`, written just before that batch.
    consumed_t consumed;
    // The frame format "ZQ_FRAME_FMT" holds now.
    uint32_t fmt;
};

using locker = zq_locker;

std::atomic<uint32_t> g_fail_streams{0};
std::atomic<uint32_t> g_fail_copies{0};

// Takes one failure of a counter of test failures; false when none is left.
bool take_failure(std::atomic<uint32_t> &left) {
    uint32_t n = left.load();
    while (n > 0) {
        if (left.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

oni_ostream_t *new_stream(oni_writer_t *w, const oni_stream_info_t *info) {
    if (take_failure(g_fail_streams)) return nullptr;
    return oni_ostream_new(w, info);
}

zq_rec_state_t *state_of(zelox_dev_priv_t *p) { return static_cast<zq_rec_state_t *>(p->rec); }

struct switches_t {
    uint8_t manual, replay, dist, gray;
};

switches_t switches(zelox_dev_priv_t *p) {
    locker g(&p->cfg_lock);
    const zelox_cap_cfg_t &c = p->cap_cfg;
    return {c.en_save_manually, c.en_save_replay, c.en_save_dist_u16, c.en_save_gray_u16};
}

int set_int(oni_ostream_t *s, const char *key, uint64_t v) {
    uint8_t b[8];
    zq::put_le64(b, v);
    return oni_ostream_set_prop(s, ONI_PROP_INT, key, b, 8);
}

int set_real(oni_ostream_t *s, const char *key, double v) {
    uint8_t b[8];
    zq::put_le_f64(b, v);
    return oni_ostream_set_prop(s, ONI_PROP_REAL, key, b, 8);
}

// A fixed-size text field of the handle, which need not be terminated.
int set_text(oni_ostream_t *s, const char *key, const char *field, size_t size) {
    std::string t(field, strnlen(field, size));
    return oni_ostream_set_prop(s, ONI_PROP_STRING, key, t.c_str(), 0);
}

uint32_t fps_of(zelox_dev_priv_t *p) {
    int32_t f = p->fps.load();
    return f > 0 ? static_cast<uint32_t>(f) : 0u;
}

// Ends the recording: the raw, distance and gray streams in that order,
// then the writer. All four pointers are cleared together.
void close_locked(zelox_dev_priv_t *p) {
    zq_rec_state_t *st = state_of(p);
    if (!st) return;
    consumed_free(&st->consumed);
    if (!st->replay) return;
    oni_ostream_close(st->replay_raw);
    oni_ostream_close(st->replay_dist);
    oni_ostream_close(st->replay_gray);
    if (oni_writer_close_all(&st->replay, {&st->replay_raw, &st->replay_dist, &st->replay_gray}) != 0) {
        ZQ_LOGW("[%s]replay file not finished\n");
    }
}

// Embeds the device's calibration file in the device node: its name, then
// its bytes in pieces of at most ZQ_REC_CALIB_PIECE.
void _zelox_cap_replay_save_calib(zelox_dev_priv_t *p, oni_ostream_t *node, const char *prefix) {
    char path[ZQ_PATH_BUF_LEN + 64];
    // A replay device may decode with a private copy of its recording's
    // calibration file (another file had the usual name): that copy is the
    // one to embed.
    const char *own = p->ll.ops == &file_ll_ops ? file_ll_calib_private_path(&p->ll) : nullptr;
    if (own) {
        // A name that does not fit would be another file's.
        const int n = snprintf(path, sizeof(path), "%s", own);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) path[0] = '\0';
    } else {
        snprintf(path, sizeof(path), "%szelox_param_%u.bin", prefix, p->param_id);
    }
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        ZQ_LOGD("[%s]No calib data in replay file\n");
        return;
    }
    uint8_t *buf = static_cast<uint8_t *>(ZQ_XMALLOC(zqrec::ZQ_REC_CALIB_PIECE, -3));
    oni_ostream_set_prop(node, ONI_PROP_STRING, "ZQ_FILENAME_CALIB", path, 0);
    for (;;) {
        size_t n = fread(buf, 1, zqrec::ZQ_REC_CALIB_PIECE, fp);
        if (n > 0 &&
            oni_ostream_set_prop(node, ONI_PROP_GENERAL, "ZQ_FILEDATA_CALIB", buf, static_cast<uint32_t>(n)) != 0) {
            ZQ_LOGW("[%s]save calib data into replay failed\n");
            break;
        }
        if (n < zqrec::ZQ_REC_CALIB_PIECE) {
            if (ferror(fp)) ZQ_LOGW("[%s]save calib data into replay failed\n");
            break;
        }
    }
    free(buf);
    fclose(fp);
}

// The device node: identity, capability and calibration file; closed again
// at once.
void _zelox_cap_replay_save_device(zelox_dev_priv_t *p, oni_writer_t *w, const char *prefix) {
    oni_stream_info_t info{ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
    oni_ostream_t *node = new_stream(w, &info);
    if (!node) {
        ZQ_LOGW("[%s]open replay stream failed\n");
        return;
    }
    set_real(node, "ZQ_REP_VER", 1.0);
    // The identity is the handle's: read while the record still holds it
    // (a start that a close gave up waiting for may run on after the caller
    // took the handle back).
    zelox_dev_t held;
    if (zq::handle_copy_held(p, &held)) {
        const zelox_dev_t *dev = &held;
        set_text(node, "ZQ_VENDOR", dev->vendor, sizeof(dev->vendor));
        set_text(node, "ZQ_PRODUCT", dev->product, sizeof(dev->product));
        set_text(node, "ZQ_SERIAL", dev->serial, sizeof(dev->serial));
        set_int(node, "ZQ_DEV_ID", dev->dev_id);
        static_assert(sizeof(dev->version) == 8, "ZQ_DEV_VER is 8 bytes");
        oni_ostream_set_prop(node, ONI_PROP_GENERAL, "ZQ_DEV_VER", &dev->version, 8);
    }
    set_int(node, "ZQ_DEV_MAX_FPS", p->info.cap.max_fps);
    set_int(node, "ZQ_DEV_MAX_INTG_US", p->info.cap.max_intg_us);
    _zelox_cap_replay_save_calib(p, node, prefix);
    oni_ostream_close(node);
}

// Creates a decoded-image stream with its properties; null on failure.
oni_ostream_t *new_image_stream(zelox_dev_priv_t *p, oni_writer_t *w, uint32_t node_type, const char *name,
                                uint32_t pixel_format, uint32_t max_depth, const zelox_frame_info_t *fi) {
    const uint32_t fps = fps_of(p);
    oni_stream_info_t info{node_type, name, pixel_format, max_depth, fi->width, fi->height, 2, fps};
    oni_ostream_t *s = new_stream(w, &info);
    if (!s) return nullptr;
    set_int(s, "ZQ_FRAME_IMGW", p->max_width);
    set_int(s, "ZQ_FRAME_IMGH", p->max_height);
    set_int(s, "ZQ_FRAME_FPS", fps);
    return s;
}

// The raw stream with the capture settings of the moment.
oni_ostream_t *_zelox_cap_replay_new_raw(zelox_dev_priv_t *p, zq_rec_state_t *st, const zelox_frame_info_t *fi) {
    oni_writer_t *w = st->replay;
    const uint32_t fps = fps_of(p);
    oni_stream_info_t info{ONI_NODE_DEPTH, "ZQ_REPLAY", 101, 4096, fi->width, fi->height, 2, fps};
    oni_ostream_t *s = new_stream(w, &info);
    if (!s) {
        ZQ_LOGW("[%s]cannot open replay stream\n");
        return nullptr;
    }
    set_int(s, "ZQ_FRAME_IMGW", p->max_width);
    set_int(s, "ZQ_FRAME_IMGH", p->max_height);
    set_int(s, "ZQ_FRAME_FMT", fi->frame_format);
    st->fmt = fi->frame_format;
    set_int(s, "ZQ_FRAME_FPS", fps);
    set_int(s, "ZQ_FRAME_MOD_FREQ", p->mod_freq.load());
    set_int(s, "ZQ_FRAME_MOD_FREQ", p->dual_freq[0].load());
    set_int(s, "ZQ_FRAME_MOD_FREQ1", p->dual_freq[1].load());
    set_int(s, "ZQ_CONF_INTG1_US", p->intg.load());
    set_int(s, "ZQ_CONF_INTG2_US", p->intg_hdr.load());
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_ROI;
    if (st->param_get && st->param_get(p, &it, 1)) {
        oni_ostream_set_prop(s, ONI_PROP_GENERAL, "ZQ_FRAME_ROI_INFO", it.param_val.raw, sizeof(zelox_param_roi_t));
    } else {
        ZQ_LOGW("[%s]roi info save failed\n");
    }
    return s;
}

// Makes the streams that the switches ask for and that are missing, for
// frames described by info.
void make_streams(zelox_dev_priv_t *p, zq_rec_state_t *st, const switches_t &sw, const zelox_frame_info_t *info) {
    if (!st->replay_dist && sw.dist) {
        st->replay_dist = new_image_stream(p, st->replay, ONI_NODE_DEPTH, "ZQ_DEPTH", 100, 4096, info);
        if (!st->replay_dist) {
            ZQ_LOGW("[%s]cannot open dist u16 stream\n");
            locker c(&p->cfg_lock);
            p->cap_cfg.en_save_dist_u16 = 0;
        }
    }
    if (!st->replay_gray && sw.gray) {
        st->replay_gray = new_image_stream(p, st->replay, ONI_NODE_IR, "ZQ_IR", 203, 16384, info);
        if (!st->replay_gray) {
            ZQ_LOGW("[%s]cannot open gray u16 stream\n");
            locker c(&p->cfg_lock);
            p->cap_cfg.en_save_gray_u16 = 0;
        }
    }
    if (!st->replay_raw && sw.replay) st->replay_raw = _zelox_cap_replay_new_raw(p, st, info);
}

// Writes a batch to the raw stream: its description, then its frames.
void write_batch(zq_rec_state_t *st, const switches_t &sw, const zelox_frame_info_t *info, const uint8_t *buf,
                 uint64_t len, const uint32_t *sizes, uint32_t n) {
    if (!st->replay_raw || sw.manual == 1) return;
    oni_ostream_set_prop(st->replay_raw, ONI_PROP_GENERAL, "ZQ_FRAME_INFO", info, sizeof(*info));
    if (!buf || n == 0) return;
    int saved = oni_ostream_save_frames(st->replay_raw, buf, len, sizes, n, 0);
    if (saved != static_cast<int>(n)) {
        ZQ_LOGW("[%s]recorded %d of %u frames\n", saved < 0 ? 0 : saved, n);
    }
}

// A delivered batch of another format than the stream's: "ZQ_FRAME_FMT"
// follows it (a replay reports the camera's format from that property).
void note_format(zq_rec_state_t *st, const switches_t &sw, const zelox_frame_info_t *info) {
    if (!st->replay_raw || sw.manual == 1 || info->frame_format == st->fmt) return;
    st->fmt = info->frame_format;
    set_int(st->replay_raw, "ZQ_FRAME_FMT", st->fmt);
}

} // namespace

namespace zqrec {

void _zelox_cap_replay_start(zelox_dev_priv_t *p, const zq_rec_start_t &start) {
    std::string name;
    switches_t sw;
    {
        locker g(&p->cfg_lock);
        const zelox_cap_cfg_t &c = p->cap_cfg;
        if (!c.fname_replay || !(c.en_save_replay || c.en_save_dist_u16 || c.en_save_gray_u16)) return;
        try {
            name = c.fname_replay;
        } catch (const std::bad_alloc &) {
            zq_die_nomem(__func__, -3);
        }
        sw = {c.en_save_manually, c.en_save_replay, c.en_save_dist_u16, c.en_save_gray_u16};
    }
    ZQ_LOGD("[%s]enable replay file: %s\n", name.c_str());
    locker g(&p->replay_lock);
    close_locked(p);
    zq_rec_state_t *st = state_of(p);
    if (!st) {
        st = static_cast<zq_rec_state_t *>(ZQ_XCALLOC(1, sizeof(zq_rec_state_t), -3));
        p->rec = st;
    }
    st->param_get = start.param_get;
    st->replay = oni_writer_open(name.c_str());
    if (!st->replay) {
        ZQ_LOGW("[%s]open replay file %s failed\n", name.c_str());
        return;
    }
    if (sw.replay) _zelox_cap_replay_save_device(p, st->replay, start.path_prefix ? start.path_prefix : "");
}

void _zelox_cap_replay_stop(zelox_dev_priv_t *p) {
    ZQ_LOGT("[%s]disable replay saving\n");
    locker g(&p->replay_lock);
    close_locked(p);
}

void _zelox_cap_replay_batch(zelox_dev_priv_t *p, const zelox_frame_info_t *info, const uint8_t *buf, uint64_t len,
                             const uint32_t *sizes, uint32_t n) {
    if (!info) return;
    locker g(&p->replay_lock);
    zq_rec_state_t *st = state_of(p);
    if (!st || !st->replay) return;
    const switches_t sw = switches(p);
    make_streams(p, st, sw, info);
    if (!st->replay_raw) return; // the consumed frame waits for the batch that makes it
    consumed_t &c = st->consumed;
    if (c.set) {
        write_batch(st, sw, &c.info, c.bytes, c.len, &c.len, 1);
        consumed_free(&c);
    }
    write_batch(st, sw, info, buf, len, sizes, n);
    note_format(st, sw, info);
}

void _zelox_cap_replay_consumed(zelox_dev_priv_t *p, const zelox_frame_info_t *info, const uint8_t *data,
                                uint32_t len) {
    if (!info || !data || len == 0) return;
    locker g(&p->replay_lock);
    zq_rec_state_t *st = state_of(p);
    if (!st || !st->replay) return;
    const switches_t sw = switches(p);
    if (!sw.replay || sw.manual == 1) return;
    if (st->replay_raw) {
        write_batch(st, sw, info, data, len, &len, 1);
        return;
    }
    // Only the last one is kept; one that cannot be copied leaves none (an
    // older one would be written out of its place).
    consumed_t &c = st->consumed;
    consumed_free(&c);
    uint8_t *bytes = take_failure(g_fail_copies) ? nullptr : static_cast<uint8_t *>(malloc(len));
    if (!bytes) {
        ZQ_LOGW("[%s]malloc failed: consumed frame not recorded\n");
        return;
    }
    memcpy(bytes, data, len);
    c.info = *info;
    c.bytes = bytes;
    c.len = len;
    c.set = true;
}

void _zelox_cap_replay_image(zelox_dev_priv_t *p, int kind, const void *img, uint32_t bytes) {
    if (kind != ZQ_FRAME_FMT_DISTANCE && kind != ZQ_FRAME_FMT_GRAY) return;
    if (!img || bytes == 0) return;
    locker g(&p->replay_lock);
    zq_rec_state_t *st = state_of(p);
    if (!st || !st->replay) return;
    const switches_t sw = switches(p);
    oni_ostream_t *s = nullptr;
    if (kind == ZQ_FRAME_FMT_DISTANCE && sw.dist) s = st->replay_dist;
    if (kind == ZQ_FRAME_FMT_GRAY && sw.gray) s = st->replay_gray;
    if (s && oni_ostream_save_frame(s, img, bytes, 0) != 0) {
        ZQ_LOGD("[%s]image of %u bytes not recorded\n", bytes);
    }
}

void _zelox_cap_replay_prop_int(zelox_dev_priv_t *p, const char *key, int64_t value) {
    locker g(&p->replay_lock);
    zq_rec_state_t *st = state_of(p);
    if (st && st->replay_raw) set_int(st->replay_raw, key, static_cast<uint64_t>(value));
}

void _zelox_cap_replay_prop_general(zelox_dev_priv_t *p, const char *key, const void *data, uint32_t len) {
    locker g(&p->replay_lock);
    zq_rec_state_t *st = state_of(p);
    if (st && st->replay_raw) oni_ostream_set_prop(st->replay_raw, ONI_PROP_GENERAL, key, data, len);
}

void _zelox_cap_replay_meta_intg(zelox_dev_priv_t *p, uint32_t intg) {
    locker g(&p->replay_lock);
    zq_rec_state_t *st = state_of(p);
    if (!st || !st->replay_raw || switches(p).manual == 1) return;
    set_int(st->replay_raw, "ZQ_CONF_INTG1_US", intg);
}

void zq_rec_test_fail_streams(uint32_t n) { g_fail_streams = n; }

void zq_rec_test_fail_copies(uint32_t n) { g_fail_copies = n; }

void _zelox_cap_replay_close(zelox_dev_priv_t *p) {
    locker g(&p->replay_lock);
    close_locked(p);
    free(p->rec);
    p->rec = nullptr;
}

} // namespace zqrec

// ---- manual saving ---------------------------------------------------------

ZELOX_API int zelox_cap_save_frame(zelox_dev_t *dev, const uint8_t *data, uint32_t len,
                                   zelox_frame_info_t const *info) {
    if (!dev || !data || len == 0) return -22;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -22;
    if (info && len != info->frame_size) {
        ZQ_LOGD("[%s]wrong frame len: %u (expect %u)\n", len, info->frame_size);
        return -22;
    }
    if (len > ONI_MAX_FRAME_SIZE) {
        // Refused before anything is written, so no frame information is
        // left without its frame.
        ZQ_LOGW("[%s]frame of %u bytes exceeds the recording limit %u\n", len, ONI_MAX_FRAME_SIZE);
        return -22;
    }
    int r = -9;
    {
        locker g(&p->replay_lock);
        zq_rec_state_t *st = state_of(p);
        if (st && st->replay_raw && switches(p).manual == 1) {
            if (info) oni_ostream_set_prop(st->replay_raw, ONI_PROP_GENERAL, "ZQ_FRAME_INFO", info, sizeof(*info));
            if (oni_ostream_save_frame(st->replay_raw, data, len, 0) == 0) r = 0;
        }
    }
    return r;
}
