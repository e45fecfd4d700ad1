#include "updater/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::updater {
namespace {

// Each row: v, w and the expected ranking of v against w. The rows of the running version
// "1.55.4-10" are the upgrade decisions the job makes.
TEST(SemverCompareTest, PrecedenceTable) {
  struct Row {
    std::string v, w;
    int want;
  };
  const Row rows[] = {
      // The running version against offered ones.
      {"v1.55.4-10", "v1.55.4-10", 0},
      {"v1.55.4", "v1.55.4-10", 1},     // a release ranks above its pre-release
      {"v1.55.4-9", "v1.55.4-10", -1},  // numeric identifiers compare as numbers
      {"v1.56.0-1", "v1.55.4-10", 1},
      {"vv1.55.5", "v1.55.4-10", -1},  // an offered "v1.55.5" becomes invalid
      {"v", "v1.55.4-10", -1},         // an empty offered version
      // Numbers compare as numbers, whatever their length.
      {"v1.10.0", "v1.9.0", 1},
      {"v2.0.0", "v10.0.0", -1},
      {"v123456789012345678901.0.0", "v123456789012345678902.0.0", -1},
      // Short forms stand for the missing zeros.
      {"v1", "v1.0.0", 0},
      {"v1.2", "v1.2.0", 0},
      {"v1.2", "v1.1.9", 1},
      // Pre-release identifiers: numeric below alphanumeric, ASCII order, shorter list lower.
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-alpha.beta", "v1.0.0-beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-beta.11", "v1.0.0-rc.1", -1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0-1", "v1.0.0-a", -1},
      {"v1.0.0-B", "v1.0.0-a", -1},
      {"v1.0.0-x-y", "v1.0.0-x", 1},
      // Build metadata is ignored; leading zeros are allowed there only.
      {"v1.0.0+build.5", "v1.0.0+other", 0},
      {"v1.0.0-rc.1+001", "v1.0.0-rc.1", 0},
      // Invalid texts rank below every valid one and equal among themselves.
      {"v01.0.0", "v0.0.1", -1},
      {"v1.02.0", "v0.0.1", -1},
      {"v1.0.0-01", "v0.0.1", -1},
      {"v1.2-rc.1", "v0.0.1", -1},  // a short form takes no pre-release
      {"v1.0.0-", "v0.0.1", -1},
      {"v1.0.0-a..b", "v0.0.1", -1},
      {"v1.0.0+", "v0.0.1", -1},
      {"v1.0.0-a_b", "v0.0.1", -1},
      {"1.0.0", "v0.0.1", -1},
      {"v1.0.0.0", "v0.0.1", -1},
      {"v1.", "v0.0.1", -1},
      {"v1.0.0 ", "v0.0.1", -1},
      {"garbage", "v1.0.0-x", -1},
      {"garbage", "vv1", 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(semverCompare(r.v, r.w), r.want) << r.v << " vs " << r.w;
    EXPECT_EQ(semverCompare(r.w, r.v), -r.want) << r.w << " vs " << r.v;
  }
  EXPECT_TRUE(semverIsValid("v0.0.0-0.a.b-c+x.01"));
  EXPECT_FALSE(semverIsValid("v1.0.0-a+b+c"));
}

}  // namespace
}  // namespace zorvex::updater
