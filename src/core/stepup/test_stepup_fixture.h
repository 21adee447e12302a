// Test-only: the step-up part of a people fixture (StepUpPart): people
// ready to step up for real: a person bound in an org, an approved admin
// device key, a passkey of their own software authenticator stored as a
// row, and a live session (signed in with SSO when asked), plus readers for
// the step-up tables. StepUpFixture is the people fixture holding it beside
// the sign-in provider and the access part.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/people/session_length.h"
#include "core/stepup/stepup.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core::testing {

// A person's session on one admin device key in one org.
struct Sess {
  std::string token, kid, org, user;
};

class StepUpPart {
 public:
  StepUpPart(PeopleFixture& w, SsoPart& sso, AccessPart& access)
      : w_(w), sso_(sso), access_(access) {}

  // A person of org (a new org when none) bound to role there, with a
  // passkey, an approved admin device and a session; sso_sub links that
  // identity and signs the session in with it.
  Sess Seed(std::string_view role = "admin", std::string_view sso_sub = "",
            const std::optional<OrgID>& org = std::nullopt) {
    const OrgID in = org ? *org : w_.SeedOrg();
    return SeedWithHome(in, in, role, sso_sub);
  }
  // The same for a person whose home org is home (none: no home).
  Sess SeedWithHome(const OrgID& org, const std::optional<OrgID>& home, std::string_view role,
                    std::string_view sso_sub = "") {
    Sess s;
    s.org = org.Text();
    s.user = w_.SeedUser(home).Text();
    w_.Bind(org, ParsedPerson(s.user), role);
    auto& a = authn[s.user];
    a = std::make_unique<auth::testing::SoftAuthenticator>();
    access_.Passkey(ParsedPerson(s.user), *a);
    if (!sso_sub.empty()) sso_.Link(ParsedPerson(s.user), sso_sub);
    return SessionOf(s, sso_sub);
  }

  // Another session of the same person, on another device key.
  Sess SessionOf(Sess s, std::string_view sso_sub = "") {
    s.kid = w_.NewKey();
    s.token = B64UrlEncode(RandomBytes(32));
    w_.AdminDevice(ParsedOrg(s.org), ParsedKey(s.kid), ParsedPerson(s.user), "approved");
    store::db::InsertSessionParams p{.id = SessionID(s.token),
                                     .user_id = s.user,
                                     .org_ids = {s.org},
                                     .kid = s.kid,
                                     .amr = {"passkey"},
                                     .expires_at = w_.now + std::chrono::hours(16),
                                     .last_seen = w_.now};
    if (!sso_sub.empty()) {
      p.sso_issuer = sso_.idp.base();
      p.sso_subject = std::string(sso_sub);
      p.sso_at = w_.now;
    }
    EXPECT_TRUE(w_.core.DB->Unscoped(
        w_.ctx, [&](store::Tx& tx) -> Status { return store::db::InsertSession(w_.ctx, tx, p); }));
    return s;
  }

  // The person's assertion over the ticket's challenge, at origin.
  std::string Sign(const Sess& s, const StepUpTicket& t,
                   std::string_view origin = auth::testing::kTestOrigin) {
    return authn.at(s.user)->Assert(*B64UrlDecode(t.Challenge), {.origin = std::string(origin)});
  }

  store::db::Session SessionRow(const Sess& s) {
    store::db::Session row;
    EXPECT_TRUE(w_.core.DB->Unscoped(w_.ctx, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(store::db::GetSession(w_.ctx, tx, SessionID(s.token)));
      return Ok();
    }));
    return row;
  }

  // The ticket's stored row, taken out of the table to read it.
  store::db::StepupTicket BurnRow(const std::string& ticket) {
    store::db::StepupTicket row;
    EXPECT_TRUE(w_.core.DB->Unscoped(w_.ctx, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(store::db::BurnStepUpTicket(w_.ctx, tx, ticket));
      return Ok();
    }));
    return row;
  }

  // Every row the ticket has in the four step-up tables.
  int64_t StepUpRows(const std::string& ticket) {
    return w_.Count(fmt::format("FROM stepup_tickets WHERE id = '{}'", ticket)) +
           w_.Count(fmt::format("FROM stepup_batch_items WHERE ticket = '{}'", ticket)) +
           w_.Count(fmt::format("FROM stepup_batch_open WHERE ticket = '{}'", ticket)) +
           w_.Count(fmt::format("FROM stepup_batch_done WHERE ticket = '{}'", ticket));
  }

  // What expr (e.g. "subject", "detail->>'kid'") reads on the org's last
  // audit line of verb; "<none>" without one.
  std::string AuditField(const OrgID& org, std::string_view verb, std::string_view expr) {
    return w_.Value(fmt::format(
        "SELECT {} FROM audit WHERE org_id = '{}' AND verb = '{}' ORDER BY id DESC LIMIT 1", expr,
        org.Text(), verb));
  }

  // The error's text, or "" for success.
  template <class R>
  static std::string Text(const R& r) {
    return r ? "" : r.error().text();
  }

  std::map<std::string, std::unique_ptr<auth::testing::SoftAuthenticator>> authn;  // by user

 private:
  PeopleFixture& w_;
  SsoPart& sso_;
  AccessPart& access_;
};

// The people fixture with the sign-in provider, the access part and the
// step-up part.
class StepUpFixture : public PeopleFixture {
 protected:
  using Sess = ::korvel::core::testing::Sess;

  void SetUp() override { SetUpWith(sso, access); }

  SsoPart sso{*this};
  AccessPart access{*this};
  StepUpPart stepup{*this, sso, access};
};

}  // namespace korvel::core::testing
