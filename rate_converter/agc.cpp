// Automatic gain control: a dB-domain feedback loop in block mode
// (agc_steps) and sample mode (agc_sample_step, used by the rate converter).
#include "rate_converter/agc.hpp"

#include <cstdio>
#include <cstring>

#include "core/alloc.hpp"
#include "core/state_blob.hpp"
#include "telemetry/tlm.hpp"

template <>
struct qn::BlobLayout<agc_t> {
  static constexpr BlobKind kind{{'A', 'G', 'C', ' '}, 3};
  template <class Self, class Archive>
  static void visit(Self &a, Archive &ar) {
    ar.field(a.ref_db);
    ar.field(a.loop_gain);
    ar.field(a.alpha);
    ar.field(a.block_len);
    ar.field(a.clamp_db);
    ar.field(a.update_period);
    ar.field(a.gain_db);
    ar.field(a.level);
    ar.field(a.gain_lin);
    ar.field(a.counter);
    ar.field(a.clamp);
    // Padding, then the place of the telemetry attachment, which is never
    // stored: written as zeros, ignored on restore.
    std::uint32_t padding = 0;
    std::uint64_t attachment[2] = {0, 0};
    ar.field(padding);
    ar.array(attachment, 2);
  }
};
QN_BLOB_CHECK(agc_t)

namespace {

constexpr double kLn10 = 2.302585092994046;
// Settling answers stop here (16 s of samples at 2 MS/s, under 2 s of
// simulation): a smaller loop gain with a tighter tolerance would simulate
// for minutes or centuries.
constexpr std::uint64_t kSettlingMaxSamples = std::uint64_t{1} << 25;

double agc_reference_power(double ref_db) { return std::exp(0.1 * ref_db * kLn10); }



// 1 - (1 - x)^n for the smoothing factor of n samples at once.
double agc_alpha_for(double alpha, double n) {
  if (alpha <= 0) return 0;
  if (alpha >= 1) return 1;
  return -std::expm1(n * std::log1p(-alpha));
}

// The same compounding for the loop constant 4 * loop_gain.
double agc_mu_for(double loop_gain, double n) {
  const double mu = 4 * loop_gain;
  if (mu <= 0) return 0;
  if (loop_gain >= 0.25) return 1;
  return -std::expm1(n * std::log1p(-mu));
}

}  // namespace

void agc_publish(agc_t *a, double gain_db, double level_db) noexcept {
  if (!a->tlm) return;
  if (a->probe_gain >= 0 && a->probe_gain <= 63)
    qn_tlm_emit(a->tlm, static_cast<unsigned>(a->probe_gain), static_cast<float>(gain_db));
  if (a->probe_level >= 0 && a->probe_level <= 63)
    qn_tlm_emit(a->tlm, static_cast<unsigned>(a->probe_level), static_cast<float>(level_db));
}

void agc_update_gain(agc_t *a) noexcept {
  const std::uint64_t period = a->update_period ? a->update_period : 1;
  const double level_db = qn::agc_level_db(a->level);
  a->gain_db += (a->ref_db - level_db) * static_cast<double>(period) * (4 * a->loop_gain);
  a->clamp = static_cast<float>(qn::fast_db_to_amp(a->clamp_db));
  a->counter = 0;
  agc_publish(a, a->gain_db, level_db);
}

extern "C" {

QN_API agc_t *agc_create(double ref_db, double loop_gain, double alpha) {
  auto a = qn::make_record<agc_t>();
  if (!a) return nullptr;
  a->ref_db = ref_db;
  a->loop_gain = loop_gain;
  a->alpha = alpha;
  a->level = agc_reference_power(ref_db);
  a->clamp = static_cast<float>(qn::fast_db_to_amp(a->clamp_db));
  a->run_kernel = qn::agc_run_kernel(qn::simd_level());
  return a.release();
}

QN_API void agc_destroy(agc_t *a) { qn::destroy_record(a); }

QN_API void agc_reset(agc_t *a) {
  if (!a) return;
  a->gain_db = 0;
  a->counter = 0;
  a->gain_lin = 1.0;
  a->clamp = static_cast<float>(qn::fast_db_to_amp(a->clamp_db));
  a->level = agc_reference_power(a->ref_db);
}

QN_API void agc_steps(agc_t *a, const cf32 *in, cf32 *out, std::size_t n) {
  if (!a || !in || !out || n == 0) return;
  qn::AgcCall call;
  call.block = a->block_len ? a->block_len : 1;
  call.alpha_full = a->alpha;
  call.mu_full = 4 * a->loop_gain;
  if (a->block_len > 1) {
    call.alpha_full = agc_alpha_for(a->alpha, static_cast<double>(call.block));
    call.mu_full = agc_mu_for(a->loop_gain, static_cast<double>(call.block));
  }
  // Only the last block of a call can be shorter.
  const std::size_t last = n % call.block;
  call.alpha_last = call.alpha_full;
  call.mu_last = call.mu_full;
  if (last == 1) {
    call.alpha_last = a->alpha;
    call.mu_last = 4 * a->loop_gain;
  } else if (last > 1) {
    // Tested in this order, a NaN alpha gives 1 here (a full block's
    // constant stays NaN).
    call.alpha_last =
        a->alpha <= 0 ? 0.0 : a->alpha < 1 ? agc_alpha_for(a->alpha, static_cast<double>(last)) : 1.0;
    call.mu_last = agc_mu_for(a->loop_gain, static_cast<double>(last));
  }
  call.c = static_cast<float>(qn::fast_db_to_amp(a->clamp_db));
  a->run_kernel(a, in, out, n, call);
}

QN_API int agc_set_telemetry(agc_t *a, qn_tlm_t *tlm, const char *prefix, int decim) {
  if (!a) return ERR_INVAL;
  if (!tlm) {
    a->tlm = nullptr;  // the probe ids stay
    return 0;
  }
  const char *name = prefix ? prefix : "agc";
  char gain_name[32], level_name[32];
  // A truncated name could give gain and level one probe id: refuse it.
  const int gain_len = std::snprintf(gain_name, sizeof gain_name, "%s.gain_db", name);
  const int level_len = std::snprintf(level_name, sizeof level_name, "%s.level_db", name);
  if (gain_len < 0 || level_len < 0 || gain_len >= static_cast<int>(sizeof gain_name) ||
      level_len >= static_cast<int>(sizeof level_name))
    return ERR_INVAL;
  const int gain_id = qn_tlm_probe(tlm, gain_name, decim);
  const int level_id = qn_tlm_probe(tlm, level_name, decim);
  if (gain_id < 0 || level_id < 0) return ERR_INVAL;
  a->probe_gain = gain_id;
  a->probe_level = level_id;
  a->tlm = tlm;
  return 0;
}

QN_API double agc_get_applied_gain_db(const agc_t *a) {
  if (!a) return 0.0;
  const double g = a->gain_lin;
  if (g >= DBL_MIN && g <= DBL_MAX) return 20 * std::log10(g);
  if (g > DBL_MAX) return 6165.094311198335;
  return -6153.053111371775;
}

QN_API std::uint64_t agc_settling_samples(double loop_gain, double alpha, double step_db, double tol_db) {
  if (!(loop_gain > 0) || !(alpha > 0 && alpha <= 1) || !(tol_db > 0) || !(std::fabs(step_db) <= DBL_MAX))
    return 0;
  if (tol_db >= std::fabs(step_db)) return 1;
  // The simulation bound 16 / loop_gain must be a count: no answer beyond it.
  const double bound = 16 / loop_gain;
  if (!(bound < 0x1p64)) return 0;
  const std::uint64_t last = static_cast<std::uint64_t>(bound);
  qn::Handle<agc_t, agc_destroy> a(agc_create(0.0, loop_gain, alpha));
  if (!a) return 0;
  const float amp = static_cast<float>(std::exp(-0.05 * step_db * kLn10));
  const cf32 x{0.8f * amp, 0.6f * amp};
  for (std::uint64_t i = 0;; ++i) {
    const double gain_db = a->gain_db, level = a->level, gain_lin = a->gain_lin;
    const std::uint64_t counter = a->counter;
    agc_sample_step(a.get(), x);
    if (tol_db >= std::fabs(a->gain_db - step_db)) return i + 1;
    if (i == last || i + 1 == kSettlingMaxSamples) return 0;
    // The same input every step: a loop whose state no longer moves stays
    // where it is, unsettled, up to the bound.
    if (std::memcmp(&gain_db, &a->gain_db, sizeof gain_db) == 0 && std::memcmp(&level, &a->level, sizeof level) == 0 &&
        std::memcmp(&gain_lin, &a->gain_lin, sizeof gain_lin) == 0 && counter == a->counter)
      return 0;
  }
}

QN_API std::uint64_t settling_samples(double loop_gain, double alpha, double step_db, double tol_db) {
  return agc_settling_samples(loop_gain, alpha, step_db, tol_db);
}

QN_API std::size_t agc_state_bytes(const agc_t *a) { return qn::handle_state_bytes(a); }

QN_API void agc_get_state(const agc_t *a, void *blob) { qn::handle_get_state(a, blob); }

QN_API int agc_set_state(agc_t *a, const void *blob) {
  return qn::handle_set_state(a, blob);
}

}  // extern "C"
