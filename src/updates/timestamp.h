// RFC 3339 date and time, as the manifest's "published" member holds it.
//
// A Timestamp is an instant (seconds and nanoseconds since the Unix epoch)
// together with the UTC offset it was written with, so that a manifest read
// and written again keeps its text. Two timestamps are ordered by instant
// only: 2024-05-01T12:00:00Z and 2024-05-01T14:00:00+02:00 compare equal.
//
//   auto t = parseTimestamp("2024-05-01T12:00:00.25+02:00");
//   formatTimestamp(*t, true)   // "2024-05-01T12:00:00.25+02:00"
//   formatTimestamp(*t, false)  // "2024-05-01T12:00:00+02:00"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::updates {

// Seconds from 1970-01-01T00:00:00Z back to 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroInstant = -62135596800;

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z. The default is the zero instant,
  // 0001-01-01T00:00:00Z, which stands for "no time".
  int64_t seconds = kZeroInstant;
  // Fraction of the second, 0 to 999,999,999 nanoseconds.
  int32_t nanos = 0;
  // Seconds east of UTC as written; 0 is written "Z".
  int32_t offset = 0;

  // True for the zero instant, whatever offset it was written with.
  bool isZero() const { return seconds == kZeroInstant && nanos == 0; }
  // -1, 0 or +1 as this instant lies before, at or after `other`'s.
  int compare(const Timestamp& other) const;

  // Same instant written the same way (use compare for the instant alone).
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Reads RFC 3339 text: "YYYY-MM-DD" "T" "hh:mm:ss", an optional fraction of
// one or more digits (digits past the ninth are dropped), then "Z" or an
// offset "+hh:mm" / "-hh:mm". Years run 0000 to 9999; the day must exist in
// its month; a leap second (":60") does not read. Nothing else is accepted.
core::Result<Timestamp> parseTimestamp(std::string_view text);

// Writes RFC 3339 text in the timestamp's own offset ("Z" when it is 0).
// With `fraction`, a non-zero fraction follows the seconds without trailing
// zeros (".25"); without it the time ends at the second. Fails when the
// timestamp cannot be written so: a year outside 0000 to 9999 in its offset,
// nanoseconds outside 0 to 999,999,999, or an offset that is not a whole
// number of minutes under 24 hours.
core::Result<std::string> formatTimestamp(const Timestamp& t, bool fraction);

}  // namespace morrow::updates
