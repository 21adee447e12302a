#include "net/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace korvel::net::testing {
namespace {

// Whether another open of the port's lock file could take its lock now.
bool LockFree(int port) {
  int fd = ::open(("/tmp/korvel-test-ports/" + std::to_string(port)).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

// A port picked for a server started later must not be one an outgoing
// connection can take meanwhile, nor one another test process holds.
TEST(LoopbackPorts, HeldBelowTheEphemeralRangeAndNeverGivenTwice) {
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) {
    const int port = FreeTcpPort();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, EphemeralLow());
    EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
    EXPECT_FALSE(LockFree(port)) << port << " isn't held";
  }
  const int pair = korvel::testing::ReserveLoopbackPorts(2);
  ASSERT_NE(pair, 0);
  EXPECT_FALSE(LockFree(pair));
  EXPECT_FALSE(LockFree(pair + 1));
  EXPECT_FALSE(seen.contains(pair) || seen.contains(pair + 1));

  // Another process sees this one's ports as taken and gets others.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int got[20];
    for (int& g : got) g = FreeTcpPort();
    ::_exit(::write(fds[1], got, sizeof got) == ssize_t(sizeof got) ? 0 : 1);
  }
  ::close(fds[1]);
  int got[20] = {};
  ASSERT_EQ(::read(fds[0], got, sizeof got), ssize_t(sizeof got));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (int g : got) {
    EXPECT_NE(g, 0);
    EXPECT_FALSE(seen.contains(g) || g == pair || g == pair + 1) << g << " held by the parent";
  }
}

}  // namespace
}  // namespace korvel::net::testing
