/*
 * Handles percent-escaping for the site: it decodes query strings and form bodies into a
 * name-to-value map and encodes values placed into redirect URIs. Decoding keeps malformed escapes
 * as they stand instead of failing.
 */
#include "devrealm/url_form.h"

#include <cctype>

namespace morrow::devrealm {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryUnescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both following characters must be hex digits, so "%zz" and a trailing "%4" are copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, so a space becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view raw) {
  std::map<std::string, std::string> out;
  size_t pairs = 0;
  while (!raw.empty() && pairs < 64) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs, such as those from "a=1&&b=2", are skipped and do not count toward the 64-pair
    // limit.
    if (pair.empty()) continue;
    pairs++;
    size_t eq = pair.find('=');
    std::string key = queryUnescape(pair.substr(0, eq));
    // A pair without '=' gets an empty value. Because emplace never replaces an entry, a repeated
    // name keeps its first value.
    std::string value = eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace morrow::devrealm
