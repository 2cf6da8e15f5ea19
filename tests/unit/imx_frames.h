// Raw IMX frames for the driver's unit tests, written from the sample layouts
// (not from the decoder): four big-endian 11-bit phase planes, or packed
// 12-bit component planes, each behind `m` meta bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace imxf {

// Physical unambiguous range of a modulation frequency, mm.
inline double range_mm(double freq_hz) { return 1.49896224e11 / freq_hz; }
// The driver's integer range: the f32 quotient truncated.
inline int32_t range_int(uint32_t freq_hz) {
    return static_cast<int32_t>(149896216576.0f / static_cast<float>(freq_hz));
}

// Components of a pixel at distance d (mm) with amplitude a at a frequency:
// the phase d / range is atan2(Y, X) + pi.
struct XY {
    int x, y;
};
inline XY encode(double d_mm, double a, double freq_hz) {
    const double th = 2.0 * std::numbers::pi * d_mm / range_mm(freq_hz);
    return XY{static_cast<int>(std::lround(-a * std::cos(th))), static_cast<int>(std::lround(-a * std::sin(th)))};
}

struct Frame {
    uint32_t w, h, m;
    std::vector<uint8_t> bytes;
    size_t n() const { return static_cast<size_t>(w) * h; }
};

// Packed planes: plane k at (k + 1) m + k 3n/2; values two per three bytes.
inline Frame packed(uint32_t w, uint32_t h, uint32_t m, const std::vector<std::vector<int>> &planes) {
    Frame f{w, h, m, {}};
    const size_t n = f.n();
    f.bytes.assign(planes.size() * (m + 3 * n / 2), 0xA5);
    for (size_t k = 0; k < planes.size(); k++) {
        uint8_t *p = f.bytes.data() + (k + 1) * m + k * (3 * n / 2);
        for (size_t i = 0; i + 1 < n; i += 2) {
            const unsigned v0 = static_cast<unsigned>(planes[k][i]) & 0xFFFu;
            const unsigned v1 = static_cast<unsigned>(planes[k][i + 1]) & 0xFFFu;
            p[3 * (i / 2)] = static_cast<uint8_t>(v0 & 0xFF);
            p[3 * (i / 2) + 1] = static_cast<uint8_t>((v0 >> 8) | ((v1 & 0xF) << 4));
            p[3 * (i / 2) + 2] = static_cast<uint8_t>(v1 >> 4);
        }
    }
    return f;
}

// Four phase planes from per-pixel components: P2 - P0 = X, P3 - P1 = Y.
// invalid[i] != 0 sets bit 15 in plane (invalid[i] - 1) of pixel i.
inline Frame four_phase(uint32_t w, uint32_t h, uint32_t m, const std::vector<XY> &xy,
                        const std::vector<int> &invalid = {}) {
    Frame f{w, h, m, {}};
    const size_t n = f.n();
    f.bytes.assign(4 * m + 8 * n, 0x5A);
    auto put = [&](size_t k, size_t i, int v, bool bad) {
        uint16_t word = static_cast<uint16_t>((static_cast<unsigned>(v) & 0x7FFu) << 4);
        if (bad) word |= 0x8000u;
        uint8_t *p = f.bytes.data() + (k + 1) * m + 2 * k * n + 2 * i;
        p[0] = static_cast<uint8_t>(word >> 8);
        p[1] = static_cast<uint8_t>(word & 0xFF);
    };
    for (size_t i = 0; i < n; i++) {
        const int v0 = -static_cast<int>(std::floor(xy[i].x / 2.0)), v2 = v0 + xy[i].x;
        const int v1 = -static_cast<int>(std::floor(xy[i].y / 2.0)), v3 = v1 + xy[i].y;
        const int bad = invalid.empty() ? 0 : invalid[i];
        put(0, i, v0, bad == 1);
        put(1, i, v1, bad == 2);
        put(2, i, v2, bad == 3);
        put(3, i, v3, bad == 4);
    }
    return f;
}

// Two planes X and Y of one exposure.
inline Frame packed2(uint32_t w, uint32_t h, uint32_t m, const std::vector<XY> &xy) {
    std::vector<std::vector<int>> pl(2, std::vector<int>(xy.size()));
    for (size_t i = 0; i < xy.size(); i++) {
        pl[0][i] = xy[i].x;
        pl[1][i] = xy[i].y;
    }
    return packed(w, h, m, pl);
}

// Four planes A, B, C, D from two pairs: (A, B) = first, (C, D) = second.
inline Frame packed4(uint32_t w, uint32_t h, uint32_t m, const std::vector<XY> &ab, const std::vector<XY> &cd) {
    std::vector<std::vector<int>> pl(4, std::vector<int>(ab.size()));
    for (size_t i = 0; i < ab.size(); i++) {
        pl[0][i] = ab[i].x;
        pl[1][i] = ab[i].y;
        pl[2][i] = cd[i].x;
        pl[3][i] = cd[i].y;
    }
    return packed(w, h, m, pl);
}

} // namespace imxf
