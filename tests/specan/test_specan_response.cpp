/*
 * Checks the analyser's reported frequency response through the public interface. For several
 * converter chains, the response at a display bin is compared with the level that a tone on that
 * bin really reads, so the frames serve as the reference. Further tests show that asking for the
 * response does not disturb the running core, that the output capacity is respected, and that a
 * refused allocation gives a count of 0 and never a wrong curve.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace {

using qn_test::SameBits;

using SpecanPtr = qn::Handle<specan_t, specan_destroy>;

using qn_test::AllocationsRestored;

// fs and span together decide the rate and so the converter's stages: 256000 / 2.048e6 is 1/8,
// while 640000 / 1e6 is 0.64.
struct Plan {
  const char *name;  // the converter's stages for fs_out / fs
  double fs, span;
};

// Rbw 1.9 bins of a 512-point segment: a Kaiser window with low sidelobes.
SpecanPtr make(const Plan &p) {
  // The output rate is 1.28 times the span but never above the input rate. Dividing it by the
  // bandwidth gives 512 / 1.9 = 269.5, which rounds up to n = 512 for each plan, and hence to 1024
  // bins.
  const double fs_out = p.fs < 1.28 * p.span ? p.fs : 1.28 * p.span;
  return SpecanPtr(specan_create(p.fs, p.span, 1.9 * fs_out / 512, 0.0, 0.0, 0.0, 1.0, 0, WINDOW_KAISER, 1));
}

// Shrinks to the count written, so an empty vector means that no response could be computed.
std::vector<float> response(const specan_t *s) {
  std::vector<float> r(specan_execute_max_out(s));
  r.resize(specan_response_db(s, r.data(), r.size()));
  return r;
}

// Two tests below pick rows by index, so new plans belong at the end.
const Plan kPlans[] = {
    {"CIC8", 2.048e6, 200e3},
    {"Halfband2", 1.024e6, 200e3},
    {"Resampler064", 1e6, 500e3},
    {"CIC8Resampler", 2.4e6, 200e3},
    {"Resampler1", 1e6, 1e6},
};

class SpecanResponse : public ::testing::TestWithParam<Plan> {};

// A tone on display bin i reads its amplitude through the chain: the frame
// itself is the independent reference for the response at that bin.
TEST_P(SpecanResponse, MatchesWhatATonePassingTheChainReads) {
  const Plan p = GetParam();
  SpecanPtr s = make(p);
  ASSERT_TRUE(s);
  const std::vector<float> r = response(s.get());
  const std::size_t size = specan_execute_max_out(s.get());
  ASSERT_EQ(r.size(), size);
  const double fs_out = p.fs < 1.28 * p.span ? p.fs : 1.28 * p.span;
  const double bin_hz = fs_out / 1024.0;  // nfft = 1024 for every plan here
  const long half = static_cast<long>(size / 2);
  // Offsets from the centre bin, covering both edges, points between and one close to DC. With
  // half = 400 they are -400, -300, -133, 7, 200, 360 and 400.
  for (long offset : {-half, -half * 3 / 4, -half / 3, 7L, half / 2, half * 9 / 10, half}) {
    // A new core for each tone keeps one tone's filter history out of the next measurement.
    SpecanPtr t = make(p);
    const double f = static_cast<double>(offset) * bin_hz;
    std::vector<cf32> x(1 << 16);
    for (std::size_t k = 0; k < x.size(); ++k) {
      // The phase is computed in double and narrowed only at the end, because a float phase would
      // lose accuracy over 65536 samples.
      const std::complex<double> v = 0.5 * std::polar(1.0, 2.0 * M_PI * f * static_cast<double>(k) / p.fs);
      x[k] = cf32{static_cast<float>(v.real()), static_cast<float>(v.imag())};
    }
    std::vector<float> frame(std::max<std::size_t>(size, x.size()));
    std::size_t got = 0;
    // Several frames: the last one is past the filters' start-up.
    for (std::size_t start = 0; start + 8192 <= x.size(); start += 8192) {
      const std::size_t n = specan_execute(t.get(), x.data() + start, 8192, frame.data(), frame.size());
      // Each frame overwrites the one before, so after the loop the buffer holds the newest one
      // and got its length.
      if (n) got = n;
    }
    ASSERT_EQ(got, size);
    const std::size_t i = static_cast<std::size_t>(offset + half);
    // Amplitude 0.5 is -6.02 dB, and the response must account for the rest of the reading.
    EXPECT_NEAR(frame[i], 20.0 * std::log10(0.5) + r[i], 0.05) << p.name << " bin offset " << offset;
  }
}

TEST_P(SpecanResponse, LeavesTheCoreUnchanged) {
  // Both cores get the same input, but only the first is asked for its response before each round.
  // From the second round on, that request falls in the middle of a stream with filter history in
  // place.
  SpecanPtr a = make(GetParam()), b = make(GetParam());
  std::vector<cf32> x(30000);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = cf32{std::sin(0.001f * k), std::cos(0.0137f * k)};
  std::vector<float> fa(x.size()), fb(x.size());
  for (int round = 0; round < 3; ++round) {
    (void)response(a.get());
    const std::size_t na = specan_execute(a.get(), x.data(), x.size(), fa.data(), fa.size());
    const std::size_t nb = specan_execute(b.get(), x.data(), x.size(), fb.data(), fb.size());
    ASSERT_EQ(na, nb);
    fa.resize(na), fb.resize(nb);
    EXPECT_TRUE(SameBits(fa, fb));
    // The sizes are passed as output capacities, so they have to be restored before the next
    // round.
    fa.resize(x.size()), fb.resize(x.size());
  }
  std::vector<unsigned char> ba(specan_state_bytes(a.get())), bb(specan_state_bytes(b.get()));
  specan_get_state(a.get(), ba.data());
  specan_get_state(b.get(), bb.data());
  // Equal frames could still hide a change that shows later, so the complete states are compared
  // as well.
  EXPECT_EQ(ba, bb);
}

INSTANTIATE_TEST_SUITE_P(Plans, SpecanResponse, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<Plan> &p) { return std::string(p.param.name); });

TEST(SpecanResponseSingleCic, DroopsNineDecibelsAtTheEdgesAndIsFlatAtDc) {
  SpecanPtr s = make(kPlans[0]);
  const std::vector<float> r = response(s.get());
  ASSERT_EQ(r.size(), 801u);
  // [sin(pi f R / fs) / (R sin(pi f / fs))]^4 at f = 100 kHz, R = 8, fs = 2.048 MHz.
  EXPECT_NEAR(r[0], -9.0692, 1e-3);
  // The display is symmetric about bin 400, so both edges lie 100 kHz from the centre and droop
  // alike. The response is normalised to exactly 0 dB at DC.
  EXPECT_NEAR(r[800], -9.0692, 1e-3);
  EXPECT_EQ(r[400], 0.0f);
}

TEST(SpecanResponseCapacity, WritesAtMostOutCap) {
  SpecanPtr s = make(kPlans[0]);
  const std::vector<float> full = response(s.get());
  std::vector<float> part(10, 1.0f);
  // The eighth element keeps its filler value, so the capacity bounds the write as well as the
  // returned count.
  EXPECT_EQ(specan_response_db(s.get(), part.data(), 7), 7u);
  EXPECT_TRUE(SameBits(std::vector<float>(part.begin(), part.begin() + 7),
                       std::vector<float>(full.begin(), full.begin() + 7)));
  EXPECT_EQ(part[7], 1.0f);
  EXPECT_EQ(specan_response_db(s.get(), part.data(), 0), 0u);
  // A null buffer or a null core yields a count of 0 even with a non-zero capacity.
  EXPECT_EQ(specan_response_db(s.get(), nullptr, 10), 0u);
  EXPECT_EQ(specan_response_db(nullptr, part.data(), 10), 0u);
}

TEST(SpecanResponseCapacity, EveryAllocationFailureIsHandled) {
  // This plan has a CIC followed by a resampler, so more than one stage contributes to the curve.
  SpecanPtr s = make(kPlans[3]);
  const std::vector<float> full = response(s.get());
  std::vector<float> out(full.size());
  AllocationsRestored restore;
  for (long k = 0;; ++k) {
    qn::testing::fail_allocations_after(k);
    // A refused allocation has to come back as 0. The first non-zero count must bring the complete
    // curve, bit for bit, or a failure was swallowed on the way.
    const std::size_t n = specan_response_db(s.get(), out.data(), out.size());
    qn::testing::fail_allocations_after(-1);
    if (n) {
      EXPECT_TRUE(SameBits(out, full));
      break;
    }
    // Bounds the search, which would otherwise run for ever if the call kept returning 0.
    ASSERT_LT(k, 100) << "never succeeded";
  }
}

}  // namespace
