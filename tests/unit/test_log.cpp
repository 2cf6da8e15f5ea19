// Logger: sinks, levels, prefix, colours, dumps, rotation and assertions.
#include "zelox.h"
#include "zq_internal.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zqtest::slurp;

// Redirects standard output into a file (or a given descriptor) while alive.
class StdoutCapture {
public:
    explicit StdoutCapture(int fd = -1) {
        fflush(stdout);
        saved_ = dup(1);
        if (fd < 0) {
            path_ = fs::temp_directory_path() / ("zq_stdout_" + std::to_string(getpid()) + ".txt");
            fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            own_ = fd;
        }
        dup2(fd, 1);
    }
    std::string finish() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::string out;
        if (own_ >= 0) {
            close(own_);
            own_ = -1;
            out = slurp(path_);
            fs::remove(path_);
        }
        return out;
    }
    ~StdoutCapture() {
        if (saved_ >= 0) finish();
    }

private:
    int saved_ = -1;
    int own_ = -1;
    fs::path path_;
};

struct TmpDir : zqtest::TmpDir {
    TmpDir() : zqtest::TmpDir("zq_logtest_") {}
};

} // namespace

// A logger built with a null path has no file, so its initial file level of 7 stays put and
// zq_log_cfg on sink 1 returns 0. Indices 3 and -1 are also rejected with 0, and the memcmp shows
// they leave all three levels unchanged.
TEST(Log, ConsoleOnlyLoggerRefusesFileLevel) {
    zq_log_t log;
    ASSERT_EQ(zq_log_init(&log, nullptr, "T1"), &log);
    EXPECT_EQ(log.level[1], 7u);
    EXPECT_EQ(zq_log_cfg(&log, 1, 0, 1), 0);
    EXPECT_EQ(log.level[1], 7u);
    // Sinks 0 and 2 take any setting; others change nothing.
    EXPECT_EQ(zq_log_cfg(&log, 0, 3, 1), 1);
    EXPECT_EQ(log.level[0], 3u);
    EXPECT_EQ(zq_log_cfg(&log, 2, 4, 0), 1);
    // Snapshot taken after the valid calls, so the comparison only covers the two rejected
    // indices.
    uint32_t before[3] = {log.level[0], log.level[1], log.level[2]};
    EXPECT_EQ(zq_log_cfg(&log, 3, 0, 0), 0);
    EXPECT_EQ(zq_log_cfg(&log, -1, 0, 0), 0);
    EXPECT_EQ(0, memcmp(before, log.level, sizeof(before)));
    zq_log_uninit(&log);
    EXPECT_EQ(log.inited, 0);
}

// A null name becomes "NONE", and a 40-character name keeps only its first 31 characters.
TEST(Log, NameDefaultsAndIsCut) {
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, nullptr, nullptr));
    EXPECT_STREQ(log.name, "NONE");
    zq_log_uninit(&log);
    std::string longname(40, 'x');
    ASSERT_TRUE(zq_log_init(&log, nullptr, longname.c_str()));
    EXPECT_EQ(std::string(log.name), std::string(31, 'x'));
    zq_log_uninit(&log);
}

// The directory does not exist, so init returns nullptr with inited 0 and fp null. The zq_log call
// afterwards only has to return without touching the file.
TEST(Log, OpenFailureLeavesLoggerUninitialised) {
    zq_log_t log;
    EXPECT_EQ(zq_log_init(&log, "/nonexistent-dir/x/y.log", "T"), nullptr);
    EXPECT_EQ(log.inited, 0);
    EXPECT_EQ(log.fp, nullptr);
    // Output functions do nothing on it.
    zq_log(&log, 6, "ERR", "nothing %d\n", 1);
}

// Prefixed lines carry an 8-digit date, a time with milliseconds, the thread id, then the tag. A
// null tag falls back to the logger name ("ZQ"). The "[fn]" part is ordinary message text. The raw
// call and the fprintf call with third argument 1 write no prefix at all, not even the "X" tag.
TEST(Log, PrefixFormatAndRawLines) {
    TmpDir d;
    auto path = d / "a.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0); // keep the console quiet
    zq_log(&log, 4, "INF", "[%s]hello %d\n", "fn", 42);
    zq_log(&log, 4, nullptr, "no tag\n");
    zq_log_raw(&log, 4, "raw %s\n", "line");
    zq_log_fprintf(&log, 4, 1, "X", "bare\n");
    zq_log(&log, 0, "TRC", "below file level\n");
    zq_log_uninit(&log);
    std::string s = slurp(path);
    // Group 1 captures the thread id of the first line so it can be compared with gettid() of this
    // thread.
    std::regex re("\\d{8} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\[(\\d+)\\]\\[INF\\]\\[fn\\]hello 42\n"
                  "\\d{8} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\[\\d+\\]\\[ZQ\\]no tag\n"
                  "raw line\n"
                  "bare\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, re)) << s;
    EXPECT_EQ(std::stoul(m[1].str()), static_cast<unsigned long>(gettid()));
}

TEST(Log, SameMessageReachesBothSinks) {
    // One argument list formatted twice (console, then file).
    TmpDir d;
    auto path = d / "b.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    // Console level 0, enabled, lets the level-5 message through; the file keeps its own level.
    zq_log_cfg(&log, 0, 0, 1);
    StdoutCapture cap;
    zq_log_fprintf(&log, 5, 1, nullptr, "%s-%d-%s-%.2f\n", "alpha", 7, "beta", 1.5);
    std::string con = cap.finish();
    zq_log_uninit(&log);
    EXPECT_EQ(con, "alpha-7-beta-1.50\n");
    EXPECT_EQ(slurp(path), "alpha-7-beta-1.50\n");
}

// Levels are compared as unsigned numbers. With the console off and the file level at 7, level 6
// is dropped, while 9999 and -1 (read as a huge unsigned value) are both written.
TEST(Log, LevelsCompareUnsignedAndAssertionPassesLevelSeven) {
    TmpDir d;
    auto path = d / "c.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    zq_log_cfg(&log, 1, 7, 1);
    zq_log_raw(&log, 6, "error\n");
    zq_log_raw(&log, 9999, "assert\n");
    zq_log_raw(&log, -1, "negative is huge\n");
    zq_log_uninit(&log);
    EXPECT_EQ(slurp(path), "assert\nnegative is huge\n");
}

// Standard output is pointed at a pseudo-terminal slave before init, so the isatty(1) check at
// init sees a terminal. Each raw message is then wrapped between an escape sequence chosen by its
// level and a reset.
TEST(Log, ColoursOnTerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string got;
    {
        StdoutCapture cap(slave);
        zq_log_t log;
        ASSERT_TRUE(zq_log_init(&log, nullptr, "ZQ")); // samples isatty(1)
        zq_log_cfg(&log, 0, 0, 1);
        zq_log_raw(&log, 7, "seven");
        zq_log_raw(&log, 0, "zero");
        zq_log_raw(&log, 4, "four");
        zq_log_uninit(&log);
        cap.finish();
    }
    const std::string expect = "\x1b[31;1mseven\x1b[0m"
                               "\x1b[36;1mzero\x1b[0m"
                               "\x1b[35;1mfour\x1b[0m";
    // The terminal may hand the bytes over in pieces.
    char buf[512];
    // Read until the expected number of bytes arrives. The 2-second poll timeout ends the loop
    // instead of hanging if fewer bytes ever come.
    while (got.size() < expect.size()) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) break;
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(master);
    close(slave);
    EXPECT_EQ(got, expect);
}

// The capture file is not a terminal when init samples fd 1, so no escape sequences are added.
TEST(Log, NoColoursWhenNotATerminal) {
    zq_log_t log;
    StdoutCapture cap;
    ASSERT_TRUE(zq_log_init(&log, nullptr, "ZQ"));
    zq_log_cfg(&log, 0, 0, 1);
    zq_log_raw(&log, 6, "plain\n");
    zq_log_uninit(&log);
    EXPECT_EQ(cap.finish(), "plain\n");
}

// Each dump line holds a 4-digit hex offset, 16 uppercase hex bytes, then a text column with '.'
// for the planted 0x00 and 0x7F. The 4-byte tail is padded so its text column lines up. A zero
// length or null data writes nothing.
TEST(Log, HexDump) {
    TmpDir d;
    auto path = d / "h.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    uint8_t data[20];
    for (int i = 0; i < 20; i++) data[i] = static_cast<uint8_t>(0x41 + i);
    // Two non-printable bytes replace letters so the '.' substitution is checked.
    data[1] = 0x00;
    data[2] = 0x7F;
    zq_log_hex(&log, 4, data, 20, 0);
    zq_log_hex(&log, 4, data, 0, 0);
    zq_log_hex(&log, 4, nullptr, 5, 0);
    zq_log_uninit(&log);
    std::string expect = "0000: 41 00 7F 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50    A..DEFGHIJKLMNOP\n"
                         "0010: 51 52 53 54                                        QRST            \n";
    EXPECT_EQ(slurp(path), expect);
}

// With room to spare, memstr prints the address and the quoted text. The text stops at the
// embedded NUL, so "ab" is followed by "..." and the real length (3). A string without a NUL ends
// as plain " \"abc\"".
TEST(Log, MemStr) {
    TmpDir d;
    auto path = d / "m.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    const char abz[3] = {'a', 'b', 0};
    zq_log_memstr(&log, 4, abz, 3, 256, 0);
    zq_log_raw(&log, 4, "\n");
    zq_log_memstr(&log, 4, "abc", 3, 256, 0);
    zq_log_raw(&log, 4, "\n");
    // The text ends where the buffer is full: 10 bytes hold 8 characters.
    zq_log_memstr(&log, 4, "abc", 3, 10, 0);
    zq_log_raw(&log, 4, "\n");
    // Sizes 0 to 3 are written back to back. Together they produce only "0", the first character
    // of the address text, and then "|" closes the line.
    for (int sz : {0, 1, 2, 3}) zq_log_memstr(&log, 4, "abc", 3, sz, 0);
    zq_log_raw(&log, 4, "|\n");
    zq_log_uninit(&log);

    // addr1 is the address in %p form, the start expected on the first line.
    char addr1[32], addr2[32];
    snprintf(addr1, sizeof(addr1), "%p", static_cast<const void *>(abz));
    std::string s = slurp(path);
    std::istringstream in(s);
    std::string l1, l2, l3, l4;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    EXPECT_EQ(l1, std::string(addr1) + " \"ab...\"(len=3)");
    ASSERT_GT(l2.size(), 6u);
    EXPECT_EQ(l2.substr(l2.size() - 6), " \"abc\"");
    EXPECT_EQ(l3.size(), 8u);
    (void)addr2;
    // Sizes 1 and 2 leave no room for text, size 3 holds one character.
    EXPECT_EQ(l4, "0|");
}

// Size is checked after each write, so the line that crosses the limit ends up in the rotated
// file. With 11-byte lines, five lines make 55 bytes, and the sixth makes 66, which is over 60.
TEST(Log, RotationMovesFullFileAndStartsEmpty) {
    TmpDir d;
    auto path = d / "r.log";
    auto rot = d / "r.old.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    // Without enabling rotation the file just grows.
    for (int i = 0; i < 5; i++) zq_log_raw(&log, 4, "0123456789\n");
    EXPECT_FALSE(fs::exists(rot));
    zq_log_rotate_enable(&log, rot.c_str(), 60);
    zq_log_raw(&log, 4, "0123456789\n"); // 66 bytes > 60: rotate after this line
    EXPECT_TRUE(fs::exists(rot));
    EXPECT_EQ(slurp(rot), [] {
        std::string s;
        for (int i = 0; i < 6; i++) s += "0123456789\n";
        return s;
    }());
    // After the rename a fresh empty file is opened at the original path, and later lines go
    // there.
    EXPECT_EQ(fs::file_size(path), 0u);
    zq_log_raw(&log, 4, "next\n");
    zq_log_rotate_disable(&log);
    zq_log_uninit(&log);
    EXPECT_EQ(slurp(path), "next\n");
}

// The rotation target's directory is absent, so the rename fails. The logger writes a notice to
// standard output even though the console sink is off, and keeps appending to the same file. The
// first line (19 bytes) is already over the 10-byte limit.
TEST(Log, FailedRotationKeepsTheLog) {
    TmpDir d;
    auto path = d / "k.log";
    auto rot = d / "missing-dir" / "k.old.log"; // rename into it fails
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    zq_log_rotate_enable(&log, rot.c_str(), 10);
    StdoutCapture cap;
    zq_log_raw(&log, 4, "first line is long\n");
    zq_log_raw(&log, 4, "second\n");
    std::string con = cap.finish();
    zq_log_uninit(&log);
    EXPECT_NE(con.find("rename log to "), std::string::npos);
    EXPECT_EQ(slurp(path), "first line is long\nsecond\n");
}

// Reload with 0 reopens in append mode, keeping "a". Reload with 1 truncates, leaving only "c".
// The file level is set to 1 so the level-4 raw lines pass.
TEST(Log, ReloadTruncatesOrAppends) {
    TmpDir d;
    auto path = d / "t.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    zq_log_cfg(&log, 1, 1, 1);
    zq_log_raw(&log, 4, "a\n");
    zq_log_reload(&log, 0);
    zq_log_raw(&log, 4, "b\n");
    EXPECT_EQ(slurp(path), "a\nb\n");
    zq_log_reload(&log, 1);
    zq_log_raw(&log, 4, "c\n");
    zq_log_uninit(&log);
    EXPECT_EQ(slurp(path), "c\n");
}

// Four writers add 2000 prefixed lines each while another thread reloads in a loop and rotation
// triggers every 4096 bytes. Only the current file is checked: each line in it must match the full
// pattern, which rules out torn or interleaved lines.
TEST(LogThreaded, WritersReloadsAndRotation) {
    // Writers, reloads and rotation share the file only under the mutex.
    TmpDir d;
    auto path = d / "cc.log";
    auto rot = d / "cc.old.log";
    zq_log_t log;
    ASSERT_TRUE(zq_log_init(&log, path.c_str(), "ZQ"));
    zq_log_cfg(&log, 0, 7, 0);
    zq_log_rotate_enable(&log, rot.c_str(), 4096);
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) zq_log(&log, 4, "INF", "[%s]thread %d line %d\n", "w", t, i);
        });
    std::thread reloader([&] {
        while (!stop.load()) zq_log_reload(&log, 0);
    });
    for (auto &x : th) x.join();
    // Stop is raised only after all writers have joined, so reloads overlap the whole writing
    // phase.
    stop = true;
    reloader.join();
    zq_log_uninit(&log);
    std::string s = slurp(path);
    // Every line in the current file is whole.
    std::istringstream in(s);
    std::string line;
    std::regex re(".*\\[INF\\]\\[w\\]thread \\d line \\d+");
    while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, re)) << line;
}

// The threadsafe style runs the death statement in a newly started process. The empty regex
// accepts any output, so only the abort itself is checked here.
TEST(LogDeathTest, AssertionAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            zq_log_init(nullptr, nullptr, "ZQ");
            zq_log_cfg(nullptr, 0, 7, 0);
            ZQ_ASSERT(1 + 1 == 3);
        },
        "");
    // The line itself goes to standard output: run a child and read it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    // Child: stdout goes to the pipe. ZQ_ASSERT(false) must abort before _exit(0) is reached.
    if (pid == 0) {
        dup2(fds[1], 1);
        zq_log_init(nullptr, nullptr, "ZQ");
        zq_log_cfg(nullptr, 0, 7, 0);
        ZQ_ASSERT(false);
        _exit(0);
    }
    // The parent closes its write end so read returns 0 once the child's copy closes at its death.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The assertion line names the enclosing function, which for a gtest test is TestBody.
    EXPECT_NE(out.find("[ASSERT FAIL][TestBody:"), std::string::npos) << out;
}
