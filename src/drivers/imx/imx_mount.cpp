// IMX mount: the type-1 fits, the table binning and build_mount, which
// turns the parameter file, the frequencies, the output window and the lens
// into an immutable record (see imx_drv.h for how it is swapped in and read).
//
// Decisions kept here:
//   * A type-3 block carries its fits ready-made: it needs no reference
//     images, so only a type-1 block must have two references or more.
//   * Mirrored files (h-reverse) have their type-3 tables mirrored in both
//     mounts: one table must not swap left and right between single- and
//     dual-frequency operation. Type-1 tables are fitted from the images as
//     stored and never mirrored.
//   * Tables of fewer than 5 x 5 pixels have no interior for the reference
//     means: such a type-1 block does not mount.
#include "imx_calib.h"

#include "imx_drv.h"
#include "imx_temp.h"
#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_drv_lens.h"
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
constexpr const char *kMountTag = "imx_calc_mount_calib";
constexpr const char *kMountExTag = "imx_calc_mount_calib_ex";
constexpr uint32_t kMaxFreqs = 100;

double mhz(uint32_t f) { return f / 1e6; }

} // namespace

// ---- type-1 fits ----------------------------------------------------------------------------

namespace {

// Unwraps a sequence by one range (32768) in place: the direction of the
// first two values holds for the rest (see fit_type1).
template <typename T>
void unwrap_run(T *v, uint32_t n) {
    // Fewer than three values, or equal first two, give no direction, so nothing moves. Otherwise,
    // at each step against the first direction, every value from that point on shifts by one range
    // the first way. Later steps compare shifted values. Example: 100, 20000, 5000 rises first;
    // 5000 falls, so it becomes 37768.
    if (n <= 2 || v[0] == v[1]) return;
    const bool rising = v[0] < v[1];
    for (uint32_t j = 2; j < n; j++) {
        const bool up = v[j] > v[j - 1];
        if (up != rising) {
            for (uint32_t l = j; l < n; l++) v[l] += rising ? 32768 : -32768;
        }
    }
}

// Truncates the float, then clamps to the int32 range, so a too-large fit result saturates at
// INT32_MIN or INT32_MAX instead of wrapping.
int32_t to_i32(float v) {
    const int64_t t = zq_trunc_i64(v);
    return static_cast<int32_t>(t < INT32_MIN ? INT32_MIN : (t > INT32_MAX ? INT32_MAX : t));
}

} // namespace

// Fits a type-1 block from its reference images. It fills model with the global scale, offset and
// sine terms, and table with two planes of w*h floats: the per-pixel gain, then the per-pixel
// offset reduced into the range m (mm). It returns false, with table possibly partly written, on
// too few references, a table under 5 x 5, a range that is not positive, or failed allocation.
bool fit_type1(const DrnuBlockInfo &info, uint8_t sub_version, const uint8_t *payload, size_t len, float m,
               const RadialLens &lens, GlobalModel &model, std::vector<float> &table, const char *tag) {
    std::vector<DrnuRefImage> refs;
    // Both the declared count and the parsed list must reach two, since every fit below needs at
    // least two points.
    if (info.nref < 2 || !calib_drnu_refs_parse(payload, len, info, refs) || refs.size() < 2) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong num_dist in calib data: %d\n", static_cast<int>(info.nref));
        return false;
    }
    const uint32_t w = info.width, h = info.height, n = static_cast<uint32_t>(refs.size());
    // The negated comparison also rejects a NaN range.
    if (w < 5 || h < 5 || !(m > 0.0f)) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong wxh=%ux%u in calib header\n", w, h);
        return false;
    }
    const size_t wh = static_cast<size_t>(w) * h;
    std::vector<uint16_t> samp;
    try {
        samp.resize(wh * n);
        // Gain plane at [0, wh), offset plane at [wh, 2*wh); both start at zero.
        table.assign(2 * wh, 0.0f);
    } catch (const std::bad_alloc &) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]malloc failed\n");
        return false;
    }
    // Reference l occupies samp[l*wh, (l+1)*wh), read as little-endian 16-bit values.
    for (uint32_t l = 0; l < n; l++)
        for (size_t i = 0; i < wh; i++) samp[l * wh + i] = get_le16(refs[l].samples + 2 * i);
    // A block scale of 0 means the default 30000.
    const uint32_t scale = info.scale ? info.scale : 30000;
    calib_drnu_rescale(samp.data(), samp.size(), scale);

    // Older sub-versions keep ndist = 1, so they always take the single-distance fit below.
    uint32_t ndist = 1, nfirst = 0;
    if (sub_version >= ZQ_DRNU_SUB_VERSION_LONG) {
        nfirst = 0;
        // nfirst counts every reference at the first reference's distance. ndist counts changes
        // between neighbours. Example: 500, 500, 1000, 1000 um gives nfirst = 2 and ndist = 2.
        for (uint32_t k = 0; k < n; k++) nfirst += refs[k].dist_um == refs[0].dist_um;
        ndist = 1;
        for (uint32_t k = 1; k < n; k++) ndist += refs[k].dist_um != refs[k - 1].dist_um;
    }
    // References without regressors were taken one delay step apart at one
    // distance: Nc = k. At several distances the distance itself is the
    // regressor; Nc = k would be collinear with it and leave the fit
    // undetermined, so the default applies to a single distance only.
    std::vector<float> nc(n), nf(n), ns(n);
    bool any = false;
    for (uint32_t k = 0; k < n; k++) any = any || refs[k].ns || refs[k].nf || refs[k].nc;
    const bool default_nc = !any && ndist < 2;
    if (default_nc) ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", n);
    for (uint32_t k = 0; k < n; k++) {
        nc[k] = default_nc ? static_cast<float>(k) : refs[k].nc;
        nf[k] = refs[k].nf;
        ns[k] = refs[k].ns;
    }

    // Reference phases: centre 5 x 5 mean for radial references, else the
    // mean of the interior (two pixels off every edge).
    std::vector<int64_t> p(n);
    for (uint32_t k = 0; k < n; k++) {
        const uint16_t *img = samp.data() + k * wh;
        int64_t sum = 0, cnt = 0;
        // Radial references average rows and columns from centre-2 to centre+2. Otherwise the
        // interior from 2 to size-3 is averaged. With w, h >= 5 both windows hold at least one
        // pixel, so cnt is never zero.
        const uint32_t r0 = info.ref_to_radial == 1 ? h / 2 - 2 : 2, r1 = info.ref_to_radial == 1 ? h / 2 + 2 : h - 3;
        const uint32_t c0 = info.ref_to_radial == 1 ? w / 2 - 2 : 2, c1 = info.ref_to_radial == 1 ? w / 2 + 2 : w - 3;
        for (uint32_t r = r0; r <= r1; r++)
            for (uint32_t c = c0; c <= c1; c++, cnt++) sum += img[static_cast<size_t>(r) * w + c];
        p[k] = sum / cnt;
    }
    unwrap_run(p.data(), n);
    // to_mm turns phase counts into mm. The corrections below treat 32768 counts and m mm as the
    // same shift.
    const float to_mm = ZQ_PHASE_TO_UNIT * m;
    std::vector<float> d(n), e(n, 0.0f), refmm(n), pf(n);
    for (uint32_t k = 0; k < n; k++) {
        d[k] = static_cast<float>(p[k]) * to_mm;
        refmm[k] = static_cast<float>(refs[k].dist_um / 1000);
    }
    std::vector<float> reg(3 * static_cast<size_t>(n));
    // c holds the offset, then the Nc and Nf slopes, then in the multi-distance fit a fourth
    // coefficient on the reference distance.
    float c[4] = {0, 0, 0, 0}, r2m = NAN;
    if (ndist >= 2) {
        // First pass over the references at the first distance: which ones
        // lie a range off.
        std::vector<float> x(2 * static_cast<size_t>(nfirst)), y(nfirst);
        for (uint32_t k = 0; k < nfirst; k++) {
            x[k] = nc[k];
            x[nfirst + k] = nf[k];
            y[k] = d[k];
        }
        float c3[3] = {NAN, NAN, NAN}, r2 = NAN;
        // Fits d on Nc and Nf over the first nfirst references. This assumes the references at the
        // first distance come first. c3 holds the offset and the two slopes.
        zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, static_cast<int>(nfirst), c3, 3, &r2);
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]MFIT(nref=1, 1st): r=%f, o=%f, s=[%f, %f]\n", static_cast<double>(r2),
                   static_cast<double>(c3[0]), static_cast<double>(c3[1]), static_cast<double>(c3[2]));
        for (uint32_t k = 0; k < n; k++) {
            // e is the measured distance less the true distance and the predicted regressor terms.
            // A residual past half a range marks that reference one range off, and it is moved
            // back. e is kept to shift every pixel the same way below.
            e[k] = d[k] - refmm[k] - (c3[1] * nc[k] + c3[0] + c3[2] * nf[k]);
            if (e[k] > m / 2) {
                p[k] -= 32768;
                d[k] -= m;
            } else if (e[k] < -m / 2) {
                p[k] += 32768;
                d[k] += m;
            }
        }
        for (uint32_t k = 0; k < n; k++) {
            reg[k] = nc[k];
            reg[n + k] = nf[k];
            reg[2 * n + k] = refmm[k];
            pf[k] = static_cast<float>(p[k]);
        }
        // Fits the corrected raw phases on Nc, Nf and distance. Only the first three coefficients
        // are then scaled to mm; c[3] stays in counts per mm, which the log turns into a frequency
        // estimate.
        zq_math_multiple_linear_fit_f32(reg.data(), pf.data(), nullptr, static_cast<int>(n), c, 4, &r2m);
        for (int i = 0; i < 3; i++) c[i] *= to_mm;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]MFIT(nref=%d): r=%f, f=~%.2fMHz, o=%f,s=[%f, %f, %f]\n",
                   static_cast<int>(ndist), static_cast<double>(r2m),
                   static_cast<double>(c[3] * ZQ_PHASE_TO_UNIT * 1.49896224e8f / 1000.0f), static_cast<double>(c[0]),
                   static_cast<double>(c[1]), static_cast<double>(c[2]), static_cast<double>(c[3]));
    } else {
        for (uint32_t k = 0; k < n; k++) {
            reg[k] = nc[k];
            reg[n + k] = nf[k];
        }
        // With the default regressors Nf is 0 for every reference: the normal
        // matrix is singular, and the LDLT solve gives that coefficient 0.
        zq_math_multiple_linear_fit_f32(reg.data(), d.data(), nullptr, static_cast<int>(n), c, 3, &r2m);
        // With one distance there is no fourth coefficient, so the Ns term drops out of rr.
        c[3] = 0.0f;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]MFIT(nref=1): r=%f, o=%f, s=[%f, %f]\n", static_cast<double>(r2m),
                   static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]));
    }
    std::vector<float> v(n), rr(n);
    for (uint32_t k = 0; k < n; k++) {
        // True distance in mm: the reference distance for long sub-versions, else box_len (cm, as
        // the load log shows) times 10.
        v[k] = sub_version >= ZQ_DRNU_SUB_VERSION_LONG ? static_cast<float>(refs[k].dist_um) / 1000.0f
                                                       : info.box_len * 10.0f;
        rr[k] = c[1] * nc[k] + v[k] + c[2] * nf[k] + c[3] * ns[k];
        ZQ_DRV_LOG(LOG_LEVEL_TRACE, tag, "[%s] dist/ref_dist: %f, %f\n", static_cast<double>(d[k]),
                   static_cast<double>(rr[k]));
    }
    float o = NAN, s = NAN, r2l = NAN;
    // Straight-line fit of measured d on the corrected reference distance rr: offset o, scale s.
    // The scale is stored in um per mm, e.g. s = 1.002 gives 1002. The offset is reduced into the
    // range.
    calib_drnu_lfit(d.data(), rr.data(), static_cast<int>(n), &o, &s, &r2l);
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]LFIT (r=%f): o=%f, s=%f\n", static_cast<double>(r2l), static_cast<double>(o),
               static_cast<double>(s));
    model.scale_um = to_i32(s * 1000.0f);
    model.offset_mm = to_i32(calib_drnu_reduce(o, m));
    // omega is 8*pi/m, so the sine fit completes four periods over one range.
    const float omega = static_cast<float>(25.132741228718345 / m);
    std::vector<float> sx(n), sy(n);
    for (uint32_t k = 0; k < n; k++) {
        sx[k] = omega * rr[k];
        // sy is what the line fit leaves over, which the sine fit models.
        sy[k] = rr[k] - (s * d[k] + o);
    }
    float r2s = NAN;
    calib_drnu_sfit(sx.data(), sy.data(), static_cast<int>(n), &model.sfit_amp, &model.sfit_pha, &model.sfit_ofs, &r2s);
    model.sfit_omega = omega;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]SFIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", static_cast<double>(r2s),
               static_cast<double>(model.sfit_amp), static_cast<double>(omega), static_cast<double>(model.sfit_pha),
               static_cast<double>(model.sfit_ofs));
    // Low fit quality is only logged; the model is still used.
    if (!(r2m >= 0.9f) || !(r2l >= 0.9f) || !(r2s >= 0.6f))
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]Calib data may be wrong: r = (%f,%f,%f)\n", static_cast<double>(r2m),
                   static_cast<double>(r2l), static_cast<double>(r2s));
    // Without a valid lens, radial references are used as on-axis distances without conversion.
    const bool radial = info.ref_to_radial == 1 && lens.valid;
    if (info.ref_to_radial == 1) {
        if (radial)
            ZQ_DRV_LOG(LOG_LEVEL_TRACE, tag, "[%s]ref_dist convert to d with cx/cy/fx/fy: %.f/%.f/%.f/%.f\n", lens.cx,
                       lens.cy, lens.fx, lens.fy);
        else
            ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]No lens param : cannot convert ref-dist back\n");
    }

    // Per pixel: gain and offset of the line through the references.
    std::vector<int64_t> xi(n);
    std::vector<float> x(n), y(n);
    uint32_t bad = 0;
    for (uint32_t row = 0; row < h; row++) {
        for (uint32_t col = 0; col < w; col++) {
            const size_t i = static_cast<size_t>(row) * w + col;
            for (uint32_t l = 0; l < n; l++) {
                xi[l] = samp[l * wh + i];
                // Applies the per-reference range shifts decided from e to this pixel's samples,
                // then unwraps them like the reference means.
                if (e[l] > m / 2)
                    xi[l] -= 32768;
                else if (e[l] < -m / 2)
                    xi[l] += 32768;
            }
            unwrap_run(xi.data(), n);
            for (uint32_t l = 0; l < n; l++) {
                x[l] = static_cast<float>(xi[l]) * to_mm;
                float u = v[l];
                if (radial) {
                    const double du = u;
                    const double a = (row - lens.cy) * du / lens.fy, b = (col - lens.cx) * du / lens.fx;
                    // Slant distance through this pixel for a reference at on-axis distance u:
                    // sqrt(u^2 + (u(row-cy)/fy)^2 + (u(col-cx)/fx)^2). At row = cy, col = cx it
                    // stays u.
                    u = static_cast<float>(std::sqrt(du * du + a * a + b * b));
                }
                // The per-pixel target leaves out the Ns term that rr carries.
                y[l] = nc[l] * c[1] + nf[l] * c[2] + u;
            }
            float gain = NAN, off = NAN, r2 = NAN;
            zq_math_linear_LSR_f32(x.data(), y.data(), static_cast<int>(n), &gain, &off, &r2);
            // A poor or NaN pixel fit falls back to the global s and o. Only the first 8 such
            // pixels are logged; the total is logged after the loop.
            if (!(r2 >= 0.98f)) {
                if (bad < 8)
                    ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, tag, "[%s] bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n",
                               static_cast<int>(row), static_cast<int>(col), static_cast<double>(r2),
                               static_cast<double>(gain), static_cast<double>(off));
                bad++;
                gain = s;
                off = o;
            }
            table[i] = gain;
            table[wh + i] = calib_drnu_reduce(off, m);
        }
    }
    if (bad) ZQ_DRV_LOG(LOG_LEVEL_NOTICE2, tag, "[%s] bad blk total cnt: %u\n", bad);
    return true;
}

// ---- binning ------------------------------------------------------------------------------------

bool bin_table(const float *src, uint32_t src_w, uint32_t src_h, float *dst, uint32_t out_w, uint32_t out_h,
               uint32_t row0, uint32_t col0, bool mirrored) {
    // Averages each hb x vb block of both source planes into one output cell, e.g. 640x480 to
    // 320x240 gives hb = vb = 2 and 2x2 means. row0/col0 place the window in the source. It
    // returns false only for null pointers, a zero output size or a bin factor of 0.
    if (!src || !dst || out_w == 0 || out_h == 0) return false;
    const uint32_t hb = src_w / out_w, vb = src_h / out_h;
    if (hb == 0 || vb == 0) return false;
    const size_t sp = static_cast<size_t>(src_w) * src_h, op = static_cast<size_t>(out_w) * out_h;
    // dst is cleared first, so cells the window cannot reach stay 0. An origin outside the source
    // still returns true with an all-zero table.
    memset(dst, 0, 2 * op * sizeof(float));
    if (row0 >= src_h || col0 >= src_w) return true;
    const float cnt = static_cast<float>(hb * vb);
    for (uint32_t oy = 0; oy < out_h; oy++) {
        const uint64_t r = row0 + static_cast<uint64_t>(oy) * vb;
        // Output rows or columns whose block would run past the source end the loop, leaving the
        // rest 0.
        if (r + vb > src_h) break;
        for (uint32_t ox = 0; ox < out_w; ox++) {
            int64_t c;
            if (mirrored) {
                // Mirrored columns read right to left. With src_w = 8, hb = 2, col0 = 0: ox = 0
                // reads columns 6-7, ox = 1 reads 4-5, and so on until c would go below 0.
                const int64_t right = static_cast<int64_t>(src_w) - 1 - col0 - static_cast<int64_t>(ox) * hb;
                c = right - hb + 1;
                if (c < 0) break;
            } else {
                c = col0 + static_cast<int64_t>(ox) * hb;
                if (c + hb > src_w) break;
            }
            for (int plane = 0; plane < 2; plane++) {
                const float *s = src + plane * sp;
                float sum = 0.0f;
                for (uint32_t dr = 0; dr < vb; dr++)
                    for (uint32_t dc = 0; dc < hb; dc++) sum += s[(r + dr) * src_w + static_cast<size_t>(c) + dc];
                dst[plane * op + static_cast<size_t>(oy) * out_w + ox] = sum / cnt;
            }
        }
    }
    return true;
}

// ---- the mount ----------------------------------------------------------------------------------

namespace {

float *alloc_lut(size_t values) {
    // Nothrow, 16-byte-aligned allocation: returns nullptr on failure and zero-fills on success.
    void *p = ::operator new (values * sizeof(float), std::align_val_t{16}, std::nothrow);
    if (p) memset(p, 0, values * sizeof(float));
    return static_cast<float *>(p);
}

void free_lut(float *&p) {
    // Must match the aligned operator new. Nulling the pointer makes a second call harmless.
    if (p) ::operator delete (p, std::align_val_t{16});
    p = nullptr;
}

// Frees both frequency tables and zeroes their pixel counts, so the record shows no table mounted.
void drop_tables(CalcCtx &ctx) {
    for (int k = 0; k < 2; k++) {
        free_lut(ctx.drnu_lut[k]);
        ctx.lut_pixels[k] = 0;
    }
}

// build_mount calls this hook first when one is set; it is stored and loaded atomically.
std::atomic<MountHookFn> g_mount_hook{nullptr};

// One mount in the making: its input, the record and what earlier passes
// changed for the later ones (a lens taken from the file, the frequency
// list collected).
struct Build {
    const MountInput &in;
    zelox_param_file_t *pf; // the open parameter file (or NULL / not open)
    Mount &m;
    // Whether a lens is known yet. It starts from the input and is set once a lens is taken from
    // the file.
    bool have_lens;
    // Lens parameters from the input or the file, scaled per block in mount_pass.
    zq_calib_len_param_t lens;
};

// _cal_load_calib_data: one walk of the parameter file for frequency freq.
bool cal_load_calib_data(Build &b, uint32_t freq, WalkResult &res) {
    Mount &m = b.m;
    CalcCtx *ctx = &m.calc;
    // Cleared first, so a failed walk leaves no stale block info.
    ctx->info = DrnuBlockInfo{};
    if (!b.pf || !b.pf->opened) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kReadTag, "[%s]open calib bin failed: %s\n", b.in.path);
        return false;
    }
    zelox_param_file_t &pf = *b.pf;
    const zq::calib::Header h = zq::calib::decode_header(pf.hdr);
    ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, kReadTag,
               "[%s]Calib Data [%u blks, sz=%u]: v=%d/%d, ts=%u, cx/cy/fx/fy=%f/%f/%f/%f\n", h.blk_cnt, h.blk_size,
               h.version, h.sub_version, h.ts, h.cx, h.cy, h.fx, h.fy);
    WalkOptions opt;
    opt.want_freq = freq;
    opt.mirror_camera = b.in.mirror_camera;
    opt.tcoef_freq_indep = b.in.tcoef_freq_indep;
    // Both mount frequencies go to the walk, with the requested one in want_freq.
    opt.f0 = m.mod_freq[0];
    opt.f1 = m.mod_freq[1];
    opt.have_lens = b.have_lens;
    // The frequency list is requested only while none has been collected, so a dual mount gathers
    // it on its first pass.
    opt.want_freq_list = b.in.want_freq_list && m.freqs.empty();
    TempModel tm;
    // The temperature model, defaults included, goes into the walk and comes back even when the
    // walk fails, so the walk can override it.
    memcpy(tm.tcoef, ctx->tcoef, sizeof tm.tcoef);
    memcpy(tm.temp_hdr, ctx->temp_hdr, sizeof tm.temp_hdr);
    const bool ok = walk_calib_file(&pf, b.in.path, opt, tm, res);
    memcpy(ctx->tcoef, tm.tcoef, sizeof tm.tcoef);
    memcpy(ctx->temp_hdr, tm.temp_hdr, sizeof tm.temp_hdr);
    m.h_reverse = res.h_reverse;
    // Only the first lens found is kept; it is owned by the record and unloaded in its destructor.
    // A lens found after that is unloaded here. Nulling res.lens leaves the WalkResult with no
    // reference to it.
    if (res.lens) {
        if (b.have_lens) {
            zelox_param_len_unload(res.lens);
        } else {
            // The driver takes it at the swap; later passes already scale it.
            m.lens = res.lens;
            b.have_lens = true;
            zq::calib::lens_to_param(m.lens, &b.lens);
        }
        res.lens = nullptr;
    }
    // The lens, mirror flag and temperature model above are kept even on a failed walk.
    if (!ok) return false;
    if (opt.want_freq_list) {
        // At most kMaxFreqs entries are kept.
        const size_t cnt = res.freqs.size() < kMaxFreqs ? res.freqs.size() : kMaxFreqs;
        m.freqs.assign(res.freqs.begin(), res.freqs.begin() + static_cast<std::ptrdiff_t>(cnt));
    }
    // A walk can succeed without finding the wanted block. The frequency list is still kept, but
    // the pass fails.
    if (!res.found) return false;
    ctx->info = res.info;
    ctx->has_model = res.has_model ? 1 : 0;
    return true;
}

void install_default_temp_model(Mount &m) {
    CalcCtx *ctx = &m.calc;
    // Both frequency slots get the default slopes. Slot 1 copies entries 8 to 15 from slot 0.
    for (int i = 0; i < 10; i++) ctx->tcoef[0][i] = ZQ_TCOEF_DEFAULT[i];
    for (int i = 0; i < 8; i++) ctx->tcoef[1][i] = ZQ_TCOEF_DEFAULT[i];
    for (int i = 8; i < 16; i++) ctx->tcoef[1][i] = ctx->tcoef[0][i];
    // Writes 500 at byte 23 of the first temperature header, the value the temperature log prints
    // beside the integration time. The second header is a copy.
    put_le16(ctx->temp_hdr[0] + 23, 500);
    memcpy(ctx->temp_hdr[1], ctx->temp_hdr[0], sizeof ctx->temp_hdr[0]);
    // Selects the full temperature model rather than the Tcb-only one.
    m.tcoef_full = 1;
}

// One frequency of a mount: read its block, fit or take its model, bin its
// table into the output window.
bool mount_pass(Build &b, int k, bool dual, const char *tag) {
    Mount &m = b.m;
    CalcCtx *ctx = &m.calc;
    WalkResult res;
    // k is the frequency slot, 0 or 1.
    if (!cal_load_calib_data(b, m.mod_freq[k], res)) return false;
    // A requested frequency of 0 takes the frequency of the block found.
    if (m.mod_freq[k] == 0) m.mod_freq[k] = res.info.freq;
    DrnuBlockInfo &info = ctx->info;
    // The uint16 cast accepts only t_cal_ib from -200 to 1100. Example: -250 becomes 65486 and
    // 1101 becomes 1301, both replaced by t_cal_cb.
    if (static_cast<uint16_t>(info.t_cal_ib + 200) > 1300) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong IB calib temp %d: set to same as cb %d\n", info.t_cal_ib,
                   info.t_cal_cb);
        info.t_cal_ib = info.t_cal_cb;
    }
    // Model (type-3) blocks need no references; only a type-1 block must have two.
    if (!ctx->has_model && info.nref < 2) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong num_dist in calib data: %d\n", static_cast<int>(info.nref));
        return false;
    }
    // A zero size fails a single-frequency mount. In a dual mount it falls back to the default
    // width and height.
    if (info.width == 0 || info.height == 0) {
        if (!dual) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong wxh=%ux%u in calib header\n", info.width, info.height);
            return false;
        }
        if (info.width == 0) info.width = ZQ_DEFAULT_WIDTH;
        if (info.height == 0) info.height = ZQ_DEFAULT_HEIGHT;
    }
    if (info.scale == 0) info.scale = 30000;
    if (info.scale != 32768)
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]scale %d -> %d\n", static_cast<int>(info.scale), 32768);
    // Checked in 64 bits before any table is sized from it.
    if (static_cast<uint64_t>(info.width) * info.height > ZQ_DRNU_MAX_PIXELS) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong wxh=%ux%u in calib header\n", info.width, info.height);
        return false;
    }
    ctx->t_cal_cb[k] = info.t_cal_cb;
    ctx->t_cal_ib[k] = info.t_cal_ib;
    ctx->cal_fps[k] = info.fps;
    // The range in mm for the block's frequency, passed to fit_type1 as m.
    const float range = drnu_range_mm(info.freq);
    const size_t wh = static_cast<size_t>(info.width) * info.height;
    GlobalModel gm;
    std::vector<float> table;
    bool mirrored = false;
    if (ctx->has_model) {
        // The payload must hold the model header plus two float planes, 8 bytes per pixel.
        if (res.payload.size() < ZQ_DRNU_MODEL_SIZE + 8 * wh) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]DRNU table short: %zu bytes for %ux%u\n", res.payload.size(),
                       info.width, info.height);
            return false;
        }
        DrnuGlobalModel mdl;
        calib_drnu_model_parse(res.payload.data(), &mdl);
        gm.scale_um = mdl.scale_um;
        // The 800 to 1200 scale check applies to single-frequency mounts only.
        if (!dual && (mdl.scale_um > 1200 || mdl.scale_um < 800)) {
            ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]wrong simple scale: %d, revert to 1000\n", mdl.scale_um);
            gm.scale_um = 1000;
        }
        gm.offset_mm = mdl.offset_mm;
        gm.sfit_amp = mdl.sfit_amp;
        gm.sfit_omega = mdl.sfit_omega;
        gm.sfit_pha = mdl.sfit_pha;
        gm.sfit_ofs = mdl.sfit_ofs;
        ZQ_DRV_LOG(dual ? LOG_LEVEL_TRACE : LOG_LEVEL_DEBUG, tag, "[%s]SFIT : amp=%f, omega=%f, pha=%f, ofs=%f\n",
                   static_cast<double>(gm.sfit_amp), static_cast<double>(gm.sfit_omega),
                   static_cast<double>(gm.sfit_pha), static_cast<double>(gm.sfit_ofs));
        try {
            table.resize(2 * wh);
        } catch (const std::bad_alloc &) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]malloc failed\n");
            return false;
        }
        const uint8_t *p = res.payload.data() + ZQ_DRNU_MODEL_SIZE;
        for (size_t i = 0; i < 2 * wh; i++) table[i] = get_le_f32(p + 4 * i);
        // Only type-3 tables follow the file's h-reverse flag; fitted tables are binned as stored.
        mirrored = m.h_reverse;
    } else {
        RadialLens lens;
        zq_calib_len_param_t lp{};
        // The lens is marked valid only when it scales to this table size.
        if (info.ref_to_radial == 1 && zq::scale_lens(b.lens, &lp, info.width, info.height, "imx_lens_param_get")) {
            lens.valid = true;
            lens.cx = lp.cx;
            lens.cy = lp.cy;
            lens.fx = lp.fx;
            lens.fy = lp.fy;
        }
        if (!fit_type1(info, res.sub_version, res.payload.data(), res.payload.size(), range, lens, gm, table, tag))
            return false;
    }
    const uint32_t wo = b.in.width, ho = b.in.height;
    // Two planes at the output window size.
    float *lut = alloc_lut(2 * static_cast<size_t>(wo) * ho);
    if (!lut) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, tag, "[%s]malloc failed\n");
        return false;
    }
    if (!bin_table(table.data(), info.width, info.height, lut, wo, ho, b.in.roi_row, b.in.roi_col, mirrored)) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]calib table %ux%u cannot be binned to %ux%u\n", info.width, info.height,
                   wo, ho);
        free_lut(lut);
        return false;
    }
    // The slot's old table is freed only once the new one is binned, so a failed pass leaves the
    // slot as it was.
    free_lut(ctx->drnu_lut[k]);
    ctx->drnu_lut[k] = lut;
    ctx->lut_pixels[k] = wo * ho;
    ctx->simple_scale[k] = gm.scale_um;
    ctx->simple_offset[k] = gm.offset_mm;
    ctx->sfit_amp[k] = gm.sfit_amp;
    ctx->sfit_omega[k] = gm.sfit_omega;
    ctx->sfit_pha[k] = gm.sfit_pha;
    ctx->sfit_ofs[k] = gm.sfit_ofs;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag,
               "[%s]Calib data loaded [freq=%.1f, %s]: box_len: %.1f cm, temp: cb=%d, ib=%d, scale_um/offset_mm = "
               "%d/%d\n",
               mhz(info.freq), "DRNU_LUT", static_cast<double>(info.box_len), ctx->t_cal_cb[k], ctx->t_cal_ib[k],
               ctx->simple_scale[k], ctx->simple_offset[k]);
    return true;
}

} // namespace

// Also unloads the lens taken from the file at the first pass.
Mount::~Mount() {
    drop_tables(calc);
    zelox_param_len_unload(lens);
}

void set_mount_hook_for_tests(MountHookFn fn) { g_mount_hook.store(fn); }

// Always returns a record; allocation failure ends in zq_die_nomem. A record that fails to mount
// has ok false, no tables, scale 1000 and offset 0.
std::shared_ptr<Mount> build_mount(const MountInput &in, zelox_param_file_t *pf) {
    if (MountHookFn hook = g_mount_hook.load()) hook();
    std::shared_ptr<Mount> mp;
    try {
        mp = std::make_shared<Mount>();
    } catch (const std::bad_alloc &) {
        zq_die_nomem("build_mount", -3);
    }
    Mount &m = *mp;
    m.mod_freq[0] = in.mod_freq[0];
    m.mod_freq[1] = in.mod_freq[1];
    install_default_temp_model(m);
    const char *tag = in.dual ? kMountExTag : kMountTag;
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, tag, "[%s]Mount\n");
    Build b{in, pf, m, in.have_lens, in.lens};
    // Pass 1 runs only for a dual mount and only after pass 0 succeeds. Both passes share b, so a
    // lens found in pass 0 scales pass 1's block.
    if (in.file_ok && mount_pass(b, 0, in.dual, tag) && (!in.dual || mount_pass(b, 1, true, tag))) {
        m.ok = true;
        return mp;
    }
    // Drops any table that pass 0 left when pass 1 failed.
    drop_tables(m.calc);
    m.calc.info = DrnuBlockInfo{};
    m.calc.simple_scale[0] = m.calc.simple_scale[1] = 1000;
    m.calc.simple_offset[0] = m.calc.simple_offset[1] = 0;
    zq_log(nullptr, LOG_LEVEL_DEBUG, "DBG",
           in.dual ? "[%s]No calib data: freq=%d. Use default scale_um/offset_mm = %d/%d\n"
                   : "[%s]No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n",
           kMountTag, static_cast<int>(m.mod_freq[0]), 1000, 0);
    return mp;
}

bool is_mounted(const Mount *m, const uint32_t f[2]) {
    if (!m) return false;
    const CalcCtx *ctx = &m->calc;
    // In dual mode both tables must exist. info is the last pass's block, so its frequency may
    // match either one.
    if (f[1] != 0) return ctx->drnu_lut[0] && ctx->drnu_lut[1] && (ctx->info.freq == f[1] || ctx->info.freq == f[0]);
    return ctx->drnu_lut[0] && ctx->info.freq == f[0];
}

} // namespace zq::imx
