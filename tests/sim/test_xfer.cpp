// Data-image transfer end to end: the library's write and read against the
// simulated camera, through the USB backend and the real libusb. The camera
// checks every chunk's length and CRC with its own code.
#include "sim_libusb.h"
#include "zsim.h"

#include "common/zq_ids.h"
#include "core/transport/usb_ll.h"
#include "core/transport/zq_ll_backends.h"
#include "core/transport/zq_xfer.h"
#include "zelox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The USB table with a hook after every bulk OUT, so that a test can change
// the camera at an exact point of a transfer.
std::function<void(int n)> g_after_tx; // n: 1-based count of bulk OUT transfers
int g_tx_count = 0;
int hooked_tx(zelox_ll_dev_t *ll, const void *buf, int len) {
    int r = usb_ll_ops.tx_data(ll, buf, len);
    ++g_tx_count;
    if (g_after_tx) g_after_tx(g_tx_count);
    return r;
}
// And after every command exchange (request, value).
std::function<void(uint8_t req, uint16_t val)> g_after_cmd;
bool hooked_cmd(zelox_ll_dev_t *ll, uint8_t dir, uint8_t req, uint16_t val, void *buf, int len, int to) {
    bool r = usb_ll_ops.exe_cmd(ll, dir, req, val, buf, len, to);
    if (g_after_cmd) g_after_cmd(req, val);
    return r;
}
zelox_ll_ops_t make_hooked() {
    zelox_ll_ops_t t = usb_ll_ops;
    t.tx_data = hooked_tx;
    t.exe_cmd = hooked_cmd;
    return t;
}
const zelox_ll_ops_t g_hooked = make_hooked();

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

uint64_t fnv1a(const Bytes &b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class XferSim : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *dev = nullptr;
    zelox_ll_dev_t ll{};
    fs::path dir, log_path;

    void SetUp() override {
        // Bounds of waits for an answer that comes are generous (a loaded
        // machine may take seconds to schedule the camera); the waits the
        // tests make run out (a camera busy for ever) stay short.
        usb_ll_timing_t t = usb_ll_timing_default();
        t.poll_ms = 1;
        t.poll_limit_ms = 30000;
        t.cmd_timeout_ms = 30000;
        t.bulk_timeout_ms = 30000;
        t.evt_slice_us = 20000;
        t.reset_wait_ms = 20;
        t.reset_tries = 1500;
        t.busy_limit_ms = 30000;
        t.cancel_wait_ms = 1000;
        usb_ll_test_set_timing(&t);
        zq_xfer_timing_t x = zq_xfer_timing();
        x.info_timeout_ms = x.action_timeout_ms = x.ack_timeout_ms = 30000;
        x.erase_timeout_ms = x.payload_timeout_ms = 30000;
        x.retry_pause_ms = 1;
        x.erase_poll_ms = 1;
        x.erase_base_ms = 30000;
        x.erase_per_mib_ms = 0;
        x.reset_wait_ms = 0;
        x.calib_wait_ms = 0;
        zq_xfer_test_set_timing(&x);

        dir = fs::temp_directory_path() / ("zq_xfersim_" + std::to_string(getpid()));
        fs::create_directories(dir);
        log_path = dir / "t.log";
        ASSERT_TRUE(zq_log_init(nullptr, log_path.c_str(), "ZQ"));
        zq_log_cfg(nullptr, 0, 7, 0);
        zq_log_cfg(nullptr, 1, 1, 1); // debug and above (no per-chunk trace lines)

        dev = &bed.add();
        g_after_tx = nullptr;
        g_after_cmd = nullptr;
        g_tx_count = 0;
        ll.if_info.type = DEV_IF_NONE;
        ASSERT_EQ(zelox_ll_dev_open(&ll), &ll);
        ll.ops = &g_hooked;
    }
    void TearDown() override {
        g_after_tx = nullptr;
        g_after_cmd = nullptr;
        if (ll.priv) usb_ll_ops.dev_close(&ll);
        zq_log_uninit(nullptr);
        fs::remove_all(dir);
        zq_xfer_test_set_timing(nullptr);
        usb_ll_test_set_timing(nullptr);
    }
    zsim::Camera &cam() { return dev->camera(); }
    bool logged(const std::string &s) const { return slurp(log_path).find(s) != std::string::npos; }
    fs::path file(const std::string &name, const Bytes &b) const {
        fs::path p = dir / name;
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
        return p;
    }
    int write(uint8_t type, uint16_t version, const fs::path &p) {
        return zelox_bin_data_write(&ll, type, version, 0, p.c_str());
    }
    // Lengths of the bulk OUT transfers, and the data-image commands sent
    // (wValue of every 0xCC request; IN requests as 100 + wValue).
    std::vector<uint32_t> bulk_lens() {
        std::vector<uint32_t> v;
        for (auto &t : cam().transcript())
            if (t.kind == zsim::Transfer::BulkOut) v.push_back(uint32_t(t.data.size()));
        return v;
    }
    std::vector<int> data_cmds() {
        std::vector<int> v;
        for (auto &t : cam().transcript())
            if (t.kind == zsim::Transfer::Control && t.bRequest == zsim::REQ_DATA)
                v.push_back((t.is_in() ? 100 : 0) + t.wValue);
        return v;
    }
    static int count(const std::vector<int> &v, int x) { return int(std::count(v.begin(), v.end(), x)); }
};

TEST_F(XferSim, ImagesOfOneAndSeveralChunksAreStoredIntact) {
    struct Case {
        size_t size;
        std::vector<uint32_t> bulk;
    };
    const Case cases[] = {
        {1, {7}},
        {65530, {65536}},
        {65530 * 2 + 1000, {65536, 65536, 1006}},
    };
    uint16_t version = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        cam().clear_transcript();
        Bytes img = pattern(c.size, uint32_t(c.size));
        ASSERT_EQ(write(BIN_DATA_TYPE_TFC, ++version, file("img", img)), 1);
        EXPECT_EQ(bulk_lens(), c.bulk);
        zsim::Image stored = cam().image(BIN_DATA_TYPE_TFC);
        EXPECT_TRUE(stored.valid);
        EXPECT_EQ(stored.version, version);
        EXPECT_EQ(stored.data, img);
    }
}

TEST_F(XferSim, ZeroBytesAndOneByteOverTheLimitSendNothing) {
    EXPECT_EQ(write(1, 5, file("empty", {})), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Wrong File size:0\n"));
    fs::path big = dir / "big";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 100ull * 1024 * 1024 + 1);
    EXPECT_EQ(write(1, 5, big), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Wrong File size:104857601\n"));
    EXPECT_TRUE(data_cmds().empty());
    EXPECT_TRUE(bulk_lens().empty());
}

TEST_F(XferSim, ExactlyOneHundredMebibytes) {
    const size_t size = 100u * 1024 * 1024;
    uint64_t want;
    fs::path p;
    {
        Bytes img(size);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < size; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&img[i], &x, 8);
        }
        want = fnv1a(img);
        p = file("big", img);
    }
    // The camera's transcript would hold a second copy: keep it short.
    g_after_tx = [this](int) { cam().clear_transcript(); };
    ASSERT_EQ(write(1, 5, p), 1);
    EXPECT_EQ(g_tx_count, 1601);
    zsim::Image stored = cam().image(1);
    ASSERT_EQ(stored.data.size(), size);
    EXPECT_EQ(fnv1a(stored.data), want);
}

TEST_F(XferSim, LostAcknowledgementDoesNotSendTheChunkTwice) {
    // After the second chunk the camera's acknowledgement reply comes back
    // short; the chunk has arrived all the same.
    g_after_tx = [this](int n) {
        if (n != 2) return;
        auto f = cam().faults();
        f->short_reply = 1;
        f->short_reply_request = zsim::REQ_DATA;
        f->short_reply_len = 5;
    };
    Bytes img = pattern(65530 * 3, 1);
    ASSERT_EQ(write(1, 5, file("img", img)), 1);
    EXPECT_EQ(bulk_lens().size(), 3u);
    EXPECT_EQ(cam().image(1).data, img);
    EXPECT_TRUE(logged("[zelox_data_pk_transf]Data transfer failed C.\n"));
}

TEST_F(XferSim, RepeatedAcknowledgementNumberIsLookedAtAgain) {
    cam().faults()->repeat_ack = 1;
    Bytes img = pattern(65530 * 2, 2);
    ASSERT_EQ(write(1, 5, file("img", img)), 1);
    EXPECT_EQ(bulk_lens().size(), 2u);
    EXPECT_EQ(cam().image(1).data, img);
    EXPECT_TRUE(logged("[zelox_data_pk_transf]Data transfer failed A.indx:0, :0, retry..\n"));
}

TEST_F(XferSim, CrcFailureIsRetriedButNotForEver) {
    Bytes img = pattern(65530 + 10, 3);
    fs::path p = file("img", img);
    cam().faults()->chunk_crc_fail = 1;
    ASSERT_EQ(write(1, 5, p), 1);
    EXPECT_EQ(bulk_lens(), (std::vector<uint32_t>{65536, 65536, 16}));
    EXPECT_EQ(cam().image(1).data, img);

    // Refused twice in a row: the write gives up, the area stays erased.
    cam().clear_transcript();
    cam().faults()->chunk_crc_fail = 2;
    EXPECT_EQ(write(1, 6, p), -1);
    EXPECT_EQ(bulk_lens().size(), 2u);
    EXPECT_TRUE(logged("[zelox_data_pk_transf]Data transfer failed.\n"));
    EXPECT_FALSE(cam().image(1).valid);
}

TEST_F(XferSim, EraseBusyForEverEndsTheWrite) {
    // The wait for the erase runs out quickly here.
    zq_xfer_timing_t x = zq_xfer_timing();
    x.erase_base_ms = 100;
    zq_xfer_test_set_timing(&x);
    // Busy from the erase record on.
    g_after_cmd = [this](uint8_t req, uint16_t val) {
        if (req == zsim::REQ_DATA && val == ZQ_XFER_SUB_ERASE) cam().faults()->erase_busy_forever = true;
    };
    EXPECT_EQ(write(1, 5, file("img", pattern(100, 4))), -1);
    EXPECT_TRUE(bulk_lens().empty());
    // Asked again while busy (how often within the 100 ms depends on the
    // machine's load), then given up.
    EXPECT_GE(count(data_cmds(), 104), 2);
    EXPECT_TRUE(logged("[zelox_bin_data_write]erase still busy after "));
    EXPECT_TRUE(logged("[zelox_bin_data_write]Upgrade failed!\n"));
}

TEST_F(XferSim, FailedInfoStopsWriteAndRead) {
    cam().set_image(2, zsim::Image{120, 0x08010000, true, pattern(1000, 5)});
    auto fail_next_info = [this] {
        auto f = cam().faults();
        f->short_reply = 1;
        f->short_reply_request = zsim::REQ_DATA;
        f->short_reply_len = 3;
    };
    fail_next_info();
    EXPECT_EQ(write(2, 121, file("img", pattern(100, 6))), -1);
    EXPECT_EQ(data_cmds(), (std::vector<int>{0, 100})); // the info request, nothing else
    EXPECT_TRUE(cam().image(2).valid);

    cam().clear_transcript();
    fail_next_info();
    fs::path out = dir / "out.bin";
    EXPECT_EQ(zelox_bin_data_read(&ll, 2, out.c_str()), -1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(data_cmds(), (std::vector<int>{0, 100}));
}

TEST_F(XferSim, VersionRuleKeepsTheStoredImage) {
    Bytes old = pattern(500, 7);
    cam().set_image(2, zsim::Image{120, 0x08010000, true, old});
    EXPECT_EQ(write(2, 120, file("img", pattern(100, 8))), -1);
    EXPECT_EQ(cam().image(2).data, old);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Can't upgrade from 120 to 120\n"));
    // The calibration package always goes.
    cam().set_image(3, zsim::Image{120, 0x08010000, true, old});
    Bytes pkg = pattern(100, 9);
    EXPECT_EQ(write(3, 120, file("pkg", pkg)), 1);
    EXPECT_EQ(cam().image(3).data, pkg);
}

TEST_F(XferSim, ReadBackMatchesByteForByte) {
    // A stored image, and one this library wrote.
    Bytes stored = pattern(1000, 10);
    cam().set_image(2, zsim::Image{120, 0x08010000, true, stored});
    fs::path out = dir / "out.bin";
    ASSERT_EQ(zelox_bin_data_read(&ll, 2, out.c_str()), 1);
    std::string got = slurp(out);
    EXPECT_EQ(Bytes(got.begin(), got.end()), stored);
    int pieces = 0;
    for (auto &t : cam().transcript()) {
        if (t.kind == zsim::Transfer::Control && t.bRequest == zsim::REQ_DATA && t.wValue == 17) {
            EXPECT_EQ(t.wLength, 12);
            pieces++;
        }
    }
    EXPECT_EQ(pieces, 2 * ((1000 + 11) / 12)); // request and reply of each piece

    Bytes img = pattern(2000, 11);
    ASSERT_EQ(write(1, 9, file("img", img)), 1);
    ASSERT_EQ(zelox_bin_data_read(&ll, 1, out.c_str()), 1);
    got = slurp(out);
    EXPECT_EQ(Bytes(got.begin(), got.end()), img);

    // Nothing stored for this type.
    EXPECT_EQ(zelox_bin_data_read(&ll, 0, out.c_str()), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_read]No valid data to read, please check\n"));
}

TEST_F(XferSim, FirmwareResetsTheCameraAndLoggingComesBack) {
    zelox_ll_set_debug(2);
    Bytes img = pattern(3000, 12);
    ASSERT_TRUE(zelox_ll_firmware_upgrade(&ll, BIN_DATA_TYPE_MCU, 2, file("fw", img).c_str()));
    EXPECT_EQ(cam().reset_count(DEV_RST_DEV), 1u);
    EXPECT_EQ(cam().image(0).data, img);
    EXPECT_TRUE(logged("[zelox_bin_data_write]!!! DO NOT RESET or POWER OFF the board until return !!!!\n"));
    EXPECT_EQ(zq_log_default()->level[1], 1u);
    EXPECT_EQ(zq_ll_debug_level(), 2);
    zelox_ll_set_debug(7);
}

} // namespace

namespace {

// The public entry points on a device opened through the library.
class XferSimDev : public ::testing::Test {
protected:
    zsim::Bed bed;
    zsim::Device *cam = nullptr;
    zelox_dev_t dev{};
    fs::path dir, log_path;

    void SetUp() override {
        zq_xfer_timing_t x = zq_xfer_timing();
        x.retry_pause_ms = 1;
        x.erase_poll_ms = 1;
        x.reset_wait_ms = 0;
        x.calib_wait_ms = 0;
        zq_xfer_test_set_timing(&x);
        dir = fs::temp_directory_path() / ("zq_xfersimdev_" + std::to_string(getpid()));
        fs::create_directories(dir);
        log_path = dir / "t.log";
        zelox_init(log_path.c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
        zsim::Config c;
        c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A"; // the TI stub driver
        cam = &bed.add(c);
        g_after_tx = nullptr;
        g_after_cmd = nullptr;
        g_tx_count = 0;
    }
    void TearDown() override {
        g_after_tx = nullptr;
        zelox_dev_close(&dev);
        zelox_uninit();
        fs::remove_all(dir);
        zq_xfer_test_set_timing(nullptr);
    }
    bool logged(const std::string &s) const { return slurp(log_path).find(s) != std::string::npos; }
    fs::path file(const std::string &name, const Bytes &b) const {
        fs::path p = dir / name;
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
        return p;
    }
};

} // namespace

TEST_F(XferSimDev, DownloadUploadAndUpgradeOnAnOpenDevice) {
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    Bytes pkg = pattern(70000, 20);
    fs::path p = file("pkg", pkg);
    // The calibration package exchange's call: type 3, version 0xFFFB.
    ASSERT_EQ(zelox_data_download(&dev, p.c_str(), 3, 0xFFFB, 1234), 1);
    EXPECT_EQ(cam->camera().image(3).data, pkg);
    EXPECT_EQ(dev.api_flag, 0);

    Bytes img = pattern(500, 21);
    cam->camera().set_image(2, zsim::Image{7, 0x08010000, true, img});
    fs::path out = dir / "out.bin";
    ASSERT_EQ(zelox_data_upload(&dev, 2, out.c_str()), 1);
    std::string got = slurp(out);
    EXPECT_EQ(Bytes(got.begin(), got.end()), img);
    EXPECT_EQ(dev.api_flag, 0);

    ASSERT_EQ(zelox_firmware_upgrade(&dev, 1, 3, p.c_str()), 1);
    EXPECT_EQ(cam->camera().image(1).data, pkg);
    EXPECT_EQ(cam->camera().image(1).version, 3);
    EXPECT_EQ(zelox_firmware_upgrade(&dev, 1, 3, p.c_str()), -1); // same version again
    EXPECT_EQ(dev.api_flag, 0);
}

TEST_F(XferSimDev, DeviceThatIsNotOpenIsRefused) {
    fs::path p = file("img", pattern(10, 22));
    fs::path out = dir / "out.bin";
    for (zelox_dev_t *d : {static_cast<zelox_dev_t *>(nullptr), &dev}) {
        EXPECT_EQ(zelox_data_download(d, p.c_str(), 1, 2, 0), -1);
        EXPECT_EQ(zelox_firmware_upgrade(d, 1, 2, p.c_str()), -1);
        EXPECT_EQ(zelox_data_upload(d, 1, out.c_str()), -1);
    }
    // Opened, then closed.
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    zelox_dev_close(&dev);
    EXPECT_EQ(zelox_data_download(&dev, p.c_str(), 1, 2, 0), -1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(cam->camera().image(1).data.empty());
    EXPECT_TRUE(logged("[DBG][zelox_data_download]Wrong params\n"));
    EXPECT_TRUE(logged("[DBG][zelox_firmware_upgrade]Wrong params\n"));
    EXPECT_TRUE(logged("[DBG][zelox_data_upload]Wrong params\n"));
}

TEST_F(XferSimDev, ThreadedCloseWaitsForATransferInFlight) {
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    // Each chunk takes a little while, so that close comes in mid-transfer.
    reinterpret_cast<zelox_ll_dev_t *>(dev.handler)->ops = &g_hooked;
    std::atomic<int> sent{0};
    g_after_tx = [&sent](int n) {
        sent = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    Bytes img = pattern(65530 * 6, 23);
    fs::path p = file("img", img);
    std::atomic<int> result{0};
    std::thread t([&] { result = zelox_data_download(&dev, p.c_str(), 1, 4, 0); });
    while (sent.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zelox_dev_close(&dev);
    // Close came back only after the transfer had finished: the image is
    // whole in the camera. The thread stores the call's answer after the
    // call has left the gate, so that is read once the thread is joined.
    EXPECT_EQ(cam->camera().image(1).data, img);
    t.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(dev.handler, nullptr);
}
