// IMX calibration: the file reader, one walk over the parameter file into
// plain values (see imx_calib.h; the fits, the binning and the mount are in
// imx_mount.cpp).
//
// Decisions kept here:
//   * Rescaling a `scale` other than 32768 applies to the samples of type-1
//     reference images; a type-3 payload holds no samples.
//   * A type-5 block replaces entries 0 to 4 of the temperature model (what
//     its fits and the revert define); the integration-time polynomial keeps
//     the mount's defaults.
#include "imx_calib.h"

#include "imx_drv.h"
#include "imx_temp.h"
#include "imx_test_hooks.h"
#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_drv_log.h"
#include "zq_internal.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zq::imx {

namespace {

constexpr const char *kReadTag = "_cal_load_calib_data";
// Upper bound on the DRNU frequencies collected into the list; blocks past it are still read but
// their frequency is not listed.
constexpr uint32_t kMaxFreqs = 100;

// Hz to MHz, used only for log lines.
double mhz(uint32_t f) { return f / 1e6; }

// ---- temperature blocks -----------------------------------------------------------------

// The three fits of a type-5 block: phase on Tcb, on Tib, on both. u[0],
// u[1] the single slopes, u[2], u[3] the joint ones, all x 10 (per degC).
bool fit_temp_vectors(const std::vector<calib_temp_vec_t> &v, float u[kTempCoefMax]) {
    const int n = static_cast<int>(v.size());
    // With fewer than two vectors nothing is fitted and u is left as the caller passed it.
    if (n < 2) return false;
    // both is column-major for the two-regressor fit: all Tcb values first, then all Tib values,
    // so both[i] and both[n + i] belong to vector i.
    std::vector<float> tcb(v.size()), tib(v.size()), both(2 * v.size()), phase(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        tcb[i] = both[i] = v[i].tcb;
        tib[i] = both[v.size() + i] = v[i].tib;
        phase[i] = static_cast<float>(v[i].phase);
    }
    // Index scratch for the outlier remover, shared by all three fits.
    std::vector<int32_t> idx(v.size());
    // Runs one fit of phase on k regressors. The coefficients are primed with NaN so a fit that
    // writes nothing leaves NaN, not values from the previous fit. cnt starts at n, and the value
    // the fitter writes back is returned and logged as the outlier count.
    auto fit = [&](const float *x, int k, float *coef, float *r2) {
        int32_t cnt = n;
        for (int i = 0; i < k; i++) coef[i] = NAN;
        zq_math_multiple_linear_fit_outlier_remove_f32(x, phase.data(), nullptr, n, coef, k, r2, idx.data(), &cnt,
                                                       0.03f, 10, 0.999f);
        return cnt;
    };
    float c2[2], c3[3], r2 = 0;
    // u is cleared before the fits, so entries the fits do not write, 4 and above, end up 0.
    for (int i = 0; i < kTempCoefMax; i++) u[i] = 0.0f;
    int out = fit(tcb.data(), 2, c2, &r2);
    // c2 is reused by the next single fit, so only the copy in u survives. Coefficient 1 of the
    // two-term fit is taken.
    u[0] = 10.0f * c2[1];
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kReadTag, "[%s] * Tcb coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), static_cast<double>(r2), static_cast<double>(u[0]), out);
    out = fit(tib.data(), 2, c2, &r2);
    u[1] = 10.0f * c2[1];
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kReadTag, "[%s] * Tib coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), static_cast<double>(r2), static_cast<double>(u[1]), out);
    // In the three-term fit, coefficients 1 and 2 follow the column order of both: Tcb, then Tib.
    out = fit(both.data(), 3, c3, &r2);
    u[2] = 10.0f * c3[1];
    u[3] = 10.0f * c3[2];
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kReadTag, "[%s] * Tib+cb coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), static_cast<double>(r2), static_cast<double>(u[2]), static_cast<double>(u[3]),
               out);
    // True whenever there were at least two vectors, whatever values the fits produced.
    return true;
}

// One temperature block (its bytes from the block header on).
bool read_temp_block(const std::vector<uint8_t> &blk, uint32_t index, const char *path, const WalkOptions &opt,
                     TempModel &temp) {
    calib_temp_hdr_t h;
    // The block must be longer than its header and the header must parse.
    if (blk.size() <= kTempHdrSize || !calib_temp_hdr_parse(blk.data(), blk.size(), &h)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]parse temp calib blk failed: %s\n", path);
        return false;
    }
    // The length the header implies must match the bytes read exactly, neither shorter nor longer.
    if (calib_temp_blk_len(h) != blk.size()) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]read temp calib blk data failed: %s\n", path);
        return false;
    }
    float u[kTempCoefMax] = {};
    int count;
    // Type 5 carries measured vectors to fit; any other type, 6 from the walk, carries ready
    // coefficients.
    if (h.type == 5) {
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
                   "[%s] BLK#%u [t=%u]: Tvec=%u, f=%.1f Mhz, fps=%u, intg=%u, tenv=%.1f, ROI=(%d,%d,%d,%d)\n", index,
                   5u, static_cast<unsigned>(h.count), mhz(h.freq), static_cast<unsigned>(h.fps),
                   static_cast<unsigned>(h.intg), h.tenv / 10.0, h.roi[2], h.roi[3], h.roi[0], h.roi[1]);
        std::vector<calib_temp_vec_t> vecs(h.count);
        for (uint32_t i = 0; i < h.count; i++) {
            calib_temp_vec_parse(blk.data() + kTempHdrSize + kTempVecSize * i, &vecs[i]);
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, kReadTag, "[%s] tcb,tib,phase,fps,intg=%f,%f,%f,%d,%d\n",
                       static_cast<double>(vecs[i].tcb), static_cast<double>(vecs[i].tib),
                       static_cast<double>(vecs[i].phase), vecs[i].fps, vecs[i].intg);
        }
        if (!fit_temp_vectors(vecs, u)) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, kReadTag, "[%s] BLK#%u [t=%u]: too few temp vectors: %d\n", index, 5u,
                       static_cast<int>(h.count));
            // Too few vectors is only a warning. Returning true keeps the walk going with the
            // model unchanged.
            return true;
        }
        // Five entries are installed. The fit never writes u[4], so entry 4 of the model is reset
        // to 0.
        count = 5;
    } else {
        // Three or fewer coefficients are logged as an error, but the block is skipped without
        // failing the walk.
        if (h.count <= 3) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s] BLK#%u [t=%u]: temp result coef cnt wrong: %d\n", index, 6u,
                       static_cast<int>(h.count));
            return true;
        }
        // The model has room for 16 coefficients; more are not read.
        count = h.count > kTempCoefMax ? kTempCoefMax : h.count;
        // The coefficients follow the header as little-endian floats at kTempCoefSize intervals.
        for (int i = 0; i < count; i++) u[i] = get_le_f32(blk.data() + kTempHdrSize + kTempCoefSize * i);
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
                   "[%s] BLK#%u [t=%u]: f=%.1f Mhz, fps=%u, intg=%u, Temp coef: [%.3f, %.3f, %.3f, %.3f, %.3f, "
                   "%.3f][%.3f,%.3f,%.3f,%.3f]\n",
                   index, 6u, mhz(h.freq), static_cast<unsigned>(h.fps), static_cast<unsigned>(h.intg),
                   static_cast<double>(u[0]), static_cast<double>(u[1]), static_cast<double>(u[2]),
                   static_cast<double>(u[3]), static_cast<double>(u[4]), static_cast<double>(u[5]),
                   static_cast<double>(u[6]), static_cast<double>(u[7]), static_cast<double>(u[8]),
                   static_cast<double>(u[9]));
    }
    calib_temp_validate(u, 500.0f, kReadTag);
    const float r = drnu_range_mm(h.freq);
    // The negated comparison also catches a NaN range, so any frequency without a positive range
    // skips the block and leaves the model untouched.
    if (!(r > 0.0f)) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kReadTag, "[%s] BLK#%u [t=%u]: no frequency: skipped\n", index,
                   static_cast<unsigned>(h.type));
        return true;
    }
    float c[kTempCoefMax];
    // Only the first count entries are converted; c beyond count is never read.
    for (int i = 0; i < count; i++) c[i] = u[i] * r * kPhaseToUnit;
    // Copies count coefficients and the block's raw header into slot k. Slot entries at or past
    // count keep their previous values, so a type-5 block leaves entries 5 to 15 as they were.
    auto install = [&](int k) {
        for (int i = 0; i < count; i++) temp.tcoef[k][i] = c[i];
        memcpy(temp.temp_hdr[k], h.raw, sizeof h.raw);
    };
    const float *t = temp.tcoef[0];
    // In frequency-independent mode, every block overwrites both slots regardless of its
    // frequency, so the last temperature block in the file wins.
    if (opt.tcoef_freq_indep) {
        install(0);
        install(1);
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
                   "[%s] * Tceof-freq indep: [%.1f,%.1f,%.1f,%.1f] [%.1f,%.1f,%.1f,%.1f] mm/deg\n",
                   static_cast<double>(t[2]), static_cast<double>(t[3]), static_cast<double>(t[4]),
                   static_cast<double>(t[5]), static_cast<double>(t[6]), static_cast<double>(t[7]),
                   static_cast<double>(t[8]), static_cast<double>(t[9]));
    } else if (h.freq == opt.f0 || opt.f0 == 0 || h.freq == opt.f1) {
        // The f0 test comes first, so a block matching both f0 and f1 goes to slot 0. With f0 of
        // 0, every frequency goes to slot 0, even one equal to f1.
        const int k = (h.freq == opt.f0 || opt.f0 == 0) ? 0 : 1;
        install(k);
        t = temp.tcoef[k];
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
                   k == 0 ? "[%s]   * freq dependent: f0: f=%.1f, [%.1f,%.1f,%.1f,%.1f] [%.1f,%.1f,%.1f,%.1f] mm/deg\n"
                          : "[%s]   * freq dependent: f1: f=%.1f, [%.1f,%.1f,%.1f,%.1f] [%.1f,%.1f,%.1f,%.1f] mm/deg\n",
                   mhz(h.freq), static_cast<double>(t[2]), static_cast<double>(t[3]), static_cast<double>(t[4]),
                   static_cast<double>(t[5]), static_cast<double>(t[6]), static_cast<double>(t[7]),
                   static_cast<double>(t[8]), static_cast<double>(t[9]));
    } else {
        // A block at any other frequency is only logged.
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag, "[%s]   * freq dependent: skip f=%.1f MHz\n", mhz(h.freq));
    }
    // Only header, length and parse failures return false; every skip above returns true.
    return true;
}

} // namespace

// ---- the walk ------------------------------------------------------------------------------

bool walk_calib_file(zelox_param_file_t *pf, const char *path, const WalkOptions &opt, TempModel &temp,
                     WalkResult &out) {
    using zq::calib::BlockRef;
    using zq::calib::Reason;
    const zq::calib::Header h = zq::calib::decode_header(pf->hdr);
    out.version = h.version;
    out.sub_version = h.sub_version;
    // Mirroring applies only to files with sub_version 219 or lower: for a mirrored camera, 219
    // mirrors and 220 does not.
    out.h_reverse = opt.mirror_camera && h.sub_version <= 219;
    if (out.h_reverse) ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kReadTag, "[%s] * IMX570 Torvane h-reverse...\n");
    // Current files take their DRNU header length from the version pair; older files use the short
    // fixed length.
    const size_t drnu_hl = h.current() ? calib_drnu_hdr_len(h.version, h.sub_version) : kDrnuHdrShort;
    const uint32_t nblk = zq::calib::block_count(pf);
    // want starts as the requested frequency. Once a block is kept with want 0, want becomes that
    // block's frequency, so only later blocks of the same frequency can replace it.
    uint32_t want = opt.want_freq;
    for (uint32_t i = 0; i < nblk; i++) {
        BlockRef b;
        if (!zq::calib::block_at(pf, i, &b)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]read par_dev_hdr failed: %s\n", path);
            return false;
        }
        const uint8_t type = b.type;
        if (type == 1 || type == 3) {
            // A type-1 or type-3 block shorter than its header fails the whole walk. Because of
            // this check, the payload length below cannot underflow.
            if (b.length < drnu_hl) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]parse type1 calib blk failed: %s\n", path);
                return false;
            }
            uint8_t hdr[kDrnuHdrLong];
            calib_drnu_info_t info;
            if (zq::calib::read_block_bytes(pf, b, 0, hdr, drnu_hl) != Reason::ok ||
                calib_drnu_info_parse(hdr, drnu_hl, h.version, h.sub_version, &info) == 0) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag,
                           h.current() ? "[%s]read t1/3 hdr failed: %s\n" : "[%s]read old t1 hdr failed: %s\n", path);
                return false;
            }
            // Every type-1 and type-3 frequency is listed, repeats included and in block order,
            // before the wanted-frequency filter.
            if (opt.want_freq_list && out.freqs.size() < kMaxFreqs) out.freqs.push_back(info.freq);
            if (want == 0 || want == info.freq) {
                // Any frequency: the first block's, which later blocks of that
                // frequency may replace (the first calibrated frequency).
                want = info.freq;
                const uint64_t plen = b.length - drnu_hl;
                try {
                    // A failed allocation is caught, leaves the payload empty and fails the walk.
                    out.payload.assign(static_cast<size_t>(plen), 0);
                } catch (const std::bad_alloc &) {
                    ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]malloc failed\n");
                    out.payload.clear();
                    return false;
                }
                // An empty payload is not read, so the block is kept with no payload bytes.
                if (plen &&
                    zq::calib::read_block_bytes(pf, b, drnu_hl, out.payload.data(), out.payload.size()) != Reason::ok) {
                    ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]read drnu.payload failed: %s\n", path);
                    out.payload.clear();
                    return false;
                }
                // found, info and has_model change only after the payload is in. A later block of
                // the same frequency overwrites all of them and the payload.
                out.found = true;
                out.info = info;
                out.has_model = type == 3;
                ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
                           "[%s] BLK#%u [t=%u]: f=%.1f MHz, t_cal=%.1f/%.1f, fps=%u, nref=%u, intg=%u\n", i,
                           static_cast<unsigned>(type), mhz(info.freq), info.t_cal_cb / 10.0, info.t_cal_ib / 10.0,
                           static_cast<unsigned>(info.fps), static_cast<unsigned>(static_cast<uint8_t>(info.nref)),
                           info.intg);
            }
        } else if (type == 5 || type == 6) {
            std::vector<uint8_t> blk;
            // A temperature block must be longer than its header before it is read whole.
            if (b.length <= kTempHdrSize) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]parse temp calib blk failed: %s\n", path);
                return false;
            }
            if (zq::calib::read_block(pf, b, blk) != Reason::ok) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]read temp calib blk failed: %s\n", path);
                return false;
            }
            // Only a malformed temperature block stops the walk; the soft skips inside return
            // true.
            if (!read_temp_block(blk, i, path, opt, temp)) return false;
        } else if (type == 4) {
            // Only the first lens block is loaded, and none if the caller already holds one. A
            // failed seek or load leaves lens null and the walk continues without a log line.
            if (opt.have_lens || out.lens) {
                ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag, "[%s] BLK#%u [t=%u]: len binary already loaded: skip ...\n", i,
                           4u);
            } else if (zq::calib::seek_block(pf, b, 0) == Reason::ok &&
                       zq::calib::load_lens_record(pf->fp, &out.lens) == Reason::ok && out.lens) {
                const zelox_param_len_bin_t *l = out.lens;
                ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
                           "[%s] BLK#%u [t=%u]: lens binary loaded: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, "
                           "n_dcoef=%d, n_grad=%d, n_reflect=%d\n",
                           i, 4u, static_cast<double>(l->cx), static_cast<double>(l->cy), static_cast<double>(l->fx),
                           static_cast<double>(l->fy), l->width, l->height, static_cast<int>(l->n_dcoef),
                           static_cast<int>(l->n_grad), static_cast<int>(l->n_reflect));
                // Mirroring the lens grid follows h_reverse. A grid too short to mirror is only a
                // warning and stays as loaded.
                if (out.h_reverse) {
                    if (zq::calib::lens_mirror_grid(out.lens))
                        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kReadTag, "[%s]    * h-reverse len gradient\n");
                    else
                        ZQ_DRV_LOG(LOG_LEVEL_WARN, kReadTag, "[%s]    * lens gradient too short to mirror\n");
                }
            }
        }
        // Every block is traced, including types the walk otherwise ignores.
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kReadTag, "[%s] -> Calib BLK#%u [t: %u, sz: %u]\n", i, static_cast<unsigned>(type),
                   static_cast<unsigned>(b.length));
    }
    // True once every block was read, even when no DRNU block of the wanted frequency was found;
    // out.found tells which.
    return true;
}

} // namespace zq::imx
