/*
 * Checks statement bodies, envelopes and log entries as exact wire text: what gets encoded, which
 * inputs the parsers refuse and with what message, and which signatures count. The statement tests
 * start from one fixed statement, so a change to its fields also changes the JSON literal expected
 * here. Signed cases take that statement through body text, an envelope, signing and Marshal, then
 * parse the result before looking a signature up. Keys come from small fixed seeds, a different
 * number for a different signer.
 */
#include "registry/statement.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"
#include "registry/entry.h"
#include "registry/testing/log.h"

namespace korvel::registry {
namespace {

using protocol::testing::SeededEd25519;
using testing::MustParse;
using testing::Signed;

// The payload is raw JSON text and goes into the body as written, so its member order and spacing
// show up unchanged in the expected wire form.
Statement Body() {
  Statement st;
  st.type = "controller";
  st.org = "org_a";
  st.oseq = 3;
  st.oprev = "prevhash";
  st.ts = std::string(testing::kTs);
  st.payload.text = R"({"urls":["https://a.example"],"epoch":2,"hash":"h"})";
  return st;
}

TEST(StatementBody, WireFormAndHash) {
  std::string body = NewStatementBody(Body());
  // The whole text is compared because hashes and signatures cover these bytes: member order, the
  // absence of spaces and the pv that the fixture doesn't set are all part of the form.
  EXPECT_EQ(body,
            R"({"pv":1,"type":"controller","org":"org_a","oseq":3,"oprev":"prevhash",)"
            R"("ts":"2026-12-15T10:00:00Z","payload":{"urls":["https://a.example"],"epoch":2,)"
            R"("hash":"h"}})");
  // A statement without oprev still has the member, as an explicit null.
  Statement first = Body();
  first.oprev.reset();
  EXPECT_NE(NewStatementBody(first).find(R"("oprev":null)"), std::string::npos);

  Digest empty = Sha256(std::string_view());
  EXPECT_EQ(Hash(std::string_view()), B64UrlEncode(std::span<const uint8_t>(empty)));
  // A SHA-256 digest has 256 bits: 42 characters carry 6 bits each, which makes 252, and a 43rd
  // carries the last 4. No padding follows.
  EXPECT_EQ(Hash(std::string_view()).size(), 43u);
}

TEST(ParseStatement, Refusals) {
  const std::string body = B64UrlEncode(NewStatementBody(Body()));
  std::string padded = B64UrlEncode(std::string_view("{\"pv\":1}"));  // 8 bytes: needs padding
  std::string stray = B64UrlEncode(std::string_view("{}"));           // "e30": last char 0 bits
  // Two bytes are 16 bits and three characters hold 18, so two bits are spare. '0' is value 52
  // (110100) and '1' is 53 (110101), so just a spare bit changes. A lenient decoder would give
  // "{}" again, and two texts would stand for one body.
  stray.back() = '1';
  // The padding and stray-bit rows hold no full statement, so their expected message also shows
  // that base64url is checked before the body is decoded.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"tv 2", R"({"tv":2,"p":"registry","b":")" + body + R"(","sigs":null})",
       "registry: not a registry statement envelope"},
      {"entry purpose", R"({"tv":1,"p":"registry-entry","b":")" + body + R"(","sigs":null})",
       "registry: not a registry statement envelope"},
      {"padding", R"({"tv":1,"p":"registry","b":")" + padded + R"(==","sigs":null})",
       "registry: body isn't base64url"},
      {"stray bits", R"({"tv":1,"p":"registry","b":")" + stray + R"(","sigs":null})",
       "registry: body isn't base64url"},
      {"duplicate member", R"({"tv":1,"tv":1,"p":"registry","b":")" + body + R"("})",
       "protocol: not strict JSON: duplicate key \"tv\""},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = ParseStatement(c.data);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().text(), c.want) << c.name;
  }

  // A duplicate member inside the body is the strict decoder's refusal too.
  std::string dup = R"({"pv":1,"type":"org","org":"o","oseq":0,"oseq":1,"oprev":null,"ts":"x",)"
                    R"("payload":{}})";
  Result<Parsed> p =
      ParseStatement(R"({"tv":1,"p":"registry","b":")" + B64UrlEncode(dup) + R"(","sigs":null})");
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), protocol::kErrNotStrictJSON)) << p.error().text();
}

TEST(ParseStatement, HashIsOfTheCarriedBytes) {
  std::string body = NewStatementBody(Body());
  std::string spaced = body;
  spaced.insert(1, " ");  // same Statement, one byte more
  Parsed a = MustParse(NewStatementEnvelope(body).Marshal());
  Parsed b = MustParse(NewStatementEnvelope(spaced).Marshal());
  // A hash taken over a re-encoded Statement would come out equal for both, and would then no
  // longer identify the bytes that were signed.
  EXPECT_EQ(a.St, b.St);
  EXPECT_NE(a.Hash, b.Hash);
  EXPECT_EQ(a.Hash, Hash(body));
  EXPECT_EQ(AsText(a.Body), body);
}

TEST(SigBy, RolesKeysAndAlgorithms) {
  auto owner = SeededEd25519(7);
  auto other = SeededEd25519(8);
  std::string none = NewStatementEnvelope(NewStatementBody(Body())).Marshal();
  EXPECT_NE(none.find(R"("sigs":null)"), std::string::npos);
  // With no signer added the list is null rather than empty, and a lookup must answer false for it
  // without reading a list.
  Parsed unsigned_ = MustParse(none);
  for (std::string_view role : {kRoleOwner, kRoleAllocator, kRoleNewOwner})
    EXPECT_FALSE(unsigned_.SigBy(role, owner->Public())) << role;

  // One signature is looked up three times, first as it was made, then with another role, then
  // with another key, so role and key are each shown to matter.
  Parsed p = MustParse(Signed(Body(), {{owner.get(), "owner"}}));
  EXPECT_TRUE(p.SigBy(kRoleOwner, owner->Public()));
  EXPECT_FALSE(p.SigBy(kRoleAllocator, owner->Public()));
  EXPECT_FALSE(p.SigBy(kRoleOwner, other->Public()));

  // The same signature under another alg text doesn't count; an undecodable
  // one is skipped, and a later good one still counts.
  Parsed wrong_alg = p;
  (*wrong_alg.Env.sigs)[0].alg = "es256";
  EXPECT_FALSE(wrong_alg.SigBy(kRoleOwner, owner->Public()));
  Parsed bad_first = p;
  // The inserted signature has the right kid, algorithm and role and sits in front, so just its
  // text is bad. A lookup that gave up at the first matching record would miss the good one behind
  // it.
  bad_first.Env.sigs->insert(bad_first.Env.sigs->begin(),
                             Sig{owner->Public().Kid(), "ed25519", "owner", "!!"});
  EXPECT_TRUE(bad_first.SigBy(kRoleOwner, owner->Public()));
  // A signature over another body doesn't verify.
  Parsed moved = p;
  // The envelope and its signature stay as they were and the decoded Body alone grows by a space,
  // so this shows that the check reads Body.
  moved.Body.push_back(' ');
  EXPECT_FALSE(moved.SigBy(kRoleOwner, owner->Public()));
}

// A signer that always fails.
class Failing final : public protocol::Signer {
 public:
  // The public key is a real one, so the failure below comes from Sign and not from the key.
  protocol::PublicKey Public() const override { return SeededEd25519(9)->Public(); }
  Result<Bytes> Sign(std::span<const uint8_t>) const override { return Fail("hsm: gone"); }
};

TEST(SignStatement, AppendsOrLeavesUnchanged) {
  auto a = SeededEd25519(7);
  auto b = SeededEd25519(8);
  StatementEnvelope env = NewStatementEnvelope(NewStatementBody(Body()));
  ASSERT_TRUE(SignStatement(env, *a, "owner"));
  ASSERT_TRUE(SignStatement(env, *b, "allocator"));
  ASSERT_TRUE(SignStatement(env, *a, "owner"));  // nothing stops a second one
  ASSERT_EQ(env.sigs->size(), 3u);
  EXPECT_EQ((*env.sigs)[1].role, "allocator");
  EXPECT_EQ((*env.sigs)[1].kid, b->Public().Kid());
  EXPECT_EQ((*env.sigs)[1].alg, "ed25519");
  Parsed p = MustParse(env.Marshal());
  EXPECT_TRUE(p.SigBy(kRoleAllocator, b->Public()));

  // The copy already holds three signatures, so the comparison would show a half-added fourth as
  // well as a lost earlier one.
  StatementEnvelope before = env;
  Status st = SignStatement(env, Failing(), "owner");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "hsm: gone");
  EXPECT_EQ(env, before);

  StatementEnvelope broken = env;
  // The signer works this time and the added sign makes b invalid, so signing has to fail on the
  // envelope. The broken b must come back as it was, with no signature added.
  broken.b += "=";
  before = broken;
  EXPECT_FALSE(SignStatement(broken, *a, "owner"));
  EXPECT_EQ(broken, before);
}

TEST(Entry, SealAndParse) {
  auto alloc = SeededEd25519(2);
  Result<std::string> e0 = SealEntry(*alloc, 0, std::nullopt, "st0", "org_a", testing::kTs);
  ASSERT_TRUE(e0);
  Result<ParsedEntry> p0 = ParseEntry(*e0);
  ASSERT_TRUE(p0) << p0.error().text();
  EXPECT_EQ(
      AsText(p0->Body),
      R"({"gseq":0,"gprev":null,"statement":"st0","org":"org_a","ts":"2026-12-15T10:00:00Z"})");
  EXPECT_EQ(p0->Hash, Hash(p0->Body));
  EXPECT_EQ(p0->Raw, *e0);
  // The entry carries no public key, so whoever verifies it must bring the allocator's key.
  EXPECT_TRUE(p0->Env.pub.empty());
  EXPECT_TRUE(p0->Env.Verify(alloc->Public()));

  // The link to the previous entry is the hash of its body, as checked above, and not of its whole
  // envelope.
  Result<std::string> e1 = SealEntry(*alloc, 1, p0->Hash, "st1", "org_a", testing::kTs);
  ASSERT_TRUE(e1);
  EXPECT_EQ(*ParseEntry(*e1)->E.gprev, p0->Hash);

  // Another purpose is refused with the protocol's purpose error.
  protocol::Envelope other =
      *protocol::Seal(*alloc, "registry", std::span<const uint8_t>(p0->Body), false);
  // Signer and body are those of the good entry, which leaves the purpose as the one thing wrong.
  Result<ParsedEntry> bad = ParseEntry(other.Marshal());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "protocol: purpose outside the closed set");
}

}  // namespace
}  // namespace korvel::registry
