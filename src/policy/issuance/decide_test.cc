/*
 * Tests Decide from the outside: a request that its path grants is built, a few fields are
 * changed, and the decision or refusal is compared with the expected one. Good builds the starting
 * request and GatewayRenewal turns it into a gateway's, so a refusal can be traced to the fields a
 * case changed. One table holds refusals and another holds grants that sit just inside the same
 * limits, which pins several limits from both sides. Cases with two or three faults pin the order
 * of the checks. The tests share constants but no changing state, and the current time is fixed.
 */
#include "policy/issuance/decide.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/org_status.h"

namespace korvel::policy::issuance {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// These three helpers dereference the parse result unchecked, so a literal passed to them has to
// be well formed.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }
Time T(std::string_view s) { return *ParseRFC3339(s); }

// The fraction matters: NotBefore is expected on a whole second, so the 750 ms must be cut off and
// not carried into the certificate.
const Time kNow = T("2026-03-01T12:00:00.750Z");
// A little over 50 days before kNow, so the device is inside the 60-day dormancy limit even when
// judged by its creation time.
const Time kEnrolled = T("2026-01-10T08:00:00Z");
// 32 bytes is the host key length Decide accepts. kKey and kNextKey must differ, or the rekey
// cases would be plain renewals with the recorded key.
const Bytes kKey(32, 0x11);
const Bytes kNextKey(32, 0x22);
const Bytes kCodeHash(32, 0xC0);

// A request that the path grants: an endpoint (or the edge kind the path
// needs) in a healthy org, with a fitting, validly redeemed code.
Request Good(const std::string& path) {
  Request r;
  r.Path = path;
  r.Org.Status = OrgStatus::kActive;
  // The /48 fixes the first three groups, so fd00:1::9 is inside and fd00:2::1, used by the
  // refusal cases, is outside.
  r.Org.V6Prefix = P("fd00:1::/48");
  r.Org.V4Prefix = P("100.64.0.0/22");
  Device& d = r.Device;
  d.ID = "dev_1";
  d.Kind = DeviceKind::kEndpoint;
  d.Name = "laptop";
  d.Status = DeviceStatus::kActive;
  d.Groups = {"users"};
  d.V6Addr = A("fd00:1::9");
  d.V4Addr = A("100.64.3.9");
  // Equal to the requested r.HostPub below, which renewal demands unless a next key has been
  // approved.
  d.HostPub = kKey;
  d.LastSeen = kNow - days(1);
  d.CreatedAt = kEnrolled;
  // Ties the device to the code below, which has the same hash. When the two differ, the code
  // counts as absent: no_code or no_infra_code.
  d.JoinCode = kCodeHash;
  r.HostPub = kKey;
  r.Now = kNow;
  Code c;
  c.Hash = kCodeHash;
  c.Kind = JoinCodeKind::kDevice;
  c.Groups = {"users"};
  // The code ran out weeks before kNow, and the request is still granted: expiry is compared with
  // the device's CreatedAt, not with the current time.
  c.ExpiresAt = kEnrolled + hours(1);
  // Used already counts this device's own redemption, so 1 of 1 is valid, while 0 of 1 and 2 of 1
  // are refused.
  c.Used = 1;
  c.Cap = 1;
  if (path == "edge-infra") {
    // An edge code is bound to a kind and a name, and both must equal the device's. The groups
    // stay empty because an edge node's group follows from its kind.
    d.Kind = DeviceKind::kRelay;
    d.Name = "relay-1";
    d.Groups = {};
    c.Kind = JoinCodeKind::kInfra;
    c.Groups = {};
    c.BoundKind = DeviceKind::kRelay;
    c.BoundName = "relay-1";
  } else if (path == "edge-placement") {
    d.Kind = DeviceKind::kLighthouse;
    d.Name = "lh-1";
    d.Groups = {};
    c.Kind = JoinCodeKind::kPlacement;
    c.Groups = {};
    c.BoundKind = DeviceKind::kLighthouse;
    c.BoundName = "lh-1";
    c.BoundHost = "host-1";
    r.CountersigOK = true;
  } else if (path == "enrol-approved") {
    r.ApprovalOK = true;
  }
  // Approval is granted with no code at all. Renewal does get one, because a gateway's site
  // binding is read from it.
  if (path != "enrol-approved") r.Code = c;
  return r;
}

// A gateway at site s1 renewing, with its infra code bound there.
Request GatewayRenewal() {
  // Good sets a code for renewal, so the writes through r.Code below have a value to act on. Kind
  // and site must agree between device and code, or the answer is infra_code_binding.
  Request r = Good("renewal");
  r.Device.Kind = DeviceKind::kGateway;
  r.Device.SiteID = "s1";
  r.Device.Groups = {};
  r.Code->Kind = JoinCodeKind::kInfra;
  r.Code->BoundKind = DeviceKind::kGateway;
  r.Code->BoundSite = "s1";
  return r;
}

// Folds a result into one string to compare with a refusal code; an unexpected grant or another
// kind of error then shows up as readable text in the failure.
std::string Codes(const Result<Decision>& r) {
  if (r) return "granted";
  const Refusal* ref = As<Refusal>(r.error());
  return ref ? ref->Code : "not a refusal: " + r.error().text();
}

TEST(Decide, GrantsEachPath) {
  for (const char* path :
       {"renewal", "enrol-code", "external", "edge-infra", "edge-placement", "enrol-approved"}) {
    Result<Decision> r = Decide(Good(path));
    // The error is read only when the expectation fails, since gtest doesn't evaluate the streamed
    // message on success.
    EXPECT_TRUE(r) << path << ": " << r.error().text();
  }
}

TEST(Decide, RenewalWindowAndNetworks) {
  Request req = Good("renewal");
  req.Device.Kind = DeviceKind::kMobile;
  Result<Decision> r = Decide(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "renewal");
  EXPECT_EQ(r->SubjectKind, CertSubjectKind::kMobile);
  // 12:00:00.750 loses its fraction and goes back one minute, which gives 11:59:00.
  EXPECT_EQ(r->NotBefore, T("2026-03-01T11:59:00Z"));
  EXPECT_EQ(r->NotAfter, T("2026-03-01T11:59:00Z") + days(30));
  // The device's own addresses with the org's prefix lengths: the host bits are kept, and IPv6
  // comes first.
  EXPECT_EQ(r->Networks, (std::vector<IPPrefix>{P("fd00:1::9/48"), P("100.64.3.9/22")}));
  EXPECT_EQ(r->Groups, std::vector<std::string>{"users"});
  EXPECT_EQ(r->HostPub, kKey);
  EXPECT_TRUE(r->UnsafeNetworks.empty());

  // A policy entry replaces the 30-day default. The twelve hours count from NotBefore, so 11:59
  // gives 23:59 and not midnight.
  req.Policy.Lifetimes["mobile"] = hours(12);
  EXPECT_EQ(Decide(req)->NotAfter, T("2026-03-01T23:59:00Z"));
  req.Policy.Lifetimes["mobile"] = -hours(12);  // not above zero: the default
  EXPECT_EQ(Decide(req)->NotAfter, T("2026-03-01T11:59:00Z") + days(30));

  // Without an IPv4 address the device is still granted, on IPv6 alone, although the org has a v4
  // range. A V4Only org refuses the same device.
  req.Device.V4Addr.reset();
  EXPECT_EQ(Decide(req)->Networks, std::vector<IPPrefix>{P("fd00:1::9/48")});

  Request v0 = Good("renewal");
  // The device still has a V6Addr; V4Only alone keeps it out of the certificate.
  v0.Org.V4Only = true;
  EXPECT_EQ(Decide(v0)->Networks, std::vector<IPPrefix>{P("100.64.3.9/22")});
}

TEST(Decide, Lifetimes) {
  Request edge = Good("edge-infra");
  // The result depends on the request alone, so two separate calls give the same window and can be
  // subtracted.
  EXPECT_EQ(Decide(edge)->NotAfter - Decide(edge)->NotBefore, days(365));
  // The device is a relay, but the policy key is that of its subject kind, edge.
  edge.Policy.Lifetimes["edge"] = hours(100);
  EXPECT_EQ(Decide(edge)->NotAfter - Decide(edge)->NotBefore, hours(100));

  Request ext = Good("enrol-code");
  // Both lists change together, or the groups wouldn't match; their order may differ. The group
  // "external" then turns the path enrol-code into "external" in the decision.
  ext.Code->Groups = {"users", "external"};
  ext.Device.Groups = {"external", "users"};
  Result<Decision> r = Decide(ext);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "external");
  EXPECT_EQ(r->NotAfter - r->NotBefore, days(30));
  // 9000 hours are 375 days; the expected 365 shows that a policy lifetime is capped and not taken
  // as it stands.
  ext.Policy.Lifetimes["external"] = hours(9000);
  EXPECT_EQ(Decide(ext)->NotAfter - Decide(ext)->NotBefore, days(365));

  // The path "external" without the group stays "external".
  Request plain = Good("external");
  EXPECT_EQ(Decide(plain)->Path, "external");
  EXPECT_EQ(Decide(plain)->NotAfter - Decide(plain)->NotBefore, days(30));
}

TEST(Decide, EdgeGroups) {
  Request infra = Good("edge-infra");
  infra.Device.Kind = DeviceKind::kFedLighthouse;
  infra.Code->BoundKind = DeviceKind::kFedLighthouse;
  // An infra code puts a federated lighthouse in the plain "lighthouse" group, while the placement
  // code below gives the same kind its own group. EnrolGroups draws the same line.
  EXPECT_EQ(Decide(infra)->Groups, std::vector<std::string>{"lighthouse"});
  EXPECT_EQ(Decide(infra)->SubjectKind, CertSubjectKind::kEdge);

  Request placement = Good("edge-placement");
  placement.Device.Kind = DeviceKind::kFedLighthouse;
  placement.Code->BoundKind = DeviceKind::kFedLighthouse;
  EXPECT_EQ(Decide(placement)->Groups, std::vector<std::string>{"fedlighthouse"});
}

TEST(Decide, GatewayGetsItsUnsafeNetworks) {
  Request r = GatewayRenewal();
  r.Device.SiteNATSlice = P("100.100.4.0/24");
  r.Device.SiteEgress = {P("8.8.8.0/24")};
  Result<Decision> d = Decide(r);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->UnsafeNetworks, (std::vector<IPPrefix>{P("100.100.4.0/24"), P("8.8.8.0/24")}));

  // As a masked IPv4 /24 it passes the check of form and is refused for being private address
  // space.
  r.Device.SiteEgress = {P("10.0.0.0/24")};
  EXPECT_EQ(Codes(Decide(r)), "egress_not_public");
}

TEST(Decide, Refusals) {
  struct Case {
    const char* what;
    const char* path;
    // Edits the request that Good built for the case's path, just before Decide sees it.
    std::function<void(Request&)> change;
    const char* code;
    const char* detail;  // null: not checked
  };
  const Case cases[] = {
      // Before any path.
      {"org suspended, edge host, blocked key", "renewal",
       [](Request& r) {
         // Three faults at once: the org's status must be the answer, so it is checked before the
         // device kind and the blocklist.
         r.Org.Status = OrgStatus::kSuspended;
         r.Device.Kind = DeviceKind::kEdgeHost;
         r.HostBlocklisted = true;
       },
       "org_not_active", "org status suspended"},
      {"edge host with a blocked key", "renewal",
       [](Request& r) {
         // The edge-host rule comes before the blocklist, so the blocked key isn't mentioned.
         r.Device.Kind = DeviceKind::kEdgeHost;
         r.HostBlocklisted = true;
       },
       "protocol_only", "an edge host is a protocol-only device: it gets no cert"},
      {"blocked key", "enrol-code", [](Request& r) { r.HostBlocklisted = true; },
       "host_key_blocklisted", "the host key is blocklisted"},
      {"gateway whose code row is gone", "renewal",
       [](Request& r) {
         // Replaces the whole request, so it has to come first in the lambda or it would undo the
         // other changes. With no code, the bound site reads as empty.
         r = GatewayRenewal();
         r.Code.reset();
       },
       "infra_code_binding",
       "the gateway's infra code is bound to site \"\", the device is at \"s1\""},
      {"gateway at another site", "renewal",
       [](Request& r) {
         r = GatewayRenewal();
         r.Device.SiteID = "s2";
       },
       "infra_code_binding",
       "the gateway's infra code is bound to site \"s1\", the device is at \"s2\""},
      {"gateway code bound to a relay", "renewal",
       [](Request& r) {
         r = GatewayRenewal();
         // The site still matches here; a wrong kind alone breaks the binding.
         r.Code->BoundKind = DeviceKind::kRelay;
       },
       "infra_code_binding", nullptr},
      {"prior blocked on enrol, networks bad too", "enrol-code",
       [](Request& r) {
         // The address is outside the org too, but the blocklisted certificate is checked before
         // the networks.
         r.PriorBlocked = true;
         r.Device.V6Addr = A("fd00:2::1");
       },
       "prior_cert_blocklisted", "a prior cert of this device is blocklisted"},
      {"v6 outside", "renewal", [](Request& r) { r.Device.V6Addr = A("fd00:2::1"); },
       "networks_outside_org", "fd00:2::1 is outside fd00:1::/48"},
      {"v4 outside", "renewal", [](Request& r) { r.Device.V4Addr = A("100.65.0.1"); },
       "networks_outside_org", "100.65.0.1 is outside the org's v4 range"},
      {"v4 without org range", "renewal", [](Request& r) { r.Org.V4Prefix.reset(); },
       "networks_outside_org", "100.64.3.9 is outside the org's v4 range"},
      {"v0compat without v4", "renewal",
       [](Request& r) {
         r.Org.V4Only = true;
         r.Device.V4Addr.reset();
       },
       "networks_outside_org", "a v0compat cert needs a v4 address inside the org's v4 range"},
      {"short key and bad network", "renewal",
       [](Request& r) {
         // 31 bytes is one short, yet the address is what gets reported: the networks are checked
         // before the key's length.
         r.HostPub = Bytes(31, 1);
         r.Device.V6Addr = A("fd00:2::1");
       },
       "networks_outside_org", nullptr},
      {"short key", "enrol-code", [](Request& r) { r.HostPub = Bytes(31, 1); }, "bad_host_key",
       "the host key must be 32 bytes (X25519)"},
      // renewal
      {"suspended and prior blocked", "renewal",
       [](Request& r) {
         // On renewal the device's status is checked before its prior certificates.
         r.Device.Status = DeviceStatus::kSuspended;
         r.PriorBlocked = true;
       },
       "not_active", "device status suspended"},
      {"renewal prior blocked", "renewal", [](Request& r) { r.PriorBlocked = true; },
       "prior_cert_blocklisted", nullptr},
      {"dormant", "renewal", [](Request& r) { r.Device.LastSeen = kNow - days(60) - seconds(1); },
       "dormant", "no live cert and the device is past its dormancy limit"},
      {"dormant by created time", "renewal",
       [](Request& r) {
         // With no LastSeen, dormancy is measured from CreatedAt: 61 days against a limit of 60.
         r.Device.LastSeen.reset();
         r.Device.CreatedAt = kNow - days(61);
         r.Code->ExpiresAt = r.Device.CreatedAt;
       },
       "dormant", nullptr},
      {"own dormancy limit", "renewal",
       [](Request& r) {
         // Three days would pass the default limit of 60; the device's own limit of two days takes
         // its place.
         r.Device.LastSeen = kNow - days(3);
         r.Device.Dormancy = days(2);
       },
       "dormant", nullptr},
      {"latest cert ends now", "renewal",
       [](Request& r) {
         r.Device.LastSeen = kNow - days(90);
         // A certificate that ends at this very instant no longer counts as live, so it can't save
         // a device unseen for 90 days. One millisecond more does, as the granted cases show.
         r.Latest = Cert{.State = CertState::kLive, .NotAfter = kNow};
       },
       "dormant", nullptr},
      {"latest cert only staged", "renewal",
       [](Request& r) {
         r.Device.LastSeen = kNow - days(90);
         // It has a day left, but a staged certificate doesn't count as a live one.
         r.Latest = Cert{.State = CertState::kStaged, .NotAfter = kNow + days(1)};
       },
       "dormant", nullptr},
      {"other key", "renewal", [](Request& r) { r.HostPub = kNextKey; }, "host_key_changed",
       "renewal must keep the recorded host key (or an approved host_pub_next)"},
      {"next key without rekey", "renewal",
       [](Request& r) {
         // Matching the next key isn't enough: AllowRekey must be set as well.
         r.HostPub = kNextKey;
         r.Device.HostPubNext = kNextKey;
       },
       "host_key_changed", nullptr},
      {"rekey with empty next key", "renewal",
       [](Request& r) {
         // The opposite half: rekeying is allowed, but no next key is recorded for the new one to
         // match.
         r.HostPub = kNextKey;
         r.Device.AllowRekey = true;
       },
       "host_key_changed", nullptr},
      {"tech and probe", "renewal",
       [](Request& r) {
         // The probe group stands first in the list, yet the answer is about tech, so tech is
         // looked for first whatever the order.
         r.Device.Groups = {"korvel-probe", "tech"};
       },
       "reserved_group", "tech certs come only from JIT mint"},
      {"probe", "renewal", [](Request& r) { r.Device.Groups = {"korvel-probe"}; }, "reserved_group",
       "korvel-probe certs come only from the probe path"},
      // tech-mint and unknown paths
      {"tech-mint", "tech-mint", [](Request& r) {}, "not_in_s4",
       "tech-mint is session 5's (the verifier interfaces are in internal/auth)"},
      {"empty path", "", [](Request& r) {}, "unknown_path", "path \"\""},
      {"odd path", "renew", [](Request& r) {}, "unknown_path", "path \"renew\""},
      // edge-infra
      {"infra without code", "edge-infra", [](Request& r) { r.Code.reset(); }, "no_infra_code",
       "edge nodes enrol only by an infra code"},
      {"infra code of another device", "edge-infra",
       [](Request& r) { r.Device.JoinCode = Bytes(32, 1); }, "no_infra_code", nullptr},
      {"infra with a device code", "edge-infra",
       [](Request& r) { r.Code->Kind = JoinCodeKind::kDevice; }, "no_infra_code", nullptr},
      {"infra bound to another name", "edge-infra", [](Request& r) { r.Code->BoundName = "r2"; },
       "infra_code_binding", "the infra code is bound to relay/r2"},
      {"infra site on a relay code", "edge-infra", [](Request& r) { r.Code->BoundSite = "s1"; },
       "infra_code_binding", "only a gateway's infra code takes a site"},
      {"infra cap 2", "edge-infra", [](Request& r) { r.Code->Cap = 2; }, "code_not_redeemed",
       "the infra code wasn't validly redeemed"},
      {"infra revoked", "edge-infra", [](Request& r) { r.Code->Revoked = true; },
       "code_not_redeemed", nullptr},
      {"infra for an endpoint", "edge-infra",
       [](Request& r) {
         // Device and code both change, so the binding still agrees and the kind itself is what
         // gets refused.
         r.Device.Kind = DeviceKind::kEndpoint;
         r.Code->BoundKind = DeviceKind::kEndpoint;
       },
       "edge_kind", "kind endpoint isn't an edge kind"},
      // enrol-code
      {"no code", "enrol-code", [](Request& r) { r.Code.reset(); }, "no_code",
       "the device wasn't enrolled with this code"},
      {"another code", "external", [](Request& r) { r.Code->Hash = Bytes(32, 9); }, "no_code",
       nullptr},
      {"infra code", "enrol-code", [](Request& r) { r.Code->Kind = JoinCodeKind::kInfra; },
       "wrong_code_kind", "a infra code can't enrol by enrol-code"},
      {"unused", "enrol-code", [](Request& r) { r.Code->Used = 0; }, "code_not_redeemed",
       "the code wasn't validly redeemed"},
      {"over cap", "enrol-code", [](Request& r) { r.Code->Used = 2; }, "code_not_redeemed",
       nullptr},
      {"expired before enrolment", "enrol-code",
       [](Request& r) { r.Code->ExpiresAt = kEnrolled - seconds(1); }, "code_not_redeemed",
       nullptr},
      {"tech fleet code", "enrol-code",
       [](Request& r) {
         // One use of five is a valid redemption, so what remains to refuse is a fleet code made
         // by a Tech.
         r.Code->Kind = JoinCodeKind::kFleet;
         r.Code->CreatorIsTech = true;
         r.Code->Cap = 5;
       },
       "not_tech_mintable", "a Tech mints device codes only (decision 191)"},
      {"approval missing", "enrol-code", [](Request& r) { r.Code->RequireApproval = true; },
       "pending_approval", "the code requires an approval"},
      {"edge kind on device code", "enrol-code",
       [](Request& r) { r.Device.Kind = DeviceKind::kSplash; }, "edge_kind_on_device_code",
       "edge kinds enrol only by infra code"},
      {"reserved group on a tech code", "enrol-code",
       [](Request& r) {
         // Both lists get the group, which rules out a mismatch. The reserved-group answer comes
         // before the not_tech_mintable one of the next case.
         r.Code->CreatorIsTech = true;
         r.Code->Groups = r.Device.Groups = {"relay"};
       },
       "reserved_group", "group \"relay\" is reserved"},
      {"tech code with another group", "enrol-code",
       [](Request& r) {
         // "users" is allowed on such a code, so the detail names only "printers".
         r.Code->CreatorIsTech = true;
         r.Code->Groups = r.Device.Groups = {"users", "printers"};
       },
       "not_tech_mintable", "a Tech-minted code can't carry group \"printers\""},
      {"groups differ", "enrol-code",
       [](Request& r) {
         r.Device.Groups = {"users", "extra"};
       },
       "groups_mismatch", "the device's groups differ from its code's"},
      {"repeated group", "enrol-code",
       [](Request& r) {
         // Repeats count: as sets these lists would be equal, but two entries against one is a
         // mismatch.
         r.Code->Groups = {"a", "a"};
         r.Device.Groups = {"a"};
       },
       "groups_mismatch", nullptr},
      // edge-placement
      {"placement without code", "edge-placement", [](Request& r) { r.Code.reset(); },
       "no_placement_code", "hosted edge instances enrol only by a placement code"},
      {"placement with infra code", "edge-placement",
       [](Request& r) { r.Code->Kind = JoinCodeKind::kInfra; }, "no_placement_code", nullptr},
      {"placement unbound", "edge-placement", [](Request& r) { r.Code->BoundHost = ""; },
       "placement_unbound", "the placement code names no host"},
      {"no countersignature", "edge-placement", [](Request& r) { r.CountersigOK = false; },
       "placement_countersig", "no valid countersignature by the bound host"},
      {"placement of a splash node", "edge-placement",
       [](Request& r) {
         // Code and device agree on the kind, but splash isn't one that a placement may have, so
         // the binding is refused all the same.
         r.Device.Kind = DeviceKind::kSplash;
         r.Code->BoundKind = DeviceKind::kSplash;
       },
       "placement_binding", "the placement code is bound to splash/lh-1"},
      {"placement for another name", "edge-placement",
       [](Request& r) { r.Code->BoundName = "lh-2"; }, "placement_binding",
       "the placement code is bound to lighthouse/lh-2"},
      {"placement used twice", "edge-placement", [](Request& r) { r.Code->Used = 2; },
       "code_not_redeemed", "the placement code wasn't validly redeemed"},
      // enrol-approved
      {"not approved", "enrol-approved", [](Request& r) { r.ApprovalOK = false; }, "not_approved",
       "no approval for this device"},
      {"approved edge kind", "enrol-approved",
       [](Request& r) { r.Device.Kind = DeviceKind::kRelay; }, "edge_kind",
       "edge kinds enrol only by infra code"},
      {"approved reserved group", "enrol-approved",
       [](Request& r) {
         // Two reserved groups; the detail names "splash", the earlier of them in the list.
         r.Device.Groups = {"users", "splash", "tech"};
       },
       "reserved_group", "group \"splash\" is reserved"},
  };
  for (const Case& c : cases) {
    Request req = Good(c.path);
    c.change(req);
    // Copied after the change, so that the last check compares what Decide was given with what it
    // left behind.
    const Request before = req;
    Result<Decision> r = Decide(req);
    // A failed ASSERT leaves the whole test, so the cases after it don't run. It also guards the
    // reads of r.error() below.
    ASSERT_FALSE(r) << c.what << ": granted";
    EXPECT_TRUE(Is(r.error(), kErrIssuanceRefused)) << c.what;
    const Refusal* ref = As<Refusal>(r.error());
    ASSERT_NE(ref, nullptr) << c.what;
    EXPECT_EQ(ref->Code, c.code) << c.what;
    if (c.detail) {
      EXPECT_EQ(ref->Detail, c.detail) << c.what;
      // The full text is fixed too, as in "issuance refused: no_code: the device wasn't enrolled
      // with this code".
      EXPECT_EQ(r.error().text(), "issuance refused: " + ref->Code + ": " + c.detail) << c.what;
    }
    EXPECT_EQ(req.Device.Groups, before.Device.Groups) << c.what;  // inputs untouched
  }
}

// The near side of limits that Refusals tests from beyond: 60 days unseen is granted where one
// second more isn't, and a code expiring at the moment of enrolment is granted where one second
// earlier isn't.
TEST(Decide, GrantedEdgeCases) {
  struct Case {
    const char* what;
    const char* path;
    std::function<void(Request&)> change;
  };
  const Case cases[] = {
      {"last seen exactly at the limit", "renewal",
       [](Request& r) { r.Device.LastSeen = kNow - days(60); }},
      {"live cert rescues a dormant device", "renewal",
       [](Request& r) {
         r.Device.LastSeen = kNow - days(90);
         // Strictly later than now, by the smallest step used here, and that outweighs 90 days
         // unseen.
         r.Latest = Cert{.State = CertState::kLive, .NotAfter = kNow + milliseconds(1)};
       }},
      {"approved next key", "renewal",
       [](Request& r) {
         // All three settings are needed together; the refusal table leaves out one at a time.
         r.HostPub = kNextKey;
         r.Device.HostPubNext = kNextKey;
         r.Device.AllowRekey = true;
       }},
      {"gateway with its site's code", "renewal", [](Request& r) { r = GatewayRenewal(); }},
      {"code expired after enrolment", "enrol-code",
       [](Request& r) { r.Code->ExpiresAt = kEnrolled; }},
      {"groups in another order", "enrol-code",
       [](Request& r) {
         r.Code->Groups = {"b", "a"};
         r.Device.Groups = {"a", "b"};
       }},
      {"tech device code with users", "enrol-code",
       [](Request& r) { r.Code->CreatorIsTech = true; }},
      {"fleet code within its cap", "enrol-code",
       [](Request& r) {
         r.Code->Kind = JoinCodeKind::kFleet;
         // Three uses of five: the count may be anything from one up to the cap, not just equal to
         // it.
         r.Code->Used = 3;
         r.Code->Cap = 5;
       }},
      {"approval given", "enrol-code",
       [](Request& r) {
         r.Code->RequireApproval = true;
         r.ApprovalOK = true;
       }},
      {"gateway infra enrolment", "edge-infra",
       [](Request& r) {
         r.Device.Kind = DeviceKind::kGateway;
         r.Code->BoundKind = DeviceKind::kGateway;
         // Sets both sides to the same site. A gateway's code may carry one, whereas a relay's
         // code with a site is refused.
         r.Device.SiteID = r.Code->BoundSite = "s1";
       }},
  };
  for (const Case& c : cases) {
    Request req = Good(c.path);
    c.change(req);
    Result<Decision> r = Decide(req);
    EXPECT_TRUE(r) << c.what << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace korvel::policy::issuance
