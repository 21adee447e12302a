/*
 * Drives a Node through its public calls with each outside effect replaced by a fake, and checks
 * the exact error texts, the apply table and the order of effects. A Site owns one temporary
 * folder, the fakes and a host certificate, and turns them into a Config. Tests mostly lay down
 * the identity first, open the node, then hand batches of documents straight to apply, with no
 * controller involved. The nft runs and switch writes land in one shared event list, so a test can
 * tell which came first. Run, Health and the counter readers are driven by swapping the sleeper or
 * the reader functions in the Config.
 */
#include "edge/node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "dadaze/engine/testing/fixture.h"
#include "protocol/documents.h"
#include "render/nft/ruleset.h"

namespace korvel::edge::node {
namespace {
namespace fs = std::filesystem;
namespace et = dadaze::engine::testing;
namespace nft = render::nft;

Bytes B(std::string_view s) { return ToBytes(s); }

// Every outside effect in one ordered list: nft runs and switch writes.
struct Events {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  // Empties the list as it returns it. A test calls it once to drop what the set-up left behind,
  // then again after the step under test, so that index 0 is the first effect of that step.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
};

// Answers by the first argument. A load starts with "-f", while a trial run starts with "-c" (the
// arguments -c, -f, - are recorded as "nft -c -f -"), so fail_load refuses the load and lets the
// trial run pass.
class RecordingNft final : public nftapply::Runner {
 public:
  explicit RecordingNft(Events* ev) : ev_(ev) {}
  Result<std::string> Run(const Context&, std::string_view,
                          const std::vector<std::string>& args) const override {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    ev_->Add("nft " + joined);
    if (args[0] == "-f" && fail_load) return Fail("nft [-f -]: exit status 1: refused");
    if (args[0] == "-j") return counters;
    // Runs that are neither a refused load nor a "-j" query get this fixed text as success, which
    // includes the trial run and a good load.
    return std::string("table inet dadaze_nat {}\n");
  }
  std::atomic<bool> fail_load{false};
  // The default answer is valid JSON with no counter objects; a test that needs counters must
  // replace it before the node asks for them.
  std::string counters = R"({"nftables":[{"metainfo":{"version":"1"}}]})";

 private:
  // Not owned. Site declares its Events before the runner, so the list outlives the Site's own
  // handle on it.
  Events* ev_;
};

// Records "v4 on", "v6 off" and so on, the name being the only difference between the two
// families. Set can't fail, so no test here covers a refused switch write.
class RecordingSwitch final : public Forwarder {
 public:
  RecordingSwitch(Events* ev, std::string name) : ev_(ev), name_(std::move(name)) {}
  Status Set(bool on) const override {
    ev_->Add(name_ + (on ? " on" : " off"));
    return Ok();
  }

 private:
  Events* ev_;
  std::string name_;
};

// The translator follows its configuration file at once.
class FollowingHost final : public nat64apply::Host {
 public:
  explicit FollowingHost(std::string conf) : conf_(std::move(conf)) {}
  Status Gone(const std::string& i) const override {
    // A missing file and an empty one read the same here: both mean the translator has stopped.
    return ReadFile(conf_).value_or("").empty() ? Ok() : Fail("tun " + i + ": still there");
  }
  Status Up(const nft::NAT64& v) const override {
    // Tested before the file comparison, so a correctly written configuration with this MTU still
    // counts as down. The numbers in the message are fixed text, not taken from v, and a test
    // expects them word for word.
    if (v.MTU == refuse_mtu) return Fail("tun " + v.Tun + ": MTU 1500, want 1400");
    // Up means that the file holds exactly the bytes Conf gives for this document. A file left
    // from an earlier document with another MTU therefore counts as absent.
    return ReadFile(conf_).value_or("") == nat64apply::Conf(v) ? Ok()
                                                               : Fail("tun " + v.Tun + ": absent");
  }
  // 0 matches none of the documents built here, which use 1500 or 1400.
  std::atomic<int64_t> refuse_mtu{0};  // a translator that never comes up with this MTU

 private:
  std::string conf_;
};

class FakeFront final : public HTTPSFront {
 public:
  Status Load(std::string_view doc) override {
    // Returns before pending is touched, which keeps the interface's rule that a refusal changes
    // nothing.
    if (doc == "bad") return Fail("front: tls doc: bad");
    // A CSR is due after the text "pending" and no other; loading any other accepted text clears
    // it again.
    pending = doc == "pending";
    return Ok();
  }
  Result<std::optional<std::string>> CSR() override {
    if (pending) return std::optional<std::string>("csr");
    return std::optional<std::string>();
  }
  void SetFronts(const std::vector<nft::NAT64Front>& f) override {
    std::lock_guard lock(mu);
    fronts = f;
  }
  Status Start(const std::string&) override { return Ok(); }
  Status Close() override { return Ok(); }
  // Guards fronts, which SetFronts replaces while a test may read it; tests take this lock before
  // looking.
  std::mutex mu;
  std::vector<nft::NAT64Front> fronts;
  bool pending = false;
};

// With guards the ruleset carries the IPv6 NAT and the drop for the translator's device; without
// them r stays empty and the node treats the result as unable to protect a translator. Pool and
// device name must match Nat64Doc. The mapping's last two groups, c0a8 and 010a, are the bytes
// 192, 168, 1 and 10 of its LANIP.
std::string GuardedRuleset(bool guards = true) {
  std::optional<nft::NAT64Rules> r;
  if (guards)
    r = nft::NAT64Rules{.Pool = *IPPrefix::Parse("100.120.0.0/20"),
                        .Tun = "nat64",
                        .Overlay = "korvel1",
                        .FrontPort = 4443,
                        .Mappings = {{.Addr = *IPAddr::Parse("2001:db8:64::c0a8:10a"),
                                      .LANIP = *IPAddr::Parse("192.168.1.10"),
                                      .HTTPS = true}}};
  auto doc = nft::BuildKorvelRulesetEgress(IPPrefix::Parse("100.64.0.0/10").value(), "eth0", {}, r,
                                           "", {});
  // A failed build marks the test as failed but carries on with an empty text, so later failures
  // in the same test may only be its echo.
  EXPECT_TRUE(doc) << doc.error().text();
  return doc.value_or("");
}

// The MTU is the only part that varies, so two calls with different values give documents that
// differ in nothing else. The single https entry on port 443 is what yields exactly one front in
// the tests.
std::string Nat64Doc(int64_t mtu = 1500) {
  auto d = nft::BuildNAT64Doc(
      *IPPrefix::Parse("2001:db8:64::/96"), *IPPrefix::Parse("100.120.0.0/20"), mtu, "nat64",
      {{.addr = "2001:db8:64::c0a8:10a", .lan_port = 443, .upstream = "https"}});
  EXPECT_TRUE(d);
  return d.value_or("");
}

// Member order matters: ev comes before the runner that points at it, and ca before host, whose
// initialiser signs with it.
struct Site {
  fs::path dir;
  Events ev;
  std::shared_ptr<RecordingNft> runner = std::make_shared<RecordingNft>(&ev);
  std::shared_ptr<FakeFront> front = std::make_shared<FakeFront>();
  // Null until Cfg is called with nat64 set, and replaced on each such call. A test that changes
  // refuse_mtu must reach the host of the Config its node was opened with.
  std::shared_ptr<FollowingHost> nat64_host;
  et::TestCA ca = et::MakeCA(9, "org-ca");
  Bytes host_priv;
  std::vector<std::string> lines;
  std::mutex mu;

  // The process id and test name keep runs and tests apart; the removal clears what an earlier
  // process with the same id may have left.
  explicit Site(const std::string& name) {
    dir = fs::temp_directory_path() / ("node-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
  }
  ~Site() { fs::remove_all(dir); }

  // The base is a configuration Open accepts. A relay gets no nft applier and no switch; nat64
  // adds the translator, the IPv6 switch and the front on top of a gateway.
  Config Cfg(const std::string& kind, bool nat64 = false) {
    // No controller is set up at this URL, so check-ins are expected to fail. TunDisabled and
    // ListenHost let a real engine instance start without a tunnel device and on loopback alone.
    Config c{
        .Params = {.control_url = "http://127.0.0.1:1",
                   .controller_id = "ctl",
                   .org = "org1",
                   .anchor = "kid1",
                   .kind = kind,
                   .name = "gw-1",
                   .site = kind == "gateway" ? "hq" : "",
                   .image = "registry.example/korvel-node@sha256:aa"},
        .StateDir = (dir / "state").string(),
        .CodeFile = (dir / "code").string(),
        .Log =
            [this](const std::string& s) {
              std::lock_guard lock(mu);
              lines.push_back(s);
            },
        .TunDisabled = true,
        .ListenHost = "127.0.0.1",
        .Flows = [] { return Result<std::vector<Flow>>(std::vector<Flow>{}); },
        .LANAddrs = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); }};
    if (kind == "gateway") {
      // The applier shares StateDir with the node, which is why the start-up test can lay
      // nft.last-good there and see it loaded.
      c.Nft = std::make_shared<nftapply::Applier>(runner, c.StateDir);
      c.Forward = std::make_shared<RecordingSwitch>(&ev, "v4");
    }
    if (nat64) {
      // The assignment inside the initialiser keeps a handle on the host for the test. ConfDir and
      // the host's path must name the same folder, or the host would never see the file it
      // follows. The wait is short so that a translator that never comes up fails quickly.
      c.Nat64 = std::make_shared<nat64apply::Applier>(nat64apply::Settings{
          .Dir = c.StateDir,
          .ConfDir = (dir / "nat64").string(),
          .H = nat64_host =
              std::make_shared<FollowingHost>((dir / "nat64" / "tayga.conf").string()),
          .Wait = std::chrono::milliseconds(50),
          .Poll = std::chrono::milliseconds(5)});
      c.Forward6 = std::make_shared<RecordingSwitch>(&ev, "v6");
      c.Front = front;
      c.FrontListen = "[::]:4443";
    }
    return c;
  }
  // Returns null after recording the failure, so each caller must stop on a null pointer before
  // using the node.
  std::unique_ptr<Node> Open(Config c) {
    auto n = Node::Open(std::move(c));
    EXPECT_TRUE(n) << n.error().text();
    if (!n) return nullptr;
    return std::move(*n);
  }
  // The node's identity, laid down before the first Open.
  void Identity() {
    // Writes the key of the current host as the node's own, so that host.cert_pem passes the
    // node's key check. To use another host, assign it before this call. A failed ASSERT leaves
    // this function only; the calling test goes on.
    fs::create_directories(dir / "state");
    IdentityFile id{.Seed = Bytes(32, 7), .Host = host.priv};
    ASSERT_TRUE(
        WriteFileDurable((dir / "state" / "identity.json").string(), json::Marshal(id), 0600));
  }
  // Signed by ca when the Site is built, so this member has to stay below ca.
  et::TestHost host = et::MakeHost(ca, {.name = "gw-1", .networks = {"fd00:71::1/64"}});
  // A config for this node's host; tail joins it.
  std::string Yaml(const std::string& tail = "") const {
    return et::HostConfig(ca.pem, host, tail);
  }
};

struct Batch {
  std::map<std::string, protocol::Doc> docs;
  std::map<std::string, Bytes> contents;
  // Fills both maps under the same kind, so they can't disagree; a second call with that kind
  // replaces the first. Without fp the fingerprint is that of the content. The returned reference
  // allows chaining, even on a temporary that lasts to the end of the full expression.
  Batch& Add(const std::string& kind, const std::string& content, std::string fp = "") {
    if (fp.empty()) fp = protocol::ContentFP(content);
    docs[kind] = protocol::Doc{.kind = kind, .fp = fp};
    contents[kind] = B(content);
    return *this;
  }
};

// Each case edits a valid relay configuration and compares the whole error text, so a case with
// two faults also fixes which check comes first. An empty want means that Open must succeed.
TEST(Open, RefusesInOrder) {
  Site s("open");
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {"relay with nat64", [&](Config& c) { c.Nat64 = s.Cfg("gateway", true).Nat64; },
       "node: only a gateway runs the NAT64 translator"},
      {"gateway without nft",
       [](Config& c) {
         // The base is a relay, so the applier, the switch and the site are all lacking; the
         // missing applier must be reported ahead of the site.
         c.Params.kind = "gateway";
         c.Params.site = "";
       },
       "node: a gateway needs its nft applier and forwarding switch"},
      {"gateway without site",
       [&](Config& c) {
         // Starts from a full gateway, so that the site is the one thing lacking.
         c = s.Cfg("gateway");
         c.Params.site = "";
       },
       "node: a gateway names its site"},
      {"nat64 without v6 switch",
       [&](Config& c) {
         c = s.Cfg("gateway", true);
         c.Forward6 = nullptr;
       },
       "node: a NAT64 gateway needs its IPv6 forwarding switch"},
      {"front without address",
       [&](Config& c) {
         // The front itself and the translator stay set; the missing address alone has to be
         // enough for a refusal.
         c = s.Cfg("gateway", true);
         c.FrontListen = "";
       },
       "node: the HTTPS front needs the translator, a TLS entry and an address"},
      {"capital kind", [](Config& c) { c.Params.kind = "Gateway"; },
       "node: kind \"Gateway\" (gateway or relay)"},
      {"no name", [](Config& c) { c.Params.name = ""; },
       "node: params incomplete: no name (control_url, org, anchor and name are required)"},
      {"no control url or anchor",
       [](Config& c) {
         // Two empty fields come back in one message, control_url before anchor.
         c.Params.control_url = "";
         c.Params.anchor = "";
       },
       "node: params incomplete: no control_url, anchor (control_url, org, anchor and name are "
       "required)"},
      {"no org", [](Config& c) { c.Params.org = ""; },
       "node: params incomplete: no org (control_url, org, anchor and name are required)"},
      {"no controller id", [](Config& c) { c.Params.controller_id = ""; }, ""},
  };
  for (const auto& c : cases) {
    Config cfg = s.Cfg("relay");
    c.edit(cfg);
    auto n = Node::Open(std::move(cfg));
    EXPECT_EQ(n ? "" : n.error().text(), c.want) << c.name;
  }
}

TEST(Open, IdentityAndFolders) {
  Site s("identity");
  auto n = s.Open(s.Cfg("relay"));
  ASSERT_TRUE(n);
  struct stat st {};
  ASSERT_EQ(::stat((s.dir / "state" / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((s.dir / "state" / "pki").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = *ReadFile((s.dir / "state" / "identity.json").string());
  // Position 1 is right after the opening brace, so this fixes the key's capital letter, its place
  // as the first field and the absence of white space.
  EXPECT_EQ(text.find("\"Seed\":"), 1u) << text;
  EXPECT_NE(text.find("\"Host\":"), std::string::npos) << text;
  const Bytes pub = n->Device().HostPub();
  // The first node is closed before the second opens the same folder; pub is a copy and outlives
  // it.
  n.reset();
  // No state file was written: the second open builds its state from the
  // same identity.
  auto again = s.Open(s.Cfg("relay"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Device().HostPub(), pub);
}

// A euro sign takes 3 bytes, so 200 bytes hold 66 whole ones and the cut falls at 198. The lone
// pair E2 82 becomes two question marks, one for each invalid byte.
TEST(Trunc, WholeCharactersAndValidText) {
  std::string long_euro;
  for (int i = 0; i < 100; ++i) long_euro += "\xE2\x82\xAC";  // 300 bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"bad \xff byte", "bad ? byte"},
      {"cut \xE2\x82", "cut ??"},
      {long_euro, long_euro.substr(0, 198)},
      {std::string(250, 'a'), std::string(200, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(trunc(c.in), c.want) << c.in.size();
}

class NodeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Node> Gateway(bool nat64 = false) {
    s_.Identity();
    return s_.Open(s_.Cfg("gateway", nat64));
  }
  // Named after the running test. Nodes are locals of the test bodies, so they are gone before
  // this Site removes the folder and frees the event list.
  Site s_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(NodeTest, PairRules) {
  auto gw = Gateway();
  ASSERT_TRUE(gw);
  // Signed by the same CA, so the foreign key is the one reason left to refuse this certificate.
  et::TestHost other = et::MakeHost(s_.ca, {.name = "x", .networks = {"fd00:71::9/64"}});
  struct Case {
    std::string name, config, cert, want;
  } cases[] = {
      {"gateway tun disabled", s_.Yaml("tun:\n  disabled: true\n"), s_.host.cert_pem,
       "config: a gateway routes its site's NAT slice: its tun can't be disabled"},
      {"other key", s_.Yaml(), other.cert_pem, "cert: not for this node's host key"},
      {"no pki", "listen:\n  host: 127.0.0.1\n  port: 0\n", s_.host.cert_pem, "config: no pki"},
  };
  for (const auto& c : cases) {
    // Docs and contents come from two batches built alike, since each temporary gives up one of
    // its maps.
    Status st = gw->apply(Batch().Add("config", c.config).Add("cert", c.cert).docs,
                          Batch().Add("config", c.config).Add("cert", c.cert).contents);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
    // Applies returns a copy, so indexing it can't add an entry to the node. The config is marked
    // failed even where the certificate is at fault, because the two are tested as a pair.
    EXPECT_EQ(gw->Applies()["config"].result, "failed") << c.name;
    // The certificate's trial copy must not stay behind after a refusal.
    EXPECT_FALSE(fs::exists(s_.dir / "state" / "pki" / "host.crt.new")) << c.name;
  }
  // A relay's document must disable its tun.
  Site r("relay-pair");
  // Sharing the host and CA makes the pair pass the key check, which leaves the tun rule. Cfg
  // forces the tun off in what is built, yet the relay still refuses: the rule judges the
  // delivered document, not the forced result.
  r.host = s_.host;
  r.ca = s_.ca;
  r.Identity();
  auto relay = r.Open(r.Cfg("relay"));
  ASSERT_TRUE(relay);
  Batch b;
  b.Add("config", s_.Yaml()).Add("cert", s_.host.cert_pem);
  Status st = relay->apply(b.docs, b.contents);
  EXPECT_EQ(st ? "" : st.error().text(), "config: a site relay runs with tun.disabled");

  // A good pair starts the engine, the test copy gone.
  Batch good;
  // The same gateway that refused three pairs takes a good one, so a refusal leaves nothing that
  // blocks the next batch.
  good.Add("config", s_.Yaml()).Add("cert", s_.host.cert_pem);
  st = gw->apply(good.docs, good.contents);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(gw->Running());
  EXPECT_EQ(gw->Applies()["config"].result, "applied");
  EXPECT_EQ(gw->Applies()["cert"].fp, protocol::ContentFP(s_.host.cert_pem));
  EXPECT_FALSE(fs::exists(s_.dir / "state" / "pki" / "host.crt.new"));
}

TEST_F(NodeTest, LoneHalfIsRefused) {
  auto gw = Gateway();
  ASSERT_TRUE(gw);
  Batch b;
  // The node holds no config, neither stored nor running, to pair this certificate with. An entry
  // is written for the delivered half and none is made up for the other.
  b.Add("cert", s_.host.cert_pem, "fp-cert");
  Status st = gw->apply(b.docs, b.contents);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "node: a config and a cert are tested as a pair; the other half hasn't arrived");
  EXPECT_EQ(gw->Applies()["cert"],
            (protocol::LastApply{
                .kind = "cert", .fp = "fp-cert", .result = "failed", .detail = st.error().text()}));
  EXPECT_FALSE(gw->Applies().contains("config"));
}

TEST_F(NodeTest, PinMismatchKeepsTheBatch) {
  auto gw = Gateway();
  ASSERT_TRUE(gw);
  const std::string pin = "{\"v\":1,\"image\":\"sha256:" + std::string(64, 'b') + "\"}";
  Batch b;
  b.Add("node", pin, "fp-node");
  Status st = gw->apply(b.docs, b.contents);
  // A wrong pin doesn't refuse the batch: apply succeeds and the mismatch shows in the node
  // document's own entry. The running digest in the detail is the part of Params.image after the
  // "@".
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(gw->Applies()["node"].result, "failed");
  EXPECT_EQ(gw->Applies()["node"].detail,
            "running \"sha256:aa\", pinned sha256:" + std::string(64, 'b') +
                ": recreate this node on the pin (one pair member at a time)");
  // An nft document alone touches neither test nor swap.
  Batch n;
  // A ruleset without guards is accepted here because this gateway runs no translator.
  n.Add("nft", GuardedRuleset(false), "fp-nft");
  st = gw->apply(n.docs, n.contents);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(gw->Applies()["nft"].result, "applied");
  EXPECT_FALSE(gw->Applies().contains("config"));
  EXPECT_FALSE(gw->Running());
  EXPECT_TRUE(gw->NftOK());
}

TEST_F(NodeTest, ForwardingFollowsTheState) {
  auto gw = Gateway(true);
  ASSERT_TRUE(gw);
  Batch b;
  // The translator waits for a guarded ruleset in force, and "nat64" sorts before "nft" in the
  // map. That both succeed in one batch shows that apply has an order of its own.
  b.Add("config", s_.Yaml())
      .Add("cert", s_.host.cert_pem)
      .Add("nft", GuardedRuleset(), "fp-nft")
      .Add("nat64", Nat64Doc(), "fp-nat64");
  Status st = gw->apply(b.docs, b.contents);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(gw->NftOK());
  EXPECT_TRUE(gw->NatOK());
  EXPECT_EQ(gw->Applies()["nat64"].result, "applied");
  {
    std::lock_guard lock(s_.front->mu);
    ASSERT_EQ(s_.front->fronts.size(), 1u);
    EXPECT_EQ(s_.front->fronts[0].addr, "2001:db8:64::c0a8:10a");
  }
  s_.ev.Take();
  // The device client has not stored the batch in this test, so the held
  // fingerprint is empty; a check-in would call reconcile: do what it does.
  ASSERT_FALSE(gw->Checkin(Context::Background().WithTimeout(std::chrono::milliseconds(200))));
  // Both switches are on although the check-in itself failed.
  EXPECT_TRUE(gw->Forwarding());
  EXPECT_TRUE(gw->Forwarding6());

  // A ruleset without the guards while the translator runs: IPv6 goes off
  // and the translator is withdrawn before the ruleset loads.
  s_.ev.Take();
  Batch u;
  u.Add("nft", GuardedRuleset(false), "fp-nft2");
  st = gw->apply(u.docs, u.contents);
  ASSERT_TRUE(st) << st.error().text();
  auto ev = s_.ev.Take();
  ASSERT_GE(ev.size(), 3u);
  // IPv6 must be off before the ruleset that protected the translator is replaced; in the other
  // order its traffic could pass unguarded for a moment. Only the first three events are fixed.
  EXPECT_EQ(ev[0], "v6 off");
  EXPECT_EQ(ev[1], "nft -c -f -");
  EXPECT_EQ(ev[2], "nft -f -");
  EXPECT_FALSE(gw->NatOK());
  EXPECT_EQ(gw->Applies()["nat64"].detail,
            "withdrawn: the nft doc has no IPv6 NAT; translator stopped");
  {
    std::lock_guard lock(s_.front->mu);
    EXPECT_TRUE(s_.front->fronts.empty());
  }
}

// The sixth wait would be 64 s by doubling and is held at 60.
TEST(EnrolWait, DoublesToAMinute) {
  std::vector<int64_t> got;
  for (int n = 1; n <= 7; ++n)
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(EnrolWait(n)).count());
  EXPECT_EQ(got, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60}));
}

TEST_F(NodeTest, RolledBackTranslatorKeepsItsFronts) {
  auto gw = Gateway(true);
  ASSERT_TRUE(gw);
  Batch b;
  b.Add("nft", GuardedRuleset(), "fp-nft").Add("nat64", Nat64Doc(), "fp-nat64");
  ASSERT_TRUE(gw->apply(b.docs, b.contents));
  ASSERT_TRUE(gw->NatOK());
  // Set after the first translator is up. The new document at 1400 now fails, while the return to
  // the old one at 1500 still passes.
  s_.nat64_host->refuse_mtu = 1400;
  Batch n;
  n.Add("nat64", Nat64Doc(1400), "fp-nat64-2");
  Status st = gw->apply(n.docs, n.contents);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "node: nat64 rolled_back: the translator didn't come up: tun nat64: MTU 1500, want "
            "1400");
  EXPECT_TRUE(gw->NatOK());  // the last good translator came back
  EXPECT_EQ(gw->Applies()["nat64"].result, "rolled_back");
  std::lock_guard lock(s_.front->mu);
  // The fronts belong to the document that came back, so the failed attempt must not have emptied
  // the table.
  EXPECT_EQ(s_.front->fronts.size(), 1u);
}

TEST_F(NodeTest, RefusedRulesetAndTLS) {
  auto gw = Gateway(true);
  ASSERT_TRUE(gw);
  s_.runner->fail_load = true;
  Batch b;
  b.Add("nft", GuardedRuleset(), "fp-nft");
  Status st = gw->apply(b.docs, b.contents);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "node: nft rolled_back: nft [-f -]: exit status 1: refused");
  EXPECT_EQ(gw->Applies()["nft"].result, "rolled_back");
  // No ruleset was in force before, so there is no fingerprint to fall back to.
  EXPECT_EQ(gw->Applies()["nft"].fp, "");

  // A NAT64 document while the ruleset isn't in force: refused, unguarded.
  Batch n;
  // The document itself is good; it is refused because the ruleset it depends on never loaded.
  n.Add("nat64", Nat64Doc(), "fp-nat64");
  st = gw->apply(n.docs, n.contents);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "node: nat64 failed: the applied nft doc doesn't drop the translator's traffic "
            "(iifname \"nat64\" drop): NAT64 waits for it");

  Batch t;
  t.Add("tls", "pending", "fp-tls");
  ASSERT_TRUE(gw->apply(t.docs, t.contents));
  EXPECT_EQ(gw->Applies()["tls"].detail, "pending: a CSR goes in the next check-in");
  Batch bad;
  bad.Add("tls", "bad", "fp-tls2");
  st = gw->apply(bad.docs, bad.contents);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "node: tls: front: tls doc: bad");
  EXPECT_EQ(gw->Applies()["tls"].result, "failed");
}

TEST_F(NodeTest, WrongNodeForADocument) {
  s_.Identity();
  auto relay = s_.Open(s_.Cfg("relay"));
  ASSERT_TRUE(relay);
  struct Case {
    std::string kind, want;
  } cases[] = {
      {"nat64", "node: a nat64 doc for a node that doesn't run the translator"},
      {"nft", "node: an nft doc for a node that isn't a gateway"},
  };
  for (const auto& c : cases) {
    Batch b;
    // The content isn't a valid document of either kind, so the expected text shows that the kind
    // is refused before the content is read.
    b.Add(c.kind, "x");
    Status st = relay->apply(b.docs, b.contents);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
  // A document for the wrong kind of node is refused without leaving an entry.
  EXPECT_TRUE(relay->Applies().empty());
}

TEST_F(NodeTest, StartWithoutRulesetKeepsForwardingOff) {
  auto gw = Gateway();
  ASSERT_TRUE(gw);
  s_.ev.Take();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before Run starts, so what is recorded comes from start-up and the way out. The
  // first write must be "v4 off", whatever an earlier process left in the switch.
  cancel();
  ASSERT_TRUE(gw->Run(ctx));
  EXPECT_FALSE(gw->Forwarding());
  EXPECT_FALSE(gw->Applies().contains("nft"));
  auto ev = s_.ev.Take();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], "v4 off");
}

TEST_F(NodeTest, StartUpPutsTheLastGoodCopiesBack) {
  s_.Identity();
  // A node that ran before: its held pair in the device state, its last
  // good ruleset and NAT64 document in the state folder.
  const std::string config = s_.Yaml(), cert = s_.host.cert_pem;
  {
    // The seed and host key repeat those Identity wrote, so the device state belongs to the same
    // node.
    device::State st;
    st.seed = Bytes(32, 7);
    st.host = s_.host.priv;
    st.dev = "dev_gw";
    st.trust.org = "org1";
    st.trust.pinned_anchor = "kid1";
    st.docs = {{"config", B(config)}, {"cert", B(cert)}};
    // These fingerprints are plain labels, not hashes of the contents. Finding them in the apply
    // table later proves that they were taken from the device state and not computed anew.
    st.applied = {{"config", "fp-config"}, {"cert", "fp-cert"}};
    ASSERT_TRUE(
        WriteFileDurable((s_.dir / "state" / "state.json").string(), json::Marshal(st), 0600));
  }
  const std::string ruleset = GuardedRuleset(), nat = Nat64Doc();
  // The last good files hold the bare text, so the expected fingerprints for nft and nat64 are
  // computed from the content.
  ASSERT_TRUE(WriteFileDurable((s_.dir / "state" / "nft.last-good").string(), ruleset, 0600));
  ASSERT_TRUE(WriteFileDurable((s_.dir / "state" / "nat64.last-good").string(), nat, 0600));
  Config c = s_.Cfg("gateway", true);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The first wait after the first check-in ends the run.
  c.Sleep = [cancel = cancel](const Context&, Duration) {
    cancel();
    return Status(Fail("stopped"));
  };
  auto gw = s_.Open(std::move(c));
  ASSERT_TRUE(gw);
  s_.ev.Take();
  bool v4_during = false, v6_during = false;
  ASSERT_TRUE(gw->Run(ctx));
  auto ev = s_.ev.Take();
  // Switches off, the ruleset loaded, then (after the translator and the
  // pair) both switches on, and both off again at the end.
  ASSERT_GE(ev.size(), 7u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[0], "v6 off");
  EXPECT_EQ(ev[1], "v4 off");
  EXPECT_EQ(ev[2], "nft -f -");
  // Skips the first three events and the last two, which are checked by position. With the minimum
  // of 7 events, i takes 3 and 4, just enough for one "on" from each switch.
  for (size_t i = 3; i + 2 < ev.size(); ++i) {
    v4_during = v4_during || ev[i] == "v4 on";
    v6_during = v6_during || ev[i] == "v6 on";
  }
  EXPECT_TRUE(v4_during) << ::testing::PrintToString(ev);
  EXPECT_TRUE(v6_during) << ::testing::PrintToString(ev);
  // The way out turns IPv6 off before IPv4, as start-up does.
  EXPECT_EQ(ev[ev.size() - 2], "v6 off");
  EXPECT_EQ(ev.back(), "v4 off");
  auto applies = gw->Applies();
  EXPECT_EQ(applies["nft"],
            (protocol::LastApply{
                .kind = "nft", .fp = protocol::ContentFP(ruleset), .result = "applied"}));
  EXPECT_EQ(applies["nat64"].result, "applied");
  EXPECT_EQ(applies["nat64"].fp, protocol::ContentFP(nat));
  EXPECT_EQ(applies["config"],
            (protocol::LastApply{.kind = "config", .fp = "fp-config", .result = "applied"}));
  EXPECT_EQ(applies["cert"].fp, "fp-cert");
  EXPECT_FALSE(gw->Running());  // stopped at the end of the run
  {
    std::lock_guard lock(s_.front->mu);
    // The end of the run stops the engine but leaves the table of fronts filled.
    EXPECT_EQ(s_.front->fronts.size(), 1u);
  }
}

// ---- counters and LAN addresses

TEST(Counters, CapAndCountFlows) {
  std::map<std::string, uint64_t> m;
  // The two-digit padding makes byte order match number order, so of c00 to c64 the last one, c64,
  // is dropped.
  for (int i = 0; i < 65; ++i) m[fmt::format("c{:02}", i)] = 1;
  EXPECT_EQ(capKeys(m), 1);
  EXPECT_EQ(m.size(), 64u);
  EXPECT_FALSE(m.contains("c64"));

  auto a = [](const char* s) { return *IPAddr::Parse(s); };
  // The last two entries aren't counted: one has the same address in both directions, so nothing
  // was translated, and the other has no valid destination. Neither is mentioned in the note.
  // Protocol 1 has no name here and appears as its number.
  std::vector<Flow> flows{
      {.Proto = 6, .OrigDst = a("192.0.2.7"), .OrigPort = 443, .ReplySrc = a("10.0.0.7")},
      {.Proto = 6, .OrigDst = a("192.0.2.7"), .OrigPort = 443, .ReplySrc = a("10.0.0.7")},
      {.Proto = 17, .OrigDst = a("2001:db8::1"), .OrigPort = 53, .ReplySrc = a("10.0.0.8")},
      {.Proto = 1, .OrigDst = a("192.0.2.9"), .OrigPort = 0, .ReplySrc = a("10.0.0.9")},
      {.Proto = 6, .OrigDst = a("192.0.2.8"), .OrigPort = 80, .ReplySrc = a("192.0.2.8")},
      {.Proto = 6, .OrigDst = IPAddr(), .OrigPort = 80, .ReplySrc = a("192.0.2.8")},
  };
  auto [counts, note] = CountFlows(flows);
  EXPECT_EQ(counts,
            (std::map<std::string, int64_t>{
                {"tcp/192.0.2.7:443", 2}, {"udp/[2001:db8::1]:53", 1}, {"1/192.0.2.9:0", 1}}));
  EXPECT_EQ(note, "");
  // The count stops at 65536 entries, and the note gives both numbers.
  std::vector<Flow> many(70000, flows[0]);
  EXPECT_EQ(CountFlows(many).second, "counted 65536 of 70000 entries");
}

TEST(Counters, DefaultRouteAndAddresses) {
  const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\n";
  // Flags 0002 lack the lowest bit, which marks a route as up. A mask other than zero isn't a
  // default route. The first line is skipped as the header, so a route standing there is not
  // found.
  struct Case {
    std::string name, table, want;
  } cases[] = {
      {"lowest metric",
       head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
           "eth1\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth1"},
      {"tie: first",
       head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n" +
           "eth1\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth0"},
      {"not up", head + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t50\t00000000\t0\t0\t0\n", ""},
      {"mask", head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00FFFFFF\t0\t0\t0\n", ""},
      {"header only", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultRouteIface(c.table), c.want) << c.name;

  auto a = [](const char* s) { return *IPAddr::Parse(s); };
  // Loopback, link-local and IPv6 addresses drop out. The mapped one is reported as IPv4 with 96
  // taken off its prefix: 120 becomes 24.
  EXPECT_EQ(ifaceLANAddrs({{a("127.0.0.1"), 8},
                           {a("169.254.3.4"), 16},
                           {a("10.0.0.2"), 24},
                           {a("fd00::1"), 64},
                           {a("::ffff:192.168.10.5"), 120}}),
            (std::vector<std::string>{"10.0.0.2/24", "192.168.10.5/24"}));
}

TEST_F(NodeTest, GatewayCounters) {
  s_.Identity();
  Config c = s_.Cfg("gateway");
  std::string json = R"({"nftables":[{"metainfo":{"version":"1.0.6"}})";
  for (int i = 0; i < 65; ++i)
    json += fmt::format(
        R"(,{{"counter":{{"family":"inet","name":"x{:02}","packets":{},"bytes":9}}}})", i, i);
  // The prefix "egress_" with its underscore moves a counter to the egress map; plain "egress"
  // stays among the denied. That leaves 65 + 1 = 66 denied keys, x00 with zero packets included,
  // so the cap of 64 drops x63 and x64.
  json += R"(,{"counter":{"name":"egress_web","packets":5,"bytes":1}})";
  json += R"(,{"counter":{"name":"egress","packets":6,"bytes":1}}]})";
  s_.runner->counters = json;
  std::atomic<int> reads{0};
  std::atomic<bool> hang{false};
  c.Flows = [&]() -> Result<std::vector<Flow>> {
    ++reads;
    while (hang) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<Flow>{{.Proto = 6,
                              .OrigDst = *IPAddr::Parse("192.168.1.10"),
                              .OrigPort = 443,
                              .ReplySrc = *IPAddr::Parse("100.120.0.5")}};
  };
  auto gw = s_.Open(std::move(c));
  ASSERT_TRUE(gw);
  auto g = gw->GatewayCounters(Context::Background());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->table_hash.size(), 64u);
  EXPECT_EQ(g->denied.size(), 64u);
  EXPECT_TRUE(g->denied.contains("egress"));  // sorts first, so it stays
  EXPECT_TRUE(g->denied.contains("x62"));
  EXPECT_FALSE(g->denied.contains("x63"));
  EXPECT_EQ(g->egress, (std::map<std::string, uint64_t>{{"egress_web", 5}}));
  EXPECT_EQ(g->flows, (std::map<std::string, int64_t>{{"tcp/192.168.1.10:443", 1}}));
  EXPECT_EQ(g->err, "denied: 2 keys over the cap");
  // Within 60 s: the cached count, no new read.
  auto again = gw->GatewayCounters(Context::Background());
  EXPECT_EQ(again->flows, g->flows);
  // The same time stamp shows that the second answer is the cached one, not an equal count read
  // again.
  EXPECT_EQ(again->flows_at, g->flows_at);
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(NodeTest, HungFlowRead) {
  s_.Identity();
  Config c = s_.Cfg("gateway");
  // Shared and captured by value, because the reader's task may outlive the node and this test; a
  // reference to a local could dangle.
  auto hang = std::make_shared<std::atomic<bool>>(true);
  c.Flows = [hang]() -> Result<std::vector<Flow>> {
    while (*hang) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<Flow>{};
  };
  auto gw = s_.Open(std::move(c));
  ASSERT_TRUE(gw);
  auto g = gw->GatewayCounters(Context::Background());
  EXPECT_EQ(g->err, "conntrack: timed out after 3s");
  // The first read still holds the busy flag, so this call gives up with another message instead
  // of starting a second reader behind the stuck one.
  g = gw->GatewayCounters(Context::Background());
  EXPECT_EQ(g->err, "conntrack: the previous read is still running");
  *hang = false;
}

TEST_F(NodeTest, HungLANReadIsLeftAlone) {
  s_.Identity();
  Config c = s_.Cfg("relay");
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto hang = std::make_shared<std::atomic<bool>>(true);
  c.LANAddrs = [reads, hang]() -> Result<std::vector<std::string>> {
    ++*reads;
    while (*hang) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::vector<std::string>{"10.0.0.2/24"};
  };
  auto n = s_.Open(std::move(c));
  ASSERT_TRUE(n);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(n->Health().lan_addrs.empty());  // waited its 2 s, nothing good yet
  // Slightly under the 2 s wait, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(n->Health().lan_addrs.empty());  // the hung read is left alone
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(reads->load(), 1);
  *hang = false;
  // The released reader finishes in its own task, so its result is polled for, with up to 200
  // pauses of 10 ms, before the final check.
  for (int i = 0; i < 200 && n->Health().lan_addrs.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n->Health().lan_addrs, std::vector<std::string>{"10.0.0.2/24"});
}

TEST_F(NodeTest, LANReaderKeepsTheLastGood) {
  s_.Identity();
  Config c = s_.Cfg("relay");
  auto fail = std::make_shared<std::atomic<bool>>(false);
  c.LANAddrs = [fail]() -> Result<std::vector<std::string>> {
    if (*fail) return Fail("boom");
    return std::vector<std::string>{"10.0.0.2/24"};
  };
  auto n = s_.Open(std::move(c));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Health().lan_addrs, std::vector<std::string>{"10.0.0.2/24"});
  *fail = true;
  // This call reads again, since the failure gets logged, but an error doesn't replace the last
  // good addresses.
  EXPECT_EQ(n->Health().lan_addrs, std::vector<std::string>{"10.0.0.2/24"});
  std::lock_guard lock(s_.mu);
  ASSERT_FALSE(s_.lines.empty());
  // The logged line carries its own line break.
  EXPECT_EQ(s_.lines.back(), "node: LAN addresses: boom (reporting the last good read)\n");
}

}  // namespace
}  // namespace korvel::edge::node
