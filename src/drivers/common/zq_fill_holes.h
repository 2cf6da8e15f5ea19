// The hole filling that ends the distance chain of both sensor families
// (EPC always, IMX with the MEDIAN switch), just before the pixels without
// amplitude are set to 0.
//
// A hole is a pixel of distance 0: one the minimum-amplitude or fly-pixel
// filter removed, or a sum that fell below 0. Every other value, 1 to
// 65535, is a distance and passes unchanged, however far: below about
// 4.57 MHz the range passes 32767 mm (3 MHz: 49965 mm), and an offset or a
// calibration can take a sum up to the saturated 65535.
//
// A hole takes the largest value its 3 x 3 neighbourhood offers (window
// clamped at the borders, values compared as unsigned numbers); a hole
// offered nothing but 0 stays 0. Each pixel offers its value, except a
// pixel without amplitude whose value is 32768 or more, which offers 0:
// that is the EPC workers' mark for saturated samples (0xFFDC), or what the
// bilateral filter made of it, or a far distance of samples outside the
// workers' limits, not a measurement. A pixel without amplitude below 32768
// offers its value (the four-plane workers give such a pixel the distance
// of a zero vector).
//
// The loop runs eight pixels a step with SSE2 (the baseline) and gives the
// bits of the per-pixel rule above.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

// dst: w x h distances from src (dst is not src); amp: the w x h
// amplitudes of the same pixels. An image narrower or lower than 2 pixels
// is copied unchanged.
void fill_holes_k3(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h);

} // namespace zq
