// The filter reference of include/zelox.h (at zelox_filter_enable), tried
// on the simulated cameras: per sensor family (EPC, IMX, TI stub) one table
// row per filter id (0 .. 14, the MEDIAN alias and the first value past the
// ids) with the results of zelox_filter_enable and zelox_filter_disable,
// and, for each filter that shows on a simulated camera, one check of what
// the reference says it does (images, parameters the camera received, lens
// switches, log lines). The expected values are read from the reference;
// images are judged by their own statistics and by the scene's truth, never
// by the drivers' arithmetic.
#include "calib_writer.h"
#include "sim_test_util.h"
#include "zsim_calib.h"
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "epc_drv.h"
#include "imx_test_hooks.h"
#include "usb_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Img = std::vector<uint16_t>;
using Lens = std::array<int, 3>; // en_2d_calib, en_3d_calib, en_dist_direct_z

struct Shot {
    std::vector<uint8_t> raw;
    zelox_frame_info_t info{};
};

zelox_filter_args_u args_raw(uint32_t raw) {
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    a.raw = raw;
    return a;
}
zelox_filter_args_u args_u16(uint16_t lo, uint16_t hi = 0) { return args_raw(lo | uint32_t(hi) << 16); }
zelox_filter_args_u args_u8(uint8_t b0, uint8_t b1 = 0) { return args_raw(b0 | uint32_t(b1) << 8); }

// One row: an id, the argument the table passes, what enable and disable
// answer, and (for a filter that shows) the check of its effect.
struct Row {
    const char *name;
    int id;
    zelox_filter_args_u args;
    int on, off;
    std::function<void()> effect;
};

size_t zeros(const Img &a) { return static_cast<size_t>(std::count(a.begin(), a.end(), uint16_t{0})); }

uint16_t median(Img a) {
    std::nth_element(a.begin(), a.begin() + std::ptrdiff_t(a.size() / 2), a.end());
    return a[a.size() / 2];
}

// The drivers' clock (EPC and IMX), set by the test while one of these
// lives: at(ms) is ms past a whole second B of the wall clock some 1000 s
// ahead, so that the clock only moves forward.
class DriverClock {
public:
    DriverClock() {
        base_ms = (int64_t(time(nullptr)) + 1000) * 1000;
        at(0);
        zq::epc::set_clock_for_tests(epc);
        zq::imx::set_clock_for_tests(imx);
    }
    ~DriverClock() {
        zq::epc::set_clock_for_tests(nullptr);
        zq::imx::set_clock_for_tests(nullptr);
    }
    DriverClock(const DriverClock &) = delete;
    DriverClock &operator=(const DriverClock &) = delete;
    void at(int64_t ms) { now_ms = base_ms + ms; }

private:
    static inline int64_t base_ms = 0;
    static inline std::atomic<int64_t> now_ms{0};
    static int imx(zq_timeval_t *tv) {
        const int64_t t = now_ms.load();
        tv->tv_sec = static_cast<decltype(tv->tv_sec)>(t / 1000);
        tv->tv_usec = static_cast<decltype(tv->tv_usec)>(t % 1000 * 1000);
        return 0;
    }
    static int epc(zq_timeval_t *tv, void *) { return imx(tv); }
};

// Median of b - a over the pixels valid (non-zero) in both.
int median_shift(const Img &a, const Img &b) {
    std::vector<int> d;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] && b[i]) d.push_back(int(b[i]) - int(a[i]));
    if (d.empty()) return 1 << 30;
    std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
    return d[d.size() / 2];
}

// Pixels valid in both whose b - a differs from `shift` by more than `tol`.
size_t off_shift(const Img &a, const Img &b, int shift, int tol) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] && b[i] && std::abs(int(b[i]) - int(a[i]) - shift) > tol) n++;
    return n;
}

// Pixels of gray below 0.9 x a (low) and above 1.1 x a (high) after the
// minimum-amplitude filter at a: low ones that kept a distance (inside: with
// no pixel of another kind among their 8 neighbours), high ones whose
// distance changed.
struct AmpSplit {
    size_t low = 0, low_kept = 0, low_kept_inside = 0, high = 0, high_changed = 0;
};
AmpSplit amp_split(const Img &g, const Img &m, const Img &plain, int w, int a) {
    AmpSplit r;
    const int h = int(g.size()) / w;
    auto low = [&](int x, int y) { return 10 * g[size_t(y * w + x)] < 9 * a; };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y * w + x);
            if (low(x, y)) {
                r.low++;
                if (!m[i]) continue;
                r.low_kept++;
                bool inside = true;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const int u = std::clamp(x + dx, 0, w - 1), v = std::clamp(y + dy, 0, h - 1);
                        inside = inside && low(u, v);
                    }
                r.low_kept_inside += inside;
            } else if (10 * g[i] > 11 * a) {
                r.high++;
                r.high_changed += m[i] != plain[i];
            }
        }
    return r;
}

class SimFilterClaims : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *camdev = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    zelox_dev_t *dev = nullptr;
    fs::path dir, log;

    void SetUp() override {
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        char t[] = "/tmp/zq_simfilt_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        log = dir / "t.log";
        fs::create_directories(dir / "cal");
        zelox_init(log.c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NOTICE2, LOG_LEVEL_NONE);
        ASSERT_EQ(zelox_path_set(prefix().c_str()), 0);
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        zelox_uninit();
        zelox_path_set("");
        usb_ll_test_set_timing(nullptr);
        zq_core_test_set_timing(nullptr);
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir, ec);
    }
    std::string prefix() const { return (dir / "cal").string() + "/"; }

    void plug(const zsim::PersonaOptions &po) {
        camdev = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(camdev->camera(), po);
        auto o = camdev->camera().stream_options();
        o.fps = 100;
        camdev->camera().set_stream_options(o);
    }
    void open() {
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }

    // n frames of the camera's current settings, fetched in one capture.
    std::vector<Shot> capture(size_t n) {
        std::vector<Shot> out;
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        EXPECT_TRUE(zelox_cap_config_set(dev, &c));
        EXPECT_TRUE(zelox_cap_start(dev));
        const std::vector<uint8_t> now = persona->current().frame.data;
        std::vector<uint8_t> buf(4u << 20);
        for (int tries = 0; tries < 60 && out.size() < n; tries++) {
            zelox_frame_t fr;
            memset(&fr, 0, sizeof fr);
            if (zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr) != 1) continue;
            if (fr.frame_info.frame_size != now.size() || memcmp(buf.data(), now.data(), now.size()) != 0) continue;
            Shot s;
            s.info = fr.frame_info;
            s.raw.assign(buf.begin(), buf.begin() + fr.frame_info.frame_size);
            out.push_back(std::move(s));
        }
        EXPECT_TRUE(zelox_cap_stop(dev));
        EXPECT_EQ(out.size(), n);
        return out;
    }

    // The distance (or gray) image of a frame; `got` receives the getter's result.
    Img dist(const Shot &s, int *got = nullptr, bool gray = false) {
        const int n = static_cast<int>(s.info.width * s.info.height);
        Img d(static_cast<size_t>(n), 0xBEEF);
        zelox_frame_info_t info = s.info;
        const int r = gray ? zelox_frame_get_gray_u16(dev, d.data(), n, s.raw.data(), int(s.raw.size()), &info)
                           : zelox_frame_get_dist_u16(dev, d.data(), n, s.raw.data(), int(s.raw.size()), &info);
        if (got)
            *got = r;
        else
            EXPECT_EQ(r, n);
        return d;
    }
    Img gray(const Shot &s) { return dist(s, nullptr, true); }
    Img raw_dist(const Shot &s) {
        const int n = static_cast<int>(s.info.width * s.info.height);
        Img d(static_cast<size_t>(n), 0xBEEF);
        zelox_frame_info_t info = s.info;
        EXPECT_EQ(zelox_frame_get_dist_raw(dev, d.data(), n, s.raw.data(), int(s.raw.size()), &info), n);
        return d;
    }

    int on(int id, zelox_filter_args_u a) { return zelox_filter_enable(dev, zelox_filter_id_e(id), &a, 0); }
    int off(int id) { return zelox_filter_disable(dev, zelox_filter_id_e(id)); }

    // The camera's stored value of a parameter.
    std::vector<uint8_t> param(zelox_dev_param_e id) const { return camdev->camera().param(uint8_t(id)); }
    uint16_t param_u16(zelox_dev_param_e id, size_t at = 0) const {
        const std::vector<uint8_t> v = param(id);
        return v.size() >= at + 2 ? uint16_t(v[at] | v[at + 1] << 8) : 0xDEAD;
    }

    std::string log_text() const {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t log_count(const std::string &what) const {
        const std::string t = log_text();
        size_t n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) n++;
        return n;
    }

    Lens lens() {
        const zelox_lens_calib_cfg_t *c = zelox_lens_calib_config_get(dev);
        return c ? Lens{c->en_2d_calib, c->en_3d_calib, c->en_dist_direct_z} : Lens{-1, -1, -1};
    }

    // DEPTH_FILTER's modes on one frame: mode 0 switches the filters on (the
    // image changes), every other mode but 240 then changes no parameter, and
    // mode 240 with strength 200 sets them from the strength.
    struct DepthModes {
        Img plain, m0, s;
    };
    DepthModes depth_modes(const Shot &f) {
        DepthModes r;
        r.plain = dist(f);
        EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(0)), 0);
        r.m0 = dist(f);
        EXPECT_FALSE(r.m0 == r.plain) << "the filters smooth";
        for (int mode : {1, 3, 5, 7, 100, 239, 241, 255}) {
            EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(uint8_t(mode), 200)), 0);
            EXPECT_TRUE(dist(f) == r.m0) << "mode " << mode << " changes no parameter";
        }
        EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(240, 200)), 0);
        r.s = dist(f);
        EXPECT_FALSE(r.s == r.m0) << "mode 240 sets the filters from the strength";
        return r;
    }

    // MEDIAN is DEPTH_FILTER and median_ksize its mode byte: every kernel size
    // gives the image of DEPTH_FILTER in mode 3, and disable undoes it.
    void median_is_depth_filter(const Shot &f) {
        const Img plain = dist(f);
        EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(3)), 0);
        const Img d = dist(f);
        EXPECT_FALSE(d == plain);
        for (int k : {3, 5, 7}) {
            zelox_filter_args_u a = args_raw(0);
            a.median_ksize = uint8_t(k);
            EXPECT_EQ(on(ZELOX_FILTER_ID_MEDIAN, a), 0);
            EXPECT_TRUE(dist(f) == d) << "median_ksize " << k;
        }
        EXPECT_EQ(off(ZELOX_FILTER_ID_MEDIAN), 0);
        EXPECT_TRUE(dist(f) == plain);
    }

    // SYNC_DELAY on the drivers' clock: a frame out of sync (z) is dropped and
    // the delay sent (`sent`: the start of the parameter) unless this device
    // sent it in the same whole second: two frames a millisecond apart across
    // a second boundary are both dropped, one 999 ms later in its second is
    // decoded.
    void sync_whole_seconds(const Shot &z, const std::vector<uint8_t> &sent) {
        DriverClock clock;
        const int n = int(z.info.width * z.info.height);
        const struct {
            int64_t ms;
            int got;
        } steps[] = {{999, 0}, {1000, 0}, {1999, n}, {2000, 0}, {2500, n}, {4000, 0}};
        const uint8_t mark[3] = {0xAA, 0xAA, 0xAA};
        for (const auto &st : steps) {
            camdev->camera().set_param(PARAM_SYNC_DELAY, mark, 3);
            clock.at(st.ms);
            int got = -1;
            dist(z, &got);
            EXPECT_EQ(got, st.got) << "at B + " << st.ms << " ms";
            const std::vector<uint8_t> p = param(PARAM_SYNC_DELAY);
            EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + std::min(std::ssize(p), std::ssize(sent))) == sent,
                      st.got == 0)
                << "sent with each frame dropped, at B + " << st.ms << " ms";
        }
    }

    // TEMP_MONITOR on the drivers' clock, in one capture: a frame fetched logs
    // a line when the clock's whole seconds are 10 past the last line's, so
    // lines 9.001 s apart, and none 9.999 s after B + 0.999 s (its seconds 9
    // past); the first frame fetched after a capture stop logs one whatever
    // the clock.
    void temp_whole_seconds() {
        DriverClock clock;
        const size_t before = log_count("Tib:");
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
        std::vector<uint8_t> buf(4u << 20);
        const struct {
            int64_t ms;
            bool restart;
            size_t lines;
        } steps[] = {{999, true, 1},    {9999, false, 1},  {10000, false, 2},
                     {19999, false, 2}, {20000, false, 3}, {20500, true, 4}};
        for (const auto &st : steps) {
            clock.at(st.ms);
            if (st.restart) {
                if (zelox_cap_is_ongoing(dev)) {
                    EXPECT_TRUE(zelox_cap_stop(dev));
                }
                ASSERT_TRUE(zelox_cap_start(dev));
            }
            int got = 0;
            for (int tries = 0; tries < 20 && got != 1; tries++) {
                zelox_frame_t fr;
                memset(&fr, 0, sizeof fr);
                got = zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
            }
            EXPECT_EQ(got, 1);
            EXPECT_EQ(log_count("Tib:") - before, st.lines) << "at B + " << st.ms << " ms";
        }
        EXPECT_TRUE(zelox_cap_stop(dev));
    }

    // The results first (every switch left off), then each effect.
    void run(const std::vector<Row> &rows) {
        for (const Row &r : rows) {
            zelox_filter_args_u a = r.args;
            EXPECT_EQ(zelox_filter_enable(dev, zelox_filter_id_e(r.id), &a, 0), r.on) << r.name << " enable";
            EXPECT_EQ(zelox_filter_disable(dev, zelox_filter_id_e(r.id)), r.off) << r.name << " disable";
        }
        for (const Row &r : rows)
            if (r.effect) {
                SCOPED_TRACE(r.name);
                r.effect();
            }
    }
};

} // namespace

// ---- EPC: ZQE60, 320 x 240, 12 MHz, format 2, with a calibration file ----------------

TEST_F(SimFilterClaims, EpcTable) {
    constexpr size_t kN = 320 * 240;
    zsim::PersonaOptions po; // EPC, model ZQE60
    po.scene = zscene::with_low_amplitude(zscene::with_offset_pattern(zscene::step_edge(1000, 1600)),
                                          {0.0, 0.0, 0.25, 0.25}, 200);
    po.tcb = 500; // 10 degC above the calibration's temperatures
    po.tib = 450;
    po.sys_calib_valid = true; // the camera's system calibration: gain 1, offset 40 mm
    po.sys_coeff = 1.0f;
    po.sys_offset = 40.0f;
    plug(po);
    // The calibration: a global model without offset, per-pixel tables of gain 1 and offset 100 mm.
    {
        zqfix::Header fh;
        fh.blk_ts = fh.ts = 100;
        zqfix::DrnuInfo di;
        di.freq = 12000000u;
        di.width = 320;
        di.height = 240;
        di.t_cal_cb = 400;
        di.t_cal_ib = 350;
        di.fps = 30;
        const zqfix::Bytes blk = zqfix::drnu_block(
            di, fh, zqfix::drnu_table_payload({}, std::vector<float>(kN, 1.0f), std::vector<float>(kN, 100.0f)));
        ASSERT_TRUE(persona->write_calib_file(prefix(), zqfix::param_file(fh, {blk})));
    }
    open();
    // TEMP_MONITOR off before the first frames: they log no temperature line.
    ASSERT_EQ(off(ZELOX_FILTER_ID_TEMP_MONITOR), 0);
    const std::vector<Shot> shots = capture(3);
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(log_count("Tib:"), 0u);
    const Shot &f = shots[0];
    const zelox_filter_args_u none = args_raw(0);
    // A frame of a wall at amplitude 2030 (gray above 2048 - 30): AMP, on at open with 30, keeps no pixel.
    zscene::SceneSpec hs = zscene::flat_wall(1500);
    hs.amplitude = 2030;
    zscene::EpcFrameOpts eo;
    eo.tcb = po.tcb;
    eo.tib = po.tib;
    const Shot h{zscene::epc_frame(zscene::render(hs, 320, 240), eo).frame.data, f.info};
    ASSERT_EQ(h.raw.size(), f.raw.size());
    EXPECT_EQ(zeros(dist(h)), kN);

    const std::vector<Row> rows = {
        {"LEN_CALIB", ZELOX_FILTER_ID_LEN_CALIB, none, 0, 0,
         [&] {
             EXPECT_EQ(on(ZELOX_FILTER_ID_LEN_CALIB, none), 0);
             EXPECT_EQ(lens(), (Lens{1, 1, 0}));
             EXPECT_EQ(off(ZELOX_FILTER_ID_LEN_CALIB), 0);
             EXPECT_EQ(lens(), (Lens{0, 0, 0}));
         }},
        {"PIXEL_CALIB", ZELOX_FILTER_ID_PIXEL_CALIB, none, 0, 0,
         [&] { // the per-pixel tables add their 100 mm; off: the global model alone
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_PIXEL_CALIB, none), 0);
             const Img b = dist(f);
             EXPECT_EQ(median_shift(a, b), 100);
             EXPECT_LT(off_shift(a, b, 100, 1), kN / 100);
             EXPECT_EQ(off(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
             EXPECT_TRUE(dist(f) == a);
         }},
        {"DEPTH_FILTER", ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(240, 30), 0, 0,
         [&] {
             const DepthModes dm = depth_modes(f);
             const Img &plain = dm.plain, &s = dm.s;
             EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(0)), 0);
             EXPECT_TRUE(dist(f) == s) << "another mode keeps the mode-240 parameters";
             EXPECT_EQ(off(ZELOX_FILTER_ID_DEPTH_FILTER), 0);
             EXPECT_TRUE(dist(f) == plain);
         }},
        {"MEDIAN (= DEPTH_FILTER)", ZELOX_FILTER_ID_MEDIAN, args_u8(5), 0, 0,
         [&] { // median_ksize is the mode byte: every kernel size is DEPTH_FILTER in mode 3, 5 or 7
             median_is_depth_filter(f);
         }},
        {"RESERVED", ZELOX_FILTER_ID_RESERVED, none, -1, -1, nullptr},
        {"AMP", ZELOX_FILTER_ID_AMP, args_u16(30), 0, 0,
         [&] { // pixels whose gray is below min_amp (or above 2048 - min_amp) lose their distance
             const Img plain = dist(f), g = gray(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_AMP, args_u16(400)), 0);
             const Img m = dist(f);
             // The hole filling that always follows gives the removed pixels next to kept ones their
             // largest neighbour's distance: only those may keep one.
             const AmpSplit sp = amp_split(g, m, plain, 320, 400);
             EXPECT_GT(sp.low, kN / 20);
             EXPECT_EQ(sp.low_kept_inside, 0u);
             EXPECT_GT(sp.low_kept, 0u);
             EXPECT_GT(sp.high, kN / 2);
             EXPECT_EQ(sp.high_changed, 0u);
             // The upper side: a wall at amplitude 2030 is above 2048 - 30.
             EXPECT_EQ(on(ZELOX_FILTER_ID_AMP, args_u16(30)), 0);
             EXPECT_EQ(zeros(dist(h)), kN);
             EXPECT_EQ(on(ZELOX_FILTER_ID_AMP, args_u16(0)), 0);
             EXPECT_EQ(zeros(dist(h)), 0u);
             EXPECT_EQ(on(ZELOX_FILTER_ID_AMP, args_u16(1100)), 0);
             EXPECT_EQ(zeros(dist(f)), kN) << "above 1024 the two limits cross: no pixel is kept";
             EXPECT_EQ(off(ZELOX_FILTER_ID_AMP), 0);
             EXPECT_EQ(zeros(dist(h)), 0u);
             EXPECT_TRUE(dist(f) == plain);
         }},
        {"AUTO_INTG", ZELOX_FILTER_ID_AUTO_INTG, args_u16(100), 0, 0,
         [&] { // each new frame decoded steps the camera's integration time (+50 us: nothing saturated)
             const uint16_t before = param_u16(PARAM_INTG_TIME);
             EXPECT_EQ(on(ZELOX_FILTER_ID_AUTO_INTG, args_u16(100)), 0);
             dist(shots[1]);
             EXPECT_EQ(param_u16(PARAM_INTG_TIME), before + 50);
             EXPECT_EQ(off(ZELOX_FILTER_ID_AUTO_INTG), 0);
             dist(shots[2]);
             EXPECT_EQ(param_u16(PARAM_INTG_TIME), before + 50);
         }},
        {"SYNC_DELAY", ZELOX_FILTER_ID_SYNC_DELAY, args_u16(7), 0, 0,
         [&] { // a frame out of sync is dropped and the delay is sent to the camera
             Shot z = f;
             std::fill(z.raw.begin(), z.raw.end(), uint8_t{0});
             const uint8_t mark[3] = {0xAA, 0xAA, 0xAA};
             camdev->camera().set_param(PARAM_SYNC_DELAY, mark, 3);
             EXPECT_EQ(on(ZELOX_FILTER_ID_SYNC_DELAY, args_u16(7)), 0);
             int got = 0;
             dist(f, &got);
             EXPECT_EQ(got, int(kN)) << "a frame in sync";
             dist(z, &got);
             EXPECT_EQ(got, 0) << "a frame out of sync";
             EXPECT_EQ(param(PARAM_SYNC_DELAY), (std::vector<uint8_t>{0, 7, 0}));
             sync_whole_seconds(z, {0, 7, 0});
             // Each device on its own: in the second this camera was just sent the delay, a second camera's
             // frame out of sync is dropped and the delay sent to it, while this one decodes.
             zsim::PersonaOptions po2 = po;
             po2.serial0 = 0x5A510002;
             zsim::Config at4;
             at4.port = 4;
             zsim::Device &cam2 = bed.add(zsim::persona_config(po2, at4));
             zsim::Persona p2(cam2.camera(), po2);
             zelox_dev_t *dev2 = zelox_dev_open_by_uri("usb://1:4");
             ASSERT_NE(dev2, nullptr);
             zelox_filter_args_u a9 = args_u16(9);
             EXPECT_EQ(zelox_filter_enable(dev2, ZELOX_FILTER_ID_SYNC_DELAY, &a9, 0), 0);
             {
                 DriverClock clock;
                 clock.at(10000);
                 dist(z, &got);
                 EXPECT_EQ(got, 0);
                 clock.at(10400);
                 Img d2(kN);
                 zelox_frame_info_t info = z.info;
                 EXPECT_EQ(zelox_frame_get_dist_u16(dev2, d2.data(), int(kN), z.raw.data(), int(z.raw.size()), &info),
                           0);
                 const std::vector<uint8_t> p = cam2.camera().param(PARAM_SYNC_DELAY);
                 EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + std::min<ptrdiff_t>(3, std::ssize(p))),
                           (std::vector<uint8_t>{0, 9, 0}));
                 dist(z, &got);
                 EXPECT_EQ(got, int(kN)) << "this camera: the same second as its last write";
             }
             zelox_dev_close(dev2);
             EXPECT_EQ(off(ZELOX_FILTER_ID_SYNC_DELAY), 0);
             dist(z, &got);
             EXPECT_EQ(got, int(kN));
         }},
        {"TEMP_MONITOR", ZELOX_FILTER_ID_TEMP_MONITOR, none, 0, 0,
         [&] { // off (since open): no line so far; on: the next frame fetched logs one
             EXPECT_EQ(on(ZELOX_FILTER_ID_TEMP_MONITOR, none), 0);
             capture(1);
             EXPECT_EQ(log_count("Tib:"), 1u) << log_text();
             temp_whole_seconds();
         }},
        {"HDR", ZELOX_FILTER_ID_HDR, args_u16(500, 120), 0, 0,
         [&] { // the two integration times reach the camera; off sends HDR 0
             EXPECT_EQ(on(ZELOX_FILTER_ID_HDR, args_u16(400, 100)), 0);
             EXPECT_EQ(param_u16(PARAM_INTG_TIME), 400);
             EXPECT_EQ(param_u16(PARAM_HDR_INTG_TIME), 100);
             // An HDR frame of a wall so bright that one exposure's rows saturate (no amplitude) and the
             // other's, at a quarter, do not: the distance and gray images merge the rows, the raw distance
             // keeps both exposures' rows as with HDR off.
             zscene::SceneSpec bright = zscene::flat_wall(1500);
             bright.amplitude = 3000;
             zscene::EpcFrameOpts ho = eo;
             ho.hdr = true;
             const Shot hf{zscene::epc_frame(zscene::render(bright, 320, 240), ho).frame.data, f.info};
             const Img merged = dist(hf), merged_gray = gray(hf), raw = raw_dist(hf);
             EXPECT_EQ(zeros(merged), 0u);
             EXPECT_EQ(off(ZELOX_FILTER_ID_HDR), 0);
             EXPECT_EQ(param_u16(PARAM_HDR_INTG_TIME), 0);
             EXPECT_EQ(zeros(dist(hf)), kN / 2) << "unmerged, the saturated rows have no distance";
             EXPECT_FALSE(gray(hf) == merged_gray);
             EXPECT_TRUE(raw_dist(hf) == raw);
             const size_t wall = size_t(
                 std::count_if(raw.begin(), raw.end(), [](uint16_t v) { return std::abs(int(v) - 1500) <= 5; }));
             EXPECT_EQ(wall, kN / 2) << "half the rows read the wall";
             const auto other = std::find_if(raw.begin(), raw.end(),
                                             [](uint16_t v) { return std::abs(int(v) - 1500) > 5; });
             ASSERT_NE(other, raw.end());
             EXPECT_EQ(size_t(std::count(raw.begin(), raw.end(), *other)), kN / 2)
                 << "the others all read as pixels without amplitude: " << *other;
         }},
        {"OFFSET", ZELOX_FILTER_ID_OFFSET, args_u16(250), 0, 0,
         [&] { // offset_mm added to every distance, the raw one too; scale_x1000 not read
             const Img a = dist(f), ra = raw_dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(250)), 0);
             const Img b = dist(f);
             EXPECT_EQ(median_shift(a, b), 250);
             EXPECT_LT(off_shift(a, b, 250, 1), kN / 100);
             EXPECT_EQ(off_shift(ra, raw_dist(f), 250, 0), 0u);
             // The raw distance, calibrated or not, takes the sum; below 0 it is 0 (no distance).
             EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(uint16_t(-2000))), 0);
             const Img rb = raw_dist(f);
             size_t wrong = 0;
             for (size_t i = 0; i < kN; i++) wrong += rb[i] != (ra[i] > 2000 ? ra[i] - 2000 : 0);
             EXPECT_EQ(wrong, 0u);
             EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(250, 3000)), 0);
             EXPECT_TRUE(dist(f) == b);
             EXPECT_EQ(off(ZELOX_FILTER_ID_OFFSET), 0);
             EXPECT_TRUE(dist(f) == a);
         }},
        {"SPORT_MODE", ZELOX_FILTER_ID_SPORT_MODE, args_u8(1), 0, 0,
         [&] { // modes 0, 1, 2 set the camera's frame format 1, 4, 2; off sets 2
             const uint32_t fmt[3] = {1, 4, 2};
             for (uint8_t m = 0; m < 3; m++) {
                 EXPECT_EQ(on(ZELOX_FILTER_ID_SPORT_MODE, args_u8(m)), 0);
                 EXPECT_EQ(param_u16(PARAM_FRAME_FORMAT), fmt[m]) << int(m);
             }
             EXPECT_EQ(on(ZELOX_FILTER_ID_PIXEL_CALIB, none), -1) << "sport mode 2";
             EXPECT_EQ(on(ZELOX_FILTER_ID_SPORT_MODE, args_u8(0)), 0);
             EXPECT_EQ(on(ZELOX_FILTER_ID_PIXEL_CALIB, none), 0) << "sport mode 0";
             EXPECT_EQ(off(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
             EXPECT_EQ(on(ZELOX_FILTER_ID_SPORT_MODE, args_u8(3)), -1);
             EXPECT_EQ(param_u16(PARAM_FRAME_FORMAT), 1);
             EXPECT_EQ(off(ZELOX_FILTER_ID_SPORT_MODE), 0);
             EXPECT_EQ(param_u16(PARAM_FRAME_FORMAT), 2);
         }},
        {"SYS_CALIB", ZELOX_FILTER_ID_SYS_CALIB, none, 0, 0,
         [&] { // the camera's gain and offset (40 mm) applied; -1 while the camera has none valid
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_SYS_CALIB, none), 0);
             const Img b = dist(f);
             EXPECT_EQ(median_shift(a, b), 40);
             EXPECT_EQ(off(ZELOX_FILTER_ID_SYS_CALIB), 0);
             EXPECT_TRUE(dist(f) == a);
             std::vector<uint8_t> c = param(PARAM_SYS_CALIB_COEFF);
             ASSERT_EQ(c.size(), 18u);
             c[16] = 0; // valid
             camdev->camera().set_param(PARAM_SYS_CALIB_COEFF, c.data(), 18);
             EXPECT_EQ(on(ZELOX_FILTER_ID_SYS_CALIB, none), -1);
             EXPECT_TRUE(dist(f) == a);
         }},
        {"AMBIENT_LIGHT_CALIB", ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB, args_u16(0), 0, 0,
         [&] { // changes no distance
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB, args_u16(5)), 0);
             EXPECT_TRUE(dist(f) == a);
             EXPECT_EQ(off(ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB), 0);
         }},
        {"FLYNOISE", ZELOX_FILTER_ID_FLYNOISE, args_u8(255), 0, 0,
         [&] { // a larger threshold removes at least as many pixels; above 31 is 31
             const Img plain = dist(f);
             const size_t z0 = zeros(plain);
             std::vector<Img> img;
             std::vector<size_t> removed;
             for (int th : {0, 1, 10, 20, 31, 32, 100, 255}) {
                 EXPECT_EQ(on(ZELOX_FILTER_ID_FLYNOISE, args_u8(uint8_t(th))), 0);
                 img.push_back(dist(f));
                 removed.push_back(zeros(img.back()) - z0);
             }
             for (size_t k = 1; k < removed.size(); k++) EXPECT_GE(removed[k], removed[k - 1]) << k;
             EXPECT_GT(removed[4], removed[0]);
             for (size_t k = 5; k < img.size(); k++) EXPECT_TRUE(img[k] == img[4]) << k;
             EXPECT_EQ(off(ZELOX_FILTER_ID_FLYNOISE), 0);
             EXPECT_TRUE(dist(f) == plain);
         }},
        {"TEMP_CALIB", ZELOX_FILTER_ID_TEMP_CALIB, none, 0, 0,
         [&] { // 10 degC above the calibration: the correction moves the distances
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_TEMP_CALIB, none), 0);
             const Img b = dist(f);
             EXPECT_GT(std::abs(median_shift(a, b)), 50);
             EXPECT_EQ(off(ZELOX_FILTER_ID_TEMP_CALIB), 0);
             EXPECT_TRUE(dist(f) == a);
         }},
        {"15 (past the ids)", 15, none, -1, -1, nullptr},
    };
    run(rows);
}

// ---- EPC without a calibration: OFFSET's sum below 0 -----------------------------------------

// The sum is not wrapped into the range; a sum below 0 is 0, no distance (never 65536 plus the sum, 65 m
// or the invalid code 0xFFDC): a wall at 1500 mm with an offset of -1501 mm or less has no distance left,
// the float getters read 0 and the point cloud has only the points 0, 0, 0; at -1499 mm the wall reads
// the millimetres left. Enable answers 0 and logs only the new value (debug level). The raw distance
// takes the same sums, pixel by pixel.
TEST_F(SimFilterClaims, EpcOffsetBelowZeroWithoutCalibration) {
    zsim::PersonaOptions po; // EPC, no calibration file
    po.scene = zscene::flat_wall(1500);
    plug(po);
    open();
    const std::vector<Shot> shots = capture(1);
    ASSERT_EQ(shots.size(), 1u);
    const Shot &f = shots[0];
    const int w = int(f.info.width), h = int(f.info.height), n = w * h;
    const Img plain = dist(f), raw0 = raw_dist(f);
    EXPECT_NEAR(median(plain), 1500, 2);
    auto metres = [&](std::vector<float> *m) {
        m->assign(size_t(2 * n), -1.0f); // the second half is scratch
        zelox_frame_info_t info = f.info;
        return zelox_frame_get_dist_f32(dev, m->data(), 2 * n, f.raw.data(), int(f.raw.size()), &info);
    };
    auto points = [&](const std::vector<float> &m) {
        std::vector<float> p(size_t(3 * n), -1.0f);
        EXPECT_EQ(zelox_frame_get_pcl(dev, p.data(), 3 * n, m.data(), n, w, h, nullptr), n);
        return size_t(std::count(p.begin(), p.end(), 0.0f));
    };
    std::vector<float> m;
    ASSERT_EQ(metres(&m), n);
    EXPECT_LT(points(m), size_t(n)) << "the wall at 1500 mm has points";
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
    for (int off : {-2000, -1501, -1499, -1000}) {
        SCOPED_TRACE(off);
        const std::string before = log_text();
        EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(uint16_t(off))), 0);
        const std::string lines = log_text().substr(before.size());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find("offset_mm:"), std::string::npos) << lines;
        const Img raw = raw_dist(f);
        size_t wrong = 0;
        for (int i = 0; i < n; i++) wrong += raw[size_t(i)] != std::max(0, int(raw0[size_t(i)]) + off);
        EXPECT_EQ(wrong, 0u);
        const Img d = dist(f);
        ASSERT_EQ(metres(&m), n);
        size_t far = 0, unlike = 0;
        for (int i = 0; i < n; i++) {
            unlike += m[size_t(i)] != float(d[size_t(i)]) * 0.001f;
            far += d[size_t(i)] > 1500;
        }
        EXPECT_EQ(unlike, 0u) << "metres: the millimetres x 0.001";
        EXPECT_EQ(far, 0u) << "no far distance, no invalid code";
        if (off <= -1501) {
            EXPECT_TRUE(d == Img(size_t(n), 0)) << "no distance left";
            EXPECT_EQ(points(m), size_t(3 * n)) << "every point 0, 0, 0";
        } else if (off == -1499) {
            EXPECT_NEAR(median(d), 1, 2) << "the millimetres left";
        } else {
            EXPECT_EQ(median(d), uint16_t(median(plain) + off));
        }
    }
}

// ---- IMX: ZQS30, 640 x 480, 120 MHz, format 16, with a calibration file ---------------

TEST_F(SimFilterClaims, ImxTable) {
    constexpr int kW = 640, kH = 480;
    constexpr size_t kN = size_t(kW) * kH;
    zsim::PersonaOptions po;
    po.family = zsim::Family::Imx;
    po.model = ZQ_MODEL_ROW4;
    po.mod_freq = 120000000;
    po.frame_format = 16;
    po.intg_us = 600;
    po.scene = zscene::with_low_amplitude(zscene::with_offset_pattern(zscene::step_edge(500, 900)),
                                          {0.0, 0.0, 0.25, 0.25}, 200);
    plug(po);
    // Per-pixel tables that take the scene's offset pattern away, made at the persona's temperatures.
    ASSERT_TRUE(persona->write_calib_file(prefix(), zsim::imx_calib_file(po, 0)));
    persona->set_temps(int16_t(po.tcb + 100), int16_t(po.tib + 100)); // 10 degC above the calibration
    open();
    ASSERT_EQ(off(ZELOX_FILTER_ID_TEMP_MONITOR), 0);
    const std::vector<Shot> shots = capture(1);
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(log_count("Tib:"), 0u);
    const Shot &f = shots[0];
    const zelox_filter_args_u none = args_raw(0);
    const zscene::Scene truth = persona->scene();
    ASSERT_EQ(truth.px.size(), kN);
    // At open PIXEL_CALIB is on (a calibration is mounted); TEMP_CALIB, on too, is switched off here.
    ASSERT_EQ(off(ZELOX_FILTER_ID_TEMP_CALIB), 0);
    const Img at_open = dist(f);
    auto set_freq = [&](uint32_t hz) { EXPECT_TRUE(simtest::set_param_u32(dev, PARAM_MOD_FREQ, hz)); };

    const std::vector<Row> rows = {
        {"LEN_CALIB", ZELOX_FILTER_ID_LEN_CALIB, none, 0, 0,
         [&] {
             EXPECT_EQ(on(ZELOX_FILTER_ID_LEN_CALIB, none), 0);
             EXPECT_EQ(lens(), (Lens{1, 1, 0}));
             EXPECT_EQ(off(ZELOX_FILTER_ID_LEN_CALIB), 0);
             EXPECT_EQ(lens(), (Lens{0, 0, 0}));
         }},
        {"PIXEL_CALIB", ZELOX_FILTER_ID_PIXEL_CALIB, none, 0, 0,
         [&] { // the per-pixel tables take the scene's offset pattern away: off, the distances follow
               // the truth; on, the truth less the pattern (each up to a constant)
             auto spread = [&](const Img &d, bool less_pattern) {
                 std::vector<double> e;
                 for (size_t i = 0; i < kN; i++)
                     if (d[i])
                         e.push_back(double(d[i]) - truth.px[i].mm +
                                     (less_pattern ? zscene::offset_pattern_mm(int(i % kW), int(i / kW)) : 0));
                 std::nth_element(e.begin(), e.begin() + std::ptrdiff_t(e.size() / 2), e.end());
                 const double med = e[e.size() / 2];
                 double s = 0;
                 for (double v : e) s += std::abs(v - med);
                 return s / double(e.size());
             };
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_PIXEL_CALIB, none), 0);
             const Img b = dist(f);
             EXPECT_LT(spread(a, false), 2.0);
             EXPECT_GT(spread(a, true), 10.0);
             EXPECT_LT(spread(b, true), 2.0);
             EXPECT_GT(spread(b, false), 10.0);
             EXPECT_TRUE(b == at_open);
             EXPECT_EQ(off(ZELOX_FILTER_ID_PIXEL_CALIB), 0);
             EXPECT_TRUE(dist(f) == a);
         }},
        {"DEPTH_FILTER", ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(240, 30), 0, 0,
         [&] {
             const DepthModes dm = depth_modes(f);
             const Img &plain = dm.plain, &s = dm.s;
             EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(240, 30)), 0);
             EXPECT_FALSE(dist(f) == s);
             EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(240, 200)), 0);
             EXPECT_EQ(on(ZELOX_FILTER_ID_DEPTH_FILTER, args_u8(0)), 0);
             EXPECT_TRUE(dist(f) == s) << "another mode keeps the mode-240 parameters";
             set_freq(120000000);
             EXPECT_FALSE(dist(f) == s) << "until a frequency change sets the frequency's sigmas";
             EXPECT_EQ(off(ZELOX_FILTER_ID_DEPTH_FILTER), 0);
             EXPECT_TRUE(dist(f) == plain);
         }},
        {"MEDIAN (= DEPTH_FILTER)", ZELOX_FILTER_ID_MEDIAN, args_u8(5), 0, 0, [&] { median_is_depth_filter(f); }},
        {"RESERVED", ZELOX_FILTER_ID_RESERVED, none, -1, -1, nullptr},
        {"AMP", ZELOX_FILTER_ID_AMP, args_u16(30), 0, 0,
         [&] { // pixels whose gray is below min_amp lose their distance
             const Img plain = dist(f), g = gray(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_AMP, args_u16(400)), 0);
             const AmpSplit sp = amp_split(g, dist(f), plain, kW, 400);
             EXPECT_GT(sp.low, kN / 20);
             EXPECT_EQ(sp.low_kept, 0u);
             EXPECT_GT(sp.high, kN / 2);
             EXPECT_EQ(sp.high_changed, 0u);
             EXPECT_EQ(off(ZELOX_FILTER_ID_AMP), 0);
             EXPECT_TRUE(dist(f) == plain);
         }},
        {"AUTO_INTG", ZELOX_FILTER_ID_AUTO_INTG, args_u16(100), 0, 0,
         [&] { // the camera's own control: intg_us 0xFFFF with the target; off: 0xFFFE
             auto intg = [&] {
                 return std::vector<uint16_t>{param_u16(PARAM_INTG_TIME), param_u16(PARAM_INTG_TIME, 2)};
             };
             EXPECT_EQ(on(ZELOX_FILTER_ID_AUTO_INTG, args_u16(77)), 0);
             EXPECT_EQ(intg(), (std::vector<uint16_t>{0xFFFF, 77}));
             EXPECT_EQ(on(ZELOX_FILTER_ID_AUTO_INTG, args_u16(88)), 0);
             EXPECT_EQ(intg(), (std::vector<uint16_t>{0xFFFF, 77})) << "while on, a new target is not sent";
             EXPECT_EQ(off(ZELOX_FILTER_ID_AUTO_INTG), 0);
             EXPECT_EQ(intg(), (std::vector<uint16_t>{0xFFFE, 0}));
         }},
        {"SYNC_DELAY", ZELOX_FILTER_ID_SYNC_DELAY, args_u16(9), 0, 0,
         [&] { // a frame out of sync (format 16 holds no four planes: every one) is dropped, the delay sent
             const uint8_t mark[3] = {0xAA, 0xAA, 0xAA};
             camdev->camera().set_param(PARAM_SYNC_DELAY, mark, 3);
             EXPECT_EQ(on(ZELOX_FILTER_ID_SYNC_DELAY, args_u16(9)), 0);
             int got = 0;
             dist(f, &got);
             EXPECT_EQ(got, 0);
             const std::vector<uint8_t> sd = param(PARAM_SYNC_DELAY);
             EXPECT_EQ(std::vector<uint8_t>(sd.begin(), sd.begin() + std::min<ptrdiff_t>(3, std::ssize(sd))),
                       (std::vector<uint8_t>{0, 9, 0}));
             sync_whole_seconds(f, {0, 9, 0});
             EXPECT_EQ(off(ZELOX_FILTER_ID_SYNC_DELAY), 0);
             dist(f, &got);
             EXPECT_EQ(got, int(kN));
         }},
        {"TEMP_MONITOR", ZELOX_FILTER_ID_TEMP_MONITOR, none, 0, 0,
         [&] {
             EXPECT_EQ(on(ZELOX_FILTER_ID_TEMP_MONITOR, none), 0);
             capture(1);
             EXPECT_EQ(log_count("Tib:"), 1u) << log_text();
             temp_whole_seconds();
         }},
        {"HDR", ZELOX_FILTER_ID_HDR, args_u16(500, 120), 0, 0,
         [&] { // the two integration times reach the camera, which switches to format 15; off: back
             EXPECT_EQ(on(ZELOX_FILTER_ID_HDR, args_u16(400, 100)), 0);
             EXPECT_EQ(param_u16(PARAM_INTG_TIME), 400);
             EXPECT_EQ(param_u16(PARAM_HDR_INTG_TIME), 100);
             EXPECT_EQ(param_u16(PARAM_FRAME_FORMAT), 15);
             EXPECT_EQ(off(ZELOX_FILTER_ID_HDR), 0);
             EXPECT_EQ(param_u16(PARAM_HDR_INTG_TIME), 0);
             EXPECT_EQ(param_u16(PARAM_FRAME_FORMAT), 16);
         }},
        {"OFFSET", ZELOX_FILTER_ID_OFFSET, args_u16(100), 0, 0,
         [&] { // offset_mm added; scale_x1000 / 1000 (0: 1.0) multiplies
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(100, 0)), 0);
             const Img b = dist(f);
             EXPECT_EQ(median_shift(a, b), 100);
             EXPECT_LT(off_shift(a, b, 100, 1), kN / 100);
             EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(0, 1100)), 0);
             const Img c = dist(f);
             // x 1.1: the far side (900 mm) moves 40 mm more than the near side (500 mm).
             Img an(a), cn(c), af(a), cf(c);
             for (size_t i = 0; i < kN; i++) (int(i % kW) < kW / 2 ? af[i] = cf[i] = 0 : an[i] = cn[i] = 0);
             EXPECT_NEAR(median_shift(af, cf) - median_shift(an, cn), 40, 4);
             EXPECT_EQ(off(ZELOX_FILTER_ID_OFFSET), 0);
             EXPECT_TRUE(dist(f) == a);
             EXPECT_EQ(on(ZELOX_FILTER_ID_OFFSET, args_u16(0, 1100)), 0);
             EXPECT_TRUE(dist(f) == c) << "the same values switch it on again";
             EXPECT_EQ(off(ZELOX_FILTER_ID_OFFSET), 0);
         }},
        {"SPORT_MODE", ZELOX_FILTER_ID_SPORT_MODE, args_u8(1), -1, -1, nullptr},
        {"SYS_CALIB", ZELOX_FILTER_ID_SYS_CALIB, none, -1, 0, nullptr},
        {"AMBIENT_LIGHT_CALIB", ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB, args_u16(5), -1, 0, nullptr},
        {"FLYNOISE", ZELOX_FILTER_ID_FLYNOISE, args_u8(255), 0, 0,
         [&] { // a larger threshold removes at least as many pixels; above 31 is 31; a frequency
               // change sets the frequency's threshold (2 at 120 MHz)
             const Img plain = dist(f);
             const size_t z0 = zeros(plain);
             std::vector<Img> img;
             std::vector<size_t> removed;
             const int ths[] = {0, 1, 2, 10, 20, 31, 32, 100, 255};
             for (int th : ths) {
                 EXPECT_EQ(on(ZELOX_FILTER_ID_FLYNOISE, args_u8(uint8_t(th))), 0);
                 img.push_back(dist(f));
                 removed.push_back(zeros(img.back()) - z0);
             }
             for (size_t k = 1; k < removed.size(); k++) EXPECT_GE(removed[k], removed[k - 1]) << ths[k];
             EXPECT_GT(removed[5], removed[0]);
             for (size_t k = 6; k < img.size(); k++) EXPECT_TRUE(img[k] == img[5]) << ths[k];
             set_freq(120000000);
             EXPECT_TRUE(dist(f) == img[2]) << "threshold 2 after the frequency change";
             EXPECT_EQ(off(ZELOX_FILTER_ID_FLYNOISE), 0);
             EXPECT_TRUE(dist(f) == plain);
         }},
        {"TEMP_CALIB", ZELOX_FILTER_ID_TEMP_CALIB, none, 0, 0,
         [&] {
             const Img a = dist(f);
             EXPECT_EQ(on(ZELOX_FILTER_ID_TEMP_CALIB, none), 0);
             const Img b = dist(f);
             EXPECT_GT(std::abs(median_shift(a, b)), 20);
             EXPECT_EQ(off(ZELOX_FILTER_ID_TEMP_CALIB), 0);
             EXPECT_TRUE(dist(f) == a);
         }},
        {"15 (past the ids)", 15, none, -1, -1, nullptr},
    };
    run(rows);
}

// ---- TI OP8241 stub: ZQT41, no filter switch at all ---------------------------------------

TEST_F(SimFilterClaims, TiStubTable) {
    zsim::Config c;
    c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
    camdev = &bed.add(c);
    open();
    const Lens at_open = lens();
    EXPECT_EQ(at_open, (Lens{1, 1, 0}));
    std::vector<Row> rows;
    for (int id = 0; id <= 15; id++) rows.push_back({"id", id, args_raw(0), -1, -1, nullptr});
    rows.push_back({"MEDIAN", ZELOX_FILTER_ID_MEDIAN, args_u8(3), -1, -1, nullptr});
    for (size_t k = 0; k < rows.size(); k++) {
        SCOPED_TRACE(rows[k].id);
        zelox_filter_args_u a = rows[k].args;
        EXPECT_EQ(zelox_filter_enable(dev, zelox_filter_id_e(rows[k].id), &a, 0), rows[k].on);
        EXPECT_EQ(zelox_filter_enable(dev, zelox_filter_id_e(rows[k].id), nullptr, 0), rows[k].on);
        EXPECT_EQ(zelox_filter_disable(dev, zelox_filter_id_e(rows[k].id)), rows[k].off);
    }
    EXPECT_EQ(lens(), at_open) << "LEN_CALIB refused: the lens switches stay";
}
