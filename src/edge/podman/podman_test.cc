/*
 * Checks the client's requests and its reading of answers, mostly against a fake libpod on a
 * socket in a temporary folder. A test sets an answer with Route, calls the client, and compares
 * the result and the requests recorded by Seen. Setting a route again replaces its answer, while
 * Seen keeps growing through a test, so later checks look at its last entry. The last test runs
 * the calls that need no image against a real Podman service.
 */
#include "edge/podman/podman.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "edge/podman/testing/fake_libpod.h"
#include "edge/podman/testing/service.h"
#include "tpm/testing/swtpm.h"

namespace korvel::edge::podman {
namespace {

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one to the next.
class PodmanClientTest : public ::testing::Test {
 protected:
  using Answer = testing::FakeLibpod::Answer;
  // The order is fixed: the fake is given the folder, and the client needs the fake's socket path.
  void SetUp() override {
    dir_ = tpm::testing::MakeTempDir("korvel-podman-");
    fake_ = std::make_unique<testing::FakeLibpod>(dir_);
    c_ = std::make_unique<Client>(fake_->Socket());
  }
  void TearDown() override {
    // The fake goes before the folder it was given, so the folder is not deleted under a running
    // server.
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }
  const Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<testing::FakeLibpod> fake_;
  std::unique_ptr<Client> c_;
};

// The success rules of each call: 304 of Start and 404 of Remove and of
// ImageExists are no errors; other statuses become "podman: %d: %s" with
// the answer's message, or its trimmed text when it is no JSON object.
TEST_F(PodmanClientTest, StatusesAndErrorBodies) {
  fake_->Route("POST /v4.0.0/libpod/containers/c1/start", {304, ""});
  EXPECT_TRUE(c_->Start(ctx_, "c1"));
  fake_->Route("DELETE /v4.0.0/libpod/containers/gone", {404, R"({"message":"no such"})"});
  EXPECT_TRUE(c_->Remove(ctx_, "gone"));
  // Routes are keyed by the decoded path without its query, while Seen holds the path as sent.
  // That is why the route says img:1 and the list below img%3A1.
  fake_->Route("GET /v4.0.0/libpod/images/img:1/exists", {404, ""});
  // The fallback is the opposite of the expected value, so an error fails the check instead of
  // passing for "false". The call for img:2 swaps both.
  EXPECT_EQ(c_->ImageExists(ctx_, "img:1").value_or(true), false);
  fake_->Route("GET /v4.0.0/libpod/images/img:2/exists", {204, ""});
  EXPECT_EQ(c_->ImageExists(ctx_, "img:2").value_or(false), true);
  // Comparing the whole list also shows that each call sent exactly one request, with no retry
  // after a 304 or 404.
  EXPECT_EQ(fake_->Seen(),
            (std::vector<std::string>{"POST /v4.0.0/libpod/containers/c1/start",
                                      "DELETE /v4.0.0/libpod/containers/gone?force=true&t=5&v=true",
                                      "GET /v4.0.0/libpod/images/img%3A1/exists",
                                      "GET /v4.0.0/libpod/images/img%3A2/exists"}));

  struct Row {
    Answer answer;
    std::string want;
  };
  // In order: the message member wins over cause; plain text is trimmed; an empty message falls
  // back to the whole body, whatever other keys it has; an array has no message member and is
  // shown as it came.
  const std::vector<Row> rows = {
      {{500, R"({"cause":"x","message":"container is wedged","response":500})"},
       "podman: 500: container is wedged"},
      {{409, "  conflict here\n"}, "podman: 409: conflict here"},
      {{500, R"({"message":""," cause":"y"})"}, R"(podman: 500: {"message":""," cause":"y"})"},
      {{404, R"(["not","an object"])"}, R"(podman: 404: ["not","an object"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    // Restart serves for these rows because it takes no error status as success, so even the 404
    // row comes back as an error.
    fake_->Route("POST /v4.0.0/libpod/containers/c2/restart", row.answer);
    Status st = c_->Restart(ctx_, "c2");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), row.want);
    // The status must survive as a number beside the text, since callers decide by it.
    EXPECT_EQ(StatusOf(st.error()), row.answer.status);
  }
  EXPECT_EQ(fake_->Seen().back(), "POST /v4.0.0/libpod/containers/c2/restart?t=10");

  // A Start that Podman refuses otherwise is an error.
  fake_->Route("POST /v4.0.0/libpod/containers/c3/start", {500, R"({"message":"no"})"});
  // Only 304 is excused for Start; a 500 keeps its message.
  EXPECT_EQ(c_->Start(ctx_, "c3").error().text(), "podman: 500: no");
  // No socket: the transport's error.
  Client none(dir_ + "/none.sock");
  Status down = none.Ping(ctx_);
  ASSERT_FALSE(down);
  // 0 is no HTTP status, so a caller can tell "no answer" from an answer that reports an error.
  EXPECT_EQ(StatusOf(down.error()), 0);
}

// The network: created on 404; an existing one must hold the same subnets,
// in any order and with host bits cleared.
TEST_F(PodmanClientTest, EnsureNetwork) {
  // The second gateway is empty and there are no labels; both must be absent from the JSON sent
  // below, whereas ipv6_enabled is written.
  Network want{.name = "korvel",
               .driver = "bridge",
               .ipv6_enabled = true,
               .subnets = {{"10.88.0.0/24", "10.88.0.1"}, {"fd00:88::/64", ""}}};
  // Only the create call has a route. The lookup before it gets the fake's 404 for an unknown
  // route, which is what leads to the creation.
  fake_->Route("POST /v4.0.0/libpod/networks/create", {200, R"({"name":"korvel"})"});
  ASSERT_TRUE(c_->EnsureNetwork(ctx_, want));
  EXPECT_EQ(fake_->Seen(),
            (std::vector<std::string>{
                "GET /v4.0.0/libpod/networks/korvel/json",
                R"(POST /v4.0.0/libpod/networks/create {"name":"korvel","driver":"bridge",)"
                R"("ipv6_enabled":true,"subnets":[{"subnet":"10.88.0.0/24","gateway":"10.88.0.1"},)"
                R"({"subnet":"fd00:88::/64"}]})"}));

  fake_->Route("GET /v4.0.0/libpod/networks/korvel/json",
               {200, R"({"name":"korvel","subnets":[{"subnet":"fd00:88::5/64"},)"
                     R"({"subnet":"10.88.0.9/24"}]})"});
  EXPECT_TRUE(c_->EnsureNetwork(ctx_, want));
  fake_->Route(
      "GET /v4.0.0/libpod/networks/korvel/json",
      {200, R"({"name":"korvel","subnets":[{"subnet":"10.89.0.0/24"},{"subnet":"bad"}]})"});
  Status st = c_->EnsureNetwork(ctx_, want);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "network korvel exists with subnets [10.89.0.0/24 bad], want [10.88.0.0/24 "
            "fd00:88::/64]: remove it, or set the subnets to match");
  // The create route is still set and would answer 200, so this check fails if a 500 is ever taken
  // for a missing network.
  fake_->Route("GET /v4.0.0/libpod/networks/korvel/json", {500, R"({"message":"db locked"})"});
  EXPECT_EQ(c_->EnsureNetwork(ctx_, want).error().text(), "podman: 500: db locked");
}

// Pull streams: an image must be produced, whatever the status; an error
// object fails at once; a broken stream names the decoder's error.
TEST_F(PodmanClientTest, PullStreams) {
  struct Row {
    Answer answer;
    std::string want;  // empty: success
  };
  // The first two rows name an image by id and by images. The next two are a 200 that names none,
  // then an id that does not make up for a 500. In the sixth row the id after the error is not
  // reached, and in the last the id already found does not outweigh the object that was cut off.
  const std::vector<Row> rows = {
      {{200, "{\"stream\":\"copying\"}\n{\"id\":\"abc\"}\n"}, ""},
      {{200, R"({"images":["abc"]})"}, ""},
      {{200, "{\"stream\":\"copying\"}\n"}, "podman: pull r:1: status 200"},
      {{200, ""}, "podman: pull r:1: status 200"},
      {{500, R"({"id":"abc"})"}, "podman: pull r:1: status 500"},
      {{200, "{\"stream\":\"x\"}\n{\"error\":\"unauthorized\"}\n{\"id\":\"abc\"}"},
       "podman: pull r:1: unauthorized"},
      {{200, "{\"id\":\"abc\"}\n{\"stream\":"}, "podman: pull r:1: incomplete JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer.body);
    fake_->Route("POST /v4.0.0/libpod/images/pull", row.answer);
    Status st = c_->Pull(ctx_, "r:1");
    if (row.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.want);
    }
  }
  // The keys come in sorted order, and the colon, 0x3A, is sent as %3A.
  EXPECT_EQ(fake_->Seen().back(), "POST /v4.0.0/libpod/images/pull?quiet=true&reference=r%3A1");
}

// Create's body and answer; Inspect's and List's readings.
TEST_F(PodmanClientTest, CreateInspectList) {
  // 201 is under 300 and so a success. Warnings has no member in the record and must not disturb
  // the decoding.
  fake_->Route("POST /v4.0.0/libpod/containers/create", {201, R"({"Id":"c9","Warnings":[]})"});
  // Many members are left empty to show which ones vanish from the JSON: command, env, mounts,
  // host_ip and pids do, while read_only_filesystem is written as false. The memory limit of
  // 268435456 is 256 times 1,048,576.
  Spec spec{.name = "korvel-plc_1",
            .image = "edge:1",
            .labels = {{"korvel.placement", "plc_1"}},
            .user = "101443",
            .cap_drop = {"ALL"},
            .no_new_privileges = true,
            .netns = {"bridge"},
            .Networks = {{"korvel", {.static_ips = {"10.88.0.5"}}}},
            .portmappings = {{.container_port = 4242, .host_port = 4242, .protocol = "udp"}},
            .resource_limits = Limits{.memory = Limit{268435456}}};
  auto id = c_->Create(ctx_, spec);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "c9");
  // The text is compared exactly, so the order of members counts as well; it follows the order in
  // the BOOST_DESCRIBE_STRUCT lists.
  EXPECT_EQ(
      fake_->Seen().back(),
      R"(POST /v4.0.0/libpod/containers/create {"name":"korvel-plc_1","image":"edge:1",)"
      R"("labels":{"korvel.placement":"plc_1"},"user":"101443","cap_drop":["ALL"],)"
      R"("no_new_privileges":true,"read_only_filesystem":false,"netns":{"nsmode":"bridge"},)"
      R"("Networks":{"korvel":{"static_ips":["10.88.0.5"]}},"portmappings":[{"container_port":)"
      R"(4242,"host_port":4242,"protocol":"udp"}],"resource_limits":{"memory":{"limit":)"
      R"(268435456}}})");

  // Status, Pid and the start time sit under State and the labels under Config; InspectOf has to
  // lift them into one flat record.
  fake_->Route("GET /v4.0.0/libpod/containers/c9/json",
               {200, R"({"Id":"c9","Name":"korvel-plc_1","State":{"Status":"running",)"
                     R"("Running":true,"Pid":77,"ExitCode":0,"StartedAt":)"
                     R"("2026-12-16T09:00:01.5+00:00"},"Config":{"Labels":{"a":"b"}}})"});
  auto got = c_->Inspect(ctx_, "c9");
  ASSERT_TRUE(got) << got.error().text();
  // Equality covers all members, so those not named here, Exit and Restarts, must be 0. The offset
  // +00:00 and the Z stand for the same instant, and the half second must be kept.
  EXPECT_EQ(*got, (Container{.ID = "c9",
                             .Name = "korvel-plc_1",
                             .Labels = {{"a", "b"}},
                             .Running = true,
                             .Status = "running",
                             .Pid = 77,
                             .Started = ParseRFC3339("2026-12-16T09:00:01.5Z").value()}));

  // The second entry has only an id and a state, so the decoder must accept missing members and
  // ListOf an empty list of names.
  fake_->Route("GET /v4.0.0/libpod/containers/json",
               {200, R"([{"Id":"c9","Names":["korvel-plc_1"],"State":"exited","Pid":0,)"
                     R"("ExitCode":3,"StartedAt":1797000000,"Restarts":2,"Labels":{"x":"y"}},)"
                     R"({"Id":"c10","State":"running"}])"});
  // The blank in the value shows the encoding: it must arrive as %20, and the quotes, brackets and
  // = of the filter escaped as well.
  auto list = c_->List(ctx_, "korvel.host", "h 1");
  ASSERT_TRUE(list) << list.error().text();
  // A fatal check, because the lines after it index both entries.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Container{.ID = "c9",
                                   .Name = "korvel-plc_1",
                                   .Labels = {{"x", "y"}},
                                   .Running = false,
                                   .Status = "exited",
                                   .Started = FromUnixSeconds(1797000000),
                                   .Exit = 3,
                                   .Restarts = 2}));
  // Taken from the word "running" alone, as the entry has no pid or start time.
  EXPECT_TRUE((*list)[1].Running);
  EXPECT_EQ((*list)[1].Name, "");
  EXPECT_EQ(fake_->Seen().back(),
            "GET /v4.0.0/libpod/containers/json?all=true&filters=%7B%22label%22%3A%5B%22korvel."
            "host%3Dh%201%22%5D%7D");
}

// Real Podman: `podman system service` on a socket in the test folder. The
// calls that need no image: ping, the network (created, found equal,
// refused when the subnets differ), an absent image, an empty listing and
// the removal of a missing container.
TEST(PodmanRealTest, ServiceCallsWithoutAnImage) {
  KORVEL_NEED_PODMAN();
  std::string dir = tpm::testing::MakeTempDir("korvel-podman-real-");
  auto svc = testing::PodmanService::Start(dir);
  ASSERT_TRUE(svc) << svc.error().text();
  // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. The guard
  // refers to the pointer in svc instead of owning it, and being declared after svc it runs while
  // that pointer still exists.
  struct Clean {
    std::string dir;
    std::unique_ptr<testing::PodmanService>& svc;
    ~Clean() {
      // The service goes first, as it works in the folder that is then removed.
      svc.reset();
      std::error_code ec;
      // The form with an error code does not throw; an exception leaving a destructor would end
      // the whole test program.
      std::filesystem::remove_all(dir, ec);
    }
  } clean{dir, *svc};
  Client c((*svc)->Socket());
  const Context ctx = Context::Background();
  Network want{.name = "korvel-test",
               .driver = "bridge",
               .ipv6_enabled = true,
               .subnets = {{"10.231.0.0/24", ""}, {"fd00:231::/64", ""}}};
  ASSERT_TRUE(c.EnsureNetwork(ctx, want));
  Network again = want;
  // The same two networks in reverse order and with host bits set, so this must match the network
  // just created. Gateways are not compared, so it does not matter which ones Podman chose.
  again.subnets = {{"fd00:231::9/64", ""}, {"10.231.0.7/24", ""}};
  EXPECT_TRUE(c.EnsureNetwork(ctx, again));
  Network other = want;
  other.subnets = {{"10.232.0.0/24", ""}};
  // A mismatch is reported and the existing network is left alone; the client does not replace it.
  Status st = c.EnsureNetwork(ctx, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "network korvel-test exists with subnets [10.231.0.0/24 fd00:231::/64], want "
            "[10.232.0.0/24]: remove it, or set the subnets to match");

  // The slash in the reference travels as %2F. A real 404 must become false, and the fallback of
  // true makes an error fail the check.
  EXPECT_EQ(c.ImageExists(ctx, "localhost/none:1").value_or(true), false);
  auto list = c.List(ctx, "korvel.host", "nobody");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(c.Remove(ctx, "no-such-container"));
  // Only the prefix is checked, because the rest is Podman's own wording. It shows that the
  // failure was read from the pull's answer by PullOutcome, as an error from ErrorOf would start
  // with "podman: " and a status.
  EXPECT_TRUE(c.Pull(ctx, "localhost/none:1").error().text().starts_with("podman: pull "));
}

}  // namespace
}  // namespace korvel::edge::podman
