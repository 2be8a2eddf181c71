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
#include "reliability/alloc_cases.hpp"

namespace {

using qn_rel::AllocCase;
using qn_rel::alloc_case;
using qn_rel::flatten;

using qn_test::AllocationsRestored;

const std::vector<cf32> &input() {
  static const std::vector<cf32> x = qn_test::noise(5000, 77);
  return x;
}

[[maybe_unused]] std::vector<float> floats(const float *v, std::size_t n) { return std::vector<float>(v, v + n); }

// ---- Primitives
std::vector<float> use_fir(fir_t *f) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), fir_execute(f, x.data(), x.size(), y.data()));
}

fir_t *make_fir_real() {
  const float h[7] = {1, 2, 3, 4, 5, 6, 7};
  return fir_create_real(h, 7);
}

fir_t *make_fir_complex() {
  const auto h = qn_test::noise(33, 3);
  return fir_create(h.data(), h.size());
}

#if QN_WITH_STAGES
std::vector<float> use_resamp(resamp_t *r) {
  const auto &x = input();
  std::vector<cf32> y(4 * x.size());
  return flatten(y.data(), resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
}

resamp_t *make_resamp_custom() {
  std::vector<float> bank(64 * 9, 0.1f);
  return resamp_create_custom(64, 9, bank.data(), 1.5);
}

std::vector<float> use_hbdecim(hbdecim_t *h) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), hbdecim_execute(h, x.data(), x.size(), y.data(), y.size()));
}

hbdecim_t *make_hbdecim() {
  const float v[19] = {0.1f, -0.2f, 0.3f, 0.6f, 0.3f, -0.2f, 0.1f};
  return hbdecim_create(19, v);
}

std::vector<float> use_cic(cic_t *c) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), cic_decimate(c, x.data(), x.size(), y.data(), y.size()));
}

std::vector<float> use_hbdecim_r2c(hbdecim_r2c_t *h) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), hbdecim_r2c_execute(h, &x[0].re, 2 * x.size(), y.data(), y.size()));
}

hbdecim_r2c_t *make_hbdecim_r2c() {
  const float h[11] = {0.6f, -0.2f, 0.1f, -0.05f, 0.02f};
  return hbdecim_r2c_create(11, h);
}
#endif

#if QN_WITH_AGC
std::vector<float> use_agc(agc_t *a) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  agc_steps(a, x.data(), y.data(), y.size());
  return flatten(y.data(), y.size());
}
#endif

#if QN_WITH_RC

std::vector<float> use_rc(RateConverter *rc) {
  const auto &x = input();
  std::vector<cf32> y(RateConverter_execute_max_out(rc) + x.size());
  return flatten(y.data(), RateConverter_execute(rc, x.data(), x.size(), y.data(), y.size()));
}

std::vector<float> use_rc_ctrl(RateConverter *rc) {
  const auto &x = input();
  std::vector<cf32> y(2 * x.size());
  return flatten(y.data(), RateConverter_execute_ctrl(rc, x.data(), x.size(), y.data(), y.size(), 0.01));
}

RateConverter *make_matched_agc(unsigned shape, double rate) {
  RateConverter *rc = RateConverter_create_matched(1, shape, 4, 32, rate, 0.35, 4.0);
  if (rc && RateConverter_enable_agc(rc, 0.05, 0.3) != 0) {
    RateConverter_destroy(rc);
    return nullptr;
  }
  return rc;
}
#endif

#if QN_WITH_TELEMETRY
// The ring has no streaming of its own: a few records through it.
std::vector<float> use_tlm(qn_tlm_t *t) {
  const int id = qn_tlm_probe(t, "probe", 1);
  for (int i = 0; i < 5; ++i) qn_tlm_emit_checked(t, static_cast<unsigned>(id), i);
  qn_tlm_record_t r[8];
  std::vector<float> got;
  const std::size_t n = qn_tlm_read(t, 0, r, 8);
  for (std::size_t i = 0; i < n; ++i) got.push_back(r[i].value);
  return got;
}
#endif

#if QN_WITH_DDC
std::vector<float> use_ddc(ddc_t *d) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), ddc_execute(d, x.data(), x.size(), y.data(), y.size()));
}

std::vector<float> use_ddc_ctrl(ddc_t *d) {
  const auto &x = input();
  std::vector<cf32> y(x.size());
  return flatten(y.data(), ddc_execute_ctrl(d, x.data(), x.size(), y.data(), y.size(), 0.01, 0.003));
}
#endif

#if QN_WITH_SPECTRAL
// Out-of-place with room for the whole frame: the path without the one-time
// scratch (whose failure ends the process, checked on its own below).
std::vector<float> use_fft(fft_t *f) {
  const auto &x = input();
  std::vector<cf32> y(1024);
  return flatten(y.data(), fft_execute_cf32(f, x.data(), x.size(), y.data(), y.size()));
}

// The plan operations have no result: when pocketfft cannot get its
// temporary memory they fill the output with NaN, which counts as "nothing
// produced" here.
std::vector<float> plan_output(const std::vector<cf32> &y) {
  for (const auto &v : y)
    if (std::isnan(v.re) || std::isnan(v.im)) return {};
  return flatten(y.data(), y.size());
}

std::vector<float> use_plan_1d(pocketfft_plan_t *p) {
  std::vector<cf32> y(input().begin(), input().begin() + 1024);
  pocketfft_execute_1d_cf32(p, y.data(), y.data());
  return plan_output(y);
}

std::vector<float> use_plan_2d(pocketfft_plan_t *p) {
  std::vector<cf32> y(input().begin(), input().begin() + 48 * 64);
  pocketfft_execute_2d_cf32(p, y.data(), y.data());
  return plan_output(y);
}

std::vector<float> use_plan_2d_56(pocketfft_plan_t *p) {
  std::vector<cf32> y(input().begin(), input().begin() + 56 * 64);
  pocketfft_execute_2d_cf32(p, y.data(), y.data());
  return plan_output(y);
}

std::vector<float> use_acc_trace(acc_trace_t *t) {
  const float *v = &input()[0].re;
  acc_trace_accumulate(t, v, 100);
  acc_trace_accumulate(t, v + 100, 100);
  float out[100];
  return floats(out, acc_trace_value(t, 100, out, 100));
}

std::vector<float> use_psd(psd_t *p) {
  const auto &x = input();
  psd_accumulate(p, x.data(), x.size());
  std::vector<float> out(psd_psd_db_max_out(p));
  return floats(out.data(), psd_psd_db(p, out.size(), out.data(), out.size()));
}

psd_t *make_psd(unsigned window) { return psd_create(400, window, 2, 0, 0, 1e6, 6.0f, 1.0, 0.1); }
#endif

#if QN_WITH_ANALYSER
std::vector<float> use_analyser(analyser_t *a) {
  const auto &x = input();
  std::vector<float> out((analyser_execute_max_out(a, x.size()) + 1) * analyser_points(a));
  const std::size_t got = analyser_execute(a, x.data(), x.size(), out.data(), nullptr, out.size() / analyser_points(a));
  return floats(out.data(), got * analyser_points(a));
}

analyser_t *make_analyser(double span, int window) {
  analyser_config_t c;
  analyser_config_init(&c, 1.024e6);
  c.span = span;
  c.rbw = span / 100;
  c.window = window;
  c.trace = ANALYSER_MAX_HOLD;
  return analyser_create(&c);
}
#endif

#if QN_WITH_SPECAN
std::vector<float> use_specan(specan_t *s) {
  const auto &x = input();
  std::vector<float> out(specan_execute_max_out(s) + x.size());
  std::size_t got = 0;
  for (int rep = 0; rep < 4 && got == 0; ++rep)  // up to a completed frame
    got = specan_execute(s, x.data(), x.size(), out.data(), out.size());
  return floats(out.data(), got);
}
#endif

const AllocCase kCases[] = {
    alloc_case<lo_t>("lo", [] { return lo_create(0.1); }, lo_destroy),
    alloc_case<fir_t>("fir_real", make_fir_real, fir_destroy, use_fir),
    alloc_case<fir_t>("fir_complex", make_fir_complex, fir_destroy, use_fir),
#if QN_WITH_STAGES
    alloc_case<resamp_t>("resamp_standard_bank", [] { return resamp_create(0.7); }, resamp_destroy, use_resamp),
    alloc_case<resamp_t>("resamp_custom_bank", make_resamp_custom, resamp_destroy, use_resamp),
    alloc_case<hbdecim_t>("hbdecim", make_hbdecim, hbdecim_destroy, use_hbdecim),
    alloc_case<cic_t>("cic", [] { return cic_create(16); }, cic_destroy, use_cic),
    alloc_case<hbdecim_r2c_t>("hbdecim_r2c", make_hbdecim_r2c, hbdecim_r2c_destroy, use_hbdecim_r2c),
#endif
#if QN_WITH_TELEMETRY
    alloc_case<qn_tlm_t>("tlm", [] { return qn_tlm_create(1024); }, qn_tlm_destroy, use_tlm),
#endif
#if QN_WITH_AGC
    alloc_case<agc_t>("agc", [] { return agc_create(-3.0, 0.01, 0.5); }, agc_destroy, use_agc),
#endif
#if QN_WITH_RC
    alloc_case<RateConverter>("rc_halfband", [] { return RateConverter_create(1, 0.5); }, RateConverter_destroy,
                              use_rc),
    alloc_case<RateConverter>("rc_two_halfbands", [] { return RateConverter_create(1, 0.25); },
                              RateConverter_destroy, use_rc),
    alloc_case<RateConverter>("rc_cic_fir", [] { return RateConverter_create(1, 0.125); }, RateConverter_destroy,
                              use_rc),
    alloc_case<RateConverter>("rc_cic_fir_resampler", [] { return RateConverter_create(1, 0.1); },
                              RateConverter_destroy, use_rc),
    alloc_case<RateConverter>("rc_cic_fir_resampler_ctrl", [] { return RateConverter_create(1, 0.1); },
                              RateConverter_destroy, use_rc_ctrl),
    alloc_case<RateConverter>("rc_cic_interpolating", [] { return RateConverter_create(0, 1.0 / 12); },
                              RateConverter_destroy, use_rc),
    alloc_case<RateConverter>("rc_resampler_up", [] { return RateConverter_create(1, 2.5); },
                              RateConverter_destroy, use_rc),
    alloc_case<RateConverter>("rc_matched_rrc_agc", [] { return make_matched_agc(RC_SHAPE_RRC, 0.25); },
                              RateConverter_destroy, use_rc),
    alloc_case<RateConverter>("rc_matched_iandd_agc", [] { return make_matched_agc(RC_SHAPE_IANDD, 0.125); },
                              RateConverter_destroy, use_rc),
#endif
#if QN_WITH_DDC
    alloc_case<ddc_t>("ddc", [] { return ddc_create(0.1, 0.1); }, ddc_destroy, use_ddc),
    alloc_case<ddc_t>("ddc_ctrl", [] { return ddc_create(-0.05, 0.3); }, ddc_destroy, use_ddc_ctrl),
    alloc_case<ddc_t>("ddc_matched", [] { return ddc_create_matched(RC_SHAPE_RRC, 4, 16, -0.2, 0.25, 0.3, 2.0); },
                      ddc_destroy, use_ddc),
#endif
#if QN_WITH_SPECTRAL
    alloc_case<fft_t>("fft_pffft", [] { return fft_create(1024, -1); }, fft_destroy, use_fft, true, 1e-5),
    alloc_case<fft_t>("fft_pocketfft", [] { return fft_create(1000, 1); }, fft_destroy, use_fft),
    alloc_case<pocketfft_plan_t>("plan_1d", [] { return pocketfft_plan_1d(1024, -1); }, pocketfft_destroy_plan,
                                 use_plan_1d, true, 1e-5),
    alloc_case<pocketfft_plan_t>("plan_2d_pffft", [] { return pocketfft_plan_2d(48, 64, -1); },
                                 pocketfft_destroy_plan, use_plan_2d, true, 1e-5),
    alloc_case<pocketfft_plan_t>("plan_2d_pocketfft", [] { return pocketfft_plan_2d(56, 64, 1); },
                                 pocketfft_destroy_plan, use_plan_2d_56),
    alloc_case<acc_trace_t>("acc_trace", [] { return acc_trace_create(100, ACC_TRACE_MAX_HOLD, 0.0); },
                            acc_trace_destroy, use_acc_trace),
    alloc_case<psd_t>("psd_kaiser", [] { return make_psd(WINDOW_KAISER); }, psd_destroy, use_psd),
    alloc_case<psd_t>("psd_hann", [] { return make_psd(WINDOW_HANN); }, psd_destroy, use_psd),
#endif
#if QN_WITH_SPECAN
    alloc_case<specan_t>("specan_kaiser",
                         [] { return specan_create(2.048e6, 200e3, 300.0, 0.0, 5e3, 0.0, 1.0, 0, 1, 1); },
                         specan_destroy, use_specan, false),
    alloc_case<specan_t>("specan_hann_navg",
                         [] { return specan_create(1.024e6, 200e3, 2e3, 0.0, 0.0, 3.0, 1.0, 12, 0, 3); },
                         specan_destroy, use_specan, false),
#endif
#if QN_WITH_ANALYSER
    // A PFFFT setup that fails falls back to pocketfft: same frames to rounding.
    alloc_case<analyser_t>("analyser_halfbands", [] { return make_analyser(100e3, ANALYSER_KAISER); },
                           analyser_destroy, use_analyser, true, 1e-5),
    alloc_case<analyser_t>("analyser_whole_band", [] { return make_analyser(1.024e6, ANALYSER_HANN); },
                           analyser_destroy, use_analyser, true, 1e-5),
#endif
};

class EveryAllocation : public ::testing::TestWithParam<AllocCase> {};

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
  const AllocCase &c = GetParam();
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
  std::printf("[ alloc    ] %s: %ld failure points tried\n", c.name.c_str(), k);
}

INSTANTIATE_TEST_SUITE_P(Blocks, EveryAllocation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AllocCase> &i) { return i.param.name; });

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

#if QN_WITH_TELEMETRY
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
#endif

#if QN_WITH_AGC
TEST(AllocationFailure, SettlingEstimateAnswersZeroWithoutItsScratchAgc) {
  const std::uint64_t expect = agc_settling_samples(0.01, 1.0, 20.0, 1.0);
  ASSERT_EQ(expect, 74u);
  long points = each_failure_point([&](long) {
    const std::uint64_t got = agc_settling_samples(0.01, 1.0, 20.0, 1.0);
    EXPECT_TRUE(got == 0 || got == expect);
  });
  EXPECT_GE(points, 1);
}
#endif

#if QN_WITH_RC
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
#endif

#if QN_WITH_RC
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
#endif

#if QN_WITH_SPECTRAL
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
#endif

#if QN_WITH_DDC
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
#endif

#if QN_WITH_SPECAN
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
#endif
