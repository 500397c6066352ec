#include "companion/content_removal.h"

#include "companion/client_paths.h"
#include "companion/content_lock.h"
#include "companion/content_state.h"
#include "core/path.h"
#include "platform/file.h"

namespace morrow::companion {

using core::Context;
using core::Error;
using core::Errorf;

namespace {

// What the removal deletes before any manifest is known (a first start
// without network): the realm's usual file and folder.
constexpr std::string_view kDefaultFileName = "0_OruMorrow.dbc";
constexpr std::string_view kDefaultDir = "Game/ORU/Plugins/DesignDataPlugin/Generated/Client";

std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error removeContent(const ContentSetup& setup) {
  if (setup.busy()) return errBusy;

  std::string fileName(kDefaultFileName);
  std::string folder(kDefaultDir);
  if (auto m = setup.heldManifest()) {
    fileName = m->Content.FileName;
    folder = m->Content.Dir;
  }
  auto root = clientRoot(setup.cfg->snapshot().ClientPath);
  if (!root) return root.error();

  core::ScopedContext lockCtx(Context::WithTimeout(Context::Background(), setup.removalLockTimeout));
  auto lock = lockFile(lockCtx, contentLockPath(setup.updatesDir), nullptr);
  if (!lock) {
    return Error::New("another Morrow Companion is updating the content; try again in a moment");
  }

  const std::string target = core::joinPath(foldPath(*root, folder), fileName);
  Error err;
  for (const std::string& path : {target, target + ".tmp"}) {
    // A file that is not there counts as removed.
    if (Error cause = platform::remove(path); cause && !cause.Is(core::ErrNotExist)) {
      err = Errorf("{} could not be removed: {}", lastElement(path), cause);
      break;
    }
  }
  if (!err) {
    (void)platform::remove(statePath(setup.updatesDir));
    setup.log.Info("Oru: Morrow content removed", {{"file", target}});
    setup.report(
        {.State = "removed",
         .Message = fileName + " was removed. It is built again when you next press Play."});
  }
  // The content lock, then (as the scope ends) its deadline; the caller's
  // contentMu goes last.
  lock->Unlock();
  return err;
}

}  // namespace morrow::companion
