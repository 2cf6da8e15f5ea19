// EPC driver: operations table, start and end, frame information, raw-frame
// path (ambient frames, boost-fps), update hooks, calibration loading at
// open and the lens slots. The file walk is in epc_calib.cpp, the mount in
// epc_mount.cpp, the temperature correction in epc_temp.cpp, the distance
// workers in epc_dist.cpp, the decode in epc_decode.cpp and the filter
// switch in epc_filters.cpp (see epc_drv.h for threads and locks).
#include "epc_drv.h"

#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_calib_origin.h"
#include "zq_calib_pkg.h"
#include "zq_drv.h"
#include "zq_drv_frame.h"
#include "zq_drv_lens.h"
#include "zq_drv_log.h"
#include "zq_drv_temp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace zq::epc {

namespace {

constexpr const char *kRegTag = "_epc_reg_rw";
constexpr const char *kBfpsFillTag = "_feature_bfps_fill_data";
constexpr const char *kBfpsNeedTag = "_feature_bfps_need_data";
// The frame format that epc_frame_get_info exempts from the size check and from temperature
// monitoring.
constexpr uint16_t kFmtCalibData = 171;

// Test hooks, read atomically. Null means the real clock and the real package pull.
std::atomic<clock_fn> g_clock{nullptr};
std::atomic<calib_pull_fn> g_pull{nullptr};


// ---- registers and parameters ----------------------------------------------

bool reg_write1(zelox_dev_t *dev, uint32_t reg, uint32_t v) {
    // Writes one register through the batch call, on camera 0.
    return zelox_reg_batch_write(dev, DEV_REG_CAM0, reg, &v, 1);
}

bool reg_read1(zelox_dev_t *dev, uint32_t reg, uint32_t *v) {
    *v = 0; // a backend may answer without writing
    return zelox_reg_batch_read(dev, DEV_REG_CAM0, reg, v, 1);
}

// ---- lens ------------------------------------------------------------------------

// The compiled-in lens of the 320 x 240 sensor.
zq_calib_len_param_t default_lens() {
    // Used when neither a lens file nor the calibration file's lens is there. Its 320 x 240 size
    // lets zq::scale_lens divide it down for binned sizes.
    zq_calib_len_param_t l{};
    l.cx = 157.262;
    l.cy = 122.083;
    l.fx = 210.783;
    l.fy = 204.817;
    const double d[5] = {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954};
    for (int i = 0; i < 5; i++) l.dcoef[i] = d[i];
    l.n_dcoef = 5;
    l.width = 320;
    l.height = 240;
    return l;
}

// Lens files: binary then text, with the id, then without.
void load_lens_files(zelox_dev_t *dev, EpcPriv *s) {
    // The previous record is unloaded first, so a reload that finds nothing leaves no old binary
    // lens. The pass with the id comes first, and each pass tries binary then text. A binary
    // record also overwrites lens_default; a text file fills only lens_default and leaves lens_bin
    // null.
    zelox_param_len_unload(s->lens_bin);
    s->lens_bin = nullptr;
    char name[ZQ_NAME_LEN];
    for (int with_id = 1; with_id >= 0; with_id--) {
        zelox_param_len_bin_t *rec = nullptr;
        if (zq::calib::lens_file_name(dev, name, sizeof(name), true, with_id != 0))
            rec = zelox_param_len_load_bin_file(name);
        if (rec) {
            s->lens_bin = rec;
            zq::calib::lens_to_param(rec, &s->lens_default);
            s->lens_file_ok = 1;
            return;
        }
        if (zq::calib::lens_file_name(dev, name, sizeof(name), false, with_id != 0) &&
            zelox_param_len_load_2d_file(&s->lens_default, name)) {
            s->lens_file_ok = 1;
            return;
        }
    }
}

// The lens record for a frame size (caller holds calc_lock): the lens file,
// else the calibration file's lens, else the default; intrinsics divided by
// the whole-number ratio of the record's size to the frame's.
bool lens_for_size(const EpcPriv *s, zq_calib_len_param_t *out, uint32_t w, uint32_t h) {
    if (!out || w < 1 || h < 1) return false;
    zq_calib_len_param_t src;
    // A text lens file leaves lens_bin null, so the calibration file's lens outranks it here;
    // lens_default is only the last resort.
    if (s->lens_file_ok && s->lens_bin)
        zq::calib::lens_to_param(s->lens_bin, &src);
    else if (s->mount && s->mount->lens)
        zq::calib::lens_to_param(s->mount->lens.get(), &src);
    else
        src = s->lens_default;
    return zq::scale_lens(src, out, w, h, "epc_lens_param_get");
}

// Rebuilds the device's lens map for the driver's size (caller holds
// calc_lock). A lens that does not fit the size leaves the map as it was.
void update_lens_map(zelox_drv_t *drv, EpcPriv *s, zq_calib_len_param_t *used) {
    zq_calib_len_param_t lp{};
    // Width and height are read atomically. A lens that fails to scale leaves the map alone.
    if (lens_for_size(s, &lp, s->width.load(), s->height.load())) {
        if (zq_calib_len_map_t *map = zq_priv_get_len_calib_handle(drv->dev)) zq_calib_len_update_map(map, &lp);
    }
    // used receives lp whether or not the lens fit, so callers can log it.
    if (used) *used = lp;
}

// ---- frame statistics ---------------------------------------------------------------

// ---- boost-fps ------------------------------------------------------------------------

void bfps_fill_data(EpcPriv *s, uint8_t *out) {
    // The cache has room for four frames; a is the first and b the second. Each call writes one
    // frame whose first roll bytes come from b and the rest from a, then advances roll by a
    // quarter. For fs 1000: roll 0 gives a whole, 250 gives b[0..250) then a[250..), and 500 gives
    // half of each. Otherwise 750 bytes come from b, b moves to the front, and roll returns to 0.
    const uint32_t fs = s->bfps_info.frame_size, q = fs / 4;
    const uint8_t *a = s->bfps_buf, *b = s->bfps_buf + fs;
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kBfpsFillTag, "[%s]bfps: frbuf=%p, frbuf_len=%d, fs=%d, roll=%d\n",
               static_cast<void *>(s->bfps_buf), static_cast<int>(s->bfps_fill), static_cast<int>(fs),
               static_cast<int>(s->bfps_roll));
    if (s->bfps_roll == 0) {
        memcpy(out, a, fs);
        s->bfps_roll = q;
    } else if (s->bfps_roll == q) {
        memcpy(out, b, q);
        memcpy(out + q, a + q, fs - q);
        s->bfps_roll = fs / 2;
    } else if (s->bfps_roll == fs / 2) {
        memcpy(out, b, fs / 2);
        memcpy(out + fs / 2, a + fs / 2, fs - fs / 2);
        s->bfps_roll = 3 * q;
    } else {
        const uint32_t t = 3 * fs / 4;
        memcpy(out, b, t);
        memcpy(out + t, a + t, fs - t);
        // After the last quarter, b becomes the first frame. fill is reset to one frame, so the
        // next arrival becomes b.
        memmove(s->bfps_buf, b, fs);
        s->bfps_fill = fs;
        s->bfps_roll = 0;
    }
}

} // namespace

// ---- parameters ------------------------------------------------------------------------

zelox_param_item_t param_item(zelox_dev_param_e id, uint8_t len) {
    zelox_param_item_t it;
    // Zeroed so the value bytes past len are 0.
    memset(&it, 0, sizeof(it));
    it.param_id = id;
    it.param_val_len = len;
    return it;
}

bool get_param(zelox_dev_t *dev, zelox_param_item_t *it) { return zelox_param_batch_get(dev, it, 1); }

// Reads the system calibration gain and offset; taken when the camera says
// they are valid. True when they were.
bool read_sys_calib(zelox_drv_t *drv, EpcPriv *s) {
    zelox_param_item_t it = param_item(PARAM_SYS_CALIB_COEFF, sizeof(zelox_param_val_u_sys_calib_coeff));
    // On a failed read or an invalid answer, the previous gain and offset stay.
    if (!get_param(drv->dev, &it)) return false;
    const zelox_param_val_u_sys_calib_coeff c = it.param_val.sys_calib_coeff;
    if (!c.valid) return false;
    s->sys_calib_coeff = c.coeff;
    s->sys_calib_offset = c.offset;
    return true;
}

// A zeroed ambient image of `bytes` bytes, or NULL when memory is short.
std::shared_ptr<const Ambient> zero_ambient(uint32_t bytes) {
    try {
        auto a = std::make_shared<Ambient>();
        // Holds bytes / 2 signed 16-bit values: 320 x 240 x 2 = 153600 bytes, and 160 x 60 x 2 =
        // 19200.
        a->values.assign(bytes / 2, 0);
        a->bytes = bytes;
        return a;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// ---- clocks and the calibration pull ---------------------------------------------------

void set_clock_for_tests(clock_fn fn) { g_clock.store(fn); }

zq_timeval_t now() {
    zq_timeval_t tv{0, 0};
    clock_fn fn = g_clock.load();
    (fn ? fn : zq_gettimeofday)(&tv, nullptr);
    return tv;
}

int64_t elapsed_ms(const zq_timeval_t &a, const zq_timeval_t &b) {
    // Seconds and microseconds are differenced separately: a = (10 s, 900000 us) and b = (12 s,
    // 100000 us) give -800 + 2000 = 1200 ms.
    return (static_cast<int64_t>(b.tv_usec) - a.tv_usec) / 1000 + (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000;
}

void set_calib_pull_for_tests(calib_pull_fn fn) { g_pull.store(fn); }

bool calib_pull(zelox_dev_t *dev) {
    if (calib_pull_fn fn = g_pull.load()) return fn(dev);
    // A pull counts as success when anything other than Pulled::none came back.
    return zq::pkg::pull_from_dev(dev) != zq::pkg::Pulled::none;
}

// ---- start and end ---------------------------------------------------------------------

namespace {

bool epc_init(zelox_drv_t *drv, zelox_dev_t *dev) {
    // nothrow new, so a short heap gives a false return rather than an exception through the
    // driver table.
    auto *s = new (std::nothrow) EpcPriv();
    if (!s) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, "epc_init", "[%s]malloc failed\n");
        return false;
    }
    pthread_mutex_t *locks[] = {&s->mount_lock, &s->calc_lock, &s->bpf_lock, &s->cache_lock, &s->stat_lock};
    // The locks are made in order. If one fails, those already made are destroyed before the
    // delete.
    for (size_t i = 0; i < 5; i++) {
        if (pthread_mutex_init(locks[i], nullptr) != 0) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, "epc_init", "[%s]pthread_mutex_init failed\n");
            for (size_t j = 0; j < i; j++) pthread_mutex_destroy(locks[j]);
            delete s;
            return false;
        }
    }
    // priv is set only once all five locks exist.
    drv->priv = s;
    // A file interface means a recording is being replayed, which turns off temperature smoothing
    // and boost-fps.
    s->replay = dev && dev->if_info.type == DEV_IF_FILE;
    s->lens_default = default_lens();
    // Lens files are read before the lens map is built, so the map starts from the file lens when
    // there is one.
    load_lens_files(dev, s);
    if (zq_calib_len_map_t *map = zq_priv_get_len_calib_handle(dev)) zq_calib_len_init_map(map, &s->lens_default);

    uint32_t variant = 0;
    // A failed write or read leaves variant 0.
    if (!reg_write1(dev, 17, 250) || !reg_read1(dev, 18, &variant)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kRegTag, "[%s]reg write fail!\n");
        variant = 0;
    }
    s->variant = variant;

    char vendor[ZQ_DRV_FIELD_SIZE], model[ZQ_DRV_FIELD_SIZE], rev[ZQ_DRV_FIELD_SIZE];
    // Only a product string that splits into three fields is compared with the driver table
    // entries.
    if (zq_drv_split_product(dev->product, sizeof(dev->product), vendor, model, rev) == 3) {
        if (strcmp(model, zelox_drv_table[3].model) == 0) {
            s->f_en_bfps = 1;
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "epc_init", "[%s]bfps enabled for model: %s-%s\n", vendor, model);
        }
        // Table entry 9 forces variant 4, the 160 x 60 size.
        if (strcmp(model, zelox_drv_table[9].model) == 0) s->variant = 4;
    }
    const bool small = s->variant.load() == 4;
    s->width = small ? 160 : 320;
    s->height = small ? 60 : 240;
    s->mod_freq = 0;
    s->roi.scol = 0;
    s->roi.srow = 0;
    s->ambient_on = 0;
    {
        // The ambient image is sized for the variant; see zero_ambient.
        std::shared_ptr<const Ambient> a = zero_ambient(small ? 19200 : 153600);
        std::shared_ptr<const Mount> m;
        try {
            m = std::make_shared<const Mount>(); // nothing mounted yet
        } catch (const std::bad_alloc &) {
            zq_die_nomem("epc_init", -3);
        }
        // Mount and ambient image are published together under calc_lock.
        zq_locker lk(&s->calc_lock);
        s->mount = std::move(m);
        s->ambient = std::move(a);
    }

    {
        zq_locker lk(&s->bpf_lock);
        // The filter is stored with the parameters it was built with. bpf_built stays false when
        // the build failed.
        s->bpf_built = zq_bpf2d_iir_init(&s->bpf, s->width, s->height, 0.02f, 0.1f, 0, 4096) == 1;
        if (!s->bpf_built) ZQ_DRV_LOG(LOG_LEVEL_ERROR, "epc_init", "[%s]zq_bpf2d_iir_init failed\n");
        s->bpf_built_sigma_spatial = 0.02f;
        s->bpf_built_sigma_range = 0.1f;
        s->bpf_built_range_min = 0;
        s->bpf_built_range_max = 4096;
        s->bpf_built_w = s->width;
        s->bpf_built_h = s->height;
    }

    const zq_timeval_t t = now();
    zelox_param_item_t it = param_item(PARAM_SYNC_SYS_TIME, sizeof(zelox_param_val_u_sync_time));
    it.param_val.sync_time.sec = static_cast<uint32_t>(t.tv_sec);
    // The camera's clock is set from the host's, with 100 us added to the microseconds. The result
    // of the set is not checked.
    it.param_val.sync_time.us = static_cast<uint32_t>(t.tv_usec + 100);
    (void)zelox_param_batch_set(dev, &it, 1);
    s->calib_freq_cnt = 0;
    return true;
}

bool epc_drv_init(zelox_drv_t *drv, zelox_dev_t *dev) {
    if (!drv || !dev) return false;
    drv->dev = dev;
    const uint32_t zeros[3] = {0, 0, 0};
    uint32_t z[3];
    memcpy(z, zeros, sizeof(z));
    // Each step runs only if the ones before it succeeded: two single writes and three zero words
    // from register 113. Then bits 0x30 are set in four registers by read-modify-write, so their
    // other bits remain.
    bool ok = reg_write1(dev, 139, 2) && zelox_reg_batch_write(dev, DEV_REG_CAM0, 113, z, 3) && reg_write1(dev, 174, 4);
    for (uint32_t reg : {34u, 37u, 40u, 43u}) {
        if (!ok) break;
        uint32_t v = 0;
        ok = reg_read1(dev, reg, &v) && reg_write1(dev, reg, v | 0x30u);
    }
    if (!ok) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kRegTag, "[%s]reg write fail!\n");
        return false;
    }
    // The device is configured before the private state exists, so a register failure returns
    // false with no state made.
    return epc_init(drv, dev);
}

void epc_uninit(zelox_drv_t *drv) {
    EpcPriv *s = priv_of(drv);
    if (!s) return;
    {
        // The filter is torn down under its lock before anything else is freed.
        zq_locker lk(&s->bpf_lock);
        zq_bpf2d_iir_uninit(&s->bpf);
        s->bpf_built = false;
    }
    free(s->bfps_buf);
    free(s->amp_cache);
    if (drv->dev)
        if (zq_calib_len_map_t *map = zq_priv_get_len_calib_handle(drv->dev)) zq_calib_len_uninit_map(map);
    {
        // The shared pointers are dropped under calc_lock; a decoder that holds a copy keeps its
        // copy alive.
        zq_locker lk(&s->calc_lock);
        s->ambient.reset();
        s->f_en_ambient_calib = 0;
        s->mount.reset();
        s->lenses.clear();
    }
    // Locks are destroyed only after their last use above. priv is cleared, so later calls see
    // null and return early.
    pthread_mutex_destroy(&s->mount_lock);
    pthread_mutex_destroy(&s->calc_lock);
    pthread_mutex_destroy(&s->bpf_lock);
    pthread_mutex_destroy(&s->cache_lock);
    pthread_mutex_destroy(&s->stat_lock);
    free(s->amp_mask);
    zelox_param_len_unload(s->lens_bin);
    delete s;
    drv->priv = nullptr;
}

// ---- frame information -----------------------------------------------------------------

bool epc_frame_get_info(zelox_drv_t *drv, zelox_frame_info_t *finfo, const zq_frame_hdr_t *hdr, const void *,
                        uint32_t) {
    EpcPriv *s = priv_of(drv);
    if (!s || !finfo || !hdr) return false;
    // Cleared first, so a frame this call rejects leaves 0, which makes feature_bfps_need_data
    // refuse to fill.
    s->last_frame_size = 0;
    int16_t tcb = hdr->temp0, tib = hdr->temp1;
    const zq_timeval_t t = now();
    const bool small = s->variant.load() == 4;
    {
        zq_locker lk(&s->stat_lock);
        // Replayed frames keep their recorded temperatures, unsmoothed.
        if (!s->replay) zq_temp_smooth(&s->temp_ring, &tcb, &tib, "epc_frame_get_info");
        // The monitor gets the smoothed Tib from before zq_temp_check_tib may change it.
        const int16_t tib_smoothed = tib;
        zq_temp_check_tib(tcb, &tib, hdr->temp1, {-300, 900, 600}, &s->ib_warned, "epc_frame_get_info");
        s->temp_cb = tcb;
        s->temp_ib = tib;
        // Calibration-data frames are not monitored, and the log time moves only when the monitor
        // asks.
        if (zq_temp_monitor(s->f_en_temp_monitor.load() && hdr->frame_format != kFmtCalibData, tib_smoothed, tcb,
                            s->fps_meas, s->fps_set.load(), t.tv_sec, s->temp_log_time.tv_sec))
            s->temp_log_time = t;
    }

    memset(finfo, 0, sizeof(*finfo));
    // A zero size in the header falls back to the variant's size.
    const uint32_t w = hdr->width ? hdr->width : (small ? 160u : 320u);
    const uint32_t h = hdr->height ? hdr->height : (small ? 60u : 240u);
    const uint64_t n = static_cast<uint64_t>(w) * h;
    // Formats above 255 take the header's first 24 bytes as they are, then its size, format and
    // index, plus the driver's temperatures.
    if (hdr->frame_format > 255) {
        memcpy(finfo, hdr, 24);
        finfo->frame_size = hdr->frame_size;
        finfo->frame_format = hdr->frame_format;
        finfo->frame_idx = hdr->frame_idx;
        finfo->temp0 = s->temp_cb;
        finfo->temp1 = s->temp_ib;
    } else {
        if (hdr->frame_format != kFmtCalibData) {
            // Whole pixels, and for the phase formats every plane the layout reads.
            const uint32_t fmt = hdr->frame_format;
            // The count of 16-bit planes each format needs: format 2 needs 4, format 1 needs 2,
            // and formats 4 and 10 need 1. For 320 x 240 in format 2, the size must be a multiple
            // of 76800 and at least 614400.
            const uint64_t planes = fmt == 2 ? 4 : fmt == 1 ? 2 : (fmt == 4 || fmt == 10) ? 1 : 0;
            if ((hdr->frame_size % n) != 0 || hdr->frame_size < planes * 2 * n) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, "epc_frame_get_info", "[%s]Wrong frame size %d,%d (%d,%d)\n",
                           static_cast<int>(hdr->frame_size), static_cast<int>(hdr->frame_format), static_cast<int>(w),
                           static_cast<int>(h));
                return false;
            }
        }
        zq_frame_info_fill(finfo, hdr, w, h, s->temp_cb, s->temp_ib);
    }
    // Time stamp: today's UTC date with the camera's time of day.
    zq_frame_info_stamp(finfo, hdr->time, t.tv_sec);
    s->last_frame_size = finfo->frame_size;

    zq_locker lk(&s->stat_lock);
    s->frame_cnt++;
    // Right after an fps change, the set rate is taken as measured and a new window starts.
    // Otherwise the rate is re-measured every 3 s or more: 90 frames in 3000 ms give 30.
    if (s->fps_set_pending.exchange(0)) {
        s->fps_meas = static_cast<float>(s->fps_set.load());
        s->fps_last_cnt = s->frame_cnt;
        s->fps_last_time = t;
    } else {
        const int64_t ms = elapsed_ms(s->fps_last_time, t);
        if (ms >= 3000) {
            s->fps_meas = 1000.0f * static_cast<float>(s->frame_cnt - s->fps_last_cnt) / static_cast<float>(ms);
            s->fps_last_cnt = s->frame_cnt;
            s->fps_last_time = t;
        }
    }
    return true;
}

void epc_on_cap_state(zelox_drv_t *drv, uint8_t started) {
    EpcPriv *s = priv_of(drv);
    // Only a stop resets. The smoothing ring refills, and the zeroed times make the next frame
    // start a new log period and a new fps window.
    if (!s || started) return;
    zq_locker lk(&s->stat_lock);
    s->temp_ring.full = 0;
    s->temp_log_time = {0, 0};
    s->fps_last_time = {0, 0};
}

// ---- raw frames ---------------------------------------------------------------------

int epc_frame_raw_proc(zelox_drv_t *drv, void *data, int count, zelox_frame_info_t *finfo) {
    EpcPriv *s = priv_of(drv);
    if (!s || count != 1 || !data || !finfo) return 0;
    const uint32_t fs = finfo->frame_size;
    // Only the low byte of the format is compared. Gray frames become the ambient image and are
    // consumed here.
    if ((finfo->frame_format & 0xFFu) == FRAME_FMT_GRAY) {
        // A new image is built aside (an image no smaller than the frame
        // keeps its size and the values past the frame) and swapped in: a
        // decode on another thread keeps reading the one it took.
        std::shared_ptr<const Ambient> old;
        {
            zq_locker lk(&s->calc_lock);
            old = s->ambient;
        }
        std::shared_ptr<Ambient> a;
        try {
            a = std::make_shared<Ambient>();
            // An old image at least as large is copied whole; otherwise a zeroed one of the
            // frame's size is made. The loop overwrites only the first fs / 2 values.
            if (old && old->bytes >= fs) {
                a->values = old->values;
                a->bytes = old->bytes;
            } else {
                a->values.assign(fs / 2, 0);
                a->bytes = fs;
            }
        } catch (const std::bad_alloc &) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, "epc_frame_raw_proc", "[%s]malloc failed\n");
            zq_locker lk(&s->calc_lock);
            s->ambient.reset();
            return ZELOX_DRV_CONSUMED; // nothing stored; the workers then subtract nothing
        }
        if (!old || old->bytes < fs)
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "epc_frame_raw_proc", "[%s]change gray size to %d\n", static_cast<int>(fs));
        const auto *in = static_cast<const uint8_t *>(data);
        const bool on = s->ambient_on.load();
        // k is at least 1, and value = (sample - 2048) / k x f. Sample 2148 with k 2 and f 1 gives
        // 50; with ambient off every value is 0.
        const int32_t k = std::max<int32_t>(1, s->f_param_ambient_k.load());
        const int32_t f = s->f_en_ambient_calib.load();
        for (uint32_t i = 0; i < fs / 2; i++) {
            int32_t v = 0;
            if (on) v = (static_cast<int32_t>(zq::get_le16(in + 2 * i)) - 2048) / k * f;
            // Stored through uint16, so negative values keep their 16-bit pattern.
            a->values[i] = static_cast<int16_t>(static_cast<uint16_t>(v));
        }
        zq_locker lk(&s->calc_lock);
        // Swapped in under calc_lock. The old image lives on while a decode still holds it.
        s->ambient = std::move(a);
        return ZELOX_DRV_CONSUMED;
    }
    // A recording holds the frames as they were delivered, those made here
    // among them: its replay makes none again.
    if (!s->f_en_bfps.load() || s->f_sport_mode.load() || s->replay) return 0;
    // Below 20 fps no frames are cached; the frame's information is kept and 1 is returned.
    if (zq_priv_get_fps(drv->dev) < 20) {
        s->bfps_info = *finfo;
        return 1;
    }
    // Only four-plane DCS frames of non-zero size enter the cache.
    if (finfo->frame_format != FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 || fs == 0) return 0;
    // A change of frame size, or a cache still holding more than one frame, restarts the cache.
    if (s->bfps_buf && (fs != s->bfps_info.frame_size || fs < s->bfps_fill)) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "epc_frame_raw_proc",
                   "[%s]realloc bfps buffer since frame size changed : %d -> %d (blen=%d, fsz=%d)\n",
                   static_cast<int>(s->bfps_info.frame_size), static_cast<int>(fs), static_cast<int>(s->bfps_fill),
                   static_cast<int>(fs));
        free(s->bfps_buf);
        s->bfps_buf = nullptr;
        s->bfps_fill = 0;
        s->bfps_roll = 0;
    }
    if (!s->bfps_buf) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "epc_frame_raw_proc", "[%s]alloc bfps buffer: frbuf_idx=%d, fsize=%d, fidx=%d\n",
                   static_cast<int>(s->bfps_fill), static_cast<int>(fs), static_cast<int>(finfo->frame_idx));
        // Room for four frames, zeroed.
        s->bfps_buf = static_cast<uint8_t *>(calloc(4, fs));
        if (!s->bfps_buf) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, "epc_frame_raw_proc", "[%s]malloc failed\n");
            return 0;
        }
    }
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, "epc_frame_raw_proc", "[%s]bfps cache frame: buflen=%d, fridx=%d, frsz=%d\n",
               static_cast<int>(s->bfps_fill), static_cast<int>(finfo->frame_idx), static_cast<int>(fs));
    if (s->bfps_fill + static_cast<uint64_t>(fs) > 4ull * fs) {
        // Cannot happen with the restart rule above; never write past the cache.
        s->bfps_fill = 0;
        s->bfps_roll = 0;
    }
    // Appends the frame, then rewrites the delivered frame in place with the blend for the current
    // roll.
    s->bfps_info = *finfo;
    memcpy(s->bfps_buf + s->bfps_fill, data, fs);
    s->bfps_fill += fs;
    bfps_fill_data(s, static_cast<uint8_t *>(data));
    return 0;
}

int feature_bfps_need_data(zelox_drv_t *drv, void *out, uint32_t count, zelox_frame_info_t *finfo) {
    EpcPriv *s = priv_of(drv);
    // Serves an extra frame from the cache between real ones, under the same switches as the
    // caching in epc_frame_raw_proc.
    if (!s || !out || !finfo || !s->f_en_bfps.load() || count != 1 || s->f_sport_mode.load() || s->replay) return 0;
    const int32_t fps = zq_priv_get_fps(drv->dev);
    const uint32_t fs = s->bfps_info.frame_size;
    // The cache must hold one frame plus roll bytes of the next.
    if (s->bfps_info.frame_format != FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 || fps < 20 || !s->bfps_buf || fs == 0 ||
        s->bfps_fill < static_cast<uint64_t>(fs) + s->bfps_roll)
        return 0;
    // The caller's buffer is sized for the frame described last (an ambient
    // frame in between may be smaller than the cached ones).
    if (fs > s->last_frame_size) return 0;
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kBfpsNeedTag, "[%s]bfps: frbuf=%p, frbuf_len=%d, fs=%d, roll=%d\n",
               static_cast<void *>(s->bfps_buf), static_cast<int>(s->bfps_fill), static_cast<int>(fs),
               static_cast<int>(s->bfps_roll));
    bfps_fill_data(s, static_cast<uint8_t *>(out));
    // Spacing of the made frame: a quarter of the frame interval in ms, less 1. 30 fps gives 1000
    // / 120 = 8, then 7 ms.
    int32_t step = fps > 0 ? 1000 / (4 * fps) : 5;
    if (fps > 0 && step > 1) step -= 1;
    // Microseconds carry into seconds: rx_us 995000 plus 7000 gives rx_ts + 1 and rx_us 2000.
    uint64_t us = s->bfps_info.rx_us + static_cast<uint64_t>(step) * 1000u;
    s->bfps_info.rx_ts += static_cast<uint32_t>(us / 1000000u);
    s->bfps_info.rx_us = static_cast<uint32_t>(us % 1000000u);
    *finfo = s->bfps_info;
    return 1;
}

// ---- lens slots and the frequency list ---------------------------------------------------

bool epc_lens_param_get(zelox_drv_t *drv, zq_calib_len_param_t *out, uint32_t w, uint32_t h) {
    EpcPriv *s = priv_of(drv);
    if (!s) return false;
    // lens_for_size expects calc_lock held.
    zq_locker lk(&s->calc_lock);
    return lens_for_size(s, out, w, h);
}

zelox_param_len_bin_t *epc_lens_data_get(zelox_drv_t *drv) {
    EpcPriv *s = priv_of(drv);
    if (!s) return nullptr;
    zq_locker lk(&s->calc_lock);
    if (s->lens_file_ok && s->lens_bin) return s->lens_bin;
    // Kept in s->lenses until uninit: the record may go, the lens stays.
    return s->mount ? s->mount->lens.get() : nullptr;
}

// count: the capacity of list in, the number written out.
int epc_calib_freq_list_get(zelox_drv_t *drv, uint32_t *list, uint32_t *count) {
    EpcPriv *s = priv_of(drv);
    if (!s || !count) return 0;
    zq_locker lk(&s->calc_lock);
    // Copies at most the capacity: a capacity of 4 with 6 frequencies writes 4 and sets *count to
    // 4. A null list gets nothing written, and a negative count counts as 0.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(std::max(s->calib_freq_cnt, 0)), list ? *count : 0);
    for (uint32_t i = 0; i < n; i++) list[i] = s->calib_freqs[i];
    *count = n;
    return static_cast<int>(n);
}

// Reports no use cases; the reserved slots answer constants.
int epc_use_case_list(zelox_drv_t *, zelox_use_case_info_t *, uint8_t) { return 0; }
int epc_reserved(zelox_drv_t *) { return 0; }
int epc_reserved2(zelox_drv_t *) { return 1; }

// ---- update hooks ---------------------------------------------------------------------------

// Mounts the calibration for the driver's frequency and region: built aside
// with calc_lock free (the caller holds mount_lock only), then swapped in
// under calc_lock. With lens_map, the lens map follows the driver's size.
// Returns the lens the map was given.
zq_calib_len_param_t remount(zelox_drv_t *drv, EpcPriv *s, bool lens_map) {
    char path[ZQ_NAME_LEN];
    uint32_t freq;
    zelox_param_roi_t roi;
    zelox_param_val_u_cinfo ci;
    {
        // Takes a snapshot under calc_lock; the file work below runs without it.
        zq_locker lk(&s->calc_lock);
        memcpy(path, s->param_name, sizeof(path));
        freq = s->mod_freq;
        roi = s->roi;
        ci = s->dev_cinfo;
    }
    // A file that a replayed recording left under the camera's name is not
    // the calibration of a camera with a package of its own, nor is its
    // lens: the camera decodes uncalibrated until its package is pulled.
    // The mount reads the file this was decided on.
    zelox_param_file_t pf;
    zq::calib::open_for_camera(&pf, "epc_calc_mount_calib", path, ci);
    std::shared_ptr<Mount> m = build_mount(&pf, path, freq, roi);
    zelox_param_close(&pf);
    zq_calib_len_param_t lp{};
    // Declared before the locker, so the replaced mount is destroyed after calc_lock is released.
    MountRef old; // released after calc_lock
    zq_locker lk(&s->calc_lock);
    keep_lens(s, *m);
    if (s->mount && s->mount->ok && !m->ok)
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "epc_calc_unmount_calib", "[%s]Calib data unload [freq=%d, %d]\n",
                   static_cast<int>(s->mount->mod_freq), 0);
    // A negative freq_cnt keeps the previous frequency list.
    if (m->freq_cnt >= 0) {
        s->calib_freq_cnt = m->freq_cnt;
        memcpy(s->calib_freqs, m->freqs, sizeof(s->calib_freqs));
    }
    // The mount's frequency and region replace the driver's, since the mount may pick them.
    s->mod_freq = m->mod_freq;
    s->roi = m->roi;
    s->dmax_mm = m->dmax_mm;
    s->mounted = m->ok ? 1 : 0;
    old = std::move(s->mount);
    s->mount = std::move(m);
    if (lens_map) update_lens_map(drv, s, &lp);
    return lp;
}

void epc_event_freq_change(zelox_drv_t *drv, EpcPriv *s, uint32_t f0, uint32_t f1) {
    // Only a single frequency is taken, so f1 must be 0. An f0 of 0 asks the mount to pick one.
    constexpr const char *tag = "epc_event_freq_change";
    if (f1 != 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]MOD_FREQ [%d, %d] HZ not support\n", static_cast<int>(f0),
                   static_cast<int>(f1));
        return;
    }
    if (f0 != 0 && !freq_supported(f0)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]MOD_FREQ [%d, %d] HZ not support\n", static_cast<int>(f0), 0);
        return;
    }
    // mount_lock serialises remounts, and calc_lock is taken inside it, as remount expects.
    zq_locker order(&s->mount_lock);
    {
        zq_locker lk(&s->calc_lock);
        // The same frequency, already mounted, needs nothing.
        if (f0 == s->mod_freq && s->mounted.load()) return;
        if (f0 != 0)
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]MOD_FREQ change: [%d, %d] -> [%d, %d] HZ\n",
                       static_cast<int>(s->mod_freq), 0, static_cast<int>(f0), 0);
        else
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]MOD_FREQ [%d, %d] HZ: try loading calib data\n", 0, 0);
        // remount reads this value in its snapshot.
        s->mod_freq = f0;
    }
    remount(drv, s, true);
}

void epc_on_update_fps(zelox_drv_t *drv, int fps) {
    EpcPriv *s = priv_of(drv);
    if (!s) return;
    s->fps_set = static_cast<uint32_t>(fps < 0 ? 0 : fps);
    // Picked up by the next epc_frame_get_info, which takes the set rate as measured.
    s->fps_set_pending = 1;
}

void epc_on_update_intg_time(zelox_drv_t *drv, uint32_t value, int index) {
    EpcPriv *s = priv_of(drv);
    if (!s) return;
    if (index == 0) {
        // 0xFFFF leaves the integration time as it was.
        if (value != 0xFFFF) s->intg_us = value;
    } else if (index == 1) {
        s->f_en_hdr = value != 0;
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "epc_on_update_intg_time", "[%s]intg%d: %d, hdr_en=%d\n", index + 1,
               static_cast<int>(value), static_cast<int>(s->f_en_hdr.load()));
}

void epc_on_update_fmt(zelox_drv_t *drv, uint32_t format) {
    EpcPriv *s = priv_of(drv);
    if (!s) return;
    // Format 4 sets both sport flags, format 1 only f_sport_mode, and any other format clears
    // both. f_sport_mode turns boost-fps off.
    if (format == 4) {
        s->f_sport_mode = 1;
        s->sport_mode = 1;
    } else {
        s->f_sport_mode = format == 1;
        s->sport_mode = 0;
    }
    // Gain and offset are re-read after every format change.
    read_sys_calib(drv, s);
}

void epc_on_update_mod_freq(zelox_drv_t *drv, uint32_t f0, uint32_t f1, int) {
    EpcPriv *s = priv_of(drv);
    if (!s) return;
    // A zero f0 changes nothing but the system calibration read.
    if (f0 != 0) epc_event_freq_change(drv, s, f0, f1);
    read_sys_calib(drv, s);
}

void epc_on_update_ambient_light_coeff(zelox_drv_t *drv, uint16_t k) {
    EpcPriv *s = priv_of(drv);
    if (!s) return;
    // 0 is stored as 1, the divisor in the ambient path.
    s->f_param_ambient_k = k ? k : 1;
}

void epc_on_update_roi(zelox_drv_t *drv, const zelox_param_roi_t *roi_in) {
    EpcPriv *s = priv_of(drv);
    if (!s || !roi_in) return;
    constexpr const char *tag = "epc_on_update_roi";
    zelox_param_roi_t roi;
    memcpy(&roi, roi_in, sizeof(roi));
    uint32_t v = s->variant.load();
    // Any variant other than 2 or 4 becomes 2.
    if (v != 2 && v != 4) s->variant = v = 2;
    uint32_t w = s->width.load(), h = s->height.load();
    if (v == 2) {
        // Sizes come from shifting 320 and 240 by binning: binning 2 gives 80 x 60 and binning 4
        // gives 160 x 60. Variant 4 keeps its size, and a binning above 4 is logged and keeps the
        // current size.
        static const uint8_t kShiftC[5] = {0, 1, 2, 3, 1}, kShiftR[5] = {0, 1, 2, 3, 2};
        if (roi.binning > 4) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s] roi wrong mode: %u\n", static_cast<unsigned>(roi.binning));
        } else {
            w = 320u >> kShiftC[roi.binning];
            h = 240u >> kShiftR[roi.binning];
        }
    }
    const bool resized = w != s->width.load() || h != s->height.load();
    if (resized) {
        s->width = w;
        s->height = h;
        // The filter is rebuilt for the new size.
        filter_bpf_reload_parameter(s, true);
    }
    zq_calib_len_param_t lp{};
    bool mount;
    zq_locker order(&s->mount_lock);
    {
        zq_locker lk(&s->calc_lock);
        s->roi = roi;
        // Whether or not the size changed, the calibration follows the new
        // region: a table binned for the old one would not match it and
        // decoding would silently fall back to the uncalibrated worker.
        mount = !epc_calc_is_mounted(s) && s->mod_freq != 0;
        // Without a remount, a resize still moves the lens map to the new size; remount does this
        // itself when told resized.
        if (!mount && resized) update_lens_map(drv, s, &lp);
    }
    if (mount) lp = remount(drv, s, resized);
    // Updates that do not resize are logged without lens values.
    if (!resized) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s] roi updated: %ux%u @ (%u, %u), binning=%u\n", w, h,
                   static_cast<unsigned>(roi.scol), static_cast<unsigned>(roi.srow),
                   static_cast<unsigned>(roi.binning));
        return;
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s] roi updated: %ux%u @ (%u, %u), binning=%u, len=[%f,%f,%f,%f]\n", w, h,
               static_cast<unsigned>(roi.scol), static_cast<unsigned>(roi.srow), static_cast<unsigned>(roi.binning),
               lp.cx, lp.cy, lp.fx, lp.fy);
}

// ---- calibration loading at open --------------------------------------------------------------

int epc_calib_load(zelox_drv_t *drv, int, int, int) {
    // Settles the calibration file and the frequency at open, and returns 0 once the name is
    // found.
    EpcPriv *s = priv_of(drv);
    if (!s) return -1;
    constexpr const char *tag = "epc_calib_load";
    zelox_dev_t *dev = drv->dev;
    char name[ZQ_NAME_LEN];
    if (!zq::calib::param_file_name(dev, name, sizeof(name))) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]cannot get param name!\n");
        return -1;
    }
    {
        zq_locker lk(&s->calc_lock);
        memcpy(s->param_name, name, sizeof(name));
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]param_name:%s\n", name);
    // Reads the camera's calibration information and keeps it for the mounts.
    auto read_cinfo = [&](zelox_param_item_t *it) {
        *it = param_item(PARAM_INFO_CALIB, sizeof(zelox_param_val_u_cinfo));
        if (!get_param(dev, it)) return false;
        zq_locker lk(&s->calc_lock);
        s->dev_cinfo = it->param_val.cinfo;
        return true;
    };
    bool cinfo_read = false;
    zelox_param_file_t pf;
    // The local file is kept only when the camera's information reads and the camera has either no
    // valid package or one no newer than the file, and the file is the camera's own. Otherwise the
    // package is pulled and the written file verified.
    bool ok = zq::calib::open_file(&pf, name) == zq::calib::Reason::ok;
    if (ok) {
        // The file stays open until the mark is checked on it.
        const zq::calib::Header fh = zq::calib::decode_header(pf.hdr);
        zelox_param_item_t it;
        cinfo_read = read_cinfo(&it);
        if (!cinfo_read) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s] get PARAM_INFO_CALIB failed!\n");
            ok = false;
        } else if (!it.param_val.cinfo.valid) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s] No valid calib data on dev, use local cache!\n");
        } else if (it.param_val.cinfo.timestamp > fh.blk_ts) {
            // The camera's package carries the time stamp a package made
            // from this file would carry.
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]local param (ts=%u) is not up-to-date (dev ts=%u)\n", fh.blk_ts,
                       it.param_val.cinfo.timestamp);
            ok = false;
        } else if (zq::calib::replayed_not_own(tag, name, pf, it.param_val.cinfo)) {
            ok = false;
        }
        zelox_param_close(&pf);
    }
    if (!ok) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]---- Try to load calib data from device ... \n");
        if (calib_pull(dev)) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]---- Load calibration data from device OK\n");
            ok = zq::calib::verify_file(name) == zq::calib::Reason::ok;
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]---- Load calibration data from device failed\n");
        }
    }
    // Whether the camera has a package of its own decides what a later
    // mount may take (a replay may leave a file under its name meanwhile),
    // also when no file opened at first and a pull then made one.
    if (!cinfo_read) {
        zelox_param_item_t it;
        (void)read_cinfo(&it);
    }
    s->calib_file_ok = ok;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]---- Decide mod-freq begin... \n");
    zelox_param_item_t fit = param_item(PARAM_MOD_FREQ, sizeof(zelox_param_val_u_mod_freq));
    const bool got = get_param(dev, &fit);
    const uint32_t dev_freq = got ? fit.param_val.mod_freq.mod_freq : 0;
    // A frequency the driver cannot work with counts as none.
    const bool usable = got && freq_supported(dev_freq);
    auto mounted = [&] {
        zq_locker lk(&s->calc_lock);
        return s->mounted.load() != 0;
    };
    auto cur_freq = [&] {
        zq_locker lk(&s->calc_lock);
        return s->mod_freq;
    };
    auto set_dev_freq = [&](uint32_t f) {
        zelox_param_item_t w = param_item(PARAM_MOD_FREQ, sizeof(zelox_param_val_u_mod_freq));
        w.param_val.mod_freq.mod_freq = f;
        (void)zelox_param_batch_set(dev, &w, 1);
    };
    bool done = false;
    // With a usable file, the camera's frequency is tried first. If that does not mount, f0 0 lets
    // the mount pick, and the camera is set to the frequency chosen.
    if (ok) {
        if (got) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s] adapting to device MOD_FREQ : [%u, %u] HZ\n", dev_freq, 0u);
            if (usable) epc_event_freq_change(drv, s, dev_freq, 0);
            done = mounted();
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s] get mod freq failed\n");
        }
        if (!done) {
            epc_event_freq_change(drv, s, 0, 0);
            const uint32_t f = cur_freq();
            if (mounted() && f != 0) {
                ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]set device freq to calibrated freq: [%u, %u]\n", f, 0u);
                set_dev_freq(f);
                done = true;
            }
        }
    }
    // Without a mount, a usable camera frequency is kept; otherwise ZQ_FREQ_DEFAULT goes to both
    // the driver and the camera.
    if (!done) {
        if (usable) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]calib not valid: set freq to %u\n", dev_freq);
            epc_event_freq_change(drv, s, dev_freq, 0);
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]calib not valid: set freq to %u\n", ZQ_FREQ_DEFAULT);
            epc_event_freq_change(drv, s, ZQ_FREQ_DEFAULT, 0);
            set_dev_freq(ZQ_FREQ_DEFAULT);
        }
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]---- Decide mod-freq end... \n");
    return 0;
}

} // namespace

} // namespace zq::epc

// The driver's operations table; the two use-case slots are null.
extern "C" const zelox_drv_ops_t epc_drv_ops = {
    .init = zq::epc::epc_drv_init,
    .uninit = zq::epc::epc_uninit,
    .frame_get_info = zq::epc::epc_frame_get_info,
    .frame_decode = zq::epc::epc_frame_decode,
    .need_data = zq::epc::feature_bfps_need_data,
    .frame_raw_proc = zq::epc::epc_frame_raw_proc,
    .lens_param_get = zq::epc::epc_lens_param_get,
    .lens_data_get = zq::epc::epc_lens_data_get,
    .calib_freq_list_get = zq::epc::epc_calib_freq_list_get,
    .use_case_list = zq::epc::epc_use_case_list,
    .use_case_set_uid = nullptr,
    .get_cur_use_case = nullptr,
    .on_cap_state = zq::epc::epc_on_cap_state,
    .on_update_fps = zq::epc::epc_on_update_fps,
    .on_update_intg_time = zq::epc::epc_on_update_intg_time,
    .on_update_fmt = zq::epc::epc_on_update_fmt,
    .on_update_mod_freq = zq::epc::epc_on_update_mod_freq,
    .on_update_ambient_light_coeff = zq::epc::epc_on_update_ambient_light_coeff,
    .on_update_roi = zq::epc::epc_on_update_roi,
    .calib_load = zq::epc::epc_calib_load,
    .reserved = zq::epc::epc_reserved,
    .reserved2 = zq::epc::epc_reserved2,
    .filter_enable = zq::epc::epc_filter_enable,
    .filter_disable = zq::epc::epc_filter_disable,
};
