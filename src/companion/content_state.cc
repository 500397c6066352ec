#include "companion/content_state.h"

#include <string_view>

#include "companion/download.h"
#include "core/json_record.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"
#include "updates/hash.h"

namespace morrow::companion {

using core::Error;
using core::Result;

std::string statePath(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "content-state.json");
}

contentState loadState(const std::string& updatesDir) {
  contentState st;
  auto text = platform::readFile(statePath(updatesDir));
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

// The record for a file whose status was `info` when it was hashed.
void writeState(const std::string& updatesDir, const std::string& path,
                const platform::FileInfo& info, const std::string& digest) {
  // The record holds text as UTF-8. A name with bytes of another encoding
  // would be written with U+FFFD in their place, which names another file;
  // such a file is simply hashed on every check.
  if (core::ValidUTF8(path) != path) return;
  core::OrderedJson rec;
  rec["path"] = path;
  rec["size"] = info.size;
  rec["modTime"] = info.modTime;
  rec["sha256"] = digest;
  if (platform::makeDirs(updatesDir, 0700)) return;
  (void)platform::writeFileAtomic(statePath(updatesDir), core::DumpJson(rec));
}

// The status query `now` worked and saw the file of `then`, unchanged.
bool unchanged(const Result<platform::FileInfo>& now, const platform::FileInfo& then) {
  return now && now->id == then.id && now->size == then.size && now->modTime == then.modTime;
}

}  // namespace

void saveState(const std::string& updatesDir, const std::string& path, const std::string& digest) {
  auto info = platform::fileInfo(path);
  if (!info) return;
  writeState(updatesDir, path, *info, digest);
}

Result<std::string> fileSHA(const std::string& updatesDir, const std::string& path,
                            const HashProgress& progress) {
  auto before = platform::fileInfo(path);
  if (!before) {
    if (before.error().Is(core::ErrNotExist)) return std::string();
    return core::Fail(before.error());
  }
  const int64_t size = before->size;
  const contentState rec = loadState(updatesDir);
  if (platform::samePath(rec.Path, path) && rec.Size == size && rec.ModTime == before->modTime &&
      !rec.SHA256.empty()) {
    return rec.SHA256;
  }

  auto file = platform::File::Open(path, platform::File::Access::Sequential);
  if (!file) return core::Fail(file.error());
  bool steady = unchanged(file->Info(), *before);
  progressWriter counter(nullptr,
                         progress ? progressWriter::Report([&](int64_t n) { progress(n, size); })
                                  : progressWriter::Report());
  auto hash = updates::HashReader([&](char* buf, size_t len) -> Result<size_t> {
    auto n = file->Read({buf, len});
    if (n) (void)counter.Write(std::string_view(buf, *n));
    return n;
  });
  steady = steady && unchanged(file->Info(), *before) &&
           unchanged(platform::fileInfo(path), *before);
  (void)file->Close();
  if (hash.err) return core::Fail(hash.err);
  // The record vouches for the file under its name: written only when the
  // bytes hashed are the file that still stands there, unchanged (not one
  // written to meanwhile, nor one renamed over it).
  if (steady) writeState(updatesDir, path, *before, hash.sha256);
  return hash.sha256;
}

}  // namespace morrow::companion
