/*
 * Tests the approval reader and sealer by starting from one valid JSON body and changing it. The
 * table tests apply a single mutation to a fresh copy, serialize it, and compare the exact refusal
 * reason, or the empty string for acceptance. Because reasons are compared in full, the tables
 * also pin the order in which the reader's checks run. The remaining tests cover the strict JSON
 * stage, a seal, verify and read round trip, and the key sets derived from the structs.
 */
#include "protocol/home_approval.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <functional>
#include <memory>

#include "base/sha256.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

using testing::SeededEd25519;

namespace bj = boost::json;

// Different seeds keep the two roles apart: kDevice is the key the approval is about, and kHomeCtl
// signs the envelope.
const std::shared_ptr<Ed25519Signer> kDevice = SeededEd25519(5);
const std::shared_ptr<Ed25519Signer> kHomeCtl = SeededEd25519(6);

// Holds every member except gone, which would need status none. The status is approved, so the key
// carries its pub, and first is allowed because idp and req are both there. A mutation that
// removes one of these can therefore trip a rule about another.
bj::object ValidApproval() {
  PublicKey k = kDevice->Public();
  return bj::object{
      {"pv", 1},
      {"home", "org_home"},
      {"aud", "org_away"},
      {"req", BodyHash(std::string_view("question"))},
      {"sub", "usr_1"},
      {"key", {{"kid", k.Kid()}, {"alg", k.Alg}, {"pub", B64UrlEncode(k.Raw)}}},
      {"key_kind", "tpm"},
      {"kind", "admin"},
      {"status", "approved"},
      {"by", "manual"},
      {"rev", 0},
      {"iat", 1000},
      {"not_after", 2000},
      {"policy",
       {{"session_length", "16h"},
        {"ask", bj::array{"write_window", "sso_max_auth_age"}},
        {"sso", bj::array{bj::object{{"iss", "https://idp.example"}, {"client_id", "c1"}}}}}},
      {"idp", {{"iss", "https://idp.example"}, {"sub", "u-1"}}},
      {"first", "passkey"},
  };
}

// Gives "" for an accepted body, so both tables can compare plain strings. For a refusal it checks
// the error's identity and the fixed prefix, then returns only what follows the prefix.
std::string Reason(const Result<HomeApproval>& r) {
  if (r) return "";
  EXPECT_TRUE(Is(r.error(), kErrMalformedHomeApproval)) << r.error().text();
  std::string prefix = "protocol: malformed home approval: ";
  EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
  return r.error().text().substr(prefix.size());
}

// The index makes each iss different, so a list of n has n distinct issuers and only its length is
// under test.
bj::array Issuers(int n) {
  bj::array a;
  for (int i = 0; i < n; ++i)
    a.push_back(bj::object{{"iss", "https://i" + std::to_string(i)}, {"client_id", "c"}});
  return a;
}

TEST(HomeApproval, AcceptsAValidBody) {
  Result<HomeApproval> a = ParseHomeApproval(bj::serialize(ValidApproval()));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->key.kid, kDevice->Public().Kid());
  // Rebuilds the key from kid, alg and pub, which shows that the decoded texts still describe the
  // device key.
  EXPECT_EQ(*a->key.PublicKey(), kDevice->Public());
  ASSERT_TRUE(a->policy);
  EXPECT_EQ(a->policy->sso.size(), 1u);
  EXPECT_EQ(a->idp->sub, "u-1");
}

TEST(HomeApproval, Refusals) {
  using Mut = std::function<void(bj::object&)>;
  // The value is converted once and captured by copy, so the returned function doesn't depend on
  // this call's arguments when it runs later.
  auto set = [](std::string key, auto raw) -> Mut {
    bj::value v = bj::value_from(raw);
    return [key, v](bj::object& o) { o[key] = v; };
  };
  auto drop = [](std::string key) -> Mut { return [key](bj::object& o) { o.erase(key); }; };
  // Changes one member inside the policy and leaves the rest of it valid; it relies on
  // ValidApproval having a policy object.
  auto policy = [](std::string key, auto raw) -> Mut {
    bj::value v = bj::value_from(raw);
    return [key, v](bj::object& o) { o["policy"].as_object()[key] = v; };
  };
  std::string kid = kDevice->Public().Kid();
  struct Case {
    std::string name;
    Mut mut;
    std::string reason;
  };
  // Sizes and counts sit one past their limits: 129, 513 and 65 bytes, 33 entries, 17 issuers.
  // Some cases also fix an order. The 33 ask entries are all "a", yet the reason is the count, so
  // counting comes before the duplicate search. A pv given as text fails in the decoder, while pv
  // 2 decodes and fails in Validate.
  const std::vector<Case> cases = {
      {"req empty", set("req", ""), "an empty string"},
      {"policy null", set("policy", nullptr), "a null value"},
      {"empty key name", set("", 1), "an empty string"},
      {"unknown member", set("extra", 1), "the body has no field \"extra\""},
      {"case differs", set("Pv", 1), "the body has no field \"Pv\""},
      {"no pv", drop("pv"), "no \"pv\""},
      {"no not_after", drop("not_after"), "no \"not_after\""},
      {"key not object", set("key", "k"), "key isn't an object"},
      {"unknown in key", [](bj::object& o) { o["key"].as_object()["x"] = 1; },
       "key has no field \"x\""},
      {"unknown in idp", [](bj::object& o) { o["idp"].as_object()["name"] = "n"; },
       "idp has no field \"name\""},
      {"gone false", set("gone", false), "gone is true or absent"},
      {"gone as text", set("gone", "true"), "gone is true or absent"},
      {"policy not object", set("policy", 3), "policy isn't an object"},
      {"unknown in policy", policy("color", "red"), "policy has no field \"color\""},
      {"sso not list", policy("sso", bj::object{{"iss", "x"}}),
       "policy.sso: json: cannot unmarshal object into value of type []json.RawMessage"},
      {"issuer unknown key",
       policy("sso", bj::array{bj::object{{"iss", "x"}, {"client_id", "c"}, {"k", 1}}}),
       "an issuer has no field \"k\""},
      {"pv as text", set("pv", "1"),
       "json: cannot unmarshal string into field HomeApproval.pv of type int64"},
      {"pv 2", set("pv", 2), "pv 2"},
      {"home long", set("home", std::string(129, 'h')), "home is empty or over 128 bytes"},
      {"aud long", set("aud", std::string(129, 'a')), "aud is empty or over 128 bytes"},
      {"same org", set("aud", "org_home"), "home and aud are the same org"},
      {"req not hash", set("req", "abc"), "req isn't a body hash"},
      {"kind", set("kind", "user"), "kind \"user\""},
      {"status", set("status", "ok"), "status \"ok\""},
      {"by", set("by", "magic"), "by \"magic\""},
      {"key_kind", set("key_kind", "hsm"), "key_kind \"hsm\""},
      {"kid form", [](bj::object& o) { o["key"].as_object()["kid"] = "K123"; }, "key.kid"},
      {"pub without alg", [](bj::object& o) { o["key"].as_object().erase("alg"); },
       "key: protocol: invalid public key: key doesn't recompute to kid " + kid},
      {"approved without pub",
       [&](bj::object& o) {
         // Drops alg along with pub. With alg left in place the key check would run first and give
         // its own reason, so the rule about approvals would not be reached.
         o["key"] = bj::object{{"kid", kid}};
       },
       "an approval names the key's public key"},
      {"negative rev", set("rev", -1), "rev -1"},
      {"not_after equals iat", set("not_after", 1000),
       "iat and not_after are Unix milliseconds, not_after after iat"},
      {"iat zero", set("iat", 0), "iat and not_after are Unix milliseconds, not_after after iat"},
      {"idp iss long", [](bj::object& o) { o["idp"].as_object()["iss"] = std::string(513, 'i'); },
       "idp names iss and sub, each at most 512 bytes"},
      {"first other", set("first", "sms"), "first \"sms\""},
      {"first without req", drop("req"),
       "first is said only in an answer to a question asked by identity (idp and req)"},
      {"first without idp", drop("idp"),
       "first is said only in an answer to a question asked by identity (idp and req)"},
      {"gone with approved", set("gone", true), "gone is said only with status none"},
      {"policy value long", policy("write_window", std::string(65, '1')),
       "a policy value is over 64 bytes"},
      {"ask twice", policy("ask", bj::array{"a", "a"}),
       "ask names each window class once, by its setting key"},
      {"ask upper", policy("ask", bj::array{"Write"}),
       "ask names each window class once, by its setting key"},
      {"ask digit first", policy("ask", bj::array{"1a"}),
       "ask names each window class once, by its setting key"},
      {"ask 33", policy("ask", bj::array(33, bj::value("a"))), "more than 32 window classes"},
      {"17 issuers", policy("sso", Issuers(17)), "more than 16 issuers"},
      {"issuer long",
       policy("sso", bj::array{bj::object{{"iss", std::string(513, 'x')}, {"client_id", "c"}}}),
       "an issuer names iss and client_id, each at most 512 bytes"},
  };
  // A new body for each case keeps one mutation from leaking into the next; the name in the
  // message tells which row failed.
  for (const Case& c : cases) {
    bj::object o = ValidApproval();
    c.mut(o);
    EXPECT_EQ(Reason(ParseHomeApproval(bj::serialize(o))), c.reason) << c.name;
  }
}

TEST(HomeApproval, Accepts) {
  using Mut = std::function<void(bj::object&)>;
  std::string kid = kDevice->Public().Kid();
  // These sit on the allowed side of the rules. Sixteen issuers is exactly the limit. A validity
  // of 86400000 ms, a full day, is accepted because the one-hour limit belongs to the sealer and
  // not to the reader.
  const std::vector<std::pair<std::string, Mut>> cases = {
      {"pending with only kid",
       [&](bj::object& o) {
         // A kid without alg and pub skips the key check, and that is enough for any status other
         // than approved.
         o["key"] = bj::object{{"kid", kid}};
         o["status"] = "pending";
       }},
      {"gone with none",
       [](bj::object& o) {
         // Both must change together, since gone with the original approved status is refused.
         o["status"] = "none";
         o["gone"] = true;
       }},
      {"16 issuers", [](bj::object& o) { o["policy"].as_object()["sso"] = Issuers(16); }},
      {"valid for a day", [](bj::object& o) { o["not_after"] = 1000 + 86'400'000; }},
      {"no optional members",
       [](bj::object& o) {
         // Removes first together with idp and req; left behind alone, it would be refused.
         for (const char* k : {"req", "key_kind", "by", "policy", "idp", "first"}) o.erase(k);
       }},
  };
  for (const auto& [name, mut] : cases) {
    bj::object o = ValidApproval();
    mut(o);
    EXPECT_EQ(Reason(ParseHomeApproval(bj::serialize(o))), "") << name;
  }
}

TEST(HomeApproval, StrictCheckComesFirst) {
  std::string body = bj::serialize(ValidApproval());
  // substr(1) drops the opening brace, so the text starts with a second pv ahead of the original
  // one. The tree can't be used for this, as an object holds a name once.
  std::string dup = "{\"pv\":1," + body.substr(1);
  EXPECT_EQ(Reason(ParseHomeApproval(dup)), "protocol: not strict JSON: duplicate key \"pv\"");
  // One byte over the limit. The text is only spaces, yet the reason is the size, so the size is
  // checked before the content.
  EXPECT_EQ(Reason(ParseHomeApproval(std::string(65537, ' '))),
            "protocol: not strict JSON: 65537 bytes over the 65536 limit");
  EXPECT_EQ(Reason(ParseHomeApproval("[1]")),
            "protocol: not strict JSON: the top level must be an object");
}

TEST(HomeApproval, SealReadsItsOwnEncoding) {
  Result<HomeApproval> a = ParseHomeApproval(bj::serialize(ValidApproval()));
  ASSERT_TRUE(a);
  a->pv = 0;  // the sealer puts 1
  // Exactly one hour, the longest validity the sealer accepts.
  a->not_after = a->iat + 3'600'000;
  Result<Envelope> env = SealHomeApproval(*kHomeCtl, *a);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->p, "home-approval");
  // The envelope leaves out the signer's public key, so the verifier has to bring it, as the next
  // call does.
  EXPECT_TRUE(env->pub.empty());
  Result<Bytes> body = env->VerifyAs("home-approval", kHomeCtl->Public());
  ASSERT_TRUE(body);
  Result<HomeApproval> back = ParseHomeApproval(AsText(*body));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pv, 1);
  // Encoding the record that was read back must give the signed bytes again, so no member is lost
  // or changed on the way.
  EXPECT_EQ(json::Marshal(*back), AsText(*body));
  // A false gone must be left out of the text, because the reader refuses an explicit false.
  EXPECT_EQ(AsText(*body).find("gone"), std::string_view::npos);

  // One millisecond past the hour is enough for a refusal.
  a->not_after += 1;
  EXPECT_EQ(SealHomeApproval(*kHomeCtl, *a).error().text(),
            "protocol: malformed home approval: not_after is more than 1h0m0s after iat");

  // Nothing is signed that the reader would refuse.
  HomeApproval bad = *back;
  // The validity is still within the hour, so this refusal comes from reading the encoding back.
  bad.kind = "root";
  EXPECT_EQ(SealHomeApproval(*kHomeCtl, bad).error().text(),
            "protocol: malformed home approval: kind \"root\"");
  HomeApproval empty = *back;
  // alg stays set, so the key check runs and fails before the rule that an approval names its
  // public key.
  empty.key.pub.clear();
  EXPECT_EQ(SealHomeApproval(*kHomeCtl, empty).error().text(),
            "protocol: malformed home approval: key: protocol: invalid public key: key doesn't "
            "recompute to kid " +
                empty.key.kid);
}

TEST(HomeApproval, KeySetsComeFromTheRecords) {
  // The sets come from the described data members, so the static kJsonOmitEmpty array is not among
  // them.
  EXPECT_EQ(home::JsonFields<HomeApprovalKey>(),
            (std::set<std::string, std::less<>>{"kid", "alg", "pub"}));
  // The 16 members of ValidApproval plus gone. A member added to the description becomes an
  // accepted key and changes this count.
  EXPECT_EQ(home::JsonFields<HomeApproval>().size(), 17u);
}

}  // namespace
}  // namespace korvel::protocol
