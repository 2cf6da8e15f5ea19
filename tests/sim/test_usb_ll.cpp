// The USB backend (usb_ll_ops) against the simulated camera, through the
// real libusb. The slots are called directly.
#include "sim_fds.h"
#include "sim_libusb.h"
#include "zsim.h"

#include "common/zq_ids.h"
#include "core/transport/usb_ll.h"
#include "core/transport/zq_ll_backends.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const zelox_ll_ops_t &ops() { return usb_ll_ops; }

// Collects capture events.
struct Events {
    std::mutex mu;
    std::vector<std::pair<int, uint32_t>> evts; // (event, length)
    std::vector<uint8_t> data;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> calls{0};
    bool keep = true;
    static void cb(zelox_ll_dev_t *, int evt, const uint8_t *d, uint32_t len, void *arg) {
        auto *e = static_cast<Events *>(arg);
        e->calls++;
        e->bytes += len;
        std::lock_guard<std::mutex> g(e->mu);
        e->evts.emplace_back(evt, len);
        if (e->keep && evt == 0) e->data.insert(e->data.end(), d, d + len);
    }
    size_t count(int evt) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (auto &x : evts) n += x.first == evt;
        return n;
    }
    std::vector<std::pair<int, uint32_t>> list() {
        std::lock_guard<std::mutex> g(mu);
        return evts;
    }
    size_t data_size() {
        std::lock_guard<std::mutex> g(mu);
        return data.size();
    }
};

// Waits until pred() holds. The bound only matters when a test fails, so it
// is generous: sanitizer builds on a loaded machine run many times slower.
template <class P>
bool wait_for(P pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms * 10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class UsbLL : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *dev = nullptr;
    zelox_ll_dev_t ll{};
    std::string log_path;

    void SetUp() override {
        // Every wait for something that does come is generous: commands,
        // transfers, cancellations, runs of busy replies and the camera's
        // return after a USB reset may take long on a loaded machine (the
        // sanitizer builds, a busy CI host). Polls and event slices are
        // short. A test shortens the waits it means to run out.
        usb_ll_timing_t t = usb_ll_timing_default();
        t.poll_ms = 1;
        t.poll_limit_ms = kPatientMs;
        t.cmd_timeout_ms = kPatientMs;
        t.bulk_timeout_ms = kPatientMs;
        t.evt_slice_us = 20000;
        t.reset_wait_ms = 20;
        t.reset_tries = kPatientMs / 20;
        t.busy_limit_ms = kPatientMs;
        t.cancel_wait_ms = kPatientMs;
        usb_ll_test_set_timing(&t);
        char tmpl[] = "/tmp/zq_usbll_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        log_path = tmpl;
        ASSERT_TRUE(zq_log_init(nullptr, log_path.c_str(), "ZQ"));
        zq_log_cfg(nullptr, 0, 7, 0); // console off
        zq_log_cfg(nullptr, 1, 0, 1); // file: everything, flushed
        dev = &bed.add();
    }
    static constexpr uint32_t kPatientMs = 10000;
    // The bound of a command that gets no answer (its timeout and the poll
    // limit of its completion).
    static void command_limit(uint32_t ms) {
        usb_ll_timing_t t = usb_ll_timing();
        t.poll_limit_ms = ms;
        t.cmd_timeout_ms = ms;
        usb_ll_test_set_timing(&t);
    }
    void TearDown() override {
        if (ll.priv) ops().dev_close(&ll);
        zq_log_uninit(nullptr);
        unlink(log_path.c_str());
        usb_ll_test_set_timing(nullptr);
        usb_ll_test_set_reopen_try(nullptr);
    }
    std::string log_text() {
        std::ifstream f(log_path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    zsim::Camera &cam() { return dev->camera(); }
    bool open_first() {
        memset(&ll, 0, sizeof ll);
        ll.if_info.type = DEV_IF_NONE;
        return ops().dev_open(&ll) == &ll;
    }
    void set_fps(double fps) {
        auto o = cam().stream_options();
        o.fps = fps;
        cam().set_stream_options(o);
    }
    // Class commands the host sent (status reads excluded).
    std::vector<zsim::Transfer> commands() {
        std::vector<zsim::Transfer> v;
        for (auto &t : cam().transcript())
            if (t.kind == zsim::Transfer::Control && (t.bmRequestType & 0x60) == 0x20 && t.bRequest != zsim::REQ_STATUS)
                v.push_back(t);
        return v;
    }
    size_t status_reads() {
        size_t n = 0;
        for (auto &t : cam().transcript()) n += t.kind == zsim::Transfer::Control && t.bRequest == zsim::REQ_STATUS;
        return n;
    }
};

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST_F(UsbLL, ListsCamerasWithLocationSpeedAndStrings) {
    auto add = [&](uint8_t port, uint8_t addr, zsim::Speed sp, zsim::Layout lay, const char *product,
                   uint16_t pid = ZQ_USB_PID) {
        zsim::Config c;
        c.port = port;
        c.address = addr;
        c.speed = sp;
        c.layout = lay;
        c.product = product;
        c.pid = pid;
        bed.add(c);
    };
    add(4, 9, zsim::SPEED_SUPER, zsim::Layout::Standard, "ZELOX-ZQS70-LONGPRODUCTNAME");
    add(5, 10, zsim::SPEED_FULL, zsim::Layout::UsableAtIndex1, "ZELOX-ZQT41-A");
    add(6, 11, zsim::SPEED_HIGH, zsim::Layout::ThreeEndpoints, "ZELOX-ZQE61-A"); // nothing usable
    add(7, 12, zsim::SPEED_HIGH, zsim::Layout::TwoAltSettings, "ZELOX-ZQE62-A"); // nothing usable
    add(8, 13, zsim::SPEED_HIGH, zsim::Layout::Standard, "OTHER", 0x1234);       // not ours

    zelox_ll_dev_t list[8];
    memset(list, 0xAB, sizeof list);
    int n = ops().dev_list(list, 8);
    ASSERT_EQ(n, 3);
    std::map<int, zelox_ll_dev_t *> by_port;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(list[i].init_flag, 1);
        EXPECT_EQ(list[i].if_info.type, DEV_IF_USB);
        EXPECT_EQ(list[i].ops, &usb_ll_ops);
        EXPECT_EQ(list[i].priv, nullptr);
        EXPECT_EQ(list[i].dev, nullptr);
        EXPECT_EQ(list[i].if_info.info.usb.usb_bus_num, 1);
        by_port[list[i].if_info.info.usb.usb_port_num] = &list[i];
    }
    EXPECT_EQ(list[3].init_flag, 0); // zeroed beyond the filled ones
    ASSERT_EQ(by_port.size(), 3u);
    auto &a = by_port[3]->if_info.info.usb;
    EXPECT_EQ(a.usb_dev_addr, 5);
    EXPECT_EQ(a.usb_speed, LIBUSB_SPEED_HIGH);
    EXPECT_STREQ(a.product, "ZELOX-ZQE60-A");
    EXPECT_STREQ(a.vendor, "ZELOX");
    auto &b = by_port[4]->if_info.info.usb;
    EXPECT_EQ(b.usb_dev_addr, 9);
    EXPECT_EQ(b.usb_speed, LIBUSB_SPEED_SUPER);
    EXPECT_STREQ(b.product, "ZELOX-ZQS70-LON"); // 15 characters and the terminator
    auto &c = by_port[5]->if_info.info.usb;
    EXPECT_EQ(c.usb_speed, LIBUSB_SPEED_FULL);

    EXPECT_EQ(ops().dev_list(list, 1), 1);
    EXPECT_EQ(ops().dev_list(list, 0), 0);
    EXPECT_NE(log_text().find("skip interface with two endpoints of the same direction"), std::string::npos);
}

TEST_F(UsbLL, OpensFirstCameraAndClosesWithRelease) {
    ASSERT_TRUE(open_first());
    EXPECT_EQ(ll.init_flag, 1);
    EXPECT_EQ(ll.if_info.type, DEV_IF_USB);
    EXPECT_EQ(ll.if_info.info.usb.usb_bus_num, 1);
    EXPECT_EQ(ll.if_info.info.usb.usb_port_num, 3);
    EXPECT_EQ(ll.if_info.info.usb.usb_dev_addr, 5);
    EXPECT_EQ(ll.if_info.info.usb.usb_speed, LIBUSB_SPEED_HIGH);
    EXPECT_EQ(ll.ops, &usb_ll_ops);
    ASSERT_NE(ll.priv, nullptr);
    // the interface is held: another handle cannot claim it
    {
        zsim_test::Usb u;
        EXPECT_EQ(u.open(1, 5), LIBUSB_ERROR_BUSY);
    }
    ops().dev_close(&ll);
    EXPECT_EQ(ll.priv, nullptr);
    {
        zsim_test::Usb u;
        EXPECT_EQ(u.open(1, 5), 0); // released at close
    }
    // a record that is not USB is not ours
    zelox_ll_dev_t f{};
    f.if_info.type = DEV_IF_FILE;
    EXPECT_EQ(ops().dev_open(&f), nullptr);
    EXPECT_EQ(f.priv, nullptr);
}

TEST_F(UsbLL, OpensKnownLocationOrAnyAddressOnPort) {
    zsim::Config c;
    c.port = 4;
    c.address = 9;
    c.layout = zsim::Layout::UsableAtIndex1;
    zsim::Device &d2 = bed.add(c);
    struct Case {
        uint8_t port, addr;
        bool ok;
    } cases[] = {{4, 9, true}, {4, 255, true}, {4, 5, false}, {6, 255, false}, {3, 5, true}};
    for (auto &k : cases) {
        memset(&ll, 0, sizeof ll);
        ll.init_flag = 1;
        ll.if_info.type = DEV_IF_USB;
        ll.if_info.info.usb.usb_bus_num = 1;
        ll.if_info.info.usb.usb_port_num = k.port;
        ll.if_info.info.usb.usb_dev_addr = k.addr;
        zelox_ll_dev_t *r = ops().dev_open(&ll);
        EXPECT_EQ(r != nullptr, k.ok) << int(k.port) << ":" << int(k.addr);
        if (!r) {
            EXPECT_EQ(ll.priv, nullptr);
            continue;
        }
        // commands reach the camera at that port
        uint32_t v = 0x55AA0000u + k.port;
        ASSERT_TRUE(ops().reg_write(&ll, DEV_REG_CAM0, 0x10, &v, 1));
        zsim::Camera &cm = k.port == 4 ? d2.camera() : cam();
        EXPECT_EQ(cm.reg(DEV_REG_CAM0, 0x10), v);
        if (k.port == 4) { // the usable interface is at index 1: bulk OUT goes to 0x02
            uint8_t chunk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            EXPECT_EQ(ops().tx_data(&ll, chunk, 8), 8);
            auto tr = cm.transcript();
            ASSERT_FALSE(tr.empty());
            EXPECT_EQ(tr.back().kind, zsim::Transfer::BulkOut);
        }
        ops().dev_close(&ll);
    }
}

TEST_F(UsbLL, SpeedsAreReportedAndLowSpeedWarned) {
    const zsim::Speed speeds[] = {zsim::SPEED_FULL, zsim::SPEED_HIGH, zsim::SPEED_SUPER, zsim::SPEED_UNKNOWN};
    for (auto sp : speeds) {
        dev->unplug();
        cam().set_speed(sp);
        dev->replug();
        ASSERT_TRUE(open_first()) << int(sp);
        EXPECT_EQ(ll.if_info.info.usb.usb_speed, sp);
        ops().dev_close(&ll);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("found zelox device not in HS mode (speed=2)"), std::string::npos);
    EXPECT_NE(log.find("found zelox device not in HS mode (speed=0)"), std::string::npos);
    EXPECT_EQ(log.find("not in HS mode (speed=3)"), std::string::npos);
}

TEST_F(UsbLL, OpenFailsCleanlyWhenTheInterfaceIsTaken) {
    {
        zsim_test::Usb other;
        ASSERT_EQ(other.open(1, 5), 0); // holds interface 0
        EXPECT_FALSE(open_first());
        EXPECT_EQ(ll.priv, nullptr);
    }
    cam().faults()->claim_busy = true;
    EXPECT_FALSE(open_first());
    EXPECT_EQ(ll.priv, nullptr);
    cam().faults()->claim_busy = false;
    EXPECT_TRUE(open_first());
    EXPECT_NE(log_text().find("libusb_claim_interface 0 failed"), std::string::npos);
}

TEST_F(UsbLL, RegisterBlocksOf14WithExactBytes) {
    ASSERT_TRUE(open_first());
    cam().clear_transcript();
    uint32_t vals[30];
    for (uint32_t i = 0; i < 30; ++i) vals[i] = 0x01020304u * (i + 1);
    ASSERT_TRUE(ops().reg_write(&ll, DEV_REG_CAM1, 0x100, vals, 30));
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 3u);
    const uint32_t counts[] = {14, 14, 2};
    for (size_t k = 0; k < 3; ++k) {
        const auto &t = cmds[k];
        EXPECT_EQ(t.bmRequestType, 0x22);
        EXPECT_EQ(t.bRequest, 0xC2);
        EXPECT_EQ(t.wValue, 0);
        EXPECT_EQ(t.wIndex, 0);
        ASSERT_EQ(t.wLength, 7 + 4 * counts[k]);
        EXPECT_EQ(t.data[0], DEV_REG_CAM1);
        EXPECT_EQ(le32(&t.data[1]), 0x100u + 14 * k);
        EXPECT_EQ(t.data[5] | t.data[6] << 8, int(4 * counts[k]));
        EXPECT_EQ(le32(&t.data[7]), vals[14 * k]);
    }
    EXPECT_EQ(status_reads(), 3u);
    EXPECT_EQ(cam().reg(DEV_REG_CAM1, 0x100 + 29), vals[29]);

    cam().clear_transcript();
    uint32_t back[30] = {};
    ASSERT_TRUE(ops().reg_read(&ll, DEV_REG_CAM1, 0x100, back, 30));
    EXPECT_EQ(0, memcmp(back, vals, sizeof vals));
    cmds = commands();
    ASSERT_EQ(cmds.size(), 6u); // header out, values in, per piece
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(cmds[2 * k].bmRequestType, 0x22);
        EXPECT_EQ(cmds[2 * k].wValue, 1);
        EXPECT_EQ(cmds[2 * k].wLength, 7);
        EXPECT_EQ(le32(&cmds[2 * k].data[1]), 0x100u + 14 * k);
        EXPECT_EQ(cmds[2 * k + 1].bmRequestType, 0xA2);
        EXPECT_EQ(cmds[2 * k + 1].wLength, 4 * counts[k]);
    }
    EXPECT_EQ(status_reads(), 6u);
    EXPECT_TRUE(ops().reg_write(&ll, 1, 0, nullptr, 0));
    EXPECT_TRUE(ops().reg_read(&ll, 1, 0, nullptr, 0));

    // a piece that fails ends the call with its message
    {
        auto f = cam().faults();
        f->control_stall = 1;
        f->control_stall_request = 0xC2;
    }
    cam().set_reg(DEV_REG_CAM1, 0x200, 0);
    EXPECT_FALSE(ops().reg_write(&ll, DEV_REG_CAM1, 0x200, vals, 30));
    EXPECT_EQ(cam().reg(DEV_REG_CAM1, 0x200), 0u);
    EXPECT_NE(log_text().find("write phase failed"), std::string::npos);
}

TEST_F(UsbLL, ParameterItemsInPiecesOfTwo) {
    ASSERT_TRUE(open_first());
    cam().clear_transcript();
    zelox_ll_param_item_t it[3] = {};
    it[0] = {PARAM_FRAME_RATE, 4, {25}};
    it[1] = {PARAM_ILLUM_POWER, 2, {70, 1}};
    it[2] = {PARAM_INTG_TIME, 4, {0xE8, 0x03}};
    ASSERT_TRUE(ops().param_set(&ll, it, 3));
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].bRequest, 0xC0);
    EXPECT_EQ(cmds[0].wValue, 3);
    EXPECT_EQ(cmds[0].wLength, 40);
    EXPECT_EQ(cmds[1].wLength, 20);
    EXPECT_EQ(0, memcmp(cmds[0].data.data(), it, 40));
    EXPECT_EQ(cam().param_u32(PARAM_FRAME_RATE), 25u);
    EXPECT_FALSE(ops().param_set(&ll, it, 0));

    cam().clear_transcript();
    zelox_ll_param_item_t q[3];
    memset(q, 0x77, sizeof q);
    q[0].id = PARAM_ILLUM_POWER;
    q[1].id = PARAM_INFO_PRODUCT;
    q[2].id = PARAM_FRAME_RATE;
    ASSERT_TRUE(ops().param_get(&ll, q, 3));
    cmds = commands();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].wLength, 40);
    EXPECT_EQ(cmds[0].bmRequestType, 0x22);
    EXPECT_EQ(cmds[1].bmRequestType, 0xA2);
    EXPECT_EQ(cmds[2].wLength, 20);
    for (int k : {0, 2}) { // every request item has bytes 1..19 zeroed
        for (size_t off = 0; off < cmds[size_t(k)].data.size(); off += 20)
            for (size_t b = 1; b < 20; ++b) ASSERT_EQ(cmds[size_t(k)].data[off + b], 0) << k << "," << off << "," << b;
    }
    EXPECT_EQ(q[0].len, 2);
    EXPECT_EQ(q[0].value[0], 70);
    EXPECT_STREQ(reinterpret_cast<char *>(q[1].value), "ZELOX-ZQE60-A");
    EXPECT_EQ(q[2].value[0], 25);
    EXPECT_TRUE(ops().param_get(&ll, q, 0));
}

TEST_F(UsbLL, ParameterRepliesAreChecked) {
    ASSERT_TRUE(open_first());
    zelox_ll_param_item_t q[1] = {};
    q[0].id = PARAM_FRAME_RATE;
    cam().faults()->param_reply_wrong_id = 1;
    EXPECT_FALSE(ops().param_get(&ll, q, 1));
    EXPECT_EQ(q[0].id, PARAM_FRAME_RATE);
    EXPECT_NE(log_text().find("reply does not match the request"), std::string::npos);
    cam().faults()->param_reply_bad_len = 1;
    ASSERT_TRUE(ops().param_get(&ll, q, 1));
    EXPECT_EQ(q[0].len, 18);
    EXPECT_EQ(q[0].value[0], 30);
}

TEST_F(UsbLL, StatusRepliesBusyErrorEchoAndShort) {
    ASSERT_TRUE(open_first());
    uint32_t v = 1;
    struct Case {
        const char *name;
        std::function<void(zsim::Faults &)> set;
        bool ok;
        size_t status_reads;
        const char *log;
        bool stays_busy = false; // its run of busy replies ends at a short limit
    } cases[] = {
        {"busy twice", [](zsim::Faults &f) { f.status_busy = 2; }, true, 3, nullptr},
        {"error text",
         [](zsim::Faults &f) {
             f.status_error = 1;
             f.error_text = "flash is locked";
         },
         false, 1, "]flash is locked\n"},
        {"unterminated text",
         [](zsim::Faults &f) {
             f.status_error = 1;
             f.error_text_unterminated = true;
         },
         false, 1,
         "]"
         "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"
         "\n"},
        {"wrong echo", [](zsim::Faults &f) { f.wrong_echo = 1; }, false, 1,
         " last cmd (t=0xc3,v=0x1) is not as expect(t=0xc2,v=0x0)"},
        {"short status",
         [](zsim::Faults &f) {
             f.short_reply = 1;
             f.short_reply_request = 0xB0;
             f.short_reply_len = 10;
         },
         false, 1, "exe usb cmd failed"},
        {"busy forever", [](zsim::Faults &f) { f.status_busy = 1000000; }, false, 0, "device stays busy", true},
    };
    for (auto &c : cases) {
        cam().clear_transcript();
        usb_ll_timing_t t = usb_ll_timing();
        t.busy_limit_ms = c.stays_busy ? 100 : kPatientMs;
        usb_ll_test_set_timing(&t);
        {
            auto f = cam().faults();
            c.set(f.f);
        }
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1), c.ok) << c.name;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (c.status_reads) {
            EXPECT_EQ(status_reads(), c.status_reads) << c.name;
        }
        if (c.log) {
            EXPECT_NE(log_text().find(c.log), std::string::npos) << c.name;
        }
        EXPECT_LT(ms, 2000) << c.name;
        *cam().faults().operator->() = zsim::Faults();
    }
}

TEST_F(UsbLL, GenericExchangeAndBulkOut) {
    ASSERT_TRUE(open_first());
    cam().set_image(2, zsim::Image{77, 0x1000, true, std::vector<uint8_t>(500, 9)});
    uint8_t info[16] = {2};
    ASSERT_TRUE(ops().exe_cmd(&ll, 0, 0xCC, 0, info, 16, 1000));
    EXPECT_EQ(info[2], 77);
    EXPECT_EQ(le32(info + 4), 500u);
    auto cmds = commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2].bmRequestType, 0x22);
    EXPECT_EQ(cmds.back().bmRequestType, 0xA2);
    EXPECT_EQ(cmds.back().wLength, 16);

    uint8_t act[12] = {3, 0, 1, 0, 8, 0, 0, 0};
    ASSERT_TRUE(ops().exe_cmd(&ll, 1, 0xCC, 1, act, 12, 10000));
    std::vector<uint8_t> pk(65536);
    for (size_t i = 0; i < pk.size(); ++i) pk[i] = uint8_t(i);
    EXPECT_EQ(ops().tx_data(&ll, pk.data(), int(pk.size())), 65536);
    auto tr = cam().transcript();
    ASSERT_EQ(tr.back().kind, zsim::Transfer::BulkOut);
    EXPECT_EQ(tr.back().data, pk);
    // NULL is refused only with bytes to send: with a length of 0 it is a
    // zero-length transfer. A negative length is refused.
    const size_t before = cam().transcript().size();
    EXPECT_EQ(ops().tx_data(&ll, nullptr, 8), -2);
    EXPECT_EQ(ops().tx_data(&ll, pk.data(), -1), -2);
    EXPECT_EQ(cam().transcript().size(), before);
    EXPECT_EQ(ops().tx_data(&ll, nullptr, 0), 0);
    tr = cam().transcript();
    ASSERT_EQ(tr.size(), before + 1);
    EXPECT_EQ(tr.back().kind, zsim::Transfer::BulkOut);
    EXPECT_TRUE(tr.back().data.empty());

    ops().dev_close(&ll);
    EXPECT_EQ(ops().tx_data(&ll, pk.data(), 10), -4);
    EXPECT_FALSE(ops().exe_cmd(&ll, 1, 0xCC, 1, act, 12, 1000));
    EXPECT_FALSE(ops().cap_start(&ll, 0, Events::cb, nullptr));
    EXPECT_FALSE(ops().cap_stop(&ll));
}

TEST_F(UsbLL, HungControlTransferIsCancelledBeforeTheCallReturns) {
    ASSERT_TRUE(open_first());
    {
        auto f = cam().faults();
        f->control_hang = 1;
        f->control_hang_request = 0xC2;
    }
    uint32_t v = 3;
    command_limit(300);
    EXPECT_FALSE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1));
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
    command_limit(kPatientMs);
    EXPECT_TRUE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1));
    // an exchange with a long caller timeout is not cut at the 300 ms poll bound
    command_limit(300);
    {
        auto f = cam().faults();
        f->control_hang = 1;
        f->control_hang_request = 0xCC;
    }
    uint8_t rec[12] = {};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ops().exe_cmd(&ll, 1, 0xCC, 1, rec, 12, 600));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 550);
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
}

// A control transfer whose cancel has not completed when the wait gives up
// is left to libusb; when its completion arrives later, it must not be taken
// for the completion of the next command.
TEST_F(UsbLL, LateCompletionOfAbandonedTransferIsNotTakenForTheNextOne) {
    ASSERT_TRUE(open_first());
    usb_ll_timing_t t = usb_ll_timing();
    t.poll_limit_ms = 100;
    t.cmd_timeout_ms = 50;
    t.cancel_wait_ms = 50;
    usb_ll_test_set_timing(&t);
    {
        auto f = cam().faults();
        f->control_hang = 1;
        f->control_hang_request = 0xC2;
        f->control_discard_late = 1;
    }
    uint32_t v = 3;
    EXPECT_FALSE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1)); // hung, then abandoned
    EXPECT_EQ(dev->urbs_in_flight(), 1u);
    // The next command hangs as well; the first one's completion arrives
    // while it waits.
    cam().faults()->control_hang = 1;
    EXPECT_FALSE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1));
    // Its own transfer was cancelled and completed before the call returned.
    EXPECT_TRUE(wait_for([&] { return dev->urbs_in_flight() == 0; }, 1000));
    // And the device still works.
    t.cancel_wait_ms = kPatientMs;
    usb_ll_test_set_timing(&t);
    command_limit(kPatientMs);
    EXPECT_TRUE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1));
    ops().dev_close(&ll);
}

TEST_F(UsbLL, ThreadedCaptureDeliversStreamAsDataEvents) {
    cam().set_generated_frames(FRAME_FMT_DCSx1, 320, 240, 300000);
    set_fps(0);
    ASSERT_TRUE(open_first());
    Events ev;
    ASSERT_TRUE(ops().cap_start(&ll, 0, Events::cb, &ev));
    EXPECT_EQ(cam().start_count(), 1u);
    EXPECT_TRUE(cam().capturing());
    ASSERT_TRUE(wait_for([&] { return ev.data_size() >= 6 * 300072u; }, 5000));
    EXPECT_GE(dev->urbs_submitted(), 16u);
    ASSERT_TRUE(ops().cap_stop(&ll));
    EXPECT_EQ(cam().stop_count(), 1u);
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
    int calls = ev.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ev.calls.load(), calls); // nothing after stop returned
    EXPECT_EQ(ev.count(ZELOX_ERR_CAP_TIMEOUT) + ev.count(ZELOX_ERR_CAP_STALL) + ev.count(ZELOX_ERR_CAP_UNKNOWN), 0u);

    // the stream is intact: frames of two segments each, in order
    std::vector<uint8_t> s;
    {
        std::lock_guard<std::mutex> g(ev.mu);
        s = ev.data;
    }
    size_t off = 0, nseg = 0;
    while (off + 36 <= s.size() && nseg < 10) {
        auto h = zsim::SegHeader::unpack(&s[off]);
        ASSERT_EQ(h.sync, 0x98FB) << nseg;
        EXPECT_EQ(h.idx, nseg);
        EXPECT_EQ(h.frame_idx, nseg / 2);
        EXPECT_EQ(h.hdr_cksum, zsim::fletcher16(&s[off], 34));
        off += 36 + h.len;
        ++nseg;
    }
    EXPECT_EQ(nseg, 10u);
    auto evs = ev.list();
    EXPECT_EQ(evs[0].second, 153600u);
    EXPECT_EQ(evs[1].second, 146472u);
}

TEST_F(UsbLL, FailedStartLeavesCaptureStopped) {
    ASSERT_TRUE(open_first());
    set_fps(0);
    Events ev;
    cam().faults()->status_error = 1;
    EXPECT_FALSE(ops().cap_start(&ll, 0, Events::cb, &ev));
    EXPECT_NE(log_text().find("zelox_ll_cap_start failed"), std::string::npos);
    // the camera took the command though its status was an error: it is told to stop
    EXPECT_FALSE(cam().capturing());
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
    uint64_t sub = dev->urbs_submitted();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(dev->urbs_submitted(), sub); // nothing resubmitted
    int calls = ev.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ev.calls.load(), calls);
}

TEST_F(UsbLL, ThreadedAbortDeliversOnceWithoutResubmitting) {
    cam().set_generated_frames(0, 8, 8, 1000);
    set_fps(20);
    ASSERT_TRUE(open_first());
    Events ev;
    ASSERT_TRUE(ops().cap_start(&ll, 0, Events::cb, &ev));
    ASSERT_TRUE(wait_for([&] { return ev.calls.load() >= 1; }, 2000));
    ops().cap_abort(&ll);
    const uint64_t sub = dev->urbs_submitted();
    const int calls = ev.calls.load();
    // the transfers still in flight complete as frames arrive, one delivery each, no resubmission
    // but the one a completion past its check at the abort may still make (completions run one
    // at a time, on the event thread)
    ASSERT_TRUE(wait_for([&] { return ev.calls.load() >= calls + 3; }, 2000));
    EXPECT_LE(dev->urbs_submitted(), sub + 1);
    EXPECT_TRUE(ops().cap_stop(&ll));
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
}

TEST_F(UsbLL, ThreadedTimeoutStallAndErrorEventsCarryPartialData) {
    // The hung transfer of the first case ends at a short timeout.
    usb_ll_timing_t t = usb_ll_timing();
    t.bulk_timeout_ms = 300;
    usb_ll_test_set_timing(&t);
    cam().set_generated_frames(0, 8, 8, 153564);
    set_fps(0);
    ASSERT_TRUE(open_first());
    struct Case {
        const char *name;
        std::function<void(zsim::Faults &)> set;
        int event;
        uint32_t partial;
    } cases[] = {
        {"timeout",
         [](zsim::Faults &f) {
             f.bulk_timeout = 1;
             f.bulk_partial = 100;
         },
         ZELOX_ERR_CAP_TIMEOUT, 100},
        {"stall",
         [](zsim::Faults &f) {
             f.bulk_stall = 1;
             f.bulk_partial = 2000;
         },
         ZELOX_ERR_CAP_STALL, 2000},
        {"error",
         [](zsim::Faults &f) {
             f.bulk_error = 1;
             f.bulk_partial = 64;
         },
         ZELOX_ERR_CAP_UNKNOWN, 64},
    };
    for (auto &c : cases) {
        Events ev;
        {
            auto f = cam().faults();
            c.set(f.f);
        }
        ASSERT_TRUE(ops().cap_start(&ll, 0, Events::cb, &ev)) << c.name;
        ASSERT_TRUE(wait_for([&] { return ev.count(c.event) >= 1 && ev.count(0) >= 20; }, 3000)) << c.name;
        ASSERT_TRUE(ops().cap_stop(&ll)) << c.name;
        // The faulty transfer's event carries its bytes (a loaded machine
        // may add time-outs of its own, with what they received).
        auto evs = ev.list();
        auto it = std::find_if(evs.begin(), evs.end(),
                               [&](auto &e) { return e.first == c.event && e.second == c.partial; });
        EXPECT_NE(it, evs.end()) << c.name;
        EXPECT_FALSE(cam().halted()) << c.name; // a stall is cleared by the backend
    }
}

TEST_F(UsbLL, ThreadedDisconnectDuringCapture) {
    cam().set_generated_frames(0, 8, 8, 1000);
    set_fps(50);
    ASSERT_TRUE(open_first());
    Events ev;
    ASSERT_TRUE(ops().cap_start(&ll, 0, Events::cb, &ev));
    ASSERT_TRUE(wait_for([&] { return ev.count(0) >= 2; }, 2000));
    dev->unplug();
    ASSERT_TRUE(wait_for([&] { return ev.count(ZELOX_ERR_CAP_UNKNOWN) >= 16; }, 2000));
    uint32_t v = 1;
    EXPECT_FALSE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1));
    EXPECT_FALSE(ops().cap_stop(&ll));
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
    ops().dev_close(&ll);
    EXPECT_EQ(ll.priv, nullptr);
}

TEST_F(UsbLL, UsbResetReopensAtTheNewAddress) {
    dev->set_reenumerate(30);
    ASSERT_TRUE(open_first());
    EXPECT_FALSE(ops().dev_reset(&ll, DEV_RST_USB)); // reported as failed even when reopened
    EXPECT_EQ(cam().reset_count(DEV_RST_USB), 1u);
    // The simulator counts the enumeration once it has announced it, which
    // may be after the reopen found the camera.
    EXPECT_TRUE(wait_for([&] { return dev->enumerations() == 2; }, 2000)) << dev->enumerations();
    EXPECT_NE(ll.if_info.info.usb.usb_dev_addr, 5);
    EXPECT_EQ(ll.if_info.info.usb.usb_dev_addr, dev->address());
    EXPECT_EQ(ll.if_info.info.usb.usb_port_num, 3);
    uint32_t v = 42;
    ASSERT_TRUE(ops().reg_write(&ll, DEV_REG_CAM0, 7, &v, 1));
    EXPECT_EQ(cam().reg(DEV_REG_CAM0, 7), 42u);
    EXPECT_NE(log_text().find("Reset usb if end."), std::string::npos);

    // other targets: command and status only
    cam().clear_transcript();
    EXPECT_TRUE(ops().dev_reset(&ll, DEV_RST_CAM0));
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].bRequest, 0xC0);
    EXPECT_EQ(cmds[0].wValue, 0);
    EXPECT_EQ(le32(cmds[0].data.data()), uint32_t(DEV_RST_CAM0));
}

TEST_F(UsbLL, UsbResetThatNeverComesBackLeavesTheRecordClosed) {
    dev->set_reenumerate(60000);
    usb_ll_timing_t t = usb_ll_timing();
    t.reset_tries = 3;
    usb_ll_test_set_timing(&t);
    ASSERT_TRUE(open_first());
    EXPECT_FALSE(ops().dev_reset(&ll, DEV_RST_USB));
    EXPECT_NE(log_text().find("reopen device failed!"), std::string::npos);
    ASSERT_NE(ll.priv, nullptr);
    uint32_t v = 1;
    EXPECT_FALSE(ops().reg_write(&ll, DEV_REG_CAM0, 0, &v, 1));
    EXPECT_EQ(ops().tx_data(&ll, &v, 4), -4);
    EXPECT_FALSE(ops().cap_start(&ll, 0, Events::cb, nullptr));
    EXPECT_FALSE(ops().dev_reset(&ll, DEV_RST_USB));
    ops().dev_close(&ll);
    EXPECT_EQ(ll.priv, nullptr);
}

TEST_F(UsbLL, ThreadedCommandsWaitOutAUsbReset) {
    dev->set_reenumerate(20);
    ASSERT_TRUE(open_first());
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
    std::thread worker([&] {
        uint32_t v = 0;
        while (!stop.load()) {
            ++v;
            if (ops().reg_write(&ll, DEV_REG_CAM0, 1, &v, 1))
                ok++;
            else
                failed++;
        }
    });
    ASSERT_TRUE(wait_for([&] { return ok.load() >= 3; }, 2000));
    EXPECT_FALSE(ops().dev_reset(&ll, DEV_RST_USB));
    int before = ok.load();
    EXPECT_TRUE(wait_for([&] { return ok.load() >= before + 3; }, 2000));
    stop = true;
    worker.join();
    // Counted once announced, which may be after the reopen found the camera.
    EXPECT_TRUE(wait_for([&] { return dev->enumerations() == 2; }, 2000)) << dev->enumerations();
}

// libusb keeps one udev monitor for the process while any of its contexts
// exists. A USB reset keeps it open while the camera leaves and comes back,
// also between the reopen's tries, when the library has no device open: here
// the camera is announced while the reopen waits before its first try. The
// context kept for that is ended once the reopen is through.
TEST_F(UsbLL, UsbResetKeepsTheUdevMonitorWhileTheCameraComesBack) {
    dev->set_reenumerate(20);
    ASSERT_TRUE(open_first());
    ASSERT_EQ(zsim_test::udev_monitors(), 1);
    const int other_fds = zsim_test::Fds::settled().other; // files, pipes and wake-ups: a context's own
    static zsim::Device *camera;
    static std::vector<int> seen; // monitors open before and after the camera came back
    camera = dev;
    seen.clear();
    usb_ll_test_set_reopen_try([](uint32_t attempt) {
        if (attempt != 0) return;
        seen.push_back(zsim_test::udev_monitors());
        seen.push_back(camera->wait_connected(true, int(kPatientMs)) ? zsim_test::udev_monitors() : -1);
    });
    EXPECT_FALSE(ops().dev_reset(&ll, DEV_RST_USB));
    EXPECT_EQ(seen, (std::vector<int>{1, 1}));
    EXPECT_EQ(dev->enumerations(), 2);
    EXPECT_EQ(ll.if_info.info.usb.usb_dev_addr, dev->address());
    uint32_t v = 42;
    ASSERT_TRUE(ops().reg_write(&ll, DEV_REG_CAM0, 7, &v, 1));
    EXPECT_EQ(cam().reg(DEV_REG_CAM0, 7), 42u);
    EXPECT_EQ(zsim_test::udev_monitors(), 1);
    EXPECT_EQ(zsim_test::Fds::settled().other, other_fds);
}

TEST_F(UsbLL, ThreadedStopThenStartAtOnce) {
    cam().set_generated_frames(0, 8, 8, 153564);
    set_fps(0);
    ASSERT_TRUE(open_first());
    struct Guarded {
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        std::atomic<uint64_t> bytes{0};
    } g;
    auto cb = [](zelox_ll_dev_t *, int, const uint8_t *, uint32_t len, void *arg) {
        auto *s = static_cast<Guarded *>(arg);
        if (s->stopped.load()) s->late++;
        s->bytes += len;
    };
    for (int round = 0; round < 5; ++round) {
        g.stopped = false;
        ASSERT_TRUE(ops().cap_start(&ll, 0, cb, &g)) << round;
        uint64_t b0 = g.bytes.load();
        ASSERT_TRUE(wait_for([&] { return g.bytes.load() > b0 + 10 * 153600u; }, 3000)) << round;
        ASSERT_TRUE(ops().cap_stop(&ll));
        g.stopped = true;
        EXPECT_EQ(dev->urbs_in_flight(), 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g.late.load(), 0);
    EXPECT_EQ(cam().start_count(), 5u);
}

TEST_F(UsbLL, DebugLevelMapsToLibusbLevels) {
    // Only the mapping is observable through a new context's behaviour; check
    // that every level is accepted and open still works afterwards.
    for (int lv : {-1, 0, 3, 5, 7}) ops().set_debug(lv);
    ops().set_debug(7);
    EXPECT_TRUE(ops().init());
    ASSERT_TRUE(open_first());
    ops().uninit();
}

} // namespace
