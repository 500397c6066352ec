#include "core/json_record.h"

#include <limits>

#include "core/text.h"

namespace morrow::core {

Result<Json> ParseJson(std::string_view text) {
  // The library reports some failures (a number too large for a double) by
  // throwing even when asked not to, so every one of its exceptions is caught.
  try {
    // Bytes that are not UTF-8 inside a string (a path saved by hand in
    // another encoding) read as U+FFFD rather than failing the document.
    return Json::parse(ValidUTF8(text));
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." reads
    // better without the library's bracketed tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return Fail(Errorf("json: {}", what));
  }
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "value";
    default: return "number";
  }
}

Error JsonTypeError(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v), Quote(key), want);
}

namespace {

// J's strings and member names as ValidUTF8 has them.
template <class J>
J withValidUTF8(const J& v) {
  if (v.is_string()) return ValidUTF8(v.template get_ref<const std::string&>());
  if (v.is_array()) {
    J out = J::array();
    for (const auto& item : v) out.push_back(withValidUTF8(item));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[ValidUTF8(it.key())] = withValidUTF8(*it);
    return out;
  }
  return v;
}

template <class J>
std::string dump(const J& v, int indent) {
  try {
    return v.dump(indent);
  } catch (const typename J::type_error&) {
    // Only text that is not UTF-8 gets here (the library's error 316).
    return withValidUTF8(v).dump(indent);
  }
}

}  // namespace

std::string DumpJson(const Json& v, int indent) { return dump(v, indent); }
std::string DumpJson(const OrderedJson& v, int indent) { return dump(v, indent); }

JsonReader::JsonReader(const Json& doc) : doc_(doc) {}

const Json* JsonReader::Find(std::string_view key) const {
  if (!doc_.is_object()) return nullptr;
  if (auto it = doc_.find(key); it != doc_.end()) return &*it;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

namespace {

// Common prologue: a document that is not an object is an error, but null
// is one with no members; an absent member or null leaves the field alone
// (nullptr, no error).
Result<const Json*> Member(const Json& doc, const JsonReader& r, std::string_view key) {
  if (doc.is_null()) return static_cast<const Json*>(nullptr);
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into an object", JsonTypeName(doc)));
  }
  const Json* v = r.Find(key);
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  return v;
}

}  // namespace

Error JsonReader::Read(std::string_view key, std::string& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  if (!(*m)->is_string()) return JsonTypeError(**m, key, "string");
  out = (*m)->get<std::string>();
  return Error();
}

Error JsonReader::Read(std::string_view key, bool& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  if (!(*m)->is_boolean()) return JsonTypeError(**m, key, "bool");
  out = (*m)->get<bool>();
  return Error();
}

Error JsonReader::Read(std::string_view key, int64_t& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  const Json& v = **m;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return JsonTypeError(v, key, "int64");
    }
    out = v.get<int64_t>();
    return Error();
  }
  return JsonTypeError(v, key, "int64");
}

Error JsonReader::Read(std::string_view key, uint64_t& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  const Json& v = **m;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return Error();
  }
  return JsonTypeError(v, key, "uint64");
}

Error JsonReader::Read(std::string_view key, int& out) const {
  int64_t wide = out;
  if (auto err = Read(key, wide)) return err;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return JsonTypeError(*Find(key), key, "int");
  }
  out = static_cast<int>(wide);
  return Error();
}

Error JsonReader::Read(std::string_view key, double& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  if (!(*m)->is_number()) return JsonTypeError(**m, key, "float64");
  out = (*m)->get<double>();
  return Error();
}

Error JsonReader::Read(std::string_view key, std::vector<std::string>& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  if (!(*m)->is_array()) return JsonTypeError(**m, key, "[]string");
  std::vector<std::string> items;
  for (const auto& item : **m) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return JsonTypeError(item, key, "string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Error();
}

Error JsonReader::Read(std::string_view key, std::map<std::string, std::string>& out) const {
  auto m = Member(doc_, *this, key);
  if (!m) return m.error();
  if (!*m) return Error();
  if (!(*m)->is_object()) return JsonTypeError(**m, key, "map[string]string");
  std::map<std::string, std::string> items;
  for (auto it = (*m)->begin(); it != (*m)->end(); ++it) {
    if (it->is_null()) {
      items[it.key()];
      continue;
    }
    if (!it->is_string()) return JsonTypeError(*it, key, "string");
    items[it.key()] = it->get<std::string>();
  }
  out = std::move(items);
  return Error();
}

}  // namespace morrow::core
