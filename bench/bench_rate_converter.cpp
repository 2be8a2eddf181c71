// AGC and the rate converter against liquid-dsp.
#include "bench/peers.hpp"

#include "bench/harness.hpp"

namespace {

// The library's rates of interest and liquid's multi-stage resampler at each.
struct RateCase {
  // Output samples per input sample: below 1 decimates, above 1 interpolates.
  double rate;
  const char *label;
};
constexpr RateCase kRates[] = {{0.5, "0.5"},           {0.125, "0.125"},  {0.1, "0.1"},
                               {1.0 / 12.0, "1/12"},   {1.0 / 5000.0, "1/5000"}, {2.5, "2.5"}};

void add_rc(const RateCase &c) {
  const std::string op = std::string("RateConverter_execute ") + c.label;
  // A plain copy for the lambdas to capture by value, so they hold no reference to c.
  const double rate = c.rate;
  qnb::add_sizes("quenra", op, [rate](benchmark::State &st, std::size_t n) {
    RateConverter *rc = RateConverter_create(1, rate);
    // Takes the larger of the converter's own bound and n, so the output buffer is never shorter
    // than the input block, even at strongly decimating rates.
    const std::size_t cap = RateConverter_execute_max_out(rc) > n ? RateConverter_execute_max_out(rc) : n;
    qnb::Array<cf32> x(n), y(cap);
    qnb::fill_noise(x.data(), n, 7);
    qnb::timed(st, n, [&] { RateConverter_execute(rc, x.data(), n, y.data(), cap); });
    RateConverter_destroy(rc);
  });
  qnb::add_sizes("liquid", op, [rate](benchmark::State &st, std::size_t n) {
    msresamp_crcf q = msresamp_crcf_create(static_cast<float>(rate), 60.0f);
    // The expected output count plus slack for outputs that bunch up in one call: 4096 samples at
    // 2.5 give 10240 + 256, while at 1/5000 the product truncates to 0 and the slack alone
    // remains.
    const std::size_t cap = static_cast<std::size_t>(n * rate) + 256;
    qnb::Array<cf32> x(n), y(cap);
    qnb::fill_noise(x.data(), n, 7);
    // liquid reports its output count here; the count can vary between calls, but the row is
    // always scored by its n input samples.
    unsigned ny = 0;
    qnb::timed(st, n, [&] { msresamp_crcf_execute(q, qnb::lq(x.data()), static_cast<unsigned>(n), qnb::lq(y.data()), &ny); });
    msresamp_crcf_destroy(q);
  });
}

const qnb::Registrar reg([] {
  qnb::add_sizes("quenra", "agc_steps", [](benchmark::State &st, std::size_t n) {
    agc_t *a = agc_create(-20.0, 0.001, 0.05);
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 8);
    qnb::timed(st, n, [&] { agc_steps(a, x.data(), y.data(), n); });
    agc_destroy(a);
  });
  qnb::add_sizes("liquid", "agc_steps", [](benchmark::State &st, std::size_t n) {
    agc_crcf q = agc_crcf_create();
    agc_crcf_set_bandwidth(q, 0.001f);
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 8);
    qnb::timed(st, n, [&] { agc_crcf_execute_block(q, qnb::lq(x.data()), static_cast<unsigned>(n), qnb::lq(y.data())); });
    agc_crcf_destroy(q);
  });

  // Each entry adds a quenra and a liquid row for both block sizes, four benchmarks per rate.
  for (const RateCase &c : kRates) add_rc(c);

  // Matched flavour with gain control: RRC pulse, 4 samples per symbol in.
  qnb::add_sizes("quenra", "RateConverter_execute matched+AGC 0.25", [](benchmark::State &st, std::size_t n) {
    RateConverter *rc = RateConverter_create_matched(1, RC_SHAPE_RRC, 8, 32, 0.25, 0.35, 4.0);
    // The null test comes first, so the gain control is never enabled on a missing converter.
    // Returning after SkipWithError keeps the timing loop from running.
    if (!rc || RateConverter_enable_agc(rc, 0.01, 0.05) != 0) {
      st.SkipWithError("matched converter refused");
      return;
    }
    const std::size_t cap = RateConverter_execute_max_out(rc) > n ? RateConverter_execute_max_out(rc) : n;
    qnb::Array<cf32> x(n), y(cap);
    qnb::fill_noise(x.data(), n, 9);
    qnb::timed(st, n, [&] { RateConverter_execute(rc, x.data(), n, y.data(), cap); });
    RateConverter_destroy(rc);
  });
});

}  // namespace
