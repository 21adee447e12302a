/*
 * Drives Instance with a real engine in a temporary folder, with a test authority and host key in
 * place of a control server. Folder writes the files Open reads and builds configurations on the
 * placement's port. The tests then call Swap and Report directly, or Run with a scripted Sleep,
 * and check the result in status.json, the pki folder and the port itself. CutUTF8, which shortens
 * the recorded apply errors, is tested apart from any instance.
 */
#include "edge/instance/instance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/utf8.h"
#include "dadaze/engine/testing/fixture.h"

namespace korvel::edge::instance {
namespace {

namespace et = dadaze::engine::testing;

Bytes B(std::string_view s) { return ToBytes(s); }

// Port 0 lets the system choose, and getsockname tells which; the socket is closed so that the
// engine can bind the port itself.
int FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ca must stand before host, which is signed by it when the members are set up in order. An
// Instance must not outlive its Folder, because the log callback keeps a pointer to it.
struct Folder {
  std::string dir;
  Params params;
  et::TestCA ca = et::MakeCA(7, "org-ca");
  et::TestHost host = et::MakeHost(ca, {.name = "lh-1", .networks = {"fd00:71::1/64"}});
  std::vector<std::string> lines;
  std::mutex mu;

  explicit Folder(int port = FreeUDPPort()) {
    dir = std::filesystem::temp_directory_path() /
          ("instance-test-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    // A folder of the same process and port may be there already: the 4242 cases reuse one name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    params = {.control_url = "http://127.0.0.1:1",
              .controller_id = "ctl",
              .org = "org1",
              .anchor = "kid1",
              .placement = "pl-1",
              .kind = "lighthouse",
              .name = "lh-1",
              .port = port};
    WriteParams();
    // The host key must be the one the test certificate carries, because Build compares the
    // certificate with the device's HostPub; the seed can be random.
    IdentityFile id{RandomBytes(32), host.priv};
    EXPECT_TRUE(WriteFileDurable(dir + "/identity.json", json::Marshal(id), 0600));
  }
  ~Folder() { std::filesystem::remove_all(dir); }
  void WriteParams() {
    EXPECT_TRUE(WriteFileDurable(dir + "/params.json", json::Marshal(params), 0600));
  }
  Config Cfg() {
    return Config{.Dir = dir,
                  .Kind = "lighthouse",
                  .Log =
                      [this](const std::string& s) {
                        std::lock_guard lock(mu);
                        lines.push_back(s);
                      },
                  .ListenHost = "127.0.0.1"};
  }
  // An overlay configuration on the placement's port; tail joins it.
  std::string Yaml(const std::string& tail = "tun:\n  disabled: true\n", int port = 0) const {
    return et::HostConfig(ca.pem, host, tail,
                          "host: 127.0.0.1\n  port: " + std::to_string(port ? port : params.port));
  }
  StatusRecord Status() const {
    StatusRecord r;
    auto text = ReadFile(dir + "/run/status.json");
    EXPECT_TRUE(text);
    if (text) {
      EXPECT_TRUE(json::Unmarshal(*text, &r));
    }
    return r;
  }
};

TEST(InstanceOpen, RefusesParamsItCannotRun) {
  // Both sides agree in the gateway and Relay rows, so these fail on the kind itself and not on
  // the mismatch. 1023 and 65536 lie one outside the accepted range; the loop further down opens
  // with its two ends, 1024 and 65535.
  struct Case {
    std::string kind, param_kind;
    int64_t port;
    std::string want;
  } cases[] = {
      {"relay", "lighthouse", 4242, "instance: kind \"relay\", params say \"lighthouse\""},
      {"gateway", "gateway", 4242, "instance: kind \"gateway\", params say \"gateway\""},
      {"Relay", "Relay", 4242, "instance: kind \"Relay\", params say \"Relay\""},
      {"lighthouse", "lighthouse", 1023, "instance: params incomplete"},
      {"lighthouse", "lighthouse", 65536, "instance: params incomplete"},
  };
  for (const Case& c : cases) {
    Folder f(4242);
    f.params.kind = c.param_kind;
    f.params.port = c.port;
    f.WriteParams();
    Config cfg = f.Cfg();
    cfg.Kind = c.kind;
    auto in = Instance::Open(cfg);
    ASSERT_FALSE(in) << c.want;
    EXPECT_EQ(in.error().text(), c.want);
  }
  for (int64_t port : {1024, 65535}) {
    Folder f(4242);
    f.params.port = port;
    f.WriteParams();
    EXPECT_TRUE(Instance::Open(f.Cfg())) << port;
  }
  Folder f;
  std::filesystem::remove(f.dir + "/identity.json");
  auto in = Instance::Open(f.Cfg());
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().text().starts_with("instance: identity: ")) << in.error().text();
}

TEST(InstanceSwap, StartsRefusesAndKeepsTheRunningPair) {
  Folder f;
  auto in = Instance::Open(f.Cfg());
  ASSERT_TRUE(in) << in.error().text();
  Instance& i = **in;
  const Bytes cert = B(f.host.cert_pem);
  ASSERT_TRUE(i.Swap(B(f.Yaml()), cert, "cfg-1", "crt-1"));
  EXPECT_TRUE(i.Running());
  EXPECT_TRUE(i.Listening());
  StatusRecord s = f.Status();
  EXPECT_EQ(s.state, "listening");
  EXPECT_EQ(s.config, "cfg-1");
  EXPECT_EQ(s.cert, "crt-1");
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/run/pki/host.crt.new"));
  EXPECT_EQ(std::filesystem::status(f.dir + "/run/pki/host.key").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  et::TestHost other = et::MakeHost(f.ca, {.name = "other", .networks = {"fd00:71::9/64"}});
  auto expired = dadaze::cert::Sign(
      [&] {
        auto d = f.host.cert.details();
        // The window is moved, not cut: not_after is taken from the already shifted not_before, so
        // it ends 71 hours before the original start.
        d.not_before = d.not_before - std::chrono::hours(72);
        d.not_after = d.not_before + std::chrono::hours(1);
        return d;
      }(),
      &f.ca.cert, f.ca.key.Func());
  ASSERT_TRUE(expired) << expired.error().text();
  // Everything before listen is dropped, the pki block with it; adding 1 skips the newline that
  // was matched.
  std::string no_pki = f.Yaml();
  no_pki = no_pki.substr(no_pki.find("\nlisten:") + 1);
  struct Case {
    std::string config, cert, want;
  } cases[] = {
      {f.Yaml("tun:\n  disabled: false\n"), f.host.cert_pem,
       "config: an edge instance runs with tun.disabled"},
      {f.Yaml(""), f.host.cert_pem, "config: an edge instance runs with tun.disabled"},
      {f.Yaml("tun:\n  disabled: true\n", 1999), f.host.cert_pem,
       "config: listen.port 1999, the placement's is " + std::to_string(f.params.port)},
      {no_pki + "tun:\n  disabled: true\n", f.host.cert_pem, "config: no pki"},
      {f.Yaml(), other.cert_pem, "cert: not for this instance's host key"},
      {f.Yaml(), expired->MarshalPEM(), "cert: expired"},
  };
  for (const Case& c : cases) {
    // Build refuses each row, so Swap returns before it touches host.crt or the engine: the old
    // listener, certificate and fingerprints must still be there, and the candidate removed.
    Status st = i.Swap(B(c.config), B(c.cert), "cfg-bad", "crt-bad");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(i.Listening()) << c.want;
    EXPECT_FALSE(std::filesystem::exists(f.dir + "/run/pki/host.crt.new")) << c.want;
    EXPECT_EQ(*ReadFile(f.dir + "/run/pki/host.crt"), f.host.cert_pem) << c.want;
  }
  EXPECT_EQ(f.Status().config, "cfg-1");
}

TEST(InstanceSwap, ReloadsOnlyForTheEngineAndRestoresOnFailure) {
  Folder f;
  auto in = Instance::Open(f.Cfg());
  ASSERT_TRUE(in);
  Instance& i = **in;
  // Counts the reloads; with fail, refuses a text that sets try_interval.
  class Refusing final : public Reloader {
   public:
    // Only a text with try_interval is refused, so the reload back to a text without it can go
    // through. The counter is mutable because Reload is const.
    Status Reload(dadaze::engine::Config& c, std::string_view text) const override {
      ++reloads;
      if (fail && text.find("try_interval") != std::string_view::npos)
        return Fail("the engine says no");
      return c.Reload(text);
    }
    mutable int reloads = 0;
    bool fail = false;
  };
  auto reloader = std::make_shared<Refusing>();
  i.Reload = reloader;
  int& reloads = reloader->reloads;
  bool& fail = reloader->fail;
  const Bytes cert = B(f.host.cert_pem);
  ASSERT_TRUE(i.Swap(B(f.Yaml()), cert, "cfg-1", "crt-1"));
  // Only the diagnostic request changes: the engine keeps running untouched.
  ASSERT_TRUE(i.Swap(B(f.Yaml("tun:\n  disabled: true\nkorvel_diag:\n  until: "
                              "2030-01-01T00:00:00Z\n")),
                     cert, "cfg-2", "crt-1"));
  // Build removes korvel_diag, so the text and certificate are equal and Swap records only the new
  // fingerprints.
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(f.Status().config, "cfg-2");

  // A new certificate alone swaps with the configuration that runs.
  auto renewed = dadaze::cert::Sign(
      [&] {
        auto d = f.host.cert.details();
        // One hour less changes the certificate's bytes while the key stays the same, so Build
        // accepts it. The engine's text is unchanged, and the certificate comparison alone brings
        // the one reload.
        d.not_after = d.not_after - std::chrono::hours(1);
        return d;
      }(),
      &f.ca.cert, f.ca.key.Func());
  ASSERT_TRUE(renewed);
  const std::string renewed_pem = renewed->MarshalPEM();
  ASSERT_TRUE(i.Swap(B(f.Yaml()), B(renewed_pem), "cfg-2", "crt-2"));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(*ReadFile(f.dir + "/run/pki/host.crt"), renewed_pem);

  // A reload the engine refuses puts the old certificate and text back.
  fail = true;
  Status st = i.Swap(B(f.Yaml("tun:\n  disabled: true\nhandshakes:\n  try_interval: 1s\n")), cert,
                     "cfg-3", "crt-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "reload: the engine says no");
  // Swap had already written the certificate passed in to host.crt, so finding renewed_pem shows
  // that it was put back.
  EXPECT_EQ(*ReadFile(f.dir + "/run/pki/host.crt"), renewed_pem);
  EXPECT_TRUE(i.Listening());
  EXPECT_EQ(f.Status().config, "cfg-2");
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/run/pki/host.crt.new"));
}

TEST(InstanceReport, ListeningOnlyForTheEnginesOwnListener) {
  Folder f;
  auto in = Instance::Open(f.Cfg());
  ASSERT_TRUE(in);
  // Someone else holds the placement's port: Bound says so, but no engine of
  // ours runs, so the instance is not listening.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(f.params.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(Bound("127.0.0.1", f.params.port));
  (*in)->Report();
  EXPECT_EQ(f.Status().state, "failed");
  EXPECT_EQ(f.Status().error, "not running");
  EXPECT_FALSE((*in)->Listening());
  // And the engine can't take the port: the start fails and is reported.
  Status st = (*in)->Swap(B(f.Yaml()), B(f.host.cert_pem), "cfg-1", "crt-1");
  EXPECT_FALSE(st);
  // The prefix shows that the configuration test passed with the port taken and the failure came
  // from the start.
  EXPECT_TRUE(st.error().text().starts_with("start: ")) << st.error().text();
  EXPECT_FALSE((*in)->Listening());
  ::close(fd);
  // Free again once fd is closed, so the failed start left no socket of its own on the port.
  EXPECT_FALSE(Bound("127.0.0.1", f.params.port));
}

TEST(InstanceRun, WaitsForItsCodeWithGrowingWaits) {
  Folder f;
  Config cfg = f.Cfg();
  std::vector<Duration> waits;
  // Stands in for the waiting, so the test takes no real time; the eighth call fails, which makes
  // Run return Ok.
  cfg.Sleep = [&](const Context&, Duration d) -> Status {
    waits.push_back(d);
    if (waits.size() == 8) return Fail("enough");
    return Ok();
  };
  auto in = Instance::Open(cfg);
  ASSERT_TRUE(in);
  EXPECT_TRUE((*in)->Run(Context::Background()));
  using std::chrono::seconds;
  // The sixth wait would be 64 s and is held at 60 s. No code.json exists, so each attempt fails
  // before control is asked.
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(2), seconds(4), seconds(8), seconds(16),
                                          seconds(32), seconds(60), seconds(60), seconds(60)}));
  StatusRecord s = f.Status();
  EXPECT_EQ(s.state, "failed");
  EXPECT_TRUE(s.error.starts_with("no placement code yet: ")) << s.error;
}

// Lengths count bytes: é takes two and € three. After 199 letters é would end at byte 201, so it
// goes whole; after 198 it ends at 200 and stays. Likewise € is dropped after 198 letters and kept
// after 197. A byte that is no valid UTF-8 is kept and counts as one, so a limit of 5 leaves the
// first three bytes and two of the letter c.
TEST(InstanceDetail, CutEndsAtAWholeCharacter) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 200, "abc"},
      {std::string(199, 'a') + "é", 200, std::string(199, 'a')},
      {std::string(198, 'a') + "é", 200, std::string(198, 'a') + "é"},
      {std::string(198, 'a') + "€", 200, std::string(198, 'a')},
      {std::string(197, 'a') + "€x", 200, std::string(197, 'a') + "€"},
      {"ab\xff" + std::string(300, 'c'), 5,
       "ab\xff"
       "cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.in, c.n), c.want) << c.in.size();
}

}  // namespace
}  // namespace korvel::edge::instance
