/*
 * Makes network namespaces for tests through the unshare tool, in two ways. InOwnNetns starts the
 * test binary again inside one, and the marker variable tells the inner run from the outer.
 * HeldNetns spawns a program in one, waits until the process has left the parent's namespace, and
 * kills it at the end.
 */
#include "base/testing/netns.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testing/shell.h"

namespace korvel::testing {

const std::optional<std::string>& UnshareNet() {
  static const std::optional<std::string> kWay = []() -> std::optional<std::string> {
    for (const char* way : {"unshare --net", "unshare --user --map-root-user --net"})
      if (Shell(std::string(way) + " true 2>/dev/null").rc == 0) return std::string(way);
    return std::nullopt;
  }();
  return kWay;
}

std::optional<std::string> NetnsUnavailable(const std::string& probe) {
  if (!UnshareNet()) return "no network namespace can be made here (unshare --net)";
  // The quoted probe reaches the inner sh as one word, and the redirection outside it covers
  // unshare's own messages too.
  if (Shell(*UnshareNet() + " sh -c " + ShellQuote(probe) + " >/dev/null 2>&1").rc != 0)
    return "no network namespace here runs " + probe;
  return std::nullopt;
}

bool InOwnNetns(const char* marker) {
  if (std::getenv(marker)) return true;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(t->test_suite_name()) + "." + t->name();
  if (!UnshareNet()) {
    ADD_FAILURE() << "no network namespace can be made here (unshare --net)";
    return false;
  }
  // The pid is written as a number because /proc/self/exe would name unshare itself once unshare
  // opens it.
  ShellRun r = Shell(std::string(marker) + "=1 " + *UnshareNet() + " /proc/" +
                     std::to_string(::getpid()) + "/exe --gtest_filter=" + name + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  // An exit status of 0 is not enough: a skipped test also gives it, but is not counted as passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  return false;
}

std::optional<std::string> HeldNetnsUnavailable() {
  if (::geteuid() != 0) return "entering a held network namespace needs root";
  if (Shell("unshare --net true 2>/dev/null").rc != 0)
    return "no network namespace can be made here (unshare --net)";
  return std::nullopt;
}

HeldNetns::HeldNetns(const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"unshare", "--net"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  // These pointers lead into args, which must not change from here on.
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, cargs.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // unshare makes the namespace, then execs the program in it: the
  // process's namespace link turns from ours to its own.
  auto link = [](const std::string& path) {
    // readlink adds no terminator: the zeroed last byte supplies it, and a failed call leaves the
    // text empty.
    char buf[64] = {0};
    ::readlink(path.c_str(), buf, sizeof buf - 1);
    return std::string(buf);
  };
  const std::string own = link("/proc/self/ns/net");
  for (int i = 0; i < 200 && !ready_; ++i) {
    const std::string there = link(NetPath());
    ready_ = !there.empty() && there != own;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HeldNetns::~HeldNetns() {
  // kill with -1 would signal every process it may reach, so a failed start must stop here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string HeldNetns::NetPath() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

}  // namespace korvel::testing
