/*
 * Drives the runtime through one sequence on two placement folders, one holding parameters and an
 * identity and one left empty. Both are brought up, the good one is polled until its status file
 * reports the missing code, and then an unchanged, a changed and a restarted placement are told
 * apart by ID and Pid. The steps build on each other: the expected Pids and list sizes follow from
 * the earlier calls.
 */
#include "edge/host/inprocess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "edge/instance/files.h"
#include "edge/instance/instance.h"

namespace korvel::edge::host {
namespace {

// Instances as threads: each record follows its thread's life, a new image
// or a restart makes a new instance, and an instance that can't be opened
// shows as stopped with exit code 1 instead of failing the pass.
TEST(InProcess, RunsInstancesAsThreadsOfTheProcess) {
  const std::string root =
      std::filesystem::temp_directory_path() / ("inprocess-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/good");
  std::filesystem::create_directories(root + "/empty");
  instance::Params params{.control_url = "http://127.0.0.1:1",
                          .controller_id = "ctl",
                          .org = "org1",
                          .anchor = "kid1",
                          .placement = "pl-good",
                          .kind = "relay",
                          .name = "relay-1",
                          .port = 40123};
  ASSERT_TRUE(WriteFileDurable(root + "/good/params.json", json::Marshal(params), 0600));
  instance::IdentityFile id{RandomBytes(32), RandomBytes(32)};
  ASSERT_TRUE(WriteFileDurable(root + "/good/identity.json", json::Marshal(id), 0600));

  // Both outlive rt, as locals are destroyed in reverse order; the log callback refers to them,
  // and instance threads may call it, hence the mutex.
  std::vector<std::string> lines;
  std::mutex mu;
  InProcess rt(nullptr, Duration::zero(), [&](const std::string& s) {
    std::lock_guard lock(mu);
    lines.push_back(s);
  });
  const Context ctx = Context::Background();
  Spec good{.Placement = {.id = "pl-good", .kind = "relay", .port = 40123, .image = "sha256:a"},
            .Dir = root + "/good"};
  Spec empty{.Placement = {.id = "pl-empty", .kind = "relay", .port = 40124, .image = "sha256:a"},
             .Dir = root + "/empty"};
  ASSERT_TRUE(rt.Ensure(ctx, good));
  ASSERT_TRUE(rt.Ensure(ctx, empty));
  auto list = *rt.List(ctx);
  ASSERT_EQ(list.size(), 2u);
  const State first = list["pl-good"];
  EXPECT_TRUE(first.Running);
  EXPECT_EQ(first.ID.size(), 32u);
  // Counted from 1 in the order of the Ensure calls; pl-empty uses up 2 even though it never runs.
  EXPECT_EQ(first.Pid, 1);
  EXPECT_EQ(list["pl-empty"].Running, false);
  EXPECT_EQ(list["pl-empty"].Exit, 1);

  // Without its code the instance keeps waiting and says why.
  for (int i = 0; i < 500 && !std::filesystem::exists(root + "/good/run/status.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool failed = false;
  // Up to 500 tries 10 ms apart, about 5 seconds. A file that is missing, unparsable or in an
  // earlier state just means another try.
  for (int i = 0; i < 500 && !failed; ++i) {
    auto text = ReadFile(root + "/good/run/status.json");
    instance::StatusRecord r;
    if (text && json::Unmarshal(*text, &r) && r.state == "failed") {
      EXPECT_TRUE(r.error.starts_with("no placement code yet: ")) << r.error;
      failed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(failed);

  ASSERT_TRUE(rt.Ensure(ctx, good));
  // Same image and still running: the whole State, ID and start time included, must be unchanged.
  EXPECT_EQ((*rt.List(ctx))["pl-good"], first);
  good.Placement.image = "sha256:b";
  ASSERT_TRUE(rt.Ensure(ctx, good));
  State second = (*rt.List(ctx))["pl-good"];
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.Image, "sha256:b");
  // The new instance gets 3, and the restart below 4.
  EXPECT_GT(second.Pid, first.Pid);
  ASSERT_TRUE(rt.Restart(ctx, "pl-good"));
  EXPECT_GT((*rt.List(ctx))["pl-good"].Pid, second.Pid);
  Status st = rt.Restart(ctx, "pl-none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no instance for placement pl-none");

  ASSERT_TRUE(rt.Remove(ctx, "pl-good"));
  ASSERT_TRUE(rt.Remove(ctx, "pl-none"));
  // pl-empty is still listed: a failed open leaves its record until it is removed or replaced.
  EXPECT_EQ((*rt.List(ctx)).size(), 1u);
  rt.StopAll();
  EXPECT_TRUE((*rt.List(ctx)).empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvel::edge::host
