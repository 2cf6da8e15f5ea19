// IMX frame decoding with its filter chain, and the filter switch.
//
// Decisions kept here:
//   * A frame that no worker computes (QI layouts, one-plane frames, a
//     source shorter than its layout reads) gives no image: the decode
//     returns -1 and leaves the destination and the amplitude cache alone.
//   * A filter stage that refuses (the bilateral filter on a frame of
//     another size) passes its input on; the chain never picks up a stale
//     buffer.
//   * The amplitude cache serves gray requests for the frame it was built
//     from as long as it holds that frame's amplitudes (it only grows).
//   * Tuning values pulled from the telemetry back end are checked: sigmas
//     that are not finite, negative or (range sigma) zero keep the previous
//     values.
#include "imx_dist.h"
#include "imx_drv.h"
#include "imx_test_hooks.h"
#include "zq_bytes.h"
#include "zq_drv_log.h"
#include "zq_internal.h"
#include "zq_min_amp.h"
#include "zq_tele.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zq::imx {

namespace {

constexpr const char *kTag = "imx_frame_decode";
constexpr const char *kMinAmpTag = "_feature_minamp_filter";
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// Switches and values a decode works with, taken under calc_lock.
struct Settings {
    bool sync = false, median = false, bpf = false, fly = false, min_amp = false, hyst = false, fill = false;
    uint32_t fly_th = 0;
    uint16_t min_amp_a = 0, hyst_h = 0, sync_delay = 0;
};

Settings snapshot(const imx_priv_t *s) {
    Settings st;
    st.sync = s->f_en_sync_delay;
    st.median = s->f_en_median;
    st.bpf = s->f_en_bpf2d_iir;
    st.fly = s->f_en_flyfilter;
    st.min_amp = s->f_en_min_amp;
    st.hyst = s->f_en_hysteresis;
    st.fill = s->f_en_fill_hole;
    st.fly_th = s->f_param_flyfilter_th;
    st.min_amp_a = s->f_param_min_amp;
    st.hyst_h = s->f_param_hysteresis;
    st.sync_delay = s->f_param_sync_delay;
    return st;
}

// Pulls the tuning keys into the state and keeps only usable sigmas.
void pull_keys(imx_priv_t *s) {
    zq_locker g(&s->calc_lock);
    const float ss = s->f_param_bpf_sigma_spatial, sr = s->f_param_bpf_sigma_range, sg = s->f_param_gaus_iir_sigma;
    zqtele_sync(s->tele, 0);
    if (!std::isfinite(s->f_param_bpf_sigma_spatial) || s->f_param_bpf_sigma_spatial < 0.0f ||
        !std::isfinite(s->f_param_bpf_sigma_range) || !(s->f_param_bpf_sigma_range > 0.0f)) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kTag, "[%s]tuning sigmas refused: spatial=%f, range=%f\n",
                   static_cast<double>(s->f_param_bpf_sigma_spatial), static_cast<double>(s->f_param_bpf_sigma_range));
        s->f_param_bpf_sigma_spatial = ss;
        s->f_param_bpf_sigma_range = sr;
    }
    if (!std::isfinite(s->f_param_gaus_iir_sigma) || !(s->f_param_gaus_iir_sigma > 0.0f))
        s->f_param_gaus_iir_sigma = sg;
}

// Fletcher-32 of the 100-byte frame information (50 little-endian words).
uint32_t info_hash(const zelox_frame_info_t *info) {
    static_assert(sizeof(zelox_frame_info_t) == 100, "frame information is 100 bytes");
    uint8_t b[sizeof(zelox_frame_info_t)];
    memcpy(b, info, sizeof b);
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < sizeof b; i += 2) {
        s1 += get_le16(b + i);
        s2 += s1;
    }
    return (s2 % 65535u) << 16 | (s1 % 65535u);
}

// Decode mode and source bytes a format needs (0 mode: refused).
struct FormatRule {
    uint32_t mode;
    uint64_t need;
};

FormatRule format_rule(uint32_t format, uint64_t n, uint64_t m) {
    const bool bit7 = (format & 0x80) != 0;
    switch (format & 0x7F) {
    case 2: return {kModeFourPhase, 4 * (2 * n + m)};
    case 10: return {kModeOnePlane, 2 * n + m};
    case 13: return {kModeQi, 2 * (2 * n + m)};
    case 14: return {bit7 ? kModeQiDual7 : kModeQiDual8, 2 * (2 * n + m)};
    case 15: return {kModeHdr, 2 * (2 * n + m)};
    case 16: return {kModePacked2, 2 * m + 2 * (6 * n / 4)};
    case 17: return {bit7 ? kModeDual7 : kModeDual8, 4 * (6 * n / 4 + m)};
    default: return {0, 0};
    }
}

// Illumination synchronisation: four planes of n little-endian samples from
// the start of the frame; pair sums P0 + P2 and P1 + P3 (12 bits each) in
// 4017..4175 for more than 60 % of the pixels. A frame that does not hold
// the four planes fails. True: decode the frame.
bool sync_check(zelox_drv_t *drv, const Settings &st, const uint8_t *src, uint64_t len, uint64_t n) {
    imx_priv_t *s = priv_of(drv);
    zq_timeval_t tv;
    clock_now(&tv);
    bool pass = false;
    if (n > 0 && len >= 8 && len >= 8 * n) {
        uint64_t e = 0, f = 0;
        const uint64_t cnt = len / 8;
        for (uint64_t i = 0; i < cnt; i++) {
            const uint32_t p0 = get_le16(src + 2 * i) & 0xFFFu, p1 = get_le16(src + 2 * (n + i)) & 0xFFFu;
            const uint32_t p2 = get_le16(src + 2 * (2 * n + i)) & 0xFFFu, p3 = get_le16(src + 2 * (3 * n + i)) & 0xFFFu;
            e += (p0 + p2 >= 4017 && p0 + p2 <= 4175);
            f += (p1 + p3 >= 4017 && p1 + p3 <= 4175);
        }
        pass = e * 100 / n > 60 && f * 100 / n > 60;
    }
    int32_t last;
    {
        zq_locker g(&s->decode_lock);
        s->sync_check_sec = tv.tv_sec;
        last = s->sync_delay_sec;
        if (pass || (s->sync_delay_written && tv.tv_sec - last <= 0)) return true;
        s->sync_delay_sec = tv.tv_sec;
        s->sync_delay_written = 1;
    }
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_SYNC_DELAY;
    it.param_val.sync_delay.random_delay_en = st.sync_delay == 0 ? 1 : 0;
    it.param_val.sync_delay.delay = st.sync_delay;
    zelox_param_batch_set(drv->dev, &it, 1);
    return false;
}

void free_cache(imx_priv_t *s) {
    if (s->amp_cache) ::operator delete (s->amp_cache, std::align_val_t{1024});
    s->amp_cache = nullptr;
    s->amp_cache_len = 0;
}

// The minimum-amplitude filter, in place on r (decode_lock held).
void feature_minamp_filter(imx_priv_t *s, const Settings &st, uint16_t *r, size_t n) {
    const uint64_t a2 = static_cast<uint64_t>(st.min_amp_a) * st.min_amp_a;
    const uint64_t h2 = static_cast<uint64_t>(st.hyst_h) * st.hyst_h;
    const int32_t *amp = s->amp_cache;
    if (st.hyst) {
        if (!s->amp_mask || s->amp_mask_len < n) {
            free(s->amp_mask);
            s->amp_mask = static_cast<uint8_t *>(calloc(n, 1));
            s->amp_mask_len = s->amp_mask ? static_cast<uint32_t>(n) : 0;
            if (!s->amp_mask) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kMinAmpTag, "[%s]malloc failed\n");
                return;
            }
        }
        if (!st.min_amp) return;
        // On at a2 and above; off below a2 - h2 and without amplitude.
        const uint32_t off = static_cast<uint32_t>(a2 > h2 ? a2 - h2 : 0);
        min_amp_hysteresis(s->amp_mask, r, amp, n,
                           AmpBand{static_cast<uint32_t>(a2), UINT32_MAX, off > 0 ? off : 1u, UINT32_MAX});
    } else if (st.min_amp) {
        min_amp_below(r, amp, n, static_cast<uint32_t>(a2));
    }
}

} // namespace

int imx_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_len, int type, const void *src_v, uint32_t src_len,
                     zelox_frame_info_t *info) {
    imx_priv_t *s = priv_of(drv);
    if (!s || !info || !src_v) return -1;
    const uint8_t *src = static_cast<const uint8_t *>(src_v);
    const uint32_t w = info->width, h = info->height, m = info->meta_size;
    const uint64_t n = static_cast<uint64_t>(w) * h;
    const uint64_t len = src_len < info->frame_size ? src_len : info->frame_size;

    pull_keys(s);
    filter_bpf_reload_parameter(drv, false);
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]src_len:%d decode:%p ,%d, 0x%x\n", static_cast<int>(len), src_v,
               info->frame_format & 0x7F, info->frame_format);
    const FormatRule rule = format_rule(info->frame_format, n, m);
    if (rule.mode == 0) return -1;
    if (n == 0 || n > kMaxPixels || len < rule.need || static_cast<uint64_t>(dst_len) < 2 * n || !dst) {
        if ((info->frame_format & 0x7F) == 16)
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]wrong data len: src=%d, dst=%d, frame_size=%d, meta_size=%d\n",
                       static_cast<int>(len), static_cast<int>(dst_len), static_cast<int>(2 * n), static_cast<int>(m));
        else
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]wrong data len: src=%d, dst=%d\n", static_cast<int>(len),
                       static_cast<int>(dst_len));
        return -1;
    }
    if ((info->frame_format & 0x7F) == 15) ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]HDR frame received\n");
    Settings st;
    {
        zq_locker g(&s->calc_lock);
        st = snapshot(s);
    }
    if (st.sync && !sync_check(drv, st, src, len, n)) return -1;
    if (type < 0 || type > 2) return -1;
    const size_t nn = static_cast<size_t>(n);
    const int result = static_cast<int>(2 * n);

    zq_locker dg(&s->decode_lock);
    if (type == ZQ_FRAME_FMT_GRAY) {
        if (s->amp_cache && s->amp_cache_len >= 4 * n && s->amp_hash == info_hash(info)) {
            for (size_t i = 0; i < nn; i++) dst[i] = fast_sqrt(s->amp_cache[i]);
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]use confid hash to calc gray ...\n");
            return result;
        }
        const uint32_t f = info->frame_format & 0x7F;
        const int variant = (f == 16 || f == 17) ? 2 : 0;
        return imx_calc_gray(drv, dst, src, static_cast<size_t>(len), m, w, h, 4, variant) ? result : -1;
    }

    s->amp_hash = 0xFFFFFFFFu;
    if (!s->amp_cache || s->amp_cache_len < 4 * n) {
        free_cache(s);
        s->amp_cache = static_cast<int32_t *>(::operator new (4 * nn, std::align_val_t{1024}, std::nothrow));
        if (!s->amp_cache) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]malloc failed\n");
            return -1;
        }
        s->amp_cache_len = static_cast<uint32_t>(4 * n);
    }
    int computed;
    if (type == ZQ_FRAME_FMT_RAW_DIST) {
        zq_locker g(&s->calc_lock);
        computed = imx_calc_dist_calib_none(drv, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h, rule.mode);
        return computed ? result : -1;
    }

    if (s->chain_len < nn) {
        free(s->chain_buf);
        s->chain_buf = static_cast<uint16_t *>(malloc(2 * nn));
        s->chain_len = s->chain_buf ? nn : 0;
        if (!s->chain_buf) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]malloc failed\n");
            return -1;
        }
    }
    {
        zq_locker g(&s->calc_lock);
        const bool mounted = imx_calc_is_mounted(drv);
        // Per-pixel tables only for frames of the window they were binned to.
        if (s->f_en_pixel_calib && mounted && w == s->width && h == s->height)
            computed = imx_calc_dist_calib_drnu(drv, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h,
                                                rule.mode);
        else if (mounted)
            computed = imx_calc_dist_calib_simple_sincor(drv, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h,
                                                         rule.mode);
        else
            computed = imx_calc_dist_calib_none(drv, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h,
                                                rule.mode);
    }
    if (!computed) return -1;
    s->amp_hash = info_hash(info);

    // The chain: each stage writes the other image from the newest one.
    uint16_t *r = dst, *wr = s->chain_buf;
    const bool small = w < 2 || h < 2;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    if (st.median && !small) {
        zq_median2d_u16(wr, r, iw, ih, 3);
        std::swap(r, wr);
    }
    if (st.bpf) {
        int ran;
        {
            zq_locker g(&s->bpf_lock);
            ran = zq_bpf2d_iir(&s->bpf, wr, r, iw, ih);
        }
        if (ran >= 0) std::swap(r, wr);
    }
    if (st.fly && !small) {
        zq_flypix_u16_k5(wr, r, iw, ih, 32 - static_cast<int>(st.fly_th < 31 ? st.fly_th : 31));
        std::swap(r, wr);
    }
    feature_minamp_filter(s, st, r, nn);
    if (st.fill && !small && zq_fhole_u16_k3(wr, r, iw, ih, 0) == 0) std::swap(r, wr);
    blank_without_amplitude(r, s->amp_cache, nn);
    if (r != dst) memcpy(dst, r, 2 * nn);
    return result;
}

// ---- filter switch ------------------------------------------------------------------------

namespace {

bool set_intg(zelox_dev_t *dev, uint16_t us, uint16_t param) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_INTG_TIME;
    it.param_val.intg.intg_us = us;
    it.param_val.intg.intg_us_param = param;
    return zelox_param_batch_set(dev, &it, 1);
}

bool set_hdr_intg(zelox_dev_t *dev, uint16_t us) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_HDR_INTG_TIME;
    it.param_val.intg_hdr.intg_3dhdr = us;
    return zelox_param_batch_set(dev, &it, 1);
}

void push_keys(imx_priv_t *s) {
    zq_locker g(&s->calc_lock);
    zqtele_sync(s->tele, 1);
}

// The argument union read through a copy (only the member an id uses).
zelox_filter_args_u args_of(const zelox_filter_args_u *a) {
    zelox_filter_args_u v;
    memset(&v, 0, sizeof v);
    if (a) memcpy(&v, a, sizeof v);
    return v;
}

} // namespace

bool imx_filter_enable(zelox_drv_t *drv, zelox_filter_id_e id, zelox_filter_args_u *args_in) {
    static constexpr const char *kOnTag = "imx_filter_enable";
    imx_priv_t *s = priv_of(drv);
    if (!s) return false;
    const zelox_filter_args_u args = args_of(args_in);
    bool r = true;
    switch (static_cast<int>(id)) {
    case ZELOX_FILTER_ID_LEN_CALIB: {
        zelox_lens_calib_cfg_t cfg{1, 1, 0};
        zelox_lens_calib_config_set(drv->dev, &cfg);
        break;
    }
    case ZELOX_FILTER_ID_PIXEL_CALIB: {
        zq_locker g(&s->calc_lock);
        if (!imx_calc_is_mounted(drv)) return false;
        s->f_en_pixel_calib = 1;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kOnTag, "[%s]pix calib enabled\n");
        break;
    }
    case ZELOX_FILTER_ID_DEPTH_FILTER: {
        bool reload = false;
        {
            zq_locker g(&s->calc_lock);
            s->depth_filter_mode = args.depth_filter_mode;
            s->f_en_median = 1;
            s->f_en_hysteresis = 0;
            s->f_en_bpf2d_iir = 1;
            s->f_en_fill_hole = 1;
            if (args.depth_filter_mode == 240) {
                const uint8_t st = args.depth_filter_strength;
                s->f_param_bpf_range_min = 0;
                s->f_param_bpf_range_max = 1024;
                s->f_param_bpf_sigma_spatial = static_cast<float>(st) / 1000.0f;
                if (st <= 49) {
                    s->f_param_bpf_sigma_range = 0.05f;
                    s->f_en_median = 0;
                } else {
                    s->f_param_bpf_sigma_range = static_cast<float>((st - 50) / 250.0 + 0.05);
                    if (st == 50) s->f_en_median = 0;
                }
                reload = true;
            }
        }
        if (reload) filter_bpf_reload_parameter(drv, false);
        break;
    }
    case ZELOX_FILTER_ID_AMP: {
        zq_locker g(&s->calc_lock);
        s->f_en_min_amp = 1;
        s->f_param_min_amp = args.min_amp;
        break;
    }
    case ZELOX_FILTER_ID_AUTO_INTG: {
        {
            zq_locker g(&s->calc_lock);
            if (s->f_en_auto_intg) return true;
        }
        fputs("\n\nenable auto intg\n", stdout);
        // The switch follows the camera: it is on once the camera took the
        // command, so a failed write can be retried.
        if (!set_intg(drv->dev, 0xFFFF, args.sat_ratio)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kOnTag, "[%s]enable AUTO_INTG failed\n");
            return false;
        }
        zq_locker g(&s->calc_lock);
        s->f_en_auto_intg = 1;
        s->f_en_hdr = 0;
        break;
    }
    case ZELOX_FILTER_ID_SYNC_DELAY: {
        zq_locker g(&s->calc_lock);
        s->f_en_sync_delay = 1;
        s->f_param_sync_delay = args.sync_delay;
        break;
    }
    case ZELOX_FILTER_ID_TEMP_MONITOR: {
        zq_locker g(&s->calc_lock);
        s->f_en_temp_monitor = 1;
        break;
    }
    case ZELOX_FILTER_ID_HDR: {
        zelox_param_item_t it[2];
        memset(it, 0, sizeof it);
        it[0].param_id = PARAM_INTG_TIME;
        it[0].param_val.intg.intg_us = args.intg.intg_3d;
        it[1].param_id = PARAM_HDR_INTG_TIME;
        it[1].param_val.intg_hdr.intg_3dhdr = args.intg.intg_3dhdr;
        if (!zelox_param_batch_set(drv->dev, it, 2)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kOnTag, "[%s]enable HDR failed\n");
            return false;
        }
        zq_locker g(&s->calc_lock);
        s->f_en_hdr = 1;
        break;
    }
    case ZELOX_FILTER_ID_OFFSET: {
        zq_locker g(&s->calc_lock);
        const int old_x1000 = static_cast<int>(zq_trunc_i64(1000.0f * s->f_param_scale));
        const bool same = args.offset_mm == s->f_param_offset_mm && args.scale_x1000 == old_x1000;
        // Equal values switch the offset back on after a disable; only
        // with the switch on (or values that change nothing) is there
        // nothing to do.
        if (!same || (!s->f_en_offset && !(args.offset_mm == 0 && args.scale_x1000 == 1000))) {
            const float scale = args.scale_x1000 == 0 ? 1.0f : static_cast<float>(args.scale_x1000 / 1000.0);
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kOnTag, "[%s]scale/offset_mm: %.3f/%d -> %.3f/%d\n",
                       static_cast<double>(s->f_param_scale), static_cast<int>(s->f_param_offset_mm),
                       static_cast<double>(scale), static_cast<int>(args.offset_mm));
            s->f_en_offset = 1;
            s->f_param_scale = scale;
            s->f_param_offset_mm = args.offset_mm;
        }
        break;
    }
    case ZELOX_FILTER_ID_FLYNOISE: {
        zq_locker g(&s->calc_lock);
        s->f_en_flyfilter = 1;
        s->f_param_flyfilter_th = args.fly_noise_threshold < 31 ? args.fly_noise_threshold : 31;
        break;
    }
    case ZELOX_FILTER_ID_TEMP_CALIB: {
        zq_locker g(&s->calc_lock);
        s->f_en_temp_calib = 1;
        break;
    }
    default: r = false; break;
    }
    push_keys(s);
    return r;
}

bool imx_filter_disable(zelox_drv_t *drv, zelox_filter_id_e id) {
    static constexpr const char *kOffTag = "imx_filter_disable";
    imx_priv_t *s = priv_of(drv);
    if (!s) return false;
    bool r = true;
    switch (static_cast<int>(id)) {
    case ZELOX_FILTER_ID_LEN_CALIB: {
        zelox_lens_calib_cfg_t cfg{0, 0, 0};
        zelox_lens_calib_config_set(drv->dev, &cfg);
        break;
    }
    case ZELOX_FILTER_ID_PIXEL_CALIB: {
        zq_locker g(&s->calc_lock);
        s->f_en_pixel_calib = 0;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kOffTag, "[%s]pix calib disabled\n");
        break;
    }
    case ZELOX_FILTER_ID_DEPTH_FILTER: {
        zq_locker g(&s->calc_lock);
        s->f_en_median = s->f_en_hysteresis = s->f_en_bpf2d_iir = s->f_en_fill_hole = 0;
        break;
    }
    case ZELOX_FILTER_ID_AMP: {
        {
            zq_locker g(&s->calc_lock);
            s->f_en_min_amp = 0;
        }
        // The mask belongs to the decode: freed under its lock, length with it.
        zq_locker d(&s->decode_lock);
        free(s->amp_mask);
        s->amp_mask = nullptr;
        s->amp_mask_len = 0;
        break;
    }
    case ZELOX_FILTER_ID_AUTO_INTG: {
        {
            zq_locker g(&s->calc_lock);
            if (!s->f_en_auto_intg) return true;
            s->f_en_auto_intg = 0;
        }
        set_intg(drv->dev, 0xFFFE, 0);
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kOffTag, "[%s]disable AUTO intg\n");
        break;
    }
    case ZELOX_FILTER_ID_SYNC_DELAY: {
        zq_locker g(&s->calc_lock);
        s->f_en_sync_delay = 0;
        break;
    }
    case ZELOX_FILTER_ID_TEMP_MONITOR: {
        zq_locker g(&s->calc_lock);
        s->f_en_temp_monitor = 0;
        break;
    }
    case ZELOX_FILTER_ID_HDR: {
        if (!set_hdr_intg(drv->dev, 0)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kOffTag, "[%s]disable HDR failed\n");
            return false;
        }
        zq_locker g(&s->calc_lock);
        s->f_en_hdr = 0;
        break;
    }
    case ZELOX_FILTER_ID_OFFSET: {
        zq_locker g(&s->calc_lock);
        s->f_en_offset = 0;
        break;
    }
    case ZELOX_FILTER_ID_SYS_CALIB: {
        zq_locker g(&s->calc_lock);
        s->f_en_sys_calib = 0;
        break;
    }
    case ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB: {
        zq_locker g(&s->calc_lock);
        s->f_en_ambient_calib = 0;
        break;
    }
    case ZELOX_FILTER_ID_FLYNOISE: {
        zq_locker g(&s->calc_lock);
        s->f_en_flyfilter = 0;
        break;
    }
    case ZELOX_FILTER_ID_TEMP_CALIB: {
        zq_locker g(&s->calc_lock);
        s->f_en_temp_calib = 0;
        break;
    }
    default: r = false; break;
    }
    push_keys(s);
    return r;
}

} // namespace zq::imx
