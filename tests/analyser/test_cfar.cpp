// The detector's C face: refusals, threshold factors against the closed
// forms at every training count a plane has, verdicts that depend only on
// the frames within the latency (what a parallel task relies on), flush, and
// the cell geometry taken from an analyser. Its false-alarm and detection
// rates against theory are Monte Carlo tests in tests/python/test_cfar.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "core/buffer.hpp"
#include "quenra/quenra.h"

namespace {

using CfarPtr = qn::Handle<cfar_t, cfar_destroy>;
using qn_test::SameBits;

cfar_config_t base(int method = CFAR_CELL_AVERAGE) {
  cfar_config_t c;
  cfar_config_init(&c, 40);
  c.method = method;
  c.pfa = 1e-4;
  c.guard_bins = 2;
  c.train_bins = 5;
  c.guard_frames = 1;
  c.train_frames = 2;
  return c;
}

std::vector<double> exponential_plane(std::size_t frames, std::size_t bins, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> e(1.0);
  std::vector<double> p(frames * bins);
  for (double &v : p) v = e(rng);
  return p;
}

struct Verdicts {
  std::vector<std::uint8_t> hits;
  std::vector<double> noise;
};

// Frames [from, frames) of the plane through one detector, then flushed.
Verdicts run(const cfar_config_t &cfg, const std::vector<double> &p, std::size_t from, std::size_t step) {
  CfarPtr c(cfar_create(&cfg));
  EXPECT_TRUE(c);
  const std::size_t bins = cfg.bins, frames = p.size() / bins;
  Verdicts v;
  v.hits.resize((frames - from) * bins);
  v.noise.resize((frames - from) * bins);
  std::size_t got = 0;
  for (std::size_t f = from; f < frames; f += step) {
    const std::size_t n = std::min(step, frames - f);
    got += cfar_execute(c.get(), p.data() + f * bins, n, v.hits.data() + got * bins, v.noise.data() + got * bins,
                        frames - from - got);
  }
  got += cfar_flush(c.get(), v.hits.data() + got * bins, v.noise.data() + got * bins, frames - from - got);
  EXPECT_EQ(got, frames - from);
  return v;
}

TEST(Cfar, RefusesBadConfigurationsWithAReason) {
  struct Case {
    const char *what;
    void (*spoil)(cfar_config_t &);
  };
  const Case cases[] = {
      {"no bins", [](cfar_config_t &c) { c.bins = 0; }},
      {"unknown method", [](cfar_config_t &c) { c.method = 7; }},
      {"pfa 0", [](cfar_config_t &c) { c.pfa = 0.0; }},
      {"pfa NaN", [](cfar_config_t &c) { c.pfa = NAN; }},
      {"pfa above 0.5", [](cfar_config_t &c) { c.pfa = 0.6; }},
      {"no training", [](cfar_config_t &c) { c.train_bins = c.train_frames = 0; }},
      {"reach too long", [](cfar_config_t &c) { c.train_bins = 5000; }},
      {"K below 1", [](cfar_config_t &c) { c.cell_averages = 0.5; }},
      {"S below K", [](cfar_config_t &c) {
         c.cell_averages = 4;
         c.training_averages = 2;
       }},
      {"S above N K", [](cfar_config_t &c) { c.training_averages = 1e9; }},
      {"rank 0", [](cfar_config_t &c) {
         c.method = CFAR_ORDERED_STATISTIC;
         c.rank = 0.0;
       }},
  };
  for (const Case &k : cases) {
    cfar_config_t c = base();
    k.spoil(c);
    const char *why = cfar_config_check(&c);
    EXPECT_NE(why, nullptr) << k.what;
    EXPECT_EQ(cfar_create(&c), nullptr) << k.what;
  }
  EXPECT_NE(cfar_config_check(nullptr), nullptr);
  EXPECT_EQ(cfar_create(nullptr), nullptr);
  const cfar_config_t good = base();
  EXPECT_EQ(cfar_config_check(&good), nullptr);
}

TEST(Cfar, NullHandlesAndArgumentsDoNothing) {
  cfar_destroy(nullptr);
  cfar_reset(nullptr);
  EXPECT_EQ(cfar_execute(nullptr, nullptr, 0, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(cfar_flush(nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(cfar_latency(nullptr), 0u);
  EXPECT_TRUE(std::isnan(cfar_threshold_factor(nullptr, 1)));
  const cfar_config_t cfg = base();
  CfarPtr c(cfar_create(&cfg));
  const double p[40] = {};
  std::uint8_t hits[40];
  EXPECT_EQ(cfar_execute(c.get(), nullptr, 1, hits, nullptr, 1), 0u);
  EXPECT_EQ(cfar_execute(c.get(), p, 1, nullptr, nullptr, 1), 0u);
  EXPECT_EQ(cfar_pending(c.get()), 0u);  // nothing taken
  EXPECT_TRUE(std::isnan(cfar_ca_false_alarm(-1.0, 1.0, 4.0)));
  EXPECT_TRUE(std::isnan(cfar_os_false_alarm(1.0, 1.0, 4, 5)));
}

// Every count a cell of a 40-bin plane can have (interior, band edges, the
// plane's first and last frames): the factor meets the setting through the
// closed forms of independent exponential cells.
TEST(Cfar, ThresholdFactorsMeetTheSettingAtEveryCount) {
  for (int method : {CFAR_CELL_AVERAGE, CFAR_ORDERED_STATISTIC}) {
    const cfar_config_t cfg = base(method);
    CfarPtr c(cfar_create(&cfg));
    ASSERT_TRUE(c);
    const std::size_t N = cfar_training_cells(c.get());
    EXPECT_EQ(N, std::size_t{(2 * 3 + 1) * (2 * 7 + 1) - 3 * 5});
    std::size_t reached = 0;
    for (std::size_t n = 1; n <= N; ++n) {
      const double f = cfar_threshold_factor(c.get(), n);
      if (std::isnan(f)) continue;
      ++reached;
      double pfa;
      if (method == CFAR_CELL_AVERAGE) {
        pfa = std::pow(1.0 + f / n, -static_cast<double>(n));
      } else {
        // The factor is over the noise mean Y / E[Y_k]; the product form
        // wants alpha over Y: alpha = f / E[Y_k], E[Y_k] = sum_{j<k} 1/(n-j).
        const std::size_t k = static_cast<std::size_t>(std::ceil(0.75 * n - 1e-9));
        double mean = 0.0;
        for (std::size_t j = 0; j < k; ++j) mean += 1.0 / static_cast<double>(n - j);
        const double alpha = f / mean;
        pfa = 1.0;
        for (std::size_t j = 0; j < k; ++j) pfa *= (n - j) / (n - j + alpha);
      }
      EXPECT_NEAR(pfa / cfg.pfa, 1.0, 1e-6) << "method " << method << " count " << n;
    }
    // Corner: 3 of 7 bins in reach of the guard's 2, 2 of 3 frames... at
    // least the interior and one edge count per dimension are reached.
    EXPECT_GT(reached, 4u);
    EXPECT_FALSE(std::isnan(cfar_threshold_factor(c.get(), N)));
  }
}

// A verdict depends only on the frames within the latency: a detector
// started W_t frames before frame k0 gives the serial run's bits from k0 on,
// whatever the chunking.
TEST(Cfar, VerdictsFromAnyStartMatchTheSerialRun) {
  for (int method : {CFAR_CELL_AVERAGE, CFAR_ORDERED_STATISTIC}) {
    cfar_config_t cfg = base(method);
    cfg.pfa = 1e-2;
    const auto p = exponential_plane(120, cfg.bins, 5);
    const Verdicts serial = run(cfg, p, 0, 120);
    const std::size_t w = cfg.guard_frames + cfg.train_frames;
    for (std::size_t k0 : {std::size_t{3}, std::size_t{40}, std::size_t{77}}) {
      const Verdicts task = run(cfg, p, k0 - w, 7);
      const std::size_t skip = w * cfg.bins;
      EXPECT_EQ(std::vector<std::uint8_t>(serial.hits.begin() + k0 * cfg.bins, serial.hits.end()),
                std::vector<std::uint8_t>(task.hits.begin() + skip, task.hits.end()))
          << "method " << method << " k0 " << k0;
      EXPECT_TRUE(SameBits(std::vector<double>(serial.noise.begin() + k0 * cfg.bins, serial.noise.end()),
                           std::vector<double>(task.noise.begin() + skip, task.noise.end())))
          << "method " << method << " k0 " << k0;
    }
    std::size_t hits = 0;
    for (auto h : serial.hits) hits += h;
    EXPECT_GT(hits, 0u);  // the comparison saw hits to agree on
  }
}

// The noise estimate is the mean of exactly the training cells: a plane of
// ones but one strong cell reads 1 everywhere the strong cell is guarded or
// absent, and the strong cell alone hits.
TEST(Cfar, GuardKeepsTheCellOutOfItsOwnEstimate) {
  const cfar_config_t cfg = base();
  std::vector<double> p(30 * cfg.bins, 1.0);
  p[15 * cfg.bins + 20] = 1e6;
  const Verdicts v = run(cfg, p, 0, 30);
  for (std::size_t f = 0; f < 30; ++f)
    for (std::size_t i = 0; i < cfg.bins; ++i) {
      const std::size_t at = f * cfg.bins + i;
      EXPECT_EQ(v.hits[at], at == 15 * cfg.bins + 20) << f << " " << i;
      const bool sees = (f > 15 ? f - 15 : 15 - f) <= 3 && (i > 20 ? i - 20 : 20 - i) <= 7;
      const bool guarded = (f > 15 ? f - 15 : 15 - f) <= 1 && (i > 20 ? i - 20 : 20 - i) <= 2;
      if (!sees || guarded) {
        EXPECT_EQ(v.noise[at], 1.0) << f << " " << i;
      }
    }
}

TEST(Cfar, FlushTestsAPlaneShorterThanTheLatency) {
  const cfar_config_t cfg = base();
  CfarPtr c(cfar_create(&cfg));
  const auto p = exponential_plane(2, cfg.bins, 9);
  std::vector<std::uint8_t> hits(2 * cfg.bins);
  std::vector<double> noise(2 * cfg.bins);
  EXPECT_EQ(cfar_execute(c.get(), p.data(), 2, hits.data(), noise.data(), 2), 0u);
  EXPECT_EQ(cfar_pending(c.get()), 2u);
  EXPECT_EQ(cfar_flush(c.get(), hits.data(), noise.data(), 2), 2u);
  EXPECT_EQ(cfar_pending(c.get()), 0u);
  for (double n : noise) EXPECT_TRUE(std::isfinite(n) && n > 0.0);
  // A new plane starts after a flush: the same frames give the same verdicts.
  std::vector<std::uint8_t> again(2 * cfg.bins);
  std::vector<double> noise_again(2 * cfg.bins);
  cfar_execute(c.get(), p.data(), 2, again.data(), noise_again.data(), 2);
  cfar_flush(c.get(), again.data(), noise_again.data(), 2);
  EXPECT_TRUE(SameBits(noise, noise_again));
}

TEST(Cfar, NonFiniteAndNegativePowersNeverHit) {
  const cfar_config_t cfg = base();
  std::vector<double> p(20 * cfg.bins, 1.0);
  p[10 * cfg.bins + 5] = NAN;
  p[10 * cfg.bins + 6] = INFINITY;
  p[10 * cfg.bins + 7] = -3.0;
  const Verdicts v = run(cfg, p, 0, 20);
  for (std::size_t at = 0; at < v.hits.size(); ++at) {
    EXPECT_EQ(v.hits[at], 0) << at;
    EXPECT_TRUE(std::isfinite(v.noise[at])) << at;
  }
}

TEST(Cfar, GeometryFromAnAnalyser) {
  analyser_config_t a;
  analyser_config_init(&a, 2.048e6);
  a.span = 200e3;
  a.rbw = 2e3;
  a.overlap = 0.5;
  qn::Handle<analyser_t, analyser_destroy> an(analyser_create(&a));
  ASSERT_TRUE(an);
  cfar_config_t c;
  cfar_config_init(&c, 1);
  ASSERT_EQ(cfar_config_for_analyser(&c, an.get()), 0);
  EXPECT_EQ(c.bins, analyser_points(an.get()));
  std::vector<double> f(2);
  analyser_frequencies(an.get(), f.data(), 2);
  EXPECT_GE(c.guard_bins * (f[1] - f[0]), 2.0 * analyser_rbw(an.get()) - 1e-6);
  EXPECT_LT((c.guard_bins - 1) * (f[1] - f[0]), 2.0 * analyser_rbw(an.get()));
  EXPECT_EQ(c.guard_frames, 1u);  // half overlap: one neighbour each side shares samples
  EXPECT_EQ(cfar_config_check(&c), nullptr);
  EXPECT_EQ(cfar_config_for_analyser(&c, nullptr), ERR_INVAL);
}

}  // namespace
