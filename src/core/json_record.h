// Reading and writing JSON records so that every record reads alike.
//
// Reading: a member matches its key exactly, else without regard to letter
// case; unknown members are ignored; null leaves the field as it is (a null
// document is a record with no members); a value of the wrong type is an
// error ("json: cannot unmarshal number into field \"site\" of type
// string").
//
//   core::JsonReader r(doc);
//   if (auto err = r.Read("site", cfg.Site)) return err;
//
// Writing: records are nlohmann::ordered_json built in field order; maps use
// std::map so their keys come out in ascending order. Every document is
// written with DumpJson, never with the library's dump directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace morrow::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole document; bytes that are not UTF-8 read as ValidUTF8 has
// them. The error reads "json: <what went wrong>".
Result<Json> ParseJson(std::string_view text);

// The text of a document, compact (indent < 0) or indented by `indent`
// spaces. A string or member name that is not UTF-8 (a file name in
// another encoding, a value from a query) is written as ValidUTF8 has it,
// never an exception.
std::string DumpJson(const Json& v, int indent = -1);
std::string DumpJson(const OrderedJson& v, int indent = -1);

class JsonReader {
 public:
  // `doc` must outlive the reader. A document that is not an object (nor
  // null) is an error reported by every Read ("json: cannot unmarshal
  // <type> into an object").
  explicit JsonReader(const Json& doc);

  // The member for key (exact match first, then case-insensitive), or
  // nullptr when absent.
  const Json* Find(std::string_view key) const;

  Error Read(std::string_view key, std::string& out) const;
  Error Read(std::string_view key, bool& out) const;
  Error Read(std::string_view key, int64_t& out) const;
  Error Read(std::string_view key, uint64_t& out) const;
  Error Read(std::string_view key, int& out) const;
  Error Read(std::string_view key, double& out) const;
  Error Read(std::string_view key, std::vector<std::string>& out) const;
  Error Read(std::string_view key, std::map<std::string, std::string>& out) const;

 private:
  const Json& doc_;
};

// The JSON type name used in error texts ("string", "number", "object", ...).
std::string_view JsonTypeName(const Json& v);

// The error for a value of the wrong type.
Error JsonTypeError(const Json& v, std::string_view key, std::string_view want);

}  // namespace morrow::core
