// Data-image transfer against a fake camera behind a transport table: the
// camera side of request 0xCC (info, action, erase, acknowledgements,
// chunks with their CRC, pieces) is modelled here, with its faults.
#include "zelox.h"
#include "zq_internal.h"
#include "zq_ll_backends.h"
#include "zq_xfer.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
void set_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Bit-at-a-time CRC-16/XMODEM for the camera's own check (the library's
// table form is checked against Python separately).
uint16_t cam_crc(const uint8_t *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// The camera's side of the data-image protocol.
struct FakeCam {
    struct Stored {
        uint16_t version = 0;
        Bytes data;
        bool valid = false;
    };
    std::map<uint8_t, Stored> store;
    uint32_t stored_size_override = 0; // non-zero: the size the info reports
    bool info_fails = false;

    // Write in progress.
    enum { IDLE, ACTION, ERASING, DATA } state = IDLE;
    uint8_t w_type = 0;
    uint16_t w_version = 0;
    uint32_t w_size = 0;
    Bytes w_data;
    uint32_t accepted = 0;
    int erase_busy = 2; // busy acknowledgements before "ready"; -1 for ever
    uint8_t action_status = 3;
    uint8_t erase_status = 1;

    // Faults of the data phase, by 1-based count of chunks received or
    // acknowledgements read in the data phase.
    std::vector<int> corrupt_chunks; // these arrivals fail their CRC
    std::vector<int> lose_acks;      // these acknowledgement reads fail
    std::vector<int> stale_acks;     // these answer the previous number once
    std::vector<int> tx_fail;        // these tx_data calls return -1
    std::vector<int> tx_zero;        // these tx_data calls return 0
    int chunks_seen = 0, data_acks = 0, tx_calls = 0;

    // Read-back.
    uint32_t cursor = 0;
    int payload_fail_at = 0; // 1-based piece that fails
    int pieces = 0;
    std::vector<int> piece_asks; // piece length in bytes 4..5

    std::vector<std::string> calls;
    std::vector<Bytes> records; // host-to-device records, in order
    std::vector<int> chunk_lens;
    bool keep_data = true; // false: count the bytes only (large images)
    uint64_t bytes_accepted = 0;

    // What the logger and the transport looked like when reset was called.
    int resets = 0;
    uint32_t level_at_reset[2] = {0, 0};
    int ll_level_at_reset = -2;

    static bool hit(std::vector<int> &v, int n) {
        for (int x : v)
            if (x == n) return true;
        return false;
    }

    bool exe(uint8_t dir, uint8_t req, uint16_t val, uint8_t *buf, int len) {
        calls.push_back("exe(" + std::to_string(dir) + "," + std::to_string(val) + "," + std::to_string(len) + ")");
        if (req != 0xCC) return false;
        if (dir == 1) records.emplace_back(buf, buf + len);
        switch (val) {
        case 0: {
            if (dir != 0 || len != 16 || info_fails) return false;
            uint8_t type = buf[0];
            memset(buf, 0, 16);
            buf[0] = type;
            auto it = store.find(type);
            uint32_t size = 0xFFFFFFFFu;
            if (it != store.end() && it->second.valid) {
                buf[2] = uint8_t(it->second.version);
                buf[3] = uint8_t(it->second.version >> 8);
                size = uint32_t(it->second.data.size());
            }
            if (stored_size_override) size = stored_size_override;
            set_le32(buf + 4, size);
            set_le32(buf + 8, 0x08020000);
            cursor = 0;
            return true;
        }
        case 1:
            if (dir != 1 || len != 12) return false;
            w_type = buf[0];
            w_version = le16(buf + 2);
            w_size = le32(buf + 4);
            state = ACTION;
            return true;
        case 7:
            if (dir != 1 || len != 13 || state != ACTION) return false;
            state = ERASING;
            return true;
        case 4: {
            if (dir != 0 || len != 13) return false;
            uint32_t num = 0;
            uint8_t st = 0;
            if (state == ACTION) {
                st = action_status;
            } else if (state == ERASING) {
                if (erase_busy != 0) {
                    if (erase_busy > 0) erase_busy--;
                    st = 4;
                } else {
                    st = erase_status;
                    state = DATA;
                    w_data.clear();
                    accepted = 0;
                }
            } else if (state == DATA) {
                ++data_acks;
                if (hit(lose_acks, data_acks)) return false;
                num = accepted;
                if (hit(stale_acks, data_acks) && num > 0) num--;
                st = 1;
            }
            memset(buf, 0, 13);
            set_le32(buf, num);
            buf[4] = st;
            return true;
        }
        case 17: {
            // The reply is as long as the request; it carries as many of the
            // asked-for bytes as fit.
            if (dir != 0 || len != 12) return false;
            ++pieces;
            uint16_t want = le16(buf + 4);
            piece_asks.push_back(want);
            if (pieces == payload_fail_at) return false;
            const Bytes &d = store[w_type_read].data;
            memset(buf, 0xEE, len);
            for (int k = 0; k < want && k < len && cursor < d.size(); k++) buf[k] = d[cursor++];
            return true;
        }
        default: return false;
        }
    }
    uint8_t w_type_read = 0;

    int tx(const uint8_t *buf, int len) {
        ++tx_calls;
        calls.push_back("tx(" + std::to_string(len) + ")");
        if (hit(tx_fail, tx_calls)) return -1;
        if (hit(tx_zero, tx_calls)) return 0;
        if (state != DATA || len < 6) return len;
        ++chunks_seen;
        uint32_t n = le32(buf + 2);
        chunk_lens.push_back(int(n));
        if (n + 6 != uint32_t(len)) return len;
        if (!keep_data) {
            bytes_accepted += n;
            accepted++;
            return len;
        }
        Bytes data(buf + 6, buf + len);
        if (hit(corrupt_chunks, chunks_seen)) data[0] ^= 0x01;
        if (cam_crc(data.data(), data.size()) != le16(buf)) return len; // rejected
        w_data.insert(w_data.end(), data.begin(), data.end());
        accepted++;
        if (w_data.size() == w_size) {
            Stored &s = store[w_type];
            s.version = w_version;
            s.data = w_data;
            s.valid = true;
        }
        return len;
    }
};

FakeCam *g_cam = nullptr;

bool f_exe(zelox_ll_dev_t *, uint8_t dir, uint8_t req, uint16_t val, void *buf, int len, int) {
    return g_cam->exe(dir, req, val, static_cast<uint8_t *>(buf), len);
}
int f_tx(zelox_ll_dev_t *, const void *buf, int len) { return g_cam->tx(static_cast<const uint8_t *>(buf), len); }
bool f_reset(zelox_ll_dev_t *, uint8_t target) {
    g_cam->calls.push_back("reset(" + std::to_string(target) + ")");
    g_cam->resets++;
    g_cam->level_at_reset[0] = zq_log_default()->level[0];
    g_cam->level_at_reset[1] = zq_log_default()->level[1];
    g_cam->ll_level_at_reset = zq_ll_debug_level();
    return true;
}

zelox_ll_ops_t make_ops() {
    zelox_ll_ops_t t{};
    t.exe_cmd = f_exe;
    t.tx_data = f_tx;
    t.dev_reset = f_reset;
    return t;
}
const zelox_ll_ops_t g_ops = make_ops();

using zqtest::slurp;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

class Xfer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zq_xfer_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        log_path_ = dir_ / "t.log";
        zq_log_init(nullptr, log_path_.c_str(), "T");
        zq_log_cfg(nullptr, 0, 7, 0);
        zq_log_cfg(nullptr, 1, 0, 1);
        g_cam = &cam_;
        ll_ = zelox_ll_dev_t{};
        ll_.if_info.type = DEV_IF_USB;
        ll_.ops = &g_ops;
        // No pauses. The erase keeps its long limit: the fake camera is
        // ready after two busy answers, which a loaded machine may spread
        // over far more than a short limit; the tests of the limit shorten it.
        zq_xfer_timing_t t = zq_xfer_timing();
        t.retry_pause_ms = 0;
        t.erase_poll_ms = 0;
        t.reset_wait_ms = 0;
        t.calib_wait_ms = 0;
        zq_xfer_test_set_timing(&t);
    }
    void TearDown() override {
        zq_xfer_test_set_timing(nullptr);
        zq_log_uninit(nullptr);
        g_cam = nullptr;
        fs::remove_all(dir_);
    }
    std::string log() const { return slurp(log_path_); }
    bool logged(const std::string &s) const { return log().find(s) != std::string::npos; }
    fs::path file(const std::string &name, const Bytes &b) const {
        fs::path p = dir_ / name;
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
        return p;
    }
    int write(uint8_t type, uint16_t version, const fs::path &p) {
        return zelox_bin_data_write(&ll_, type, version, 0, p.c_str());
    }
    int count(const std::string &call) const {
        int n = 0;
        for (auto &c : cam_.calls) n += c == call;
        return n;
    }

    FakeCam cam_;
    zelox_ll_dev_t ll_{};
    fs::path dir_, log_path_;
};

// Runs /usr/bin/python3 with a script; returns its standard output.
std::string python(const std::string &code, const fs::path &where) { return zqtest::run_py3(where / "s.py", code); }

TEST_F(Xfer, CrcMatchesPythonCrcHqx) {
    const char *check = "123456789";
    EXPECT_EQ(zq_crc16_xmodem(check, 9), 0x31C3);
    EXPECT_EQ(zq_crc16_xmodem(nullptr, 0), 0);

    const size_t sizes[] = {0, 1, 2, 9, 255, 1016, 65530, 100003};
    std::string expect;
    for (size_t i = 0; i < std::size(sizes); i++) {
        Bytes b = pattern(sizes[i], uint32_t(i + 1));
        file("c" + std::to_string(i), b);
        char line[32];
        snprintf(line, sizeof line, "%u\n", unsigned(zq_crc16_xmodem(b.data(), b.size())));
        expect += line;
    }
    std::string out = python("import binascii, sys\n"
                             "for i in range(" +
                                 std::to_string(std::size(sizes)) +
                                 "):\n"
                                 "    d = open('" +
                                 dir_.string() +
                                 "/c%d' % i, 'rb').read()\n"
                                 "    print(binascii.crc_hqx(d, 0))\n",
                             dir_);
    EXPECT_EQ(out, expect);
}

TEST_F(Xfer, ImagesOfEverySizeArriveInFullChunks) {
    struct Case {
        size_t size;
        std::vector<int> chunks;
        bool eth;
    };
    const Case cases[] = {
        {1, {1}, false},
        {65530, {65530}, false},
        {65530 * 3, {65530, 65530, 65530}, false},
        {65530 * 3 + 1, {65530, 65530, 65530, 1}, false},
        {2500, {1016, 1016, 468}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        cam_ = FakeCam{};
        ll_.if_info.type = c.eth ? DEV_IF_ETH : DEV_IF_USB;
        Bytes img = pattern(c.size, uint32_t(c.size));
        ASSERT_EQ(write(BIN_DATA_TYPE_TFC, 7, file("img", img)), 1);
        EXPECT_EQ(cam_.chunk_lens, c.chunks);
        EXPECT_EQ(cam_.store[1].data, img);
        EXPECT_EQ(cam_.store[1].version, 7);
        // info, action, its ack, erase, busy, busy, ready, then chunk/ack pairs
        std::vector<std::string> want = {"exe(0,0,16)", "exe(1,1,12)", "exe(0,4,13)", "exe(1,7,13)",
                                         "exe(0,4,13)", "exe(0,4,13)", "exe(0,4,13)"};
        for (int n : c.chunks) {
            want.push_back("tx(" + std::to_string(n + 6) + ")");
            want.push_back("exe(0,4,13)");
        }
        EXPECT_EQ(cam_.calls, want);
        // The erase record names the chunk size.
        ASSERT_EQ(cam_.records.size(), 2u);
        EXPECT_EQ(le32(cam_.records[1].data() + 5), c.eth ? 1016u : 65530u);
    }
    EXPECT_TRUE(logged("[zelox_data_pk_transf]Data transfer finished.\n"));
}

TEST_F(Xfer, LargestImageIsAccepted) {
    // Exactly 100 MiB (sparse): 1600 full chunks and one of 9600 bytes.
    fs::path big = dir_ / "big";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 100ull * 1024 * 1024);
    cam_.keep_data = false;
    ASSERT_EQ(write(1, 9, big), 1);
    ASSERT_EQ(cam_.chunk_lens.size(), 1601u);
    EXPECT_EQ(cam_.chunk_lens.back(), 9600);
    EXPECT_EQ(cam_.bytes_accepted, 100ull * 1024 * 1024);
    EXPECT_EQ(le32(cam_.records[0].data() + 4), 100u * 1024 * 1024);
}

TEST_F(Xfer, ActionAndEraseRecordBytes) {
    cam_.store[2] = {120, Bytes(10, 1), true};
    ASSERT_EQ(write(BIN_DATA_TYPE_CALIB, 0x1234, file("img", Bytes(70000, 5))), 1);
    ASSERT_EQ(cam_.records.size(), 2u);
    const Bytes action = {2, 0, 0x34, 0x12, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0};
    const Bytes erase = {2, 0x70, 0x11, 0x01, 0, 0xFA, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(cam_.records[0], action);
    EXPECT_EQ(cam_.records[1], erase);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Upgrade from v120 to v4660\n"));
    EXPECT_TRUE(logged("[al_data_send_action_info]type = 2, version = 4660, size = 70000\n"));
}

TEST_F(Xfer, EraseOnlyTypeSendsTypeThreeThenStopsAfterTheErase) {
    cam_.store[0xFF] = {65001, {}, true};
    ASSERT_EQ(write(0xFF, 1, file("img", Bytes(100, 9))), 1);
    ASSERT_EQ(cam_.records.size(), 2u);
    EXPECT_EQ(cam_.records[0][0], 3);    // action record
    EXPECT_EQ(cam_.records[1][0], 0xFF); // erase record
    EXPECT_EQ(cam_.tx_calls, 0);
    EXPECT_EQ(cam_.resets, 0);
    EXPECT_FALSE(logged(" * Write ...")) << log();
    EXPECT_EQ(zq_log_default()->level[1], 0u); // logging untouched
}

TEST_F(Xfer, VersionRule) {
    struct Case {
        bool stored;
        uint16_t stored_version;
        uint8_t type;
        uint16_t version;
        int result;
    };
    const Case cases[] = {
        {true, 65000, 2, 1, 1},                               // above 64999: anything goes
        {true, 64999, 2, 64999, -1}, {true, 120, 2, 120, -1}, // same version refused
        {true, 120, 3, 120, 1},                               // the calibration package always goes
        {true, 120, 2, 121, 1},      {true, 121, 0, 120, -1}, // no downgrade
        {false, 0, 1, 1, 1},                                  // nothing stored: version 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stored_version) + " -> " + std::to_string(c.version));
        cam_ = FakeCam{};
        if (c.stored) cam_.store[c.type] = {c.stored_version, Bytes(4, 0), true};
        EXPECT_EQ(write(c.type, c.version, file("img", Bytes(10, 3))), c.result);
        if (c.result < 0) {
            // Refused before anything was sent beyond the info request.
            EXPECT_EQ(cam_.calls, std::vector<std::string>{"exe(0,0,16)"});
            char msg[80];
            snprintf(msg, sizeof msg, "[zelox_bin_data_write]Can't upgrade from %d to %d\n", c.stored_version,
                     c.version);
            EXPECT_TRUE(logged(msg)) << log();
        }
    }
    EXPECT_TRUE(logged("[zelox_bin_data_write]Upgrade failed!\n"));
}

TEST_F(Xfer, FailedInfoStopsTheWriteBeforeAnyAction) {
    cam_.info_fails = true;
    EXPECT_EQ(write(2, 5, file("img", Bytes(10, 3))), -1);
    EXPECT_EQ(cam_.calls, std::vector<std::string>{"exe(0,0,16)"});
    EXPECT_TRUE(logged("[al_get_data_info]Cmd:(0xcc,0x0) failed\n")) << log();
    EXPECT_TRUE(logged("[zelox_bin_data_write]Upgrade failed!\n"));
}

TEST_F(Xfer, WrongAcknowledgementsEndTheWrite) {
    // After the action record: status other than 3 - nothing erased.
    cam_.action_status = 1;
    EXPECT_EQ(write(1, 5, file("img", Bytes(10, 3))), -1);
    EXPECT_EQ(count("exe(1,7,13)"), 0);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Wrong ACK(NUM:0,VER:5)\n")) << log();

    // After the erase: status other than 1 - no data sent.
    cam_ = FakeCam{};
    cam_.erase_status = 3;
    EXPECT_EQ(write(1, 5, file("img", Bytes(10, 3))), -1);
    EXPECT_EQ(cam_.tx_calls, 0);
    EXPECT_TRUE(logged("[zelox_bin_data_write]erase ok,3\n")) << log();
}

// The erase is asked again while it is busy and given up once its limit (30
// ms here) has run out, not before; how often it was asked within the limit
// depends on the machine's load.
TEST_F(Xfer, EraseThatStaysBusyEndsAtTheLimit) {
    zq_xfer_timing_t t = zq_xfer_timing();
    t.erase_base_ms = 30;
    t.erase_per_mib_ms = 0;
    zq_xfer_test_set_timing(&t);
    cam_.erase_busy = -1;
    uint64_t t0 = zq_time_ms();
    EXPECT_EQ(write(1, 5, file("img", Bytes(10, 3))), -1);
    const uint64_t took = zq_time_ms() - t0;
    EXPECT_GE(took, 30u);
    EXPECT_LT(took, 10000u);            // not the default limit of 30 s
    EXPECT_GE(count("exe(0,4,13)"), 2); // the action's acknowledgement, then the erase's
    EXPECT_EQ(cam_.tx_calls, 0);
    EXPECT_TRUE(logged("[zelox_bin_data_write]erase still busy after ")) << log();
    EXPECT_TRUE(logged("[zelox_bin_data_write]erase ack,4\n"));
    EXPECT_TRUE(logged("[zelox_bin_data_write]Upgrade failed!\n"));
}

TEST_F(Xfer, EraseLimitGrowsWithTheImage) {
    // 50 busy answers spaced 2 ms apart outlast a 30 ms base, but not a
    // limit that adds 10 s for the (one) MiB of the image (generous, so a
    // loaded machine never stretches the 50 answers past it).
    zq_xfer_timing_t t = zq_xfer_timing();
    t.erase_poll_ms = 2;
    t.erase_base_ms = 30;
    t.erase_per_mib_ms = 10000;
    zq_xfer_test_set_timing(&t);
    cam_.erase_busy = 50;
    EXPECT_EQ(write(1, 5, file("img", Bytes(10, 3))), 1);
}

TEST_F(Xfer, ChunkRetries) {
    const size_t size = 65530 * 3 + 100; // four chunks
    struct Case {
        const char *name;
        std::vector<int> corrupt, lose, stale, tx_fail, tx_zero;
        int result;
        int tx_calls;
        const char *msg;
    };
    const Case cases[] = {
        {"clean", {}, {}, {}, {}, {}, 1, 4, nullptr},
        // Lost acknowledgement of an accepted chunk: the count is asked
        // again and the chunk is not sent twice.
        {"lost ack", {}, {2}, {}, {}, {}, 1, 4, "[zelox_data_pk_transf]Data transfer failed C.\n"},
        // The next look shows the chunk counted.
        {"repeated number",
         {},
         {},
         {2},
         {},
         {},
         1,
         4,
         "[zelox_data_pk_transf]Data transfer failed A.indx:1, :1, retry..\n"},
        // CRC failure: the camera keeps its count, the chunk goes again.
        {"crc once", {3}, {}, {}, {}, {}, 1, 5, "[zelox_data_pk_transf]Data transfer failed A.indx:2, :2, retry..\n"},
        // Two CRC failures of one chunk add 2 each: the fifth attempt is not made.
        {"crc twice", {2, 3}, {}, {}, {}, {}, -1, 3, "[zelox_data_pk_transf]Data transfer failed.\n"},
        // A CRC failure of one chunk and of the next one: the count starts over.
        {"crc on two chunks", {2, 4}, {}, {}, {}, {}, 1, 6, nullptr},
        {"tx error", {}, {}, {}, {1}, {}, 1, 5, "[zelox_data_pk_transf]tx data failed\n"},
        {"tx nothing", {}, {}, {}, {}, {2}, 1, 5, "[zelox_data_pk_transf]Data transfer failed D.\n"},
        {"tx error four times", {}, {}, {}, {1, 2, 3, 4}, {}, -1, 4, "[zelox_data_pk_transf]Data transfer failed.\n"},
        {"three tx errors then ok", {}, {}, {}, {1, 2, 3}, {}, 1, 7, nullptr},
    };
    Bytes img = pattern(size, 42);
    fs::path p = file("img", img);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cam_ = FakeCam{};
        cam_.corrupt_chunks = c.corrupt;
        cam_.lose_acks = c.lose;
        cam_.stale_acks = c.stale;
        cam_.tx_fail = c.tx_fail;
        cam_.tx_zero = c.tx_zero;
        EXPECT_EQ(write(1, 9, p), c.result);
        EXPECT_EQ(cam_.tx_calls, c.tx_calls);
        if (c.result == 1) {
            EXPECT_EQ(cam_.store[1].data, img);
        }
        if (c.msg) {
            EXPECT_TRUE(logged(c.msg)) << log();
        }
    }
}

TEST_F(Xfer, LostAcknowledgementOfAChunkThatDidNotArriveSendsItAgain) {
    // The chunk fails its CRC and the acknowledgement is lost as well: the
    // second look shows the old count, so the chunk goes again.
    cam_.corrupt_chunks = {1};
    cam_.lose_acks = {1};
    Bytes img = pattern(1000, 3);
    EXPECT_EQ(write(1, 9, file("img", img)), 1);
    EXPECT_EQ(cam_.tx_calls, 2);
    EXPECT_EQ(cam_.store[1].data, img);
}

TEST_F(Xfer, AfterTheWriteTheTypeDecidesTheEndAndLoggingComesBack) {
    zelox_ll_set_debug(3);
    struct Case {
        uint8_t type;
        int resets;
        bool warned;
    };
    const Case cases[] = {{0, 1, true}, {2, 0, true}, {3, 0, true}, {1, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        cam_ = FakeCam{};
        fs::resize_file(log_path_, 0);
        ASSERT_EQ(write(c.type, 9, file("img", Bytes(10, 3))), 1);
        EXPECT_EQ(cam_.resets, c.resets);
        if (c.resets) {
            EXPECT_EQ(cam_.calls.back(), "reset(0)");
            // Quiet while the camera restarts ...
            EXPECT_EQ(cam_.level_at_reset[0], 7u);
            EXPECT_EQ(cam_.level_at_reset[1], 7u);
            EXPECT_EQ(cam_.ll_level_at_reset, 7);
            EXPECT_TRUE(logged("[zelox_bin_data_write] * Wait board to reset...\n"));
        }
        EXPECT_EQ(logged("[zelox_bin_data_write]!!! DO NOT RESET or POWER OFF the board until return !!!!\n"),
                  c.warned);
        // ... and the levels of before afterwards.
        EXPECT_EQ(zq_log_default()->level[0], 7u);
        EXPECT_EQ(zq_log_default()->level[1], 0u);
        EXPECT_EQ(zq_log_default()->flush[0], 0u);
        EXPECT_EQ(zq_log_default()->flush[1], 1u);
        EXPECT_EQ(zq_ll_debug_level(), 3);
    }
    zelox_ll_set_debug(7);
}

TEST_F(Xfer, WaitsAfterTheWriteUseTheTiming) {
    zq_xfer_timing_t t = zq_xfer_timing();
    t.calib_wait_ms = 60;
    zq_xfer_test_set_timing(&t);
    uint64_t t0 = zq_time_ms();
    ASSERT_EQ(write(2, 9, file("img", Bytes(10, 3))), 1);
    EXPECT_GE(zq_time_ms() - t0, 60u);
}

TEST_F(Xfer, ImageFileChecks) {
    // Missing file: no "Upgrade failed!".
    EXPECT_EQ(write(1, 9, dir_ / "none"), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_write]File open failed:" + (dir_ / "none").string() + "\n"));
    EXPECT_FALSE(logged("Upgrade failed!"));

    // Empty, and one byte over 100 MiB (sparse): wrong size, nothing sent.
    fs::path empty = file("empty", {});
    EXPECT_EQ(write(1, 9, empty), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Wrong File size:0\n")) << log();
    fs::path big = dir_ / "big";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 100ull * 1024 * 1024 + 1);
    EXPECT_EQ(write(1, 9, big), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Wrong File size:104857601\n")) << log();
    // Beyond 4 GiB the size is not cut to 32 bits (5 GiB + 10 would be 10).
    fs::resize_file(big, 5ull * 1024 * 1024 * 1024 + 10);
    EXPECT_EQ(write(1, 9, big), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_write]Wrong File size:2147483647\n")) << log();
    EXPECT_TRUE(logged("[zelox_bin_data_write]Upgrade failed!\n"));
    // A directory reads short.
    EXPECT_EQ(write(1, 9, dir_), -1);
    EXPECT_TRUE(cam_.calls.empty());

    // No path, no device: refused.
    EXPECT_EQ(zelox_bin_data_write(&ll_, 1, 9, 0, nullptr), -1);
    EXPECT_EQ(zelox_bin_data_write(nullptr, 1, 9, 0, empty.c_str()), -1);
    EXPECT_TRUE(cam_.calls.empty());
}

TEST_F(Xfer, LowLevelUpgradeIsTrueOnlyOnSuccess) {
    fs::path p = file("img", Bytes(10, 3));
    EXPECT_TRUE(zelox_ll_firmware_upgrade(&ll_, 1, 9, p.c_str()));
    EXPECT_FALSE(zelox_ll_firmware_upgrade(&ll_, 1, 9, p.c_str())); // same version again
    EXPECT_FALSE(zelox_ll_firmware_upgrade(&ll_, 1, 10, (dir_ / "none").c_str()));
    EXPECT_FALSE(zelox_ll_firmware_upgrade(nullptr, 1, 10, p.c_str()));
}

TEST_F(Xfer, ReadBackInPieces) {
    for (size_t size : {size_t(1000), size_t(12), size_t(5), size_t(0)}) {
        SCOPED_TRACE(size);
        cam_ = FakeCam{};
        Bytes img = pattern(size, 77);
        cam_.store[2] = {3, img, true};
        cam_.w_type_read = 2;
        fs::path out = dir_ / "out.bin";
        ASSERT_EQ(zelox_bin_data_read(&ll_, 2, out.c_str()), 1);
        std::string got = slurp(out);
        EXPECT_EQ(Bytes(got.begin(), got.end()), img);
        // Each request asks for at most 450 bytes, and never for more than is left.
        ASSERT_EQ(cam_.piece_asks.size(), (size + 11) / 12);
        size_t left = size;
        for (int ask : cam_.piece_asks) {
            EXPECT_EQ(size_t(ask), std::min<size_t>(left, 450));
            left -= std::min<size_t>(left, 12);
        }
    }
    EXPECT_TRUE(logged("[zelox_bin_data_read]Version:3,type:2, addr:0x8020000,data size:1000\n")) << log();
}

TEST_F(Xfer, ReadFailures) {
    fs::path out = dir_ / "out.bin";
    cam_.store[2] = {3, pattern(1000, 1), true};
    cam_.w_type_read = 2;

    cam_.info_fails = true;
    EXPECT_EQ(zelox_bin_data_read(&ll_, 2, out.c_str()), -1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(cam_.pieces, 0);
    cam_.info_fails = false;

    // Nothing stored.
    EXPECT_EQ(zelox_bin_data_read(&ll_, 1, out.c_str()), -1);
    EXPECT_TRUE(logged("[zelox_bin_data_read]No valid data to read, please check\n")) << log();
    EXPECT_FALSE(fs::exists(out));

    // A size beyond any image: refused before the file or the loop.
    cam_.stored_size_override = 100u * 1024 * 1024 + 1;
    EXPECT_EQ(zelox_bin_data_read(&ll_, 2, out.c_str()), -1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(cam_.pieces, 0);
    cam_.stored_size_override = 0;

    // A piece that fails: the call fails and leaves no partial file.
    cam_.payload_fail_at = 2;
    EXPECT_EQ(zelox_bin_data_read(&ll_, 2, out.c_str()), -1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(cam_.pieces, 2);
    EXPECT_TRUE(logged("[al_get_data_payload]Cmd:(0xcc,0x11) failed\n")) << log();

    // No path: refused, and no default file appears in the working directory.
    cam_.payload_fail_at = 0;
    fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(zelox_bin_data_read(&ll_, 2, nullptr), -1);
    EXPECT_FALSE(fs::exists(dir_ / "calib.bin"));
    fs::current_path(cwd);
    EXPECT_EQ(zelox_bin_data_read(nullptr, 2, out.c_str()), -1);
}

} // namespace
