/*
 * Runs Admit on self-signed CAs and hand-built registry states and compares the complete list of
 * reason codes. Order and repeats count: a check that moves, reports twice or hides another one
 * breaks a test. Certificates are dated around a fixed kNow, so results don't depend on the day of
 * the run, except in the last test, which is about the real clock.
 */
#include "admission/admission.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"

namespace korvel::admission {
namespace {

using dadaze::cert::Certificate;
using dadaze::cert::Details;
using Reasons = std::vector<std::string>;

const Time kNow = FromUnixSeconds(1'800'000'000);
constexpr auto kDay = std::chrono::hours(24);
const std::set<std::string, std::less<>> kNone;

// For literals that are known to parse: the result is dereferenced unchecked.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }

using dadaze::cert::testing::SoftKey;

// A CA valid from 10 days before kNow to 365 days after it; tests change single fields to break
// one rule at a time.
Details CA(std::vector<IPPrefix> networks, std::vector<IPPrefix> unsafe = {}) {
  Details d;
  d.name = "partner CA";
  d.networks = std::move(networks);
  d.unsafe_networks = std::move(unsafe);
  d.is_ca = true;
  d.not_before = kNow - 10 * kDay;
  d.not_after = kNow + 365 * kDay;
  return d;
}

// The PEM of a self-signed CA with these details.
std::string Pem(Details d, const SoftKey& k = SoftKey::Ed25519(9)) {
  return dadaze::cert::testing::SelfSigned(std::move(d), k).MarshalPEM();
}

std::string Sha(const std::string& pem) { return dadaze::cert::ParsePEM(pem)->cert.Fingerprint(); }

// Lists every fingerprint in cas under the org, all with the same retired flag.
registry::OrgState Org(std::string id, std::optional<IPPrefix> alloc,
                       std::vector<std::string> cas = {}, bool retired = false) {
  registry::OrgState o;
  o.id = id;
  o.handle = id;
  o.allocation = alloc;
  for (const std::string& c : cas) o.cas[c] = registry::CAState{retired};
  return o;
}

const IPPrefix kAlloc = P("fd14:4fb8:20::/48");
// Passes all checks once registered. It must stay below kNow and kAlloc, since constants of one
// file are initialised from top to bottom and this one is built from both.
const std::string kGood = Pem(CA({kAlloc, P("10.20.0.0/16")}));

// The reasons alone, with defaults for the common case; each call also checks that ok agrees with
// an empty list.
Reasons Why(std::string_view pem, const registry::State* state, std::string_view partner = "org_p",
            std::string_view own = "org_me",
            const std::set<std::string, std::less<>>& own_cas = kNone,
            bool override_unlisted = false, Time now = kNow) {
  Verdict v = Admit(pem, state, partner, own, own_cas, override_unlisted, now);
  EXPECT_EQ(v.ok, v.reasons.empty());
  return v.reasons;
}

// org_p gets kAlloc whatever networks the CA in pem has, so a CA with other IPv6 networks shows up
// as a mismatch.
registry::State Registered(const std::string& pem, bool retired = false) {
  registry::State s;
  s.orgs["org_p"] = Org("org_p", kAlloc, {Sha(pem)}, retired);
  s.orgs["org_me"] = Org("org_me", P("fd14:4fb8:30::/48"));
  return s;
}

TEST(Admit, RegisteredPartner) {
  registry::State s = Registered(kGood);
  Verdict v = Admit(kGood, &s, "org_p", "org_me", kNone, false, kNow);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.ca_sha, Sha(kGood));
  EXPECT_EQ(json::Marshal(v), R"({"ok":true,"ca_sha":")" + v.ca_sha + R"("})");

  // The first network equals the allocation, yet a second IPv6 network is enough to refuse.
  std::string two_v6 = Pem(CA({kAlloc, P("fd14:4fb8:21::/48")}));
  s = Registered(two_v6);
  EXPECT_EQ(Why(two_v6, &s), Reasons{"networks_not_allocation"});
  s = Registered(kGood);
  // Still listed, but with no allocation there is nothing the network could equal.
  s.orgs["org_p"].allocation.reset();
  EXPECT_EQ(Why(kGood, &s), Reasons{"networks_not_allocation"});
  s = Registered(kGood, /*retired=*/true);
  EXPECT_EQ(Why(kGood, &s), Reasons{"retired"});
  s = Registered(kGood);
  // A broken record voids the listing. The override then takes the path for unlisted CAs, where
  // kAlloc has the right shape but lies inside the registered space.
  s.orgs["org_p"].broken = "oseq 4 / oprev don't follow";
  EXPECT_EQ(Why(kGood, &s), Reasons{"unregistered"});
  EXPECT_EQ(Why(kGood, &s, "org_p", "org_me", kNone, true),
            Reasons{"unregistered_v6_inside_registered_space"});
  // A partner the registry holds, but without this CA.
  s = Registered(kGood);
  s.orgs["org_p"].cas.clear();
  EXPECT_EQ(Why(kGood, &s), Reasons{"unregistered"});
}

// The override is on for every bad input, which shows that it cannot excuse one that isn't a
// single version-2 CA. Here no fingerprint is given either.
TEST(Admit, NotOneV2CA) {
  const SoftKey k = SoftKey::Ed25519(4);
  Details host = CA({kAlloc});
  host.is_ca = false;
  Details v1 = CA({kAlloc});
  v1.version = dadaze::cert::kVersion1;
  Certificate ca = dadaze::cert::testing::SelfSigned(CA({kAlloc}), k);
  host.public_key = Bytes(32, 1);
  std::string host_pem = dadaze::cert::Sign(host, &ca, k.Func())->MarshalPEM();
  registry::State s = Registered(kGood);
  for (const std::string& bad :
       {kGood + kGood, kGood + "x", host_pem, Pem(v1), std::string("not pem"), std::string()}) {
    Verdict v = Admit(bad, &s, "org_p", "org_me", kNone, true, kNow);
    EXPECT_EQ(v, (Verdict{false, "", {"pem_not_dadaze_v2_ca"}}));
  }
  EXPECT_EQ(json::Marshal(Admit("", nullptr, "", "", kNone, false, kNow)),
            R"({"ok":false,"reasons":["pem_not_dadaze_v2_ca"]})");
  // White space around the certificate is accepted, unlike the trailing "x" above.
  EXPECT_EQ(Why(" \n" + kGood + "\r\n \t\n", &s), Reasons{});
}

// Several faults in one CA must all be reported. Without the override the list ends in
// unregistered; with it the shape rule is reached and the /47 fails there.
TEST(Admit, ExpiredP256RunsTheRest) {
  Details d = CA({P("fd14:4fb8:20::/47"), P("8.8.8.0/24")});
  d.not_after = kNow - kDay;
  std::string pem = Pem(d, SoftKey::P256());
  EXPECT_EQ(Why(pem, nullptr),
            (Reasons{"expired", "curve_not_curve25519", "v4_not_private", "unregistered"}));
  EXPECT_EQ(
      Why(pem, nullptr, "", "", kNone, true),
      (Reasons{"expired", "curve_not_curve25519", "v4_not_private", "networks_not_allocation"}));
}

TEST(Admit, NetworkRules) {
  registry::State s;
  auto why = [&](std::vector<IPPrefix> nets, std::vector<IPPrefix> unsafe = {}) {
    // Puts the allocation in front, so the registry checks pass and just the network rule under
    // test can add a code.
    nets.insert(nets.begin(), kAlloc);
    std::string pem = Pem(CA(nets, unsafe));
    s = Registered(pem);
    return Why(pem, &s);
  };
  EXPECT_EQ(why({P("10.1.0.0/16"), P("100.64.5.0/24"), P("172.16.9.0/24")}), Reasons{});
  EXPECT_EQ(why({P("10.0.0.0/7")}), Reasons{"v4_not_private"});
  // Two bad networks, one code.
  EXPECT_EQ(why({P("192.0.2.0/24"), P("10.0.0.0/7")}), Reasons{"v4_not_private"});
  EXPECT_EQ(why({P("192.168.0.0/16")}, {P("192.168.10.0/24")}), Reasons{});
  EXPECT_EQ(why({P("192.168.10.0/25")}, {P("192.168.10.0/24")}),
            Reasons{"unsafe_outside_networks"});
  EXPECT_EQ(why({P("192.168.10.0/25")}, {P("192.168.10.0/24"), P("203.0.113.0/24")}),
            Reasons{"unsafe_outside_networks"});
  // An unsafe network may also lie within the CA's IPv6 network.
  EXPECT_EQ(why({}, {P("fd14:4fb8:20:5::/64")}), Reasons{});
}

TEST(Admit, OwnAndWrongOrgs) {
  const std::string sha = Sha(kGood);
  registry::State s;
  s.orgs["org_a"] = Org("org_a", P("fd14:4fb8:40::/48"), {sha});
  s.orgs["org_b"] = Org("org_b", P("fd14:4fb8:41::/48"), {sha});
  s.orgs["org_p"] = Org("org_p", kAlloc);
  // One wrong_org for org_a and one for org_b; the partner exists but doesn't list the CA, hence
  // unregistered.
  EXPECT_EQ(Why(kGood, &s), (Reasons{"wrong_org", "wrong_org", "unregistered"}));

  s.orgs.erase("org_b");
  s.orgs["org_me"] = Org("org_me", P("fd14:4fb8:30::/48"), {sha});
  s.orgs.erase("org_a");
  // A listing under the own org counts twice over: it is not the partner, and it is the own org.
  EXPECT_EQ(Why(kGood, &s), (Reasons{"wrong_org", "own_ca", "unregistered"}));
  const std::set<std::string, std::less<>> mine = {sha};
  // The first own_ca comes from the fingerprint set, before the registry is searched; the second
  // comes from the registry. With no registry, as below, just the first remains.
  EXPECT_EQ(Why(kGood, &s, "org_p", "org_me", mine),
            (Reasons{"own_ca", "wrong_org", "own_ca", "unregistered"}));
  EXPECT_EQ(Why(kGood, nullptr, "org_p", "org_me", mine), (Reasons{"own_ca", "unregistered"}));
}

TEST(Admit, Override) {
  auto pem = [](std::string_view v6) { return Pem(CA({P(v6), P("10.9.0.0/16")})); };
  EXPECT_EQ(Why(pem("fd00:1:2::/48"), nullptr), Reasons{"unregistered"});
  EXPECT_EQ(Why(pem("fd00:1:2::/48"), nullptr, "", "org_me", kNone, true), Reasons{});
  // fd14:4fb9 is a different second group but still within the /30 of the registered space.
  EXPECT_EQ(Why(pem("fd14:4fb9:2::/48"), nullptr, "", "org_me", kNone, true),
            Reasons{"unregistered_v6_inside_registered_space"});
  EXPECT_EQ(Why(pem("fd00:1:2::/47"), nullptr, "", "org_me", kNone, true),
            Reasons{"networks_not_allocation"});
  // A /48 with a host bit set is not in masked form and is refused like a wrong length.
  EXPECT_EQ(Why(pem("fd00:1:2::1/48"), nullptr, "", "org_me", kNone, true),
            Reasons{"networks_not_allocation"});
  // With no IPv6 network there is nothing to compare, which fails the same rule.
  EXPECT_EQ(Why(Pem(CA({P("10.9.0.0/16")})), nullptr, "", "org_me", kNone, true),
            Reasons{"networks_not_allocation"});
  // Outside the registered space, but overlapping an org's allocation.
  registry::State s;
  // This /32 contains the CA's /48, so the allocation is hit although it is the larger of the two.
  s.orgs["org_x"] = Org("org_x", P("fd00:1::/32"));
  EXPECT_EQ(Why(pem("fd00:1:2::/48"), &s, "", "org_me", kNone, true),
            Reasons{"unregistered_v6_inside_registered_space"});
}

TEST(Admit, ZeroTimeIsNow) {
  Details old = CA({P("fd00:1:2::/48")});
  old.not_before = FromUnixSeconds(1'500'000'000);
  old.not_after = FromUnixSeconds(1'600'000'000);  // September 2020
  EXPECT_EQ(Why(Pem(old), nullptr, "", "", kNone, true, Time{}), Reasons{"expired"});
  // At the very second of not_after the CA still counts as valid.
  EXPECT_EQ(Why(Pem(old), nullptr, "", "", kNone, true, FromUnixSeconds(1'600'000'000)), Reasons{});
  // The window from CA() lies around kNow, so it is replaced by one hour either side of the real
  // clock.
  Details current = CA({P("fd00:1:2::/48")});
  current.not_before = FromUnixSeconds(UnixSeconds(Now()) - 3600);
  current.not_after = FromUnixSeconds(UnixSeconds(Now()) + 3600);
  EXPECT_EQ(Why(Pem(current), nullptr, "", "", kNone, true, Time{}), Reasons{});
}

}  // namespace
}  // namespace korvel::admission
