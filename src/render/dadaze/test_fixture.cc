/*
 * Builds deterministic inputs for tests: CA certificates signed from a seed, a sample org that
 * holds two of them, and numbered partners. MakeCA is the base of both samples, and the literals
 * go through the address parsers, whose results are used directly, so the texts must parse.
 */
#include "render/dadaze/test_fixture.h"

#include <cstdlib>

#include "dadaze/cert/testing/soft_key.h"

namespace korvel::render::dadaze::testing {

TestCA MakeCA(uint8_t seed, const std::string& name, const std::string& network) {
  namespace cert = korvel::dadaze::cert;
  cert::Details d;
  d.name = name;
  d.networks = {*IPPrefix::Parse(network)};
  d.is_ca = true;
  // Fixed times, not offsets from the clock, keep the certificate input the same from run to run.
  d.not_before = FromUnixSeconds(1'700'000'000);
  d.not_after = FromUnixSeconds(1'900'000'000);
  const cert::Certificate c = cert::testing::SelfSigned(d, cert::testing::SoftKey::Ed25519(seed));
  return {c.Fingerprint(), c.MarshalPEM()};
}

IPAddr A(const char* s) { return *IPAddr::Parse(s); }
IPPrefix P(const char* s) { return *IPPrefix::Parse(s); }

const profile::KorvelProfile& Profile() {
  static const profile::KorvelProfile p = *profile::Korvel();
  return p;
}

Org SampleOrg() {
  // Made once per process and shared; the org itself is built anew, so a test may change its copy.
  static const TestCA a = MakeCA(1, "org A", "100.124.4.0/22");
  static const TestCA b = MakeCA(2, "org B", "100.124.4.0/22");
  Org o;
  o.ID = "org_a";
  o.Networks = {P("fd00:1::/48"), P("100.124.4.0/22")};
  o.CAs = {{a.sha, "active", a.pem}, {b.sha, "active", b.pem}};
  o.Lighthouses = {
      {A("fd00:1::3"), A("100.124.4.3"), {"198.51.100.1:4242"}, false},
      {A("fd00:1::4"), std::nullopt, {"198.51.100.2:4242", "[2001:db8::2]:4242"}, true}};
  o.Relays = {A("fd00:1::5")};
  o.Zones = {{"office", Zone{true, true, false, false}}, {"vault", Zone{false, true, true, false}}};
  o.Catalog = {{"web", {{80, 443}}}, {"ssh", {{22}}}};
  return o;
}

Partner SamplePartner(int n) {
  const std::string net = "10." + std::to_string(50 + n) + ".0.0/16";
  const TestCA ca = MakeCA(static_cast<uint8_t>(10 + n), "partner " + std::to_string(n), net);
  return {"org_p" + std::to_string(n), ca.sha, ca.pem, P(net.c_str())};
}

}  // namespace korvel::render::dadaze::testing
