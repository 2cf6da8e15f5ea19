// EPC mount: the calibration result of one frequency binned into the
// driver's region, as an immutable record (see epc_drv.h for how it is
// swapped in and read).
#include "epc_drv.h"

#include "zq_drv_log.h"

#include <atomic>
#include <cstring>
#include <new>

namespace zq::epc {

namespace {

constexpr const char *kMountTag = "epc_calc_mount_calib";

float mhz(uint32_t f) { return static_cast<float>(f) / 1.0e6f; }

// Byte size of a lens record: 225 fixed bytes plus 4 per gradient and reflect entry. For example,
// 3 gradients and 2 reflects give 245. keep_lens compares records over exactly this many bytes.
size_t lens_record_size(const zelox_param_len_bin_t *l) {
    const uint32_t ng = l->n_grad, nr = l->n_reflect;
    return 225 + 4 * (static_cast<size_t>(ng) + nr);
}

// Atomic, so a test can set the hook while another thread builds a mount.
std::atomic<mount_hook_fn> g_mount_hook{nullptr};

// A region is empty only when all five fields are zero.
bool roi_empty(const zelox_param_roi_t &roi) {
    return roi.binning == 0 && roi.srow == 0 && roi.erow == 0 && roi.scol == 0 && roi.ecol == 0;
}

} // namespace

// Starts with a scale of 1000 um, the same gain a reset installs.
Mount::Mount() { drnu.model.scale_um = 1000; }

// Frees the result's table and any lens record still in it. build_mount moves the lens out first,
// so the shared pointer is its only owner.
Mount::~Mount() { calib_drnu_result_free(&drnu); }

void set_mount_hook_for_tests(mount_hook_fn fn) { g_mount_hook.store(fn); }

// Lens records are deduplicated by byte comparison. A record adopts the equal lens already kept,
// so equal lenses share one object. A new lens is added to s->lenses, where it lives until uninit.
void keep_lens(EpcPriv *s, Mount &m) {
    if (!m.lens) return;
    const size_t n = lens_record_size(m.lens.get());
    for (const auto &k : s->lenses) {
        if (lens_record_size(k.get()) == n && memcmp(k.get(), m.lens.get(), n) == 0) {
            m.lens = k;
            return;
        }
    }
    try {
        s->lenses.push_back(m.lens);
    } catch (const std::bad_alloc &) {
        // Nowhere to keep it: a getter may still read it after the record
        // is gone, so it stays allocated (lost) rather than freed under it.
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kMountTag, "[%s]malloc failed\n");
        (void)new (std::nothrow) std::shared_ptr<zelox_param_len_bin_t>(m.lens);
    }
}

std::shared_ptr<Mount> build_mount(zelox_param_file_t *pf, const char *path, uint32_t freq,
                                   const zelox_param_roi_t &roi_in) {
    // The test hook runs first, before any allocation or file walk.
    if (mount_hook_fn hook = g_mount_hook.load()) hook();
    std::shared_ptr<Mount> m;
    try {
        m = std::make_shared<Mount>();
    } catch (const std::bad_alloc &) {
        // An allocation failure ends the process here, so build_mount never returns NULL.
        zq_die_nomem("build_mount", -3);
    }
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kMountTag, "[%s]Mount\n");
    zelox_param_roi_t roi = roi_in;
    DrnuResult &r = m->drnu;
    // n is the capacity of m->freqs going in and the count of frequencies coming out.
    int32_t n = static_cast<int32_t>(ZQ_CALIB_FREQ_MAX);
    int ret = pf && pf->opened ? calib_load_file(pf, path, freq, &r, m->freqs, &n) : -1;
    // freq_cnt is set whenever the walk ran. That includes -2, where the file's frequency list is
    // still known.
    if (ret != -1) m->freq_cnt = n;
    if (ret == -2) ZQ_DRV_LOG(LOG_LEVEL_WARN, kMountTag, "[%s]  * freq %u not calibrated\n", freq);
    // A calibrated frequency outside the supported range is treated as no calibration.
    if (ret > 0 && !freq_supported(static_cast<uint32_t>(ret))) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kMountTag, "[%s]  * calibrated freq %u not supported\n", static_cast<uint32_t>(ret));
        ret = -1;
    }
    if (ret >= 0) {
        // An asked frequency of 0 takes the file's first block. If that block is 12 MHz, the
        // record gets 12000000.
        if (freq == 0) freq = static_cast<uint32_t>(ret);
        if (roi_empty(roi)) {
            roi = r.roi;
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kMountTag, "[%s] -> Init driver roi to calib ROI: [%d,%d,%d,%d] binn=%d \n",
                       roi.scol, roi.srow, roi.ecol, roi.erow, roi.binning);
        }
        if (!calib_drnu_result_apply_roi(&r, &roi)) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, kMountTag, "[%s] -> Apply roi to calib data failed\n");
            ret = -1;
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kMountTag, "[%s] -> Apply roi to calib OK: [%d,%d,%d,%d] binn=%d \n", roi.scol,
                       roi.srow, roi.ecol, roi.erow, roi.binning);
        }
    }
    // Frequency, range and region are filled in on both paths. On a failed walk with freq 0, the
    // frequency stays 0, so dmax_of gives 0.
    m->mod_freq = freq;
    m->dmax_mm = dmax_of(freq);
    m->roi = roi;
    if (ret < 0) {
        calib_drnu_result_reset(&r);
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kMountTag, "[%s]No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n",
                   static_cast<int>(freq), 1000, 0);
        return m;
    }
    // Moves the lens out of the result into a shared pointer whose deleter is
    // zelox_param_len_unload. Clearing lens_bin stops the destructor's free from releasing it a
    // second time.
    if (r.lens_bin) {
        zelox_param_len_bin_t *l = r.lens_bin;
        r.lens_bin = nullptr;
        try {
            m->lens.reset(l, zelox_param_len_unload);
        } catch (const std::bad_alloc &) {
            zelox_param_len_unload(l);
            zq_die_nomem("build_mount", -3);
        }
    }
    // A file without temperature coefficients gets the built-in model.
    if (r.tcoef_cnt == 0) install_default_temp_model(r);
    ZQ_DRV_LOG(
        LOG_LEVEL_DEBUG, kMountTag,
        "[%s]Calib loaded [freq=%.1f]: DRNU: cb=%d, ib=%d, s_um/o_mm=%d/%d; TEMP[n=%d]: [%.2f,%.2f,%.2f,%.2f,%.2f]\n",
        mhz(static_cast<uint32_t>(ret)), r.info.t_cal_cb, r.info.t_cal_ib, r.model.scale_um, r.model.offset_mm,
        static_cast<int>(r.tcoef_cnt), r.tcoef_mm[0], r.tcoef_mm[1], r.tcoef_mm[2], r.tcoef_mm[3], r.tcoef_mm[4]);
    m->ok = true;
    return m;
}

bool is_mounted(const Mount *m, const zelox_param_roi_t &roi, uint32_t freq) {
    if (!m || !m->ok) return false;
    // Mounted only when the record is ok, its ROI-applied flag is set, and the non-zero frequency
    // that calib_drnu_result_match_roi returns for the region equals freq.
    const uint32_t f = calib_drnu_result_match_roi(&m->drnu, &roi);
    return f != 0 && f == freq && m->drnu.roi_applied;
}

bool epc_calc_is_mounted(const EpcPriv *s) { return is_mounted(s->mount.get(), s->roi, s->mod_freq); }

} // namespace zq::epc
