/*
 * Checks the site setting's origin with updates::checkBase, prefixing any failure with the
 * setting's name.
 */
#include "companion/site.h"

#include "companion/config.h"
#include "updates/url.h"

namespace morrow::companion {

core::Error checkSite(std::string_view site) {
  if (auto err = updates::checkBase(siteOrigin(site))) return core::Errorf("the site setting: {}", err);
  return {};
}

}  // namespace morrow::companion
