// Colour maps and equalisation with any samples and ranges (NaN,
// infinities, empty and inverted ranges): no out-of-range palette or
// histogram access.
#include "zelox.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 12) return 0;
    // The colour map is set up once, on the first input, and kept for all later ones, so each
    // input changes palette and range on a map that earlier inputs have already set.
    static zq_cmap_t cm{};
    static bool inited = false;
    if (!inited) {
        zq_cmap_init(&cm, 30000);
        inited = true;
    }
    // The leading bytes are read under several types at once: bytes 0-3 are fmin and their low two
    // bytes are umin, bytes 4-7 give fmax and umax, and bytes 8-11 give palette (8), flags (9) and
    // the whole int value.
    float fmin, fmax;
    memcpy(&fmin, data, 4);
    memcpy(&fmax, data + 4, 4);
    uint16_t umin, umax;
    memcpy(&umin, data, 2);
    memcpy(&umax, data + 4, 2);
    const uint8_t palette = data[8], flags = data[9];
    int value;
    memcpy(&value, data + 8, 4);
    data += 12;
    size -= 12;

    zq_cmap_set_palette(&cm, palette);
    zq_cmap_set_range(&cm, fmin, fmax);
    (void)zq_cmap_get_color(&cm, value);

    // The remaining bytes are read both as floats and as u16 samples; with 10 bytes left, nf = 2
    // and nu = 5, and the last two bytes fall outside the float view.
    const int nf = static_cast<int>(size / 4), nu = static_cast<int>(size / 2);
    std::vector<float> f(static_cast<size_t>(nf));
    std::vector<uint16_t> u(static_cast<size_t>(nu));
    if (nf) memcpy(f.data(), data, static_cast<size_t>(nf) * 4);
    if (nu) memcpy(u.data(), data, static_cast<size_t>(nu) * 2);
    // The f32 pass writes with a stride of 4 from bytes 0-2, and the u16 pass writes with a stride
    // of 3 in reversed channel order; with nu = 5 the u16 pass reaches byte 3*4+2 = 14 of the 24
    // bytes.
    std::vector<uint8_t> px(static_cast<size_t>(nu) * 4 + 4);
    zq_cmap_f32_to_rgb(&cm, f.data(), nf, &px[0], &px[1], &px[2], 4, fmin, fmax, flags & 1);
    zq_cmap_u16_to_rgb(&cm, u.data(), nu, &px[2], &px[1], &px[0], 3, umin, umax, flags & 2);
    // flags >> 2 runs from 0 to 63, so bins runs from 1 to 442; for example, flags 0x0C gives 1 +
    // 3*7 = 22.
    const int bins = 1 + (flags >> 2) * 7;
    std::vector<float> fe(f.size());
    zq_cmap_histeq_f32(fe.data(), f.data(), nf, fmin, fmax, bins, flags & 1);
    // Equalises in place, with the source and destination as one buffer.
    zq_cmap_histeq_u16(u.data(), u.data(), nu, umin, umax, bins, flags & 2);
    return 0;
}
