// Makes a recording through the capture path, from the simulated camera,
// for the recording cross-checks in test_recording.py (and small seed files
// for the recording fuzz target). Runs under umockdev-wrapper
// (tests/sim/sim_wrap.sh).
//
//   rec_sim_tool OUTDIR FRAME_BYTES BATCHES [CALIB_BYTES]
//       OUTDIR/rec.oni: a capture with raw, distance and gray recording on,
//       from frames of FRAME_BYTES bytes (320x240 of the stub sensor; frame
//       n filled with the simulator's pattern for n), fetched in batches of
//       the sizes in BATCHES ("1,2,1", at most 10 frames in all).
//       Every fetched frame is decoded to distance and gray as the frame
//       getters do, and the images go to the recording. CALIB_BYTES > 0
//       puts a calibration file of that many bytes in place first.
//       Also writes what the library handed over: OUTDIR/raw.bin (raw frames
//       as fetched), OUTDIR/depth.bin and OUTDIR/ir.bin (the decoded images),
//       and prints "frames=N idx=i,j,... depth_bytes=... ir_bytes=...".
#include "zsim.h"

#include "common/zq_ids.h"
#include "core/zq_priv.h"
#include "core/zq_rec.h"
#include "zelox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int die(const char *msg) {
    fprintf(stderr, "rec_sim_tool: %s\n", msg);
    return 2;
}

bool append(const std::string &path, const void *data, size_t n) {
    FILE *f = fopen(path.c_str(), "ab");
    if (!f) return false;
    bool ok = fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

// The decode step of the frame getters: the driver's decode, then the
// image goes to the recording.
std::vector<uint16_t> decode(zelox_dev_t *dev, int kind, const uint8_t *raw, uint32_t len, zelox_frame_info_t *fi) {
    auto *p = static_cast<zelox_dev_priv_t *>(dev->handler);
    std::vector<uint16_t> img(static_cast<size_t>(fi->width) * fi->height);
    int r = p->drv->ops->frame_decode(p->drv, img.data(), static_cast<uint32_t>(img.size() * 2), kind, raw, len, fi);
    if (r <= 0) return {};
    zqrec::_zelox_cap_replay_image(p, kind, img.data(), static_cast<uint32_t>(r));
    img.resize(static_cast<size_t>(r) / 2);
    return img;
}

std::vector<uint32_t> g_idx; // frame index of every delivered frame

void on_frame(zelox_dev_t *, zelox_frame_t *f) { g_idx.push_back(f->frame_info.frame_idx); }

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) return die("usage: OUTDIR FRAME_BYTES BATCHES [CALIB_BYTES]");
    const std::string out = argv[1];
    const uint32_t fbytes = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    std::vector<uint32_t> batches;
    for (const char *s = argv[3]; *s;) {
        char *end;
        batches.push_back(static_cast<uint32_t>(strtoul(s, &end, 10)));
        s = *end ? end + 1 : end;
    }
    const uint32_t calib = argc == 5 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)) : 0;
    if (fbytes == 0) return die("bad frame size");

    zsim::Bed bed;
    zsim::Config c;
    c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
    zsim::Device &cam = bed.add(c);
    // Exactly the frames the batches take, so none is dropped however slow
    // the fetch; frame n carries the simulator's pattern for n.
    uint32_t nframes = 0;
    for (uint32_t n : batches) nframes += n;
    if (nframes > 10) return die("at most 10 frames (the frame cache)");
    std::vector<zsim::Frame> list(nframes);
    for (uint32_t n = 0; n < nframes; n++) {
        list[n].format = 2;
        list[n].width = 320;
        list[n].height = 240;
        list[n].data.resize(fbytes);
        for (uint32_t i = 0; i < fbytes; i++) list[n].data[i] = zsim::Camera::pattern_byte(n, i);
    }
    cam.camera().set_frames(list, false);
    auto o = cam.camera().stream_options();
    o.fps = 200;
    cam.camera().set_stream_options(o);

    zelox_init("");
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
    zelox_path_set((out + "/").c_str());
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:3");
    if (!dev) return die("open failed");
    if (calib) {
        std::vector<uint8_t> cal(calib);
        for (uint32_t i = 0; i < calib; i++) cal[i] = static_cast<uint8_t>(i * 31u + 7u);
        std::string path = out + "/zelox_param_" + std::to_string(zq_priv_get_param_id(dev)) + ".bin";
        remove(path.c_str());
        if (!append(path, cal.data(), cal.size())) return die("cannot write calibration file");
    }
    for (const char *n : {"/raw.bin", "/depth.bin", "/ir.bin"}) remove((out + n).c_str());

    std::string fname = out + "/rec.oni";
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 10;
    cfg.en_save_replay = 1;
    cfg.en_save_dist_u16 = 1;
    cfg.en_save_gray_u16 = 1;
    cfg.fname_replay = &fname[0];
    cfg.on_frame_ready = on_frame;
    if (!zelox_cap_config_set(dev, &cfg) || !zelox_cap_start(dev)) return die("capture start failed");

    uint32_t total = 0;
    size_t depth_bytes = 0, ir_bytes = 0;
    std::string idx;
    for (uint32_t n : batches) {
        std::vector<uint8_t> buf(static_cast<size_t>(n) * fbytes);
        zelox_frame_t fr;
        int got = zelox_cap_get_frames(dev, n, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
        if (got != static_cast<int>(n)) return die("fetch failed");
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *raw = buf.data() + static_cast<size_t>(i) * fbytes;
            zelox_frame_info_t fi = fr.frame_info;
            auto d = decode(dev, ZQ_FRAME_FMT_DISTANCE, raw, fbytes, &fi);
            auto g = decode(dev, ZQ_FRAME_FMT_GRAY, raw, fbytes, &fi);
            if (d.empty() || g.empty()) return die("decode failed");
            if (!append(out + "/raw.bin", raw, fbytes) || !append(out + "/depth.bin", d.data(), d.size() * 2) ||
                !append(out + "/ir.bin", g.data(), g.size() * 2))
                return die("cannot write outputs");
            depth_bytes += d.size() * 2;
            ir_bytes += g.size() * 2;
            total++;
        }
    }
    if (!zelox_cap_stop(dev)) return die("capture stop failed");
    zelox_dev_close(dev);
    zelox_uninit();
    for (uint32_t i : g_idx) idx += (idx.empty() ? "" : ",") + std::to_string(i);
    printf("frames=%u idx=%s depth_bytes=%zu ir_bytes=%zu\n", total, idx.c_str(), depth_bytes, ir_bytes);
    return 0;
}
