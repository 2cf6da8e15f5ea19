// Fuzzes the EPC calibration walk (calib_load with the DRNU, temperature and
// lens blocks, the type-1 fits) and the binning of the loaded table into a
// region of interest. The input is one selector byte (which frequency is
// wanted), nine bytes of region (srow, erow, scol, ecol as u16, binning),
// then the parameter file, served through a memfd. With bit 2 of the
// selector set, the checksums of a current-form file are made right first
// (header checksum, block checksum over everything after the header, block
// total "not given"), so that mutations of the block contents get past the
// file verification to the block readers.
//
// Seeds (fuzz/corpus/epc_calib/): made by scripts/make_epc_corpus.py.
#include "epc_drv.h"
#include "fuzz_calib_sums.h"
#include "fuzz_util.h"
#include "zq_bytes.h"
#include "zq_calib_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 10) return 0;
    static const uint32_t kFreqs[4] = {0, 12000000u, 20000000u, 100000000u};
    const uint32_t want = kFreqs[data[0] & 3];
    zelox_param_roi_t roi{};
    roi.srow = zq::get_le16(data + 1);
    roi.erow = zq::get_le16(data + 3);
    roi.scol = zq::get_le16(data + 5);
    roi.ecol = zq::get_le16(data + 7);
    roi.binning = data[9];
    const bool fix = (data[0] & 4) != 0;
    data += 10;
    size -= 10;
    std::vector<uint8_t> file(data, data + size);
    if (fix) fuzz_fix_calib_sums(file);
    data = file.data();
    int fd = fuzz_memfd("fuzz_epc_calib", data, size);
    if (fd < 0) return 0;
    const std::string path = fuzz_fd_path(fd);
    zq::epc::DrnuResult res;
    uint32_t list[4];
    int32_t n = 4;
    if (zq::epc::calib_load(path.c_str(), want, &res, list, &n) > 0) {
        zq::epc::calib_drnu_result_apply_roi(&res, &res.roi);
        // The region of the input on a table that was not binned yet.
        zq::epc::DrnuResult fresh;
        if (zq::epc::calib_load(path.c_str(), want, &fresh, nullptr, nullptr) > 0) {
            zq::epc::calib_drnu_result_apply_roi(&fresh, &roi);
            (void)zq::epc::calib_drnu_result_match_roi(&fresh, &roi);
        }
        zq::epc::calib_drnu_result_free(&fresh);
    }
    zq::epc::calib_drnu_result_free(&res);
    close(fd);
    return 0;
}
