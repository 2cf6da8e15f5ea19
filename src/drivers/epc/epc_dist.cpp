// EPC distance calculation (see epc_dist.h).
#include "epc_dist.h"

#include "epc_dist_avx512.h"
#include "epc_dist_simd.h"
#include "zq_drv_log.h"
#include "zq_internal.h"
#include "zq_phase_lut.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace zq::epc {

namespace {

// Selected Path as an int. set_path stores it and use_simd loads it. Only Path::Scalar turns SIMD
// off; any other value leaves the choice to simd::available().
std::atomic<int> g_path{static_cast<int>(Path::Auto)};

// Log tags for the DRNU entry point. The 2dcs tag is used only when the one-plane row-pair check
// fails (mode low byte 1).
constexpr const char *kDrnuTag4 = "_calc_dist_calib_drnu_lut_4dcs_mbr";
constexpr const char *kDrnuTag2 = "_calc_dist_calib_drnu_lut_2dcs_mbr";

// Picks the calibration compiled into each loop. none maps phase linearly to mm, simple applies
// the model offset, scale and wiggle terms, and drnu applies a per-pixel gain/offset table. The
// values 0, 1 and 2 go to the simd entry points through static_cast<int>, and run_four_scalar maps
// them back.
enum class Worker { none, simple, drnu };

// A sample is valid only in 2..4093 inclusive, so 0, 1, 4094 and 4095 all fail.
inline bool in_range(int32_t v) { return v >= 2 && v <= 4093; }

// End test: the smallest sample is not 0 and the largest is not 0xFFF.
inline bool end_ok(int32_t a, int32_t b) {
    // Looser than in_range: only an exact 0 or 0xFFF fails. For example (1, 4094) passes here,
    // although in_range rejects both values.
    const int32_t lo = a < b ? a : b, hi = a < b ? b : a;
    return lo != 0 && hi != 0xFFF;
}
inline bool end_ok(int32_t a, int32_t b, int32_t c, int32_t d) {
    int32_t lo = a, hi = a;
    for (int32_t v : {b, c, d}) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return lo != 0 && hi != 0xFFF;
}

// Amplitude: (x^2 + y^2) >> 2 with the squares in 32-bit unsigned.
inline int32_t amplitude(int32_t x, int32_t y) {
    // The unsigned squares wrap with defined results. For example x = y = 3000 gives (9000000 +
    // 9000000) >> 2 = 4500000.
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    return static_cast<int32_t>((ux * ux + uy * uy) >> 2);
}

// Division by 32768 toward zero.
inline int64_t tdiv15(int64_t v) { return v / 32768; }

// Float to integer toward zero with a defined result for every input.
inline int64_t ftrunc(float v) { return zq_trunc_i64(v); }

// The same into the 32-bit range, saturating (NaN gives 0): a calibration
// value (a table gain of 1e30, an infinite temperature term) can push a
// distance term anywhere, and the products after it (with the range, with
// the system gain) must stay within 64 bits. In-range values are the plain
// conversion, so sane calibrations decode as before; the cost is that of
// ftrunc.
inline int64_t ftrunc32(float v) { return zq_trunc_sat<32>(v); }

// Wrap into one range, once.
inline int64_t wrap_i(int64_t r, int64_t dmax) {
    // Adds or subtracts one dmax at most. With dmax 7500, 7600 becomes 100 and -200 becomes 7300,
    // but -7700 stays at -200.
    if (r < 0) return r + dmax;
    if (r > dmax) return r - dmax;
    return r;
}
inline float wrap_f(float r, float dmax) {
    if (r < 0.0f) return r + dmax;
    if (r > dmax) return r - dmax;
    return r;
}

// The 16-bit store of a distance, saturating (zq_drv_frame.h).
using zq::store_dist_u16;

// The per-pixel terms every worker shares, taken once per frame.
struct terms {
    // Filled from calc_ctx by the constructor each time a run_* loop starts.
    int64_t dmax;
    int64_t u;    // user offset
    int64_t g, o; // system gain (1/32768) and offset
    float t;      // temperature correction, phase units
    int64_t c;    // simple worker: offset_mm - n + u
    float k4;     // simple worker, four-plane modes: mm per phase unit with scale
    float amp, omega, pha, ofs;
    int32_t scale_um;
    explicit terms(const calc_ctx &cx) {
        dmax = cx.dmax_mm;
        u = cx.user_offset;
        g = cx.sys_gain;
        o = cx.sys_offset;
        t = cx.temp_phase;
        // Converts the temperature phase to mm. For example, dmax 7500 and t = 100 give 22.89, so
        // n = 23.
        const float q = static_cast<float>(cx.dmax_mm) * t / 32768.0f;
        // n within 32 bits keeps c (and c + d x scale_um / 1000) far from
        // the 64-bit limits whatever the temperature model says.
        const int64_t n = cx.temp_phase == 0.0f ? 0 : ftrunc32(std::round(q));
        c = static_cast<int64_t>(cx.model.offset_mm) - n + u;
        // Folds phase-to-mm (dmax/32768) and scale_um/1000 into one multiply. Scale 1000 with dmax
        // 7500 gives about 0.2289 mm per phase unit.
        k4 = static_cast<float>(cx.model.scale_um) / 1000.0f * static_cast<float>(cx.dmax_mm) * (1.0f / 32768.0f);
        amp = cx.model.sfit_amp;
        omega = cx.model.sfit_omega;
        pha = cx.model.sfit_pha;
        ofs = cx.model.sfit_ofs;
        scale_um = cx.model.scale_um;
    }
};

// Distance of phase phi by worker (four-plane simple works in floats).
template <Worker W, bool Four>
inline uint16_t distance(const terms &tm, int32_t phi, const calc_ctx &cx, size_t p, size_t n) {
    // No calibration: phi 16384 with dmax 7500 gives 3750 + u. The result is not wrapped.
    if constexpr (W == Worker::none) {
        return store_dist_u16(tdiv15(static_cast<int64_t>(phi) * tm.dmax) + tm.u);
    } else if constexpr (W == Worker::simple) {
        if constexpr (Four) {
            // The float path applies the scale and offset, adds the wiggle term and the sfit
            // offset, then applies the system gain and offset, and wraps once into 0..dmax.
            const float v = static_cast<float>(phi) * tm.k4 + static_cast<float>(tm.c);
            const float w = (v + tm.amp * wiggle_sin(tm.omega * v + tm.pha)) + tm.ofs;
            float r = w * static_cast<float>(tm.g) * (1.0f / 32768.0f) + static_cast<float>(tm.o);
            r = wrap_f(r, static_cast<float>(tm.dmax));
            return store_dist_u16(ftrunc(r));
        } else {
            // The integer path divides d by 1000 after the scale multiply, so it truncates toward
            // zero before the wiggle is applied.
            const int64_t d = tdiv15(static_cast<int64_t>(phi) * tm.dmax);
            const float v = static_cast<float>(tm.c + d * tm.scale_um / 1000);
            const int64_t w = ftrunc32((tm.amp * wiggle_sin(tm.omega * v + tm.pha) + tm.ofs) + v);
            return store_dist_u16(wrap_i(tdiv15(w * tm.g) + tm.o, tm.dmax));
        }
    } else {
        // The temperature phase is removed before scaling. The table holds n gains followed by n
        // offsets, indexed by pixel; the entry point checks lut_plane == n.
        const int64_t d = tdiv15(ftrunc32(static_cast<float>(phi) - tm.t) * tm.dmax);
        const float gain = cx.lut[p], offs = cx.lut[n + p];
        const int64_t v = ftrunc32((static_cast<float>(d) * gain + offs) + static_cast<float>(tm.u));
        const float vf = static_cast<float>(v);
        const int64_t w = ftrunc32((vf + tm.amp * wiggle_sin(tm.omega * vf + tm.pha)) + tm.ofs);
        return store_dist_u16(wrap_i(tdiv15(w * tm.g) + tm.o, tm.dmax));
    }
}

// ambient is null when the caller gave none, or when the entry point cleared it because it was too
// short.
inline int32_t ambient_at(const calc_ctx &cx, size_t p) { return cx.ambient ? cx.ambient[p] : 0; }

// ---- four planes (0x004, 0x204) ----------------------------------------------

template <Worker W>
void run_four(const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n, bool shift, size_t p0,
              size_t p1) {
    const terms tm(cx);
    const uint16_t *s0 = src, *s1 = src + n, *s2 = src + 2 * n, *s3 = src + 3 * n;
    for (size_t p = p0; p < p1; p++) {
        // Planes 2 and 3 hold the positive samples and planes 0 and 1 the negative ones. Ambient
        // is subtracted only from planes 0 and 1. simple subtracts it before the 4-bit shift, drnu
        // after, so the two workers see different samples for the same input.
        int32_t a0 = s0[p], a1 = s1[p], a2 = s2[p], a3 = s3[p];
        bool ok;
        if constexpr (W == Worker::none) {
            if (shift) a0 >>= 4, a1 >>= 4, a2 >>= 4, a3 >>= 4;
            ok = in_range(a0) && in_range(a1) && in_range(a2) && in_range(a3);
        } else {
            const int32_t a = ambient_at(cx, p);
            if (W == Worker::simple) {
                a0 -= a, a1 -= a;
                if (shift) a0 >>= 4, a1 >>= 4, a2 >>= 4, a3 >>= 4;
            } else {
                if (shift) a0 >>= 4, a1 >>= 4, a2 >>= 4, a3 >>= 4;
                a0 -= a, a1 -= a;
            }
            ok = in_range(a2) && in_range(a3) && in_range(a0) && in_range(a1);
        }
        // An invalid pixel gets a zero phasor. phase_theta(0, 0) returns 0, so phi becomes 0x4000
        // and a distance is still stored rather than an invalid marker.
        const int32_t x = ok ? a2 - a0 : 0, y = ok ? a3 - a1 : 0;
        amp[p] = ok ? amplitude(x, y) : 0;
        // The mask wraps the sum into 0..32767. For example, theta 0x5000 plus 0x4000 gives
        // 0x9000, which becomes 0x1000.
        const int32_t phi = (0x4000 + phase_theta(x, y)) & 0x7FFF;
        dist[p] = distance<W, true>(tm, phi, cx, p, n);
    }
}

// ---- four planes, two used (0x002) ---------------------------------------------

template <Worker W>
void run_two_of_four(const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n) {
    const terms tm(cx);
    const uint16_t *s0 = src, *s1 = src + n, *s2 = src + 2 * n, *s3 = src + 3 * n;
    // DRNU here checks all four planes and takes amplitude from the four-plane differences, but
    // phase from planes 1 and 2 with offset 0x6000. An invalid pixel still gets a distance.
    if constexpr (W == Worker::drnu) {
        for (size_t p = 0; p < n; p++) {
            const int32_t a0 = s0[p], a1 = s1[p], a2 = s2[p], a3 = s3[p];
            const bool ok = in_range(a0) && in_range(a1) && in_range(a2) && in_range(a3);
            amp[p] = ok ? amplitude(a2 - a0, a3 - a1) : 0;
            const int32_t phi = (0x6000 + phase_theta(2048 - a1, 2048 - a2)) & 0x7FFF;
            dist[p] = distance<W, false>(tm, phi, cx, p, n);
        }
        return;
    }
    // The plane pair and its offset by frequency.
    const uint16_t *pa, *pb;
    int32_t k;
    // Above 24 MHz it uses planes 0/1 with offset 0x4000. Above 12 MHz it uses planes 2/3 with
    // offset 0. Otherwise it uses planes 1/2 with offset 0x6000.
    if (cx.mod_freq > 24000000u) {
        pa = s0, pb = s1, k = 0x4000;
    } else if (cx.mod_freq > 12000000u) {
        pa = s2, pb = s3, k = 0;
    } else {
        pa = s1, pb = s2, k = 0x6000;
    }
    for (size_t p = 0; p < n; p++) {
        // The end test always reads planes 0 and 1, whichever pair feeds the phase.
        if (!end_ok(s0[p], s1[p])) {
            dist[p] = ZQ_DIST_INVALID;
            amp[p] = 0;
            continue;
        }
        const int32_t x = 2048 - pa[p], y = 2048 - pb[p];
        amp[p] = amplitude(x, y);
        const int32_t phi = (k + phase_theta(x, y)) & 0x7FFF;
        dist[p] = distance<W, false>(tm, phi, cx, p, n);
    }
}

// ---- row pairs (one or two planes) ------------------------------------------------

template <Worker W, bool TwoPlanes>
void run_row_pairs(const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, uint32_t w, uint32_t h) {
    const terms tm(cx);
    // w2 is two rows. Each step writes rows r and r+1, pairing them with rows r+2 and r+3. r + 2 <
    // h with an even h keeps r + 3 inside the frame.
    const size_t n = static_cast<size_t>(w) * h, w2 = 2 * static_cast<size_t>(w);
    const uint16_t *q0 = src, *q1 = src + n;
    for (uint32_t r = 0; r + 2 < h; r += 2) {
        // The roles alternate between steps. At r = 0 the own rows are 0/1; at r = 2 they are 4/5
        // and the other rows are 2/3.
        const bool swap = (r % 4) == 2;
        const size_t pbeg = static_cast<size_t>(r) * w;
        for (size_t p = pbeg; p < pbeg + w2; p++) {
            const size_t own = swap ? p + w2 : p, other = swap ? p : p + w2;
            int32_t x = 0, y = 0;
            bool ok;
            if constexpr (TwoPlanes) {
                int32_t a = q0[own], b = q0[other], c = q1[own], d = q1[other];
                if constexpr (W == Worker::drnu) {
                    ok = in_range(a) && in_range(b) && in_range(c) && in_range(d);
                } else {
                    // Non-DRNU workers keep the low 12 bits. DRNU tests the raw values, so any
                    // value above 4093 fails.
                    a &= 0xFFF, b &= 0xFFF, c &= 0xFFF, d &= 0xFFF;
                    if constexpr (W == Worker::simple) {
                        const int32_t amb = ambient_at(cx, p);
                        // Ambient is removed only from the first plane's pair.
                        a -= amb, b -= amb;
                    }
                    ok = end_ok(a, b, c, d);
                }
                x = c - a, y = d - b;
            } else {
                const int32_t a = q0[own], b = q0[other];
                ok = W == Worker::drnu ? (in_range(a) && in_range(b)) : end_ok(a, b);
                x = 2048 - a, y = 2048 - b;
            }
            // Non-DRNU workers mark the pixel ZQ_DIST_INVALID and skip it. DRNU goes on with a
            // zero phasor, so phi is 0x4000 and the table is still applied.
            if (!ok) {
                amp[p] = 0;
                if constexpr (W != Worker::drnu) {
                    dist[p] = ZQ_DIST_INVALID;
                    continue;
                }
                x = y = 0;
            } else {
                amp[p] = amplitude(x, y);
            }
            const int32_t phi = (0x4000 + phase_theta(x, y)) & 0x7FFF;
            dist[p] = distance<W, false>(tm, phi, cx, p, n);
        }
    }
    // The last two rows repeat the two before them.
    memcpy(dist + static_cast<size_t>(h - 2) * w, dist + static_cast<size_t>(h - 4) * w, w2 * sizeof(uint16_t));
    memcpy(amp + static_cast<size_t>(h - 2) * w, amp + static_cast<size_t>(h - 4) * w, w2 * sizeof(int32_t));
}

// True when the high byte is nonzero and the low byte is not 4. So 0x204 and 0x004 are not
// row-pair modes, and neither is 0x002.
bool row_pair_mode(uint32_t mode) { return (mode >> 8) != 0 && (mode & 0xFF) != 4; }

// The size checks every worker shares: a known mode, a frame that holds
// the planes it reads, and row pairs over an even height of at least 4.
bool frame_ok(uint32_t mode, const uint16_t *src, size_t src_n, uint32_t w, uint32_t h, const void *out) {
    const uint32_t planes = mode_planes(mode);
    if (!planes || !src || !out || w == 0 || h == 0) return false;
    // The size is taken in 64 bits so that w*h*planes cannot wrap before the comparison with
    // src_n.
    const uint64_t n = static_cast<uint64_t>(w) * h;
    if (n * planes > src_n) return false;
    if (row_pair_mode(mode) && (h < 4 || (h % 2) != 0)) return false;
    return true;
}

template <Worker W>
bool dispatch(const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, uint32_t w, uint32_t h,
              uint32_t mode) {
    const size_t n = static_cast<size_t>(w) * h;
    switch (mode) {
    case ZQ_MODE_4DCS:
    case ZQ_MODE_4DCS_SHIFT:
        // AVX-512 is tried first, then the generic SIMD path. If both return false, the scalar
        // loop covers the whole frame.
        if (use_simd() &&
            (simd::run_four_avx512(static_cast<int>(W), cx, dist, amp, src, n, mode == ZQ_MODE_4DCS_SHIFT) ||
             simd::run_four(static_cast<int>(W), cx, dist, amp, src, n, mode == ZQ_MODE_4DCS_SHIFT)))
            return true;
        run_four<W>(cx, dist, amp, src, n, mode == ZQ_MODE_4DCS_SHIFT, 0, n);
        return true;
    case ZQ_MODE_2OF4: run_two_of_four<W>(cx, dist, amp, src, n); return true;
    case ZQ_MODE_ROW_PAIR2:
    case ZQ_MODE_ROW_PAIR2B:
    case ZQ_MODE_ROW_PAIR2C: run_row_pairs<W, true>(cx, dist, amp, src, w, h); return true;
    case ZQ_MODE_ROW_PAIR1:
    case ZQ_MODE_ROW_PAIR1B: run_row_pairs<W, false>(cx, dist, amp, src, w, h); return true;
    // Unknown modes return false. frame_ok has already rejected them through mode_planes, except
    // for direct callers.
    default: return false;
    }
}

} // namespace

// Maps the worker int (0 none, 1 simple, anything else drnu) back to a template, matching
// static_cast<int>(Worker) in dispatch.
void simd::run_four_scalar(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n,
                           bool shift, size_t p0, size_t p1) {
    if (worker == 0)
        zq::epc::run_four<Worker::none>(cx, dist, amp, src, n, shift, p0, p1);
    else if (worker == 1)
        zq::epc::run_four<Worker::simple>(cx, dist, amp, src, n, shift, p0, p1);
    else
        zq::epc::run_four<Worker::drnu>(cx, dist, amp, src, n, shift, p0, p1);
}

void set_path(Path p) { g_path.store(static_cast<int>(p)); }

bool use_simd() {
    const int p = g_path.load();
    if (p == static_cast<int>(Path::Scalar)) return false;
    return simd::available();
}

uint32_t mode_planes(uint32_t mode) {
    switch (mode) {
    case ZQ_MODE_4DCS:
    case ZQ_MODE_4DCS_SHIFT:
    case ZQ_MODE_2OF4: return 4;
    case ZQ_MODE_ROW_PAIR2:
    case ZQ_MODE_ROW_PAIR2B:
    case ZQ_MODE_ROW_PAIR2C: return 2;
    case ZQ_MODE_ROW_PAIR1:
    case ZQ_MODE_ROW_PAIR1B: return 1;
    default: return 0;
    }
}

// Angle with a full turn of 0x8000. It reduces (x, y) by a half turn (y < 0), a quarter turn (x <=
// 0) and an eighth turn (x <= y), until 0 <= y < x, so the table index stays within 0..4095. For
// example (1, 1) becomes (2, 0) plus 0x1000, and (0, 5) becomes 0x2000.
int32_t phase_theta(int32_t x, int32_t y) {
    if (y == 0) return x >= 0 ? 0 : 0x4000;
    int32_t base = 0, alt = 0x2000;
    if (y < 0) {
        x = -x;
        y = -y;
        base = 0x4000;
        alt = 0x6000;
    }
    if (x < 1) {
        const int32_t t = x;
        x = y;
        y = -t;
        base = alt;
    }
    if (x <= y) {
        base += 0x1000;
        const int32_t nx = x + y, ny = y - x;
        x = nx;
        y = ny;
    }
    return base + g_atan2_LUT[(y * 4096) / x];
}

// The table index is |t| scaled and rounded, then reduced modulo the table size, so any magnitude
// is handled. The sign of t is applied afterwards, which makes the result odd.
float wiggle_sin(float t) {
    const int64_t i = zq_trunc_i64(std::fabs(t) * 1303.7972f + 0.5f);
    const float s = g_sin_LUT[static_cast<uint64_t>(i) % ZQ_SIN_LUT_NUM];
    return t < 0.0f ? -s : s;
}

bool epc_calc_dist_calib_none(const calc_ctx &c, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t src_n,
                              uint32_t w, uint32_t h, uint32_t mode) {
    if (!frame_ok(mode, src, src_n, w, h, dist) || !amp) return false;
    const uint64_t n = static_cast<uint64_t>(w) * h;
    // Frames must hold a multiple of 4 pixels, except one-plane row-pair modes (low byte 1) and
    // 2OF4.
    if ((mode & 0xFF) != 1 && mode != ZQ_MODE_2OF4 && (n % 4) != 0) return false;
    return dispatch<Worker::none>(c, dist, amp, src, w, h, mode);
}

bool epc_calc_dist_calib_simple(const calc_ctx &c, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t src_n,
                                uint32_t w, uint32_t h, uint32_t mode) {
    if (!frame_ok(mode, src, src_n, w, h, dist) || !amp) return false;
    const uint64_t n = static_cast<uint64_t>(w) * h;
    if ((mode & 0xFF) != 1 && mode != ZQ_MODE_2OF4 && (n % 4) != 0) return false;
    // Works on a copy, so clearing a short ambient buffer does not change the caller's context.
    calc_ctx cx = c;
    if (!cx.ambient || cx.ambient_n < n) cx.ambient = nullptr;
    return dispatch<Worker::simple>(cx, dist, amp, src, w, h, mode);
}

bool calc_dist_calib_drnu_lut_4dcs_mbr(const calc_ctx &c, uint16_t *dist, int32_t *amp, const uint16_t *src,
                                       size_t src_n, uint32_t w, uint32_t h, uint32_t mode) {
    // Two-plane row-pair modes (low byte 2, other than 2OF4) need a width that is a multiple of 4.
    if ((mode & 0xFF) == 2 && mode != ZQ_MODE_2OF4 && (w % 4) != 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kDrnuTag4, "[%s]width %d not support\n", static_cast<int>(w));
        return false;
    }
    if ((mode & 0xFF) == 1 && ((w % 4) != 0 || h < 4)) {
        // The one-plane path (two DCS samples a pixel) carries its own name.
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kDrnuTag2, "[%s]image size %dx%d not support\n", static_cast<int>(w),
                   static_cast<int>(h));
        return false;
    }
    if (!frame_ok(mode, src, src_n, w, h, dist) || !amp) return false;
    const uint64_t n = static_cast<uint64_t>(w) * h;
    // DRNU needs the gain/offset table with exactly n entries per plane, and a pixel count that is
    // a multiple of 4 in every mode.
    if ((n % 4) != 0 || !c.lut || c.lut_plane != n) return false;
    calc_ctx cx = c;
    if (!cx.ambient || cx.ambient_n < n) cx.ambient = nullptr;
    return dispatch<Worker::drnu>(cx, dist, amp, src, w, h, mode);
}

bool epc_calc_gray(uint16_t *gray, const uint16_t *src, size_t src_n, uint32_t w, uint32_t h, uint32_t mode) {
    if (!frame_ok(mode, src, src_n, w, h, gray)) return false;
    const size_t n = static_cast<size_t>(w) * h;
    if ((n % 4) != 0) return false;
    // Gray is the square root of the same amplitude the distance workers store.
    auto g = [](int32_t x, int32_t y) { return fast_sqrt(amplitude(x, y)); };
    if (mode_planes(mode) == 4) {
        // 0x204: the 12-bit samples sit in the upper bits, as the distance
        // workers read them.
        const int sh = mode == ZQ_MODE_4DCS_SHIFT ? 4 : 0;
        const uint16_t *s0 = src, *s1 = src + n, *s2 = src + 2 * n, *s3 = src + 3 * n;
        for (size_t p = 0; p < n; p++) {
            const int32_t a0 = (s0[p] >> sh) & 0xFFF, a1 = (s1[p] >> sh) & 0xFFF, a2 = (s2[p] >> sh) & 0xFFF,
                          a3 = (s3[p] >> sh) & 0xFFF;
            // Unlike the distance path, 2OF4 gray always reads planes 0 and 1, regardless of
            // modulation frequency.
            if (mode == ZQ_MODE_2OF4)
                gray[p] = in_range(a0) && in_range(a1) ? g(2048 - a0, 2048 - a1) : 0;
            else
                gray[p] = in_range(a0) && in_range(a1) && in_range(a2) && in_range(a3) ? g(a2 - a0, a3 - a1) : 0;
        }
        return true;
    }
    const bool two = mode_planes(mode) == 2;
    const size_t w2 = 2 * static_cast<size_t>(w);
    const uint16_t *q0 = src, *q1 = src + n;
    // Uses the same row-pair layout and last-two-row copy as run_row_pairs.
    for (uint32_t r = 0; r + 2 < h; r += 2) {
        const bool swap = (r % 4) == 2;
        const size_t pbeg = static_cast<size_t>(r) * w;
        for (size_t p = pbeg; p < pbeg + w2; p++) {
            const size_t own = swap ? p + w2 : p, other = swap ? p : p + w2;
            const int32_t a = q0[own] & 0xFFF, b = q0[other] & 0xFFF;
            if (two) {
                const int32_t c = q1[own] & 0xFFF, d = q1[other] & 0xFFF;
                gray[p] = in_range(a) && in_range(b) && in_range(c) && in_range(d) ? g(c - a, d - b) : 0;
            } else {
                gray[p] = in_range(a) && in_range(b) ? g(2048 - a, 2048 - b) : 0;
            }
        }
    }
    memcpy(gray + static_cast<size_t>(h - 2) * w, gray + static_cast<size_t>(h - 4) * w, w2 * sizeof(uint16_t));
    return true;
}

void epc_calc_rows_reorder_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h) {
    // Even source rows fill the top half in reverse order; odd rows fill the bottom half in order.
    // For h = 4, source rows 2, 0, 1, 3 become destination rows 0..3. For an odd h, the last row
    // is dropped.
    const uint32_t half = h / 2;
    for (uint32_t k = 0; k < half; k++) {
        memcpy(dst + static_cast<size_t>(half - 1 - k) * w, src + static_cast<size_t>(2 * k) * w, w * sizeof(uint16_t));
        memcpy(dst + static_cast<size_t>(half + k) * w, src + static_cast<size_t>(2 * k + 1) * w, w * sizeof(uint16_t));
    }
}

void epc_calc_rows_reorder_u32(int32_t *dst, const int32_t *src, uint32_t w, uint32_t h) {
    const uint32_t half = h / 2;
    for (uint32_t k = 0; k < half; k++) {
        memcpy(dst + static_cast<size_t>(half - 1 - k) * w, src + static_cast<size_t>(2 * k) * w, w * sizeof(int32_t));
        memcpy(dst + static_cast<size_t>(half + k) * w, src + static_cast<size_t>(2 * k + 1) * w, w * sizeof(int32_t));
    }
}

void epc_feature_hdr_merge(uint32_t *amp, uint16_t *values, uint32_t w, uint32_t h) {
    const size_t w2 = 2 * static_cast<size_t>(w);
    // Each 4-row block compares rows k/k+1 pixel by pixel with rows k+2/k+3, and copies the chosen
    // amplitude and value into both positions. Rows after the last full block are left untouched.
    for (uint32_t k = 0; k + 3 < h; k += 4) {
        const size_t beg = static_cast<size_t>(k) * w;
        for (size_t p = beg; p < beg + w2; p++) {
            const uint32_t a = amp[p], b = amp[p + w2];
            // For a = 5000000 and b = 3000000 the second is kept, because a is not below the limit
            // and b is not above it. For a = 1000000 and b = 5000000 the first is kept. A b of
            // exactly 4000000 does not count as above the limit.
            const bool first = (a > b && a < 4000000u) || (b > 4000000u && a != 0);
            if (first) {
                amp[p + w2] = a;
                values[p + w2] = values[p];
            } else {
                amp[p] = b;
                values[p] = values[p + w2];
            }
        }
    }
}

} // namespace zq::epc
