// Sample conversions over whole frames. Plain element loops without
// branches so that the compiler vectorises them; float to u16, which it
// cannot vectorise (64-bit truncation), has an AVX2 path of its own
// (zq_conv_avx2.cpp) chosen at run time.
#include "zq_algo_internal.h"
#include "zq_conv_internal.h"
#include "zq_internal.h"

namespace zq::algo {

// Reference: the low 16 bits of the product truncated toward zero in 64 bits
// (NaN gives 0, products beyond the 64-bit range saturate).
void conv_f32_u16_scalar(uint16_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n, float scale) {
    for (int i = 0; i < n; i++) dst[i] = static_cast<uint16_t>(static_cast<uint64_t>(zq_trunc_i64(src[i] * scale)));
}

} // namespace zq::algo

extern "C" {

ZELOX_API void zq_conv_u16_u8(uint8_t *ZELOX_RESTRICT dst, const uint16_t *ZELOX_RESTRICT src, int n, uint8_t shift) {
    if (n <= 0) return;
    // Shifts of 16 and more leave nothing of a 16-bit sample (and a shift of
    // 32 or more would be undefined on a 32-bit value).
    if (shift >= 16) {
        for (int i = 0; i < n; i++) dst[i] = 0;
        return;
    }
    for (int i = 0; i < n; i++) dst[i] = static_cast<uint8_t>(src[i] >> shift);
}

ZELOX_API void zq_conv_u16_f32(float *ZELOX_RESTRICT dst, const uint16_t *ZELOX_RESTRICT src, int n, float scale) {
    if (n <= 0) return;
    for (int i = 0; i < n; i++) dst[i] = static_cast<float>(src[i]) * scale;
}

ZELOX_API void zq_conv_u16_u32(uint32_t *ZELOX_RESTRICT dst, const uint16_t *ZELOX_RESTRICT src, int n, uint16_t mul) {
    if (n <= 0) return;
    for (int i = 0; i < n; i++) dst[i] = static_cast<uint32_t>(src[i]) * static_cast<uint32_t>(mul);
}

ZELOX_API void zq_conv_f32_u8(uint8_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n, float scale) {
    if (n <= 0) return;
    for (int i = 0; i < n; i++) dst[i] = static_cast<uint8_t>(static_cast<uint64_t>(zq_trunc_i64(src[i] * scale)));
}

ZELOX_API void zq_conv_f32_u16(uint16_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n, float scale) {
    if (n <= 0) return;
    if (zq::algo::use_avx2())
        zq::algo::conv_f32_u16_avx2(dst, src, n, scale);
    else
        zq::algo::conv_f32_u16_scalar(dst, src, n, scale);
}

ZELOX_API void zq_conv_f32_u32(uint32_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n, float scale) {
    if (n <= 0) return;
    // Negative products down to -2^31 wrap modulo 2^32; products outside
    // [-2^63, 2^63) saturate first, NaN gives 0.
    for (int i = 0; i < n; i++) dst[i] = static_cast<uint32_t>(static_cast<uint64_t>(zq_trunc_i64(src[i] * scale)));
}

ZELOX_API void zq_conv_u32_f32(float *dst, const uint32_t *src, int n, float scale) {
    if (n <= 0) return;
    if (scale == 1.0f) {
        for (int i = 0; i < n; i++) dst[i] = static_cast<float>(src[i]);
    } else {
        for (int i = 0; i < n; i++) dst[i] = static_cast<float>(src[i]) * scale;
    }
}

} // extern "C"
