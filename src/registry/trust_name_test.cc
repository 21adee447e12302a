/*
 * Checks which names a trust document may show, alone and beside an org's folded state. The tests
 * with state start from an org and document that match in full and change one aspect per row, so a
 * different result can be traced to that change. Another test fixes the JSON form, including which
 * empty members are left out.
 */
#include "registry/trust_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/testing/signers.h"
#include "registry/testing/log.h"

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
  // verified isn't in the view's omit list, so its false is written, while the empty strings, the
  // false named_by_owner and the empty warnings disappear.
  EXPECT_EQ(json::Marshal(TrustName(doc)), R"({"verified":false})");
  doc.handle = "acme";
  doc.display_name = "Acme";
  EXPECT_EQ(json::Marshal(TrustName(doc)),
            R"({"verified":false,"display_name":"Acme","named_by_owner":true,)"
            R"("warnings":["handle-unconfirmed"]})");
}

// An org state and the document it would confirm: same id, handle and key.
struct Confirmed {
  // This initialiser runs before the constructor body, which derives both the org's owner record
  // and the document's anchor from the one key.
  std::shared_ptr<protocol::Ed25519Signer> owner = protocol::testing::SeededEd25519(41);
  OrgState org;
  protocol::TrustDoc doc;
  Confirmed() {
    org.id = "org_k";
    org.handle = "korvel-ops";
    org.display_name = "Korvel Networks";
    org.owner = testing::OwnerOf(*owner);
    doc.org = "org_k";
    doc.handle = "korvel-ops";
    doc.display_name = "Korvel Networks";
    doc.anchor = protocol::TrustKeyOf("ed25519", owner->Public().Raw, Time{});
  }
};

TEST(RegistryTrustName, WithStateTheHandleIsConfirmedOnlyByTheSameOrgAndKey) {
  // The full name is spelled out rather than built from the zone constant, so a change of that
  // domain makes this test fail.
  const std::string fqdn = "korvel-ops.krvl.net";
  struct Case {
    std::string name;
    std::function<void(Confirmed&)> change;
    TrustNameView want;
  };
  // Rows with an unconfirmed handle expect both warnings: "Korvel Networks" is then checked
  // without a handle and is refused too. The last row is the opposite case: the handle changes on
  // both sides and stays confirmed, but the name is refused because "acme" doesn't begin with the
  // product word.
  const std::vector<Case> cases = {
      {"confirmed, the registry's own name",
       [](Confirmed&) {},
       {.handle = "korvel-ops", .fqdn = fqdn, .verified = true, .display_name = "Korvel Networks"}},
      {"confirmed, the org's own wording",
       [](Confirmed& c) { c.doc.display_name = "Korvel Networks Ops"; },
       {.handle = "korvel-ops",
        .fqdn = fqdn,
        .verified = true,
        .display_name = "Korvel Networks Ops",
        .named_by_owner = true}},
      {"broken org",
       [](Confirmed& c) { c.org.broken = "owner signature missing"; },
       {.warnings = {"display-name-refused", "handle-unconfirmed"}}},
      {"another anchor",
       [](Confirmed& c) {
         // Seed 42 gives a valid key that differs from the owner's, made from seed 41, so the
         // comparison of the two keys fails and not the check of either one.
         c.doc.anchor = protocol::TrustKeyOf(
             "ed25519", protocol::testing::SeededEd25519(42)->Public().Raw, Time{});
       },
       {.warnings = {"display-name-refused", "handle-unconfirmed"}}},
      {"another id",
       [](Confirmed& c) { c.doc.org = "org_x"; },
       {.warnings = {"display-name-refused", "handle-unconfirmed"}}},
      {"another handle",
       [](Confirmed& c) { c.doc.handle = "korvel-dev"; },
       {.warnings = {"display-name-refused", "handle-unconfirmed"}}},
      {"owner key that fails its check",
       [](Confirmed& c) { c.org.owner.kid = "wrong"; },
       {.warnings = {"display-name-refused", "handle-unconfirmed"}}},
      {"handle not beginning with the product word",
       [](Confirmed& c) { c.org.handle = c.doc.handle = "acme"; },
       {.handle = "acme",
        .fqdn = "acme.krvl.net",
        .verified = true,
        .warnings = {"display-name-refused"}}},
  };
  for (const Case& c : cases) {
    // A new pair for each row keeps one row's change out of the next.
    Confirmed k;
    c.change(k);
    EXPECT_EQ(json::Marshal(TrustName(&k.org, k.doc)), json::Marshal(c.want)) << c.name;
  }
  // The same document is tried with no org and with the matching one, so the missing org alone
  // explains the first answer.
  Confirmed k;
  EXPECT_FALSE(handleConfirmed(nullptr, k.doc));
  EXPECT_TRUE(handleConfirmed(&k.org, k.doc));
}

}  // namespace
}  // namespace korvel::registry
