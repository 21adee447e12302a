// The listener against a real server: notifications of its channel arrive
// in order and only at commit, a wait ends with its context (deadline or a
// cancel from another thread) without waiting out a poll slice, and a
// terminated backend or a failing LISTEN is an error, never a silent hang.

#include "store/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/store.h"
#include "store/testing/fixture.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ListenerTest : public testing::MiniStoreTest {
 protected:
  std::unique_ptr<Listener> Listen(std::string_view channel = "korvel_gen") {
    auto l = Listener::Open(ctx.WithTimeout(std::chrono::seconds(10)), db().control_url, channel);
    EXPECT_TRUE(l) << l.error().text();
    return l ? std::move(*l) : nullptr;
  }
  void Notify(std::string_view channel, std::string_view payload) {
    ASSERT_TRUE(admin->Exec(ctx, "SELECT pg_notify($1, $2)", Args(channel, payload)));
  }
  Context Soon() { return ctx.WithTimeout(std::chrono::seconds(5)); }
};

TEST_F(ListenerTest, DeliversItsChannelInOrderAndOnlyAtCommit) {
  auto l = Listen();
  ASSERT_TRUE(l);
  // Sent before anyone waits, and interleaved with another channel.
  Notify("korvel_gen", "org_a");
  Notify("elsewhere", "org_x");
  Notify("korvel_gen", "org_b");
  // A notification inside a rolled-back transaction is never sent; one
  // inside a committed one arrives after the commit.
  ASSERT_TRUE(
      admin->ExecSimple(ctx, "BEGIN; SELECT pg_notify('korvel_gen', 'org_lost'); ROLLBACK"));
  ASSERT_TRUE(admin->ExecSimple(ctx, "BEGIN; SELECT pg_notify('korvel_gen', 'org_c'); COMMIT"));

  int32_t sender = 0;
  ASSERT_TRUE(admin->QueryRow(ctx, "SELECT pg_backend_pid()").Scan(&sender));
  for (std::string_view want : {"org_a", "org_b", "org_c"}) {
    auto n = l->Wait(Soon());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->channel, "korvel_gen");
    EXPECT_EQ(n->payload, want);
    EXPECT_EQ(n->sender_pid, sender);
  }
  auto none = l->Wait(ctx.WithTimeout(milliseconds(200)));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrDeadlineExceeded));
  EXPECT_FALSE(l->Broken());
}

TEST_F(ListenerTest, WaitEndsWithItsContext) {
  auto l = Listen();
  ASSERT_TRUE(l);

  auto start = Clock::now();
  auto late = l->Wait(ctx.WithTimeout(milliseconds(150)));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, milliseconds(140));

  // A cancel from another thread wakes a wait that has no deadline.
  auto [cctx, cancel] = ctx.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  start = Clock::now();
  auto cancelled = l->Wait(cctx);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled));
  EXPECT_LT(took, milliseconds(2000));

  // An already cancelled context answers at once; the listener stays usable.
  EXPECT_FALSE(l->Wait(cctx));
  Notify("korvel_gen", "org_after");
  auto n = l->Wait(Soon());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->payload, "org_after");
}

TEST_F(ListenerTest, TerminatedBackendIsAnUnavailableError) {
  auto l = Listen();
  ASSERT_TRUE(l);
  int32_t pid = l->BackendPID();
  ASSERT_NE(pid, 0);
  std::thread killer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    bool done = false;
    EXPECT_TRUE(admin->QueryRow(ctx, "SELECT pg_terminate_backend($1)", Args(pid)).Scan(&done));
    EXPECT_TRUE(done);
  });
  auto n = l->Wait(Soon());
  killer.join();
  ASSERT_FALSE(n);
  EXPECT_FALSE(Is(n.error(), kErrDeadlineExceeded)) << n.error().text();
  EXPECT_TRUE(Unavailable(n.error())) << n.error().text();
  EXPECT_TRUE(l->Broken());
  EXPECT_FALSE(l->Wait(Soon()));
}

TEST_F(ListenerTest, OpenFailuresAreReturned) {
  // A cluster nobody listens at: the connect error.
  auto nowhere =
      Listener::Open(ctx.WithTimeout(std::chrono::seconds(5)),
                     "postgresql://postgres@/postgres?host=/nonexistent&port=1", "korvel_gen");
  ASSERT_FALSE(nowhere);
  const DriverError* de = As<DriverError>(nowhere.error());
  ASSERT_NE(de, nullptr) << nowhere.error().text();
  EXPECT_EQ(de->kind, DriverError::Kind::kConnect);

  // A LISTEN the server refuses (a zero-length name) is its error.
  auto refused = Listener::Open(Soon(), db().control_url, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(As<PgError>(refused.error()), nullptr) << refused.error().text();
}

}  // namespace
}  // namespace korvel::store
