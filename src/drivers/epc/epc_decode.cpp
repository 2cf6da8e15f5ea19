// EPC frame decode pipeline: automatic integration time, sync check,
// worker choice, HDR merge, row order, amplitude cache and the filter chain.
#include "epc_priv.h"

#include "zq_drv_log.h"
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
constexpr const char *kMinAmpTag = "_feature_minamp_filter";
constexpr const char *kBpfTag = "_filter_bpf_reload_parameter";

constexpr uint16_t kHdrNoMerge = 0x5AA5;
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
        *m = {small_sensor ? kModeRowPair2c : kModeRowPair2, kModeRowPair2};
        return true;
    case FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4:
        if (sport)
            *m = {small_sensor ? kModeRowPair2b : kMode2of4, kMode2of4};
        else // the small sensor's samples in the upper bits, for distance and gray alike
            *m = {small_sensor ? kMode4DcsShift : kMode4Dcs, small_sensor ? kMode4DcsShift : kMode4Dcs};
        return true;
    case FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1:
    case FRAME_FMT_PHASE: *m = {small_sensor ? kModeRowPair1b : kModeRowPair1, kModeRowPair1}; return true;
    default: return false;
    }
}

// Samples of the frame that are present: what the description says and
// the buffer holds.
size_t frame_samples(const zelox_frame_info_t &fi, uint32_t src_len) {
    return std::min<uint64_t>(fi.frame_size, src_len) / 2;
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
    ZQ_DRV_LOG(0, kAutoIntgStepTag, "[%s]bad_pct:%d, bad_cnt:%d, cnt_high/low:%d,%d sat_ratio: %d,\n", p,
               static_cast<int>(bad), static_cast<int>(high), static_cast<int>(low), static_cast<int>(target));
    auto up = [&] { return (low <= 512 && high <= 10) ? 50 : 0; };
    if (n_words == 0) return 50;
    if (p < target) return up();
    if (p >= 10) return -10 * (p / 10);
    if (p >= 1) return high > 512 ? -10 : up();
    return up();
}

void feature_auto_intg(zelox_drv_t *drv, epc_priv_t *s, const uint16_t *src, size_t n_words, uint32_t hash, int shift) {
    const uint16_t target = s->f_param_auto_intg_target.load();
    if (!s->f_en_auto_intg.load() || target == 0 || s->f_en_hdr.load()) return;
    // One step per frame, whatever number of images is asked of it.
    if (hash == s->auto_intg_hash) return;
    const zq_timeval_t t = now();
    const bool first = s->auto_intg_last.tv_sec == 0 && s->auto_intg_last.tv_usec == 0;
    if (!first && elapsed_ms(s->auto_intg_last, t) <= 1) return;
    const int32_t step = auto_intg_step(src, n_words, target, shift);
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_INTG_TIME;
    it.param_val_len = sizeof(it.param_val.intg);
    if (!zelox_param_batch_get(drv->dev, &it, 1)) {
        ZQ_DRV_LOG(6, kAutoIntgTag, "[%s]get intg failed\n");
        return;
    }
    const int32_t cur = it.param_val.intg.intg_us;
    const int32_t next = std::clamp(cur + step, 50, 1500);
    if (next != cur) {
        ZQ_DRV_LOG(1, kAutoIntgTag, "[%s]AUTO_INTG: %d->%d\n", cur, next);
        it.param_val.intg.intg_us = static_cast<uint16_t>(next);
        if (!zelox_param_batch_set(drv->dev, &it, 1))
            ZQ_DRV_LOG(6, kAutoIntgTag, "[%s]adjust intg from %d to %d failed\n", cur, next);
    }
    s->auto_intg_last = t;
    s->auto_intg_hash = hash;
}

// ---- sync check ------------------------------------------------------------------

// True when the frame is to be decoded. Only frames that hold four planes
// (format 2 without sport mode) can be checked; others pass.
bool sync_check(zelox_drv_t *drv, epc_priv_t *s, const uint16_t *src, size_t n_words, size_t n, int shift) {
    s->sync_check_time = now();
    if (n == 0 || n_words < 4 * n) return true;
    size_t e = 0, f = 0;
    auto smp = [&](size_t i) { return static_cast<uint32_t>(src[i] >> shift) & 0xFFFu; };
    for (size_t i = 0; i < n; i++) {
        const uint32_t a = smp(i) + smp(2 * n + i);
        const uint32_t b = smp(n + i) + smp(3 * n + i);
        e += (a >= 4017 && a <= 4175);
        f += (b >= 4017 && b <= 4175);
    }
    if (e * 100 / n > 60 && f * 100 / n > 60) return true;
    if (s->sync_check_time.tv_sec - s->sync_delay_last.tv_sec <= 0) return true;
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_SYNC_DELAY;
    it.param_val_len = sizeof(it.param_val.sync_delay);
    const uint16_t delay = s->f_param_sync_delay.load();
    it.param_val.sync_delay.random_delay_en = delay == 0 ? 1 : 0;
    it.param_val.sync_delay.delay = delay;
    (void)zelox_param_batch_set(drv->dev, &it, 1);
    s->sync_delay_last = s->sync_check_time;
    return false;
}

// ---- minimum amplitude with hysteresis ------------------------------------------------

bool minamp_filter(epc_priv_t *s, uint16_t *dist, const int32_t *amp, size_t n) {
    if (!s->amp_mask || s->amp_mask_len < n) {
        free(s->amp_mask);
        s->amp_mask_len = 0;
        s->amp_mask = static_cast<uint8_t *>(calloc(n, 1));
        if (!s->amp_mask) {
            ZQ_DRV_LOG(6, kMinAmpTag, "[%s]malloc failed\n");
            return false;
        }
        s->amp_mask_len = static_cast<uint32_t>(n);
    }
    if (!s->f_en_min_amp.load()) return true;
    const int64_t a = s->f_param_min_amp.load(), hy = s->f_param_hysteresis.load();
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

bool grow_amp_cache(epc_priv_t *s, size_t n) {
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

// Runs the chosen worker with the mounted calibration; the table and the
// model stay put under calc_lock for the whole run.
bool run_worker(epc_priv_t *s, bool raw, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n_words, uint32_t w,
                uint32_t h, uint32_t mode) {
    zq_locker lk(&s->calc_lock);
    calc_ctx c;
    c.dmax_mm = s->dmax_mm;
    c.mod_freq = s->mod_freq;
    c.user_offset = s->f_en_offset.load() ? s->f_param_offset_mm.load() : 0;
    Worker wk = Worker::none;
    if (!raw && epc_calc_is_mounted(s)) {
        const bool sport1 = s->f_sport_mode.load() && s->sport_mode.load() == 1;
        wk = (s->f_en_pixel_calib.load() && !sport1) ? Worker::drnu : Worker::simple;
    }
    if (wk == Worker::none) return epc_calc_dist_calib_none(c, dist, amp, src, n_words, w, h, mode);
    if (s->f_en_sys_calib.load()) {
        c.sys_gain = static_cast<int32_t>(
            std::clamp<int64_t>(zq_trunc_i64(s->sys_calib_coeff.load() * 32768.0f), INT32_MIN, INT32_MAX));
        c.sys_offset = static_cast<int32_t>(
            std::clamp<int64_t>(zq_trunc_i64(s->sys_calib_offset.load()), INT32_MIN, INT32_MAX));
    }
    c.temp_phase = s->f_en_temp_calib.load() ? calc_get_temp_corr_phase(s) : 0.0f;
    c.model = s->drnu.model;
    c.lut = s->drnu.drnu_lut;
    c.lut_plane = s->drnu.lut_plane;
    c.ambient = reinterpret_cast<const int16_t *>(s->ambient_buf);
    c.ambient_n = s->ambient_len / 2;
    if (wk == Worker::drnu) return calc_dist_calib_drnu_lut_4dcs_mbr(c, dist, amp, src, n_words, w, h, mode);
    return epc_calc_dist_calib_simple(c, dist, amp, src, n_words, w, h, mode);
}

// Distance and raw distance.
int decode_distance(epc_priv_t *s, bool raw, uint16_t *dst, const uint16_t *src, size_t n_words,
                    const zelox_frame_info_t &fi, uint32_t mode, bool small_sensor) {
    const uint32_t w = fi.width, h = fi.height;
    const size_t n = static_cast<size_t>(w) * h;
    auto work = new_buf<int32_t>(n); // amplitudes, then two u16 images
    s->amp_hash = 0xFFFFFFFFu;
    if (!work || !grow_amp_cache(s, n)) {
        ZQ_DRV_LOG(6, kDecodeTag, "[%s]malloc failed\n");
        return -1;
    }
    if (!run_worker(s, raw, dst, work.get(), src, n_words, w, h, mode)) {
        ZQ_DRV_LOG(6, kDecodeTag, "[%s]frame %ux%u mode 0x%x not decoded\n", w, h, mode);
        return -1;
    }
    if (!raw && s->f_en_hdr.load() && s->f_param_hdr_intg.load() != kHdrNoMerge)
        epc_feature_hdr_merge(reinterpret_cast<uint32_t *>(work.get()), dst, w, h);
    to_natural(small_sensor, s->amp_cache, work.get(), w, h);
    s->amp_cache_n = static_cast<uint32_t>(n);
    uint16_t *a = reinterpret_cast<uint16_t *>(work.get()), *b = a + n;
    to_natural(small_sensor, a, dst, w, h);
    s->amp_hash = frame_info_hash(fi);
    if (raw) {
        memcpy(dst, a, n * sizeof(uint16_t));
        return static_cast<int>(2 * n);
    }
    // The filter chain: each stage reads the previous stage's output; a
    // stage that refuses hands its input on unchanged.
    uint16_t *cur = a, *spare = b;
    auto pass = [&](bool ran) {
        if (!ran) memcpy(spare, cur, n * sizeof(uint16_t));
        std::swap(cur, spare);
    };
    if (s->f_en_bpf2d_iir.load()) {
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
    if (s->f_en_flyfilter.load()) {
        const int th = 32 - static_cast<int>(std::min<uint32_t>(s->f_param_flyfilter_th.load(), 31));
        pass(zq_flypix_u16_k3(spare, cur, static_cast<int>(w), static_cast<int>(h), th) >= 0);
    }
    if (!minamp_filter(s, cur, s->amp_cache, n)) return -1;
    if (zq_fhole_u16_k3(dst, cur, static_cast<int>(w), static_cast<int>(h), 0) < 0)
        memcpy(dst, cur, n * sizeof(uint16_t));
    blank_without_amplitude(dst, s->amp_cache, n);
    return static_cast<int>(2 * n);
}

int decode_gray(epc_priv_t *s, uint16_t *dst, const uint16_t *src, size_t n_words, const zelox_frame_info_t &fi,
                uint32_t mode, bool small_sensor) {
    const uint32_t w = fi.width, h = fi.height;
    const size_t n = static_cast<size_t>(w) * h;
    if (s->amp_cache && s->amp_cache_n == n && s->amp_hash == frame_info_hash(fi)) {
        ZQ_DRV_LOG(0, kDecodeTag, "[%s]use confid hash to calc gray ...\n");
        const int32_t *a = s->amp_cache;
        for (size_t p = 0; p < n; p++) dst[p] = fast_sqrt(a[p]);
        return static_cast<int>(2 * n);
    }
    auto g = new_buf<uint16_t>(n);
    if (!g) {
        ZQ_DRV_LOG(6, kDecodeTag, "[%s]malloc failed\n");
        return -1;
    }
    if (!epc_calc_gray(g.get(), src, n_words, w, h, mode)) {
        ZQ_DRV_LOG(6, kDecodeTag, "[%s]frame %ux%u mode 0x%x no gray\n", w, h, mode);
        return -1;
    }
    if (s->f_en_hdr.load() && s->f_param_hdr_intg.load() != kHdrNoMerge) {
        auto wide = new_buf<uint32_t>(n);
        if (!wide) {
            ZQ_DRV_LOG(6, kDecodeTag, "[%s]malloc failed\n");
            return -1;
        }
        zq_conv_u16_u32(wide.get(), g.get(), static_cast<int>(n), 1);
        epc_feature_hdr_merge(wide.get(), g.get(), w, h);
    }
    to_natural(small_sensor, dst, g.get(), w, h);
    return static_cast<int>(2 * n);
}

} // namespace

void minamp_mask_free(epc_priv_t *s) {
    zq_locker lk(&s->cache_lock);
    free(s->amp_mask);
    s->amp_mask = nullptr;
    s->amp_mask_len = 0;
}

void filter_bpf_reload_parameter(epc_priv_t *s, bool force) {
    zq_locker lk(&s->bpf_lock);
    const uint32_t w = s->width.load(), h = s->height.load();
    if (!force && s->bpf_built && s->bpf_built_sigma_spatial == s->f_param_bpf_sigma_spatial &&
        s->bpf_built_sigma_range == s->f_param_bpf_sigma_range && s->bpf_built_range_min == s->f_param_bpf_range_min &&
        s->bpf_built_range_max == s->f_param_bpf_range_max && s->bpf_built_w == w && s->bpf_built_h == h)
        return;
    ZQ_DRV_LOG(1, kBpfTag, "[%s]bpf2d_iir reload: %f/%f/%u/%u\n", s->f_param_bpf_sigma_spatial,
               s->f_param_bpf_sigma_range, static_cast<unsigned>(s->f_param_bpf_range_min),
               static_cast<unsigned>(s->f_param_bpf_range_max));
    zq_bpf2d_iir_uninit(&s->bpf);
    s->bpf = zq_bpf2d_iir_t{};
    s->bpf_built = zq_bpf2d_iir_init(&s->bpf, w, h, s->f_param_bpf_sigma_spatial, s->f_param_bpf_sigma_range,
                                     s->f_param_bpf_range_min, s->f_param_bpf_range_max) == 1;
    if (!s->bpf_built) ZQ_DRV_LOG(6, kBpfTag, "[%s]zq_bpf2d_iir_init failed\n");
    s->bpf_built_sigma_spatial = s->f_param_bpf_sigma_spatial;
    s->bpf_built_sigma_range = s->f_param_bpf_sigma_range;
    s->bpf_built_range_min = s->f_param_bpf_range_min;
    s->bpf_built_range_max = s->f_param_bpf_range_max;
    s->bpf_built_w = w;
    s->bpf_built_h = h;
}

int epc_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_size, int kind, const void *src, uint32_t src_len,
                     zelox_frame_info_t *finfo) {
    epc_priv_t *s = priv_of(drv);
    if (!s || !dst || !src || !finfo) return -1;
    const zelox_frame_info_t fi = *finfo;
    const uint64_t n = static_cast<uint64_t>(fi.width) * fi.height;
    const size_t n_words = frame_samples(fi, src_len);
    // Samples are read as 16-bit words: a buffer at an odd address is
    // copied first.
    std::unique_ptr<uint16_t[]> aligned;
    const auto *samples = static_cast<const uint16_t *>(src);
    if ((reinterpret_cast<uintptr_t>(src) & 1u) != 0) {
        aligned = new_buf<uint16_t>(n_words ? n_words : 1);
        if (!aligned) {
            ZQ_DRV_LOG(6, kDecodeTag, "[%s]malloc failed\n");
            return -1;
        }
        memcpy(aligned.get(), src, n_words * 2);
        samples = aligned.get();
    }
    const uint32_t fmt = fi.frame_format & 0xFFu;
    const bool small_sensor = s->variant.load() == 4;
    const bool sport = s->f_sport_mode.load() != 0;
    // The small sensor's four-plane frames carry their 12-bit samples in
    // the upper bits of each word (the 0x204 layout): the saturation count
    // and the sync check read them there too.
    const int shift = (small_sensor && fmt == FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 && !sport) ? 4 : 0;
    zq_locker lk(&s->cache_lock);
    feature_auto_intg(drv, s, samples, n_words, frame_info_hash(fi), shift);
    if (fmt == 171) {
        ZQ_DRV_LOG(4, kDecodeTag, "[%s]Calibration data frame,size:%d\n", static_cast<int>(fi.frame_size));
        return -1;
    }
    modes m;
    if (!choose_modes(fmt, small_sensor, sport, &m)) return -1;
    if (n == 0 || n > kMaxPixels || dst_size / 2 < n) return -1;
    if (!small_sensor && (fi.height % 2) != 0) {
        ZQ_DRV_LOG(6, kDecodeTag, "[%s]odd height %u cannot be reordered\n", fi.height);
        return -1;
    }
    if (s->f_en_sync_delay.load() && !sync_check(drv, s, samples, n_words, static_cast<size_t>(n), shift)) return -1;
    switch (kind) {
    case ZQ_FRAME_FMT_DISTANCE: return decode_distance(s, false, dst, samples, n_words, fi, m.dist, small_sensor);
    case ZQ_FRAME_FMT_RAW_DIST: return decode_distance(s, true, dst, samples, n_words, fi, m.dist, small_sensor);
    case ZQ_FRAME_FMT_GRAY: return decode_gray(s, dst, samples, n_words, fi, m.gray, small_sensor);
    default: return -1;
    }
}

} // namespace zq::epc
