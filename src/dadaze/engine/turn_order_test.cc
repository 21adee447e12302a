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

// The UDP readers' shape: three readers each take a batch of a burst in
// the order read (a ticket each), open their batches in a chosen order,
// and write what they opened to the device in their turns. Whatever order
// they open in, each flow's packets reach the device in the order sent.
TEST(TurnOrder, ABurstOpenedOutOfOrderAcrossReadersReachesTheDeviceInOrder) {
  struct Packet {
    int flow, seq;
  };
  // The burst as sent: two flows interleaved, cut into three batches.
  const std::vector<std::vector<Packet>> batches = {
      {{1, 0}, {2, 0}, {1, 1}}, {{2, 1}, {2, 2}, {1, 2}}, {{1, 3}, {2, 3}}};
  const std::vector<std::vector<size_t>> open_orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  for (const std::vector<size_t>& order : open_orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    TurnOrder o;
    std::vector<uint64_t> tickets;
    for (size_t i = 0; i < batches.size(); ++i) tickets.push_back(o.Take());
    Mutex mu;
    CondVar cv;
    size_t may_open = 0;         // GUARDED_BY(mu): how far down order openers may go
    std::vector<size_t> opened;  // GUARDED_BY(mu)
    std::vector<Packet> device;  // written in turn only
    std::vector<std::thread> readers;
    for (size_t r = 0; r < batches.size(); ++r)
      readers.emplace_back([&, r] {
        {
          // Opened out of turn, when the chosen order comes to it.
          MutexLock l(mu);
          while (may_open >= order.size() || order[may_open] != r) cv.Wait(mu);
          opened.push_back(r);
          ++may_open;
        }
        cv.NotifyAll();
        o.Await(tickets[r]);
        for (const Packet& p : batches[r]) device.push_back(p);
        o.HandOn(tickets[r]);
      });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(opened, order);
    std::vector<int> next(3, 0);
    ASSERT_EQ(device.size(), 8u);
    for (const Packet& p : device) EXPECT_EQ(p.seq, next[p.flow]++) << "flow " << p.flow;
  }
}

}  // namespace
}  // namespace korvel::dadaze::engine
