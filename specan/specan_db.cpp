#include "specan/specan_db.hpp"

#include "specan/log10f_replica.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace qn {

float log10f_replica(float x) noexcept {
  using namespace log10f_consts;
  std::uint32_t hx;
  std::memcpy(&hx, &x, sizeof hx);
  if ((hx & 0x7fffffffu) == 0) return -HUGE_VALF;
  if (hx >= 0x7f800000u) {
    // NaN (either sign) comes back quieted, other negatives give the
    // positive default NaN, +inf itself: x86-64's bits, written out, since
    // aarch64's own default NaN differs.
    const std::uint32_t bits = (hx & 0x7fffffffu) > 0x7f800000u ? hx | 0x00400000u
                               : hx == 0x7f800000u              ? hx
                                                                : 0x7fc00000u;
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
  }
  int k = 0;
  if (hx < 0x00800000u) {  // subnormal: scaled into the normal range first
    x *= 0x1p25f;
    std::memcpy(&hx, &x, sizeof hx);
    k = -25;
  }
  k += static_cast<int>(hx >> 23) - 127;
  const int below_one = k < 0;
  const std::uint32_t ix = (hx & 0x007fffffu) | (static_cast<std::uint32_t>(127 - below_one) << 23);
  const float y = static_cast<float>(k + below_one);
  float l = 0.0f;
  if (ix != 0x3f800000u) {
    const std::uint32_t tmp = ix - 0x3f330000u;
    const std::uint32_t j = (tmp >> 19) & 15u;
    const std::int32_t e = static_cast<std::int32_t>(tmp) >> 23;
    const std::uint32_t iz = ix - (tmp & 0xff800000u);
    float zf;
    std::memcpy(&zf, &iz, sizeof zf);
    const double z = zf;
    const double r = std::fma(z, kInvc[j], -1.0);
    const double y0 = std::fma(static_cast<double>(e), kLn2, kLogc[j]);
    double p = std::fma(r, kA1, kA2);
    const double r2 = r * r;
    const double s = r + y0;
    p = std::fma(r2, kA0, p);
    l = static_cast<float>(std::fma(r2, p, s));
  }
  return (l * kIvln10 + y * kLog10_2lo) + y * kLog10_2hi;
}

float specan_log10f(float x) noexcept {
#if defined(__x86_64__)
  return log10f(x);
#else
  return log10f_replica(x);
#endif
}

void specan_db_scalar(const float *p, std::size_t n, float g, float o, float *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = specan_log10f(g * p[i] + 1e-20f) * 10.0f + o;
}

namespace {

constexpr KernelVariant<SpecanDbKernel> kSpecanDb[] = {
    {SimdLevel::kScalar, "scalar", specan_db_scalar},
#if defined(__x86_64__)
    {SimdLevel::kAvx512, "avx512", specan_db_avx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", specan_db_neon},
#endif
};

#if defined(__x86_64__) && defined(__GLIBC__)
// What glibc's loader asks before it picks the FMA build of logf (FMA and
// AVX2 usable: the CPU has them and the OS saves YMM state), plus the
// AVX-512F the replica itself runs on (with opmask and ZMM state saved).
bool cpu_fits() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX) || !(c & bit_FMA)) return false;
  unsigned xlo = 0, xhi = 0;
  __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  constexpr unsigned kYmm = 0x6, kZmm = 0xE0;
  if ((xlo & kYmm) != kYmm || (xlo & kZmm) != kZmm) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) && (b & bit_AVX512F);
}

// The edges of the reduction: x' = 1 and its neighbours, the table's
// interval edges, the ends of the normal range. (The FMA and the plain
// builds of logf round to the same float for every argument log10f hands
// them, so no input tells the two apart; the CPU check above keeps to the
// configuration the exhaustive test ran on all the same.)
constexpr std::uint32_t kAwkward[] = {
    0x00800000u, 0x00800001u, 0x00ffffffu, 0x3f000000u, 0x3f000001u, 0x3f7fffffu, 0x3f800000u,
    0x3f800001u, 0x3fffffffu, 0x40000000u, 0x7f000000u, 0x7f7fffffu, 0x3f330000u, 0x3f32ffffu,
    0x3eb30000u, 0x3f7f0000u, 0x3f810000u, 0x3dcccccdu, 0x41200000u, 0x1e3ce508u,
};

// A few thousand values: the list above, then every power of two with its
// neighbours and each table interval's edges at every exponent, then a
// stride through the whole positive normal range.
bool spot_check() noexcept {
  constexpr std::size_t kCount = 4096;
  float x[kCount], y[kCount];
  std::size_t n = 0;
  auto put = [&](std::uint32_t bits) {
    if (n < kCount) std::memcpy(&x[n++], &bits, sizeof bits);
  };
  for (std::uint32_t b : kAwkward) put(b);
  for (std::uint32_t e = 1; e < 255; ++e) {
    const std::uint32_t base = e << 23;
    put(base);
    put(base + 1);
    put(base + 0x7fffffu);
    put(base | 0x330000u);            // a table edge (tmp's low bits zero)
    put(base | (0x330000u - 1u));
    put(base | 0x3b0000u);
    put(base | 0x4d0000u);
  }
  std::uint32_t s = 0x00800000u;
  while (n < kCount) {
    put(s);
    s += 0x1f3a5cbu;  // odd stride, wraps inside the normal range below
    if (s >= 0x7f800000u) s -= 0x7f000000u;
  }
  log10f_replica_avx512(x, y, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float want = log10f(x[i]);
    if (std::memcmp(&want, &y[i], sizeof want) != 0) return false;
  }
  return true;
}

bool decide() noexcept {
  if (std::strcmp(gnu_get_libc_version(), "2.36") != 0) return false;
  if (!cpu_fits()) return false;
  return spot_check();
}
#else
bool decide() noexcept { return false; }
#endif

}  // namespace

bool log10f_replica_applies() noexcept {
  static const bool applies = decide();
  return applies;
}

KernelVariants<SpecanDbKernel> specan_db_variants() noexcept { return kSpecanDb; }
SpecanDbKernel specan_db_kernel(SimdLevel level) noexcept { return choose_kernel(specan_db_variants(), level); }

}  // namespace qn
