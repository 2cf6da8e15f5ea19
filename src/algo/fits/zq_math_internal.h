// Matrix helpers behind the least-squares fits and statistics (zq_math.cpp).
// Everything here works on Eigen double matrices and may throw
// std::bad_alloc; the exported zq_math_* / zq_mach_* functions catch it.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace zq {

// Squared Mahalanobis distance of every row of [a | b] (a and b set side by
// side, same number of rows) to the mean row: d[j] = C_j * S^-1 * C_j^T with
// C the centred rows and S = C^T C / (rows - 1), inverted by LU with partial
// pivoting. No square root is taken. A singular S, or fewer than two rows,
// gives non-finite distances; nothing is checked.
Eigen::VectorXd _math_maha_dist(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b);

// Remove one row (column) of m, keeping the order of the others. An index
// outside the matrix leaves it unchanged.
void _math_remove_row(Eigen::MatrixXd &m, Eigen::Index row);
void _math_remove_column(Eigen::MatrixXd &m, Eigen::Index col);

// Remove every row whose flag in `drop` (one per row) is set, in one pass,
// keeping the order of the others.
void _math_remove_rows(Eigen::MatrixXd &m, const std::vector<uint8_t> &drop);
void _math_remove_rows(Eigen::VectorXd &v, const std::vector<uint8_t> &drop);

// Samples removed per pass of the outlier-removing fit: n * frac formed in
// single precision and truncated, at least 1 and at most n (NaN gives 1).
int _math_outlier_count(int n, float frac);

// Removal threshold of one pass: the element at position size - m of the
// distances sorted ascending with not-a-number values last (a strict weak
// order), i.e. the m-th largest. A negative position is clamped to 0.
// d must not be empty.
double _math_outlier_threshold(const Eigen::VectorXd &d, Eigen::Index m);

// Test hook: while set, every matrix computation of the fits throws
// std::bad_alloc before it allocates, as an allocation failure would.
void _math_test_fail_alloc(bool on);

} // namespace zq
