// Every variant of every kernel against its scalar reference (row 0 of the
// kernel's table), bit for bit: odd lengths 7, 33 and 1023, buffers one
// sample off alignment, guard samples past every output that must stay
// untouched, and the state each kernel advances. A new variant joins by its
// table row alone; a new kernel by one family row below.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "common/signals.hpp"
#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "ddc/ddc_kernels.hpp"
#include "primitives/fir_kernels.hpp"
#include "primitives/lo.hpp"
#include "rate_converter/agc.hpp"
#include "rate_converter/agc_kernels.hpp"
#include "spectral/psd_kernels.hpp"
#include "specan/specan_db.hpp"
#include "stages/cic_kernels.hpp"
#include "stages/halfband_kernels.hpp"
#include "stages/resamp_kernels.hpp"

namespace {

using qn_test::SameBits;

// Inputs built by placed() get this many trailing samples too, so the constant sizes both ends of
// a kernel call.
constexpr std::size_t kGuard = 5;
// Both parts are exactly representable floats, so an untouched guard compares equal by bits.
const cf32 kGuardValue{-7.5f, 3.25f};

// What a run leaves behind, as 32-bit words: outputs, guards and state.
struct Trace {
  // Values of different types are stored as raw bytes and only compared. A word need not be a
  // meaningful float, so arithmetic on it would make no sense.
  std::vector<float> words;
  template <class T>
  void add(const T *p, std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    const std::size_t at = words.size();
    // Each add starts on a fresh word and the tail is zero filled, so short types leave no stray
    // bytes. A one-byte bool takes (1 + 3) / 4 = 1 word with three zero bytes.
    words.resize(at + (bytes + 3) / 4, 0.0f);
    std::memcpy(words.data() + at, p, bytes);
  }
  template <class T>
  void add(const T &v) { add(&v, 1); }
};

// An output buffer of n samples starting `offset` samples into its storage,
// followed by guard samples.
struct OutBuf {
  // The runners trace the whole store, not just the n outputs. A write to the sample before a
  // misaligned output, or an output left unwritten, therefore shows up as a difference from the
  // reference.
  std::vector<cf32> store;
  std::size_t offset, n;
  // Everything starts as the guard value, so samples a kernel does not produce are the same in
  // both runs. With count 7 and off 1 the store holds 1 + 7 + 5 = 13 samples.
  OutBuf(std::size_t count, std::size_t off) : store(off + count + kGuard, kGuardValue), offset(off), n(count) {}
  cf32 *data() { return store.data() + offset; }
  // A failure is recorded without stopping, so the runner still returns its trace. The reference
  // run passes through here as well, which holds row 0 to the same bounds.
  void check_guards(const char *what) const {
    for (std::size_t g = 0; g < kGuard; ++g)
      if (!qn_test::same_bits(store[offset + n + g], kGuardValue)) ADD_FAILURE() << what << ": guard " << g << " written";
  }
};

// Input of n samples placed `offset` samples into its storage.
std::vector<cf32> placed(const std::vector<cf32> &x, std::size_t offset) {
  // The filler around the input is a fixed value rather than leftover memory, so the reference and
  // the variant see identical storage.
  std::vector<cf32> s(offset + x.size() + kGuard, kGuardValue);
  std::copy(x.begin(), x.end(), s.begin() + static_cast<std::ptrdiff_t>(offset));
  return s;
}

// Splits complex noise into its real and imaginary parts in turn. The count rounds up for an odd
// n: 7 floats come from 4 complex samples, and the last imaginary part goes unused.
std::vector<float> real_noise(std::size_t n, std::uint32_t seed) {
  const auto c = qn_test::noise((n + 1) / 2, seed);
  std::vector<float> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = i % 2 ? c[i / 2].im : c[i / 2].re;
  return r;
}

// ---- one runner per kernel: a variant over a case of length n ----------

Trace run_fir_real(qn::FirRealKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  // One tap needs no earlier input, while 4 and 13 cover a multiple of four and a count that
  // leaves a remainder.
  for (std::size_t T : {1u, 4u, 13u}) {
    const auto h = real_noise(T, 11 + static_cast<std::uint32_t>(T));
    // The input is T - 1 samples longer than the output, so each of the n outputs has T samples to
    // work on: 4 taps and 7 outputs take 10 samples. Seeds are fixed, so every variant gets the
    // same data.
    const auto x = placed(qn_test::noise(T - 1 + n, 3), off);
    OutBuf out(n, off);
    fn(h.data(), T, x.data() + off, n, out.data());
    out.check_guards("fir_real");
    t.add(out.store.data(), out.store.size());
  }
  return t;
}

Trace run_fir_complex(qn::FirComplexKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  for (std::size_t T : {1u, 4u, 13u}) {
    const auto h = qn_test::noise(T, 17 + static_cast<std::uint32_t>(T));
    // Same layout as run_fir_real, T - 1 extra input samples ahead of n outputs, but here the taps
    // are complex too.
    const auto x = placed(qn_test::noise(T - 1 + n, 5), off);
    OutBuf out(n, off);
    fn(h.data(), T, x.data() + off, n, out.data());
    out.check_guards("fir_complex");
    t.add(out.store.data(), out.store.size());
  }
  return t;
}

Trace run_halfband_block(qn::HalfbandBlockKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  for (std::size_t taps : {7u, 19u, 20u}) {
    // Each of the two input branches carries H = taps - 1 samples beyond the n outputs, and H is
    // also passed to the kernel. The two must agree or the kernel would index outside the
    // branches.
    const std::size_t H = taps - 1;
    const auto c = real_noise(taps, 23);
    const auto e = placed(qn_test::noise(H + n, 7), off), o = placed(qn_test::noise(H + n, 9), off);
    OutBuf out(n, off);
    fn(c.data(), taps, e.data() + off, o.data() + off, H, n, out.data());
    out.check_guards("halfband_block");
    t.add(out.store.data(), out.store.size());
  }
  return t;
}

Trace run_cic(qn::CicKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  for (std::uint32_t log2r : {1u, 3u, 4u, 6u}) {
    const std::uint32_t R = 1u << log2r;
    auto x = qn_test::noise(n, 13);
    for (std::size_t i = 0; i < n; i += 9) x[i].re *= 3.0f;  // some out of range: the clip flag
    if (n > 4) x[4].im = std::numeric_limits<float>::quiet_NaN();
    if (n > 20) x[20].re = std::numeric_limits<float>::quiet_NaN();  // past the kernels' aligning steps
    const auto in = placed(x, off);
    qn::CicRegs regs;  // registers as a long stream leaves them: any values mod 2^64
    for (unsigned k = 0; k < qn::kCicOrder; ++k) {
      regs.integ_i[k] = 0x9E3779B97F4A7C15ull * (k + 1);
      regs.integ_q[k] = 0xC2B2AE3D27D4EB4Full * (k + 3);
      regs.comb_i[k] = 0x165667B19E3779F9ull * (k + 5);
      regs.comb_q[k] = 0x27D4EB2F165667C5ull * (k + 7);
    }
    regs.phase = 1;
    bool clip = false;
    const std::size_t cap = n / R ? n / R - 1 : 0;  // the last output is dropped, the combs still advance
    OutBuf out(cap, off);
    const std::size_t m = fn(regs, R, qn::kCicOrder * log2r, in.data() + off, n, out.data(), cap, clip);
    out.check_guards("cic");
    t.add(out.store.data(), out.store.size());
    t.add(m);
    t.add(regs);
    t.add(clip);
  }
  return t;
}

Trace run_resamp_dot(qn::ResampDotKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  // One coefficient array serves the three lengths, as none exceeds n. It is shifted by off
  // floats, so the coefficients are misaligned as well as the samples.
  const auto h = real_noise(n + off, 29);
  // The full odd length, a very short one and the even length n - 1 give a vector loop different
  // remainders. For n = 33 these are 33, 3 and 32.
  for (std::size_t T : {n, std::size_t{3}, n - 1}) {
    const auto x = placed(qn_test::noise(T, 31), off);
    const cf32 y = fn(x.data() + off, h.data() + off, T);
    t.add(y);
  }
  return t;
}

constexpr std::uint32_t kPhaseBits = 5;  // 32 rows
constexpr std::size_t kBankTaps = 19;

// Tap counts: below, at and past the multiples of four and the widest
// grouped form (its fallback), with the standard 19.
constexpr std::size_t kRunTaps[] = {3, 4, 7, kBankTaps, 32, 33};

Trace run_resamp_run(qn::ResampRunKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  for (std::size_t taps : kRunTaps) {
    const auto bank = real_noise((std::size_t{1} << kPhaseBits) * taps, 37);
    for (std::uint32_t step : {0x9E3779B9u, 0x2000000u, 0u}) {
      const std::size_t P = n / 2 + 1;
      auto samples = qn_test::noise(P + taps, 41);
      samples[P / 2].re = std::numeric_limits<float>::quiet_NaN();  // reaches the outputs whose window holds it
      samples[P / 3].im = std::numeric_limits<float>::infinity();
      const auto x = placed(samples, off);
      qn::ResampRun run{x.data() + off + P, bank.data(), taps, kPhaseBits, step};
      std::uint32_t phase = 0x12345678u;
      std::size_t k = 0;
      OutBuf out(n, off);
      const std::size_t m = fn(run, phase, P, k, out.data(), n);
      out.check_guards("resamp_run");
      t.add(out.store.data(), out.store.size());
      t.add(m);
      t.add(phase);
      t.add(k);
    }
  }
  return t;
}

// Tap counts: at and one past a full register group of each width, and past
// the widest register forms (their fallbacks).
constexpr std::size_t kDecimTaps[] = {2, 8, 9, 16, kBankTaps, 40, 70};

Trace run_resamp_decim(qn::ResampDecimKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  for (std::size_t taps : kDecimTaps) {
    for (std::uint32_t step : {0x9E3779B9u, 0x40000000u}) {
    const auto bank = real_noise((std::size_t{1} << kPhaseBits) * taps, 43);
    const auto in = placed(qn_test::noise(n, 47), off);
    std::uint32_t phase = 0x0badcafeu;
    // The accumulators hold one entry per tap and the carry one fewer, so 2 taps leave a carry of
    // a single sample. Both start as noise, so a variant that ignores or clears earlier state is
    // caught.
    std::vector<cf32> acc = qn_test::noise(taps, 53), carry = qn_test::noise(taps - 1, 59);
    // The descriptor holds pointers to the phase, acc and carry above, so these locals must
    // outlive the call. They are traced afterwards because the kernel works on them through those
    // pointers.
    const qn::ResampDecim d{bank.data(), taps, kPhaseBits, step, 0.61803f, &phase, acc.data(), carry.data()};
    const std::size_t cap = n / 3;  // stops on a full output
    OutBuf out(cap, off);
    const std::size_t m = fn(d, in.data() + off, n, out.data(), cap);
    out.check_guards("resamp_decim");
    t.add(out.store.data(), out.store.size());
    t.add(m);
    t.add(phase);
    t.add(acc.data(), acc.size());
    t.add(carry.data(), carry.size());
    }
  }
  return t;
}

Trace run_ddc_mix(qn::DdcMixKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  const auto in = placed(qn_test::noise(n, 61), off);
  OutBuf buf(n, off);
  const auto lo = qn_test::noise(n, 67);
  // This kernel works in place: the buffer holds the oscillator samples on entry and the product
  // on return. It must be filled before the call, and each run needs its own copy.
  std::copy(lo.begin(), lo.end(), buf.data());
  fn(in.data() + off, buf.data(), n);
  buf.check_guards("ddc_mix");
  t.add(buf.store.data(), buf.store.size());
  return t;
}

Trace run_ddc_osc_mix(qn::DdcOscMixKernel fn, std::size_t n, std::size_t off) {
  lo_t lo;
  // The kernel receives no table argument, so the shared table has to be filled before the first
  // call. The lo object itself is not used again.
  lo_init(&lo, 0.0);  // fills the sine table
  Trace t;
  // The second step is negative when read as a signed 32-bit value, and zero holds the phase
  // still. From 0xDEADBEEF the first step passes 2^32 on its 30th addition, so lengths 33 and 1023
  // wrap while 7 does not.
  for (std::uint32_t step : {0x01234567u, 0xFEDCBA98u, 0u}) {
    const auto in = placed(qn_test::noise(n, 71), off);
    OutBuf out(n, off);
    const std::uint32_t phase = fn(in.data() + off, out.data(), n, 0xDEADBEEFu, step);
    out.check_guards("ddc_osc_mix");
    t.add(out.store.data(), out.store.size());
    t.add(phase);
  }
  return t;
}

Trace run_agc_block(qn::AgcBlockKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = qn_test::noise(n, 73);
  // n / 2 and n / 3 differ for every length used (3 and 2 for n = 7), so the clamped sample and
  // the NaN stay apart.
  x[n / 2].re = 40.0f;  // clamped
  x[n / 3].im = std::numeric_limits<float>::quiet_NaN();
  const auto in = placed(x, off);
  OutBuf out(n, off);
  const float power = fn(in.data() + off, out.data(), n, 0.8, 0.3, 1.0 / static_cast<double>(n), 1.5f);
  out.check_guards("agc_block");
  t.add(out.store.data(), out.store.size());
  // The returned power is compared by its bits too, so a variant that sums in another order must
  // still round to the reference's result.
  t.add(power);
  return t;
}

// Non-finite and extreme samples: NaN, both infinities, a square that
// overflows, a subnormal, signed zeros.
void plant_specials(std::vector<cf32> &x) {
  const float inf = std::numeric_limits<float>::infinity();
  const cf32 specials[] = {{std::numeric_limits<float>::quiet_NaN(), 0.5f}, {inf, -0.25f}, {0.125f, -inf},
                           {3e38f, 1e-40f}, {-0.0f, 0.0f}};
  for (std::size_t i = 0; i < sizeof specials / sizeof specials[0]; ++i) x[(x.size() / 2 + i) % x.size()] = specials[i];
}

Trace run_psd_window(qn::PsdWindowKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = qn_test::noise(n, 79);
  plant_specials(x);
  const auto in = placed(x, off);
  auto w = real_noise(n + off, 83);
  w[off + n / 3] = std::numeric_limits<float>::infinity();  // inf * 0 and inf * inf lanes
  OutBuf out(n, off);
  fn(in.data() + off, w.data() + off, n, out.data());
  out.check_guards("psd_window");
  t.add(out.store.data(), out.store.size());
  return t;
}

Trace run_psd_power(qn::PsdPowerKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = qn_test::noise(n, 89);
  plant_specials(x);
  const auto in = placed(x, off);
  std::vector<float> p(off + n + kGuard, -7.5f);
  fn(in.data() + off, n, p.data() + off);
  for (std::size_t g = 0; g < kGuard; ++g)
    if (!qn_test::same_bits(p[off + n + g], -7.5f)) ADD_FAILURE() << "psd_power: guard " << g << " written";
  t.add(p.data(), p.size());
  return t;
}

Trace run_psd_fold(qn::PsdFoldKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = real_noise(n + off, 97);
  x[off + n / 2] = std::numeric_limits<float>::quiet_NaN();
  x[off + n / 3] = -std::numeric_limits<float>::infinity();
  for (double w : {1.0 / 3.0, 0.05}) {
    std::vector<double> acc(off + n + kGuard, -7.5);
    for (std::size_t i = 0; i < n; ++i) acc[off + i] = 1.0 + 0.001 * static_cast<double>(i);
    fn(acc.data() + off, x.data() + off, n, w);
    for (std::size_t g = 0; g < kGuard; ++g)
      if (acc[off + n + g] != -7.5) ADD_FAILURE() << "psd_fold: guard " << g << " written";
    t.add(acc.data(), acc.size());
  }
  return t;
}

// PFFFT-ordered input of a power-of-two length from n (16, 64 and 1024 for
// the harness's 7, 33 and 1023), with non-finite and extreme values; the
// input is PFFFT's own buffer, always 16-byte aligned, so only the output
// moves off alignment.
Trace run_psd_power_pffft(qn::PsdPowerPffftKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  std::size_t nfft = 16;
  while (nfft < n) nfft *= 2;
  const auto c = qn_test::noise(nfft, 103);
  qn::Buffer<float> z;
  if (!z.allocate(2 * nfft)) {
    ADD_FAILURE() << "allocation";
    return t;
  }
  std::memcpy(z.data(), c.data(), 2 * nfft * sizeof(float));
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 3e38f, 1e-40f, -0.0f};
  for (std::size_t i = 0; i < sizeof specials / sizeof specials[0]; ++i) z[(7 * i + 3) % (2 * nfft)] = specials[i];
  std::vector<float> p(off + nfft + kGuard, -7.5f);
  fn(z.data(), nfft, p.data() + off);
  for (std::size_t g = 0; g < kGuard; ++g)
    if (!qn_test::same_bits(p[off + nfft + g], -7.5f)) ADD_FAILURE() << "psd_power_pffft: guard " << g << " written";
  t.add(p.data(), p.size());
  return t;
}

// Doubles that round to float in every way: ties, overflow to infinity,
// subnormals and underflow to zero, NaN, infinities, signed zeros.
std::vector<double> doubles_for_narrowing(std::size_t n) {
  const auto x = real_noise(n, 107);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = std::ldexp(static_cast<double>(x[i]) + 0x1p-30, static_cast<int>(i % 301) - 150);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e300, 1e-300, -0.0, 1.0 + 0x1p-24,
                             0x1p-149 * 1.5};
  for (std::size_t i = 0; i < n && i < 8; ++i) d[(i * 5) % n] = specials[i];
  return d;
}

Trace run_psd_narrow(qn::PsdNarrowKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  const auto d = doubles_for_narrowing(n);
  std::vector<double> in(off + n);
  std::copy(d.begin(), d.end(), in.begin() + static_cast<std::ptrdiff_t>(off));
  std::vector<float> out(off + n + kGuard, -7.5f);
  fn(in.data() + off, n, out.data() + off);
  for (std::size_t g = 0; g < kGuard; ++g)
    if (!qn_test::same_bits(out[off + n + g], -7.5f)) ADD_FAILURE() << "psd_narrow: guard " << g << " written";
  t.add(out.data(), out.size());
  return t;
}

Trace run_psd_widen(qn::PsdWidenKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = real_noise(n + off, 109);
  x[off + n / 2] = std::numeric_limits<float>::quiet_NaN();
  x[off + n / 3] = -std::numeric_limits<float>::infinity();
  x[off + n / 5] = 1e-45f;
  std::vector<double> out(off + n + kGuard, -7.5);
  fn(x.data() + off, n, out.data() + off);
  for (std::size_t g = 0; g < kGuard; ++g)
    if (out[off + n + g] != -7.5) ADD_FAILURE() << "psd_widen: guard " << g << " written";
  t.add(out.data(), out.size());
  return t;
}

Trace run_psd_scale(qn::PsdScaleKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = real_noise(n + off, 113);
  for (std::size_t i = 0; i < n; ++i) x[off + i] = std::ldexp(x[off + i], static_cast<int>(i % 61) - 30);
  x[off + n / 2] = std::numeric_limits<float>::quiet_NaN();
  x[off + n / 3] = std::numeric_limits<float>::infinity();
  x[off + n / 5] = 3e38f;
  x[off + n / 7] = -0.0f;
  for (double g : {1.0 / 3.0, 1e-20, 1e30}) {
    std::vector<float> out(off + n + kGuard, -7.5f);
    fn(x.data() + off, n, g, out.data() + off);
    for (std::size_t k = 0; k < kGuard; ++k)
      if (!qn_test::same_bits(out[off + n + k], -7.5f)) ADD_FAILURE() << "psd_scale: guard " << k << " written";
    t.add(out.data(), out.size());
  }
  return t;
}

// Block lengths: the default 8 (and a shorter last block at every odd n),
// an odd one and single samples; the loop state starting from an ordinary
// gain, one that saturates the float gain, and ones whose linear gain is
// subnormal or zero.
Trace run_agc_run(qn::AgcRunKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  auto x = qn_test::noise(n, 101);
  x[n / 2].re = 40.0f;  // clamped
  x[n / 3].im = std::numeric_limits<float>::quiet_NaN();
  const auto in = placed(x, off);
  for (std::uint64_t block : {8u, 5u, 1u}) {
    for (double start_db : {3.0, 800.0, -6158.5, -7000.0}) {
      for (double alpha_full : {0.3, 1.0}) {
        qn::Handle<agc_t, agc_destroy> a(agc_create(-20.0, 0.01, 0.05));
        if (!a) {
          ADD_FAILURE() << "agc_create";
          return t;
        }
        a->block_len = block;
        a->gain_db = start_db;
        a->gain_lin = 0.75;
        // Loop constants large enough that one ulp of the level in dB shows in gain_db.
        const qn::AgcCall call{block, alpha_full, 0.9, 0.5, 0.6, 1.5f};
        OutBuf out(n, off);
        fn(a.get(), in.data() + off, out.data(), n, call);
        out.check_guards("agc_run");
        t.add(out.store.data(), out.store.size());
        t.add(a->gain_db);
        t.add(a->level);
        t.add(a->gain_lin);
      }
    }
  }
  // Whole 8-sample blocks may run in a loop of their own while the gain stays
  // between about -6150 and 760 dB (where the linear gain is a normal double
  // below 2^127): states that enter it from outside, leave it at either end or
  // start on its limits, and bring a previous gain or a level that it must
  // carry exactly (NaN, above 2^127 or negative gains; negative, NaN or
  // overflowing levels); silence, an infinity and huge samples inside it; and
  // an attached telemetry ring, whose records are compared as well.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto near_target = [](double db, int ulps) {
    double g = qn::fast_db_to_amp(db);
    for (; ulps > 0; --ulps) g = std::nextafter(g, HUGE_VAL);
    for (; ulps < 0; ++ulps) g = std::nextafter(g, 0.0);
    return g;
  };
  struct Scene {
    double gain_db, gain_lin, level;
  };
  const Scene scenes[] = {
      {3.0, nan, 0.01},      {3.0, 1e39, -1.0},     {3.0, -2.0, nan},      {3.0, 0.0, 1e300},
      {3.0, 0.75, -1e300},   {700.0, 0.75, 0.01},   // the silence lifts the gain past 760 dB
      {760.0, 0.75, 0.01},   {765.0, 0.75, 0.01},   {772.0, 0.75, 0.01},   // 772: float gain held at FLT_MAX
      {-6150.0, 0.75, 0.01}, {-6150.5, 0.75, 0.01}, {-6100.0, 0.75, 0x1p257},  // the level drives it below -6150
      {-6130.0, 0.75, 0.01}, {-6140.0, 0.75, 0.01},  {-6120.0, 1e-310, 0.01},  // a subnormal previous gain
      // Previous gains a few ulps from the first target: a step that is
      // subnormal once scaled to its eighth, and one at an ordinary gain.
      {-6120.0, near_target(-6120.0, 3), 0.01}, {-6120.0, near_target(-6120.0, -5), 0.01},
      {3.0, near_target(3.0, 1), 0.01},
      {-700.0, 0.75, 1e-20},  // silent output: a level where the 1e-30 of the dB conversion counts
  };
  // Zeros in the first block: 0 times an infinite float gain would be NaN.
  auto y = qn_test::noise(n, 103);
  for (std::size_t i = n / 4; i < n / 2; ++i) y[i] = cf32{0.0f, 0.0f};
  y[1] = y[2] = cf32{0.0f, -0.0f};
  y[n / 8].im = std::numeric_limits<float>::quiet_NaN();
  y[n * 5 / 8] = cf32{std::numeric_limits<float>::infinity(), 0.5f};
  y[n * 3 / 4] = cf32{1e30f, -1e30f};
  const auto in8 = placed(y, off);
  for (const Scene &sc : scenes) {
    for (double alpha_full : {0.3, 1.0}) {
      for (bool ring : {false, true}) {
        qn::Handle<agc_t, agc_destroy> a(agc_create(-20.0, 0.01, 0.05));
        qn::Handle<qn_tlm_t, qn_tlm_destroy> tlm(qn_tlm_create(1024));
        if (!a || !tlm || (ring && agc_set_telemetry(a.get(), tlm.get(), nullptr, 1) != 0)) {
          ADD_FAILURE() << "agc_create, qn_tlm_create or agc_set_telemetry";
          return t;
        }
        a->gain_db = sc.gain_db;
        a->gain_lin = sc.gain_lin;
        a->level = sc.level;
        const qn::AgcCall call{8, alpha_full, 0.9, 0.5, 0.6, 1.5f};
        OutBuf out(n, off);
        fn(a.get(), in8.data() + off, out.data(), n, call);
        out.check_guards("agc_run lanes");
        t.add(out.store.data(), out.store.size());
        t.add(a->gain_db);
        t.add(a->level);
        t.add(a->gain_lin);
        std::vector<qn_tlm_record_t> recs(qn_tlm_read_max_out(tlm.get()));
        recs.resize(qn_tlm_read(tlm.get(), 0, recs.data(), recs.size()));
        for (const qn_tlm_record_t &r : recs) {
          t.add(r.value);
          t.add(r.probe);
        }
      }
    }
  }
  // Levels and smoothing constants around the loop's scaled level (exact
  // between 2^-900 and 2^1000): in silence (a gain of -6000 dB held by a loop
  // constant of 0) one that decays below 2^-900 and one that decays from
  // there into subnormals; ones that start below 2^-900, above 2^1000 and
  // where 8 times the level overflows; constants of 0, tiny and negative.
  struct CallScene {
    double gain_db, gain_lin, level, alpha, mu;
  };
  const CallScene calls[] = {
      {-6000.0, 1e-300, 1e-268, 0.6, 0.0}, {-6000.0, 1e-300, 2e-299, 0.3, 0.0}, {-6000.0, 1e-300, 1e-265, 1e-30, 0.0},
      {3.0, 1.0, 1e-280, 0.3, 0.9},        {3.0, 1.0, 1e305, 0.3, 0.9},         {3.0, 1.0, 1e308, 0.3, 0.9},
      {3.0, 1.0, 0.01, 0.0, 0.9},          {3.0, 1.0, 0.01, 1e-25, 0.9},        {3.0, 1.0, 0.01, -0.5, 0.9}};
  const auto plain = placed(qn_test::noise(n, 107), off);  // no NaN or infinity to lift a silent level
  for (const CallScene &sc : calls) {
    qn::Handle<agc_t, agc_destroy> a(agc_create(-20.0, 0.01, 0.05));
    if (!a) {
      ADD_FAILURE() << "agc_create";
      return t;
    }
    a->gain_db = sc.gain_db;
    a->gain_lin = sc.gain_lin;
    a->level = sc.level;
    const qn::AgcCall call{8, sc.alpha, sc.mu, 0.5, 0.6, 1.5f};
    OutBuf out(n, off);
    fn(a.get(), plain.data() + off, out.data(), n, call);
    out.check_guards("agc_run levels");
    t.add(out.store.data(), out.store.size());
    t.add(a->gain_db);
    t.add(a->level);
    t.add(a->gain_lin);
  }
  return t;
}

// Powers spread over many decades, with the values the conversion must pass
// through unchanged in kind: zero, a subnormal, the largest float, an
// infinity, a NaN.
Trace run_specan_db(qn::SpecanDbKernel fn, std::size_t n, std::size_t off) {
  Trace t;
  std::vector<float> p(off + n + kGuard, -7.5f);
  const auto x = real_noise(n, 79);
  for (std::size_t i = 0; i < n; ++i) p[off + i] = std::ldexp(std::fabs(x[i]), static_cast<int>(i % 97) - 60);
  const float specials[] = {0.0f, 1e-45f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.5f};
  for (std::size_t i = 0; i < n && i < 7; ++i) p[off + (i * 5) % n] = specials[i];
  for (float g : {1.0f, 3.0e-7f}) {
    std::vector<float> out(off + n + kGuard, -7.5f);
    fn(p.data() + off, n, g, -1.25f, out.data() + off);
    for (std::size_t k = 0; k < kGuard; ++k)
      if (out[off + n + k] != -7.5f) ADD_FAILURE() << "specan_db: guard " << k << " written";
    t.add(out.data(), out.size());
  }
  return t;
}

// ---- the family registry --------------------------------------------------

struct Family {
  // Becomes part of the generated test names, so it may hold only letters, digits and underscores.
  const char *name;
  std::size_t (*count)();
  const char *(*variant_name)(std::size_t);
  qn::SimdLevel (*needs)(std::size_t);
  // Hides the kernel's own signature: the caller passes only a row number, so kernels with
  // unrelated argument lists share one vector.
  Trace (*run)(std::size_t variant, std::size_t n, std::size_t offset);
  bool (*chooser_ok)();  // the chooser picks the last row each level reaches
};

// The table, the chooser and the runner are template arguments because a lambda converts to a
// plain function pointer only if it captures nothing.
template <class Fn, qn::KernelVariants<Fn> (*Variants)(), Fn (*Choose)(qn::SimdLevel), Trace (*Run)(Fn, std::size_t, std::size_t)>
Family family(const char *name) {
  Family f;
  f.name = name;
  f.count = [] { return Variants().count; };
  f.variant_name = [](std::size_t v) { return Variants()[v].name; };
  f.needs = [](std::size_t v) { return Variants()[v].needs; };
  f.run = [](std::size_t v, std::size_t n, std::size_t off) { return Run(Variants()[v].fn, n, off); };
  // Compares function pointers and runs no kernel, so levels the CPU lacks are checked as well.
  // With rows needing levels 0 and 2, level 1 must give row 0 and level 2 row 1.
  f.chooser_ok = [] {
    for (int level = 0; level <= static_cast<int>(qn::kTopSimdLevel); ++level) {
      Fn want = Variants()[0].fn;
      for (const auto &v : Variants())
        if (static_cast<int>(v.needs) <= level) want = v.fn;
      if (Choose(static_cast<qn::SimdLevel>(level)) != want) return false;
    }
    return true;
  };
  return f;
}

// The halfband block kernel has no chooser of its own: the decimator asks
// choose_variant and keeps its ring loop at the scalar level.
qn::HalfbandBlockKernel choose_halfband(qn::SimdLevel level) {
  return qn::choose_kernel(qn::halfband_block_variants(), level);
}

const std::vector<Family> &families() {
  static const std::vector<Family> all = {
      family<qn::FirRealKernel, qn::fir_real_variants, qn::fir_real_kernel, run_fir_real>("fir_real"),
      family<qn::FirComplexKernel, qn::fir_complex_variants, qn::fir_complex_kernel, run_fir_complex>("fir_complex"),
      family<qn::HalfbandBlockKernel, qn::halfband_block_variants, choose_halfband, run_halfband_block>(
          "halfband_block"),
      family<qn::CicKernel, qn::cic_variants, qn::cic_kernel, run_cic>("cic"),
      family<qn::ResampDotKernel, qn::resamp_dot_variants, qn::resamp_dot_kernel, run_resamp_dot>("resamp_dot"),
      family<qn::ResampRunKernel, qn::resamp_run_variants, qn::resamp_run_kernel, run_resamp_run>("resamp_run"),
      family<qn::ResampDecimKernel, qn::resamp_decim_variants, qn::resamp_decim_kernel, run_resamp_decim>(
          "resamp_decim"),
      family<qn::DdcMixKernel, qn::ddc_mix_variants, qn::ddc_mix_kernel, run_ddc_mix>("ddc_mix"),
      family<qn::DdcOscMixKernel, qn::ddc_osc_mix_variants, qn::ddc_osc_mix_kernel, run_ddc_osc_mix>("ddc_osc_mix"),
      family<qn::AgcBlockKernel, qn::agc_block_variants, qn::agc_block_kernel, run_agc_block>("agc_block"),
      family<qn::AgcRunKernel, qn::agc_run_variants, qn::agc_run_kernel, run_agc_run>("agc_run"),
      family<qn::PsdWindowKernel, qn::psd_window_variants, qn::psd_window_kernel, run_psd_window>("psd_window"),
      family<qn::PsdPowerKernel, qn::psd_power_variants, qn::psd_power_kernel, run_psd_power>("psd_power"),
      family<qn::PsdFoldKernel, qn::psd_fold_variants, qn::psd_fold_kernel, run_psd_fold>("psd_fold"),
      family<qn::PsdPowerPffftKernel, qn::psd_power_pffft_variants, qn::psd_power_pffft_kernel,
             run_psd_power_pffft>("psd_power_pffft"),
      family<qn::PsdNarrowKernel, qn::psd_narrow_variants, qn::psd_narrow_kernel, run_psd_narrow>("psd_narrow"),
      family<qn::PsdWidenKernel, qn::psd_widen_variants, qn::psd_widen_kernel, run_psd_widen>("psd_widen"),
      family<qn::PsdScaleKernel, qn::psd_scale_variants, qn::psd_scale_kernel, run_psd_scale>("psd_scale"),
      family<qn::SpecanDbKernel, qn::specan_db_variants, qn::specan_db_kernel, run_specan_db>("specan_db"),
  };
  return all;
}

struct VariantCase {
  std::size_t family, variant, n, offset;
};

// Rows start at 1 because row 0 is the reference. Each further row gives 3 lengths times 2 offsets
// = 6 cases, and a family with only its scalar row gives none.
std::vector<VariantCase> variant_cases() {
  std::vector<VariantCase> cases;
  for (std::size_t f = 0; f < families().size(); ++f)
    for (std::size_t v = 1; v < families()[f].count(); ++v)
      for (std::size_t n : {7u, 33u, 1023u})
        for (std::size_t off : {0u, 1u}) cases.push_back({f, v, n, off});
  return cases;
}

class KernelVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(KernelVariants, EqualsTheScalarReferenceBitForBit) {
  const VariantCase &c = GetParam();
  const Family &f = families()[c.family];
  // The check must come before any run, since executing instructions the CPU does not have would
  // end the whole test program.
  if (static_cast<int>(qn::simd_level()) < static_cast<int>(f.needs(c.variant)))
    GTEST_SKIP() << "CPU lacks " << f.variant_name(c.variant);
  // Each run builds its own inputs and state from the same seeds, so nothing the reference changes
  // can reach the variant.
  const Trace ref = f.run(0, c.n, c.offset);
  const Trace got = f.run(c.variant, c.n, c.offset);
  EXPECT_TRUE(SameBits(ref.words, got.words)) << f.name << " " << f.variant_name(c.variant);
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelVariants, ::testing::ValuesIn(variant_cases()),
                         [](const ::testing::TestParamInfo<VariantCase> &p) {
                           const Family &f = families()[p.param.family];
                           // Googletest needs every name in a suite to be unique, so all four
                           // fields of the case go into it.
                           return std::string(f.name) + "_" + f.variant_name(p.param.variant) + "_n" +
                                  std::to_string(p.param.n) + (p.param.offset ? "_misaligned" : "_aligned");
                         });

// Row 0 is the scalar reference, levels rise, names are distinct, and the
// chooser takes the last row each level reaches.
TEST(KernelTables, ReferenceFirstLevelsRisingOneChooser) {
  for (const Family &f : families()) {
    ASSERT_GE(f.count(), 1u) << f.name;
    EXPECT_EQ(f.needs(0), qn::SimdLevel::kScalar) << f.name;
    EXPECT_STREQ(f.variant_name(0), "scalar") << f.name;
    for (std::size_t v = 1; v < f.count(); ++v) {
      // The rise is strict: two rows at one level would leave the earlier one unreachable through
      // the chooser.
      EXPECT_LT(static_cast<int>(f.needs(v - 1)), static_cast<int>(f.needs(v))) << f.name << " row " << v;
      EXPECT_STRNE(f.variant_name(v - 1), f.variant_name(v)) << f.name;
    }
    EXPECT_TRUE(f.chooser_ok()) << f.name;
  }
}

}  // namespace
