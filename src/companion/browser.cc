#include "companion/browser.h"

#include "platform/platform.h"

namespace morrow::companion {

void openBrowser(std::string_view link) {
  if (!link.starts_with("http://") && !link.starts_with("https://")) return;
  // Nothing to tell the player that the page does not already show.
  (void)platform::openLink(link);
}

}  // namespace morrow::companion
