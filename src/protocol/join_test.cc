/*
 * Checks the bytes that joins and sign-ups hash or sign against inputs built by hand, so a change
 * of tag, item order or encoding shows up as a wrong digest. Items() is the independent model of
 * the framing: each test lists the expected items, and the code under test has to produce the same
 * hash or statement. The later tests check that a key triple hangs together and pin the JSON text
 * of the records, including which empty members are left out.
 */
#include "protocol/join.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

using testing::SeededEd25519;

// Length-prefixed bytes written out by hand: 4-byte big-endian length, then the item.
std::string Items(std::initializer_list<std::string_view> items) {
  std::string out;
  for (std::string_view it : items) {
    // The prefix keeps item borders distinct: "ab","c" and "a","bc" frame differently. A 17-byte
    // tag gets 00 00 00 11, and an empty item still adds four zero bytes.
    uint32_t n = static_cast<uint32_t>(it.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += it;
  }
  return out;
}

TEST(Join, SSOLockHashIsLengthPrefixed) {
  std::string input = Items({"korvel/1/sso-lock", "a", "b", "c"});
  // Four prefixes of 4 bytes, the 17-byte tag and three one-byte items: 16 + 17 + 3 = 36.
  ASSERT_EQ(input.size(), 36u);
  EXPECT_EQ(SSOLockHash("a", "b", "C"), Sha256(input));
  EXPECT_NE(SSOLockHash("a", "B", "c"), Sha256(input));  // only the user name is lower-cased
}

TEST(Join, ChallengeItems) {
  JoinChallengeInput in;
  in.nonce = "bm9uY2U";
  in.invite_code_hash = Bytes(32, 0xAB);
  in.org = NamedOrg("org_acme");
  in.controller = "ctl_1";
  in.shown = {"admin", "Ann", false};
  in.console_kid = "kconsole";
  // The hash goes into the challenge as base64url text, not as its 32 raw bytes; the SSO lock
  // below is treated alike.
  std::string codeHash = B64UrlEncode(in.invite_code_hash);
  // Without a machine key or SSO token, items 9 and 10 are four zero bytes each.
  std::string bare = Items({"korvel/1/join", in.nonce, codeHash, "org_acme", "ctl_1", "admin",
                            "Ann", "0", "kconsole", "", ""});
  EXPECT_EQ(bare.substr(bare.size() - 8), std::string(8, '\0'));
  EXPECT_EQ(JoinChallenge(in), Sha256(bare));

  in.shown.approve = true;
  in.machine_kid = "kmachine";
  in.sso_lock = Bytes(32, 1);
  EXPECT_EQ(JoinChallenge(in),
            Sha256(Items({"korvel/1/join", in.nonce, codeHash, "org_acme", "ctl_1", "admin", "Ann",
                          "1", "kconsole", "kmachine", B64UrlEncode(in.sso_lock)})));
}

TEST(Join, NewOrgRegisterChallenge) {
  EXPECT_EQ(NewOrgRegisterChallenge("n", "ctl", "acme", "Acme", "k1"),
            Sha256(Items({"korvel/1/new-org-register", "n", "ctl", "acme", "Acme", "k1"})));
  // The display name is hashed in NFC; an empty one is replaced by the handle.
  EXPECT_EQ(NewOrgRegisterChallenge("n", "ctl", "acme", "Cafe\xCC\x81", "k1"),
            Sha256(Items({"korvel/1/new-org-register", "n", "ctl", "acme", "Caf\xC3\xA9", "k1"})));
  // With no display name the digest equals that of the display name "acme".
  EXPECT_EQ(NewOrgRegisterChallenge("n", "ctl", "acme", "", "k1"),
            Sha256(Items({"korvel/1/new-org-register", "n", "ctl", "acme", "acme", "k1"})));
}

TEST(Join, ProofStatementAndKey) {
  std::shared_ptr<Ed25519Signer> console = SeededEd25519(41), machine = SeededEd25519(42);
  PublicKey ck = console->Public();
  std::string stmt = JoinProofStatement("org_acme", ck.Alg, ck.Raw, "nonce1");
  // The statement names the console key, and the machine key signs it below; that is what ties the
  // two together.
  EXPECT_EQ(stmt, Items({"korvel/1/join-proof", "org_acme", ck.Kid(), "ed25519",
                         B64UrlEncode(ck.Raw), "nonce1"}));

  PublicKey mk = machine->Public();
  Bytes sig = *machine->Sign(AsBytes(stmt));
  JoinTech tech{mk.Kid(), mk.Alg, B64UrlEncode(mk.Raw), B64UrlEncode(sig), "pc-1", {}};
  Result<PublicKey> k = tech.PublicKey();
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE(k->VerifySig(AsBytes(stmt), sig));

  // The kid belongs to the console key but pub to the machine key. The proof has no sig, yet it
  // yields its key at the end, so the key check doesn't cover the signature.
  JoinProof proof{"", ck.Kid(), mk.Alg, B64UrlEncode(mk.Raw)};
  EXPECT_TRUE(proof.PublicKey().error().SameAs(kErrInvalidPublicKey));  // kid of another key
  proof.kid = mk.Kid();
  proof.pub += "=";
  EXPECT_TRUE(proof.PublicKey().error().SameAs(kErrInvalidPublicKey));
  proof.pub = B64UrlEncode(mk.Raw);
  // The kid no longer matches either, since it hashes the algorithm name; the unknown algorithm is
  // the error that gets reported.
  proof.alg = "rsa";
  EXPECT_EQ(proof.PublicKey().error().text(), "protocol: unknown algorithm \"rsa\"");
  proof.alg = "ed25519";
  EXPECT_EQ(*proof.PublicKey(), mk);
}

TEST(Join, RecordsJson) {
  EXPECT_EQ(json::Marshal(JoinShown{"admin", "Ann", false}),
            R"({"role":"admin","name":"Ann","approve":false})");
  // The member register_ is written as "register".
  EXPECT_EQ(json::Marshal(NewOrgReq{"acme", "", "Ann", "ann", true}),
            R"({"handle":"acme","name":"Ann","ident":"ann","register":true})");
  JoinTech t{"k", "ed25519", "p", "s", "", json::RawJson{R"({"v": 1})"}};
  EXPECT_EQ(json::Marshal(t),
            R"({"kid":"k","alg":"ed25519","pub":"p","sig":"s","claims":{"v":1}})");
  EXPECT_EQ(json::Marshal(JoinProof{"", "k", "a", "p"}), R"({"kid":"k","alg":"a","pub":"p"})");

  // A claim whose members are all empty is left out.
  SameTPMProof p;
  p.v = 1;
  p.kid1 = {Bytes{1}, Bytes{2}, Bytes{3}};
  std::string j = json::Marshal(p);
  // Bytes members are written as padded standard base64, unlike the base64url strings in JoinTech.
  EXPECT_EQ(j, R"({"v":1,"kid1":{"attest":"AQ==","sig":"Ag==","public":"Aw=="}})");
  SameTPMProof back;
  ASSERT_TRUE(json::Unmarshal(j, &back));
  EXPECT_EQ(back.kid1, p.kid1);
  EXPECT_TRUE(back.kid2.empty());
  // A quoted number isn't converted.
  EXPECT_EQ(json::Unmarshal(R"({"v":"1"})", &back).error().text(),
            "json: cannot unmarshal string into field SameTPMProof.v of type int64");
}

}  // namespace
}  // namespace korvel::protocol
