#include "dadaze/engine/flow_hash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "dadaze/engine/testing/packets.h"

namespace korvel::dadaze::engine {
namespace {

using testing::TCPSyn;
using testing::UDPPacket;

IPAddr A(const char* s) { return *IPAddr::Parse(s); }

TEST(FlowHashTest, BothDirectionsOfAFlowPickOneQueue) {
  struct Case {
    const char* name;
    Bytes there, back;
  };
  const Case cases[] = {
      {"tcp4", TCPSyn(A("10.72.0.1"), A("10.72.0.2"), 40000, 5201),
       TCPSyn(A("10.72.0.2"), A("10.72.0.1"), 5201, 40000)},
      {"udp4", UDPPacket(A("10.72.0.9"), A("192.168.5.1"), 53, 61000, "x"),
       UDPPacket(A("192.168.5.1"), A("10.72.0.9"), 61000, 53, "y")},
      {"tcp6", TCPSyn(A("fd00::1"), A("fd00::2:1"), 443, 50000),
       TCPSyn(A("fd00::2:1"), A("fd00::1"), 50000, 443)},
      {"echo4", testing::EchoRequest(A("10.72.0.1"), A("10.72.0.2"), 7, 1),
       testing::EchoRequest(A("10.72.0.2"), A("10.72.0.1"), 7, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlowHash(c.there), FlowHash(c.back)) << c.name;
    EXPECT_NE(FlowHash(c.there), 0u) << c.name;
  }
  // Another flow between the same hosts is another hash.
  EXPECT_NE(FlowHash(cases[0].there),
            FlowHash(TCPSyn(A("10.72.0.1"), A("10.72.0.2"), 40001, 5201)));
}

// One program's connections to one server differ only in their source
// ports, which the system hands out a step of one or two apart: they must
// still spread over every queue, not pile onto a few (a hash that adds the
// ports before mixing put nearly all of them on one queue of two).
TEST(FlowHashTest, OneProgramsConnectionsSpreadOverTheQueues) {
  constexpr int kFlows = 64;
  for (const bool v6 : {false, true}) {
    for (const uint16_t step : {1, 2}) {
      for (const size_t queues : {2u, 3u, 4u}) {
        std::vector<int> on(queues);
        for (int i = 0; i < kFlows; ++i) {
          const uint16_t port = static_cast<uint16_t>(40000 + i * step);
          const Bytes p = v6 ? TCPSyn(A("fd00::1"), A("fd00::2"), port, 5201)
                             : TCPSyn(A("10.72.0.1"), A("10.72.0.2"), port, 5201);
          const size_t q = FlowQueue(FlowHash(p), queues);
          ASSERT_LT(q, queues);
          ++on[q];
        }
        const double fair = static_cast<double>(kFlows) / static_cast<double>(queues);
        for (size_t q = 0; q < queues; ++q) {
          const std::string where =
              fmt::format("v6={} step={} queue {} of {}", v6, step, q, queues);
          EXPECT_GE(on[q], fair / 2) << where;
          EXPECT_LE(on[q], fair * 3 / 2) << where;
        }
      }
    }
  }
}

TEST(FlowHashTest, AQueueIsPickedFromTheWholeRange) {
  EXPECT_EQ(FlowQueue(0, 4), 0u);
  EXPECT_EQ(FlowQueue(0xffffffffu, 4), 3u);
  EXPECT_EQ(FlowQueue(0x80000000u, 2), 1u);
  EXPECT_EQ(FlowQueue(0x7fffffffu, 2), 0u);
  EXPECT_EQ(FlowQueue(0xffffffffu, 1), 0u);
}

// Hashes that share a slot of the table (they differ by its size).
constexpr uint32_t kOne = 0x1234, kOther = kOne + FlowQueues::kSlots;

TEST(FlowQueuesTest, FlowsFirstSeenTakeTheQueuesInTurnAndKeepThem) {
  FlowQueues t;
  t.Reset(4);
  const uint32_t flows[] = {7, 8, 9, 10, 11};
  std::vector<size_t> got;
  for (const uint32_t h : flows) got.push_back(t.For(h));
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 3, 0}));
  // Seen again, across ages: the same queues.
  for (int age = 0; age < 5; ++age) {
    t.Age();
    for (size_t i = 0; i < std::size(flows); ++i) EXPECT_EQ(t.For(flows[i]), got[i]) << age;
  }
}

TEST(FlowQueuesTest, ASlotHeldByAFlowSeenLatelyLeavesTheOtherToItsHash) {
  FlowQueues t;
  t.Reset(3);
  ASSERT_EQ(t.For(kOne), 0u);
  // kOne still seen: kOther takes the queue of its hash, every time.
  for (int age = 0; age < 4; ++age) {
    EXPECT_EQ(t.For(kOther), FlowQueue(kOther, 3)) << age;
    EXPECT_EQ(t.For(kOne), 0u) << age;
    t.Age();
  }
}

TEST(FlowQueuesTest, AFlowNotSeenForTwoAgesGivesItsSlotUp) {
  FlowQueues t;
  t.Reset(3);
  ASSERT_EQ(t.For(kOne), 0u);
  t.Age();
  t.Age();
  EXPECT_EQ(t.For(kOther), 1u);  // a flow first seen: the next queue in turn
  EXPECT_EQ(t.For(kOther), 1u);
  EXPECT_EQ(t.For(kOne), FlowQueue(kOne, 3));  // back late: its hash's
}

TEST(FlowQueuesTest, AFlowThatWentByItsHashKeepsThatQueueOnceTheSlotFrees) {
  // kOther shares kOne's slot while kOne is seen, and then goes on alone:
  // its packets must keep going through one queue, or the two queues'
  // readers may write them out of their order. Whichever flow takes a
  // shared slot first goes by its hash too.
  constexpr uint32_t kThird = kOne + 2 * FlowQueues::kSlots;
  for (const bool third_first : {false, true}) {
    FlowQueues t;
    t.Reset(3);
    ASSERT_EQ(t.For(kOne), 0u);
    ASSERT_EQ(FlowQueue(kOther, 3), 0u);  // the hash's queue isn't the next in turn
    for (int age = 0; age < 6; ++age) {
      if (third_first && age == 2) {
        EXPECT_EQ(t.For(kThird), FlowQueue(kThird, 3));
      }
      EXPECT_EQ(t.For(kOther), 0u) << third_first << " " << age;
      t.Age();  // kOne no longer seen
    }
  }
}

TEST(FlowQueuesTest, OneQueueIsAlwaysTheFirst) {
  FlowQueues t;
  t.Reset(1);
  for (const uint32_t h : {0u, 1u, kOne, kOther}) EXPECT_EQ(t.For(h), 0u);
}

}  // namespace
}  // namespace korvel::dadaze::engine
