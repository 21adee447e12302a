// The Windows parts against fakes of the Windows calls: each fake records
// every call, in one journal shared by all of them, and fails the call it
// is told to.
#include "dadaze/engine/wfp/wfp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "dadaze/engine/testing/captured_log.h"
#include "dadaze/engine/testing/fixture.h"
#include "dadaze/engine/wfp/adapter.h"
#include "dadaze/engine/wfp/category.h"
#include "dadaze/engine/wfp/listener.h"

namespace korvel::dadaze::engine::wfp {
namespace {

using Journal = std::vector<std::string>;

class FakeWFP : public Api {
 public:
  explicit FakeWFP(Journal& j) : j_(j) {}
  std::map<std::string, int64_t> fail;  // call (with the layer for filters) -> code
  std::vector<SublayerRecord> sublayers;
  std::vector<FilterRecord> filters;
  SessionRecord session;
  uint32_t authn = 0;
  uint64_t next_handle = 0x51;
  Guid guid = Guid::Parse("{11111111-2222-3333-4444-555555555555}");

  uint32_t FwpmEngineOpen0(uint32_t authn_service, const SessionRecord& s,
                           uint64_t* handle) override {
    j_.push_back("FwpmEngineOpen0");
    authn = authn_service;
    session = s;
    if (auto f = Failing("FwpmEngineOpen0")) return *f;
    *handle = next_handle++;
    return 0;
  }
  uint32_t FwpmSubLayerAdd0(uint64_t handle, const SublayerRecord& s) override {
    j_.push_back("FwpmSubLayerAdd0 " + std::to_string(handle));
    if (auto f = Failing("FwpmSubLayerAdd0")) return *f;
    sublayers.push_back(s);
    return 0;
  }
  uint32_t FwpmFilterAdd0(uint64_t handle, const FilterRecord& f) override {
    const std::string layer = f.layerKey == kLayerRecvAcceptV4 ? "v4" : "v6";
    j_.push_back("FwpmFilterAdd0 " + std::to_string(handle) + " " + layer);
    if (auto c = Failing("FwpmFilterAdd0 " + layer)) return *c;
    filters.push_back(f);
    return 0;
  }
  uint32_t FwpmEngineClose0(uint64_t handle) override {
    j_.push_back("FwpmEngineClose0 " + std::to_string(handle));
    return 0;
  }
  int32_t CoCreateGuid(Guid* out) override {
    j_.push_back("CoCreateGuid");
    if (auto f = Failing("CoCreateGuid")) return static_cast<int32_t>(*f);
    *out = guid;
    return 0;
  }

 private:
  std::optional<uint32_t> Failing(const std::string& call) {
    auto it = fail.find(call);
    if (it == fail.end()) return std::nullopt;
    return static_cast<uint32_t>(it->second);
  }
  Journal& j_;
};

TEST(WFP, TheRecordsOfBothPermits) {
  Journal j;
  FakeWFP api(j);
  std::unique_ptr<Session> s = *PermitInterface(api, 0x0006000000001234ull);
  EXPECT_EQ(j, (Journal{"FwpmEngineOpen0", "CoCreateGuid", "FwpmSubLayerAdd0 81",
                        "FwpmFilterAdd0 81 v4", "FwpmFilterAdd0 81 v6"}));
  EXPECT_EQ(api.authn, 10u);
  EXPECT_EQ(api.session, SessionRecord{.flags = 1});
  ASSERT_EQ(api.sublayers.size(), 1u);
  EXPECT_EQ(api.sublayers[0],
            (SublayerRecord{.subLayerKey = api.guid,
                            .displayData = {"korvel WDF bypass sublayer",
                                            "Permit filters bypassing Windows Defender Firewall"},
                            .flags = 0,
                            .weight = 0xFFFF}));
  ASSERT_EQ(api.filters.size(), 2u);
  const FilterRecord v4 = api.filters[0];
  EXPECT_TRUE(v4.filterKey.IsZero());
  EXPECT_EQ(v4.displayData.name, "korvel allow interface inbound");
  EXPECT_EQ(v4.flags, 8u);
  EXPECT_EQ(v4.layerKey.String(), "{E1CD9FE7-F4B5-4273-96C0-592E487B8650}");
  EXPECT_EQ(api.filters[1].layerKey.String(), "{A3B42C97-9F04-4672-B87E-CEE9C483257F}");
  EXPECT_EQ(v4.subLayerKey, api.guid);
  EXPECT_EQ(v4.weight, (Value{ValueType::kUint8, 15}));
  EXPECT_EQ(v4.actionType, 0x1002u);
  EXPECT_EQ(v4.conditions,
            (std::vector<FilterCondition>{{Guid::Parse("{4cd62a49-59c3-4969-b7f3-bda5d32890a4}"),
                                           0,
                                           {ValueType::kUint64, 0x0006000000001234ull}}}));
  EXPECT_EQ(api.filters[1].conditions, v4.conditions);
  // Close once; again does nothing.
  s->Close();
  s->Close();
  s.reset();
  EXPECT_EQ(j.back(), "FwpmEngineClose0 81");
  EXPECT_EQ(std::count(j.begin(), j.end(), "FwpmEngineClose0 81"), 1);

  std::unique_ptr<Session> u = *PermitUDPPort(api, 4242);
  const FilterRecord f = api.filters[2];
  EXPECT_EQ(f.displayData.name, "korvel allow UDP port inbound");
  EXPECT_NE(f.displayData.name, v4.displayData.name);
  EXPECT_EQ(
      f.conditions,
      (std::vector<FilterCondition>{
          {Guid::Parse("{3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}"), 0, {ValueType::kUint8, 17}},
          {Guid::Parse("{0c1ba1af-5765-453f-af22-a8f791ac775b}"), 0, {ValueType::kUint16, 4242}}}));
  EXPECT_EQ(api.filters[3].layerKey, kLayerRecvAcceptV6);
}

TEST(WFP, EveryFailureClosesWhatWasOpened) {
  struct Case {
    const char* fail;
    int64_t code;
    const char* want;
    bool closed;
  } cases[] = {
      {"FwpmEngineOpen0", 5, "FwpmEngineOpen0: 0x5", false},
      {"CoCreateGuid", 0x80070057, "GenerateGUID for sublayer: HRESULT 0x80070057", true},
      {"FwpmSubLayerAdd0", 0x80320009, "FwpmSubLayerAdd0: 0x80320009", true},
      {"FwpmFilterAdd0 v4", 0x80320017, "add v4 filter: FwpmFilterAdd0: 0x80320017", true},
      {"FwpmFilterAdd0 v6", 0x80320017, "add v6 filter: FwpmFilterAdd0: 0x80320017", true},
  };
  for (const Case& c : cases) {
    Journal j;
    FakeWFP api(j);
    api.fail[c.fail] = c.code;
    Result<std::unique_ptr<Session>> s = PermitUDPPort(api, 1);
    ASSERT_FALSE(s) << c.fail;
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(j.back() == "FwpmEngineClose0 81", c.closed) << c.fail;
    EXPECT_EQ(std::count(j.begin(), j.end(), "FwpmEngineClose0 81"), c.closed ? 1 : 0);
  }
}

class FakeOS : public AdapterOS {
 public:
  explicit FakeOS(Journal& j) : j_(j) {}
  std::optional<std::string> fail_addresses;
  uint64_t Luid() const override { return 77; }
  Guid AdapterGuid() const override {
    return Guid::Parse("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  }
  Status SetAddresses(const std::vector<IPPrefix>& n) override {
    j_.push_back("SetAddresses " + std::to_string(n.size()));
    if (fail_addresses) return Fail(*fail_addresses);
    return Ok();
  }
  Status AddRoute(const OSRoute& r) override {
    j_.push_back("AddRoute " + Text(r));
    return Ok();
  }
  Status DeleteRoute(const OSRoute& r) override {
    j_.push_back("DeleteRoute " + Text(r));
    return Ok();
  }
  void Flush() override { j_.push_back("Flush"); }
  Status CloseDevice() override {
    j_.push_back("CloseDevice");
    return Ok();
  }
  static std::string Text(const OSRoute& r) {
    return r.prefix.String() + " via " + r.next_hop.String() + " metric " +
           std::to_string(r.metric);
  }

 private:
  Journal& j_;
};

// A Network List Manager that lists the adapter from a given attempt on.
class FakeCom : public Com,
                public NetworkListManager,
                public EnumNetworkConnections,
                public NetworkConnection,
                public Network {
 public:
  explicit FakeCom(Journal& j) : j_(j) {}
  int appears_at = 1;  // the attempt whose enumeration lists the adapter
  int32_t init = kSOk;
  std::map<std::string, int32_t> fail;
  Guid adapter = Guid::Parse("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  int attempts = 0;
  NetworkCategory set = NetworkCategory::kPublic;

  int32_t CoInitializeEx(uint32_t coinit) override {
    ++attempts;
    listed_ = 0;
    j_.push_back("CoInitializeEx " + std::to_string(coinit));
    return init;
  }
  void CoUninitialize() override { j_.push_back("CoUninitialize"); }
  int32_t CoCreateInstance(const Guid& clsid, uint32_t ctx, const Guid& iid,
                           NetworkListManager** out) override {
    j_.push_back("CoCreateInstance " + clsid.String() + " " + std::to_string(ctx) + " " +
                 iid.String());
    if (auto f = Failing("CoCreateInstance")) return *f;
    *out = this;
    return 0;
  }
  int32_t GetNetworkConnections(EnumNetworkConnections** out) override {
    j_.push_back("GetNetworkConnections");
    if (auto f = Failing("GetNetworkConnections")) return *f;
    *out = this;
    return 0;
  }
  int32_t Next(uint32_t count, NetworkConnection** out, uint32_t* fetched) override {
    j_.push_back("Next " + std::to_string(count));
    if (auto f = Failing("Next")) return *f;
    // Another adapter first, then ours once it is there.
    const int have = attempts >= appears_at ? 2 : 1;
    *fetched = listed_ < have ? 1 : 0;
    if (*fetched) {
      *out = this;
      ++listed_;
    }
    return 0;
  }
  int32_t GetAdapterId(Guid* out) override {
    j_.push_back("GetAdapterId");
    if (listed_ == 1) {
      if (auto f = Failing("GetAdapterId")) return *f;
      *out = Guid::Parse("{00000000-0000-0000-0000-000000000001}");
    } else {
      *out = adapter;
    }
    return 0;
  }
  int32_t GetNetwork(Network** out) override {
    j_.push_back("GetNetwork");
    if (auto f = Failing("GetNetwork")) return *f;
    *out = this;
    return 0;
  }
  int32_t SetCategory(NetworkCategory c) override {
    j_.push_back("SetCategory " + std::to_string(static_cast<int>(c)));
    if (auto f = Failing("SetCategory")) return *f;
    set = c;
    return 0;
  }
  // Each interface's Release is told apart by what the code released last.
  void Release() override { j_.push_back("Release"); }

 private:
  std::optional<int32_t> Failing(const std::string& call) {
    auto it = fail.find(call);
    return it == fail.end() ? std::nullopt : std::optional<int32_t>(it->second);
  }
  Journal& j_;
  int listed_ = 0;
};

TEST(NetworkCategory, TheKeysValues) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"public", "public"},
      {" Private ", "private"},
      {"PRIVATE", "private"},
      {"DomainAuthenticated", "domain"},
      {"domain", "domain"},
      {"unset", "unset"},
      {"", "unset"},
      {"work",
       "unknown tun.network_category \"work\" (expected public, private, domain, or unset)"},
  };
  for (const Case& c : cases) {
    Result<ParsedCategory> p = ParseNetworkCategory(c.text);
    EXPECT_EQ(!p       ? p.error().text()
              : p->set ? CategoryText(p->category)
                       : "unset",
              c.want)
        << c.text;
  }
  EXPECT_EQ(CategoryText(static_cast<NetworkCategory>(7)), "unknown(7)");
  EXPECT_EQ(HResultText(kRpcEChangedMode), "HRESULT 0x80010106");
}

TEST(NetworkCategory, OneAttemptReleasesEverythingInOrder) {
  Journal j;
  FakeCom com(j);
  ASSERT_TRUE(SetNetworkCategory(com, NetworkCategory::kDomainAuthenticated, com.adapter));
  EXPECT_EQ(j, (Journal{"CoInitializeEx 0",
                        "CoCreateInstance {DCB00C01-570F-4A9B-8D69-199FDBA5723B} 23 "
                        "{DCB00000-570F-4A9B-8D69-199FDBA5723B}",
                        "GetNetworkConnections", "Next 1", "GetAdapterId", "Release", "Next 1",
                        "GetAdapterId", "GetNetwork", "Release", "SetCategory 2", "Release",
                        "Release", "Release", "CoUninitialize"}));
  EXPECT_EQ(com.set, NetworkCategory::kDomainAuthenticated);

  struct Case {
    const char* what;
    int32_t init;
    std::map<std::string, int32_t> fail;
    std::string want;
    bool uninit;
    long releases;
  } cases[] = {
      {"already initialised", kSFalse, {}, "ok", true, 5},
      {"apartment mode", kRpcEChangedMode, {}, "ok", false, 5},
      {"COM fails",
       static_cast<int32_t>(0x80004005),
       {},
       "CoInitializeEx: HRESULT 0x80004005",
       false,
       0},
      {"no manager",
       kSOk,
       {{"CoCreateInstance", static_cast<int32_t>(0x80040154)}},
       "CoCreateInstance(NetworkListManager): HRESULT 0x80040154",
       true,
       0},
      {"no connections",
       kSOk,
       {{"GetNetworkConnections", -1}},
       "INetworkListManager.GetNetworkConnections: HRESULT 0xffffffff",
       true,
       1},
      {"enumeration fails",
       kSOk,
       {{"Next", -2}},
       "IEnumNetworkConnections.Next: HRESULT 0xfffffffe",
       true,
       2},
      {"another adapter's id fails: skipped", kSOk, {{"GetAdapterId", -3}}, "ok", true, 5},
      {"no network",
       kSOk,
       {{"GetNetwork", -4}},
       "INetworkConnection.GetNetwork: HRESULT 0xfffffffc",
       true,
       4},
      {"refused", kSOk, {{"SetCategory", -5}}, "INetwork.SetCategory: HRESULT 0xfffffffb", true, 5},
  };
  for (const Case& c : cases) {
    Journal cj;
    FakeCom f(cj);
    f.init = c.init;
    f.fail = c.fail;
    Status st = SetNetworkCategory(f, NetworkCategory::kPrivate, f.adapter);
    EXPECT_EQ(st ? "ok" : st.error().text(), c.want) << c.what;
    EXPECT_EQ(cj.back() == "CoUninitialize", c.uninit) << c.what;
    // Every object obtained is released: the connections looked at, the
    // network, the enumerator and the manager.
    EXPECT_EQ(std::count(cj.begin(), cj.end(), "Release"), c.releases) << c.what;
  }
}

TEST(NetworkCategory, TheTaskRetriesEveryHalfSecondThirtyTimes) {
  testing::CapturedLog cap;
  Journal j;
  FakeCom com(j);
  com.appears_at = 7;  // about 3 s after activation
  std::vector<std::chrono::milliseconds> slept;
  Sleeper sleep = [&](const Context&, std::chrono::nanoseconds d) -> Status {
    slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return Ok();
  };
  ApplyNetworkCategory(cap.logger(), NetworkCategory::kPrivate, com.adapter, com, sleep);
  EXPECT_EQ(com.attempts, 7);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(500)));
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"INFO Set Windows network category category=private"});

  testing::CapturedLog never;
  Journal j2;
  FakeCom gone(j2);
  gone.appears_at = 1000;
  slept.clear();
  ApplyNetworkCategory(never.logger(), NetworkCategory::kPublic, gone.adapter, gone, sleep);
  EXPECT_EQ(gone.attempts, 30);
  EXPECT_EQ(slept.size(), 30u);
  EXPECT_EQ(never.Lines(), std::vector<std::string>{
                               "WARN Gave up waiting for adapter to appear in NLM enumeration; "
                               "network category not set category=public waited=15s"});

  testing::CapturedLog failed;
  Journal j3;
  FakeCom refusing(j3);
  refusing.fail["SetCategory"] = static_cast<int32_t>(0x80070005);
  ApplyNetworkCategory(failed.logger(), NetworkCategory::kPrivate, refusing.adapter, refusing,
                       sleep);
  EXPECT_EQ(refusing.attempts, 1);
  EXPECT_EQ(failed.Lines(),
            std::vector<std::string>{"WARN Failed to set Windows network category error=INetwork."
                                     "SetCategory: HRESULT 0x80070005 category=private"});
}

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCA(91, "win ca");
    host_ = testing::MakeHost(ca_, {.name = "w", .networks = {"10.0.0.1/16"}});
    st_ = *ReadPKI(*ParseYAML(testing::HostConfig(ca_.pem, host_, "")), Now(), Logger::Discard());
  }
  Result<std::unique_ptr<WinTun>> Make(const std::string& tun, testing::CapturedLog& cap) {
    root_ = *ParseYAML("tun:\n" + tun);
    return WinTun::New(root_, *st_->cs, cap.logger(),
                       {.os = &os_,
                        .wfp = &wfp_,
                        .com = &com_,
                        .start =
                            [this](std::function<void()> f) {
                              j_.push_back("task");
                              f();
                            },
                        .sleep = [](const Context&, std::chrono::nanoseconds) { return Ok(); }});
  }
  testing::TestCA ca_;
  testing::TestHost host_;
  std::shared_ptr<const PKIState> st_;
  Node root_;
  Journal j_;
  FakeOS os_{j_};
  FakeWFP wfp_{j_};
  FakeCom com_{j_};
};

TEST_F(Adapter, ActivateAndCloseInTheirOrder) {
  testing::CapturedLog cap;
  std::unique_ptr<WinTun> t = *Make(
      "  peer_networks: [10.1.0.0/16]\n"
      "  unsafe_routes:\n"
      "    - {route: 192.168.0.0/24, via: 10.0.0.2, metric: 7}\n"
      "    - {route: 192.168.1.0/24, via: 10.0.0.2, install: false}\n"
      "  routes: [{route: 10.0.0.0/24, mtu: 1280}]\n",
      cap);
  EXPECT_TRUE(t->bypass_wdf());
  EXPECT_EQ(CategoryText(t->category().category), "private");
  ASSERT_TRUE(t->Activate());
  auto at = [&](const std::string& s) { return std::find(j_.begin(), j_.end(), s) - j_.begin(); };
  EXPECT_EQ(at("SetAddresses 1"), 0);
  EXPECT_EQ(j_[1], "AddRoute 192.168.0.0/24 via 0.0.0.0 metric 7");
  EXPECT_EQ(j_[2], "AddRoute 10.1.0.0/16 via 0.0.0.0 metric 0");
  EXPECT_EQ(j_[3], "task");
  EXPECT_LT(at("task"), at("FwpmEngineOpen0"));
  EXPECT_LT(at("SetCategory 1"), at("FwpmEngineOpen0"));
  EXPECT_TRUE(t->has_bypass());
  EXPECT_EQ(wfp_.filters[0].conditions[0].conditionValue, (Value{ValueType::kUint64, 77}));
  EXPECT_EQ(
      cap.With("Installed WFP filters bypassing Windows Defender Firewall on korvel interface")
          .size(),
      1u);
  j_.clear();
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(j_, (Journal{"Flush", "FwpmEngineClose0 81", "CloseDevice"}));
  EXPECT_FALSE(t->has_bypass());
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(j_.size(), 3u);
}

TEST_F(Adapter, WithoutBypassOrCategoryAndWhenTheBypassFails) {
  testing::CapturedLog cap;
  std::unique_ptr<WinTun> t =
      *Make("  windows_bypass_wdf: false\n  network_category: unset\n", cap);
  ASSERT_TRUE(t->Activate());
  EXPECT_EQ(j_, Journal{"SetAddresses 1"});
  EXPECT_TRUE(cap.Lines().empty());
  ASSERT_TRUE(t->Close());

  j_.clear();
  wfp_.fail["FwpmFilterAdd0 v6"] = 0x80320017;
  std::unique_ptr<WinTun> f = *Make("  network_category: public\n", cap);
  ASSERT_TRUE(f->Activate());
  EXPECT_FALSE(f->has_bypass());
  EXPECT_EQ(cap.With("Failed to install WFP bypass filters on korvel interface"),
            std::vector<std::string>{"WARN Failed to install WFP bypass filters on korvel "
                                     "interface error=add v6 filter: FwpmFilterAdd0: 0x80320017"});
  // The IPv4 filter went with the session.
  EXPECT_EQ(std::count(j_.begin(), j_.end(), "FwpmEngineClose0 81"), 1);
  j_.clear();
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(j_, (Journal{"Flush", "CloseDevice"}));

  Result<std::unique_ptr<WinTun>> bad = Make("  network_category: work\n", cap);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown tun.network_category \"work\" (expected public, private, domain, or unset)");
  os_.fail_addresses = "the adapter is gone";
  std::unique_ptr<WinTun> g = *Make("", cap);
  Status st = g->Activate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to set address: the adapter is gone");
}

TEST_F(Adapter, AReloadReplacesThePeerRoutesOrKeepsThem) {
  testing::CapturedLog cap;
  std::unique_ptr<WinTun> t =
      *Make("  peer_networks: [10.1.0.0/16, 10.2.0.0/16]\n  windows_bypass_wdf: false\n", cap);
  ASSERT_TRUE(t->Activate());
  j_.clear();
  const Node before = root_;
  Status st = t->Reload(*ParseYAML("tun: {peer_networks: [10.1.0.0/15]}\n"), before);
  ASSERT_FALSE(st);
  EXPECT_EQ(cap.With("failed to reload tun device").size(), 1u);
  EXPECT_TRUE(j_.empty());
  EXPECT_EQ(t->routes().size(), 2u);
  ASSERT_TRUE(t->Reload(*ParseYAML("tun: {peer_networks: [10.2.0.0/16, 10.3.0.0/16]}\n"), before));
  EXPECT_EQ(j_, (Journal{"DeleteRoute 10.1.0.0/16 via 0.0.0.0 metric 0",
                         "AddRoute 10.3.0.0/16 via 0.0.0.0 metric 0"}));
}

class FakeConn : public Conn {
 public:
  explicit FakeConn(Journal& j, uint16_t port) : j_(j), port_(port) {}
  bool fail_local = false;
  Result<AddrPort> LocalAddr() override {
    if (fail_local) return Fail("socket closed");
    return AddrPort{*IPAddr::Parse("0.0.0.0"), port_};
  }
  void ListenOut(std::function<void(const AddrPort&, std::span<const uint8_t>)>) override {
    j_.push_back("ListenOut");
  }
  Status Rebind() override {
    j_.push_back("Rebind");
    return Ok();
  }
  bool SupportsMultipleReaders() override { return false; }
  Status WriteTo(std::span<const uint8_t>, const AddrPort&) override {
    j_.push_back("WriteTo");
    return Ok();
  }
  // Counted apart from the journal: concurrent passes call it at once.
  void ReloadConfig(const Node&) override { ++reloads; }
  std::atomic<int> reloads{0};
  Status Close() override {
    j_.push_back("conn Close");
    return Fail("closed with an error");
  }

 private:
  Journal& j_;
  uint16_t port_;
};

class FakeOpener : public Opener {
 public:
  explicit FakeOpener(Journal& j) : j_(j) {}
  bool rio_fails = false, standard_fails = false;
  Result<std::unique_ptr<Conn>> RegisteredIO(const IPAddr&, uint16_t port, int) override {
    j_.push_back("RegisteredIO");
    if (rio_fails) return Fail("RIO unavailable");
    return std::unique_ptr<Conn>(new FakeConn(j_, port == 0 ? 51820 : port));
  }
  Result<std::unique_ptr<Conn>> Standard(const IPAddr&, uint16_t port, int) override {
    j_.push_back("Standard");
    if (standard_fails) return Fail("bind: address in use");
    return std::unique_ptr<Conn>(new FakeConn(j_, port == 0 ? 51821 : port));
  }

 private:
  Journal& j_;
};

TEST(Listener, OpeningAndTheFirstConfigurationPass) {
  testing::CapturedLog cap;
  Journal j;
  FakeWFP api(j);
  FakeOpener open(j);
  const IPAddr any = *IPAddr::Parse("0.0.0.0");
  Result<std::unique_ptr<BypassConn>> multi =
      NewListener(cap.logger(), any, 0, true, 64, open, api);
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().text(), "multiple udp listeners not supported on windows");

  // listen.port 0: the filter names the port the system chose.
  std::unique_ptr<BypassConn> c = *NewListener(cap.logger(), any, 0, false, 64, open, api);
  const Node root = *ParseYAML("listen: {port: 0}\n");
  c->ReloadConfig(root);
  c->ReloadConfig(root);
  EXPECT_TRUE(c->has_bypass());
  EXPECT_EQ(api.filters.size(), 2u);
  EXPECT_EQ(api.filters[0].conditions[1].conditionValue, (Value{ValueType::kUint16, 51820}));
  EXPECT_EQ(std::count(j.begin(), j.end(), "FwpmEngineOpen0"), 1);
  EXPECT_EQ(cap.With("Installed WFP filters bypassing Windows Defender Firewall on UDP listener "
                     "port"),
            std::vector<std::string>{"INFO Installed WFP filters bypassing Windows Defender "
                                     "Firewall on UDP listener port port=51820"});
  // The rest passes straight through.
  (void)c->WriteTo({}, AddrPort{});
  (void)c->Rebind();
  EXPECT_EQ(j.back(), "Rebind");
  // Closed twice: the session once, then the listener, whose result stands.
  j.clear();
  Status st = c->Close();
  EXPECT_EQ(st.error().text(), "closed with an error");
  EXPECT_EQ(c->Close().error().text(), "closed with an error");
  EXPECT_EQ(j, (Journal{"FwpmEngineClose0 81", "conn Close"}));

  // The registered-I/O listener fails: the standard one, said at error level.
  open.rio_fails = true;
  std::unique_ptr<BypassConn> s = *NewListener(cap.logger(), any, 4242, false, 64, open, api);
  EXPECT_EQ(cap.With("Falling back to standard udp sockets"),
            std::vector<std::string>{"ERROR Falling back to standard udp sockets error=RIO "
                                     "unavailable"});
  open.standard_fails = true;
  Result<std::unique_ptr<BypassConn>> none =
      NewListener(cap.logger(), any, 4242, false, 64, open, api);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "bind: address in use");
}

TEST(Listener, TheBypassIsTriedOnceAtTheFirstPass) {
  struct Case {
    const char* what;
    std::string first;
    bool fail_local;
    bool fail_add;
    std::string warning;
  } cases[] = {
      {"off", "listen: {windows_bypass_wdf: false}\n", false, false, ""},
      {"no port", "listen: {}\n", true, false,
       "WARN Failed to query listener port for WFP bypass error=socket closed"},
      {"no filter", "listen: {}\n", false, true,
       "WARN Failed to install WFP bypass filters for listener error=add v4 filter: "
       "FwpmFilterAdd0: 0x5"},
  };
  for (const Case& c : cases) {
    testing::CapturedLog cap;
    Journal j;
    FakeWFP api(j);
    if (c.fail_add) api.fail["FwpmFilterAdd0 v4"] = 5;
    auto conn = std::make_unique<FakeConn>(j, 4242);
    conn->fail_local = c.fail_local;
    BypassConn b(std::move(conn), cap.logger(), api);
    b.ReloadConfig(*ParseYAML(c.first));
    // A later pass that turns it on installs nothing.
    b.ReloadConfig(*ParseYAML("listen: {windows_bypass_wdf: true}\n"));
    EXPECT_FALSE(b.has_bypass()) << c.what;
    EXPECT_EQ(cap.Lines(),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.what;
  }
  // Concurrent first passes install once, and each reaches the listener.
  Journal j;
  FakeWFP api(j);
  auto conn = std::make_unique<FakeConn>(j, 4242);
  FakeConn* raw = conn.get();
  BypassConn b(std::move(conn), Logger::Discard(), api);
  const Node root = *ParseYAML("listen: {}\n");
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { b.ReloadConfig(root); });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(std::count(j.begin(), j.end(), "FwpmEngineOpen0"), 1);
  EXPECT_EQ(raw->reloads.load(), 4);
}

TEST(Listener, TheNetworkChangeMonitorWatchesNothing) {
  for (bool enabled : {true, false}) {
    int calls = 0;
    NetworkChangeMonitor m(Logger::Discard(), Context::Background(), enabled);
    m.Start([&] { ++calls; });
    m.Start(nullptr);
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace korvel::dadaze::engine::wfp
