// The detached signature: Verify, Open and ParsePublicKey.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "updates/manifest.h"
#include "updates/test_manifest.h"

namespace morrow::updates {
namespace {

using testsupport::kValidDocument;
using testsupport::Signer;

// The two signature errors: one when a readable signature does not match the key and document, one
// when the text is not padded standard base64 of exactly 64 bytes.
constexpr std::string_view kNotMorrows = "the manifest's signature is not Oru: Morrow's";
constexpr std::string_view kDoesNotRead = "the manifest's signature does not read";

// Readable signatures may carry white space around them (Unicode too) and line breaks inside; the
// document bytes are checked exactly, with no line-ending normalizing.
TEST(Verify, Signatures) {
  Signer signer;
  const std::string key = signer.publicKey();
  const std::string doc(kValidDocument);
  const std::string sig = core::Base64(signer.sign(doc));
  // 64 signature bytes make 22 base64 groups of 4, so 88 characters with padding.
  ASSERT_EQ(sig.size(), 88u);
  std::string crlf = doc;
  // Puts a CR before the first LF, so only one line ending differs from the signed text.
  crlf.insert(crlf.find('\n'), "\r");
  std::string flipped = doc;
  // Flips the lowest bit of the middle byte.
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* name;
    std::string key, doc, sig;
    std::string_view want;  // "" when it verifies
  } cases[] = {
      {"plain", key, doc, sig, ""},
      {"closing line feed", key, doc, sig + "\n", ""},
      {"CR LF and spaces around it", key, doc, "  \t" + sig + "\r\n\r\n", ""},
      {"no-break space around it", key, doc, "\xc2\xa0" + sig + "\xe3\x80\x80", ""},
      {"line break inside the base64", key, doc, sig.substr(0, 40) + "\n" + sig.substr(40), ""},
      {"63 bytes", key, doc, core::Base64(signer.sign(doc).substr(0, 63)), kDoesNotRead},
      {"65 bytes", key, doc, core::Base64(signer.sign(doc) + "x"), kDoesNotRead},
      {"raw bytes, not base64", key, doc, signer.sign(doc), kDoesNotRead},
      {"URL-safe base64", key, doc, core::Base64URL(signer.sign(doc)), kDoesNotRead},
      {"base64 without padding", key, doc, sig.substr(0, 86), kDoesNotRead},
      {"empty", key, doc, "", kDoesNotRead},
      {"a changed line ending", key, crlf, sig, kNotMorrows},
      {"one bit of the document changed", key, flipped, sig, kNotMorrows},
      {"a line feed added to the document", key, doc + "\n", sig, kNotMorrows},
      {"another key", Signer().publicKey(), doc, sig, kNotMorrows},
      {"a key that is no curve point", std::string(31, '\xff') + "\x7f", doc, sig, kNotMorrows},
      {"signature of another document", key, doc, core::Base64(signer.sign("{}")), kNotMorrows},
      {"key of 31 bytes", key.substr(1), doc, sig, "no public key to check the manifest with"},
      {"no key", "", doc, sig, "no public key to check the manifest with"},
      {"key in base64 instead of raw", core::Base64(key), doc, sig, "no public key to check the manifest with"},
  };
  // A result whose Text() is empty means the signature verified.
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.key, c.doc, c.sig).Text(), c.want) << c.name;
  }
}

// An empty key is reported even though the signature text is unreadable, so the key is checked
// first.
TEST(Verify, ChecksTheKeyBeforeTheSignature) {
  EXPECT_EQ(Verify("", kValidDocument, "garbage").Text(), "no public key to check the manifest with");
}

TEST(Open, ReadsOnlyVerifiedDocuments) {
  Signer signer;
  const std::string key = signer.publicKey();

  auto m = Open(key, kValidDocument, signer.sigFile(kValidDocument));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, testsupport::validManifest());

  // A document whose signature fails is never read as JSON, so its own
  // faults do not show.
  auto bad = Open(key, "not json", signer.sigFile("other"));
  // The signature is over "other", so the check fails before "not json" would be parsed.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), kNotMorrows);

  // A well-signed document is still read and validated.
  const std::string schema2 = "{\"schema\": 2}";
  // Signed correctly, so the failure comes from reading the schema.
  bad = Open(key, schema2, signer.sigFile(schema2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "manifest schema 2; this companion reads schema 1");

  // One byte over the limit of 262144 (256 KiB); the size check still applies to a correctly
  // signed document.
  const std::string big(262145, ' ');
  bad = Open(key, big, signer.sigFile(big));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "the manifest is 262145 bytes, more than 262144");
}

TEST(ParsePublicKey, Texts) {
  Signer signer;
  const std::string key = signer.publicKey();
  const std::string b64 = core::Base64(key);
  // A 32-byte key makes 11 base64 groups, so 44 characters with padding.
  ASSERT_EQ(b64.size(), 44u);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", b64, true},
      {"white space around it", " \t" + b64 + "\r\n", true},
      {"31 bytes", core::Base64(key.substr(1)), false},
      {"33 bytes", core::Base64(key + "x"), false},
      {"without padding", b64.substr(0, 43), false},
      {"URL-safe alphabet", core::Base64URL(std::string(32, '\xfb')), false},
      {"hex", core::Hex(key), false},
      {"empty", "", false},
  };
  // Repeated 0xfb bytes give sextets 62 and 63, written "-" and "_" in base64url, which the
  // standard alphabet lacks.
  for (const auto& c : cases) {
    auto k = ParsePublicKey(c.text);
    EXPECT_EQ(k.has_value(), c.ok) << c.name;
    if (k) {
      EXPECT_EQ(*k, key) << c.name;
    } else {
      // Every rejected text, whatever its fault, gives the same error.
      EXPECT_EQ(k.error().Text(), "not a base64 Ed25519 public key") << c.name;
    }
  }
}

}  // namespace
}  // namespace morrow::updates
