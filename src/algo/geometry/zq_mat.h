// Double-precision 3-vectors, quaternions, 3x3 and 4x4 matrices on plain
// arrays (internal; not exported).
//
// Storage: vec3 x, y, z; vec4 x, y, z, w; quat x, y, z, w (scalar last);
// mat33 and mat44 column-major (element (r, c) at 3c + r / 4c + r), the
// translation of a mat44 at 12, 13, 14; products are a * b.
//
// Destination rules:
//   new      - allocate zeroed storage (calloc), copy src when given;
//              NULL when the allocation fails. Release with free().
//   copy     - copy src into dst and return dst.
//   build    - a NULL dst is allocated (NULL when that fails); fill, return dst.
//   in place - a NULL dst means the first operand receives the result. Any
//              dst may alias any operand.
//   print    - snprintf into buf (at most size bytes, always terminated when
//              size > 0); returns snprintf's result.
// A NULL operand gives NULL (or 0 for the value routines).
#pragma once

#include <cstddef>

// 3x3
double *zq_mat33_new(const double *src);
double *zq_mat33_copy(const double *src, double *dst);
double *zq_mat33_identity(double *dst);
double *zq_mat33_transpose(double *m, double *dst);
double *zq_mat33_to_mat44(const double *m, double *dst);
// NULL when m is singular (determinant compares equal to 0); the
// destination is then left unchanged.
double *zq_mat33_invert(double *m, double *dst);
double *zq_mat33_multiply(double *a, const double *b, double *dst);
int zq_mat33_str(const double *m, char *buf, size_t size);

// 4x4
double *zq_mat44_new(const double *src);
double *zq_mat44_copy(const double *src, double *dst);
double *zq_mat44_identity(double *dst);
double *zq_mat44_transpose(double *m, double *dst);
double zq_mat44_determinant(const double *m);
double *zq_mat44_invert(double *m, double *dst); // NULL when singular, nothing written
double *zq_mat44_rotation_part(const double *m, double *dst);
double *zq_mat44_to_mat33(const double *m, double *dst);
// Inverse of the upper-left 3x3 block; NULL when singular (nothing written,
// nothing allocated).
double *zq_mat44_invert_to_mat33(const double *m, double *dst);
double *zq_mat44_multiply(double *a, const double *b, double *dst);
double *zq_mat44_transform_vec3(const double *m, double *v, double *dst);
double *zq_mat44_transform_vec4(const double *m, double *v, double *dst);
double *zq_mat44_translate(double *m, const double *v, double *dst);
double *zq_mat44_scale(double *m, const double *v, double *dst);
double *zq_mat44_rotate(double *m, double angle, const double *axis, double *dst); // NULL for a zero axis
double *zq_mat44_rotate_x(double *m, double angle, double *dst);
double *zq_mat44_rotate_y(double *m, double angle, double *dst);
double *zq_mat44_rotate_z(double *m, double angle, double *dst);
double *zq_mat44_frustum(double left, double right, double bottom, double top, double near_, double far_, double *dst);
double *zq_mat44_perspective(double fovy_deg, double aspect, double near_, double far_, double *dst);
double *zq_mat44_ortho(double left, double right, double bottom, double top, double near_, double far_, double *dst);
double *zq_mat44_look_at(const double *eye, const double *center, const double *up, double *dst);
double *zq_mat44_from_quat_vec3(const double *q, const double *v, double *dst);
int zq_mat44_str(const double *m, char *buf, size_t size);

// Quaternions
double *zq_quat_new(const double *src);
double *zq_quat_copy(const double *src, double *dst);
double *zq_quat_fill_w(double *q, double *dst);
double zq_quat_dot(const double *a, const double *b);
double *zq_quat_inverse(double *q, double *dst);
double *zq_quat_conjugate(double *q, double *dst);
double zq_quat_length(const double *q);
double *zq_quat_normalize(double *q, double *dst);
double *zq_quat_multiply(double *a, const double *b, double *dst);
double *zq_quat_rotate_vec3(const double *q, double *v, double *dst);
double *zq_quat_to_mat33(const double *q, double *dst);
double *zq_quat_to_mat44(const double *q, double *dst);
double *zq_quat_slerp(double *a, const double *b, double t, double *dst);
int zq_quat_str(const double *q, char *buf, size_t size);

// 3-vectors
double *zq_vec3_new(const double *src);
double *zq_vec3_copy(const double *src, double *dst);
double *zq_vec3_add(double *a, const double *b, double *dst);
double *zq_vec3_subtract(double *a, const double *b, double *dst);
double *zq_vec3_multiply(double *a, const double *b, double *dst);
double *zq_vec3_negate(double *v, double *dst);
double *zq_vec3_scale(double *v, double s, double *dst);
double *zq_vec3_normalize(double *v, double *dst);
double *zq_vec3_cross(double *a, const double *b, double *dst);
double zq_vec3_length(const double *v);
double zq_vec3_dot(const double *a, const double *b);
double *zq_vec3_direction(double *a, const double *b, double *dst);
double *zq_vec3_lerp(double *a, const double *b, double t, double *dst);
double zq_vec3_distance(const double *a, const double *b);
// viewport: x, y, width, height. NULL when proj * view is singular or the
// transformed w is 0 (nothing written).
double *zq_vec3_unproject(double *v, const double *view, const double *proj, const double *viewport, double *dst);
int zq_vec3_str(const double *v, char *buf, size_t size);
