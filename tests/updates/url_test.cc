// Resolving download references against the manifest's address.
#include <gtest/gtest.h>

#include "updates/url.h"

namespace morrow::updates {
namespace {

// Each reference is merged with the base path /b/c/d;p, with dot segments removed after the merge.
// ../../../g climbs past the root and stays at /g, and dots after ? or # are left as written.
TEST(Resolve, Rfc3986Examples) {
  // RFC 3986 section 5.4, normal and abnormal examples, on an http base.
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict resolution keeps the reference
  };
  // ASSERT stops on the first reference that fails, since *got would need a value.
  for (const auto& c : cases) {
    auto got = Resolve(base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
}

TEST(Resolve, Downloads) {
  const char* manifest = "https://morrow.example/updates/manifest.json";
  // Resolve lowercases the scheme (HTTPS → https) but keeps escapes such as %2F as written. Only
  // http and https results pass, so a file base fails even with a harmless reference. That error
  // quotes the resolved URL, not the input. A parse error quotes whichever text failed, base or
  // reference.
  struct Case {
    const char* base;
    // For https: plus a/..//h/p, the base has no authority and no path, so dot removal leaves
    // //h/p, which is then written /.//h/p. ..//..//h on /m/x climbs to the root in the same way.
    const char* ref;
    const char* want;  // the URL, or the error's text after "error: "
  } cases[] = {
      {manifest, "patches/content-7.patch", "https://morrow.example/updates/patches/content-7.patch"},
      {manifest, "/dl/c.exe", "https://morrow.example/dl/c.exe"},
      {manifest, "https://cdn.morrow.example/x?sig=a%2Fb", "https://cdn.morrow.example/x?sig=a%2Fb"},
      {manifest, "HTTPS://cdn.morrow.example/x", "https://cdn.morrow.example/x"},
      {manifest, "//cdn.morrow.example/x", "https://cdn.morrow.example/x"},
      {"http://127.0.0.1:8080/manifest.json", "p", "http://127.0.0.1:8080/p"},
      {"http://[::1]:8080/m/manifest.json", "../p", "http://[::1]:8080/p"},
      {"https://morrow.example", "p", "https://morrow.example/p"},
      {manifest, "ftp://morrow.example/p", "error: \"ftp://morrow.example/p\" is not an http(s) URL"},
      {manifest, "g:h", "error: \"g:h\" is not an http(s) URL"},
      {"file:///srv/manifest.json", "p", "error: \"file:///srv/p\" is not an http(s) URL"},
      {"/updates/manifest.json", "p", "error: \"/updates/p\" is not an http(s) URL"},
      {manifest, "p q", "error: parse \"p q\": invalid character \" \" in path"},
      {manifest, "%zz", "error: parse \"%zz\": invalid URL escape \"%zz\""},
      {manifest, "1a:b", "error: parse \"1a:b\": first path segment in URL cannot contain colon"},
      {manifest, ":x", "error: parse \":x\": missing protocol scheme"},
      {manifest, "http://h:8o/", "error: parse \"http://h:8o/\": invalid port \":8o\" after host"},
      {manifest, "http://[::g]/", "error: parse \"http://[::g]/\": invalid IP literal \"[::g]\""},
      {manifest, "http://[::1/", "error: parse \"http://[::1/\": missing \"]\" in host"},
      {"http://a b/", "p", "error: parse \"http://a b/\": invalid character \" \" in host name"},
      // No authority: a merged path that begins with "//" must not be
      // written as if it were one.
      {"https:/", ".//host:R/", "https:/.//host:R/"},
      {"https:", "a/..//h/p", "https:/.//h/p"},
      {"http:/m/x", "..//..//h", "http:/.//h"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.base, c.ref);
    // One string holds either outcome, so a single table covers URLs and errors; the prefix keeps
    // an error text from matching a URL by chance.
    std::string text = got ? *got : "error: " + got.error().Text();
    EXPECT_EQ(text, c.want) << c.base << " + " << c.ref;
    if (!got) continue;
    // What Resolve writes reads back as the same address.
    auto again = Resolve(*got, "");
    ASSERT_TRUE(again) << *got << ": " << again.error().Text();
    EXPECT_EQ(*again, *got) << c.base << " + " << c.ref;
  }
}

// A base passes only as an absolute http(s) URL with a non-empty host. A port alone, a user part
// alone, or a path that merely looks like //host does not count as a host. User info, a bracketed
// IPv6 host, a port and a path are all allowed beside it.
TEST(CheckBase, AnAbsoluteHttpURLWithAHost) {
  struct Case {
    const char* base;
    const char* want;  // "" when the base is good
  } cases[] = {
      {"https://morrow.example", ""},
      {"http://127.0.0.1:8080", ""},
      {"https://user@[::1]:8443/sub", ""},
      {"https:", "\"https:\" names no host"},
      {"https:/", "\"https:/\" names no host"},
      {"https:/.//host", "\"https:/.//host\" names no host"},
      {"https://", "\"https://\" names no host"},
      {"https://:443", "\"https://:443\" names no host"},
      {"https://user@", "\"https://user@\" names no host"},
      {"morrow.example", "\"morrow.example\" is not an http(s) URL"},
      {"ftp://morrow.example", "\"ftp://morrow.example\" is not an http(s) URL"},
      {"https://a b", "parse \"https://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    // checkBase returns an error whose Text is empty on success, so good and bad bases compare the
    // same way.
    EXPECT_EQ(checkBase(c.base).Text(), c.want) << c.base;
  }
}

TEST(ParseUrlRef, ComponentsAndRecomposition) {
  // Splitting decodes nothing: only the scheme is lowercased, and %2F stays in the path. The query
  // runs from the first ? to #. The fragment takes everything after the first #, so ? and /
  // survive in both.
  auto u = parseUrlRef("HTTPS://user:pw@[v1.x]:443/a%2Fb/c?q=1&r=/?#frag?/");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->authority, "user:pw@[v1.x]:443");
  EXPECT_EQ(u->path, "/a%2Fb/c");
  EXPECT_EQ(u->query, "q=1&r=/?");
  EXPECT_EQ(u->fragment, "frag?/");
  // String joins the components in order and writes the separators only for components that are
  // present.
  EXPECT_EQ(u->String(), "https://user:pw@[v1.x]:443/a%2Fb/c?q=1&r=/?#frag?/");

  // An empty query or fragment is kept apart from none.
  u = parseUrlRef("http://h/p?#");
  // query and fragment are optionals; here both hold empty strings, and String writes them back as
  // a bare ? and #.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query, "");
  EXPECT_EQ(u->fragment, "");
  EXPECT_EQ(u->String(), "http://h/p?#");
  // A path that begins with "//" without an authority is written so that it
  // is not read back as one.
  u = parseUrlRef("https:/.//h/p");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->authority);
  // Setting the path by hand shows that String itself adds the /. prefix when there is no
  // authority and the path begins with //.
  u->path = "//h/p";
  EXPECT_EQ(u->String(), "https:/.//h/p");
  u->authority = "a";
  // Once an authority is present, the same path follows it unchanged, since the authority already
  // ends at the path's first /.
  EXPECT_EQ(u->String(), "https://a//h/p");
  // A bare relative reference has only a path; every other component is absent, not merely empty.
  u = parseUrlRef("p");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->scheme || u->authority || u->query || u->fragment);
}

TEST(ParseUrlRef, Refusals) {
  // Refused: control characters, raw non-ASCII bytes, quote, angle brackets, braces, backslash, a
  // truncated escape, two @ signs, an IP-future literal with no hex version, an IPv4 address in
  // brackets, a space in the query and a second #.
  for (const char* text : {"http://h/\x01", "http://h/\xc3\xa9", "http://h/a\"b", "http://h/<x>",
                           "http://h/{x}", "http://h/a\\b", "http://h/%4", "http://u@v@h/",
                           "http://[v.x]/", "http://[1.2.3.4]/", "http://h?a b", "http://h#a#b"}) {
    EXPECT_FALSE(parseUrlRef(text)) << text;
  }
}

}  // namespace
}  // namespace morrow::updates
