// Polyphase resampler: direct and transposed block forms, the controlled
// push form, and the exact-output-count fill, over one doubled input ring.
#include <cmath>
#include <algorithm>
#include <cstring>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/checked.hpp"
#include "core/doubled_ring.hpp"
#include "core/state_blob.hpp"
#include "stages/resamp.hpp"
#include "stages/resamp_kernels.hpp"

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "ring_pos is stored as u64");

struct resamp_t {
  double rate = 0.0;              // outputs per input, as last set
  std::size_t num_phases = 0;     // P, rows of the bank
  std::size_t num_taps = 0;       // T, taps per row
  std::uint32_t phase_bits = 0;   // smallest b with 2^b >= P
  std::uint32_t interp = 0;       // 1: resamp_execute runs the direct form
  qn::Buffer<float> bank;         // P * T, row-major
  std::uint32_t phase_acc = 0;    // 2^-32 input samples
  std::uint32_t phase_step = 0;   // 2^-32 input samples per output (or per input, transposed)
  qn::Buffer<cf32> ring;          // 2R samples: a ring of R stored twice
  std::size_t ring_len = 0;       // R, power of two >= T
  std::size_t ring_mask = 0;      // R - 1
  std::size_t ring_pos = 0;       // newest sample, < R
  qn::Buffer<cf32> dec_acc;       // T partial outputs of the transposed form
  qn::Buffer<cf32> dec_carry;     // T - 1 carried partial sums (one entry when T = 1)
  std::uint32_t ctrl_acc = 0;     // controlled form's next output instant, 2^-32 input samples
  std::uint32_t ctrl_wait = 0;    // inputs still to come before that output
  std::uint32_t ctrl_owed = 0;    // input steps deferred because out was full
  qn::ResampDotKernel dot = nullptr;
  qn::ResampDecimKernel decim = nullptr;
  qn::ResampRunKernel run = nullptr;
};

template <>
struct qn::BlobLayout<resamp_t> {
  static constexpr BlobKind kind{{'R', 'S', 'M', 'P'}, 2};
  // The controlled form never counts down more than its slowest spacing
  // (10^6 inputs) plus a carry. A larger countdown cannot come from a block,
  // and each push would walk through it one step at a time.
  static constexpr std::uint32_t kMaxCtrlWait = 1000001;
  template <class Self, class Archive>
  static void visit(Self &r, Archive &ar) {
    ar.field(r.phase_acc);
    const std::size_t ring_len = r.ring_len;
    ar.field_if(r.ring_pos, [ring_len](std::size_t pos) { return pos < ring_len; });
    ar.field(r.ctrl_acc);
    ar.field_if(r.ctrl_wait, [](std::uint32_t w) { return w <= kMaxCtrlWait; });
    ar.field(r.ctrl_owed);
    ar.array(r.ring.data(), 2 * r.ring_len);
    ar.array(r.dec_acc.data(), r.num_taps);
    if (r.num_taps > 1) ar.array(r.dec_carry.data(), r.num_taps - 1);
  }
};
QN_BLOB_CHECK(resamp_t)

namespace {

constexpr double kTwo32 = 4294967296.0;
constexpr std::size_t kDesignPoints = 77825;  // 19 * 4096 + 1
constexpr double kDesignCentre = 38912.0;     // 9.5 * 4096
constexpr double kKaiserHalfBeta = 2.82663;   // beta 5.65326 (60 dB) / 2

// Kaiser window's Bessel series, as the standard bank defines it.
double bessel_series(double z) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 29; ++k) {
    const double zk = z / k;
    term = term * (zk * zk);
    sum = sum + term;
    if (sum * 1e-20 > term) break;
  }
  return sum;
}

std::uint32_t phase_step_for(double rate) {
  if (rate >= 1.0) {
    const double q = kTwo32 / rate;
    return (q > 0.0 && q < kTwo32) ? static_cast<std::uint32_t>(q) : 0;
  }
  const double v = kTwo32 * rate;
  return v > 0.0 ? static_cast<std::uint32_t>(v) : 0;
}

void apply_rate(resamp_t &r, double rate) {
  r.rate = rate;
  r.interp = rate >= 1.0 ? 1 : 0;
  r.phase_step = phase_step_for(rate);
}

std::size_t row_of(const resamp_t &r, std::uint32_t a) {
  return r.phase_bits ? static_cast<std::size_t>(a >> (32 - r.phase_bits)) : 0;
}

cf32 direct_output(const resamp_t &r, std::uint32_t a) {
  return r.dot(r.ring.data() + r.ring_pos, r.bank.data() + row_of(r, a) * r.num_taps, r.num_taps);
}

// R: the smallest power of two >= T.
std::size_t ring_len_for(std::size_t T) { return qn::power_of_two_at_least(T); }

void push(resamp_t &r, cf32 s) { qn::doubled_ring_push(r.ring.data(), r.ring_pos, r.ring_len, s); }

// One direct-form output into *dst, then the push of in[taken] that a wrap
// of the phase (or a zero step) takes.
void direct_step(resamp_t &r, const cf32 *in, std::size_t &taken, cf32 *dst) {
  *dst = direct_output(r, r.phase_acc);
  const std::uint32_t next = r.phase_acc + r.phase_step;
  if (next <= r.phase_acc) push(r, in[taken++]);
  r.phase_acc = next;
}

// Sets up a resampler for a P x T bank (P a power of two, checked by the
// caller) and allocates everything, the bank included; the caller fills it.
qn::Record<resamp_t> make_resampler(std::size_t P, std::size_t T, double rate) {
  auto r = qn::make_record<resamp_t>();
  if (!r) return r;
  r->num_phases = P;
  r->num_taps = T;
  std::uint32_t bits = 0;
  while ((std::uint64_t{1} << bits) < P) ++bits;
  r->phase_bits = bits;
  const std::size_t len = ring_len_for(T);
  r->ring_len = len;
  r->ring_mask = len - 1;
  apply_rate(*r, rate);
  std::size_t bank_len;
  if (!qn::blob_fits(*r) || !qn::checked_mul(P, T, &bank_len)) return qn::Record<resamp_t>();
  if (!r->bank.allocate(bank_len) || !r->ring.allocate(2 * len) || !r->dec_acc.allocate(T) ||
      !r->dec_carry.allocate(T > 1 ? T - 1 : 1))
    return qn::Record<resamp_t>();
  r->dot = qn::resamp_dot_kernel(qn::simd_level());
  r->decim = qn::resamp_decim_kernel(qn::simd_level());
  r->run = qn::resamp_run_kernel(qn::simd_level());
  return r;
}

// Output spacing of the controlled form, in input samples as 32.32 fixed point.
struct Spacing {
  std::uint32_t whole;
  std::uint32_t frac;
};

Spacing ctrl_spacing(double v) {
  if (!(v > 1e-6)) return {1000000u, 0u};
  const double q = 1.0 / v;  // below 1e6, so every conversion below is in range
  const double n = std::trunc(q);
  const double f = q - n;
  const double w = f * kTwo32;
  const std::uint32_t whole = n >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
  if (w > 0.0) return {whole, f >= 1.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w)};
  return {whole, 0u};
}

// The plain loop: each output from the ring, then the push it may take.
std::size_t execute_direct_ring(resamp_t &r, const cf32 *in, std::size_t n_in, cf32 *out, std::size_t out_cap) {
  std::size_t m = 0, i = 0;
  for (;;) {
    direct_step(r, in, i, out + m++);
    if (i == n_in || m == out_cap) return m;
  }
}

// The same outputs over a stack copy of the history and the input, newest
// first: after k pushes the window is W + kChunk - k, so no output reads a
// ring slot that a push has just written (a store the wide loads of the dot
// product could not forward from). The ring is brought up to date at the end.
constexpr std::size_t kChunk = 1024;         // inputs per stack copy
constexpr std::size_t kLinearMaxTaps = 64;   // longer rows stay on the ring loop

std::size_t execute_direct(resamp_t &r, const cf32 *in, std::size_t n_in, cf32 *out, std::size_t out_cap) {
  const std::size_t T = r.num_taps;
  if (T > kLinearMaxTaps) return execute_direct_ring(r, in, n_in, out, out_cap);
  cf32 W[kChunk + kLinearMaxTaps];
  for (std::size_t t = 0; t < T; ++t) W[kChunk + t] = r.ring[r.ring_pos + t];
  const float *bank = r.bank.data();
  std::uint32_t phase = r.phase_acc;
  const std::uint32_t step = r.phase_step;
  std::size_t m = 0, i = 0;
  for (;;) {
    const std::size_t P = std::min(kChunk, n_in - i);
    for (std::size_t j = 0; j < P; ++j) W[kChunk - 1 - j] = in[i + j];
    std::size_t k = 0;
    const qn::ResampRun run{W + kChunk, bank, T, r.phase_bits, step};
    m += r.run(run, phase, P, k, out + m, out_cap - m);
    const bool full = m == out_cap;
    i += k;
    if (full || i == n_in) break;
    std::memmove(static_cast<void *>(W + kChunk), W + kChunk - k, T * sizeof(cf32));
  }
  r.phase_acc = phase;
  // The ring as the pushes would leave it: only the newest R survive.
  const std::size_t keep = std::min(i, r.ring_len);
  r.ring_pos = (r.ring_pos - (i - keep)) & r.ring_mask;
  for (std::size_t j = i - keep; j < i; ++j) push(r, in[j]);
  return m;
}

std::size_t execute_transposed(resamp_t &r, const cf32 *in, std::size_t n_in, cf32 *out, std::size_t out_cap) {
  const qn::ResampDecim d{r.bank.data(),  r.num_taps,       r.phase_bits,      r.phase_step,
                          static_cast<float>(r.rate), &r.phase_acc, r.dec_acc.data(), r.dec_carry.data()};
  return r.decim(d, in, n_in, out, out_cap);
}

}  // namespace

namespace qn {

bool resamp_design_standard_bank(float *bank) noexcept {
  qn::Buffer<double> h;
  if (!h.allocate(kDesignPoints)) return false;
  const double window_norm = bessel_series(kKaiserHalfBeta);
  for (std::size_t j = 0; j < kDesignPoints; ++j) {
    const double d = static_cast<double>(j) - kDesignCentre;
    const double l = d * 2.5699013157894735e-05;  // 1 / 38912
    const double w = bessel_series(kKaiserHalfBeta * std::sqrt(1.0 - l * l)) / window_norm;
    if (d == 0.0) {
      h[j] = w;
    } else {
      const double a = d * 0.0007669903939428206;  // pi / 4096
      h[j] = w * (std::sin(a) / a);
    }
  }
  for (std::size_t p = 0; p < kResampStdPhases; ++p)
    for (std::size_t t = 0; t < kResampStdTaps; ++t)
      bank[p * kResampStdTaps + t] = static_cast<float>(h[t * kResampStdPhases + p]);
  return true;
}

const float *resamp_bank(const resamp_t *r) noexcept { return r->bank.data(); }

std::uint32_t resamp_phase_step(const resamp_t *r) noexcept { return r->phase_step; }

std::uint32_t resamp_phase_step_for(double rate) noexcept { return phase_step_for(rate); }

std::uint32_t resamp_ctrl_frac_for(double v) noexcept { return ctrl_spacing(v).frac; }

std::size_t resamp_state_bytes_for(std::size_t num_taps) noexcept {
  // Beyond this the ring length could not be represented.
  if (num_taps > (std::size_t{1} << 60)) return SIZE_MAX;
  resamp_t sizing;  // only the lengths the blob depends on; nothing allocated
  sizing.num_taps = num_taps;
  sizing.ring_len = ring_len_for(num_taps);
  return qn::blob_state_bytes(sizing);
}

}  // namespace qn

extern "C" {

QN_API resamp_t *resamp_create(double rate) {
  // Rate 0 is the silent resampler: transposed form, step 0, input gain 0,
  // so one zero output per input. Other rates outside this range would
  // truncate the phase step to 0 and pass samples through while claiming
  // the rate (NaN and infinities too).
  if (!(rate == 0.0 || (rate >= 0x1p-32 && rate <= 0x1p32))) return nullptr;
  auto r = make_resampler(qn::kResampStdPhases, qn::kResampStdTaps, rate);
  if (!r || !qn::resamp_design_standard_bank(r->bank.data())) return nullptr;
  return r.release();
}

QN_API resamp_t *resamp_create_custom(std::size_t num_phases, std::size_t num_taps, const float *bank,
                                      double rate) {
  // A phase count that is not a power of two would let the row index run
  // past the last row; more than 2^32 rows cannot be told apart by the
  // 32-bit accumulator. Too many taps fail the blob-size check, before any
  // allocation and before the caller's bank is read.
  if (!bank || num_taps == 0 || !(rate > 0.0 && rate <= 0x1p32)) return nullptr;
  if (!qn::is_power_of_two(num_phases) || num_phases > (std::size_t{1} << 32)) return nullptr;
  if (num_taps > (std::size_t{1} << 40)) return nullptr;
  auto r = make_resampler(num_phases, num_taps, rate);
  if (!r) return nullptr;
  std::memcpy(r->bank.data(), bank, r->bank.size() * sizeof(float));
  return r.release();
}

QN_API void resamp_destroy(resamp_t *r) { qn::destroy_record(r); }

QN_API void resamp_reset(resamp_t *r) {
  if (!r) return;
  r->phase_acc = 0;
  r->ctrl_acc = 0;
  r->ctrl_wait = 0;
  r->ctrl_owed = 0;
  r->ring_pos = 0;
  r->ring.zero();
  r->dec_acc.zero();
  r->dec_carry.zero();
}

QN_API double resamp_get_rate(const resamp_t *r) { return r ? r->rate : 0.0; }

QN_API void resamp_set_rate(resamp_t *r, double rate) {
  if (r) apply_rate(*r, rate);
}

QN_API std::size_t resamp_get_num_phases(const resamp_t *r) { return r ? r->num_phases : 0; }

QN_API std::size_t resamp_get_num_taps(const resamp_t *r) { return r ? r->num_taps : 0; }

QN_API double resamp_get_delay(const resamp_t *r) {
  if (!r) return 0.0;
  const std::size_t half = (r->num_phases * r->num_taps) >> 1;
  return static_cast<double>(half) / static_cast<double>(r->num_phases) + 1.0;
}

QN_API double resamp_dc_gain(const resamp_t *r) {
  double sum = 0.0;
  if (!r) return sum;
  for (std::size_t t = 0; t < r->num_taps; ++t) sum += static_cast<double>(r->bank[t]);
  return sum;
}

QN_API double resamp_get_ctrl_acc(const resamp_t *r) {
  if (!r) return 0.0;
  return std::ldexp(static_cast<double>(r->ctrl_acc), -32); }

QN_API std::size_t resamp_execute(resamp_t *r, const cf32 *in, std::size_t n_in, cf32 *out, std::size_t out_cap) {
  if (!r || !in || !out || n_in == 0 || out_cap == 0) return 0;
  return r->interp ? execute_direct(*r, in, n_in, out, out_cap) : execute_transposed(*r, in, n_in, out, out_cap);
}

QN_API std::size_t resamp_execute_ctrl_push(resamp_t *r, cf32 *out, std::size_t out_cap, cf32 x, double ctrl) {
  if (!r || (!out && out_cap)) return 0;
  const Spacing sp = ctrl_spacing(r->rate + ctrl);
  std::size_t m = 0;
  if (out_cap == 0) {
    push(*r, x);
    r->ctrl_owed += 1;
    return 0;
  }
  for (;;) {
    while (r->ctrl_wait == 0) {
      out[m++] = direct_output(*r, r->ctrl_acc);
      const std::uint32_t before = r->ctrl_acc;
      r->ctrl_acc += sp.frac;
      r->ctrl_wait = sp.whole + (r->ctrl_acc < before ? 1u : 0u);
      if (r->ctrl_wait == 0 && m == out_cap) {
        push(*r, x);
        r->ctrl_owed += 1;
        return m;
      }
    }
    r->ctrl_wait -= 1;
    if (r->ctrl_owed == 0) {
      push(*r, x);
      return m;
    }
    r->ctrl_owed -= 1;  // a deferred step is taken now, on the same ring
    if (m == out_cap) {
      push(*r, x);
      r->ctrl_owed += 1;
      return m;
    }
  }
}

QN_API std::size_t resamp_execute_ctrl(resamp_t *r, const cf32 *in, const double *ctrl, std::size_t n_in,
                                       cf32 *out, std::size_t out_cap) {
  if (!r || !in || !ctrl || !out || n_in == 0 || out_cap == 0) return 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n_in && total < out_cap; ++i)
    total += resamp_execute_ctrl_push(r, out + total, out_cap - total, in[i], ctrl[i]);
  return total;
}

QN_API std::size_t resamp_interp_inputs_needed(const resamp_t *r, std::size_t n_out) {
  if (!r) return 0;
  if (r->phase_step == 0) return n_out;
  // 128 bits: n_out * step alone can pass 2^64.
  const unsigned __int128 end =
      static_cast<unsigned __int128>(r->phase_acc) + static_cast<unsigned __int128>(n_out) * r->phase_step;
  const unsigned __int128 taken = end >> 32;
  return taken > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(taken);
}

QN_API std::size_t resamp_interp_fill(resamp_t *r, const cf32 *in, cf32 *out, std::size_t n_out) {
  if (!r || !in || !out || n_out == 0) return 0;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < n_out; ++k) direct_step(*r, in, taken, out + k);
  return taken;
}

QN_API std::size_t resamp_state_bytes(const resamp_t *r) { return qn::handle_state_bytes(r); }

QN_API void resamp_get_state(const resamp_t *r, void *blob) { qn::handle_get_state(r, blob); }

QN_API int resamp_set_state(resamp_t *r, const void *blob) { return qn::handle_set_state(r, blob); }

}  // extern "C"
