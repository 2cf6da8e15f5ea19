// Lens records as they come from lens files: any doubles (NaN, infinities,
// huge), any coefficient count, small image sizes. Building and applying the
// map must never read or write out of bounds.
#include "zelox.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zq_calib_len_param_t p{};
    uint8_t raw[sizeof(double) * 20 + 4 + 2] = {};
    memcpy(raw, data, size < sizeof(raw) ? size : sizeof(raw));
    memcpy(&p.cx, raw, 8);
    memcpy(&p.cy, raw + 8, 8);
    memcpy(&p.fx, raw + 16, 8);
    memcpy(&p.fy, raw + 24, 8);
    memcpy(p.dcoef, raw + 32, 16 * 8);
    memcpy(&p.n_dcoef, raw + 160, 4);
    p.width = raw[164] % 48;
    p.height = raw[165] % 48;

    zq_calib_len_map_t map{};
    const int n = zq_calib_len_init_map(&map, &p);
    if (n > 0) {
        for (uint32_t i = 0; i < map.count; i++)
            if (map.map[i] != ZQ_CALIB_LEN_NO_SRC && map.map[i] >= map.count) __builtin_trap();
        std::vector<uint16_t> img(static_cast<size_t>(n), 7);
        std::vector<float> fimg(static_cast<size_t>(n), 1.5f);
        const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
        zq_calib_len_undistort_u16(&map, img.data(), n, img.data(), w, h, 0);
        zq_calib_len_undistort_f32(&map, fimg.data(), n, fimg.data(), w, h, 0.0f);
        zq_calib_len_undistort_u16(&map, img.data(), n - 1, img.data(), w, h, 0);
        zq_calib_len_undistort_u16(&map, img.data(), n, img.data(), w + 1, h, 0);
    }
    zq_calib_len_update_map(&map, &p);
    zq_calib_len_uninit_map(&map);
    return 0;
}
