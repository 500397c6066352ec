// URL references (RFC 3986) and their resolution against the manifest's
// own address.
//
// The manifest may name its downloads relative to where it was fetched
// ("patches/content-7.patch"), so a reference is resolved against the
// manifest's URL before anything is downloaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::updates {

// A URL reference split into the five components of RFC 3986. A component
// that is absent (std::nullopt) differs from one that is present but empty:
// "http://h/p?" has an empty query, "http://h/p" none.
struct UrlRef {
  std::optional<std::string> scheme;     // lowercased: "http"
  std::optional<std::string> authority;  // "user@host:port", as written
  std::string path;                      // may be empty
  std::optional<std::string> query;      // without the "?"
  std::optional<std::string> fragment;   // without the "#"

  // The reference written back per RFC 3986 section 5.3; a path that begins
  // with "//" where there is no authority is written after "/." so that the
  // text reads back as the same reference.
  std::string String() const;
};

// Reads a URI or relative reference by the grammar of RFC 3986: only the
// characters it allows, well-formed percent escapes, a numeric port and a
// valid bracketed IP literal. The scheme is lowercased. Errors read
// `parse "<text>": <what is wrong>`.
core::Result<UrlRef> parseUrlRef(std::string_view text);

// Resolves `reference` against `manifestURL` by RFC 3986 section 5.2 and
// returns the result as text. A parse error of either is returned unchanged;
// a result whose scheme is not "http" or "https" fails with
// "%q is not an http(s) URL" (the resolved URL).
core::Result<std::string> Resolve(std::string_view manifestURL, std::string_view reference);

// Checks an address that other addresses are built on or resolved against:
// an absolute http or https URL with a host. A parse error is returned
// unchanged; otherwise the errors read "%q is not an http(s) URL" and
// "%q names no host".
core::Error checkBase(std::string_view base);

}  // namespace morrow::updates
