#include "companion/content.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "companion/client_paths.h"
#include "companion/download.h"
#include "companion/filelock.h"
#include "companion/updater.h"
#include "core/files.h"
#include "core/json_record.h"
#include "core/text.h"
#include "dbcpatch/file.h"
#include "dbcpatch/patch.h"

namespace morrow::companion {

using core::Context;
using core::Error;
using core::Errorf;
using core::Result;

namespace {

constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kPatchReadBuffer = 4096;

int64_t modTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The first eight hex digits of a digest, as the player's messages show it.
std::string short8(std::string_view sha) { return std::string(sha.substr(0, 8)); }

std::string digestHex(const dbcpatch::Digest& d) {
  return core::Hex(std::string_view(d.data(), d.size()));
}

// The names in a folder (nothing when it cannot be listed).
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Ends a derived context when the scope ends, so its parent forgets it.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

}  // namespace

std::string statePath(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "content-state.json");
}

std::string contentLockPath(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "content.lock");
}

std::string patchCacheDir(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "cache");
}

std::string cachedPatchPath(const std::string& updatesDir, const std::string& patchSHA) {
  return core::joinPath(patchCacheDir(updatesDir), "content-" + patchSHA.substr(0, 16) + ".patch");
}

contentState loadState(const std::string& updatesDir) {
  contentState st;
  auto text = core::readFile(statePath(updatesDir));
  if (!text) return st;
  auto doc = core::ParseJson(*text);
  if (!doc) return st;
  // A record that does not read is as good as none: the file is hashed
  // again and the record rewritten.
  contentState read;
  core::JsonReader r(*doc);
  if (r.Read("path", read.Path) || r.Read("size", read.Size) || r.Read("modTime", read.ModTime) ||
      r.Read("sha256", read.SHA256)) {
    return st;
  }
  return read;
}

namespace {

// The record for a file whose status was `st` when it was hashed.
void writeState(const std::string& updatesDir, const std::string& path, const struct stat& st,
                const std::string& digest) {
  core::OrderedJson rec;
  rec["path"] = path;
  rec["size"] = static_cast<int64_t>(st.st_size);
  rec["modTime"] = modTimeNanos(st);
  rec["sha256"] = digest;
  if (core::makeDirs(updatesDir, 0700)) return;
  (void)core::writeFileAtomic(statePath(updatesDir), rec.dump());
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         modTimeNanos(a) == modTimeNanos(b);
}

}  // namespace

void saveState(const std::string& updatesDir, const std::string& path, const std::string& digest) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  writeState(updatesDir, path, st, digest);
}

Result<std::string> fileSHA(const std::string& updatesDir, const std::string& path,
                            const HashProgress& progress) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return std::string();
    return core::Fail(Error::FromErrno(errno, "stat", path));
  }
  const int64_t size = before.st_size;
  const contentState rec = loadState(updatesDir);
  if (core::EqualFold(rec.Path, path) && rec.Size == size && rec.ModTime == modTimeNanos(before) &&
      !rec.SHA256.empty()) {
    return rec.SHA256;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(Error::FromErrno(errno, "open", path));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat opened;
  bool steady = ::fstat(fd, &opened) == 0 && sameFile(opened, before);
  progressWriter counter(nullptr,
                         progress ? progressWriter::Report([&](int64_t n) { progress(n, size); })
                                  : progressWriter::Report());
  auto hash = updates::HashReader([&](char* buf, size_t len) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(Error::FromErrno(errno, "read", path));
      }
      (void)counter.Write(std::string_view(buf, static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
  });
  struct stat afterRead, afterPath;
  steady = steady && ::fstat(fd, &afterRead) == 0 && sameFile(afterRead, before) &&
           ::stat(path.c_str(), &afterPath) == 0 && sameFile(afterPath, before);
  ::close(fd);
  if (hash.err) return core::Fail(hash.err);
  // The record vouches for the file under its name: written only when the
  // bytes hashed are the file that still stands there, unchanged (not one
  // written to meanwhile, nor one renamed over it).
  if (steady) writeState(updatesDir, path, before, hash.sha256);
  return hash.sha256;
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

  auto out = dbcpatch::File::Create(tmp, 0644);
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

Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", dir);
  Error err;
  if (::fsync(fd) != 0) err = Error::FromErrno(errno, "sync", dir);
  ::close(fd);
  return err;
}

// The Updater's installation -------------------------------------------------

Result<ContentPaths> Updater::contentPaths(const updates::Manifest& m) const {
  auto root = clientRoot(cfg->snapshot().ClientPath);
  if (!root) return core::Fail(root.error());
  ContentPaths p;
  p.dir = foldPath(*root, m.Content.Dir);
  p.target = core::joinPath(p.dir, m.Content.FileName);
  p.base = core::joinPath(p.dir, m.Content.Base.FileName);
  return p;
}

Error Updater::EnsureContent(const Context& ctx, const updates::Manifest& m) {
  return ensureContent(ctx, m, false);
}

Error Updater::ensureContent(const Context& ctx, const updates::Manifest& m, bool prepare) {
  std::lock_guard whole(contentMu);
  // installContent releases, in this order, the download deadline, the
  // content lock and the lock deadline; the error state comes after them
  // and contentMu last.
  Error err = installContent(ctx, m, prepare);
  if (err) setContent({.State = "error", .Message = err.Text()});
  return err;
}

Error Updater::installContent(const Context& ctx, const updates::Manifest& m, bool prepare) {
  const updates::Content c = m.Content;
  auto paths = contentPaths(m);
  if (!paths) return paths.error();
  const std::string& target = paths->target;
  const std::string& base = paths->base;
  const std::string tmp = target + ".tmp";
  const std::string patchPath = cachedPatchPath(dir_, c.Patch.SHA256);
  const std::string installed = "Oru: Morrow content " + c.Version + " is installed.";

  setContent({.State = "checking", .Message = "Checking the Oru: Morrow content…"});
  auto had = fileSHA(dir_, target, [&](int64_t done, int64_t size) {
    setContent({.State = "verifying",
                .Message = "Checking " + c.FileName + "…",
                .Done = done,
                .Total = size});
  });
  if (!had) return Errorf("{} could not be read: {}", c.FileName, had.error());
  if (*had == c.Target.SHA256) {
    setContent({.State = "ready", .Message = installed});
    return {};
  }

  // The game session's own start has claimed the game, so busy answers
  // true for it although no client runs yet.
  if (!prepare && busy()) return Errorf("the Oru: Morrow content needs updating; {}", errBusy);

  CancelOnExit lockCtx{Context::WithTimeout(ctx, timing.lockTimeout)};
  auto lock = lockFile(lockCtx.ctx, contentLockPath(dir_), [&] {
    setContent(
        {.State = "checking",
         .Message = "Another Oru: Morrow Companion is updating the content; waiting for it…"});
  });
  if (!lock) return Errorf("the content lock: {}", lock.error());

  // Another companion may have finished the work while this one waited. A
  // read failure here is left to the build to run into.
  auto again = fileSHA(dir_, target, nullptr);
  if (again && *again == c.Target.SHA256) {
    setContent({.State = "ready", .Message = installed});
    return {};
  }
  log.Info("updating the Oru: Morrow content",
           {{"version", c.Version}, {"file", target}, {"had", again ? *again : std::string()}});

  struct stat stockStat;
  if (::stat(base.c_str(), &stockStat) != 0) {
    return Errorf("the game's {} was not found in {}; verify the game's files", c.Base.FileName,
                  paths->dir);
  }
  setContent({.State = "checking",
              .Message = "Checking your " + c.Base.FileName + "…",
              .Total = static_cast<int64_t>(stockStat.st_size)});
  auto baseHash = updates::HashFile(base);
  if (baseHash.err)
    return Errorf("the game's {} could not be read: {}", c.Base.FileName, baseHash.err);
  if (stockStat.st_size != c.Base.Size || baseHash.sha256 != c.Base.SHA256) {
    return Errorf(
        "your {} is not the one Oru: Morrow builds on (client build ORU-CL-438018, SHA-256 {}…; "
        "yours is {}…). The install is another build of the game or has been changed; restore "
        "the original file (verify the game's files) and try again",
        c.Base.FileName, short8(c.Base.SHA256), short8(baseHash.sha256));
  }

  auto patchURL = updates::Resolve(manifestURL(), c.Patch.URL);
  if (!patchURL) return patchURL.error();
  const std::string downloading = "Downloading the Oru: Morrow content update…";
  setContent({.State = "downloading", .Message = downloading, .Total = c.Patch.Size});
  {
    // Counted from ctx, not from the lock's deadline: a long lock wait must
    // not eat into the download's time.
    CancelOnExit downloadCtx{Context::WithTimeout(ctx, timing.downloadTimeout)};
    if (auto err = download(client, downloadCtx.ctx, *patchURL, patchPath, c.Patch.Size,
                            c.Patch.SHA256, [&](int64_t done) {
                              setContent({.State = "downloading",
                                          .Message = downloading,
                                          .Done = done,
                                          .Total = c.Patch.Size});
                            })) {
      return Errorf("the content update could not be downloaded: {}", err);
    }
  }

  const std::string building = "Building " + c.FileName + " from your " + c.Base.FileName + "…";
  setContent({.State = "applying", .Message = building, .Total = c.Target.Size});
  if (auto err = applyPatch(base, patchPath, tmp, c, [&](int64_t done) {
        setContent(
            {.State = "applying", .Message = building, .Done = done, .Total = c.Target.Size});
      })) {
    ::remove(tmp.c_str());
    return err;
  }

  setContent(
      {.State = "verifying", .Message = "Verifying " + c.FileName + "…", .Total = c.Target.Size});
  auto got = updates::HashFile(tmp);
  if (got.err) {
    ::remove(tmp.c_str());
    return got.err;
  }
  if (got.sha256 != c.Target.SHA256 || got.size != c.Target.Size) {
    ::remove(tmp.c_str());
    return Errorf("the rebuilt {} is not the published one (SHA-256 {}…)", c.FileName,
                  short8(got.sha256));
  }

  // One step from the old file to the new one; the folder is flushed so the
  // rename itself survives a power cut.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmp, target);
    ::remove(tmp.c_str());
    return Errorf("{} could not be put in place: {}", c.FileName, err);
  }
  (void)syncDir(paths->dir);
  saveState(dir_, target, got.sha256);

  // The patch just used stays, so a rebuild of this version needs no
  // download; older ones only take space.
  for (const auto& name : listDir(patchCacheDir(dir_))) {
    if (!name.starts_with("content-") || !name.ends_with(".patch")) continue;
    const std::string path = core::joinPath(patchCacheDir(dir_), name);
    if (!core::EqualFold(path, patchPath)) ::remove(path.c_str());
  }

  log.Info("Oru: Morrow content installed", {{"version", c.Version}, {"file", target}});
  setContent({.State = "ready", .Message = installed});
  return {};
}

Error Updater::Prepare(const Context& ctx) {
  auto m = Refresh(ctx);
  if (!m) {
    setContent({.State = "error", .Message = m.error().Text()});
    return m.error();
  }
  if (auto err = ensureContent(ctx, *m, true)) {
    return Errorf("the Oru: Morrow content is not ready: {}", err);
  }
  offerCompanion(*m);
  return {};
}

}  // namespace morrow::companion
