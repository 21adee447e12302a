/*
 * Drives the applier against a fake translator whose state is derived from the configuration file
 * the applier writes, so each test can look at both the outcome and what was left on disk. The
 * fixture gives a test its own folder, fake host and applier; a test feeds documents through
 * Apply, Withdraw or Restore and then reads back "tayga.conf", "generation" and the last good
 * copy. Holding the fake down forces the failure paths. The text of the configuration, the pins,
 * the Guards check and the parsing of the kernel's route tables are tested separately, without an
 * applier.
 */
#include "edge/nat64apply/nat64apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "render/nft/ruleset.h"

namespace korvel::edge::nat64apply {
namespace {
namespace nft = render::nft;
namespace fs = std::filesystem;

// Builds a document with the gateway's own renderer, so the strict reader gets what it would
// really be sent. The defaults satisfy the pins; a test overrides just the argument it is about. A
// failed build is recorded as a test failure and yields an empty string.
std::string Doc(std::string_view tun = "nat64", std::string_view pool = "100.120.0.0/20",
                int mtu = 1500, std::string_view prefix = "2001:db8:64::/96") {
  auto d = nft::BuildNAT64Doc(*IPPrefix::Parse(prefix), *IPPrefix::Parse(pool), mtu, tun, {});
  EXPECT_TRUE(d) << d.error().text();
  return d.value_or("");
}

// Stands in for the host and its translator: the translator is "up" as its
// configuration file says, unless the test holds it down.
class FakeHost final : public Host {
 public:
  // The path must be the one the applier writes to, since that file is the fake's whole view of
  // the translator.
  explicit FakeHost(std::string conf) : conf_(std::move(conf)) {}
  // Notes the name before answering, so a test can see which device a withdrawal waited for. A
  // missing and an empty file both count as the translator being stopped, and the down switch
  // plays no part here.
  Status Gone(const std::string& iface) const override {
    gone_asked = iface;
    if (ReadFile(conf_).value_or("").empty()) return Ok();
    return Fail("tun " + iface + ": still there");
  }
  // Compares the whole file with the text expected for v, so a configuration with MTU 1500 doesn't
  // count as up for a document with MTU 1400. The down switch wins over a matching file, which is
  // how a test gets a translator that never starts.
  Status Up(const nft::NAT64& v) const override {
    ++ups;
    if (down) return Fail("tun " + v.Tun + ": absent");
    if (ReadFile(conf_).value_or("") != Conf(v)) return Fail("tun " + v.Tun + ": absent");
    return Ok();
  }
  std::atomic<bool> down{false};
  mutable std::atomic<int> ups{0};
  mutable std::string gone_asked;

 private:
  std::string conf_;
};

// Gives every test a fresh state folder and an applier wired to the fake host.
class Nat64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart; the removal
    // below clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           fs::path("nat64-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Only the state folder is made. The shared "conf" folder is left out on purpose of the setup,
    // so the applier has to create it, and its mode can be tested.
    fs::create_directories(dir_ / "state");
    host_ = std::make_shared<FakeHost>((dir_ / "conf" / "tayga.conf").string());
    // A wait of 60 ms polled each 5 ms allows about a dozen checks, so tests in which the
    // translator never comes up still end quickly.
    a_ = std::make_unique<Applier>(Settings{.Dir = (dir_ / "state").string(),
                                            .ConfDir = (dir_ / "conf").string(),
                                            .H = host_,
                                            .Wait = std::chrono::milliseconds(60),
                                            .Poll = std::chrono::milliseconds(5)});
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file reads as empty, so comparing two calls shows whether a change was marked in
  // between.
  std::string Gen() { return ReadFile(a_->GenerationPath()).value_or(""); }

  fs::path dir_;
  std::shared_ptr<FakeHost> host_;
  std::unique_ptr<Applier> a_;
};

TEST(Conf, IsExactlyTheSevenLines) {
  auto v = nft::ParseNAT64Doc(Doc());
  ASSERT_TRUE(v);
  EXPECT_EQ(Conf(*v),
            "# korvel: written by the gateway node from its signed nat64 doc. Don't edit; the "
            "next apply replaces it.\n"
            "tun-device nat64\n"
            "ipv4-addr 100.120.0.1\n"
            "prefix 2001:db8:64::/96\n"
            "dynamic-pool 100.120.0.0/20\n"
            "offlink-mtu 1500\n"
            "wkpf-strict no\n");
}

// Goes through Parse, so the documents pass the strict reader first and the pins after it. The
// third case shows that the prefix isn't pinned: another /96 is accepted, and an accepted document
// is expected as an empty text.
TEST(Pinned, NamesBothSides) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {Doc("tayga0"),
       "nat64apply: the translator interface \"tayga0\" isn't the profile's \"nat64\""},
      {Doc("nat64", "100.121.0.0/20"),
       "nat64apply: the translation pool 100.121.0.0/20 isn't the profile's 100.120.0.0/20"},
      {Doc("nat64", "100.120.0.0/20", 1500, "64:ff9b::/96"), ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.doc);
    EXPECT_EQ(v ? "" : v.error().text(), c.want) << c.doc;
  }
}

// Renders a real ruleset with NAT64 switched on, so the Guards cases break if the renderer's lines
// and the lines Guards looks for drift apart. The mapped address carries the LAN address in its
// last 32 bits: c0a8:010a is 192.168.1.10.
std::string Ruleset() {
  nft::NAT64Rules r{.Pool = *IPPrefix::Parse("100.120.0.0/20"),
                    .Tun = "nat64",
                    .Overlay = "korvel1",
                    .FrontPort = 4443,
                    .Mappings = {{.Addr = *IPAddr::Parse("2001:db8:64::c0a8:10a"),
                                  .LANIP = *IPAddr::Parse("192.168.1.10"),
                                  .HTTPS = true}}};
  auto doc = nft::BuildKorvelRulesetEgress(IPPrefix::Parse("100.64.0.0/10").value(), "eth0", {}, r,
                                           "", {});
  EXPECT_TRUE(doc) << doc.error().text();
  return doc.value_or("");
}

// Changes the first match only; an empty replacement deletes it. A text that isn't found fails the
// test, since otherwise a case would go on with an unaltered ruleset and no longer test its
// change.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Starts from one accepted ruleset and spoils a single thing per case, so a wrong verdict points
// at one rule. Extra indentation or a swapped set order is enough for a refusal, because the lines
// are matched as text and not by meaning. Position counts too: behind the accept for established
// traffic, the IPv6 drop would never see packets of established connections, as accept ends the
// chain for them.
TEST(Guards, WholeLinesOnly) {
  const std::string good = Ruleset();
  const std::string in_line = "    meta nfproto ipv6 iifname != { \"korvel1\", \"nat64\" } drop\n";
  struct Case {
    std::string name, doc, tun, overlay;
    bool want;
  } cases[] = {
      {"rendered", good, "nat64", "korvel1", true},
      {"same names", good, "nat64", "nat64", false},
      {"bad name", good, "nat 64", "korvel1", false},
      {"other tun", good, "nat65", "korvel1", false},
      {"table first line", good.substr(good.find("table inet dadaze_nat {")), "nat64", "korvel1",
       false},
      {"extra blank", Replace(good, in_line, "  " + in_line), "nat64", "korvel1", false},
      {"set order",
       Replace(good, in_line, "    meta nfproto ipv6 iifname != { \"nat64\", \"korvel1\" } drop\n"),
       "nat64", "korvel1", false},
      {"after ct",
       Replace(Replace(good, in_line, ""), "    ct state established,related accept\n",
               "    ct state established,related accept\n" + in_line),
       "nat64", "korvel1", false},
      {"no final drop", Replace(good, "    iifname \"nat64\" drop\n", ""), "nat64", "korvel1",
       false},
      {"final drop elsewhere",
       Replace(Replace(good, "    iifname \"nat64\" drop\n", ""),
               "    ct state established,related accept\n",
               "    ct state established,related accept\n    iifname \"nat64\" drop\n"),
       "nat64", "korvel1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Guards(c.doc, c.tun, c.overlay), c.want) << c.name;
}

// The first Apply has no applied fingerprint and must write everything; the second brings the same
// document and must write nothing.
TEST_F(Nat64Test, AppliesThenUnchanged) {
  const std::string doc = Doc();
  EXPECT_EQ(a_->Apply(Context::Background(), doc, "fp1", true, ""),
            (Outcome{.result = "applied", .fingerprint = "fp1"}));
  EXPECT_TRUE(a_->Running());
  EXPECT_EQ(a_->LastGood(), doc);
  struct stat st {};
  ASSERT_EQ(::stat(a_->ConfPath().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: the configuration
  // is for its owner alone, while the folder can be entered by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string gen = Gen();
  EXPECT_FALSE(gen.empty());
  EXPECT_EQ(gen.back(), '\n');

  // The fingerprint is new but the document is the same and its translator is up, so the result is
  // "unchanged" and fp2 becomes the applied one.
  EXPECT_EQ(a_->Apply(Context::Background(), doc, "fp2", true, "fp1"),
            (Outcome{.result = "unchanged", .fingerprint = "fp2"}));
  EXPECT_EQ(Gen(), gen);  // nothing written
}

// Both refusals must come before any write: a changed "generation" would make the host restart a
// translator that is working.
TEST_F(Nat64Test, RefusedAndUnguardedWriteNothing) {
  ASSERT_EQ(a_->Apply(Context::Background(), Doc(), "fp1", true, "").result, "applied");
  const std::string gen = Gen(), conf = *ReadFile(a_->ConfPath());
  // Valid in itself and different only in its MTU, so the missing guard is the sole reason for the
  // refusal.
  const std::string other = Doc("nat64", "100.120.0.0/20", 1400);
  EXPECT_EQ(a_->Apply(Context::Background(), other, "fp2", false, "fp1"),
            (Outcome{.result = "failed",
                     .fingerprint = "fp1",
                     .detail = "the applied nft doc doesn't drop the translator's traffic "
                               "(iifname \"nat64\" drop): NAT64 waits for it"}));
  EXPECT_EQ(a_->Apply(Context::Background(), Doc("tayga0"), "fp3", true, "fp1"),
            (Outcome{.result = "failed",
                     .fingerprint = "fp1",
                     .detail = "nat64apply: the translator interface \"tayga0\" isn't the "
                               "profile's \"nat64\""}));
  EXPECT_EQ(Gen(), gen);
  EXPECT_EQ(*ReadFile(a_->ConfPath()), conf);
}

// With no last good copy there is nothing to put back, so the rollback is a withdrawal. The
// fingerprint stays empty, as nothing has ever been applied, and the failed document must not be
// kept as last good.
TEST_F(Nat64Test, FirstDocThatNeverComesUpWithdraws) {
  host_->down = true;
  Outcome o = a_->Apply(Context::Background(), Doc(), "fp1", true, "");
  EXPECT_EQ(o.result, "rolled_back");
  EXPECT_EQ(o.fingerprint, "");
  EXPECT_EQ(o.detail, "the translator didn't come up: tun nat64: absent");
  EXPECT_FALSE(a_->Running());
  EXPECT_EQ(a_->LastGood(), "");
  EXPECT_EQ(host_->gone_asked, "nat64");
}

TEST_F(Nat64Test, FailedUpPutsTheLastGoodBack) {
  const std::string good = Doc();
  ASSERT_EQ(a_->Apply(Context::Background(), good, "fp1", true, "").result, "applied");
  // The new document never comes up; the old one would, but the fake holds
  // everything down, so the put-back fails too and says so.
  host_->down = true;
  Outcome o =
      a_->Apply(Context::Background(), Doc("nat64", "100.120.0.0/20", 1400), "fp2", true, "fp1");
  // The result is "rolled_back" although the old translator didn't come up either; the second
  // failure shows only in the detail, after "last good:". The fingerprint, the configuration and
  // the saved copy all belong to the first document again.
  EXPECT_EQ(o.result, "rolled_back");
  EXPECT_EQ(o.fingerprint, "fp1");
  EXPECT_EQ(o.detail,
            "the translator didn't come up: tun nat64: absent; last good: tun nat64: absent");
  auto v = nft::ParseNAT64Doc(good);
  EXPECT_EQ(*ReadFile(a_->ConfPath()), Conf(*v));
  EXPECT_EQ(a_->LastGood(), good);

  // Re-applying the last good document while down rewrites the same
  // configuration with a new generation.
  const std::string gen = Gen();
  host_->down = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The put-back already left the right configuration on disk, so once the host reports the
  // translator up there is nothing to do.
  EXPECT_EQ(a_->Apply(Context::Background(), good, "fp1", true, "fp1").result, "unchanged");
  host_->down = true;
  // A matching fingerprint and document aren't enough for "unchanged": the host must also report
  // the translator up. Here it doesn't, so the applier writes again and marks a new generation.
  EXPECT_EQ(a_->Apply(Context::Background(), good, "fp1", true, "fp1").result, "rolled_back");
  EXPECT_NE(Gen(), gen);
}

TEST_F(Nat64Test, ContextEndingMidWait) {
  host_->down = true;
  // A wait of 30 s is far longer than the context's 30 ms, so it must be the context that ends the
  // polling.
  a_ = std::make_unique<Applier>(Settings{.Dir = (dir_ / "state").string(),
                                          .ConfDir = (dir_ / "conf").string(),
                                          .H = host_,
                                          .Wait = std::chrono::seconds(30),
                                          .Poll = std::chrono::milliseconds(5)});
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  // The detail keeps the last failed check and adds the context's error in brackets, so both the
  // state and the reason for stopping are visible.
  Outcome o = a_->Apply(ctx, Doc(), "fp1", true, "");
  EXPECT_EQ(o.result, "rolled_back");
  // With no last good copy the put-back withdraws, which needs no wait.
  EXPECT_EQ(o.detail,
            "the translator didn't come up: tun nat64: absent (context deadline exceeded)");
  EXPECT_FALSE(a_->Running());
}

TEST_F(Nat64Test, WithdrawFindsItsDevice) {
  // No configuration and no last good copy: a new generation, and a wait for
  // the profile's device.
  ASSERT_TRUE(a_->Withdraw(Context::Background()));
  EXPECT_EQ(host_->gone_asked, "nat64");
  EXPECT_FALSE(Gen().empty());
  fs::create_directories(dir_ / "conf");
  // A device name with a space can't be used, so the withdrawal has to fall back to the profile's
  // "nat64" and still remove the file.
  ASSERT_TRUE(WriteFileDurable(a_->ConfPath(), "tun-device bad name\n", 0600));
  // Cleared so that the check below can't pass on the name left by the first withdrawal.
  host_->gone_asked.clear();
  ASSERT_TRUE(a_->Withdraw(Context::Background()));
  EXPECT_EQ(host_->gone_asked, "nat64");
  EXPECT_FALSE(fs::exists(a_->ConfPath()));
}

TEST_F(Nat64Test, Restore) {
  // Nothing to restore: withdrawn.
  EXPECT_EQ(a_->Restore(Context::Background(), true).value_or(true), false);
  const std::string good = Doc();
  ASSERT_EQ(a_->Apply(Context::Background(), good, "fp1", true, "").result, "applied");
  const std::string gen = Gen();
  // The fallback given to value_or is the opposite of the expected answer, here and in the checks
  // around it, so an error fails the test too.
  EXPECT_EQ(a_->Restore(Context::Background(), true).value_or(false), true);
  EXPECT_EQ(Gen(), gen);  // already up: nothing written
  // Unguarded: withdrawn, the copy kept.
  EXPECT_EQ(a_->Restore(Context::Background(), false).value_or(true), false);
  EXPECT_FALSE(a_->Running());
  EXPECT_EQ(a_->LastGood(), good);
  // The copy kept through the unguarded withdrawal is what this call brings back.
  EXPECT_EQ(a_->Restore(Context::Background(), true).value_or(false), true);
  EXPECT_TRUE(a_->Running());
  // A refused copy: withdrawn, with the refusal.
  ASSERT_TRUE(WriteFileDurable(a_->LastGoodPath(), Doc("tayga0"), 0600));
  // Apply refuses such a document before saving it, so the test put it in the file directly. A
  // refused copy is an error, unlike a missing one, which gives plain false, yet the translator is
  // withdrawn in both cases.
  auto r = a_->Restore(Context::Background(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "nat64apply: last good refused: nat64apply: the translator interface \"tayga0\" "
            "isn't the profile's \"nat64\"");
  EXPECT_FALSE(a_->Running());
}

class LinuxHostTest : public Nat64Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "proc");
    ASSERT_TRUE(WriteFileDurable((dir_ / "proc" / name).string(), text, 0644));
  }
};

// Feeds LinuxHost route tables in the kernel's text form and a device the test controls. Each case
// after the first spoils one thing and expects the message for exactly that.
TEST_F(LinuxHostTest, ReadsTheKernelForms) {
  auto v = nft::ParseNAT64Doc(Doc());
  ASSERT_TRUE(v);
  IfaceInfo iface{.up = true, .mtu = 1500};
  bool present = true;
  LinuxHost h;
  h.ProcNet = (dir_ / "proc").string();
  // The one device "nat64", while present, as iface says.
  class OneLink final : public Links {
   public:
    // Holds references, so changing iface and present between cases changes what the host sees.
    // Both are declared before the host and therefore outlive it.
    OneLink(const IfaceInfo& iface, const bool& present) : iface_(iface), present_(present) {}
    Result<IfaceInfo> Link(const std::string& name) const override {
      if (!present_ || name != "nat64") return Fail("no such network interface");
      return iface_;
    }

   private:
    const IfaceInfo& iface_;
    const bool& present_;
  };
  h.Devices = std::make_shared<OneLink>(iface, present);
  // The prefix length is in hex: 60 is 96. The line has ten fields, ending with the device name;
  // the "11 fields" case appends one more and must not match.
  const std::string v6ok =
      "20010db8006400000000000000000000 60 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000400 00000001 00000000 00000001    nat64\n";
  const std::string v4ok =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "nat64\t00007864\t00000000\t0001\t0\t0\t0\t00F0FFFF\t0\t0\t0\n";
  struct Case {
    std::string name, v6, v4;
    bool present, up;
    int64_t mtu;
    std::string want;
  } cases[] = {
      {"up", v6ok, v4ok, true, true, 1500, ""},
      {"absent", v6ok, v4ok, false, true, 1500, "tun nat64: absent"},
      {"down", v6ok, v4ok, true, false, 1500, "tun nat64: not up"},
      {"mtu", v6ok, v4ok, true, true, 1400, "tun nat64: MTU 1400, want 1500"},
      {"11 fields", v6ok.substr(0, v6ok.size() - 1) + " x\n", v4ok, true, true, 1500,
       "no route 2001:db8:64::/96 dev nat64"},
      {"length", Replace(v6ok, " 60 ", " 40 "), v4ok, true, true, 1500,
       "no route 2001:db8:64::/96 dev nat64"},
      {"v4 mask", v6ok, Replace(v4ok, "00F0FFFF", "0000FFFF"), true, true, 1500,
       "no route 100.120.0.0/20 dev nat64"},
      {"v4 lower case", v6ok, Replace(v4ok, "00F0FFFF", "00f0ffff"), true, true, 1500,
       "no route 100.120.0.0/20 dev nat64"},
  };
  for (const auto& c : cases) {
    Write("ipv6_route", c.v6);
    Write("route", c.v4);
    present = c.present;
    iface = {.up = c.up, .mtu = c.mtu};
    Status st = h.Up(*v);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
  // Gone looks at the device alone; the route tables left by the last case play no part.
  present = true;
  EXPECT_EQ(h.Gone("nat64").error().text(), "tun nat64: still there");
  present = false;
  EXPECT_TRUE(h.Gone("nat64"));
}

}  // namespace
}  // namespace korvel::edge::nat64apply
