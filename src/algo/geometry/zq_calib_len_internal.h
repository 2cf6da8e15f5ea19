// Internals of the lens undistortion map shared with the unit tests.
#pragma once

#include "zelox.h"

#include <cstdint>

// Largest image (in pixels) a map is built for.
#define ZQ_CALIB_LEN_MAX_PIXELS (1u << 24)

// The new camera matrix K' of a lens record, row by row: the whole
// undistorted field of view of the width x height image fits the output.
// False when K' is not finite.
bool zq_calib_len_new_camera(const zq_calib_len_param_t *lens, double kp[9]);
