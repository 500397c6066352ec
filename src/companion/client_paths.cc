#include "companion/client_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file.h"

namespace morrow::companion {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

constexpr char32_t kReplacement = 0xFFFD;

// One code point of s at i and its width in bytes; a byte that does not
// start a valid sequence decodes as U+FFFD of width 1, so every invalid byte
// becomes one replacement character.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                 char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kReplacement, 1};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode white space: pasted paths bring no-break and ideographic spaces
// along as often as ASCII ones.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Lexical cleaning by this system's rules: repeated separators collapse,
// "." elements go, ".." removes the element before it (and nothing above a
// root). An empty path cleans to ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == kSep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(kSep, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? std::string(1, kSep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kSep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The folder part of a path, cleaned ("." when there is none).
std::string parentDir(std::string_view p) {
  size_t i = p.rfind(kSep);
  if (i == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, i + 1));
}

// The last element of a path, trailing separators ignored.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == kSep) p.remove_suffix(1);
  size_t i = p.rfind(kSep);
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool isFile(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && !info->isDir;
}

}  // namespace

std::string nativePath(std::string_view path) {
  // Trim white space by code point from both ends.
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t i = 0; i < path.size();) {
    auto [r, n] = decodeRune(path, i);
    if (!isSpace(r)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  if (!seen) return {};
  std::string_view s = path.substr(begin, end - begin);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string foldPath(std::string_view root, std::string_view rel) {
  std::string r(rel);
#ifdef _WIN32
  for (char& c : r) {
    if (c == '/') c = '\\';
  }
#endif
  // Empty parts are left out of the join, as an empty root or relative
  // path adds nothing.
  if (root.empty() && r.empty()) return {};
  if (root.empty()) return cleanPath(r);
  if (r.empty()) return cleanPath(root);
  std::string joined(root);
  joined += kSep;
  joined += r;
  return cleanPath(joined);
}

Result<std::string> resolveClient(std::string_view setting) {
  std::string path = nativePath(setting);
  if (path.empty()) return Fail(Error::New("choose where Orunreach is installed"));
  const std::string candidates[] = {
      path,
      foldPath(path, clientRelPath),
      foldPath(path, fmt::format("Orunreach/{}", clientRelPath)),
  };
  for (const auto& c : candidates) {
    if (isFile(c) && core::EqualFold(baseName(c), clientExeName)) return c;
  }
  return Fail(Errorf("no {} found under {}", clientExeName, path));
}

Result<std::string> clientRoot(std::string_view setting) {
  auto exe = resolveClient(setting);
  if (!exe) return Fail(exe.error());
  // Climb one folder per element of the executable's place under the root.
  const auto depth = 1 + std::count(clientRelPath.begin(), clientRelPath.end(), '/');
  std::string root = *exe;
  for (long i = 0; i < depth; ++i) root = parentDir(root);
  // The executable as the player typed it may hold repeated separators or
  // "." elements; compare it cleaned so such a spelling of a proper install
  // is not refused.
  if (!core::EqualFold(foldPath(root, clientRelPath), cleanPath(*exe))) {
    return Fail(Errorf("{} is not inside an Orunreach install", *exe));
  }
  return root;
}

std::string clientBuildNote(const std::string& exe) {
  auto info = platform::fileInfo(exe);
  if (!info || info->size == expectedClientSize) return {};
  return "This is not the client build Oru: Morrow expects (ORU-CL-438018); it may not connect.";
}

Result<std::vector<std::string>> splitCommandLine(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  char32_t quote = 0;  // 0, '\'' or '"'
  bool escape = false;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = decodeRune(text, i);
    i += n;
    if (escape) {
      appendRune(word, r);
      escape = false;
    } else if (r == '\\' && quote != '\'') {
      escape = true;
      inWord = true;
    } else if (quote != 0) {
      if (r == quote) {
        quote = 0;
      } else {
        appendRune(word, r);
      }
    } else if (r == '\'' || r == '"') {
      quote = r;
      inWord = true;
    } else if (r == ' ' || r == '\t' || r == '\n' || r == '\r') {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
    } else {
      appendRune(word, r);
      inWord = true;
    }
  }
  if (quote != 0 || escape) {
    return Fail(Error::New("the launch options have an unclosed quote or a trailing backslash"));
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace morrow::companion
