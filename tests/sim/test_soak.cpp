// A randomised fault run through the simulated camera, as an application
// would meet it: transfers cut across segments or aligned with them, with and
// without payload checksums, several frames per segment; transfers that time
// out, stall or fail part-way, corrupt headers and payloads, noise, jumps of
// the segment counter and the frame index; callbacks that stop, restart or
// close; fetches of one or several frames into a buffer, without one, and
// polls. Every frame that comes out, into the buffer or to the frame-ready
// callback, is checked byte for byte: the camera writes the frame's number
// into its first four bytes and a pattern of that number into the rest.
// Frames of one capture come in order and once; frames missing between two
// delivered ones are covered by the assembler's discard and overflow counts
// and the faults that can hide a frame whole; nothing hangs.
//
// Under CTest the run lasts a few seconds; ZELOX_SOAK_SECONDS sets a longer
// one (and ZELOX_SOAK_SEED another sequence).
#include "zsim.h"

#include "common/zq_ids.h"
#include "usb_ll.h"
#include "zelox.h"
#include "zq_priv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kW = 32, kH = 8, kFs = kW * kH * 2 * 4; // 2048 bytes
constexpr uint32_t kWire = 36 + kFs;

double env_num(const char *name, double dflt) {
    const char *v = getenv(name);
    return v && *v ? atof(v) : dflt;
}

// The frame number a delivered frame carries, or -1 when any byte differs
// from what the camera sent for that number.
int64_t frame_number(const uint8_t *p, uint32_t size) {
    if (!p || size != kFs) return -1;
    const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    for (uint32_t i = 4; i < size; i++) {
        if (p[i] != zsim::Camera::pattern_byte(n, i)) return -1;
    }
    return n;
}

// What the callbacks do, decided by the soak and read on the fetching thread.
enum class Act { kNone, kStop, kRestart, kClose };

struct Soak {
    std::mutex m;
    std::mt19937 rng;
    zelox_dev_t *dev = nullptr;
    zsim::Camera *cam = nullptr;
    // The current capture: frames seen in it (frame number -> times).
    uint32_t session = 0;
    std::map<uint32_t, int> seen;
    int64_t last = -1;
    uint64_t frames = 0, corrupt = 0, disorder = 0, twice = 0;
    uint64_t discards_reported = 0, errors_reported = 0;
    uint64_t stops_in_cb = 0, restarts_in_cb = 0, closes_in_cb = 0, fatal = 0;
    std::vector<std::string> failures;
    // Probabilities (per callback) of the actions, per mille.
    int p_stop = 0, p_restart = 0, p_close = 0, p_err_false = 0, p_err_close = 0;
    bool closed = false;

    bool roll(int per_mille) { return int(rng() % 1000) < per_mille; }

    void note(const uint8_t *p, uint32_t size, const char *where) {
        const int64_t n = frame_number(p, size);
        std::lock_guard<std::mutex> g(m);
        frames++;
        if (n < 0) {
            corrupt++;
            if (failures.size() < 10) failures.push_back(std::string("corrupt frame delivered ") + where);
            return;
        }
        if (++seen[uint32_t(n)] > 1) twice++;
        if (n <= last && seen[uint32_t(n)] == 1) disorder++;
        last = std::max(last, n);
    }
    void new_session() {
        std::lock_guard<std::mutex> g(m);
        session++;
        seen.clear();
        last = -1;
        discards_reported = 0;
    }
};

Soak *g_soak = nullptr;

void on_frame(zelox_dev_t *dev, zelox_frame_t *f) {
    Soak &s = *g_soak;
    s.note(static_cast<const uint8_t *>(f->frame_data), f->frame_info.frame_size, "to the callback");
    Act a = Act::kNone;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.roll(s.p_close)) {
            a = Act::kClose;
        } else if (s.roll(s.p_restart)) {
            a = Act::kRestart;
        } else if (s.roll(s.p_stop)) {
            a = Act::kStop;
        }
    }
    switch (a) {
    case Act::kStop:
        s.stops_in_cb++;
        zelox_cap_stop(dev);
        break;
    case Act::kRestart:
        s.restarts_in_cb++;
        zelox_cap_stop(dev);
        s.new_session();
        zelox_cap_start(dev);
        break;
    case Act::kClose:
        s.closes_in_cb++;
        s.closed = true;
        zelox_dev_close(dev);
        break;
    default: break;
    }
}

bool on_err(zelox_dev_t *dev, int code, void *arg) {
    Soak &s = *g_soak;
    bool keep = true, close = false;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.errors_reported++;
        if (code == ZELOX_ERR_CAP_FRAME_DISCARD) s.discards_reported = reinterpret_cast<uintptr_t>(arg);
        keep = !s.roll(s.p_err_false);
        close = s.roll(s.p_err_close);
    }
    if (close) {
        s.closes_in_cb++;
        s.closed = true;
        zelox_dev_close(dev);
    }
    return keep;
}

// The faults one capture met, and how many frames each may hide whole (its
// header gone, so the assembler never learns of the frame).
struct Faults {
    uint32_t hide = 0;
    uint32_t injected = 0;
};

class SimSoak : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *sim = nullptr;
    Soak soak;

    void SetUp() override {
        g_soak = &soak;
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        usb_ll_timing_t t = usb_ll_timing_default();
        t.bulk_timeout_ms = 150; // a hung transfer ends soon
        usb_ll_test_set_timing(&t);
        zq_core_timing_t ct = *zq_core_timing();
        ct.fetch_base_ms = 400; // a fetch that finds nothing gives up soon
        zq_core_test_set_timing(&ct);
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
        sim = &bed.add(c);
        soak.cam = &sim->camera();
        sim->camera().set_frame_source([](uint32_t n, zsim::Frame &f) {
            f.format = 2;
            f.width = kW;
            f.height = kH;
            f.data.resize(kFs);
            for (uint32_t i = 0; i < kFs; i++) f.data[i] = zsim::Camera::pattern_byte(n, i);
            for (int b = 0; b < 4; b++) f.data[size_t(b)] = uint8_t(n >> (8 * b));
            return true;
        });
    }
    void TearDown() override {
        if (soak.dev) zelox_dev_close(soak.dev);
        zelox_uninit();
        usb_ll_test_set_timing(nullptr);
        zq_core_test_set_timing(nullptr);
        g_soak = nullptr;
    }

    // Opens the camera (again, after a callback closed it); as an
    // application would, it tries a few times.
    bool open() {
        soak.closed = false;
        for (int i = 0; i < 5 && !soak.dev; i++) {
            soak.dev = zelox_dev_open_by_uri("usb://1:3");
            if (!soak.dev) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return soak.dev != nullptr;
    }

    // One fault, chosen at random, for the transfers and segments to come.
    void inject(Faults &fl) {
        std::mt19937 &r = soak.rng;
        auto f = soak.cam->faults();
        fl.injected++;
        const uint32_t partial = 1 + r() % (2 * kWire + 40);
        switch (r() % 9) {
        case 0:
            f->bulk_timeout = 1;
            f->bulk_partial = partial;
            break;
        case 1:
            f->bulk_stall = 1;
            f->bulk_partial = partial;
            break;
        case 2:
            // A transfer lost part-way: the capture ends with -10. Its bytes
            // may carry the headers of every frame they touch.
            f->bulk_error = 1;
            f->bulk_partial = partial;
            fl.hide += 4 * (partial / kWire + 2);
            break;
        case 3:
            f->corrupt_header = 1;
            fl.hide += 4; // a segment carries at most four frames here
            break;
        case 4: f->corrupt_payload = 1; break;
        case 5: f->noise_bytes = 1 + r() % 200; break;
        case 6:
            f->seg_idx_jump = 1 + int(r() % 3);
            fl.hide += 4;
            break;
        case 7: f->frame_idx_jump = 1 + int(r() % 3); break;
        default: break; // a quiet spell
        }
    }

    void check_session(const zq_stream_state_t &st, const Faults &fl) {
        std::lock_guard<std::mutex> g(soak.m);
        if (soak.seen.empty()) return;
        const uint32_t first = soak.seen.begin()->first, last = soak.seen.rbegin()->first;
        const uint64_t missing = uint64_t(last - first + 1) - soak.seen.size();
        const uint64_t covered = uint64_t(st.discard_cnt) + st.overflow_cnt + fl.hide;
        if (missing > covered) {
            soak.failures.push_back("capture " + std::to_string(soak.session) + ": " + std::to_string(missing) +
                                    " frames missing between " + std::to_string(first) + " and " +
                                    std::to_string(last) + ", discards " + std::to_string(st.discard_cnt) +
                                    ", overflows " + std::to_string(st.overflow_cnt) + ", faults " +
                                    std::to_string(fl.injected));
        }
        if (soak.discards_reported > st.discard_cnt) {
            soak.failures.push_back("capture " + std::to_string(soak.session) + ": discard notice " +
                                    std::to_string(soak.discards_reported) + " above the assembler's count " +
                                    std::to_string(st.discard_cnt));
        }
    }
};

} // namespace

TEST_F(SimSoak, ThreadedRandomFaultsEveryFrameIntact) {
    const double seconds = env_num("ZELOX_SOAK_SECONDS", 4);
    const uint32_t seed = uint32_t(env_num("ZELOX_SOAK_SEED", 20261214));
    soak.rng.seed(seed);
    std::mt19937 &r = soak.rng;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    std::vector<uint8_t> buf(4 * kFs);
    uint64_t cycles = 0, fetches = 0, faults = 0;
    while (std::chrono::steady_clock::now() < end && soak.failures.empty()) {
        if (!open()) {
            ADD_FAILURE() << "the camera does not open again";
            break;
        }
        cycles++;
        // The stream of this capture.
        zsim::StreamOptions o;
        switch (r() % 4) {
        case 0: o.seg_payload = kFs; break;
        case 1: o.seg_payload = kFs / 4; break;
        case 2: o.seg_payload = kFs / 3 + 1; break; // lengths that are not whole words
        default:
            o.seg_payload = 4 * kFs;
            o.frames_per_segment = 4;
            break;
        }
        o.payload_cksum = r() % 2;
        switch (r() % 3) {
        case 0: break; // one transfer per segment
        case 1: o.chunking = {1500}; break;
        default: o.chunking = {1 + uint32_t(r() % 5000), 1 + uint32_t(r() % 300), 1 + uint32_t(r() % 3000)}; break;
        }
        o.fps = 300 + r() % 700;
        soak.cam->set_stream_options(o);
        {
            std::lock_guard<std::mutex> g(soak.m);
            soak.p_stop = r() % 3 == 0 ? 4 : 0;
            soak.p_restart = r() % 3 == 0 ? 4 : 0;
            soak.p_close = r() % 4 == 0 ? 2 : 0;
            soak.p_err_false = r() % 3 == 0 ? 200 : 0;
            soak.p_err_close = r() % 5 == 0 ? 50 : 0;
        }
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 2 + r() % 31;
        cfg.on_frame_ready = r() % 5 ? on_frame : nullptr;
        cfg.on_error = r() % 2 ? on_err : nullptr;
        EXPECT_TRUE(zelox_cap_config_set(soak.dev, &cfg));
        soak.new_session();
        if (!zelox_cap_start(soak.dev)) continue;
        Faults fl;
        const int steps = 20 + int(r() % 60);
        bool ended = false;
        for (int k = 0; k < steps && !ended && !soak.closed; k++) {
            if (r() % 6 == 0) {
                inject(fl);
                faults++;
            }
            fetches++;
            const uint32_t n = 1 + r() % 4;
            int res = 0;
            switch (r() % 4) {
            case 0:
            case 1: {
                zelox_frame_t out;
                memset(&out, 0, sizeof(out));
                res = zelox_cap_get_frames(soak.dev, n, buf.data(), n * kFs, &out);
                if (res > 0 && !soak.closed && !cfg.on_frame_ready) {
                    // Without a callback the buffer is the only record.
                    for (int i = 0; i < res; i++) soak.note(&buf[size_t(i) * kFs], kFs, "into the buffer");
                } else if (res > 0) {
                    for (int i = 0; i < res; i++) {
                        if (frame_number(&buf[size_t(i) * kFs], kFs) < 0) {
                            std::lock_guard<std::mutex> g(soak.m);
                            soak.corrupt++;
                            soak.failures.push_back("corrupt frame in the buffer");
                        }
                    }
                }
                break;
            }
            case 2: res = zelox_cap_get_frames(soak.dev, n, nullptr, 0, nullptr); break;
            default: {
                zelox_frame_t out;
                memset(&out, 0, sizeof(out));
                res = zelox_cap_get_frame(soak.dev, buf.data(), kFs, &out);
                if (res == 1 && !soak.closed && !cfg.on_frame_ready) soak.note(buf.data(), kFs, "polled");
                if (res == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                break;
            }
            }
            if (soak.closed) break;
            if (res < 0) {
                soak.fatal++;
                // The capture ended (or was never running after a stop from
                // a callback): what is left comes out, then it is restarted.
                ended = true;
            }
        }
        if (soak.closed) {
            soak.dev = nullptr;
            continue;
        }
        zq_stream_state_t st;
        memset(&st, 0, sizeof(st));
        zq_stream_get_state(static_cast<zelox_dev_priv_t *>(soak.dev->handler)->stream, &st);
        // Without a frame-ready callback, frames beyond what a fetch takes
        // into its buffer are dropped by design: only the callback sees all.
        if (cfg.on_frame_ready) check_session(st, fl);
        zelox_cap_stop(soak.dev);
        // Faults not used up by this capture are dropped.
        auto f = soak.cam->faults();
        f.f = zsim::Faults();
    }
    std::lock_guard<std::mutex> g(soak.m);
    for (const std::string &s : soak.failures) ADD_FAILURE() << s;
    EXPECT_EQ(soak.corrupt, 0u);
    EXPECT_EQ(soak.disorder, 0u);
    EXPECT_EQ(soak.twice, 0u);
    EXPECT_GT(soak.frames, 0u);
    RecordProperty("frames", std::to_string(soak.frames));
    printf("soak: seed %u, %.0f s, %llu captures, %llu fetches, %llu faults, %llu frames checked, %llu errors "
           "reported, %llu ended by errors, in callbacks %llu stops %llu restarts %llu closes\n",
           seed, seconds, (unsigned long long)cycles, (unsigned long long)fetches, (unsigned long long)faults,
           (unsigned long long)soak.frames, (unsigned long long)soak.errors_reported, (unsigned long long)soak.fatal,
           (unsigned long long)soak.stops_in_cb, (unsigned long long)soak.restarts_in_cb,
           (unsigned long long)soak.closes_in_cb);
}
