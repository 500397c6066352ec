// Path strings: joining and splitting with "/", nothing that asks the disk
// (files and folders themselves are platform/file.h's).
#pragma once

#include <string>
#include <string_view>

namespace morrow::core {

// Joins path elements with "/" (an empty element is skipped).
std::string joinPath(std::string_view a, std::string_view b);

// The folder part of a path ("." when it has none).
std::string dirName(std::string_view path);

// The last element of a path, trailing "/" ignored ("Proton 9.0" for
// "/games/Proton 9.0/").
std::string baseName(std::string_view path);

}  // namespace morrow::core
