// Test support for the tech mint: the home fixture's parts (a started
// Service on the real envelope backend, swtpm and PostgreSQL, the instance
// controller key, a fixed signer clock) and the mint part: an org ready for tech mints (a tech
// prefix, an active CA), techs who sign in by passkey alone, and their
// signed requests. Test thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/ip.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "signer/home/home_testing.h"
#include "signer/mint/issue_tech_cert.h"
#include "signer/mint/request_testing.h"

namespace korvel::signer::testing {

inline constexpr std::string_view kMintRefused = "signer: tech mint refused: ";

inline std::string MintRefused(std::string_view text) {
  return std::string(kMintRefused) + std::string(text);
}

// A tech of the org: a user with a sign-in passkey, no SSO identity, and a
// device key.
struct TechPerson {
  std::string user;
  std::unique_ptr<auth::testing::SoftAuthenticator> passkey =
      std::make_unique<auth::testing::SoftAuthenticator>();
  TestKey key;
};

// The mint part: an org ready for tech mints and its tech, and the
// requests and rows of the mint, over the database, issuance, tech and
// home parts.
class MintRows {
 public:
  MintRows(store::db::qtest::DatabasePart& db, IssueRows& issue, TechRows& tech, HomeRows& home)
      : mint_db_(db), mint_issue_(issue), mint_tech_(tech), mint_home_(home) {}

  // After the home part's SetUp.
  void SetUpMint() {
    org = mint_home_.aud.Text();
    Ready(org);
    tech = NewTech(org);
  }

  // A tech prefix (the org's /48 with 7 in its fourth group, a /64) and an
  // active CA valid for 30 days.
  void Ready(const std::string& o, Time ca_until = {}) {
    mint_db_.Sql(
        fmt::format("INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{}', '{}', 'tech')", o,
                    TechPrefix(o)));
    mint_tech_.SeedCAUntil(
        ParsedOrg(o), ca_until == Time{} ? mint_issue_.clock + std::chrono::days(30) : ca_until);
  }
  // An address of the org's /48: the fourth group and the last byte.
  std::string Addr(const std::string& o, int group, int host) {
    auto p = IPPrefix::Parse(
        mint_db_.Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", o)));
    EXPECT_TRUE(p);
    auto b = p ? p->Addr().As16() : std::array<uint8_t, 16>{};
    b[6] = uint8_t(group >> 8);
    b[7] = uint8_t(group);
    b[15] = uint8_t(host);
    return IPAddr::V6(b).String();
  }
  std::string TechPrefix(const std::string& o) { return Addr(o, 7, 0) + "/64"; }

  // user: an existing user id; empty: a new person whose home org is o.
  TechPerson NewTech(const std::string& o, std::string_view role = "tech",
                     std::string_view device = "approved", std::string user = "") {
    TechPerson t{.user = user.empty() ? mint_db_.NewUser(o) : std::move(user)};
    mint_db_.Sql(fmt::format(
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{}', {}, "
        "{}, 0)",
        t.user, SqlBytes(t.passkey->credential_id()), SqlBytes(t.passkey->CoseKey())));
    mint_home_.AddKey(t.key);
    if (!role.empty())
      mint_db_.Sql(
          fmt::format("INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{}', '{}', '{}')",
                      o, t.user, role));
    if (!device.empty()) mint_home_.Tech(ParsedOrg(o), t.key.kid, t.user, device);
    return t;
  }

  // A request body for the org at the signer's time, one hour long.
  protocol::TechMintReq Body(std::string_view o) {
    return TechBody(ParsedOrg(o), mint_issue_.clock);
  }
  // The tech's signed request.
  Bytes Seal(const TechPerson& t, protocol::TechMintReq b,
             const auth::testing::AuthDataOpts& ad = {}, std::string_view purpose = "dev-req",
             bool with_pub = false) {
    auto env = SealTechRequest(*t.key.signer, *t.passkey, std::move(b), ad, purpose, with_pub);
    EXPECT_TRUE(env) << env.error().text();
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
  static Bytes SealText(const protocol::Signer& by, std::string_view body,
                        std::string_view purpose = "dev-req", bool with_pub = false) {
    auto env = protocol::Seal(by, purpose, body, with_pub);
    EXPECT_TRUE(env) << env.error().text();
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
  // The mint's request for a signed request, at tech address n.
  IssueTechCertReq Req(const std::string& o, Bytes request, int n = 16) {
    return {.org = ParsedOrg(o),
            .request = std::move(request),
            .mint = fmt::format("tmt_{}", mint_db_.Serial()),
            .v6_addr = Addr(o, 7, n)};
  }
  IssueTechCertReq Req(const TechPerson& t, const protocol::TechMintReq& b) {
    return Req(b.org, Seal(t, b));
  }

  Result<IssueTechCertResp> Mint(const IssueTechCertReq& r) {
    return IssueTechCert(mint_issue_.svc, mint_db_.ctx, r);
  }

  // The refused rows of the mint whose error is the text.
  std::string RefusedRows(const IssueTechCertReq& r, std::string_view text) {
    return mint_db_.Value(fmt::format(
        "SELECT count(*) FROM signer_audit WHERE op = 'IssueTechCert.refused' AND subject = '{}' "
        "AND key_ref = '' AND detail->>'error' = {}",
        r.mint, SqlText(text)));
  }
  std::string AllRefusedRows(const IssueTechCertReq& r) {
    return mint_db_.Value(fmt::format(
        "SELECT count(*) FROM signer_audit WHERE op = 'IssueTechCert.refused' AND subject = '{}'",
        r.mint));
  }
  // Puts the certificate on the blocklist, as control supersedes it.
  void Blocklist(const std::string& o, const std::string& fp) {
    mint_db_.Sql(
        fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) SELECT org_id, fp, "
                    "'superseded', not_after FROM issued_certs WHERE org_id = '{}' AND fp = '{}'",
                    o, fp));
  }
  std::string CAId(const std::string& o) {
    return mint_db_.Value(
        fmt::format("SELECT id FROM cas WHERE org_id = '{}' AND state = 'active'", o));
  }
  // A tech certificate row of the person that is not live (its not-after
  // has passed), with the not-before given.
  void PastCert(const std::string& o, const std::string& user, Time not_before,
                std::string_view host_hex = "") {
    mint_db_.Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem, tech_user, tech_kid) VALUES ('{}', "
        "'{}', '{}', 'tech', '\\x{}', '{{}}', {}, {}, 'tech-mint', 'live', 'pem', '{}', 'k')",
        HexEncode(RandomBytes(32)), o, CAId(o),
        host_hex.empty() ? HexEncode(RandomBytes(32)) : std::string(host_hex), SqlTime(not_before),
        SqlTime(mint_issue_.clock - std::chrono::seconds(1)), user));
  }
  // An over-limit approval row for the tech's device, decided by an Admin
  // of the org with an approved admin device; its id.
  std::string Approval(const std::string& o, const TechPerson& t, int64_t lifetime_s = 36000) {
    TechPerson admin = NewTech(o, "admin", "");
    mint_home_.Admin(ParsedOrg(o), admin.key.kid, admin.user, "approved");
    std::string id = fmt::format("apr_m{}", mint_db_.Serial());
    Bytes decision = SealText(
        *admin.key.signer,
        fmt::format(
            R"({{"op":"admin","org":"{}","verb":"tech approve","args":{{"approval":"{}"}}}})", o,
            id));
    mint_db_.Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, decided_by, "
        "decision, expires_at) VALUES ('{}', '{}', 'tech-mint-overlimit', '{}', 'user:{}', "
        "'approved', 'user:{}', {}, {})",
        id, o,
        fmt::format(R"({{"kid":"{}","user":"{}","lifetime_s":{}}})", t.key.kid, t.user, lifetime_s),
        t.user, admin.user, SqlBytes(decision),
        SqlTime(mint_issue_.clock + std::chrono::hours(1))));
    return id;
  }

  std::string org;
  TechPerson tech;

 private:
  store::db::qtest::DatabasePart& mint_db_;
  IssueRows& mint_issue_;
  TechRows& mint_tech_;
  HomeRows& mint_home_;
};

// The envelope fixture with the issuance, tech, home and mint parts.
class MintFixture : public EnvelopeFixture,
                    public IssueRows,
                    public TechRows,
                    public HomeRows,
                    public MintRows {
 protected:
  MintFixture()
      : IssueRows(*this, *this),
        TechRows(*this, *this, *this),
        HomeRows(*this, *this),
        MintRows(*this, *this, *this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpIssue(); }, [this] { SetUpTech(); }, [this] { SetUpHome(); },
              [this] { SetUpMint(); });
  }
  // The mint's own, over the home part's of the same names.
  using MintRows::Approval;
  using MintRows::Body;
};

}  // namespace korvel::signer::testing
