// Fourth-order CIC decimator in exact 64-bit integer arithmetic on 16-bit
// offset-binary input codes.
#include <cmath>
#include <cstdint>

#include "core/alloc.hpp"
#include "core/checked.hpp"
#include "core/state_blob.hpp"
#include "stages/cic.hpp"
#include "stages/cic_kernels.hpp"

struct cic_t {
  qn::CicRegs regs;                 // integrators, combs and input phase
  std::uint32_t R = 0;              // decimation factor
  std::uint32_t shift = 0;          // 4 log2 R: divides the gain R^4 away
  std::uint8_t clipped = 0;         // sticky out-of-range flag
  qn::CicKernel kernel = nullptr;   // chosen once, at create
};

template <>
struct qn::BlobLayout<cic_t> {
  static constexpr BlobKind kind{{'C', 'I', 'C', '_'}, 2};
  template <class Self, class Archive>
  static void visit(Self &c, Archive &ar) {
    // The order of these calls fixes the blob layout. R, shift and kernel stay out, so the phase
    // in a loaded blob may lie at or past the handle's own R.
    ar.array(c.regs.integ_i, qn::kCicOrder);
    ar.array(c.regs.integ_q, qn::kCicOrder);
    ar.array(c.regs.comb_i, qn::kCicOrder);
    ar.array(c.regs.comb_q, qn::kCicOrder);
    ar.field(c.regs.phase);
    ar.field(c.clipped);
  }
};
QN_BLOB_CHECK(cic_t)

namespace {

// A power of two turns division by R^4 into an exact shift. At R = 2048 the gain is 2^44, so a
// 16-bit code grows to at most 60 bits and fits the 64-bit registers.
bool valid_factor(unsigned R) {
  return R >= qn::kCicMinFactor && R <= qn::kCicMaxFactor && qn::is_power_of_two(R);
}

void set_factor(cic_t &c, unsigned R) {
  c.R = R;
  std::uint32_t log2 = 0;
  while ((1u << log2) < R) ++log2;
  c.shift = qn::kCicOrder * log2;
}

}  // namespace

namespace qn {

unsigned cic_factor(const cic_t *c) noexcept { return c->R; }

bool cic_clipped(const cic_t *c) noexcept { return c->clipped != 0; }

CicSnapshot cic_snapshot(const cic_t *c) noexcept { return CicSnapshot{c->regs, c->clipped}; }

// The snapshot holds no factor, so it suits only a decimator still on the R it was taken with.
void cic_restore(cic_t *c, const CicSnapshot &s) noexcept {
  c->regs = s.regs;
  c->clipped = s.clipped;
}

}  // namespace qn

extern "C" {

QN_API cic_t *cic_create(unsigned R) {
  if (!valid_factor(R)) return nullptr;
  auto c = qn::make_record<cic_t>();
  if (!c) return nullptr;
  set_factor(*c, R);
  c->kernel = qn::cic_kernel(qn::simd_level());
  return c.release();
}

QN_API void cic_destroy(cic_t *c) { qn::destroy_record(c); }

// Zeroed registers stand for a history of code 0, which is -2.0, not silence: with R = 2, zero
// input after a reset first gives 5 * 32768 / 16 - 32768 = -22528, read out as -1.375.
QN_API void cic_reset(cic_t *c) {
  if (!c) return;
  c->regs = qn::CicRegs{};
  c->clipped = 0;
}

// A refused factor leaves the running state untouched. An accepted one clears it, since sums and
// phase built under the old R do not suit the new.
QN_API void cic_reconfigure(cic_t *c, unsigned R) {
  if (!c || !valid_factor(R)) return;
  set_factor(*c, R);
  cic_reset(c);
}

QN_API double cic_dc_gain(const cic_t *c) {
  if (!c) return 0.0;
  const double r2 = static_cast<double>(c->R) * static_cast<double>(c->R);
  return (r2 * r2) / std::ldexp(1.0, static_cast<int>(c->shift));
}

QN_API std::size_t cic_decimate_max_out(void) { return 0; }

QN_API std::size_t cic_decimate(cic_t *c, const cf32 *in, std::size_t n_in, cf32 *out, std::size_t out_cap) {
  // A null out is accepted when out_cap is 0: the input still advances the filter state, but
  // nothing is written.
  if (!c || !in || n_in == 0 || (!out && out_cap)) return 0;
  bool clip = false;
  const std::size_t m = c->kernel(c->regs, c->R, c->shift, in, n_in, out, out_cap, clip);
  if (clip) c->clipped = 1;
  return m;
}

QN_API std::size_t cic_state_bytes(const cic_t *c) { return qn::handle_state_bytes(c); }

QN_API void cic_get_state(const cic_t *c, void *blob) { qn::handle_get_state(c, blob); }

QN_API int cic_set_state(cic_t *c, const void *blob) { return qn::handle_set_state(c, blob); }

}  // extern "C"
