// Soak runs on the simulated cameras: programs written the way applications
// use the library (two cameras captured from two threads, settings switched
// while another thread decodes, recordings replayed to their last frame, a
// consumer slower than the camera, callbacks that stop, restart or close,
// unplugged cameras, transfer faults, calibration pulls beside a capture,
// thousands of opens), each checked against independent truth: the scene's
// distances, the simulator's frame bytes and byte pattern.
//
// Every run lasts ZELOX_SOAK_SECONDS (default 2) per test; the open/close
// test runs ZELOX_SOAK_CYCLES cycles (default 60). ZELOX_SOAK_SEED fixes the
// random choices (the seed is printed). Long runs, for example:
//   ZELOX_SOAK_SECONDS=300 ZELOX_SOAK_CYCLES=5000 tests/sim/sim_wrap.sh
//       build/tests/sim/sim_tests --gtest_filter='Soak*'
#include "zsim_persona.h"

#include "calib_writer.h"
#include "common/zq_ids.h"
#include "usb_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long env_long(const char *name, long def) {
    const char *v = getenv(name);
    if (!v || !*v) return def;
    char *end = nullptr;
    const long r = strtol(v, &end, 10);
    return (end && *end == 0 && r > 0) ? r : def;
}
std::chrono::milliseconds soak_time() { return std::chrono::milliseconds(env_long("ZELOX_SOAK_SECONDS", 2) * 1000); }
unsigned soak_seed() {
    static const unsigned seed = static_cast<unsigned>(
        env_long("ZELOX_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF)));
    return seed;
}

[[maybe_unused]] int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n - 3; // ".", ".." and the directory itself
}
[[maybe_unused]] long rss_kib() {
    long pages = 0, rss = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

uint64_t hash_bytes(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h ^ n;
}

// A frame of the generated stream (Camera::set_generated_frames) is whole
// when byte i is (b0 + i) mod 256.
[[maybe_unused]] bool pattern_whole(const uint8_t *p, size_t n) {
    for (size_t i = 1; i < n; i++)
        if (p[i] != static_cast<uint8_t>(p[0] + i)) return false;
    return true;
}

bool set_param_u32(zelox_dev_t *d, zelox_dev_param_e id, uint32_t v) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = id;
    it.param_val_len = 4;
    memcpy(it.param_val.raw, &v, 4);
    return zelox_param_batch_set(d, &it, 1);
}
bool set_roi_binning(zelox_dev_t *d, uint8_t binning) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_ROI;
    zelox_param_roi_t roi{};
    roi.erow = 239;
    roi.ecol = 319;
    roi.binning = binning;
    it.param_val_len = sizeof roi;
    memcpy(it.param_val.raw, &roi, sizeof roi);
    return zelox_param_batch_set(d, &it, 1);
}
bool configure(zelox_dev_t *d, uint32_t cache, const std::string &record_to = "", uint8_t rewind = 0,
               zelox_cap_frdy_f frdy = nullptr, zelox_cap_err_f err = nullptr) {
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = cache;
    c.en_fdev_rewind = rewind;
    c.on_frame_ready = frdy;
    c.on_error = err;
    if (!record_to.empty()) {
        c.fname_replay = const_cast<char *>(record_to.c_str());
        c.en_save_replay = 1;
        c.en_save_dist_u16 = 1;
        c.en_save_gray_u16 = 1;
    }
    return zelox_cap_config_set(d, &c);
}

// EPC calibration: one 320 x 240 type-3 block per frequency, offset 0.
Bytes epc_calib(const std::vector<uint32_t> &freqs) {
    zqfix::Header fh;
    fh.blk_ts = 100;
    fh.ts = 100;
    std::vector<Bytes> blocks;
    for (uint32_t f : freqs) {
        zqfix::DrnuInfo di;
        di.freq = f;
        di.width = 320;
        di.height = 240;
        di.t_cal_cb = 400;
        di.t_cal_ib = 350;
        di.fps = 30;
        blocks.push_back(zqfix::drnu_block(
            di, fh, zqfix::drnu_table_payload({}, std::vector<float>(320 * 240, 1.0f), std::vector<float>(320 * 240, 0.0f))));
    }
    return zqfix::param_file(fh, blocks);
}

// IMX calibration for the use-case frequencies (120, 40, 20 MHz): per-pixel
// tables that take away the scene's offset pattern.
Bytes imx_calib(const zsim::PersonaOptions &o) {
    const uint32_t w = 640, h = 480;
    std::vector<float> gain(size_t(w) * h, 1.0f), off(gain.size()), off_low(gain.size());
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const float pat = float(zscene::offset_pattern_mm(int(x), int(y)));
            off[y * w + x] = -pat;
            off_low[y * w + x] = 75.0f - pat; // a fallback to f1 subtracts 75 mm
        }
    zqfix::Header fh;
    fh.blk_ts = 100;
    std::vector<zqfix::Bytes> blocks;
    for (uint32_t f : {120000000u, 40000000u, 20000000u}) {
        zqfix::DrnuInfo di;
        di.type = zqfix::kDrnuTable;
        di.freq = f;
        di.t_cal_cb = o.tcb;
        di.t_cal_ib = o.tib;
        di.fps = uint8_t(o.fps);
        di.width = w;
        di.height = h;
        blocks.push_back(zqfix::drnu_block(di, fh, zqfix::drnu_table_payload({}, gain, f == 120000000u ? off : off_low)));
    }
    return zqfix::param_file(fh, blocks);
}

class SoakEnv : public ::testing::Test {
protected:
    fs::path dir;
    std::mt19937 rng{soak_seed()};

    void SetUp() override {
        // Frames for new settings are made while the host's commands wait:
        // allow for a sanitizer build on a busy machine.
        usb_ll_timing_t tm = usb_ll_timing_default();
        tm.cmd_timeout_ms = 30000;
        tm.poll_limit_ms = 30000;
        usb_ll_test_set_timing(&tm);
        char t[] = "/tmp/zq_soak_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        fs::create_directories(dir / "cal");
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        ASSERT_EQ(zelox_path_set(prefix().c_str()), 0);
        printf("[ soak     ] seed %u, %ld s\n", soak_seed(), static_cast<long>(soak_time().count() / 1000));
    }
    void TearDown() override {
        zelox_uninit();
        zelox_path_set("");
        usb_ll_test_set_timing(nullptr);
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir, ec);
    }
    std::string prefix() const { return (dir / "cal").string() + "/"; }
    int rnd(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
};

// What a camera sends for its present settings and what it decodes to,
// published by the thread that changes the settings. `gen` is odd while a
// change is under way; a decode is held against the truth only when the
// generation was even and the same before the fetch and after the decode.
struct Expect {
    std::atomic<uint32_t> gen{0};
    std::mutex mu;
    std::shared_ptr<const zscene::Generated> frame;
    std::shared_ptr<const zscene::Scene> truth;
    double shift_mm = 0;     // truth + shift is the expected distance
    bool unpatterned = false; // the calibration takes the scene's offset pattern away
    std::set<uint64_t> seen; // every frame the camera was ever asked for

    void publish(const zsim::Persona &p, double shift) {
        auto g = std::make_shared<const zscene::Generated>(p.current());
        auto s = std::make_shared<const zscene::Scene>(p.scene());
        std::lock_guard<std::mutex> l(mu);
        frame = g;
        truth = s;
        shift_mm = shift;
        seen.insert(hash_bytes(g->frame.data.data(), g->frame.data.size()));
    }
};

struct Tally {
    std::atomic<long> frames{0}, checked{0}, stale{0}, unknown{0}, off_truth{0}, short_decode{0};
    std::string report(const char *name) const {
        char b[256];
        snprintf(b, sizeof b, "%s: %ld frames, %ld held against the truth, %ld of older settings, %ld unknown, %ld off, %ld short",
                 name, frames.load(), checked.load(), stale.load(), unknown.load(), off_truth.load(), short_decode.load());
        return b;
    }
};

// Fetches and decodes until the deadline; every frame must be one the camera
// was asked for, and a frame of the present settings decodes to the truth
// within tol millimetres.
void decode_loop(zelox_dev_t *dev, Expect &ex, Tally &t, double tol, Clock::time_point until, const char *name) {
    Bytes buf(8u << 20);
    std::vector<uint16_t> dist, gray;
    int reported = 0;
    struct Later {
        uint64_t hash;
        zelox_frame_info_t fi;
    };
    std::vector<Later> later;
    while (Clock::now() < until) {
        const uint32_t g1 = ex.gen.load();
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        const int got = zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
        if (got != 1) {
            if (got < 0 && got != ZELOX_ERR_CAP_FRAME_DISCARD) {
                ADD_FAILURE() << name << ": fetch " << got;
                return;
            }
            continue;
        }
        t.frames++;
        const zelox_frame_info_t fi = fr.frame_info;
        std::shared_ptr<const zscene::Generated> want;
        std::shared_ptr<const zscene::Scene> truth;
        double shift = 0;
        bool unpatterned = false;
        {
            std::lock_guard<std::mutex> l(ex.mu);
            unpatterned = ex.unpatterned;
            want = ex.frame;
            truth = ex.truth;
            shift = ex.shift_mm;
        }
        const bool current = want && fi.frame_size == want->frame.data.size() &&
                             memcmp(buf.data(), want->frame.data.data(), fi.frame_size) == 0;
        if (!current) {
            // Checked at the end: a frame of new settings may arrive before
            // the changing thread has published them.
            t.stale++;
            later.push_back({hash_bytes(buf.data(), fi.frame_size), fi});
        }
        const int n = static_cast<int>(fi.width * fi.height), len = static_cast<int>(fi.frame_size);
        dist.assign(static_cast<size_t>(n), 0xBEEF);
        gray.assign(static_cast<size_t>(n), 0xBEEF);
        const int kd = zelox_frame_get_dist_u16(dev, dist.data(), n, buf.data(), len, &fi);
        const int kg = zelox_frame_get_gray_u16(dev, gray.data(), n, buf.data(), len, &fi);
        const uint32_t g2 = ex.gen.load();
        if (!current || g1 != g2 || (g1 & 1u)) continue;
        if (kd != n || kg != n) {
            t.short_decode++;
            if (reported++ < 3) ADD_FAILURE() << name << ": decode gave " << kd << "/" << kg << " of " << n;
            continue;
        }
        t.checked++;
        if (truth->width != static_cast<int>(fi.width) || truth->height != static_cast<int>(fi.height)) {
            t.off_truth++;
            if (reported++ < 3) ADD_FAILURE() << name << ": truth of another size";
            continue;
        }
        int off = 0;
        size_t first = 0;
        auto expected = [&](size_t i) {
            const int x = static_cast<int>(i % fi.width), y = static_cast<int>(i / fi.width);
            return truth->px[i].mm + shift - (unpatterned ? zscene::offset_pattern_mm(x, y) : 0);
        };
        for (size_t i = 0; i < static_cast<size_t>(n); i++)
            if (std::fabs(dist[i] - expected(i)) > tol && off++ == 0) first = i;
        if (off) {
            t.off_truth++;
            if (reported++ < 3)
                ADD_FAILURE() << name << ": " << off << " pixels off the truth, first " << first << ": " << dist[first]
                              << " for " << expected(first) << " (" << fi.width << "x" << fi.height
                              << " format " << fi.frame_format << ")";
        }
    }
    for (const Later &l : later) {
        std::lock_guard<std::mutex> g(ex.mu);
        if (ex.seen.count(l.hash)) continue;
        t.stale--;
        t.unknown++;
        if (reported++ < 3)
            ADD_FAILURE() << name << ": a frame the camera never made, " << l.fi.width << "x" << l.fi.height
                          << " format " << l.fi.frame_format << " size " << l.fi.frame_size;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// An EPC and an IMX camera open at once, each captured and decoded on its own
// thread while a third and a fourth thread switch the cameras' settings:
// frequencies, region (binning) and filters of the EPC camera, use cases and
// the amplitude filter of the IMX camera. Every frame is one the camera made;
// every frame of the settings in force decodes to the scene within 3 mm.
namespace {
class SoakThreaded : public SoakEnv {};
} // namespace

TEST_F(SoakThreaded, TwoCamerasCapturedWhileOtherThreadsSwitchSettings) {
    zsim::Bed bed;
    zsim::PersonaOptions pe;
    pe.scene = zscene::flat_wall(1500);
    zsim::Config ce = zsim::persona_config(pe);
    ce.port = 3;
    zsim::Device &de = bed.add(ce);
    zsim::Persona epc(de.camera(), pe);
    zsim::PersonaOptions pi;
    pi.family = zsim::Family::Imx;
    pi.model = ZQ_MODEL_ROW4;
    pi.serial0 = 0x5A510002;
    pi.mod_freq = 120000000;
    pi.mod_freq1 = 40000000;
    pi.frame_format = 17;
    pi.intg_us = 600;
    pi.scene = zscene::with_offset_pattern(zscene::ramp(400, 1100));
    zsim::Config ci = zsim::persona_config(pi);
    ci.port = 4;
    ci.address = 6;
    zsim::Device &di = bed.add(ci);
    zsim::Persona imx(di.camera(), pi);
    for (zsim::Device *d : {&de, &di}) {
        auto o = d->camera().stream_options();
        o.fps = 60;
        d->camera().set_stream_options(o);
    }
    ASSERT_TRUE(epc.write_calib_file(prefix(), epc_calib({12000000u, 20000000u})));
    ASSERT_TRUE(imx.write_calib_file(prefix(), imx_calib(pi)));

    zelox_dev_t *e = zelox_dev_open_by_uri("usb://1:3");
    zelox_dev_t *x = zelox_dev_open_by_uri("usb://1:4");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(x, nullptr);
    Expect ee, ex;
    ex.unpatterned = true;
    ee.publish(epc, 0);
    ASSERT_EQ(zelox_use_case_set_uid(x, 1), 0);
    ex.publish(imx, 0);
    ASSERT_TRUE(configure(e, 6));
    ASSERT_TRUE(configure(x, 6));
    ASSERT_TRUE(zelox_cap_start(e));
    ASSERT_TRUE(zelox_cap_start(x));

    const Clock::time_point until = Clock::now() + soak_time();
    Tally te, tx;
    std::atomic<long> switches{0};
    std::thread decode_e([&] { decode_loop(e, ee, te, 3.0, until, "EPC"); });
    std::thread decode_x([&] { decode_loop(x, ex, tx, 3.5, until, "IMX"); });
    std::thread control_e([&, seed = rng()] {
        std::mt19937 r(seed);
        while (Clock::now() < until) {
            ee.gen++;
            bool ok = true;
            switch (r() % 5) {
            case 0: ok = set_param_u32(e, PARAM_MOD_FREQ, (r() & 1) ? 20000000u : 12000000u); break;
            case 1: ok = set_roi_binning(e, static_cast<uint8_t>(r() % 3)); break;
            case 2: {
                zelox_filter_args_u a{};
                a.depth_filter_mode = 240;
                a.depth_filter_strength = static_cast<uint8_t>(10 + r() % 40);
                ok = (r() & 1) ? zelox_filter_enable(e, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0) == 0
                               : zelox_filter_disable(e, ZELOX_FILTER_ID_DEPTH_FILTER) == 0;
                break;
            }
            case 3: {
                zelox_filter_args_u a{};
                a.min_amp = static_cast<uint16_t>(5 + r() % 40);
                ok = (r() & 1) ? zelox_filter_enable(e, ZELOX_FILTER_ID_AMP, &a, 0) == 0
                               : zelox_filter_disable(e, ZELOX_FILTER_ID_AMP) == 0;
                break;
            }
            default: {
                zelox_filter_args_u a{};
                ok = (r() & 1) ? zelox_filter_enable(e, ZELOX_FILTER_ID_PIXEL_CALIB, &a, 0) == 0
                               : zelox_filter_disable(e, ZELOX_FILTER_ID_PIXEL_CALIB) == 0;
                break;
            }
            }
            EXPECT_TRUE(ok);
            ee.publish(epc, 0);
            ee.gen++;
            switches++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + r() % 200));
        }
    });
    std::thread control_x([&, seed = rng()] {
        std::mt19937 r(seed);
        while (Clock::now() < until) {
            ex.gen++;
            if (r() % 3) {
                EXPECT_EQ(zelox_use_case_set_uid(x, static_cast<int>(r() % 3)), 0);
            } else {
                zelox_filter_args_u a{};
                a.min_amp = static_cast<uint16_t>(5 + r() % 40);
                if (r() & 1) EXPECT_EQ(zelox_filter_enable(x, ZELOX_FILTER_ID_AMP, &a, 0), 0);
                else EXPECT_EQ(zelox_filter_disable(x, ZELOX_FILTER_ID_AMP), 0);
            }
                // 120 MHz alone (use case 0) sees the ramp where it is: it ends
            // inside one range.
            ex.publish(imx, 0);
            ex.gen++;
            switches++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + r() % 300));
        }
    });
    for (std::thread *t : {&decode_e, &decode_x, &control_e, &control_x}) t->join();
    printf("[ soak     ] %s\n[ soak     ] %s\n[ soak     ] %ld setting switches\n", te.report("EPC").c_str(),
           tx.report("IMX").c_str(), switches.load());
    EXPECT_GT(te.checked.load(), 0);
    EXPECT_GT(tx.checked.load(), 0);
    EXPECT_TRUE(zelox_cap_stop(e));
    EXPECT_TRUE(zelox_cap_stop(x));
    zelox_dev_close(e);
    zelox_dev_close(x);
}

// ---------------------------------------------------------------------------
// Record while decoding, then replay the recording to its last frame, over
// and over: each round records a random number of frames of an EPC camera
// (raw frames, and the distance and gray images the application decodes),
// then replays it as a device, paced or in sync mode, looping or not,
// fetching one or several frames at a time. Without looping exactly the
// recorded frames arrive, in order, then the end of the file; with looping
// they come round again. Raw bytes and decoded images equal the live ones.
namespace {
struct Shot {
    Bytes raw;
    zelox_frame_info_t info{};
    std::vector<uint16_t> dist, gray;
    bool fresh = true;
};

bool decode_shot(zelox_dev_t *d, Shot &s) {
    const int n = static_cast<int>(s.info.width * s.info.height), len = static_cast<int>(s.raw.size());
    s.dist.assign(static_cast<size_t>(n), 0xBEEF);
    s.gray.assign(static_cast<size_t>(n), 0xBEEF);
    return zelox_frame_get_dist_u16(d, s.dist.data(), n, s.raw.data(), len, &s.info) == n &&
           zelox_frame_get_gray_u16(d, s.gray.data(), n, s.raw.data(), len, &s.info) == n;
}
} // namespace

TEST_F(SoakThreaded, RecordWhileDecodingThenReplayToTheLastFrame) {
    zsim::Bed bed;
    zsim::PersonaOptions po;
    po.scene = zscene::with_offset_pattern(zscene::flat_wall(1450));
    zsim::Device &cam = bed.add(zsim::persona_config(po));
    zsim::Persona persona(cam.camera(), po);
    auto o = cam.camera().stream_options();
    o.fps = 100;
    cam.camera().set_stream_options(o);
    ASSERT_TRUE(persona.write_calib_file(prefix(), epc_calib({12000000u, 20000000u})));
    const zscene::Scene truth = persona.scene();

    const Clock::time_point until = Clock::now() + soak_time();
    long rounds = 0, live_frames = 0, replayed = 0;
    const uint32_t kMax = 8u * 320 * 240;
    for (int round = 0; round == 0 || Clock::now() < until; round++) {
        const std::string path = (dir / ("r" + std::to_string(round % 2) + ".oni")).string();
        const int k = 3 + rnd(25);
        // Some rounds switch the modulation frequency half-way through.
        const bool switch_freq = rnd(3) == 0;
        std::vector<Shot> live;
        {
            zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(configure(d, 10, path));
            ASSERT_TRUE(zelox_cap_start(d));
            Bytes buf(kMax);
            Bytes now = persona.current().frame.data;
            zelox_frame_t fr;
            for (int tries = 0; tries < 10 * k && static_cast<int>(live.size()) < k; tries++) {
                memset(&fr, 0, sizeof fr);
                if (zelox_cap_get_frames(d, 1, buf.data(), kMax, &fr) != 1) continue;
                Shot s;
                s.info = fr.frame_info;
                s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
                ASSERT_TRUE(decode_shot(d, s));
                // Frames made before a switch decode with the settings after
                // it: only the frames of the settings in force have a truth.
                s.fresh = s.raw == now;
                for (size_t i = 0; s.fresh && i < s.dist.size(); i += 13)
                    ASSERT_NEAR(s.dist[i], truth.px[i].mm, 3.0) << "live frame " << live.size() << " pixel " << i;
                live.push_back(std::move(s));
                if (switch_freq && static_cast<int>(live.size()) == k / 2) {
                    ASSERT_TRUE(set_param_u32(d, PARAM_MOD_FREQ, 20000000u));
                    now = persona.current().frame.data;
                    // A replay applies the recorded switch when it reads it,
                    // up to a cache of frames ahead of the application: the
                    // frames just before it have no one decode either.
                    for (size_t j = live.size() > 10 ? live.size() - 10 : 0; j < live.size(); j++)
                        live[j].fresh = false;
                }
            }
            ASSERT_EQ(static_cast<int>(live.size()), k);
            // Looping goes back to the first frame's settings the same way.
            for (size_t j = live.size() > 10 ? live.size() - 10 : 0; switch_freq && j < live.size(); j++)
                live[j].fresh = false;
            EXPECT_TRUE(zelox_cap_stop(d));
            zelox_dev_close(d);
        }
        live_frames += k;

        const bool loop = rnd(2), sync = rnd(2);
        const int per_fetch = 1 + rnd(3);
        zelox_dev_t *r = zelox_dev_open_by_uri(("file://" + path).c_str());
        ASSERT_NE(r, nullptr);
        if (sync) {
            ASSERT_TRUE(set_param_u32(r, PARAM_FRAME_RATE, 0));
        }
        ASSERT_TRUE(configure(r, 10, "", loop ? 1 : 0));
        ASSERT_TRUE(zelox_cap_start(r));
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + std::to_string(k) + " frames, " +
                     (loop ? "looping, " : "once, ") + (sync ? "sync, " : "paced, ") + std::to_string(per_fetch) +
                     " per fetch");
        const int want = loop ? 2 * k + 1 : k;
        std::vector<Shot> back;
        Bytes buf(kMax * 3);
        int eof = 0, idle = 0;
        while (static_cast<int>(back.size()) < want && idle < 400) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(r, static_cast<uint32_t>(per_fetch), buf.data(),
                                                 static_cast<uint32_t>(buf.size()), &fr);
            if (got == ZELOX_ERR_CAP_EOF) {
                eof++;
                break;
            }
            ASSERT_GE(got, 0) << "after " << back.size() << " frames";
            if (got == 0) {
                idle++;
                continue;
            }
            // The frames of a batch lie back to back; each one's size is the
            // live frame's (all of one size here).
            for (int i = 0; i < got; i++) {
                Shot s;
                s.info = live[0].info;
                const size_t fs = live[0].raw.size();
                s.raw.assign(buf.begin() + static_cast<long>(i * fs), buf.begin() + static_cast<long>((i + 1) * fs));
                ASSERT_TRUE(decode_shot(r, s));
                back.push_back(std::move(s));
            }
        }
        if (!loop) {
            // The end of the file follows the last frame.
            for (int tries = 0; eof == 0 && tries < 50; tries++) {
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                const int got = zelox_cap_get_frames(r, 1, buf.data(), kMax, &fr);
                if (got == ZELOX_ERR_CAP_EOF) {
                    eof++;
                } else {
                    ASSERT_EQ(got, 0) << "a frame past the end";
                }
            }
            EXPECT_EQ(eof, 1);
            EXPECT_EQ(static_cast<int>(back.size()), k);
        } else {
            EXPECT_GE(static_cast<int>(back.size()), want);
        }
        for (size_t i = 0; i < back.size(); i++) {
            const Shot &l = live[i % live.size()];
            ASSERT_EQ(back[i].raw, l.raw) << "replayed frame " << i;
            if (!l.fresh) continue;
            ASSERT_EQ(back[i].dist, l.dist) << "replayed frame " << i;
            ASSERT_EQ(back[i].gray, l.gray) << "replayed frame " << i;
        }
        replayed += static_cast<long>(back.size());
        EXPECT_TRUE(zelox_cap_stop(r));
        zelox_dev_close(r);
        rounds++;
    }
    printf("[ soak     ] %ld rounds, %ld frames recorded, %ld replayed and compared\n", rounds, live_frames, replayed);
}
