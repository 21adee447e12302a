/*
 * Tests of tag names and of the checks made against an org's tag list. The first group needs no
 * database: the naming rule, case folding, edit distance and the suggestion built from the last
 * two. The rest run inside org transactions on seeded rows: RequireListed with its refusals and
 * its lock, listUnlisted with its skips and its cap, and getListedRow. Suggestions tested alone in
 * DidYouMean reappear inside the refusal texts, so a change to folding or distance can break both.
 */
#include "core/netpolicy/groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/test_ids.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/service/errors.h"
#include "store/db/groups.h"
#include "store/store.h"

namespace korvel::core {
namespace groups_test {

using testing::Err;

// Pins both ends of the length range, 1 and 32, and the alphabet: lowercase ASCII letters, digits
// and dashes, with a letter first. The accented and underscored names show that nothing is folded
// before the check.
TEST(GroupNames, NamingRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"web", true},
      {"a", true},
      {"db-2", true},
      {"a" + std::string(31, 'b'), true},   // 32 characters
      {"a" + std::string(32, 'b'), false},  // 33
      {"", false},
      {"2db", false},
      {"-db", false},
      {"Web", false},
      {"web_servers", false},
      {"wéb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupNameOK(c.name), c.ok) << c.name;
}

// Folding lowercases by Unicode and turns underscores into dashes, so "Web_Servers" and
// "web-servers" compare as equal. Distance is then counted on the resulting bytes.
TEST(GroupNames, FoldAndDistance) {
  struct Fold {
    std::string in, out;
  } folds[] = {
      {"Web_Servers", "web-servers"},
      {"ÉCOLE_A", "école-a"},
      // The simple mapping: a capital sigma always folds to σ, never to the
      // final form, and dotted İ to plain i.
      {"ΣΑΣ", "σασ"},
      {"İX", "ix"},
      {"a\xff", "a\xef\xbf\xbd"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const Fold& f : folds) EXPECT_EQ(foldGroup(f.in), f.out) << f.in;

  // Insertions, deletions and substitutions cost 1 each: "flaw" to "lawn" drops the f and adds an
  // n, giving 2. "é" is two bytes in UTF-8, so reaching "e" takes one substitution and one
  // deletion.
  struct Dist {
    std::string a, b;
    size_t d;
  } dists[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"db-servers", "dbservers", 1},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"é", "e", 2},  // bytes, not characters
  };
  for (const Dist& d : dists) EXPECT_EQ(editDistance(d.a, d.b), d.d) << d.a << " " << d.b;
}

// The nearest candidate wins and is returned in its own spelling, not the folded one. An empty
// string means that no candidate was near enough.
TEST(GroupNames, DidYouMean) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {"web-servers", {"Web_Servers", "tech"}, "Web_Servers"},  // distance 0 after folding
      {"dbservers", {"db-servers", "relay"}, "db-servers"},
      {"abx", {"aby", "abz"}, "aby"},              // a tie: the first given
      {"abcdef", {"xyzdef"}, ""},                  // three edits: nothing
      {"abcdef", {"xycdef", "abcdex"}, "abcdex"},  // a strictly nearer later one
      {"x", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(didYouMean(c.name, c.candidates), c.want) << c.name;
}

class RequireListedTest : public testing::GroupsFixture {};

// Covers what passes and each form of refusal. Names that could be listed get the create command,
// with a suggestion if one is near; names that break the naming rule are told to use a listed tag
// instead; reserved names are refused before any suggestion is made.
TEST_F(RequireListedTest, Refusals) {
  OrgID org = SeedOrg();
  SeedGroup(org, "db-servers");
  // A listed name that breaks the naming rule. It must still pass when given exactly, and be
  // offered to someone who types "web-servers".
  SeedGroup(org, "Web_Servers", false, true);
  // Filled with the name, the suggestion and the name again. It is a run-time string, so the cases
  // wrap it in fmt::runtime, as fmt checks format strings at compile time otherwise.
  const std::string listed =
      "device.set: the tag {} isn't on the org's list (did you mean {}?): an Admin adds it with "
      "`korvel group create --name {}`";
  // "DB-Servers" differs from "db-servers" by three bytes as typed, too far for a suggestion, and
  // by none once folded; getting one shows that the name is folded too. The repeated "db-servers"
  // shows that duplicates are accepted.
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, "ok"},
      {{"relay", "gateway", "korvel-probe"}, "ok"},  // built-in, no rows
      {{"Web_Servers", "db-servers", "db-servers"}, "ok"},
      {{"web-servers"},
       "refused by policy: " +
           fmt::format(fmt::runtime(listed), "web-servers", "Web_Servers", "web-servers")},
      {{"dbservers"},
       "refused by policy: " +
           fmt::format(fmt::runtime(listed), "dbservers", "db-servers", "dbservers")},
      {{"printers"},
       "refused by policy: device.set: the tag printers isn't on the org's list: an Admin adds it "
       "with `korvel group create --name printers`"},
      {{std::string(33, 'q')},
       "refused by policy: device.set: the tag " + std::string(33, 'q') +
           " isn't on the org's list, and can't be (lowercase letters, digits and dashes): use a "
           "listed tag"},
      {{"DB-Servers"},
       "refused by policy: device.set: the tag DB-Servers isn't on the org's list, and can't be "
       "(lowercase letters, digits and dashes): did you mean db-servers?"},
      // The first failure in byte order decides: the share label sorts
      // before zeta-x, and "db" before "zz".
      {{"zeta-x", "korvel:share:grt_1", "db-servers"},
       "refused by policy: device.set: korvel:share:grt_1 is reserved (Korvel's own name: a "
       "grant's \"the partner picks\" marker or a share label), never a tag"},
      {{"zz-unknown", "dbserver"},
       "refused by policy: " +
           fmt::format(fmt::runtime(listed), "dbserver", "db-servers", "dbserver")},
  };
  for (const Case& c : cases) {
    // The check's status is returned from the callback, so its refusal comes out through InOrg
    // with the text unchanged.
    Status got = core.DB->InOrg(
        ctx, org, [&](store::Tx& tx) { return RequireListed(ctx, tx, "device.set", c.names); });
    // The first case has no names, so there is no first element to print.
    EXPECT_EQ(Err(got), c.want) << (c.names.empty() ? "" : c.names[0]);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), kErrRefused));
    }
  }
}

TEST_F(RequireListedTest, EmptyListReadsNothing) {
  OrgID org = SeedOrg();
  // An aborted transaction answers every statement with an error, so a
  // check that passes in it ran none.
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Dividing by zero makes the statement fail, and PostgreSQL then rejects further statements in
    // this transaction.
    EXPECT_FALSE(tx.Exec(ctx, "SELECT 1/0"));
    EXPECT_EQ(Err(RequireListed(ctx, tx, "rule.add", {})), "ok");
    // The control for the line above: "relay" passes in a healthy transaction, so its failure here
    // shows that the transaction really is aborted and that even a built-in name leads to a query.
    EXPECT_NE(Err(RequireListed(ctx, tx, "rule.add", {"relay"})), "ok");
    return Ok();
  });
  (void)st;  // whether the aborted transaction's end reports an error is the store's
}

// The check's key-share lock is held to commit: a delete of the tag waits
// for the writer that named it, and runs once that writer commits.
TEST_F(RequireListedTest, DeleteWaitsForTheCheck) {
  // Two threads hold a transaction each while the main thread watches: the writer checks the tag
  // and stays open, the deleter tries to remove it and must block, then the writer is let go and
  // the delete goes through.
  OrgID org = SeedOrg();
  SeedGroup(org, "db-servers");
  std::atomic<bool> checked = false, release = false;
  std::thread writer([&] {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(RequireListed(ctx, tx, "rule.add", {"db-servers"}));
      // Set after RequireListed returns, so the deleter below can't start before the writer has
      // its lock.
      checked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Returning is what ends the transaction and drops the lock, which is why the writer spins
      // above until told to go on.
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
  });
  while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // -1 stands for "the delete hasn't returned"; 0 would mean that it ran and matched no row.
  std::atomic<int64_t> deleted = -1;
  std::thread deleter([&] {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      deleted =
          KORVEL_TRY(store::db::DeleteGroupRow(ctx, tx, {.org_id = org, .name = "db-servers"}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
  });
  // Counts sessions in this database that wait on a lock, which shows the deleter as blocked and
  // not merely slow to start.
  std::string waiting =
      "FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  // Up to 400 rounds of 5 ms, about 2 seconds of sleeping, and it leaves as soon as the waiting
  // session appears.
  for (int i = 0; i < 400 && Count(waiting) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Count(waiting), 1);
  // Checked while the writer is still open: the delete has been sent but hasn't finished.
  EXPECT_EQ(deleted, -1);
  // Must come before the joins, since the writer loops until it sees this and the deleter waits
  // for the writer.
  release = true;
  writer.join();
  deleter.join();
  // One row removed: the delete waited and then succeeded, without an error or a miss.
  EXPECT_EQ(deleted, 1);
}

class ListedRowsTest : public testing::GroupsFixture {};

// listUnlisted adds rows for names that aren't on the list and returns the ones it added. Unlike
// RequireListed it takes names that break the naming rule and marks them legacy.
TEST_F(ListedRowsTest, ListUnlistedSkipsAndCaps) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  Result<std::vector<std::string>> got;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Three of the eight entries lead to rows. "web" is listed already, the empty string, the
    // share label and the built-in "relay" are skipped, and the second "zeta" adds nothing.
    got = listUnlisted(ctx, tx, "user:u1", "device_restore",
                       {"web", "", "korvel:share:g", "relay", "zeta", "Old_Name", "zeta", "alpha"});
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  ASSERT_TRUE(got) << Err(got);
  // Byte order, not input order: the capital O sorts before the lowercase names.
  EXPECT_EQ(*got, (std::vector<std::string>{"Old_Name", "alpha", "zeta"}));
  // Reads the stored rows back as name:legacy:seeded_from:created_by. The reason passed in lands
  // in seeded_from, and "Old_Name" alone has legacy true.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(name || ':' || legacy || ':' || "
                              "array_to_string(seeded_from, ',') || ':' || created_by, ' ' ORDER "
                              "BY name) FROM groups WHERE org_id = '{}' AND name <> 'web'",
                              org)),
            "Old_Name:true:device_restore:user:u1 alpha:false:device_restore:user:u1 "
            "zeta:false:device_restore:user:u1");

  // 499 rows: the first new name (in sorted order) fits, the second doesn't,
  // and the caller's rollback leaves neither.
  OrgID full = SeedOrg();
  // One short of the cap of 500: "zz-a" makes 500 and fits, while "zz-b" would make 501 and is the
  // name in the refusal, although it was given first.
  SeedGroups(full, "t", 499);
  Status capped = core.DB->InOrg(ctx, full, [&](store::Tx& tx) -> Status {
    auto r = listUnlisted(ctx, tx, "user:u1", "device_restore", {"zz-b", "zz-a"});
    // The error is passed on here, unlike in the block above, so that the transaction fails and
    // the row for "zz-a" goes with it.
    return r ? Ok() : Fail(r.error());
  });
  EXPECT_EQ(Err(capped), "refused by policy: listing zz-b would pass the org's cap of 500 tags");
  EXPECT_EQ(Count(fmt::format("FROM groups WHERE org_id = '{}'", full)), 499);
}

// A built-in tag is refused as such, not reported as missing, and a near miss gets a suggestion.
// Both not-found texts carry no create command, since this lookup serves callers that need an
// existing row.
TEST_F(ListedRowsTest, GetListedRow) {
  OrgID org = SeedOrg();
  SeedGroup(org, "db-servers");
  struct Case {
    std::string name, want;
    bool not_found = false;
  } cases[] = {
      {"db-servers", "ok"},
      {"gateway", "refused by policy: gateway is a built-in tag: it is never set by hand"},
      {"dbservers",
       "not found: the tag dbservers isn't on the org's list (did you mean db-servers?)", true},
      {"printers", "not found: the tag printers isn't on the org's list", true},
  };
  for (const Case& c : cases) {
    Result<store::db::Group> row;
    ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      row = getListedRow(ctx, tx, c.name);
      return Ok();
    }));
    EXPECT_EQ(Err(row), c.want) << c.name;
    if (row) {
      EXPECT_EQ(row->name, c.name);
    }
    if (!row) {
      // Also run for "gateway", where it must be false: a built-in tag is a refusal and not a
      // missing one.
      EXPECT_EQ(Is(row.error(), kErrNotFound), c.not_found) << c.name;
    }
  }
}

}  // namespace groups_test
}  // namespace korvel::core
