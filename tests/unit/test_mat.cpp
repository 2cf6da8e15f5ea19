// Vector, matrix and quaternion routines: documented cases, aliasing of
// destinations with operands, bounded printers. The comparison with NumPy
// and SciPy is in test_algo_oracle.cpp.
#include "zq_mat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares element by element and reports the failing index. A tolerance of 0 demands exact
// equality.
void expect_near(const double *a, const double *b, int n, double tol = 1e-12) {
    for (int i = 0; i < n; i++) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// n doubles uniform in [-2, 2) drawn from the caller's generator, so a fixed seed repeats the same
// data.
std::vector<double> rnd(std::mt19937 &rng, int n) {
    std::uniform_real_distribution<double> d(-2, 2);
    std::vector<double> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

} // namespace

TEST(Mat, DocumentedCases) {
    // A null destination makes the routine allocate the result, which is released with free.
    double *id = zq_mat33_identity(nullptr);
    ASSERT_NE(id, nullptr);
    const double eye3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    expect_near(id, eye3, 9, 0);
    free(id);

    double d[9] = {2, 0, 0, 0, 4, 0, 0, 0, 8};
    // With a null destination the inverse is written in place and the input pointer is returned.
    // The diagonal 2, 4, 8 inverts exactly to 0.5, 0.25, 0.125.
    ASSERT_EQ(zq_mat33_invert(d, nullptr), d);
    const double di[9] = {0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125};
    expect_near(d, di, 9, 0);

    // An all-zero row: reported as singular, destination unchanged.
    double s[9] = {1, 0, 3, 2, 0, 5, 4, 0, 6};
    double dst[9];
    for (double &x : dst) x = 42;
    // On failure nullptr is returned and the prefilled 42s show nothing was written, both into a
    // separate destination and in place (the source compared with its copy).
    EXPECT_EQ(zq_mat33_invert(s, dst), nullptr);
    for (double x : dst) EXPECT_EQ(x, 42);
    double s_copy[9];
    memcpy(s_copy, s, sizeof(s));
    EXPECT_EQ(zq_mat33_invert(s, nullptr), nullptr);
    EXPECT_EQ(0, memcmp(s, s_copy, sizeof(s)));
    double m44s[16] = {};
    EXPECT_EQ(zq_mat44_invert_to_mat33(m44s, nullptr), nullptr);

    // Row-wise camera matrix.
    const double fx = 210.5, fy = 204.25, cx = 157.5, cy = 122.0;
    // Upper-triangular intrinsics invert in closed form, for example the top-right entry is -cx/fx
    // = -157.5/210.5.
    double k[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
    ASSERT_EQ(zq_mat33_invert(k, nullptr), k);
    const double ki[9] = {1 / fx, 0, -cx / fx, 0, 1 / fy, -cy / fy, 0, 0, 1};
    expect_near(k, ki, 9);

    // Rotation about a zero axis: NULL, nothing written; a non-unit axis is normalised.
    double m[16], m0[16], out[16];
    // Column-major layout: element 12 is the x translation, so the rotations are checked on a
    // non-trivial matrix.
    zq_mat44_identity(m);
    m[12] = 3;
    memcpy(m0, m, sizeof(m));
    for (double &x : out) x = 7;
    const double zero_axis[3] = {0, 0, 0}, z2[3] = {0, 0, 2};
    EXPECT_EQ(zq_mat44_rotate(m, 0.7, zero_axis, out), nullptr);
    EXPECT_EQ(0, memcmp(m, m0, sizeof(m)));
    for (double x : out) EXPECT_EQ(x, 7);
    double rz[16];
    // The axis {0, 0, 2} is normalised to unit z, so the result matches rotate_z to 1e-15.
    ASSERT_EQ(zq_mat44_rotate(m, 0.7, z2, out), out);
    zq_mat44_rotate_z(m, 0.7, rz);
    expect_near(out, rz, 16, 1e-15);
    // rotate_x / rotate_y against the general rotation.
    const double ax[3] = {1, 0, 0}, ay[3] = {0, 1, 0};
    zq_mat44_rotate(m, -1.1, ax, out);
    zq_mat44_rotate_x(m, -1.1, rz);
    expect_near(out, rz, 16, 1e-15);
    zq_mat44_rotate(m, 2.3, ay, out);
    zq_mat44_rotate_y(m, 2.3, rz);
    expect_near(out, rz, 16, 1e-15);

    // A zero vector stays zero rather than turning into NaN; a NaN sum would fail the equality.
    double v0[3] = {0, 0, 0}, v1[3] = {0, 0, 1};
    zq_vec3_normalize(v0, nullptr);
    EXPECT_EQ(v0[0] + v0[1] + v0[2], 0);
    zq_vec3_normalize(v1, nullptr);
    EXPECT_EQ(v1[2], 1.0);

    // Slerp between identical quaternions returns the input bit for bit, even at t = 0.3.
    double qa[4] = {0.5, 0.5, 0.5, 0.5}, qb[4] = {0.5, 0.5, 0.5, 0.5}, qr[4];
    ASSERT_EQ(zq_quat_slerp(qa, qb, 0.3, qr), qr);
    EXPECT_EQ(0, memcmp(qr, qa, sizeof(qa)));

    const double e[3] = {1, 2, 3};
    double la[16], i44[16];
    // Eye equal to centre gives exactly the identity.
    zq_mat44_look_at(e, e, v1, la);
    zq_mat44_identity(i44);
    EXPECT_EQ(0, memcmp(la, i44, sizeof(la)));

    // look_at maps the eye to the origin and the centre onto -z.
    const double centre[3] = {4, -2, 7}, up[3] = {0, 1, 0};
    zq_mat44_look_at(e, centre, up, la);
    double pe[3] = {1, 2, 3}, pc[3] = {4, -2, 7};
    zq_mat44_transform_vec3(la, pe, nullptr);
    zq_mat44_transform_vec3(la, pc, nullptr);
    expect_near(pe, zero_axis, 3, 1e-12);
    EXPECT_NEAR(pc[0], 0, 1e-12);
    EXPECT_NEAR(pc[1], 0, 1e-12);
    // Centre minus eye is (3, -4, 4), so the centre lands at distance sqrt(41) on -z.
    EXPECT_NEAR(pc[2], -std::sqrt(9.0 + 16.0 + 16.0), 1e-12);

    // Unproject inverts the projection of a point.
    double view[16], proj[16], pv[16];
    zq_mat44_look_at(e, centre, up, view);
    zq_mat44_perspective(60, 4.0 / 3.0, 0.1, 100, proj);
    const double vp[4] = {0, 0, 640, 480};
    double p[4] = {3, -1, 5, 1};
    zq_mat44_multiply(proj, view, pv);
    zq_mat44_transform_vec4(pv, p, nullptr);
    // Window coordinates come from the perspective divide: x and y are mapped from [-1, 1] onto
    // the 640x480 viewport, and depth onto [0, 1].
    double win[3] = {(p[0] / p[3] + 1) / 2 * 640, (p[1] / p[3] + 1) / 2 * 480, (p[2] / p[3] + 1) / 2};
    ASSERT_EQ(zq_vec3_unproject(win, view, proj, vp, nullptr), win);
    const double want[3] = {3, -1, 5};
    expect_near(win, want, 3, 1e-9);
    // An all-zero view matrix cannot be inverted, so unproject returns nullptr and leaves w2
    // unchanged.
    double sing[16] = {};
    double w2[3] = {1, 2, 3}, w2c[3] = {1, 2, 3};
    EXPECT_EQ(zq_vec3_unproject(w2, sing, proj, vp, nullptr), nullptr);
    EXPECT_EQ(0, memcmp(w2, w2c, sizeof(w2)));
}

// Printers return the length the full text would have, like snprintf. Each "%f" field is 8
// characters, so vec3 gives 3×8 + 2×2 separators + 2 brackets = 30, and quat gives 4×8 + 3×2 + 2 =
// 40. A smaller buffer holds size-1 characters plus the NUL.
TEST(Mat, PrintersAreBounded) {
    const double v[3] = {1, 2, 3};
    char buf[64];
    EXPECT_EQ(zq_vec3_str(v, buf, sizeof(buf)), 30);
    EXPECT_STREQ(buf, "[1.000000, 2.000000, 3.000000]");
    char small[8];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(zq_vec3_str(v, small, sizeof(small)), 30); // would-be length
    EXPECT_STREQ(small, "[1.0000");
    double m16[16];
    zq_mat44_identity(m16);
    char big[512];
    const int n = zq_mat44_str(m16, big, sizeof(big));
    EXPECT_EQ(n, static_cast<int>(strlen(big)));
    EXPECT_EQ(std::string(big).substr(0, 21), "[1.000000, 0.000000, ");
    double q[4] = {0, 0, 0, 1};
    EXPECT_EQ(zq_quat_str(q, big, sizeof(big)), 40);
    double m9[9];
    zq_mat33_identity(m9);
    // The 3x3 text would be 90 characters, but a 20-byte buffer keeps 19.
    EXPECT_EQ(zq_mat33_str(m9, big, 20), 9 * 8 + 8 * 2 + 2);
    EXPECT_EQ(strlen(big), 19u);
}

// Every two-operand routine gives the same result into a separate
// destination, into the first operand (NULL or dst == a) and into the
// second operand (dst == b).
TEST(Mat, DestinationsMayAliasOperands) {
    // Fixed seed so every run uses the same operands.
    std::mt19937 rng(5);
    using bin = std::function<double *(double *, const double *, double *)>;
    // na and nb are the operand lengths, nr the result length. f adapts each routine to the order
    // (a, b, dst).
    struct Op {
        const char *name;
        int na, nb, nr;
        bin f;
    } ops[] = {
        {"mat33_multiply", 9, 9, 9, zq_mat33_multiply},
        {"mat44_multiply", 16, 16, 16, zq_mat44_multiply},
        {"quat_multiply", 4, 4, 4, zq_quat_multiply},
        {"vec3_add", 3, 3, 3, zq_vec3_add},
        {"vec3_subtract", 3, 3, 3, zq_vec3_subtract},
        {"vec3_multiply", 3, 3, 3, zq_vec3_multiply},
        {"vec3_cross", 3, 3, 3, zq_vec3_cross},
        {"vec3_direction", 3, 3, 3, zq_vec3_direction},
        {"vec3_lerp", 3, 3, 3, [](double *a, const double *b, double *d) { return zq_vec3_lerp(a, b, 0.3, d); }},
        {"quat_slerp", 4, 4, 4, [](double *a, const double *b, double *d) { return zq_quat_slerp(a, b, 0.3, d); }},
        {"mat44_translate", 16, 3, 16, zq_mat44_translate},
        {"mat44_scale", 16, 3, 16, zq_mat44_scale},
        {"mat44_rotate", 16, 3, 16,
         [](double *a, const double *b, double *d) { return zq_mat44_rotate(a, 0.4, b, d); }},
        // routines that work "in place on v": the first operand here is v
        {"mat44_transform_vec3", 3, 16, 3,
         [](double *v, const double *m, double *d) { return zq_mat44_transform_vec3(m, v, d); }},
        {"mat44_transform_vec4", 4, 16, 4,
         [](double *v, const double *m, double *d) { return zq_mat44_transform_vec4(m, v, d); }},
        {"quat_rotate_vec3", 3, 4, 3,
         [](double *v, const double *q, double *d) { return zq_quat_rotate_vec3(q, v, d); }},
    };
    for (const auto &op : ops) {
        SCOPED_TRACE(op.name);
        // 16 values are drawn for every operand, enough for any routine in the table.
        auto a = rnd(rng, 16), b = rnd(rng, 16);
        // Slerp is only meaningful on unit quaternions, so the first four values of each operand
        // are normalised.
        if (std::string(op.name) == "quat_slerp") {
            double la = zq_quat_length(a.data()), lb = zq_quat_length(b.data());
            for (int i = 0; i < 4; i++) a[i] /= la, b[i] /= lb;
        }
        // The reference result goes into a separate buffer, and a1 shows the operand was not
        // modified.
        std::vector<double> want(16, 0), a1 = a;
        ASSERT_EQ(op.f(a1.data(), b.data(), want.data()), want.data());
        EXPECT_EQ(a1, a); // operands untouched with a separate destination
        std::vector<double> x = a;
        ASSERT_EQ(op.f(x.data(), b.data(), nullptr), x.data());
        // A tolerance of 0 means the aliased results must be bit-identical to the
        // separate-destination result.
        expect_near(x.data(), want.data(), op.nr, 0);
        x = a;
        ASSERT_EQ(op.f(x.data(), b.data(), x.data()), x.data());
        expect_near(x.data(), want.data(), op.nr, 0);
        // dst == b needs b to be as long as the result. Translate, scale, rotate and the
        // transforms fail that test and are skipped.
        if (op.nb == op.nr) {
            std::vector<double> y = b;
            ASSERT_EQ(op.f(a.data(), y.data(), y.data()), y.data());
            expect_near(y.data(), want.data(), op.nr, 0);
        }
    }
    // One-operand routines.
    using un = std::function<double *(double *, double *)>;
    struct U {
        const char *name;
        int n;
        un f;
    } uops[] = {
        {"mat33_transpose", 9, zq_mat33_transpose},
        {"mat44_transpose", 16, zq_mat44_transpose},
        {"mat33_invert", 9, zq_mat33_invert},
        {"mat44_invert", 16, zq_mat44_invert},
        {"quat_inverse", 4, zq_quat_inverse},
        {"quat_conjugate", 4, zq_quat_conjugate},
        {"quat_normalize", 4, zq_quat_normalize},
        {"quat_fill_w", 4, zq_quat_fill_w},
        {"vec3_negate", 3, zq_vec3_negate},
        {"vec3_normalize", 3, zq_vec3_normalize},
        {"vec3_scale", 3, [](double *v, double *d) { return zq_vec3_scale(v, -1.5, d); }},
        {"mat44_rotate_x", 16, [](double *v, double *d) { return zq_mat44_rotate_x(v, 0.3, d); }},
        {"mat44_rotate_y", 16, [](double *v, double *d) { return zq_mat44_rotate_y(v, 0.3, d); }},
        {"mat44_rotate_z", 16, [](double *v, double *d) { return zq_mat44_rotate_z(v, 0.3, d); }},
    };
    // Each one-operand routine is checked into a separate buffer, with a null destination, and in
    // place, all against the same result.
    for (const auto &op : uops) {
        SCOPED_TRACE(op.name);
        auto a = rnd(rng, 16);
        std::vector<double> want(16), x = a;
        ASSERT_EQ(op.f(x.data(), want.data()), want.data());
        EXPECT_EQ(x, a);
        ASSERT_EQ(op.f(x.data(), nullptr), x.data());
        expect_near(x.data(), want.data(), op.n, 0);
        x = a;
        ASSERT_EQ(op.f(x.data(), x.data()), x.data());
        expect_near(x.data(), want.data(), op.n, 0);
    }
}

TEST(Mat, BuildRoutinesAndConversions) {
    std::mt19937 rng(9);
    auto m = rnd(rng, 16);
    double r[16], r33[9], back[16];
    // Element 4*c + k is row k of column c, so the 3x3 block round-trips exactly. The rebuilt
    // matrix has a zero translation and a 1 in the corner.
    zq_mat44_to_mat33(m.data(), r33);
    zq_mat33_to_mat44(r33, back);
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(back[4 * c + k], m[4 * c + k]);
    EXPECT_EQ(back[15], 1.0);
    EXPECT_EQ(back[12], 0.0);
    // The rotation part keeps the first 12 elements and zeroes the translation.
    zq_mat44_rotation_part(m.data(), r);
    EXPECT_EQ(0, memcmp(r, m.data(), 12 * sizeof(double)));
    EXPECT_EQ(r[14], 0.0);

    // Inverse of the 3x3 block, also with a NULL destination (allocated).
    double *inv = zq_mat44_invert_to_mat33(m.data(), nullptr);
    ASSERT_NE(inv, nullptr);
    double prod[9];
    zq_mat33_multiply(r33, inv, prod);
    const double eye3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    expect_near(prod, eye3, 9, 1e-12);
    free(inv);

    // Quaternion to mat44 equals quaternion to mat33 in the upper block;
    // from_quat_vec3 adds the translation.
    double q[4] = {0.1, -0.7, 0.3, 0.5};
    // Normalised first so both conversions see a unit quaternion.
    zq_quat_normalize(q, nullptr);
    double q44[16], q33[9], qt[16];
    const double t[3] = {1, 2, 3};
    zq_quat_to_mat44(q, q44);
    zq_quat_to_mat33(q, q33);
    zq_mat44_from_quat_vec3(q, t, qt);
    double blk[9];
    zq_mat44_to_mat33(q44, blk);
    expect_near(blk, q33, 9, 0);
    // from_quat_vec3 stores t in elements 12–14, so element 12 is t[0] = 1 and element 14 is t[2]
    // = 3.
    EXPECT_EQ(qt[12], 1.0);
    EXPECT_EQ(qt[14], 3.0);
    EXPECT_EQ(q44[15], 1.0);

    double *p = zq_quat_new(q);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, memcmp(p, q, sizeof(q)));
    free(p);
    // A null source gives a zero vector.
    p = zq_vec3_new(nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0] + p[1] + p[2], 0.0);
    free(p);

    double o[16];
    // For the [-1, 1] cube, 2/(r-l) = 1 and -2/(f-n) = -1. The frustum with n=1 and f=3 gives -1
    // at element 11 and -2fn/(f-n) = -3 at element 14.
    zq_mat44_ortho(-1, 1, -1, 1, -1, 1, o);
    EXPECT_EQ(o[0], 1.0);
    EXPECT_EQ(o[10], -1.0);
    zq_mat44_frustum(-1, 1, -1, 1, 1, 3, o);
    EXPECT_EQ(o[11], -1.0);
    EXPECT_EQ(o[14], -3.0);
    // w is recomputed from x, y, z and the old 9 is ignored: sqrt(1 - 0.36) = 0.8, stored with a
    // negative sign.
    double fw[4] = {0.6, 0.0, 0.0, 9};
    zq_quat_fill_w(fw, nullptr);
    EXPECT_DOUBLE_EQ(fw[3], -0.8);
    EXPECT_DOUBLE_EQ(zq_vec3_distance(t, t), 0.0);
    EXPECT_EQ(zq_mat33_invert(nullptr, nullptr), nullptr);
}
