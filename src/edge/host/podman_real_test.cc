// The Podman runtime under a real `podman system service`: a tiny image
// imported from a tarball holding a static test helper as "edge", run by
// the edge host for one placement. The helper stands in for the hosted
// instance: it reads its identity from the bind-mounted folder and writes
// its status there, which it can only do as the placement's user when the
// host handed the folder over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "edge/host/host.h"
#include "edge/host/podman.h"
#include "edge/podman/testing/service.h"

namespace korvel::edge::host {
namespace {

constexpr const char* kHelper = R"(#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static char buf[65536];
static long slurp(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  long n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n >= 0) buf[n] = 0;
  return n;
}
int main(int argc, char** argv) {
  const char* dir = "/var/lib/korvel-instance";
  char path[512], out[512];
  snprintf(path, sizeof path, "%s/identity.json", dir);
  const char* state = slurp(path) > 0 ? "listening" : "failed";
  long port = 0;
  snprintf(path, sizeof path, "%s/params.json", dir);
  if (slurp(path) > 0) {
    char* p = strstr(buf, "\"port\":");
    if (p) port = strtol(p + 7, 0, 10);
  }
  snprintf(path, sizeof path, "%s/run/status.json", dir);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 3;
  int n = snprintf(out, sizeof out, "{\"state\":\"%s\",\"port\":%ld,\"error\":\"uid=%d argv=%s %s\"}",
                   state, port, (int)getuid(), argc > 2 ? argv[1] : "", argc > 2 ? argv[2] : "");
  if (write(fd, out, n) != n) return 4;
  close(fd);
  for (;;) pause();
}
)";

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(PodmanRealRuntime, HostRunsAPlacementAsItsOwnUser) {
  KORVEL_NEED_PODMAN();
  if (::geteuid() != 0) GTEST_SKIP() << "the placement's user needs a root host";
  char tmpl[] = "/tmp/korvel-podman-host-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  struct Clean {
    std::string dir;
    ~Clean() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } clean{dir};

  // The image: the static helper as /usr/bin/edge.
  std::filesystem::create_directories(dir + "/rootfs/usr/bin");
  std::filesystem::create_directories(dir + "/rootfs/var/lib/korvel-instance");
  { std::ofstream(dir + "/helper.c") << kHelper; }
  ASSERT_EQ(Sh("cc -static -O1 -o " + dir + "/rootfs/usr/bin/edge " + dir + "/helper.c"), 0);
  ASSERT_EQ(Sh("tar -C " + dir + "/rootfs -cf " + dir + "/rootfs.tar ."), 0);
  auto svc = podman::testing::PodmanService::Start(dir);
  ASSERT_TRUE(svc) << svc.error().text();
  // In a mount namespace of its own, as the service runs: the storage
  // driver mounts its folder over itself, which the host would keep after
  // the test (and the folder with it, busy).
  const std::string podman = std::string(podman::testing::PodmanService::kUnshare) +
                             " --mount --propagation private -- " +
                             podman::testing::PodmanService::kBin + " --network-config-dir=" + dir +
                             "/networks --root=" + dir + "/root --runroot=" + dir + "/run ";
  ASSERT_EQ(Sh(podman + "import -q " + dir + "/rootfs.tar localhost/korvel-edge:test > " + dir +
               "/image.id"),
            0);
  std::string id = Slurp(dir + "/image.id");
  id = id.substr(0, id.find_first_of("\r\n"));
  if (id.starts_with("sha256:")) id = id.substr(7);
  ASSERT_EQ(id.size(), 64u) << id;
  const std::string image = "sha256:" + id;

  const Context ctx = Context::Background();
  auto rt = std::make_shared<Podman>(std::make_shared<podman::Client>((*svc)->Socket()), "h1",
                                     "korvel-edge-test", "");
  ASSERT_TRUE(rt->Setup(ctx, "10.234.0.0/22", ""));

  // An enrolled host whose stored document places one relay on port 4300.
  device::State s;
  s.seed = Bytes(32, 9);
  s.host = Bytes(32, 8);
  s.dev = "dev_host";
  s.have.trust = -1;
  protocol::Placement p{.id = "plc_a",
                        .org = "org_a",
                        .kind = "relay",
                        .name = "relay-a",
                        .addr = "fd00::1",
                        .port = 4300,
                        .image = image};
  s.docs["placement"] = ToBytes(json::Marshal(protocol::PlacementDoc{"dev_host", {p}}));
  std::filesystem::create_directories(dir + "/state");
  ASSERT_TRUE(WriteFileDurable(dir + "/state/host-state.json", json::Marshal(s), 0600));
  std::FILE* log = std::tmpfile();
  auto h = Host::New({.ControlURL = "http://127.0.0.1:1",
                      .Org = "org_op",
                      .AnchorKid = "k",
                      .ControllerID = "ctl",
                      .CodeFile = dir + "/none",
                      .Name = "h1",
                      .StateDir = dir + "/state",
                      .Report = {.role = "relay",
                                 .public_v4 = "192.0.2.1",
                                 .port_lo = 4242,
                                 .port_hi = 4400,
                                 .cap = 150},
                      .RolloutWait = std::chrono::seconds(20),
                      .RT = rt,
                      .Log = log});
  ASSERT_TRUE(h) << h.error().text();
  Status rec = (*h)->Reconcile(ctx);
  ASSERT_TRUE(rec) << rec.error().text();

  // The container runs as 300000 + 4300 with every capability dropped, and
  // that user read its identity and wrote its status.
  auto listed = rt->List(ctx);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_TRUE(listed->contains("plc_a"));
  EXPECT_EQ(listed->at("plc_a").Image, image);
  const std::string status = dir + "/state/instances/plc_a/run/status.json";
  for (int i = 0; i < 100 && Slurp(status).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Slurp(status),
            R"({"state":"listening","port":4300,"error":"uid=304300 argv=--mode instance"})");
  auto rep = (*h)->Report(ctx);
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->instances.at(0).state, "running");
  ASSERT_EQ(Sh(podman + "inspect --format '{{.Config.User}} {{.HostConfig.CapDrop}}' " +
               rt->Name("plc_a") + " > " + dir + "/inspect.txt"),
            0);
  std::string inspected = Slurp(dir + "/inspect.txt");
  EXPECT_TRUE(inspected.starts_with("304300:304300 ")) << inspected;
  EXPECT_NE(inspected.find("CAP_"), std::string::npos) << inspected;

  // Restart in place, then removal when the document drops it.
  std::string old_id = listed->at("plc_a").ID;
  ASSERT_TRUE(rt->Restart(ctx, "plc_a"));
  ASSERT_TRUE(
      rt->Ensure(ctx, {.Placement = p, .Dir = dir + "/state/instances/plc_a", .UID = 304300}));
  EXPECT_EQ(rt->List(ctx)->at("plc_a").ID, old_id);
  ASSERT_TRUE(rt->Remove(ctx, "plc_a"));
  EXPECT_TRUE(rt->List(ctx)->empty());
  EXPECT_TRUE(rt->Remove(ctx, "plc_a"));
  std::fclose(log);
}

}  // namespace
}  // namespace korvel::edge::host
