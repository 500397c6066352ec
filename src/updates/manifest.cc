// Reading and writing the manifest document.
#include "updates/manifest.h"

#include "core/json_record.h"

namespace morrow::updates {
namespace {

using core::Error;
using core::Json;
using core::JsonReader;
using core::OrderedJson;

// Reads the object under `key` into `out` with `fill`; absent or null leaves
// `out` as it is.
template <class T, class Fill>
Error readObject(const JsonReader& r, std::string_view key, T& out, Fill fill) {
  const Json* v = r.Find(key);
  // Absent or null returns no error and leaves `out` untouched, so the field keeps its default.
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return core::JsonTypeError(*v, key, "object");
  // Nested keys are read through a fresh reader over the object, with the same matching rules as
  // the top level.
  return fill(JsonReader(*v), out);
}

Error readCompanion(const JsonReader& r, Companion& c) {
  if (auto err = r.Read("version", c.Version)) return err;
  if (auto err = r.Read("url", c.URL)) return err;
  if (auto err = r.Read("sha256", c.SHA256)) return err;
  return r.Read("size", c.Size);
}

Error readContent(const JsonReader& r, Content& c) {
  if (auto err = r.Read("version", c.Version)) return err;
  if (auto err = r.Read("fileName", c.FileName)) return err;
  if (auto err = r.Read("dir", c.Dir)) return err;
  if (auto err = readObject(r, "base", c.Base, [](const JsonReader& r, BaseFile& b) {
        if (auto err = r.Read("fileName", b.FileName)) return err;
        if (auto err = r.Read("sha256", b.SHA256)) return err;
        return r.Read("size", b.Size);
      }))
    return err;
  if (auto err = readObject(r, "target", c.Target, [](const JsonReader& r, File& f) {
        if (auto err = r.Read("sha256", f.SHA256)) return err;
        return r.Read("size", f.Size);
      }))
    return err;
  return readObject(r, "patch", c.Patch, [](const JsonReader& r, Download& d) {
    if (auto err = r.Read("url", d.URL)) return err;
    if (auto err = r.Read("sha256", d.SHA256)) return err;
    return r.Read("size", d.Size);
  });
}

Error readManifest(const Json& doc, Manifest& m) {
  // A document that is just null reads as an empty manifest, which
  // validation then refuses for its schema.
  if (doc.is_null()) return {};
  JsonReader r(doc);
  if (auto err = r.Read("schema", m.Schema)) return err;
  if (const Json* v = r.Find("published"); v && !v->is_null()) {
    if (!v->is_string()) return core::JsonTypeError(*v, "published", "string");
    auto t = parseTimestamp(v->get_ref<const std::string&>());
    // The field name goes into the message, since parseTimestamp's error does not name it.
    if (!t) return core::Errorf("json: field \"published\": {}", t.error());
    m.Published = *t;
  }
  if (auto err = readObject(r, "companion", m.Companion, readCompanion)) return err;
  Companion linux;
  // Set only when the fill callback runs, that is, when the object is present and not null; absent
  // or null leaves CompanionLinux empty.
  bool hasLinux = false;
  if (auto err = readObject(r, "companionLinux", linux, [&](const JsonReader& r, Companion& c) {
        hasLinux = true;
        return readCompanion(r, c);
      }))
    return err;
  if (hasLinux) m.CompanionLinux = std::move(linux);
  return readObject(r, "content", m.Content, readContent);
}

OrderedJson companionJson(const Companion& c) {
  OrderedJson j;
  j["version"] = c.Version;
  j["url"] = c.URL;
  j["sha256"] = c.SHA256;
  j["size"] = c.Size;
  return j;
}

}  // namespace

core::Result<Manifest> Parse(std::string_view document) {
  // Checked on the raw size before any JSON parsing: 262145 bytes is refused, 262144 is read.
  if (document.size() > static_cast<size_t>(kMaxManifestSize))
    return core::Fail(
        core::Errorf("the manifest is {} bytes, more than {}", document.size(), kMaxManifestSize));
  auto doc = core::ParseJson(document);
  if (!doc) return core::Fail(core::Errorf("the manifest does not read: {}", doc.error()));
  Manifest m;
  // Reading errors are wrapped, while Validate's message below goes out unchanged for the player.
  if (auto err = readManifest(*doc, m))
    return core::Fail(core::Errorf("the manifest does not read: {}", err));
  if (auto err = m.Validate()) return core::Fail(err);
  return m;
}

core::Result<std::string> Manifest::Marshal() const {
  auto published = formatTimestamp(Published, true);
  if (!published) return core::Fail(core::Errorf("published: {}", published.error()));

  const auto& c = Content;
  OrderedJson content;
  content["version"] = c.Version;
  content["fileName"] = c.FileName;
  content["dir"] = c.Dir;
  // Base, target and patch are always written, even when empty; only companionLinux may be left
  // out.
  content["base"] = {{"fileName", c.Base.FileName}, {"sha256", c.Base.SHA256}, {"size", c.Base.Size}};
  content["target"] = {{"sha256", c.Target.SHA256}, {"size", c.Target.Size}};
  content["patch"] = {{"url", c.Patch.URL}, {"sha256", c.Patch.SHA256}, {"size", c.Patch.Size}};

  OrderedJson j;
  j["schema"] = Schema;
  j["published"] = *published;
  j["companion"] = companionJson(Companion);
  if (CompanionLinux) j["companionLinux"] = companionJson(*CompanionLinux);
  j["content"] = std::move(content);

  try {
    // The returned bytes are what gets signed, so key order, indentation and the final line feed
    // must stay as they are.
    return j.dump(2) + "\n";
  } catch (const OrderedJson::exception& e) {
    // Only a text that is not UTF-8 gets here.
    std::string_view what = e.what();
    // Drops the library's bracketed exception id up to "] ", keeping only its message.
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return core::Fail(core::Errorf("json: {}", what));
  }
}

std::optional<Companion> Manifest::CompanionFor(std::string_view platform) const {
  // The platform name must match exactly; "Windows" gives no release.
  if (platform == "windows") return Companion;
  if (platform == "linux") return CompanionLinux;
  return std::nullopt;
}

core::Result<Manifest> Open(std::string_view key, std::string_view document,
                            std::string_view signature) {
  // The signature is checked before anything else, so a document it does not cover is never
  // parsed.
  if (auto err = Verify(key, document, signature)) return core::Fail(err);
  return Parse(document);
}

}  // namespace morrow::updates
