// Sony IMX driver: ops table, lifecycle, calibration loading at open, update
// hooks, frame information, ambient frames, lens and use cases (see
// imx_drv.h for the layout of the driver and its locks).
#include "imx_drv.h"
#include "zq_nothrow.h"

#include "imx_test_hooks.h"
#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_calib_origin.h"
#include "zq_calib_pkg.h"
#include "zq_drv.h"
#include "zq_drv_frame.h"
#include "zq_drv_lens.h"
#include "zq_drv_log.h"
#include "zq_drv_temp.h"
#include "zq_internal.h"
#include "zq_tele.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace zq::imx {

namespace {

// ---- constants ------------------------------------------------------------------------

// The built-in lens of the IMX cameras (640 x 480).
zq_calib_len_param_t default_lens() {
    // Value-initialised, so every field not set below, including the unused distortion slots,
    // starts at zero.
    zq_calib_len_param_t l{};
    l.cx = 335.591;
    l.cy = 256.24;
    l.fx = 1378.12;
    l.fy = 1377.11;
    // Five distortion coefficients are copied into dcoef, and n_dcoef below is kept equal to that
    // count.
    const double d[5] = {0.079031, 3.44739, -0.000478177, -0.00588696, -33.6074};
    for (int i = 0; i < 5; i++) l.dcoef[i] = d[i];
    l.n_dcoef = 5;
    l.width = ZQ_DEFAULT_WIDTH;
    l.height = ZQ_DEFAULT_HEIGHT;
    return l;
}

// Each driver gets its own copy of these rows in use_cases at init. imx_use_case_list later sets
// is_calibrated on those copies, never on these constant rows.
const zelox_use_case_info_t kUseCaseRows[ZQ_USE_CASES] = {
    {false, 30, 1, 0, 0.0f, {120000000u, 0, 0, 0}, "Near : 120MHz"},
    {false, 30, 2, 1, 0.0f, {120000000u, 40000000u, 0, 0}, "Far : 120/40MHz"},
    {false, 30, 2, 2, 0.0f, {120000000u, 20000000u, 0, 0}, "Super far : 120/20MHz"},
};

// Frequency-dependent filter settings: {minimum MHz, fly-pixel threshold,
// range sigma, spatial sigma}, searched in order.
const float kFreqTable[8][4] = {
    {120, 2, 0.05f, 0.01f}, {100, 2, 0.05f, 0.01f}, {80, 3, 0.05f, 0.02f}, {50, 3, 0.05f, 0.04f},
    {30, 4, 0.05f, 0.06f},  {24, 4, 0.05f, 0.08f},  {20, 10, 0.05f, 0.1f}, {12, 10, 0.05f, 0.2f},
};

// For example, a 64 MiB frame is still stored, while one byte more is reported consumed but
// dropped.
constexpr uint32_t kMaxAmbientBytes = 64u << 20; // an ambient frame larger than this is not kept

// ---- clock --------------------------------------------------------------------------------

std::atomic<ClockFn> g_clock{nullptr};

// The test clock is read atomically, so a set_clock_for_tests on another thread takes effect
// without a lock. When no test clock is set, the system time is used.
void now(zq_timeval_t *tv) {
    ClockFn fn = g_clock.load();
    if (fn) {
        fn(tv);
        return;
    }
    zq_gettimeofday(tv, nullptr);
}

// ---- parameters -------------------------------------------------------------------------

zelox_param_item_t item(uint32_t id) {
    // Zeroing the whole item means every field a caller does not set goes to the camera as zero.
    // Failed reads also leave zeros behind, which imx_calib_load relies on.
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    // Ids beyond the enumeration (the lens coefficients) go in by their bytes.
    memcpy(&it.param_id, &id, sizeof id);
    return it;
}

// True only when the camera accepted the batch of one item.
bool set_format(zelox_dev_t *dev, uint32_t fmt) {
    zelox_param_item_t it = item(PARAM_FRAME_FORMAT);
    it.param_val.frame_format.format = fmt;
    return zelox_param_batch_set(dev, &it, 1);
}

// Keeps the previous coefficient and offset when the read fails or the camera marks them not
// valid.
void read_sys_calib_coeff(zelox_drv_t *drv) {
    ImxPriv *s = priv_of(drv);
    zelox_param_item_t it = item(PARAM_SYS_CALIB_COEFF);
    if (!zelox_param_batch_get(drv->dev, &it, 1) || !it.param_val.sys_calib_coeff.valid) return;
    float coeff, offset;
    memcpy(&coeff, &it.param_val.sys_calib_coeff.coeff, sizeof(coeff));
    memcpy(&offset, &it.param_val.sys_calib_coeff.offset, sizeof(offset));
    // calc_lock is taken only for the two stores, so the camera query above runs without it.
    zq_locker g(&s->calc_lock);
    s->sys_calib_coeff = coeff;
    s->sys_calib_offset = offset;
}

// ---- tuning keys ---------------------------------------------------------------------------

void register_keys(ImxPriv *s) {
    // Each entry points into s, so the registration must not outlive s; imx_uninit unregisters it
    // before freeing. The count passed below must stay equal to the array size.
    const zqtele_entry_t keys[12] = {
        {"f_en_hysteresis", ZQTELE_TYPE_U8, &s->f_en_hysteresis},
        {"f_param_hysteresis", ZQTELE_TYPE_U16, &s->f_param_hysteresis},
        {"f_en_flyfilter", ZQTELE_TYPE_U8, &s->f_en_flyfilter},
        {"f_param_flyfilter_th", ZQTELE_TYPE_U32, &s->f_param_flyfilter_th},
        {"f_en_fill_hole", ZQTELE_TYPE_U8, &s->f_en_fill_hole},
        {"f_en_bpf2d_iir", ZQTELE_TYPE_U8, &s->f_en_bpf2d_iir},
        {"f_param_bpf_sigma_spatial", ZQTELE_TYPE_F32, &s->f_param_bpf_sigma_spatial},
        {"f_param_bpf_sigma_range", ZQTELE_TYPE_F32, &s->f_param_bpf_sigma_range},
        {"f_param_bpf_range_min", ZQTELE_TYPE_U16, &s->f_param_bpf_range_min},
        {"f_param_bpf_range_max", ZQTELE_TYPE_U16, &s->f_param_bpf_range_max},
        {"f_en_gaus_iir", ZQTELE_TYPE_U8, &s->f_en_gaus_iir},
        {"f_param_gaus_iir_sigma", ZQTELE_TYPE_F32, &s->f_param_gaus_iir_sigma},
    };
    // The handle is kept for imx_on_update_mod_freq, which syncs the frequency-dependent values,
    // and for imx_uninit.
    s->tele = zqtele_register(keys, 12);
}

// ---- lens --------------------------------------------------------------------------------

void lens_from_bin(ImxPriv *s) {
    // Does nothing without a binary lens; otherwise it overwrites s->lens, including any header
    // lens adopted at open.
    if (s->lens_bin) zq::calib::lens_to_param(s->lens_bin, &s->lens);
}

// Lens files in their order: binary with id, text with id, binary without
// id, text without id. The first that loads wins.
void search_lens_files(zelox_drv_t *drv) {
    ImxPriv *s = priv_of(drv);
    // Any lens from an earlier search is unloaded first, and the pointer is cleared so that a
    // search finding nothing leaves no binary lens.
    zelox_param_len_unload(s->lens_bin);
    s->lens_bin = nullptr;
    char name[zq::calib::ZQ_NAME_LEN];
    // with_id counts down from 1 to 0 to give the order above, and within each pass the binary
    // name is tried before the text name.
    for (int with_id = 1; with_id >= 0; with_id--) {
        if (zq::calib::lens_file_name(drv->dev, name, sizeof name, true, with_id != 0)) {
            s->lens_bin = zelox_param_len_load_bin_file(name);
            if (s->lens_bin) {
                lens_from_bin(s);
                s->lens_file_ok = 1;
                return;
            }
        }
        // A text lens file fills s->lens directly and leaves lens_bin null. When no file loads,
        // lens_file_ok keeps its earlier value.
        if (zq::calib::lens_file_name(drv->dev, name, sizeof name, false, with_id != 0) &&
            zelox_param_len_load_2d_file(&s->lens, name)) {
            s->lens_file_ok = 1;
            return;
        }
    }
}

void read_dev_lens(zelox_drv_t *drv) {
    ImxPriv *s = priv_of(drv);
    // The three records are fetched in one batch; a failed batch leaves dev_lens_ok unchanged.
    zelox_param_item_t it[3] = {item(PARAM_INFO_LENS), item(PARAM_INFO_LENS_DCOEF0), item(PARAM_INFO_LENS_DCOEF1)};
    if (!zelox_param_batch_get(drv->dev, it, 3)) return;
    // The first record holds cx, cy, fx and fy as little-endian floats at byte offsets 0, 4, 8 and
    // 12.
    const float cx = get_le_f32(it[0].param_val.raw), cy = get_le_f32(it[0].param_val.raw + 4);
    const float fx = get_le_f32(it[0].param_val.raw + 8), fy = get_le_f32(it[0].param_val.raw + 12);
    // Written as a negated conjunction so that a NaN, which fails every comparison, is rejected
    // along with zero and negative values.
    if (!(cx > 0.0f && cy > 0.0f && fx > 0.0f && fy > 0.0f)) return;
    zq_calib_len_param_t &l = s->dev_lens;
    // The record is cleared before filling so that no value from an earlier read survives in
    // fields not set below.
    l = zq_calib_len_param_t{};
    l.cx = cx;
    l.cy = cy;
    l.fx = fx;
    l.fy = fy;
    // Coefficients 0 to 3 come from the first coefficient record at 4-byte steps, and coefficient
    // 4 from the start of the second.
    for (int i = 0; i < 4; i++) l.dcoef[i] = get_le_f32(it[1].param_val.raw + 4 * i);
    l.dcoef[4] = get_le_f32(it[2].param_val.raw);
    l.n_dcoef = 5;
    // The camera's lens parameters describe its full 640 x 480 image, like
    // the built-in lens and the lens files.
    l.width = ZQ_DEFAULT_WIDTH;
    l.height = ZQ_DEFAULT_HEIGHT;
    // lens_source prefers this camera lens over s->lens whenever no lens file loaded.
    s->dev_lens_ok = 1;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "imx_init",
               "[%s]len param in dev: cx:%f, cy:%f, fx:%f, fy:%f, d0:%f, d1:%f, d2:%f, d3:%f ,d4:%f\n", l.cx, l.cy,
               l.fx, l.fy, l.dcoef[0], l.dcoef[1], l.dcoef[2], l.dcoef[3], l.dcoef[4]);
}

// The product field need not be NUL-terminated, so at most its size is copied into a buffer one
// byte larger and terminated there.
bool product_is_imx570(const zelox_dev_t *dev) {
    char prod[sizeof(dev->product) + 1];
    const size_t n = strnlen(dev->product, sizeof(dev->product));
    memcpy(prod, dev->product, n);
    prod[n] = '\0';
    if (strncmp(prod, "IMX570-", 7) == 0) return true;
    int a = 0, b = 0;
    // sscanf returns 2 only when both integers parse; the trailing skip is not counted. For
    // example, "ABC-S1C2-X" gives a=1 and b=2 and matches. A name that starts with '-' fails,
    // because the first scan set needs at least one character.
    return sscanf(prod, "%*32[^-]-S%dC%d-%*32[^-]", &a, &b) == 2;
}

// ImxPriv was built with placement new in calloc memory, so it is destroyed explicitly and
// released with free rather than delete.
void free_state(ImxPriv *s) {
    s->~ImxPriv();
    free(s);
}

} // namespace

// Passing null returns now() to the system time.
void set_clock_for_tests(ClockFn fn) { g_clock.store(fn); }

void clock_now(zq_timeval_t *tv) { now(tv); }

bool product_matches_imx570(const zelox_dev_t *dev) { return product_is_imx570(dev); }

// For example, 120000000 Hz gives 1249, 40000000 Hz gives 3747 and 20000000 Hz gives 7494, each
// truncated. A zero frequency gives 0 instead of dividing by zero.
int32_t range_of(uint32_t freq) {
    if (freq == 0) return 0;
    // The result is computed in float, so it is exact only to float precision before truncation.
    const float q = 149896216576.0f / static_cast<float>(freq);
    // Below about 70 Hz the range no longer fits an int; no camera runs there.
    return q < 2147483520.0f ? static_cast<int32_t>(q) : 0;
}

// ---- init and release ----------------------------------------------------------------------

bool imx_init(zelox_drv_t *drv, zelox_dev_t *dev) {
    // Sets up the private state and the camera-facing defaults, then reads the lens from the
    // camera and the lens files, in that order.
    if (!drv) return false;
    drv->dev = dev;
    void *mem = zq_xcalloc(1, sizeof(ImxPriv), "imx_init", -3);
    // The zeroed memory is turned into a live ImxPriv by placement new; free_state is the matching
    // teardown.
    ImxPriv *s = new (mem) ImxPriv;
    drv->priv = s;
    // With a null dev, replay and mirror_camera are both false.
    s->replay = dev && dev->if_info.type == DEV_IF_FILE;
    // mirror_camera also needs software version 220 or later.
    s->mirror_camera = dev && product_is_imx570(dev) && dev->version.ver.sw_ver > 219;

    s->lens = default_lens();
    for (int i = 0; i < ZQ_USE_CASES; i++) s->use_cases[i] = kUseCaseRows[i];
    // The ops are wrapped as not throwing, so a bad_alloc from make_shared is turned into the
    // driver's out-of-memory path here. An empty Mount is in place from the start, before the
    // first mount.
    try {
        s->mount = std::make_shared<const Mount>();
    } catch (const std::bad_alloc &) {
        zq_die_nomem("imx_init", -3);
    }

    // The ambient buffer starts at its default size; imx_frame_raw_proc reallocates it when a
    // frame of another size arrives.
    s->ambient_buf = static_cast<int16_t *>(zq_xcalloc(1, ZQ_AMBIENT_BYTES, "imx_init", -3));
    s->ambient_len = ZQ_AMBIENT_BYTES;

    // A failed filter setup is only logged, and init still succeeds.
    if (!zq_bpf2d_iir_init(&s->bpf, ZQ_DEFAULT_WIDTH, ZQ_DEFAULT_HEIGHT, s->f_param_bpf_sigma_spatial,
                           s->f_param_bpf_sigma_range, s->f_param_bpf_range_min, s->f_param_bpf_range_max))
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, "imx_init", "[%s]zq_bpf2d_iir_init failed\n");

    // The camera clock is synced to the host time, read through now() so tests can control it. The
    // result of the write is not checked.
    zq_timeval_t tv;
    now(&tv);
    zelox_param_item_t t = item(PARAM_SYNC_SYS_TIME);
    t.param_val.sync_time.sec = static_cast<uint32_t>(tv.tv_sec);
    t.param_val.sync_time.us = static_cast<uint32_t>(tv.tv_usec) + 100u;
    zelox_param_batch_set(dev, &t, 1);

    // The camera lens is read first and the lens files searched next. The map below is built from
    // s->lens, which is the built-in lens or the lens file, not the camera lens.
    read_dev_lens(drv);
    search_lens_files(drv);
    zq_calib_len_init_map(zq_priv_get_len_calib_handle(dev), &s->lens);
    register_keys(s);
    // A count of zero makes the next mount adopt the calibration file's frequency list
    // (want_freq_list in mount_input).
    s->calib_freq_cnt = 0;
    // Handed to every mount through mount_input.
    s->tcoef_freq_indep = 1;
    if (dev && product_is_imx570(dev))
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, "imx_init", "[%s] * Temp-ceof dependent on freq mode: Enabled\n");
    return true;
}

// Tears down in an order that stops every user of s before its memory goes. Telemetry is
// unregistered first because its entries point into s.
void imx_uninit(zelox_drv_t *drv) {
    ImxPriv *s = priv_of(drv);
    if (!s) return;
    zqtele_unregister(s->tele);
    s->tele = nullptr;
    {
        // The filter is released under bpf_lock, the lock the filter's users hold.
        zq_locker g(&s->bpf_lock);
        zq_bpf2d_iir_uninit(&s->bpf);
    }
    ::operator delete (s->amp_cache, std::align_val_t{1024});
    s->amp_cache = nullptr;
    s->amp_cache_len = 0;
    // Without a device there is no lens map to release.
    if (drv->dev) zq_calib_len_uninit_map(zq_priv_get_len_calib_handle(drv->dev));
    {
        // The ambient buffer and the mount are read by other threads under calc_lock. Dropping the
        // mount here releases only this driver's reference; frame settings taken earlier still
        // hold theirs.
        zq_locker g(&s->calc_lock);
        free(s->ambient_buf);
        s->ambient_buf = nullptr;
        s->ambient_len = 0;
        s->f_en_ambient_calib = 0;
        s->mount.reset();
    }
    free(s->chain_buf);
    s->chain_buf = nullptr;
    // The mutexes are destroyed only after the last locked section above.
    pthread_mutex_destroy(&s->mount_lock);
    pthread_mutex_destroy(&s->calc_lock);
    pthread_mutex_destroy(&s->bpf_lock);
    pthread_mutex_destroy(&s->decode_lock);
    free(s->amp_mask);
    zelox_param_len_unload(s->lens_bin);
    free_state(s);
    // Nulling priv makes every later op return early through its null check.
    drv->priv = nullptr;
}

// ---- calibration loading at open --------------------------------------------------------------

namespace {

// Header fields of the calibration file that the loading compares and adopts.
struct FileFacts {
    // The timestamp of the file's calibration block, compared with the camera's own.
    uint32_t blk_ts = 0;
    bool lens_area = false; // the header lens describes 640 x 480
    double cx = 0, cy = 0, fx = 0, fy = 0, d[5] = {};
};

// Opens the parameter file at path into *pf and takes its header facts;
// false (pf not open) when it does not open.
bool open_calib(const char *path, zelox_param_file_t *pf, FileFacts *facts) {
    // On success pf is open and the caller must close it. On failure facts keeps whatever it held.
    if (zq::calib::open_file(pf, path) != zq::calib::Reason::ok) return false;
    const zq::calib::Header h = zq::calib::decode_header(pf->hdr);
    facts->blk_ts = h.blk_ts;
    // True only for a header of exactly 640 x 480, the area the lens values describe.
    facts->lens_area = h.width == ZQ_DEFAULT_WIDTH && h.height == ZQ_DEFAULT_HEIGHT;
    facts->cx = h.cx;
    facts->cy = h.cy;
    facts->fx = h.fx;
    facts->fy = h.fy;
    for (int i = 0; i < 5; i++) facts->d[i] = h.dcoef[i];
    return true;
}

// Rejects NaN, infinities, zero and negatives in the four centre and focal values. The distortion
// coefficients are not checked.
bool lens_values_usable(const FileFacts &f) {
    auto ok = [](double v) { return std::isfinite(v) && v > 0.0; };
    return ok(f.cx) && ok(f.cy) && ok(f.fx) && ok(f.fy);
}

// The camera's answer is not checked; the driver state changes only through imx_event_freq_change.
void set_dual_freq(zelox_dev_t *dev, uint32_t f0, uint32_t f1) {
    zelox_param_item_t it = item(PARAM_DUAL_MOD_FREQ);
    it.param_val.dual_freq.mod_freq0 = f0;
    it.param_val.dual_freq.mod_freq1 = f1;
    zelox_param_batch_set(dev, &it, 1);
}

} // namespace

// Decides at open whether the local calibration file counts, pulls one from the camera when it
// does not, and then settles the modulation frequencies. It returns -1 only when there is no state
// or no file name, and 0 on every other path.
int imx_calib_load(zelox_drv_t *drv, int, int, int) {
    static constexpr const char *kTag = "imx_calib_load";
    ImxPriv *s = priv_of(drv);
    if (!s) return -1;
    char name[ZQ_NAME_LEN];
    if (!zq::calib::param_file_name(drv->dev, name, sizeof name)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]cannot get param name!\n");
        return -1;
    }
    {
        zq_locker g(&s->calc_lock);
        // mount_input reads param_name under calc_lock, so it is written under the same lock.
        memcpy(s->param_name, name, sizeof name);
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]param_name:%s\n", name);

    // Reads the camera's calibration information and keeps it for the mounts.
    auto read_cinfo = [&](zelox_param_item_t *ci) {
        *ci = item(PARAM_INFO_CALIB);
        // On a failed read dev_cinfo keeps its earlier value, and the caller's item stays as
        // item() zeroed it.
        if (!zelox_param_batch_get(drv->dev, ci, 1)) return false;
        zq_locker g(&s->calc_lock);
        s->dev_cinfo = ci->param_val.cinfo;
        return true;
    };
    // Records whether the camera information was already read, so it is queried only once on every
    // path.
    bool cinfo_read = false;
    FileFacts facts;
    zelox_param_file_t pf;
    bool ok = open_calib(name, &pf, &facts);
    if (ok) {
        // A file that a replayed recording left here does not stand for a
        // camera with a package of its own, its header lens included. The
        // mark is checked on the file the facts came from, still open.
        zelox_param_item_t ci;
        // When the read fails, ci stays the zeroed item, so valid is false and the device
        // timestamp is 0. That timestamp never counts as newer than the file.
        const bool got_ci = cinfo_read = read_cinfo(&ci);
        const bool replayed = zq::calib::replayed_not_own(kTag, name, pf, ci.param_val.cinfo);
        zelox_param_close(&pf);
        // The header lens is adopted only when no lens file loaded, the header covers 640 x 480,
        // and the file is the camera's own.
        if (!s->lens_file_ok && facts.lens_area && !replayed) {
            // The header lens is taken only with usable values: an
            // unnamed header lens is not range-checked by the file reader.
            if (lens_values_usable(facts)) {
                zq_locker g(&s->calc_lock);
                s->lens.cx = facts.cx;
                s->lens.cy = facts.cy;
                s->lens.fx = facts.fx;
                s->lens.fy = facts.fy;
                for (int i = 0; i < 5; i++) s->lens.dcoef[i] = facts.d[i];
                s->lens.width = ZQ_DEFAULT_WIDTH;
                s->lens.height = ZQ_DEFAULT_HEIGHT;
                ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]Update lens param (fix area): %f %f %f %f,%f %f %f %f %f\n",
                           facts.cx, facts.cy, facts.fx, facts.fy, facts.d[0], facts.d[1], facts.d[2], facts.d[3],
                           facts.d[4]);
                // The lens map is rebuilt at once so it matches the lens just adopted.
                zq_calib_len_update_map(zq_priv_get_len_calib_handle(drv->dev), &s->lens);
            } else {
                ZQ_DRV_LOG(LOG_LEVEL_WARN, kTag, "[%s]lens area of %s not usable: cx/cy/fx/fy=%f/%f/%f/%f\n", name,
                           facts.cx, facts.cy, facts.fx, facts.fy);
            }
        }
        // Without the camera information the file cannot be checked, so it does not count and a
        // pull from the camera is tried.
        if (!got_ci) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s] get PARAM_INFO_CALIB failed!\n");
            ok = false;
        }
        uint32_t dev_ts;
        // Copied with memcpy into a local uint32_t before the comparison.
        memcpy(&dev_ts, &ci.param_val.cinfo.timestamp, sizeof dev_ts);
        if (!ci.param_val.cinfo.valid)
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s] No valid calib data on dev, use local cache!\n");
        // For example, with a file block timestamp of 100 and a camera timestamp of 120, the file
        // is stale and a pull follows. Equal timestamps keep the file.
        if (dev_ts > facts.blk_ts) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]local param (ts=%u) is not up-to-date (dev ts=%u)\n", facts.blk_ts,
                       dev_ts);
            ok = false;
        } else if (replayed) {
            ok = false;
        }
    }
    // Reached when the file was missing, stale, from a replay, or unverifiable.
    if (!ok) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]---- Try to load calib data from device ... \n");
        // The file counts once it is the camera's, also when a step after
        // the transfer did not run (the pull logs that).
        if (zq::pkg::pull_from_dev(drv->dev) != zq::pkg::Pulled::none) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]---- Load calibration data from device OK\n");
            FileFacts pulled;
            // After a pull, ok depends only on whether the file now opens; the pulled header facts
            // are not used further.
            ok = open_calib(name, &pf, &pulled);
            zelox_param_close(&pf);
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]---- Load calibration data from device failed\n");
        }
    }
    // Whether the camera has a package of its own decides what a later
    // mount may take (a replay may leave a file under its name meanwhile),
    // also when no file opened at first.
    if (!cinfo_read) {
        zelox_param_item_t ci;
        (void)read_cinfo(&ci);
    }
    {
        zq_locker g(&s->calc_lock);
        // Read by mount_input; it decides whether a mount opens the file at all.
        s->calib_file_ok = ok ? 1 : 0;
    }

    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]---- Decide mod-freq begin... \n");
    // If the read fails, f0 and f1 stay 0 from the zeroed item.
    zelox_param_item_t fi = item(PARAM_DUAL_MOD_FREQ);
    const bool read_ok = zelox_param_batch_get(drv->dev, &fi, 1);
    uint32_t f0, f1;
    memcpy(&f0, &fi.param_val.dual_freq.mod_freq0, 4);
    memcpy(&f1, &fi.param_val.dual_freq.mod_freq1, 4);
    // With a valid file and the camera's pair read, the camera's frequencies are mounted as they
    // are. If that mount fails, or the read failed, the code falls through to a mount for (0, 0).
    if (ok) {
        if (read_ok) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s] adapting to device MOD_FREQ : [%u, %u] HZ\n", f0, f1);
            imx_event_freq_change(drv, f0, f1);
            bool mounted;
            {
                zq_locker g(&s->calc_lock);
                mounted = s->mounted != 0;
            }
            if (mounted) {
                ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]---- Decide mod-freq end... \n");
                return 0;
            }
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s] Get current dual mod freq failed\n");
        }
        // After this remount s->mod_freq holds whatever the mount settled on. That first frequency
        // is then written to the camera as a single-frequency setting, but only when the mount
        // succeeded.
        imx_event_freq_change(drv, 0, 0);
        uint32_t first = 0;
        bool mounted;
        {
            zq_locker g(&s->calc_lock);
            mounted = s->mounted != 0;
            first = s->mod_freq[0];
        }
        if (mounted && first != 0) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]set device freq to first calibrated freq: %u\n", first);
            set_dual_freq(drv->dev, first, 0);
        }
    } else if (read_ok) {
        // Without a valid file only the driver state is set, and a zero f0 becomes 50 MHz. The
        // camera is not written on this path.
        if (f0 == 0) f0 = 50000000u;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]calib not valid: set freq to [%u, %u]\n", f0, f1);
        imx_event_freq_change(drv, f0, f1);
    } else {
        // Neither the file nor the camera's frequencies are available, so both the driver and the
        // camera are set to a single 50 MHz.
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]calib not valid: set freq to [%u, %u]\n", 50000000u, 0u);
        imx_event_freq_change(drv, 50000000u, 0);
        set_dual_freq(drv->dev, 50000000u, 0);
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]---- Decide mod-freq end... \n");
    return 0;
}

// ---- frequency change -------------------------------------------------------------------------

namespace {

// What the next mount is built from (caller holds calc_lock).
MountInput mount_input(ImxPriv *s) {
    // Reads many fields of s and must run under calc_lock. lens_source may also refresh s->lens
    // from the binary lens as a side effect.
    MountInput in;
    memcpy(in.path, s->param_name, sizeof in.path);
    in.file_ok = s->calib_file_ok != 0;
    in.mod_freq[0] = s->mod_freq[0];
    in.mod_freq[1] = s->mod_freq[1];
    in.dual = s->dual_mode != 0;
    in.width = s->width;
    in.height = s->height;
    in.roi_row = s->roi_row;
    in.roi_col = s->roi_col;
    in.tcoef_freq_indep = s->tcoef_freq_indep != 0;
    in.mirror_camera = s->mirror_camera;
    in.have_lens = s->lens_bin != nullptr;
    // True only until a frequency list has been adopted from a mount.
    in.want_freq_list = s->calib_freq_cnt == 0;
    in.lens = lens_source(s);
    return in;
}

// Mounts the calibration for the driver's frequencies and window: built
// aside with calc_lock free (the caller holds mount_lock), then swapped in
// under calc_lock; the driver takes the file's lens and frequency list when
// it has none yet. `after` runs under calc_lock after the swap.
template <typename After>
void remount(ImxPriv *s, After after) {
    // The input and the camera information are copied under calc_lock; the file work below runs
    // with the lock released.
    MountInput in;
    zelox_param_val_u_cinfo ci;
    {
        zq_locker g(&s->calc_lock);
        in = mount_input(s);
        ci = s->dev_cinfo;
    }
    // The file verified at open may since have been replaced, by one that a
    // replayed recording left: the mount reads the file decided on here.
    zelox_param_file_t pf{};
    // When the file does not count, pf stays zero-initialised and the mount is built without an
    // open file.
    if (in.file_ok) zq::calib::open_for_camera(&pf, "imx_calc_mount_calib", in.path, ci);
    std::shared_ptr<Mount> m = build_mount(in, &pf);
    zelox_param_close(&pf);
    // old is declared before the locker, so it is destroyed after the locker unlocks. The last
    // reference to the previous mount is therefore dropped outside calc_lock.
    MountRef old; // released after calc_lock
    zq_locker g(&s->calc_lock);
    // The mount never keeps the lens. The driver adopts it only when it has no binary lens;
    // otherwise the new one is unloaded. Either way the mount's pointer is cleared.
    if (m->lens) {
        if (s->lens_bin) {
            zelox_param_len_unload(m->lens);
        } else {
            s->lens_bin = m->lens;
            s->lens_file_ok = 1;
        }
        m->lens = nullptr;
    }
    if (s->calib_freq_cnt == 0 && !m->freqs.empty()) {
        // The list is cut to the array's capacity; a longer list keeps only its first
        // ZQ_IMX_CALIB_FREQ_MAX entries.
        const size_t cnt = m->freqs.size() < ZQ_IMX_CALIB_FREQ_MAX ? m->freqs.size() : ZQ_IMX_CALIB_FREQ_MAX;
        memcpy(s->calib_freqs, m->freqs.data(), cnt * sizeof(uint32_t));
        s->calib_freq_cnt = static_cast<uint8_t>(cnt);
    }
    s->h_reverse = m->h_reverse ? 1 : 0;
    // Logged only when a live mount is replaced by a failed one.
    if (s->mounted && !m->ok && s->mount)
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, "imx_calc_unmount_calib", "[%s]Calib data unload [freq=%d]\n",
                   static_cast<int>(s->mount->calc.info.freq));
    // The driver's frequencies follow what the mount settled on, which may differ from what was
    // asked for.
    s->mod_freq[0] = m->mod_freq[0];
    s->mod_freq[1] = m->mod_freq[1];
    s->mounted = m->ok ? 1 : 0;
    old = std::move(s->mount);
    s->mount = std::move(m);
    // after() still runs under calc_lock, so its writes appear together with the swapped mount.
    after();
}

} // namespace

// Copies everything one frame's processing needs. The mount is copied as a shared_ptr, so a
// remount during decoding does not free the mount a frame is using.
FrameSettings settings_locked(const ImxPriv *s) {
    FrameSettings d;
    d.sync = s->f_en_sync_delay;
    d.median = s->f_en_median;
    d.bpf = s->f_en_bpf2d_iir;
    d.fly = s->f_en_flyfilter;
    d.min_amp = s->f_en_min_amp;
    d.hyst = s->f_en_hysteresis;
    d.fill = s->f_en_fill_hole;
    d.fly_th = s->f_param_flyfilter_th;
    d.min_amp_a = s->f_param_min_amp;
    d.hyst_h = s->f_param_hysteresis;
    d.sync_delay = s->f_param_sync_delay;
    d.mount = s->mount;
    // Mounted only when the mount matches the current frequency pair, not just when one is
    // present.
    d.mounted = is_mounted(s->mount.get(), s->mod_freq);
    d.mod_freq[0] = s->mod_freq[0];
    d.mod_freq[1] = s->mod_freq[1];
    d.dmax_mm = s->dmax_mm;
    d.dmax_dual[0] = s->dmax_dual[0];
    d.dmax_dual[1] = s->dmax_dual[1];
    d.width = s->width;
    d.height = s->height;
    d.pixel_calib = s->f_en_pixel_calib != 0;
    d.offset_on = s->f_en_offset != 0;
    d.scale = s->f_param_scale;
    d.offset_mm = s->f_param_offset_mm;
    d.temp_calib = s->f_en_temp_calib != 0;
    d.sys_calib = s->f_en_sys_calib != 0;
    d.sys_coeff = s->sys_calib_coeff;
    d.sys_offset = s->sys_calib_offset;
    d.temp_cb = s->temp_cb;
    d.temp_ib = s->temp_ib;
    d.fps_set = s->fps_set;
    d.intg_us = s->intg_us;
    return d;
}

FrameSettings take_settings(ImxPriv *s) {
    // Takes calc_lock for the copy; settings_locked is for callers already holding it.
    zq_locker g(&s->calc_lock);
    return settings_locked(s);
}

bool imx_calc_is_mounted(zelox_drv_t *drv) {
    ImxPriv *s = priv_of(drv);
    if (!s) return false;
    zq_locker g(&s->calc_lock);
    // Checks the mount against the current pair under calc_lock.
    return is_mounted(s->mount.get(), s->mod_freq);
}

// The lock order is mount_lock, then calc_lock. mount_lock serialises whole remounts, while
// calc_lock is held only for short reads and writes.
void imx_event_freq_change(zelox_drv_t *drv, uint32_t f0, uint32_t f1) {
    static constexpr const char *kTag = "imx_event_freq_change";
    ImxPriv *s = priv_of(drv);
    if (!s) return;
    zq_locker order(&s->mount_lock);
    {
        zq_locker g(&s->calc_lock);
        // A new pair always remounts, and an unchanged pair remounts only when the last mount
        // failed.
        if (f0 != s->mod_freq[0] || f1 != s->mod_freq[1]) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]MOD_FREQ change: [%d, %d] -> [%d, %d] HZ\n",
                       static_cast<int>(s->mod_freq[0]), static_cast<int>(s->mod_freq[1]), static_cast<int>(f0),
                       static_cast<int>(f1));
        } else if (s->mounted) {
            return;
        } else {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]MOD_FREQ [%d, %d] HZ: try loading calib data\n",
                       static_cast<int>(f0), static_cast<int>(f1));
        }
        s->mod_freq[0] = f0;
        s->mod_freq[1] = f1;
        // A dual mount is dual operation, whoever asked for it (the
        // calibration loading at open mounts the camera's two frequencies
        // before any hook).
        s->dual_mode = f1 != 0 ? 1 : 0;
    }
    // The ranges use s->mod_freq as the mount left it, not f0 and f1. For example, 120/40 MHz
    // gives dmax_dual {1249, 3747} and dmax_mm 1249.
    remount(s, [&] {
        if (f1 != 0) {
            s->dmax_dual[0] = range_of(s->mod_freq[0]);
            s->dmax_dual[1] = range_of(s->mod_freq[1]);
        }
        // The single-frequency range follows f0 in both modes: frames of a
        // single-frequency layout decode with it.
        s->dmax_mm = range_of(s->mod_freq[0]);
        // Pixel calibration is switched on exactly when the mount succeeded.
        s->f_en_pixel_calib = s->mounted;
    });
}

// ---- hooks ---------------------------------------------------------------------------------

void imx_on_update_mod_freq(zelox_drv_t *drv, uint32_t f0, uint32_t f1, int) {
    static constexpr const char *kTag = "imx_on_update_mod_freq";
    ImxPriv *s = priv_of(drv);
    if (!s) return;
    // A zero f0 skips the remount but still runs the table below.
    if (f0 != 0) imx_event_freq_change(drv, f0, f1);
    {
        zq_locker g(&s->calc_lock);
        // The frequency table is skipped entirely when depth_filter_mode is 240, so the tuned
        // values stay as they are.
        if (s->depth_filter_mode != 240) {
            // Whole MHz by integer division. For example, 45500000 Hz gives 45, and the first row
            // with a minimum at or below 45 is {30, 4, 0.05, 0.06}.
            const float mhz = static_cast<float>(f0 / 1000000u);
            s->f_param_flyfilter_th = 0;
            for (const auto &row : kFreqTable) {
                // Below 12 MHz, f0 = 0 included, no row matches, so the threshold stays 0 and both
                // sigmas keep their old values.
                if (row[0] <= mhz) {
                    s->f_param_flyfilter_th = static_cast<uint32_t>(row[1]);
                    s->f_param_bpf_sigma_range = row[2];
                    s->f_param_bpf_sigma_spatial = row[3];
                    break;
                }
            }
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]FLYF  : threshold=%u\n", s->f_param_flyfilter_th);
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]BPF   : sigma range=%f, sigma spatial=%f\n",
                       static_cast<double>(s->f_param_bpf_sigma_range),
                       static_cast<double>(s->f_param_bpf_sigma_spatial));
            // Pushes the values just changed through the registered tuning keys.
            zqtele_sync(s->tele, 1);
        }
    }
    // The coefficient and offset are read again after every frequency update, outside calc_lock.
    read_sys_calib_coeff(drv);
}

void imx_on_update_fmt(zelox_drv_t *drv, uint32_t) {
    // Only the coefficient is reread; the format itself is not kept here.
    if (priv_of(drv)) read_sys_calib_coeff(drv);
}

// A nonzero index with a nonzero value turns HDR on, and a nonzero index with zero turns it off.
// Index 0 only records the integration time.
void imx_on_update_intg_time(zelox_drv_t *drv, uint32_t value, int index) {
    static constexpr const char *kTag = "imx_on_update_intg_time";
    ImxPriv *s = priv_of(drv);
    if (!s) return;
    // The HDR state and the saved format are shared with the filter switch
    // and the use cases (other threads): read and written under calc_lock,
    // which is never held across the format write (it comes back into the
    // format hook).
    int hdr_state;
    if (index != 0 && value != 0) {
        const uint32_t cur = zq_priv_get_fmt(drv->dev);
        // When the format is already 15, saved_fmt is left as it was, so an earlier saved format
        // survives.
        if (cur != 15) {
            {
                zq_locker g(&s->calc_lock);
                s->saved_fmt = static_cast<int32_t>(cur);
            }
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]fmt auto change: %d->%d\n", static_cast<int>(cur), 15);
            if (!set_format(drv->dev, 15)) ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]set to fmt %d failed\n", 15);
        }
        zq_locker g(&s->calc_lock);
        s->f_en_hdr = 1;
        hdr_state = 1;
    } else if (index != 0) {
        const int32_t cur = static_cast<int32_t>(zq_priv_get_fmt(drv->dev));
        int32_t saved;
        {
            zq_locker g(&s->calc_lock);
            saved = s->saved_fmt;
        }
        // Only a real saved format (1 or more, with -1 meaning none) that differs from the current
        // one is restored. saved_fmt is then cleared to -1 in every case.
        if (saved >= 1 && saved != cur) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]fmt auto change: %d->%d\n", static_cast<int>(cur),
                       static_cast<int>(saved));
            if (!set_format(drv->dev, static_cast<uint32_t>(saved)))
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s]set to fmt %d failed\n", static_cast<int>(saved));
        }
        zq_locker g(&s->calc_lock);
        s->f_en_hdr = 0;
        s->saved_fmt = -1;
        hdr_state = 0;
    } else {
        zq_locker g(&s->calc_lock);
        // 0xFFFF leaves the stored integration time unchanged.
        if (value != 0xFFFF) s->intg_us = value;
        hdr_state = s->f_en_hdr;
    }
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s]intg%d: %d, hdr_en=%d\n", index, static_cast<int>(value), hdr_state);
}

void imx_on_update_fps(zelox_drv_t *drv, int fps) {
    ImxPriv *s = priv_of(drv);
    if (!s) return;
    zq_locker g(&s->calc_lock);
    // The pending flag makes the next imx_frame_get_info take this value as the measured rate and
    // start a new measuring window.
    s->fps_set_pending = 1;
    s->fps_set = static_cast<uint32_t>(fps);
}

void imx_on_update_ambient_light_coeff(zelox_drv_t *drv, uint16_t k) {
    ImxPriv *s = priv_of(drv);
    if (!s) return;
    zq_locker g(&s->calc_lock);
    // Zero becomes 1, so the divide in imx_frame_raw_proc never divides by zero.
    s->f_param_ambient_k = k != 0 ? k : 1;
}

void imx_on_cap_state(zelox_drv_t *drv, uint8_t started) {
    ImxPriv *s = priv_of(drv);
    // Only a stop resets anything; a start returns at once.
    if (!s || started) return;
    zq_locker g(&s->calc_lock);
    // Marking the ring not full restarts the temperature medians, and the zeroed times restart the
    // log and rate windows on the next capture.
    s->temp_ring.full = 0;
    s->temp_log_time[0] = s->temp_log_time[1] = 0;
    s->fps_last_time[0] = s->fps_last_time[1] = 0;
}

// ---- frame information ---------------------------------------------------------------------

namespace {

// Integration time from the sensor's embedded data (see imx_frame_get_info).
uint32_t meta_intg_of(const uint8_t *meta, uint32_t meta_size, uint32_t meta_len) {
    // Gives 0 without data or when meta_size is not above 587 and below meta_len. Gives 1 for a
    // layout code it does not know.
    if (!meta || !(meta_size > 587 && meta_size < meta_len)) return 0;
    // For example, meta[16] = 0x45 and meta[19] = 0x60 give code 0x456.
    const uint32_t code = static_cast<uint32_t>(meta[16]) << 4 | meta[19] >> 4;
    const uint8_t *v;
    if (code == 0x456 || code == 0x556) {
        v = meta + 367;
    } else if (code == 0x516 || code == 0x518 || code == 0x528) {
        v = meta + 287;
    } else {
        return 1;
    }
    // Four bytes three apart are assembled high to low. For example, a value of 2400 gives 2400 /
    // 120 + 1 = 21.
    const uint32_t val = static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[3]) << 16 |
                         static_cast<uint32_t>(v[6]) << 8 | v[9];
    return val / 120 + 1;
}

} // namespace

bool imx_frame_get_info(zelox_drv_t *drv, zelox_frame_info_t *info, const zq_frame_hdr_t *hdr, const void *meta,
                        uint32_t meta_len) {
    static constexpr const char *kTag = "imx_frame_get_info";
    ImxPriv *s = priv_of(drv);
    // Fills the frame information and, under calc_lock, updates the temperatures and the measured
    // frame rate.
    if (!s || !info || !hdr) return false;
    int16_t tcb = hdr->temp0, tib = hdr->temp1;
    const bool replay = s->replay;
    zq_timeval_t tv;
    now(&tv);

    zq_locker g(&s->calc_lock);
    // 1. Temperature medians over the last seven frames (live devices).
    if (!replay) zq_temp_smooth(&s->temp_ring, &tcb, &tib, kTag);
    // The monitor below is given the value from before the sanity check.
    const int16_t tib_seen = tib;
    // 2. Tib sanity.
    zq_temp_check_tib(tcb, &tib, hdr->temp1, {-300, 1250, 1000}, &s->ib_warned, kTag);
    s->temp_cb = tcb;
    s->temp_ib = tib;
    // 4. Temperature monitor.
    if (zq_temp_monitor(s->f_en_temp_monitor && hdr->frame_format != 171, tib_seen, tcb, s->fps_meas, s->fps_set,
                        tv.tv_sec, s->temp_log_time[0])) {
        s->temp_log_time[0] = tv.tv_sec;
        s->temp_log_time[1] = tv.tv_usec;
    }
    // 5.-7. The frame information.
    const uint32_t w = hdr->width ? hdr->width : ZQ_DEFAULT_WIDTH;
    const uint32_t h = hdr->height ? hdr->height : ZQ_DEFAULT_HEIGHT;
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]frame: fmt=%d, sz=%d, wxh=%dx%d, meta=%u\n", hdr->frame_format,
               static_cast<int>(hdr->frame_size), static_cast<int>(w), static_cast<int>(h), hdr->meta_size);
    // The whole record is cleared, so fields not filled below are zero.
    memset(info, 0, sizeof(*info));
    zq_frame_info_fill(info, hdr, w, h, s->temp_cb, s->temp_ib);
    info->meta_size = hdr->meta_size;
    // Called with the frame's meta_len as the bound, so the offsets read stay within the buffer.
    info->meta_intg = meta_intg_of(static_cast<const uint8_t *>(meta), hdr->meta_size, meta_len);
    // 8. Time stamp: today's UTC date with the header's time of day.
    zq_frame_info_stamp(info, hdr->time, static_cast<int64_t>(time(nullptr)));
    // 9. Frame rate.
    s->frame_cnt++;
    if (s->fps_set_pending) {
        s->fps_meas = static_cast<float>(s->fps_set);
        s->fps_set_pending = 0;
        s->fps_last_cnt = s->frame_cnt;
        s->fps_last_time[0] = tv.tv_sec;
        s->fps_last_time[1] = tv.tv_usec;
    } else {
        // Signed arithmetic handles a negative microsecond difference. For example, 3 s and
        // -500000 us give 3000 - 500 = 2500 ms.
        const int64_t ms = (static_cast<int64_t>(tv.tv_sec) - s->fps_last_time[0]) * 1000 +
                           (static_cast<int64_t>(tv.tv_usec) - s->fps_last_time[1]) / 1000;
        // For example, 90 frames over 3000 ms give 30.0. Shorter intervals keep the previous
        // value.
        if (ms >= 3000) {
            // The frame count is taken modulo 65536.
            const uint32_t frames = (s->frame_cnt - s->fps_last_cnt) & 0xFFFFu;
            s->fps_meas = static_cast<float>(1000.0 * frames / static_cast<double>(ms));
            s->fps_last_cnt = s->frame_cnt;
            s->fps_last_time[0] = tv.tv_sec;
            s->fps_last_time[1] = tv.tv_usec;
        }
    }
    return true;
}

// ---- ambient frames -----------------------------------------------------------------------

int imx_frame_raw_proc(zelox_drv_t *drv, void *data, int count, zelox_frame_info_t *info) {
    ImxPriv *s = priv_of(drv);
    // Only single-buffer frames whose format's low byte is 11 are taken; every other frame returns
    // 0 and passes on.
    if (!s || count != 1 || !data || !info || (info->frame_format & 0xFF) != 11) return 0;
    const uint32_t fs = info->frame_size;
    zq_locker g(&s->calc_lock);
    // An oversized frame is dropped but still reported consumed, and the old buffer stays as it
    // is.
    if (fs > kMaxAmbientBytes) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, "imx_frame_raw_proc", "[%s]ambient frame too large: %u\n", fs);
        return ZELOX_DRV_CONSUMED;
    }
    // The buffer is reallocated only when the size changes. A zero size still gets one byte so the
    // pointer is non-null. On failure ambient_len becomes 0, so the next frame tries again.
    if (s->ambient_len != fs || !s->ambient_buf) {
        free(s->ambient_buf);
        s->ambient_buf = static_cast<int16_t *>(malloc(fs ? fs : 1));
        s->ambient_len = s->ambient_buf ? fs : 0;
        if (!s->ambient_buf) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, "imx_frame_raw_proc", "[%s]malloc failed\n");
            return ZELOX_DRV_CONSUMED;
        }
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const int32_t k = s->f_param_ambient_k ? s->f_param_ambient_k : 1;
    // fs / 2 little-endian samples are read, and an odd trailing byte is ignored.
    for (uint32_t i = 0; i < fs / 2; i++) {
        const int32_t v = get_le16(p + 2 * i);
        // For example, a sample of 2148 with k = 2 and calibration on stores (2148 - 2048) / 2 =
        // 50. With f_en_ambient_calib at 0, every sample stores 0.
        s->ambient_buf[i] = static_cast<int16_t>((v - 2048) / k * s->f_en_ambient_calib);
    }
    return ZELOX_DRV_CONSUMED;
}

// Always 0, whatever it is given.
int feature_bfps_need_data(zelox_drv_t *, void *, uint32_t, zelox_frame_info_t *) { return 0; }

// ---- lens ------------------------------------------------------------------------------------

zq_calib_len_param_t lens_source(ImxPriv *s) {
    // A lens file wins, and a binary lens is first copied into s->lens. Next comes the camera's
    // lens, then s->lens, which holds the built-in or header lens. Callers hold calc_lock.
    if (s->lens_file_ok) {
        lens_from_bin(s);
        return s->lens;
    }
    return s->dev_lens_ok ? s->dev_lens : s->lens;
}

bool imx_lens_param_get(zelox_drv_t *drv, zq_calib_len_param_t *out, uint32_t w, uint32_t h) {
    ImxPriv *s = priv_of(drv);
    if (!s || !out || w == 0 || h == 0) return false;
    // Callers hold calc_lock, since lens_source can write s->lens.
    return zq::scale_lens(lens_source(s), out, w, h, "imx_lens_param_get");
}

bool imx_drv_lens_param_get(zelox_drv_t *drv, zq_calib_len_param_t *out, uint32_t w, uint32_t h) {
    ImxPriv *s = priv_of(drv);
    // Through the casts, widths or heights of 2^31 or more count as non-positive and are refused.
    if (!s || static_cast<int32_t>(w) <= 0 || static_cast<int32_t>(h) <= 0) return false;
    // The lens is refreshed from the lens record here and by the mounts and
    // the region hook (other threads), all under calc_lock.
    zq_locker g(&s->calc_lock);
    return imx_lens_param_get(drv, out, w, h);
}

zelox_param_len_bin_t *imx_lens_data_get(zelox_drv_t *drv) {
    ImxPriv *s = priv_of(drv);
    if (!s) return nullptr;
    // Set once (a lens file at init, else the calibration file's lens at a
    // mount) and freed at uninit.
    zq_locker g(&s->calc_lock);
    // The pointer stays owned by the driver; callers must not unload it.
    return s->lens_bin;
}

// ---- calibrated frequencies ----------------------------------------------------------------

// *count is the capacity of freqs on entry and the entries written on return.
int imx_calib_freq_list_get(zelox_drv_t *drv, uint32_t *freqs, uint32_t *count) {
    // Returns the full stored count, even when fewer entries fit. For example, 5 stored with a
    // capacity of 3 writes 3, sets *count to 3, and returns 5.
    ImxPriv *s = priv_of(drv);
    if (!s) return 0;
    zq_locker g(&s->calc_lock);
    uint32_t n = s->calib_freq_cnt;
    if (count) {
        if (n > *count) n = *count;
        // With freqs null nothing is copied and *count is set to 0.
        if (freqs) memcpy(freqs, s->calib_freqs, n * sizeof(uint32_t));
        *count = freqs ? n : 0;
    }
    return s->calib_freq_cnt;
}

// ---- region of interest ----------------------------------------------------------------------

void imx_on_update_roi(zelox_drv_t *drv, const zelox_param_roi_t *roi_in) {
    // Sets the image size from binning or from an explicit window, and rebins and remounts only
    // when the size or the start changes.
    static constexpr const char *kTag = "imx_on_update_roi";
    ImxPriv *s = priv_of(drv);
    if (!s || !roi_in) return;
    zelox_param_roi_t roi;
    memcpy(&roi, roi_in, sizeof roi);
    uint32_t w, h;
    // Binning 0 to 3 halves the size per step; for example, binning 2 gives 160 x 120.
    if (roi.binning <= 3) {
        w = ZQ_DEFAULT_WIDTH >> roi.binning;
        h = ZQ_DEFAULT_HEIGHT >> roi.binning;
        zq_calib_len_param_t lp{};
        bool scaled;
        {
            zq_locker g(&s->calc_lock);
            scaled = imx_lens_param_get(drv, &lp, w, h);
            // A lens that cannot be scaled to the binned size leaves the map
            // as it is: a zeroed lens record would make a meaningless map.
            if (scaled) zq_calib_len_update_map(zq_priv_get_len_calib_handle(drv->dev), &lp);
        }
        // When scaling failed, lp is still zeroed and these logs show zeros.
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]cx:%f, cy:%f, fx:%f, fy:%f\n", lp.cx, lp.cy, lp.fx, lp.fy);
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTag, "[%s]d0:%f, d1:%f, d2:%f, d3:%f ,d4:%f\n", lp.dcoef[0], lp.dcoef[1],
                   lp.dcoef[2], lp.dcoef[3], lp.dcoef[4]);
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s] roi updated: %ux%u @ (%u, %u), binning=%u\n", w, h,
                   static_cast<unsigned>(roi.scol), static_cast<unsigned>(roi.srow),
                   static_cast<unsigned>(roi.binning));
    } else {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTag, "[%s] roi wrong mode: binning=%u\n", static_cast<unsigned>(roi.binning));
        // The window must lie inside the sensor: a reversed or oversized one
        // (from a camera or a recording) changes nothing.
        if (roi.ecol < roi.scol || roi.erow < roi.srow || roi.ecol - roi.scol + 1u > ZQ_DEFAULT_WIDTH ||
            roi.erow - roi.srow + 1u > ZQ_DEFAULT_HEIGHT) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTag, "[%s] roi out of range: [%u, %u] - [%u, %u]\n",
                       static_cast<unsigned>(roi.scol), static_cast<unsigned>(roi.srow),
                       static_cast<unsigned>(roi.ecol), static_cast<unsigned>(roi.erow));
            return;
        }
        // For example, scol 100 and ecol 419 give a width of 320.
        w = roi.ecol - roi.scol + 1u;
        h = roi.erow - roi.srow + 1u;
    }
    bool same;
    {
        zq_locker g(&s->calc_lock);
        // The per-pixel tables are binned from the window's start: a window
        // that moves keeps its size but needs them binned again.
        same = w == s->width && h == s->height && roi.srow == s->roi_row && roi.scol == s->roi_col;
        // The start is stored even when nothing else changed.
        s->roi_row = roi.srow;
        s->roi_col = roi.scol;
        if (!same) {
            s->width = static_cast<uint16_t>(w);
            s->height = static_cast<uint16_t>(h);
        }
    }
    // An unchanged window skips both the filter reload and the remount.
    if (same) return;
    // The filter is reloaded before mount_lock is taken, and the remount then uses the new width
    // and height.
    filter_bpf_reload_parameter(drv, true);
    zq_locker order(&s->mount_lock);
    remount(s, [] {});
}

// ---- use cases ---------------------------------------------------------------------------------

namespace {

// Bounded by both the stored count and the array capacity.
bool calibrated(const ImxPriv *s, uint32_t f) {
    for (uint32_t i = 0; i < s->calib_freq_cnt && i < ZQ_IMX_CALIB_FREQ_MAX; i++)
        if (s->calib_freqs[i] == f) return true;
    return false;
}

} // namespace

// Marking is sticky: once both of a row's frequencies were in the list, is_calibrated stays true
// on the stored row even if the list later changes. Returns the number of rows copied.
int imx_use_case_list(zelox_drv_t *drv, zelox_use_case_info_t *list, uint8_t max) {
    ImxPriv *s = priv_of(drv);
    if (!s || !list || max == 0) return -1;
    // At most ZQ_USE_CASES rows are copied, even when max is larger.
    const int n = max < ZQ_USE_CASES ? max : ZQ_USE_CASES;
    zq_locker g(&s->calc_lock);
    for (int i = 0; i < n; i++) {
        zelox_use_case_info_t &row = s->use_cases[i];
        bool ok = calibrated(s, row.mod_freqs[0]);
        if (row.freq_cnt == 2) ok = ok && calibrated(s, row.mod_freqs[1]);
        if (ok) row.is_calibrated = true;
        list[i] = row;
    }
    return n;
}

// Sends the rate and format of the chosen row in one batch. Row 0 uses 15 with HDR on and 16
// otherwise, and every other row uses 17.
int imx_use_case_set_uid(zelox_drv_t *drv, int index) {
    ImxPriv *s = priv_of(drv);
    if (!s || index < 0 || index >= ZQ_USE_CASES) return -1;
    zelox_param_item_t it[2] = {item(PARAM_FRAME_RATE), item(PARAM_FRAME_FORMAT)};
    {
        zq_locker g(&s->calc_lock);
        it[0].param_val.frame_rate.fps = s->use_cases[index].fps;
        it[1].param_val.frame_format.format = index == 0 ? (s->f_en_hdr ? 15u : 16u) : 17u;
        // use_case is recorded before the camera write, so it stays changed even when that write
        // fails.
        s->use_case = index;
    }
    // The batch goes to the camera with calc_lock released.
    return zelox_param_batch_set(drv->dev, it, 2) ? 0 : -1;
}

int imx_use_case_get_cur(zelox_drv_t *drv, zelox_use_case_info_t *out) {
    ImxPriv *s = priv_of(drv);
    if (!s || !out) return -1;
    zq_locker g(&s->calc_lock);
    // A stored index outside the rows falls back to row 0.
    const int32_t i = s->use_case >= 0 && s->use_case < ZQ_USE_CASES ? s->use_case : 0;
    *out = s->use_cases[i];
    return 0;
}

// Always returns 0.
int imx_reserved(zelox_drv_t *) { return 0; }
// Always returns 1.
int imx_reserved2(zelox_drv_t *) { return 1; }

} // namespace zq::imx

using namespace zq::imx;

// Every op is wrapped with ZQ_NOTHROW_OP. The designated initializers must follow the member order
// of zelox_drv_ops_t, as C++ requires.
extern "C" const zelox_drv_ops_t imx_drv_ops = {
    .init = ZQ_NOTHROW_OP(imx_init),
    .uninit = ZQ_NOTHROW_OP(imx_uninit),
    .frame_get_info = ZQ_NOTHROW_OP(imx_frame_get_info),
    .frame_decode = ZQ_NOTHROW_OP(imx_frame_decode),
    .need_data = ZQ_NOTHROW_OP(feature_bfps_need_data),
    .frame_raw_proc = ZQ_NOTHROW_OP(imx_frame_raw_proc),
    .lens_param_get = ZQ_NOTHROW_OP(imx_drv_lens_param_get),
    .lens_data_get = ZQ_NOTHROW_OP(imx_lens_data_get),
    .calib_freq_list_get = ZQ_NOTHROW_OP(imx_calib_freq_list_get),
    .use_case_list = ZQ_NOTHROW_OP(imx_use_case_list),
    .use_case_set_uid = ZQ_NOTHROW_OP(imx_use_case_set_uid),
    .get_cur_use_case = ZQ_NOTHROW_OP(imx_use_case_get_cur),
    .on_cap_state = ZQ_NOTHROW_OP(imx_on_cap_state),
    .on_update_fps = ZQ_NOTHROW_OP(imx_on_update_fps),
    .on_update_intg_time = ZQ_NOTHROW_OP(imx_on_update_intg_time),
    .on_update_fmt = ZQ_NOTHROW_OP(imx_on_update_fmt),
    .on_update_mod_freq = ZQ_NOTHROW_OP(imx_on_update_mod_freq),
    .on_update_ambient_light_coeff = ZQ_NOTHROW_OP(imx_on_update_ambient_light_coeff),
    .on_update_roi = ZQ_NOTHROW_OP(imx_on_update_roi),
    .calib_load = ZQ_NOTHROW_OP(imx_calib_load),
    .reserved = ZQ_NOTHROW_OP(imx_reserved),
    .reserved2 = ZQ_NOTHROW_OP(imx_reserved2),
    .filter_enable = ZQ_NOTHROW_OP(imx_filter_enable),
    .filter_disable = ZQ_NOTHROW_OP(imx_filter_disable),
};
