// The configurations control renders (render/dadaze's BuildKorvel) for
// every device kind load and pass the engine's test as delivered, those
// with peer networks and partner CAs included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dadaze/engine/engine.h"
#include "dadaze/engine/peers.h"
#include "dadaze/engine/pki.h"
#include "dadaze/engine/testing/fixture.h"
#include "render/dadaze/korvel.h"
#include "render/dadaze/yaml.h"
#include "render/profile/korvel.h"

namespace korvel::dadaze::engine::testing {
namespace {

namespace rd = korvel::render::dadaze;
namespace fs = std::filesystem;

// For literals that parse: the result is dereferenced without a check, here and in Net.
IPAddr Ip(const char* s) { return *IPAddr::Parse(s); }
IPPrefix Net(const char* s) { return *IPPrefix::Parse(s); }

// SetUp describes one org, Dev adds a device with real certificate and key files, Render turns
// both into YAML, and Test feeds that text to the engine. A test changes the device or org_ before
// calling Test, since each call renders afresh.
class RenderedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = *render::profile::Korvel();
    ca_a_ = MakeCA(21, "org A");
    ca_b_ = MakeCA(22, "org B");
    // The partner CA is made with the same network that the Partner in the peer network test
    // carries.
    partner_ = MakeCA(23, "partner", {"10.51.0.0/16"});
    org_.ID = "org_a";
    org_.Networks = {Net("fd00:1::/48"), Net("100.124.4.0/22")};
    org_.CAs = {{ca_a_.fingerprint, "active", ca_a_.pem}, {ca_b_.fingerprint, "active", ca_b_.pem}};
    // The two entries differ in shape: one has an IPv4 address beside its IPv6 one and an IPv4
    // endpoint, the other has no IPv4 address and an IPv6 endpoint.
    org_.Lighthouses = {{Ip("fd00:1::3"), Ip("100.124.4.3"), {"198.51.100.1:4242"}, false},
                        {Ip("fd00:1::4"), std::nullopt, {"[2001:db8::2]:4242"}, true}};
    org_.Relays = {Ip("fd00:1::5")};
    org_.Blocklist = {std::string(64, 'e')};
    org_.Zones = {{"office", rd::Zone{true, true, false, false}}};
    org_.Catalog = {{"web", {{80, 443}}}, {"ssh", {{22}}}};
    // The ports take each form once: a number, "any", "profiles" and a range. The range's
    // LocalCIDR is the network routed in NATRoutes.
    org_.Rules = {
        {.ID = "r1", .Port = 22, .Proto = "tcp", .FromCA = "own", .FromGroups = {"admins"}},
        {.ID = "r2", .Port = "any", .Proto = "icmp", .FromCA = "own", .Source = "zone:ping"},
        {.ID = "r3", .Port = "profiles", .Proto = "tcp", .FromCA = "own"},
        {.ID = "r4",
         .Port = "8000-8100",
         .Proto = "udp",
         .FromCA = "own",
         .LocalCIDR = "100.116.0.0/24"},
    };
    org_.NATRoutes = {{Net("100.116.0.0/24"), {Ip("fd00:1::1")}}};
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("korvel-engine-render-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  rd::Device Dev(const std::string& kind) {
    rd::Device d;
    d.ID = "dev_" + kind;
    d.Kind = ParseDeviceKind(kind).value();
    d.Zone = "office";
    d.Profiles = {"web"};
    d.TunDev = "korvel-t";
    // The machine reports where its key and certificate live: files of a
    // host of this org.
    const TestHost h =
        MakeHost(ca_a_, {.name = d.ID,
                         .networks = {"fd00:1::10/48", "100.124.4.10/22"},
                         .groups = {"admins"},
                         .unsafe = kind == "gateway" ? std::vector<std::string>{"100.116.0.0/24"}
                                                     : std::vector<std::string>{}});
    // Named by kind, so a second Dev of the same kind overwrites the first one's files.
    const fs::path cert = dir_ / (kind + ".crt"), key = dir_ / (kind + ".key");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the engine is given the paths.
    std::ofstream(cert) << h.cert_pem;
    std::ofstream(key) << h.key_pem;
    d.ReportedPKI = render::profile::PKIPaths{"", cert.string(), key.string()};
    return d;
  }
  Result<std::string> Render(const rd::Device& d) {
    rd::Options opts;
    // Admits whatever partner it is asked about, so admission doesn't decide these tests.
    opts.Admit = [](const rd::Partner&) { return Ok(); };
    Result<rd::M> m = rd::BuildKorvel(profile_, org_, d, opts);
    if (!m) return Fail(Error::Prefix("render", m.error()));
    return rd::YAML(*m);
  }
  // The rendered text of d, loaded and tested.
  Status Test(const rd::Device& d) {
    std::string text = KORVEL_TRY(Render(d));
    std::shared_ptr<Config> c = KORVEL_TRY(LoadConfig(text, Logger::Discard()));
    // The true asks for a configuration test: Engine::Create then returns once ReadAll has passed,
    // before it opens a socket or device.
    KORVEL_TRY(Create(c, true, "korvel-edge", Logger::Discard()));
    return Ok();
  }

  render::profile::KorvelProfile profile_;
  TestCA ca_a_, ca_b_, partner_;
  rd::Org org_;
  fs::path dir_;
};

TEST_F(RenderedTest, EveryKindLoadsAndTests) {
  for (const char* kind :
       {"endpoint", "mobile", "gateway", "relay", "lighthouse", "fedlighthouse"}) {
    rd::Device d = Dev(kind);
    if (d.Kind == DeviceKind::kGateway) {
      d.NATTargets = {{Ip("100.116.0.7"), "office", {"ssh"}}};
      d.EgressExits = {{Net("0.0.0.0/0"), true, {}, {}}};
    }
    if (d.Kind == DeviceKind::kEndpoint) {
      d.EgressRoutes = {{Net("8.8.8.0/24"), {Ip("fd00:1::1")}}};
      d.AdvertiseAddrs = {"192.0.2.10:4242"};
    }
    if (d.Kind == DeviceKind::kLighthouse || d.Kind == DeviceKind::kRelay) {
      d.Instance = true;
      d.DiagUntil = Now() + std::chrono::minutes(10);
    }
    // A failed kind is reported by name and the loop goes on to the rest.
    Status st = Test(d);
    EXPECT_TRUE(st) << kind << ": " << st.error().text();
  }
}

TEST_F(RenderedTest, PeerNetworksAndPartnerCAsLoad) {
  const rd::Partner p{"org_p", partner_.fingerprint, partner_.pem, Net("10.51.0.0/16")};
  rd::Device ep = Dev("endpoint");
  ep.Caps = {std::string(rd::kCapPeerNetworks)};
  ep.Grants = {p};
  Status st = Test(ep);
  ASSERT_TRUE(st) << st.error().text();
  // What the engine takes from it: the partner's network as the one peer
  // network, and the unsafe networks of our own two CAs only.
  Result<Node> root = ParseYAML(*Render(ep));
  ASSERT_TRUE(root);
  // The second argument repeats the networks of Dev's certificate, as ReadAll passes the
  // certificate's own.
  EXPECT_EQ(*ParsePeerNetworks(*root, {Net("fd00:1::10/48"), Net("100.124.4.10/22")}),
            std::vector<IPPrefix>{Net("10.51.0.0/16")});
  TrustedCAs trusted = *ParseUnsafeTrustedCAs(*root);
  ASSERT_TRUE(trusted);
  // Min and max put the expected pair in sorted order, whichever CA has the lower fingerprint;
  // exact equality also shows that the partner's CA is absent.
  EXPECT_EQ(std::vector<std::string>(trusted->begin(), trusted->end()),
            (std::vector<std::string>{std::min(ca_a_.fingerprint, ca_b_.fingerprint),
                                      std::max(ca_a_.fingerprint, ca_b_.fingerprint)}));
  EXPECT_EQ(root->At("firewall.peer_requires_ca")->scalar, "true");
  // A federation lighthouse trusts partner CAs without peer networks.
  org_.Partners = {p};
  // This device has no Caps or Grants, so the partner comes from org_ alone.
  st = Test(Dev("fedlighthouse"));
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
