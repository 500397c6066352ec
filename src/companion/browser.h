// Opening a web address in the player's browser.
#pragma once

#include <string_view>

namespace morrow::companion {

// Opens `link` with the system's browser when it begins exactly with
// "http://" or "https://" (lower case); any other link is ignored, so an
// address from outside can never start a program or open a local file.
// Does not wait for the browser, and any failure is silent.
void openBrowser(std::string_view link);

}  // namespace morrow::companion
