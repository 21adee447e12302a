// The issuance decision for an enrolling endpoint and a renewing site
// gateway, and the effective settings (Overlay, Version) of an org that
// stores every one of the 47 settings.
#include <benchmark/benchmark.h>

#include "base/device_state.h"
#include "base/org_status.h"
#include "policy/issuance/decide.h"
#include "settings/postures.h"

namespace {

using namespace korvel;
using namespace korvel::policy::issuance;

// The parse result is dereferenced unchecked, so pass only text that is a valid prefix.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }

Request Enrolment() {
  Request r;
  r.Path = "enrol-code";
  r.Org.Status = OrgStatus::kActive;
  r.Org.V6Prefix = P("fd00:1::/48");
  r.Org.V4Prefix = P("100.64.0.0/22");
  r.Device.Kind = DeviceKind::kEndpoint;
  r.Device.Name = "laptop";
  r.Device.Status = DeviceStatus::kActive;
  r.Device.Groups = {"users", "printers", "office"};
  r.Device.V6Addr = *IPAddr::Parse("fd00:1::9");
  r.Device.V4Addr = *IPAddr::Parse("100.64.3.9");
  r.Device.CreatedAt = *ParseRFC3339("2026-01-10T08:00:00Z");
  r.Device.JoinCode = Bytes(32, 0xC0);
  r.HostPub = Bytes(32, 0x11);
  r.Now = *ParseRFC3339("2026-03-01T12:00:00.750Z");
  // The hash ties the code to the device. Its groups are the device's three in another order, and
  // its expiry equals the device's creation, 50 days before Now.
  Code c;
  c.Hash = r.Device.JoinCode;
  c.Kind = JoinCodeKind::kFleet;
  c.Groups = {"office", "users", "printers"};
  c.ExpiresAt = r.Device.CreatedAt;
  c.Used = 3;
  c.Cap = 10;
  r.Code = c;
  return r;
}

Request GatewayRenewal() {
  // Whatever isn't overwritten below carries over from the enrolment, so a change there changes
  // this request too. The writes through r.Code rely on the code set there.
  Request r = Enrolment();
  r.Path = "renewal";
  r.Device.Kind = DeviceKind::kGateway;
  r.Device.Groups = {};
  r.Device.HostPub = r.HostPub;
  r.Device.LastSeen = r.Now;
  r.Device.SiteID = "s1";
  r.Device.SiteNATSlice = P("100.100.4.0/24");
  r.Device.SiteNAT64 = P("fd00:64:0:1::/96");
  for (int i = 0; i < 8; ++i)
    r.Device.SiteEgress.push_back(IPPrefix(IPAddr::V4({20, 0, static_cast<uint8_t>(i), 0}), 24));
  r.Org.NATPrefixes = {P("fd00:64::/48")};
  // The first entry covers SiteNATSlice, as 100.100 lies between 100.64 and 100.127; the second
  // covers SiteNAT64.
  r.Org.CAUnsafe = {P("100.64.0.0/10"), P("fd00:64::/48"), P("20.0.0.0/8")};
  r.Org.InfraAddrs = {*IPAddr::Parse("198.51.100.7")};
  r.Code->Kind = JoinCodeKind::kInfra;
  r.Code->BoundKind = DeviceKind::kGateway;
  r.Code->BoundSite = "s1";
  return r;
}

void BM_DecideEnrolment(benchmark::State& state) {
  const Request req = Enrolment();
  for (auto _ : state) benchmark::DoNotOptimize(Decide(req));
}
BENCHMARK(BM_DecideEnrolment);

void BM_DecideGatewayRenewal(benchmark::State& state) {
  const Request req = GatewayRenewal();
  // A refusal could return early and look fast, so it is ruled out before timing. Once
  // SkipWithError is called, the loop body doesn't run.
  if (!Decide(req)) state.SkipWithError("the gateway request is refused");
  for (auto _ : state) benchmark::DoNotOptimize(Decide(req));
}
BENCHMARK(BM_DecideGatewayRenewal);

// Every setting stored with a readable value, a few past their ceiling.
settings::StoredMap FullMap() {
  settings::StoredMap m;
  for (const settings::Setting& s : settings::Registry()) {
    std::string text = s.Default;
    if (s.Kind == settings::SettingKind::kCustom) text = R"(["x"])";
    m[s.Key] = s.Kind == settings::SettingKind::kCustom ? text : settings::Raw(text, s);
  }
  // These overwrite by key, so the count stays the same; a key missing from the registry would add
  // an entry.
  m["tech_mints_per_24h"] = "500";
  m["request_ttl"] = R"("2000h")";
  m["security_posture"] = R"("strict")";
  return m;
}

void BM_Overlay(benchmark::State& state) {
  const settings::StoredMap m = FullMap();
  // When the registry grows or shrinks, this stops the benchmark from timing a different amount of
  // work.
  if (m.size() != 47) state.SkipWithError("the map does not hold every setting");
  for (auto _ : state) benchmark::DoNotOptimize(settings::Overlay(m));
}
BENCHMARK(BM_Overlay);

void BM_Version(benchmark::State& state) {
  const settings::StoredMap m = FullMap();
  for (auto _ : state) benchmark::DoNotOptimize(settings::Version(m));
}
BENCHMARK(BM_Version);

}  // namespace
