// Gives a calibration parameter file the checksums it should carry (header
// and payload), so that fuzzed bytes get past them into the readers.
#pragma once

#include "zq_bytes.h"
#include "zq_calib_file.h"

#include <cstdint>
#include <vector>

inline void fuzz_fix_calib_sums(std::vector<uint8_t> &file) {
    if (file.size() < zq::calib::ZQ_HEADER_SIZE) return;
    uint8_t *hd = file.data();
    zq::put_le16(hd + 18, zq::calib::fletcher16(hd + 20, 1188 - 20));
    zq::put_le32(hd + 1196, 0);
    zq::put_le16(hd + 1200,
                 zq::calib::fletcher16(hd + zq::calib::ZQ_HEADER_SIZE, file.size() - zq::calib::ZQ_HEADER_SIZE));
}
