// Internals of the point-cloud back-projection shared with the unit tests.
#pragma once

// Test hook (not exported): run the one-pixel-at-a-time reference path
// instead of the vector paths.
void zq_pcl_test_force_scalar(bool on);

// Test hook (not exported): allow (default) or forbid the eight-lane AVX2
// path, so that the four-lane path can be checked on machines with AVX2.
void zq_pcl_test_allow_avx2(bool on);

// Test hook (not exported): allow (default) or forbid the sixteen-lane
// AVX-512 path, so that the eight-lane path can be checked on machines with
// AVX-512. Forbidding AVX2 forbids it too.
void zq_pcl_test_allow_avx512(bool on);
