// The analyser's fast log10f against the C library's log10f the process runs
// with, for every positive finite float (2^31 - 2^23 - 1 inputs), bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "core/cpu.hpp"
#include "specan/specan_db.hpp"

namespace {

// Through a pointer, so the compiler can neither fold nor inline its own
// version of the C library's function.
float (*volatile g_libc_log10f)(float) = log10f;

struct Mismatch {
  std::uint32_t bits = 0;
  float want = 0.0f, got = 0.0f;
};

// Inputs [first, last) by bit pattern; returns the mismatches (the first few
// kept) and counts them all.
std::uint64_t compare_range(std::uint32_t first, std::uint32_t last, std::vector<Mismatch> &seen) {
  constexpr std::uint32_t kChunk = 1u << 14;
  std::vector<float> x(kChunk), y(kChunk);
  float (*const ref)(float) = g_libc_log10f;
  std::uint64_t bad = 0;
  for (std::uint32_t b = first; b < last;) {
    const std::uint32_t n = std::min(kChunk, last - b);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t bits = b + i;
      std::memcpy(&x[i], &bits, sizeof bits);
    }
    qn::log10f_replica_avx512(x.data(), y.data(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const float want = ref(x[i]);
      if (std::memcmp(&want, &y[i], sizeof want) == 0) continue;
      if (seen.size() < 4) seen.push_back({b + i, want, y[i]});
      ++bad;
    }
    b += n;
  }
  return bad;
}

TEST(Log10fReplica, EqualsTheCLibraryForEveryPositiveFiniteFloat) {
  if (!qn::log10f_replica_applies())
    GTEST_SKIP() << "the fast log10f is not selected here (another C library or version, a CPU on which glibc "
                    "picks another logf, no AVX-512, or the first-use check failed): the analyser calls log10f";
  constexpr std::uint32_t kFirst = 0x00000001u, kEnd = 0x7f800000u;  // up to the largest finite float
  const unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::vector<Mismatch>> seen(threads);
  std::vector<std::uint64_t> bad(threads, 0);
  std::vector<std::thread> pool;
  const std::uint32_t per = (kEnd - kFirst) / threads + 1;
  for (unsigned t = 0; t < threads; ++t) {
    const std::uint32_t a = kFirst + t * per;
    const std::uint32_t z = t + 1 == threads ? kEnd : std::min(kEnd, a + per);
    pool.emplace_back([&, t, a, z] { bad[t] = compare_range(a, z, seen[t]); });
  }
  for (auto &th : pool) th.join();
  std::uint64_t total = 0;
  for (unsigned t = 0; t < threads; ++t) {
    total += bad[t];
    for (const Mismatch &m : seen[t])
      ADD_FAILURE() << std::hex << "0x" << m.bits << std::dec << ": log10f " << m.want << ", replica " << m.got;
  }
  EXPECT_EQ(total, 0u);
}

// The portable replica (the dB conversion's log10f on other architectures)
// against the C library's log10f for all 2^32 bit patterns: zeros,
// subnormals, negatives, infinities and every NaN included, bit for bit.
TEST(Log10fReplica, PortableEqualsTheCLibraryForEveryFloat) {
#if defined(__GLIBC__)
  if (std::strcmp(gnu_get_libc_version(), "2.36") != 0)
#endif
    GTEST_SKIP() << "the portable log10f replays glibc 2.36's; this C library is another";
  const unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::uint64_t> bad(threads, 0);
  std::vector<std::vector<Mismatch>> seen(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      float (*const ref)(float) = g_libc_log10f;
      for (std::uint64_t b = t; b < (std::uint64_t{1} << 32); b += threads) {
        const std::uint32_t bits = static_cast<std::uint32_t>(b);
        float x;
        std::memcpy(&x, &bits, sizeof x);
        const float want = ref(x), got = qn::log10f_replica(x);
        if (std::memcmp(&want, &got, sizeof want) == 0) continue;
        if (seen[t].size() < 4) seen[t].push_back({bits, want, got});
        ++bad[t];
      }
    });
  for (auto &th : pool) th.join();
  std::uint64_t total = 0;
  for (unsigned t = 0; t < threads; ++t) {
    total += bad[t];
    for (const Mismatch &m : seen[t])
      ADD_FAILURE() << std::hex << "0x" << m.bits << std::dec << ": log10f " << m.want << ", portable " << m.got;
  }
  EXPECT_EQ(total, 0u);
}

// The non-finite and non-positive inputs are the C library's own answers too
// (the replica hands them over): zeros, negatives, infinities, NaN.
TEST(Log10fReplica, HandsTheSpecialInputsToTheCLibrary) {
  if (static_cast<int>(qn::simd_level()) < static_cast<int>(qn::SimdLevel::kAvx512))
    GTEST_SKIP() << "CPU lacks AVX-512";
  const float x[] = {0.0f, -0.0f, -1.0f, -1e-40f, INFINITY, -INFINITY, NAN, 1e-45f, 1.0f, 10.0f, 1e-40f};
  constexpr std::size_t n = sizeof x / sizeof x[0];
  float y[n];
  qn::log10f_replica_avx512(x, y, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float want = g_libc_log10f(x[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(y[i])) << x[i];
    } else if (i < 8 || qn::log10f_replica_applies()) {
      EXPECT_EQ(std::memcmp(&want, &y[i], sizeof want), 0) << x[i] << ": " << want << " vs " << y[i];
    }
  }
  EXPECT_FLOAT_EQ(y[9], 1.0f);
}

}  // namespace
