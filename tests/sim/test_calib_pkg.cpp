// The calibration package against the simulated camera: a package built
// and downloaded as data image 3 is what the camera stores and reports;
// pulled back in data-upload mode (format-171 frames) it becomes the
// device's parameter file, raw or zipped. Pulls that must not happen, stray
// frames, short streams and a camera that goes away in the middle all end
// with the camera back in normal mode and the earlier file untouched, and so
// does a package damaged in transit in ways the file's own checks cannot
// see. The EPC and IMX drivers pull the package while a camera without a
// local file opens, or with only a file a replayed recording left there,
// and decode with it; when that pull fails, never with the recording's file.
#include "zsim.h"

#include "../unit/replay_rec.h"
#include "calib_writer.h"
#include "sim_test_util.h"
#include "zelox.h"
#include "zq_calib_origin.h"
#include "zq_calib_pkg.h"
#include "zq_drv.h"
#include "zq_ids.h"
#include "zq_priv.h"
#include "zq_xfer.h"
#include "zsim_persona.h"

#include <memory>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kChip = 0x123, kWafer = 7; // the simulated camera's sensor
constexpr char kPkgName[] = "vrk_ex_encode_rel_W007_C291.bin";

// A valid parameter file of about `size` bytes (one opaque block).
Bytes param_file(size_t size, uint32_t blk_ts, uint32_t seed) {
    zqfix::Header h;
    h.ts = blk_ts;
    h.blk_ts = blk_ts;
    Bytes payload(size - zqfix::kHeaderSize - 5);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i % 3 ? i % 11 : rng());
    return zqfix::param_file(h, {zqfix::block(6, payload)});
}

// A package by hand, as the camera would store it.
Bytes package(uint8_t compressed, uint32_t ts, const Bytes &payload) {
    uint32_t fsize = uint32_t((18 + payload.size() + 153599) / 153600 * 153600);
    Bytes b(fsize, 0x01);
    b[0] = 1;
    b[1] = compressed;
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
    };
    put(2, kChip * 65536u + kWafer);
    put(6, ts);
    put(10, fsize);
    put(14, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + 18);
    return b;
}

// The item that sets the camera's device mode.
zelox_param_item_t mode_item(uint32_t mode) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_DEV_MODE;
    it.param_val_len = 1;
    it.param_val.dev_mode.dev_mode = mode;
    return it;
}

// The device modes the library set since the transcript was cleared, in order.
std::vector<int> modes_sent(const zsim::Camera &cam) {
    std::vector<int> m;
    for (auto &t : cam.transcript())
        if (t.kind == zsim::Transfer::Control && !t.is_in() && t.bRequest == zsim::REQ_DEV && t.wValue == 3 &&
            t.data.size() >= 3 && t.data[0] == PARAM_DEV_MODE)
            m.push_back(t.data[2]);
    return m;
}

// The package's step hook for a scope (zq::pkg::set_step_for_tests).
struct StepHook {
    explicit StepHook(void (*fn)(zelox_dev_t *, zq::pkg::Step)) { zq::pkg::set_step_for_tests(fn); }
    ~StepHook() { zq::pkg::set_step_for_tests(nullptr); }
    StepHook(const StepHook &) = delete;
    StepHook &operator=(const StepHook &) = delete;
};

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Runs a Python snippet with the test interpreter; its standard output.
std::string run_py3(const fs::path &script, const std::string &code) {
    {
        std::ofstream f(script);
        f << code;
    }
    std::string out;
    if (FILE *p = popen((std::string(ZELOX_TEST_PY3) + " " + script.string()).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A private working directory (also the working directory of the process),
// a path prefix below it, the library's log, and short waits between
// transfers. A fetch waits for frames as long as a busy machine may take to
// bring them: a pull's outcome is the stream's, not the scheduler's.
class PkgEnv : public ::testing::Test {
protected:
    fs::path dir, prefix, log_path, old_cwd;

    void SetUp() override {
        zq_xfer_timing_t x = zq_xfer_timing();
        x.retry_pause_ms = 1;
        x.erase_poll_ms = 1;
        x.reset_wait_ms = 0;
        x.calib_wait_ms = 0;
        zq_xfer_test_set_timing(&x);
        const zq_core_timing_t t = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&t);
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);

        std::string tmpl = "/tmp/zq_pkgsimXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        old_cwd = fs::current_path();
        fs::current_path(dir); // the package file is built in the working directory
        prefix = dir / "calib";
        log_path = dir / "t.log";
        zelox_init(log_path.c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_TRACE, LOG_LEVEL_NONE);
        ASSERT_EQ(zelox_path_set((prefix.string() + "/").c_str()), 0);
    }
    void TearDown() override {
        zelox_uninit();
        fs::current_path(old_cwd);
        fs::remove_all(dir);
        zq_xfer_test_set_timing(nullptr);
        zq_core_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
    }
    bool logged(const std::string &s) const { return slurp(log_path).find(s) != std::string::npos; }
};

// With a camera of the TI stub model (a driver that takes any frame).
class CalibPkgSim : public PkgEnv {
protected:
    std::unique_ptr<zsim::Bed> bed;
    zsim::Device *cam = nullptr;
    zelox_dev_t *dev = nullptr;

    void SetUp() override {
        PkgEnv::SetUp();
        bed = std::make_unique<zsim::Bed>();
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        cam = &bed->add(c);
        set_fps(200);
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        dev = nullptr;
        bed.reset();
        PkgEnv::TearDown();
    }
    zsim::Camera &camera() { return cam->camera(); }
    void set_fps(double fps) {
        auto o = camera().stream_options();
        o.fps = fps;
        camera().set_stream_options(o);
    }
    void open() {
        if (dev) zelox_dev_close(dev);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    // What a program does after a package whose reset did not run: resets
    // the camera (the reset count one above `resets`), closes the device and
    // waits until the camera is back.
    void reset_then_close(uint32_t resets) {
        const int enumerated = cam->enumerations();
        EXPECT_TRUE(zelox_dev_reset(dev, DEV_RST_DEV));
        EXPECT_EQ(camera().reset_count(DEV_RST_DEV), resets + 1);
        zelox_dev_close(dev);
        dev = nullptr;
        for (int i = 0; i < 1000 && !(cam->enumerations() > enumerated && cam->connected()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cam->enumerations() > enumerated && cam->connected());
    }
    fs::path param_path() const {
        return prefix / ("zelox_param_" + std::to_string(zq_priv_get_param_id(dev)) + ".bin");
    }
    // The device modes the library set, in order.
    std::vector<int> modes_set() const { return modes_sent(cam->camera()); }
    bool opens(const fs::path &p) const {
        zelox_param_file_t pf;
        bool ok = zelox_param_open_file(&pf, p.c_str());
        zelox_param_close(&pf);
        return ok;
    }
    // A thread that unplugs the camera (back after replug_ms, if given) once
    // it streams its package, however long the library takes to get there.
    std::thread unplug_once_streaming(int replug_ms = -1) {
        return std::thread([this, replug_ms] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(camera().capturing() && camera().frames_sent() >= 1 &&
                     camera().param(PARAM_DEV_MODE) == Bytes{DEV_MODE_DATA_UP}) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cam->unplug_after(0, replug_ms);
        });
    }
    // Only the parameter file below the prefix: no working files left.
    std::vector<std::string> prefix_files() const {
        std::vector<std::string> v;
        for (auto &e : fs::directory_iterator(prefix)) v.push_back(e.path().filename().string());
        return v;
    }
    struct StreamCase {
        const char *what;
        std::vector<zsim::Frame> stream;
        bool ok;
        // A stream of more frames than the pull's cache of four loses its
        // first frame when the pull has fetched none by the time the fifth
        // arrives (a busy host): what the pull gives then.
        bool ok_first_dropped = false;
        // The stream ends before the package: the pull ends when a fetch
        // runs out (made quick here).
        bool cut_short = false;
    };
    // The camera stores `pkg` (made from the file `src`) and streams each
    // case's frames instead when asked for it; one pull per case, over an
    // earlier file. A pull that fails leaves that file as it was.
    void pull_streams(const Bytes &pkg, const Bytes &src, const std::vector<StreamCase> &cases) {
        camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, pkg});
        // Paced, so that the pull usually keeps up with a stream longer than
        // its cache (the account below tells when it did not).
        set_fps(25);
        open();
        fs::create_directories(prefix);
        const Bytes old_file = param_file(3000, 1, 6);
        for (const StreamCase &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
            auto list = std::make_shared<std::vector<zsim::Frame>>(c.stream);
            camera().set_data_up_source([list](uint32_t n, zsim::Frame &out) {
                if (n >= list->size()) return false;
                out = (*list)[n];
                return true;
            });
            camera().clear_transcript();
            const zq_core_timing_t patient = simtest::patient_fetch_timing();
            zq_core_timing_t quick = patient;
            quick.fetch_base_ms = 300;
            zq_core_test_set_timing(c.cut_short ? &quick : &patient);
            const bool pulled = zelox_param_load_from_dev(dev);
            zq_core_test_set_timing(&patient);
            // The account of the pull's capture: no frame lost but to a
            // stream longer than the cache.
            const uint32_t dropped = simtest::stream_state(dev).overflow_cnt;
            EXPECT_LE(dropped, c.stream.size() > 4 ? 1u : 0u);
            const bool ok = dropped ? c.ok_first_dropped : c.ok;
            EXPECT_EQ(pulled, ok);
            EXPECT_TRUE(slurp(param_path()) == (ok ? str(src) : str(old_file)));
            EXPECT_EQ(modes_set(), (std::vector<int>{DEV_MODE_DATA_UP, DEV_MODE_NORMAL}));
            EXPECT_FALSE(camera().capturing());
            EXPECT_EQ(prefix_files(), std::vector<std::string>{param_path().filename().string()});
        }
    }
    // Every path below the test's folder but the log, sorted.
    std::vector<std::string> all_files() const {
        std::vector<std::string> v;
        for (auto &e : fs::recursive_directory_iterator(dir))
            if (e.path() != log_path) v.push_back(e.path().string());
        std::sort(v.begin(), v.end());
        return v;
    }
};

} // namespace

// Built and downloaded, stored by the camera, reported, pulled back.
TEST_F(CalibPkgSim, RoundTripThroughTheCamera) {
    for (uint8_t zip : {0, 1}) {
        SCOPED_TRACE(zip ? "zipped" : "raw");
        open();
        const Bytes src = param_file(200000 + 50000 * zip, 0x600d0 + zip, 21 + zip);
        fs::create_directories(dir / "src");
        ASSERT_TRUE(zqfix::write_file(dir / "src" / "mine.bin", src));
        camera().clear_transcript();
        const int enumerated = cam->enumerations();
        ASSERT_TRUE(zelox_calib_bin_data_pk_and_download_ex(dev, zip, 1, (dir / "src" / "mine.bin").c_str()));

        // What the camera stores: header, payload, 0x01 up to whole frames.
        zsim::Image img = camera().image(3);
        ASSERT_TRUE(img.valid);
        EXPECT_EQ(img.version, 0xFFFB);
        const Bytes &b = img.data;
        ASSERT_GE(b.size(), 18u);
        auto u32 = [&](size_t o) { return uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24); };
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[1], zip);
        EXPECT_EQ(u32(2), kChip * 65536u + kWafer);
        EXPECT_EQ(u32(6), 0x600d0u + zip);
        EXPECT_EQ(u32(10), b.size());
        EXPECT_EQ(b.size() % 153600, 0u);
        const uint32_t dsize = u32(14);
        ASSERT_LE(18 + dsize, b.size());
        for (size_t i = 18 + dsize; i < b.size(); i++) ASSERT_EQ(b[i], 1) << i;
        Bytes payload(b.begin() + 18, b.begin() + 18 + dsize);
        if (!zip) {
            EXPECT_TRUE(payload == src);
        } else {
            ASSERT_TRUE(zqfix::write_file(dir / "payload.zip", payload));
            std::string out = run_py3(dir / "z.py", "import zipfile\nz = zipfile.ZipFile('" +
                                                        (dir / "payload.zip").string() +
                                                        "')\nassert z.testzip() is None\n"
                                                        "print(z.namelist(), z.read('mine.bin') == open('" +
                                                        (dir / "src" / "mine.bin").string() + "', 'rb').read())\n");
            EXPECT_EQ(out, "['mine.bin'] True\n");
        }
        // The camera was reset, the package file is gone, and the camera
        // reports the package it stores.
        EXPECT_EQ(camera().reset_count(DEV_RST_DEV), 1u + zip);
        EXPECT_FALSE(fs::exists(dir / kPkgName));
        EXPECT_EQ(camera().param(PARAM_INFO_CALIB), Bytes(b.begin(), b.begin() + 18));

        // Back after the reset: an older local file is replaced by the pull.
        for (int i = 0; i < 300 && !(cam->enumerations() > enumerated && cam->connected()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cam->enumerations() > enumerated && cam->connected());
        open();
        fs::create_directories(prefix);
        const Bytes old_file = param_file(3000, 5, 99);
        ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
        camera().clear_transcript();
        ASSERT_TRUE(zelox_param_load_from_dev(dev));
        EXPECT_TRUE(slurp(param_path()) == str(src));
        EXPECT_TRUE(opens(param_path()));
        EXPECT_EQ(modes_set(), (std::vector<int>{DEV_MODE_DATA_UP, DEV_MODE_NORMAL}));
        EXPECT_EQ(camera().param(PARAM_DEV_MODE)[0], DEV_MODE_NORMAL);
        EXPECT_FALSE(camera().capturing());
        EXPECT_FALSE(zelox_cap_is_ongoing(dev));
        EXPECT_EQ(prefix_files(), std::vector<std::string>{param_path().filename().string()});
        zelox_cap_cfg_t cfg;
        zelox_cap_config_get(dev, &cfg);
        EXPECT_EQ(cfg.cache_frames_cnt, 4u);
        fs::remove(param_path());
    }
    EXPECT_TRUE(
        logged("[zelox_calib_bin_data_pk_and_download_ex]Clibration data:" + std::string(kPkgName) + " download ok\n"));
    EXPECT_TRUE(logged("[_on_zip_extract_to_folder_entry]Extracted: "));
}

// Without the download flag the package stays in the working directory and
// the camera is not touched; the source defaults to the device's own file.
TEST_F(CalibPkgSim, PackageOnlyLeavesTheFileAndTheCameraAlone) {
    open();
    EXPECT_FALSE(zelox_calib_bin_data_pk_and_download_ex(dev, 0, 0, nullptr)); // no file of its own yet
    EXPECT_TRUE(logged("[zelox_calib_bin_data_pk_and_download_ex]Construct calibration file failed\n"));
    fs::create_directories(prefix);
    const Bytes own = param_file(5000, 77, 3);
    ASSERT_TRUE(zqfix::write_file(param_path(), own));
    camera().clear_transcript();
    ASSERT_TRUE(zelox_calib_bin_data_pk_and_download_ex(dev, 1, 0, nullptr));
    ASSERT_TRUE(fs::exists(dir / kPkgName));
    std::string pkg = slurp(dir / kPkgName);
    EXPECT_EQ(pkg.size(), 153600u);
    EXPECT_EQ(pkg[1], 1);
    for (auto &t : camera().transcript()) EXPECT_NE(t.bRequest, zsim::REQ_DATA);
    EXPECT_EQ(camera().reset_count(DEV_RST_DEV), 0u);
    EXPECT_FALSE(camera().image(3).valid);
    // Only the package and the files the test made in the working directory.
    for (auto &e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path().filename() == kPkgName || e.path().filename() == "calib" || e.path().filename() == "t.log")
            << e.path();
}

// Pulls that never start streaming: the camera is set back to normal mode
// and nothing is written.
TEST_F(CalibPkgSim, NoPullWithoutAPackageToPull) {
    const Bytes src = param_file(4000, 9, 4);
    struct Case {
        const char *what;
        std::function<void(zsim::Camera &)> setup;
    } cases[] = {
        {"firmware 132",
         [](zsim::Camera &c) {
             uint8_t v[8] = {1, 0, 132, 0, 7, 0, 0, 0};
             c.set_param(PARAM_INFO_VERSION, v, 8);
         }},
        {"timestamp 0",
         [](zsim::Camera &c) {
             auto p = c.param(PARAM_INFO_CALIB);
             memset(p.data() + 6, 0, 4);
             c.set_param(PARAM_INFO_CALIB, p.data(), 18);
         }},
        {"not valid",
         [](zsim::Camera &c) {
             auto p = c.param(PARAM_INFO_CALIB);
             p[0] = 2;
             c.set_param(PARAM_INFO_CALIB, p.data(), 18);
         }},
        {"above 0xA00000",
         [](zsim::Camera &c) {
             auto p = c.param(PARAM_INFO_CALIB);
             uint32_t f = 0xA00000 + 153600;
             memcpy(p.data() + 10, &f, 4);
             c.set_param(PARAM_INFO_CALIB, p.data(), 18);
         }},
        {"fsize below dsize + 18",
         [](zsim::Camera &c) {
             auto p = c.param(PARAM_INFO_CALIB);
             uint32_t d = 153600 - 17;
             memcpy(p.data() + 14, &d, 4);
             c.set_param(PARAM_INFO_CALIB, p.data(), 18);
         }},
        {"nothing stored",
         [](zsim::Camera &c) {
             Bytes zero(18, 0);
             c.set_param(PARAM_INFO_CALIB, zero.data(), 18);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 9, src)});
        uint8_t v[8] = {1, 0, 182, 0, 7, 0, 0, 0};
        camera().set_param(PARAM_INFO_VERSION, v, 8);
        c.setup(camera());
        open();
        uint32_t starts = camera().start_count();
        camera().clear_transcript();
        EXPECT_FALSE(zelox_param_load_from_dev(dev));
        EXPECT_EQ(camera().start_count(), starts);
        EXPECT_EQ(modes_set(), (std::vector<int>{DEV_MODE_DATA_UP, DEV_MODE_NORMAL}));
        EXPECT_FALSE(fs::exists(param_path()));
    }
}

// What the camera streams decides; a bad stream never replaces the file.
TEST_F(CalibPkgSim, StreamsGoodAndBad) {
    const Bytes src = param_file(400000, 0x1234, 5); // three frames
    const Bytes pkg = package(0, 0x1234, src);
    const std::vector<zsim::Frame> frames = zsim::package_frames(pkg);
    ASSERT_EQ(frames.size(), 3u);
    zsim::Frame stray;
    stray.format = 2;
    stray.width = 8;
    stray.height = 4;
    stray.data.assign(256, 0x5A);
    using List = std::vector<zsim::Frame>;
    pull_streams(pkg, src,
                 {
                     {"the package", frames, true},
                     {"one stray frame first", List{stray, frames[0], frames[1], frames[2]}, true},
                     {"two stray frames first", List{stray, stray, frames[0], frames[1], frames[2]}, false, true},
                     {"a stray frame in the middle", List{frames[0], stray, frames[1], frames[2]}, false},
                     {"a frame lost", List{frames[0], frames[2]}, false},
                     {"the stream stops early", List{frames[0], frames[1]}, false, false, true},
                     {"a frame twice", List{frames[0], frames[0], frames[1], frames[2]}, false},
                     {"a short frame",
                      [&] {
                          List l = frames;
                          l[1].data.resize(1000);
                          return l;
                      }(),
                      false},
                 });
    EXPECT_TRUE(logged("[zelox_param_load_from_dev]Get non-calib frames: fmt=2, size=256, fr_num = 0, inv=1\n"));
}

// Damage in transit that leaves the package's size right and the file's own
// checks passing: an old-form file has no sum over its blocks, and nothing
// covers the header's blk_ts. What arrived is compared with what the camera
// reported, and a package that differs never replaces the earlier file.
TEST_F(CalibPkgSim, DamageTheFileChecksCannotSeeIsNotTaken) {
    zqfix::Header fh;
    fh.version = 139; // old form
    fh.ts = fh.blk_ts = 0x1234;
    zqfix::DrnuInfo di;
    di.type = zqfix::kDrnuFit;
    Bytes payload(400000);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7 / 5);
    const Bytes src = zqfix::param_file(fh, {zqfix::drnu_block(di, fh, payload)});
    const Bytes pkg = package(0, 0x1234, src);
    const std::vector<zsim::Frame> frames = zsim::package_frames(pkg);
    ASSERT_EQ(frames.size(), 3u);
    using List = std::vector<zsim::Frame>;
    // Frame 0 with byte `at` set to 0xFF (each of them 0x00 as sent).
    auto damaged = [&](size_t at) {
        List l = frames;
        EXPECT_EQ(l[0].data[at], 0);
        l[0].data[at] = 0xFF;
        return l;
    };
    pull_streams(pkg, src,
                 {
                     {"the package", frames, true},
                     {"frame 1 lost and frame 0 sent again in its place", List{frames[0], frames[0], frames[2]}, false},
                     {"the file's blk_ts", damaged(18 + 1188 + 3), false},
                     {"the package header's version", damaged(3), false},
                 });
}

// A caller busier than the camera: the whole package (more frames than the
// usual 4-frame cache) has streamed before the first fetch, and none of it
// is lost. Afterwards the cache is back at 4 frames.
uint32_t g_late_frames = 0;
uint32_t g_late_ready = 0; // frames assembled when the pull began to fetch

TEST_F(CalibPkgSim, CallerBehindTheCameraLosesNothing) {
    const Bytes src = param_file(1400000, 0x2468, 11);
    const Bytes pkg = package(0, 0x2468, src);
    g_late_frames = uint32_t(pkg.size() / 153600);
    ASSERT_EQ(g_late_frames, 10u);
    camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, pkg});
    g_late_ready = 0;
    zq::pkg::set_before_fetch_for_tests([](zelox_dev_t *d) {
        // The library has assembled every frame (the bound only catches a hang).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while ((g_late_ready = simtest::stream_state(d).rdy_in_buf) < g_late_frames &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    open();
    const bool pulled = zelox_param_load_from_dev(dev);
    zq::pkg::set_before_fetch_for_tests(nullptr);
    EXPECT_EQ(g_late_ready, g_late_frames);
    EXPECT_TRUE(pulled);
    EXPECT_EQ(camera().frames_sent(), g_late_frames);
    EXPECT_TRUE(slurp(param_path()) == str(src));
    zelox_cap_cfg_t cfg;
    zelox_cap_config_get(dev, &cfg);
    EXPECT_EQ(cfg.cache_frames_cnt, 4u);
}

// The camera goes away in the middle of the package: the pull fails, the
// earlier file stays, and the failed return to normal mode is reported.
TEST_F(CalibPkgSim, CameraGoneInTheMiddle) {
    const Bytes src = param_file(600000, 0x4321, 7); // four frames
    camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 0x4321, src)});
    set_fps(10);
    open();
    fs::create_directories(prefix);
    const Bytes old_file = param_file(3000, 1, 8);
    ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
    std::thread gone = unplug_once_streaming();
    EXPECT_FALSE(zelox_param_load_from_dev(dev));
    gone.join();
    EXPECT_TRUE(slurp(param_path()) == str(old_file));
    EXPECT_TRUE(logged("[zelox_param_load_from_dev]Device set back to normal mode failed! It may not work\n"));
    EXPECT_EQ(prefix_files(), std::vector<std::string>{param_path().filename().string()});
}

// A bulk transfer fails part-way while the package streams: whatever the
// capture makes of it, the file is the camera's exactly or the old one.
TEST_F(CalibPkgSim, TransferFaultInTheMiddle) {
    const Bytes src = param_file(600000, 0x777, 9);
    camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 0x777, src)});
    set_fps(20);
    open();
    fs::create_directories(prefix);
    const Bytes old_file = param_file(3000, 1, 10);
    ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
    std::thread fault([this] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (camera().frames_sent() < 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto f = camera().faults();
        f->bulk_error = 1;
        f->bulk_partial = 70000;
    });
    bool ok = zelox_param_load_from_dev(dev);
    fault.join();
    EXPECT_TRUE(slurp(param_path()) == (ok ? str(src) : str(old_file)));
    {
        // A pull that ended before the fault was armed (a busy machine) left
        // it armed: it belongs to that pull, not to the next one.
        auto f = camera().faults();
        f->bulk_error = 0;
        f->bulk_partial = 0;
    }
    EXPECT_EQ(camera().param(PARAM_DEV_MODE)[0], DEV_MODE_NORMAL);
    EXPECT_FALSE(camera().capturing());
    // And the next pull, without a fault, brings the package.
    set_fps(200);
    EXPECT_TRUE(zelox_param_load_from_dev(dev));
    EXPECT_TRUE(slurp(param_path()) == str(src));
}

// Hostile archives from the camera: an entry that climbs out of the folder
// (out and back in over the parameter file, or out beside it), an absolute
// name, and a zip bomb (an entry of 300 MiB of zeros, a few hundred KiB
// packed). Each pull fails with the earlier file untouched, nothing written
// anywhere, and the camera back in normal mode.
TEST_F(CalibPkgSim, HostileArchivesAreRefused) {
    open();
    fs::create_directories(prefix);
    const Bytes src = param_file(20000, 0x5152, 14);
    ASSERT_TRUE(zqfix::write_file(dir / "src.bin", src));
    const std::string name = param_path().filename().string();
    struct Case {
        const char *what, *entry, *data;
    } cases[] = {
        {"climbs out and back in over the file", "'../calib/' + NAME", "SRC"},
        {"climbs out beside the folder", "'../' + NAME", "SRC"},
        {"absolute name",
         "'"
         "/tmp/zq_pkg_escape_"
         "' + NAME",
         "SRC"},
        {"zip bomb", "NAME", "bytes(300 << 20)"},
    };
    const Bytes old_file = param_file(3000, 1, 6);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
        const std::string py = std::string("import zipfile\nNAME = '") + name + "'\nSRC = open('" +
                               (dir / "src.bin").string() + "', 'rb').read()\nz = zipfile.ZipFile('" +
                               (dir / "hostile.zip").string() + "', 'w', zipfile.ZIP_DEFLATED)\nz.writestr(" + c.entry +
                               ", " + c.data + ")\nz.close()\n";
        run_py3(dir / "hostile.py", py);
        const std::string zip = slurp(dir / "hostile.zip");
        ASSERT_FALSE(zip.empty());
        ASSERT_LT(zip.size(), 2u << 20);
        camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(1, 0x5152, Bytes(zip.begin(), zip.end()))});
        const std::vector<std::string> before = all_files();
        camera().clear_transcript();
        EXPECT_FALSE(zelox_param_load_from_dev(dev));
        EXPECT_TRUE(slurp(param_path()) == str(old_file));
        EXPECT_EQ(all_files(), before);
        EXPECT_FALSE(fs::exists("/tmp/zq_pkg_escape_" + name));
        EXPECT_EQ(modes_set(), (std::vector<int>{DEV_MODE_DATA_UP, DEV_MODE_NORMAL}));
        EXPECT_FALSE(camera().capturing());
    }
}

// Directory bombs in a zipped package: the one file 1500 folders deep,
// 300 entries of 2000 folders each (unpacked whole, they would make 600,000
// folders), more folder entries than allowed, and two files. Each is
// refused from the archive's central directory: the earlier file stays and
// nothing is written anywhere. A file within the depth, beside a few
// folder entries, is taken.
TEST_F(CalibPkgSim, DirectoryBombsAreRefusedBeforeAnythingIsWritten) {
    open();
    fs::create_directories(prefix);
    const Bytes src = param_file(20000, 0x5151, 13);
    ASSERT_TRUE(zqfix::write_file(dir / "src.bin", src));
    const Bytes old_file = param_file(3000, 1, 6);
    struct Case {
        const char *what, *entries;
        bool taken;
    } cases[] = {
        {"one file 1500 folders deep", "z.writestr('a/' * 1500 + 'p.bin', SRC)", false},
        {"300 entries 2000 folders deep",
         "for i in range(300): z.writestr('d%d/' % i + 'a/' * 1999 + 'p.bin', b'' if i else SRC)", false},
        {"17 folder entries", "for i in range(17): z.writestr('f%d/' % i, b'')\nz.writestr('p.bin', SRC)", false},
        {"two files", "z.writestr('p.bin', SRC)\nz.writestr('q.bin', b'x')", false},
        {"16 folders deep beside 16 folder entries",
         "for i in range(16): z.writestr('a/' * (i + 1), b'')\nz.writestr('a/' * 16 + 'p.bin', SRC)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
        run_py3(dir / "bomb.py", "import zipfile\nSRC = open('" + (dir / "src.bin").string() +
                                     "', 'rb').read()\nz = zipfile.ZipFile('" + (dir / "bomb.zip").string() +
                                     "', 'w', zipfile.ZIP_DEFLATED)\n" + c.entries + "\nz.close()\n");
        const std::string zip = slurp(dir / "bomb.zip");
        ASSERT_FALSE(zip.empty());
        ASSERT_LT(zip.size(), size_t{zq::pkg::ZQ_MAX_PACKAGE} - 1000);
        camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(1, 0x5151, Bytes(zip.begin(), zip.end()))});
        fs::remove(dir / "bomb.zip");
        fs::remove(dir / "bomb.py");
        const std::vector<std::string> before = all_files();
        camera().clear_transcript();
        EXPECT_EQ(zelox_param_load_from_dev(dev), c.taken);
        EXPECT_TRUE(slurp(param_path()) == str(c.taken ? src : old_file));
        EXPECT_EQ(all_files(), before);
        EXPECT_EQ(modes_set(), (std::vector<int>{DEV_MODE_DATA_UP, DEV_MODE_NORMAL}));
    }
}

namespace {

// A step of a pull or a download that the camera leaves undone.
enum class Undone {
    none,              // nothing: the reference
    data_up_stalled,   // the switch into data-upload mode stalls (the camera does not take it)
    data_up_error,     // the switch reads an error status (the camera took the mode)
    data_up_hung,      // the switch hangs until its time-out
    stop_stalled,      // both tries at the stop after the package stall
    stop_error,        // both tries read an error status (the camera did stop)
    stop_hung,         // both tries hang until their time-out
    stop_stalled_once, // the first try at the stop stalls, the retry works
    normal_stalled,    // both attempts at normal mode stall
    normal_error,      // both attempts at normal mode read an error status (the camera took the mode)
    normal_error_one,  // the first attempt reads an error status, the retry works
    reset_stalled,     // the reset after the download stalls
    // The pull's own capture fails while its fetch waits for the package's
    // first frame (held back by the camera until then):
    fetch_bulk_error,  // a bulk transfer fails
    fetch_stall_limit, // bulk transfers stall past the stall limit
    // A pull on a capture that runs: the program's (a start that worked), or
    // one a snapshot left when its own stop stalled. The pull's first stop
    // and its switch into data-upload mode stall or hang:
    started_stalled,
    started_hung,
    snapshot_stalled,
    snapshot_hung,
};

// The capture stops the library sent since the transcript was cleared.
int stops_sent(const zsim::Camera &cam) {
    int n = 0;
    for (const auto &t : cam.transcript())
        n += t.kind == zsim::Transfer::Control && !t.is_in() && t.bRequest == zsim::REQ_CAP && t.wValue == 5;
    return n;
}

bool stop_undone(Undone u) { return u == Undone::stop_stalled || u == Undone::stop_error || u == Undone::stop_hung; }
bool data_up_undone(Undone u) {
    return u == Undone::data_up_stalled || u == Undone::data_up_error || u == Undone::data_up_hung;
}
bool fetch_fails(Undone u) { return u == Undone::fetch_bulk_error || u == Undone::fetch_stall_limit; }
bool started(Undone u) { return u == Undone::started_stalled || u == Undone::started_hung; }
bool after_snapshot(Undone u) { return u == Undone::snapshot_stalled || u == Undone::snapshot_hung; }

struct {
    zsim::Camera *camera = nullptr;
    Undone undone{};
    std::atomic<bool> fetch_armed{false};
} g_undone;

// A short command time-out (for a hang), until arm_undone's normal step.
void quick_commands() {
    usb_ll_timing_t quick = simtest::patient_timing();
    quick.cmd_timeout_ms = 250;
    quick.poll_limit_ms = 250;
    usb_ll_test_set_timing(&quick);
}

// Arms the row's fault at its step (and, for a hang, a short command
// time-out around that step's commands only).
void arm_undone(zelox_dev_t *, zq::pkg::Step step) {
    using zq::pkg::Step;
    const Undone u = g_undone.undone;
    auto f = g_undone.camera->faults();
    if (step == Step::data_up) {
        if (u == Undone::data_up_stalled) {
            f->control_stall = 1;
            f->control_stall_request = zsim::REQ_DEV;
        } else if (u == Undone::data_up_error) {
            f->status_error = 1;
        } else if (u == Undone::data_up_hung || u == Undone::snapshot_hung) {
            quick_commands();
            f->control_hang = 1;
            f->control_hang_request = zsim::REQ_DEV;
        }
        if (u == Undone::snapshot_stalled) {
            f->control_stall = 1;
            f->control_stall_request = zsim::REQ_DEV;
        }
    } else if (step == Step::transferred) {
        if (u == Undone::stop_stalled || u == Undone::stop_stalled_once) {
            f->control_stall = u == Undone::stop_stalled ? 2 : 1;
            f->control_stall_request = zsim::REQ_CAP;
        } else if (u == Undone::stop_error) {
            f->status_error = 2;
        } else if (u == Undone::stop_hung) {
            quick_commands();
            f->control_hang = 2;
            f->control_hang_request = zsim::REQ_CAP;
        }
    } else if (step == Step::normal) {
        const usb_ll_timing_t patient = simtest::patient_timing();
        usb_ll_test_set_timing(&patient);
        if (u == Undone::normal_stalled) {
            f->control_stall = 2;
            f->control_stall_request = zsim::REQ_DEV;
        } else if (u == Undone::normal_error || u == Undone::normal_error_one) {
            f->status_error = u == Undone::normal_error ? 2 : 1;
        }
    } else if (step == Step::reset && u == Undone::reset_stalled) {
        f->control_stall = 1;
        f->control_stall_request = zsim::REQ_DEV;
    }
}

// Arms the row's transfer fault the first time the pull's fetch, waiting for
// a frame, runs the thread's fetch check: the error comes while it waits.
bool arm_in_fetch(void *) {
    const Undone u = g_undone.undone;
    if (fetch_fails(u) && !g_undone.fetch_armed.exchange(true)) {
        auto f = g_undone.camera->faults();
        if (u == Undone::fetch_bulk_error) {
            f->bulk_error = 1;
        } else {
            f->bulk_stall = 1000;
        }
    }
    return false;
}

// Arms the camera to leave its next capture command unanswered (the
// snapshot's stop; a hang's short time-out until arm_undone's normal step).
void stall_next_stop(zsim::Camera &cam) {
    auto f = cam.faults();
    f->control_stall = 1;
    f->control_stall_request = zsim::REQ_CAP;
}
void hang_next_stop(zsim::Camera &cam) {
    quick_commands();
    auto f = cam.faults();
    f->control_hang = 1;
    f->control_hang_request = zsim::REQ_CAP;
}

std::atomic<int> g_errs_seen{0};
bool count_err(zelox_dev_t *, int, void *) {
    g_errs_seen++;
    return true;
}

} // namespace

// Without a close, the camera leaves a step after the package's transfer
// undone: the pull's stop of the capture (both tries stalled, an error
// status, hung), the switch back to normal mode (both attempts), or the
// reset after a download. The call answers false; the pull's file is the
// camera's all the same (its package arrived whole). What the camera is
// left doing is read from the camera, and what a program does next is
// tried: after a stop left unanswered the pull's capture is not the
// program's: it is not ongoing, the cache is back at 4 frames, and a
// snapshot starts the capture anew, the camera's stop sent first; a camera
// left in data-upload mode streams package frames until the program sets
// it back to normal mode; a camera not reset takes the reset from the
// program. One stall of the stop, and one error status on the switch back,
// are taken by the retry: the pull answers true.
TEST_F(CalibPkgSim, StepsTheCameraLeavesUndoneAnswerFalse) {
    const Bytes src = param_file(900000, 0x4b4b, 19); // six frames: more than the usual cache of four
    const Bytes pkg = package(0, 0x4b4b, src);
    ASSERT_EQ(pkg.size(), 6u * 153600);
    camera().set_generated_frames(0, 320, 240, 320 * 240 * 4);
    fs::create_directories(prefix);
    fs::create_directories(dir / "src");
    ASSERT_TRUE(zqfix::write_file(dir / "src" / "mine.bin", src));
    const Bytes old_file = param_file(3000, 1, 20);
    const struct {
        Undone undone;
        const char *name;
    } rows[] = {
        {Undone::stop_stalled, "the stop stalls twice"},
        {Undone::stop_error, "the stop reads two error statuses"},
        {Undone::stop_hung, "the stop hangs twice"},
        {Undone::stop_stalled_once, "the stop stalls once"},
        {Undone::normal_stalled, "normal mode stalls twice"},
        {Undone::normal_error, "normal mode reads two error statuses"},
        {Undone::normal_error_one, "normal mode reads one error status"},
        {Undone::reset_stalled, "the reset stalls"},
    };
    std::vector<uint8_t> buf(320 * 240 * 4);
    g_undone.camera = &camera();
    const StepHook hook(arm_undone);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Undone u = row.undone;
        const bool pull = u != Undone::reset_stalled;
        camera().set_image(3, pull ? zsim::Image{0xFFFB, 0x10194010, true, pkg} : zsim::Image{});
        open();
        ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
        const uint32_t resets = camera().reset_count(DEV_RST_DEV);
        g_undone.undone = u;
        const bool answer = pull ? zelox_param_load_from_dev(dev)
                                 : zelox_calib_bin_data_pk_and_download_ex(dev, 0, 1,
                                                                           (dir / "src" / "mine.bin").c_str());
        usb_ll_timing_t patient = simtest::patient_timing();
        usb_ll_test_set_timing(&patient);
        {
            auto f = camera().faults();
            EXPECT_EQ(f->control_stall + f->control_hang + f->status_error, 0) << "a fault was not used";
        }
        EXPECT_EQ(answer, u == Undone::normal_error_one || u == Undone::stop_stalled_once);
        EXPECT_TRUE(slurp(param_path()) == str(pull ? src : old_file));
        EXPECT_EQ(prefix_files(), std::vector<std::string>{param_path().filename().string()});
        // The camera's own state.
        EXPECT_EQ(camera().param(PARAM_DEV_MODE)[0], u == Undone::normal_stalled ? DEV_MODE_DATA_UP : DEV_MODE_NORMAL);
        EXPECT_EQ(camera().capturing(), u == Undone::stop_stalled || u == Undone::stop_hung);
        EXPECT_EQ(camera().reset_count(DEV_RST_DEV), resets);
        zelox_cap_cfg_t cfg;
        zelox_cap_config_get(dev, &cfg);
        EXPECT_TRUE(!pull || cfg.cache_frames_cnt == 4u) << cfg.cache_frames_cnt;

        // What the program does next.
        zelox_frame_t fr;
        EXPECT_FALSE(zelox_cap_is_ongoing(dev));
        if (u == Undone::normal_stalled) {
            ASSERT_TRUE(zelox_cap_snapshot(dev, buf.data(), uint32_t(buf.size()), &fr));
            EXPECT_EQ(fr.frame_info.frame_format, zsim::PKG_FRAME_FORMAT);
            zelox_param_item_t it = mode_item(DEV_MODE_NORMAL);
            ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));
        }
        if (pull) {
            camera().clear_transcript();
            ASSERT_TRUE(zelox_cap_snapshot(dev, buf.data(), uint32_t(buf.size()), &fr));
            EXPECT_EQ(fr.frame_info.frame_format, 0);
            EXPECT_FALSE(camera().capturing());
            EXPECT_EQ(stops_sent(camera()), stop_undone(u) ? 2 : 1);
        } else {
            EXPECT_FALSE(fs::exists(dir / kPkgName));
            EXPECT_TRUE(camera().image(3).data == pkg);
            reset_then_close(resets);
        }
    }
}

namespace {
class CalibPkgThreaded : public PkgEnv {};
} // namespace

// Two cameras pull their packages at the same time into one prefix, one
// raw and one zipped: each gets its own file, and no working file is left.
TEST_F(CalibPkgThreaded, TwoCamerasPullAtOnce) {
    zsim::Bed bed;
    zsim::Device *cams[2] = {};
    Bytes src[2];
    for (int i = 0; i < 2; i++) {
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        c.port = uint8_t(3 + i);
        cams[i] = &bed.add(c);
        zsim::Camera &cam = cams[i]->camera();
        uint8_t serial[12] = {uint8_t(0x10 + i), 0, 0, 0x5A, 2, 0, 0, 0, 3, 0, 0, 0};
        cam.set_param(PARAM_INFO_SERIAL, serial, 12);
        auto o = cam.stream_options();
        o.fps = 100;
        cam.set_stream_options(o);
        src[i] = param_file(300000 + 1000 * size_t(i), 0x7000u + uint32_t(i), 30u + uint32_t(i));
        Bytes payload = src[i];
        if (i == 1) {
            ASSERT_TRUE(zqfix::write_file(dir / "src1.bin", src[i]));
            run_py3(dir / "z.py", "import zipfile\nz = zipfile.ZipFile('" + (dir / "one.zip").string() +
                                      "', 'w', zipfile.ZIP_DEFLATED)\nz.write('" + (dir / "src1.bin").string() +
                                      "', 'zelox_param.bin')\nz.close()\n");
            const std::string z = slurp(dir / "one.zip");
            ASSERT_FALSE(z.empty());
            payload.assign(z.begin(), z.end());
        }
        cam.set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(uint8_t(i), 0x7000u + uint32_t(i), payload)});
    }
    zelox_dev_t *devs[2] = {zelox_dev_open_by_uri("usb://1:3"), zelox_dev_open_by_uri("usb://1:4")};
    ASSERT_NE(devs[0], nullptr);
    ASSERT_NE(devs[1], nullptr);
    ASSERT_NE(zq_priv_get_param_id(devs[0]), zq_priv_get_param_id(devs[1]));
    fs::create_directories(prefix);
    bool ok[2] = {false, false};
    std::thread t0([&] { ok[0] = zelox_param_load_from_dev(devs[0]); });
    std::thread t1([&] { ok[1] = zelox_param_load_from_dev(devs[1]); });
    t0.join();
    t1.join();
    std::vector<std::string> want;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ok[i]);
        const fs::path p = prefix / ("zelox_param_" + std::to_string(zq_priv_get_param_id(devs[i])) + ".bin");
        EXPECT_TRUE(slurp(p) == str(src[i]));
        EXPECT_EQ(cams[i]->camera().param(PARAM_DEV_MODE)[0], DEV_MODE_NORMAL);
        EXPECT_FALSE(cams[i]->camera().capturing());
        want.push_back(p.filename().string());
        zelox_dev_close(devs[i]);
    }
    std::vector<std::string> got;
    for (auto &e : fs::directory_iterator(prefix)) got.push_back(e.path().filename().string());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

namespace {

class CalibPkgCloseThreaded : public CalibPkgSim {};

// What the package's before-fetch hook does with the device it is given.
enum class CloseBy { other_thread_waits, other_thread_gives_up, the_pulling_thread };
struct CloseInPull {
    CloseBy how = CloseBy::other_thread_waits;
    std::thread closer;
    std::atomic<bool> closed{false};
} g_close;

// Polls `done` for up to 10 s (a hook must not hang a broken build).
template <class F>
void wait_until(F done) {
    for (int i = 0; i < 10000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void close_in_pull(zelox_dev_t *dev) {
    if (g_close.how == CloseBy::the_pulling_thread) {
        zelox_dev_close(dev);
        g_close.closed = true;
        return;
    }
    g_close.closer = std::thread([dev] {
        zelox_dev_close(dev);
        g_close.closed = true;
    });
    if (g_close.how == CloseBy::other_thread_gives_up) {
        wait_until([] { return g_close.closed.load(); });
    } else {
        // Until the close has begun: calls on the device are refused.
        zelox_dev_info_t info;
        wait_until([dev, &info] { return g_close.closed.load() || !zelox_dev_get_info(dev, &info); });
    }
}

} // namespace

// The device is closed while a pull holds in its fetch: by another thread
// that waits for the pull (as long as it takes), by one that gives up waiting
// and leaves the device to the pull, and by the pulling thread itself (from
// the hook, as from a callback). The close completes; the pull's remaining
// steps are refused, so it ends with false and the earlier file in place;
// the device's record and handle are freed once, when the last of the two
// is done (the sanitizer build sees any use after that, and any leak); and
// the camera opens again.
TEST_F(CalibPkgCloseThreaded, CloseWhileAPullIsInItsFetch) {
    const Bytes src = param_file(600000, 0x3131, 15); // four frames
    camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 0x3131, src)});
    const zq_core_timing_t patient = simtest::patient_fetch_timing();
    zq_core_timing_t impatient = patient;
    impatient.close_wait_step_ms = 5;
    impatient.close_wait_steps = 1;
    fs::create_directories(prefix);
    const Bytes old_file = param_file(3000, 1, 16);
    zq::pkg::set_before_fetch_for_tests(close_in_pull);
    for (CloseBy how : {CloseBy::other_thread_waits, CloseBy::other_thread_gives_up, CloseBy::the_pulling_thread}) {
        SCOPED_TRACE(static_cast<int>(how));
        open();
        ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
        const std::string file = param_path().filename().string();
        g_close.how = how;
        g_close.closed = false;
        zq_core_test_set_timing(how == CloseBy::other_thread_gives_up ? &impatient : &patient);
        const bool pulled = zelox_param_load_from_dev(dev);
        dev = nullptr; // closed (and freed) by now
        if (g_close.closer.joinable()) g_close.closer.join();
        zq_core_test_set_timing(&patient);
        EXPECT_TRUE(g_close.closed.load());
        EXPECT_FALSE(pulled);
        EXPECT_TRUE(slurp(prefix / file) == str(old_file));
        EXPECT_EQ(prefix_files(), std::vector<std::string>{file});
        EXPECT_FALSE(camera().capturing());
        open();
        zelox_dev_info_t info;
        EXPECT_NE(zelox_dev_get_info(dev, &info), nullptr);
        zelox_dev_close(dev);
        dev = nullptr;
    }
    zq::pkg::set_before_fetch_for_tests(nullptr);
}

namespace {

// A close on another thread that begins at one step of a pull or a download:
// the calling thread waits at that step until the close has reached `at`
// (marked closing, or its own stop of the capture done), and the close waits
// there until the call has returned.
struct CloseAtStep {
    zq::pkg::Step step{};
    zq::CloseStep at{};
    std::thread closer;
    std::atomic<bool> fired{false}, reached{false}, returned{false};
};
CloseAtStep *g_close_at = nullptr; // set while a call runs, before any thread reads it

void close_at_step(zelox_dev_t *dev, zq::pkg::Step step) {
    CloseAtStep *c = g_close_at;
    if (!c || step != c->step || c->fired.exchange(true)) return;
    c->closer = std::thread([dev] { zelox_dev_close(dev); });
    wait_until([c] { return c->reached.load(); });
}

void close_reached(zq::CloseStep step) {
    CloseAtStep *c = g_close_at;
    if (!c || step != c->at) return;
    c->reached = true;
    wait_until([c] { return c->returned.load(); });
}

} // namespace

// A close on another thread begins at each step of a pull that follows the
// package's transfer (before the pull's stop of the capture, before the
// switch back to normal mode) and of a download (before the transfer, before
// the reset), and reaches its mark or its own stop there. The call answers
// false, as the steps left are refused. The pull's file is the camera's (its
// package had arrived whole) and the camera stays in data-upload mode until
// a program that opens it again sets it back to normal mode; the download's
// package is stored (when its transfer ran) but the camera is not reset
// until the program resets it. The camera streams no more once the close
// returned, and no working file is left.
TEST_F(CalibPkgCloseThreaded, CloseAtEachStepAnswersFalse) {
    using zq::pkg::Step;
    const Bytes src = param_file(200000, 0x5a5a, 17); // two frames
    const Bytes pkg = package(0, 0x5a5a, src);
    camera().set_generated_frames(0, 320, 240, 320 * 240 * 4);
    fs::create_directories(prefix);
    fs::create_directories(dir / "src");
    ASSERT_TRUE(zqfix::write_file(dir / "src" / "mine.bin", src));
    const Bytes old_file = param_file(3000, 1, 18);
    const struct {
        Step step;
        zq::CloseStep at;
        const char *name;
    } rows[] = {
        {Step::transferred, zq::CloseStep::marked, "pull, after the transfer, close marked"},
        {Step::transferred, zq::CloseStep::stopped, "pull, after the transfer, close stopped"},
        {Step::normal, zq::CloseStep::marked, "pull, before normal mode, close marked"},
        {Step::normal, zq::CloseStep::stopped, "pull, before normal mode, close stopped"},
        {Step::download, zq::CloseStep::marked, "download, before the transfer, close marked"},
        {Step::reset, zq::CloseStep::marked, "download, before the reset, close marked"},
        {Step::reset, zq::CloseStep::stopped, "download, before the reset, close stopped"},
    };
    std::vector<uint8_t> buf(320 * 240 * 4);
    const StepHook hook(close_at_step);
    struct CloseHook {
        CloseHook() { zq_dev_test_set_close_step(close_reached); }
        ~CloseHook() { zq_dev_test_set_close_step(nullptr); }
    } close_hook;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const bool pull = row.step == Step::transferred || row.step == Step::normal;
        // A download finds the camera without a package.
        camera().set_image(3, pull ? zsim::Image{0xFFFB, 0x10194010, true, pkg} : zsim::Image{});
        open();
        const std::string file = param_path().filename().string();
        ASSERT_TRUE(zqfix::write_file(param_path(), old_file));
        camera().clear_transcript();
        const uint32_t resets = camera().reset_count(DEV_RST_DEV);
        CloseAtStep c;
        c.step = row.step;
        c.at = row.at;
        g_close_at = &c;
        const bool answer = pull ? zelox_param_load_from_dev(dev)
                                 : zelox_calib_bin_data_pk_and_download_ex(dev, 0, 1,
                                                                           (dir / "src" / "mine.bin").c_str());
        c.returned = true;
        if (c.closer.joinable()) c.closer.join();
        g_close_at = nullptr;
        dev = nullptr; // closed
        EXPECT_TRUE(c.fired.load());
        EXPECT_FALSE(answer);
        EXPECT_FALSE(camera().capturing());
        EXPECT_EQ(camera().reset_count(DEV_RST_DEV), resets);
        EXPECT_EQ(prefix_files(), std::vector<std::string>{file});
        if (pull) {
            EXPECT_TRUE(slurp(prefix / file) == str(src));
            EXPECT_EQ(modes_set(), std::vector<int>{DEV_MODE_DATA_UP});
            EXPECT_EQ(camera().param(PARAM_DEV_MODE), Bytes{DEV_MODE_DATA_UP});
        } else {
            EXPECT_TRUE(slurp(prefix / file) == str(old_file));
            EXPECT_FALSE(fs::exists(dir / kPkgName));
            const zsim::Image img = camera().image(3);
            EXPECT_EQ(img.valid, row.step == Step::reset);
            EXPECT_TRUE(!img.valid || img.data == pkg);
        }

        // What the program does next, with the camera open again.
        open();
        zelox_frame_t fr;
        if (pull) {
            ASSERT_TRUE(zelox_cap_snapshot(dev, buf.data(), uint32_t(buf.size()), &fr));
            EXPECT_EQ(fr.frame_info.frame_format, zsim::PKG_FRAME_FORMAT);
            zelox_param_item_t it = mode_item(DEV_MODE_NORMAL);
            ASSERT_TRUE(zelox_param_batch_set(dev, &it, 1));
            ASSERT_TRUE(zelox_cap_snapshot(dev, buf.data(), uint32_t(buf.size()), &fr));
            EXPECT_EQ(fr.frame_info.frame_format, 0);
        } else if (row.step == Step::reset) {
            reset_then_close(resets);
        }
    }
}

namespace {

// A driver whose calibration loading pulls the camera's package, as the EPC
// and IMX drivers do when their local file is missing or older.
bool g_pulled = false;
int pull_at_open(zelox_drv_t *drv, int, int, int) {
    g_pulled = zq::pkg::load_from_dev(drv->dev);
    return 0;
}
zelox_drv_ops_t pull_ops() {
    zelox_drv_ops_t ops = ti_drv_ops;
    ops.calib_load = pull_at_open;
    return ops;
}
const zelox_drv_ops_t g_pull_ops = pull_ops();
zelox_drv_t g_pull_row = {"package pull test driver", ZQ_MODEL_ROW0, &g_pull_ops, nullptr, nullptr};
zelox_drv_t *pull_lookup(zelox_dev_t *) { return &g_pull_row; }

} // namespace

// Pulled from the driver's calibration loading while the device opens; the
// application then captures its ordinary frames as usual.
TEST_F(CalibPkgSim, PullFromTheDriverDuringOpen) {
    const Bytes src = param_file(200000, 0xabc, 12);
    camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 0xabc, src)});
    camera().set_generated_frames(0, 320, 240, 320 * 240 * 4);
    zq_dev_test_set_drv_lookup(pull_lookup);
    g_pulled = false;
    open();
    zq_dev_test_set_drv_lookup(nullptr);
    EXPECT_TRUE(g_pulled);
    EXPECT_TRUE(slurp(param_path()) == str(src));
    EXPECT_TRUE(opens(param_path()));

    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 10;
    ASSERT_TRUE(zelox_cap_config_set(dev, &cfg));
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(320 * 240 * 4 * 2);
    zelox_frame_t fr;
    ASSERT_EQ(zelox_cap_get_frames(dev, 2, buf.data(), uint32_t(buf.size()), &fr), 2);
    EXPECT_EQ(fr.frame_info.frame_format, 0);
    EXPECT_EQ(fr.frame_info.frame_size, 320u * 240 * 4);
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// The camera goes away while its package streams inside the open: the
// open ends (with or without a device), nothing is left in the prefix, and
// the camera opens normally once it is back.
TEST_F(CalibPkgSim, CameraGoneDuringThePullAtOpen) {
    const Bytes src = param_file(600000, 0xdef, 14); // four frames
    camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 0xdef, src)});
    set_fps(10);
    fs::create_directories(prefix);
    zq_dev_test_set_drv_lookup(pull_lookup);
    g_pulled = true;
    // Unplugged (and back 100 ms later) once the package streams, however
    // long the open takes to get there.
    std::thread gone = unplug_once_streaming(100);
    dev = zelox_dev_open_by_uri("usb://1:3");
    gone.join();
    EXPECT_FALSE(g_pulled);
    if (dev) zelox_dev_close(dev);
    dev = nullptr;
    EXPECT_TRUE(prefix_files().empty());
    for (int i = 0; i < 300 && !cam->connected(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(cam->connected());
    set_fps(200);
    open();
    zq_dev_test_set_drv_lookup(nullptr);
    EXPECT_TRUE(g_pulled);
    EXPECT_TRUE(slurp(param_path()) == str(src));
    EXPECT_EQ(prefix_files(), std::vector<std::string>{param_path().filename().string()});
}

namespace {

class CalibPkgEpc : public PkgEnv {};

// The EPC camera of the synthetic scenes, with a wall at 1500 mm.
struct EpcCamera {
    zsim::PersonaOptions po;
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    explicit EpcCamera(uint16_t sw_ver = 182) {
        po.sw_ver = sw_ver;
        po.scene = zscene::flat_wall(1500);
        cam = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(cam->camera(), po);
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
    }
};

// A calibration for the persona's 12 MHz at 320 x 240 that adds 37 mm (or
// `add_mm`) to every distance, with the temperature correction in effect off
// (and the blocks `more`).
Bytes epc_calibration(uint32_t blk_ts, int add_mm = 37, const std::vector<Bytes> &more = {}) {
    zqfix::Header h;
    h.ts = blk_ts;
    h.blk_ts = blk_ts;
    zqfix::DrnuInfo di;
    di.type = zqfix::kDrnuTable;
    di.freq = 12000000;
    di.width = 320;
    di.height = 240;
    di.fps = 30;
    zqfix::DrnuModel m;
    m.offset_mm = add_mm;
    std::vector<float> gain(320 * 240, 1.0f), offs(320 * 240, float(add_mm));
    zqfix::TempHdr th;
    th.freq = 12000000;
    std::vector<Bytes> blocks = {zqfix::drnu_block(di, h, zqfix::drnu_table_payload(m, gain, offs)),
                                 zqfix::temp_coef_block(th, {1e-9f, 1e-9f, 1e-9f, 1e-9f, 1e-9f})};
    blocks.insert(blocks.end(), more.begin(), more.end());
    return zqfix::param_file(h, blocks);
}

// Distances of one captured frame.
std::vector<uint16_t> wall(zelox_dev_t *dev) {
    std::vector<uint8_t> raw(320 * 240 * 2 * 4);
    zelox_frame_t fr;
    if (zelox_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fr) != 1) return {};
    std::vector<uint16_t> d(320 * 240);
    int n = zelox_frame_get_dist_u16(dev, d.data(), int(d.size()), raw.data(), int(fr.frame_info.frame_size),
                                     &fr.frame_info);
    if (n != int(d.size())) d.clear();
    return d;
}

} // namespace

// The EPC driver opens a camera that has no local calibration file: it
// pulls the camera's package (raw or zipped) and decodes with it.
TEST_F(CalibPkgEpc, DriverDecodesWithThePulledCalibration) {
    for (uint8_t zip : {0, 1}) {
        SCOPED_TRACE(zip ? "zipped" : "raw");
        EpcCamera ec;
        const Bytes calib = epc_calibration(0x5000 + zip);
        ASSERT_TRUE(zqfix::write_file(dir / "epc.bin", calib));
        ASSERT_TRUE(zq::pkg::encode_construct((dir / "epc.bin").c_str(), (dir / "epc.pkg").c_str(), 1, zip));
        std::string pkg = slurp(dir / "epc.pkg");
        ec.cam->camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, Bytes(pkg.begin(), pkg.end())});

        zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(d, nullptr);
        const fs::path local = ec.persona->calib_path(prefix.string() + "/");
        EXPECT_TRUE(slurp(local) == str(calib));
        zelox_dev_info_t info;
        ASSERT_NE(zelox_dev_get_info(d, &info), nullptr);
        ASSERT_EQ(info.calib.n_freq, 1u);
        EXPECT_EQ(info.calib.freq_list[0], 12000000u);
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        ASSERT_TRUE(zelox_cap_config_set(d, &cfg));
        ASSERT_TRUE(zelox_cap_start(d));
        std::vector<uint16_t> calibrated = wall(d);
        zelox_cap_stop(d);
        zelox_dev_close(d);

        // The same camera without a package to offer and without the file:
        // the driver decodes uncalibrated.
        fs::remove(local);
        Bytes none(18, 0);
        ec.cam->camera().set_param(PARAM_INFO_CALIB, none.data(), 18);
        d = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(zelox_cap_config_set(d, &cfg));
        ASSERT_TRUE(zelox_cap_start(d));
        std::vector<uint16_t> plain = wall(d);
        zelox_cap_stop(d);
        zelox_dev_close(d);

        ASSERT_EQ(calibrated.size(), plain.size());
        ASSERT_FALSE(plain.empty());
        int off = 0;
        for (size_t i = 0; i < plain.size(); i++) {
            if (plain[i] == 0 || calibrated[i] != plain[i] + 37) off++;
        }
        EXPECT_EQ(off, 0);
        EXPECT_NEAR(plain[320 * 120 + 160], 1500, 2);
    }
}

namespace {

// Replays a recording of the persona's camera that carries `calib`: the
// replay publishes it under the camera's usual name. True when it did.
bool replay_recording_with(const fs::path &dir, const zsim::Persona &p, const fs::path &local, const Bytes &calib) {
    rrec::Recipe sp;
    sp.chip_id = 0x123;
    sp.wafer_id = 7;
    sp.serial = p.param_id() ^ (uint32_t(sp.wafer_id) << 16 | sp.chip_id); // the camera's id
    sp.calib = true;
    sp.calib_data = calib;
    sp.frames = {rrec::pattern_frame(1, sp.width * sp.height * 8)};
    const fs::path rec = dir / "replayed.oni";
    if (!rrec::write(rec.string(), sp)) return false;
    zelox_dev_t *d = zelox_dev_open_by_uri(("file://" + rec.string()).c_str());
    if (!d) return false;
    zelox_dev_close(d);
    return slurp(local) == str(calib) && zq::calib::is_replayed(local.c_str());
}

} // namespace

// A recording made elsewhere carries a calibration for this camera's id with
// a time stamp that no camera reports (blk_ts 0xFFFFFFFF, always "newer"),
// and replaying it leaves that file under the camera's usual name. The real
// camera then still pulls and decodes with its own calibration.
TEST_F(CalibPkgEpc, ReplayedCalibrationNeverStandsForTheCamerasOwn) {
    EpcCamera ec;
    const Bytes own = epc_calibration(0x5000);
    ASSERT_TRUE(zqfix::write_file(dir / "epc.bin", own));
    ASSERT_TRUE(zq::pkg::encode_construct((dir / "epc.bin").c_str(), (dir / "epc.pkg").c_str(), 1, 0));
    const std::string pkg = slurp(dir / "epc.pkg");
    ec.cam->camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, Bytes(pkg.begin(), pkg.end())});
    fs::create_directories(prefix);
    const fs::path local = ec.persona->calib_path(prefix.string() + "/");
    ASSERT_TRUE(replay_recording_with(dir, *ec.persona, local, epc_calibration(0xFFFFFFFF, 400)));

    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(slurp(local) == str(own));
    EXPECT_FALSE(fs::exists(local.string() + zq::calib::ZQ_REPLAYED_SUFFIX));
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    ASSERT_TRUE(zelox_cap_config_set(d, &cfg));
    ASSERT_TRUE(zelox_cap_start(d));
    const std::vector<uint16_t> dist = wall(d);
    zelox_cap_stop(d);
    zelox_dev_close(d);
    ASSERT_EQ(dist.size(), 320u * 240u);
    EXPECT_NEAR(dist[320 * 120 + 160], 1537, 2);
}

namespace {

// The IMX camera of the synthetic scenes: 120 and 40 MHz, a wall at 1500 mm.
struct ImxCamera {
    zsim::PersonaOptions po;
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    explicit ImxCamera(uint16_t sw_ver = 182) {
        po.sw_ver = sw_ver;
        po.family = zsim::Family::Imx;
        po.model = ZQ_MODEL_ROW4;
        po.mod_freq = 120000000;
        po.mod_freq1 = 40000000;
        po.frame_format = 0x11;
        po.tcb = 350;
        po.tib = 300;
        po.scene = zscene::flat_wall(1500);
        cam = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(cam->camera(), po);
        auto o = cam->camera().stream_options();
        o.fps = 200;
        cam->camera().set_stream_options(o);
    }
};

// DRNU tables for both frequencies at 640 x 480 with one offset everywhere,
// calibrated at the persona's temperatures (and a header lens of cx = cy =
// fx = fy = `lens`, unless 0).
Bytes imx_calibration(uint32_t blk_ts, float offs, double lens = 0) {
    zqfix::Header h;
    h.ts = blk_ts;
    h.blk_ts = blk_ts;
    if (lens != 0) {
        h.cx = h.cy = h.fx = h.fy = lens;
        h.width = 640;
        h.height = 480;
    }
    std::vector<Bytes> blocks;
    for (uint32_t f : {120000000u, 40000000u}) {
        zqfix::DrnuInfo di;
        di.type = zqfix::kDrnuTable;
        di.freq = f;
        di.t_cal_cb = 350;
        di.t_cal_ib = 300;
        di.fps = 30;
        di.width = 640;
        di.height = 480;
        std::vector<float> gain(640 * 480, 1.0f), off(640 * 480, offs);
        blocks.push_back(zqfix::drnu_block(di, h, zqfix::drnu_table_payload({}, gain, off)));
    }
    return zqfix::param_file(h, blocks);
}

std::vector<uint16_t> imx_wall(zelox_dev_t *dev) {
    std::vector<uint8_t> raw(8 << 20);
    zelox_frame_t fr;
    if (zelox_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fr) != 1) return {};
    std::vector<uint16_t> d(size_t(fr.frame_info.width) * fr.frame_info.height);
    int n = zelox_frame_get_dist_u16(dev, d.data(), int(d.size()), raw.data(), int(fr.frame_info.frame_size),
                                     &fr.frame_info);
    if (n != int(d.size())) d.clear();
    return d;
}

class CalibPkgImx : public PkgEnv {};

} // namespace

// The IMX driver opens a camera that has no local calibration file: it
// pulls the camera's zipped package and decodes both frequencies with it.
TEST_F(CalibPkgImx, DriverDecodesWithThePulledCalibration) {
    ImxCamera ic;
    const Bytes calib = imx_calibration(0x6000, 37.0f);
    ASSERT_TRUE(zqfix::write_file(dir / "imx.bin", calib));
    ASSERT_TRUE(zq::pkg::encode_construct((dir / "imx.bin").c_str(), (dir / "imx.pkg").c_str(), 1, 1));
    std::string pkg = slurp(dir / "imx.pkg");
    ic.cam->camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, Bytes(pkg.begin(), pkg.end())});
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    const fs::path local = ic.persona->calib_path(prefix.string() + "/");
    EXPECT_TRUE(slurp(local) == str(calib));
    zelox_dev_info_t info;
    ASSERT_NE(zelox_dev_get_info(d, &info), nullptr);
    ASSERT_EQ(info.calib.n_freq, 2u);
    EXPECT_EQ(info.calib.freq_list[0], 120000000u);
    EXPECT_EQ(info.calib.freq_list[1], 40000000u);
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    ASSERT_TRUE(zelox_cap_config_set(d, &cfg));
    ASSERT_TRUE(zelox_cap_start(d));
    std::vector<uint16_t> calibrated = imx_wall(d);
    zelox_cap_stop(d);
    zelox_dev_close(d);
    fs::remove(local);
    Bytes none(18, 0);
    ic.cam->camera().set_param(PARAM_INFO_CALIB, none.data(), 18);
    d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(zelox_cap_config_set(d, &cfg));
    ASSERT_TRUE(zelox_cap_start(d));
    std::vector<uint16_t> plain = imx_wall(d);
    zelox_cap_stop(d);
    zelox_dev_close(d);
    // The calibration's offset table moves the whole wall by one amount.
    ASSERT_EQ(calibrated.size(), 640u * 480u);
    ASSERT_EQ(plain.size(), calibrated.size());
    EXPECT_NEAR(plain[640 * 240 + 320], 1500, 2);
    const int shift = int(calibrated[0]) - int(plain[0]);
    EXPECT_GT(shift, 20);
    int other = 0;
    for (size_t i = 0; i < plain.size(); i++) other += int(calibrated[i]) - int(plain[i]) != shift;
    EXPECT_EQ(other, 0);
}

// The same for the IMX driver: the file a replayed recording left under the
// camera's usual name, however new its time stamp, gives way to the
// camera's own package, and its header lens is not taken either.
TEST_F(CalibPkgImx, ReplayedCalibrationNeverStandsForTheCamerasOwn) {
    ImxCamera ic;
    const Bytes own = param_file(5000, 0x6000, 15);
    ic.cam->camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(0, 0x6000, own)});
    fs::create_directories(prefix);
    const fs::path local = ic.persona->calib_path(prefix.string() + "/");
    zqfix::Header rh;
    rh.ts = rh.blk_ts = 0xFFFFFFFF;
    rh.width = 640;
    rh.height = 480;
    rh.cx = rh.cy = rh.fx = rh.fy = 111;
    const Bytes recorded = zqfix::param_file(rh, {zqfix::block(6, Bytes(100, 3))});
    ASSERT_TRUE(replay_recording_with(dir, *ic.persona, local, recorded));
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    zelox_dev_info_t info;
    ASSERT_NE(zelox_dev_get_info(d, &info), nullptr);
    zelox_dev_close(d);
    EXPECT_TRUE(slurp(local) == str(own));
    EXPECT_FALSE(fs::exists(local.string() + zq::calib::ZQ_REPLAYED_SUFFIX));
    EXPECT_NE(info.lens.cx, 111.0f);
    EXPECT_NE(info.lens.fx, 111.0f);
}

namespace {

class CalibPkgDrivers : public PkgEnv {};

int g_pull_stops = 0; // pulls the before-fetch hook stopped

} // namespace

// A camera that reports a package of its own (time stamp 0x5000, its
// calibration adding 37 mm) and, under its usual name, a file that adds
// 500 mm and carries a lens of 111 pixels: one that a replayed recording
// left there (marked, and newer than any camera's) or the user's own older
// one. The pull at open succeeds, fails inside (the capture stops under it)
// or never streams (firmware too old to stream the package it reports). A
// marked file is never decoded with nor its lens taken: the camera decodes
// uncalibrated until its own package is pulled, also after its frequency
// and region are set again. The user's file stays in place when the pull
// fails: EPC then decodes with it, IMX mounts only a file it could verify
// (its header lens is taken at open). A marked file that a replay leaves
// while the camera is open is not taken either. What the camera's own
// calibration decodes is measured with its file in place.
TEST_F(CalibPkgDrivers, CalibrationThatIsNotTheCamerasOwn) {
    enum class Local { Own, Marked, UsersOlder, MarkedLater };
    enum class Pull { Ok, StopsInside, OldFirmware };
    enum Cal { kNone, kOwn, kFile };
    struct Case {
        const char *what;
        Local local;
        Pull pull;
        Cal epc, imx;            // the calibration each driver decodes with
        bool epc_lens, imx_lens; // the file's lens taken
    } cases[] = {
        {"marked, the pull fails inside", Local::Marked, Pull::StopsInside, kNone, kNone, false, false},
        {"marked, the firmware cannot stream", Local::Marked, Pull::OldFirmware, kNone, kNone, false, false},
        {"marked, the pull succeeds", Local::Marked, Pull::Ok, kOwn, kOwn, false, false},
        {"the user's older file, the pull fails inside", Local::UsersOlder, Pull::StopsInside, kFile, kNone, true,
         true},
        {"the user's older file, the firmware cannot stream", Local::UsersOlder, Pull::OldFirmware, kFile, kNone, true,
         true},
        {"none, the pull fails inside, then a replay leaves one", Local::MarkedLater, Pull::StopsInside, kNone, kNone,
         false, false},
    };
    // The lens the driver uses now: the file's or another.
    auto files_lens = [](zelox_dev_t *d) {
        zelox_len_param_t l;
        memset(&l, 0, sizeof l);
        return zelox_lens_param_get(d, &l, 0) && l.cx == 111.0f && l.fx == 111.0f;
    };
    struct Seen {
        int open_mm = -1, again_mm = -1; // the wall at the centre, after the open and after the settings again
        bool open_lens = false, again_lens = false;
    };
    // One camera of the family with the local file of `local`, opened with
    // the pull as `pull` makes it, a frame decoded, the frequency and region
    // set again, another decoded.
    auto run = [&](bool imx, Local local, Pull pull) {
        Seen seen;
        const uint16_t sw_ver = pull == Pull::OldFirmware ? 132 : 182;
        std::unique_ptr<EpcCamera> ec;
        std::unique_ptr<ImxCamera> ic;
        zsim::Persona *persona;
        Bytes own, file;
        const uint32_t file_ts = local == Local::Marked ? 0xFFFFFFFF : 0x4000;
        if (imx) {
            ic = std::make_unique<ImxCamera>(sw_ver);
            persona = ic->persona.get();
            own = imx_calibration(0x5000, 37.0f);
            file = imx_calibration(file_ts, 500.0f, 111);
        } else {
            ec = std::make_unique<EpcCamera>(sw_ver);
            persona = ec->persona.get();
            zqfix::Lens lens;
            lens.cx = lens.cy = lens.fx = lens.fy = 111;
            lens.width = 320;
            lens.height = 240;
            own = epc_calibration(0x5000);
            file = epc_calibration(file_ts, 500, {zqfix::lens_record(lens)});
        }
        zsim::Camera &cam = imx ? ic->cam->camera() : ec->cam->camera();
        EXPECT_TRUE(zqfix::write_file(dir / "own.bin", own));
        EXPECT_TRUE(zq::pkg::encode_construct((dir / "own.bin").c_str(), (dir / "own.pkg").c_str(), 1, 0));
        const std::string pkg = slurp(dir / "own.pkg");
        cam.set_image(3, zsim::Image{0xFFFB, 0x10194010, true, Bytes(pkg.begin(), pkg.end())});
        fs::remove_all(prefix);
        fs::create_directories(prefix);
        const fs::path path = persona->calib_path(prefix.string() + "/");
        if (local == Local::Marked) {
            EXPECT_TRUE(replay_recording_with(dir, *persona, path, file));
        } else if (local != Local::MarkedLater) {
            EXPECT_TRUE(zqfix::write_file(path, local == Local::Own ? own : file));
        }

        g_pull_stops = 0;
        zq::pkg::set_before_fetch_for_tests(pull == Pull::StopsInside ? +[](zelox_dev_t *d) {
            g_pull_stops++;
            zelox_cap_stop(d);
        }
                                                                     : nullptr);
        zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
        zq::pkg::set_before_fetch_for_tests(nullptr);
        EXPECT_NE(d, nullptr);
        if (!d) return seen;
        EXPECT_EQ(g_pull_stops, pull == Pull::StopsInside && local != Local::Own ? 1 : 0);
        const bool pulled = local == Local::Own || (local == Local::Marked && pull == Pull::Ok);
        if (local == Local::MarkedLater) {
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_TRUE(slurp(path) == str(pulled ? own : file));
        }
        EXPECT_EQ(zq::calib::is_replayed(path.c_str()), !pulled && local == Local::Marked);
        seen.open_lens = files_lens(d);
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        EXPECT_TRUE(zelox_cap_config_set(d, &cfg));
        EXPECT_TRUE(zelox_cap_start(d));
        const size_t centre = imx ? 640 * 240 + 320 : 320 * 120 + 160;
        std::vector<uint16_t> dist = imx ? imx_wall(d) : wall(d);
        if (dist.size() > centre) seen.open_mm = dist[centre];
        if (local == Local::MarkedLater) {
            EXPECT_TRUE(replay_recording_with(dir, *persona, path, file));
        }
        if (imx) {
            zelox_param_item_t it;
            memset(&it, 0, sizeof it);
            it.param_id = PARAM_DUAL_MOD_FREQ;
            it.param_val_len = 8;
            it.param_val.dual_freq.mod_freq0 = 120000000;
            it.param_val.dual_freq.mod_freq1 = 40000000;
            EXPECT_TRUE(zelox_param_batch_set(d, &it, 1));
        } else {
            EXPECT_TRUE(simtest::set_param_u32(d, PARAM_MOD_FREQ, 12000000));
            EXPECT_TRUE(simtest::set_roi_binning(d, 0));
        }
        dist = imx ? imx_wall(d) : wall(d);
        if (dist.size() > centre) seen.again_mm = dist[centre];
        seen.again_lens = files_lens(d);
        zelox_cap_stop(d);
        zelox_dev_close(d);
        return seen;
    };
    for (const bool imx : {false, true}) {
        SCOPED_TRACE(imx ? "IMX" : "EPC");
        const int own_mm = run(imx, Local::Own, Pull::Ok).open_mm;
        EXPECT_GT(own_mm, 1520);
        const int want_mm[] = {1500, own_mm, 2000};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const Seen s = run(imx, c.local, c.pull);
            const int want = want_mm[imx ? c.imx : c.epc];
            EXPECT_NEAR(s.open_mm, want, 3);
            EXPECT_NEAR(s.again_mm, want, 3);
            EXPECT_EQ(s.open_lens, imx ? c.imx_lens : c.epc_lens);
            EXPECT_EQ(s.again_lens, imx ? c.imx_lens : c.epc_lens);
        }
    }
}

// The pull of an EPC and an IMX camera, at open (no local file) and through
// zelox_param_load_from_dev() (over an older file), that the camera leaves
// partly undone or that fails: the switch into data-upload mode stalls (not
// taken), reads an error status (taken) or hangs; a bulk transfer fails, or
// transfers stall past the limit, while the pull's fetch waits for the
// package; both tries at the stop after the package stall, read an error
// status (the camera did stop) or hang; both attempts at normal mode read an
// error status (the camera took the mode). The open succeeds and the call
// answers false, each step undone logged. The camera is back in normal mode
// in every case. A package that arrived is the camera's file, and the driver
// decodes with it (without one, the open decodes uncalibrated). A stop left
// unanswered may leave the camera streaming, but that capture was the
// pull's own, not the program's: it is not ongoing, a configuration with a
// cache of 10 frames, an error callback and a recording takes effect and the
// recording waits for a start; the program's first fetch answers -2, the
// pull's capture error never reaching it nor its callback; a snapshot starts
// the capture anew (the camera's stop sent first) and stops it, a start then
// reads the camera's settings (its frame rate, 7), streams and records, and
// a stop ends it.
// Through the call only, a pull on a capture that runs, whose first stop
// stalls or hangs: on the program's capture (a start that worked) the call
// changes nothing of the program's configuration and sends the camera no
// switch of its mode, and the capture stays the program's, which its own
// stop then ends; on the capture a snapshot left when its own stop stalled,
// which was never the program's (a configuration with a cache of 3 frames
// takes effect, a fetch answers -2), the pull goes on, its switch into
// data-upload mode stalls or hangs too, and the call leaves a 4-frame cache.
// The row without a fault is the reference. The rows of the pull's own
// capture and of what it leaves of the program's (the pull and the capture
// engine are one code for both families) run on the EPC camera only.
TEST_F(CalibPkgDrivers, StepsTheCameraLeavesUndoneAtOpenAndThroughTheCall) {
    const struct {
        Undone undone;
        const char *name;
        bool imx; // also on the IMX camera
    } rows[] = {
        {Undone::none, "nothing undone", true},
        {Undone::data_up_stalled, "data-upload mode stalls", true},
        {Undone::data_up_error, "data-upload mode reads an error status", true},
        {Undone::data_up_hung, "data-upload mode hangs", true},
        {Undone::fetch_bulk_error, "a transfer fails while the pull's fetch waits", false},
        {Undone::fetch_stall_limit, "transfers stall past the limit while the pull's fetch waits", false},
        {Undone::stop_stalled, "the stop stalls twice", true},
        {Undone::stop_error, "the stop reads two error statuses", true},
        {Undone::stop_hung, "the stop hangs twice", true},
        {Undone::normal_error, "normal mode reads two error statuses", false},
        {Undone::started_stalled, "the program's capture, its stop stalls", false},
        {Undone::started_hung, "the program's capture, its stop hangs", false},
        {Undone::snapshot_stalled, "a snapshot's capture, the stop and data-upload mode stall", false},
        {Undone::snapshot_hung, "a snapshot's capture, the stop and data-upload mode hang", false},
    };
    const std::string stop_line = "[zelox_param_load_from_dev]stop capture failed: the camera may still stream\n";
    const std::string kept_line =
        "[zelox_param_load_from_dev]stop capture failed: the program's capture is left as it is\n";
    const std::string data_up_line = "[zelox_param_load_from_dev] set mode to DATA_UP failed!\n";
    const std::string normal_line =
        "[zelox_param_load_from_dev]Device set back to normal mode failed! It may not work\n";
    auto times_logged = [this](const std::string &line) {
        const std::string log = slurp(log_path);
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
        return n;
    };
    const fs::path rec = dir / "rec.oni";
    const std::string rec_name = rec.string();
    // The program's configuration: a cache of `cache` frames, an error
    // callback and a recording.
    auto program_config = [&](zelox_dev_t *d, uint32_t cache) {
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = cache;
        cfg.on_error = count_err;
        cfg.en_save_replay = 1;
        cfg.fname_replay = const_cast<char *>(rec_name.c_str());
        EXPECT_TRUE(zelox_cap_config_set(d, &cfg));
    };
    std::vector<uint8_t> buf(8 << 20);
    for (const bool imx : {false, true}) {
        SCOPED_TRACE(imx ? "IMX" : "EPC");
        std::unique_ptr<EpcCamera> ec;
        std::unique_ptr<ImxCamera> ic;
        if (imx) {
            ic = std::make_unique<ImxCamera>();
        } else {
            ec = std::make_unique<EpcCamera>();
        }
        zsim::Camera &cam = imx ? ic->cam->camera() : ec->cam->camera();
        const zsim::Persona &persona = imx ? *ic->persona : *ec->persona;
        const uint32_t format = imx ? ic->po.frame_format : ec->po.frame_format;
        const Bytes own = imx ? imx_calibration(0x5000, 37.0f) : epc_calibration(0x5000);
        ASSERT_TRUE(zqfix::write_file(dir / "own.bin", own));
        ASSERT_TRUE(zq::pkg::encode_construct((dir / "own.bin").c_str(), (dir / "own.pkg").c_str(), 1, 0));
        const std::string pkg = slurp(dir / "own.pkg");
        cam.set_image(3, zsim::Image{0xFFFB, 0x10194010, true, Bytes(pkg.begin(), pkg.end())});
        const fs::path local = persona.calib_path(prefix.string() + "/");
        const Bytes older = param_file(3000, 1, 21);
        const size_t centre = imx ? 640 * 240 + 320 : 320 * 120 + 160;
        g_undone.camera = &cam;
        for (const bool at_open : {true, false}) {
            for (const auto &row : rows) {
                const Undone u = row.undone;
                const bool running = started(u) || after_snapshot(u);
                // Nothing runs before an open.
                if ((at_open && running) || (imx && !row.imx)) continue;
                SCOPED_TRACE(std::string(at_open ? "at open: " : "through the call: ") + row.name);
                const bool arrived = !data_up_undone(u) && !fetch_fails(u) && !running; // the package
                fs::remove_all(prefix);
                fs::create_directories(prefix);
                fs::remove(rec);
                cam.set_param_u32(PARAM_FRAME_RATE, 30);
                if (!at_open) {
                    ASSERT_TRUE(zqfix::write_file(local, own)); // the open does not pull
                }
                const size_t stops_logged = times_logged(stop_line), data_ups_logged = times_logged(data_up_line),
                             kept_logged = times_logged(kept_line), normals_logged = times_logged(normal_line);
                g_undone.undone = u;
                g_undone.fetch_armed = false;
                if (fetch_fails(u)) {
                    // The camera holds back the package's frames: the pull's
                    // fetch waits, and the fault comes then.
                    cam.set_data_up_source([](uint32_t, zsim::Frame &f) {
                        f.pending = true;
                        return true;
                    });
                }
                zq_priv_fetch_check_set(arm_in_fetch, nullptr);
                zelox_dev_t *d;
                {
                    const StepHook hook(at_open ? arm_undone : nullptr);
                    d = zelox_dev_open_by_uri("usb://1:3");
                }
                ASSERT_NE(d, nullptr);
                bool answer = false;
                if (!at_open) {
                    ASSERT_TRUE(zqfix::write_file(local, older));
                    if (started(u)) {
                        program_config(d, 10);
                        ASSERT_TRUE(zelox_cap_start(d));
                    } else if (after_snapshot(u)) {
                        zq_cap_test_set_snapshot_step(+[](zq::SnapStep s) {
                            if (s == zq::SnapStep::leave) stall_next_stop(*g_undone.camera);
                        });
                        zelox_frame_t fr;
                        EXPECT_TRUE(zelox_cap_snapshot(d, buf.data(), uint32_t(buf.size()), &fr));
                        zq_cap_test_set_snapshot_step(nullptr);
                        // That capture was the snapshot's: a configuration takes effect.
                        program_config(d, 3);
                        zelox_cap_cfg_t got;
                        zelox_cap_config_get(d, &got);
                        EXPECT_EQ(got.cache_frames_cnt, 3u);
                        EXPECT_FALSE(fs::exists(rec));
                        EXPECT_EQ(zelox_cap_get_frames(d, 1, buf.data(), uint32_t(buf.size()), nullptr),
                                  ZELOX_ERR_CAP_WRONG_STATE);
                    }
                    if (running) {
                        ASSERT_TRUE(cam.capturing());
                        if (u == Undone::started_stalled || u == Undone::snapshot_stalled) {
                            stall_next_stop(cam);
                        } else {
                            hang_next_stop(cam);
                        }
                    }
                    cam.clear_transcript();
                    const StepHook hook(arm_undone);
                    answer = zelox_param_load_from_dev(d);
                }
                zq_priv_fetch_check_set(nullptr, nullptr);
                cam.set_data_up_source({});
                const usb_ll_timing_t patient = simtest::patient_timing();
                usb_ll_test_set_timing(&patient);
                {
                    auto f = cam.faults();
                    EXPECT_EQ(f->control_stall + f->control_hang + f->status_error + f->bulk_error, 0)
                        << "a fault was not used";
                    if (u == Undone::fetch_stall_limit) {
                        EXPECT_LT(f->bulk_stall, 1000 - 16) << "the stall limit was not reached";
                    }
                    f->bulk_stall = 0;
                }
                EXPECT_EQ(g_undone.fetch_armed.load(), fetch_fails(u));

                // What the pull left: the file, the log, the camera.
                if (!at_open) {
                    EXPECT_EQ(answer, u == Undone::none);
                }
                if (arrived) {
                    EXPECT_TRUE(slurp(local) == str(own));
                } else if (at_open) {
                    EXPECT_FALSE(fs::exists(local));
                } else {
                    EXPECT_TRUE(slurp(local) == str(older));
                }
                EXPECT_EQ(times_logged(stop_line) - stops_logged, stop_undone(u) ? 1u : 0u);
                EXPECT_EQ(times_logged(kept_line) - kept_logged, started(u) ? 1u : 0u);
                EXPECT_EQ(times_logged(data_up_line) - data_ups_logged,
                          data_up_undone(u) || after_snapshot(u) ? 1u : 0u);
                EXPECT_EQ(times_logged(normal_line) - normals_logged, u == Undone::normal_error ? 1u : 0u);
                EXPECT_EQ(cam.param(PARAM_DEV_MODE), Bytes{DEV_MODE_NORMAL});
                EXPECT_EQ(cam.capturing(), u == Undone::stop_stalled || u == Undone::stop_hung || running);
                EXPECT_FALSE(zelox_cap_is_ongoing(d));
                if (arrived || !at_open) {
                    zelox_dev_info_t info;
                    ASSERT_NE(zelox_dev_get_info(d, &info), nullptr);
                    EXPECT_EQ(info.calib.n_freq, imx ? 2u : 1u); // the file's frequencies
                }
                if (running) {
                    zelox_cap_cfg_t got;
                    zelox_cap_config_get(d, &got);
                    if (started(u)) {
                        // Nothing of the program's changed, and the camera's
                        // mode was left alone.
                        EXPECT_EQ(got.cache_frames_cnt, 10u);
                        EXPECT_EQ(got.on_error, count_err);
                        EXPECT_EQ(got.en_save_replay, 1);
                        EXPECT_TRUE(got.fname_replay && rec_name == got.fname_replay);
                        EXPECT_TRUE(modes_sent(cam).empty());
                    } else {
                        EXPECT_EQ(got.cache_frames_cnt, 4u);
                        EXPECT_EQ(got.on_error, nullptr);
                        EXPECT_EQ(got.en_save_replay, 0);
                        EXPECT_EQ(modes_sent(cam), (std::vector<int>{DEV_MODE_DATA_UP, DEV_MODE_NORMAL}));
                    }
                    // The program stops what still streams.
                    EXPECT_TRUE(zelox_cap_stop(d));
                    EXPECT_FALSE(cam.capturing());
                    fs::remove(rec);
                }

                // What the program does next.
                program_config(d, 10);
                zelox_cap_cfg_t got;
                zelox_cap_config_get(d, &got);
                EXPECT_EQ(got.cache_frames_cnt, 10u);
                EXPECT_FALSE(fs::exists(rec));
                g_errs_seen = 0;
                EXPECT_EQ(zelox_cap_get_frames(d, 1, buf.data(), uint32_t(buf.size()), nullptr),
                          ZELOX_ERR_CAP_WRONG_STATE);
                EXPECT_EQ(g_errs_seen.load(), 0);
                cam.clear_transcript();
                cam.set_param_u32(PARAM_FRAME_RATE, 7);
                zelox_frame_t fr;
                EXPECT_TRUE(zelox_cap_snapshot(d, buf.data(), uint32_t(buf.size()), &fr));
                EXPECT_EQ(fr.frame_info.frame_format, format);
                EXPECT_EQ(stops_sent(cam), stop_undone(u) ? 2 : 1);
                EXPECT_FALSE(cam.capturing());
                EXPECT_TRUE(fs::exists(rec)); // the snapshot's start opened it
                fs::remove(rec);
                ASSERT_TRUE(zelox_cap_start(d));
                EXPECT_TRUE(cam.capturing());
                EXPECT_TRUE(zelox_cap_is_ongoing(d));
                EXPECT_TRUE(fs::exists(rec));
                EXPECT_EQ(zq_priv_get_fps(d), 7); // the camera's, read by the start
                const std::vector<uint16_t> dist = imx ? imx_wall(d) : wall(d);
                zelox_cap_config_get(d, &got);
                EXPECT_EQ(got.cache_frames_cnt, 10u);
                EXPECT_TRUE(zelox_cap_stop(d));
                EXPECT_FALSE(cam.capturing());
                zelox_dev_close(d);
                ASSERT_GT(dist.size(), centre);
                if (arrived || !at_open) {
                    EXPECT_GT(dist[centre], 1520); // the calibration's 37 mm
                } else {
                    EXPECT_NEAR(dist[centre], 1500, 3); // uncalibrated
                }
            }
        }
    }
}
