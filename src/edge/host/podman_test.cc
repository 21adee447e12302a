/*
 * Tests the Podman runtime against a fake libpod service that gives canned answers and records the
 * requests it sees. The fixture builds a new fake and a new runtime for every test; tests set
 * routes, call the runtime and compare errors, results and the requests sent. A route set again
 * replaces the earlier answer, which is how a container changes state or a pull starts to succeed.
 * Tests that need addresses or the network call Setup first.
 */
#include "edge/host/podman.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "edge/podman/testing/fake_libpod.h"
#include "tpm/testing/swtpm.h"

namespace korvel::edge::host {
namespace {

constexpr std::string_view kPre = "/v4.0.0/libpod";
const std::string kOld = "sha256:" + std::string(64, 'a');
const std::string kNew = "sha256:" + std::string(64, 'b');

class PodmanRuntimeTest : public ::testing::Test {
 protected:
  using Answer = podman::testing::FakeLibpod::Answer;
  void SetUp() override {
    dir_ = tpm::testing::MakeTempDir("korvel-podman-rt-");
    fake_ = std::make_unique<podman::testing::FakeLibpod>(dir_);
    fake_->Route("GET /v4.0.0/libpod/_ping", {200, "OK"});
    // The network is reported as missing, so each successful Setup goes on to send a create
    // request.
    fake_->Route("GET /v4.0.0/libpod/networks/korvel-edge/json", {404, R"({"message":"none"})"});
    fake_->Route("POST /v4.0.0/libpod/networks/create", {200, "{}"});
    rt_ = std::make_unique<Podman>(std::make_shared<podman::Client>(fake_->Socket()), "h1", "", "");
  }
  void TearDown() override {
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Route(const std::string& method, const std::string& path, Answer a) {
    fake_->Route(method + " " + std::string(kPre) + path, std::move(a));
  }
  // One container of this host in the listing.
  void Listed(const std::string& image, const std::string& state) {
    // c-stray has no labels: Find and List must pass over it even though the listing returns it.
    Route("GET", "/containers/json",
          {200, R"([{"Id":"c-old","Names":["korvel-edge-h1-plc_1"],"State":")" + state +
                    R"(","Labels":{"korvel.edge.host":"h1","korvel.edge.placement":"plc_1",)"
                    R"("korvel.edge.image":")" +
                    image + R"("}},{"Id":"c-stray","State":"running","Labels":{}}])"});
  }
  Spec SpecOf(const std::string& image) const {
    return {.Placement = {.id = "plc_1",
                          .org = "org_a",
                          .kind = "lighthouse",
                          .name = "lh-1",
                          .port = 4242,
                          .image = image},
            .Dir = "/srv/edge/instances/plc_1",
            .UID = 104242};
  }
  // The requests since the last call, without the listings.
  std::vector<std::string> Calls() {
    // Ensure, Remove and Restart each start with a listing, which would only repeat in the
    // expectations. Cutting at " {" drops a JSON body, so a create request compares by method and
    // path.
    std::vector<std::string> out;
    for (auto& s : fake_->Seen())
      if (!s.starts_with("GET /v4.0.0/libpod/containers/json"))
        out.push_back(s.substr(0, s.find(" {")));
    return out;
  }
  const Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<podman::testing::FakeLibpod> fake_;
  std::unique_ptr<Podman> rt_;
};

// Setup's prefix bounds, the static addresses and the port range.
TEST_F(PodmanRuntimeTest, SetupAddressesAndRange) {
  struct Row {
    std::string v4, v6, want;
  };
  // An empty want means success. All rows use the same rt_, and the last one leaves the /22 and
  // /64 prefixes that the checks after the loop rely on.
  const std::vector<Row> rows = {
      {"10.89.240.0/21", "", ""},
      {"10.89.240.0/23", "", R"(network v4 "10.89.240.0/23": want an IPv4 prefix of /22 or wider)"},
      {"fd00::/64", "", R"(network v4 "fd00::/64": want an IPv4 prefix of /22 or wider)"},
      {"10.89.240.0/22", "fd7a:7e57:e2::/120",
       R"(network v6 "fd7a:7e57:e2::/120": want an IPv6 prefix of /112 or wider)"},
      {"10.89.240.0/22", "10.1.0.0/16",
       R"(network v6 "10.1.0.0/16": want an IPv6 prefix of /112 or wider)"},
      {"10.89.240.9/22", "fd7a:7e57:e2::/64", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.v4 + " " + row.v6);
    Status st = rt_->Setup(ctx_, row.v4, row.v6);
    if (row.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.want);
    }
  }
  EXPECT_EQ(rt_->Network, "korvel-edge");
  EXPECT_EQ(fake_->Seen().back(),
            R"(POST /v4.0.0/libpod/networks/create {"name":"korvel-edge","driver":"bridge",)"
            R"("ipv6_enabled":true,"subnets":[{"subnet":"10.89.240.0/22"},)"
            R"({"subnet":"fd7a:7e57:e2::/64"}],"labels":{"korvel.edge":"1"}})");
  // 4242 % 1021 is 158, plus 2 makes offset 160. In the IPv6 address the port is written as hex:
  // 4242 is 0x1092.
  EXPECT_EQ(rt_->StaticIPs(4242),
            (std::vector<std::string>{"10.89.240.160", "fd7a:7e57:e2::1092"}));
  // A /22 has 1024 addresses, three of them never given, so 1021 ports fit. 4242 to 5262 is
  // exactly 1021 and one more is refused.
  EXPECT_TRUE(rt_->CheckRange(4242, 5262));
  Status wide = rt_->CheckRange(4242, 5263);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(),
            "ports 4242-5263: 1022 ports, but network 10.89.240.0/22 gives only 1021 distinct "
            "addresses");

  // Setup stops at the ping; the first prefix of the text is its own, the rest comes from the
  // client.
  fake_->Route("GET /v4.0.0/libpod/_ping", {500, R"({"message":"down"})"});
  EXPECT_EQ(rt_->Setup(ctx_, "10.0.0.0/22", "").error().text(), "podman socket: podman: 500: down");
}

// Ensure: the same image only starts a stopped container; a new image is
// resolved (pulled when needed) before the old container goes; no image
// anywhere leaves the old container alone.
TEST_F(PodmanRuntimeTest, EnsureOrder) {
  ASSERT_TRUE(rt_->Setup(ctx_, "10.89.240.0/22", ""));
  // Empties the record of Setup's requests, so that Calls below starts with Ensure.
  fake_->Seen();
  Route("POST", "/containers/c-old/start", {204, ""});
  Route("DELETE", "/containers/c-old", {200, "[]"});
  Route("POST", "/containers/create", {201, R"({"Id":"c-new"})"});
  Route("POST", "/containers/c-new/start", {204, ""});

  Listed(kOld, "running");
  ASSERT_TRUE(rt_->Ensure(ctx_, SpecOf(kOld)));
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  Listed(kOld, "exited");
  ASSERT_TRUE(rt_->Ensure(ctx_, SpecOf(kOld)));
  EXPECT_EQ(Calls(), std::vector<std::string>{"POST /v4.0.0/libpod/containers/c-old/start"});

  // Not local, no repository: refused, and the old container stays.
  Listed(kOld, "running");
  Status st = rt_->Ensure(ctx_, SpecOf(kNew));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "image " + kNew + " isn't local and no repository is set");
  // A single lookup: with Repo empty the one for the repository reference is skipped.
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v4.0.0/libpod/images/sha256%3A" +
                                              std::string(64, 'b') + "/exists"});

  // With a repository: the pull comes before the removal; a failed pull
  // leaves the old container.
  rt_->Repo = "registry.test/edge";
  // The failure comes in the body of a 200 answer, so the status code alone doesn't tell whether
  // the pull worked.
  Route("POST", "/images/pull", {200, R"({"error":"unauthorized"})"});
  EXPECT_EQ(rt_->Ensure(ctx_, SpecOf(kNew)).error().text(),
            "podman: pull registry.test/edge@" + kNew + ": unauthorized");
  Calls();
  Route("POST", "/images/pull", {200, R"({"id":"i1"})"});
  ASSERT_TRUE(rt_->Ensure(ctx_, SpecOf(kNew)));
  const std::string b64 = std::string(64, 'b');
  // Both local lookups fail, then pull, removal, creation and start follow in that order. Moving
  // DELETE ahead of the pull would leave the placement without a container whenever a pull fails.
  EXPECT_EQ(
      Calls(),
      (std::vector<std::string>{
          "GET /v4.0.0/libpod/images/registry.test%2Fedge%40sha256%3A" + b64 + "/exists",
          "GET /v4.0.0/libpod/images/sha256%3A" + b64 + "/exists",
          "POST /v4.0.0/libpod/images/pull?quiet=true&reference=registry.test%2F"
          "edge%40sha256%3A" +
              b64,
          "DELETE /v4.0.0/libpod/containers/c-old?force=true&t=5&v=true",
          "POST /v4.0.0/libpod/containers/create", "POST /v4.0.0/libpod/containers/c-new/start"}));
}

// The container spec, field by field.
TEST_F(PodmanRuntimeTest, SpecFor) {
  ASSERT_TRUE(rt_->Setup(ctx_, "10.89.240.0/22", ""));
  podman::Spec s =
      rt_->SpecFor(SpecOf(kOld), "localhost/edge@" + kOld, {"edge", "--mode", "instance"});
  // Comparing the whole JSON text catches a field that is added as well as one that is lost. The
  // image field keeps the repository while the label has the bare digest.
  EXPECT_EQ(json::Marshal(s),
            R"({"name":"korvel-edge-h1-plc_1","image":"localhost/edge@)" + kOld +
                R"(","command":["edge","--mode","instance"],"labels":{"korvel.edge.host":"h1",)"
                R"("korvel.edge.image":")" +
                kOld +
                R"(","korvel.edge.placement":"plc_1","korvel.edge.port":"4242"},)"
                R"("user":"104242:104242","cap_drop":["ALL"],"no_new_privileges":true,)"
                R"("read_only_filesystem":true,"netns":{"nsmode":"bridge"},"Networks":)"
                R"({"korvel-edge":{"static_ips":["10.89.240.160"]}},"portmappings":[{)"
                R"("container_port":4242,"host_port":4242,"protocol":"udp"}],"mounts":[{)"
                R"("destination":"/var/lib/korvel-instance","type":"bind","source":)"
                R"("/srv/edge/instances/plc_1","options":["rw","z"]}],"restart_policy":"always",)"
                R"("resource_limits":{"memory":{"limit":268435456},"pids":{"limit":128}},)"
                R"("hostname":"lh-1","r_limits":[{"type":"nofile","hard":1024,"soft":1024},)"
                R"({"type":"nproc","hard":128,"soft":128}]})");
}

// List by placement id (containers without one ignored); Remove of none
// succeeds; Restart of none names the placement.
TEST_F(PodmanRuntimeTest, ListRemoveRestart) {
  // No Setup here: these calls need neither network nor prefixes.
  Listed(kOld, "exited");
  auto got = rt_->List(ctx_);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // Fields missing from the listing keep their zero values, and a missing start time reads as Unix
  // second 0. Running is false as the state is exited.
  EXPECT_EQ(got->at("plc_1"), (State{.ID = "c-old", .Image = kOld, .Started = FromUnixSeconds(0)}));
  Route("GET", "/containers/json", {200, "[]"});
  EXPECT_TRUE(rt_->Remove(ctx_, "plc_1"));
  EXPECT_EQ(rt_->Restart(ctx_, "plc_1").error().text(), "no container for placement plc_1");
  // With nothing found, neither Remove nor Restart sends anything beyond the listing.
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvel::edge::host
