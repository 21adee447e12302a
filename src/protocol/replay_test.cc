/*
 * Pins down the edges of the replay defences by feeding them fixed times and counter values, so no
 * test waits on a real clock. Refusals are checked both as ProtoError fields and as error text.
 * The nonce cache is also driven from several threads at once, and the sender's counter is tried
 * with and without a reserve function.
 */
#include "protocol/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/answers.h"

namespace korvel::protocol {
namespace {

// Falls back to a blank ProtoError on success or on an error of another kind, so a wrong outcome
// shows up as a field mismatch instead of a null dereference. The fallback is static because a
// reference to it is returned.
const ProtoError& Refusal(const Status& st) {
  static const ProtoError none;
  if (st) return none;
  const ProtoError* pe = As<ProtoError>(st.error());
  return pe ? *pe : none;
}

TEST(CheckWindow, EdgesAndAnswerFields) {
  const Time now = FromUnixMilli(1'700'000'000'000);
  const int64_t ms = UnixMilli(now);
  const Duration w = std::chrono::seconds(120);
  EXPECT_TRUE(CheckWindow(ms - 120'000, now, w, "n"));
  EXPECT_TRUE(CheckWindow(ms + 120'000, now, w, "n"));
  // One millisecond past either edge fails. INT64_MIN would overflow a signed subtraction: it lies
  // ms + 2^63 away from now, which still fits in uint64_t.
  for (int64_t ts : {ms - 120'001, ms + 120'001, int64_t(INT64_MIN), int64_t(INT64_MAX)}) {
    Status st = CheckWindow(ts, now, w, "nonce1");
    ASSERT_FALSE(st);
    const ProtoError& pe = Refusal(st);
    EXPECT_EQ(pe.Code, "clock_skew");
    EXPECT_EQ(pe.Detail, "");
    EXPECT_EQ(pe.Resp.server_ts, ms);
    EXPECT_EQ(pe.Resp.nonce, "nonce1");
    EXPECT_EQ(st.error().text(), "clock_skew");
  }
  // The window is truncated to whole milliseconds.
  EXPECT_FALSE(CheckWindow(ms - 2, now, std::chrono::microseconds(1999), "n"));
}

TEST(NonceCache, KeysTTLAndSweep) {
  NonceCache cache(std::chrono::seconds(240));
  const Time t0 = FromUnixMilli(1'000'000);
  ASSERT_TRUE(cache.CheckAndAdd("kA", "n1", t0));
  ASSERT_TRUE(cache.CheckAndAdd("kB", "n1", t0));  // same nonce, other key
  // An age equal to the TTL still counts as seen; only more than 240 seconds lets the nonce in
  // again.
  Status st = cache.CheckAndAdd("kA", "n1", t0 + std::chrono::seconds(240));
  ASSERT_FALSE(st);
  EXPECT_EQ(Refusal(st).Code, "replay");
  EXPECT_EQ(Refusal(st).Detail, "nonce seen");
  EXPECT_EQ(Refusal(st).Resp.nonce, "n1");
  EXPECT_FALSE(Refusal(st).Resp.hwm.has_value());
  EXPECT_EQ(st.error().text(), "replay: nonce seen");
  // Past the TTL it is accepted again although no sweep ran.
  EXPECT_TRUE(cache.CheckAndAdd("kA", "n1", t0 + std::chrono::seconds(241)));
  // A key id and nonce cannot be confused by where the zero byte falls.
  EXPECT_TRUE(cache.CheckAndAdd("kA", "n", t0));
  EXPECT_TRUE(cache.CheckAndAdd("kAn", "", t0));
  // Four entries: kA with n1, whose renewal reused its slot, kB with n1, kA with n, and kAn with
  // an empty nonce.
  EXPECT_EQ(cache.Len(), 4u);

  // The 1024th call sweeps every entry older than the TTL.
  NonceCache sweep(std::chrono::seconds(10));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sweep.CheckAndAdd("k", std::to_string(i), t0));
  const Time later = t0 + std::chrono::seconds(11);
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(sweep.CheckAndAdd("k2", std::to_string(i), later));
  EXPECT_EQ(sweep.Len(), 1023u);
  ASSERT_TRUE(sweep.CheckAndAdd("k2", "last", later));
  // The sweep runs before the insert: 1000 entries aged 11 seconds go, 23 stay and the new one
  // makes 24.
  EXPECT_EQ(sweep.Len(), 24u);
}

TEST(NonceCache, ManyThreadsAcceptEachNonceOnce) {
  NonceCache cache(std::chrono::seconds(240));
  const Time now = FromUnixMilli(5'000'000);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (cache.CheckAndAdd("k", std::to_string(i), now)) ++accepted;
    });
  for (auto& t : threads) t.join();
  // Eight threads offer the same 2000 nonces, 16000 calls in all. The lock makes lookup and insert
  // one step, so exactly one thread wins each nonce.
  EXPECT_EQ(accepted.load(), 2000);
  EXPECT_EQ(cache.Len(), 2000u);
}

TEST(Counter, AcceptSequence) {
  Counter c;
  auto accept = [&](uint64_t ctr) {
    Result<Counter> r = c.Accept(ctr, "nn");
    if (r) c = *r;
    return r;
  };
  ASSERT_TRUE(accept(0));
  // Bit 0 tells a key that has used counter 0 from a fresh one, whose hwm is 0 as well.
  EXPECT_EQ(c, (Counter{0, 1}));
  Result<Counter> again = c.Accept(0, "nn");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "replay: counter already used");
  ASSERT_TRUE(accept(1));
  ASSERT_TRUE(accept(5));
  // The step from 1 to 5 shifts 0b11 left by four and sets bit 0.
  EXPECT_EQ(c, (Counter{5, 0b110001}));
  ASSERT_TRUE(accept(3));
  EXPECT_EQ(c, (Counter{5, 0b110101}));
  Result<Counter> used = c.Accept(1, "nn");
  ASSERT_FALSE(used);
  const ProtoError* pe = As<ProtoError>(used.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Code, "replay");
  EXPECT_EQ(pe->Detail, "counter already used");
  EXPECT_EQ(pe->Resp.hwm, std::optional<uint64_t>(5));
  EXPECT_EQ(pe->Resp.nonce, "nn");
}

TEST(Counter, WindowEdgesAndLimits) {
  Counter c{100, 1};
  EXPECT_TRUE(c.Accept(37, "n"));  // d = 63
  Result<Counter> below = c.Accept(36, "n");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(), "replay: counter below the window");
  EXPECT_EQ(As<ProtoError>(below.error())->Resp.hwm, std::optional<uint64_t>(100));

  // A jump of 64 or more leaves bit 0 alone.
  EXPECT_EQ(*(Counter{100, ~uint64_t{0}}.Accept(164, "n")), (Counter{164, 1}));
  // A shift of 63 still keeps the old mark, in the top bit.
  EXPECT_EQ(*(Counter{100, 1}.Accept(163, "n")), (Counter{163, (uint64_t{1} << 63) | 1}));

  EXPECT_TRUE(Counter{}.Accept(kCounterLimit - 1, "n"));
  Result<Counter> high = Counter{}.Accept(kCounterLimit, "n");
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().text(), "replay: counter at or above 2^62");
  // A fresh key's mark travels as 0, which differs from absent.
  EXPECT_EQ(As<ProtoError>(high.error())->Resp.hwm, std::optional<uint64_t>(0));
}

TEST(DeviceCounter, TakeReserveAndResync) {
  DeviceCounter plain(41);
  EXPECT_EQ(plain.Next(), 42u);
  EXPECT_EQ(plain.Last(), 42u);
  plain.ResumeFromHWM(10);  // below last: no change
  EXPECT_EQ(plain.Next(), 43u);
  plain.ResumeFromHWM(500);
  EXPECT_EQ(plain.Next(), 501u);

  // A reserve function may skip values: max(7, 7) + 5 hands out 12 after a last of 7.
  uint64_t store = 7;
  DeviceCounter shared(
      7, [&](uint64_t last) -> Result<uint64_t> { return store = std::max(store, last) + 5; });
  EXPECT_EQ(*shared.Take(), 12u);
  DeviceCounter bad(20, [](uint64_t) -> Result<uint64_t> { return 20; });
  Result<uint64_t> r = bad.Take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "protocol: counter reserved 20, not above 20");
  EXPECT_EQ(bad.Last(), 20u);
  const Error down = NewError("profile locked");
  DeviceCounter failing(9, [&](uint64_t) -> Result<uint64_t> { return Fail(down); });
  Result<uint64_t> f = failing.Take();
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), down));
  EXPECT_EQ(failing.Last(), 9u);
}

TEST(DeviceCounter, RecoverFromLoss) {
  const Time now = FromUnixMilli(1'700'000'000'123);
  DeviceCounter c(0);
  c.RecoverFromLoss(5, now);
  // The clock's 1'700'000'000'123 ms times 1000 is itself the next value, not the one after it.
  EXPECT_EQ(c.Next(), 1'700'000'000'123'000u);
  DeviceCounter far(0);
  far.RecoverFromLoss(9'000'000'000'000'000'000u, now);
  // The persisted value is above the clock's, so the counter goes on from it plus one.
  EXPECT_EQ(far.Next(), 9'000'000'000'000'000'001u);
}

}  // namespace
}  // namespace korvel::protocol
