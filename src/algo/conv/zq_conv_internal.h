// Internal interface of the sample conversions: the scalar reference and the
// AVX2 path of the float to u16 conversion (identical results).
#pragma once

#include <cstdint>

namespace zq::algo {

void conv_f32_u16_scalar(uint16_t *dst, const float *src, int n, float scale);
void conv_f32_u16_avx2(uint16_t *dst, const float *src, int n, float scale);

} // namespace zq::algo
