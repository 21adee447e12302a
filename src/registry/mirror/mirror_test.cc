/*
 * Runs the mirror's publisher against a scratch directory and checks which files it puts, in which
 * order, and what is left on disk. The fixture's growing log feeds the publisher through a log
 * source that reads it afresh on each pass, while a recording sink notes the puts before handing
 * them to a real directory sink. The tests for the file list, the two sinks and the container URL
 * rules work without the fixture. Much of the checking rests on order: an entry's statement, then
 * the entry, and the checkpoint last.
 */
#include "registry/mirror/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "registry/testing/log.h"

namespace korvel::registry::mirror {
namespace {

namespace regt = registry::testing;

// A scratch directory removed with the test.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal. The returned pointer refers to this array, and path copies the text
    // before it goes out of scope.
    char tmpl[] = "/tmp/korvel-mirror-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A directory sink that records every put in order and can fail the n-th.
class Recording final : public Sink {
 public:
  explicit Recording(std::string dir) : inner(std::move(dir)) {}
  DirSink inner;
  // The sink's methods are const, so what they record has to be mutable.
  mutable std::vector<std::string> puts;
  mutable int gets = 0;
  mutable int fail_at = -1;  // the put (counted from 0) that fails; -1: none

  Result<std::optional<Bytes>> Get(const Context& ctx, std::string_view path) const override {
    ++gets;
    return inner.Get(ctx, path);
  }
  Status Put(const Context& ctx, std::string_view path, std::span<const uint8_t> body,
             bool immutable) const override {
    // The index is the number of puts recorded since the test last cleared the list, not since the
    // sink was made.
    if (static_cast<int>(puts.size()) == fail_at) {
      // Resetting makes the failure happen once. The failed put isn't recorded, so the count would
      // still match and the next put would fail as well.
      fail_at = -1;
      return Fail("disk full");
    }
    // Recorded before the inner sink runs, so a put that the directory refuses still shows up as
    // the last one.
    puts.emplace_back(path);
    return inner.Put(ctx, path, body, immutable);
  }
};

// The test's log as it stands at each read, with the test's delegations;
// broken: its last entry replaced by the second one, so it doesn't verify.
class TestLog final : public LogSource {
 public:
  // Keeps references, not copies: whatever a test appends to the log or the delegations is seen by
  // the next Read, and both must outlive this source.
  TestLog(const regt::Log& log, const std::vector<std::string>& delegations, bool broken = false)
      : log_(log), delegations_(delegations), broken_(broken) {}
  Result<Input> Read(const Context&) const override {
    Input in = log_.In();
    if (broken_) {
      in.Entries.pop_back();
      in.Entries.push_back(log_.entries[1]);
      return in;
    }
    in.Delegations = delegations_;
    return in;
  }

 private:
  const regt::Log& log_;
  const std::vector<std::string>& delegations_;
  bool broken_;
};

// Starts each test with three entries: the parent block at gseq 0, org_a at 1 and org_b at 2. The
// publisher hasn't run yet when the test body begins.
class MirrorPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    log.Append(log.Next(kTypeParentBlock, std::string(kOperatorOrg),
                        regt::Payload(ParentBlockPayload{"fd14::/16", {}, {}}), {}, true, true));
    log.Append(log.OrgStatement("org_a", "acme"));
    log.Append(log.OrgStatement("org_b", "bravo"));
    sink = std::make_shared<Recording>(dir.path);
    pub = std::make_unique<Publisher>(sink, input());
  }
  std::shared_ptr<const LogSource> input() { return std::make_shared<TestLog>(log, delegations); }
  std::string Read(const std::string& rel) {
    auto got = DirSink(dir.path).Get(Context::Background(), rel);
    return got && *got ? std::string(AsText(**got)) : "<none>";
  }
  // Lists an entry's two files in the order they are put. With the statement first, a pass that
  // stops between the two leaves no entry whose statement is absent.
  std::vector<std::string> FilesOf(int64_t gseq) {
    auto e = ParseEntry(log.entries[static_cast<size_t>(gseq)]);
    return {MirrorStatementPath(e->E.statement), MirrorEntryPath(gseq)};
  }

  TempDir dir;
  regt::Log log;
  // Initialised from log, so it must be declared after it. It is a separate copy: a test can add a
  // delegation here while log.delegations stays as it was.
  std::vector<std::string> delegations = log.delegations;
  std::shared_ptr<Recording> sink;
  std::unique_ptr<Publisher> pub;
  Context ctx = Context::Background();
};

TEST_F(MirrorPublish, WritesEachEntryThenTheMutableFilesAndOnlyWhatChanged) {
  auto first = pub->Publish(ctx);
  ASSERT_TRUE(first) << first.error().text();
  std::vector<std::string> want;
  for (int64_t g = 0; g < 3; ++g)
    for (const std::string& f : FilesOf(g)) want.push_back(f);
  want.insert(want.end(), {"delegations.json", "rollovers.json", "checkpoint.json"});
  EXPECT_EQ(sink->puts, want);
  // Three entries with two files each, and three mutable files: 3 * 2 + 3 = 9.
  EXPECT_EQ(first->written, 9);
  EXPECT_EQ(first->head.gseq, 2);
  EXPECT_EQ(Read("delegations.json"), "[" + log.delegations[0] + "]");
  EXPECT_EQ(Read("rollovers.json"), "[]");
  EXPECT_EQ(Read(MirrorEntryPath(1)), log.entries[1]);
  auto e1 = ParseEntry(log.entries[1]);
  EXPECT_EQ(Read(MirrorStatementPath(e1->E.statement)), log.statements.at(e1->E.statement));
  EXPECT_EQ(Read("checkpoint.json"),
            R"({"gseq":2,"hash":")" + ParseEntry(log.entries[2])->Hash + R"("})");

  // Nothing changed: nothing written, no request to the sink.
  sink->puts.clear();
  // Remembered because gets counts reads over the sink's whole life. An equal count afterwards
  // shows that the idle pass didn't even read the checkpoint.
  int gets = sink->gets;
  auto same = pub->Publish(ctx);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->written, 0);
  EXPECT_EQ(same->head, first->head);
  EXPECT_TRUE(sink->puts.empty());
  EXPECT_EQ(sink->gets, gets);

  // A new entry: its two files and the three mutable ones.
  log.Append(log.OrgStatement("org_c", "charlie"));
  auto next = pub->Publish(ctx);
  ASSERT_TRUE(next) << next.error().text();
  want = FilesOf(3);
  want.insert(want.end(), {"delegations.json", "rollovers.json", "checkpoint.json"});
  // The idle pass put nothing after the list was cleared, so the list holds this pass alone: 2 + 3
  // = 5 files.
  EXPECT_EQ(sink->puts, want);
  EXPECT_EQ(next->written, 5);

  // Delegations changed under the same head: the three mutable files.
  sink->puts.clear();
  protocol::PublicKey a = log.allocator->Public();
  auto later = SealDelegation(*log.root, 2, a.Kid(), B64UrlEncode(a.Raw), 100, regt::kNotAfter);
  ASSERT_TRUE(later);
  // The publisher's source refers to this vector, so the new delegation reaches the next pass
  // without any new log entry.
  delegations.push_back(*later);
  auto keys = pub->Publish(ctx);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(sink->puts,
            (std::vector<std::string>{"delegations.json", "rollovers.json", "checkpoint.json"}));
  // The head is still gseq 3, yet the checkpoint is put too: the three mutable files go as a group
  // when one of their inputs changes.
  EXPECT_EQ(keys->written, 3);
  EXPECT_EQ(Read("delegations.json"), "[" + log.delegations[0] + "," + *later + "]");
}

TEST_F(MirrorPublish, AFailedPassKeepsItsPlaceAndARestartPutsEverythingAgain) {
  ASSERT_TRUE(pub->Publish(ctx));
  log.Append(log.OrgStatement("org_c", "charlie"));
  log.Append(log.OrgStatement("org_d", "delta"));
  sink->puts.clear();
  // Entries 3 and 4 are pending and the list was just cleared, so puts 0 and 1 are entry 3's files
  // and put 2 fails.
  sink->fail_at = 2;  // entry 4's statement file
  auto failed = pub->Publish(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
  // The checkpoint goes last, so after a pass that broke off it still names gseq 2, although entry
  // 3's files are already there.
  EXPECT_NE(Read("checkpoint.json").find(R"("gseq":2,)"), std::string::npos);
  // The next pass starts again from entry 3.
  sink->puts.clear();
  auto again = pub->Publish(ctx);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(sink->puts.front(), FilesOf(3)[0]);
  // Entry 3 is put again together with entry 4, then the mutable files: 2 * 2 + 3 = 7. The
  // identical bytes of entry 3 are accepted.
  EXPECT_EQ(again->written, 7);

  // A publisher after a restart puts every file again; identical immutable
  // files pass.
  sink->puts.clear();
  Publisher restarted(sink, input());
  auto first = restarted.Publish(ctx);
  ASSERT_TRUE(first) << first.error().text();
  // The new publisher has no memory of earlier passes, so all five entries count again, which
  // makes 13 files.
  EXPECT_EQ(first->written, 2 * 5 + 3);
}

TEST_F(MirrorPublish, RefusesALogBehindThePublishedCheckpoint) {
  // Seeded past the recording sink, so the empty list below proves that the refused pass put
  // nothing itself.
  ASSERT_TRUE(
      DirSink(dir.path).Put(ctx, "checkpoint.json", AsBytes(R"({"gseq":7,"hash":"x"})"), false));
  auto behind = pub->Publish(ctx);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().text(), "mirror: the registry's head 2 is behind the published 7");
  EXPECT_TRUE(sink->puts.empty());

  // A forked destination stops the pass at the first differing file.
  std::filesystem::remove(dir.path + "/checkpoint.json");
  // Entry 1's file now exists with other bytes. The pass gets through entry 0 and entry 1's
  // statement before it meets the difference.
  ASSERT_TRUE(DirSink(dir.path).Put(ctx, MirrorEntryPath(1), AsBytes("{}"), true));
  auto forked = pub->Publish(ctx);
  ASSERT_FALSE(forked);
  EXPECT_TRUE(Is(forked.error(), kErrImmutable));
  EXPECT_EQ(forked.error().text(),
            "mirror: an immutable file holds different bytes: entries/1.json");
  EXPECT_EQ(sink->puts.back(), "entries/1.json");
  // The pass ended before its last step, so no checkpoint vouches for the forked files.
  EXPECT_EQ(Read("checkpoint.json"), "<none>");

  // An empty log publishes nothing; a log that doesn't verify neither.
  Publisher empty(sink, std::make_shared<EmptyLog>());
  // An empty log counts as success with nothing written, whereas the unverifiable log below is an
  // error.
  auto none = empty.Publish(ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->written, 0);
  Publisher broken(sink, std::make_shared<TestLog>(log, delegations, true));
  auto bad = broken.Publish(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().text().starts_with("mirror: the registry doesn't verify, nothing published: "))
      << bad.error().text();
}

TEST(MirrorFileList, RefusesAGapOrAMissingStatement) {
  regt::Log log;
  log.Append(log.Next(kTypeParentBlock, std::string(kOperatorOrg),
                      regt::Payload(ParentBlockPayload{"fd14::/16", {}, {}}), {}, true, true));
  log.Append(log.OrgStatement("org_a", "acme"));
  Input in = log.In();
  State st;
  auto from1 = MirrorFiles(st, 1, in);
  ASSERT_TRUE(from1);
  // Starting at gseq 1 leaves out entry 0: two files for entry 1 and the three mutable ones.
  EXPECT_EQ(from1->size(), 2u + 3u);
  // A negative start is treated as 0, so both entries are listed: 4 + 3 = 7.
  EXPECT_EQ(MirrorFiles(st, -4, in)->size(), 4u + 3u);
  Input gap = in;
  // Position 0 now holds the entry with gseq 1. The list is built by position, so the mismatch
  // must be an error and not a shifted file name.
  gap.Entries.erase(gap.Entries.begin());
  EXPECT_EQ(MirrorFiles(st, 0, gap).error().text(), "mirror: entry 0 holds gseq 1");
  Input missing = in;
  std::string hash = ParseEntry(in.Entries[1])->E.statement;
  missing.Statements.erase(hash);
  EXPECT_EQ(MirrorFiles(st, 0, missing).error().text(),
            "mirror: entry 1: statement " + hash + " is missing");
}

TEST(MirrorDirSink, ImmutablePutsCompareAndNeverReplace) {
  TempDir dir;
  Context ctx;
  // The root directory doesn't exist yet, so the first put has to create it as well as the folder
  // for entries.
  DirSink sink(dir.path + "/root");
  ::umask(077);
  ASSERT_TRUE(sink.Put(ctx, "entries/0.json", AsBytes("{\"a\":1}"), true));
  // The put above ran under umask 077, which would turn 0644 into 0600 and 0755 into 0700. The
  // mode checks further down therefore show that the sink sets its modes itself. The umask belongs
  // to the whole process, so it is changed back at once.
  umask(022);
  EXPECT_TRUE(sink.Put(ctx, "entries/0.json", AsBytes("{\"a\":1}"), true));
  auto changed = sink.Put(ctx, "entries/0.json", AsBytes("{\"a\":2}"), true);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), kErrImmutable));
  EXPECT_EQ(changed.error().text(),
            "mirror: an immutable file holds different bytes: entries/0.json");
  EXPECT_EQ(AsText(**sink.Get(ctx, "entries/0.json")), "{\"a\":1}");
  // Mutable files are replaced.
  ASSERT_TRUE(sink.Put(ctx, "checkpoint.json", AsBytes("1"), false));
  ASSERT_TRUE(sink.Put(ctx, "checkpoint.json", AsBytes("2"), false));
  EXPECT_EQ(AsText(**sink.Get(ctx, "checkpoint.json")), "2");
  // An absent file isn't an error: the outer result succeeds and the optional inside it is empty.
  EXPECT_FALSE(*sink.Get(ctx, "rollovers.json"));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/root/entries/0.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const char* d : {"/root", "/root/entries"}) {
    ASSERT_EQ(::stat((dir.path + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  // No temporary file is left behind, whatever the way out.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with(".put-")) << e.path();

  // Two writers racing on one immutable path: both with the same bytes
  // succeed; with different bytes exactly one wins.
  for (bool same : {true, false}) {
    for (int round = 0; round < 20; ++round) {
      // Each round gets a path of its own, since a race on an existing file would only test the
      // comparison.
      const std::string path =
          "statements/r" + std::to_string(round) + (same ? "s" : "d") + ".json";
      std::atomic<int> ok{0};
      std::thread a([&] { ok += sink.Put(ctx, path, AsBytes("[1]"), true) ? 1 : 0; });
      std::thread b(
          [&] { ok += sink.Put(ctx, path, AsBytes(same ? "[1]" : "[2]"), true) ? 1 : 0; });
      a.join();
      b.join();
      // Counts the puts that succeeded. With different bytes the loser must be refused, whichever
      // thread comes first, so the sum is 1 and not 2.
      EXPECT_EQ(ok.load(), same ? 2 : 1) << path;
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with(".put-")) << e.path();
}

TEST(MirrorPaths, BothSinksRefuseBadPaths) {
  TempDir dir;
  Context ctx;
  DirSink d(dir.path);
  BlobSink b;  // refused before any request
  b.ContainerURL = "https://a.blob.core.windows.net/m";
  // One character over the limit: the same name with 128 letters passes at the end of this test.
  const std::string long_name = "entries/" + std::string(129, 'a') + ".json";
  for (const std::string& path :
       {std::string("../x.json"), std::string("entries/../x.json"), std::string("other/x.json"),
        long_name, std::string("entries/x.txt"), std::string("/x.json"), std::string("x..json")}) {
    const std::string want = "mirror: bad path \"" + path + "\"";
    // Both sinks must refuse with the same text for reads and writes, mutable or not.
    EXPECT_EQ(d.Get(ctx, path).error().text(), want);
    EXPECT_EQ(d.Put(ctx, path, AsBytes("1"), false).error().text(), want);
    EXPECT_EQ(b.Get(ctx, path).error().text(), want);
    EXPECT_EQ(b.Put(ctx, path, AsBytes("1"), true).error().text(), want);
  }
  EXPECT_TRUE(checkPath("entries/" + std::string(128, 'a') + ".json"));
  EXPECT_TRUE(checkPath("checkpoint.json"));
}

TEST(MirrorBlobSink, ContainerURLRules) {
  const std::string form = " isn't https://<account>.blob.core.windows.net/<container>";
  // An empty err marks a URL that must be accepted. The refused ones each break the form in one
  // way, and the last has a good URL but no client_id.
  struct Case {
    std::string url, client_id, err;
  } cases[] = {
      {"https://acct.blob.core.windows.net/mirror", "id", ""},
      {"https://acct.blob.core.windows.net/mirror/", "id", ""},
      {"https://acct.blob.core.windows.net:443/mirror", "id",
       "mirror: container URL \"https://acct.blob.core.windows.net:443/mirror\"" + form},
      {"https://acct.blob.core.windows.net/a/b", "id",
       "mirror: container URL \"https://acct.blob.core.windows.net/a/b\"" + form},
      {"https://acct.blob.core.windows.net/m?sv=1", "id",
       "mirror: container URL \"https://acct.blob.core.windows.net/m?sv=1\"" + form},
      {"http://acct.blob.core.windows.net/m", "id",
       "mirror: container URL \"http://acct.blob.core.windows.net/m\"" + form},
      {"https://acct.example.net/m", "id",
       "mirror: container URL \"https://acct.example.net/m\"" + form},
      {"https://acct.blob.core.windows.net/", "id",
       "mirror: container URL \"https://acct.blob.core.windows.net/\"" + form},
      {"https://acct.blob.core.windows.net/m", "",
       "mirror: the container URL needs the managed identity's client_id"},
  };
  for (const Case& c : cases) {
    auto s = NewBlobSink(c.url, c.client_id);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << c.url << ": " << s.error().text();
      // The URL is kept exactly as given, including the trailing slash of the second case.
      EXPECT_EQ(s->ContainerURL, c.url);
      EXPECT_TRUE(s->Token);
      EXPECT_FALSE(s->HTTP);
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace korvel::registry::mirror
