/*
 * Tests the builder of the install lines, the ladder pick, the cache refresh and the finished
 * Linux line, going from plain function calls to a real shell run. The builder tests start from
 * goodManifest and spoil one thing at a time. AgentInstallTest seeds ladders and halts in the
 * database, then drives refresh and mint through Core with a fetch that records the versions asked
 * for. LinuxLineTest swaps the download origin in a built line for a local TLS server and runs the
 * line under sh.
 */
#include "core/fleet/installlines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/mutex.h"
#include "base/sha256.h"
#include "core/fleet/ladder.h"
#include "core/org/test_org_fixture.h"
#include "net/server.h"
#include "net/test_certs.h"

namespace korvel::core {
namespace installlines_test {

using testing::Err;

// Tied to 2.1.0. A test that builds another version must replace the get-sh entry, whose url in
// goodManifest points into this folder.
const std::string kFolder = "https://get.korvel.dev/releases/agent/2.1.0/";
const std::string kPs1 = std::string(64, 'A');  // upper case in the manifest
const std::string kSh = std::string(64, 'b');

// The values go into the JSON unescaped, so pass only text that needs no escaping. Without a url
// the record still holds "url":"", which the builder accepts.
std::string entry(std::string_view name, std::string_view sha, std::string_view url = "") {
  return fmt::format(R"({{"name":"{}","sha256":"{}","url":"{}"}})", name, sha, url);
}

// A manifest that builds. Only the version field follows the argument: the msi and deb names stay
// at 2.1.0, and builds for other versions still succeed with them.
ReleaseManifest goodManifest(std::string_view version = "2.1.0") {
  ReleaseManifest m;
  m.kind = ReleaseKind::kAgent;
  m.version = std::string(version);
  m.verified = true;
  m.role = ReleaseKeyRole::kRelease;
  m.files["get-ps1"].text = entry("get.ps1", kPs1);
  // The one record with a url of its own, so a url inside the release's folder is covered as well
  // as the empty ones.
  m.files["get-sh"].text = entry("get.sh", kSh, kFolder + "get.sh");
  m.files["msi-windows-amd64"].text = entry("KorvelAgent-2.1.0-x64.msi", std::string(64, 'c'));
  m.files["deb-linux-amd64"].text = entry("korvel-agent_2.1.0_amd64.deb", std::string(64, 'd'));
  return m;
}

TEST(InstallLines, BuildsBothLinesFromTheManifest) {
  ReleaseManifest m = goodManifest();
  // The second store has two trailing slashes and must give the same folder, so a doubled slash in
  // a built URL would fail here.
  for (std::string_view store : {"https://get.korvel.dev", "https://get.korvel.dev//"}) {
    auto set = BuildInstallLines(store, "2.1.0", &m);
    ASSERT_TRUE(set) << Err(set);
    EXPECT_EQ(set->version, "2.1.0");
    EXPECT_NE(set->linux_.find(kFolder + "get.sh"), std::string::npos);
    // Two blanks stand between hash and file name because that is the format sha256sum -c reads.
    EXPECT_NE(set->linux_.find("echo \"" + kSh + "  $f\" | sha256sum -c --quiet"),
              std::string::npos);
    EXPECT_NE(set->windows.find(kFolder + "get.ps1"), std::string::npos);
    // The upper-case hash goes into the line as the manifest has it; PowerShell's -ne ignores case
    // when it compares strings.
    EXPECT_NE(set->windows.find(".Hash -ne '" + kPs1 + "'"), std::string::npos);
    EXPECT_EQ(set->windows.find("exit"), std::string::npos) << "a person's window stays open";
    // This descriptor gives full control to SYSTEM and the Administrators group, inherited by
    // files and subfolders. The P cuts off entries inherited from the parent folder.
    EXPECT_NE(
        set->windows.find("SetSecurityDescriptorSddlForm('D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')"),
        std::string::npos);
    // Four manifest records give two files: the msi and the deb. The get scripts appear only
    // inside the lines.
    ASSERT_EQ(set->files.size(), 2u);
    EXPECT_EQ(set->files["windows"].url, kFolder + "KorvelAgent-2.1.0-x64.msi");
    EXPECT_EQ(set->files["linux"].sha256, std::string(64, 'd'));
    // The member is linux_, but the JSON key has to be "linux" without the underscore.
    std::string j = json::Marshal(*set);
    EXPECT_NE(j.find(R"("linux":"(f=$(mktemp))"), std::string::npos) << j;
  }
  // Hashes are kept in lower case, whatever the manifest's case.
  m.files["msi-windows-amd64"].text = entry("KorvelAgent-2.1.0-x64.msi", std::string(64, 'C'));
  EXPECT_EQ(BuildInstallLines("https://get.korvel.dev", "2.1.0", &m)->files["windows"].sha256,
            std::string(64, 'c'));
}

// The whole error text is compared, so a case passes only when the check it names is the one that
// refused.
TEST(InstallLines, RefusesWhatDoesNotBuild) {
  struct Case {
    std::string name, version, store;
    // A null edit leaves the manifest good; such a case fails on its version or store argument
    // alone.
    std::function<void(ReleaseManifest&)> edit;
    std::string want;  // after "install lines: agent <version>: "
  };
  // The cases also fix the order of the checks: with "2.1.0;id" the manifest's version differs
  // too, yet the expected error is the one about the version's form.
  const std::string base = "https://get.korvel.dev";
  std::vector<Case> cases = {
      {"shell in version", "2.1.0;id", base, nullptr, "not a plain release version"},
      {"blank in version", "2.1.0 x", base, nullptr, "not a plain release version"},
      {"empty version", "", base, nullptr, "not a plain release version"},
      {"build suffix in version", "2.1.0+b1", base, nullptr, "not a plain release version"},
      {"no patch number", "2.1", base, nullptr, "not a plain release version"},
      {"other kind", "2.1.0", base, [](ReleaseManifest& m) { m.kind = ReleaseKind::kEdge; },
       "not that release's agent manifest"},
      {"a kind this control doesn't know", "2.1.0", base,
       [](ReleaseManifest& m) { m.kind = std::nullopt; }, "not that release's agent manifest"},
      {"other version", "2.1.0", base, [](ReleaseManifest& m) { m.version = "2.1.1"; },
       "not that release's agent manifest"},
      {"other store", "2.1.0", "https://mirror.example", nullptr,
       "the store \"https://mirror.example\" is not the one the lines name "
       "(https://get.korvel.dev)"},
      {"no deb", "2.1.0", base, [](ReleaseManifest& m) { m.files.erase("deb-linux-amd64"); },
       "the manifest lists no deb-linux-amd64"},
      {"undecodable", "2.1.0", base,
       [](ReleaseManifest& m) { m.files["get-sh"].text = R"({"name":"get.sh","sha256":7})"; },
       "get-sh: json: cannot unmarshal number into field Entry.sha256 of type string"},
      {"blank in name", "2.1.0", base,
       [](ReleaseManifest& m) { m.files["msi-windows-amd64"].text = entry("a b.msi", kSh); },
       "msi-windows-amd64: name \"a b.msi\""},
      {"63 hex digits", "2.1.0", base,
       [](ReleaseManifest& m) { m.files["get-sh"].text = entry("get.sh", std::string(63, 'b')); },
       "get-sh: sha256 \"" + std::string(63, 'b') + "\""},
      {"url outside the folder", "2.1.0", base,
       [](ReleaseManifest& m) {
         // The origin is right and only the path is wrong, so comparing origins would not be
         // enough to refuse it.
         m.files["get-sh"].text = entry("get.sh", kSh, "https://get.korvel.dev/evil/get.sh");
       },
       "get-sh: url \"https://get.korvel.dev/evil/get.sh\" is not in the release's folder (" +
           kFolder + ")"},
      {"get-ps1 named otherwise", "2.1.0", base,
       [](ReleaseManifest& m) { m.files["get-ps1"].text = entry("install.ps1", kPs1); },
       "the get scripts are install.ps1 and get.sh, not the lines' get.ps1 and get.sh"},
  };
  for (const Case& tc : cases) {
    // A fresh manifest for each case keeps one case's edit out of the next.
    ReleaseManifest m = goodManifest();
    if (tc.edit) tc.edit(m);
    auto set = BuildInstallLines(tc.store, tc.version, &m);
    ASSERT_FALSE(set) << tc.name;
    EXPECT_EQ(set.error().text(), "install lines: agent " + tc.version + ": " + tc.want) << tc.name;
  }
  // A null manifest gets the same error as one of another kind or version.
  auto none = BuildInstallLines(base, "2.1.0", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "install lines: agent 2.1.0: not that release's agent manifest");
}

TEST(InstallLines, PlainFileNames) {
  // A plus sign is fine in a file name, although a version such as "2.1.0+b1" is refused.
  for (std::string_view ok : {"get.sh", "KorvelAgent-2.1.0-x64.msi", "a+b_c"}) {
    EXPECT_TRUE(plainFileName(ok)) << ok;
  }
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a?b", "a#b", "a%20", "<a>", "a b",
                               "a\tb", "a\rb", "a\nb", "a'b", "a\"b"}) {
    EXPECT_FALSE(plainFileName(bad)) << Quote(bad);
  }
}

TEST(Ladder, VersionOrder) {
  EXPECT_TRUE(VersionLess("2.0.33", "2.0.34"));
  // The parts compare as numbers: as text, "2.0.10" would sort before "2.0.9".
  EXPECT_TRUE(VersionLess("2.0.9", "2.0.10"));
  EXPECT_FALSE(VersionLess("2.0.34", "2.0.34"));
  EXPECT_FALSE(VersionLess("v2.0.34", "2.0.34")) << "one leading v is ignored";
  EXPECT_TRUE(VersionLess("v2.0.33", "2.0.34"));
  EXPECT_TRUE(VersionLess("2.0", "2.0.1")) << "a version off the pattern sorts first";
}

// The ladder pick, the refresh and the cache on the suite's database, with a
// settable clock and a recording Fetch.
class AgentInstallTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // The lambda reads the member at each call, so a test moves Core's clock by assigning now.
    core.Now = [this] { return now; };
    ai = std::make_shared<AgentInstall>();
    // The trailing slash is on purpose: the seeded manifest URLs are made from the base without
    // one, and the pick must still match them.
    ai->Store = "https://get.korvel.dev/";
    ai->Source = std::make_shared<Recording>(*this);
    core.AgentInstall = ai;
  }
  // The recorded fetch.
  Result<std::shared_ptr<const ReleaseManifest>> Fetch(std::string_view v) {
    // Recorded before the failure check, so a fetch that fails is listed too.
    fetched.emplace_back(v);
    if (!fetch_err.empty()) return Fail(fetch_err);
    auto m = std::make_shared<ReleaseManifest>(goodManifest(v));
    m->files["get-ps1"].text = entry("get.ps1", kPs1);
    // Replaces the record whose url lies in the 2.1.0 folder; for any other version the builder
    // would refuse it.
    m->files["get-sh"].text = entry("get.sh", kSh);
    m->role = role;
    return std::shared_ptr<const ReleaseManifest>(m);
  }
  // A release store whose manifests are the test's.
  class Recording final : public InstallSource {
   public:
    // Keeps a plain reference to the fixture, so no refresh may run through this source once the
    // fixture is gone.
    explicit Recording(AgentInstallTest& t) : t_(t) {}
    // Only the fetch is faked. The pick, the signer role check, the build and the cache write are
    // the real ones in RebuildAgentInstall.
    Status Refresh(Core& c, const Context& ctx, AgentInstall& ai) const override {
      return RebuildAgentInstall(
          c, ctx, ai, [this](const Context&, std::string_view v) { return t_.Fetch(v); });
    }

   private:
    AgentInstallTest& t_;
  };

  // Stores a newer ladder with agent releases (version, hours on early).
  void SeedLadder(const std::vector<std::pair<std::string, int64_t>>& rels,
                  std::string_view url_base = "https://get.korvel.dev") {
    // The document says version 1 every time. What makes a ladder newer is the row's version, set
    // in the INSERT below to the highest so far plus one, so each call supersedes the ladder
    // before it.
    Ladder l{.type = "korvel-ladder",
             .spec = 1,
             .version = 1,
             .issued_at = FormatRFC3339(now - std::chrono::hours(24)),
             .expires_at = FormatRFC3339(now + std::chrono::hours(24 * 30))};
    for (auto& [v, hours] : rels) {
      // With hours 23 the early ring opened 23 hours before the test clock, one short of the
      // required day. The main and late rings open 60 days ahead, so only canary and early are
      // reached.
      std::string early =
          FormatRFC3339(now - std::chrono::seconds(static_cast<int64_t>(hours * 3600)));
      std::string later = FormatRFC3339(now + std::chrono::hours(24 * 60));
      l.releases.push_back(
          {.component = "agent",
           .version = v,
           .manifest_url = fmt::format("{}/releases/agent/{}/manifest.json", url_base, v),
           .rings = {.canary = early, .early = early, .main = later, .late = later}});
    }
    // Two clocks meet here: the dates inside the document follow the test's now, while the row's
    // expires_at follows the database's own now().
    Sql(fmt::format(
        "INSERT INTO release_ladder (version, doc, sig, expires_at) SELECT coalesce(max(version), "
        "0) + 1, convert_to('{}', 'UTF8'), '\\x00', now() + interval '1 day' FROM release_ladder",
        json::Marshal(l)));
  }
  void Halt(std::string_view v) {
    Sql(fmt::format(
        "INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '{}', 'test')",
        v));
  }
  // "error" equals neither a version nor the empty pick, so a failed pick also fails the caller's
  // comparison.
  std::string Pick() {
    auto v = earlyAgentRelease(core, ctx, ai->Store);
    EXPECT_TRUE(v) << Err(v);
    return v ? *v : "error";
  }

  // A fixed time makes the 24-hour edge exact; with a running clock the 23 and 24 hour cases could
  // drift.
  Time now = FromUnixSeconds(1'900'000'000);
  std::shared_ptr<AgentInstall> ai;
  std::vector<std::string> fetched;
  // Empty means the fetch succeeds; any other text becomes its error.
  std::string fetch_err;
  ReleaseKeyRole role = ReleaseKeyRole::kRelease;
};

TEST_F(AgentInstallTest, PicksTheEarlyReleaseOfADay) {
  EXPECT_EQ(Pick(), "") << "no ladder at all";
  // 3.0.2 is newer but one hour short, so the pick falls back to 3.0.1 instead of coming up empty.
  SeedLadder({{"3.0.1", 100}, {"3.0.2", 23}});
  EXPECT_EQ(Pick(), "3.0.1");
  SeedLadder({{"3.0.1", 100}, {"3.0.2", 24}});
  EXPECT_EQ(Pick(), "3.0.2") << "exactly 24 hours reaches";
  SeedLadder({{"2.0.33", 100}});
  EXPECT_EQ(Pick(), "") << "below 2.0.34";
  SeedLadder({{"2.0.34", 100}});
  EXPECT_EQ(Pick(), "2.0.34");
  SeedLadder({{"3.0.5", 100}}, "https://mirror.example");
  EXPECT_EQ(Pick(), "") << "manifest outside the store";
  SeedLadder({{"3.0.6", 100}});
  Halt("3.0.6");
  EXPECT_EQ(Pick(), "");
  Sql("UPDATE release_halts SET lifted_by = 'test', lifted_at = now() WHERE version = '3.0.6'");
  EXPECT_EQ(Pick(), "3.0.6") << "a lifted halt no longer holds";
}

TEST_F(AgentInstallTest, RefreshCachesOnlyReleaseSignedSets) {
  SeedLadder({{"3.1.0", 30}});
  Status st = RefreshAgentInstall(core, ctx);
  ASSERT_TRUE(st) << Err(st);
  auto lines = AgentInstallLines(core, ctx);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->version, "3.1.0");
  EXPECT_EQ(fetched, std::vector<std::string>{"3.1.0"});

  // A halt acts at the next mint, before any refresh.
  Halt("3.1.0");
  // The cache still holds the 3.1.0 set. The mint picks again, the halt rules 3.1.0 out, and the
  // set is not handed out.
  EXPECT_FALSE(AgentInstallLines(core, ctx));
  SeedLadder({{"3.1.1", 30}});
  EXPECT_FALSE(AgentInstallLines(core, ctx)) << "the cached set is of another release";

  // The manifest is otherwise good, so the refusal comes from the signing role alone.
  role = ReleaseKeyRole::kCanary;
  st = RefreshAgentInstall(core, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "install lines: agent 3.1.1's manifest is not release-signed");
  {
    // The set is guarded by mu, and the inner block lets go of it before the next refresh has to
    // write the cache.
    MutexLock lock(ai->mu);
    EXPECT_FALSE(ai->set) << "a failed refresh empties the cache";
  }

  role = ReleaseKeyRole::kRelease;
  fetch_err = "http 404";
  st = RefreshAgentInstall(core, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "install lines: agent 3.1.1's manifest: http 404");

  // The same release now builds, so earlier failures leave nothing behind that blocks a later
  // refresh.
  fetch_err.clear();
  ASSERT_TRUE(RefreshAgentInstall(core, ctx));
  EXPECT_EQ(AgentInstallLines(core, ctx)->version, "3.1.1");
  // A store other than the download base builds nothing.
  ai->Store = "https://mirror.example";
  // The ladder's URLs match the changed store, so the pick finds 3.1.2 and the refusal comes from
  // the builder's check of the store.
  SeedLadder({{"3.1.2", 30}}, "https://mirror.example");
  st = RefreshAgentInstall(core, ctx);
  ASSERT_FALSE(st);
  EXPECT_FALSE(AgentInstallLines(core, ctx));
}

TEST_F(AgentInstallTest, WithoutAStoreARefreshLeavesTheCache) {
  SeedLadder({{"3.3.0", 30}});
  ASSERT_TRUE(RefreshAgentInstall(core, ctx));
  ai->Source = std::make_shared<NoInstallSource>();
  fetch_err = "http 404";  // a rebuild would empty the cache now
  // Cleared so that an empty list afterwards proves the second refresh fetched nothing.
  fetched.clear();
  Status st = RefreshAgentInstall(core, ctx);
  ASSERT_TRUE(st) << Err(st);
  EXPECT_TRUE(fetched.empty());
  EXPECT_EQ(AgentInstallLines(core, ctx)->version, "3.3.0") << "the set built before stays";
}

TEST_F(AgentInstallTest, MintsReadTheCacheWhileItIsSwapped) {
  SeedLadder({{"3.2.0", 30}});
  ASSERT_TRUE(RefreshAgentInstall(core, ctx));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      // The set is built outside the lock and only assigned under it. The fetched manifest is a
      // temporary that lives until the end of this statement, long enough for the raw pointer
      // passed here. Fetch appends to fetched, so the reading loop must leave that list alone
      // while the writer runs.
      auto set = BuildInstallLines(ai->Store, "3.2.0", Fetch("3.2.0")->get());
      MutexLock lock(ai->mu);
      ai->set = *set;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto got = current(*ai, "3.2.0");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->version, "3.2.0");
  }
  // Must come before the join, since the writer loops until it sees the flag.
  stop = true;
  writer.join();
}

TEST_F(AgentInstallTest, TheRefreshLoopBuildsAtOnceAndEndsWithItsContext) {
  SeedLadder({{"3.4.0", 30}});
  auto [loop_ctx, cancel] = ctx.WithCancel();
  std::atomic<bool> done{false};
  std::thread loop([&, lc = loop_ctx] {
    RunAgentInstall(core, lc);
    done = true;
  });
  bool built = false;
  // Waits at most 500 times 10 ms, about 5 s. That is far below the 600 s between refreshes, so
  // success shows the first one did not wait for the interval.
  for (int i = 0; i < 500 && !built; ++i) {
    built = current(*ai, "3.4.0").has_value();
    if (!built) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(built) << "the first refresh runs at once";
  cancel();
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the loop outlived its context";
  // A std::thread that is still joinable when destroyed ends the process, and joining a loop that
  // ignored its cancel would hang the suite.
  if (!done)
    loop.detach();
  else
    loop.join();
}

// Runs the filled Linux line under sh against an in-test HTTPS server that
// stands in for the download base, with a sudo shim first on PATH.
class LinuxLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = std::filesystem::temp_directory_path() / ("korvel-lines-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "tmp");
    net::testing::Issue(ca, "lines ca", nullptr, true);
    // The leaf is signed by the CA made just before and must name localhost, because the origin
    // does and curl checks the name.
    net::testing::Issue(leaf, "localhost", &ca, false, "DNS:localhost,IP:127.0.0.1");
    write(dir / "ca.pem", ca.cert_pem);
    // The shim keeps only the variables --preserve-env names, as sudo's
    // environment reset does, and records its arguments.
    write(dir / "bin" / "sudo",
          "#!/bin/sh\n"
          "echo \"$@\" > \"$SHIM_LOG\"\n"
          "keep=''\n"
          "case \"$1\" in --preserve-env=*) keep=${1#--preserve-env=}; shift;; esac\n"
          "set -- env -i PATH=\"$PATH\" $(for v in $(echo \"$keep\" | tr , ' '); do "
          "eval \"printf '%s=%s ' $v \\\"\\$$v\\\"\"; done) \"$@\"\n"
          "exec \"$@\"\n");
    // Without the execute bit the shell could not run the shim.
    std::filesystem::permissions(dir / "bin" / "sudo", std::filesystem::perms::owner_all);
    // Only the get.sh path of 3.3.0 is answered with the script, so a line with a wrong folder or
    // version gets a 404.
    server = std::make_unique<net::HttpServer>(net::ServerOptions{}, [this](const net::Request& r) {
      if (r.path == "/releases/agent/3.3.0/get.sh")
        return net::MakeResponse(200, "text/x-sh", script);
      return net::MakeResponse(404, "text/plain", "no");
    });
    // Port 0 lets the system choose a free port; the result carries the real one for the origin.
    auto port =
        server->ListenTls("127.0.0.1:0", {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
    ASSERT_TRUE(port) << port.error().text();
    origin = fmt::format("https://localhost:{}", *port);
  }
  void TearDown() override {
    if (server) server->Close();
    std::filesystem::remove_all(dir);
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p) << text;
  }
  // A missing file reads as empty text, so the failure messages can use it freely.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The exit status of the line built for the given get.sh hash.
  int run(std::string_view sh_hash) {
    ReleaseManifest m = goodManifest("3.3.0");
    m.files["get-ps1"].text = entry("get.ps1", kPs1);
    m.files["get-sh"].text = entry("get.sh", sh_hash);
    auto set = BuildInstallLines("https://get.korvel.dev", "3.3.0", &m);
    EXPECT_TRUE(set) << Err(set);
    if (!set) return -1;
    std::string line = set->linux_;
    // The builder refuses a store other than the download base, so the line is built for the real
    // origin and pointed at the local server afterwards.
    size_t at = line.find(kAgentDownloadBase);
    EXPECT_NE(at, std::string::npos);
    line.replace(at, kAgentDownloadBase.size(), origin);
    write(dir / "line.sh", line + "\n");
    // env -i gives the line only the variables listed. The bin folder comes first so that the shim
    // is found as sudo, and the cd puts the script's "ran" file into dir. DROPPED is a probe that
    // must not get through sudo.
    std::string cmd = fmt::format(
        "cd '{0}' && env -i PATH='{0}/bin':/usr/bin:/bin TMPDIR='{0}/tmp' "
        "CURL_CA_BUNDLE='{0}/ca.pem' "
        "SHIM_LOG='{0}/sudo.log' KORVEL_JOIN=ABCD-EFGH-JKMN KORVEL_ORG=acme "
        "DROPPED=yes sh line.sh > '{0}/out.txt' 2>&1",
        dir.string());
    int rc = std::system(cmd.c_str());
    // system returns a wait status, not an exit code; a shell killed by a signal gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::filesystem::path dir;
  net::testing::Issued ca, leaf;
  std::unique_ptr<net::HttpServer> server;
  std::string origin;
  // Run as root by the line: records the variables it was given.
  std::string script =
      "echo \"join=$KORVEL_JOIN org=$KORVEL_ORG dropped=$DROPPED\" > ran\nexit 7\n";
};

TEST_F(LinuxLineTest, RunsGetShOnlyWithTheRightHash) {
  // A wrong hash must stop the line before sudo; the missing sudo.log below proves that it did.
  EXPECT_NE(run(std::string(64, '0')), 0) << read(dir / "out.txt");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "get.sh ran despite a wrong hash";
  EXPECT_FALSE(std::filesystem::exists(dir / "sudo.log"));

  // 7 is the script's own exit status, so the line has to pass it on even though it also removes
  // its temporary file.
  EXPECT_EQ(run(Sha256Hex(script)), 7) << read(dir / "out.txt");
  EXPECT_EQ(read(dir / "ran"), "join=ABCD-EFGH-JKMN org=acme dropped=\n");
  // The 40 characters end after "sh"; what follows can differ from run to run and is left out.
  EXPECT_EQ(read(dir / "sudo.log").substr(0, 40), "--preserve-env=KORVEL_JOIN,KORVEL_ORG sh");
  // Checked after both runs, so it covers the refused download as well.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "the downloaded file is removed";
}

}  // namespace installlines_test
}  // namespace korvel::core
