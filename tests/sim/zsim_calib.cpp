/*
 * Builds an IMX calibration parameter file of three DRNU table blocks, one each for 120, 40 and 20
 * MHz, all 640 x 480 with unit gain. The offsets subtract the scene's per-pixel offset pattern,
 * and the two lower frequencies also add 75 to every offset.
 */
#include "zsim_calib.h"

#include "calib_writer.h"

namespace zsim {

std::vector<uint8_t> imx_calib_file(const PersonaOptions &o, uint32_t blk_ts) {
    const uint32_t w = 640, h = 480;
    std::vector<float> gain(size_t(w) * h, 1.0f), off(gain.size()), off_low(gain.size());
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // With no offset pattern, every offset is 0 at 120 MHz and 75 at 40 and 20 MHz.
            const float pat = o.scene.offset_pattern ? float(zscene::offset_pattern_mm(int(x), int(y))) : 0.0f;
            off[y * w + x] = -pat;
            off_low[y * w + x] = 75.0f - pat;
        }
    zqfix::Header fh;
    fh.blk_ts = blk_ts;
    std::vector<zqfix::Bytes> blocks;
    for (uint32_t f : {120000000u, 40000000u, 20000000u}) {
        zqfix::DrnuInfo di;
        di.type = zqfix::kDrnuTable;
        di.freq = f;
        di.t_cal_cb = o.tcb;
        di.t_cal_ib = o.tib;
        di.fps = uint8_t(o.fps);
        di.width = w;
        di.height = h;
        blocks.push_back(
            zqfix::drnu_block(di, fh, zqfix::drnu_table_payload({}, gain, f == 120000000u ? off : off_low)));
    }
    return zqfix::param_file(fh, blocks);
}

} // namespace zsim
