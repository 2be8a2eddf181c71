/*
 * Checks the spectrum estimator from creation to saved state. Creation is tried with refused
 * arguments, with the FFT lengths it must choose and with each of its allocations failing. Tones,
 * cosines, noise and zeros are then accumulated in whole segments and read back as two-sided or
 * one-sided power, dB or dB per Hz. Some tests also look at the handle's window sums, full scale
 * and averaged trace to derive the expected values. A readout gives nothing until a segment has
 * been accumulated, and again after a reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "spectral/psd.hpp"

namespace {

using PsdPtr = qn::Handle<psd_t, psd_destroy>;

// Bits stay 0, so the scale comes from full_scale; 7.0f is the beta used when the window is
// Kaiser.
PsdPtr make(std::size_t seg_len, unsigned window, std::size_t pad, double full_scale = 1.0, double fs = 1000.0) {
  return PsdPtr(psd_create(seg_len, window, pad, 0, ACC_TRACE_MEAN, fs, 7.0f, full_scale, 0.0));
}

using Readout = std::size_t (*)(psd_t *, std::size_t, float *, std::size_t);

// Allocates cap entries, then shrinks to the count the readout returns. The size therefore shows
// how much was written, and an empty vector means there was no frame to read.
std::vector<float> read(psd_t *p, Readout r, std::size_t cap) {
  std::vector<float> out(cap);
  out.resize(r(p, cap, out.data(), cap));
  return out;
}

// The phase is computed in double and only the result is rounded to float, so the frequency stays
// exact enough over long signals.
std::vector<float> real_cosine(std::size_t n, double freq) {
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = static_cast<float>(std::cos(2.0 * M_PI * freq * static_cast<double>(k)));
  return x;
}

struct CreateCase {
  const char *what;
  std::size_t seg_len, pad, bits;
  unsigned window, avg_mode;
  double fs, full_scale;
};

// Each row spoils one thing and keeps the rest acceptable, so a refusal points at that cause. With
// a 64-bit size_t, (SIZE_MAX >> 1) + 2 is 2^63 + 1, and doubling it wraps to 2, which would pass
// as a tiny length. The last row needs 40 + 8 * 2^29 bytes, just over 4 GiB.
const CreateCase kRefused[] = {
    {"seg_len 1", 1, 1, 0, WINDOW_HANN, 0, 1e3, 1.0},
    {"fs 0", 64, 1, 0, WINDOW_HANN, 0, 0.0, 1.0},
    {"window 3", 64, 1, 0, 3, 0, 1e3, 1.0},
    {"avg_mode 4", 64, 1, 0, WINDOW_HANN, 4, 1e3, 1.0},
    {"full_scale 0", 64, 1, 0, WINDOW_HANN, 0, 1e3, 0.0},
    // Extreme arguments the literal rules would accept.
    {"bits 65", 64, 1, 65, WINDOW_HANN, 0, 1e3, 1.0},
    {"bits -1 from a signed caller", 64, 1, SIZE_MAX, WINDOW_HANN, 0, 1e3, 1.0},
    {"fs inf", 64, 1, 0, WINDOW_HANN, 0, INFINITY, 1.0},
    {"fs NaN", 64, 1, 0, WINDOW_HANN, 0, NAN, 1.0},
    {"full_scale inf", 64, 1, 0, WINDOW_HANN, 0, 1e3, INFINITY},
    {"full_scale NaN", 64, 1, 0, WINDOW_HANN, 0, 1e3, NAN},
    {"Hann of 2 points sums to zero", 2, 4, 0, WINDOW_HANN, 0, 1e3, 1.0},
    {"seg_len * pad wraps", (SIZE_MAX >> 1) + 2, 2, 0, WINDOW_HANN, 0, 1e3, 1.0},
    {"no power of two above seg_len", (std::size_t{1} << 63) + 1, 1, 0, WINDOW_HANN, 0, 1e3, 1.0},
    {"blob over 4 GiB", std::size_t{1} << 29, 1, 0, WINDOW_HANN, 0, 1e3, 1.0},
};

class PsdRefused : public ::testing::TestWithParam<CreateCase> {};

TEST_P(PsdRefused, CreateReturnsNull) {
  const auto &c = GetParam();
  psd_t *p = psd_create(c.seg_len, c.window, c.pad, c.bits, c.avg_mode, c.fs, 5.0f, c.full_scale, 0.0);
  EXPECT_EQ(p, nullptr);
  // In the expected case this passes a null pointer, so psd_destroy has to accept one.
  psd_destroy(p);
}

INSTANTIATE_TEST_SUITE_P(Spectral, PsdRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<CreateCase> &i) {
                           // gtest allows only letters, digits and underscores in these names and
                           // wants them unique, so two descriptions must not differ in punctuation
                           // alone: "fs 0" becomes "fs_0".
                           std::string s = i.param.what;
                           for (auto &ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// A Kaiser window of no number (NaN beta, or a beta whose Bessel series
// overflows) would make every readout NaN.
TEST(Psd, WindowThatSumsToNoNumberIsRefused) {
  for (float beta : {NAN, 1e6f, INFINITY})
    EXPECT_EQ(psd_create(64, WINDOW_KAISER, 1, 0, 0, 1e3, beta, 1.0, 0.0), nullptr) << beta;
  PsdPtr ok(psd_create(64, WINDOW_KAISER, 1, 0, 0, 1e3, -8.0f, 1.0, 0.0));
  EXPECT_TRUE(ok) << "a negative beta is the same window as its magnitude";
}

TEST(Psd, FftLengthAndFullScale) {
  // The FFT length is seg_len * pad rounded up to a power of two: 400 * 2 = 800 gives 1024, and an
  // exact power such as 512 * 2 is kept. A pad of 0 counts as 1.
  struct {
    std::size_t seg, pad, nfft;
  } lengths[] = {{400, 2, 1024}, {512, 2, 1024}, {1000, 1, 1024}, {1000, 0, 1024}, {2, 1, 2}, {3, 1, 4}};
  for (const auto &c : lengths) {
    PsdPtr p = make(c.seg, WINDOW_BLACKMAN_HARRIS, c.pad);
    ASSERT_TRUE(p) << c.seg;
    EXPECT_EQ(psd_power_twosided_max_out(p.get()), c.nfft);
    EXPECT_EQ(psd_psd_db_max_out(p.get()), c.nfft);
    EXPECT_EQ(psd_psd_dbhz_max_out(p.get()), c.nfft);
    EXPECT_EQ(psd_power_onesided_max_out(p.get()), c.nfft / 2 + 1);
    EXPECT_EQ(psd_state_bytes(p.get()), 40 + 8 * c.nfft);
  }
  // With full_scale 0 the scale comes from the bit count as 2^(bits - 1): 12 bits give 2048, and
  // 64 bits give 2^63, which a signed 64-bit integer could not hold.
  PsdPtr b12(psd_create(64, WINDOW_HANN, 1, 12, 0, 1e3, 0.0f, 0.0, 0.0));
  ASSERT_TRUE(b12);
  EXPECT_EQ(b12->full_scale, 2048.0);
  PsdPtr b64(psd_create(64, WINDOW_HANN, 1, 64, 0, 1e3, 0.0f, 0.0, 0.0));
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->full_scale, 9223372036854775808.0);
  PsdPtr hann = make(8, WINDOW_HANN, 1);
  // The 8-point symmetric Hann window sums to 3.5 and its squares to 2.625, so the noise bandwidth
  // is 8 * 2.625 / 3.5^2 = 1.7142857 bins.
  EXPECT_NEAR(hann->enbw_bins, 1.7142857, 1e-6);
}

struct ToneCase {
  unsigned window;
  std::size_t seg_len, pad;
};

// The rows cover segments that fill the FFT and segments that are zero-padded, such as 48 * 3 =
// 144 in 256 points.
const ToneCase kTones[] = {
    {WINDOW_HANN, 256, 1}, {WINDOW_KAISER, 400, 2}, {WINDOW_BLACKMAN_HARRIS, 100, 4},
    {WINDOW_HANN, 48, 3},  {WINDOW_KAISER, 64, 1},  {WINDOW_BLACKMAN_HARRIS, 1000, 1},
};

class PsdTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PsdTone, ToneOnABinReadsItsPowerInEveryUnit) {
  const auto c = GetParam();
  PsdPtr p = make(c.seg_len, c.window, c.pad), p2 = make(c.seg_len, c.window, c.pad, 2.0);
  ASSERT_TRUE(p && p2);
  // Two-sided output has frequency 0 at index h, so the tone of bin k is found at h + k. For 256
  // points k is 33, well away from frequency 0 and from Nyquist, where the one-sided view folds.
  const std::size_t nfft = psd_power_twosided_max_out(p.get()), h = nfft / 2, k = nfft / 8 + 1;
  const auto x = qn_test::tone(3 * c.seg_len, static_cast<double>(k) / static_cast<double>(nfft));
  EXPECT_EQ(psd_accumulate(p.get(), x.data(), x.size()), 3u);
  psd_accumulate(p2.get(), x.data(), x.size());

  const auto two = read(p.get(), psd_power_twosided, nfft);
  ASSERT_EQ(two.size(), nfft);
  EXPECT_NEAR(two[h + k], 1.0, 1e-5);
  const auto db = read(p.get(), psd_psd_db, nfft);
  EXPECT_NEAR(db[h + k], 0.0, 1e-4);
  // Doubling full_scale quarters the relative power: -6.02 dB.
  EXPECT_NEAR(read(p2.get(), psd_psd_db, nfft)[h + k], 10.0 * std::log10(0.25), 1e-4);
  const auto one = read(p.get(), psd_power_onesided, nfft);
  ASSERT_EQ(one.size(), h + 1);
  EXPECT_NEAR(one[k], 1.0, 2e-3);  // the mirror bin adds only leakage

  const double w = p->win_sum;
  // The noise bandwidth in Hz separates the two dB units. For the 256-point Hann row it is 1000 *
  // 95.625 / 127.5^2 = 5.88 Hz, so the per-Hz values lie 7.70 dB lower.
  const double enbw_db = 10.0 * std::log10(p->fs * p->win_sum_sq / (w * w));
  const auto dbhz = read(p.get(), psd_psd_dbhz, nfft);
  for (std::size_t i = 0; i < nfft; i += 7) EXPECT_NEAR(dbhz[i], db[i] - enbw_db, 1e-4) << i;
}

INSTANTIATE_TEST_SUITE_P(Spectral, PsdTone, ::testing::ValuesIn(kTones));

// A unit cosine is two complex tones of amplitude 0.5, at bins 32 and -32. Each has power 0.25,
// and the one-sided readout adds them to 0.5.
TEST(Psd, RealCosineSplitsBetweenTheTwoSides) {
  PsdPtr p = make(512, WINDOW_BLACKMAN_HARRIS, 1);
  const auto x = real_cosine(1024, 32.0 / 512.0);
  EXPECT_EQ(psd_accumulate_real(p.get(), x.data(), x.size()), 2u);
  const auto two = read(p.get(), psd_power_twosided, 512);
  EXPECT_NEAR(two[256 + 32], 0.25, 1e-5);
  EXPECT_NEAR(two[256 - 32], 0.25, 1e-5);
  EXPECT_NEAR(read(p.get(), psd_power_onesided, 512)[32], 0.5, 1e-5);
}

TEST(Psd, OneSidedNyquistIsWrittenOnlyWhenThereIsRoom) {
  PsdPtr p = make(16, WINDOW_HANN, 1);
  const auto x = qn_test::noise(16, 3);
  psd_accumulate(p.get(), x.data(), 16);
  const auto two = read(p.get(), psd_power_twosided, 16);
  // The -1 fill cannot be a power, so a slot that was not written stays recognisable.
  std::vector<float> out(9, -1.0f);
  ASSERT_EQ(psd_power_onesided(p.get(), 9, out.data(), 9), 9u);
  EXPECT_FLOAT_EQ(out[8], two[0]);  // the Nyquist bin, once
  EXPECT_FLOAT_EQ(out[0], two[8]);
  // Bins 3 and -3 sit at 8 + 3 and 8 - 3 in the two-sided order. Bin 0 and Nyquist have no partner
  // and are not summed.
  EXPECT_NEAR(out[3], two[11] + two[5], 1e-6);
  std::vector<float> short_out(9, -1.0f);
  ASSERT_EQ(psd_power_onesided(p.get(), 8, short_out.data(), 8), 8u);
  EXPECT_EQ(short_out[8], -1.0f);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(short_out[i], out[i]);
}

// The two float powers of a pair are added in single precision, then divided
// by win_sum^2 in double.
TEST(Psd, OneSidedPairSumIsSinglePrecision) {
  PsdPtr p = make(1024, WINDOW_HANN, 1);
  const auto x = qn_test::noise(2048, 21);
  psd_accumulate(p.get(), x.data(), x.size());
  std::vector<float> out(513);
  ASSERT_EQ(psd_power_onesided(p.get(), 513, out.data(), 513), 513u);
  // Must come after the readout above, which fills this buffer.
  const float *P = p->power.data();  // the averaged trace, as the readout copied it
  const double w2 = p->win_sum * p->win_sum;
  // Leaves out 0 and 512, which have no mirror bin to add. Float addition rounds, so summing in
  // double could change the last bit and fail the bitwise comparison.
  for (std::size_t k = 1; k < 512; ++k) {
    const float pair = P[512 + k] + P[512 - k];
    EXPECT_TRUE(qn_test::same_bits(out[k], static_cast<float>(pair / w2))) << k;
  }
}

TEST(Psd, ZerosReadTheFloorAndPartialSegmentsAreDropped) {
  PsdPtr p = make(64, WINDOW_KAISER, 2);
  std::vector<cf32> zeros(160, cf32{0, 0});
  // The last 32 of the 160 samples do not fill a segment of 64. The 128 points of the FFT come
  // from the padding and do not change how many samples a segment takes.
  EXPECT_EQ(psd_accumulate(p.get(), zeros.data(), 160), 2u);  // 2.5 segments
  for (float v : read(p.get(), psd_psd_db, 128)) EXPECT_EQ(v, -200.0f);
  psd_reset(p.get());
  for (Readout r : {psd_power_twosided, psd_power_onesided, psd_psd_db, psd_psd_dbhz})
    EXPECT_TRUE(read(p.get(), r, 128).empty());
  EXPECT_EQ(psd_accumulate(p.get(), zeros.data(), 63), 0u);
  EXPECT_TRUE(read(p.get(), psd_power_twosided, 128).empty());
  EXPECT_EQ(psd_accumulate(p.get(), zeros.data(), 64), 1u);
  EXPECT_EQ(read(p.get(), psd_power_twosided, 128).size(), 128u);
  // A cap below the number of bins shortens the readout instead of failing it.
  EXPECT_EQ(read(p.get(), psd_power_twosided, 5).size(), 5u);
}

TEST(Psd, BlobsRestoreAcrossEstimators) {
  // a and b both use 256 points, while pad 4 gives the third one 512, so a blob from a cannot fit
  // it.
  PsdPtr a = make(100, WINDOW_HANN, 2), b = make(100, WINDOW_HANN, 2), other = make(100, WINDOW_HANN, 4);
  const auto x = qn_test::noise(700, 5);
  psd_accumulate(a.get(), x.data(), x.size());
  std::vector<unsigned char> blob(psd_state_bytes(a.get()));
  psd_get_state(a.get(), blob.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob.data()), 4), "PSD ");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob.data()) + 16, 4), "ATRC");
  ASSERT_EQ(psd_set_state(b.get(), blob.data()), 0);
  EXPECT_TRUE(qn_test::SameBits(read(a.get(), psd_psd_db, 256), read(b.get(), psd_psd_db, 256)));
  EXPECT_EQ(psd_set_state(other.get(), blob.data()), ERR_INVAL);
  // A broken nested header is refused too, and changes nothing.
  blob[16] = 'X';
  std::vector<unsigned char> before(psd_state_bytes(b.get())), after(before.size());
  psd_get_state(b.get(), before.data());
  EXPECT_EQ(psd_set_state(b.get(), blob.data()), ERR_INVAL);
  psd_get_state(b.get(), after.data());
  EXPECT_EQ(before, after);
}

// Allows k allocations before the failure, with k growing from 0, so each allocation made by
// creation is the failing one once. Every such round must return null; the first k that lets
// creation finish ends the loop.
TEST(Psd, EveryAllocationFailureIsHandled) {
  qn_test::AllocationsRestored restore;
  for (long k = 0;; ++k) {
    qn::testing::fail_allocations_after(k);
    PsdPtr p = make(48, WINDOW_KAISER, 2);
    // Lifted before anything else runs, so that the accumulation below works without a limit.
    qn::testing::fail_allocations_after(-1);
    if (!p) continue;
    const auto x = qn_test::tone(96, 0.1);
    EXPECT_EQ(psd_accumulate(p.get(), x.data(), x.size()), 2u);
    break;
  }
}

}  // namespace
