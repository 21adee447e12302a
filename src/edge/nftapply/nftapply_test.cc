/*
 * Runs the applier first against a scripted nft and then, in the last test, against the real
 * program in a private network namespace. The fake records every load before answering it, so a
 * test can compare three things: the returned outcome, the documents loaded and their order, and
 * the last good copy left on disk. Each test sets the fake's answer before the first call and
 * mostly works in a temporary folder of its own. The forwarding switch is tested on a plain file.
 */
#include "edge/nftapply/nftapply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/encoding.h"
#include "base/file.h"
#include "base/gcc_warnings.h"
#include "base/sha256.h"
#include "base/testing/netns.h"
#include "render/nft/testing/nft_ns.h"

namespace korvel::edge::nftapply {
namespace {

namespace fs = std::filesystem;

// A scripted nft: each command's answer by its first argument ("-c", "-f",
// "-s", "-j"); the loads it saw.
struct FakeNft final : Runner {
  // Must be set before the first Run, since calling an empty std::function throws.
  std::function<Result<std::string>(std::string_view input, const std::vector<std::string>&)>
      answer;
  // Mutable because Run is const in the interface, yet the fake has to record what it was given.
  mutable std::vector<std::string> loads;
  Result<std::string> Run(const Context&, std::string_view input,
                          const std::vector<std::string>& args) const override {
    // A check passes "-c" first and so isn't counted as a load. Recording comes before the answer,
    // so a refused load is listed too.
    if (args.size() == 2 && args[0] == "-f") loads.emplace_back(input);
    return answer(input, args);
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/korvel-nftapply-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code, a failed removal isn't thrown; an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The two documents must differ in their bytes: the fake tells the new one from the old by
// comparing text.
const std::string kDoc = "table inet dadaze_nat {\n  counter c1 {\n  }\n}\n";
const std::string kOld = "table inet dadaze_nat {\n}\n";

// Each row is one path through Apply. Fields a row leaves out keep their defaults: no last good
// copy, no failures, the "korvel" profile and no loads expected.
TEST(Apply, OutcomesTable) {
  struct Case {
    std::string name;
    std::string last;  // the last good copy; empty: none
    std::string doc, fp, applied;
    bool check_fails = false, load_new_fails = false, load_old_fails = false;
    bool lastgood_is_dir = false;  // the copy can't be written
    std::string profile = "korvel";
    Outcome want;
    // The loads expected, in order. Empty means the document was stopped, or found unchanged,
    // before any load.
    std::vector<std::string> loads;
  };
  const std::vector<Case> cases = {
      {.name = "same fingerprint and bytes",
       .last = kDoc,
       .doc = kDoc,
       .fp = "f2",
       .applied = "f2",
       .want = {"unchanged", "f2", "h", "", true}},
      {.name = "empty fingerprint loads again",
       .last = kDoc,
       .doc = kDoc,
       .fp = "",
       .applied = "",
       .want = {"applied", "", "h", "", true},
       .loads = {kDoc}},
      {.name = "same fingerprint, copy differs",
       .last = kOld,
       .doc = kDoc,
       .fp = "f2",
       .applied = "f2",
       .want = {"applied", "f2", "h", "", true},
       .loads = {kDoc}},
      {.name = "own-table check",
       .doc = "flush ruleset\n" + kOld,
       .fp = "f2",
       .applied = "f1",
       .want = {"failed", "f1", "h",
                "nft: line 1: \"flush ruleset\" touches more than table inet dadaze_nat", true}},
      {.name = "v0compat unexamined",
       .doc = "flush ruleset\n" + kOld,
       .fp = "f2",
       .applied = "f1",
       .profile = "v0compat",
       .want = {"applied", "f2", "h", "", true},
       .loads = {"flush ruleset\n" + kOld}},
      {.name = "unknown profile",
       .doc = kDoc,
       .fp = "f2",
       .applied = "f1",
       .profile = "other",
       .want = {"failed", "f1", "h", "nftapply: unknown profile \"other\"", true}},
      {.name = "check command refuses",
       .doc = kDoc,
       .fp = "f2",
       .applied = "f1",
       .check_fails = true,
       .want = {"failed", "f1", "h", "check: no", true}},
      {.name = "first document refused by the load",
       .doc = kDoc,
       .fp = "f2",
       .applied = "",
       .load_new_fails = true,
       .want = {"rolled_back", "", "h", "load: no", true},
       .loads = {kDoc}},
      {.name = "load refused, last good back",
       .last = kOld,
       .doc = kDoc,
       .fp = "f2",
       .applied = "f1",
       .load_new_fails = true,
       .want = {"rolled_back", "f1", "h", "load: no", true},
       .loads = {kDoc, kOld}},
      {.name = "load refused, last good refused",
       .last = "flush ruleset\n" + kOld,
       .doc = kDoc,
       .fp = "f2",
       .applied = "f1",
       .load_new_fails = true,
       .want = {"failed", "f1", "h",
                "apply: load: no; last good refused: nft: line 1: \"flush ruleset\" touches more "
                "than table inet dadaze_nat",
                false},
       .loads = {kDoc}},
      {.name = "load refused, last good fails to load",
       .last = kOld,
       .doc = kDoc,
       .fp = "f2",
       .applied = "f1",
       .load_new_fails = true,
       .load_old_fails = true,
       .want = {"failed", "f1", "h", "apply: load: no; restore: load: no", false},
       .loads = {kDoc, kOld}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and a new fake for each row, so no copy or recorded load carries over to the
    // next.
    TempDir d;
    auto nft = std::make_shared<FakeNft>();
    nft->answer = [&](std::string_view in,
                      const std::vector<std::string>& a) -> Result<std::string> {
      // The table listing behind the hash; it succeeds in every row, so even failed outcomes carry
      // a hash.
      if (a[0] == "-s") return std::string("h");
      if (a[0] == "-c") return c.check_fails ? Result<std::string>(Fail("check: no")) : "";
      // Only the exact new document is refused here; whatever else gets loaded is taken for the
      // last good copy and has its own switch below.
      if (in == c.doc && c.load_new_fails) return Fail("load: no");
      if (in != c.doc && c.load_old_fails) return Fail("load: no");
      return std::string();
    };
    Applier ap(nft, d.path, c.profile);
    if (!c.last.empty()) {
      // Written before Apply runs, to the path the applier itself reads. Rows without a last copy
      // start with no file at all.
      ASSERT_TRUE(WriteFileDurable(ap.LastGoodPath(), c.last, 0600));
    }
    Outcome o = ap.Apply(Context::Background(), c.doc, c.fp, c.applied);
    Outcome want = c.want;
    // The hash of the table listing "h".
    want.table_hash = HexEncode(Sha256(AsBytes(std::string_view("h"))));
    EXPECT_EQ(o, want);
    EXPECT_EQ(nft->loads, c.loads);
    const std::string saved = ap.LastGood();
    // Only an applied document may replace the copy. In the "unchanged" row both texts are the
    // same, so expecting the old one holds there too.
    EXPECT_EQ(saved, c.want.result == "applied" ? c.doc : c.last);
  }
}

TEST(Apply, UnsavedCopyPutsTheOldOneBackAndCutsTheDetail) {
  TempDir d;
  auto nft = std::make_shared<FakeNft>();
  nft->answer = [](std::string_view, const std::vector<std::string>& a) -> Result<std::string> {
    // An unreadable table must only empty the hash, not change the rest of the outcome.
    if (a[0] == "-s") return Fail("no table");
    return std::string();
  };
  // A folder where the copy goes: it can't be written.
  Applier ap(nft, d.path + "/missing");
  // Check and load both succeed here, and saving the copy is what fails. There is no earlier copy
  // to put back either, so the outcome is not settled and still names f1.
  Outcome o = ap.Apply(Context::Background(), kDoc, "f2", "f1");
  EXPECT_EQ(o.result, "failed");
  EXPECT_EQ(o.fingerprint, "f1");
  EXPECT_EQ(o.table_hash, "");
  EXPECT_FALSE(o.settled);
  EXPECT_TRUE(o.detail.starts_with("last-good not saved: ")) << o.detail;

  auto loud = std::make_shared<FakeNft>();
  loud->answer = [](std::string_view, const std::vector<std::string>& a) -> Result<std::string> {
    if (a[0] == "-c") return Fail(std::string(1000, 'x'));
    return std::string();
  };
  Outcome cut = Applier(loud, d.path).Apply(Context::Background(), kDoc, "f2", "f1");
  EXPECT_EQ(cut.detail, std::string(400, 'x'));
  // The cut never splits a character: the detail travels in the strict
  // health record.
  loud->answer = [](std::string_view, const std::vector<std::string>& a) -> Result<std::string> {
    // The two-byte character sits at bytes 399 and 400, across the 400-byte limit. Keeping its
    // first byte would leave invalid UTF-8, so the whole character goes and 399 bytes remain.
    KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
    if (a[0] == "-c") return Fail(std::string(399, 'x') + "\u00e9" + std::string(600, 'y'));
    KORVEL_GCC_IGNORE_END
    return std::string();
  };
  cut = Applier(loud, d.path).Apply(Context::Background(), kDoc, "f2", "f1");
  EXPECT_EQ(cut.detail, std::string(399, 'x'));
}

TEST(Counters, PacketsByNameOnly) {
  auto nft = std::make_shared<FakeNft>();
  nft->answer = [](std::string_view, const std::vector<std::string>&) -> Result<std::string> {
    // The first entry is no counter and must be skipped. The largest 64-bit value shows that
    // packets don't pass through a signed or floating type.
    return std::string(
        R"({"nftables": [{"metainfo": {"version": "1.0.6"}},)"
        R"( {"counter": {"family": "inet", "name": "a", "table": "dadaze_nat", "packets": 7, "bytes": 900}},)"
        R"( {"counter": {"name": "b", "packets": 18446744073709551615, "bytes": 1}},)"
        R"( {"counter": {"name": "a", "packets": 9, "bytes": 2}}]})");
  };
  // The folder doesn't exist: reading counters needs no state on disk.
  auto m = Applier(nft, "/nonexistent").Counters(Context::Background());
  ASSERT_TRUE(m) << m.error().text();
  // The name "a" comes twice, with 7 and then 9 packets; the later one wins and they aren't added
  // up.
  EXPECT_EQ(*m, (std::map<std::string, uint64_t>{{"a", 9}, {"b", 18446744073709551615u}}));
  nft->answer = [](std::string_view, const std::vector<std::string>&) -> Result<std::string> {
    return std::string("not json");
  };
  auto bad = Applier(nft, "/nonexistent").Counters(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("nft counters: ")) << bad.error().text();
}

TEST(Forwarding, SwitchFile) {
  TempDir d;
  Forwarding f{d.path + "/ip_forward"};
  // Tests the Result itself: a missing file is an error, not "off". The checks with a star below
  // test the value read.
  EXPECT_FALSE(f.On());
  ASSERT_TRUE(f.Set(true));
  EXPECT_EQ(*ReadFile(f.Path), "1\n");
  EXPECT_EQ(fs::status(f.Path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_TRUE(*f.On());
  ASSERT_TRUE(f.Set(false));
  EXPECT_FALSE(*f.On());
  // The newline isn't required for "on", and an empty file reads as off without an error.
  ASSERT_TRUE(WriteFileDurable(f.Path, "1", 0644));
  EXPECT_TRUE(*f.On());
  ASSERT_TRUE(WriteFileDurable(f.Path, "", 0644));
  EXPECT_FALSE(*f.On());
}

// The real nft in a network namespace of the test's own, held open by a
// sleeping child so that every run of nft sees the same kernel tables.
TEST(RealNft, AppliesRollsBackRestoresAndReads) {
  KORVEL_NEED_NFT();
  if (::geteuid() != 0) GTEST_SKIP() << "entering a held namespace needs root";
  TempDir d;
  korvel::testing::HeldNetns held({"sleep", "120"});
  ASSERT_TRUE(held.Ready());
  const std::string ns = held.NetPath();
  // The applier gets this script as its nft program, so each run enters the held namespace first.
  // The exec replaces the shell, which passes on the exit status and input unchanged, and the
  // quoted arguments stay separate words.
  const std::string wrapper = d.path + "/nft";
  ASSERT_TRUE(
      WriteFileDurable(wrapper, "#!/bin/sh\nexec nsenter --net=" + ns + " nft \"$@\"\n", 0755));
  auto nft = std::make_shared<Exec>(wrapper);
  Applier ap(nft, d.path);
  const Context ctx = Context::Background();

  const std::string doc =
      "table inet dadaze_nat {\n  counter seen {\n  }\n  chain post {\n    type nat hook "
      "postrouting priority srcnat; policy accept;\n    counter name seen\n  }\n}\n";
  Outcome o = ap.Apply(ctx, doc, "f1", "");
  EXPECT_EQ(o.result, "applied") << o.detail;
  // 32 bytes of SHA-256 as hex digits.
  EXPECT_EQ(o.table_hash.size(), 64u);
  EXPECT_EQ(ap.LastGood(), doc);
  auto counters = ap.Counters(ctx);
  ASSERT_TRUE(counters) << counters.error().text();
  EXPECT_EQ(*counters, (std::map<std::string, uint64_t>{{"seen", 0}}));

  // Same document and fingerprint: nothing loads, the hash is the same.
  Outcome same = ap.Apply(ctx, doc, "f1", "f1");
  EXPECT_EQ(same.result, "unchanged");
  EXPECT_EQ(same.table_hash, o.table_hash);

  // A document nft refuses fails at the check command; the table stays.
  Outcome bad =
      ap.Apply(ctx, "table inet dadaze_nat {\n  chain c {\n    nonsense\n  }\n}\n", "f2", "f1");
  EXPECT_EQ(bad.result, "failed");
  EXPECT_EQ(bad.fingerprint, "f1");
  EXPECT_TRUE(bad.detail.starts_with("nft [-c -f -]: exit status 1: ")) << bad.detail;
  EXPECT_EQ(bad.table_hash, o.table_hash);

  // After the table is gone, Restore brings the last good copy back.
  ASSERT_TRUE(nft->Run(ctx, "", {"delete", "table", "inet", "dadaze_nat"}));
  // Shows that the table is really gone, so the equal hash after Restore can only come from the
  // reload.
  EXPECT_FALSE(ap.TableHash(ctx));
  auto restored = ap.Restore(ctx);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(*ap.TableHash(ctx), o.table_hash);

  // No copy: nothing to restore.
  Applier empty(nft, d.path + "/none");
  auto none = empty.Restore(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace korvel::edge::nftapply
