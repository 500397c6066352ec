/*
 * Turns an HTML page, once, into literal pieces and field pieces in page order. A small state
 * machine tracks whether the scanner is in text, a tag, a quoted attribute value, a comment, or
 * script or style raw text. It refuses any field outside text and quoted values. Execute then only
 * joins the pieces, escaping each field's value.
 */
#include "companion/page_template.h"

#include <cctype>

#include <fmt/format.h>

#include "core/text.h"

namespace morrow::companion {
namespace {

// Where the scanner stands in the HTML.
enum class Place { text, tag, doubleQuoted, singleQuoted, comment, rawText };

// Letters, digits and underscore are the characters of both a field name and a tag name.
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Case-insensitive prefix test that lowercases only s, so prefix must already be lowercase; endTag
// always is, since tagName is built lowercased.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

core::Result<PageTemplate> PageTemplate::Parse(std::string_view text) {
  PageTemplate t;
  Place place = Place::text;
  std::string tagName;  // of the tag being read; "script" and "style" hold raw text
  std::string endTag;   // "</script" or "</style" while in raw text
  std::string literal;
  int line = 1;
  auto fail = [&](std::string_view what) {
    return core::Fail(core::Errorf("template: {} at line {}", what, line));
  };

  for (size_t i = 0; i < text.size();) {
    // Actions are recognised in every place before the HTML state moves, so a field inside a
    // comment, tag or script is seen and refused rather than copied as text.
    if (text.substr(i).starts_with("{{")) {
      size_t end = text.find("}}", i + 2);
      if (end == std::string_view::npos) return fail("unclosed action");
      std::string_view action = text.substr(i + 2, end - i - 2);
      // Only the form .Name is accepted: "{{.Key}}" gives Key, while "{{ .Key }}", "{{.}}" or
      // "{{.a-b}}" fail.
      if (action.size() < 2 || action[0] != '.') return fail("an action that is not a field");
      for (char c : action.substr(1)) {
        if (!isNameChar(c)) return fail("an action that is not a field");
      }
      if (place != Place::text && place != Place::doubleQuoted && place != Place::singleQuoted) {
        return fail("a field outside text and quoted attribute values");
      }
      // The literal so far is closed off even when empty, so every field follows a literal piece;
      // "<p>{{.Key}}</p>" gives "<p>", Key, "</p>".
      t.pieces_.push_back({std::move(literal), false});
      literal.clear();
      t.pieces_.push_back({std::string(action.substr(1)), true});
      i = end + 2;
      continue;
    }
    const char c = text[i];
    std::string_view rest = text.substr(i);
    switch (place) {
      case Place::text:
        // A tag starts only at < followed by a letter, / or !, so text such as "a < b" stays text;
        // the comment opener is tested first.
        if (rest.starts_with("<!--")) {
          place = Place::comment;
        } else if (c == '<' && i + 1 < text.size() &&
                   (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/' ||
                    text[i + 1] == '!')) {
          place = Place::tag;
          tagName.clear();
          // The tag name is lowercased; for "</script>" or "<!doctype" it stays empty, because /
          // and ! are not name characters.
          for (size_t j = i + 1; j < text.size() && isNameChar(text[j]); ++j) {
            tagName += static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
          }
        }
        break;
      case Place::tag:
        if (c == '"') {
          place = Place::doubleQuoted;
        } else if (c == '\'') {
          place = Place::singleQuoted;
        } else if (c == '>') {
          if (tagName == "script" || tagName == "style") {
            place = Place::rawText;
            endTag = "</" + tagName;
          } else {
            place = Place::text;
          }
        }
        break;
      case Place::doubleQuoted:
        if (c == '"') place = Place::tag;
        break;
      case Place::singleQuoted:
        if (c == '\'') place = Place::tag;
        break;
      case Place::comment:
        if (rest.starts_with("-->")) {
          literal += "-->";
          i += 3;
          place = Place::text;
          continue;
        }
        break;
      case Place::rawText:
        // On the closing tag the scanner returns to tag state, so the following > brings it back
        // to text.
        if (startsWithFold(rest, endTag)) {
          place = Place::tag;
          tagName.clear();
        }
        break;
    }
    if (c == '\n') ++line;
    literal += c;
    ++i;
  }
  if (place != Place::text) return fail("the page ends inside a tag, comment or script");
  t.pieces_.push_back({std::move(literal), false});
  return t;
}

std::string PageTemplate::Execute(const std::map<std::string, std::string>& values) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.field) {
      out += p.text;
      continue;
    }
    auto it = values.find(p.text);
    if (it != values.end()) out += core::EscapeHTML(it->second);
  }
  return out;
}


}  // namespace morrow::companion
