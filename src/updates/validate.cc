// Manifest::Validate: the rules a manifest must meet before anything acts on
// it. The checks run in a fixed order and the first failure is the answer, so
// the player always sees the same message for the same document.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "updates/manifest.h"
#include "updates/unicode.h"

namespace morrow::updates {
namespace {

using core::Errorf;
using core::Quote;

// A name that is safe as one element of a path on Windows and elsewhere.
bool validName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  if (hasEdgeSpace(s)) return false;
  return s.back() != '.';
}

bool validSHA(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The text from the last "." of the final "/"-separated element, or "".
std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0 && name[i] != '/';)
    if (name[i] == '.') return name.substr(i);
  return {};
}

// Lexical cleaning of a "/"-separated path: runs of "/" become one, "."
// elements go, an element followed by ".." goes with it, no "/" is left at
// the end, and an empty result is ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

bool cleanRelative(std::string_view dir) {
  return !dir.empty() && dir.find('\\') == std::string_view::npos && dir[0] != '/' &&
         cleanPath(dir) == dir && dir != "." && !dir.starts_with("../") && dir != ".." &&
         dir.find(':') == std::string_view::npos;
}

core::Error checkDownload(std::string_view what, std::string_view ref, std::string_view sha,
                          int64_t size, int64_t limit) {
  if (!validSHA(sha))
    return Errorf("the {}'s SHA-256 {} is not 64 lowercase hex digits", what, Quote(sha));
  if (size < 1 || size > limit) return Errorf("the {}'s size {} is out of range", what, size);
  auto url = parseUrlRef(ref);
  if (ref.empty() || !url) return Errorf("the {}'s URL {} does not read", what, Quote(ref));
  // A relative reference is resolved against the manifest's address later.
  if (url->scheme && *url->scheme != "http" && *url->scheme != "https")
    return Errorf("the {}'s URL {} is not http(s)", what, Quote(ref));
  return {};
}

}  // namespace

core::Error Manifest::Validate() const {
  if (Schema != kSchema)
    return Errorf("manifest schema {}; this companion reads schema {}", Schema, kSchema);
  if (Published.isZero()) return core::Error::New("the manifest has no publication time");

  if (!ParseVersion(Companion.Version))
    return Errorf("companion version {} is not major.minor.patch", Quote(Companion.Version));
  if (auto err = checkDownload("companion", Companion.URL, Companion.SHA256, Companion.Size,
                               kMaxDownloadSize))
    return err;
  if (CompanionLinux) {
    const auto& l = *CompanionLinux;
    if (!ParseVersion(l.Version))
      return Errorf("Linux companion version {} is not major.minor.patch", Quote(l.Version));
    if (auto err = checkDownload("Linux companion", l.URL, l.SHA256, l.Size, kMaxDownloadSize))
      return err;
  }

  const auto& c = Content;
  if (c.Version.empty() || c.Version.size() > 64)
    return core::Error::New("the content has no version");
  if (!validName(c.FileName) || !equalFoldUnicode(extension(c.FileName), ".dbc"))
    return Errorf("content file {} is not a plain .dbc file name", Quote(c.FileName));
  if (!validName(c.Base.FileName))
    return Errorf("base file {} is not a plain file name", Quote(c.Base.FileName));
  // On a case-insensitive file system the two would be one file.
  if (equalFoldUnicode(c.FileName, c.Base.FileName))
    return Errorf("the content would replace the stock {}", c.Base.FileName);
  // The content is built in "<content>.tmp", which a failed build removes.
  if (equalFoldUnicode(c.FileName + ".tmp", c.Base.FileName))
    return Errorf("the content's build file would replace the stock {}", c.Base.FileName);
  if (!cleanRelative(c.Dir))
    return Errorf("content folder {} is not a clean relative path inside the client", Quote(c.Dir));
  for (size_t pos = 0; pos <= c.Dir.size();) {
    size_t end = c.Dir.find('/', pos);
    if (end == std::string::npos) end = c.Dir.size();
    std::string_view part = std::string_view(c.Dir).substr(pos, end - pos);
    if (!validName(part))
      return Errorf("content folder {} has a bad part {}", Quote(c.Dir), Quote(part));
    pos = end + 1;
  }
  if (!validSHA(c.Base.SHA256) || c.Base.Size < 1 || c.Base.Size > kMaxContentSize)
    return core::Error::New("the content's base hash or size is missing");
  if (!validSHA(c.Target.SHA256) || c.Target.Size < 1 || c.Target.Size > kMaxContentSize)
    return core::Error::New("the content's target hash or size is missing");
  return checkDownload("patch", c.Patch.URL, c.Patch.SHA256, c.Patch.Size, kMaxDownloadSize);
}

}  // namespace morrow::updates
