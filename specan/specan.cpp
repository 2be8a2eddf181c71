// Spectrum analyser core: down-converter to a rate just above the span, then
// windowed, zero-padded, averaged power spectra cropped to the span, in dB.
#include "specan/specan.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/checked.hpp"
#include "core/state_blob.hpp"
#include "specan/specan_db.hpp"
#include "spectral/psd.hpp"

template <>
struct qn::BlobLayout<specan_t> {
  static constexpr BlobKind kind{{'S', 'P', 'A', 'N'}, 1};
  template <class Self, class Archive>
  static void visit(Self &s, Archive &ar) {
    ar.child(s.ddc.get(), ddc_state_bytes, ddc_get_state, ddc_set_state);
    ar.child(s.psd.get(), psd_state_bytes, psd_get_state, psd_set_state);
    const std::size_t block = s.block;
    if constexpr (Archive::kReading) {
      // Room for the stored pending samples is made while checking, before
      // anything changes; the samples held keep their place.
      ar.field_if(s.pending_len, [&s, block](std::size_t stored) {
        return stored <= block && (s.pending.size() >= stored || s.pending.grow_keep(block, s.pending_len));
      });
    } else {
      ar.field(s.pending_len);
    }
    // The pending samples, then zeros up to a whole block: the blob has one
    // fixed length whatever is pending.
    ar.array(s.pending.data(), s.pending_len);
    ar.padding(block - s.pending_len, sizeof(cf32));
  }
};
QN_BLOB_CHECK(specan_t)

namespace {

// Above 2^27 segment bins per rbw (fs_out / rbw) the segment, its window and
// the transform leave every sensible size, and the conversion to an integer
// could be undefined.
constexpr double kMaxBinsPerRbw = 134217728.0;  // 2^27

bool finite_positive(double v) noexcept { return v > 0.0 && std::isfinite(v); }

// Kaiser beta whose noise bandwidth, in bins of the n-point segment, equals
// target: 60 bisection steps over [0, 60], the windows built in w (n
// values; the estimator's own window buffer, so the search needs no memory
// of its own). Once the interval is narrower than a float step, midpoints
// round to betas already measured: their bandwidth is taken from the
// earlier measurement, which halves the windows built for a long segment.
double bisect_beta(float *w, std::size_t n, double target) noexcept {
  float seen_beta[60];
  float seen_enbw[60];
  int seen = 0;
  double lo = 0.0, hi = 60.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) * 0.5;
    const float b = static_cast<float>(mid);
    int k = 0;
    while (k < seen && std::memcmp(&seen_beta[k], &b, sizeof b) != 0) ++k;
    if (k == seen) {
      kaiser_window(w, n, b);
      seen_beta[seen] = b;
      seen_enbw[seen++] = kaiser_enbw(w, n);
    }
    if (seen_enbw[k] < target)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) * 0.5;
}

// The core's geometry from its rate settings: one place for the rule that
// decimates to just above the span and for the segment, transform and crop
// lengths. False for settings the core refuses by their values.
struct Geometry {
  double fs_out;
  std::size_t n, nfft, block, half;
};

bool geometry(double fs, double span, double rbw, std::uint64_t navg, Geometry *g) noexcept {
  if (!finite_positive(fs) || !finite_positive(span) || !finite_positive(rbw) || navg == 0) return false;
  const double fs_out = fs < 1.28 * span ? fs : 1.28 * span;
  // Checked in double before any conversion to an integer.
  const double bins = fs_out / rbw;
  if (!(bins <= kMaxBinsPerRbw)) return false;
  const std::uint64_t r = static_cast<std::uint64_t>(std::ceil(bins));
  const std::size_t n = qn::power_of_two_at_least(static_cast<std::size_t>(r), 2);  // r <= 2^27: never 0
  std::size_t block;
  if (!qn::checked_mul(n, static_cast<std::size_t>(navg), &block)) return false;
  // With n = 2 the central bins would reach past the nfft values: keep the
  // crop inside them.
  long half = std::lround(static_cast<double>(2 * n) * 0.390625);
  if (half > static_cast<long>(n) - 1) half = static_cast<long>(n) - 1;
  *g = Geometry{fs_out, n, 2 * n, block, static_cast<std::size_t>(half)};
  return true;
}

}  // namespace

namespace qn {
double specan_realised_rbw(const specan_t *s) noexcept {
  return s->psd->enbw_bins * s->fs_out / static_cast<double>(s->n);
}
}  // namespace qn

extern "C" {

QN_API specan_t *specan_create(double fs, double span, double rbw, double src_center, double center,
                               double offset_db, double full_scale, uint64_t bits, int window, uint64_t navg) {
  Geometry g;
  if (!geometry(fs, span, rbw, navg, &g)) return nullptr;
  // A centre that is no frequency would stop the oscillator and label an
  // unshifted display; an offset that is no number makes every frame NaN.
  if (!std::isfinite(src_center) || !std::isfinite(center) || !std::isfinite(offset_db)) return nullptr;
  if (bits > 64 || window < WINDOW_HANN || window > WINDOW_BLACKMAN_HARRIS || !std::isfinite(full_scale))
    return nullptr;
  const double fs_out = g.fs_out;
  const std::size_t n = g.n;
  const std::size_t nfft = g.nfft;
  const std::size_t block = g.block;
  const std::size_t half = g.half;

  const double target = std::fmax(1.0, rbw / fs_out * static_cast<double>(n));
  const bool widen = window == WINDOW_KAISER && target > 1.0;

  auto s = qn::make_record<specan_t>();
  if (!s) return nullptr;
  s->ddc.reset(ddc_create((src_center - center) / fs, fs_out / fs));
  if (!s->ddc) return nullptr;
  // Everything the analyser keeps is allocated before the beta search, so
  // a configuration too large for memory is refused at once; the search then
  // works in the estimator's window, which it leaves holding the final one.
  s->psd.reset(psd_create(n, static_cast<unsigned>(window), 2, static_cast<std::size_t>(bits), ACC_TRACE_MEAN,
                          fs_out, 0.0f, full_scale, 0.1));
  if (!s->psd || !s->power_buf.allocate(nfft)) return nullptr;
  double beta = 0.0;
  if (widen) {
    beta = bisect_beta(s->psd->window_coefs.data(), n, target);
    if (!qn::psd_refill_window(s->psd.get(), WINDOW_KAISER, static_cast<float>(beta))) return nullptr;
  }
  // A reference whose square or its reciprocal leaves float32 would turn
  // every frame into -200 dB or NaN.
  const double fsc = s->psd->full_scale;
  const float fsc_sq = static_cast<float>(fsc * fsc);
  const float power_scale = 1.0f / fsc_sq;
  if (!(fsc_sq > 0.0f) || !std::isfinite(fsc_sq) || !(power_scale > 0.0f) || !std::isfinite(power_scale))
    return nullptr;
  s->fs = fs;
  s->src_center = src_center;
  s->center = center;
  s->span = span;
  s->offset_db = offset_db;
  s->fs_out = fs_out;
  s->beta = beta;
  s->n = n;
  s->nfft = nfft;
  s->navg = static_cast<std::size_t>(navg);
  s->block = block;
  s->display_size = 2 * half + 1;
  s->crop_start = n - half;
  s->power_scale = power_scale;
  s->db = qn::specan_db_kernel(qn::simd_level());
  // The fast row's one-time check runs here rather than in the first frame.
#if defined(__x86_64__)
  if (s->db == qn::specan_db_avx512) (void)qn::log10f_replica_applies();
#endif
  if (!qn::blob_fits(*s)) return nullptr;
  return s.release();
}

QN_API int specan_plan(double fs, double span, double rbw, uint64_t navg, specan_plan_t *plan) {
  Geometry g;
  if (!plan || !geometry(fs, span, rbw, navg, &g)) return ERR_INVAL;
  plan->fs_out = g.fs_out;
  plan->bin_hz = g.fs_out / static_cast<double>(g.nfft);
  plan->n = g.n;
  plan->nfft = g.nfft;
  plan->display_size = 2 * g.half + 1;
  plan->block = g.block;
  return 0;
}

QN_API void specan_destroy(specan_t *s) { qn::destroy_record(s); }

QN_API void specan_reset(specan_t *s) {
  if (!s) return;
  ddc_reset(s->ddc.get());
  psd_reset(s->psd.get());
  s->pending_len = 0;
}

QN_API void specan_retune(specan_t *s, double center) {
  if (!s || !std::isfinite(center)) return;
  s->center = center;
  ddc_set_norm_freq(s->ddc.get(), (s->src_center - center) / s->fs);
  s->pending_len = 0;  // the next frame holds only samples mixed at the new frequency
}

QN_API size_t specan_execute(specan_t *s, const cf32 *in, size_t n_in, float *out, size_t out_cap) {
  // The converter (rate <= 1) can hand back up to two samples more than it
  // was given in one call (a resampler interpolating after a decimator);
  // room for them keeps the stream whole.
  if (!s || (!in && n_in) || (!out && out_cap)) return 0;
  size_t room;
  if (!qn::checked_add(n_in, size_t{2}, &room) || !s->scratch.grow(room)) return 0;
  const size_t k = ddc_execute(s->ddc.get(), in, n_in, s->scratch.data(), s->scratch.size());

  size_t want;
  if (!qn::checked_add(s->pending_len, k, &want)) return 0;
  if (s->pending.size() < want && !s->pending.grow_keep(want > s->block ? want : s->block, s->pending_len))
    return 0;  // this call's decimated samples are lost; those already pending stay
  if (k) std::memcpy(s->pending.data() + s->pending_len, s->scratch.data(), k * sizeof(cf32));
  s->pending_len += k;
  if (s->pending_len < s->block) return 0;

  // Only the newest complete block makes the frame; older ones are dropped.
  const size_t m = s->pending_len / s->block;
  qn::psd_accumulate_fresh(s->psd.get(), s->pending.data() + (m - 1) * s->block, s->block);
  const size_t rest = s->pending_len - m * s->block;
  if (rest) std::memmove(s->pending.data(), s->pending.data() + m * s->block, rest * sizeof(cf32));
  s->pending_len = rest;

  psd_power_twosided(s->psd.get(), s->nfft, s->power_buf.data(), s->nfft);
  const size_t count = out_cap < s->display_size ? out_cap : s->display_size;
  if (count == 0) return 0;
  const float g = s->power_scale;
  const float o = static_cast<float>(s->offset_db);
  s->db(s->power_buf.data() + s->crop_start, count, g, o, out);
  return count;
}

QN_API size_t specan_execute_max_out(const specan_t *s) { return s ? s->display_size : 0; }

QN_API size_t specan_state_bytes(const specan_t *s) { return qn::handle_state_bytes(s); }

QN_API void specan_get_state(const specan_t *s, void *blob) { qn::handle_get_state(s, blob); }

QN_API int specan_set_state(specan_t *s, const void *blob) { return qn::handle_set_state(s, blob); }

}  // extern "C"
