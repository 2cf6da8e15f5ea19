// IMX frame decoding with its filter chain.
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
#include "zq_drv_decode.h"
#include "zq_drv_frame.h"
#include "zq_drv_log.h"
#include "zq_fill_holes.h"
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

// Pulls the tuning keys into the state and keeps only usable sigmas.
void pull_keys(ImxPriv *s) {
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

// Decode mode and source bytes a format needs (0 mode: refused).
struct FormatRule {
    uint32_t mode;
    uint64_t need;
};

FormatRule format_rule(uint32_t format, uint64_t n, uint64_t m) {
    const bool bit7 = (format & 0x80) != 0;
    switch (format & 0x7F) {
    case 2: return {ZQ_MODE_FOUR_PHASE, 4 * (2 * n + m)};
    case 10: return {ZQ_MODE_ONE_PLANE, 2 * n + m};
    case 13: return {ZQ_MODE_QI, 2 * (2 * n + m)};
    case 14: return {bit7 ? ZQ_MODE_QI_DUAL7 : ZQ_MODE_QI_DUAL8, 2 * (2 * n + m)};
    case 15: return {ZQ_MODE_HDR, 2 * (2 * n + m)};
    case 16: return {ZQ_MODE_PACKED2, 2 * m + 2 * (6 * n / 4)};
    case 17: return {bit7 ? ZQ_MODE_DUAL7 : ZQ_MODE_DUAL8, 4 * (6 * n / 4 + m)};
    default: return {0, 0};
    }
}

// Illumination synchronisation: four planes of n little-endian samples from
// the start of the frame; pair sums P0 + P2 and P1 + P3 (12 bits each) in
// 4017..4175 for more than 60 % of the pixels. A frame that does not hold
// the four planes fails. True: decode the frame.
bool sync_check(zelox_drv_t *drv, const FrameSettings &st, const uint8_t *src, uint64_t len, uint64_t n) {
    ImxPriv *s = priv_of(drv);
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

void free_cache(ImxPriv *s) {
    if (s->amp_cache) ::operator delete (s->amp_cache, std::align_val_t{1024});
    s->amp_cache = nullptr;
    s->amp_cache_len = 0;
}

// The minimum-amplitude filter, in place on r (decode_lock held).
void feature_minamp_filter(ImxPriv *s, const FrameSettings &st, uint16_t *r, size_t n) {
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

// What a worker's refusal means for the frame.
DecodeWhy why_of(Why w) {
    switch (w) {
    case Why::Ok: return DecodeWhy::ok;
    case Why::Size: return DecodeWhy::size;
    case Why::Short: return DecodeWhy::short_frame;
    case Why::QiMode:
    case Why::Unsupported: return DecodeWhy::format;
    case Why::NoRange: return DecodeWhy::no_range;
    case Why::NoTable: return DecodeWhy::no_table;
    }
    return DecodeWhy::not_computed;
}

// One frame: the view, the settings (with the decode's own reference to the
// mounted calibration) in, the image in dst and the reason out. No driver
// lock is held but decode_lock around the decode's own state (and
// bpf_lock around the bilateral filter).
DecodeWhy decode_frame(zelox_drv_t *drv, ImxPriv *s, const FrameView &fv, const FrameSettings &st, int type,
                       uint16_t *dst, uint32_t dst_len) {
    const uint8_t *src = fv.src;
    const zelox_frame_info_t *info = &fv.info;
    const uint32_t w = info->width, h = info->height, m = info->meta_size;
    const uint64_t n = static_cast<uint64_t>(w) * h;
    const uint64_t len = fv.len;
    const FormatRule rule = format_rule(info->frame_format, n, m);
    if (rule.mode == 0) return DecodeWhy::format;
    if (n == 0 || n > kMaxPixels || len < rule.need || static_cast<uint64_t>(dst_len) < 2 * n || !dst)
        return DecodeWhy::short_frame;
    if ((info->frame_format & 0x7F) == 15) ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]HDR frame received\n");
    if (st.sync && !sync_check(drv, st, src, len, n)) return DecodeWhy::out_of_sync;
    if (type < 0 || type > 2) return DecodeWhy::format;
    const size_t nn = static_cast<size_t>(n);

    zq_locker dg(&s->decode_lock);
    if (type == ZQ_FRAME_FMT_GRAY) {
        if (s->amp_cache && s->amp_cache_len >= 4 * n && s->amp_hash == zq::frame_info_hash(*info)) {
            for (size_t i = 0; i < nn; i++) dst[i] = fast_sqrt(s->amp_cache[i]);
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]use confid hash to calc gray ...\n");
            return DecodeWhy::ok;
        }
        const uint32_t f = info->frame_format & 0x7F;
        const int variant = (f == 16 || f == 17) ? 2 : 0;
        return why_of(imx_calc_gray(dst, src, static_cast<size_t>(len), m, w, h, 4, variant));
    }

    s->amp_hash = 0xFFFFFFFFu;
    if (!s->amp_cache || s->amp_cache_len < 4 * n) {
        free_cache(s);
        s->amp_cache = static_cast<int32_t *>(::operator new (4 * nn, std::align_val_t{1024}, std::nothrow));
        if (!s->amp_cache) return DecodeWhy::no_memory;
        s->amp_cache_len = static_cast<uint32_t>(4 * n);
    }
    if (type == ZQ_FRAME_FMT_RAW_DIST)
        return why_of(
            imx_calc_dist_calib_none(st, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h, rule.mode));

    if (s->chain_len < nn) {
        free(s->chain_buf);
        s->chain_buf = static_cast<uint16_t *>(malloc(2 * nn));
        s->chain_len = s->chain_buf ? nn : 0;
        if (!s->chain_buf) return DecodeWhy::no_memory;
    }
    Why computed;
    // Per-pixel tables only for frames of the window they were binned to.
    if (st.pixel_calib && st.mounted && w == st.width && h == st.height)
        computed = imx_calc_dist_calib_drnu(st, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h, rule.mode);
    else if (st.mounted)
        computed = imx_calc_dist_calib_simple_sincor(st, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h,
                                                     rule.mode);
    else
        computed = imx_calc_dist_calib_none(st, dst, s->amp_cache, src, static_cast<size_t>(len), m, w, h, rule.mode);
    if (computed != Why::Ok) return why_of(computed);
    s->amp_hash = zq::frame_info_hash(*info);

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
    if (st.fill && !small) {
        fill_holes_k3_blank(wr, r, s->amp_cache, w, h);
        std::swap(r, wr);
    } else {
        blank_without_amplitude(r, s->amp_cache, nn);
    }
    if (r != dst) memcpy(dst, r, 2 * nn);
    return DecodeWhy::ok;
}

} // namespace

int imx_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_len, int type, const void *src_v, uint32_t src_len,
                     zelox_frame_info_t *info) {
    ImxPriv *s = priv_of(drv);
    if (!s || !info || !src_v) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]frame not decoded: %s\n", decode_why_text(DecodeWhy::no_args));
        return -1;
    }
    const FrameView fv = frame_view(src_v, src_len, *info);
    pull_keys(s);
    filter_bpf_reload_parameter(drv, false);
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]src_len:%d decode:%p ,%d, 0x%x\n", static_cast<int>(fv.len), src_v,
               info->frame_format & 0x7F, info->frame_format);
    const FrameSettings st = take_settings(s);
    const DecodeWhy why = decode_frame(drv, s, fv, st, type, dst, dst_len);
    const zelox_frame_info_t &fi = fv.info;
    const uint64_t n = static_cast<uint64_t>(fi.width) * fi.height;
    switch (why) {
    case DecodeWhy::ok: return static_cast<int>(2 * n);
    case DecodeWhy::short_frame:
        if ((fi.frame_format & 0x7F) == 16)
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]wrong data len: src=%d, dst=%d, frame_size=%d, meta_size=%d\n",
                       static_cast<int>(fv.len), static_cast<int>(dst_len), static_cast<int>(2 * n),
                       static_cast<int>(fi.meta_size));
        else
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]wrong data len: src=%d, dst=%d\n", static_cast<int>(fv.len),
                       static_cast<int>(dst_len));
        return -1;
    default: log_decode_why(kTag, why, fv); return -1;
    }
}

} // namespace zq::imx
