// Capture end to end: the library through the real libusb against the
// simulated camera, with its stream faults.
#include "zsim.h"

#include "close_orders.h"
#include "restart_run.h"
#include "sim_test_util.h"
#include "snapshot_orders.h"
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "usb_ll.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr uint32_t kW = 32, kH = 8, kFs = kW * kH * 2 * 4;

struct Rec {
    std::mutex m;
    std::vector<zelox_frame_info_t> frames;
    std::vector<bool> intact;
    std::vector<std::pair<int, void *>> errs;
    std::vector<zelox_dev_t *> devs;
    std::vector<std::thread::id> threads;
    bool err_answer = true;
    bool close_in_frame_cb = false;
    bool close_in_err_cb = false;
    zsim::Camera *fail_before_close = nullptr; // a transfer fails before the callback closes
} *g_rec = nullptr;

// Makes the camera fail its next bulk transfer and waits until the capture
// has stored that failure (it stops being ongoing).
void fail_next_transfer(zsim::Camera &cam, zelox_dev_t *dev) {
    cam.faults()->bulk_error = 1;
    for (int i = 0; i < 400 && zelox_cap_is_ongoing(dev); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool pattern_ok(const uint8_t *p, uint32_t n, uint32_t size) {
    for (uint32_t i = 0; i < size; i++) {
        if (p[i] != zsim::Camera::pattern_byte(n, i)) return false;
    }
    return true;
}

void on_frame(zelox_dev_t *dev, zelox_frame_t *f) {
    Rec &r = *g_rec;
    {
        std::lock_guard<std::mutex> g(r.m);
        r.frames.push_back(f->frame_info);
        r.intact.push_back(
            pattern_ok(static_cast<const uint8_t *>(f->frame_data), f->frame_info.frame_idx, f->frame_info.frame_size));
        r.devs.push_back(dev);
        r.threads.push_back(std::this_thread::get_id());
    }
    if (r.close_in_frame_cb) {
        if (r.fail_before_close) fail_next_transfer(*r.fail_before_close, dev);
        zelox_dev_close(dev);
    }
}

bool on_err(zelox_dev_t *dev, int code, void *arg) {
    Rec &r = *g_rec;
    {
        std::lock_guard<std::mutex> g(r.m);
        r.errs.push_back({code, arg});
        r.devs.push_back(dev);
    }
    if (r.close_in_err_cb) {
        if (r.fail_before_close) fail_next_transfer(*r.fail_before_close, dev);
        zelox_dev_close(dev);
    }
    return r.err_answer;
}

class SimCap : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    zelox_dev_t *dev = nullptr;
    Rec rec;

    void SetUp() override {
        g_rec = &rec;
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        cam = &bed.add(c);
        cam->camera().set_generated_frames(2, kW, kH, kFs);
        set_fps(200);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        zelox_uninit();
        zq_core_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
        g_rec = nullptr;
    }
    void set_fps(double fps) {
        auto o = cam->camera().stream_options();
        o.fps = fps;
        cam->camera().set_stream_options(o);
    }
    void config(zelox_cap_frdy_f f, zelox_cap_err_f e, uint32_t cache = 10) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof(c));
        c.cache_frames_cnt = cache;
        c.on_frame_ready = f;
        c.on_error = e;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    }
};

} // namespace

// Every frame is delivered intact, in the camera's order. A fetch that falls
// behind the camera may find the ready list full: its oldest frames are then
// dropped and counted, never delivered, so the indices may skip frames only
// as many as were counted.
TEST_F(SimCap, FramesArriveInOrderAndIntact) {
    config(on_frame, on_err);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(cam->camera().start_count(), 1u);
    std::vector<uint8_t> buf(4 * kFs);
    size_t got = 0;
    for (int k = 0; k < 10; k++) {
        size_t before;
        {
            std::lock_guard<std::mutex> g(rec.m);
            before = rec.frames.size();
        }
        zelox_frame_t out;
        int r = zelox_cap_get_frames(dev, 4, buf.data(), static_cast<uint32_t>(buf.size()), &out);
        ASSERT_GT(r, 0);
        got += static_cast<size_t>(r);
        // The callback saw the fetched frames first, in buffer order.
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_GE(rec.frames.size(), before + static_cast<size_t>(r));
        EXPECT_EQ(out.frame_info.frame_idx, rec.frames[before].frame_idx);
        for (int i = 0; i < r; i++) {
            const uint32_t idx = rec.frames[before + static_cast<size_t>(i)].frame_idx;
            EXPECT_TRUE(pattern_ok(&buf[static_cast<size_t>(i) * kFs], idx, kFs)) << idx;
        }
    }
    ASSERT_TRUE(zelox_cap_stop(dev));
    const zq_stream_state_t st = simtest::stream_state(dev);
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_GE(rec.frames.size(), got);
    std::vector<uint16_t> idx;
    for (size_t i = 0; i < rec.frames.size(); i++) {
        EXPECT_TRUE(rec.intact[i]) << rec.frames[i].frame_idx;
        EXPECT_EQ(rec.devs[i], dev);
        EXPECT_EQ(rec.threads[i], std::this_thread::get_id());
        EXPECT_EQ(rec.frames[i].frame_size, kFs);
        idx.push_back(rec.frames[i].frame_idx);
    }
    EXPECT_LE(simtest::frames_skipped(idx), st.overflow_cnt);
    EXPECT_EQ(st.discard_cnt, 0u);
    EXPECT_TRUE(rec.errs.empty());
}

// The second frame is cut to the room left: its first bytes lie there, and
// nothing past the buffer is written; the callback gets both frames whole.
TEST_F(SimCap, BufferSmallerThanTheBatch) {
    config(on_frame, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    const uint32_t len = kFs + kFs / 2;
    std::vector<uint8_t> buf(len + 256, 0xEE);
    zelox_frame_t out;
    int r = zelox_cap_get_frames(dev, 2, buf.data(), len, &out);
    ASSERT_EQ(r, 2);
    EXPECT_TRUE(pattern_ok(buf.data(), out.frame_info.frame_idx, kFs));
    for (size_t i = len; i < buf.size(); i++) {
        ASSERT_EQ(buf[i], 0xEE) << i;
    }
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_GE(rec.frames.size(), 2u);
    EXPECT_EQ(rec.frames[0].frame_idx, out.frame_info.frame_idx);
    EXPECT_TRUE(pattern_ok(&buf[kFs], rec.frames[1].frame_idx, len - kFs));
    for (bool ok : rec.intact) EXPECT_TRUE(ok);
}

TEST_F(SimCap, SnapshotWhenNotCapturing) {
    std::vector<uint8_t> buf(kFs);
    zelox_frame_t out;
    ASSERT_TRUE(zelox_cap_snapshot(dev, buf.data(), kFs, &out));
    EXPECT_TRUE(pattern_ok(buf.data(), out.frame_info.frame_idx, kFs));
    EXPECT_FALSE(cam->camera().capturing());
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
}

// A snapshot on the stopped camera meets another thread's start, or a second
// snapshot, at each of its steps (snapshot_orders.h).
TEST_F(SimCap, ThreadedSnapshotMeetsAStartOnAnotherThreadOrASecondSnapshot) {
    config(nullptr, nullptr);
    for (const auto &[order, name] : zqfix::kSnapOrders) {
        SCOPED_TRACE(name);
        zqfix::check_snapshot_order(dev, kFs, order, [](const uint8_t *b, const zelox_frame_info_t &fi) {
            return fi.frame_size == kFs && pattern_ok(b, fi.frame_idx, kFs);
        });
        EXPECT_FALSE(cam->camera().capturing());
    }
}

// A close meets a start or a snapshot that the gate admitted before it, at
// each of the close's steps: the call answers false and starts nothing, and
// the camera itself does not stream once the close returned.
TEST_F(SimCap, ThreadedCloseMeetsAStartOrASnapshotAdmittedBeforeIt) {
    config(nullptr, nullptr);
    for (const zqfix::CloseOrderRow &row : zqfix::kCloseOrders) {
        SCOPED_TRACE(row.name);
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        const uint32_t starts = cam->camera().start_count();
        EXPECT_FALSE(zqfix::close_meets_call(dev, kFs, row));
        dev = nullptr;
        EXPECT_EQ(cam->camera().start_count(), starts);
        EXPECT_FALSE(cam->camera().capturing()) << "the camera streams after the close returned";
    }
}

// A close on another thread marks the device once a fetch has delivered its
// frames, before the fetch returns. Whatever the fetch answers (its frames,
// or -2 for one that waited on the running capture), its record describes
// the first of the frames its buffer holds. The camera does not stream once
// the close returned.
TEST_F(SimCap, ThreadedCloseAfterAFetchDeliveredFillsItsRecord) {
    for (const zqfix::FetchCloseRow &row : zqfix::kFetchCloseRows) {
        SCOPED_TRACE(row.name);
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        config(nullptr, nullptr);
        ASSERT_TRUE(zelox_cap_start(dev));
        if (row.ended) {
            // Two frames assembled, then a transfer fails behind them.
            for (int i = 0; i < 6000 && simtest::stream_state(dev).rdy_in_buf < 2; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_GE(simtest::stream_state(dev).rdy_in_buf, 2u);
            fail_next_transfer(cam->camera(), dev);
            ASSERT_FALSE(zelox_cap_is_ongoing(dev));
        }
        std::vector<uint8_t> buf(2 * kFs);
        zelox_frame_t fr;
        bool zeroed = false;
        const int r = zqfix::fetch_meets_close(dev, row, buf, fr, &zeroed);
        dev = nullptr;
        EXPECT_EQ(r, row.answer);
        EXPECT_FALSE(cam->camera().capturing()) << "the camera streams after the close returned";
        EXPECT_FALSE(zeroed);
        EXPECT_EQ(fr.frame_info.frame_size, kFs);
        EXPECT_GT(fr.frame_info.width, 0u);
        EXPECT_TRUE(pattern_ok(buf.data(), fr.frame_info.frame_idx, kFs)) << fr.frame_info.frame_idx;
        if (r == 2) {
            const uint32_t next = (fr.frame_info.frame_idx + 1u) & 0xFFFFu;
            EXPECT_TRUE(pattern_ok(&buf[kFs], next, kFs)) << next;
        }
    }
}

namespace {

// How the camera leaves its next n capture commands unanswered.
enum class Unanswered { stall, error, hang };

void arm_unanswered(zsim::Camera &c, Unanswered how, int n) {
    auto f = c.faults();
    switch (how) {
    case Unanswered::stall:
        f->control_stall = n;
        f->control_stall_request = zsim::REQ_CAP;
        break;
    case Unanswered::error: f->status_error = n; break;
    case Unanswered::hang:
        f->control_hang = n;
        f->control_hang_request = zsim::REQ_CAP;
        break;
    }
}

// Armed by a snapshot about to leave its capture (its test hook).
struct {
    zsim::Camera *camera;
    Unanswered how;
} g_at_leave;

void arm_at_snapshot_leave(zq::SnapStep step) {
    if (step == zq::SnapStep::leave) arm_unanswered(*g_at_leave.camera, g_at_leave.how, 1);
}

} // namespace

// A stop that the camera leaves unanswered (the command stalls, its status
// reads an error, or it hangs until the time-out), in a stop, a restart, a
// start on a camera left streaming, a snapshot or a close: the library does
// not take the camera for stopped, and the next stop, start, snapshot or
// close sends the stop again. A start or restart has three capture commands
// go unanswered: its stop, its start and the transport's own stop after the
// failed start. What the camera does is read from the camera itself.
TEST_F(SimCap, UnansweredStopIsSentAgainByTheNextCall) {
    enum class Op { stop, restart, start, snapshot, close };
    using Fault = Unanswered;
    enum class Next { stop, start, snapshot, close };
    struct Row {
        Op op;
        Fault fault;
        const char *name;
    };
    const Row rows[] = {
        {Op::stop, Fault::stall, "stop, stalled"},
        {Op::stop, Fault::error, "stop, error status"},
        {Op::stop, Fault::hang, "stop, hung"},
        {Op::restart, Fault::stall, "restart, three stalled"},
        {Op::restart, Fault::hang, "restart, three hung"},
        {Op::start, Fault::stall, "start on a camera left streaming, three stalled"},
        {Op::start, Fault::hang, "start on a camera left streaming, three hung"},
        {Op::snapshot, Fault::stall, "snapshot's stop, stalled"},
        {Op::snapshot, Fault::error, "snapshot's stop, error status"},
        {Op::snapshot, Fault::hang, "snapshot's stop, hung"},
        {Op::close, Fault::stall, "close, stalled"},
        {Op::close, Fault::error, "close, error status"},
        {Op::close, Fault::hang, "close, hung"},
    };
    const std::pair<Next, const char *> nexts[] = {
        {Next::stop, "then a stop"},
        {Next::start, "then a start"},
        {Next::snapshot, "then a snapshot"},
        {Next::close, "then a close"},
    };
    zsim::Camera &camera = cam->camera();
    std::vector<uint8_t> buf(kFs);
    auto reopen = [&] {
        if (dev) zelox_dev_close(dev);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        config(nullptr, nullptr);
    };
    usb_ll_timing_t quick = simtest::patient_timing();
    quick.cmd_timeout_ms = 250; // a hung command's time-out
    quick.poll_limit_ms = 250;
    const usb_ll_timing_t patient = simtest::patient_timing();

    for (const Row &row : rows) {
        for (const auto &[next, next_name] : nexts) {
            SCOPED_TRACE(std::string(row.name) + ", " + next_name);
            reopen();
            ASSERT_FALSE(camera.capturing());
            if (row.op == Op::start) {
                // A camera that a close could not stop, opened again.
                ASSERT_TRUE(zelox_cap_start(dev));
                arm_unanswered(camera, Fault::stall, 1);
                reopen();
                ASSERT_TRUE(camera.capturing());
            } else if (row.op != Op::snapshot) {
                ASSERT_TRUE(zelox_cap_start(dev));
            }
            const int n = row.op == Op::start || row.op == Op::restart ? 3 : 1;
            if (row.fault == Fault::hang) usb_ll_test_set_timing(&quick);
            zelox_frame_t fr;
            switch (row.op) {
            case Op::stop:
                arm_unanswered(camera, row.fault, n);
                EXPECT_FALSE(zelox_cap_stop(dev));
                break;
            case Op::restart:
            case Op::start:
                arm_unanswered(camera, row.fault, n);
                EXPECT_FALSE(zelox_cap_start(dev));
                break;
            case Op::snapshot:
                g_at_leave = {&camera, row.fault};
                zq_cap_test_set_snapshot_step(arm_at_snapshot_leave);
                EXPECT_TRUE(zelox_cap_snapshot(dev, buf.data(), kFs, &fr));
                zq_cap_test_set_snapshot_step(nullptr);
                break;
            case Op::close:
                arm_unanswered(camera, row.fault, n);
                zelox_dev_close(dev);
                dev = nullptr;
                break;
            }
            usb_ll_test_set_timing(&patient);
            // A stalled or hung stop never reached the camera; one whose
            // status read an error did.
            EXPECT_EQ(camera.capturing(), row.fault != Fault::error);
            EXPECT_FALSE(dev && zelox_cap_is_ongoing(dev));
            if (!dev) reopen();

            const uint32_t stops = camera.stop_count();
            switch (next) {
            case Next::stop: EXPECT_TRUE(zelox_cap_stop(dev)); break;
            case Next::start:
                ASSERT_TRUE(zelox_cap_start(dev));
                EXPECT_TRUE(camera.capturing());
                EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr), 1);
                EXPECT_GT(camera.stop_count(), stops) << "no stop before the start";
                EXPECT_TRUE(zelox_cap_stop(dev));
                break;
            case Next::snapshot:
                if (row.op == Op::stop) {
                    // The application's capture, which its failed stop left
                    // ended: a snapshot fetches nothing and stops nothing.
                    EXPECT_FALSE(zelox_cap_snapshot(dev, buf.data(), kFs, &fr));
                    EXPECT_TRUE(zelox_cap_stop(dev));
                } else {
                    EXPECT_TRUE(zelox_cap_snapshot(dev, buf.data(), kFs, &fr));
                    EXPECT_TRUE(fr.frame_info.frame_size == kFs &&
                                pattern_ok(buf.data(), fr.frame_info.frame_idx, kFs));
                }
                break;
            case Next::close:
                zelox_dev_close(dev);
                dev = nullptr;
                break;
            }
            EXPECT_GT(camera.stop_count(), stops) << "the stop was not sent again";
            EXPECT_FALSE(camera.capturing());
        }
    }
}

// A snapshot on a camera never started whose own stop the camera leaves
// unanswered (it stalls, reads an error status, hangs), on the TI stub's
// camera and on an EPC camera: the device is left as one never started
// (snapshot_orders.h). Whether the camera still streams is read from the
// camera: a stalled or hung stop never reached it.
TEST(SimSnapshot, UnansweredOwnStopLeavesTheDeviceAsNeverStarted) {
    const zq_core_timing_t ft = simtest::patient_fetch_timing();
    zq_core_test_set_timing(&ft);
    const usb_ll_timing_t patient = simtest::patient_timing();
    usb_ll_test_set_timing(&patient);
    usb_ll_timing_t quick = patient;
    quick.cmd_timeout_ms = 250; // a hung command's time-out
    quick.poll_limit_ms = 250;
    char tmpl[] = "/tmp/zq_snapstop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    zelox_init("");
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
    zelox_path_set((dir.string() + "/").c_str()); // no calibration file: no pull at open
    const zsim::PersonaOptions po;                // EPC
    const uint32_t epc_size = 320 * 240 * 4 * 2;
    for (const bool epc : {false, true}) {
        zsim::Bed bed;
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        zsim::Device &d = bed.add(epc ? zsim::persona_config(po) : c);
        std::unique_ptr<zsim::Persona> persona;
        if (epc) {
            persona = std::make_unique<zsim::Persona>(d.camera(), po);
        } else {
            d.camera().set_generated_frames(2, kW, kH, kFs);
        }
        zsim::Camera &camera = d.camera();
        auto o = camera.stream_options();
        o.fps = 200;
        camera.set_stream_options(o);
        const uint32_t size = epc ? epc_size : kFs;
        auto frame_ok = [&](const uint8_t *b, const zelox_frame_info_t &fi) {
            if (epc) return fi.frame_size == epc_size && fi.frame_format == po.frame_format;
            return fi.frame_size == kFs && pattern_ok(b, fi.frame_idx, kFs);
        };
        const std::pair<Unanswered, const char *> faults[] = {
            {Unanswered::stall, "stalled"}, {Unanswered::error, "error status"}, {Unanswered::hang, "hung"}};
        for (const auto &[how, name] : faults) {
            SCOPED_TRACE(std::string(epc ? "EPC, " : "TI, ") + name);
            zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(dev, nullptr);
            zqfix::check_snapshot_stop_unanswered(
                dev, size, (dir / "snap.oni").string(),
                [&, how = how](bool on) {
                    if (on) {
                        if (how == Unanswered::hang) usb_ll_test_set_timing(&quick);
                        arm_unanswered(camera, how, 1);
                        return;
                    }
                    usb_ll_test_set_timing(&patient);
                    {
                        auto f = camera.faults();
                        EXPECT_EQ(f->control_stall + f->control_hang + f->status_error, 0) << "the stop was not sent";
                    }
                    EXPECT_EQ(camera.capturing(), how != Unanswered::error);
                },
                [&] { return long(camera.stop_count()); }, frame_ok);
            EXPECT_FALSE(camera.capturing());
            zelox_dev_close(dev);
        }
    }
    zelox_uninit();
    zelox_path_set("");
    std::filesystem::remove_all(dir);
    zq_core_test_set_timing(nullptr);
    usb_ll_test_set_timing(nullptr);
}

// A configuration from a zeroed record has a frame cache of 0, which a start
// refuses; on a camera just opened the start first stops it, and here that
// stop fails too (its status read fails, or the command stalls). The capture
// is then stopped all the same: the fetches answer -2 at once, the next
// configuration takes effect, and the next start runs.
TEST_F(SimCap, FailedStartOnACameraJustOpenedLeavesItStopped) {
    const std::pair<bool, const char *> rows[] = {{false, "a failed status read"}, {true, "a stalled stop command"}};
    for (const auto &[stall, fault] : rows) {
        SCOPED_TRACE(fault);
        zelox_cap_cfg_t zeroed = {};
        zeroed.on_frame_ready = on_frame;
        ASSERT_TRUE(zelox_cap_config_set(dev, &zeroed));
        {
            auto f = cam->camera().faults();
            if (!stall) {
                f->status_error = 1;
            } else {
                f->control_stall = 1;
                f->control_stall_request = zsim::REQ_CAP;
            }
        }
        EXPECT_FALSE(zelox_cap_start(dev));
        EXPECT_FALSE(zelox_cap_is_ongoing(dev));
        std::vector<uint8_t> buf(kFs);
        EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
        EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kFs, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
        config(nullptr, nullptr, 10);
        zelox_cap_cfg_t now;
        zelox_cap_config_get(dev, &now);
        EXPECT_EQ(now.cache_frames_cnt, 10u);
        ASSERT_TRUE(zelox_cap_start(dev));
        zelox_frame_t out;
        ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &out), 1);
        EXPECT_TRUE(pattern_ok(buf.data(), out.frame_info.frame_idx, kFs));
        // Back to a device just opened for the next row.
        zelox_dev_close(dev);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
}

// A stop that the camera leaves unanswered (a stall, an error status, a hang)
// on a capture that is not running: on a device just opened, after a start
// that failed, and after a stop that worked (which sends nothing). The
// capture stays stopped: the configuration set next takes effect at once,
// its cache size in force and its recording not opened before the start
// that follows. The camera sends eight frames per capture, so the ready list
// ends holding the cache size and the rest are counted as dropped.
TEST_F(SimCap, UnansweredStopOfACaptureNotRunningLeavesItStopped) {
    enum class Before { opened, failed_start, stopped };
    const std::pair<Before, const char *> befores[] = {
        {Before::opened, "a device just opened"},
        {Before::failed_start, "after a failed start"},
        {Before::stopped, "after a stop that worked"},
    };
    const std::pair<Unanswered, const char *> faults[] = {
        {Unanswered::stall, "stalled"}, {Unanswered::error, "error status"}, {Unanswered::hang, "hung"}};
    constexpr uint32_t kSent = 8, kCache = 3;
    zsim::Camera &camera = cam->camera();
    camera.set_frame_source([](uint32_t n, zsim::Frame &f) {
        if (n >= kSent) return false;
        f.format = 2;
        f.width = kW;
        f.height = kH;
        f.data.resize(kFs);
        for (uint32_t i = 0; i < kFs; i++) f.data[i] = zsim::Camera::pattern_byte(n, i);
        return true;
    });
    char tmpl[] = "/tmp/zq_capstop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    usb_ll_timing_t quick = simtest::patient_timing();
    quick.cmd_timeout_ms = 250; // a hung command's time-out
    quick.poll_limit_ms = 250;
    const usb_ll_timing_t patient = simtest::patient_timing();
    int k = 0;
    for (const auto &[before, before_name] : befores) {
        for (const auto &[fault, fault_name] : faults) {
            SCOPED_TRACE(std::string(before_name) + ", stop " + fault_name);
            zelox_dev_close(dev);
            dev = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(dev, nullptr);
            config(nullptr, nullptr, 20);
            if (before == Before::failed_start) {
                ASSERT_TRUE(zelox_cap_stop(dev));
                arm_unanswered(camera, Unanswered::stall, 2); // the start and the transport's stop after it
                ASSERT_FALSE(zelox_cap_start(dev));
            } else if (before == Before::stopped) {
                ASSERT_TRUE(zelox_cap_start(dev));
                ASSERT_TRUE(zelox_cap_stop(dev));
            }
            ASSERT_FALSE(camera.capturing());
            if (fault == Unanswered::hang) usb_ll_test_set_timing(&quick);
            arm_unanswered(camera, fault, 1);
            EXPECT_EQ(zelox_cap_stop(dev), before == Before::stopped);
            usb_ll_test_set_timing(&patient);
            {
                auto f = camera.faults(); // a stop that sent nothing left its fault armed
                f->control_stall = f->status_error = f->control_hang = 0;
            }
            EXPECT_FALSE(camera.capturing());
            EXPECT_FALSE(zelox_cap_is_ongoing(dev));

            const std::string file = dir + "/rec" + std::to_string(k++) + ".oni";
            zelox_cap_cfg_t c;
            memset(&c, 0, sizeof(c));
            c.cache_frames_cnt = kCache;
            c.fname_replay = const_cast<char *>(file.c_str());
            c.en_save_replay = 1;
            ASSERT_TRUE(zelox_cap_config_set(dev, &c));
            zelox_cap_cfg_t now;
            zelox_cap_config_get(dev, &now);
            EXPECT_EQ(now.cache_frames_cnt, kCache);
            EXPECT_NE(access(file.c_str(), F_OK), 0) << "the recording was opened before the start";

            ASSERT_TRUE(zelox_cap_start(dev));
            EXPECT_TRUE(camera.capturing());
            EXPECT_EQ(access(file.c_str(), F_OK), 0);
            for (int i = 0; i < 6000 && simtest::stream_state(dev).total < kSent; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const zq_stream_state_t st = simtest::stream_state(dev);
            EXPECT_EQ(st.total, kSent);
            EXPECT_EQ(st.rdy_in_buf, kCache) << "frames waiting";
            EXPECT_EQ(st.overflow_cnt, kSent - kCache);
            std::vector<uint8_t> buf(kFs);
            zelox_frame_t fr;
            ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr), 1);
            EXPECT_EQ(fr.frame_info.frame_idx, kSent - kCache) << "the oldest frames kept";
            EXPECT_TRUE(pattern_ok(buf.data(), fr.frame_info.frame_idx, kFs));
            EXPECT_TRUE(zelox_cap_stop(dev));
            EXPECT_FALSE(camera.capturing());
        }
    }
    std::filesystem::remove_all(dir);
}

namespace {

// A fetch check (the hook a language binding waits with) that fails the
// camera's next transfer the first time the fetch waits for frames, and
// returns once that failure ended the capture.
struct {
    zsim::Camera *camera;
    zelox_dev_t *dev;
    bool done;
} g_fail_in_wait;

bool fail_while_fetch_waits(void *) {
    if (!g_fail_in_wait.done) {
        g_fail_in_wait.done = true;
        fail_next_transfer(*g_fail_in_wait.camera, g_fail_in_wait.dev);
    }
    return false;
}

} // namespace

// A failed transfer ends the capture while a fetch waits, with no error
// callback: that fetch answers 0 with the capture already not ongoing, and
// the error is the next fetch's result. The loop the README gives (end on a
// negative result, or on the second 0 in a row while the capture is not
// ongoing) ends on that error.
TEST_F(SimCap, ACaptureEndedWhileAFetchWaitsHandsItsErrorToTheNextFetch) {
    cam->camera().set_frame_source([](uint32_t, zsim::Frame &f) {
        f.pending = true; // the fetch waits: no frame comes
        return true;
    });
    config(nullptr, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    g_fail_in_wait = {&cam->camera(), dev, false};
    zq_priv_fetch_check_set(fail_while_fetch_waits, nullptr);
    std::vector<uint8_t> buf(kFs);
    std::vector<int> results;
    bool zero_before = false;
    for (int k = 0; k < 10; k++) {
        const int r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
        results.push_back(r);
        if (r < 0) break;
        const bool ended_zero = r == 0 && !zelox_cap_is_ongoing(dev);
        if (ended_zero && zero_before) break;
        zero_before = ended_zero;
    }
    zq_priv_fetch_check_set(nullptr, nullptr);
    EXPECT_TRUE(g_fail_in_wait.done);
    EXPECT_EQ(results, (std::vector<int>{0, ZELOX_ERR_CAP_UNKNOWN}));
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
}

TEST_F(SimCap, CorruptSegmentIsReportedAsDiscard) {
    config(on_frame, on_err);
    auto o = cam->camera().stream_options();
    o.seg_payload = kFs / 4; // several segments per frame
    cam->camera().set_stream_options(o);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(kFs);
    ASSERT_GT(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
    {
        auto f = cam->camera().faults();
        f->corrupt_payload = 3; // payload checksums that do not match
    }
    for (int k = 0; k < 20 && rec.errs.empty(); k++) zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_FALSE(rec.errs.empty());
    EXPECT_EQ(rec.errs[0].first, ZELOX_ERR_CAP_FRAME_DISCARD);
    EXPECT_GE(reinterpret_cast<uintptr_t>(rec.errs[0].second), 1u);
    for (bool ok : rec.intact) EXPECT_TRUE(ok);
}

TEST_F(SimCap, StallsBecomeTheStallError) {
    ASSERT_TRUE(zelox_cap_start(dev));
    {
        auto f = cam->camera().faults();
        f->bulk_stall = 1000;
    }
    int r = 0;
    for (int k = 0; k < 50 && r >= 0; k++) r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr);
    EXPECT_EQ(r, ZELOX_ERR_CAP_STALL);
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
}

TEST_F(SimCap, TimeoutsBecomeTheTimeoutError) {
    usb_ll_timing_t t = simtest::patient_timing();
    t.bulk_timeout_ms = 5; // each hung transfer times out quickly
    usb_ll_test_set_timing(&t);
    ASSERT_TRUE(zelox_cap_start(dev));
    {
        auto f = cam->camera().faults();
        f->bulk_timeout = 1000;
    }
    int r = 0;
    for (int k = 0; k < 50 && r >= 0; k++) r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr);
    const usb_ll_timing_t pt = simtest::patient_timing();
    usb_ll_test_set_timing(&pt);
    EXPECT_EQ(r, ZELOX_ERR_CAP_TIMEOUT);
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    {
        auto f = cam->camera().faults();
        f->bulk_timeout = 0;
    }
}

// A transfer that receives part of its data and then times out or stalls:
// the camera does not send those bytes again, so they belong to the stream.
// Transfers cut across segments or aligned with them, with or without
// payload checksums: every frame arrives intact and none is lost to the
// fault, and a single timeout or stall stays below the limits that report an
// error.
TEST_F(SimCap, PartialDataBeforeATimeoutOrStallKeepsEveryFrame) {
    // Bulk timeouts short enough for a test and long enough for transfers
    // that wait their turn at this frame rate; set before the device's event
    // thread runs.
    zelox_dev_close(dev);
    set_fps(500);
    usb_ll_timing_t t = simtest::patient_timing();
    t.bulk_timeout_ms = 200;
    usb_ll_test_set_timing(&t);
    dev = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(dev, nullptr);
    constexpr uint32_t kWire = 36 + kFs;
    struct Case {
        bool cut; // transfers of 1500 bytes across segments; else one segment each
        bool cksum;
        bool stall;
        uint32_t partial;
    };
    const Case cases[] = {
        {true, false, false, 200},       {true, false, true, 200},   {true, true, false, 200},
        {true, true, true, 200},         {false, false, false, 200}, {false, false, true, kWire + 1},
        {false, true, false, kWire + 1}, {false, true, true, 200},   {true, false, true, 3 * kWire + 7},
    };
    config(on_frame, on_err, 64);
    std::vector<uint8_t> buf(kFs);
    auto seen = [&] {
        std::lock_guard<std::mutex> g(rec.m);
        return rec.frames.size();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cut " << c.cut << " cksum " << c.cksum << " stall " << c.stall
                                        << " partial " << c.partial);
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.frames.clear();
            rec.intact.clear();
            rec.errs.clear();
        }
        auto o = cam->camera().stream_options();
        o.chunking = c.cut ? std::vector<uint32_t>{1500} : std::vector<uint32_t>{};
        o.payload_cksum = c.cksum;
        cam->camera().set_stream_options(o);
        ASSERT_TRUE(zelox_cap_start(dev));
        for (int k = 0; k < 400 && seen() < 6; k++) zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
        {
            auto f = cam->camera().faults();
            f->bulk_partial = c.partial;
            f->bulk_stall = c.stall ? 1 : 0;
            f->bulk_timeout = c.stall ? 0 : 1;
        }
        for (int k = 0; k < 400 && seen() < 30; k++) zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
        ASSERT_TRUE(zelox_cap_stop(dev));
        {
            auto f = cam->camera().faults();
            EXPECT_EQ(f->bulk_stall + f->bulk_timeout, 0); // the fault happened
            f->bulk_stall = f->bulk_timeout = 0;
        }
        const zq_stream_state_t st = simtest::stream_state(dev);
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_GE(rec.frames.size(), 30u);
        std::vector<uint32_t> broken;
        std::vector<uint16_t> idx;
        for (size_t i = 0; i < rec.frames.size(); i++) {
            if (!rec.intact[i]) broken.push_back(rec.frames[i].frame_idx);
            idx.push_back(rec.frames[i].frame_idx);
        }
        EXPECT_TRUE(broken.empty()) << "first corrupt frame " << broken[0];
        // None lost to the fault: the assembler discarded nothing, and frames
        // are missing only where a fetch fell behind and a full ready list
        // dropped (and counted) them.
        EXPECT_EQ(st.discard_cnt, 0u);
        EXPECT_LE(simtest::frames_skipped(idx), st.overflow_cnt);
        EXPECT_TRUE(rec.errs.empty());
    }
    zelox_dev_close(dev);
    dev = nullptr;
}

// A transfer failure ends the capture while frames wait in the assembler (the
// application fetches slower than the camera): those frames still come out,
// one fetch at a time, in order and intact; then the failure is the result,
// once, with nothing copied under it.
TEST_F(SimCap, FramesAssembledBeforeATransferFailureStillArrive) {
    config(nullptr, nullptr, 32);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(kFs);
    std::vector<uint16_t> idx;
    zelox_frame_t out;
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &out), 1);
    idx.push_back(out.frame_info.frame_idx);
    // Frames pile up (and the oldest are dropped once 32 wait).
    for (int i = 0; i < 2000 && simtest::stream_state(dev).rdy_in_buf < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cam->camera().faults()->bulk_error = 1;
    for (int i = 0; i < 6000 && zelox_cap_is_ongoing(dev); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(zelox_cap_is_ongoing(dev));
    int r = 0;
    size_t after = 0;
    for (int k = 0; k < 100; k++) {
        std::fill(buf.begin(), buf.end(), 0xEE);
        r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, &out);
        if (r <= 0) break;
        EXPECT_EQ(r, 1);
        EXPECT_TRUE(pattern_ok(buf.data(), out.frame_info.frame_idx, kFs)) << out.frame_info.frame_idx;
        idx.push_back(out.frame_info.frame_idx);
        after++;
    }
    EXPECT_EQ(r, ZELOX_ERR_CAP_UNKNOWN);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), static_cast<long>(kFs));
    EXPECT_GE(after, 10u); // at least ten frames were waiting
    EXPECT_LE(simtest::frames_skipped(idx), simtest::stream_state(dev).overflow_cnt);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
}

TEST_F(SimCap, DisconnectBecomesATransferError) {
    ASSERT_TRUE(zelox_cap_start(dev));
    ASSERT_GT(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 0);
    cam->unplug();
    // Without an error callback the stored error is the next fetch's result.
    int r = 0;
    for (int k = 0; k < 50 && r >= 0; k++) r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr);
    EXPECT_EQ(r, ZELOX_ERR_CAP_UNKNOWN);
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
}

// An unplug ends the capture once: its failure is handed out once, to a
// fetch or to the error callback, whether a fetch waited when it came or
// none ran. The transfers still in flight and the stop that then fails add
// nothing: every fetch after it answers 0 until the close, the callback is
// not called again.
TEST_F(SimCap, UnplugHandsOutOneErrorAlsoAfterTheFailedStop) {
    struct Row {
        bool waiting; // a fetch waits for frames when the camera goes
        bool callback;
        const char *name;
    };
    const Row rows[] = {{false, false, "between fetches, no callback"},
                        {false, true, "between fetches, an error callback"},
                        {true, false, "a fetch waiting, no callback"},
                        {true, true, "a fetch waiting, an error callback"}};
    static zsim::Device *s_cam = nullptr;
    s_cam = cam;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!cam->connected()) cam->replug();
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.errs.clear();
        }
        config(nullptr, row.callback ? on_err : nullptr);
        set_fps(row.waiting ? 1 : 200);
        ASSERT_TRUE(zelox_cap_start(dev));
        std::vector<uint8_t> buf(kFs);
        ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
        std::vector<int> answers;
        if (row.waiting) {
            // The camera goes once the fetch has looked at the running capture.
            zq_cap_test_set_after_look([] {
                if (s_cam->connected()) s_cam->unplug();
            });
            answers.push_back(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr));
            zq_cap_test_set_after_look(nullptr);
        } else {
            cam->unplug();
            for (int i = 0; i < 2000 && zelox_cap_is_ongoing(dev); i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ASSERT_FALSE(zelox_cap_is_ongoing(dev));
        // The frames assembled before the unplug, the error, then zeros.
        for (int i = 0; i < 40 && (answers.empty() || answers.back() != 0 || answers.size() < 3); i++) {
            answers.push_back(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr));
        }
        EXPECT_FALSE(zelox_cap_stop(dev));
        for (int i = 0; i < 3; i++) answers.push_back(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr));
        EXPECT_FALSE(zelox_cap_is_ongoing(dev));
        size_t errs = 0;
        {
            std::lock_guard<std::mutex> g(rec.m);
            for (const auto &e : rec.errs) {
                EXPECT_EQ(e.first, ZELOX_ERR_CAP_UNKNOWN);
                errs++;
            }
        }
        const auto fails = static_cast<size_t>(std::count(answers.begin(), answers.end(), ZELOX_ERR_CAP_UNKNOWN));
        EXPECT_EQ(fails + errs, 1u) << "the unplug's failure is handed out once";
        if (!row.callback) {
            EXPECT_EQ(errs, 0u);
        }
        // After the failure: only zeros (frames assembled before it come first).
        const auto it = std::find(answers.begin(), answers.end(), ZELOX_ERR_CAP_UNKNOWN);
        const auto from = it == answers.end() ? std::find(answers.begin(), answers.end(), 0) : it + 1;
        ASSERT_NE(from, answers.end());
        for (auto a = from; a != answers.end(); ++a) EXPECT_EQ(*a, 0) << "answer " << (a - answers.begin());
        EXPECT_GE(answers.end() - from, 4);
        zelox_dev_close(dev);
        dev = nullptr;
    }
}

TEST_F(SimCap, CloseFromInsideTheFrameCallback) {
    config(on_frame, nullptr);
    rec.close_in_frame_cb = true;
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(3 * kFs);
    EXPECT_LE(zelox_cap_get_frames(dev, 3, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 1);
    EXPECT_EQ(rec.frames.size(), 1u);
    EXPECT_FALSE(cam->camera().capturing());
    dev = nullptr; // closed (and freed) by the callback
}

// A callback that closes its device ends the fetch: no callback of either
// kind follows, although frames are still ready and another capture error
// arrived while the callback ran.
TEST_F(SimCap, CloseInsideACallbackEndsTheFetch) {
    for (bool in_err_cb : {true, false}) {
        SCOPED_TRACE(in_err_cb);
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.frames.clear();
            rec.errs.clear();
        }
        auto o = cam->camera().stream_options();
        o.seg_payload = kFs / 4;
        cam->camera().set_stream_options(o);
        config(in_err_cb ? nullptr : on_frame, on_err);
        ASSERT_TRUE(zelox_cap_start(dev));
        std::vector<uint8_t> buf(3 * kFs);
        ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.frames.clear();
        }
        rec.close_in_err_cb = in_err_cb;
        rec.close_in_frame_cb = !in_err_cb;
        rec.fail_before_close = &cam->camera();
        if (in_err_cb) {
            cam->camera().faults()->corrupt_payload = 2; // a discard notice for the callback
        }
        // The discard notice is stored, or frames pile up, before the fetch.
        auto *p = static_cast<zelox_dev_priv_t *>(dev->handler);
        for (int i = 0;
             i < 6000 && (in_err_cb ? p->discard_cnt.load() == 0 : simtest::stream_state(dev).rdy_in_buf < 3); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        zelox_cap_get_frames(dev, 3, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        dev = nullptr; // closed (and freed) by the callback
        std::lock_guard<std::mutex> g(rec.m);
        if (in_err_cb) {
            EXPECT_EQ(rec.errs.size(), 1u);
            if (!rec.errs.empty()) {
                EXPECT_EQ(rec.errs[0].first, ZELOX_ERR_CAP_FRAME_DISCARD);
            }
        } else {
            EXPECT_EQ(rec.frames.size(), 1u);
            EXPECT_TRUE(rec.errs.empty());
        }
        EXPECT_FALSE(cam->camera().capturing());
        rec.fail_before_close = nullptr;
        rec.close_in_err_cb = rec.close_in_frame_cb = false;
        cam->camera().faults()->corrupt_payload = 0;
        cam->camera().faults()->bulk_error = 0;
    }
}

TEST_F(SimCap, ThreadedRestartWhileCancellationsArePending) {
    config(on_frame, on_err);
    set_fps(0);
    std::vector<uint8_t> buf(2 * kFs);
    for (int k = 0; k < 15; k++) {
        ASSERT_TRUE(zelox_cap_start(dev));
        zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        if (k % 2) {
            ASSERT_TRUE(zelox_cap_stop(dev));
        }
    }
    ASSERT_TRUE(zelox_cap_stop(dev));
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_FALSE(rec.frames.empty());
    for (bool ok : rec.intact) EXPECT_TRUE(ok);
}

// One thread fetches a frame at a time while another restarts the capture
// as soon as a frame came through since its last restart (a start of the
// running capture, or a stop and then a start 0 to 2 ms later): none answers
// 0 or waits out its time-out, every frame is intact, and a restart by a
// start ends at most one fetch with -2 (the one its stop ended; one that
// meets the restart under way waits for it).
TEST_F(SimCap, ThreadedRestartsFromAnotherThreadWhileOneFetches) {
    constexpr int kRestarts = 20;
    config(nullptr, nullptr);
    set_fps(200);
    for (const zqfix::Restart how : {zqfix::Restart::start, zqfix::Restart::stop_then_start}) {
        SCOPED_TRACE(how == zqfix::Restart::start ? "restarts" : "stops then starts");
        ASSERT_TRUE(zelox_cap_start(dev));
        const zqfix::RestartRun run = zqfix::run_restarts(
            dev, kFs, kRestarts,
            [](const uint8_t *b, const zelox_frame_info_t &fi) { return pattern_ok(b, fi.frame_idx, fi.frame_size); },
            how);
        zqfix::expect_sound(run, kRestarts, how);
        EXPECT_TRUE(zelox_cap_stop(dev));
    }
}

TEST_F(SimCap, ThreadedFetchAndCloseFromAnotherThread) {
    // A handle the application owns stays valid after close.
    zelox_dev_t own;
    memset(&own, 0, sizeof(own));
    own.init_flag = 1;
    own.if_info.type = DEV_IF_USB;
    own.if_info.info.usb.usb_bus_num = 1;
    own.if_info.info.usb.usb_port_num = 3;
    own.if_info.info.usb.usb_dev_addr = 255;
    zelox_dev_close(dev);
    dev = nullptr;
    ASSERT_EQ(zelox_dev_open(&own), &own);
    set_fps(20);
    ASSERT_TRUE(zelox_cap_start(&own));
    std::atomic<int> last{0};
    std::thread t([&] {
        std::vector<uint8_t> buf(kFs);
        int r = 0;
        while ((r = zelox_cap_get_frames(&own, 1, buf.data(), kFs, nullptr)) >= 0) {}
        last = r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    zelox_dev_close(&own);
    t.join();
    EXPECT_LT(last.load(), 0);
    EXPECT_EQ(own.handler, nullptr);
}
