// Org creation and the trust documents it files, against the real signer
// on the suite's database.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/org_status.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/org/create.h"
#include "core/org/orgs.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/service/errors.h"
#include "protocol/trust.h"
#include "signer/issue/issue_cert.h"
#include "signer/testing/harness.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// Runs org creation with a signer that can be stopped and started during a test, on top of the
// database and core that OrgFixture sets up. Each test calls CreateOrg or RenameOrg, then compares
// the answer with the rows left behind: trust documents, approvals, audit lines and certificates.
class CreateSignerTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before the signer is started on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
  }
  void TearDown() override {
    // The signer goes down before the fixture it refers to. gtest calls TearDown even when SetUp
    // returned early, so this line also runs when live_signer.SetUp never did.
    live_signer.TearDown();
    OrgFixture::TearDown();
  }
  // Reads the stored envelope of one epoch and parses it. The ASSERTs sit in a lambda that returns
  // nothing, as they must; one that fails leaves only the lambda, so the caller then gets an empty
  // document and the test goes on, marked as failed.
  protocol::ParsedTrustDoc TrustDoc(const std::string& org, int64_t epoch = 0) {
    protocol::ParsedTrustDoc doc;
    InOrg(org, [&](store::Tx& tx) {
      auto row = store::db::GetTrustDoc(ctx, tx, {.org_id = ParsedOrg(org), .epoch = epoch});
      ASSERT_TRUE(row) << row.error().text();
      auto parsed = protocol::ParseTrustDoc(AsText(row->envelope));
      ASSERT_TRUE(parsed) << parsed.error().text();
      doc = *parsed;
    });
    return doc;
  }

  // Built after the OrgFixture base and destroyed before it, so what it refers to outlives it.
  testing::SignerPart live_signer{*this, core};
};

// A whole create: anchor, active CA, the epoch-0 trust document (prev null,
// no handle without a registry, not_before 60 s back in whole seconds)
// and its audit lines; with a registry the document names the handle.
TEST_F(CreateSignerTest, CreatesTheAnchorCAAndFirstTrustDoc) {
  std::string handle = fmt::format("acme-{}", Serial());
  // Floored because not_before has no fraction. With the clock at 12:00:00.7 the document says
  // 11:59:00, and an unfloored lower bound of 11:59:00.7 would wrongly reject it.
  Time before = std::chrono::floor<std::chrono::seconds>(Clock(core));
  auto made = CreateOrg(core, ctx, CreateOrgReq{.handle = handle, .Actor = "operator:local"});
  Time after = Clock(core);
  ASSERT_TRUE(made) << made.error().text();
  const OrgInfo& info = *made;
  EXPECT_EQ(info.status, OrgStatus::kActive);
  EXPECT_EQ(info.display_name, handle);
  EXPECT_EQ(info.trust_epoch, 0);
  ASSERT_EQ(info.cas.size(), 1u);
  EXPECT_EQ(info.cas[0].state, CaState::kActive);
  ASSERT_FALSE(info.anchor_kid.empty());
  EXPECT_TRUE(OrgSpace().ContainsPrefix(info.v6_prefix));

  protocol::ParsedTrustDoc doc = TrustDoc(info.id);
  EXPECT_EQ(doc.doc.pv, 1);
  EXPECT_EQ(doc.doc.org, info.id);
  EXPECT_EQ(doc.doc.handle, "") << "no registry: no handle";
  EXPECT_EQ(doc.doc.display_name, handle);
  EXPECT_FALSE(doc.doc.prev);
  // An empty prev after parsing doesn't tell null from a missing key, so the text of the sealed
  // body itself is searched.
  auto raw = B64UrlDecode(doc.env.b);
  ASSERT_TRUE(raw);
  EXPECT_NE(AsText(*raw).find("\"prev\":null"), std::string::npos) << AsText(*raw);
  EXPECT_EQ(doc.doc.anchor.kid, info.anchor_kid);
  EXPECT_FALSE(doc.doc.anchor_next);
  EXPECT_EQ(doc.doc.cas,
            (std::vector<protocol::TrustCA>{{.ca_sha = info.cas[0].ca_sha, .state = "active"}}));
  EXPECT_EQ(doc.doc.controller.id, core.ControllerID);
  EXPECT_EQ(doc.doc.controller.urls, core.URLs);
  ASSERT_EQ(doc.doc.controller.keys.size(), 1u);
  auto nb = ParseRFC3339(doc.doc.not_before);
  ASSERT_TRUE(nb) << doc.doc.not_before;
  // The sample is 20 characters long; a fraction or a numeric offset in place of Z would make the
  // text longer.
  EXPECT_EQ(doc.doc.not_before.size(), std::string("2006-01-02T15:04:05Z").size())
      << "whole seconds";
  EXPECT_GE(*nb, before - std::chrono::seconds(60));
  EXPECT_LE(*nb, after - std::chrono::seconds(60));
  auto anchor = doc.doc.anchor.PublicKey();
  ASSERT_TRUE(anchor);
  // The key comes from the document it checks; the kid comparison above is what ties that key to
  // the org.
  EXPECT_TRUE(doc.env.VerifyAs("trust", *anchor)) << "sealed under the org's anchor";

  EXPECT_EQ(
      Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = '{}'",
                        info.id)),
      "org.create,trust.epoch0");
  // The last line is trust.epoch0. Its detail is compared as text, key order included; Postgres
  // prints jsonb with shorter keys first, hence ca before anchor.
  EXPECT_EQ(LastAudit(ParsedOrg(info.id), "actor || ' ' || detail::text"),
            fmt::format("operator:local {{\"ca\": \"{}\", \"anchor\": \"{}\"}}", info.cas[0].ca_sha,
                        info.anchor_kid));

  // An empty configuration is enough: having a registry at all is what puts the handle into the
  // document.
  core.Registry = std::make_shared<RegistryConfig>();
  std::string named = fmt::format("named-{}", Serial());
  auto reg = CreateOrg(
      core, ctx,
      CreateOrgReq{.handle = named, .display_name = "Named Corp", .Actor = "operator:local"});
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(TrustDoc(reg->id).doc.handle, named);
  EXPECT_EQ(TrustDoc(reg->id).doc.display_name, "Named Corp");
}

// A rename files the next epoch for the Owners' approval; the org row keeps
// its name; the name the document already has is refused.
TEST_F(CreateSignerTest, RenameFilesTheNextEpoch) {
  auto made = CreateOrg(core, ctx,
                        CreateOrgReq{.handle = fmt::format("ren-{}", Serial()),
                                     .display_name = "Old Name",
                                     .Actor = "operator:local"});
  ASSERT_TRUE(made) << made.error().text();
  const std::string org = made->id;
  // This refusal leaves no audit line: the list at the end of the test has a single
  // org.rename.request.
  auto same = RenameOrg(core, ctx, ParsedOrg(org), "Old Name", "user:o");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "refused by policy: the org is already named \"Old Name\"");

  auto p = RenameOrg(core, ctx, ParsedOrg(org), "New Name", "user:o");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->epoch, 1);
  EXPECT_EQ(p->summary, "rename: trust doc epoch 1 for org " + org);
  EXPECT_EQ(p->approval.kind, "anchor-use");
  EXPECT_EQ(p->approval.hashes.size(), 1u);
  EXPECT_EQ(p->next,
            fmt::format("korvel approval approve --org {0} --id {1} --assertion <passkey>; then "
                        "korvel trust finish --org {0} --approval {1}",
                        org, p->approval_id));
  // The approval is still open, so the org row hasn't changed.
  EXPECT_EQ(Value(fmt::format("SELECT display_name FROM orgs WHERE id = '{}'", org)), "Old Name");
  EXPECT_EQ(Value(fmt::format("SELECT subject->>'purpose' FROM approvals WHERE id = '{}'",
                              p->approval_id)),
            "trust:rename");
  // The body kept in the approval names the new name and follows epoch 0.
  std::string detail = Value(fmt::format(
      "SELECT subject->'detail'->>'body' FROM approvals WHERE id = '{}'", p->approval_id));
  // Standard base64 here, unlike the envelope's body, which is base64url.
  auto body = StdB64Decode(detail);
  ASSERT_TRUE(body) << detail;
  protocol::TrustDoc next;
  ASSERT_TRUE(json::Unmarshal(AsText(*body), &next));
  EXPECT_EQ(next.display_name, "New Name");
  EXPECT_EQ(next.epoch, 1);
  // Epoch 1 isn't filed until the approval is finished, so the current document is still epoch 0,
  // and the hash of its envelope is what the new prev must hold.
  InOrg(org, [&](store::Tx& tx) {
    auto cur = store::db::GetCurrentTrustDoc(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(cur);
    EXPECT_EQ(next.prev, protocol::EnvelopeHash(cur->envelope));
  });
  EXPECT_EQ(Value(fmt::format(
                "SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = '{}'", org)),
            "org.create,trust.epoch0,org.rename.request,anchor.request");
}

// A create whose signer goes away after the handle claim leaves the org
// half-made: its row stays, it has no anchor or CA, and the signer issues
// nothing for its devices.
TEST_F(CreateSignerTest, AHalfMadeOrgGetsNoDevices) {
  CreateOrgReq req{.handle = fmt::format("half-{}", Serial()), .Actor = "operator:local"};
  // The gate runs inside the handle claim, so the signer is up when CreateOrg starts and gone by
  // the time it asks for the anchor.
  req.Gate = [&](const Context&, store::Tx&) -> Status {
    live_signer.h->Stop();
    return Ok();
  };
  auto r = CreateOrg(core, ctx, req);
  ASSERT_FALSE(r);
  // A failed create returns no OrgInfo, so the id is looked up by handle.
  std::string org = Value(fmt::format("SELECT id FROM orgs WHERE handle = '{}'", req.handle));
  EXPECT_TRUE(r.error().text().starts_with(
      "core: org " + org +
      " was created, but the signer's CreateAnchor failed: signer CreateAnchor: "))
      << r.error().text();
  // Started again so that the refusal below comes from the missing CA and not from a signer that
  // can't be reached.
  ASSERT_TRUE(live_signer.h->Start());
  std::string dev = SeedDevice(ParsedOrg(org), "gw", "gateway");
  signer::IssueCertReq ask{.org = ParsedOrg(org),
                           .device = NamedDevice(dev),
                           .host_pub = Bytes(32, 0xbb),
                           .path = "edge-infra"};
  Status issued = live_signer.h->Control().Call(ctx, "IssueCert", ask);
  EXPECT_FALSE(issued) << "no CA, no certificate";
  EXPECT_EQ(Count(fmt::format("FROM issued_certs WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(Count(fmt::format("FROM cas WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(Value(fmt::format("SELECT anchor_kid FROM orgs WHERE id = '{}'", org)), "<null>");
}

}  // namespace
}  // namespace korvel::core
