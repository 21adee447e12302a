// The order threads keep with tickets: a turn comes only through the
// hand-on of the ticket before it, whatever order the holders finish their
// work in, and however many tickets are out at once.
#include "dadaze/engine/turn_order.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/mutex.h"

namespace korvel::dadaze::engine {
namespace {

TEST(TurnOrder, ATurnComesOnlyByTheHandOnBeforeIt) {
  TurnOrder o;
  ASSERT_EQ(o.Take(), 0u);
  ASSERT_EQ(o.Take(), 1u);
  ASSERT_EQ(o.Take(), 2u);
  // Each row: the ticket handed on, then the ticket whose turn it is.
  struct Step {
    uint64_t handed;
    uint64_t turn;
  } steps[] = {{0, 1}, {1, 2}, {2, 3}};
  EXPECT_TRUE(o.IsTurn(0));
  EXPECT_FALSE(o.IsTurn(1));
  for (const Step& s : steps) {
    o.HandOn(s.handed);
    EXPECT_EQ(o.Turn(), s.turn);
    EXPECT_TRUE(o.IsTurn(s.turn));
    EXPECT_FALSE(o.IsTurn(s.handed));
    EXPECT_FALSE(o.IsTurn(s.turn + 1));
  }
  // The holder of the current turn doesn't wait.
  o.Await(3);
  EXPECT_EQ(o.Take(), 3u);
  // A reset starts at ticket 0 again.
  o.HandOn(3);
  o.Reset();
  EXPECT_EQ(o.Take(), 0u);
  EXPECT_TRUE(o.IsTurn(0));
}

// Holders that finish their work in the reverse of their tickets' order
// (the last one first: it doesn't wait for anything to be ready) still
// act in the tickets' order, and each acts while its own turn holds.
TEST(TurnOrder, HoldersActInTicketOrderWhateverOrderTheyFinishIn) {
  // More holders than the class has wake-up slots: two share a slot.
  constexpr int kHolders = 20;
  TurnOrder o;
  Mutex mu;
  std::vector<uint64_t> acted;  // GUARDED_BY(mu)
  std::vector<uint64_t> turn_seen(kHolders, ~uint64_t{0});
  std::vector<uint64_t> tickets;
  for (int i = 0; i < kHolders; ++i) tickets.push_back(o.Take());
  std::vector<std::thread> holders;
  for (int i = kHolders - 1; i >= 1; --i)
    holders.emplace_back([&, i] {
      const uint64_t t = tickets[i];
      o.Await(t);
      turn_seen[i] = o.Turn();
      {
        MutexLock l(mu);
        acted.push_back(t);
      }
      o.HandOn(t);
    });
  {
    MutexLock l(mu);
    acted.push_back(tickets[0]);
  }
  turn_seen[0] = o.Turn();
  o.HandOn(tickets[0]);
  for (std::thread& t : holders) t.join();
  std::vector<uint64_t> want;
  for (int i = 0; i < kHolders; ++i) want.push_back(static_cast<uint64_t>(i));
  EXPECT_EQ(acted, want);
  EXPECT_EQ(turn_seen, want);
  EXPECT_EQ(o.Turn(), static_cast<uint64_t>(kHolders));
}

}  // namespace
}  // namespace korvel::dadaze::engine
