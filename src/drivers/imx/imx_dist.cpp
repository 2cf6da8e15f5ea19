// IMX phase-to-distance and gray: the scalar reference workers (see
// imx_dist.h). imx_dist_avx2.cpp holds the vector forms of the DRNU workers
// (four-phase, packed two-plane, dual-frequency and HDR layouts); both give
// the same bits.
#include "imx_dist.h"

#include "imx_dist_avx512.h"
#include "imx_dist_kernels.h"
#include "imx_dist_simd.h"
#include "zq_bytes.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace zq::imx {

namespace {

// Selected code path, read by dist_compute through get_path on every frame; it starts at Auto, so
// the vector forms are tried unless set_path(Path::Scalar) was called.
std::atomic<int> g_path{static_cast<int>(Path::Auto)};

// Largest frame the workers accept; far above any sensor of this family.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// ---- sample readers ---------------------------------------------------------

struct FourPhase {
    // Start of each of the four phase planes; every plane is n big-endian 16-bit words.
    const uint8_t *p[4];
    FourPhase(const uint8_t *src, uint32_t m, size_t n) {
        // Plane k starts at (k + 1) m + 2 k n, which skips its own meta block and all earlier
        // planes with their metas. With m = 64 and n = 16, the planes start at 64, 160, 256 and
        // 352.
        for (size_t k = 0; k < 4; k++) p[k] = src + (k + 1) * m + 2 * k * n;
    }
    static uint16_t word(const uint8_t *plane, size_t i) { return get_be16(plane + 2 * i); }
    void xy(size_t i, int32_t &x, int32_t &y) const {
        const uint16_t w0 = word(p[0], i), w1 = word(p[1], i), w2 = word(p[2], i), w3 = word(p[3], i);
        // A set bit 15 in any of the four words marks the pixel invalid, so both X and Y are 0 and
        // the pixel's amplitude is 0.
        if ((w0 | w1 | w2 | w3) & 0x8000u) {
            x = y = 0;
            return;
        }
        // four_phase_value moves bit 14 to bit 31 and shifts it back arithmetically, giving the
        // signed 11-bit field; the word 0x7FF0 gives -1.
        x = four_phase_value(w2) - four_phase_value(w0);
        y = four_phase_value(w3) - four_phase_value(w1);
    }
};

struct Packed {
    const uint8_t *p;
    int32_t value(size_t i) const {
        // Pixels i and i + 1 (i even) share three bytes, so the group starts at (i >> 1) * 3.
        const uint8_t *b = p + (i >> 1) * 3;
        // An even pixel takes b[0] and the low nibble of b[1] as bits 8..11. An odd pixel takes
        // the high nibble of b[1] and b[2] as bits 4..11. With bytes 34 12 AB (hex), the values
        // are 0x234 and 0xAB1, and sext12 makes the second -1359.
        const uint32_t v = (i & 1) ? (static_cast<uint32_t>(b[1]) >> 4 | static_cast<uint32_t>(b[2]) << 4)
                                   : (b[0] | (static_cast<uint32_t>(b[1]) & 0x0Fu) << 8);
        return sext12(v);
    }
};

Packed packed_plane(const uint8_t *src, uint32_t m, size_t n, size_t k) {
    // Plane k starts at (k + 1) m + k (3n/2); dist_compute makes n a multiple of 4, so 3n/2 has no
    // remainder.
    return Packed{src + (k + 1) * m + k * (3 * n / 2)};
}

// ---- workers ------------------------------------------------------------------

// Single exposure, single frequency: four-phase or two packed planes.
template <Grade G, bool Sine, bool Even, bool Floor, typename Reader>
void run_single(const DistParams &p, const Reader &rd, uint16_t *dst, int32_t *amp, size_t n, size_t i0, size_t i1) {
    // Only frequency 0 is used; the reader lambda supplies X and Y, so this loop serves both the
    // four-phase and the packed layouts.
    const FreqParams &f = p.f[0];
    for (size_t i = i0; i < i1; i++) {
        int32_t x, y;
        rd(i, x, y);
        amp[i] = amplitude(x, y);
        // store_dist_u16 narrows the millimetre result to u16, saturating to 0 .. 65535 as the
        // vector store does.
        dst[i] = store_dist_u16(pixel_mm<G, Sine, Even, Floor, true>(x, y, f, p, i, n));
    }
}

template <Grade G, bool Sine>
void run_hdr(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp, size_t i0,
             size_t i1) {
    const Packed a = packed_plane(src, m, n, 0), b = packed_plane(src, m, n, 1);
    const Packed c = packed_plane(src, m, n, 2), d = packed_plane(src, m, n, 3);
    for (size_t i = i0; i < i1; i++) {
        int32_t x1 = a.value(i), y1 = b.value(i), x2 = c.value(i), y2 = d.value(i);
        const int32_t a1 = amplitude(x1, y1), a2 = amplitude(x2, y2);
        // Exposure 1 is chosen only when its weight is strictly larger, so equal weights go to
        // exposure 2. The amplitude of the chosen exposure is stored with its distance.
        const bool first = hdr_weight(a2) < hdr_weight(a1);
        const int32_t x = first ? x1 : x2, y = first ? y1 : y2;
        amp[i] = first ? a1 : a2;
        dst[i] = store_dist_u16(pixel_mm<G, Sine, false, false, true>(x, y, p.f[0], p, i, n));
    }
}

template <Grade G>
void run_dual(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst, int32_t *amp,
              size_t i0, size_t i1) {
    const Packed a = packed_plane(src, m, n, 0), b = packed_plane(src, m, n, 1);
    const Packed c = packed_plane(src, m, n, 2), d = packed_plane(src, m, n, 3);
    // f0_in_cd moves frequency 0 to planes 2 and 3 and frequency 1 to planes 0 and 1; otherwise
    // the pairs are taken in plane order.
    const Packed &x0p = f0_in_cd ? c : a, &y0p = f0_in_cd ? d : b;
    const Packed &x1p = f0_in_cd ? a : c, &y1p = f0_in_cd ? b : d;
    for (size_t i = i0; i < i1; i++) {
        const int32_t x0 = x0p.value(i), y0 = y0p.value(i), x1 = x1p.value(i), y1 = y1p.value(i);
        // dual_pixel merges both frequencies into one distance and one amplitude.
        const DualPixel r = dual_pixel<G>(x0, y0, x1, y1, p, i, n);
        dst[i] = r.mm;
        amp[i] = r.amp;
    }
}

template <Grade G, bool Sine, bool Even, bool Floor>
void run_layout_single(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint32_t mode, uint16_t *dst,
                       int32_t *amp) {
    // Any other mode reaching this function is read as the first two packed planes.
    if (mode == ZQ_MODE_FOUR_PHASE) {
        const FourPhase fp(src, m, n);
        run_single<G, Sine, Even, Floor>(
            p, [&](size_t i, int32_t &x, int32_t &y) { fp.xy(i, x, y); }, dst, amp, n, 0, n);
    } else {
        const Packed a = packed_plane(src, m, n, 0), b = packed_plane(src, m, n, 1);
        run_single<G, Sine, Even, Floor>(
            p,
            [&](size_t i, int32_t &x, int32_t &y) {
                x = a.value(i);
                y = b.value(i);
            },
            dst, amp, n, 0, n);
    }
}

// Only these two modes need f[1]; dist_compute checks its dmax and lut only for them.
bool uses_second_frequency(uint32_t mode) { return mode == ZQ_MODE_DUAL7 || mode == ZQ_MODE_DUAL8; }

} // namespace

namespace simd {

// The scalar reference for the pixel range [i0, i1). The vector forms call these for their tails
// and for blocks with lanes out of range, so the bits must match theirs.
void drnu_packed2_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp,
                         size_t i0, size_t i1) {
    const Packed a = packed_plane(src, m, n, 0), b = packed_plane(src, m, n, 1);
    // Even is set here, as in the vector packed worker; the four-phase worker below leaves Even
    // and Floor clear.
    run_single<Grade::Drnu, true, true, true>(
        p,
        [&](size_t i, int32_t &x, int32_t &y) {
            x = a.value(i);
            y = b.value(i);
        },
        dst, amp, n, i0, i1);
}

void drnu_dual_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                      int32_t *amp, size_t i0, size_t i1) {
    run_dual<Grade::Drnu>(p, src, m, n, f0_in_cd, dst, amp, i0, i1);
}

void drnu_four_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp,
                      size_t i0, size_t i1) {
    const FourPhase fp(src, m, n);
    run_single<Grade::Drnu, true, false, false>(
        p, [&](size_t i, int32_t &x, int32_t &y) { fp.xy(i, x, y); }, dst, amp, n, i0, i1);
}

void drnu_hdr_scalar(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp,
                     size_t i0, size_t i1) {
    run_hdr<Grade::Drnu, true>(p, src, m, n, dst, amp, i0, i1);
}

} // namespace simd

// Relaxed order is enough: the flag guards no other data, and a frame reads it once.
void set_path(Path p) { g_path.store(static_cast<int>(p), std::memory_order_relaxed); }
Path get_path() { return static_cast<Path>(g_path.load(std::memory_order_relaxed)); }

// With m = 64 and n = 16: four-phase needs 256 + 128 = 384 bytes, packed2 needs 2 (64 + 24) = 176,
// and the four-plane packed modes need 352. Other modes give 0.
uint64_t layout_bytes(uint32_t mode, uint32_t m, uint64_t n) {
    switch (mode) {
    case ZQ_MODE_FOUR_PHASE: return 4 * static_cast<uint64_t>(m) + 8 * n;
    case ZQ_MODE_PACKED2: return 2 * (static_cast<uint64_t>(m) + 3 * n / 2);
    case ZQ_MODE_HDR:
    case ZQ_MODE_DUAL7:
    case ZQ_MODE_DUAL8: return 4 * (static_cast<uint64_t>(m) + 3 * n / 2);
    default: return 0;
    }
}

int32_t phase_q15(int32_t x, int32_t y) { return phase_of(x, y); }

uint16_t fast_sqrt(int32_t v) { return fast_sqrt_u16(v); }

Why dist_compute(const DistParams &p, uint16_t *dst, int32_t *amp, const uint8_t *src, size_t src_len, uint32_t m,
                 uint32_t w, uint32_t h, uint32_t mode) {
    // QI modes get their own reason before the general check for supported modes.
    if (mode == ZQ_MODE_QI || mode == ZQ_MODE_QI_DUAL7 || mode == ZQ_MODE_QI_DUAL8) return Why::QiMode;
    if (mode != ZQ_MODE_FOUR_PHASE && mode != ZQ_MODE_PACKED2 && mode != ZQ_MODE_HDR && !uses_second_frequency(mode))
        return Why::Unsupported;
    const uint64_t n = static_cast<uint64_t>(w) * h;
    // n is computed in 64 bits, so w x h cannot overflow before the bound of 2^26 is checked.
    if (n == 0 || n % 4 != 0 || n > kMaxPixels) return Why::Size;
    // Every check comes before the first write, which is why nothing is written unless the result
    // is Ok.
    if (!dst || !amp || !src || layout_bytes(mode, m, n) > src_len) return Why::Short;
    const bool dual = uses_second_frequency(mode);
    if (p.f[0].dmax <= 0 || (dual && p.f[1].dmax <= 0)) return Why::NoRange;
    // The per-pixel table is required only for the DRNU grade, and for both frequencies in the
    // dual modes.
    if (p.grade == Grade::Drnu && (!p.f[0].lut || (dual && !p.f[1].lut))) return Why::NoTable;
    const size_t nn = static_cast<size_t>(n);
    // The vector forms are used when the path is not Scalar and the CPU reports AVX2.
    const bool simd = get_path() != Path::Scalar && simd::available();

    switch (p.grade) {
    case Grade::None:
        // The None and Sincor grades always run the scalar loops.
        if (mode == ZQ_MODE_HDR)
            run_hdr<Grade::None, false>(p, src, m, nn, dst, amp, 0, nn);
        else if (dual)
            run_dual<Grade::None>(p, src, m, nn, dual_f0_in_cd(mode, p.mod_freq), dst, amp, 0, nn);
        else
            run_layout_single<Grade::None, false, false, false>(p, src, m, nn, mode, dst, amp);
        break;
    case Grade::Sincor:
        // The sine correction applies to the single-exposure four-phase layout only; HDR and
        // packed2 run with Sine false.
        if (mode == ZQ_MODE_HDR)
            run_hdr<Grade::Sincor, false>(p, src, m, nn, dst, amp, 0, nn);
        else if (dual)
            run_dual<Grade::Sincor>(p, src, m, nn, dual_f0_in_cd(mode, p.mod_freq), dst, amp, 0, nn);
        else if (mode == ZQ_MODE_FOUR_PHASE)
            run_layout_single<Grade::Sincor, true, false, false>(p, src, m, nn, mode, dst, amp);
        else
            run_layout_single<Grade::Sincor, false, false, false>(p, src, m, nn, mode, dst, amp);
        break;
    case Grade::Drnu:
        if (mode == ZQ_MODE_HDR) {
            // A vector form returns false when the parameters leave its lane ranges; the whole
            // frame then goes through the scalar reference.
            if (!simd || !simd::drnu_hdr_avx2(p, src, m, nn, dst, amp))
                simd::drnu_hdr_scalar(p, src, m, nn, dst, amp, 0, nn);
        } else if (dual) {
            const bool cd = dual_f0_in_cd(mode, p.mod_freq);
            // AVX-512 is tried first, then AVX2, then the scalar reference.
            if (!simd || !(simd::drnu_dual_avx512(p, src, m, nn, cd, dst, amp) ||
                           simd::drnu_dual_avx2(p, src, m, nn, cd, dst, amp)))
                simd::drnu_dual_scalar(p, src, m, nn, cd, dst, amp, 0, nn);
        } else if (mode == ZQ_MODE_FOUR_PHASE) {
            if (!simd || !simd::drnu_four_avx2(p, src, m, nn, dst, amp))
                simd::drnu_four_scalar(p, src, m, nn, dst, amp, 0, nn);
        } else if (!simd || !simd::drnu_packed2_avx2(p, src, m, nn, dst, amp)) {
            simd::drnu_packed2_scalar(p, src, m, nn, dst, amp, 0, nn);
        }
        break;
    }
    return Why::Ok;
}

Why gray_compute(uint16_t *dst, const uint8_t *src, size_t src_len, uint32_t m, uint32_t w, uint32_t h, int kind,
                 int variant) {
    const uint64_t n = static_cast<uint64_t>(w) * h;
    // Any kind other than 4 is reported as Size, the same as a bad pixel count.
    if (kind != 4 || n == 0 || n % 4 != 0 || n > kMaxPixels) return Why::Size;
    const bool packed = (variant & 2) != 0;
    // The packed variant reads two packed planes, the same byte count as packed2 mode.
    const uint64_t need = packed ? 2 * (static_cast<uint64_t>(m) + 3 * n / 2) : layout_bytes(ZQ_MODE_FOUR_PHASE, m, n);
    if (!dst || !src || need > src_len) return Why::Short;
    const size_t nn = static_cast<size_t>(n);
    if (packed) {
        const Packed a = packed_plane(src, m, nn, 0), b = packed_plane(src, m, nn, 1);
        for (size_t i = 0; i < nn; i++) dst[i] = fast_sqrt_u16(amplitude(a.value(i), b.value(i)));
    } else {
        const FourPhase fp(src, m, nn);
        for (size_t i = 0; i < nn; i++) {
            int32_t x, y;
            // An invalid four-phase pixel enters the square root with X = Y = 0.
            fp.xy(i, x, y);
            dst[i] = fast_sqrt_u16(amplitude(x, y));
        }
    }
    return Why::Ok;
}

} // namespace zq::imx
