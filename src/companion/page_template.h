// The launcher page as an HTML template.
//
// The page is plain HTML with fields written "{{.Name}}". Parse checks the
// page once, at start: every field must stand in the page's text or inside
// a quoted attribute value, where escaping makes any value safe; a field
// anywhere else (inside a tag, a comment, a script or a style) or an action
// that is not a field is an error, as is a page that ends inside a tag.
// Execute fills the fields, escaping each value for its place.
//
//   auto page = PageTemplate::Parse(html);      // start-up: fatal on error
//   std::string body = page->Execute({{"Key", key}});
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morrow::companion {

class PageTemplate {
 public:
  // Errors read "template: <what is wrong> at line <n>".
  static core::Result<PageTemplate> Parse(std::string_view text);

  // The page with each field replaced by its value, escaped; a field that
  // `values` lacks is left empty.
  std::string Execute(const std::map<std::string, std::string>& values) const;

 private:
  struct Piece {
    std::string text;  // literal HTML, or the field's name
    bool field = false;
  };
  std::vector<Piece> pieces_;
};

}  // namespace morrow::companion
