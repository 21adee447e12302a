/*
 * Drives IssueTechCert against a seeded database and compares the answer, the certificate row and
 * the audit rows with what each request should leave. A test starts from Body, changes the fields
 * under test, has Req or Seal wrap the result with the tech's device key and passkey, and hands it
 * to Mint. Fields outside the signed body, such as the mint id and the addresses, are set on the
 * finished request. The tests share the fixture's org, tech and clock. Since a live certificate
 * blocks the same person's next mint, a success must go on the blocklist before that person can
 * mint again.
 */
#include "signer/mint/issue_tech_cert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dadaze/cert/cert.h"
#include "signer/custody/errors.h"
#include "signer/issue/unsafe_networks.h"
#include "signer/mint/mint_testing.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using testing::MintRefused;
using testing::SqlText;
using testing::SqlTime;
using testing::TechPerson;
using testing::TestKey;

class IssueTechCertTest : public testing::MintFixture {
 protected:
  // Turns a success into "ok" so that one EXPECT_EQ covers both outcomes, and an unexpected
  // refusal shows its own text in the failure output.
  static std::string Text(const Result<IssueTechCertResp>& r) {
    return r ? "ok" : r.error().text();
  }
  // Printed only when the audit comparison fails, so the stored JSON can be read next to the
  // wanted one. It selects the success op, so a refused row with the same mint id is not picked
  // up.
  std::string Detail(const IssueTechCertReq& r) {
    return Value(fmt::format(
        "SELECT detail::text FROM signer_audit WHERE op = 'IssueTechCert' AND subject = '{}'",
        r.mint));
  }
};

// The certificate, its row and its audit row; with an IPv4 address two
// networks, the IPv6 one first; a CA that ends first caps the not-after.
TEST_F(IssueTechCertTest, MintsALiveTechCertificate) {
  protocol::TechMintReq b = Body(org);
  IssueTechCertReq r = Req(tech, b);
  auto got = Mint(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->user, tech.user);
  EXPECT_EQ(got->approval, "");
  auto parsed = dadaze::cert::ParsePEM(got->pem);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const dadaze::cert::Certificate& c = parsed->cert;
  EXPECT_EQ(c.Fingerprint(), got->fp);
  EXPECT_EQ(c.Name(), "tech " + tech.user + " " + r.mint);
  // The address keeps the length /48 in the certificate. Subnet 7 is inside the org's tech prefix;
  // Refusals uses subnet 8 as the address outside it.
  EXPECT_EQ(PrefixList(c.Networks()), "[" + Addr(org, 7, 16) + "/48]");
  EXPECT_EQ(c.Groups(), std::vector<std::string>{"tech"});
  EXPECT_FALSE(c.IsCA());
  EXPECT_TRUE(c.UnsafeNetworks().empty());
  // The certificate's times are whole seconds, so the clock is floored first. With a clock of
  // 12:00:00.7 the certificate runs from 11:59:00 to 13:00:00: the minute before the clock is
  // added to the one-hour lifetime, not taken out of it.
  EXPECT_EQ(c.NotBefore(), std::chrono::floor<std::chrono::seconds>(clock) - 60s);
  EXPECT_EQ(c.NotAfter(), std::chrono::floor<std::chrono::seconds>(clock) + 1h);
  EXPECT_EQ(got->not_after, c.NotAfter());
  // The body carries the host key as base64url text while the certificate holds the raw bytes,
  // hence the decoding before the comparison.
  EXPECT_EQ(c.PublicKey(), *B64UrlDecode(b.host_pub));

  // The time and the PEM are compared inside SQL and come back as t or f, which avoids depending
  // on how the database prints a timestamp. concat_ws leaves out NULL arguments, so a column that
  // was unexpectedly NULL would shorten the string and fail the comparison.
  EXPECT_EQ(
      Value(fmt::format("SELECT concat_ws('|', org_id, ca_id, device_id IS NULL, subject_kind, "
                        "issuance_path, state, tech_user, tech_kid, array_to_string(groups, ','), "
                        "not_before = {}, pem = {}) FROM issued_certs WHERE fp = '{}'",
                        SqlTime(c.NotBefore()), SqlText(got->pem), got->fp)),
      fmt::format("{}|{}|t|tech|tech-mint|live|{}|{}|tech|t|t", org, CAId(org), tech.user,
                  tech.key.kid));
  // Doubled braces are literal ones to fmt. The text is compared as jsonb, so key order and
  // spacing don't matter, but a missing, extra or differently typed key does: lifetime_s must be
  // the number 3600, not a string.
  std::string want = fmt::format(
      R"({{"fp":"{}","user":"{}","kid":"{}","nonce":"{}","approval":"","lifetime_s":3600,)"
      R"("auth":"passkey","home_org":"","home_source":"","home_issuer":""}})",
      got->fp, tech.user, tech.key.kid, b.nonce);
  // The subquery ties the audit row to the key of the CA that signed. A row written with another
  // key or purpose is not selected, so it can't produce the wanted "true".
  EXPECT_EQ(Value(fmt::format("SELECT detail = {}::jsonb FROM signer_audit WHERE op = "
                              "'IssueTechCert' AND subject = '{}' AND key_ref = (SELECT "
                              "signer_key_ref FROM cas WHERE id = '{}') AND purpose = 'cert'",
                              SqlText(want), r.mint, CAId(org))),
            "true")
      << Detail(r);
  EXPECT_EQ(AllRefusedRows(r), "0");

  // An org with an IPv4 range and a CA that ends in 30 minutes.
  OrgID v4org = SeedOrg("", "100.64.4.0/22");
  // The CA ends before the one-hour lifetime would, which makes the CA's end the limit that
  // decides.
  Ready(v4org.Text(), clock + 30min);
  TechPerson t = NewTech(v4org.Text());
  IssueTechCertReq r4 = Req(t, Body(v4org));
  r4.v4_addr = "100.64.5.9";
  auto got4 = Mint(r4);
  ASSERT_TRUE(got4) << got4.error().text();
  auto parsed4 = dadaze::cert::ParsePEM(got4->pem);
  ASSERT_TRUE(parsed4);
  EXPECT_EQ(PrefixList(parsed4->cert.Networks()),
            "[" + Addr(v4org.Text(), 7, 16) + "/48 100.64.5.9/22]");
  // The certificate must end before its CA, by one second. With a clock of 12:00:00.7 the CA ends
  // at 12:30:00 in whole seconds and the certificate at 12:29:59, not at 13:00:00.
  EXPECT_EQ(got4->not_after, std::chrono::floor<std::chrono::seconds>(clock + 30min) - 1s);
}

// Every refusal in the order the mint makes them, with its refused row
// (or none, for the CA check and the signature).
TEST_F(IssueTechCertTest, Refusals) {
  // A person whose device and passkey work but whose role is viewer, so the request gets as far as
  // the role check.
  TechPerson stranger = NewTech(org, "viewer");
  // Never added to identity_keys, unlike the forgotten key, which has a row whose status is
  // changed. The two give different refusals.
  TestKey unknown;
  TestKey forgotten;
  AddKey(forgotten);
  Sql(fmt::format("UPDATE identity_keys SET status = 'forgotten' WHERE kid = '{}'", forgotten.kid));
  const std::string blocked_host = HexEncode(RandomBytes(32));
  // The blocklisted host key hangs on a past certificate of the stranger, not of the tech, because
  // the end of this test expects the tech to have no certificate rows at all.
  PastCert(org, stranger.user, clock - 48h, blocked_host);
  Sql(fmt::format(
      "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) SELECT org_id, fp, 'revoked', "
      "not_after FROM issued_certs WHERE org_id = '{}' AND host_pub = '\\x{}'",
      org, blocked_host));
  // Kept before any case runs, because one case overwrites ca_sha and has to put the real value
  // back.
  const std::string sha = Value(fmt::format("SELECT ca_sha FROM cas WHERE org_id = '{}'", org));

  using Change = std::function<void(protocol::TechMintReq&)>;
  // Applies the change before sealing, so the signature and the passkey assertion are made for the
  // changed body. The request is then refused for the changed field and not for a broken
  // signature.
  auto with = [&](Change change) {
    protocol::TechMintReq b = Body(org);
    change(b);
    return Req(org, Seal(tech, b));
  };
  // Only the key of this person is set. That is enough, since both cases that use it are refused
  // at the device key, before the person or the passkey is looked at.
  auto sealedBy = [&](const TestKey& k) {
    TechPerson p{.key = k};
    return Req(org, Seal(p, Body(org)));
  };
  // Returns a function instead of running the statement, so the SQL runs when its case does and
  // not while the table is built. The text is captured by value because the parameter is gone by
  // then.
  auto sql = [&](std::string text) { return [this, text] { Sql(text); }; };
  // One refusal. The request comes from a function so that it is built after the case's own setup
  // has run, and a case that changes the database also carries the statement that undoes it, which
  // lets the next case start from the same state.
  struct Case {
    std::string name;
    std::function<IssueTechCertReq()> make;
    std::string want;
    // Whether exactly one refused row is expected; false means that there must be none.
    bool row = true;
    bool prefix = false;  // want is the start of the text
    std::function<void()> before = {};
    std::function<void()> after = {};
  };
  // Formatted twice: the doubled braces leave a plain placeholder for the state, which the case
  // fills with "retired" or "active". The second pass needs fmt::runtime because this string is
  // not a compile-time constant.
  const std::string ca_rows = fmt::format("UPDATE cas SET state = '{{}}' WHERE org_id = '{}'", org);
  // Order matters when a case is added: a request with two faults gets the text of the earlier
  // check. The largest lifetime shows how big values are handled: it is reported as
  // 2562047h47m16s, which is 9,223,372,036 s, the most whole seconds that fit in 64-bit
  // nanoseconds. It is held at that bound and doesn't wrap round to a negative or small lifetime.
  const std::vector<Case> cases = {
      {"not an envelope", [&] { return Req(org, ToBytes("{}")); },
       MintRefused("not a device request envelope")},
      {"another purpose", [&] { return Req(org, Seal(tech, Body(org), {}, "fed-req")); },
       MintRefused("not a device request envelope")},
      {"a key introducing itself",
       [&] { return Req(org, Seal(tech, Body(org), {}, "dev-req", true)); },
       MintRefused("not a device request envelope")},
      {"an unknown key", [&] { return sealedBy(unknown); }, MintRefused("unknown device key")},
      {"a forgotten key", [&] { return sealedBy(forgotten); },
       MintRefused("the device key is forgotten")},
      {"another key's signature",
       [&] {
         // Signs with another key and then writes the tech's kid into the envelope. The key lookup
         // succeeds that way and only the signature is wrong.
         TechPerson other;
         auto env = protocol::ParseEnvelope(Seal(other, Body(org)), protocol::kRequestLimit);
         env->kid = tech.key.kid;
         return Req(org, ToBytes(env->Marshal()));
       },
       MintRefused("the request's signature doesn't verify")},
      {"a body that isn't strict",
       [&] { return Req(org, SealText(*tech.key.signer, R"({"op":"tech-mint","op":"x"})")); },
       MintRefused("body: protocol: not strict JSON: "), true, true},
      {"another op", [&] { return with([](auto& b) { b.op = "enroll"; }); },
       MintRefused("the request is enroll for " + org + " at ctl_test")},
      {"another org", [&] { return with([](auto& b) { b.org = "org_x"; }); },
       MintRefused("the request is tech-mint for org_x at ctl_test")},
      {"another audience", [&] { return with([](auto& b) { b.aud = "ctl_x"; }); },
       MintRefused("the request is tech-mint for " + org + " at ctl_x")},
      {"121 s old", [&] { return with([&](auto& b) { b.ts -= 121'000; }); },
       MintRefused("the request is outside the time window")},
      {"an SSO step-up", [&] { return with([](auto& b) { b.auth.kind = "sso"; }); },
       MintRefused("tech connect needs a passkey step-up on every mint (decision 185)")},
      {"no step-up kind", [&] { return with([](auto& b) { b.auth.kind = ""; }); },
       MintRefused("tech connect needs a passkey step-up on every mint (decision 185)")},
      {"an OIDC step-up", [&] { return with([](auto& b) { b.auth.kind = "oidc"; }); },
       MintRefused("tech connect needs a passkey step-up on every mint (decision 185)")},
      {"a passkey kind in capitals", [&] { return with([](auto& b) { b.auth.kind = "PASSKEY"; }); },
       MintRefused("tech connect needs a passkey step-up on every mint (decision 185)")},
      {"a 15-byte nonce",
       [&] { return with([](auto& b) { b.nonce = B64UrlEncode(RandomBytes(15)); }); },
       MintRefused(
           "auth refused: passkey_challenge: the request nonce isn't 16+ bytes of base64url")},
      {"a passkey without user verification",
       [&] { return Req(org, Seal(tech, Body(org), {.flags = auth::webauthn::kFlagUP})); },
       // The passkey verifier's own words, passed on.
       MintRefused("auth refused: passkey_verify: Error validating the authenticator response: "
                   "User verification required but flag not set by authenticator")},
      {"a passkey of no one here",
       [&] {
         // The assertion answers the right nonce but comes from an authenticator that isn't
         // registered here. Only the start of the text is compared, as what follows comes from the
         // passkey check.
         protocol::TechMintReq b = Body(org);
         auth::testing::SoftAuthenticator other;
         b.auth.assertion = json::RawJson{other.Assert(*B64UrlDecode(b.nonce))};
         return Req(tech, b);
       },
       MintRefused("auth refused: "), true, true},
      {"a person without a tech role", [&] { return Req(stranger, Body(org)); },
       MintRefused("the user has no tech role in this org")},
      {"a 31-byte host key",
       [&] { return with([](auto& b) { b.host_pub = B64UrlEncode(RandomBytes(31)); }); },
       MintRefused("host_pub must be a 32-byte X25519 key")},
      {"a padded host key", [&] { return with([](auto& b) { b.host_pub += "="; }); },
       MintRefused("host_pub must be a 32-byte X25519 key")},
      {"no active CA", [&] { return with([](auto&) {}); }, "no active CA: ", true, true,
       sql(fmt::format(fmt::runtime(ca_rows), "retired")),
       sql(fmt::format(fmt::runtime(ca_rows), "active"))},
      {"no tech prefix", [&] { return with([](auto&) {}); }, "the org has no tech prefix: ", true,
       true, sql(fmt::format("DELETE FROM prefixes WHERE org_id = '{}'", org)),
       sql(fmt::format("INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{}', '{}', 'tech')",
                       org, TechPrefix(org)))},
      {"an approval that doesn't exist",
       [&] { return with([](auto& b) { b.approval = "apr_none"; }); },
       MintRefused("no approval apr_none")},
      {"a suspended org", [&] { return with([](auto&) {}); }, MintRefused("the org is suspended"),
       true, false, sql(fmt::format("UPDATE orgs SET status = 'suspended' WHERE id = '{}'", org)),
       sql(fmt::format("UPDATE orgs SET status = 'active' WHERE id = '{}'", org))},
      {"a blocklisted host key",
       [&] { return with([&](auto& b) { b.host_pub = B64UrlEncode(*HexDecode(blocked_host)); }); },
       MintRefused("the host key is blocklisted")},
      {"lifetime 0", [&] { return with([](auto& b) { b.lifetime_s = 0; }); },
       MintRefused("lifetime 0s is outside (0, 10h0m0s], the org's maximum (never over 10h0m0s, "
                   "decision 185)")},
      {"the largest lifetime",
       [&] { return with([](auto& b) { b.lifetime_s = std::numeric_limits<int64_t>::max(); }); },
       MintRefused("lifetime 2562047h47m16s is outside (0, 10h0m0s], the org's maximum (never "
                   "over 10h0m0s, decision 185)")},
      {"a negative lifetime", [&] { return with([](auto& b) { b.lifetime_s = -1; }); },
       MintRefused("lifetime -1s is outside (0, 10h0m0s], the org's maximum (never over 10h0m0s, "
                   "decision 185)")},
      {"past a 2 h maximum", [&] { return with([](auto& b) { b.lifetime_s = 7201; }); },
       MintRefused("lifetime 2h0m1s is outside (0, 2h0m0s], the org's maximum (never over "
                   "10h0m0s, decision 185)"),
       true, false, [&] { SeedSetting(ParsedOrg(org), "tech_lifetime_max", R"("2h")"); },
       sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}'", org))},
      {"past the self-serve lifetime", [&] { return with([](auto& b) { b.lifetime_s = 7200; }); },
       MintRefused("over the self-serve limits (0 mints in 24 h, lifetime 2h0m0s): needs an "
                   "approval"),
       true, false, [&] { SeedSetting(ParsedOrg(org), "tech_selfserve_lifetime", R"("1h")"); },
       sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}'", org))},
      {"outside the tech prefix",
       [&] {
         // The address is changed on the finished request, so the tech's signature still holds and
         // the prefix check is what refuses it.
         IssueTechCertReq r = with([](auto&) {});
         r.v6_addr = Addr(org, 8, 16);
         return r;
       },
       MintRefused(Addr(org, 8, 16) + " is outside the org's tech prefix " + TechPrefix(org))},
      {"an IPv4 address without a range",
       [&] {
         IssueTechCertReq r = with([](auto&) {});
         r.v4_addr = "100.64.0.9";
         return r;
       },
       MintRefused("100.64.0.9 is outside the org's v4 range")},
      {"a CA row that isn't its PEM's", [&] { return with([](auto&) {}); },
       "signer: CA row doesn't match its PEM", false, false,
       sql(fmt::format("UPDATE cas SET ca_sha = '{}' WHERE org_id = '{}'", std::string(64, 'a'),
                       org)),
       sql(fmt::format("UPDATE cas SET ca_sha = '{}' WHERE org_id = '{}'", sha, org))},
      {"an org being deleted", [&] { return with([](auto&) {}); },
       "sign: signer: org retire refused: " + org + " is being deleted: its keys sign nothing",
       false, false, [&] { Retire(ParsedOrg(org), "requested"); },
       [&] { Retire(ParsedOrg(org), "cancelled"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before make, so that the request and the mint both meet the changed state.
    if (c.before) c.before();
    IssueTechCertReq r = c.make();
    auto got = Mint(r);
    // Undone before the first ASSERT, which would leave the test on failure and skip the restoring
    // statement.
    if (c.after) c.after();
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    if (c.prefix)
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    else
      EXPECT_EQ(text, c.want);
    // The error kind must agree with the text. A missing CA or tech prefix shows that the two
    // questions are separate: both leave a refused row, yet neither is kErrTechMintRefused.
    EXPECT_EQ(Is(got.error(), kErrTechMintRefused), c.want.starts_with(testing::kMintRefused));
    // The first count takes refused rows with whatever text, the second only those with this text.
    // Together they rule out a second row and a row that gives another reason than the caller got.
    EXPECT_EQ(AllRefusedRows(r), c.row ? "1" : "0");
    if (c.row) {
      EXPECT_EQ(RefusedRows(r, text), "1");
    }
  }
  // None of the refusals may have written a certificate. The stranger's seeded one has another
  // tech_user and isn't counted.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM issued_certs WHERE org_id = '{}' AND "
                              "tech_user = '{}'",
                              org, tech.user)),
            "0");
  // An org that doesn't exist fails in the runner, before any check.
  protocol::TechMintReq b = Body("org_none");
  IssueTechCertReq r = Req(org, Seal(tech, b));
  r.org = ParsedOrg("org_none");
  auto none = Mint(r);
  ASSERT_FALSE(none);
  EXPECT_FALSE(Is(none.error(), kErrTechMintRefused)) << none.error().text();
}

// The time window, the lifetime bound and the 24-hour count at their edges.
TEST_F(IssueTechCertTest, Boundaries) {
  // Each success is superseded before the next.
  auto mint = [&](const protocol::TechMintReq& b, const TechPerson& t) {
    auto got = Mint(Req(t, b));
    // Without this the next mint would be refused for the live certificate. Being on the blocklist
    // doesn't take a certificate out of the 24-hour count, which the 30 mints below rely on.
    if (got) Blocklist(b.org, got->fp);
    return Text(got);
  };
  // The timestamp is in milliseconds and the window is 120 s both ways, edges included: 120,000 ms
  // passes and 120,001 ms doesn't, whether early or late.
  for (int64_t skew : {-120'000, 120'000}) {
    protocol::TechMintReq b = Body(org);
    b.ts += skew;
    EXPECT_EQ(mint(b, tech), "ok") << skew;
    // A new body also brings a new nonce. The one just minted is spent, and reusing it could hide
    // the time check behind another refusal.
    b = Body(org);
    b.ts += skew + (skew < 0 ? -1 : 1);
    EXPECT_EQ(mint(b, tech), MintRefused("the request is outside the time window")) << skew;
  }
  protocol::TechMintReq b = Body(org);
  // Ten hours exactly is allowed, and without an approval, as no self-serve lifetime has been set
  // for this org.
  b.lifetime_s = 36000;
  EXPECT_EQ(mint(b, tech), "ok");
  b = Body(org);
  b.lifetime_s = 36001;
  EXPECT_EQ(mint(b, tech),
            MintRefused("lifetime 10h0m1s is outside (0, 10h0m0s], the org's maximum (never over "
                        "10h0m0s, decision 185)"));

  // A fresh person with 29 mints in the last 24 hours (one more exactly 24
  // hours ago does not count) mints a 30th, and the 31st needs an approval.
  TechPerson t = NewTech(org);
  // Were this row counted, the first mint below would already find 30 and be refused. It isn't, so
  // that mint finds 29 and succeeds, and the next one finds 30, the number in its refusal.
  PastCert(org, t.user, clock - 24h);
  for (int i = 0; i < 29; ++i) PastCert(org, t.user, clock - 23h);
  EXPECT_EQ(mint(Body(org), t), "ok");
  EXPECT_EQ(mint(Body(org), t),
            MintRefused("over the self-serve limits (30 mints in 24 h, lifetime 1h0m0s): needs an "
                        "approval"));
  protocol::TechMintReq approved = Body(org);
  // The approval lifts the count limit: the person still has 30 mints in the window and the
  // request passes.
  approved.approval = Approval(org, t);
  EXPECT_EQ(mint(approved, t), "ok");

  // With Per24h 0 every mint needs one.
  SeedSetting(ParsedOrg(org), "tech_mints_per_24h", "0");
  // Someone with no mints yet, to show that a limit of 0 means none at all and not unlimited;
  // hence "0 mints" in the refusal.
  TechPerson fresh = NewTech(org);
  EXPECT_EQ(mint(Body(org), fresh),
            MintRefused("over the self-serve limits (0 mints in 24 h, lifetime 1h0m0s): needs an "
                        "approval"));
  approved = Body(org);
  approved.approval = Approval(org, fresh);
  EXPECT_EQ(mint(approved, fresh), "ok");
}

// The nonce is spent only by a success; an approval by any success that
// names it, within the limits too; a live certificate refuses until it is
// on the blocklist.
TEST_F(IssueTechCertTest, SingleUse) {
  IssueTechCertReq first = Req(tech, Body(org));
  auto a = Mint(first);
  ASSERT_TRUE(a) << a.error().text();
  IssueTechCertReq again = first;
  // Only the mint id differs, so reuse is recognised by the signed request and not by the id that
  // came with it. The first certificate is still live here, yet the spent request is the reason
  // given.
  again.mint = "tmt_again";
  EXPECT_EQ(Text(Mint(again)), MintRefused("this request was already minted"));

  const std::string live =
      MintRefused("a live tech cert exists: control must supersede it (blocklist) first");
  IssueTechCertReq second = Req(tech, Body(org));
  EXPECT_EQ(Text(Mint(second)), live);
  EXPECT_EQ(RefusedRows(second, live), "1");
  // Another computer of the same person meets the same certificate.
  TestKey other;
  // The second device needs both its identity key and an approved tech device row for the same
  // user; otherwise the request would be refused for the device.
  AddKey(other);
  Tech(ParsedOrg(org), other.kid, tech.user, "approved");
  TechPerson same{.user = tech.user, .key = other};
  // The passkey is moved, not copied, so the tech can't seal a request until it is moved back. The
  // request minted in between the later steps was sealed earlier and isn't affected.
  same.passkey = std::move(tech.passkey);
  EXPECT_EQ(Text(Mint(Req(same, Body(org)))), live);
  tech.passkey = std::move(same.passkey);

  // Superseded, the refused request goes through as it is.
  Blocklist(org, a->fp);
  auto b = Mint(second);
  ASSERT_TRUE(b) << b.error().text();
  Blocklist(org, b->fp);

  // An approval named within the limits is verified, spent and answered.
  protocol::TechMintReq named = Body(org);
  named.approval = Approval(org, tech);
  IssueTechCertReq with_approval = Req(tech, named);
  auto c = Mint(with_approval);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->approval, named.approval);
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'approval' FROM signer_audit WHERE op = "
                              "'IssueTechCert' AND subject = '{}'",
                              with_approval.mint)),
            named.approval);
  Blocklist(org, c->fp);
  // A fresh nonce and no live certificate leave the spent approval as the only thing wrong.
  protocol::TechMintReq reused = Body(org);
  reused.approval = named.approval;
  EXPECT_EQ(Text(Mint(Req(tech, reused))),
            MintRefused("approval " + named.approval + " was already used"));
  // An approval that doesn't cover the request is refused as
  // verifyTechApproval says, with its row.
  protocol::TechMintReq longer = Body(org);
  longer.lifetime_s = 7200;
  // The approval covers 3600 s and the request asks for 7200 s. Two hours would pass here without
  // an approval, so naming one that doesn't cover the request is refused even where none is
  // needed.
  longer.approval = Approval(org, tech, 3600);
  IssueTechCertReq refused = Req(tech, longer);
  const std::string text =
      MintRefused("approval " + longer.approval + " allows 3600s, the request asks 2h0m0s");
  EXPECT_EQ(Text(Mint(refused)), text);
  EXPECT_EQ(RefusedRows(refused, text), "1");
}

}  // namespace
}  // namespace korvel::signer
