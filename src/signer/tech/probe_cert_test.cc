/*
 * Exercises IssueProbeCert against the fixture's PostgreSQL database, mostly by preparing an org
 * that would pass and then taking one condition away. Each outcome is checked in the returned
 * error or certificate and in the rows it leaves in issued_certs and signer_audit. The fixture's
 * `clock` drives the certificate times and the hourly limit, so tests move rows in time instead of
 * waiting. The last test goes through the operation table with JSON requests.
 */
#include "signer/tech/probe_cert.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "dadaze/cert/cert.h"
#include "signer/custody/errors.h"
#include "signer/tech/tech_ops.h"
#include "signer/tech/tech_testing.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using testing::HasText;

class ProbeCertTest : public testing::TechFixture {
 protected:
  // An org ready for probing: CA, infra prefix, a placed edge instance.
  OrgID ReadyOrg(Time ca_not_after = {}) {
    OrgID org = SeedOrg();
    // Time{} means "not given" and makes the CA outlast a ten-minute certificate by far, so that
    // it doesn't cut the lifetime.
    SeedCAUntil(org, ca_not_after == Time{} ? clock + 24h * 365 : ca_not_after);
    InfraPrefix(org);
    SeedPlacement(org);
    return org;
  }
  void InfraPrefix(const OrgID& org) {
    // set_masklen changes the mask and keeps the address, so the infra prefix is the /56 that
    // starts where the org's own prefix starts.
    Sql(fmt::format(
        "INSERT INTO prefixes (org_id, prefix, purpose) SELECT id, set_masklen(v6_prefix, 56), "
        "'infra' FROM orgs WHERE id = '{}'",
        org));
  }
  std::string Host() { return B64UrlEncode(RandomBytes(32)); }
  Result<IssueProbeCertResp> Issue(const OrgID& org, std::string host = "") {
    // An empty `host` is replaced by a new random key, so a test of the empty key has to call
    // IssueProbeCert itself.
    return IssueProbeCert(svc, ctx, org, host.empty() ? Host() : host, "req_1");
  }
  std::string Refusals(const OrgID& org) {
    // The fixed columns are part of the WHERE clause: a refused row with a wrong subject or
    // request id is not returned, and the comparison fails. No row gives an empty string.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(detail->>'error', E'\\n' ORDER BY id), '') FROM signer_audit "
        "WHERE org_id = '{}' AND op = 'IssueProbeCert.refused' AND key_ref = '' AND purpose = "
        "'cert' AND subject = 'probe' AND request_id = 'req_1'",
        org));
  }
};

TEST_F(ProbeCertTest, IssuesALiveTenMinuteCertAtTheProbeAddress) {
  OrgID org = SeedOrg();
  // Fixed prefixes replace the seeded ones so that the probe address can be written out in full
  // below.
  Sql(fmt::format("UPDATE orgs SET v6_prefix = 'fd00:aa:bb::/48' WHERE id = '{}'", org));
  SeedCAUntil(org, clock + 24h * 365);
  Sql(fmt::format(
      "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{}', 'fd00:aa:bb:ff00::/56', "
      "'infra')",
      org));
  SeedPlacement(org);
  Bytes host = RandomBytes(32);
  auto r = IssueProbeCert(svc, ctx, org, B64UrlEncode(host), "");
  ASSERT_TRUE(r) << r.error().text();
  // The /56 covers fd00:aa:bb:ff00 to fd00:aa:bb:ffff in its first four groups. Its last address
  // ends in ffff, and the probe address is the one before it.
  EXPECT_EQ(r->addr, "fd00:aa:bb:ffff:ffff:ffff:ffff:fffe");

  auto parsed = dadaze::cert::ParsePEM(r->pem);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& c = parsed->cert;
  EXPECT_EQ(c.Fingerprint(), r->fp);
  EXPECT_EQ(c.Name(), "korvel-probe");
  ASSERT_EQ(c.Networks().size(), 1u);
  // The mask comes from the org's /48, not from the /56 infra prefix the address was taken from.
  EXPECT_EQ(c.Networks()[0].String(), "fd00:aa:bb:ffff:ffff:ffff:ffff:fffe/48");
  EXPECT_TRUE(c.UnsafeNetworks().empty());
  EXPECT_EQ(c.Groups(), std::vector<std::string>{"korvel-probe"});
  EXPECT_FALSE(c.IsCA());
  EXPECT_EQ(c.Version(), 2);
  EXPECT_EQ(c.PublicKey(), host);
  // Certificate times are whole seconds, so the clock is floored before the comparison.
  const Time whole = std::chrono::floor<std::chrono::seconds>(clock);
  EXPECT_EQ(c.NotBefore(), whole - 60s);
  EXPECT_EQ(c.NotAfter(), whole + 600s);
  EXPECT_EQ(r->not_after, c.NotAfter());

  // Comparisons made in SQL show as t or f. concat_ws drops nulls, so a null column would shorten
  // the string and fail the match.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT concat_ws(' ', subject_kind, issuance_path, state, device_id IS NULL, "
          "networks::text, groups::text, not_before = {}, host_pub = {}, pem = {}) FROM "
          "issued_certs WHERE fp = '{}'",
          testing::SqlTime(whole - 60s), testing::SqlBytes(host), testing::SqlText(r->pem), r->fp)),
      "probe probe live t {fd00:aa:bb:ffff:ffff:ffff:ffff:fffe/48} {korvel-probe} t t t");
  std::string ca_ref = Value(
      fmt::format("SELECT signer_key_ref FROM cas WHERE org_id = '{}' AND state = 'active'", org));
  EXPECT_EQ(
      Audit(org, "IssueProbeCert"),
      ca_ref + "|probe|" +
          fmt::format(R"({{"fp": "{}", "addr": "fd00:aa:bb:ffff:ffff:ffff:ffff:fffe"}})", r->fp));
  // The request came with an empty request id, so the audit row must hold a generated one, which
  // starts with "sreq_".
  EXPECT_EQ(Value(fmt::format("SELECT request_id LIKE 'sreq_%' FROM signer_audit WHERE org_id = "
                              "'{}' AND op = 'IssueProbeCert'",
                              org)),
            "true");
}

TEST_F(ProbeCertTest, HostKeysThatAreNotThirtyTwoBytesOfBase64url) {
  OrgID org = ReadyOrg();
  Bytes k = RandomBytes(32);
  // The bytes fb ff split into the six-bit values 62 and 63, written "-_" in base64url but "+/" in
  // the standard alphabet. A random key might contain neither value and would then decode under
  // both.
  k[0] = 0xfb;  // "+" or "/" in the standard alphabet
  k[1] = 0xff;
  // One byte short, one byte over, padded, in the other alphabet, empty, and not base64 at all. 32
  // bytes take 43 characters without padding, so the added "=" is the one thing wrong with the
  // third.
  const std::string bad[] = {B64UrlEncode(RandomBytes(31)),
                             B64UrlEncode(RandomBytes(33)),
                             B64UrlEncode(RandomBytes(32)) + "=",
                             StdB64RawEncode(k),
                             "",
                             "not base64!"};
  std::string want;
  for (const std::string& h : bad) {
    // Called directly, because Issue() would swap the empty string for a valid key.
    auto r = IssueProbeCert(svc, ctx, org, h, "req_1");
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(Is(r.error(), kErrProbeCertRefused));
    EXPECT_TRUE(HasText(r.error(), "probe cert refused: host_pub must be a 32-byte X25519 key"));
    want += (want.empty() ? "" : "\n") + r.error().text();
  }
  EXPECT_EQ(Refusals(org), want);
  EXPECT_EQ(Count("issued_certs", org), "0");
}

TEST_F(ProbeCertTest, AtMostEightInAnyRollingHour) {
  OrgID org = ReadyOrg();
  for (int i = 0; i < 8; ++i) {
    auto r = Issue(org);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  auto ninth = Issue(org);
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), kErrProbeCertRefused));
  EXPECT_TRUE(
      HasText(ninth.error(), "probe cert refused: 8 probe certs in the last hour (at most 8)"));
  // The ninth request leaves one refused row with the same text as its error, and the count below
  // shows no certificate was stored for it.
  EXPECT_EQ(Refusals(org), ninth.error().text());
  EXPECT_EQ(Count("issued_certs", org), "8");

  // Once one of them began more than an hour back it no longer counts.
  Sql(fmt::format(
      "UPDATE issued_certs SET not_before = {} WHERE fp = (SELECT min(fp) FROM issued_certs WHERE "
      "org_id = '{}')",
      testing::SqlTime(clock - 1h - 1s), org));
  auto again = Issue(org);
  ASSERT_TRUE(again) << again.error().text();
  // Nine rows are stored in all, but only eight of them lie within the hour.
  EXPECT_EQ(Count("issued_certs", org), "9");
}

TEST_F(ProbeCertTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(const OrgID&)> setup;  // on an org ready for probing
    const char* want;
  } cases[] = {
      {"suspended, everything else in place",
       [&](const OrgID& o) {
         Sql(fmt::format("UPDATE orgs SET status = 'suspended' WHERE id = '{}'", o));
       },
       "probe cert refused: the org is suspended"},
      {"no infra prefix comes before the status",
       [&](const OrgID& o) {
         // Two conditions are spoiled at once. The prefix message must win, because the prefix is
         // read inside the transaction and the status is judged after it.
         Sql(fmt::format("UPDATE orgs SET status = 'suspended' WHERE id = '{}'", o));
         Sql(fmt::format("DELETE FROM prefixes WHERE org_id = '{}'", o));
       },
       "probe cert refused: the org has no infra prefix"},
      {"no placement",
       [&](const OrgID& o) {
         Sql(fmt::format("DELETE FROM edge_placements WHERE org_id = '{}'", o));
       },
       "probe cert refused: the org has no placed edge instance to probe"},
      {"a placement without a device",
       [&](const OrgID& o) {
         // The placement row is still there, but without a device it doesn't count as a placed
         // edge instance.
         Sql(fmt::format("UPDATE edge_placements SET device_id = NULL WHERE org_id = '{}'", o));
       },
       "probe cert refused: the org has no placed edge instance to probe"},
      {"leased probe address",
       [&](const OrgID& o) {
         // Works out the probe address in SQL, as the last address of the infra prefix less one.
         // host() drops the /56 mask so that the lease is for a single address.
         Sql(fmt::format(
             "INSERT INTO addr_leases (org_id, addr, purpose) SELECT org_id, "
             "host(broadcast(prefix) - 1)::inet, 'probe' FROM prefixes WHERE org_id = '{}'",
             o));
       },
       "probe cert refused: the org's probe address is leased"},
      {"no active CA",
       [&](const OrgID& o) {
         // This error has no "probe cert refused" prefix, yet it is audited as refused because it
         // comes from the reading transaction.
         Sql(fmt::format("UPDATE cas SET state = 'retired' WHERE org_id = '{}'", o));
       },
       "no active CA: no rows in result set"},
  };
  for (const Case& c : cases) {
    // A fresh org for each case keeps the rows of one case out of the next one's audit text and
    // counts.
    OrgID org = ReadyOrg();
    c.setup(org);
    auto r = Issue(org);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasText(r.error(), c.want)) << c.name;
    EXPECT_EQ(Refusals(org), c.want) << c.name;
    EXPECT_EQ(Count("issued_certs", org), "0") << c.name;
  }
}

TEST_F(ProbeCertTest, ACAAboutToExpireBoundsTheCert) {
  OrgID org = ReadyOrg(clock + 5min);
  auto r = Issue(org);
  ASSERT_TRUE(r) << r.error().text();
  // Five minutes is less than the usual ten, so the CA decides: the certificate ends one second
  // before it.
  EXPECT_EQ(r->not_after, std::chrono::floor<std::chrono::seconds>(clock + 5min) - 1s);
}

TEST_F(ProbeCertTest, TheSameCertTwiceFailsOnItsRow) {
  OrgID org = ReadyOrg();
  std::string host = Host();
  ASSERT_TRUE(Issue(org, host));
  // Same clock, same key: the same certificate, whose row already exists.
  auto again = Issue(org, host);
  ASSERT_FALSE(again);
  EXPECT_FALSE(Is(again.error(), kErrProbeCertRefused));
  // 23505 is PostgreSQL's code for a unique violation. The error comes from the insert itself, not
  // from a check made beforehand.
  EXPECT_EQ(store::db::qtest::SqlState(Status(Fail(again.error()))), "23505")
      << again.error().text();
  // The audit row is written after the insert, so the failed second try adds none, neither as a
  // success nor as a refusal.
  EXPECT_EQ(Count("signer_audit", org, "op = 'IssueProbeCert'"), "1");
  EXPECT_EQ(Refusals(org), "");
}

TEST_F(ProbeCertTest, CustodyGateAndDeletionFreeze) {
  OrgID org = ReadyOrg();
  Service unstarted;
  // With nothing but a database, the service isn't ready, and the custody gate answers before the
  // request is looked at.
  unstarted.DB = svc.DB;
  auto floor = IssueProbeCert(unstarted, ctx, org, Host(), "req_1");
  ASSERT_FALSE(floor);
  EXPECT_TRUE(Is(floor.error(), kErrCustodyFloor));
  // A pending deletion request doesn't show in the org's status, so the checks pass and the call
  // fails only when it asks for the signature.
  Sql(fmt::format(
      "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
      "VALUES ('{}', 'del_1', 'owner', 'p', 'requested', now())",
      org));
  auto frozen = Issue(org);
  ASSERT_FALSE(frozen);
  EXPECT_TRUE(Is(frozen.error(), kErrOrgRetireRefused));
  EXPECT_TRUE(frozen.error().text().starts_with("sign: ")) << frozen.error().text();
  // Failures at the gate and at signing are returned without a refused row.
  EXPECT_EQ(Refusals(org), "");
  EXPECT_EQ(Count("issued_certs", org), "0");
}

TEST_F(ProbeCertTest, TheControlTableEntries) {
  OpTable table;
  AddTechOps(svc, table);
  ASSERT_TRUE(table.contains("IssueProbeCert") && table.contains("IssueBridgeTechCert"));
  OrgID org = ReadyOrg();
  auto r = table["IssueProbeCert"](
      ctx, fmt::format(R"({{"org":"{}","host_pub":"{}","request_id":"req_1"}})", org, Host()));
  ASSERT_TRUE(r) << r.error().text();
  // Response members come in the order of the described struct, so `fp` is first.
  EXPECT_TRUE(r->starts_with(R"({"fp":")")) << *r;
  // "AAAA" decodes to 3 bytes. The token is left out too, and the answer shows that the key length
  // is checked before it.
  auto bad = table["IssueBridgeTechCert"](
      ctx, fmt::format(R"({{"org":"{}","host_pub":"AAAA","v4_addr":"100.124.5.128"}})", org));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "signer: bridge-tech refused: the host key is a 32-byte X25519 key");
}

}  // namespace
}  // namespace korvel::signer
