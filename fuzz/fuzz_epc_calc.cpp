// Fuzzes the EPC distance workers with every value they read from a
// calibration as input: the global model (scale, offset, wiggling terms),
// the per-pixel gain and offset table, the temperature correction, the
// system gain and offset, the user offset and the range. Each worker runs
// on the scalar reference and on the vector path, which must agree bit for
// bit (a difference aborts). Input: 56 bytes of settings, then the samples.
//
//   0  width - 1 (mod 48), height - 1 (mod 40), mode (low 3 bits), flags
//   4  u32 range (mm)        8  i32 user offset    12 i32 system gain
//  16  i32 system offset    20  f32 temperature correction (phase units)
//  24  i32 scale_um         28  i32 offset_mm
//  32  f32 sfit_amp, sfit_omega, sfit_pha, sfit_ofs
//  48  f32 table gain, f32 table offset (every pixel; flags bit 1: every
//      seventh pixel takes them swapped)
//
// flags bit 0: the samples double as the ambient image.
//
// Seeds (fuzz/corpus/epc_calc/): made by scripts/make_epc_corpus.py.
#include "epc_calc.h"
#include "zq_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t kModes[8] = {0x004, 0x204, 0x002, 0x102, 0x202, 0x302, 0x101, 0x301};
constexpr size_t kSettings = 56;

using worker_f = bool (*)(const zq::epc::calc_ctx &, uint16_t *, int32_t *, const uint16_t *, size_t, uint32_t,
                          uint32_t, uint32_t);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kSettings) return 0;
    const uint32_t w = 1 + data[0] % 48, h = 1 + data[1] % 40;
    const uint32_t mode = kModes[data[2] & 7];
    const uint8_t flags = data[3];
    std::vector<uint16_t> samples((size - kSettings) / 2);
    if (!samples.empty()) memcpy(samples.data(), data + kSettings, samples.size() * 2);
    const size_t n = static_cast<size_t>(w) * h;

    zq::epc::calc_ctx c;
    c.dmax_mm = zq::get_le32(data + 4);
    c.mod_freq = 12000000u;
    c.user_offset = static_cast<int32_t>(zq::get_le32(data + 8));
    c.sys_gain = static_cast<int32_t>(zq::get_le32(data + 12));
    c.sys_offset = static_cast<int32_t>(zq::get_le32(data + 16));
    c.temp_phase = zq::get_le_f32(data + 20);
    c.model.scale_um = static_cast<int32_t>(zq::get_le32(data + 24));
    c.model.offset_mm = static_cast<int32_t>(zq::get_le32(data + 28));
    c.model.sfit_amp = zq::get_le_f32(data + 32);
    c.model.sfit_omega = zq::get_le_f32(data + 36);
    c.model.sfit_pha = zq::get_le_f32(data + 40);
    c.model.sfit_ofs = zq::get_le_f32(data + 44);
    const float gain = zq::get_le_f32(data + 48), offs = zq::get_le_f32(data + 52);
    std::vector<float> lut(2 * n);
    for (size_t p = 0; p < n; p++) {
        const bool swap = (flags & 2) && p % 7 == 0;
        lut[p] = swap ? offs : gain;
        lut[n + p] = swap ? gain : offs;
    }
    c.lut = lut.data();
    c.lut_plane = static_cast<uint32_t>(n);
    if (flags & 1) {
        c.ambient = reinterpret_cast<const int16_t *>(samples.data());
        c.ambient_n = samples.size();
    }

    const worker_f workers[3] = {zq::epc::epc_calc_dist_calib_none, zq::epc::epc_calc_dist_calib_simple,
                                 zq::epc::calc_dist_calib_drnu_lut_4dcs_mbr};
    std::vector<uint16_t> d1(n), d2(n);
    std::vector<int32_t> a1(n), a2(n);
    for (worker_f wk : workers) {
        zq::epc::set_path(zq::epc::Path::Scalar);
        const bool r1 = wk(c, d1.data(), a1.data(), samples.data(), samples.size(), w, h, mode);
        zq::epc::set_path(zq::epc::Path::Auto);
        const bool r2 = wk(c, d2.data(), a2.data(), samples.data(), samples.size(), w, h, mode);
        if (r1 != r2 || (r1 && (d1 != d2 || a1 != a2))) abort();
    }
    return 0;
}
