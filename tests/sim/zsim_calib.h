// Calibration files that suit a persona's frames, made with the calibration
// fixture writer (tests/fixtures/calib_writer.h).
#pragma once

#include "zsim_persona.h"

#include <cstdint>
#include <vector>

namespace zsim {

// IMX calibration for the use-case frequencies (120, 40, 20 MHz): 640 x 480
// per-pixel tables that take away the scene's offset pattern (where the
// scene has one; a dual-frequency fallback to f1 subtracts 75 mm), at the
// persona's calibration temperatures and frame rate, blocks stamped blk_ts.
std::vector<uint8_t> imx_calib_file(const PersonaOptions &o, uint32_t blk_ts);

} // namespace zsim
