// Test recordings for the replay backend, written with the ONI writer in the
// layout a capture records: the device node with the identity and the
// embedded calibration file, the decoded-image streams "ZQ_DEPTH" and
// "ZQ_IR", and the raw stream "ZQ_REPLAY" whose batches each begin with a
// "ZQ_FRAME_INFO" property. Every part can be left out or bent to make the
// odd recordings the tests need. Also builds calibration parameter files.
#pragma once

#include "oni.h"
#include "zelox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rrec {

using Bytes = std::vector<uint8_t>;

// Frame n (1-based, in recorded order) of `size` bytes.
inline Bytes pattern_frame(uint32_t n, uint32_t size) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>((n * 31u + i * 7u) & 0xFFu);
    return b;
}

inline uint16_t fletcher(const uint8_t *d, size_t n, uint32_t *lo, uint32_t *hi) {
    for (size_t i = 0; i < n; i++) {
        *lo = (*lo + d[i]) % 255u;
        *hi = (*hi + *lo) % 255u;
    }
    return static_cast<uint16_t>(*hi << 8 | *lo);
}

// A current-form calibration parameter file: the 1202-byte header and
// `blocks` type-1 blocks of `block_len` payload bytes derived from `seed`.
inline Bytes make_calib(uint32_t seed, uint32_t blocks = 2, uint32_t block_len = 300) {
    Bytes f(1202, 0);
    f[0] = 140;
    memcpy(&f[1], &seed, 4);
    memcpy(&f[5], "ZQP1", 4);
    for (size_t i = 164; i < 1188; i++) f[i] = static_cast<uint8_t>(seed + i);
    uint32_t lo = 0, hi = 0;
    uint16_t ck = fletcher(&f[20], 1188 - 20, &lo, &hi);
    memcpy(&f[18], &ck, 2);
    memcpy(&f[1188], &seed, 4);
    memcpy(&f[1192], &blocks, 4);
    lo = hi = 0;
    uint16_t bck = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        uint8_t h[5] = {1, 0, 0, 0, 0};
        memcpy(h + 1, &block_len, 4);
        Bytes payload(block_len);
        for (uint32_t i = 0; i < block_len; i++) payload[i] = static_cast<uint8_t>(seed * 13u + b * 5u + i);
        bck = fletcher(h, 5, &lo, &hi);
        bck = fletcher(payload.data(), payload.size(), &lo, &hi);
        f.insert(f.end(), h, h + 5);
        f.insert(f.end(), payload.begin(), payload.end());
    }
    uint32_t total = blocks * (block_len + 5u);
    memcpy(&f[1196], &total, 4);
    memcpy(&f[1200], &bck, 2);
    return f;
}

struct Recipe {
    // Device node.
    bool device_node = true;
    std::string vendor = "ZELOX";
    std::string product = "ZELOX-ZQT41-A";
    uint32_t serial = 0x0A0B0C0Du;
    uint16_t part_ver = 0x12, chip_id = 0x0304, wafer_id = 0x56;
    uint16_t version[4] = {1, 2, 3, 4};
    uint32_t max_fps = 0;     // 0: property left out
    uint32_t max_intg_us = 0; // 0: property left out
    bool calib = false;
    Bytes calib_data;
    uint32_t calib_piece = 524288;
    // Decoded-image streams (created before the raw stream, as a capture does).
    bool depth_ir = true;
    // Raw stream.
    bool replay = true;
    bool replay_props = true;
    uint32_t width = 16, height = 8, fmt = 2, fps = 30;
    uint32_t mod_freq = 60000000u, freq0 = 60000000u, freq1 = 100000000u;
    uint32_t intg = 500, intg_hdr = 0;
    Bytes roi; // 13 or 16 bytes; empty: no "ZQ_FRAME_ROI_INFO"
    bool frame_info = true;
    zelox_frame_info_t info{};             // template; frame_size is set per batch
    std::vector<zelox_frame_info_t> infos; // per batch, as given (instead of the template)
    uint32_t batch = 1;                    // frames per "ZQ_FRAME_INFO"
    std::vector<Bytes> frames;
    bool finish = true; // close the writer (an unfinished file otherwise)

    uint64_t dev_id() const {
        return static_cast<uint64_t>(serial) << 32 | static_cast<uint64_t>(part_ver) << 24 |
               static_cast<uint64_t>(wafer_id) << 16 | chip_id;
    }
    uint32_t param_id() const { return serial ^ (static_cast<uint32_t>(wafer_id) << 16 | chip_id); }
    Recipe() {
        info.width = width;
        info.height = height;
        info.frame_format = static_cast<uint16_t>(fmt);
        info.temp0 = 301;
        info.temp1 = 302;
        info.rx_ts = 1700000000u; // 2023-11-14 22:13:20 UTC
        info.rx_us = 123456;
    }
};

inline Bytes slurp(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t tmp[65536];
    size_t n;
    while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + n);
    fclose(f);
    return b;
}

inline bool spit(const std::string &path, const Bytes &b) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

inline bool prop_int(oni_ostream_t *s, const char *k, int64_t v) {
    return oni_ostream_set_prop(s, ONI_PROP_INT, k, &v, 8) == 0;
}

inline bool write(const std::string &path, const Recipe &sp) {
    oni_writer_t *w = oni_writer_open(path.c_str());
    if (!w) return false;
    bool ok = true;
    if (sp.device_node) {
        oni_stream_info_t di{ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
        oni_ostream_t *d = oni_ostream_new(w, &di);
        ok = ok && d;
        if (d) {
            double ver = 1.0;
            ok = ok && oni_ostream_set_prop(d, ONI_PROP_REAL, "ZQ_REP_VER", &ver, 8) == 0;
            ok = ok && oni_ostream_set_prop(d, ONI_PROP_STRING, "ZQ_VENDOR", sp.vendor.c_str(), 0) == 0;
            ok = ok && oni_ostream_set_prop(d, ONI_PROP_STRING, "ZQ_PRODUCT", sp.product.c_str(), 0) == 0;
            char serial[32];
            snprintf(serial, sizeof serial, "%08X%08X%08X", sp.serial, 0u, 0u);
            ok = ok && oni_ostream_set_prop(d, ONI_PROP_STRING, "ZQ_SERIAL", serial, 0) == 0;
            ok = ok && prop_int(d, "ZQ_DEV_ID", static_cast<int64_t>(sp.dev_id()));
            ok = ok && oni_ostream_set_prop(d, ONI_PROP_GENERAL, "ZQ_DEV_VER", sp.version, 8) == 0;
            if (sp.max_fps) ok = ok && prop_int(d, "ZQ_DEV_MAX_FPS", sp.max_fps);
            if (sp.max_intg_us) ok = ok && prop_int(d, "ZQ_DEV_MAX_INTG_US", sp.max_intg_us);
            if (sp.calib) {
                char name[64];
                snprintf(name, sizeof name, "zelox_param_%u.bin", sp.param_id());
                ok = ok && oni_ostream_set_prop(d, ONI_PROP_STRING, "ZQ_FILENAME_CALIB", name, 0) == 0;
                for (size_t off = 0; off < sp.calib_data.size(); off += sp.calib_piece) {
                    uint32_t n = static_cast<uint32_t>(std::min<size_t>(sp.calib_piece, sp.calib_data.size() - off));
                    ok = ok &&
                         oni_ostream_set_prop(d, ONI_PROP_GENERAL, "ZQ_FILEDATA_CALIB", &sp.calib_data[off], n) == 0;
                }
            }
            ok = ok && oni_ostream_close(d) == 0;
        }
    }
    oni_ostream_t *depth = nullptr, *ir = nullptr, *raw = nullptr;
    if (sp.depth_ir) {
        oni_stream_info_t i1{ONI_NODE_DEPTH, "ZQ_DEPTH", 100, 4096, sp.width, sp.height, 2, sp.fps};
        oni_stream_info_t i2{ONI_NODE_IR, "ZQ_IR", 203, 16384, sp.width, sp.height, 2, sp.fps};
        depth = oni_ostream_new(w, &i1);
        ir = oni_ostream_new(w, &i2);
        ok = ok && depth && ir;
        for (oni_ostream_t *s : {depth, ir}) {
            if (!s) continue;
            ok = ok && prop_int(s, "ZQ_FRAME_IMGW", sp.width) && prop_int(s, "ZQ_FRAME_IMGH", sp.height) &&
                 prop_int(s, "ZQ_FRAME_FPS", sp.fps);
        }
    }
    if (sp.replay) {
        oni_stream_info_t ri{ONI_NODE_DEPTH, "ZQ_REPLAY", 101, 4096, sp.width, sp.height, 2, sp.fps};
        raw = oni_ostream_new(w, &ri);
        ok = ok && raw;
        if (raw && sp.replay_props) {
            ok = ok && prop_int(raw, "ZQ_FRAME_IMGW", sp.width) && prop_int(raw, "ZQ_FRAME_IMGH", sp.height) &&
                 prop_int(raw, "ZQ_FRAME_FMT", sp.fmt) && prop_int(raw, "ZQ_FRAME_FPS", sp.fps) &&
                 prop_int(raw, "ZQ_FRAME_MOD_FREQ", sp.mod_freq) && prop_int(raw, "ZQ_FRAME_MOD_FREQ", sp.freq0) &&
                 prop_int(raw, "ZQ_FRAME_MOD_FREQ1", sp.freq1) && prop_int(raw, "ZQ_CONF_INTG1_US", sp.intg) &&
                 prop_int(raw, "ZQ_CONF_INTG2_US", sp.intg_hdr);
            if (!sp.roi.empty()) {
                ok = ok && oni_ostream_set_prop(raw, ONI_PROP_GENERAL, "ZQ_FRAME_ROI_INFO", sp.roi.data(),
                                                static_cast<uint32_t>(sp.roi.size())) == 0;
            }
        }
    }
    for (size_t i = 0; i < sp.frames.size(); i++) {
        if (raw && sp.frame_info && i % sp.batch == 0) {
            zelox_frame_info_t fi = sp.info;
            fi.frame_size = static_cast<uint32_t>(sp.frames[i].size());
            if (i / sp.batch < sp.infos.size()) fi = sp.infos[i / sp.batch];
            ok = ok && oni_ostream_set_prop(raw, ONI_PROP_GENERAL, "ZQ_FRAME_INFO", &fi, sizeof fi) == 0;
        }
        if (raw)
            ok = ok &&
                 oni_ostream_save_frame(raw, sp.frames[i].data(), static_cast<uint32_t>(sp.frames[i].size()), 0) == 0;
        // Decoded images of other streams lie between the raw frames.
        if (depth) {
            Bytes img(static_cast<size_t>(sp.width) * sp.height * 2, static_cast<uint8_t>(i));
            ok = ok && oni_ostream_save_frame(depth, img.data(), static_cast<uint32_t>(img.size()), 0) == 0;
        }
    }
    if (!sp.finish) {
        // The file as a capture that never finished leaves it: everything
        // up to the last frame, header and node records never completed.
        Bytes snap = slurp(path);
        oni_writer_close(w);
        return spit(path, snap) && ok;
    }
    ok = oni_writer_close(w) == 0 && ok;
    return ok;
}

// File offset of the k-th (0-based) frame record of the stream with node
// id `node`, or -1.
inline long frame_record_offset(const Bytes &file, uint32_t node, uint32_t k) {
    uint32_t seen = 0;
    for (size_t i = 24; i + 12 <= file.size(); i++) {
        if (memcmp(&file[i], "NIR\0", 4) != 0) continue;
        uint32_t type, nid;
        memcpy(&type, &file[i + 4], 4);
        memcpy(&nid, &file[i + 8], 4);
        if (type == ONI_REC_NEW_DATA && nid == node && seen++ == k) return static_cast<long>(i);
    }
    return -1;
}

} // namespace rrec
