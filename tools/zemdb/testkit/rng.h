// A small seeded random generator (SplitMix64) whose output depends only on
// the seed, so generated databases and injected damage repeat exactly on
// every platform and standard library.
#pragma once

#include <cstdint>

namespace zem::zemdb {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // In [0, n) (the modulo bias is far below anything a test could see);
  // REQUIRES: n > 0.
  uint64_t Below(uint64_t n) { return Next() % n; }

  // Uniform in [lo, hi]; REQUIRES: lo <= hi.
  int64_t Between(int64_t lo, int64_t hi) { return lo + int64_t(Below(uint64_t(hi - lo) + 1)); }

  // Uniform in [0, 1).
  double Unit() { return double(Next() >> 11) * 0x1.0p-53; }

  bool Chance(double p) { return Unit() < p; }

 private:
  uint64_t state_;
};

}  // namespace zem::zemdb
