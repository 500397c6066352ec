// Taking the realm's content file out of the game folder when the player
// asks (Updater::RemoveContent, through ContentInstaller::Remove).
#pragma once

#include "companion/content.h"
#include "core/error.h"

namespace morrow::companion {

// Deletes the content file and its build file (".tmp") and forgets the
// state record; the stock file and the patch cache stay. The caller holds
// contentMu. The file and folder are the held manifest's, else the realm's
// usual ones. Fails with errBusy while the game is busy, clientRoot's error
// unchanged, "another Morrow Companion is updating the content; try again
// in a moment" when the content lock stays busy for removalLockTimeout, or
// "%s could not be removed: %w". On success the content record reads
// "removed"; on failure it is left as it was.
core::Error removeContent(const ContentSetup& setup);

}  // namespace morrow::companion
