// Fuzzes the calibration parameter file reader with its block walking, and
// both lens loaders. The input is served as a file through a memfd; its
// first byte picks what reads it, the rest is the file:
//   0: zelox_param_open_file, then every block read back through the block
//      table (type-4 blocks through the lens record reader, DRNU and
//      temperature headers by their lengths)
//   1: a binary lens file (zelox_param_len_load_bin_file)
//   2: the same bytes as a stream without a file length (fmemopen)
//   3: a lens text file (zelox_param_len_load_2d_file)
//
// Seeds (fuzz/corpus/calib_file/): made with tests/fixtures/calib_writer.py
// by scripts/make_calib_corpus.py.
#include "fuzz_util.h"
#include "zelox.h"
#include "zq_calib_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void touch_lens(zelox_param_len_bin_t *r) {
    if (!r) return;
    const uint64_t n = zq::calib::lens_record_bytes(r);
    volatile float sink = zq::calib::lens_grad(r, n / 8);
    (void)sink;
    zq_calib_len_param_t lp;
    zq::calib::lens_to_param(r, &lp);
    if (zq::calib::lens_has_grid(r)) zq::calib::lens_mirror_grid(r);
    zelox_param_len_unload(r);
}

void walk(const char *path) {
    zelox_param_file_t pf;
    if (!zelox_param_open_file(&pf, path)) return;
    const zq::calib::Header h = zq::calib::decode_header(pf.hdr);
    for (uint32_t i = 0; i < zq::calib::block_count(&pf); i++) {
        zq::calib::BlockRef b;
        if (!zq::calib::block_at(&pf, i, &b)) continue;
        if (b.type == zq::calib::ZQ_BLK_LENS) {
            if (zq::calib::seek_block(&pf, b) == zq::calib::Reason::ok) touch_lens(zelox_param_len_load_bin_fp(pf.fp));
            continue;
        }
        size_t want = 0;
        if (b.type == zq::calib::ZQ_BLK_DRNU_FIT || b.type == zq::calib::ZQ_BLK_DRNU_TABLE)
            want = zq::calib::drnu_header_len(h);
        if (b.type == zq::calib::ZQ_BLK_TEMP_VEC || b.type == zq::calib::ZQ_BLK_TEMP_COEF)
            want = zq::calib::ZQ_TEMP_HDR_SIZE;
        uint8_t hdr[96];
        if (want) zq::calib::read_block_bytes(&pf, b, 0, hdr, want);
        if (b.length <= 65536) {
            std::vector<uint8_t> all;
            zq::calib::read_block(&pf, b, all);
        }
    }
    zelox_param_close(&pf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0] & 3;
    data++;
    size--;
    if (sel == 2) {
        std::vector<uint8_t> copy(data, data + size);
        FILE *m = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
        if (m) {
            touch_lens(zelox_param_len_load_bin_fp(m));
            fclose(m);
        }
        return 0;
    }
    int fd = fuzz_memfd("fuzz_calib_file", data, size);
    if (fd < 0) return 0;
    const std::string path = fuzz_fd_path(fd);
    switch (sel) {
    case 0: walk(path.c_str()); break;
    case 1: touch_lens(zelox_param_len_load_bin_file(path.c_str())); break;
    default: {
        zq_calib_len_param_t lp;
        zelox_param_len_load_2d_file(&lp, path.c_str());
        break;
    }
    }
    close(fd);
    return 0;
}
