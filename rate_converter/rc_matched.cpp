#include "rate_converter/rc_matched.hpp"

#include <cmath>

#include "core/checked.hpp"
#include "core/state_blob.hpp"
#include "quenra/quenra.h"
#include "stages/cic.hpp"
#include "stages/resamp.hpp"

namespace qn {
namespace {

constexpr double kPi = 3.14159265358979323846;

double rrc(double t, double beta) {
  if (std::fabs(t) < 1e-9) return 1.0 + 0.27323954473516276 * beta;  // 1 + beta (4/pi - 1)
  // At |t| = 1/(4 beta) numerator and denominator both vanish; use the limit.
  if (beta > 0.0 && std::fabs(std::fabs(t) - 0.25 / beta) < 1e-9) {
    const double a = 0.7853981633974483 / beta;  // pi/4 / beta
    return (beta * 0.7071067811865475) * (1.6366197723675815 * std::sin(a) + 0.3633802276324186 * std::cos(a));
  }
  const double num = std::sin(kPi * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(kPi * t * (1.0 + beta));
  return num / (kPi * t * (1.0 - 16.0 * beta * beta * t * t));
}

bool in_symbol(double t) { return t >= -0.5 && t < 0.5; }

// The compensator comes from the CIC that feeds the bank; a later CIC wins.
bool compensator(const RcPlan &plan, int use_comp, double c[kRcCompTaps]) {
  const int last = plan.count - 1;
  if (!use_comp || last < 1) return false;
  int factor = 0;
  if (plan.specs[0].kind == RC_STAGE_CIC) factor = plan.specs[0].factor;
  if (last == 2 && plan.specs[1].kind == RC_STAGE_CIC) factor = plan.specs[1].factor;
  if (factor == 0) return false;
  ciccompmf(c, kCicOrder, static_cast<unsigned>(factor), kRcCompTaps);
  return true;
}

}  // namespace

bool rc_design_bank(const RcPlan &plan, const RcPulse &pulse, RcBank *bank) noexcept {
  if (plan.count < 1 || plan.specs[plan.count - 1].kind != RC_STAGE_RESAMPLER) return false;
  if (pulse.phases < 2 || pulse.phases > (std::uint64_t{1} << 32)) return false;
  double c[kRcCompTaps] = {0};
  const bool comp = compensator(plan, pulse.use_comp, c);

  const double rs = plan.specs[plan.count - 1].rate;
  const double sps_in = pulse.sps / rs;
  const bool iandd = pulse.shape == RC_SHAPE_IANDD;
  const double half = iandd ? 0.5 : static_cast<double>(pulse.span);
  const double total = iandd ? 1.0 : 2.0 * static_cast<double>(pulse.span);
  const double inv_sps = 1.0 / sps_in;
  const double n_real = std::ceil((total + inv_sps) * sps_in);
  // The tap count must be a representable integer before it is converted.
  if (!(n_real >= 0.0 && n_real < 18446744073709551616.0)) return false;
  const std::uint64_t N = static_cast<std::uint64_t>(n_real);
  std::uint64_t ntaps, cells, bytes;
  if (!checked_add<std::uint64_t>(N, comp ? kRcCompTaps : 1, &ntaps)) return false;
  if (!checked_mul<std::uint64_t>(pulse.phases, ntaps, &cells)) return false;
  if (!checked_mul<std::uint64_t>(cells, sizeof(float), &bytes)) return false;
  // Refuse before the (possibly long) design when the resampler could not
  // describe its state in a blob.
  if (resamp_state_bytes_for(ntaps) > kBlobMaxBytes) return false;
  if (!bank->taps.allocate(cells)) return false;

  const std::size_t P = pulse.phases;
  const double inv_row = 1.0 / (static_cast<double>(P) * sps_in);
  // The normaliser is defined on row 0's prototype at t = half - k / sps_in:
  // a division, where the bank multiplies by 1/sps_in, so the two can differ
  // in the last bit and S (with the AGC reference) follows its own times.
  double S = 0.0;
  for (std::uint64_t k = 0; k <= N; ++k) {
    const double t = half - static_cast<double>(k) / sps_in;
    const double v = iandd ? (in_symbol(t) ? 1.0 : 0.0) : rrc(t, pulse.beta);
    S += iandd ? v : v * v;
  }
  for (std::size_t j = 0; j < P; ++j) {
    float *row = bank->taps.data() + j * ntaps;
    for (std::uint64_t k = 0; k <= N; ++k) {
      // Time in symbols of tap k of row j: row j lags by j/P input samples.
      const double t = half - static_cast<double>(j) * inv_row - static_cast<double>(k) * inv_sps;
      const double v = iandd ? (in_symbol(t) ? 1.0 : 0.0) : rrc(t, pulse.beta);
      if (!comp) {
        row[k] = static_cast<float>(v);
      } else {
        for (int m = 0; m < kRcCompTaps; ++m) row[k + m] += static_cast<float>(c[m] * v);
      }
    }
  }
  double ref_db = 0.0;
  if (S > 0.0) {
    const float scale = static_cast<float>(1.0 / S);
    float *p = bank->taps.data();
    for (std::uint64_t i = 0; i < cells; ++i) p[i] *= scale;
    ref_db = sps_in > 0.0 ? 10.0 * std::log10(S / sps_in) : 0.0;
  }
  bank->phases = P;
  bank->ntaps = ntaps;
  bank->sps_in = sps_in;
  bank->energy = S;
  bank->agc_ref_db = ref_db;
  return true;
}

}  // namespace qn
