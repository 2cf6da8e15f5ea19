// Minimum-amplitude filtering shared by the sensor families: distances of
// pixels whose amplitude is too small (or, with hysteresis, left a band and
// has not come back far enough) become 0, as do distances of pixels without
// any amplitude. The loops run eight or sixteen pixels a step with SSE2 (the
// baseline) and give the bits of the plain per-pixel rules stated here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

// The band of a hysteresis filter, on amplitudes read as unsigned 32-bit
// numbers v: v in [on_lo, on_hi] switches a pixel on; otherwise v below
// off_lo or above off_hi switches it off; otherwise it keeps its state.
struct AmpBand {
    uint32_t on_lo, on_hi, off_lo, off_hi;
};

// Per pixel: mask[i] = 1 when switched on, 0 when switched off, else kept;
// then dist[i] = 0 where mask[i] is 0.
void min_amp_hysteresis(uint8_t *mask, uint16_t *dist, const int32_t *amp, size_t n, const AmpBand &band);

// dist[i] = 0 where amp[i], read as unsigned, is below a2.
void min_amp_below(uint16_t *dist, const int32_t *amp, size_t n, uint32_t a2);

// dist[i] = 0 where amp[i] is 0 (no measurement).
void blank_without_amplitude(uint16_t *dist, const int32_t *amp, size_t n);

} // namespace zq
