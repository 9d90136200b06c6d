#include "matrix.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "error.h"

namespace utls {

namespace {

// Relative precision below which g dominates f and h completely.
const double kPrecision = 2.1e-16;

// Givens rotation G = [[cs, sn], [-sn, cs]] such that G^T [a; b] has a zero
// second component.
void GivensZeroing(double a, double b, double& cs, double& sn) {
  if (std::fabs(b) > std::fabs(a)) {
    const double t = -a / b;
    sn = 1.0 / std::sqrt(1.0 + t * t);
    cs = t * sn;
  } else {
    const double t = -b / a;
    cs = 1.0 / std::sqrt(1.0 + t * t);
    sn = t * cs;
  }
}

double Sign(double magnitude, double sign_of) {
  return std::copysign(magnitude, sign_of);
}

}  // namespace

Matrix2::Matrix2(double a00, double a01, double a10, double a11) : a_{a00, a01, a10, a11} {}

Matrix2::Matrix2(const double* p) : a_{p[0], p[1], p[2], p[3]} {}

Matrix2::Matrix2(const Matrix2& other) : a_{other.a_[0], other.a_[1], other.a_[2], other.a_[3]} {}

Matrix2& Matrix2::operator=(const Matrix2& other) {
  for (int k = 0; k < 4; ++k) a_[k] = other.a_[k];
  return *this;
}

Matrix2 Matrix2::operator*(double s) const {
  return Matrix2(a_[0] * s, a_[1] * s, a_[2] * s, a_[3] * s);
}

Matrix2 Matrix2::operator/(double s) const {
  return Matrix2(a_[0] / s, a_[1] / s, a_[2] / s, a_[3] / s);
}

Matrix2 Matrix2::operator+(double s) const {
  return Matrix2(a_[0] + s, a_[1] + s, a_[2] + s, a_[3] + s);
}

Matrix2 Matrix2::operator-(double s) const {
  return Matrix2(a_[0] - s, a_[1] - s, a_[2] - s, a_[3] - s);
}

Matrix2 Matrix2::operator+(const Matrix2& b) const {
  return Matrix2(a_[0] + b.a_[0], a_[1] + b.a_[1], a_[2] + b.a_[2], a_[3] + b.a_[3]);
}

Matrix2 Matrix2::operator-(const Matrix2& b) const {
  return Matrix2(a_[0] - b.a_[0], a_[1] - b.a_[1], a_[2] - b.a_[2], a_[3] - b.a_[3]);
}

Matrix2 Matrix2::operator*(const Matrix2& b) const {
  return Matrix2(a_[0] * b.a_[0] + a_[1] * b.a_[2], a_[0] * b.a_[1] + a_[1] * b.a_[3],
                 a_[2] * b.a_[0] + a_[3] * b.a_[2], a_[2] * b.a_[1] + a_[3] * b.a_[3]);
}

Matrix2 Matrix2::transpose() const {
  return Matrix2(a_[0], a_[2], a_[1], a_[3]);
}

void Matrix2::transpose_i() {
  std::swap(a_[1], a_[2]);
}

double Matrix2::det() const {
  return a_[0] * a_[3] - a_[1] * a_[2];
}

double Matrix2::tr() const {
  return a_[0] + a_[3];
}

void Matrix2::eye() {
  *this = Matrix2(1.0, 0.0, 0.0, 1.0);
}

double Matrix2::fnorm() const {
  return std::sqrt(a_[0] * a_[0] + a_[1] * a_[1] + a_[2] * a_[2] + a_[3] * a_[3]);
}

void Matrix2::fnormalize() {
  *this = *this / fnorm();
}

Matrix2 Matrix2::sqrt() const {
  return Matrix2(std::sqrt(a_[0]), std::sqrt(a_[1]), std::sqrt(a_[2]), std::sqrt(a_[3]));
}

void Matrix2::sqrt_i() {
  *this = sqrt();
}

void Matrix2::dump() const {
  printf("%20g %20g\n %20g %20g\n", a_[0], a_[1], a_[2], a_[3]);
}

Matrix2 Matrix2::inv() const {
  const double d = det();
  if (d == 0.0) throw PreconditionViolation("Inverse of singular matrix.");
  return Matrix2(a_[3] / d, -a_[1] / d, -a_[2] / d, a_[0] / d);
}

void Matrix2::inv_i() {
  const double d = det();
  *this = Matrix2(a_[3] / d, -a_[1] / d, -a_[2] / d, a_[0] / d);
}

Matrix2 Matrix2::chol() const {
  const double r00 = std::sqrt(a_[0]);
  const double r01 = a_[1] / r00;
  return Matrix2(r00, r01, 0.0, std::sqrt(a_[3] - r01 * r01));
}

void Matrix2::QR(Matrix2& Q, Matrix2& R) const {
  if (a_[2] == 0.0) {
    Q.eye();
    R = *this;
    return;
  }
  double cs, sn;
  GivensZeroing(a_[0], a_[2], cs, sn);
  Q = Matrix2(cs, sn, -sn, cs);
  R = Q.transpose() * *this;
}

void Matrix2::svd(Matrix2& U, Matrix2& S, Matrix2& V) const {
  Matrix2 G(1.0, 0.0, 0.0, 1.0);
  Matrix2 B = *this;
  if (a_[2] != 0.0) QR(G, B);

  double csl, snl, ssmax, ssmin, csr, snr;
  slasv2(B(0, 0), B(0, 1), B(1, 1), csl, snl, ssmax, ssmin, csr, snr);

  U = G * Matrix2(csl, -snl, snl, csl);
  V = Matrix2(csr, -snr, snr, csr);
  double s1 = ssmax, s2 = ssmin;
  if (ssmax < 0) {
    s1 = -ssmax;
    V(0, 0) = -V(0, 0);
    V(1, 0) = -V(1, 0);
  }
  if (ssmin < 0) {
    s2 = -ssmin;
    V(0, 1) = -V(0, 1);
    V(1, 1) = -V(1, 1);
  }
  S = Matrix2(s1, 0.0, 0.0, s2);
}

// Singular value decomposition of the upper-triangular [[f, g], [0, h]]
// after Demmel and Kahan: the singular values come from the closed form
//   ssmin = ha / a, ssmax = fa * a,  a = (s + r) / 2,
//   s = sqrt((2 - l)^2 + m^2), r = sqrt(l^2 + m^2), l = (fa - ha) / fa, m = g / f,
// with fa >= ha (f and h swapped otherwise, the rotations swapped back at the
// end), and the right rotation from the tangent t of its angle. All
// intermediate quantities stay within range and accurate to a few ulps.
void Matrix2::slasv2(double f, double g, double h, double& csl, double& snl, double& ssmax,
                     double& ssmin, double& csr, double& snr) const {
  double ft = f, fa = std::fabs(f);
  double ht = h, ha = std::fabs(h);
  // Which of f, g, h has the largest magnitude (1, 2, 3); it fixes the signs.
  int pmax = 1;
  const bool swap = ha > fa;
  if (swap) {
    pmax = 3;
    std::swap(ft, ht);
    std::swap(fa, ha);
  }
  const double gt = g, ga = std::fabs(g);
  double clt, slt, crt, srt;
  if (ga == 0.0) {
    ssmin = ht;
    ssmax = ft;
    clt = 1.0;
    crt = 1.0;
    slt = 0.0;
    srt = 0.0;
  } else {
    bool g_small = true;
    if (ga > fa) {
      pmax = 2;
      if (fa / ga < kPrecision) {
        // g dominates: the singular values are ga and fa * ha / ga.
        g_small = false;
        ssmax = ga;
        ssmin = ha > 1.0 ? fa / (ga / ha) : (fa / ga) * ha;
        clt = 1.0;
        slt = ht / gt;
        srt = 1.0;
        crt = ft / gt;
      }
    }
    if (g_small) {
      const double d = fa - ha;
      double l = d == fa ? 1.0 : d / fa;  // d == fa also copes with an infinite f
      const double m = gt / ft;
      double t = 2.0 - l;
      const double mm = m * m;
      const double tt = t * t;
      const double s = std::sqrt(tt + mm);
      const double r = l == 0.0 ? std::fabs(m) : std::sqrt(l * l + mm);
      const double a = 0.5 * (s + r);
      ssmin = ha / a;
      ssmax = fa * a;
      if (mm == 0.0) {
        // m is tiny: t follows from its limit
        t = l == 0.0 ? Sign(2.0, ft) * Sign(1.0, gt) : gt / Sign(d, ft) + m / t;
      } else {
        t = (m / (s + t) + m / (r + l)) * (1.0 + a);
      }
      l = std::sqrt(t * t + 4.0);
      crt = 2.0 / l;
      srt = t / l;
      clt = (crt + srt * m) / a;
      slt = (ht / ft) * srt / a;
    }
  }
  if (swap) {
    csl = srt;
    snl = crt;
    csr = slt;
    snr = clt;
  } else {
    csl = clt;
    snl = slt;
    csr = crt;
    snr = srt;
  }
  // The signs of the singular values make the rotations proper ones.
  double tsign = 1.0;
  if (pmax == 1) tsign = Sign(1.0, csr) * Sign(1.0, csl) * Sign(1.0, f);
  if (pmax == 2) tsign = Sign(1.0, snr) * Sign(1.0, csl) * Sign(1.0, g);
  if (pmax == 3) tsign = Sign(1.0, snr) * Sign(1.0, snl) * Sign(1.0, h);
  ssmax = Sign(ssmax, tsign);
  ssmin = Sign(ssmin, tsign * Sign(1.0, f) * Sign(1.0, h));
}

void Matrix2::schur_sym(Matrix2& U, Matrix2& D) const {
  if (!(a_[1] == a_[2])) {
    dump();
    throw PreconditionViolation("Matrix must be symetric.");
  }
  double cs = 1.0, sn = 0.0;
  if (a_[1] != 0.0) {
    const double theta = (a_[3] - a_[0]) / (2.0 * a_[1]);
    const double root = std::sqrt(theta * theta + 1.0);
    const double t = theta >= 0.0 ? 1.0 / (theta + root) : -1.0 / (root - theta);
    cs = 1.0 / std::sqrt(t * t + 1.0);
    sn = t * cs;
  }
  U = Matrix2(cs, sn, -sn, cs);
  D = U.transpose() * *this * U;
  D(0, 1) = 0.0;
  D(1, 0) = 0.0;
}

}  // namespace utls
