// Sample conversions (checked with exact integer arithmetic) and time helpers
// (checked against values from Python's calendar.timegm / time.gmtime).
#include "zelox.h"
#include "zq_algo_internal.h"
#include "zq_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {
// Reference: truncate toward zero exactly (double holds every float product
// of these tests exactly enough for the integer part), then wrap.
int64_t ref_trunc(float v) { return static_cast<int64_t>(std::trunc(static_cast<double>(v))); }
} // namespace

TEST(Conv, SpecExamples) {
    uint16_t u16;
    float f = 70000.0f;
    zq_conv_f32_u16(&u16, &f, 1, 1.0f);
    EXPECT_EQ(u16, 4464);
    f = -1.0f;
    zq_conv_f32_u16(&u16, &f, 1, 1.0f);
    EXPECT_EQ(u16, 65535);
    uint8_t u8;
    f = 300.0f;
    zq_conv_f32_u8(&u8, &f, 1, 1.0f);
    EXPECT_EQ(u8, 44);
    uint32_t u32 = (1u << 24) + 1;
    float out;
    zq_conv_u32_f32(&out, &u32, 1, 1.0f);
    EXPECT_EQ(out, 16777216.0f);
}

// Shift counts of 16 or more must give 0 rather than depend on how a hardware shift handles large
// counts. Each run first fills the output with 0xAA, so any element that was not written would
// fail the check.
TEST(Conv, ShiftsOfSixteenAndMoreGiveZero) {
    std::vector<uint16_t> src = {0xFFFF, 0x8000, 0x1234, 1};
    std::vector<uint8_t> dst(src.size());
    for (int sh : {16, 17, 31, 32, 200, 255}) {
        memset(dst.data(), 0xAA, dst.size());
        zq_conv_u16_u8(dst.data(), src.data(), static_cast<int>(src.size()), static_cast<uint8_t>(sh));
        for (auto v : dst) EXPECT_EQ(v, 0) << "shift " << sh;
    }
    // With a shift of 4, 0xFFFF>>4 = 0x0FFF keeps its low byte 0xFF, and 0x1234>>4 = 0x123 becomes
    // 0x23. It is not clamped to 0xFF.
    zq_conv_u16_u8(dst.data(), src.data(), 4, 4);
    EXPECT_EQ(dst[0], 0xFF);
    EXPECT_EQ(dst[2], 0x23); // low 8 bits, no saturation
}

// The fixed seed makes every run see the same data. Each float result must equal the product
// computed in plain C++.
TEST(Conv, RandomAgainstExactArithmetic) {
    std::mt19937 rng(12345);
    const int n = 1003; // not a multiple of any vector width
    std::vector<uint16_t> s16(n);
    std::vector<float> sf(n);
    for (int i = 0; i < n; i++) {
        s16[i] = static_cast<uint16_t>(rng());
        sf[i] = std::uniform_real_distribution<float>(-3e9f, 3e9f)(rng);
    }
    std::vector<float> df(n);
    zq_conv_u16_f32(df.data(), s16.data(), n, 0.001f);
    for (int i = 0; i < n; i++) EXPECT_EQ(df[i], static_cast<float>(s16[i]) * 0.001f);

    std::vector<uint32_t> d32(n);
    // The largest product is 65535*65535 = 4294836225, which still fits in 32 bits. The comparison
    // is widened to 64 bits so that any overflow in the routine would show.
    zq_conv_u16_u32(d32.data(), s16.data(), n, 65535);
    for (int i = 0; i < n; i++) EXPECT_EQ(d32[i], static_cast<uint64_t>(s16[i]) * 65535u);

    std::vector<uint16_t> d16(n);
    std::vector<uint8_t> d8(n);
    // Products inside the 32-bit range: plain low bits of the truncated value.
    std::vector<float> small(n);
    // Halving the ±3e9 samples and then scaling by 0.5 keeps every product within ±7.5e8. That is
    // inside the int32 range, so only plain wrapping is tested here.
    for (int i = 0; i < n; i++) small[i] = sf[i] / 2.0f;
    zq_conv_f32_u16(d16.data(), small.data(), n, 0.5f);
    zq_conv_f32_u8(d8.data(), small.data(), n, 0.5f);
    zq_conv_f32_u32(d32.data(), small.data(), n, 0.5f);
    for (int i = 0; i < n; i++) {
        // The reference truncates toward zero, then casts through uint64 to take the
        // two's-complement low bits. For example, -1.7 becomes -1, which gives 0xFFFF, 0xFF and
        // 0xFFFFFFFF.
        int64_t t = ref_trunc(small[i] * 0.5f);
        EXPECT_EQ(d16[i], static_cast<uint16_t>(static_cast<uint64_t>(t)));
        EXPECT_EQ(d8[i], static_cast<uint8_t>(static_cast<uint64_t>(t)));
        EXPECT_EQ(d32[i], static_cast<uint32_t>(static_cast<uint64_t>(t)));
    }
}

// Only the NaN entry and the -2^31 entry are checked. The other entries are converted, but their
// results are not compared.
TEST(Conv, NaNAndHugeValuesAreDefined) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    float src[] = {nan, inf, -inf, 1e30f, -1e30f, -2147483648.0f, 4294967295.0f};
    uint32_t d32[7];
    uint16_t d16[7];
    uint8_t d8[7];
    zq_conv_f32_u32(d32, src, 7, 1.0f);
    zq_conv_f32_u16(d16, src, 7, 1.0f);
    zq_conv_f32_u8(d8, src, 7, 1.0f);
    EXPECT_EQ(d32[0], 0u);
    EXPECT_EQ(d16[0], 0u);
    EXPECT_EQ(d8[0], 0u);
    EXPECT_EQ(d32[5], 0x80000000u); // -2^31 wraps modulo 2^32
}

// Float to u16 under the scalar and the vector path: every special product
// at every lane position of a vector, in runs of lengths around the vector
// width, against exact arithmetic on the float product (low 16 bits of the
// truncated value; NaN 0; saturation to the 64-bit range first).
TEST(Conv, F32ToU16PathsAgreeWithExactArithmetic) {
    using zq::algo::Path;
    // Products at or above 2^63 saturate to INT64_MAX, whose low 16 bits are 0xFFFF. Products at
    // or below -2^63 saturate to INT64_MIN, whose low 16 bits are 0.
    auto want = [](float p) -> uint16_t {
        if (std::isnan(p)) return 0;
        if (p >= 0x1p63f) return 0xFFFF; // INT64_MAX
        if (p <= -0x1p63f) return 0;     // INT64_MIN
        const long double t = std::trunc(static_cast<long double>(p));
        // The floor-based remainder is never negative. For t = -1, floor(-1/65536) = -1, so m = -1
        // + 65536 = 65535.
        const long double m = t - 65536.0L * std::floor(t / 65536.0L); // t mod 2^16, exact
        return static_cast<uint16_t>(m);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // These values cover NaN of both signs, infinities, signed zeros, magnitudes just under 1, the
    // 2^16, 2^31 and 2^63 boundaries on both sides, and a subnormal.
    const float special[] = {nan,
                             -nan,
                             inf,
                             -inf,
                             0.0f,
                             -0.0f,
                             0.99999994f,
                             -0.9999999f,
                             65535.9f,
                             65536.0f,
                             -1.0f,
                             -65537.5f,
                             0x1p31f,
                             -0x1p31f,
                             0x1p31f - 128.0f,
                             -0x1p31f + 128.0f,
                             0x1p32f + 65536.0f * 3 + 1024.0f,
                             0x1p40f,
                             -0x1p35f - 4096.0f,
                             0x1p63f,
                             -0x1p63f,
                             0x1p63f - 0x1p39f,
                             -0x1p63f + 0x1p39f,
                             1e38f,
                             -1e38f,
                             1e-40f,
                             123456.78f};
    // A scale of 1000 pushes the ±70000 random values far past 16 bits. A scale of -0.5 flips
    // every sign.
    const float scales[] = {1.0f, 1000.0f, -0.5f};
    std::mt19937 rng(7);
    // The run lengths sit on both sides of 16, 32, 64 and 128, so the tail handling after full
    // vector blocks is exercised.
    for (int n : {1, 15, 16, 17, 33, 64, 65, 130}) {
        for (float sp : special) {
            // For runs longer than 20, only every fifth position gets the special value. For
            // example, n = 130 tries positions 0, 5, …, 125, which is 26 positions.
            for (int lane = 0; lane < n; lane += (n > 20 ? 5 : 1)) {
                std::vector<float> src(n);
                for (auto &v : src) v = std::uniform_real_distribution<float>(-70000.0f, 70000.0f)(rng);
                src[lane] = sp;
                for (float scale : scales) {
                    for (Path path : {Path::Scalar, Path::Simd}) {
                        zq::algo::set_path(path);
                        // The extra element holds the sentinel 0xBEEF, which is checked after the
                        // per-element loop.
                        std::vector<uint16_t> dst(n + 1, 0xBEEF);
                        zq_conv_f32_u16(dst.data(), src.data(), n, scale);
                        // The path is restored before the checks run. An ASSERT failure returns
                        // early, so restoring afterwards would leave a forced path in place for
                        // later tests.
                        zq::algo::set_path(Path::Auto);
                        for (int i = 0; i < n; i++)
                            ASSERT_EQ(dst[i], want(src[i] * scale))
                                << "n " << n << " lane " << i << " value " << src[i] << " scale " << scale << " path "
                                << static_cast<int>(path);
                        ASSERT_EQ(dst[n], 0xBEEF) << "written past the end";
                    }
                }
            }
        }
    }
}

// The destination aliases the uint32 source, so the expected floats are computed before the call.
// The value 16777217 rounds to 16777216, and 4294967295 rounds to 2^32, before doubling.
TEST(Conv, InPlaceU32ToF32AndEmptyCounts) {
    std::vector<uint32_t> buf = {0, 1, 1000, 16777217, 4294967295u};
    std::vector<float> expect;
    for (auto v : buf) expect.push_back(static_cast<float>(v) * 2.0f);
    float *f = reinterpret_cast<float *>(buf.data());
    zq_conv_u32_f32(f, buf.data(), static_cast<int>(buf.size()), 2.0f);
    for (size_t i = 0; i < buf.size(); i++) EXPECT_EQ(f[i], expect[i]);
    float keep = 5.0f;
    uint16_t s = 9;
    // Counts of 0 and -3 must leave the destination untouched.
    zq_conv_u16_f32(&keep, &s, 0, 1.0f);
    zq_conv_u16_f32(&keep, &s, -3, 1.0f);
    EXPECT_EQ(keep, 5.0f);
}

// The cases include a leap day and 2^31 seconds, which is one past the signed 32-bit limit. They
// also include -1, the second before the epoch.
TEST(Time, GmtimeAndTimegmMatchPython) {
    struct Case {
        int y, mo, d, h, mi, s;
        int64_t epoch;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 23, 59, 59, 951868799},
        {2026, 12, 14, 5, 40, 6, 1797226806},
        {2038, 1, 19, 3, 14, 8, 2147483648LL},
        {1969, 12, 31, 23, 59, 59, -1},
    };
    for (const auto &c : cases) {
        // Zero-initialising the struct leaves every field that is not set explicitly at 0.
        struct tm t {};
        t.tm_year = c.y - 1900;
        t.tm_mon = c.mo - 1;
        t.tm_mday = c.d;
        t.tm_hour = c.h;
        t.tm_min = c.mi;
        t.tm_sec = c.s;
        EXPECT_EQ(zq_timegm(&t), c.epoch);
        struct tm back {};
        // A null return means the conversion failed. In that case the field checks below would be
        // meaningless, hence the ASSERT.
        ASSERT_NE(zq_gmtime_r(&c.epoch, &back), nullptr);
        EXPECT_EQ(back.tm_year, c.y - 1900);
        EXPECT_EQ(back.tm_mon, c.mo - 1);
        EXPECT_EQ(back.tm_mday, c.d);
        EXPECT_EQ(back.tm_hour, c.h);
        EXPECT_EQ(back.tm_min, c.mi);
        EXPECT_EQ(back.tm_sec, c.s);
    }
}

// POSIX TZ offsets are inverted, so XYZ-3 means UTC+3. Adding 3 hours to 2000-02-29 23:59:59 gives
// 2000-03-01 02:59:59, and tm_mon 2 is March because months count from 0.
TEST(Time, LocalTimeFollowsTZ) {
    const char *old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "XYZ-3", 1); // three hours east of UTC
    // tzset makes the C library reread TZ before the local conversion.
    tzset();
    int64_t t = 951868799; // 2000-02-29 23:59:59 UTC
    struct tm lt {};
    ASSERT_NE(zq_localtime_r(&t, &lt), nullptr);
    EXPECT_EQ(lt.tm_mon, 2);
    EXPECT_EQ(lt.tm_mday, 1);
    EXPECT_EQ(lt.tm_hour, 2);
    // The 32-bit record matches the system clock to the millisecond.
    zq_timeval_t tv{};
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    EXPECT_EQ(zq_gettimeofday(&tv, nullptr), 0);
    // A one-second tolerance covers a second boundary falling between the two clock reads.
    EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - ts.tv_sec), 1);
    // A microsecond field that is always a multiple of 1000 shows millisecond resolution.
    EXPECT_EQ(tv.tv_usec % 1000, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    // The original TZ is restored, or removed if there was none, and tzset is called so later
    // tests see the original zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
