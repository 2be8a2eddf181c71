// The PSD estimator's segment power through PFFFT's own forward complex
// transform replayed with AVX-512: window, PFFFT's passes and its final
// radix-4 step, |X|^2 in DC-centred order. Every value is computed by the
// same float operations in the same order as PFFFT's SSE code (its radix-2
// and radix-4 passes, its twiddles built the same way), two of PFFFT's
// 4-float vectors per 256-bit half, so the power is PFFFT's bit for bit;
// only the data movement differs (no interleave passes, no reorder).
// Lengths: powers of two from 64, on CPUs with AVX-512; others keep PFFFT.
//
// NaN: where two NaNs meet in a sum or product, the one passed on depends
// on the operand order the compiler chose for each commutative operation,
// in PFFFT's build as in this one. Without a NaN in the input every NaN is
// the one that invalid operations (inf - inf, 0 * inf) make, all of the same
// bits, so the results agree whatever the order; a segment holding a NaN is
// left to PFFFT itself.
#pragma once

#include <cstddef>

#include "core/buffer.hpp"
#include "quenra/quenra.h"

namespace qn {

struct PsdPffft {
  std::size_t nfft = 0;
  struct Pass {
    int radix = 0;          // 2 or 4
    std::size_t l1 = 0;     // PFFFT's l1
    std::size_t ido = 0;    // PFFFT's ido as passed to its pass (2 floats-vectors per complex)
    std::size_t tw = 0;     // offset of this pass's expanded twiddles in `twiddles`
  };
  Pass passes[32];
  int num_passes = 0;
  Buffer<float> twiddles;  // per pass and pair of PFFFT vectors: (wr, wi) per factor, 16 lanes each
  Buffer<float> e4;        // the final step's twiddles, four blocks per 16 lanes
  Buffer<float> split;     // the windowed segment in PFFFT's split order; zeros past the segment
};

// Above this length the transform is bound by memory, not by its
// arithmetic, and the tables would only add to the estimator's size.
constexpr std::size_t kPsdPffftMaxNfft = std::size_t{1} << 20;

// Builds the tables for nfft, seg_len <= nfft; false (nothing usable) for
// another length, a CPU without AVX-512 or no memory.
bool psd_pffft_make(PsdPffft &t, std::size_t nfft, std::size_t seg_len) noexcept;

// p[(k + nfft/2) mod nfft] = |X[k]|^2 of the forward transform of the
// segment x (seg_len samples) times w, zero-padded to nfft: the values
// window, pffft_transform and psd_power_pffft give; true. work_a and
// work_b (2 nfft floats each) are the passes' buffers. False, with p and
// the work buffers untouched, when the segment holds a NaN.
bool psd_pffft_power_avx512(PsdPffft &t, const cf32 *x, const float *w, std::size_t seg_len, float *work_a,
                            float *work_b, float *p) noexcept;

}  // namespace qn
