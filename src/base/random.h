// The process's pseudo-random numbers: the jitter of retries, breakers and token refreshes, and
// the choice among equal candidates. Not for secrets: nothing here is cryptographic.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "base/process_wide.h"

namespace zorvex::base {

// One generator, seeded from the system's entropy source when made, shared under a lock. The
// methods are virtual so that a test can put a source of known numbers in the process-wide
// slot.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Starts the sequence again from `seed`.
  virtual void Seed(uint64_t seed);
  // Uniform in [0, 1).
  virtual double Fraction();
  // Uniform whole number in [0, n); n must be positive.
  virtual int64_t Intn(int64_t n);

 private:
  std::mutex mu_;
  std::mt19937_64 generator_{std::random_device{}()};  // guarded by mu_
};

// The process-wide source.
ProcessWide<RandomSource>& ProcessRandom();

// Shorthands for the process-wide source's numbers.
inline double RandomFraction() { return ProcessRandom().Get()->Fraction(); }
inline int64_t RandomIntn(int64_t n) { return ProcessRandom().Get()->Intn(n); }

}  // namespace zorvex::base
