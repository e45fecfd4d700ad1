/*
 * Implements RandomSource as one Mersenne Twister behind a mutex, and holds its process-wide slot.
 */
#include "base/random.h"

#include <memory>

namespace zorvex::base {

void RandomSource::Seed(uint64_t seed) {
  std::lock_guard lock(mu_);
  generator_.seed(seed);
}

double RandomSource::Fraction() {
  std::lock_guard lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
}

int64_t RandomSource::Intn(int64_t n) {
  std::lock_guard lock(mu_);
  // Intn(6) gives 0 to 5 inclusive; a fresh distribution each call keeps no state between draws.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(generator_);
}

ProcessWide<RandomSource>& ProcessRandom() {
  static ProcessWide<RandomSource> source([] { return std::make_shared<RandomSource>(); });
  return source;
}

}  // namespace zorvex::base
