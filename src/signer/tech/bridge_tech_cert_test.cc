/*
 * Runs IssueBridgeTechCert end to end against the fixture's PostgreSQL database and a test
 * identity provider, then checks the answer, the parsed certificate and the rows left behind. The
 * helpers build a request that passes as it stands: an org with a bridge rule and a CA, a token
 * that meets the rule, and an address in the tech band. The tests then vary the org, the token,
 * the address or the limits. Time comes from the fixture's `clock`, except for the per-user mint
 * count, which goes by the database's now().
 */
#include "signer/tech/bridge_tech_cert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/testing/idp.h"
#include "base/random.h"
#include "dadaze/cert/cert.h"
#include "policy/egress/text.h"
#include "signer/custody/errors.h"
#include "signer/issue/v0_blocklist.h"
#include "signer/tech/tech_testing.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using auth::testing::TestIdp;
using auth::testing::TestKey;
using testing::HasText;

constexpr std::string_view kBridge = "kbridgebridgebridgebridgebr";

class BridgeTechTest : public testing::TechFixture {
 protected:
  // The signing key is made once for the suite, after the base class has set up, and is released
  // before the base class tears down.
  static void SetUpTestSuite() {
    TechFixture::SetUpTestSuite();
    key_ = new TestKey("ES256", "e1");
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
    TechFixture::TearDownTestSuite();
  }
  void SetUp() override {
    TechFixture::SetUp();
    // The base SetUp can skip or fail and still return here, so its state is asked before the
    // provider is used.
    if (IsSkipped() || HasFatalFailure()) return;
    idp.Publish({key_});
  }
  std::string Rule() const {
    // Doubled braces are fmt's escape for literal ones. The audience and role are the ones Token()
    // puts in by default, so the two must change together.
    return fmt::format(R"({{"issuer": "{}", "audiences": ["api://bridge"], "role": "Tech"}})",
                       idp.base());
  }
  // A bridged org with a /22 at 100.124.4.0 and its active CA.
  OrgID BridgedOrg(Time ca_not_after = {}) {
    OrgID org = SeedOrg("", "100.124.4.0/22");
    SeedV0(org, "bridged", Rule());
    // Time{} means "not given": the CA then runs a year past `clock`, well beyond a 10-hour
    // certificate, so it doesn't shorten the lifetime.
    SeedCAUntil(org, ca_not_after == Time{} ? clock + 24h * 365 : ca_not_after);
    return org;
  }
  // A token of the technician; extra members are appended as they are.
  std::string Token(std::string_view who = R"("oid": "oid-1", "preferred_username": "alice")",
                    std::string_view aud = "api://bridge") const {
    // Issue and expiry times follow the fixture's clock, with 300 seconds between them. `who` is
    // raw JSON members without braces, so a case can leave out or swap the identity claims.
    int64_t now = UnixSeconds(clock);
    return key_->Sign(
        fmt::format(R"({{"iss": "{}", "aud": "{}", {}, "roles": ["Tech"], "iat": {}, "exp": {}}})",
                    idp.base(), aud, who, now, now + 300));
  }
  // Valid as it stands for BridgedOrg(). Each call draws a new host key, so several requests for
  // one org differ in their keys. The default address is the first of the tech band: 256 + 128 =
  // 384 addresses above 100.124.4.0.
  IssueBridgeTechCertReq Req(const OrgID& org, std::string_view v4 = "100.124.5.128") {
    return {.org = org,
            .token = Token(),
            .host_pub = RandomBytes(32),
            .v4_addr = *IPAddr::Parse(v4),
            .bridge_kid = std::string(kBridge),
            .request_id = "req_1"};
  }
  // The refused audit rows' errors, checking their other columns.
  std::string Refusals(const OrgID& org) {
    // Rows are joined by newlines in id order, and no row gives an empty string. The fixed columns
    // sit in the WHERE clause, so a refusal written with, say, a wrong request id drops out and
    // the comparison fails.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(detail->>'error', E'\\n' ORDER BY id), '') FROM signer_audit "
        "WHERE org_id = '{}' AND op = 'IssueBridgeTechCert.refused' AND key_ref = '' AND purpose "
        "= 'cert' AND subject = '{}' AND request_id = 'req_1'",
        org, kBridge));
  }

  TestIdp idp;
  static inline TestKey* key_ = nullptr;
};

// For a valid request the response, the certificate, its issued_certs row, the mint row and the
// audit row must all agree with one another.
TEST_F(BridgeTechTest, SignsATechCertAndRecordsTheMint) {
  OrgID org = BridgedOrg();
  IssueBridgeTechCertReq req = Req(org);
  auto r = IssueBridgeTechCert(svc, ctx, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->subject, "oid-1");
  EXPECT_EQ(r->upn, "alice");

  auto parsed = dadaze::cert::ParsePEM(r->pem);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& c = parsed->cert;
  EXPECT_EQ(c.Fingerprint(), r->fp);
  EXPECT_EQ(c.Name(), "acme-tech-alice");
  ASSERT_EQ(c.Networks().size(), 1u);
  // The address is the requested one, but the mask is that of the org's /22 range, not a /32.
  EXPECT_EQ(c.Networks()[0].String(), "100.124.5.128/22");
  EXPECT_TRUE(c.UnsafeNetworks().empty());
  EXPECT_EQ(c.Groups(), std::vector<std::string>{"zindu-techs"});
  EXPECT_FALSE(c.IsCA());
  EXPECT_EQ(c.PublicKey(), req.host_pub);
  // Certificate times are whole seconds, so the fixture's clock is floored before comparing. The
  // start lies 60 seconds back and the end 10 hours ahead.
  const Time whole = std::chrono::floor<std::chrono::seconds>(clock);
  EXPECT_EQ(c.NotBefore(), whole - 60s);
  EXPECT_EQ(c.NotAfter(), whole + 10h);
  EXPECT_EQ(r->not_after, c.NotAfter());

  // The comparisons run in SQL and come back as t or f. concat_ws skips nulls, so a null column
  // would shorten the string and fail the match rather than show as f.
  EXPECT_EQ(Value(fmt::format(
                "SELECT concat_ws(' ', subject_kind, issuance_path, state, device_id IS NULL, "
                "networks::text, groups::text, not_before = {}, not_after = {}, host_pub = {}, "
                "pem = {}) FROM issued_certs WHERE fp = '{}'",
                testing::SqlTime(whole - 60s), testing::SqlTime(whole + 10h),
                testing::SqlBytes(req.host_pub), testing::SqlText(r->pem), r->fp)),
            "tech bridge-tech live t {100.124.5.128/22} {zindu-techs} t t t t");
  // The per-user limit counts rows of this table, so the issuer and subject must be stored as the
  // token gave them.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT concat_ws(' ', issuer = '{}', subject, upn, cert_fp = '{}', host_pub = {}, "
          "not_after = {}, request_id) FROM bridge_tech_mints WHERE org_id = '{}'",
          idp.base(), r->fp, testing::SqlBytes(req.host_pub), testing::SqlTime(whole + 10h), org)),
      "t oid-1 alice t t t req_1");
  // The audit row names the key of the active CA, where a refused row has an empty key_ref.
  std::string ca_ref = Value(
      fmt::format("SELECT signer_key_ref FROM cas WHERE org_id = '{}' AND state = 'active'", org));
  EXPECT_EQ(Audit(org, "IssueBridgeTechCert"),
            fmt::format(R"({}|oid-1|{{"fp": "{}", "v4": "100.124.5.128", "upn": "alice", )"
                        R"("bridge": "{}", "not_after": "{}"}})",
                        ca_ref, r->fp, kBridge, FormatRFC3339(whole + 10h)));
  EXPECT_EQ(Refusals(org), "");
}

// The subject is `oid` when there is one, else `sub`. The name prefers a user name claim and falls
// back to that subject: with sub "s-1" and upn "bob@acme" the name ends in bob@acme while the
// subject stays s-1.
TEST_F(BridgeTechTest, TheNameFallsBackToTheSubject) {
  struct Case {
    const char* who;
    const char* name;
    const char* subject;
  } cases[] = {
      {R"("oid": "oid-1", "sub": "s-1")", "acme-tech-oid-1", "oid-1"},
      {R"("sub": "s-1")", "acme-tech-s-1", "s-1"},
      {R"("sub": "s-1", "upn": "bob@acme")", "acme-tech-bob@acme", "s-1"},
  };
  OrgID org = BridgedOrg();
  for (const Case& c : cases) {
    IssueBridgeTechCertReq req = Req(org);
    req.token = Token(c.who);
    auto r = IssueBridgeTechCert(svc, ctx, req);
    ASSERT_TRUE(r) << c.who << ": " << r.error().text();
    EXPECT_EQ(dadaze::cert::ParsePEM(r->pem)->cert.Name(), c.name);
    EXPECT_EQ(r->subject, c.subject);
  }
}

TEST_F(BridgeTechTest, OnlyTheTechBandOfTheOrgsRange) {
  OrgID org = BridgedOrg();
  struct Case {
    const char* addr;
    const char* refusal;  // empty: signed
  } cases[] = {
      {"100.124.5.128", ""},
      {"100.124.5.254", ""},
      {"100.124.5.127", "100.124.5.127 isn't in the tech band (offsets 384-510)"},
      {"100.124.5.255", "100.124.5.255 isn't in the tech band (offsets 384-510)"},
      {"100.124.4.0", "100.124.4.0 isn't in the tech band (offsets 384-510)"},
      {"100.124.8.1", "100.124.8.1 isn't in the org's v4 range"},
      {"fd00::1", "fd00::1 isn't in the org's v4 range"},
  };
  std::string refusals;
  for (const Case& c : cases) {
    auto r = IssueBridgeTechCert(svc, ctx, Req(org, c.addr));
    if (!*c.refusal) {
      EXPECT_TRUE(r) << c.addr << ": " << (r ? "" : r.error().text());
      continue;
    }
    ASSERT_FALSE(r) << c.addr;
    std::string want = std::string("signer: bridge-tech refused: ") + c.refusal;
    EXPECT_TRUE(HasText(r.error(), want));
    // Collected in request order, to match the audit rows that Refusals() joins the same way.
    refusals += (refusals.empty() ? "" : "\n") + want;
  }
  EXPECT_EQ(Refusals(org), refusals);
  // The two signed addresses are the first and the last of the band; the refused ones stored
  // nothing.
  EXPECT_EQ(Count("issued_certs", org), "2");
  EXPECT_EQ(addrOffset(*IPAddr::Parse("100.124.4.0"), *IPAddr::Parse("100.124.5.254")), 510u);

  // An org without an IPv4 range has no band at all.
  OrgID no_v4 = SeedOrg();
  SeedV0(no_v4, "bridged", Rule());
  SeedCAUntil(no_v4, clock + 24h);
  // The address that signs for an org with a range gets the range message here, not the band one,
  // as there is no base to take an offset from.
  auto r = IssueBridgeTechCert(svc, ctx, Req(no_v4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      HasText(r.error(), "signer: bridge-tech refused: 100.124.5.128 isn't in the org's v4 range"));
}

// Each case starts from a fresh org and a valid request and spoils it through `setup`, so cases
// don't see one another's rows. The expected text tells which check answered.
TEST_F(BridgeTechTest, RefusalsOfTheOrgTheKeyAndTheToken) {
  struct Case {
    const char* name;
    std::function<void(const OrgID& org, IssueBridgeTechCertReq&)> setup;
    const char* want;  // after "signer: bridge-tech refused: "
  } cases[] = {
      {"31-byte host key before anything is read",
       [&](const OrgID& o, IssueBridgeTechCertReq& r) {
         // Removing the import has a refusal of its own, as the next case shows. Getting the host
         // key message instead proves that the key length is checked first.
         Sql(fmt::format("DELETE FROM v0_orgs WHERE org_id = '{}'", o));
         r.host_pub.pop_back();
       },
       "the host key is a 32-byte X25519 key"},
      {"never imported",
       [&](const OrgID& o, IssueBridgeTechCertReq&) {
         Sql(fmt::format("DELETE FROM v0_orgs WHERE org_id = '{}'", o));
       },
       "the org isn't a v0 import"},
      {"no longer bridged",
       [&](const OrgID& o, IssueBridgeTechCertReq&) {
         Sql(fmt::format("UPDATE v0_orgs SET state = 'detached' WHERE org_id = '{}'", o));
       },
       "the org isn't bridged (detached)"},
      {"no rule",
       [&](const OrgID& o, IssueBridgeTechCertReq&) {
         Sql(fmt::format("UPDATE v0_orgs SET bridge_tech_issuer = NULL WHERE org_id = '{}'", o));
       },
       "the org has no bridge_tech_issuer rule"},
      {"a rule that doesn't decode",
       [&](const OrgID& o, IssueBridgeTechCertReq&) {
         // `audiences` is a plain string here where the rule has a list, so decoding fails and the
         // org counts as having no rule.
         Sql(fmt::format(
             "UPDATE v0_orgs SET bridge_tech_issuer = '{{\"audiences\": \"x\"}}' WHERE org_id = "
             "'{}'",
             o));
       },
       "the org has no bridge_tech_issuer rule"},
      {"suspended",
       [&](const OrgID& o, IssueBridgeTechCertReq&) {
         Sql(fmt::format("UPDATE orgs SET status = 'suspended' WHERE id = '{}'", o));
       },
       "the org is suspended"},
      {"host key on the blocklist",
       [&](const OrgID& o, IssueBridgeTechCertReq& r) {
         // The blocklist row holds a certificate fingerprint, not a key. A revoked certificate row
         // with the same fingerprint and the request's host key is therefore seeded with it, to
         // link the two.
         Sql(fmt::format(
             "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, "
             "not_before, not_after, issuance_path, state, pem) SELECT '{0}', '{1}', id, 'tech', "
             "{2}, '{{}}', now(), now(), 'bridge-tech', 'revoked', '' FROM cas WHERE org_id = "
             "'{1}';"
             "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{1}', '{0}', "
             "'revoked', now())",
             std::string(64, 'a'), o, testing::SqlBytes(r.host_pub)));
       },
       "the host key is blocklisted"},
      {"host key on the predecessor's raw blocklist",
       [&](const OrgID& o, IssueBridgeTechCertReq& r) {
         // This entry is the fingerprint of the public key itself, so no certificate row is needed
         // for the match.
         Sql(fmt::format(
             "INSERT INTO v0_blocklist_raw (org_id, entry, form, reason) VALUES ('{}', '{}', "
             "'pubkey_fp', 'stolen')",
             o, policy::egress::V0PubkeyFP(r.host_pub)));
       },
       "the host key is blocklisted"},
      {"no token", [&](const OrgID&, IssueBridgeTechCertReq& r) { r.token.clear(); },
       "token: auth refused: bridge_tech_token: no token: the bridge must forward the tech's own "
       "token"},
      {"another audience",
       [&](const OrgID&, IssueBridgeTechCertReq& r) {
         r.token = Token(R"("oid": "oid-1")", "api://other");
       },
       "token: auth refused: oidc_audience: aud [api://other] isn't the org's bridge-tech "
       "audience"},
      {"an incomplete rule",
       [&](const OrgID& o, IssueBridgeTechCertReq&) {
         // This rule decodes but lacks audiences and a role. It gets past the check that a rule
         // exists and is refused at the token step, hence the "token:" prefix.
         Sql(
             fmt::format("UPDATE v0_orgs SET bridge_tech_issuer = '{{\"issuer\": \"x\"}}' WHERE "
                         "org_id = '{}'",
                         o));
       },
       "token: auth refused: bridge_tech_rule: the org has no complete bridge_tech_issuer rule"},
  };
  for (const Case& c : cases) {
    OrgID org = BridgedOrg();
    IssueBridgeTechCertReq req = Req(org);
    c.setup(org, req);
    auto r = IssueBridgeTechCert(svc, ctx, req);
    ASSERT_FALSE(r) << c.name;
    std::string want = std::string("signer: bridge-tech refused: ") + c.want;
    // The error has to match the sentinel through Is() as well as carry the right text.
    EXPECT_TRUE(Is(r.error(), kErrBridgeTechRefused)) << c.name;
    EXPECT_TRUE(HasText(r.error(), want)) << c.name;
    // One refused row, naming the sentinel once.
    EXPECT_EQ(Refusals(org), want) << c.name;
    EXPECT_EQ(Count("bridge_tech_mints", org), "0") << c.name;
  }
}

TEST_F(BridgeTechTest, FailuresThatAreNotRefusals) {
  OrgID org = BridgedOrg();
  // Without an active CA the call ends in a plain error, and the Refusals() check below shows that
  // no refused row is written for it.
  Sql(fmt::format("UPDATE cas SET state = 'retired' WHERE org_id = '{}'", org));
  auto r = IssueBridgeTechCert(svc, ctx, Req(org));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no active CA: no rows in result set");
  auto gone = IssueBridgeTechCert(svc, ctx, Req(ParsedOrg("org_not_here")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no such org");
  EXPECT_EQ(Refusals(org), "");

  // Only the database is set on this service, so the custody gate has to stop the call before it
  // gets as far as the token.
  Service unstarted;
  unstarted.DB = svc.DB;
  auto floor = IssueBridgeTechCert(unstarted, ctx, Req(org));
  ASSERT_FALSE(floor);
  EXPECT_TRUE(Is(floor.error(), kErrCustodyFloor));
  EXPECT_FALSE(unstarted.OIDC);  // the gate comes first
}

TEST_F(BridgeTechTest, ACAThatExpiresFirstBoundsTheLifetime) {
  OrgID org = BridgedOrg(clock + 2h);
  auto r = IssueBridgeTechCert(svc, ctx, Req(org));
  ASSERT_TRUE(r) << r.error().text();
  // The certificate ends one second before its CA. With the CA at clock + 2 h, the usual 10 hours
  // shrink to 2 hours less a second.
  EXPECT_EQ(r->not_after, std::chrono::floor<std::chrono::seconds>(clock + 2h) - 1s);
  // A shorter maximum lifetime of the org's policy.
  OrgID short_org = BridgedOrg();
  // The setting's value is JSON, so the duration brings its own quotes.
  SeedSetting(short_org, "tech_lifetime_max", R"("3h")");
  auto s = IssueBridgeTechCert(svc, ctx, Req(short_org));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->not_after, std::chrono::floor<std::chrono::seconds>(clock) + 3h);
}

TEST_F(BridgeTechTest, ThePerUserLimitCountsTheLastDayByTheDatabaseClock) {
  OrgID org = BridgedOrg();
  // Thirty earlier mints with the token's issuer and subject fill the limit exactly. created_at is
  // left to its column default.
  Sql(fmt::format(
      "INSERT INTO bridge_tech_mints (org_id, issuer, subject, cert_fp, host_pub, not_after, "
      "request_id) SELECT '{}', '{}', 'oid-1', 'fp' || n, '\\x00', now(), 'r' FROM "
      "generate_series(1, 30) n",
      org, idp.base()));
  auto r = IssueBridgeTechCert(svc, ctx, Req(org));
  ASSERT_FALSE(r);
  std::string want =
      "signer: bridge-tech refused: the per-user limit (30 in 24 h) is reached for oid-1";
  EXPECT_TRUE(HasText(r.error(), want));
  EXPECT_EQ(Refusals(org), want);
  // The refusal stores neither a certificate nor a mint, so a refused try doesn't count towards
  // the limit.
  EXPECT_EQ(Count("issued_certs", org), "0");
  EXPECT_EQ(Count("bridge_tech_mints", org), "30");

  // Another technician of the org is not limited by these.
  IssueBridgeTechCertReq other = Req(org);
  other.token = Token(R"("oid": "oid-2")");
  ASSERT_TRUE(IssueBridgeTechCert(svc, ctx, other));

  // A mint older than 24 hours no longer counts.
  Sql(fmt::format(
      "UPDATE bridge_tech_mints SET created_at = now() - interval '25 hours' WHERE id = (SELECT "
      "min(id) FROM bridge_tech_mints WHERE org_id = '{}')",
      org));
  auto again = IssueBridgeTechCert(svc, ctx, Req(org));
  ASSERT_TRUE(again) << again.error().text();
  // Thirty seeded rows plus the new one. The aged row is still stored but outside the window,
  // which held 29 before this request.
  EXPECT_EQ(Count("bridge_tech_mints", org, "subject = 'oid-1'"), "31");
}

// Eight requests compete for three places. If counting and inserting weren't serialised, several
// requests could each see fewer than three mints and all go through.
TEST_F(BridgeTechTest, ThePerUserLimitIsExactUnderConcurrentRequests) {
  OrgID org = BridgedOrg();
  SeedSetting(org, "tech_mints_per_24h", "3");
  constexpr int kRequests = 8;
  std::vector<IssueBridgeTechCertReq> reqs;
  // The requests are built before the threads start, so the fixture's helpers aren't called from
  // several threads.
  for (int i = 0; i < kRequests; ++i) reqs.push_back(Req(org));
  // Every request is held at its count until all have signed and reached
  // it, so that they meet there at once.
  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder) << holder.error().text();
  // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so each request stops at its first touch
  // of this table. The lock sits on a connection of its own and lasts until the COMMIT below.
  ASSERT_TRUE(
      (*holder)->ExecSimple(ctx, "BEGIN; LOCK TABLE bridge_tech_mints IN ACCESS EXCLUSIVE MODE"));
  std::atomic<int> signed_ok{0}, limited{0}, other{0};
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it. The rest is captured by
  // reference and outlives the threads, which are joined below.
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      auto r = IssueBridgeTechCert(svc, ctx, reqs[i]);
      if (r)
        ++signed_ok;
      else if (r.error().text().ends_with("the per-user limit (3 in 24 h) is reached for oid-1"))
        ++limited;
      else
        ++other;
    });
  std::string waiting;
  // Polls for up to 400 * 50 ms = 20 s until eight backends wait on a lock. The query leaves
  // itself out by matching its own text.
  for (int i = 0; i < 400 && waiting != std::to_string(kRequests); ++i) {
    std::this_thread::sleep_for(50ms);
    waiting = Value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query NOT LIKE "
        "'%pg_stat_activity%'");
  }
  // EXPECT rather than ASSERT, so that a miss still goes on to release the lock and join the
  // threads.
  EXPECT_EQ(waiting, std::to_string(kRequests));
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(signed_ok.load(), 3);
  EXPECT_EQ(limited.load(), kRequests - 3);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Count("bridge_tech_mints", org), "3");
  // The five limited requests got as far as signing, yet must leave no certificate row and no
  // success audit row.
  EXPECT_EQ(Count("issued_certs", org), "3");
  EXPECT_EQ(Count("signer_audit", org, "op = 'IssueBridgeTechCert'"), "3");
}

}  // namespace
}  // namespace korvel::signer
