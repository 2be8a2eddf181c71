// Tables of the replayed PFFFT transform (psd_pffft.hpp): its factors and
// twiddles computed by the very steps of PFFFT's set-up, then laid out for
// sixteen lanes.
#include "spectral/psd_pffft.hpp"

#include <cmath>

#include "core/checked.hpp"
#include "core/cpu.hpp"

namespace qn {
namespace {

constexpr double kPi = 3.14159265358979323846;  // M_PI
constexpr float kForward = -1.0f;               // PFFFT's fsign of a forward transform

// PFFFT's decompose over its trial factors 5, 3, 4, 2 (a factor 2 goes
// first). ifac[1] = count, ifac[2...] the factors.
int decompose(int n, int *ifac) {
  static const int ntryh[] = {5, 3, 4, 2, 0};
  int nl = n, nf = 0;
  for (int j = 0; ntryh[j]; ++j) {
    const int ntry = ntryh[j];
    while (nl != 1) {
      const int nq = nl / ntry;
      if (nl - ntry * nq != 0) break;
      ifac[2 + nf++] = ntry;
      nl = nq;
      if (ntry == 2 && nf != 1) {
        for (int i = 2; i <= nf; ++i) ifac[nf - i + 3] = ifac[nf - i + 2];
        ifac[2] = 2;
      }
    }
  }
  ifac[0] = n;
  ifac[1] = nf;
  return nf;
}

// PFFFT's cffti1_ps step by step: the angle step in double rounded to
// float, each angle a float product, its cosine and sine in double rounded
// to float.
void cffti1(int n, float *wa, const int *ifac) {
  const int nf = ifac[1];
  const float argh = static_cast<float>((2 * kPi) / static_cast<double>(static_cast<float>(n)));
  int i = 1, l1 = 1;
  for (int k1 = 1; k1 <= nf; ++k1) {
    const int ip = ifac[k1 + 1];
    int ld = 0;
    const int l2 = l1 * ip, ido = n / l2, idot = ido + ido + 2;
    for (int j = 1; j <= ip - 1; ++j) {
      const int i1 = i;
      int fi = 0;
      wa[i - 1] = 1;
      wa[i] = 0;
      ld += l1;
      const float argld = static_cast<float>(ld) * argh;
      for (int ii = 4; ii <= idot; ii += 2) {
        i += 2;
        fi += 1;
        const float a = static_cast<float>(fi) * argld;
        wa[i - 1] = static_cast<float>(std::cos(static_cast<double>(a)));
        wa[i] = static_cast<float>(std::sin(static_cast<double>(a)));
      }
      if (ip > 5) {
        wa[i1 - 1] = wa[i - 1];
        wa[i1] = wa[i];
      }
    }
    l1 = l2;
  }
}

void fill16(float *dst, float a, float b) {
  for (int l = 0; l < 8; ++l) dst[l] = a;
  for (int l = 8; l < 16; ++l) dst[l] = b;
}

}  // namespace

bool psd_pffft_make(PsdPffft &t, std::size_t nfft, std::size_t seg_len) noexcept {
  t = PsdPffft();
  if (static_cast<int>(simd_level()) < static_cast<int>(SimdLevel::kAvx512)) return false;
  if (nfft < 64 || nfft > kPsdPffftMaxNfft || !is_power_of_two(nfft) || seg_len > nfft) return false;
  const int N = static_cast<int>(nfft), ncvec = N / 4;
  int ifac[40] = {};
  const int nf = decompose(ncvec, ifac);
  Buffer<float> wa;
  if (nf > 30 || !wa.allocate(2 * static_cast<std::size_t>(ncvec) + 16)) return false;
  cffti1(ncvec, wa.data(), ifac);

  // The passes as PFFFT's cfftf1_ps runs them, and their twiddles: per pair
  // of PFFFT vectors (i, i + 2) and factor f, wr then fsign * wi, each
  // spread over the eight lanes of its vector.
  std::size_t l1 = 1, iw = 0, lanes = 0;
  for (int k1 = 2; k1 <= nf + 1; ++k1) {
    const int ip = ifac[k1];
    const std::size_t l2 = ip * l1, idot = 2 * (static_cast<std::size_t>(ncvec) / l2);
    if (ip != 2 && ip != 4) return false;
    if (idot < 4 && !(ip == 4 && idot == 2 && l1 % 2 == 0)) return false;
    PsdPffft::Pass &ps = t.passes[t.num_passes++];
    ps.radix = ip;
    ps.l1 = l1;
    ps.ido = idot;
    ps.tw = lanes;
    if (idot >= 4) lanes += (idot / 4) * 2 * (ip - 1) * 16;
    l1 = l2;
    iw += (ip - 1) * idot;
  }
  const std::size_t blocks = static_cast<std::size_t>(ncvec) / 4;
  if (!t.twiddles.allocate(lanes ? lanes : 16) || !t.e4.allocate(blocks * 6 * 4) || !t.split.allocate(2 * nfft))
    return false;
  iw = 0;
  for (int p = 0; p < t.num_passes; ++p) {
    const PsdPffft::Pass &ps = t.passes[p];
    if (ps.ido >= 4) {
      float *dst = t.twiddles.data() + ps.tw;
      for (std::size_t i = 0; i < ps.ido; i += 4) {
        for (int f = 0; f < ps.radix - 1; ++f) {
          const float *w = wa.data() + iw + f * ps.ido;
          fill16(dst, w[i], w[i + 2]);
          fill16(dst + 16, kForward * w[i + 1], kForward * w[i + 3]);
          dst += 32;
        }
      }
    }
    iw += (ps.radix - 1) * ps.ido;
  }
  // PFFFT's final-step twiddles e (cos, sin of -2 pi (m + 1) k / N rounded
  // to float), for four blocks at a time: lane 4b + j of role q holds
  // e[(6 (4g + b) + q) * 4 + j].
  float *e = t.e4.data();
  for (int k = 0; k < ncvec; ++k) {
    const int blk = k / 4, j = k % 4;
    for (int m = 0; m < 3; ++m) {
      const float A = static_cast<float>(-2 * kPi * (m + 1) * k / N);
      const float c = static_cast<float>(std::cos(static_cast<double>(A)));
      const float s = static_cast<float>(std::sin(static_cast<double>(A)));
      const std::size_t g = blk / 4, b = blk % 4;
      e[(g * 6 + 2 * m) * 16 + b * 4 + j] = c;
      e[(g * 6 + 2 * m + 1) * 16 + b * 4 + j] = s;
    }
  }
  t.nfft = nfft;
  return true;
}

}  // namespace qn
