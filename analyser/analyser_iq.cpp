// The analyser fed raw IQ: each piece of the input converted into the
// analyser's own buffer (it stays in L1) and run at once, so a recording's
// codes reach the chain without a converted copy of the whole block.
#include <cstdint>

#include "analyser/analyser.hpp"
#include "analyser/iq_convert.hpp"

extern "C" {

QN_API size_t analyser_execute_iq(analyser_t *a, const void *in, size_t n_in, int format, float centre, float mult,
                                  float *out, uint8_t *flags, size_t max_frames, analyser_power_sum_t *sum) {
  const std::size_t bytes = qn::iq_bytes(format);
  if (!a || !bytes || (!in && n_in) || (!out && max_frames) || (sum && !sum->sum)) return 0;
  if (reinterpret_cast<std::uintptr_t>(in) % qn::iq_align(format)) return 0;
  const qn::IqConvertKernel convert = qn::iq_convert_kernel(qn::iq_convert_choose(qn::simd_level()), format);
  const unsigned char *src = static_cast<const unsigned char *>(in);
  cf32 *tile = a->iq_tile.data();
  std::size_t written = 0;
  while (n_in) {
    const std::size_t len = n_in < qn::kAnalyserChunk ? n_in : qn::kAnalyserChunk;
    convert(src, len, centre, mult, tile);
    const bool room = written < max_frames;
    written += qn::analyser_run(*a, tile, len, room ? out + written * a->points : nullptr,
                                nullptr, room && flags ? flags + written : nullptr, max_frames - written, sum);
    src += len * bytes;
    n_in -= len;
  }
  return written;
}

}  // extern "C"
