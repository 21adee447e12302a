// Test-only: a real `podman system service` on a socket in a folder of its
// own (its own storage root and network configurations, runc as the
// runtime), stopped with the object.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "edge/podman/podman.h"

extern char** environ;

// Skips a test that needs real Podman where it is missing, except under CI,
// whose setup installs it: there a missing Podman is a failure.
#define KORVEL_NEED_PODMAN()                                            \
  do {                                                                  \
    if (!::korvel::edge::podman::testing::PodmanService::Installed()) { \
      if (std::getenv("CI")) FAIL() << "podman is not installed (CI)";  \
      GTEST_SKIP() << "podman is not installed";                        \
    }                                                                   \
  } while (0)

namespace korvel::edge::podman::testing {

class PodmanService {
 public:
  static constexpr const char* kBin = "/usr/bin/podman";
  static constexpr const char* kUnshare = "/usr/bin/unshare";
  static constexpr const char* kNetworkRunDir = "/run/containers/networks";
  static bool Installed() { return ::access(kBin, X_OK) == 0; }

  // Starts the service in dir and waits until it answers a ping. As root it
  // runs in network and mount namespaces of its own: rootful Podman keeps
  // its address allocations in one file of the host's (/run/containers/
  // networks) whatever its folders, and its bridges and routes in the
  // host's network, so two test runs at once refused each other's
  // addresses and subnets, and a run killed mid-test left them held for
  // the next. Its namespaces, and all of that, end with the service.
  static Result<std::unique_ptr<PodmanService>> Start(const std::string& dir) {
    auto s = std::unique_ptr<PodmanService>(new PodmanService());
    s->socket_ = dir + "/podman.sock";
    std::vector<std::string> args;
    if (::geteuid() == 0) {
      std::error_code ec;
      std::filesystem::create_directories(kNetworkRunDir, ec);
      const char* inner = "mount -t tmpfs tmpfs \"$0\" && exec \"$@\"";
      args = {kUnshare, "--mount", "--net", "--propagation", "private",
              "--",     "/bin/sh", "-c",    inner,           kNetworkRunDir};
    }
    args.insert(args.end(), {kBin, "--network-config-dir=" + dir + "/networks",
                             "--root=" + dir + "/root", "--runroot=" + dir + "/run", "--runtime",
                             "runc", "system", "service", "--time=60", "unix://" + s->socket_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&s->pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return Fail("podman: spawn failed");
    Client c(s->socket_);
    Status up = Fail("podman: no answer");
    for (int i = 0; i < 200 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      up = c.Ping(Context::Background());
    }
    if (!up) return Fail(up.error());
    return s;
  }
  ~PodmanService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Socket() const { return socket_; }

 private:
  PodmanService() = default;
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace korvel::edge::podman::testing
