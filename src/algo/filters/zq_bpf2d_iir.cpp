// Recursive bilateral filter for u16 depth images (Yang's recursive
// bilateral filter): causal and anti-causal first-order recursions along
// every row and then every column, with feedback weights made of a spatial
// decay times a range weight looked up from the difference between
// neighbouring source pixels, and a normalisation image filtered alongside.
//
// The scalar code here is the reference; the AVX2 and AVX-512 paths in
// zq_bpf2d_iir_avx2.cpp and zq_bpf2d_iir_avx512.cpp perform the same
// single-precision operations in the same order on several rows or columns
// at once.
#include "zq_algo_internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zq::algo {

namespace {

constexpr uint32_t kMaxSide = 40960;

inline size_t line_floats(const zq_bpf2d_iir_t *s) {
    return static_cast<size_t>(s->width > s->height ? s->width : s->height) * 8;
}

// Index into the weight tables for two neighbouring pixels.
inline uint32_t range_index(uint32_t p, uint32_t q, uint32_t lo, uint32_t hi) {
    uint32_t d = p > q ? p - q : q - p;
    d = d < lo ? lo : d;
    d = d > hi ? hi : d;
    return d - lo;
}

void release(zq_bpf2d_iir_t *s) {
    float **bufs[] = {&s->range_table, &s->work_val, &s->work_fac, &s->fwd_val,
                      &s->fwd_fac,     &s->bwd_val,  &s->bwd_fac,  &s->weights};
    for (float **b : bufs) {
        free(*b);
        *b = nullptr;
    }
    s->dst = nullptr;
}

bool has_buffers(const zq_bpf2d_iir_t *s) {
    return s->range_table && s->work_val && s->work_fac && s->fwd_val && s->fwd_fac && s->bwd_val && s->bwd_fac &&
           s->weights;
}

} // namespace

// Row passes for rows [i0, i1), one row at a time.
void bpf_rows_scalar(const zq_bpf2d_iir_t *s, const uint16_t *src, int i0, int i1) {
    const int W = static_cast<int>(s->width);
    const uint32_t lo = static_cast<uint32_t>(s->range_min);
    const uint32_t hi = static_cast<uint32_t>(s->range_max);
    const float *tx = bpf_table_x(s);
    const float c = 1.0f - s->alpha_x;
    float *wts = s->weights;
    float *yv = s->fwd_val;
    float *yf = s->fwd_fac;
    for (int i = i0; i < i1; i++) {
        const uint16_t *x = src + static_cast<size_t>(i) * W;
        float *ov = s->work_val + static_cast<size_t>(i) * W;
        float *of = s->work_fac + static_cast<size_t>(i) * W;
        for (int j = 0; j + 1 < W; j++) wts[j] = tx[range_index(x[j + 1], x[j], lo, hi)];
        // causal
        float y = static_cast<float>(x[0]);
        float f = 1.0f;
        yv[0] = y;
        yf[0] = f;
        for (int j = 1; j < W; j++) {
            y = c * static_cast<float>(x[j]) + wts[j - 1] * y;
            f = c + wts[j - 1] * f;
            yv[j] = y;
            yf[j] = f;
        }
        // anti-causal, summed with the causal result
        float z = static_cast<float>(x[W - 1]);
        float g = 1.0f;
        ov[W - 1] = yv[W - 1] + z;
        of[W - 1] = yf[W - 1] + g;
        for (int j = W - 2; j >= 0; j--) {
            z = c * static_cast<float>(x[j]) + wts[j] * z;
            g = c + wts[j] * g;
            ov[j] = yv[j] + z;
            of[j] = yf[j] + g;
        }
    }
}

// Column passes for columns [j0, j1), one column at a time. The weights of a
// column are formed before any pixel of it is written, so dst may equal src.
// Each result, a weighted mean of source pixels, is rounded to the nearest
// integer: its single-precision error stays far below one half, so a pixel
// whose neighbours all weigh 0 keeps its value, a constant image stays
// constant, and no result leaves the source's range.
void bpf_cols_scalar(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src, int j0, int j1) {
    const int W = static_cast<int>(s->width);
    const int H = static_cast<int>(s->height);
    const uint32_t lo = static_cast<uint32_t>(s->range_min);
    const uint32_t hi = static_cast<uint32_t>(s->range_max);
    const float *ty = bpf_table_y(s);
    const float sc = 1.0f / (1.0f - s->alpha_y);
    float *wts = s->weights;
    float *pv = s->fwd_val;
    float *pf = s->fwd_fac;
    const float *wv = s->work_val;
    const float *wf = s->work_fac;
    for (int j = j0; j < j1; j++) {
        for (int i = 0; i + 1 < H; i++) {
            const size_t o = static_cast<size_t>(i) * W + j;
            wts[i] = ty[range_index(src[o + W], src[o], lo, hi)];
        }
        float P = sc * wv[j];
        float Q = sc * wf[j];
        pv[0] = P;
        pf[0] = Q;
        for (int i = 1; i < H; i++) {
            const size_t o = static_cast<size_t>(i) * W + j;
            P = P * wts[i - 1] + wv[o];
            Q = Q * wts[i - 1] + wf[o];
            pv[i] = P;
            pf[i] = Q;
        }
        size_t o = static_cast<size_t>(H - 1) * W + j;
        float R = sc * wv[o];
        float S = sc * wf[o];
        dst[o] = f32_to_u16_round((R + pv[H - 1]) / (S + pf[H - 1]));
        for (int i = H - 2; i >= 0; i--) {
            o = static_cast<size_t>(i) * W + j;
            R = R * wts[i] + wv[o];
            S = S * wts[i] + wf[o];
            dst[o] = f32_to_u16_round((R + pv[i]) / (S + pf[i]));
        }
    }
}

void bpf_run_scalar(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src) {
    bpf_rows_scalar(s, src, 0, static_cast<int>(s->height));
    bpf_cols_scalar(s, dst, src, 0, static_cast<int>(s->width));
}

} // namespace zq::algo

using namespace zq::algo;

extern "C" {

ZELOX_API int zq_bpf2d_iir_init(zq_bpf2d_iir_t *bpf, uint32_t w, uint32_t h, float sigma_spatial, float sigma_range,
                                uint16_t range_a, uint16_t range_b) {
    if (!bpf) return 0;
    memset(bpf, 0, sizeof(*bpf));
    if (w > kMaxSide || h > kMaxSide || w == 0 || h == 0) {
        ZQ_LOGE("[%s]wrong image width or height: w=%u, h=%u\n", w, h);
        return 0;
    }
    // A range sigma <= 0 gives no usable table, a negative or huge spatial
    // sigma a feedback factor of 1 or more (no normalisation); both would
    // produce NaN or unbounded values instead of a weighted mean.
    const uint32_t lo = range_a < range_b ? range_a : range_b;
    const uint32_t hi = range_a < range_b ? range_b : range_a;
    const uint32_t count = hi - lo + 1;
    const float k = 1.0f / (static_cast<float>(count) * sigma_range);
    const double sqrt2 = std::sqrt(2.0);
    const float ax = static_cast<float>(std::exp(-sqrt2 / static_cast<double>(static_cast<float>(w) * sigma_spatial)));
    const float ay = static_cast<float>(std::exp(-sqrt2 / static_cast<double>(static_cast<float>(h) * sigma_spatial)));
    if (!(sigma_range > 0.0f) || !std::isfinite(sigma_range) || !std::isfinite(k) || !(sigma_spatial >= 0.0f) ||
        !std::isfinite(sigma_spatial) || !(ax < 1.0f) || !(ay < 1.0f)) {
        ZQ_LOGE("[%s]wrong sigma: spatial=%f, range=%f\n", static_cast<double>(sigma_spatial),
                static_cast<double>(sigma_range));
        return 0;
    }

    bpf->width = w;
    bpf->height = h;
    bpf->sigma_spatial = sigma_spatial;
    bpf->sigma_range = sigma_range;
    bpf->range_min = static_cast<float>(lo);
    bpf->range_max = static_cast<float>(hi >= lo + 4096 ? lo + 4095 : hi);
    bpf->range_count = count;

    // range_table, then the same weights times alpha_x and times alpha_y.
    bpf->range_table = static_cast<float *>(malloc(sizeof(float) * 3 * static_cast<size_t>(count)));
    if (!bpf->range_table) {
        ZQ_LOGE("[%s]cannot malloc buffers for BPF\n");
        return 0;
    }
    for (uint32_t i = 0; i + 1 < count; i++)
        bpf->range_table[i] = static_cast<float>(std::exp(-static_cast<double>(i) * static_cast<double>(k)));
    bpf->range_table[count - 1] = 0.0f;
    bpf->alpha_x = ax;
    bpf->alpha_y = ay;
    float *tx = bpf->range_table + count;
    float *ty = bpf->range_table + 2 * static_cast<size_t>(count);
    for (uint32_t i = 0; i < count; i++) {
        tx[i] = bpf->range_table[i] * ax;
        ty[i] = bpf->range_table[i] * ay;
    }

    const size_t npix = static_cast<size_t>(w) * h;
    const size_t nline = line_floats(bpf);
    bpf->work_val = static_cast<float *>(malloc(sizeof(float) * npix));
    bpf->work_fac = static_cast<float *>(malloc(sizeof(float) * npix));
    bpf->fwd_val = static_cast<float *>(malloc(sizeof(float) * nline));
    bpf->fwd_fac = static_cast<float *>(malloc(sizeof(float) * nline));
    bpf->bwd_val = static_cast<float *>(malloc(sizeof(float) * nline));
    bpf->bwd_fac = static_cast<float *>(malloc(sizeof(float) * nline));
    bpf->weights = static_cast<float *>(malloc(sizeof(float) * nline));
    if (!has_buffers(bpf)) {
        ZQ_LOGE("[%s]cannot malloc buffers for BPF\n");
        release(bpf);
        return 0;
    }
    return 1;
}

ZELOX_API int zq_bpf2d_iir(zq_bpf2d_iir_t *bpf, uint16_t *dst, const uint16_t *src, int w, int h) {
    if (!bpf || !src || !dst || w <= 0 || h <= 0 || static_cast<uint32_t>(w) != bpf->width ||
        static_cast<uint32_t>(h) != bpf->height) {
        ZQ_LOGE("[%s]wrong parameters: init=%ux%u, cur=%ux%u\n", bpf ? bpf->width : 0u, bpf ? bpf->height : 0u,
                static_cast<unsigned>(w), static_cast<unsigned>(h));
        return -1;
    }
    if (!has_buffers(bpf)) {
        ZQ_LOGE("[%s]filter not initialised: init=%ux%u\n", bpf->width, bpf->height);
        return -1;
    }
    bpf->dst = dst;
    if (use_avx512())
        bpf_run_avx512(bpf, dst, src);
    else if (use_avx2())
        bpf_run_avx2(bpf, dst, src);
    else
        bpf_run_scalar(bpf, dst, src);
    return w;
}

ZELOX_API void zq_bpf2d_iir_uninit(zq_bpf2d_iir_t *bpf) {
    if (!bpf) return;
    release(bpf);
}

} // extern "C"
