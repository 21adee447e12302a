/*
 * Runs the escrow check against a real directory store and against a scripted one. The directory
 * store shows the good path from object name to stored body; the scripted store feeds chosen
 * answers to the two writes, so the tests can reach outcomes such as an accepted overwrite. Times
 * are fixed, which makes object names and bodies comparable as whole strings.
 */
#include "signer/escrow/escrow_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "signer/custody/errors.h"
#include "signer/escrow/file_escrow.h"

namespace korvel::signer {
namespace {

// A store whose writes answer as told, recording what they were given.
class ScriptedStore final : public EscrowStore {
 public:
  std::vector<Status> answers;  // one per Put, in order; Ok() when run out
  std::vector<std::pair<std::string, std::string>> puts;
  Result<Bytes> Get(const Context&, std::string_view) override { return Fail("not used"); }
  // Records the write before choosing its answer, so puts.size() is the number of this call
  // counted from 1 and the matching answer is at size - 1.
  Status Put(const Context&, std::string_view name, std::span<const uint8_t> data) override {
    puts.emplace_back(name, AsText(data));
    if (puts.size() > answers.size()) return Ok();
    return answers[puts.size() - 1];
  }
};

const Time kNow = FromUnixSeconds(1797203677);  // 2026-12-13T23:14:37Z

// The one case where check stays unset: without a store there is no probe to describe.
TEST(EscrowCheck, NoStore) {
  EscrowCheckOutcome out = EscrowCheck(Context::Background(), nullptr, "h", kNow);
  EXPECT_FALSE(out.check);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "escrow: no escrow is configured");
}

TEST(EscrowCheck, ProbesADirectoryStore) {
  char tmpl[] = "/tmp/korvel-escrow-check.XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, which is why tmpl is a writable array and serves as
  // the store's path afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  FileEscrow store(tmpl);
  EscrowCheckOutcome out = EscrowCheck(Context::Background(), &store, "db01.example", kNow);
  ASSERT_TRUE(out.status) << out.status.error().text();
  ASSERT_TRUE(out.check);
  EXPECT_EQ(*out.check, (EscrowCheckResult{.object = "probe-db01-example-1797203677.json",
                                           .created = true,
                                           .overwrite_refused = true}));
  Result<Bytes> probe = store.Get(Context::Background(), out.check->object);
  ASSERT_TRUE(probe);
  EXPECT_EQ(AsText(*probe), R"({"probe":true,"host":"db01-example","ts":"2026-12-13T23:14:37Z"})");
  EXPECT_EQ(
      json::Marshal(*out.check),
      R"({"object":"probe-db01-example-1797203677.json","created":true,"overwrite_refused":true})");
  std::filesystem::remove_all(tmpl);
}

TEST(EscrowCheck, HostIsSanitisedAndCut) {
  // The cut applies to the cleaned text: 39 x's and two dots give 39 x's and one "-", which makes
  // 40.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"db01.example", "db01-example"},
      {"h\xC3\xB6st_1", "h-st-1"},  // one "-" per character, not per byte
      {std::string(60, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + "..", std::string(39, 'x') + "-"},
      {"", ""},
  };
  for (const auto& [host, want] : cases) {
    ScriptedStore store;
    // A create that succeeds and an overwrite refused as create-only: the pair of answers that
    // lets the check pass.
    store.answers = {Ok(), Fail(kErrEscrowExists)};
    EscrowCheckOutcome out = EscrowCheck(Context::Background(), &store, host, kNow);
    ASSERT_TRUE(out.status) << host;
    EXPECT_EQ(out.check->object, "probe-" + want + "-1797203677.json") << host;
  }
}

TEST(EscrowCheck, Failures) {
  struct Case {
    const char* what;
    std::vector<Status> answers;
    std::string err;
    bool created;
  };
  // An unrelated failure of the second write is no better than a success, but created stays true
  // since the probe was made. In the last case the same create-only error that proves the point on
  // the second write is a failure on the first.
  const std::vector<Case> cases = {
      {"overwrite accepted",
       {Ok(), Ok()},
       "escrow check: the overwrite wasn't refused as create-only: <nil>",
       true},
      {"overwrite failed otherwise",
       {Ok(), Fail("escrow: azure: HTTP 403 (AuthorizationFailure)")},
       "escrow check: the overwrite wasn't refused as create-only: escrow: azure: HTTP 403 "
       "(AuthorizationFailure)",
       true},
      {"create failed",
       {Fail(kErrEscrowExists)},
       "escrow check: create: escrow: object already exists (create-only)",
       false},
  };
  for (const Case& c : cases) {
    ScriptedStore store;
    store.answers = c.answers;
    EscrowCheckOutcome out = EscrowCheck(Context::Background(), &store, "h", kNow);
    ASSERT_FALSE(out.status) << c.what;
    EXPECT_EQ(out.status.error().text(), c.err) << c.what;
    // The result must come with the error, so that a caller can tell how far the check got.
    ASSERT_TRUE(out.check) << c.what;
    EXPECT_EQ(out.check->created, c.created) << c.what;
    EXPECT_FALSE(out.check->overwrite_refused) << c.what;
  }
  ScriptedStore store;
  store.answers = {Ok(), Ok()};
  (void)EscrowCheck(Context::Background(), &store, "h", kNow).status;
  // Both writes must happen, and to the same name; a second name would prove nothing about
  // overwriting.
  ASSERT_EQ(store.puts.size(), 2u);
  EXPECT_EQ(store.puts[1].first, store.puts[0].first);
  EXPECT_EQ(store.puts[1].second, R"({"probe":"overwrite"})");
  EXPECT_EQ(store.puts[1].second.size(), 21u);
}

}  // namespace
}  // namespace korvel::signer
