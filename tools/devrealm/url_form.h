// Query strings and HTML form bodies ("a=1&b=x%20y").
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace morrow::devrealm {

// Decodes "%XX" (and "+" as a space when plusIsSpace); a broken escape is
// kept as it stands.
std::string queryUnescape(std::string_view s, bool plusIsSpace = true);
// Escapes everything but letters, digits and "-._~".
std::string queryEscape(std::string_view s);
// The decoded pairs of a query or form body; the first value of each name.
// At most 64 pairs are read.
std::map<std::string, std::string> parseForm(std::string_view raw);
// s without white space at either end.
std::string trimSpace(std::string_view s);

}  // namespace morrow::devrealm
