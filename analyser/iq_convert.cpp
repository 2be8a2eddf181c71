// Raw IQ conversion: the scalar reference row (built without
// vectorisation), the table, and the C interface.
#include "analyser/iq_convert.hpp"

#include "analyser/iq_convert_body.hpp"

namespace qn {
namespace detail {
// Converts raw IQ samples to cf32 through a table of per-SIMD-level kernel rows. A call to
// iq_convert checks its arguments, takes a row by the CPU's level, then the row's kernel by
// format.
const IqConvertKernels kIqScalar = kIqBodyRow;
}

namespace {
// Keep levels ascending: the choice takes the last row reached, so a lower level placed later
// would win.
constexpr KernelVariant<const IqConvertKernels *> kRows[] = {
    {SimdLevel::kScalar, "scalar", &detail::kIqScalar},
#if defined(__x86_64__)
    {SimdLevel::kSse2, "sse2", &detail::kIqSse2},
    {SimdLevel::kAvx2, "avx2", &detail::kIqAvx2},
    {SimdLevel::kAvx512, "avx512", &detail::kIqAvx512},
#endif
#if defined(__aarch64__)
    {SimdLevel::kNeon, "neon", &detail::kIqNeon},
#endif
};
}  // namespace

KernelVariants<const IqConvertKernels *> iq_convert_variants() noexcept { return kRows; }

const IqConvertKernels &iq_convert_choose(SimdLevel level) noexcept {
  return *choose_kernel(iq_convert_variants(), level);
}

IqConvertKernel iq_convert_kernel(const IqConvertKernels &row, int format) noexcept {
  switch (format) {
    case IQ_CF32: return row.cf32_;
    case IQ_CU8: return row.cu8;
    case IQ_CS8: return row.cs8;
    case IQ_CS16: return row.cs16;
    default: return nullptr;
  }
}

std::size_t iq_bytes(int format) noexcept {
  switch (format) {
    case IQ_CF32: return 2 * sizeof(float);
    case IQ_CU8:
    case IQ_CS8: return 2;
    case IQ_CS16: return 2 * sizeof(std::int16_t);
    default: return 0;
  }
}

// A sample is two equal components, so cs16 gives 4 / 2 = 2; an unknown format stays 0.
std::size_t iq_align(int format) noexcept { return iq_bytes(format) / 2; }

}  // namespace qn

extern "C" {

QN_API size_t iq_sample_bytes(int format) { return qn::iq_bytes(format); }

QN_API size_t iq_convert(int format, const void *in, size_t n, float centre, float mult, cf32 *out) {
  const std::size_t align = qn::iq_align(format);
  // Testing align first keeps the modulo from dividing by zero. Null pointers pass when n is 0,
  // and a refusal returns 0 just as empty input does.
  if (!align || (n && (!in || !out)) || reinterpret_cast<std::uintptr_t>(in) % align) return 0;
  // The kernel is non-null here because iq_bytes and iq_convert_kernel accept the same formats; a
  // new format must go into both.
  if (n) qn::iq_convert_kernel(qn::iq_convert_choose(qn::simd_level()), format)(in, n, centre, mult, out);
  return n;
}

}  // extern "C"
