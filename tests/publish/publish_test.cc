// morrow-publish end to end: the executable on real files, its output read
// with the companion's own manifest reader and checked patch apply.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "dbcpatch/file.h"
#include "dbcpatch/patch.h"
#include "support/temp_dir.h"
#include "updates/manifest.h"

namespace morrow::testsupport {
namespace {

// The code stays -1 when the child did not exit normally; out and err hold everything it wrote to
// standard output and standard error.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs morrow-publish in `dir` with the arguments (none holds a space).
Outcome publish(const TempDir& dir, const std::vector<std::string>& args) {
  // The shell first changes into the folder, so relative names in args resolve there. PUBLISH_EXE
  // is a string literal that joins the literals around it, and each argument is wrapped in single
  // quotes.
  std::string cmd = "cd '" + dir.path() + "' && '" PUBLISH_EXE "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  // Output goes to hidden files in the folder, which are read and removed before returning, so
  // listing() sees the same folder before and after a run.
  cmd += " >'" + dir.path() + "/.out' 2>'" + dir.path() + "/.err'";
  int status = std::system(cmd.c_str());
  Outcome r;
  // std::system returns a wait status; WEXITSTATUS applies only after a normal exit, and otherwise
  // -1 stays, which no check for 0 or 1 accepts.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = dir.Read(".out");
  r.err = dir.Read(".err");
  std::filesystem::remove(dir / ".out");
  std::filesystem::remove(dir / ".err");
  return r;
}

// Every file below the folder, as relative paths.
std::set<std::string> listing(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Folders are listed as well, for example both "site" and "site/manifest.json", so even an
    // empty new folder changes the set.
    names.insert(std::filesystem::relative(e.path(), dir.path()).string());
  }
  return names;
}

// A seeded Mersenne Twister makes the bytes depend only on n and seed, so each test rebuilds the
// same files on every run.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  // Whole 8-byte draws fill the string; the last n % 8 bytes take the low byte of one draw each.
  // For example, n = 20 gives two full words and four single bytes.
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; i++) s[i] = static_cast<char>(rng());
  return s;
}

// Applies the patch file to the stock file as the installer does; returns
// the rebuilt bytes, or fails the test.
std::string applyPatch(const std::string& stock, const std::string& patch) {
  auto base = dbcpatch::File::Open(stock);
  EXPECT_TRUE(base.has_value());
  auto in = dbcpatch::File::Open(patch);
  EXPECT_TRUE(in.has_value());
  // EXPECT is used because ASSERT cannot return a value. An empty result then fails the caller's
  // comparison unless the expected target is empty too.
  if (!base || !in) return {};
  dbcpatch::BufferedReader buffered(*in, 4096);
  dbcpatch::StringWriter out;
  // When ApplyChecked sets an error, its Text() is printed with the failure.
  auto r = dbcpatch::ApplyChecked(*base, buffered, out);
  EXPECT_FALSE(r.err) << r.err.Text();
  return out.str();
}

// A published folder: a key, a stock and a target file, their patch, and a
// companion release file.
class Published : public ::testing::Test {
 protected:
  // keygen prints the public key as its first line of output. The target keeps stock bytes 0 to
  // 100000, replaces the next 50000 with a 20-byte string, and keeps the rest, so it has 300000 -
  // 50000 + 20 = 250020 bytes. diff then writes p1.patch between the two files.
  void SetUp() override {
    Outcome k = publish(dir_, {"keygen", "-o", "realm.key"});
    ASSERT_EQ(k.code, 0) << k.err;
    publicKey_ = k.out.substr(0, k.out.find('\n'));
    std::string stock = randomBytes(300000, 1);
    dir_.Write("stock.dbc", stock);
    dir_.Write("0_OruMorrow.dbc", stock.substr(0, 100000) + "the realm's own rows" + stock.substr(150000));
    dir_.Write("release.bin", "the companion's installer");
    Outcome d = publish(dir_, {"diff", "--base", "stock.dbc", "--target", "0_OruMorrow.dbc", "-o", "p1.patch"});
    ASSERT_EQ(d.code, 0) << d.err;
  }

  // The complete manifest command line; tests swap a single option's value, or the output folder
  // through out.
  std::vector<std::string> manifestArgs(std::string out = "site") const {
    return {"manifest", "--key", "realm.key", "--content-version", "Morrow 1", "--stock", "stock.dbc",
            "--target", "0_OruMorrow.dbc", "--patch", "p1.patch", "--url", "patches/p1.patch",
            "--companion-version", "2.0.1", "--companion-url", "https://account.morrow.example/download/",
            "--companion-file", "release.bin", "-o", out};
  }

  TempDir dir_;
  std::string publicKey_;
};

TEST_F(Published, KeygenManifestVerifyRoundTrip) {
  struct stat st{};
  // The private key file must be readable and writable by its owner alone.
  ASSERT_EQ(::stat((dir_ / "realm.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 44 characters is base64 of 32 bytes with padding, ceil(32 / 3) * 4 = 44, which is the size of
  // an Ed25519 public key.
  ASSERT_EQ(publicKey_.size(), 44u);
  Outcome pub = publish(dir_, {"pubkey", "--key", "realm.key"});
  EXPECT_EQ(pub.out, publicKey_ + "\n");

  // verify reads back the folder that manifest wrote and checks it against the printed public key.
  Outcome m = publish(dir_, manifestArgs());
  ASSERT_EQ(m.code, 0) << m.err;
  Outcome v = publish(dir_, {"verify", "site", "--key", publicKey_});
  EXPECT_EQ(v.code, 0) << v.err;

  // What the companion reads: every member from the files.
  auto key = updates::ParsePublicKey(publicKey_);
  ASSERT_TRUE(key);
  auto doc = dir_.Read("site/manifest.json");
  // The manifest bytes and the detached signature from manifest.json.sig are opened together, as
  // the companion does.
  auto m1 = updates::Open(*key, doc, dir_.Read("site/manifest.json.sig"));
  ASSERT_TRUE(m1) << m1.error().Text();
  EXPECT_EQ(m1->Content.Version, "Morrow 1");
  EXPECT_EQ(m1->Content.FileName, "0_OruMorrow.dbc");
  // No option sets Dir, so this path comes from the executable itself.
  EXPECT_EQ(m1->Content.Dir, "Game/ORU/Plugins/DesignDataPlugin/Generated/Client");
  EXPECT_EQ(m1->Content.Base.FileName, "stock.dbc");
  EXPECT_EQ(m1->Content.Base.Size, 300000);
  EXPECT_EQ(m1->Content.Base.SHA256, updates::HashFile(dir_ / "stock.dbc").sha256);
  EXPECT_EQ(m1->Content.Target.SHA256, updates::HashFile(dir_ / "0_OruMorrow.dbc").sha256);
  // 250020 bytes, as worked out in SetUp.
  EXPECT_EQ(m1->Content.Target.Size, 300000 - 50000 + 20);
  EXPECT_EQ(m1->Content.Patch.URL, "patches/p1.patch");
  EXPECT_EQ(m1->Content.Patch.Size, static_cast<int64_t>(dir_.Read("p1.patch").size()));
  EXPECT_EQ(m1->Content.Patch.SHA256, updates::HashFile(dir_ / "p1.patch").sha256);
  EXPECT_EQ(m1->Companion.Version, "2.0.1");
  // 25 is the length of the text written to release.bin in SetUp.
  EXPECT_EQ(m1->Companion.Size, 25);
  // A publication time must have been stamped into the manifest.
  EXPECT_FALSE(m1->Published.isZero());
  // The document is Marshal's own bytes.
  EXPECT_EQ(doc, *m1->Marshal());
}

// Both directions: our signature checked with another key, and a signature by another key checked
// with ours.
TEST_F(Published, ASignatureOfAnotherKeyIsRefused) {
  ASSERT_EQ(publish(dir_, manifestArgs()).code, 0);
  Outcome other = publish(dir_, {"keygen", "-o", "other.key"});
  ASSERT_EQ(other.code, 0);
  std::string otherKey = other.out.substr(0, other.out.find('\n'));
  Outcome v = publish(dir_, {"verify", "site", "--key", otherKey});
  // A refused signature gives exit code 1 and exactly this one line on standard error.
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, "morrow-publish verify: the manifest's signature is not Oru: Morrow's\n");

  // A pair whose signature was made by another key, verified with ours.
  TempDir second;
  // The copy brings along p1.patch, both data files and other.key. The manifest pair is then
  // removed, because manifest refuses a folder that already holds one.
  std::filesystem::copy(dir_.path(), second.path(), std::filesystem::copy_options::recursive |
                                                        std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(second / "site/manifest.json");
  std::filesystem::remove(second / "site/manifest.json.sig");
  // manifestArgs always names realm.key, so overwriting it with other.key makes the same command
  // sign with the other key.
  std::filesystem::copy_file(second / "other.key", second / "realm.key",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(publish(second, manifestArgs()).code, 0);
  Outcome v2 = publish(second, {"verify", "site", "--key", publicKey_});
  EXPECT_EQ(v2.code, 1);
  EXPECT_EQ(v2.err, "morrow-publish verify: the manifest's signature is not Oru: Morrow's\n");
}

// Each bad input: exit code 1, one sentence naming the trouble, and the
// folder exactly as it was (nothing half-written, nothing replaced).
TEST_F(Published, BadInputsAreOneSentenceAndLeaveNothing) {
  // openssl writes a valid P-256 private key, a key file of the wrong algorithm for the manifest
  // case; the test needs openssl on the PATH.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                         (dir_ / "ec.key") + "' 2>/dev/null")
                            .c_str()),
            0);
  // used serves both as a folder given where a file is expected and as an output folder that
  // already holds a manifest.
  dir_.Write("used/manifest.json", "{}");
  // 1000 bytes from another seed make a target that p1.patch does not produce from stock.dbc.
  dir_.Write("other.dbc", randomBytes(1000, 9));
  // The value after every occurrence of name is replaced; i + 1 < size keeps a name at the very
  // end from reaching past the vector.
  auto withOption = [&](std::string name, std::string value, std::string out = "site") {
    auto args = manifestArgs(out);
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == name) args[i + 1] = value;
    }
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the whole line on standard error
  } cases[] = {
      {"diff: a missing stock file", {"diff", "--base", "nope.dbc", "--target", "0_OruMorrow.dbc", "-o", "x.patch"},
       "morrow-publish diff: the stock file nope.dbc does not exist"},
      {"diff: a missing target", {"diff", "--base", "stock.dbc", "--target", "nope.dbc", "-o", "x.patch"},
       "morrow-publish diff: the target file nope.dbc does not exist"},
      {"diff: a folder as the stock file", {"diff", "--base", "used", "--target", "0_OruMorrow.dbc", "-o", "x.patch"},
       "morrow-publish diff: the stock file used is not a regular file"},
      {"diff: the target equals the stock", {"diff", "--base", "stock.dbc", "--target", "stock.dbc", "-o", "x.patch"},
       "morrow-publish diff: the target stock.dbc is identical to the stock file stock.dbc; there is nothing to "
       "patch"},
      {"diff: the patch exists", {"diff", "--base", "stock.dbc", "--target", "0_OruMorrow.dbc", "-o", "p1.patch"},
       "morrow-publish diff: p1.patch exists already; choose a new name for the patch"},
      {"diff: an option missing", {"diff", "--base", "stock.dbc", "-o", "x.patch"},
       "morrow-publish diff: diff needs the option --target; see morrow-publish diff -h"},
      {"diff: an unknown option", {"diff", "--base", "stock.dbc", "--target", "0_OruMorrow.dbc", "-o", "x", "--fast"},
       "morrow-publish diff: diff takes no option --fast; see morrow-publish diff -h"},
      {"keygen: the key file exists", {"keygen", "-o", "realm.key"},
       "morrow-publish keygen: realm.key exists already; a key file is never overwritten"},
      {"keygen: no output", {"keygen"}, "morrow-publish keygen: keygen needs the option -o; see morrow-publish keygen -h"},
      {"manifest: a key of another kind", withOption("--key", "ec.key"),
       "morrow-publish manifest: ec.key is not an Ed25519 private key file"},
      {"manifest: a data file as the key", withOption("--key", "stock.dbc"),
       "morrow-publish manifest: stock.dbc is not an Ed25519 private key file"},
      {"manifest: a missing key", withOption("--key", "nope.key"),
       "morrow-publish manifest: stat nope.key: no such file or directory"},
      {"manifest: the target equals the stock", withOption("--target", "stock.dbc"),
       "morrow-publish manifest: the target stock.dbc is identical to the stock file stock.dbc; there is nothing to "
       "publish"},
      {"manifest: a missing patch", withOption("--patch", "nope.patch"),
       "morrow-publish manifest: the patch file nope.patch does not exist"},
      {"manifest: a patch for other files", withOption("--target", "other.dbc"),
       "morrow-publish manifest: the patch p1.patch does not turn the stock file stock.dbc into the target other.dbc"},
      {"manifest: a file that is no patch", withOption("--patch", "release.bin"),
       "morrow-publish manifest: the patch release.bin does not read: the patch is damaged: header: unexpected EOF"},
      {"manifest: the output exists", manifestArgs("used"),
       "morrow-publish manifest: used/manifest.json exists already; publish into a new folder or remove the old "
       "pair first"},
      {"manifest: a content version too long", withOption("--content-version", std::string(65, 'v')),
       "morrow-publish manifest: the manifest would not be valid: the content has no version"},
      {"manifest: a companion version that is none", withOption("--companion-version", "2.0"),
       "morrow-publish manifest: the manifest would not be valid: companion version \"2.0\" is not "
       "major.minor.patch"},
      {"manifest: an ftp patch address", withOption("--url", "ftp://x/p1.patch"),
       "morrow-publish manifest: the manifest would not be valid: the patch's URL \"ftp://x/p1.patch\" is not "
       "http(s)"},
      {"verify: a key that is none", {"verify", "used", "--key", "abc"},
       "morrow-publish verify: the key \"abc\": not a base64 Ed25519 public key"},
      {"verify: no manifest", {"verify", "nowhere", "--key", "gh1zGEK7sSuTqSFzLSToZmqMP3xECG7fnN8Fb489c3Y="},
       "morrow-publish verify: stat nowhere/manifest.json: no such file or directory"},
      {"an unknown command", {"publish"}, "morrow-publish: there is no command \"publish\"; see morrow-publish -h"},
  };
  // The listing before and after must match, so a failing command may neither leave partial output
  // nor remove anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = listing(dir_);
    Outcome r = publish(dir_, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    // Errors go only to standard error; standard output stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir_), before);
  }
}

TEST(PublishHelp, EveryCommandExplainsItself) {
  TempDir dir;
  for (std::string cmd : {"keygen", "pubkey", "diff", "manifest", "verify"}) {
    SCOPED_TRACE(cmd);
    Outcome r = publish(dir, {cmd, "-h"});
    EXPECT_EQ(r.code, 0);
    // Help goes to standard output with exit code 0, and it begins with the usage line of that
    // command.
    EXPECT_TRUE(r.out.starts_with("usage: morrow-publish " + cmd)) << r.out;
  }
  // The match includes the line break, so the diff help must state this memory bound worded and
  // wrapped exactly so.
  EXPECT_NE(publish(dir, {"diff", "-h"}).out.find("memory stays\nunder 86 MiB"), std::string::npos);
}

// The patch that diff writes, applied by the companion's checked apply,
// rebuilds the target byte for byte, whatever the sizes and edits.
TEST(PublishDiff, TheCheckedApplyRebuildsTheTarget) {
  // 64 << 20 is 67108864 bytes (64 MiB); the edited copy is 64 MiB plus the 70000 inserted bytes.
  constexpr size_t kBig = 64 << 20;
  std::string big = randomBytes(kBig, 7);
  // Moved, inserted and deleted blocks, a flipped byte, a repeat.
  std::string edited = big.substr(0, 1 << 20) + randomBytes(70000, 8) + big.substr(3 << 20, 20 << 20) +
                       big.substr(1 << 20, 2 << 20) + big.substr(23 << 20, 30 << 20) + big.substr(40 << 20, 1 << 20) +
                       big.substr(54 << 20);
  // Offset 5 MiB in edited falls inside the block copied from stock's 3 MiB on, which starts at 1
  // MiB + 70000, so this flips a moved byte. The 1 MiB from 40 MiB is the repeat, since the 30 MiB
  // block from 23 MiB already holds it.
  edited[5 << 20] ^= 1;
  std::string block = randomBytes(16, 3);
  // maxPatch bounds the patch size. For the large case, the 70000 inserted random bytes cannot be
  // copied from stock, and 80000 is allowed for everything else. The small cases sit at 15, 16 and
  // 17 bytes around the 16-byte block.
  struct Case {
    const char* name;
    std::string stock, target;
    size_t maxPatch;
  } cases[] = {
      {"an empty target", "x", "", 200},
      {"an empty stock", "", "y", 200},
      {"one byte each", "a", "b", 200},
      {"a block", block, block + "!", 200},
      {"a byte short of a block", block.substr(0, 15), block, 200},
      {"a block and a byte", block + "z", block, 200},
      {"blocks moved, inserted and deleted in 64 MiB", big, edited, 80000 + 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("stock.dbc", c.stock);
    dir.Write("new.dbc", c.target);
    Outcome r = publish(dir, {"diff", "--base", "stock.dbc", "--target", "new.dbc", "-o", "out.patch"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Exactly three files must remain, so diff leaves no temporary file behind.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"stock.dbc", "new.dbc", "out.patch"}));
    EXPECT_LE(std::filesystem::file_size(dir / "out.patch"), c.maxPatch);
    // EXPECT_TRUE on == prints no operands on failure, whereas EXPECT_EQ would print both 64 MiB
    // strings.
    EXPECT_TRUE(applyPatch(dir / "stock.dbc", dir / "out.patch") == c.target);
  }
}

}  // namespace
}  // namespace morrow::testsupport
