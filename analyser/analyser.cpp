// Measurement-grade spectrum analyser: double-precision oscillator, half-band
// decimation with >= 143 dB stopband over everything that folds near the
// display, windowed zero-padded transforms, detectors, traces and units.
#include "analyser/analyser.hpp"

#include <cmath>
#include <cstring>

#include "core/checked.hpp"
#include "core/state_blob.hpp"

namespace {

constexpr double kTwoPi = 6.283185307179586476925;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr std::uint64_t kMaxIndex = std::uint64_t{1} << 62;  // absolute indices stay below

// The relative margin of 1e-12 lets a display as wide as the band pass in spite of rounding: with
// fs and span both 48000, a centre up to about 2.4e-8 Hz from 0 is accepted. The test is the one
// analyser_plan makes on the configured centre.
bool in_band(const analyser_t &a, double centre) noexcept {
  return std::isfinite(centre) && std::fabs(centre) + 0.5 * a.span <= 0.5 * a.fs * (1.0 + 1e-12);
}

// Angle of a 64-bit phase (2^64 = one turn), radians.
double phase_angle(std::uint64_t phase) noexcept {
  // Dropping the low 11 bits leaves 53, which a double holds exactly, so the angle stays below one
  // full turn. A phase of 2^62 becomes 2^51 * 2^-53 = 0.25 turn.
  return kTwoPi * std::ldexp(static_cast<double>(phase >> 11), -53);
}

std::uint64_t hop_in(const analyser_t &a) noexcept { return static_cast<std::uint64_t>(a.hop_out) * a.decimation; }

// First input index frame k depends on (may be negative).
std::int64_t frame_first(const analyser_t &a, std::uint64_t k) noexcept {
  // The frame's oldest decimated sample has index k * hop_out, and the filters behind it reach
  // memory inputs further back. With hop_in 400 and memory 91, frame 0 starts at -91 and frame 1
  // at 309.
  return static_cast<std::int64_t>(k * hop_in(a)) - static_cast<std::int64_t>(a.memory);
}

// One past the last input the frame needs, since each decimated sample completes with the last of
// its decimation inputs. Hop 100, segment 400 and decimation 4 put the ends at 1600, 2000, 2400
// and so on.
std::uint64_t frame_end_of(const analyser_t &a, std::uint64_t k) noexcept {
  return (k * a.hop_out + a.segment) * a.decimation;
}

// Frames up to this index keep every absolute index below kMaxIndex.
std::uint64_t max_frame(const analyser_t &a) noexcept { return kMaxIndex / hop_in(a) - a.segment; }

// The first frame whose whole history lies at or after index v.
std::uint64_t first_frame_from(const analyser_t &a, std::int64_t v) noexcept {
  // Rounds (v + memory) / hop_in up, so v must not be negative. With v = 0, memory 91 and hop_in
  // 400 this gives frame 1, because frame 0 would reach back to -91.
  const std::uint64_t need = static_cast<std::uint64_t>(v) + a.memory;
  return (need + hop_in(a) - 1) / hop_in(a);
}

// Linear interpolation in dB, held flat beyond both ends of the table. The two end tests also
// settle a table of one entry, so the search below runs with at least two.
double cal_gain_at(const analyser_t &a, double f) noexcept {
  const double *x = a.cal_freq.data(), *g = a.cal_gain.data();
  const std::size_t n = a.cal_len;
  if (f <= x[0]) return g[0];
  if (f >= x[n - 1]) return g[n - 1];
  std::size_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    // The search keeps x[lo] <= f < x[hi]. The frequencies are strictly increasing, which
    // analyser_plan checks, so the division after the loop has a non-zero divisor.
    const std::size_t mid = (lo + hi) / 2;
    (x[mid] <= f ? lo : hi) = mid;
  }
  return g[lo] + (g[hi] - g[lo]) * (f - x[lo]) / (x[hi] - x[lo]);
}

// Needs at least two points, which analyser_plan guarantees. Both edges are included: centre 1000,
// span 200 and 5 points give 900, 950, 1000, 1050 and 1100.
double point_frequency(const analyser_t &a, std::size_t i) noexcept {
  return a.centre - 0.5 * a.span + a.span * static_cast<double>(i) / static_cast<double>(a.points - 1);
}

// Oscillator and per-point offsets for the present centre. Allocates nothing.
void apply_centre(analyser_t &a, double centre) noexcept {
  a.centre = centre;
  // The frequency to bring down to 0 Hz so that the display's left edge falls exactly on left_bin.
  // For an odd number of bins this is not the centre: span 210, bins of 10 Hz and left_bin -10
  // around 1000 give 895 + 100 = 995.
  const double mix = centre - 0.5 * a.span - static_cast<double>(a.left_bin) * a.bin_hz;
  // The minus sign turns the spectrum downwards, and the floor moves the step into one positive
  // turn. A mix of 1000 at fs 4000 gives -0.25, stored as 0.75 turn.
  double r = -mix / a.fs;
  r -= std::floor(r);
  const double steps = r * kTwoPow64;
  // A tiny negative r becomes exactly 1.0 when the floor is subtracted, and 2^64 does not fit the
  // integer. A whole turn per sample equals no turn, hence 0.
  a.phase_inc = steps >= kTwoPow64 ? 0 : static_cast<std::uint64_t>(steps);
  for (std::size_t k = 0; k < qn::kLoGrid; ++k) {
    const double ang = phase_angle(a.phase_inc * k);
    a.lo_table[k] = cf64{std::cos(ang), std::sin(ang)};
  }
  const bool per_hz = a.unit == ANALYSER_DBFS_HZ || a.unit == ANALYSER_DBM_HZ;
  const bool dbm = a.unit == ANALYSER_DBM || a.unit == ANALYSER_DBM_HZ;
  // Densities divide by the noise bandwidth, which is a subtraction in dB. An rbw of 100 Hz with
  // ref_dbm 10 gives -20 + 10 = -10 dB in dBm per Hz.
  const double base = (per_hz ? -10.0 * std::log10(a.rbw) : 0.0) + (dbm ? a.ref_dbm : 0.0);
  for (std::size_t i = 0; i < a.points; ++i)
    a.point_db[i] = static_cast<float>(base + (dbm && a.cal_len ? cal_gain_at(a, point_frequency(a, i)) : 0.0));
}

// Puts the stream back at start with zeros as filter history. Frames that would reach those zeros
// are skipped through next_frame, so the lengths that first_frame_from reads must be set before
// this is called.
void clear_stream(analyser_t &a) noexcept {
  for (std::size_t s = 0; s < a.stages; ++s) {
    a.stage[s].even.zero();
    a.stage[s].odd.zero();
  }
  a.ring.zero();
  a.trace_acc.zero();
  a.position = static_cast<std::uint64_t>(a.start);
  a.valid_from = a.start;
  a.next_frame = first_frame_from(a, a.start);
  a.last_bad = -1;
  a.nonfinite = 0;
  a.trace_count = 0;
}

// Decimates a stage whose even and odd buffers hold, after the history, ne
// and no samples of this piece (ne - no is 0 or 1: an even sample waiting
// for its odd partner), and keeps the history. Returns the outputs (no).
std::size_t stage_finish(const analyser_t &a, qn::HalfbandStage &st, std::size_t ne, std::size_t no,
                         cf32 *out) noexcept {
  const std::size_t h = st.hist;
  a.kernels->halfband(st.taps.data(), st.pairs, st.centre, st.even.data(), st.odd.data(), h, no, out);
  std::memmove(st.even.data(), st.even.data() + no, (h + ne - no) * sizeof(cf32));
  std::memmove(st.odd.data(), st.odd.data() + no, h * sizeof(cf32));
  return no;
}

// Samples [q, q + n) of a stage's input: how many land in its even buffer
// (with a pending one) and in its odd buffer.
std::size_t even_count(std::uint64_t q, std::size_t n) noexcept {
  return static_cast<std::size_t>((q + n + 1) / 2 - q / 2);
}
std::size_t odd_count(std::uint64_t q, std::size_t n) noexcept {
  return static_cast<std::size_t>((q + n) / 2 - q / 2);
}

// Decimates stage s as stage_finish does, its outputs split straight into
// stage s + 1's even and odd buffers (q: absolute index of the first output
// at that stage's rate).
void stage_finish_into(analyser_t &a, std::size_t s, std::size_t ne, std::size_t no, std::uint64_t q) noexcept {
  qn::HalfbandStage &st = a.stage[s], &next = a.stage[s + 1];
  const std::size_t h = st.hist;
  cf32 *ev = next.even.data() + next.hist, *od = next.odd.data() + next.hist;
  // Output i is sample q + i of the next stage: the first goes to od[0]
  // when q is odd (an even sample is already waiting in ev[0]).
  cf32 *first = q & 1 ? od : ev, *second = q & 1 ? ev + 1 : od;
  a.kernels->halfband_split(st.taps.data(), st.pairs, st.centre, st.even.data(), st.odd.data(), h, no, first,
                            second);
  std::memmove(st.even.data(), st.even.data() + no, (h + ne - no) * sizeof(cf32));
  std::memmove(st.odd.data(), st.odd.data() + no, h * sizeof(cf32));
}

// Splits n samples of one stage's input by absolute parity into its even
// and odd buffers. q is the absolute index of in[0] at this stage's rate.
void stage_load(qn::HalfbandStage &st, const cf32 *in, std::size_t n, std::uint64_t q) noexcept {
  const std::size_t h = st.hist;
  cf32 *ev = st.even.data() + h, *od = st.odd.data() + h;
  std::size_t ne = q & 1, no = 0;  // an even sample may wait for its odd partner
  std::size_t i = 0;
  if ((q & 1) && n) od[no++] = in[i++];
  // Whole samples as 64-bit words: the split vectorises.
  const std::size_t pairs = (n - i) / 2;
  {
    const std::uint64_t *src = reinterpret_cast<const std::uint64_t *>(in + i);
    std::uint64_t *e = reinterpret_cast<std::uint64_t *>(ev + ne);
    std::uint64_t *o = reinterpret_cast<std::uint64_t *>(od + no);
    for (std::size_t j = 0; j < pairs; ++j) {
      e[j] = src[2 * j];
      o[j] = src[2 * j + 1];
    }
  }
  ne += pairs, i += 2 * pairs;
  if (i < n) ev[ne] = in[i];
}

// Runs n input samples (n <= kAnalyserChunk) through the chain into the ring.
// True when any of the n samples has a non-finite part (exponent bits all
// ones); the test vectorises.
bool any_nonfinite(const cf32 *x, std::size_t n) noexcept {
  std::uint32_t hit = 0;
  const std::uint32_t *xb = reinterpret_cast<const std::uint32_t *>(x);
  for (std::size_t i = 0; i < 2 * n; ++i) hit |= (xb[i] & 0x7f800000u) == 0x7f800000u;
  return hit != 0;
}

// Copies x into the mixing buffer with non-finite samples replaced by 0,
// noting the latest one's index and counting them.
const cf32 *scrub(analyser_t &a, const cf32 *x, std::size_t n) noexcept {
  cf32 *m = a.mixed.data();
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = x[i];
    if (!std::isfinite(x[i].re) || !std::isfinite(x[i].im)) {
      m[i] = cf32{0.0f, 0.0f};
      // Indices rise through the loop, so the latest bad sample wins. The position must still be
      // that of x[0], which is why run_piece advances it last.
      a.last_bad = static_cast<std::int64_t>(a.position + i);
      ++a.nonfinite;
    }
  }
  return m;
}

// Calls f(offset, length, table entry, anchor re, anchor im) for the runs of
// samples [from, from + n) after the present position that share one
// oscillator anchor (offsets counted from `from`).
template <class F>
void for_each_anchor(const analyser_t &a, std::size_t from, std::size_t n, F &&f) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t p = a.position + from + done;
    const std::size_t k0 = static_cast<std::size_t>(p & (qn::kLoGrid - 1));
    std::size_t len = qn::kLoGrid - k0;
    if (len > n - done) len = n - done;
    const double ang = phase_angle(a.phase_inc * (p - k0));
    f(done, len, a.lo_table.data() + k0, std::cos(ang), std::sin(ang));
    done += len;
  }
}

// The oscillator product of samples [from, from + n) of the piece (src[0]
// is sample `from`) into y. True when a product is not finite.
bool mix_to(const analyser_t &a, const cf32 *src, std::size_t from, std::size_t n, cf32 *y) noexcept {
  bool hit = false;
  for_each_anchor(a, from, n, [&](std::size_t at, std::size_t len, const cf64 *t, double ar, double ai) {
    hit |= a.kernels->mix(src + at, len, t, ar, ai, y + at);
  });
  return hit;
}

// The oscillator product of the piece's n samples straight into the ring
// (no decimation: the mixed samples are the transform's input).
bool mix_into_ring(analyser_t &a, const cf32 *src, std::size_t n) noexcept {
  bool hit = false;
  std::size_t at = static_cast<std::size_t>(a.position % a.segment), done = 0;
  while (done < n) {
    std::size_t len = a.segment - at;
    if (len > n - done) len = n - done;
    hit |= mix_to(a, src + done, done, len, a.ring.data() + at);
    done += len;
    at = 0;
  }
  return hit;
}

// The oscillator product of n samples straight into the first stage's even
// and odd buffers (the split costs no pass of its own). True as for mix().
bool mix_into_stage(analyser_t &a, const cf32 *src, std::size_t n) noexcept {
  qn::HalfbandStage &st = a.stage[0];
  cf32 *ev = st.even.data() + st.hist, *od = st.odd.data() + st.hist;
  const std::uint64_t base = a.position / 2;  // ev[j], od[j]: samples 2 (base + j) and 2 (base + j) + 1
  bool hit = false;
  for_each_anchor(a, 0, n, [&](std::size_t at, std::size_t len, const cf64 *t, double ar, double ai) {
    std::uint64_t p = a.position + at;
    if (p & 1) {
      hit |= a.kernels->mix(src + at, 1, t, ar, ai, od + (p / 2 - base));
      ++at, ++t, --len, ++p;
    }
    hit |= a.kernels->mix_split(src + at, len, t, ar, ai, ev + (p / 2 - base), od + (p / 2 - base));
  });
  return hit;
}

// Runs n input samples (n <= kAnalyserChunk) through the chain into the ring.
void run_piece(analyser_t &a, const cf32 *x, std::size_t n) noexcept {
  // Non-finite samples become 0. A non-finite input makes a non-finite
  // product, which the mix reports, so the input is read once; only a
  // piece that holds one is scrubbed and mixed again.
  const cf32 *src = x;
  std::size_t count = n;
  if (a.stages > 0) {
    // Mixed (or copied) straight into the first stage's phases; each stage
    // writes its outputs into the next one's, the last into pass_a.
    if (a.phase_inc == 0)
      stage_load(a.stage[0], any_nonfinite(x, n) ? scrub(a, x, n) : x, n, a.position);
    else if (mix_into_stage(a, x, n))
      mix_into_stage(a, scrub(a, x, n), n);
    for (std::size_t s = 0; s < a.stages; ++s) {
      const std::uint64_t q = a.position >> s;
      const std::size_t ne = even_count(q, count), no = odd_count(q, count);
      if (s + 1 < a.stages)
        stage_finish_into(a, s, ne, no, q >> 1);
      else
        stage_finish(a, a.stage[s], ne, no, a.pass_a.data());
      count = no;
    }
    src = a.pass_a.data();
  } else if (a.phase_inc != 0) {
    if (mix_into_ring(a, x, n)) mix_into_ring(a, scrub(a, x, n), n);
    count = 0;  // already in the ring
  } else if (any_nonfinite(x, n)) {
    src = scrub(a, x, n);
  }
  // Decimated samples j0 .. j0 + count - 1 into the ring.
  const std::uint64_t j0 = a.position >> a.stages;  // first output index of this piece
  std::size_t at = static_cast<std::size_t>(j0 % a.segment), done = 0;
  while (done < count) {
    std::size_t len = a.segment - at;
    if (len > count - done) len = count - done;
    std::memcpy(a.ring.data() + at, src + done, len * sizeof(cf32));
    done += len;
    at = 0;
  }
  a.position += n;
}

// Calls f(q, b, len) for the runs of display bins q .. q + len - 1 that are
// contiguous in the transform's order (b: the first one's index there).
template <class F>
void for_each_bin_run(const analyser_t &a, F &&f) noexcept {
  const std::int64_t nfft = static_cast<std::int64_t>(a.nfft);
  for (std::size_t q = 0; q < a.bins;) {
    std::int64_t b = (a.bin_first + static_cast<std::int64_t>(q)) % nfft;
    if (b < 0) b += nfft;
    std::size_t len = static_cast<std::size_t>(nfft - b);
    if (len > a.bins - q) len = a.bins - q;
    f(q, static_cast<std::size_t>(b), len);
    q += len;
  }
}

// Frame k's transform: into out_re / out_im (own transform) or fft_out.
void transform(analyser_t &a, std::uint64_t k) noexcept {
  const std::size_t n = a.segment;
  const std::size_t first = static_cast<std::size_t>((k * a.hop_out) % n);
  const cf32 *ring = a.ring.data();
  const float *w = a.window.data();
  // Two contiguous runs of the ring: oldest samples first.
  const std::size_t head = n - first;
  if (a.fft) {
    // The window onto the input planes; their zero padding stays from create.
    float *xr = a.plane[0].data(), *xi = a.plane[1].data();
    a.kernels->window_split(w, ring + first, head, xr, xi);
    a.kernels->window_split(w + head, ring, n - head, xr + head, xi + head);
    a.fft(a.fft_plan, xr, xi, a.plane[2].data(), a.plane[3].data(), a.plane[4].data(), a.plane[5].data());
    return;
  }
  cf32 *in = a.fft_in.data();
  a.kernels->window(w, ring + first, head, in);
  a.kernels->window(w + head, ring, n - head, in + head);
  pocketfft_execute_1d_cf32(a.plan.get(), in, a.fft_out.data());
}

// The power of every display bin of frame k into power[].
void bin_power(analyser_t &a, std::uint64_t k) noexcept {
  transform(a, k);
  double *pw = a.power.data();
  for_each_bin_run(a, [&](std::size_t q, std::size_t b, std::size_t len) {
    if (a.fft)
      a.kernels->power_split(a.out_re + b, a.out_im + b, len, a.power_scale, pw + q);
    else
      a.kernels->power(a.fft_out.data() + b, len, a.power_scale, pw + q);
  });
}

// Detected power of each display point for frame k.
void detect(analyser_t &a, std::uint64_t k) noexcept {
  bin_power(a, k);
  const double *pw = a.power.data();
  if (a.one_bin_per_point) return;  // the detected values are the bins themselves
  double *d = a.detected.data();
  for (std::size_t i = 0; i < a.points; ++i) {
    const std::size_t lo = a.bucket_lo[i], hi = a.bucket_hi[i];
    double v = 0.0;
    switch (a.detector) {
      case ANALYSER_PEAK:
        v = pw[lo];
        for (std::size_t q = lo + 1; q < hi; ++q) v = pw[q] > v ? pw[q] : v;
        break;
      case ANALYSER_NEGPEAK:
        v = pw[lo];
        for (std::size_t q = lo + 1; q < hi; ++q) v = pw[q] < v ? pw[q] : v;
        break;
      case ANALYSER_SAMPLE: v = pw[a.sample_bin[i]]; break;
      case ANALYSER_RMS:
        for (std::size_t q = lo; q < hi; ++q) v += pw[q];
        v /= static_cast<double>(hi - lo);
        break;
      default: {  // average: mean magnitude, as power
        for (std::size_t q = lo; q < hi; ++q) v += std::sqrt(pw[q]);
        v /= static_cast<double>(hi - lo);
        v *= v;
      }
    }
    d[i] = v;
  }
}

// out[i] = 10 * log10(max(p[i], 1e-20)) + off[i], through the float scratch.
void db_out(const analyser_t &a, const double *p, const float *off, std::size_t n, float *out) noexcept {
  // The scratch buffer is mutable and holds one value per point, so n may not exceed points, and
  // even this const call writes to the analyser.
  float *f = a.db_scratch.data();
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(p[i]);
  a.kernels->db(f, off, n, out);
}

// Folds frame k into the trace (unless flagged) and writes its points, and
// its detected power when pw is not NULL. With `detected`, the detected
// powers are left in power[] (one bin per point) or detected[]. Returns
// whether the frame is flagged.
bool emit(analyser_t &a, std::uint64_t k, float *out, double *pw, std::uint8_t *flag, bool detected) noexcept {
  const bool bad = a.last_bad >= frame_first(a, k);
  if (a.trace == ANALYSER_WRITE && a.one_bin_per_point && !pw && !detected) {
    // Each point is one bin's power in dB: one pass from the transform.
    if (out) {
      transform(a, k);
      const float *off = a.point_db.data();
      for_each_bin_run(a, [&](std::size_t q, std::size_t b, std::size_t len) {
        if (a.fft)
          a.kernels->power_db_split(a.out_re + b, a.out_im + b, len, a.power_scale, off + q, out + q);
        else
          a.kernels->power_db(a.fft_out.data() + b, len, a.power_scale, off + q, out + q);
      });
    }
    if (flag) *flag = bad ? 1 : 0;
    return bad;
  }
  detect(a, k);
  const double *d = a.one_bin_per_point ? a.power.data() : a.detected.data();
  if (pw) std::memcpy(pw, d, a.points * sizeof(double));
  double *t = a.trace_acc.data();
  const float *off = a.point_db.data();
  const std::size_t P = a.points;
  if (a.trace == ANALYSER_WRITE || (bad && a.trace_count == 0)) {
    if (out) db_out(a, d, off, P, out);
  } else {
    if (!bad) {
      const bool first = a.trace_count == 0;
      const std::uint64_t m = a.trace_count + 1 < a.averages ? a.trace_count + 1 : a.averages;
      const double wgt = 1.0 / static_cast<double>(m);
      for (std::size_t i = 0; i < P; ++i) {
        const double v = a.trace == ANALYSER_LOG_AVERAGE ? qn::analyser_db(static_cast<float>(d[i])) : d[i];
        if (first)
          t[i] = v;
        else if (a.trace == ANALYSER_MAX_HOLD)
          t[i] = v > t[i] ? v : t[i];
        else if (a.trace == ANALYSER_MIN_HOLD)
          t[i] = v < t[i] ? v : t[i];
        else
          t[i] = t[i] + (v - t[i]) * wgt;
      }
      ++a.trace_count;
    }
    if (out) {
      const bool log = a.trace == ANALYSER_LOG_AVERAGE;
      if (log)
        for (std::size_t i = 0; i < P; ++i) out[i] = static_cast<float>(t[i]) + off[i];
      else
        db_out(a, t, off, P, out);
    }
  }
  if (flag) *flag = bad ? 1 : 0;
  return bad;
}

// Adds a written frame's detected powers to the sum its flag selects, when
// every point written is finite.
void add_to_sum(const analyser_t &a, const float *out, bool bad, analyser_power_sum_t &sum) noexcept {
  const std::size_t P = a.points;
  std::uint32_t hit = 0;
  for (std::size_t i = 0; i < P; ++i) {
    std::uint32_t b;
    std::memcpy(&b, out + i, sizeof b);
    hit |= static_cast<std::uint32_t>((b & 0x7f800000u) == 0x7f800000u);
  }
  if (hit) return;
  double *s = bad ? sum.sum_flagged : sum.sum;
  if (!s) return;
  std::uint64_t &count = bad ? sum.frames_flagged : sum.frames;
  const double *d = a.one_bin_per_point ? a.power.data() : a.detected.data();
  if (count == 0)
    std::memcpy(s, d, P * sizeof(double));
  else
    for (std::size_t i = 0; i < P; ++i) s[i] = s[i] + d[i];
  ++count;
}

// Gives each point the half-open range of bins nearest to it. With left_bin -10, 20 bins and 5
// points the step is 5: point 0 takes -10 to -8, point 1 takes -7 to -3 and point 4 takes 8 to 10.
// Needs points, left_bin and span_bins to be set.
bool build_display(analyser_t &a) noexcept {
  const std::size_t P = a.points;
  if (!a.bucket_lo.allocate(P) || !a.bucket_hi.allocate(P) || !a.sample_bin.allocate(P)) return false;
  const double step = a.span_bins / static_cast<double>(P - 1);  // bins per point
  // Keeps a bucket edge that rounding puts a hair above a whole bin from being pushed to the next
  // bin by ceil.
  const double eps = 1e-9;
  const std::int64_t dlo = a.left_bin;
  const std::int64_t dhi = a.left_bin + static_cast<std::int64_t>(std::floor(a.span_bins + eps));
  std::int64_t lo_all = INT64_MAX, hi_all = INT64_MIN;
  // Signed bins first (stored relative to lo_all afterwards).
  qn::Buffer<std::int64_t> lo, hi, smp;
  if (!lo.allocate(P) || !hi.allocate(P) || !smp.allocate(P)) return false;
  for (std::size_t i = 0; i < P; ++i) {
    const double u = static_cast<double>(a.left_bin) + step * static_cast<double>(i);
    std::int64_t l = static_cast<std::int64_t>(std::ceil(u - 0.5 * step - eps));
    std::int64_t h = static_cast<std::int64_t>(std::ceil(u + 0.5 * step - eps));
    if (l < dlo) l = dlo;
    if (h > dhi + 1) h = dhi + 1;
    const std::int64_t s = static_cast<std::int64_t>(std::llround(u));
    if (h <= l) l = s, h = s + 1;  // more points than bins: the nearest bin
    lo[i] = l, hi[i] = h, smp[i] = s;
    lo_all = l < lo_all ? l : lo_all;
    // The rounded bin can lie outside the clamped buckets, so it widens the range too. With
    // span_bins 4.6 the last point rounds to left_bin + 5, one beyond dhi.
    lo_all = s < lo_all ? s : lo_all;
    hi_all = h > hi_all ? h : hi_all;
    hi_all = s + 1 > hi_all ? s + 1 : hi_all;
  }
  a.bin_first = lo_all;
  a.bins = static_cast<std::size_t>(hi_all - lo_all);
  for (std::size_t i = 0; i < P; ++i) {
    a.bucket_lo[i] = static_cast<std::uint32_t>(lo[i] - lo_all);
    a.bucket_hi[i] = static_cast<std::uint32_t>(hi[i] - lo_all);
    a.sample_bin[i] = static_cast<std::uint32_t>(smp[i] - lo_all);
  }
  // Equal counts alone do not prove the match, so each point is compared. When it holds, detect
  // skips the detectors and emit reads power directly.
  a.one_bin_per_point = a.bins == P;
  for (std::size_t i = 0; i < P && a.one_bin_per_point; ++i)
    a.one_bin_per_point = a.bucket_lo[i] == i && a.bucket_hi[i] == i + 1 && a.sample_bin[i] == i;
  return a.power.allocate(a.bins);  // at most nfft + 1: the whole band shows Nyquist at both edges
}

}  // namespace

namespace qn {

std::size_t analyser_run(analyser_t &a, const cf32 *in, std::size_t n_in, float *out, double *power,
                         std::uint8_t *flags, std::size_t max_frames, analyser_power_sum_t *sum) noexcept {
  std::size_t written = 0;
  while (n_in) {
    if (a.next_frame > max_frame(a)) return written;  // the index space is spent
    const std::uint64_t end = frame_end_of(a, a.next_frame);
    std::uint64_t piece = end - a.position;
    if (piece > qn::kAnalyserChunk) piece = qn::kAnalyserChunk;
    if (piece > n_in) piece = n_in;
    run_piece(a, in, static_cast<std::size_t>(piece));
    in += piece;
    n_in -= static_cast<std::size_t>(piece);
    if (a.position == end) {
      const bool room = written < max_frames;
      float *o = room ? out + written * a.points : nullptr;
      const bool bad = emit(a, a.next_frame, o, room && power ? power + written * a.points : nullptr,
                            room && flags ? flags + written : nullptr, sum != nullptr);
      if (room && sum) add_to_sum(a, o, bad, *sum);
      written += room;
      ++a.next_frame;
    }
  }
  return written;
}

std::size_t analyser_next_piece(const analyser_t &a, std::size_t n_in) noexcept {
  if (a.next_frame > max_frame(a)) return n_in < kAnalyserChunk ? n_in : kAnalyserChunk;
  std::uint64_t piece = frame_end_of(a, a.next_frame) - a.position;
  if (piece > kAnalyserChunk) piece = kAnalyserChunk;
  return piece < n_in ? static_cast<std::size_t>(piece) : n_in;
}

}  // namespace qn

// The state that carries a stream on, without the configuration or what can be rebuilt: the
// oscillator table and point offsets follow from centre in analyser_set_state. The order of the
// calls decides the layout of the blob.
template <>
struct qn::BlobLayout<analyser_t> {
  static constexpr BlobKind kind{{'A', 'N', 'L', 'S'}, 1};
  template <class Self, class Archive>
  static void visit(Self &a, Archive &ar) {
    // Each count is checked against those before it, so a restored analyser
    // always has a frame ahead of its position.
    std::uint64_t pos = a.position;
    std::int64_t from = a.valid_from;
    ar.field_if(a.position, [&](std::uint64_t v) {
      pos = v;
      return v >= static_cast<std::uint64_t>(a.start) && v < kMaxIndex;
    });
    ar.field_if(a.valid_from, [&](std::int64_t v) {
      from = v;
      return v >= a.start && static_cast<std::uint64_t>(v) <= pos;
    });
    ar.field_if(a.next_frame, [&](std::uint64_t k) {
      // The bound by max_frame comes first so that frame_end_of cannot wrap. The last test keeps
      // the end ahead of the position, on which the subtraction in analyser_execute depends.
      return k <= max_frame(a) && k >= first_frame_from(a, from) && frame_end_of(a, k) > pos;
    });
    ar.field_if(a.last_bad, [&](std::int64_t v) { return v >= -1 && v < static_cast<std::int64_t>(pos); });
    ar.field(a.nonfinite);
    ar.field_if(a.centre, [&](double c) { return in_band(a, c); });
    ar.field(a.trace_count);
    for (std::size_t s = 0; s < a.stages; ++s) {
      // The extra even slot is the sample that may be waiting for its odd partner between calls.
      ar.array(a.stage[s].even.data(), a.stage[s].hist + 1);
      ar.array(a.stage[s].odd.data(), a.stage[s].hist);
    }
    ar.array(a.ring.data(), a.segment);
    ar.array(a.trace_acc.data(), a.points);
  }
};

namespace {

// The facts a plan gives its analyser, in the form analyser_config_plan
// reports them; create keeps the same numbers.
void fill_plan(const qn::AnalyserPlan &p, analyser_plan_t *out) noexcept {
  out->fs_out = p.fs_out;
  out->rbw = p.enbw_bins * p.fs_out / static_cast<double>(p.segment);
  out->enbw_bins = p.enbw_bins;
  out->bin_hz = p.bin_hz;
  out->decimation = p.decimation;
  out->segment = p.segment;
  out->nfft = p.nfft;
  out->hop = p.hop_out * p.decimation;
  out->points = p.points;
  out->memory = p.chain_memory - (p.decimation - 1);
  out->delay = p.chain_memory / 2;
}

}  // namespace

extern "C" {

// Fields left at zero ask analyser_plan for its defaults: span becomes fs, rbw becomes span / 500
// and points becomes one per bin. A negative overlap picks the window's own default.
QN_API void analyser_config_init(analyser_config_t *cfg, double fs) {
  if (!cfg) return;
  std::memset(cfg, 0, sizeof *cfg);
  cfg->fs = fs;
  cfg->window = ANALYSER_BLACKMAN_HARRIS;
  cfg->kaiser_beta = 18.0;
  cfg->overlap = -1.0;
  cfg->detector = ANALYSER_PEAK;
  cfg->trace = ANALYSER_WRITE;
  cfg->averages = 1;
  cfg->unit = ANALYSER_DBFS;
}

// Runs the complete design, including its window sums, and returns null when the configuration is
// accepted.
QN_API const char *analyser_config_check(const analyser_config_t *cfg) {
  if (!cfg) return "no configuration";
  return qn::analyser_plan(*cfg).error;
}

QN_API int analyser_config_plan(const analyser_config_t *cfg, analyser_plan_t *plan) {
  if (!cfg || !plan) return ERR_INVAL;
  const qn::AnalyserPlan p = qn::analyser_plan(*cfg);
  if (p.error) return ERR_INVAL;
  fill_plan(p, plan);
  return 0;
}

QN_API size_t analyser_window_values(int window, double kaiser_beta, size_t n, float *out, size_t out_cap) {
  if (!out || window < ANALYSER_RECT || window > ANALYSER_GAUSSIAN) return 0;
  if (window == ANALYSER_KAISER && !(kaiser_beta >= 0.0 && kaiser_beta <= 50.0)) return 0;
  const size_t count = out_cap < n ? out_cap : n;
  for (size_t i = 0; i < count; ++i) out[i] = qn::analyser_window_value(window, kaiser_beta, i, n);
  return count;
}

QN_API analyser_t *analyser_create(const analyser_config_t *cfg) {
  if (!cfg) return nullptr;
  const qn::AnalyserPlan p = qn::analyser_plan(*cfg);
  if (p.error) return nullptr;
  analyser_plan_t facts;
  fill_plan(p, &facts);
  auto a = qn::make_record<analyser_t>();
  if (!a) return nullptr;
  a->fs = cfg->fs;
  a->span = p.span;
  a->fs_out = p.fs_out;
  a->centre0 = cfg->centre;
  a->bin_hz = p.bin_hz;
  a->span_bins = p.span_bins;
  a->rbw = facts.rbw;
  a->ref_dbm = cfg->ref_dbm;
  a->detector = cfg->detector;
  a->trace = cfg->trace;
  a->unit = cfg->unit;
  a->averages = cfg->averages;
  a->start = cfg->start;
  a->stages = p.stages;
  a->decimation = p.decimation;
  a->segment = p.segment;
  a->nfft = p.nfft;
  a->hop_out = p.hop_out;
  a->points = p.points;
  a->left_bin = p.left_bin;
  a->memory = facts.memory;
  a->delay = facts.delay;
  a->kernels = &qn::analyser_kernels_choose(qn::simd_level());

  std::size_t chunk = qn::kAnalyserChunk;
  for (std::size_t s = 0; s < p.stages; ++s) {
    qn::HalfbandStage &st = a->stage[s];
    st.pairs = p.pairs[s];
    st.hist = 2 * st.pairs - 1;
    const std::size_t half = chunk / 2 + 2;
    if (!st.taps.allocate(st.pairs) || !st.even.allocate(st.hist + 1 + half) || !st.odd.allocate(st.hist + half))
      return nullptr;
    qn::analyser_halfband_taps(st.pairs, p.beta[s], st.taps.data(), &st.centre);
    chunk = half;
  }
  if (!a->window.allocate(p.segment) || !a->ring.allocate(p.segment) || !a->mixed.allocate(qn::kAnalyserChunk) ||
      !a->iq_tile.allocate(qn::kAnalyserChunk) ||
      !a->pass_a.allocate(qn::kAnalyserChunk / 2 + 2) ||
      !a->lo_table.allocate(qn::kLoGrid) || !a->point_db.allocate(p.points) ||
      !a->detected.allocate(p.points) || !a->trace_acc.allocate(p.points) || !a->db_scratch.allocate(p.points))
    return nullptr;
  double sum = 0.0;
  for (std::size_t i = 0; i < p.segment; ++i) {
    a->window[i] = qn::analyser_window_value(cfg->window, cfg->kaiser_beta, i, p.segment);
    sum += a->window[i];
  }
  a->power_scale = 1.0 / (sum * sum);
  if (cfg->cal_len) {
    if (!a->cal_freq.allocate(cfg->cal_len) || !a->cal_gain.allocate(cfg->cal_len)) return nullptr;
    std::memcpy(a->cal_freq.data(), cfg->cal_freq, cfg->cal_len * sizeof(double));
    std::memcpy(a->cal_gain.data(), cfg->cal_gain_db, cfg->cal_len * sizeof(double));
    a->cal_len = cfg->cal_len;
  }
  if (!build_display(*a)) return nullptr;
  if (qn::analyser_fft_length(p.nfft)) {
    if (!qn::analyser_fft_plan(a->fft_plan, p.nfft)) return nullptr;
    for (qn::Buffer<float> &pl : a->plane)
      if (!pl.allocate(p.nfft)) return nullptr;
    a->fft = qn::choose_kernel(qn::analyser_fft_variants(), qn::simd_level());
    const bool in_a = qn::analyser_fft_in_a(a->fft_plan);
    a->out_re = a->plane[in_a ? 2 : 4].data();
    a->out_im = a->plane[in_a ? 3 : 5].data();
  } else {
    a->plan.reset(pocketfft_plan_1d(p.nfft, -1));
    if (!a->plan || !a->fft_in.allocate(p.nfft) || !a->fft_out.allocate(p.nfft)) return nullptr;
  }
  if (!qn::blob_fits(*a)) return nullptr;
  apply_centre(*a, cfg->centre);
  clear_stream(*a);
  return a.release();
}

QN_API void analyser_destroy(analyser_t *a) { qn::destroy_record(a); }

// Returns to the centre given at create, even after a retune, and to the configured start index.
QN_API void analyser_reset(analyser_t *a) {
  if (!a) return;
  apply_centre(*a, a->centre0);
  clear_stream(*a);
}

QN_API int analyser_retune(analyser_t *a, double centre) {
  if (!a || !in_band(*a, centre)) return ERR_INVAL;
  apply_centre(*a, centre);
  // The filters hold samples mixed at the old frequency: frames start afresh.
  a->valid_from = static_cast<std::int64_t>(a->position);
  const std::uint64_t k = first_frame_from(*a, a->valid_from);
  // Frame numbers never go back, and the skipped ones are not written. The last bad index needs no
  // reset, since it lies before the position from which new frames take their history.
  if (k > a->next_frame) a->next_frame = k;
  a->trace_count = 0;
  return 0;
}

QN_API size_t analyser_execute(analyser_t *a, const cf32 *in, size_t n_in, float *out, uint8_t *flags,
                               size_t max_frames) {
  return analyser_execute_power(a, in, n_in, out, nullptr, flags, max_frames);
}

QN_API size_t analyser_execute_power(analyser_t *a, const cf32 *in, size_t n_in, float *out, double *power,
                                     uint8_t *flags, size_t max_frames) {
  if (!a || (!in && n_in) || (!out && max_frames)) return 0;
  return qn::analyser_run(*a, in, n_in, out, power, flags, max_frames, nullptr);
}

QN_API size_t analyser_levels(const analyser_t *a, const double *power, float *out, size_t n) {
  if (!a || !power || !out) return 0;
  if (n > a->points) n = a->points;
  // Through a float block on the stack, as a frame's power goes to dB (no
  // shared scratch: levels may be asked from several threads).
  constexpr std::size_t kBlock = 256;
  float f[kBlock];
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t len = n - at < kBlock ? n - at : kBlock;
    for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<float>(power[at + i]);
    a->kernels->db(f, a->point_db.data() + at, len, out + at);
  }
  return n;
}

// Counts the frame ends that n_in more samples would reach. With the next end at 1600, hop_in 400
// and position 0, 2400 samples reach 1600, 2000 and 2400, so 3.
QN_API size_t analyser_execute_max_out(const analyser_t *a, size_t n_in) {
  if (!a) return 0;
  const std::uint64_t end = frame_end_of(*a, a->next_frame);
  const std::uint64_t reach = a->position + (n_in < kMaxIndex ? n_in : kMaxIndex);  // no wrap
  if (reach < end) return 0;
  return static_cast<size_t>((reach - end) / hop_in(*a) + 1);
}

QN_API double analyser_fs_out(const analyser_t *a) { return a ? a->fs_out : 0.0; }
QN_API double analyser_rbw(const analyser_t *a) { return a ? a->rbw : 0.0; }
QN_API double analyser_span(const analyser_t *a) { return a ? a->span : 0.0; }
QN_API double analyser_centre(const analyser_t *a) { return a ? a->centre : 0.0; }
// The overlap after the hop was rounded to whole samples: 0.661 asked of a 5-sample segment gives
// hop 2 and so 0.6.
QN_API double analyser_overlap(const analyser_t *a) {
  return a ? 1.0 - static_cast<double>(a->hop_out) / static_cast<double>(a->segment) : 0.0;
}
QN_API size_t analyser_segment(const analyser_t *a) { return a ? a->segment : 0; }
QN_API size_t analyser_nfft(const analyser_t *a) { return a ? a->nfft : 0; }
QN_API size_t analyser_hop(const analyser_t *a) { return a ? static_cast<size_t>(hop_in(*a)) : 0; }
QN_API size_t analyser_decimation(const analyser_t *a) { return a ? a->decimation : 0; }
QN_API size_t analyser_points(const analyser_t *a) { return a ? a->points : 0; }
QN_API uint64_t analyser_delay(const analyser_t *a) { return a ? a->delay : 0; }
QN_API uint64_t analyser_memory(const analyser_t *a) { return a ? a->memory : 0; }
// A global index and not a count of frames written: with start 0, memory 91 and hop_in 400 it is 1
// before any input.
QN_API uint64_t analyser_frames(const analyser_t *a) { return a ? a->next_frame : 0; }
QN_API uint64_t analyser_position(const analyser_t *a) { return a ? a->position : 0; }
QN_API uint64_t analyser_nonfinite(const analyser_t *a) { return a ? a->nonfinite : 0; }

// A result of 0 means no such frame, as a real end is at least one segment in.
QN_API uint64_t analyser_frame_end(const analyser_t *a, uint64_t k) {
  if (!a || k > max_frame(*a)) return 0;
  return frame_end_of(*a, k);
}

QN_API size_t analyser_frequencies(const analyser_t *a, double *out, size_t out_cap) {
  if (!a || !out) return 0;
  const size_t n = out_cap < a->points ? out_cap : a->points;
  for (size_t i = 0; i < n; ++i) out[i] = point_frequency(*a, i);
  return n;
}

QN_API size_t analyser_point_bins(const analyser_t *a, uint32_t *lo, uint32_t *hi, size_t cap) {
  if (!a || !lo || !hi) return 0;
  const size_t n = cap < a->points ? cap : a->points;
  for (size_t i = 0; i < n; ++i) lo[i] = a->bucket_lo[i], hi[i] = a->bucket_hi[i];
  return n;
}

QN_API size_t analyser_state_bytes(const analyser_t *a) { return a ? qn::blob_state_bytes(*a) : 0; }

QN_API void analyser_get_state(const analyser_t *a, void *blob) {
  if (a && blob) qn::blob_get_state(*a, blob);
}

QN_API int analyser_set_state(analyser_t *a, const void *blob) {
  if (!a || !blob) return ERR_INVAL;
  const int r = qn::blob_set_state(*a, blob);
  // The blob carries only the centre, so the oscillator step, its table and the point offsets are
  // rebuilt to match.
  if (r == 0) apply_centre(*a, a->centre);
  return r;
}

}  // extern "C"
