// IssueCert and the CA check on the real envelope backend, PostgreSQL and
// swtpm; the unsafe-network check as a pure function.
#include "signer/issue/issue_cert.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/org_status.h"
#include "base/sha256.h"
#include "crypto/key.h"
#include "dadaze/cert/cert.h"
#include "policy/issuance/records.h"
#include "protocol/keys.h"
#include "protocol/placement.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/issue/ca.h"
#include "signer/issue/seed_testing.h"
#include "signer/issue/unsafe_networks.h"
#include "store/db/signer.h"

namespace korvel::signer {
namespace {

namespace cert = dadaze::cert;
using testing::P;
using testing::Text;
namespace issuance = policy::issuance;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;

// A bad literal fails the test without stopping it: the caller gets an empty address, so the later
// checks still run and report too.
IPAddr A(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr{};
}

// A gateway with a NAT slice, a NAT64 prefix inside an org NAT allocation
// and two public egress prefixes, under an org with an IPv4 range.
TEST(CheckUnsafeNetworks, ExactlyNATThenNAT64ThenEgressOrRefused) {
  // The NAT allocation is a /64 and the gateway's NAT64 prefix below is the first /96 inside it,
  // so the derivation accepts the pair. The last part of the test moves the allocation to break
  // that.
  issuance::Org org{.Status = OrgStatus::kActive,
                    .V6Prefix = P("fd00:5::/48"),
                    .V4Prefix = P("100.124.4.0/22"),
                    .NATPrefixes = {P("fd64:0:0:5::/64")}};
  issuance::Device gw{.Kind = DeviceKind::kGateway,
                      .V4Addr = A("100.124.4.10"),
                      .SiteNATSlice = P("10.1.0.0/24"),
                      .SiteNAT64 = P("fd64:0:0:5::/96"),
                      .SiteEgress = {P("81.2.69.0/24"), P("89.160.20.0/24")}};
  // The order is part of the expectation: the NAT slice, then the NAT64 prefix, then the egress
  // prefixes in the order the device lists them. The cases below change this list in one way at a
  // time.
  const std::vector<IPPrefix> exact{P("10.1.0.0/24"), P("fd64:0:0:5::/96"), P("81.2.69.0/24"),
                                    P("89.160.20.0/24")};
  // The one placeholder takes the decision's list as printed, while the derived list is fixed
  // text. The format is a run-time string, which is why its uses go through fmt::runtime.
  const std::string never =
      "signer: the decision's unsafe_networks {} aren't [10.1.0.0/24 fd64:0:0:5::/96 "
      "81.2.69.0/24 89.160.20.0/24] (refused, never narrowed)";
  // The decision is what the issuance decision would have handed over, and other_sites are the NAT
  // prefixes of the org's other sites. In the exact case the neighbour's fd64:0:0:5:0:1::/96
  // shares the /64 with fd64:0:0:5::/96 but differs in the sixth group, so the two /96s don't
  // overlap.
  struct Case {
    const char* name;
    std::vector<IPPrefix> decision;
    std::vector<IPPrefix> other_sites;
    std::string want;  // empty: accepted
  } cases[] = {
      {"exact", exact, {P("10.2.0.0/24"), P("fd64:0:0:5:0:1::/96")}, ""},
      {"reordered",
       {P("fd64:0:0:5::/96"), P("10.1.0.0/24"), P("81.2.69.0/24"), P("89.160.20.0/24")},
       {},
       fmt::format(fmt::runtime(never),
                   "[fd64:0:0:5::/96 10.1.0.0/24 81.2.69.0/24 89.160.20.0/24]")},
      {"egress reordered",
       {P("10.1.0.0/24"), P("fd64:0:0:5::/96"), P("89.160.20.0/24"), P("81.2.69.0/24")},
       {},
       fmt::format(fmt::runtime(never),
                   "[10.1.0.0/24 fd64:0:0:5::/96 89.160.20.0/24 81.2.69.0/24]")},
      {"one missing",
       {P("10.1.0.0/24"), P("fd64:0:0:5::/96"), P("81.2.69.0/24")},
       {},
       fmt::format(fmt::runtime(never), "[10.1.0.0/24 fd64:0:0:5::/96 81.2.69.0/24]")},
      {"slice overlaps another site's slice",
       exact,
       {P("10.1.0.128/25")},
       "signer: nat_slice_overlaps_site: the site's NAT slice 10.1.0.0/24 overlaps another "
       "site's 10.1.0.128/25"},
      {"NAT64 overlaps another site's NAT64",
       exact,
       {P("fd64:0:0:5::/96")},
       "signer: nat_slice_overlaps_site: the site's NAT slice fd64:0:0:5::/96 overlaps another "
       "site's fd64:0:0:5::/96"},
  };
  for (const auto& c : cases) {
    auto r = checkUnsafeNetworks(c.other_sites, c.decision, org, gw);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
    if (r) {
      EXPECT_EQ(*r, exact) << c.name;
    }
  }

  // Not a gateway: nothing is expected, so anything in the decision is
  // refused rather than dropped.
  issuance::Device ep = gw;
  // The copy keeps the gateway's slice, NAT64 prefix and egress, so it is the kind alone that
  // makes the expected list empty.
  ep.Kind = DeviceKind::kEndpoint;
  auto r = checkUnsafeNetworks({}, {P("10.1.0.0/24")}, org, ep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "signer: the decision's unsafe_networks [10.1.0.0/24] aren't [] (refused, never "
            "narrowed)");
  auto none = checkUnsafeNetworks({}, {}, org, ep);
  ASSERT_TRUE(none) << Text(none);
  EXPECT_TRUE(none->empty());

  // A NAT64 prefix outside every NAT allocation is refused by the
  // derivation itself.
  issuance::Org no_alloc = org;
  // The decision is the exact list and would match, but fd64:0:0:5::/96 lies outside
  // fd64:0:0:6::/64. The error is then of the issuance refusal kind, not the signer's mismatch
  // text.
  no_alloc.NATPrefixes = {P("fd64:0:0:6::/64")};
  auto outside = checkUnsafeNetworks({}, exact, no_alloc, gw);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), issuance::kErrIssuanceRefused)) << outside.error().text();
}

// Seeds an org with an active CA for each test, and offers a valid renewal request from which the
// tests change one field to provoke a refusal.
class IssueCertTest : public testing::IssueFixture {
 protected:
  void SetUp() override {
    IssueFixture::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function alone, so it has to
    // be checked here before the database and the service are used.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    ca_id = SeedCA(*org);
  }

  // Asks for the host key the device was seeded with, which a renewal must keep. The request is a
  // plain value, so a test can alter path, host_pub or request_id before sending it.
  IssueCertReq renewal(const testing::SeededDevice& d) {
    return {.org = org, .device = NamedDevice(d.id), .host_pub = d.host, .path = "renewal"};
  }
  // Counts come back as text, so callers compare them with strings such as "1", or convert them
  // before adding. An empty condition counts all of the org's rows.
  std::string certRows(std::string_view where = "") { return Count("issued_certs", *org, where); }
  std::string refusedRows() { return Count("signer_audit", *org, "op = 'IssueCert.refused'"); }
  // Reads the CA certificate back from its row, so that issuer, signature and end time are
  // compared with what is stored. When parsing fails the test is marked failed and an empty
  // certificate is returned.
  cert::Certificate caCert() {
    auto pem = Value("SELECT pem FROM cas WHERE id = '" + ca_id + "'");
    auto c = cert::ParsePEM(pem);
    EXPECT_TRUE(c) << Text(c);
    return c ? c->cert : cert::Certificate{};
  }
  // Refused by the rule, audited once with the path and the text, and no
  // certificate row.
  void expectRefused(const IssueCertReq& req, const std::string& want) {
    // The counts are taken before the call and compared as differences, so one test can expect
    // several refusals in a row.
    std::string before_refused = refusedRows(), before_certs = certRows();
    auto r = IssueCert(svc, ctx, req);
    // A fatal assertion in this helper leaves the helper but not the test that called it, so the
    // caller goes on with its next step.
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(std::stoi(refusedRows()), std::stoi(before_refused) + 1) << want;
    // Dollar quoting puts the error text into the SQL as it is, quotes included. The row carries
    // an empty key_ref, as no key was used. The count is over the whole org, so the same device,
    // path and text can be expected once per test.
    EXPECT_EQ(Count("signer_audit", *org,
                    fmt::format("op = 'IssueCert.refused' AND key_ref = '' AND purpose = 'cert' "
                                "AND subject = '{}' AND detail = jsonb_build_object('path', '{}', "
                                "'error', $t${}$t$)",
                                req.device.Text(), req.path, want)),
              "1")
        << want;
    EXPECT_EQ(certRows(), before_certs) << want;
  }

  std::optional<OrgID> org;  // from SetUp
  // The id of the row SetUp seeded in cas. Tests use it to read the CA back or to spoil its row.
  std::string ca_id;
};

TEST_F(IssueCertTest, RenewalSignsStoresAndAudits) {
  // The groups are set on the device row, not in the request. They have to turn up unchanged in
  // the response, the stored row and the audit detail.
  auto d = SeedDevice(*org, "endpoint", "laptop", "groups = '{eng,ops}'");
  IssueCertReq req = renewal(d);
  req.request_id = "req-7";
  auto r = IssueCert(svc, ctx, req);
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(r->ca_id, ca_id);
  EXPECT_EQ(r->path, "renewal");
  EXPECT_EQ(r->groups, (std::vector<std::string>{"eng", "ops"}));

  auto parsed = cert::ParsePEM(r->pem);
  ASSERT_TRUE(parsed) << Text(parsed);
  const cert::Certificate& c = parsed->cert;
  const cert::Certificate ca = caCert();
  // The fingerprint is worked out again from the returned PEM, so the response can't name one
  // certificate and carry another. The issuer is the CA's fingerprint, and the signature must
  // verify under the CA's public key.
  EXPECT_EQ(c.Fingerprint(), r->fp);
  EXPECT_EQ(c.Issuer(), ca.Fingerprint());
  EXPECT_TRUE(c.CheckSignature(ca.PublicKey()));
  EXPECT_EQ(c.Name(), "laptop");
  EXPECT_FALSE(c.IsCA());
  EXPECT_EQ(c.PublicKey(), d.host);
  EXPECT_TRUE(c.UnsafeNetworks().empty());
  ASSERT_EQ(c.Networks().size(), 1u);
  EXPECT_EQ(c.Networks()[0].Bits(), 48);
  // Certificate times are whole seconds, so the clock is rounded down first. The start is set 60
  // seconds back and the lifetime runs from that start: at 12:00:00.7 the certificate is valid
  // from 11:59:00, and ends 30 days after 11:59:00.
  const Time whole = std::chrono::floor<seconds>(clock);
  EXPECT_EQ(c.NotBefore(), whole - seconds(60));
  EXPECT_EQ(c.NotAfter(), whole - seconds(60) + days(30));  // the default endpoint lifetime
  EXPECT_EQ(r->not_after, c.NotAfter());

  // All the columns are matched in one condition, so a count of 1 means a single row holds every
  // value, down to the PEM text. The doubled braces print as the PostgreSQL array {eng,ops}.
  EXPECT_EQ(certRows(fmt::format(
                "fp = '{}' AND ca_id = '{}' AND device_id = '{}' AND subject_kind = 'endpoint' "
                "AND host_pub = {} AND groups = '{{eng,ops}}' AND issuance_path = 'renewal' AND "
                "state = 'staged' AND not_before = {} AND not_after = {} AND pem = '{}'",
                r->fp, ca_id, d.id, testing::SqlBytes(d.host), testing::SqlTime(c.NotBefore()),
                testing::SqlTime(c.NotAfter()), r->pem)),
            "1");
  // The audit row of a signed certificate names the CA's own key ref, unlike that of a refusal,
  // where key_ref is empty.
  auto key_ref = Value("SELECT signer_key_ref FROM cas WHERE id = '" + ca_id + "'");
  EXPECT_EQ(Count("signer_audit", *org,
                  fmt::format("op = 'IssueCert' AND key_ref = '{}' AND purpose = 'cert' AND "
                              "subject = '{}' AND request_id = 'req-7' AND detail = "
                              "jsonb_build_object('fp', '{}', 'path', 'renewal', 'groups', "
                              "'[\"eng\",\"ops\"]'::jsonb, 'unsafe_networks', '[]'::jsonb)",
                              key_ref, d.id, r->fp)),
            "1");

  // The same request at the same moment gives the same certificate: it is
  // answered again and stored once.
  auto again = IssueCert(svc, ctx, req);
  ASSERT_TRUE(again) << Text(again);
  EXPECT_EQ(again->fp, r->fp);
  EXPECT_EQ(certRows(), "1");
  EXPECT_EQ(refusedRows(), "0");
}

TEST_F(IssueCertTest, DecisionRefusalsAreAuditedWithoutACertificate) {
  auto d = SeedDevice(*org, "endpoint", "pc");
  IssueCertReq bogus = renewal(d);
  bogus.path = "bogus";
  expectRefused(bogus, "issuance refused: unknown_path: path \"bogus\"");
  IssueCertReq other_key = renewal(d);
  // The right length but not the recorded key, so the refusal is about the change of key.
  other_key.host_pub = RandomBytes(32);
  expectRefused(other_key,
                "issuance refused: host_key_changed: renewal must keep the recorded host key (or "
                "an approved host_pub_next)");
  IssueCertReq short_key = renewal(d);
  // These 31 bytes also differ from the recorded key, yet the expected refusal is about the
  // length: a malformed key is reported before a changed one.
  short_key.host_pub = RandomBytes(31);
  expectRefused(short_key,
                "issuance refused: bad_host_key: the host key must be 32 bytes (X25519)");
  // A read failure is not a refusal: nothing is audited. A device text of no
  // device id's form is looked up as it was given, and answered as an
  // unknown device is.
  for (const char* device : {"dev_00000000000000000000000000", "dev-1", "", "org_x"}) {
    auto missing = IssueCert(
        svc, ctx,
        {.org = org, .device = NamedDevice(device), .host_pub = d.host, .path = "renewal"});
    ASSERT_FALSE(missing) << device;
    EXPECT_EQ(missing.error().text(), "device: no rows in result set") << device;
  }
  // Three refusals came from the decision above. The four failed lookups add nothing to them.
  EXPECT_EQ(refusedRows(), "3");
}

TEST_F(IssueCertTest, NotAfterStaysOneSecondInsideTheCA) {
  // The value is JSON, so the duration keeps its double quotes inside the SQL literal. 9600 hours
  // divided by 24 gives the 400 days.
  Sql(
      fmt::format("INSERT INTO policy_issuance (org_id, key, value) VALUES ('{}', "
                  "'endpoint_lifetime', '\"9600h\"')",
                  org));
  // 30 days before the CA ends, a 400-day certificate is cut to the CA.
  clock = testing::IssueT0() + days(1795);
  auto d = SeedDevice(*org, "endpoint", "pc");
  auto r = IssueCert(svc, ctx, renewal(d));
  ASSERT_TRUE(r) << Text(r);
  // A lifetime that runs past the CA is shortened, not refused. With about 30 days of the CA left,
  // the result is the CA's end less one second, still on a whole second.
  EXPECT_EQ(r->not_after, caCert().NotAfter() - seconds(1));
  EXPECT_EQ(r->not_after, std::chrono::floor<seconds>(r->not_after));
}

TEST_F(IssueCertTest, PolicyLifetimesReadOnlyFromDurationStrings) {
  // Each value is the JSON text stored for endpoint_lifetime. The string "720h" gives 30 days; the
  // bare number 720 is no duration string, so the default of 30 days is expected. The 90-minute
  // row differs from the default, which shows that the policy row is read.
  struct Case {
    const char* value;
    std::chrono::minutes life;
  } cases[] = {{"\"720h\"", hours(720)}, {"720", days(30)}, {"\"90m\"", std::chrono::minutes(90)}};
  for (const auto& c : cases) {
    Sql(fmt::format(
        "DELETE FROM policy_issuance WHERE org_id = '{0}'; INSERT INTO "
        "policy_issuance (org_id, key, value) VALUES ('{0}', 'endpoint_lifetime', '{1}')",
        org, c.value));
    auto d = SeedDevice(*org, "endpoint", "pc");
    auto r = IssueCert(svc, ctx, renewal(d));
    ASSERT_TRUE(r) << Text(r);
    EXPECT_EQ(r->not_after, std::chrono::floor<seconds>(clock) - seconds(60) + c.life) << c.value;
  }
}

TEST_F(IssueCertTest, BlocklistsReachTheDecision) {
  const std::string blocked = "issuance refused: host_key_blocklisted: the host key is blocklisted";
  // The predecessor's raw list names a key by the first 32 hex digits of
  // SHA-256 of its trimmed PEM.
  auto d = SeedDevice(*org, "endpoint", "pc");
  auto pem = cert::MarshalHostPublicKeyPEM(d.host);
  ASSERT_TRUE(pem);
  // The PEM text ends in a line break, and hashing it along with the key text would give another
  // digest. The cast to unsigned char is needed because isspace is undefined for negative char
  // values.
  std::string text = *pem;
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // A SHA-256 is 64 hex digits, so this keeps the first 16 of its 32 bytes.
  std::string entry = Sha256Hex(text).substr(0, 32);
  Sql(
      fmt::format("INSERT INTO v0_blocklist_raw (org_id, entry, form, reason) VALUES ('{}', "
                  "'{}', 'pubkey_fp', 'lost')",
                  org, entry));
  expectRefused(renewal(d), blocked);

  // A certificate of the key blocklisted for a suspension or a dropped tag
  // is no block; for another reason it is.
  auto e = SeedDevice(*org, "endpoint", "pc2");
  // A real certificate is issued first because a blocklist row names a fingerprint, not a key. The
  // refusal expected at the end is for the host key, which is tied to that fingerprint through
  // this certificate.
  auto first = IssueCert(svc, ctx, renewal(e));
  ASSERT_TRUE(first) << Text(first);
  for (const char* reason : {"suspended", "tags-removed"}) {
    Sql(
        fmt::format("DELETE FROM blocklist WHERE org_id = '{0}'; INSERT INTO blocklist (org_id, "
                    "fp, reason, cert_not_after) VALUES ('{0}', '{1}', '{2}', now())",
                    org, first->fp, reason));
    EXPECT_TRUE(IssueCert(svc, ctx, renewal(e))) << reason;
  }
  // Changes the row the loop left behind, so the fingerprint stays the same and only the reason
  // turns the earlier success into a refusal.
  Sql(fmt::format("UPDATE blocklist SET reason = 'compromised' WHERE org_id = '{}'", org));
  expectRefused(renewal(e), blocked);
}

TEST_F(IssueCertTest, CodeCreatorCountsAsTechByRoleOrRoles) {
  std::string viewer = NewUser(), admin = NewUser(), owner = NewUser();
  // The owner gets two bindings, owner and viewer. The cases below expect that the higher one
  // keeps that user from counting as a Tech.
  Sql(
      fmt::format("INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{0}', '{1}', "
                  "'viewer'), ('{0}', '{2}', 'admin'), ('{0}', '{3}', 'owner'), ('{0}', '{3}', "
                  "'viewer')",
                  org, viewer, admin, owner));
  const std::string tech =
      "issuance refused: not_tech_mintable: a Tech mints device codes only (decision 191)";
  // With no recorded role, the bindings of a "user:" creator decide: viewer alone counts as a
  // Tech, while an "api:" creator or an unknown user doesn't. A recorded role wins over the
  // bindings, so the admin recorded as tech is refused and the viewer recorded as admin is let
  // through.
  struct Case {
    std::string created_by;
    // Holds SQL text that goes into the insert unquoted, which is why 'tech' carries its own
    // quotes and NULL has none.
    const char* role;  // the recorded creator role, or NULL
    bool is_tech;
  } cases[] = {
      {"user:" + viewer, "NULL", true},     {"user:" + admin, "NULL", false},
      {"user:" + owner, "NULL", false},     {"api:" + viewer, "NULL", false},
      {"user:usr_nobody", "NULL", false},   {"user:" + admin, "'tech'", true},
      {"user:" + viewer, "'admin'", false},
  };
  for (const auto& c : cases) {
    // A fleet code: a Tech may mint device codes only.
    Bytes code = SeedCode(*org, "kind, created_by, creator_role, cap, used",
                          fmt::format("'fleet', '{}', {}, 5, 1", c.created_by, c.role));
    auto d = SeedDevice(*org, "endpoint", "pc", "join_code = " + testing::SqlBytes(code));
    IssueCertReq req{
        .org = org, .device = NamedDevice(d.id), .host_pub = d.host, .path = "enrol-code"};
    if (c.is_tech) {
      expectRefused(req, tech);
    } else {
      auto r = IssueCert(svc, ctx, req);
      EXPECT_TRUE(r) << c.created_by << " " << c.role << ": " << Text(r);
    }
  }
}

// A hosted relay enrols with its placement code only when the bound edge
// host countersigned its key id and requested host key for this org, kind
// and name.
TEST_F(IssueCertTest, PlacementNeedsTheBoundHostsCountersignature) {
  auto host = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  auto stranger = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  ASSERT_TRUE(host && stranger);
  const Bytes host_pub = host->Public().Raw();
  const std::string host_kid = protocol::Kid("ed25519", host_pub);
  // The edge_hosts row ties the host to its key id, and identity_keys holds the public key and
  // status the countersignature is checked against. The device id is a P and the serial padded to
  // 25 digits, so 7 gives 24 zeros and a 7, and the length stays fixed.
  Sql(
      fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{0}', 'ed25519', {1});"
                  "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, "
                  "port_hi, cap) VALUES ('dev_P{3:025d}', '{2}', '{0}', 'relay', '81.2.69.9', "
                  "5000, 5100, 4)",
                  host_kid, testing::SqlBytes(host_pub), org, Serial()));
  // Each failing row differs from the first in one point: who signed, the status of the host's
  // key, or the host key that was signed over.
  struct Case {
    const char* name;
    const crypto::PrivateKey* signer;
    const char* host_status;
    bool other_host_key;  // the proof covers another host key than the one requested
    bool ok;
  } cases[] = {
      {"countersigned", &*host, "active", false, true},
      {"signed by another key", &*stranger, "active", false, false},
      {"host key blocked", &*host, "blocked", false, false},
      {"over another host key", &*host, "active", true, false},
  };
  for (const auto& c : cases) {
    // Set on every round, as the key row is shared by the cases: the last one needs the key active
    // again after the blocked case.
    Sql(fmt::format("UPDATE identity_keys SET status = '{}' WHERE kid = '{}'", c.host_status,
                    host_kid));
    auto d = SeedDevice(*org, "relay", "r1");
    // The signed text covers the org, kind, name, key id and host key. In the last case it holds a
    // random host key, so the signature itself is good but doesn't fit the key being requested.
    const std::string input = protocol::PlacementCountersignInput(
        *org, "relay", "r1", d.kid, c.other_host_key ? RandomBytes(32) : d.host);
    auto sig = c.signer->SignEd25519(ToBytes(input));
    ASSERT_TRUE(sig);
    // The signature depends on the device's key id and host key, so the device is seeded first and
    // linked to its code by the update below. The code has cap 1 and used 1: its single use is
    // this enrolment, and issuing still succeeds.
    Bytes code =
        SeedCode(*org,
                 "kind, created_by, cap, used, bound_kind, bound_name, bound_host, "
                 "placement_id, host_sig",
                 fmt::format("'placement', 'system', 1, 1, 'relay', 'r1', '{}', 'plc_1', {}",
                             host_kid, testing::SqlBytes(*sig)));
    Sql(fmt::format("UPDATE devices SET join_code = {} WHERE id = '{}'", testing::SqlBytes(code),
                    d.id));
    IssueCertReq req{
        .org = org, .device = NamedDevice(d.id), .host_pub = d.host, .path = "edge-placement"};
    if (c.ok) {
      auto r = IssueCert(svc, ctx, req);
      ASSERT_TRUE(r) << c.name << ": " << Text(r);
      EXPECT_EQ(r->groups, (std::vector<std::string>{"relay"})) << c.name;
    } else {
      // The causes share one refusal text, so the caller can't tell from it which part of the
      // proof failed.
      expectRefused(req,
                    "issuance refused: placement_countersig: no valid countersignature by the "
                    "bound host");
    }
  }
}

TEST_F(IssueCertTest, SigningIsFrozenAtTheMomentOfSigning) {
  auto d = SeedDevice(*org, "endpoint", "pc");
  // The decision doesn't stop this request. The "sign:" prefix shows that the error comes from the
  // signing step, which is why no refusal is audited and no certificate row is written.
  Retire(*org, "requested");
  auto r = IssueCert(svc, ctx, renewal(d));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrOrgRetireRefused));
  EXPECT_EQ(r.error().text(), "sign: signer: org retire refused: " + org->Text() +
                                  " is being deleted: its keys sign nothing");
  EXPECT_EQ(certRows(), "0");
  EXPECT_EQ(refusedRows(), "0");
  // Cancelling the deletion lifts the freeze, and the same device can renew again.
  Retire(*org, "cancelled");
  EXPECT_TRUE(IssueCert(svc, ctx, renewal(d)));
}

TEST_F(IssueCertTest, CARowMustMatchItsPEMAndKey) {
  // Reads the row afresh on each call, so every case below starts from a good row and spoils one
  // field of its own copy.
  auto row = [&] {
    store::db::Ca c;
    c.id = ca_id;
    c.org_id = *org;
    c.ca_sha = Value("SELECT ca_sha FROM cas WHERE id = '" + ca_id + "'");
    c.pem = Value("SELECT pem FROM cas WHERE id = '" + ca_id + "'");
    c.signer_key_ref = Value("SELECT signer_key_ref FROM cas WHERE id = '" + ca_id + "'");
    return c;
  };
  auto good = caFor(svc, ctx, *org, row());
  ASSERT_TRUE(good) << Text(good);
  EXPECT_EQ(good->cert.Fingerprint(), row().ca_sha);

  // Three keys that exist but must not pass: one of the wrong class, one of the right class that
  // doesn't belong to this PEM, and one of the right class in another org.
  auto anchor = env->Generate(WithOrg(ctx, org), kClassAnchor, org);
  auto other_ca = env->Generate(WithOrg(ctx, org), kClassCA, org);
  OrgID other_org = SeedOrg();
  auto foreign = env->Generate(WithOrg(ctx, other_org), kClassCA, other_org);
  ASSERT_TRUE(anchor && other_ca && foreign);
  const std::string key_ref_text = "signer: CA key ref isn't this org's CA key for this PEM";
  struct Case {
    const char* name;
    std::function<void(store::db::Ca&)> change;
    std::string want;
  } cases[] = {
      {"anchor key", [&](store::db::Ca& c) { c.signer_key_ref = anchor->first; }, key_ref_text},
      {"another CA key", [&](store::db::Ca& c) { c.signer_key_ref = other_ca->first; },
       key_ref_text},
      {"another org's key", [&](store::db::Ca& c) { c.signer_key_ref = foreign->first; },
       "signer: no such key"},
      {"fingerprint", [&](store::db::Ca& c) { c.ca_sha = std::string(64, 'a'); },
       "signer: CA row doesn't match its PEM"},
      {"pem", [&](store::db::Ca& c) { c.pem = "junk"; }, "ca pem: …"},
  };
  for (const auto& c : cases) {
    store::db::Ca r = row();
    c.change(r);
    auto got = caFor(svc, ctx, *org, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(testing::HasText(got.error(), c.want)) << c.name;
  }

  // Through IssueCert: refused before signing, and not audited as refused.
  Sql(fmt::format("UPDATE cas SET signer_key_ref = '{}' WHERE id = '{}'", anchor->first, ca_id));
  auto d = SeedDevice(*org, "endpoint", "pc");
  auto r = IssueCert(svc, ctx, renewal(d));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), key_ref_text);
  EXPECT_EQ(refusedRows(), "0");
  EXPECT_EQ(certRows(), "0");
}

TEST_F(IssueCertTest, NoActiveCA) {
  // The fixture's own org has a CA, so a second org without one is needed. The missing CA shows up
  // as a failed read, not as a refusal by the decision.
  OrgID bare = SeedOrg();
  auto d = SeedDevice(bare, "endpoint", "pc");
  auto r = IssueCert(
      svc, ctx,
      {.org = ParsedOrg(bare), .device = NamedDevice(d.id), .host_pub = d.host, .path = "renewal"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no active CA: no rows in result set");
}

// A gateway at a site with a NAT slice, a NAT64 prefix inside the org's NAT
// allocation and two egress prefixes, enrolled by its site-bound infra code.
class GatewayTest : public testing::IssueFixture {
 protected:
  void SetUp() override {
    IssueFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg("", "100.124.4.0/22");
    // NAT allocations are unique across the instance and never reused.
    nat = fmt::format("fd64:0:0:{:x}", Serial());
    SeedCA(*org);
    // Both sites take a /96 from the same /64: site-b's has 1 in the sixth group, so they don't
    // overlap. Of the egress rows, e1 (arming) and e2 (active) are expected in the certificate and
    // e3 (declared) is not. e2 is inserted before e1, so the expected order can't be that of
    // insertion.
    Sql(fmt::format(
        "INSERT INTO nat_allocations (org_id, prefix) VALUES ('{0}', '{1}::/64');"
        "INSERT INTO sites (org_id, id, slug, nat_slice, nat64_index, nat64_prefix) VALUES "
        "('{0}', 'site-a', 'a', '10.1.0.0/24', 1, '{1}::/96'),"
        "('{0}', 'site-b', 'b', '10.2.0.0/24', 2, '{1}:0:1::/96');"
        "INSERT INTO egress_rows (org_id, name, cidrs, status, anchor_sites) VALUES "
        "('{0}', 'e2', '{{89.160.20.0/24}}', 'active', '{{site-a}}'),"
        "('{0}', 'e1', '{{81.2.69.0/24}}', 'arming', '{{site-a}}'),"
        "('{0}', 'e3', '{{90.1.2.0/24}}', 'declared', '{{site-a}}')",
        org, nat));
  }

  // Seeds a new code and a new device on each call, both named gw1. The kind, name and site bound
  // to the code match the device row, so the request is good until a test changes the site data
  // around it.
  IssueCertReq gateway() {
    Bytes code = SeedCode(*org, "kind, created_by, cap, used, bound_kind, bound_name, bound_site",
                          "'infra', 'user:x', 1, 1, 'gateway', 'gw1', 'site-a'");
    auto d = SeedDevice(
        *org, "gateway", "gw1",
        "site_id = 'site-a', v4_addr = '100.124.4.10', join_code = " + testing::SqlBytes(code));
    return {.org = org, .device = NamedDevice(d.id), .host_pub = d.host, .path = "edge-infra"};
  }
  std::string refusedRows() { return Count("signer_audit", *org, "op = 'IssueCert.refused'"); }

  std::optional<OrgID> org;  // from SetUp
  std::string nat;
};

TEST_F(GatewayTest, UnsafeNetworksAreNATSliceNAT64ThenEgress) {
  IssueCertReq req = gateway();
  auto r = IssueCert(svc, ctx, req);
  ASSERT_TRUE(r) << Text(r);
  auto c = cert::ParsePEM(r->pem);
  ASSERT_TRUE(c);
  EXPECT_EQ(PrefixList(c->cert.UnsafeNetworks()),
            fmt::format("[10.1.0.0/24 {}::/96 81.2.69.0/24 89.160.20.0/24]", nat));
  EXPECT_EQ(r->groups, (std::vector<std::string>{"gateway"}));
  // jsonb arrays are equal when their elements match in order, so this checks the audited order as
  // well as the contents.
  EXPECT_EQ(Count("signer_audit", *org,
                  fmt::format("op = 'IssueCert' AND detail->'unsafe_networks' = "
                              "'[\"10.1.0.0/24\",\"{}::/96\",\"81.2.69.0/24\",\"89.160."
                              "20.0/24\"]'",
                              nat)),
            "1");
}

TEST_F(GatewayTest, RefusalsOfTheNetworkChecksAreAudited) {
  struct Case {
    const char* name;
    const char* sql;  // the org is {0}
    std::string want;
  } cases[] = {
      {"slice overlaps another site's",
       "UPDATE sites SET nat_slice = '10.1.0.0/23' WHERE org_id = '{0}' AND id = 'site-b'",
       "signer: nat_slice_overlaps_site: the site's NAT slice 10.1.0.0/24 overlaps another "
       "site's 10.1.0.0/23"},
      {"NAT64 outside every allocation",
       "UPDATE sites SET nat64_prefix = 'fd64:0:0:9::/96' WHERE org_id = '{0}' AND id = "
       "'site-a'",
       "issuance refused: nat64_outside_org_prefix: …"},
      {"egress contains a placed edge host's address",
       "INSERT INTO identity_keys (kid, alg, pub) VALUES ('kbbbbbbbbbbbbbbbbbbbbbbbbbb', "
       "'ed25519', '\\x01') ON CONFLICT DO NOTHING;"
       "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v6, public_v4, port_lo, "
       "port_hi, cap) VALUES ('dev_H0000000000000000000000001', '{0}', "
       "'kbbbbbbbbbbbbbbbbbbbbbbbbbb', 'relay', '2001:db8::1', '89.160.20.5', 5000, 5100, "
       "1);"
       "INSERT INTO edge_ports (host, port, org_id, kind) VALUES "
       "('dev_H0000000000000000000000001', 5000, '{0}', 'relay');"
       "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
       "device_id) VALUES ('plc_00000000000000000000000001', '{0}', "
       "'dev_H0000000000000000000000001', 'relay', 'r1', 5000, 'fd00::1', 'sha256:x', "
       "'dev_X')",
       "issuance refused: egress_contains_infra: the egress prefix 89.160.20.0/24 contains the "
       "infrastructure address 89.160.20.5"},
      {"egress contains a site relay's address (IPv4-mapped, with a port)",
       "INSERT INTO site_relays (id, org_id, device_id, public_addr) SELECT "
       "'srl_00000000000000000000000001', '{0}', id, "
       "'[::ffff:81.2.69.7]:4242' FROM devices WHERE org_id = '{0}' AND kind = 'gateway' LIMIT 1",
       "issuance refused: egress_contains_infra: the egress prefix 81.2.69.0/24 contains the "
       "infrastructure address 81.2.69.7"},
  };
  for (const auto& c : cases) {
    // The gateway is seeded before the case's SQL runs, because the site relay case picks its
    // device_id from the org's gateway devices.
    IssueCertReq req = gateway();
    Sql(fmt::format(fmt::runtime(c.sql), org, nat));
    std::string before = refusedRows();
    auto r = IssueCert(svc, ctx, req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(testing::HasText(r.error(), c.want)) << c.name;
    EXPECT_EQ(std::stoi(refusedRows()), std::stoi(before) + 1) << c.name;
    EXPECT_EQ(Count("issued_certs", *org), "0") << c.name;
    Sql(
        fmt::format("DELETE FROM site_relays WHERE org_id = '{0}'; UPDATE sites SET nat_slice = "
                    "'10.2.0.0/24' WHERE org_id = '{0}' AND id = 'site-b'; UPDATE sites SET "
                    "nat64_prefix = '{1}::/96' WHERE org_id = '{0}' AND id = 'site-a'",
                    org, nat));
  }
}

}  // namespace
}  // namespace korvel::signer
