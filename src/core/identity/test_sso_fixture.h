// Test-only: the sign-in provider part of a people fixture (SsoPart): a
// real identity provider on loopback and the core's OIDC verifier reading
// each org's trust rules from its rows, so SSO tokens are signed, fetched
// and verified for real. Tokens carry the fixture's clock. SSOFixture is
// the people fixture holding it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwks.h"
#include "auth/oidc.h"
#include "auth/testing/idp.h"
#include "base/context.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/identity/oidc_rules.h"
#include "core/identity/test_people_fixture.h"
#include "store/db/access.h"
#include "store/store.h"

namespace korvel::core::testing {

class SsoPart {
 public:
  explicit SsoPart(PeopleFixture& w) : w_(w) {}

  // Publishes the provider's key and gives the fixture's core the verifier.
  void SetUp() {
    idp.Publish({&Key()});
    cache->Now = [&w = w_] { return w.now; };
    auth::OIDCOptions o{
        .Rules = ControlRuleSource(*w_.core.DB), .JWKS = cache, .Now = [&w = w_] { return w.now; }};
    w_.core.Access.OIDC = std::make_shared<auth::OIDC>(std::move(o));
  }

  // A trust rule of org: members of group at the provider get role; home,
  // when given, the rule's home org.
  void TrustRule(const OrgID& org, std::string_view id, std::string_view group,
                 std::string_view role, const std::optional<OrgID>& home = std::nullopt) {
    std::string home_sql = home ? fmt::format("'{}'", home->Text()) : "NULL";
    w_.Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) "
        "VALUES ('{}', '{}', '{}', 'c1', '{}', '{}', {})",
        org.Text(), id, idp.base(), group, role, home_sql));
  }
  // A trust rule with every column: groups member gets role; auto approves
  // devices when set.
  void Rule(const OrgID& org, std::string_view id, std::string_view group, std::string_view role,
            bool auto_approve, const std::optional<OrgID>& home = std::nullopt) {
    std::string home_sql = home ? fmt::format("'{}'", home->Text()) : "NULL";
    w_.Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, "
        "auto_approve_devices, home_org) VALUES ('{}', '{}', '{}', 'c1', '{}', '{}', {}, {})",
        org.Text(), id, idp.base(), group, role, auto_approve ? "true" : "false", home_sql));
  }
  void Link(const PersonID& user, std::string_view sub) {
    w_.Sql(fmt::format(
        "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', '{}', '{}')",
        user.Text(), idp.base(), sub));
  }
  // A signed token of subject sub in the groups, issued now.
  std::string Token(std::string_view sub, std::string_view groups = R"(["staff"])") {
    int64_t t = UnixSeconds(w_.now);
    return Key().Sign(
        fmt::format(R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},"groups":{}}})",
                    idp.base(), sub, t + 300, t, groups));
  }
  // A signed ID token of sub for the request nonce, with groups and amr.
  std::string IDToken(std::string_view sub, std::string_view nonce,
                      std::string_view groups = R"(["staff"])",
                      std::string_view amr = R"(["pwd","mfa"])") {
    int64_t t = UnixSeconds(w_.now);
    return Key().Sign(fmt::format(
        R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},"nonce":"{}","groups":{},"amr":{},"email":"{}@example.com"}})",
        idp.base(), sub, t + 300, t, nonce, groups, amr, sub));
  }

  // One signing key for the process: making keys is slow.
  static const auth::testing::TestKey& Key() {
    static const auth::testing::TestKey* key = new auth::testing::TestKey("ES256", "sso1");
    return *key;
  }
  auth::testing::TestIdp idp;
  std::shared_ptr<auth::JWKSCache> cache = std::make_shared<auth::JWKSCache>();

 private:
  PeopleFixture& w_;
};

// The people fixture with the sign-in provider.
class SSOFixture : public PeopleFixture {
 protected:
  void SetUp() override { SetUpWith(sso); }

  SsoPart sso{*this};
};

}  // namespace korvel::core::testing
