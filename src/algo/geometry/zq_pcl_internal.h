// Internals of the point-cloud back-projection shared with the unit tests.
#pragma once

// Test hook (not exported): run the one-pixel-at-a-time reference path
// instead of the four-lane path.
void zq_pcl_test_force_scalar(bool on);

// Test hook (not exported): allow (default) or forbid the eight-lane AVX2
// path, so that the four-lane path can be checked on machines with AVX2.
void zq_pcl_test_allow_avx2(bool on);
