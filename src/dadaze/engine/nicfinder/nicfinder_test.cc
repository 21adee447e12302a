/*
 * Checks LocalAddrs twice: on FakeInterfaces, whose names, addresses and failures the test writes
 * by hand, and on the system's own enumerator inside a network namespace made for the run. Deny is
 * the filter in both; given empty lists it refuses nothing. The first test compares kept
 * addresses, joined errors and trace lines. The second has the ip tool build a known set of
 * interfaces, collects on a thread that enters the namespace, and removes the namespace before
 * judging the result.
 */
#include "dadaze/engine/nicfinder/nicfinder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

namespace korvel::dadaze::engine::nicfinder {
namespace {

IPAddr A(const char* s) { return *IPAddr::Parse(s); }

InterfaceAddr Net(const char* s, int bits) {
  const IPAddr a = A(s);
  InterfaceAddr out;
  out.ip.assign(a.data(), a.data() + (a.Is4() ? 4 : 16));
  out.mask_bits = bits;
  return out;
}

// Allows every interface but those named, and every address but those listed.
class Deny : public Filter {
 public:
  Deny(std::vector<std::string> names, std::vector<IPAddr> addrs)
      : names_(std::move(names)), addrs_(std::move(addrs)) {}
  bool Allow(IPAddr a) const override {
    return std::find(addrs_.begin(), addrs_.end(), a) == addrs_.end();
  }
  bool AllowName(const std::string& n) const override {
    return std::find(names_.begin(), names_.end(), n) == names_.end();
  }

 private:
  std::vector<std::string> names_;
  std::vector<IPAddr> addrs_;
};

// A hand-filled enumerator. ifs holds each interface's addresses or its error, so one can fail
// while its neighbours are read; its order is the order Interfaces reports. Once set, list_err
// makes the listing itself fail whatever ifs holds.
class FakeInterfaces : public Enumerator {
 public:
  std::vector<std::pair<std::string, Result<std::vector<InterfaceAddr>>>> ifs;
  std::optional<Error> list_err;
  Result<std::vector<std::string>> Interfaces() override {
    if (list_err) return Fail(*list_err);
    std::vector<std::string> out;
    for (const auto& [n, a] : ifs) out.push_back(n);
    return out;
  }
  Result<std::vector<InterfaceAddr>> Addrs(const std::string& name) override {
    for (const auto& [n, a] : ifs)
      if (n == name) return a;
    return Fail("no such interface");
  }
};

TEST(NICFinder, AddressesKeptAndSkippedAndTheErrorsOfOneInterface) {
  FakeInterfaces en;
  InterfaceAddr mapped = Net("::ffff:192.0.2.9", 128);
  InterfaceAddr odd;
  odd.ip = {1, 2, 3};
  InterfaceAddr other = Net("192.0.2.77", 24);
  other.kind = InterfaceAddr::Kind::kOther;
  InterfaceAddr bare = Net("198.51.100.4", 0);
  bare.kind = InterfaceAddr::Kind::kIP;
  // skipped carries an error as a probe: if its addresses were asked for despite the filter's
  // refusal, "never read" would turn up in the joined error text. broken sits before eth1 to show
  // that a failed interface doesn't end the walk.
  en.ifs = {
      {"lo", std::vector<InterfaceAddr>{Net("127.0.0.1", 8), Net("::1", 128)}},
      {"eth0", std::vector<InterfaceAddr>{Net("192.0.2.1", 24), Net("169.254.3.3", 16),
                                          Net("2001:db8::1", 64), Net("fe80::1", 64), mapped, odd,
                                          other, bare}},
      {"broken", Fail("netlink: permission denied")},
      {"eth1", std::vector<InterfaceAddr>{Net("203.0.113.5", 24), Net("203.0.113.6", 24)}},
      {"skipped", Fail("never read")},
      {"wobbly", Fail("interface vanished")},
  };
  std::vector<std::string> traced;
  Tracer trace = [&](std::string_view msg, const Fields& f) {
    std::string line(msg);
    for (const auto& [k, v] : f) line += " " + k + "=" + v;
    traced.push_back(line);
  };
  const Deny filter({"skipped"}, {A("203.0.113.6")});
  Found got = LocalAddrs(&trace, filter, en);
  EXPECT_EQ(got.addrs, (std::vector<IPAddr>{A("192.0.2.1"), A("2001:db8::1"), A("192.0.2.9"),
                                            A("198.51.100.4"), A("203.0.113.5")}));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(),
            "failed to get addresses for broken: netlink: permission denied\n"
            "failed to get addresses for wobbly: interface vanished");
  // Loopback and link-local addresses are left out before the filter is
  // asked, and without a trace of their own.
  EXPECT_EQ(
      std::count_if(traced.begin(), traced.end(),
                    [](const std::string& l) { return l.starts_with("localAllowList.Allow "); }),
      6);
  EXPECT_NE(std::find(traced.begin(), traced.end(),
                      "localAllowList.AllowName interfaceName=skipped allow=false"),
            traced.end());
  EXPECT_NE(std::find(traced.begin(), traced.end(),
                      "localAllowList.Allow localAddr=203.0.113.6 allowed=false"),
            traced.end());
  // Without a tracer nothing is traced, and the result is the same.
  EXPECT_EQ(LocalAddrs(nullptr, filter, en).addrs, got.addrs);

  // A filter refusing every name: nothing, and no error.
  FakeInterfaces quiet = en;
  // Drops broken (index 2), the one name that none doesn't refuse; its read error would otherwise
  // set err.
  quiet.ifs.erase(quiet.ifs.begin() + 2);
  const Deny none({"lo", "eth0", "eth1", "skipped", "wobbly"}, {});
  Found nothing = LocalAddrs(nullptr, none, quiet);
  EXPECT_TRUE(nothing.addrs.empty());
  EXPECT_FALSE(nothing.err);

  // ifs is still filled, so the empty result shows that a failed listing yields no addresses.
  en.list_err = Error::New("no interfaces");
  Found failed = LocalAddrs(nullptr, filter, en);
  EXPECT_TRUE(failed.addrs.empty());
  EXPECT_EQ(failed.err->text(), "failed to enumerate local interfaces: no interfaces");
}

int Shell(const std::string& cmd) {
  const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The system's enumerator in a namespace of its own: a veth pair with IPv4,
// IPv6, IPv4 link-local and IPv6 link-local addresses, and loopback up.
TEST(NICFinder, TheSystemsInterfacesInANamespace) {
  const std::string ns = "kvnic" + std::to_string(::getpid() % 100000);
  if (Shell("ip netns add " + ns) != 0) {
    // Where CI is set, failing to make a namespace is a failure, not a skip.
    if (std::getenv("CI")) FAIL() << "no network namespace can be made here";
    GTEST_SKIP() << "no network namespace can be made here";
  }
  const std::string setup =
      "set -e; ip -n NS link set lo up; ip -n NS link add v0 type veth peer name v1; "
      "ip -n NS addr add 10.72.0.1/24 dev v0; ip -n NS addr add 169.254.7.7/16 dev v0; "
      "ip -n NS addr add fd00:72::1/64 dev v0 nodad; ip -n NS addr add fe80::72/64 dev v0 nodad; "
      "ip -n NS addr add 10.72.1.1/24 dev v1; ip -n NS link set v0 up";
  std::string script = setup;
  // Ends because ns is lower-case letters and digits: a name containing NS would be found again
  // after each replacement.
  for (size_t at; (at = script.find("NS")) != std::string::npos;) script.replace(at, 2, ns);
  ASSERT_EQ(Shell("sh -c '" + script + "'"), 0) << script;
  Found got;
  std::string why;
  // setns moves only the calling thread, so the rest of the process keeps its own network. why
  // carries a failure out, and the join puts both writes before the reads below.
  std::thread in_ns([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      why = "setns failed";
      return;
    }
    ::close(fd);
    got = LocalAddrs(nullptr, Deny({}, {}));
  });
  in_ns.join();
  // Ahead of the checks below, so that a failing one doesn't leave the namespace behind.
  Shell("ip netns del " + ns);
  ASSERT_EQ(why, "");
  EXPECT_FALSE(got.err) << got.err->text();
  std::vector<IPAddr> sorted = got.addrs;
  std::sort(sorted.begin(), sorted.end());
  // v1 is down and still counts; loopback and link-local never do.
  EXPECT_EQ(sorted, (std::vector<IPAddr>{A("10.72.0.1"), A("10.72.1.1"), A("fd00:72::1")}));
}

}  // namespace
}  // namespace korvel::dadaze::engine::nicfinder
