/*
 * Builds the development realm's HTML pages, and every one goes through a single wrapper that adds
 * the shared style sheet. The sign-in page copies the given authorize parameters into hidden
 * inputs, so its form post returns them to the server unchanged. Keys, values, the notice and the
 * title are HTML-escaped before they are inserted.
 */
#include "devrealm/sign_in_page.h"

#include <fmt/format.h>

#include "core/text.h"

namespace morrow::devrealm {

namespace {

constexpr std::string_view kStyle = R"(<style>
body { font-family: system-ui, sans-serif; background: #14161b; color: #e8e6e1; display: grid;
       place-items: center; min-height: 100vh; margin: 0; }
main { background: #1f232b; padding: 2rem 2.5rem; border-radius: 10px; width: 22rem; }
h1 { font-size: 1.4rem; margin: 0 0 .3rem; } p { color: #a9a59c; }
label { display: block; margin: 1rem 0 .3rem; }
input { width: 100%; box-sizing: border-box; padding: .5rem; font-size: 1rem; }
.buttons { display: flex; gap: .6rem; margin-top: 1.2rem; }
button { padding: .5rem 1.2rem; font-size: 1rem; }
.notice { color: #f0a35e; }
</style>)";

// Only the title is escaped here; the body is inserted as raw HTML, so callers must escape
// anything in it that comes from a request.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{}</title>{}</head>\n"
                     "<body><main>\n{}</main></body></html>\n",
                     core::EscapeHTML(title), kStyle, body);
}

}  // namespace

std::string signInPage(const std::map<std::string, std::string>& params, std::string_view notice) {
  std::string hidden;
  // The hidden fields appear in the map's order, sorted by name.
  for (const auto& [k, v] : params) {
    hidden += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">\n", core::EscapeHTML(k), core::EscapeHTML(v));
  }
  // Both buttons share the name "action", so the post says which one was pressed ("signin" or
  // "cancel"). The input's maxlength of 32 matches the server's limit on account names. The notice
  // paragraph is left out entirely when the notice is empty.
  std::string body = fmt::format(
      "<h1>Sign in to Oru: Morrow</h1>\n"
      "<p>Development realm: any account name signs in.</p>\n"
      "{}"
      "<form method=\"post\" action=\"/api/identity/companion/authorize\">\n{}"
      "<label for=\"account\">Account name</label>\n"
      "<input id=\"account\" name=\"account\" autocomplete=\"username\" maxlength=\"32\" autofocus>\n"
      "<div class=\"buttons\"><button type=\"submit\" name=\"action\" value=\"signin\">Sign in</button>\n"
      "<button type=\"submit\" name=\"action\" value=\"cancel\">Cancel</button></div>\n"
      "</form>\n",
      notice.empty() ? "" : fmt::format("<p class=\"notice\">{}</p>\n", core::EscapeHTML(notice)), hidden);
  return page("Sign in to Oru: Morrow", body);
}

std::string downloadPage() {
  return page("Morrow Companion download",
              "<h1>Morrow Companion</h1>\n<p>The development realm publishes no installer: the companion you "
              "run is the one built from your checkout (scripts/run.sh).</p>\n");
}

std::string frontPage() {
  return page("Oru: Morrow development realm",
              "<h1>Oru: Morrow</h1>\n<p>This is the development realm, serving on this computer only.</p>\n"
              "<p><a href=\"/download/\">Download the companion</a></p>\n");
}

}  // namespace morrow::devrealm
