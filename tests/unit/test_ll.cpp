// Transport front: backend choice, list filling, forwarding and empty slots,
// checked against fake backend tables that record every call.
#include "zelox.h"
#include "zq_internal.h"
#include "zq_ll_backends.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every call of a fake backend, as text: "<backend>:<slot>(<args>)".
std::vector<std::string> g_calls;

struct FakeCfg {
    bool init_ok = true;
    bool open_ok = false; // dev_open / dev_open_by_fd claim the record
    bool set_ops = false; // the backend itself writes ll->ops on open
    int list_result = 0;  // what dev_list answers
    int seek_result = 0;
    bool bool_result = true; // exe_cmd, cap_start, ...
    int tx_result = 0;
};
FakeCfg g_cfg[2];
extern const zelox_ll_ops_t g_fake_full[2];

template <int B>
void rec(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
template <int B>
void rec(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_calls.push_back(std::string(B == 0 ? "usb:" : "file:") + buf);
}

template <int B>
bool f_init() {
    rec<B>("init");
    return g_cfg[B].init_ok;
}
template <int B>
void f_uninit() {
    rec<B>("uninit");
}
template <int B>
void f_set_debug(int l) {
    rec<B>("set_debug(%d)", l);
}
template <int B>
zelox_ll_dev_t *f_open(zelox_ll_dev_t *ll) {
    rec<B>("dev_open");
    if (!g_cfg[B].open_ok) return nullptr;
    if (g_cfg[B].set_ops) ll->ops = &g_fake_full[B];
    return ll;
}
template <int B>
zelox_ll_dev_t *f_open_fd(zelox_ll_dev_t *ll, int fd) {
    rec<B>("dev_open_by_fd(%d)", fd);
    return g_cfg[B].open_ok ? ll : nullptr;
}
template <int B>
void f_close(zelox_ll_dev_t *) {
    rec<B>("dev_close");
}
zelox_ll_dev_t *g_list_base = nullptr;
template <int B>
int f_list(zelox_ll_dev_t *list, int cap) {
    rec<B>("dev_list(at=%td,cap=%d)", list - g_list_base, cap);
    return g_cfg[B].list_result;
}
template <int B>
bool f_exe(zelox_ll_dev_t *, uint8_t dir, uint8_t req, uint16_t val, void *, int len, int to) {
    rec<B>("exe_cmd(%u,0x%02x,0x%04x,%d,%d)", dir, req, val, len, to);
    return g_cfg[B].bool_result;
}
template <int B>
int f_tx(zelox_ll_dev_t *, const void *, int len) {
    rec<B>("tx_data(%d)", len);
    return g_cfg[B].tx_result;
}
template <int B>
void f_abort(zelox_ll_dev_t *) {
    rec<B>("cap_abort");
}
template <int B>
void f_wait(zelox_ll_dev_t *, int w) {
    rec<B>("cap_wait(%d)", w);
}
template <int B>
bool f_start(zelox_ll_dev_t *, int loop, zelox_ll_cap_evt_f, void *arg) {
    rec<B>("cap_start(%d,%p)", loop, arg);
    return g_cfg[B].bool_result;
}
template <int B>
bool f_stop(zelox_ll_dev_t *) {
    rec<B>("cap_stop");
    return g_cfg[B].bool_result;
}
template <int B>
int f_seek(zelox_ll_dev_t *, int pos, int origin) {
    rec<B>("cap_seek(%d,%d)", pos, origin);
    return g_cfg[B].seek_result;
}
template <int B>
bool f_reset(zelox_ll_dev_t *, uint8_t t) {
    rec<B>("dev_reset(%u)", t);
    return g_cfg[B].bool_result;
}
template <int B>
bool f_regw(zelox_ll_dev_t *, uint8_t t, uint32_t a, uint32_t *, uint16_t n) {
    rec<B>("reg_write(%u,0x%x,%u)", t, a, n);
    return g_cfg[B].bool_result;
}
template <int B>
bool f_regr(zelox_ll_dev_t *, uint8_t t, uint32_t a, uint32_t *, uint16_t n) {
    rec<B>("reg_read(%u,0x%x,%u)", t, a, n);
    return g_cfg[B].bool_result;
}
template <int B>
bool f_pset(zelox_ll_dev_t *, zelox_ll_param_item_t *, int n) {
    rec<B>("param_set(%d)", n);
    return g_cfg[B].bool_result;
}
template <int B>
bool f_pget(zelox_ll_dev_t *, zelox_ll_param_item_t *, int n) {
    rec<B>("param_get(%d)", n);
    return g_cfg[B].bool_result;
}

template <int B>
constexpr zelox_ll_ops_t full_table() {
    return {f_init<B>,  f_uninit<B>, f_set_debug<B>, f_open<B>, f_open_fd<B>, f_close<B>, f_list<B>,
            f_exe<B>,   f_tx<B>,     f_abort<B>,     f_wait<B>, f_start<B>,   f_stop<B>,  f_seek<B>,
            f_reset<B>, f_regw<B>,   f_regr<B>,      f_pset<B>, f_pget<B>};
}
const zelox_ll_ops_t g_fake_full[2] = {full_table<0>(), full_table<1>()};

// A USB-like table: the full fake with seek (and nothing else) left empty.
zelox_ll_ops_t usb_without_seek() {
    zelox_ll_ops_t t = g_fake_full[0];
    t.cap_seek = nullptr;
    return t;
}
const zelox_ll_ops_t g_usb_no_seek = usb_without_seek();
const zelox_ll_ops_t g_all_empty = {};

// Sends the default logger to a file (console silent) while alive.
struct LogCapture : zqtest::LogCapture {
    LogCapture() : zqtest::LogCapture("zq_ll_") {}
};

class LlFront : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_cfg[0] = FakeCfg{};
        g_cfg[1] = FakeCfg{};
        zq_ll_test_set_backends(&g_fake_full[0], &g_fake_full[1]);
    }
    void TearDown() override { zq_ll_test_set_backends(nullptr, nullptr); }
    using Calls = std::vector<std::string>;
};

TEST_F(LlFront, InitStopsAtTheFirstFailingBackend) {
    struct Case {
        bool usb_ok, file_ok;
        bool result;
        Calls calls;
        const char *msg; // expected error line, or null
    };
    const Case cases[] = {
        {true, true, true, {"usb:init", "file:init"}, nullptr},
        {false, true, false, {"usb:init"}, "[zelox_ll_init]ll_init failed: ll[0]\n"},
        {true, false, false, {"usb:init", "file:init"}, "[zelox_ll_init]ll_init failed: ll[1]\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        g_calls.clear();
        g_cfg[0].init_ok = c.usb_ok;
        g_cfg[1].init_ok = c.file_ok;
        EXPECT_EQ(zelox_ll_init(), c.result);
        EXPECT_EQ(g_calls, c.calls);
        std::string text = log.text();
        if (c.msg) {
            EXPECT_NE(text.find(c.msg), std::string::npos) << text;
            EXPECT_NE(text.find("[ERR]"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
    // A backend without an init slot cannot be started either.
    zq_ll_test_set_backends(&g_all_empty, &g_fake_full[1]);
    g_calls.clear();
    EXPECT_FALSE(zelox_ll_init());
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(LlFront, UninitAndDebugReachBothBackendsUsbFirst) {
    zelox_ll_uninit();
    zelox_ll_set_debug(3);
    EXPECT_EQ(g_calls, (Calls{"usb:uninit", "file:uninit", "usb:set_debug(3)", "file:set_debug(3)"}));
    // Empty slots are skipped, the other backend is still reached.
    zq_ll_test_set_backends(&g_all_empty, &g_fake_full[1]);
    g_calls.clear();
    zelox_ll_uninit();
    zelox_ll_set_debug(1);
    EXPECT_EQ(g_calls, (Calls{"file:uninit", "file:set_debug(1)"}));
}

TEST_F(LlFront, ListFillsUsbFirstThenReplayAfterIt) {
    zelox_ll_dev_t list[8] = {};
    g_list_base = list;
    struct Case {
        int cap, usb, file;
        int result;
        Calls calls;
    };
    const Case cases[] = {
        // USB finds one of four: replay is asked for three more after it.
        {4, 1, 0, 1, {"usb:dev_list(at=0,cap=4)", "file:dev_list(at=1,cap=3)"}},
        {4, 1, 2, 3, {"usb:dev_list(at=0,cap=4)", "file:dev_list(at=1,cap=3)"}},
        // USB fills everything: replay is not asked.
        {2, 2, 5, 2, {"usb:dev_list(at=0,cap=2)"}},
        // A backend claiming more than its room is held to the room.
        {2, 9, 5, 2, {"usb:dev_list(at=0,cap=2)"}},
        {3, 1, 9, 3, {"usb:dev_list(at=0,cap=3)", "file:dev_list(at=1,cap=2)"}},
        // A negative answer (an error) fills nothing: replay starts at 0.
        {4, -5, 1, 1, {"usb:dev_list(at=0,cap=4)", "file:dev_list(at=0,cap=4)"}},
        {4, 2, -1, 2, {"usb:dev_list(at=0,cap=4)", "file:dev_list(at=2,cap=2)"}},
        {4, -1, -1, 0, {"usb:dev_list(at=0,cap=4)", "file:dev_list(at=0,cap=4)"}},
        // No room: no backend is asked.
        {0, 1, 1, 0, {}},
        {-3, 1, 1, 0, {}},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_cfg[0].list_result = c.usb;
        g_cfg[1].list_result = c.file;
        EXPECT_EQ(zelox_ll_dev_list(list, c.cap), c.result) << c.cap << " " << c.usb << " " << c.file;
        EXPECT_EQ(g_calls, c.calls) << c.cap << " " << c.usb << " " << c.file;
    }
    g_calls.clear();
    EXPECT_EQ(zelox_ll_dev_list(nullptr, 4), 0);
    EXPECT_TRUE(g_calls.empty());
    // A backend without a list slot lists nothing; the other still fills.
    zq_ll_test_set_backends(&g_all_empty, &g_fake_full[1]);
    g_cfg[1].list_result = 2;
    EXPECT_EQ(zelox_ll_dev_list(list, 4), 2);
    EXPECT_EQ(g_calls, (Calls{"file:dev_list(at=0,cap=4)"}));
}

TEST_F(LlFront, OpenAsksUsbThenReplayAndRemembersTheClaimer) {
    zelox_ll_dev_t ll = {};
    // Nobody claims it.
    EXPECT_EQ(zelox_ll_dev_open(&ll), nullptr);
    EXPECT_EQ(g_calls, (Calls{"usb:dev_open", "file:dev_open"}));
    EXPECT_EQ(ll.ops, nullptr);

    // Replay claims it; the front records the claiming table.
    g_calls.clear();
    g_cfg[1].open_ok = true;
    EXPECT_EQ(zelox_ll_dev_open(&ll), &ll);
    EXPECT_EQ(g_calls, (Calls{"usb:dev_open", "file:dev_open"}));
    EXPECT_EQ(ll.ops, &g_fake_full[1]);

    // A reopen goes to replay only, even though USB would take it now.
    g_calls.clear();
    g_cfg[0].open_ok = true;
    EXPECT_EQ(zelox_ll_dev_open(&ll), &ll);
    EXPECT_EQ(zelox_ll_dev_open_by_fd(&ll, 7), &ll);
    EXPECT_EQ(g_calls, (Calls{"file:dev_open", "file:dev_open_by_fd(7)"}));

    // USB claims a fresh record; replay is not asked.
    zelox_ll_dev_t ll2 = {};
    g_calls.clear();
    EXPECT_EQ(zelox_ll_dev_open_by_fd(&ll2, 5), &ll2);
    EXPECT_EQ(g_calls, (Calls{"usb:dev_open_by_fd(5)"}));
    EXPECT_EQ(ll2.ops, &g_fake_full[0]);

    // A backend that sets ops itself keeps its value.
    zelox_ll_dev_t ll3 = {};
    g_cfg[0].set_ops = true;
    EXPECT_EQ(zelox_ll_dev_open(&ll3), &ll3);
    EXPECT_EQ(ll3.ops, &g_fake_full[0]);

    EXPECT_EQ(zelox_ll_dev_open(nullptr), nullptr);
    EXPECT_EQ(zelox_ll_dev_open_by_fd(nullptr, 1), nullptr);

    // Empty open slots are skipped.
    zq_ll_test_set_backends(&g_all_empty, &g_fake_full[1]);
    zelox_ll_dev_t ll4 = {};
    g_calls.clear();
    EXPECT_EQ(zelox_ll_dev_open(&ll4), &ll4);
    EXPECT_EQ(g_calls, (Calls{"file:dev_open"}));
    zelox_ll_dev_t ll5 = {};
    ll5.ops = &g_all_empty; // claimed by a backend without an open slot
    EXPECT_EQ(zelox_ll_dev_open(&ll5), nullptr);
    EXPECT_EQ(zelox_ll_dev_open_by_fd(&ll5, 2), nullptr);
}

// Calls every per-record forwarder once; returns their results as text.
std::string call_all(zelox_ll_dev_t *ll) {
    uint8_t buf[8] = {};
    uint32_t regs[4] = {};
    zelox_ll_param_item_t items[3] = {};
    int cookie = 0;
    std::ostringstream r;
    r << zelox_ll_exe_cmd(ll, 1, 0xAB, 0x1234, buf, 5, 100) << ' ';
    r << zelox_ll_tx_data(ll, buf, 8) << ' ';
    zelox_ll_cap_abort(ll);
    zelox_ll_cap_wait(ll, 9);
    r << zelox_ll_cap_start(ll, 1, nullptr, &cookie) << ' ';
    r << zelox_ll_cap_stop(ll) << ' ';
    r << zelox_ll_cap_seek(ll, 12, ZQ_SEEK_END) << ' ';
    r << zelox_ll_dev_reset(ll, DEV_RST_MCU) << ' ';
    r << zelox_ll_reg_write(ll, DEV_REG_IR_1, 0x40, regs, 4) << ' ';
    r << zelox_ll_reg_read(ll, DEV_REG_CAM0, 0x10, regs, 2) << ' ';
    r << zelox_ll_param_set(ll, items, 3) << ' ';
    r << zelox_ll_param_get(ll, items, 2);
    zelox_ll_dev_close(ll);
    return r.str();
}

TEST_F(LlFront, ForwardsEveryCallToTheClaimingBackend) {
    zelox_ll_dev_t ll = {};
    ll.ops = &g_fake_full[1];
    g_cfg[1].tx_result = 8;
    g_cfg[1].seek_result = 42;
    EXPECT_EQ(call_all(&ll), "1 8 1 1 42 1 1 1 1 1");
    ASSERT_EQ(g_calls.size(), 13u);
    EXPECT_EQ(g_calls[0], "file:exe_cmd(1,0xab,0x1234,5,100)");
    EXPECT_EQ(g_calls[1], "file:tx_data(8)");
    EXPECT_EQ(g_calls[2], "file:cap_abort");
    EXPECT_EQ(g_calls[3], "file:cap_wait(9)");
    EXPECT_EQ(g_calls[5], "file:cap_stop");
    EXPECT_EQ(g_calls[6], "file:cap_seek(12,2)");
    EXPECT_EQ(g_calls[7], "file:dev_reset(8)");
    EXPECT_EQ(g_calls[8], "file:reg_write(5,0x40,4)");
    EXPECT_EQ(g_calls[9], "file:reg_read(1,0x10,2)");
    EXPECT_EQ(g_calls[10], "file:param_set(3)");
    EXPECT_EQ(g_calls[11], "file:param_get(2)");
    EXPECT_EQ(g_calls[12], "file:dev_close");
    // Failures of the backend come back unchanged.
    g_calls.clear();
    g_cfg[1].bool_result = false;
    g_cfg[1].tx_result = -4;
    g_cfg[1].seek_result = -1;
    EXPECT_EQ(call_all(&ll), "0 -4 0 0 -1 0 0 0 0 0");
}

TEST_F(LlFront, NullUnopenedAndEmptySlotsFailWithoutCalling) {
    // Null record, a record no backend claimed, and a backend whose every
    // slot is empty: all answer 0 (seek -1) and nothing is called.
    zelox_ll_dev_t unopened = {};
    zelox_ll_dev_t empty = {};
    empty.ops = &g_all_empty;
    for (zelox_ll_dev_t *ll : {static_cast<zelox_ll_dev_t *>(nullptr), &unopened, &empty}) {
        EXPECT_EQ(call_all(ll), "0 0 0 0 -1 0 0 0 0 0");
    }
    EXPECT_TRUE(g_calls.empty());
    // USB leaves only seek empty: seek fails, the rest still works.
    zelox_ll_dev_t usb = {};
    usb.ops = &g_usb_no_seek;
    EXPECT_EQ(zelox_ll_cap_seek(&usb, 0, ZQ_SEEK_SET), -1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(zelox_ll_cap_stop(&usb));
    EXPECT_EQ(g_calls, (Calls{"usb:cap_stop"}));
}

TEST(LlFrontBuiltIn, PlaceholderTablesAreSafeToCall) {
    // Whatever the built-in backends leave empty, the front never crashes.
    zq_ll_test_set_backends(nullptr, nullptr);
    zelox_ll_dev_t list[2] = {};
    EXPECT_GE(zelox_ll_dev_list(list, 2), 0);
    EXPECT_LE(zelox_ll_dev_list(list, 2), 2);
    zelox_ll_set_debug(0);
    zelox_ll_dev_t ll = {};
    ll.ops = &usb_ll_ops;
    EXPECT_EQ(zelox_ll_cap_seek(&ll, 0, ZQ_SEEK_SET), -1);
}

} // namespace
