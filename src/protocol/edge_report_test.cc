/*
 * Exercises both checks and DropEdge through the exact error text, so the wording and the order of
 * the checks are pinned along with the limits. Each host case starts from the valid report of
 * Host, changes little, and compares the outcome as one string. Instance cases do the same with
 * Inst.
 */
#include "protocol/edge_report.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::protocol {
namespace {

// Folds success and failure into one string, so a table needs a single expected value per case.
std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }

// A report that passes with an IPv4 address only and no instances, so a refusal in a test comes
// from that test's own edit.
EdgeHostReport Host() {
  EdgeHostReport r;
  r.role = "relay";
  r.public_v4 = "203.0.113.7";
  r.port_lo = 20000;
  r.port_hi = 20100;
  r.cap = 10;
  r.mem_pct = 40;
  return r;
}

// Only placement and state are set; the restart, image and time members keep their defaults, which
// count as not reported.
EdgeInstanceInfo Inst() {
  EdgeInstanceInfo in;
  in.placement = "plc_1";
  in.state = "running";
  return in;
}

TEST(EdgeHostReport, Addresses) {
  EdgeHostReport r = Host();
  EXPECT_EQ(Text(Check(r)), "ok");
  r.role = "gateway";
  EXPECT_EQ(Text(Check(r)), "edge_host.role \"gateway\"");

  r = Host();
  r.public_v4.clear();
  r.public_v6 = "2001:db8::1";
  EXPECT_EQ(Text(Check(r)), "ok");  // only IPv6
  r.public_v6.clear();
  EXPECT_EQ(Text(Check(r)), "edge_host: no declared public address");

  // The list mixes addresses that are not public with texts of the wrong form: an IPv6 address, a
  // mapped one, an octet with a leading zero, and "x", which is no address at all.
  for (std::string bad :
       {"100.64.1.1", "10.1.2.3", "127.0.0.1", "0.0.0.0", "169.254.1.1", "224.0.0.5", "192.168.1.1",
        "::ffff:203.0.113.7", "2001:db8::1", "203.0.113.07", "x"}) {
    r = Host();
    r.public_v4 = bad;
    r.public_v6 = "bad";  // never looked at: the IPv4 refusal comes first
    EXPECT_EQ(Text(Check(r)), "edge_host.public_v4 \"" + bad + "\"");
  }
  for (std::string bad : {"fe80::1%eth0", "fe80::1", "fd00::1", "::1", "::", "ff02::1", "ff05::2",
                          "::ffff:203.0.113.7", "203.0.113.7"}) {
    // The IPv4 address from Host stays valid, so the check gets as far as the IPv6 text.
    r = Host();
    r.public_v6 = bad;
    EXPECT_EQ(Text(Check(r)), "edge_host.public_v6 \"" + bad + "\"");
  }
}

// Cases sit on both sides of a limit, such as cap 1024 and 1025. The edits capture nothing, which
// lets the lambdas convert to plain function pointers.
TEST(EdgeHostReport, Bounds) {
  struct Case {
    void (*edit)(EdgeHostReport&);
    std::string want;
  } cases[] = {
      {[](EdgeHostReport& r) { r.port_lo = 1023; }, "edge_host: port range 1023-20100"},
      {[](EdgeHostReport& r) { r.port_lo = r.port_hi = 65535; }, "ok"},
      {[](EdgeHostReport& r) { r.port_hi = 65536; }, "edge_host: port range 20000-65536"},
      {[](EdgeHostReport& r) { r.port_hi = 19999; }, "edge_host: port range 20000-19999"},
      {[](EdgeHostReport& r) { r.cap = 1024; }, "ok"},
      {[](EdgeHostReport& r) { r.cap = -1; }, "edge_host.cap -1"},
      {[](EdgeHostReport& r) { r.cap = 1025; }, "edge_host.cap 1025"},
      {[](EdgeHostReport& r) { r.mem_pct = 100; }, "ok"},
      {[](EdgeHostReport& r) { r.mem_pct = 101; }, "edge_host.mem_pct 101"},
      {[](EdgeHostReport& r) { r.instances.assign(1024, Inst()); }, "ok"},
      // Too many instances fail before any instance is looked at.
      {[](EdgeHostReport& r) { r.instances.assign(1025, EdgeInstanceInfo{}); },
       "edge_host: at most 1024 instances"},
  };
  for (const Case& c : cases) {
    // A new report for each case keeps one edit from leaking into the next.
    EdgeHostReport r = Host();
    c.edit(r);
    EXPECT_EQ(Text(Check(r)), c.want);
  }
}

// Covers state, image and the runtime fields. The image pair shows that upper-case hex digits in a
// digest are refused and lower-case ones accepted.
TEST(EdgeHostReport, Instances) {
  struct Case {
    void (*edit)(EdgeInstanceInfo&);
    std::string want;
  } cases[] = {
      {[](EdgeInstanceInfo& i) { i.state = "paused"; },
       "edge_host: instance \"plc_1\" state \"paused\""},
      {[](EdgeInstanceInfo& i) { i.image = "sha256:" + std::string(64, 'A'); },
       "edge_host: instance \"plc_1\" image"},
      {[](EdgeInstanceInfo& i) { i.image = "sha256:" + std::string(64, 'a'); }, "ok"},
      {[](EdgeInstanceInfo& i) { i.restart_seq = int64_t{1} << 53, i.restart_result = "ok"; },
       "ok"},
      {[](EdgeInstanceInfo& i) { i.restart_seq = (int64_t{1} << 53) + 1, i.restart_result = "ok"; },
       "edge_host: instance \"plc_1\": restart_seq 9007199254740993"},
      {[](EdgeInstanceInfo& i) { i.restart_seq = -1; },
       "edge_host: instance \"plc_1\": restart_seq -1"},
      {[](EdgeInstanceInfo& i) { i.restart_result = "Ok"; },
       "edge_host: instance \"plc_1\": restart_result \"Ok\""},
      {[](EdgeInstanceInfo& i) { i.restart_at = "2026-01-02T03:04:05Z"; },
       "edge_host: instance \"plc_1\": a restart record without a result"},
      {[](EdgeInstanceInfo& i) { i.restart_seq = 3; },
       "edge_host: instance \"plc_1\": a restart record without a result"},
      {[](EdgeInstanceInfo& i) { i.restart_result = "ok"; }, "ok"},
      {[](EdgeInstanceInfo& i) {
         // Both times are malformed; restart_at is the one named because CheckRuntime parses it
         // before started_at.
         i.restart_result = "ok", i.restart_at = "yesterday", i.started_at = "x";
       },
       "edge_host: instance \"plc_1\": time \"yesterday\""},
      {[](EdgeInstanceInfo& i) { i.started_at = "2026-01-02 03:04:05"; },
       "edge_host: instance \"plc_1\": time \"2026-01-02 03:04:05\""},
      {[](EdgeInstanceInfo& i) { i.started_at = "2026-01-02T03:04:05.5+02:00"; }, "ok"},
      {[](EdgeInstanceInfo& i) { i.restarts = 2147483647, i.exit = -2147483648; }, "ok"},
      {[](EdgeInstanceInfo& i) { i.restarts = 2147483648; },
       "edge_host: instance \"plc_1\": restarts or exit out of range"},
      {[](EdgeInstanceInfo& i) { i.restarts = -1; },
       "edge_host: instance \"plc_1\": restarts or exit out of range"},
      {[](EdgeInstanceInfo& i) { i.exit = 2147483648; },
       "edge_host: instance \"plc_1\": restarts or exit out of range"},
  };
  for (const Case& c : cases) {
    EdgeHostReport r = Host();
    EdgeInstanceInfo in = Inst();
    c.edit(in);
    // A valid instance goes first, so the loop must move past it to find the fault. Both share the
    // placement "plc_1", which the check does not mind.
    r.instances = {Inst(), in};
    EXPECT_EQ(Text(Check(r)), c.want);
  }
}

TEST(EdgeInstanceCounters, Bounds) {
  EdgeInstanceCounters c;
  EXPECT_EQ(Text(Check(c)), "ok");
  // The highest accepted values of both ranges at once: state 4 and a counter of exactly 2^53.
  c.state = 4;
  c.mem_bytes = int64_t{1} << 53;
  EXPECT_EQ(Text(Check(c)), "ok");
  c.state = 5;
  EXPECT_EQ(Text(Check(c)), "edge: state 5 out of range");
  c.state = -1;
  EXPECT_EQ(Text(Check(c)), "edge: state -1 out of range");
  // State is checked before the counters, so it must be valid again for a counter fault to show.
  c.state = 0;
  c.hosts_pending = -3;
  c.mem_bytes = (int64_t{1} << 53) + 1;
  EXPECT_EQ(Text(Check(c)), "edge: a counter -3 out of range");  // the first in table order
  // With the earlier fault cleared, the later one in mem_bytes, 2^53 + 1, comes to light.
  c.hosts_pending = 0;
  EXPECT_EQ(Text(Check(c)), "edge: a counter 9007199254740993 out of range");
  c.mem_bytes = 0;
  // started_at is the last entry of the array, so this shows that the loop reaches its end.
  c.started_at = -1;
  EXPECT_EQ(Text(Check(c)), "edge: a counter -1 out of range");
}

TEST(DropEdge, RemovesOnlyTheCounters) {
  Health h;
  // Set to a value other than false so that a reset of the whole record would be noticed.
  h.tunnel_up = true;
  h.edge = EdgeInstanceCounters{};
  DropEdge(h);
  EXPECT_FALSE(h.edge.has_value());
  EXPECT_TRUE(h.tunnel_up);
}

}  // namespace
}  // namespace korvel::protocol
