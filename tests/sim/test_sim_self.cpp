// Self-tests of the simulated camera, through plain libusb calls only.
#include "sim_fds.h"
#include "sim_libusb.h"
#include "zsim.h"

#include "common/zq_ids.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using zsim_test::BulkReader;
using zsim_test::Fds;
using zsim_test::Usb;

namespace {

// Fletcher-16 written independently of the simulator's (modulo after the loop
// in blocks small enough not to overflow), checked against published vectors.
uint16_t ref_fletcher16(const uint8_t *p, size_t n) {
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a += p[i];
        b += a;
        if ((i & 0xFF) == 0xFF) {
            a %= 255;
            b %= 255;
        }
    }
    return uint16_t((a % 255) | (b % 255) << 8);
}

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Long enough for a loaded machine to pass on a close it has already made.
constexpr int kSettleMs = 30000;

// The answer of one ioctl on a raw descriptor: its result, and errno when it failed.
struct Answer {
    int r, err;
    bool operator==(const Answer &o) const { return r == o.r && err == o.err; }
};
std::ostream &operator<<(std::ostream &os, const Answer &a) { return os << a.r << " (errno " << a.err << ")"; }
Answer ask(int fd, unsigned long req, void *arg) {
    errno = 0;
    int r = ioctl(fd, req, arg);
    return {r, r < 0 ? errno : 0};
}

// Holds umockdev's worker thread, which serves every node of a testbed,
// until release(): meanwhile nothing umockdev must do for a node (accepting
// a connection, announcing its client, answering an ioctl) happens. hold()
// holds it inside a parameter write to camera `other`; hold_announcing(dev)
// arms a hold inside umockdev's announcement of the next client of dev's
// nodes, which held() waits for: that client's connection is accepted, the
// client not yet announced. The writer's libusb context goes only with
// close() (or the WorkerHold).
class WorkerHold {
public:
    explicit WorkerHold(zsim::Device &other) : other_(other) {}
    ~WorkerHold() { close(); }
    // Returns once the worker is held.
    bool hold() {
        const uint32_t fps = other_.camera().param_u32(PARAM_FRAME_RATE) + 1; // a change reaches the observer
        other_.camera().set_param_observer([this](uint8_t, const uint8_t *, uint8_t) { block(); });
        arm();
        usb_ = std::make_unique<Usb>();
        writer_ = std::thread([this, fps] {
            if (usb_->open(other_.bus(), other_.address()) != 0) return;
            zelox_ll_param_item_t it = {};
            it.id = PARAM_FRAME_RATE;
            it.len = 4;
            memcpy(it.value, &fps, 4);
            usb_->out(zsim::REQ_DEV, 3, &it, sizeof it);
        });
        return held();
    }
    void hold_announcing(zsim::Device &dev) {
        arm();
        announcing_ = &dev;
        dev.set_announce_hook([this] { block(); });
    }
    // Returns once the worker is held (false after kSettleMs).
    bool held() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(kSettleMs), [this] { return inside_; });
    }
    // Lets the worker go; returns once the write is through.
    void release() {
        {
            std::lock_guard<std::mutex> lk(m_);
            go_ = true;
        }
        cv_.notify_all();
        if (writer_.joinable()) writer_.join();
        other_.camera().set_param_observer(nullptr);
        if (announcing_) announcing_->set_announce_hook(nullptr);
    }
    // Releases the worker and closes the writer's libusb context.
    void close() {
        release();
        usb_.reset();
    }

private:
    void arm() {
        std::lock_guard<std::mutex> lk(m_);
        armed_ = true;
    }
    // On the worker: held there the first time after arm().
    void block() {
        std::unique_lock<std::mutex> lk(m_);
        if (!armed_) return;
        armed_ = false;
        inside_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return go_; });
    }

    zsim::Device &other_;
    zsim::Device *announcing_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false, inside_ = false, go_ = false;
    std::unique_ptr<Usb> usb_;
    std::thread writer_;
};

// Walks a byte stream that should be back-to-back segments.
struct Seg {
    size_t off;
    zsim::SegHeader h;
};
std::vector<Seg> parse_segments(const std::vector<uint8_t> &s) {
    std::vector<Seg> out;
    size_t off = 0;
    while (off + zsim::SEG_HDR_LEN <= s.size()) {
        auto h = zsim::SegHeader::unpack(&s[off]);
        out.push_back({off, h});
        off += zsim::SEG_HDR_LEN + h.len;
    }
    return out;
}

class SimSelf : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *dev = nullptr;
    void SetUp() override { dev = &bed.add(); }
    zsim::Camera &cam() { return dev->camera(); }
    void open(Usb &u) { ASSERT_EQ(u.open(dev->bus(), dev->address()), 0); }
    void set_fps(double fps) {
        auto o = cam().stream_options();
        o.fps = fps;
        cam().set_stream_options(o);
    }
    void start(Usb &u) {
        uint32_t loop = 0;
        ASSERT_EQ(u.out(zsim::REQ_CAP, 4, &loop, 4), 4);
        ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    }
};

TEST(SimChecksums, PublishedVectors) {
    const char *abcde = "abcde", *abcdef = "abcdef", *abcdefgh = "abcdefgh";
    EXPECT_EQ(zsim::fletcher16(reinterpret_cast<const uint8_t *>(abcde), 5), 0xC8F0);
    EXPECT_EQ(zsim::fletcher16(reinterpret_cast<const uint8_t *>(abcdef), 6), 0x2057);
    EXPECT_EQ(zsim::fletcher16(reinterpret_cast<const uint8_t *>(abcdefgh), 8), 0x0627);
    EXPECT_EQ(ref_fletcher16(reinterpret_cast<const uint8_t *>(abcde), 5), 0xC8F0);
    EXPECT_EQ(zsim::crc16_xmodem(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + 7);
    EXPECT_EQ(zsim::fletcher16(big.data(), big.size()), ref_fletcher16(big.data(), big.size()));
}

TEST_F(SimSelf, EnumeratesWithIdsLocationSpeedAndStrings) {
    bed.add([] {
        zsim::Config c;
        c.port = 4;
        c.address = 9;
        c.speed = zsim::SPEED_SUPER;
        c.product = "ZELOX-ZQS70-B";
        return c;
    }());
    Usb u;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(u.ctx, &list);
    int found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        EXPECT_EQ(d.idVendor, ZQ_USB_VID);
        EXPECT_EQ(d.idProduct, ZQ_USB_PID);
        EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
        int port = libusb_get_port_number(list[i]);
        int addr = libusb_get_device_address(list[i]);
        int speed = libusb_get_device_speed(list[i]);
        if (port == 3) {
            EXPECT_EQ(addr, 5);
            EXPECT_EQ(speed, LIBUSB_SPEED_HIGH);
        } else {
            EXPECT_EQ(port, 4);
            EXPECT_EQ(addr, 9);
            EXPECT_EQ(speed, LIBUSB_SPEED_SUPER);
            libusb_device_handle *h = nullptr;
            ASSERT_EQ(libusb_open(list[i], &h), 0);
            unsigned char s[64];
            ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iProduct, s, sizeof s), 0);
            EXPECT_STREQ(reinterpret_cast<char *>(s), "ZELOX-ZQS70-B");
            ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iManufacturer, s, sizeof s), 0);
            EXPECT_STREQ(reinterpret_cast<char *>(s), "ZELOX");
            libusb_close(h);
        }
        libusb_config_descriptor *cfg = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(list[i], 0, &cfg), 0);
        ASSERT_EQ(cfg->bNumInterfaces, 1);
        EXPECT_EQ(cfg->interface[0].altsetting[0].bNumEndpoints, 2);
        EXPECT_EQ(cfg->interface[0].altsetting[0].endpoint[0].bEndpointAddress, 0x81);
        EXPECT_EQ(cfg->interface[0].altsetting[0].endpoint[1].bEndpointAddress, 0x01);
        libusb_free_config_descriptor(cfg);
        ++found;
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(found, 2);
}

TEST_F(SimSelf, DescriptorLayoutsAndSpeeds) {
    struct Case {
        zsim::Layout layout;
        zsim::Speed speed;
        int nif, nalt0, neps0;
        int speed_seen;
    } cases[] = {
        {zsim::Layout::UsableAtIndex1, zsim::SPEED_FULL, 2, 1, 2, LIBUSB_SPEED_FULL},
        {zsim::Layout::ThreeEndpoints, zsim::SPEED_LOW, 1, 1, 3, LIBUSB_SPEED_LOW},
        {zsim::Layout::TwoAltSettings, zsim::SPEED_UNKNOWN, 1, 2, 2, LIBUSB_SPEED_UNKNOWN},
    };
    uint8_t port = 5;
    for (auto &c : cases) {
        zsim::Config cfg;
        cfg.layout = c.layout;
        cfg.speed = c.speed;
        cfg.port = port;
        cfg.address = uint8_t(20 + port);
        bed.add(cfg);
        Usb u;
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(u.ctx, &list);
        bool seen = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_port_number(list[i]) != port) continue;
            seen = true;
            EXPECT_EQ(libusb_get_device_speed(list[i]), c.speed_seen);
            libusb_config_descriptor *cd = nullptr;
            ASSERT_EQ(libusb_get_config_descriptor(list[i], 0, &cd), 0);
            EXPECT_EQ(cd->bNumInterfaces, c.nif);
            EXPECT_EQ(cd->interface[0].num_altsetting, c.nalt0);
            EXPECT_EQ(cd->interface[0].altsetting[0].bNumEndpoints, c.neps0);
            libusb_free_config_descriptor(cd);
        }
        libusb_free_device_list(list, 1);
        EXPECT_TRUE(seen) << int(port);
        ++port;
    }
}

TEST_F(SimSelf, StatusEchoesLastCommandAndRegistersRoundTrip) {
    Usb u;
    open(u);
    uint8_t blk[7 + 4 * 3];
    blk[0] = DEV_REG_CAM0;
    uint32_t first = 0x1200;
    memcpy(blk + 1, &first, 4);
    uint16_t bytes = 12;
    memcpy(blk + 5, &bytes, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t v = 0xA0000000u + i;
        memcpy(blk + 7 + 4 * i, &v, 4);
    }
    ASSERT_EQ(u.out(zsim::REQ_CAP, 0, blk, sizeof blk), int(sizeof blk));
    auto st = u.status();
    EXPECT_EQ(st.r, 60);
    EXPECT_EQ(st.st, zsim::STATUS_OK);
    EXPECT_EQ(st.req, zsim::REQ_CAP);
    EXPECT_EQ(st.val, 0);
    EXPECT_EQ(cam().reg(DEV_REG_CAM0, 0x1201), 0xA0000001u);

    // read back 2 registers starting at 0x1201
    uint8_t hdr[7] = {DEV_REG_CAM0};
    first = 0x1201;
    memcpy(hdr + 1, &first, 4);
    bytes = 8;
    memcpy(hdr + 5, &bytes, 2);
    ASSERT_EQ(u.out(zsim::REQ_CAP, 1, hdr, 7), 7);
    EXPECT_EQ(u.status().val, 1);
    uint8_t vals[8];
    ASSERT_EQ(u.in(zsim::REQ_CAP, 1, vals, 8), 8);
    EXPECT_EQ(u.status().st, zsim::STATUS_OK);
    EXPECT_EQ(le32(vals), 0xA0000001u);
    EXPECT_EQ(le32(vals + 4), 0xA0000002u);

    // a malformed block is refused with an error status and a text
    ASSERT_EQ(u.out(zsim::REQ_CAP, 0, blk, 9), 9);
    st = u.status();
    EXPECT_EQ(st.st, zsim::STATUS_ERROR);
    EXPECT_EQ(st.text, "bad register block");

    // the transcript holds the exact setup packets
    auto tr = cam().transcript();
    ASSERT_GE(tr.size(), 2u);
    bool saw = false;
    for (auto &t : tr)
        if (t.bRequest == zsim::REQ_CAP && t.wValue == 0 && t.bmRequestType == 0x22 && t.wLength == sizeof blk) {
            EXPECT_EQ(0, memcmp(t.data.data(), blk, sizeof blk));
            saw = true;
        }
    EXPECT_TRUE(saw);
}

TEST_F(SimSelf, ParameterSetThenGetAndIdentity) {
    Usb u;
    open(u);
    zelox_ll_param_item_t items[2] = {};
    items[0].id = PARAM_FRAME_RATE;
    items[0].len = 4;
    uint32_t fps = 15;
    memcpy(items[0].value, &fps, 4);
    items[1].id = PARAM_ILLUM_POWER;
    items[1].len = 2;
    items[1].value[0] = 80;
    items[1].value[1] = 1;
    ASSERT_EQ(u.out(zsim::REQ_DEV, 3, items, sizeof items), 40);
    ASSERT_EQ(u.status().st, zsim::STATUS_OK);

    zelox_ll_param_item_t q[2] = {};
    q[0].id = PARAM_ILLUM_POWER;
    q[1].id = PARAM_INFO_PRODUCT;
    ASSERT_EQ(u.out(zsim::REQ_DEV, 4, q, sizeof q), 40);
    ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    ASSERT_EQ(u.in(zsim::REQ_DEV, 4, q, sizeof q), 40);
    ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    EXPECT_EQ(q[0].id, PARAM_ILLUM_POWER);
    EXPECT_EQ(q[0].len, 2);
    EXPECT_EQ(q[0].value[0], 80);
    EXPECT_EQ(q[1].id, PARAM_INFO_PRODUCT);
    EXPECT_STREQ(reinterpret_cast<char *>(q[1].value), "ZELOX-ZQE60-A");
    EXPECT_EQ(cam().param_u32(PARAM_FRAME_RATE), 15u);

    // three items in one exchange are refused
    uint8_t three[60] = {};
    ASSERT_EQ(u.out(zsim::REQ_DEV, 3, three, 60), 60);
    EXPECT_EQ(u.status().st, zsim::STATUS_ERROR);
}

TEST_F(SimSelf, CaptureStreamsSegmentsWithValidHeaders) {
    cam().set_generated_frames(FRAME_FMT_DCSx1, 320, 240, 300000); // two segments per frame
    set_fps(0);
    Usb u;
    open(u);
    start(u);
    EXPECT_TRUE(cam().capturing());
    EXPECT_EQ(cam().last_loop_flag(), 0u);
    BulkReader rd(u, 0x81);
    rd.start();
    ASSERT_TRUE(rd.run_until([&] { return rd.data.size() >= 4 * 300072u; }, 5000));
    rd.cancel_all();
    uint8_t one = 0xC2;
    ASSERT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
    EXPECT_EQ(u.status().st, zsim::STATUS_OK);
    EXPECT_FALSE(cam().capturing());

    auto segs = parse_segments(rd.data);
    ASSERT_GE(segs.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const auto &s = segs[i];
        EXPECT_EQ(rd.data[s.off], 0xFB);
        EXPECT_EQ(rd.data[s.off + 1], 0x98);
        EXPECT_EQ(le16(&rd.data[s.off + 34]), ref_fletcher16(&rd.data[s.off], 34)) << i;
        EXPECT_EQ(s.h.idx, i);
        EXPECT_EQ(s.h.frame_size, 300000u);
        EXPECT_EQ(s.h.frame_idx, i / 2);
        EXPECT_EQ(s.h.flags & 1, (i % 2) == 0 ? 1 : 0);
        EXPECT_EQ(s.h.len, i % 2 == 0 ? zsim::DEFAULT_SEG_PAYLOAD : 300000u - zsim::DEFAULT_SEG_PAYLOAD);
        EXPECT_EQ(s.h.width, 320);
        // payload = frame pattern
        size_t fofs = (i % 2) ? zsim::DEFAULT_SEG_PAYLOAD : 0;
        EXPECT_EQ(rd.data[s.off + 36], zsim::Camera::pattern_byte(uint32_t(i / 2), fofs));
    }
    // a 300000-byte frame goes out as transfers of 153600 and 146472 bytes
    EXPECT_EQ(rd.done[0].len, 153600);
    EXPECT_EQ(rd.done[1].len, 146472);
}

TEST_F(SimSelf, FramesArriveAtTheConfiguredRate) {
    cam().set_generated_frames(0, 16, 16, 512);
    cam().set_param_u32(PARAM_FRAME_RATE, 50);
    Usb u;
    open(u);
    auto t0 = std::chrono::steady_clock::now();
    start(u);
    BulkReader rd(u, 0x81);
    rd.start();
    ASSERT_TRUE(rd.run_until([&] { return rd.done.size() >= 6; }, 3000));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 90.0); // 6 frames at 50 fps: at least 5 periods of 20 ms
}

// A rate lowered to a frame in 100 s takes effect after the frame already
// due at the old rate: only once that one is sent does the camera name the
// last frame before the pause, and it sends nothing more in the pause. The
// camera alone, on a clock of the test's own.
TEST(SimCamera, LastFrameBeforeAPause) {
    zsim::Camera cam;
    cam.set_generated_frames(0, 16, 16, 512);
    auto rate = [&](double fps) {
        auto o = cam.stream_options();
        o.fps = fps;
        cam.set_stream_options(o);
    };
    auto capture = [&](uint16_t val, std::vector<uint8_t> payload) {
        uint8_t setup[8] = {0x21, zsim::REQ_CAP, uint8_t(val), 0, 0, 0, uint8_t(payload.size()), 0};
        ASSERT_EQ(cam.control(setup, payload.data()).kind, zsim::Camera::ControlResult::Ok);
    };
    // The indices of the frames the host gets at `ms` on the test's clock.
    auto frames_at = [&](uint64_t ms) {
        std::vector<int> idx;
        std::vector<uint8_t> buf(153600);
        for (;;) {
            auto r = cam.bulk_in(buf.data(), uint32_t(buf.size()), 1000000 + ms * 1000);
            if (r.kind != zsim::Camera::BulkResult::Ok) break;
            EXPECT_EQ(r.actual, zsim::SEG_HDR_LEN + 512u);
            idx.push_back(zsim::SegHeader::unpack(buf.data()).frame_idx);
        }
        return idx;
    };
    const uint64_t pause = 30000000; // 30 s
    rate(200);
    EXPECT_EQ(cam.last_frame_before_pause(pause), -1) << "not capturing";
    capture(4, {0, 0, 0, 0});
    EXPECT_EQ(cam.last_frame_before_pause(pause), -1) << "no frame yet";
    EXPECT_EQ(frames_at(0), std::vector<int>{0});
    EXPECT_EQ(frames_at(5), std::vector<int>{1});
    EXPECT_EQ(cam.last_frame_before_pause(pause), -1) << "the next due in 5 ms";
    rate(0.01);
    EXPECT_EQ(cam.last_frame_before_pause(pause), -1) << "frame 2 is still due at the old rate";
    EXPECT_EQ(frames_at(8), std::vector<int>{});
    EXPECT_EQ(frames_at(12), std::vector<int>{2});
    EXPECT_EQ(cam.last_frame_before_pause(pause), 2);
    EXPECT_EQ(cam.last_frame_before_pause(99000000), 2);
    EXPECT_EQ(cam.last_frame_before_pause(101000000), -1) << "the next one is due 100 s after frame 2";
    EXPECT_EQ(frames_at(60000), std::vector<int>{});
    EXPECT_EQ(cam.last_frame_before_pause(pause), 2);
    // Lowered again while the host is late (four frames due at 200 fps since
    // 15 ms ago): one of them goes out, then the pause.
    rate(200);
    EXPECT_EQ(frames_at(100010), std::vector<int>{3});
    EXPECT_EQ(frames_at(100013), std::vector<int>{});
    rate(0.01);
    EXPECT_EQ(frames_at(100030), std::vector<int>{4});
    EXPECT_EQ(cam.last_frame_before_pause(pause), 4);
    rate(0);
    EXPECT_EQ(cam.last_frame_before_pause(pause), -1) << "unpaced";
    rate(0.01);
    capture(5, {0xC2});
    EXPECT_EQ(cam.last_frame_before_pause(pause), -1) << "stopped";
}

// A paced stream of small frames cut into a chunk far larger than the
// stream makes within the host's bulk time-out: the camera sends what it has
// instead of holding the transfer until the chunk is full, so no transfer
// times out and the cut goes on after the short one.
TEST_F(SimSelf, ChunkTheStreamIsSlowToFillIsNotHeldBack) {
    cam().set_generated_frames(0, 8, 4, 64); // 100 bytes a frame with its header
    set_fps(100);                            // the 153600-byte chunk would take 15 s
    auto o = cam().stream_options();
    o.chunking = {250, 153600, 77, 200}; // all but the second fill within 30 ms
    cam().set_stream_options(o);
    Usb u;
    open(u);
    start(u);
    BulkReader rd(u, 0x81, 16, 153600, 2000);
    rd.start();
    ASSERT_TRUE(rd.run_until([&] { return rd.done.size() >= 4; }, 5000));
    rd.cancel_all();
    ASSERT_GE(rd.done.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(rd.done[i].status, LIBUSB_TRANSFER_COMPLETED) << i;
    EXPECT_EQ(rd.done[0].len, 250);
    EXPECT_LT(rd.done[1].len, 153600);
    EXPECT_EQ(rd.done[2].len, 77);
    EXPECT_EQ(rd.done[3].len, 200);
}

TEST_F(SimSelf, UsbResetReenumeratesOnSameBusAndPort) {
    dev->set_reenumerate(20);
    Usb u;
    open(u);
    uint32_t target = DEV_RST_USB;
    ASSERT_EQ(u.out(zsim::REQ_DEV, 0, &target, 4), 4);
    EXPECT_EQ(cam().reset_count(DEV_RST_USB), 1u);
    // gone at once: a status read fails with "no device"
    EXPECT_EQ(u.status().r, LIBUSB_ERROR_NO_DEVICE);
    u.close();
    ASSERT_TRUE(dev->wait_connected(true, 2000));
    EXPECT_EQ(dev->enumerations(), 2);
    EXPECT_NE(dev->address(), 5);
    Usb u2;
    ASSERT_EQ(u2.open(1, dev->address()), 0);
    EXPECT_EQ(u2.status().r, 60);

    // device reset: acknowledged first, then gone, then back
    target = DEV_RST_DEV;
    ASSERT_EQ(u2.out(zsim::REQ_DEV, 0, &target, 4), 4);
    EXPECT_EQ(u2.status().st, zsim::STATUS_OK);
    EXPECT_EQ(u2.status().r, LIBUSB_ERROR_NO_DEVICE);
    u2.close();
    ASSERT_TRUE(dev->wait_connected(true, 2000));
    EXPECT_EQ(dev->enumerations(), 3);
    // a target that only acknowledges
    Usb u3;
    ASSERT_EQ(u3.open(1, dev->address()), 0);
    target = DEV_RST_CAM0;
    ASSERT_EQ(u3.out(zsim::REQ_DEV, 0, &target, 4), 4);
    EXPECT_EQ(u3.status().st, zsim::STATUS_OK);
    EXPECT_EQ(u3.status().r, 60);
    EXPECT_EQ(dev->enumerations(), 3);
}

TEST_F(SimSelf, ControlFaults) {
    Usb u;
    open(u);
    uint8_t one = 0xC2;
    cam().faults()->status_busy = 2;
    ASSERT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
    EXPECT_EQ(u.status().st, zsim::STATUS_BUSY);
    EXPECT_EQ(u.status().st, zsim::STATUS_BUSY);
    EXPECT_EQ(u.status().st, zsim::STATUS_OK);

    {
        auto f = cam().faults();
        f->status_error = 1;
        f->error_text = "sensor offline";
    }
    ASSERT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
    auto st = u.status();
    EXPECT_EQ(st.st, zsim::STATUS_ERROR);
    EXPECT_EQ(st.text, "sensor offline");

    cam().faults()->status_error = 1;
    cam().faults()->error_text_unterminated = true;
    uint8_t raw[60];
    ASSERT_EQ(u.in(zsim::REQ_STATUS, 0, raw, 60), 60);
    for (int i = 3; i < 60; ++i) ASSERT_NE(raw[i], 0) << i;

    cam().faults()->wrong_echo = 1;
    ASSERT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
    st = u.status();
    EXPECT_NE(st.req, zsim::REQ_CAP);
    EXPECT_EQ(u.status().req, zsim::REQ_CAP);

    {
        auto f = cam().faults();
        f->short_reply = 1;
        f->short_reply_request = zsim::REQ_STATUS;
        f->short_reply_len = 10;
    }
    EXPECT_EQ(u.status().r, 10);
    EXPECT_EQ(u.status().r, 60);

    {
        auto f = cam().faults();
        f->control_stall = 1;
        f->control_stall_request = zsim::REQ_CAP;
    }
    EXPECT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);

    {
        auto f = cam().faults();
        f->control_hang = 1;
        f->control_hang_request = zsim::REQ_CAP;
    }
    EXPECT_EQ(libusb_control_transfer(u.h, 0x22, zsim::REQ_CAP, 5, 0, &one, 1, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
    EXPECT_EQ(dev->urbs_in_flight(), 0u);
}

TEST_F(SimSelf, ClaimBusyAndSecondHandle) {
    Usb a, b;
    open(a);
    ASSERT_EQ(b.open(dev->bus(), dev->address(), -1), 0);
    EXPECT_EQ(libusb_claim_interface(b.h, 0), LIBUSB_ERROR_BUSY); // held by a
    a.close();
    EXPECT_EQ(libusb_claim_interface(b.h, 0), 0);
    libusb_release_interface(b.h, 0);
    cam().faults()->claim_busy = true;
    EXPECT_EQ(libusb_claim_interface(b.h, 0), LIBUSB_ERROR_BUSY);
    cam().faults()->claim_busy = false;
    EXPECT_EQ(libusb_claim_interface(b.h, 0), 0);
}

TEST_F(SimSelf, BulkFaultsDeliverPartialData) {
    cam().set_generated_frames(0, 320, 240, 153564);
    set_fps(0);
    Usb u;
    open(u);
    start(u);
    {
        auto f = cam().faults();
        f->bulk_stall = 1;
        f->bulk_partial = 1000;
    }
    {
        BulkReader rd(u, 0x81, 1, 153600);
        rd.resubmit = false;
        rd.start();
        ASSERT_TRUE(rd.run_until([&] { return rd.in_flight == 0; }, 2000));
        ASSERT_EQ(rd.done.size(), 1u);
        EXPECT_EQ(rd.done[0].status, LIBUSB_TRANSFER_STALL);
        EXPECT_EQ(rd.done[0].len, 1000);
        EXPECT_EQ(rd.data[0], 0xFB);
    }
    // halted until the halt is cleared
    EXPECT_TRUE(cam().halted());
    ASSERT_EQ(libusb_clear_halt(u.h, 0x81), 0);
    EXPECT_FALSE(cam().halted());

    cam().faults()->bulk_error = 1;
    cam().faults()->bulk_partial = 10;
    {
        BulkReader rd(u, 0x81, 1, 153600);
        rd.resubmit = false;
        rd.start();
        ASSERT_TRUE(rd.run_until([&] { return rd.in_flight == 0; }, 2000));
        EXPECT_EQ(rd.done[0].status, LIBUSB_TRANSFER_ERROR);
        EXPECT_EQ(rd.done[0].len, 10);
    }
    cam().faults()->bulk_timeout = 1;
    cam().faults()->bulk_partial = 100;
    {
        BulkReader rd(u, 0x81, 1, 153600, 50);
        rd.resubmit = false;
        rd.start();
        ASSERT_TRUE(rd.run_until([&] { return rd.in_flight == 0; }, 2000));
        EXPECT_EQ(rd.done[0].status, LIBUSB_TRANSFER_TIMED_OUT);
        EXPECT_EQ(rd.done[0].len, 100);
    }
}

// A faulty transfer carries any amount of stream data up to a whole transfer,
// across segments and chunks, and the stream goes on where it stopped: the
// bytes of all transfers together are the camera's segments back to back.
TEST_F(SimSelf, PartialDataOfAnySizeKeepsTheStream) {
    constexpr uint32_t kFrame = 1000, kWire = zsim::SEG_HDR_LEN + kFrame, kCap = 153600;
    cam().set_generated_frames(0, 8, 8, kFrame); // one segment per frame
    set_fps(0);
    enum Kind { Timeout, Stall, Error };
    struct Case {
        uint32_t partial;
        Kind kind;
        bool chunked;
    };
    const Case cases[] = {
        {1, Timeout, false},      {1, Stall, true},          {36, Stall, false},
        {36, Error, true},        {kWire + 1, Error, false}, {kWire + 1, Timeout, true},
        {kCap - 1, Stall, false}, {kCap - 1, Timeout, true}, {kCap - 1, Error, false},
    };
    Usb u;
    open(u);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.partial << " kind " << c.kind << " chunked " << c.chunked);
        auto o = cam().stream_options();
        o.chunking = c.chunked ? std::vector<uint32_t>{1500} : std::vector<uint32_t>{};
        cam().set_stream_options(o);
        start(u);
        {
            auto f = cam().faults();
            f->bulk_partial = c.partial;
            f->bulk_timeout = c.kind == Timeout;
            f->bulk_stall = c.kind == Stall;
            f->bulk_error = c.kind == Error;
        }
        BulkReader bad(u, 0x81, 1, kCap, 200);
        bad.resubmit = false;
        bad.start();
        ASSERT_TRUE(bad.run_until([&] { return bad.in_flight == 0; }, 5000));
        ASSERT_EQ(bad.done.size(), 1u);
        const int want_status = c.kind == Timeout ? LIBUSB_TRANSFER_TIMED_OUT
                                : c.kind == Stall ? LIBUSB_TRANSFER_STALL
                                                  : LIBUSB_TRANSFER_ERROR;
        EXPECT_EQ(bad.done[0].status, want_status);
        EXPECT_EQ(bad.done[0].len, int(c.partial));
        if (c.kind == Stall) {
            ASSERT_EQ(libusb_clear_halt(u.h, 0x81), 0);
        }

        BulkReader rest(u, 0x81, 4, kCap);
        rest.start();
        const size_t need = c.partial + 4 * kWire;
        ASSERT_TRUE(rest.run_until([&] { return bad.data.size() + rest.data.size() >= need; }, 5000));
        rest.cancel_all();
        std::vector<uint8_t> all(bad.data);
        all.insert(all.end(), rest.data.begin(), rest.data.end());
        auto segs = parse_segments(all);
        ASSERT_GE(segs.size(), size_t(need / kWire));
        for (size_t i = 0; i < segs.size() && segs[i].off + kWire <= all.size(); ++i) {
            ASSERT_EQ(segs[i].off, i * kWire);
            ASSERT_EQ(le16(&all[segs[i].off + 34]), ref_fletcher16(&all[segs[i].off], 34)) << i;
            ASSERT_EQ(segs[i].h.idx, i);
            ASSERT_EQ(segs[i].h.frame_idx, i);
            for (uint32_t k = 0; k < kFrame; ++k) {
                ASSERT_EQ(all[segs[i].off + zsim::SEG_HDR_LEN + k], zsim::Camera::pattern_byte(uint32_t(i), k))
                    << i << " " << k;
            }
        }
        uint8_t one = 0xC2;
        ASSERT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
        EXPECT_EQ(u.status().st, zsim::STATUS_OK);
    }
}

// Each enumeration's emulated node is released once the device is removed
// and no client holds it open, not only when the testbed ends.
TEST_F(SimSelf, RemovedEnumerationsAreReleased) {
    EXPECT_EQ(dev->enumerations_held(), 1);
    auto released = [&](int want) { return dev->release_removed(kSettleMs) == want; };
    {
        Usb u;
        open(u);
        dev->unplug();
        EXPECT_EQ(u.status().r, LIBUSB_ERROR_NO_DEVICE); // still served, as gone
        EXPECT_EQ(dev->enumerations_held(), 1);
    }
    EXPECT_TRUE(released(0));
    for (int k = 0; k < 6; ++k) {
        dev->replug();
        Usb u;
        open(u);
        EXPECT_EQ(u.status().r, 60);
        if (k % 2 == 0) {
            u.close(); // closed before the removal
            dev->unplug();
        }
    }
    EXPECT_TRUE(released(1));
    EXPECT_EQ(dev->enumerations(), 7);
}

// Cycles of open, unplug, close and replug leave no descriptor behind: a
// removed enumeration's node (its listening socket) goes as soon as its last
// client has closed, whether the camera comes back at another address or at
// the same one, and so does each client's connection. Every cycle is
// measured against the descriptors before the first: the Bed has made what
// umockdev's threads keep for the life of the process, release_removed()
// waits for umockdev to close the sockets of the node it let go, and the
// count waits only for umockdev to close its side of a connection, so a
// descriptor kept by a cycle fails that cycle at once.
TEST_F(SimSelf, UnplugCyclesLeaveNoDescriptorBehind) {
    const Fds base = Fds::settled();
    Fds unplugged = base;
    --unplugged.listening; // the removed node's socket
    for (bool same_address : {false, true}) {
        SCOPED_TRACE(same_address ? "same address" : "next address");
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE("cycle " + std::to_string(k));
            {
                Usb u;
                open(u);
                EXPECT_EQ(u.status().r, 60);
                dev->unplug();
                EXPECT_EQ(u.status().r, LIBUSB_ERROR_NO_DEVICE);
            }
            ASSERT_EQ(dev->release_removed(kSettleMs), 0);
            ASSERT_EQ(Fds::settled(), unplugged);
            const uint8_t old = dev->address();
            dev->replug(same_address ? old : 0);
            EXPECT_EQ(dev->address() == old, same_address);
            ASSERT_EQ(dev->release_removed(kSettleMs), 1);
            ASSERT_EQ(Fds::settled(), base);
        }
    }
}

// A client that opened the node before the unplug gets what the kernel's
// usbfs answers on a disconnected device: ENODEV to an ioctl, and to a reap
// with nothing left to reap. The removed enumeration stays until that client
// closes, also when its connection is still queued at the unplug (umockdev's
// worker held: dropping the connection then would end this program), or
// accepted with its client not yet announced (held inside the announcement:
// umockdev drops a connection whose accept is cancelled then, and the
// program ends as well), and when the camera is back at the same address
// meanwhile, where a new open reaches the new enumeration. Then only the gone
// node's listening socket is missing from the descriptors before the row.
TEST_F(SimSelf, NodeOpenedBeforeTheUnplugAnswersAsGone) {
    zsim::Config oc;
    oc.port = 4;
    oc.address = 6;
    zsim::Device &other = bed.add(oc);
    enum Hold { kNone, kQueued, kAnnouncing };
    struct Row {
        const char *name;
        Hold hold;
        bool back_at_same_address;
    } rows[] = {
        {"opened before the unplug", kNone, false},
        {"still queued at the unplug", kQueued, false},
        {"still queued at the unplug, camera back at the same address", kQueued, true},
        {"accepted, client not yet announced at the unplug, camera back at the same address", kAnnouncing, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!dev->connected()) dev->replug();
        const std::string node = dev->devnode();
        const uint8_t addr = dev->address();
        Fds want = Fds::settled();
        want.listening -= row.back_at_same_address ? 0 : 1; // the gone node's
        WorkerHold hold(other);
        if (row.hold == kQueued) {
            ASSERT_TRUE(hold.hold());
        } else if (row.hold == kAnnouncing) {
            hold.hold_announcing(*dev);
        }
        const int fd = ::open(node.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (row.hold == kAnnouncing) {
            ASSERT_TRUE(hold.held());
        }
        dev->unplug();
        EXPECT_EQ(dev->release_removed(0), 1);
        std::thread back;
        if (row.back_at_same_address) {
            // The replug closes the old node's socket only once umockdev has
            // accepted the connection and announced its client: the worker is
            // let go when the replug waits for that (or, wrongly, when the
            // replug is through without waiting).
            back = std::thread([&] { dev->replug(addr); });
            while (dev->closes_waiting() == 0 && !dev->connected())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(dev->connected());
        }
        hold.release();
        if (back.joinable()) back.join();
        EXPECT_TRUE(dev->connected() || !row.back_at_same_address);
        uint32_t caps = 0;
        EXPECT_EQ(ask(fd, USBDEVFS_GET_CAPABILITIES, &caps), (Answer{-1, ENODEV}));
        void *urb = nullptr;
        EXPECT_EQ(ask(fd, USBDEVFS_REAPURBNDELAY, &urb), (Answer{-1, ENODEV}));
        EXPECT_EQ(dev->enumerations_held(), row.back_at_same_address ? 2 : 1);
        if (row.back_at_same_address) {
            Usb u;
            ASSERT_EQ(u.open(dev->bus(), addr), 0);
            EXPECT_EQ(u.status().r, 60);
        }
        ::close(fd);
        hold.close();
        ASSERT_EQ(dev->release_removed(kSettleMs), row.back_at_same_address ? 1 : 0);
        ASSERT_EQ(Fds::settled(), want);
    }
}

TEST_F(SimSelf, DisconnectCompletesTransfersWithNoDevice) {
    set_fps(1); // one frame, then a long pause
    cam().set_generated_frames(0, 16, 16, 512);
    Usb u;
    open(u);
    start(u);
    BulkReader rd(u, 0x81, 4, 153600, 5000);
    rd.start();
    ASSERT_TRUE(rd.run_until([&] { return rd.done.size() >= 1; }, 2000));
    dev->unplug_after(20);
    ASSERT_TRUE(rd.run_until([&] { return rd.in_flight == 0; }, 2000));
    int nodev = 0;
    for (auto &d : rd.done) nodev += d.status == LIBUSB_TRANSFER_NO_DEVICE;
    EXPECT_EQ(nodev, 4);
    EXPECT_FALSE(dev->connected());
    EXPECT_EQ(u.status().r, LIBUSB_ERROR_NO_DEVICE);
    u.close();
    // gone from the bus
    Usb v;
    EXPECT_NE(v.open(1, 5), 0);
    dev->replug(5);
    EXPECT_EQ(v.open(1, 5), 0);
}

TEST_F(SimSelf, StreamFaultsAndChunking) {
    cam().set_generated_frames(7, 8, 8, 1000);
    set_fps(0);
    auto o = cam().stream_options();
    o.chunking = {100, 36 + 1000 - 100 + 1, 500}; // the second transfer ends with a lone FB
    cam().set_stream_options(o);
    {
        auto f = cam().faults();
        f->frame_idx_jump = 5;
        f->seg_idx_jump = 3;
        f->corrupt_header = 1;
    }
    Usb u;
    open(u);
    start(u);
    BulkReader rd(u, 0x81, 4, 153600);
    rd.start();
    ASSERT_TRUE(rd.run_until([&] { return rd.data.size() >= 6 * 1036u; }, 3000));
    rd.cancel_all();
    ASSERT_GE(rd.done.size(), 3u);
    EXPECT_EQ(rd.done[0].len, 100);
    EXPECT_EQ(rd.done[1].len, 937);
    EXPECT_EQ(rd.data[1036], 0xFB); // last byte of the second transfer
    EXPECT_EQ(rd.done[2].len, 500);
    auto segs = parse_segments(rd.data);
    ASSERT_GE(segs.size(), 3u);
    EXPECT_EQ(segs[0].h.frame_idx, 5);
    EXPECT_EQ(segs[0].h.idx, 3);
    EXPECT_NE(segs[0].h.hdr_cksum, ref_fletcher16(&rd.data[0], 34));
    EXPECT_EQ(segs[1].h.hdr_cksum, ref_fletcher16(&rd.data[segs[1].off], 34));
    EXPECT_EQ(segs[1].h.frame_idx, 6);
    EXPECT_EQ(segs[1].h.idx, 4);
    EXPECT_EQ(segs[1].h.frame_format, 7);
}

TEST_F(SimSelf, StreamOptionsNoiseOversizeAndPayloadChecksum) {
    cam().set_generated_frames(0, 8, 8, 400);
    set_fps(0);
    auto o = cam().stream_options();
    o.payload_cksum = true;
    o.frames_per_segment = 4;
    cam().set_stream_options(o);
    {
        auto f = cam().faults();
        f->noise_bytes = 50;
        f->oversize_frame = 1;
        f->corrupt_payload = 1;
    }
    Usb u;
    open(u);
    start(u);
    BulkReader rd(u, 0x81, 4, 153600);
    rd.start();
    ASSERT_TRUE(rd.run_until([&] { return rd.data.size() >= 50 + 2 * 1636u; }, 3000));
    rd.cancel_all();
    EXPECT_EQ(rd.done[0].len, 50); // the noise is its own transfer
    for (int i = 0; i < 50; ++i) ASSERT_NE(rd.data[size_t(i)], 0xFB);
    std::vector<uint8_t> rest(rd.data.begin() + 50, rd.data.end());
    auto segs = parse_segments(rest);
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(segs[0].h.frame_size, 0x8000000u);
    EXPECT_EQ(segs[0].h.len, 1600u);
    EXPECT_EQ(segs[0].h.opts, 1);
    EXPECT_NE(segs[0].h.meta_or_sum, zsim::payload_sum32(&rest[36], 1600));
    EXPECT_EQ(segs[1].h.frame_size, 400u);
    EXPECT_EQ(segs[1].h.frame_idx, 4);
    EXPECT_EQ(segs[1].h.meta_or_sum, zsim::payload_sum32(&rest[segs[1].off + 36], 1600));
}

TEST_F(SimSelf, DataImageTransferCameraSide) {
    cam().set_image(2, zsim::Image{120, 0x08010000, true, std::vector<uint8_t>(1000, 0x3C)});
    cam().set_erase_busy_reads(2);
    Usb u;
    open(u);
    auto exch_in = [&](uint16_t sub, uint8_t *rec, uint16_t len) {
        ASSERT_EQ(u.out(zsim::REQ_DATA, sub, rec, len), len);
        ASSERT_EQ(u.status().st, zsim::STATUS_OK);
        ASSERT_EQ(u.in(zsim::REQ_DATA, sub, rec, len), len);
        ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    };
    uint8_t info[16] = {2};
    exch_in(0, info, 16);
    EXPECT_EQ(le16(info + 2), 120);
    EXPECT_EQ(le32(info + 4), 1000u);
    EXPECT_EQ(le32(info + 8), 0x08010000u);
    uint8_t none[16] = {1};
    exch_in(0, none, 16);
    EXPECT_EQ(le32(none + 4), 0xFFFFFFFFu);

    // read the stored image back in pieces
    info[0] = 2;
    exch_in(0, info, 16);
    uint8_t req[12] = {};
    req[4] = 12;
    exch_in(17, req, 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(req[i], 0x3C);

    // write a 3-chunk image of type 3 with chunk size 8
    std::vector<uint8_t> img(20);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i + 1);
    uint8_t act[12] = {3, 0, 0x34, 0x12, 20, 0, 0, 0};
    ASSERT_EQ(u.out(zsim::REQ_DATA, 1, act, 12), 12);
    ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    uint8_t ack[13] = {};
    exch_in(4, ack, 13);
    EXPECT_EQ(le32(ack), 0u);
    EXPECT_EQ(ack[4], 3);
    uint8_t er[13] = {3, 20, 0, 0, 0, 8, 0, 0, 0};
    ASSERT_EQ(u.out(zsim::REQ_DATA, 7, er, 13), 13);
    ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    for (int i = 0; i < 2; ++i) {
        memset(ack, 0, 13);
        exch_in(4, ack, 13);
        EXPECT_EQ(ack[4], 4);
    }
    memset(ack, 0, 13);
    exch_in(4, ack, 13);
    EXPECT_EQ(ack[4], 1);
    EXPECT_EQ(le32(ack), 0u);
    auto send_chunk = [&](size_t off, size_t n, bool bad_crc) {
        std::vector<uint8_t> pk(6 + n);
        uint16_t crc = zsim::crc16_xmodem(&img[off], n);
        if (bad_crc) crc ^= 1;
        memcpy(pk.data(), &crc, 2);
        uint32_t l = uint32_t(n);
        memcpy(pk.data() + 2, &l, 4);
        memcpy(pk.data() + 6, &img[off], n);
        int done = 0;
        ASSERT_EQ(libusb_bulk_transfer(u.h, 0x01, pk.data(), int(pk.size()), &done, 1000), 0);
        EXPECT_EQ(done, int(pk.size()));
    };
    auto ack_num = [&] {
        uint8_t a[13] = {};
        exch_in(4, a, 13);
        return le32(a);
    };
    send_chunk(0, 8, false);
    EXPECT_EQ(ack_num(), 1u);
    send_chunk(8, 8, true); // bad CRC: not counted
    EXPECT_EQ(ack_num(), 1u);
    cam().faults()->chunk_crc_fail = 1; // good CRC, refused once
    send_chunk(8, 8, false);
    EXPECT_EQ(ack_num(), 1u);
    send_chunk(8, 8, false);
    cam().faults()->repeat_ack = 1;
    EXPECT_EQ(ack_num(), 1u); // repeats the previous number once
    EXPECT_EQ(ack_num(), 2u);
    send_chunk(16, 4, false);
    EXPECT_EQ(ack_num(), 3u);
    auto got = cam().image(3);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.version, 0x1234);
    EXPECT_EQ(got.data, img);

    // an erase that stays busy
    cam().faults()->erase_busy_forever = true;
    uint8_t er2[13] = {0xFF, 20, 0, 0, 0, 8, 0, 0, 0};
    ASSERT_EQ(u.out(zsim::REQ_DATA, 7, er2, 13), 13);
    ASSERT_EQ(u.status().st, zsim::STATUS_OK);
    for (int i = 0; i < 5; ++i) {
        memset(ack, 0, 13);
        exch_in(4, ack, 13);
        EXPECT_EQ(ack[4], 4);
    }
}

TEST_F(SimSelf, RawBulkThroughput) {
    // Reported for the capture tests' expectations; not a pass/fail figure.
    cam().set_generated_frames(0, 640, 480, 640 * 480 * 2 * 4);
    set_fps(0);
    Usb u;
    open(u);
    start(u);
    BulkReader rd(u, 0x81);
    rd.keep_data = false;
    rd.start();
    auto t0 = std::chrono::steady_clock::now();
    rd.run_until([&] { return rd.bytes >= 300u * 1000 * 1000; }, 1000);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rd.cancel_all();
    double mbs = double(rd.bytes) / s / 1e6;
    printf("[ sim ] raw bulk IN throughput: %.1f MB/s (%.1f frames/s of 640x480x4 u16)\n", mbs,
           mbs * 1e6 / (640.0 * 480 * 2 * 4));
    RecordProperty("raw_bulk_MBps", int(mbs));
    EXPECT_GT(rd.bytes, 0u);
}

} // namespace

namespace {

TEST(SimCApi, CreateConfigureFaultAndReplug) {
    zsim_bed_t *b = zsim_bed_create("ZELOX-ZQS30-C", 2, 6, 17, zsim::SPEED_HIGH);
    ASSERT_NE(b, nullptr);
    uint32_t fps = 12;
    EXPECT_EQ(zsim_set_param(b, PARAM_FRAME_RATE, &fps, 4), 0);
    EXPECT_EQ(zsim_set_param(b, PARAM_FRAME_RATE, &fps, 19), -1);
    EXPECT_EQ(zsim_set_fault(b, "status_busy", 1), 0);
    EXPECT_EQ(zsim_set_fault(b, "no_such_fault", 1), -1);
    {
        Usb u;
        ASSERT_EQ(u.open(2, 17), 0);
        unsigned char s[32];
        libusb_device *d = libusb_get_device(u.h);
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(d, &dd), 0);
        ASSERT_GT(libusb_get_string_descriptor_ascii(u.h, dd.iProduct, s, sizeof s), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(s), "ZELOX-ZQS30-C");
        EXPECT_EQ(libusb_get_port_number(d), 6);
        uint8_t one = 0xC2;
        ASSERT_EQ(u.out(zsim::REQ_CAP, 5, &one, 1), 1);
        EXPECT_EQ(u.status().st, zsim::STATUS_BUSY);
        EXPECT_EQ(u.status().st, zsim::STATUS_OK);
        EXPECT_GE(zsim_transcript_count(b), 3);
    }
    zsim_unplug(b);
    zsim_replug(b, 30);
    {
        Usb u;
        EXPECT_EQ(u.open(2, 30), 0);
    }
    EXPECT_EQ(zsim_frames_sent(b), 0u);
    zsim_bed_destroy(b);
}

} // namespace
