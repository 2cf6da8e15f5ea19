// Sony IMX sensor driver: state, the mounted calibration and the operations
// the driver's files share. The driver is split like every family:
//
//   imx_drv.cpp        ops table, init/uninit, calibration loading at open,
//                      update hooks, frame information, ambient frames, lens,
//                      region of interest, use cases
//   imx_calib.cpp      calibration file reader (bytes to a plain config)
//   imx_mount.cpp      the mount: fits and binned tables as an immutable record
//   imx_temp.cpp       temperature correction
//   imx_dist.cpp       phase-to-distance and gray workers (pure; vector paths
//                      in imx_dist_avx2.cpp, the grades in imx_dist_calib.cpp)
//   imx_decode.cpp     frame decode with the filter chain
//   imx_filters.cpp    filter switch
//
// Threads and locks. Every operation runs on the thread of the public call
// that causes it: frame information and ambient frames inside the fetch, the
// decode inside the frame getters (any application thread), the hooks and
// the filter switch inside the parameter and filter calls (application
// threads, and the replay backend's pump thread). Four locks:
//   mount_lock   orders the mounts of the frequency and region hooks: held
//                by a hook from its decision to mount until the record is
//                swapped in, across the file read, the fits and the
//                binning. Taken by no getter, no decode and no fetch;
//   calc_lock    the pointer to the mounted calibration, the frequencies
//                and ranges, the output size, the lens, the parameter file
//                name and the camera's calibration information, the ambient
//                buffer, and the switches and values the decode reads (it
//                takes a snapshot of them and its own reference to the
//                record under this lock). Held for a few lines: never
//                across a file read, a fit or a decode;
//   bpf_lock     the bilateral filter state;
//   decode_lock  the decode's own state: amplitude cache and its hash,
//                the minimum-amplitude mask, the synchronisation check times.
// The mounted calibration is a value (Mount): build_mount makes it from the
// parameter file (opened once per mount, and decided on as opened), the
// frequencies, the output window and the lens with no lock held but
// mount_lock, the hook swaps the shared pointer under calc_lock, and a
// decode reads its own reference unlocked; a record is never changed once
// shared. Lock order: mount_lock, then decode_lock, then
// calc_lock or bpf_lock (calc_lock and bpf_lock are never held together).
// No lock is held across a call into the public API (those calls come back
// into the hooks).
#pragma once

#include "calib_drnu.h"
#include "imx_dist.h"
#include "zelox.h"
#include "zq_drv_temp.h"
#include "zq_internal.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zq::imx {

// ---- calibration and calculation context ----------------------------------------

struct CalcCtx {
    int32_t simple_scale[2] = {1000, 1000}; // global gain x 1000 per frequency
    int32_t simple_offset[2] = {0, 0};      // global offset, mm, within (-dmax, dmax)
    float sfit_amp[2] = {0, 0};
    float sfit_omega[2] = {0, 0};
    float sfit_pha[2] = {0, 0};
    float sfit_ofs[2] = {0, 0};
    float *drnu_lut[2] = {nullptr, nullptr}; // per frequency: gain plane, offset plane (mm)
    uint32_t lut_pixels[2] = {0, 0};         // values per plane of drnu_lut (the output window)
    // Per frequency, as its DRNU block was calibrated: Tcb, Tib (0.1 degC)
    // and the frame rate (the temperature correction starts from them).
    int16_t t_cal_cb[2] = {0, 0};
    int16_t t_cal_ib[2] = {0, 0};
    uint8_t cal_fps[2] = {0, 0};
    uint8_t has_model = 0; // the DRNU block read is of type 3
    uint8_t temp_hdr[2][25] = {};
    float tcoef[2][16] = {};
    DrnuBlockInfo info; // the last DRNU block read; freq = the mounted frequency
};

constexpr uint32_t ZQ_DEFAULT_WIDTH = 640;
constexpr uint32_t ZQ_DEFAULT_HEIGHT = 480;
constexpr uint32_t ZQ_AMBIENT_BYTES = 614400;
constexpr int ZQ_USE_CASES = 3;
constexpr size_t ZQ_NAME_LEN = 256;           // parameter file path (a cut name would open another file)
constexpr size_t ZQ_IMX_CALIB_FREQ_MAX = 100; // frequencies kept from the calibration file

// ---- the mounted calibration ------------------------------------------------------------

// What a mount is built from: a copy of the driver's state taken under
// calc_lock.
struct MountInput {
    char path[ZQ_NAME_LEN] = {};
    bool file_ok = false;                                          // the parameter file was verified at open
    uint32_t mod_freq[2] = {0, 0};                                 // 0 for f0: the file's first frequency
    bool dual = false;                                             // dual-frequency operation: both frequencies
    uint16_t width = ZQ_DEFAULT_WIDTH, height = ZQ_DEFAULT_HEIGHT; // output window
    uint16_t roi_row = 0, roi_col = 0;
    bool tcoef_freq_indep = true;
    bool mirror_camera = false;  // IMX570 camera with firmware above 219
    bool have_lens = false;      // the driver holds a lens record: the file's is not taken
    bool want_freq_list = false; // the calibrated frequencies are not known yet
    zq_calib_len_param_t lens{}; // the driver's lens (type-1 radial references)
};

// The mounted calibration of one frequency or pair and output window: built
// aside by build_mount, never changed once published.
struct Mount {
    bool ok = false;               // a calibration is mounted
    uint32_t mod_freq[2] = {0, 0}; // as asked, f0 the file's first when 0 was asked and found
    uint8_t tcoef_full = 0;        // the full temperature model (Tcb and Tib)
    bool h_reverse = false;        // the file's images are mirrored left-right
    CalcCtx calc;                  // tables owned by the record
    // The file's lens block, when the driver held none: handed over by the
    // swap (freed with a record that is not swapped in).
    zelox_param_len_bin_t *lens = nullptr;
    std::vector<uint32_t> freqs; // calibrated frequencies, when asked for

    Mount() = default;
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
};
using MountRef = std::shared_ptr<const Mount>;

// The mount: a pure function of the open parameter file pf (opened from
// in.path; NULL or not open: no calibration) and the input. Reads only pf,
// which stays open. Never NULL: a failed mount is a record with ok false.
std::shared_ptr<Mount> build_mount(const MountInput &in, zelox_param_file_t *pf);
// True when the record's tables are mounted for the frequencies f.
bool is_mounted(const Mount *m, const uint32_t f[2]);
// Test hook: called at the start of every build_mount, after the file was
// opened and decided on (NULL: none).
using MountHookFn = void (*)();
void set_mount_hook_for_tests(MountHookFn fn);

// What a decode reads of the driver besides the frame: the switches and
// values, taken once per frame under calc_lock with the decode's own
// reference to the mounted record.
struct FrameSettings {
    MountRef mount;
    bool mounted = false; // the record is mounted for the driver's frequencies
    // The filter chain and the sync check.
    bool sync = false, median = false, bpf = false, fly = false, min_amp = false, hyst = false, fill = false;
    uint32_t fly_th = 0;
    uint16_t min_amp_a = 0, hyst_h = 0, sync_delay = 0;
    // The distance workers.
    uint32_t mod_freq[2] = {0, 0};
    int32_t dmax_mm = 0;
    int32_t dmax_dual[2] = {0, 0};
    uint16_t width = ZQ_DEFAULT_WIDTH, height = ZQ_DEFAULT_HEIGHT;
    bool pixel_calib = false;
    bool offset_on = false;
    float scale = 1.0f;
    int32_t offset_mm = 0;
    bool temp_calib = true;
    bool sys_calib = false;
    float sys_coeff = 1.0f, sys_offset = 0.0f;
    int16_t temp_cb = 0, temp_ib = 0;
    uint32_t fps_set = 0, intg_us = 0;
};

// ---- driver state -------------------------------------------------------------------

struct ImxPriv {
    zelox_param_len_bin_t *lens_bin = nullptr;
    // Switches and their values.
    uint8_t f_en_pixel_calib = 0;
    uint8_t f_en_min_amp = 0;
    uint8_t f_en_auto_intg = 0;
    uint8_t f_en_sync_delay = 0;
    uint8_t f_en_temp_monitor = 1;
    uint8_t f_en_hdr = 0;
    uint8_t f_en_median = 0;
    uint8_t f_en_offset = 0;
    uint8_t f_en_flyfilter = 0;
    uint8_t f_en_hysteresis = 0;
    uint8_t f_en_sys_calib = 0;
    uint8_t f_en_ambient_calib = 0;
    uint8_t f_en_bpf2d_iir = 0;
    uint8_t f_en_fill_hole = 0;
    uint8_t f_en_gaus_iir = 0;
    uint8_t dual_mode = 0;
    uint8_t f_en_temp_calib = 1;
    uint32_t f_param_flyfilter_th = 0;
    uint16_t f_param_hysteresis = 10;
    uint16_t f_param_min_amp = 0;
    uint16_t f_param_sync_delay = 0;
    int32_t f_param_offset_mm = 0;
    float f_param_scale = 1.0f;
    float sys_calib_coeff = 1.0f;
    float sys_calib_offset = 0.0f;
    uint16_t f_param_ambient_k = 200;
    // Bilateral filter.
    pthread_mutex_t bpf_lock = PTHREAD_MUTEX_INITIALIZER;
    zq_bpf2d_iir_t bpf{};
    float f_param_bpf_sigma_spatial = 0.01f;
    float f_param_bpf_sigma_range = 0.02f;
    uint16_t f_param_bpf_range_min = 0;
    uint16_t f_param_bpf_range_max = 256;
    float f_param_gaus_iir_sigma = 0.1f;
    uint8_t depth_filter_mode = 0;
    // Minimum-amplitude hysteresis mask (decode_lock).
    uint8_t *amp_mask = nullptr;
    uint32_t amp_mask_len = 0;
    // Temperatures and frame rate.
    int16_t temp_cb = 0;
    int16_t temp_ib = 0;
    bool ib_warned = false; // the wrong-Tib warning was given for the present run of frames
    zq_temp_ring temp_ring;
    int32_t temp_log_time[2] = {0, 0};
    float fps_meas = 0.0f;
    uint8_t fps_set_pending = 0;
    uint32_t fps_set = 0;
    uint32_t frame_cnt = 0;
    uint32_t fps_last_cnt = 0;
    int32_t fps_last_time[2] = {0, 0};
    uint32_t intg_us = 0;
    // Frequencies, ranges and calibration (calc_lock); mount_lock orders
    // the mounts.
    pthread_mutex_t mount_lock = PTHREAD_MUTEX_INITIALIZER;
    MountRef mount;
    int32_t dmax_mm = 0;
    uint8_t tcoef_flags[2] = {0, 0};
    uint8_t tcoef_freq_indep = 1;
    uint8_t calib_file_ok = 0;
    pthread_mutex_t calc_lock = PTHREAD_MUTEX_INITIALIZER;
    char param_name[ZQ_NAME_LEN] = {};
    // The camera's calibration information as read at open (all zero when
    // it was not read): a camera that reports a package of its own mounts
    // no file that a replayed recording left under its name.
    zelox_param_val_u_cinfo dev_cinfo{};
    // Taken from the handle at init (the hooks never read the handle, which
    // a close may have let go): the device replays a recording; it is an
    // IMX570 whose firmware mirrors the image.
    bool replay = false;
    bool mirror_camera = false;
    uint8_t mounted = 0;
    uint16_t roi_row = 0, roi_col = 0;
    uint16_t width = ZQ_DEFAULT_WIDTH, height = ZQ_DEFAULT_HEIGHT;
    uint32_t mod_freq[2] = {0, 0};
    int32_t dmax_dual[2] = {0, 0};
    // Amplitude cache of the last distance decode (decode_lock).
    uint32_t amp_hash = 0xFFFFFFFFu;
    int32_t *amp_cache = nullptr; // 1024-byte aligned
    uint32_t amp_cache_len = 0;   // bytes
    // Second image of the filter chain, kept for the next frame (decode_lock).
    uint16_t *chain_buf = nullptr;
    size_t chain_len = 0; // pixels
    // Ambient light (calc_lock).
    int16_t *ambient_buf = nullptr;
    uint32_t ambient_len = 0;
    // Lens.
    zq_calib_len_param_t dev_lens{};
    uint8_t dev_lens_ok = 0;
    uint8_t lens_file_ok = 0;
    zq_calib_len_param_t lens{}; // this device's IMX lens (defaults, then files)
    void *tele = nullptr;
    uint8_t calib_freq_cnt = 0;
    uint32_t calib_freqs[ZQ_IMX_CALIB_FREQ_MAX] = {};
    int32_t saved_fmt = -1;
    int32_t use_case = 0;
    uint8_t h_reverse = 0;
    // This device's use-case table (marks set by use_case_list).
    zelox_use_case_info_t use_cases[ZQ_USE_CASES] = {};
    // Synchronisation check (decode_lock): seconds of the last check and of
    // the last PARAM_SYNC_DELAY write.
    int32_t sync_check_sec = 0;
    int32_t sync_delay_sec = 0;
    uint8_t sync_delay_written = 0;
    pthread_mutex_t decode_lock = PTHREAD_MUTEX_INITIALIZER;
};

inline ImxPriv *priv_of(zelox_drv_t *drv) { return drv ? static_cast<ImxPriv *>(drv->priv) : nullptr; }

// Range of a frequency as the driver keeps it: the f32 quotient of
// 149896216576 / f, truncated; 0 for 0 and for frequencies so low that the
// range would not fit an int.
int32_t range_of(uint32_t freq);

// ---- imx_drv.cpp --------------------------------------------------------------------

// The driver's clock (zq_gettimeofday unless a test replaced it).
void clock_now(zq_timeval_t *tv);

// Lifecycle (slots init and uninit of imx_drv_ops).
bool imx_init(zelox_drv_t *drv, zelox_dev_t *dev);
void imx_uninit(zelox_drv_t *drv);

void imx_event_freq_change(zelox_drv_t *drv, uint32_t f0, uint32_t f1);
bool imx_lens_param_get(zelox_drv_t *drv, zq_calib_len_param_t *out, uint32_t w, uint32_t h);
void filter_bpf_reload_parameter(zelox_drv_t *drv, bool force);

// The decode state of the driver now: settings_locked with calc_lock
// held by the caller, take_settings taking it.
FrameSettings settings_locked(const ImxPriv *s);
FrameSettings take_settings(ImxPriv *s);
// The lens the driver works with before scaling (caller holds calc_lock):
// the lens file or the calibration file's lens, else the camera's, else
// the built-in or header lens.
zq_calib_len_param_t lens_source(ImxPriv *s);

// True when the driver's record is mounted for its frequencies (takes
// calc_lock).
bool imx_calc_is_mounted(zelox_drv_t *drv);

// ---- imx_temp.cpp --------------------------------------------------------------------

// Temperature correction of frequency k, phase units: the record's model
// with the decode state's temperatures, frame rate and range.
float calc_get_temp_corr_phase(const Mount &m, const FrameSettings &d, int k);
// The same for the driver now (takes calc_lock).
float calc_get_temp_corr_phase(zelox_drv_t *drv, int k);

// ---- imx_dist_calib.cpp: the dispatchers of the three grades --------------------------
// (settings, dst, amp, src, src_len, meta, width, height, mode) -> why the
// worker computed nothing (Why::Ok: computed).

Why imx_calc_dist_calib_none(const FrameSettings &d, uint16_t *dst, int32_t *amp, const uint8_t *src, size_t src_len,
                             uint32_t m, uint32_t w, uint32_t h, uint32_t mode);
Why imx_calc_dist_calib_simple_sincor(const FrameSettings &d, uint16_t *dst, int32_t *amp, const uint8_t *src,
                                      size_t src_len, uint32_t m, uint32_t w, uint32_t h, uint32_t mode);
Why imx_calc_dist_calib_drnu(const FrameSettings &d, uint16_t *dst, int32_t *amp, const uint8_t *src, size_t src_len,
                             uint32_t m, uint32_t w, uint32_t h, uint32_t mode);
Why imx_calc_gray(uint16_t *dst, const uint8_t *src, size_t src_len, uint32_t m, uint32_t w, uint32_t h, int kind,
                  int variant);

// ---- imx_decode.cpp -------------------------------------------------------------------

int imx_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_len, int type, const void *src, uint32_t src_len,
                     zelox_frame_info_t *info);
bool imx_filter_enable(zelox_drv_t *drv, zelox_filter_id_e id, zelox_filter_args_u *args);
bool imx_filter_disable(zelox_drv_t *drv, zelox_filter_id_e id);

} // namespace zq::imx
