// The kernel bodies, compiled once per variant (each including translation
// unit sets its own instruction set). Loops run across outputs so that a
// vectorising compiler keeps every output's operation order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quenra/quenra.h"

namespace {

void mix_body(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *y) {
  const float *xf = reinterpret_cast<const float *>(x);
  float *yf = reinterpret_cast<float *>(y);
  for (std::size_t i = 0; i < n; ++i) {
    const double tr = table[i].re, ti = table[i].im;
    const double lr = ar * tr - ai * ti;
    const double li = ar * ti + ai * tr;
    const double xr = xf[2 * i], xi = xf[2 * i + 1];
    const double re = xr * lr - xi * li;
    const double im = xr * li + xi * lr;
    yf[2 * i] = static_cast<float>(re);
    yf[2 * i + 1] = static_cast<float>(im);
  }
}

// Outputs in tiles whose accumulators stay in L1; inside a tile every tap
// sweeps all outputs (re and im alike: the taps are real).
constexpr std::size_t kTile = 128;  // outputs

void halfband_body(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                   std::size_t hist, std::size_t count, cf32 *out) {
  float acc[2 * kTile];
  const float *af = reinterpret_cast<const float *>(a);
  const float *bf = reinterpret_cast<const float *>(b);
  float *of = reinterpret_cast<float *>(out);
  for (std::size_t t0 = 0; t0 < count; t0 += kTile) {
    const std::size_t len = 2 * (count - t0 < kTile ? count - t0 : kTile);
    const std::size_t newest = hist + t0;                 // b index of the tile's first output
    const float *lo = bf + 2 * (newest + 1 - 2 * pairs);  // oldest sample of the first window
    const float *hi = bf + 2 * newest;
    {
      const float g = taps[0];
      for (std::size_t i = 0; i < len; ++i) acc[i] = g * (lo[i] + hi[i]);
    }
    for (std::size_t k = 1; k < pairs; ++k) {
      const float g = taps[k];
      const float *l = lo + 2 * k, *h = hi - 2 * k;
      for (std::size_t i = 0; i < len; ++i) acc[i] = acc[i] + g * (l[i] + h[i]);
    }
    const float *c = af + 2 * (newest + 1 - pairs);
    float *o = of + 2 * t0;
    for (std::size_t i = 0; i < len; ++i) o[i] = acc[i] + centre * c[i];
  }
}

// Exponent from the bits, the mantissa's logarithm from the atanh series
// around 1 (|s| <= 0.172). Integer steps for the clamp and the range split,
// so that the loop has no branch and vectorises.
inline float db_one(float p) {
  std::uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  const std::uint32_t floor_bits = 0x1E3CE508u;  // 1e-20f; positive floats order like their bits
  const std::int32_t clamped = std::max(static_cast<std::int32_t>(bits), static_cast<std::int32_t>(floor_bits));
  std::int32_t e = (clamped >> 23) - 127;
  std::int32_t mbits = (clamped & 0x007FFFFF) | 0x3F800000;
  const std::int32_t big = static_cast<std::int32_t>(mbits > 0x3FB504F3);  // mantissa above sqrt(2): halve it
  mbits -= big << 23;
  e += big;
  float m;
  std::memcpy(&m, &mbits, sizeof m);
  const float s = (m - 1.0f) / (m + 1.0f), s2 = s * s;
  const float series = s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9))));
  return 3.01029995664f * static_cast<float>(e) + 8.68588963807f * s * (1.0f + series);
}

void db_body(const float *p, const float *off, std::size_t n, float *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = db_one(p[i]) + off[i];
}

}  // namespace
