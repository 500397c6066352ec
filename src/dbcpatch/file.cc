/*
 * Wraps platform::File in a patch-stream File: each factory opens or creates through
 * platform::File, passes its error on unchanged, and moves the open handle into a File. Size takes
 * the length from the file's status query.
 */
#include "dbcpatch/file.h"

#include <utility>

namespace morrow::dbcpatch {

Result<File> File::Open(const std::string& path) {
  auto f = platform::File::Open(path);
  if (!f) return core::Fail(f.error());
  return File(std::move(*f));
}

Result<File> File::Create(const std::string& path, unsigned mode) {
  auto f = platform::File::Create(path, mode);
  if (!f) return core::Fail(f.error());
  return File(std::move(*f));
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  auto f = platform::File::CreateNew(path, mode);
  if (!f) return core::Fail(f.error());
  return File(std::move(*f));
}

std::optional<int64_t> File::Size() {
  auto info = file_.Info();
  if (!info) return std::nullopt;
  return info->size;
}

}  // namespace morrow::dbcpatch
