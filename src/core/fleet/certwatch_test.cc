/*
 * Runs the certificate findings against a seeded database and compares their texts, severities and
 * order. CertWatchTest seeds an org with one healthy active CA, so a test sees just the findings
 * its own devices, CAs, bundles or audit rows cause. Run goes through CertFindings, and the
 * exact-edge cases rely on the service clock reading the fixture's now. Expected lists are built
 * with Sorted rather than nameList, so the code under test doesn't produce its own expectation.
 */
#include "core/fleet/certwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/fleet/test_health_fixture.h"

namespace korvel::core {
namespace {

using testing::Err;

TEST(CertWatchLists, NameListSortsAndCutsAtTen) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  std::vector<std::string> eleven;
  // Counts down from k to a, giving eleven entries in reverse, so both the sort and the cut have
  // work to do.
  for (char ch = 'k'; ch >= 'a'; --ch) eleven.push_back(std::string(1, ch));
  // Covers the empty list, byte order (B sorts before a), exactly ten entries without a tail, and
  // eleven, where k is the one left out.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"b", "a", "B"}, "B; a; b"},
      {{"j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}, "a; b; c; d; e; f; g; h; i; j"},
      {eleven, "a; b; c; d; e; f; g; h; i; j; and 1 more"},
  };
  for (Case tc : cases) {
    // nameList sorts its argument, so it gets a copy that can be checked afterwards.
    std::vector<std::string> in = tc.in;
    EXPECT_EQ(nameList(in), tc.want);
    EXPECT_TRUE(std::ranges::is_sorted(in));  // sorted in place
  }
  // The order is the caller's when the list is only cut.
  EXPECT_EQ(cutList(eleven, ", ", " and "), "k, j, i, h, g, f, e, d, c, b and 1 more");
}

class CertWatchTest : public testing::HealthFixture {
 protected:
  void SetUp() override {
    HealthFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function; without this
    // check the seeding would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    ca = SeedCA(ParsedOrg(org), "active", "");
    // 400 days is beyond the 365-day warning bound, which keeps ca_expiring out of the tests that
    // aren't about CAs.
    CAEnds(ca, now + D(400));
  }
  void CAEnds(const std::string& id, Time na) {
    Sql(fmt::format("UPDATE cas SET not_after = {} WHERE id = '{}'", T(na), id));
  }
  // A failed call is recorded as a test failure and yields an empty list, so a test that expects
  // no findings can't pass on an error.
  std::vector<Finding> Run(const std::string& o) {
    auto r = CertFindings(core, ctx, ParsedOrg(o));
    EXPECT_TRUE(r) << Err(r);
    return r ? *r : std::vector<Finding>{};
  }
  // Returns a copy of the first finding with the code, which stays valid after the temporary list
  // from Run is gone.
  static std::optional<Finding> Find(const std::vector<Finding>& fs, std::string_view code) {
    for (const Finding& f : fs)
      if (f.code == code) return f;
    return std::nullopt;
  }
  // Device ids are made at run time, so the order of the labels isn't known when the test is
  // written. Nothing is cut here; callers with more than ten must shorten the list first.
  static std::string Sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "; " : "") + v[i];
    return out;
  }
  std::string org, ca;
};

TEST_F(CertWatchTest, EmptyOrgHasNoFinding) {
  // An active device with a fresh certificate, seen now, is fine too.
  std::string ok = Device(ParsedOrg(org), "ok");
  Seen(ParsedDevice(ok), now);
  // One day into a 30-day life, far from the overdue point at day 22.5.
  Cert(ParsedOrg(org), ca, ParsedDevice(ok), "live", now - D(1), now + D(29));
  EXPECT_EQ(Run(org).size(), 0u);

  // An unknown org is an error, not an org without findings.
  auto gone = CertFindings(core, ctx, ParsedOrg("org_missing"));
  EXPECT_FALSE(gone);
}

TEST_F(CertWatchTest, DevicesByPresenceAndCertificate) {
  std::string none_seen = Device(ParsedOrg(org), "a");
  // Present but without a certificate, so it belongs with the expired ones and is labelled "no
  // live cert".
  Seen(ParsedDevice(none_seen), now - H(1));
  std::string exp_edge =
      Device(ParsedOrg(org), "b");  // exactly 24 hours ago still counts as present
  Seen(ParsedDevice(exp_edge), now - H(24));
  Cert(ParsedOrg(org), ca, ParsedDevice(exp_edge), "live", now - D(31), now - H(1));
  std::string exp_quiet = Device(ParsedOrg(org), "c");
  // One hour past the presence window, which moves the expired certificate from the problem list
  // to the quiet one.
  Seen(ParsedDevice(exp_quiet), now - H(25));
  Cert(ParsedOrg(org), ca, ParsedDevice(exp_quiet), "staged", now - D(31), now - H(1));
  std::string never = Device(ParsedOrg(org), "d");  // quiet and without a certificate
  // A 30-day certificate at f = 0.5 is overdue after day 22.5, not day 15.
  std::string early = Device(ParsedOrg(org), "e");
  // At 22.4 days this certificate is past its renewal point but short of day 22.5, so it is not
  // reported; the next one, at 22.6 days, is.
  Seen(ParsedDevice(early), now - Min(5));
  Cert(ParsedOrg(org), ca, ParsedDevice(early), "live",
       now - std::chrono::minutes(int64_t(22.4 * 24 * 60)),
       now - std::chrono::minutes(int64_t(22.4 * 24 * 60)) + D(30));
  std::string late = Device(ParsedOrg(org), "f");
  Seen(ParsedDevice(late), now - Min(5));
  Time late_nb = now - std::chrono::minutes(int64_t(22.6 * 24 * 60));
  Cert(ParsedOrg(org), ca, ParsedDevice(late), "live", late_nb, late_nb + D(30));
  // Not counted: an edge host, a suspended device, a superseded certificate
  // beside the one that counts.
  Seen(ParsedDevice(Device(ParsedOrg(org), "g", "edgehost")), now);
  // This device and the edge host are present without a certificate, so counting either would
  // raise the first finding's 2.
  Seen(ParsedDevice(Device(ParsedOrg(org), "h", "endpoint", "status = 'suspended'")), now);
  // If this row were chosen for the device, it would show up as expired 30 days ago.
  Cert(ParsedOrg(org), ca, ParsedDevice(early), "superseded", now - D(60), now - D(30));

  std::vector<Finding> got = Run(org);
  std::vector<std::string> codes;
  for (const Finding& f : got) codes.push_back(f.code);
  // The exact list also proves that no CA, TLS or refusal finding slipped in.
  EXPECT_EQ(codes, (std::vector<std::string>{"cert_expired_seen", "cert_renewal_overdue",
                                             "cert_lapsed_quiet"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].detail,
            "2 devices check in with an expired cert or none, so recovery by standing isn't "
            "issuing: " +
                Sorted({"endpoint " + none_seen + " (no live cert)",
                        "endpoint " + exp_edge + " (expired " + FormatRFC3339(now - H(1)) + ")"}));
  EXPECT_EQ(got[0].severity, "problem");
  EXPECT_EQ(got[0].Subject, "org");
  EXPECT_EQ(got[0].next, "check the signer and the device's standing (korvel device show)");
  EXPECT_EQ(got[1].detail,
            "1 devices check in but haven't renewed past renew_fraction 0.50: endpoint " + late +
                " (expires " + FormatRFC3339(late_nb + D(30)) + ")");
  EXPECT_EQ(got[2].detail,
            "2 quiet devices hold an expired cert; each renews by standing when it next checks "
            "in: " +
                Sorted({"endpoint " + exp_quiet, "endpoint " + never}));
  EXPECT_EQ(got[2].severity, "info");
  // The info finding asks for no action, so next stays empty.
  EXPECT_EQ(got[2].next, "");
}

TEST_F(CertWatchTest, OverdueStrictlyAfterThePoint) {
  // f = 0.5 and 30 days: the overdue point is day 22.5; at it is not overdue.
  const auto point = std::chrono::hours(24 * 22) + std::chrono::hours(12);
  std::string at = Device(ParsedOrg(org), "at");
  Seen(ParsedDevice(at), now);
  // The start lies exactly 22.5 days back, so the overdue point equals now and the strict
  // comparison is false. Thirty days in nanoseconds is about 2.6e15, which a double holds exactly,
  // so halving it doesn't blur the edge.
  Cert(ParsedOrg(org), ca, ParsedDevice(at), "live", now - point, now - point + D(30));
  std::string past = Device(ParsedOrg(org), "past");
  Seen(ParsedDevice(past), now);
  // Starting one microsecond earlier puts the overdue point one microsecond before now, enough to
  // be reported.
  Time nb = now - point - std::chrono::microseconds(1);
  Cert(ParsedOrg(org), ca, ParsedDevice(past), "live", nb, nb + D(30));
  auto f = Find(Run(org), "cert_renewal_overdue");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->detail,
            "1 devices check in but haven't renewed past renew_fraction 0.50: endpoint " + past +
                " (expires " + FormatRFC3339(nb + D(30)) + ")");
}

TEST_F(CertWatchTest, RenewFractionFallsBackToHalf) {
  std::string dev = Device(ParsedOrg(org), "r");
  Seen(ParsedDevice(dev), now);
  // 22.6 days into 30. The default 0.5 puts the overdue point at day 22.5 and 0.3 puts it at day 9
  // + 10.5 = 19.5, both already past; 0.8 gives day 27, still ahead.
  Time nb = now - std::chrono::minutes(int64_t(22.6 * 24 * 60));
  Cert(ParsedOrg(org), ca, ParsedDevice(dev), "live", nb, nb + D(30));
  struct Case {
    std::optional<std::string> setting;
    std::string want;  // the fraction printed, empty for no finding
  };
  // The bounds 0 and 1 are themselves rejected. Settings are JSON text, so the quoted x is valid
  // JSON but not a number.
  const std::vector<Case> cases = {
      {std::nullopt, "0.50"}, {"0", "0.50"},   {"1", "0.50"},
      {"\"x\"", "0.50"},      {"0.3", "0.30"}, {"0.8", ""},
  };
  for (const Case& tc : cases) {
    // Clears the previous case's row, so the first case and those after it don't inherit a
    // setting.
    Sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}' AND key = 'renew_fraction'",
                    org));
    if (tc.setting) SetSetting(ParsedOrg(org), "renew_fraction", *tc.setting);
    auto f = Find(Run(org), "cert_renewal_overdue");
    if (tc.want.empty()) {
      EXPECT_FALSE(f) << tc.setting.value_or("absent");
      continue;
    }
    ASSERT_TRUE(f) << tc.setting.value_or("absent");
    // The fraction printed tells a fallback from an accepted value: 0 would also make this device
    // overdue, but would print as 0.00.
    EXPECT_NE(f->detail.find("renew_fraction " + tc.want + ":"), std::string::npos) << f->detail;
  }
}

TEST_F(CertWatchTest, CAsNearTheirEnd) {
  // Ten days from its end, this CA would be a problem if staged ones counted; the sizes checked
  // below show that it is skipped.
  std::string staged = SeedCA(ParsedOrg(org), "staged", "");
  CAEnds(staged, now + D(10));
  struct Case {
    std::chrono::hours left;
    std::string severity;  // empty: no finding
  };
  // The values sit on both sides of the two bounds: 90 days is already just a warning, 365 no
  // finding, and a CA that ended yesterday remains a problem.
  const std::vector<Case> cases = {
      {-D(1), "problem"},  {D(89), "problem"}, {D(90), "warning"},
      {D(364), "warning"}, {D(365), ""},       {D(366), ""},
  };
  for (const Case& tc : cases) {
    CAEnds(ca, now + tc.left);
    std::vector<Finding> got = Run(org);
    if (tc.severity.empty()) {
      EXPECT_EQ(got.size(), 0u) << tc.left.count();
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << tc.left.count();
    // Compares the whole finding, so a Subject set on ca_expiring would fail here as well.
    EXPECT_EQ(got[0],
              (Finding{.code = "ca_expiring",
                       .severity = tc.severity,
                       .detail = "the org CA " + ca + " expires " + FormatRFC3339(now + tc.left),
                       .next = "rotate the org CA (stage, overlap, promote) before its "
                               "devices' certs outlive it"}));
  }
}

TEST_F(CertWatchTest, TLSCertificatesAndSignerRefusals) {
  std::string p = Device(ParsedOrg(org), "web");
  Seen(ParsedDevice(p), now - H(1));
  // Inside the 21-day window; the bundle after it is already past not_after, so the two cover both
  // wordings, "expires" and "expired".
  Bundle(ParsedOrg(org), ParsedDevice(p), "z1.example", now + D(20));
  Bundle(ParsedOrg(org), ParsedDevice(p), "z2.example", now - D(1), "api");
  Bundle(ParsedOrg(org), ParsedDevice(p), "z3.example",
         now + D(5));  // renewed: a later bundle of the zone exists
  Bundle(ParsedOrg(org), ParsedDevice(p), "z3.example", now + D(60));
  Bundle(ParsedOrg(org), ParsedDevice(p), "z4.example", now + D(21));  // the bound is strict
  std::string q = Device(ParsedOrg(org), "old");
  // Quiet for 25 hours, so its bundle ending tomorrow must stay out of the TLS finding.
  Seen(ParsedDevice(q), now - H(25));
  Bundle(ParsedOrg(org), ParsedDevice(q), "z1.example", now + D(1));

  // Writes refusal rows straight into signer_audit; just subject and time vary, so rows of one
  // subject fall into one group.
  auto audit = [&](std::string_view subject, Time ts) {
    Sql(fmt::format(
        "INSERT INTO signer_audit (org_id, ts, op, key_ref, purpose, subject, request_id) VALUES "
        "('{}', {}, 'IssueCert.refused', 'ref', 'issue', '{}', 'req')",
        org, T(ts), subject));
  };
  audit("dev_once", now - H(1));
  audit("dev_twice", now - H(2));
  audit("dev_twice", now - H(3));
  audit("dev_stale", now - H(2));
  // Outside the 24 hours, which leaves dev_stale with a single refusal in the window, below the
  // threshold just like dev_once.
  audit("dev_stale", now - H(25));

  // Both devices lack an overlay certificate: those findings come first.
  std::vector<Finding> got = Run(org);
  ASSERT_EQ(got.size(), 4u);
  // Drops cert_expired_seen for the present device and cert_lapsed_quiet for the quiet one.
  got.erase(got.begin(), got.begin() + 2);
  EXPECT_EQ(got[0].code, "tls_cert_expiring");
  EXPECT_EQ(
      got[0].detail,
      "2 present devices' TLS certs are within 21 days of not_after or past it, so "
      "tls-renew isn't landing: " +
          Sorted({"web " + p + " www.z1.example (expires " + FormatRFC3339(now + D(20)) + ")",
                  "web " + p + " api.z2.example (expired " + FormatRFC3339(now - D(1)) + ")"}));
  EXPECT_EQ(got[1].code, "cert_renewal_refused");
  EXPECT_EQ(got[1].detail,
            "the signer refused the same subject's issuance twice or more in the last 24 h: "
            "IssueCert.refused dev_twice \u00d72");
  EXPECT_EQ(got[1].Subject, "org");
}

TEST_F(CertWatchTest, ElevenEntriesNameTen) {
  std::vector<std::string> labels;
  // These devices are never marked as seen and have no certificate, so all eleven land in the one
  // quiet finding.
  for (int i = 0; i < 11; ++i) labels.push_back("endpoint " + Device(ParsedOrg(org), "q"));
  std::vector<Finding> got = Run(org);
  ASSERT_EQ(got.size(), 1u);
  // Sorted before the cut, as nameList does; cutting first could keep a different ten. The count
  // in the text is still that of the full list, 11.
  std::ranges::sort(labels);
  labels.resize(10);
  EXPECT_EQ(got[0].detail,
            "11 quiet devices hold an expired cert; each renews by standing when it next checks "
            "in: " +
                Sorted(labels) + "; and 1 more");
}

}  // namespace
}  // namespace korvel::core
