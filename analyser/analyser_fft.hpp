// The analyser's own transform: a forward complex FFT of power-of-two
// length on split planes (re and im in separate arrays), radix-4 Stockham
// stages (and one radix-2 stage for odd powers) in natural order, so no
// reorder pass follows and the power of the display bins reads straight
// from the planes.
//
// Written here rather than taken from a library: frames must be identical
// bit for bit across SIMD levels and machines (workers of a parallel run
// must produce the same frames as one process). FFTW's results depend on the
// plan it picks, and PFFFT is 4-wide SSE only. Every variant runs the same
// butterflies with the same operations per output (no contraction), so
// every row gives the scalar reference's bits; the twiddles are computed in
// double and rounded once to float.
#pragma once

#include <cstddef>

#include "core/buffer.hpp"
#include "core/kernel_variants.hpp"

namespace qn {

struct AnalyserFftPlan {
  std::size_t n = 0;       // transform length, a power of two >= 4
  std::size_t stages = 0;  // radix-4 stages, then one radix-2 stage when log2(n) is odd
  // Per radix-4 stage t (stride s = 4^t, n0 = n / (4 s) groups), six arrays
  // of n0 floats: w1 re, w1 im, w2 re, w2 im, w3 re, w3 im with
  // wk[p] = exp(-2 pi i k p s / n).
  Buffer<float> twiddles;
};

// X[k] = sum over j of x[j] exp(-2 pi i j k / n), from planes (xr, xi) of n
// floats. Each stage writes the other work pair: stage 1 into a, stage 2
// into b, and so on; analyser_fft_in_a() tells which pair holds X. x is
// only read. No plane may overlap another.
using AnalyserFftKernel = void (*)(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar,
                                   float *ai, float *br, float *bi);

// Lengths this transform takes: powers of two from 4 to 2^26.
bool analyser_fft_length(std::size_t n) noexcept;
// Builds the plan of length n (false when n is not a length above or the
// tables cannot be allocated).
bool analyser_fft_plan(AnalyserFftPlan &plan, std::size_t n) noexcept;
// True when X lands in the a pair (an odd number of stages in all).
bool analyser_fft_in_a(const AnalyserFftPlan &plan) noexcept;

void analyser_fft_scalar(const AnalyserFftPlan &, const float *, const float *, float *, float *, float *, float *);
void analyser_fft_sse2(const AnalyserFftPlan &, const float *, const float *, float *, float *, float *, float *);
void analyser_fft_neon(const AnalyserFftPlan &, const float *, const float *, float *, float *, float *, float *);
void analyser_fft_avx2(const AnalyserFftPlan &, const float *, const float *, float *, float *, float *, float *);
void analyser_fft_avx512(const AnalyserFftPlan &, const float *, const float *, float *, float *, float *,
                         float *);

// Row 0 is the scalar reference.
KernelVariants<AnalyserFftKernel> analyser_fft_variants() noexcept;

}  // namespace qn
