/*
 * Checks the FFT block, the plans beneath it and the plain pocketfft interface against a direct
 * DFT computed in double precision. Accuracy is judged by relative error within a tolerance, while
 * runs that differ only in memory layout, capacity or heap state must agree bit for bit. Lengths
 * and shapes are chosen to reach both backends, PFFFT and pocketfft, and their different column
 * passes. Further tests cover refused arguments, partial output, zero padding, failing allocations
 * and the power read from PFFFT's unordered output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "spectral/fft_plan.hpp"
#include "spectral/psd_kernels.hpp"
#include "spectral/cfft_plain.h"

namespace {

using qn_test::SameBits;
using cd = std::complex<double>;

using FftPtr = qn::Handle<fft_t, fft_destroy>;
using PlanPtr = qn::Handle<pocketfft_plan_t, pocketfft_destroy_plan>;

using qn_test::AllocationsRestored;

// Direct double-precision DFT: the independent reference.
std::vector<cd> dft(const std::vector<cd> &x, bool forward) {
  // Costs n^2 steps and applies no scaling in either direction, which is the convention the
  // transforms under test are held to.
  const std::size_t n = x.size();
  const double sign = forward ? -1.0 : 1.0;
  std::vector<cd> y(n);
  for (std::size_t k = 0; k < n; ++k) {
    cd s = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing j * k modulo n keeps the angle within one turn, so sine and cosine lose no
      // accuracy to large arguments; for n = 1009 the raw product reaches about a million.
      const double ph = sign * 2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
      s += x[j] * cd(std::cos(ph), std::sin(ph));
    }
    y[k] = s;
  }
  return y;
}

// Row DFTs, then column DFTs, in double.
std::vector<cd> dft2(const std::vector<cd> &x, std::size_t rows, std::size_t cols, bool forward) {
  // Samples are row-major, so element (r, c) is at r * cols + c.
  std::vector<cd> y(x.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const auto row = dft(std::vector<cd>(x.begin() + r * cols, x.begin() + (r + 1) * cols), forward);
    std::copy(row.begin(), row.end(), y.begin() + r * cols);
  }
  for (std::size_t c = 0; c < cols; ++c) {
    std::vector<cd> col(rows);
    // A column is not contiguous, so it is gathered, transformed and scattered back over the row
    // results.
    for (std::size_t r = 0; r < rows; ++r) col[r] = y[r * cols + c];
    col = dft(col, forward);
    for (std::size_t r = 0; r < rows; ++r) y[r * cols + c] = col[r];
  }
  return y;
}

// ||got - ref|| / ||ref||.
template <class T>
double rel_error(const T *got, const std::vector<cd> &ref) {
  // Reads ref.size() elements from got, which must hold that many. A NaN in the output makes the
  // result NaN, and EXPECT_LT then fails.
  double num = 0, den = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    num += std::norm(cd(got[i].re, got[i].im) - ref[i]);
    den += std::norm(ref[i]);
  }
  return std::sqrt(num / den);
}

// Widens samples to double; scale brings integer formats to the range the transform uses, such as
// 2^-15 for ci16.
template <class T>
std::vector<cd> as_complex(const std::vector<T> &x, double scale = 1.0) {
  std::vector<cd> y;
  for (const auto &v : x) y.emplace_back(v.re * scale, v.im * scale);
  return y;
}

// Float noise widened without rounding, so the double transform and its reference start from
// identical values.
std::vector<cf64> noise64(std::size_t n, std::uint32_t seed) {
  std::vector<cf64> y;
  for (const auto &v : qn_test::noise(n, seed)) y.push_back(cf64{v.re, v.im});
  return y;
}

// Rounds noise to integers with full as the value for 1.0. The samples must stay within +-1 for
// the casts to keep them: 1.0 * 32767 just fits ci16. The casts are also needed because lround
// returns long, which braces would refuse to narrow.
template <class Int>
std::vector<Int> noise_int(std::size_t n, std::uint32_t seed, int full) {
  std::vector<Int> y;
  for (const auto &v : qn_test::noise(n, seed))
    y.push_back(Int{static_cast<decltype(Int::re)>(std::lround(v.re * full)),
                    static_cast<decltype(Int::im)>(std::lround(v.im * full))});
  return y;
}

constexpr double kSingle = 2e-6;  // single-precision transform, relative L2
// Bounds the error of the transform and of the direct sum together, as the reference is rounded
// too.
constexpr double kDouble = 1e-12;

// A transform length and whether its single-precision work is expected to run on PFFFT.
struct LengthCase {
  std::size_t n;
  bool on_pffft;
};

// PFFFT takes complex lengths that are multiples of 16 with no prime factors but 2, 3 and 5. 48 =
// 16 * 3 qualifies; 8, 24 and 100 are not multiples of 16, 112 = 16 * 7 has a 7, and 1009 is
// prime.
const LengthCase kLengths[] = {{16, true}, {48, true}, {80, true}, {1024, true},
                               {8, false}, {24, false}, {100, false}, {112, false}, {1009, false}};

class FftLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(FftLengths, SimdEligibilityDecidesTheBackend) {
  const auto c = GetParam();
  // The predicate and the finished plan are both asked, because a plan for an eligible length can
  // still end up on pocketfft when its staging cannot be allocated.
  EXPECT_EQ(qn::simd_eligible(c.n), c.on_pffft);
  PlanPtr p(pocketfft_plan_1d(c.n, -1));
  ASSERT_TRUE(p);
  EXPECT_EQ(qn::plan_on_pffft(p.get()), c.on_pffft);
}

TEST_P(FftLengths, EveryFormatMatchesTheReferenceDftAlignedAndMisaligned) {
  const std::size_t n = GetParam().n;
  // Only a negative direction is forward; 0 and 1 must both give the backward transform.
  for (int dir : {-1, 0, 1}) {
    SCOPED_TRACE(dir);
    const bool fwd = dir < 0;
    FftPtr f(fft_create(n, dir));
    ASSERT_TRUE(f);

    // Held to the double tolerance at every length, including those whose float transforms run on
    // PFFFT, so this path must not pass through single precision.
    const auto x64 = noise64(n, 3);
    std::vector<cf64> y64(n);
    ASSERT_EQ(fft_execute_cf64(f.get(), x64.data(), n, y64.data(), n), n);
    EXPECT_LT(rel_error(y64.data(), dft(as_complex(x64), fwd)), kDouble);

    const auto x32 = qn_test::noise(n, 4);
    const auto ref32 = dft(as_complex(x32), fwd);
    for (std::size_t in_off : {0, 1})
      for (std::size_t out_off : {0, 1}) {
        // One cf32 of offset leaves the buffer 8 bytes off 16-byte alignment.
        std::vector<cf32> in(n + 1), out(n + 1);
        // The vectors have one spare element, so an offset of one sample still leaves room for n.
        std::copy(x32.begin(), x32.end(), in.begin() + in_off);
        ASSERT_EQ(fft_execute_cf32(f.get(), in.data() + in_off, n, out.data() + out_off, n), n);
        EXPECT_LT(rel_error(out.data() + out_off, ref32), kSingle) << in_off << out_off;
      }

    // Integer input is scaled by 2^-15, so 32767 enters the transform as 0.99997; the reference
    // gets the same factor.
    const auto x16 = noise_int<ci16>(n, 5, 32767);
    for (std::size_t out_off : {0, 1}) {
      std::vector<cf32> out(n + 1);
      ASSERT_EQ(fft_execute_ci16(f.get(), x16.data(), n, out.data() + out_off, n), n);
      EXPECT_LT(rel_error(out.data() + out_off, dft(as_complex(x16, 0x1p-15), fwd)), kSingle);
    }
    // For ci8 the factor is 2^-7, so 127 becomes 0.992.
    const auto x8 = noise_int<ci8>(n, 6, 127);
    for (std::size_t out_off : {0, 1}) {
      std::vector<cf32> out(n + 1);
      ASSERT_EQ(fft_execute_ci8(f.get(), x8.data(), n, out.data() + out_off, n), n);
      EXPECT_LT(rel_error(out.data() + out_off, dft(as_complex(x8, 0x1p-7), fwd)), kSingle);
    }
  }
}

TEST_P(FftLengths, ForwardThenBackwardGivesNTimesTheInput) {
  const std::size_t n = GetParam().n;
  // Neither direction divides by n, so the pair returns each sample multiplied by n. The expected
  // values are scaled in double to keep rounding out of the reference.
  FftPtr fwd(fft_create(n, -1)), bwd(fft_create(n, 0));
  const auto x = qn_test::noise(n, 7);
  std::vector<cf32> X(n), y(n);
  fft_execute_cf32(fwd.get(), x.data(), n, X.data(), n);
  fft_execute_cf32(bwd.get(), X.data(), n, y.data(), n);
  std::vector<cd> scaled;
  for (const auto &v : x) scaled.emplace_back(v.re * static_cast<double>(n), v.im * static_cast<double>(n));
  EXPECT_LT(rel_error(y.data(), scaled), kSingle);

  const auto x64 = noise64(n, 8);
  std::vector<cf64> X64(n), y64(n);
  fft_execute_cf64(fwd.get(), x64.data(), n, X64.data(), n);
  fft_execute_cf64(bwd.get(), X64.data(), n, y64.data(), n);
  std::vector<cd> scaled64;
  for (const auto &v : x64) scaled64.emplace_back(v.re * static_cast<double>(n), v.im * static_cast<double>(n));
  EXPECT_LT(rel_error(y64.data(), scaled64), kDouble);
}

TEST_P(FftLengths, InPlaceMisalignedAndOutOfPlaceAgreeBitForBit) {
  const std::size_t n = GetParam().n;
  FftPtr f(fft_create(n, -1));
  const auto x = qn_test::noise(n, 9);
  std::vector<cf32> direct(n);
  // Result of separate input and output arrays, used as the bit pattern for the other layouts. A
  // layout that switched to the other backend could stay within the tolerance and would still fail
  // here.
  fft_execute_cf32(f.get(), x.data(), n, direct.data(), n);
  auto same = x;
  ASSERT_EQ(fft_execute_inplace_cf32(f.get(), same.data(), n, same.data(), n), n);
  EXPECT_TRUE(SameBits(same, direct));
  std::vector<cf32> shifted(n + 1);
  // One sample of offset moves the data off alignment, and the call below also works in place, so
  // both conditions are met at once.
  std::copy(x.begin(), x.end(), shifted.begin() + 1);
  fft_execute_cf32(f.get(), shifted.data() + 1, n, shifted.data() + 1, n);
  EXPECT_TRUE(SameBits(std::vector<cf32>(shifted.begin() + 1, shifted.end()), direct));

  const auto x64 = noise64(n, 10);
  std::vector<cf64> d64(n);
  fft_execute_cf64(f.get(), x64.data(), n, d64.data(), n);
  auto s64 = x64;
  ASSERT_EQ(fft_execute_inplace_cf64(f.get(), s64.data(), n, s64.data(), n), n);
  EXPECT_EQ(std::memcmp(s64.data(), d64.data(), n * sizeof(cf64)), 0);
}

INSTANTIATE_TEST_SUITE_P(Spectral, FftLengths, ::testing::ValuesIn(kLengths),
                         [](const ::testing::TestParamInfo<LengthCase> &i) { return "n" + std::to_string(i.param.n); });

// A two-dimensional shape and the backend expected for the plan as a whole, since both dimensions
// run on the same one.
struct ShapeCase {
  std::size_t rows, cols;
  bool on_pffft;
};

// 48 and 64 both qualify for PFFFT, while 56 = 8 * 7 does not and takes the 64-point rows to
// pocketfft with it. The single row of 24 checks that a column pass of length 1 does no harm.
const ShapeCase kShapes[] = {
    {48, 64, true},   // both dimensions eligible
    {56, 64, false},  // cols eligible, rows not: all on pocketfft, tiled column pass
    {16, 16, true},
    {6, 10, false},   // cols not a power of two: gathered column pass
    {1, 24, false},
};

class Fft2d : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Fft2d, MatchesTheSeparableReferenceAndRoundTrips) {
  const auto c = GetParam();
  const std::size_t total = c.rows * c.cols;
  for (int dir : {-1, 1}) {
    const bool fwd = dir < 0;
    PlanPtr p(pocketfft_plan_2d(c.rows, c.cols, dir));
    ASSERT_TRUE(p);
    EXPECT_EQ(qn::plan_on_pffft(p.get()), c.on_pffft);

    const auto x64 = noise64(total, 11);
    std::vector<cf64> y64(total);
    // The double-precision path must meet its own tolerance even for plans whose float work is on
    // PFFFT.
    pocketfft_execute_2d(p.get(), x64.data(), y64.data());
    EXPECT_LT(rel_error(y64.data(), dft2(as_complex(x64), c.rows, c.cols, fwd)), kDouble);

    const auto x32 = qn_test::noise(total, 12);
    const auto ref = dft2(as_complex(x32), c.rows, c.cols, fwd);
    std::vector<cf32> y32(total);
    pocketfft_execute_2d_cf32(p.get(), x32.data(), y32.data());
    EXPECT_LT(rel_error(y32.data(), ref), kSingle);
    // Same array in and out, and one sample off alignment.
    std::vector<cf32> shifted(total + 1);
    std::copy(x32.begin(), x32.end(), shifted.begin() + 1);
    // Overwriting the input must not disturb rows or columns still to be read, so the result has
    // to match the separate-array run bit for bit.
    pocketfft_execute_2d_cf32(p.get(), shifted.data() + 1, shifted.data() + 1);
    EXPECT_TRUE(SameBits(std::vector<cf32>(shifted.begin() + 1, shifted.end()), y32));
  }
  PlanPtr fwd(pocketfft_plan_2d(c.rows, c.cols, -1)), bwd(pocketfft_plan_2d(c.rows, c.cols, 0));
  const auto x = qn_test::noise(total, 13);
  std::vector<cf32> y(total);
  pocketfft_execute_2d_cf32(fwd.get(), x.data(), y.data());
  // The backward pass also runs in place. Each dimension adds its own length as a factor, so a 48
  // x 64 round trip returns 3072 times the input.
  pocketfft_execute_2d_cf32(bwd.get(), y.data(), y.data());
  std::vector<cd> scaled;
  for (const auto &v : x) scaled.emplace_back(v.re * static_cast<double>(total), v.im * static_cast<double>(total));
  EXPECT_LT(rel_error(y.data(), scaled), kSingle);
}

INSTANTIATE_TEST_SUITE_P(Spectral, Fft2d, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase> &i) {
                           // The letter x keeps the name valid for GoogleTest, which accepts only
                           // letters, digits and underscores.
                           return std::to_string(i.param.rows) + "x" + std::to_string(i.param.cols);
                         });

TEST(Fft, ZeroLengthsAreRefused) {
  EXPECT_EQ(fft_create(0, -1), nullptr);
  EXPECT_EQ(pocketfft_plan_1d(0, -1), nullptr);
  EXPECT_EQ(pocketfft_plan_2d(0, 16, -1), nullptr);
  EXPECT_EQ(pocketfft_plan_2d(16, 0, -1), nullptr);
  // (SIZE_MAX / 2) * 4 wraps to a value just below 2^64, so the product has to be checked before
  // it is used as a size.
  EXPECT_EQ(pocketfft_plan_2d(SIZE_MAX / 2, 4, -1), nullptr);  // rows x cols overflows
  EXPECT_EQ(make_cfft_plan(0), nullptr);
  // The three destroy functions must accept null, so callers can release a plan whose creation
  // failed.
  fft_destroy(nullptr);
  pocketfft_destroy_plan(nullptr);
  destroy_cfft_plan(nullptr);
}

TEST(Fft, KnownSpectra) {
  FftPtr f(fft_create(48, -1));
  // A constant input puts its whole sum, 48 * 1, in bin 0 and leaves rounding noise in the others.
  std::vector<cf32> ones(48, cf32{1, 0}), y(48);
  fft_execute_cf32(f.get(), ones.data(), 48, y.data(), 48);
  EXPECT_NEAR(y[0].re, 48.0f, 1e-5);
  for (std::size_t k = 1; k < 48; ++k) EXPECT_LT(std::hypot(y[k].re, y[k].im), 1e-5) << k;

  // 16 runs on PFFFT and 24 on pocketfft, so the integer scaling is checked in front of both
  // backends.
  for (std::size_t n : {16, 24}) {
    FftPtr g(fft_create(n, -1));
    std::vector<ci16> a(n, ci16{0, 0});
    a[0] = ci16{32767, 0};
    std::vector<cf32> out(n);
    ASSERT_EQ(fft_execute_ci16(g.get(), a.data(), n, out.data(), n), n);
    // An impulse at index 0 has the same value in every bin. 32767 / 32768 is exact in float, so
    // bits can be compared; that also requires the imaginary part to be +0 and not -0.
    for (const auto &v : out) EXPECT_TRUE(qn_test::same_bits(v, cf32{32767.0f / 32768.0f, 0.0f}));
    std::vector<ci8> b(n, ci8{0, 0});
    // The most negative ci8 value must reach exactly -1.0, which confirms a divisor of 128 and not
    // 127.
    b[0] = ci8{-128, 0};
    ASSERT_EQ(fft_execute_ci8(g.get(), b.data(), n, out.data(), n), n);
    for (const auto &v : out) EXPECT_EQ(v.re, -1.0f);
  }
}

TEST(Fft, SmallCapacityWritesTheFirstBinsThroughScratch) {
  for (std::size_t n : {16, 24}) {
    FftPtr f(fft_create(n, -1));
    const auto x = qn_test::noise(n, 14);
    std::vector<cf32> full(n);
    fft_execute_cf32(f.get(), x.data(), n, full.data(), n);
    std::vector<cf32> part(n, cf32{-7, -7});
    // With room for fewer than n bins the call cannot transform straight into the caller's array.
    // It returns the number written, and the sixth element must keep its -7.
    ASSERT_EQ(fft_execute_cf32(f.get(), x.data(), n, part.data(), 5), 5u);
    EXPECT_TRUE(SameBits(std::vector<cf32>(part.begin(), part.begin() + 5),
                         std::vector<cf32>(full.begin(), full.begin() + 5)));
    EXPECT_EQ(part[5].re, -7.0f);
    std::vector<cf32> again(n);
    // Spare capacity does not raise the count: the result is still n bins.
    EXPECT_EQ(fft_execute_cf32(f.get(), x.data(), n, again.data(), n + 3), n);
    EXPECT_TRUE(SameBits(again, full));
    // The bound is n whatever input count is passed, 1 or 999.
    EXPECT_EQ(fft_execute_cf32_max_out(f.get(), 1), n);
    EXPECT_EQ(fft_execute_ci8_max_out(f.get(), 999), n);
  }
}

// The counts the transform would otherwise read or write past.
TEST(Fft, ShortCountsAreRefusedAndShortInPlaceInputIsZeroPadded) {
  const std::size_t n = 16;
  FftPtr f(fft_create(n, -1));
  const auto x = qn_test::noise(n, 15);
  const std::vector<cf32> guard(n, cf32{-3, -3});
  // The guard values reveal output written by a call that reports 0.
  auto out = guard;
  EXPECT_EQ(fft_execute_cf32(f.get(), x.data(), n - 1, out.data(), n), 0u);
  EXPECT_EQ(fft_execute_cf32(f.get(), x.data(), 0, out.data(), n), 0u);
  EXPECT_TRUE(SameBits(out, guard));
  std::vector<cf64> x64(n), out64(n, cf64{-3, -3});
  EXPECT_EQ(fft_execute_cf64(f.get(), x64.data(), n - 1, out64.data(), n), 0u);
  EXPECT_EQ(out64[0].re, -3.0);
  std::vector<ci16> i16(n);
  std::vector<ci8> i8(n);
  // The integer formats refuse a capacity below n and return 0, unlike the cf32 call, which gives
  // the first bins.
  EXPECT_EQ(fft_execute_ci16(f.get(), i16.data(), n, out.data(), n - 1), 0u);
  EXPECT_EQ(fft_execute_ci16(f.get(), i16.data(), n - 1, out.data(), n), 0u);
  EXPECT_EQ(fft_execute_ci8(f.get(), i8.data(), n, out.data(), n - 1), 0u);
  EXPECT_EQ(fft_execute_ci8(f.get(), i8.data(), n - 1, out.data(), n), 0u);
  EXPECT_TRUE(SameBits(out, guard));
  // Zero capacity and a null state both come back as 0 bins.
  EXPECT_EQ(fft_execute_cf32(f.get(), x.data(), n, out.data(), 0), 0u);
  EXPECT_EQ(fft_execute_cf32(nullptr, x.data(), n, out.data(), n), 0u);

  // Three inputs: the transform of x[0..2] followed by zeros, on the direct
  // path (out held garbage) and on the scratch path (after a full frame).
  std::vector<cf32> padded(n, cf32{0, 0});
  std::copy(x.begin(), x.begin() + 3, padded.begin());
  std::vector<cf32> expect(n);
  fft_execute_cf32(f.get(), padded.data(), n, expect.data(), n);
  auto direct = guard;
  ASSERT_EQ(fft_execute_inplace_cf32(f.get(), x.data(), 3, direct.data(), n), n);
  EXPECT_TRUE(SameBits(direct, expect));
  std::vector<cf32> part(4);
  // Leaves all 16 samples in the scratch buffer. If the next call failed to clear positions 3 to
  // 15, those old values would enter its transform.
  fft_execute_inplace_cf32(f.get(), x.data(), n, part.data(), 4);
  ASSERT_EQ(fft_execute_inplace_cf32(f.get(), x.data(), 3, part.data(), 4), 4u);
  EXPECT_TRUE(SameBits(part, std::vector<cf32>(expect.begin(), expect.begin() + 4)));
}

TEST(Fft, PocketfftPlainInterfaceScalesByItsFactor) {
  cfft_plan p = make_cfft_plan(5);
  ASSERT_NE(p, nullptr);
  // Five complex values as interleaved real and imaginary doubles: an impulse, whose spectrum is 1
  // in every bin before the factor of 2.
  double c[10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cfft_forward(p, c, 2.0), 0);
  for (int k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(c[2 * k], 2.0);
  EXPECT_EQ(cfft_backward(p, c, 0.1), 0);
  EXPECT_NEAR(c[0], 1.0, 1e-15);  // 5 * 2 * 0.1
  // This interface reports errors through its return value, and a null plan gives -1.
  EXPECT_EQ(cfft_forward(nullptr, c, 1.0), -1);
  destroy_cfft_plan(p);
}

// PFFFT staging that cannot be allocated leaves the plan on pocketfft, with
// the same results to single-precision rounding.
TEST(Fft, FailedPffftStagingFallsBackToPocketfft) {
  AllocationsRestored restore;
  const std::size_t n = 48;
  const auto x = qn_test::noise(n, 16);
  const auto ref = dft(as_complex(x), true);
  bool saw_fallback = false;
  // Each pass lets one more allocation succeed. The first plans may be null, later ones exist
  // without PFFFT staging, and the loop ends once a plan runs on PFFFT; 200 bounds the search.
  for (long k = 0; k < 200; ++k) {
    qn::testing::fail_allocations_after(k);
    PlanPtr p(pocketfft_plan_1d(n, -1));
    // Allocation works again before the transform runs, so the result depends only on what the
    // plan got when it was made.
    qn::testing::fail_allocations_after(-1);
    if (!p) continue;
    std::vector<cf32> y(n);
    pocketfft_execute_1d_cf32(p.get(), x.data(), y.data());
    EXPECT_LT(rel_error(y.data(), ref), kSingle) << k;
    if (qn::plan_on_pffft(p.get())) break;
    saw_fallback = true;
  }
  // Without this check the test would pass even if no plan had ever taken the fallback.
  EXPECT_TRUE(saw_fallback);
}

// Every buffer a transform needs comes with the plan: with the heap refused,
// every format and shape still transforms, to the same bits.
TEST(Fft, TransformsAllocateNothing) {
  AllocationsRestored restore;
  // 24, 100 and 1009 run on pocketfft and 48 on PFFFT, so both backends are covered.
  for (std::size_t n : {24, 100, 1009, 48}) {  // 1009: Bluestein's algorithm
    SCOPED_TRACE(n);
    FftPtr f(fft_create(n, -1));
    const auto x = qn_test::noise(n, 17);
    const auto x64 = noise64(n, 18);
    const auto x16 = noise_int<ci16>(n, 19, 30000);
    // The output vectors are made before allocations are refused, so the section below contains
    // only the transforms. The 9s in e would show an in-place call that wrote nothing.
    std::vector<cf32> a(n), b(n), c(n), d(n), e(n, cf32{9, 9});
    std::vector<cf64> a64(n), b64(n);
    fft_execute_cf32(f.get(), x.data(), n, a.data(), n);
    fft_execute_cf64(f.get(), x64.data(), n, a64.data(), n);
    fft_execute_ci16(f.get(), x16.data(), n, c.data(), n);
    qn::testing::fail_allocations_after(0);
    EXPECT_EQ(fft_execute_cf32(f.get(), x.data(), n, b.data(), n), n);
    EXPECT_EQ(fft_execute_cf64(f.get(), x64.data(), n, b64.data(), n), n);
    EXPECT_EQ(fft_execute_ci16(f.get(), x16.data(), n, d.data(), n), n);
    EXPECT_EQ(fft_execute_inplace_cf32(f.get(), x.data(), n, e.data(), n), n);
    qn::testing::fail_allocations_after(-1);
    EXPECT_TRUE(SameBits(a, b));
    EXPECT_TRUE(SameBits(c, d));
    EXPECT_TRUE(SameBits(a, e));
    EXPECT_EQ(std::memcmp(a64.data(), b64.data(), n * sizeof(cf64)), 0);
    // Equal bits alone would also hold for two equally wrong runs, so the result made without the
    // heap is compared with the reference too.
    EXPECT_LT(rel_error(b.data(), dft(as_complex(x), true)), kSingle);
  }
  for (const auto &s : kShapes) {
    PlanPtr p(pocketfft_plan_2d(s.rows, s.cols, 1));
    const std::size_t total = s.rows * s.cols;
    const auto x = qn_test::noise(total, 20);
    std::vector<cf32> a(total), b(total);
    // The 2D call returns no status. b starts as zeros, so a transform that gave up for lack of
    // memory would show as different bits.
    pocketfft_execute_2d_cf32(p.get(), x.data(), a.data());
    qn::testing::fail_allocations_after(0);
    pocketfft_execute_2d_cf32(p.get(), x.data(), b.data());
    qn::testing::fail_allocations_after(-1);
    EXPECT_TRUE(SameBits(a, b)) << s.rows << "x" << s.cols;
  }
  // The plain interface is pocketfft's own: it takes its temporaries from
  // the heap, and says so when it cannot.
  cfft_plan plain = make_cfft_plan(24);
  std::vector<double> v(48, 1.0);
  qn::testing::fail_allocations_after(0);
  EXPECT_EQ(cfft_forward(plain, v.data(), 1.0), -1);
  qn::testing::fail_allocations_after(-1);
  // The plan must remain usable after the failed call.
  EXPECT_EQ(cfft_forward(plain, v.data(), 1.0), 0);
  destroy_cfft_plan(plain);
}

// The power read straight from PFFFT's unordered transform is the power of
// its ordered transform, DC-centred, bit for bit, with every row of the
// kernel, at every power-of-two length from 16 up to 2^22 (the analyser and
// the PSD estimator use powers of two only). Finite noise: a single infinite
// sample would make every bin infinite or NaN and hide a misplaced one (the
// kernel table's own test covers non-finite values). Plans that cannot take that
// path (backward, off alignment, pocketfft) say so and touch nothing.
TEST(Fft, PffftOrderPowerEqualsTheOrderedTransformsPower) {
  for (std::size_t n = 16; n <= (std::size_t{1} << 22); n *= 2) {
    SCOPED_TRACE(n);
    PlanPtr p(pocketfft_plan_1d(n, -1));
    ASSERT_TRUE(p && qn::plan_on_pffft(p.get()));
    // The unordered path refuses misaligned pointers, as the checks further down show, so these
    // arrays come from qn::Buffer.
    qn::Buffer<cf32> x, ordered, unordered;
    ASSERT_TRUE(x.allocate(n) && ordered.allocate(n) && unordered.allocate(n));
    const auto v = qn_test::noise(n, static_cast<std::uint32_t>(n));
    std::memcpy(x.data(), v.data(), n * sizeof(cf32));
    ASSERT_TRUE(qn::plan_run_1d_cf32(p.get(), x.data(), ordered.data()));
    float *z = reinterpret_cast<float *>(unordered.data());
    ASSERT_TRUE(qn::plan_run_1d_cf32_pffft_order(p.get(), x.data(), z));
    std::vector<float> want(n);
    // DC-centring swaps the two halves: for n = 16, bins 0 to 7 go to indices 8 to 15 and bins 8
    // to 15 to indices 0 to 7.
    qn::psd_power_scalar(ordered.data(), n / 2, want.data() + n / 2);
    qn::psd_power_scalar(ordered.data() + n / 2, n / 2, want.data());
    for (const auto &row : qn::psd_power_pffft_variants()) {
      // Rows that need a higher SIMD level than this CPU has are skipped, as running them would
      // fault.
      if (static_cast<int>(qn::simd_level()) < static_cast<int>(row.needs)) continue;
      // A power is never negative, so a bin the kernel left unwritten stands out as -7.5.
      std::vector<float> got(n, -7.5f);
      row.fn(z, n, got.data());
      EXPECT_TRUE(SameBits(want, got)) << row.name;
    }
  }
  const std::size_t n = 64;
  qn::Buffer<cf32> x, y;
  // One spare sample leaves room to shift a pointer by a float.
  ASSERT_TRUE(x.allocate(n + 1) && y.allocate(n + 1));
  // 24 * 7 = 168 is not a multiple of 16 and contains a 7, so that plan must be on pocketfft.
  PlanPtr back(pocketfft_plan_1d(n, 1)), fwd(pocketfft_plan_1d(n, -1)), pocket(pocketfft_plan_1d(24 * 7, -1));
  ASSERT_TRUE(back && fwd && pocket && !qn::plan_on_pffft(pocket.get()));
  y[0] = cf32{5.0f, 5.0f};
  float *out = reinterpret_cast<float *>(y.data());
  EXPECT_FALSE(qn::plan_run_1d_cf32_pffft_order(back.get(), x.data(), out));
  EXPECT_FALSE(qn::plan_run_1d_cf32_pffft_order(pocket.get(), x.data(), out));
  // Shifting by one float moves the pointer 4 bytes off alignment, first for the output and in the
  // next call for the input.
  EXPECT_FALSE(qn::plan_run_1d_cf32_pffft_order(fwd.get(), x.data(), out + 1));
  EXPECT_FALSE(qn::plan_run_1d_cf32_pffft_order(fwd.get(), reinterpret_cast<const cf32 *>(out + 1), out));
  // Has to come before the successful run below, which overwrites y.
  EXPECT_EQ(y[0].re, 5.0f);
  FftPtr f(fft_create(n, -1));
  // A short input is refused here and not zero-padded as in the in-place call.
  EXPECT_FALSE(qn::fft_run_cf32_pffft_order(f.get(), x.data(), n - 1, out));  // short input
  EXPECT_TRUE(qn::fft_run_cf32_pffft_order(f.get(), x.data(), n, out));
}

}  // namespace

namespace {

// The block's one-time scratch buffer has no error result to fail through.
TEST(FftDeathTest, ScratchThatCannotBeAllocatedEndsTheProcess) {
  // The threadsafe style starts the test binary afresh for the child process instead of only
  // forking, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FftPtr f(fft_create(16, -1));
  const auto x = qn_test::noise(16, 18);
  // Room for 4 of 16 bins forces the scratch path, and on a new block that buffer does not exist
  // yet. Allocations are refused only in the child process, so nothing has to be restored
  // afterwards.
  std::vector<cf32> y(4);
  EXPECT_DEATH(
      {
        qn::testing::fail_allocations_after(0);
        fft_execute_cf32(f.get(), x.data(), 16, y.data(), 4);
      },
      "");
}

}  // namespace
