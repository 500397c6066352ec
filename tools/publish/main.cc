// morrow-publish: the realm operator's tools for making what the companion
// consumes. One executable, one sub-command per step:
//
//   morrow-publish keygen -o realm.key
//   morrow-publish pubkey --key realm.key
//   morrow-publish diff --base STOCK --target NEW -o PATCH
//   morrow-publish manifest --key realm.key --content-version V --stock STOCK
//       --target NEW --patch PATCH --url URL --companion-version V
//       --companion-url URL --companion-file FILE -o DIR
//   morrow-publish verify DIR --key PUBLIC
//
// Every failure is one sentence on standard error and exit code 1; no
// output file is left half-written, and none is ever overwritten.
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "patchwriter/patch_writer.h"
#include "publish/patch_file.h"
#include "publish/publication.h"
#include "publish/realm_key.h"

namespace morrow::publish {
namespace {

using core::Error;

// A sub-command's arguments: options ("--name value", "--name=value",
// "-o value") and positional words.
struct Args {
  // Keyed by the option name without dashes.
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  bool help = false;

  // An absent option reads as an empty string, which the required check also treats as missing.
  std::string get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// One entry per sub-command. run is called only when parse succeeded and no help was asked for.
struct Command {
  std::string_view name;
  std::string_view help;
  std::set<std::string> known;     // option names it takes
  std::set<std::string> required;  // those it needs
  size_t words = 0;                // positional words it takes
  Error (*run)(const Args&);
};

// Walks the words after the sub-command name. -h or --help stops parsing at once, skipping the
// word-count and required checks, but an unknown option or missing value met before it still fails
// first.
Error parse(const Command& cmd, int argc, char** argv, Args& out) {
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      out.help = true;
      return {};
    }
    // A lone "-" counts as a positional word. One dash and two are treated alike, so "-o", "--o"
    // and "-key" name the options o, o and key.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a.starts_with("--") ? a.substr(2) : a.substr(1);
      std::optional<std::string> value;
      // The split is at the first '=', so "--url=a=b" gives url the value "a=b" and "--url=" gives
      // it an empty value.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (!cmd.known.contains(name)) {
        return core::Errorf("{} takes no option {}; see morrow-publish {} -h", cmd.name, a, cmd.name);
      }
      // The next argument is taken even if it starts with a dash; "-o --key" gives o the value
      // "--key".
      if (!value) {
        // Prints "--" before names longer than one letter and "-" otherwise, matching how the help
        // writes them (-o, --base).
        if (i + 1 >= argc) return core::Errorf("the option -{}{} needs a value", name.size() > 1 ? "-" : "", name);
        value = argv[++i];
      }
      // A repeated option keeps its last value.
      out.options[name] = *value;
      continue;
    }
    out.words.push_back(a);
  }
  // The count must match exactly, so a stray word fails even for commands that take none.
  if (out.words.size() != cmd.words) {
    return core::Errorf("{} takes {} argument{} besides its options; see morrow-publish {} -h", cmd.name, cmd.words,
                        cmd.words == 1 ? "" : "s", cmd.name);
  }
  for (const auto& r : cmd.required) {
    // An option given as empty, such as "--url=", counts as missing.
    if (!out.options.contains(r) || out.options[r].empty()) {
      return core::Errorf("{} needs the option -{}{}; see morrow-publish {} -h", cmd.name, r.size() > 1 ? "-" : "", r,
                          cmd.name);
    }
  }
  return {};
}

// The public key is printed only after the private key file was written.
Error keygen(const Args& a) {
  RealmKey key = RealmKey::Generate();
  if (auto err = key.WriteNew(a.get("o"))) return err;
  fmt::print("{}\n", key.PublicKey());
  return {};
}

Error pubkey(const Args& a) {
  auto key = RealmKey::Load(a.get("key"));
  if (!key) return key.error();
  fmt::print("{}\n", key->PublicKey());
  return {};
}

Error diffCommand(const Args& a) { return makePatchFile(a.get("base"), a.get("target"), a.get("o")); }

Error manifest(const Args& a) {
  PublicationInput in;
  in.keyPath = a.get("key");
  in.contentVersion = a.get("content-version");
  in.stockPath = a.get("stock");
  in.targetPath = a.get("target");
  in.patchPath = a.get("patch");
  in.patchURL = a.get("url");
  // --dir is copied only when given, so otherwise contentDir is left as PublicationInput sets it.
  // The file-name and base-name options are passed as empty strings when absent.
  if (a.options.contains("dir")) in.contentDir = a.get("dir");
  in.fileName = a.get("file-name");
  in.baseName = a.get("base-name");
  in.companionVersion = a.get("companion-version");
  in.companionURL = a.get("companion-url");
  in.companionPath = a.get("companion-file");
  in.outDir = a.get("o");
  auto m = publishManifest(in);
  if (!m) return m.error();
  fmt::print("published content version {} ({} bytes from a patch of {} bytes) in {}\n", m->Content.Version,
             m->Content.Target.Size, m->Content.Patch.Size, in.outDir);
  return {};
}

Error verify(const Args& a) {
  // words[0] exists because parse demands exactly one word for verify.
  auto m = verifyPublished(a.words[0], a.get("key"));
  if (!m) return m.error();
  fmt::print("good: content version {}, {} from {}, patch {}\n", m->Content.Version, m->Content.FileName,
             m->Content.Base.FileName, m->Content.Patch.URL);
  return {};
}

// Built at start-up so the help states the diff bound. 70 MiB plus 16 gives "under 86 MiB". It
// must be defined before kCommands, whose help views point into this string.
const std::string kDiffHelp = fmt::format(
    "usage: morrow-publish diff --base STOCK --target NEW -o PATCH\n"
    "\n"
    "Writes a design-cache patch that rebuilds NEW from STOCK (the game's own\n"
    "file). Both files are read as streams and may be up to 16 GiB; memory stays\n"
    "under {} MiB whatever their sizes. PATCH must not exist; it appears whole or\n"
    "not at all.\n",
    (patchwriter::kDiffMemoryBound >> 20) + 16);

// Fields in order: name, help, known options, required options, positional word count, handler.
// run searches it linearly by name.
const Command kCommands[] = {
    {"keygen",
     "usage: morrow-publish keygen -o realm.key\n"
     "\n"
     "Makes an Ed25519 key pair for signing manifests. The private key is written\n"
     "to a new file, readable by its owner only (an existing file is never\n"
     "replaced); the public key is printed in base64, the form the companion's\n"
     "MORROW_MANIFEST_KEY build setting takes.\n",
     {"o"}, {"o"}, 0, keygen},
    {"pubkey",
     "usage: morrow-publish pubkey --key realm.key\n"
     "\n"
     "Prints the public key of a private key file, as keygen did.\n",
     {"key"}, {"key"}, 0, pubkey},
    {"diff", kDiffHelp, {"base", "target", "o"}, {"base", "target", "o"}, 0, diffCommand},
    {"manifest",
     "usage: morrow-publish manifest --key realm.key --content-version V\n"
     "         --stock STOCK --target NEW --patch PATCH --url URL\n"
     "         --companion-version V --companion-url URL --companion-file FILE\n"
     "         [--dir DIR] [--file-name NAME] [--base-name NAME] -o OUT\n"
     "\n"
     "Writes OUT/manifest.json and OUT/manifest.json.sig: every member filled from\n"
     "the files (sizes and SHA-256 digests), the publication time now, checked\n"
     "with the companion's own validation and signed with the key.\n"
     "  --url           where the site serves PATCH, absolute or relative to the\n"
     "                  manifest (e.g. patches/7.patch)\n"
     "  --companion-*   the current companion release: its version, address and\n"
     "                  the release file itself (for its size and digest)\n"
     "  --dir           the content's folder under the game root\n"
     "                  (default Game/ORU/Plugins/DesignDataPlugin/Generated/Client)\n"
     "  --file-name     the content file's name (default: NEW's name)\n"
     "  --base-name     the stock file's name (default: STOCK's name)\n"
     "Neither output file may exist; on failure neither is left.\n",
     {"key", "content-version", "stock", "target", "patch", "url", "companion-version", "companion-url",
      "companion-file", "dir", "file-name", "base-name", "o"},
     {"key", "content-version", "stock", "target", "patch", "url", "companion-version", "companion-url",
      "companion-file", "o"},
     0, manifest},
    {"verify",
     "usage: morrow-publish verify DIR --key PUBLIC\n"
     "\n"
     "Reads DIR/manifest.json and DIR/manifest.json.sig as the companion does:\n"
     "the signature checked with PUBLIC (base64, as keygen printed it), then every\n"
     "rule of the manifest.\n",
     {"key"}, {"key"}, 1, verify},
};

constexpr std::string_view kUsage =
    "usage: morrow-publish COMMAND [options]   (morrow-publish COMMAND -h for its help)\n"
    "\n"
    "  keygen    make the realm's manifest signing key pair\n"
    "  pubkey    print a key file's public key\n"
    "  diff      make a design-cache patch from the stock file to the new one\n"
    "  manifest  write the signed manifest for a content version\n"
    "  verify    check a published manifest pair as the companion would\n";

// With no command, the usage goes to standard error with exit 1. An explicit -h or --help prints
// it to standard output with exit 0.
int run(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage.data(), argc < 2 ? stderr : stdout);
    return argc < 2 ? 1 : 0;
  }
  for (const auto& cmd : kCommands) {
    if (cmd.name != argv[1]) continue;
    Args args;
    Error err = parse(cmd, argc - 2, argv + 2, args);
    // Help is shown only if parse succeeded, so an error met earlier on the line wins over a later
    // -h.
    if (!err && args.help) {
      fmt::print("{}", cmd.help);
      return 0;
    }
    if (!err) err = cmd.run(args);
    if (err) {
      fmt::print(stderr, "morrow-publish {}: {}\n", cmd.name, err);
      return 1;
    }
    return 0;
  }
  // The unknown name is passed through core::Quote before it is printed.
  fmt::print(stderr, "morrow-publish: there is no command {}; see morrow-publish -h\n", core::Quote(argv[1]));
  return 1;
}

}  // namespace
}  // namespace morrow::publish

int main(int argc, char** argv) { return morrow::publish::run(argc, argv); }
