// A design-cache patch made from two files on disk, for the publisher.
#pragma once

#include <string>

#include "core/error.h"

namespace morrow::publish {

// Writes to the new file `patchPath` a patch that rebuilds `targetPath` from
// `stockPath`. Both inputs are read as streams (the stock twice: to digest
// and to index, then where matches point; the target twice: to digest and to
// diff), so memory stays within patchwriter::kDiffMemoryBound plus the
// compressor's state, whatever their sizes (up to 16 GiB each).
// Refuses, with one sentence each: an input that is missing or not a
// regular file, an input over 16 GiB, a target identical to the stock, and
// an existing patchPath. The patch appears whole or not at all.
core::Error makePatchFile(const std::string& stockPath, const std::string& targetPath, const std::string& patchPath);

}  // namespace morrow::publish
