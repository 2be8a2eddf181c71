// Seed corpus for the fuzz targets: valid blobs of each kind's fixed
// configuration, fresh and after some streaming.
//   fuzz_corpus write <dir>   (re)writes <dir>/<kind>/{fresh,mid,late} and the
//                             create-arguments seeds <dir>/create_args/*
//   fuzz_corpus check <dir>   every kind has seeds, and each one restores
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/kinds.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<cf32> ramp(std::size_t n) {
  std::vector<cf32> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = cf32{static_cast<float>(i % 97) / 97.0f - 0.5f, static_cast<float>(i % 89) / 89.0f - 0.5f};
  return x;
}

std::vector<unsigned char> snapshot(const qn_fuzz::Kind &k, const void *b) {
  std::vector<unsigned char> s(k.state_bytes(b));
  k.get_state(b, s.data());
  return s;
}

bool write_seeds(const qn_fuzz::Kind &k, const fs::path &dir) {
  void *b = k.make();
  if (!b) return false;
  fs::create_directories(dir);
  const auto x = ramp(qn_fuzz::kMaxStream);
  const struct {
    const char *name;
    std::size_t feed;  // samples streamed before this snapshot
  } seeds[] = {{"fresh", 0}, {"mid", 100}, {"late", 3000}};
  for (const auto &s : seeds) {
    for (std::size_t at = 0; at < s.feed; at += 1000) {
      const std::size_t len = s.feed - at < 1000 ? s.feed - at : 1000;
      k.stream(b, x.data() + at, len);
    }
    const auto blob = snapshot(k, b);
    std::ofstream(dir / s.name, std::ios::binary).write(reinterpret_cast<const char *>(blob.data()),
                                                        static_cast<std::streamsize>(blob.size()));
  }
  k.destroy(b);
  return true;
}

bool check_seeds(const qn_fuzz::Kind &k, const fs::path &dir) {
  if (!fs::is_directory(dir)) {
    std::fprintf(stderr, "%s: no seeds in %s\n", k.name.c_str(), dir.c_str());
    return false;
  }
  bool ok = true;
  int count = 0;
  for (const auto &entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<unsigned char> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    void *b = k.make();
    const bool good = b && blob.size() == k.state_bytes(b) && k.set_state(b, blob.data()) == 0 &&
                      snapshot(k, b) == blob;
    if (!good) std::fprintf(stderr, "%s: seed %s no longer restores\n", k.name.c_str(), entry.path().c_str());
    ok = ok && good;
    ++count;
    k.destroy(b);
  }
  return ok && count > 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|check <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  bool ok = true;
  if (mode == "write") {
    // Seeds of the create-arguments target: each create once, with the
    // argument bytes counting up (ordinary values come first in its table).
    const fs::path dir = fs::path(argv[2]) / "create_args";
    fs::create_directories(dir);
    for (int create = 0; create < 13; ++create) {
      std::string seed(1, static_cast<char>(create));
      for (int i = 0; i < 31; ++i) seed += static_cast<char>(2 + i % 16);
      std::ofstream(dir / ("create_" + std::to_string(create)), std::ios::binary) << seed;
    }
  }
  for (const auto &k : qn_fuzz::kinds()) {
    const fs::path dir = fs::path(argv[2]) / k.name;
    ok = (mode == "write" ? write_seeds(k, dir) : check_seeds(k, dir)) && ok;
  }
  return ok ? 0 : 1;
}
