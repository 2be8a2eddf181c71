// Raw IQ into the analyser: every conversion row against the scalar
// reference and a double-precision reckoning (odd lengths, misaligned,
// guards, extreme codes); analyser_execute_iq against analyser_execute on
// the converted samples, and its power sums against the frames' powers
// added in frame order; NULL and bad arguments.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analyser/iq_convert.hpp"
#include "common/compare.hpp"
#include "common/signals.hpp"
#include "common/variants.hpp"
#include "core/alloc.hpp"
#include "quenra/quenra.h"

namespace {

const cf32 kGuard{12345.0f, -6789.0f};

// Components of n samples of a format as raw bytes, with the format's
// extreme codes (and, for floats, infinities, NaN, -0 and subnormals) among them.
std::vector<unsigned char> codes(int format, std::size_t n, std::uint32_t seed) {
  const std::size_t bytes = iq_sample_bytes(format);
  std::vector<unsigned char> raw(n * bytes + 16);
  const auto noise = qn_test::noise(n, seed);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const float u = i & 1 ? noise[i / 2].im : noise[i / 2].re;  // [-1, 1)
    unsigned char *at = raw.data() + i * bytes / 2;
    switch (format) {
      case IQ_CU8: {
        const std::uint8_t v = i % 11 == 0 ? 255 : i % 13 == 0 ? 0 : static_cast<std::uint8_t>(128 + 127 * u);
        std::memcpy(at, &v, 1);
        break;
      }
      case IQ_CS8: {
        const std::int8_t v = i % 11 == 0 ? 127 : i % 13 == 0 ? -128 : static_cast<std::int8_t>(127 * u);
        std::memcpy(at, &v, 1);
        break;
      }
      case IQ_CS16: {
        const std::int16_t v = i % 11 == 0 ? 32767 : i % 13 == 0 ? -32768 : static_cast<std::int16_t>(32767 * u);
        std::memcpy(at, &v, 2);
        break;
      }
      default: {
        const float special[] = {INFINITY, -0.0f, FLT_MAX, 1e-42f, NAN, -FLT_MIN};
        // In the first quarter only: the later frames are clean.
        const float v = i < n / 2 && i % 17 == 3 ? special[(i / 17) % 6] : u;
        std::memcpy(at, &v, 4);
      }
    }
  }
  return raw;
}

// Component i as the double the format holds.
double component(int format, const unsigned char *raw, std::size_t i) {
  switch (format) {
    case IQ_CU8: return raw[i];
    case IQ_CS8: return static_cast<std::int8_t>(raw[i]);
    case IQ_CS16: {
      std::int16_t v;
      std::memcpy(&v, raw + 2 * i, 2);
      return v;
    }
    default: {
      float v;
      std::memcpy(&v, raw + 4 * i, 4);
      return v;
    }
  }
}

struct Format {
  const char *name;
  int format;
  float centre, mult;
};

const Format kFormats[] = {
    {"cu8", IQ_CU8, 127.5f, 1.0f / 128},       {"cu8_scaled", IQ_CU8, 127.5f, 1.0f / 300},
    {"cs8", IQ_CS8, 0.0f, 1.0f / 128},         {"cs16", IQ_CS16, 0.0f, 1.0f / 32768},
    {"cs16_scaled", IQ_CS16, 0.0f, 0.7f / 32768}, {"cf32", IQ_CF32, 0.0f, 1.0f},
    {"cf32_scaled", IQ_CF32, 0.0f, 3.0f},
};

class IqFormat : public ::testing::TestWithParam<Format> {};

// The reference: each component's two float operations, checked in double
// (the difference of two floats near the codes and the product of two
// floats are exact in double, so one rounding gives the float result).
TEST_P(IqFormat, TheReferenceRoundsEachComponentOnce) {
  const Format f = GetParam();
  const std::size_t n = 1023;
  const auto raw = codes(f.format, n, 3);
  std::vector<cf32> out(n);
  const qn::IqConvertKernel ref = qn::iq_convert_kernel(*qn::iq_convert_variants()[0].fn, f.format);
  ref(raw.data(), n, f.centre, f.mult, out.data());
  const float *o = reinterpret_cast<const float *>(out.data());
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const float d = static_cast<float>(component(f.format, raw.data(), i) - static_cast<double>(f.centre));
    const float want = static_cast<float>(static_cast<double>(d) * static_cast<double>(f.mult));
    ASSERT_TRUE(qn_test::same_bits(o[i], want) || (std::isnan(o[i]) && std::isnan(want))) << f.name << " i=" << i;
  }
}

// Every row gives the reference's bits: odd lengths, input and output one
// sample off alignment, the guard past the output untouched.
TEST_P(IqFormat, EveryRowMatchesTheReference) {
  const Format f = GetParam();
  const std::size_t bytes = iq_sample_bytes(f.format);
  const qn::IqConvertKernel ref = qn::iq_convert_kernel(*qn::iq_convert_variants()[0].fn, f.format);
  qn_test::each_simd_variant(qn::iq_convert_variants(), [&](const char *name, const qn::IqConvertKernels *row) {
    const qn::IqConvertKernel var = qn::iq_convert_kernel(*row, f.format);
    for (std::size_t n : {1u, 7u, 33u, 1023u, 4097u}) {
      const auto raw = codes(f.format, n + 1, static_cast<std::uint32_t>(n));
      std::vector<cf32> a(n + 2, kGuard), b(n + 2, kGuard);
      ref(raw.data() + bytes, n, f.centre, f.mult, a.data() + 1);
      var(raw.data() + bytes, n, f.centre, f.mult, b.data() + 1);
      for (std::size_t i = 0; i < n + 2; ++i) {
        // (A NaN input stays a NaN; its payload may be quietened either way.)
        const bool nans = std::isnan(a[i].re) == std::isnan(b[i].re) && std::isnan(a[i].im) == std::isnan(b[i].im) &&
                          (std::isnan(a[i].re) || std::isnan(a[i].im));
        ASSERT_TRUE(qn_test::same_bits(a[i], b[i]) || nans) << name << " " << f.name << " n=" << n << " i=" << i;
      }
      EXPECT_TRUE(qn_test::same_bits(b[n + 1], kGuard)) << name << " n=" << n;
    }
  });
}

// The analyser fed raw IQ in uneven calls makes analyser_execute's frames
// and flags from the converted samples; the sums are the frames' detected
// powers added in frame order, flagged ones apart, frames with a
// non-finite point in neither.
TEST_P(IqFormat, TheAnalyserSeesTheConvertedSamplesAndSumsTheFramesPowers) {
  const Format f = GetParam();
  const std::size_t n = 150001, bytes = iq_sample_bytes(f.format);
  auto raw = codes(f.format, n, 11);
  if (f.format == IQ_CF32 && f.mult == 1.0f) {
    // A run of the largest floats: finite input whose filter sums overflow.
    const float big = FLT_MAX;
    for (std::size_t i = 2 * (n / 8); i < 2 * (n / 8 + 64); ++i) std::memcpy(raw.data() + 4 * i, &big, 4);
  }
  std::vector<cf32> x(n);
  ASSERT_EQ(iq_convert(f.format, raw.data(), n, f.centre, f.mult, x.data()), n);
  analyser_config_t c;
  analyser_config_init(&c, 2.048e6);
  c.span = 200e3;
  c.rbw = 2e3;
  c.points = 301;  // detector work: the detected powers are not the bins
  analyser_t *a = analyser_create(&c), *b = analyser_create(&c);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::size_t P = analyser_points(a), frames = analyser_execute_max_out(a, n);
  ASSERT_GT(frames, 20u);
  std::vector<float> want(frames * P), got(frames * P);
  std::vector<double> pw(frames * P);
  std::vector<uint8_t> fa(frames), fb(frames);
  ASSERT_EQ(analyser_execute_power(a, x.data(), n, want.data(), pw.data(), fa.data(), frames), frames);
  std::vector<double> sum(P, -1.0), flagged(P, -1.0);
  analyser_power_sum_t s{sum.data(), flagged.data(), 0, 0};
  std::size_t done = 0, at = 0;
  const std::size_t steps[] = {1, 4095, 4097, 333, 60000};
  qn::testing::fail_allocations_after(1000000);
  for (std::size_t k = 0; done < n; ++k) {
    const std::size_t len = std::min(steps[k % 5], n - done);
    at += analyser_execute_iq(b, raw.data() + done * bytes, len, f.format, f.centre, f.mult,
                              got.data() + at * P, fb.data() + at, frames - at, &s);
    done += len;
  }
  EXPECT_EQ(qn::testing::allocations_seen(), 0);
  qn::testing::fail_allocations_after(-1);
  ASSERT_EQ(at, frames);
  EXPECT_TRUE(qn_test::SameBits(want, got));
  EXPECT_EQ(fa, fb);
  std::vector<double> want_sum(P), want_flagged(P);
  std::uint64_t clean = 0, bad = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    bool finite = true;
    for (std::size_t i = 0; i < P; ++i) finite &= std::isfinite(want[k * P + i]);
    if (!finite) continue;
    std::vector<double> &to = fa[k] ? want_flagged : want_sum;
    std::uint64_t &count = fa[k] ? bad : clean;
    for (std::size_t i = 0; i < P; ++i) to[i] = count == 0 ? pw[k * P + i] : to[i] + pw[k * P + i];
    ++count;
  }
  EXPECT_EQ(s.frames, clean);
  EXPECT_EQ(s.frames_flagged, bad);
  if (clean) {
    EXPECT_TRUE(qn_test::SameBits(want_sum, sum));
  }
  if (bad) {
    EXPECT_TRUE(qn_test::SameBits(want_flagged, flagged));
  }
  if (f.format == IQ_CF32) {
    EXPECT_GT(bad, 0u);                  // the NaN and infinities flag frames
    EXPECT_GT(clean, 0u);
    // Levels stay finite even where the powers overflowed (the run of FLT_MAX): such frames
    // are summed, as the report's own fold of their powers sums them.
    bool overflowed = false;
    for (double v : pw) overflowed |= !std::isfinite(v);
    EXPECT_EQ(overflowed, f.mult == 1.0f);
  } else {
    EXPECT_EQ(clean, frames);
  }
  analyser_destroy(a);
  analyser_destroy(b);
}

INSTANTIATE_TEST_SUITE_P(Formats, IqFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

// Frames past max_frames are neither written nor summed; without a
// flagged sum flagged frames are not counted; a sum carries over calls.
TEST(AnalyserIq, OnlyWrittenFramesAreSummedAndSumsCarryOver) {
  analyser_config_t c;
  analyser_config_init(&c, 2.048e6);
  c.span = 200e3;
  c.rbw = 2e3;
  analyser_t *a = analyser_create(&c), *b = analyser_create(&c);
  const std::size_t n = 60000, P = analyser_points(a);
  auto x = qn_test::noise(n, 5);
  x[30000].re = NAN;
  const std::size_t frames = analyser_execute_max_out(a, n);
  std::vector<float> out(frames * P);
  std::vector<uint8_t> fl(frames);
  std::vector<double> pw(frames * P), sum(P);
  ASSERT_EQ(analyser_execute_power(a, x.data(), n, out.data(), pw.data(), fl.data(), frames), frames);
  analyser_power_sum_t s{sum.data(), nullptr, 0, 0};
  const std::uint64_t k0 = analyser_frames(b);
  const std::size_t first = analyser_execute_iq(b, x.data(), n / 2, IQ_CF32, 0.0f, 1.0f, out.data(), nullptr, 2, &s);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(s.frames, 2u);
  const std::size_t skipped = analyser_frames(b) - k0 - first;  // dropped past max_frames
  std::vector<float> rest(frames * P);
  const std::size_t more = analyser_execute_iq(b, x.data() + n / 2, n - n / 2, IQ_CF32, 0.0f, 1.0f, rest.data(),
                                               nullptr, frames, &s);
  ASSERT_EQ(first + skipped + more, frames);
  std::vector<double> want(P);
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    if ((k >= 2 && k < 2 + skipped) || fl[k]) continue;
    for (std::size_t i = 0; i < P; ++i) want[i] = count == 0 ? pw[k * P + i] : want[i] + pw[k * P + i];
    ++count;
  }
  EXPECT_GT(frames - count, skipped);  // the NaN flagged some
  EXPECT_EQ(s.frames, count);
  EXPECT_EQ(s.frames_flagged, 0u);
  EXPECT_TRUE(qn_test::SameBits(want, sum));
  analyser_destroy(a);
  analyser_destroy(b);
}

TEST(AnalyserIq, NullAndBadArgumentsChangeNothing) {
  EXPECT_EQ(iq_sample_bytes(IQ_CF32), 8u);
  EXPECT_EQ(iq_sample_bytes(IQ_CU8), 2u);
  EXPECT_EQ(iq_sample_bytes(IQ_CS8), 2u);
  EXPECT_EQ(iq_sample_bytes(IQ_CS16), 4u);
  EXPECT_EQ(iq_sample_bytes(4), 0u);
  EXPECT_EQ(iq_sample_bytes(-1), 0u);
  alignas(8) std::int16_t in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<cf32> out(4, kGuard);
  EXPECT_EQ(iq_convert(7, in, 2, 0.0f, 1.0f, out.data()), 0u);
  EXPECT_EQ(iq_convert(IQ_CS16, nullptr, 2, 0.0f, 1.0f, out.data()), 0u);
  EXPECT_EQ(iq_convert(IQ_CS16, in, 2, 0.0f, 1.0f, nullptr), 0u);
  EXPECT_EQ(iq_convert(IQ_CS16, reinterpret_cast<const char *>(in) + 1, 2, 0.0f, 1.0f, out.data()), 0u);
  EXPECT_EQ(iq_convert(IQ_CS16, nullptr, 0, 0.0f, 1.0f, nullptr), 0u);
  for (const cf32 &v : out) EXPECT_TRUE(qn_test::same_bits(v, kGuard));
  EXPECT_EQ(iq_convert(IQ_CS16, in, 2, 0.0f, 0.5f, out.data()), 2u);
  EXPECT_EQ(out[1].im, 2.0f);
  EXPECT_TRUE(qn_test::same_bits(out[2], kGuard));

  EXPECT_EQ(analyser_execute_iq(nullptr, in, 2, IQ_CS16, 0.0f, 1.0f, nullptr, nullptr, 0, nullptr), 0u);
  analyser_config_t c;
  analyser_config_init(&c, 1e6);
  analyser_t *a = analyser_create(&c);
  ASSERT_NE(a, nullptr);
  std::vector<float> f(analyser_points(a) * 4);
  double sum[1] = {0.0};
  analyser_power_sum_t no_sum{nullptr, sum, 0, 0};
  const auto big = codes(IQ_CS16, 50000, 1);
  EXPECT_EQ(analyser_execute_iq(a, big.data(), 50000, 9, 0.0f, 1.0f, f.data(), nullptr, 4, nullptr), 0u);
  EXPECT_EQ(analyser_execute_iq(a, nullptr, 50000, IQ_CS16, 0.0f, 1.0f, f.data(), nullptr, 4, nullptr), 0u);
  EXPECT_EQ(analyser_execute_iq(a, big.data(), 50000, IQ_CS16, 0.0f, 1.0f, nullptr, nullptr, 4, nullptr), 0u);
  EXPECT_EQ(analyser_execute_iq(a, big.data() + 1, 50000, IQ_CS16, 0.0f, 1.0f, f.data(), nullptr, 4, nullptr), 0u);
  EXPECT_EQ(analyser_execute_iq(a, big.data(), 50000, IQ_CS16, 0.0f, 1.0f, f.data(), nullptr, 4, &no_sum), 0u);
  EXPECT_EQ(analyser_position(a), 0u);  // nothing consumed
  EXPECT_EQ(analyser_execute_iq(a, big.data(), 50000, IQ_CS16, 0.0f, 1.0f, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(analyser_position(a), 50000u);  // no room: consumed, frames dropped
  analyser_destroy(a);
}

}  // namespace
