#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "stages/resamp.hpp"
#include "stages/resamp_kernels.hpp"
#include "common/variants.hpp"
#include "tests/stages/stage_helpers.hpp"

namespace {

using qn_test::ResampPtr;
using qn_test::SameBits;

constexpr std::size_t kT = qn::kResampStdTaps;

// cap is the output room. A cap below what x yields cuts the stream short, so callers pass more
// than rate times the input length unless that is the point of the test.
std::vector<cf32> run(resamp_t *r, const std::vector<cf32> &x, std::size_t cap) {
  std::vector<cf32> y(cap);
  y.resize(resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// Rows are stored one after another, so tap t of row p is at p * taps + t. The zero imaginary part
// lets a row be compared directly with the response to a real impulse.
std::vector<cf32> row(const resamp_t *r, std::size_t p) {
  const float *h = qn::resamp_bank(r) + p * resamp_get_num_taps(r);
  std::vector<cf32> out;
  for (std::size_t t = 0; t < resamp_get_num_taps(r); ++t) out.push_back(cf32{h[t], 0.0f});
  return out;
}

// With a stride it pulls one row's outputs from an interleaved stream: from 3, count 19, stride 2
// reads y[3], y[5], ... y[39]. Nothing checks the range, so v must reach the last index.
std::vector<cf32> slice(const std::vector<cf32> &v, std::size_t from, std::size_t count, std::size_t stride = 1) {
  std::vector<cf32> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back(v[from + k * stride]);
  return out;
}

std::uint32_t blob_u32(const resamp_t *r, std::size_t offset) {
  const auto blob = qn_test::blob_of(r, resamp_state_bytes, resamp_get_state);
  std::uint32_t v;
  std::memcpy(&v, blob.data() + offset, sizeof v);
  return v;
}

// These offsets mirror the blob layout and must follow it. The owed count is read as 4 bytes,
// while the ring position is written as 8 bytes at an offset that is not a multiple of 8, hence
// the memcpy.
constexpr std::size_t kCtrlOwedOffset = 36;
constexpr std::size_t kRingPosOffset = 20;

TEST(Resamp, StandardBankMatchesAnIndependentKaiserSinc) {
  ResampPtr r(resamp_create(1.0));
  ASSERT_TRUE(r);
  EXPECT_EQ(resamp_get_num_phases(r.get()), 4096u);
  EXPECT_EQ(resamp_get_num_taps(r.get()), kT);
  const float *bank = qn::resamp_bank(r.get());
  const double beta = 5.65326;
  std::vector<double> want, got;
  // A step of 97 shares no factor with 4096, so the 43 rows visited do not line up with any
  // power-of-two pattern in the bank.
  for (std::size_t p = 0; p < 4096; p += 97) {
    for (std::size_t t = 0; t < kT; ++t) {
      // Row p, tap t is point t * 4096 + p of one long prototype whose centre is 38912 = 9.5 *
      // 4096, that is tap 9 of row 2048. The first point has l = -1, where the window's square
      // root reaches 0.
      const double d = static_cast<double>(t * 4096 + p) - 38912.0;
      const double l = d / 38912.0;
      const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - l * l))) /
                       std::cyl_bessel_i(0.0, beta);
      const double a = d * M_PI / 4096.0;
      want.push_back(d == 0.0 ? w : w * std::sin(a) / a);
      got.push_back(bank[p * kT + t]);
    }
  }
  EXPECT_TRUE(qn_test::AllNear(want, got, 2e-7));
  EXPECT_NEAR(resamp_dc_gain(r.get()), 1.0, 1e-3);
  // 9.5 inputs to the centre of the prototype, plus one because an output is formed before its
  // input enters the ring.
  EXPECT_EQ(resamp_get_delay(r.get()), 10.5);
  EXPECT_EQ(resamp_state_bytes(r.get()), 848u);
}

TEST(Resamp, RateOneIsAHalfSampleDelayThroughRowZero) {
  ResampPtr r(resamp_create(1.0));
  // One input per output would be a step of 2^32, which a 32-bit step can only hold as 0; the code
  // must read 0 as a whole input, not as standing still.
  EXPECT_EQ(qn::resamp_phase_step(r.get()), 0u);
  const auto y = run(r.get(), qn_test::impulse_at(40, 0), 64);
  ASSERT_EQ(y.size(), 40u);  // one output per input
  EXPECT_TRUE(SameBits(slice(y, 1, kT), row(r.get(), 0)));  // formed before each push: one sample later
  EXPECT_EQ(y[0].re, 0.0f);
  for (std::size_t k = kT + 1; k < y.size(); ++k) EXPECT_EQ(y[k].re, 0.0f) << k;
}

TEST(Resamp, RateOneDelaysASlowToneByTenAndAHalfSamples) {
  ResampPtr r(resamp_create(1.0));
  const double f = 0.01;  // cycles per sample, well inside the passband
  const auto x = qn_test::tone(400, f);
  const auto y = run(r.get(), x, 400);
  ASSERT_EQ(y.size(), 400u);
  const double delay = resamp_get_delay(r.get());
  // Starting at 50 skips the outputs formed while the ring still holds start-up zeros. The period
  // is 100 samples, so steps of 11 visit many points of the wave.
  for (std::size_t k = 50; k < y.size(); k += 11) {
    const double ph = 2 * M_PI * f * (static_cast<double>(k) - delay);
    EXPECT_NEAR(y[k].re, std::cos(ph), 2e-3) << k;
    EXPECT_NEAR(y[k].im, std::sin(ph), 2e-3) << k;
  }
}

TEST(Resamp, RateTwoAlternatesRowsZeroAnd2048) {
  ResampPtr r(resamp_create(2.0));
  // Half an input per output is 2^31, and its top 12 bits, 0x80000000 >> 20, select row 2048.
  // Outputs 0 and 1 precede the first push, so the impulse shows from output 2.
  EXPECT_EQ(qn::resamp_phase_step(r.get()), 0x80000000u);
  const auto y = run(r.get(), qn_test::impulse_at(30, 0), 80);
  ASSERT_EQ(y.size(), 60u);
  EXPECT_TRUE(SameBits(slice(y, 2, kT, 2), row(r.get(), 0)));
  EXPECT_TRUE(SameBits(slice(y, 3, kT, 2), row(r.get(), 2048)));
}

TEST(Resamp, RateHalfRunsTransposedAndScalesByTheRate) {
  ResampPtr r(resamp_create(0.5));
  EXPECT_EQ(qn::resamp_phase_step(r.get()), 0x80000000u);
  const auto y = run(r.get(), qn_test::impulse_at(60, 0), 60);
  ASSERT_EQ(y.size(), 30u);
  std::vector<cf32> want;
  const auto h = row(r.get(), 0);
  // The transposed form adds an input into the outputs still to come, so the row appears reversed
  // and already in output 0: y[0] is half of the last tap. Below rate 1 the step is rate * 2^32
  // instead of 2^32 / rate.
  for (std::size_t k = 0; k < kT; ++k) want.push_back(cf32{0.5f * h[kT - 1 - k].re, 0.0f});
  EXPECT_TRUE(SameBits(slice(y, 0, kT), want));
}

// Independent model of the direct form: output k sits at k * step (2^-32
// input units) and uses the row of its fraction and the inputs before it.
TEST(Resamp, DirectFormMatchesAReferenceModel) {
  const double rate = 1.37;
  ResampPtr r(resamp_create(rate));
  const auto x = qn_test::noise(500, 21);
  const auto y = run(r.get(), x, 800);
  const std::uint64_t step = qn::resamp_phase_step(r.get());
  // Outputs lie at k * step for as long as that stays below 500 whole inputs, so the count is the
  // quotient rounded up.
  const std::uint64_t expect_count = ((500ull << 32) + step - 1) / step;
  ASSERT_EQ(y.size(), expect_count);
  const float *bank = qn::resamp_bank(r.get());
  for (std::size_t k = 0; k < y.size(); k += 7) {
    const std::uint64_t pos = k * step;
    // The upper 32 bits count the inputs already pushed, and the top 12 bits of the fraction give
    // the row, truncated and not rounded. A position of 2.75 inputs uses x[1], x[0] and zeros with
    // row 3072.
    const std::size_t pushed = static_cast<std::size_t>(pos >> 32);
    const std::size_t rw = static_cast<std::uint32_t>(pos) >> 20;
    std::vector<cf32> hist(kT, cf32{0, 0});
    for (std::size_t t = 0; t < kT && t < pushed; ++t) hist[t] = x[pushed - 1 - t];
    const cf32 want = qn::resamp_dot_scalar(hist.data(), bank + rw * kT, kT);
    ASSERT_TRUE(qn_test::same_bits(y[k], want)) << k;
  }
}

// Rate 0 is the silent resampler: transposed form, step 0, gain 0, so one
// zero output per input, its blob the standard layout (magic "RSMP",
// version 2, 848 bytes) with a zero payload, however much it has taken in.
TEST(Resamp, RateZeroGivesOneZeroOutputPerInput) {
  ResampPtr r(resamp_create(0.0));
  ASSERT_TRUE(r);
  EXPECT_EQ(resamp_get_rate(r.get()), 0.0);
  EXPECT_EQ(qn::resamp_phase_step(r.get()), 0u);
  std::vector<cf32> x(257);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = cf32{1.0f + 0.5f * static_cast<float>(i), -3.0f};
  std::vector<cf32> y(x.size() + 8, cf32{7.0f, 7.0f});
  ASSERT_EQ(resamp_execute(r.get(), x.data(), 100, y.data(), y.size()), 100u);
  ASSERT_EQ(resamp_execute(r.get(), x.data() + 100, 157, y.data() + 100, y.size() - 100), 157u);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(y[i].re == 0.0f && y[i].im == 0.0f) << i;
  EXPECT_EQ(y[x.size()].re, 7.0f);  // nothing past the count
  EXPECT_EQ(resamp_execute(r.get(), x.data(), 50, y.data(), 20), 20u);  // capacity still bounds it
  const auto blob = qn_test::blob_of(r.get(), resamp_state_bytes, resamp_get_state);
  ASSERT_EQ(blob.size(), 848u);
  state_header_t h;
  std::memcpy(&h, blob.data(), sizeof h);
  EXPECT_EQ(std::memcmp(h.magic, "RSMP", 4), 0);
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.format, 1u);
  EXPECT_EQ(h.total_bytes, 848u);
  // Phase, ring position, controlled-form counters, ring, partial outputs
  // and carries: all zero, as after create.
  for (std::size_t i = 16; i < blob.size(); ++i) ASSERT_EQ(blob[i], 0u) << "payload byte " << i;
  ResampPtr fresh(resamp_create(0.0));
  EXPECT_EQ(resamp_set_state(fresh.get(), blob.data()), 0);
}

// A rate the phase step cannot express (NaN would stream NaN, a truncated
// step would pass samples through) is refused by both creates; only the
// caller's-bank create refuses rate 0.
TEST(Resamp, RatesWithoutAPhaseStepAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double rate : {-1.0, -0x1p-32, std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300, 1e-300, 5e-324,
                      0x1p32 * (1 + 0x1p-52), 0x1p-32 * (1 - 0x1p-53)})
    EXPECT_EQ(resamp_create(rate), nullptr) << rate;
  const float bank[4] = {1, 0, 0, 0};
  EXPECT_EQ(resamp_create_custom(2, 2, bank, 0.0), nullptr);
}

// The size known before create (the rate converter refuses banks by it) is
// the made resampler's own; lengths too large to make saturate.
TEST(Resamp, StateBytesForATapCountMatchTheMadeResampler) {
  for (std::size_t T : {1, 2, 3, 4, 19, 20, 64, 65, 130}) {
    const std::vector<float> bank(2 * T, 0.25f);
    ResampPtr r(resamp_create_custom(2, T, bank.data(), 1.5));
    ASSERT_TRUE(r);
    EXPECT_EQ(qn::resamp_state_bytes_for(T), resamp_state_bytes(r.get())) << T << " taps";
  }
  // At 8 bytes per complex sample, 2^62 taps would need 2^65 bytes. Saturating keeps a size check
  // from seeing a small wrapped number.
  EXPECT_EQ(qn::resamp_state_bytes_for(std::size_t{1} << 62), SIZE_MAX);
}

TEST(Resamp, InterpFillTakesWhatItAnnouncesAndEqualsTheDirectForm) {
  const auto x = qn_test::noise(400, 5);
  ResampPtr a(resamp_create(1.37)), b(resamp_create(1.37));
  const auto ref = run(a.get(), x, 1000);
  std::vector<cf32> got;
  std::size_t at = 0;
  for (std::size_t n_out : {0u, 1u, 13u, 200u, 100u}) {
    // The need depends on the phase left by the previous fill, so it has to be asked anew before
    // each one. The extra element of out is a guard that must keep its 9s.
    const std::size_t need = resamp_interp_inputs_needed(b.get(), n_out);
    std::vector<cf32> out(n_out + 1, cf32{9, 9});
    EXPECT_EQ(resamp_interp_fill(b.get(), x.data() + at, out.data(), n_out), need);
    EXPECT_TRUE(qn_test::same_bits(out[n_out], cf32{9, 9}));
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n_out));
    at += need;
  }
  EXPECT_TRUE(SameBits(got, slice(ref, 0, got.size())));
  // A transposed-form resampler still fills in direct form; step 0 takes one input per output.
  ResampPtr one(resamp_create(1.0));
  EXPECT_EQ(resamp_interp_inputs_needed(one.get(), 77), 77u);
  std::vector<cf32> out(77);
  EXPECT_EQ(resamp_interp_fill(one.get(), x.data(), out.data(), 77), 77u);
}

// The controlled form with ctrl making the spacing 1, 1/2 or 2 inputs.
TEST(Resamp, ControlledFormAtFixedSpacings) {
  const auto x = qn_test::noise(200, 8);
  struct Case {
    double rate, ctrl, block_rate;
  };
  // The effective rate is rate + ctrl, so 1 + 0 must equal a block resampler at 1 and 1 + 1 one at
  // 2. The capacity of twice the input plus 4 leaves room for both.
  for (const Case c : {Case{1.0, 0.0, 1.0}, Case{1.0, 1.0, 2.0}}) {
    ResampPtr ctrl(resamp_create(c.rate)), block(resamp_create(c.block_rate));
    const std::vector<double> offsets(x.size(), c.ctrl);
    std::vector<cf32> y(x.size() * 2 + 4);
    y.resize(resamp_execute_ctrl(ctrl.get(), x.data(), offsets.data(), x.size(), y.data(), y.size()));
    EXPECT_TRUE(SameBits(y, run(block.get(), x, x.size() * 2 + 4))) << c.ctrl;
  }
  ResampPtr half(resamp_create(1.0));
  std::size_t outputs = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    cf32 out[4];
    // At an effective rate of 0.5 each push advances half an output: the first yields one, the
    // second none, and after an even number of pushes the accumulator is back at exactly 0.
    const std::size_t got = resamp_execute_ctrl_push(half.get(), out, 4, x[i], -0.5);
    EXPECT_EQ(got, i % 2 == 0 ? 1u : 0u) << i;
    outputs += got;
  }
  EXPECT_EQ(outputs, 5u);
  EXPECT_EQ(resamp_get_ctrl_acc(half.get()), 0.0);
}

TEST(Resamp, PushWithoutRoomOwesItsStepAndTheNextPushTakesBoth) {
  ResampPtr r(resamp_create(1.0));
  cf32 out[4];
  const cf32 x0{0.5f, -0.25f}, x1{1, 1};
  // Without room the push still takes x0 into the ring and records one owed output instead of
  // dropping it.
  EXPECT_EQ(resamp_execute_ctrl_push(r.get(), out, 0, x0, 0.0), 0u);
  EXPECT_EQ(blob_u32(r.get(), kCtrlOwedOffset), 1u);
  // One owed and one due output are both formed before x1 enters. At rate 1 the phase stays on row
  // 0, so they are equal.
  EXPECT_EQ(resamp_execute_ctrl_push(r.get(), out, 4, x1, 0.0), 2u);
  EXPECT_EQ(blob_u32(r.get(), kCtrlOwedOffset), 0u);
  // Both outputs come from the ring holding x0 only (x1 enters afterwards).
  const float h0 = qn::resamp_bank(r.get())[0];
  EXPECT_TRUE(qn_test::same_bits(out[0], cf32{x0.re * h0, x0.im * h0}));
  EXPECT_TRUE(qn_test::same_bits(out[1], out[0]));
}

TEST(Resamp, OutputsLeftByAFullArrayComeOnTheNextPushFromTheNewerRing) {
  // rate + ctrl = 2: two outputs due per push; the first push has room for one.
  ResampPtr whole(resamp_create(1.0)), tight(resamp_create(1.0));
  const cf32 x0{0.75f, 0.5f}, x1{-0.5f, 0.25f};
  cf32 w[8], t[8];
  ASSERT_EQ(resamp_execute_ctrl_push(whole.get(), w, 8, x0, 1.0), 2u);
  ASSERT_EQ(resamp_execute_ctrl_push(whole.get(), w + 2, 8, x1, 1.0), 2u);
  ASSERT_EQ(resamp_execute_ctrl_push(tight.get(), t, 1, x0, 1.0), 1u);
  EXPECT_EQ(blob_u32(tight.get(), kCtrlOwedOffset), 1u);
  // This push forms the owed row 2048, then rows 0 and 2048 of its own, all with x0 in the ring.
  // The first of them therefore equals w[3] and not w[1], which came from an empty ring.
  ASSERT_EQ(resamp_execute_ctrl_push(tight.get(), t + 1, 8, x1, 1.0), 3u);
  EXPECT_EQ(blob_u32(tight.get(), kCtrlOwedOffset), 0u);
  // The deferred output (row 2048) is formed after x0 entered the ring.
  EXPECT_TRUE(SameBits(std::vector<cf32>(t, t + 4), std::vector<cf32>{w[0], w[3], w[2], w[3]}));
}

TEST(Resamp, BlobOfAnotherShapeIsRefused) {
  ResampPtr std19(resamp_create(1.5));
  std::vector<float> bank(4 * 20, 0.05f);
  ResampPtr t20(resamp_create_custom(4, 20, bank.data(), 1.5));
  const auto blob = qn_test::blob_of(std19.get(), resamp_state_bytes, resamp_get_state);
  // set_state receives only a pointer, with no length, so it has to detect a foreign shape from
  // the blob's contents before copying anything sized by it.
  EXPECT_EQ(resamp_set_state(t20.get(), blob.data()), ERR_INVAL);
  std::vector<float> bank16(8 * 16, 0.05f);  // R 16 instead of 32
  ResampPtr r16(resamp_create_custom(8, 16, bank16.data(), 1.5));
  EXPECT_EQ(resamp_set_state(r16.get(), blob.data()), ERR_INVAL);
}

// Extreme arguments: refused where the literal reading would index past the
// bank or the ring, or describe a blob its header cannot hold.
TEST(ResampExtremes, CreateCustomRefusesUnsoundShapes) {
  const std::vector<float> bank(64, 0.1f);
  struct Case {
    const char *what;
    std::size_t phases, taps;
    const float *bank;
    double rate;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bank holds 64 floats, so the huge shapes must be refused before it is read. In the
  // wrapping case 2^32 * 2^33 = 2^65 becomes 0 in 64 bits, and a check on the product alone would
  // let it pass.
  const Case cases[] = {
      {"phases 0", 0, 4, bank.data(), 1.0},
      {"phases 3 (not a power of two)", 3, 4, bank.data(), 1.0},
      {"phases 6", 6, 4, bank.data(), 1.0},
      {"phases 2^33", std::size_t{1} << 33, 1, bank.data(), 1.0},
      {"phases 2^63", std::size_t{1} << 63, 1, bank.data(), 1.0},
      {"taps 0", 4, 0, bank.data(), 1.0},
      {"taps 2^30: blob over 4 GiB", 1, std::size_t{1} << 30, bank.data(), 1.0},
      {"taps SIZE_MAX", 1, SIZE_MAX, bank.data(), 1.0},
      {"phases x taps wraps", std::size_t{1} << 32, std::size_t{1} << 33, bank.data(), 1.0},
      {"NULL bank", 4, 4, nullptr, 1.0},
      {"rate -1", 4, 4, bank.data(), -1.0},
      {"rate NaN", 4, 4, bank.data(), nan},
  };
  for (const auto &c : cases) EXPECT_EQ(resamp_create_custom(c.phases, c.taps, c.bank, c.rate), nullptr) << c.what;
  // One phase counts as a power of two, and 1 x 64 uses the bank exactly.
  ResampPtr ok(resamp_create_custom(1, 64, bank.data(), 1.0));
  EXPECT_TRUE(ok);
}

TEST(ResampExtremes, AnyRateRunsWithoutUndefinedConversions) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto x = qn_test::noise(64, 3);
  // The extremes of the accepted range; resamp_set_rate below still takes any.
  for (double rate : {4294967296.0, 2.3283064365386963e-10, 0.9999999999, 1.0}) {
    // The first two rates are 2^32 and 2^-32. The assertions only bound the counts; an
    // out-of-range conversion from double to integer is undefined and may go unnoticed unless a
    // sanitizer is watching.
    ResampPtr r(resamp_create(rate));
    ASSERT_TRUE(r) << rate;
    std::vector<cf32> y(256);
    const std::size_t n = resamp_execute(r.get(), x.data(), x.size(), y.data(), y.size());
    EXPECT_LE(n, y.size()) << rate;
    cf32 out[8];
    // ctrl adds to the rate, so at 2^32 a single push is due about 2^33 outputs and only the
    // capacity of 8 ends it.
    for (int i = 0; i < 4; ++i) EXPECT_LE(resamp_execute_ctrl_push(r.get(), out, 8, x[0], rate), 8u) << rate;
    resamp_set_rate(r.get(), -rate);
    EXPECT_LE(resamp_execute(r.get(), x.data(), x.size(), y.data(), y.size()), y.size());
  }
  // Rates outside it, set on a live block, still run without undefined
  // conversions.
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, -1.0, 1e300, 1e-300, 5e-324}) {
    ResampPtr r(resamp_create(1.5));
    // create refuses these rates, so they can only reach the conversions through a block made at a
    // valid one.
    resamp_set_rate(r.get(), rate);
    std::vector<cf32> y(256);
    EXPECT_LE(resamp_execute(r.get(), x.data(), x.size(), y.data(), y.size()), y.size()) << rate;
    cf32 out[8];
    for (int i = 0; i < 4; ++i) EXPECT_LE(resamp_execute_ctrl_push(r.get(), out, 8, x[0], rate), 8u) << rate;
  }
}

TEST(ResampExtremes, RingPositionOutsideTheRingIsRefused) {
  ResampPtr r(resamp_create(1.5));
  run(r.get(), qn_test::noise(100, 4), 200);
  const auto before = qn_test::blob_of(r.get(), resamp_state_bytes, resamp_get_state);
  // The ring has 32 slots, so 32 is the first bad position. 2^40 has zero low bits and would look
  // like 0 if cut to 32 bits before the check.
  for (std::uint64_t pos : {std::uint64_t{32}, std::uint64_t{33}, std::uint64_t{1} << 40, UINT64_MAX}) {
    auto bad = before;
    std::memcpy(bad.data() + kRingPosOffset, &pos, sizeof pos);
    EXPECT_EQ(resamp_set_state(r.get(), bad.data()), ERR_INVAL) << pos;
    // A refused restore must leave the running state untouched, so the check has to come before
    // the first write.
    EXPECT_EQ(qn_test::blob_of(r.get(), resamp_state_bytes, resamp_get_state), before) << pos;
  }
  auto edge = before;
  const std::uint64_t last = 31;
  std::memcpy(edge.data() + kRingPosOffset, &last, sizeof last);
  EXPECT_EQ(resamp_set_state(r.get(), edge.data()), 0);
}

TEST(ResampExtremes, InputsNeededDoesNotWrapIn64Bits) {
  ResampPtr r(resamp_create(1.5));
  const std::uint64_t step = qn::resamp_phase_step(r.get());
  for (std::size_t n_out : {std::size_t{1} << 40, std::size_t{1} << 62, SIZE_MAX}) {
    // 2^40 times a step near 2^31.4 already overflows 64 bits. The shifted result always fits,
    // because the step is below 2^32 and so the need is below n_out.
    const unsigned __int128 want = (static_cast<unsigned __int128>(n_out) * step) >> 32;
    EXPECT_EQ(resamp_interp_inputs_needed(r.get(), n_out), static_cast<std::size_t>(want)) << n_out;
  }
  ResampPtr one(resamp_create(1.0));
  EXPECT_EQ(resamp_interp_inputs_needed(one.get(), SIZE_MAX), SIZE_MAX);
}

// Every SIMD variant against the scalar reference, bit for bit, on odd tap
// counts and input misaligned by one sample, with a guard past the taps.
class ResampKernels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ResampKernels, SimdEqualsScalarBitForBit) {
  const std::size_t T = GetParam();
  // One sample in front shifts x by 8 bytes off the start of the storage, so a kernel using
  // aligned loads would fault or misread.
  const auto storage = qn_test::noise(T + 2, 31);
  const cf32 *x = storage.data() + 1;
  std::vector<float> h(T + 1);
  const auto taps = qn_test::noise(T + 1, 32);
  for (std::size_t t = 0; t <= T; ++t) h[t] = taps[t].re;
  h[T] = std::numeric_limits<float>::quiet_NaN();  // past the end: must not be read
  const cf32 ref = qn::resamp_dot_scalar(x, h.data(), T);
  qn_test::each_simd_variant(qn::resamp_dot_variants(), [&](const char *, qn::ResampDotKernel kernel) {
    const cf32 got = kernel(x, h.data(), T);
    EXPECT_TRUE(qn_test::same_bits(ref, got)) << T;
    EXPECT_FALSE(std::isnan(got.re));
  });
}

INSTANTIATE_TEST_SUITE_P(OddShapes, ResampKernels, ::testing::Values(1, 3, 4, 5, 7, 8, 19, 33, 64, 1023));

TEST(ResampKernels, ScalarAndSimdResamplersGiveTheSameStream) {
  // The level is set before each create and both blocks run afterwards, so the comparison depends
  // on create choosing the kernel. The forced top level stays in place after the test.
  qn::testing::force_simd_level(qn::SimdLevel::kScalar);
  ResampPtr scalar(resamp_create(1.37));
  qn::testing::force_simd_level(qn::kTopSimdLevel);
  ResampPtr best(resamp_create(1.37));
  const auto x = qn_test::noise(3000, 44);
  EXPECT_TRUE(SameBits(run(scalar.get(), x, 5000), run(best.get(), x, 5000)));
}

TEST(ResampKernels, ReferenceOrderIsFourPartialSums) {
  // Values chosen so that a plain left-to-right sum differs from the
  // four-partial-sum order.
  const float h[5] = {1, 1, 1, 1, 1};
  // Neighbouring floats near 1e8 are 8 apart, so left to right 1e8 + 1 stays 1e8 and the sum ends
  // at 1.5, while the partial sums keep both ones and give 2.5.
  const cf32 x[5] = {{1e8f, 0}, {1, 0}, {-1e8f, 0}, {1, 0}, {0.5f, 0}};
  const cf32 y = qn::resamp_dot_scalar(x, h, 5);
  const float expect = ((1e8f + -1e8f) + (1.0f + 1.0f)) + 0.5f;
  EXPECT_EQ(y.re, expect);
  EXPECT_EQ(y.re, 2.5f);
}

// The transposed form's register kernel against the scalar loop, bit for bit
// in outputs, partial sums, carries and phase: every register count (and the
// fallbacks), odd call sizes with short capacities, input one sample off its
// alignment, and signed zeros (a -0 carried through must stay -0).
class ResampDecimKernels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ResampDecimKernels, SimdEqualsScalarBitForBit) {
  const std::size_t T = GetParam(), P = 16;
  std::vector<float> bank(P * T);
  const auto taps = qn_test::noise(P * T, 61);
  for (std::size_t k = 0; k < bank.size(); ++k) bank[k] = k % 5 == 3 ? -0.0f : taps[k].re;
  auto storage = qn_test::noise(4001, 62);
  for (std::size_t i = 0; i < storage.size(); i += 3) storage[i] = cf32{-0.0f, 0.0f};
  const cf32 *x = storage.data() + 1;
  const std::size_t n = storage.size() - 1;
  qn_test::each_simd_variant(qn::resamp_decim_variants(), [&](const char *, qn::ResampDecimKernel kernel) {
    for (double rate : {0.7071, 0.5, 0.1, 0.999}) {
      // Rates here stay below 1, since 2^32 * rate must fit in 32 bits.
      const auto step = static_cast<std::uint32_t>(4294967296.0 * rate);
      std::vector<cf32> acc_r(T, cf32{0, 0}), acc_g(T, cf32{0, 0});
      // Carries hold T - 1 sums. One tap needs none, but the vector keeps one element so that its
      // pointer is valid.
      std::vector<cf32> carry_r(T > 1 ? T - 1 : 1, cf32{0, 0}), carry_g = carry_r;
      std::uint32_t phase_r = 0x12345678u, phase_g = phase_r;
      const qn::ResampDecim ref{bank.data(), T, 4, step, static_cast<float>(rate), &phase_r, acc_r.data(), carry_r.data()};
      const qn::ResampDecim got{bank.data(), T, 4, step, static_cast<float>(rate), &phase_g, acc_g.data(), carry_g.data()};
      std::vector<cf32> yr(n + 1, cf32{7, 7}), yg(n + 1, cf32{7, 7});
      std::size_t mr = 0, mg = 0, i = 0;
      const std::size_t sizes[] = {1, 7, 300, 2, 999}, caps[] = {SIZE_MAX, 1, SIZE_MAX, SIZE_MAX, 50};
      for (std::size_t call = 0; i < n; ++call) {
        // SIZE_MAX is cut to the room left in the output, and a cap of 1 for 7 inputs forces the
        // path where outputs run out first. Using mr for both sides relies on the equal counts
        // asserted below.
        const std::size_t k = std::min(sizes[call % 5], n - i), cap = std::min(caps[call % 5], n - mr);
        const std::size_t a = qn::resamp_decim_scalar(ref, x + i, k, yr.data() + mr, cap);
        const std::size_t b = kernel(got, x + i, k, yg.data() + mg, cap);
        ASSERT_EQ(a, b) << "call " << call;
        mr += a;
        mg += b;
        i += k;
      }
      // The whole arrays are compared, so a variant writing past its count overwrites a 7 and is
      // caught as well.
      EXPECT_TRUE(SameBits(yr, yg)) << T << " taps, rate " << rate;
      EXPECT_TRUE(SameBits(acc_r, acc_g)) << T;
      EXPECT_TRUE(SameBits(carry_r, carry_g)) << T;
      EXPECT_EQ(phase_r, phase_g);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(TapCounts, ResampDecimKernels, ::testing::Values(1, 2, 3, 4, 5, 8, 13, 19, 20, 32, 33));

// resamp_execute's direct form runs over stack copies of the history and the
// input; resamp_interp_fill steps the ring one push at a time. Fed the same
// calls (long ones crossing copies, short capacities that drop inputs), both
// give the same outputs and leave the same blob.
TEST(ResampDirect, BlocksEqualTheRingFillStepByStep) {
  for (double rate : {1.0, 1.7, 2.0, 3.999}) {
    ResampPtr blocks(resamp_create(rate)), fill(resamp_create(rate));
    const auto x = qn_test::noise(5000, 71);
    const std::size_t sizes[] = {1, 300, 7, 1024, 2, 257, 1500}, caps[] = {SIZE_MAX, SIZE_MAX, 3, SIZE_MAX, 5, 400, SIZE_MAX};
    std::size_t i = 0;
    for (std::size_t call = 0; i < x.size(); ++call) {
      const std::size_t k = std::min(sizes[call % 7], x.size() - i);
      // Below rate 4 an input gives at most 4 outputs, so 4k + 4 is ample and only the caps of 3,
      // 5 and 400 cut a call short.
      const std::size_t cap = std::min<std::size_t>(caps[call % 7], 4 * k + 4);
      std::vector<cf32> a(cap), b(cap);
      const std::size_t m = resamp_execute(blocks.get(), x.data() + i, k, a.data(), cap);
      ASSERT_LE(resamp_interp_inputs_needed(fill.get(), m), k) << "call " << call;
      // fill is asked for exactly the m outputs the block call made. When a cap cut that call
      // short, both leave the remaining inputs out of their state, and i still moves past them.
      resamp_interp_fill(fill.get(), x.data() + i, b.data(), m);
      a.resize(m);
      b.resize(m);
      EXPECT_TRUE(SameBits(a, b)) << "rate " << rate << " call " << call;
      ASSERT_EQ(qn_test::blob_of(blocks.get(), resamp_state_bytes, resamp_get_state),
                qn_test::blob_of(fill.get(), resamp_state_bytes, resamp_get_state))
          << "rate " << rate << " call " << call;
      i += k;
    }
  }
}

// The direct-form run loop with the AVX2 dot product inlined, against the
// scalar loop: outputs, phase and inputs taken, for runs that stop on the
// last input and runs that stop on the capacity.
class ResampRunKernels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ResampRunKernels, SimdEqualsScalarBitForBit) {
  const std::size_t T = GetParam(), P = 16, inputs = 40;
  std::vector<float> bank(P * T);
  const auto taps = qn_test::noise(P * T, 81);
  for (std::size_t k = 0; k < bank.size(); ++k) bank[k] = taps[k].im;
  const auto storage = qn_test::noise(inputs + T + 1, 82);
  qn_test::each_simd_variant(qn::resamp_run_variants(), [&](const char *, qn::ResampRunKernel kernel) {
    for (std::uint32_t step : {0u, 0x96A7E1D5u, 0x40000000u, 0x12345678u}) {
      for (std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        // Exactly T samples lie from this pointer to the end of the storage, so the window starts
        // on the oldest data and moves one sample towards the front for each input taken.
        const qn::ResampRun run{storage.data() + 1 + inputs, bank.data(), T, 4, step};
        std::uint32_t phase_r = 0x9E3779B9u, phase_g = phase_r;
        std::size_t k_r = 0, k_g = 0;
        std::vector<cf32> ref(cap + 1, cf32{7, 7}), got(cap + 1, cf32{7, 7});
        // Even the smallest non-zero step yields only about 554 outputs from 40 inputs, so a cap
        // of 1000 stops on the inputs, while 1 and 7 stop on the room.
        const std::size_t a = qn::resamp_run_scalar(run, phase_r, inputs, k_r, ref.data(), cap);
        const std::size_t b = kernel(run, phase_g, inputs, k_g, got.data(), cap);
        ASSERT_EQ(a, b) << T << " taps, step " << step << ", cap " << cap;
        EXPECT_TRUE(SameBits(ref, got)) << T << " taps, step " << step << ", cap " << cap;
        EXPECT_EQ(phase_r, phase_g);
        // The count of inputs taken matters as much as the outputs: a caller resumes from it, and
        // a difference of one would shift the rest of the stream.
        EXPECT_EQ(k_r, k_g);
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(TapCounts, ResampRunKernels, ::testing::Values(1, 3, 4, 5, 19, 33, 64));

}  // namespace
