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
// x and y may be the same array.
using MixKernel = void (*)(const cf32 *x, std::size_t n, const cf64 *table, double anchor_re, double anchor_im,
                           cf32 *y);

// Half-band decimation of the split stream (a: even inputs, b: odd inputs),
// output t from b[hist + t - 2 * pairs + 1 .. hist + t] and the centre tap on
// a[hist + t + 1 - pairs]: sum over k of taps[k] * (b[lo + k] + b[hi - k]),
// outermost pair first, then + centre * a[...].
using HalfbandKernel = void (*)(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                                std::size_t hist, std::size_t count, cf32 *out);

// out[i] = analyser_db(p[i]) + off[i].
using DbKernel = void (*)(const float *p, const float *off, std::size_t n, float *out);

struct AnalyserKernels {
  const char *name;
  SimdLevel level;
  MixKernel mix;
  HalfbandKernel halfband;
  DbKernel db;
};

// 10 * log10(max(p, 1e-20)) in single precision, within two float steps of
// the result (1e-5 dB near -100 dB); what every DbKernel computes.
float analyser_db(float p) noexcept;

// Every variant, the scalar reference first.
std::size_t analyser_kernel_count() noexcept;
const AnalyserKernels &analyser_kernel(std::size_t i) noexcept;
// The best variant this CPU (and any forced cap) allows.
const AnalyserKernels &analyser_kernels_choose() noexcept;

namespace detail {
extern const AnalyserKernels kAnalyserScalar, kAnalyserSse2, kAnalyserAvx2;
}

}  // namespace qn
