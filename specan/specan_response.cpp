// The analyser's decimation chain as a magnitude response over the display
// bins, so that a host can correct a frame's levels for the chain's droop
// (a single CIC stage loses about 9 dB at the display edges). The core is
// only read: the response comes from the converter its down-converter was
// built with, rebuilt here from the same rate (the plan depends on the rate
// alone), and from each stage's own coefficients.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/alloc.hpp"
#include "quenra/quenra.h"
#include "rate_converter/rate_converter.hpp"
#include "specan/specan.hpp"
#include "stages/halfband_table.hpp"
#include "stages/resamp.hpp"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr unsigned kCicOrder = 4;       // integrator/comb pairs of every CIC stage
constexpr unsigned kCompTaps = 7;       // the converter's droop compensator length
constexpr double kFloorGain = 1e-10;    // -200 dB, the library's lowest level

// f and rate in Hz at the stage input; every gain below is |H| at f.
double cic_gain(double f, double rate_in, unsigned factor) noexcept {
  const double x = kPi * f / rate_in;
  const double den = factor * std::sin(x);
  const double h = std::fabs(den) < 1e-300 ? 1.0 : std::sin(x * factor) / den;
  return std::pow(std::fabs(h), kCicOrder);
}

double comp_gain(double f, double rate_out, unsigned factor) noexcept {
  double taps[kCompTaps];
  ciccompmf(taps, kCicOrder, factor, kCompTaps);
  const double w = 2.0 * kPi * f / rate_out;  // the compensator runs after the CIC
  double h = 0.0;
  for (unsigned k = 0; k < kCompTaps; ++k) {
    const double centred = static_cast<double>(k) - (kCompTaps - 1) / 2.0;
    h += static_cast<double>(static_cast<float>(taps[k])) * std::cos(w * centred);
  }
  return std::fabs(h);
}

// Odd length n: the centre tap 0.5 and 0.5 * v[i] at offsets +-(n - 2 - 2i).
double halfband_gain(double f, double rate_in) noexcept {
  const double w = 2.0 * kPi * f / rate_in;
  const std::size_t half = qn::kHalfbandTaps / 2;
  double h = 0.5;
  for (std::size_t i = 0; i < half; ++i) {
    const double offset = static_cast<double>(qn::kHalfbandTaps - 2 - 2 * i);
    h += static_cast<double>(QN_HB_FIR[i]) * std::cos(w * offset);
  }
  return std::fabs(h);
}

// The bank's rows interleave one prototype, h[t * P + p] = bank[p * T + t],
// sampled at P points per base sample; cycles is the frequency in cycles per
// base sample. Its gain is |sum h[j] e^(-2 pi i cycles j / P)| / P: each row
// is summed against the tap twiddles e^(-2 pi i cycles t), then turned by the
// row's fractional delay p / P (a rotation stepped from row to row).
double prototype_gain(const float *bank, std::size_t phases, std::size_t taps, double cycles) noexcept {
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
  return std::hypot(re, im) / static_cast<double>(phases);
}

// With a phase step of 0 every output uses row 0: a fixed FIR at the input rate.
double row0_gain(const float *bank, std::size_t taps, double cycles) noexcept {
  double re = 0.0, im = 0.0;
  for (std::size_t t = 0; t < taps; ++t) {
    const double a = -2.0 * kPi * cycles * static_cast<double>(t);
    re += bank[t] * std::cos(a);
    im += bank[t] * std::sin(a);
  }
  return std::hypot(re, im);
}

double resampler_gain(const resamp_t *r, double f, double rate_in) noexcept {
  const float *bank = qn::resamp_bank(r);
  const std::size_t phases = resamp_get_num_phases(r), taps = resamp_get_num_taps(r);
  const double rate = resamp_get_rate(r);
  if (qn::resamp_phase_step(r) == 0) return row0_gain(bank, taps, f / rate_in);
  // Interpolating, the prototype spans input samples; decimating (the
  // transposed form), output samples.
  const double base = rate >= 1.0 ? rate_in : rate_in * rate;
  return prototype_gain(bank, phases, taps, f / base);
}

double chain_gain(const RateConverter &rc, double fs, double f) noexcept {
  double gain = 1.0;
  double rate_in = fs;
  for (int i = 0; i < rc.num_stages; ++i) {
    const qn::RcStage &st = rc.stages[i];
    switch (st.kind) {
      case RC_STAGE_HALFBAND:
        gain *= halfband_gain(f, rate_in);
        rate_in /= qn::kHalfbandDecimation;
        break;
      case RC_STAGE_CIC: {
        const unsigned factor = static_cast<unsigned>(st.cic->factor);
        gain *= cic_gain(f, rate_in, factor);
        rate_in /= factor;
        if (st.cic->comp) gain *= comp_gain(f, rate_in, factor);
        break;
      }
      case RC_STAGE_RESAMPLER:
        gain *= resampler_gain(st.rs.get(), f, rate_in);
        rate_in *= resamp_get_rate(st.rs.get());
        break;
      default:
        break;
    }
  }
  return gain;
}

}  // namespace

extern "C" {

QN_API size_t specan_response_db(const specan_t *s, float *out, size_t out_cap) {
  if (s == nullptr || out == nullptr || out_cap == 0) return 0;
  qn::Handle<RateConverter, RateConverter_destroy> rc(RateConverter_create(0, s->fs_out / s->fs));
  if (!rc) return 0;
  const std::size_t count = std::min(out_cap, s->display_size);
  const double bin_hz = s->fs_out / static_cast<double>(s->nfft);
  const double half = static_cast<double>((s->display_size - 1) / 2);
  for (std::size_t i = 0; i < count; ++i) {
    const double f = (static_cast<double>(i) - half) * bin_hz;
    const double gain = std::max(chain_gain(*rc, s->fs, f), kFloorGain);
    out[i] = static_cast<float>(20.0 * std::log10(gain));
  }
  return count;
}

}  // extern "C"
