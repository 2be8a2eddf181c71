// Hot loops of the analyser: the oscillator mix, the half-band decimator,
// the window and the power of the bins. Each row of one table
// (core/kernel_variants.hpp) is a set of these kernels for one SIMD level,
// the scalar reference first; the analyser picks a row at create. Every row
// gives the scalar reference's bits. The transform is its own table
// (analyser_fft.hpp).
#pragma once

#include <cstddef>

#include "core/kernel_variants.hpp"
#include "quenra/quenra.h"

namespace qn {

// y[i] = x[i] * (anchor * table[i]) for i < n, in double, rounded to float:
// lo = (ar*tr - ai*ti, ar*ti + ai*tr), y = (xr*lr - xi*li, xr*li + xi*lr).
// x and y may be the same array. True when any y has a non-finite part.
using MixKernel = bool (*)(const cf32 *x, std::size_t n, const cf64 *table, double anchor_re, double anchor_im,
                           cf32 *y);

// The same products split by the parity of i: y of sample i goes to
// even[i / 2] for even i, odd[i / 2] for odd i (the first half-band's two
// input phases, written without a second pass). True as for MixKernel.
using MixSplitKernel = bool (*)(const cf32 *x, std::size_t n, const cf64 *table, double anchor_re,
                                double anchor_im, cf32 *even, cf32 *odd);

// Half-band decimation of the split stream (a: even inputs, b: odd inputs),
// output t from b[hist + t - 2 * pairs + 1 .. hist + t] and the centre tap on
// a[hist + t + 1 - pairs]: sum over k of taps[k] * (b[lo + k] + b[hi - k]),
// outermost pair first, then + centre * a[...].
using HalfbandKernel = void (*)(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                                std::size_t hist, std::size_t count, cf32 *out);

// The same outputs split by the parity of t: output t goes to even[t / 2]
// for even t, odd[t / 2] for odd t (the next stage's two input phases).
using HalfbandSplitKernel = void (*)(const float *taps, std::size_t pairs, float centre, const cf32 *a,
                                     const cf32 *b, std::size_t hist, std::size_t count, cf32 *even, cf32 *odd);

// y[i] = w[i] * x[i] (both parts), in float.
using WindowKernel = void (*)(const float *w, const cf32 *x, std::size_t n, cf32 *y);
// The same products onto split planes: re[i] = w[i] * x[i].re, im[i] = w[i] * x[i].im.
using WindowSplitKernel = void (*)(const float *w, const cf32 *x, std::size_t n, float *re, float *im);

// p[i] = (re * re + im * im) * scale of X[i], in double.
using PowerKernel = void (*)(const cf32 *X, std::size_t n, double scale, double *p);

// out[i] = analyser_db(float(power of X[i] as PowerKernel)) + off[i]: the
// power and dB steps in one pass, the same bits as the two.
using PowerDbKernel = void (*)(const cf32 *X, std::size_t n, double scale, const float *off, float *out);

// PowerKernel and PowerDbKernel on split planes (X[i] = re[i] + i im[i]):
// the same expressions, the same bits.
using PowerSplitKernel = void (*)(const float *re, const float *im, std::size_t n, double scale, double *p);
using PowerDbSplitKernel = void (*)(const float *re, const float *im, std::size_t n, double scale, const float *off,
                                    float *out);

// out[i] = analyser_db(p[i]) + off[i].
using DbKernel = void (*)(const float *p, const float *off, std::size_t n, float *out);

struct AnalyserKernels {
  MixKernel mix;
  MixSplitKernel mix_split;
  HalfbandKernel halfband;
  HalfbandSplitKernel halfband_split;
  DbKernel db;
  WindowKernel window;
  PowerKernel power;
  PowerDbKernel power_db;
  WindowSplitKernel window_split;
  PowerSplitKernel power_split;
  PowerDbSplitKernel power_db_split;
};

// 10 * log10(max(p, 1e-20)) in single precision, within two float steps of
// the result (1e-5 dB near -100 dB); what every DbKernel computes.
float analyser_db(float p) noexcept;

// Every row, the scalar reference first.
KernelVariants<const AnalyserKernels *> analyser_kernel_variants() noexcept;
// The last row the level reaches.
const AnalyserKernels &analyser_kernels_choose(SimdLevel level) noexcept;

namespace detail {
extern const AnalyserKernels kAnalyserScalar, kAnalyserSse2, kAnalyserAvx2, kAnalyserAvx512, kAnalyserNeon;
}

}  // namespace qn
