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
// The per-pixel rule above is the scalar reference (zq_fill_holes.cpp). The
// vector paths (SSE2, the baseline; AVX2 and AVX-512 chosen at run time)
// compute every pixel's window without branching on holes and give the
// reference's bits (zq_fill_holes_rows.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

// dst: w x h distances from src (dst is not src); amp: the w x h
// amplitudes of the same pixels. An image narrower or lower than 2 pixels
// is copied unchanged.
void fill_holes_k3(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h);

// fill_holes_k3, then every pixel without amplitude set to 0 (what
// blank_without_amplitude does, zq_min_amp.h), in the same pass: the end of
// both chains.
void fill_holes_k3_blank(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h);

// Code paths of both (test and benchmark hook): Auto takes the
// widest the CPU has. A vector path runs the next narrower one on images
// narrower than its vector (AVX-512: 32 pixels, AVX2: 16, SSE2: 8).
enum class FillPath : int { Auto = 0, Scalar = 1, Sse2 = 2, Avx2 = 3, Avx512 = 4 };

// Forces the path of the following calls (every thread); false, with
// nothing changed, when the CPU lacks it.
bool set_fill_path(FillPath p);

} // namespace zq
