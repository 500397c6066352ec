#include "companion/content.h"

#include <chrono>
#include <utility>
#include <vector>

#include "companion/client_paths.h"
#include "companion/content_lock.h"
#include "companion/content_removal.h"
#include "companion/content_state.h"
#include "companion/download.h"
#include "core/path.h"
#include "core/text.h"
#include "dbcpatch/file.h"
#include "dbcpatch/patch.h"
#include "platform/file.h"

namespace morrow::companion {

using core::Context;
using core::Error;
using core::Errorf;
using core::Result;

namespace {

constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kPatchReadBuffer = 4096;

// The first eight hex digits of a digest, as the player's messages show it.
std::string short8(std::string_view sha) { return std::string(sha.substr(0, 8)); }

std::string digestHex(const dbcpatch::Digest& d) {
  return core::Hex(std::string_view(d.data(), d.size()));
}


}  // namespace

std::string patchCacheDir(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "cache");
}

std::string cachedPatchPath(const std::string& updatesDir, const std::string& patchSHA) {
  return core::joinPath(patchCacheDir(updatesDir), "content-" + patchSHA.substr(0, 16) + ".patch");
}

Error applyPatch(const std::string& base, const std::string& patchPath, const std::string& tmp,
                 const updates::Content& c, const std::function<void(int64_t done)>& progress) {
  auto patch = dbcpatch::File::Open(patchPath);
  if (!patch) return patch.error();
  auto header = dbcpatch::ReadHeader(*patch);
  if (!header) return header.error();
  if (digestHex(header->BaseSHA256) != c.Base.SHA256 ||
      digestHex(header->TargetSHA256) != c.Target.SHA256) {
    return Error::New("the content patch is not for this manifest");
  }
  // The checked apply reads the header again.
  if (auto err = patch->Seek(0)) return err;
  auto stock = dbcpatch::File::Open(base);
  if (!stock) return stock.error();

  // A build file left by an interrupted run goes first; the new one is
  // made exclusively, so a link planted at its name (to a game file, or
  // anywhere else) is never written through.
  (void)platform::remove(tmp);
  auto out = dbcpatch::File::CreateNew(tmp, 0644);
  if (!out) return Errorf("the game folder could not be written: {}", out.error());
  progressWriter counter(&*out, progress);
  dbcpatch::BufferedWriter buffered(counter, kWriteBuffer);
  dbcpatch::BufferedReader input(*patch, kPatchReadBuffer);

  Error err = dbcpatch::ApplyChecked(*stock, input, buffered).err;
  Error flushErr = buffered.Flush();
  if (!err) err = flushErr;
  // On disk before it can be renamed into place: after a crash the content
  // file is the old one or this complete one, never a torn mix.
  Error syncErr = out->Sync();
  if (!err) err = syncErr;
  Error closeErr = out->Close();
  if (!err) err = closeErr;
  if (err) return Errorf("the content could not be built: {}", err);
  return {};
}

// The installer -------------------------------------------------------------

struct ContentInstaller::Job {
  updates::Content c;  // the manifest's content, a copy
  ContentPaths paths;
  std::string tmp;        // the build file, beside the content file
  std::string patchPath;  // the cached patch
  std::string installed;  // the "ready" message
};

ContentInstaller::ContentInstaller(ContentSetup setup) : setup_(std::move(setup)) {}

Result<ContentPaths> ContentInstaller::paths(const updates::Manifest& m) const {
  auto root = clientRoot(setup_.cfg->snapshot().ClientPath);
  if (!root) return core::Fail(root.error());
  ContentPaths p;
  p.dir = foldPath(*root, m.Content.Dir);
  p.target = core::joinPath(p.dir, m.Content.FileName);
  p.base = core::joinPath(p.dir, m.Content.Base.FileName);
  return p;
}

Error ContentInstaller::Ensure(const Context& ctx, const updates::Manifest& m, bool prepare) {
  std::lock_guard whole(contentMu);
  // install releases, in this order, the download deadline, the content
  // lock and the lock deadline; the error state comes after them and
  // contentMu last.
  Error err = install(ctx, m, prepare);
  if (err) setup_.report({.State = "error", .Message = err.Text()});
  return err;
}

Error ContentInstaller::Remove() {
  std::lock_guard whole(contentMu);
  return removeContent(setup_);
}

Error ContentInstaller::install(const Context& ctx, const updates::Manifest& m, bool prepare) {
  auto paths = this->paths(m);
  if (!paths) return paths.error();
  const Job job{.c = m.Content,
                .paths = *paths,
                .tmp = paths->target + ".tmp",
                .patchPath = cachedPatchPath(setup_.updatesDir, m.Content.Patch.SHA256),
                .installed = "Oru: Morrow content " + m.Content.Version + " is installed."};

  auto current = check(job);
  if (!current) return current.error();
  if (*current) {
    setup_.report({.State = "ready", .Message = job.installed});
    return {};
  }

  // The game session's own start has claimed the game, so busy answers
  // true for it although no client runs yet.
  if (!prepare && setup_.busy()) {
    return Errorf("the Oru: Morrow content needs updating; {}", errBusy);
  }

  core::ScopedContext lockCtx(Context::WithTimeout(ctx, setup_.lockTimeout));
  auto lock = lockFile(lockCtx, contentLockPath(setup_.updatesDir), [&] {
    setup_.report(
        {.State = "checking",
         .Message = "Another Oru: Morrow Companion is updating the content; waiting for it…"});
  });
  if (!lock) return Errorf("the content lock: {}", lock.error());

  if (checkAfterWait(job)) {
    setup_.report({.State = "ready", .Message = job.installed});
    return {};
  }
  if (auto err = verifyStock(job)) return err;
  if (auto err = fetchPatch(ctx, job)) return err;
  auto digest = buildAndVerify(job);
  if (!digest) return digest.error();
  if (auto err = putInPlace(job, *digest)) return err;
  pruneCache(job);

  setup_.log.Info("Oru: Morrow content installed",
                  {{"version", job.c.Version}, {"file", job.paths.target}});
  setup_.report({.State = "ready", .Message = job.installed});
  return {};
}

Result<bool> ContentInstaller::check(const Job& job) {
  const updates::Content& c = job.c;
  setup_.report({.State = "checking", .Message = "Checking the Oru: Morrow content…"});
  auto had = fileSHA(setup_.updatesDir, job.paths.target, [&](int64_t done, int64_t size) {
    setup_.report({.State = "verifying",
                   .Message = "Checking " + c.FileName + "…",
                   .Done = done,
                   .Total = size});
  });
  if (!had) return core::Fail(Errorf("{} could not be read: {}", c.FileName, had.error()));
  return *had == c.Target.SHA256;
}

bool ContentInstaller::checkAfterWait(const Job& job) {
  // A read failure here is left to the build to run into.
  auto again = fileSHA(setup_.updatesDir, job.paths.target, nullptr);
  if (again && *again == job.c.Target.SHA256) return true;
  setup_.log.Info("updating the Oru: Morrow content", {{"version", job.c.Version},
                                                       {"file", job.paths.target},
                                                       {"had", again ? *again : std::string()}});
  return false;
}

Error ContentInstaller::verifyStock(const Job& job) {
  const updates::Content& c = job.c;
  const std::string& base = job.paths.base;
  auto stock = platform::fileInfo(base);
  if (!stock) {
    return Errorf("the game's {} was not found in {}; verify the game's files", c.Base.FileName,
                  job.paths.dir);
  }
  setup_.report({.State = "checking",
                 .Message = "Checking your " + c.Base.FileName + "…",
                 .Total = stock->size});
  auto baseHash = updates::HashFile(base);
  if (baseHash.err)
    return Errorf("the game's {} could not be read: {}", c.Base.FileName, baseHash.err);
  if (stock->size != c.Base.Size || baseHash.sha256 != c.Base.SHA256) {
    return Errorf(
        "your {} is not the one Oru: Morrow builds on (client build ORU-CL-438018, SHA-256 {}…; "
        "yours is {}…). The install is another build of the game or has been changed; restore "
        "the original file (verify the game's files) and try again",
        c.Base.FileName, short8(c.Base.SHA256), short8(baseHash.sha256));
  }
  return {};
}

Error ContentInstaller::fetchPatch(const Context& ctx, const Job& job) {
  const updates::Content& c = job.c;
  auto patchURL = updates::Resolve(setup_.manifestURL(), c.Patch.URL);
  if (!patchURL) return patchURL.error();
  const std::string downloading = "Downloading the Oru: Morrow content update…";
  setup_.report({.State = "downloading", .Message = downloading, .Total = c.Patch.Size});
  // Counted from ctx, not from the lock's deadline: a long lock wait must
  // not eat into the download's time.
  core::ScopedContext downloadCtx(Context::WithTimeout(ctx, setup_.downloadTimeout));
  if (auto err = download(setup_.client, downloadCtx, *patchURL, job.patchPath, c.Patch.Size,
                          c.Patch.SHA256, [&](int64_t done) {
                            setup_.report({.State = "downloading",
                                           .Message = downloading,
                                           .Done = done,
                                           .Total = c.Patch.Size});
                          })) {
    return Errorf("the content update could not be downloaded: {}", err);
  }
  return {};
}

Result<std::string> ContentInstaller::buildAndVerify(const Job& job) {
  const updates::Content& c = job.c;
  const std::string& tmp = job.tmp;
  const std::string building = "Building " + c.FileName + " from your " + c.Base.FileName + "…";
  setup_.report({.State = "applying", .Message = building, .Total = c.Target.Size});
  if (auto err = applyPatch(job.paths.base, job.patchPath, tmp, c, [&](int64_t done) {
        setup_.report(
            {.State = "applying", .Message = building, .Done = done, .Total = c.Target.Size});
      })) {
    (void)platform::remove(tmp);
    return core::Fail(err);
  }

  setup_.report(
      {.State = "verifying", .Message = "Verifying " + c.FileName + "…", .Total = c.Target.Size});
  auto got = updates::HashFile(tmp);
  if (got.err) {
    (void)platform::remove(tmp);
    return core::Fail(got.err);
  }
  if (got.sha256 != c.Target.SHA256 || got.size != c.Target.Size) {
    (void)platform::remove(tmp);
    return core::Fail(Errorf("the rebuilt {} is not the published one (SHA-256 {}…)", c.FileName,
                             short8(got.sha256)));
  }
  return got.sha256;
}

Error ContentInstaller::putInPlace(const Job& job, const std::string& digest) {
  const std::string& tmp = job.tmp;
  const std::string& target = job.paths.target;
  // One step from the old file to the new one; the folder is flushed so the
  // rename itself survives a power cut.
  if (Error err = platform::renameFile(tmp, target)) {
    (void)platform::remove(tmp);
    return Errorf("{} could not be put in place: {}", job.c.FileName, err);
  }
  (void)platform::syncDir(job.paths.dir);
  saveState(setup_.updatesDir, target, digest);
  return {};
}

void ContentInstaller::pruneCache(const Job& job) {
  // The patch just used stays, so a rebuild of this version needs no
  // download; older ones only take space.
  const std::string cache = patchCacheDir(setup_.updatesDir);
  // A cache that cannot be listed is left as it is.
  auto names = platform::listDir(cache);
  for (const auto& name : names ? *names : std::vector<std::string>()) {
    if (!name.starts_with("content-") || !name.ends_with(".patch")) continue;
    const std::string path = core::joinPath(cache, name);
    if (!platform::samePath(path, job.patchPath)) (void)platform::remove(path);
  }
}

}  // namespace morrow::companion
