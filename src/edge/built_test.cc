// The launchers over this build's runtime: the edge host set up on a real
// Podman service, the hosted instance's and the site node's opening.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "edge/launch.h"
#include "edge/podman/podman.h"
#include "edge/podman/testing/service.h"

namespace korvel::edge {
namespace {

// Reads back all that was written to f and closes it, so a handle can be passed only once. The
// stream was just written to, so it has to be flushed and rewound before reading.
std::string Slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Walks the launchers from the earliest refusal to a real service. The checks before
// KORVEL_NEED_PODMAN start no service; the last run uses one and shows that the state folder and
// the network are set up before the missing enrolment ends it.
TEST(BuiltRuntime, HostOnRealPodmanInProcessAndInstance) {
  char tmpl[] = "/tmp/korvel-built-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Removes the folder also when an ASSERT returns early. It is declared before svc, so svc is
  // destroyed first, while its folder still exists.
  struct Clean {
    std::string dir;
    ~Clean() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } clean{dir};
  auto run = [](auto f, const std::vector<std::string>& w) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int code = f(w, out, err, BuiltRuntime());
    // Standard output isn't compared; reading it just closes the file.
    Slurp(out);
    return std::pair(code, Slurp(err));
  };
  // The enrol code file is never created, so a host run that gets as far as enrolment ends with
  // code 2 and names that path.
  const std::vector<std::string> host = {"--control-url",
                                         "http://127.0.0.1:1",
                                         "--org",
                                         "org_a",
                                         "--anchor",
                                         "kanchor",
                                         "--controller-id",
                                         "ctl_a",
                                         "--public-v4",
                                         "192.0.2.1",
                                         "--state-dir",
                                         dir + "/state",
                                         "--enrol-code-file",
                                         dir + "/none"};

  auto inproc = host;
  inproc.insert(inproc.end(), {"--runtime", "inprocess"});
  // Both runtimes of the host need its enrolment first.
  EXPECT_EQ(run(RunEdgeHost, inproc),
            std::pair(2, "korvel edge: host: no device and no infra code: open " + dir +
                             "/none: no such file or directory\n"));
  // An instance reads params.json in its folder; without it the code is 1, where the host's
  // missing enrolment gives 2.
  EXPECT_EQ(run(RunEdgeInstance, {"--kind", "relay", "--dir", dir}),
            std::pair(1, "korvel edge: instance: params: open " + dir +
                             "/params.json: no such file or directory\n"));

  auto nosock = host;
  nosock.insert(nosock.end(), {"--podman-socket", dir + "/nothing.sock"});
  auto [code, err] = run(RunEdgeHost, nosock);
  // The enrolment is missing here too, yet the socket's message comes with code 1: the socket is
  // tried first. Just the start of the message is compared.
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("korvel edge: podman socket: ")) << err;

  KORVEL_NEED_PODMAN();
  auto svc = podman::testing::PodmanService::Start(dir);
  ASSERT_TRUE(svc) << svc.error().text();
  auto real = host;
  real.insert(real.end(), {"--podman-socket", (*svc)->Socket(), "--network", "korvel-built",
                           "--network-v4", "10.233.4.0/22", "--network-v6", ""});
  // The same refusal as in process, but reached over a live socket; the checks after it show what
  // had been set up by then.
  EXPECT_EQ(run(RunEdgeHost, real),
            std::pair(2, "korvel edge: host: no device and no infra code: open " + dir +
                             "/none: no such file or directory\n"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/state/instances"));
  // The network exists now, with the subnet asked for.
  podman::Client c((*svc)->Socket());
  podman::Network same{.name = "korvel-built", .subnets = {{"10.233.4.0/22", ""}}};
  EXPECT_TRUE(c.EnsureNetwork(Context::Background(), same));
}

TEST(BuiltRuntime, OpensTheSiteNode) {
  char tmpl[] = "/tmp/korvel-built-node-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Clean {
    std::string dir;
    ~Clean() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } clean{dir};
  // The state, key and forwarding paths lie under the test's folder, so the machine's own switches
  // aren't the ones named here. Port 0 lets the kernel choose where the front listens.
  NodeConfig gw{.Params = {.control_url = "http://127.0.0.1:1",
                           .org = "org_a",
                           .anchor = "kanchor",
                           .kind = "gateway",
                           .name = "gw-1",
                           .site = "site_1",
                           .nat64_image = "korvel-nat64@sha256:aa"},
                .StateDir = dir + "/state",
                .CodeFile = dir + "/code",
                .Nft = NftSettings{.Bin = "nft", .Dir = dir + "/state", .Profile = "korvel"},
                .Forward = ForwardSwitch{.Path = dir + "/ip_forward"},
                .Nat64 = Nat64Settings{.Dir = dir + "/state", .ConfDir = dir + "/nat64"},
                .Forward6 = ForwardSwitch{.Path = dir + "/ip6_forward"},
                .Front = FrontSettings{.KeyPath = dir + "/state/tls.key"},
                .FrontListen = "127.0.0.1:0"};
  auto r = BuiltRuntime()->OpenNode(gw);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir + "/state/identity.json"));
  // The node's own checks refuse what its settings can't run.
  NodeConfig relay = gw;
  // Only the kind differs from the gateway that just opened, so the refusal must come from a relay
  // that still carries NAT64 settings.
  relay.Params.kind = "relay";
  auto refused = BuiltRuntime()->OpenNode(relay);
  // ASSERT, not EXPECT: the next line reads an error that exists only after a refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "node: only a gateway runs the NAT64 translator");
}

}  // namespace
}  // namespace korvel::edge
