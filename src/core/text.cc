/*
 * Escapes text for logs and validates UTF-8, all through one decoder, DecodeRune. It also converts
 * bytes to and from hex and the two base64 alphabets, draws random bytes from OpenSSL, and offers
 * small ASCII string helpers. Decoders return Result and report the first bad input.
 */
#include "core/text.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace morrow::core {

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or -1 and 1 for an invalid byte (overlong forms, surrogates and values past
// U+10FFFF are invalid, as Go's decoder has them).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Each byte is read as unsigned so that comparisons against 0x80 and the bit masks hold for
  // bytes above 127 even where char is signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // The lead byte fixes the sequence length and its payload bits; min rejects overlong forms, so
  // C0 80 decodes to 0, which is below 0x80, and fails.
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return {-1, 1};
  // A truncated or broken sequence consumes only its lead byte, so the following bytes are
  // examined again on their own.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Printable as Go's unicode.IsPrint has it, for the ranges that matter in
// practice: control characters, format characters, separators other than
// the ASCII space, private use and non-characters are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
      return false;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masking the low 16 bits catches values ending in FFFE or FFFF in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // An undecodable byte becomes a two-digit lowercase \x escape, so 0xFF prints as \xff; only
    // that byte is consumed.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Printable code points are copied as their original bytes, so non-ASCII text stays
        // readable.
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else {
          char buf[16];
          if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that the log field reads key="" instead of key= followed by
  // nothing.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A backslash is printable, so a backslash alone does not trigger quoting.
    if (r < 0 || r == ' ' || r == '"' || r == '=' || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // Each invalid byte is replaced separately, so two bad bytes give two replacement sequences
      // and the output can be longer than the input.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> Unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Length is checked before any digit, so "abc" reports odd length even if it holds non-hex
  // characters.
  if (text.size() % 2) return Fail(Error::New("encoding/hex: odd length hex string"));
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The error names the first bad character of the failing pair, so "0g" reports "g".
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: {}", Quote(std::string_view(&bad, 1))));
    }
    // For example, "7f" gives 7 << 4 | 15 = 127.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every three input bytes form a 24-bit value cut into four 6-bit indices. A final single byte
// gives two characters plus "==", and two bytes give three plus "=". Example: "M" (0x4D) gives
// indices 19 and 16, so the output is "TQ==".
std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Strict decoding: padding exactly as the form requires, no stray bits in
// the last character. "\r" and "\n" are skipped (as line-wrapped input has
// them). Errors name the offset of the first bad input byte.
Result<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  // The reverse table is rebuilt from the alphabet on each call; -1 marks a byte outside the
  // alphabet.
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int k = 0; k < 64; k++) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // sextets in acc
  size_t padding = 0;
  size_t padAt = 0;
  auto corrupt = [](size_t at) {
    return Errorf("illegal base64 data at input byte {}", at);
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // Once padding has begun, only "=" (or a skipped line break) may follow.
    if (padding) {
      if (c != '=') return Fail(corrupt(i));
      padding++;
      continue;
    }
    if (c == '=') {
      // "=" is allowed only in the padded form and only after at least two characters of a
      // quantum, so "A=" fails at the "=".
      if (!pad || n < 2) return Fail(corrupt(i));
      padding = 1;
      padAt = i;
      continue;
    }
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(corrupt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    n++;
    if (n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8 & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  // One leftover character carries just 6 bits, too few for a byte.
  if (n == 1) return Fail(corrupt(in.size()));
  if (pad) {
    // Padding must complete the quantum exactly: two leftover characters need "==" and three need
    // "=", so "TQ=" fails at its "=".
    if (n != 0 && padding != static_cast<size_t>(4 - n)) return Fail(corrupt(padding ? padAt : in.size()));
    if (n == 0 && padding) return Fail(corrupt(padAt));
  }
  // Two characters hold 12 bits, of which one byte uses 8, so the low 4 bits must be zero; "TR=="
  // leaves 1 there and fails.
  if (n == 2) {
    if (acc & 0xF) return Fail(corrupt(in.size() - 1));
    out.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    // Three characters hold 18 bits for two bytes, so the low 2 bits must be zero.
    if (acc & 0x3) return Fail(corrupt(in.size() - 1));
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2 & 0xFF));
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view bytes) { return Encode(bytes, kStd, true); }
Result<std::string> Unbase64(std::string_view text) { return Decode(text, kStd, true); }
// The URL-safe form is unpadded both ways, so Unbase64URL rejects any "=".
std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURL, false); }
Result<std::string> Unbase64URL(std::string_view text) { return Decode(text, kURL, false); }

// Callers always get exactly n bytes: on failure the process prints a message to standard error
// and aborts. For n == 0, the random source is not called.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Only the six ASCII whitespace bytes count; the result is a view into s, so s must outlive it.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first letter is lowered only when the second is not uppercase: "Failed" becomes "failed",
// "HTTP error" stays as it is, and "A" becomes "a".
std::string LowerFirst(std::string message) {
  auto upper = [&](size_t i) { return i < message.size() && message[i] >= 'A' && message[i] <= 'Z'; };
  if (upper(0) && !upper(1)) message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

// Case is folded for ASCII letters only; bytes above 127 must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // Any colon is taken to mean an IPv6 literal, so "::1" with port 8080 gives "[::1]:8080".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The five characters HTML treats as special are replaced, the two quote marks by numeric
// references; all other bytes pass through.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace morrow::core
