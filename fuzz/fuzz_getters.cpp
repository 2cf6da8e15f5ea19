// Pictures and raw sub-frames from arbitrary samples, lengths and frame
// descriptions: the destination is exactly as long as the length given, so
// every write beyond it is caught.
#include "zelox.h"
#include "zq_rawsub.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Header: mode, format, w, h, meta, dst_len and arg, copied in host byte order.
    if (size < 16) return 0;
    const uint8_t mode = data[0], fmt = data[1];
    uint16_t w, h, meta;
    uint32_t dst_len;
    int32_t arg;
    memcpy(&w, data + 2, 2);
    memcpy(&h, data + 4, 2);
    memcpy(&meta, data + 6, 2);
    memcpy(&dst_len, data + 8, 4);
    memcpy(&arg, data + 12, 4);
    data += 16;
    size -= 16;
    // The length is kept under 2 MiB; 0x00300010 becomes 0x00100010.
    dst_len %= 1u << 21;
    std::vector<uint8_t> dst(dst_len);
    const int src_n = static_cast<int>(size);

    switch (mode % 5) {
    case 0: { // raw sub-frames: formats 2 and 37 and anything else
        zelox_frame_info_t fi;
        memset(&fi, 0, sizeof(fi));
        // Format bit 0 picks 37; otherwise bit 1 picks 2; otherwise the raw byte is used, such as
        // 0, 4 or 8.
        fi.frame_format = fmt & 1 ? 37 : (fmt & 2 ? 2 : fmt);
        fi.width = w;
        fi.height = h;
        fi.meta_size = meta;
        zq_raw_subframes_unpack(dst.data(), dst_len, data, size, &fi);
        break;
    }
    case 1: { // colour pictures of u16 samples
        std::vector<uint16_t> src(size / 2);
        if (!src.empty()) memcpy(src.data(), data, src.size() * 2);
        // The config is passed only when arg bit 2 is set; w % 10 picks the output format, and the
        // low and high halves of arg give the u16 range.
        zelox_cmap_cfg_t cfg{static_cast<zelox_cmap_palette_e>(fmt % 70), static_cast<uint8_t>(arg & 3)};
        zelox_cmap_dist_u16_to_RGB(dst.data(), static_cast<int>(dst_len), src.data(), static_cast<int>(src.size()),
                                   static_cast<zelox_cmap_outfmt_e>(w % 10), static_cast<uint16_t>(arg),
                                   static_cast<uint16_t>(arg >> 16), (arg & 4) ? &cfg : nullptr);
        break;
    }
    case 2: { // colour pictures of f32 samples
        std::vector<float> src(size / 4);
        if (!src.empty()) memcpy(src.data(), data, src.size() * 4);
        float lo, hi;
        // The range start is arg's bits read as a float, so it can be NaN or infinite, and hi is
        // at most 65535 above lo; with h = 0 the range is empty.
        memcpy(&lo, &arg, 4);
        hi = lo + static_cast<float>(h);
        zelox_cmap_cfg_t cfg{static_cast<zelox_cmap_palette_e>(fmt % 70), static_cast<uint8_t>(meta & 3)};
        zelox_cmap_dist_f32_to_RGB(dst.data(), static_cast<int>(dst_len), src.data(), static_cast<int>(src.size()),
                                   static_cast<zelox_cmap_outfmt_e>(w % 10), lo, hi, (meta & 4) ? &cfg : nullptr);
        break;
    }
    case 3: { // IR of u16 samples
        std::vector<uint16_t> src(size / 2);
        if (!src.empty()) memcpy(src.data(), data, src.size() * 2);
        // arg goes through unchanged, including negative values.
        zelox_cmap_gray_u16_to_IR(dst.data(), static_cast<int>(dst_len), src.data(), static_cast<int>(src.size()), arg);
        break;
    }
    default: { // IR of f32 samples
        std::vector<float> src(size / 4);
        if (!src.empty()) memcpy(src.data(), data, src.size() * 4);
        zelox_cmap_gray_f32_to_IR(dst.data(), static_cast<int>(dst_len), src.data(), static_cast<int>(src.size()), arg);
        break;
    }
    }
    (void)src_n;
    return 0;
}
