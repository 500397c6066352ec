// File helpers shared by every module that persists something.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::core {

// Writes data to path + ".tmp" (created or truncated, 0600), flushes it to
// disk, then renames it over path. The previous file stays whole when any
// step fails; a failed write may leave the ".tmp" file behind, which the next
// call truncates and reuses.
Error writeFileAtomic(const std::string& path, std::string_view data);

// Reads a whole file. Errors read like "open <path>: no such file or
// directory" and wrap ErrNotExist when the file is missing.
Result<std::string> readFile(const std::string& path);

// Creates a folder and its parents with the given mode (default owner-only).
// An existing folder is no error.
Error makeDirs(const std::string& path, unsigned mode = 0700);

// Joins path elements with "/" (an empty element is skipped).
std::string joinPath(std::string_view a, std::string_view b);

// The folder part of a path ("." when it has none).
std::string dirName(std::string_view path);

}  // namespace morrow::core
