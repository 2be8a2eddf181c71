// The analyser fed raw IQ: each of its pieces of the input converted into
// the analyser's own buffer (it stays in L1) and run at once, so a
// recording's codes reach the chain without a converted copy of the whole
// block.
#include <cmath>
#include <cstdint>

#include "analyser/analyser.hpp"
#include "analyser/iq_convert.hpp"

extern "C" {

QN_API size_t analyser_execute_iq(analyser_t *a, const void *in, size_t n_in, int format, float centre, float mult,
                                  float *out, uint8_t *flags, size_t max_frames, analyser_power_sum_t *sum) {
  const std::size_t bytes = qn::iq_bytes(format);
  if (!a || !bytes || (!in && n_in) || (!out && max_frames) || (sum && !sum->sum)) return 0;
  if (reinterpret_cast<std::uintptr_t>(in) % qn::iq_align(format)) return 0;
  if (format == IQ_CF32 && mult == 1.0f && centre == 0.0f && !std::signbit(centre)) {
    // Nothing to convert: v - (+0) and v * 1 are v for every value but a NaN, which the
    // analyser replaces by 0 either way.
    const std::size_t room = max_frames;
    return qn::analyser_run(*a, static_cast<const cf32 *>(in), n_in, room ? out : nullptr, nullptr,
                            room ? flags : nullptr, room, sum);
  }
  const qn::IqConvertKernel convert = qn::iq_convert_kernel(qn::iq_convert_choose(qn::simd_level()), format);
  const unsigned char *src = static_cast<const unsigned char *>(in);
  cf32 *tile = a->iq_tile.data();
  std::size_t written = 0;
  while (n_in) {
    // One of the analyser's own pieces at a time: the chain's per-piece work stays as in
    // analyser_execute (tiles cut elsewhere would split pieces in two).
    const std::size_t len = qn::analyser_next_piece(*a, n_in);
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
