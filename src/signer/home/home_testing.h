// Test support for the home answers: a started Service on the real envelope
// backend (swtpm, PostgreSQL) with the instance controller key, a fixed
// signer clock, and the home's rows seeded as the superuser: people with a
// home passkey (a software authenticator) and a linked sign-in identity,
// device keys that can sign, admin and tech devices. Test thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "protocol/home_approval.h"
#include "protocol/home_proof.h"
#include "protocol/home_statement.h"
#include "protocol/testing/signers.h"
#include "signer/instance_keys.h"
#include "signer/tech/tech_testing.h"

namespace korvel::signer::testing {

inline constexpr std::string_view kHomeRefused = "signer: home approval refused: ";
inline constexpr std::string_view kIdp = "https://idp.home.test";

// A device key that signs.
struct TestKey {
  std::shared_ptr<protocol::Ed25519Signer> signer = protocol::testing::RandomEd25519();
  std::string kid = signer->Public().Kid();
};

// A person of the home: a user with a home passkey, a linked sign-in
// identity (kIdp, their user id) and one device key.
struct TestPerson {
  std::string user;
  std::unique_ptr<auth::testing::SoftAuthenticator> passkey =
      std::make_unique<auth::testing::SoftAuthenticator>();
  TestKey key;
  protocol::HomeIdentity idp() const { return {.iss = std::string(kIdp), .sub = user}; }
};

// The home part: the service's instance keys and relying party, a home
// org and a visited one, and seeders of the home's rows, over the database
// and issuance parts.
class HomeRows {
 public:
  HomeRows(store::db::qtest::DatabasePart& db, IssueRows& issue)
      : home_db_(db), home_issue_(issue) {}

  // After the tech part's SetUp.
  void SetUpHome() {
    home_issue_.svc.Cfg.RP = {.id = std::string(auth::testing::kTestRpId)};
    // Each test has a fresh key-encryption key: the instance keys of an
    // earlier test can't be opened under it.
    home_db_.Sql(
        "DELETE FROM signer_audit WHERE key_ref IN (SELECT ref FROM signer_keys WHERE org_id IS "
        "NULL); DELETE FROM signer_keys WHERE org_id IS NULL");
    auto keys = InitInstanceKeys(home_issue_.svc, home_db_.ctx);
    ASSERT_TRUE(keys) << keys.error().text();
    controller = {.Alg = "ed25519", .Raw = keys->at("controller").pub};
    home = home_issue_.SeedOrg();
    aud = home_issue_.SeedOrg();
  }

  // Registers the key (kind: SQL NULL when empty).
  void AddKey(const TestKey& k, std::string_view kind = "") {
    home_db_.Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'ed25519', {}, {})", k.kid,
        SqlBytes(k.signer->Public().Raw), kind.empty() ? "NULL" : SqlText(kind)));
  }

  TestPerson NewPerson(const OrgID& org) {
    TestPerson p{.user = home_db_.NewUser(org)};
    home_db_.Sql(fmt::format(
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{0}', {1}, "
        "{2}, 0);"
        "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', '{3}', '{0}')",
        p.user, SqlBytes(p.passkey->credential_id()), SqlBytes(p.passkey->CoseKey()), kIdp));
    AddKey(p.key);
    return p;
  }

  // An admin device of the person at org; extra: SQL assignments after.
  void Admin(const OrgID& org, const std::string& kid, const std::string& user,
             std::string_view status, std::string_view approved_by = "",
             std::string_view extra = "") {
    home_db_.Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, approved_by) VALUES ('{}', '{}', "
        "'{}', '{}', {})",
        org, kid, user, status, approved_by.empty() ? "NULL" : SqlText(approved_by)));
    if (!extra.empty())
      home_db_.Sql(fmt::format("UPDATE admin_devices SET {} WHERE org_id = '{}' AND kid = '{}'",
                               extra, org, kid));
  }
  void Tech(const OrgID& org, const std::string& kid, const std::string& user,
            std::string_view status, std::string_view approved_by = "") {
    home_db_.Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, approved_by) VALUES ('{}', '{}', "
        "'{}', '{}', {})",
        org, kid, user, status, approved_by.empty() ? "NULL" : SqlText(approved_by)));
  }
  void Issued(const std::string& kid, const std::string& user, std::string_view kind,
              const std::string& to) {
    home_db_.Sql(fmt::format(
        "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES ('{}', '{}', "
        "'{}', '{}', '{}')",
        home, kid, user, to, kind));
  }

  // The key's home proof for (home, to) dated at the clock plus skew.
  Bytes Proof(const TestKey& k, const std::string& to, std::string passkey = "",
              std::chrono::milliseconds skew = {}) {
    auto env = protocol::SealHomeProof(*k.signer, {.home = home.Text(),
                                                   .aud = to,
                                                   .kid = k.kid,
                                                   .ts = UnixMilli(home_issue_.clock + skew),
                                                   .nonce = B64UrlEncode(RandomBytes(16)),
                                                   .passkey = std::move(passkey)});
    EXPECT_TRUE(env) << env.error().text();
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
  // A tap of the person's home passkey over the proof.
  std::string Tap(const TestPerson& p, const Bytes& proof) {
    auto hash = protocol::HomeProofHash(AsText(proof));
    EXPECT_TRUE(hash) << hash.error().text();
    return p.passkey->Assert(*B64UrlDecode(hash ? *hash : ""));
  }

  // The verified body of an answer sealed by the controller key.
  std::string Body(const Bytes& envelope, std::string_view purpose) {
    auto env = protocol::ParseEnvelope(envelope, protocol::kDocLimit);
    EXPECT_TRUE(env) << env.error().text();
    if (!env) return "";
    auto body = env->VerifyAs(purpose, controller);
    EXPECT_TRUE(body) << body.error().text();
    return body ? std::string(AsText(*body)) : "";
  }
  protocol::HomeApproval Approval(const Bytes& envelope) {
    auto a = protocol::ParseHomeApproval(Body(envelope, "home-approval"));
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : protocol::HomeApproval{};
  }

  std::string AuditCount(const OrgID& org, std::string_view op) {
    return home_db_.Value(fmt::format(
        "SELECT count(*) FROM signer_audit WHERE org_id = '{}' AND op = '{}'", org, op));
  }
  std::string Refused(std::string_view detail) {
    return std::string(kHomeRefused) + std::string(detail);
  }

  protocol::PublicKey controller;
  OrgID home = ParsedOrg("org_unset");  // the home org, from SetUpHome
  OrgID aud = ParsedOrg("org_unset");   // an asking org, from SetUpHome

 private:
  store::db::qtest::DatabasePart& home_db_;
  IssueRows& home_issue_;
};

// The envelope fixture with the issuance, tech and home parts.
class HomeFixture : public EnvelopeFixture, public IssueRows, public TechRows, public HomeRows {
 protected:
  HomeFixture() : IssueRows(*this, *this), TechRows(*this, *this, *this), HomeRows(*this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpIssue(); }, [this] { SetUpTech(); }, [this] { SetUpHome(); });
  }
};

}  // namespace korvel::signer::testing
