// Companion release versions: major.minor.patch.
//
// Release versions are compared to tell the player of a newer companion. A
// pre-release or build label ("2.0.1-rc.1", "2.0.1+7") is read but plays no
// part: 2.0.1-beta and 2.0.1 are the same release.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morrow::updates {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // Orders by major, then minor, then patch: -1, 0 or +1 as this version is
  // earlier than, the same as or later than `other`.
  int Compare(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Reads a release version. White space around the text and one leading
// lowercase "v" are dropped, the text is cut at its first "-" or "+", and the
// rest must be exactly three "."-separated decimal numbers, each without a
// leading zero (unless it is "0") and at most 2^63-1. Anything else gives
// no version: "2.0", "2.0.1.0", "02.0.1", "V2.0.1".
std::optional<Version> ParseVersion(std::string_view text);

// True when `candidate` is a strictly later release than `current`. False
// when either text is not a version (a development build "dev" never sees a
// newer release).
bool Newer(std::string_view candidate, std::string_view current);

}  // namespace morrow::updates
