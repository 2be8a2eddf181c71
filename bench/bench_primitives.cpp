// Oscillator and FIR filter against liquid-dsp and VOLK on the same data.
#include "bench/peers.hpp"

#include <complex>
#include <volk/volk.h>

#include <vector>

#include "bench/harness.hpp"

namespace {

constexpr double kFreq = 0.0123456789;  // cycles per sample, not a table-friendly step


// Taps of a real low-pass of T taps (values only matter for the peers' parity).
std::vector<float> real_taps(std::size_t T) {
  std::vector<float> h(T);
  // The phase uses (j + 1) / (T + 1), so neither end tap is zero: for T = 7 the fractions run from
  // 1/8 to 7/8, the middle tap (j = 3) is 1/7 and the set is symmetric. Dividing by T keeps the
  // gain from growing with the length.
  for (std::size_t j = 0; j < T; ++j)
    h[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * (j + 1) / (T + 1))) / static_cast<float>(T);
  return h;
}

std::vector<cf32> complex_taps(std::size_t T) {
  std::vector<float> r = real_taps(T);
  std::vector<cf32> h(T);
  // The imaginary part is the reversed real set at a quarter of its size. As real_taps is
  // symmetric, both parts have the same shape, and no tap is purely real, so a filter has to do
  // full complex products.
  for (std::size_t j = 0; j < T; ++j) h[j] = cf32{r[j], 0.25f * r[T - 1 - j]};
  return h;
}

// VOLK-based FIR as a VOLK user writes it: a linear buffer of history and
// input, and one dot product with the reversed taps per output.
struct VolkFir {
  std::size_t T;
  // A run method reads just one of the two tap arrays. The caller fills that one with h[T - 1 - j]
  // before the first run; until then it holds zeros.
  qnb::Array<float> taps_r;
  qnb::Array<lv_32fc_t> taps_c;
  // Holds T - 1 samples of history followed by the new block. It starts zeroed, so the first
  // outputs see silence before the input. T must be at least 1, and a run must not pass more than
  // the n given to the constructor.
  qnb::Array<lv_32fc_t> work;
  VolkFir(std::size_t t, std::size_t n) : T(t), taps_r(t), taps_c(t), work(t - 1 + n) {}
  void run_real(const cf32 *in, std::size_t n, cf32 *out) {
    // New samples go straight after the history, so in[i] lands at work[T - 1 + i].
    std::memcpy(static_cast<void *>(work.data() + T - 1), in, n * sizeof(cf32));
    lv_32fc_t *y = reinterpret_cast<lv_32fc_t *>(out);
    // Output i covers work[i] to work[i + T - 1], whose last element is in[i]. With the taps
    // stored reversed, h[0] meets the newest sample, which makes the dot product a convolution.
    for (std::size_t i = 0; i < n; ++i)
      volk_32fc_32f_dot_prod_32fc(y + i, work.data() + i, taps_r.data(), static_cast<unsigned>(T));
    // The last T - 1 samples become the history of the next call; for T = 64 and n = 4096,
    // elements 4096 to 4158 move to 0 to 62. The ranges overlap when n < T - 1, hence memmove.
    std::memmove(static_cast<void *>(work.data()), work.data() + n, (T - 1) * sizeof(cf32));
  }
  void run_complex(const cf32 *in, std::size_t n, cf32 *out) {
    std::memcpy(static_cast<void *>(work.data() + T - 1), in, n * sizeof(cf32));
    lv_32fc_t *y = reinterpret_cast<lv_32fc_t *>(out);
    // Same indexing as run_real. This kernel does not conjugate either operand, so the complex
    // taps only need reversing.
    for (std::size_t i = 0; i < n; ++i)
      volk_32fc_x2_dot_prod_32fc(y + i, work.data() + i, taps_c.data(), static_cast<unsigned>(T));
    std::memmove(static_cast<void *>(work.data()), work.data() + n, (T - 1) * sizeof(cf32));
  }
};

void add_fir_real(std::size_t T) {
  // All three implementations share this op string, so their rows differ only in the prefix and
  // can be paired by name.
  const std::string op = "fir_execute real" + std::to_string(T);
  // T is captured by value because the benchmark body runs long after this function has returned.
  qnb::add_sizes("quenra", op, [T](benchmark::State &st, std::size_t n) {
    const auto h = real_taps(T);
    // The filter is built outside the timed body, so only execution is measured, and its state
    // carries on from one call to the next.
    fir_t *f = fir_create_real(h.data(), T);
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 2);
    qnb::timed(st, n, [&] { fir_execute(f, x.data(), n, y.data()); });
    fir_destroy(f);
  });
  qnb::add_sizes("liquid", op, [T](benchmark::State &st, std::size_t n) {
    auto h = real_taps(T);
    firfilt_crcf q = firfilt_crcf_create(h.data(), static_cast<unsigned>(T));
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 2);
    auto *xi = reinterpret_cast<liquid_float_complex *>(x.data());
    auto *yo = reinterpret_cast<liquid_float_complex *>(y.data());
    qnb::timed(st, n, [&] { firfilt_crcf_execute_block(q, xi, static_cast<unsigned>(n), yo); });
    firfilt_crcf_destroy(q);
  });
  qnb::add_sizes("volk", op, [T](benchmark::State &st, std::size_t n) {
    const auto h = real_taps(T);
    VolkFir v(T, n);
    for (std::size_t j = 0; j < T; ++j) v.taps_r[j] = h[T - 1 - j];
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 2);
    qnb::timed(st, n, [&] { v.run_real(x.data(), n, y.data()); });
  });
}

void add_fir_complex(std::size_t T) {
  const std::string op = "fir_execute complex" + std::to_string(T);
  qnb::add_sizes("quenra", op, [T](benchmark::State &st, std::size_t n) {
    const auto h = complex_taps(T);
    fir_t *f = fir_create(h.data(), T);
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 2);
    qnb::timed(st, n, [&] { fir_execute(f, x.data(), n, y.data()); });
    fir_destroy(f);
  });
  qnb::add_sizes("liquid", op, [T](benchmark::State &st, std::size_t n) {
    const auto h = complex_taps(T);
    std::vector<liquid_float_complex> hc(T);
    // The taps are converted one by one into a separate vector, while the sample buffers below are
    // merely reinterpreted in place.
    for (std::size_t j = 0; j < T; ++j) hc[j] = liquid_float_complex(h[j].re, h[j].im);
    firfilt_cccf q = firfilt_cccf_create(hc.data(), static_cast<unsigned>(T));
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 2);
    auto *xi = reinterpret_cast<liquid_float_complex *>(x.data());
    auto *yo = reinterpret_cast<liquid_float_complex *>(y.data());
    qnb::timed(st, n, [&] { firfilt_cccf_execute_block(q, xi, static_cast<unsigned>(n), yo); });
    firfilt_cccf_destroy(q);
  });
  qnb::add_sizes("volk", op, [T](benchmark::State &st, std::size_t n) {
    const auto h = complex_taps(T);
    VolkFir v(T, n);
    for (std::size_t j = 0; j < T; ++j) v.taps_c[j] = lv_32fc_t(h[T - 1 - j].re, h[T - 1 - j].im);
    qnb::Array<cf32> x(n), y(n);
    qnb::fill_noise(x.data(), n, 2);
    qnb::timed(st, n, [&] { v.run_complex(x.data(), n, y.data()); });
  });
}

// Runs during static initialisation and only registers benchmarks; buffers and filters are created
// later, inside each benchmark's own function.
const qnb::Registrar reg([] {
  qnb::add_sizes("quenra", "lo_steps", [](benchmark::State &st, std::size_t n) {
    lo_t *lo = lo_create(kFreq);
    qnb::Array<cf32> y(n);
    qnb::timed(st, n, [&] { lo_steps(lo, n, y.data(), n); });
    lo_destroy(lo);
  });

  // The rotators of the peers over the same DRAM-resident stream and
  // offsets as the library's one-pass mix (bench_ddc.cpp).
  qnb::add_sweep("volk", "lo_steps+mix", [](benchmark::State &st, std::size_t n, double off) {
    qnb::DramInput in;
    qnb::Array<cf32> y(n);
    // The rotator takes a unit phasor per sample rather than a frequency: an offset of 128 kHz at
    // 2.048 MHz is 1/16 cycle, or about 0.393 rad.
    const lv_32fc_t inc = std::polar(1.0f, static_cast<float>(2.0 * M_PI * off / qnb::kSweepFs));
    // Lives outside the timed body and is updated through its address, so the rotation continues
    // across block boundaries.
    lv_32fc_t phase(1.0f, 0.0f);
    auto *yo = reinterpret_cast<lv_32fc_t *>(y.data());
    qnb::timed(st, n, [&] {
      // Fetching inside the body moves every call on to fresh samples. The first fetch in the
      // process also builds the shared noise buffer, which falls in the untimed warm-up call of
      // timed().
      auto *xi = reinterpret_cast<const lv_32fc_t *>(in.next(n));
      volk_32fc_s32fc_x2_rotator_32fc(yo, xi, inc, &phase, static_cast<unsigned>(n));
    });
  });
  qnb::add_sweep("liquid", "lo_steps+mix", [](benchmark::State &st, std::size_t n, double off) {
    nco_crcf q = nco_crcf_create(LIQUID_NCO);
    // liquid expects radians per sample, so the offset is scaled by 2 pi / fs.
    nco_crcf_set_frequency(q, static_cast<float>(2.0 * M_PI * off / qnb::kSweepFs));
    qnb::DramInput in;
    qnb::Array<cf32> y(n);
    auto *yo = reinterpret_cast<liquid_float_complex *>(y.data());
    qnb::timed(st, n, [&] {
      nco_crcf_mix_block_down(q, qnb::lq(in.next(n)), yo, static_cast<unsigned>(n));
    });
    nco_crcf_destroy(q);
  });

  for (std::size_t T : {7, 19, 64}) add_fir_real(T);
  add_fir_complex(19);
});

}  // namespace
