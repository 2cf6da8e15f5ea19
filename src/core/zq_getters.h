// Internals of the frame getters, point clouds, colour maps and lens
// correction shared with the unit tests.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

// Byte layout of the drivers' binary lens record (zelox_param_len_bin_t):
// a packed 225-byte header, then the gradient table of n_grad floats and
// the reflection table. The point clouds use width, height and the first
// width x height floats of the gradient table as a per-pixel correction.
constexpr size_t ZQ_LEN_BIN_OFS_WIDTH = 149;
constexpr size_t ZQ_LEN_BIN_OFS_HEIGHT = 153;
constexpr size_t ZQ_LEN_BIN_OFS_N_GRAD = 169;
constexpr size_t ZQ_LEN_BIN_OFS_DATA = 225;

// Test hook (not exported): the next `n` temporary buffers of the point
// clouds and the lens correction fail as if memory were exhausted.
void zq_getters_test_fail_allocs(int n);

// Test hook (not exported): called with every image a frame getter offered
// to the recording (distance and gray, before any widening to float), right
// after the recording hook. NULL removes it.
using zq_getters_decoded_f = void (*)(zelox_dev_t *dev, int kind, const uint16_t *img, uint32_t n);
void zq_getters_test_set_decoded_observer(zq_getters_decoded_f fn);

// Test hooks (not exported): allow (default) or forbid the eight-lane AVX2
// and the sixteen-lane AVX-512 forms of the IR pictures, so that each
// narrower form is checked on machines with the wider one. Forbidding AVX2
// forbids AVX-512 too.
void zq_getters_test_ir_allow_avx2(bool on);
void zq_getters_test_ir_allow_avx512(bool on);
