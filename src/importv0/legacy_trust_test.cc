// The epoch-1 trust document of an imported org on PostgreSQL and the real
// `korvel signer`: the input checks before the signer is asked, the org's
// refusals, preparing again, the size cap at its boundary, and the import of
// an envelope an in-test root key signed as the offline ceremony would.
#include "importv0/legacy_trust.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "core/service/errors.h"
#include "importv0/test_import_fixture.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "signer/issue/records.h"
#include "signer/trust/public_keys_records.h"

namespace korvel::importv0 {
namespace legacy_trust_test {

using core::testing::Err;

// The clock, URLs and root key are fixed, so for one org and one set of signer keys equal calls
// build equal bodies. The tests rely on that both for repeated hashes and for exact lengths.
class LegacyTrustTest : public testing::ImportFixture {
 protected:
  // A freshly imported org with one device: its anchor key and v0 CA made.
  std::string Imported() {
    // The serial number keeps the handles and slugs of separate tests apart, though they share one
    // address range.
    const std::string handle = fmt::format("lt{}", Serial());
    testing::ExportGen g = NewGen(handle, "slug" + handle, "10.61.0.0/16");
    g.AddDevice("10.61.0.5");
    return ImportOf(ReadBack(g), handle);
  }
  // Asks the signer directly and not through core, giving the expected values a source apart from
  // the code under test.
  signer::PublicKeysResp Keys(const std::string& org) {
    signer::PublicKeysResp k;
    EXPECT_TRUE(live_signer.h->Control().Call(ctx, "PublicKeys",
                                              signer::PublicKeysReq{.org = ParsedOrg(org)}, &k));
    return k;
  }
  // The envelope a ceremony makes of the prepared body with key.
  std::string Sign(const Prepared& p, const protocol::Signer& key) {
    // Seals the decoded bytes, not the base64url text, so the envelope's body hashes to the
    // prepared body_sha. A failed seal is reported and gives empty text.
    std::optional<Bytes> body = B64UrlDecode(p.body);
    EXPECT_TRUE(body);
    auto env = protocol::Seal(key, "trust", AsText(*body), false);
    EXPECT_TRUE(env) << Err(env);
    return env ? env->Marshal() : "";
  }
  // The org's prepared rows in order of creation, such as "superseded,prepared". With no rows
  // string_agg yields SQL NULL, which reads back as "<null>".
  std::string States(const std::string& org) {
    return Value(fmt::format(
        "SELECT string_agg(state, ',' ORDER BY created_at) FROM v0_trust_prepared WHERE org_id = "
        "'{}'",
        org));
  }

  // This is 2026-12-11 14:40:00 UTC; the expected key expiry below is 365 days after it.
  const Time now = Time{std::chrono::seconds(1'797'000'000)};
  const std::vector<std::string> urls{"https://a.ctl.example", "https://b.ctl.example:8443"};
  std::shared_ptr<protocol::Ed25519Signer> root = protocol::testing::SeededEd25519(0x7a);
  // Must stay below root: members are initialized in the order of their declaration, and this one
  // reads root.
  Bytes rootPub = root->Public().Raw;
};

TEST_F(LegacyTrustTest, InputsAreCheckedBeforeTheSignerIsAsked) {
  struct Case {
    std::string name;
    // The key's length in bytes; the content doesn't matter to the checks before the signer.
    size_t key;
    std::vector<std::string> urls;
    std::string want;
  };
  const std::string https = "https://a.example";
  // Each refused case breaks one rule and keeps the other inputs valid, so the message shows which
  // check answered. The texts are compared whole.
  const std::vector<Case> cases{
      {"33-byte key",
       33,
       {https, "https://b.example"},
       "refused by policy: the v0 root is a 32-byte Ed25519 public key"},
      {"31-byte key",
       31,
       {https, "https://b.example"},
       "refused by policy: the v0 root is a 32-byte Ed25519 public key"},
      {"one URL",
       32,
       {https},
       "refused by policy: the epoch-1 doc names exactly two controller URLs (two "
       "Korvel-controlled DNS names)"},
      {"three URLs",
       32,
       {https, "https://b.example", "https://c.example"},
       "refused by policy: the epoch-1 doc names exactly two controller URLs (two "
       "Korvel-controlled DNS names)"},
      {"ftp",
       32,
       {"ftp://a.example", https},
       "refused by policy: controller URL \"ftp://a.example\" must be https"},
      {"http on a public host",
       32,
       {https, "http://ctl.example"},
       "refused by policy: controller URL \"http://ctl.example\" must be https"},
      {"https without a host",
       32,
       {"https://", https},
       "refused by policy: controller URL \"https://\" must be https"},
      {"equal URLs", 32, {https, https}, "refused by policy: the two controller URLs must differ"},
      // Past every check: the missing signer is the answer.
      {"loopback http with and without a port",
       32,
       {"http://127.0.0.1:8443", "http://localhost"},
       "core: Signer isn't built in this build"},
      {"localhost with a port",
       32,
       {"http://localhost:1", "http://127.0.0.1"},
       "core: Signer isn't built in this build"},
  };
  auto signer = core.Signer;
  // Without a signer, a call that gets past the input checks ends in the "isn't built" error,
  // which proves that they passed and ran first.
  core.Signer = nullptr;
  for (const Case& tc : cases) {
    auto r = PrepareLegacy(ctx, core, "org_none", Bytes(tc.key, 1), tc.urls, now);
    // EXPECT and not ASSERT: an early return from the test would skip the line that puts the
    // signer back.
    EXPECT_EQ(Err(r), tc.want) << tc.name;
  }
  core.Signer = signer;
}

// Moves an org through one obstacle at a time, so each call gets past the previous refusal and
// meets the next check in PrepareLegacy's order.
TEST_F(LegacyTrustTest, OrgsThatCantTakeTheDoc) {
  // No anchor key yet.
  const OrgID bare = SeedOrg();
  EXPECT_EQ(Err(PrepareLegacy(ctx, core, bare, rootPub, urls, now)),
            "refused by policy: the org has no owner key yet (the import creates it)");

  // A native org with an anchor: no v0_orgs row.
  signer::KeyResp made;
  // With an anchor the call now gets as far as the transaction, where the v0 lookup refuses it.
  ASSERT_TRUE(live_signer.h->Control().Call(
      ctx, "CreateAnchor", signer::CreateAnchorReq{.org = ParsedOrg(bare)}, &made));
  EXPECT_EQ(Err(PrepareLegacy(ctx, core, bare, rootPub, urls, now)),
            "refused by policy: the org isn't a v0 import");

  // An imported org with a second, native CA; then with its only CA retired.
  const std::string org = Imported();
  ASSERT_NE(org, "");
  // Read while the org has a single CA; once the second is inserted, this query would match two
  // rows.
  const std::string sha = Value(fmt::format("SELECT ca_sha FROM cas WHERE org_id = '{}'", org));
  // Clones the imported CA under a hash of 64 b's, of which the refusal prints the first twelve.
  // The column list leaves origin out, so the clone takes the column's default and not "v0".
  Sql(fmt::format(
      "INSERT INTO cas (id, org_id, ca_sha, curve, networks, not_before, not_after, pem, state, "
      "signer_key_ref) SELECT 'ca_native' || org_id, org_id, repeat('b', 64), curve, networks, "
      "not_before + interval '1 second', not_after, pem, 'staged', signer_key_ref FROM cas WHERE "
      "org_id = '{}'",
      org));
  EXPECT_EQ(Err(PrepareLegacy(ctx, core, org, rootPub, urls, now)),
            "refused by policy: CA bbbbbbbbbbbb isn't the active imported v0 CA: the epoch-1 doc "
            "anchors only that");
  // The clone goes by its origin and the imported CA stays but is retired, so this time the state
  // refuses it and not the origin.
  Sql(
      fmt::format("DELETE FROM cas WHERE org_id = '{0}' AND origin = 'korvel';"
                  "UPDATE cas SET state = 'retired' WHERE org_id = '{0}'",
                  org));
  EXPECT_EQ(Err(PrepareLegacy(ctx, core, org, rootPub, urls, now)),
            fmt::format("refused by policy: CA {} isn't the active imported v0 CA: the epoch-1 "
                        "doc anchors only that",
                        sha.substr(0, 12)));
  EXPECT_EQ(States(org), "<null>") << "nothing is recorded";
}

// One org goes through the whole exchange in order. Each step depends on the rows the earlier ones
// left, so the calls can't be reordered freely.
TEST_F(LegacyTrustTest, PrepareSignImport) {
  const std::string org = Imported();
  ASSERT_NE(org, "");
  const signer::PublicKeysResp keys = Keys(org);
  ASSERT_TRUE(keys.anchor);

  auto first = PrepareLegacy(ctx, core, org, rootPub, urls, now, "user:u1");
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(first->epoch, 1);
  EXPECT_EQ(first->signing_input, "korvel/1/trust\n");
  EXPECT_EQ(first->root_kid, protocol::Kid("ed25519", rootPub));
  EXPECT_EQ(first->anchor_next, keys.anchor->kid);
  std::optional<Bytes> body = B64UrlDecode(first->body);
  ASSERT_TRUE(body);
  // Both hashes are recomputed over the decoded bytes, which is what the ceremony signs.
  EXPECT_EQ(first->body_sha, sha(AsText(*body)));
  EXPECT_EQ(first->body_hash, protocol::BodyHash(*body));
  protocol::TrustDoc parsed;
  Status decoded = json::Unmarshal(AsText(*body), &parsed);
  ASSERT_TRUE(decoded) << Err(decoded);
  const protocol::TrustDoc* doc = &parsed;
  EXPECT_EQ(doc->pv, 1);
  EXPECT_EQ(doc->org, org);
  EXPECT_EQ(doc->epoch, 1);
  EXPECT_FALSE(doc->prev);
  EXPECT_EQ(doc->anchor, protocol::TrustKeyOf("ed25519", rootPub, Time{}));
  EXPECT_EQ(doc->controller.id, "ctl_test1");
  EXPECT_EQ(doc->controller.urls, urls);
  ASSERT_EQ(doc->controller.keys.size(), 1u);
  EXPECT_EQ(doc->controller.keys[0].kid, keys.controller[0].kid);
  // Only the date is compared: 2026-12-11 plus 365 days, with no leap day between.
  EXPECT_EQ(doc->controller.keys[0].not_after.substr(0, 10), "2027-12-11");
  EXPECT_EQ(doc->not_before, FormatRFC3339(now - std::chrono::seconds(60)));
  ASSERT_EQ(doc->cas.size(), 1u);
  EXPECT_EQ(doc->cas[0].ca_sha,
            Value(fmt::format("SELECT ca_sha FROM cas WHERE org_id = '{}'", org)));
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject"),
            fmt::format("user:u1 trust.prepare-legacy {}", org));
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail->>'root'"), first->root_kid);

  // Preparing again supersedes; the same body again in the same second
  // fails on the row's key and keeps what was there.
  const Time later = now + std::chrono::seconds(1);
  // One second moves not_before and the key expiry, which is enough for a new body and a new hash.
  // The actor is left out to reach the default.
  auto second = PrepareLegacy(ctx, core, org, rootPub, urls, later);
  ASSERT_TRUE(second) << Err(second);
  EXPECT_NE(second->body_sha, first->body_sha);
  EXPECT_EQ(States(org), "superseded,prepared");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor"), "operator:trust");
  auto again = PrepareLegacy(ctx, core, org, rootPub, urls, later);
  ASSERT_FALSE(again);
  // The duplicate surfaces as the store's own error and not as a policy refusal, so a caller can
  // tell the two apart.
  EXPECT_FALSE(Is(again.error(), core::kErrRefused)) << Err(again);
  EXPECT_EQ(States(org), "superseded,prepared");

  const std::string sha1 = first->body_sha.substr(0, 16);
  // The right root signed this one; it is refused only because its row has been superseded.
  auto stale = ImportSigned(ctx, core, org, AsBytes(Sign(*first, *root)), later, "user:u1");
  EXPECT_EQ(Err(stale),
            fmt::format("refused by policy: the signed body isn't the prepared epoch-1 body (sha "
                        "{}): sign exactly what prepare-legacy printed",
                        sha1));
  // Compares a 47-character prefix, which ends inside the parser's own message and so doesn't
  // depend on the rest of it.
  EXPECT_EQ(Err(ImportSigned(ctx, core, org, AsBytes("{}"), later, "user:u1")).substr(0, 47),
            "refused by policy: not a trust envelope: protoc");

  const std::string good = Sign(*second, *root);
  // Another root seals the very body that is prepared, so the row lookup and byte comparison pass
  // and the pinned root alone refuses it.
  auto other = protocol::testing::SeededEd25519(0x7b);
  auto forged = ImportSigned(ctx, core, org, AsBytes(Sign(*second, *other)), later, "user:u1");
  EXPECT_TRUE(Err(forged).starts_with(
      "refused by policy: the envelope doesn't verify as the root's epoch-1 doc: "))
      << Err(forged);
  // The second body was made at now + 1 s, so its not_before is now - 59 s; a clock at now - 5 min
  // is about four minutes too early.
  auto early = ImportSigned(ctx, core, org, AsBytes(good), now - std::chrono::minutes(5), "u");
  EXPECT_EQ(Err(early),
            "refused by policy: the envelope doesn't verify as the root's epoch-1 doc: trust: "
            "not_before hasn't passed");

  // A controller key replaced at the signer between prepare and import.
  Sql("INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, escrow_ref, "
      "created_at) SELECT ref || 'x', NULL, class, backend, decode(repeat('11', 32), 'hex'), "
      "sealed, escrow_ref, now() + interval '1 hour' FROM signer_keys WHERE class = 'controller' "
      "AND org_id IS NULL ORDER BY created_at DESC LIMIT 1");
  auto rotated = ImportSigned(ctx, core, org, AsBytes(good), later, "user:u1");
  // Removed before the result is checked, so the successful import below finds the original key
  // current again.
  Sql("DELETE FROM signer_keys WHERE class = 'controller' AND public = "
      "decode(repeat('11', 32), 'hex')");
  EXPECT_EQ(Err(rotated),
            fmt::format("refused by policy: controller key {} is no longer current: prepare again",
                        keys.controller[0].kid));

  const int64_t gen = Gen(ParsedOrg(org));
  // The same envelope was refused twice above, for its time and its key; neither failure used up
  // the prepared row.
  auto stored = ImportSigned(ctx, core, org, AsBytes(good), later, "user:u1");
  ASSERT_TRUE(stored) << Err(stored);
  EXPECT_EQ(*stored, 1);
  EXPECT_EQ(States(org), "superseded,imported");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(Value(fmt::format("SELECT convert_from(envelope, 'UTF8') || ' ' || state || ' ' || "
                              "controller_id FROM trust_docs WHERE org_id = '{}' AND epoch = 1",
                              org)),
            good + " current ctl_test1")
      << "the envelope is stored as received";
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "actor || ' ' || verb || ' ' || subject || ' ' || (detail->>'root')"),
            "user:u1 trust.import-signed 1 " + second->root_kid);

  // Stops at the row lookup, before the insert of a second epoch 1 is tried.
  EXPECT_EQ(Err(ImportSigned(ctx, core, org, AsBytes(good), later, "user:u1")),
            fmt::format("refused by policy: the signed body isn't the prepared epoch-1 body (sha "
                        "{}): sign exactly what prepare-legacy printed",
                        second->body_sha.substr(0, 16)))
      << "the row is no longer prepared";
  // The inputs equal an already recorded body, yet the answer is the refusal: the current-document
  // check runs before the insert that would hit the row's key.
  EXPECT_EQ(Err(PrepareLegacy(ctx, core, org, rootPub, urls, later)),
            "refused by policy: the org already has a trust doc: the root signs one epoch-1 doc "
            "per org (decision 129)");
}

TEST_F(LegacyTrustTest, TheEnvelopeCapAtItsBoundary) {
  const std::string org = Imported();
  ASSERT_NE(org, "");
  auto base = PrepareLegacy(ctx, core, org, rootPub, urls, now);
  ASSERT_TRUE(base) << Err(base);
  // Measured at the same now as the padded calls, so every other field keeps its length and only
  // the first URL grows.
  const size_t n = B64UrlDecode(base->body)->size();
  // 12096 body bytes are 16128 base64url characters: 16384 with the 256.
  ASSERT_LT(n, 12096u);
  // Adds exactly extra bytes: one slash and extra - 1 letters. extra must be at least 1, or the
  // unsigned subtraction wraps; the assertion above ensures it.
  auto padded = [&](size_t extra) {
    return std::vector<std::string>{urls[0] + "/" + std::string(extra - 1, 'p'), urls[1]};
  };
  auto at = PrepareLegacy(ctx, core, org, rootPub, padded(12096 - n), now);
  ASSERT_TRUE(at) << Err(at);
  EXPECT_EQ(at->body.size() + 256, 16384u);
  // 12097 is 4032 groups of three and one byte left over, which takes two characters: 16130, and
  // 16386 with the allowance. No body length gives 16385.
  auto over = PrepareLegacy(ctx, core, org, rootPub, padded(12097 - n), now);
  EXPECT_EQ(Err(over),
            "refused by policy: the epoch-1 envelope would be about 16386 bytes, over the agent's "
            "16384-byte cap");
  // The size refusal comes before the superseding, so the body at the limit is still the prepared
  // one.
  EXPECT_EQ(States(org), "superseded,prepared");
}

}  // namespace legacy_trust_test
}  // namespace korvel::importv0
