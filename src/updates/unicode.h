// Unicode text rules the manifest needs beyond core's ASCII helpers.
//
// Manifests are written by people and tools that may put a no-break space or
// a non-ASCII letter in a name; "white space" and "without regard to case"
// mean their Unicode senses here, not only ASCII's. Invalid UTF-8 bytes are
// taken one at a time and are neither space nor letters.
#pragma once

#include <string_view>

namespace morrow::updates {

// True for a code point with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// `s` without Unicode white space at either end.
std::string_view trimUnicodeSpace(std::string_view s);

// True when `s` begins or ends with Unicode white space.
bool hasEdgeSpace(std::string_view s);

// True when `a` and `b` are equal under Unicode simple case folding
// ("Ä.dbc" equals "ä.DBC"; "ß" does not equal "ss").
bool equalFoldUnicode(std::string_view a, std::string_view b);

}  // namespace morrow::updates
