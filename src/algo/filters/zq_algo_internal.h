// Internal interface of the image filters: code-path selection, the scalar
// reference implementations and the AVX2 and AVX-512 implementations.
//
// Every filter has a scalar reference that follows the documented order of
// operations. Faster paths (AVX2, chosen at run time, or a better exact
// algorithm) give bit-identical results; the unit tests compare them.
#pragma once

#include "zq_internal.h"

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace zq::algo {

// Code paths of the filters. Auto picks the fastest one the CPU supports
// (AVX-512 where a filter has such a form, else AVX2); Simd keeps to the AVX2
// forms.
enum class Path : int { Auto = 0, Scalar = 1, Simd = 2 };

// Test hook (not exported): forces one code path for every filter of this
// module. Forcing Simd on a CPU without AVX2 falls back to the scalar paths.
void set_path(Path p);
Path get_path();
// True when the AVX2 paths are to be used.
bool use_avx2();
// True when the AVX-512 paths (F, BW, DQ, VL) are to be used.
bool use_avx512();
// True when the CPU supports AVX2.
bool cpu_has_avx2();
// True when the CPU supports AVX-512 F, BW, DQ and VL.
bool cpu_has_avx512();

// Allocating filters refuse images above these sizes before they allocate,
// so that only a genuine allocation failure can reach the exit.
constexpr int64_t ZQ_ALGO_MAX_DIM = 1 << 16;
constexpr int64_t ZQ_ALGO_MAX_PIXELS = int64_t{1} << 28;

inline bool alloc_size_ok(int w, int h) {
    return w > 0 && h > 0 && w <= ZQ_ALGO_MAX_DIM && h <= ZQ_ALGO_MAX_DIM &&
           static_cast<int64_t>(w) * static_cast<int64_t>(h) <= ZQ_ALGO_MAX_PIXELS;
}

// The small 3x3 and 5x5 filters refuse a width or height below 2, logging
// the refusal under the calling function's name.
bool size_ok(const char *func, int w, int h);

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Float to u16 with truncation toward zero; NaN and values <= 0 give 0,
// values >= 65535 give 65535.
inline uint16_t f32_to_u16_trunc(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(static_cast<int32_t>(v));
}

// Float to u16 rounded to the nearest integer, ties to even (the default
// rounding mode, which the vector conversions use too); NaN and values <= 0
// give 0, values >= 65535 give 65535.
inline uint16_t f32_to_u16_round(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(_mm_cvtss_si32(_mm_set_ss(v)));
}

// ---- bilateral filter -------------------------------------------------
// Tables derived from range_table at init: range_table * alpha_x and
// range_table * alpha_y (f32 products), stored after range_table.
inline const float *bpf_table_x(const zq_bpf2d_iir_t *s) { return s->range_table + s->range_count; }
inline const float *bpf_table_y(const zq_bpf2d_iir_t *s) {
    return s->range_table + 2 * static_cast<size_t>(s->range_count);
}
void bpf_rows_scalar(const zq_bpf2d_iir_t *s, const uint16_t *src, int i0, int i1);
void bpf_cols_scalar(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src, int j0, int j1);
void bpf_run_scalar(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src);
void bpf_run_avx2(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src);
void bpf_run_avx512(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src);
// The AVX2 forms' passes over rows [i0, i0 + 8) and columns [j0, j0 + 8),
// for the AVX-512 path's last rows and columns.
void bpf_rows8_avx2(const zq_bpf2d_iir_t *s, const uint16_t *src, int i0);
void bpf_cols8_avx2(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src, int j0);

// ---- fly-pixel, holes, medians (sizes already checked: w, h >= 2) ------
// The vector fly-pixel forms hold p x v in a 32-bit lane and compare in
// 64-bit lanes; they take factors 0 .. ZQ_FLYPIX_LANE_P_MAX and leave any
// other to the scalar reference.
constexpr int ZQ_FLYPIX_LANE_P_MAX = 32767;
inline bool flypix_lanes_ok(int p) { return p >= 0 && p <= ZQ_FLYPIX_LANE_P_MAX; }
// Row segments [j0, j1) of row i, as the full-image references compute them.
void flypix_k3_seg(uint16_t *dst, const uint16_t *src, int w, int h, int p, int i, int j0, int j1);
void flypix_k5_seg(uint16_t *dst, const uint16_t *src, int w, int h, int p, int i, int j0, int j1);
// Hole filling of radius r reading neighbours from img (may be dst).
void fhole_seg(uint16_t *dst, const uint16_t *img, int w, int h, int r, int i, int j0, int j1);
void fhole_generic(uint16_t *dst, const uint16_t *img, int w, int h, int r);
void flypix_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h, int p);
void flypix_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h, int p);
void flypix_k5_scalar(uint16_t *dst, const uint16_t *src, int w, int h, int p);
void flypix_k5_avx2(uint16_t *dst, const uint16_t *src, int w, int h, int p);
void flypix_k5_avx512(uint16_t *dst, const uint16_t *src, int w, int h, int p);
// Not-in-place hole fillers (dst and src separate).
void fhole_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h);
void fhole_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void fhole_k5_scalar(uint16_t *dst, const uint16_t *src, int w, int h);
void fhole_k5_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void median_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h);
void median_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void median_k5_scalar(uint16_t *dst, const uint16_t *src, int w, int h);
void median_k5_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
// Generic odd kernel (k checked): the sorted linked list over a serpentine
// scan (reference) and a sliding two-level histogram (fast path).
void median_generic_list(uint16_t *dst, const uint16_t *src, int w, int h, int k);
void median_generic_hist(uint16_t *dst, const uint16_t *src, int w, int h, int k);

// ---- smoothing (sizes checked) ---------------------------------------------
void gauss_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h);
void gauss_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void box_u16_scalar(uint16_t *dst, const uint16_t *src, int w, int h);
void box_u16_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void box_u32_scalar(uint32_t *dst, const uint32_t *src, int w, int h);
void box_u32_avx2(uint32_t *dst, const uint32_t *src, int w, int h);

// Young - van Vliet recursion on the steps between results (zq_smooth.cpp):
// s = B * (x - w) + (d1 * s1 + d2 * s2), then w = w + s. Computed in double,
// rounded to single precision.
struct IirCoef {
    float B, d1, d2;
};
IirCoef iir_coefficients(float sigma);
// One line in place: x[0..n) with the given stride (in floats), n >= 1.
void iir_line_scalar(float *x, int n, ptrdiff_t stride, const IirCoef &c);
// Whole image: rows of src into dst, then columns of dst in place.
// `buf` holds at least iir_buf_floats(w, h) floats.
size_t iir_buf_floats(int w, int h);
void iir_image_scalar(float *dst, const float *src, int w, int h, const IirCoef &c, float *buf);
void iir_image_avx2(float *dst, const float *src, int w, int h, const IirCoef &c, float *buf);

} // namespace zq::algo
