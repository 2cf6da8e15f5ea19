// Double-precision vector, matrix and quaternion routines (see zq_mat.h).
// Every in-place routine computes into a local result first, so a
// destination may alias any operand.
#include "zq_mat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// calloc zero-fills the block, so new storage with no source holds all zeros; NULL when the
// allocation fails.
double *alloc_n(size_t n) { return static_cast<double *>(calloc(n, sizeof(double))); }

// Allocates n zeroed doubles and copies src over them only when both the allocation and src are
// non-NULL, so a NULL src yields a zero-filled block.
double *new_n(const double *src, size_t n) {
    double *d = alloc_n(n);
    if (d && src) memcpy(d, src, n * sizeof(double));
    return d;
}

// Uses memmove, so src and dst may overlap; a NULL on either side returns dst untouched (NULL when
// dst is NULL).
double *copy_n(const double *src, double *dst, size_t n) {
    if (!src || !dst) return dst;
    memmove(dst, src, n * sizeof(double));
    return dst;
}

// Writes a finished result r to dst, or to first when dst is NULL.
double *put_n(const double *r, double *first, double *dst, size_t n) {
    // The result r is always a caller's local array, so it never overlaps out even when dst
    // aliases an operand.
    double *out = dst ? dst : first;
    memcpy(out, r, n * sizeof(double));
    return out;
}

// Destination of a build routine: allocated when NULL.
double *build_dst(double *dst, size_t n) { return dst ? dst : alloc_n(n); }

// A NULL buf is accepted only with size 0, which snprintf treats as a length query. Only the
// lengths 3, 4, 9 and 16 have formats; any other n gives -1.
int print_n(const double *v, size_t n, char *buf, size_t size) {
    if (!v || (!buf && size)) return -1;
    switch (n) {
    case 3: return snprintf(buf, size, "[%f, %f, %f]", v[0], v[1], v[2]);
    case 4: return snprintf(buf, size, "[%f, %f, %f, %f]", v[0], v[1], v[2], v[3]);
    case 9:
        return snprintf(buf, size, "[%f, %f, %f, %f, %f, %f, %f, %f, %f]", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                        v[7], v[8]);
    case 16:
        return snprintf(buf, size, "[%f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f]", v[0], v[1], v[2],
                        v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
    default: return -1;
    }
}

// The 12 two-by-two minors of column pairs (0, 1) and (2, 3) and the
// determinant formed from them.
struct minors44 {
    // b[0..5] pair rows 0-3 of columns 0 and 1; b[6..11] pair the same rows of columns 2 and 3.
    // Each is a two-by-two determinant of rows (r, s) with r < s.
    double b[12];
    // Laplace expansion over the complementary minors. For the identity, b[0] = b[11] = 1 and
    // every other b term is 0, so det = 1 * 1 = 1.
    double det;
};

// The aXY names hold a[4X + Y], so X is the column and Y the row; the result feeds both the
// determinant and the inverse.
minors44 minors(const double *a) {
    minors44 r;
    const double a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3];
    const double a10 = a[4], a11 = a[5], a12 = a[6], a13 = a[7];
    const double a20 = a[8], a21 = a[9], a22 = a[10], a23 = a[11];
    const double a30 = a[12], a31 = a[13], a32 = a[14], a33 = a[15];
    r.b[0] = a00 * a11 - a01 * a10;
    r.b[1] = a00 * a12 - a02 * a10;
    r.b[2] = a00 * a13 - a03 * a10;
    r.b[3] = a01 * a12 - a02 * a11;
    r.b[4] = a01 * a13 - a03 * a11;
    r.b[5] = a02 * a13 - a03 * a12;
    r.b[6] = a20 * a31 - a21 * a30;
    r.b[7] = a20 * a32 - a22 * a30;
    r.b[8] = a20 * a33 - a23 * a30;
    r.b[9] = a21 * a32 - a22 * a31;
    r.b[10] = a21 * a33 - a23 * a31;
    r.b[11] = a22 * a33 - a23 * a32;
    r.det = r.b[0] * r.b[11] - r.b[1] * r.b[10] + r.b[2] * r.b[9] + r.b[3] * r.b[8] - r.b[4] * r.b[7] + r.b[5] * r.b[6];
    return r;
}

// Rotation block of a unit quaternion in mat44 storage (elements 0-2, 4-6, 8-10).
void quat_block(const double *q, double *d) {
    // Only the nine block elements are written; callers zero the buffer first so elements 3, 7, 11
    // and the translation are defined. For (0, 0, 0, 1) every product vanishes and the block is
    // the identity.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double x2 = x + x, y2 = y + y, z2 = z + z;
    d[0] = 1 - (y * y2 + z * z2);
    d[1] = x * y2 + w * z2;
    d[2] = x * z2 - w * y2;
    d[4] = x * y2 - w * z2;
    d[5] = 1 - (x * x2 + z * z2);
    d[6] = y * z2 + w * x2;
    d[8] = x * z2 + w * y2;
    d[9] = y * z2 - w * x2;
    d[10] = 1 - (x * x2 + y * y2);
}

} // namespace

// ---- 3x3 --------------------------------------------------------------------

double *zq_mat33_new(const double *src) { return new_n(src, 9); }
double *zq_mat33_copy(const double *src, double *dst) { return copy_n(src, dst, 9); }

double *zq_mat33_identity(double *dst) {
    dst = build_dst(dst, 9);
    if (!dst) return nullptr;
    memset(dst, 0, 9 * sizeof(double));
    dst[0] = dst[4] = dst[8] = 1.0;
    return dst;
}

// Reads all of m into r before put_n writes, so transposing in place (dst NULL or dst == m) sees
// no half-written columns.
double *zq_mat33_transpose(double *m, double *dst) {
    if (!m) return nullptr;
    double r[9];
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++) r[3 * c + k] = m[3 * k + c];
    return put_n(r, m, dst, 9);
}

// The 3x3 columns become the first three columns of a 4x4 whose last row and column are (0, 0, 0,
// 1).
double *zq_mat33_to_mat44(const double *m, double *dst) {
    if (!m) return nullptr;
    double r[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

double *zq_mat33_invert(double *m, double *dst) {
    if (!m) return nullptr;
    // Embeds m in a 4x4 so the 3x3 inverse shares one routine. dst falls back to m, never NULL, so
    // no allocation happens here and a singular m leaves the destination unchanged.
    double tmp[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
    return zq_mat44_invert_to_mat33(tmp, dst ? dst : m);
}

// Entry (k, c) of a * b is row k of a (a[k], a[3 + k], a[6 + k]) dotted with column c of b (b[3c
// .. 3c + 2]).
double *zq_mat33_multiply(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    double r[9];
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++) r[3 * c + k] = a[k] * b[3 * c] + a[3 + k] * b[3 * c + 1] + a[6 + k] * b[3 * c + 2];
    return put_n(r, a, dst, 9);
}

int zq_mat33_str(const double *m, char *buf, size_t size) { return print_n(m, 9, buf, size); }

// ---- 4x4 --------------------------------------------------------------------

double *zq_mat44_new(const double *src) { return new_n(src, 16); }
double *zq_mat44_copy(const double *src, double *dst) { return copy_n(src, dst, 16); }

// A NULL dst is allocated; memset then clears the whole block before the diagonal 0, 5, 10, 15 is
// set.
double *zq_mat44_identity(double *dst) {
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memset(dst, 0, 16 * sizeof(double));
    dst[0] = dst[5] = dst[10] = dst[15] = 1.0;
    return dst;
}

// Reads the whole matrix into r first, so an in-place transpose is exact.
double *zq_mat44_transpose(double *m, double *dst) {
    if (!m) return nullptr;
    double r[16];
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < 4; k++) r[4 * c + k] = m[4 * k + c];
    return put_n(r, m, dst, 16);
}

// A NULL matrix has determinant 0, which callers cannot tell apart from a singular matrix.
double zq_mat44_determinant(const double *m) { return m ? minors(m).det : 0.0; }

double *zq_mat44_invert(double *m, double *dst) {
    if (!m) return nullptr;
    const double *a = m;
    const minors44 mn = minors(a);
    // Only an exact zero is rejected; this return precedes put_n, so nothing is written for a
    // singular matrix.
    if (mn.det == 0.0) return nullptr;
    const double *b = mn.b;
    const double id = 1.0 / mn.det;
    const double a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3];
    const double a10 = a[4], a11 = a[5], a12 = a[6], a13 = a[7];
    const double a20 = a[8], a21 = a[9], a22 = a[10], a23 = a[11];
    const double a30 = a[12], a31 = a[13], a32 = a[14], a33 = a[15];
    double r[16];
    // Each entry is a cofactor built from three products of a matrix element and a complementary
    // minor, scaled by 1 / det. The result is the adjugate transpose written in column-major
    // order.
    r[0] = (a11 * b[11] - a12 * b[10] + a13 * b[9]) * id;
    r[1] = (-a01 * b[11] + a02 * b[10] - a03 * b[9]) * id;
    r[2] = (a31 * b[5] - a32 * b[4] + a33 * b[3]) * id;
    r[3] = (-a21 * b[5] + a22 * b[4] - a23 * b[3]) * id;
    r[4] = (-a10 * b[11] + a12 * b[8] - a13 * b[7]) * id;
    r[5] = (a00 * b[11] - a02 * b[8] + a03 * b[7]) * id;
    r[6] = (-a30 * b[5] + a32 * b[2] - a33 * b[1]) * id;
    r[7] = (a20 * b[5] - a22 * b[2] + a23 * b[1]) * id;
    r[8] = (a10 * b[10] - a11 * b[8] + a13 * b[6]) * id;
    r[9] = (-a00 * b[10] + a01 * b[8] - a03 * b[6]) * id;
    r[10] = (a30 * b[4] - a31 * b[2] + a33 * b[0]) * id;
    r[11] = (-a20 * b[4] + a21 * b[2] - a23 * b[0]) * id;
    r[12] = (-a10 * b[9] + a11 * b[7] - a12 * b[6]) * id;
    r[13] = (a00 * b[9] - a01 * b[7] + a02 * b[6]) * id;
    r[14] = (-a30 * b[3] + a31 * b[1] - a32 * b[0]) * id;
    r[15] = (a20 * b[3] - a21 * b[1] + a22 * b[0]) * id;
    return put_n(r, m, dst, 16);
}

double *zq_mat44_rotation_part(const double *m, double *dst) {
    if (!m) return nullptr;
    double r[16];
    // Copies columns 0-2 whole, including their fourth-row entries 3, 7 and 11, so only the
    // translation column is reset to (0, 0, 0, 1).
    memcpy(r, m, 12 * sizeof(double));
    r[12] = r[13] = r[14] = 0.0;
    r[15] = 1.0;
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

double *zq_mat44_to_mat33(const double *m, double *dst) {
    if (!m) return nullptr;
    // Drops the fourth row and column: elements 3, 7 and 11 and the translation are left out.
    const double r[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    dst = build_dst(dst, 9);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

double *zq_mat44_invert_to_mat33(const double *m, double *dst) {
    if (!m) return nullptr;
    const double a0 = m[0], a1 = m[1], a2 = m[2], a3 = m[4], a4 = m[5], a5 = m[6], a6 = m[8], a7 = m[9], a8 = m[10];
    // b0, b3 and b6 are the cofactors along the first column of the block and are reused in both
    // the determinant and the result.
    const double b0 = a8 * a4 - a5 * a7;
    const double b3 = -a8 * a3 + a5 * a6;
    const double b6 = a7 * a3 - a4 * a6;
    const double det = a0 * b0 + a1 * b3 + a2 * b6;
    // The check precedes build_dst, so a singular block neither writes nor allocates.
    if (det == 0.0) return nullptr;
    const double inv = 1.0 / det;
    const double r[9] = {b0 * inv, (-a8 * a1 + a2 * a7) * inv, (a5 * a1 - a2 * a4) * inv,
                         b3 * inv, (a8 * a0 - a2 * a6) * inv,  (-a5 * a0 + a2 * a3) * inv,
                         b6 * inv, (-a7 * a0 + a1 * a6) * inv, (a4 * a0 - a1 * a3) * inv};
    dst = build_dst(dst, 9);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

// Entry (k, c) of a * b is row k of a dotted with column c of b. Applying the result to a vector
// applies b first, then a.
double *zq_mat44_multiply(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    double r[16];
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < 4; k++)
            r[4 * c + k] = a[k] * b[4 * c] + a[4 + k] * b[4 * c + 1] + a[8 + k] * b[4 * c + 2] +
                           a[12 + k] * b[4 * c + 3];
    return put_n(r, a, dst, 16);
}

double *zq_mat44_transform_vec3(const double *m, double *v, double *dst) {
    if (!m || !v) return nullptr;
    const double x = v[0], y = v[1], z = v[2];
    // Treats v as a point with w = 1 and adds the translation. No division by w takes place, so a
    // projective m gives undivided coordinates.
    const double r[3] = {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                         m[2] * x + m[6] * y + m[10] * z + m[14]};
    return put_n(r, v, dst, 3);
}

double *zq_mat44_transform_vec4(const double *m, double *v, double *dst) {
    if (!m || !v) return nullptr;
    const double x = v[0], y = v[1], z = v[2], w = v[3];
    double r[4];
    // Full four-component product; the w of v weights the translation column.
    for (int i = 0; i < 4; i++) r[i] = m[i] * x + m[4 + i] * y + m[8 + i] * z + m[12 + i] * w;
    return put_n(r, v, dst, 4);
}

double *zq_mat44_translate(double *m, const double *v, double *dst) {
    if (!m || !v) return nullptr;
    double r[16];
    memcpy(r, m, sizeof(r));
    // Right-multiplies by a translation: column 3 becomes m * (v, 1). For an identity m and v =
    // (1, 2, 3), r[12..14] = 1, 2, 3 and r[15] stays 1.
    for (int i = 0; i < 4; i++) r[12 + i] = m[12 + i] + m[i] * v[0] + m[4 + i] * v[1] + m[8 + i] * v[2];
    return put_n(r, m, dst, 16);
}

double *zq_mat44_scale(double *m, const double *v, double *dst) {
    if (!m || !v) return nullptr;
    double r[16];
    memcpy(r, m, sizeof(r));
    // Right-multiplies by a scale: columns 0, 1 and 2 are multiplied by v[0], v[1] and v[2], and
    // the translation column is kept.
    for (int i = 0; i < 4; i++) {
        r[i] *= v[0];
        r[4 + i] *= v[1];
        r[8 + i] *= v[2];
    }
    return put_n(r, m, dst, 16);
}

double *zq_mat44_rotate(double *m, double angle, const double *axis, double *dst) {
    if (!m || !axis) return nullptr;
    double x = axis[0], y = axis[1], z = axis[2];
    // A zero-length axis returns NULL before anything is written. An axis of exactly length 1
    // skips the division.
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len == 0.0) return nullptr;
    if (len != 1.0) {
        const double il = 1.0 / len;
        x *= il;
        y *= il;
        z *= il;
    }
    const double s = std::sin(angle), c = std::cos(angle), t = 1.0 - c;
    // R[j] is column j of the axis-angle rotation in column-major form. For the z axis and angle
    // pi/2 (s = 1, c = 0, t = 1), R[0] = (0, 1, 0), so x maps to y.
    const double R[3][3] = {{x * x * t + c, y * x * t + z * s, z * x * t - y * s},
                            {x * y * t - z * s, y * y * t + c, z * y * t + x * s},
                            {x * z * t + y * s, y * z * t - x * s, z * z * t + c}};
    double r[16];
    memcpy(r, m, sizeof(r));
    // Column j of the result is m applied to R[j]; column 3 keeps m's translation from the memcpy.
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 4; i++) r[4 * j + i] = R[j][0] * m[i] + R[j][1] * m[4 + i] + R[j][2] * m[8 + i];
    return put_n(r, m, dst, 16);
}

namespace {
// Columns p and q become c*col_p + s*col_q and c*col_q - s*col_p.
double *rotate_pair(double *m, double angle, int p, int q, double *dst) {
    // Angle in radians. Every other column is carried over by the memcpy, and both new columns
    // read only m, never r.
    if (!m) return nullptr;
    const double s = std::sin(angle), c = std::cos(angle);
    double r[16];
    memcpy(r, m, sizeof(r));
    for (int i = 0; i < 4; i++) {
        r[4 * p + i] = c * m[4 * p + i] + s * m[4 * q + i];
        r[4 * q + i] = c * m[4 * q + i] - s * m[4 * p + i];
    }
    return put_n(r, m, dst, 16);
}
} // namespace

// Pairing columns 1 and 2 right-multiplies by a rotation about x.
double *zq_mat44_rotate_x(double *m, double angle, double *dst) { return rotate_pair(m, angle, 1, 2, dst); }

// Equivalent to rotate_pair with p = 2, q = 0: column 0 gets c*col0 - s*col2 and column 2 gets
// s*col0 + c*col2.
double *zq_mat44_rotate_y(double *m, double angle, double *dst) {
    if (!m) return nullptr;
    const double s = std::sin(angle), c = std::cos(angle);
    double r[16];
    memcpy(r, m, sizeof(r));
    for (int i = 0; i < 4; i++) {
        r[i] = c * m[i] - s * m[8 + i];
        r[8 + i] = s * m[i] + c * m[8 + i];
    }
    return put_n(r, m, dst, 16);
}

// Pairing columns 0 and 1 right-multiplies by a rotation about z.
double *zq_mat44_rotate_z(double *m, double angle, double *dst) { return rotate_pair(m, angle, 0, 1, dst); }

double *zq_mat44_frustum(double l, double r, double b, double t, double n, double f, double *dst) {
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memset(dst, 0, 16 * sizeof(double));
    // Maps the view volume to -1..1 clip space. dst[11] = -1 makes the clip w equal -z, so points
    // in front of the camera have negative z.
    dst[0] = 2 * n / (r - l);
    dst[5] = 2 * n / (t - b);
    dst[8] = (r + l) / (r - l);
    dst[9] = (t + b) / (t - b);
    dst[10] = -(f + n) / (f - n);
    dst[11] = -1;
    dst[14] = -2 * f * n / (f - n);
    return dst;
}

double *zq_mat44_perspective(double fovy_deg, double aspect, double near_, double far_, double *dst) {
    // fovy_deg * pi / 360 is half the vertical angle in radians. With 90 degrees and near 1, top =
    // tan(pi/4) * 1 = 1 and right = aspect.
    const double top = std::tan(fovy_deg * std::numbers::pi / 360.0) * near_;
    const double right = top * aspect;
    return zq_mat44_frustum(-right, right, -top, top, near_, far_, dst);
}

double *zq_mat44_ortho(double l, double r, double b, double t, double n, double f, double *dst) {
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memset(dst, 0, 16 * sizeof(double));
    // Linear mapping: the scales sit on the diagonal and the offsets that centre the box on the
    // origin sit in the translation column.
    dst[0] = 2 / (r - l);
    dst[5] = 2 / (t - b);
    dst[10] = -2 / (f - n);
    dst[12] = -(l + r) / (r - l);
    dst[13] = -(t + b) / (t - b);
    dst[14] = -(f + n) / (f - n);
    dst[15] = 1;
    return dst;
}

double *zq_mat44_look_at(const double *eye, const double *center, const double *up, double *dst) {
    if (!eye || !center || !up) return nullptr;
    // Coincident eye and center give the identity, which is allocated when dst is NULL.
    if (eye[0] == center[0] && eye[1] == center[1] && eye[2] == center[2]) return zq_mat44_identity(dst);
    // Normalizes in place, setting a zero-length vector to zeros instead of dividing by zero.
    auto unit = [](double *v) {
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (len == 0.0) {
            v[0] = v[1] = v[2] = 0.0;
        } else {
            const double il = 1.0 / len;
            v[0] *= il;
            v[1] *= il;
            v[2] *= il;
        }
    };
    double z[3] = {eye[0] - center[0], eye[1] - center[1], eye[2] - center[2]};
    unit(z);
    // x = up × z. When up is parallel to the view direction, x is zero after unit() and so is y.
    double x[3] = {up[1] * z[2] - up[2] * z[1], up[2] * z[0] - up[0] * z[2], up[0] * z[1] - up[1] * z[0]};
    unit(x);
    // y = z × x completes the right-handed basis. For eye (0, 0, 5), center at the origin and up
    // (0, 1, 0): z = (0, 0, 1), x = (1, 0, 0), y = (0, 1, 0).
    double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    unit(y);
    // The basis vectors are stored as rows (the transpose of the camera rotation), and the
    // translation is that rotation applied to -eye. The example above gives (0, 0, -5).
    const double r[16] = {x[0],
                          y[0],
                          z[0],
                          0,
                          x[1],
                          y[1],
                          z[1],
                          0,
                          x[2],
                          y[2],
                          z[2],
                          0,
                          -(x[0] * eye[0] + x[1] * eye[1] + x[2] * eye[2]),
                          -(y[0] * eye[0] + y[1] * eye[1] + y[2] * eye[2]),
                          -(z[0] * eye[0] + z[1] * eye[1] + z[2] * eye[2]),
                          1};
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

double *zq_mat44_from_quat_vec3(const double *q, const double *v, double *dst) {
    if (!q || !v) return nullptr;
    // The zero initialisation leaves 3, 7 and 11 at 0 around the rotation block written by
    // quat_block.
    double r[16] = {};
    quat_block(q, r);
    r[12] = v[0];
    r[13] = v[1];
    r[14] = v[2];
    r[15] = 1.0;
    dst = build_dst(dst, 16);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

int zq_mat44_str(const double *m, char *buf, size_t size) { return print_n(m, 16, buf, size); }

// ---- quaternions --------------------------------------------------------------

double *zq_quat_new(const double *src) { return new_n(src, 4); }
double *zq_quat_copy(const double *src, double *dst) { return copy_n(src, dst, 4); }

double *zq_quat_fill_w(double *q, double *dst) {
    if (!q) return nullptr;
    // The scalar part is the negative root of 1 - |xyz|^2; fabs keeps the root real when xyz is
    // slightly longer than 1. For (0.6, 0, 0), w = -sqrt(0.64) = -0.8.
    const double r[4] = {q[0], q[1], q[2], -std::sqrt(std::fabs(1.0 - q[0] * q[0] - q[1] * q[1] - q[2] * q[2]))};
    return put_n(r, q, dst, 4);
}

double zq_quat_dot(const double *a, const double *b) {
    if (!a || !b) return 0.0;
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

double *zq_quat_inverse(double *q, double *dst) {
    if (!q) return nullptr;
    // Conjugate divided by the squared norm; for a unit quaternion this equals the conjugate.
    const double d = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    const double id = 1.0 / d;
    const double r[4] = {-q[0] * id, -q[1] * id, -q[2] * id, q[3] * id};
    return put_n(r, q, dst, 4);
}

double *zq_quat_conjugate(double *q, double *dst) {
    if (!q) return nullptr;
    const double r[4] = {-q[0], -q[1], -q[2], q[3]};
    return put_n(r, q, dst, 4);
}

double zq_quat_length(const double *q) { return q ? std::sqrt(zq_quat_dot(q, q)) : 0.0; }

// A zero-length quaternion becomes all zeros rather than a division by zero.
double *zq_quat_normalize(double *q, double *dst) {
    if (!q) return nullptr;
    const double len = zq_quat_length(q);
    double r[4] = {0, 0, 0, 0};
    if (len != 0.0) {
        const double il = 1.0 / len;
        for (int i = 0; i < 4; i++) r[i] = q[i] * il;
    }
    return put_n(r, q, dst, 4);
}

double *zq_quat_multiply(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
    const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
    // Hamilton product a * b with the scalar last. For a = i = (1, 0, 0, 0) and b = j = (0, 1, 0,
    // 0), r = (0, 0, 1, 0) = k.
    const double r[4] = {ax * bw + aw * bx + ay * bz - az * by, ay * bw + aw * by + az * bx - ax * bz,
                         az * bw + aw * bz + ax * by - ay * bx, aw * bw - ax * bx - ay * by - az * bz};
    return put_n(r, a, dst, 4);
}

double *zq_quat_rotate_vec3(const double *q, double *v, double *dst) {
    if (!q || !v) return nullptr;
    const double x = v[0], y = v[1], z = v[2];
    const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    // (ix, iy, iz, iw) is q * (v, 0). Multiplying by the conjugate of q below gives q v q*, which
    // rotates v when q has unit length.
    const double ix = qw * x + qy * z - qz * y;
    const double iy = qw * y + qz * x - qx * z;
    const double iz = qw * z + qx * y - qy * x;
    const double iw = -qx * x - qy * y - qz * z;
    const double r[3] = {ix * qw - iw * qx - iy * qz + iz * qy, iy * qw - iw * qy - iz * qx + ix * qz,
                         iz * qw - iw * qz - ix * qy + iy * qx};
    return put_n(r, v, dst, 3);
}

double *zq_quat_to_mat33(const double *q, double *dst) {
    if (!q) return nullptr;
    // Zeroed 16-element scratch because quat_block writes in mat44 layout; the nine block elements
    // are then picked out.
    double b[16] = {};
    quat_block(q, b);
    const double r[9] = {b[0], b[1], b[2], b[4], b[5], b[6], b[8], b[9], b[10]};
    dst = build_dst(dst, 9);
    if (!dst) return nullptr;
    memcpy(dst, r, sizeof(r));
    return dst;
}

double *zq_quat_to_mat44(const double *q, double *dst) {
    // Static zero translation so the quaternion goes through the same builder as from_quat_vec3.
    static const double zero[3] = {0, 0, 0};
    return zq_mat44_from_quat_vec3(q, zero, dst);
}

double *zq_quat_slerp(double *a, const double *b, double t, double *dst) {
    if (!a || !b) return nullptr;
    // ch is the cosine of the half angle between a and b. |ch| >= 1 means the quaternions are
    // equal or opposite, and a is returned unchanged.
    const double ch = zq_quat_dot(a, b);
    double r[4];
    if (std::fabs(ch) >= 1.0) {
        memcpy(r, a, sizeof(r));
    } else {
        const double h = std::acos(ch);
        const double sh = std::sqrt(1.0 - ch * ch);
        // When sin h is below 0.001 the weights would divide by nearly zero, so the plain midpoint
        // is taken whatever t is.
        if (std::fabs(sh) < 0.001) {
            for (int i = 0; i < 4; i++) r[i] = a[i] * 0.5 + b[i] * 0.5;
        } else {
            // Standard slerp weights: t = 0 gives ra = sin h / sh = 1 and rb = 0, which returns a.
            const double ra = std::sin((1 - t) * h) / sh, rb = std::sin(t * h) / sh;
            for (int i = 0; i < 4; i++) r[i] = a[i] * ra + b[i] * rb;
        }
    }
    return put_n(r, a, dst, 4);
}

int zq_quat_str(const double *q, char *buf, size_t size) { return print_n(q, 4, buf, size); }

// ---- 3-vectors ------------------------------------------------------------------

double *zq_vec3_new(const double *src) { return new_n(src, 3); }
double *zq_vec3_copy(const double *src, double *dst) { return copy_n(src, dst, 3); }

double *zq_vec3_add(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    const double r[3] = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    return put_n(r, a, dst, 3);
}

double *zq_vec3_subtract(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    const double r[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return put_n(r, a, dst, 3);
}

double *zq_vec3_multiply(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    const double r[3] = {a[0] * b[0], a[1] * b[1], a[2] * b[2]};
    return put_n(r, a, dst, 3);
}

double *zq_vec3_negate(double *v, double *dst) {
    if (!v) return nullptr;
    const double r[3] = {-v[0], -v[1], -v[2]};
    return put_n(r, v, dst, 3);
}

double *zq_vec3_scale(double *v, double s, double *dst) {
    if (!v) return nullptr;
    const double r[3] = {v[0] * s, v[1] * s, v[2] * s};
    return put_n(r, v, dst, 3);
}

double *zq_vec3_normalize(double *v, double *dst) {
    if (!v) return nullptr;
    const double len = zq_vec3_length(v);
    double r[3] = {0, 0, 0};
    // A length of exactly 1 copies v unchanged; a zero length leaves r all zeros.
    if (len == 1.0) {
        memcpy(r, v, sizeof(r));
    } else if (len != 0.0) {
        const double il = 1.0 / len;
        for (int i = 0; i < 3; i++) r[i] = v[i] * il;
    }
    return put_n(r, v, dst, 3);
}

double *zq_vec3_cross(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    const double r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return put_n(r, a, dst, 3);
}

double zq_vec3_length(const double *v) { return v ? std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) : 0.0; }

double zq_vec3_dot(const double *a, const double *b) {
    if (!a || !b) return 0.0;
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The unit vector pointing from b toward a (a - b normalized); coincident points give zeros.
double *zq_vec3_direction(double *a, const double *b, double *dst) {
    if (!a || !b) return nullptr;
    double r[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    const double len = zq_vec3_length(r);
    if (len != 0.0) {
        const double il = 1.0 / len;
        for (double &x : r) x *= il;
    } else {
        r[0] = r[1] = r[2] = 0.0;
    }
    return put_n(r, a, dst, 3);
}

double *zq_vec3_lerp(double *a, const double *b, double t, double *dst) {
    if (!a || !b) return nullptr;
    // t is not clamped: t = 0 gives a, t = 1 gives b, and values outside 0..1 extrapolate.
    const double r[3] = {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
    return put_n(r, a, dst, 3);
}

double zq_vec3_distance(const double *a, const double *b) {
    if (!a || !b) return 0.0;
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return zq_vec3_length(d);
}

double *zq_vec3_unproject(double *v, const double *view, const double *proj, const double *viewport, double *dst) {
    if (!v || !view || !proj || !viewport) return nullptr;
    // Window coordinates to normalized device coordinates. With viewport (0, 0, 640, 480), v =
    // (320, 240, 0.5) becomes (0, 0, 0, 1).
    double p[4] = {(v[0] - viewport[0]) * 2 / viewport[2] - 1, (v[1] - viewport[1]) * 2 / viewport[3] - 1, 2 * v[2] - 1,
                   1};
    double m[16];
    // The product is built in a local copy so proj and view stay unchanged; every failure below
    // returns before anything reaches v or dst.
    memcpy(m, proj, sizeof(m));
    zq_mat44_multiply(m, view, m);
    if (!zq_mat44_invert(m, m)) return nullptr;
    zq_mat44_transform_vec4(m, p, p);
    if (p[3] == 0.0) return nullptr;
    // Perspective divide by the transformed w.
    const double r[3] = {p[0] / p[3], p[1] / p[3], p[2] / p[3]};
    return put_n(r, v, dst, 3);
}

int zq_vec3_str(const double *v, char *buf, size_t size) { return print_n(v, 3, buf, size); }
