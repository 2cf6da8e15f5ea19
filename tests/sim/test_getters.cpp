// Frames fetched from the simulated TI camera, end to end: every frame
// getter, point clouds, colour and IR pictures, lens correction and raw
// sub-frames; frame files and PLY files written from them and checked by an
// independent Python reader (tests/sim/getters_check.py).
#include "zsim.h"

#include "sim_test_util.h"

#include "common/zq_ids.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Frame geometry of the stub sensor: 320 x 240 = 76800 pixels of four bytes each, so a whole frame
// is 307200 bytes.
constexpr uint32_t kW = 320, kH = 240, kN = kW * kH, kFs = kN * 4;
// mm_of scales by this value. Each of the 4096 phase steps is worth about 0.76241 mm.
constexpr double kRangeMm = 3122.838020324707; // one range of the stub sensor

// Raw pixel i: gray (low half) and phase (high half), 12 bits each, with
// noise in the four bits above.
uint32_t raw_px(size_t i) {
    // The row term (i / kW) * 5 makes the phase depend on the row as well as the index, so
    // neighbouring rows do not repeat the same values.
    const uint32_t phase = static_cast<uint32_t>((i * 13 + (i / kW) * 5) % 4096);
    const uint32_t amp = static_cast<uint32_t>((i * 29 + 100) % 4096);
    // Shift binds tighter than |, so amplitude fills bits 0..15 and phase fills bits 16..31. The
    // bits set above each 12-bit value check that the getters mask them away. For example, pixel 1
    // carries amplitude 129 and phase 13.
    return (amp | 0xA000u) | (phase | 0x5000u) << 16;
}
// phase_of and amp_of undo raw_px by masking to 12 bits, giving the values the driver's getters
// must reproduce.
uint16_t phase_of(size_t i) { return static_cast<uint16_t>((raw_px(i) >> 16) & 0xFFF); }
uint16_t amp_of(size_t i) { return static_cast<uint16_t>(raw_px(i) & 0xFFF); }
// Expected millimetres are the phase times millimetres per step, rounded to nearest. For pixel 1:
// 13 x 0.76241 = 9.91, plus 0.5, floored, gives 10 mm.
uint16_t mm_of(size_t i) { return static_cast<uint16_t>(std::floor(phase_of(i) * (kRangeMm / 4096.0) + 0.5)); }

// Builds the whole frame with each 32-bit pixel copied in host byte order. SetUp serves a copy of
// it as the camera's frame and compares the fetched bytes against it.
std::vector<uint8_t> raw_frame() {
    std::vector<uint8_t> d(kFs);
    for (size_t i = 0; i < kN; i++) {
        const uint32_t v = raw_px(i);
        memcpy(&d[i * 4], &v, 4);
    }
    return d;
}

// Each test starts with one simulated camera opened, one snapshot already fetched into frame and
// info, and a fresh temporary directory for written files.
class SimGetters : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    zelox_dev_t *dev = nullptr;
    std::vector<uint8_t> frame;
    zelox_frame_info_t info{};
    std::string dir;

    void SetUp() override {
        // Timings are installed before zelox_init so fetches and USB waits use the patient values.
        // TearDown resets them to nullptr only after zelox_uninit.
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        cam = &bed.add(c);
        const std::vector<uint8_t> data = raw_frame();
        // The lambda holds its own copy of data, so every frame the camera sends has the same
        // bytes whatever index is asked for, in format 0 at 320 x 240.
        cam->camera().set_frame_source([data](uint32_t, zsim::Frame &out) {
            out.format = 0;
            out.width = kW;
            out.height = kH;
            out.data = data;
            return true;
        });
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
        frame.assign(kFs, 0);
        zelox_frame_t out;
        // The buffer is exactly kFs bytes. The asserts that follow prove the snapshot is the full,
        // unchanged frame, which every test uses as its input.
        ASSERT_TRUE(zelox_cap_snapshot(dev, frame.data(), kFs, &out));
        info = out.frame_info;
        ASSERT_EQ(info.frame_size, kFs);
        ASSERT_EQ(info.width, kW);
        ASSERT_EQ(info.height, kH);
        ASSERT_EQ(frame, raw_frame());
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path after
        // the call.
        char tmpl[] = "/tmp/zq_sim_getters_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (dev) {
            // The lens map that a test may build with zq_calib_len_init_map is released through
            // the handle of the still-open device, before that device closes.
            zq_calib_len_uninit_map(zq_priv_get_len_calib_handle(dev));
            zelox_dev_close(dev);
        }
        zelox_uninit();
        zq_core_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
        // After any failure the directory and its files are kept for inspection, as the Python
        // check's failure message says.
        if (!dir.empty() && !HasFailure()) {
            const std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // Uses EXPECT rather than ASSERT, so a failed open reports the file name and still returns the
    // negative descriptor to the caller.
    int open_file(const char *name, const char *mode = "wb") const {
        const int fd = zelox_file_open(path(name).c_str(), mode);
        EXPECT_GE(fd, 0) << name;
        return fd;
    }
    // Reinterprets the bytes as native 16-bit words, dropping an odd trailing byte. For the frame,
    // 307200 bytes become 153600 words, two per pixel.
    static std::vector<uint16_t> as_u16(const std::vector<uint8_t> &b) {
        std::vector<uint16_t> v(b.size() / 2);
        memcpy(v.data(), b.data(), v.size() * 2);
        return v;
    }
};

} // namespace

TEST_F(SimGetters, EveryGetterFrameFilesAndPly) {
    const int n = static_cast<int>(kN), fs = static_cast<int>(kFs);
    // ---- distance and gray in every form ----
    std::vector<uint16_t> u16(kN);
    std::vector<float> f32(kN), dist(kN), gray(kN);
    EXPECT_EQ(zelox_frame_get_dist_raw(dev, u16.data(), n, frame.data(), fs, &info), 0)
        << "the stub sensor has no raw distance image";
    ASSERT_EQ(zelox_frame_get_dist_u16(dev, u16.data(), n, frame.data(), fs, &info), n);
    for (size_t i = 0; i < kN; i++) ASSERT_EQ(u16[i], mm_of(i)) << i;
    ASSERT_EQ(zelox_frame_get_dist_f32(dev, dist.data(), n, frame.data(), fs, &info), n);
    ASSERT_EQ(zelox_frame_get_distance(dev, f32.data(), n, frame.data(), fs, nullptr), n); // the fetched frame
    for (size_t i = 0; i < kN; i++) {
        // The float distance is checked against the rounded millimetres divided by 1000, so it
        // must share the u16 getter's rounding.
        ASSERT_NEAR(dist[i], mm_of(i) / 1000.0, 1e-6) << i;
        ASSERT_EQ(f32[i], dist[i]);
    }
    ASSERT_EQ(zelox_frame_get_gray_u16(dev, u16.data(), n, frame.data(), fs, &info), n);
    ASSERT_EQ(zelox_frame_get_gray_f32(dev, gray.data(), n, frame.data(), fs, &info), n);
    ASSERT_EQ(zelox_frame_get_gray(dev, f32.data(), n, frame.data(), fs, &info), n);
    for (size_t i = 0; i < kN; i++) {
        ASSERT_EQ(u16[i], amp_of(i)) << i;
        ASSERT_EQ(gray[i], static_cast<float>(amp_of(i))) << i;
        ASSERT_EQ(f32[i], gray[i]);
    }
    // A capacity one short of the pixel count is refused with 0 rather than a partial image. A
    // frame length one byte short is refused the same way.
    EXPECT_EQ(zelox_frame_get_gray_u16(dev, u16.data(), n - 1, frame.data(), fs, &info), 0);
    EXPECT_EQ(zelox_frame_get_dist_f32(dev, f32.data(), n, frame.data(), fs - 1, &info), 0);

    // ---- frame files ----
    int fd = open_file("raw.bin");
    const std::vector<uint16_t> raw16 = as_u16(frame);
    // The 153600 words are described as 320 x 240 with 2 planes, and the name "ti" is stored; all
    // of these are checked after loading.
    ASSERT_TRUE(zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, raw16.data(), static_cast<int>(raw16.size()),
                                     static_cast<int>(kW), static_cast<int>(kH), 2, "ti"));
    zelox_file_close(fd);
    fd = open_file("dist.bin");
    ASSERT_TRUE(zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_FLOAT32, dist.data(), n, kW, kH));
    zelox_file_close(fd);
    fd = open_file("gray.bin");
    ASSERT_TRUE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, gray.data(), n, kW, kH));
    zelox_file_close(fd);
    // ... and loaded back
    std::vector<uint16_t> raw_back(raw16.size());
    std::vector<float> back(kN);
    int w = 0, h = 0, planes = 0;
    char name[40] = {0};
    fd = open_file("raw.bin", "rb");
    // The load returns the word count and fills width, height, planes and name from what the save
    // wrote.
    ASSERT_EQ(zelox_frame_load_raw(fd, raw_back.data(), static_cast<int>(raw_back.size()), &w, &h, &planes, name,
                                   sizeof(name)),
              static_cast<int>(raw16.size()));
    zelox_file_close(fd);
    EXPECT_EQ(raw_back, raw16);
    EXPECT_EQ(w, static_cast<int>(kW));
    EXPECT_EQ(h, static_cast<int>(kH));
    EXPECT_EQ(planes, 2);
    EXPECT_STREQ(name, "ti");
    // The reloaded raw frame decodes to the same distances.
    std::vector<float> again(kN);
    // The reloaded words, read as bytes with the snapshot's info, must decode to identical
    // distances, so the save and load round trip loses nothing.
    ASSERT_EQ(
        zelox_frame_get_dist_f32(dev, again.data(), n, reinterpret_cast<const uint8_t *>(raw_back.data()), fs, &info),
        n);
    EXPECT_EQ(again, dist);
    fd = open_file("dist.bin", "rb");
    ASSERT_EQ(zelox_frame_load_distance(fd, back.data(), n, &w, &h), n);
    zelox_file_close(fd);
    EXPECT_EQ(back, dist);
    fd = open_file("gray.bin", "rb");
    ASSERT_EQ(zelox_frame_load_gray(fd, back.data(), n, &w, &h), n);
    zelox_file_close(fd);
    EXPECT_EQ(back, gray);

    // ---- point clouds ----
    zelox_len_param_t lens{};
    lens.cx = 160.0f;
    lens.cy = 120.0f;
    lens.fx = 250.0f;
    lens.fy = 250.0f;
    // Sized for four floats per point, the largest format, so one buffer serves all three clouds.
    std::vector<float> pts(kN * 4);
    EXPECT_EQ(zelox_frame_get_pcl(dev, pts.data(), n * 3, dist.data(), n, kW, kH, nullptr), 0)
        << "the stub driver has no lens parameters";
    // The same colour range and balance are passed to getters_check.py so it can recompute what
    // the clouds carry.
    const float cmin = 0.4f, cmax = 2.8f;
    const int16_t balance = 200;
    // Sets the global palette for the colour calls that follow. The RGB picture below passes no
    // configuration of its own.
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_JET));
    struct {
        const char *file;
        zelox_pcl_format_e fmt;
        int per_point;
    } clouds[] = {{"xyz_%s.ply", ZELOX_PCL_FORMAT_XYZ, 3},
                  {"xyzd_%s.ply", ZELOX_PCL_FORMAT_XYZD, 4},
                  {"xyzi_%s.ply", ZELOX_PCL_FORMAT_XYZI, 4}};
    // Each format fills pts and is then saved twice, as "a" and "b", with the boolean true only
    // for "b". The count is n x per_point floats, for example 76800 x 4 = 307200 for XYZD.
    for (auto &c : clouds) {
        int r = 0;
        if (c.fmt == ZELOX_PCL_FORMAT_XYZ)
            r = zelox_frame_get_pcl(dev, pts.data(), n * 3, dist.data(), n, kW, kH, &lens);
        else if (c.fmt == ZELOX_PCL_FORMAT_XYZD)
            r = zelox_frame_get_pcl_xyzd(dev, pts.data(), n * 4, dist.data(), n, kW, kH, true, cmin, cmax, &lens);
        else
            r = zelox_frame_get_pcl_xyzi(dev, pts.data(), n * 4, dist.data(), n, gray.data(), n, kW, kH, balance,
                                         &lens);
        ASSERT_EQ(r, n) << c.file;
        for (const char *form : {"a", "b"}) {
            char fname[32];
            snprintf(fname, sizeof(fname), c.file, form);
            fd = open_file(fname);
            ASSERT_TRUE(zelox_frame_save_ply(fd, pts.data(), n * c.per_point, c.fmt, form[0] == 'b')) << fname;
            zelox_file_close(fd);
        }
    }
    // The colour picture the coloured cloud must carry, channel for channel.
    std::vector<uint8_t> rgb(kN * 3);
    // Reference colours for the coloured cloud, written raw as rgb.bin so the reader can compare
    // them channel for channel.
    ASSERT_EQ(zelox_cmap_dist_f32_to_RGB(rgb.data(), n * 3, dist.data(), n, ZELOX_CMAP_OUTFMT_RGB, cmin, cmax, nullptr),
              n);
    fd = open_file("rgb.bin");
    ASSERT_EQ(write(fd, rgb.data(), rgb.size()), static_cast<ssize_t>(rgb.size()));
    zelox_file_close(fd);

    // Arguments are the directory, the same cx, cy, fx and fy as the lens above, then cmin, cmax
    // and balance. std::to_string prints floats with six decimals, for example "0.400000".
    const std::string cmd = std::string(ZELOX_TEST_PY3) + " " + ZELOX_TEST_SRC_DIR + "/tests/sim/getters_check.py " +
                            dir + " 160 120 250 250 " + std::to_string(cmin) + " " + std::to_string(cmax) + " " +
                            std::to_string(balance);
    const int rc = std::system(cmd.c_str());
    ASSERT_NE(rc, -1);
    // std::system returns a wait status, and only a normal exit is decoded; anything else becomes
    // -1 and fails the check. Exit code 77 from the script skips the test.
    const int st = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (st == 77) GTEST_SKIP() << "NumPy or matplotlib not available";
    EXPECT_EQ(st, 0) << "the independent reader found mismatches (see output); files kept in " << dir;
}

TEST_F(SimGetters, PicturesOfAFetchedFrame) {
    const int n = static_cast<int>(kN), fs = static_cast<int>(kFs);
    std::vector<uint16_t> mm(kN), amp(kN);
    ASSERT_EQ(zelox_frame_get_dist_u16(dev, mm.data(), n, frame.data(), fs, &info), n);
    ASSERT_EQ(zelox_frame_get_gray_u16(dev, amp.data(), n, frame.data(), fs, &info), n);
    // Every layout carries the channels of the RGB picture.
    std::vector<uint8_t> rgb(kN * 3), out(kN * 4);
    // The palette is passed per call, so TERRAIN applies to these conversions only; the palette
    // check at the end depends on this.
    zelox_cmap_cfg_t cfg{ZELOX_CMAP_TERRAIN, 0};
    // Reference picture in plain RGB, three bytes per pixel, for depths 300 to 2900.
    ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(rgb.data(), n * 3, mm.data(), n, ZELOX_CMAP_OUTFMT_RGB, 300, 2900, &cfg), n);
    const char *layouts[] = {"RGB", "RGBA", "BGR", "BGRA", "RGB_", "BGR_", "ARGB", "ABGR"};
    // The loop index is cast to the output-format enum, so the table must list layouts in the
    // enum's order. A layout's letter count is its bytes per pixel. R, G and B must copy the
    // reference channel, A must be 0xFF and '_' padding 0x00.
    for (int fmt = 0; fmt < 8; fmt++) {
        const size_t bpp = strlen(layouts[fmt]);
        ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(out.data(), n * 4, mm.data(), n, static_cast<zelox_cmap_outfmt_e>(fmt),
                                             300, 2900, &cfg),
                  n);
        // Only every 97th pixel is compared, to keep the eight layouts quick.
        for (size_t i = 0; i < kN; i += 97) {
            for (size_t b = 0; b < bpp; b++) {
                const char ch = layouts[fmt][b];
                const uint8_t want = ch == 'R'   ? rgb[i * 3]
                                     : ch == 'G' ? rgb[i * 3 + 1]
                                     : ch == 'B' ? rgb[i * 3 + 2]
                                     : ch == 'A' ? 0xFF
                                                 : 0x00;
                ASSERT_EQ(out[i * bpp + b], want) << layouts[fmt] << " pixel " << i;
            }
        }
    }
    EXPECT_EQ(zelox_cmap_palette_get(), ZELOX_CMAP_EPC) << "the configuration's palette was for its calls only";
    // IR picture: the gray image's mean sets the scale.
    std::vector<uint8_t> ir(kN);
    ASSERT_EQ(zelox_cmap_gray_u16_to_IR(ir.data(), n, amp.data(), n, 0), n);
    uint64_t sum = 0;
    for (uint16_t a : amp) sum += a;
    const float mean = static_cast<float>(sum) / static_cast<float>(kN);
    // Expected IR value is amplitude x 128 / (mean amplitude + 640), truncated and clamped to 255.
    // For example, with a divisor of 2687, an amplitude of 4095 gives 524160 / 2687 = 195.
    const int64_t divisor = static_cast<int64_t>(static_cast<double>(mean) + 640.0);
    for (size_t i = 0; i < kN; i += 31) {
        const int64_t q = static_cast<int64_t>(amp[i]) * 128 / divisor;
        ASSERT_EQ(ir[i], q > 255 ? 255 : q) << i;
    }
}

TEST_F(SimGetters, LensCorrectionOfAFetchedFrame) {
    const int n = static_cast<int>(kN), fs = static_cast<int>(kFs);
    std::vector<float> dist(kN), gray(kN), out(kN);
    ASSERT_EQ(zelox_frame_get_dist_f32(dev, dist.data(), n, frame.data(), fs, &info), n);
    ASSERT_EQ(zelox_frame_get_gray_f32(dev, gray.data(), n, frame.data(), fs, &info), n);
    zelox_len_param_t lens{};
    lens.cx = 160.0f;
    lens.cy = 120.0f;
    lens.fx = 250.0f;
    lens.fy = 250.0f;
    // Undistortion is on after open, but the stub driver built no lens map:
    // the calls report that they could not undistort.
    ASSERT_NE(zelox_lens_calib_config_get(dev), nullptr);
    ASSERT_EQ(zelox_lens_calib_config_get(dev)->en_2d_calib, 1);
    EXPECT_FALSE(zelox_lens_calib_apply_dist_f32(dev, out.data(), n, dist.data(), n, &info, &lens));
    EXPECT_FALSE(zelox_lens_calib_apply_gray_f32(dev, out.data(), n, gray.data(), n, &info, nullptr));
    // With a map of the frame size the images are undistorted.
    zq_calib_len_param_t lp{};
    lp.cx = 158.5;
    lp.cy = 121.0;
    lp.fx = 210.0;
    lp.fy = 208.0;
    lp.dcoef[0] = -0.25;
    lp.dcoef[1] = 0.08;
    lp.n_dcoef = 2;
    lp.width = kW;
    lp.height = kH;
    zq_calib_len_map_t *map = zq_priv_get_len_calib_handle(dev);
    ASSERT_EQ(zq_calib_len_init_map(map, &lp), n);
    // With 2-D correction the output is a pure remap: pixel i takes source pixel map->map[i] with
    // its value unchanged, or 0 where the map has no source.
    ASSERT_TRUE(zelox_lens_calib_apply_gray_f32(dev, out.data(), n, gray.data(), n, &info, nullptr));
    for (size_t i = 0; i < kN; i++) {
        const uint32_t j = map->map[i];
        ASSERT_EQ(out[i], j == ZQ_CALIB_LEN_NO_SRC ? 0.0f : gray[j]) << i;
    }
    zelox_lens_calib_cfg_t cfg{1, 0, 1}; // distances are taken as Z
    zelox_lens_calib_config_set(dev, &cfg);
    // With distances taken as Z, the distance image is remapped in the same way, with values
    // untouched.
    ASSERT_TRUE(zelox_lens_calib_apply_dist_f32(dev, out.data(), n, dist.data(), n, &info, &lens));
    for (size_t i = 0; i < kN; i++) {
        const uint32_t j = map->map[i];
        ASSERT_EQ(out[i], j == ZQ_CALIB_LEN_NO_SRC ? 0.0f : dist[j]) << i;
    }
    std::vector<uint16_t> mm(kN), mm_out(kN);
    ASSERT_EQ(zelox_frame_get_dist_u16(dev, mm.data(), n, frame.data(), fs, &info), n);
    // With 2-D correction off, the u16 call still succeeds.
    cfg.en_2d_calib = 0;
    zelox_lens_calib_config_set(dev, &cfg);
    ASSERT_TRUE(zelox_lens_calib_apply_dist_u16(dev, mm_out.data(), n, mm.data(), n, &info, &lens));
    for (size_t i = 0; i < kN; i++) ASSERT_NEAR(mm_out[i], mm[i], 1.0) << i; // Z through float metres
    // A frame description of another size than the map is refused.
    cfg.en_2d_calib = 1;
    zelox_lens_calib_config_set(dev, &cfg);
    // A copy of the snapshot's description with half the width, which no longer matches the 320 x
    // 240 map.
    zelox_frame_info_t half = info;
    half.width = kW / 2;
    EXPECT_FALSE(zelox_lens_calib_apply_gray_f32(dev, out.data(), n, gray.data(), n, &half, nullptr));
}

TEST_F(SimGetters, RawSubFramesOfAFetchedFrame) {
    // The fetched bytes described as a four-sub-frame frame of 192 x 100
    // with 588 metadata bytes per sub-frame.
    zelox_frame_info_t fi = info;
    fi.frame_format = FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4;
    fi.width = 192;
    fi.height = 100;
    fi.meta_size = 588;
    // One sub-frame is 588 metadata bytes followed by 192 x 100 two-byte samples, 38988 bytes in
    // all. Four of them take 155952 of the 307200 fetched bytes.
    const size_t sub = 588 + 2 * 192 * 100;
    // Output is a 4-byte header, then four planes of 192 x 103 int16 values (100 pixel rows plus 3
    // metadata rows): 4 + 8 x 103 x 192 = 158212 bytes.
    const uint32_t size = 4 + 8 * (100 + 3) * 192;
    std::vector<uint8_t> out(size);
    ASSERT_EQ(zelox_get_raw_frames_ex(dev, out.data(), size, frame.data(), static_cast<int>(kFs), &fi),
              static_cast<int>(size));
    uint16_t hdr[2];
    memcpy(hdr, out.data(), 4);
    EXPECT_EQ(hdr[0], 192);
    // The header holds the width, then the stacked row count, 4 x 103 = 412.
    EXPECT_EQ(hdr[1], 4 * 100 + 12);
    for (size_t k = 0; k < 4; k++) {
        const uint8_t *pix = frame.data() + k * sub + 588;
        const uint8_t *plane = out.data() + 4 + k * 2 * 192 * 103;
        for (size_t i = 0; i < 192 * 100; i += 7) {
            // Each sample is big-endian, and bits 4..14 form an 11-bit two's-complement value. For
            // example, bytes 0xFF 0xF0 give 0x7FF, which becomes -1.
            const unsigned x = static_cast<unsigned>(pix[2 * i] << 8 | pix[2 * i + 1]);
            int v = (x >> 4) & 0x7FF;
            v = v >= 1024 ? v - 2048 : v;
            int16_t got;
            memcpy(&got, plane + 2 * i, 2);
            ASSERT_EQ(got, v) << k << ":" << i;
        }
        // Metadata row r, sample s: byte s of chunk r.
        const uint8_t *meta = frame.data() + k * sub;
        // The 588 metadata bytes are three 196-byte chunks. Each metadata row takes 192 bytes of
        // one chunk, after its first 4, widened to 16 bits.
        for (size_t r = 0; r < 3; r++) {
            for (size_t s = 0; s < 192; s += 11) {
                uint16_t got;
                memcpy(&got, plane + 2 * (192 * 100 + r * 192 + s), 2);
                ASSERT_EQ(got, meta[r * 196 + 4 + s]);
            }
        }
    }
    // An output one byte short, or an input shorter than the four sub-frames (4 x 38988 bytes), is
    // refused with 0.
    EXPECT_EQ(zelox_get_raw_frames_ex(dev, out.data(), size - 1, frame.data(), static_cast<int>(kFs), &fi), 0);
    EXPECT_EQ(zelox_get_raw_frames_ex(dev, out.data(), size, frame.data(), static_cast<int>(4 * sub - 1), &fi), 0);
}
