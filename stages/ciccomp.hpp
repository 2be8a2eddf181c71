// The linear solver behind ciccompmf, exposed for its tests.
#pragma once

namespace qn {

constexpr int kCiccompMaxUnknowns = 9;

// Solves A x = b for n in 1 .. 9 by Gaussian elimination with partial
// pivoting (the earliest row wins ties), then back substitution. A (n x n,
// row-major) is overwritten; b is replaced by the solution. No zero-pivot
// test: ciccompmf only builds non-singular systems.
void ciccomp_solve(double *A, double *b, int n) noexcept;

}  // namespace qn
