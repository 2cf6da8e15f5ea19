// EPC calibration: the parameter file walk for one frequency (bytes to a
// plain result; the mount is in epc_mount.cpp, the temperature correction in
// epc_temp.cpp).
#include "epc_drv.h"

#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_drv_log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zq::epc {

namespace {

constexpr const char *kLoadTag = "calib_load";

// The bound handed to calib_temp_validate for every temperature coefficient before it is stored.
constexpr float kTempLimit = 1000.0f;

// The walk's state: the result, the wanted frequency and the list.
struct walk {
    // The result the walk fills; it is freed and zeroed by calib_load_file on any failure.
    DrnuResult *res;
    // 0 means any frequency until the first DRNU block is taken, which then fixes it to that
    // block's frequency.
    uint32_t want;
    // The caller's array of seen frequencies; cap is its capacity and count the entries written,
    // so it never grows past cap.
    uint32_t *list;
    int32_t cap;
    int32_t count = 0;
    // Whether a DRNU block was applied; without one a walk that had no error returns -2.
    bool taken = false;
};

// Hz to MHz for the logs only.
float mhz(uint32_t f) { return static_cast<float>(f) / 1.0e6f; }

// Type 1 or 3. False ends the walk with -1.
bool drnu_block(walk &wk, const zq::calib::Header &fh, const zq::calib::BlockRef &b, const std::vector<uint8_t> &bytes,
                const char *path) {
    DrnuBlockInfo info;
    // Returns the header length, which is where the payload starts; 0 means the header could not
    // be parsed.
    const size_t hl = calib_drnu_info_parse(bytes.data(), bytes.size(), fh.version, fh.sub_version, &info);
    if (hl == 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]read blk#%d t1/3 hdr failed: %s\n", static_cast<int>(b.index), path);
        return false;
    }
    // Normalised before the frequency is listed and compared, so both use the same value.
    calib_drnu_info_normalise(&info);
    // Every type 1 or 3 block is listed, also those skipped below and repeats of a frequency.
    if (wk.list && wk.count < wk.cap) wk.list[wk.count++] = info.freq;
    if (wk.want != 0 && wk.want != info.freq) return true; // another frequency: skipped
    const uint8_t *payload = bytes.data() + hl;
    const size_t plen = bytes.size() - hl;
    // 64-bit so width times height cannot wrap; e.g. 320 x 240 gives 76800 pixels and need 614400
    // bytes.
    const uint64_t px = static_cast<uint64_t>(info.width) * info.height;
    if (b.type == 3) {
        if (plen < ZQ_DRNU_MODEL_SIZE) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]read blk#%d data failed: %s\n", static_cast<int>(b.index), path);
            return false;
        }
        // The table behind the model: a gain and an offset plane of w x h.
        const uint64_t need = 2 * px * sizeof(float);
        // The pixel bound is tested first, so need is only used for a bounded plane; the
        // subtraction cannot wrap because the model size was checked above.
        if (px > ZQ_DRNU_MAX_PIXELS || plen - ZQ_DRNU_MODEL_SIZE < need) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]read blk#%d payload failed: %s\n", static_cast<int>(b.index),
                       path);
            return false;
        }
        // Allocated before the old table is freed, so a failed allocation leaves the previous
        // result intact.
        auto *lut = static_cast<float *>(malloc(static_cast<size_t>(need)));
        if (!lut) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]malloc failed\n");
            return false;
        }
        const uint8_t *t = payload + ZQ_DRNU_MODEL_SIZE;
        // Both planes, 2 x px floats, are read little-endian into one buffer; lut_plane records px
        // so a reader can find where the second plane begins.
        for (uint64_t i = 0; i < 2 * px; i++) lut[i] = get_le_f32(t + 4 * i);
        // A later block of the same frequency replaces the earlier one.
        calib_drnu_result_free_lut(wk.res);
        // The model comes from the first ZQ_DRNU_MODEL_SIZE bytes of the payload; the table
        // follows it.
        calib_drnu_model_parse(payload, &wk.res->model);
        wk.res->drnu_lut = lut;
        wk.res->lut_plane = static_cast<uint32_t>(px);
        wk.res->info = info;
        calib_drnu_result_full_roi(wk.res);
    } else {
        DrnuBlock blk;
        blk.version = fh.version;
        blk.sub_version = fh.sub_version;
        blk.info = info;
        blk.payload = payload;
        blk.payload_len = plen;
        // The file's header lens (when it names one) for the depth-to-radial
        // conversion of the references.
        blk.has_lens = fh.lens_name[0] != '\0';
        blk.cx = fh.cx;
        blk.cy = fh.cy;
        blk.fx = fh.fx;
        blk.fy = fh.fy;
        // Type 1 builds its result from the payload and the header lens; a refusal ends the whole
        // walk.
        if (!calib_drnu_result_calc(&blk, wk.res)) return false;
    }
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag,
               "[%s] BLK#%u [t=%u]: f=%.1f MHz, t_cal=%.1f/%.1f, fps=%u, nref=%u, intg=%u\n", b.index,
               static_cast<unsigned>(b.type), mhz(info.freq), info.t_cal_cb / 10.0, info.t_cal_ib / 10.0,
               static_cast<unsigned>(info.fps), static_cast<unsigned>(info.nref), info.intg);
    // Fixing want here makes later blocks of other frequencies skip, so with freq 0 the first DRNU
    // block in file order wins, and a later block of that frequency replaces it.
    wk.want = info.freq;
    wk.taken = true;
    return true;
}

// Types 5 and 6. False ends the walk with -1; a block that gives no
// coefficients is skipped.
bool temp_block(walk &wk, const zq::calib::BlockRef &b, const std::vector<uint8_t> &bytes) {
    TempBlockHeader th;
    if (!calib_temp_hdr_parse(bytes.data(), bytes.size(), &th)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]read temp calib blk failed: %s\n", "header short");
        return false;
    }
    if (calib_temp_blk_len(th) != bytes.size()) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]read temp calib blk data failed: %s\n",
                   "size does not match the count");
        return false;
    }
    // Zeroed, so a set shorter than ZQ_TEMP_COEF_MAX leaves zeros in the unused slots.
    float u[ZQ_TEMP_COEF_MAX] = {};
    int count = 0;
    if (b.type == 5) {
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag,
                   "[%s] BLK#%u [t=%u]: Tvec=%u, f=%.1f Mhz, fps=%u, intg=%u, tenv=%.1f, ROI=(%d,%d,%d,%d)\n", b.index,
                   5u, static_cast<unsigned>(th.count), mhz(th.freq), static_cast<unsigned>(th.fps),
                   static_cast<unsigned>(th.intg), th.tenv / 10.0, th.roi[2], th.roi[3], th.roi[0], th.roi[1]);
        std::vector<TempVector> v(th.count);
        for (size_t i = 0; i < v.size(); i++)
            calib_temp_vec_parse(bytes.data() + ZQ_TEMP_HDR_SIZE + i * ZQ_TEMP_VEC_SIZE, &v[i]);
        // The fit returns the number of coefficients; 0 skips this block and the walk goes on.
        count = calib_temp_fit(v.data(), static_cast<int>(v.size()), u, kLoadTag);
        if (count == 0) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, kLoadTag, "[%s] BLK#%u [t=%u]: %u temperature vectors cannot be fitted\n",
                       b.index, 5u, static_cast<unsigned>(th.count));
            return true;
        }
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag,
                   "[%s] BLK#%u [t=%u]: f=%.1f Mhz, fps=%u, intg=%u, Temp coef: [%.3f, %.3f, %.3f, %.3f, %.3f, "
                   "%.3f][%.3f,%.3f,%.3f,%.3f]\n",
                   b.index, 5u, mhz(th.freq), static_cast<unsigned>(th.fps), static_cast<unsigned>(th.intg), u[0], u[1],
                   u[2], u[3], u[4], 0.0, 0.0, 0.0, 0.0, 0.0);
    } else {
        // Three or fewer stored coefficients skip the block despite the error log; the walk
        // continues.
        if (th.count <= 3) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s] BLK#%u [t=%u]: temp result coef cnt wrong: %d\n", b.index, 6u,
                       static_cast<int>(th.count));
            return true;
        }
        count = th.count;
        // Only the first ZQ_TEMP_COEF_MAX coefficients are read; the rest of the block is ignored.
        if (count > ZQ_TEMP_COEF_MAX) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, kLoadTag, "[%s] BLK#%u [t=%u]: %d temp coefs, the first %d used\n", b.index, 6u,
                       count, ZQ_TEMP_COEF_MAX);
            count = ZQ_TEMP_COEF_MAX;
        }
        for (int i = 0; i < count; i++) u[i] = get_le_f32(bytes.data() + ZQ_TEMP_HDR_SIZE + 4 * static_cast<size_t>(i));
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag,
                   "[%s] BLK#%u [t=%u]: f=%.1f Mhz, fps=%u, intg=%u, Temp coef: [%.3f, %.3f, %.3f, %.3f, %.3f, "
                   "%.3f][%.3f,%.3f,%.3f,%.3f]\n",
                   b.index, 6u, mhz(th.freq), static_cast<unsigned>(th.fps), static_cast<unsigned>(th.intg), u[0], u[1],
                   u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9]);
    }
    if (th.freq == 0) {
        // Its coefficients could not be scaled to any frequency.
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kLoadTag, "[%s] BLK#%u [t=%u]: temp calib of freq 0 skipped\n", b.index,
                   static_cast<unsigned>(b.type));
        return true;
    }
    // Checked against kTempLimit before the choice below, so only validated values are stored.
    calib_temp_validate(u, kTempLimit, kLoadTag);
    DrnuResult &r = *wk.res;
    bool use;
    // The first usable block is always kept; after that a block at the wanted frequency is kept
    // until another at exactly that frequency replaces a non-matching one. Otherwise the unsigned
    // differences make any frequency at or above want beat one below it, and the closer one above
    // wins: with want 80 MHz, stored 60 MHz and a new 100 MHz, 20 MHz beats the wrapped
    // difference, so 100 MHz is taken.
    if (r.tcoef_cnt == 0) {
        use = true;
    } else {
        const uint32_t stored = calib_temp_hdr_freq(r);
        if (stored == wk.want)
            use = false;
        else if (th.freq == wk.want)
            use = true;
        else
            use = th.freq - wk.want < stored - wk.want; // unsigned differences
    }
    if (!use) return true;
    // The raw header is kept so the stored frequency can be read back for the next comparison.
    r.tcoef_cnt = static_cast<uint32_t>(count);
    memcpy(r.temp_hdr, th.raw, sizeof(r.temp_hdr));
    const float range = drnu_range_mm(th.freq);
    for (int i = 0; i < ZQ_TEMP_COEF_MAX; i++) {
        r.tcoef_phase[i] = i < count ? u[i] : 0.0f;
        // Phase coefficients are converted to mm with the range of the block's own frequency, not
        // of want; slots at or beyond count become 0.
        r.tcoef_mm[i] = i < count ? u[i] * range * ZQ_PHASE_TO_UNIT : 0.0f;
    }
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag,
               "[%s] * Use Tcoef [n=%d,f=%.1f]: [%.1f,%.1f,%.1f,%.1f] [%.1f,%.1f,%.1f,%.1f] mm/deg\n", count,
               mhz(th.freq), r.tcoef_mm[0], r.tcoef_mm[1], r.tcoef_mm[2], r.tcoef_mm[3], r.tcoef_mm[4], r.tcoef_mm[5],
               r.tcoef_mm[6], r.tcoef_mm[7]);
    return true;
}

} // namespace

// Releases the table and the lens binary but leaves the other fields; reset zeroes them too.
void calib_drnu_result_free(DrnuResult *res) {
    if (!res) return;
    calib_drnu_result_free_lut(res);
    zelox_param_len_unload(res->lens_bin);
    res->lens_bin = nullptr;
}

void calib_drnu_result_reset(DrnuResult *res) {
    if (!res) return;
    calib_drnu_result_free(res);
    *res = DrnuResult{};
    // After zeroing, a scale of 1000 µm, so the scale read as scale_um / 1000 is 1.
    res->model.scale_um = 1000;
}

// Opens the file, walks it and closes it whatever the walk returned; the result is the walk's.
int calib_load(const char *path, uint32_t freq, DrnuResult *res, uint32_t *freq_list, int32_t *n_freq) {
    if (!path || !res) return -1;
    // Returns the loaded frequency without opening the file when a table is present, the frequency
    // is known, roi_applied is 0 and the caller wants any frequency or that same one.
    if (res->drnu_lut && res->info.freq > 0 && res->roi_applied == 0 && (freq == 0 || freq == res->info.freq)) {
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kLoadTag, "[%s]Calib data already loaded: freq=%u\n", res->info.freq);
        return static_cast<int>(res->info.freq);
    }
    zelox_param_file_t pf;
    if (zq::calib::open_file(&pf, path) != zq::calib::Reason::ok) return -1;
    const int ret = calib_load_file(&pf, path, freq, res, freq_list, n_freq);
    zelox_param_close(&pf);
    return ret;
}

int calib_load_file(zelox_param_file_t *pf_in, const char *path, uint32_t freq, DrnuResult *res, uint32_t *freq_list,
                    int32_t *n_freq) {
    if (!pf_in || !pf_in->opened || !res) return -1;
    if (!path) path = "";
    zelox_param_file_t &pf = *pf_in;
    const zq::calib::Header fh = zq::calib::decode_header(pf.hdr);
    // The previous result is released first, so a failed walk leaves an empty record rather than
    // an older one.
    calib_drnu_result_free(res);
    *res = DrnuResult{};
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag, "[%s]Header [%u blks, sz=%u]: v=%d/%d, ts=%u, cx/cy/fx/fy=%f/%f/%f/%f\n",
               fh.blk_cnt, fh.blk_size, static_cast<int>(fh.version), static_cast<int>(fh.sub_version), fh.ts, fh.cx,
               fh.cy, fh.fx, fh.fy);
    // The list is filled only when both the list and n_freq are given; a negative capacity counts
    // as 0.
    walk wk{res, freq, freq_list, (freq_list && n_freq) ? *n_freq : 0};
    if (wk.cap < 0) wk.cap = 0;
    int ret = 0;
    const uint32_t nb = zq::calib::block_count(&pf);
    // The loop stops at the first failing block; blocks applied before it are dropped by the
    // cleanup below.
    for (uint32_t i = 0; i < nb && ret == 0; i++) {
        zq::calib::BlockRef b;
        if (!zq::calib::block_at(&pf, i, &b)) {
            ret = -1;
            break;
        }
        std::vector<uint8_t> bytes;
        switch (b.type) {
        case 1:
        case 3:
        case 5:
        case 6: {
            if (zq::calib::read_block(&pf, b, bytes) != zq::calib::Reason::ok) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]seek blk#%d fail: offset=%u \n", static_cast<int>(i),
                           static_cast<unsigned>(b.offset));
                ret = -1;
                break;
            }
            bool ok = false;
            try {
                // A std::bad_alloc from the vectors leaves ok false, so an allocation failure also
                // ends the walk with -1.
                ok = (b.type == 1 || b.type == 3) ? drnu_block(wk, fh, b, bytes, path) : temp_block(wk, b, bytes);
            } catch (const std::bad_alloc &) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]malloc failed\n");
            }
            if (!ok) ret = -1;
            break;
        }
        case 4: {
            if (zq::calib::seek_block(&pf, b) != zq::calib::Reason::ok) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kLoadTag, "[%s]seek blk#%d fail: offset=%u \n", static_cast<int>(i),
                           static_cast<unsigned>(b.offset));
                ret = -1;
                break;
            }
            // Read from the stream position seek_block set; a lens that does not load is ignored
            // and any earlier lens stays.
            zelox_param_len_bin_t *lens = zelox_param_len_load_bin_fp(pf.fp);
            if (lens) {
                zelox_param_len_unload(res->lens_bin); // a second lens block replaces the first
                res->lens_bin = lens;
                ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kLoadTag,
                           "[%s] BLK#%u [t=%u]: lens binary loaded: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, "
                           "n_dcoef=%d, n_grad=%d, n_reflect=%d\n",
                           i, 4u, lens->cx, lens->cy, lens->fx, lens->fy, lens->width, lens->height,
                           static_cast<int>(lens->n_dcoef), static_cast<int>(lens->n_grad),
                           static_cast<int>(lens->n_reflect));
            }
            break;
        }
        // Other block types are passed over without being read.
        default: break;
        }
        if (ret == 0)
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, kLoadTag, "[%s] -> Calib BLK#%u [t: %u, sz: %u]\n", i,
                       static_cast<unsigned>(b.type), static_cast<unsigned>(b.length));
    }
    // The count is reported even when the walk fails.
    if (n_freq && freq_list) *n_freq = wk.count;
    // No error but no DRNU block of the wanted frequency: -2, which the caller can tell apart from
    // a read failure.
    if (ret == 0 && !wk.taken) ret = -2;
    if (ret < 0) {
        calib_drnu_result_free(res);
        *res = DrnuResult{};
        return ret;
    }
    // The frequency of the DRNU block taken.
    return static_cast<int>(res->info.freq);
}

uint32_t dmax_of(uint32_t freq) {
    if (freq == 0) return 0;
    // 1.4989622e11 is half the speed of light in mm/s, so the result is the unambiguous range in
    // mm, truncated; e.g. 100 MHz gives 1498.96, so 1498.
    return static_cast<uint32_t>(zq_trunc_i64(1.4989622e11f / static_cast<float>(freq)));
}

// Both bounds are inclusive.
bool freq_supported(uint32_t freq) { return freq >= ZQ_FREQ_MIN && freq <= ZQ_FREQ_MAX; }

} // namespace zq::epc
