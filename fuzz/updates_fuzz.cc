// Fuzzes the manifest reader and the texts a manifest carries: Parse and
// Open on any bytes, and the version, time and URL readers on the same bytes.
// A manifest that parses must write back to a document that parses to the
// same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/manifest.h"

using namespace morrow::updates;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void roundTrip(const Manifest& m) {
  check(!m.Validate());
  auto doc = m.Marshal();
  check(doc.has_value());
  auto again = Parse(*doc);
  check(again.has_value() && *again == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto m = Parse(in)) roundTrip(*m);

  // The signature is the first line, under the public key of RFC 8032's
  // first test vector: this exercises the signature's reading and checking.
  static const PublicKey key = *ParsePublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  const std::string_view sig = in.substr(0, in.find('\n'));
  (void)Open(key, in, sig);
  (void)ParsePublicKey(sig);

  if (auto v = ParseVersion(in)) check(!Newer(in, in) && v->Compare(*v) == 0);

  if (auto t = parseTimestamp(in)) {
    auto text = formatTimestamp(*t, true);
    check(text.has_value());
    auto back = parseTimestamp(*text);
    check(back.has_value() && *back == *t);
  }

  // First line: the manifest's address; the rest: a reference.
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    if (auto url = Resolve(in.substr(0, nl), in.substr(nl + 1))) {
      auto u = parseUrlRef(*url);
      check(u.has_value() && (u->scheme == "http" || u->scheme == "https"));
      // A resolved URL resolves to itself, less any fragment.
      auto self = Resolve(*url, "");
      check(self.has_value() && url->starts_with(*self));
    }
  }
  return 0;
}
