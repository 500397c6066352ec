// The account site's origin as the settings give it, checked before any
// address is built on it.
#pragma once

#include <string_view>

#include "core/error.h"

namespace morrow::companion {

// Checks the configured `Site` (trailing "/" ignored): it must be an absolute
// http or https URL with a host. A lenient URL reader would take
// "https:/host" or "https:" + "/api/..." to another host than the player
// meant, carrying a refresh token there. Fails with
// "the site setting: <why>" (see updates::checkBase).
core::Error checkSite(std::string_view site);

}  // namespace morrow::companion
