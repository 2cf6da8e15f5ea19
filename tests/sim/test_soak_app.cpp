// Soak runs on the simulated cameras: programs written the way applications
// use the library (two cameras captured from two threads, settings switched
// while another thread decodes, recordings replayed to their last frame, a
// consumer slower than the camera, callbacks that stop, restart or close,
// unplugged cameras, transfer faults, calibration pulls beside a capture,
// thousands of opens), each checked against independent truth: the scene's
// distances, the simulator's frame bytes and byte pattern.
//
// Every run lasts ZELOX_SOAK_SECONDS (default 1) per test; the open/close
// test runs ZELOX_SOAK_CYCLES cycles (default 60). ZELOX_SOAK_SEED fixes the
// random choices (the seed is printed). Long runs, for example:
//   ZELOX_SOAK_SECONDS=300 ZELOX_SOAK_CYCLES=5000 tests/sim/sim_wrap.sh
//       build/tests/sim/sim_tests --gtest_filter='AppSoak*'
#include "sim_fds.h"
#include "sim_test_util.h"
#include "zsim_calib.h"
#include "zsim_persona.h"

#include "calib_writer.h"
#include "common/zq_ids.h"
#include "usb_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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
std::chrono::milliseconds soak_time() { return std::chrono::milliseconds(env_long("ZELOX_SOAK_SECONDS", 1) * 1000); }
unsigned soak_seed() {
    static const unsigned seed = static_cast<unsigned>(
        env_long("ZELOX_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF)));
    return seed;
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

using simtest::set_param_u32;
using simtest::set_roi_binning;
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
Bytes epc_calib(const std::vector<uint32_t> &freqs, uint32_t ts = 100) {
    zqfix::Header fh;
    fh.blk_ts = ts;
    fh.ts = ts;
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
            di, fh,
            zqfix::drnu_table_payload({}, std::vector<float>(320 * 240, 1.0f), std::vector<float>(320 * 240, 0.0f))));
    }
    return zqfix::param_file(fh, blocks);
}

// IMX calibration for the use-case frequencies (scenes with the offset
// pattern, which the tables take away).
Bytes imx_calib(const zsim::PersonaOptions &o) { return zsim::imx_calib_file(o, 100); }

class SoakEnv : public ::testing::Test {
protected:
    fs::path dir;
    std::mt19937 rng{soak_seed()};

    void SetUp() override {
        const usb_ll_timing_t tm = simtest::patient_timing();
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
        zq_core_test_set_timing(nullptr);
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
    double shift_mm = 0;          // truth + shift is the expected distance
    bool unpatterned = false;     // the calibration takes the scene's offset pattern away
    std::set<uint64_t> seen;      // every frame the camera made
    std::set<uint64_t> published; // the frames of settings a call left in force

    // Settings changed by one library call pass through states of their own
    // (an HDR switch writes two integration times): their frames are
    // genuine, though never published.
    zsim::Persona *watched = nullptr;
    ~Expect() {
        if (watched) watched->on_frame_made(nullptr);
    }
    void watch(zsim::Persona &p) {
        watched = &p;
        p.on_frame_made([this](const zscene::RawFrame &f) {
            std::lock_guard<std::mutex> l(mu);
            seen.insert(hash_bytes(f.data.data(), f.data.size()));
        });
    }
    void publish(const zsim::Persona &p, double shift) {
        auto g = std::make_shared<const zscene::Generated>(p.current());
        auto s = std::make_shared<const zscene::Scene>(p.scene());
        std::lock_guard<std::mutex> l(mu);
        frame = g;
        truth = s;
        shift_mm = shift;
        const uint64_t h = hash_bytes(g->frame.data.data(), g->frame.data.size());
        seen.insert(h);
        published.insert(h);
    }
};

struct Tally {
    std::atomic<long> frames{0}, checked{0}, stale{0}, passing{0}, unknown{0}, off_truth{0}, short_decode{0};
    std::string report(const char *name) const {
        char b[256];
        snprintf(b, sizeof b,
                 "%s: %ld frames, %ld held against the truth, %ld of older settings (%ld of passing ones), %ld "
                 "unknown, %ld off, %ld short",
                 name, frames.load(), checked.load(), stale.load(), passing.load(), unknown.load(), off_truth.load(),
                 short_decode.load());
        return b;
    }
};

// Fetches and decodes until the deadline; every frame must be one the camera
// was asked for, and a frame of the present settings decodes to the truth
// within tol millimetres.
void decode_loop(zelox_dev_t *dev, Expect &ex, Tally &t, double tol, Clock::time_point until, const char *name) {
    // A slow build may need longer than the run for a few frames of settled
    // settings: go on until three were held against the truth (the changes
    // end at the deadline), within a minute more.
    const Clock::time_point hard = until + std::chrono::seconds(60);
    Bytes buf(8u << 20);
    std::vector<uint16_t> dist, gray;
    int reported = 0;
    struct Later {
        uint64_t hash;
        zelox_frame_info_t fi;
    };
    std::vector<Later> later;
    while ((Clock::now() < until || t.checked < 3) && Clock::now() < hard) {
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
                              << " for " << expected(first) << " (" << fi.width << "x" << fi.height << " format "
                              << fi.frame_format << ")";
        }
    }
    for (const Later &l : later) {
        std::lock_guard<std::mutex> g(ex.mu);
        if (ex.seen.count(l.hash)) {
            if (!ex.published.count(l.hash)) t.passing++;
            continue;
        }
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
class AppSoakThreaded : public SoakEnv {};
} // namespace

TEST_F(AppSoakThreaded, TwoCamerasCapturedWhileOtherThreadsSwitchSettings) {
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
    ee.watch(epc);
    ex.watch(imx);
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
            switch (r() % 10) {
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
            case 4: {
                zelox_filter_args_u a{};
                ok = (r() & 1) ? zelox_filter_enable(e, ZELOX_FILTER_ID_PIXEL_CALIB, &a, 0) == 0
                               : zelox_filter_disable(e, ZELOX_FILTER_ID_PIXEL_CALIB) == 0;
                break;
            }
            case 5: {
                // HDR: the camera sends its row pairs at two exposures.
                zelox_filter_args_u a{};
                a.intg.intg_3d = 500;
                a.intg.intg_3dhdr = static_cast<uint16_t>(100 + r() % 200);
                ok = (r() & 1) ? zelox_filter_enable(e, ZELOX_FILTER_ID_HDR, &a, 0) == 0
                               : zelox_filter_disable(e, ZELOX_FILTER_ID_HDR) == 0;
                break;
            }
            default: {
                // Switches that leave a flat, unsaturated wall as it is.
                static const zelox_filter_id_e ids[] = {ZELOX_FILTER_ID_AUTO_INTG, ZELOX_FILTER_ID_TEMP_MONITOR,
                                                        ZELOX_FILTER_ID_SYNC_DELAY, ZELOX_FILTER_ID_FLYNOISE};
                const zelox_filter_id_e id = ids[r() % 4];
                zelox_filter_args_u a{};
                if (id == ZELOX_FILTER_ID_AUTO_INTG) a.sat_ratio = static_cast<uint16_t>(10 + r() % 80);
                if (id == ZELOX_FILTER_ID_FLYNOISE) a.fly_noise_threshold = static_cast<uint8_t>(1 + r() % 30);
                ok = (r() & 1) ? zelox_filter_enable(e, id, &a, 0) == 0 : zelox_filter_disable(e, id) == 0;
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
                if (r() & 1)
                    EXPECT_EQ(zelox_filter_enable(x, ZELOX_FILTER_ID_AMP, &a, 0), 0);
                else
                    EXPECT_EQ(zelox_filter_disable(x, ZELOX_FILTER_ID_AMP), 0);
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
// fetching one or several frames at a time. Every replayed frame is a
// recorded one, whole, in the recording's order, and decodes as it did live.
// In sync mode the replay waits for the application: without looping
// exactly the recorded frames arrive, then the end of the file. Paced replay
// goes on at the recorded rate whoever keeps up, and drops the oldest frames
// when the application's cache is full; the frames that do arrive are whole
// and in order, and a replay without looping still ends with the end of the
// file.
namespace {
struct Shot {
    Bytes raw;
    zelox_frame_info_t info{};
    std::vector<uint16_t> dist, gray;
    bool fresh = true;
    uint32_t freq = 0; // the modulation frequency of its decode
};

bool decode_shot(zelox_dev_t *d, Shot &s) {
    const int n = static_cast<int>(s.info.width * s.info.height), len = static_cast<int>(s.raw.size());
    s.dist.assign(static_cast<size_t>(n), 0xBEEF);
    s.gray.assign(static_cast<size_t>(n), 0xBEEF);
    return zelox_frame_get_dist_u16(d, s.dist.data(), n, s.raw.data(), len, &s.info) == n &&
           zelox_frame_get_gray_u16(d, s.gray.data(), n, s.raw.data(), len, &s.info) == n;
}

// A device that is stopped and closed however the test leaves its scope:
// an open replay's pump thread must not outlive the test.
struct DevCloser {
    void operator()(zelox_dev_t *d) const {
        zelox_cap_stop(d);
        zelox_dev_close(d);
    }
};
using DevPtr = std::unique_ptr<zelox_dev_t, DevCloser>;

// Every frame a replay hands the application, in order, as the frame-ready
// callback sees it (the callbacks carry no user pointer: one test at a time
// uses this). `at` is the frame's offset in the fetch's buffer, or -1 for a
// frame beyond the request, which reaches only the callback.
struct Replayed {
    Shot shot;
    long at = -1;
};
struct ReplaySeen {
    const uint8_t *buf = nullptr;
    size_t len = 0;
    std::vector<Replayed> frames;
};
ReplaySeen *g_replay = nullptr;

void on_replayed(zelox_dev_t *, zelox_frame_t *fr) {
    ReplaySeen &s = *g_replay;
    const auto *p = static_cast<const uint8_t *>(fr->frame_data);
    Replayed r;
    r.shot.info = fr->frame_info;
    r.shot.raw.assign(p, p + fr->frame_info.frame_size);
    if (p >= s.buf && p < s.buf + s.len) r.at = static_cast<long>(p - s.buf);
    s.frames.push_back(std::move(r));
}
} // namespace

TEST_F(AppSoakThreaded, RecordWhileDecodingThenReplayToTheLastFrame) {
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
    long rounds = 0, live_frames = 0, replayed = 0, decoded = 0, missed = 0;
    const uint32_t kMax = 8u * 320 * 240;
    for (int round = 0; round == 0 || Clock::now() < until; round++) {
        const std::string path = (dir / ("r" + std::to_string(round % 2) + ".oni")).string();
        const int k = 3 + rnd(25);
        // Some rounds switch the modulation frequency half-way through.
        const bool switch_freq = rnd(3) == 0;
        std::vector<Shot> live;
        {
            DevPtr d(zelox_dev_open_by_uri("usb://1:3"));
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(configure(d.get(), 10, path));
            ASSERT_TRUE(zelox_cap_start(d.get()));
            Bytes buf(kMax);
            Bytes now = persona.current().frame.data;
            uint32_t freq = persona.settings().f0; // the camera keeps an earlier round's switch
            zelox_frame_t fr;
            for (int tries = 0; tries < 10 * k && static_cast<int>(live.size()) < k; tries++) {
                memset(&fr, 0, sizeof fr);
                if (zelox_cap_get_frames(d.get(), 1, buf.data(), kMax, &fr) != 1) continue;
                Shot s;
                s.info = fr.frame_info;
                s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
                ASSERT_TRUE(decode_shot(d.get(), s));
                // Frames made before a switch decode with the settings after
                // it: only the frames of the settings in force have a truth.
                s.fresh = s.raw == now;
                for (size_t i = 0; s.fresh && i < s.dist.size(); i += 13)
                    ASSERT_NEAR(s.dist[i], truth.px[i].mm, 3.0) << "live frame " << live.size() << " pixel " << i;
                s.freq = freq;
                live.push_back(std::move(s));
                if (switch_freq && static_cast<int>(live.size()) == k / 2) {
                    ASSERT_TRUE(set_param_u32(d.get(), PARAM_MOD_FREQ, 20000000u));
                    now = persona.current().frame.data;
                    freq = 20000000u;
                }
            }
            ASSERT_EQ(static_cast<int>(live.size()), k);
            EXPECT_TRUE(zelox_cap_stop(d.get()));
        }
        live_frames += k;

        const bool loop = rnd(2), sync = rnd(2);
        const int per_fetch = 1 + rnd(3);
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + std::to_string(k) + " frames, " +
                     (switch_freq ? "switched, " : "") + (loop ? "looping, " : "once, ") +
                     (sync ? "sync, " : "paced, ") + std::to_string(per_fetch) + " per fetch");
        DevPtr r(zelox_dev_open_by_uri(("file://" + path).c_str()));
        ASSERT_NE(r, nullptr);
        if (sync) {
            ASSERT_TRUE(set_param_u32(r.get(), PARAM_FRAME_RATE, 0));
        }
        Bytes buf(kMax * 3);
        ReplaySeen seen;
        seen.buf = buf.data();
        seen.len = buf.size();
        g_replay = &seen;
        struct Unhook {
            zelox_dev_t *d;
            ~Unhook() {
                zelox_cap_stop(d);
                zelox_cap_set_callback_on_frame_ready(d, nullptr);
                g_replay = nullptr;
            }
        } unhook{r.get()};
        ASSERT_TRUE(configure(r.get(), 10, "", loop ? 1 : 0, on_replayed));
        ASSERT_TRUE(zelox_cap_start(r.get()));

        // Looping goes round at least twice: 2k + 1 frames span three
        // passes, whichever frames a paced replay drops.
        const int want = loop ? 2 * k + 1 : k;
        int eof = 0, idle = 0;
        while (static_cast<int>(seen.frames.size()) < want && idle < 400) {
            const size_t before = seen.frames.size();
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(r.get(), static_cast<uint32_t>(per_fetch), buf.data(),
                                                 static_cast<uint32_t>(buf.size()), &fr);
            if (got == ZELOX_ERR_CAP_EOF) {
                eof++;
                break;
            }
            ASSERT_GE(got, 0) << "after " << seen.frames.size() << " frames";
            ASSERT_LE(got, per_fetch);
            // The frames of a batch lie back to back in the buffer, as the
            // callback saw them; frames beyond the request reach only the
            // callback.
            int in_buf = 0;
            for (size_t i = before; i < seen.frames.size(); i++) {
                const Replayed &f = seen.frames[i];
                if (f.at < 0) continue;
                ASSERT_EQ(f.at, static_cast<long>(in_buf) * static_cast<long>(live[0].raw.size()));
                ASSERT_TRUE(std::equal(f.shot.raw.begin(), f.shot.raw.end(), buf.begin() + f.at));
                in_buf++;
            }
            ASSERT_EQ(in_buf, got);
            if (seen.frames.size() == before) idle++;
        }
        if (!loop) {
            // The end of the file follows the last frame, once.
            for (int tries = 0; eof == 0 && tries < 50; tries++) {
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                const size_t before = seen.frames.size();
                const int got = zelox_cap_get_frames(r.get(), 1, buf.data(), kMax, &fr);
                if (got == ZELOX_ERR_CAP_EOF) {
                    eof++;
                } else {
                    ASSERT_GE(got, 0);
                    ASSERT_EQ(static_cast<int>(seen.frames.size() - before), got);
                }
            }
            EXPECT_EQ(eof, 1);
        }
        EXPECT_TRUE(zelox_cap_stop(r.get()));

        // Each replayed frame names its place in the recording (counted from
        // 1) and equals the live frame there; frames of one pass come in the
        // recording's order, and a pass that starts again starts lower.
        int passes = 1, prev = 0;
        for (size_t i = 0; i < seen.frames.size(); i++) {
            Shot &b = seen.frames[i].shot;
            const int at = b.info.frame_idx;
            ASSERT_TRUE(at >= 1 && at <= k) << "replayed frame " << i << " says " << at;
            if (at <= prev) passes++;
            prev = at;
            const Shot &l = live[static_cast<size_t>(at - 1)];
            ASSERT_EQ(b.raw, l.raw) << "replayed frame " << i << " (recorded " << at << ")";
            ASSERT_EQ(b.info.frame_size, l.info.frame_size);
        }
        // A replay applies each recorded switch when it reads it, ahead of
        // the application by as much as the machine's scheduling gives: the
        // replayed frames are decoded once the replay stopped, under each
        // frequency in turn, and held against the live frames decoded under
        // that one.
        std::set<uint32_t> freqs;
        for (const Shot &l : live) freqs.insert(l.freq);
        for (const uint32_t f : freqs) {
            ASSERT_TRUE(set_param_u32(r.get(), PARAM_MOD_FREQ, f));
            for (size_t i = 0; i < seen.frames.size(); i++) {
                Shot &b = seen.frames[i].shot;
                const Shot &l = live[static_cast<size_t>(b.info.frame_idx - 1)];
                if (!l.fresh || l.freq != f) continue;
                ASSERT_TRUE(decode_shot(r.get(), b));
                ASSERT_EQ(b.dist, l.dist) << "replayed frame " << i << " (recorded " << b.info.frame_idx << ")";
                ASSERT_EQ(b.gray, l.gray) << "replayed frame " << i << " (recorded " << b.info.frame_idx << ")";
                decoded++;
            }
        }
        if (loop) {
            EXPECT_GE(passes, 3);
        } else {
            EXPECT_EQ(passes, 1);
        }
        // In sync mode nothing is dropped.
        if (sync && !loop) {
            EXPECT_EQ(static_cast<int>(seen.frames.size()), k);
        }
        EXPECT_GE(static_cast<int>(seen.frames.size()), sync || loop ? want : 0);
        if (!loop) {
            // Every recorded frame is accounted for: replayed, dropped from
            // a full cache and counted, or still queued at the end.
            const zq_stream_state_t st = simtest::stream_state(r.get());
            EXPECT_EQ(seen.frames.size() + st.overflow_cnt + st.rdy_in_buf, static_cast<size_t>(k));
            missed += st.overflow_cnt;
        }
        replayed += static_cast<long>(seen.frames.size());
        rounds++;
    }
    printf("[ soak     ] %ld rounds, %ld frames recorded, %ld replayed and compared (%ld decoded), %ld dropped by "
           "paced replays\n",
           rounds, live_frames, replayed, decoded, missed);
}

// ---------------------------------------------------------------------------
// Generated frames (byte i of a frame is (b0 + i) mod 256) for the tests that
// check the capture path itself: whole frames, in order, never one twice.
namespace {

constexpr uint16_t kGw = 64, kGh = 48;
constexpr uint32_t kGfs = uint32_t(kGw) * kGh * 2 * 4;

zsim::Device &plug_generated(zsim::Bed &bed, double fps, uint8_t port = 3) {
    zsim::Config c;
    c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
    c.port = port;
    c.address = static_cast<uint8_t>(2 + port);
    zsim::Device &d = bed.add(c);
    d.camera().set_generated_frames(2, kGw, kGh, kGfs);
    auto o = d.camera().stream_options();
    o.fps = fps;
    d.camera().set_stream_options(o);
    return d;
}

// What the callbacks of one test saw. The callbacks carry no user pointer:
// one test at a time uses this.
struct CbState {
    std::mutex mu;
    std::mt19937 rng{1};
    zelox_dev_t *dev = nullptr; // the handle the callbacks may be called with
    bool closed = false;        // closed from inside a callback
    long frames = 0, broken = 0, out_of_order = 0, after_close = 0, foreign = 0;
    long stops = 0, restarts = 0, closes = 0, errors = 0, discards = 0;
    int last_idx = -1;
    int act = 0; // 0: only count; 1: stop, restart or close at random
    std::map<int, long> codes;
};
CbState *g_cb = nullptr;

void cb_frame(zelox_dev_t *dev, zelox_frame_t *fr) {
    CbState &s = *g_cb;
    if (s.closed) {
        s.after_close++;
        return;
    }
    if (dev != s.dev) s.foreign++;
    s.frames++;
    const auto *p = static_cast<const uint8_t *>(fr->frame_data);
    if (!p || fr->frame_info.frame_size != kGfs || !pattern_whole(p, kGfs)) s.broken++;
    const int idx = fr->frame_info.frame_idx;
    if (s.last_idx >= 0 && static_cast<uint16_t>(idx - s.last_idx) == 0) s.out_of_order++;
    if (s.last_idx >= 0 && static_cast<uint16_t>(idx - s.last_idx) > 0x8000) s.out_of_order++;
    s.last_idx = idx;
    if (!s.act) return;
    const unsigned r = s.rng() % 40;
    if (r == 0) {
        zelox_cap_stop(dev);
        s.stops++;
    } else if (r == 1) {
        zelox_cap_stop(dev);
        EXPECT_TRUE(zelox_cap_start(dev));
        s.restarts++;
        s.last_idx = -1;
    } else if (r == 2) {
        EXPECT_TRUE(zelox_cap_start(dev));
        s.restarts++;
        s.last_idx = -1;
    } else if (r == 3) {
        zelox_dev_close(dev);
        s.closed = true;
        s.closes++;
    }
}

bool cb_error(zelox_dev_t *dev, int code, void *) {
    CbState &s = *g_cb;
    if (s.closed) {
        s.after_close++;
        return true;
    }
    if (dev != s.dev) s.foreign++;
    s.codes[code]++;
    if (code == ZELOX_ERR_CAP_FRAME_DISCARD) {
        s.discards++;
        return true;
    }
    s.errors++;
    if (s.act && s.rng() % 4 == 0) {
        zelox_dev_close(dev);
        s.closed = true;
        s.closes++;
        return false;
    }
    return s.rng() % 2 == 0;
}

std::string codes_text(const std::map<int, long> &m) {
    std::string t;
    for (const auto &kv : m) t += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
    return t.empty() ? " none" : t;
}

} // namespace

// A consumer slower than the camera: the camera sends 400 frames a second in
// segments and transfers of random sizes, the application fetches one to four
// frames at a time into a buffer that sometimes holds fewer than asked, and
// dawdles between fetches. Every frame that reaches it (buffer or callback)
// is whole and newer than the one before; frames it was too slow for are
// reported as discarded, never delivered broken.
TEST_F(AppSoakThreaded, ConsumerSlowerThanTheCamera) {
    zsim::Bed bed;
    zsim::Device &cam = plug_generated(bed, 400);
    CbState st;
    st.rng.seed(rng());
    g_cb = &st;
    const Clock::time_point until = Clock::now() + soak_time();
    long fetched = 0, in_buffer = 0, broken = 0, rounds = 0;
    while (rounds == 0 || Clock::now() < until) {
        zsim::StreamOptions o = cam.camera().stream_options();
        o.seg_payload = 1000 + static_cast<uint32_t>(rnd(40000));
        o.payload_cksum = rnd(2);
        o.chunking.clear();
        if (rnd(2))
            for (int i = 0; i < 3; i++) o.chunking.push_back(512 + static_cast<uint32_t>(rnd(60000)));
        cam.camera().set_stream_options(o);
        zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(d, nullptr);
        st.dev = d;
        st.last_idx = -1;
        ASSERT_TRUE(configure(d, 2 + static_cast<uint32_t>(rnd(6)), "", 0, cb_frame, cb_error));
        ASSERT_TRUE(zelox_cap_start(d));
        const Clock::time_point round_end = Clock::now() + std::chrono::milliseconds(300 + rnd(700));
        Bytes buf(4 * kGfs);
        while (Clock::now() < round_end) {
            const uint32_t n = 1 + static_cast<uint32_t>(rnd(4));
            const uint32_t room = static_cast<uint32_t>(rnd(2) ? n : rnd(static_cast<int>(n) + 1)) * kGfs;
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(d, n, buf.data(), room, &fr);
            ASSERT_GE(got, 0);
            ASSERT_LE(static_cast<uint32_t>(got), n);
            fetched++;
            // Frames that fit lie back to back in the buffer.
            for (int i = 0; i < got && static_cast<uint32_t>(i + 1) * kGfs <= room; i++) {
                in_buffer++;
                if (!pattern_whole(buf.data() + size_t(i) * kGfs, kGfs)) broken++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rnd(25)));
        }
        EXPECT_TRUE(zelox_cap_stop(d));
        zelox_dev_close(d);
        rounds++;
    }
    g_cb = nullptr;
    printf("[ soak     ] %ld rounds, %ld fetches, %ld frames to the callback, %ld in the buffer, %ld discard notices, "
           "errors%s\n",
           rounds, fetched, st.frames, in_buffer, st.discards, codes_text(st.codes).c_str());
    EXPECT_GT(st.frames, 0);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(st.broken, 0);
    EXPECT_EQ(st.out_of_order, 0);
    EXPECT_EQ(st.foreign, 0);
    EXPECT_EQ(st.errors, 0);
}

// Callbacks that stop the capture, restart it, or close the camera, at
// random, and error callbacks that answer true or false or close: the fetch
// always returns, no callback reaches a closed camera, frames stay whole, and
// the application reopens and goes on.
TEST_F(AppSoakThreaded, CallbacksStopRestartAndClose) {
    zsim::Bed bed;
    zsim::Device &cam = plug_generated(bed, 300);
    CbState st;
    st.rng.seed(rng());
    st.act = 1;
    g_cb = &st;
    const Clock::time_point until = Clock::now() + soak_time();
    long fetches = 0, opens = 0, faults = 0;
    Bytes buf(3 * kGfs);
    zelox_dev_t *d = nullptr;
    while (opens == 0 || Clock::now() < until) {
        if (!d || st.closed) {
            d = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(d, nullptr);
            opens++;
            st.dev = d;
            st.closed = false;
            st.last_idx = -1;
            ASSERT_TRUE(configure(d, 4, "", 0, cb_frame, cb_error));
        }
        if (!zelox_cap_is_ongoing(d)) {
            ASSERT_TRUE(zelox_cap_start(d));
            st.last_idx = -1;
        }
        if (rnd(20) == 0) {
            // A transfer failure now and then, for the error callback.
            cam.camera().faults()->bulk_error = 1;
            faults++;
        }
        const uint32_t n = 1 + static_cast<uint32_t>(rnd(3));
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        const int got = zelox_cap_get_frames(d, n, buf.data(), n * kGfs, &fr);
        fetches++;
        if (st.closed) {
            d = nullptr; // closed by a callback: the handle is gone
            continue;
        }
        if (got < 0 && got != ZELOX_ERR_CAP_WRONG_STATE) {
            // A fatal error with no callback to take it: start again.
            zelox_cap_stop(d);
        }
    }
    if (d && !st.closed) {
        zelox_cap_stop(d);
        zelox_dev_close(d);
    }
    g_cb = nullptr;
    printf("[ soak     ] %ld fetches, %ld opens, %ld frames, %ld stops, %ld restarts, %ld closes in callbacks, "
           "%ld faults, error codes%s\n",
           fetches, opens, st.frames, st.stops, st.restarts, st.closes, faults, codes_text(st.codes).c_str());
    EXPECT_GT(st.frames, 0);
    EXPECT_EQ(st.broken, 0);
    EXPECT_EQ(st.out_of_order, 0);
    EXPECT_EQ(st.after_close, 0);
    EXPECT_EQ(st.foreign, 0);
}

// The camera unplugged in the middle of a capture (and sometimes while it is
// opened or idle), plugged in again a little later at a new address: the
// fetch reports the failure, the application closes, waits for the camera,
// reopens by its location and goes on; frames stay whole throughout. A second
// camera captured on another thread meanwhile sees none of it: it captures
// until the unplug cycles end, and every one of its fetches brings a whole
// frame.
TEST_F(AppSoakThreaded, UnplugAndReplugMidCapture) {
    // The other camera's fetches wait as long as a loaded machine may need
    // to schedule its camera, so that a fetch without a frame is a fault.
    const zq_core_timing_t ft = simtest::patient_fetch_timing();
    zq_core_test_set_timing(&ft);
    // The simulator replugs the camera on a thread of its own, which a
    // loaded machine may run late; the wait ends as soon as it is back.
    constexpr int kReplugWaitMs = 60000;
    zsim::Bed bed;
    zsim::Device &cam = plug_generated(bed, 200);
    plug_generated(bed, 200, 4);
    CbState st;
    g_cb = &st;
    const Clock::time_point until = Clock::now() + soak_time();
    std::atomic<long> other_frames{0}, other_broken{0}, other_errors{0};
    std::atomic<bool> cycles_done{false};
    std::thread other([&] {
        zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:4");
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(configure(d, 4));
        ASSERT_TRUE(zelox_cap_start(d));
        Bytes b(kGfs);
        int last = -1;
        while (!cycles_done) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(d, 1, b.data(), kGfs, &fr);
            if (got != 1) {
                other_errors++;
                continue;
            }
            other_frames++;
            if (!pattern_whole(b.data(), kGfs) ||
                (last >= 0 && static_cast<uint16_t>(fr.frame_info.frame_idx - last) > 0x8000))
                other_broken++;
            last = fr.frame_info.frame_idx;
        }
        EXPECT_TRUE(zelox_cap_stop(d));
        zelox_dev_close(d);
    });
    // Joined however the cycles end (a failed assertion leaves them early).
    struct JoinOther {
        std::atomic<bool> &done;
        std::thread &t;
        ~JoinOther() {
            done = true;
            if (t.joinable()) t.join();
        }
    } join_other{cycles_done, other};
    long cycles = 0, failures_seen = 0, open_failures = 0, mid_capture = 0, beside_other = 0;
    Bytes buf(2 * kGfs);
    // At least one cycle unplugs while capturing, and one while the other
    // camera captures (it delivered a frame before the cycle began), however
    // slow the machine: a loaded one may take longer than the run to start
    // the other camera, so the cycles go on for up to a minute more.
    const Clock::time_point hard = until + std::chrono::seconds(60);
    while ((mid_capture == 0 || beside_other == 0 || Clock::now() < until) && Clock::now() < hard) {
        const bool other_capturing = other_frames.load() > 0;
        ASSERT_TRUE(cam.wait_connected(true, kReplugWaitMs));
        const int when = rnd(4);
        if (when == 0) cam.unplug_after(rnd(30), 20 + rnd(100)); // around the open
        zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
        if (!d) {
            open_failures++;
            ASSERT_TRUE(cam.wait_connected(true, kReplugWaitMs));
            continue;
        }
        st.dev = d;
        st.last_idx = -1;
        ASSERT_TRUE(configure(d, 4, "", 0, cb_frame, rnd(2) ? cb_error : nullptr));
        if (when != 0) cam.unplug_after(20 + rnd(300), 20 + rnd(100));
        bool failed = !zelox_cap_start(d);
        for (int k = 0; !failed && k < 2000; k++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(d, 1, buf.data(), kGfs, &fr);
            if (got < 0 || !zelox_cap_is_ongoing(d)) failed = true;
            if (got == 1 && !pattern_whole(buf.data(), kGfs)) st.broken++;
        }
        if (failed) failures_seen++;
        // Unplugged while capturing: the application must hear of it.
        if (when != 0) {
            EXPECT_TRUE(failed) << "cycle " << cycles;
            mid_capture++;
            if (other_capturing) beside_other++;
        }
        zelox_cap_stop(d);
        zelox_dev_close(d);
        cycles++;
    }
    cycles_done = true;
    other.join();
    g_cb = nullptr;
    printf("[ soak     ] %ld unplug cycles (%ld mid-capture, %ld of them while the other camera captured), %ld "
           "failures seen by the application, %ld opens refused, %ld frames, error codes%s; the other camera: %ld "
           "frames, %ld broken, %ld fetches without a frame\n",
           cycles, mid_capture, beside_other, failures_seen, open_failures, st.frames, codes_text(st.codes).c_str(),
           other_frames.load(), other_broken.load(), other_errors.load());
    EXPECT_GT(other_frames.load(), 0);
    EXPECT_GT(beside_other, 0);
    EXPECT_EQ(other_broken.load(), 0);
    EXPECT_EQ(other_errors.load(), 0);
    EXPECT_EQ(st.broken, 0);
    EXPECT_EQ(st.foreign, 0);
    EXPECT_GT(failures_seen, 0);
}

// ---------------------------------------------------------------------------
// Transfer faults while an application decodes an EPC camera: partial data
// then a timeout, a stall or an error, corrupt headers and payloads, jumps of
// the segment counter and frame index, noise between segments, over random
// segment and transfer sizes. Every frame delivered is the camera's frame
// byte for byte and decodes to the scene; a capture that ends on an error is
// started again.
TEST_F(AppSoakThreaded, TransferFaultsWhileDecoding) {
    usb_ll_timing_t tm = simtest::patient_timing();
    tm.bulk_timeout_ms = 150; // the timeout fault waits this long
    usb_ll_test_set_timing(&tm);
    zsim::Bed bed;
    zsim::PersonaOptions po;
    po.scene = zscene::with_offset_pattern(zscene::flat_wall(1300));
    zsim::Device &cam = bed.add(zsim::persona_config(po));
    zsim::Persona persona(cam.camera(), po);
    ASSERT_TRUE(persona.write_calib_file(prefix(), epc_calib({12000000u})));
    const Bytes want = persona.current().frame.data;
    const zscene::Scene truth = persona.scene();
    zsim::StreamOptions so = cam.camera().stream_options();
    so.fps = 150;
    cam.camera().set_stream_options(so);

    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    CbState st;
    g_cb = &st;
    ASSERT_TRUE(configure(d, 6));
    ASSERT_TRUE(zelox_cap_start(d));
    const Clock::time_point until = Clock::now() + soak_time();
    std::atomic<bool> done{false};
    std::atomic<long> injected{0};
    std::thread faults([&, seed = rng()] {
        std::mt19937 r(seed);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + r() % 120));
            if (r() % 4 == 0) {
                zsim::StreamOptions o = cam.camera().stream_options();
                o.seg_payload = 2000 + r() % 200000;
                o.payload_cksum = r() % 2;
                o.chunking.clear();
                if (r() % 2)
                    for (int i = 0; i < 3; i++) o.chunking.push_back(100 + r() % 160000);
                cam.camera().set_stream_options(o);
                continue;
            }
            auto f = cam.camera().faults();
            switch (r() % 9) {
            case 0:
                f->bulk_partial = r() % 200000;
                f->bulk_timeout = 1;
                break;
            case 1:
                f->bulk_partial = r() % 200000;
                f->bulk_stall = 1;
                break;
            case 2:
                f->bulk_partial = r() % 200000;
                f->bulk_error = 1;
                break;
            case 3: f->corrupt_header = 1; break;
            case 4: f->corrupt_payload = 1; break;
            case 5: f->seg_idx_jump = 1 + r() % 3; break;
            case 6: f->frame_idx_jump = 1 + r() % 3; break;
            case 7: f->noise_bytes = r() % 5000; break;
            default:
                f->bulk_partial = 0;
                f->bulk_timeout = 1;
                break;
            }
            injected++;
        }
    });
    Bytes buf(want.size());
    std::vector<uint16_t> dist(320 * 240);
    long frames = 0, bad = 0, off = 0, restarts = 0;
    std::map<int, long> results;
    while (Clock::now() < until) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        const int got = zelox_cap_get_frames(d, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
        if (got != 1) results[got]++;
        if (got < 0 || !zelox_cap_is_ongoing(d)) {
            zelox_cap_stop(d);
            ASSERT_TRUE(zelox_cap_start(d));
            restarts++;
            continue;
        }
        if (got != 1) continue;
        frames++;
        if (fr.frame_info.frame_size != want.size() || memcmp(buf.data(), want.data(), want.size()) != 0) {
            if (bad++ < 3) ADD_FAILURE() << "frame " << frames << " is not the camera's";
            continue;
        }
        const int n = static_cast<int>(dist.size());
        ASSERT_EQ(zelox_frame_get_dist_u16(d, dist.data(), n, buf.data(), static_cast<int>(buf.size()), &fr.frame_info),
                  n);
        for (int i = 0; i < n; i += 7)
            if (std::fabs(dist[size_t(i)] - truth.px[size_t(i)].mm) > 3.0) {
                off++;
                break;
            }
    }
    done = true;
    faults.join();
    g_cb = nullptr;
    zelox_cap_stop(d);
    zelox_dev_close(d);
    std::map<int, long> m = results;
    printf("[ soak     ] %ld frames checked, %ld faults injected, %ld restarts, fetch results other than 1:%s\n",
           frames, injected.load(), restarts, codes_text(m).c_str());
    EXPECT_GT(frames, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(off, 0);
}

// ---------------------------------------------------------------------------
// The calibration package of one camera pulled again and again while another
// camera captures and decodes on its own thread: each pull leaves exactly the
// camera's file, and the other camera's frames and distances are untouched.
namespace {
Bytes package(const zsim::PersonaOptions &po, uint32_t ts, const Bytes &payload) {
    const uint32_t fsize = uint32_t((18 + payload.size() + 153599) / 153600 * 153600);
    Bytes b(fsize, 0x01);
    b[0] = 1;
    b[1] = 0;
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) b[off + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(2, uint32_t(po.chip_id) * 65536u + po.wafer_id);
    put(6, ts);
    put(10, fsize);
    put(14, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + 18);
    return b;
}
Bytes slurp(const std::string &p) {
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return {};
    Bytes b;
    uint8_t tmp[65536];
    size_t n;
    while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + n);
    fclose(f);
    return b;
}
} // namespace

TEST_F(AppSoakThreaded, PackagePulledWhileAnotherCameraCaptures) {
    zsim::Bed bed;
    zsim::PersonaOptions pa;
    pa.scene = zscene::flat_wall(1500);
    zsim::Config ca = zsim::persona_config(pa);
    zsim::Device &da = bed.add(ca);
    zsim::Persona a(da.camera(), pa);
    ASSERT_TRUE(a.write_calib_file(prefix(), epc_calib({12000000u})));
    zsim::PersonaOptions pb;
    pb.serial0 = 0x5A510077;
    pb.calib_valid = true;
    pb.calib_ts = 100;
    zsim::Config cb = zsim::persona_config(pb);
    cb.port = 4;
    cb.address = 7;
    zsim::Device &db = bed.add(cb);
    zsim::Persona b(db.camera(), pb);
    for (zsim::Device *dv : {&da, &db}) {
        auto o = dv->camera().stream_options();
        o.fps = 100;
        dv->camera().set_stream_options(o);
    }
    zelox_dev_t *x = zelox_dev_open_by_uri("usb://1:3");
    zelox_dev_t *y = zelox_dev_open_by_uri("usb://1:4");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    Expect ex;
    ex.publish(a, 0);
    ASSERT_TRUE(configure(x, 6));
    ASSERT_TRUE(zelox_cap_start(x));
    const Clock::time_point until = Clock::now() + soak_time();
    Tally t;
    std::thread decoder([&] { decode_loop(x, ex, t, 3.0, until, "EPC"); });
    long pulls = 0;
    char name[512];
    ASSERT_NE(zq_priv_get_param_absolute_name(y, name, sizeof name), nullptr);
    for (uint32_t ts = 200; pulls == 0 || Clock::now() < until; ts++) {
        // A new file each round: its size and the block's frequency vary.
        const Bytes file = epc_calib(
            rnd(2) ? std::vector<uint32_t>{12000000u} : std::vector<uint32_t>{12000000u, 20000000u}, ts);
        db.camera().set_image(3, zsim::Image{0xFFFB, 0x10194010, true, package(pb, ts, file)});
        ASSERT_TRUE(zelox_param_load_from_dev(y)) << "pull " << pulls;
        ASSERT_EQ(slurp(name), file) << "pull " << pulls;
        pulls++;
    }
    decoder.join();
    printf("[ soak     ] %ld pulls; %s\n", pulls, t.report("capturing camera").c_str());
    EXPECT_GT(t.checked.load(), 0);
    EXPECT_EQ(t.unknown.load(), 0);
    EXPECT_EQ(t.off_truth.load(), 0);
    zelox_cap_stop(x);
    zelox_dev_close(x);
    zelox_dev_close(y);
    // No working files are left beside the parameter files.
    int files = 0;
    for (const auto &e : fs::directory_iterator(dir / "cal")) {
        files++;
        EXPECT_EQ(e.path().extension(), ".bin") << e.path();
    }
    EXPECT_EQ(files, 2);
}

// ---------------------------------------------------------------------------
// Opening and closing, thousands of times in long runs: by location, from the
// device list and through the default handle, sometimes with a short capture
// (and a recording) in between. No descriptor or memory stays behind (the
// sanitizer build checks leaks at exit).
namespace {
class AppSoak : public SoakEnv {};
} // namespace

TEST_F(AppSoak, OpenCloseCyclesLeaveNothingBehind) {
    zsim::Bed bed;
    zsim::Device &cam = plug_generated(bed, 500);
    const long cycles = env_long("ZELOX_SOAK_CYCLES", 60);
    Bytes buf(kGfs);
    zsim_test::Fds fds0;
    long rss0 = 0, captured = 0;
    const std::string rec = (dir / "cycle.oni").string();
    for (long c = 0; c < cycles; c++) {
        zelox_dev_t *d = nullptr;
        zelox_dev_t listed[4];
        switch (c % 3) {
        case 0: d = zelox_dev_open_by_uri("usb://1:3"); break;
        case 1:
            ASSERT_EQ(zelox_dev_list(listed, 4), 1);
            d = zelox_dev_open(&listed[0]);
            break;
        default: d = zelox_dev_open(nullptr); break;
        }
        ASSERT_NE(d, nullptr) << "cycle " << c;
        if (rnd(3) == 0) {
            ASSERT_TRUE(configure(d, 3, rnd(4) == 0 ? rec : ""));
            ASSERT_TRUE(zelox_cap_start(d));
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(d, 1, buf.data(), kGfs, &fr) == 1) {
                captured++;
                EXPECT_TRUE(pattern_whole(buf.data(), kGfs));
            }
            if (rnd(2)) zelox_cap_stop(d); // else the close stops it
        }
        zelox_dev_close(d);
        cam.camera().clear_transcript(); // the simulator's record of every transfer
        if (c == 9) {
            // The baseline once umockdev has closed its side of the earlier
            // cycles' connections (on its worker thread, a little later).
            fds0 = zsim_test::Fds::settled();
            rss0 = rss_kib();
        }
    }
    const zsim_test::Fds fds1 = zsim_test::Fds::settled();
    const long rss1 = rss_kib();
    printf("[ soak     ] %ld open/close cycles, %ld with a frame; descriptors %d -> %d, RSS %ld -> %ld KiB\n", cycles,
           captured, fds0.total(), fds1.total(), rss0, rss1);
    if (cycles > 10) {
        EXPECT_EQ(fds1, fds0) << "at the end against after cycle 10";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Growth by more than the allocator's own slack would be a leak.
        EXPECT_LT(rss1 - rss0, 16 * 1024 + cycles * 4);
#endif
    }
}

// ---------------------------------------------------------------------------
// Recordings as applications leave them: one whose camera was unplugged in
// the middle, and copies cut short at random lengths (an application that
// died while recording) or with random bytes changed. The unplugged one
// replays every frame the application fetched, then ends; a cut copy
// replays a prefix of the recorded frames, each whole, then ends; a damaged
// one ends or goes on without crashing or hanging.
namespace {
// Frames of a recording replayed in sync mode until it ends or fails.
std::vector<Bytes> replay_all(const std::string &path, size_t frame_size, int *end_code) {
    std::vector<Bytes> out;
    *end_code = 1;
    zelox_dev_t *r = zelox_dev_open_by_uri(("file://" + path).c_str());
    if (!r) return out;
    set_param_u32(r, PARAM_FRAME_RATE, 0);
    configure(r, 4);
    if (!zelox_cap_start(r)) {
        zelox_dev_close(r);
        return out;
    }
    Bytes buf(std::max<size_t>(frame_size, 8u << 20));
    for (int idle = 0; idle < 50 && out.size() < 10000;) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        const int got = zelox_cap_get_frames(r, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
        if (got < 0) {
            *end_code = got;
            break;
        }
        if (got == 0) {
            // An end that comes while a fetch waits is that fetch's 0 and
            // the next fetch's result.
            idle++;
            continue;
        }
        out.emplace_back(buf.begin(), buf.begin() + fr.frame_info.frame_size);
    }
    zelox_cap_stop(r);
    zelox_dev_close(r);
    return out;
}
} // namespace

TEST_F(AppSoakThreaded, RecordingsUnpluggedCutShortOrDamaged) {
    zsim::Bed bed;
    zsim::Device &cam = plug_generated(bed, 200);
    const Clock::time_point until = Clock::now() + soak_time();
    long rounds = 0, cuts = 0, damaged = 0, replayed = 0;
    while (rounds == 0 || Clock::now() < until) {
        const std::string path = (dir / "unplugged.oni").string();
        std::vector<Bytes> live;
        {
            zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(configure(d, 4, path));
            ASSERT_TRUE(zelox_cap_start(d));
            cam.unplug_after(50 + rnd(200), 30);
            Bytes buf(kGfs);
            for (int k = 0; k < 2000; k++) {
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                const int got = zelox_cap_get_frames(d, 1, buf.data(), kGfs, &fr);
                if (got == 1) live.push_back(buf);
                if (got < 0 || !zelox_cap_is_ongoing(d)) break;
            }
            zelox_cap_stop(d);
            zelox_dev_close(d);
            ASSERT_TRUE(cam.wait_connected(true, 5000));
        }
        int end = 0;
        std::vector<Bytes> back = replay_all(path, kGfs, &end);
        ASSERT_EQ(back.size(), live.size()) << "round " << rounds;
        EXPECT_TRUE(back == live) << "round " << rounds;
        if (!live.empty()) {
            EXPECT_EQ(end, ZELOX_ERR_CAP_EOF);
        }
        replayed += static_cast<long>(back.size());

        const Bytes whole = slurp(path);
        ASSERT_FALSE(whole.empty());
        const std::string cut = (dir / "cut.oni").string();
        for (int c = 0; c < 4; c++) {
            const size_t len = static_cast<size_t>(rng() % whole.size());
            {
                FILE *f = fopen(cut.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                fwrite(whole.data(), 1, len, f);
                fclose(f);
            }
            std::vector<Bytes> part = replay_all(cut, kGfs, &end);
            ASSERT_LE(part.size(), live.size()) << "cut at " << len;
            for (size_t i = 0; i < part.size(); i++)
                ASSERT_TRUE(part[i] == live[i]) << "cut at " << len << ", frame " << i;
            cuts++;
        }
        for (int c = 0; c < 2; c++) {
            Bytes bad = whole;
            for (int k = 0; k < 1 + rnd(8); k++) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            FILE *f = fopen(cut.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(bad.data(), 1, bad.size(), f);
            fclose(f);
            (void)replay_all(cut, kGfs, &end);
            damaged++;
        }
        rounds++;
    }
    printf("[ soak     ] %ld unplugged recordings (%ld frames replayed and compared), %ld cut short, %ld damaged\n",
           rounds, replayed, cuts, damaged);
}

// A replay looping at its recorded pace while another thread seeks it to
// random frames, from the start, from the current frame and from the end:
// every frame that arrives is one of the recording's, whole.
TEST_F(AppSoakThreaded, SeekWhileReplaying) {
    zsim::Bed bed;
    plug_generated(bed, 100);
    const std::string path = (dir / "seek.oni").string();
    std::vector<Bytes> live;
    {
        zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(configure(d, 8, path));
        ASSERT_TRUE(zelox_cap_start(d));
        Bytes buf(kGfs);
        for (int k = 0; k < 400 && live.size() < 40; k++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(d, 1, buf.data(), kGfs, &fr) == 1) live.push_back(buf);
        }
        zelox_cap_stop(d);
        zelox_dev_close(d);
    }
    ASSERT_EQ(live.size(), 40u);
    std::set<uint64_t> known;
    for (const Bytes &b : live) known.insert(hash_bytes(b.data(), b.size()));
    zelox_dev_t *r = zelox_dev_open_by_uri(("file://" + path).c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(configure(r, 4, "", 1));
    ASSERT_TRUE(zelox_cap_start(r));
    const Clock::time_point until = Clock::now() + soak_time();
    std::atomic<long> seeks{0}, bad_pos{0};
    std::thread seeker([&, seed = rng()] {
        std::mt19937 g(seed);
        while (Clock::now() < until) {
            const int origin = static_cast<int>(g() % 3);
            const int off = origin == 0 ? static_cast<int>(g() % 40)
                                        : static_cast<int>(g() % 21) - 10 - (origin == 2 ? 10 : 0);
            const int pos = zelox_cap_seek_frame(r, off, origin);
            if (pos < -1 || pos > 40) bad_pos++;
            seeks++;
            std::this_thread::sleep_for(std::chrono::milliseconds(g() % 40));
        }
    });
    long frames = 0, foreign = 0;
    Bytes buf(kGfs);
    const Clock::time_point hard = until + std::chrono::seconds(60);
    while ((Clock::now() < until || frames < 3) && Clock::now() < hard) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        const int got = zelox_cap_get_frames(r, 1, buf.data(), kGfs, &fr);
        ASSERT_GE(got, 0);
        if (got != 1) continue;
        frames++;
        if (!known.count(hash_bytes(buf.data(), kGfs))) foreign++;
    }
    seeker.join();
    zelox_cap_stop(r);
    zelox_dev_close(r);
    printf("[ soak     ] %ld frames replayed while %ld seeks ran\n", frames, seeks.load());
    EXPECT_GT(frames, 0);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(bad_pos.load(), 0);
}

// ---------------------------------------------------------------------------
// A pipeline as applications build it: one thread fetches, a pool of worker
// threads decodes the frames on the same device at the same time (distance,
// gray, metres, a point cloud for the IMX camera), with the depth filter of
// the EPC camera on. The scene stands still, so every frame is the same and
// every decode must equal the first one, pixel for pixel.
TEST_F(AppSoakThreaded, DecodeWorkersBesideTheFetch) {
    zsim::Bed bed;
    zsim::PersonaOptions pe;
    pe.scene = zscene::with_offset_pattern(zscene::flat_wall(1500));
    zsim::Device &de = bed.add(zsim::persona_config(pe));
    zsim::Persona epc(de.camera(), pe);
    zsim::PersonaOptions pi;
    pi.family = zsim::Family::Imx;
    pi.model = ZQ_MODEL_ROW4;
    pi.serial0 = 0x5A510002;
    pi.mod_freq = 120000000;
    pi.mod_freq1 = 40000000;
    pi.frame_format = 17;
    pi.intg_us = 600;
    pi.lens[0] = 320;
    pi.lens[1] = 240;
    pi.lens[2] = pi.lens[3] = 500;
    pi.scene = zscene::with_offset_pattern(zscene::ramp(400, 1100));
    zsim::Config ci = zsim::persona_config(pi);
    ci.port = 4;
    ci.address = 6;
    zsim::Device &di = bed.add(ci);
    zsim::Persona imx(di.camera(), pi);
    for (zsim::Device *d : {&de, &di}) {
        auto o = d->camera().stream_options();
        o.fps = 100;
        d->camera().set_stream_options(o);
    }
    ASSERT_TRUE(epc.write_calib_file(prefix(), epc_calib({12000000u})));
    ASSERT_TRUE(imx.write_calib_file(prefix(), imx_calib(pi)));
    struct Cam {
        const char *name;
        const char *uri;
        bool imx;
    } cams[] = {{"EPC", "usb://1:3", false}, {"IMX", "usb://1:4", true}};
    for (const Cam &c : cams) {
        SCOPED_TRACE(c.name);
        zelox_dev_t *d = zelox_dev_open_by_uri(c.uri);
        ASSERT_NE(d, nullptr);
        if (c.imx) {
            ASSERT_EQ(zelox_use_case_set_uid(d, 1), 0);
        } else {
            zelox_filter_args_u a{};
            a.depth_filter_mode = 240;
            a.depth_filter_strength = 30;
            ASSERT_EQ(zelox_filter_enable(d, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0), 0);
        }
        ASSERT_TRUE(configure(d, 8));
        ASSERT_TRUE(zelox_cap_start(d));
        const Bytes want = (c.imx ? imx : epc).current().frame.data;
        struct Job {
            std::shared_ptr<Bytes> raw;
            zelox_frame_info_t info;
        };
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Job> queue;
        bool done = false;
        struct Result {
            std::vector<uint16_t> dist, gray;
            std::vector<float> metres, pcl;
        };
        std::atomic<long> decoded{0}, differ{0}, refused{0};
        auto decode = [&](const Job &j, Result &r, bool gray_first = false) {
            const int n = static_cast<int>(j.info.width * j.info.height), len = static_cast<int>(j.raw->size());
            r.dist.assign(size_t(n), 0);
            r.gray.assign(size_t(n), 0);
            r.metres.assign(size_t(n), 0);
            bool ok = true;
            if (gray_first) ok = zelox_frame_get_gray_u16(d, r.gray.data(), n, j.raw->data(), len, &j.info) == n;
            ok = ok && zelox_frame_get_dist_u16(d, r.dist.data(), n, j.raw->data(), len, &j.info) == n;
            if (!gray_first) ok = ok && zelox_frame_get_gray_u16(d, r.gray.data(), n, j.raw->data(), len, &j.info) == n;
            ok = ok && zelox_frame_get_distance(d, r.metres.data(), n, j.raw->data(), len, &j.info) == n;
            if (ok && c.imx) {
                r.pcl.assign(size_t(n) * 3, 0);
                ok = zelox_frame_get_pcl(d, r.pcl.data(), 3 * n, r.metres.data(), n, static_cast<int>(j.info.width),
                                         static_cast<int>(j.info.height), nullptr) == n;
            }
            return ok;
        };
        // The reference, on this thread. A gray request that follows the
        // distance request of its frame is the root of the distance
        // decode's amplitudes; any other gray request is computed from the
        // frame's first planes, which may differ by rounding: a worker's
        // gray is either.
        Result first, gray_planes;
        {
            Job j{std::make_shared<Bytes>(want.size()), {}};
            for (int k = 0; k < 200; k++) {
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                if (zelox_cap_get_frames(d, 1, j.raw->data(), static_cast<uint32_t>(want.size()), &fr) == 1 &&
                    *j.raw == want) {
                    j.info = fr.frame_info;
                    break;
                }
            }
            ASSERT_NE(j.info.width, 0u);
            ASSERT_TRUE(decode(j, gray_planes, true));
            ASSERT_TRUE(decode(j, first));
            ASSERT_EQ(gray_planes.dist, first.dist);
        }
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; w++)
            workers.emplace_back([&] {
                while (true) {
                    Job j;
                    {
                        std::unique_lock<std::mutex> l(mu);
                        cv.wait(l, [&] { return done || !queue.empty(); });
                        if (queue.empty()) return;
                        j = queue.back();
                        queue.pop_back();
                    }
                    auto r = std::make_shared<Result>();
                    if (!decode(j, *r)) {
                        refused++;
                        continue;
                    }
                    decoded++;
                    const Result *f = &first;
                    const bool gray_ok = r->gray == first.gray || r->gray == gray_planes.gray;
                    if (r->dist != f->dist || !gray_ok || r->metres != f->metres || r->pcl != f->pcl) {
                        if (differ++ < 5) {
                            size_t nd = 0, ng = 0, nm = 0, np = 0, first_d = 0;
                            for (size_t i = 0; i < r->dist.size(); i++) {
                                if (r->dist[i] != f->dist[i] && nd++ == 0) first_d = i;
                                ng += r->gray[i] != f->gray[i];
                                nm += r->metres[i] != f->metres[i];
                            }
                            for (size_t i = 0; i < r->pcl.size(); i++) np += r->pcl[i] != f->pcl[i];
                            ADD_FAILURE() << c.name << ": decode differs: dist " << nd << " (first " << first_d << ": "
                                          << r->dist[first_d] << " vs " << f->dist[first_d] << "), gray " << ng
                                          << ", metres " << nm << ", pcl " << np;
                        }
                    }
                }
            });
        const Clock::time_point until = Clock::now() + soak_time() / 2, hard = until + std::chrono::seconds(60);
        long fetched = 0, foreign = 0;
        while ((Clock::now() < until || decoded < 3) && Clock::now() < hard) {
            auto raw = std::make_shared<Bytes>(want.size());
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(d, 1, raw->data(), static_cast<uint32_t>(raw->size()), &fr) != 1) continue;
            fetched++;
            if (*raw != want) {
                foreign++;
                continue;
            }
            std::lock_guard<std::mutex> l(mu);
            if (queue.size() < 6) queue.push_back({raw, fr.frame_info});
            cv.notify_one();
        }
        {
            std::lock_guard<std::mutex> l(mu);
            done = true;
        }
        cv.notify_all();
        for (std::thread &t : workers) t.join();
        EXPECT_TRUE(zelox_cap_stop(d));
        zelox_dev_close(d);
        printf(
            "[ soak     ] %s: %ld frames fetched, %ld decoded by the workers, %ld differ from the first, %ld refused\n",
            c.name, fetched, decoded.load(), differ.load(), refused.load());
        EXPECT_GT(decoded.load(), 0);
        EXPECT_EQ(differ.load(), 0);
        EXPECT_EQ(refused.load(), 0);
        EXPECT_EQ(foreign, 0);
        // The reference against the scene.
        const zscene::Scene truth = (c.imx ? imx : epc).scene();
        int off = 0;
        for (size_t i = 0; i < first.dist.size(); i++) {
            const int x = static_cast<int>(i % static_cast<size_t>(truth.width)),
                      y = static_cast<int>(i / static_cast<size_t>(truth.width));
            const double t = truth.px[i].mm - (c.imx ? zscene::offset_pattern_mm(x, y) : 0);
            // The depth filter smooths the pattern's steps on the EPC camera.
            if (std::fabs(first.dist[i] - t) > (c.imx ? 3.5 : 60.0)) off++;
        }
        EXPECT_EQ(off, 0);
    }
}

// ---------------------------------------------------------------------------
// An IMX camera recorded while the application switches its use cases (so
// the recording holds frames of two formats and sizes), then replayed in
// sync mode with the local calibration file gone: the recording's own
// calibration decodes the frames. Raw frames come back in order with their
// sizes; the frames of settled use cases decode as they did live and to the
// scene.
TEST_F(AppSoakThreaded, ImxRecordingAcrossUseCasesReplays) {
    zsim::Bed bed;
    zsim::PersonaOptions pi;
    pi.family = zsim::Family::Imx;
    pi.model = ZQ_MODEL_ROW4;
    pi.mod_freq = 120000000;
    pi.mod_freq1 = 40000000;
    pi.frame_format = 17;
    pi.intg_us = 600;
    pi.scene = zscene::with_offset_pattern(zscene::ramp(400, 1100));
    zsim::Device &di = bed.add(zsim::persona_config(pi));
    zsim::Persona imx(di.camera(), pi);
    auto o = di.camera().stream_options();
    o.fps = 100;
    di.camera().set_stream_options(o);
    const Clock::time_point until = Clock::now() + soak_time();
    long rounds = 0, recorded = 0, compared = 0;
    while (rounds == 0 || Clock::now() < until) {
        ASSERT_TRUE(imx.write_calib_file(prefix(), imx_calib(pi)));
        const std::string path = (dir / "imx.oni").string();
        std::vector<Shot> live;
        {
            zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(zelox_use_case_set_uid(d, 1), 0);
            ASSERT_TRUE(configure(d, 6, path));
            ASSERT_TRUE(zelox_cap_start(d));
            Bytes buf(4u << 20), now = imx.current().frame.data;
            zscene::Scene truth = imx.scene();
            const int k = 6 + rnd(20);
            for (int tries = 0; tries < 20 * k && static_cast<int>(live.size()) < k; tries++) {
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                if (zelox_cap_get_frames(d, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr) != 1) continue;
                Shot s;
                s.info = fr.frame_info;
                s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
                s.fresh = s.raw == now;
                const bool decoded = decode_shot(d, s);
                ASSERT_TRUE(decoded || !s.fresh) << "format " << s.info.frame_format << ", frame " << live.size();
                if (!decoded) s.dist.clear();
                for (size_t i = 0; s.fresh && i < s.dist.size(); i += 11) {
                    const int x = static_cast<int>(i % s.info.width), y = static_cast<int>(i / s.info.width);
                    ASSERT_NEAR(s.dist[i], truth.px[i].mm - zscene::offset_pattern_mm(x, y), 3.5) << "live " << i;
                }
                live.push_back(std::move(s));
                if (rnd(4) == 0) {
                    ASSERT_EQ(zelox_use_case_set_uid(d, rnd(3)), 0);
                    now = imx.current().frame.data;
                    truth = imx.scene();
                    for (size_t j = live.size() > 6 ? live.size() - 6 : 0; j < live.size(); j++) live[j].fresh = false;
                }
            }
            ASSERT_EQ(static_cast<int>(live.size()), k);
            EXPECT_TRUE(zelox_cap_stop(d));
            zelox_dev_close(d);
        }
        recorded += static_cast<long>(live.size());
        fs::remove_all(dir / "cal");
        fs::create_directories(dir / "cal");
        zelox_dev_t *r = zelox_dev_open_by_uri(("file://" + path).c_str());
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(set_param_u32(r, PARAM_FRAME_RATE, 0));
        ASSERT_TRUE(configure(r, 6));
        ASSERT_TRUE(zelox_cap_start(r));
        Bytes buf(4u << 20);
        size_t i = 0;
        for (int tries = 0; tries < 50 * static_cast<int>(live.size()) && i < live.size(); tries++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            const int got = zelox_cap_get_frames(r, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
            ASSERT_GE(got, 0) << "after " << i << " frames";
            if (got != 1) continue;
            Shot s;
            s.info = fr.frame_info;
            s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
            ASSERT_EQ(s.raw.size(), live[i].raw.size()) << "frame " << i;
            ASSERT_TRUE(s.raw == live[i].raw) << "frame " << i;
            ASSERT_EQ(s.info.frame_format, live[i].info.frame_format) << "frame " << i;
            if (live[i].fresh) {
                ASSERT_TRUE(decode_shot(r, s));
                ASSERT_EQ(s.dist, live[i].dist) << "frame " << i;
                ASSERT_EQ(s.gray, live[i].gray) << "frame " << i;
                compared++;
            }
            i++;
        }
        EXPECT_EQ(i, live.size());
        EXPECT_TRUE(zelox_cap_stop(r));
        zelox_dev_close(r);
        rounds++;
    }
    printf("[ soak     ] %ld rounds, %ld frames recorded, %ld replayed decodes compared\n", rounds, recorded, compared);
}

// ---------------------------------------------------------------------------
// Lens correction on one thread while another changes the frequency or the
// region of an EPC camera (each change rebuilds the device's lens map): the
// corrected images are whole, and none is read from a map being rebuilt.
TEST_F(AppSoakThreaded, LensCorrectionWhileTheLensMapIsRebuilt) {
    zsim::Bed bed;
    zsim::PersonaOptions po;
    po.scene = zscene::flat_wall(1500);
    zsim::Device &cam = bed.add(zsim::persona_config(po));
    zsim::Persona persona(cam.camera(), po);
    ASSERT_TRUE(persona.write_calib_file(prefix(), epc_calib({12000000u, 20000000u})));
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    zelox_lens_calib_cfg_t lc{1, 1, 0};
    zelox_lens_calib_config_set(d, &lc);
    const Clock::time_point until = Clock::now() +
                                    std::min<std::chrono::milliseconds>(soak_time(), std::chrono::milliseconds(1500));
    std::atomic<long> applied{0}, refused{0}, switches{0}, bad{0};
    std::thread corrector([&] {
        // A flat gray image: every pixel the correction keeps is 1000.
        std::vector<uint16_t> src(320 * 240, 1000), dst(320 * 240);
        zelox_frame_info_t fi{};
        fi.width = 320;
        fi.height = 240;
        fi.frame_size = 8 * 320 * 240;
        fi.frame_format = 2;
        for (int k = 0; Clock::now() < until; k++) {
            // The map has the size of the region in force: try both.
            fi.width = (k % 2) ? 160 : 320;
            fi.height = (k % 2) ? 120 : 240;
            if (!zelox_lens_calib_apply_gray_u16(d, dst.data(), int(dst.size()), src.data(), int(src.size()), &fi,
                                                 nullptr)) {
                refused++;
                continue;
            }
            applied++;
            for (size_t i = 0; i < size_t(fi.width) * fi.height; i++)
                if (dst[i] != 1000 && dst[i] != 0) {
                    bad++;
                    break;
                }
        }
    });
    for (int k = 0; Clock::now() < until; k++) {
        if (k % 3 == 2) {
            EXPECT_TRUE(set_roi_binning(d, static_cast<uint8_t>((k / 3) % 2)));
        } else {
            EXPECT_TRUE(set_param_u32(d, PARAM_MOD_FREQ, (k % 2) ? 20000000u : 12000000u));
        }
        switches++;
    }
    corrector.join();
    zelox_dev_close(d);
    printf("[ soak     ] %ld corrections (%ld refused) while %ld switches rebuilt the map\n", applied.load(),
           refused.load(), switches.load());
    EXPECT_GT(applied.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------------------
// Recording while worker threads decode (each decode appends its images to
// the recording) and the fetching thread stops and starts the capture now and
// then (each start opens a new recording, each stop closes it): nothing
// breaks, and the last recording replays every frame fetched into it.
TEST_F(AppSoakThreaded, RecordingRestartedWhileWorkersDecode) {
    zsim::Bed bed;
    zsim::PersonaOptions po;
    po.scene = zscene::flat_wall(1500);
    zsim::Device &cam = bed.add(zsim::persona_config(po));
    zsim::Persona persona(cam.camera(), po);
    auto o = cam.camera().stream_options();
    o.fps = 100;
    cam.camera().set_stream_options(o);
    ASSERT_TRUE(persona.write_calib_file(prefix(), epc_calib({12000000u})));
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    const std::string path = (dir / "restarts.oni").string();
    ASSERT_TRUE(configure(d, 6, path));
    ASSERT_TRUE(zelox_cap_start(d));
    const Bytes want = persona.current().frame.data;
    const uint32_t fs = static_cast<uint32_t>(want.size());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::shared_ptr<Bytes>, zelox_frame_info_t>> queue;
    bool done = false;
    std::atomic<long> decoded{0}, off{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; w++)
        workers.emplace_back([&] {
            std::vector<uint16_t> dist(320 * 240), gray(320 * 240);
            while (true) {
                std::pair<std::shared_ptr<Bytes>, zelox_frame_info_t> j;
                {
                    std::unique_lock<std::mutex> l(mu);
                    cv.wait(l, [&] { return done || !queue.empty(); });
                    if (queue.empty()) return;
                    j = queue.back();
                    queue.pop_back();
                }
                const int n = 320 * 240;
                if (zelox_frame_get_dist_u16(d, dist.data(), n, j.first->data(), int(fs), &j.second) != n ||
                    zelox_frame_get_gray_u16(d, gray.data(), n, j.first->data(), int(fs), &j.second) != n) {
                    off++;
                    continue;
                }
                decoded++;
                for (int i = 0; i < n; i += 17)
                    if (std::abs(int(dist[size_t(i)]) - 1500) > 3) {
                        off++;
                        break;
                    }
            }
        });
    const Clock::time_point until = Clock::now() + soak_time(), hard = until + std::chrono::seconds(60);
    long restarts = 0, fetched_last = 0;
    std::vector<Bytes> last;
    while ((Clock::now() < until || decoded < 3) && Clock::now() < hard) {
        if (rnd(15) == 0) {
            EXPECT_TRUE(zelox_cap_stop(d));
            ASSERT_TRUE(zelox_cap_start(d));
            restarts++;
            last.clear();
        }
        auto raw = std::make_shared<Bytes>(fs);
        zelox_frame_t fr;
        memset(&fr, 0, sizeof fr);
        if (zelox_cap_get_frames(d, 1, raw->data(), fs, &fr) != 1) continue;
        last.push_back(*raw);
        std::lock_guard<std::mutex> l(mu);
        if (queue.size() < 6) queue.emplace_back(raw, fr.frame_info);
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> l(mu);
        done = true;
    }
    cv.notify_all();
    for (std::thread &t : workers) t.join();
    EXPECT_TRUE(zelox_cap_stop(d));
    zelox_dev_close(d);
    fetched_last = static_cast<long>(last.size());
    int end = 0;
    const std::vector<Bytes> back = replay_all(path, fs, &end);
    printf(
        "[ soak     ] %ld decodes by the workers, %ld restarts; the last recording: %ld frames fetched, %zu replayed\n",
        decoded.load(), restarts, fetched_last, back.size());
    EXPECT_EQ(off.load(), 0);
    EXPECT_TRUE(back == last);
}

// ---------------------------------------------------------------------------
// A recording replayed while it is still being written (an application that
// previews what it records): each replay delivers whole frames, a prefix of
// what was recorded so far, and ends.
TEST_F(AppSoakThreaded, RecordingReplayedWhileStillBeingWritten) {
    zsim::Bed bed;
    plug_generated(bed, 200);
    const std::string path = (dir / "growing.oni").string();
    zelox_dev_t *d = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(configure(d, 4, path));
    ASSERT_TRUE(zelox_cap_start(d));
    std::mutex mu;
    std::condition_variable fetched;
    std::vector<Bytes> live;
    // A fetch records its frame before it returns, and the frame joins
    // `live` only after: a preview waits for the fetches begun before it
    // looks at `live` (under mu).
    long begun = 0, ended = 0;
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        Bytes buf(kGfs);
        while (!done) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            {
                std::lock_guard<std::mutex> l(mu);
                begun++;
            }
            const bool got = zelox_cap_get_frames(d, 1, buf.data(), kGfs, &fr) == 1;
            {
                std::lock_guard<std::mutex> l(mu);
                if (got) live.push_back(buf);
                ended++;
            }
            fetched.notify_all();
        }
    });
    const Clock::time_point until = Clock::now() + soak_time();
    long previews = 0, replayed = 0, opened = 0;
    while (previews == 0 || Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rnd(200)));
        int end = 0;
        const std::vector<Bytes> back = replay_all(path, kGfs, &end);
        opened += !back.empty();
        std::vector<Bytes> now;
        {
            std::unique_lock<std::mutex> l(mu);
            const long seen = begun;
            fetched.wait(l, [&] { return ended >= seen; });
            now = live;
        }
        ASSERT_LE(back.size(), now.size()) << "preview " << previews;
        for (size_t i = 0; i < back.size(); i++)
            ASSERT_TRUE(back[i] == now[i]) << "preview " << previews << ", frame " << i;
        replayed += static_cast<long>(back.size());
        previews++;
    }
    done = true;
    recorder.join();
    EXPECT_TRUE(zelox_cap_stop(d));
    zelox_dev_close(d);
    printf("[ soak     ] %ld previews of a growing recording (%ld with frames), %ld frames compared\n", previews,
           opened, replayed);
}
