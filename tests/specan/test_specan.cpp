/*
 * Exercises the spectrum analyser core through its C interface: creation, planning, execution,
 * retuning, reset and saved state. Samples pass a down-converter and gather in a pending buffer
 * until a whole block of n * navg is there; a power spectrum estimator then turns the newest block
 * into a cropped frame of dB values. The tests build cores from a Config, push noise, tones or
 * constants through execute() and look at the frame or at the core's fields. Some rebuild stages
 * of the chain to get the expected bits, and others restore state blobs or make allocations fail.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/compare.hpp"
#include "common/handles.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "specan/specan.hpp"
#include "spectral/psd.hpp"

namespace {

using qn_test::SameBits;

using SpecanPtr = qn::Handle<specan_t, specan_destroy>;

using qn_test::AllocationsRestored;

// Arguments of specan_create, with defaults that give a valid core: a decimated rate of 256 kHz, n
// = 512 and frames of 801 values. With bits at 0, full_scale sets the 0 dBFS level; a non-zero
// bits takes its place.
struct Config {
  double fs = 2.048e6, span = 200e3, rbw = 500.0, src_center = 0.0, center = 0.0, offset_db = 0.0,
         full_scale = 1.0;
  std::uint64_t bits = 0;
  int window = WINDOW_KAISER;
  std::uint64_t navg = 1;
};

// Hands the caller ownership of the core, or null when the settings are refused, so results go
// into a SpecanPtr or are compared with null.
specan_t *make(const Config &c) {
  return specan_create(c.fs, c.span, c.rbw, c.src_center, c.center, c.offset_db, c.full_scale, c.bits, c.window,
                       c.navg);
}

// Returns the frame that one call made, or an empty vector when no block was completed. The buffer
// starts at the largest size a call can fill and is cut to the returned count; the arguments are
// evaluated before resize runs, so data() and size() still describe the full buffer.
std::vector<float> execute(specan_t *s, const std::vector<cf32> &x) {
  std::vector<float> out(specan_execute_max_out(s));
  out.resize(specan_execute(s, x.data(), x.size(), out.data(), out.size()));
  return out;
}

// Comparing two of these blobs compares the down-converter, the estimator and the pending samples
// in one step.
std::vector<unsigned char> blob_of(const specan_t *s) {
  std::vector<unsigned char> b(specan_state_bytes(s));
  specan_get_state(s, b.data());
  return b;
}

// Settings and the geometry they must lead to. The test compares with exact equality, doubles
// included, so the rates must be exactly representable.
struct Derived {
  const char *name;
  Config config;
  double fs_out;
  std::size_t n, nfft, display_size, crop_start;
};

class SpecanSizes : public ::testing::TestWithParam<Derived> {};

// Asks the same sizes of a live core and of specan_plan, so a change to only one of the two
// calculations shows up here.
TEST_P(SpecanSizes, DerivedSizesFollowSpanAndRbw) {
  const auto &d = GetParam();
  SpecanPtr s(make(d.config));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fs_out, d.fs_out);
  EXPECT_EQ(s->n, d.n);
  EXPECT_EQ(s->nfft, d.nfft);
  EXPECT_EQ(s->display_size, d.display_size);
  EXPECT_EQ(s->crop_start, d.crop_start);
  EXPECT_EQ(specan_execute_max_out(s.get()), d.display_size);
  EXPECT_EQ(ddc_get_rate(s->ddc.get()), d.fs_out / d.config.fs);
  // 24 is a 16-byte header plus the 8-byte pending count. The pending area has room for a whole
  // block of 8-byte samples however few are waiting: 8 * 512 * 1 = 4096 bytes in the first row.
  EXPECT_EQ(specan_state_bytes(s.get()), 24 + ddc_state_bytes(s->ddc.get()) + psd_state_bytes(s->psd.get()) +
                                             8 * d.n * d.config.navg);
  // The same geometry asked of the settings, without a core.
  specan_plan_t p;
  ASSERT_EQ(specan_plan(d.config.fs, d.config.span, d.config.rbw, d.config.navg, &p), 0);
  EXPECT_EQ(p.fs_out, d.fs_out);
  EXPECT_EQ(p.bin_hz, d.fs_out / static_cast<double>(d.nfft));
  EXPECT_EQ(p.n, d.n);
  EXPECT_EQ(p.nfft, d.nfft);
  EXPECT_EQ(p.display_size, d.display_size);
  EXPECT_EQ(p.block, d.n * d.config.navg);
}

// Sets the fields that decide the geometry and the window, and leaves tuning, offset and full
// scale at their defaults.
Config with(double fs, double span, double rbw, int window = WINDOW_KAISER, std::uint64_t navg = 1) {
  Config c;
  c.fs = fs;
  c.span = span;
  c.rbw = rbw;
  c.window = window;
  c.navg = navg;
  return c;
}

// First row: 1.28 * 200 kHz = 256 kHz, 256000 / 500 = 512 = n, and nfft is twice that. The display
// reaches 0.390625 * 1024 = 400 bins to each side of the centre, so it has 801 values and starts
// at 512 - 400 = 112. With 300 Hz, 853.3 is rounded up to the power of two 1024.
const Derived kSizes[] = {
    {"cic8_rbw500", with(2.048e6, 200e3, 500), 256000, 512, 1024, 801, 112},
    {"halfbands_rbw2k", with(1.024e6, 200e3, 2e3), 256000, 128, 256, 201, 28},
    {"cic8_rbw300", with(2.048e6, 200e3, 300), 256000, 1024, 2048, 1601, 224},
    // fs below 1.28 span: no decimation, the display covers +-0.390625 fs.
    {"rate_one", with(100e3, 200e3, 1e3, WINDOW_HANN, 3), 100e3, 128, 256, 201, 28},
    // n = 2: the crop is bounded to 3 of the 4 bins.
    {"n_two", with(2.048e6, 200e3, 200e3), 256000, 2, 4, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Specan, SpecanSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<Derived> &p) { return std::string(p.param.name); });

TEST(Specan, PlanRefusesWhatCreateRefusesAndChangesNothing) {
  struct Rates {
    double fs, span, rbw;
    std::uint64_t navg;
  };
  // The 1e-3 Hz row asks for 256000 / 0.001 = 2.56e8 bins, above the 2^27 limit; the last row
  // makes n * navg overflow 64 bits.
  const Rates bad[] = {{0.0, 200e3, 500.0, 1},      {2.048e6, NAN, 500.0, 1}, {2.048e6, 200e3, -1.0, 1},
                       {2.048e6, 200e3, 1e-3, 1},   {2.048e6, 200e3, 500.0, 0}, {INFINITY, 200e3, 500.0, 1},
                       {2.048e6, 200e3, 500.0, UINT64_MAX}};
  for (const Rates &r : bad) {
    specan_plan_t p;
    // A non-zero fill lets the memcmp below show a write to the plan even if that write stores
    // zeros.
    std::memset(&p, 0x5a, sizeof p);
    const specan_plan_t before = p;
    EXPECT_EQ(specan_plan(r.fs, r.span, r.rbw, r.navg, &p), ERR_INVAL) << r.fs << " " << r.rbw;
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    SpecanPtr s(make(with(r.fs, r.span, r.rbw, WINDOW_KAISER, r.navg)));
    EXPECT_FALSE(s);
  }
  EXPECT_EQ(specan_plan(2.048e6, 200e3, 500.0, 1, nullptr), ERR_INVAL);
}

TEST(Specan, KaiserBetaMatchesTheRequestedBandwidth) {
  SpecanPtr exact(make(with(2.048e6, 200e3, 500)));
  EXPECT_EQ(exact->beta, 0.0) << "rbw * n = fs_out: the rectangular window";
  EXPECT_DOUBLE_EQ(qn::specan_realised_rbw(exact.get()), 500.0);

  // 256000 / 300 is rounded up to n = 1024, whose 250 Hz bins are narrower than the request, so
  // the Kaiser window has to widen them by a factor of 1.2.
  SpecanPtr wide(make(with(2.048e6, 200e3, 300)));
  EXPECT_GT(wide->beta, 0.0);
  std::vector<float> w(1024);
  kaiser_window(w.data(), w.size(), static_cast<float>(wide->beta));
  EXPECT_NEAR(kaiser_enbw(w.data(), w.size()), 1.2, 1e-5) << "300 Hz is 1.2 bins of 250 Hz";
  EXPECT_NEAR(qn::specan_realised_rbw(wide.get()), 300.0, 0.01);

  // Hann has a fixed shape and no beta to adjust, so the realised bandwidth is its own 1.5 bins,
  // 375 Hz, and not the 300 Hz asked for.
  SpecanPtr hann(make(with(2.048e6, 200e3, 300, WINDOW_HANN)));
  EXPECT_EQ(hann->beta, 0.0);
  EXPECT_NEAR(qn::specan_realised_rbw(hann.get()), 1.5 * 250.0, 0.5) << "Hann: about 1.5 bins";
}

TEST(Specan, FramesNeedAWholeBlock) {
  SpecanPtr s(make(Config{}));
  // 64 inputs decimated by 8 give 8 samples, far short of the 512 in a block. The next 65536 give
  // 8192 more, enough for sixteen blocks, yet one call returns a single frame.
  EXPECT_TRUE(execute(s.get(), std::vector<cf32>(64)).empty());
  const auto frame = execute(s.get(), std::vector<cf32>(65536));
  ASSERT_EQ(frame.size(), 801u);
  // The 1e-20 added before the logarithm bounds an empty bin: 10 * log10(1e-20) = -200.
  for (float v : frame) EXPECT_EQ(v, -200.0f) << "zeros read the floor";
  // 1.024 MHz / 200 kHz / 2 kHz: 4096 ones make a frame of 201.
  SpecanPtr t(make(with(1.024e6, 200e3, 2e3)));
  EXPECT_EQ(execute(t.get(), std::vector<cf32>(4096, cf32{1, 0})).size(), 201u);
}

// The frame is the newest whole block's averaged spectrum, cropped and in dB.
TEST(Specan, FrameComesFromTheNewestBlockAndTheRestStaysPending) {
  Config c = with(2.048e6, 200e3, 2e3, WINDOW_KAISER, 3);
  c.offset_db = 3.5;
  c.full_scale = 0.75;
  c.center = 12e3;
  SpecanPtr s(make(c));
  // n = 128 and navg = 3 make a block of 384, so the 7680 inputs become 960 decimated samples: two
  // whole blocks and 192 left pending.
  const std::size_t block = s->n * s->navg;
  const auto x = qn_test::noise(8 * block * 5 / 2, 14);  // CIC(8): 2.5 blocks decimated
  const auto frame = execute(s.get(), x);
  ASSERT_EQ(frame.size(), s->display_size);
  EXPECT_EQ(s->pending_len, block / 2);

  // The reference chain takes its rate and beta from the core. Its tuning is the input centre
  // minus the wanted centre as a fraction of fs, here -12 kHz / 2.048 MHz.
  ddc_t *ddc = ddc_create((c.src_center - c.center) / c.fs, s->fs_out / c.fs);
  psd_t *psd = psd_create(s->n, WINDOW_KAISER, 2, 0, 0, s->fs_out, static_cast<float>(s->beta), c.full_scale, 0.1);
  std::vector<cf32> dec(x.size());
  dec.resize(ddc_execute(ddc, x.data(), x.size(), dec.data(), dec.size()));
  ASSERT_EQ(dec.size(), 2 * block + block / 2);
  EXPECT_EQ(0, std::memcmp(s->pending.data(), dec.data() + 2 * block, block / 2 * sizeof(cf32)));
  // Only the second block goes into this estimator, so the bit comparison fails if the core's
  // frame carries any trace of the older block.
  psd_accumulate(psd, dec.data() + block, block);
  std::vector<float> power(s->nfft);
  psd_power_twosided(psd, power.size(), power.data(), power.size());
  std::vector<float> want(s->display_size);
  // Equal bits need the same float operations in the same order: power times the reciprocal of
  // full scale squared, plus the floor, then the logarithm, the factor of ten and the offset.
  const float g = 1.0f / static_cast<float>(0.75 * 0.75);
  for (std::size_t i = 0; i < want.size(); ++i)
    want[i] = log10f(g * power[s->crop_start + i] + 1e-20f) * 10.0f + 3.5f;
  EXPECT_TRUE(SameBits(frame, want));
  ddc_destroy(ddc);
  psd_destroy(psd);
}

TEST(Specan, OutCapLimitsTheCopyAndZeroConsumesTheFrame) {
  SpecanPtr s(make(with(1.024e6, 200e3, 2e3)));
  // 512 inputs decimated by 4 are exactly one block of 128, so both calls below make a frame
  // whatever capacity they are given.
  const auto x = qn_test::noise(512, 15);
  std::vector<float> out(10, 7.0f);
  EXPECT_EQ(specan_execute(s.get(), x.data(), x.size(), out.data(), 4), 4u);
  EXPECT_EQ(out[4], 7.0f);
  EXPECT_EQ(specan_execute(s.get(), x.data(), x.size(), out.data(), 0), 0u);
  EXPECT_EQ(s->pending_len, 0u) << "the frame was made and consumed";
}

TEST(Specan, RetuneAndResetNeedAWholeNewBlock) {
  SpecanPtr s(make(with(1.024e6, 200e3, 2e3)));
  // Four inputs make one decimated sample, so a block takes 512. The first 504 give 126 samples
  // and the last 8 give the missing two.
  const std::size_t per_frame = 4 * s->n;  // two half-bands
  const auto x = qn_test::noise(per_frame, 16);
  const std::vector<cf32> most(x.begin(), x.end() - 8);
  ASSERT_EQ(execute(s.get(), most).size(), 0u);
  specan_retune(s.get(), 30e3);
  EXPECT_EQ(s->center, 30e3);
  EXPECT_EQ(ddc_get_norm_freq(s->ddc.get()), -30e3 / 1.024e6);
  const std::vector<cf32> tail(x.end() - 8, x.end());
  EXPECT_EQ(execute(s.get(), tail).size(), 0u) << "without the retune this would complete the block";
  // The two samples from tail already count towards the new block, so these 126 complete it at
  // 128.
  EXPECT_EQ(execute(s.get(), most).size(), s->display_size);
  ASSERT_EQ(execute(s.get(), most).size(), 0u);
  specan_reset(s.get());
  EXPECT_EQ(s->pending_len, 0u);
  EXPECT_EQ(execute(s.get(), tail).size(), 0u);
  specan_reset(s.get());
  SpecanPtr fresh(make(with(1.024e6, 200e3, 2e3)));
  fresh->center = 30e3;
  specan_retune(fresh.get(), 30e3);
  EXPECT_EQ(blob_of(s.get()), blob_of(fresh.get())) << "reset keeps the tuning, drops everything else";
}

// Single-sample calls lose nothing: the converter may return two decimated
// samples for one input (CIC(16) then a resampler interpolating by 4/3).
TEST(Specan, EveryDecimatedSampleIsKeptWhateverTheCallSize) {
  // The rate falls by 3.072e6 / 256e3 = 12, so 3000 inputs give about 250 samples, well below the
  // block of 2048. No frame can empty the pending buffer before it is compared.
  const Config c = with(3.072e6, 200e3, 200.0);
  SpecanPtr s(make(c));
  const auto x = qn_test::noise(3000, 17);
  for (const auto &v : x) ASSERT_EQ(specan_execute(s.get(), &v, 1, nullptr, 0), 0u);
  ddc_t *ddc = ddc_create(0.0, s->fs_out / c.fs);
  std::vector<cf32> dec(x.size());
  dec.resize(ddc_execute(ddc, x.data(), x.size(), dec.data(), dec.size()));
  ddc_destroy(ddc);
  ASSERT_EQ(s->pending_len, dec.size());
  EXPECT_EQ(0, std::memcmp(s->pending.data(), dec.data(), dec.size() * sizeof(cf32)));
}

// 20 log10 of the CIC(8)'s magnitude at f (Hz at the 2.048 MHz input).
double cic8_db(double f) {
  // The factor 80 is 20 log10 of the ratio's fourth power. At 100 kHz the ratio is about 0.770,
  // which gives -9.1 dB. At f = 0 it would be 0 / 0, hence the early return.
  const double x = M_PI * f / 2.048e6;
  if (x == 0.0) return 0.0;
  return 80.0 * std::log10(std::fabs(std::sin(8 * x) / (8 * std::sin(x))));
}

// A tone of amplitude A on display bin k reads 20 log10 A plus the chain's
// response: flat near the centre, the CIC's droop towards the edges.
void expect_tone_levels(specan_t *s, double center_hz, double src_center) {
  // With the default settings a display bin is 256000 / 1024 = 250 Hz wide, so bin 400 lies 100
  // kHz from the centre.
  const double amp = 0.5, bin_hz = s->fs_out / static_cast<double>(s->nfft);
  const long half = static_cast<long>(s->display_size / 2);
  for (long k : {-400L, -397L, -320L, -200L, -101L, -24L, -8L, 0L, 5L, 24L, 150L, 256L, 333L, 399L, 400L}) {
    ASSERT_LE(std::labs(k), half);
    const double f_mixed = static_cast<double>(k) * bin_hz;
    // The generated tone is relative to the input's own centre, so src_center is taken off the
    // absolute frequency.
    const double f_in = center_hz + f_mixed - src_center;
    specan_reset(s);
    specan_retune(s, center_hz);
    // Enough input for three blocks. The frame comes from the last one, when the filters have
    // settled on the tone.
    const auto x = qn_test::tone(3 * 8 * s->n, f_in / s->fs, amp);
    const auto frame = execute(s, x);
    ASSERT_EQ(frame.size(), s->display_size);
    const double level = frame[static_cast<std::size_t>(half + k)];
    const double expect = 20.0 * std::log10(amp);
    EXPECT_NEAR(level, expect + cic8_db(f_mixed), 0.1) << "bin " << k;
    // At 6 kHz, bin 24, the CIC loses only about 0.03 dB, so here the tone must read its plain
    // amplitude: -6.02 dB for 0.5.
    if (std::fabs(f_mixed) <= 6e3) {
      EXPECT_NEAR(level, expect, 0.05) << "bin " << k;
    }
  }
}

TEST(Specan, ToneReadsItsAmplitudePlusTheChainResponse) {
  SpecanPtr s(make(Config{}));
  EXPECT_NEAR(cic8_db(100e3), -9.0, 0.3) << "the droop at the display edge";
  expect_tone_levels(s.get(), 0.0, 0.0);
  // The same after retuning, with the input centred elsewhere.
  Config c;
  c.src_center = 1e6;
  c.center = 1e6;
  SpecanPtr t(make(c));
  // Retuned 50 kHz above the input's centre, display bin 0 stands for an input tone at +50 kHz.
  expect_tone_levels(t.get(), 1e6 + 50e3, 1e6);
}

TEST(Specan, FullScaleAndOffsetSetTheReference) {
  Config c = with(1.024e6, 200e3, 2e3);
  c.bits = 12;  // 0 dBFS = 2048, full_scale ignored
  c.full_scale = 123.0;
  c.offset_db = -10.0;
  SpecanPtr s(make(c));
  // DC is index 100, the middle of the 201 values, and should read about -66.2 - 10 = -76.2 dB.
  const auto frame = execute(s.get(), std::vector<cf32>(4096, cf32{1, 0}));
  ASSERT_EQ(frame.size(), 201u);
  // Two half-bands keep DC; a constant 1 on DC reads 20 log10(1/2048) - 10.
  EXPECT_NEAR(frame[100], -20.0 * std::log10(2048.0) - 10.0, 0.05);
}

TEST(Specan, BlobRejectsPendingCountsAboveABlock) {
  // Both cores take blocks of 2 * 128 = 256 samples. 700 and 300 inputs leave 175 and 75 pending,
  // so neither has completed a block.
  SpecanPtr a(make(with(1.024e6, 200e3, 2e3, WINDOW_KAISER, 2))), b(make(with(1.024e6, 200e3, 2e3, WINDOW_KAISER, 2)));
  execute(a.get(), qn_test::noise(700, 18));
  execute(b.get(), qn_test::noise(300, 19));
  auto blob = blob_of(a.get());
  const std::size_t at = 16 + ddc_state_bytes(a->ddc.get()) + psd_state_bytes(a->psd.get());
  std::uint64_t count;
  std::memcpy(&count, blob.data() + at, sizeof count);
  EXPECT_EQ(count, a->pending_len);
  const auto before = blob_of(b.get());
  // 257 is one above the limit, and the larger counts would carry a copy far past the blob.
  // Comparing b's blob after each refusal shows that no part of the bad state was taken over.
  for (std::uint64_t bad : {std::uint64_t{257}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    std::memcpy(blob.data() + at, &bad, sizeof bad);
    EXPECT_EQ(specan_set_state(b.get(), blob.data()), ERR_INVAL) << bad;
    EXPECT_EQ(blob_of(b.get()), before);
  }
  // The pending area of the blob spans a full block, so raising the count from 175 to 256 stays
  // inside it.
  const std::uint64_t full = 256;  // exactly one block is acceptable
  std::memcpy(blob.data() + at, &full, sizeof full);
  EXPECT_EQ(specan_set_state(b.get(), blob.data()), 0);
  EXPECT_EQ(b->pending_len, 256u);
  // Another navg gives another length: refused at the header.
  SpecanPtr other(make(with(1.024e6, 200e3, 2e3, WINDOW_KAISER, 3)));
  EXPECT_EQ(specan_set_state(other.get(), blob_of(a.get()).data()), ERR_INVAL);
}

TEST(Specan, RestoreIntoAFreshCoreGrowsThePendingBuffer) {
  SpecanPtr a(make(with(1.024e6, 200e3, 2e3))), b(make(with(1.024e6, 200e3, 2e3)));
  execute(a.get(), qn_test::noise(300, 20));
  ASSERT_EQ(b->pending.size(), 0u);
  ASSERT_EQ(specan_set_state(b.get(), blob_of(a.get()).data()), 0);
  EXPECT_EQ(blob_of(b.get()), blob_of(a.get()));
  AllocationsRestored restore;
  SpecanPtr c(make(with(1.024e6, 200e3, 2e3)));
  // blob_of builds a vector while this switch is on, so the switch has to act on the library's own
  // allocations and leave std::vector alone.
  qn::testing::fail_allocations_after(0);
  EXPECT_EQ(specan_set_state(c.get(), blob_of(a.get()).data()), ERR_INVAL) << "the pending buffer cannot grow";
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(c->pending_len, 0u);
}

// A refused setting and its label. Some limits in numbers: 512 * 2^55 is 2^64 and wraps to 0; 512
// * 2^30 samples of 8 bytes are 4 TiB; 1e20 squared is above the float maximum of about 3.4e38;
// 1e-20 squared fits only as a subnormal whose reciprocal overflows; 1e-25 squared becomes 0.
struct Extreme {
  const char *what;
  Config config;
};

// Changes one field of the valid defaults, so a refusal can only come from that field.
Config tweak(void (*f)(Config &)) {
  Config c;
  f(c);
  return c;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Arguments that would reach undefined conversions, overflows or frames of
// -200 dB / NaN are refused.
const Extreme kExtremes[] = {
    {"fs 0", tweak([](Config &c) { c.fs = 0; })},
    {"fs nan", tweak([](Config &c) { c.fs = kNan; })},
    {"fs inf", tweak([](Config &c) { c.fs = kInf; })},
    {"span negative", tweak([](Config &c) { c.span = -1; })},
    {"span inf", tweak([](Config &c) { c.span = kInf; })},
    {"rbw 0", tweak([](Config &c) { c.rbw = 0; })},
    {"rbw nan", tweak([](Config &c) { c.rbw = kNan; })},
    {"rbw inf", tweak([](Config &c) { c.rbw = kInf; })},
    {"rbw tiny", tweak([](Config &c) { c.rbw = 1e-300; })},
    {"bins above 2^27", tweak([](Config &c) { c.rbw = 256000.0 / 134217729.0; })},
    {"navg 0", tweak([](Config &c) { c.navg = 0; })},
    {"n*navg wraps", tweak([](Config &c) { c.navg = std::uint64_t{1} << 55; })},
    {"blob above 4 GiB", tweak([](Config &c) { c.navg = std::uint64_t{1} << 30; })},
    {"bits 65", tweak([](Config &c) { c.bits = 65; })},
    {"bits -1", tweak([](Config &c) { c.bits = ~std::uint64_t{0}; })},
    {"full_scale 0", tweak([](Config &c) { c.full_scale = 0; })},
    {"full_scale nan", tweak([](Config &c) { c.full_scale = kNan; })},
    {"full_scale inf", tweak([](Config &c) { c.full_scale = kInf; })},
    {"full_scale squared overflows float", tweak([](Config &c) { c.full_scale = 1e20; })},
    {"reciprocal overflows float", tweak([](Config &c) { c.full_scale = 1e-20; })},
    {"full_scale squared underflows float", tweak([](Config &c) { c.full_scale = 1e-25; })},
    {"window -1", tweak([](Config &c) { c.window = -1; })},
    {"window 3", tweak([](Config &c) { c.window = 3; })},
    {"center nan", tweak([](Config &c) { c.center = kNan; })},
    {"center inf", tweak([](Config &c) { c.center = -kInf; })},
    {"src_center nan", tweak([](Config &c) { c.src_center = kNan; })},
    {"offset_db nan", tweak([](Config &c) { c.offset_db = kNan; })},
    {"offset_db inf", tweak([](Config &c) { c.offset_db = kInf; })},
};

class SpecanExtremes : public ::testing::TestWithParam<Extreme> {};

TEST_P(SpecanExtremes, CreateRefuses) { EXPECT_EQ(make(GetParam().config), nullptr); }

// GoogleTest accepts only letters, digits and underscores here, and the names must stay distinct:
// "bits -1" becomes "bits__1". The cast matters because isalnum is undefined for negative char
// values.
std::string extreme_name(const ::testing::TestParamInfo<Extreme> &p) {
  std::string name = p.param.what;
  for (auto &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Specan, SpecanExtremes, ::testing::ValuesIn(kExtremes), extreme_name);

TEST(Specan, ExtremesInsideTheRangeStillWork) {
  Config c;
  c.bits = 64;  // 0 dBFS at 2^63: the square is still a float
  // (2^63)^2 = 2^126 is below the float limit of 2^128, and its reciprocal 2^-126 is still a
  // normal float.
  SpecanPtr s(make(c));
  ASSERT_TRUE(s);
  const auto frame = execute(s.get(), std::vector<cf32>(65536, cf32{1, 0}));
  ASSERT_EQ(frame.size(), 801u);
  for (float v : frame) EXPECT_TRUE(std::isfinite(v));
  // n = 2: every displayed value comes from inside the 4-point spectrum.
  SpecanPtr two(make(with(2.048e6, 200e3, 200e3)));
  // 64 inputs give 8 decimated samples, four blocks of two. The three displayed values are bins 1
  // to 3 of the 4.
  const auto small = execute(two.get(), qn_test::noise(64, 21));
  ASSERT_EQ(small.size(), 3u);
  for (float v : small) EXPECT_TRUE(std::isfinite(v));
}

TEST(Specan, EveryAllocationFailureIsHandled) {
  AllocationsRestored restore;
  SpecanPtr nominal(make(with(2.048e6, 200e3, 300)));
  // Lets one more allocation succeed on each pass until creation works. A failure that was
  // swallowed would end the loop early with a core whose beta differs; 300 Hz is used because its
  // beta is not 0.
  for (long k = 0;; ++k) {
    qn::testing::fail_allocations_after(k);
    SpecanPtr s(make(with(2.048e6, 200e3, 300)));
    qn::testing::fail_allocations_after(-1);
    if (!s) continue;
    EXPECT_EQ(s->beta, nominal->beta) << "never a silently different window";
    break;
  }
}

TEST(Specan, FailedGrowthConsumesNothingAndTheCoreStaysUsable) {
  AllocationsRestored restore;
  SpecanPtr s(make(with(1.024e6, 200e3, 2e3)));
  const auto x = qn_test::noise(1000, 22);
  const auto before = blob_of(s.get());
  qn::testing::fail_allocations_after(0);  // scratch cannot grow: the down-converter does not run
  EXPECT_EQ(execute(s.get(), x).size(), 0u);
  qn::testing::fail_allocations_after(-1);
  EXPECT_EQ(blob_of(s.get()), before);
  SpecanPtr fresh(make(with(1.024e6, 200e3, 2e3)));
  // 1000 inputs give 250 samples, one block and 122 pending. Equal bits with a new core show that
  // the failed call left nothing behind.
  EXPECT_TRUE(SameBits(execute(s.get(), x), execute(fresh.get(), x)));
}

}  // namespace
