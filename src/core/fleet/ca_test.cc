// CA rotation and trust document epochs: what the database alone decides
// (flip, retire, import and the finish refusals), the signer's answers
// that matter through a stand-in signer, then the whole road through the
// real signer with an Owner's passkey, unregistered and registered.
#include "core/fleet/ca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/fleet/orgv4.h"
#include "core/fleet/test_fleet_ca_fixture.h"
#include "core/org/orgs.h"
#include "core/registry/approval.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/registry/testing/registry_server.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/envelope.h"
#include "registry/state.h"
#include "registry/statement.h"
#include "signer/issue/records.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/rpc/test_ops.h"
#include "signer/trust/trust_doc_records.h"
#include "store/db/ca_rotation.h"

namespace korvel::core {
namespace {

using protocol::TrustCA;

class CaTest : public testing::CaFixture {
 protected:
  int64_t AuditOf(std::string_view org, std::string_view verb) {
    return Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = '{}'", org, verb));
  }

  protocol::Ed25519Signer anchor{Seed(0x11)};
  protocol::Ed25519Signer other{Seed(0x22)};
};

// Each refusal of the flip leaves every CA, the generation and the audit
// chain as they were; the range check of takeStagedV4 ends the flip too.
TEST_F(CaTest, FlipRefusalsChangeNothing) {
  struct Case {
    std::string_view name;
    std::string_view org_v4;
    std::string_view staged;  // the staged CA's networks; "-" for none
    bool anchored;
    int devices;
    std::string_view want;
  } cases[] = {
      {"no staged CA", "10.9.0.0/24", "-", false, 0, "no staged CA to flip to"},
      {"staged, not anchored", "10.9.0.0/24", "", false, 0,
       "the staged CA isn't anchored yet: finish the Owner-approved trust doc first"},
      {"another range than the org's", "10.9.0.0/24", "10.77.0.0/24", true, 0,
       "the staged CA carries 10.77.0.0/24 but the org keeps 10.9.0.0/24"},
      {"devices that don't fit", "", "10.77.0.0/30", true, 2,
       "the org's 2 devices don't fit 10.77.0.0/30 (1 addresses): nothing flipped"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrgID org = SeedOrg(tc.org_v4);
    std::string active = SeedCA(org, "active", "");
    std::vector<TrustCA> cas{{.ca_sha = Sha(active), .state = "active"}};
    std::string staged;
    if (tc.staged != "-") {
      staged = SeedCA(org, "staged", tc.staged);
      if (tc.anchored) cas.push_back({.ca_sha = Sha(staged), .state = "staged"});
    }
    for (int i = 0; i < tc.devices; ++i) SeedDevice(org, fmt::format("d{}", i));
    SetCurrent(org, 0, Sealed(anchor, Doc(org, 0, "", cas, anchor)));
    int64_t gen = Gen(org), lines = AuditLines(org);

    Status st = FlipCA(core, ctx, org, "user:admin");
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrRefused));
    EXPECT_EQ(st.error().text(), "refused by policy: " + std::string(tc.want));
    EXPECT_EQ(State(active), "active");
    if (!staged.empty()) {
      EXPECT_EQ(State(staged), "staged");
    }
    EXPECT_EQ(
        Value(fmt::format("SELECT coalesce(v4_prefix::text, '') FROM orgs WHERE id = '{}'", org)),
        tc.org_v4);
    EXPECT_EQ(Gen(org), gen);
    EXPECT_EQ(AuditLines(org), lines);
  }
}

// The active CA goes to retiring before the staged one becomes active (the
// database holds one active CA per org); with no active CA only the staged
// one changes. One bump and one audit line either way.
TEST_F(CaTest, FlipRetiresTheActiveCAThenActivatesTheStagedOne) {
  for (bool with_active : {true, false}) {
    SCOPED_TRACE(with_active ? "with an active CA" : "no active CA");
    OrgID org = SeedOrg("10.9.0.0/24");
    std::string retired = SeedCA(org, "retired", "");
    std::string active = with_active ? SeedCA(org, "active", "") : "";
    std::string staged = SeedCA(org, "staged", "");
    std::vector<TrustCA> cas{{.ca_sha = Sha(staged), .state = "staged"}};
    if (with_active) cas.insert(cas.begin(), {.ca_sha = Sha(active), .state = "active"});
    SetCurrent(org, 0, Sealed(anchor, Doc(org, 0, "", cas, anchor)));
    int64_t gen = Gen(org), lines = AuditLines(org);

    Status st = FlipCA(core, ctx, org, "user:admin");
    ASSERT_TRUE(st) << testing::Err(st);
    EXPECT_EQ(State(staged), "active");
    if (with_active) {
      EXPECT_EQ(State(active), "retiring");
    }
    EXPECT_EQ(State(retired), "retired");
    EXPECT_GT(Gen(org), gen);
    EXPECT_EQ(AuditLines(org), lines + 1);
    EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || actor || ' ' || detail::text"),
              "ca.flip " + org.Text() + " user:admin {}");
  }
}

// One unexpired staged or live certificate of any retiring CA refuses the
// whole retirement (a CA retired earlier in the same pass stays retiring);
// expired, superseded and revoked ones don't count. The retirement commits
// before the epoch is filed, so a request step that fails (no signer here)
// leaves the CAs retired.
TEST_F(CaTest, RetireWaitsForEveryLiveCertificate) {
  OrgID bare = SeedOrg();
  SeedCA(bare, "active", "");
  auto none = RetireCA(core, ctx, bare, "user:owner");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "refused by policy: no retiring CA");

  OrgID org = SeedOrg();
  SetCurrent(org, 0, Sealed(anchor, Doc(org, 0, "", {}, anchor)));
  std::string first = SeedCA(org, "retiring", "");
  std::string second = SeedCA(org, "retiring", "");
  std::string active = SeedCA(org, "active", "");
  Cert(org, second, "live", "-1 second");
  Cert(org, second, "superseded", "1 hour");
  Cert(org, second, "revoked", "1 hour");
  Cert(org, active, "live", "1 hour");
  std::string staged = Cert(org, second, "staged", "1 hour");
  std::string live = Cert(org, second, "live", "1 hour");
  int64_t gen = Gen(org), lines = AuditLines(org);

  auto refused = RetireCA(core, ctx, org, "user:owner");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrRefused));
  EXPECT_EQ(refused.error().text(),
            fmt::format("refused by policy: 2 live certs from CA {} remain: wait for every device "
                        "to renew",
                        Sha(second).substr(0, 12)));
  EXPECT_EQ(State(first), "retiring") << "the whole transaction is abandoned";
  EXPECT_EQ(State(second), "retiring");
  EXPECT_EQ(Gen(org), gen);
  EXPECT_EQ(AuditLines(org), lines);

  Sql(
      fmt::format("UPDATE issued_certs SET not_after = now() - interval '1 second' WHERE fp IN "
                  "('{}', '{}')",
                  staged, live));
  auto retired = RetireCA(core, ctx, org, "user:owner");
  ASSERT_FALSE(retired) << "no signer to file the epoch with";
  EXPECT_EQ(retired.error().text(), NotBuilt("the signer client").text());
  EXPECT_EQ(State(first), "retired");
  EXPECT_EQ(State(second), "retired");
  EXPECT_EQ(State(active), "active");
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(AuditOf(org, "ca.retire"), 1);
}

// A document signed elsewhere is taken only if it chains from the current
// one under the pinned anchor; every refusal names the evaluation's reason
// and stores nothing. The pinned anchor is the current document's
// anchor_next when it names one.
TEST_F(CaTest, ImportTakesOnlyADocumentThatChains) {
  OrgID org = SeedOrg();
  std::string active = SeedCA(org, "active", "");
  std::vector<TrustCA> cas{{.ca_sha = Sha(active), .state = "active"}};
  std::string cur = Sealed(anchor, Doc(org, 3, "", cas, anchor));
  SetCurrent(org, 3, cur);

  struct Case {
    std::string_view name;
    std::function<void(protocol::TrustDoc&)> edit;
    bool by_other;
    std::string_view reason;
  } cases[] = {
      {"prev of another envelope", [](protocol::TrustDoc& d) { d.prev = "x"; }, false,
       "trust: prev doesn't match the stored doc"},
      {"epoch not higher", [](protocol::TrustDoc& d) { d.epoch = 3; }, false,
       "trust: epoch not greater than the stored one"},
      {"signed by another key", nullptr, true, "trust: not signed by the pinned anchor"},
      {"for another org", [](protocol::TrustDoc& d) { d.org = "org_other"; }, false,
       "trust: doc is for another org"},
      {"not_before ahead",
       [this](protocol::TrustDoc& d) {
         d.not_before =
             FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(1));
       },
       false, "trust: not_before hasn't passed"},
  };
  int64_t gen = Gen(org);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    protocol::TrustDoc d = Doc(org, 4, cur, cas, anchor);
    if (tc.edit) tc.edit(d);
    Status st = InsertForeignTrustDoc(
        core, ctx, org, ToBytes(Sealed(tc.by_other ? other : anchor, d)), "user:owner");
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrRefused));
    EXPECT_EQ(st.error().text(),
              "refused by policy: the trust doc doesn't chain from the current one: " +
                  std::string(tc.reason));
    EXPECT_EQ(TrustRows(org), 1);
    EXPECT_EQ(CurrentEpoch(org), "3");
  }
  EXPECT_EQ(Gen(org), gen);

  // A jump of epochs chains as long as it is higher; the document names
  // another controller and the next anchor.
  protocol::TrustDoc good = Doc(org, 6, cur, cas, anchor);
  good.controller.id = "ctl_other";
  good.anchor_next = KeyOf(other);
  std::string six = Sealed(anchor, good);
  Status st = InsertForeignTrustDoc(core, ctx, org, ToBytes(six), "user:owner");
  ASSERT_TRUE(st) << testing::Err(st);
  EXPECT_EQ(CurrentEpoch(org), "6");
  EXPECT_EQ(Value(fmt::format(
                "SELECT state || ' ' || controller_id FROM trust_docs WHERE org_id = '{}' AND "
                "epoch = 6",
                org)),
            "current ctl_other");
  EXPECT_EQ(
      Value(fmt::format("SELECT state FROM trust_docs WHERE org_id = '{}' AND epoch = 3", org)),
      "superseded");
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || actor || ' ' || detail::text"),
            "trust.import 6 user:owner {\"controller\": \"ctl_other\"}");

  // Epoch 6 names the next anchor: a document under the old one no longer
  // chains, one under the next anchor does.
  protocol::TrustDoc old_key = Doc(org, 7, six, cas, anchor);
  st = InsertForeignTrustDoc(core, ctx, org, ToBytes(Sealed(anchor, old_key)), "user:owner");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: the trust doc doesn't chain from the current one: trust: not "
            "signed by the pinned anchor");
  protocol::TrustDoc new_key = Doc(org, 7, six, cas, other);
  st = InsertForeignTrustDoc(core, ctx, org, ToBytes(Sealed(other, new_key)), "user:owner");
  ASSERT_TRUE(st) << testing::Err(st);
  EXPECT_EQ(CurrentEpoch(org), "7");
}

// Only an approved trust document request is finished: a pending approval
// gets the pending error, an approval of another request (or one without a
// body) is refused, all before the signer is asked (there is none here).
TEST_F(CaTest, FinishTakesOnlyAnApprovedTrustRequest) {
  OrgID org = SeedOrg();
  SeedCA(org, "active", "");
  SetCurrent(org, 0, Sealed(anchor, Doc(org, 0, "", {}, anchor)));
  pendingTrust trust{
      .body = ToBytes("{}"), .epoch = 1, .purpose = "handoff", .controller = "ctl_other"};
  pendingTrust empty{.epoch = 1, .purpose = "handoff", .controller = "ctl_other"};
  struct Case {
    std::string_view name;
    std::string purpose;
    std::string detail;
    bool approved;
    std::string_view want;  // {} is the approval id
  } cases[] = {
      {"a registry request", "registry:ca",
       json::Marshal(pendingStatements{.envelopes = {ToBytes("x")}, .purpose = "registry:ca"}),
       true, "refused by policy: approval {} isn't a trust doc request"},
      {"no body", "trust:handoff", json::Marshal(empty), true,
       "refused by policy: approval {} isn't a trust doc request"},
      {"no detail", "trust:handoff", "", true,
       "refused by policy: approval {} isn't a trust doc request"},
      {"not approved yet", "trust:handoff", json::Marshal(trust), false,
       "pending approval: approval {} has no Owner assertion yet"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id = File(org, tc.purpose, tc.detail, ToBytes("body"), tc.approved);
    ASSERT_FALSE(id.empty());
    auto done = FinishTrustDoc(core, ctx, org, id, "user:owner");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), fmt::format(fmt::runtime(tc.want), id));
    EXPECT_EQ(ApprovalState(id), tc.approved ? "approved" : "pending");
    EXPECT_EQ(TrustRows(org), 1);
  }
}

// A finish stopped after the signer sealed the document is repeated with
// the envelope kept in the approval, without the signer (there is none
// here), as long as no other epoch was stored meanwhile. A kept envelope of
// another body isn't used.
TEST_F(CaTest, FinishRepeatsWithTheKeptEnvelopeWhileItStillFollows) {
  OrgID org = SeedOrg();
  std::string active = SeedCA(org, "active", "");
  std::vector<TrustCA> cas{{.ca_sha = Sha(active), .state = "active"}};
  std::string env0 = Sealed(anchor, Doc(org, 0, "", cas, anchor));
  SetCurrent(org, 0, env0);
  protocol::TrustDoc one = Doc(org, 1, env0, cas, anchor);
  one.controller.id = "ctl_other";
  pendingTrust trust{.body = ToBytes(json::Marshal(one)),
                     .epoch = 1,
                     .purpose = "handoff",
                     .controller = "ctl_other"};
  const std::string id = File(org, "trust:handoff", json::Marshal(trust), trust.body, true);
  ASSERT_FALSE(id.empty());
  auto keep = [&](const std::string& env) {
    InOrg(org, [&](store::Tx& tx) {
      ASSERT_TRUE(store::db::KeepSealedTrustDoc(
          ctx, tx, {.org_id = org, .id = id, .envelope_json = json::Marshal(ToBytes(env))}));
    });
  };

  protocol::TrustDoc elsewhere = one;
  elsewhere.controller.id = "ctl_third";
  keep(Sealed(anchor, elsewhere));
  auto asked = FinishTrustDoc(core, ctx, org, id, "user:owner");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().text(), NotBuilt("the signer client").text()) << "went to the signer";

  auto sealed = protocol::Seal(anchor, "trust", trust.body, false);
  ASSERT_TRUE(sealed) << testing::Err(sealed);
  keep(sealed->Marshal());
  Sql(
      fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                  "('{}', 3, '\\x00', 'ctl_test1', 'staged')",
                  org));
  auto stale = FinishTrustDoc(core, ctx, org, id, "user:owner");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrRefused));
  EXPECT_EQ(stale.error().text(),
            "refused by policy: epoch 1 no longer follows the current trust doc (epoch 0): "
            "request it again");
  EXPECT_EQ(CurrentEpoch(org), "0");

  Sql(fmt::format("DELETE FROM trust_docs WHERE org_id = '{}' AND epoch = 3", org));
  auto done = FinishTrustDoc(core, ctx, org, id, "user:owner");
  ASSERT_TRUE(done) << testing::Err(done);
  EXPECT_EQ(CurrentEnvelope(org), ToBytes(sealed->Marshal()));
  EXPECT_EQ(ApprovalState(id), "used");
}

// The admission check's verdict refuses with its reason codes: among them a
// CA of the org itself in any state, retired included. An admitted CA's
// request line stays although filing the epoch then fails.
TEST_F(CaTest, AdmitRefusesByReasonAndKeepsItsRequestLine) {
  OrgID org = SeedOrg();
  std::string mine_sha;
  std::string mine = PartnerPEM({*IPPrefix::Parse("fd99:1:2::/48")}, &mine_sha);
  Sql(fmt::format("UPDATE cas SET ca_sha = '{}' WHERE id = '{}'", mine_sha,
                  SeedCA(org, "retired", "")));
  struct Case {
    std::string_view name;
    std::string pem;
    std::string_view reasons;
  } cases[] = {
      {"not a CA PEM", "garbage", "[pem_not_dadaze_v2_ca]"},
      {"the org's own retired CA", mine, "[own_ca]"},
      {"inside the registered space", PartnerPEM({*IPPrefix::Parse("fd14:4fb8:1::/48")}),
       "[unregistered_v6_inside_registered_space]"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int64_t lines = AuditLines(org);
    auto got = AdmitUnregistered(core, ctx, org, tc.pem, "user:owner");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrRefused));
    EXPECT_EQ(got.error().text(),
              "refused by policy: the CA fails admission even as an override: " +
                  std::string(tc.reasons));
    EXPECT_EQ(AuditLines(org), lines);
  }

  // The org has no current document: the request step fails.
  std::string sha;
  std::string pem = PartnerPEM({*IPPrefix::Parse("fd99:7:8::/48")}, &sha);
  auto filed = AdmitUnregistered(core, ctx, org, pem, "user:owner");
  ASSERT_FALSE(filed);
  EXPECT_TRUE(Is(filed.error(), store::kErrNoRows)) << testing::Err(filed);
  EXPECT_EQ(
      LastAudit(org, "verb || ' ' || subject || ' ' || (detail->'verdict')::text"),
      fmt::format("partner.admit-unregistered.request {} {{\"ok\": true, \"ca_sha\": \"{}\"}}", sha,
                  sha));
}

// The signer's answers the real signer doesn't give on demand: a new CA
// without the asked IPv4 range, a refusal of the finish, and a cancelled
// call, from a stand-in on the signer's socket.
class CaFakeSignerTest : public testing::CaFixture {
 protected:
  void SetUp() override {
    testing::CaFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    signer::OpTable ops;
    ops["CreateCA"] = signer::typed(
        [this](const Context&, const signer::CreateCAReq&) -> Result<signer::CreateCAResp> {
          ++creates;
          return signer::CreateCAResp{.ca_sha = HexEncode(RandomBytes(32)),
                                      .pem = "pem",
                                      .key_ref = "ref",
                                      .networks = {v6},
                                      .not_before = now,
                                      .not_after = now + std::chrono::hours(24)};
        });
    ops["SignTrustDoc"] = signer::typed(
        [this](const Context&, const signer::SignTrustDocReq&) -> Result<signer::EnvelopeResp> {
          for (int i = 0; hang && !release && i < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return Fail(Error::New("signer: epoch 1 isn't above the highest (1)"));
        });
    sock = std::make_unique<signer::testing::ServedSocket>(std::move(ops));
    ASSERT_TRUE(sock->status()) << testing::Err(sock->status());
    core.Signer = std::make_shared<const signer::Client>(signer::UnixClient(sock->path()));
  }
  void TearDown() override {
    release = true;
    sock.reset();
    testing::CaFixture::TearDown();
  }

  protocol::Ed25519Signer anchor{Seed(0x11)};
  IPPrefix v6 = *IPPrefix::Parse("fd00:77::/48");
  std::atomic<bool> hang{false}, release{false};
  std::atomic<int> creates{0};
  std::unique_ptr<signer::testing::ServedSocket> sock;
};

// A rotation the predecessor guard refuses never reaches the signer; a new
// CA without the asked IPv4 range is a plain error. Neither stores a CA.
TEST_F(CaFakeSignerTest, RotationFailuresStoreNothing) {
  OrgID bridged = SeedOrg();
  SeedCA(bridged, "active", "");
  Sql(
      fmt::format("INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, "
                  "org_row, policy, catalogs, state) VALUES ('{}', 'b{}', 'x', now(), 'pre-1', "
                  "'{{}}', '{{}}', '{{}}', 'bridged')",
                  bridged, Serial()));
  auto guarded = RotateCA(core, ctx, bridged, "user:owner");
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().text(),
            "refused by policy: ca.rotate isn't possible while the v0 write-back is on (v0 has no "
            "shape for it): it waits for the new CA (O5)");
  EXPECT_EQ(creates, 0) << "the signer isn't asked";
  EXPECT_EQ(Count(fmt::format("FROM cas WHERE org_id = '{}'", bridged)), 1);

  OrgID org = SeedOrg();
  SeedCA(org, "active", "");
  int64_t lines = AuditLines(org);
  auto got = rotateCA(core, ctx, org, "user:owner", *IPPrefix::Parse("10.20.0.0/24"));
  ASSERT_FALSE(got);
  EXPECT_EQ(creates, 1);
  EXPECT_FALSE(Is(got.error(), kErrRefused)) << "a plain error";
  EXPECT_EQ(got.error().text(),
            "core: the signer's new CA doesn't carry 10.20.0.0/24 (its networks: [fd00:77::/48]): "
            "the signer predates org v4 add");
  EXPECT_EQ(Count(fmt::format("FROM cas WHERE org_id = '{}'", org)), 1);
  EXPECT_EQ(AuditLines(org), lines);
}

// The signer's refusal of a finish is a refusal carrying its text; a
// cancelled call comes back as the cancel. Neither stores a document or
// uses the approval.
TEST_F(CaFakeSignerTest, FinishRefusalCarriesTheSignerTextAndACancelStaysACancel) {
  OrgID org = SeedOrg();
  SeedCA(org, "active", "");
  SetCurrent(org, 0, Sealed(anchor, Doc(org, 0, "", {}, anchor)));
  pendingTrust trust{
      .body = ToBytes("{}"), .epoch = 1, .purpose = "handoff", .controller = "ctl_other"};
  const std::string id = File(org, "trust:handoff", json::Marshal(trust), trust.body, true);
  ASSERT_FALSE(id.empty());

  auto refused = FinishTrustDoc(core, ctx, org, id, "user:owner");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrRefused));
  EXPECT_EQ(refused.error().text(),
            "refused by policy: signer SignTrustDoc: signer: epoch 1 isn't above the highest (1)");

  hang = true;
  auto [cctx, cancel] = ctx.WithCancel();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto cancelled = FinishTrustDoc(core, cctx, org, id, "user:owner");
  canceller.join();
  release = true;
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << testing::Err(cancelled);
  EXPECT_FALSE(Is(cancelled.error(), kErrRefused)) << testing::Err(cancelled);

  EXPECT_EQ(TrustRows(org), 1);
  EXPECT_EQ(ApprovalState(id), "approved");
}

using CaSignerTest = testing::CaSignerFixture;

// The org's whole rotation through the real signer and the Owner's
// passkey: stage and file, no flip before the finish, finish once, flip,
// no retirement while a certificate from the old CA lives, then retire and
// finish the epoch that leaves it out.
TEST_F(CaSignerTest, RotateFlipAndRetireThroughTheOwnersApprovals) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  std::string first = ActiveCA(ParsedOrg(org));
  std::string cert = Cert(ParsedOrg(org), first, "live", "1 hour");
  Bytes epoch0 = CurrentEnvelope(ParsedOrg(org));

  auto rotated = RotateCA(core, ctx, ParsedOrg(org), "user:owner");
  ASSERT_TRUE(rotated) << testing::Err(rotated);
  const PendingAnchor& p = *rotated;
  std::string second =
      Value(fmt::format("SELECT id FROM cas WHERE org_id = '{}' AND state = 'staged'", org));
  EXPECT_EQ(p.epoch, 1);
  EXPECT_EQ(p.summary, fmt::format("ca-rotate: trust doc epoch 1 for org {}", org));
  EXPECT_EQ(p.approval.hashes.size(), 1u) << "unregistered: the document alone";
  EXPECT_EQ(p.next, fmt::format("korvel approval approve --org {0} --id {1} --assertion "
                                "<passkey>; then korvel trust finish --org {0} --approval {1}",
                                org, p.approval_id));
  protocol::TrustDoc body = Body(p.approval_id);
  std::vector<TrustCA> both{{.ca_sha = Sha(first), .state = "active"},
                            {.ca_sha = Sha(second), .state = "staged"}};
  EXPECT_EQ(body.cas, both);
  EXPECT_EQ(body.prev, protocol::EnvelopeHash(epoch0));
  EXPECT_EQ(Pending(p.approval_id).purpose, "ca-rotate");
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'ca.stage' AND subject = '{}'",
                        org, Sha(second))),
      1);
  EXPECT_EQ(Value(fmt::format("SELECT cardinality(unsafe_networks) || ' ' || (signer_key_ref "
                              "<> '')::text FROM cas WHERE id = '{}'",
                              second)),
            "0 true");

  // One staged CA at a time: the signer refuses, nothing is stored.
  auto twice = RotateCA(core, ctx, ParsedOrg(org), "user:owner");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("signer: the org already has a staged CA"), std::string::npos)
      << testing::Err(twice);
  EXPECT_EQ(Count(fmt::format("FROM cas WHERE org_id = '{}'", org)), 2);

  Status early = FlipCA(core, ctx, ParsedOrg(org), "user:admin");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "refused by policy: the staged CA isn't anchored yet: finish the Owner-approved trust "
            "doc first");

  Approve(ParsedOrg(org), p.approval_id, p.challenge);
  auto one = FinishTrustDoc(core, ctx, ParsedOrg(org), p.approval_id, "user:owner");
  ASSERT_TRUE(one) << testing::Err(one);
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(CurrentEpoch(ParsedOrg(org)), "1");
  EXPECT_EQ(
      Value(fmt::format("SELECT state FROM trust_docs WHERE org_id = '{}' AND epoch = 0", org)),
      "superseded");
  EXPECT_EQ(ApprovalState(p.approval_id), "used");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || actor || ' ' || detail::text"),
      fmt::format("trust.epoch 1 user:owner {{\"purpose\": \"ca-rotate\", \"approval\": "
                  "\"{}\", \"controller\": \"ctl_test1\"}}",
                  p.approval_id));
  protocol::TrustDoc current = Current(ParsedOrg(org));
  EXPECT_EQ(current.cas, both);
  auto sealed = protocol::ParseTrustDoc(AsText(CurrentEnvelope(ParsedOrg(org))));
  ASSERT_TRUE(sealed) << testing::Err(sealed);
  auto anchor_key = current.anchor.PublicKey();
  ASSERT_TRUE(anchor_key) << testing::Err(anchor_key);
  EXPECT_TRUE(sealed->env.VerifyAs("trust", *anchor_key)) << "sealed under the org's anchor";

  auto again = FinishTrustDoc(core, ctx, ParsedOrg(org), p.approval_id, "user:owner");
  ASSERT_FALSE(again) << "an approval finishes once";
  EXPECT_TRUE(Is(again.error(), kErrPendingApproval)) << testing::Err(again);

  Status flipped = FlipCA(core, ctx, ParsedOrg(org), "user:admin");
  ASSERT_TRUE(flipped) << testing::Err(flipped);
  EXPECT_EQ(State(first), "retiring");
  EXPECT_EQ(State(second), "active");

  auto waiting = RetireCA(core, ctx, ParsedOrg(org), "user:owner");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(),
            fmt::format("refused by policy: 1 live certs from CA {} remain: wait for every device "
                        "to renew",
                        Sha(first).substr(0, 12)));
  EXPECT_EQ(State(first), "retiring");

  Sql(
      fmt::format("UPDATE issued_certs SET not_after = now() - interval '1 second' WHERE fp = "
                  "'{}'",
                  cert));
  auto retired = RetireCA(core, ctx, ParsedOrg(org), "user:owner");
  ASSERT_TRUE(retired) << testing::Err(retired);
  EXPECT_EQ(State(first), "retired");
  EXPECT_EQ(retired->epoch, 2);
  EXPECT_EQ(retired->approval.hashes.size(), 1u);
  std::vector<TrustCA> left{{.ca_sha = Sha(second), .state = "active"}};
  EXPECT_EQ(Body(retired->approval_id).cas, left);
  EXPECT_EQ(Pending(retired->approval_id).purpose, "ca-retire");
  EXPECT_EQ(Current(ParsedOrg(org)).cas.size(), 2u) << "the retired CA stays until the next epoch";

  Approve(ParsedOrg(org), retired->approval_id, retired->challenge);
  auto two = FinishTrustDoc(core, ctx, ParsedOrg(org), retired->approval_id, "user:owner");
  ASSERT_TRUE(two) << testing::Err(two);
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(Current(ParsedOrg(org)).cas, left);
}

// A hand-off to another controller and a roll-back to this one, both filed
// before either is finished, carry the same epoch (one above the highest
// stored in any state); the second to finish is
// refused with the signer's text and stays approved. A target without an
// id, a URL or keys is refused before anything is filed.
TEST_F(CaSignerTest, TwoPendingEpochsTheSecondFinishIsRefused) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  protocol::TrustKey key = KeyOf(protocol::Ed25519Signer(Seed(0x33)));
  protocol::TrustController target{
      .id = "ctl_other", .urls = {"https://other.example"}, .keys = {key}};
  struct Bad {
    std::string_view name;
    protocol::TrustController t;
  } bad[] = {
      {"no id", {.urls = {"https://other.example"}, .keys = {key}}},
      {"no URL", {.id = "ctl_other", .keys = {key}}},
      {"no keys", {.id = "ctl_other", .urls = {"https://other.example"}}},
  };
  int64_t approvals = Count(fmt::format("FROM approvals WHERE org_id = '{}'", org));
  // The next epoch is one above the highest stored in any state.
  Sql(
      fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                  "('{}', 4, '\\x00', 'ctl_test1', 'staged')",
                  org));
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto refused = Handoff(core, ctx, ParsedOrg(org), "user:owner", b.t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "refused by policy: the target controller needs an id, a URL and its keys (from its "
              "discovery)");
  }
  EXPECT_EQ(Count(fmt::format("FROM approvals WHERE org_id = '{}'", org)), approvals);

  auto away = Handoff(core, ctx, ParsedOrg(org), "user:owner", target);
  ASSERT_TRUE(away) << testing::Err(away);
  auto back = Handoff(core, ctx, ParsedOrg(org), "user:owner",
                      {.id = core.ControllerID, .urls = core.URLs, .keys = {key}});
  ASSERT_TRUE(back) << testing::Err(back);
  EXPECT_EQ(away->epoch, 5);
  EXPECT_EQ(back->epoch, 5);
  pendingTrust a = Pending(away->approval_id), b = Pending(back->approval_id);
  EXPECT_EQ(a.purpose + " " + a.controller, "handoff ctl_other");
  EXPECT_EQ(b.purpose + " " + b.controller, "rollback " + core.ControllerID);
  EXPECT_EQ(Body(away->approval_id).controller, target);

  Approve(ParsedOrg(org), away->approval_id, away->challenge);
  Approve(ParsedOrg(org), back->approval_id, back->challenge);
  auto first = FinishTrustDoc(core, ctx, ParsedOrg(org), away->approval_id, "user:owner");
  ASSERT_TRUE(first) << testing::Err(first);
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT controller_id FROM trust_docs WHERE org_id = '{}' AND state = 'current'", org)),
      "ctl_other");
  auto stale = FinishTrustDoc(core, ctx, ParsedOrg(org), back->approval_id, "user:owner");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrRefused));
  EXPECT_EQ(stale.error().text(),
            "refused by policy: signer SignTrustDoc: signer: epoch 5 isn't above the highest (5)");
  EXPECT_EQ(ApprovalState(back->approval_id), "approved");
  EXPECT_EQ(TrustRows(ParsedOrg(org)), 3);
}

// A rename's epoch names the new display name, which the org takes only
// when the epoch is finished.
TEST_F(CaSignerTest, RenameTakesEffectWhenItsEpochIsFinished) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  const std::string name_sql = fmt::format("SELECT display_name FROM orgs WHERE id = '{}'", org);
  std::string before = Value(name_sql);
  auto p = RenameOrg(core, ctx, ParsedOrg(org), "Acme Works", "user:owner");
  ASSERT_TRUE(p) << testing::Err(p);
  EXPECT_EQ(Value(name_sql), before);
  Approve(ParsedOrg(org), p->approval_id, p->challenge);
  auto done = FinishTrustDoc(core, ctx, ParsedOrg(org), p->approval_id, "user:owner");
  ASSERT_TRUE(done) << testing::Err(done);
  EXPECT_EQ(Value(name_sql), "Acme Works");
  EXPECT_EQ(Current(ParsedOrg(org)).display_name, "Acme Works");
}

// An envelope the signer sealed for the next epoch is imported as the
// current document; the same envelope a second time no longer chains.
TEST_F(CaSignerTest, ImportsAnEnvelopeTheSignerSealedForTheNextEpoch) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  auto p = Handoff(core, ctx, ParsedOrg(org), "user:owner",
                   {.id = "ctl_other",
                    .urls = {"https://other.example"},
                    .keys = {KeyOf(protocol::Ed25519Signer(Seed(0x44)))}});
  ASSERT_TRUE(p) << testing::Err(p);
  Approve(ParsedOrg(org), p->approval_id, p->challenge);
  auto loaded = OwnerApprovalFor(core, ctx, ParsedOrg(org), p->approval_id);
  ASSERT_TRUE(loaded) << testing::Err(loaded);
  signer::EnvelopeResp sealed;
  Status st = core.Signer->Call(
      ctx, "SignTrustDoc",
      signer::SignTrustDocReq{
          .org = ParsedOrg(org), .body = Pending(p->approval_id).body, .owner = loaded->approval},
      &sealed);
  ASSERT_TRUE(st) << testing::Err(st);

  st = InsertForeignTrustDoc(core, ctx, ParsedOrg(org), sealed.envelope, "user:owner");
  ASSERT_TRUE(st) << testing::Err(st);
  EXPECT_EQ(CurrentEnvelope(ParsedOrg(org)), sealed.envelope);
  EXPECT_EQ(Value(fmt::format(
                "SELECT epoch || ' ' || controller_id FROM trust_docs WHERE org_id = '{}' AND "
                "state = 'current'",
                org)),
            "1 ctl_other");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "trust.import 1");

  st = InsertForeignTrustDoc(core, ctx, ParsedOrg(org), sealed.envelope, "user:owner");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: the trust doc doesn't chain from the current one: trust: epoch "
            "not greater than the stored one");
}

// An admitted partner CA is listed once in admitted_unregistered; the next
// epoch carries it over and a second admission adds no second entry.
TEST_F(CaSignerTest, AdmitsAnUnregisteredCAOnce) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  std::string sha;
  std::string pem = PartnerPEM({*IPPrefix::Parse("fd99:3:4::/48")}, &sha);
  std::vector<TrustCA> admitted{{.ca_sha = sha, .state = "admitted"}};
  auto p = AdmitUnregistered(core, ctx, ParsedOrg(org), pem, "user:owner");
  ASSERT_TRUE(p) << testing::Err(p);
  protocol::TrustDoc body = Body(p->approval_id);
  EXPECT_EQ(body.admitted_unregistered, admitted);
  EXPECT_EQ(body.cas,
            (std::vector<TrustCA>{{.ca_sha = Sha(ActiveCA(ParsedOrg(org))), .state = "active"}}));
  EXPECT_EQ(Pending(p->approval_id).purpose, "admit-unregistered");
  Approve(ParsedOrg(org), p->approval_id, p->challenge);
  auto done = FinishTrustDoc(core, ctx, ParsedOrg(org), p->approval_id, "user:owner");
  ASSERT_TRUE(done) << testing::Err(done);
  EXPECT_EQ(Current(ParsedOrg(org)).admitted_unregistered, admitted);

  auto again = AdmitUnregistered(core, ctx, ParsedOrg(org), pem, "user:owner");
  ASSERT_TRUE(again) << testing::Err(again);
  EXPECT_EQ(Body(again->approval_id).admitted_unregistered, admitted);
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = "
                              "'partner.admit-unregistered.request' AND subject = '{}'",
                              org, sha)),
            2);
}

// The org's IPv4 range addition reaches rotateCA: the staged CA carries the
// range, and the flip gives the org the range and its devices their
// addresses.
TEST_F(CaSignerTest, AnIPv4RangeComesThroughTheRotationAndTheFlip) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  std::string dev = SeedDevice(ParsedOrg(org), "d1");
  auto v4 = AddOrgV4(core, ctx, ParsedOrg(org), 24, "user:owner");
  ASSERT_TRUE(v4) << testing::Err(v4);
  EXPECT_EQ(Value(fmt::format("SELECT '{}'::cidr = ANY(networks) FROM cas WHERE org_id = '{}' "
                              "AND state = 'staged'",
                              v4->v4_prefix, org)),
            "true");
  Approve(ParsedOrg(org), v4->approval_id, v4->challenge);
  auto done = FinishTrustDoc(core, ctx, ParsedOrg(org), v4->approval_id, "user:owner");
  ASSERT_TRUE(done) << testing::Err(done);
  Status st = FlipCA(core, ctx, ParsedOrg(org), "user:admin");
  ASSERT_TRUE(st) << testing::Err(st);
  EXPECT_EQ(Value(fmt::format("SELECT v4_prefix FROM orgs WHERE id = '{}'", org)), v4->v4_prefix);
  EXPECT_EQ(Value(fmt::format("SELECT v4_addr << '{}'::inet FROM devices WHERE id = '{}'",
                              v4->v4_prefix, dev)),
            "true");
}

// A registered org: the registry and its fold on loopback.
class CaRegistryTest : public testing::CaSignerFixture {
 protected:
  void SetUp() override {
    testing::CaSignerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The held copy is the instance's: start it afresh for this log.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    reg.Genesis(false);
    core.Registry = std::make_shared<RegistryConfig>();
    core.Registry->URL = reg.url;
    core.Registry->Root = reg.log.root->Public();
    core.DNS = std::make_shared<DNSConfig>();
    core.DNS->Suffix = "orgs.example.test";
  }
  std::string Registered() {
    std::string org = NewOrgWithOwner();
    if (org.empty()) return "";
    auto filed = RegisterOrg(core, ctx, ParsedOrg(org), "user:owner");
    EXPECT_TRUE(filed) << testing::Err(filed);
    if (!filed) return "";
    Approve(ParsedOrg(org), filed->approval.id, filed->challenge);
    auto n = FinishStatements(core, ctx, ParsedOrg(org), filed->approval.id, "user:owner");
    EXPECT_TRUE(n) << testing::Err(n);
    return n ? org : "";
  }
  std::vector<std::string> LiveCAs(const std::string& org) {
    std::vector<std::string> out;
    auto synced = SyncRegistry(core, ctx);
    EXPECT_TRUE(synced) << testing::Err(synced);
    auto state = RegistryState(core, ctx);
    EXPECT_TRUE(state) << testing::Err(state);
    if (!state) return out;
    if (const registry::OrgState* o = (*state)->Org(org))
      for (const registry::CAState& ca : o->ActiveCAs()) out.push_back(ca.ca_sha);
    return out;
  }

  testing::FakeRegistry reg;
};

// Each rotation's approval covers the document and the "ca" statement the
// finish submits. Two CAs retiring at once get one "ca-retire" statement
// each, chained one after the other, so the registry takes both; a finish
// the registry stopped half-way is finished by repeating it.
TEST_F(CaRegistryTest, RotationsCoverTheirStatementAndRetiresChainTheirs) {
  std::string org = Registered();
  ASSERT_FALSE(org.empty());
  std::vector<std::string> active;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto p = RotateCA(core, ctx, ParsedOrg(org), "user:owner");
    ASSERT_TRUE(p) << testing::Err(p);
    EXPECT_EQ(p->approval.hashes.size(), 2u) << "the document and the ca statement";
    ASSERT_EQ(Pending(p->approval_id).statements.size(), 1u);
    Approve(ParsedOrg(org), p->approval_id, p->challenge);
    auto done = FinishTrustDoc(core, ctx, ParsedOrg(org), p->approval_id, "user:owner");
    ASSERT_TRUE(done) << testing::Err(done);
    EXPECT_EQ(ApprovalState(p->approval_id), "used");
    Status st = FlipCA(core, ctx, ParsedOrg(org), "user:admin");
    ASSERT_TRUE(st) << testing::Err(st);
    active.push_back(Sha(ActiveCA(ParsedOrg(org))));
  }
  EXPECT_EQ(LiveCAs(org).size(), 3u);
  EXPECT_EQ(Count(fmt::format("FROM cas WHERE org_id = '{}' AND state = 'retiring'", org)), 2);

  auto r = RetireCA(core, ctx, ParsedOrg(org), "user:owner");
  ASSERT_TRUE(r) << testing::Err(r);
  EXPECT_EQ(r->approval.hashes.size(), 3u);
  std::vector<Bytes> statements = Pending(r->approval_id).statements;
  ASSERT_EQ(statements.size(), 2u);
  auto one = registry::ParseStatement(statements[0]);
  auto two = registry::ParseStatement(statements[1]);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->St.type, "ca-retire");
  EXPECT_EQ(two->St.oseq, one->St.oseq + 1);
  EXPECT_EQ(two->St.oprev, one->Hash) << "the second follows the first";

  // The registry takes the first statement only: the finish fails and
  // stores no document; the repeat submits the one missing.
  Approve(ParsedOrg(org), r->approval_id, r->challenge);
  {
    auto lock = reg.Lock();
    reg.accept_submits = 1;
  }
  auto partial = FinishTrustDoc(core, ctx, ParsedOrg(org), r->approval_id, "user:owner");
  ASSERT_FALSE(partial);
  EXPECT_EQ(LiveCAs(org).size(), 2u);
  EXPECT_EQ(Current(ParsedOrg(org)).cas.size(), 3u);
  {
    auto lock = reg.Lock();
    reg.accept_submits = -1;
  }
  auto done = FinishTrustDoc(core, ctx, ParsedOrg(org), r->approval_id, "user:owner");
  ASSERT_TRUE(done) << testing::Err(done);
  EXPECT_EQ(LiveCAs(org), (std::vector<std::string>{active[1]}));
  EXPECT_EQ(Current(ParsedOrg(org)).cas,
            (std::vector<TrustCA>{{.ca_sha = active[1], .state = "active"}}));
}

}  // namespace
}  // namespace korvel::core
