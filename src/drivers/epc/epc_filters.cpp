// EPC filter switch: the filter_enable and filter_disable slots, and the
// state of the filters they set up (bilateral filter, minimum-amplitude
// mask). The decode reads the switches through its settings snapshot.
#include "epc_priv.h"

#include "zq_drv_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zq::epc {

namespace {

// Tag that the rebuild's log lines carry, whether the rebuild is called by the depth-filter switch
// or from elsewhere.
constexpr const char *kBpfTag = "_filter_bpf_reload_parameter";

} // namespace

// Takes cache_lock because the decode keeps the mask under that lock. Pointer and length are
// cleared together, so no holder of that lock sees a length without a buffer.
void minamp_mask_free(epc_priv_t *s) {
    zq_locker lk(&s->cache_lock);
    free(s->amp_mask);
    s->amp_mask = nullptr;
    s->amp_mask_len = 0;
}

// Runs under bpf_lock, the lock the decode's bilateral filter is used under. The width and height
// are read once, so the build and the recorded size always agree. With force false, it returns
// early only when a build succeeded and every parameter and the size match what bpf was built
// with.
void filter_bpf_reload_parameter(epc_priv_t *s, bool force) {
    zq_locker lk(&s->bpf_lock);
    const uint32_t w = s->width.load(), h = s->height.load();
    if (!force && s->bpf_built && s->bpf_built_sigma_spatial == s->f_param_bpf_sigma_spatial &&
        s->bpf_built_sigma_range == s->f_param_bpf_sigma_range && s->bpf_built_range_min == s->f_param_bpf_range_min &&
        s->bpf_built_range_max == s->f_param_bpf_range_max && s->bpf_built_w == w && s->bpf_built_h == h)
        return;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kBpfTag, "[%s]bpf2d_iir reload: %f/%f/%u/%u\n", s->f_param_bpf_sigma_spatial,
               s->f_param_bpf_sigma_range, static_cast<unsigned>(s->f_param_bpf_range_min),
               static_cast<unsigned>(s->f_param_bpf_range_max));
    // Frees the old state and zeroes it before the new build, so a failed init leaves a zeroed
    // filter and not pointers to freed memory.
    zq_bpf2d_iir_uninit(&s->bpf);
    s->bpf = zq_bpf2d_iir_t{};
    // Counts as built only when init returns 1.
    s->bpf_built = zq_bpf2d_iir_init(&s->bpf, w, h, s->f_param_bpf_sigma_spatial, s->f_param_bpf_sigma_range,
                                     s->f_param_bpf_range_min, s->f_param_bpf_range_max) == 1;
    if (!s->bpf_built) ZQ_DRV_LOG(LOG_LEVEL_ERROR, kBpfTag, "[%s]zq_bpf2d_iir_init failed\n");
    // The built-with values are recorded even when init failed. The early return also needs
    // bpf_built, so a failed build is retried on every later call until one succeeds.
    s->bpf_built_sigma_spatial = s->f_param_bpf_sigma_spatial;
    s->bpf_built_sigma_range = s->f_param_bpf_sigma_range;
    s->bpf_built_range_min = s->f_param_bpf_range_min;
    s->bpf_built_range_max = s->f_param_bpf_range_max;
    s->bpf_built_w = w;
    s->bpf_built_h = h;
}

// The args are copied into a zeroed local union, so NULL args read as all zero. A NULL AMP enable,
// for example, sets a minimum amplitude of 0. Returns true when the filter was switched on, with
// the pixel-calibration exception below.
bool epc_filter_enable(zelox_drv_t *drv, zelox_filter_id_e id, zelox_filter_args_u *args_in) {
    epc_priv_t *s = priv_of(drv);
    if (!s) return false;
    constexpr const char *tag = "epc_filter_enable";
    zelox_filter_args_u a;
    memset(&a, 0, sizeof(a));
    if (args_in) memcpy(&a, args_in, sizeof(a));
    switch (static_cast<int>(id)) {
    case ZELOX_FILTER_ID_LEN_CALIB: {
        // Hands the switch to the library's lens-calibration configuration. Its result is not
        // checked, so this case always reports true.
        zelox_lens_calib_cfg_t c{1, 1, 0};
        zelox_lens_calib_config_set(drv->dev, &c);
        return true;
    }
    case ZELOX_FILTER_ID_PIXEL_CALIB: {
        // The switch is set before the check, so it stays on even when false is returned. False
        // means no record is mounted for the driver's region and frequency, or sport mode is on
        // with a non-zero mode. The mount, region and frequency are read under calc_lock, which
        // guards them, and the lock is released before logging.
        s->f_en_pixel_calib = 1;
        bool mounted;
        {
            zq_locker lk(&s->calc_lock);
            mounted = epc_calc_is_mounted(s);
        }
        if (!mounted || (s->f_sport_mode.load() && s->sport_mode.load() != 0)) return false;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]pix calib enabled\n");
        return true;
    }
    case ZELOX_FILTER_ID_DEPTH_FILTER: {
        uint8_t mode, strength;
        // Mode and strength are the first two bytes of the args. Only mode 240 sets new
        // parameters: sigma_spatial is strength / 1000, so strength 20 gives 0.02. Other modes
        // switch the filter on with the stored parameters.
        memcpy(&mode, reinterpret_cast<const uint8_t *>(&a), 1);
        memcpy(&strength, reinterpret_cast<const uint8_t *>(&a) + 1, 1);
        s->f_en_depth_filter = 1;
        s->f_en_bpf2d_iir = 1;
        if (mode == 240) {
            {
                // The parameters are written under bpf_lock, and the lock is released before the
                // rebuild, which takes bpf_lock itself.
                zq_locker lk(&s->bpf_lock);
                s->f_param_bpf_sigma_spatial = static_cast<float>(strength / 1000.0);
                s->f_param_bpf_sigma_range = 0.05f;
                s->f_param_bpf_range_min = 0;
                s->f_param_bpf_range_max = 4096;
            }
            filter_bpf_reload_parameter(s, false);
        }
        return true;
    }
    case ZELOX_FILTER_ID_AMP:
        s->f_param_min_amp = a.min_amp;
        s->f_en_min_amp = 1;
        return true;
    case ZELOX_FILTER_ID_AUTO_INTG:
        s->f_param_auto_intg_target = a.sat_ratio;
        s->f_en_auto_intg = 1;
        return true;
    case ZELOX_FILTER_ID_SYNC_DELAY:
        s->f_param_sync_delay = a.sync_delay;
        s->f_en_sync_delay = 1;
        return true;
    case ZELOX_FILTER_ID_TEMP_MONITOR: s->f_en_temp_monitor = 1; return true;
    case ZELOX_FILTER_ID_HDR: {
        // Both integration times go to the camera in one batch, and no driver lock is held,
        // because a set re-enters the update hooks. The driver's HDR state changes only after the
        // camera accepted the set.
        zelox_param_item_t it[2] = {param_item(PARAM_INTG_TIME, sizeof(zelox_param_val_u_intg)),
                                    param_item(PARAM_HDR_INTG_TIME, sizeof(zelox_param_val_u_intg_hdr))};
        it[0].param_val.intg.intg_us = a.intg.intg_3d;
        it[1].param_val.intg_hdr.intg_3dhdr = a.intg.intg_3dhdr;
        if (!zelox_param_batch_set(drv->dev, it, 2)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]enable HDR failed\n");
            return false;
        }
        s->f_en_hdr = 1;
        s->f_param_hdr_intg = a.intg.intg_3d;
        return true;
    }
    case ZELOX_FILTER_ID_OFFSET: {
        int16_t off;
        // The offset is taken from the first two bytes of the args as int16 and widened into the
        // int32 atomic. It is logged only when it changes.
        memcpy(&off, &a, sizeof(off));
        if (off != s->f_param_offset_mm.load())
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]offset_mm: %d -> %d\n", static_cast<int>(s->f_param_offset_mm.load()),
                       static_cast<int>(off));
        s->f_param_offset_mm = off;
        s->f_en_offset = 1;
        return true;
    }
    case ZELOX_FILTER_ID_SPORT_MODE: {
        const uint8_t m = a.sport_mode;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]Enable sport mode: %d\n", static_cast<int>(m));
        // Maps sport modes 0, 1 and 2 to frame formats 1, 4 and 2. A mode above 2 is rejected
        // before the table is indexed.
        static const uint32_t kFmt[3] = {1, 4, 2};
        if (m > 2) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]wrong SPORT MODE: %d\n", static_cast<int>(m));
            return false;
        }
        zelox_param_item_t it = param_item(PARAM_FRAME_FORMAT, sizeof(zelox_param_val_u_frame_format));
        it.param_val.frame_format.format = kFmt[m];
        if (!zelox_param_batch_set(drv->dev, &it, 1)) {
            if (m == 0)
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]enable SPORT MODE 0 failed\n");
            else
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]enable SPORT MODE 1 failed\n");
            return false;
        }
        // Sport state changes only after the camera accepted the frame format.
        s->f_sport_mode = 1;
        s->sport_mode = m;
        return true;
    }
    case ZELOX_FILTER_ID_SYS_CALIB:
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]Enable sys calib\n");
        // read_sys_calib stores the gain and offset only when the camera marks them valid. On
        // false, the switch keeps its previous value.
        if (!read_sys_calib(drv, s)) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]Sys calib param not valid\n");
            return false;
        }
        s->f_en_sys_calib = 1;
        return true;
    case ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB: {
        {
            // The ambient pointer is guarded by calc_lock, and the image is made only once and
            // kept across later enables. Its size is 2 bytes per 16-bit value per pixel: 160 x 60
            // x 2 = 19200 for variant 4, and 320 x 240 x 2 = 153600 otherwise.
            zq_locker lk(&s->calc_lock);
            if (!s->ambient) {
                s->ambient = zero_ambient(s->variant.load() == 4 ? 19200 : 153600);
                if (!s->ambient) {
                    ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]malloc failed\n");
                    return false;
                }
            }
        }
        // A k of 0 is stored as 1.
        s->f_param_ambient_k = a.k_ambient_light ? a.k_ambient_light : 1;
        s->f_en_ambient_calib = 1;
        return true;
    }
    case ZELOX_FILTER_ID_FLYNOISE:
        // The threshold is capped at 31, so 40 is stored as 31.
        s->f_param_flyfilter_th = std::min<uint32_t>(a.fly_noise_threshold, 31);
        s->f_en_flyfilter = 1;
        return true;
    case ZELOX_FILTER_ID_TEMP_CALIB: s->f_en_temp_calib = 1; return true;
    default: return false;
    }
}

// Mostly clears switches and keeps the stored parameters for a later enable. Only the
// auto-integration target and the HDR integration time are zeroed.
bool epc_filter_disable(zelox_drv_t *drv, zelox_filter_id_e id) {
    epc_priv_t *s = priv_of(drv);
    if (!s) return false;
    constexpr const char *tag = "epc_filter_disable";
    switch (static_cast<int>(id)) {
    case ZELOX_FILTER_ID_LEN_CALIB: {
        zelox_lens_calib_cfg_t c{0, 0, 0};
        zelox_lens_calib_config_set(drv->dev, &c);
        return true;
    }
    case ZELOX_FILTER_ID_PIXEL_CALIB:
        s->f_en_pixel_calib = 0;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]pix calib disabled\n");
        return true;
    case ZELOX_FILTER_ID_DEPTH_FILTER:
        s->f_en_depth_filter = 0;
        s->f_en_bpf2d_iir = 0;
        return true;
    case ZELOX_FILTER_ID_AMP:
        s->f_en_min_amp = 0;
        // The switch is cleared first, then the mask is freed under cache_lock.
        minamp_mask_free(s);
        return true;
    case ZELOX_FILTER_ID_AUTO_INTG:
        s->f_en_auto_intg = 0;
        s->f_param_auto_intg_target = 0;
        return true;
    case ZELOX_FILTER_ID_SYNC_DELAY: s->f_en_sync_delay = 0; return true;
    case ZELOX_FILTER_ID_TEMP_MONITOR: s->f_en_temp_monitor = 0; return true;
    case ZELOX_FILTER_ID_HDR: {
        // Sends the HDR integration time with its empty value. HDR stays on if the camera refuses.
        zelox_param_item_t it = param_item(PARAM_HDR_INTG_TIME, sizeof(zelox_param_val_u_intg_hdr));
        if (!zelox_param_batch_set(drv->dev, &it, 1)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]disable HDR failed\n");
            return false;
        }
        s->f_en_hdr = 0;
        s->f_param_hdr_intg = 0;
        return true;
    }
    case ZELOX_FILTER_ID_OFFSET: s->f_en_offset = 0; return true;
    case ZELOX_FILTER_ID_SPORT_MODE: {
        zelox_param_item_t it = param_item(PARAM_FRAME_FORMAT, sizeof(zelox_param_val_u_frame_format));
        // Sends frame format 2, the format of sport mode 2. Only f_sport_mode is cleared;
        // sport_mode keeps the last mode.
        it.param_val.frame_format.format = 2;
        if (!zelox_param_batch_set(drv->dev, &it, 1)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]disable sport mode failed\n");
            return false;
        }
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]Disable sport mode\n");
        s->f_sport_mode = 0;
        return true;
    }
    case ZELOX_FILTER_ID_SYS_CALIB: s->f_en_sys_calib = 0; return true;
    case ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB: s->f_en_ambient_calib = 0; return true;
    case ZELOX_FILTER_ID_FLYNOISE: s->f_en_flyfilter = 0; return true;
    case ZELOX_FILTER_ID_TEMP_CALIB: s->f_en_temp_calib = 0; return true;
    default: return false;
    }
}

} // namespace zq::epc
