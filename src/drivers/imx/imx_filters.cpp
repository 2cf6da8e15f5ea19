// IMX filter switch: the filter_enable and filter_disable slots, and the
// bilateral filter they set up. The decode reads the switches through its
// settings snapshot.
#include "imx_drv.h"
#include "zq_drv_log.h"
#include "zq_internal.h"
#include "zq_tele.h"

#include <cstdio>
#include <cstring>

namespace zq::imx {

// Copies the filter parameters and window size under calc_lock and then rebuilds the filter under
// bpf_lock, so the two locks are never held together. Without force, the rebuild is skipped when
// the filter already holds these values.
void filter_bpf_reload_parameter(zelox_drv_t *drv, bool force) {
    imx_priv_t *s = priv_of(drv);
    if (!s) return;
    float ss, sr;
    uint16_t lo, hi;
    uint32_t w, h;
    {
        zq_locker g(&s->calc_lock);
        ss = s->f_param_bpf_sigma_spatial;
        sr = s->f_param_bpf_sigma_range;
        lo = s->f_param_bpf_range_min;
        hi = s->f_param_bpf_range_max;
        w = s->width;
        h = s->height;
    }
    zq_locker g(&s->bpf_lock);
    if (!force) {
        // The filter keeps its range in order and at most 4096 values wide.
        const uint32_t a = lo < hi ? lo : hi, b = lo < hi ? hi : lo;
        const float want_max = static_cast<float>(b >= a + 4096 ? a + 4095 : b);
        if (s->bpf.sigma_spatial == ss && s->bpf.sigma_range == sr && s->bpf.range_min == static_cast<float>(a) &&
            s->bpf.range_max == want_max)
            return;
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "_filter_bpf_reload_parameter", "[%s]bpf2d_iir reload: %f/%f/%u/%u\n",
               static_cast<double>(ss), static_cast<double>(sr), lo, hi);
    // The old state is released before the new one is made. A failed init is only logged, and the
    // caller is not told.
    zq_bpf2d_iir_uninit(&s->bpf);
    if (!zq_bpf2d_iir_init(&s->bpf, w, h, ss, sr, lo, hi))
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, "_filter_bpf_reload_parameter", "[%s]zq_bpf2d_iir_init failed\n");
}

namespace {

// Sends one PARAM_INTG_TIME item. The switch passes 0xFFFF with the saturation ratio to turn
// automatic integration on, and 0xFFFE to turn it off.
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

// Runs at the end of both switch functions on every path that reaches it, including unknown ids.
// Early returns skip it.
void push_keys(imx_priv_t *s) {
    zq_locker g(&s->calc_lock);
    zqtele_sync(s->tele, 1);
}

// The argument union read through a copy (only the member an id uses).
zelox_filter_args_u args_of(const zelox_filter_args_u *a) {
    zelox_filter_args_u v;
    memset(&v, 0, sizeof v);
    // With null arguments every member reads as zero. For example, AMP with null arguments sets a
    // minimum amplitude of 0.
    if (a) memcpy(&v, a, sizeof v);
    return v;
}

} // namespace

// Returns false for a null driver, an unknown id, pixel calibration with no mounted record, or a
// failed camera write. Camera writes are made with no lock held, because those calls come back
// into the hooks.
bool imx_filter_enable(zelox_drv_t *drv, zelox_filter_id_e id, zelox_filter_args_u *args_in) {
    static constexpr const char *kOnTag = "imx_filter_enable";
    imx_priv_t *s = priv_of(drv);
    if (!s) return false;
    const zelox_filter_args_u args = args_of(args_in);
    bool r = true;
    switch (static_cast<int>(id)) {
    case ZELOX_FILTER_ID_LEN_CALIB: {
        zelox_lens_calib_cfg_t cfg{1, 1, 0};
        // The result of the configuration call is not checked, so this case always returns true.
        zelox_lens_calib_config_set(drv->dev, &cfg);
        break;
    }
    case ZELOX_FILTER_ID_PIXEL_CALIB: {
        zq_locker g(&s->calc_lock);
        // Pixel calibration can only be turned on when the record is mounted for the current
        // frequencies. Otherwise the call returns false and push_keys does not run.
        if (!is_mounted(s->mount.get(), s->mod_freq)) return false;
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
            // Mode 240 derives the bilateral parameters from the strength. Strength 30 gives a
            // spatial sigma of 0.03 and a range sigma of 0.05 with the median off. Strength 50
            // gives 0.05 and 0.05, with the median also off. Strength 100 gives 0.1 and 0.25 with
            // the median on. The largest strength, 255, gives 0.255 and 0.87.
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
        // The reload runs after calc_lock is released, because it takes calc_lock and then
        // bpf_lock itself. Modes other than 240 keep the earlier bilateral parameters.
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
            // When automatic integration is already on, the call returns true without writing to
            // the camera.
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
        // Automatic integration and HDR exclude each other, so turning the first on clears the
        // second.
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
        // Both integration times go to the camera in one batch. The HDR switch is set only if the
        // batch succeeds.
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
        // The stored scale is compared as a truncated thousandth, so 1.0 gives 1000. Equal values
        // with the switch off turn it back on, unless they are 0 mm and 1000, which change
        // nothing. For example, 5 mm and 1000 after a disable switch the offset back on.
        const int old_x1000 = static_cast<int>(zq_trunc_i64(1000.0f * s->f_param_scale));
        const bool same = args.offset_mm == s->f_param_offset_mm && args.scale_x1000 == old_x1000;
        // Equal values switch the offset back on after a disable; only
        // with the switch on (or values that change nothing) is there
        // nothing to do.
        if (!same || (!s->f_en_offset && !(args.offset_mm == 0 && args.scale_x1000 == 1000))) {
            // A scale of 0 means 1.0; 1250 gives 1.25.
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
        // The threshold is capped at 31, so 40 is stored as 31.
        s->f_param_flyfilter_th = args.fly_noise_threshold < 31 ? args.fly_noise_threshold : 31;
        break;
    }
    case ZELOX_FILTER_ID_TEMP_CALIB: {
        zq_locker g(&s->calc_lock);
        s->f_en_temp_calib = 1;
        break;
    }
    // Ids such as SYS_CALIB, which this function has no case for, return false, but push_keys
    // still runs.
    default: r = false; break;
    }
    push_keys(s);
    return r;
}

// Most cases only clear a switch and keep its values. LEN_CALIB, AUTO_INTG and HDR also write to
// the camera, and AMP frees the decode's mask.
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
        // Only the four switches are cleared. The depth mode and the bilateral filter state and
        // parameters stay as they were.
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
            // The switch is cleared under the lock, and the camera is told after the lock is
            // released.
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
        // The camera's HDR time is set to 0 first. If that write fails, the switch stays on and
        // the call returns false.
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
        // The offset and scale values are kept, so a later enable with the same values turns the
        // offset back on.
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
