#include "rate_converter/rc_plan.hpp"

#include <cmath>

#include "quenra/quenra.h"

namespace qn {
namespace {

// log2 through the natural logarithm, as the planner's thresholds assume.
constexpr double kLog2E = 1.4426950408889634;
double plan_log2(double x) { return std::log(x) * kLog2E; }

void append(RcPlan &p, RcStageSpec s) { p.specs[p.count++] = s; }

RcStageSpec resampler(double rate) {
  RcStageSpec s;
  s.kind = RC_STAGE_RESAMPLER;
  s.rate = rate;
  return s;
}

RcStageSpec cic(int factor, int comp) {
  RcStageSpec s;
  s.kind = RC_STAGE_CIC;
  s.factor = factor;
  s.comp = comp;
  return s;
}

RcStageSpec halfband() {
  RcStageSpec s;
  s.kind = RC_STAGE_HALFBAND;
  return s;
}

}  // namespace

RcPlan rc_plan(double r, bool matched, int use_comp) noexcept {
  RcPlan p;
  const int cic_comp = matched ? 0 : (use_comp != 0);
  if (r >= 1.0 || 1.0 / r < 2.0) {
    append(p, resampler(r));
    return p;
  }
  const double d = 1.0 / r;
  const double L = plan_log2(d);
  const double n = std::round(L);  // halves away from zero
  if (std::fabs(L - n) < 1e-9) {
    // d counts as a power of two.
    double m;
    if (n == 1.0) {
      append(p, halfband());
      m = 2.0;
    } else if (n == 2.0) {
      append(p, halfband());
      append(p, halfband());
      m = 4.0;
    } else if (n <= 11.0) {
      const int factor = 1 << static_cast<int>(n);
      append(p, cic(factor, cic_comp));
      m = factor;
    } else {
      append(p, cic(2048, cic_comp));
      m = 2048.0;
    }
    // Plain: exact comparison on purpose; any difference, however small,
    // keeps a resampler so the ratio is met.
    if (matched || d != m) append(p, resampler(m * r));
    return p;
  }
  if (d >= 8.0) {
    const double k = std::floor(L);
    double lo, hi;
    if (k >= 11.0) {
      lo = hi = 2048.0;
    } else {
      lo = std::ldexp(1.0, static_cast<int>(k));
      hi = std::ldexp(1.0, static_cast<int>(k) + 1);
    }
    const double a = lo * r, b = hi * r;
    const double factor = std::fabs(plan_log2(a)) <= std::fabs(plan_log2(b)) ? lo : hi;
    const double leftover = factor * r;
    append(p, cic(static_cast<int>(factor), cic_comp));
    if (matched || std::fabs(leftover - 1.0) > 1e-6) append(p, resampler(leftover));
    return p;
  }
  append(p, resampler(r));
  return p;
}

}  // namespace qn
