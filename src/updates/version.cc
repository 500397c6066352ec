/*
 * Reads and compares companion release versions. ParseVersion trims the text, drops one leading
 * "v" and any "-" or "+" label, then reads exactly three dot-separated numbers through readNumber.
 * Compare orders them field by field, and Newer parses both texts, so unreadable text is never
 * newer.
 */
#include "updates/version.h"

#include <limits>

#include "updates/unicode.h"

namespace morrow::updates {
namespace {

// Rejects empty text and a leading zero other than "0" itself. The overflow test runs before each
// step: "9223372036854775807" reads, but "9223372036854775808" gives nothing, since
// 922337203685477580 exceeds (max-8)/10.
std::optional<int64_t> readNumber(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

int Version::Compare(const Version& other) const {
  if (Major != other.Major) return Major < other.Major ? -1 : 1;
  if (Minor != other.Minor) return Minor < other.Minor ? -1 : 1;
  if (Patch != other.Patch) return Patch < other.Patch ? -1 : 1;
  return 0;
}

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = trimUnicodeSpace(text);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  if (size_t cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);

  int64_t parts[3];
  for (int i = 0; i < 3; i++) {
    size_t dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = readNumber(s.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    s = i < 2 ? s.substr(dot + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = ParseVersion(candidate);
  auto b = ParseVersion(current);
  return a && b && a->Compare(*b) > 0;
}

}  // namespace morrow::updates
