// DRNU and temperature calibration processing (see calib_drnu.h).
#include "calib_drnu.h"

#include "zq_bytes.h"
#include "zq_drv_log.h"
#include "zq_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zq {

namespace {

constexpr const char *kCalcTag = "calib_drnu_result_calc";
constexpr const char *kRoiTag = "calib_drnu_result_apply_roi";

// Reference images are unwrapped by one range: a sample that falls below
// the previous reference's value lies one range further.
constexpr int64_t kUnwrapStep = 32768;

constexpr float kOmegaFourPeriods = 25.132741228718345f; // 8 pi: four periods per range

// Binning block sizes (columns, rows) by binning mode 0..4.
constexpr uint32_t kBinW[5] = {1, 2, 4, 8, 2};
constexpr uint32_t kBinH[5] = {1, 2, 4, 8, 4};

float phase_to_mm(double phase, float m) { return static_cast<float>(phase) * kPhaseToUnit * m; }

} // namespace

float drnu_range_mm(uint32_t freq) {
    if (freq == 0) return 0.0f;
    return static_cast<float>(1.49896224e11 / static_cast<double>(freq));
}

size_t calib_drnu_hdr_len(uint8_t version, uint8_t sub_version) {
    if (version < kDrnuVersionCurrent) return kDrnuHdrShort;
    return sub_version >= kDrnuSubVersionLong ? kDrnuHdrLong : kDrnuHdrShort;
}

size_t calib_drnu_info_parse(const uint8_t *blk, size_t len, uint8_t version, uint8_t sub_version,
                             calib_drnu_info_t *info) {
    const size_t hl = calib_drnu_hdr_len(version, sub_version);
    if (!blk || !info || len < hl) return 0;
    calib_drnu_info_t r;
    if (version >= kDrnuVersionCurrent) {
        r.freq = get_le32(blk + 5);
        memcpy(r.reserved0, blk + 9, 4);
        r.box_len = get_le_f32(blk + 13);
        r.intg = get_le32(blk + 17);
        r.t_cal_cb = get_le16s(blk + 21);
        r.t_cal_ib = get_le16s(blk + 23);
        r.nref = static_cast<int8_t>(blk[25]);
        r.fps = blk[26];
        memcpy(r.reserved1, blk + 27, 2);
        r.ref_to_radial = blk[29];
        r.width = get_le32(blk + 30);
        r.height = get_le32(blk + 34);
        r.scale = get_le32(blk + 38);
    } else {
        // The unit header: bytes 22..25 (its payload size) fill the fps,
        // reserved and ref_to_radial slots.
        r.freq = get_le32(blk + 1);
        memcpy(r.reserved0, blk + 5, 4);
        r.box_len = get_le_f32(blk + 9);
        r.intg = get_le32(blk + 13);
        r.t_cal_cb = get_le16s(blk + 17);
        r.t_cal_ib = get_le16s(blk + 19);
        r.nref = static_cast<int8_t>(blk[21]);
        r.fps = blk[22];
        memcpy(r.reserved1, blk + 23, 2);
        r.ref_to_radial = blk[25];
        r.width = get_le32(blk + 26);
        r.height = get_le32(blk + 30);
        r.scale = get_le32(blk + 34);
    }
    if (sub_version < kDrnuSubVersionLong) {
        r.fps = 10;
        r.ref_to_radial = 0;
    }
    *info = r;
    return hl;
}

void calib_drnu_info_normalise(calib_drnu_info_t *info) {
    if (!info) return;
    if (info->width == 0) info->width = 320;
    if (info->height == 0) info->height = 240;
    if (info->scale == 0) info->scale = 30000;
}

void calib_drnu_model_parse(const uint8_t *p, calib_drnu_model_t *m) {
    m->scale_um = get_le32s(p + 0);
    m->offset_mm = get_le32s(p + 4);
    m->sfit_amp = get_le_f32(p + 8);
    m->sfit_omega = get_le_f32(p + 12);
    m->sfit_pha = get_le_f32(p + 16);
    m->sfit_ofs = get_le_f32(p + 20);
    memcpy(m->reserved, p + 24, sizeof(m->reserved));
}

bool calib_drnu_refs_parse(const uint8_t *payload, size_t len, const calib_drnu_info_t &info,
                           std::vector<calib_drnu_ref_t> &refs) {
    refs.clear();
    const uint64_t px = static_cast<uint64_t>(info.width) * info.height;
    if (info.nref < 1 || px == 0 || px > kDrnuMaxPixels || !payload) return false;
    const uint64_t rec = kDrnuRefHdrSize + 2 * px;
    if (static_cast<uint64_t>(info.nref) * rec > len) return false;
    refs.resize(static_cast<size_t>(info.nref));
    for (size_t k = 0; k < refs.size(); k++) {
        const uint8_t *h = payload + k * rec;
        refs[k].dist_um = get_le32s(h);
        refs[k].ns = h[13];
        refs[k].nf = h[14];
        refs[k].nc = h[15];
        refs[k].samples = h + kDrnuRefHdrSize;
    }
    return true;
}

void calib_drnu_rescale(uint16_t *samples, size_t count, uint32_t scale) {
    if (!samples || scale == 0 || scale == 32768) return;
    for (size_t i = 0; i < count; i++)
        samples[i] = static_cast<uint16_t>(static_cast<uint64_t>(samples[i]) * 32768u / scale);
}

float calib_drnu_reduce(float o, float m) {
    if (!std::isfinite(o) || !(m > 0.0f) || !std::isfinite(m)) return 0.0f;
    // A few steps the way the model was made; a value far outside (which no
    // sane fit gives) is reduced exactly instead of step by step.
    for (int i = 0; i < 64 && std::fabs(o) >= m; i++) o = o > 0.0f ? o - m : o + m;
    if (std::fabs(o) >= m) o = std::fmod(o, m);
    return o;
}

void calib_drnu_lfit(const float *x, const float *y, int n, float *o, float *s, float *r2) {
    float coef[2] = {NAN, NAN};
    float rr = NAN;
    zq_math_multiple_linear_fit_f32(x, y, nullptr, n, coef, 2, &rr);
    *o = coef[0];
    *s = coef[1];
    if (r2) *r2 = rr;
}

void calib_drnu_sfit(const float *x, const float *y, int n, float *amp, float *pha, float *ofs, float *r2) {
    std::vector<float> reg(static_cast<size_t>(2) * static_cast<size_t>(n));
    for (int j = 0; j < n; j++) {
        reg[static_cast<size_t>(j)] = std::sin(x[j]);
        reg[static_cast<size_t>(n + j)] = std::cos(x[j]);
    }
    float c[3] = {NAN, NAN, NAN};
    float rr = NAN;
    zq_math_multiple_linear_fit_f32(reg.data(), y, nullptr, n, c, 3, &rr);
    *amp = std::sqrt(c[1] * c[1] + c[2] * c[2]);
    *pha = std::atan2(c[2], c[1]);
    *ofs = c[0];
    if (r2) *r2 = rr;
}

void calib_raw_unsort_rows(uint16_t *dst, const uint16_t *src, uint32_t width, uint32_t height) {
    const uint32_t half = height / 2;
    for (uint32_t k = 0; k < half; k++) {
        memcpy(dst + static_cast<size_t>(height - 2 - 2 * k) * width, src + static_cast<size_t>(k) * width,
               width * sizeof(uint16_t));
        memcpy(dst + static_cast<size_t>(2 * k + 1) * width, src + static_cast<size_t>(half + k) * width,
               width * sizeof(uint16_t));
    }
}

bool calib_drnu_bin_planes(float *lut, uint32_t w, uint32_t h, const zelox_param_roi_t &roi, uint32_t *plane) {
    const uint8_t bin = roi.binning;
    if (!lut || bin > 4 || w == 0 || h == 0) return false;
    const uint32_t bw = kBinW[bin], bh = kBinH[bin];
    const uint32_t srow = roi.srow, erow = roi.erow, scol = roi.scol, ecol = roi.ecol;
    if (srow > erow || scol > ecol) return false;
    // The last block of each direction starts at the last step <= the end.
    const uint32_t last_r = srow + (erow - srow) / bh * bh;
    const uint32_t last_c = scol + (ecol - scol) / bw * bw;
    if (static_cast<uint64_t>(last_r) + bh > h || static_cast<uint64_t>(last_c) + bw > w) return false;
    const uint64_t n_out = ((erow - srow) / bh + 1ull) * ((ecol - scol) / bw + 1ull);
    const uint32_t out_plane = static_cast<uint32_t>(static_cast<uint64_t>(w) * h / (bw * bh));
    if (n_out > out_plane) return false;
    const size_t in_plane = static_cast<size_t>(w) * h;
    const float inv = 1.0f / static_cast<float>(bw * bh);
    for (int p = 0; p < 2; p++) {
        const float *src = lut + static_cast<size_t>(p) * in_plane;
        float *dst = lut + static_cast<size_t>(p) * out_plane;
        size_t o = 0;
        for (uint32_t r = srow; r <= last_r; r += bh) {
            for (uint32_t c = scol; c <= last_c; c += bw) {
                float sum = 0.0f;
                for (uint32_t i = 0; i < bh; i++)
                    for (uint32_t j = 0; j < bw; j++) sum += src[static_cast<size_t>(r + i) * w + c + j];
                // Outputs never overtake the inputs still to be read (see
                // the layout note in the header), so the walk runs in place.
                dst[o++] = sum * inv;
            }
        }
    }
    if (plane) *plane = out_plane;
    return true;
}

uint32_t calib_temp_hdr_freq(const calib_drnu_result_t &r) { return get_le32(r.temp_hdr + 2); }
uint8_t calib_temp_hdr_fps(const calib_drnu_result_t &r) { return r.temp_hdr[14]; }
uint16_t calib_temp_hdr_intg(const calib_drnu_result_t &r) { return get_le16(r.temp_hdr + 23); }
void calib_temp_hdr_set(calib_drnu_result_t &r, uint32_t freq, uint16_t intg) {
    put_le32(r.temp_hdr + 2, freq);
    put_le16(r.temp_hdr + 23, intg);
}

void calib_drnu_result_full_roi(calib_drnu_result_t *res) {
    res->roi = zelox_param_roi_t{};
    res->roi.srow = 0;
    res->roi.erow = static_cast<uint16_t>(res->info.height - 1);
    res->roi.scol = 0;
    res->roi.ecol = static_cast<uint16_t>(res->info.width - 1);
    res->roi.binning = 0;
    res->roi.max_fsize = 0;
    res->roi_applied = 0;
}

void calib_drnu_result_free_lut(calib_drnu_result_t *res) {
    if (!res) return;
    free(res->drnu_lut);
    res->drnu_lut = nullptr;
    res->lut_plane = 0;
}

bool calib_drnu_result_apply_roi(calib_drnu_result_t *res, const zelox_param_roi_t *roi) {
    if (!res || !roi || roi->binning > 4 || !res->drnu_lut) return false;
    if (res->roi_applied == 1) {
        if (res->roi.binning == roi->binning && res->roi.srow == roi->srow && res->roi.erow == roi->erow &&
            res->roi.scol == roi->scol && res->roi.ecol == roi->ecol) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kRoiTag, "[%s]  DRNU result already applied ROI\n");
            return true;
        }
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kRoiTag, "[%s]  DRNU result cannot apply ROI more than once!\n");
        return false;
    }
    uint32_t plane = 0;
    if (!calib_drnu_bin_planes(res->drnu_lut, res->info.width, res->info.height, *roi, &plane)) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kRoiTag, "[%s]  ROI [%u,%u,%u,%u] binn=%u does not fit the %ux%u table\n",
                   static_cast<unsigned>(roi->scol), static_cast<unsigned>(roi->srow), static_cast<unsigned>(roi->ecol),
                   static_cast<unsigned>(roi->erow), static_cast<unsigned>(roi->binning), res->info.width,
                   res->info.height);
        return false;
    }
    res->lut_plane = plane;
    res->roi_applied = 1;
    memcpy(&res->roi, roi, sizeof(res->roi));
    return true;
}

uint32_t calib_drnu_result_match_roi(const calib_drnu_result_t *res, const zelox_param_roi_t *roi) {
    if (!res || !res->drnu_lut) return 0;
    if (roi && (roi->binning != res->roi.binning || roi->srow != res->roi.srow || roi->erow != res->roi.erow ||
                roi->scol != res->roi.scol || roi->ecol != res->roi.ecol))
        return 0;
    return res->info.freq;
}

// ---- type-1 fits -----------------------------------------------------------

namespace {

// Working copy of the references of one block.
struct refs_work {
    uint32_t w = 0, h = 0, n = 0;
    std::vector<calib_drnu_ref_t> refs;
    std::vector<uint16_t> px; // n images of w x h samples
    uint16_t *img(uint32_t k) { return px.data() + static_cast<size_t>(k) * w * h; }
};

// Exactly what the text says of references without regressors.
bool same_regressors(const std::vector<calib_drnu_ref_t> &r) {
    for (const auto &x : r)
        if (x.ns != r[0].ns || x.nf != r[0].nf || x.nc != r[0].nc) return false;
    return true;
}

// Shifts each run of 2w samples one place up (the first sample repeated):
// the reference images of files before version 150 lag one pixel.
void fix_one_pixel(uint16_t *img, uint32_t w, uint32_t h) {
    const size_t total = static_cast<size_t>(w) * h;
    for (size_t s = 0; s < total; s += 2 * static_cast<size_t>(w)) {
        const size_t run = std::min(2 * static_cast<size_t>(w), total - s);
        if (run < 2) continue;
        memmove(img + s + 1, img + s, (run - 1) * sizeof(uint16_t));
        img[s] = img[s + 1];
    }
}

} // namespace

bool calib_drnu_result_calc(const calib_drnu_blk_t *blk, calib_drnu_result_t *res) {
    if (!blk || !res) return false;
    const calib_drnu_info_t &info = blk->info;
    if (info.freq == 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]wrong freq=%u in drnu blk \n", info.freq);
        return false;
    }
    const int n = info.nref;
    if (n < 2) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kCalcTag, "[%s]wrong num_dist in calib data: %d\n", n);
        return false;
    }
    const uint32_t w = info.width, h = info.height;
    if (w < 5 || h < 5 || info.scale == 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]wrong size in drnu blk: %ux%u, scale=%u\n", w, h, info.scale);
        return false;
    }
    refs_work rw;
    if (!calib_drnu_refs_parse(blk->payload, blk->payload_len, info, rw.refs)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]drnu payload too short: %zu bytes for %d refs of %ux%u\n",
                   blk->payload_len, n, w, h);
        return false;
    }
    rw.w = w;
    rw.h = h;
    rw.n = static_cast<uint32_t>(n);
    const size_t px = static_cast<size_t>(w) * h;
    const size_t plane = px;
    try {
        rw.px.resize(px * rw.n);
    } catch (const std::bad_alloc &) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]malloc tmp_buf failed\n");
        return false;
    }
    // Owned here until the fit is done: a working buffer that cannot be
    // allocated on the way (the exception reaches the caller) frees it.
    std::unique_ptr<float, void (*)(void *)> lut_owner(static_cast<float *>(calloc(2 * plane, sizeof(float))), free);
    float *lut = lut_owner.get();
    if (!lut) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]malloc res failed\n");
        return false;
    }
    for (uint32_t k = 0; k < rw.n; k++) {
        const uint8_t *s = rw.refs[k].samples;
        uint16_t *d = rw.img(k);
        for (size_t i = 0; i < px; i++) d[i] = get_le16(s + 2 * i);
    }
    calib_drnu_result_free_lut(res);
    res->info = info;

    const float m = drnu_range_mm(info.freq);
    if (info.scale != 32768) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]scale %d -> %d\n", static_cast<int>(info.scale), 32768);
        calib_drnu_rescale(rw.px.data(), rw.px.size(), info.scale);
    }
    if (blk->version < 150) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]Fix 1 pix calib issue of ref images: ver=%u\n",
                   static_cast<unsigned>(blk->version));
        for (uint32_t k = 0; k < rw.n; k++) fix_one_pixel(rw.img(k), w, h);
    }
    int ndist = 1, nfirst = 0;
    if (blk->sub_version < kDrnuSubVersionLong) {
        if (same_regressors(rw.refs)) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", n);
            for (uint32_t k = 0; k < rw.n; k++) {
                rw.refs[k].nc = static_cast<uint8_t>(k);
                rw.refs[k].ns = rw.refs[k].nf = 0;
            }
        }
        if (w == 320 && h == 240) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]EPC unsort raw image...\n");
            std::vector<uint16_t> copy(px);
            for (uint32_t k = 0; k < rw.n; k++) {
                memcpy(copy.data(), rw.img(k), px * sizeof(uint16_t));
                calib_raw_unsort_rows(rw.img(k), copy.data(), w, h);
            }
        }
    } else {
        ndist = 0;
        for (uint32_t k = 0; k < rw.n; k++) {
            if (rw.refs[k].dist_um == rw.refs[0].dist_um) nfirst++;
            if (k == 0 || rw.refs[k].dist_um != rw.refs[k - 1].dist_um) ndist++;
        }
    }
    const uint32_t no_unwrap = rw.n / static_cast<uint32_t>(ndist);

    // Centre phase of each reference: the mean of the 5 x 5 window in the
    // middle, samples below the previous reference's mean unwrapped.
    std::vector<int64_t> pc(rw.n);
    std::vector<float> dc(rw.n), nc(rw.n), nf(rw.n), ns(rw.n), ref_mm(rw.n);
    for (uint32_t j = 0; j < rw.n; j++) {
        const uint16_t *img = rw.img(j);
        int64_t sum = 0;
        for (uint32_t r = h / 2 - 2; r <= h / 2 + 2; r++)
            for (uint32_t c = w / 2 - 2; c <= w / 2 + 2; c++) {
                const int64_t v = img[static_cast<size_t>(r) * w + c];
                sum += v;
                if (j > 0 && j != no_unwrap && v < pc[j - 1]) sum += kUnwrapStep;
            }
        pc[j] = sum / 25;
        dc[j] = phase_to_mm(static_cast<double>(pc[j]), m);
        nc[j] = rw.refs[j].nc;
        nf[j] = rw.refs[j].nf;
        ns[j] = rw.refs[j].ns;
        ref_mm[j] = static_cast<float>(rw.refs[j].dist_um / 1000);
    }
    const int nn = static_cast<int>(rw.n);
    std::vector<float> reg(static_cast<size_t>(3) * rw.n);
    if (ndist >= 2) {
        // First pass over the references at the first distance: references
        // whose centre lies more than half a range from that model move by
        // one range.
        std::vector<float> r1(static_cast<size_t>(2) * static_cast<size_t>(nfirst)), d1(static_cast<size_t>(nfirst));
        int q = 0;
        for (uint32_t k = 0; k < rw.n && q < nfirst; k++) {
            if (rw.refs[k].dist_um != rw.refs[0].dist_um) continue;
            r1[static_cast<size_t>(q)] = nc[k];
            r1[static_cast<size_t>(nfirst + q)] = nf[k];
            d1[static_cast<size_t>(q)] = dc[k];
            q++;
        }
        float c1[3] = {0, 0, 0}, rr1 = 0;
        zq_math_multiple_linear_fit_f32(r1.data(), d1.data(), nullptr, nfirst, c1, 3, &rr1);
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n", rr1, c1[0], c1[1],
                   c1[2]);
        for (uint32_t k = 0; k < rw.n; k++) {
            const float e = dc[k] - ref_mm[k] - (c1[1] * nc[k] + c1[0] + c1[2] * nf[k]);
            if (e > m / 2) {
                pc[k] -= 32768;
                dc[k] -= m;
            } else if (e < -m / 2) {
                pc[k] += 32768;
                dc[k] += m;
            }
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, kCalcTag, "[%s] dist/Nc/Nf: %f, %f, %f\n", dc[k], nc[k], nf[k]);
        }
    }
    for (uint32_t k = 0; k < rw.n; k++)
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kCalcTag, "[%s] phase/dist/Nc/Nf/ref_mm: %f, %f, %f, %f, %f\n",
                   static_cast<double>(pc[k]), dc[k], nc[k], nf[k], ref_mm[k]);

    // MFIT: the small regressors' share of the measured distance.
    float c[4] = {0, 0, 0, 0}, r2m = 0;
    if (ndist < 2) {
        for (uint32_t k = 0; k < rw.n; k++) {
            reg[k] = nc[k];
            reg[rw.n + k] = nf[k];
        }
        zq_math_multiple_linear_fit_f32(reg.data(), dc.data(), nullptr, nn, c, 3, &r2m);
        c[3] = 0;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]MFIT(nref=1): r=%f, o=%f, s=[%f, %f]\n", r2m, c[0], c[1], c[2]);
    } else {
        std::vector<float> pf(rw.n);
        for (uint32_t k = 0; k < rw.n; k++) {
            reg[k] = nc[k];
            reg[rw.n + k] = nf[k];
            reg[2 * rw.n + k] = ref_mm[k];
            pf[k] = static_cast<float>(pc[k]);
        }
        zq_math_multiple_linear_fit_f32(reg.data(), pf.data(), nullptr, nn, c, 4, &r2m);
        for (int i = 0; i < 3; i++) c[i] = c[i] * kPhaseToUnit * m;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n", ndist, r2m,
                   static_cast<double>(c[3] * kPhaseToUnit * 1.49896224e8f / 1000.0f), c[0], c[1], c[2], c[3]);
    }

    // Reference distances and their model values.
    std::vector<float> v(rw.n), rv(rw.n);
    for (uint32_t k = 0; k < rw.n; k++) {
        v[k] = blk->sub_version >= kDrnuSubVersionLong ? static_cast<float>(rw.refs[k].dist_um) / 1000.0f
                                                       : info.box_len * 10.0f;
        rv[k] = c[1] * nc[k] + v[k] + c[2] * nf[k] + c[3] * ns[k];
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kCalcTag, "[%s] dist/ref_dist: %f, %f, %d, %f\n", dc[k], rv[k],
                   static_cast<int>(nc[k]), v[k]);
    }

    // LFIT: model value on measured distance.
    float o = 0, s = 1, r2l = 0;
    calib_drnu_lfit(dc.data(), rv.data(), nn, &o, &s, &r2l);
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]LFIT (r=%f): o=%f, s=%f\n", r2l, o, s);
    res->model = calib_drnu_model_t{};
    res->model.scale_um = static_cast<int32_t>(zq_trunc_i64(s * 1000.0f));
    res->model.offset_mm = static_cast<int32_t>(zq_trunc_i64(calib_drnu_reduce(o, m)));

    // SFIT: four periods per range.
    const float omega = kOmegaFourPeriods / m;
    std::vector<float> sx(rw.n), sy(rw.n);
    for (uint32_t k = 0; k < rw.n; k++) {
        const float q = s * dc[k] + o;
        sx[k] = omega * q;
        sy[k] = rv[k] - q;
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kCalcTag, "[%s]x_vec[j]=%f, y_vec[j]=%f\n", sx[k], sy[k]);
    }
    float amp = 0, pha = 0, ofs = 0, r2s = 0;
    calib_drnu_sfit(sx.data(), sy.data(), nn, &amp, &pha, &ofs, &r2s);
    res->model.sfit_amp = amp;
    res->model.sfit_omega = omega;
    res->model.sfit_pha = pha;
    res->model.sfit_ofs = ofs;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]SFIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", r2s, amp, omega, pha,
               ofs);
    if (r2m < 0.9f || r2l < 0.9f || r2s < 0.6f)
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kCalcTag, "[%s]Calib data may be wrong: r = (%f,%f,%f)\n", r2m, r2l, r2s);

    const bool radial = info.ref_to_radial == 1 && blk->has_lens && blk->fx != 0.0 && blk->fy != 0.0;
    if (info.ref_to_radial == 1) {
        if (radial)
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, kCalcTag, "[%s]ref_dist convert to d with cx/cy/fx/fy: %.f/%.f/%.f/%.f\n",
                       blk->cx, blk->cy, blk->fx, blk->fy);
        else
            ZQ_DRV_LOG(LOG_LEVEL_WARN, kCalcTag, "[%s]No lens param : cannot convert ref-dist back\n");
    }

    // Per pixel: measured distance of every reference against its model
    // value gives the pixel's gain and offset.
    std::vector<float> xs(rw.n), ys(rw.n);
    uint32_t bad = 0;
    for (uint32_t r = 0; r < h; r++) {
        for (uint32_t col = 0; col < w; col++) {
            const size_t i = static_cast<size_t>(r) * w + col;
            int64_t prev = 0;
            for (uint32_t l = 0; l < rw.n; l++) {
                int64_t x = rw.img(l)[i];
                if (l > 0 && l != no_unwrap && x < prev) x += kUnwrapStep;
                prev = x;
                xs[l] = phase_to_mm(static_cast<double>(x), m);
                float u = v[l];
                if (radial) {
                    const float dy = static_cast<float>((r - blk->cy) * u / blk->fy);
                    const float dx = static_cast<float>((col - blk->cx) * u / blk->fx);
                    u = std::sqrt(u * u + dy * dy + dx * dx);
                }
                ys[l] = nc[l] * c[1] + nf[l] * c[2] + u;
            }
            float gain = 0, off = 0, r2p = 0;
            zq_math_linear_LSR_f32(xs.data(), ys.data(), nn, &gain, &off, &r2p);
            if (!(r2p >= 0.98f)) {
                if (bad < 8)
                    ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, kCalcTag, "[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n",
                               static_cast<int>(r), static_cast<int>(col), r2p, gain, off);
                bad++;
                gain = s;
                off = o;
            }
            lut[i] = gain;
            lut[plane + i] = calib_drnu_reduce(off, m);
        }
    }
    if (bad > 0) ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, kCalcTag, "[%s] bad blk total cnt: %u\n", bad);
    res->drnu_lut = lut_owner.release();
    res->lut_plane = static_cast<uint32_t>(plane);
    calib_drnu_result_full_roi(res);
    return true;
}

// ---- temperature blocks ----------------------------------------------------

bool calib_temp_hdr_parse(const uint8_t *blk, size_t len, calib_temp_hdr_t *h) {
    if (!blk || !h || len < kTempHdrSize) return false;
    h->type = blk[0];
    h->size = get_le32(blk + 1);
    h->freq = get_le32(blk + 7);
    h->tenv = get_le16s(blk + 15);
    h->count = get_le16(blk + 17);
    h->fps = blk[19];
    for (int i = 0; i < 4; i++) h->roi[i] = get_le16(blk + 20 + 2 * i);
    h->intg = get_le16(blk + 28);
    memcpy(h->raw, blk + 5, sizeof(h->raw));
    return true;
}

uint64_t calib_temp_blk_len(const calib_temp_hdr_t &h) {
    return kTempHdrSize + static_cast<uint64_t>(h.count) * (h.type == 5 ? kTempVecSize : kTempCoefSize);
}

void calib_temp_vec_parse(const uint8_t *p, calib_temp_vec_t *v) {
    v->intg = get_le16(p);
    v->fps = get_le16(p + 2);
    v->tcb = get_le16s(p + 4);
    v->tib = get_le16s(p + 6);
    v->phase = get_le32(p + 8);
}

int calib_temp_fit(const calib_temp_vec_t *v, int n, float u[kTempCoefMax], const char *tag) {
    if (!v || n < 2) return 0;
    const size_t un = static_cast<size_t>(n);
    std::vector<float> tcb(un), tib(un), fps(un), ph(un), x(3 * un);
    for (size_t j = 0; j < un; j++) {
        tcb[j] = v[j].tcb;
        tib[j] = v[j].tib;
        fps[j] = v[j].fps;
        ph[j] = static_cast<float>(v[j].phase);
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, tag, "[%s] tcb,tib,phase,fps,intg=%f,%f,%f,%d,%d\n", tcb[j], tib[j], ph[j],
                   static_cast<int>(v[j].fps), static_cast<int>(v[j].intg));
    }
    std::vector<int32_t> idx(un);
    auto fit = [&](int k, float *coef, float *r2) {
        int32_t cnt = n;
        zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), ph.data(), nullptr, n, coef, k, r2, idx.data(), &cnt,
                                                       0.03f, 10, 0.999f);
        return cnt;
    };
    for (int i = 0; i < kTempCoefMax; i++) u[i] = 0.0f;
    float c[4] = {0, 0, 0, 0}, r2 = 0;
    std::copy(tcb.begin(), tcb.end(), x.begin());
    int out = fit(2, c, &r2);
    u[0] = 10.0f * c[1];
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tcb coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[1], out);
    std::copy(tib.begin(), tib.end(), x.begin());
    out = fit(2, c, &r2);
    u[1] = 10.0f * c[1];
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tib coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[1], out);
    std::copy(tcb.begin(), tcb.end(), x.begin());
    std::copy(tib.begin(), tib.end(), x.begin() + n);
    out = fit(3, c, &r2);
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tib+cb coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, %.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[0], c[1], c[2], out);
    std::copy(fps.begin(), fps.end(), x.begin() + 2 * n);
    out = fit(4, c, &r2);
    u[2] = 10.0f * c[1];
    u[3] = 10.0f * c[2];
    u[4] = 10.0f * c[3];
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag,
               "[%s] * Tib+cb+fps coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, %.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[1], c[2], c[3], out);
    return 5;
}

void calib_temp_validate(float u[kTempCoefMax], float limit, const char *tag) {
    if (u[0] > limit || u[1] > limit) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s] * temp coef may invalid : [0]=%f, [1]=%f. use default.\n", u[0], u[1]);
        u[0] = u[1] = u[2] = 50.0f;
        u[3] = u[4] = u[5] = 0.0f;
    }
    if (u[2] == 0.0f || u[3] == 0.0f || u[4] == 0.0f) {
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tceof revert to CB only model\n");
        u[2] = u[0];
        u[3] = u[4] = u[5] = 0.0f;
    }
}

} // namespace zq
