// Phase tables: documented entries, and the whole tables against Python's
// math module and against the printers' output (tests/peers/phase_lut_oracle.py).
#include "zelox.h"
#include "zq_phase_lut.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Writes the raw bytes of a table so the oracle script can read them in native layout.
void write_file(const fs::path &p, const void *data, size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
}

// Runs fn with standard output redirected into the file p.
template <class F>
void stdout_to(const fs::path &p, F fn) {
    // Flushes first so text already buffered does not land in the file, and again after fn so the
    // printer's output does, before descriptor 1 is restored from the saved copy.
    fflush(stdout);
    const int saved = dup(1);
    const int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    dup2(fd, 1);
    close(fd);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

} // namespace

TEST(PhaseLut, DocumentedEntries) {
    const uint16_t first[8] = {0, 1, 3, 4, 5, 6, 8, 9};
    for (int i = 0; i < 8; i++) EXPECT_EQ(first[i], g_atan2_LUT[i]);
    EXPECT_EQ(1278, g_atan2_LUT[1024]);
    EXPECT_EQ(2419, g_atan2_LUT[2048]);
    EXPECT_EQ(4096, g_atan2_LUT[4095]);
    // The 32-bit atan table must mirror the 16-bit one entry by entry, and both must rise or stay
    // level across all 4096 entries.
    for (int i = 0; i < 4096; i++) {
        ASSERT_EQ(g_atan2_LUT[i], g_atan2_LUT_u32[i]);
        if (i) {
            ASSERT_LE(g_atan2_LUT[i - 1], g_atan2_LUT[i]);
        }
    }
    EXPECT_EQ(0.0f, g_sin_LUT[0]);
    EXPECT_EQ(0.000767f, g_sin_LUT[1]);
    EXPECT_EQ(0.707107f, g_sin_LUT[1024]);
    // Index 2048 is the quarter turn, so 4096 and 6144 are the half and three-quarter turns.
    EXPECT_EQ(1.0f, g_sin_LUT[2048]);
    EXPECT_EQ(0.0f, g_sin_LUT[4096]);
    EXPECT_EQ(-1.0f, g_sin_LUT[6144]);
}

TEST(PhaseLut, TablesMatchMathAndPrinters) {
    // The directory name carries the process id so concurrent runs do not share files.
    const fs::path dir = fs::temp_directory_path() / ("zq_phase_lut_" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "atan.bin", g_atan2_LUT, sizeof(g_atan2_LUT));
    write_file(dir / "atan32.bin", g_atan2_LUT_u32, sizeof(g_atan2_LUT_u32));
    write_file(dir / "sin.bin", g_sin_LUT, sizeof(g_sin_LUT));
    int r1 = 0, r2 = 0;
    stdout_to(dir / "atan.txt", [&] { r1 = zq_math_lut_print_arctan2(4096); });
    stdout_to(dir / "sin.txt", [&] { r2 = zq_math_lut_print_sinf(8192); });
    EXPECT_EQ(3, r1);
    EXPECT_EQ(3, r2);
    const std::string cmd = std::string(ZELOX_TEST_PY3) + " " + ZELOX_TEST_SRC_DIR +
                            "/tests/peers/phase_lut_oracle.py " + dir.string();
    // A nonzero exit from the oracle script fails the test; the directory is removed either way,
    // since only EXPECT checks come before it.
    EXPECT_EQ(0, std::system(cmd.c_str()));
    fs::remove_all(dir);
}
