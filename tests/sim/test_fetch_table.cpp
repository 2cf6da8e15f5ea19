// Fetches on EPC and IMX cameras whose drivers consume ambient frames: the
// answer, the buffer and the frame record on the paths a consumed frame
// takes (the fetch going on within its deadline, a close that meets it, a
// frame the driver is not offered), a fetch whose consumed frames keep
// coming past its deadline, the frames the EPC driver makes itself, a batch
// across a change of frame format, and recordings whose first frame the
// driver consumed.
#include "close_orders.h"
#include "sim_test_util.h"
#include "zsim_persona.h"

#include <gtest/gtest.h>

#include "common/zq_ids.h"
#include "core/zq_rec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBuf = 4u << 20; // holds a frame of either family

using Bytes = std::vector<uint8_t>;

class FetchTable : public ::testing::TestWithParam<zsim::Family> {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    zsim::PersonaOptions po;
    zelox_dev_t *dev = nullptr;
    std::string dir;

    void SetUp() override {
        const zq_core_timing_t ft = simtest::patient_fetch_timing();
        zq_core_test_set_timing(&ft);
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        char t[] = "/tmp/zq_fetchtab_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        zelox_path_set((dir + "/").c_str());
        po = zsim::family_options(GetParam());
    }
    void TearDown() override {
        if (dev) zelox_dev_close(dev);
        if (persona) {
            persona->on_frame_made(nullptr);
            persona->on_ambient_made(nullptr);
        }
        zelox_uninit();
        zelox_path_set("");
        zq_core_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void plug(double fps) {
        cam = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(cam->camera(), po);
        persona->on_frame_made([this](const zscene::RawFrame &f) { note_made(f); });
        persona->on_ambient_made([this](const zscene::RawFrame &f) { note_made(f); });
        auto o = cam->camera().stream_options();
        o.fps = fps;
        cam->camera().set_stream_options(o);
        dev = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(dev, nullptr);
    }
    void configure(zelox_dev_t *d, const char *record_to = nullptr) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 10;
        if (record_to) {
            c.fname_replay = const_cast<char *>(record_to);
            c.en_save_replay = 1;
        }
        ASSERT_TRUE(zelox_cap_config_set(d, &c));
    }
    static uint32_t frame_format(zelox_dev_t *d) { return simtest::get_param_u32(d, PARAM_FRAME_FORMAT); }
    void wait_ready(uint32_t n) {
        for (int i = 0; i < 6000 && simtest::stream_state(dev).rdy_in_buf < n; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(simtest::stream_state(dev).rdy_in_buf, n);
    }
    // Fetches whose deadline is meant to pass: a fraction of a second.
    static void quick_fetches() {
        zq_core_timing_t t = *zq_core_timing();
        t.fetch_per_frame_ms = 10;
        t.fetch_base_ms = 150;
        zq_core_test_set_timing(&t);
    }

    // Every frame the camera made (ambient ones with format 11), each once.
    std::mutex made_mu;
    std::map<uint64_t, zscene::RawFrame> made;
    void note_made(const zscene::RawFrame &f) {
        std::lock_guard<std::mutex> g(made_mu);
        made.emplace(simtest::hash_bytes(f.data.data(), f.data.size()), f);
    }
    // Whether len bytes at b begin a frame of `format` that the camera made
    // (of `size` bytes, when given).
    bool made_prefix(const uint8_t *b, uint32_t len, uint32_t format, uint32_t size = 0) {
        std::lock_guard<std::mutex> g(made_mu);
        for (const auto &kv : made) {
            const zscene::RawFrame &f = kv.second;
            if (f.format == format && f.data.size() >= len && (!size || f.data.size() == size) &&
                memcmp(f.data.data(), b, len) == 0)
                return true;
        }
        return false;
    }
    // Whether the camera made a frame of `format` and `size` bytes with this hash.
    bool made_whole(uint64_t hash, uint32_t format, uint32_t size) {
        std::lock_guard<std::mutex> g(made_mu);
        const auto it = made.find(hash);
        return it != made.end() && it->second.format == format && it->second.data.size() == size;
    }
};

// What a frame-ready callback saw of a frame.
struct Seen {
    zelox_frame_info_t info;
    const uint8_t *data;
    uint64_t hash; // of frame_size bytes at data
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
void on_seen(zelox_dev_t *, zelox_frame_t *fr) {
    std::lock_guard<std::mutex> g(g_seen_mu);
    const uint8_t *d = static_cast<const uint8_t *>(fr->frame_data);
    g_seen.push_back({fr->frame_info, d, d ? simtest::hash_bytes(d, fr->frame_info.frame_size) : 0});
}
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(g_seen_mu);
    return g_seen;
}
void seen_clear() {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_seen.clear();
}

// A record that describes a delivered frame of the camera's format, which
// lies whole at the start of buf.
void expect_delivered(const zelox_frame_t &fr, uint32_t fmt) {
    EXPECT_EQ(fr.frame_info.frame_format, fmt);
    EXPECT_NE(fr.frame_info.frame_format & 0xFFu, static_cast<uint32_t>(FRAME_FMT_GRAY));
    EXPECT_GT(fr.frame_info.frame_size, 0u);
    EXPECT_GT(fr.frame_info.width, 0u);
}

// A camera that sends twenty ambient frames after each start (at 100 fps):
// the fetch consumes them within its own deadline and answers the frame
// that follows; before, it gave up after 16 of them.
TEST_P(FetchTable, AmbientFramesAfterAStartDelayTheFetchWithinItsDeadline) {
    po.ambient_first = 20;
    plug(100);
    const uint32_t fmt = frame_format(dev);
    configure(dev);
    Bytes buf(kBuf);
    zelox_frame_t fr;
    memset(&fr, 0xA5, sizeof fr);
    EXPECT_TRUE(zelox_cap_snapshot(dev, buf.data(), kBuf, &fr));
    expect_delivered(fr, fmt);
    EXPECT_FALSE(cam->camera().capturing());
    ASSERT_TRUE(zelox_cap_start(dev));
    memset(&fr, 0xA5, sizeof fr);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr), 1);
    expect_delivered(fr, fmt);
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// zelox_cap_get_frame whose one ready frame the driver consumes answers 0
// and leaves its record as it was; the frame after it is answered.
TEST_P(FetchTable, GetFrameOfAConsumedFrameLeavesItsRecord) {
    po.ambient_first = 1;
    plug(0.5); // the second frame comes two seconds after the first
    const uint32_t fmt = frame_format(dev);
    configure(dev);
    ASSERT_TRUE(zelox_cap_start(dev));
    wait_ready(1);
    Bytes buf(kBuf);
    zelox_frame_t fr;
    memset(&fr, 0xA5, sizeof fr);
    const zelox_frame_t poisoned = fr;
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kBuf, &fr), 0);
    EXPECT_EQ(memcmp(&fr, &poisoned, sizeof fr), 0);
    wait_ready(1);
    EXPECT_EQ(zelox_cap_get_frame(dev, buf.data(), kBuf, &fr), 1);
    expect_delivered(fr, fmt);
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// A close on another thread that meets a fetch once it has taken an
// ambient frame: the driver still consumes it, and it is no frame of the
// fetch (zelox_cap_get_frame 0, its record as it was; zelox_cap_get_frames
// -2, its record zeroed). The camera does not stream once the close returned.
TEST_P(FetchTable, ThreadedCloseMeetsAConsumedFrame) {
    po.ambient_first = 1000000; // every frame ambient
    for (const bool one : {true, false}) {
        SCOPED_TRACE(one ? "zelox_cap_get_frame" : "zelox_cap_get_frames");
        if (!cam) {
            plug(200);
        } else {
            dev = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(dev, nullptr);
        }
        configure(dev);
        ASSERT_TRUE(zelox_cap_start(dev));
        Bytes buf(kBuf);
        zelox_frame_t fr, poisoned;
        memset(&poisoned, 0xA5, sizeof poisoned);
        const int r = zqfix::close_after_delivery(dev, [&] {
            fr = poisoned;
            return one ? zelox_cap_get_frame(dev, buf.data(), kBuf, &fr)
                       : zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr);
        });
        dev = nullptr;
        if (one) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(memcmp(&fr, &poisoned, sizeof fr), 0);
        } else {
            EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
            EXPECT_EQ(fr.frame_info.frame_size, 0u);
            EXPECT_EQ(fr.frame_info.frame_format, 0u);
        }
        EXPECT_FALSE(cam->camera().capturing()) << "the camera streams after the close returned";
    }
}

// A recording whose first fetched frame is an ambient frame the driver
// consumed: the replayed device reports the camera's frame format from its
// open (before, the ambient frame's), and replays the frames delivered live,
// byte for byte (the ambient frames recorded between them are consumed
// again). Rows: the frames written as they come; the copy of the consumed
// frame kept until the first delivered one failing (it is left out); and a
// new file named (zelox_cap_config_set() in the frame-ready callback)
// between the fetch's recording of the consumed frame and of the delivered
// one: the new file begins with the delivered frame.
std::string g_new_file;
zelox_dev_t *g_cb_dev = nullptr;
std::atomic<bool> g_switched{false};
void switch_file(zelox_dev_t *, zelox_frame_t *) {
    if (g_switched.exchange(true)) return;
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 10;
    c.fname_replay = const_cast<char *>(g_new_file.c_str());
    c.en_save_replay = 1;
    c.on_frame_ready = switch_file;
    EXPECT_TRUE(zelox_cap_config_set(g_cb_dev, &c));
}

TEST_P(FetchTable, RecordingWhoseFirstBatchIsConsumedReplaysTheCameraFormat) {
    po.ambient_first = 1;
    po.ambient_every = 2; // then every second frame
    struct Row {
        const char *name;
        bool copy_fails, new_file;
    };
    const Row rows[] = {{"written as the frames come", false, false},
                        {"the consumed frame's copy fails", true, false},
                        {"a new file named between the fetch's recording steps", false, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!cam) {
            plug(100);
        } else if (!dev) {
            dev = zelox_dev_open_by_uri("usb://1:3");
            ASSERT_NE(dev, nullptr);
        }
        const uint32_t fmt = frame_format(dev);
        const std::string path = dir + "/first_consumed.oni";
        g_new_file = dir + "/switched.oni";
        g_cb_dev = dev;
        g_switched = false;
        configure(dev, path.c_str());
        if (row.new_file) zelox_cap_set_callback_on_frame_ready(dev, switch_file);
        zqrec::zq_rec_test_fail_copies(row.copy_fails ? 1 : 0);
        ASSERT_TRUE(zelox_cap_start(dev));
        std::vector<Bytes> live;
        std::vector<zelox_frame_info_t> live_info;
        Bytes buf(kBuf);
        for (int k = 0; k < 40 && live.size() < 5; k++) {
            zelox_frame_t fr;
            if (zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr) != 1) continue;
            expect_delivered(fr, fmt);
            live.emplace_back(buf.begin(), buf.begin() + fr.frame_info.frame_size);
            live_info.push_back(fr.frame_info);
        }
        zqrec::zq_rec_test_fail_copies(0);
        ASSERT_EQ(live.size(), 5u);
        EXPECT_EQ(g_switched.load(), row.new_file);
        EXPECT_TRUE(zelox_cap_stop(dev));
        zelox_dev_close(dev);
        dev = nullptr;

        zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + (row.new_file ? g_new_file : path)).c_str());
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(frame_format(rep), fmt);
        ASSERT_TRUE(simtest::set_param_u32(rep, PARAM_FRAME_RATE, 0)); // one frame per fetch
        configure(rep);
        ASSERT_TRUE(zelox_cap_start(rep));
        EXPECT_EQ(frame_format(rep), fmt);
        for (size_t i = 0; i < live.size(); i++) {
            zelox_frame_t fr;
            ASSERT_EQ(zelox_cap_get_frames(rep, 1, buf.data(), kBuf, &fr), 1) << i;
            EXPECT_EQ(fr.frame_info.frame_format, live_info[i].frame_format) << i;
            ASSERT_EQ(fr.frame_info.frame_size, live[i].size()) << i;
            EXPECT_EQ(memcmp(buf.data(), live[i].data(), live[i].size()), 0) << i;
        }
        EXPECT_TRUE(zelox_cap_stop(rep));
        zelox_dev_close(rep);
    }
}

// A camera that sends only ambient frames, fetches of two and three frames.
// A frame the driver is not offered is delivered, ambient or not: without a
// buffer, or cut where a buffer of half a frame ends, and no frame-ready
// callback, the fetch answers its count and the record describes an
// ambient frame (whose first bytes fill buf). With a callback each frame
// lies whole in the scratch buffer and is offered: the driver consumes
// every one, the callback never runs, and the fetch answers 0 past its
// deadline, its record zeroed.
TEST_P(FetchTable, FramesNotOfferedAreDeliveredForEveryCount) {
    po.ambient_first = 1000000; // every frame ambient
    plug(200);
    seen_clear();
    for (const bool frdy : {false, true}) {
        // The fetches that answer 0 wait out their deadline: a short one.
        if (frdy) quick_fetches();
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        c.on_frame_ready = frdy ? on_seen : nullptr;
        ASSERT_TRUE(zelox_cap_config_set(dev, &c));
        ASSERT_TRUE(zelox_cap_start(dev));
        uint32_t amb = 0; // an ambient frame's size
        {
            zelox_frame_t fr;
            zelox_cap_set_callback_on_frame_ready(dev, nullptr);
            wait_ready(1);
            ASSERT_EQ(zelox_cap_get_frames(dev, 1, nullptr, 0, &fr), 1);
            zelox_cap_set_callback_on_frame_ready(dev, c.on_frame_ready);
            ASSERT_EQ(fr.frame_info.frame_format & 0xFFu, static_cast<uint32_t>(FRAME_FMT_GRAY));
            amb = fr.frame_info.frame_size;
        }
        for (const uint32_t n : {2u, 3u}) {
            for (const bool null_buf : {true, false}) {
                SCOPED_TRACE(std::string(frdy ? "with" : "without") + " a callback, n " + std::to_string(n) +
                             (null_buf ? ", buf NULL" : ", buf of half a frame"));
                Bytes buf(kBuf, 0x5C);
                const uint32_t len = null_buf ? 0 : amb / 2;
                zelox_frame_t fr;
                memset(&fr, 0xA5, sizeof fr);
                const int r = zelox_cap_get_frames(dev, n, null_buf ? nullptr : buf.data(), len, &fr);
                if (frdy) {
                    EXPECT_EQ(r, 0);
                    EXPECT_EQ(fr.frame_info.frame_size, 0u);
                    EXPECT_EQ(fr.frame_info.frame_format, 0u);
                } else {
                    EXPECT_EQ(r, static_cast<int>(n));
                    EXPECT_EQ(fr.frame_info.frame_format & 0xFFu, static_cast<uint32_t>(FRAME_FMT_GRAY));
                    EXPECT_EQ(fr.frame_info.frame_size, amb);
                    if (!null_buf) {
                        EXPECT_TRUE(made_prefix(buf.data(), len, fr.frame_info.frame_format));
                    }
                }
                EXPECT_TRUE(std::all_of(buf.begin() + len, buf.end(), [](uint8_t b) { return b == 0x5C; }));
            }
        }
        EXPECT_TRUE(seen().empty()) << "the callback got a frame the driver consumed";
        EXPECT_TRUE(zelox_cap_stop(dev));
    }
}

// A fetch whose frames the driver all consumes while they keep coming, its
// thread's fetch check slow (three frame periods a call, as a slow pass
// would be): the fetch answers 0 soon after its deadline, for every n. The
// bound is generous (this measures no speed: it tells a bounded answer from
// a fetch that runs on as long as frames come); the check ends the fetch
// once the bound is well past.
std::atomic<int> g_check_ms{0};
std::atomic<int64_t> g_give_up_at{0};
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_P(FetchTable, ConsumedFramesComingOnEndAFetchSoonAfterItsDeadline) {
    po.ambient_first = 1000000; // every frame ambient
    const double fps = GetParam() == zsim::Family::Epc ? 250 : 100;
    plug(fps);
    quick_fetches();
    configure(dev);
    ASSERT_TRUE(zelox_cap_start(dev));
    wait_ready(2);
    constexpr int64_t kBound = 3000; // ms past the deadline
    g_check_ms = static_cast<int>(3000 / fps);
    zq_priv_fetch_check_set(
        [](void *) {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_check_ms.load()));
            return now_ms() > g_give_up_at.load();
        },
        nullptr);
    Bytes buf(kBuf);
    for (const uint32_t n : {1u, 2u, 3u}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const int64_t deadline = zq_cap_fetch_timeout_ms(n, 30, 0); // the persona's frame rate
        const int64_t t0 = now_ms();
        g_give_up_at = t0 + deadline + 2 * kBound;
        zelox_frame_t fr;
        memset(&fr, 0xA5, sizeof fr);
        EXPECT_EQ(zelox_cap_get_frames(dev, n, buf.data(), kBuf, &fr), 0);
        const int64_t took = now_ms() - t0;
        EXPECT_LT(took, deadline + kBound) << "deadline " << deadline << " ms";
        EXPECT_EQ(fr.frame_info.frame_size, 0u);
    }
    zq_priv_fetch_check_set(nullptr, nullptr);
    EXPECT_TRUE(zelox_cap_is_ongoing(dev));
    EXPECT_TRUE(zelox_cap_stop(dev));
}

// Frames the EPC driver makes itself (model ZQE62 at 30 fps: from the third
// answer on, three of every four) are delivered as the camera's are: each
// answer's record describes its frame (a frame the driver made repeats the
// frame index of the camera frame it came from), the frame-ready callback
// gets every frame answered, in buf, and the recording holds every frame
// answered (its replay gives them back byte for byte and makes none; that of
// a recording of the version before, the camera's frames only, makes them
// as live did). A
// stop on another thread between the fetch's look at the capture and the
// driver's frame gives -2 with that frame delivered: buf holds it, the
// record describes it, the callback got it; so does a close in the
// callback of the driver's frame.
zelox_dev_t *g_stop_dev = nullptr;

// Copies a recording with its version ("ZQ_REP_VER", a double after its
// name) set to 1.0, as recordings were written before they held the frames
// the driver made.
bool copy_as_version_1_0(const std::string &from, const std::string &to) {
    FILE *f = fopen(from.c_str(), "rb");
    if (!f) return false;
    std::vector<char> b;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    fclose(f);
    const std::string key = "ZQ_REP_VER";
    auto at = std::search(b.begin(), b.end(), key.begin(), key.end());
    if (at == b.end()) return false;
    const double now = 1.1, before = 1.0;
    char want[8];
    memcpy(want, &now, 8);
    auto v = std::search(at, std::min(b.end(), at + 256), want, want + 8);
    if (v == std::min(b.end(), at + 256)) return false;
    memcpy(&*v, &before, 8);
    f = fopen(to.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

TEST_P(FetchTable, DriverMadeFramesAreDeliveredAsTheCamerasAre) {
    if (GetParam() != zsim::Family::Epc) GTEST_SKIP() << "only the EPC driver makes frames";
    po.model = ZQ_MODEL_ROW3;
    plug(30);
    const uint32_t fmt = frame_format(dev);
    const uint32_t fs = static_cast<uint32_t>(persona->current().frame.data.size());
    const std::string path = dir + "/made.oni";
    configure(dev, path.c_str());
    zelox_cap_set_callback_on_frame_ready(dev, on_seen);
    seen_clear();
    ASSERT_TRUE(zelox_cap_start(dev));
    Bytes buf(kBuf);
    std::vector<Bytes> live;
    int repeats = 0;
    uint16_t last_idx = 0;
    for (int i = 0; i < 24; i++) {
        SCOPED_TRACE("answer " + std::to_string(i));
        zelox_frame_t fr;
        memset(&fr, 0xA5, sizeof fr);
        const size_t before = seen().size();
        ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr), 1);
        expect_delivered(fr, fmt);
        ASSERT_EQ(fr.frame_info.frame_size, fs);
        EXPECT_TRUE(made_prefix(buf.data(), fs, fmt, fs)) << "no frame of the camera's";
        const std::vector<Seen> s = seen();
        ASSERT_EQ(s.size(), before + 1) << "frame-ready calls";
        EXPECT_EQ(s.back().data, buf.data());
        EXPECT_EQ(memcmp(&s.back().info, &fr.frame_info, sizeof fr.frame_info), 0);
        EXPECT_EQ(s.back().hash, simtest::hash_bytes(buf.data(), fs));
        if (i > 0 && fr.frame_info.frame_idx == last_idx) repeats++;
        last_idx = fr.frame_info.frame_idx;
        live.emplace_back(buf.begin(), buf.begin() + fs);
    }
    EXPECT_GE(repeats, 12) << "frames the driver made";
    EXPECT_TRUE(zelox_cap_stop(dev));
    zelox_dev_close(dev);
    dev = nullptr;

    zelox_dev_t *rep = zelox_dev_open_by_uri(("file://" + path).c_str());
    ASSERT_NE(rep, nullptr);
    ASSERT_TRUE(simtest::set_param_u32(rep, PARAM_FRAME_RATE, 0)); // one frame per fetch
    configure(rep);
    ASSERT_TRUE(zelox_cap_start(rep));
    for (size_t i = 0; i < live.size(); i++) {
        zelox_frame_t fr;
        ASSERT_EQ(zelox_cap_get_frames(rep, 1, buf.data(), kBuf, &fr), 1) << i;
        ASSERT_EQ(fr.frame_info.frame_size, fs) << i;
        EXPECT_EQ(memcmp(buf.data(), live[i].data(), fs), 0) << i;
    }
    EXPECT_EQ(zelox_cap_get_frames(rep, 1, buf.data(), kBuf, nullptr), 0) << "the recording goes on";
    EXPECT_TRUE(zelox_cap_stop(rep));
    zelox_dev_close(rep);

    // Paced at the recorded 30 fps to its end, the replay gives no more
    // frames than the recording holds. The same file marked with the version
    // before (whose recordings held the camera's frames only) has its driver
    // make frames again, as it did live: more frames than the file holds.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "version 1.0" : "version 1.1");
        std::string p = path;
        if (earlier) {
            p = dir + "/made_1_0.oni";
            ASSERT_TRUE(copy_as_version_1_0(path, p));
        }
        rep = zelox_dev_open_by_uri(("file://" + p).c_str());
        ASSERT_NE(rep, nullptr);
        configure(rep);
        ASSERT_TRUE(zelox_cap_start(rep));
        size_t answered = 0;
        while (answered < 8 * live.size() && zelox_cap_get_frames(rep, 1, buf.data(), kBuf, nullptr) == 1) answered++;
        EXPECT_FALSE(zelox_cap_is_ongoing(rep)) << "the recording's end";
        if (earlier) {
            EXPECT_GT(answered, live.size()) << "no frame the driver made";
        } else {
            EXPECT_LE(answered, live.size()) << "frames the driver made";
            EXPECT_GT(answered, 0u);
        }
        zelox_cap_stop(rep);
        zelox_dev_close(rep);
    }

    // A fresh driver: its first two answers are camera frames, its third one
    // it makes.
    dev = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(dev, nullptr);
    configure(dev);
    zelox_cap_set_callback_on_frame_ready(dev, on_seen);
    ASSERT_TRUE(zelox_cap_start(dev));
    zelox_frame_t fr;
    for (int i = 0; i < 2; i++) ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr), 1);
    const uint16_t camera_idx = fr.frame_info.frame_idx;
    seen_clear();
    g_stop_dev = dev;
    zq_cap_test_set_after_look([] { std::thread([] { EXPECT_TRUE(zelox_cap_stop(g_stop_dev)); }).join(); });
    memset(&fr, 0xA5, sizeof fr);
    memset(buf.data(), 0x5C, fs);
    const int r = zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr);
    zq_cap_test_set_after_look(nullptr);
    EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
    expect_delivered(fr, fmt);
    EXPECT_EQ(fr.frame_info.frame_idx, camera_idx) << "not the driver's frame";
    EXPECT_TRUE(made_prefix(buf.data(), fs, fmt, fs));
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(memcmp(&s[0].info, &fr.frame_info, sizeof fr.frame_info), 0);
    EXPECT_FALSE(cam->camera().capturing());

    // A frame-ready callback that closes the device on the driver's frame:
    // -2, the frame delivered and described, as for a camera frame.
    zelox_dev_close(dev);
    dev = zelox_dev_open_by_uri("usb://1:3");
    ASSERT_NE(dev, nullptr);
    configure(dev);
    ASSERT_TRUE(zelox_cap_start(dev));
    for (int i = 0; i < 2; i++) ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr), 1);
    const uint16_t second_idx = fr.frame_info.frame_idx;
    g_stop_dev = dev;
    zelox_cap_set_callback_on_frame_ready(dev, [](zelox_dev_t *, zelox_frame_t *) { zelox_dev_close(g_stop_dev); });
    memset(&fr, 0xA5, sizeof fr);
    EXPECT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), kBuf, &fr), ZELOX_ERR_CAP_WRONG_STATE);
    dev = nullptr;
    expect_delivered(fr, fmt);
    EXPECT_EQ(fr.frame_info.frame_idx, second_idx) << "not the driver's frame";
    EXPECT_FALSE(cam->camera().capturing());
}

// PARAM_FRAME_FORMAT set from 2 to 1 while the capture runs, then fetches
// of more frames than the cache holds: the batch that meets the first frame
// of format 1 ends
// before it (its answer below the count), and every frame in buf is the
// record's frame_size bytes of the record's format, a frame the camera
// made. Rows: a buffer with room for that frame, and a frame-ready
// callback (the driver is offered the frame and keeps it; the next fetch
// delivers it first; every frame the callback gets is whole and the
// camera's); and a buffer of one frame and a little more, without a
// callback (the frame is not offered and stays ready).
std::atomic<zsim::Persona *> g_held{nullptr};
TEST_P(FetchTable, ABatchEndsAtAChangeOfFrameFormat) {
    if (GetParam() != zsim::Family::Epc) GTEST_SKIP() << "EPC formats 2 and 1";
    plug(50);
    const uint32_t fs2 = static_cast<uint32_t>(persona->current().frame.data.size());
    constexpr uint32_t kN = 12; // the cache holds 10: fewer frames of format 2 wait

    Bytes buf(kN * fs2);
    for (const bool roomy : {true, false}) {
        SCOPED_TRACE(roomy ? "room for the frame of format 1, a callback" : "no room, no callback");
        ASSERT_TRUE(simtest::set_param_u32(dev, PARAM_FRAME_FORMAT, 2));
        configure(dev);
        zelox_cap_set_callback_on_frame_ready(dev, roomy ? on_seen : nullptr);
        seen_clear();
        ASSERT_TRUE(zelox_cap_start(dev));
        // The camera sends frames of format 2, and one waits.
        zelox_frame_t first;
        memset(&first, 0, sizeof first);
        for (int k = 0; k < 50 && first.frame_info.frame_format != 2; k++) {
            ASSERT_EQ(zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &first), 1);
        }
        ASSERT_EQ(first.frame_info.frame_format, 2u);
        wait_ready(1);
        // No frame of format 1 comes before the first fetch has looked at
        // the capture: the frames of format 2 still wait then, however long
        // the parameter set takes.
        persona->hold(true);
        ASSERT_TRUE(simtest::set_param_u32(dev, PARAM_FRAME_FORMAT, 1));
        g_held = persona.get();
        zq_cap_test_set_after_look([] {
            if (zsim::Persona *h = g_held.exchange(nullptr)) h->hold(false);
        });
        const uint32_t len = roomy ? kN * fs2 : fs2 + 1000;
        std::vector<std::pair<int, uint32_t>> answers; // answer, format
        for (int k = 0; k < 20 && (answers.empty() || answers.back().second != 1); k++) {
            zelox_frame_t fr;
            const int r = zelox_cap_get_frames(dev, kN, buf.data(), len, &fr);
            zq_cap_test_set_after_look(nullptr);
            ASSERT_GT(r, 0);
            const zelox_frame_info_t &fi = fr.frame_info;
            for (int i = 0; i < r; i++) {
                const uint64_t off = static_cast<uint64_t>(i) * fi.frame_size;
                if (off >= len) break;
                const uint32_t l = static_cast<uint32_t>(std::min<uint64_t>(fi.frame_size, len - off));
                EXPECT_TRUE(made_prefix(buf.data() + off, l, fi.frame_format, fi.frame_size))
                    << "fetch " << k << ", frame " << i << " is no frame of format " << fi.frame_format << " and "
                    << fi.frame_size << " bytes";
            }
            answers.emplace_back(r, fi.frame_format);
        }
        ASSERT_GE(answers.size(), 2u);
        EXPECT_EQ(answers.back().second, 1u);
        EXPECT_EQ(answers[0].second, 2u);
        const auto change = std::find_if(answers.begin(), answers.end(), [](auto &a) { return a.second == 1; });
        ASSERT_NE(change, answers.begin());
        EXPECT_LT((change - 1)->first, static_cast<int>(kN)) << "the batch that met the change did not end there";
        for (const Seen &s : seen()) {
            EXPECT_TRUE(made_whole(s.hash, s.info.frame_format, s.info.frame_size))
                << "a frame-ready call of no frame the camera made";
        }
        if (roomy) {
            EXPECT_GE(seen().size(), answers.size());
        }
        EXPECT_TRUE(zelox_cap_stop(dev));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FetchTable, ::testing::Values(zsim::Family::Epc, zsim::Family::Imx),
                         [](const ::testing::TestParamInfo<zsim::Family> &i) {
                             return std::string(i.param == zsim::Family::Epc ? "Epc" : "Imx");
                         });

} // namespace
