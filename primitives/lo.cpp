// Numerically controlled oscillator: 32-bit phase, 65536-entry sine table.
#include <atomic>
#include <cmath>

#include "core/alloc.hpp"
#include "core/state_blob.hpp"
#include "primitives/lo.hpp"

extern "C" {
QN_API float lo_sin_lut[65536];
}

namespace qn {
alignas(64) cf32 lo_pair_lut[kLoPairSlots];
}

template <>
struct qn::BlobLayout<lo_t> {
  static constexpr BlobKind kind{{'L', 'O', '_', '_'}, 1};
  template <class Self, class Archive>
  static void visit(Self &lo, Archive &ar) {
    // Only the phase is archived; the frequency stays whatever the receiving handle was set to.
    ar.field(lo.phase);
  }
};
QN_BLOB_CHECK(lo_t)

namespace qn {
namespace {
std::atomic<int> g_lut_ready{0};  // lut_ready

// The order matters: the pairs are copied from the finished sine table, and the flag is stored
// last with release order, so a thread that reads 1 with acquire also sees both tables filled.
void fill_table() noexcept {
  const float step = 9.58738019e-05f;  // float nearest 2*pi/65536 (0x38C90FDB)
  lo_sin_lut[0] = 0.0f;
  for (int i = 1; i < 65536; ++i) lo_sin_lut[i] = std::sin(static_cast<float>(i) * step);
  for (std::uint32_t k = 0; k < 65536; ++k)
    lo_pair_lut[lo_pair_slot(k)] = cf32{lo_sin_lut[(k + 16384u) & 0xFFFFu], lo_sin_lut[k]};
  g_lut_ready.store(1, std::memory_order_release);
}
}  // namespace

void lo_ensure_table() noexcept {
  if (g_lut_ready.load(std::memory_order_acquire)) return;
  // A function-local static is initialised exactly once, and other threads
  // wait for it to finish.
  static const bool filled = (fill_table(), true);
  (void)filled;
}

// Negative frequencies become the equivalent forward step: -0.25 gives a fraction of 0.75 and a
// step of 0xC0000000, which modulo 2^32 is a quarter turn back.
std::uint32_t lo_freq_to_step(double x) noexcept {
  const double r = x - std::floor(x);
  const double v = r * 4294967296.0;
  // For a tiny negative x such as -1e-20, x - floor(x) rounds to 1.0, and 2^32 would not fit the
  // cast.
  if (v > 0.0) return r >= 1.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
  return 0;  // also NaN, from infinities and NaN input
}

}  // namespace qn

extern "C" {

QN_API void lo_init(lo_t *lo, double norm_freq) {
  // The stepping functions read the table without checking it, so it must be filled before an
  // oscillator is used.
  qn::lo_ensure_table();
  if (!lo) return;
  lo->phase = 0;
  lo->phase_inc = qn::lo_freq_to_step(norm_freq);
  lo->norm_freq = norm_freq;
}

QN_API lo_t *lo_create(double norm_freq) {
  auto lo = qn::make_record<lo_t>();
  if (!lo) return nullptr;
  lo_init(lo.get(), norm_freq);
  return lo.release();
}

QN_API void lo_destroy(lo_t *lo) { qn::destroy_record(lo); }

QN_API void lo_reset(lo_t *lo) {
  if (lo) lo->phase = 0;
}

QN_API double lo_get_norm_freq(const lo_t *lo) { return lo ? lo->norm_freq : 0.0; }

QN_API void lo_set_norm_freq(lo_t *lo, double norm_freq) {
  if (!lo) return;
  // The phase is left alone, so the waveform changes frequency without a jump.
  lo->phase_inc = qn::lo_freq_to_step(norm_freq);
  lo->norm_freq = norm_freq;
}

QN_API uint32_t lo_get_phase(const lo_t *lo) { return lo ? lo->phase : 0; }

QN_API void lo_set_phase(lo_t *lo, uint32_t phase) {
  if (lo) lo->phase = phase;
}

QN_API uint32_t lo_get_phase_inc(const lo_t *lo) { return lo ? lo->phase_inc : 0; }

QN_API size_t lo_steps(lo_t *lo, size_t n, cf32 *out, size_t out_cap) {
  const size_t m = n < out_cap ? n : out_cap;
  if (!lo || m == 0 || !out) return 0;
  const uint32_t inc = lo->phase_inc;
  uint32_t p = lo->phase;
  // Unsigned wrap-around is the modulo of one turn: a step of 0x40000000 from phase 0 visits
  // entries 0, 16384, 32768 and 49152, then 0 again.
  for (size_t k = 0; k < m; ++k, p += inc) out[k] = qn::lo_sample(p);
  // Advanced by the m samples written, not the n requested, so the next call continues where a
  // short output stopped.
  lo->phase = p;
  return m;
}

QN_API size_t lo_steps_ctrl(lo_t *lo, const double *ctrl, size_t n, cf32 *out, size_t out_cap) {
  const size_t m = n < out_cap ? n : out_cap;
  if (!lo || m == 0 || !ctrl || !out) return 0;
  const uint32_t inc = lo->phase_inc;
  uint32_t p = lo->phase;
  for (size_t k = 0; k < m; ++k) {
    out[k] = qn::lo_sample(p);
    // ctrl[k] is a frequency offset added after sample k is written, so it first shows in sample k
    // + 1, and the last one in the next call.
    p += inc + qn::lo_freq_to_step(ctrl[k]);
  }
  lo->phase = p;
  return m;
}

QN_API size_t lo_steps_max_out(void) { return 65536; }

QN_API size_t lo_steps_ctrl_max_out(void) { return 65536; }

QN_API size_t lo_state_bytes(const lo_t *lo) { return qn::handle_state_bytes(lo); }

QN_API void lo_get_state(const lo_t *lo, void *blob) { qn::handle_get_state(lo, blob); }

QN_API int lo_set_state(lo_t *lo, const void *blob) { return qn::handle_set_state(lo, blob); }

}  // extern "C"
