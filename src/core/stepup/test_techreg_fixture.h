// Test-only: the step-up fixture with tech devices: registrations sent for
// real (a device key's signed "tech-register" request with the person's
// passkey assertion over its nonce), tech rows, blocks, retired keys,
// outside devices and live mints seeded as rows, the home-approval source
// as a switch, and a recording Notify hook.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/tech_register.h"
#include "core/access/tech_standing.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/stepup/test_stepup_fixture.h"
#include "protocol/records.h"

namespace korvel::core::testing {

// The people fixture with the sign-in provider, the access part and the
// step-up part.
class TechRegFixture : public PeopleFixture {
 protected:
  using Sess = ::korvel::core::testing::Sess;

  void SetUp() override {
    SetUpWith(sso, access);
    if (IsSkipped() || HasFatalFailure()) return;
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
  }

  // s's computer d registers for tech connect in s.org (sso: an SSO token
  // sent with the passkey proof).
  Result<TechResult> Register(const Sess& s, DeviceKey& d, std::string_view sso = "") {
    protocol::TechRegisterReq body;
    static_cast<protocol::ReqCommon&>(body) = access.Common(d, "tech-register", NamedOrg(s.org));
    body.auth = {.kind = "passkey",
                 .assertion = {access.Assertion(*stepup.authn.at(s.user), body.nonce)},
                 .sso_token = std::string(sso)};
    body.name = "laptop";
    Result<protocol::Verified> v = access.Seal(d, "tech-register", body);
    if (!v) return Fail(v.error());
    return TechRegister(core, ctx, *v, body);
  }
  // d's key known to the instance before it first signs here.
  void Known(const DeviceKey& d) { access.RecordKey(ParsedKey(d.kid), ""); }

  // A row of org's own; with outside_local, a local approval of a person
  // whose home is outside_home (a far org when empty).
  void TechRow(const OrgID& org, const KeyID& kid, const PersonID& user, std::string_view status,
               std::string_view outside_local = "", std::optional<Time> local_until = std::nullopt,
               const std::optional<OrgID>& outside_home = std::nullopt) {
    std::string local = outside_local.empty() ? "NULL" : fmt::format("'{}'", outside_local);
    std::string from = outside_local.empty() ? "NULL"
                       : !outside_home       ? std::string("'org_faraway'")
                                             : fmt::format("'{}'", outside_home->Text());
    std::string until = local_until ? fmt::format("'{}'", TS(*local_until)) : "NULL";
    Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name, outside_local, "
        "outside_home, local_until) VALUES ('{}', '{}', '{}', '{}', 'laptop', {}, {}, {})",
        org.Text(), kid.Text(), user.Text(), status, local, from, until));
  }
  void Block(const OrgID& org, const KeyID& kid) {
    Sql(fmt::format(
        "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{}', '{}', 'user:x')",
        org.Text(), kid.Text()));
  }
  void Retire(const OrgID& org, const KeyID& kid) {
    Sql(fmt::format(
        "INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES ('{}', '{}', "
        "'dev_x', 'user:x')",
        org.Text(), kid.Text()));
  }
  void OutsideDevice(const OrgID& org, const KeyID& kid, const PersonID& user, const OrgID& home) {
    Sql(fmt::format(
        "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{}', '{}', "
        "'{}', '{}')",
        org.Text(), kid.Text(), user.Text(), home.Text()));
  }
  // A visiting person: their home is an org this instance doesn't hold
  // (its id in far), where they are "sub-at-home".
  std::string SeedVisitorUser(std::string& far) {
    far = fmt::format("org_far{}", Serial());
    std::string id = NewID("usr");
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{0}', 'Visitor "
        "{0}', '{1}', 'sub-at-home', '{0}@far.example')",
        id, far));
    return id;
  }
  // The same person ready to step up in org with role.
  Sess SeedVisitor(const OrgID& org, std::string_view role, std::string& far) {
    Sess s{.org = org.Text(), .user = SeedVisitorUser(far)};
    Bind(org, ParsedPerson(s.user), role);
    auto& a = stepup.authn[s.user];
    a = std::make_unique<auth::testing::SoftAuthenticator>();
    access.Passkey(ParsedPerson(s.user), *a);
    return stepup.SessionOf(s);
  }
  void Source(std::string s) {
    core::ports::testing::FakeHome(core).HomeSource = [s = std::move(s)](const Context&) {
      return s;
    };
  }
  // A live mint of kid for user in org, two hours left; its id.
  std::string LiveMint(const OrgID& org, const KeyID& kid, const PersonID& user) {
    std::string id = NewID("tmt");
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, "
        "id, state) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', 'support', '{}', 'live')",
        org.Text(), user.Text(), kid.Text(), HexEncode(RandomBytes(32)),
        TS(now - std::chrono::minutes(5)), TS(now + std::chrono::hours(2)), id));
    return id;
  }
  std::string MintState(const OrgID& org, const std::string& id) {
    return Value(fmt::format("SELECT state FROM tech_mints WHERE org_id = '{}' AND id = '{}'",
                             org.Text(), id));
  }
  // "status approved_by auto" of the person's row; "<none>" without one.
  std::string Row(const OrgID& org, const KeyID& kid, const PersonID& user) {
    return Value(fmt::format(
        "coalesce((SELECT status || ' ' || coalesce(approved_by, '-') || ' ' || auto FROM "
        "tech_devices WHERE org_id = '{}' AND kid = '{}' AND user_id = '{}'), '<none>')",
        org.Text(), kid.Text(), user.Text()));
  }
  // The org's audit verbs, oldest first, comma-joined.
  std::string Verbs(const OrgID& org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(verb, ',' ORDER BY id), '') FROM audit WHERE org_id = '{}'",
        org.Text()));
  }

  SsoPart sso{*this};
  AccessPart access{*this};
  StepUpPart stepup{*this, sso, access};
  std::vector<std::string> notices;  // "org kind text"
};

}  // namespace korvel::core::testing
