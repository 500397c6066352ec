/*
 * Writes new files by filling a randomly named temporary beside the destination, syncing and
 * closing it, then renaming it into place. refuseExisting guards the destination twice: before the
 * temporary is created and again just before the rename. writeNewFile is writeNew with a single
 * Write of a byte string.
 */
#include "publish/output.h"

#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"

namespace morrow::publish {

core::Error refuseExisting(const std::string& path, std::string_view why) {
  auto info = platform::fileInfo(path);
  if (info) return core::Errorf("{} exists already; {}", path, why);
  // A lookup failure other than not-existing, such as a permission error, is returned as it stands
  // rather than taken as a free name.
  if (!info.error().Is(core::ErrNotExist)) return info.error();
  return {};
}

core::Error writeNew(const std::string& path, unsigned mode, std::string_view why,
                     const std::function<core::Error(dbcpatch::File&)>& fill) {
  if (auto err = refuseExisting(path, why)) return err;
  std::string tmp = path + ".tmp-" + core::Hex(core::RandomBytes(8));
  auto f = dbcpatch::File::CreateNew(tmp, mode);
  if (!f) return f.error();
  core::Error err = fill(*f);
  if (!err) err = f->Sync();
  // Close always runs, even after a failed fill or Sync; its error counts only when nothing failed
  // earlier.
  if (auto cerr = f->Close(); !err) err = cerr;
  // Checked again just before the rename, which would replace a file that
  // appeared meanwhile.
  if (!err) err = refuseExisting(path, why);
  if (!err) err = platform::renameFile(tmp, path);
  if (err) {
    (void)platform::remove(tmp);
    return err;
  }
  (void)platform::syncDir(core::dirName(path));
  return {};
}

core::Error writeNewFile(const std::string& path, std::string_view data, unsigned mode, std::string_view why) {
  return writeNew(path, mode, why, [&](dbcpatch::File& f) { return f.Write(data); });
}

}  // namespace morrow::publish
