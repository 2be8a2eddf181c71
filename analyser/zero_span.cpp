// Zero span: the power in one channel against time. The channel is moved to
// DC by a double-precision oscillator whose phase is a function of the
// absolute sample index (as the analyser's), filtered by a Kaiser-windowed
// low-pass of the library's Kaiser design (flat to well within 0.01 dB over
// the channel, the stopband at the attenuation asked) and decimated; each
// output is the filtered sample's power.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/state_blob.hpp"
#include "quenra/quenra.h"

struct zero_span_t {
  // Configuration.
  double fs = 0.0, freq = 0.0, channel_bw = 0.0;  // Hz
  std::size_t decimation = 1;
  std::size_t taps = 0;
  std::int64_t start = 0;
  std::uint64_t phase_inc = 0;          // oscillator step, 2^64 = one turn
  qn::Buffer<double> h;                 // taps, DC gain 1
  qn::Buffer<double> lo_re, lo_im;      // exp(i phase_inc k), k < kGrid

  // Streaming state.
  std::uint64_t position = 0;           // absolute index of the next input
  std::uint64_t next_out = 0;           // absolute index of the next output's newest input
  qn::Buffer<double> hist_re, hist_im;  // the last taps mixed inputs, twice over (a doubled ring)
  std::size_t head = 0;                 // slot of the oldest
};

namespace {

constexpr std::size_t kGrid = 1024;  // the oscillator re-anchors its phase every kGrid samples
constexpr std::size_t kMaxTaps = std::size_t{1} << 20;
constexpr double kTwoPi = 6.283185307179586;

double turn_fraction(std::uint64_t phase) { return static_cast<double>(phase) * 0x1p-64; }

// The first output: the first index at or after start whose input count
// from 0 is a whole number of decimations (outputs sit on an absolute grid,
// so a run started anywhere makes the serial run's samples).
std::uint64_t first_output(const zero_span_t &z) {
  const std::uint64_t s = static_cast<std::uint64_t>(z.start);
  const std::uint64_t d = z.decimation;
  return (s + d - 1) / d * d + (d - 1);
}

void clear_stream(zero_span_t &z) {
  z.position = static_cast<std::uint64_t>(z.start);
  z.next_out = first_output(z);
  z.hist_re.zero();
  z.hist_im.zero();
  z.head = 0;
}

}  // namespace

template <>
struct qn::BlobLayout<zero_span_t> {
  static constexpr BlobKind kind{{'Z', 'S', 'P', 'N'}, 1};
  template <class Self, class Archive>
  static void visit(Self &z, Archive &ar) {
    std::uint64_t pos = z.position;
    ar.field_if(z.position, [&](std::uint64_t v) {
      pos = v;
      return v >= static_cast<std::uint64_t>(z.start) && v < (std::uint64_t{1} << 62);
    });
    ar.field_if(z.next_out, [&](std::uint64_t v) {
      return v >= pos && v < pos + z.decimation && (v + 1) % z.decimation == 0;
    });
    ar.field_if(z.head, [&](std::size_t v) { return v < z.taps; });
    ar.array(z.hist_re.data(), 2 * z.taps);
    ar.array(z.hist_im.data(), 2 * z.taps);
  }
};

extern "C" {

QN_API void zero_span_config_init(zero_span_config_t *cfg, double fs) {
  if (!cfg) return;
  std::memset(cfg, 0, sizeof *cfg);
  cfg->fs = fs;
  cfg->channel_bw = fs / 10;
  cfg->transition = 0.25;
  cfg->stopband_db = 110.0;
  cfg->decimation = 0;
}

QN_API const char *zero_span_config_check(const zero_span_config_t *cfg) {
  if (!cfg) return "no configuration";
  if (!(cfg->fs > 0.0) || !std::isfinite(cfg->fs)) return "fs must be finite and above 0";
  if (!(cfg->channel_bw > 0.0) || !(cfg->channel_bw < cfg->fs)) return "channel_bw must be in (0, fs)";
  if (!(cfg->transition >= 0.01 && cfg->transition <= 1.0)) return "transition must be in [0.01, 1]";
  if (!(std::fabs(cfg->freq) + cfg->channel_bw / 2 <= cfg->fs / 2)) return "the channel must lie inside the band";
  if (!(cfg->stopband_db >= 40.0 && cfg->stopband_db <= 150.0)) return "stopband_db must be in [40, 150]";
  if (cfg->start < 0) return "start must be >= 0";
  const double f_pass = cfg->channel_bw / 2 / cfg->fs;
  const double f_stop = f_pass * (1.0 + cfg->transition);
  if (f_stop >= 0.5) return "the channel and its transition must fit below fs / 2";
  const std::uint32_t taps = kaiser_num_taps(1, cfg->stopband_db, f_pass, f_stop);
  if (taps < 1 || taps > kMaxTaps) return "the channel filter would need more than 2^20 taps";
  // Outputs must still hold the channel: rate / decimation >= 2 f_stop fs.
  if (cfg->decimation > 0 && static_cast<double>(cfg->decimation) * 2.0 * f_stop > 1.0)
    return "decimation would alias the channel";
  return nullptr;
}

QN_API zero_span_t *zero_span_create(const zero_span_config_t *cfg) {
  if (zero_span_config_check(cfg)) return nullptr;
  auto z = qn::make_record<zero_span_t>();
  if (!z) return nullptr;
  const double f_pass = cfg->channel_bw / 2 / cfg->fs;
  const double f_stop = f_pass * (1.0 + cfg->transition);
  z->fs = cfg->fs;
  z->freq = cfg->freq;
  z->channel_bw = cfg->channel_bw;
  z->start = cfg->start;
  // The largest decimation that keeps the outputs above twice the stopband edge.
  z->decimation = cfg->decimation ? cfg->decimation
                                  : static_cast<std::size_t>(std::floor(1.0 / (2.0 * f_stop) + 1e-12));
  if (z->decimation < 1) z->decimation = 1;
  std::size_t n = kaiser_num_taps(1, cfg->stopband_db, f_pass, f_stop);
  n |= 1;  // odd: the delay is a whole number of samples
  z->taps = n;
  qn::Buffer<float> w;
  if (!w.allocate(n) || !z->h.allocate(n) || !z->lo_re.allocate(kGrid) || !z->lo_im.allocate(kGrid) ||
      !z->hist_re.allocate(2 * n) || !z->hist_im.allocate(2 * n))
    return nullptr;
  kaiser_window(w.data(), n, static_cast<float>(kaiser_beta(cfg->stopband_db)));
  const double fc = 0.5 * (f_pass + f_stop);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) - static_cast<double>(n - 1) / 2;
    const double sinc = t == 0.0 ? 2.0 * fc : std::sin(kTwoPi * fc * t) / (M_PI * t);
    z->h[i] = sinc * w[i];
    sum += z->h[i];
  }
  for (std::size_t i = 0; i < n; ++i) z->h[i] /= sum;
  // -freq / fs turns as an unsigned 64-bit step: the phase at index k is
  // exactly k * step (mod one turn).
  const double turns = -cfg->freq / cfg->fs;
  z->phase_inc = static_cast<std::uint64_t>(std::ldexp(turns - std::floor(turns), 63)) * 2u;
  for (std::size_t k = 0; k < kGrid; ++k) {
    const double a = kTwoPi * turn_fraction(z->phase_inc * k);
    z->lo_re[k] = std::cos(a);
    z->lo_im[k] = std::sin(a);
  }
  if (!qn::blob_fits(*z)) return nullptr;
  clear_stream(*z);
  return z.release();
}

QN_API void zero_span_destroy(zero_span_t *z) { qn::destroy_record(z); }

QN_API void zero_span_reset(zero_span_t *z) {
  if (z) clear_stream(*z);
}

QN_API size_t zero_span_execute(zero_span_t *z, const cf32 *in, size_t n_in, double *power, size_t max_out) {
  if (!z || (!in && n_in) || (!power && max_out)) return 0;
  std::size_t written = 0;
  const std::size_t n = z->taps;
  double anchor_re = 0.0, anchor_im = 0.0;
  std::uint64_t anchor_at = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n_in; ++i) {
    const std::uint64_t idx = z->position;
    const std::uint64_t grid = idx / kGrid * kGrid;
    if (grid != anchor_at) {
      const double a = kTwoPi * turn_fraction(z->phase_inc * grid);
      anchor_re = std::cos(a);
      anchor_im = std::sin(a);
      anchor_at = grid;
    }
    const std::size_t k = static_cast<std::size_t>(idx - grid);
    const double lr = anchor_re * z->lo_re[k] - anchor_im * z->lo_im[k];
    const double li = anchor_re * z->lo_im[k] + anchor_im * z->lo_re[k];
    const double xr = in[i].re, xi = in[i].im;
    // Newest sample into the doubled ring: slots head and head + n hold it,
    // so the taps always read n contiguous samples from head + 1.
    z->hist_re[z->head] = z->hist_re[z->head + n] = xr * lr - xi * li;
    z->hist_im[z->head] = z->hist_im[z->head + n] = xr * li + xi * lr;
    z->head = z->head + 1 == n ? 0 : z->head + 1;
    ++z->position;
    if (idx != z->next_out) continue;
    z->next_out += z->decimation;
    // Only outputs whose whole history lies at or after start are made.
    if (idx + 1 < static_cast<std::uint64_t>(z->start) + n) continue;
    if (written == max_out) continue;
    const double *re = z->hist_re.data() + z->head, *im = z->hist_im.data() + z->head;
    double yr = 0.0, yi = 0.0;
    for (std::size_t t = 0; t < n; ++t) {  // oldest first against h reversed: h is symmetric
      yr += z->h[t] * re[t];
      yi += z->h[t] * im[t];
    }
    power[written++] = yr * yr + yi * yi;
  }
  return written;
}

QN_API size_t zero_span_execute_max_out(const zero_span_t *z, size_t n_in) {
  if (!z) return 0;
  const std::uint64_t reach = z->position + n_in;
  if (reach <= z->next_out) return 0;
  return static_cast<size_t>((reach - 1 - z->next_out) / z->decimation + 1);
}

QN_API double zero_span_rate(const zero_span_t *z) { return z ? z->fs / static_cast<double>(z->decimation) : 0.0; }
QN_API size_t zero_span_decimation(const zero_span_t *z) { return z ? z->decimation : 0; }
QN_API size_t zero_span_taps(const zero_span_t *z) { return z ? z->taps : 0; }
QN_API double zero_span_delay(const zero_span_t *z) {
  return z ? static_cast<double>(z->taps - 1) / 2.0 : 0.0;
}
QN_API uint64_t zero_span_output_index(const zero_span_t *z, uint64_t k) {
  if (!z) return 0;
  const std::uint64_t s = static_cast<std::uint64_t>(z->start);
  std::uint64_t first = first_output(*z);
  while (first + 1 < s + z->taps) first += z->decimation;
  return first + k * z->decimation;
}

QN_API double zero_span_response_db(const zero_span_t *z, double freq_hz) {
  if (!z || !std::isfinite(freq_hz)) return NAN;
  double re = 0.0, im = 0.0;
  const double w = kTwoPi * (freq_hz - z->freq) / z->fs;
  for (std::size_t i = 0; i < z->taps; ++i) {
    re += z->h[i] * std::cos(w * static_cast<double>(i));
    im -= z->h[i] * std::sin(w * static_cast<double>(i));
  }
  return 10.0 * std::log10(re * re + im * im);
}

QN_API size_t zero_span_state_bytes(const zero_span_t *z) { return qn::handle_state_bytes(z); }
QN_API void zero_span_get_state(const zero_span_t *z, void *blob) { qn::handle_get_state(z, blob); }
QN_API int zero_span_set_state(zero_span_t *z, const void *blob) { return qn::handle_set_state(z, blob); }

}  // extern "C"
