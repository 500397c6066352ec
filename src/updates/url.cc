/*
 * Parses and checks URL references, resolves a manifest's relative references, and checks base
 * URLs, following RFC 3986. parseUrlRef splits text into fragment, query, scheme, authority and
 * path in that order. It validates each part's characters and percent escapes without decoding
 * them, and lowercases only the scheme. Resolve parses the manifest URL as the base along with the
 * reference, combines them with merge and removeDotSegments, and writes the result out with
 * UrlRef::String. It keeps the result only when its scheme is http or https. checkBase applies the
 * same scheme test and also requires a non-empty host, found with hostOf.
 */
#include "updates/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>  // inet_pton, a pure parser there too
#else
#include <arpa/inet.h>
#endif

#include "core/text.h"

namespace morrow::updates {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Checks that every character of `s` is one `allowed` accepts or part of a
// percent escape; returns the error's reason, or "" when all is well.
template <class Allowed>
std::string checkChars(std::string_view s, std::string_view where, Allowed allowed) {
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs the two characters after '%' to exist and be hex, so i + 2 must be below
      // the size. A "%4" at the end fails, and substr clamps what Quote shows.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return "invalid URL escape " + core::Quote(s.substr(i, 3));
      // This skips the two hex digits so they are not tested against allowed.
      i += 2;
      continue;
    }
    if (!allowed(c)) return "invalid character " + core::Quote(s.substr(i, 1)) + " in " + std::string(where);
  }
  return "";
}

// This is RFC 3986's pchar without the percent escape, which checkChars handles itself.
bool pchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

std::string checkHost(std::string_view host) {
  if (host.empty() || host[0] != '[') {
    // A reg-name never contains ':' here because hostOf stops the host at the first one. An empty
    // host passes.
    return checkChars(host, "host name", [](char c) { return isUnreserved(c) || isSubDelim(c); });
  }
  // checkAuthority has already made sure that a bracketed host ends in ']', so this drops both
  // brackets.
  std::string_view lit = host.substr(1, host.size() - 2);
  bool ok;
  if (!lit.empty() && (lit[0] == 'v' || lit[0] == 'V')) {
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t dot = lit.find('.');
    // dot > 1 requires at least one hex digit after the 'v', and dot + 1 < size requires at least
    // one character after the dot. "v1.x" passes, while "v.x" and "v1." fail.
    ok = dot != std::string_view::npos && dot > 1 && dot + 1 < lit.size();
    for (size_t i = 1; ok && i < dot; i++) ok = isHex(lit[i]);
    for (size_t i = dot + 1; ok && i < lit.size(); i++)
      ok = isUnreserved(lit[i]) || isSubDelim(lit[i]) || lit[i] == ':';
  } else {
    unsigned char addr[16];
    // The literal is copied into a std::string so that inet_pton gets a null-terminated string. It
    // returns 1 only for an address it reads as IPv6, so any other bracketed literal fails.
    ok = inet_pton(AF_INET6, std::string(lit).c_str(), addr) == 1;
  }
  return ok ? "" : "invalid IP literal " + core::Quote(host);
}

// The host of an authority: what lies between any user information and any
// port (a bracketed literal whole, or to the end when its "]" is missing).
std::string_view hostOf(std::string_view auth) {
  // The split is at the first '@', the same split checkAuthority uses for the user information.
  if (size_t at = auth.find('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? auth : auth.substr(0, close + 1);
  }
  // Without a ':', find returns npos and substr keeps the whole rest. With one, "h.example:8080"
  // gives "h.example".
  return auth.substr(0, auth.find(':'));
}

std::string checkAuthority(std::string_view auth) {
  if (size_t at = auth.find('@'); at != std::string_view::npos) {
    auto why = checkChars(auth.substr(0, at), "user information",
                          [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
    if (!why.empty()) return why;
  }
  const std::string_view host = hostOf(auth);
  if (host.starts_with('[') && !host.ends_with(']')) return "missing \"]\" in host";
  if (auto why = checkHost(host); !why.empty()) return why;
  // Whatever follows the host is a port: ":" and digits.
  const std::string_view rest = auth.substr(host.data() + host.size() - auth.data());
  if (rest.empty()) return "";
  if (rest[0] != ':') return "unexpected " + core::Quote(rest) + " after host";
  // An empty port, as in "host:", passes because there are no digits for the loop to reject.
  for (char c : rest.substr(1))
    if (!isDigit(c)) return "invalid port " + core::Quote(rest) + " after host";
  return "";
}

// RFC 3986 section 5.2.4, in one pass over the input.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto dropLastSegment = [&out] {
    size_t slash = out.rfind('/');
    // If out has no '/', the whole output is erased.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each step moves a prefix of in either into out or out of the way, so the loop ends. "/./" and
  // "/../" are tested before the ordinary-segment case, which would otherwise take them as
  // segments. Example: "/a/b/../c/./d" builds out as "/a", "/a/b", back to "/a", then "/a/c", then
  // "/a/c/d".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);  // leaves "/..."
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment keeps its leading '/' and runs to the next '/' or the end of the input.
      size_t end = in.find('/', in[0] == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string merge(const UrlRef& base, std::string_view path) {
  // A base with an authority and an empty path counts as "/", so "d" merges to "/d".
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  // This keeps the base path through its last '/': base "/a/b/c" with "d" gives "/a/b/d". A base
  // path with no '/' is replaced whole.
  return base.path.substr(0, slash + 1) + std::string(path);
}

}  // namespace

std::string UrlRef::String() const {
  std::string s;
  if (scheme) s += *scheme + ":";
  if (authority) s += "//" + *authority;
  // Without an authority a path that begins with "//" would be read back as
  // one; "/." before it keeps it a path and resolves away again.
  if (!authority && path.starts_with("//")) s += "/.";
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

core::Result<UrlRef> parseUrlRef(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail(core::Errorf("parse {}: {}", core::Quote(text), why));
  };
  UrlRef u;
  std::string_view rest = text;
  // '#' is split off first, so a '?' inside the fragment stays there. The query then starts at the
  // first '?' of what remains.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A scheme ends at the first ":" that comes before any "/".
  size_t colon = rest.find(':');
  // find('/') returns npos when there is no '/', so any colon then counts. "1x:y" fails because a
  // scheme must begin with a letter.
  if (colon != std::string_view::npos && colon < rest.find('/')) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return fail("missing protocol scheme");
    bool valid = isAlpha(scheme[0]);
    for (char c : scheme) valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!valid) return fail("first path segment in URL cannot contain colon");
    std::string lower(scheme);
    // Lowercasing is ASCII-only, which matches the comparisons with "http" and "https" in Resolve
    // and checkBase.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    u.scheme = std::move(lower);
    rest.remove_prefix(colon + 1);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    // The authority runs to the next '/' or the end, and rest keeps that '/' as the start of the
    // path. "//" alone gives an empty authority, which parses.
    std::string_view auth = rest.substr(0, slash);
    if (auto why = checkAuthority(auth); !why.empty()) return fail(why);
    u.authority = std::string(auth);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  // ':' is accepted in the path because a colon before any '/' has already been taken as the
  // scheme.
  if (auto why = checkChars(rest, "path", [](char c) { return pchar(c) || c == '/'; }); !why.empty())
    return fail(why);
  auto queryChar = [](char c) { return pchar(c) || c == '/' || c == '?'; };
  if (u.query) {
    if (auto why = checkChars(*u.query, "query", queryChar); !why.empty()) return fail(why);
  }
  if (u.fragment) {
    if (auto why = checkChars(*u.fragment, "fragment", queryChar); !why.empty()) return fail(why);
  }
  u.path = std::string(rest);
  return u;
}

core::Result<std::string> Resolve(std::string_view manifestURL, std::string_view reference) {
  auto base = parseUrlRef(manifestURL);
  if (!base) return core::Fail(base.error());
  auto ref = parseUrlRef(reference);
  if (!ref) return core::Fail(ref.error());

  // RFC 3986 section 5.2.2, strict form.
  UrlRef t;
  // A reference with a scheme is taken whole, even when the scheme matches the base's.
  if (ref->scheme) {
    t.scheme = ref->scheme;
    t.authority = ref->authority;
    t.path = removeDotSegments(ref->path);
    t.query = ref->query;
  } else {
    if (ref->authority) {
      t.authority = ref->authority;
      t.path = removeDotSegments(ref->path);
      t.query = ref->query;
    } else {
      // An empty reference path keeps the base path as it is, without dot removal, and keeps the
      // base query unless the reference has its own.
      if (ref->path.empty()) {
        t.path = base->path;
        t.query = ref->query ? ref->query : base->query;
      } else {
        // An absolute path replaces the base path, while a relative one is merged with it first.
        // Dot segments are removed in both cases.
        t.path = removeDotSegments(ref->path.starts_with('/') ? ref->path : merge(*base, ref->path));
        t.query = ref->query;
      }
      t.authority = base->authority;
    }
    t.scheme = base->scheme;
  }
  // The fragment always comes from the reference, never from the base.
  t.fragment = ref->fragment;

  std::string out = t.String();
  // The optional is compared with strings, so a result with no scheme also fails. The message
  // quotes the resolved text.
  if (t.scheme != "http" && t.scheme != "https")
    return core::Fail(core::Errorf("{} is not an http(s) URL", core::Quote(out)));
  return out;
}

core::Error checkBase(std::string_view base) {
  auto u = parseUrlRef(base);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https")
    return core::Errorf("{} is not an http(s) URL", core::Quote(base));
  if (!u->authority || hostOf(*u->authority).empty())
    return core::Errorf("{} names no host", core::Quote(base));
  // A default-constructed Error is returned when all checks pass.
  return {};
}

}  // namespace morrow::updates
