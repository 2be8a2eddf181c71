// The conversion loop, compiled once per variant (each including translation
// unit sets its own instruction set); every component on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analyser/iq_convert.hpp"

namespace {

template <class T>
void iq_convert_body(const void *in, std::size_t n, float centre, float mult, cf32 *out) {
  const T *v = static_cast<const T *>(in);
  float *o = reinterpret_cast<float *>(out);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const float d = static_cast<float>(v[i]) - centre;
    o[i] = d * mult;
  }
}

// This translation unit's row: cf32, cu8, cs8, cs16.
constexpr qn::IqConvertKernels kIqBodyRow{iq_convert_body<float>, iq_convert_body<std::uint8_t>,
                                          iq_convert_body<std::int8_t>, iq_convert_body<std::int16_t>};

}  // namespace
