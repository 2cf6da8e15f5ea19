// The hole filling that ends the drivers' distance chains, written out pixel
// by pixel for the tests' expected images: a pixel of distance 0 takes the
// largest value its 3 x 3 window (clamped at the borders) offers, every
// other pixel keeps its distance. What each pixel offers is the caller's:
// its distance, or 0 for one that is not a measurement. And a short account
// of how two images differ.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace fillref {

inline std::vector<uint16_t> fill(const std::vector<uint16_t> &d, const std::vector<uint16_t> &offer, int w, int h) {
    std::vector<uint16_t> out = d;
    if (w < 2 || h < 2) return out;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (d[size_t(y) * w + x] != 0) continue;
            uint16_t m = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, w - 1);
                    m = std::max(m, offer[size_t(yy) * w + xx]);
                }
            out[size_t(y) * w + x] = m;
        }
    return out;
}

// "" when got is want, else the count of differing pixels and the first.
inline std::string mismatch(const std::vector<uint16_t> &got, const std::vector<uint16_t> &want, int w) {
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    size_t k = 0, first = 0;
    for (size_t i = got.size(); i-- > 0;)
        if (got[i] != want[i]) k++, first = i;
    if (k == 0) return "";
    return std::to_string(k) + " pixels differ, first (" + std::to_string(first % w) + ", " +
           std::to_string(first / w) + "): " + std::to_string(got[first]) + " for " + std::to_string(want[first]);
}

} // namespace fillref
