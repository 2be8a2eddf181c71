// Half-band decimator by 2: the input splits into first- and second-of-pair
// streams, each kept in a doubled ring so every window is contiguous; one
// stream meets only the centre tap, the other the folded symmetric taps.
#include <algorithm>
#include <cstring>

#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/state_blob.hpp"
#include "stages/halfband_kernels.hpp"
#include "stages/pair_rings.hpp"

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "positions are stored as u64");

struct hbdecim_t {
  std::size_t num_taps = 0;     // n, as given at create
  std::size_t mid = 0;          // M = n / 2
  std::uint32_t even = 0;       // 1 when n is even
  qn::Buffer<float> coefs;      // n values, the caller's times 0.5; the first M are read
  qn::PairRings<cf32> rings;    // first- and second-of-pair histories
  std::uint32_t pending = 0;    // 1 when a sample waits for its partner
  cf32 pending_sample{0, 0};
  qn::HalfbandBlockKernel block = nullptr;  // runs of pairs, when SIMD pays (chosen at create)
};

template <>
struct qn::BlobLayout<hbdecim_t> {
  static constexpr BlobKind kind{{'H', 'B', 'D', 'C'}, 1};
  template <class Self, class Archive>
  static void visit(Self &h, Archive &ar) {
    ar.field(h.rings.pos_a);
    ar.field(h.rings.pos_b);
    ar.field(h.pending);
    ar.field(h.pending_sample);
    ar.array(h.rings.a.data(), 2 * h.rings.len);
    ar.array(h.rings.b.data(), 2 * h.rings.len);
    if constexpr (Archive::kReading) h.rings.wrap_positions();
  }
};
QN_BLOB_CHECK(hbdecim_t)

namespace {

// One output from the windows: acc = c[i] * (near + far) + acc in increasing
// i, then 0.5 * centre + acc, per component in float32.
cf32 form_output(const hbdecim_t &h) {
  const cf32 *A = h.rings.window_a();
  const cf32 *B = h.rings.window_b();
  const float *c = h.coefs.data();
  const std::size_t n = h.num_taps, M = h.mid;
  const cf32 *folded = h.even ? A : B + 1;  // near end of the folded stream
  const cf32 *mirror = h.even ? A + (n - 1) : B + (n - 1);
  const cf32 centre = h.even ? B[M] : A[M];
  float re = 0.0f, im = 0.0f;
  for (std::size_t i = 0; i < M; ++i) {
    const cf32 near = folded[i];
    const cf32 far = *(mirror - i);
    re = c[i] * (near.re + far.re) + re;
    im = c[i] * (near.im + far.im) + im;
  }
  return cf32{0.5f * centre.re + re, 0.5f * centre.im + im};
}

cf32 take_pair(hbdecim_t &h, cf32 first, cf32 second) {
  h.rings.push(first, second);
  return form_output(h);
}

// The block path copies each stream into a time-ordered stack buffer behind
// its last n - 1 samples, so that consecutive outputs read consecutive
// samples and the kernel can put one output in each SIMD lane.
constexpr std::size_t kBlockPairs = 256;   // pairs per stack buffer
constexpr std::size_t kBlockMaxTaps = 64;  // longer filters stay on the ring loop

// Outputs for pairs (in[2q], in[2q + 1]), q < pairs, exactly as take_pair
// would give them, and the rings left as those stores would leave them.
void run_blocks(hbdecim_t &h, const cf32 *in, std::size_t pairs, cf32 *out) {
  const std::size_t H = h.num_taps - 1;
  cf32 E[kBlockMaxTaps + kBlockPairs], O[kBlockMaxTaps + kBlockPairs];
  const cf32 *A = h.rings.window_a(), *B = h.rings.window_b();
  for (std::size_t t = 0; t < H; ++t) {
    E[H - 1 - t] = A[t];
    O[H - 1 - t] = B[t];
  }
  for (std::size_t done = 0; done < pairs;) {
    const std::size_t P = std::min(kBlockPairs, pairs - done);
    for (std::size_t p = 0; p < P; ++p) {
      E[H + p] = in[2 * (done + p)];
      O[H + p] = in[2 * (done + p) + 1];
    }
    h.block(h.coefs.data(), h.num_taps, E, O, H, P, out + done);
    done += P;
    if (done < pairs) {
      std::memmove(E, E + P, H * sizeof(cf32));
      std::memmove(O, O + P, H * sizeof(cf32));
    }
  }
  // The rings keep only the newest R pairs: older stores would be overwritten.
  qn::PairRings<cf32> &r = h.rings;
  const std::size_t keep = std::min(pairs, r.len);
  r.pos_a -= pairs - keep;
  r.pos_b -= pairs - keep;
  r.wrap_positions();
  for (std::size_t q = pairs - keep; q < pairs; ++q) r.push(in[2 * q], in[2 * q + 1]);
}

}  // namespace

extern "C" {

QN_API hbdecim_t *hbdecim_create(std::size_t n, const float *v) {
  if (n == 0 || !v || n > (std::size_t{1} << 40)) return nullptr;
  auto h = qn::make_record<hbdecim_t>();
  if (!h) return nullptr;
  h->num_taps = n;
  h->mid = n >> 1;
  h->even = (n & 1) ? 0 : 1;
  h->rings.size_for(n);
  // Checked before anything is allocated or read from v.
  if (!qn::blob_fits(*h)) return nullptr;
  if (!h->coefs.allocate(n) || !h->rings.allocate()) return nullptr;
  for (std::size_t i = 0; i < n; ++i) h->coefs[i] = v[i] * 0.5f;
  // The block path pays for its copies only with SIMD: the scalar level
  // stays on the ring loop.
  const auto &variant = qn::choose_variant(qn::halfband_block_variants(), qn::simd_level());
  if (n <= kBlockMaxTaps && variant.needs != qn::SimdLevel::kScalar) h->block = variant.fn;
  return h.release();
}

QN_API void hbdecim_destroy(hbdecim_t *h) { qn::destroy_record(h); }

QN_API void hbdecim_reset(hbdecim_t *h) {
  if (!h) return;
  h->rings.reset();
  h->pending = 0;
  h->pending_sample = cf32{0, 0};
}

QN_API std::size_t hbdecim_execute(hbdecim_t *h, const cf32 *in, std::size_t n_in, cf32 *out,
                                   std::size_t out_cap) {
  if (!h || !in || !out || n_in == 0 || out_cap == 0) return 0;
  std::size_t k = 0, m = 0;
  if (h->pending == 1) {
    out[m++] = take_pair(*h, h->pending_sample, in[0]);
    k = 1;
    h->pending = 0;
  } else if (n_in == 1) {
    h->pending_sample = in[0];
    h->pending = 1;
    return 0;
  }
  if (h->block) {
    const std::size_t pairs = std::min((n_in - k) / 2, out_cap - m);
    run_blocks(*h, in + k, pairs, out + m);
    k += 2 * pairs;
    m += pairs;
  }
  for (; k + 1 < n_in && m < out_cap; k += 2) out[m++] = take_pair(*h, in[k], in[k + 1]);
  if (k < n_in) {  // a lone last sample, or the first one past a full out
    h->pending_sample = in[k];
    h->pending = 1;
  }
  return m;
}

QN_API double hbdecim_get_rate(const hbdecim_t *h) { return h ? 0.5 : 0.0; }

QN_API std::size_t hbdecim_get_num_taps(const hbdecim_t *h) { return h ? h->num_taps : 0; }

QN_API double hbdecim_dc_gain(const hbdecim_t *h) {
  if (!h) return 0.0;
  double sum = 0.5;
  for (std::size_t i = 0; i < h->mid; ++i) sum += 2.0 * static_cast<double>(h->coefs[i]);
  return sum;
}

QN_API std::size_t hbdecim_state_bytes(const hbdecim_t *h) { return qn::handle_state_bytes(h); }

QN_API void hbdecim_get_state(const hbdecim_t *h, void *blob) { qn::handle_get_state(h, blob); }

QN_API int hbdecim_set_state(hbdecim_t *h, const void *blob) { return qn::handle_set_state(h, blob); }

}  // extern "C"
