// 2x2 matrices of doubles with closed-form decompositions: inverse,
// symmetric eigen-decomposition (one Jacobi rotation), Cholesky, QR by one
// Givens rotation and SVD through LAPACK's 2x2 kernel DLASV2.
// Elements are stored row-major: (0,0), (0,1), (1,0), (1,1).
#ifndef PEAKLET_UTLS_MATRIX_H
#define PEAKLET_UTLS_MATRIX_H

namespace utls {

class Matrix2 {
 public:
  Matrix2(double a00, double a01, double a10, double a11);
  explicit Matrix2(const double* p);
  Matrix2(const Matrix2& other);
  Matrix2& operator=(const Matrix2& other);
  ~Matrix2() {}

  Matrix2 operator*(double s) const;
  Matrix2 operator/(double s) const;
  Matrix2 operator+(double s) const;
  Matrix2 operator-(double s) const;
  Matrix2 operator+(const Matrix2& b) const;
  Matrix2 operator-(const Matrix2& b) const;
  Matrix2 operator*(const Matrix2& b) const;

  double operator()(int i, int j) const { return a_[2 * i + j]; }
  double& operator()(int i, int j) { return a_[2 * i + j]; }
  double* operator[](int i) const { return const_cast<double*>(a_ + 2 * i); }

  Matrix2 transpose() const;
  void transpose_i();
  double det() const;
  double tr() const;
  void eye();
  double fnorm() const;
  void fnormalize();
  Matrix2 sqrt() const;
  void sqrt_i();
  void dump() const;

  // Throws PreconditionViolation("Inverse of singular matrix.") when the
  // determinant is exactly 0.
  Matrix2 inv() const;
  void inv_i();

  Matrix2 chol() const;
  void QR(Matrix2& Q, Matrix2& R) const;
  void svd(Matrix2& U, Matrix2& S, Matrix2& V) const;
  void slasv2(double f, double g, double h, double& csl, double& snl, double& ssmax, double& ssmin,
              double& csr, double& snr) const;
  // this = U D U^T; throws PreconditionViolation("Matrix must be symetric.")
  // after dump() for an asymmetric matrix.
  void schur_sym(Matrix2& U, Matrix2& D) const;

 private:
  double a_[4];
};

}  // namespace utls

#endif
