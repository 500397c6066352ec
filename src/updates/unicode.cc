/*
 * Provides the manifest's Unicode white-space test, trimming and case-insensitive comparison,
 * working directly on UTF-8 bytes without building decoded strings. Each function reads its text
 * through decodeNext, which returns one code point and advances an index. Any byte it cannot read
 * becomes kInvalid after consuming exactly one byte, so a scan never stalls. lastStart finds where
 * the final code point begins, which lets hasEdgeSpace and trimUnicodeSpace work at the end of the
 * text. equalFoldUnicode compares two strings code point by code point, mapping each one through
 * fold, a binary search over kFoldRuns.
 */
#include "updates/unicode.h"

#include <algorithm>
#include <cstdint>

namespace morrow::updates {
namespace {

// This value lies above every Unicode scalar value, which end at 0x10FFFF, so it never equals a
// decoded code point, and isUnicodeSpace returns false for it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at s[i], advancing i; an invalid or overlong
// sequence yields kInvalid and consumes one byte.
char32_t decodeNext(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must ensure that i < s.size(), since the lead byte is read without a bounds check.
  const unsigned char c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  size_t n;
  char32_t cp, min;
  // n counts the continuation bytes after the lead, cp starts with the lead's payload bits, and
  // min is the smallest value that needs this length, which rejects overlong forms such as 0xC0
  // 0x80.
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    i++;
    return kInvalid;
  }
  // The lead byte and its n continuation bytes occupy i through i + n, so i + n must be below
  // s.size(). A sequence cut off at the end of the text fails here.
  if (i + n >= s.size()) {
    i++;
    return kInvalid;
  }
  // Each continuation byte adds six bits. For example, 0xC3 0xA4 gives (0x03 << 6) | 0x24 = 0xE4.
  for (size_t k = 1; k <= n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) {
      i++;
      return kInvalid;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, values beyond the Unicode range and UTF-16 surrogate halves are rejected even
  // when their bytes are well formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return kInvalid;
  }
  i += n + 1;
  return cp;
}

// Start of the last (possibly invalid) code point of a non-empty s.
size_t lastStart(std::string_view s) {
  // s must be non-empty. At most three continuation bytes are stepped over, the most a four-byte
  // sequence has.
  size_t start = s.size() - 1;
  for (size_t back = 0; back < 3 && start > 0 &&
                        (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       back++)
    start--;
  // Decoding from start tests the guess. For "a\xC3\xA4", start is 1 and the decode ends at 3,
  // which is the size, so 1 is returned. For a cut-off "\xE2\x82", start is 0 and the decode fails
  // after one byte, so the last byte is returned as its own invalid code point.
  size_t i = start;
  decodeNext(s, i);
  // When the sequence found does not end the text, the last byte stands alone.
  return i == s.size() ? start : s.size() - 1;
}

// Case-fold orbits as runs: for lo <= c <= hi with (c - lo) % stride == 0,
// the orbit's smallest member is c + delta. Generated from the Unicode 14
// character database (single-code-point upper and lower mappings, joined
// into orbits; the Turkic dotted and dotless i fold only to themselves, as
// Unicode's common and simple case folding has it).
struct FoldRun {
  // lo and hi bound a run inclusively, and delta is added to a member to reach the orbit's
  // smallest member.
  char32_t lo, hi;
  int stride, delta;
};
// Runs must stay sorted by lo and must not overlap, because fold takes the last run whose lo is at
// or below the code point. A code point in no run, or off its run's stride, is the smallest member
// of its orbit and folds to itself.
constexpr FoldRun kFoldRuns[] = {
    {0x0061, 0x007A, 1, -32},
    {0x00E0, 0x00F6, 1, -32},
    {0x00F8, 0x00FE, 1, -32},
    {0x0101, 0x012F, 2, -1},
    {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},
    {0x0178, 0x0178, 1, -121},
    {0x017A, 0x017E, 2, -1},
    {0x017F, 0x017F, 1, -300},
    {0x0183, 0x0185, 2, -1},
    {0x0188, 0x0188, 1, -1},
    {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},
    {0x0199, 0x0199, 1, -1},
    {0x01A1, 0x01A5, 2, -1},
    {0x01A8, 0x01A8, 1, -1},
    {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1},
    {0x01B4, 0x01B6, 2, -1},
    {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1},
    {0x01C5, 0x01C5, 1, -1},
    {0x01C6, 0x01C6, 1, -2},
    {0x01C8, 0x01C8, 1, -1},
    {0x01C9, 0x01C9, 1, -2},
    {0x01CB, 0x01CB, 1, -1},
    {0x01CC, 0x01CC, 1, -2},
    {0x01CE, 0x01DC, 2, -1},
    {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1},
    {0x01F2, 0x01F2, 1, -1},
    {0x01F3, 0x01F3, 1, -2},
    {0x01F5, 0x01F5, 1, -1},
    {0x01F6, 0x01F6, 1, -97},
    {0x01F7, 0x01F7, 1, -56},
    {0x01F9, 0x021F, 2, -1},
    {0x0220, 0x0220, 1, -130},
    {0x0223, 0x0233, 2, -1},
    {0x023C, 0x023C, 1, -1},
    {0x023D, 0x023D, 1, -163},
    {0x0242, 0x0242, 1, -1},
    {0x0243, 0x0243, 1, -195},
    {0x0247, 0x024F, 2, -1},
    {0x0253, 0x0253, 1, -210},
    {0x0254, 0x0254, 1, -206},
    {0x0256, 0x0257, 1, -205},
    {0x0259, 0x0259, 1, -202},
    {0x025B, 0x025B, 1, -203},
    {0x0260, 0x0260, 1, -205},
    {0x0263, 0x0263, 1, -207},
    {0x0268, 0x0268, 1, -209},
    {0x0269, 0x0269, 1, -211},
    {0x026F, 0x026F, 1, -211},
    {0x0272, 0x0272, 1, -213},
    {0x0275, 0x0275, 1, -214},
    {0x0280, 0x0280, 1, -218},
    {0x0283, 0x0283, 1, -218},
    {0x0288, 0x0288, 1, -218},
    {0x0289, 0x0289, 1, -69},
    {0x028A, 0x028B, 1, -217},
    {0x028C, 0x028C, 1, -71},
    {0x0292, 0x0292, 1, -219},
    {0x0371, 0x0373, 2, -1},
    {0x0377, 0x0377, 1, -1},
    {0x0399, 0x0399, 1, -84},
    {0x039C, 0x039C, 1, -743},
    {0x03AC, 0x03AC, 1, -38},
    {0x03AD, 0x03AF, 1, -37},
    {0x03B1, 0x03B8, 1, -32},
    {0x03B9, 0x03B9, 1, -116},
    {0x03BA, 0x03BB, 1, -32},
    {0x03BC, 0x03BC, 1, -775},
    {0x03BD, 0x03C1, 1, -32},
    {0x03C2, 0x03C2, 1, -31},
    {0x03C3, 0x03CB, 1, -32},
    {0x03CC, 0x03CC, 1, -64},
    {0x03CD, 0x03CE, 1, -63},
    {0x03D0, 0x03D0, 1, -62},
    {0x03D1, 0x03D1, 1, -57},
    {0x03D5, 0x03D5, 1, -47},
    {0x03D6, 0x03D6, 1, -54},
    {0x03D7, 0x03D7, 1, -8},
    {0x03D9, 0x03EF, 2, -1},
    {0x03F0, 0x03F0, 1, -86},
    {0x03F1, 0x03F1, 1, -80},
    {0x03F3, 0x03F3, 1, -116},
    {0x03F4, 0x03F4, 1, -92},
    {0x03F5, 0x03F5, 1, -96},
    {0x03F8, 0x03F8, 1, -1},
    {0x03F9, 0x03F9, 1, -7},
    {0x03FB, 0x03FB, 1, -1},
    {0x03FD, 0x03FF, 1, -130},
    {0x0430, 0x044F, 1, -32},
    {0x0450, 0x045F, 1, -80},
    {0x0461, 0x0481, 2, -1},
    {0x048B, 0x04BF, 2, -1},
    {0x04C2, 0x04CE, 2, -1},
    {0x04CF, 0x04CF, 1, -15},
    {0x04D1, 0x052F, 2, -1},
    {0x0561, 0x0586, 1, -48},
    {0x13F8, 0x13FD, 1, -8},
    {0x1C80, 0x1C80, 1, -6254},
    {0x1C81, 0x1C81, 1, -6253},
    {0x1C82, 0x1C82, 1, -6244},
    {0x1C83, 0x1C84, 1, -6242},
    {0x1C85, 0x1C85, 1, -6243},
    {0x1C86, 0x1C86, 1, -6236},
    {0x1C87, 0x1C87, 1, -6181},
    {0x1C90, 0x1CBA, 1, -3008},
    {0x1CBD, 0x1CBF, 1, -3008},
    {0x1E01, 0x1E95, 2, -1},
    {0x1E9B, 0x1E9B, 1, -59},
    {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA1, 0x1EFF, 2, -1},
    {0x1F08, 0x1F0F, 1, -8},
    {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8},
    {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F5F, 2, -8},
    {0x1F68, 0x1F6F, 1, -8},
    {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8},
    {0x1FA8, 0x1FAF, 1, -8},
    {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74},
    {0x1FBC, 0x1FBC, 1, -9},
    {0x1FBE, 0x1FBE, 1, -7289},
    {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8},
    {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112},
    {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},
    {0x1FFA, 0x1FFB, 1, -126},
    {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7549},
    {0x212A, 0x212A, 1, -8415},
    {0x212B, 0x212B, 1, -8294},
    {0x214E, 0x214E, 1, -28},
    {0x2170, 0x217F, 1, -16},
    {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26},
    {0x2C30, 0x2C5F, 1, -48},
    {0x2C61, 0x2C61, 1, -1},
    {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814},
    {0x2C64, 0x2C64, 1, -10727},
    {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792},
    {0x2C68, 0x2C6C, 2, -1},
    {0x2C6D, 0x2C6D, 1, -10780},
    {0x2C6E, 0x2C6E, 1, -10749},
    {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782},
    {0x2C73, 0x2C73, 1, -1},
    {0x2C76, 0x2C76, 1, -1},
    {0x2C7E, 0x2C7F, 1, -10815},
    {0x2C81, 0x2CE3, 2, -1},
    {0x2CEC, 0x2CEE, 2, -1},
    {0x2CF3, 0x2CF3, 1, -1},
    {0x2D00, 0x2D25, 1, -7264},
    {0x2D27, 0x2D27, 1, -7264},
    {0x2D2D, 0x2D2D, 1, -7264},
    {0xA641, 0xA649, 2, -1},
    {0xA64A, 0xA64A, 1, -35266},
    {0xA64B, 0xA64B, 1, -35267},
    {0xA64D, 0xA66D, 2, -1},
    {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1},
    {0xA733, 0xA76F, 2, -1},
    {0xA77A, 0xA77C, 2, -1},
    {0xA77D, 0xA77D, 1, -35332},
    {0xA77F, 0xA787, 2, -1},
    {0xA78C, 0xA78C, 1, -1},
    {0xA78D, 0xA78D, 1, -42280},
    {0xA791, 0xA793, 2, -1},
    {0xA797, 0xA7A9, 2, -1},
    {0xA7AA, 0xA7AA, 1, -42308},
    {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315},
    {0xA7AD, 0xA7AD, 1, -42305},
    {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258},
    {0xA7B1, 0xA7B1, 1, -42282},
    {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B5, 0xA7C3, 2, -1},
    {0xA7C4, 0xA7C4, 1, -48},
    {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384},
    {0xA7C8, 0xA7CA, 2, -1},
    {0xA7D1, 0xA7D1, 1, -1},
    {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1},
    {0xAB53, 0xAB53, 1, -928},
    {0xAB70, 0xABBF, 1, -38864},
    {0xFF41, 0xFF5A, 1, -32},
    {0x10428, 0x1044F, 1, -40},
    {0x104D8, 0x104FB, 1, -40},
    {0x10597, 0x105A1, 1, -39},
    {0x105A3, 0x105B1, 1, -39},
    {0x105B3, 0x105B9, 1, -39},
    {0x105BB, 0x105BC, 1, -39},
    {0x10CC0, 0x10CF2, 1, -64},
    {0x118C0, 0x118DF, 1, -32},
    {0x16E60, 0x16E7F, 1, -32},
    {0x1E922, 0x1E943, 1, -34},
};

char32_t fold(char32_t c) {
  // upper_bound finds the first run whose lo is greater than c, so the run just before it is the
  // only one that can hold c. For example, 'a' (0x61) lands in the first run at offset 0 and
  // becomes 0x61 - 32 = 'A', while 'A' lies below every lo and returns unchanged.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                             [](char32_t v, const FoldRun& r) { return v < r.lo; });
  if (it == std::begin(kFoldRuns)) return c;
  --it;
  // With stride 2, only every other code point from lo belongs to the run. In the run starting at
  // 0x0101, 0x0103 folds to 0x0102, but 0x0102 is off-stride and stays as it is.
  if (c > it->hi || (c - it->lo) % it->stride != 0) return c;
  // The sum is taken in int64, so a negative delta subtracts as a plain signed addition.
  return static_cast<char32_t>(static_cast<int64_t>(c) + it->delta);
}

}  // namespace

// kInvalid and every code point not listed here return false.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool hasEdgeSpace(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  // Only the first and last code points are examined. For a single-code-point string, both checks
  // decode the same bytes.
  if (isUnicodeSpace(decodeNext(s, i))) return true;
  i = lastStart(s);
  return isUnicodeSpace(decodeNext(s, i));
}

// The returned view points into the characters of s, so it is valid only while they are. Trimming
// at each end stops at the first code point that is not space, and an invalid byte also stops it.
std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t i = 0;
    if (!isUnicodeSpace(decodeNext(s, i))) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    size_t start = lastStart(s), i = start;
    if (!isUnicodeSpace(decodeNext(s, i))) break;
    // The whole last code point is removed, which may be up to four bytes.
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  // i and j advance separately, so strings can match even when matching code points are encoded
  // with different byte lengths.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const size_t ai = i, bj = j;
    const char32_t ca = decodeNext(a, i), cb = decodeNext(b, j);
    // decodeNext consumed one byte on each invalid side, so when both sides are invalid the bytes
    // at ai and bj are compared directly. An invalid byte set against a valid code point differs
    // because kInvalid equals no code point.
    if (ca == kInvalid || cb == kInvalid) {
      // Invalid bytes match only the same byte.
      if (ca != cb || a[ai] != b[bj]) return false;
      continue;
    }
    // Equal code points skip the lookup. Otherwise both must fold to the same orbit minimum; for
    // example, 'a' and 'A' both fold to 'A'.
    if (ca != cb && fold(ca) != fold(cb)) return false;
  }
  // Text left over on one side means the strings hold different numbers of code points, which a
  // one-to-one fold cannot make equal.
  return i == a.size() && j == b.size();
}

}  // namespace morrow::updates
