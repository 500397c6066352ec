// A fake install tree, a fake account site publishing a signed manifest and
// a real patch, and an Updater pointed at both: the world the update,
// download, installation and removal tests run in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "companion/config.h"
#include "companion/content_lock.h"
#include "companion/updater.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "patchwriter/patch_writer.h"
#include "platform/file.h"
#include "support/fake_downloads.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"
#include "updates/manifest.h"

extern char** environ;

namespace morrow::testsupport {

using namespace std::chrono_literals;

// n bytes that do not compress, the same for the same seed.
inline std::string PseudoRandom(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

inline std::string Sha256Hex(std::string_view data) {
  auto d = patchwriter::sha256(data);
  return core::Hex(std::string_view(d.data(), d.size()));
}

// A stock file, the content file built from it and the patch between them.
struct ContentBuild {
  std::string base, target, patch;
};

// The target keeps most of the base (copies) and adds new bytes in two
// places (literal data), as a real content release does.
inline ContentBuild MakeBuild(size_t baseSize, uint64_t seed) {
  ContentBuild b;
  b.base = PseudoRandom(baseSize, seed);
  const size_t cut = baseSize / 3, resume = baseSize / 2;
  const std::string fresh = PseudoRandom(baseSize / 4 + 1, seed + 1);
  const std::string tail = PseudoRandom(baseSize / 8 + 3, seed + 2);
  b.target = b.base.substr(0, cut) + fresh + b.base.substr(resume) + tail;
  patchwriter::Ops ops;
  ops.copy(0, cut).data(fresh).copy(resume, baseSize - resume).data(tail).end();
  b.patch = patchwriter::makePatch(patchwriter::headerFor(b.base, b.target), ops.bytes());
  return b;
}

// Keeps every content record the updater reports.
class ProgressLog {
 public:
  void Attach(companion::Updater& u) {
    u.watchContent([this](const companion::Progress& p) {
      std::lock_guard lock(mu_);
      all_.push_back(p);
    });
  }
  std::vector<companion::Progress> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  size_t Count(std::string_view state, std::string_view message = {}) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& p : all_)
      if (p.State == state && (message.empty() || p.Message == message)) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<companion::Progress> all_;
};

inline constexpr std::string_view kContentDir =
    "Game/ORU/Plugins/DesignDataPlugin/Generated/Client";
inline constexpr std::string_view kContentName = "0_OruMorrow.dbc";
inline constexpr std::string_view kStockName = "DesignData.dbc";
inline constexpr std::string_view kPatchPath = "/downloads/patches/content-7.patch";

// A manifest that publishes `b` as content `version`: the stock file, the
// built file and the patch, which the site serves at
// "/downloads/patches/content-<version>.patch" (named relative to the
// manifest), and companion release 2.0.1 for Windows.
inline updates::Manifest ContentManifest(const ContentBuild& b, const std::string& version = "7",
                                         std::string_view published = "2025-03-01T12:00:00Z") {
  updates::Manifest m;
  m.Schema = 1;
  m.Published = *updates::parseTimestamp(published);
  m.Companion = {"2.0.1", "https://example.test/companion.exe", std::string(64, 'a'), 1000};
  m.Content.Version = version;
  m.Content.FileName = std::string(kContentName);
  m.Content.Dir = std::string(kContentDir);
  m.Content.Base = {std::string(kStockName), Sha256Hex(b.base), static_cast<int64_t>(b.base.size())};
  m.Content.Target = {Sha256Hex(b.target), static_cast<int64_t>(b.target.size())};
  m.Content.Patch = {"patches/content-" + version + ".patch", Sha256Hex(b.patch),
                     static_cast<int64_t>(b.patch.size())};
  return m;
}

// Waits short enough for tests; the hour between checks stays an hour.
inline companion::UpdaterTiming FastTiming() {
  companion::UpdaterTiming t;
  t.fetchTimeout = 5s;
  t.lockTimeout = 2s;
  t.downloadTimeout = 20s;
  t.removalLockTimeout = 1s;
  return t;
}

class ContentWorld {
 public:
  // The game installed under `installRoot` (a folder of `tmp` when empty),
  // the settings in `configDir` (likewise), the site at `origin` (this
  // world's own site when empty).
  explicit ContentWorld(size_t baseSize = 192 * 1024, uint64_t seed = 1)
      : build(MakeBuild(baseSize, seed)) {
    root = tmp / "Orunreach";
    configDir = tmp / "config/MorrowCompanion";
    tmp.Write("Orunreach/Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe", "MZ");
    contentDir = root + "/" + std::string(kContentDir);
    target = contentDir + "/" + std::string(kContentName);
    base = contentDir + "/" + std::string(kStockName);
    updatesDir = configDir + "/updates";
    tmp.Write("Orunreach/" + std::string(kContentDir) + "/" + std::string(kStockName), build.base);

    // The patch is named relative to the manifest's own address.
    manifest = ContentManifest(build);

    companion::ConfigRecord rec;
    rec.Site = http.origin();
    rec.ClientPath = root;
    cfg = std::make_shared<companion::Config>(configDir + "/config.json", rec);
    log.AddSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
  }

  // Serves the manifest (signed) and the patch.
  void Publish() {
    auto doc = manifest.Marshal();
    ASSERT_TRUE(doc) << doc.error().Text();
    site.Publish(*doc);
    site.ServeFile(std::string(kPatchPath), build.patch);
  }

  std::unique_ptr<companion::Updater> NewUpdater(companion::UpdaterTiming timing = FastTiming(),
                                                 std::string version = "2.0.1") {
    companion::UpdaterOptions o;
    o.key = site.key().publicKey();
    o.version = std::move(version);
    o.timing = timing;
    auto u = companion::newUpdater(cfg, log, o);
    EXPECT_TRUE(u) << u.error().Text();
    progress.Attach(**u);
    return std::move(*u);
  }

  std::string PatchCachePath() const {
    return updatesDir + "/cache/content-" + manifest.Content.Patch.SHA256.substr(0, 16) + ".patch";
  }

  bool LogHas(std::string_view text) {
    std::lock_guard lock(logMu);
    for (const auto& l : logLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir tmp;
  FakeSite http;
  FakeDownloads site{http};
  ContentBuild build;
  updates::Manifest manifest;
  std::string root, configDir, contentDir, target, base, updatesDir;
  std::shared_ptr<companion::Config> cfg;
  core::Logger log;
  std::mutex logMu;
  std::vector<std::string> logLines;
  ProgressLog progress;
};

inline std::string ReadAll(const std::string& path) {
  auto s = platform::readFile(path);
  return s ? *s : std::string();
}

// Writes a whole file, making its folders.
inline void WriteFile(const std::string& path, std::string_view data) {
  ASSERT_FALSE(platform::makeDirs(core::dirName(path)));
  ASSERT_FALSE(platform::writeFileAtomic(path, data));
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// This test program run again as a child process that runs one (disabled)
// test, with extra environment; its standard input and output are pipes.
class ChildTest {
 public:
  ChildTest(std::string_view test, const std::vector<std::string>& env) {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
    exe[n] = 0;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string filter = "--gtest_filter=" + std::string(test);
    std::vector<std::string> args = {exe, filter, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, exe, &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("posix_spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildTest() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Reads the child's output until a line equal to `line`; false when the
  // output ends first.
  bool WaitForLine(std::string_view line) {
    std::string buf;
    char c;
    while (::read(stdout_, &c, 1) == 1) {
      if (c != '\n') {
        buf += c;
        continue;
      }
      if (buf == line) return true;
      buf.clear();
    }
    return false;
  }
  // Closes the child's standard input (children wait for it).
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Kill(int sig) { ::kill(pid_, sig); }
  // The wait status; -1 when already reaped.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// The body of a child that plays another companion holding the content
// lock (MORROW_TEST_LOCK): it takes the lock, says "locked" and keeps it
// until its standard input closes.
inline void HoldContentLockUntilInputCloses() {
  const char* path = getenv("MORROW_TEST_LOCK");
  ASSERT_NE(path, nullptr);
  auto lock = companion::lockFile(core::Context::Background(), path, nullptr);
  ASSERT_TRUE(lock) << lock.error().Text();
  ASSERT_EQ(::write(1, "locked\n", 7), 7);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace morrow::testsupport
