// EPC's DRNU processing: normalisation, type-1 fits and binning, and the
// type-5 temperature fits (see epc_drnu.h).
#include "epc_drnu.h"

#include "zq_bytes.h"
#include "zq_drv_log.h"
#include "zq_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zq::epc {

namespace {

// Log tags: kCalcTag heads every line calib_drnu_result_calc writes, and kRoiTag heads those of
// calib_drnu_result_apply_roi.
constexpr const char *kCalcTag = "calib_drnu_result_calc";
constexpr const char *kRoiTag = "calib_drnu_result_apply_roi";

// Reference images are unwrapped by one range: a sample that falls below
// the previous reference's value lies one range further.
constexpr int64_t kUnwrapStep = 32768;

// Divided by the range m in calib_drnu_result_calc to give omega. A corrected distance of one full
// range, q = m, then maps to omega * q = 8 pi, which is four whole periods of the fitted sine.
constexpr float kOmegaFourPeriods = 25.132741228718345f; // 8 pi: four periods per range

// Binning block sizes (columns, rows) by binning mode 0..4.
constexpr uint32_t kBinW[5] = {1, 2, 4, 8, 2};
// Indexed by roi.binning. Mode 4 is 2 columns by 4 rows, so a 320 x 240 table bins to 160 x 60,
// the size epc_on_update_roi gives binning 4.
constexpr uint32_t kBinH[5] = {1, 2, 4, 8, 4};

// Turns raw phase counts into millimetres as count x ZQ_PHASE_TO_UNIT x range m. The multiply is
// done in float after the phase is narrowed.
float phase_to_mm(double phase, float m) { return static_cast<float>(phase) * ZQ_PHASE_TO_UNIT * m; }

} // namespace

// Only zero fields get a default and values already set stay, so a second call changes nothing. A
// null info is ignored.
void calib_drnu_info_normalise(DrnuBlockInfo *info) {
    if (!info) return;
    if (info->width == 0) info->width = 320;
    if (info->height == 0) info->height = 240;
    if (info->scale == 0) info->scale = 30000;
}

// Worked for height 240 (half 120): source row 0 lands on row 238 and row 119 on row 0, so the
// first half fills the even rows bottom-up. Source row 120 lands on row 1 and row 239 on row 239,
// so the second half fills the odd rows top-down. Each row moves whole with memcpy, hence the
// no-overlap rule.
void calib_raw_unsort_rows(uint16_t *dst, const uint16_t *src, uint32_t width, uint32_t height) {
    const uint32_t half = height / 2;
    for (uint32_t k = 0; k < half; k++) {
        memcpy(dst + static_cast<size_t>(height - 2 - 2 * k) * width, src + static_cast<size_t>(k) * width,
               width * sizeof(uint16_t));
        memcpy(dst + static_cast<size_t>(2 * k + 1) * width, src + static_cast<size_t>(half + k) * width,
               width * sizeof(uint16_t));
    }
}

// Every check runs before the first write, so a false return leaves lut as it was. Worked for a
// 320 x 240 table, binning 1 (2 x 2), rows 0..239 and columns 0..319: last_r is 238 and last_c
// 318. That gives 120 x 160 = 19200 outputs per plane and out_plane 76800 / 4 = 19200, so plane
// 1's means start at element 19200.
bool calib_drnu_bin_planes(float *lut, uint32_t w, uint32_t h, const zelox_param_roi_t &roi, uint32_t *plane) {
    const uint8_t bin = roi.binning;
    if (!lut || bin > 4 || w == 0 || h == 0) return false;
    const uint32_t bw = kBinW[bin], bh = kBinH[bin];
    const uint32_t srow = roi.srow, erow = roi.erow, scol = roi.scol, ecol = roi.ecol;
    if (srow > erow || scol > ecol) return false;
    // The last block of each direction starts at the last step <= the end.
    const uint32_t last_r = srow + (erow - srow) / bh * bh;
    const uint32_t last_c = scol + (ecol - scol) / bw * bw;
    // Widened to 64 bits so last_r + bh cannot wrap round and pass the test.
    if (static_cast<uint64_t>(last_r) + bh > h || static_cast<uint64_t>(last_c) + bw > w) return false;
    const uint64_t n_out = ((erow - srow) / bh + 1ull) * ((ecol - scol) / bw + 1ull);
    const uint32_t out_plane = static_cast<uint32_t>(static_cast<uint64_t>(w) * h / (bw * bh));
    // Plane 0's n_out means must stay below out_plane, where plane 1's means begin; otherwise the
    // second pass would overwrite them.
    if (n_out > out_plane) return false;
    const size_t in_plane = static_cast<size_t>(w) * h;
    // Each output is the plain mean; for 2 x 2 blocks inv is 0.25.
    const float inv = 1.0f / static_cast<float>(bw * bh);
    // Plane 0 is binned first. Plane 1's outputs then go into the start of the table over plane
    // 0's inputs, which are already consumed by then.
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
    // *plane is written only on success, and a null plane is accepted.
    if (plane) *plane = out_plane;
    return true;
}

// temp_hdr fields are read little-endian at fixed offsets: frequency from bytes 2..5, frame rate
// at byte 14, and integration time from bytes 23..24, the last two of the 25.
uint32_t calib_temp_hdr_freq(const DrnuResult &r) { return get_le32(r.temp_hdr + 2); }
uint8_t calib_temp_hdr_fps(const DrnuResult &r) { return r.temp_hdr[14]; }
uint16_t calib_temp_hdr_intg(const DrnuResult &r) { return get_le16(r.temp_hdr + 23); }
// Writes only the frequency and the integration time; the frame-rate byte keeps its value.
void calib_temp_hdr_set(DrnuResult &r, uint32_t freq, uint16_t intg) {
    put_le32(r.temp_hdr + 2, freq);
    put_le16(r.temp_hdr + 23, intg);
}

// Bounds are inclusive, so a 320 x 240 table gives rows 0..239 and columns 0..319. roi_applied 0
// lets calib_drnu_result_apply_roi bin the table once afterwards.
void calib_drnu_result_full_roi(DrnuResult *res) {
    res->roi = zelox_param_roi_t{};
    res->roi.srow = 0;
    res->roi.erow = static_cast<uint16_t>(res->info.height - 1);
    res->roi.scol = 0;
    res->roi.ecol = static_cast<uint16_t>(res->info.width - 1);
    res->roi.binning = 0;
    res->roi.max_fsize = 0;
    res->roi_applied = 0;
}

// Only the table goes; info, model, the temperature fields and lens_bin stay. A second call hands
// free a null pointer, which free accepts.
void calib_drnu_result_free_lut(DrnuResult *res) {
    if (!res) return;
    free(res->drnu_lut);
    res->drnu_lut = nullptr;
    res->lut_plane = 0;
}

bool calib_drnu_result_apply_roi(DrnuResult *res, const zelox_param_roi_t *roi) {
    if (!res || !roi || roi->binning > 4 || !res->drnu_lut) return false;
    // A table can be binned once only. A repeat request is accepted only when the binning and the
    // four bounds equal the stored ones; max_fsize is not compared.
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
    // On failure the table and roi_applied stay as they were, since calib_drnu_bin_planes writes
    // nothing until all its checks pass.
    if (!calib_drnu_bin_planes(res->drnu_lut, res->info.width, res->info.height, *roi, &plane)) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kRoiTag, "[%s]  ROI [%u,%u,%u,%u] binn=%u does not fit the %ux%u table\n",
                   static_cast<unsigned>(roi->scol), static_cast<unsigned>(roi->srow), static_cast<unsigned>(roi->ecol),
                   static_cast<unsigned>(roi->erow), static_cast<unsigned>(roi->binning), res->info.width,
                   res->info.height);
        return false;
    }
    // From here on the offset plane starts at drnu_lut + lut_plane (the binned count), not at w x
    // h.
    res->lut_plane = plane;
    res->roi_applied = 1;
    // The whole record is copied, max_fsize included, though only the binning and bounds are
    // compared later.
    memcpy(&res->roi, roi, sizeof(res->roi));
    return true;
}

// The frequency doubles as the yes answer, so 0 means no table or a region that differs. A null
// roi skips the region test.
uint32_t calib_drnu_result_match_roi(const DrnuResult *res, const zelox_param_roi_t *roi) {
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
    // One image is w x h samples, and the n images sit back to back in px.
    uint32_t w = 0, h = 0, n = 0;
    std::vector<DrnuRefImage> refs;
    std::vector<uint16_t> px; // n images of w x h samples
    // Image k starts at k x w x h; k must be below n.
    uint16_t *img(uint32_t k) { return px.data() + static_cast<size_t>(k) * w * h; }
};

// Exactly what the text says of references without regressors.
bool same_regressors(const std::vector<DrnuRefImage> &r) {
    // An empty list runs no iteration and returns true without touching r[0]. Otherwise the result
    // is true when every reference repeats the first one's ns, nf and nc, which
    // calib_drnu_result_calc takes as no per-reference regressors.
    for (const auto &x : r)
        if (x.ns != r[0].ns || x.nf != r[0].nf || x.nc != r[0].nc) return false;
    return true;
}

// Shifts each run of 2w samples one place up (the first sample repeated):
// the reference images of files before version 150 lag one pixel.
void fix_one_pixel(uint16_t *img, uint32_t w, uint32_t h) {
    const size_t total = static_cast<size_t>(w) * h;
    // Worked for w 320: the runs are 640 samples long. Each run moves up one place, its last
    // sample dropping off, and its first sample is copied into place 0. A short final run (odd h)
    // is handled the same way, and a run of one sample is left alone.
    for (size_t s = 0; s < total; s += 2 * static_cast<size_t>(w)) {
        const size_t run = std::min(2 * static_cast<size_t>(w), total - s);
        if (run < 2) continue;
        memmove(img + s + 1, img + s, (run - 1) * sizeof(uint16_t));
        img[s] = img[s + 1];
    }
}

} // namespace


// The steps run in a fixed order: check; parse and copy the references; rescale and repair them;
// take the centre-window phases; then MFIT, LFIT and SFIT into res->model; last, the per-pixel fit
// into a new table. res is left untouched until every allocation has succeeded.
bool calib_drnu_result_calc(const DrnuBlock *blk, DrnuResult *res) {
    if (!blk || !res) return false;
    const DrnuBlockInfo &info = blk->info;
    if (info.freq == 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]wrong freq=%u in drnu blk \n", info.freq);
        return false;
    }
    // Every fit below needs at least two points.
    const int n = info.nref;
    if (n < 2) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kCalcTag, "[%s]wrong num_dist in calib data: %d\n", n);
        return false;
    }
    const uint32_t w = info.width, h = info.height;
    // The centre window reads rows h/2-2..h/2+2 and columns w/2-2..w/2+2, which needs at least 5
    // of each.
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
    // The table is built unbinned, one value per pixel in each plane.
    const size_t plane = px;
    try {
        // rw.px holds all n images. A failed resize is caught here, and res stays untouched.
        rw.px.resize(px * rw.n);
    } catch (const std::bad_alloc &) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]malloc tmp_buf failed\n");
        return false;
    }
    // Owned here until the fit is done: a working buffer that cannot be
    // allocated on the way (the exception reaches the caller) frees it.
    std::unique_ptr<float, void (*)(void *)> lut_owner(static_cast<float *>(calloc(2 * plane, sizeof(float))), free);
    // The gain plane comes first and the offset plane starts at element plane, the layout
    // DrnuResult::drnu_lut describes.
    float *lut = lut_owner.get();
    if (!lut) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kCalcTag, "[%s]malloc res failed\n");
        return false;
    }
    for (uint32_t k = 0; k < rw.n; k++) {
        const uint8_t *s = rw.refs[k].samples;
        uint16_t *d = rw.img(k);
        // Samples are little-endian 16-bit values, two bytes per pixel.
        for (size_t i = 0; i < px; i++) d[i] = get_le16(s + 2 * i);
    }
    // The old table is freed only once all buffers exist; from here on res changes.
    calib_drnu_result_free_lut(res);
    res->info = info;

    const float m = drnu_range_mm(info.freq);
    // Samples are brought to a full scale of 32768, the same value as kUnwrapStep, when the block
    // uses another scale.
    if (info.scale != 32768) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]scale %d -> %d\n", static_cast<int>(info.scale), 32768);
        calib_drnu_rescale(rw.px.data(), rw.px.size(), info.scale);
    }
    if (blk->version < 150) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]Fix 1 pix calib issue of ref images: ver=%u\n",
                   static_cast<unsigned>(blk->version));
        for (uint32_t k = 0; k < rw.n; k++) fix_one_pixel(rw.img(k), w, h);
    }
    // Older sub-versions count as one distance; the long format counts its distances below.
    int ndist = 1, nfirst = 0;
    if (blk->sub_version < ZQ_DRNU_SUB_VERSION_LONG) {
        // When no regressors were recorded, reference k gets nc = k and ns = nf = 0, so nc alone
        // carries the MFIT.
        if (same_regressors(rw.refs)) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", n);
            for (uint32_t k = 0; k < rw.n; k++) {
                rw.refs[k].nc = static_cast<uint8_t>(k);
                rw.refs[k].ns = rw.refs[k].nf = 0;
            }
        }
        // Only 320 x 240 images are reordered. Each goes through a copy because
        // calib_raw_unsort_rows needs separate source and destination buffers.
        if (w == 320 && h == 240) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]EPC unsort raw image...\n");
            std::vector<uint16_t> copy(px);
            for (uint32_t k = 0; k < rw.n; k++) {
                memcpy(copy.data(), rw.img(k), px * sizeof(uint16_t));
                calib_raw_unsort_rows(rw.img(k), copy.data(), w, h);
            }
        }
    } else {
        // ndist counts runs of equal dist_um in file order, and nfirst counts all references at
        // the first distance. Distances 500, 500, 900, 900 give ndist 2 and nfirst 2.
        ndist = 0;
        for (uint32_t k = 0; k < rw.n; k++) {
            if (rw.refs[k].dist_um == rw.refs[0].dist_um) nfirst++;
            if (k == 0 || rw.refs[k].dist_um != rw.refs[k - 1].dist_um) ndist++;
        }
    }
    // With equal groups this is the index where the second distance starts: n 4 and ndist 2 give
    // 2, and that reference is not unwrapped against the one before. With ndist 1 it equals n and
    // is never reached.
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
                // Each sample below the previous reference's centre counts one range higher: with
                // a previous centre of 30000, a sample of 1000 counts as 33768. The sum / 25
                // truncates.
                if (j > 0 && j != no_unwrap && v < pc[j - 1]) sum += kUnwrapStep;
            }
        pc[j] = sum / 25;
        dc[j] = phase_to_mm(static_cast<double>(pc[j]), m);
        nc[j] = rw.refs[j].nc;
        nf[j] = rw.refs[j].nf;
        ns[j] = rw.refs[j].ns;
        // The integer division comes first, so 1500 um counts as 1 mm here.
        ref_mm[j] = static_cast<float>(rw.refs[j].dist_um / 1000);
    }
    const int nn = static_cast<int>(rw.n);
    // The regressor columns sit back to back: nc at 0, nf at n, ref_mm at 2n.
    std::vector<float> reg(static_cast<size_t>(3) * rw.n);
    // This runs only with several distances. References too far from a model fitted on the first
    // distance are moved by one range.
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
        // Three coefficients: c1[0] is the offset, c1[1] the factor per nc and c1[2] the factor
        // per nf, as the residual below uses them.
        zq_math_multiple_linear_fit_f32(r1.data(), d1.data(), nullptr, nfirst, c1, 3, &rr1);
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n", rr1, c1[0], c1[1],
                   c1[2]);
        for (uint32_t k = 0; k < rw.n; k++) {
            // e is what the model leaves unexplained. Beyond half a range the reference moves a
            // whole range the other way, phase and millimetres together, so both stay in step for
            // the fits below.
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
    // With one distance, the millimetres are fitted on nc and nf directly. Setting c[3] = 0 drops
    // ns from the model values below.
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
        // With several distances, the phase is fitted on nc, nf and ref_mm. c[0..2] are then
        // turned into millimetres with the same factor phase_to_mm uses, while c[3] stays as
        // fitted.
        zq_math_multiple_linear_fit_f32(reg.data(), pf.data(), nullptr, nn, c, 4, &r2m);
        for (int i = 0; i < 3; i++) c[i] = c[i] * ZQ_PHASE_TO_UNIT * m;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n", ndist, r2m,
                   static_cast<double>(c[3] * ZQ_PHASE_TO_UNIT * 1.49896224e8f / 1000.0f), c[0], c[1], c[2], c[3]);
    }

    // Reference distances and their model values.
    std::vector<float> v(rw.n), rv(rw.n);
    for (uint32_t k = 0; k < rw.n; k++) {
        // The long format uses each reference's own distance, with float division here. Older
        // formats take box_len x 10 for every reference.
        v[k] = blk->sub_version >= ZQ_DRNU_SUB_VERSION_LONG ? static_cast<float>(rw.refs[k].dist_um) / 1000.0f
                                                            : info.box_len * 10.0f;
        // The model value of reference k is its distance plus the regressor terms of the MFIT;
        // c[0] is not added.
        rv[k] = c[1] * nc[k] + v[k] + c[2] * nf[k] + c[3] * ns[k];
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, kCalcTag, "[%s] dist/ref_dist: %f, %f, %d, %f\n", dc[k], rv[k],
                   static_cast<int>(nc[k]), v[k]);
    }

    // LFIT: model value on measured distance.
    float o = 0, s = 1, r2l = 0;
    // Fits a straight line from measured to model distance. o and s also serve as the per-pixel
    // fallback below.
    calib_drnu_lfit(dc.data(), rv.data(), nn, &o, &s, &r2l);
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kCalcTag, "[%s]LFIT (r=%f): o=%f, s=%f\n", r2l, o, s);
    res->model = DrnuGlobalModel{};
    // Stored in thousandths and truncated: s 1.0234 gives 1023.
    res->model.scale_um = static_cast<int32_t>(zq_trunc_i64(s * 1000.0f));
    res->model.offset_mm = static_cast<int32_t>(zq_trunc_i64(calib_drnu_reduce(o, m)));

    // SFIT: four periods per range.
    const float omega = kOmegaFourPeriods / m;
    std::vector<float> sx(rw.n), sy(rw.n);
    for (uint32_t k = 0; k < rw.n; k++) {
        // q is the line-corrected distance. The sine is fitted to what the line leaves over,
        // against q's angle.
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
    // A low fit quality only warns; the result is still stored.
    if (r2m < 0.9f || r2l < 0.9f || r2s < 0.6f)
        ZQ_DRV_LOG(LOG_LEVEL_WARN, kCalcTag, "[%s]Calib data may be wrong: r = (%f,%f,%f)\n", r2m, r2l, r2s);

    // The lens conversion needs ref_to_radial 1, a lens, and non-zero fx and fy, which are the
    // divisors below.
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
            // Per pixel, unwrapping compares each reference with this pixel's own previous value,
            // not the centre mean, and skips no_unwrap as above.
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
                    // Turns the depth u into the length of the ray through pixel (col, r). At the
                    // centre (cx, cy), dx and dy are 0 and u is unchanged.
                    u = std::sqrt(u * u + dy * dy + dx * dx);
                }
                // The pixel's target is its reference distance plus the nc and nf terms, without
                // the MFIT offset.
                ys[l] = nc[l] * c[1] + nf[l] * c[2] + u;
            }
            float gain = 0, off = 0, r2p = 0;
            zq_math_linear_LSR_f32(xs.data(), ys.data(), nn, &gain, &off, &r2p);
            // Written negated so that a NaN fit also counts as bad. Bad pixels take the global
            // line, and only the first 8 are logged.
            if (!(r2p >= 0.98f)) {
                if (bad < 8)
                    ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, kCalcTag, "[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n",
                               static_cast<int>(r), static_cast<int>(col), r2p, gain, off);
                bad++;
                gain = s;
                off = o;
            }
            lut[i] = gain;
            // Offsets are reduced by the range, like the global offset.
            lut[plane + i] = calib_drnu_reduce(off, m);
        }
    }
    if (bad > 0) ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, kCalcTag, "[%s] bad blk total cnt: %u\n", bad);
    // Ownership moves to res only here, together with the unbinned plane size and the whole-table
    // region.
    res->drnu_lut = lut_owner.release();
    res->lut_plane = static_cast<uint32_t>(plane);
    calib_drnu_result_full_roi(res);
    return true;
}

// The columns of x sit back to back (Tcb, Tib, fps, n values each). A fit with k coefficients
// reads its first k-1 columns, with coefficient 0 as the offset. Each fit rewrites c.
int calib_temp_fit(const TempVector *v, int n, float u[ZQ_TEMP_COEF_MAX], const char *tag) {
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
    // cnt goes in as n and comes back from the fit; it is logged as the outlier count.
    auto fit = [&](int k, float *coef, float *r2) {
        int32_t cnt = n;
        zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), ph.data(), nullptr, n, coef, k, r2, idx.data(), &cnt,
                                                       0.03f, 10, 0.999f);
        return cnt;
    };
    // All entries are cleared first, so the unused ones stay zero.
    for (int i = 0; i < ZQ_TEMP_COEF_MAX; i++) u[i] = 0.0f;
    float c[4] = {0, 0, 0, 0}, r2 = 0;
    std::copy(tcb.begin(), tcb.end(), x.begin());
    int out = fit(2, c, &r2);
    // The Tcb-only slope, times 10.
    u[0] = 10.0f * c[1];
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tcb coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[1], out);
    std::copy(tib.begin(), tib.end(), x.begin());
    out = fit(2, c, &r2);
    u[1] = 10.0f * c[1];
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tib coef calc [n=%u]: r=%.3f, coef=%.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[1], out);
    // Tcb and Tib fitted together; this result is only logged, and nothing is stored.
    std::copy(tcb.begin(), tcb.end(), x.begin());
    std::copy(tib.begin(), tib.end(), x.begin() + n);
    out = fit(3, c, &r2);
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tib+cb coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, %.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[0], c[1], c[2], out);
    // The third column is added with the first two still in place, so this fit sees Tcb, Tib and
    // fps; c[1..3] become u[2..4].
    std::copy(fps.begin(), fps.end(), x.begin() + 2 * n);
    out = fit(4, c, &r2);
    u[2] = 10.0f * c[1];
    u[3] = 10.0f * c[2];
    u[4] = 10.0f * c[3];
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag,
               "[%s] * Tib+cb+fps coef calc [n=%u]: r=%.3f, coef=%.3f, %.3f, %.3f, n_outlier=%d\n",
               static_cast<unsigned>(n), r2, c[1], c[2], c[3], out);
    // The count of u entries filled.
    return 5;
}

} // namespace zq::epc
