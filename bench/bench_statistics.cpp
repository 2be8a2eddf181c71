// Run statistics: the instantaneous-power histogram a CCDF is read from
// (items: samples) and the persistence histogram of display frames (items:
// frame points, 1001 per frame as the analyser's default display).
#include <vector>

#include "bench/harness.hpp"

namespace {

const qnb::Registrar reg([] {
  qnb::add_sizes("quenra", "meas_power_histogram_add", [](benchmark::State &st, std::size_t n) {
    qnb::Array<cf32> x(n);
    qnb::fill_noise(x.data(), n, 5);
    std::vector<uint64_t> counts(MEAS_POWER_CELLS, 0), sums(256, 0);
    qnb::timed(st, n, [&] {
      meas_power_histogram_add(reinterpret_cast<const float *>(x.data()), n, counts.data(), sums.data());
    });
  });
  qnb::add_sizes("quenra", "meas_persistence_add", [](benchmark::State &st, std::size_t n) {
    constexpr std::size_t kPoints = 1001;
    const std::size_t frames = n / kPoints ? n / kPoints : 1;
    std::vector<float> levels(frames * kPoints);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = -120.0f + static_cast<float>((i * 7919) % 1000) * 0.1f;
    std::vector<uint64_t> counts(440 * kPoints, 0);
    qnb::timed(st, frames * kPoints, [&] {
      meas_persistence_add(levels.data(), frames, kPoints, -200.0, 0.5, 440, counts.data());
    });
  });
});

}  // namespace
