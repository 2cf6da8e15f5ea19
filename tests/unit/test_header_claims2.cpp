// What the header's comments promise for the frame getters, point clouds,
// colour maps, lens correction, frame files, transfers, image algorithms,
// fits and calibration files, checked where it needs no camera: the result
// of each function on NULL and bad arguments, and a few rules the comments
// state in words.
#include "zelox.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Claim {
    const char *what;
    std::function<long long()> call;
    long long want;
};

void check(const std::vector<Claim> &claims) {
    for (const Claim &c : claims) EXPECT_EQ(c.call(), c.want) << c.what;
}

} // namespace

// Both a NULL device and a zeroed, never-opened device go through the same list of claims. Every
// claim is run a second time for the second device.
TEST(HeaderClaims2, ClosedDeviceResults) {
    // Gathers the library's log output under this prefix. The silent wrapper and the z_mode 3
    // claim measure its length before and after a call.
    zqtest::LogCapture quiet("zq_claims2_");
    // The point clouds and lens corrections refuse a NULL or closed device without a log line (at trace
    // level): a call that logs answers -1000, a value no row expects.
    const auto silent = [&quiet](std::function<long long()> call) {
        // Wraps a call so that any new log text turns its result into -1000. A refusal that logs
        // then fails the comparison even when its return value is right.
        return [&quiet, call]() -> long long {
            const size_t before = quiet.text().size();
            const long long r = call();
            // The length comparison works because the captured text only grows; a result of -1000
            // means at least one byte was logged during the call.
            return quiet.text().size() == before ? r : -1000;
        };
    };
    // Zero-initialised and never opened, so it stands for a closed device; the loop also passes
    // its address after the NULL pass.
    zelox_dev_t closed{};
    // A 2 x 2 frame of 8 bytes that matches src. The size arguments are therefore consistent, and
    // only the device can be the reason for a refusal.
    zelox_frame_info_t fi{};
    fi.width = 2;
    fi.height = 2;
    fi.frame_size = 8;
    uint8_t src[8] = {};
    uint16_t u[16] = {};
    float f[16] = {};
    uint8_t b[64] = {};
    std::vector<Claim> claims;
    // The claims are only recorded here and are run later by check. Each lambda therefore copies d
    // with [=], so it keeps the device of its own iteration rather than the last one.
    for (zelox_dev_t *d : {static_cast<zelox_dev_t *>(nullptr), &closed}) {
        // Appends one claim; the label, the deferred call and the expected value are stored
        // unchanged.
        auto c = [&](const char *what, std::function<long long()> call, long long want) {
            claims.push_back({what, std::move(call), want});
        };
        c(
            "get_dist_raw: -1", [=, &u, &src, &fi] { return zelox_frame_get_dist_raw(d, u, 16, src, 8, &fi); }, -1);
        c(
            "get_dist_u16: -1", [=, &u, &src, &fi] { return zelox_frame_get_dist_u16(d, u, 16, src, 8, &fi); }, -1);
        c(
            "get_dist_f32: -1", [=, &f, &src, &fi] { return zelox_frame_get_dist_f32(d, f, 16, src, 8, &fi); }, -1);
        c(
            "get_distance: -1", [=, &f, &src, &fi] { return zelox_frame_get_distance(d, f, 16, src, 8, &fi); }, -1);
        c(
            "get_gray_u16: -1", [=, &u, &src, &fi] { return zelox_frame_get_gray_u16(d, u, 16, src, 8, &fi); }, -1);
        c(
            "get_gray_f32: -1", [=, &f, &src, &fi] { return zelox_frame_get_gray_f32(d, f, 16, src, 8, &fi); }, -1);
        c(
            "get_gray: -1", [=, &f, &src, &fi] { return zelox_frame_get_gray(d, f, 16, src, 8, &fi); }, -1);
        // pts goes out of scope at the end of each iteration, before check runs. The point-cloud
        // lambdas therefore copy it (and f) with [=] and are mutable so they can write into their
        // own copies.
        float pts[64] = {};
        c("get_pcl: 0, no log line",
          silent([=]() mutable { return zelox_frame_get_pcl(d, pts, 64, f, 4, 2, 2, nullptr); }), 0);
        c("get_pcl_xyzd: 0, no log line",
          silent([=]() mutable { return zelox_frame_get_pcl_xyzd(d, pts, 64, f, 4, 2, 2, true, 0, 1, nullptr); }), 0);
        c("get_pcl_xyzi: 0, no log line",
          silent([=]() mutable { return zelox_frame_get_pcl_xyzi(d, pts, 64, f, 4, f, 4, 2, 2, 0, nullptr); }), 0);
        c("lens dist_f32: false, no log line",
          silent([=, &f, &fi] { return zelox_lens_calib_apply_dist_f32(d, f, 16, f, 16, &fi, nullptr); }), 0);
        c("lens dist_u16: false, no log line",
          silent([=, &u, &fi] { return zelox_lens_calib_apply_dist_u16(d, u, 16, u, 16, &fi, nullptr); }), 0);
        c("lens gray_f32: false, no log line",
          silent([=, &f, &fi] { return zelox_lens_calib_apply_gray_f32(d, f, 16, f, 16, &fi, nullptr); }), 0);
        c("lens gray_u16: false, no log line",
          silent([=, &u, &fi] { return zelox_lens_calib_apply_gray_u16(d, u, 16, u, 16, &fi, nullptr); }), 0);
        c("lens general: false, no log line",
          silent([=, &u, &fi] { return zelox_lens_calib_apply(d, u, 16, u, 16, false, 1, &fi, nullptr); }), 0);
        // Unlike the other lens calls, z_mode 3 must produce a log line whatever the device is. A
        // silent refusal here yields -1000 and fails.
        c(
            "lens general, z_mode 3: false, logged before the device is looked at",
            [=, &u, &fi, &quiet] {
                const size_t before = quiet.text().size();
                const bool r = zelox_lens_calib_apply(d, u, 16, u, 16, false, 3, &fi, nullptr);
                // Only a result that comes with new log text is passed through; this is the
                // inverse of the silent wrapper.
                return quiet.text().size() > before ? static_cast<long long>(r) : -1000;
            },
            0);
        c(
            "raw_frames_ex: -1", [=, &b, &src, &fi] { return zelox_get_raw_frames_ex(d, b, 64, src, 8, &fi); }, -1);
        c(
            "data_download: -1", [=] { return zelox_data_download(d, "/nonexistent", 2, 1, 0); }, -1);
        c(
            "firmware_upgrade: -1", [=] { return zelox_firmware_upgrade(d, 0, 1, "/nonexistent"); }, -1);
        c(
            "data_upload: -1", [=] { return zelox_data_upload(d, 2, "/nonexistent"); }, -1);
        c(
            "param_load_from_dev: false", [=] { return zelox_param_load_from_dev(d); }, 0);
        c(
            "pk_and_download: false", [=] { return zelox_calib_bin_data_pk_and_download_ex(d, 0, 0, "/nonexistent"); },
            0);
    }
    // Runs all claims in order, the NULL-device ones first, each with the device pointer copied
    // when its lambda was built.
    check(claims);
}

// Each claim passes one NULL, out-of-range or unbuilt argument, with the other arguments valid
// where possible, so that argument alone decides the result.
TEST(HeaderClaims2, NullAndBadArgumentResults) {
    zqtest::LogCapture quiet("zq_claims2_");
    // A scratch directory that holds the frame file for the PLY claims and provides a missing path
    // and a directory for the transfer and lens-file claims.
    zqtest::TmpDir dir("zq_claims2_");
    const std::string file = (dir / "f.bin").string();
    // The save_ply claims write through this descriptor; later the file is checked to be still
    // empty.
    const int wfd = zelox_file_open(file.c_str(), "wb");
    ASSERT_GE(wfd, 0);
    uint16_t u[64] = {};
    uint32_t u32[64] = {};
    float f[64] = {};
    uint8_t b[256] = {};
    // Zeroed and then set up with 16, so the set_range, set_palette and u16_to_rgb claims have a
    // real map to work on.
    zq_cmap_t cm;
    memset(&cm, 0, sizeof(cm));
    zq_cmap_init(&cm, 16);
    // A zeroed low-level device that was never connected. The bin_data claims expect refusals that
    // come before any traffic, such as the missing image file for an erase.
    zelox_ll_dev_t ll;
    memset(&ll, 0, sizeof(ll));
    // Left zeroed with no init, so zq_bpf2d_iir must answer -1 for an unbuilt state.
    zq_bpf2d_iir_t bpf;
    memset(&bpf, 0, sizeof(bpf));
    // Zeroed with no successful init_map, which is the unbuilt map the undistort_u16 claim expects
    // to be refused with 0.
    zq_calib_len_map_t map;
    memset(&map, 0, sizeof(map));
    const float lens[4] = {1, 1, 100, 100};
    // Differs from lens only in its third entry, which is zero; the claim labelled fx 0 expects
    // -22 for it.
    const float no_focal[4] = {1, 1, 0, 100};
    // Produces an enum value of 8, which is not one of the listed output formats, by copying the
    // int's 4 bytes. This lets the format check be exercised without a named constant.
    const auto outfmt = [](int v) {
        zelox_cmap_outfmt_e e;
        memcpy(&e, &v, 4);
        return e;
    };
    // Worked values from the list below. RGBA takes 4 bytes a pixel, so a dst_len of 13 holds 13 /
    // 4 = 3 pixels; with src_len 9, min(9, 3) = 3. set_range reversed (40, 10) gives a width of 40
    // - 10 = 30, and equal bounds give 1. A bins value of 2^20 + 1 is one past the accepted range
    // and gives -22.
    const std::vector<Claim> claims = {
        // Colour pictures and IR.
        {"palette_set 64: false", [] { return zelox_cmap_palette_set(static_cast<zelox_cmap_palette_e>(64)); }, 0},
        {"dist_u16_to_RGB NULL dst: -22",
         [&] { return zelox_cmap_dist_u16_to_RGB(nullptr, 12, u, 4, ZELOX_CMAP_OUTFMT_RGB, 0, 9, nullptr); }, -22},
        {"dist_u16_to_RGB format 8: -22",
         [&] { return zelox_cmap_dist_u16_to_RGB(b, 12, u, 4, outfmt(8), 0, 9, nullptr); }, -22},
        {"dist_u16_to_RGB pixels = min(src_len, dst_len / bytes)",
         [&] { return zelox_cmap_dist_u16_to_RGB(b, 13, u, 9, ZELOX_CMAP_OUTFMT_RGBA, 0, 9, nullptr); }, 3},
        {"dist_f32_to_RGB NULL src: -22",
         [&] { return zelox_cmap_dist_f32_to_RGB(b, 12, nullptr, 4, ZELOX_CMAP_OUTFMT_RGB, 0, 9, nullptr); }, -22},
        {"dist_f32_to_RGB dst_len 0: 0",
         [&] { return zelox_cmap_dist_f32_to_RGB(b, 0, f, 4, ZELOX_CMAP_OUTFMT_RGB, 0, 9, nullptr); }, 0},
        {"gray_u16_to_IR NULL: -22", [&] { return zelox_cmap_gray_u16_to_IR(nullptr, 4, u, 4, 0); }, -22},
        {"gray_u16_to_IR short dst: 0", [&] { return zelox_cmap_gray_u16_to_IR(b, 3, u, 4, 0); }, 0},
        {"gray_f32_to_IR NULL: -22", [&] { return zelox_cmap_gray_f32_to_IR(b, 4, nullptr, 4, 0); }, -22},
        {"gray_f32_to_IR src_len 0: 0", [&] { return zelox_cmap_gray_f32_to_IR(b, 4, f, 0, 0); }, 0},
        // Frame files.
        {"file_open NULL path: -1", [] { return zelox_file_open(nullptr, "rb"); }, -1},
        {"file_open NULL mode: -1", [&] { return zelox_file_open(file.c_str(), nullptr); }, -1},
        {"file_open empty mode: -1", [&] { return zelox_file_open(file.c_str(), ""); }, -1},
        {"file_open mode q: -1", [&] { return zelox_file_open(file.c_str(), "q"); }, -1},
        {"save_raw fd -1: false", [&] { return zelox_frame_save_raw(-1, ZELOX_FRAME_SAVE_UINT16, u, 4, 2, 2, 1, ""); },
         0},
        {"load_raw fd -1: 0", [&] { return zelox_frame_load_raw(-1, u, 4, nullptr, nullptr, nullptr, nullptr, 0); }, 0},
        {"load_distance NULL: 0", [&] { return zelox_frame_load_distance(0, nullptr, 4, nullptr, nullptr); }, 0},
        {"load_gray capacity 0: 0", [&] { return zelox_frame_load_gray(0, f, 0, nullptr, nullptr); }, 0},
        {"save_ply NULL: false", [&] { return zelox_frame_save_ply(wfd, nullptr, 3, ZELOX_PCL_FORMAT_XYZ, false); }, 0},
        {"save_ply format 3: false",
         [&] { return zelox_frame_save_ply(wfd, f, 4, static_cast<zelox_pcl_format_e>(3), false); }, 0},
        {"save_ply XYZ of 4 floats: false", [&] { return zelox_frame_save_ply(wfd, f, 4, ZELOX_PCL_FORMAT_XYZ, true); },
         0},
        // Transfers: NULL is refused, there is no default file name; the
        // image file is read before the camera is asked anything, also for
        // an erase.
        {"bin_data_write NULL ll: -1", [&] { return zelox_bin_data_write(nullptr, 2, 1, 0, file.c_str()); }, -1},
        {"bin_data_write NULL path: -1", [&] { return zelox_bin_data_write(&ll, 2, 1, 0, nullptr); }, -1},
        {"bin_data_write erase without file: -1",
         [&] { return zelox_bin_data_write(&ll, 0xFF, 1, 0, (dir / "none").c_str()); }, -1},
        {"bin_data_read NULL path: -1", [&] { return zelox_bin_data_read(&ll, 2, nullptr); }, -1},
        {"bin_data_read NULL ll: -1", [&] { return zelox_bin_data_read(nullptr, 2, file.c_str()); }, -1},
        // Bilateral filter.
        {"bpf init NULL: 0", [] { return zq_bpf2d_iir_init(nullptr, 4, 4, 0.1f, 0.1f, 0, 100); }, 0},
        {"bpf init w 0: 0", [&] { return zq_bpf2d_iir_init(&bpf, 0, 4, 0.1f, 0.1f, 0, 100); }, 0},
        {"bpf init w 40961: 0", [&] { return zq_bpf2d_iir_init(&bpf, 40961, 4, 0.1f, 0.1f, 0, 100); }, 0},
        {"bpf init sigma_range 0: 0", [&] { return zq_bpf2d_iir_init(&bpf, 4, 4, 0.1f, 0.0f, 0, 100); }, 0},
        {"bpf init sigma_spatial -1: 0", [&] { return zq_bpf2d_iir_init(&bpf, 4, 4, -1.0f, 0.1f, 0, 100); }, 0},
        {"bpf unbuilt state: -1", [&] { return zq_bpf2d_iir(&bpf, u, u, 4, 4); }, -1},
        {"bpf NULL: -1", [&] { return zq_bpf2d_iir(nullptr, u, u, 4, 4); }, -1},
        // The 3 x 3 and 5 x 5 filters: w or h below 2, NULL.
        {"flypix_k3 w 1: -1", [&] { return zq_flypix_u16_k3(u, u + 8, 1, 4, 8); }, -1},
        {"flypix_k3 NULL: -1", [&] { return zq_flypix_u16_k3(nullptr, u, 2, 2, 8); }, -1},
        {"fhole_k3 h 1: -1", [&] { return zq_fhole_u16_k3(u, u + 8, 4, 1, 0); }, -1},
        {"fhole_k5 NULL: -1", [&] { return zq_fhole_u16_k5(u, nullptr, 2, 2, 1); }, -1},
        {"median_k3 w 1: -1", [&] { return zq_median2d_u16_k3(u, u + 8, 1, 2); }, -1},
        {"median_k5 NULL: -1", [&] { return zq_median2d_u16_k5(nullptr, u, 2, 2); }, -1},
        {"gauss_k3 h 1: -1", [&] { return zq_gauss2d_u16_k3(u, u + 8, 2, 1); }, -1},
        {"box_u16 NULL: -1", [&] { return zq_box2d_u16_k3(u, nullptr, 2, 2); }, -1},
        {"box_u32 w 1: -1", [&] { return zq_box2d_u32_k3(u32, u32 + 8, 1, 2); }, -1},
        // Colour-map objects.
        {"set_range NULL: 0", [] { return static_cast<long long>(zq_cmap_set_range(nullptr, 0, 1)); }, 0},
        {"set_range equal bounds: 1", [&] { return static_cast<long long>(zq_cmap_set_range(&cm, 5, 5)); }, 1},
        {"set_range reversed: width", [&] { return static_cast<long long>(zq_cmap_set_range(&cm, 40, 10)); }, 30},
        {"set_palette NULL: 0", [] { return zq_cmap_set_palette(nullptr, 0); }, 0},
        {"set_palette 64: 0", [&] { return zq_cmap_set_palette(&cm, 64); }, 0},
        {"get_palette NULL: 0", [] { return zq_cmap_get_palette(nullptr); }, 0},
        {"u16_to_rgb NULL map: -22", [&] { return zq_cmap_u16_to_rgb(nullptr, u, 4, b, b + 1, b + 2, 3, 0, 9, 0); },
         -22},
        {"u16_to_rgb step 0: -22", [&] { return zq_cmap_u16_to_rgb(&cm, u, 4, b, b + 1, b + 2, 0, 0, 9, 0); }, -22},
        {"f32_to_rgb NULL g: -22", [&] { return zq_cmap_f32_to_rgb(&cm, f, 4, b, nullptr, b + 2, 3, 0, 9, 0); }, -22},
        {"histeq_u16 bins 0: -22", [&] { return zq_cmap_histeq_u16(u, u, 4, 0, 9, 0, 0); }, -22},
        {"histeq_f32 bins 2^20 + 1: -22", [&] { return zq_cmap_histeq_f32(f, f, 4, 0, 9, (1 << 20) + 1, 0); }, -22},
        {"get_color marker with NULL map", [] { return zq_cmap_get_color(nullptr, 65500); }, 0xFF0EA9},
        {"get_color NULL map: 0", [] { return zq_cmap_get_color(nullptr, 5); }, 0},
        // Lens maps and point clouds.
        {"init_map NULL map: 0",
         [] {
             // A zeroed parameter set; only the NULL map should decide the result here.
             zq_calib_len_param_t p{};
             return zq_calib_len_init_map(nullptr, &p);
         },
         0},
        {"init_map NULL lens: 0", [&] { return zq_calib_len_init_map(&map, nullptr); }, 0},
        {"init_map no size: 0",
         [&] {
             // Only the focal lengths are set and every size field stays zero, so the refusal
             // tests the missing image size and not the lens.
             zq_calib_len_param_t p{};
             p.fx = p.fy = 100;
             return zq_calib_len_init_map(&map, &p);
         },
         0},
        {"undistort_u16 unbuilt map: 0", [&] { return zq_calib_len_undistort_u16(&map, u, 4, u, 2, 2, 0); }, 0},
        {"undistort_f32 NULL map: 0", [&] { return zq_calib_len_undistort_f32(nullptr, f, 4, f, 2, 2, 0); }, 0},
        {"pcl_f32 NULL out: -22", [&] { return zq_pcl_get_xyzd_f32(nullptr, f, nullptr, 2, 2, lens, nullptr, 0, 0); },
         -22},
        {"pcl_u16 fx 0: -22", [&] { return zq_pcl_get_xyzd_u16(f, u, nullptr, 2, 2, no_focal, nullptr, 0, 0); }, -22},
        {"pcl_f32 w 0: 0", [&] { return zq_pcl_get_xyzd_f32(f, f, nullptr, 0, 2, lens, nullptr, 0, 0); }, 0},
        // Statistics.
        {"maha NULL x: -22", [&] { return zq_mach_maha_dist_vec2avg_f32(nullptr, f, 4, 1, f); }, -22},
        {"maha n 1: -22", [&] { return zq_mach_maha_dist_vec2avg_f32(f, f, 1, 1, f + 8); }, -22},
        {"median_i16 NULL: 0", [] { return zq_math_get_median_i16(nullptr, 3); }, 0},
        // Calibration and lens files.
        {"param_open_file NULL record: false", [&] { return zelox_param_open_file(nullptr, file.c_str()); }, 0},
        {"param_open_file NULL path: false",
         [] {
             // pf is not filled in; the claim expects the NULL path to be refused before the
             // record is used.
             zelox_param_file_t pf;
             return zelox_param_open_file(&pf, nullptr);
         },
         0},
        {"len_load_2d_file NULL out: false", [&] { return zelox_param_len_load_2d_file(nullptr, file.c_str()); }, 0},
        {"len_load_bin_fp NULL: NULL", [] { return zelox_param_len_load_bin_fp(nullptr) != nullptr; }, 0},
        {"len_load_bin_file NULL: NULL", [] { return zelox_param_len_load_bin_file(nullptr) != nullptr; }, 0},
        {"len_load_bin_file directory: NULL",
         [&] { return zelox_param_len_load_bin_file(dir.path().c_str()) != nullptr; }, 0},
    };
    // The claims run in list order. State set by an earlier claim, such as the palette of cm or
    // the range set twice, carries over to the later ones.
    check(claims);
    // All three save_ply calls through wfd are expected to fail. A refused PLY write must
    // therefore leave no header or partial data in the file.
    EXPECT_TRUE(zqtest::slurp(file).empty()) << "refused PLY writes leave the file empty";
    zelox_file_close(wfd);
    // Releases what zq_cmap_init(&cm, 16) set up, after every claim that uses cm has run.
    zq_cmap_uninit(&cm);
}

// The saves accept and refuse what their comments list: gray only as U16 or
// U8; a raw name of at most 32 characters (NULL: empty), never cut.
TEST(HeaderClaims2, FrameSaveFormatsAndNames) {
    zqtest::LogCapture quiet("zq_claims2_");
    zqtest::TmpDir dir("zq_claims2_");
    const float g[4] = {1, 2, 3, 4};
    const uint16_t r[4] = {1, 2, 3, 4};
    // A name of exactly 32 characters sits at the stated limit and n33 is one past it. The
    // 32-character name is saved and must also load back uncut.
    const std::string n32(32, 'n');
    const std::string n33(33, 'n');
    struct Case {
        const char *what;
        std::function<bool(int)> save;
        bool want;
    } cases[] = {
        {"gray FLOAT32", [&](int fd) { return zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_FLOAT32, g, 4, 2, 2); },
         false},
        {"gray UINT32", [&](int fd) { return zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT32, g, 4, 2, 2); }, false},
        {"gray UINT16", [&](int fd) { return zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, g, 4, 2, 2); }, true},
        {"gray UINT8", [&](int fd) { return zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT8, g, 4, 2, 2); }, true},
        {"distance UINT8", [&](int fd) { return zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_UINT8, g, 4, 2, 2); },
         false},
        {"distance shorter than a frame",
         [&](int fd) { return zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_FLOAT32, g, 3, 2, 2); }, false},
        {"raw name NULL",
         [&](int fd) { return zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, r, 4, 2, 2, 1, nullptr); }, true},
        {"raw name of 32",
         [&](int fd) { return zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT32, r, 4, 2, 2, 1, n32.c_str()); }, true},
        {"raw name of 33",
         [&](int fd) { return zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, r, 4, 2, 2, 1, n33.c_str()); }, false},
        {"raw 65 images",
         [&](int fd) {
             // Sixty-five 1 x 1 images, a count the test expects to be refused; the rest of the
             // call is valid.
             std::vector<uint16_t> big(65, 0);
             return zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, big.data(), 65, 1, 1, 65, "a");
         },
         false},
    };
    // Numbers the output files c0, c1 and so on in case order. File c7 is therefore the raw save
    // with the 32-character name, which is loaded back below.
    int i = 0;
    for (const Case &c : cases) {
        const std::string p = (dir / ("c" + std::to_string(i++))).string();
        const int fd = zelox_file_open(p.c_str(), "wb");
        ASSERT_GE(fd, 0);
        // The file is closed even after a failed save, so its size on disk reflects everything the
        // save wrote.
        EXPECT_EQ(c.save(fd), c.want) << c.what;
        EXPECT_EQ(zelox_file_close(fd), 0);
        if (!c.want) {
            // Only refused cases are checked for an empty file; an accepted save's contents are
            // not compared here.
            EXPECT_TRUE(zqtest::slurp(p).empty()) << c.what << ": a refused save writes nothing";
        }
    }
    // The 32-character name comes back whole.
    const int fd = zelox_file_open((dir / "c7").c_str(), "rb");
    ASSERT_GE(fd, 0);
    uint16_t back[4] = {};
    // Preset to "x", so a load that leaves name untouched cannot pass the comparison with n32.
    char name[64] = "x";
    // Four samples come back because the frame was saved as 2 x 2; the 64-byte buffer has room for
    // the name plus its terminator.
    EXPECT_EQ(zelox_frame_load_raw(fd, back, 4, nullptr, nullptr, nullptr, name, sizeof(name)), 4);
    EXPECT_EQ(std::string(name), n32);
    zelox_file_close(fd);
}

// Each kind of frame file has one kept header per process, not one per
// descriptor: after the header of a second file is read, the next frame of
// the first file is read with the second file's size.
TEST(HeaderClaims2, KeptFrameHeaderIsOnePerProcessPerKind) {
    zqtest::TmpDir dir("zq_claims2_");
    // Saved as two gray frames into one file. The second frame starts at the value 5, which is
    // what the last read of a must return.
    const float a[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // two 2 x 2 frames
    const float b[3] = {9, 9, 9};                // one 3 x 1 frame
    const std::string pa = (dir / "a").string(), pb = (dir / "b").string();
    int fd = zelox_file_open(pa.c_str(), "wb");
    ASSERT_TRUE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, a, 4, 2, 2));
    // Both saves use the same descriptor, so the second frame is written after the first in file
    // a.
    ASSERT_TRUE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, a + 4, 4, 2, 2));
    zelox_file_close(fd);
    fd = zelox_file_open(pb.c_str(), "wb");
    ASSERT_TRUE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, b, 3, 3, 1));
    zelox_file_close(fd);

    // Both files are open for reading together, so the kept header can be switched between them
    // between reads.
    const int fa = zelox_file_open(pa.c_str(), "rb"), fb = zelox_file_open(pb.c_str(), "rb");
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    float out[8] = {};
    int w = 0, h = 0;
    // Reads a's header and first frame: 4 samples, 2 x 2.
    EXPECT_EQ(zelox_frame_load_gray(fa, out, 8, &w, &h), 4);
    // Packs width and height into one comparison: 2 * 10 + 2 = 22 means w 2 and h 2.
    EXPECT_EQ(w * 10 + h, 22);
    // Reading b replaces the one kept gray header with b's 3 x 1 header.
    EXPECT_EQ(zelox_frame_load_gray(fb, out, 8, &w, &h), 3);
    // The second frame of a, read with b's header: three samples of a 3 x 1 frame.
    EXPECT_EQ(zelox_frame_load_gray(fa, out, 8, &w, &h), 3);
    // 3 * 10 + 1 = 31, that is w 3 and h 1, taken from b's header, not a's.
    EXPECT_EQ(w * 10 + h, 31);
    // The first of the three samples is the start of a's second frame, the 5 saved from a[4].
    EXPECT_EQ(out[0], 5.0f);
    zelox_file_close(fa);
    zelox_file_close(fb);
}

// The frame loaders answer 0 without a log line, even at trace level, for a
// negative fd, a NULL buffer or a capacity not positive, and at the end of
// the file; what the file holds is refused with a line (an empty file).
TEST(HeaderClaims2, FrameLoadsRefuseTheirArgumentsWithoutALogLine) {
    zqtest::LogCapture log("zq_claims2_");
    zqtest::TmpDir dir("zq_claims2_");
    // one holds a single 2 x 2 gray frame. empty has no bytes at all, so reading its header is the
    // one failure here that must log.
    const std::string one = (dir / "one").string(), empty = (dir / "empty").string();
    const float g[4] = {1, 2, 3, 4};
    int fd = zelox_file_open(one.c_str(), "wb");
    ASSERT_TRUE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, g, 4, 2, 2));
    zelox_file_close(fd);
    fd = zelox_file_open(empty.c_str(), "wb");
    zelox_file_close(fd);
    const int fo = zelox_file_open(one.c_str(), "rb"), fe = zelox_file_open(empty.c_str(), "rb");
    ASSERT_GE(fo, 0);
    ASSERT_GE(fe, 0);
    uint16_t u[4] = {};
    float f[4] = {};
    // A snapshot of the log before the first group of claims; the whole group must leave the text
    // unchanged.
    const std::string before = log.text();
    // The argument claims on fe never reach the file, so they stay silent. The load_gray claims on
    // fo run in order: the bad arguments, then the one frame (4 samples), then a read at the end
    // of the file that must give 0 without a line.
    check({
        {"load_raw fd -1", [&] { return zelox_frame_load_raw(-1, u, 4, nullptr, nullptr, nullptr, nullptr, 0); }, 0},
        {"load_raw NULL raw",
         [&] { return zelox_frame_load_raw(fe, nullptr, 4, nullptr, nullptr, nullptr, nullptr, 0); }, 0},
        {"load_raw raw_len 0", [&] { return zelox_frame_load_raw(fe, u, 0, nullptr, nullptr, nullptr, nullptr, 0); },
         0},
        {"load_distance fd -1", [&] { return zelox_frame_load_distance(-1, f, 4, nullptr, nullptr); }, 0},
        {"load_distance NULL dist", [&] { return zelox_frame_load_distance(fe, nullptr, 4, nullptr, nullptr); }, 0},
        {"load_distance dist_len -1", [&] { return zelox_frame_load_distance(fe, f, -1, nullptr, nullptr); }, 0},
        {"load_gray fd -1", [&] { return zelox_frame_load_gray(-1, f, 4, nullptr, nullptr); }, 0},
        {"load_gray NULL gray", [&] { return zelox_frame_load_gray(fo, nullptr, 4, nullptr, nullptr); }, 0},
        {"load_gray gray_len 0", [&] { return zelox_frame_load_gray(fo, f, 0, nullptr, nullptr); }, 0},
        {"load_gray the one frame", [&] { return zelox_frame_load_gray(fo, f, 4, nullptr, nullptr); }, 4},
        {"load_gray at the end of the file", [&] { return zelox_frame_load_gray(fo, f, 4, nullptr, nullptr); }, 0},
    });
    // Compares the full text and not just its length, so any output at all, even at trace level,
    // fails.
    EXPECT_EQ(log.text(), before) << "no line";
    // Valid arguments on the empty file get as far as the header read, which fails with a log
    // line.
    check({
        {"load_raw empty file", [&] { return zelox_frame_load_raw(fe, u, 4, nullptr, nullptr, nullptr, nullptr, 0); },
         0},
        {"load_distance empty file", [&] { return zelox_frame_load_distance(fe, f, 4, nullptr, nullptr); }, 0},
        {"load_gray empty file", [&] { return zelox_frame_load_gray(fe, f, 4, nullptr, nullptr); }, 0},
    });
    // Exactly three error lines with this text, one per loader in the group above.
    EXPECT_EQ(log.count("ERR", "faile to load ZQ file header"), 3) << log.text();
    zelox_file_close(fo);
    zelox_file_close(fe);
}

// zq_math_linear_LSR_u16 computes as its comment says: exact integer sums
// and D, n Sxy - Sx Sy, Sxx Sy - Sxy Sx, each rounded to float, then float
// quotients; r2 in float throughout. The steps are redone here and must
// give the same bits; on the first data set the slope is one ulp below the
// exact quotient rounded once (0x1.aa9ff6p-1, from exact rationals).
TEST(HeaderClaims2, LinearFitOfU16RoundsTheExactTermsThenDivides) {
    // The sums and the cross terms D, n Sxy - Sx Sy and Sxx Sy - Sxy Sx are kept in 128-bit
    // integers. They are exact until the one rounding to float.
    __extension__ typedef __int128 i128;
    // A hand-picked first data set, whose slope is checked against known bits at the end.
    std::vector<std::vector<uint16_t>> xs = {{1, 2, 3, 4, 5, 60000}}, ys = {{3, 5, 8, 9, 12, 50000}};
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, keeping the upper 16 bits of each state.
    // The random sets are the same on every run.
    const auto next = [&seed] { return uint16_t((seed = seed * 1103515245u + 12345u) >> 16); };
    for (int k = 0; k < 20; k++) {
        xs.emplace_back();
        ys.emplace_back();
        // The random sets have 3, 8, 13 and up to 3 + 19 * 5 = 98 points.
        for (int j = 0; j < 3 + k * 5; j++) {
            xs.back().push_back(next());
            ys.back().push_back(next());
        }
    }
    for (size_t k = 0; k < xs.size(); k++) {
        const std::vector<uint16_t> &x = xs[k], &y = ys[k];
        const int n = int(x.size());
        i128 sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int j = 0; j < n; j++) {
            sx += x[j];
            sy += y[j];
            sxx += i128(x[j]) * x[j];
            sxy += i128(x[j]) * y[j];
        }
        // D is rounded to float once, here; the two quotients below divide by this float value.
        const float d = float(n * sxx - sx * sx);
        // Each numerator is an exact integer rounded to float once, then divided in float.
        // Dividing the exact rationals first would round differently.
        const float slope = float(n * sxy - sx * sy) / d, icpt = float(sxx * sy - sxy * sx) / d;
        // r2 is computed in float throughout: the mean, each residual and each square are rounded
        // as they go, in the same order as the library is expected to use.
        const float mean = float(sy) / float(n);
        float ss_res = 0, ss_tot = 0;
        for (int j = 0; j < n; j++) {
            const float e = float(y[j]) - (float(x[j]) * slope + icpt), t = float(y[j]) - mean;
            ss_res += e * e;
            ss_tot += t * t;
        }
        float s = 0, b = 0, r2 = 0;
        zq_math_linear_LSR_u16(x.data(), y.data(), n, &s, &b, &r2);
        // Comparing bit patterns demands the same float, not a near one; a difference of one ulp
        // fails.
        EXPECT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(slope)) << k;
        EXPECT_EQ(std::bit_cast<uint32_t>(b), std::bit_cast<uint32_t>(icpt)) << k;
        EXPECT_EQ(std::bit_cast<uint32_t>(r2), std::bit_cast<uint32_t>(1.0f - ss_res / ss_tot)) << k;
        // For the first set, the expected slope is 0x1.aa9ff4p-1. The next float above it,
        // 0x1.aa9ff6p-1, is the exact quotient rounded once, which the float steps miss by one
        // ulp.
        if (k == 0) {
            EXPECT_EQ(s, 0x1.aa9ff4p-1f);
            EXPECT_EQ(std::nextafter(s, 1.0f), 0x1.aa9ff6p-1f);
        }
    }
}

// The u16 and u32 "box" filters average the eight neighbours without the
// centre, truncating: an impulse of 800 in a zero image gives 0 at the
// impulse and 100 around it (a 3 x 3 mean would give 88 everywhere).
TEST(HeaderClaims2, BoxMeanLeavesTheCentreOut) {
    // A single impulse at index 4, the centre of a 3 x 3 image.
    uint16_t src[9] = {0, 0, 0, 0, 800, 0, 0, 0, 0};
    uint16_t dst[9] = {};
    // Both filters must report 0 before their outputs are compared.
    ASSERT_EQ(zq_box2d_u16_k3(dst, src, 3, 3), 0);
    const uint32_t src32[9] = {0, 0, 0, 0, 800, 0, 0, 0, 0};
    uint32_t dst32[9] = {};
    ASSERT_EQ(zq_box2d_u32_k3(dst32, src32, 3, 3), 0);
    for (int i = 0; i < 9; i++) {
        // Every pixel except the centre is expected to have the impulse among its eight neighbours
        // and to divide by 8: 800 / 8 = 100. The centre leaves itself out and sees only zeros.
        const uint32_t want = i == 4 ? 0 : 100;
        EXPECT_EQ(dst[i], want) << i;
        EXPECT_EQ(dst32[i], want) << i;
    }
}

// The recursive Gaussian takes images one pixel wide or high (its limits
// are 1 .. 65536 a side), unlike the 3 x 3 filters: a constant stays
// constant.
TEST(HeaderClaims2, RecursiveGaussianTakesOnePixelWideImages) {
    // Widths and heights of 1, including 1 x 1, which the 3 x 3 filters refuse with -1 in the
    // earlier claims.
    for (auto wh : {std::pair<int, int>{1, 5}, {5, 1}, {1, 1}}) {
        const int n = wh.first * wh.second;
        // dst starts at -1, so an output left unwritten fails the check against 7.
        std::vector<float> src(static_cast<size_t>(n), 7.0f), dst(static_cast<size_t>(n), -1.0f);
        zq_gauss2d_iir_f32(dst.data(), src.data(), wh.first, wh.second, 1.0f);
        // A tolerance rather than equality, since the recursive passes can shift a constant by
        // rounding.
        for (float v : dst) EXPECT_NEAR(v, 7.0f, 1e-3f) << wh.first << "x" << wh.second;
    }
}

// The recursive Gaussian refuses a sigma of +infinity in its four forms
// (logged, dst as it was); below 0.5, -infinity and NaN give what 0.5 gives.
TEST(HeaderClaims2, RecursiveGaussianSigmaOutsideItsRange) {
    zqtest::LogCapture log("zq_claims2_");
    const int w = 7, h = 5, n = w * h;
    std::vector<float> src(n);
    std::vector<uint16_t> src16(n);
    for (int k = 0; k < n; k++) {
        // The values k * k make the image uneven, so a different sigma changes the output. The
        // largest, 34 * 34 = 1156, fits in uint16_t.
        src[k] = static_cast<float>(k * k);
        src16[k] = static_cast<uint16_t>(k * k);
    }
    struct Form {
        // The zqalgo forms are expected to log under the tag of the matching zq function, so tag
        // is kept apart from name.
        const char *name, *tag; // the function, and the tag of its log line
        bool u16;
        std::function<void(float *, uint16_t *, float)> run;
    };
    const Form forms[] = {
        {"zq_gauss2d_iir_f32", "zq_gauss2d_iir_f32", false,
         [&](float *d, uint16_t *, float s) { zq_gauss2d_iir_f32(d, src.data(), w, h, s); }},
        {"zq_gauss2d_iir_u16", "zq_gauss2d_iir_u16", true,
         [&](float *, uint16_t *d, float s) { zq_gauss2d_iir_u16(d, src16.data(), w, h, s); }},
        {"zqalgo_gauss2d_iir_f32", "zq_gauss2d_iir_f32", false,
         [&](float *d, uint16_t *, float s) { zqalgo_gauss2d_iir_f32(d, h, w, src.data(), h, w, s); }},
        {"zqalgo_gauss2d_iir_u16", "zq_gauss2d_iir_u16", true,
         [&](float *, uint16_t *d, float s) { zqalgo_gauss2d_iir_u16(d, h, w, src16.data(), h, w, s); }},
    };
    for (const Form &f : forms) {
        std::vector<float> half(n);
        std::vector<uint16_t> half16(n);
        // The output at sigma 0.5 is the reference that the below-range sigmas must reproduce
        // exactly.
        f.run(half.data(), half16.data(), 0.5f);
        for (float sigma : {INFINITY, -INFINITY, NAN, 0.2f}) {
            SCOPED_TRACE(std::string(f.name) + ", sigma " + std::to_string(sigma));
            // Sentinels of -7 and 7, so a refused call can be seen to leave dst as it was.
            std::vector<float> d(n, -7.0f);
            std::vector<uint16_t> d16(n, 7);
            const std::string line = std::string("[") + f.tag + "] wrong parameter:sigma=inf\n";
            // The search starts at the old length, so only a line logged by this call counts.
            const int before = static_cast<int>(log.text().size());
            f.run(d.data(), d16.data(), sigma);
            const bool logged = log.text().find(line, static_cast<size_t>(before)) != std::string::npos;
            // Of the four sigmas only +infinity is refused. -infinity, NaN and 0.2 must each
            // behave as 0.5 does.
            const bool refused = std::isinf(sigma) && sigma > 0;
            EXPECT_EQ(logged, refused);
            for (int k = 0; k < n; k++) {
                if (refused) {
                    // The conditional promotes d16[k] to float, so both forms compare against a
                    // float sentinel.
                    EXPECT_EQ(f.u16 ? d16[k] : d[k], f.u16 ? 7.0f : -7.0f) << k;
                } else if (f.u16) {
                    EXPECT_EQ(d16[k], half16[k]) << k;
                } else {
                    EXPECT_EQ(d[k], half[k]) << k;
                }
            }
        }
    }
}

// zq_median2d_u16: the size caps (at most 65536 a side) bind only kernels
// other than 3 and 5, which run the 3 x 3 and 5 x 5 filters whatever the
// width.
TEST(HeaderClaims2, MedianSizeCapsOnlyForOtherKernels) {
    zqtest::LogCapture quiet("zq_claims2_");
    struct Case {
        int w, h, kernel;
        bool runs;
    };
    // At width 65537, kernels 3 and 5 run and kernel 7 does not; 65536 is the widest that kernel 7
    // accepts. Kernels 9, 4 and 1 are refused even at 4 x 4.
    const Case cases[] = {
        {65537, 2, 3, true}, {65537, 3, 5, true}, {65537, 4, 7, false}, {65536, 4, 7, true},
        {4, 4, 9, false},    {4, 4, 4, false},    {4, 4, 1, false},
    };
    for (const Case &c : cases) {
        const size_t n = static_cast<size_t>(c.w) * static_cast<size_t>(c.h);
        // A constant source of 5: any kernel that runs must give 5. dst starts at 0xFFFF, so a
        // refused call leaves that value.
        std::vector<uint16_t> src(n, 5), dst(n, 0xFFFF);
        zq_median2d_u16(dst.data(), src.data(), c.w, c.h, c.kernel);
        // Only the first and last pixels are checked, which covers both ends of the row range
        // without scanning 65537-wide images.
        EXPECT_EQ(dst.front() == 5 && dst.back() == 5, c.runs) << c.w << " x " << c.h << ", k " << c.kernel;
        EXPECT_EQ(dst.front() == 0xFFFF && dst.back() == 0xFFFF, !c.runs) << c.w << " x " << c.h << ", k " << c.kernel;
    }
}

// zq_math_lut_print_arctan2: the index runs to n - 1 only, so the angle is at
// most pi / 4, an eighth of the 32768 units of a turn: the entries rise to
// 4096, the last one.
TEST(HeaderClaims2, ArctanPrinterEndsAtAnEighthOfATurn) {
    zqtest::TmpDir dir("zq_claims2_");
    // The entries a print of n puts between the braces.
    const auto entries = [&](int n) {
        const std::filesystem::path out = dir / ("atan" + std::to_string(n));
        // Flushes stdout so output buffered earlier does not end up in the capture file.
        fflush(stdout);
        // Keeps a copy of descriptor 1 so stdout can be restored after the print.
        const int saved = dup(1);
        const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        // Points descriptor 1 at the file; the extra descriptor fd is then no longer needed.
        dup2(fd, 1);
        close(fd);
        zq_math_lut_print_arctan2(n);
        // Flushes the printed table into the file before stdout is pointed back.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        const std::string text = zqtest::slurp(out);
        std::vector<long long> v;
        // Parsing starts just past the first '{'.
        const char *p = text.c_str() + text.find('{') + 1;
        // Reads comma-separated integers and stops at the first text that is not a number or at
        // the first separator other than a comma.
        for (char *end = nullptr;; p = end + 1) {
            const long long e = strtoll(p, &end, 10);
            if (end == p) break;
            v.push_back(e);
            while (*end == ' ' || *end == '\n') end++;
            if (*end != ',') break;
        }
        return v;
    };
    // largest, first and last return -1 for an empty table, a value no claim expects.
    const auto largest = [&](int n) {
        const std::vector<long long> v = entries(n);
        return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
    };
    const auto first = [&](int n) {
        const std::vector<long long> v = entries(n);
        return v.empty() ? -1 : v.front();
    };
    const auto last = [&](int n) {
        const std::vector<long long> v = entries(n);
        return v.empty() ? -1 : v.back();
    };
    // With n 20 there are 20 entries and the last is 32768 / 8 = 4096. n 4097 still stays at 4096
    // or below, n 2 runs from 0 to 4096, and n 1 gives the single entry 0.
    const std::vector<Claim> claims = {
        {"n 20: 20 entries", [&] { return static_cast<long long>(entries(20).size()); }, 20},
        {"n 20: the last is 32768 / 8", [&] { return last(20); }, 32768 / 8},
        {"n 20: none larger", [&] { return largest(20); }, 32768 / 8},
        {"n 4097: none larger", [&] { return largest(4097); }, 32768 / 8},
        {"n 2: the first is 0", [&] { return first(2); }, 0},
        {"n 2: the last is 4096", [&] { return last(2); }, 4096},
        {"n 1: one entry", [&] { return static_cast<long long>(entries(1).size()); }, 1},
        {"n 1: it is 0", [&] { return largest(1); }, 0},
    };
    check(claims);
}

// The filter ids and their argument union as the filter reference at
// zelox_filter_enable states them: MEDIAN is DEPTH_FILTER, ZELOX_FILTER_CNT
// is 3 (a loop up to it stops at DEPTH_FILTER) while the ids run to 14, and
// median_ksize is the byte depth_filter_mode.
TEST(HeaderClaims2, FilterIdsAliasCountAndArgumentBytes) {
    int looped = 0;
    // Counts the ids a loop bounded by ZELOX_FILTER_CNT visits; the claims below expect 3.
    for (int id = 0; id < ZELOX_FILTER_CNT; id++) looped++;
    // Zeroes a union, applies the setter, and reads one member back as a long long.
    auto arg = [](auto set, auto get) {
        zelox_filter_args_u a;
        // Zeroing the union first means that bytes the setter leaves alone read as 0.
        memset(&a, 0, sizeof a);
        set(a);
        return static_cast<long long>(get(a));
    };
    check({
        {"MEDIAN is DEPTH_FILTER", [] { return static_cast<long long>(ZELOX_FILTER_ID_MEDIAN); },
         ZELOX_FILTER_ID_DEPTH_FILTER},
        {"ZELOX_FILTER_CNT", [] { return static_cast<long long>(ZELOX_FILTER_CNT); }, 3},
        {"ids below ZELOX_FILTER_CNT", [&] { return static_cast<long long>(looped); }, 3},
        {"last id", [] { return static_cast<long long>(ZELOX_FILTER_ID_TEMP_CALIB); }, 14},
        {"union size", [] { return static_cast<long long>(sizeof(zelox_filter_args_u)); }, 4},
        {"median_ksize is depth_filter_mode",
         [&] {
             // A median_ksize of 7 is read back through depth_filter_mode; the same byte serves
             // both names.
             return arg([](zelox_filter_args_u &a) { a.median_ksize = 7; },
                        [](const zelox_filter_args_u &a) { return a.depth_filter_mode; });
         },
         7},
        {"depth_filter_strength is byte 1",
         [&] {
             // raw 0x3C00 has 0x3C only in the byte above the lowest, which must read back as
             // depth_filter_strength.
             return arg([](zelox_filter_args_u &a) { a.raw = 0x3C00; },
                        [](const zelox_filter_args_u &a) { return a.depth_filter_strength; });
         },
         0x3C},
        {"scale_x1000 is bytes 2-3, beside offset_mm",
         [&] {
             // The upper 16 bits 0x03E8 give a scale_x1000 of 1000. The lower 16 bits 0xFF9C, read
             // as signed, give an offset_mm of -100. Hence 1000 * 100000 - 100.
             return arg([](zelox_filter_args_u &a) { a.raw = 0x03E8FF9C; },
                        [](const zelox_filter_args_u &a) { return a.scale_x1000 * 100000 + a.offset_mm; });
         },
         1000LL * 100000 - 100},
        {"intg_3dhdr is bytes 2-3",
         [&] {
             // The upper half 0x0064 is 100 (intg_3dhdr) and the lower half 0x0190 is 400
             // (intg_3d). Combined, 400 * 10000 + 100.
             return arg([](zelox_filter_args_u &a) { a.raw = 0x00640190; },
                        [](const zelox_filter_args_u &a) { return a.intg.intg_3d * 10000 + a.intg.intg_3dhdr; });
         },
         400LL * 10000 + 100},
    });
}
