// Fourth-order CIC decimator in exact 64-bit integer arithmetic on 16-bit
// offset-binary input codes.
#include <cmath>

#include "core/alloc.hpp"
#include "core/checked.hpp"
#include "core/state_blob.hpp"
#include "stages/cic.hpp"

struct cic_t {
  std::uint64_t integ_i[qn::kCicOrder] = {};  // in-phase integrators, mod 2^64
  std::uint64_t integ_q[qn::kCicOrder] = {};  // quadrature integrators
  std::uint64_t comb_i[qn::kCicOrder] = {};   // in-phase comb delays (previous comb inputs)
  std::uint64_t comb_q[qn::kCicOrder] = {};   // quadrature comb delays
  std::uint32_t R = 0;                        // decimation factor
  std::uint32_t phase = 0;                    // inputs since the last output
  std::uint32_t shift = 0;                    // 4 log2 R: divides the gain R^4 away
  std::uint8_t clipped = 0;                   // sticky out-of-range flag
};

template <>
struct qn::BlobLayout<cic_t> {
  static constexpr BlobKind kind{{'C', 'I', 'C', '_'}, 2};
  template <class Self, class Archive>
  static void visit(Self &c, Archive &ar) {
    ar.array(c.integ_i, qn::kCicOrder);
    ar.array(c.integ_q, qn::kCicOrder);
    ar.array(c.comb_i, qn::kCicOrder);
    ar.array(c.comb_q, qn::kCicOrder);
    ar.field(c.phase);
    ar.field(c.clipped);
  }
};

namespace {

constexpr float kTopInRange = 1.99993896484375f;  // 32767 / 16384
constexpr float kOutputStep = 6.103515625e-05f;   // 2^-14

bool valid_factor(unsigned R) {
  return R >= qn::kCicMinFactor && R <= qn::kCicMaxFactor && qn::is_power_of_two(R);
}

void set_factor(cic_t &c, unsigned R) {
  c.R = R;
  std::uint32_t log2 = 0;
  while ((1u << log2) < R) ++log2;
  c.shift = qn::kCicOrder * log2;
}

// Offset-binary 16-bit code of one component; NaN takes the zero code.
std::uint64_t quantise(float v, bool &clip) {
  if (v > kTopInRange) {
    clip = true;
    return 65535;
  }
  if (v < -2.0f) {
    clip = true;
    return 0;
  }
  if (v != v) {
    clip = true;
    return 32768;
  }
  const auto code = static_cast<std::int16_t>(static_cast<std::int32_t>(v * 16384.0f));
  return static_cast<std::uint64_t>(static_cast<std::int32_t>(code) + 32768);
}

void integrate(std::uint64_t *I, std::uint64_t q) {
  I[0] += q;
  I[1] += I[0];
  I[2] += I[1];
  I[3] += I[2];
}

std::uint64_t comb(std::uint64_t *D, std::uint64_t x) {
  for (unsigned k = 0; k < qn::kCicOrder; ++k) {
    const std::uint64_t y = x - D[k];
    D[k] = x;
    x = y;
  }
  return x;
}

float scale(const cic_t &c, std::uint64_t c4) {
  const auto code = static_cast<std::int32_t>((c4 >> c.shift) & 0xFFFF) - 32768;
  return static_cast<float>(code) * kOutputStep;
}

}  // namespace

namespace qn {

unsigned cic_factor(const cic_t *c) noexcept { return c->R; }

bool cic_clipped(const cic_t *c) noexcept { return c->clipped != 0; }

}  // namespace qn

extern "C" {

QN_API cic_t *cic_create(unsigned R) {
  if (!valid_factor(R)) return nullptr;
  auto c = qn::make_record<cic_t>();
  if (!c) return nullptr;
  set_factor(*c, R);
  return c.release();
}

QN_API void cic_destroy(cic_t *c) { qn::destroy_record(c); }

QN_API void cic_reset(cic_t *c) {
  const std::uint32_t R = c->R, shift = c->shift;
  *c = cic_t{};
  c->R = R;
  c->shift = shift;
}

QN_API void cic_reconfigure(cic_t *c, unsigned R) {
  if (!valid_factor(R)) return;
  set_factor(*c, R);
  cic_reset(c);
}

QN_API double cic_dc_gain(const cic_t *c) {
  const double r2 = static_cast<double>(c->R) * static_cast<double>(c->R);
  return (r2 * r2) / std::ldexp(1.0, static_cast<int>(c->shift));
}

QN_API std::size_t cic_decimate_max_out(void) { return 0; }

QN_API std::size_t cic_decimate(cic_t *c, const cf32 *in, std::size_t n_in, cf32 *out, std::size_t out_cap) {
  if (!c || !in || n_in == 0) return 0;
  if (!out) out_cap = 0;
  bool clip = false;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    integrate(c->integ_i, quantise(in[i].re, clip));
    integrate(c->integ_q, quantise(in[i].im, clip));
    if (++c->phase < c->R) continue;
    c->phase = 0;
    const std::uint64_t yi = comb(c->comb_i, c->integ_i[qn::kCicOrder - 1]);
    const std::uint64_t yq = comb(c->comb_q, c->integ_q[qn::kCicOrder - 1]);
    if (m < out_cap) out[m++] = cf32{scale(*c, yi), scale(*c, yq)};  // past out_cap: dropped, combs advanced
  }
  if (clip) c->clipped = 1;
  return m;
}

QN_API std::size_t cic_state_bytes(const cic_t *c) { return qn::blob_state_bytes(*c); }

QN_API void cic_get_state(const cic_t *c, void *blob) { qn::blob_get_state(*c, blob); }

QN_API int cic_set_state(cic_t *c, const void *blob) { return qn::blob_set_state(*c, blob); }

}  // extern "C"
