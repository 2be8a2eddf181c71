// Oscillator rules shared with the down-converter, which steps its own
// oscillator inline in its control variants.
#pragma once

#include <cstdint>

#include "quenra/quenra.h"

namespace qn {

// Normalised frequency (any value) to a phase step: taken modulo 1, with NaN
// and infinities giving 0 and a fraction that rounds up to 1.0 giving
// 0xFFFFFFFF.
std::uint32_t lo_freq_to_step(double norm_freq) noexcept;

// A private copy of lo_sin_lut as (cos, sin) pairs, one 8-byte entry per
// table index, with a 64-byte gap after every 4 KiB of entries. With the
// shared table, steps of 2^k entries (k >= 9) put every lookup in one or two
// L1 sets and the cosine 64 KiB away in the same sets; the pairs need one
// load per sample and the gaps spread a strided walk over all sets. The
// values are copies, so every output keeps its bits.
constexpr std::uint32_t kLoPairsPerPage = 512;  // 4 KiB of pairs
constexpr std::uint32_t kLoPairGap = 8;         // 64 bytes
constexpr std::uint32_t kLoPairSlots = 65536 + (65536 / kLoPairsPerPage) * kLoPairGap;
extern cf32 lo_pair_lut[kLoPairSlots];

// Slot in lo_pair_lut of table index k.
constexpr std::uint32_t lo_pair_slot(std::uint32_t k) noexcept { return k + (k / kLoPairsPerPage) * kLoPairGap; }

// One oscillator output at phase p: (cos, sin) from the top 16 bits, that
// is (lo_sin_lut[(k + 16384) mod 65536], lo_sin_lut[k]) for k = p >> 16.
inline cf32 lo_sample(std::uint32_t p) noexcept { return lo_pair_lut[lo_pair_slot(p >> 16)]; }

// Fills lo_sin_lut and lo_pair_lut once per process; safe under concurrent first use.
void lo_ensure_table() noexcept;

}  // namespace qn
