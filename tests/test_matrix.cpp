/*
 * Checks the 2 x 2 double matrix in two ways: small cases against results worked out by hand, and
 * factorisations by multiplying the factors back together and comparing the product with the
 * input. One list of general matrices feeds the inverse, QR and SVD checks, while Cholesky and
 * Schur have lists of their own that meet their preconditions. Factorisations return their results
 * through reference arguments, which the tests fill with zeros beforehand. Tolerances grow with
 * the size of the input, so badly scaled matrices can share the loops with ordinary ones. No test
 * leaves state behind for another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "utls/error.h"
#include "utls/matrix.h"

using utls::Matrix2;
using utls::PreconditionViolation;

namespace {

// Compares unequal to everything, itself included, which is what the determinant and symmetry
// tests below are probed with.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Str(const Matrix2& m) {
  return "[[" + std::to_string(m(0, 0)) + ", " + std::to_string(m(0, 1)) + "], [" +
         std::to_string(m(1, 0)) + ", " + std::to_string(m(1, 1)) + "]]";
}

// Exact comparison, for results that carry no rounding error. A NaN entry fails even against NaN,
// while 0 and -0 count as equal.
void ExpectEqual(const Matrix2& a, const Matrix2& b) {
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(a(i, j), b(i, j)) << Str(a) << " vs " << Str(b);
}

// The tolerance is absolute and applies to each entry, so callers scale it by the size of the
// matrices.
void ExpectNear(const Matrix2& a, const Matrix2& b, double tol) {
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << Str(a) << " vs " << Str(b);
}

// Tests that the columns are orthonormal. Reflections pass as well as rotations, so the sign of
// the determinant stays free.
void ExpectOrthogonal(const Matrix2& q) {
  ExpectNear(q.transpose() * q, Matrix2(1, 0, 0, 1), 1e-14);
}

// The constructor takes its entries row by row, so this turns counter-clockwise: an angle of pi /
// 2 gives about [[0, -1], [1, 0]].
Matrix2 Rotation(double angle) {
  return Matrix2(std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle));
}

// Another type of exception is not caught here and fails the test through the framework. The
// fallback text matches no expected message, so a missing throw fails the comparison too.
std::string CaughtText(const std::function<void()>& f) {
  try {
    f();
  } catch (const PreconditionViolation& e) {
    return e.what();
  }
  return "nothing thrown";
}

// General matrices: diagonal, negative, rotated, triangular, nearly singular,
// singular and badly scaled ones.
std::vector<Matrix2> GeneralMatrices() {
  // The last two are built as U S V^T, which fixes their singular values beforehand: 5 and 2, then
  // 4 and 1e-9. The zero matrix and the rank-one ones have determinant 0, so a loop that inverts
  // must skip them.
  return {
      Matrix2(1, 0, 0, 1),
      Matrix2(3, 0, 0, -2),
      Matrix2(-1, 0, 0, -5),
      Matrix2(0.5, 0, 0, 4),
      Matrix2(0, 1, 1, 0),
      Matrix2(0, 0, 0, 0),
      Matrix2(0, 1, 0, 0),
      Matrix2(0, 0, 1, 0),
      Matrix2(-3, 1, 2, -4),
      Matrix2(2, 0, 3, 1),
      Matrix2(1, 2, 3, 4),
      Matrix2(1, 2, 2, 4),
      Matrix2(1, 2, 2, 4 + 1e-12),
      Matrix2(1, 1, 1, 1 + 1e-15),
      Matrix2(1e-3, 7, -2e-3, 5),
      Matrix2(1e6, -3, 2, 1e-6),
      Matrix2(1, 1e20, 0, 1),
      Matrix2(1, 1e15, 1, 1),
      Rotation(0.3) * Matrix2(5, 0, 0, 2) * Rotation(-1.1).transpose(),
      Rotation(2.5) * Matrix2(-4, 0, 0, 1e-9) * Rotation(0.7).transpose(),
  };
}

// The floor of 1 keeps a tolerance from shrinking to 0 for the zero matrix. For an entry of 1e20,
// a factor of 1e-14 allows an error of 1e6, so small results of such matrices need a test of their
// own.
double Scale(const Matrix2& m) {
  return std::max(1.0, m.fnorm());
}

}  // namespace

TEST(MatrixTest, ConstructionAndAccess) {
  const double p[] = {1, 2, 3, 4};
  Matrix2 m(p);
  ExpectEqual(m, Matrix2(1, 2, 3, 4));
  EXPECT_EQ(m(1, 0), 3);
  EXPECT_EQ(m[1][1], 4);
  m(0, 1) = 7;
  m[1][0] = 8;
  ExpectEqual(m, Matrix2(1, 7, 8, 4));
  // Taken before m is overwritten, to show that the copy has its own storage.
  Matrix2 copy(m);
  m = Matrix2(0, 0, 0, 0);
  ExpectEqual(copy, Matrix2(1, 7, 8, 4));
  copy.eye();
  ExpectEqual(copy, Matrix2(1, 0, 0, 1));
}

TEST(MatrixTest, Arithmetic) {
  const Matrix2 a(1, 2, 3, 4), b(5, 6, 7, 8);
  ExpectEqual(a * b, Matrix2(19, 22, 43, 50));
  // The product in the other order differs in every entry, so swapped operands would be noticed.
  ExpectEqual(b * a, Matrix2(23, 34, 31, 46));
  ExpectEqual(a + b, Matrix2(6, 8, 10, 12));
  ExpectEqual(a - b, Matrix2(-4, -4, -4, -4));
  ExpectEqual(a * 2.0, Matrix2(2, 4, 6, 8));
  ExpectEqual(a / 2.0, Matrix2(0.5, 1, 1.5, 2));
  // A scalar is added to all four entries, not to the diagonal alone as a multiple of the identity
  // would be.
  ExpectEqual(a + 1.0, Matrix2(2, 3, 4, 5));
  ExpectEqual(a - 1.0, Matrix2(0, 1, 2, 3));
  ExpectEqual(a.transpose(), Matrix2(1, 3, 2, 4));
  Matrix2 t = a;
  t.transpose_i();
  ExpectEqual(t, Matrix2(1, 3, 2, 4));
  EXPECT_EQ(a.det(), -2);
  EXPECT_EQ(a.tr(), 5);
  EXPECT_DOUBLE_EQ(a.fnorm(), std::sqrt(30.0));
  Matrix2 n = a;
  n.fnormalize();
  EXPECT_DOUBLE_EQ(n.fnorm(), 1.0);
  // Normalising divides all entries by the same number, so the ratio 3 / 1 survives.
  EXPECT_DOUBLE_EQ(n(1, 0) / n(0, 0), 3.0);
}

TEST(MatrixTest, SqrtIsElementWise) {
  ExpectEqual(Matrix2(4, 0, 0, 9).sqrt(), Matrix2(2, 0, 0, 3));
  // Tells the element-wise root from a matrix square root: [[2, 1], [1, 3]] times itself is [[5,
  // 5], [5, 10]], not the input.
  ExpectEqual(Matrix2(4, 1, 1, 9).sqrt(), Matrix2(2, 1, 1, 3));
  Matrix2 m(16, 25, 36, 49);
  m.sqrt_i();
  ExpectEqual(m, Matrix2(4, 5, 6, 7));
  // A negative entry gives NaN rather than an exception.
  EXPECT_TRUE(std::isnan(Matrix2(-1, 0, 0, 1).sqrt()(0, 0)));
}

TEST(MatrixTest, DumpPrintsRightAlignedValues) {
  // Values are right-aligned in 20 places, so a single digit follows 19 blanks. The second row
  // starts with one more blank, after the newline.
  const std::string pad(19, ' ');
  testing::internal::CaptureStdout();
  Matrix2(1, 0, 0, 1).dump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            pad + "1 " + pad + "0\n " + pad + "0 " + pad + "1\n");
  testing::internal::CaptureStdout();
  Matrix2(-2.5, 1e-7, 123456789, 0).dump();
  // Six significant digits are printed: 123456789 becomes the 11 characters 1.23457e+08, which
  // leaves 9 blanks.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(16, ' ') + "-2.5 " + std::string(15, ' ') + "1e-07\n " +
                std::string(9, ' ') + "1.23457e+08 " + pad + "0\n");
}

TEST(MatrixTest, InverseOfRegularMatrices) {
  ExpectEqual(Matrix2(2, 0, 0, 4).inv(), Matrix2(0.5, 0, 0, 0.25));
  ExpectEqual(Matrix2(1, 2, 3, 4).inv(), Matrix2(-2, 1, 1.5, -0.5));
  for (const Matrix2& m : GeneralMatrices()) {
    // inv() throws exactly when the determinant is 0; nearly singular matrices stay in the loop.
    if (m.det() == 0) continue;
    SCOPED_TRACE(Str(m));
    const Matrix2 inverse = m.inv();
    // The product of the two norms grows as the matrix nears singularity, and the rounding error
    // of the inverse grows with it.
    ExpectNear(m * inverse, Matrix2(1, 0, 0, 1), 1e-9 * m.fnorm() * inverse.fnorm());
    Matrix2 in_place = m;
    in_place.inv_i();
    ExpectEqual(in_place, inverse);
  }
}

TEST(MatrixTest, InverseOfSingularMatrixThrows) {
  EXPECT_EQ(CaughtText([] { Matrix2(1, 2, 2, 4).inv(); }),
            "Precondition violation: Inverse of singular matrix.\n");
  EXPECT_EQ(CaughtText([] { Matrix2(0, 0, 0, 0).inv(); }),
            "Precondition violation: Inverse of singular matrix.\n");
}

TEST(MatrixTest, InverseWithoutTheSingularityTest) {
  EXPECT_NO_THROW(Matrix2(kNaN, 0, 0, 1).inv());  // a NaN determinant is not 0
  Matrix2 m(1, 2, 2, 4);
  // Unlike inv(), the in-place form does not refuse a singular matrix: the determinant is 4 - 4 =
  // 0, and dividing by it leaves entries that are not finite.
  EXPECT_NO_THROW(m.inv_i());
  EXPECT_FALSE(std::isfinite(m(0, 0)));
}

TEST(MatrixTest, CholeskyFactor) {
  // The factor R is the upper one, with R^T R = A: 2 * 2 = 4, 2 * 1 = 2 and 1 * 1 + 2 * 2 = 5.
  ExpectEqual(Matrix2(4, 2, 2, 5).chol(), Matrix2(2, 1, 0, 2));
  const std::vector<Matrix2> spd = {Matrix2(1, 0, 0, 1), Matrix2(9, -3, -3, 5),
                                    Matrix2(2, 1.999, 1.999, 2), Matrix2(1e6, 1, 1, 1e-3),
                                    Matrix2(1, 0.5, 0.5, 1)};
  for (const Matrix2& a : spd) {
    SCOPED_TRACE(Str(a));
    const Matrix2 r = a.chol();
    EXPECT_EQ(r(1, 0), 0);
    EXPECT_GT(r(0, 0), 0);
    EXPECT_GT(r(1, 1), 0);
    ExpectNear(r.transpose() * r, a, 1e-12 * a.fnorm());
  }
}

TEST(MatrixTest, QROfUpperTriangularIsTrivial) {
  Matrix2 q(0, 0, 0, 0), r(0, 0, 0, 0);
  // With nothing to eliminate, Q is exactly the identity and R keeps the signs of its diagonal.
  Matrix2(3, -1, 0, 2).QR(q, r);
  ExpectEqual(q, Matrix2(1, 0, 0, 1));
  ExpectEqual(r, Matrix2(3, -1, 0, 2));
}

TEST(MatrixTest, QRReconstructsTheMatrix) {
  for (const Matrix2& a : GeneralMatrices()) {
    SCOPED_TRACE(Str(a));
    Matrix2 q(0, 0, 0, 0), r(0, 0, 0, 0);
    a.QR(q, r);
    ExpectOrthogonal(q);
    // The eliminated entry may keep a rounding residue, unlike the Cholesky factor's, which must
    // be exactly 0.
    EXPECT_NEAR(r(1, 0), 0, 1e-15 * Scale(a));
    ExpectNear(q * r, a, 1e-14 * Scale(a));
  }
}

TEST(MatrixTest, SvdOfDiagonalWithNegativeEntry) {
  Matrix2 u(0, 0, 0, 0), s(0, 0, 0, 0), v(0, 0, 0, 0);
  const Matrix2 a(3, 0, 0, -2);
  a.svd(u, s, v);
  // Singular values are not negative, so the sign of -2 has to move into u or v; the product below
  // checks that it is not lost.
  ExpectEqual(s, Matrix2(3, 0, 0, 2));
  ExpectNear(u * s * v.transpose(), a, 1e-15);
}

TEST(MatrixTest, SvdReconstructsTheMatrix) {
  for (const Matrix2& a : GeneralMatrices()) {
    SCOPED_TRACE(Str(a));
    Matrix2 u(0, 0, 0, 0), s(0, 0, 0, 0), v(0, 0, 0, 0);
    a.svd(u, s, v);
    ExpectOrthogonal(u);
    ExpectOrthogonal(v);
    EXPECT_EQ(s(0, 1), 0);
    EXPECT_EQ(s(1, 0), 0);
    const double s1 = s(0, 0), s2 = s(1, 1);
    EXPECT_GE(s1, s2);
    EXPECT_GE(s2, 0);
    ExpectNear(u * s * v.transpose(), a, 1e-14 * Scale(a));
    // s1^2 + s2^2 is the squared Frobenius norm, s1 s2 the absolute determinant.
    EXPECT_NEAR(s1 * s1 + s2 * s2, a.fnorm() * a.fnorm(), 1e-14 * Scale(a) * Scale(a));
    EXPECT_NEAR(s1 * s2, std::fabs(a.det()), 1e-14 * Scale(a) * Scale(a));
  }
}

TEST(MatrixTest, SvdKeepsTheSmallSingularValueOfABadlyScaledMatrix) {
  // [[1, 1e20], [0, 1]] has determinant 1: s1 s2 = 1 and s1^2 + s2^2 = 1e40 + 2.
  Matrix2 u(0, 0, 0, 0), s(0, 0, 0, 0), v(0, 0, 0, 0);
  Matrix2(1, 1e20, 0, 1).svd(u, s, v);
  // These comparisons allow only a few units in the last place. The scaled tolerance of the loop
  // above would accept even 0 for the small value.
  EXPECT_DOUBLE_EQ(s(0, 0), 1e20);
  EXPECT_DOUBLE_EQ(s(1, 1), 1e-20);
  Matrix2(1e-10, 1, 0, 1e-10).svd(u, s, v);
  EXPECT_DOUBLE_EQ(s(0, 0), 1);
  EXPECT_DOUBLE_EQ(s(1, 1), 1e-20);
}

TEST(MatrixTest, Slasv2DiagonalisesTriangularMatrices) {
  // The matrix under test is passed as f, g, h, the upper triangle [[f, g], [0, h]]; the expected
  // results depend on these arguments alone.
  const Matrix2 any(1, 0, 0, 1);
  struct Case {
    double f, g, h;
  } cases[] = {
      {3, 0, -2},          {-2, 0, 3},      {4, 3, 2},     {2, 3, 4},      {-4, 3, 2},
      {1, -7, -1},         {1, 1, 1},       {0, 1, 0},     {0, 0, 0},      {1, 1e20, 1},
      {1e-8, 1, 1},        {5, 1e-300, 5},  {1, 2, 1e-12}, {2, 1e20, 0.5}, {3, 1e20, 7},
      {-0.5, -1e18, 4e-3}, {-1e-5, 3, 2e5}, {1, 1e16, -1}, {1, 3e15, 1},   {0, 2, 3},
      {3, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.f) + " " + std::to_string(c.g) + " " + std::to_string(c.h));
    double csl, snl, ssmax, ssmin, csr, snr;
    any.slasv2(c.f, c.g, c.h, csl, snl, ssmax, ssmin, csr, snr);
    EXPECT_NEAR(csl * csl + snl * snl, 1, 1e-15);
    EXPECT_NEAR(csr * csr + snr * snr, 1, 1e-15);
    // Both values carry signs here, so they are ordered by magnitude.
    EXPECT_GE(std::fabs(ssmax), std::fabs(ssmin));
    const Matrix2 product =
        Matrix2(csl, snl, -snl, csl) * Matrix2(c.f, c.g, 0, c.h) * Matrix2(csr, -snr, snr, csr);
    const double scale = std::max({1.0, std::fabs(c.f), std::fabs(c.g), std::fabs(c.h)});
    ExpectNear(product, Matrix2(ssmax, 0, 0, ssmin), 1e-15 * scale);
    // The signed singular values multiply to the determinant f h.
    EXPECT_NEAR(ssmax * ssmin, c.f * c.h, 1e-15 * std::fabs(c.f * c.h) + 1e-300);
  }
}

TEST(MatrixTest, Slasv2OfNearlyScalarMatrixRotatesByAQuarterTurn) {
  // [[1, e], [0, 1]] with tiny e > 0: A^T A and A A^T both have the
  // eigenvector (1, 1) / sqrt(2) for the larger eigenvalue.
  const Matrix2 any(1, 0, 0, 1);
  const double c = 1 / std::sqrt(2.0);
  // The square of 1e-200 underflows to 0 and 1e-310 is itself subnormal, yet the angle must not
  // collapse to 0. The singular values, about 1 + e / 2 and 1 - e / 2, round to 1.
  for (double e : {1e-100, 1e-200, 1e-310}) {
    SCOPED_TRACE(e);
    double csl, snl, ssmax, ssmin, csr, snr;
    any.slasv2(1, e, 1, csl, snl, ssmax, ssmin, csr, snr);
    EXPECT_DOUBLE_EQ(ssmax, 1);
    EXPECT_DOUBLE_EQ(ssmin, 1);
    EXPECT_NEAR(csl, c, 1e-15);
    EXPECT_NEAR(snl, c, 1e-15);
    EXPECT_NEAR(csr, c, 1e-15);
    EXPECT_NEAR(snr, c, 1e-15);
  }
}

TEST(MatrixTest, Slasv2OfDiagonalKeepsSignsAndSwapsByMagnitude) {
  const Matrix2 any(1, 0, 0, 1);
  double csl, snl, ssmax, ssmin, csr, snr;
  any.slasv2(3, 0, -2, csl, snl, ssmax, ssmin, csr, snr);
  EXPECT_EQ(ssmax, 3);
  EXPECT_EQ(ssmin, -2);
  EXPECT_EQ(csl, 1);
  EXPECT_EQ(snl, 0);
  EXPECT_EQ(csr, 1);
  EXPECT_EQ(snr, 0);
  any.slasv2(2, 0, 5, csl, snl, ssmax, ssmin, csr, snr);
  // The larger entry is second, so both sides turn by a quarter to bring it to the front. Signs
  // are left open, hence the absolute values.
  EXPECT_EQ(std::fabs(ssmax), 5);
  EXPECT_EQ(std::fabs(ssmin), 2);
  EXPECT_EQ(std::fabs(snl), 1);
  EXPECT_EQ(std::fabs(snr), 1);
}

TEST(MatrixTest, SchurOfEqualDiagonal) {
  Matrix2 u(0, 0, 0, 0), d(0, 0, 0, 0);
  Matrix2(2, 1, 1, 2).schur_sym(u, d);
  const double c = 1 / std::sqrt(2.0);
  // The columns of u are the eigenvectors: (c, -c) belongs to 1 and (c, c) to 3.
  ExpectNear(u, Matrix2(c, c, -c, c), 1e-15);
  ExpectNear(d, Matrix2(1, 0, 0, 3), 1e-15);
  EXPECT_EQ(d(0, 1), 0);
  EXPECT_EQ(d(1, 0), 0);
}

TEST(MatrixTest, SchurOfDiagonalIsTrivial) {
  Matrix2 u(0, 0, 0, 0), d(0, 0, 0, 0);
  Matrix2(5, 0, 0, -7).schur_sym(u, d);
  ExpectEqual(u, Matrix2(1, 0, 0, 1));
  // The eigenvalues are not sorted: a diagonal input keeps its order and signs.
  ExpectEqual(d, Matrix2(5, 0, 0, -7));
}

TEST(MatrixTest, SchurReconstructsSymmetricMatrices) {
  const std::vector<Matrix2> symmetric = {Matrix2(2, 1, 1, 2),       Matrix2(4, -2, -2, 1),
                                          Matrix2(-3, 5, 5, 8),      Matrix2(1, 1e-9, 1e-9, 1),
                                          Matrix2(1e6, 1, 1, -1e-6), Matrix2(0, 1, 1, 0),
                                          Matrix2(1, 2, 2, 4),       Matrix2(7, 3, 3, 7)};
  for (const Matrix2& a : symmetric) {
    SCOPED_TRACE(Str(a));
    Matrix2 u(0, 0, 0, 0), d(0, 0, 0, 0);
    a.schur_sym(u, d);
    ExpectOrthogonal(u);
    EXPECT_EQ(d(0, 1), 0);
    EXPECT_EQ(d(1, 0), 0);
    ExpectNear(u * d * u.transpose(), a, 1e-14 * Scale(a));
    // Eigenvalues from the characteristic polynomial: sum tr, product det.
    EXPECT_NEAR(d(0, 0) + d(1, 1), a.tr(), 1e-14 * Scale(a));
    EXPECT_NEAR(d(0, 0) * d(1, 1), a.det(), 1e-14 * Scale(a) * Scale(a));
  }
}

TEST(MatrixTest, SchurOfAsymmetricMatrixPrintsItAndThrows) {
  Matrix2 u(0, 0, 0, 0), d(0, 0, 0, 0);
  // The refused matrix is printed before the exception leaves, so the capture has to surround the
  // call.
  testing::internal::CaptureStdout();
  const std::string text = CaughtText([&] { Matrix2(1, 2, 3, 4).schur_sym(u, d); });
  const std::string pad(19, ' ');
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            pad + "1 " + pad + "2\n " + pad + "3 " + pad + "4\n");
  EXPECT_EQ(text, "Precondition violation: Matrix must be symetric.\n");
}

TEST(MatrixTest, SchurRefusesNaNOffDiagonal) {
  Matrix2 u(0, 0, 0, 0), d(0, 0, 0, 0);
  testing::internal::CaptureStdout();
  // Both off-diagonal entries are NaN, so they look alike but do not compare equal; the matrix
  // must be refused all the same.
  EXPECT_THROW(Matrix2(1, kNaN, kNaN, 1).schur_sym(u, d), PreconditionViolation);
  EXPECT_THROW(Matrix2(1, 0, kNaN, 1).schur_sym(u, d), PreconditionViolation);
  // Ends the capture and drops the text, which is not checked here.
  testing::internal::GetCapturedStdout();
}
