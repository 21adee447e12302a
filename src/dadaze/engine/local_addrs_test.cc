// What a lighthouse client advertises: the advertise addresses, then the
// local addresses outside our own and the peer networks; and how collection
// errors are logged.
#include <gtest/gtest.h>

#include "dadaze/engine/running_engine.h"
#include "dadaze/engine/testing/captured_log.h"
#include "dadaze/engine/testing/fixture.h"

namespace korvel::dadaze::engine::testing {
namespace local_addrs_test {

// For valid literals only: the parse result is dereferenced unchecked.
IPAddr A(const char* s) { return *IPAddr::Parse(s); }

// Two filters are told apart here: the local allow list, which the collector applies, and the
// overlay test, which the lighthouse applies to whatever the collector returns. The engine is
// created in test mode, so no listener is bound and the listen port is 0.
TEST(LocalAddrs, OverlayAddressesAreNeverAdvertised) {
  const TestCA ca = MakeCA(81, "lh ca");
  const TestHost h = MakeHost(ca, {.name = "h", .networks = {"10.0.0.1/16", "fd00:95::1/64"}});
  const std::string text = HostConfig(ca.pem, h,
                                      "tun:\n  peer_networks: [10.1.0.0/16]\n"
                                      "lighthouse:\n  advertise_addrs: ['192.0.2.50:4242', "
                                      "'10.1.0.60:4242']\n  local_allow_list:\n"
                                      "    '198.51.100.0/24': false\n");
  CapturedLog cap;
  std::shared_ptr<Config> c = *LoadConfig(text, Logger::Discard());
  Result<std::shared_ptr<Engine>> e = Engine::Create(c, true, "korvel-test", cap.logger(), nullptr);
  ASSERT_TRUE(e) << e.error().text();
  // An advertise address inside a peer network is left out with a warning.
  EXPECT_EQ(cap.With("lighthouse.advertise_addrs: an address inside the overlay is ignored"),
            std::vector<std::string>{"WARN lighthouse.advertise_addrs: an address inside the "
                                     "overlay is ignored addr=10.1.0.60:4242"});
  LightHouse& lh = *(*e)->lh;
  EXPECT_TRUE(lh.InOverlayNetworks(A("10.0.3.3")));
  EXPECT_TRUE(lh.InOverlayNetworks(A("10.1.3.3")));
  EXPECT_FALSE(lh.InOverlayNetworks(A("10.2.3.3")));
  lh.SetLocalAddrsFn([](const AllowList& allow) {
    std::vector<IPAddr> out;
    for (const char* a :
         {"192.0.2.1", "10.0.0.1", "fd00:95::1", "10.1.0.5", "2001:db8::1", "198.51.100.7"})
      if (allow.Allow(A(a))) out.push_back(A(a));
    return out;
  });
  std::vector<std::string> got;
  for (const AddrPort& ap : lh.UnderlayToAdvertise()) got.push_back(ap.String());
  // The configured address comes first and keeps its own port, 4242; the two surviving local ones
  // follow in collection order with the listen port, 0.
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.50:4242", "192.0.2.1:0", "[2001:db8::1]:0"}));
}

TEST(LocalAddrs, ANewErrorWarnsARepeatIsDebugACleanPassResets) {
  CapturedLog cap;
  Logger log = cap.logger();
  // The repeat is logged at debug level, so the logger has to let that level through for its line
  // to be captured.
  log.SetConfigured(Level::kDebug);
  LocalAddrsErrLog l;
  const std::string m = "Failed to collect local addresses to advertise error=";
  l.Log(log, Error::New("failed to get addresses for eth1: gone"));
  l.Log(log, Error::New("failed to get addresses for eth1: gone"));
  l.Log(log, Error::New("failed to get addresses for eth2: gone"));
  // A clean pass writes no line, hence four lines from five calls. It clears the remembered text,
  // so the same eth2 error, otherwise a repeat, warns again.
  l.Log(log, std::nullopt);
  l.Log(log, Error::New("failed to get addresses for eth2: gone"));
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{
                             "WARN " + m + "failed to get addresses for eth1: gone",
                             "DEBUG " + m + "failed to get addresses for eth1: gone",
                             "WARN " + m + "failed to get addresses for eth2: gone",
                             "WARN " + m + "failed to get addresses for eth2: gone",
                         }));
}

TEST(LocalAddrs, TheWindowsKeysAreReadAndIgnoredHere) {
  const TestCA ca = MakeCA(82, "keys ca");
  const TestHost h = MakeHost(ca, {.name = "h", .networks = {"10.0.0.1/16"}});
  // Yields "ok" or the text of the first error, whether loading or engine creation raised it. The
  // listen argument is the body of the listen section, so further keys in it need the two-space
  // indent.
  auto test = [&](const std::string& extra, const std::string& listen = "port: 0") -> std::string {
    Result<std::shared_ptr<Config>> loaded =
        LoadConfig(HostConfig(ca.pem, h, extra, listen), Logger::Discard());
    if (!loaded) return loaded.error().text();
    std::shared_ptr<Config> c = *loaded;
    Result<std::shared_ptr<Engine>> e =
        Engine::Create(c, true, "korvel-test", Logger::Discard(), nullptr);
    return e ? "ok" : e.error().text();
  };
  EXPECT_EQ(test("tun:\n  network_category: work\n  windows_bypass_wdf: false\n"), "ok");
  // Ignoring a key's effect doesn't excuse its value: a wrong type still fails, and the error
  // names the full key. A scalar is quoted in the message, a list is named by its kind.
  EXPECT_EQ(test("tun:\n  windows_bypass_wdf: maybe\n"),
            "tun.windows_bypass_wdf: \"maybe\" isn't a boolean");
  EXPECT_EQ(test("", "port: 0\n  windows_bypass_wdf: [x]"),
            "listen.windows_bypass_wdf: a list isn't a boolean");
}

}  // namespace local_addrs_test
}  // namespace korvel::dadaze::engine::testing
