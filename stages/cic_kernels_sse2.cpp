// SSE2 is the x86-64 baseline: no extra compile flags.
#include "stages/cic_kernels_sse.hpp"

namespace qn {

// Two samples per step: four floats quantised at once, then each sample's
// codes widened to u64 and integrated. Outputs fall on even phases (R is
// even), so a pair never straddles an output once the phase is even.
std::size_t cic_decimate_sse2(CicRegs &s, std::uint32_t R, std::uint32_t shift, const cf32 *in, std::size_t n_in,
                              cf32 *out, std::size_t out_cap, bool &clip) {
  CicSseCore c(s, R, shift, out, out_cap);
  std::size_t i = 0;
  // Single steps until the phase is even and below R, so pairs land on outputs.
  while (i < n_in && ((c.phase & 1u) || c.phase >= R)) c.single(in + i++);
  for (; i + 2 <= n_in; i += 2) c.pair_step(in + i);
  if (i < n_in) c.single(in + i);

  c.store(s);
  if (_mm_movemask_ps(c.bad)) clip = true;
  return c.m;
}

}  // namespace qn
