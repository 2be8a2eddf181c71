// libFuzzer target: arbitrary bytes restored into a block of fixed
// configuration (kind chosen at build time by QN_FUZZ_KIND), then a few
// samples streamed through every streaming form of the block.
//
// The blob buffer is exactly state_bytes long (shorter inputs are zero
// padded, longer ones cut), so any read past what the block may assume is an
// overflow the sanitizer sees. reserved0 (byte 7) is never examined by a
// restore, so the harness uses it as its own control byte: an odd value
// patches total_bytes to the right length so that the payload is reached,
// the upper bits choose the stream length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/kinds.hpp"

namespace {

const qn_fuzz::Kind &this_kind() {
  static const qn_fuzz::Kind *k = qn_fuzz::find_kind(QN_FUZZ_KIND);
  if (!k) std::abort();
  return *k;
}

std::vector<unsigned char> snapshot(const qn_fuzz::Kind &k, const void *b) {
  std::vector<unsigned char> s(k.state_bytes(b));
  k.get_state(b, s.data());
  return s;
}

const std::vector<cf32> &input() {
  static const std::vector<cf32> x = [] {
    std::vector<cf32> v(qn_fuzz::kMaxStream);
    std::uint32_t s = 12345;
    for (auto &c : v) {
      s = s * 1664525u + 1013904223u;
      c.re = static_cast<float>(static_cast<std::int32_t>(s)) * 4.656613e-10f;
      s = s * 1664525u + 1013904223u;
      c.im = static_cast<float>(static_cast<std::int32_t>(s)) * 4.656613e-10f;
    }
    return v;
  }();
  return x;
}

// One block for the whole run, brought back to its fresh state before each
// input: reset, then its own fresh blob (which also puts back settings that
// a blob carries, such as the AGC's).
struct Block {
  const qn_fuzz::Kind &k = this_kind();
  void *b = k.make();
  std::vector<unsigned char> fresh = b ? snapshot(k, b) : std::vector<unsigned char>();
  ~Block() { k.destroy(b); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Block block;
  const qn_fuzz::Kind &k = block.k;
  void *b = block.b;
  if (!b) std::abort();
  k.reset(b);
  if (k.set_state(b, block.fresh.data()) != 0 || snapshot(k, b) != block.fresh) std::abort();
  const std::vector<unsigned char> &fresh = block.fresh;
  const std::size_t n = fresh.size();

  unsigned char *blob = static_cast<unsigned char *>(std::malloc(n));
  std::memset(blob, 0, n);
  std::memcpy(blob, data, size < n ? size : n);
  const unsigned control = blob[7];
  if (control & 1) {
    const std::uint32_t total = static_cast<std::uint32_t>(n);
    std::memcpy(blob + 8, &total, sizeof total);
  }
  // The header as this block would accept it (reserved bytes aside).
  const bool header_ok = std::memcmp(blob, fresh.data(), 7) == 0 && std::memcmp(blob + 8, fresh.data() + 8, 4) == 0;

  const int rc = k.set_state(b, blob);
  if (rc != 0 && rc != ERR_INVAL) std::abort();  // the one error code
  if (!header_ok && (rc == 0 || snapshot(k, b) != fresh)) std::abort();  // refused, unchanged
  if (rc == 0) {
    // Whatever was accepted, the block's own snapshot of it is accepted too
    // and describes the same state.
    const auto once = snapshot(k, b);
    if (once.size() != n || k.set_state(b, once.data()) != 0 || snapshot(k, b) != once) std::abort();
  }
  std::free(blob);

  const std::size_t len = 1 + (control >> 1) * 16;
  const cf32 *x = input().data();
  k.stream(b, x, len / 2);
  k.stream(b, x + len / 2, len - len / 2);
  if (k.state_bytes(b) != n) std::abort();
  (void)snapshot(k, b);
  return 0;
}
