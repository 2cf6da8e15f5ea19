// File inputs at their edges: frame-file header lines at and past their
// 256-byte limit, header numbers past int or with signs, blanks and junk,
// descriptors that cannot seek, FIFOs (no open may wait for a peer), paths of
// 127, 128 and 4096 characters, a file where a directory is asked, and saves
// and loads under an address-space and a file-size limit.
#include "replay_rec.h"
#include "zelox.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

void put(const std::string &p, const std::string &bytes) {
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o << bytes;
}

std::string le16(std::initializer_list<uint16_t> v) {
    std::string s;
    for (uint16_t x : v) {
        s.push_back(static_cast<char>(x & 0xFF));
        s.push_back(static_cast<char>(x >> 8));
    }
    return s;
}

std::string le_f32(std::initializer_list<float> v) {
    std::string s;
    for (float x : v) {
        char b[4];
        memcpy(b, &x, 4);
        s.append(b, 4);
    }
    return s;
}

// Runs `body` in a child process: a call that waits for a FIFO's peer, or a
// process limit set for one case, stays in the child. The child's standard
// output comes back in *out (when given). Returns the child's exit code, or
// -(signal); a child still running after 20 s is ended by its alarm (-14).
int in_child(const std::function<int()> &body, std::string *out = nullptr) {
    fflush(nullptr);
    int pfd[2] = {-1, -1};
    if (out && pipe(pfd) != 0) return -1001;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20); // only a call that waits for a peer gets this far
        if (out) {
            dup2(pfd[1], 1);
            close(pfd[0]);
            close(pfd[1]);
        }
        const int code = body();
        fflush(stdout);
        _exit(code);
    }
    if (out) {
        close(pfd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pfd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
        close(pfd[0]);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1000;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

class FileEdges : public ::testing::Test {
protected:
    zqtest::TmpDir dir{"zq_edges_"};
    std::string path(const char *n) const { return (dir / n).string(); }
};

} // namespace

// A header line ends with its newline within the first 256 bytes of the
// file; a longer line, or one without its newline, is a bad header, and no
// frame is read from inside a header line. Lines of 255 to 318 bytes, made
// long by a raw frame's name (kept to its first 32 characters) and by a
// distance width written with leading zeros.
TEST_F(FileEdges, HeaderLinesAtTheirLimit) {
    const std::string samples = le16({101, 202, 303, 404, 505, 606});
    for (size_t len : {size_t{255}, size_t{256}, size_t{257}, size_t{318}}) {
        for (bool newline : {true, false}) {
            SCOPED_TRACE(std::to_string(len) + (newline ? " with newline" : " without newline"));
            const bool good = newline && len <= 256;
            const size_t text = newline ? len - 1 : len;
            // Raw: "ZQ_RAW,U16,2,3,1," and a name of the rest.
            std::string raw_line = "ZQ_RAW,U16,2,3,1,";
            raw_line += std::string(text - raw_line.size(), 'n');
            ASSERT_EQ(raw_line.size(), text);
            const std::string p = path("raw.bin");
            put(p, raw_line + (newline ? "\n" : "") + samples);
            zqtest::LogCapture log("zq_edges_hdr_");
            int fd = zelox_file_open(p.c_str(), "rb");
            uint16_t out[6] = {};
            int w = -1, h = -1, n = -1;
            char name[40] = "untouched";
            EXPECT_EQ(zelox_frame_load_raw(fd, out, 6, &w, &h, &n, name, sizeof name), good ? 6 : 0);
            if (good) {
                EXPECT_EQ(le16({out[0], out[1], out[2], out[3], out[4], out[5]}), samples);
                EXPECT_EQ(w * h * n, 6);
                EXPECT_EQ(std::string(name), std::string(32, 'n'));
            } else {
                EXPECT_EQ(w, -1); // nothing reported
                EXPECT_TRUE(log.has("[zelox_frame_load_raw]faile to load ZQ file header\n"));
            }
            zelox_file_close(fd);

            // Distance: the width written with leading zeros.
            std::string dist_line = "ZQ_DIST,F32,";
            const std::string tail = "2,1";
            dist_line += std::string(text - dist_line.size() - tail.size(), '0') + tail;
            ASSERT_EQ(dist_line.size(), text);
            put(p, dist_line + (newline ? "\n" : "") + le_f32({1.25f, 6.5f}));
            fd = zelox_file_open(p.c_str(), "rb");
            float d[2] = {};
            EXPECT_EQ(zelox_frame_load_distance(fd, d, 2, nullptr, nullptr), good ? 2 : 0);
            if (good) {
                EXPECT_EQ(d[0], 1.25f);
                EXPECT_EQ(d[1], 6.5f);
            }
            zelox_file_close(fd);
        }
    }
}

// Header numbers are read whole: digits only, each at most INT_MAX; no
// sign, blank or junk anywhere in the line. Every row has a whole frame
// behind it, so a header taken wrongly would answer samples.
TEST_F(FileEdges, HeaderNumbersAndJunk) {
    struct Row {
        const char *line;
        int expect; // samples stored
    } rows[] = {
        {"ZQ_DIST,F32,2,1", 2},          {"ZQ_DIST,F32,0002,01", 2}, // leading zeros are the same number
        {"ZQ_DIST,F32,4294967298,2", 0}, {"ZQ_DIST,F32,-4294967295,1", 0},
        {"ZQ_DIST,F32,2147483648,1", 0}, {"ZQ_DIST,F32,99999999999999999999999,1", 0},
        {"ZQ_DIST,F32,+2,1", 0},         {"ZQ_DIST,F32,-2,1", 0},
        {"ZQ_DIST,F32, 2,1", 0},         {"ZQ_DIST,F32,2 ,1", 0},
        {"ZQ_DIST,F32,2,1 ", 0},         {"ZQ_DIST,F32,2,1\r", 0},
        {"ZQ_DIST,F32,2,1x", 0},         {"ZQ_DIST,F32,2,1,", 0},
        {"ZQ_DIST,F32,2,", 0},           {"ZQ_DIST,F32,2", 0},
        {"ZQ_DIST,F32,,1", 0},           {"ZQ_DIST,F32,0x2,1", 0},
        {" ZQ_DIST,F32,2,1", 0},         {"ZQ_DIST,F64,2,1", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        const std::string p = path("d.bin");
        put(p, std::string(r.line) + "\n" + le_f32({1.5f, 2.5f}));
        int fd = zelox_file_open(p.c_str(), "rb");
        float d[2] = {};
        EXPECT_EQ(zelox_frame_load_distance(fd, d, 2, nullptr, nullptr), r.expect);
        zelox_file_close(fd);
    }
    // The line with an embedded NUL, written whole (the table's string ends at it).
    {
        const std::string p = path("d0.bin");
        put(p, std::string("ZQ_DIST,F32,2,1\0x\n", 18) + le_f32({1.5f, 2.5f}));
        int fd = zelox_file_open(p.c_str(), "rb");
        float d[2] = {};
        EXPECT_EQ(zelox_frame_load_distance(fd, d, 2, nullptr, nullptr), 0);
        zelox_file_close(fd);
    }
    struct RawRow {
        const char *line;
        int expect;
        const char *name;
    } raw_rows[] = {
        {"ZQ_RAW,U16,2,1,1,nm", 2, "nm"},     {"ZQ_RAW,U16,2,1,1,", 2, ""},
        {"ZQ_RAW,U16,2,1,1", 2, ""},          {"ZQ_RAW,U16,4294967297,4294967298,4294967297,nm", 0, nullptr},
        {"ZQ_RAW,U16,2,1,+1,nm", 0, nullptr}, {"ZQ_RAW,U16,2,1,1,n m", 0, nullptr},
        {"ZQ_RAW,U16,2,1,1,a,b", 0, nullptr}, {"ZQ_RAW,U16,2,1,1,nm ", 0, nullptr},
        {"ZQ_RAW,U16,2,1,1 ,nm", 0, nullptr}, {"ZQ_RAW,U16,2,1,65,nm", 0, nullptr}, // n past 64
    };
    for (const RawRow &r : raw_rows) {
        SCOPED_TRACE(r.line);
        const std::string p = path("r.bin");
        put(p, std::string(r.line) + "\n" + le16({7, 9}));
        int fd = zelox_file_open(p.c_str(), "rb");
        uint16_t out[2] = {};
        char name[40] = "untouched";
        EXPECT_EQ(zelox_frame_load_raw(fd, out, 2, nullptr, nullptr, nullptr, name, sizeof name), r.expect);
        if (r.name) {
            EXPECT_STREQ(name, r.name);
            EXPECT_EQ(out[1], 9);
        }
        zelox_file_close(fd);
    }
}

// Descriptors that cannot seek (a pipe) are refused by the frame files'
// saves and loads, logged, with nothing written to or read from the pipe;
// the header kept from an earlier file is never used for one. A PLY, which
// needs no seeking, goes through a pipe whole.
TEST_F(FileEdges, PipesAreRefusedByFrameFilesAndCarryPly) {
    // A 4 x 1 distance file read first leaves its header kept.
    const std::string p = path("four.bin");
    put(p, "ZQ_DIST,F32,4,1\n" + le_f32({1, 2, 3, 4}));
    int fd = zelox_file_open(p.c_str(), "rb");
    float d[4];
    ASSERT_EQ(zelox_frame_load_distance(fd, d, 4, nullptr, nullptr), 4);
    zelox_file_close(fd);

    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    fcntl(pfd[0], F_SETFL, O_NONBLOCK);
    const std::string held = "ZQ_DIST,F32,2,1\n" + le_f32({5.5f, 6.5f});
    ASSERT_EQ(write(pfd[1], held.data(), held.size()), static_cast<ssize_t>(held.size()));
    zqtest::LogCapture log("zq_edges_pipe_");
    float got[4] = {};
    int w = -1;
    EXPECT_EQ(zelox_frame_load_distance(pfd[0], got, 4, &w, nullptr), 0);
    EXPECT_EQ(zelox_frame_load_gray(pfd[0], got, 4, &w, nullptr), 0);
    uint16_t raw[4];
    EXPECT_EQ(zelox_frame_load_raw(pfd[0], raw, 4, &w, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(w, -1);
    char back[64];
    EXPECT_EQ(read(pfd[0], back, sizeof back), static_cast<ssize_t>(held.size())); // nothing taken
    EXPECT_EQ(std::string(back, held.size()), held);

    const uint16_t r[2] = {1, 2};
    const float f[2] = {1.0f, 2.0f};
    EXPECT_FALSE(zelox_frame_save_raw(pfd[1], ZELOX_FRAME_SAVE_UINT16, r, 2, 2, 1, 1, "a"));
    EXPECT_FALSE(zelox_frame_save_distance(pfd[1], ZELOX_FRAME_SAVE_FLOAT32, f, 2, 2, 1));
    EXPECT_FALSE(zelox_frame_save_gray(pfd[1], ZELOX_FRAME_SAVE_UINT8, f, 2, 2, 1));
    EXPECT_EQ(read(pfd[0], back, sizeof back), -1); // nothing written
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(log.count("ERR", "fd " + std::to_string(pfd[0]) +
                                   " cannot seek: frame files need a file, not a pipe or socket\n"),
              3);
    EXPECT_EQ(log.count("ERR", "fd " + std::to_string(pfd[1]) +
                                   " cannot seek: frame files need a file, not a pipe or socket\n"),
              3);

    const float pts[3] = {0.5f, 1.5f, 2.5f};
    EXPECT_TRUE(zelox_frame_save_ply(pfd[1], pts, 3, ZELOX_PCL_FORMAT_XYZ, false));
    char ply[512];
    const ssize_t n = read(pfd[0], ply, sizeof ply);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(ply, static_cast<size_t>(n)),
              "ply\nformat ascii 1.0\nelement vertex 1\nproperty float32 x\nproperty float32 y\nproperty float32 "
              "z\nend_header\n0.500000 1.500000 2.500000\n");
    close(pfd[0]);
    close(pfd[1]);
}

// A FIFO named where the library opens a file by a caller's name is
// refused at once, logged, whether or not a peer has its other end: no open
// waits. Each case runs in a child, which a waiting open would keep past its
// alarm.
TEST_F(FileEdges, FifosAreRefusedWithoutWaiting) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string uri = "file://" + fifo;
    struct Case {
        const char *name;
        std::function<bool()> refused; // true when refused
    } cases[] = {
        {"zelox_file_open r", [&] { return zelox_file_open(fifo.c_str(), "rb") < 0 && errno == EINVAL; }},
        {"zelox_file_open r+", [&] { return zelox_file_open(fifo.c_str(), "r+") < 0; }},
        {"zelox_file_open w", [&] { return zelox_file_open(fifo.c_str(), "wb") < 0; }},
        {"zelox_file_open a", [&] { return zelox_file_open(fifo.c_str(), "ab") < 0; }},
        {"zelox_param_open_file",
         [&] {
             zelox_param_file_t pf;
             return !zelox_param_open_file(&pf, fifo.c_str());
         }},
        {"zelox_param_len_load_2d_file",
         [&] {
             zq_calib_len_param_t lp;
             return !zelox_param_len_load_2d_file(&lp, fifo.c_str());
         }},
        {"zelox_param_len_load_bin_file", [&] { return zelox_param_len_load_bin_file(fifo.c_str()) == nullptr; }},
        {"zelox_dev_open_by_uri", [&] { return zelox_dev_open_by_uri(uri.c_str()) == nullptr; }},
        {"zq_log_init",
         [&] {
             zq_log_t lg;
             memset(&lg, 0, sizeof lg);
             return zq_log_init(&lg, fifo.c_str(), "F") == nullptr;
         }},
    };
    for (bool peer : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (peer ? ", a peer holds both ends" : ", no peer"));
            const int r = in_child([&] {
                // A peer holding the FIFO open for reading and writing: a
                // reader would find a writer, a writer a reader.
                int keep = peer ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
                zelox_init("");
                zqtest::LogCapture log("zq_edges_fifo_");
                const bool refused = c.refused();
                const bool logged = strcmp(c.name, "zq_log_init") == 0 || log.has(fifo + " is not a regular file\n");
                if (keep >= 0) close(keep);
                return refused && logged ? 0 : 1;
            });
            EXPECT_EQ(r, 0) << "1: not refused or not logged; -14: waited for a peer";
        }
    }
}

// Paths of 127, 128, 255 and 4095 characters open; 4096 is past the
// system's PATH_MAX, where every opener fails cleanly.
TEST_F(FileEdges, PathLengths) {
    for (size_t len : {size_t{127}, size_t{128}, size_t{255}, size_t{4095}, size_t{4096}}) {
        SCOPED_TRACE(len);
        const std::string p = zqtest::path_of_length(dir.path(), len);
        ASSERT_EQ(p.size(), len);
        const bool fits = len < 4096;
        // A frame file written and read back.
        int fd = zelox_file_open(p.c_str(), "wb");
        EXPECT_EQ(fd >= 0, fits);
        const float f[2] = {3.0f, 4.0f};
        if (fd >= 0) {
            EXPECT_TRUE(zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_FLOAT32, f, 2, 2, 1));
            zelox_file_close(fd);
            fd = zelox_file_open(p.c_str(), "rb");
            float d[2] = {};
            EXPECT_EQ(zelox_frame_load_distance(fd, d, 2, nullptr, nullptr), 2);
            EXPECT_EQ(d[1], 4.0f);
            zelox_file_close(fd);
        }
        // A lens text file.
        if (fits) put(p, "160.5 120 210 204.25 320 240\n");
        zq_calib_len_param_t lp{};
        EXPECT_EQ(zelox_param_len_load_2d_file(&lp, p.c_str()), fits);
        // A log file.
        zq_log_t lg;
        memset(&lg, 0, sizeof lg);
        zq_log_t *opened = zq_log_init(&lg, p.c_str(), "L");
        EXPECT_EQ(opened != nullptr, fits);
        if (opened) zq_log_uninit(&lg);
    }
}

// The path prefix: a regular file where a directory is asked answers -1
// (logged) and stays as it was; a prefix of 256 characters or more is
// refused before anything is made.
TEST_F(FileEdges, PathSetWhereAFileHasTheName) {
    const std::string plain = path("plainfile");
    put(plain, "keep");
    zqtest::LogCapture log("zq_edges_pathset_");
    for (const std::string &prefix : {plain + "/", plain, plain + "\\"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(zelox_path_set(prefix.c_str()), -1);
        EXPECT_EQ(zqtest::slurp(plain), "keep");
    }
    EXPECT_TRUE(log.has(plain + " is not a directory\n"));
    EXPECT_EQ(zelox_path_set((plain + "/sub/").c_str()), -1); // below a file: mkdir fails
    const std::string d = path("realdir");
    EXPECT_EQ(zelox_path_set((d + "/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(zelox_path_set((d + "/").c_str()), 0); // exists already
    EXPECT_EQ(zelox_path_set(""), 0);
}

// Saves take no memory of their own: under an address-space limit 2 MiB
// above what the process holds, a save of a 2048 x 2048 frame (4 to 16 MiB
// of samples, which a converted copy would need) answers true and writes
// every sample. (The loaders' answer to short memory, 0 and "malloc
// failed!", depends on what the process's heaps hold free, and is not
// tested here.)
TEST_F(FileEdges, SavesAndLoadsUnderAnAddressSpaceLimit) {
    if (kAsan) GTEST_SKIP() << "AddressSanitizer reserves its shadow memory: no address-space limit";
    constexpr int kW = 2048, kH = 2048;
    const std::string p = path("big.bin");
    struct Case {
        const char *name;
        zelox_frame_save_fmt_t fmt;
        int kind; // 0 distance, 1 gray, 2 raw
        size_t sample;
    } cases[] = {
        {"distance U32", ZELOX_FRAME_SAVE_UINT32, 0, 4}, {"distance U16", ZELOX_FRAME_SAVE_UINT16, 0, 2},
        {"gray U16", ZELOX_FRAME_SAVE_UINT16, 1, 2},     {"gray U8", ZELOX_FRAME_SAVE_UINT8, 1, 1},
        {"raw U32", ZELOX_FRAME_SAVE_UINT32, 2, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int r = in_child([&] {
            std::vector<float> f(static_cast<size_t>(kW) * kH, 2.5f);
            std::vector<uint16_t> raw(static_cast<size_t>(kW) * kH, 777);
            // The limit: what the process has mapped now, and 2 MiB more.
            size_t vm_kib = 0;
            {
                std::ifstream st("/proc/self/status");
                std::string line;
                while (std::getline(st, line))
                    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
            }
            if (vm_kib == 0) return 10;
            int fd = zelox_file_open(p.c_str(), "wb");
            if (fd < 0) return 11;
            struct rlimit lim = {(vm_kib + 2 * 1024) * 1024, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lim) != 0) return 12;
            bool saved = c.kind == 0   ? zelox_frame_save_distance(fd, c.fmt, f.data(), kW * kH, kW, kH)
                         : c.kind == 1 ? zelox_frame_save_gray(fd, c.fmt, f.data(), kW * kH, kW, kH)
                                       : zelox_frame_save_raw(fd, c.fmt, raw.data(), kW * kH, kW, kH, 1, "big");
            zelox_file_close(fd);
            if (!saved) return 1;
            struct stat sb;
            if (stat(p.c_str(), &sb) != 0) return 13;
            const size_t want = static_cast<size_t>(kW) * kH * c.sample;
            return static_cast<size_t>(sb.st_size) > want ? 0 : 2;
        });
        EXPECT_EQ(r, 0) << "1: save failed; 2: short file";
        // What the child wrote is whole: checked again here, without a limit.
        int fd = zelox_file_open(p.c_str(), "rb");
        std::vector<uint16_t> raw(static_cast<size_t>(kW) * kH);
        std::vector<float> back(static_cast<size_t>(kW) * kH);
        const int got = c.kind == 2
                            ? zelox_frame_load_raw(fd, raw.data(), kW * kH, nullptr, nullptr, nullptr, nullptr, 0)
                        : c.kind == 1 ? zelox_frame_load_gray(fd, back.data(), kW * kH, nullptr, nullptr)
                                      : zelox_frame_load_distance(fd, back.data(), kW * kH, nullptr, nullptr);
        zelox_file_close(fd);
        ASSERT_EQ(got, kW * kH);
        if (c.kind == 2) {
            EXPECT_EQ(raw.back(), 777);
        } else {
            EXPECT_EQ(back.back(), c.kind == 0 ? 2.5f : 2.0f);
        }
    }
}

// Under a file-size limit (SIGXFSZ ignored, as a program that handles
// EFBIG does) a save answers false and logs, both when the header and when
// the samples do not fit. The log goes to the console, a pipe, which the
// limit does not reach.
TEST_F(FileEdges, SavesUnderAFileSizeLimit) {
    const std::string p = path("small.bin");
    for (rlim_t limit : {rlim_t{5}, rlim_t{1000}}) {
        SCOPED_TRACE(limit);
        std::string out;
        const int r = in_child(
            [&] {
                signal(SIGXFSZ, SIG_IGN);
                zelox_init("");
                zq_log_cfg(nullptr, 0, LOG_LEVEL_TRACE, 1);
                std::vector<float> f(64 * 64, 1.0f);
                std::vector<uint16_t> raw(64 * 64, 3);
                struct rlimit lim = {limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
                int fails = 0;
                for (int kind = 0; kind < 4; kind++) {
                    int fd = zelox_file_open(p.c_str(), "wb");
                    if (fd < 0) return 11;
                    bool ok;
                    if (kind == 0)
                        ok = zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_UINT16, f.data(), 4096, 64, 64);
                    else if (kind == 1)
                        ok = zelox_frame_save_gray(fd, ZELOX_FRAME_SAVE_UINT16, f.data(), 4096, 64, 64);
                    else if (kind == 2)
                        ok = zelox_frame_save_raw(fd, ZELOX_FRAME_SAVE_UINT32, raw.data(), 4096, 64, 64, 1, "r");
                    else
                        ok = zelox_frame_save_ply(fd, f.data(), 4095, ZELOX_PCL_FORMAT_XYZ, false);
                    zelox_file_close(fd);
                    if (!ok) fails++;
                }
                return fails == 4 ? 0 : 1;
            },
            &out);
        EXPECT_EQ(r, 0) << "1: a save answered true";
        const char *what[] = {"faile to save ZQ_DIST header", "faile to save ZQ_GRAY header",
                              "faile to save ZQ_RAW header", "write PLY header failed"};
        const char *data[] = {"faile to save ZQ_DIST U16 data", "faile to save ZQ_GRAY U16 data",
                              "faile to save ZQ_RAW U32 data", "write PLY data failed"};
        for (const char *line : limit < 16 ? what : data) EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}

// The same on a device: a recording to write, a data image to send and a
// calibration package's source, each named by a FIFO, are refused at once
// (the open of the device and the start still work; a recording that cannot
// be opened is only logged).
TEST_F(FileEdges, FifosNamedToADevice) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    rrec::Recipe sp;
    sp.product = "ZELOX-ZQT41-A";
    for (uint32_t i = 1; i <= 4; i++) sp.frames.push_back(rrec::pattern_frame(i, 256));
    const std::string rec = path("rec.oni");
    ASSERT_TRUE(rrec::write(rec, sp));
    const std::string uri = "file://" + rec;
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step);
        const int r = in_child([&] {
            zelox_init("");
            zqtest::LogCapture log("zq_edges_fifodev_");
            zelox_path_set((dir.path().string() + "/cal/").c_str());
            zelox_dev_t *dev = zelox_dev_open_by_uri(uri.c_str());
            if (!dev) return 10;
            bool refused = false;
            if (step == 0) {
                zelox_cap_cfg_t c;
                memset(&c, 0, sizeof c);
                c.cache_frames_cnt = 4;
                c.en_save_replay = 1;
                c.fname_replay = const_cast<char *>(fifo.c_str());
                refused = zelox_cap_config_set(dev, &c) && zelox_cap_start(dev);
                zelox_cap_stop(dev);
            } else if (step == 1) {
                refused = zelox_data_download(dev, fifo.c_str(), 2, 1, 0) == -1;
            } else {
                refused = !zelox_calib_bin_data_pk_and_download_ex(dev, 0, 0, fifo.c_str());
            }
            zelox_dev_close(dev);
            return refused && log.has(fifo + " is not a regular file\n") ? 0 : 1;
        });
        EXPECT_EQ(r, 0) << "1: not refused or not logged; -14: waited for a peer";
    }
}
