// The validation rules, each with the examples that break and keep it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/text.h"
#include "updates/manifest.h"
#include "updates/test_manifest.h"

namespace morrow::updates {
namespace {

using testsupport::validManifest;

// One rule check: an edit applied to a fresh validManifest() and the exact message Validate must
// then report.
struct Case {
  std::string name;
  std::function<void(Manifest&)> edit;
  std::string want;  // "" when the manifest stays valid
};

// Each case starts from its own copy, so edits never carry over between cases. Because the
// baseline passes, the message can only come from the field that the edit touched.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Manifest m = validManifest();
    c.edit(m);
    // Validate returns an error whose Text is empty when every rule holds, so comparing Text
    // checks both outcomes.
    EXPECT_EQ(m.Validate().Text(), c.want) << c.name;
  }
}

// A lowercase hex letter makes a well-formed digest; an uppercase letter or g breaks only the
// digest rule.
std::string sha(char c) { return std::string(64, c); }

// The error value tests false when nothing is broken.
TEST(Validate, TheValidManifestPasses) { EXPECT_FALSE(validManifest().Validate()); }

TEST(Validate, SchemaAndPublication) {
  // Only schema 1 passes, and its message names the number found. A missing time is judged by
  // instant: 01:00 at +01:00 on 0001-01-01 is refused like the default, while a nanosecond later
  // or any earlier instant passes.
  runCases({
      {"schema 2", [](Manifest& m) { m.Schema = 2; }, "manifest schema 2; this companion reads schema 1"},
      {"schema 0", [](Manifest& m) { m.Schema = 0; }, "manifest schema 0; this companion reads schema 1"},
      {"schema -1", [](Manifest& m) { m.Schema = -1; }, "manifest schema -1; this companion reads schema 1"},
      {"no publication time", [](Manifest& m) { m.Published = {}; }, "the manifest has no publication time"},
      {"zero instant written with an offset",
       [](Manifest& m) { m.Published = *parseTimestamp("0001-01-01T01:00:00+01:00"); },
       "the manifest has no publication time"},
      {"a nanosecond after the zero instant",
       [](Manifest& m) { m.Published = *parseTimestamp("0001-01-01T00:00:00.000000001Z"); }, ""},
      {"before the zero instant",
       [](Manifest& m) { m.Published = *parseTimestamp("0000-12-31T23:59:59Z"); }, ""},
  });
}

TEST(Validate, Companion) {
  // The version must read as major.minor.patch, though a leading v and a prerelease label pass.
  // The digest must be exactly 64 lowercase hex digits, and the size must lie in 1..1073741824,
  // with 1 GiB itself allowed. The URL must parse; if it has a scheme, that scheme must be http or
  // https in any case, and a relative URL passes.
  runCases({
      {"version 2.1", [](Manifest& m) { m.Companion.Version = "2.1"; },
       "companion version \"2.1\" is not major.minor.patch"},
      {"empty version", [](Manifest& m) { m.Companion.Version = ""; },
       "companion version \"\" is not major.minor.patch"},
      {"version with a label", [](Manifest& m) { m.Companion.Version = "v2.1.0-rc.1"; }, ""},
      {"uppercase digest", [](Manifest& m) { m.Companion.SHA256 = "A" + sha('a').substr(1); },
       "the companion's SHA-256 \"A" + sha('a').substr(1) + "\" is not 64 lowercase hex digits"},
      {"short digest", [](Manifest& m) { m.Companion.SHA256 = sha('a').substr(1); },
       "the companion's SHA-256 \"" + sha('a').substr(1) + "\" is not 64 lowercase hex digits"},
      {"digest not hex", [](Manifest& m) { m.Companion.SHA256 = sha('g'); },
       "the companion's SHA-256 \"" + sha('g') + "\" is not 64 lowercase hex digits"},
      {"size 0", [](Manifest& m) { m.Companion.Size = 0; }, "the companion's size 0 is out of range"},
      {"size -5", [](Manifest& m) { m.Companion.Size = -5; }, "the companion's size -5 is out of range"},
      {"size 1 GiB", [](Manifest& m) { m.Companion.Size = 1073741824; }, ""},
      {"size 1 GiB + 1", [](Manifest& m) { m.Companion.Size = 1073741825; },
       "the companion's size 1073741825 is out of range"},
      {"empty URL", [](Manifest& m) { m.Companion.URL = ""; }, "the companion's URL \"\" does not read"},
      {"URL with a space in its host", [](Manifest& m) { m.Companion.URL = "https://morrow example/x"; },
       "the companion's URL \"https://morrow example/x\" does not read"},
      {"URL with a bad escape", [](Manifest& m) { m.Companion.URL = "https://morrow.example/%zz"; },
       "the companion's URL \"https://morrow.example/%zz\" does not read"},
      {"ftp URL", [](Manifest& m) { m.Companion.URL = "ftp://morrow.example/c.exe"; },
       "the companion's URL \"ftp://morrow.example/c.exe\" is not http(s)"},
      {"file URL", [](Manifest& m) { m.Companion.URL = "file:///c.exe"; },
       "the companion's URL \"file:///c.exe\" is not http(s)"},
      {"scheme in capitals", [](Manifest& m) { m.Companion.URL = "HTTP://MORROW.EXAMPLE/c.exe"; }, ""},
      {"relative URL", [](Manifest& m) { m.Companion.URL = "../c.exe"; }, ""},
  });
}

TEST(Validate, LinuxCompanion) {
  // The same rules run for the Linux companion under its own message wording, but only when the
  // optional holds a value; reset() skips them all.
  runCases({
      {"absent", [](Manifest& m) { m.CompanionLinux.reset(); }, ""},
      {"version 2.1", [](Manifest& m) { m.CompanionLinux->Version = "2.1"; },
       "Linux companion version \"2.1\" is not major.minor.patch"},
      {"size 0", [](Manifest& m) { m.CompanionLinux->Size = 0; },
       "the Linux companion's size 0 is out of range"},
      {"uppercase digest", [](Manifest& m) { m.CompanionLinux->SHA256 = sha('B'); },
       "the Linux companion's SHA-256 \"" + sha('B') + "\" is not 64 lowercase hex digits"},
      {"empty URL", [](Manifest& m) { m.CompanionLinux->URL = ""; },
       "the Linux companion's URL \"\" does not read"},
      {"mailto URL", [](Manifest& m) { m.CompanionLinux->URL = "mailto:x@morrow.example"; },
       "the Linux companion's URL \"mailto:x@morrow.example\" is not http(s)"},
      // Present but empty is not absent: every rule applies.
      {"present and empty", [](Manifest& m) { m.CompanionLinux = updates::Companion{}; },
       "Linux companion version \"\" is not major.minor.patch"},
  });
}

TEST(Validate, ContentVersion) {
  // The content version needs 1 to 64 bytes; empty and 65 bytes give the same message.
  runCases({
      {"empty", [](Manifest& m) { m.Content.Version = ""; }, "the content has no version"},
      {"1 byte", [](Manifest& m) { m.Content.Version = "7"; }, ""},
      {"64 bytes", [](Manifest& m) { m.Content.Version = std::string(64, 'v'); }, ""},
      {"65 bytes", [](Manifest& m) { m.Content.Version = std::string(65, 'v'); }, "the content has no version"},
  });
}

TEST(Validate, ContentFileName) {
  auto name = [](std::string n, std::string want) {
    // The lambda captures n by value so the edit still holds the name when runCases calls it
    // later.
    return Case{"file name " + n, [n](Manifest& m) { m.Content.FileName = n; }, want};
  };
  auto refused = [&](std::string n) {
    // core::Quote writes the name in the message, escaping what it must, so each refusal's text
    // follows from the name alone.
    return name(n, "content file " + core::Quote(n) + " is not a plain .dbc file name");
  };
  // The .dbc extension matches in any case and non-ASCII letters are allowed. The name must still
  // be one plain file name. Refused are folder and drive parts, a backslash, any of * ? " < > |, a
  // trailing dot or space, a leading space of either kind, a missing .dbc extension, and the names
  // . and .. on their own.
  runCases({
      name("0_OruMorrow.DBC", ""),
      name("x.DbC", ""),
      name("ünïcödé.dbc", ""),
      refused("Plugins/0_OruMorrow.dbc"),
      refused("0_OruMorrow.dbc."),
      refused(" 0_OruMorrow.dbc"),
      refused("0_OruMorrow.dbc "),
      refused("\xc2\xa0" "0_OruMorrow.dbc"),  // a leading no-break space
      refused("0_OruMorrow.txt"),
      refused("0_OruMorrow.dbc.txt"),
      refused("0_OruMorrow"),
      refused("dbc"),
      refused(""),
      refused("."),
      refused(".."),
      refused("C:0_OruMorrow.dbc"),
      refused("0_Oru\\Morrow.dbc"),
      refused("0_Oru*.dbc"),
      refused("0_Oru?.dbc"),
      refused("0_Oru\".dbc"),
      refused("0_Oru<.dbc"),
      refused("0_Oru>.dbc"),
      refused("0_Oru|.dbc"),
  });
}

TEST(Validate, BaseFileName) {
  auto refused = [](std::string n) {
    // The base may have any extension or none, but the single-name rules still apply: no folder
    // part, no trailing dot or tab, no colon.
    return Case{"base " + n, [n](Manifest& m) { m.Content.Base.FileName = n; },
                "base file " + core::Quote(n) + " is not a plain file name"};
  };
  runCases({
      {"base without an extension", [](Manifest& m) { m.Content.Base.FileName = "stock"; }, ""},
      refused(""),
      refused("stock."),
      refused("../stock.dbc"),
      refused("a/stock.dbc"),
      refused("stock.dbc\t"),
      refused("st:ock.dbc"),
  });
}

TEST(Validate, ContentWouldReplaceTheStockFile) {
  // Neither the content file nor its build file, the content name plus .tmp, may match the stock
  // base file once case is folded.
  runCases({
      {"same name but for case",
       [](Manifest& m) {
         m.Content.FileName = "0_OruMorrow.DBC";
         m.Content.Base.FileName = "0_ORUMORROW.dbc";
       },
       "the content would replace the stock 0_ORUMORROW.dbc"},
      {"same name but for non-ASCII case",
       [](Manifest& m) {
         // Folding reaches non-ASCII letters and covers the whole name, extension included.
         m.Content.FileName = "ärger.dbc";
         m.Content.Base.FileName = "ÄRGER.DBC";
       },
       "the content would replace the stock ÄRGER.DBC"},
      {"the Kelvin sign folds to k",
       [](Manifest& m) {
         m.Content.FileName = "k.dbc";
         // The message quotes the stock name as written, not in folded form.
         m.Content.Base.FileName = "\xe2\x84\xaa.dbc";
       },
       "the content would replace the stock \xe2\x84\xaa.dbc"},
      {"ß is not ss",
       [](Manifest& m) {
         // The fold does not expand ß to ss, so these two names stay apart.
         m.Content.FileName = "straße.dbc";
         m.Content.Base.FileName = "strasse.dbc";
       },
       ""},
      // A failed build removes its build file, "<content>.tmp".
      {"the stock file is named as the build file",
       [](Manifest& m) {
         m.Content.FileName = "0_OruMorrow.dbc";
         // This base is exactly the content name plus .tmp, the name the build file takes.
         m.Content.Base.FileName = "0_OruMorrow.dbc.tmp";
       },
       "the content's build file would replace the stock 0_OruMorrow.dbc.tmp"},
      {"the build file's name but for case",
       [](Manifest& m) {
         m.Content.FileName = "ärger.dbc";
         // The build-file check folds case on the suffix too, so .TMP matches .tmp.
         m.Content.Base.FileName = "ÄRGER.DBC.TMP";
       },
       "the content's build file would replace the stock ÄRGER.DBC.TMP"},
      {"another name that ends in .tmp",
       [](Manifest& m) {
         m.Content.FileName = "0_OruMorrow.dbc";
         // Only the content's own .tmp name collides; any other file ending in .tmp passes.
         m.Content.Base.FileName = "DesignData.dbc.tmp";
       },
       ""},
  });
}

TEST(Validate, ContentFolder) {
  // First the folder must be a clean relative path of parts joined by /. That rules out empty, .
  // and .. parts, a leading or trailing slash, a drive colon and a backslash, though dots may
  // appear inside a part. A path that passes can still be refused part by part for a trailing
  // space or dot, a leading non-ASCII space, or characters such as * and |.
  auto folder = [](std::string d, std::string want) {
    return Case{"folder " + d, [d](Manifest& m) { m.Content.Dir = d; }, want};
  };
  auto unclean = [&](std::string d) {
    return folder(d, "content folder " + core::Quote(d) +
                         " is not a clean relative path inside the client");
  };
  auto badPart = [&](std::string d, std::string part) {
    // This message quotes only the offending part, after the path as a whole.
    return folder(d, "content folder " + core::Quote(d) + " has a bad part " + core::Quote(part));
  };
  runCases({
      folder("Game/ORU/Plugins/DesignDataPlugin/Generated/Client", ""),
      folder("Client", ""),
      folder("..Game/a..b/.c", ""),
      unclean(""),
      unclean("Game//ORU"),
      unclean("Game/./ORU"),
      unclean("Game/ORU/"),
      unclean("./Game"),
      unclean("../Game"),
      unclean("Game/../.."),
      unclean("Game/../ORU"),
      unclean(".."),
      unclean("."),
      unclean("C:/Game"),
      unclean("Game/C:"),
      unclean("/Game"),
      unclean("Game\\ORU"),
      badPart("Game/ORU /Client", "ORU "),
      badPart("Game/\xe3\x80\x80ORU/Client", "\xe3\x80\x80ORU"),  // an ideographic space
      badPart("Game/ORU./Client", "ORU."),
      badPart("Game/a*b", "a*b"),
      badPart("Game/a|b/c", "a|b"),
  });
}

TEST(Validate, BaseAndTarget) {
  // Base and target each have one message for a bad digest or a bad size. Their sizes may reach
  // 17179869184, with 16 GiB itself allowed, above the 1 GiB cap on downloads.
  runCases({
      {"base digest uppercase", [](Manifest& m) { m.Content.Base.SHA256 = sha('C'); },
       "the content's base hash or size is missing"},
      {"base digest empty", [](Manifest& m) { m.Content.Base.SHA256 = ""; },
       "the content's base hash or size is missing"},
      {"base size 0", [](Manifest& m) { m.Content.Base.Size = 0; },
       "the content's base hash or size is missing"},
      {"base size 16 GiB", [](Manifest& m) { m.Content.Base.Size = 17179869184; }, ""},
      {"base size 16 GiB + 1", [](Manifest& m) { m.Content.Base.Size = 17179869185; },
       "the content's base hash or size is missing"},
      {"target digest 63 digits", [](Manifest& m) { m.Content.Target.SHA256 = sha('d').substr(1); },
       "the content's target hash or size is missing"},
      {"target size -1", [](Manifest& m) { m.Content.Target.Size = -1; },
       "the content's target hash or size is missing"},
      {"target size 16 GiB", [](Manifest& m) { m.Content.Target.Size = 17179869184; }, ""},
      {"target size 16 GiB + 1", [](Manifest& m) { m.Content.Target.Size = 17179869185; },
       "the content's target hash or size is missing"},
  });
}

TEST(Validate, Patch) {
  // The patch URL follows the companion rules, so relative and absolute http(s) URLs in any case
  // pass. A colon in a relative path's first segment does not parse, since it would read as a
  // scheme. The size cap is again 1 GiB, and the message writes the newline as the escape \n.
  runCases({
      {"relative URL", [](Manifest& m) { m.Content.Patch.URL = "patches/x.patch"; }, ""},
      {"absolute https URL", [](Manifest& m) { m.Content.Patch.URL = "https://cdn.morrow.example/x.patch"; }, ""},
      {"scheme in capitals", [](Manifest& m) { m.Content.Patch.URL = "HtTp://cdn.morrow.example/x.patch"; }, ""},
      {"ftp URL", [](Manifest& m) { m.Content.Patch.URL = "ftp://cdn.morrow.example/x.patch"; },
       "the patch's URL \"ftp://cdn.morrow.example/x.patch\" is not http(s)"},
      {"empty URL", [](Manifest& m) { m.Content.Patch.URL = ""; }, "the patch's URL \"\" does not read"},
      {"colon in the first segment", [](Manifest& m) { m.Content.Patch.URL = "1x:y/p"; },
       "the patch's URL \"1x:y/p\" does not read"},
      {"control character", [](Manifest& m) { m.Content.Patch.URL = "patches/x\n.patch"; },
       "the patch's URL \"patches/x\\n.patch\" does not read"},
      {"size 1 GiB + 1", [](Manifest& m) { m.Content.Patch.Size = 1073741825; },
       "the patch's size 1073741825 is out of range"},
      {"digest uppercase", [](Manifest& m) { m.Content.Patch.SHA256 = sha('E'); },
       "the patch's SHA-256 \"" + sha('E') + "\" is not 64 lowercase hex digits"},
  });
}

TEST(Validate, ReportsTheFirstBrokenRule) {
  // A manifest that breaks every rule; mending them one by one must walk
  // through the messages in the order the rules are checked.
  Manifest m;
  // A default Manifest breaks every rule, starting with schema 0; the Linux companion is set to an
  // empty value so that its rules run too.
  m.CompanionLinux = updates::Companion{};
  // good supplies whole valid values for the parts that no short literal can mend.
  const Manifest good = validManifest();
  // Each step pairs the message expected now with an edit that mends that rule. Two mends trip the
  // next rule on purpose. A.DBC collides with a.dbc, and x /y is clean as a path but has a bad
  // part. The patch is checked digest first, then size, then URL.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"manifest schema 0; this companion reads schema 1", [&] { m.Schema = 1; }},
      {"the manifest has no publication time", [&] { m.Published = good.Published; }},
      {"companion version \"\" is not major.minor.patch", [&] { m.Companion.Version = "1.0.0"; }},
      {"the companion's SHA-256 \"\" is not 64 lowercase hex digits", [&] { m.Companion.SHA256 = sha('a'); }},
      {"the companion's size 0 is out of range", [&] { m.Companion.Size = 1; }},
      {"the companion's URL \"\" does not read", [&] { m.Companion.URL = "c.exe"; }},
      {"Linux companion version \"\" is not major.minor.patch", [&] { m.CompanionLinux->Version = "1.0.0"; }},
      {"the Linux companion's SHA-256 \"\" is not 64 lowercase hex digits", [&] { m.CompanionLinux->SHA256 = sha('b'); }},
      {"the Linux companion's size 0 is out of range", [&] { m.CompanionLinux->Size = 1; }},
      {"the Linux companion's URL \"\" does not read", [&] { m.CompanionLinux->URL = "c.tar.gz"; }},
      {"the content has no version", [&] { m.Content.Version = "1"; }},
      {"content file \"\" is not a plain .dbc file name", [&] { m.Content.FileName = "a.dbc"; }},
      {"base file \"\" is not a plain file name", [&] { m.Content.Base.FileName = "A.DBC"; }},
      {"the content would replace the stock A.DBC", [&] { m.Content.Base.FileName = "b.dbc"; }},
      {"content folder \"\" is not a clean relative path inside the client", [&] { m.Content.Dir = "x /y"; }},
      {"content folder \"x /y\" has a bad part \"x \"", [&] { m.Content.Dir = "x/y"; }},
      {"the content's base hash or size is missing", [&] { m.Content.Base = good.Content.Base; }},
      {"the content's target hash or size is missing", [&] { m.Content.Target = good.Content.Target; }},
      {"the patch's SHA-256 \"\" is not 64 lowercase hex digits", [&] { m.Content.Patch.SHA256 = sha('e'); }},
      {"the patch's size 0 is out of range", [&] { m.Content.Patch.Size = 1; }},
      {"the patch's URL \"\" does not read", [&] { m.Content.Patch.URL = "p"; }},
  };
  for (const auto& [want, mend] : steps) {
    // A mismatch here means a rule moved in the check order or a mend broke another rule.
    EXPECT_EQ(m.Validate().Text(), want);
    mend();
  }
  // After the last mend no rule remains broken.
  EXPECT_FALSE(m.Validate());
}

}  // namespace
}  // namespace morrow::updates
