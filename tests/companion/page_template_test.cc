// The page template: where fields may stand, and how their values are
// escaped.
#include "companion/page_template.h"

#include <gtest/gtest.h>

#include "companion/web_files.h"

namespace morrow::companion {
namespace {

// One value holds every character that needs escaping. Double and single quotes become numeric
// references (&#34; and &#39;) and <, > and & become named ones, the same way in a double-quoted
// attribute, a single-quoted attribute and text. A field given no value ({{.Other}}) comes out
// empty.
TEST(PageTemplate, FillsFieldsEscapedForTheirPlace) {
  auto t = PageTemplate::Parse(
      "<!doctype html><body data-key=\"{{.Key}}\" title='{{.Key}}'><p>{{.Key}} and {{.Other}}</p>");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Execute({{"Key", "a\"b'c<d>&e"}}),
            "<!doctype html><body data-key=\"a&#34;b&#39;c&lt;d&gt;&amp;e\" "
            "title='a&#34;b&#39;c&lt;d&gt;&amp;e'><p>a&#34;b&#39;c&lt;d&gt;&amp;e and </p>");
}

TEST(PageTemplate, RefusesFieldsWhereEscapingCannotHelp) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"<p>{{.Key}</p>", "template: unclosed action at line 1"},
      {"<p>{{Key}}</p>", "template: an action that is not a field at line 1"},
      {"<p>{{.}}</p>", "template: an action that is not a field at line 1"},
      {"<p>{{.Key | html}}</p>", "template: an action that is not a field at line 1"},
      {"<body data-key={{.Key}}>", "template: a field outside text and quoted attribute values at line 1"},
      {"<body {{.Key}}>", "template: a field outside text and quoted attribute values at line 1"},
      {"<p>\n<!-- {{.Key}} --></p>", "template: a field outside text and quoted attribute values at line 2"},
      {"<script>var k = \"{{.Key}}\";</script>",
       "template: a field outside text and quoted attribute values at line 1"},
      {"<STYLE>p{}{{.Key}}</STYLE>", "template: a field outside text and quoted attribute values at line 1"},
      {"<p title=\"x>", "template: the page ends inside a tag, comment or script at line 1"},
      {"<script>x", "template: the page ends inside a tag, comment or script at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = PageTemplate::Parse(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

// Once the closing script tag is read the parser is back in text, so the field after it is
// accepted and escaped.
TEST(PageTemplate, TextAfterAScriptIsTextAgain) {
  auto t = PageTemplate::Parse("<script src=\"/a.js\" defer></script><p>{{.Key}}</p>");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Execute({{"Key", "<k>"}}), "<script src=\"/a.js\" defer></script><p>&lt;k&gt;</p>");
}

// Size check: putting the 3-byte "KEY" in place of the 8-byte "{{.Key}}" shrinks the page by 5.
// That sum holds only if the embedded page has exactly one field.
TEST(PageTemplate, TheEmbeddedPageParsesWithOneKeyField) {
  const WebFile* index = findWebFile("index.html");
  ASSERT_NE(index, nullptr);
  auto t = PageTemplate::Parse(index->bytes);
  ASSERT_TRUE(t) << t.error().Text();
  std::string page = t->Execute({{"Key", "KEY"}});
  EXPECT_NE(page.find("<body data-key=\"KEY\">"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_EQ(page.size(), index->bytes.size() - std::string_view("{{.Key}}").size() + 3);
}

}  // namespace
}  // namespace morrow::companion
