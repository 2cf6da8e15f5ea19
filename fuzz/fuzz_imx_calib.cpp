// Fuzzes the IMX calibration reader (the walk over the DRNU, temperature
// and lens blocks), the type-1 fits and the binning of a table into an
// output window. The input is one selector byte, five bytes of window
// (width and height divisors, start row and column), then the parameter
// file, served through a memfd. Selector: bits 0-1 the wanted frequency,
// bit 2 fix the checksums of a current-form file first (header checksum,
// block checksum over everything after the header, block total "not
// given"), so that mutations of the block contents reach the block readers;
// bit 3 a mirroring camera, bit 4 frequency-dependent temperature blocks.
//
// Seeds (fuzz/corpus/imx_calib/): made by scripts/make_imx_corpus.py.
#include "fuzz_calib_sums.h"
#include "fuzz_util.h"
#include "imx/imx_calib.h"
#include "zq_bytes.h"
#include "zq_calib_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

using namespace zq::imx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    static const uint32_t kFreqs[4] = {0, 120000000u, 40000000u, 20000000u};
    const uint8_t sel = data[0];
    const uint32_t out_w = 640u >> (data[1] & 3), out_h = 480u >> (data[2] & 3);
    const uint32_t row0 = data[3], col0 = data[4];
    const bool mirror_table = (data[5] & 1) != 0;
    data += 6;
    size -= 6;
    std::vector<uint8_t> file(data, data + size);
    if ((sel & 4)) fuzz_fix_calib_sums(file);
    int fd = fuzz_memfd("fuzz_imx_calib", file.data(), file.size());
    if (fd < 0) return 0;
    const std::string path = fuzz_fd_path(fd);
    zelox_param_file_t pf;
    if (zq::calib::open_file(&pf, path.c_str()) == zq::calib::Reason::ok) {
        WalkOptions opt;
        opt.want_freq = kFreqs[sel & 3];
        opt.mirror_camera = (sel & 8) != 0;
        opt.tcoef_freq_indep = (sel & 16) == 0;
        opt.f0 = 120000000u;
        opt.f1 = 40000000u;
        opt.want_freq_list = true;
        TempModel tm;
        WalkResult res;
        const bool ok = walk_calib_file(&pf, path.c_str(), opt, tm, res);
        zelox_param_close(&pf);
        zelox_param_len_unload(res.lens);
        if (ok && res.found && res.info.width && res.info.height &&
            static_cast<uint64_t>(res.info.width) * res.info.height <= (1u << 20)) {
            const size_t wh = static_cast<size_t>(res.info.width) * res.info.height;
            std::vector<float> table;
            if (res.has_model) {
                if (res.payload.size() >= 48 + 8 * wh) {
                    table.resize(2 * wh);
                    for (size_t i = 0; i < 2 * wh; i++) table[i] = zq::get_le_f32(res.payload.data() + 48 + 4 * i);
                }
            } else {
                GlobalModel gm;
                RadialLens lens;
                lens.valid = (sel & 32) != 0;
                lens.cx = res.info.width / 2.0;
                lens.cy = res.info.height / 2.0;
                lens.fx = lens.fy = 500.0;
                const float m = zq::drnu_range_mm(res.info.freq);
                if (!fit_type1(res.info, res.sub_version, res.payload.data(), res.payload.size(), m, lens, gm, table,
                               "fuzz"))
                    table.clear();
            }
            if (!table.empty()) {
                std::vector<float> lut(2 * static_cast<size_t>(out_w) * out_h);
                bin_table(table.data(), res.info.width, res.info.height, lut.data(), out_w, out_h, row0, col0,
                          mirror_table);
            }
        }
    }
    close(fd);
    return 0;
}
