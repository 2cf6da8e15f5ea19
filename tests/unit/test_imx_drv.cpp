// The IMX driver on the fake transport: frame information, the update
// hooks, use cases, lens, ambient frames, the filter switch and the decode
// pipeline with its filter chain.
#include "fill_ref.h"
#include "imx/imx_dist.h"
#include "imx/imx_test_hooks.h"
#include "imx_fixture.h"
#include "zq_algo_internal.h"
#include "zq_bytes.h"
#include "zq_tele.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using imxt::Cam;
using imxt::k120;
using imxt::k20;
using imxt::k40;

namespace {

// Unit tests for the IMX driver, run against a fake camera that records every parameter batch
// written (fake::cam().param_sets) and serves the values the driver reads (fake::cam().values).
// Each test opens a Cam and drives the driver through its ops table or the public zelox_* calls.
// It then checks the driver's private state (cam.st()), the written batches, the returned sizes
// and the decoded pixels. The helpers build frame headers and 8-byte parameter items, and they fix
// the driver clock through the shared g_sec. with_amp builds component pairs of an exact
// amplitude. Tests that move g_sec put it back to 1000 so later tests start from the same second.
zq_frame_hdr_t header(uint16_t fmt, uint32_t size, int16_t tcb, int16_t tib, uint32_t meta = 0) {
    zq_frame_hdr_t h{};
    h.frame_size = size;
    h.frame_format = fmt;
    h.temp0 = tcb;
    h.temp1 = tib;
    h.meta_size = meta;
    return h;
}

// Zeroes the whole item first, so the raw bytes past the two words are zero. It then copies a into
// raw bytes 0..3 and b into bytes 4..7 in host byte order; the dual-frequency items use both
// words.
zelox_param_item_t u32_item(zelox_dev_param_e id, uint32_t a, uint32_t b = 0) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = id;
    memcpy(it.param_val.raw, &a, 4);
    memcpy(it.param_val.raw + 4, &b, 4);
    return it;
}

// The batch written most recently. A caller must already have caused at least one write, because
// back() on an empty vector is undefined.
const std::vector<fake::SentParam> &last_set() { return fake::cam().param_sets.back(); }

// The seconds the fixed clock reports. It is global to the test binary, which is why each test
// that changes it sets it back to 1000 at its end.
std::atomic<int32_t> g_sec{1000};
// Reports whole seconds only (tv_usec is always 0) and always succeeds. Frame-rate windows and
// once-per-second checks therefore advance only when a test changes g_sec.
int fixed_clock(zq_timeval_t *tv) {
    tv->tv_sec = g_sec.load();
    tv->tv_usec = 0;
    return 0;
}

// Installs fixed_clock for the scope and clears the test clock in the destructor. The clock is
// cleared even when an ASSERT leaves the test early.
struct ClockGuard {
    ClockGuard() { zq::imx::set_clock_for_tests(fixed_clock); }
    ~ClockGuard() { zq::imx::set_clock_for_tests(nullptr); }
};

// Components with an exact amplitude: (x^2 + y^2) >> 2 == amp.
imxf::XY with_amp(int amp) {
    // Because the >> 2 drops two low bits, any sum of squares from 4*amp to 4*amp+3 gives amp. The
    // loops try x upward and each such sum, returning the first sum that leaves a positive perfect
    // square y*y. Example: amp 100 gives x 0, r 400, y 20, so {0, 20}, and (0 + 400) >> 2 = 100.
    for (int x = 0; x * x <= 4 * amp + 3; x++)
        for (int r = 4 * amp; r <= 4 * amp + 3; r++) {
            const int y2 = r - x * x;
            // Rounds the floating square root and then checks y * y exactly, so a root that is off
            // by rounding cannot pass as a perfect square.
            const int y = static_cast<int>(std::lround(std::sqrt(y2)));
            if (y2 >= 0 && y * y == y2 && y > 0) return {-x, y};
        }
    // Reached only when no pair exists in the range. It marks the test failed but lets it go on
    // with {0, 0}.
    ADD_FAILURE() << "no components of amplitude " << amp;
    return {0, 0};
}

} // namespace

TEST(ImxDrv, FrameInformationSizesAndMetadata) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_frame_info_t fi;
    // Format 16 with 921600 bytes must report 640 x 480 at depth 3, since 640 * 480 * 3 = 921600.
    zq_frame_hdr_t h = header(16, 921600, 350, 300);
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_EQ(fi.width, 640u);
    EXPECT_EQ(fi.height, 480u);
    EXPECT_EQ(fi.depth, 3);
    EXPECT_EQ(fi.frame_size, 921600u);
    EXPECT_EQ(fi.temp0, 350);
    EXPECT_EQ(fi.temp1, 300);

    // b16 and b19 go to metadata bytes 16 and 19, and v's four bytes go to at, at+3, at+6 and
    // at+9. want is the expected meta_intg. The rows with a value fit value / 120 + 1: 0x00002EE0
    // = 12000 gives 12000 / 120 + 1 = 101, and 0x00010000 gives 65536 / 120 + 1 = 547.
    struct Case {
        uint8_t b16, b19;
        size_t at;
        uint8_t v[4];
        uint32_t meta_size, meta_len;
        bool with_meta;
        uint32_t want;
    } cases[] = {
        {0x45, 0x60, 367, {0x00, 0x00, 0x2E, 0xE0}, 600, 700, true, 101},
        {0x55, 0x60, 367, {0x00, 0x01, 0x00, 0x00}, 600, 700, true, 65536 / 120 + 1},
        {0x51, 0x80, 287, {0x00, 0x00, 0x2E, 0xE0}, 600, 700, true, 101},
        {0x52, 0x80, 367, {0x00, 0x00, 0x2E, 0xE0}, 600, 700, true, 1}, // 0x528 reads 287..296
        {0x12, 0x30, 367, {0x00, 0x00, 0x2E, 0xE0}, 600, 700, true, 1}, // code 0x123
        {0x45, 0x60, 367, {0x00, 0x00, 0x2E, 0xE0}, 587, 700, true, 0},
        {0x45, 0x60, 367, {0x00, 0x00, 0x2E, 0xE0}, 700, 700, true, 0},
        {0x45, 0x60, 367, {0x00, 0x00, 0x2E, 0xE0}, 600, 700, false, 0},
    };
    // The rows expecting 0 keep the same bytes but give a meta_size of 587 or 700 (equal to the
    // frame size), or pass no metadata pointer. meta_size is still reported as given in each of
    // these cases.
    for (const Case &c : cases) {
        std::vector<uint8_t> meta(c.meta_len, 0);
        meta[16] = c.b16;
        meta[19] = c.b19;
        // The four bytes sit three apart, so a row whose at differs from where the driver reads
        // (the 0x528 row) finds zeros.
        for (int k = 0; k < 4; k++) meta[c.at + 3 * k] = c.v[k];
        // Format 0x91 with a 700-byte frame, whose header carries this row's meta_size.
        h = header(0x91, 700, 350, 300, c.meta_size);
        ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, c.with_meta ? meta.data() : nullptr, c.meta_len));
        EXPECT_EQ(fi.meta_size, c.meta_size);
        EXPECT_EQ(fi.meta_intg, c.want) << std::hex << int(c.b16) << int(c.b19) << " meta " << std::dec << c.meta_size;
    }
}

TEST(ImxDrv, TemperatureMediansAndTibRepair) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_frame_info_t fi;
    zq_frame_hdr_t h = header(16, 100, 300, 250);
    // Seven frames at Tcb 300 fill the driver's temperature history, so the next jump is judged
    // against a median of 300.
    for (int i = 0; i < 7; i++) ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    h.temp0 = 450;
    {
        zqtest::LogCapture log("imxtemp");
        // A sudden Tcb of 450 is replaced by the filtered 300 and logged with both values.
        ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
        EXPECT_EQ(fi.temp0, 300);
        EXPECT_TRUE(log.has("cb temp jump: Tcb in hdr=450, Tcb filterd=300"));
    }
    // A replayed recording reports what it carries (the driver notes the
    // kind of device at init).
    cam.st()->replay = true;
    // With the replay flag set, the header's 450 passes through unfiltered.
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_EQ(fi.temp0, 450);
    // Tib out of range becomes Tcb - 10 degC; the warning once.
    zqtest::LogCapture log("imxtib");
    // Temperatures are in tenths of a degree, so "Tcb - 10 degC" is 400 - 100 = 300 when Tib 1300
    // is out of range.
    h = header(16, 100, 400, 1300);
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_EQ(fi.temp1, 300);
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_EQ(fi.temp1, 300);
    // The same bad reading twice in a row logs only once.
    EXPECT_EQ(log.count("WRN", "wrong IB temp 1300 detected: corrected to temp_cb - 10 (reported only once)\n"), 1);
    // Also where the corrected value is 0 (Tcb 10 degC); a new run is
    // reported again.
    h = header(16, 100, 100, 1300);
    // Tcb 100 corrects to 100 - 100 = 0. A corrected value of zero must still be used, and it must
    // not restart the warning.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
        EXPECT_EQ(fi.temp1, 0);
    }
    EXPECT_EQ(log.count("WRN", "wrong IB temp 1300 detected: corrected to temp_cb - 10 (reported only once)\n"), 1);
    // A valid Tib (350) ends the run of bad readings, so the next 1300 logs again and the count
    // becomes 2.
    h = header(16, 100, 400, 350);
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    h = header(16, 100, 400, 1300);
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_EQ(log.count("WRN", "wrong IB temp 1300 detected: corrected to temp_cb - 10 (reported only once)\n"), 2);
    cam.dev.if_info.type = DEV_IF_USB;
}

TEST(ImxDrv, FrameRateFromTheConfiguredRateAndTheWindow) {
    ClockGuard clock;
    Cam cam;
    ASSERT_TRUE(cam.open());
    // The configured rate seeds fps_meas, so the first frame already reads 25.
    cam.ops()->on_update_fps(cam.drv(), 25);
    zelox_frame_info_t fi;
    zq_frame_hdr_t h = header(16, 100, 350, 300);
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_FLOAT_EQ(cam.st()->fps_meas, 25.0f);
    // 60 frames at second 1000 plus one at 1002 are still inside the 3 s window, so the measured
    // rate is not replaced yet.
    for (int i = 0; i < 59; i++) ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    g_sec = 1002;
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_FLOAT_EQ(cam.st()->fps_meas, 25.0f); // within the 3 s window
    // At 1003 the window has elapsed: the 61 frames fetched at 1000 and 1002, over 3 s, give 61 /
    // 3.
    g_sec = 1003;
    ASSERT_TRUE(cam.ops()->frame_get_info(cam.drv(), &fi, &h, nullptr, 0));
    EXPECT_FLOAT_EQ(cam.st()->fps_meas, 61.0f / 3.0f); // 61 frames in 3 s
    // Puts the shared clock back for later tests.
    g_sec = 1000;
}

TEST(ImxDrv, FrequencyHookSetsTheFilters) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    // Each row is a modulation frequency with the fly-pixel threshold and bilateral sigmas the
    // hook must leave. With mode 240 the hook changes nothing, so the 50 MHz row expects the
    // values the 12 MHz row left.
    struct Case {
        uint32_t f;
        uint8_t mode;
        uint32_t th;
        float sr, ss;
    } cases[] = {
        {40000000, 0, 4, 0.05f, 0.06f}, {120000000, 0, 2, 0.05f, 0.01f},  {8000000, 0, 0, 0.05f, 0.01f},
        {12000000, 0, 10, 0.05f, 0.2f}, {50000000, 240, 10, 0.05f, 0.2f}, // mode 240: left alone
    };
    for (const Case &c : cases) {
        cam.st()->depth_filter_mode = c.mode;
        cam.ops()->on_update_mod_freq(cam.drv(), c.f, 0, 0);
        EXPECT_EQ(cam.st()->f_param_flyfilter_th, c.th) << c.f;
        EXPECT_FLOAT_EQ(cam.st()->f_param_bpf_sigma_range, c.sr) << c.f;
        EXPECT_FLOAT_EQ(cam.st()->f_param_bpf_sigma_spatial, c.ss) << c.f;
    }
    // The system calibration coefficients follow the camera when valid.
    zelox_param_val_u v;
    // The camera's calibration value is 18 raw bytes: a valid flag plus float coefficient and
    // offset. A format change makes the driver read it again.
    memset(&v, 0, sizeof v);
    v.sys_calib_coeff.valid = 1;
    const float coeff = 1.25f, offset = -3.0f;
    memcpy(&v.sys_calib_coeff.coeff, &coeff, 4);
    memcpy(&v.sys_calib_coeff.offset, &offset, 4);
    fake::cam().values[PARAM_SYS_CALIB_COEFF].assign(v.raw, v.raw + 18);
    // on_update_fmt is the point where the driver fetches the coefficients, so the values stored
    // just before must show up in the state right after.
    cam.ops()->on_update_fmt(cam.drv(), 16);
    EXPECT_FLOAT_EQ(cam.st()->sys_calib_coeff, 1.25f);
    EXPECT_FLOAT_EQ(cam.st()->sys_calib_offset, -3.0f);
}

TEST(ImxDrv, HdrIntegrationTimeSwitchesTheFormat) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_param_item_t fmt = u32_item(PARAM_FRAME_FORMAT, 16);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &fmt, 1));
    // Collects every frame-format value written in the batches recorded from index from onward.
    // This shows what one call wrote and what it did not.
    auto formats_written = [&](size_t from) {
        std::vector<uint32_t> f;
        for (size_t i = from; i < fake::cam().param_sets.size(); i++)
            for (const auto &p : fake::cam().param_sets[i])
                if (p.id == PARAM_FRAME_FORMAT) {
                    uint32_t v;
                    memcpy(&v, p.value, 4);
                    f.push_back(v);
                }
        return f;
    };
    size_t mark = fake::cam().param_sets.size();
    zelox_param_item_t hdr = u32_item(PARAM_HDR_INTG_TIME, 200);
    // A non-zero HDR integration time writes format 15 exactly once, keeps the prior 16 in
    // saved_fmt and sets f_en_hdr.
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &hdr, 1));
    EXPECT_EQ(formats_written(mark), std::vector<uint32_t>{15});
    EXPECT_EQ(cam.st()->saved_fmt, 16);
    EXPECT_EQ(cam.st()->f_en_hdr, 1);
    mark = fake::cam().param_sets.size();
    // Zero restores the saved format 16 and clears HDR.
    hdr = u32_item(PARAM_HDR_INTG_TIME, 0);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &hdr, 1));
    EXPECT_EQ(formats_written(mark), std::vector<uint32_t>{16});
    EXPECT_EQ(cam.st()->f_en_hdr, 0);
    mark = fake::cam().param_sets.size();
    // A second zero while HDR is already off writes no format at all.
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &hdr, 1));
    EXPECT_TRUE(formats_written(mark).empty());
    // The first integration time is kept; the camera's automatic value is not.
    zelox_param_item_t intg = u32_item(PARAM_INTG_TIME, 450);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &intg, 1));
    // 0xFFFF is written to the camera but not kept in intg_us, which still holds the 450 set
    // first.
    intg = u32_item(PARAM_INTG_TIME, 0xFFFF);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &intg, 1));
    EXPECT_EQ(cam.st()->intg_us, 450u);
}

TEST(ImxDrv, UseCases) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_use_case_info_t uc[4];
    // The driver has three use cases; uc[1] runs two frequencies, the second of them 40 MHz.
    ASSERT_EQ(cam.ops()->use_case_list(cam.drv(), uc, 4), 3);
    EXPECT_EQ(uc[1].freq_cnt, 2);
    EXPECT_EQ(uc[1].mod_freqs[1], 40000000u);
    // A count of 0 is an error, and a count of 1 fills one entry and returns 1 rather than
    // failing.
    EXPECT_EQ(cam.ops()->use_case_list(cam.drv(), uc, 0), -1);
    EXPECT_EQ(cam.ops()->use_case_list(cam.drv(), uc, 1), 1);
    // Selecting uid 1 writes one batch of two items, the frame rate 30 then format 17. The
    // frequency pair goes earlier through the frequency hook, as mod_freq shows.
    ASSERT_EQ(zelox_use_case_set_uid(&cam.dev, 1), 0);
    ASSERT_EQ(last_set().size(), 2u);
    uint32_t v;
    EXPECT_EQ(last_set()[0].id, PARAM_FRAME_RATE);
    memcpy(&v, last_set()[0].value, 4);
    EXPECT_EQ(v, 30u);
    EXPECT_EQ(last_set()[1].id, PARAM_FRAME_FORMAT);
    memcpy(&v, last_set()[1].value, 4);
    EXPECT_EQ(v, 17u);
    EXPECT_EQ(cam.st()->mod_freq[1], 40000000u); // the pair went first, through the hook
    zelox_use_case_info_t cur;
    ASSERT_EQ(zelox_get_cur_use_case(&cam.dev, &cur), 0);
    EXPECT_EQ(cur.uid, 1);
    // Uids outside 0..2 are refused with -1.
    for (int bad : {-1, 3}) EXPECT_EQ(cam.ops()->use_case_set_uid(cam.drv(), bad), -1) << bad;
    // Going back to uid 0 writes format 16 in the second item.
    ASSERT_EQ(zelox_use_case_set_uid(&cam.dev, 0), 0);
    memcpy(&v, last_set()[1].value, 4);
    EXPECT_EQ(v, 16u);
}

TEST(ImxDrv, LensScaledToTheFrame) {
    Cam cam;
    // The camera reports its lens: it describes the 640 x 480 image.
    const float head[4] = {320.0f, 240.0f, 600.0f, 602.0f}, d0[4] = {0.1f, 0.2f, 0.3f, 0.4f}, d1[1] = {0.5f};
    std::vector<uint8_t> a(18, 0), b(18, 0), c(18, 0);
    memcpy(a.data(), head, 16);
    memcpy(b.data(), d0, 16);
    memcpy(c.data(), d1, 4);
    fake::cam().values[PARAM_INFO_LENS] = a;
    fake::cam().values[PARAM_INFO_LENS_DCOEF0] = b;
    fake::cam().values[PARAM_INFO_LENS_DCOEF1] = c;
    ASSERT_TRUE(cam.open());
    zq_calib_len_param_t lp{};
    // At half the size each pinhole value halves: cx 320 becomes 160 and fy 602 becomes 301. The
    // fifth coefficient is carried over unscaled.
    ASSERT_TRUE(cam.ops()->lens_param_get(cam.drv(), &lp, 320, 240));
    EXPECT_DOUBLE_EQ(lp.cx, 160.0);
    EXPECT_DOUBLE_EQ(lp.fy, 301.0);
    EXPECT_FLOAT_EQ(static_cast<float>(lp.dcoef[4]), 0.5f);
    EXPECT_EQ(lp.width, 320u);
    // Refused: 300 x 240 changes the aspect ratio, 1280 x 960 is larger than the lens image, and a
    // zero width is rejected.
    EXPECT_FALSE(cam.ops()->lens_param_get(cam.drv(), &lp, 300, 240));
    EXPECT_FALSE(cam.ops()->lens_param_get(cam.drv(), &lp, 1280, 960));
    EXPECT_FALSE(cam.ops()->lens_param_get(cam.drv(), &lp, 0, 240));
    // The public getter works with the device's frame size.
    zelox_len_param_t pub{};
    // A zero size makes the public getter use the device's frame size, here the full 640 wide, so
    // cx stays 320.
    EXPECT_TRUE(zelox_lens_param_get(&cam.dev, &pub, 0));
    EXPECT_FLOAT_EQ(pub.cx, 320.0f);
}

TEST(ImxDrv, LensFromAFileBeatsTheCamera) {
    Cam cam;
    // The text file lists cx cy fx fy, two distortion coefficients, then width and height.
    ASSERT_TRUE(zqfix::write_text((cam.dir / "lens_param.txt").string(), "300 200 500 501 0.1 0.2 640 480\n"));
    ASSERT_TRUE(cam.open());
    EXPECT_EQ(cam.st()->lens_file_ok, 1);
    zq_calib_len_param_t lp{};
    // 160 x 120 is a quarter of 640 x 480, so cx 300 becomes 75. The two coefficients in the file
    // set n_dcoef to 2.
    ASSERT_TRUE(cam.ops()->lens_param_get(cam.drv(), &lp, 160, 120));
    EXPECT_DOUBLE_EQ(lp.cx, 75.0);
    EXPECT_EQ(lp.n_dcoef, 2);
}

TEST(ImxDrv, AmbientFramesAreConsumed) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    std::vector<uint8_t> frame(1000, 0);
    // 500 little-endian samples 3000..3499, so the buffer is not all zeros going in.
    for (size_t i = 0; i < 500; i++) zq::put_le16(frame.data() + 2 * i, static_cast<uint16_t>(3000 + i));
    zelox_frame_info_t fi{};
    fi.frame_format = 11;
    fi.frame_size = 1000;
    // Format 11 at frame index 1 is taken as an ambient frame: it is stored (1000 bytes) and
    // reported consumed.
    EXPECT_EQ(cam.ops()->frame_raw_proc(cam.drv(), frame.data(), 1, &fi), ZELOX_DRV_CONSUMED);
    EXPECT_EQ(cam.st()->ambient_len, 1000u);
    for (uint32_t i = 0; i < 500; i++) ASSERT_EQ(cam.st()->ambient_buf[i], 0);
    fi.frame_format = 16;
    // Format 16 at the same index, or format 11 at index 2, is not consumed and returns 0.
    EXPECT_EQ(cam.ops()->frame_raw_proc(cam.drv(), frame.data(), 1, &fi), 0);
    fi.frame_format = 11;
    EXPECT_EQ(cam.ops()->frame_raw_proc(cam.drv(), frame.data(), 2, &fi), 0);
}

TEST(ImxDrv, FilterSwitchSettings) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zq::imx::ImxPriv *s = cam.st();
    zelox_filter_args_u a;
    struct Depth {
        uint8_t strength;
        float ss, sr;
        uint8_t median;
    } depth[] = {{30, 0.03f, 0.05f, 0}, {50, 0.05f, 0.05f, 0}, {100, 0.1f, 0.25f, 1}};
    for (const Depth &d : depth) {
        memset(&a, 0, sizeof a);
        a.depth_filter_mode = 240;
        a.depth_filter_strength = d.strength;
        ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0), 0);
        EXPECT_FLOAT_EQ(s->f_param_bpf_sigma_spatial, d.ss) << int(d.strength);
        EXPECT_FLOAT_EQ(s->f_param_bpf_sigma_range, d.sr) << int(d.strength);
        EXPECT_EQ(s->f_en_median, d.median) << int(d.strength);
        EXPECT_EQ(s->f_param_bpf_range_max, 1024);
        EXPECT_EQ(s->f_en_bpf2d_iir, 1);
        EXPECT_EQ(s->f_en_fill_hole, 1);
        // The filter was rebuilt with the new values.
        EXPECT_FLOAT_EQ(s->bpf.sigma_range, d.sr);
    }
    // Disabling turns the bilateral filter off but keeps mode 240.
    ASSERT_EQ(zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_DEPTH_FILTER), 0);
    EXPECT_EQ(s->f_en_bpf2d_iir, 0);
    EXPECT_EQ(s->depth_filter_mode, 240);

    memset(&a, 0, sizeof a);
    a.fly_noise_threshold = 40;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_FLYNOISE, &a, 0), 0);
    EXPECT_EQ(s->f_param_flyfilter_th, 31u);

    // OFFSET: identity values on a fresh driver change nothing; equal values
    // after a disable switch it on again.
    memset(&a, 0, sizeof a);
    // Offset 0 with scale 1000 is the identity: on a fresh driver it does not switch the offset
    // on.
    a.offset_mm = 0;
    a.scale_x1000 = 1000;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_OFFSET, &a, 0), 0);
    EXPECT_EQ(s->f_en_offset, 0);
    a.offset_mm = 5;
    // A scale_x1000 of 0 is stored as scale 1.0, not 0.
    a.scale_x1000 = 0;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_OFFSET, &a, 0), 0);
    EXPECT_EQ(s->f_en_offset, 1);
    EXPECT_EQ(s->f_param_offset_mm, 5);
    EXPECT_FLOAT_EQ(s->f_param_scale, 1.0f);
    ASSERT_EQ(zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_OFFSET), 0);
    EXPECT_EQ(s->f_en_offset, 0);
    // After a disable, enabling with values equal to the stored ones must still switch the filter
    // on again.
    a.scale_x1000 = 1000;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_OFFSET, &a, 0), 0);
    EXPECT_EQ(s->f_en_offset, 1);

    // Ids without an effect.
    for (int id : {3, 10, 11, 12, 15})
        EXPECT_EQ(zelox_filter_enable(&cam.dev, static_cast<zelox_filter_id_e>(id), &a, 0), -1) << id;
    for (int id : {11, 12}) EXPECT_EQ(zelox_filter_disable(&cam.dev, static_cast<zelox_filter_id_e>(id)), 0) << id;
    for (int id : {3, 10}) EXPECT_EQ(zelox_filter_disable(&cam.dev, static_cast<zelox_filter_id_e>(id)), -1) << id;
    // Pixel calibration needs a mounted calibration.
    EXPECT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_PIXEL_CALIB, &a, 0), -1);
}

TEST(ImxDrv, FilterSwitchCameraWrites) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zq::imx::ImxPriv *s = cam.st();
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    a.sat_ratio = 70;
    // A failed write leaves automatic integration off; a retry works.
    fake::cam().fail_param_set = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_AUTO_INTG, &a, 0), -1);
    EXPECT_EQ(s->f_en_auto_intg, 0);
    fake::cam().fail_param_set = false;
    const size_t mark = fake::cam().param_sets.size();
    EXPECT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_AUTO_INTG, &a, 0), 0);
    // The repeated enable, with auto integration already on, writes nothing and prints nothing.
    // Only one batch follows mark, and the captured output holds two prints: the failed try and
    // the first success.
    EXPECT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_AUTO_INTG, &a, 0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\n\nenable auto intg\n\n\nenable auto intg\n"); // the failed try and the one that took
    EXPECT_EQ(s->f_en_auto_intg, 1);
    ASSERT_EQ(fake::cam().param_sets.size(), mark + 1);
    uint16_t us, param;
    // The batch's first item holds two 16-bit words: 0xFFFF then the saturation ratio 70.
    memcpy(&us, fake::cam().param_sets[mark][0].value, 2);
    memcpy(&param, fake::cam().param_sets[mark][0].value + 2, 2);
    EXPECT_EQ(us, 0xFFFF);
    EXPECT_EQ(param, 70);
    ASSERT_EQ(zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_AUTO_INTG), 0);
    // Disabling writes 0xFFFE in the same first word.
    memcpy(&us, last_set()[0].value, 2);
    EXPECT_EQ(us, 0xFFFE);
    // HDR: a failed batch reports 0.
    fake::cam().fail_param_set = true;
    a.intg.intg_3d = 300;
    a.intg.intg_3dhdr = 80;
    // With writes refused, enabling and disabling HDR both report -1. After the fake recovers, the
    // enable succeeds and sets f_en_hdr.
    EXPECT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_HDR, &a, 0), -1);
    EXPECT_EQ(zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_HDR), -1);
    fake::cam().fail_param_set = false;
    EXPECT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_HDR, &a, 0), 0);
    EXPECT_EQ(s->f_en_hdr, 1);
}

// ---- decode ---------------------------------------------------------------------------------

TEST(ImxDecode, LengthsFormatsAndKinds) {
    Cam cam;
    // Without a calibration the driver runs at 50 MHz, which encode uses below.
    ASSERT_TRUE(cam.open()); // no calibration: 50 MHz
    // 640 x 480 pixels packed into 921600 bytes (3 per pixel). Every pixel is a 1500 mm wall with
    // amplitude 1500 at 50 MHz.
    const imxf::Frame f = imxf::packed2(640, 480, 0, std::vector<imxf::XY>(640 * 480, imxf::encode(1500, 1500, 50e6)));
    ASSERT_EQ(f.bytes.size(), 921600u);
    zelox_frame_info_t fi = cam.info(16, 921600);
    std::vector<uint16_t> out(640 * 480, 7);
    {
        zqtest::LogCapture log("imxlen");
        // One byte short of 921600 is rejected and logged with the source length and the
        // 614400-byte expected output. The output buffer is left untouched, as the 7 checked next
        // shows.
        EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480, 1, f.bytes.data(), 921599, &fi), -1);
        EXPECT_TRUE(log.has("wrong data len: src=921599, dst=614400, frame_size=614400, meta_size=0"));
    }
    EXPECT_EQ(out[0], 7);
    // An output buffer two bytes short of 640 * 480 * 2 is also rejected.
    EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480 - 2, 1, f.bytes.data(), 921600, &fi), -1);
    ASSERT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480, 1, f.bytes.data(), 921600, &fi), 614400);
    // One millimetre below the 1500 encoded, from the driver's conversion.
    EXPECT_EQ(out[1000], 1499); // a 1500 mm wall at 50 MHz
    // Format 8 gives -1 for each of the four output types, and type 3 gives -1 for format 16 as
    // well.
    for (int type : {0, 1, 2, 3}) {
        zelox_frame_info_t f8 = fi;
        f8.frame_format = 8;
        EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480, type, f.bytes.data(), 921600, &f8), -1);
    }
    EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480, 3, f.bytes.data(), 921600, &fi), -1);
    // Formats no worker decodes give no image.
    for (uint16_t fmt : {10, 13, 14}) {
        zelox_frame_info_t o = fi;
        o.frame_format = fmt;
        out.assign(out.size(), 7);
        EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480, 1, f.bytes.data(), 921600, &o), -1);
        EXPECT_EQ(out[0], 7) << fmt;
        EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), 2 * 640 * 480, 2, f.bytes.data(), 921600, &o), -1);
    }
    // At 120 MHz the wall wraps to 1500 - 1249 mm.
    cam.ops()->on_update_mod_freq(cam.drv(), k120, 0, 0);
    const imxf::Frame f120 = imxf::packed2(640, 480, 0,
                                           std::vector<imxf::XY>(640 * 480, imxf::encode(1500, 1500, 120e6)));
    ASSERT_EQ(cam.decode(f120, 16, 1, out), 614400);
    EXPECT_NEAR(out[0], 251, 1);
}

TEST(ImxDecode, DualFrequencyFormatBitChoosesTheLayout) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    // f0 is 120 MHz and f1 is 40 MHz; 2000 mm lies beyond 120 MHz's range, so the result needs
    // both frequencies combined.
    cam.ops()->on_update_mod_freq(cam.drv(), k120, k40, 0);
    const uint32_t w = 32, h = 8;
    std::vector<imxf::XY> hi(w * h), lo(w * h);
    for (uint32_t i = 0; i < w * h; i++) {
        hi[i] = imxf::encode(2000, 1500, 120e6);
        lo[i] = imxf::encode(2000, 1500, 40e6);
    }
    std::vector<uint16_t> out;
    // 0x91: layout 7, f0 (the higher frequency) in (A, B); 0x11: layout 8, in (C, D).
    ASSERT_EQ(cam.decode(imxf::packed4(w, h, 0, hi, lo), 0x91, 1, out), static_cast<int>(2 * w * h));
    EXPECT_NEAR(out[0], 2000, 2);
    ASSERT_EQ(cam.decode(imxf::packed4(w, h, 0, lo, hi), 0x11, 1, out), static_cast<int>(2 * w * h));
    EXPECT_NEAR(out[0], 2000, 2);
    // Layout 8 with the planes in layout 7's order swaps the frequencies, and the distance misses
    // 2000 by more than 20 mm.
    ASSERT_EQ(cam.decode(imxf::packed4(w, h, 0, hi, lo), 0x11, 1, out), static_cast<int>(2 * w * h));
    EXPECT_GT(std::abs(out[0] - 2000), 20); // the planes read as the other frequency
}

TEST(ImxDecode, GrayFromTheCacheOnlyForTheFrameDecoded) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    cam.ops()->on_update_mod_freq(cam.drv(), k120, k40, 0);
    // Layout 8: f1 (amplitude 100) in (A, B), f0 (amplitude 10000) in (C, D).
    const uint32_t w = 16, h = 4;
    // Amplitudes 10000 and 100 in with_amp's squared sense, which makes it easy to tell which
    // planes a gray value came from.
    const imxf::XY f0 = with_amp(10000), f1 = with_amp(100);
    const imxf::Frame fr = imxf::packed4(w, h, 8, std::vector<imxf::XY>(w * h, f1), std::vector<imxf::XY>(w * h, f0));
    std::vector<uint16_t> out;
    // Gray before any distance decode comes from planes A and B (amplitude 100), read as 10.
    ASSERT_EQ(cam.decode(fr, 0x11, ZQ_FRAME_FMT_GRAY, out), 128);
    EXPECT_EQ(out[0], 10); // raw gray: planes A and B
    ASSERT_EQ(cam.decode(fr, 0x11, ZQ_FRAME_FMT_DISTANCE, out), 128);
    {
        zqtest::LogCapture log("imxgray");
        // After a DISTANCE decode, gray is taken from the amplitude cache that decode filled, 103
        // rather than 10, and the driver logs that it did so.
        ASSERT_EQ(cam.decode(fr, 0x11, ZQ_FRAME_FMT_GRAY, out), 128);
        EXPECT_EQ(out[0], 103); // the amplitude the distance used
        EXPECT_TRUE(log.has("use confid hash to calc gray"));
    }
    // A RAW_DIST decode leaves the cache unused for the next frame, so gray again reads 10 from
    // the planes.
    ASSERT_EQ(cam.decode(fr, 0x11, ZQ_FRAME_FMT_RAW_DIST, out), 128);
    ASSERT_EQ(cam.decode(fr, 0x11, ZQ_FRAME_FMT_GRAY, out), 128);
    EXPECT_EQ(out[0], 10);
    // The cache buffer must sit on a 1024-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cam.st()->amp_cache) % 1024, 0u);
}

TEST(ImxDecode, SyncCheckDropsOneFramePerSecond) {
    ClockGuard clock;
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    // With a sync delay of 9 the check runs once per second on the first frame decoded that
    // second.
    a.sync_delay = 9;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_SYNC_DELAY, &a, 0), 0);
    // Four planes of little-endian samples: P0 + P2 = 4100, P1 + P3 = 3000.
    const uint32_t w = 8, h = 4, n = w * h;
    // Four planes of n little-endian samples, 8 bytes per pixel. P0 + P2 = 4100 differs from P1 +
    // P3 = 3000, so the check fails.
    imxf::Frame f{w, h, 0, std::vector<uint8_t>(8 * n)};
    const uint16_t v[4] = {2050, 1500, 2050, 1500};
    for (uint32_t k = 0; k < 4; k++)
        for (uint32_t i = 0; i < n; i++) zq::put_le16(f.bytes.data() + 2 * (k * n + i), v[k]);
    std::vector<uint16_t> out;
    const size_t mark = fake::cam().param_sets.size();
    // A failed check drops the frame (-1) and writes one PARAM_SYNC_DELAY batch. Byte 0 = 0 says
    // no random delay, and bytes 1..2 hold the delay 9 little-endian.
    EXPECT_EQ(cam.decode(f, 2, 1, out), -1);
    ASSERT_EQ(fake::cam().param_sets.size(), mark + 1);
    EXPECT_EQ(last_set()[0].id, PARAM_SYNC_DELAY);
    EXPECT_EQ(last_set()[0].value[0], 0); // a delay is given: no random delay
    EXPECT_EQ(zq::get_le16(last_set()[0].value + 1), 9);
    // Still second 1000: no check runs, and the same frame decodes to 2 * n bytes.
    EXPECT_EQ(cam.decode(f, 2, 1, out), static_cast<int>(2 * n)); // same second
    g_sec = 1001;
    // A new second checks again, and the mismatched frame is dropped again.
    EXPECT_EQ(cam.decode(f, 2, 1, out), -1);
    // Pair sums in range pass.
    const uint16_t ok[4] = {2050, 2050, 2050, 2050};
    for (uint32_t k = 0; k < 4; k++)
        for (uint32_t i = 0; i < n; i++) zq::put_le16(f.bytes.data() + 2 * (k * n + i), ok[k]);
    g_sec = 1002;
    // Equal pair sums pass the check in the new second, and the frame decodes.
    EXPECT_EQ(cam.decode(f, 2, 1, out), static_cast<int>(2 * n));
    g_sec = 1000;
}

TEST(ImxDecode, MinimumAmplitudeWithHysteresis) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    // The threshold and hysteresis are compared squared, matching with_amp's squared amplitudes.
    // Values at or above 100 are kept, values below 75 are dropped, and 75..99 depends on the
    // hysteresis state that the three frames below pin down.
    a.min_amp = 10; // A^2 = 100; H = 5, H^2 = 25: keep >= 100, drop < 75
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_AMP, &a, 0), 0);
    cam.st()->f_en_hysteresis = 1; // the tuning key; no filter id sets it
    cam.st()->f_param_hysteresis = 5;
    // Decodes one row of pixels with the given amplitudes (all at the same distance) and reports
    // which pixels got a non-zero distance.
    auto frame = [&](std::vector<int> amps) {
        std::vector<imxf::XY> xy;
        for (int am : amps) xy.push_back(with_amp(am));
        std::vector<uint16_t> out;
        const uint32_t w = static_cast<uint32_t>(xy.size());
        EXPECT_EQ(cam.decode(imxf::packed2(w, 1, 0, xy), 16, 1, out), static_cast<int>(2 * w));
        std::vector<bool> kept;
        for (uint16_t d : out) kept.push_back(d != 0);
        return kept;
    };
    EXPECT_EQ(frame({100, 76, 74, 99}), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(frame({76, 100, 76, 120}), (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(frame({99, 76, 99, 74}), (std::vector<bool>{true, true, false, false}));
    // Without hysteresis the plain threshold.
    cam.st()->f_en_hysteresis = 0;
    // With hysteresis off, each pixel is kept exactly when its squared amplitude is at least 100.
    EXPECT_EQ(frame({100, 99, 76, 200}), (std::vector<bool>{true, false, false, true}));
    // The same over a frame wider than one step of eight pixels, with a
    // tail: every pixel against the threshold, by itself.
    std::vector<int> amps;
    std::vector<bool> want;
    // 28 pixels are three full steps of eight plus a tail of four. The index (i * 7 + i / 3) % 6
    // spreads the six amplitudes; for example i = 4 gives 29 % 6 = 5, so 200.
    for (int i = 0; i < 28; i++) {
        const int pick[6] = {74, 76, 99, 100, 120, 200};
        amps.push_back(pick[(i * 7 + i / 3) % 6]);
        want.push_back(amps.back() >= 100);
    }
    EXPECT_EQ(frame(amps), want);
    // Switching the filter off frees the mask.
    ASSERT_EQ(zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_AMP), 0);
    EXPECT_EQ(cam.st()->amp_mask, nullptr);
    EXPECT_EQ(cam.st()->amp_mask_len, 0u);
    EXPECT_EQ(frame({100, 99, 76, 200}), (std::vector<bool>{true, true, true, true}));
}

namespace {
// Switches the bilateral filter on (mode 240, strength 100), sized for a
// w x h frame by a region change.
void enable_bilateral(Cam &cam, uint32_t w, uint32_t h) {
    // A region item sized w x h, so the driver sizes its filters for that frame; binning is set to
    // 5 as given.
    zelox_param_item_t roi = u32_item(PARAM_ROI, 0);
    roi.param_val.roi.binning = 5;
    roi.param_val.roi.ecol = static_cast<uint16_t>(w - 1);
    roi.param_val.roi.erow = static_cast<uint16_t>(h - 1);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &roi, 1));
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    // Mode 240 at strength 100, which gives spatial 0.1 and range 0.25 (see FilterSwitchSettings)
    // and turns on the 3x3 median.
    a.depth_filter_mode = 240;
    a.depth_filter_strength = 100;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0), 0);
}
} // namespace

TEST(ImxDecode, FilterChainOrderAndBlanking) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    const uint32_t w = 64, h = 48, n = w * h;
    std::vector<imxf::XY> xy(n);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            // The left half is a ramp of 3 mm per row from 800; the right half varies 1600..1639
            // mm by position, enough to give the median, bilateral and fly-pixel stages different
            // work.
            const double d = c < 32 ? 800 + 3 * r : 1600 + ((r * 7 + c * 13) % 40);
            xy[r * w + c] = imxf::encode(d, 1200, 50e6);
        }
    // Every 97th pixel from index 5 has zero components, so it has no amplitude and must come out
    // 0 after filtering.
    for (uint32_t i = 5; i < n; i += 97) xy[i] = {0, 0}; // no signal: no distance
    const imxf::Frame f = imxf::packed2(w, h, 0, xy);
    std::vector<uint16_t> raw, out;
    // The unfiltered distance is taken before any filter is switched on, as the input of the
    // hand-built chain.
    ASSERT_EQ(cam.decode(f, 16, ZQ_FRAME_FMT_RAW_DIST, raw), static_cast<int>(2 * n));
    ASSERT_NO_FATAL_FAILURE(enable_bilateral(cam, w, h));
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    // A fly-noise threshold of 4 on the switch; the hand chain below passes 28 to the 5x5
    // fly-pixel filter for it.
    a.fly_noise_threshold = 4;
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_FLYNOISE, &a, 0), 0);
    ASSERT_EQ(cam.decode(f, 16, ZQ_FRAME_FMT_DISTANCE, out), static_cast<int>(2 * n));
    // The same chain by hand: median 3x3, bilateral, fly-pixel 5x5, hole
    // filling, then no distance where there is no amplitude.
    std::vector<uint16_t> a1(n), a2(n), a3(n), a4(n);
    zq_median2d_u16(a1.data(), raw.data(), w, h, 3);
    zq_bpf2d_iir_t bpf{};
    // Same sigmas and range max (1024) the strength-100 switch set, with the filter sized w x h as
    // the region change did.
    ASSERT_TRUE(zq_bpf2d_iir_init(&bpf, w, h, 0.1f, 0.25f, 0, 1024));
    ASSERT_GE(zq_bpf2d_iir(&bpf, a2.data(), a1.data(), w, h), 0);
    zq_bpf2d_iir_uninit(&bpf);
    zq_flypix_u16_k5(a3.data(), a2.data(), w, h, 28);
    zq_fhole_u16_k3(a4.data(), a3.data(), w, h, 0);
    // Blanking comes last, after hole filling, so the filled holes at the no-signal pixels are
    // zeroed again.
    for (uint32_t i = 5; i < n; i += 97) a4[i] = 0;
    EXPECT_EQ(out, a4);
}

// At 3 MHz, a frequency the driver takes like any other (range 49965 mm),
// the MEDIAN switch's chain passes distances beyond 32767 mm unchanged and
// fills only the pixels the amplitude filter removed, with the largest
// distance around them: a step from 30000 to 45000 mm and a ramp to the
// end of the range, weak pixels on a lattice. Expected: the 3x3 median and
// the bilateral filter run on the raw distance, the weak pixels removed,
// the hole filling written out; the workers' and the filters' scalar,
// vector and run-time paths.
TEST(ImxDecode, FarDistancesThroughTheMedianSwitch) {
    Cam cam;
    ASSERT_TRUE(cam.open());
    // At 3 MHz the range c / (2 f) is about 49965 mm, checked on dmax_mm below.
    const uint32_t w = 64, h = 48, n = w * h, f = 3000000;
    // The frequency goes in as a dual-frequency item with a second frequency of 0.
    zelox_param_item_t it = u32_item(PARAM_DUAL_MOD_FREQ, f, 0);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &it, 1));
    ASSERT_EQ(cam.st()->dmax_mm, 49965);
    ASSERT_NO_FATAL_FAILURE(enable_bilateral(cam, w, h));
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    // The threshold 20 squared is 400, which falls between the weak pixels and the strong ones.
    a.min_amp = 20; // removes the weak pixels (amplitude about 25), keeps the others (360000)
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_AMP, &a, 0), 0);
    struct Scene {
        const char *name;
        std::function<double(uint32_t)> mm; // distance of a column
    } scenes[] = {
        {"step 30000 | 45000 mm", [](uint32_t c) { return c < 32 ? 30000.0 : 45000.0; }},
        {"ramp 30000 .. 49900 mm", [](uint32_t c) { return 30000.0 + 19900.0 * c / 63; }},
    };
    // The filters' and the workers' code paths while it lives.
    struct Paths {
        // Fixes the filters' and the workers' code paths for one scope and puts both back to Auto
        // in the destructor. An ASSERT leaving the scope still restores them.
        Paths(zq::algo::Path fp, zq::imx::Path wp) {
            zq::algo::set_path(fp);
            zq::imx::set_path(wp);
        }
        ~Paths() {
            zq::algo::set_path(zq::algo::Path::Auto);
            zq::imx::set_path(zq::imx::Path::Auto);
        }
    };
    // Each scene runs under all nine pairings of filter path and worker path, and each pairing
    // must give the same output as the reference.
    const zq::algo::Path filter_paths[] = {zq::algo::Path::Scalar, zq::algo::Path::Simd, zq::algo::Path::Auto};
    const zq::imx::Path worker_paths[] = {zq::imx::Path::Scalar, zq::imx::Path::Avx2, zq::imx::Path::Auto};
    for (const Scene &sc : scenes) {
        std::vector<imxf::XY> xy(n);
        std::vector<bool> weak(n);
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t c = 0; c < w; c++) {
                // Weak pixels lie on a lattice: rows 2, 7, 12 and so on, at columns 3, 10, 17 and
                // so on.
                weak[r * w + c] = r % 5 == 2 && c % 7 == 3;
                xy[r * w + c] = imxf::encode(sc.mm(c), weak[r * w + c] ? 10 : 1200, f);
            }
        const imxf::Frame fr = imxf::packed2(w, h, 0, xy);
        for (zq::algo::Path fp : filter_paths)
            for (zq::imx::Path wp : worker_paths) {
                SCOPED_TRACE(std::string(sc.name) + ", filters " + std::to_string(int(fp)) + ", workers " +
                             std::to_string(int(wp)));
                std::vector<uint16_t> raw, out;
                {
                    const Paths ps(fp, wp);
                    // Both decodes run under the chosen paths; the reference below is computed
                    // afterwards with whatever paths are then in effect.
                    ASSERT_EQ(cam.decode(fr, 16, ZQ_FRAME_FMT_RAW_DIST, raw), static_cast<int>(2 * n));
                    ASSERT_EQ(cam.decode(fr, 16, ZQ_FRAME_FMT_DISTANCE, out), static_cast<int>(2 * n));
                }
                std::vector<uint16_t> med(n), stage(n);
                zq_median2d_u16(med.data(), raw.data(), w, h, 3);
                zq_bpf2d_iir_t bpf{};
                ASSERT_TRUE(zq_bpf2d_iir_init(&bpf, w, h, 0.1f, 0.25f, 0, 1024));
                ASSERT_GE(zq_bpf2d_iir(&bpf, stage.data(), med.data(), w, h), 0);
                zq_bpf2d_iir_uninit(&bpf);
                // At least one filtered distance must exceed 32767, so the test really passes far
                // values through the filters.
                ASSERT_GT(std::count_if(stage.begin(), stage.end(), [](uint16_t v) { return v > 32767; }), 0);
                for (uint32_t i = 0; i < n; i++)
                    if (weak[i]) stage[i] = 0;
                // mismatch returns an empty string when every pixel matches the reference fill,
                // otherwise text naming the difference.
                EXPECT_EQ(fillref::mismatch(out, fillref::fill(stage, stage, w, h), w), "");
            }
    }
}

TEST(ImxDecodeThreaded, DecodeWhileHooksAndSwitchesRun) {
    // Frames decode on one thread while another changes frequencies,
    // regions and filters (the replay pump or a second application thread).
    Cam cam;
    // A calibration header with a block timestamp of 1000, used for the two flat calibrations
    // below.
    const zqfix::Header fh = [] {
        zqfix::Header h;
        h.blk_ts = 1000;
        return h;
    }();
    // Calibrations for both frequencies are written, and the pair is set on the fake camera before
    // open so the driver starts dual-frequency.
    cam.write_calib(fh, {imxt::flat3(fh, k120, 5.0f), imxt::flat3(fh, k40, 5.0f)});
    imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, k40);
    ASSERT_TRUE(cam.open());
    // The 40 MHz planes go first and the 120 MHz planes second, matching format 0x11's layout for
    // f0 120 and f1 40.
    const imxf::Frame f = imxf::packed4(640, 480, 0, std::vector<imxf::XY>(640 * 480, imxf::encode(900, 1500, 40e6)),
                                        std::vector<imxf::XY>(640 * 480, imxf::encode(900, 1500, 120e6)));
    std::atomic<bool> stop{false};
    std::thread other([&] {
        zelox_filter_args_u a;
        memset(&a, 0, sizeof a);
        // Up to six rounds, stopping early once the decoding thread is done. Each round changes
        // the depth strength, switches f1 between 40 and 20 MHz and disables the amplitude filter.
        for (int i = 0; i < 6 && !stop; i++) {
            a.depth_filter_mode = 240;
            a.depth_filter_strength = static_cast<uint8_t>(40 + 10 * i);
            zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0);
            cam.ops()->on_update_mod_freq(cam.drv(), k120, i % 2 ? k20 : k40, 0);
            zelox_filter_disable(&cam.dev, ZELOX_FILTER_ID_AMP);
        }
    });
    std::vector<uint16_t> out;
    for (int i = 0; i < 6; i++) {
        // While settings change, a decode may fail, but it must return either -1 or the full
        // 614400 bytes.
        const int r = cam.decode(f, 0x11, 1, out);
        EXPECT_TRUE(r == -1 || r == 614400);
    }
    stop = true;
    other.join();
}

namespace {

// A telemetry back end that hands out a chosen range sigma when the driver
// pulls its tuning keys.
struct SigmaBackend {
    // The back end's callback table, which the test points zqtele_backend at.
    zqtele_backend_t be{};
    // The tuning keys the driver registered, kept so be_sync can find the sigma's storage by name.
    std::vector<zqtele_entry_t> entries;
    // The value handed to the driver on the next pull.
    float pull_sigma_range = 0.0f;
};
SigmaBackend *g_be = nullptr;

// Keeps a copy of the n entries and returns the back end itself as the handle.
void *be_reg(zqtele_backend_t *, const zqtele_entry_t *e, int n) {
    g_be->entries.assign(e, e + n);
    return g_be;
}
void be_unreg(zqtele_backend_t *, void *) {}
// Only a pull (local2tele 0) writes anything: it copies pull_sigma_range into the entry named
// f_param_bpf_sigma_range.
void be_sync(zqtele_backend_t *, void *, uint8_t local2tele) {
    if (local2tele) return;
    for (const zqtele_entry_t &e : g_be->entries)
        if (strcmp(e.name, "f_param_bpf_sigma_range") == 0) memcpy(e.value, &g_be->pull_sigma_range, 4);
}
void be_release(zqtele_backend_t *) {}

} // namespace

TEST(ImxDecode, TuningKeysFromTelemetryAreChecked) {
    SigmaBackend be;
    be.be.reg = be_reg;
    be.be.unreg = be_unreg;
    be.be.sync = be_sync;
    be.be.release = be_release;
    g_be = &be;
    zqtele_backend = &be.be;
    {
        Cam cam;
        ASSERT_TRUE(cam.open());
        // The driver registers 12 tuning keys when it opens.
        ASSERT_EQ(be.entries.size(), 12u);
        zelox_filter_args_u a;
        memset(&a, 0, sizeof a);
        a.depth_filter_mode = 1;
        ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0), 0);
        const float before = cam.st()->f_param_bpf_sigma_range;
        std::vector<imxf::XY> xy(64 * 48, imxf::encode(1200, 1000, 50e6));
        std::vector<uint16_t> out;
        // Zero, negative, NaN and infinite sigmas pulled at decode are each refused: the stored
        // sigma stays as before and the depth stays near 1200.
        for (float bad : {0.0f, -1.0f, NAN, INFINITY}) {
            be.pull_sigma_range = bad;
            ASSERT_EQ(cam.decode(imxf::packed2(64, 48, 0, xy), 16, 1, out), 2 * 64 * 48) << bad;
            EXPECT_EQ(cam.st()->f_param_bpf_sigma_range, before) << bad;
            EXPECT_NEAR(out[100], 1200, 3) << bad;
        }
        // A positive finite value is taken at the next decode.
        be.pull_sigma_range = 0.07f; // a usable value is taken
        ASSERT_EQ(cam.decode(imxf::packed2(64, 48, 0, xy), 16, 1, out), 2 * 64 * 48);
        EXPECT_FLOAT_EQ(cam.st()->f_param_bpf_sigma_range, 0.07f);
    }
    // Clears the process-wide back end so later cameras register with none.
    zqtele_backend = nullptr;
    g_be = nullptr;
}

TEST(ImxDecode, SyncCheckFailsFramesWithoutFourPlanes) {
    // Packed frames do not hold the four planes the check reads: the check
    // fails, nothing is read past the frame.
    ClockGuard clock;
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_filter_args_u a;
    memset(&a, 0, sizeof a);
    // Sync check on with the delay left at 0.
    ASSERT_EQ(zelox_filter_enable(&cam.dev, ZELOX_FILTER_ID_SYNC_DELAY, &a, 0), 0);
    std::vector<uint16_t> out;
    g_sec = 2000;
    // An 8 x 4 packed frame is shorter than four 16-bit planes, so the check fails and the frame
    // is dropped.
    EXPECT_EQ(cam.decode(imxf::packed2(8, 4, 0, std::vector<imxf::XY>(32, imxf::XY{100, 50})), 16, 1, out), -1);
    EXPECT_EQ(last_set()[0].id, PARAM_SYNC_DELAY);
    // A zero delay makes the write ask for a random delay (byte 0 = 1).
    EXPECT_EQ(last_set()[0].value[0], 1); // no delay given: a random one
    g_sec = 1000;
}

TEST(ImxDrv, UseCaseMarksAndLensBelongToTheDevice) {
    // What one camera learnt (calibrated use cases, a lens file) does not
    // carry over to the next camera opened in the process.
    {
        Cam cam;
        zqfix::Header fh;
        fh.blk_ts = 1000;
        // One calibration, at 120 MHz, with a lens file beside it, so use case 0 reads as
        // calibrated and the lens cx reads 300.
        cam.write_calib(fh, {imxt::flat3(fh, k120)});
        ASSERT_TRUE(zqfix::write_text((cam.dir / "lens_param.txt").string(), "300 200 500 501 0.1 0.2 640 480\n"));
        imxt::set_u32x2(PARAM_DUAL_MOD_FREQ, k120, 0);
        ASSERT_TRUE(cam.open());
        zelox_use_case_info_t uc[3];
        ASSERT_EQ(zelox_use_case_list(&cam.dev, uc, 3), 3);
        EXPECT_TRUE(uc[0].is_calibrated);
        EXPECT_DOUBLE_EQ(cam.st()->lens.cx, 300.0);
    }
    // A second camera opened after the first one closes, without calibration or lens file.
    Cam other;
    ASSERT_TRUE(other.open());
    zelox_use_case_info_t uc[3];
    ASSERT_EQ(zelox_use_case_list(&other.dev, uc, 3), 3);
    EXPECT_FALSE(uc[0].is_calibrated);
    zq_calib_len_param_t lp{};
    ASSERT_TRUE(other.ops()->lens_param_get(other.drv(), &lp, 640, 480));
    // With no file and no camera lens values, the driver falls back to its built-in lens.
    EXPECT_DOUBLE_EQ(lp.cx, 335.591); // the built-in lens
}

TEST(ImxDecodeThreaded, HdrHookAndUseCasesOnTwoThreads) {
    // The HDR integration-time hook (a parameter set on one application
    // thread; a fetch meeting a new integration time) changes the HDR state
    // and the saved format while another thread picks a use case, whose
    // format depends on that state.
    Cam cam;
    ASSERT_TRUE(cam.open());
    zelox_param_item_t fmt = u32_item(PARAM_FRAME_FORMAT, 16);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &fmt, 1));
    // 40 writes alternating 200 and 0, each of which switches HDR and either saves or restores the
    // format.
    std::thread other([&] {
        for (int i = 0; i < 40; i++) {
            zelox_param_item_t hdr = u32_item(PARAM_HDR_INTG_TIME, i % 2 ? 0 : 200);
            EXPECT_TRUE(zelox_param_batch_set(&cam.dev, &hdr, 1));
        }
    });
    // Each use-case selection must succeed while HDR switches on the other thread.
    for (int i = 0; i < 40; i++) EXPECT_EQ(zelox_use_case_set_uid(&cam.dev, 0), 0);
    other.join();
    // A final 0 leaves HDR off, and saved_fmt back at -1 shows no format is held for restoring.
    zelox_param_item_t off = u32_item(PARAM_HDR_INTG_TIME, 0);
    ASSERT_TRUE(zelox_param_batch_set(&cam.dev, &off, 1));
    EXPECT_EQ(cam.st()->f_en_hdr, 0);
    EXPECT_EQ(cam.st()->saved_fmt, -1);
}

TEST(ImxDecodeThreaded, LensAskedWhileTheRegionChanges) {
    // A lens file's record scaled for the application (a getter thread)
    // while the region hook rebuilds the undistortion map from it (the
    // replay pump, or another thread).
    Cam cam;
    zqfix::Lens l;
    l.cx = 322;
    l.cy = 238;
    l.fx = l.fy = 520;
    l.width = 640;
    l.height = 480;
    l.n_dcoef = 5;
    // A binary lens record at 640 x 480 with cx 322 and five coefficients; the driver must load it
    // at open.
    ASSERT_TRUE(zqfix::write_file((cam.dir.path() / "lens_param.bin").string(), zqfix::lens_record(l)));
    ASSERT_TRUE(cam.open());
    ASSERT_NE(cam.st()->lens_bin, nullptr);
    std::thread other([&] {
        for (int i = 0; i < 20; i++) {
            zelox_param_item_t it;
            memset(&it, 0, sizeof it);
            it.param_id = PARAM_ROI;
            it.param_val.roi.erow = 479;
            it.param_val.roi.ecol = 639;
            // Alternating binning 0 and 1 over the full region, so each change rebuilds the
            // undistortion map.
            it.param_val.roi.binning = static_cast<uint8_t>(i % 2);
            EXPECT_TRUE(zelox_param_batch_set(&cam.dev, &it, 1));
        }
    });
    for (int i = 0; i < 40; i++) {
        zelox_len_param_t lp;
        memset(&lp, 0, sizeof lp);
        // The getter keeps returning the record's cx of 322 whichever binning the other thread set
        // last.
        ASSERT_TRUE(zelox_lens_param_get(&cam.dev, &lp, 0));
        EXPECT_FLOAT_EQ(lp.cx, 322.0f);
    }
    other.join();
}
