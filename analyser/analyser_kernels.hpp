// Hot loops of the analyser: the oscillator mix and the half-band decimator.
// Each kernel has a scalar reference and compiler-vectorised variants built
// from the same source; one table lists them and one chooser picks the best
// at create. Every variant gives the scalar reference's bits.
#pragma once

#include <cstddef>

#include "core/cpu.hpp"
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

// p[i] = (re * re + im * im) * scale of X[i], in double.
using PowerKernel = void (*)(const cf32 *X, std::size_t n, double scale, double *p);

// out[i] = analyser_db(float(power of X[i] as PowerKernel)) + off[i]: the
// power and dB steps in one pass, the same bits as the two.
using PowerDbKernel = void (*)(const cf32 *X, std::size_t n, double scale, const float *off, float *out);

// out[i] = analyser_db(p[i]) + off[i].
using DbKernel = void (*)(const float *p, const float *off, std::size_t n, float *out);

struct AnalyserKernels {
  const char *name;
  SimdLevel level;  // least library-wide level the row runs at
  bool avx512;      // also needs AVX-512 (F, DQ, BW, VL), which the analyser checks itself
  MixKernel mix;
  MixSplitKernel mix_split;
  HalfbandKernel halfband;
  HalfbandSplitKernel halfband_split;
  DbKernel db;
  WindowKernel window;
  PowerKernel power;
  PowerDbKernel power_db;
};

// 10 * log10(max(p, 1e-20)) in single precision, within two float steps of
// the result (1e-5 dB near -100 dB); what every DbKernel computes.
float analyser_db(float p) noexcept;

// True when this CPU has AVX-512 F, DQ, BW and VL. The library-wide SIMD
// levels stop at AVX2, so the analyser's AVX-512 row asks here.
bool analyser_cpu_avx512() noexcept;
// True when row k may run here: its level within simd_level() and, for the
// AVX-512 row, the CPU's support and the test switch below.
bool analyser_kernel_runnable(const AnalyserKernels &k) noexcept;

namespace testing {
// Lets (true, the default) or stops the chooser picking the AVX-512 row for
// analysers created afterwards, so tests reach the AVX2 row on AVX-512 CPUs.
void analyser_allow_avx512(bool allow) noexcept;
}  // namespace testing

// Every variant, the scalar reference first.
std::size_t analyser_kernel_count() noexcept;
const AnalyserKernels &analyser_kernel(std::size_t i) noexcept;
// The best variant this CPU (and any forced cap) allows.
const AnalyserKernels &analyser_kernels_choose() noexcept;

namespace detail {
extern const AnalyserKernels kAnalyserScalar, kAnalyserSse2, kAnalyserAvx2, kAnalyserAvx512;
}

}  // namespace qn
