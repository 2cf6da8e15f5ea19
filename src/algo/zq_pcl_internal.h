// Internals of the point-cloud back-projection shared with the unit tests.
#pragma once

// Test hook (not exported): run the one-pixel-at-a-time reference path
// instead of the four-lane path.
void zq_pcl_test_force_scalar(bool on);
