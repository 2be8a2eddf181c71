// The transform for NEON: four butterflies per pass, as the SSE2 row.
// Strides of four and more broadcast each group's twiddles; the stride-1
// stage stores its four legs interleaved (vst4q). Every lane computes the
// reference's expression (butterfly4v, GCC's vector operators; the build
// keeps them from contracting into fused multiply-adds).
#include <arm_neon.h>

#include "analyser/analyser_fft.hpp"
#include "analyser/analyser_fft_body.hpp"

namespace {

Legs<float32x4_t> load_legs(const float *xr, const float *xi, std::size_t j, std::size_t quarter) {
  Legs<float32x4_t> x;
  for (std::size_t k = 0; k < 4; ++k) {
    x.r[k] = vld1q_f32(xr + j + k * quarter);
    x.i[k] = vld1q_f32(xi + j + k * quarter);
  }
  return x;
}

// Lane l of the four legs to floats 4 l .. 4 l + 3 of the 16 at y.
inline void store_interleaved4(const float32x4_t (&v)[4], float *y) {
  vst4q_f32(y, (float32x4x4_t{{v[0], v[1], v[2], v[3]}}));
}

void narrow1_neon(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  const std::size_t quarter = n / 4;
  if (quarter < 4) return stage4_narrow<1>(n, tw, xr, xi, yr, yi);
  for (std::size_t p = 0; p < quarter; p += 4) {
    float32x4_t w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = vld1q_f32(tw + k * quarter + p);
    const Legs<float32x4_t> y = butterfly4v(load_legs(xr, xi, p, quarter), w);
    store_interleaved4(y.r, yr + 4 * p);
    store_interleaved4(y.i, yi + 4 * p);
  }
}

void wide_neon(std::size_t n, std::size_t s, const float *tw, const float *xr, const float *xi, float *yr,
               float *yi) {
  const std::size_t quarter = n / 4, n0 = quarter / s;
  for (std::size_t p = 0; p < n0; ++p) {
    float32x4_t w[6];
    for (std::size_t k = 0; k < 6; ++k) w[k] = vdupq_n_f32(tw[k * n0 + p]);
    float *orr = yr + 4 * s * p, *oi = yi + 4 * s * p;
    for (std::size_t q = 0; q < s; q += 4) {
      const Legs<float32x4_t> y = butterfly4v(load_legs(xr, xi, s * p + q, quarter), w);
      for (std::size_t r = 0; r < 4; ++r) {
        vst1q_f32(orr + q + r * s, y.r[r]);
        vst1q_f32(oi + q + r * s, y.i[r]);
      }
    }
  }
}

void narrow4_neon(std::size_t n, const float *tw, const float *xr, const float *xi, float *yr, float *yi) {
  wide_neon(n, 4, tw, xr, xi, yr, yi);
}

}  // namespace

namespace qn {

void analyser_fft_neon(const AnalyserFftPlan &plan, const float *xr, const float *xi, float *ar, float *ai,
                       float *br, float *bi) {
  fft_body<narrow1_neon, narrow4_neon, wide_neon>(plan, xr, xi, ar, ai, br, bi);
}

}  // namespace qn
