// Least-squares fits and small statistics: multiple linear fits (f32, u16),
// polynomial fit, outlier-removing fit, simple regressions, squared
// Mahalanobis distances and the median of up to 255 values.
//
// The matrix work is double precision with Eigen. Weights are kept as a
// vector: A^T W A is formed as (A^T diag(w)) A, which gives the same sums as a
// dense diagonal W without its n x n storage, and every working set stays
// linear in the number of samples.
#include "zq_math_internal.h"

#include "zq_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

namespace zq {
namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;
using Index = Eigen::Index;

// Written to every output when a fit has no samples or its matrix work fails.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Set only through _math_test_fail_alloc; relaxed order is used because the flag carries no other
// data with it.
std::atomic<bool> g_fail_alloc{false};

// Each matrix computation calls this first, before Eigen allocates, so that tests can drive the
// failure path of run_guarded.
void alloc_hook() {
    if (g_fail_alloc.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

// Runs the matrix work of an exported function; Eigen reports allocation
// failures by exception, which must not cross the C interface.
template <class F>
bool run_guarded(const char *func, F &&work) noexcept {
    // On any exception it logs under the exported function's name and returns false; callers then
    // write NaN instead of partial results.
    try {
        work();
        return true;
    } catch (const std::bad_alloc &) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]out of memory in the matrix work\n", func);
    } catch (...) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]matrix work failed\n", func);
    }
    return false;
}

void write_nan(float *coef, int k, float *r2) {
    for (int i = 0; i < k; i++) coef[i] = kNaNf;
    if (r2) *r2 = kNaNf;
}

// Solves the normal equations (A^T W A) b = A^T W y, or (A^T A) b = A^T y
// without weights, by LDLT. A singular normal matrix is not detected; LDLT
// zeroes the components whose pivots vanish.
Vec solve_normal(const Mat &A, const Vec &y, const Vec *w) {
    if (w) {
        const Mat AtW = A.transpose() * w->asDiagonal();
        const Mat N = AtW * A;
        const Vec r = AtW * y;
        return N.ldlt().solve(r);
    }
    const Mat N = A.transpose() * A;
    const Vec r = A.transpose() * y;
    return N.ldlt().solve(r);
}

// 1 - SS_res / SS_tot with SS_res = sum (w (A b - y))^2, SS_tot =
// sum (w (y - mean))^2 and the plain mean of y.
double r_squared(const Mat &A, const Vec &y, const Vec *w, const Vec &b) {
    // With no samples this is 0/0, a NaN mean. When every y is equal, dev is zero and the quotient
    // below is infinite or NaN.
    const double mean = y.sum() / static_cast<double>(y.size());
    Vec res = A * b - y;
    Vec dev = y.array() - mean;
    if (w) {
        res.array() *= w->array();
        dev.array() *= w->array();
    }
    return 1.0 - res.squaredNorm() / dev.squaredNorm();
}

// Widens the caller's float weights to double, one per sample.
Vec weights(const float *w, Index n) {
    Vec v(n);
    for (Index j = 0; j < n; j++) v[j] = w[j];
    return v;
}

// x is stored column by column: k - 1 columns of n values, with column c - 1 starting at x + (c -
// 1) * n. coef receives the intercept first, then one slope per column.
template <class T>
void multiple_linear_fit(const char *func, const T *x, const T *y, const float *w, int n, float *coef, int k,
                         float *r2) {
    // Rejected calls return without touching coef or r2; k must be at least 2, one intercept and
    // one slope.
    if (!coef || k <= 1 || !y || !x || n < 0) return;
    const bool ok = run_guarded(func, [&] {
        alloc_hook();
        const Index rows = n;
        Mat A(rows, k);
        Vec yv(rows);
        // The column of ones makes coef[0] the intercept.
        A.col(0).setOnes();
        for (Index c = 1; c < k; c++) {
            // Example: n = 4 and k = 3 give A column 1 from x[0..3] and column 2 from x[4..7].
            const T *xc = x + (c - 1) * rows;
            for (Index j = 0; j < rows; j++) A(j, c) = static_cast<double>(xc[j]);
        }
        for (Index j = 0; j < rows; j++) yv[j] = static_cast<double>(y[j]);
        Vec wv;
        if (w) wv = weights(w, rows);
        const Vec *wp = w ? &wv : nullptr;
        const Vec b = solve_normal(A, yv, wp);
        const double rr = r2 ? r_squared(A, yv, wp, b) : 0.0;
        for (int i = 0; i < k; i++) coef[i] = static_cast<float>(b[i]);
        if (r2) *r2 = static_cast<float>(rr);
    });
    // After a failure every coefficient and r2 are NaN; nothing partial is left.
    if (!ok) write_nan(coef, k, r2);
}

// b holds the kept coefficients, prev the R^2 of the fit that b comes from, and reported the
// original sample numbers left out of that fit, in removal order.
struct OutlierResult {
    Vec b;
    double prev = 0.0;
    std::vector<int32_t> reported;
};

// Fits, then removes up to m samples with the largest squared Mahalanobis distances, and refits.
// It stops when a fit reaches r2_min, when R^2 drops (the previous fit is restored), when no
// samples remain, or after the given passes.
void outlier_fit(const float *x, const float *y, const float *w, int n, int k, float frac, int iterations, float r2_min,
                 OutlierResult &out) {
    alloc_hook();
    // With k = 1, p is 0: X has no columns and the distances are those of y alone.
    const Index p = k - 1;
    Mat X(static_cast<Index>(n), p);
    Vec yv(static_cast<Index>(n));
    // Unweighted calls fit with every weight 1.
    Vec wv = Vec::Ones(n);
    for (Index c = 0; c < p; c++) {
        const float *xc = x + c * static_cast<Index>(n);
        for (Index j = 0; j < n; j++) X(j, c) = xc[j];
    }
    for (Index j = 0; j < n; j++) yv[j] = y[j];
    if (w)
        for (Index j = 0; j < n; j++) wv[j] = w[j];

    // index[q] is the original sample number of current row q; it is compacted together with X, yv
    // and wv, so the rows stay aligned.
    std::vector<int32_t> index(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; j++) index[static_cast<size_t>(j)] = j;
    // Samples removed in the previous pass wait here. They are reported only once a fit without
    // them is kept; a reverted pass leaves them unreported.
    std::vector<int32_t> pending;
    std::vector<int32_t> &reported = out.reported;
    reported.clear();
    Vec backup;
    bool have_backup = false;
    double prev = 0.0;
    // m comes from the original n and stays fixed across passes, even as rows are removed.
    const int m = _math_outlier_count(n, frac);
    // Zero or negative iteration counts still run one pass.
    const int passes = iterations < 1 ? 1 : iterations;
    Vec b;
    Mat A;
    std::vector<uint8_t> drop;

    for (int it = 0; it < passes; it++) {
        const Index size = static_cast<Index>(index.size());
        if (size == 0) break;
        // A is rebuilt from the reduced X each pass; the ones column again carries the intercept.
        A.resize(size, k);
        A.col(0).setOnes();
        A.rightCols(p) = X;
        b = solve_normal(A, yv, &wv);
        const double r2 = r_squared(A, yv, &wv, b);
        // A worse fit than the previous pass: keep the previous one. The
        // first pass has nothing to fall back to and is always kept.
        if (have_backup && prev > r2) {
            b = backup;
            break;
        }
        backup = b;
        have_backup = true;
        if (r2 >= static_cast<double>(r2_min)) {
            // The samples of the last pass are not in this fit: report them.
            prev = r2;
            reported.insert(reported.end(), pending.begin(), pending.end());
            pending.clear();
            break;
        }
        // Distances are taken over the regressors and y together, not over the fit residuals.
        const Vec d = _math_maha_dist(X, yv);
        const double t = _math_outlier_threshold(d, m);
        // The fit of this pass is kept, so the samples removed in the last pass are final.
        reported.insert(reported.end(), pending.begin(), pending.end());
        pending.clear();

        // The first m samples, in sample order, whose distance is not below
        // the threshold (a NaN distance never is) leave the fit.
        drop.assign(static_cast<size_t>(size), 0);
        int removed = 0;
        // Example: m = 2 and d = {5, 1, 7, 9} give t = 7. Rows 2 and 3 are dropped and rows 0 and
        // 1 kept. With ties at t, the earliest rows go first.
        for (Index q = 0; q < size && removed < m; q++) {
            if (t > d[q]) continue;
            drop[static_cast<size_t>(q)] = 1;
            pending.push_back(index[static_cast<size_t>(q)]);
            removed++;
        }
        size_t keep = 0;
        for (size_t q = 0; q < index.size(); q++)
            if (!drop[q]) index[keep++] = index[q];
        index.resize(keep);
        _math_remove_rows(X, drop);
        _math_remove_rows(yv, drop);
        _math_remove_rows(wv, drop);
        // Kept for the comparison of the next pass and as the R^2 reported if the loop ends here.
        prev = r2;
    }
    // When the passes run out, or every row has been removed, b is the last fit computed. The
    // samples it was fitted on, including those still pending, are not reported.
    out.b = b;
    out.prev = prev;
}

} // namespace

Vec _math_maha_dist(const Mat &a, const Mat &b) {
    alloc_hook();
    const Index rows = a.rows();
    Mat M(rows, a.cols() + b.cols());
    M.leftCols(a.cols()) = a;
    M.rightCols(b.cols()) = b;
    // Mean row of [a | b].
    const Eigen::RowVectorXd mu = M.colwise().sum() / static_cast<double>(rows);
    const Mat C = M.rowwise() - mu;
    // Sample covariance, divided by rows - 1.
    const Mat S = (C.transpose() * C) / static_cast<double>(rows - 1);
    const Mat Si = S.partialPivLu().inverse();
    // Diagonal of C S^-1 C^T, row by row (never the n x n product).
    return ((C * Si).array() * C.array()).rowwise().sum();
}

// Example: 5 rows and row = 1 move rows 2..4 up to 1..3, then shrink to 4 rows.
void _math_remove_row(Mat &m, Index row) {
    if (row < 0 || row >= m.rows()) return;
    const Index rest = m.rows() - row - 1;
    // eval() copies the tail first, because the source and target ranges overlap.
    if (rest > 0) m.middleRows(row, rest) = m.bottomRows(rest).eval();
    // conservativeResize keeps the values already moved into place.
    m.conservativeResize(m.rows() - 1, Eigen::NoChange);
}

void _math_remove_column(Mat &m, Index col) {
    if (col < 0 || col >= m.cols()) return;
    const Index rest = m.cols() - col - 1;
    if (rest > 0) m.middleCols(col, rest) = m.rightCols(rest).eval();
    m.conservativeResize(Eigen::NoChange, m.cols() - 1);
}

namespace {
// Rows past the end of drop are kept. Each row moves only to a lower or equal position, so no
// unread row is overwritten.
template <class M>
void remove_rows(M &m, const std::vector<uint8_t> &drop) {
    const Index rows = m.rows();
    Index keep = 0;
    for (Index r = 0; r < rows; r++) {
        if (static_cast<size_t>(r) < drop.size() && drop[static_cast<size_t>(r)]) continue;
        if (keep != r) m.row(keep) = m.row(r);
        keep++;
    }
    if (keep != rows) m.conservativeResize(keep, Eigen::NoChange);
}
} // namespace

void _math_remove_rows(Mat &m, const std::vector<uint8_t> &drop) { remove_rows(m, drop); }
void _math_remove_rows(Vec &v, const std::vector<uint8_t> &drop) { remove_rows(v, drop); }

// Example: n = 10 gives 1 for frac 0.15 (1.5 truncated), 2 for frac 0.25 and 10 for frac 2. The
// negated test also maps NaN and n = 0 to 1.
int _math_outlier_count(int n, float frac) {
    const float prod = static_cast<float>(n) * frac;
    if (!(prod >= 1.0f)) return 1;
    if (prod >= static_cast<float>(n)) return n < 1 ? 1 : n;
    return static_cast<int>(prod);
}

// Works on a copy, so that d keeps sample order; outlier_fit indexes d by row.
double _math_outlier_threshold(const Vec &d, Index m) {
    std::vector<double> s(d.data(), d.data() + d.size());
    // With m = 0 the position would be one past the end; it is clamped to the last element, the
    // largest distance.
    Index pos = d.size() - m;
    if (pos < 0) pos = 0;
    if (pos >= d.size()) pos = d.size() - 1;
    // Ordering NaN above every number puts NaN distances at or above the threshold, so they are
    // removed first among ties.
    const auto nan_last = [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    };
    // nth_element places only the element at pos correctly, which is all the threshold needs.
    std::nth_element(s.begin(), s.begin() + pos, s.end(), nan_last);
    return s[static_cast<size_t>(pos)];
}

// Affects every later fit in the process until it is cleared.
void _math_test_fail_alloc(bool on) { g_fail_alloc.store(on, std::memory_order_relaxed); }

namespace {

// The checks both straight-line fits start with: false when there is nothing
// to fit (no samples: NaN results; no output or input: results untouched).
template <class T>
bool lsr_args_ok(const T *x, const T *y, int n, float *slope, float *intercept, float *r2) {
    // Missing outputs leave everything untouched; n < 1 writes NaN before the input pointers are
    // checked.
    if (!slope || !intercept) return false;
    if (n < 1) {
        *slope = *intercept = kNaNf;
        if (r2) *r2 = kNaNf;
        return false;
    }
    if (!x || !y) return false;
    return true;
}

} // namespace

} // namespace zq

using zq::Index;

extern "C" {

// __func__ gives run_guarded the exported name for its log messages.
ZELOX_API void zq_math_multiple_linear_fit_f32(const float *x, const float *y, const float *w, int n, float *coef,
                                               int k, float *r2) {
    zq::multiple_linear_fit(__func__, x, y, w, n, coef, k, r2);
}

ZELOX_API void zq_math_multiple_linear_fit_u16(const uint16_t *x, const uint16_t *y, const float *w, int n, float *coef,
                                               int k, float *r2) {
    zq::multiple_linear_fit(__func__, x, y, w, n, coef, k, r2);
}

// Fits y = sum coef[i] * x^i for i = 0 .. k - 1, so k = 1 is a constant fit. Row j is 1, x_j,
// x_j^2, ..., for example 1, 3, 9 for x_j = 3 and k = 3.
ZELOX_API void zq_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w, int n, float *coef,
                                          int k, float *r2) {
    if (!y || !coef || !x || k < 1 || n < 0) return;
    const bool ok = zq::run_guarded(__func__, [&] {
        zq::alloc_hook();
        const Index rows = n;
        zq::Mat A(rows, k);
        zq::Vec yv(rows);
        for (Index j = 0; j < rows; j++) {
            const double xj = x[j];
            for (Index i = 0; i < k; i++)
                A(j, i) = static_cast<double>(static_cast<float>(std::pow(xj, static_cast<double>(i))));
            yv[j] = y[j];
        }
        zq::Vec wv;
        if (w) wv = zq::weights(w, rows);
        const zq::Vec *wp = w ? &wv : nullptr;
        const zq::Vec b = zq::solve_normal(A, yv, wp);
        const double rr = r2 ? zq::r_squared(A, yv, wp, b) : 0.0;
        for (int i = 0; i < k; i++) coef[i] = static_cast<float>(b[i]);
        if (r2) *r2 = static_cast<float>(rr);
    });
    if (!ok) zq::write_nan(coef, k, r2);
}

ZELOX_API void zq_math_multiple_linear_fit_outlier_remove_f32(const float *x, const float *y, const float *w, int n,
                                                              float *coef, int k, float *r2, int32_t *idx, int32_t *cnt,
                                                              float frac, int iterations, float r2_min) {
    // Parameter errors are printed to stdout and leave every output untouched. When idx and cnt
    // are both given, *cnt is the capacity of idx.
    if (k < 1 || n < 2 || !coef || !y || !x || (idx && cnt && *cnt < 0)) {
        fputs(" zq_math_multiple_linear_fit_outlier_remove_f32 parameter error\n", stdout);
        return;
    }
    zq::OutlierResult res;
    const bool ok = zq::run_guarded(__func__, [&] { zq::outlier_fit(x, y, w, n, k, frac, iterations, r2_min, res); });
    if (!ok) {
        zq::write_nan(coef, k, r2);
        // After a failure no indices are reported.
        if (cnt) *cnt = 0;
        return;
    }
    for (int i = 0; i < k; i++) coef[i] = static_cast<float>(res.b[i]);
    // The R^2 of the fit that coef comes from.
    if (r2) *r2 = static_cast<float>(res.prev);
    // *cnt becomes the full number of reported samples even when only the first *cnt fitted in
    // idx, so a result larger than the capacity shows truncation. An idx given without cnt is
    // never written.
    if (cnt) {
        const size_t c = res.reported.size();
        if (idx) {
            const size_t cap = static_cast<size_t>(*cnt);
            std::copy_n(res.reported.begin(), std::min(c, cap), idx);
        }
        *cnt = static_cast<int32_t>(c);
    }
}

ZELOX_API void zq_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int n, float *slope, float *intercept,
                                      float *r2) {
    if (!zq::lsr_args_ok(x, y, n, slope, intercept, r2)) return;
    // Exact integer sums; the products of the sums need up to 2 * 31 + 48
    // bits, so they are formed in 128 bits and rounded once to float.
    __extension__ typedef __int128 i128;
    // Each term is below 2^32 and n below 2^31, so every sum fits in 64 bits unsigned.
    uint64_t sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int j = 0; j < n; j++) {
        const uint64_t xj = x[j], yj = y[j];
        sx += xj;
        sy += yj;
        sxx += xj * xj;
        sxy += xj * yj;
    }
    const i128 nn = n;
    // d is zero when n = 1 or all x are equal; the float division then gives an infinite or NaN
    // slope.
    const i128 d = nn * static_cast<i128>(sxx) - static_cast<i128>(sx) * static_cast<i128>(sx);
    const i128 sn = nn * static_cast<i128>(sxy) - static_cast<i128>(sx) * static_cast<i128>(sy);
    // Example: x = {0, 1, 2} and y = {1, 3, 5} give d = 6, sn = 12 and in = 6, so the slope is 2
    // and the intercept 1.
    const i128 in = static_cast<i128>(sxx) * static_cast<i128>(sy) - static_cast<i128>(sxy) * static_cast<i128>(sx);
    const float df = static_cast<float>(d);
    const float s = static_cast<float>(sn) / df;
    const float b = static_cast<float>(in) / df;
    *slope = s;
    *intercept = b;
    if (!r2) return;
    // R^2 is accumulated in single precision from the float slope and intercept.
    const float ybar = static_cast<float>(sy) / static_cast<float>(n);
    float ss_res = 0.0f, ss_tot = 0.0f;
    for (int j = 0; j < n; j++) {
        const float yj = y[j];
        const float e = yj - (static_cast<float>(x[j]) * s + b);
        const float t = yj - ybar;
        ss_res += e * e;
        ss_tot += t * t;
    }
    *r2 = 1.0f - ss_res / ss_tot;
}

ZELOX_API void zq_math_linear_LSR_f32(const float *x, const float *y, int n, float *slope, float *intercept,
                                      float *r2) {
    if (!zq::lsr_args_ok(x, y, n, slope, intercept, r2)) return;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (int j = 0; j < n; j++) {
        sx += x[j];
        sy += y[j];
        sxx += x[j] * x[j]; // products in single precision
        sxy += x[j] * y[j];
    }
    const double nn = n;
    const double d = nn * sxx - sx * sx;
    // Same closed form as the u16 version, with d computed in double precision.
    const float s = static_cast<float>((nn * sxy - sx * sy) / d);
    const float b = static_cast<float>((sxx * sy - sxy * sx) / d);
    *slope = s;
    *intercept = b;
    if (!r2) return;
    const double ybar = sy / nn;
    double ss_res = 0.0, ss_tot = 0.0;
    for (int j = 0; j < n; j++) {
        const double yj = y[j];
        // Residuals use the float-rounded slope and intercept that the caller receives.
        const double e = yj - (static_cast<double>(x[j]) * s + b);
        const double t = yj - ybar;
        ss_res += e * e;
        ss_tot += t * t;
    }
    *r2 = static_cast<float>(1.0 - ss_res / ss_tot);
}

// x is column by column, d columns of n values. dist receives n squared distances of the rows of
// [x | y]. Bad parameters return -22 and failed matrix work -12; dist is written only after all
// the work succeeds.
ZELOX_API int zq_mach_maha_dist_vec2avg_f32(const float *x, const float *y, int n, int d, float *dist) {
    if (!x || !y || !dist || n < 2 || d < 1) {
        ZQ_LOGE("[%s] wrong parameter: x=%p, y=%p, dist=%p, n=%d, d=%d\n", static_cast<const void *>(x),
                static_cast<const void *>(y), static_cast<void *>(dist), n, d);
        return -22;
    }
    const bool ok = zq::run_guarded(__func__, [&] {
        zq::alloc_hook();
        const Index rows = n;
        zq::Mat X(rows, d);
        zq::Mat Y(rows, 1);
        for (Index c = 0; c < d; c++) {
            const float *xc = x + c * rows;
            for (Index j = 0; j < rows; j++) X(j, c) = xc[j];
        }
        for (Index j = 0; j < rows; j++) Y(j, 0) = y[j];
        const zq::Vec dd = zq::_math_maha_dist(X, Y);
        for (Index j = 0; j < rows; j++) dist[j] = static_cast<float>(dd[j]);
    });
    return ok ? 0 : -12;
}

// Sorts a copy of at most 255 values, since n is uint8_t. For even n it returns the upper middle
// value: {1, 2, 3, 4} gives 3. No input gives 0.
ZELOX_API int16_t zq_math_get_median_i16(const int16_t *v, uint8_t n) {
    if (!v || n == 0) return 0;
    int16_t s[255];
    std::copy_n(v, n, s);
    std::nth_element(s, s + n / 2, s + n);
    return s[n / 2];
}

} // extern "C"
