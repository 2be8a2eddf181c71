// Every allocation a create or a growing work buffer makes is failed in turn
// (k = 0, 1, ... until everything succeeds). Each failed create returns NULL
// and frees what it made (LeakSanitizer checks in the sanitizer build); a
// streaming call whose buffer cannot grow produces nothing, and the block
// works afterwards exactly as one that never failed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "registry/all.hpp"

namespace {

using qn_test::BlockRow;

using qn_test::AllocationsRestored;

const std::vector<cf32> &input() { return qn_test::alloc_input(); }

psd_t *make_psd(unsigned window) { return qn_test::spectral_rows::make_psd_400(window); }

const bool kRowChecksReported = [] {
  qn_test::g_row_check_failed = [](const char *what) { ADD_FAILURE() << what; };
  return true;
}();

// Every block of the registry, once: a later row cannot shadow an earlier
// one in a suite or a fuzz corpus.
TEST(BlockRegistry, RowNamesAreUnique) {
  const auto &rows = qn_test::all_blocks();
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j) EXPECT_NE(rows[i].name, rows[j].name);
}

class EveryAllocation : public ::testing::TestWithParam<BlockRow> {};

// Equal to the reference: bit for bit, or within a relative tolerance where a
// failed optional allocation legitimately changes the arithmetic (an FFT plan
// that falls back from PFFFT to pocketfft).
::testing::AssertionResult Matches(const std::vector<float> &got, const std::vector<float> &expect, double tol) {
  if (tol == 0 || got.size() != expect.size()) return qn_test::SameBits(got, expect);
  double scale = 0;
  for (float v : expect) scale = std::fmax(scale, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - expect[i]) <= tol * scale))
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << expect[i];
  return ::testing::AssertionSuccess();
}

TEST_P(EveryAllocation, FailureIsHandledWithoutLeaksAndTheBlockRecovers) {
  const BlockRow &c = GetParam();
  AllocationsRestored restore;
  std::vector<float> expect;
  {
    void *ref = c.make();
    ASSERT_NE(ref, nullptr);
    if (c.use) expect = c.use(ref);
    c.destroy(ref);
  }
  // k = the number of allocations allowed to succeed; the loop ends with the
  // first run in which no allocation had to fail.
  long k = 0;
  for (;; ++k) {
    ASSERT_LT(k, 100000) << "allocations never stop failing";
    qn::testing::fail_allocations_after(k);
    void *p = c.make();
    std::vector<float> got;
    if (p && c.use) got = c.use(p);
    const bool injected = qn::testing::allocations_seen() > k;
    qn::testing::fail_allocations_after(-1);
    if (!p) {
      EXPECT_TRUE(injected) << "create failed with every allocation granted";
      continue;
    }
    if (c.use && got.empty()) {
      EXPECT_TRUE(injected) << "nothing produced with every allocation granted";
      got = c.use(p);  // the block works again once memory is back
      if (c.failed_use_changes_nothing)
        EXPECT_TRUE(Matches(got, expect, c.tolerance)) << "after a failed call at allocation " << k;
      else
        EXPECT_FALSE(got.empty()) << "no recovery after a failed call at allocation " << k;
    } else if (c.use) {
      EXPECT_TRUE(Matches(got, expect, injected ? c.tolerance : 0.0)) << "allocation " << k;
    }
    c.destroy(p);
    if (!injected) break;
  }
  EXPECT_GE(k, c.min_allocations) << "fewer allocations than the block is known to make";
  std::printf("[ alloc    ] %s: %ld failure points tried\n", c.name.c_str(), k);
}

INSTANTIATE_TEST_SUITE_P(Blocks, EveryAllocation, ::testing::ValuesIn(qn_test::alloc_rows(qn_test::all_blocks())),
                         [](const ::testing::TestParamInfo<BlockRow> &i) { return i.param.name; });

}  // namespace

// ---- Operations other than create that allocate

// Fails every allocation from the k-th on while fn runs; fn reports whether
// the operation failed as it should. Returns the number of points tried.
template <class Fn>
long each_failure_point(Fn fn) {
  AllocationsRestored restore;
  long k = 0;
  for (;; ++k) {
    if (k >= 100000) {
      ADD_FAILURE() << "allocations never stop failing";
      return k;
    }
    qn::testing::fail_allocations_after(k);
    fn(k);
    const bool injected = qn::testing::allocations_seen() > k;
    qn::testing::fail_allocations_after(-1);
    if (!injected) return k;
  }
}

TEST(AllocationFailure, TelemetryResizeKeepsTheOldRing) {
  qn_tlm_t *t = qn_tlm_create(256);
  ASSERT_NE(t, nullptr);
  const int id = qn_tlm_probe(t, "p", 1);
  long points = each_failure_point([&](long) {
    qn_tlm_emit_checked(t, static_cast<unsigned>(id), 1.0);  // one record waiting
    const std::size_t cap = qn_tlm_capacity(t);
    const int rc = qn_tlm_resize(t, 2 * cap);
    if (qn::testing::allocations_seen() > 0 && rc != 0) {
      EXPECT_EQ(rc, ERR_INVAL);
      EXPECT_EQ(qn_tlm_capacity(t), cap);
      EXPECT_EQ(qn_tlm_avail(t), 1u);  // the old ring and its record stay
    } else {
      EXPECT_EQ(rc, 0);
    }
    qn_tlm_record_t r[512];
    qn_tlm_read(t, 0, r, 512);
  });
  std::printf("[ alloc    ] qn_tlm_resize: %ld failure points tried\n", points);
  qn_tlm_destroy(t);
}

TEST(AllocationFailure, SettlingEstimateAnswersZeroWithoutItsScratchAgc) {
  const std::uint64_t expect = agc_settling_samples(0.01, 1.0, 20.0, 1.0);
  ASSERT_EQ(expect, 74u);
  long points = each_failure_point([&](long) {
    const std::uint64_t got = agc_settling_samples(0.01, 1.0, 20.0, 1.0);
    EXPECT_TRUE(got == 0 || got == expect);
  });
  EXPECT_GE(points, 1);
}

TEST(AllocationFailure, EnableAgcAndSetRateFailCleanly) {
  RateConverter *rc = RateConverter_create_matched(1, RC_SHAPE_RRC, 4, 32, 0.25, 0.35, 4.0);
  ASSERT_NE(rc, nullptr);
  long points = each_failure_point([&](long) {
    const int r = RateConverter_enable_agc(rc, 0.05, 0.3);
    if (r != 0) {
      EXPECT_EQ(r, ERR_INVAL);
      EXPECT_EQ(RateConverter_agc_gain_db(rc), 0.0);
    }
  });
  std::printf("[ alloc    ] RateConverter_enable_agc: %ld failure points tried\n", points);
  const auto x = qn_test::noise(4096, 5);
  std::vector<cf32> y(8192);
  points = each_failure_point([&](long) {
    RateConverter_set_rate(rc, 0.125);  // [CIC(8), matched resampler]
    const bool built = RateConverter_num_stages(rc) != 0;
    qn::testing::fail_allocations_after(-1);
    if (!built) {
      EXPECT_EQ(RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()), 0u);  // empty, still valid
      RateConverter_set_rate(rc, 0.125);
    }
    EXPECT_EQ(RateConverter_num_stages(rc), 2);
    EXPECT_GT(RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()), 0u);
    RateConverter_set_rate(rc, 0.25);
  });
  std::printf("[ alloc    ] RateConverter_set_rate: %ld failure points tried\n", points);
  RateConverter_destroy(rc);
}

// The one-sample operations allocate nothing, also through a CIC stage's
// compensation filter (whose work buffer is made at create).
TEST(AllocationFailure, OneSamplePushAllocatesNothing) {
  AllocationsRestored restore;
  RateConverter *ref = RateConverter_create(1, 0.125), *rc = RateConverter_create(1, 0.125);
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(rc, nullptr);
  const auto x = qn_test::noise(256, 8);
  std::vector<float> expect, got;
  cf32 y[4];
  for (const auto &v : x)
    for (std::size_t i = 0, n = RateConverter_execute_ctrl_push(ref, y, 4, v, 0.0); i < n; ++i)
      expect.insert(expect.end(), {y[i].re, y[i].im});
  qn::testing::fail_allocations_after(0);
  for (const auto &v : x)
    for (std::size_t i = 0, n = RateConverter_execute_ctrl_push(rc, y, 4, v, 0.0); i < n; ++i)
      got.insert(got.end(), {y[i].re, y[i].im});
  EXPECT_EQ(qn::testing::allocations_seen(), 0);
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(got.size(), 2 * x.size() / 8);
  EXPECT_TRUE(qn_test::SameBits(got, expect));
  RateConverter_destroy(ref);
  RateConverter_destroy(rc);
}

TEST(AllocationFailure, MeasurementsGiveNeutralResultsWithoutTheirTemporaries) {
  psd_t *p = make_psd(WINDOW_KAISER);
  ASSERT_NE(p, nullptr);
  psd_accumulate(p, input().data(), input().size());
  const double floor = psd_noise_floor(p), snr = psd_snr(p, -1e4, 1e4), sfdr = psd_sfdr(p, -300.0f);
  long points = each_failure_point([&](long) {
    const double f = psd_noise_floor(p);
    EXPECT_TRUE(f == 0.0 || f == floor);
    const double s = psd_snr(p, -1e4, 1e4);
    EXPECT_TRUE(s == 0.0 || s == snr || std::isfinite(s));
    const double d = psd_sfdr(p, -300.0f);
    EXPECT_TRUE(d == 0.0 || d == sfdr);
    const float v[5] = {0, 3, 1, 2, 0};
    peaks_peak_t peaks[4];
    const std::size_t n = find_peaks_f32(v, 5, 4, peaks, -1.0f);
    EXPECT_TRUE(n == 0 || n == 2);
    const double m = noise_floor_db(v, 5);
    EXPECT_TRUE(m == 0.0 || m == 1.0);
  });
  std::printf("[ alloc    ] psd measurements, find_peaks_f32, noise_floor_db: %ld failure points tried\n", points);
  psd_destroy(p);
}

// The FFT block's one-time scratch (an output capacity below the length) is
// the one allocation whose failure ends the process.
TEST(AllocationFailureDeathTest, FftScratchFailureAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fft_t *f = fft_create(64, -1);
  ASSERT_NE(f, nullptr);
  const auto x = qn_test::noise(64, 1);
  std::vector<cf32> y(5);
  EXPECT_DEATH(
      {
        qn::testing::fail_allocations_after(0);
        fft_execute_cf32(f, x.data(), 64, y.data(), 5);
      },
      "");
  EXPECT_EQ(fft_execute_cf32(f, x.data(), 64, y.data(), 5), 5u);  // with memory it works
  fft_destroy(f);
}

// A down-converter call that fails because its converter cannot grow its
// scratch buffers must leave the oscillator phase where it was.
TEST(AllocationFailure, DdcCallWhoseConverterCannotGrowLeavesThePhase) {
  AllocationsRestored restore;
  ddc_t *d = ddc_create(0.1, 0.1);
  ASSERT_NE(d, nullptr);
  std::vector<unsigned char> before(ddc_state_bytes(d)), after(before.size());
  ddc_get_state(d, before.data());
  const auto &x = input();
  std::vector<cf32> y(x.size());
  qn::testing::fail_allocations_after(1);  // the mixing buffer, then the converter's scratch fails
  EXPECT_EQ(ddc_execute(d, x.data(), x.size(), y.data(), y.size()), 0u);
  qn::testing::fail_allocations_after(-1);
  ddc_get_state(d, after.data());
  EXPECT_EQ(after, before);
  ddc_destroy(d);
}

// The analyser's restore grows its pending buffer: refused (not crashed) when
// that fails, and accepted again once memory is back.
TEST(AllocationFailure, SpecanRestoreRefusesWhenItsPendingBufferCannotGrow) {
  AllocationsRestored restore;
  auto make = [] { return specan_create(1.024e6, 200e3, 2e3, 0.0, 0.0, 0.0, 1.0, 0, 1, 4); };
  specan_t *src = make();
  ASSERT_NE(src, nullptr);
  std::vector<float> out(specan_execute_max_out(src));
  specan_execute(src, input().data(), 1000, out.data(), out.size());  // some samples pending
  std::vector<unsigned char> blob(specan_state_bytes(src)), got(blob.size());
  specan_get_state(src, blob.data());
  long k = 0;
  for (;; ++k) {
    ASSERT_LT(k, 1000);
    specan_t *dst = make();
    ASSERT_NE(dst, nullptr);
    qn::testing::fail_allocations_after(k);
    const int r = specan_set_state(dst, blob.data());
    const bool injected = qn::testing::allocations_seen() > k;
    qn::testing::fail_allocations_after(-1);
    if (r != 0) {
      EXPECT_TRUE(injected);
      EXPECT_EQ(r, ERR_INVAL);
      EXPECT_EQ(specan_set_state(dst, blob.data()), 0);
    }
    specan_get_state(dst, got.data());
    EXPECT_EQ(got, blob);
    specan_destroy(dst);
    if (!injected) break;
  }
  std::printf("[ alloc    ] specan_set_state: %ld failure points tried\n", k);
  specan_destroy(src);
}
