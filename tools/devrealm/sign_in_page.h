// The development realm's sign-in page: an account-name field, "Sign in"
// and "Cancel". The authorize request's parameters travel in hidden fields
// of the form, which posts back to the authorize path.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace morrow::devrealm {

// The page for the authorize parameters (already checked); `notice` is shown
// above the form when not empty. Every inserted text is escaped.
std::string signInPage(const std::map<std::string, std::string>& params, std::string_view notice);

// The "/download/" page and the site's front page.
std::string downloadPage();
std::string frontPage();

}  // namespace morrow::devrealm
