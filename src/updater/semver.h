// Version precedence of Semantic Versioning 2.0.0, on texts that begin with "v". The upgrade job
// compares an offered package version with its own this way; only a strictly higher version
// leads to an upgrade.
#pragma once

#include <string_view>

namespace zorvex::updater {

// True when `v` is a valid version: "v" then MAJOR, MAJOR.MINOR or MAJOR.MINOR.PATCH (numbers
// without leading zeros), the full form optionally followed by "-PRERELEASE" and "+BUILD".
bool semverIsValid(std::string_view v);

// -1, 0 or +1 as `v` ranks below, equal to or above `w`. The short forms count as if the missing
// numbers were 0, build metadata is ignored, and an invalid text ranks below every valid one
// (two invalid texts rank equal).
int semverCompare(std::string_view v, std::string_view w);

}  // namespace zorvex::updater
