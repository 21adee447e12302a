// The applier against the real translator: tayga in a network namespace of
// its own on a tun device, restarted by a small watcher whenever
// "generation" changes, as the host's units would; Up and Gone read that
// namespace's /proc/net and its devices. Under CI a missing tayga or
// namespace fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/testing/netns.h"
#include "base/testing/shell.h"
#include "edge/nat64apply/nat64apply.h"

namespace korvel::edge::nat64apply {
namespace {
namespace fs = std::filesystem;
namespace nft = render::nft;

using korvel::testing::Shell;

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

// The devices of the network namespace at net, read with ip(8) there.
class NetnsLinks final : public Links {
 public:
  explicit NetnsLinks(std::string net) : net_(std::move(net)) {}
  Result<IfaceInfo> Link(const std::string& name) const override {
    korvel::testing::ShellRun link =
        Shell("nsenter --net=" + net_ + " ip -o link show dev " + name + " 2>&1");
    if (link.rc != 0) return Fail("no such network interface");
    const std::string& out = link.out;
    IfaceInfo info;
    const size_t flags = out.find('<');
    info.up =
        out.find(",UP", flags) != std::string::npos || out.find("<UP", flags) != std::string::npos;
    const size_t mtu = out.find(" mtu ");
    if (mtu != std::string::npos) info.mtu = std::atoll(out.c_str() + mtu + 5);
    return info;
  }

 private:
  std::string net_;
};

class TaygaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tayga >/dev/null").rc != 0)
      KORVEL_SKIP_FOR(std::optional<std::string>("tayga isn't installed (package tayga)"));
    KORVEL_SKIP_FOR(korvel::testing::HeldNetnsUnavailable());
    dir_ = fs::temp_directory_path() / ("kvE-tayga-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "conf");
    ns_ = std::make_unique<korvel::testing::HeldNetns>(
        std::vector<std::string>{"sh", "-c", kWatcher, "watcher", (dir_ / "conf").string()});
    ASSERT_TRUE(ns_->Ready()) << "the watcher's namespace";
    auto host = std::make_shared<LinuxHost>();
    host->ProcNet = "/proc/" + std::to_string(ns_->Pid()) + "/net";
    host->Devices = std::make_shared<NetnsLinks>(ns_->NetPath());
    host_ = host;
    a_ = std::make_unique<Applier>(Settings{.Dir = (dir_ / "state").string(),
                                            .ConfDir = (dir_ / "conf").string(),
                                            .H = host_,
                                            .Wait = std::chrono::seconds(10),
                                            .Poll = std::chrono::milliseconds(50)});
  }
  void TearDown() override {
    if (ns_) {
      const std::string tayga = ReadFile((dir_ / "conf" / "tayga.pid").string()).value_or("");
      const pid_t pid = tayga.empty() ? 0 : std::atoi(tayga.c_str());
      if (pid > 0) ::kill(pid, SIGTERM);
      ns_.reset();
      // tayga removes its pid file as it exits: wait for it to be gone, or
      // the folder's removal meets a file that vanishes under it.
      for (int i = 0; pid > 0 && i < 500 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Doc(int mtu) {
    return *nft::BuildNAT64Doc(*IPPrefix::Parse("2001:db8:64::/96"),
                               *IPPrefix::Parse("100.120.0.0/20"), mtu, "nat64", {});
  }

  fs::path dir_;
  std::unique_ptr<korvel::testing::HeldNetns> ns_;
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
  // The watcher stands in for the host's service manager and may still be
  // settling the restart it saw (a loaded machine runs its loop late): the
  // translator must be up within the applier's own wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Status up_again = host_->Up(*nft::ParseNAT64Doc(Doc(1400)));
  while (!up_again && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up_again = host_->Up(*nft::ParseNAT64Doc(Doc(1400)));
  }
  EXPECT_TRUE(up_again) << up_again.error().text();
}

}  // namespace
}  // namespace korvel::edge::nat64apply
