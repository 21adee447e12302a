/*
 * Checks the home statement and visit voucher readers and sealers through JSON built by hand.
 * ValidStatement and ValidVoucher each give a body that is accepted; small functions called Mut
 * then damage a fresh copy, and Reason reduces the outcome to the bare refusal text, empty on
 * success. The seal tests parse a valid body, seal it and compare the signed bytes with the
 * original JSON, so the field order in the builders matters. Cases also pin which rule answers
 * first when an input breaks more than one.
 */
#include "protocol/home_statement.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <functional>
#include <memory>

#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace home_statement_test {

using testing::SeededEd25519;

namespace bj = boost::json;

// Plain seeded Ed25519 keys: being a TPM or software key is just the key_kind text given to
// KeyEntry. kHomeCtl signs the envelopes and isn't listed in the valid statement, so it also
// serves as the unlisted key.
const std::shared_ptr<Ed25519Signer> kTpm = SeededEd25519(21);
const std::shared_ptr<Ed25519Signer> kAgent = SeededEd25519(22);
const std::shared_ptr<Ed25519Signer> kHomeCtl = SeededEd25519(23);

// The fields stand in the order HomeStatementKey describes them, and link and verified_computer
// are left out because the marshaller omits them when empty. KeyLookupAndSeal compares bytes and
// would fail on another order.
bj::object KeyEntry(const Signer& s, std::string keyKind, bj::array kinds) {
  PublicKey k = s.Public();
  return bj::object{{"kid", k.Kid()},      {"alg", k.Alg},   {"pub", B64UrlEncode(k.Raw)},
                    {"key_kind", keyKind}, {"kinds", kinds}, {"status", "approved"},
                    {"by", "oidc-auto"}};
}

// Key 0 is the TPM key with both kinds and key 1 the software key with tech; the cases address
// them by these indexes. not_after is exactly one hour after iat, the longest span accepted.
bj::object ValidStatement() {
  return bj::object{
      {"pv", 1},
      {"home", "org_home"},
      {"sub", "usr_1"},
      {"idp", bj::array{bj::object{{"iss", "https://idp"}, {"sub", "u1"}}}},
      {"keys", bj::array{KeyEntry(*kTpm, "tpm", {"admin", "tech"}),
                         KeyEntry(*kAgent, "software", {"tech"})}},
      {"rev", 4},
      {"iat", 1000},
      {"not_after", 1000 + 3'600'000},
      {"policy", {{"write_window", "15m"}}},
  };
}

// Statements and vouchers are refused with the same error kind and prefix, so this serves both
// sets of cases.
std::string Reason(const Status& s) {
  if (s) return "";
  EXPECT_TRUE(Is(s.error(), kErrMalformedHomeApproval)) << s.error().text();
  std::string prefix = "protocol: malformed home approval: ";
  EXPECT_EQ(s.error().text().rfind(prefix, 0), 0u) << s.error().text();
  return s.error().text().substr(prefix.size());
}
template <class T>
std::string Reason(const Result<T>& r) {
  return r ? "" : Reason(Status(std::unexpected(r.error())));
}

using Mut = std::function<void(bj::object&)>;
template <class V>
Mut Set(std::string k, V raw) {
  // Converted once and captured by value, since the Mut runs after this call has returned. A key
  // not yet in the object is added, so Set can also bring in unknown fields.
  bj::value v = bj::value_from(raw);
  return [k, v](bj::object& o) { o[k] = v; };
}
Mut Drop(std::string k) {
  return [k](bj::object& o) { o.erase(k); };
}
// Changes key i of the statement.
template <class V>
Mut OnKey(size_t i, std::string k, V raw) {
  // Key i must exist when the Mut runs, not when it is built, so after browserAlone just index 0
  // can be used.
  bj::value v = bj::value_from(raw);
  return [i, k, v](bj::object& o) { o["keys"].as_array()[i].as_object()[k] = v; };
}

// The issuer stays the same and sub runs from u0 to u(n-1), so the entries differ and the 17-entry
// case fails on the count, not on a repeat.
bj::array Identities(int n) {
  bj::array a;
  for (int i = 0; i < n; ++i)
    a.push_back(bj::object{{"iss", "https://idp"}, {"sub", "u" + std::to_string(i)}});
  return a;
}

TEST(HomeStatement, Cases) {
  std::string tpmKid = kTpm->Public().Kid();
  std::string agentKid = kAgent->Public().Kid();
  // Turns the valid statement into the smallest accepted browser one: the software key goes, and
  // the remaining key becomes a browser key with admin alone. Leaving tech in its kinds would
  // break the rule that a browser key is an admin key only.
  auto browserAlone = [](bj::object& o) {
    o["keys"].as_array().erase(o["keys"].as_array().begin() + 1);
    o["keys"].as_array()[0].as_object()["key_kind"] = "browser";
    o["keys"].as_array()[0].as_object()["kinds"] = bj::array{"admin"};
  };
  // The second change sees the result of the first. In then(browserAlone, OnKey(0, "kinds", ...))
  // the new kinds replace the ones browserAlone wrote; the other way round they would be lost.
  auto then = [](Mut a, Mut b) -> Mut {
    return [a, b](bj::object& o) {
      a(o);
      b(o);
    };
  };
  struct Case {
    std::string name;
    Mut mut;
    std::string reason;
  };
  // Some neighbouring cases differ by one step to reach the next rule. A browser key beside
  // another is first refused for its own kinds, admin and tech; with admin alone it passes its own
  // check and the rule about the list answers. Likewise a link on a lone browser key is refused by
  // the key's check before the two-key rule is reached. An empty by is refused as an empty string,
  // although Validate alone would take it as absent.
  const std::vector<Case> cases = {
      {"valid", [](bj::object&) {}, ""},
      {"16 identities", Set("idp", Identities(16)), ""},
      {"17 identities", Set("idp", Identities(17)), "more than 16 idp identities"},
      {"identity twice",
       Set("idp", bj::array{bj::object{{"iss", "a"}, {"sub", "b"}},
                            bj::object{{"iss", "a"}, {"sub", "b"}}}),
       "each idp names iss and sub, each at most 512 bytes, once"},
      {"zero keys", Set("keys", bj::array{}), "a statement lists 1 to 2 keys"},
      {"three keys",
       [](bj::object& o) {
         // The third key is well formed and has its own kid, so the count is all there is to
         // refuse.
         o["keys"].as_array().push_back(KeyEntry(*kHomeCtl, "software", {"tech"}));
       },
       "a statement lists 1 to 2 keys"},
      {"same kid twice",
       Set("keys", bj::array{KeyEntry(*kTpm, "tpm", {"admin"}), KeyEntry(*kTpm, "tpm", {"tech"})}),
       "key " + tpmKid + " is listed twice"},
      {"browser beside another", OnKey(0, "key_kind", "browser"),
       "a browser key is an admin key only"},
      {"browser admin beside another",
       then(OnKey(0, "key_kind", "browser"), OnKey(0, "kinds", bj::array{"admin"})),
       "a browser key's statement lists that key alone"},
      {"browser alone admin", browserAlone, ""},
      {"browser alone both kinds",
       then(browserAlone, OnKey(0, "kinds", bj::array{"admin", "tech"})),
       "a browser key is an admin key only"},
      {"browser alone tech", then(browserAlone, OnKey(0, "kinds", bj::array{"tech"})),
       "a browser key is an admin key only"},
      {"link on one of two", OnKey(1, "link", "same-machine"), ""},
      {"link on a lone key",
       then([](bj::object& o) { o["keys"].as_array().pop_back(); }, OnKey(0, "link", "tpm")),
       "a link is said only on a statement that lists the computer's two keys"},
      {"link on a browser key", then(browserAlone, OnKey(0, "link", "tpm")),
       "link \"tpm\" (same-machine or tpm, never on a browser key)"},
      {"link unknown", OnKey(1, "link", "usb"),
       "link \"usb\" (same-machine or tpm, never on a browser key)"},
      {"verified_computer on tpm key", OnKey(0, "verified_computer", bj::object{{"kind", "tpm"}}),
       "verified_computer is said only on a browser key, with kind same-machine or tpm"},
      {"verified_computer on browser",
       then(browserAlone, OnKey(0, "verified_computer", bj::object{{"kind", "tpm"}})), ""},
      {"verified_computer kind",
       then(browserAlone, OnKey(0, "verified_computer", bj::object{{"kind", "usb"}})),
       "verified_computer is said only on a browser key, with kind same-machine or tpm"},
      {"verified_computer unknown key",
       OnKey(0, "verified_computer", bj::object{{"kind", "tpm"}, {"x", 1}}),
       "verified_computer has no field \"x\""},
      {"exactly an hour", Set("not_after", 1000 + 3'600'000), ""},
      {"an hour and a millisecond", Set("not_after", 1000 + 3'600'001),
       "not_after is more than 1h0m0s after iat"},
      {"not_after before iat", Set("not_after", 999),
       "iat and not_after are Unix milliseconds, not_after after iat"},
      {"rev", Set("rev", -2), "rev -2"},
      {"pv", Set("pv", 0), "pv 0"},
      {"sub long", Set("sub", std::string(129, 's')), "home and sub are ids of at most 128 bytes"},
      {"no keys", Drop("keys"), "no \"keys\""},
      {"keys not list", Set("keys", bj::object{}),
       "keys: json: cannot unmarshal object into value of type []json.RawMessage"},
      {"key not object", Set("keys", bj::array{1}), "a key isn't an object"},
      {"key without kinds",
       [](bj::object& o) { o["keys"].as_array()[1].as_object().erase("kinds"); },
       "a key has no \"kinds\""},
      {"key unknown field", OnKey(1, "color", "red"), "a key has no field \"color\""},
      {"idp not list", Set("idp", bj::object{{"iss", "a"}, {"sub", "b"}}),
       "idp: json: cannot unmarshal object into value of type []json.RawMessage"},
      {"idp unknown field", Set("idp", bj::array{bj::object{{"iss", "a"}, {"sub", "b"}, {"x", 1}}}),
       "an idp has no field \"x\""},
      {"policy unknown", Set("policy", bj::object{{"x", "1"}}), "policy has no field \"x\""},
      {"key kid form", OnKey(1, "kid", "kshort"), "key.kid"},
      {"key pub of another", OnKey(1, "pub", KeyEntry(*kTpm, "", {}).at("pub")),
       "key " + agentKid + ": protocol: invalid public key: key doesn't recompute to kid " +
           agentKid},
      {"key_kind", OnKey(1, "key_kind", "hsm"), "key_kind \"hsm\""},
      {"no kinds", OnKey(1, "kinds", bj::array{}),
       "key " + agentKid + ": kinds lists 1 to 2 kinds"},
      {"kind twice", OnKey(1, "kinds", bj::array{"tech", "tech"}),
       "key " + agentKid + ": kinds names each of admin and tech at most once"},
      {"kind unknown", OnKey(1, "kinds", bj::array{"user"}),
       "key " + agentKid + ": kinds names each of admin and tech at most once"},
      {"status", OnKey(1, "status", "fine"), "status \"fine\""},
      {"by", OnKey(1, "by", "magic"), "by \"magic\""},
      {"empty string", OnKey(1, "by", ""), "an empty string"},
      {"null", Set("policy", nullptr), "a null value"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the Mut changes it in place.
    bj::object o = ValidStatement();
    c.mut(o);
    EXPECT_EQ(Reason(ParseHomeStatement(bj::serialize(o))), c.reason) << c.name;
  }
}

TEST(HomeStatement, KeyLookupAndSeal) {
  Result<HomeStatement> s = ParseHomeStatement(bj::serialize(ValidStatement()));
  ASSERT_TRUE(s) << s.error().text();
  const HomeStatementKey* k = s->Key(kAgent->Public().Kid());
  ASSERT_NE(k, nullptr);
  // Compares addresses: Key must return the entry inside s itself, not a copy.
  EXPECT_EQ(k, &s->keys[1]);
  EXPECT_EQ(*k->PublicKey(), kAgent->Public());
  EXPECT_EQ(s->Key(kHomeCtl->Public().Kid()), nullptr);

  Result<Envelope> env = SealHomeStatement(*kHomeCtl, *s);
  ASSERT_TRUE(env) << env.error().text();
  // Checks the envelope type as well as the signature, and returns the signed body.
  Result<Bytes> body = env->VerifyAs("home-statement", kHomeCtl->Public());
  ASSERT_TRUE(body);
  // Byte-for-byte equality shows that parsing and marshalling keep the field order and leave out
  // the unset optional fields. It also depends on Boost.JSON objects keeping insertion order.
  EXPECT_EQ(AsText(*body), bj::serialize(ValidStatement()));

  HomeStatement bad = *s;
  // One millisecond past the hour. The sealer refuses with the same text as the reader, because it
  // runs the marshalled body through that reader.
  bad.not_after = bad.iat + 3'600'001;
  EXPECT_EQ(Reason(SealHomeStatement(*kHomeCtl, bad)), "not_after is more than 1h0m0s after iat");
  // Starts again from the good statement, so that each refusal has a single cause.
  bad = *s;
  bad.keys[0].kinds.clear();
  EXPECT_EQ(Reason(SealHomeStatement(*kHomeCtl, bad)),
            "key " + bad.keys[0].kid + ": kinds lists 1 to 2 kinds");
}

// The fields follow the order of HomeVisitVoucher for the byte comparison in the Seal test. The
// kid names kAgent, the visiting device's key, while that test signs with kHomeCtl: the voucher's
// reader doesn't tie the kid to the signer.
bj::object ValidVoucher() {
  return bj::object{
      {"pv", 1},
      {"home", "org_home"},
      {"sub", "usr_1"},
      {"idp", {{"iss", "https://idp"}, {"sub", "u1"}}},
      {"aud", "org_away"},
      {"kid", kAgent->Public().Kid()},
      {"passkey", B64UrlEncode(Bytes(32, 3))},
      {"nonce", B64UrlEncode(Bytes(16, 4))},
      {"iat", 1'800'000'000'000},
  };
}

TEST(HomeVisitVoucher, Cases) {
  struct Case {
    std::string name;
    Mut mut;
    std::string reason;
  };
  // The wrong lengths are swapped on purpose of contrast: a 16-byte passkey and a 32-byte nonce
  // would each fit the other field. The padded nonce holds the right 16 bytes, so it is refused
  // for its "==" alone.
  const std::vector<Case> cases = {
      {"valid", [](bj::object&) {}, ""},
      {"no nonce", Drop("nonce"), "no \"nonce\""},
      {"idp without sub", [](bj::object& o) { o["idp"].as_object().erase("sub"); },
       "idp names iss and sub, each at most 512 bytes"},
      {"idp unknown key", [](bj::object& o) { o["idp"].as_object()["x"] = 1; },
       "idp has no field \"x\""},
      {"idp not object", Set("idp", 1), "idp isn't an object"},
      {"unknown", Set("exp", 1), "the body has no field \"exp\""},
      {"pv", Set("pv", 2), "pv 2"},
      {"aud long", Set("aud", std::string(129, 'a')),
       "home, sub and aud are ids of at most 128 bytes"},
      {"same org", Set("aud", "org_home"), "home and aud are the same org"},
      {"kid", Set("kid", "x"), "kid"},
      {"iat", Set("iat", -5), "iat"},
      {"passkey", Set("passkey", B64UrlEncode(Bytes(16, 3))),
       "passkey isn't a 32-byte hash, base64url"},
      {"nonce", Set("nonce", B64UrlEncode(Bytes(32, 3))), "nonce isn't 16 bytes, base64url"},
      {"nonce padded", Set("nonce", B64UrlEncode(Bytes(16, 3)) + "=="),
       "nonce isn't 16 bytes, base64url"},
  };
  for (const Case& c : cases) {
    bj::object o = ValidVoucher();
    c.mut(o);
    EXPECT_EQ(Reason(ParseHomeVisitVoucher(bj::serialize(o))), c.reason) << c.name;
  }
}

TEST(HomeVisitVoucher, Seal) {
  Result<HomeVisitVoucher> v = ParseHomeVisitVoucher(bj::serialize(ValidVoucher()));
  ASSERT_TRUE(v);
  Result<Envelope> env = SealHomeVisitVoucher(*kHomeCtl, *v);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->p, "home-visit");
  // The voucher has no optional fields, so the signed text must match the hand-built JSON in full.
  EXPECT_EQ(AsText(*env->Verify(kHomeCtl->Public())), bj::serialize(ValidVoucher()));
  // The voucher omits no empty fields, so the cleared nonce is written as "" and refused as an
  // empty string, before the 16-byte check and not as a missing field.
  v->nonce.clear();
  EXPECT_EQ(Reason(SealHomeVisitVoucher(*kHomeCtl, *v)), "an empty string");
}

}  // namespace home_statement_test
}  // namespace korvel::protocol
