/*
 * Turns KeyValues text into a tree of KeyValues values. Reader walks the text once with a position
 * and a line counter. next() cuts one token after skip() drops white space, comments and condition
 * tags, and block() pairs each key token with either a text or a braced child block, recursing for
 * the child. Depth and the total entry count are checked along the way, and every error carries
 * the current line. readKeyValues reads a size-limited file and puts its path in front of parse
 * errors.
 */
#include "companion/key_values.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file.h"

namespace morrow::companion {

using core::Error;
using core::Result;

// A linear scan in written order, so with duplicate keys the first one wins; the pointer points
// into entries and stays valid only while this block is unchanged.
const KeyValues* KeyValues::find(std::string_view key) const {
  for (const auto& [name, value] : entries) {
    if (core::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

std::string KeyValues::textOf(std::string_view key) const {
  const KeyValues* v = find(key);
  // A missing entry and a block both give empty text, so an empty value cannot be told apart from
  // them here.
  return v && !v->isBlock ? v->text : std::string();
}

namespace {

// A hand-written reader over the text: tokens are quoted strings, bare
// words, "{" and "}"; white space, comments and conditions lie between them.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<KeyValues> document() {
    KeyValues root{.isBlock = true};
    if (auto err = block(root, 0, false)) return core::Fail(err);
    return root;
  }

 private:
  enum class Kind { End, Open, Close, Word };
  struct Token {
    Kind kind = Kind::End;
    std::string text;
  };

  Error fail(std::string_view what) const {
    return Error::New(fmt::format("line {}: {}", line_, what));
  }

  // Reads entries into `into` up to its "}" (nested) or the end (top level).
  Error block(KeyValues& into, int depth, bool nested) {
    for (;;) {
      Token key;
      if (auto err = next(key)) return err;
      // Running out of text ends the top level normally but leaves a nested block unclosed.
      if (key.kind == Kind::End) return nested ? fail("a block is not closed") : Error();
      if (key.kind == Kind::Close) {
        return nested ? Error() : fail("a \"}\" closes no block");
      }
      if (key.kind == Kind::Open) return fail("a block has no name");

      Token value;
      if (auto err = next(value)) return err;
      // count_ spans the whole document, so "a" { "b" "c" } counts two entries, and the limit is
      // checked before the value is stored.
      if (++count_ > kKeyValuesMaxEntries) return fail("too many entries");
      if (value.kind == Kind::Word) {
        into.entries.emplace_back(std::move(key.text), KeyValues{.text = std::move(value.text)});
      } else if (value.kind == Kind::Open) {
        // The root is depth 0, so children may sit at depths 1 to 31 and a 32nd level fails.
        if (depth + 1 >= kKeyValuesMaxDepth) return fail("blocks nested too deep");
        KeyValues child{.isBlock = true};
        if (auto err = block(child, depth + 1, true)) return err;
        into.entries.emplace_back(std::move(key.text), std::move(child));
      } else {
        // Reached when the token after the key is "}" or the end of the text.
        return fail(fmt::format("{} has no value", core::Quote(key.text)));
      }
    }
  }

  // Skips white space, "//" comments and [$CONDITION] tags.
  void skip() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '[') {
        while (pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '\n') ++pos_;
        // A tag without "]" stops at its line feed, which the loop then counts.
        if (pos_ < text_.size() && text_[pos_] == ']') ++pos_;
      } else {
        return;
      }
    }
  }

  Error next(Token& out) {
    skip();
    out = Token{};
    if (pos_ >= text_.size()) return {};
    char c = text_[pos_];
    if (c == '{' || c == '}') {
      ++pos_;
      out.kind = c == '{' ? Kind::Open : Kind::Close;
      return {};
    }
    out.kind = Kind::Word;
    if (c == '"') {
      const int startLine = line_;
      for (++pos_; pos_ < text_.size(); ++pos_) {
        char q = text_[pos_];
        if (q == '"') {
          ++pos_;
          return {};
        }
        if (q == '\n') ++line_;
        if (q == '\\' && pos_ + 1 < text_.size()) {
          char e = text_[++pos_];
          out.text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          out.text += q;
        }
      }
      // Reset so the error names the line where the quote opened, not the last line scanned.
      line_ = startLine;
      return fail("a quote is not closed");
    }
    while (pos_ < text_.size()) {
      char w = text_[pos_];
      // A bare word stops at white space, a brace or a quote, so key"value" gives two tokens.
      if (w == ' ' || w == '\t' || w == '\r' || w == '\n' || w == '{' || w == '}' || w == '"') break;
      out.text += w;
      ++pos_;
    }
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t count_ = 0;
};

}  // namespace

Result<KeyValues> parseKeyValues(std::string_view text) { return Reader(text).document(); }

Result<KeyValues> readKeyValues(const std::string& path) {
  auto text = platform::readFile(path, kKeyValuesMaxBytes);
  if (!text) return core::Fail(text.error());
  auto kv = parseKeyValues(*text);
  // Only parse errors get the path put in front here; the read's own error is passed on unchanged.
  if (!kv) return core::Fail(core::Errorf("{}: {}", path, kv.error()));
  return kv;
}

}  // namespace morrow::companion
