// Every kernel variant gives the scalar reference's bits: odd lengths,
// inputs misaligned by one sample, guard samples past the end untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "analyser/analyser_kernels.hpp"
#include "common/compare.hpp"
#include "common/signals.hpp"

namespace {

// Fills the outputs before a call, so an element that still has these bits was not written. The
// noise inputs lie in [-1, 1) and are scaled here by small factors, so no result computed from
// them comes near these values.
const cf32 kGuard{12345.0f, -6789.0f};

// Indexes the table without a bounds check: row 0 is the scalar reference, and the suite's
// parameters come from runnable(), which stays below the table's count.
const qn::AnalyserKernels &row(std::size_t i) { return *qn::analyser_kernel_variants()[i].fn; }
const char *row_name(std::size_t i) { return qn::analyser_kernel_variants()[i].name; }

// The parameter is a table row from 1 up, so the reference is not compared with itself.
class AnalyserKernel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AnalyserKernel, MixMatchesScalar) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  // A non-finite input, or a finite one whose product overflows float, is
  // reported wherever it lies (vector body or tail).
  const float kBad[] = {0.0f, INFINITY, NAN, FLT_MAX};
  // Odd lengths leave a remainder after vector blocks of any even width: 33 is two blocks of
  // sixteen plus one sample.
  for (std::size_t n : {1u, 7u, 33u, 1023u})
    for (float bad : kBad) {
      // The extra leading sample lets the kernels start at data() + 1, one cf32 past the
      // allocation's start. x[0] is not part of the input.
      auto x = qn_test::noise(n + 1, 3);
      // 0.0f stands for "no bad sample". Otherwise the kernel's sample (n * 5) / 7 is spoiled:
      // sample 0 for n = 1, sample 5 for n = 7, sample 730 for n = 1023.
      if (bad != 0.0f) x[1 + (n * 5) / 7] = cf32{bad, -bad};
      std::vector<cf64> t(n + 1);
      for (std::size_t i = 0; i <= n; ++i) t[i] = cf64{std::cos(0.01 * i), std::sin(0.01 * i)};
      std::vector<cf32> a(n + 2, kGuard), b(n + 2, kGuard);
      const bool ref_hit = ref.mix(x.data() + 1, n, t.data() + 1, 0.6, -0.8, a.data() + 1);
      const bool var_hit = var.mix(x.data() + 1, n, t.data() + 1, 0.6, -0.8, b.data() + 1);
      // (A NaN's payload may follow either operand: any NaN matches.)
      for (std::size_t i = 0; i < n + 2; ++i) {
        // The exemption needs both parts NaN in both outputs. A sample with one NaN part beside a
        // number must still match bit for bit.
        const bool nans = std::isnan(a[i].re) && std::isnan(b[i].re) && std::isnan(a[i].im) && std::isnan(b[i].im);
        ASSERT_TRUE(nans || qn_test::same_bits(a[i], b[i])) << name << " n=" << n << " bad=" << bad << " i=" << i;
      }
      bool any = false;
      // The expected report is worked out from the reference's own output, guards left out, so a
      // finite input whose product overflowed counts as a hit too.
      for (std::size_t i = 1; i <= n; ++i) any |= !std::isfinite(a[i].re) || !std::isfinite(a[i].im);
      EXPECT_EQ(ref_hit, any) << "n=" << n << " bad=" << bad;
      // An infinite or NaN input has to show in the output. FLT_MAX is not held to this, since
      // whether it overflows depends on the rotation at its position.
      EXPECT_TRUE(any || std::isfinite(bad)) << "n=" << n;
      EXPECT_EQ(var_hit, ref_hit) << name << " n=" << n << " bad=" << bad;
      // The loop above has shown a and b equal, guards included. This rules out both kernels
      // having overwritten a guard in the same way.
      EXPECT_TRUE(qn_test::same_bits(b[0], kGuard) && qn_test::same_bits(b[n + 1], kGuard));
    }
}

// The split mix gives the plain mix's samples, sample i in even[i / 2] or
// odd[i / 2]; nothing past either output is written.
TEST_P(AnalyserKernel, MixSplitMatchesTheMixByParity) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  // Even lengths fill both outputs equally, odd ones give the even output one sample more, and n =
  // 1 leaves the odd output empty.
  for (std::size_t n : {1u, 2u, 7u, 16u, 33u, 1023u})
    for (std::size_t bad_at : {n, n / 3, n - 1}) {  // n: no bad sample
    auto x = qn_test::noise(n + 1, 6);
    // With one infinite part, each component of a complex product has a single infinite term, so
    // infinity minus infinity does not arise. That matters because the comparison below makes no
    // allowance for NaN.
    if (bad_at < n) x[1 + bad_at].re = -INFINITY;
    std::vector<cf64> t(n + 1);
    for (std::size_t i = 0; i <= n; ++i) t[i] = cf64{std::cos(0.013 * i), std::sin(0.013 * i)};
    std::vector<cf32> whole(n, kGuard);
    const bool ref_hit = ref.mix(x.data() + 1, n, t.data() + 1, -0.28, 0.96, whole.data());
    // Even positions round up: n = 7 gives four even samples (0, 2, 4, 6) and three odd ones.
    const std::size_t ne = (n + 1) / 2, no = n / 2;
    std::vector<cf32> ev(ne + 2, kGuard), od(no + 2, kGuard);
    const bool var_hit = var.mix_split(x.data() + 1, n, t.data() + 1, -0.28, 0.96, ev.data() + 1, od.data() + 1);
    EXPECT_EQ(var_hit, ref_hit) << name << " n=" << n << " bad_at=" << bad_at;
    EXPECT_EQ(ref_hit, bad_at < n);
    // The added 1 skips the leading guard: sample 5 is looked up in od[3], sample 4 in ev[3].
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(qn_test::same_bits((i & 1 ? od : ev)[1 + i / 2], whole[i])) << name << " n=" << n << " i=" << i;
    EXPECT_TRUE(qn_test::same_bits(ev[0], kGuard) && qn_test::same_bits(ev[ne + 1], kGuard));
    EXPECT_TRUE(qn_test::same_bits(od[0], kGuard) && qn_test::same_bits(od[no + 1], kGuard));
  }
}

TEST_P(AnalyserKernel, HalfbandMatchesScalar) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  // Tap counts across the AVX-512 row's groups of eight taps (8, 9, 17:
  // a last group of one tap or of a full register of shift).
  for (std::size_t pairs : {2u, 5u, 8u, 9u, 17u, 21u}) {
    std::vector<float> taps(pairs);
    // All taps differ, so a tap applied to the wrong pair of samples changes the sum instead of
    // cancelling out.
    for (std::size_t k = 0; k < pairs; ++k) taps[k] = 0.01f * static_cast<float>(k + 1);
    // The history grows with the tap count: 2 pairs need 3 earlier samples, 21 pairs need 41.
    const std::size_t hist = 2 * pairs - 1;
    for (std::size_t count : {1u, 7u, 33u, 129u, 1023u}) {
      // From data() + 1 each input holds the hist + count samples of the call and one spare. The
      // two branches use different seeds, so swapping them changes the result.
      const auto ev = qn_test::noise(hist + count + 2, 4), od = qn_test::noise(hist + count + 2, 5);
      std::vector<cf32> a(count + 2, kGuard), b(count + 2, kGuard);
      ref.halfband(taps.data(), pairs, 0.5f, ev.data() + 1, od.data() + 1, hist, count, a.data() + 1);
      var.halfband(taps.data(), pairs, 0.5f, ev.data() + 1, od.data() + 1, hist, count, b.data() + 1);
      EXPECT_TRUE(qn_test::SameBits(a, b)) << name << " pairs=" << pairs << " count=" << count;
      EXPECT_TRUE(qn_test::same_bits(b[0], kGuard) && qn_test::same_bits(b[count + 1], kGuard));
    }
  }
}

// The split half-band gives the plain one's outputs, output t in even[t / 2]
// or odd[t / 2]; nothing past either output is written.
TEST_P(AnalyserKernel, HalfbandSplitMatchesTheHalfbandByParity) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  for (std::size_t pairs : {2u, 6u, 8u, 9u, 16u, 21u}) {
    std::vector<float> taps(pairs);
    for (std::size_t k = 0; k < pairs; ++k) taps[k] = 0.013f * static_cast<float>(k + 2);
    const std::size_t hist = 2 * pairs - 1;
    // 31, 32 and 33 straddle a multiple of sixteen and of thirty-two, and the even counts end on
    // an odd output, where both halves have equal length.
    for (std::size_t count : {1u, 2u, 31u, 32u, 33u, 129u, 300u, 1023u}) {
      const auto ev_in = qn_test::noise(hist + count + 2, 7), od_in = qn_test::noise(hist + count + 2, 8);
      std::vector<cf32> whole(count);
      ref.halfband(taps.data(), pairs, 0.5f, ev_in.data() + 1, od_in.data() + 1, hist, count, whole.data());
      const std::size_t ne = (count + 1) / 2, no = count / 2;
      std::vector<cf32> ev(ne + 2, kGuard), od(no + 2, kGuard);
      var.halfband_split(taps.data(), pairs, 0.5f, ev_in.data() + 1, od_in.data() + 1, hist, count, ev.data() + 1,
                         od.data() + 1);
      for (std::size_t t = 0; t < count; ++t)
        ASSERT_TRUE(qn_test::same_bits((t & 1 ? od : ev)[1 + t / 2], whole[t]))
            << name << " pairs=" << pairs << " count=" << count << " t=" << t;
      EXPECT_TRUE(qn_test::same_bits(ev[0], kGuard) && qn_test::same_bits(ev[ne + 1], kGuard));
      EXPECT_TRUE(qn_test::same_bits(od[0], kGuard) && qn_test::same_bits(od[no + 1], kGuard));
    }
  }
}

TEST_P(AnalyserKernel, DbMatchesScalar) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  for (std::size_t n : {1u, 7u, 33u, 1023u}) {
    std::vector<float> p(n + 1), off(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      // Over the longest run the exponents go from -100 to 39, so powers range from about 8e-31,
      // well under the 1e-20 floor, to about 1.8e12.
      p[i] = std::ldexp(1.0f + 0.37f * static_cast<float>(i % 7), static_cast<int>(i % 140) - 100);
      off[i] = 0.25f * static_cast<float>(i % 5);
    }
    p[1] = 0.0f;  // floored at 1e-20
    std::vector<float> a(n + 2, -1.0f), b(n + 2, -1.0f);
    ref.db(p.data() + 1, off.data() + 1, n, a.data() + 1);
    var.db(p.data() + 1, off.data() + 1, n, b.data() + 1);
    EXPECT_TRUE(qn_test::SameBits(a, b)) << name << " n=" << n;
    EXPECT_EQ(b[n + 1], -1.0f);
  }
}

TEST_P(AnalyserKernel, WindowAndPowerMatchScalar) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  for (std::size_t n : {1u, 7u, 33u, 1023u}) {
    const auto x = qn_test::noise(n + 1, 9);
    std::vector<float> w(n + 1);
    for (std::size_t i = 0; i <= n; ++i) w[i] = 0.5f - 0.5f * std::cos(0.37f * static_cast<float>(i));
    std::vector<cf32> a(n + 2, kGuard), b(n + 2, kGuard);
    ref.window(w.data() + 1, x.data() + 1, n, a.data() + 1);
    var.window(w.data() + 1, x.data() + 1, n, b.data() + 1);
    EXPECT_TRUE(qn_test::SameBits(a, b)) << name << " n=" << n;
    EXPECT_TRUE(qn_test::same_bits(b[0], kGuard) && qn_test::same_bits(b[n + 1], kGuard));
    // A power is never negative, so -1 cannot be mistaken for a result.
    std::vector<double> p(n + 2, -1.0), q(n + 2, -1.0);
    // One third has no exact binary form, so scaling at another point or in another precision
    // would show in the low bits.
    ref.power(x.data() + 1, n, 1.0 / 3.0, p.data() + 1);
    var.power(x.data() + 1, n, 1.0 / 3.0, q.data() + 1);
    EXPECT_EQ(std::memcmp(p.data(), q.data(), p.size() * sizeof(double)), 0) << name << " n=" << n;
    EXPECT_EQ(q[0], -1.0);
    EXPECT_EQ(q[n + 1], -1.0);
    // The square of a float is exact in double, so a fused multiply-add gives the same sum as
    // separate steps. The sum and the scaling are where rounding happens.
    const double re = x[1].re, im = x[1].im;
    EXPECT_EQ(p[1], (re * re + im * im) * (1.0 / 3.0)) << "in double";
    // power_db: the power, rounded to float, in dB plus the offset, as the two steps give it.
    std::vector<float> pf(n), off(n), two(n), one(n + 2, -1.0f);
    // The narrowing to float comes before the logarithm. power_db has to round at the same point,
    // or its last bits would differ from the two-step result.
    for (std::size_t i = 0; i < n; ++i) pf[i] = static_cast<float>(p[1 + i]), off[i] = 0.5f * static_cast<float>(i % 3);
    ref.db(pf.data(), off.data(), n, two.data());
    var.power_db(x.data() + 1, n, 1.0 / 3.0, off.data(), one.data() + 1);
    EXPECT_EQ(std::memcmp(two.data(), one.data() + 1, n * sizeof(float)), 0) << name << " n=" << n;
    EXPECT_EQ(one[0], -1.0f);
    EXPECT_EQ(one[n + 1], -1.0f);
  }
}

// The split-plane window and powers give the interleaved kernels' bits.
TEST_P(AnalyserKernel, SplitPlanesMatchTheInterleavedKernels) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  for (std::size_t n : {1u, 7u, 33u, 1023u}) {
    const auto x = qn_test::noise(n + 1, 10);
    std::vector<float> w(n + 1), off(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      w[i] = 0.5f - 0.5f * std::cos(0.29f * static_cast<float>(i));
      off[i] = 0.25f * static_cast<float>(i % 3);
    }
    std::vector<cf32> inter(n);
    ref.window(w.data() + 1, x.data() + 1, n, inter.data());
    std::vector<float> re(n + 2, -1.0f), im(n + 2, -1.0f);
    var.window_split(w.data() + 1, x.data() + 1, n, re.data() + 1, im.data() + 1);
    // ASSERT ends the test at the first mismatch, so the power checks below, which read the
    // variant's own planes, start from the same values as the reference.
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(qn_test::same_bits(inter[i], cf32{re[1 + i], im[1 + i]})) << name << " n=" << n << " i=" << i;
    EXPECT_TRUE(re[0] == -1.0f && re[n + 1] == -1.0f && im[0] == -1.0f && im[n + 1] == -1.0f);
    std::vector<double> p(n), q(n + 2, -1.0);
    ref.power(inter.data(), n, 1.0 / 7.0, p.data());
    var.power_split(re.data() + 1, im.data() + 1, n, 1.0 / 7.0, q.data() + 1);
    EXPECT_EQ(std::memcmp(p.data(), q.data() + 1, n * sizeof(double)), 0) << name << " n=" << n;
    EXPECT_TRUE(q[0] == -1.0 && q[n + 1] == -1.0);
    std::vector<float> d(n), e(n + 2, -1.0f);
    ref.power_db(inter.data(), n, 1.0 / 7.0, off.data() + 1, d.data());
    var.power_db_split(re.data() + 1, im.data() + 1, n, 1.0 / 7.0, off.data() + 1, e.data() + 1);
    EXPECT_EQ(std::memcmp(d.data(), e.data() + 1, n * sizeof(float)), 0) << name << " n=" << n;
    EXPECT_TRUE(e[0] == -1.0f && e[n + 1] == -1.0f);
  }
}

// The power in dB (split planes, interleaved) and the dB of powers over
// every range the logarithm splits on:
// powers from below the 1e-20 floor to past the float range (infinite
// once rounded), zeros, mantissas on both sides of sqrt(2), NaN and
// infinite parts; lengths across a vector row's passes, one float off.
TEST_P(AnalyserKernel, PowerDbSplitMatchesScalarOverTheWholeRange) {
  const auto &ref = row(0), &var = row(GetParam());
  const char *name = row_name(GetParam());
  const std::size_t n = 1023;
  std::vector<float> re(n + 1), im(n + 1), off(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    // The first two mantissas sit just below and just above sqrt(2), about 1.4142136. The third
    // case sweeps 1.00 to 1.40.
    const float mant = i % 3 == 0 ? 1.4142134f : i % 3 == 1 ? 1.4142137f : 1.0f + 0.01f * static_cast<float>(i % 41);
    re[i] = std::ldexp(mant, static_cast<int>(i % 151) - 80);
    // A nonzero imaginary part alone gives a scaled power of at least about 1.5e-13, so the floor
    // is reached just where this part is zero. At i = 5 the real part is 1.05 * 2^-75, and its
    // square is far below 1e-20.
    im[i] = i % 5 == 0 ? 0.0f : std::ldexp(0.7f, static_cast<int>(i % 37) - 20);
    off[i] = 0.125f * static_cast<float>(i % 9);
  }
  re[11] = im[11] = 0.0f;
  // These are the kernel's samples 11 to 14, so lengths from 15 up include them all. The square of
  // FLT_MAX still fits a double and becomes infinite on rounding to float.
  re[12] = NAN, im[13] = INFINITY, re[14] = -INFINITY, im[15] = FLT_MAX;
  for (std::size_t len : {1u, 15u, 16u, 63u, 64u, 65u, 1022u}) {
    std::vector<float> a(len + 2, -1.0f), b(len + 2, -1.0f);
    ref.power_db_split(re.data() + 1, im.data() + 1, len, 1.0 / 3.0, off.data() + 1, a.data() + 1);
    var.power_db_split(re.data() + 1, im.data() + 1, len, 1.0 / 3.0, off.data() + 1, b.data() + 1);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << name << " len=" << len;
    // The interleaved form, and the dB of the powers as floats.
    std::vector<cf32> x(len);
    std::vector<float> p(len);
    for (std::size_t i = 0; i < len; ++i) {
      x[i] = cf32{re[1 + i], im[1 + i]};
      p[i] = std::ldexp(re[1 + i], static_cast<int>(i % 11) * 4);
    }
    // Clears the split results, so values left from that call cannot pass for power_db's output.
    // The reference in a is kept for the comparison.
    std::fill(b.begin(), b.end(), -1.0f);
    var.power_db(x.data(), len, 1.0 / 3.0, off.data() + 1, b.data() + 1);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << name << " interleaved len=" << len;
    ref.db(p.data(), off.data() + 1, len, a.data() + 1);
    var.db(p.data(), off.data() + 1, len, b.data() + 1);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << name << " db len=" << len;
  }
}

TEST(AnalyserDb, IsTenLog10WithinTwoFloatStepsOfTheResult) {
  for (double v : {1e-20, 3.3e-17, 1e-12, 0.001, 0.5, 0.7071, 1.0, 1.4142, 1.5, 2.0, 123.4, 1e6}) {
    const float f = static_cast<float>(v);
    // Taken from the narrowed float, so the error of rounding v itself is not charged to
    // analyser_db.
    const double want = 10.0 * std::log10(static_cast<double>(f));
    // The relative term is about two float epsilons, and the absolute one covers results near 0
    // dB, such as v = 1.0. At 1e-20 the tolerance comes to about 4.9e-5 around -200.
    EXPECT_NEAR(qn::analyser_db(f), want, 1e-6 + 2.4e-7 * std::fabs(want)) << v;
  }
  // Zero is treated as the 1e-20 floor. Floats near 200 are about 1.5e-5 apart, so -200 itself is
  // the one float within this tolerance.
  EXPECT_NEAR(qn::analyser_db(0.0f), -200.0, 2e-6);
}

// Rows 1.. that this CPU runs.
template <class Fn>
std::vector<std::size_t> runnable(qn::KernelVariants<Fn> table) {
  std::vector<std::size_t> v;
  // Starts past the reference. On a CPU that supports no higher level the list is empty.
  for (std::size_t i = 1; i < table.count; ++i)
    if (static_cast<int>(table[i].needs) <= static_cast<int>(qn::simd_level())) v.push_back(i);
  return v;
}

// GoogleTest builds this list before test bodies run. The row names become test name suffixes, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, AnalyserKernel, ::testing::ValuesIn(runnable(qn::analyser_kernel_variants())),
                         [](const ::testing::TestParamInfo<std::size_t> &i) { return std::string(row_name(i.param)); });

TEST(AnalyserKernelTable, ReferenceFirstLevelsRisingOneChooser) {
  const auto rows = qn::analyser_kernel_variants();
  EXPECT_EQ(rows[0].needs, qn::SimdLevel::kScalar);
  // Strictly rising levels mean no two rows share one, so a level picks out at most one row.
  for (std::size_t i = 1; i < rows.count; ++i) EXPECT_LT(static_cast<int>(rows[i - 1].needs), static_cast<int>(rows[i].needs));
  for (int level = 0; level <= static_cast<int>(qn::kTopSimdLevel); ++level) {
    const auto l = static_cast<qn::SimdLevel>(level);
    // Compares addresses: the chooser must hand back the table's own row, not an equal copy.
    EXPECT_EQ(&qn::analyser_kernels_choose(l), qn::choose_variant(rows, l).fn);
    EXPECT_LE(static_cast<int>(qn::choose_variant(rows, l).needs), level);
  }
}

}  // namespace
