// Valve's KeyValues text, the format of Steam's libraryfolders.vdf and
// appmanifest_<appid>.acf files:
//
//   "AppState"
//   {
//       "appid"       "1234"      // a comment
//       "installdir"  "Orunreach"
//   }
//
// The reader is tolerant the way Steam is: keys and values may be quoted
// (with \" \\ \n \t escapes) or bare words, a block is a key followed by
// braces, "//" starts a comment to the end of the line, and a platform
// condition such as [$WIN32] after an entry is skipped. Anything else is an
// error, and callers treat a file with an error as absent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace morrow::companion {

// Limits on a file read from a Steam library: its size, the nesting of its
// blocks and its number of entries.
inline constexpr size_t kKeyValuesMaxBytes = 1 << 20;
inline constexpr int kKeyValuesMaxDepth = 32;
inline constexpr size_t kKeyValuesMaxEntries = 100'000;

// One value: a text, or a block of named entries in the order written.
struct KeyValues {
  bool isBlock = false;
  std::string text = {};                                        // when not a block
  std::vector<std::pair<std::string, KeyValues>> entries = {};  // when a block

  // The first entry named `key` (ASCII letters in any case), or nullptr.
  const KeyValues* find(std::string_view key) const;
  // The text of the entry `key` when it is a text, else "".
  std::string textOf(std::string_view key) const;
};

// Parses a whole text into a block of its top-level entries. Fails with
// "line N: <what is wrong>" for an unclosed quote or block, a "}" without
// its "{", a key without a value, or a text beyond the depth and entry
// limits.
core::Result<KeyValues> parseKeyValues(std::string_view text);

// Reads and parses a file of at most kKeyValuesMaxBytes; errors name the
// file ("<path>: line N: ...", or the read's error).
core::Result<KeyValues> readKeyValues(const std::string& path);

}  // namespace morrow::companion
