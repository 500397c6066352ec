// The launcher page's files (folder web/), carried inside the program.
//
// The build turns each file into bytes of a generated source (see
// cmake/embed.cmake), so the page never depends on files beside the
// executable and cannot be changed after the build.
#pragma once

#include <span>
#include <string_view>

namespace morrow::companion {

struct WebFile {
  std::string_view name;         // "companion.js": a plain name, no folders
  std::string_view bytes;
  std::string_view contentType;  // "text/javascript; charset=utf-8"
};

// Every embedded file, in the order the build lists them.
std::span<const WebFile> webFiles();

// The file named exactly `name`, or nullptr. Names hold no "/", so a path
// such as "../x" or "a/b" never matches.
const WebFile* findWebFile(std::string_view name);

}  // namespace morrow::companion
