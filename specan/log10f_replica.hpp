// The constants of x86-64 glibc 2.36's log10f and of the logf it calls, for
// its replicas (specan_db.cpp, specan_db_avx512.cpp).
#pragma once

namespace qn {
namespace log10f_consts {

// glibc 2.36 log10f (sysdeps/ieee754/flt-32 build, the same on every x86-64
// CPU), for a positive normal x with bits hx:
//   k = (hx >> 23) - 127, i = (k < 0), x' = x's mantissa with exponent
//   127 - i (so x' lies in [1, 2) or [0.5, 1)), y = (float)(k + i),
//   result = (logf(x') * ivln10 + y * log10_2lo) + y * log10_2hi  (float).
inline constexpr float kIvln10 = 0x1.bcb7b2p-2f;     // 0x3ede5bd9
inline constexpr float kLog10_2hi = 0x1.344100p-2f;  // 0x3e9a2080
inline constexpr float kLog10_2lo = 0x1.a84fb6p-21f; // 0x355427db

// Its logf, the FMA build (chosen when the CPU has FMA and AVX2), for x' in
// [0.5, 2): tmp = ix - 0x3f330000, j = (tmp >> 19) & 15, e = tmp >> 23
// (arithmetic), z = asfloat(ix - (tmp & 0xff800000)), then in double
//   r = fma(z, invc[j], -1), y0 = fma(e, Ln2, logc[j]), p = fma(r, A1, A2),
//   r2 = r * r, s = r + y0, p = fma(r2, A0, p), result = (float)fma(r2, p, s);
// x' = 1 returns +0 directly.
inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;
inline constexpr double kA0 = -0x1.00ea348b88334p-2;
inline constexpr double kA1 = 0x1.5575b0be00b6ap-2;
inline constexpr double kA2 = -0x1.ffffef20a4123p-2;

alignas(64) inline constexpr double kInvc[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
alignas(64) inline constexpr double kLogc[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0.0,                   0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
};

}  // namespace log10f_consts
}  // namespace qn
