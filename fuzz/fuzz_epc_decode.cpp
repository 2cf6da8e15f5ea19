// Fuzzes the EPC frame decode: the distance workers and gray on any layout,
// size and sample bytes, and the whole pipeline (worker, HDR merge, row
// order, amplitude cache, filter chain) of a driver state whose switches
// and frame description come from the input. Input: 16 bytes of settings,
// then the samples.
//
// Seeds (fuzz/corpus/epc_decode/): made by scripts/make_epc_corpus.py.
#include "epc_dist.h"
#include "epc_drv.h"
#include "zq_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The low three bits of data[2] pick one of these eight mode words.
const uint32_t kModes[8] = {0x004, 0x204, 0x002, 0x102, 0x202, 0x302, 0x101, 0x301};
const uint16_t kFormats[8] = {1, 2, 4, 10, 171, 0, 3, 11};

// Holds a driver handle whose priv points at the private state, so a decode through the handle
// reaches it; the constructor sets up the four locks, and the destructor frees the filter and both
// amplitude buffers.
struct State {
    zelox_drv_t row{};
    zq::epc::EpcPriv s;
    State() {
        pthread_mutex_init(&s.calc_lock, nullptr);
        pthread_mutex_init(&s.bpf_lock, nullptr);
        pthread_mutex_init(&s.cache_lock, nullptr);
        pthread_mutex_init(&s.stat_lock, nullptr);
        row.priv = &s;
    }
    ~State() {
        zq_bpf2d_iir_uninit(&s.bpf);
        free(s.amp_cache);
        free(s.amp_mask);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    // This gives w from 1 to 48 and h from 1 to 40, so n is at most 1920.
    const uint32_t w = 1 + data[0] % 48, h = 1 + data[1] % 40;
    const uint32_t mode = kModes[data[2] & 7];
    const uint8_t flags = data[3];
    // The frequency runs from 3 MHz up to 3 MHz + 65535 kHz; a field of 256 gives 3,256,000 Hz.
    const uint32_t freq = 3000000u + zq::get_le16(data + 4) * 1000u;
    const int16_t off = static_cast<int16_t>(zq::get_le16(data + 6));
    // A signed byte scaled by 7.5 gives a temperature correction from -960 to 952.5.
    const float t = static_cast<float>(static_cast<int8_t>(data[8])) * 7.5f;
    const uint8_t fmt = kFormats[data[9] & 7];
    const uint16_t idx = zq::get_le16(data + 10);
    // Samples start after the 16 setting bytes, and an odd trailing byte is dropped.
    std::vector<uint16_t> samples((size - 16) / 2);
    if (!samples.empty()) memcpy(samples.data(), data + 16, samples.size() * 2);
    const size_t n = static_cast<size_t>(w) * h;

    // The workers on their own.
    zq::epc::calc_ctx c;
    c.dmax_mm = zq::epc::dmax_of(freq);
    c.mod_freq = freq;
    c.user_offset = off;
    c.temp_phase = t;
    c.model.sfit_amp = 2.0f;
    c.model.sfit_omega = 0.002f;
    std::vector<float> lut(2 * n, 1.0f);
    c.lut = lut.data();
    c.lut_plane = static_cast<uint32_t>(n);
    std::vector<uint16_t> d(n), g(n);
    std::vector<int32_t> a(n);
    // Flags bit 0 sends every worker call below down the scalar path.
    zq::epc::set_path((flags & 1) ? zq::epc::Path::Scalar : zq::epc::Path::Auto);
    // The three workers write over the same buffers, and their results are not checked, so only
    // bad memory access matters here.
    zq::epc::epc_calc_dist_calib_none(c, d.data(), a.data(), samples.data(), samples.size(), w, h, mode);
    zq::epc::epc_calc_dist_calib_simple(c, d.data(), a.data(), samples.data(), samples.size(), w, h, mode);
    zq::epc::calc_dist_calib_drnu_lut_4dcs_mbr(c, d.data(), a.data(), samples.data(), samples.size(), w, h, mode);
    zq::epc::epc_calc_gray(g.data(), samples.data(), samples.size(), w, h, mode);

    // The pipeline, twice (the caches see a second frame).
    static State st;
    zq::epc::EpcPriv &s = st.s;
    s.variant = (flags & 2) ? 4 : 2;
    s.f_sport_mode = (flags >> 2) & 1;
    s.f_en_hdr = (flags >> 3) & 1;
    s.f_en_bpf2d_iir = (flags >> 4) & 1;
    s.f_en_flyfilter = (flags >> 5) & 1;
    s.f_en_min_amp = (flags >> 6) & 1;
    // Byte 12 also feeds frame_size below; taken mod 40, the threshold is 0 to 39.
    s.f_param_flyfilter_th = data[12] % 40;
    s.f_param_min_amp = data[13];
    s.width = w;
    s.height = h;
    // The filter parameters are reloaded only when the filter is on, and only after width and
    // height are set.
    if (s.f_en_bpf2d_iir.load()) zq::epc::filter_bpf_reload_parameter(&s, false);
    s.mod_freq = freq;
    s.dmax_mm = c.dmax_mm;
    // The mount is rebuilt only when it is missing or was built for another frequency.
    if (!s.mount || s.mount->mod_freq != freq) s.mount = zq::epc::build_mount(nullptr, nullptr, freq, s.roi);
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    // The claimed size runs from 0 to twice the real sample bytes (200 real bytes allow up to
    // 400), so it can overstate the buffer.
    fi.frame_size = zq::get_le32(data + 12) % (2 * static_cast<uint32_t>(samples.size() * 2) + 1);
    fi.frame_format = fmt;
    fi.frame_idx = idx;
    fi.width = w;
    fi.height = h;
    // The output has one pixel more than n, and its capacity is passed in bytes.
    std::vector<uint16_t> out(n + 1);
    for (int kind = 0; kind < 3; kind++) {
        zq::epc::epc_frame_decode(&st.row, out.data(), static_cast<uint32_t>(out.size() * 2), kind, samples.data(),
                                  static_cast<uint32_t>(samples.size() * 2), &fi);
    }
    // Moving to the next frame index makes the last decode look like a new frame to the caches.
    fi.frame_idx++;
    zq::epc::epc_frame_decode(&st.row, out.data(), static_cast<uint32_t>(out.size() * 2), 2, samples.data(),
                              static_cast<uint32_t>(samples.size() * 2), &fi);
    return 0;
}
