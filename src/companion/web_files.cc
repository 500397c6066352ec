/*
 * Finds an embedded page file by a linear scan over the exact names webFiles lists.
 */
#include "companion/web_files.h"

namespace morrow::companion {

const WebFile* findWebFile(std::string_view name) {
  for (const WebFile& f : webFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace morrow::companion
