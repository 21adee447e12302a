/*
 * Checks both address rules with tables of literal addresses, without a network.
 */
#include "core/service/clientip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ip.h"
#include "net/server.h"

namespace korvel::core {
namespace {

TEST(RequestClientIP, OnlyALoopbackPeerNamesTheClient) {
  struct Case {
    std::string peer;
    std::vector<std::string> xff;
    std::string want;
  } cases[] = {
      {"127.0.0.1:5000", {"1.2.3.4, 10.0.0.9", "5.6.7.8 , 9.9.9.9"}, "9.9.9.9"},
      {"203.0.113.7:5000", {"1.2.3.4, 10.0.0.9", "5.6.7.8 , 9.9.9.9"}, "203.0.113.7"},
      {"127.0.0.1:5000", {"1.2.3.4", "5.6.7.8, bogus"}, "127.0.0.1"},
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"[::1]:443", {"::ffff:198.51.100.4"}, "198.51.100.4"},
      {"[::1]:443", {"2001:DB8::0:1"}, "2001:db8::1"},
      {"[2001:db8::9]:443", {"9.9.9.9"}, "2001:db8::9"},
      {"@", {"9.9.9.9"}, "@"},
  };
  for (const Case& c : cases) {
    net::Request req;
    req.remote_addr = c.peer;
    // Add is called once per value, so the request carries separate header lines and their order
    // counts.
    for (const std::string& v : c.xff) req.headers.Add("X-Forwarded-For", v);
    EXPECT_EQ(RequestClientIP(req), c.want) << c.peer;
  }
}

TEST(KnownSourceAddr, OnlyRoutableIPv4) {
  struct Case {
    std::string addr;
    bool ok;
  } cases[] = {
      {"203.0.113.5", true}, {"::ffff:203.0.113.5", true}, {"127.0.0.1", false},
      {"0.0.0.0", false},    {"169.254.1.1", false},       {"2001:db8::1", false},
  };
  // Parsing is asserted first, so a false result comes from the rule and not from a bad literal.
  for (const Case& c : cases) {
    Result<IPAddr> a = IPAddr::Parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(KnownSourceAddr(*a), c.ok) << c.addr;
  }
}

}  // namespace
}  // namespace korvel::core
