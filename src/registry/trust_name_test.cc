#include "registry/trust_name.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::registry {
namespace {

TEST(RegistryTrustName, WithoutStateOnlyTheDisplayNameIsShown) {
  struct Case {
    std::string handle, display_name;
    TrustNameView want;
  };
  const std::string long_name(65, 'a');
  const std::vector<Case> cases = {
      {"acme",
       "Acme Works",
       {.display_name = "Acme Works", .named_by_owner = true, .warnings = {"handle-unconfirmed"}}},
      {"", "Acme Works", {.display_name = "Acme Works", .named_by_owner = true}},
      // The product's name needs a confirmed handle beginning with it.
      {"korvel-ops",
       "Korvel Networks",
       {.warnings = {"display-name-refused", "handle-unconfirmed"}}},
      {"", long_name, {.warnings = {"display-name-refused"}}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    protocol::TrustDoc doc;
    doc.handle = c.handle;
    doc.display_name = c.display_name;
    EXPECT_EQ(TrustName(doc), c.want) << c.handle << " / " << c.display_name;
  }
}

TEST(RegistryTrustName, JsonLeavesOutEmptyMembersButVerified) {
  protocol::TrustDoc doc;
  EXPECT_EQ(json::Marshal(TrustName(doc)), R"({"verified":false})");
  doc.handle = "acme";
  doc.display_name = "Acme";
  EXPECT_EQ(json::Marshal(TrustName(doc)),
            R"({"verified":false,"display_name":"Acme","named_by_owner":true,)"
            R"("warnings":["handle-unconfirmed"]})");
}

}  // namespace
}  // namespace korvel::registry
