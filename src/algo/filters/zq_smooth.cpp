// Smoothing filters: 3x3 binomial (Gaussian) for u16, 3x3 eight-neighbour box
// for u16 and u32, and the recursive Gaussian of Young and van Vliet for f32
// and u16, with the two size-checking wrappers the Python module calls.
//
// The scalar code is the reference; the AVX2 paths (zq_smooth_avx2.cpp) give
// identical results.
#include "zq_algo_internal.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zq::algo {

namespace {

inline size_t at(int i, int j, int w) {
    return static_cast<size_t>(i) * static_cast<size_t>(w) + static_cast<size_t>(j);
}

} // namespace

void gauss_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int i = 0; i < h; i++) {
        const int iu = i > 0 ? i - 1 : 0, id = i < h - 1 ? i + 1 : h - 1;
        for (int j = 0; j < w; j++) {
            const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
            auto x = [&](int ii, int jj) { return static_cast<uint32_t>(src[at(ii, jj, w)]); };
            const uint32_t s = x(iu, jl) + 2 * x(iu, j) + x(iu, jr) + 2 * x(i, jl) + 4 * x(i, j) + 2 * x(i, jr) +
                               x(id, jl) + 2 * x(id, j) + x(id, jr);
            dst[at(i, j, w)] = static_cast<uint16_t>(s >> 4);
        }
    }
}

void box_u16_scalar(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int i = 0; i < h; i++) {
        const int iu = i > 0 ? i - 1 : 0, id = i < h - 1 ? i + 1 : h - 1;
        for (int j = 0; j < w; j++) {
            const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
            auto x = [&](int ii, int jj) { return static_cast<uint32_t>(src[at(ii, jj, w)]); };
            const uint32_t s = x(iu, jl) + x(iu, j) + x(iu, jr) + x(i, jl) + x(i, jr) + x(id, jl) + x(id, j) +
                               x(id, jr);
            dst[at(i, j, w)] = static_cast<uint16_t>(s >> 3);
        }
    }
}

void box_u32_scalar(uint32_t *dst, const uint32_t *src, int w, int h) {
    for (int i = 0; i < h; i++) {
        const int iu = i > 0 ? i - 1 : 0, id = i < h - 1 ? i + 1 : h - 1;
        for (int j = 0; j < w; j++) {
            const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
            auto x = [&](int ii, int jj) { return src[at(ii, jj, w)]; };
            // 32-bit unsigned sum: wraps when the eight values reach 2^32.
            const uint32_t s = x(iu, jl) + x(iu, j) + x(iu, jr) + x(i, jl) + x(i, jr) + x(id, jl) + x(id, j) +
                               x(id, jr);
            dst[at(i, j, w)] = s >> 3;
        }
    }
}

// ---- recursive Gaussian --------------------------------------------------------
//
// Young and van Vliet's recursion w[n] = B x[n] + b1 w[n-1] + b2 w[n-2] +
// b3 w[n-3], B = 1 - (b1 + b2 + b3), run causally and then anti-causally, is
// computed on the steps s[n] = w[n] - w[n-1]:
//
//     s[n] = B (x[n] - w[n-1]) + d1 s[n-1] + d2 s[n-2],  d1 = -(b2 + b3), d2 = -b3
//     w[n] = w[n-1] + s[n]
//
// (the same filter, b1 being implied by the unit gain). At a large sigma B is
// tiny and the poles sit close to 1: written directly in single precision,
// the rounding of every step (and of B, then 1 minus three floats near 3, -3
// and 1) would be amplified about 1/B times, taking a constant image tens of
// percent off at sigma 200 and making lines of a few thousand pixels
// unstable. On the steps a constant line stays exactly constant (every step
// is 0), and the rounding of the others stays near their own, small, size.
// Each pass starts from its first sample with zero steps, as if the line went
// on before it with that value (the anti-causal pass: with the causal result
// at its end); that sample passes unchanged.

IirCoef iir_coefficients(float sigma) {
    // Below 0.5, and NaN, take the coefficients of 0.5 (computed alike).
    const double s = sigma >= 0.5f ? static_cast<double>(sigma) : 0.5;
    double q;
    if (s >= 2.5) {
        q = 0.98711 * s - 0.96330;
    } else {
        q = 3.97156 - 4.14554 * static_cast<double>(static_cast<float>(std::sqrt(1.0 - 0.26891 * s)));
    }
    const double q2 = q * q, q3 = q2 * q;
    const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
    const double b2 = -(1.4281 * q2 + 1.26661 * q3) / b0, b3 = 0.422205 * q3 / b0;
    // 1 - (b1 + b2 + b3) with the terms of the sum cancelled by hand: taken
    // from the rounded b's it would lose all its digits at a large sigma.
    const double B = (1.57825 + (2 * 1.4281 - 2.85619) * q2) / b0;
    // Beyond sigma 1e33 or so B falls below the smallest normal float: it
    // is taken as 0 (its terms could no longer move a result of any ordinary
    // size, and subnormal products are slow on some processors).
    const float Bf = static_cast<float>(B);
    return IirCoef{Bf >= FLT_MIN ? Bf : 0.0f, static_cast<float>(-(b2 + b3)), static_cast<float>(-b3)};
}

void iir_line_scalar(float *x, int n, ptrdiff_t stride, const IirCoef &c) {
    float w = x[0], s1 = 0.0f, s2 = 0.0f;
    for (int k = 1; k < n; k++) {
        float &v = x[k * stride];
        const float s = c.B * (v - w) + (c.d1 * s1 + c.d2 * s2);
        w = w + s;
        v = w;
        s2 = s1;
        s1 = s;
    }
    w = x[(n - 1) * stride];
    s1 = 0.0f;
    s2 = 0.0f;
    for (int k = n - 2; k >= 0; k--) {
        float &v = x[k * stride];
        const float s = c.B * (v - w) + (c.d1 * s1 + c.d2 * s2);
        w = w + s;
        v = w;
        s2 = s1;
        s1 = s;
    }
}

size_t iir_buf_floats(int w, int h) {
    const size_t m = static_cast<size_t>(w > h ? w : h);
    return 8 * m + 64;
}

void iir_image_scalar(float *dst, const float *src, int w, int h, const IirCoef &c, float *buf) {
    for (int i = 0; i < h; i++) {
        memcpy(buf, src + at(i, 0, w), sizeof(float) * static_cast<size_t>(w));
        iir_line_scalar(buf, w, 1, c);
        memcpy(dst + at(i, 0, w), buf, sizeof(float) * static_cast<size_t>(w));
    }
    for (int j = 0; j < w; j++) {
        for (int i = 0; i < h; i++) buf[i] = dst[at(i, j, w)];
        iir_line_scalar(buf, h, 1, c);
        for (int i = 0; i < h; i++) dst[at(i, j, w)] = buf[i];
    }
}

} // namespace zq::algo

using namespace zq::algo;

namespace {

bool iir_size_ok(const char *func, int w, int h) {
    if (!alloc_size_ok(w, h)) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s] wrong parameter:w/h=%d/%d\n", func, w, h);
        return false;
    }
    return true;
}

// An infinite sigma has no coefficients: they come out NaN, and so would
// every pixel. Below 0.5, minus infinity and NaN take those of 0.5.
bool iir_sigma_ok(const char *func, float sigma) {
    if (std::isinf(sigma) && sigma > 0) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s] wrong parameter:sigma=%f\n", func, static_cast<double>(sigma));
        return false;
    }
    return true;
}

} // namespace

extern "C" {

ZELOX_API int zq_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (!size_ok(__func__, w, h)) return -1;
    if (!dst || !src) return -1;
    use_avx2() ? gauss_k3_avx2(dst, src, w, h) : gauss_k3_scalar(dst, src, w, h);
    return 0;
}

ZELOX_API int zq_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (!size_ok(__func__, w, h)) return -1;
    if (!dst || !src) return -1;
    use_avx2() ? box_u16_avx2(dst, src, w, h) : box_u16_scalar(dst, src, w, h);
    return 0;
}

ZELOX_API int zq_box2d_u32_k3(uint32_t *dst, const uint32_t *src, int w, int h) {
    if (!size_ok(__func__, w, h)) return -1;
    if (!dst || !src) return -1;
    use_avx2() ? box_u32_avx2(dst, src, w, h) : box_u32_scalar(dst, src, w, h);
    return 0;
}

ZELOX_API void zq_gauss2d_iir_f32(float *dst, const float *src, int w, int h, float sigma) {
    if (!iir_size_ok(__func__, w, h)) return;
    if (!dst || !src) return;
    if (!iir_sigma_ok(__func__, sigma)) return;
    const IirCoef c = iir_coefficients(sigma);
    float *buf = static_cast<float *>(ZQ_XMALLOC(sizeof(float) * iir_buf_floats(w, h), -3));
    use_avx2() ? iir_image_avx2(dst, src, w, h, c, buf) : iir_image_scalar(dst, src, w, h, c, buf);
    free(buf);
}

ZELOX_API void zq_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int w, int h, float sigma) {
    if (!iir_size_ok(__func__, w, h)) return;
    if (!dst || !src) return;
    if (!iir_sigma_ok(__func__, sigma)) return; // else dst would get the unwritten half of buf
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    float *buf = static_cast<float *>(ZQ_XMALLOC(sizeof(float) * 2 * n, -3));
    // The conversions take an int count; n <= ZQ_ALGO_MAX_PIXELS fits.
    zq_conv_u16_f32(buf, src, static_cast<int>(n), 1.0f);
    zq_gauss2d_iir_f32(buf + n, buf, w, h, sigma);
    // Back to u16 saturating: a result past 65535 is 65535, never its low 16
    // bits; below 0 is 0. Within the range this is the plain truncation.
    const float *f = buf + n;
    for (size_t k = 0; k < n; k++) dst[k] = f32_to_u16_trunc(f[k]);
    free(buf);
}

ZELOX_API void zqalgo_gauss2d_iir_f32(float *dst, int dst_rows, int dst_cols, const float *src, int src_rows,
                                      int src_cols, float sigma) {
    if (dst_rows != src_rows || dst_cols != src_cols) {
        ZQ_LOGE("[%s]wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n", src_cols, src_rows, dst_cols, dst_rows);
        return;
    }
    zq_gauss2d_iir_f32(dst, src, src_cols, src_rows, sigma);
}

ZELOX_API void zqalgo_gauss2d_iir_u16(uint16_t *dst, int dst_rows, int dst_cols, const uint16_t *src, int src_rows,
                                      int src_cols, float sigma) {
    if (dst_rows != src_rows || dst_cols != src_cols) {
        ZQ_LOGE("[%s]wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n", src_cols, src_rows, dst_cols, dst_rows);
        return;
    }
    zq_gauss2d_iir_u16(dst, src, src_cols, src_rows, sigma);
}

} // extern "C"
