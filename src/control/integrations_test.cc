// The integration constructors over the configuration record, with key
// and store files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/file.h"
#include "control/agentinstall.h"
#include "control/buggithub.h"
#include "control/bugwatch.h"
#include "control/dropsink.h"
#include "control/edgegate.h"
#include "control/escrowlister.h"
#include "control/mirror.h"
#include "control/modelkey.h"
#include "control/releaseroot.h"
#include "control/rings.h"
#include "control/sitenode.h"
#include "control/vaultcopy.h"
#include "core/config/registry_config.h"
#include "protocol/rollover.h"
#include "protocol/testing/signers.h"
#include "signer/escrow/file_escrow.h"

namespace korvel::control {
namespace integrations_test {

// The error text of a result, or "" when it succeeded.
template <class R>
std::string ErrOf(const R& r) {
  // A table row with an empty err therefore expects success, and one EXPECT_EQ covers both
  // outcomes.
  return r ? "" : r.error().text();
}

// Keeps the rollovers in the order given, which lets a test hand them over out of sequence.
std::shared_ptr<core::RegistryConfig> Registry(const protocol::PublicKey& root,
                                               const std::vector<std::string>& rollovers = {}) {
  auto reg = std::make_shared<core::RegistryConfig>();
  reg->URL = "http://reg.example";
  reg->Root = root;
  for (const std::string& r : rollovers) reg->Rollovers.push_back(ToBytes(r));
  return reg;
}

// Gives each test its own folder for key and store files and deletes it with its contents
// afterwards.
class ControlIntegrations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvel-integrations-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes a file into the test's folder and returns its full path. The chmod after the write sets
  // the exact mode whatever the umask: under umask 077 a file created with 0644 would end up 0600,
  // and the tests on open key files would then see a private one.
  std::string File(const std::string& name, const std::string& text, unsigned mode) {
    std::string p = (dir_ / name).string();
    EXPECT_TRUE(WriteFileDurable(p, text, mode));
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path dir_;
};

constexpr std::string_view kContainer = "https://acct.blob.core.windows.net/escrow";

// Runs escrow_check, registry_mirror and vault_copy through the rule they share: exactly one of a
// directory or a cloud address, with client_id going only with the cloud address.
TEST_F(ControlIntegrations, DirectoryOrCloudSections) {
  std::string dir = dir_.string();
  struct Case {
    std::string name;
    // The rows fill this by position: dir, container_url, client_id.
    StoreSection s;
    std::string err;
  } escrow[] = {
      {"both, with client_id",
       {dir, std::string(kContainer), "id"},
       "escrow_check: name one of dir or container_url"},
      {"neither", {"", "", ""}, "escrow_check: name one of dir or container_url"},
      {"dir with client_id", {dir, "", "id"}, "escrow_check: client_id is for container_url"},
      {"container without client_id",
       {"", std::string(kContainer), ""},
       "escrow_check: escrow: the container URL needs the managed identity's client_id"},
      {"dir", {dir, "", ""}, ""},
      {"container", {"", std::string(kContainer), "id"}, ""},
  };
  // The first row breaks two rules at once, naming both places and giving a client_id beside a
  // dir. Its expected text fixes the order: the one-of check comes before the client_id check.
  for (const Case& c : escrow) {
    Config cfg;
    cfg.escrow_check = c.s;
    auto r = escrowLister(cfg);
    EXPECT_EQ(ErrOf(r), c.err) << c.name;
    // Success alone isn't enough here, because an absent section also succeeds, with an empty
    // lister. A configured one must yield a real lister.
    if (r) {
      EXPECT_TRUE(*r) << c.name;
    }
  }
  {
    // The file store lists what was escrowed in the directory.
    Config cfg;
    cfg.escrow_check = StoreSection{.dir = dir};
    auto lister = escrowLister(cfg);
    ASSERT_TRUE(lister && *lister);
    auto names = (*lister)->List(Context::Background());
    ASSERT_TRUE(names) << names.error().text();
    // Nothing has been written to the folder yet, so an existing but empty directory must list as
    // no names and not as an error.
    EXPECT_TRUE(names->empty());
    Config none;
    auto absent = escrowLister(none);
    ASSERT_TRUE(absent);
    // With no escrow_check section the call succeeds and the lister is empty: leaving it out is a
    // valid setup.
    EXPECT_FALSE(*absent);
  }

  // The mirror needs a registry before its keys are looked at.
  core::Core bare;
  Config mirror;
  // Names both a dir and a container_url on purpose. The error expected from the bare core is
  // still the one about the registry, which shows that check comes first; the same section against
  // a core with a registry then gets the one-of error.
  mirror.registry_mirror = StoreSection{.dir = dir, .container_url = "x", .client_id = "id"};
  EXPECT_EQ(ErrOf(registryMirror(mirror, bare)),
            "registry_mirror: this instance has no registry (registry or registry_url)");
  core::Core reg;
  reg.Registry = Registry(protocol::testing::SeededEd25519(1)->Public());
  EXPECT_EQ(ErrOf(registryMirror(mirror, reg)),
            "registry_mirror: name one of dir or container_url");
  mirror.registry_mirror = StoreSection{.dir = dir, .client_id = "id"};
  EXPECT_EQ(ErrOf(registryMirror(mirror, reg)), "registry_mirror: client_id is for container_url");
  mirror.registry_mirror =
      StoreSection{.container_url = "https://a.blob.core.windows.net/m", .client_id = "id"};
  auto m = registryMirror(mirror, reg);
  ASSERT_TRUE(m && *m) << ErrOf(m);
  // The identity has to reach the sink that does the uploads, not just pass validation.
  EXPECT_EQ((*m)->sink.client_id, "id");

  struct VCase {
    // Filled by position as well: dir, blob_endpoint, client_id.
    VaultCopySection s;
    std::string err;
  } vault[] = {
      {{dir, "https://acct.blob.core.windows.net", ""},
       "vault_copy: name one of dir or blob_endpoint"},
      {{"", "", ""}, "vault_copy: name one of dir or blob_endpoint"},
      {{dir, "", "id"}, "vault_copy: client_id is for blob_endpoint"},
      {{"", "https://acct.blob.core.windows.net", ""},
       "vault_copy: escrow: the container URL needs the managed identity's client_id"},
  };
  for (const VCase& c : vault) {
    Config cfg;
    cfg.vault_copy = c.s;
    // No row has an expected success, so each one must give its exact text. The successful
    // directory case follows separately, where the stores built can be inspected.
    EXPECT_EQ(ErrOf(vaultCopy(cfg)), c.err) << c.s.dir << " " << c.s.blob_endpoint;
  }
  Config vc;
  vc.vault_copy = VaultCopySection{.dir = dir};
  auto copy = vaultCopy(vc);
  ASSERT_TRUE(copy && *copy) << ErrOf(copy);
  // The cast to a reference throws std::bad_cast if the store is of another type, so it checks the
  // type as well as reaching Dir. One configured dir is split in two: for /tmp/x the audit copy
  // goes to /tmp/x/audit and the registry copy to /tmp/x/registry.
  EXPECT_EQ(dynamic_cast<signer::FileEscrow&>(*(*copy)->Audit).Dir, dir + "/audit");
  EXPECT_EQ(dynamic_cast<signer::FileEscrow&>(*(*copy)->Registry).Dir, dir + "/registry");
}

TEST_F(ControlIntegrations, IssueTrackerSection) {
  // The content is just "k", which is no PEM key, yet the valid key_file row below succeeds.
  // Building the settings therefore doesn't parse the key.
  std::string key = File("app.pem", "k", 0600);
  struct Case {
    BugGitHubSection s;
    std::string err;
  } cases[] = {
      {{.app_id = 1, .installation_id = 2}, "bug_github: name one of key_file or key_vault_url"},
      {{.app_id = 1,
        .installation_id = 2,
        .key_file = key,
        .key_vault_url = "https://v.vault.azure.net"},
       "bug_github: name one of key_file or key_vault_url"},
      {{.app_id = 1, .installation_id = 2, .key_file = key, .client_id = "id"},
       "bug_github: key_secret and client_id are for key_vault_url"},
      {{.app_id = 1,
        .installation_id = 2,
        .key_vault_url = "http://v.vault.azure.net",
        .key_secret = "s",
        .client_id = "id"},
       "bug_github: bugintake: vault_url \"http://v.vault.azure.net\" isn't "
       "https://<name>.vault.azure.net"},
      {{.app_id = 1,
        .installation_id = 2,
        .key_vault_url = "https://v.vault.azure.net",
        .key_secret = "bad name",
        .client_id = "id"},
       "bug_github: bugintake: \"bad name\" isn't a Key Vault secret name"},
      {{.app_id = 1,
        .installation_id = 2,
        .key_vault_url = "https://v.vault.azure.net",
        .key_secret = "s"},
       "bug_github: bugintake: the Key Vault key needs the managed identity's client_id"},
      {{.app_id = 0, .installation_id = 2, .key_file = key},
       "bug_github: bugintake: the App id and installation id must be set"},
      {{.app_id = 1, .installation_id = -1, .key_file = key},
       "bug_github: bugintake: the App id and installation id must be set"},
      {{.app_id = 1, .installation_id = 2, .key_file = key}, ""},
      {{.app_id = 1,
        .installation_id = 2,
        .key_vault_url = "https://v.vault.azure.net/",
        .key_secret = "app-key",
        .client_id = "id"},
       ""},
  };
  // The rows go from the choice of key source, through the Key Vault address, secret name and
  // identity, to the ids, where 0 and -1 both count as unset. The last row also shows that a
  // trailing slash on the vault URL is accepted.
  for (const Case& c : cases) {
    Config cfg;
    cfg.bug_github = c.s;
    auto r = bugGitHub(cfg);
    EXPECT_EQ(ErrOf(r), c.err) << c.s.key_file << c.s.key_vault_url;
    if (r) {
      // ASSERT leaves the whole test on an empty result, which keeps the dereferences below from
      // running on it. Both passing rows use app_id 1, so a fixed number can be compared.
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->app_id, 1);
      EXPECT_TRUE((*r)->key);
    }
  }
}

TEST_F(ControlIntegrations, BugWatchSection) {
  std::string key = File("model.key", "k", 0600);
  IssueTrackerSettings issues{.app_id = 1, .installation_id = 2};
  // Returns a fresh valid section with a key file and a drop directory, so a case that changes one
  // thing gets the error for that thing alone.
  auto base = [&] {
    BugWatchSection s;
    s.key_file = key;
    s.drop_dir = dir_.string();
    return s;
  };
  // A null tracker here means "use the default issues", so this helper can't test a missing
  // bug_github block. The cases that need a real null call bugWatch directly.
  auto run = [&](std::optional<BugWatchSection> s, bool enabled = true,
                 const IssueTrackerSettings* is = nullptr) {
    Config cfg;
    cfg.bugs = BugsSection{.watch_enabled = enabled};
    cfg.bug_watch = std::move(s);
    return bugWatch(cfg, is ? is : &issues);
  };

  // Off: the sections are not read at all.
  BugWatchSection junk;
  // Hour 99 would be refused if the section were read, so success with an empty result shows that
  // the switch is looked at first.
  junk.hour = 99;
  auto off = run(junk, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  Config none;
  // With no bugs section at all, the job counts as off, and the null tracker is no error.
  ASSERT_TRUE(bugWatch(none, nullptr));

  EXPECT_EQ(ErrOf(run(std::nullopt)), "bugs.watch_enabled is on with no bug_watch block");
  {
    Config cfg;
    cfg.bugs = BugsSection{.watch_enabled = true};
    cfg.bug_watch = base();
    // Called directly to pass a real null tracker. The bug_watch section is valid, so the missing
    // tracker is the only thing left to refuse.
    EXPECT_EQ(
        ErrOf(bugWatch(cfg, nullptr)),
        "bugs.watch_enabled is on with no bug_github block (the job reads and labels issues)");
  }

  struct Case {
    std::string name;
    std::function<void(BugWatchSection&)> edit;
    std::string err;
  } cases[] = {
      {"no key", [](BugWatchSection& s) { s.key_file.clear(); },
       "bug_watch: name one of key_file or key_vault_url"},
      {"file key with client_id", [](BugWatchSection& s) { s.client_id = "id"; },
       "bug_watch: key_secret and client_id are for key_vault_url"},
      {"vault without client_id",
       [](BugWatchSection& s) {
         // The key file from base() has to go first; with both sources set, the one-of error would
         // hide the missing client_id.
         s.key_file.clear();
         s.key_vault_url = "https://v.vault.azure.net";
         s.key_secret = "model";
       },
       "bug_watch: bugintake: the Key Vault key needs the managed identity's client_id"},
      {"two drops", [](BugWatchSection& s) { s.drop_container_url = std::string(kContainer); },
       "bug_watch: name one of drop_dir or drop_container_url"},
      {"no drop", [](BugWatchSection& s) { s.drop_dir.clear(); },
       "bug_watch: name one of drop_dir or drop_container_url"},
      {"hour 24", [](BugWatchSection& s) { s.hour = 24; }, "bug_watch: hour 24 isn't 0-23"},
      {"hour -1", [](BugWatchSection& s) { s.hour = -1; }, "bug_watch: hour -1 isn't 0-23"},
      {"zone", [](BugWatchSection& s) { s.time_zone = "Mars/Base"; },
       "bug_watch: time_zone: unknown time zone Mars/Base"},
      {"zone path", [](BugWatchSection& s) { s.time_zone = "../etc/passwd"; },
       "bug_watch: time_zone: time: invalid location name"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new valid section, so edits don't add up. That is why "two drops"
    // only adds a container URL: base() has already set drop_dir. The two time zone rows differ in
    // kind: Mars/Base is an acceptable name that isn't known, while ../etc/passwd is refused as a
    // name.
    BugWatchSection s = base();
    c.edit(s);
    EXPECT_EQ(ErrOf(run(s)), c.err) << c.name;
  }

  // base() sets only the key file and the drop directory, so the values checked here are the ones
  // filled in for fields left out.
  auto defaults = run(base());
  ASSERT_TRUE(defaults && *defaults) << ErrOf(defaults);
  EXPECT_EQ((*defaults)->hour, 6);
  EXPECT_EQ((*defaults)->zone, "America/New_York");
  EXPECT_EQ((*defaults)->daily_cap, 50);
  EXPECT_EQ((*defaults)->timeout_seconds, 0);
  EXPECT_EQ((*defaults)->max_tokens, 0);
  EXPECT_EQ((*defaults)->drop.dir, dir_.string());

  BugWatchSection given = base();
  // Midnight is a real choice and must not be mistaken for an hour left out: 0 has to stay 0 and
  // not turn into the default 6.
  given.hour = 0;
  given.daily_cap = 7;
  given.time_zone = "Europe/Berlin";
  // Cleared because base() sets it, and a drop directory beside a container URL is refused.
  given.drop_dir.clear();
  given.drop_container_url = std::string(kContainer);
  given.drop_client_id = "drop-id";
  auto set = run(given);
  ASSERT_TRUE(set && *set) << ErrOf(set);
  EXPECT_EQ((*set)->hour, 0);
  EXPECT_EQ((*set)->daily_cap, 7);
  EXPECT_EQ((*set)->zone, "Europe/Berlin");
  EXPECT_EQ((*set)->drop.container_url, kContainer);
  EXPECT_EQ((*set)->drop.client_id, "drop-id");
}

TEST_F(ControlIntegrations, ModelKeyTrimsAndRefusesOpenFiles) {
  // Blanks and tabs in front and a mix of CR and LF behind must all go, leaving exactly
  // sk-live-123. Key files often end in a newline, which would otherwise become part of the key.
  std::string good = File("good.key", " \t sk-live-123\r\n\n", 0600);
  Result<std::string> k = ModelKey(FileKey(good)).APIKey(Context::Background());
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(*k, "sk-live-123");

  std::string open = File("open.key", "sk", 0644);
  k = ModelKey(FileKey(open)).APIKey(Context::Background());
  ASSERT_FALSE(k);
  // The mode is shown the way ls prints it: 0644 becomes -rw-r--r--.
  EXPECT_EQ(k.error().text(),
            "the key file " + open + " is readable by group or others (mode -rw-r--r--)");

  // Group read alone, with nothing for others, is already enough for a refusal.
  std::string group = File("group.key", "sk", 0640);
  k = ModelKey(FileKey(group)).APIKey(Context::Background());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(),
            "the key file " + group + " is readable by group or others (mode -rw-r-----)");

  k = ModelKey(FileKey((dir_ / "absent").string())).APIKey(Context::Background());
  // Only the failure is checked for a missing file, not its wording.
  EXPECT_FALSE(k);
}

// A sink that records what it was asked.
struct RecordingSink : ObjectSink {
  // Mutable because Get and Put are const in the ObjectSink interface, while this fake has to
  // record calls and store objects.
  mutable std::vector<std::pair<std::string, bool>> puts;
  mutable std::map<std::string, Bytes> objects;
  Result<std::optional<Bytes>> Get(const Context&, std::string_view name) const override {
    auto it = objects.find(std::string(name));
    // A missing object is a success holding an empty optional; an error is left for a failed read.
    // DropSink's absent case below depends on the difference.
    if (it == objects.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  Status Put(const Context&, std::string_view name, std::span<const uint8_t> data,
             bool create_only) const override {
    // The flag is recorded but not enforced: a second Put of the same name replaces the object
    // here even with create_only set. Tests look at puts to learn what was asked for.
    puts.emplace_back(std::string(name), create_only);
    objects[std::string(name)] = Bytes(data.begin(), data.end());
    return Ok();
  }
};

TEST(ControlDropSink, PutIsCreateOnly) {
  // The test keeps its own pointer to the sink so that it can read the recorded calls after
  // DropSink has used it.
  auto sink = std::make_shared<RecordingSink>();
  DropSink drop(sink);
  auto absent = drop.Get(Context::Background(), "case-1.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(drop.Put(Context::Background(), "case-1.json", ToBytes("{}")));
  // DropSink's Put takes no flag, so the true seen here was added by DropSink itself. Comparing
  // the whole vector also proves there was exactly one write.
  EXPECT_EQ(sink->puts, (std::vector<std::pair<std::string, bool>>{{"case-1.json", true}}));
  auto got = drop.Get(Context::Background(), "case-1.json");
  // Two layers are checked before the bytes are read: the Result succeeded, and the optional
  // inside it holds an object.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ToBytes("{}"));
}

TEST(ControlReleaseRoot, KeyStoreAndChain) {
  // The byte 0xfb is chosen for its encoding: three of them give "-_v7" in base64url but "+/v7" in
  // standard base64. The StdB64RawEncode row therefore really differs from the good one and must
  // be refused, which an all-zero key, "AAAA" in both alphabets, couldn't show.
  Bytes k(32, 0xfb);
  std::string good = B64UrlEncode(k);
  auto root = [](std::string store, std::string pub) {
    Config cfg;
    cfg.edge = EdgeSection{.release = EdgeReleaseSection{.store_url = store, .root_pub = pub}};
    return cfg;
  };
  core::Core bare;
  struct Case {
    std::string store, pub, err;
  } cases[] = {
      {"", good, ""},
      {"https://releases.example", good, ""},
      {"https://releases.example:8443/", good, ""},
      {"file:///srv/releases", good, ""},
      {"http://releases.example", good,
       "release store \"http://releases.example\": want https://<host> (or file:///<dir> for a "
       "standup)"},
      {"https://releases.example/sub", good,
       "release store \"https://releases.example/sub\": want https://<host> (or file:///<dir> for "
       "a standup)"},
      {"https://u@releases.example", good,
       "release store \"https://u@releases.example\": want https://<host> (or file:///<dir> for a "
       "standup)"},
      {"", good + "=", "edge.release.root_pub must be a base64url Ed25519 public key"},
      {"", StdB64RawEncode(k), "edge.release.root_pub must be a base64url Ed25519 public key"},
      {"", B64UrlEncode(Bytes(31, 1)),
       "edge.release.root_pub must be a base64url Ed25519 public key"},
  };
  // Store URLs pass with a port, a trailing slash or the file scheme, but not with http, a path or
  // a user name. Keys must be unpadded base64url of exactly 32 bytes, so an added "=" and a
  // 31-byte key both fail.
  for (const Case& c : cases) {
    auto r = releaseStoreRoot(root(c.store, c.pub), bare);
    EXPECT_EQ(ErrOf(r), c.err) << c.store << " " << c.pub;
    if (r) {
      EXPECT_EQ(r->key, k);
      // An empty store_url falls back to the default; any other comes back as written, including
      // the trailing slash of the 8443 row.
      EXPECT_EQ(r->store, c.store.empty() ? std::string(kDefaultReleaseStore) : c.store);
    }
  }

  // Neither a key nor a registry: no root and no error.
  Config plain;
  auto none = releaseStoreRoot(plain, bare);
  ASSERT_TRUE(none) << ErrOf(none);
  EXPECT_FALSE(none->key);

  // A registry with rollovers: the newest root, whatever the order given.
  auto a = protocol::testing::SeededEd25519(41), b = protocol::testing::SeededEd25519(42),
       c = protocol::testing::SeededEd25519(43);
  auto roll = [](const protocol::Signer& from, const protocol::Signer& to, int64_t seq) {
    protocol::RootRollover r;
    r.seq = seq;
    r.from_delegation_seq = seq;
    r.issued_at = "2026-12-15T00:00:00Z";
    Result<std::string> env = protocol::SealRootRollover(from, to, r);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and can't be used in a
    // lambda that returns a string. After a failure the empty string is passed on, and the test is
    // already marked as failed.
    EXPECT_TRUE(env) << env.error().text();
    return env.value_or("");
  };
  core::Core reg;
  // Given backwards on purpose. Starting from root a, sequence 1 leads to b and sequence 2 from b
  // to c, so the expected key is c's; taking the last one listed would give b.
  reg.Registry = Registry(a->Public(), {roll(*b, *c, 2), roll(*a, *b, 1)});
  auto chained = releaseStoreRoot(plain, reg);
  ASSERT_TRUE(chained) << ErrOf(chained);
  EXPECT_EQ(chained->key, c->Public().Raw);
  reg.Registry = Registry(a->Public());
  auto unrolled = releaseStoreRoot(plain, reg);
  ASSERT_TRUE(unrolled);
  // With no rollovers, the registry's own root is the answer.
  EXPECT_EQ(unrolled->key, a->Public().Raw);
  reg.Registry = Registry(a->Public(), {"{not a rollover"});
  // Only the prefix is compared, as the rest of the text comes from whatever rejected the broken
  // rollover.
  EXPECT_TRUE(ErrOf(releaseStoreRoot(plain, reg)).starts_with("edge release root: "))
      << ErrOf(releaseStoreRoot(plain, reg));
}

// Checks how the edge release settings are validated, then what each release constructor returns
// with no root key and with one.
TEST(ControlReleaseConstructors, EdgeGateAndTheRootlessCase) {
  core::Core bare;
  struct Case {
    std::string name;
    EdgeSection e;
    bool serving;
    std::string err;
  } cases[] = {
      {"canary on a serving instance",
       {.operator_org = "ops", .release = EdgeReleaseSection{.accept_canary = true}},
       true,
       "edge.release.accept_canary is refused on a serving instance (operator_org with self_serve "
       "or a registry): hosted edge rollouts are release-signed only"},
      {"canary, not serving",
       {.operator_org = "ops", .release = EdgeReleaseSection{.accept_canary = true}},
       false,
       ""},
      {"canary without operator_org",
       {.release = EdgeReleaseSection{.accept_canary = true}},
       true,
       ""},
      {"min_counter", {.min_counter = -1}, false, "edge.min_counter must be >= 0"},
      {"version", {.version = "1.2"}, false, "edge.version \"1.2\" is not a release version"},
      {"pre-release", {.version = "1.2.3-rc.1"}, false, ""},
      {"bad root",
       {.release = EdgeReleaseSection{.root_pub = "x"}},
       false,
       "edge.release.root_pub must be a base64url Ed25519 public key"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.edge = c.e;
    // The presence of self_serve, even with default values, makes the instance a serving one. The
    // three canary rows show that the refusal needs both this and operator_org: dropping either
    // one lets accept_canary through.
    if (c.serving) cfg.self_serve = core::SelfServe{};
    auto g = edgeReleaseGate(cfg, bare);
    EXPECT_EQ(ErrOf(g), c.err) << c.name;
  }

  // Without edge no gate; without a root every fetch says why.
  Config none;
  ASSERT_TRUE(edgeReleaseGate(none, bare));
  EXPECT_FALSE(*edgeReleaseGate(none, bare));
  Config edge;
  edge.edge = EdgeSection{.image = "sha256:x", .version = "1.4.0", .min_counter = 3};
  // A missing root doesn't stop the gate from being built. It still carries the pinned version,
  // counter and image, and the error only appears when something is fetched.
  auto gate = edgeReleaseGate(edge, bare);
  ASSERT_TRUE(gate && *gate) << ErrOf(gate);
  EXPECT_EQ((*gate)->Pin.Version, "1.4.0");
  EXPECT_EQ((*gate)->Pin.MinCounter, 3);
  EXPECT_EQ((*gate)->Pin.Image, "sha256:x");
  auto fetched = (*gate)->Fetch(Context::Background(), "1.4.0");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), "no release root (no registry and no edge.release.root_pub)");

  // The same rootless configuration: rings, site-node gate and install lines absent.
  auto rings = ringsFetch(edge, bare);
  // Unlike the gate, these three report a missing root as success with nothing built, so a caller
  // has to test the inner value before using it.
  ASSERT_TRUE(rings);
  EXPECT_FALSE(*rings);
  auto site = siteNodeGate(edge, bare);
  ASSERT_TRUE(site);
  EXPECT_FALSE(*site);
  auto agent = agentInstall(edge, bare);
  ASSERT_TRUE(agent);
  EXPECT_FALSE(*agent);

  // With a key each is built.
  Config keyed;
  keyed.edge = EdgeSection{.release = EdgeReleaseSection{.store_url = "https://r.example",
                                                         .root_pub = B64UrlEncode(Bytes(32, 7))}};
  auto r2 = ringsFetch(keyed, bare);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(*r2);
  auto s2 = siteNodeGate(keyed, bare);
  ASSERT_TRUE(s2 && *s2);
  // No version is configured here, so the gate must get one from elsewhere and not be left with an
  // empty string.
  EXPECT_FALSE((*s2)->Version.empty());
  auto a2 = agentInstall(keyed, bare);
  ASSERT_TRUE(a2 && *a2);
  EXPECT_EQ((*a2)->Store, "https://r.example");
  // A pointer dynamic_cast gives null for a different type, so null is the wanted outcome: the
  // source is not a NoInstallSource.
  EXPECT_EQ(dynamic_cast<const core::NoInstallSource*>((*a2)->Source.get()), nullptr)
      << "refreshed from the store";
}

// SiteNodeRequired has to follow whether the instance is serving, whatever happens to the release
// key: absent, valid or malformed.
TEST(ControlReleaseConstructors, SiteNodeRequiredIsSetInEveryCase) {
  struct Case {
    bool serving;
    std::string root_pub;
    bool wired;
    bool fails;
  } cases[] = {
      {false, "", false, false},
      {true, "", false, false},
      {true, B64UrlEncode(Bytes(32, 9)), true, false},
      {true, "bad", false, true},
      {false, "bad", false, true},
  };
  for (const Case& c : cases) {
    Config cfg;
    // Serving is set through registry_url here, while core.Registry stays empty, so a release root
    // can only come from root_pub.
    if (c.serving) cfg.registry_url = "http://reg.example";
    if (!c.root_pub.empty())
      cfg.edge = EdgeSection{.release = EdgeReleaseSection{.root_pub = c.root_pub}};
    core::Core core;
    // Starts at the opposite of the expected value, so wireSiteNode has to write the flag in both
    // directions; a run that leaves it alone fails the check.
    core.SiteNodeRequired = !c.serving;
    int alerts = 0;
    auto w = wireSiteNode(
        cfg, core,
        [&](const Context&, std::string_view, std::string_view, std::string_view) { ++alerts; },
        {});
    // Checked before looking at w, because the flag must be right even when wiring fails. In the
    // row with serving and "bad", the call returns an error and the flag must still be true.
    EXPECT_EQ(core.SiteNodeRequired, c.serving) << c.root_pub;
    EXPECT_EQ(!w, c.fails) << c.root_pub;
    if (!w) continue;
    // A serving instance without a key succeeds with no gate, yet the flag above is true: being
    // required and being wired are separate facts.
    EXPECT_EQ(w->has_value(), c.wired);
    if (*w) {
      (*w)->Alert(Context::Background(), "", "release", "x");
      // The alert must go through the callback given to wireSiteNode exactly once. The counter is
      // declared inside the loop, so each row starts from 0, and ahead of w, so it outlives the
      // callback that refers to it.
      EXPECT_EQ(alerts, 1);
    }
  }
}

}  // namespace integrations_test
}  // namespace korvel::control
