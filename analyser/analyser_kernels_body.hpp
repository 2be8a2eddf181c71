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

// 1 when the float has a non-finite value (exponent bits all ones), else 0.
inline std::uint32_t nonfinite_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return static_cast<std::uint32_t>((b & 0x7f800000u) == 0x7f800000u);
}

bool mix_body(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *y) {
  const float *xf = reinterpret_cast<const float *>(x);
  float *yf = reinterpret_cast<float *>(y);
  std::uint32_t hit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double tr = table[i].re, ti = table[i].im;
    const double lr = ar * tr - ai * ti;
    const double li = ar * ti + ai * tr;
    const double xr = xf[2 * i], xi = xf[2 * i + 1];
    const double re = xr * lr - xi * li;
    const double im = xr * li + xi * lr;
    const float fr = static_cast<float>(re), fi = static_cast<float>(im);
    yf[2 * i] = fr;
    yf[2 * i + 1] = fi;
    hit |= nonfinite_bits(fr) | nonfinite_bits(fi);
  }
  return hit != 0;
}

// mix_body's products, sample i to even[i / 2] (even i) or odd[i / 2].
bool mix_split_body(const cf32 *x, std::size_t n, const cf64 *table, double ar, double ai, cf32 *even, cf32 *odd) {
  bool hit = false;
  for (std::size_t j = 0; j < n / 2; ++j) {
    hit |= mix_body(x + 2 * j, 1, table + 2 * j, ar, ai, even + j);
    hit |= mix_body(x + 2 * j + 1, 1, table + 2 * j + 1, ar, ai, odd + j);
  }
  if (n & 1) hit |= mix_body(x + n - 1, 1, table + n - 1, ar, ai, even + n / 2);
  return hit;
}

// Outputs in tiles whose accumulators stay in L1; inside a tile every tap
// sweeps all outputs (re and im alike: the taps are real).
constexpr std::size_t kTile = 128;  // outputs

inline void halfband_body(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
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

// A half-band kernel's outputs, a tile at a time through the stack, split
// by parity.
template <void (*Kernel)(const float *, std::size_t, float, const cf32 *, const cf32 *, std::size_t, std::size_t,
                         cf32 *)>
void halfband_split_tiled(const float *taps, std::size_t pairs, float centre, const cf32 *a, const cf32 *b,
                          std::size_t hist, std::size_t count, cf32 *even, cf32 *odd) {
  cf32 tile[kTile];
  for (std::size_t t0 = 0; t0 < count; t0 += kTile) {  // kTile is even: t0 keeps the parity
    const std::size_t len = count - t0 < kTile ? count - t0 : kTile;
    Kernel(taps, pairs, centre, a + t0, b + t0, hist, len, tile);
    cf32 *e = even + t0 / 2, *o = odd + t0 / 2;
    for (std::size_t j = 0; j < len / 2; ++j) {
      e[j] = tile[2 * j];
      o[j] = tile[2 * j + 1];
    }
    if (len & 1) e[len / 2] = tile[len - 1];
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

void window_body(const float *w, const cf32 *x, std::size_t n, cf32 *y) {
  const float *xf = reinterpret_cast<const float *>(x);
  float *yf = reinterpret_cast<float *>(y);
  for (std::size_t i = 0; i < n; ++i) {
    yf[2 * i] = w[i] * xf[2 * i];
    yf[2 * i + 1] = w[i] * xf[2 * i + 1];
  }
}

void window_split_body(const float *w, const cf32 *x, std::size_t n, float *re, float *im) {
  const float *xf = reinterpret_cast<const float *>(x);
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = w[i] * xf[2 * i];
    im[i] = w[i] * xf[2 * i + 1];
  }
}

void power_split_body(const float *re, const float *im, std::size_t n, double scale, double *p) {
  for (std::size_t i = 0; i < n; ++i) {
    const double r = re[i], m = im[i];
    p[i] = (r * r + m * m) * scale;
  }
}

void power_db_split_body(const float *re, const float *im, std::size_t n, double scale, const float *off,
                         float *out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double r = re[i], m = im[i];
    out[i] = db_one(static_cast<float>((r * r + m * m) * scale)) + off[i];
  }
}

void power_body(const cf32 *X, std::size_t n, double scale, double *p) {
  const float *xf = reinterpret_cast<const float *>(X);
  for (std::size_t i = 0; i < n; ++i) {
    const double re = xf[2 * i], im = xf[2 * i + 1];
    p[i] = (re * re + im * im) * scale;
  }
}

void power_db_body(const cf32 *X, std::size_t n, double scale, const float *off, float *out) {
  const float *xf = reinterpret_cast<const float *>(X);
  for (std::size_t i = 0; i < n; ++i) {
    const double re = xf[2 * i], im = xf[2 * i + 1];
    out[i] = db_one(static_cast<float>((re * re + im * im) * scale)) + off[i];
  }
}

}  // namespace
