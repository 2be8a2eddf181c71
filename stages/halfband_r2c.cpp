// Real-to-complex half-band decimator: mixing by -fs/4, half-band low-pass
// and decimation by 2 in one polyphase pass over two doubled real rings.
#include "core/alloc.hpp"
#include "core/buffer.hpp"
#include "core/state_blob.hpp"
#include "stages/pair_rings.hpp"

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "positions are stored as u64");

struct hbdecim_r2c_t {
  std::size_t num_taps = 0;    // n, as given at create
  std::uint32_t even = 0;      // 1 when n is even
  float center_sign = 1.0f;    // sign of the centre term
  qn::Buffer<float> coefs;     // 0.5 (-1)^i taps[i]
  qn::PairRings<float> rings;  // first- and second-of-pair histories
  std::uint32_t pending = 0;   // 1 when a sample waits for its partner
  float pending_sample = 0.0f;
  std::uint32_t flip = 0;      // 1: the next output is negated
};

template <>
struct qn::BlobLayout<hbdecim_r2c_t> {
  static constexpr BlobKind kind{{'H', 'B', 'R', '2'}, 1};
  template <class Self, class Archive>
  static void visit(Self &h, Archive &ar) {
    ar.field(h.rings.pos_a);
    ar.field(h.rings.pos_b);
    ar.field(h.pending);
    ar.field(h.pending_sample);
    ar.field(h.flip);
    ar.array(h.rings.a.data(), 2 * h.rings.len);
    ar.array(h.rings.b.data(), 2 * h.rings.len);
    if constexpr (Archive::kReading) h.rings.wrap_positions();
  }
};
QN_BLOB_CHECK(hbdecim_r2c_t)

namespace {

// sum_k c[k] * (near[k] - far[-k]) over K pairs, in the four-partial-sum
// order: pairs k = 0, 1, 2, 3 (mod 4) of the first 4 floor(K/4) pairs,
// combined as (s0 + s2) + (s1 + s3), then the rest in increasing k.
float folded_sum(const float *c, const float *near, const float *far, std::size_t K) {
  float sum = 0.0f;
  std::size_t k = 0;
  if (K >= 4) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (; k + 4 <= K; k += 4) {
      s0 += c[k] * (near[k] - *(far - k));
      s1 += c[k + 1] * (near[k + 1] - *(far - (k + 1)));
      s2 += c[k + 2] * (near[k + 2] - *(far - (k + 2)));
      s3 += c[k + 3] * (near[k + 3] - *(far - (k + 3)));
    }
    sum = (s0 + s2) + (s1 + s3);
  }
  for (; k < K; ++k) sum += c[k] * (near[k] - *(far - k));
  return sum;
}

cf32 take_pair(hbdecim_r2c_t &h, float first, float second) {
  h.rings.push(first, second);
  const float *A = h.rings.window_a();
  const float *B = h.rings.window_b();
  const std::size_t n = h.num_taps;
  float re, im;
  if (h.even) {
    re = 2.0f * folded_sum(h.coefs.data(), A, A + (n - 1), n / 2);
    im = h.center_sign * B[n / 2];
  } else {
    const std::size_t c = (n - 1) / 2;
    im = 2.0f * folded_sum(h.coefs.data(), B + 1, B + (n - 1), c);
    re = h.center_sign * A[c];
  }
  const cf32 y = h.flip ? cf32{-re, -im} : cf32{re, im};
  h.flip ^= 1u;
  return y;
}

}  // namespace

extern "C" {

QN_API hbdecim_r2c_t *hbdecim_r2c_create(std::size_t n, const float *taps) {
  if (n == 0 || !taps || n > (std::size_t{1} << 40)) return nullptr;
  auto h = qn::make_record<hbdecim_r2c_t>();
  if (!h) return nullptr;
  h->num_taps = n;
  h->even = (n & 1) ? 0 : 1;
  if (h->even)
    h->center_sign = (n % 4 == 2) ? 1.0f : -1.0f;
  else
    h->center_sign = (((n - 1) / 2) % 2 == 0) ? 1.0f : -1.0f;
  h->rings.size_for(n);
  // Checked before anything is allocated or read from taps.
  if (!qn::blob_fits(*h)) return nullptr;
  if (!h->coefs.allocate(n) || !h->rings.allocate()) return nullptr;
  for (std::size_t i = 0; i < n; ++i) h->coefs[i] = 0.5f * ((i & 1) ? -taps[i] : taps[i]);
  return h.release();
}

QN_API void hbdecim_r2c_destroy(hbdecim_r2c_t *h) { qn::destroy_record(h); }

QN_API void hbdecim_r2c_reset(hbdecim_r2c_t *h) {
  if (!h) return;
  h->rings.reset();
  h->pending = 0;
  h->pending_sample = 0.0f;
  h->flip = 0;
}

QN_API std::size_t hbdecim_r2c_execute(hbdecim_r2c_t *h, const float *in, std::size_t n_in, cf32 *out,
                                       std::size_t out_cap) {
  if (!h || !in || !out || n_in == 0 || out_cap == 0) return 0;
  std::size_t k = 0, m = 0;
  const bool had_pending = h->pending == 1;
  h->pending = 0;
  if (had_pending) {  // n_in >= 1 and out_cap >= 1: the waiting sample always finds its partner
    out[m++] = take_pair(*h, h->pending_sample, in[0]);
    k = 1;
  }
  for (; k + 1 < n_in && m < out_cap; k += 2) out[m++] = take_pair(*h, in[k], in[k + 1]);
  if (k < n_in) {  // the first remaining sample waits; any after it are dropped
    h->pending_sample = in[k];
    h->pending = 1;
  }
  return m;
}

QN_API double hbdecim_r2c_get_rate(const hbdecim_r2c_t *h) { return h ? 0.5 : 0.0; }

QN_API std::size_t hbdecim_r2c_get_num_taps(const hbdecim_r2c_t *h) { return h ? h->num_taps : 0; }

QN_API std::size_t hbdecim_r2c_state_bytes(const hbdecim_r2c_t *h) { return qn::handle_state_bytes(h); }

QN_API void hbdecim_r2c_get_state(const hbdecim_r2c_t *h, void *blob) { qn::handle_get_state(h, blob); }

QN_API int hbdecim_r2c_set_state(hbdecim_r2c_t *h, const void *blob) { return qn::handle_set_state(h, blob); }

}  // extern "C"
