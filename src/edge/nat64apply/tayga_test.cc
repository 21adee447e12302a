// The applier against the real translator: tayga in a network namespace of
// its own on a tun device, restarted by a small watcher whenever
// "generation" changes, as the host's units would; Up and Gone read that
// namespace's /proc/net and its devices. Under CI a missing tayga or
// namespace fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "edge/nat64apply/nat64apply.h"

namespace korvel::edge::nat64apply {
namespace {
namespace fs = std::filesystem;
namespace nft = render::nft;

std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The host's side of the contract: on every new generation stop the
// translator and, when tayga.conf has content, start it again from it (this
// tayga knows neither offlink-mtu nor wkpf-strict: the MTU goes to the
// device, the other line is dropped).
constexpr const char* kWatcher = R"sh(
conf="$1"; last=""
ip link set lo up
while :; do
  gen=$(cat "$conf/generation" 2>/dev/null || true)
  if [ "$gen" != "$last" ]; then
    last="$gen"
    [ -f "$conf/tayga.pid" ] && kill "$(cat "$conf/tayga.pid")" 2>/dev/null; rm -f "$conf/tayga.pid"
    ip link del nat64 2>/dev/null || true
    if [ -s "$conf/tayga.conf" ]; then
      grep -v -e '^offlink-mtu ' -e '^wkpf-strict ' "$conf/tayga.conf" > "$conf/run.conf"
      mtu=$(sed -n 's/^offlink-mtu //p' "$conf/tayga.conf")
      tun=$(sed -n 's/^tun-device //p' "$conf/tayga.conf")
      prefix=$(sed -n 's/^prefix //p' "$conf/tayga.conf")
      pool=$(sed -n 's/^dynamic-pool //p' "$conf/tayga.conf")
      tayga -c "$conf/run.conf" --mktun >/dev/null
      ip link set "$tun" up mtu "$mtu"
      ip route add "$prefix" dev "$tun"
      ip route add "$pool" dev "$tun"
      tayga -c "$conf/run.conf" -p "$conf/tayga.pid"
    fi
  fi
  sleep 0.05
done
)sh";

class TaygaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    int rc = 0;
    Shell("command -v tayga", &rc);
    if (rc != 0) why = "tayga isn't installed (package tayga)";
    if (why.empty()) {
      Shell("unshare --net true", &rc);
      if (rc != 0) why = "no network namespace can be made here (unshare --net)";
    }
    if (!why.empty()) {
      if (std::getenv("CI")) FAIL() << why;
      GTEST_SKIP() << why;
    }
    dir_ = fs::temp_directory_path() / ("kvE-tayga-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "conf");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("unshare", "unshare", "--net", "sh", "-c", kWatcher, "watcher",
               (dir_ / "conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // unshare execs the shell itself, so the pid names the namespace.
    for (int i = 0; i < 100; ++i) {
      if (Shell("readlink /proc/" + std::to_string(pid_) + "/exe").find("sh") != std::string::npos)
        break;
      ::usleep(20'000);
    }
    auto host = std::make_shared<LinuxHost>();
    host->ProcNet = "/proc/" + std::to_string(pid_) + "/net";
    host->Iface = [pid = pid_](const std::string& name) -> Result<IfaceInfo> {
      int rc = 0;
      std::string out = Shell(
          "nsenter --net=/proc/" + std::to_string(pid) + "/ns/net ip -o link show dev " + name,
          &rc);
      if (rc != 0) return Fail("no such network interface");
      IfaceInfo info;
      const size_t flags = out.find('<');
      info.up = out.find(",UP", flags) != std::string::npos ||
                out.find("<UP", flags) != std::string::npos;
      const size_t mtu = out.find(" mtu ");
      if (mtu != std::string::npos) info.mtu = std::atoll(out.c_str() + mtu + 5);
      return info;
    };
    host_ = host;
    a_ = std::make_unique<Applier>(Settings{.Dir = (dir_ / "state").string(),
                                            .ConfDir = (dir_ / "conf").string(),
                                            .H = host_,
                                            .Wait = std::chrono::seconds(10),
                                            .Poll = std::chrono::milliseconds(50)});
  }
  void TearDown() override {
    if (pid_ > 0) {
      const std::string tayga = ReadFile((dir_ / "conf" / "tayga.pid").string()).value_or("");
      if (!tayga.empty()) ::kill(std::atoi(tayga.c_str()), SIGTERM);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  static std::string Doc(int mtu) {
    return *nft::BuildNAT64Doc(*IPPrefix::Parse("2001:db8:64::/96"),
                               *IPPrefix::Parse("100.120.0.0/20"), mtu, "nat64", {});
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::shared_ptr<const Host> host_;
  std::unique_ptr<Applier> a_;
};

TEST_F(TaygaTest, UpChangeWithdrawRestore) {
  const Context ctx = Context::Background();
  EXPECT_EQ(a_->Apply(ctx, Doc(1500), "fp1", true, ""),
            (Outcome{.result = "applied", .fingerprint = "fp1"}));
  auto v = nft::ParseNAT64Doc(Doc(1500));
  EXPECT_TRUE(host_->Up(*v));
  EXPECT_EQ(a_->Apply(ctx, Doc(1500), "fp1", true, "fp1").result, "unchanged");
  // A new MTU restarts the translator on the new device.
  EXPECT_EQ(a_->Apply(ctx, Doc(1400), "fp2", true, "fp1").result, "applied");
  Status up = host_->Up(*nft::ParseNAT64Doc(Doc(1400)));
  EXPECT_TRUE(up) << up.error().text();
  ASSERT_TRUE(a_->Withdraw(ctx));
  EXPECT_FALSE(a_->Running());
  EXPECT_TRUE(host_->Gone("nat64"));
  auto restored = a_->Restore(ctx, true);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(*restored);
  EXPECT_TRUE(host_->Up(*nft::ParseNAT64Doc(Doc(1400))));
}

}  // namespace
}  // namespace korvel::edge::nat64apply
