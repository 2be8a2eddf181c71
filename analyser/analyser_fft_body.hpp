// The transform's stages: the scalar reference's, and the fallbacks of the
// SIMD rows for lengths shorter than their registers. Each SIMD row passes
// its own stages to fft_body; all of them compute every output with
// butterfly4v.
#pragma once

#include <cstddef>

#include "analyser/analyser_fft.hpp"

namespace {

// The radix-4 butterfly of inputs a, b, c, d (one leg each) with twiddles
// w1, w2, w3:
//   y0 = (a + c) + (b + d)
//   y1 = w1 ((a - c) - i (b - d)),  y2 = w2 ((a + c) - (b + d)),
//   y3 = w3 ((a - c) + i (b - d)),
// each product w y = (wr yr - wi yi, wr yi + wi yr).
struct Twiddle3 {
  float r1, i1, r2, i2, r3, i3;
};

// The butterfly on values of type V: float here, a register of floats in
// the hand-vectorised stages (GCC's vector operators, lane by lane), so
// every variant computes each output by this one expression.
template <class V>
struct Legs {
  V r[4], i[4];
};

template <class V>
inline Legs<V> butterfly4v(const Legs<V> &x, const V (&w)[6]) {
  const V apc_r = x.r[0] + x.r[2], apc_i = x.i[0] + x.i[2], amc_r = x.r[0] - x.r[2], amc_i = x.i[0] - x.i[2];
  const V bpd_r = x.r[1] + x.r[3], bpd_i = x.i[1] + x.i[3], bmd_r = x.r[1] - x.r[3], bmd_i = x.i[1] - x.i[3];
  const V t1r = amc_r + bmd_i, t1i = amc_i - bmd_r;
  const V t2r = apc_r - bpd_r, t2i = apc_i - bpd_i;
  const V t3r = amc_r - bmd_i, t3i = amc_i + bmd_r;
  Legs<V> y;
  y.r[0] = apc_r + bpd_r;
  y.i[0] = apc_i + bpd_i;
  y.r[1] = w[0] * t1r - w[1] * t1i;
  y.i[1] = w[0] * t1i + w[1] * t1r;
  y.r[2] = w[2] * t2r - w[3] * t2i;
  y.i[2] = w[2] * t2i + w[3] * t2r;
  y.r[3] = w[4] * t3r - w[5] * t3i;
  y.i[3] = w[4] * t3i + w[5] * t3r;
  return y;
}

inline void butterfly4(const float *xr, const float *xi, std::size_t i, std::size_t quarter, const Twiddle3 &w,
                       float *yr, float *yi, std::size_t o, std::size_t step) {
  // (Written out leg by leg: the vectoriser takes no inner loops.)
  const Legs<float> x{{xr[i], xr[i + quarter], xr[i + 2 * quarter], xr[i + 3 * quarter]},
                      {xi[i], xi[i + quarter], xi[i + 2 * quarter], xi[i + 3 * quarter]}};
  const float wv[6] = {w.r1, w.i1, w.r2, w.i2, w.r3, w.i3};
  const Legs<float> y = butterfly4v(x, wv);
  yr[o] = y.r[0], yi[o] = y.i[0];
  yr[o + step] = y.r[1], yi[o + step] = y.i[1];
  yr[o + 2 * step] = y.r[2], yi[o + 2 * step] = y.i[2];
  yr[o + 3 * step] = y.r[3], yi[o + 3 * step] = y.i[3];
}

// Stage of stride S known at compile time (the first stages, whose groups
// are narrower than a register): group p's S butterflies, then the next.
template <std::size_t S>
void stage4_narrow(std::size_t n, const float *__restrict tw, const float *__restrict xr, const float *__restrict xi,
                   float *__restrict yr, float *__restrict yi) {
  const std::size_t quarter = n / 4, n0 = quarter / S;
  const float *w1r = tw, *w1i = tw + n0, *w2r = tw + 2 * n0, *w2i = tw + 3 * n0, *w3r = tw + 4 * n0,
              *w3i = tw + 5 * n0;
  for (std::size_t p = 0; p < n0; ++p) {
    const Twiddle3 w{w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p]};
    for (std::size_t q = 0; q < S; ++q) butterfly4(xr, xi, S * p + q, quarter, w, yr, yi, 4 * S * p + q, S);
  }
}

// Stage of stride s: each group's twiddles are shared by its s butterflies
// (contiguous in and out).
inline void stage4_wide(std::size_t n, std::size_t s, const float *__restrict tw, const float *__restrict xr,
                        const float *__restrict xi, float *__restrict yr, float *__restrict yi) {
  const std::size_t quarter = n / 4, n0 = quarter / s;
  for (std::size_t p = 0; p < n0; ++p) {
    const Twiddle3 w{tw[p], tw[n0 + p], tw[2 * n0 + p], tw[3 * n0 + p], tw[4 * n0 + p], tw[5 * n0 + p]};
    for (std::size_t q = 0; q < s; ++q) butterfly4(xr, xi, s * p + q, quarter, w, yr, yi, 4 * s * p + q, s);
  }
}

// The last stage of an odd power of two: n / 2 butterflies of two.
inline void stage2(std::size_t n, const float *__restrict xr, const float *__restrict xi, float *__restrict yr,
            float *__restrict yi) {
  const std::size_t h = n / 2;
  for (std::size_t q = 0; q < h; ++q) {
    const float ar = xr[q], ai = xi[q], br = xr[q + h], bi = xi[q + h];
    yr[q] = ar + br;
    yi[q] = ai + bi;
    yr[q + h] = ar - br;
    yi[q + h] = ai - bi;
  }
}

// The stages in order. Narrow1 and Narrow4 run the stages of stride 1 and
// 4, Wide the others (a hand-vectorised variant passes its own).
using NarrowStage = void (*)(std::size_t, const float *, const float *, const float *, float *, float *);
using WideStage = void (*)(std::size_t, std::size_t, const float *, const float *, const float *, float *, float *);

template <NarrowStage Narrow1 = stage4_narrow<1>, NarrowStage Narrow4 = stage4_narrow<4>,
          WideStage Wide = stage4_wide>
void fft_body(const qn::AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai, float *br,
              float *bi) {
  const std::size_t n = plan.n;
  const float *tw = plan.twiddles.data();
  const float *inr = xr, *ini = xi;
  float *outr = ar, *outi = ai;
  std::size_t s = 1;
  for (std::size_t t = 0; t < plan.stages; ++t) {
    switch (s) {
      case 1: Narrow1(n, tw, inr, ini, outr, outi); break;
      case 4: Narrow4(n, tw, inr, ini, outr, outi); break;
      default: Wide(n, s, tw, inr, ini, outr, outi); break;
    }
    tw += 6 * (n / (4 * s));
    s *= 4;
    inr = outr, ini = outi;
    outr = outr == ar ? br : ar;
    outi = outi == ai ? bi : ai;
  }
  if (s < n) stage2(n, inr, ini, outr, outi);
}

}  // namespace
