// The 19 half-band coefficients every rate-converter half-band stage uses
// (hbdecim_create(kHalfbandTaps, QN_HB_FIR)). Written as hex floats so each
// entry is exactly its float32 bit pattern; the 18 leading values are
// symmetric and sum to about 1.00056, the last is zero.
#pragma once

#include <cstddef>

namespace qn {

constexpr std::size_t kHalfbandTaps = 19;
constexpr unsigned kHalfbandDecimation = 2;

}  // namespace qn

inline constexpr float QN_HB_FIR[qn::kHalfbandTaps] = {
    0x1.9df078p-10f,   // 0x3acef83c
    -0x1.326e76p-8f,   // 0xbb99373b
    0x1.5633bcp-7f,    // 0x3c2b19de
    -0x1.4a8a82p-6f,   // 0xbca54541
    0x1.2543cap-5f,    // 0x3d12a1e5
    -0x1.f29e08p-5f,   // 0xbd794f04
    0x1.aa72d2p-4f,    // 0x3dd53969
    -0x1.948eb4p-3f,   // 0xbe4a475a
    0x1.436132p-1f,    // 0x3f21b099
    0x1.436132p-1f,    // 0x3f21b099
    -0x1.948eb4p-3f,   // 0xbe4a475a
    0x1.aa72d2p-4f,    // 0x3dd53969
    -0x1.f29e08p-5f,   // 0xbd794f04
    0x1.2543cap-5f,    // 0x3d12a1e5
    -0x1.4a8a82p-6f,   // 0xbca54541
    0x1.5633bcp-7f,    // 0x3c2b19de
    -0x1.326e76p-8f,   // 0xbb99373b
    0x1.9df078p-10f,   // 0x3acef83c
    0.0f,              // 0x00000000
};
