// Test support: a real Service over the envelope backend (swtpm), the
// signer-role store and PostgreSQL, with the signer's clock fixed and the
// database's clock fixable; Owners are software passkey authenticators.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "protocol/envelope.h"
#include "signer/custody/acting_org.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/instance_keys.h"
#include "signer/service.h"
#include "signer/trust/bind_owner.h"
#include "store/store.h"

namespace korvel::signer::testing {

using auth::testing::AuthDataOpts;
using auth::testing::SoftAuthenticator;

// The text before every Owner approval refusal's detail.
inline constexpr std::string_view kRefused = "signer: owner approval refused: ";

// A person with one passkey.
struct TestOwner {
  std::string user;
  std::unique_ptr<SoftAuthenticator> key = std::make_unique<SoftAuthenticator>();
};

// kWithOwner: with an org with an anchor key and its first Owner.
template <bool kWithOwner>
class TrustWorld : public EnvelopeFixture {
 protected:
  void SetUp() override {
    EnvelopeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The database clock, fixed for the signer role when korvel_clock.fixed
    // holds a row: now() in statement texts resolves to korvel_clock first.
    Sql(R"sql(CREATE SCHEMA IF NOT EXISTS korvel_clock;
CREATE TABLE IF NOT EXISTS korvel_clock.fixed (at timestamptz NOT NULL);
CREATE OR REPLACE FUNCTION korvel_clock.now() RETURNS timestamptz LANGUAGE sql STABLE AS
  $$ SELECT coalesce((SELECT at FROM korvel_clock.fixed LIMIT 1), pg_catalog.now()) $$;
GRANT USAGE ON SCHEMA korvel_clock TO korvel_signer;
GRANT SELECT ON korvel_clock.fixed TO korvel_signer;
DELETE FROM korvel_clock.fixed;)sql");
    std::string url = db().signer_url;
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "options=-c%20search_path%3Dkorvel_clock%2Cpg_catalog%2Cpublic";
    auto st = store::Store::Open(ctx, url);
    ASSERT_TRUE(st) << st.error().text();
    db_ = std::make_shared<store::Store>(std::move(*st));
    s.DB = db_;
    s.Backend = env;
    s.Sealer = env;
    s.Records = records;
    s.Cfg.RP = {.id = std::string(auth::testing::kTestRpId)};
    s.Cfg.Now = [this] { return now_; };
    Status started = s.Start(ctx);
    ASSERT_TRUE(started) << started.error().text();
    if constexpr (kWithOwner) {
      org = NewOrgWithAnchor();
      owner = NewOwner();
      BindFirst(org, owner);
    }
  }
  void TearDown() override {
    if (db_) db_->Close();
    EnvelopeFixture::TearDown();
  }

  // Fixes the database clock of the signer role at sql (a timestamptz
  // expression evaluated now).
  void FixDbClock(const std::string& sql) {
    Sql("DELETE FROM korvel_clock.fixed; INSERT INTO korvel_clock.fixed SELECT " + sql);
  }

  // A new org with an anchor key; the anchor's ref and public key.
  OrgID NewOrgWithAnchor() {
    OrgID org = ParsedOrg(NewOrg());
    auto k = env->Generate(WithOrg(ctx, org), "anchor", org);
    EXPECT_TRUE(k) << k.error().text();
    if (k) anchor_pub_ = k->second;
    return org;
  }

  TestOwner NewOwner() { return TestOwner{.user = NewUser()}; }

  Bytes BindBody(const OrgID& org, const TestOwner& o, std::string admin_kid = "") {
    return OwnerBody({.org = org.Text(),
                      .user = o.user,
                      .credential_id = o.key->credential_id(),
                      .public_key = o.key->CoseKey(),
                      .admin_kid = std::move(admin_kid)});
  }

  // An Owner approval of the hashes, signed by o's passkey.
  auth::OwnerApproval Approve(const OrgID& org, const TestOwner& o, std::vector<std::string> hashes,
                              const std::string& id = "apr_1",
                              std::optional<Time> not_after = std::nullopt,
                              const AuthDataOpts& ad = {}) {
    auth::OwnerApproval a{.id = id,
                          .org = org.Text(),
                          .kind = "anchor-use",
                          .hashes = std::move(hashes),
                          .not_after = not_after.value_or(now_ + std::chrono::hours(1))};
    a.assertion = ToBytes(o.key->Assert(auth::ApprovalChallenge(a), {}, ad));
    return a;
  }

  // Binds o as the org's first Owner.
  void BindFirst(const OrgID& org, const TestOwner& o) {
    auto r = BindOwner(s, ctx, {.org = org, .body = BindBody(org, o, "kadmin")});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->bound_by, "first-owner");
  }
  // Binds o by the approval of the Owner by.
  void BindBy(const OrgID& org, const TestOwner& o, const TestOwner& by, const std::string& id) {
    Bytes body = BindBody(org, o);
    auto r = BindOwner(
        s, ctx,
        {.org = org, .body = body, .owner = Approve(org, by, {protocol::BodyHash(body)}, id)});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->bound_by, "owner:" + by.user);
  }

  std::string AuditCount(const OrgID& org, const std::string& op) {
    return Value(fmt::format("SELECT count(*) FROM signer_audit WHERE org_id = '{}' AND op = '{}'",
                             org, op));
  }

  Time now_ = std::chrono::time_point_cast<std::chrono::seconds>(korvel::Now());
  Bytes anchor_pub_;
  std::shared_ptr<store::Store> db_;
  Service s;
  OrgID org = ParsedOrg("org_unset");  // with the Owner, from SetUp
  TestOwner owner;
};

using TrustFixture = TrustWorld<false>;
using OrgWithOwnerFixture = TrustWorld<true>;

}  // namespace korvel::signer::testing
