// Lens intrinsics for a frame size, as both sensor families scale them.
#pragma once

#include "zelox.h"

#include <cstdint>

namespace zq {

// src scaled to a w x h image: the intrinsics divided by the whole-number
// ratio of the lens's size to the frame's. False, with a warning under
// `tag`, when the sizes do not divide (or the frame is larger).
bool scale_lens(const zq_calib_len_param_t &src, zq_calib_len_param_t *out, uint32_t w, uint32_t h, const char *tag);

} // namespace zq
