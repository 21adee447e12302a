/*
 * Covers opening sealed documents, the generation memory, the restart decision and node contents.
 * The DocTest fixture makes a valid document, seals it with a fresh key and answers lookups for
 * that key alone; each refusal case then spoils one thing. The remaining tests need no keys and
 * work on plain values.
 */
#include "protocol/documents.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

class DocTest : public ::testing::Test {
 protected:
  std::shared_ptr<Ed25519Signer> key_ = testing::RandomEd25519();
  // Captures this, so it sees the members declared after it; that works because it is first called
  // once the fixture is complete.
  KeyLookup lookup_ = [this](std::string_view kid) -> Result<PublicKey> {
    ++lookups_;
    if (kid == key_->Public().Kid()) return key_->Public();
    return Fail(kErrUnknownKey);
  };
  int lookups_ = 0;
  const Error kErrUnknownKey = NewError("no such key");

  // The fingerprint and the encoded content come from the same bytes, so the result opens as it
  // stands. Refusal cases change one field afterwards.
  static Doc MakeDoc(std::string_view content) {
    Doc d;
    d.pv = 1;
    d.kind = "config";
    d.org = "org_1";
    d.dev = "dev_1";
    d.gen = 7;
    d.fp = ContentFP(content);
    d.issued_at = "2026-01-01T00:00:00Z";
    d.media = "application/yaml";
    d.content = B64UrlEncode(content);
    return d;
  }
  // Hides the free function of the same name inside the fixture, hence the protocol:: needed to
  // reach that one.
  std::string Seal(const Doc& d, std::string_view purpose = "doc") {
    std::string body = json::Marshal(d);
    return protocol::Seal(*key_, purpose, body, false)->Marshal();
  }
};

TEST_F(DocTest, OpenDoc) {
  Doc d = MakeDoc("pki: {}\n");
  std::string raw = Seal(d);
  Result<OpenedDoc> a = OpenDoc(raw, lookup_);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(AsText(a->content), "pki: {}\n");
  EXPECT_EQ(a->doc, d);
  // Opening the same text twice must give equal results, since OpenDoc keeps no state; refusing a
  // repeat is left to DocState.
  Result<OpenedDoc> b = OpenDoc(raw, lookup_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->doc, a->doc);
  EXPECT_EQ(b->content, a->content);
}

TEST_F(DocTest, OpenDocRefusals) {
  Doc upper = MakeDoc("x");
  // The digest has the same value but upper-case letters, and the comparison is of text, so it
  // must be refused.
  for (char& c : upper.fp) c = char(std::toupper(c));
  Result<OpenedDoc> r = OpenDoc(Seal(upper), lookup_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDocFingerprint));

  Doc bad_content = MakeDoc("x");
  // Padding isn't accepted. The fingerprint still fits the original content, but decoding comes
  // first and gives the error.
  bad_content.content += "=";
  r = OpenDoc(Seal(bad_content), lookup_);
  EXPECT_EQ(r.error().text(), "protocol: not strict JSON: content isn't base64url");

  r = OpenDoc(Seal(MakeDoc("x"), "ctl-resp"), lookup_);
  EXPECT_TRUE(Is(r.error(), kErrPurpose));

  // An unknown key fails with the lookup's error before any signature work.
  Envelope forged = *ParseEnvelope(Seal(MakeDoc("x")), kDocLimit);
  forged.kid = Kid("ed25519", Bytes(32, 0));
  forged.s = "AA";
  r = OpenDoc(forged.Marshal(), lookup_);
  EXPECT_TRUE(Is(r.error(), kErrUnknownKey));

  Envelope tampered = *ParseEnvelope(Seal(MakeDoc("x")), kDocLimit);
  // The new body is a consistent document whose fingerprint fits its content, so nothing but the
  // signature can give the swap away.
  tampered.b = B64UrlEncode(json::Marshal(MakeDoc("y")));
  r = OpenDoc(tampered.Marshal(), lookup_);
  EXPECT_TRUE(Is(r.error(), kErrUnauthenticated));

  // Sealed with the right key, so the signature holds and the refusal has to come from the strict
  // decoding after it.
  std::string dup_body = "{\"pv\":1,\"pv\":1}";
  r = OpenDoc(protocol::Seal(*key_, "doc", dup_body, false)->Marshal(), lookup_);
  EXPECT_EQ(r.error().text(), "protocol: not strict JSON: duplicate key \"pv\"");

  r = OpenDoc("[]", lookup_);
  EXPECT_TRUE(Is(r.error(), kErrNotStrictJSON));
}

TEST(DocState, AntiRollback) {
  DocState s;
  Doc d;
  d.kind = "config";
  d.gen = 1'000'000;
  EXPECT_TRUE(s.Check(3, d));  // no map yet: anything goes
  d.gen = 7;
  // Records generation 7, so the Check that follows with the same document is refused: the new
  // number must be greater, not equal.
  s.Commit(3, d);
  Status st = s.Check(3, d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrDocRollback));
  EXPECT_EQ(st.error().text(),
            "protocol: doc generation not greater than the last applied (anti-rollback): config "
            "gen 7 <= 7");
  d.gen = 8;
  EXPECT_TRUE(s.Check(3, d));
  Doc cert;
  cert.kind = "cert";
  cert.gen = 1;
  // Generations are kept per kind, so a first "cert" at 1 passes although "config" stands at 7.
  EXPECT_TRUE(s.Check(3, cert));
  s.Commit(3, cert);
  // A new epoch starts afresh with only the new kind's entry.
  d.gen = 1;
  // Generation 1 is below the recorded 7, but that was under epoch 3, and under epoch 4 there is
  // nothing to compare with.
  EXPECT_TRUE(s.Check(4, d));
  s.Commit(4, d);
  EXPECT_EQ(s.epoch, 4);
  // The "cert" entry has gone as well, because the first Commit under a new epoch empties the
  // whole map.
  EXPECT_EQ(s.gens, (std::map<std::string, int64_t>{{"config", 1}}));
  // An empty map (not absent) still checks, with 0 for kinds it lacks.
  DocState empty{4, std::map<std::string, int64_t>{}};
  Doc zero;
  zero.kind = "nft";
  // zero has the default generation 0, and the missing kind counts as 0 too, so 0 >= 0 refuses it.
  EXPECT_FALSE(empty.Check(4, zero));
}

TEST(ApplyFor, Multisets) {
  EXPECT_EQ(ApplyFor({"a", "b"}, {"b", "a"}), "");
  // The same names with a different count still ask for a restart.
  EXPECT_EQ(ApplyFor({"a"}, {"a", "a"}), "restart");
  EXPECT_EQ(ApplyFor({}, {}), "");
  EXPECT_EQ(ApplyFor({"a"}, {"b"}), "restart");
}

TEST(ParseNodeDoc, Rules) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // Text after the first JSON value must not matter.
  Result<NodeDoc> n = ParseNodeDoc("{\"v\":1,\"image\":\"" + digest + "\"} trailing");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->image, digest);

  struct Case {
    std::string in, want;
  };
  // Expected texts are given whole, since callers see them. "V" shows that member names are
  // case-sensitive, and null shows a value that skips the member loop, decodes to defaults and
  // fails on v 0.
  const Case cases[] = {
      {"{\"v\":1,\"image\":\"" + digest + "\",\"extra\":1}",
       "node doc: json: unknown field \"extra\""},
      {"{\"V\":1}", "node doc: json: unknown field \"V\""},
      {"", "node doc: EOF"},
      {"{\"v\":1", "node doc: unexpected EOF"},
      {"{\"v\" 1}", "node doc: invalid character '1' after object key"},
      {"{\"v\":2,\"image\":\"" + digest + "\"}",
       "node doc: v 2, image \"" + digest + "\" (v 1, sha256:<64 hex>)"},
      {"{\"v\":1,\"image\":\"sha256:" + std::string(64, 'A') + "\"}",
       "node doc: v 1, image \"sha256:" + std::string(64, 'A') + "\" (v 1, sha256:<64 hex>)"},
      {"null", "node doc: v 0, image \"\" (v 1, sha256:<64 hex>)"},
  };
  for (const Case& c : cases) {
    Result<NodeDoc> r = ParseNodeDoc(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A type error reads as the decoder's, behind the prefix.
  Result<NodeDoc> typed = ParseNodeDoc("{\"v\":\"1\"}");
  ASSERT_FALSE(typed);
  // Compares the beginning only, leaving the rest of the decoder's wording free to change.
  EXPECT_TRUE(typed.error().text().starts_with(
      "node doc: json: cannot unmarshal string into field NodeDoc.v"))
      << typed.error().text();

  EXPECT_TRUE(ValidImageDigest(digest));
  EXPECT_FALSE(ValidImageDigest("sha256:" + std::string(63, 'a')));
  // The length is right here, 7 + 64 = 71, so this case reaches the prefix test, while the one
  // above stops at the length.
  EXPECT_FALSE(ValidImageDigest("sha512:" + std::string(64, 'a')));
}

}  // namespace
}  // namespace korvel::protocol
