/*
 * Runs DecodeSelector over a table of raw texts and checks either the decoded selector or the
 * error's kind and opening text. The cases cover blank input, null, a full selector, trailing
 * text, an unknown member, a wrong type and cut-off JSON.
 */
#include "core/render/selector.h"

#include <gtest/gtest.h>

#include <string>

#include "core/service/errors.h"

namespace korvel::core {
namespace {

TEST(RenderPolicySelector, DecodesStrictlyOnlyTheFirstValue) {
  struct Case {
    std::string raw;
    RuleSelector want;
    // Otherwise the text the error has to start with; the decoder's wording after it is left open.
    std::string err;  // "" when it decodes
  } cases[] = {
      {"", {}, ""},
      {" \n\t ", {}, ""},
      {"null", {}, ""},
      {R"({"groups":["web"],"devices":["dev_1"],"kinds":["gateway"]})",
       {{"web"}, {"dev_1"}, {"gateway"}},
       ""},
      {R"(  {"groups":["a"]} {"tags":1} trailing)", {{"a"}, {}, {}}, ""},
      {R"({"groups":["a"],"tags":["b"]})",
       {},
       R"(render input doesn't decode: json: unknown field "tags")"},
      {R"({"groups":"a"})", {}, "render input doesn't decode: json: cannot unmarshal"},
      {R"({"groups":[)", {}, "render input doesn't decode: "},
  };
  for (const Case& c : cases) {
    auto sel = DecodeSelector(c.raw);
    if (c.err.empty()) {
      // An ASSERT leaves the test at the first failure, so the next line never dereferences a
      // failed result.
      ASSERT_TRUE(sel) << c.raw << ": " << sel.error().text();
      EXPECT_EQ(*sel, c.want) << c.raw;
      continue;
    }
    ASSERT_FALSE(sel) << c.raw;
    EXPECT_TRUE(Is(sel.error(), kErrRenderInput)) << c.raw;
    EXPECT_TRUE(sel.error().text().starts_with(c.err)) << c.raw << ": " << sel.error().text();
  }
}

}  // namespace
}  // namespace korvel::core
