/*
 * Checks that a publisher input names an existing regular file no larger than
 * updates::kMaxContentSize, then hashes it and returns its path, SHA-256 and the size HashFile
 * reports. Every failure is rewritten as one sentence naming the file's role and path.
 */
#include "publish/inputs.h"

#include "platform/file.h"
#include "updates/manifest.h"

namespace morrow::publish {

core::Result<InputFile> describeInput(std::string_view what, const std::string& path) {
  auto info = platform::fileInfo(path);
  if (!info) {
    // A missing file gets its own message; any other stat error is wrapped.
    if (info.error().Is(core::ErrNotExist)) return core::Fail(core::Errorf("the {} file {} does not exist", what, path));
    return core::Fail(core::Errorf("the {} file {}: {}", what, path, info.error()));
  }
  if (!info->isRegular) return core::Fail(core::Errorf("the {} file {} is not a regular file", what, path));
  if (info->size > updates::kMaxContentSize) {
    return core::Fail(core::Errorf("the {} file {} is larger than 16 GiB", what, path));
  }
  auto h = updates::HashFile(path);
  if (h.err) return core::Fail(core::Errorf("the {} file {}: {}", what, path, h.err));
  return InputFile{path, h.sha256, h.size};
}

}  // namespace morrow::publish
