// Fuzzes the checks a pulled calibration package passes before anything is
// written, with no libzip call (so every branch gives coverage feedback):
// the 18-byte package header against the captured size, and the one-file
// decision over an archive's central directory (names, folder depth and
// count, entry kinds from the attributes, sizes) with the package's bounds
// and with small ones. Input: the header, a u32 captured size, a byte of
// small bounds, then entries, each a u8 host system, u32 external
// attributes, u32 size, u16 name length and the name.
//
// Seeds (fuzz/corpus/pkg_plan/): made by scripts/make_calib_corpus.py.
#include "drivers/common/zq_calib_pkg.h"
#include "drivers/common/zq_zip.h"
#include "zq_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kFixed = zq::pkg::kHdrSize + 5;
    if (size < kFixed) return 0;
    const zq::pkg::Header h = zq::pkg::decode_header(data);
    const uint32_t captured = zq::get_le32(data + zq::pkg::kHdrSize);
    if (zq::pkg::header_fits(h, captured) &&
        (h.valid == 0 || h.fsize != captured || h.dsize == 0 || uint64_t{h.dsize} + zq::pkg::kHdrSize > h.fsize))
        abort();
    const uint8_t small = data[zq::pkg::kHdrSize + 4];

    std::vector<zq::zip_cd_entry_t> entries;
    size_t off = kFixed;
    while (off + 11 <= size && entries.size() < 512) {
        zq::zip_cd_entry_t e;
        e.opsys = data[off];
        e.attr = zq::get_le32(data + off + 1);
        e.size = zq::get_le32(data + off + 5);
        const size_t len = zq::get_le16(data + off + 9);
        off += 11;
        const size_t take = len < size - off ? len : size - off;
        e.name.assign(reinterpret_cast<const char *>(data + off), take);
        off += take;
        entries.push_back(std::move(e));
    }
    const zq::zip_single_limits_t bounds[2] = {
        zq::pkg::payload_limits(),
        {static_cast<uint64_t>(small) * 16, static_cast<uint32_t>(small & 7), static_cast<uint32_t>(small >> 5)}};
    for (const zq::zip_single_limits_t &lim : bounds) {
        size_t idx = entries.size();
        if (zq::zip_single_plan(entries, lim, &idx) != zq::zip_single_e::ok) continue;
        // The one file: a safe name within the bounds.
        if (idx >= entries.size()) abort();
        const zq::zip_cd_entry_t &e = entries[idx];
        std::string rel;
        bool dir = true;
        if (!zq::zip_entry_name_safe(e.name.c_str(), &rel, &dir) || dir || e.size > lim.max_size) abort();
        size_t files = 0;
        for (const zq::zip_cd_entry_t &o : entries) {
            bool d = false;
            std::string r;
            zq::zip_entry_name_safe(o.name.c_str(), &r, &d);
            if (!d && !(o.attr & 0x10) && !(o.opsys == 3 && ((o.attr >> 16) & 0170000) == 0040000)) files++;
        }
        if (files != 1) abort();
    }
    return 0;
}
