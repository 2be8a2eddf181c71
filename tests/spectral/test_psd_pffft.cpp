// PFFFT's forward transform replayed with AVX-512 for the PSD estimator:
// its power equals PFFFT's own transform followed by the power of its bins,
// bit for bit, at every power-of-two length it takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/cpu.hpp"
#include "spectral/fft_plan.hpp"
#include "spectral/psd_kernels.hpp"
#include "spectral/psd_pffft.hpp"

namespace {

using qn_test::SameBits;
using PlanPtr = qn::Handle<pocketfft_plan_t, pocketfft_destroy_plan>;

// The estimator's steps on PFFFT: window, zero padding, PFFFT's unordered
// forward transform, the scalar power of its bins in DC-centred order.
std::vector<float> pffft_power(const std::vector<cf32> &x, const std::vector<float> &w, std::size_t nfft) {
  PlanPtr plan(pocketfft_plan_1d(nfft, -1));
  qn::Buffer<cf32> frame, z;
  if (!plan || !qn::plan_on_pffft(plan.get()) || !frame.allocate(nfft) || !z.allocate(nfft)) {
    ADD_FAILURE() << "PFFFT plan";
    return {};
  }
  qn::psd_window_scalar(x.data(), w.data(), x.size(), frame.data());
  float *zf = reinterpret_cast<float *>(z.data());
  if (!qn::plan_run_1d_cf32_pffft_order(plan.get(), frame.data(), zf)) ADD_FAILURE() << "unordered transform";
  std::vector<float> p(nfft);
  qn::psd_power_pffft_scalar(zf, nfft, p.data());
  return p;
}

std::vector<float> window_of(std::size_t n, std::uint32_t seed) {
  const auto c = qn_test::noise(n, seed);
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = 0.5f + 0.5f * c[i].re;
  return w;
}

// Segments of half the length (the analyser's), the whole length, an odd
// one and a short one, at every power of two from 64 to 2^20 (the longest
// it takes), finite, with an infinity (every bin then infinite or NaN, the
// NaN bits must agree) and with a NaN, which the replay refuses.
TEST(PsdPffft, PowerEqualsPffftsTransformAndPowerBitForBit) {
  qn::PsdPffft probe;
  if (!qn::psd_pffft_make(probe, 64, 32)) GTEST_SKIP() << "no AVX-512: the estimator uses PFFFT itself";
  for (std::size_t nfft = 64; nfft <= qn::kPsdPffftMaxNfft; nfft *= 2) {
    for (std::size_t seg : {nfft / 2, nfft, nfft / 2 - 3, std::size_t{5}}) {
      SCOPED_TRACE(::testing::Message() << "nfft " << nfft << " segment " << seg);
      qn::PsdPffft t;
      ASSERT_TRUE(qn::psd_pffft_make(t, nfft, seg));
      auto x = qn_test::noise(seg, static_cast<std::uint32_t>(nfft + seg));
      const auto w = window_of(seg, static_cast<std::uint32_t>(seg));
      for (int special = 0; special < 3; ++special) {
        if (special == 1) {
          x[seg / 3].im = -std::numeric_limits<float>::infinity();
          x[seg / 4].re = 3e38f;  // overflows in the passes
        }
        if (special == 2) x[seg - 1].re = std::numeric_limits<float>::quiet_NaN();  // also in the tail loop
        std::vector<float> got(nfft, -7.5f), a(2 * nfft, 9.0f), b(2 * nfft, 9.0f);
        const bool ran = qn::psd_pffft_power_avx512(t, x.data(), w.data(), seg, a.data(), b.data(), got.data());
        EXPECT_EQ(ran, special != 2) << "special " << special;
        if (ran) {
          EXPECT_TRUE(SameBits(pffft_power(x, w, nfft), got)) << "special " << special;
        } else {
          EXPECT_EQ(got[0], -7.5f);
        }
        if (nfft > 4096) break;  // the specials' path is the same at every length
      }
    }
  }
}

// Lengths the replay does not take leave PFFFT in charge; so does a CPU
// below AVX-512 (tested by capping the level).
TEST(PsdPffft, OtherLengthsAndLevelsAreRefused) {
  qn::PsdPffft t;
  for (std::size_t n : {std::size_t{16}, std::size_t{32}, std::size_t{48}, std::size_t{96}, std::size_t{1000},
                        2 * qn::kPsdPffftMaxNfft})
    EXPECT_FALSE(qn::psd_pffft_make(t, n, n / 2)) << n;
  EXPECT_FALSE(qn::psd_pffft_make(t, 64, 65));
  qn::testing::force_simd_level(qn::SimdLevel::kAvx2);
  EXPECT_FALSE(qn::psd_pffft_make(t, 1024, 512));
  qn::testing::force_simd_level(qn::kTopSimdLevel);
  EXPECT_EQ(t.nfft, 0u);
}

// The estimator with the replay and without it (the level capped below
// AVX-512: PFFFT itself) reads the same bits, through a run of segments, a
// segment holding a NaN (PFFFT's path after the replay has used the frame)
// and segments again.
TEST(PsdPffft, EstimatorReadsTheSameWithAndWithoutTheReplay) {
  struct Case {
    std::size_t seg, pad;
  };
  for (const Case c : {Case{512, 2}, Case{1000, 2}, Case{64, 1}}) {
    SCOPED_TRACE(c.seg);
    qn::Handle<psd_t, psd_destroy> fast(psd_create(c.seg, WINDOW_KAISER, c.pad, 0, ACC_TRACE_MEAN, 1e6, 6.0f, 1.0, 0.1));
    qn::testing::force_simd_level(qn::SimdLevel::kAvx2);
    qn::Handle<psd_t, psd_destroy> plain(psd_create(c.seg, WINDOW_KAISER, c.pad, 0, ACC_TRACE_MEAN, 1e6, 6.0f, 1.0, 0.1));
    qn::testing::force_simd_level(qn::kTopSimdLevel);
    ASSERT_TRUE(fast && plain);
    const std::size_t nfft = psd_power_twosided_max_out(fast.get());
    auto x = qn_test::noise(3 * c.seg, 41);
    for (int round = 0; round < 3; ++round) {
      if (round == 1) x[c.seg + 7].im = std::numeric_limits<float>::quiet_NaN();
      if (round == 2) x[c.seg + 7].im = 0.25f;
      psd_reset(fast.get());
      psd_reset(plain.get());
      EXPECT_EQ(psd_accumulate(fast.get(), x.data(), x.size()), 3u);
      EXPECT_EQ(psd_accumulate(plain.get(), x.data(), x.size()), 3u);
      std::vector<float> a(nfft), b(nfft);
      ASSERT_EQ(psd_power_twosided(fast.get(), nfft, a.data(), nfft), nfft);
      ASSERT_EQ(psd_power_twosided(plain.get(), nfft, b.data(), nfft), nfft);
      EXPECT_TRUE(SameBits(a, b)) << "round " << round;
    }
  }
}

}  // namespace
