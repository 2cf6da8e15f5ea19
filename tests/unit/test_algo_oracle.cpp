// Internal numerics checked against independent libraries: our results are
// written as JSON and tests/peers/oracle_internal.py compares them with
// NumPy (inverses, determinants, products), SciPy's Rotation (quaternions,
// scalar last) and OpenCV's getOptimalNewCameraMatrix (lens maps).
#include "zq_calib_len_internal.h"
#include "zq_mat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Formats n doubles as a JSON array; %.17g prints enough digits for Python to read back the same
// double, so the peers compare exactly the values computed here, e.g. {1.5, -2} gives "[1.5, -2]".
std::string arr(const double *v, int n) {
    std::string s = "[";
    char buf[40];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%s%.17g", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "]";
}

// Runs the oracle on `json`; skips when Python or a module is missing.
void run_oracle(const std::string &json, const char *name) {
    // The process id keeps two builds' test runs from sharing the file.
    const std::string path = testing::TempDir() + "zq_oracle_" + name + "_" + std::to_string(getpid()) + ".json";
    // ASSERT_NE inside a void helper only returns from this helper, so after a failed open the
    // test records the failure and run_oracle goes no further.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(json.c_str(), f);
    fclose(f);
    // ZELOX_TEST_PY3 and ZELOX_TEST_SRC_DIR are macros the build must define: the Python
    // interpreter and the source tree that holds the oracle script, which receives the JSON path
    // as its only argument.
    const std::string cmd = std::string(ZELOX_TEST_PY3) + " " + ZELOX_TEST_SRC_DIR +
                            "/tests/peers/oracle_internal.py " + path;
    // std::system returns -1 only when no child process could be started; any other value is a
    // wait status decoded below.
    const int rc = std::system(cmd.c_str());
    ASSERT_NE(rc, -1);
    // A script that exits normally gives its exit code; a run ended by a signal maps to -1, which
    // the EXPECT below reports as a mismatch.
    const int st = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    // 127 is the shell's code for a command it cannot find; both it and 77 count as a missing
    // interpreter or module and skip the test instead of failing it.
    if (st == 77 || st == 127) GTEST_SKIP() << "oracle modules not available";
    EXPECT_EQ(st, 0) << "oracle reported mismatches (see output)";
    // GTEST_SKIP returns from the function, so the JSON file is removed only after a run that
    // reached the comparison.
    remove(path.c_str());
}

} // namespace

// The fixed seed 2024 makes all 40 trials, and so the JSON, the same on every run; entries are
// drawn uniformly from [-3, 3).
TEST(PeerOracle, MatricesAgainstNumpyAndScipy) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> d(-3, 3);
    std::string inv33, inv44, mul44, quat;
    for (int t = 0; t < 40; t++) {
        double m[16], a[16], b[16];
        for (double &x : m) x = d(rng);
        for (double &x : a) x = d(rng);
        for (double &x : b) x = d(rng);
        double m33[9], r33[9];
        // The 3 x 3 case takes the first nine random entries of the 4 x 4 matrix.
        for (int i = 0; i < 9; i++) m33[i] = m[i];
        // In column-major order this is a diagonal matrix whose third column is (157.2, 122.1, 1).
        if (t == 0) { // a camera-like matrix, column-major
            const double k[9] = {210.7, 0, 0, 0, 204.8, 0, 157.2, 122.1, 1};
            for (int i = 0; i < 9; i++) m33[i] = k[i];
        }
        // A null return means the inversion failed; the random matrices are expected to be
        // invertible, and ASSERT ends the test otherwise.
        ASSERT_NE(zq_mat33_invert(m33, r33), nullptr);
        // Each inv33 entry is [matrix, inverse]; the separator is added before every entry but the
        // first, which keeps the array valid JSON.
        inv33 += std::string(inv33.empty() ? "" : ", ") + "[" + arr(m33, 9) + ", " + arr(r33, 9) + "]";
        double r44[16];
        ASSERT_NE(zq_mat44_invert(m, r44), nullptr);
        char det[40];
        snprintf(det, sizeof(det), "%.17g", zq_mat44_determinant(m));
        // Each inv44 entry is [matrix, inverse, determinant], with the determinant printed at the
        // same precision as arr.
        inv44 += std::string(inv44.empty() ? "" : ", ") + "[" + arr(m, 16) + ", " + arr(r44, 16) + ", " + det + "]";
        double p[16];
        zq_mat44_multiply(a, b, p);
        mul44 += std::string(mul44.empty() ? "" : ", ") + "[" + arr(a, 16) + ", " + arr(b, 16) + ", " + arr(p, 16) +
                 "]";
        double q[4] = {d(rng), d(rng), d(rng), d(rng)};
        // With the first three components zeroed only q[3] remains, so normalising leaves a unit
        // scalar part: the identity rotation.
        if (t == 1) q[0] = q[1] = q[2] = 0; // identity rotation
        zq_quat_normalize(q, nullptr);
        double v[3] = {d(rng), d(rng), d(rng)}, rv[3], q33[9];
        zq_quat_rotate_vec3(q, v, rv);
        zq_quat_to_mat33(q, q33);
        // Each quat entry is [unit quaternion, vector, rotated vector, rotation matrix], so the
        // oracle can check the rotation and the matrix against each other and against SciPy.
        quat += std::string(quat.empty() ? "" : ", ") + "[" + arr(q, 4) + ", " + arr(v, 3) + ", " + arr(rv, 3) + ", " +
                arr(q33, 9) + "]";
    }
    run_oracle("{\"inv33\": [" + inv33 + "], \"inv44\": [" + inv44 + "], \"mul44\": [" + mul44 + "], \"quat\": [" +
                   quat + "]}",
               "mat");
}

TEST(PeerOracle, NewCameraMatrixAgainstOpenCV) {
    struct L {
        double fx, fy, cx, cy;
        std::vector<double> d;
        uint32_t w, h;
    } lenses[] = {
        {210.783, 204.817, 157.262, 122.083, {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954}, 320, 240},
        {1378.12, 1377.11, 335.591, 256.24, {0.079031, 3.44739, -0.000478177, -0.00588696, -33.6074}, 640, 480},
        {200, 200, 160, 120, {}, 320, 240},
        {520.5, 518.2, 318.9, 241.7, {0.12, -0.25, 0.001, -0.002, 0.08, 0.05, -0.03, 0.02}, 640, 480},
        {300, 310, 170, 110, {-0.3, 0.09, 0.0005, -0.0007, -0.01, -0.02, 0.01, 0.004}, 320, 240},
    };
    std::string cams;
    for (const auto &l : lenses) {
        // Value-initialising p zeroes every field, so the coefficients a lens does not set stay
        // zero.
        zq_calib_len_param_t p{};
        p.fx = l.fx;
        p.fy = l.fy;
        p.cx = l.cx;
        p.cy = l.cy;
        // The lenses carry 0, 5 or 8 coefficients, so dcoef must hold at least eight; n_dcoef
        // records how many are in use.
        for (size_t i = 0; i < l.d.size(); i++) p.dcoef[i] = l.d[i];
        p.n_dcoef = static_cast<int32_t>(l.d.size());
        p.width = l.w;
        p.height = l.h;
        double kp[9];
        // The new camera matrix comes back as nine values; a false return ends the test.
        ASSERT_TRUE(zq_calib_len_new_camera(&p, kp));
        const double K[4] = {l.fx, l.fy, l.cx, l.cy};
        // For the lens with no coefficients, l.d.data() may be null but arr reads no element when
        // n is 0 and writes "[]".
        cams += std::string(cams.empty() ? "" : ", ") + "{\"K\": " + arr(K, 4) +
                ", \"D\": " + arr(l.d.data(), static_cast<int>(l.d.size())) + ", \"w\": " + std::to_string(l.w) +
                ", \"h\": " + std::to_string(l.h) + ", \"kp\": " + arr(kp, 9) + "}";
    }
    run_oracle("{\"camera\": [" + cams + "]}", "camera");
}
