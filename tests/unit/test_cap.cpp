// Capture engine against a fake transport: start and stop, the event
// callback rules, the fetch with its buffer, scratch and callbacks, the
// deadline, and closing from inside callbacks.
#include "close_orders.h"
#include "oni.h"
#include "snapshot_orders.h"
#include "zq_fake.h"
#include "zq_stream_internal.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kFs = 4096;

struct Seen {
    zelox_dev_t *dev;
    zelox_frame_info_t info;
    const uint8_t *data;
    bool intact;
    uint32_t tid;
};

struct ErrSeen {
    zelox_dev_t *dev;
    int code;
    void *arg;
};

std::mutex g_m;
std::vector<Seen> g_frames;
std::vector<ErrSeen> g_errs;
bool g_err_answer = true;
// kFailThenClose: a transfer failure arrives, then the callback closes.
// kEndOfFile: the end of a recording arrives while the callback runs (once).
enum class InCb {
    kNothing,
    kClose,
    kFailThenClose,
    kFetch,
    kEndOfFile,
    kStopOnAnotherThread
} g_in_frame_cb = InCb::kNothing,
  g_in_err_cb = InCb::kNothing;
int g_inner_result = 0;

void on_frame(zelox_dev_t *dev, zelox_frame_t *f) {
    const uint32_t stamp = 0xC0DE0000u + f->frame_info.frame_idx;
    {
        std::lock_guard<std::mutex> g(g_m);
        g_frames.push_back(
            {dev, f->frame_info, static_cast<const uint8_t *>(f->frame_data),
             fake::frame_is(static_cast<const uint8_t *>(f->frame_data), f->frame_info.frame_size, stamp),
             zq_thread_id()});
    }
    if (g_in_frame_cb == InCb::kEndOfFile) {
        g_in_frame_cb = InCb::kNothing;
        fake::cam().emit(ZELOX_ERR_CAP_EOF);
    }
    if (g_in_frame_cb == InCb::kFailThenClose) fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN);
    if (g_in_frame_cb == InCb::kClose || g_in_frame_cb == InCb::kFailThenClose) zelox_dev_close(dev);
    if (g_in_frame_cb == InCb::kFetch) g_inner_result = zelox_cap_get_frame(dev, nullptr, 0, nullptr);
    if (g_in_frame_cb == InCb::kStopOnAnotherThread) std::thread([dev] { zelox_cap_stop(dev); }).join();
}

bool on_err(zelox_dev_t *dev, int code, void *arg) {
    {
        std::lock_guard<std::mutex> g(g_m);
        g_errs.push_back({dev, code, arg});
    }
    if (g_in_err_cb == InCb::kFailThenClose) fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN);
    if (g_in_err_cb == InCb::kClose || g_in_err_cb == InCb::kFailThenClose) zelox_dev_close(dev);
    return g_err_answer;
}

class CapTest : public ::testing::Test {
protected:
    fake::Env env;
    zelox_dev_t *dev = nullptr;

    void SetUp() override {
        g_frames.clear();
        g_errs.clear();
        g_err_answer = true;
        g_in_frame_cb = g_in_err_cb = InCb::kNothing;
        dev = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        if (dev && dev->handler) zelox_dev_close(dev);
    }
    zelox_dev_priv_t *p() { return fake::priv(dev); }

    void config(zelox_cap_frdy_f f, zelox_cap_err_f e, uint32_t cache = 10) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof(c));
        c.cache_frames_cnt = cache;
        c.on_frame_ready = f;
        c.on_error = e;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    }
    static void push(uint16_t idx, uint32_t size = kFs, uint32_t seg = 153600) {
        std::vector<uint8_t> b = fake::frame_bytes(idx, size, 0xC0DE0000u + idx, seg);
        fake::cam().emit(0, b.data(), static_cast<uint32_t>(b.size()));
    }
    static void timing(uint32_t base_ms) {
        zq_core_timing_t t = {2, 10, 0, base_ms, 0, base_ms};
        zq_core_test_set_timing(&t);
    }
};

bool inside(const void *p, const void *base, size_t len) {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
    return a >= b && a < b + len;
}

} // namespace

TEST(CapTiming, FetchDeadlineFormula) {
    EXPECT_EQ(zq_cap_fetch_timeout_ms(2, 30, 0), 2266u);
    EXPECT_EQ(zq_cap_fetch_timeout_ms(1, 0, 0), 100u + 50u + 2000u); // 0 counts as 20
    EXPECT_EQ(zq_cap_fetch_timeout_ms(3, 2000, 0), 300u + 0u + 2000u);
    EXPECT_EQ(zq_cap_fetch_timeout_ms(2, 30, 1), 31536000u);
}

// The timing hook replaced while another thread reads the timing (tests do
// so with devices open): every deadline read comes whole from one of the
// settings, and a record taken before a replacement stays as it was.
// Deadlines worked by hand from n x (per_frame + num / fps) + base.
TEST(CapTiming, ThreadedTimingReplacedWhileReadSeenWhole) {
    const zq_core_timing_t a = {1, 1, 100, 2000, 1000, 9000}, b = {1, 1, 10, 50, 500, 9000};
    zq_core_test_set_timing(&a);
    const zq_core_timing_t *taken = zq_core_timing();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            const uint32_t ms = zq_cap_fetch_timeout_ms(3, 50, 0);
            if (ms != 3u * (100u + 20u) + 2000u && ms != 3u * (10u + 10u) + 50u) wrong++;
        }
    });
    for (int i = 0; i < 2000; i++) zq_core_test_set_timing(i % 2 ? &b : &a); // ends on b
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(memcmp(taken, &a, sizeof a), 0);
    zq_core_test_set_timing(nullptr);
}

// Counts up to the largest a caller can pass: the deadline grows with the
// count up to the trigger-mode wait (31536000 ms) and stays there; no count
// wraps it round to a short wait. Expected values worked by hand from
// n x (100 + 1000 / fps) + 2000.
TEST(CapTiming, FetchDeadlineOfLargeCountsStopsAtTheLongestWait) {
    zq_core_test_set_timing(nullptr);
    struct Case {
        uint32_t n, fps;
        uint8_t mode;
        uint32_t want;
    } const cases[] = {
        {237097, 30, 0, 31535901u},               // the last count below the cap at 133 ms a frame
        {237098, 30, 0, 31536000u},               // the first above it
        {28667, 1, 0, 31535700u},                 // 1100 ms a frame
        {28668, 1, 0, 31536000u},                 // the first above it
        {42949673, 2000, 0, 31536000u},           // 100 ms a frame: n x 100 is 2^32 + 4
        {2147483648u, 0, 0, 31536000u},           // fps 0 counts as 20
        {4294967294u, 30, 0, 31536000u},          // -2 from a caller that passes a signed count
        {4294967295u, 30, 0, 31536000u},          // -1
        {4294967295u, 1, 0, 31536000u},           // the longest frame period
        {4294967295u, 4294967295u, 0, 31536000u}, // the shortest
        {4294967295u, 30, 1, 31536000u},          // triggered
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " frames at " << c.fps << " fps, mode " << int(c.mode));
        EXPECT_EQ(zq_cap_fetch_timeout_ms(c.n, c.fps, c.mode), c.want);
    }
}

TEST_F(CapTest, StartReadsSettingsStopTellsDriver) {
    // An integration-time reply of 8 bytes carries both times.
    std::vector<uint8_t> intg(18, 0);
    uint32_t two[2] = {321, 45};
    memcpy(intg.data(), two, 8);
    fake::cam().values[PARAM_INTG_TIME] = intg;
    fake::cam().reply_len[PARAM_INTG_TIME] = 8;
    fake::set_u32(PARAM_FRAME_FORMAT, 0x80 | 14);
    std::vector<uint8_t> dual(18, 0);
    uint32_t pair[2] = {70, 80};
    memcpy(dual.data(), pair, 8);
    fake::cam().values[PARAM_DUAL_MOD_FREQ] = dual;

    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fake::cam().cap_stops.load(), 1); // capture state was undetermined
    EXPECT_TRUE(zelox_cap_is_ongoing(dev));
    EXPECT_EQ(zq_priv_get_fps(dev), 30);
    EXPECT_EQ(zq_priv_get_fmt(dev), 14u);
    EXPECT_EQ(p()->intg.load(), 321u);
    EXPECT_EQ(p()->intg_hdr.load(), 45u);
    auto &d = fake::drv();
    ASSERT_FALSE(d.intg_updates.empty());
    EXPECT_EQ(d.intg_updates.back(), (std::pair<uint32_t, int>(321, 1)));
    ASSERT_EQ(d.freq_updates.size(), 1u);
    EXPECT_EQ(d.freq_updates[0], (std::pair<uint32_t, uint32_t>(70, 80)));
    EXPECT_EQ(d.cap_state_on.load(), 1);
    // Unchanged frequencies are not passed again.
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(d.freq_updates.size(), 1u);
    ASSERT_TRUE(zelox_cap_stop(dev));
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    EXPECT_GE(d.cap_state_off.load(), 1);
    EXPECT_TRUE(zelox_cap_stop(dev)); // already stopped
}

TEST_F(CapTest, FramesArriveInOrderIntactOnTheCallersThread) {
    config(on_frame, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    for (uint16_t i = 0; i < 3; i++) push(static_cast<uint16_t>(100 + i), kFs, 1000); // several segments each
    std::vector<uint8_t> buf(3 * kFs);
    zelox_frame_t out;
    ASSERT_EQ(zelox_cap_get_frames(dev, 3, buf.data(), static_cast<uint32_t>(buf.size()), &out), 3);
    for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(fake::frame_is(&buf[i * kFs], kFs, 0xC0DE0000u + 100 + i)) << i;
    EXPECT_EQ(out.frame_info.frame_idx, 100);
    EXPECT_EQ(out.frame_info.frame_size, kFs);
    EXPECT_EQ(out.frame_data, nullptr);
    ASSERT_EQ(g_frames.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_frames[i].dev, dev);
        EXPECT_EQ(g_frames[i].data, &buf[i * kFs]);
        EXPECT_TRUE(g_frames[i].intact);
        EXPECT_EQ(g_frames[i].tid, zq_thread_id());
    }
    EXPECT_EQ(p()->width.load(), 16);
    EXPECT_EQ(p()->height.load(), 8);
}

TEST_F(CapTest, OneOfThreeLeavesTwoReady) {
    ASSERT_TRUE(zelox_cap_start(dev));
    for (uint16_t i = 0; i < 3; i++) push(i);
    std::vector<uint8_t> buf(kFs);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0000u));
    zelox_frame_t f;
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kFs, &f), 1);
    EXPECT_EQ(f.frame_info.frame_idx, 1);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kFs, &f), 1);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kFs, &f), 0); // nothing ready: at once
}

// The timeout limit ends the capture; the frames assembled before it still
// come out, one fetch after another and counted in the results (none is
// drained away behind the error), and the stored error is the result of the
// fetch that finds no frame left, with nothing copied into its buffer.
TEST_F(CapTest, StoredTimeoutComesAfterTheAssembledFrames) {
    config(on_frame, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    for (uint16_t i = 0; i < 3; i++) push(i);
    for (int i = 0; i < 32; i++) fake::cam().emit(ZELOX_ERR_CAP_TIMEOUT);
    EXPECT_EQ(fake::cam().aborts.load(), 0);
    fake::cam().emit(ZELOX_ERR_CAP_TIMEOUT);
    EXPECT_EQ(fake::cam().aborts.load(), 1);
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    std::vector<uint8_t> buf(kFs);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
        EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0000u + i)) << i;
    }
    ASSERT_EQ(g_frames.size(), 3u);
    for (const Seen &f : g_frames) {
        EXPECT_EQ(f.data, buf.data());
        EXPECT_TRUE(f.intact);
    }
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), ZELOX_ERR_CAP_TIMEOUT);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), static_cast<long>(kFs)); // nothing copied
    // The error was cleared with that result.
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
    EXPECT_EQ(g_frames.size(), 3u);
}

// With an error callback, an error that ends the capture and arrives during
// a fetch reaches the callback at that fetch's error check only when no
// frame is left ready; otherwise it waits behind the frames and is the result
// of the first fetch that finds none (a stored error at the start of a fetch
// is its result, without the callback).
TEST_F(CapTest, FatalErrorWaitsBehindTheFramesAlsoWithAnErrorCallback) {
    struct Case {
        uint32_t n;               // frames asked for by each fetch
        uint16_t frames;          // assembled before the first fetch
        std::vector<int> results; // of successive fetches
        size_t errs_seen;         // error callbacks at the end
    };
    const Case cases[] = {
        {1, 2, {1, 1, ZELOX_ERR_CAP_EOF, 0}, 0},
        // The fetch that takes the last frame finds none left: its own
        // callback gets the error, also when that frame ends its batch.
        {3, 2, {2, 0}, 1},
        {1, 1, {1, 0}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " of " << c.frames);
        g_frames.clear();
        g_errs.clear();
        config(on_frame, on_err);
        ASSERT_TRUE(zelox_cap_start(dev));
        for (uint16_t i = 0; i < c.frames; i++) push(i);
        g_in_frame_cb = InCb::kEndOfFile; // arrives during the first fetch
        std::vector<uint8_t> buf(3 * kFs);
        std::vector<int> got;
        for (size_t k = 0; k < c.results.size(); k++) {
            got.push_back(zelox_cap_get_frames(dev, c.n, buf.data(), static_cast<uint32_t>(buf.size()), nullptr));
        }
        EXPECT_EQ(got, c.results);
        EXPECT_EQ(g_errs.size(), c.errs_seen);
        if (!g_errs.empty()) {
            EXPECT_EQ(g_errs[0].code, ZELOX_ERR_CAP_EOF);
        }
        ASSERT_EQ(g_frames.size(), c.frames);
        for (const Seen &f : g_frames) EXPECT_TRUE(f.intact);
    }
}

// Stalls and time-outs end the capture only past their limit in a row: a
// completed transfer between them starts the count again, so a capture that
// meets one now and then goes on however long it runs.
TEST_F(CapTest, StallsAndTimeoutsCountOnlyInARow) {
    const struct {
        int event;
        int limit; // events in a row that still keep the capture
    } cases[] = {{ZELOX_ERR_CAP_STALL, 16}, {ZELOX_ERR_CAP_TIMEOUT, 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        fake::cam().aborts = 0;
        ASSERT_TRUE(zelox_cap_start(dev));
        for (int round = 0; round < 4; round++) {
            for (int i = 0; i < c.limit; i++) fake::cam().emit(c.event);
            fake::cam().emit(0, nullptr, 0); // data resets the count
        }
        for (int i = 0; i < c.limit; i++) fake::cam().emit(c.event);
        EXPECT_EQ(fake::cam().aborts.load(), 0);
        EXPECT_TRUE(zelox_cap_is_ongoing(dev));
        fake::cam().emit(c.event);
        EXPECT_EQ(fake::cam().aborts.load(), 1);
        EXPECT_FALSE(zelox_cap_is_ongoing(dev));
        EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), c.event);
        // A new start clears the counts.
        ASSERT_TRUE(zelox_cap_start(dev));
        for (int i = 0; i < c.limit; i++) fake::cam().emit(c.event);
        EXPECT_TRUE(zelox_cap_is_ongoing(dev));
    }
}

// A transfer that timed out or stalled part-way received bytes the camera
// will not send again: they go into the stream like any others, and the
// event still counts towards its limit.
TEST_F(CapTest, BytesOfATimedOutOrStalledTransferAreFed) {
    config(on_frame, on_err);
    for (int event : {ZELOX_ERR_CAP_TIMEOUT, ZELOX_ERR_CAP_STALL}) {
        SCOPED_TRACE(event);
        g_frames.clear();
        ASSERT_TRUE(zelox_cap_start(dev));
        for (uint16_t i = 0; i < 3; i++) {
            std::vector<uint8_t> b = fake::frame_bytes(i, kFs, 0xC0DE0000u + i);
            const uint32_t cut = 20u + 1000u * i; // inside the header, then the payload
            fake::cam().emit(event, b.data(), cut);
            const uint32_t counted = event == ZELOX_ERR_CAP_TIMEOUT ? p()->timeout_cnt.load() : p()->stall_cnt.load();
            EXPECT_EQ(counted, 1u) << i;
            fake::cam().emit(0, b.data() + cut, static_cast<uint32_t>(b.size()) - cut);
        }
        std::vector<uint8_t> buf(3 * kFs);
        EXPECT_EQ(zelox_cap_get_frames(dev, 3, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 3);
        for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(fake::frame_is(&buf[i * kFs], kFs, 0xC0DE0000u + i)) << i;
        EXPECT_EQ(g_frames.size(), 3u);
        EXPECT_TRUE(g_errs.empty());
        EXPECT_TRUE(zelox_cap_is_ongoing(dev));
    }
}

// A transfer that fails after it received some bytes (event -10) ends the
// capture, and its bytes are not used; transfers still in flight bring what
// followed them. The frame the hole cuts must not come out, even when its
// segment, counted on across the hole, ends exactly where a later transfer
// ends; it is counted as discarded. Frames before and after the hole arrive
// intact, then the failure is the result.
TEST_F(CapTest, BytesLostWithAFailedTransferNeverSpliceAFrame) {
    config(on_frame, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> st;
    for (uint16_t i = 0; i < 4; i++) {
        std::vector<uint8_t> b = fake::frame_bytes(i, kFs, 0xC0DE0000u + i);
        st.insert(st.end(), b.begin(), b.end());
    }
    const uint32_t wire = 36 + kFs;                // one segment per frame
    const uint32_t l0 = wire + 100, l1 = l0 + 300; // inside frame 1's payload
    const uint32_t counted_end = 2 * wire + (l1 - l0);
    fake::cam().emit(0, st.data(), l0);
    fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN, st.data() + l0, l1 - l0);
    fake::cam().emit(0, st.data() + l1, counted_end - l1);
    fake::cam().emit(0, st.data() + counted_end, static_cast<uint32_t>(st.size()) - counted_end);
    std::vector<uint8_t> buf(kFs);
    std::vector<uint16_t> idx;
    int r = 0;
    zelox_frame_t out;
    while ((r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, &out)) == 1) {
        idx.push_back(out.frame_info.frame_idx);
        EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0000u + out.frame_info.frame_idx))
            << out.frame_info.frame_idx;
    }
    EXPECT_EQ(r, ZELOX_ERR_CAP_UNKNOWN);
    EXPECT_EQ(idx, (std::vector<uint16_t>{0, 2, 3}));
    for (const Seen &f : g_frames) EXPECT_TRUE(f.intact) << f.info.frame_idx;
    zq_stream_state_t ss;
    zq_stream_get_state(p()->stream, &ss);
    EXPECT_EQ(ss.discard_cnt, 1u);
}

TEST_F(CapTest, CancelRequestsStop) {
    ASSERT_TRUE(zelox_cap_start(dev));
    fake::cam().emit(ZELOX_ERR_CAP_CANCEL);
    EXPECT_EQ(fake::cam().aborts.load(), 1);
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 0);
}

TEST_F(CapTest, DiscardReportedWithTotalAndCallbackTrueClears) {
    config(on_frame, on_err);
    ASSERT_TRUE(zelox_cap_start(dev));
    // The first segment of a frame, then a new frame: the first is discarded.
    std::vector<uint8_t> a = fake::frame_bytes(1, kFs, 0xC0DE0001u, 1000);
    fake::cam().emit(0, a.data(), 1036);
    push(2);
    std::vector<uint8_t> buf(kFs);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    ASSERT_EQ(g_errs.size(), 1u);
    EXPECT_EQ(g_errs[0].dev, dev);
    EXPECT_EQ(g_errs[0].code, ZELOX_ERR_CAP_FRAME_DISCARD);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_errs[0].arg), 1u);
    EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0002u));
    push(3);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    EXPECT_EQ(g_errs.size(), 1u); // cleared by the true answer
}

TEST_F(CapTest, ErrorCallbackFalseStopsDeliveryUntilRestart) {
    config(on_frame, on_err);
    g_err_answer = false;
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> a = fake::frame_bytes(1, kFs, 0xC0DE0001u, 1000);
    fake::cam().emit(0, a.data(), 1036);
    push(2);
    std::vector<uint8_t> buf(kFs);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
    EXPECT_TRUE(g_frames.empty());
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    push(3);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kFs, nullptr), 0);
    EXPECT_TRUE(g_frames.empty());
    ASSERT_TRUE(zelox_cap_start(dev));
    push(4);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
    EXPECT_EQ(g_frames.size(), 1u);
}

TEST_F(CapTest, EndOfFileWithoutCallbackIsTheNextResult) {
    ASSERT_TRUE(zelox_cap_start(dev));
    fake::cam().emit(ZELOX_ERR_CAP_EOF);
    EXPECT_EQ(fake::cam().aborts.load(), 1);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), ZELOX_ERR_CAP_EOF);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 0);
}

TEST_F(CapTest, DiscardNeverReplacesAFatalError) {
    ASSERT_TRUE(zelox_cap_start(dev));
    fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN);
    std::vector<uint8_t> a = fake::frame_bytes(1, kFs, 0xC0DE0001u, 1000);
    fake::cam().emit(0, a.data(), 1036);
    push(2); // discards frame 1
    EXPECT_EQ(p()->discard_cnt.load(), 1u);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 1); // frame 2 first
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), ZELOX_ERR_CAP_UNKNOWN);
}

TEST_F(CapTest, DeadlineReturnsWhatArrived) {
    timing(20);
    ASSERT_TRUE(zelox_cap_start(dev));
    push(7);
    std::vector<uint8_t> buf(2 * kFs);
    zelox_frame_t f;
    EXPECT_EQ(zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), &f), 1);
    EXPECT_EQ(f.frame_info.frame_idx, 7);
    EXPECT_TRUE(zelox_cap_is_ongoing(dev)); // a timeout keeps the capture running
    const uint16_t w = p()->width;
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 0);
    EXPECT_EQ(p()->width.load(), w); // nothing delivered: size unchanged
}

// A fetch check set on the fetching thread runs while the fetch waits and
// ends it when it answers true: the frames delivered so far are the result,
// the capture goes on, and fetches after the check is removed are as before.
TEST_F(CapTest, FetchCheckEndsAWaitingFetch) {
    timing(60000); // the deadline is never what ends this fetch
    ASSERT_TRUE(zelox_cap_start(dev));
    push(7);
    static int calls;
    int answer_true_at = 2;
    calls = 0;
    zq_priv_fetch_check_set([](void *arg) { return ++calls >= *static_cast<int *>(arg); }, &answer_true_at);
    std::vector<uint8_t> buf(2 * kFs);
    zelox_frame_t f;
    memset(&f, 0, sizeof(f));
    EXPECT_EQ(zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), &f), 1);
    EXPECT_EQ(f.frame_info.frame_idx, 7);
    EXPECT_EQ(calls, 2);
    zq_priv_fetch_check_set(nullptr, nullptr);
    EXPECT_TRUE(zelox_cap_is_ongoing(dev));
    push(8);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &f), 1);
    EXPECT_EQ(f.frame_info.frame_idx, 8);
    EXPECT_EQ(calls, 2);
}

// A frame longer than the room left is cut into it and still counts: its
// prefix lies there, and nothing past the caller's buffer is written. The
// callback and the driver get every frame whole, the cut one through the
// scratch buffer.
TEST_F(CapTest, BufferSmallerThanTheBatch) {
    config(on_frame, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    for (uint16_t i = 0; i < 3; i++) push(i);
    const uint32_t len = 2 * kFs + 100;
    std::vector<uint8_t> buf(len + 64, 0xEE);
    EXPECT_EQ(zelox_cap_get_frames(dev, 3, buf.data(), len, nullptr), 3);
    EXPECT_TRUE(fake::frame_is(&buf[0], kFs, 0xC0DE0000u));
    EXPECT_TRUE(fake::frame_is(&buf[kFs], kFs, 0xC0DE0001u));
    EXPECT_TRUE(fake::frame_is(&buf[2 * kFs], 100, 0xC0DE0002u));
    for (uint32_t i = len; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
    ASSERT_EQ(g_frames.size(), 3u);
    EXPECT_FALSE(inside(g_frames[2].data, buf.data(), buf.size()));
    EXPECT_TRUE(g_frames[2].intact);
    for (const fake::FrameSeen &s : fake::drv().frames_seen) {
        if (s.data) {
            EXPECT_EQ(s.len, s.frame_size);
        }
    }
    // Without a callback the same, down to a prefix of a few bytes.
    config(nullptr, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    for (uint16_t i = 0; i < 2; i++) push(i);
    std::vector<uint8_t> small(kFs + 10, 0xEE);
    EXPECT_EQ(zelox_cap_get_frames(dev, 2, small.data(), kFs + 5, nullptr), 2);
    EXPECT_TRUE(fake::frame_is(&small[kFs], 4, 0xC0DE0001u));
    EXPECT_EQ(small[kFs + 4], 0x01); // the first byte of the stamp, little-endian
    for (uint32_t i = kFs + 5; i < small.size(); i++) ASSERT_EQ(small[i], 0xEE) << i;
}

namespace {
// A frame found in the fetch buffer: its first `bytes` bytes at `off`.
struct Lies {
    uint16_t idx;
    uint32_t off;
    uint32_t bytes;
};
} // namespace

// The places of a batch (its frames of one size): each frame that fits
// lies whole after the one before; one the room left does not hold is cut
// into it, and its prefix is intact; the room is then used up, and frames
// after it count with nothing placed, so no frame lies over another.
// Nothing past the buffer is written. The callback gets every frame whole
// (one larger than the scratch buffer, cut straight into the room, gets no
// call).
TEST_F(CapTest, CutFrameKeepsItsPrefix) {
    struct Case {
        const char *name;
        bool frdy;
        uint32_t n, len;
        std::vector<uint32_t> sizes; // frames 0, 1, ... ready before the fetch
        std::vector<Lies> lies;
        std::vector<uint16_t> called; // frames the callback gets, whole
    };
    const uint32_t huge = 4194304u + 4u; // larger than the scratch buffer
    const Case cases[] = {
        {"cut, then no room for the next",
         false,
         3,
         kFs + kFs / 2,
         {kFs, kFs, kFs},
         {{0, 0, kFs}, {1, kFs, kFs / 2}},
         {}},
        {"the same with a callback",
         true,
         3,
         kFs + kFs / 2,
         {kFs, kFs, kFs},
         {{0, 0, kFs}, {1, kFs, kFs / 2}},
         {0, 1, 2}},
        {"the first frame cut", true, 2, kFs + 1000, {2 * kFs, 2 * kFs}, {{0, 0, kFs + 1000}}, {0, 1}},
        {"filled exactly, the next has no room", false, 2, kFs, {kFs, kFs}, {{0, 0, kFs}}, {}},
        {"a frame larger than the scratch buffer",
         true,
         2,
         huge + 1000,
         {huge, huge},
         {{0, 0, huge}, {1, huge, 1000}},
         {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_frames.clear();
        config(c.frdy ? on_frame : nullptr, nullptr);
        ASSERT_TRUE(zelox_cap_start(dev));
        for (size_t i = 0; i < c.sizes.size(); i++) push(static_cast<uint16_t>(i), c.sizes[i]);
        std::vector<uint8_t> buf(c.len + 4 * kFs, 0xEE);
        zelox_frame_t out;
        memset(&out, 0, sizeof(out));
        EXPECT_EQ(zelox_cap_get_frames(dev, c.n, buf.data(), c.len, &out), static_cast<int>(c.n));
        EXPECT_EQ(out.frame_info.frame_size, c.sizes[0]);
        for (const Lies &l : c.lies) {
            EXPECT_TRUE(fake::frame_is(&buf[l.off], l.bytes, 0xC0DE0000u + l.idx)) << "frame " << l.idx;
        }
        for (uint32_t i = c.len; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
        ASSERT_EQ(g_frames.size(), c.called.size());
        for (size_t i = 0; i < c.called.size(); i++) {
            EXPECT_EQ(g_frames[i].info.frame_idx, c.called[i]);
            EXPECT_TRUE(g_frames[i].intact) << i;
        }
        ASSERT_TRUE(zelox_cap_stop(dev));
    }
}

// A recording gets the frames that lie whole in the caller's buffer; the
// prefix of a cut frame is not a frame and is not recorded.
TEST_F(CapTest, CutFrameIsNotRecorded) {
    zqtest::TmpDir dir("zq-cut-rec");
    const std::string path = (dir / "cut.oni").string();
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof(c));
    c.cache_frames_cnt = 10;
    c.fname_replay = const_cast<char *>(path.c_str());
    c.en_save_replay = 1;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    ASSERT_TRUE(zelox_cap_start(dev));
    push(0);
    push(1);
    std::vector<uint8_t> buf(kFs + kFs / 2);
    EXPECT_EQ(zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 2);
    ASSERT_TRUE(zelox_cap_stop(dev));

    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    oni_istream_t *raw = nullptr;
    for (uint32_t id = 1; id <= 8 && !raw; id++) {
        oni_istream_t *st = oni_reader_istream(r, id);
        if (st && strcmp(oni_istream_name(st), "ZQ_REPLAY") == 0) raw = st;
    }
    ASSERT_NE(raw, nullptr);
    std::vector<uint8_t> f(4 * kFs);
    EXPECT_EQ(oni_istream_get_frame(raw, f.data(), static_cast<uint32_t>(f.size()), nullptr, nullptr),
              static_cast<int>(kFs));
    EXPECT_TRUE(fake::frame_is(f.data(), kFs, 0xC0DE0000u));
    EXPECT_EQ(oni_istream_get_frame(raw, f.data(), static_cast<uint32_t>(f.size()), nullptr, nullptr), 0);
    oni_reader_close(r);
}

// Without a buffer a frame larger than the scratch buffer is delivered
// without a frame-ready call; the next fetch's frame gets its call.
TEST_F(CapTest, FrameLargerThanScratchIsRefused) {
    config(on_frame, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    push(1, 4194304u + 4u);
    push(2);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 1);
    ASSERT_EQ(g_frames.size(), 1u); // only the frame that fits the scratch
    EXPECT_EQ(g_frames[0].info.frame_idx, 2);
    EXPECT_TRUE(g_frames[0].intact);
}

TEST_F(CapTest, FailedTransportStartLeavesCaptureStopped) {
    timing(60000); // a fetch that waited would hang the test
    fake::cam().fail_cap_start = true;
    EXPECT_FALSE(zelox_cap_start(dev));
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
    uint8_t b[16];
    EXPECT_FALSE(zelox_cap_snapshot(dev, b, sizeof(b), nullptr));
}

// A configuration from a zeroed record has a frame cache of 0, which a start
// refuses; on a device just opened the start first stops the camera, and
// here that stop fails too. The capture is then stopped all the same: the
// fetches answer -2, the next configuration takes effect, and the next start
// sends the stop again and runs.
TEST_F(CapTest, FailedStartOnADeviceJustOpenedLeavesItStopped) {
    timing(60000); // a fetch that waited would hang the test
    zelox_cap_cfg_t zeroed = {};
    zeroed.on_frame_ready = on_frame;
    ASSERT_TRUE(zelox_cap_config_set(dev, &zeroed));
    fake::cam().fail_cap_stop = true;
    EXPECT_FALSE(zelox_cap_start(dev));
    EXPECT_EQ(fake::cam().cap_stops.load(), 1);
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
    EXPECT_EQ(zelox_cap_get_frame(dev, nullptr, 0, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
    fake::cam().fail_cap_stop = false;
    config(on_frame, nullptr, 10);
    zelox_cap_cfg_t now;
    zelox_cap_config_get(dev, &now);
    EXPECT_EQ(now.cache_frames_cnt, 10u);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(fake::cam().cap_stops.load(), 2);
    push(4);
    zelox_frame_t f;
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, &f), 1);
    EXPECT_EQ(f.frame_info.frame_idx, 4);
}

// A snapshot whose own stop the camera does not answer leaves the device as
// one never started (snapshot_orders.h).
TEST_F(CapTest, SnapshotWhoseOwnStopIsUnansweredLeavesTheDeviceAsNeverStarted) {
    timing(5000);
    config(nullptr, nullptr);
    zqtest::TmpDir dir("zq-snap-stop");
    fake::Cam &c = fake::cam();
    std::atomic<bool> running{false};
    std::atomic<uint16_t> idx{1};
    c.on_start = [&] { running = true; };
    c.on_stop = [&] { running = c.fail_cap_stop; };
    c.on_wait = [&] {
        if (running) push(idx++);
    };
    zqfix::check_snapshot_stop_unanswered(
        dev, kFs, (dir / "snap.oni").string(), [&](bool on) { c.fail_cap_stop = on; },
        [&] { return long(c.cap_stops.load()); },
        [](const uint8_t *b, const zelox_frame_info_t &fi) {
            return fake::frame_is(b, kFs, 0xC0DE0000u + fi.frame_idx);
        });
    EXPECT_FALSE(c.streaming.load());
    c.on_wait = nullptr;
    c.on_start = nullptr;
    c.on_stop = nullptr;
}

// A start reads the camera's settings (here its frame rate) unless the camera
// is known to be in another mode than normal: a PARAM_DEV_MODE set that
// failed leaves its mode unknown, whichever mode it asked for.
TEST_F(CapTest, StartReadsTheSettingsUnlessTheModeIsKnownNotNormal) {
    config(nullptr, nullptr);
    fake::Cam &c = fake::cam();
    auto set_mode = [&](uint32_t mode, bool fails) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_DEV_MODE;
        it.param_val_len = 1;
        it.param_val.dev_mode.dev_mode = mode;
        c.fail_param_set = fails;
        const bool ok = zelox_param_batch_set(dev, &it, 1);
        c.fail_param_set = false;
        return ok;
    };
    const struct {
        uint32_t mode;
        bool fails, reads;
        const char *name;
    } rows[] = {
        {DEV_MODE_DATA_UP, false, false, "data upload, answered"},
        {DEV_MODE_NORMAL, true, true, "normal mode, failed (the camera may be in either)"},
        {DEV_MODE_DATA_UP, false, false, "data upload again"},
        {DEV_MODE_TEST, false, false, "test mode, answered"},
        {DEV_MODE_DATA_UP, true, true, "data upload, failed"},
        {DEV_MODE_NORMAL, false, true, "normal mode, answered"},
    };
    uint32_t rate = 7;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(set_mode(row.mode, row.fails), !row.fails);
        const int32_t before = zq_priv_get_fps(dev);
        {
            std::lock_guard<std::mutex> g(c.m);
            std::vector<uint8_t> v(18, 0);
            memcpy(v.data(), &rate, 4);
            c.values[PARAM_FRAME_RATE] = v;
        }
        ASSERT_TRUE(zelox_cap_start(dev));
        EXPECT_EQ(zq_priv_get_fps(dev), row.reads ? int32_t(rate) : before);
        ASSERT_TRUE(zelox_cap_stop(dev));
        rate++;
    }
}

TEST_F(CapTest, StartDropsFramesOfThePreviousCapture) {
    ASSERT_TRUE(zelox_cap_start(dev));
    ASSERT_TRUE(zelox_cap_stop(dev));
    push(1); // a late transfer after the stop
    push(2);
    ASSERT_TRUE(zelox_cap_start(dev));
    EXPECT_EQ(zelox_cap_get_frame(dev, nullptr, 0, nullptr), 0);
    push(3);
    zelox_frame_t f;
    EXPECT_EQ(zelox_cap_get_frame(dev, nullptr, 0, &f), 1);
    EXPECT_EQ(f.frame_info.frame_idx, 3);
}

TEST_F(CapTest, StopFailureIsReportedByClose) {
    ASSERT_TRUE(zelox_cap_start(dev));
    fake::cam().fail_cap_stop = true;
    EXPECT_FALSE(zelox_cap_stop(dev));
    zelox_dev_close(dev); // logs the failure and still frees everything
    EXPECT_EQ(fake::cam().closes.load(), 1);
    dev = nullptr;
}

// A callback that closes the device ends the fetch: no callback of either
// kind follows, also when a transfer failed while the callback ran.
TEST_F(CapTest, CloseInsideFrameReadyCallback) {
    for (InCb mode : {InCb::kClose, InCb::kFailThenClose}) {
        SCOPED_TRACE(static_cast<int>(mode));
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(dev, nullptr);
        g_frames.clear();
        g_errs.clear();
        const int closes = fake::cam().closes.load(), uninits = fake::drv().uninits.load();
        config(on_frame, on_err);
        g_in_frame_cb = mode;
        ASSERT_TRUE(zelox_cap_start(dev));
        for (uint16_t i = 0; i < 3; i++) push(i);
        std::vector<uint8_t> buf(3 * kFs);
        int r = zelox_cap_get_frames(dev, 3, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        EXPECT_LE(r, 1);
        EXPECT_EQ(g_frames.size(), 1u);
        EXPECT_TRUE(g_errs.empty());
        EXPECT_EQ(fake::cam().closes.load(), closes + 1);
        EXPECT_EQ(fake::drv().uninits.load(), uninits + 1);
        dev = nullptr; // library-allocated: freed by the close
    }
}

TEST_F(CapTest, CloseInsideErrorCallback) {
    for (InCb mode : {InCb::kClose, InCb::kFailThenClose}) {
        SCOPED_TRACE(static_cast<int>(mode));
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(dev, nullptr);
        g_frames.clear();
        g_errs.clear();
        const int closes = fake::cam().closes.load();
        config(on_frame, on_err);
        g_in_err_cb = mode;
        ASSERT_TRUE(zelox_cap_start(dev));
        std::vector<uint8_t> a = fake::frame_bytes(1, kFs, 0xC0DE0001u, 1000);
        fake::cam().emit(0, a.data(), 1036);
        push(2);
        EXPECT_LE(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 0);
        ASSERT_EQ(g_errs.size(), 1u);
        EXPECT_EQ(g_errs[0].code, ZELOX_ERR_CAP_FRAME_DISCARD);
        EXPECT_TRUE(g_frames.empty());
        EXPECT_EQ(fake::cam().closes.load(), closes + 1);
        dev = nullptr;
    }
}

TEST_F(CapTest, FetchFromInsideACallbackIsRefused) {
    config(on_frame, nullptr);
    g_in_frame_cb = InCb::kFetch;
    ASSERT_TRUE(zelox_cap_start(dev));
    push(1);
    push(2);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(g_inner_result, -1);
}

TEST_F(CapTest, SnapshotWhileCapturing) {
    ASSERT_TRUE(zelox_cap_start(dev));
    push(5);
    std::vector<uint8_t> buf(kFs);
    zelox_frame_t f;
    EXPECT_TRUE(zelox_cap_snapshot(dev, buf.data(), kFs, &f));
    EXPECT_EQ(f.frame_info.frame_idx, 5);
    EXPECT_TRUE(zelox_cap_is_ongoing(dev));
    zelox_dev_t closed{};
    EXPECT_FALSE(zelox_cap_snapshot(&closed, buf.data(), kFs, &f));
}

TEST_F(CapTest, ThreadedSnapshotStartsAndStops) {
    std::thread cam_thread([] {
        while (fake::cam().cap_starts.load() == 0) std::this_thread::yield();
        while (!fake::cam().cb.load()) std::this_thread::yield();
        std::vector<uint8_t> b = fake::frame_bytes(9, kFs, 0xC0DE0009u);
        fake::cam().emit(0, b.data(), static_cast<uint32_t>(b.size()));
    });
    std::vector<uint8_t> buf(kFs);
    zelox_frame_t f;
    timing(5000);
    bool ok = zelox_cap_snapshot(dev, buf.data(), kFs, &f);
    cam_thread.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0009u));
    EXPECT_FALSE(zelox_cap_is_ongoing(dev));
    EXPECT_EQ(fake::cam().cap_stops.load(), 2); // before the start and after the fetch
}

// A close meets a start or a snapshot that the gate admitted before it, at
// each of the close's steps: the call starts nothing and answers false, and
// the camera does not stream once the close returned.
TEST_F(CapTest, ThreadedCloseMeetsAStartOrASnapshotAdmittedBeforeIt) {
    timing(5000);
    for (const zqfix::CloseOrderRow &row : zqfix::kCloseOrders) {
        SCOPED_TRACE(row.name);
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(dev, nullptr);
        const int starts = fake::cam().cap_starts.load();
        EXPECT_FALSE(zqfix::close_meets_call(dev, kFs, row));
        dev = nullptr;
        EXPECT_EQ(fake::cam().cap_starts.load(), starts);
        EXPECT_FALSE(fake::cam().streaming.load()) << "the camera streams after the close returned";
    }
}

// A close on another thread marks the device once a fetch has delivered its
// frames, before the fetch returns. Whatever the fetch answers (its frames,
// or -2 for one that waited on the running capture), its record describes
// the first of the frames in its buffer, as its frame-ready callback saw it.
TEST_F(CapTest, ThreadedCloseAfterAFetchDeliveredFillsItsRecord) {
    timing(5000);
    for (const zqfix::FetchCloseRow &row : zqfix::kFetchCloseRows) {
        SCOPED_TRACE(row.name);
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(dev, nullptr);
        config(on_frame, nullptr);
        g_frames.clear();
        ASSERT_TRUE(zelox_cap_start(dev));
        push(7);
        push(8);
        if (row.ended) fake::cam().emit(ZELOX_ERR_CAP_UNKNOWN);
        std::vector<uint8_t> buf(2 * kFs);
        zelox_frame_t fr;
        bool zeroed = false;
        const int r = zqfix::fetch_meets_close(dev, row, buf, fr, &zeroed);
        dev = nullptr;
        EXPECT_EQ(r, row.answer);
        EXPECT_FALSE(fake::cam().streaming.load());
        EXPECT_FALSE(zeroed);
        const int in_buf = r > 0 ? r : 1; // -2: at least the frame the hook saw delivered
        std::lock_guard<std::mutex> g(g_m);
        ASSERT_GE(g_frames.size(), static_cast<size_t>(in_buf));
        EXPECT_EQ(memcmp(&fr.frame_info, &g_frames[0].info, sizeof(fr.frame_info)), 0);
        EXPECT_EQ(fr.frame_info.frame_idx, 7u);
        EXPECT_EQ(fr.frame_info.frame_size, kFs);
        for (int i = 0; i < in_buf; i++) {
            EXPECT_TRUE(fake::frame_is(&buf[static_cast<size_t>(i) * kFs], kFs, 0xC0DE0007u + i)) << i;
        }
    }
}

// A stop on another thread overlaps the end of a fetch (it runs while the
// fetch's frame-ready callback does), then a close meets the fetch: -2, the
// frame whole in buf and described by the record, as without the close.
TEST_F(CapTest, ThreadedStopThenCloseAtTheEndOfAFetchLeaveItsFrameDescribed) {
    timing(5000);
    for (const bool one : {true, false}) {
        SCOPED_TRACE(one ? "zelox_cap_get_frame" : "zelox_cap_get_frames");
        if (!dev) dev = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(dev, nullptr);
        config(on_frame, nullptr);
        g_frames.clear();
        ASSERT_TRUE(zelox_cap_start(dev));
        push(7);
        g_in_frame_cb = InCb::kStopOnAnotherThread;
        std::vector<uint8_t> buf(kFs);
        zelox_frame_t fr;
        memset(&fr, 0, sizeof(fr));
        const int r = zqfix::close_after_delivery(dev, [&] {
            return one ? zelox_cap_get_frame(dev, buf.data(), kFs, &fr)
                       : zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr);
        });
        g_in_frame_cb = InCb::kNothing;
        dev = nullptr;
        EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
        EXPECT_FALSE(fake::cam().streaming.load());
        std::lock_guard<std::mutex> g(g_m);
        ASSERT_EQ(g_frames.size(), 1u);
        EXPECT_EQ(memcmp(&fr.frame_info, &g_frames[0].info, sizeof(fr.frame_info)), 0);
        EXPECT_EQ(fr.frame_info.frame_idx, 7u);
        EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0007u));
    }
}

TEST_F(CapTest, ThreadedSnapshotMeetsAStartOnAnotherThreadOrASecondSnapshot) {
    timing(5000);
    config(nullptr, nullptr);
    fake::Cam &c = fake::cam();
    std::atomic<bool> running{false};
    std::atomic<uint16_t> idx{1};
    c.on_start = [&] { running = true; };
    c.on_stop = [&] { running = false; };
    c.on_wait = [&] {
        if (running) push(idx++);
    };
    for (const auto &[order, name] : zqfix::kSnapOrders) {
        SCOPED_TRACE(name);
        zqfix::check_snapshot_order(dev, kFs, order, [](const uint8_t *b, const zelox_frame_info_t &fi) {
            return fake::frame_is(b, kFs, 0xC0DE0000u + fi.frame_idx);
        });
    }
    c.on_wait = nullptr;
    c.on_start = nullptr;
    c.on_stop = nullptr;
}

// Batches the driver consumes (ambient frames) do not end the fetch: it goes
// on within its own deadline: twenty of them before a frame it keeps delay
// the answer, and the record describes only the frame delivered.
// A driver that consumes everything, beside a camera that never stops
// sending, ends the fetch past its deadline after as many batches as the
// cache holds: 0, the record zeroed (zelox_cap_get_frame: left as it was).
TEST_F(CapTest, ConsumedBatchesCountAgainstTheFetchDeadline) {
    timing(3000);
    config(nullptr, nullptr, 64);
    fake::Drv &d = fake::drv();
    ASSERT_TRUE(zelox_cap_start(dev));
    for (uint16_t i = 0; i <= 20; i++) push(i);
    d.consume_batches = true;
    int raw_calls = 0;
    d.on_raw_proc = [&] {
        if (++raw_calls == 20) d.consume_batches = false; // the 21st is kept
    };
    std::vector<uint8_t> buf(2 * kFs);
    zelox_frame_t fr;
    memset(&fr, 0xA5, sizeof(fr));
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr), 1);
    EXPECT_EQ(raw_calls, 21);
    EXPECT_EQ(fr.frame_info.frame_idx, 20u);
    EXPECT_EQ(fr.frame_info.frame_size, kFs);
    EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0000u + 20));

    timing(5);
    d.consume_batches = true;
    d.on_raw_proc = [&] { push(static_cast<uint16_t>(100 + raw_calls++)); };
    for (const bool one : {false, true}) {
        SCOPED_TRACE(one ? "zelox_cap_get_frame" : "zelox_cap_get_frames");
        push(99);
        memset(&fr, 0xA5, sizeof(fr));
        const zelox_frame_t poisoned = fr;
        const int r = one ? zelox_cap_get_frame(dev, buf.data(), static_cast<uint32_t>(buf.size()), &fr)
                          : zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
        EXPECT_EQ(r, 0);
        if (one) {
            EXPECT_EQ(memcmp(&fr, &poisoned, sizeof(fr)), 0);
        } else {
            EXPECT_EQ(fr.frame_info.frame_size, 0u);
            EXPECT_EQ(fr.frame_info.width, 0u);
        }
    }
    d.on_raw_proc = nullptr;
    d.consume_batches = false;
}

// A close on another thread meets a fetch whose batch the driver consumes
// (an ambient frame): marked once the driver consumed it (the pass that
// took it is over), or while the driver consumes it. The consumed batch is no frame of the fetch:
// zelox_cap_get_frame answers 0 and leaves its record as it was, a
// zelox_cap_get_frames that waited answers the close (-2) with its record
// zeroed; neither answers 0 for a wait the close ended.
TEST_F(CapTest, ThreadedCloseMeetsABatchTheDriverConsumes) {
    timing(5000);
    static std::atomic<bool> marked{false};
    zq_dev_test_set_close_step([](zq::CloseStep step) {
        if (step == zq::CloseStep::marked) marked = true;
    });
    fake::Drv &d = fake::drv();
    for (const bool in_driver : {false, true}) {
        for (const bool one : {true, false}) {
            SCOPED_TRACE(std::string(one ? "zelox_cap_get_frame" : "zelox_cap_get_frames") +
                         (in_driver ? ", the close while the driver consumes" : ", the close after the driver"));
            if (!dev) dev = zelox_dev_open_by_uri("usb://1:2");
            ASSERT_NE(dev, nullptr);
            config(nullptr, nullptr);
            ASSERT_TRUE(zelox_cap_start(dev));
            push(5);
            d.consume_batches = true;
            marked = false;
            std::thread closer;
            auto close_now = [&] {
                if (closer.joinable()) return;
                closer = std::thread([this] { zelox_dev_close(dev); });
                while (!marked) std::this_thread::yield();
            };
            if (in_driver) {
                d.on_raw_proc = close_now;
            } else {
                static std::function<void()> s_close;
                s_close = close_now;
                zq_cap_test_set_after_delivery([](uint32_t delivered) {
                    if (delivered > 0) s_close();
                });
            }
            std::vector<uint8_t> buf(kFs);
            zelox_frame_t fr;
            memset(&fr, 0xA5, sizeof(fr));
            const zelox_frame_t poisoned = fr;
            const int r = one ? zelox_cap_get_frame(dev, buf.data(), kFs, &fr)
                              : zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr);
            if (closer.joinable()) closer.join();
            zq_cap_test_set_after_delivery(nullptr);
            d.on_raw_proc = nullptr;
            d.consume_batches = false;
            ASSERT_TRUE(marked.load()) << "the close did not meet the fetch";
            dev = nullptr;
            if (one) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(memcmp(&fr, &poisoned, sizeof(fr)), 0);
            } else {
                EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
                EXPECT_EQ(fr.frame_info.frame_size, 0u);
                EXPECT_EQ(fr.frame_info.frame_idx, 0u);
            }
            EXPECT_FALSE(fake::cam().streaming.load());
        }
    }
    zq_dev_test_set_close_step(nullptr);
}

TEST_F(CapTest, NeedDataOnlyIntoABufferThatHoldsIt) {
    fake::drv().need_data_frames = 1;
    ASSERT_TRUE(zelox_cap_start(dev));
    std::vector<uint8_t> buf(2 * kFs);
    // No frame seen yet: the size is unknown, the driver is not asked.
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), 100, nullptr), 0);
    EXPECT_EQ(fake::drv().need_data_calls.load(), 0);
    push(1);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kFs, nullptr), 1);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), 100, nullptr), 0);
    EXPECT_EQ(fake::drv().need_data_calls.load(), 0);
    zelox_frame_t f;
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, &f), 1);
    EXPECT_EQ(fake::drv().need_data_calls.load(), 1);
    EXPECT_EQ(f.frame_info.frame_size, 64u);
}

TEST_F(CapTest, ConfigurationRules) {
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof(c));
    c.cache_frames_cnt = 5;
    zelox_dev_t never{};
    EXPECT_FALSE(zelox_cap_config_set(&never, &c));
    EXPECT_FALSE(zelox_cap_config_set(nullptr, &c));
    EXPECT_FALSE(zelox_cap_config_set(dev, nullptr));

    char name[] = "/tmp/zq-never-written.oni";
    c.fname_replay = name;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    zq_stream_cfg_t s{0};
    zq_stream_get_cfg(p()->stream, &s);
    EXPECT_EQ(s.max_ready, 5u);
    zelox_cap_cfg_t got;
    zelox_cap_config_get(dev, &got);
    EXPECT_NE(got.fname_replay, name);
    EXPECT_STREQ(got.fname_replay, name);
    // Handing back the library's own name pointer is safe.
    ASSERT_TRUE(zelox_cap_config_set(dev, &got));
    zelox_cap_config_get(dev, &got);
    EXPECT_STREQ(got.fname_replay, name);

    // During capture the cache size stays; callbacks change in place.
    ASSERT_TRUE(zelox_cap_start(dev));
    got.cache_frames_cnt = 20;
    got.on_frame_ready = on_frame;
    ASSERT_TRUE(zelox_cap_config_set(dev, &got));
    zelox_cap_config_get(dev, &got);
    EXPECT_EQ(got.cache_frames_cnt, 5u);
    EXPECT_EQ(got.on_frame_ready, on_frame);
    // A different recording switches the configuration over (old cache kept).
    got.en_save_replay = 1;
    got.cache_frames_cnt = 30;
    ASSERT_TRUE(zelox_cap_config_set(dev, &got));
    zelox_cap_config_get(dev, &got);
    EXPECT_EQ(got.cache_frames_cnt, 5u);
    EXPECT_EQ(got.en_save_replay, 1);
    zelox_cap_set_callback_on_frame_ready(dev, nullptr);
    zelox_cap_set_callback_on_error(dev, on_err);
    zelox_cap_config_get(dev, &got);
    EXPECT_EQ(got.on_frame_ready, nullptr);
    EXPECT_EQ(got.on_error, on_err);

    // A cache below two is refused at start.
    ASSERT_TRUE(zelox_cap_stop(dev));
    c.fname_replay = nullptr;
    c.cache_frames_cnt = 1;
    ASSERT_TRUE(zelox_cap_config_set(dev, &c));
    EXPECT_FALSE(zelox_cap_start(dev));
}

TEST_F(CapTest, SeekOnlyForReplayDevices) {
    EXPECT_EQ(zelox_cap_seek_frame(dev, 3, ZQ_SEEK_SET), -1);
    EXPECT_EQ(zelox_cap_seek_frame(nullptr, 3, ZQ_SEEK_SET), -1);
}

TEST_F(CapTest, ClosedHandleResults) {
    zelox_dev_t c{};
    EXPECT_EQ(zelox_cap_get_frames(&c, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(zelox_cap_get_frame(&c, nullptr, 0, nullptr), -1);
    EXPECT_FALSE(zelox_cap_start(&c));
    EXPECT_FALSE(zelox_cap_stop(&c));
    EXPECT_FALSE(zelox_cap_is_ongoing(&c));
    EXPECT_EQ(zelox_cap_get_frames(dev, 0, nullptr, 0, nullptr), -1);
}

// ---- threads --------------------------------------------------------------

TEST_F(CapTest, ThreadedFatalEventWakesTheWaitingFetch) {
    timing(60000); // a fetch left waiting would hang the test
    config(nullptr, on_err);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::atomic<int> r{1};
    std::thread t([&] { r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr); });
    while (fake::cam().waits.load() == 0) std::this_thread::yield();
    fake::cam().emit(ZELOX_ERR_CAP_EOF);
    t.join();
    EXPECT_EQ(r.load(), 0);
    ASSERT_EQ(g_errs.size(), 1u);
    EXPECT_EQ(g_errs[0].code, ZELOX_ERR_CAP_EOF);
}

TEST_F(CapTest, ThreadedCloseWakesTheWaitingFetch) {
    timing(60000);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::atomic<int> r{1};
    std::thread t([&] { r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr); });
    while (fake::cam().waits.load() == 0) std::this_thread::yield();
    zelox_dev_close(dev);
    t.join();
    EXPECT_LE(r.load(), 0);
    EXPECT_EQ(fake::cam().closes.load(), 1);
    dev = nullptr;
}

TEST_F(CapTest, ThreadedTwoFetchersShareTheFrames) {
    timing(200);
    config(nullptr, nullptr, 64);
    ASSERT_TRUE(zelox_cap_start(dev));
    constexpr int kN = 200;
    std::atomic<int> delivered{0};
    std::mutex m;
    std::multiset<uint16_t> got;
    auto fetcher = [&] {
        std::vector<uint8_t> buf(kFs);
        while (delivered.load() < kN) {
            zelox_frame_t f;
            int r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, &f);
            if (r == 1) {
                EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0000u + f.frame_info.frame_idx));
                std::lock_guard<std::mutex> g(m);
                got.insert(f.frame_info.frame_idx);
                delivered++;
            }
        }
    };
    std::thread a(fetcher), b(fetcher);
    for (int i = 0; i < kN; i++) {
        while (i - delivered.load() > 16) std::this_thread::yield();
        push(static_cast<uint16_t>(i));
    }
    a.join();
    b.join();
    EXPECT_EQ(got.size(), static_cast<size_t>(kN));
    for (int i = 0; i < kN; i++) EXPECT_EQ(got.count(static_cast<uint16_t>(i)), 1u) << i;
}

// Transfers of an earlier capture keep arriving while the application stops
// and starts again.
TEST_F(CapTest, ThreadedRestartWhileTransfersArrive) {
    timing(5);
    config(on_frame, on_err);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::atomic<bool> run{true};
    std::thread cam_thread([&] {
        uint16_t i = 0;
        while (run) {
            push(i++, 512, 200);
            if (i % 7 == 0) fake::cam().emit(ZELOX_ERR_CAP_TIMEOUT);
        }
    });
    std::vector<uint8_t> buf(4 * 512);
    for (int k = 0; k < 30; k++) {
        zelox_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        zelox_cap_get_frame(dev, buf.data(), 512, nullptr);
        if (k % 3 == 0) zelox_cap_stop(dev);
        zelox_cap_start(dev);
    }
    run = false;
    cam_thread.join();
    for (const Seen &s : g_frames) EXPECT_TRUE(s.intact);
}

namespace {
std::atomic<int> g_node_allocs{0}, g_small_node_allocs{0};
void *count_node_alloc(size_t n) {
    g_node_allocs++;
    if (n <= 64) g_small_node_allocs++; // a node whose frame is in a fetch's buffer
    return malloc(n);
}
// Waits until the fake backend was asked to hand out a frame `count` times
// (a fetch calls it right before it waits).
void wait_for_waits(int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fake::cam().waits.load() < count && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace

// A fetch that waits gets the next frame assembled right in its buffer.
// When it gives up with a frame half in its buffer, the frame moves out of
// it: the caller's buffer is its own again, and the next fetch gets that
// frame whole.
TEST_F(CapTest, ThreadedWaitingFetchGetsTheFrameInItsBuffer) {
    config(nullptr, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    zq_stream_test_set_alloc(count_node_alloc);
    g_node_allocs = g_small_node_allocs = 0;
    std::vector<uint8_t> buf(kFs, 0xEE), other(kFs, 0xEE);

    timing(5000);
    int waits = fake::cam().waits.load();
    int r = -5;
    std::thread fetch([&] { r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr); });
    wait_for_waits(waits + 1);
    push(0);
    fetch.join();
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(fake::frame_is(buf.data(), kFs, 0xC0DE0000u));
    EXPECT_EQ(g_small_node_allocs.load(), 1); // assembled where it was wanted

    // The fetch that gives up gets two segments of five as it begins to
    // wait; the rest never comes in time.
    timing(300);
    std::vector<uint8_t> b = fake::frame_bytes(1, kFs, 0xC0DE0001u, 1000);
    bool begun = false;
    fake::cam().on_wait = [&] {
        if (!begun) fake::cam().emit(0, b.data(), 2000);
        begun = true;
    };
    r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
    fake::cam().on_wait = nullptr;
    EXPECT_TRUE(begun);
    EXPECT_EQ(r, 0);
    std::fill(buf.begin(), buf.end(), 0xEE);
    fake::cam().emit(0, b.data() + 2000, static_cast<uint32_t>(b.size()) - 2000);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), static_cast<long>(kFs));
    EXPECT_EQ(zelox_cap_get_frame(dev, other.data(), kFs, nullptr), 1);
    EXPECT_TRUE(fake::frame_is(other.data(), kFs, 0xC0DE0001u));
    zq_stream_test_set_alloc(nullptr);
    EXPECT_EQ(g_small_node_allocs.load(), 2);
    EXPECT_EQ(g_node_allocs.load(), 3); // the second frame's node, then memory of its own
}

// A frame assembled in a waiting fetch's buffer and then dropped leaves its
// bytes there. Every frame counted after it lies at its own place all the
// same: whole where it fits, or cut to the room left, its prefix covering
// what lay there; the fetch goes on until it has its frames (a frame ready
// never makes it return empty before its deadline). Rows: a frame smaller
// than the dropped one's bytes after a frame already placed; the dropped
// frame's bytes covered by a cut frame after a placed one; and a buffer of
// one small frame whose frame is dropped while the next is larger, without
// and with a frame-ready callback (which gets that frame whole, outside the
// buffer). The frames of a batch are of one size; the dropped frame is of
// another.
TEST_F(CapTest, ThreadedFramesAfterOneDroppedInTheBufferLieAtTheirPlaces) {
    struct Put {
        uint16_t idx;
        uint32_t size;
    };
    struct Case {
        const char *name;
        bool frdy;
        uint32_t n, len;
        std::vector<Put> before; // ready before the fetch begins
        Put dropped;             // begins in the buffer, 2000 bytes of it arrive
        std::vector<Put> after;  // arrive after it, the first where it is dropped
        int result;
        std::vector<Lies> lies;
    };
    const Case cases[] = {
        {"smaller frame after a placed one",
         false,
         2,
         2 * kFs + kFs / 2,
         {{0, 1024}},
         {1, kFs},
         {{2, 1024}},
         2,
         {{0, 0, 1024}, {2, 1024, 1024}}},
        {"cut frame covers what lay there",
         false,
         2,
         2 * kFs,
         {{0, 5000}},
         {1, 3000},
         {{2, 5000}},
         2,
         {{0, 0, 5000}, {2, 5000, 2 * kFs - 5000}}},
        {"one small frame's room, the next is larger", false, 1, kFs, {}, {0, kFs}, {{1, 2 * kFs}}, 1, {{1, 0, kFs}}},
        {"the same with a frame-ready callback", true, 1, kFs, {}, {0, kFs}, {{1, 2 * kFs}}, 1, {{1, 0, kFs}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_frames.clear();
        config(c.frdy ? on_frame : nullptr, nullptr);
        ASSERT_TRUE(zelox_cap_start(dev));
        timing(5000);
        for (const Put &f : c.before) push(f.idx, f.size);
        std::vector<uint8_t> buf(c.len + 4 * kFs, 0xEE); // nothing is written past len
        zelox_frame_t out;
        memset(&out, 0, sizeof(out));
        const int waits = fake::cam().waits.load();
        int r = -5;
        std::thread fetch([&] { r = zelox_cap_get_frames(dev, c.n, buf.data(), c.len, &out); });
        wait_for_waits(waits + 1); // the fetch waits, its buffer offered for the next frame
        std::vector<uint8_t> b = fake::frame_bytes(c.dropped.idx, c.dropped.size, 0xC0DE0000u + c.dropped.idx, 1000);
        fake::cam().emit(0, b.data(), 2000);              // that frame begins in the buffer ...
        for (const Put &f : c.after) push(f.idx, f.size); // ... and is dropped where the next begins
        fetch.join();
        timing(40);
        EXPECT_EQ(r, c.result);
        for (const Lies &l : c.lies) {
            EXPECT_TRUE(fake::frame_is(&buf[l.off], l.bytes, 0xC0DE0000u + l.idx)) << "frame " << l.idx;
        }
        EXPECT_EQ(out.frame_info.frame_idx, c.lies[0].idx);
        for (uint32_t i = c.len; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
        if (c.frdy) {
            ASSERT_EQ(g_frames.size(), static_cast<size_t>(c.result));
            for (const Seen &s : g_frames) {
                EXPECT_TRUE(s.intact);
                EXPECT_FALSE(inside(s.data, buf.data(), buf.size()));
            }
        }
        std::vector<uint8_t> other(4 * kFs);
        EXPECT_EQ(zelox_cap_get_frame(dev, other.data(), static_cast<uint32_t>(other.size()), nullptr), 0)
            << "every frame was taken";
        ASSERT_TRUE(zelox_cap_stop(dev));
    }
}

// The fetch looks at the oldest ready frame, and the transport thread may
// drop it (the ready list is full) before it is taken: the place is chosen
// for the frame really taken. A frame is never copied into a place chosen
// for another: the buffer holds the fetched frame, whole or cut to its
// room, and the driver sees every frame whole.
TEST_F(CapTest, ThreadedFrameDroppedBetweenLookAndTakeIsNotCutShort) {
    timing(5);
    config(nullptr, nullptr, 2);
    ASSERT_TRUE(zelox_cap_start(dev));
    std::atomic<bool> run{true};
    std::thread cam_thread([&] {
        uint16_t i = 0;
        while (run) {
            push(i, (i & 1) ? 4096 : 256, 153600);
            i++;
        }
    });
    std::vector<uint8_t> buf(256);
    size_t wrong = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
        zelox_frame_t f;
        memset(&f, 0, sizeof(f));
        if (zelox_cap_get_frame(dev, buf.data(), 256, &f) == 1)
            wrong += !fake::frame_is(buf.data(), 256, 0xC0DE0000u + f.frame_info.frame_idx);
    }
    EXPECT_EQ(wrong, 0u);
    run = false;
    cam_thread.join();
    fake::Drv &d = fake::drv();
    std::lock_guard<std::mutex> g(d.m);
    size_t cut = 0;
    for (const auto &s : d.frames_seen) cut += s.data && s.len != s.frame_size;
    EXPECT_EQ(cut, 0u) << "of " << d.frames_seen.size();
}

// A restart (zelox_cap_start on a running capture) from another thread while
// a thread fetches one frame at a time from a camera that sends a frame only
// when a fetch asks for it, and forgets what it was asked before its
// transport start, as a replay in sync mode does. The order is forced with
// the transport's own calls:
// - "fetch meets the restart": the transport's start is held until the
//   fetch after the one the restart's stop ended either waits for the start
//   or has asked the transport for its frame (which the start then forgets);
// - "fetch asked before the restart": the fetch is held inside its request
//   to the transport while the whole restart runs.
// Either way the fetch that the stop ended answers -2 and the next one gets
// its frame; before, the next fetch waited out its whole time-out (0), or
// the held one did.
TEST_F(CapTest, ThreadedFetchAfterARestartFromAnotherThreadGetsItsFrame) {
    for (bool held_in_request : {false, true}) {
        SCOPED_TRACE(held_in_request ? "fetch asked before the restart" : "fetch meets the restart");
        timing(3000);
        config(nullptr, nullptr);
        fake::Cam &c = fake::cam();
        std::atomic<bool> running{false}, hold_request{held_in_request}, in_request{false}, release{false};
        std::atomic<int> grants{0}, returned{0}, requests{0};
        std::atomic<uint16_t> idx{0};
        c.on_stop = [&] { running = false; };
        c.on_wait = [&] {
            const bool live = running.load();
            requests++;
            if (hold_request.exchange(false)) {
                in_request = true;
                while (!release) std::this_thread::yield();
                return; // asked of the capture the restart ended
            }
            if (live && grants > 0) {
                grants--;
                push(idx++);
            }
        };
        c.on_start = [&] { running = true; };
        ASSERT_TRUE(zelox_cap_start(dev));

        std::vector<int> results;
        std::thread fetcher([&] {
            std::vector<uint8_t> buf(kFs);
            for (int i = 0; i < 100000; i++) {
                const int r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
                results.push_back(r);
                returned++;
                if (r == 1) break;
            }
        });
        if (held_in_request) {
            while (!in_request) std::this_thread::yield();
        } else {
            while (requests.load() == 0) std::this_thread::yield();
            const int asked = requests.load();
            c.on_start = [&, asked] {
                while (returned.load() == 0 || (zq_cap_test_fetches_settling() == 0 && requests.load() == asked))
                    std::this_thread::yield();
                running = true;
            };
        }
        grants = 1;
        EXPECT_TRUE(zelox_cap_start(dev));
        release = true;
        fetcher.join();
        EXPECT_EQ(results, (std::vector<int>{ZELOX_ERR_CAP_WRONG_STATE, 1}));
        EXPECT_TRUE(zelox_cap_stop(dev));
        c.on_wait = nullptr;
        c.on_start = nullptr;
        c.on_stop = nullptr;
    }
}

// Run by each fetch right after it looked at the capture.
std::function<void()> g_after_look;
void after_look() {
    if (g_after_look) g_after_look();
}

// A stop, then a start, on another thread while a thread fetches one frame
// at a time: the control thread acts while the fetch is held right after it
// looked at the capture (the engine's test hook), for a camera that sends
// a frame only for a request made after its transport start (a sync replay)
// and for one that sends by itself while it runs (paced). The rows:
// - "stopped": the fetch begins on the stopped capture, nothing happens;
// - "stopped, a whole start": a start runs to its end meanwhile;
// - "stopped, a start held": a start is held in its transport start until
//   the fetch has returned or asked the transport for a frame (which that
//   start then forgets);
// - "running, a stop and a start": the fetch began on the running capture.
// The fetch answers -2 at once every time (it never asks the transport),
// and the next fetch gets a frame of the new capture. Before, a fetch that
// began on the stopped capture fetched from the start that came after it,
// or asked the capture being started and waited out its time-out (0).
TEST_F(CapTest, ThreadedFetchMeetsAStopThenAStartOnAnotherThread) {
    enum class Row { stopped, whole_start, held_start, running };
    const std::pair<Row, const char *> rows[] = {{Row::stopped, "stopped"},
                                                 {Row::whole_start, "stopped, a whole start"},
                                                 {Row::held_start, "stopped, a start held"},
                                                 {Row::running, "running, a stop and a start"}};
    timing(3000);
    config(nullptr, nullptr);
    fake::Cam &c = fake::cam();
    for (bool paced : {false, true}) {
        for (const auto &[row, name] : rows) {
            SCOPED_TRACE(std::string(paced ? "paced: " : "sync: ") + name);
            std::atomic<bool> running{false}, feeding{true}, held{false}, go{false}, in_start{false};
            std::atomic<int> requests{0}, returned{0};
            std::atomic<uint16_t> idx{0};
            c.on_start = [&] { running = true; };
            c.on_stop = [&] { running = false; };
            c.on_wait = [&] {
                requests++;
                if (!paced && running) push(idx++);
            };
            std::thread feeder([&] {
                while (feeding) {
                    if (paced && running) push(idx++);
                    std::this_thread::yield();
                }
            });
            std::vector<uint8_t> buf(kFs);
            ASSERT_TRUE(zelox_cap_start(dev));
            ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
            if (row != Row::running) {
                ASSERT_TRUE(zelox_cap_stop(dev));
            }
            g_after_look = [&] {
                held = true;
                while (!go) std::this_thread::yield();
            };
            zq_cap_test_set_after_look(after_look);
            int first = -5;
            std::thread fetcher([&] {
                first = zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
                returned++;
            });
            while (!held) std::this_thread::yield();
            const int asked = requests.load();
            std::thread control;
            switch (row) {
            case Row::stopped: break;
            case Row::whole_start: EXPECT_TRUE(zelox_cap_start(dev)); break;
            case Row::held_start:
                c.on_start = [&] {
                    in_start = true;
                    // Bounded only so that a fetch that waits fails the row
                    // instead of holding the test.
                    for (int i = 0; i < 50000 && returned == 0 && requests == asked; i++)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    running = true;
                };
                control = std::thread([&] { EXPECT_TRUE(zelox_cap_start(dev)); });
                while (!in_start) std::this_thread::yield();
                break;
            case Row::running:
                EXPECT_TRUE(zelox_cap_stop(dev));
                EXPECT_TRUE(zelox_cap_start(dev));
                break;
            }
            go = true;
            fetcher.join();
            if (control.joinable()) control.join();
            zq_cap_test_set_after_look(nullptr);
            g_after_look = nullptr;
            c.on_start = [&] { running = true; };
            EXPECT_EQ(first, ZELOX_ERR_CAP_WRONG_STATE);
            EXPECT_EQ(requests.load(), asked) << "the fetch asked the transport for a frame";
            if (row == Row::stopped) {
                ASSERT_TRUE(zelox_cap_start(dev));
            }
            EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1);
            EXPECT_TRUE(zelox_cap_stop(dev));
            feeding = false;
            feeder.join();
            c.on_wait = nullptr;
            c.on_start = nullptr;
            c.on_stop = nullptr;
        }
    }
}

// A fetch waits for a start that another thread runs and the camera holds
// (it answers busy for a while). The fetch ends at once, while the start is
// still held, when the device closes (-2) or when its thread's fetch check
// asks it to (0, the capture goes on). Before, both waited for the start to
// end.
std::atomic<bool> g_check_stop{false};
bool check_asks_stop(void *) { return g_check_stop; }

TEST_F(CapTest, ThreadedFetchWaitingForAStartEndsOnACloseOrItsCheck) {
    timing(3000);
    config(nullptr, nullptr);
    fake::Cam &c = fake::cam();
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "a close" : "the thread's check");
        if (!dev) {
            dev = zelox_dev_open_by_uri("usb://1:2");
            ASSERT_NE(dev, nullptr);
            config(nullptr, nullptr);
        }
        g_check_stop = false;
        std::atomic<bool> in_start{false}, held_when_returned{false};
        std::atomic<int> returned{0};
        c.on_start = [&] {
            in_start = true;
            for (int i = 0; i < 50000 && returned == 0; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            held_when_returned = returned != 0;
        };
        std::thread control([&] { zelox_cap_start(dev); });
        while (!in_start) std::this_thread::yield();
        int r = -5;
        std::thread fetcher([&] {
            if (!close) zq_priv_fetch_check_set(check_asks_stop, nullptr);
            r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr);
            zq_priv_fetch_check_set(nullptr, nullptr);
            returned++;
        });
        while (zq_cap_test_fetches_settling() == 0) std::this_thread::yield();
        std::thread closer;
        if (close) {
            closer = std::thread([&] { zelox_dev_close(dev); });
        } else {
            g_check_stop = true;
        }
        fetcher.join();
        control.join();
        if (closer.joinable()) closer.join();
        c.on_start = nullptr;
        EXPECT_TRUE(held_when_returned) << "the fetch returned only after the start";
        if (close) {
            EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
            dev = nullptr;
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(zelox_cap_is_ongoing(dev));
            push(7);
            EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), 1);
        }
    }
}

// A fetch waits for a start on another thread that then fails. When a
// transfer of that start failed first and stored its error (as an unplug
// does), the fetch answers that error; otherwise -2.
TEST_F(CapTest, ThreadedFetchWaitingForAStartThatFailsAnswersItsStoredErrorElseMinus2) {
    timing(3000);
    config(nullptr, nullptr);
    fake::Cam &c = fake::cam();
    ASSERT_TRUE(zelox_cap_start(dev)); // the transport's event callback is known from here on
    ASSERT_TRUE(zelox_cap_stop(dev));
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "an error stored during the start" : "none stored");
        std::atomic<bool> in_start{false};
        c.on_start = [&] {
            in_start = true;
            while (zq_cap_test_fetches_settling() == 0) std::this_thread::yield();
            if (stored) c.emit(ZELOX_ERR_CAP_UNKNOWN);
        };
        c.fail_cap_start = true;
        std::thread control([&] { EXPECT_FALSE(zelox_cap_start(dev)); });
        while (!in_start) std::this_thread::yield();
        EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr),
                  stored ? ZELOX_ERR_CAP_UNKNOWN : ZELOX_ERR_CAP_WRONG_STATE);
        control.join();
        c.on_start = nullptr;
        c.fail_cap_start = false;
        EXPECT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
    }
}

namespace {
// What the frame-ready callback of the fetch makes another thread do while
// it runs (the thread is joined before the callback returns).
enum class Other { nothing, stop, restart, stop_start };
std::atomic<Other> g_other{Other::nothing};
std::atomic<int> g_other_ok{-5};
void act_on_other_thread(zelox_dev_t *d) {
    const Other what = g_other.exchange(Other::nothing);
    if (what == Other::nothing) return;
    std::thread t([d, what] {
        bool ok = true;
        if (what == Other::stop || what == Other::stop_start) ok = zelox_cap_stop(d) && ok;
        if (what == Other::restart || what == Other::stop_start) ok = zelox_cap_start(d) && ok;
        g_other_ok = ok ? 1 : 0;
    });
    t.join();
}
void on_frame_other(zelox_dev_t *d, zelox_frame_t *) { act_on_other_thread(d); }
} // namespace

// zelox_cap_get_frame delivers its frame in the fetch's final pass: a stop,
// a restart, or a stop and a start on another thread while its frame-ready
// callback runs overlap the end of the fetch, which answers -2. Before, the
// fetch had decided its result before that pass and answered 1 (and a
// recording got the frame).
TEST_F(CapTest, ThreadedFinalPassOverlappedByAStopOrRestartOnAnotherThread) {
    timing(3000);
    config(on_frame_other, nullptr);
    for (Other what : {Other::stop, Other::restart, Other::stop_start}) {
        SCOPED_TRACE(static_cast<int>(what));
        ASSERT_TRUE(zelox_cap_start(dev));
        push(1);
        g_other = what;
        g_other_ok = -5;
        std::vector<uint8_t> buf(kFs);
        const int r = zelox_cap_get_frame(dev, buf.data(), kFs, nullptr);
        EXPECT_EQ(g_other_ok.load(), 1);
        EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
        zelox_cap_stop(dev);
    }
}

// The driver consumed the first batch (an ambient frame): the fetch runs a
// second round. A stop then a start on another thread between the rounds
// overlaps the fetch, which answers -2. Before, the second round fetched
// from the new capture.
TEST_F(CapTest, ThreadedRoundAfterAConsumedBatchMeetsAStopThenAStart) {
    timing(3000);
    config(nullptr, nullptr);
    fake::Drv &d = fake::drv();
    ASSERT_TRUE(zelox_cap_start(dev));
    push(1);
    d.consume_batches = true;
    std::atomic<int> ok{-5};
    std::atomic<bool> done{false};
    d.on_raw_proc = [&] {
        if (done.exchange(true)) return;
        d.consume_batches = false;
        std::thread t([&] {
            ok = zelox_cap_stop(dev) && zelox_cap_start(dev);
            push(2); // a frame of the new capture
        });
        t.join();
    };
    std::vector<uint8_t> buf(kFs);
    const int r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr);
    d.on_raw_proc = nullptr;
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
}

// A driver that makes frames itself (need_data) from the running capture
// does not answer a fetch that begins on a stopped capture: -2 at once.
// Before, the driver's frames came back.
TEST_F(CapTest, DriverMadeFramesAreNotFetchedFromAStoppedCapture) {
    timing(3000);
    config(nullptr, nullptr);
    ASSERT_TRUE(zelox_cap_start(dev));
    push(1);
    std::vector<uint8_t> buf(kFs);
    ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), 1); // the size need_data asks for
    ASSERT_TRUE(zelox_cap_stop(dev));
    fake::drv().need_data_frames = 1;
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr), ZELOX_ERR_CAP_WRONG_STATE);
    fake::drv().need_data_frames = 0;
}

// A fetch begins while a stop runs on another thread, which then starts the
// capture again at once. The fetch answers -2: it began before the start,
// and the stop ended its capture. Before, it fetched from the new capture
// when the start had begun before the fetch looked again at the state the
// stop left. The order is forced with the thread's fetch check, which the
// fetch runs (frame lock released) between slices of its wait.
namespace {
std::atomic<int> g_check_calls{0};
std::atomic<bool> g_check_go{false};
bool check_holds_first(void *) {
    if (g_check_calls++ == 0) {
        while (!g_check_go) std::this_thread::yield();
    }
    return false;
}
} // namespace

TEST_F(CapTest, ThreadedFetchBegunDuringAStopFollowedAtOnceByAStart) {
    timing(3000);
    config(nullptr, nullptr);
    fake::Cam &c = fake::cam();
    ASSERT_TRUE(zelox_cap_start(dev));
    std::atomic<bool> in_stop{false}, stop_go{false}, in_start{false}, start_go{false};
    c.on_stop = [&] {
        in_stop = true;
        while (!stop_go) std::this_thread::yield();
    };
    c.on_start = [&] {
        in_start = true;
        while (!start_go) std::this_thread::yield();
    };
    std::thread control([&] {
        EXPECT_TRUE(zelox_cap_stop(dev));
        EXPECT_TRUE(zelox_cap_start(dev));
    });
    while (!in_stop) std::this_thread::yield();
    g_check_calls = 0;
    g_check_go = false;
    int r = -5;
    std::atomic<bool> returned{false};
    std::thread fetcher([&] {
        zq_priv_fetch_check_set(check_holds_first, nullptr);
        r = zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr);
        zq_priv_fetch_check_set(nullptr, nullptr);
        returned = true;
    });
    while (g_check_calls == 0) std::this_thread::yield(); // the fetch waits for the stop, in its check
    stop_go = true;
    while (!in_start) std::this_thread::yield(); // the stop ended; the start runs
    g_check_go = true;
    // The fetch returns, or waits for the start (which it did before).
    while (!returned && (zq_cap_test_fetches_settling() == 0 || g_check_calls < 2)) std::this_thread::yield();
    start_go = true;
    control.join();
    push(3);
    fetcher.join();
    c.on_stop = nullptr;
    c.on_start = nullptr;
    EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
}
