// Fits and statistics: the matrix helpers, argument checks, the guarded
// failure paths and the corner cases of the outlier-removing fit. The
// numerical results are checked against NumPy/SciPy in tests/peers/test_fits.py.
#include "zelox.h"
#include "zq_math_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Quiet NaN is mixed into distance vectors to check that the threshold selection orders NaN after
// every number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The outputs are pre-filled with this value so that a test can tell a field the call left alone
// from one it wrote.
constexpr float kSentinel = 12345.0f;

// Turns on the library's allocation-failure switch for its lifetime. The destructor turns it off
// again even when an ASSERT leaves the test early, so later tests never run with failing
// allocations.
struct FailAlloc {
    FailAlloc() { zq::_math_test_fail_alloc(true); }
    ~FailAlloc() { zq::_math_test_fail_alloc(false); }
};

// n samples of y = 1 + 2 x1 - 0.5 x2 + noise, regressors in the fits' layout.
void linear_fixture(int n, int k, unsigned seed, std::vector<float> &x, std::vector<float> &y) {
    // The fixed seed makes every fixture repeatable, so tolerances and the threaded reference
    // compare like with like.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ux(-10.0f, 10.0f);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    // Regressors are stored column by column: k - 1 columns of n samples each, with column c - 1
    // starting at (c - 1) * n. The intercept has no stored column, so k counts the coefficients
    // including it.
    x.resize(static_cast<size_t>(n) * static_cast<size_t>(k - 1));
    for (auto &v : x) v = ux(rng);
    y.resize(static_cast<size_t>(n));
    // Regressor c gets the factor f[(c - 1) % 4]. With k = 3 that gives y = 1 + 2 x1 - 0.5 x2 +
    // noise, and with k = 4 it adds 0.25 x3.
    const float f[] = {2.0f, -0.5f, 0.25f, 1.5f};
    for (int j = 0; j < n; j++) {
        float s = 1.0f + noise(rng);
        for (int c = 1; c < k; c++) s += f[(c - 1) % 4] * x[static_cast<size_t>((c - 1) * n + j)];
        y[static_cast<size_t>(j)] = s;
    }
}

// Runs the outlier fit with fixed settings (fraction 0.03, 10 iterations, r2 target 0.999) and
// returns whatever it printed. The parameter checks report only through stdout, so this is how
// their message is compared.
std::string outlier_stdout(const float *x, const float *y, int n, float *coef, int k, float *r2, int32_t *idx,
                           int32_t *cnt) {
    testing::internal::CaptureStdout();
    zq_math_multiple_linear_fit_outlier_remove_f32(x, y, nullptr, n, coef, k, r2, idx, cnt, 0.03f, 10, 0.999f);
    return testing::internal::GetCapturedStdout();
}

} // namespace

// Removing a row or column shifts the later ones up or left, keeping their order. An index outside
// the matrix is a no-op rather than an error.
TEST(FitsHelpers, RemoveRowAndColumnKeepOrder) {
    Eigen::MatrixXd m(3, 4);
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
    zq::_math_remove_row(m, 1);
    Eigen::MatrixXd want(2, 4);
    want << 1, 2, 3, 4, 9, 10, 11, 12;
    EXPECT_EQ(m, want);
    zq::_math_remove_column(m, 0);
    zq::_math_remove_column(m, 2); // the last one: only shrinks
    Eigen::MatrixXd want2(2, 2);
    want2 << 2, 3, 10, 11;
    EXPECT_EQ(m, want2);
    zq::_math_remove_row(m, 5); // outside: unchanged
    zq::_math_remove_column(m, -1);
    EXPECT_EQ(m, want2);
    zq::_math_remove_row(m, 1);
    zq::_math_remove_row(m, 0);
    EXPECT_EQ(m.rows(), 0);

    // The mask form drops every row whose entry is nonzero and works on vectors as well as
    // matrices. The mask {1,0,1,0,1} keeps only rows 1 and 3.
    Eigen::MatrixXd r(5, 2);
    r << 0, 10, 1, 11, 2, 12, 3, 13, 4, 14;
    Eigen::VectorXd v(5);
    v << 0, 1, 2, 3, 4;
    const std::vector<uint8_t> drop = {1, 0, 1, 0, 1};
    zq::_math_remove_rows(r, drop);
    zq::_math_remove_rows(v, drop);
    Eigen::MatrixXd rw(2, 2);
    rw << 1, 11, 3, 13;
    EXPECT_EQ(r, rw);
    EXPECT_EQ(v, Eigen::Vector2d(1, 3));
}

TEST(FitsHelpers, OutlierCountPerPass) {
    // Each case gives n, the fraction and the expected removals per pass. The product n * frac
    // ends up between 1 and n. A zero, negative or NaN fraction still removes one sample. A
    // fraction above 1 or infinity is capped at n. For 0.5 x 2147483647 = 1073741823.5 the result
    // is 1073741824, reached without int overflow.
    struct Case {
        int n;
        float frac;
        int m;
    } cases[] = {{100, 0.03f, 3},
                 {19, 0.05f, 1},
                 {1000, 0.03f, 30},
                 {10, 0.0f, 1},
                 {10, -0.5f, 1},
                 {10, std::numeric_limits<float>::quiet_NaN(), 1},
                 {10, 5.0f, 10},
                 {10, std::numeric_limits<float>::infinity(), 10},
                 {2147483647, 2.0f, 2147483647},
                 {2147483647, 0.5f, 1073741824}};
    // n and frac are streamed so a failing case names itself.
    for (const auto &c : cases) EXPECT_EQ(zq::_math_outlier_count(c.n, c.frac), c.m) << c.n << " " << c.frac;
}

TEST(FitsHelpers, ThresholdSortsNaNLastAndClampsPosition) {
    // The threshold is the value at position size - m in ascending order with NaN last. For size
    // 6, m = 3 picks position 3, which is 4, and m = 6 picks position 0, which is 1.
    Eigen::VectorXd d(6);
    d << 4, kNaN, 1, 3, kNaN, 2;
    // ascending, NaN last: 1 2 3 4 NaN NaN
    EXPECT_EQ(zq::_math_outlier_threshold(d, 3), 4.0);
    EXPECT_EQ(zq::_math_outlier_threshold(d, 4), 3.0);
    EXPECT_TRUE(std::isnan(zq::_math_outlier_threshold(d, 1)));
    EXPECT_EQ(zq::_math_outlier_threshold(d, 6), 1.0);
    // 6 - 50 = -44 is clamped to position 0, so a pass asking for more than there are never
    // indexes before the array.
    EXPECT_EQ(zq::_math_outlier_threshold(d, 50), 1.0); // position below 0: clamped
    // Many NaNs among many values: the comparator must stay a strict weak
    // order for the selection to stay inside the array.
    std::mt19937 rng(7);
    Eigen::VectorXd big(4001);
    // About a third of the entries are NaN, enough for an inconsistent comparator to walk out of
    // bounds during selection.
    for (Eigen::Index i = 0; i < big.size(); i++) big[i] = (rng() % 3 == 0) ? kNaN : double(rng() % 1000);
    std::vector<double> sorted(big.data(), big.data() + big.size());
    // The reference order is built the same way: NaNs moved to the end, then only the finite
    // prefix sorted.
    std::stable_partition(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); });
    const auto finite = std::count_if(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); });
    std::sort(sorted.begin(), sorted.begin() + finite);
    // m = 4001 equals the size and selects position 0, the smallest finite value. m = 1 selects
    // the last position, which is NaN whenever any NaN is present.
    for (Eigen::Index m : {1, 100, 1500, 2600, 4001}) {
        const double t = zq::_math_outlier_threshold(big, m);
        const double want = sorted[static_cast<size_t>(big.size() - m)];
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(t)) << m;
        else
            EXPECT_EQ(t, want) << m;
    }
}

TEST(FitsHelpers, MahaOfSingleColumnIsScaledSquare) {
    // one column: d = (y - mean)^2 / var with the n - 1 divisor
    Eigen::MatrixXd a(4, 0), b(4, 1);
    b << 1, 2, 3, 6;
    const Eigen::VectorXd d = zq::_math_maha_dist(a, b);
    const double var = (4 + 1 + 0 + 9) / 3.0;
    EXPECT_NEAR(d[0], 4 / var, 1e-12);
    EXPECT_NEAR(d[3], 9 / var, 1e-12);
}

TEST(Fits, MultipleLinearFitRefusesWithoutWriting) {
    std::vector<float> x, y;
    linear_fixture(10, 3, 1, x, y);
    std::vector<uint16_t> xu(x.size(), 1), yu(y.size(), 2);
    float coef[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    float r2 = kSentinel;
    const auto untouched = [&] {
        for (float c : coef) EXPECT_EQ(c, kSentinel);
        EXPECT_EQ(r2, kSentinel);
    };
    // Each call below has exactly one bad argument: a coefficient count of 1 or less, a null x or
    // y, a negative n, or a null coef. Not one of them may touch coef or r2.
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 10, coef, 1, &r2);
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 10, coef, 0, &r2);
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 10, coef, -3, &r2);
    zq_math_multiple_linear_fit_f32(nullptr, y.data(), nullptr, 10, coef, 3, &r2);
    zq_math_multiple_linear_fit_f32(x.data(), nullptr, nullptr, 10, coef, 3, &r2);
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, -1, coef, 3, &r2);
    zq_math_multiple_linear_fit_u16(xu.data(), yu.data(), nullptr, 10, coef, 1, &r2);
    zq_math_multiple_linear_fit_u16(xu.data(), yu.data(), nullptr, INT32_MIN, coef, 3, &r2);
    // The polynomial fit refuses a degree count of 0 or below, so each of these calls is a refusal
    // on its own.
    zq_math_polynomial_LSR_u16(xu.data(), yu.data(), nullptr, 10, coef, 0, &r2);
    zq_math_polynomial_LSR_u16(xu.data(), yu.data(), nullptr, 10, coef, -2, &r2);
    zq_math_polynomial_LSR_u16(xu.data(), nullptr, nullptr, 10, coef, 2, &r2);
    zq_math_polynomial_LSR_u16(xu.data(), yu.data(), nullptr, -5, coef, 2, &r2);
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 10, nullptr, 3, &r2);
    untouched();
    // r2 may be null
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 10, coef, 3, nullptr);
    EXPECT_NEAR(coef[1], 2.0f, 0.2f);
    EXPECT_EQ(coef[3], kSentinel);
}

TEST(Fits, OutlierFitParameterErrors) {
    std::vector<float> x, y;
    linear_fixture(20, 3, 2, x, y);
    const std::string msg = " zq_math_multiple_linear_fit_outlier_remove_f32 parameter error\n";
    float coef[3] = {kSentinel, kSentinel, kSentinel};
    float r2 = kSentinel;
    int32_t idx[4] = {-7, -7, -7, -7};
    int32_t cnt = 4;
    // Each invalid call must print exactly this line and return without writing coef, r2 or idx.
    // The invalid inputs are k = 0, n = 1, a negative n, a null x, y or coef, and a negative idx
    // capacity.
    EXPECT_EQ(outlier_stdout(x.data(), y.data(), 20, coef, 0, &r2, idx, &cnt), msg);
    EXPECT_EQ(outlier_stdout(x.data(), y.data(), 1, coef, 3, &r2, idx, &cnt), msg);
    EXPECT_EQ(outlier_stdout(x.data(), y.data(), -4, coef, 3, &r2, idx, &cnt), msg);
    EXPECT_EQ(outlier_stdout(nullptr, y.data(), 20, coef, 3, &r2, idx, &cnt), msg);
    EXPECT_EQ(outlier_stdout(x.data(), nullptr, 20, coef, 3, &r2, idx, &cnt), msg);
    EXPECT_EQ(outlier_stdout(x.data(), y.data(), 20, nullptr, 3, &r2, idx, &cnt), msg);
    cnt = -1; // a negative capacity for idx
    EXPECT_EQ(outlier_stdout(x.data(), y.data(), 20, coef, 3, &r2, idx, &cnt), msg);
    // A refused call also leaves the capacity in *cnt as it was.
    EXPECT_EQ(cnt, -1);
    for (float c : coef) EXPECT_EQ(c, kSentinel);
    EXPECT_EQ(r2, kSentinel);
    for (int32_t i : idx) EXPECT_EQ(i, -7);
    // without idx the entry value of *cnt is no capacity and is not checked
    EXPECT_EQ(outlier_stdout(x.data(), y.data(), 20, coef, 3, &r2, nullptr, &cnt), "");
    // Once idx is null, *cnt is only an output, and the call reports a nonnegative removal count.
    EXPECT_GE(cnt, 0);
    EXPECT_NE(coef[0], kSentinel);
}

TEST(Fits, OutlierFitFirstPassBelowZeroKeepsItsOwnFit) {
    // A constant response leaves a rounding-size residual and no spread:
    // the first fit's r2 is minus infinity. There is no earlier fit to fall
    // back to, so that fit is the result.
    const int n = 20, k = 3;
    // x1 = j and x2 = j*j mod 7 are not collinear, so the fit is well posed. The response is
    // constant at 0.3, so it has zero spread.
    std::vector<float> x(2 * n), y(n, 0.3f);
    for (int j = 0; j < n; j++) {
        x[static_cast<size_t>(j)] = static_cast<float>(j);
        x[static_cast<size_t>(n + j)] = static_cast<float>((j * j) % 7);
    }
    float plain[k], plain_r2;
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, n, plain, k, &plain_r2);
    ASSERT_LT(plain_r2, 0.0f); // fixture precondition

    float coef[k], r2 = kSentinel;
    int32_t idx[n];
    // On entry cnt is the capacity of idx, here room for every sample.
    int32_t cnt = n;
    zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, coef, k, &r2, idx, &cnt, 0.03f, 10,
                                                   0.999f);
    // The returned fit is the plain one: intercept 0.3 and both slopes 0.
    EXPECT_NEAR(coef[0], 0.3f, 1e-6f);
    EXPECT_NEAR(coef[1], 0.0f, 1e-6f);
    EXPECT_NEAR(coef[2], 0.0f, 1e-6f);
    EXPECT_FALSE(r2 >= 0.0f); // -inf or NaN, as the fits report a constant response
    EXPECT_GE(cnt, 0);
    EXPECT_LE(cnt, n);
}

TEST(Fits, OutlierFitWithoutIterationsFitsAllSamples) {
    const int n = 50, k = 3;
    std::vector<float> x, y;
    linear_fixture(n, k, 4, x, y);
    // Two large outliers make the plain fit clearly differ from any cleaned fit. Matching it
    // exactly therefore shows that no removal took effect.
    y[7] += 40.0f;
    y[21] -= 35.0f;
    float plain[k], plain_r2;
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, n, plain, k, &plain_r2);
    // Zero, negative and single iterations all return the plain fit with a count of 0. So even one
    // pass's removals are neither applied nor reported.
    for (int iterations : {0, -5, 1}) {
        float coef[k], r2;
        int32_t idx[n];
        int32_t cnt = n;
        zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, coef, k, &r2, idx, &cnt, 0.03f,
                                                       iterations, 0.999f);
        for (int i = 0; i < k; i++) EXPECT_NEAR(coef[i], plain[i], 1e-5f) << iterations;
        EXPECT_NEAR(r2, plain_r2, 1e-6f);
        EXPECT_EQ(cnt, 0);
    }
}

TEST(Fits, OutlierFitRunsOutOfSamples) {
    // m = 2 per pass on 5 samples: 5 -> 3 -> 1 -> 0. The last passes see a
    // singular covariance (NaN distances) and a threshold position below 0.
    const float x[] = {0, 1, 2, 3, 4};
    const float y[] = {1, 3.2f, 5, 7, 8.7f};
    float coef[2] = {kSentinel, kSentinel}, r2;
    int32_t idx[5] = {-1, -1, -1, -1, -1};
    int32_t cnt = 5;
    // Fraction 0.4 of 5 removes 2 per pass. The target 2.0 is above any r2 a least-squares fit
    // reports, so only the lack of samples ends the loop.
    zq_math_multiple_linear_fit_outlier_remove_f32(x, y, nullptr, 5, coef, 2, &r2, idx, &cnt, 0.4f, 10, 2.0f);
    EXPECT_NE(coef[0], kSentinel);
    ASSERT_GE(cnt, 0);
    ASSERT_LE(cnt, 5);
    // Whatever is reported must be distinct sample indices in 0..4, even after passes on singular
    // data.
    std::vector<int32_t> seen(idx, idx + cnt);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    for (int32_t i : seen) {
        EXPECT_GE(i, 0);
        EXPECT_LT(i, 5);
    }
}

TEST(Fits, OutlierFitNaNDistancesRemoveInSampleOrder) {
    // A constant regressor makes the covariance of [x | y] singular, so
    // every distance is non-finite; each pass then drops the first m samples.
    const int n = 100, k = 2;
    // Every x is 5, so the x column of [x | y] has zero variance and its covariance cannot be
    // inverted.
    std::vector<float> x(n, 5.0f), y(n);
    std::mt19937 rng(5);
    for (auto &v : y) v = std::uniform_real_distribution<float>(0, 10)(rng);
    std::vector<float> dist(n);
    // The distance call returns 0, which marks success, yet every distance must be non-finite.
    ASSERT_EQ(zq_mach_maha_dist_vec2avg_f32(x.data(), y.data(), n, 1, dist.data()), 0);
    for (float d : dist) ASSERT_FALSE(std::isfinite(d));
    float coef[k], r2;
    std::vector<int32_t> idx(n, -1);
    int32_t cnt = n;
    zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, coef, k, &r2, idx.data(), &cnt,
                                                   0.03f, 4, 0.999f);
    // Each pass moves three samples; the last pass's are not reported unless
    // the loop ended on a worse fit before it.
    ASSERT_GE(cnt, 0);
    // 3 per pass over 4 iterations moves at most 12 samples, of which at most 9 are reported. With
    // no usable distances, samples are taken in index order, so idx[i] == i.
    ASSERT_LE(cnt, 9);
    for (int32_t i = 0; i < cnt; i++) EXPECT_EQ(idx[static_cast<size_t>(i)], i);
}

TEST(Fits, AllocationFailureIsCaughtAtTheBoundary) {
    std::vector<float> x, y;
    linear_fixture(30, 3, 6, x, y);
    std::vector<uint16_t> xu(60, 3), yu(30, 4);
    // The switch stays on for the whole test. Every entry point must turn the failure into NaN
    // outputs or an error code instead of letting it escape the C interface.
    FailAlloc fail;
    float coef[3], r2;
    const auto all_nan = [&](int k) {
        for (int i = 0; i < k; i++) EXPECT_TRUE(std::isnan(coef[i]));
        EXPECT_TRUE(std::isnan(r2));
    };
    // r2 is reset to 0 before each call, so a NaN afterwards proves that this call wrote it.
    r2 = 0;
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 30, coef, 3, &r2);
    all_nan(3);
    r2 = 0;
    zq_math_multiple_linear_fit_u16(xu.data(), yu.data(), nullptr, 30, coef, 3, &r2);
    all_nan(3);
    r2 = 0;
    zq_math_polynomial_LSR_u16(xu.data(), yu.data(), nullptr, 30, coef, 3, &r2);
    all_nan(3);
    r2 = 0;
    int32_t idx[30], cnt = 30;
    zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, 30, coef, 3, &r2, idx, &cnt, 0.03f, 10,
                                                   0.999f);
    all_nan(3);
    // No removals are reported when the outlier fit could not allocate.
    EXPECT_EQ(cnt, 0);
    std::vector<float> dist(30, kSentinel);
    // The distance function reports the allocation failure as -12.
    EXPECT_EQ(zq_mach_maha_dist_vec2avg_f32(x.data(), y.data(), 30, 2, dist.data()), -12);
}

TEST(Fits, WeightsStayLinearInSamples) {
    // A dense n x n weight matrix would need 320 GB here.
    const int n = 200000, k = 4;
    std::vector<float> x, y, w(n);
    linear_fixture(n, k, 8, x, y);
    std::mt19937 rng(9);
    for (auto &v : w) v = std::uniform_real_distribution<float>(0.5f, 2.0f)(rng);
    float coef[k], r2;
    zq_math_multiple_linear_fit_f32(x.data(), y.data(), w.data(), n, coef, k, &r2);
    // With k = 4 the fixture coefficients are 1, 2, -0.5 and 0.25. The intercept gets a looser
    // tolerance than the slopes.
    EXPECT_NEAR(coef[0], 1.0f, 0.05f);
    EXPECT_NEAR(coef[1], 2.0f, 0.01f);
    EXPECT_NEAR(coef[2], -0.5f, 0.01f);
    EXPECT_NEAR(coef[3], 0.25f, 0.01f);
    EXPECT_GT(r2, 0.99f);
}

TEST(Fits, SimpleRegressionsRefuseNullOutputs) {
    const uint16_t xu[] = {1, 2, 3};
    const float xf[] = {1, 2, 3};
    float s = kSentinel, b = kSentinel;
    // These calls have a null first input, a null second input, and a null first output in turn.
    // None may write s or b.
    zq_math_linear_LSR_u16(nullptr, xu, 3, &s, &b, nullptr);
    zq_math_linear_LSR_f32(xf, nullptr, 3, &s, &b, nullptr);
    zq_math_linear_LSR_f32(xf, xf, 3, nullptr, &b, nullptr);
    EXPECT_EQ(s, kSentinel);
    EXPECT_EQ(b, kSentinel);
    // The same data as both inputs gives slope 1 and intercept 0 exactly, with the last pointer
    // left null.
    zq_math_linear_LSR_u16(xu, xu, 3, &s, &b, nullptr);
    EXPECT_EQ(s, 1.0f);
    EXPECT_EQ(b, 0.0f);
}

TEST(Fits, MedianEdgeCases) {
    const int16_t v[] = {5, -3, 9, 0, -3, 12, 7};
    // Sorted, the seven values are -3 -3 0 5 7 9 12, and the median is 5.
    EXPECT_EQ(zq_math_get_median_i16(v, 7), 5);
    // 263 converted to uint8_t becomes 7, so this is the same call as above.
    EXPECT_EQ(zq_math_get_median_i16(v, static_cast<uint8_t>(263)), 5);
    // A count of 1 returns the only value considered, 5.
    EXPECT_EQ(zq_math_get_median_i16(v, 1), 5);
    // A zero count and a null array both return 0.
    EXPECT_EQ(zq_math_get_median_i16(v, 0), 0);
    EXPECT_EQ(zq_math_get_median_i16(nullptr, 7), 0);
}

TEST(Fits, ThreadedFitsAreReentrant) {
    const int n = 300, k = 3;
    std::vector<float> x, y;
    linear_fixture(n, k, 10, x, y);
    // Samples 0, 37, ..., 296 get +50, so the outlier loop removes samples and its result depends
    // on its whole state.
    for (int j = 0; j < n; j += 37) y[static_cast<size_t>(j)] += 50.0f;
    float ref[k], ref_r2;
    int32_t ref_cnt = 0;
    zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, ref, k, &ref_r2, nullptr, &ref_cnt,
                                                   0.03f, 10, 0.999f);
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no counter is shared while the threads run.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; rep++) {
                float coef[k], r2;
                int32_t cnt = 0;
                zq_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, coef, k, &r2, nullptr,
                                                               &cnt, 0.03f, 10, 0.999f);
                // memcmp demands bit-identical coefficients. Any state shared between concurrent
                // calls would show up here, where a tolerance might hide it.
                if (std::memcmp(coef, ref, sizeof coef) != 0 || r2 != ref_r2 || cnt != ref_cnt) bad[t]++;
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}
