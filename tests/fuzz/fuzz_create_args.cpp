// libFuzzer target: every create with arbitrary arguments, then a short
// stream, a snapshot round trip and destroy. A create either refuses (NULL)
// or makes a block that streams and snapshots without touching memory it
// does not own.
//
// The first byte picks the create; each argument then takes one byte, an
// index into a table of extreme and ordinary values (zeros, signs, NaN,
// infinities, subnormals, powers of two around the 32- and 64-bit limits).
// Allocations above 64 MiB fail here (they return NULL), so that every large
// configuration exercises its failure path instead of the machine's memory
// and time; analysers with a large accepted segment are skipped for their
// run time (a Kaiser bisection over a million points per call).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "quenra/quenra.h"

// Turns each fuzz input into a library create call and a scripted run of calls on the resulting
// block. Args maps input bytes to table entries, the entry point uses the first byte to pick the
// kind, and the calls read one constant sample array and write into one shared output buffer. Many
// kinds also pass through round_trip before they are destroyed. Results are discarded, so a
// failure shows only as an abort or a sanitizer report. The options here make an over-limit
// allocation return null instead of ending the run, and let leaked blocks be reported.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1";
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Position is part of the input format: inserting or removing an entry changes what existing
// corpus bytes select. With 61 entries, byte 61 wraps round to 0.0 and byte 255 picks index 11,
// which is 19.0.
constexpr double kValues[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 4.0, 7.0, 8.0, 16.0, 19.0, 64.0, 1024.0, 4096.0, 65536.0,
    0.25, 0.125, 0.1, 1.0 / 3, 1.0 / 12, 1.0 / 4096, 1.0 / 5000, 2.5, 0.35, 1.28, 1e-6, 1e-9,
    500.0, 2e3, 200e3, 1.024e6, 2.048e6, 1e9, 1e-300, 5e-324, 1e300, 1.7976931348623157e308,
    kInf, -kInf, std::numeric_limits<double>::quiet_NaN(), 4294967295.0, 4294967296.0, 4294967297.0,
    281474976710656.0, 9.223372036854775807e18, 1.8446744073709552e19, 0x1p-43, 0x1p-44, 0x1p32, 0x1p33,
    -0.25, 0.75, 1.5, 60.0, 120.0, -10.0, 0.01, 0.999, 134217728.0, 134217729.0};
constexpr std::size_t kNumValues = sizeof kValues / sizeof kValues[0];

// The last two entries straddle an overflow: ~0 / 32 is 2^59 - 1, which times 32 still fits in 64
// bits, while 2^59 times 32 wraps to 0. Reordering the table changes the meaning of saved inputs
// here too.
constexpr std::uint64_t kInts[] = {0,       1,        2,           3,           4,           5,
                                   6,       7,        8,           16,          19,          31,
                                   32,      63,       64,          65,          100,         1024,
                                   2047,    2048,     4096,        65536,       1u << 20,    0xFFFFFFFFull,
                                   1ull << 32, (1ull << 32) + 1, 1ull << 40, 1ull << 55, 1ull << 62,
                                   1ull << 63, ~0ull,  ~0ull / 32,  (~0ull / 32) + 1};
constexpr std::size_t kNumInts = sizeof kInts / sizeof kInts[0];

// Borrows the input bytes without copying them, so it must not outlive the fuzzer call that
// supplied them.
class Args {
 public:
  Args(const std::uint8_t *d, std::size_t n) : d_(d), n_(n) {}
  // Past the end it keeps returning 0, so short inputs stay valid: missing reals become 0.0 and
  // missing integers 0. An empty input therefore runs case 0 with lo_create(0.0).
  std::uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
  double real() { return kValues[byte() % kNumValues]; }
  std::uint64_t u64() { return kInts[byte() % kNumInts]; }
  // Keeps the low 32 bits, so 2^32 arrives as 0, 2^32 + 1 as 1 and ~0 as 4294967295.
  unsigned uns() { return static_cast<unsigned>(u64()); }
  // Negative values come from the narrowing: 0xFFFFFFFF and ~0 both become -1, while 2^63 becomes
  // 0.
  int sint() { return static_cast<int>(static_cast<std::int64_t>(u64())); }

 private:
  const std::uint8_t *d_;
  std::size_t n_, at_ = 0;
};

// Built once and then read only, so an input replays the same way whatever ran before it. No call
// below may read past these 3000 samples, or 6000 floats when read through &x[0].re; raise the
// size before raising a stream length.
const std::vector<cf32> &samples() {
  static const std::vector<cf32> x = [] {
    std::vector<cf32> v(3000);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = cf32{std::sin(0.01f * static_cast<float>(i)), std::cos(0.013f * static_cast<float>(i))};
    return v;
  }();
  return x;
}

// Shared by all cases and not cleared between runs, so its contents must not influence control
// flow. Capacities passed along with it must stay within kOut.
cf32 *out_buf() {
  static std::vector<cf32> out(16384);
  return out.data();
}
constexpr std::size_t kOut = 16384;

// Snapshot round trip through a buffer of exactly state_bytes (skipped when
// the blob would not fit the allocation bound).
template <class T>
void round_trip(T *b, std::size_t (*bytes)(const T *), void (*get)(const T *, void *), int (*set)(T *, const void *)) {
  const std::size_t n = bytes(b);
  // Both ends are tested together, but only the large one is a legitimate skip: a size under 16
  // bytes is treated as a broken block and aborts. Exactly 64 MiB still goes through.
  if (n < 16 || n > (std::size_t{1} << 26)) {
    if (n < 16) std::abort();
    return;
  }
  unsigned char *blob = static_cast<unsigned char *>(std::malloc(n));
  if (!blob) return;
  get(b, blob);
  // A block has to accept the snapshot it has just produced. Only the return code is checked; the
  // restored state is not compared with the earlier one.
  if (set(b, blob) != 0) std::abort();
  std::free(blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Args a(data, size);
  const auto &x = samples();
  cf32 *y = out_buf();
  float taps[64];
  for (int i = 0; i < 64; ++i) taps[i] = 0.5f / static_cast<float>(i + 1);
  // Remainders 0 to 10 and 12 have their own labels, so 11 is the one that reaches default. Adding
  // a kind means changing the modulus, which remaps the first byte of existing inputs.
  switch (a.byte() % 13) {
    case 0: {
      lo_t *lo = lo_create(a.real());
      if (!lo) break;
      lo_steps(lo, 100, y, kOut);
      round_trip(lo, lo_state_bytes, lo_get_state, lo_set_state);
      lo_destroy(lo);
      break;
    }
    case 1: {
      // The modulus gives 0 to 64, never more than taps holds: 100 becomes 35, and 65 becomes 0,
      // which is passed with a null pointer.
      const std::size_t n = a.u64() % 65;  // the array holds 64 taps
      fir_t *f = fir_create_real(n ? taps : nullptr, n);
      if (!f) break;
      fir_execute(f, x.data(), 500, y);
      round_trip(f, fir_state_bytes, fir_get_state, fir_set_state);
      fir_destroy(f);
      break;
    }
    case 2: {
      const std::uint64_t p = a.u64(), t = a.u64();
      const double rate = a.real();
      // The caller's bank must hold p * t values; larger shapes are passed
      // with a small bank only when the create must refuse them unread.
      std::vector<float> bank(4096, 0.01f);
      // Each factor is bounded before the product is formed, so p * t is at most 2^24 and cannot
      // wrap. Without that, 2^32 by 2^32 would multiply to 0 and look small enough for the bank.
      resamp_t *r = (p <= 4096 && t <= 4096 && p * t <= 4096) ? resamp_create_custom(p, t, bank.data(), rate)
                                                                  : resamp_create_custom(p, t, nullptr, rate);
      if (!r) r = resamp_create(rate);
      if (!r) break;
      resamp_execute(r, x.data(), 300, y, kOut);
      const double ctrl[4] = {a.real(), a.real(), a.real(), a.real()};
      resamp_execute_ctrl(r, x.data(), ctrl, 4, y, kOut);
      // The change comes mid-stream, so the next execute starts from the history left by the
      // earlier calls.
      resamp_set_rate(r, a.real());
      resamp_execute(r, x.data(), 300, y, kOut);
      // Halves the request until it needs at most 300 inputs, which keeps the fill inside the
      // sample array. If even one output needs more, outs drops to 0 and the fill is called with
      // an empty request.
      std::size_t outs = 64;
      while (outs && resamp_interp_inputs_needed(r, outs) > 300) outs /= 2;
      resamp_interp_fill(r, x.data(), y, outs);
      round_trip(r, resamp_state_bytes, resamp_get_state, resamp_set_state);
      resamp_destroy(r);
      break;
    }
    case 3: {
      const std::size_t n = a.u64() % 65;
      hbdecim_t *h = hbdecim_create(n, n ? taps : nullptr);
      // Tested with if rather than break, so that a refusal here does not stop the real-input
      // variant below from being tried.
      if (h) {
        hbdecim_execute(h, x.data(), 301, y, kOut);
        round_trip(h, hbdecim_state_bytes, hbdecim_get_state, hbdecim_set_state);
        hbdecim_destroy(h);
      }
      hbdecim_r2c_t *r = hbdecim_r2c_create(n, n ? taps : nullptr);
      if (r) {
        hbdecim_r2c_execute(r, &x[0].re, 601, y, kOut);
        round_trip(r, hbdecim_r2c_state_bytes, hbdecim_r2c_get_state, hbdecim_r2c_set_state);
        hbdecim_r2c_destroy(r);
      }
      break;
    }
    case 4: {
      cic_t *c = cic_create(a.uns());
      if (!c) break;
      cic_reconfigure(c, a.uns());
      cic_decimate(c, x.data(), 1000, y, kOut);
      round_trip(c, cic_state_bytes, cic_get_state, cic_set_state);
      cic_destroy(c);
      double comp[32];
      // The last argument is at most 32, the number of entries in comp.
      ciccompmf(comp, a.uns() % 64, a.uns(), a.uns() % 33);
      break;
    }
    case 5: {
      agc_t *g = agc_create(a.real(), a.real(), a.real());
      if (!g) break;
      agc_steps(g, x.data(), y, 1000);
      round_trip(g, agc_state_bytes, agc_get_state, agc_set_state);
      agc_destroy(g);
      break;
    }
    case 6: {
      qn_tlm_t *t = qn_tlm_create(a.u64());
      if (!t) break;
      const int id = qn_tlm_probe(t, "p", a.sint());
      // The probe's result is not checked first, so a negative id would arrive as a huge unsigned
      // one: -1 becomes 4294967295.
      for (int i = 0; i < 10; ++i) qn_tlm_emit_checked(t, static_cast<unsigned>(id), a.real());
      qn_tlm_record_t r[16];
      qn_tlm_read(t, a.u64(), r, 16);
      qn_tlm_resize(t, a.u64());
      (void)qn_tlm_block_bound(t, a.u64());
      qn_tlm_destroy(t);
      break;
    }
    case 7: {
      const int use_comp = a.byte() & 1;
      const bool matched = a.byte() & 1;
      RateConverter *rc = nullptr;
      if (matched) {
        // Drawing each argument in its own statement fixes which input byte feeds which parameter.
        const unsigned shape = a.uns();
        const std::uint64_t span = a.u64(), phases = a.u64();
        const double rate = a.real(), beta = a.real(), sps = a.real();
        rc = RateConverter_create_matched(use_comp, shape, span, phases, rate, beta, sps);
      } else {
        rc = RateConverter_create(use_comp, a.real());
      }
      if (!rc) break;
      RateConverter_enable_agc(rc, a.real(), a.real());
      const double ctrl = a.real();
      // The block's own bound is asked for after the AGC call and then capped at kOut, so the
      // capacity passed never exceeds the shared buffer.
      const std::size_t cap = RateConverter_execute_max_out(rc);
      RateConverter_execute(rc, x.data(), 1000, y, cap < kOut ? cap : kOut);
      RateConverter_execute_ctrl(rc, x.data(), 200, y, kOut, ctrl);
      for (int i = 0; i < 20; ++i) RateConverter_execute_ctrl_push(rc, y, 16, x[i], ctrl);
      round_trip(rc, RateConverter_state_bytes, RateConverter_get_state, RateConverter_set_state);
      // Runs after the round trip, so the restored block also has to take a rate request and go on
      // streaming.
      RateConverter_set_rate(rc, a.real());
      RateConverter_execute(rc, x.data(), 100, y, 64);
      for (std::size_t i = 0; i < 4; ++i) (void)RateConverter_stages_value(rc, i);
      RateConverter_destroy(rc);
      break;
    }
    case 8: {
      ddc_t *d = (a.byte() & 1) ? ddc_create(a.real(), a.real())
                                : ddc_create_matched(a.uns(), a.u64(), a.u64(), a.real(), a.real(), a.real(), a.real());
      if (!d) break;
      // The 1000 here must match the input count of the execute that follows, since the bound is
      // asked for that length.
      const std::size_t cap = ddc_execute_max_out(d, 1000);
      ddc_execute(d, x.data(), 1000, y, cap < kOut ? cap : kOut);
      ddc_execute_ctrl(d, x.data(), 100, y, 64, a.real(), a.real());
      for (int i = 0; i < 10; ++i) ddc_execute_ctrl_push(d, y, 16, x[i], a.real(), a.real());
      round_trip(d, ddc_state_bytes, ddc_get_state, ddc_set_state);
      ddc_destroy(d);
      break;
    }
    case 9: {
      const std::uint64_t n = a.u64();
      fft_t *f = fft_create(n, a.sint());
      if (f) {
        // Larger transforms are only created and destroyed. The limit keeps n below the 3000
        // samples supplied.
        if (n <= 2048) {
          fft_execute_cf32(f, x.data(), 3000, y, kOut);
          fft_execute_inplace_cf32(f, x.data(), a.u64() % 3000, y, a.u64() % 3000);
        }
        fft_destroy(f);
      }
      // The two dimensions are drawn independently, so their product can exceed 64 bits. A refused
      // plan goes to the destroy as null, which it therefore has to accept.
      pocketfft_plan_t *p = pocketfft_plan_2d(a.u64(), a.u64(), a.sint());
      pocketfft_destroy_plan(p);
      acc_trace_t *t = acc_trace_create(a.u64(), a.uns(), a.real());
      if (t) {
        acc_trace_accumulate(t, &x[0].re, 2000);
        float v[64];
        acc_trace_value(t, 64, v, 64);
        round_trip(t, acc_trace_state_bytes, acc_trace_get_state, acc_trace_set_state);
        acc_trace_destroy(t);
      }
      break;
    }
    case 10: {
      const std::uint64_t seg = a.u64(), pad = a.u64(), bits = a.u64();
      const unsigned window = a.uns(), mode = a.uns();
      const double fs = a.real(), fsc = a.real(), alpha = a.real();
      const float beta = static_cast<float>(a.real());
      psd_t *p = psd_create(seg, window, pad, bits, mode, fs, beta, fsc, alpha);
      if (!p) break;
      psd_accumulate(p, x.data(), 3000);
      float v[4096];
      psd_psd_dbhz(p, 4096, v, 4096);
      psd_power_onesided(p, 4096, v, 4096);
      // Edges are not sorted or filtered: bytes 5, 2, 0, 40 give 2.0, 1.0, 0.0 and NaN.
      const double edges[4] = {a.real(), a.real(), a.real(), a.real()};
      psd_band_power(p, edges, 4, v, 4096);
      psd_total_band_power(p, edges, 4);
      psd_occupied_bw(p, a.real());
      psd_noise_floor(p);
      psd_snr(p, edges[0], edges[1]);
      psd_sfdr(p, static_cast<float>(a.real()));
      round_trip(p, psd_state_bytes, psd_get_state, psd_set_state);
      psd_destroy(p);
      break;
    }
    case 12: {
      analyser_config_t c;
      analyser_config_init(&c, a.real());
      c.span = a.real();
      c.centre = a.real();
      // A zero of either sign counts as fs / 500 in the length check below. Otherwise fs 2.048e6
      // over width 1.0 gives 2048000 and is skipped, while width 500 gives 4096 and runs. The
      // check is a negated comparison, so a NaN ratio is skipped too.
      c.rbw = a.real();
      c.window = a.sint();
      c.kaiser_beta = a.real();
      c.overlap = a.real();
      c.points = static_cast<std::size_t>(a.u64());
      c.detector = a.sint();
      c.trace = a.sint();
      c.averages = a.u64();
      c.unit = a.sint();
      c.ref_dbm = a.real();
      c.start = static_cast<std::int64_t>(a.u64());
      const double cal_f[2] = {a.real(), a.real()}, cal_g[2] = {a.real(), a.real()};
      // The pointers and the length are set together so that they agree. Both arrays stay in scope
      // until after the destroy.
      if (a.byte() & 1) c.cal_freq = cal_f, c.cal_gain_db = cal_g, c.cal_len = 2;
      // Long segments (and long display tables) cost run time, not coverage.
      if (!(c.fs / (c.rbw == 0.0 ? c.fs / 500 : c.rbw) <= 131072.0) || c.points > 65536) break;
      analyser_t *an = analyser_create(&c);
      if (!an) break;
      // Sized from the block's own point count, not c.points, for the four frames that each
      // execute may write.
      std::vector<float> frames(4 * analyser_points(an));
      analyser_execute(an, x.data(), 1500, frames.data(), nullptr, 4);
      analyser_retune(an, a.real());
      analyser_execute(an, x.data() + 1500, 1500, frames.data(), nullptr, 4);
      round_trip(an, analyser_state_bytes, analyser_get_state, analyser_set_state);
      analyser_destroy(an);
      break;
    }
    default: {
      const double fs = a.real(), span = a.real(), rbw = a.real(), src = a.real(), centre = a.real();
      const double offset = a.real(), fsc = a.real();
      const std::uint64_t bits = a.u64();
      const int window = a.sint();
      const std::uint64_t navg = a.u64();
      // The smaller of the two rates: fs 1.024e6 with span 200e3 gives 256000. At rbw 2.5 the
      // ratio is 102400 and the case is skipped; at rbw 500 it is 512 and runs. Ratios above
      // 134217728 are not skipped and go on to the create.
      const double fs_out = fs < 1.28 * span ? fs : 1.28 * span;
      const double r = fs_out / rbw;  // segment length before rounding up to a power of two
      if (r > 65536.0 && r <= 134217728.0 && std::isfinite(fs) && std::isfinite(span) && std::isfinite(rbw))
        break;
      specan_t *s = specan_create(fs, span, rbw, src, centre, offset, fsc, bits, window, navg);
      if (!s) break;
      std::vector<float> frame(specan_execute_max_out(s) < 65536 ? specan_execute_max_out(s) : 65536);
      specan_execute(s, x.data(), 3000, frame.data(), frame.size());
      specan_retune(s, a.real());
      specan_execute(s, x.data(), 3000, frame.data(), frame.size());
      round_trip(s, specan_state_bytes, specan_get_state, specan_set_state);
      specan_destroy(s);
      break;
    }
  }
  // Refused and skipped configurations end here as well; 0 is libFuzzer's normal result and does
  // not mean that a block was made.
  return 0;
}
