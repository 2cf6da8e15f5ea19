// Internals of the colour maps shared with the unit tests.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

// Largest lookup table zq_cmap_init builds; larger counts are clamped.
#define ZQ_CMAP_MAX_LUT (1 << 24)
// Largest bin count zq_cmap_histeq_f32 accepts.
#define ZQ_CMAP_MAX_BINS (1 << 20)
// Error code of an allocation failure in the equalisers.
#define ZQ_CMAP_ENOMEM (-12)

// Test hook (not exported): the next `n` allocations of the colour-map
// temporaries and histograms fail as if memory were exhausted.
void zq_cmap_test_fail_allocs(int n);

// Test hook (not exported): allow (default) or forbid the AVX2 paths, so
// that the SSE2 paths can be checked on machines that have AVX2.
void zq_cmap_test_allow_avx2(bool on);

// Allocation used by the colour-map paths; honours the test hook.
void *zq_cmap_alloc(size_t size);

// Scalar reference colour of one f32 sample v whose colour inside the range
// is that of e (v itself, or v equalised); the bulk converters must give the
// same bytes: rgb receives R, G, B.
void zq_cmap_ref_color_f32(const float (*pal)[3], float v, float e, float min, float max, uint8_t rgb[3]);
