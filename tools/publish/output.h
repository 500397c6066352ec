// Files the publisher writes: each appears whole under its name or not at
// all, and none replaces a file that is there already.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "dbcpatch/file.h"

namespace morrow::publish {

// "<path> exists already; <why>" when anything stands at path, else none.
core::Error refuseExisting(const std::string& path, std::string_view why);

// Streams a new file: `fill` writes it to a temporary file beside path
// (created exclusively with `mode`), which is then flushed to disk and
// renamed to path. On any failure the temporary file is removed and path is
// untouched. Refuses an existing path as refuseExisting does.
core::Error writeNew(const std::string& path, unsigned mode, std::string_view why,
                     const std::function<core::Error(dbcpatch::File&)>& fill);

// writeNew with the bytes of data.
core::Error writeNewFile(const std::string& path, std::string_view data, unsigned mode, std::string_view why);

}  // namespace morrow::publish
