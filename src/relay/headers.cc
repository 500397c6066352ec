/*
 * Decides, ignoring letter case, which header names the relay never copies.
 */
#include "relay/headers.h"

#include "core/text.h"

namespace morrow::relay {

bool dropsHeader(std::string_view name, Direction direction) {
  for (auto hop : hopHeaders)
    if (core::EqualFold(name, hop)) return true;
  // Only requests also drop the next three.
  if (direction == Direction::Response) return false;
  return core::EqualFold(name, "Te") || core::EqualFold(name, "Host") ||
         core::EqualFold(name, "HTTP2-Settings");
}

}  // namespace morrow::relay
