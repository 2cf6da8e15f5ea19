// The life of device handles as an application sees it: library and caller
// handles opened, closed from other threads and from inside their own frame
// callbacks, closes that give up on a call, cameras unplugged and plugged
// back, and stale handles used after their close; and callbacks nested
// through chains of devices. The handle table's invariants are checked by
// the library after every transition (zq_test_util.h turns the checks on).
#include "zq_fake.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- a row of fake cameras ----------------------------------------------------
//
// usb://1:<n> for n = 1 .. count. A camera is held by one transport record
// at a time (an open of a held camera fails, as a claimed USB interface
// does); unplugging it ends what its records can do and frees it, and
// plugging it back makes a new device at the same place. A camera can be
// told to hold its next parameter read until the test lets it go. The
// identity answers come from the fake camera of zq_fake.h.

struct Link {
    int cam;
    int gen;
    bool release = false;
};

struct RigCam {
    bool plugged = true;
    int gen = 0;
    const zelox_ll_dev_t *owner = nullptr;
    bool block_next = false;
    Link *blocked = nullptr; // the read held last, until the test takes it
    zelox_ll_cap_evt_f cb = nullptr;
    void *cb_arg = nullptr;
    zelox_ll_dev_t *cap_ll = nullptr;
};

struct Rig {
    std::mutex m;
    std::condition_variable cv;
    // Held while an event is delivered: a transport close waits for it, as
    // the real backend joins its thread.
    std::mutex emit_m;
    std::vector<RigCam> cams;
    int opens = 0, closes = 0;
    // The next capture stop, whatever camera it is for, is held until the
    // test lets it go (hold_stop, stop_held, stop_release), and then runs
    // `in_stop` (on the stopping thread), if set.
    bool hold_stop = false, stop_held = false, stop_release = false;
    std::function<void(zelox_ll_dev_t *)> in_stop;
};
Rig *g_rig = nullptr;

Link *link_of(const zelox_ll_dev_t *ll) { return static_cast<Link *>(ll->priv); }

bool live_locked(const Link *l) {
    const RigCam &c = g_rig->cams[l->cam];
    return c.plugged && c.gen == l->gen;
}

extern const zelox_ll_ops_t rig_ops;

zelox_ll_dev_t *r_open(zelox_ll_dev_t *ll) {
    if (ll->if_info.type != DEV_IF_USB) return nullptr;
    const int port = ll->if_info.info.usb.usb_port_num;
    std::lock_guard<std::mutex> g(g_rig->m);
    if (port < 1 || port > static_cast<int>(g_rig->cams.size())) return nullptr;
    RigCam &c = g_rig->cams[port - 1];
    if (!c.plugged || c.owner) return nullptr;
    c.owner = ll;
    ll->priv = new Link{port - 1, c.gen};
    ll->ops = &rig_ops;
    ll->init_flag = 1;
    ll->if_info.info.usb.usb_bus_num = 1;
    ll->if_info.info.usb.usb_dev_addr = 3;
    ll->if_info.info.usb.usb_speed = 3;
    g_rig->opens++;
    return ll;
}

void r_close(zelox_ll_dev_t *ll) {
    std::lock_guard<std::mutex> e(g_rig->emit_m);
    std::lock_guard<std::mutex> g(g_rig->m);
    Link *l = link_of(ll);
    RigCam &c = g_rig->cams[l->cam];
    if (c.owner == ll && c.gen == l->gen) c.owner = nullptr;
    if (c.cap_ll == ll) {
        c.cb = nullptr;
        c.cap_ll = nullptr;
    }
    delete l;
    ll->priv = nullptr;
    g_rig->closes++;
}

bool r_param_get(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    {
        std::unique_lock<std::mutex> g(g_rig->m);
        Link *l = link_of(ll);
        if (!live_locked(l)) return false;
        RigCam &c = g_rig->cams[l->cam];
        if (c.block_next) {
            c.block_next = false;
            c.blocked = l;
            g_rig->cv.notify_all();
            g_rig->cv.wait(g, [&] { return l->release; });
        }
    }
    return fake::ops.param_get(ll, items, cnt);
}

bool r_param_set(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    {
        std::lock_guard<std::mutex> g(g_rig->m);
        if (!live_locked(link_of(ll))) return false;
    }
    return fake::ops.param_set(ll, items, cnt);
}

bool r_cap_start(zelox_ll_dev_t *ll, int, zelox_ll_cap_evt_f cb, void *arg) {
    std::lock_guard<std::mutex> g(g_rig->m);
    Link *l = link_of(ll);
    if (!live_locked(l)) return false;
    RigCam &c = g_rig->cams[l->cam];
    c.cb = cb;
    c.cb_arg = arg;
    c.cap_ll = ll;
    return true;
}

bool r_stop(zelox_ll_dev_t *ll) {
    std::function<void(zelox_ll_dev_t *)> in_stop;
    {
        std::unique_lock<std::mutex> g(g_rig->m);
        if (g_rig->hold_stop) {
            g_rig->hold_stop = false;
            g_rig->stop_held = true;
            g_rig->cv.notify_all();
            g_rig->cv.wait(g, [] { return g_rig->stop_release; });
            g_rig->stop_held = false;
            g_rig->stop_release = false;
        }
        in_stop = g_rig->in_stop;
    }
    if (in_stop) in_stop(ll);
    return true;
}

void r_nothing(zelox_ll_dev_t *) {}
std::atomic<int> g_cap_waits{0}; // fetches that told the transport they wait
void r_wait(zelox_ll_dev_t *, int) { g_cap_waits++; }
bool r_reset(zelox_ll_dev_t *, uint8_t) { return true; }
bool r_reg(zelox_ll_dev_t *ll, uint8_t, uint32_t, uint32_t *, uint16_t) {
    std::lock_guard<std::mutex> g(g_rig->m);
    return live_locked(link_of(ll));
}
int r_list(zelox_ll_dev_t *, int) { return 0; }
bool r_init() { return true; }
void r_uninit() {}

const zelox_ll_ops_t rig_ops = {r_init,  r_uninit, nullptr,   r_open,      nullptr,     r_close, r_list,
                                nullptr, nullptr,  r_nothing, r_wait,      r_cap_start, r_stop,  nullptr,
                                r_reset, r_reg,    r_reg,     r_param_set, r_param_get};

// Delivers one frame to the camera's running capture, if any.
void emit_frame(int cam, uint16_t idx) {
    std::vector<uint8_t> b = fake::frame_bytes(idx, 4096, 0xC0DE0000u + idx);
    std::lock_guard<std::mutex> e(g_rig->emit_m);
    zelox_ll_cap_evt_f cb;
    void *arg;
    zelox_ll_dev_t *ll;
    {
        std::lock_guard<std::mutex> g(g_rig->m);
        cb = g_rig->cams[cam].cb;
        arg = g_rig->cams[cam].cb_arg;
        ll = g_rig->cams[cam].cap_ll;
    }
    if (cb) cb(ll, 0, b.data(), static_cast<uint32_t>(b.size()), arg);
}

void unplug(int cam) {
    std::lock_guard<std::mutex> g(g_rig->m);
    RigCam &c = g_rig->cams[cam];
    c.plugged = false;
    c.gen++;
    c.owner = nullptr;
}

void replug(int cam) {
    std::lock_guard<std::mutex> g(g_rig->m);
    g_rig->cams[cam].plugged = true;
}

// Sends a capture event without data to the capture that `ll` runs.
void emit_event(zelox_ll_dev_t *ll, int event) {
    std::lock_guard<std::mutex> e(g_rig->emit_m);
    zelox_ll_cap_evt_f cb = nullptr;
    void *arg = nullptr;
    {
        std::lock_guard<std::mutex> g(g_rig->m);
        for (const RigCam &c : g_rig->cams) {
            if (c.cap_ll != ll) continue;
            cb = c.cb;
            arg = c.cb_arg;
        }
    }
    if (cb) cb(ll, event, nullptr, 0, arg);
}

bool cam_held(int cam) {
    std::lock_guard<std::mutex> g(g_rig->m);
    return g_rig->cams[cam].owner != nullptr;
}

// A caller's handle naming the camera at its bus and port.
void caller_handle(zelox_dev_t *h, int cam) {
    memset(h, 0, sizeof(*h));
    h->init_flag = 1;
    h->if_info.type = DEV_IF_USB;
    h->if_info.info.usb.usb_bus_num = 1;
    h->if_info.info.usb.usb_port_num = static_cast<uint8_t>(cam + 1);
    h->if_info.info.usb.usb_dev_addr = 255;
}

std::string uri_of(int cam) { return "usb://1:" + std::to_string(cam + 1); }

// Opens camera c by URI into devs[c] for every entry of devs, each capturing
// with cfg and sent one frame.
void open_streaming(std::vector<zelox_dev_t *> &devs, const zelox_cap_cfg_t &cfg) {
    for (size_t c = 0; c < devs.size(); c++) {
        devs[c] = zelox_dev_open_by_uri(uri_of(static_cast<int>(c)).c_str());
        ASSERT_NE(devs[c], nullptr);
        ASSERT_TRUE(zelox_cap_config_set(devs[c], &cfg));
        ASSERT_TRUE(zelox_cap_start(devs[c]));
        emit_frame(static_cast<int>(c), 1);
    }
}

// The next capture stop is held when it reaches the transport.
void hold_next_stop() {
    std::lock_guard<std::mutex> g(g_rig->m);
    g_rig->hold_stop = true;
    g_rig->stop_held = false;
    g_rig->stop_release = false;
}

void release_stop() {
    {
        std::lock_guard<std::mutex> g(g_rig->m);
        g_rig->stop_release = true;
    }
    g_rig->cv.notify_all();
}

// Polls until `ready` holds; false after a minute (a test that fails by
// hanging fails instead).
bool poll_until(const std::function<bool()> &ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

zq::HandleState state_of(const zelox_dev_t *h) {
    zq_locker g(zq::gate());
    return zq::handle_state_locked(h);
}

// What the caller does with a handle once zelox_dev_close() has returned.
// A caller's handle is the caller's memory again: a pattern is written over
// it, and intact() tells whether anything wrote to it since. A library
// handle is the library's: let_go() tells whether the library had let go of
// it when the close returned (given back to the pool, or left to a call
// still running on a record opened on it), rather than still closing it.
struct Released {
    zelox_dev_t *h = nullptr;
    bool lib = false;
    zq::HandleState at_return = zq::HandleState::closed;
    std::vector<uint8_t> bytes;
    void take(zelox_dev_t *handle, bool library) {
        h = handle;
        lib = library;
        at_return = state_of(h);
        if (lib) return;
        memset(h, 0x5A, sizeof(*h));
        const auto *b = reinterpret_cast<const uint8_t *>(h);
        bytes.assign(b, b + sizeof(*h));
    }
    bool let_go() const {
        if (!lib) return at_return == zq::HandleState::closed;
        return at_return == zq::HandleState::given_back || at_return == zq::HandleState::left;
    }
    bool intact() const { return lib || (h && memcmp(h, bytes.data(), bytes.size()) == 0); }
};

class HandleLife : public ::testing::Test {
protected:
    fake::Env env;
    void SetUp() override {
        g_rig = new Rig;
        zq_ll_test_set_backends(&rig_ops, &fake::ops_none);
        // Closes give up after 5 ms; fetches wait for frames up to 10 s.
        zq_core_timing_t t = {1, 5, 0, 10000, 0, 10000};
        zq_core_test_set_timing(&t);
    }
    void TearDown() override {
        zq_ll_test_set_backends(&fake::ops, &fake::ops_none);
        delete g_rig;
        g_rig = nullptr;
    }
    static void cameras(int n) {
        std::lock_guard<std::mutex> g(g_rig->m);
        g_rig->cams.assign(static_cast<size_t>(n), RigCam{});
    }
};

// ---- calls left running on a record after its close ---------------------------------

// A call that the test keeps running on a record after the record's close:
// a fetch whose frame callback closed its own device and waits inside the
// callback; a parameter read held by the camera while a close gave up
// waiting for it; or a fetch whose callback waits while another open of its
// handle closes it (giving up on the callback) to open it again, and then
// closes its device, as a callback may.
struct Running {
    enum Kind { callback, gave_up, reopened } kind = callback;
    zelox_dev_t *h = nullptr;
    int cam = 0;
    std::thread t;
    bool started = false, closed = false, release = false; // under g_rig->m
    Link *held = nullptr;

    void let_go() {
        {
            std::lock_guard<std::mutex> g(g_rig->m);
            if (held) held->release = true;
            release = true;
        }
        g_rig->cv.notify_all();
        t.join();
    }
};

thread_local Running *t_running = nullptr;

bool wait_rig(const std::function<bool()> &ready) {
    std::unique_lock<std::mutex> g(g_rig->m);
    return g_rig->cv.wait_for(g, std::chrono::seconds(60), ready);
}

void close_in_callback(zelox_dev_t *dev, zelox_frame_t *) {
    Running *r = t_running;
    if (!r) return;
    t_running = nullptr;
    if (r->kind == Running::callback) zelox_dev_close(dev);
    {
        std::unique_lock<std::mutex> g(g_rig->m);
        r->closed = true;
        g_rig->cv.notify_all();
        g_rig->cv.wait(g, [&] { return r->release; });
    }
    if (r->kind == Running::reopened) zelox_dev_close(dev);
}

// Leaves a call running on the open handle h (camera `cam`, plugged) after
// its close (for `reopened`: once the callback runs; the test then opens the
// handle again); false when the call could not be set up.
bool leave_running(Running *r) {
    if (r->kind != Running::gave_up) {
        r->t = std::thread([r] {
            t_running = r;
            zelox_cap_cfg_t cfg;
            memset(&cfg, 0, sizeof(cfg));
            cfg.cache_frames_cnt = 4;
            cfg.on_frame_ready = close_in_callback;
            const bool ok = zelox_cap_config_set(r->h, &cfg) && zelox_cap_start(r->h);
            {
                std::lock_guard<std::mutex> g(g_rig->m);
                r->started = true;
                if (!ok) r->release = true;
            }
            g_rig->cv.notify_all();
            if (ok) zelox_cap_get_frames(r->h, 1, nullptr, 0, nullptr);
        });
        bool ok = false;
        wait_rig([&] { return r->started; });
        {
            std::lock_guard<std::mutex> g(g_rig->m);
            ok = !r->release;
        }
        if (!ok) {
            r->t.join();
            return false;
        }
        emit_frame(r->cam, 1);
        return wait_rig([&] { return r->closed; });
    }
    {
        std::lock_guard<std::mutex> g(g_rig->m);
        g_rig->cams[r->cam].block_next = true;
        g_rig->cams[r->cam].blocked = nullptr;
    }
    r->t = std::thread([r] {
        zelox_param_item_t it;
        memset(&it, 0, sizeof(it));
        it.param_id = PARAM_FRAME_RATE;
        zelox_param_batch_get(r->h, &it, 1);
    });
    if (!wait_rig([&] { return g_rig->cams[r->cam].blocked != nullptr; })) return false;
    {
        std::lock_guard<std::mutex> g(g_rig->m);
        r->held = g_rig->cams[r->cam].blocked;
        g_rig->cams[r->cam].blocked = nullptr;
    }
    zelox_dev_close(r->h); // gives up after its short wait
    return true;
}

bool param_ok(zelox_dev_t *h) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_FRAME_RATE;
    return zelox_param_batch_get(h, &it, 1);
}

std::string get_uri(zelox_dev_t *h) {
    char buf[64];
    const char *u = zelox_dev_get_uri(h, buf, sizeof(buf));
    return u ? u : "(null)";
}

} // namespace

// The ways a library handle reached two owners: its record left running
// inside its own frame callback, an open of the handle meanwhile, and
// another camera opened by URI. Before, the open (a stale one after the
// callback closed the device, failing on the claimed camera or succeeding on
// the camera plugged back; or one from another thread while the callback
// ran, failing on the camera the callback's record still held) put the
// handle in the pool or opened it, and the running record's teardown, or
// the callback's own close of its device, then reached the handle's next
// owner.
TEST_F(HandleLife, ALibraryHandleLeftToItsCallbackHasOneOwner) {
    struct Row {
        Running::Kind kind;
        bool replugged;
        const char *what;
    };
    for (const Row &row : {Row{Running::callback, false, "closed in its callback, camera still held"},
                           Row{Running::callback, true, "closed in its callback, camera plugged back"},
                           Row{Running::reopened, false, "opened again while its callback runs"}}) {
        SCOPED_TRACE(row.what);
        cameras(3);
        zelox_dev_t *h = zelox_dev_open_by_uri("usb://1:1");
        ASSERT_NE(h, nullptr);
        Running r;
        r.kind = row.kind;
        r.h = h;
        r.cam = 0;
        ASSERT_TRUE(leave_running(&r));
        if (row.replugged) {
            unplug(0);
            replug(0);
        }
        // The handle is the running record's until it is given back.
        EXPECT_EQ(zelox_dev_open(h), nullptr);
        EXPECT_EQ(get_uri(h), "(null)");
        EXPECT_FALSE(param_ok(h));
        zelox_dev_close(h);
        zelox_dev_t *other = zelox_dev_open_by_uri("usb://1:2");
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, h);
        r.let_go();
        // The other camera's handle is whole and its own.
        EXPECT_NE(other->handler, nullptr);
        EXPECT_STREQ(other->product, "ZELOX-ZQT41-A");
        EXPECT_EQ(get_uri(other), "usb://001:002:003");
        EXPECT_TRUE(param_ok(other));
        zelox_dev_t *third = zelox_dev_open_by_uri("usb://1:3");
        ASSERT_NE(third, nullptr);
        EXPECT_NE(third, other);
        EXPECT_TRUE(param_ok(other));
        EXPECT_EQ(get_uri(other), "usb://001:002:003");
        zelox_dev_close(third);
        zelox_dev_close(other);
        for (int c = 0; c < 3; c++) EXPECT_FALSE(cam_held(c)) << c;
        std::lock_guard<std::mutex> g(g_rig->m);
        EXPECT_EQ(g_rig->opens, g_rig->closes);
    }
    EXPECT_EQ(fake::drv().inits.load(), fake::drv().uninits.load());
}

// A fetch queued behind another on the same device, whose frame callback
// closes the device: the queued fetch gives up (-1, as on a closed device)
// instead of holding the close, which returns once it has. Before, the close
// waited out its limit for the queued fetch, which waited for the fetch
// running the close. The close may wait 20 s here, so that a loaded machine
// that is slow to run the queued fetch never takes it that far.
TEST_F(HandleLife, ThreadedFetchQueuedBehindACallbackThatClosesTheDevice) {
    static zelox_dev_priv_t *rec;
    static std::atomic<bool> closed;
    static std::atomic<int64_t> close_ms;
    constexpr int64_t kCloseLimitMs = 20000;
    const zq_core_timing_t t = {100, kCloseLimitMs / 100, 0, 10000, 0, 10000};
    zq_core_test_set_timing(&t);
    cameras(1);
    zelox_dev_t *h = zelox_dev_open_by_uri("usb://1:1");
    ASSERT_NE(h, nullptr);
    rec = fake::priv(h);
    closed = false;
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 4;
    cfg.on_frame_ready = [](zelox_dev_t *dev, zelox_frame_t *) {
        // Closes once the second fetch has been let in by the gate.
        for (;;) {
            {
                zq_locker g(zq::gate());
                if (rec->inflight >= 2) break;
            }
            std::this_thread::yield();
        }
        const auto t0 = std::chrono::steady_clock::now();
        zelox_dev_close(dev);
        close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        closed = true;
    };
    ASSERT_TRUE(zelox_cap_config_set(h, &cfg));
    ASSERT_TRUE(zelox_cap_start(h));
    emit_frame(0, 1);
    int first = 0, second = 0;
    std::thread a([&] { first = zelox_cap_get_frames(h, 1, nullptr, 0, nullptr); });
    std::thread b([&] { second = zelox_cap_get_frames(h, 1, nullptr, 0, nullptr); });
    a.join();
    b.join();
    EXPECT_TRUE(closed.load());
    EXPECT_LT(close_ms.load(), kCloseLimitMs / 2) << "the close waited for the queued fetch";
    // One fetch ran the callback and ended with the close; the other gave up
    // waiting for its turn (or was refused at the gate had the close come
    // first, which the callback waits to rule out).
    EXPECT_EQ(std::min(first, second), -2);
    EXPECT_EQ(std::max(first, second), -1);
    EXPECT_FALSE(cam_held(0));
}

// A frame that arrives just after a fetch's wait ran out is delivered by the
// fetch's last pass; a callback that closes the device there ends the fetch
// as one in the wait does: zelox_cap_get_frames() answers -2. The frame is
// sent after a delay that sweeps across the end of the 1 ms wait.
TEST_F(HandleLife, ThreadedCallbackClosingAfterTheWaitRanOut) {
    cameras(1);
    zq_core_timing_t t = {1, 5, 0, 1, 0, 1};
    zq_core_test_set_timing(&t);
    static std::atomic<bool> closed;
    int closes = 0;
    for (int i = 0; i < 1000; i++) {
        zelox_dev_t d;
        caller_handle(&d, 0);
        ASSERT_EQ(zelox_dev_open(&d), &d);
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        cfg.on_frame_ready = [](zelox_dev_t *dev, zelox_frame_t *) {
            zelox_dev_close(dev);
            closed = true;
        };
        closed = false;
        ASSERT_TRUE(zelox_cap_config_set(&d, &cfg));
        ASSERT_TRUE(zelox_cap_start(&d));
        std::thread sender([i] {
            std::atomic<int> spin{0};
            while (spin.fetch_add(1, std::memory_order_relaxed) < (i * 7919) % 20000) {}
            emit_frame(0, 1);
        });
        const int r = zelox_cap_get_frames(&d, 1, nullptr, 0, nullptr);
        sender.join();
        if (closed) {
            closes++;
            ASSERT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE) << "round " << i;
        }
        zelox_dev_close(&d);
    }
    EXPECT_GT(closes, 0);
    EXPECT_FALSE(cam_held(0));
}

// Frame callbacks nested through a chain of devices: each camera's callback
// fetches on the next camera, and the last one closes its own device. The
// close sees the fetch that runs it at any depth: it does not wait for it,
// the device is torn down when that fetch returns, and the others stay
// open. Before, calls past 32 nested entries were not remembered, and the
// close waited out its limit (logged) for a fetch of its own thread.
TEST_F(HandleLife, CallbacksNestedThroughAChainOfDevices) {
    static std::vector<zelox_dev_t *> chain;
    static std::vector<int> inner;
    for (int n : {16, 17, 60}) {
        SCOPED_TRACE(n);
        cameras(n);
        zqtest::LogCapture log("zq_handle_chain");
        chain.assign(static_cast<size_t>(n), nullptr);
        inner.assign(static_cast<size_t>(n), 99);
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 2;
        cfg.on_frame_ready = [](zelox_dev_t *dev, zelox_frame_t *) {
            const size_t i = static_cast<size_t>(std::find(chain.begin(), chain.end(), dev) - chain.begin());
            if (i + 1 < chain.size()) {
                inner[i + 1] = zelox_cap_get_frames(chain[i + 1], 1, nullptr, 0, nullptr);
            } else if (i + 1 == chain.size()) {
                zelox_dev_close(dev);
            }
        };
        ASSERT_NO_FATAL_FAILURE(open_streaming(chain, cfg));
        inner[0] = zelox_cap_get_frames(chain[0], 1, nullptr, 0, nullptr);
        EXPECT_FALSE(log.has("api wait timeout"));
        for (int c = 0; c + 1 < n; c++) EXPECT_EQ(inner[static_cast<size_t>(c)], 1) << c;
        EXPECT_FALSE(cam_held(n - 1)); // torn down when its fetch returned
        for (int c = 0; c + 1 < n; c++) {
            EXPECT_TRUE(param_ok(chain[static_cast<size_t>(c)])) << c;
            zelox_dev_close(chain[static_cast<size_t>(c)]);
        }
        for (int c = 0; c < n; c++) EXPECT_FALSE(cam_held(c)) << c;
    }
}

// Two closes of one handle on two threads, each order forced: the first
// close is held in its capture stop (or, in the last row, is the one under
// way) while the second comes. The second returns only once the first, or
// the reopen it closes for, has let go of the handle, and then the handle
// is the caller's: nothing writes to it any more. A close from a callback of
// the record's own fetch never waits for the other close. Before, the second
// close returned at once ("already being closed") while the first still
// wrote the handle.
TEST_F(HandleLife, ThreadedTwoClosesOfOneHandle) {
    enum class First { callback_close, reopen, other_close };
    struct Row {
        First first;
        bool lib;
        const char *what;
    };
    // Closes wait up to 10 s for calls in flight: no close here gives up.
    zq_core_timing_t t = {10, 1000, 0, 10000, 0, 10000};
    zq_core_test_set_timing(&t);
    static std::atomic<bool> in_callback;
    for (const Row &row : {Row{First::callback_close, false, "a callback's close, then another: caller's handle"},
                           Row{First::callback_close, true, "a callback's close, then another: library handle"},
                           Row{First::reopen, false, "a reopen's close, then a close: caller's handle"},
                           Row{First::reopen, true, "a reopen's close, then a close: library handle"},
                           Row{First::other_close, false, "a close, then a callback's close of its own device"}}) {
        SCOPED_TRACE(row.what);
        cameras(1);
        zqtest::LogCapture log("zq_handle_two_closes");
        zelox_dev_t mine;
        caller_handle(&mine, 0);
        zelox_dev_t *h = row.lib ? zelox_dev_open_by_uri("usb://1:1") : zelox_dev_open(&mine);
        ASSERT_NE(h, nullptr);
        std::atomic<bool> second_done{false};
        Released released;
        std::thread second;
        auto close_second = [&] {
            second = std::thread([&] {
                zelox_dev_close(h);
                released.take(h, row.lib);
                second_done = true;
            });
        };
        if (row.first == First::reopen) {
            hold_next_stop();
            zelox_dev_t *reopened = nullptr;
            std::thread b([&] { reopened = zelox_dev_open(h); });
            ASSERT_TRUE(wait_rig([] { return g_rig->stop_held; }));
            close_second();
            ASSERT_TRUE(poll_until([&] { return second_done || zq::handle_test_closes_waiting() > 0; }));
            EXPECT_FALSE(second_done.load()) << "the close returned while the reopen held the handle";
            release_stop();
            b.join();
            second.join();
            EXPECT_EQ(reopened, h); // and the second close closed what it opened
        } else {
            in_callback = false;
            zelox_cap_cfg_t cfg;
            memset(&cfg, 0, sizeof(cfg));
            cfg.cache_frames_cnt = 4;
            cfg.on_frame_ready = row.first == First::callback_close
                                     ? [](zelox_dev_t *dev, zelox_frame_t *) { zelox_dev_close(dev); }
                                     : [](zelox_dev_t *dev, zelox_frame_t *) {
                                           in_callback = true;
                                           // Once the other close is under way.
                                           poll_until([dev] { return state_of(dev) == zq::HandleState::closing; });
                                           zelox_dev_close(dev);
                                       };
            ASSERT_TRUE(zelox_cap_config_set(h, &cfg));
            ASSERT_TRUE(zelox_cap_start(h));
            if (row.first == First::callback_close) hold_next_stop();
            int fetched = 0;
            std::thread f([&] { fetched = zelox_cap_get_frames(h, 1, nullptr, 0, nullptr); });
            emit_frame(0, 1);
            if (row.first == First::callback_close) {
                ASSERT_TRUE(wait_rig([] { return g_rig->stop_held; }));
                close_second();
                ASSERT_TRUE(poll_until([&] { return second_done || zq::handle_test_closes_waiting() > 0; }));
                EXPECT_FALSE(second_done.load()) << "the close returned while the callback's close held the handle";
                release_stop();
            } else {
                ASSERT_TRUE(poll_until([] { return in_callback.load(); }));
                close_second();
            }
            f.join();
            second.join();
            EXPECT_EQ(fetched, ZELOX_ERR_CAP_WRONG_STATE);
        }
        EXPECT_TRUE(released.let_go()) << "the close returned before the handle was let go";
        EXPECT_TRUE(released.intact()) << "the handle was written after its close returned";
        EXPECT_FALSE(log.has("api wait timeout"));
        EXPECT_FALSE(cam_held(0));
        std::lock_guard<std::mutex> g(g_rig->m);
        EXPECT_EQ(g_rig->opens, g_rig->closes);
    }
}

// Frame callbacks that fetch on each other's cameras, all at once: camera
// i's callback takes the ready frame of camera i + 1 (the last one's, of the
// first) with zelox_cap_get_frame() while every other callback is running
// too. The fetch whose wait for the next camera's turn would close the
// cycle is refused (-1); the others wait for their turn and get it. Before,
// every callback waited for the next camera's turn for ever.
TEST_F(HandleLife, ThreadedCallbacksFetchingOnEachOthersCameras) {
    static std::vector<zelox_dev_t *> ring;
    static std::vector<int> inner;
    static std::atomic<int> arrived;
    for (int n : {2, 3}) {
        SCOPED_TRACE(n);
        cameras(n);
        ring.assign(static_cast<size_t>(n), nullptr);
        inner.assign(static_cast<size_t>(n), 99);
        arrived = 0;
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 2;
        cfg.on_frame_ready = [](zelox_dev_t *dev, zelox_frame_t *) {
            const size_t i = static_cast<size_t>(std::find(ring.begin(), ring.end(), dev) - ring.begin());
            if (i >= ring.size()) return;
            arrived++;
            poll_until([] { return arrived.load() >= static_cast<int>(ring.size()); });
            inner[i] = zelox_cap_get_frame(ring[(i + 1) % ring.size()], nullptr, 0, nullptr);
        };
        ASSERT_NO_FATAL_FAILURE(open_streaming(ring, cfg));
        std::vector<int> outer(static_cast<size_t>(n), 99);
        std::atomic<int> done{0};
        std::vector<std::thread> ts;
        for (int c = 0; c < n; c++) {
            ts.emplace_back([&, c] {
                outer[static_cast<size_t>(c)] = zelox_cap_get_frames(ring[static_cast<size_t>(c)], 1, nullptr, 0,
                                                                     nullptr);
                done++;
            });
        }
        const bool ended = poll_until([&] { return done.load() == n; });
        EXPECT_TRUE(ended) << "the callbacks wait for each other";
        if (!ended) {
            // A close ends every wait for a turn.
            for (zelox_dev_t *d : ring) zelox_dev_close(d);
        }
        for (std::thread &t : ts) t.join();
        if (!ended) continue;
        for (int c = 0; c < n; c++) EXPECT_EQ(outer[static_cast<size_t>(c)], 1) << c;
        EXPECT_EQ(std::count(inner.begin(), inner.end(), -1), 1);
        EXPECT_EQ(std::count_if(inner.begin(), inner.end(), [](int r) { return r >= 0; }), n - 1);
        for (zelox_dev_t *d : ring) zelox_dev_close(d);
    }
}

// A fetch waiting for frames when a stop or a close on another thread ends
// its wait, with the wake forced to come before the stop has marked the
// capture stopped: the transport's stop sends the capture a cancel event
// (as a USB backend's cancelled transfers do) and lets the stop go on only
// once the fetch has returned or waits for the stop to settle. The fetch
// answers -2, never 0 ("timed out, capture goes on"), which it did before.
TEST_F(HandleLife, ThreadedFetchEndedByAStopOrACloseAnswersMinusTwo) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        cameras(1);
        zelox_dev_t d;
        caller_handle(&d, 0);
        ASSERT_EQ(zelox_dev_open(&d), &d);
        zelox_cap_cfg_t cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.cache_frames_cnt = 4;
        ASSERT_TRUE(zelox_cap_config_set(&d, &cfg));
        ASSERT_TRUE(zelox_cap_start(&d));
        g_cap_waits = 0;
        std::atomic<bool> done{false};
        int r = 99;
        std::thread f([&] {
            r = zelox_cap_get_frames(&d, 1, nullptr, 0, nullptr);
            done = true;
        });
        ASSERT_TRUE(poll_until([] { return g_cap_waits.load() > 0; }));
        {
            std::lock_guard<std::mutex> g(g_rig->m);
            g_rig->in_stop = [&done](zelox_ll_dev_t *ll) {
                emit_event(ll, ZELOX_ERR_CAP_CANCEL);
                poll_until([&done] { return done.load() || zq_cap_test_fetches_settling() > 0; });
            };
        }
        if (close) {
            zelox_dev_close(&d);
        } else {
            EXPECT_TRUE(zelox_cap_stop(&d));
        }
        f.join();
        {
            std::lock_guard<std::mutex> g(g_rig->m);
            g_rig->in_stop = nullptr;
        }
        EXPECT_EQ(r, ZELOX_ERR_CAP_WRONG_STATE);
        zelox_dev_close(&d);
        EXPECT_FALSE(cam_held(0));
    }
}

// A model-based random test of the handles' life. Random sequences of opens
// (of caller handles, reopens, opens by URI, stale opens of library handles),
// closes from this and from another thread, closes inside a frame callback
// and closes that give up on a held call (both leave the record running),
// the end of those calls, two closes of one handle at once and a close
// racing a reopen of it (the first held in its capture stop while the
// second comes), unplugs and plugs, and stale calls on closed, given-back
// and left handles. The model predicts each result; after every step each
// handle the model holds open still works and is its own, the cameras held
// are exactly those the model says, and every caller's handle closed since
// it was last opened (a pattern written over it when its close returned) is
// unwritten; the library checks its table's invariants after every
// transition.
TEST_F(HandleLife, ThreadedModelOfOpensClosesAndLeftRecords) {
    constexpr int kCams = 4, kSlots = 3, kSteps = 1500;
    enum class St { closed, open, left, given_back };
    struct H {
        zelox_dev_t *h;
        bool lib;
        St st;
        int cam, gen;
    };
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        cameras(kCams);
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        static zelox_dev_t slots[kSlots];
        memset(slots, 0, sizeof(slots));
        std::vector<H> hs;
        for (auto &s : slots) hs.push_back({&s, false, St::closed, -1, -1});
        std::vector<std::unique_ptr<Running>> running;
        int gens[kCams] = {0}; // generation of each camera, as the model counts them
        bool plugged[kCams] = {true, true, true, true};

        auto held_by_model = [&](int cam) {
            for (const H &x : hs)
                if (x.st == St::open && x.cam == cam && x.gen == gens[cam]) return true;
            return false;
        };
        // Records left running hold their camera until their call ends.
        std::vector<std::pair<int, int>> left_cams; // (cam, gen) per entry of `running`
        auto claimed = [&](int cam) {
            if (held_by_model(cam)) return true;
            for (const auto &[c, g] : left_cams)
                if (c == cam && g == gens[cam]) return true;
            return false;
        };
        auto find = [&](zelox_dev_t *h) -> H * {
            for (H &x : hs)
                if (x.h == h) return &x;
            return nullptr;
        };
        auto opened_as = [&](H &x, int cam) {
            x.st = St::open;
            x.cam = cam;
            x.gen = gens[cam];
        };
        // A library handle released while a call runs on a record opened on
        // it waits (left) until that call ends.
        auto lingering = [&](const H &x) {
            for (const auto &r : running)
                if (r->h == x.h) return true;
            return false;
        };
        // Caller's handles whose close returned: the caller's memory, with a
        // pattern written over it.
        std::vector<Released> released;
        auto closed_as = [&](H &x) {
            const bool was_open = x.st == St::open;
            x.st = x.lib ? (lingering(x) ? St::left : St::given_back) : St::closed;
            if (!was_open || x.lib) return;
            released.emplace_back();
            released.back().take(x.h, false);
        };
        auto reuse = [&](zelox_dev_t *h) {
            released.erase(
                std::remove_if(released.begin(), released.end(), [h](const Released &r) { return r.h == h; }),
                released.end());
        };
        // An open of a handle the model has open: it is closed first, then
        // opened again on its own camera.
        auto reopen = [&](H &x, const std::string &what) {
            const int cam = x.cam;
            x.st = x.lib ? (lingering(x) ? St::left : St::given_back) : St::closed;
            const bool expect = plugged[cam] && !claimed(cam);
            zelox_dev_t *r = zelox_dev_open(x.h);
            EXPECT_EQ(r != nullptr, expect) << what;
            if (r) {
                EXPECT_EQ(r, x.h) << what;
                opened_as(x, cam);
            }
        };

        for (int step = 0; step < kSteps && !HasFailure(); step++) {
            const unsigned what = rng() % 110;
            std::string trace = "step " + std::to_string(step) + " op " + std::to_string(what);
            SCOPED_TRACE(trace);
            if (what < 10) { // open a caller's handle, or reopen it
                H &x = hs[pick(kSlots)];
                if (x.st == St::open) {
                    reopen(x, "reopen of a caller's handle");
                } else {
                    const int cam = static_cast<int>(pick(kCams));
                    reuse(x.h);
                    caller_handle(x.h, cam);
                    const bool expect = plugged[cam] && !claimed(cam);
                    zelox_dev_t *r = zelox_dev_open(x.h);
                    EXPECT_EQ(r != nullptr, expect) << "open of a caller's handle";
                    if (r) opened_as(x, cam);
                }
            } else if (what < 24) { // open by URI
                const int cam = static_cast<int>(pick(kCams));
                const bool expect = plugged[cam] && !claimed(cam);
                zelox_dev_t *r = zelox_dev_open_by_uri(uri_of(cam).c_str());
                EXPECT_EQ(r != nullptr, expect) << "open by URI";
                if (r) {
                    H *x = find(r);
                    if (x) {
                        // Only a handle given back may come back.
                        EXPECT_EQ(x->st, St::given_back) << "a handle returned to a second owner";
                    } else {
                        hs.push_back({r, true, St::given_back, -1, -1});
                        x = &hs.back();
                    }
                    opened_as(*x, cam);
                }
            } else if (what < 32) { // a stale or current open of a library handle
                std::vector<H *> libs;
                for (H &x : hs)
                    if (x.lib) libs.push_back(&x);
                if (libs.empty()) continue;
                H &x = *libs[pick(libs.size())];
                if (x.st == St::open) {
                    reopen(x, "open of an open library handle");
                } else {
                    EXPECT_EQ(zelox_dev_open(x.h), nullptr) << "open of a library handle after its close";
                }
            } else if (what < 44) { // close, here or on another thread
                H &x = hs[pick(hs.size())];
                if (what < 38) {
                    zelox_dev_close(x.h);
                } else {
                    std::thread([&] { zelox_dev_close(x.h); }).join();
                }
                if (x.st == St::open) closed_as(x);
            } else if (what < 52) { // stale or current reads
                H &x = hs[pick(hs.size())];
                // The URI of a caller's closed handle is read from the handle,
                // which holds the pattern now: only the library's state is read.
                const bool patterned = std::any_of(released.begin(), released.end(),
                                                   [&x](const Released &r) { return r.h == x.h; });
                const std::string uri = patterned ? "" : get_uri(x.h);
                if (x.st == St::open) {
                    char want[32];
                    snprintf(want, sizeof(want), "usb://001:%03d:003", x.cam + 1);
                    EXPECT_EQ(uri, want);
                } else if (x.lib) {
                    EXPECT_EQ(uri, "(null)");
                }
                const bool live = x.st == St::open && plugged[x.cam] && x.gen == gens[x.cam];
                EXPECT_EQ(param_ok(x.h), live) << "parameter read";
            } else if (what < 70) { // leave a call running after a close or a reopen
                if (running.size() >= 2) continue;
                std::vector<H *> ready;
                for (H &x : hs)
                    if (x.st == St::open && plugged[x.cam] && x.gen == gens[x.cam]) ready.push_back(&x);
                if (ready.empty()) continue;
                H &x = *ready[pick(ready.size())];
                auto r = std::make_unique<Running>();
                r->kind = what < 60 ? Running::callback : what < 65 ? Running::gave_up : Running::reopened;
                r->h = x.h;
                r->cam = x.cam;
                ASSERT_TRUE(leave_running(r.get()));
                left_cams.push_back({x.cam, x.gen});
                const bool reopening = r->kind == Running::reopened;
                running.push_back(std::move(r));
                if (reopening) {
                    reopen(x, "reopen while a callback runs");
                } else {
                    closed_as(x);
                }
            } else if (what < 82) { // a left call ends
                if (running.empty()) continue;
                const size_t i = pick(running.size());
                zelox_dev_t *h = running[i]->h;
                // A reopened one closes its device (whatever the handle holds
                // now) from its callback as it ends.
                const bool closes = running[i]->kind == Running::reopened;
                H *x = find(h);
                const bool was_open = x && x->st == St::open;
                running[i]->let_go();
                running.erase(running.begin() + static_cast<long>(i));
                left_cams.erase(left_cams.begin() + static_cast<long>(i));
                if (x && closes && was_open) closed_as(*x);
                if (x && x->lib && x->st == St::left && !lingering(*x)) x->st = St::given_back;
            } else if (what >= 100) { // two closes of one handle at once, or a close racing a reopen
                std::vector<H *> open;
                for (H &x : hs)
                    if (x.st == St::open) open.push_back(&x);
                if (open.empty()) continue;
                H &x = *open[pick(open.size())];
                const bool reopening = what >= 105;
                const int cam = x.cam;
                hold_next_stop();
                zelox_dev_t *reopened = nullptr;
                std::thread first([&] {
                    if (reopening) {
                        reopened = zelox_dev_open(x.h);
                    } else {
                        zelox_dev_close(x.h);
                    }
                });
                if (!wait_rig([] { return g_rig->stop_held; })) {
                    ADD_FAILURE() << "no capture stop";
                    release_stop();
                    first.join();
                    break;
                }
                std::atomic<bool> second_done{false};
                Released rel;
                std::thread second([&] {
                    zelox_dev_close(x.h);
                    rel.take(x.h, x.lib);
                    second_done = true;
                });
                EXPECT_TRUE(poll_until([&] { return second_done || zq::handle_test_closes_waiting() > 0; }));
                EXPECT_FALSE(second_done.load()) << "a close returned while another thread's close held the handle";
                release_stop();
                first.join();
                second.join();
                EXPECT_TRUE(rel.let_go()) << "the close returned before the handle was let go";
                x.st = x.lib ? (lingering(x) ? St::left : St::given_back) : St::closed;
                if (reopening) {
                    // The reopen opened the camera again, if it could, and
                    // the close that waited for it closed it.
                    EXPECT_EQ(reopened != nullptr, plugged[cam] && !claimed(cam)) << "reopen";
                    if (reopened) {
                        EXPECT_EQ(reopened, x.h);
                    }
                }
                if (!x.lib) released.push_back(rel);
            } else if (what < 89) { // unplug
                const int cam = static_cast<int>(pick(kCams));
                unplug(cam);
                plugged[cam] = false;
                gens[cam]++;
            } else { // plug back
                const int cam = static_cast<int>(pick(kCams));
                replug(cam);
                plugged[cam] = true;
            }

            // Every handle the model holds open works and is its own; the
            // cameras held are those the model says.
            for (H &x : hs) {
                if (x.st != St::open) continue;
                EXPECT_EQ(x.h->handler != nullptr, true);
                EXPECT_STREQ(x.h->product, "ZELOX-ZQT41-A");
                zelox_dev_info_t info;
                EXPECT_NE(zelox_dev_get_info(x.h, &info), nullptr);
                EXPECT_EQ(param_ok(x.h), plugged[x.cam] && x.gen == gens[x.cam]);
            }
            for (int c = 0; c < kCams; c++) EXPECT_EQ(cam_held(c), plugged[c] && claimed(c)) << "camera " << c;
            for (const Released &r : released) EXPECT_TRUE(r.intact()) << "a handle written after its close returned";
        }
        for (auto &r : running) r->let_go();
        running.clear();
        for (H &x : hs) zelox_dev_close(x.h);
        for (int c = 0; c < kCams; c++) EXPECT_FALSE(cam_held(c)) << c;
        std::lock_guard<std::mutex> g(g_rig->m);
        EXPECT_EQ(g_rig->opens, g_rig->closes);
    }
    EXPECT_EQ(fake::drv().inits.load(), fake::drv().uninits.load());
}
