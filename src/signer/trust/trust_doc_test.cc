/*
 * Runs SignTrustDoc and SignStatement against a real database and checks the refusal texts, the
 * sealed bytes and the audit rows. The fixture supplies an org with an anchor key and an Owner;
 * tests that need a chain or a retirement write those rows with SQL, since SignTrustDoc itself
 * reads the chain without adding to it. Each document is built valid and then changed in one
 * respect, so that a refusal can be traced to that change.
 */
#include "signer/trust/trust_doc.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "protocol/trust.h"
#include "registry/statement.h"
#include "signer/custody/errors.h"
#include "signer/trust/statement.h"
#include "signer/trust/test_trust_fixture.h"

namespace korvel::signer {
namespace {

using testing::HasText;

// Adds to the base fixture the org's real handle, document bodies that pass the checks unless
// edited, and direct writes to the chain.
class TrustDocTest : public testing::OrgWithOwnerFixture {
 protected:
  void SetUp() override {
    testing::OrgWithOwnerFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is tested
    // here before the database is queried.
    if (IsSkipped() || HasFatalFailure()) return;
    handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", org));
  }
  // A document body with a member the record doesn't declare, which is
  // sealed all the same.
  Bytes Doc(int64_t epoch, std::optional<std::string> prev, auto edit) {
    protocol::TrustDoc d{.pv = 1,
                         .org = org.Text(),
                         .epoch = epoch,
                         .prev = std::move(prev),
                         .anchor = protocol::TrustKeyOf("ed25519", anchor_pub_, Time{}),
                         .controller = {.id = "ctl_1"},
                         .cas = {{.ca_sha = "abc", .state = "active"}},
                         .not_before = "2026-01-01T00:00:00Z"};
    // The edit runs on the record before it is marshalled, so it can change declared members only.
    edit(d);
    std::string text = json::Marshal(d);
    // Inserting before the last character keeps the closing brace at the end: {"pv":1} would
    // become {"pv":1,"later":{"x": 1}}. The space after "x": would be lost if the body were
    // marshalled again, so it also shows that the bytes are kept.
    text.insert(text.size() - 1, R"(,"later":{"x": 1})");
    return ToBytes(text);
  }
  Bytes Doc(int64_t epoch, std::optional<std::string> prev) {
    return Doc(epoch, std::move(prev), [](auto&) {});
  }
  void Store(int64_t epoch, const Bytes& env, const std::string& state) {
    // The envelope goes in as a hex bytea literal. Nothing parses it on the way, so tests can
    // store any bytes as an earlier document.
    Sql(
        fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                    "('{}', {}, '\\x{}', 'ctl_1', '{}')",
                    org, epoch, HexEncode(env), state));
  }
  std::string handle;
};

// With no rows stored, a document must be epoch 0 without prev. The two handle cases are refused
// inside the transaction, before the chain rules; the two chain cases leave the handle empty,
// which skips that check.
TEST_F(TrustDocTest, TheFirstDocument) {
  struct Case {
    const char* name;
    Bytes body;
    std::string want;
  } cases[] = {
      {"epoch 1", Doc(1, std::nullopt), "signer: the first trust doc is epoch 0 with no prev"},
      {"prev", Doc(0, "x"), "signer: the first trust doc is epoch 0 with no prev"},
      {"other org", Doc(0, std::nullopt, [](auto& d) { d.org = "org_other"; }),
       "signer: the trust doc isn't for this org's anchor"},
      {"pv 2", Doc(0, std::nullopt, [](auto& d) { d.pv = 2; }),
       "signer: the trust doc isn't for this org's anchor"},
      {"other kid",
       Doc(0, std::nullopt, [](auto& d) { d.anchor.kid = protocol::Kid("ed25519", Bytes(32, 1)); }),
       "signer: the trust doc isn't for this org's anchor"},
      {"other pub",
       Doc(0, std::nullopt, [](auto& d) { d.anchor.pub = B64UrlEncode(Bytes(32, 1)); }),
       "signer: the trust doc's anchor pub isn't the anchor key"},
      {"other handle", Doc(0, std::nullopt, [](auto& d) { d.handle = "someone"; }),
       "signer: the trust doc's handle \"someone\" isn't this org's"},
      {"bad handle", Doc(0, std::nullopt, [](auto& d) { d.handle = "-Bad"; }),
       "signer: the trust doc's handle \"-Bad\" isn't this org's"},
  };
  for (const auto& c : cases) {
    auto r = SignTrustDoc(s, ctx, {.org = org, .body = c.body});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasText(r.error(), c.want)) << c.name;
  }
  // This body names the org's own handle, so the display name and handle checks both run and pass.
  Bytes body = Doc(0, std::nullopt, [&](auto& d) {
    d.handle = handle;
    d.display_name = "First Org";
  });
  auto r = SignTrustDoc(s, ctx, {.org = org, .body = body, .request_id = "req_1"});
  ASSERT_TRUE(r) << r.error().text();
  auto parsed = protocol::ParseTrustDoc(AsText(r->envelope));
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto got = parsed->env.VerifyAs("trust", {.Alg = "ed25519", .Raw = anchor_pub_});
  ASSERT_TRUE(got);
  // Compares the verified body with the bytes sent, the undeclared member included.
  EXPECT_EQ(*got, body);
  // The first document has no approval, so approval and owner are empty strings, which gives the
  // three bars in a row after req_1. A NULL in any part would make the whole concatenation NULL.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT subject || '|' || request_id || '|' || (detail->>'approval') || '|' || "
          "(detail->>'owner') || '|' || (detail->>'controller') || '|' || (detail->'cas')::text "
          "|| '|' || (detail->>'handle') || '|' || (detail->>'display_name') FROM signer_audit "
          "WHERE org_id = '{}' AND op = 'SignTrustDoc'",
          org)),
      "epoch 0|req_1|||ctl_1|[{\"state\": \"active\", \"ca_sha\": \"abc\"}]|" + handle +
          "|First Org");
}

// Two stored rows, epoch 0 superseded and epoch 1 current, serve as the chain. Their envelopes are
// plain text, which is enough because the code under test only hashes the current one.
TEST_F(TrustDocTest, TheChainRisesLinksAndNeedsAnOwner) {
  Bytes e0 = ToBytes("{\"envelope\":0}"), e1 = ToBytes("{\"envelope\":1}");
  Store(0, e0, "superseded");
  Store(1, e1, "current");
  // The prev is right here, so the epoch alone causes the refusal.
  Bytes same = Doc(1, protocol::EnvelopeHash(e1));
  auto r1 = SignTrustDoc(s, ctx, {.org = org, .body = same});
  ASSERT_FALSE(r1);
  EXPECT_TRUE(HasText(r1.error(), "signer: epoch 1 isn't above the highest (1)"));
  // Epoch 2 is high enough, but prev is the hash of the superseded envelope, not the current one.
  auto r2 = SignTrustDoc(s, ctx, {.org = org, .body = Doc(2, protocol::EnvelopeHash(e0))});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(HasText(r2.error(), "signer: prev must be the current trust doc"));

  // Epoch 3 after 1 is accepted, as epochs must rise but needn't be consecutive.
  Bytes body = Doc(3, protocol::EnvelopeHash(e1));
  auto no_owner = SignTrustDoc(s, ctx, {.org = org, .body = body});
  ASSERT_FALSE(no_owner);
  EXPECT_TRUE(Is(no_owner.error(), kErrOwnerApprovalRefused));
  // The approval is made over the hash of this exact body, so another body would need its own.
  SignTrustDocReq req{.org = org,
                      .body = body,
                      .owner = Approve(org, owner, {protocol::BodyHash(body)}, "apr_doc")};
  auto r3 = SignTrustDoc(s, ctx, req);
  ASSERT_TRUE(r3) << r3.error().text();
  EXPECT_EQ(Value(fmt::format(
                "SELECT (detail->>'approval') || '|' || (detail->>'owner') FROM signer_audit "
                "WHERE org_id = '{}' AND op = 'SignTrustDoc'",
                org)),
            "apr_doc|" + owner.user);
  // The first call stored no trust document, so epoch 3 is still above 1 and prev still matches.
  // The repeat gets as far as the approval, which is refused because it has been used for this
  // body.
  auto again = SignTrustDoc(s, ctx, req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasText(again.error(),
                      "signer: owner approval refused: approval apr_doc already signed this body"));
}

TEST_F(TrustDocTest, ARetiringOrgsAnchorSignsNothing) {
  Sql(fmt::format(
      "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
      "VALUES ('{}', 'del_1', 'owner', 'p', 'requested', now())",
      org));
  // This body would do as a first document; the retirement row above is what makes the call fail,
  // and no audit entry may be left behind.
  auto r = SignTrustDoc(s, ctx, {.org = org, .body = Doc(0, std::nullopt)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrOrgRetireRefused));
  EXPECT_EQ(AuditCount(org, "SignTrustDoc"), "0");
}

// The same statement is refused for another org, refused without an approval, and then signed; the
// anchor key's signature is the one found under "owner".
TEST_F(TrustDocTest, StatementsTakeTheAnchorsOwnerSignature) {
  std::string body = registry::NewStatementBody({.type = "ca",
                                                 .org = org.Text(),
                                                 .oseq = 1,
                                                 .oprev = "h0",
                                                 .ts = "2026-01-01T00:00:00Z",
                                                 .payload = {"{}"}});
  Bytes env = ToBytes(registry::NewStatementEnvelope(body).Marshal());
  std::string h = protocol::BodyHash(body);

  auto other = SignStatement(s, ctx, {.org = ParsedOrg(NewOrg()), .envelope = env});
  ASSERT_FALSE(other);
  EXPECT_TRUE(HasText(other.error(), "signer: the statement is for another org"));
  auto none = SignStatement(s, ctx, {.org = org, .envelope = env});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrOwnerApprovalRefused));

  auto r = SignStatement(
      s, ctx, {.org = org, .envelope = env, .owner = Approve(org, owner, {h}, "apr_st")});
  ASSERT_TRUE(r) << r.error().text();
  auto p = registry::ParseStatement(r->envelope);
  ASSERT_TRUE(p) << p.error().text();
  // Signing must add to the envelope without changing the statement's body.
  EXPECT_EQ(AsText(p->Body), body);
  EXPECT_TRUE(p->SigBy("owner", {.Alg = "ed25519", .Raw = anchor_pub_}));
  EXPECT_EQ(Value(fmt::format(
                "SELECT subject || '|' || purpose || '|' || (detail->>'statement') || '|' || "
                "(detail->>'hash') || '|' || (detail->>'owner') FROM signer_audit WHERE "
                "org_id = '{}' AND op = 'SignStatement'",
                org)),
            "ca|registry|" + registry::Hash(body) + "|" + h + "|" + owner.user);
}

}  // namespace
}  // namespace korvel::signer
