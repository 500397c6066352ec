// Linux has no folder dialog: the page there hides its browse button.
#include "platform/folder_dialog.h"

namespace morrow::platform {

core::Result<std::string> pickFolder(void*, std::string_view, std::string_view) {
  return core::Fail(core::Error::New("the folder picker failed (Windows error 0x80004001)"));
}

}  // namespace morrow::platform
