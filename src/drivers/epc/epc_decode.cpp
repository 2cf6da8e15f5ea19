// EPC frame decode pipeline: automatic integration time, sync check,
// worker choice, HDR merge, row order, amplitude cache and the filter chain.
// The slot takes the settings snapshot and its reference to the mounted
// calibration once per frame, runs decode_frame and logs its reason once.
#include "epc_drv.h"

#include "zq_drv_decode.h"
#include "zq_drv_log.h"
#include "zq_fill_holes.h"
#include "zq_min_amp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zq::epc {

namespace {

constexpr const char *kDecodeTag = "epc_frame_decode";
constexpr const char *kAutoIntgTag = "_feature_auto_intg";
constexpr const char *kAutoIntgStepTag = "_feature_auto_intg_calc_step";

constexpr uint16_t kHdrNoMerge = 0x5AA5;
constexpr uint32_t kFmtCalibData = 171;
// Largest frame the decode accepts (pixels), far above any sensor mode.
constexpr uint64_t kMaxPixels = 4096ull * 4096ull;

struct modes {
    uint32_t dist;
    uint32_t gray;
};

// Distance and gray mode of a frame format (low byte), by sensor and sport
// flag; false for formats the decode does not handle.
bool choose_modes(uint32_t fmt, bool small_sensor, bool sport, modes *m) {
    switch (fmt) {
    case FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2:
        *m = {small_sensor ? ZQ_MODE_ROW_PAIR2C : ZQ_MODE_ROW_PAIR2, ZQ_MODE_ROW_PAIR2};
        return true;
    case FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4:
        if (sport)
            *m = {small_sensor ? ZQ_MODE_ROW_PAIR2B : ZQ_MODE_2OF4, ZQ_MODE_2OF4};
        else // the small sensor's samples in the upper bits, for distance and gray alike
            *m = {small_sensor ? ZQ_MODE_4DCS_SHIFT : ZQ_MODE_4DCS, small_sensor ? ZQ_MODE_4DCS_SHIFT : ZQ_MODE_4DCS};
        return true;
    case FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1:
    case FRAME_FMT_PHASE: *m = {small_sensor ? ZQ_MODE_ROW_PAIR1B : ZQ_MODE_ROW_PAIR1, ZQ_MODE_ROW_PAIR1}; return true;
    default: return false;
    }
}

// ---- automatic integration time ------------------------------------------------

// shift: 4 where the 12-bit samples sit in the upper bits of the words.
int32_t auto_intg_step(const uint16_t *src, size_t n_words, uint16_t target, int shift) {
    uint32_t low = 0, high = 0, bad = 0;
    for (size_t i = 0; i < n_words; i++) {
        const uint16_t v = static_cast<uint16_t>(src[i] >> shift);
        low += (v >= 2 && v <= 511);
        high += (v >= 3585 && v <= 4094);
        bad += (v <= 1 || v >= 4095);
    }
    const int32_t p = n_words ? static_cast<int32_t>(static_cast<uint64_t>(bad) * 1000 / n_words) : 0;
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kAutoIntgStepTag, "[%s]bad_pct:%d, bad_cnt:%d, cnt_high/low:%d,%d sat_ratio: %d,\n", p,
               static_cast<int>(bad), static_cast<int>(high), static_cast<int>(low), static_cast<int>(target));
    auto up = [&] { return (low <= 512 && high <= 10) ? 50 : 0; };
    if (n_words == 0) return 50;
    if (p < target) return up();
    if (p >= 10) return -10 * (p / 10);
    if (p >= 1) return high > 512 ? -10 : up();
    return up();
}

// The step is claimed under cache_lock (one step per frame and per
// millisecond, whichever thread decodes it) and taken with no lock held: the
// exchange with the camera comes back into the hooks.
void feature_auto_intg(zelox_drv_t *drv, EpcPriv *s, const Settings &st, const uint16_t *src, size_t n_words,
                       uint32_t hash, int shift) {
    const uint16_t target = st.auto_intg_target;
    if (!st.auto_intg || target == 0 || st.hdr) return;
    const zq_timeval_t t = now();
    zq_timeval_t prev_last;
    uint32_t prev_hash;
    {
        zq_locker lk(&s->cache_lock);
        // One step per frame, whatever number of images is asked of it.
        if (hash == s->auto_intg_hash) return;
        const bool first = s->auto_intg_last.tv_sec == 0 && s->auto_intg_last.tv_usec == 0;
        if (!first && elapsed_ms(s->auto_intg_last, t) <= 1) return;
        prev_last = s->auto_intg_last;
        prev_hash = s->auto_intg_hash;
        s->auto_intg_last = t;
        s->auto_intg_hash = hash;
    }
    const int32_t step = auto_intg_step(src, n_words, target, shift);
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_INTG_TIME;
    it.param_val_len = sizeof(it.param_val.intg);
    if (!zelox_param_batch_get(drv->dev, &it, 1)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kAutoIntgTag, "[%s]get intg failed\n");
        // No step was taken: the next frame may try again.
        zq_locker lk(&s->cache_lock);
        if (s->auto_intg_hash == hash && s->auto_intg_last.tv_sec == t.tv_sec &&
            s->auto_intg_last.tv_usec == t.tv_usec) {
            s->auto_intg_last = prev_last;
            s->auto_intg_hash = prev_hash;
        }
        return;
    }
    const int32_t cur = it.param_val.intg.intg_us;
    const int32_t next = std::clamp(cur + step, 50, 1500);
    if (next != cur) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kAutoIntgTag, "[%s]AUTO_INTG: %d->%d\n", cur, next);
        it.param_val.intg.intg_us = static_cast<uint16_t>(next);
        if (!zelox_param_batch_set(drv->dev, &it, 1))
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kAutoIntgTag, "[%s]adjust intg from %d to %d failed\n", cur, next);
    }
}

// ---- sync check ------------------------------------------------------------------

// True when the frame is to be decoded. Only frames that hold four planes
// (format 2 without sport mode) can be checked; others pass. The times are
// kept under cache_lock; the delay is written with no lock held.
bool sync_check(zelox_drv_t *drv, EpcPriv *s, const Settings &st, const uint16_t *src, size_t n_words, size_t n,
                int shift) {
    const zq_timeval_t t = now();
    bool pass = true;
    if (n != 0 && n_words >= 4 * n) {
        size_t e = 0, f = 0;
        auto smp = [&](size_t i) { return static_cast<uint32_t>(src[i] >> shift) & 0xFFFu; };
        for (size_t i = 0; i < n; i++) {
            const uint32_t a = smp(i) + smp(2 * n + i);
            const uint32_t b = smp(n + i) + smp(3 * n + i);
            e += (a >= 4017 && a <= 4175);
            f += (b >= 4017 && b <= 4175);
        }
        pass = e * 100 / n > 60 && f * 100 / n > 60;
    }
    {
        zq_locker lk(&s->cache_lock);
        s->sync_check_time = t;
        if (pass || t.tv_sec - s->sync_delay_last.tv_sec <= 0) return true;
        s->sync_delay_last = t;
    }
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_SYNC_DELAY;
    it.param_val_len = sizeof(it.param_val.sync_delay);
    const uint16_t delay = st.sync_delay;
    it.param_val.sync_delay.random_delay_en = delay == 0 ? 1 : 0;
    it.param_val.sync_delay.delay = delay;
    (void)zelox_param_batch_set(drv->dev, &it, 1);
    return false;
}

// ---- minimum amplitude with hysteresis ------------------------------------------------

bool minamp_filter(EpcPriv *s, const Settings &st, uint16_t *dist, const int32_t *amp, size_t n) {
    if (!s->amp_mask || s->amp_mask_len < n) {
        free(s->amp_mask);
        s->amp_mask_len = 0;
        s->amp_mask = static_cast<uint8_t *>(calloc(n, 1));
        if (!s->amp_mask) return false;
        s->amp_mask_len = static_cast<uint32_t>(n);
    }
    if (!st.min_amp) return true;
    const int64_t a = st.min_amp_a, hy = st.hysteresis;
    const uint64_t lo = static_cast<uint32_t>(a * a), hi = static_cast<uint32_t>((2048 - a) * (2048 - a));
    const uint64_t h2 = static_cast<uint32_t>(hy * hy);
    // On inside [lo, hi]; off below lo - h2 or above hi + h2.
    const AmpBand band{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi),
                       static_cast<uint32_t>(lo > h2 ? lo - h2 : 0),
                       static_cast<uint32_t>(std::min<uint64_t>(hi + h2, UINT32_MAX))};
    min_amp_hysteresis(s->amp_mask, dist, amp, n, band);
    return true;
}

// ---- buffers -----------------------------------------------------------------------

template <typename T>
std::unique_ptr<T[]> new_buf(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

bool grow_amp_cache(EpcPriv *s, size_t n) {
    const size_t bytes = n * sizeof(int32_t);
    if (!s->amp_cache || s->amp_cache_len < bytes) {
        free(s->amp_cache);
        s->amp_cache_len = 0;
        s->amp_cache_n = 0;
        s->amp_cache = static_cast<int32_t *>(malloc(bytes));
        if (!s->amp_cache) return false;
        s->amp_cache_len = static_cast<uint32_t>(bytes);
    }
    return true;
}

// Natural row order (the small sensor delivers it already).
void to_natural(bool small_sensor, uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h) {
    if (small_sensor)
        memcpy(dst, src, static_cast<size_t>(w) * h * sizeof(uint16_t));
    else
        epc_calc_rows_reorder_u16(dst, src, w, h);
}
void to_natural(bool small_sensor, int32_t *dst, const int32_t *src, uint32_t w, uint32_t h) {
    if (small_sensor)
        memcpy(dst, src, static_cast<size_t>(w) * h * sizeof(int32_t));
    else
        epc_calc_rows_reorder_u32(dst, src, w, h);
}

enum class Worker { none, simple, drnu };

// What a decode reads of the mounted calibration: its own references to
// the record and the ambient image, and whether the record is mounted for
// the driver's region and frequency, all taken together under calc_lock.
struct Mounted {
    MountRef mount;
    std::shared_ptr<const Ambient> ambient;
    bool ok = false;
};

Mounted take_mounted(EpcPriv *s) {
    Mounted m;
    zq_locker lk(&s->calc_lock);
    m.mount = s->mount;
    m.ambient = s->ambient;
    m.ok = epc_calc_is_mounted(s);
    return m;
}

// Runs the chosen worker with the mounted calibration (no lock held: the
// record does not change).
bool run_worker(const Settings &st, const Mounted &mt, bool raw, uint16_t *dist, int32_t *amp, const uint16_t *src,
                size_t n_words, uint32_t w, uint32_t h, uint32_t mode) {
    calc_ctx c;
    c.dmax_mm = mt.mount ? mt.mount->dmax_mm : 0;
    c.mod_freq = mt.mount ? mt.mount->mod_freq : 0;
    c.user_offset = st.offset_on ? st.offset_mm : 0;
    Worker wk = Worker::none;
    if (!raw && mt.ok) {
        const bool sport1 = st.sport && st.sport_mode == 1;
        wk = (st.pixel_calib && !sport1) ? Worker::drnu : Worker::simple;
    }
    if (wk == Worker::none) return epc_calc_dist_calib_none(c, dist, amp, src, n_words, w, h, mode);
    if (st.sys_calib) {
        c.sys_gain = static_cast<int32_t>(
            std::clamp<int64_t>(zq_trunc_i64(st.sys_coeff * 32768.0f), INT32_MIN, INT32_MAX));
        c.sys_offset = static_cast<int32_t>(std::clamp<int64_t>(zq_trunc_i64(st.sys_offset), INT32_MIN, INT32_MAX));
    }
    const Mount &m = *mt.mount;
    c.temp_phase = st.temp_calib ? calc_get_temp_corr_phase(m, st) : 0.0f;
    c.model = m.drnu.model;
    c.lut = m.drnu.drnu_lut;
    c.lut_plane = m.drnu.lut_plane;
    if (mt.ambient) {
        c.ambient = mt.ambient->values.data();
        c.ambient_n = mt.ambient->bytes / 2;
    }
    if (wk == Worker::drnu) return calc_dist_calib_drnu_lut_4dcs_mbr(c, dist, amp, src, n_words, w, h, mode);
    return epc_calc_dist_calib_simple(c, dist, amp, src, n_words, w, h, mode);
}

// Distance and raw distance (cache_lock held).
DecodeWhy decode_distance(EpcPriv *s, const Settings &st, const Mounted &mt, bool raw, uint16_t *dst,
                          const uint16_t *src, size_t n_words, const zelox_frame_info_t &fi, uint32_t mode) {
    const bool small_sensor = st.small_sensor;
    const uint32_t w = fi.width, h = fi.height;
    const size_t n = static_cast<size_t>(w) * h;
    auto work = new_buf<int32_t>(n); // amplitudes, then two u16 images
    s->amp_hash = 0xFFFFFFFFu;
    if (!work || !grow_amp_cache(s, n)) return DecodeWhy::no_memory;
    if (!run_worker(st, mt, raw, dst, work.get(), src, n_words, w, h, mode)) return DecodeWhy::not_computed;
    if (!raw && st.hdr && st.hdr_intg != kHdrNoMerge)
        epc_feature_hdr_merge(reinterpret_cast<uint32_t *>(work.get()), dst, w, h);
    to_natural(small_sensor, s->amp_cache, work.get(), w, h);
    s->amp_cache_n = static_cast<uint32_t>(n);
    uint16_t *a = reinterpret_cast<uint16_t *>(work.get()), *b = a + n;
    to_natural(small_sensor, a, dst, w, h);
    s->amp_hash = frame_info_hash(fi);
    if (raw) {
        memcpy(dst, a, n * sizeof(uint16_t));
        return DecodeWhy::ok;
    }
    // The filter chain: each stage reads the previous stage's output; a
    // stage that refuses hands its input on unchanged.
    uint16_t *cur = a, *spare = b;
    auto pass = [&](bool ran) {
        if (!ran) memcpy(spare, cur, n * sizeof(uint16_t));
        std::swap(cur, spare);
    };
    if (st.bpf) {
        zq_locker lk(&s->bpf_lock);
        if (s->bpf_built && (s->bpf_built_w != w || s->bpf_built_h != h)) {
            // Frames of another size than the driver's (a replay, a region
            // change on the way): a state of the frame's own size.
            zq_bpf2d_iir_uninit(&s->bpf);
            s->bpf = zq_bpf2d_iir_t{};
            s->bpf_built = zq_bpf2d_iir_init(&s->bpf, w, h, s->f_param_bpf_sigma_spatial, s->f_param_bpf_sigma_range,
                                             s->f_param_bpf_range_min, s->f_param_bpf_range_max) == 1;
            s->bpf_built_w = w;
            s->bpf_built_h = h;
        }
        pass(s->bpf_built && zq_bpf2d_iir(&s->bpf, spare, cur, static_cast<int>(w), static_cast<int>(h)) >= 0);
    }
    if (st.fly) {
        const int th = 32 - static_cast<int>(std::min<uint32_t>(st.fly_th, 31));
        pass(zq_flypix_u16_k3(spare, cur, static_cast<int>(w), static_cast<int>(h), th) >= 0);
    }
    if (!minamp_filter(s, st, cur, s->amp_cache, n)) return DecodeWhy::no_memory;
    fill_holes_k3_blank(dst, cur, s->amp_cache, w, h);
    return DecodeWhy::ok;
}

// Gray (cache_lock held): from the amplitudes of the last distance decode
// when they are this frame's, else from the planes.
DecodeWhy decode_gray(EpcPriv *s, const Settings &st, uint16_t *dst, const uint16_t *src, size_t n_words,
                      const zelox_frame_info_t &fi, uint32_t mode) {
    const uint32_t w = fi.width, h = fi.height;
    const size_t n = static_cast<size_t>(w) * h;
    if (s->amp_cache && s->amp_cache_n == n && s->amp_hash == frame_info_hash(fi)) {
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kDecodeTag, "[%s]use confid hash to calc gray ...\n");
        const int32_t *a = s->amp_cache;
        for (size_t p = 0; p < n; p++) dst[p] = fast_sqrt(a[p]);
        return DecodeWhy::ok;
    }
    auto g = new_buf<uint16_t>(n);
    if (!g) return DecodeWhy::no_memory;
    if (!epc_calc_gray(g.get(), src, n_words, w, h, mode)) return DecodeWhy::not_computed;
    if (st.hdr && st.hdr_intg != kHdrNoMerge) {
        auto wide = new_buf<uint32_t>(n);
        if (!wide) return DecodeWhy::no_memory;
        zq_conv_u16_u32(wide.get(), g.get(), static_cast<int>(n), 1);
        epc_feature_hdr_merge(wide.get(), g.get(), w, h);
    }
    to_natural(st.small_sensor, dst, g.get(), w, h);
    return DecodeWhy::ok;
}

// One frame: the view, the settings and the mounted calibration in, the
// image in dst and the reason out. Runs with no driver lock held but
// cache_lock around the decode's own state.
DecodeWhy decode_frame(zelox_drv_t *drv, EpcPriv *s, const FrameView &fv, const Settings &st, int kind, uint16_t *dst,
                       uint32_t dst_size) {
    const zelox_frame_info_t &fi = fv.info;
    const uint64_t n = static_cast<uint64_t>(fi.width) * fi.height;
    const size_t n_words = fv.len / 2;
    // Samples are read as 16-bit words: a buffer at an odd address is
    // copied first.
    std::unique_ptr<uint16_t[]> aligned;
    const auto *samples = reinterpret_cast<const uint16_t *>(fv.src);
    if ((reinterpret_cast<uintptr_t>(fv.src) & 1u) != 0) {
        aligned = new_buf<uint16_t>(n_words ? n_words : 1);
        if (!aligned) return DecodeWhy::no_memory;
        memcpy(aligned.get(), fv.src, n_words * 2);
        samples = aligned.get();
    }
    const uint32_t fmt = fi.frame_format & 0xFFu;
    // The small sensor's four-plane frames carry their 12-bit samples in
    // the upper bits of each word (the 0x204 layout): the saturation count
    // and the sync check read them there too.
    const int shift = (st.small_sensor && fmt == FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 && !st.sport) ? 4 : 0;
    feature_auto_intg(drv, s, st, samples, n_words, frame_info_hash(fi), shift);
    if (fmt == kFmtCalibData) return DecodeWhy::calib_frame;
    modes m;
    if (!choose_modes(fmt, st.small_sensor, st.sport, &m)) return DecodeWhy::format;
    if (n == 0 || n > kMaxPixels || dst_size / 2 < n) return DecodeWhy::size;
    if (!st.small_sensor && (fi.height % 2) != 0) return DecodeWhy::odd_height;
    if (st.sync && !sync_check(drv, s, st, samples, n_words, static_cast<size_t>(n), shift))
        return DecodeWhy::out_of_sync;
    if (kind != ZQ_FRAME_FMT_DISTANCE && kind != ZQ_FRAME_FMT_RAW_DIST && kind != ZQ_FRAME_FMT_GRAY)
        return DecodeWhy::format;
    const Mounted mt = kind == ZQ_FRAME_FMT_GRAY ? Mounted{} : take_mounted(s);
    zq_locker lk(&s->cache_lock);
    if (kind == ZQ_FRAME_FMT_GRAY) return decode_gray(s, st, dst, samples, n_words, fi, m.gray);
    return decode_distance(s, st, mt, kind == ZQ_FRAME_FMT_RAW_DIST, dst, samples, n_words, fi, m.dist);
}

} // namespace

Settings take_settings(const EpcPriv *s) {
    Settings st;
    st.small_sensor = s->variant.load() == 4;
    st.sport = s->f_sport_mode.load() != 0;
    st.sport_mode = s->sport_mode.load();
    st.pixel_calib = s->f_en_pixel_calib.load() != 0;
    st.sys_calib = s->f_en_sys_calib.load() != 0;
    st.sys_coeff = s->sys_calib_coeff.load();
    st.sys_offset = s->sys_calib_offset.load();
    st.temp_calib = s->f_en_temp_calib.load() != 0;
    st.offset_on = s->f_en_offset.load() != 0;
    st.offset_mm = s->f_param_offset_mm.load();
    st.hdr = s->f_en_hdr.load() != 0;
    st.hdr_intg = s->f_param_hdr_intg.load();
    st.bpf = s->f_en_bpf2d_iir.load() != 0;
    st.fly = s->f_en_flyfilter.load() != 0;
    st.fly_th = s->f_param_flyfilter_th.load();
    st.min_amp = s->f_en_min_amp.load() != 0;
    st.min_amp_a = s->f_param_min_amp.load();
    st.hysteresis = s->f_param_hysteresis.load();
    st.sync = s->f_en_sync_delay.load() != 0;
    st.sync_delay = s->f_param_sync_delay.load();
    st.auto_intg = s->f_en_auto_intg.load() != 0;
    st.auto_intg_target = s->f_param_auto_intg_target.load();
    st.temp_cb = s->temp_cb.load();
    st.temp_ib = s->temp_ib.load();
    st.fps_set = s->fps_set.load();
    st.intg_us = s->intg_us.load();
    return st;
}

int epc_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_size, int kind, const void *src, uint32_t src_len,
                     zelox_frame_info_t *finfo) {
    EpcPriv *s = priv_of(drv);
    if (!s || !dst || !src || !finfo) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kDecodeTag, "[%s]frame not decoded: %s\n", decode_why_text(DecodeWhy::no_args));
        return -1;
    }
    const FrameView fv = frame_view(src, src_len, *finfo);
    const Settings st = take_settings(s);
    const DecodeWhy why = decode_frame(drv, s, fv, st, kind, dst, dst_size);
    const zelox_frame_info_t &fi = fv.info;
    switch (why) {
    case DecodeWhy::ok: return static_cast<int>(2 * static_cast<uint64_t>(fi.width) * fi.height);
    case DecodeWhy::calib_frame:
        ZQ_DRV_LOG(LOG_LEVEL_INFO, kDecodeTag, "[%s]Calibration data frame,size:%d\n", static_cast<int>(fi.frame_size));
        return -1;
    default: log_decode_why(kDecodeTag, why, fv); return -1;
    }
}

} // namespace zq::epc
