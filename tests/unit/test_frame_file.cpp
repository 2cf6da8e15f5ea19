// Frame files and PLY point clouds.
#include "zelox.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory, and path() joins a file name onto it.
class FrameFile : public ::testing::Test {
protected:
    std::string path(const char *n) const { return (dir_ / n).string(); }
    static std::string slurp(const std::string &p) { return zqtest::slurp(p); }
    zqtest::TmpDir dir_{"zq_ff_"};
};

} // namespace

TEST_F(FrameFile, DistanceFramesRoundTripInEveryFormat) {
    // Each case pairs a sample format with the exact header line it writes and the size of one
    // stored sample in bytes.
    struct Case {
        zelox_frame_save_fmt_t fmt;
        const char *header;
        size_t sample;
    } cases[] = {
        {ZELOX_FRAME_SAVE_FLOAT32, "ZQ_DIST,F32,3,2\n", 4},
        {ZELOX_FRAME_SAVE_UINT32, "ZQ_DIST,U32,3,2\n", 4},
        {ZELOX_FRAME_SAVE_UINT16, "ZQ_DIST,U16,3,2\n", 2},
    };
    const float f1[6] = {0.0f, 1.2345f, 2.5f, 0.001f, 65.535f, 3.0f};
    const float f2[6] = {6, 5, 4, 3, 2, 1};
    for (const auto &c : cases) {
        std::string p = path("d.bin");
        int fd = zelox_file_open(p.c_str(), "wb");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(zelox_frame_save_distance(fd, c.fmt, f1, 6, 3, 2));
        // One and a half frames: only the whole frame is written.
        float f2x[9];
        memcpy(f2x, f2, sizeof(f2));
        // Nine values for a 3x2 frame write only the first six. The size check below therefore
        // expects two frames of 12 samples in all, after one header.
        EXPECT_TRUE(zelox_frame_save_distance(fd, c.fmt, f2x, 9, 3, 2));
        zelox_file_close(fd);
        std::string bytes = slurp(p);
        // One header line comes first, then 12 samples at the format's width, with nothing between
        // the frames.
        ASSERT_EQ(bytes.size(), strlen(c.header) + 12 * c.sample) << c.header;
        EXPECT_EQ(bytes.substr(0, strlen(c.header)), c.header);

        fd = zelox_file_open(p.c_str(), "rb");
        float out[6];
        int w = 0, h = 0;
        ASSERT_EQ(zelox_frame_load_distance(fd, out, 6, &w, &h), 6);
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        for (int i = 0; i < 6; i++) {
            // The integer formats store thousandths, cut toward zero. 1.2345 becomes 1234 and
            // reads back as 1.234. 65.535 is the largest value u16 holds this way (65535).
            float expect = c.fmt == ZELOX_FRAME_SAVE_FLOAT32
                               ? f1[i]
                               : static_cast<float>(static_cast<uint32_t>(f1[i] * 1000.0f)) / 1000.0f;
            EXPECT_EQ(out[i], expect) << c.header << " " << i;
        }
        if (c.fmt == ZELOX_FRAME_SAVE_UINT16) {
            EXPECT_EQ(out[1], 1.234f);
        }
        // The second frame, with a short destination: only what fits is stored.
        ASSERT_EQ(zelox_frame_load_distance(fd, out, 4, &w, &h), 4);
        EXPECT_EQ(out[0], 6.0f);
        EXPECT_EQ(out[3], 3.0f);
        EXPECT_EQ(zelox_frame_load_distance(fd, out, 6, &w, &h), 0); // end of file
        zelox_file_close(fd);
    }
}

TEST_F(FrameFile, GrayAndRawRoundTrip) {
    std::string p = path("g.bin");
    int fd = zelox_file_open(p.c_str(), "wb");
    // Only the first 2x2 = 4 values are saved, so 99 is never written.
    const float g[5] = {300.7f, 7.9f, 65536.0f + 12.0f, -1.0f, 99.0f};
    // More values than one frame: the count is cut to w x h.
    EXPECT_TRUE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT8, g, 5, 2, 2));
    zelox_file_close(fd);
    EXPECT_EQ(slurp(p), std::string("ZQ_GRAY,U8,2,2\n") + std::string("\x2C\x07\x0C\xFF", 4));
    fd = zelox_file_open(p.c_str(), "rb");
    float out[4];
    int w = 0, h = 0;
    ASSERT_EQ(zelox_frame_load_gray(fd, out, 4, &w, &h), 4);
    // 300.7 reads back as 44 and -1 as 255. Out-of-range gray values therefore wrap to one byte
    // rather than saturating.
    EXPECT_EQ(out[0], 44.0f);
    EXPECT_EQ(out[3], 255.0f);
    zelox_file_close(fd);

    for (auto fmt : {ZELOX_FRAME_SAVE_UINT16, ZELOX_FRAME_SAVE_UINT32}) {
        std::vector<uint16_t> raw(2 * 3 * 4);
        // Multiples of 2731 up to 23 x 2731 = 62813 spread over the u16 range without wrapping, so
        // both the U16 and U32 formats must give them back exactly.
        for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint16_t>(i * 2731u);
        std::string pr = path("r.bin");
        fd = zelox_file_open(pr.c_str(), "wb");
        EXPECT_TRUE(zelox_frame_save_raw(fd, fmt, raw.data(), 24, 2, 3, 4, "dcs4"));
        zelox_file_close(fd);
        fd = zelox_file_open(pr.c_str(), "rb");
        std::vector<uint16_t> back(24);
        int n = 0;
        // The name buffer starts with other text, so the STREQ shows that the loader overwrote and
        // terminated it.
        char name[40] = "garbage";
        ASSERT_EQ(zelox_frame_load_raw(fd, back.data(), 24, &w, &h, &n, name, sizeof(name)), 24);
        EXPECT_EQ(back, raw);
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 3);
        EXPECT_EQ(n, 4);
        EXPECT_STREQ(name, "dcs4");
        zelox_file_close(fd);
    }
}

TEST_F(FrameFile, RefusedSaves) {
    std::string p = path("x.bin");
    int fd = zelox_file_open(p.c_str(), "wb");
    uint16_t raw[12] = {};
    float f[12] = {};
    // Not a multiple of w x h x n: nothing is written.
    EXPECT_FALSE(zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, raw, 10, 2, 3, 2, "a"));
    // Names the header line cannot carry.
    for (const char *bad : {"has,comma", "has blank", "new\nline", "123456789012345678901234567890123"})
        EXPECT_FALSE(zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, raw, 12, 2, 3, 2, bad)) << bad;
    // Each save accepts only some formats: U8 is refused for raw and distance frames, and F32 for
    // gray.
    EXPECT_FALSE(zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT8, raw, 12, 2, 3, 2, "a"));
    EXPECT_FALSE(zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_UINT8, f, 12, 2, 3));
    EXPECT_FALSE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_FLOAT32, f, 12, 2, 3));
    // A zero or negative width or height is refused by every save.
    for (int wh : {0, -1}) {
        EXPECT_FALSE(zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_FLOAT32, f, 12, wh, 3));
        EXPECT_FALSE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, f, 12, 3, wh));
        EXPECT_FALSE(zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT16, raw, 12, 3, wh, 1, "a"));
    }
    EXPECT_FALSE(zelox_frame_save_distance(-1, ZELOX_FRAME_SAVE_FLOAT32, f, 12, 2, 3));
    zelox_file_close(fd);
    // None of the refused saves may leave a byte in the file.
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST(FrameFileSave, HeaderThatCannotBeWrittenFailsTheSave) {
    // /dev/full: every write fails, and the position is always 0.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    zqtest::LogCapture log("zq_ff_full_");
    uint16_t raw[4] = {};
    float f[4] = {};
    EXPECT_FALSE(zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT32, raw, 4, 2, 2, 1, "a"));
    EXPECT_FALSE(zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_UINT16, f, 4, 2, 2));
    EXPECT_FALSE(zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT8, f, 4, 2, 2));
    close(fd);
    const std::string t = log.text();
    // The log lines are matched verbatim, spelling included, so any change to the message text
    // breaks this test.
    for (const char *line : {"[zelox_frame_save_raw]faile to save ZQ_RAW header\n",
                             "[zelox_frame_save_distance]faile to save ZQ_DIST header\n",
                             "[zelox_frame_save_gray]faile to save ZQ_GRAY header\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\nlog:\n" << t;
}

TEST_F(FrameFile, HeaderOnlyAtTheTrueStartAlsoWhenAppending) {
    std::string p = path("a.bin");
    float f[2] = {1.0f, 2.0f};
    for (int i = 0; i < 3; i++) {
        // Each pass reopens the file for appending. The header is written only when the file
        // really starts at position 0, so the second and third opens add bare frames.
        int fd = zelox_file_open(p.c_str(), "ab");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_FLOAT32, f, 2, 2, 1));
        zelox_file_close(fd);
    }
    // One header and three frames of two floats, 8 bytes each, are expected.
    EXPECT_EQ(fs::file_size(p), strlen("ZQ_DIST,F32,2,1\n") + 3 * 8);
    int fd = zelox_file_open(p.c_str(), "rb");
    float out[2];
    int frames = 0;
    while (zelox_frame_load_distance(fd, out, 2, nullptr, nullptr) == 2) frames++;
    EXPECT_EQ(frames, 3);
    zelox_file_close(fd);
}

TEST_F(FrameFile, HostileHeadersAreRefused) {
    struct Case {
        std::string content;
        int expect;
    } cases[] = {
        {"ZQ_DIST,F32,0,5\n", 0},
        {"ZQ_DIST,F32,-4,5\n", 0},
        {"ZQ_DIST,F32,70000,70000\n", 0}, // far beyond any frame
        {"ZQ_DIST,F32,2147483647,2147483647\n", 0},
        {"ZQ_GRAY,U8,2,2\n\x01\x02\x03\x04", 0}, // a gray header for the distance loader
        {std::string(300, 'Z'), 0},              // no newline in 256 bytes
        {"ZQ_DIST,U16,2,1\n\x01", 0},            // short frame
        {"ZQ_DIST,U16,2,1\n\x10\x27\x20\x4E", 2},
    };
    for (const auto &c : cases) {
        std::string p = path("h.bin");
        {
            std::ofstream o(p, std::ios::binary);
            o << c.content;
        }
        int fd = zelox_file_open(p.c_str(), "rb");
        float out[8] = {};
        // w and h start at -7, so a refused load that writes them can be seen while debugging.
        int w = -7, h = -7;
        EXPECT_EQ(zelox_frame_load_distance(fd, out, 8, &w, &h), c.expect) << c.content.substr(0, 40);
        if (c.expect) {
            EXPECT_EQ(out[0], 10.0f);
            EXPECT_EQ(out[1], 20.0f);
        }
        // A rejected header leaves nothing behind for the next call.
        EXPECT_EQ(zelox_frame_load_distance(fd, out, 8, &w, &h), 0);
        zelox_file_close(fd);
    }
    // The raw loader's 32-character name and its caller's small buffer.
    std::string p = path("n.bin");
    {
        std::ofstream o(p, std::ios::binary);
        // The name in the file is 40 characters, longer than the loader's 32.
        o << "ZQ_RAW,U16,1,1,1," << std::string(40, 'q') << "\n" << std::string("\x05\x00", 2);
    }
    int fd = zelox_file_open(p.c_str(), "rb");
    uint16_t r = 0;
    char name[8];
    memset(name, 'X', sizeof(name));
    // The 8-byte buffer gets seven characters plus a terminator, and the sample is still loaded.
    EXPECT_EQ(zelox_frame_load_raw(fd, &r, 1, nullptr, nullptr, nullptr, name, sizeof(name)), 1);
    EXPECT_STREQ(name, "qqqqqqq"); // cut to the caller's buffer, terminated
    EXPECT_EQ(r, 5);
    zelox_file_close(fd);
}

TEST_F(FrameFile, PlyHeaderColoursAndErrors) {
    std::string p = path("c.ply");
    int fd = zelox_file_open(p.c_str(), "wb");
    const float pts[8] = {1.5f, -2.25f, 3.0f, 300.0f, 0.0f, 0.5f, 1.0f, 7.9f};
    // XYZI takes four floats per point, so 8 values make 2 vertices. Intensity is written as one
    // gray byte in all three colour channels: 300 wraps to 44 and 7.9 is cut to 7.
    EXPECT_TRUE(zelox_frame_save_ply(fd, pts, 8, ZELOX_PCL_FORMAT_XYZI, false));
    zelox_file_close(fd);
    EXPECT_EQ(slurp(p), "ply\nformat ascii 1.0\nelement vertex 2\nproperty float32 x\nproperty float32 y\n"
                        "property float32 z\nproperty   uint8   red\nproperty   uint8   green\n"
                        "property   uint8   blue\nend_header\n"
                        "1.500000 -2.250000 3.000000 44 44 44\n0.000000 0.500000 1.000000 7 7 7\n");

    float bad[10] = {};
    fd = zelox_file_open(p.c_str(), "wb");
    // The float count must be a whole number of points: 10 is not a multiple of three, and 9 is
    // refused for XYZD. A zero count, a null array, the unknown format value 3 and fd -1 are
    // refused as well.
    EXPECT_FALSE(zelox_frame_save_ply(fd, bad, 10, ZELOX_PCL_FORMAT_XYZ, true));
    EXPECT_FALSE(zelox_frame_save_ply(fd, bad, 9, ZELOX_PCL_FORMAT_XYZD, true));
    EXPECT_FALSE(zelox_frame_save_ply(fd, bad, 0, ZELOX_PCL_FORMAT_XYZ, true));
    EXPECT_FALSE(zelox_frame_save_ply(fd, nullptr, 3, ZELOX_PCL_FORMAT_XYZ, true));
    EXPECT_FALSE(zelox_frame_save_ply(fd, bad, 3, static_cast<zelox_pcl_format_e>(3), true));
    EXPECT_FALSE(zelox_frame_save_ply(-1, bad, 3, ZELOX_PCL_FORMAT_XYZ, true));
    zelox_file_close(fd);
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(FrameFile, PlyNumbersIgnoreTheCallersLocale) {
    const char *loc = nullptr;
    // The first available locale with a comma decimal separator is chosen. If none is installed
    // the test still runs, and loc stays null.
    for (const char *cand : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"})
        if (setlocale(LC_NUMERIC, cand)) {
            loc = cand;
            break;
        }
    std::string p = path("l.ply");
    int fd = zelox_file_open(p.c_str(), "wb");
    const float pts[3] = {0.25f, 1.5f, -3.75f};
    EXPECT_TRUE(zelox_frame_save_ply(fd, pts, 3, ZELOX_PCL_FORMAT_XYZ, false));
    zelox_file_close(fd);
    // LC_NUMERIC is set back to "C" before the checks, so a failed expectation cannot leave later
    // tests in the other locale.
    setlocale(LC_NUMERIC, "C");
    std::string s = slurp(p);
    EXPECT_NE(s.find("0.250000 1.500000 -3.750000\n"), std::string::npos) << (loc ? loc : "none");
}

TEST_F(FrameFile, FileOpenLeavesNoStreamBehind) {
    // Only the descriptor exists: closing it releases the file completely.
    std::string p = path("o.bin");
    // Sixty-four open/close cycles alternate "wb" and "ab". Any stream or descriptor left open by
    // a close would pile up across them.
    for (int i = 0; i < 64; i++) {
        int fd = zelox_file_open(p.c_str(), i % 2 ? "ab" : "wb");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(zelox_file_close(fd), 0);
        // F_GETFD on a closed descriptor returns -1.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1); // really closed
    }
    // A path in a missing directory, an unknown mode string and a null path each give -1.
    EXPECT_EQ(zelox_file_open(path("missing/dir").c_str(), "rb"), -1);
    EXPECT_EQ(zelox_file_open(p.c_str(), "q"), -1);
    EXPECT_EQ(zelox_file_open(nullptr, "rb"), -1);
}

namespace {

// Peak resident memory of this process in KiB (0 when unknown).
long peak_rss_kib() {
    // The VmHWM line of /proc/self/status holds the peak resident size in kB. rfind at position 0
    // tests the prefix, and stol skips the leading blanks and stops before "kB".
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

} // namespace

// A header may describe a frame of up to 1 GiB; a file that holds a few
// bytes after it must not make the loader set aside memory for that frame.
TEST_F(FrameFile, HugeHeaderOverTinyFileTakesNoMemoryForTheFrame) {
    // Each header claims a frame of about 1 GiB, or 256 MiB for the gray case, over only 8 data
    // bytes. A loader that reserved the claimed size first would show it in the child's peak
    // memory.
    struct Case {
        const char *header;
        int which; // 0 distance, 1 gray, 2 raw
    } cases[] = {
        {"ZQ_DIST,F32,65535,4096\n", 0},
        {"ZQ_GRAY,U16,65535,4096\n", 1},
        {"ZQ_RAW,U32,16384,16384,1,big\n", 2},
    };
    for (const auto &c : cases) {
        std::string p = path("huge.bin");
        {
            std::ofstream o(p, std::ios::binary);
            o << c.header << std::string(8, '\x01');
        }
        // Measured in a child: its peak starts at its size when forked.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = zelox_file_open(p.c_str(), "rb");
            float out[4];
            uint16_t raw[4];
            const long before = peak_rss_kib();
            int r = c.which == 0   ? zelox_frame_load_distance(fd, out, 4, nullptr, nullptr)
                    : c.which == 1 ? zelox_frame_load_gray(fd, out, 4, nullptr, nullptr)
                                   : zelox_frame_load_raw(fd, raw, 4, nullptr, nullptr, nullptr, nullptr, 0);
            // Growth above 64 MiB counts as having set memory aside for the frame.
            const long grew = peak_rss_kib() - before;
            zelox_file_close(fd);
            // 0: refused without touching much memory; 1: refused after
            // taking hundreds of MiB; 2: not refused at all.
            _exit(r != 0 ? 2 : (grew > 64 * 1024 ? 1 : 0));
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        // Only status 0 passes: the load is refused and no large allocation is made.
        EXPECT_EQ(WEXITSTATUS(st), 0) << c.header;
    }
}
