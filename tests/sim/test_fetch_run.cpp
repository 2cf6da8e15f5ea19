// A random run of the capture fetches on EPC and IMX cameras whose drivers
// consume ambient frames: one to three threads fetch at random
// (zelox_cap_get_frame, zelox_cap_get_frames of one to three frames into a
// buffer of that many frames, a little less or none, zelox_cap_snapshot),
// each into a poisoned buffer and a poisoned frame record, while a control
// thread stops, starts and restarts the capture, closes and reopens the
// device, and unplugs the camera, plugs it back and reopens it. Every answer
// is held against the header's table of what the buffer and the record hold
// (zelox_cap_get_frames), and every frame a buffer holds against the frames
// the camera made: a depth frame, never an ambient one. Most runs have a
// frame-ready callback, and every frame it gets is one the camera made,
// never an ambient one lying in the fetch's buffer (the driver is offered
// each such frame first, and consumes it).
//
// The handle is the test's own record, opened with zelox_dev_open() and
// reopened into the same record, so a fetch on it while it is closed is a
// call on a closed handle, never on freed memory.
//
// Each family runs ZELOX_FETCHRUN_SECONDS (default 3), and on until the
// control thread made 30 operations; ZELOX_FETCHRUN_SEED replays the random
// choices of a run (the seed is printed).
#include "sim_test_util.h"
#include "zsim_persona.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMinOps = 30; // control operations a run makes at least

long env_long(const char *name, long dflt) {
    const char *v = getenv(name);
    if (!v || !*v) return dflt;
    char *end = nullptr;
    const long r = strtol(v, &end, 10);
    return end && *end == 0 && r >= 0 ? r : dflt;
}

using simtest::hash_bytes;

bool all_bytes(const uint8_t *p, size_t n, uint8_t v) { return n == 0 || (p[0] == v && memcmp(p, p + 1, n - 1) == 0); }

bool info_zeroed(const zelox_frame_info_t &fi) {
    static const zelox_frame_info_t zero{};
    return memcmp(&fi, &zero, sizeof fi) == 0;
}

std::string describe(const zelox_frame_t &fr) {
    char b[200];
    snprintf(b, sizeof b, "{size %u, format %u, idx %u, %ux%u, data %p}", fr.frame_info.frame_size,
             fr.frame_info.frame_format, fr.frame_info.frame_idx, fr.frame_info.width, fr.frame_info.height,
             fr.frame_data);
    return b;
}

// Every frame the camera made, the depth frames and the ambient ones apart,
// each kept once.
struct Made {
    std::mutex mu;
    std::map<uint64_t, zscene::RawFrame> depth, ambient;

    void add(bool amb, const zscene::RawFrame &f) {
        const uint64_t h = hash_bytes(f.data.data(), f.data.size());
        std::lock_guard<std::mutex> g(mu);
        (amb ? ambient : depth).emplace(h, f);
    }
};

// Whether the first len bytes of one of the frames are those hashed, and
// which frame (nullptr: none).
const zscene::RawFrame *find_prefix(const std::map<uint64_t, zscene::RawFrame> &frames, uint32_t len, uint64_t hash,
                                    uint32_t size) {
    for (const auto &kv : frames) {
        const zscene::RawFrame &f = kv.second;
        if (f.data.size() < len || (size && f.data.size() != size)) continue;
        if (hash_bytes(f.data.data(), len) == hash) return &f;
    }
    return nullptr;
}

// What a buffer poisoned with `fill` holds: where it was written and which
// frame of the camera's its bytes from the first written one begin.
std::string written_bytes(const std::vector<uint8_t> &b, uint8_t fill, const Made &made) {
    size_t first = 0, last = b.size();
    while (first < b.size() && b[first] == fill) first++;
    while (last > first && b[last - 1] == fill) last--;
    std::string s = "bytes " + std::to_string(first) + " to " + std::to_string(last) + " written";
    size_t best = 0;
    std::string what = "no frame the camera made";
    for (int amb = 0; amb < 2; amb++) {
        for (const auto &kv : amb ? made.ambient : made.depth) {
            const std::vector<uint8_t> &d = kv.second.data;
            size_t k = 0;
            while (k < d.size() && first + k < b.size() && d[k] == b[first + k]) k++;
            if (k > best) {
                best = k;
                what = std::string(amb ? "an ambient" : "a depth") + " frame of " + std::to_string(d.size()) +
                       " bytes (format " + std::to_string(kv.second.format) + ")";
            }
        }
    }
    return s + "; from byte " + std::to_string(first) + " on the first " + std::to_string(best) + " bytes of " + what;
}

enum class Call : uint8_t { frame, frames, snapshot };

// A part of a buffer that an answer says holds a delivered frame: the frame
// whole, or its first len bytes where the buffer ends.
struct Region {
    uint32_t off, len;
    uint64_t hash;
};

// An answer with a frame record that describes frames, kept to be held
// against the frames the camera made once the run is over. The driver sees
// only frames whole in buf: without a buffer the record, and a frame cut
// where the buffer ends, may be an ambient frame (not offered, so
// delivered).
struct Delivered {
    std::string what;
    zelox_frame_info_t info;
    std::vector<Region> regions;
    bool null_buf = false;
};

// A stored error answered after the driver consumed an ambient frame the
// fetch took first: buf holds that frame from its start (the table: no
// frame delivered), held against the camera's ambient frames after the run.
struct Consumed {
    std::string what;
    Region region;
};

// What the control thread did, by number (read once it has been joined).
struct Ops {
    std::atomic<uint32_t> begun{0};
    std::vector<std::string> names;
    std::string span(uint32_t first, uint32_t last) const {
        std::string s;
        for (uint32_t i = first; i <= last && i < names.size(); i++) s += (s.empty() ? "" : ", ") + names[i];
        return s.empty() ? "none" : s;
    }
};

// What the frame-ready callback saw of a frame.
struct CbSeen {
    uint64_t hash; // of frame_size bytes
    uint32_t size, format;
    bool in_buf; // it lay in the fetch's buffer
};

struct Fetcher {
    int id = 0;
    std::vector<CbSeen> cb_seen;
    std::vector<std::string> cb_faults;
    std::mt19937 rng;
    std::vector<std::string> failures; // with the control operations they met
    std::vector<std::pair<uint32_t, uint32_t>> failure_ops;
    // The first few buffers written where the table says untouched (by
    // failure), told against the camera's frames after the run.
    std::map<size_t, std::vector<uint8_t>> written;
    std::map<size_t, uint8_t> written_fill;
    std::vector<Delivered> delivered;
    std::vector<Consumed> consumed;
    std::map<std::string, uint64_t> tally;
    uint64_t answers = 0;
};

// The fetch under way on this thread: its fetcher and buffer, for the
// frame-ready callback.
thread_local Fetcher *t_fetcher = nullptr;
thread_local const uint8_t *t_buf = nullptr;
thread_local uint32_t t_len = 0;

void on_frame(zelox_dev_t *, zelox_frame_t *fr) {
    Fetcher *f = t_fetcher;
    if (!f) return;
    const uint32_t fs = fr->frame_info.frame_size;
    const uint8_t *d = static_cast<const uint8_t *>(fr->frame_data);
    if (!d) {
        f->cb_faults.push_back("a frame-ready call without frame data");
        return;
    }
    const bool in_buf = t_buf && d >= t_buf && d < t_buf + t_len;
    if (in_buf && fs > static_cast<size_t>(t_buf + t_len - d)) f->cb_faults.push_back("a frame-ready call past buf");
    f->cb_seen.push_back({hash_bytes(d, fs), fs, fr->frame_info.frame_format, in_buf});
}

class FetchRun : public ::testing::TestWithParam<zsim::Family> {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    std::unique_ptr<zsim::Persona> persona;
    zsim::PersonaOptions po;
    zelox_dev_t own{};
    bool opened = false;
    Made made;
    zelox_cap_frdy_f frdy = nullptr; // the callback configure() sets

    void SetUp() override {
        const usb_ll_timing_t tm = simtest::patient_timing();
        usb_ll_test_set_timing(&tm);
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        po = zsim::family_options(GetParam());
    }
    void TearDown() override {
        if (opened) zelox_dev_close(&own);
        if (persona) {
            persona->on_frame_made(nullptr);
            persona->on_ambient_made(nullptr);
        }
        zelox_uninit();
        usb_ll_test_set_timing(nullptr);
        zq_core_test_set_timing(nullptr);
    }

    // Plugs the persona's camera in, streaming at fps, and opens it.
    void plug(double fps) {
        cam = &bed.add(zsim::persona_config(po));
        persona = std::make_unique<zsim::Persona>(cam->camera(), po);
        persona->on_frame_made([this](const zscene::RawFrame &f) { made.add(false, f); });
        persona->on_ambient_made([this](const zscene::RawFrame &f) { made.add(true, f); });
        auto so = cam->camera().stream_options();
        so.fps = fps;
        cam->camera().set_stream_options(so);
        fill_handle();
        ASSERT_EQ(zelox_dev_open(&own), &own);
        opened = true;
    }
    bool configure(uint32_t cache) {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = cache;
        c.on_frame_ready = frdy;
        return zelox_cap_config_set(&own, &c);
    }
    void wait_ready(uint32_t n) {
        for (int i = 0; i < 6000 && simtest::stream_state(&own).rdy_in_buf < n; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(simtest::stream_state(&own).rdy_in_buf, n);
    }

    // The test's own handle, naming the camera at any address on its bus and
    // port (it comes back at another address after an unplug).
    void fill_handle() {
        memset(&own, 0, sizeof own);
        own.init_flag = 1;
        own.if_info.type = DEV_IF_USB;
        own.if_info.info.usb.usb_bus_num = cam->bus();
        own.if_info.info.usb.usb_port_num = cam->port();
        own.if_info.info.usb.usb_dev_addr = 255;
    }
};

// The run of one family.
struct RunState {
    zelox_dev_t *dev; // the fixture's own handle
    uint32_t seed;
    uint32_t fs = 0;  // a depth frame's size
    uint32_t cap = 0; // bytes of each fetcher's buffer
    Ops ops;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> answers{0}, deliveries{0}; // answers, those with frames
    std::vector<std::string> control_failures;
};

// One random fetch and its check against the table.
void fetch_and_check(RunState &run, Fetcher &f, std::vector<uint8_t> &mem) {
    zelox_dev_t *dev = run.dev;
    std::mt19937 &r = f.rng;
    const uint32_t pick = r() % 8;
    const Call call = pick < 3 ? Call::frames : pick < 6 ? Call::frame : Call::snapshot;
    const uint32_t n = call == Call::frames ? 1 + r() % 3 : 1;
    const bool null_buf = call != Call::snapshot && r() % 6 == 0;
    uint32_t len = n * run.fs;
    if (call == Call::frames && r() % 2) {
        len -= 1 + r() % (run.fs / 4); // the last frame is cut to the room left
    } else if (call != Call::frames && r() % 2) {
        len += r() % (run.cap - run.fs + 1);
    }
    uint8_t *const buf = null_buf ? nullptr : mem.data();
    const uint8_t fill = uint8_t(1 + r() % 255);
    memset(mem.data(), fill, mem.size());
    zelox_frame_t rec;
    memset(&rec, fill, sizeof rec);
    const zelox_frame_t before = rec;

    const uint32_t op_from = run.ops.begun.load();
    int ans = 0;
    t_fetcher = &f;
    t_buf = buf;
    t_len = null_buf ? 0 : len;
    switch (call) {
    case Call::frame: ans = zelox_cap_get_frame(dev, buf, null_buf ? 0 : len, &rec); break;
    case Call::frames: ans = zelox_cap_get_frames(dev, n, buf, null_buf ? 0 : len, &rec); break;
    case Call::snapshot: ans = zelox_cap_snapshot(dev, buf, len, &rec) ? 1 : 0; break;
    }
    t_fetcher = nullptr;
    const uint32_t op_to = run.ops.begun.load();
    f.answers++;
    run.answers++;

    char head[160];
    snprintf(head, sizeof head, "%s(n %u, buf %s%u bytes) = %d",
             call == Call::frame    ? "zelox_cap_get_frame"
             : call == Call::frames ? "zelox_cap_get_frames"
                                    : "zelox_cap_snapshot",
             n, null_buf ? "NULL, " : "", null_buf ? 0 : len, ans);
    const bool rec_untouched = memcmp(&rec, &before, sizeof rec) == 0;
    // zelox_cap_get_frame writes only frame_info; the other two the whole record.
    const bool data_untouched = memcmp(&rec.frame_data, &before.frame_data, sizeof rec.frame_data) == 0;
    const bool rec_zeroed = info_zeroed(rec.frame_info) && rec.frame_data == nullptr;
    const bool describes = !rec_untouched && !info_zeroed(rec.frame_info) &&
                           (call == Call::frame ? data_untouched : rec.frame_data == nullptr);
    const bool buf_untouched = all_bytes(mem.data(), mem.size(), fill);
    std::string fault;
    auto fail = [&](const std::string &why) {
        if (fault.empty()) fault = why;
    };

    // Beyond the bytes given nothing is ever written.
    if (!null_buf && !all_bytes(mem.data() + len, mem.size() - len, fill)) fail("bytes written past len");

    // What the record says: untouched, zeroed, or the first delivered frame.
    auto expect_describes = [&](uint32_t frames) {
        if (!describes) {
            fail(rec_untouched ? "record untouched, the table says it describes the first frame"
                 : rec_zeroed  ? "record zeroed, the table says it describes the first frame"
                               : "record neither untouched, zeroed nor a description");
            return;
        }
        const zelox_frame_info_t &fi = rec.frame_info;
        if (fi.frame_size == 0 || fi.width == 0 || fi.height == 0) {
            fail("record of an empty frame");
            return;
        }
        if (fi.frame_format == 11 && !null_buf && len >= fi.frame_size) {
            fail("record describes an ambient frame (format 11) that lies whole in buf");
            return;
        }
        Delivered d;
        d.info = fi;
        d.null_buf = null_buf;
        for (uint32_t i = 0; buf && i < frames && fi.frame_size > 0; i++) {
            const uint64_t off = uint64_t(i) * fi.frame_size;
            if (off >= len) break;
            const uint32_t l = uint32_t(std::min<uint64_t>(fi.frame_size, len - off));
            d.regions.push_back({uint32_t(off), l, hash_bytes(buf + off, l)});
        }
        d.what = head;
        f.delivered.push_back(std::move(d));
        run.deliveries++;
    };
    // The record as the table has it where no frame is delivered: zeroed,
    // and as it was for zelox_cap_get_frame.
    auto expect_none = [&](const char *table) {
        if (call == Call::frame ? !rec_untouched : !rec_zeroed) {
            fail(std::string("record ") +
                 (rec_untouched ? "untouched"
                  : rec_zeroed  ? "zeroed"
                                : describe(rec)) +
                 ", the table says " + table);
        }
    };

    std::string kind;
    if (call == Call::snapshot) {
        // True: a frame fetched. False: the record zeroed as by a fetch that
        // fetched none, as it was for a closed device (buf untouched), or a
        // whole, valid frame that a stop or restart overlapped.
        if (ans == 1) {
            kind = "true";
            expect_describes(1);
        } else if (rec_zeroed) {
            kind = "false, zeroed";
        } else if (rec_untouched) {
            kind = "false, untouched";
            if (!buf_untouched) fail("record untouched (closed device), but buf written");
        } else {
            kind = "false, with a frame";
            expect_describes(1);
        }
    } else if (ans > 0) {
        kind = "n > 0";
        if (uint32_t(ans) > n) fail("more frames than asked for");
        expect_describes(uint32_t(ans));
    } else if (ans == 0) {
        kind = "0";
        expect_none("zeroed (as it was for zelox_cap_get_frame)");
    } else if (ans == ZELOX_ERR_CAP_WRONG_STATE) {
        // The frames delivered before a stop, restart or close, if any.
        if (describes) {
            kind = "-2 with frames";
            expect_describes(1);
        } else {
            kind = "-2";
            expect_none("zeroed (as it was for zelox_cap_get_frame) when no frame was delivered");
        }
    } else if (ans == -1) {
        // The run never asks for 0 frames nor fetches in a callback: -1 is a
        // closed device's. One closed before the call leaves both as they
        // were; zelox_cap_get_frames zeroes its record when the close came
        // while it waited for another fetch's turn.
        kind = "-1";
        if (!buf_untouched) fail("buf written");
        if (!rec_untouched && !(call == Call::frames && rec_zeroed))
            fail(std::string("record ") + (rec_zeroed ? "zeroed" : describe(rec)) +
                 ", the table says untouched (zeroed only by zelox_cap_get_frames)");
    } else if (ans == ZELOX_ERR_CAP_CANCEL || ans == ZELOX_ERR_CAP_TIMEOUT || ans == ZELOX_ERR_CAP_STALL ||
               ans == ZELOX_ERR_CAP_ERROR || ans == ZELOX_ERR_CAP_EOF || ans == ZELOX_ERR_CAP_UNKNOWN) {
        kind = "stored error";
        if (!buf_untouched) {
            // Only a frame the driver consumed before the error was answered.
            size_t last = mem.size();
            while (last > 0 && mem[last - 1] == fill) last--;
            if (null_buf || last > len) {
                fail("buf written");
            } else {
                kind = "stored error over a consumed frame";
                f.consumed.push_back({head, {0, uint32_t(last), hash_bytes(mem.data(), last)}});
            }
        }
        expect_none("zeroed (as it was for zelox_cap_get_frame)");
    } else {
        kind = "outside the table";
        fail("an answer outside the table");
    }
    f.tally[std::string(call == Call::frame    ? "get_frame "
                        : call == Call::frames ? "get_frames "
                                               : "snapshot ") +
            kind]++;
    if (!fault.empty()) {
        if (!null_buf && !buf_untouched && f.written.size() < 4) {
            f.written[f.failures.size()] = mem;
            f.written_fill[f.failures.size()] = fill;
        }
        f.failures.push_back(std::string(head) + ": " + fault + "; record " + describe(rec) + ", buf " +
                             (null_buf        ? "NULL"
                              : buf_untouched ? "untouched"
                                              : "written"));
        f.failure_ops.emplace_back(op_from, op_to);
    }
}

// Waits until the fetchers gave k more answers, or k more that delivered
// frames, at most a while (frames may not come: a fetch then waits out its
// time-out).
void let_fetch(RunState &run, uint32_t k, bool frames = false) {
    std::atomic<uint64_t> &count = frames ? run.deliveries : run.answers;
    const uint64_t want = count.load() + k;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(3);
    while (count.load() < want && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

TEST_P(FetchRun, ThreadedRandomFetchesHoldToTheTable) {
    const uint32_t seed = uint32_t(env_long("ZELOX_FETCHRUN_SEED", long(std::random_device{}() & 0x7FFFFFFF)));
    const long seconds = env_long("ZELOX_FETCHRUN_SECONDS", 3);
    const char *family = po.family == zsim::Family::Epc ? "EPC" : "IMX";
    SCOPED_TRACE(std::string(family) + ", seed " + std::to_string(seed) + " (ZELOX_FETCHRUN_SEED replays it)");
    std::mt19937 rng(seed);

    po.ambient_every = 2;
    po.ambient_first = rng() % 2 ? 0 : 1 + rng() % 8;
    frdy = rng() % 4 ? on_frame : nullptr;
    plug(po.family == zsim::Family::Epc ? 250 : 100);
    RunState run;
    run.dev = &own;
    run.seed = seed;
    run.fs = uint32_t(persona->current().frame.data.size());
    ASSERT_GT(run.fs, 4u);
    run.cap = 3 * run.fs + 64;

    auto configure_some = [&] { return configure(2 + rng() % 9); };
    ASSERT_TRUE(configure_some());
    ASSERT_TRUE(zelox_cap_start(&own));

    const int nfetch = 1 + int(rng() % 3);
    std::vector<Fetcher> fetchers(static_cast<size_t>(nfetch));
    std::vector<std::thread> threads;
    for (int i = 0; i < nfetch; i++) {
        Fetcher &f = fetchers[size_t(i)];
        f.id = i;
        f.rng.seed(seed + 7919u * uint32_t(i + 1));
        threads.emplace_back([&run, &f] {
            std::vector<uint8_t> mem(run.cap);
            while (!run.done) fetch_and_check(run, f, mem);
        });
    }

    // The control thread is this one.
    auto note_op = [&](const std::string &name) {
        run.ops.names.push_back(name);
        run.ops.begun++;
    };
    // Opens the handle again, as an application would: a camera just
    // plugged in may take a moment to be found. Starts the capture mostly;
    // true when it runs.
    auto reopen = [&](bool *ok) -> bool {
        *ok = false;
        for (int attempt = 0; attempt < 600; attempt++) {
            fill_handle();
            if (zelox_dev_open(&own) == &own) {
                opened = true;
                *ok = true;
                if (!configure_some()) run.control_failures.push_back("zelox_cap_config_set failed on an open device");
                return rng() % 4 && zelox_cap_start(&own);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        run.control_failures.push_back("the camera does not open again");
        return false;
    };
    const Clock::time_point began = Clock::now(), until = began + std::chrono::seconds(seconds);
    uint64_t closes = 0, unplugs = 0;
    bool running = true; // a start worked, and no stop, close or unplug came since
    bool ok = true;
    // A slow build gets through fewer operations in that time: it goes on
    // until it has made a few dozen (within a bound).
    const Clock::time_point hard = until + std::chrono::seconds(120);
    auto go_on = [&] {
        const Clock::time_point now = Clock::now();
        return now < until || (run.ops.begun < kMinOps && now < hard);
    };
    while (ok && go_on() && run.control_failures.empty()) {
        // The fetches go on meanwhile: frames while the capture runs.
        if (running) {
            let_fetch(run, 1 + rng() % 4, true);
        } else {
            let_fetch(run, rng() % 6);
        }
        const uint32_t pick = rng() % 100;
        if (pick < 20) {
            note_op("stop");
            zelox_cap_stop(&own);
            running = false;
        } else if (pick < 55) {
            note_op(running ? "restart" : "start");
            running = zelox_cap_start(&own);
        } else if (pick < 67) {
            note_op("close");
            zelox_dev_close(&own);
            opened = false;
            closes++;
            // Once the close returned the camera does not stream (its stop
            // was answered: the camera is plugged in).
            if (cam->camera().capturing()) run.control_failures.push_back("the camera streams after a close");
            let_fetch(run, rng() % 4);
            note_op("reopen");
            running = reopen(&ok);
        } else if (pick < 73) {
            note_op("open of the open handle");
            opened = false;
            if (zelox_dev_open(&own) == &own) {
                opened = true;
                configure_some();
                running = rng() % 2 && zelox_cap_start(&own);
            } else {
                running = reopen(&ok);
            }
        } else if (pick < 88) {
            note_op("unplug");
            cam->unplug();
            unplugs++;
            running = false;
            let_fetch(run, rng() % 8);
            if (rng() % 2) {
                note_op("stop after the unplug");
                zelox_cap_stop(&own);
            }
            if (rng() % 3 == 0) {
                note_op("start after the unplug");
                zelox_cap_start(&own);
                let_fetch(run, rng() % 4);
            }
            note_op("close after the unplug");
            zelox_dev_close(&own);
            opened = false;
            note_op("replug");
            cam->replug();
            if (!cam->wait_connected(true, 60000)) {
                run.control_failures.push_back("the camera does not come back");
                break;
            }
            note_op("reopen");
            running = reopen(&ok);
        } else {
            const uint32_t first = rng() % 2 ? 0 : 1 + rng() % 12;
            const uint32_t every = 2 + rng() % 2;
            note_op("ambient every " + std::to_string(every) + ", first " + std::to_string(first));
            persona->set_ambient_first(first);
            persona->set_ambient_every(every);
        }
    }
    run.done = true;
    note_op("close at the end");
    if (opened) zelox_dev_close(&own);
    opened = false;
    for (std::thread &th : threads) th.join();
    EXPECT_FALSE(cam->camera().capturing()) << "the camera streams after the last close";
    // No frame is made for the run after this.
    persona->on_frame_made(nullptr);
    persona->on_ambient_made(nullptr);

    for (const std::string &s : run.control_failures) ADD_FAILURE() << s;
    std::vector<std::string> found; // contradictions of the header
    std::map<std::string, uint64_t> tally;
    uint64_t answers = 0, checked = 0;
    std::lock_guard<std::mutex> g(made.mu);
    EXPECT_FALSE(made.depth.empty());
    for (const Fetcher &f : fetchers) {
        const std::string who = "fetcher " + std::to_string(f.id) + ": ";
        answers += f.answers;
        for (const auto &kv : f.tally) tally[kv.first] += kv.second;
        for (size_t i = 0; i < f.failures.size(); i++) {
            const auto w = f.written.find(i);
            // The operation under way when the fetch began, and those begun while it ran.
            const uint32_t from = f.failure_ops[i].first, to = f.failure_ops[i].second;
            found.push_back(who + f.failures[i] +
                            (w == f.written.end() ? std::string()
                                                  : " (" + written_bytes(w->second, f.written_fill.at(i), made) + ")") +
                            " (control operations: " + (to ? run.ops.span(from ? from - 1 : 0, to - 1) : "none") + ")");
        }
        // Every frame a buffer holds is a depth frame the camera made (whole,
        // or cut where the buffer ends), and the record describes it.
        for (const Delivered &d : f.delivered) {
            const zelox_frame_info_t &fi = d.info;
            const std::string rec = "; record size " + std::to_string(fi.frame_size) + ", format " +
                                    std::to_string(fi.frame_format) + ", " + std::to_string(fi.width) + "x" +
                                    std::to_string(fi.height);
            for (size_t k = 0; k < d.regions.size(); k++) {
                const Region &rg = d.regions[k];
                checked++;
                const zscene::RawFrame *depth = find_prefix(made.depth, rg.len, rg.hash, fi.frame_size);
                const bool amb = !depth && find_prefix(made.ambient, rg.len, rg.hash, 0) != nullptr;
                if (amb && rg.len < fi.frame_size) continue; // cut: the driver never saw it
                if (!depth) {
                    found.push_back(who + d.what + ": frame " + std::to_string(k) + " in buf (bytes " +
                                    std::to_string(rg.off) + " to " + std::to_string(rg.off + rg.len) + ") is " +
                                    (amb ? "an ambient frame" : "no depth frame the camera made") + rec);
                } else if (k == 0 && (fi.frame_format != depth->format || fi.width != depth->width ||
                                      fi.height != depth->height)) {
                    found.push_back(who + d.what + ": the record does not describe the frame in buf (format " +
                                    std::to_string(depth->format) + ", " + std::to_string(depth->width) + "x" +
                                    std::to_string(depth->height) + ")" + rec);
                }
            }
            if (d.regions.empty()) {
                // No buffer: the record describes a frame the camera made
                // (an ambient one too, which the driver never saw).
                bool known = false;
                for (const auto *frames : {&made.depth, &made.ambient}) {
                    for (const auto &kv : *frames) {
                        const zscene::RawFrame &m = kv.second;
                        known = known || (m.data.size() == fi.frame_size && m.format == fi.frame_format &&
                                          m.width == fi.width && m.height == fi.height);
                    }
                }
                if (!known) found.push_back(who + d.what + ": the record describes no frame the camera made" + rec);
            }
        }
        for (const Consumed &c : f.consumed) {
            checked++;
            if (!find_prefix(made.ambient, c.region.len, c.region.hash, c.region.len))
                found.push_back(who + c.what + ": buf holds bytes 0 to " + std::to_string(c.region.len) +
                                " that are no ambient frame the camera made");
        }
        // Every frame the callback got is one the camera made; one lying in
        // buf was offered to the driver, which consumes every ambient frame.
        for (const std::string &s : f.cb_faults) found.push_back(who + s);
        for (const CbSeen &c : f.cb_seen) {
            checked++;
            const bool depth = made.depth.count(c.hash) > 0, amb = !depth && made.ambient.count(c.hash) > 0;
            if (!depth && !amb) {
                found.push_back(who + "a frame-ready call of no frame the camera made (" + std::to_string(c.size) +
                                " bytes, format " + std::to_string(c.format) + ")");
            } else if (amb && c.in_buf) {
                found.push_back(who + "a frame-ready call of an ambient frame in buf, which the driver consumes");
            }
        }
    }
    constexpr size_t kShown = 30;
    for (size_t i = 0; i < found.size() && i < kShown; i++) ADD_FAILURE() << found[i];
    if (found.size() > kShown) ADD_FAILURE() << found.size() - kShown << " more like these";
    std::string summary;
    for (const auto &kv : tally) summary += "\n  " + kv.first + ": " + std::to_string(kv.second);
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    printf("fetch run %s: seed %u, %.1f s, %d fetchers, %s, %u control operations (%llu closes, %llu unplugs), "
           "%llu answers, %llu frames held against the camera's:%s\n",
           family, seed, wall, nfetch, frdy ? "a frame-ready callback" : "no callback", run.ops.begun.load(),
           (unsigned long long)closes, (unsigned long long)unplugs, (unsigned long long)answers,
           (unsigned long long)checked, summary.c_str());
    EXPECT_GT(answers, 0u);
}

// The three orders below, forced, are answers the run meets at random.

// A fetch without a buffer of a camera that sends only ambient frames: the
// driver is offered no frame (it sees only frames whole in a buffer), so
// each counts as delivered and the record describes it.
TEST_P(FetchRun, AFetchWithoutABufferDeliversTheAmbientFramesItCannotOffer) {
    po.ambient_first = 1000000; // every frame ambient
    plug(100);
    ASSERT_TRUE(configure(4));
    ASSERT_TRUE(zelox_cap_start(&own));
    for (const uint32_t n : {0u, 1u, 2u}) {
        SCOPED_TRACE(n ? "zelox_cap_get_frames of " + std::to_string(n) : std::string("zelox_cap_get_frame"));
        wait_ready(n ? n : 1);
        zelox_frame_t fr;
        memset(&fr, 0xA5, sizeof fr);
        const int r = n ? zelox_cap_get_frames(&own, n, nullptr, 0, &fr) : zelox_cap_get_frame(&own, nullptr, 0, &fr);
        EXPECT_EQ(r, n ? int(n) : 1);
        EXPECT_EQ(fr.frame_info.frame_format, 11u);
        EXPECT_GT(fr.frame_info.frame_size, 0u);
    }
    EXPECT_TRUE(zelox_cap_stop(&own));
}

// The failure of an unplug stored behind an ambient frame: the fetch takes
// the frame into buf, the driver consumes it, and the fetch, begun again,
// answers the stored error: buf holds the ambient frame (no frame
// delivered), the record zeroed (as it was for zelox_cap_get_frame).
TEST_P(FetchRun, AStoredErrorBehindAConsumedFrameIsAnsweredOverItsBytes) {
    po.ambient_first = 1;
    for (const bool one : {true, false}) {
        SCOPED_TRACE(one ? "zelox_cap_get_frame" : "zelox_cap_get_frames");
        if (!cam) {
            plug(0.5); // the second frame comes two seconds after the first
        } else {
            cam->replug();
            ASSERT_TRUE(cam->wait_connected(true, 60000));
            fill_handle();
            ASSERT_EQ(zelox_dev_open(&own), &own);
            opened = true;
        }
        ASSERT_TRUE(configure(4));
        ASSERT_TRUE(zelox_cap_start(&own));
        wait_ready(1);
        cam->unplug();
        for (int i = 0; i < 6000 && zelox_cap_is_ongoing(&own); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(zelox_cap_is_ongoing(&own));
        const uint32_t len = 4u << 20;
        std::vector<uint8_t> buf(len, 0x5C);
        zelox_frame_t fr, poisoned;
        memset(&poisoned, 0xA5, sizeof poisoned);
        fr = poisoned;
        const int r = one ? zelox_cap_get_frame(&own, buf.data(), len, &fr)
                          : zelox_cap_get_frames(&own, 1, buf.data(), len, &fr);
        EXPECT_EQ(r, ZELOX_ERR_CAP_UNKNOWN);
        {
            std::lock_guard<std::mutex> g(made.mu);
            size_t last = len;
            while (last > 0 && buf[last - 1] == 0x5C) last--;
            ASSERT_FALSE(made.ambient.empty());
            EXPECT_NE(find_prefix(made.ambient, uint32_t(last), hash_bytes(buf.data(), last), uint32_t(last)), nullptr)
                << written_bytes(buf, 0x5C, made);
        }
        if (one) {
            EXPECT_EQ(memcmp(&fr, &poisoned, sizeof fr), 0);
        } else {
            EXPECT_TRUE(info_zeroed(fr.frame_info));
        }
        zelox_dev_close(&own);
        opened = false;
    }
}

// A fetch that waits for another fetch's turn when a close begins answers
// -1 as on a closed device, buf untouched and (zelox_cap_get_frames) its
// record zeroed.
// The other fetch holds its turn in its frame-ready callback; the waiting
// one tells through its thread's fetch check that it waits for the turn.
TEST_P(FetchRun, ThreadedAFetchWaitingForTheTurnThatACloseEndsZeroesItsRecord) {
    const zq_core_timing_t ft = simtest::patient_fetch_timing();
    zq_core_test_set_timing(&ft);
    plug(100);
    static std::atomic<bool> in_callback, release, waiting;
    in_callback = release = waiting = false;
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 4;
    c.on_frame_ready = [](zelox_dev_t *, zelox_frame_t *) {
        if (in_callback.exchange(true)) return;
        while (!release) std::this_thread::yield();
    };
    ASSERT_TRUE(zelox_cap_config_set(&own, &c));
    ASSERT_TRUE(zelox_cap_start(&own));
    auto wait_for = [](const std::atomic<bool> &flag) {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
        while (!flag && Clock::now() < until) std::this_thread::yield();
        return flag.load();
    };
    const uint32_t len = 4u << 20;
    std::thread holder([&] {
        std::vector<uint8_t> b(len);
        zelox_cap_get_frames(&own, 1, b.data(), len, nullptr);
    });
    if (!wait_for(in_callback)) {
        release = true;
        holder.join();
        FAIL() << "no frame came";
    }
    std::vector<uint8_t> buf(len, 0x5C);
    zelox_frame_t fr, poisoned;
    memset(&poisoned, 0xA5, sizeof poisoned);
    fr = poisoned;
    int r = 0;
    std::thread queued([&] {
        zq_priv_fetch_check_set(
            [](void *) {
                waiting = true;
                return false;
            },
            nullptr);
        r = zelox_cap_get_frames(&own, 1, buf.data(), len, &fr);
        zq_priv_fetch_check_set(nullptr, nullptr);
    });
    const bool queued_up = wait_for(waiting);
    std::thread closer([&] { zelox_dev_close(&own); });
    queued.join();
    release = true;
    holder.join();
    closer.join();
    opened = false;
    ASSERT_TRUE(queued_up) << "the second fetch never waited for the turn";
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(all_bytes(buf.data(), len, 0x5C));
    EXPECT_TRUE(info_zeroed(fr.frame_info)) << "record " << describe(fr);
}

INSTANTIATE_TEST_SUITE_P(Families, FetchRun, ::testing::Values(zsim::Family::Epc, zsim::Family::Imx),
                         [](const ::testing::TestParamInfo<zsim::Family> &i) {
                             return std::string(i.param == zsim::Family::Epc ? "Epc" : "Imx");
                         });
