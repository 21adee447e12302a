/*
 * Runs the controller operations on the fixture's service and database and checks both what is
 * sealed and what is refused. The first test drives the seven operations from one table of bodies,
 * verifies the sealed ones with the controller's public key and confirms that the audit table
 * doesn't grow. The others cover a database without instance keys, the answer of PublicKeys with
 * and without an org anchor, and the operation table that AddTrustOps fills. InitInstanceKeys has
 * to run before a seal can succeed, and the suite without keys depends on not calling it.
 */
#include "signer/trust/controller_ops.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "signer/custody/errors.h"
#include "signer/rpc/handler.h"
#include "signer/trust/public_keys.h"
#include "signer/trust/test_trust_fixture.h"
#include "signer/trust/trust_ops.h"

namespace korvel::signer {
namespace {

using testing::HasText;

class ControllerOpsTest : public testing::TrustFixture {};

TEST_F(ControllerOpsTest, BodyChecksThenASealByTheControllerKey) {
  // Creates the controller key that the seals below need. Its public half is taken from this
  // result and not from an envelope, so verification doesn't rest on what the envelope says about
  // itself.
  auto keys = InitInstanceKeys(s, ctx);
  ASSERT_TRUE(keys) << keys.error().text();
  protocol::PublicKey ctl{.Alg = "ed25519", .Raw = keys->at("controller").pub};
  using Op = Result<EnvelopeResp> (*)(const Service&, const Context&, const SignControllerReq&);
  struct Case {
    const char* name;
    // The operations share one signature, so a plain function pointer lets a single loop run them
    // all.
    Op op;
    const char* purpose;
    // The message shows which rule stopped a body. With "to":7, str reads the number as an empty
    // string, so checkFedReq answers as if to were absent. With "seq":0, the kind and the id pass
    // and 0 < 1 refuses.
    std::string body;
    std::string want;  // empty: sealed
  } cases[] = {
      {"resp req", &SignResponse, "ctl-resp",
       R"({"pv":1,"req":"8B7sY3CAq0nPvx5k2bVv6WiO4nGf0Vq3Zq2mJb8Xb2E"})", ""},
      {"resp empty req", &SignResponse, "ctl-resp", R"({"pv":1,"req":""})",
       "signer: a response must carry req"},
      {"resp no req", &SignResponse, "ctl-resp", R"({"pv":1})",
       "signer: a response must carry req"},
      {"pv 2", &SignResponse, "ctl-resp", R"({"pv":2,"req":"abc"})",
       "signer: the body isn't a protocol v1 object"},
      {"pv text", &SignResponse, "ctl-resp", R"({"pv":"1","req":"abc"})",
       "signer: the body isn't a protocol v1 object"},
      {"not strict", &SignResponse, "ctl-resp", R"({"pv":1,"pv":1})",
       "protocol: not strict JSON: duplicate key \"pv\""},
      {"doc tech", &SignDoc, "doc", R"({"pv":1,"kind":"tech"})", ""},
      {"doc unknown", &SignDoc, "doc", R"({"pv":1,"kind":"cert2"})",
       "signer: unknown doc kind \"cert2\""},
      {"doc kind in another case", &SignDoc, "doc", R"({"pv":1,"kind":"Cert"})",
       "signer: unknown doc kind \"Cert\""},
      {"doc no kind", &SignDoc, "doc", R"({"pv":1})", "signer: unknown doc kind \"\""},
      {"doc splash-tls", &SignDoc, "doc", R"({"pv":1,"kind":"splash-tls"})", ""},
      {"doc node crit placement", &SignDoc, "doc", R"({"pv":1,"kind":"node","crit":["placement"]})",
       "signer: a node doc must be crit"},
      {"doc node crit", &SignDoc, "doc", R"({"pv":1,"kind":"node","crit":["node"]})", ""},
      {"doc placement", &SignDoc, "doc", R"({"pv":1,"kind":"placement"})",
       "signer: a placement doc must be crit"},
      {"doc pv list", &SignDoc, "doc", R"({"pv":[1,2],"kind":"tech"})",
       "signer: the body isn't a protocol v1 object"},
      {"disc pv list", &SignDiscovery, "disc", R"({"pv":[1,2]})", ""},
      {"disc pv empty list", &SignDiscovery, "disc", R"({"pv":[]})",
       "signer: the body isn't a protocol v1 object"},
      {"grant accept seq 0", &SignGrant, "grant", R"({"pv":1,"kind":"accept","id":"g1","seq":0})",
       "signer: a grant doc needs an id and seq >= 1"},
      {"grant revoked", &SignGrant, "grant", R"({"pv":1,"kind":"revoked","id":"g1","seq":1})",
       "signer: unknown grant doc kind \"revoked\""},
      {"grant offer", &SignGrant, "grant", R"({"pv":1,"kind":"offer","id":"g1","seq":1})", ""},
      {"fed-req", &SignFedReq, "fed-req", R"({"pv":1,"from":"a","to":"b"})", ""},
      {"fed-req no to", &SignFedReq, "fed-req", R"({"pv":1,"from":"a","to":7})",
       "signer: a fed-req names from and to"},
      {"fed-resp", &SignFedResp, "fed-resp",
       R"({"pv":1,"req":"r","from":"a","to":"b","grant":"g","intake":true,"reason":"","ts":5})",
       ""},
      {"fed-resp note", &SignFedResp, "fed-resp",
       R"({"pv":1,"req":"r","from":"a","to":"b","grant":"g","intake":true,"reason":"","ts":5,"note":1})",
       "signer: a fed-resp has no field \"note\""},
      {"fed-resp intake false", &SignFedResp, "fed-resp",
       R"({"pv":1,"req":"r","from":"a","to":"b","grant":"g","intake":false,"reason":"","ts":5})",
       "signer: a fed-resp is an intake refusal naming req, from, to and grant"},
      {"fed-resp ts 0", &SignFedResp, "fed-resp",
       R"({"pv":1,"req":"r","from":"a","to":"b","grant":"g","intake":true,"reason":"","ts":0})",
       "signer: a fed-resp names its ts in Unix milliseconds"},
      {"fed-resp no reason", &SignFedResp, "fed-resp",
       R"({"pv":1,"req":"r","from":"a","to":"b","grant":"g","intake":true,"ts":5})",
       "signer: a fed-resp's reason is a string"},
      {"dns-req", &SignDNSReq, "dns-req", R"({"pv":1,"zone":"q1.example"})", ""},
      {"dns-req no zone", &SignDNSReq, "dns-req", R"({"pv":1,"zone":""})",
       "signer: a dns-req names its zone"},
  };
  // Counted after the keys are made, so rows that the set-up may write don't matter; the
  // comparison after the loop covers sealed and refused calls alike.
  std::string audits = Value("SELECT count(*) FROM signer_audit");
  for (const auto& c : cases) {
    // White space and member order stay as sent: the body is sealed as is.
    std::string body = c.body + " ";
    auto r = c.op(s, ctx, {.body = ToBytes(body)});
    if (!c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(HasText(r.error(), c.want)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto env = protocol::ParseEnvelope(r->envelope, protocol::kDocLimit);
    ASSERT_TRUE(env) << c.name;
    // The envelope carries no public key, so a verifier must already hold it; ctl plays that part
    // below.
    EXPECT_TRUE(env->pub.empty()) << c.name;
    // The purpose comes from the table and not from the envelope, so an operation wired to another
    // purpose string is caught here.
    auto got = env->VerifyAs(c.purpose, ctl);
    ASSERT_TRUE(got) << c.name;
    // The space added to the body would be lost in a parse and rewrite, so equality shows that the
    // received bytes were sealed.
    EXPECT_EQ(AsText(*got), body) << c.name;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit"), audits);
}

// A suite of its own: a fresh database without instance keys.
class NoControllerKeyTest : public testing::TrustFixture {};

TEST_F(NoControllerKeyTest, NothingSignsAndTheCustodyGateComesFirst) {
  // This body passes the checks for "disc", so the refusal has to come from the key lookup.
  auto r = SignDiscovery(s, ctx, {.body = ToBytes(R"({"pv":1})")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNoSuchKey));
  auto keys = PublicKeys(s, ctx, {});
  ASSERT_FALSE(keys);
  EXPECT_TRUE(Is(keys.error(), kErrNoSuchKey));

  // This service shares the keyless database but was given no more than a database and a backend.
  // Getting "floor" and not kErrNoSuchKey shows that ready() runs before the key lookup in
  // signController.
  Service cold;
  cold.DB = s.DB;
  cold.Backend = env;
  auto gated = SignDiscovery(cold, ctx, {.body = ToBytes(R"({"pv":1})")});
  ASSERT_FALSE(gated);
  EXPECT_EQ(RefusalCode(gated.error()), "floor");
}

TEST_F(ControllerOpsTest, PublicKeys) {
  // The flag is set before the keys are made; the answer is then expected to have an allocator
  // entry while dnsauth stays empty.
  s.Cfg.Allocator = true;
  ASSERT_TRUE(InitInstanceKeys(s, ctx));
  std::string bare = NewOrg();
  OrgID org = NewOrgWithAnchor();
  // An org without an anchor still gets the instance's keys, with the anchor left empty and no
  // error.
  auto none = PublicKeys(s, ctx, {.org = ParsedOrg(bare)});
  ASSERT_TRUE(none) << none.error().text();
  ASSERT_EQ(none->controller.size(), 1u);
  // The kid is recomputed from the returned key, so a kid that belongs to another key would fail.
  EXPECT_EQ(none->controller[0].kid, protocol::Kid("ed25519", none->controller[0].pub));
  EXPECT_TRUE(none->allocator);
  EXPECT_FALSE(none->dnsauth);
  EXPECT_FALSE(none->anchor);
  auto with = PublicKeys(s, ctx, {.org = org});
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_TRUE(with->anchor);
  EXPECT_EQ(with->anchor->pub, anchor_pub_);
}

// The table entries decode strictly and keep the refusal's identity, so
// the RPC layer answers Owner refusals with their code.
TEST_F(ControllerOpsTest, TableEntries) {
  OpTable t;
  // An empty handler already sits under this name, so AddTrustOps must replace it. An insert that
  // keeps existing entries would leave it empty and fail the test of t.at(name) below.
  t.emplace("SignResponse", OpHandler{});
  AddTrustOps(s, t);
  for (const char* name : {"SignResponse", "SignDoc", "SignDiscovery", "SignGrant", "SignFedReq",
                           "SignFedResp", "SignDNSReq", "SignTrustDoc", "SignStatement",
                           "PublicKeys", "BindOwner", "UnbindOwner", "RotateOwner"})
    EXPECT_TRUE(t.contains(name) && t.at(name)) << name;
  // Thirteen is the number of names in the loop, so an entry added to the table without being
  // listed there fails here.
  EXPECT_EQ(t.size(), 13u);
  OrgID org = NewOrgWithAnchor();
  // The body travels as base64 text inside the JSON call. The call carries no approval, so the
  // removal is refused, and the refusal must come through the table with its code.
  std::string body = StdB64Encode(
      AsBytes(R"({"pv":1,"op":"owner-unbind","org":")" + org.Text() + R"(","user":"u"})"));
  auto r = t.at("UnbindOwner")(ctx, R"({"org":")" + org.Text() + R"(","body":")" + body + R"("})");
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalCode(r.error()), "owner-approval");
  EXPECT_TRUE(HasText(
      r.error(),
      "signer: owner approval refused: an Owner's removal needs another Owner's passkey approval"));
}

}  // namespace
}  // namespace korvel::signer
