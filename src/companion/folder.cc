#include "companion/folder.h"

#include "companion/client_paths.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/folder_dialog.h"

namespace morrow::companion {

core::Result<std::string> chooseGameFolder(void* owner, std::string_view current) {
  std::string start;
  if (!current.empty()) {
    start = nativePath(current);
    // The game's executable chosen before: open the folder that holds it.
    auto info = platform::fileInfo(start);
    if (info && !info->isDir) start = core::dirName(start);
  }
  return platform::pickFolder(owner, start, kFolderDialogTitle);
}

}  // namespace morrow::companion
