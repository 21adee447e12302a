// Test-only: orgs whose CAs and trust documents are seeded as rows (trust
// documents sealed by a local anchor key), and the same with the real
// signer and an Owner bound at the signer whose passkey approves through
// the Owner approve path. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/access/owner_approval.h"
#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/org/trust.h"
#include "core/registry/approval.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"
#include "signer/rpc/client.h"
#include "signer/trust/bind_owner_records.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core::testing {

// kWithSigner: with the real signer for the suite, an org made by
// CreateOrg and its Owner, bound at the signer, whose passkey approves
// through ApproveOwner; the signer's clock is the wall clock.
template <bool kWithSigner>
class CaWorld : public OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core.Now = [this] { return now; };
    if constexpr (kWithSigner) {
      live_signer.SetUp();
      if (HasFatalFailure()) return;
      core.Now = korvel::Clock();
      rp = live_signer.h->config.rp.id;
      core.Access.RP = {.id = rp, .origins = {"https://" + rp}};
    }
  }

  static protocol::Ed25519PrivateKey Seed(uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return protocol::Ed25519KeyFromSeed(seed);
  }
  static protocol::TrustKey KeyOf(const protocol::Signer& s) {
    protocol::PublicKey pub = s.Public();
    return protocol::TrustKeyOf(pub.Alg, pub.Raw, Time{});
  }

  // A document of org at epoch under anchor a (prev: the envelope it follows).
  protocol::TrustDoc Doc(const OrgID& org, int64_t epoch, const std::string& prev,
                         const std::vector<protocol::TrustCA>& cas,
                         const protocol::Signer& a) const {
    return protocol::TrustDoc{
        .pv = 1,
        .org = org.Text(),
        .epoch = epoch,
        .prev = prev.empty() ? std::nullopt : std::optional(protocol::EnvelopeHash(prev)),
        .anchor = KeyOf(a),
        .controller = {.id = "ctl_test1", .urls = {"https://control.example"}},
        .cas = cas,
        .not_before =
            FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(60)),
    };
  }
  static std::string Sealed(const protocol::Signer& s, const protocol::TrustDoc& d) {
    auto env = protocol::Seal(s, "trust", json::Marshal(d), false);
    EXPECT_TRUE(env) << Err(env);
    return env ? env->Marshal() : "";
  }
  // Stores env as the org's current document of epoch.
  void SetCurrent(const OrgID& org, int64_t epoch, const std::string& env) {
    InOrg(org, [&](store::Tx& tx) {
      ASSERT_TRUE(store::db::InsertTrustDoc(ctx, tx,
                                            {.org_id = org,
                                             .epoch = epoch,
                                             .envelope = ToBytes(env),
                                             .controller_id = "ctl_test1",
                                             .state = "current"}));
    });
  }
  std::string Sha(const std::string& ca_id) {
    return Value(fmt::format("SELECT ca_sha FROM cas WHERE id = '{}'", ca_id));
  }
  std::string State(const std::string& ca_id) {
    return Value(fmt::format("SELECT state FROM cas WHERE id = '{}'", ca_id));
  }
  // A certificate of org from the CA in a state, expiring at now() + until
  // (an SQL interval).
  std::string Cert(const OrgID& org, const std::string& ca_id, std::string_view state,
                   std::string_view until) {
    std::string fp = HexEncode(RandomBytes(32));
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', 'endpoint', "
        "'\\x01', '{{}}', now() - interval '1 day', now() + interval '{}', 'renewal', '{}', 'pem')",
        fp, org.Text(), ca_id, until, state));
    return fp;
  }
  std::string CurrentEpoch(const OrgID& org) {
    return Value(fmt::format(
        "SELECT epoch FROM trust_docs WHERE org_id = '{}' AND state = 'current'", org.Text()));
  }
  // Files an Owner approval of body for org with the detail (JSON text);
  // approved marks it approved with a stand-in for the Owner's assertion.
  std::string File(const OrgID& org, const std::string& purpose, std::string detail,
                   const Bytes& body, bool approved) {
    auto filed = requestOwnerApproval(core, ctx, org, "user:owner", purpose, std::move(detail),
                                      nullptr, {body});
    EXPECT_TRUE(filed) << Err(filed);
    if (!filed) return "";
    if (approved)
      Sql(
          fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), decision = "
                      "convert_to('assertion', 'UTF8') WHERE id = '{}'",
                      filed->approval.id));
    return filed->approval.id;
  }
  std::string ApprovalState(const std::string& id) {
    return Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id));
  }
  int64_t TrustRows(const OrgID& org) {
    return Count(fmt::format("FROM trust_docs WHERE org_id = '{}'", org.Text()));
  }
  // The request kept in an approval's detail, and the document it carries.
  pendingTrust Pending(const std::string& approval_id) {
    pendingTrust p;
    Status st = json::Unmarshal(
        Value(fmt::format("SELECT subject->'detail' FROM approvals WHERE id = '{}'", approval_id)),
        &p);
    EXPECT_TRUE(st) << Err(st);
    return p;
  }
  protocol::TrustDoc Body(const std::string& approval_id) {
    protocol::TrustDoc doc;
    Status st = json::Unmarshal(AsText(Pending(approval_id).body), &doc);
    EXPECT_TRUE(st) << Err(st);
    return doc;
  }
  Bytes CurrentEnvelope(const OrgID& org) {
    Bytes env;
    InOrg(org, [&](store::Tx& tx) {
      auto cur = currentTrust(ctx, tx);
      ASSERT_TRUE(cur) << Err(cur);
      env = cur->envelope;
    });
    return env;
  }
  // A self-signed partner CA over the networks, valid for a year.
  std::string PartnerPEM(std::vector<IPPrefix> nets, std::string* sha = nullptr) {
    Time nb = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(60);
    dadaze::cert::Certificate ca =
        dadaze::cert::testing::SelfSigned({.name = "partner",
                                           .networks = std::move(nets),
                                           .is_ca = true,
                                           .not_before = nb,
                                           .not_after = nb + std::chrono::hours(24 * 365)},
                                          dadaze::cert::testing::SoftKey::Ed25519(7));
    if (sha) *sha = ca.Fingerprint();
    return ca.MarshalPEM();
  }
  // The org's current document as stored.
  protocol::TrustDoc Current(const OrgID& org) {
    protocol::TrustDoc doc;
    InOrg(org, [&](store::Tx& tx) {
      auto cur = currentTrust(ctx, tx);
      ASSERT_TRUE(cur) << Err(cur);
      doc = cur->doc;
    });
    return doc;
  }

  Time now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

  // With the signer: a new org with the Owner bound.
  std::string NewOrgWithOwner(std::optional<IPPrefix> v4 = std::nullopt) {
    auto made = CreateOrg(
        core, ctx,
        {.handle = fmt::format("ca{}", Serial()), .v4_prefix = v4, .Actor = "operator:local"});
    EXPECT_TRUE(made) << Err(made);
    if (!made) return "";
    signer::BindOwnerResp bound;
    Status st = core.Signer->Call(
        ctx, "BindOwner",
        signer::BindOwnerReq{.org = ParsedOrg(made->id),
                             .body = signer::OwnerBody({.org = made->id,
                                                        .user = NewUser(made->id),
                                                        .credential_id = owner.credential_id(),
                                                        .public_key = owner.CoseKey(),
                                                        .admin_kid = "kadmin"})},
        &bound);
    EXPECT_TRUE(st) << Err(st);
    return made->id;
  }
  // The Owner's passkey approves the filed approval (its challenge in
  // unpadded base64url).
  void Approve(const OrgID& org, const std::string& id, const std::string& challenge) {
    std::string assertion = owner.Assert(B64UrlDecode(challenge).value_or(Bytes{}),
                                         {.origin = "https://" + rp}, {.rp_id = rp});
    Status st = ApproveOwner(core, ctx, org, id, "user:owner", assertion);
    ASSERT_TRUE(st) << Err(st);
  }
  std::string ActiveCA(const OrgID& org) {
    return Value(
        fmt::format("SELECT id FROM cas WHERE org_id = '{}' AND state = 'active'", org.Text()));
  }

  SignerPart live_signer{*this, core, SignerPart::Installation::kSuite};
  auth::testing::SoftAuthenticator owner;
  std::string rp;
};

using CaFixture = CaWorld<false>;
using CaSignerFixture = CaWorld<true>;

}  // namespace korvel::core::testing
