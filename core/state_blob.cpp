/*
 * Stamps and verifies the fixed header in front of a block's state blob, so that blob_check can
 * refuse a wrong kind, version or length before any payload is read.
 */
#include "core/state_blob.hpp"

namespace qn {

void blob_write_header(void *out, const BlobKind &kind, std::size_t total) noexcept {
  state_header_t h;
  std::memcpy(h.magic, kind.magic, 4);
  h.version = kind.version;
  h.format = kBlobFormat;
  h.reserved0 = 0;
  // Exact only for totals up to kBlobMaxBytes, the limit blob_fits checks.
  h.total_bytes = static_cast<std::uint32_t>(total);
  h.reserved1 = 0;
  std::memcpy(out, &h, sizeof h);
}

bool blob_header_ok(const void *in, const BlobKind &kind, std::size_t total) noexcept {
  state_header_t h;
  std::memcpy(&h, in, sizeof h);
  return std::memcmp(h.magic, kind.magic, 4) == 0 && h.version == kind.version &&
         h.format == kBlobFormat && total <= kBlobMaxBytes && h.total_bytes == total;
}

static_assert(sizeof(state_header_t) == kBlobHeaderBytes, "header is 16 bytes");

}  // namespace qn
