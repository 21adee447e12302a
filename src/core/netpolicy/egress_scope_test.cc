/*
 * Checks that ParseEgressScope reads a scope that json::Marshal writes back in its short form, and
 * that a failed parse quotes its input.
 */
#include "core/netpolicy/egress_scope.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::core {
namespace egress_scope_test {

TEST(EgressScope, ParseAndWrite) {
  struct Case {
    std::string text;
    EgressScope want;
    std::string written;
  } cases[] = {
      {"{}", {}, R"({"ips":[]})"},
      {R"({"ips":["100.64.0.9"],"groups":["web"],"devices":["dev_1"],"org_wide":true,"x":1})",
       {.ips = {"100.64.0.9"}, .groups = {"web"}, .devices = {"dev_1"}, .org_wide = true},
       R"({"ips":["100.64.0.9"],"groups":["web"],"devices":["dev_1"],"org_wide":true})"},
      {R"({"groups":["db"]})", {.groups = {"db"}}, R"({"ips":[],"groups":["db"]})"},
  };
  for (const Case& c : cases) {
    Result<EgressScope> s = ParseEgressScope(c.text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.want) << c.text;
    EXPECT_EQ(json::Marshal(*s), c.written) << c.text;
  }
}

TEST(EgressScope, UndecodableTextNamesItself) {
  for (std::string text : {R"({"ips":"x"})", "[1]", "{"}) {
    Result<EgressScope> s = ParseEgressScope(text);
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().text().starts_with("device_scope " + text + ": ")) << s.error().text();
    // Strictly longer than the prefix, so the decoder has to give a reason of its own after the
    // colon.
    EXPECT_GT(s.error().text().size(), ("device_scope " + text + ": ").size());
  }
}

}  // namespace egress_scope_test
}  // namespace korvel::core
