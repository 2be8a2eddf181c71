// Small spectra for the bench-measurement tests.
#pragma once

#include <cmath>
#include <vector>

#include "quenra/quenra.h"

namespace qn_test {

struct Spectrum {
  std::vector<double> freq, level;
  int is_db = 0;
  double enbw = 1.0;
  meas_spectrum_t view() const { return meas_spectrum_t{freq.data(), level.data(), freq.size(), is_db, enbw}; }
};

// n bins spaced df from f0, every level `value`.
inline Spectrum flat(std::size_t n, double f0, double df, double value, int is_db = 0, double enbw = 1.0) {
  Spectrum s;
  for (std::size_t i = 0; i < n; ++i) {
    s.freq.push_back(f0 + df * static_cast<double>(i));
    s.level.push_back(value);
  }
  s.is_db = is_db;
  s.enbw = enbw;
  return s;
}

// dB levels on an axis 0, 1, 2, ... Hz.
inline Spectrum db_trace(std::vector<double> levels) {
  Spectrum s;
  for (std::size_t i = 0; i < levels.size(); ++i) s.freq.push_back(static_cast<double>(i));
  s.level = std::move(levels);
  s.is_db = 1;
  return s;
}

}  // namespace qn_test
