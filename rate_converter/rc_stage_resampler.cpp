// Resampler stage: the polyphase resampler for the ratio the integer stages
// leave, with the standard bank or the matched pulse bank.
#include <cmath>
#include <cstdio>

#include "rate_converter/rc_plan.hpp"
#include "rate_converter/rc_stage.hpp"
#include "stages/resamp.hpp"

namespace qn {
namespace {

constexpr double kPi = 3.141592653589793;

resamp_t *rs(void *self) { return static_cast<resamp_t *>(self); }
const resamp_t *rs(const void *self) { return static_cast<const resamp_t *>(self); }

void *create(const RcStageSpec &params) { return resamp_create(params.rate); }

void destroy(void *self) { resamp_destroy(rs(self)); }

std::size_t execute(void *self, const cf32 *in, std::size_t n, cf32 *out, std::size_t cap) {
  return resamp_execute(rs(self), in, n, out, cap);
}

std::size_t push(void *self, cf32 x, cf32 *out, std::size_t cap) { return resamp_execute(rs(self), &x, 1, out, cap); }

void reset(void *self) { resamp_reset(rs(self)); }

double dc_gain(const void *self) { return resamp_dc_gain(rs(self)); }

template <class Archive>
void blob(void *self, Archive &ar) {
  ar.child(rs(self), resamp_state_bytes, resamp_get_state, resamp_set_state);
}

int label(const void *self, int shape, char *buf, std::size_t size) {
  const char *fmt = "Resampler(%g)";
  if (shape == RC_SHAPE_RRC) fmt = "Resampler(%g,rrc)";
  if (shape == RC_SHAPE_IANDD) fmt = "Resampler(%g,iandd)";
  return std::snprintf(buf, size, fmt, resamp_get_rate(rs(self)));
}

bool clipped(const void *) { return false; }

double rate_out(const void *self, double rate_in) { return rate_in * resamp_get_rate(rs(self)); }

// |re + i im| of a response sum (far from overflow): the C library's hypot
// rounds differently on x86-64 and aarch64, this the same on both.
double magnitude(double re, double im) { return std::sqrt(re * re + im * im); }

// The bank's rows interleave one prototype, h[t * P + p] = bank[p * T + t],
// sampled at P points per base sample; cycles is the frequency in cycles per
// base sample. Its gain is |sum h[j] e^(-2 pi i cycles j / P)| / P: each row
// is summed against the tap twiddles e^(-2 pi i cycles t), then turned by the
// row's fractional delay p / P (a rotation stepped from row to row).
double prototype_gain(const float *bank, std::size_t phases, std::size_t taps, double cycles) {
  constexpr std::size_t kMaxTaps = 64;  // the standard bank has 19
  double tw_re[kMaxTaps], tw_im[kMaxTaps];
  const bool tabled = taps <= kMaxTaps;
  for (std::size_t t = 0; tabled && t < taps; ++t) {
    const double a = -2.0 * kPi * cycles * static_cast<double>(t);
    tw_re[t] = std::cos(a);
    tw_im[t] = std::sin(a);
  }
  const double step = -2.0 * kPi * cycles / static_cast<double>(phases);
  const double step_re = std::cos(step), step_im = std::sin(step);
  double rot_re = 1.0, rot_im = 0.0;
  double re = 0.0, im = 0.0;
  for (std::size_t p = 0; p < phases; ++p) {
    const float *row = bank + p * taps;
    double row_re = 0.0, row_im = 0.0;
    for (std::size_t t = 0; t < taps; ++t) {
      double c, s;
      if (tabled) {
        c = tw_re[t];
        s = tw_im[t];
      } else {
        const double a = -2.0 * kPi * cycles * static_cast<double>(t);
        c = std::cos(a);
        s = std::sin(a);
      }
      row_re += row[t] * c;
      row_im += row[t] * s;
    }
    re += row_re * rot_re - row_im * rot_im;
    im += row_re * rot_im + row_im * rot_re;
    const double next_re = rot_re * step_re - rot_im * step_im;
    rot_im = rot_re * step_im + rot_im * step_re;
    rot_re = next_re;
  }
  return magnitude(re, im) / static_cast<double>(phases);
}

// With a phase step of 0 every output uses row 0: a fixed FIR at the input rate.
double row0_gain(const float *bank, std::size_t taps, double cycles) {
  double re = 0.0, im = 0.0;
  for (std::size_t t = 0; t < taps; ++t) {
    const double a = -2.0 * kPi * cycles * static_cast<double>(t);
    re += bank[t] * std::cos(a);
    im += bank[t] * std::sin(a);
  }
  return magnitude(re, im);
}

double response(const void *self, double f, double rate_in) {
  const resamp_t *r = rs(self);
  const float *bank = resamp_bank(r);
  const std::size_t phases = resamp_get_num_phases(r), taps = resamp_get_num_taps(r);
  const double rate = resamp_get_rate(r);
  if (resamp_phase_step(r) == 0) return row0_gain(bank, taps, f / rate_in);
  // Interpolating, the prototype spans input samples; decimating (the
  // transposed form), output samples.
  const double base = rate >= 1.0 ? rate_in : rate_in * rate;
  return prototype_gain(bank, phases, taps, f / base);
}

}  // namespace

extern const RcStageOps kRcResamplerStage = {
    RC_STAGE_RESAMPLER, create,       destroy,      execute, push,    reset,    dc_gain, blob<Sizer>,
    blob<Writer>,       blob<Reader>, label,        clipped, rate_out, response,
};

resamp_t *rc_stage_resampler(const RcStage &s) noexcept {
  return s.kind() == RC_STAGE_RESAMPLER ? static_cast<resamp_t *>(s.self()) : nullptr;
}

}  // namespace qn
