// Fuzzes the IMX distance and gray workers on raw frames of any length and
// shape, in every grade and layout, and checks that the vector forms give
// the scalar reference's bits. The input is 16 bytes of settings, then the
// frame:
//   0    width - 1 (1..256)         1    height - 1 (1..256)
//   2    meta bytes per plane        3    layout: 0 four-phase, 1 packed two
//        planes, 2 HDR, 3 dual layout 7, 4 dual layout 8, 5 QI, 6 one plane
//   4    grade: 0 none, 1 global model, 2 DRNU
//   5-6  S - 32768 (i16)             7-8  P (i16, phase units)
//   9    frequency pair (f0 > f1 or f0 < f1, and which)
//   10-11 sine amplitude x 100 (u16) 12   system gain on (bit 0)
//   13-15 table seed
// DRNU tables are made from the seed (some huge, some not a number).
//
// Seeds (fuzz/corpus/imx_decode/): made by scripts/make_imx_corpus.py.
#include "imx/imx_dist.h"
#include "zq_bytes.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zq::imx;

namespace {

const uint32_t kModes[7] = {ZQ_MODE_FOUR_PHASE, ZQ_MODE_PACKED2, ZQ_MODE_HDR,      ZQ_MODE_DUAL7,
                            ZQ_MODE_DUAL8,      ZQ_MODE_QI,      ZQ_MODE_ONE_PLANE};
const uint32_t kPairs[4][2] = {
    {120000000u, 40000000u}, {120000000u, 20000000u}, {40000000u, 120000000u}, {50000000u, 0}};

int32_t range(uint32_t f) { return f ? static_cast<int32_t>(149896216576.0f / static_cast<float>(f)) : 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    const uint32_t w = data[0] + 1u, h = data[1] + 1u, m = data[2];
    const uint32_t mode = kModes[data[3] % 7];
    DistParams p;
    p.grade = static_cast<Grade>(data[4] % 3);
    const uint32_t *pair = kPairs[data[9] & 3];
    p.mod_freq[0] = pair[0];
    p.mod_freq[1] = pair[1];
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> lut[2];
    uint32_t seed = zq::get_le16(data + 13) | static_cast<uint32_t>(data[15]) << 16;
    for (int k = 0; k < 2; k++) {
        FreqParams &f = p.f[k];
        f.dmax = range(pair[k]);
        f.scale = 32768 + static_cast<int16_t>(zq::get_le16(data + 5));
        f.offset = static_cast<int16_t>(zq::get_le16(data + 7));
        f.sfit_amp = zq::get_le16(data + 10) / 100.0f;
        f.sfit_omega = f.dmax ? 25.13274f / static_cast<float>(f.dmax) : 0.0f;
        f.sfit_pha = 0.7f;
        f.sfit_ofs = -1.5f;
        lut[k].resize(2 * n);
        for (size_t i = 0; i < 2 * n; i++) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 8;
            float v = i < n ? 0.9f + (r % 2000) / 10000.0f : static_cast<float>(r % 4000) - 2000.0f;
            if (r % 997 == 0) v = 3e30f;
            if (r % 1009 == 0) v = NAN;
            lut[k][i] = v;
        }
        f.lut = lut[k].data();
    }
    if (data[12] & 1) {
        p.sys_k = 24000;
        p.sys_o = -7;
    }
    const uint8_t *src = data + 16;
    const size_t len = size - 16;
    std::vector<uint16_t> a(n, 0x1111), b(n, 0x1111);
    std::vector<int32_t> aa(n, -3), ab(n, -3);
    set_path(Path::Scalar);
    const Why w1 = dist_compute(p, a.data(), aa.data(), src, len, m, w, h, mode);
    set_path(Path::Auto);
    const Why w2 = dist_compute(p, b.data(), ab.data(), src, len, m, w, h, mode);
    if (w1 != w2 || a != b || aa != ab) abort(); // the vector forms must match the reference
    (void)gray_compute(a.data(), src, len, m, w, h, 4, data[3] & 2);
    return 0;
}
