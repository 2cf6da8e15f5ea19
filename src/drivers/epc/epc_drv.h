// EPC driver state and the driver's internal interface. The files, as in
// every family:
//   epc_drv.cpp       ops table, start and end, frame information, raw
//                     frames, update hooks, calibration loading at open, lens
//   epc_calib.cpp     parameter file walk (bytes to a plain result)
//   epc_mount.cpp     the mount: a result binned into an immutable record
//   epc_temp.cpp      temperature correction
//   epc_dist.cpp      distance and gray workers (pure; vector paths in
//                     epc_dist_avx2.cpp)
//   epc_decode.cpp    frame decode with the filter chain
//   epc_filters.cpp   filter switch
//
// One EpcPriv per open device (each device works on its own instance of
// the registry row): nothing is shared between two EPC cameras.
//
// Threads and locks. Driver operations run on the thread of the public call
// that causes them: frame_get_info, frame_raw_proc and need_data inside the
// fetch, frame_decode inside the getters, the hooks and filter switches
// inside the parameter and filter calls (the replay pump thread also sets
// parameters and filters). Five mutexes, nested only as mount_lock, then
// calc_lock (a hook's mount and swap), and cache_lock, then bpf_lock (the
// decode's bilateral filter); calc_lock is never held with another:
//   mount_lock  orders the mounts of the frequency and region hooks: held by
//               a hook from its decision to mount until the record is
//               swapped in, across the file read and the binning. Taken by
//               no getter, no decode and no fetch;
//   calc_lock   the pointers to the mounted calibration and to the ambient
//               image, what the next mount is built for (mod_freq, roi,
//               param_name, dev_cinfo), the calibrated frequencies, the lens records
//               and lens-map updates. Held for a few lines: never across a
//               file read, a fit or a decode;
//   cache_lock  the decode's own state: amp_cache, amp_hash, amp_mask and
//               the rate-limit times of the automatic integration time and
//               the sync check; the AMP switch frees the mask under it;
//   bpf_lock    the bilateral filter state and its stored parameters;
//   stat_lock   the statistics of frame_get_info (temperature ring,
//               frame-rate estimate, monitor time).
// The mounted calibration is a value (Mount): build_mount makes it from the
// parameter file (opened once per mount, and decided on as opened), the
// frequency and the region with no lock held, the hook swaps the shared
// pointer under calc_lock, and a decode takes its own reference and reads
// it unlocked; a record is never changed once shared.
// Switches and values that a decode reads while another thread may change
// them are atomics: a decode sees the old or the new value. The boost-fps
// cache belongs to the fetching thread (one fetch at a time per device).
//
// No driver lock is held across a parameter exchange with the camera: a
// parameter set re-enters this driver's update hooks.
#pragma once

#include "epc_dist.h"
#include "epc_drnu.h"
#include "zelox.h"
#include "zq_drv_temp.h"
#include "zq_internal.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zq::epc {

constexpr uint32_t ZQ_CALIB_FREQ_MAX = 100;
constexpr size_t ZQ_NAME_LEN = 256;
// Modulation frequencies the driver works with (Hz): the range that keeps
// a range in mm within 16 bits and the phase arithmetic in range.
constexpr uint32_t ZQ_FREQ_MIN = 3000000u;
constexpr uint32_t ZQ_FREQ_MAX = 200000000u;
constexpr uint32_t ZQ_FREQ_DEFAULT = 12000000u;

// The mounted calibration of one frequency and region: built aside by
// build_mount, never changed once published.
struct Mount {
    uint32_t mod_freq = 0;                       // the frequency (the file's first when 0 was asked and found)
    uint32_t dmax_mm = 0;                        // its range, mm
    zelox_param_roi_t roi{};                     // the region (the calibration's when an empty one was asked)
    bool ok = false;                             // a calibration is mounted
    DrnuResult drnu;                             // model, table binned into roi, temperature model; lens_bin unused
    std::shared_ptr<zelox_param_len_bin_t> lens; // the file's lens record, or empty
    int32_t freq_cnt = -1;                       // calibrated frequencies of the file (-1: not read)
    uint32_t freqs[ZQ_CALIB_FREQ_MAX] = {};

    Mount();
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
};
using MountRef = std::shared_ptr<const Mount>;

// The ambient image of the last gray frame: values and the bytes they came from.
struct Ambient {
    std::vector<int16_t> values;
    uint32_t bytes = 0;
};

struct EpcPriv {
    std::atomic<uint32_t> variant{0}; // 4: the 160 x 60 sensor, else 320 x 240
    // The device replays a recording (taken from the handle at init: the
    // hooks never read the handle, which a close may have let go).
    bool replay = false;
    // ... of a recording that holds the frames boost-fps made as they were
    // delivered: its replay makes none again.
    bool replay_made = false;

    std::atomic<uint8_t> f_en_pixel_calib{0};
    std::atomic<uint8_t> f_en_min_amp{1};
    std::atomic<uint8_t> f_en_auto_intg{0};
    std::atomic<uint8_t> f_en_sync_delay{0};
    std::atomic<uint8_t> f_en_temp_monitor{1};
    std::atomic<uint8_t> f_en_hdr{0};
    std::atomic<uint8_t> f_en_depth_filter{0};
    std::atomic<uint8_t> f_en_bpf2d_iir{0};
    std::atomic<uint8_t> f_en_offset{1};
    std::atomic<uint8_t> f_en_flyfilter{0};
    std::atomic<uint8_t> f_en_bfps{0};
    std::atomic<uint8_t> f_sport_mode{0};
    std::atomic<uint8_t> f_en_sys_calib{1};
    std::atomic<uint8_t> f_en_ambient_calib{1};
    std::atomic<uint8_t> f_en_temp_calib{1};
    std::atomic<uint32_t> f_param_flyfilter_th{0};
    std::atomic<uint16_t> f_param_hysteresis{10};
    std::atomic<uint16_t> f_param_min_amp{30};
    std::atomic<uint16_t> f_param_auto_intg_target{0};
    std::atomic<uint16_t> f_param_sync_delay{0};
    std::atomic<int32_t> f_param_offset_mm{0};
    std::atomic<uint16_t> f_param_hdr_intg{0};
    std::atomic<float> sys_calib_coeff{1.0f};
    std::atomic<float> sys_calib_offset{0.0f};
    std::atomic<uint16_t> f_param_ambient_k{200};
    std::atomic<uint8_t> sport_mode{0};

    // Boost-fps cache (fetching thread).
    zelox_frame_info_t bfps_info{};
    uint8_t *bfps_buf = nullptr;
    uint32_t bfps_fill = 0;
    uint32_t bfps_roll = 0;
    uint32_t last_frame_size = 0; // of the frame frame_get_info described last

    // Bilateral filter (bpf_lock) and the parameters a rebuild uses.
    pthread_mutex_t bpf_lock;
    zq_bpf2d_iir_t bpf{};
    bool bpf_built = false;
    float f_param_bpf_sigma_spatial = 0.02f;
    float f_param_bpf_sigma_range = 0.1f;
    uint16_t f_param_bpf_range_min = 0;
    uint16_t f_param_bpf_range_max = 4096;
    float bpf_built_sigma_spatial = 0, bpf_built_sigma_range = 0; // what bpf was built with
    uint16_t bpf_built_range_min = 0, bpf_built_range_max = 0;
    uint32_t bpf_built_w = 0, bpf_built_h = 0;

    // Decode caches (cache_lock).
    pthread_mutex_t cache_lock;
    uint8_t *amp_mask = nullptr;
    uint32_t amp_mask_len = 0;
    uint32_t amp_hash = 0xFFFFFFFFu;
    int32_t *amp_cache = nullptr;
    uint32_t amp_cache_len = 0;            // bytes
    uint32_t amp_cache_n = 0;              // pixels of the decode the cache holds
    uint32_t auto_intg_hash = 0xFFFFFFFFu; // frame the last step was taken for
    zq_timeval_t auto_intg_last{0, 0};
    zq_timeval_t sync_check_time{0, 0};
    zq_timeval_t sync_delay_last{0, 0};

    // Frame statistics (stat_lock).
    pthread_mutex_t stat_lock;
    std::atomic<int16_t> temp_cb{0};
    std::atomic<int16_t> temp_ib{0};
    zq_temp_ring temp_ring;
    zq_timeval_t temp_log_time{0, 0};
    float fps_meas = 0;
    std::atomic<uint8_t> fps_set_pending{0};
    std::atomic<uint32_t> fps_set{0};
    uint32_t frame_cnt = 0;
    uint32_t fps_last_cnt = 0;
    zq_timeval_t fps_last_time{0, 0};
    bool ib_warned = false; // the wrong-Tib warning was given for the current run of corrections

    std::atomic<uint32_t> intg_us{0};

    // Calibration (calc_lock): the mounted record and what the next mount
    // is built for; mount_lock orders the mounts.
    pthread_mutex_t mount_lock;
    pthread_mutex_t calc_lock;
    MountRef mount;
    uint32_t dmax_mm = 0;
    std::atomic<uint8_t> calib_file_ok{0};
    zelox_param_roi_t roi{};
    std::atomic<uint32_t> width{320};
    std::atomic<uint32_t> height{240};
    char param_name[ZQ_NAME_LEN] = {};
    // The camera's calibration information as read at open (all zero when
    // it was not read): a camera that reports a package of its own mounts
    // no file that a replayed recording left under its name.
    zelox_param_val_u_cinfo dev_cinfo{};
    uint32_t mod_freq = 0;
    std::atomic<uint8_t> mounted{0};
    std::atomic<uint8_t> ambient_on{0};
    std::shared_ptr<const Ambient> ambient;
    int32_t calib_freq_cnt = 0;
    uint32_t calib_freqs[ZQ_CALIB_FREQ_MAX] = {};
    // Every distinct lens record of the calibration file a record carried:
    // lens_data_get hands them out to be read after calc_lock is released,
    // so they live until uninit.
    std::vector<std::shared_ptr<zelox_param_len_bin_t>> lenses;

    // Lens.
    uint8_t lens_file_ok = 0;
    zelox_param_len_bin_t *lens_bin = nullptr;
    zq_calib_len_param_t lens_default{}; // the compiled-in lens, or a loaded lens file
};

inline EpcPriv *priv_of(zelox_drv_t *drv) { return drv ? static_cast<EpcPriv *>(drv->priv) : nullptr; }

// ---- clocks and the calibration pull (injectable for tests) ------------------

using clock_fn = int (*)(zq_timeval_t *tv, void *tz);
// The clock of the driver's time windows (10 s monitor, 3 s frame-rate
// window, 1 ms integration step, 1 s sync write); NULL restores the real one.
void set_clock_for_tests(clock_fn fn);
zq_timeval_t now();
// Milliseconds from a to b.
int64_t elapsed_ms(const zq_timeval_t &a, const zq_timeval_t &b);

// Pulls the camera's calibration package into the local parameter file:
// true when the file is the camera's now, also when a step after the
// transfer did not run (zq::pkg::Pulled::file).
using calib_pull_fn = bool (*)(zelox_dev_t *dev);
// NULL restores the default.
void set_calib_pull_for_tests(calib_pull_fn fn);
bool calib_pull(zelox_dev_t *dev);

// ---- calibration (epc_calib.cpp) ------------------------------------------------

// Walks the parameter file at path once for one modulation frequency (0:
// the first DRNU block). Returns the frequency of the loaded DRNU block, -1
// on failure, -2 when no DRNU block of that frequency exists. freq_list /
// n_freq (capacity in, count out) receive the frequencies of all DRNU
// blocks in file order; either may be NULL.
int calib_load(const char *path, uint32_t freq, DrnuResult *res, uint32_t *freq_list, int32_t *n_freq);
// The same walk of a file already open (pf, opened from path, which the log
// lines name); pf stays open. -1 when it is not open.
int calib_load_file(zelox_param_file_t *pf, const char *path, uint32_t freq, DrnuResult *res, uint32_t *freq_list,
                    int32_t *n_freq);
// Frees the result's table and lens record; other fields stay.
void calib_drnu_result_free(DrnuResult *res);
// Frees both and resets the result (gain 1000, nothing loaded).
void calib_drnu_result_reset(DrnuResult *res);

// The mount: a pure function of the open parameter file pf (opened from
// path; NULL or not open: no calibration), the frequency (0: the file's
// first) and the region (empty: the calibration's). Reads only pf, which
// stays open, and bins with no lock held; never returns NULL (a failed
// mount is a record with ok false). The record's lens is not yet shared.
std::shared_ptr<Mount> build_mount(zelox_param_file_t *pf, const char *path, uint32_t freq,
                                   const zelox_param_roi_t &roi);
// Replaces the record's lens by an equal one the driver keeps already, or
// keeps it; the caller holds calc_lock.
void keep_lens(EpcPriv *s, Mount &m);
// True when a record is mounted for this region and frequency.
bool is_mounted(const Mount *m, const zelox_param_roi_t &roi, uint32_t freq);
// The same for the driver's record, region and frequency; the caller holds
// calc_lock.
bool epc_calc_is_mounted(const EpcPriv *s);
// Test hook: called at the start of every build_mount, after the file was
// opened and decided on (NULL: none).
using mount_hook_fn = void (*)();
void set_mount_hook_for_tests(mount_hook_fn fn);
// The built-in temperature model a mount installs when the file has none.
void install_default_temp_model(DrnuResult &r);

// The switches and values one frame's decode works with: taken once, when
// the decode starts (the driver's atomics may change meanwhile).
struct Settings {
    bool small_sensor = false; // the 160 x 60 sensor
    bool sport = false;        // sport mode on
    uint8_t sport_mode = 0;
    bool pixel_calib = false;
    bool sys_calib = true;
    float sys_coeff = 1.0f, sys_offset = 0.0f;
    bool temp_calib = true;
    bool offset_on = true;
    int32_t offset_mm = 0;
    bool hdr = false;
    uint16_t hdr_intg = 0;
    bool bpf = false;
    bool fly = false;
    uint32_t fly_th = 0;
    bool min_amp = true;
    uint16_t min_amp_a = 30, hysteresis = 10;
    bool sync = false;
    uint16_t sync_delay = 0;
    bool auto_intg = false;
    uint16_t auto_intg_target = 0;
    int16_t temp_cb = 0, temp_ib = 0; // 0.1 degC
    uint32_t fps_set = 0, intg_us = 0;
};
Settings take_settings(const EpcPriv *s);
// Temperature correction in phase units of the record's frequency, from the
// settings' temperatures and frame rate.
float calc_get_temp_corr_phase(const Mount &m, const Settings &st);

// Range in mm of a frequency as the distance workers use it: trunc of the
// single-precision quotient; 0 for 0.
uint32_t dmax_of(uint32_t freq);
bool freq_supported(uint32_t freq);

// ---- parameters (epc_drv.cpp) --------------------------------------------------------

// An empty parameter item of this id and value length.
zelox_param_item_t param_item(zelox_dev_param_e id, uint8_t len);
bool get_param(zelox_dev_t *dev, zelox_param_item_t *it);
// Reads the system calibration gain and offset; taken when the camera says
// they are valid. True when they were.
bool read_sys_calib(zelox_drv_t *drv, EpcPriv *s);
// A zeroed ambient image of `bytes` bytes, or NULL when memory is short.
std::shared_ptr<const Ambient> zero_ambient(uint32_t bytes);

// ---- filter switch (epc_filters.cpp) ---------------------------------------------------

bool epc_filter_enable(zelox_drv_t *drv, zelox_filter_id_e id, zelox_filter_args_u *args);
bool epc_filter_disable(zelox_drv_t *drv, zelox_filter_id_e id);
// Rebuilds the bilateral filter from the stored parameters for the
// driver's width x height (force: even when nothing changed).
void filter_bpf_reload_parameter(EpcPriv *s, bool force);
// Frees the minimum-amplitude mask under the decode lock.
void minamp_mask_free(EpcPriv *s);

// ---- decode (epc_decode.cpp) --------------------------------------------------------

int epc_frame_decode(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_size, int kind, const void *src, uint32_t src_len,
                     zelox_frame_info_t *finfo);

} // namespace zq::epc
