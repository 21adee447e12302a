/*
 * Tests the item hash, the text cleaning, the policy read from settings, and the filing of
 * requests. The first three are plain functions, mostly driven by tables of cases. Filing runs
 * against the fixture's database: a test seeds an org, calls FileRequest, then reads the rows,
 * events and audit lines back with SQL. Time comes from the fixture's now, which tests move
 * forward to make requests expire.
 */
#include "core/stepup/requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/service/errors.h"
#include "core/stepup/requests_decide.h"
#include "settings/postures.h"

namespace korvel::core {
namespace requests_test {

using namespace std::chrono_literals;
using testing::PeopleFixture;

RequestItem Item(std::string noun, std::string verb,
                 std::map<std::string, json::RawJson> args = {}) {
  return {.noun = std::move(noun), .verb = std::move(verb), .args = std::move(args)};
}

// The length-prefixed hash input written out by hand.
std::string Field(std::string_view s) {
  // The length goes first as four bytes, highest byte first: "tag" becomes 00 00 00 03 and then
  // its three letters.
  uint32_t n = static_cast<uint32_t>(s.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(s);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RequestItemsHash, IsTheLengthPrefixedSortedCompactForm) {
  // The arguments carry outer spaces, inner spaces and characters that JSON output escapes, and
  // the second item has no arguments at all.
  std::vector<RequestItem> items = {
      Item("device", "rename",
           {{"name", {R"( "a<b>&c" )"}}, {"id", {"\"dev_1\""}}, {"opts", {"{ \"z\" : [1, 2] }"}}}),
      Item("tag", "add")};
  std::string want = Field("korvel/1/request-items") + Field("device") + Field("rename") +
                     Field(R"({"id":"dev_1","name":"a\u003cb\u003e\u0026c","opts":{"z":[1,2]}})") +
                     Field("tag") + Field("add") + Field("{}");
  Result<Digest> got = RequestItemsHash(items);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(HexEncode(*got), HexEncode(Sha256(want)));
}

TEST(RequestItemsHash, SameCallsSameHashOrderMatters) {
  auto hash = [](const std::vector<RequestItem>& items) {
    Result<Digest> d = RequestItemsHash(items);
    // An ASSERT can't be used in a lambda that returns a value, so a failure is recorded here and
    // an empty string is returned in place of the hash.
    EXPECT_TRUE(d) << d.error().text();
    return d ? HexEncode(*d) : std::string();
  };
  // This value and the next differ only in white space between tokens, so compacting must bring
  // them to the same bytes.
  RequestItem a = Item("device", "move", {{"to", {R"({"zone":"lab","ring":2})"}}});
  RequestItem a_spaced =
      Item("device", "move", {{"to", {"{\n  \"zone\" : \"lab\", \"ring\" : 2\n}"}}});
  RequestItem b = Item("device", "revoke", {{"id", {"\"dev_2\""}}});
  EXPECT_EQ(hash({a, b}), hash({a_spaced, b}));
  EXPECT_NE(hash({a, b}), hash({b, a}));
  // Spaces go, member order inside a value stays as written.
  RequestItem a_reordered = Item("device", "move", {{"to", {R"({"ring":2,"zone":"lab"})"}}});
  EXPECT_NE(hash({a}), hash({a_reordered}));

  // An item sent without arguments hashes like one with an empty object.
  RequestItem absent, empty;
  // Parsed from JSON text rather than built with Item, because the case is about a member that is
  // missing from the input.
  ASSERT_TRUE(json::Unmarshal(R"({"noun":"org","verb":"show"})", &absent));
  ASSERT_TRUE(json::Unmarshal(R"({"noun":"org","verb":"show","args":{}})", &empty));
  EXPECT_EQ(hash({absent}), hash({empty}));
}

TEST(RequestItemsHash, RefusesAnArgumentThatIsNotJSON) {
  // Four ways to fail: no text at all, a value cut short, a bare word, and two values where one is
  // allowed.
  for (std::string_view bad : {"", "{\"a\":", "nope", "1 2"}) {
    // The bad item comes second, after one that passes, so the refusal must name the item at fault
    // and not just the first.
    Result<Digest> d = RequestItemsHash(
        {Item("tag", "add"), Item("device", "rename", {{"name", {std::string(bad)}}})});
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(Is(d.error(), kErrRefused));
    EXPECT_EQ(d.error().text(), "refused by policy: item device rename: argument name isn't JSON");
  }
}

TEST(RequestText, CleansAndTrims) {
  // Literals are split after a hex escape because the escape takes every hex digit that follows:
  // "\x01b" would be the single byte 1B, not 01 and a "b". In the invalid-bytes case the cut-off
  // pair E2 80 gives two U+FFFD, one for each byte.
  struct Case {
    const char* name;
    std::string in;
    bool multi;
    std::string want;
  } cases[] = {
      {"controls go",
       "a\x01"
       "b\x7f"
       "c\xc2\x85"
       "d",
       false, "abcd"},
      {"tab and line feed leave a title", "one\ttwo\nthree", false, "onetwothree"},
      {"tab and line feed stay in a reason", "one\ttwo\nthree", true, "one\ttwo\nthree"},
      {"carriage return goes from a reason", "a\r\nb", true, "a\nb"},
      {"format characters go",
       "s\xc2\xad"
       "o\xe2\x80\x8b"
       "f\xe2\x80\xae"
       "t\xef\xbb\xbf"
       "\xe2\x81\xa6"
       "x",
       false, "softx"},
      {"invalid bytes become U+FFFD",
       "a\xff"
       "b\xe2\x80",
       false,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"unicode white space is trimmed", "\xe3\x80\x80 \xc2\xa0 hi there \xc2\xa0\t", false,
       "hi there"},
      {"trimmed after removal", "\n\t x \n", true, "x"},
      {"only white space and controls", " \x01\t\n\x1b ", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(requestText(c.in, c.multi), c.want) << c.name;
}

TEST(RequestPolicy, FromTheEffectiveSettings) {
  // Stored values are JSON text, so a string keeps its own quotes. Numbers out of range are pulled
  // to the nearest bound: a cap of 80 becomes 50, and a ttl of 0s becomes 24h. Unreadable values
  // don't fall back to the defaults: a cap of "many" gives 1, not 10, and filing set to "maybe"
  // counts as off.
  struct Case {
    const char* name;
    settings::StoredMap stored;
    bool filing;
    int64_t cap;
    Duration ttl;
  } cases[] = {
      {"defaults", {}, true, 10, 336h},
      {"own values", {{"request_open_cap", "3"}, {"request_ttl", R"("36h")"}}, true, 3, 36h},
      {"cap of 0", {{"request_open_cap", "0"}}, true, 1, 336h},
      {"cap not a number", {{"request_open_cap", R"("many")"}}, true, 1, 336h},
      {"cap past the ceiling", {{"request_open_cap", "80"}}, true, 50, 336h},
      {"ttl of 0", {{"request_ttl", R"("0s")"}}, true, 10, 24h},
      {"ttl past the ceiling", {{"request_ttl", R"("800h")"}}, true, 10, 720h},
      {"filing off", {{"request_filing", R"("off")"}}, false, 10, 336h},
      {"filing unreadable", {{"request_filing", R"("maybe")"}}, false, 10, 336h},
  };
  for (const Case& c : cases) {
    requestPolicy p = requestPolicyOf(settings::Overlay(c.stored));
    EXPECT_EQ(p.Filing, c.filing) << c.name;
    EXPECT_EQ(p.OpenCap, c.cap) << c.name;
    EXPECT_EQ(p.TTL, c.ttl) << c.name;
  }
}

class FileRequestTest : public PeopleFixture {
 protected:
  // A request that passes every check under the default settings. Tests change single fields of
  // it, so a refusal can be put down to that change.
  RequestFile Filing(const std::string& org, std::string user = "usr_10000000000000000000000000") {
    return {.Org = org,
            .Kind = RequestKind::kChange,
            .Title = "Rename the lab printer",
            .Reason = "It moved.",
            .Items = {Item("device", "rename", {{"name", {"\"printer-2\""}}})},
            .NeedsRole = Role::kTech,
            .Targets = {},
            .User = ParsedPerson(user),
            .ActorRole = "requester"};
  }
  // Overwrites an earlier value for the same key. The json text is pasted into a quoted SQL
  // literal, so it needs its own double quotes for a string and must hold no single quote.
  void SetSetting(std::string_view org, std::string_view key, std::string_view json) {
    Sql(
        fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') "
                    "ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value",
                    org, key, json));
  }
  int64_t Requests(std::string_view org) {
    return Count(fmt::format("FROM requests WHERE org_id = '{}'", org));
  }
  int64_t Events(std::string_view org) {
    return Count(fmt::format("FROM request_events WHERE org_id = '{}'", org));
  }
  // Gives text in both outcomes, so a filing that wrongly succeeds shows up as "<filed>" in the
  // comparison and error() is never called on a success.
  std::string Refusal(const Result<RequestView>& r) {
    if (r) return "<filed>";
    return r.error().text();
  }
};

TEST_F(FileRequestTest, ChecksInOrderAndWritesNothingOnRefusal) {
  OrgID org = SeedOrg();
  // Builds a fresh valid request for each case and applies one edit, so cases don't affect each
  // other.
  auto with = [&](auto edit) {
    RequestFile f = Filing(org.Text());
    edit(f);
    return f;
  };
  std::vector<RequestItem> many(21, Item("tag", "add"));
  struct Case {
    const char* name;
    RequestFile f;
    std::string want;
    // False marks a case whose error must not be of the kErrRefused kind. Only the owner approver
    // uses it.
    bool refusal = true;
  } cases[] = {
      {"setup", with([](RequestFile& f) { f.Kind = RequestKind::kSetup; }),
       "refused by policy: only a change request can be filed yet (setups and resources come "
       "later)"},
      {"apply-setup", with([](RequestFile& f) { f.Kind = RequestKind::kApplySetup; }),
       "refused by policy: only a change request can be filed yet (setups and resources come "
       "later)"},
      {"resource", with([](RequestFile& f) { f.Kind = RequestKind::kResource; }),
       "refused by policy: only a change request can be filed yet (setups and resources come "
       "later)"},
      {"owner approver, before the items", with([](RequestFile& f) {
         // Two things are wrong here, the approver and the empty item list. Wanting the approver's
         // message pins which check runs first.
         f.NeedsRole = Role::kOwner;
         f.Items.clear();
       }),
       R"(core: a request needs a tech or admin approver, not "owner")", false},
      {"no items", with([](RequestFile& f) { f.Items.clear(); }),
       "refused by policy: a request holds 1 to 20 items (it has 0)"},
      {"21 items", with([&](RequestFile& f) { f.Items = many; }),
       "refused by policy: a request holds 1 to 20 items (it has 21)"},
      {"blank title", with([](RequestFile& f) { f.Title = " \t\x01\n "; }),
       "refused by policy: a request's title is 1 to 120 characters"},
      {"121 code points", with([](RequestFile& f) { f.Title = Repeat("\xc3\xa9", 121); }),
       "refused by policy: a request's title is 1 to 120 characters"},
      {"2001 code points", with([](RequestFile& f) { f.Reason = Repeat("r", 2001); }),
       "refused by policy: a request's reason is at most 2000 characters"},
      {"built by", with([](RequestFile& f) { f.BuiltBy = "me"; }),
       "refused by policy: built_by is it or requester"},
      {"argument", with([](RequestFile& f) { f.Items[0].args["name"] = {"printer"}; }),
       "refused by policy: item device rename: argument name isn't JSON"},
  };
  for (const Case& c : cases) {
    Result<RequestView> r = FileRequest(core, ctx, c.f);
    EXPECT_EQ(Refusal(r), c.want) << c.name;
    // The error can only be read when the filing failed; an unexpected success was already
    // reported by the line above.
    if (!r) {
      EXPECT_EQ(Is(r.error(), kErrRefused), c.refusal) << c.name;
    }
  }
  // All the cases share one org, so these three counts cover every refusal above at once.
  EXPECT_EQ(Requests(org), 0);
  EXPECT_EQ(Events(org), 0);
  EXPECT_EQ(AuditLines(org), 0);

  // The edges pass: 120 code points of a two-byte letter, 2000 of reason.
  RequestFile edge = Filing(org.Text());
  // The letter takes two bytes, so the title has 240 bytes but 120 code points. The spaces and the
  // control character around it must be gone before the length is checked, or it would count as
  // 123.
  edge.Title = " " + Repeat("\xc3\xa9", 120) + "\x01 ";
  edge.Reason = Repeat("r", 2000);
  Result<RequestView> r = FileRequest(core, ctx, edge);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Value(fmt::format("SELECT char_length(title) || '/' || char_length(reason) FROM "
                              "requests WHERE id = '{}'",
                              r->id)),
            "120/2000");
}

TEST_F(FileRequestTest, FilesTheRowItsEventAndItsAuditLine) {
  OrgID org = SeedOrg();
  RequestFile f = Filing(org.Text());
  // The tab is dropped, not turned into a space, so the stored title reads "Renamethe printer".
  // The capital R matters too: the verb "rename" is lower case, so the last check finds only the
  // title.
  f.Title = "  Rename\tthe printer\u200b ";
  // A reason keeps its line feed and tab and loses only the bell character at its end.
  f.Reason = "line one\nline\ttwo\x07";
  f.Items.push_back(Item("tag", "add", {{"tag", {"\"lab\""}}}));
  // Deliberately out of order: the row and the audit line must keep the targets as given, dev_b
  // first.
  f.Targets = {"dev_b", "dev_a"};
  f.BuiltBy = "it";
  f.NeedsRole = Role::kAdmin;
  f.ActorRole = "tech";
  Result<RequestView> v = FileRequest(core, ctx, f);
  ASSERT_TRUE(v) << v.error().text();
  // Hashed separately from the same items, so the view, the row, the event and the audit line are
  // all compared with one value.
  Digest want = *RequestItemsHash(f.Items);

  EXPECT_TRUE(v->id.starts_with("req_"));
  EXPECT_EQ(Text(v->state), "pending");
  EXPECT_EQ(v->requested_by, "user:usr_10000000000000000000000000");
  EXPECT_EQ(v->items_hash, HexEncode(want));
  EXPECT_EQ(v->items, f.Items);
  EXPECT_EQ(v->created_at, now);
  EXPECT_EQ(v->expires_at, now + 336h);

  // The expiry is compared inside SQL and comes back as "t", which avoids depending on how the
  // database prints a timestamp.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws('|', kind, state, requested_by, title, reason, "
                              "encode(items_hash, 'hex'), needs_role, targets::text, built_by, "
                              "expires_at = '{}') FROM requests WHERE id = '{}'",
                              TS(now + 336h), v->id)),
            fmt::format("change|pending|user:usr_10000000000000000000000000|Renamethe printer|line "
                        "one\nline\ttwo|{}|admin|"
                        "{{dev_b,dev_a}}|it|t",
                        HexEncode(want)));
  // concat_ws skips nulls, so coalesce turns them into the word "null"; without it, an empty
  // from_state would vanish and shift the fields. A first filing has no earlier state and no final
  // hash.
  EXPECT_EQ(
      Value(fmt::format("SELECT concat_ws('|', seq, request_id, actor, actor_role, "
                        "coalesce(from_state, 'null'), to_state, encode(items_hash, 'hex'), "
                        "coalesce(final_hash::text, 'null'), needs_role, self_approved) "
                        "FROM request_events WHERE org_id = '{}'",
                        org)),
      fmt::format("1|{}|user:usr_10000000000000000000000000|tech|null|pending|{}|null|admin|f",
                  v->id, HexEncode(want)));
  // The audit line names each item by noun and verb only; argument values such as "lab" don't
  // appear in it. Doubled braces are fmt's way to write a single one.
  EXPECT_EQ(
      LastAudit(org, "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(
          R"(user:usr_10000000000000000000000000 request.file {} {{"kind": "change", "items": ["device )"
          R"(rename", "tag add"], "targets": ["dev_b", "dev_a"], "items_hash": )"
          R"("{}", "needs_role": "admin"}})",
          v->id, HexEncode(want)));
  // The view carries no free text.
  EXPECT_EQ(json::Marshal(*v).find("Rename"), std::string::npos);
}

TEST_F(FileRequestTest, OpenCapCountsPendingAfterTheExpiryStep) {
  OrgID org = SeedOrg();
  SetSetting(org, "request_open_cap", "2");
  SetSetting(org, "request_ttl", R"("1h")");
  Result<RequestView> first = FileRequest(core, ctx, Filing(org.Text()));
  ASSERT_TRUE(first) << first.error().text();
  // Spaces the two filings half an hour apart, so with a ttl of 1h they expire at 1h and 1h30 and
  // can be told apart.
  now += 30min;
  ASSERT_TRUE(FileRequest(core, ctx, Filing(org.Text())));
  EXPECT_EQ(Refusal(FileRequest(core, ctx, Filing(org.Text()))),
            "refused by policy: you have 2 requests waiting, the most one person may: withdraw "
            "one or wait for a decision");
  // Someone else is not held by this person's cap.
  ASSERT_TRUE(FileRequest(core, ctx, Filing(org.Text(), "usr_20000000000000000000000000")));

  // The first one's expiry passes: the filing's own expiry step frees a place.
  now += 30min;
  // The time is now exactly the first request's expiry, which already counts as expired. The
  // second has 30 minutes left, so one place is free and this filing takes it.
  Result<RequestView> third = FileRequest(core, ctx, Filing(org.Text()));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(Value(fmt::format("SELECT state FROM requests WHERE id = '{}'", first->id)), "expired");
  // Events 1 to 3 are the three filings that passed, one of them by the other person. The refused
  // filing took no number, so the expiry gets 4 and the filing that triggered it gets 5.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws('|', seq, actor, actor_role, from_state, to_state) "
                              "FROM request_events WHERE request_id = '{}' ORDER BY seq DESC "
                              "LIMIT 1",
                              first->id)),
            "4|system:request-expiry|system|pending|expired");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM request_events "
                              "WHERE org_id = '{}'",
                              org)),
            "1,2,3,4,5");
}

TEST_F(FileRequestTest, FilingOffRefusesAndRollsBackItsExpiries) {
  OrgID org = SeedOrg();
  SetSetting(org, "request_ttl", R"("1h")");
  Result<RequestView> decided = FileRequest(core, ctx, Filing(org.Text()));
  Result<RequestView> waiting = FileRequest(core, ctx, Filing(org.Text()));
  ASSERT_TRUE(decided && waiting);
  // Switched off only after two requests are in place, to show that the setting stops new filings
  // and leaves earlier ones alone.
  SetSetting(org, "request_filing", R"("off")");
  const std::string off =
      "refused by policy: this org has request filing off (request_filing): ask an Admin "
      "directly";
  // Filed by someone with no open requests, so the refusal can't come from a personal cap.
  EXPECT_EQ(Refusal(FileRequest(core, ctx, Filing(org.Text(), "usr_20000000000000000000000000"))),
            off);
  // What was filed before stays and is still decided.
  EXPECT_TRUE(DecideRequest(
      core, ctx, org, decided->id,
      {.State = RequestState::kApproved, .Actor = "user:usr_t", .ActorRole = "tech"}));

  // Moves past the 1h ttl, so the next filing would expire the waiting request if its transaction
  // went through.
  now += 2h;
  EXPECT_EQ(Refusal(FileRequest(core, ctx, Filing(org.Text(), "usr_20000000000000000000000000"))),
            off);
  // The refused transaction's expiry of the waiting request went with it.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM requests WHERE id = '{}'", waiting->id)),
            "pending");
  // Two filings and one approval. An expiry event from the refused filing would make it four.
  EXPECT_EQ(Events(org), 3);
}

TEST_F(FileRequestTest, FiftyADayWhoeverFilesWhateverTheirState) {
  OrgID org = SeedOrg();
  for (int i = 0; i < 50; ++i) {
    // Ten people file five each, which keeps everyone under the default open cap of 10 and leaves
    // the org's daily limit as the only one in reach. The number is padded with zeros to 26 digits
    // to form an id.
    Result<RequestView> r =
        FileRequest(core, ctx, Filing(org.Text(), fmt::format("usr_{:026}", i % 10)));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  // Withdrawn requests must still count towards the day's 50, or these 20 would make room for
  // more.
  Sql(
      fmt::format("UPDATE requests SET state = 'withdrawn' WHERE org_id = '{}' AND id IN "
                  "(SELECT id FROM requests WHERE org_id = '{}' LIMIT 20)",
                  org, org));
  const std::string refusal =
      "refused by policy: this org has filed 50 requests in the last 24 hours, the most it may: "
      "file it later";
  EXPECT_EQ(Refusal(FileRequest(core, ctx, Filing(org.Text(), "usr_NEW00000000000000000000000"))),
            refusal);
  // A request filed exactly 24 hours ago still counts; one a microsecond older doesn't.
  std::string oldest = Value(
      fmt::format("SELECT id FROM requests WHERE org_id = '{}' ORDER BY created_at LIMIT 1", org));
  // Puts one request exactly on the edge of the 24-hour window: the count stays at 50 and the
  // filing is refused.
  Sql(fmt::format("UPDATE requests SET created_at = '{}' WHERE id = '{}'", TS(now - 24h), oldest));
  EXPECT_EQ(Refusal(FileRequest(core, ctx, Filing(org.Text(), "usr_NEW00000000000000000000000"))),
            refusal);
  // One microsecond further back drops it out of the window, which leaves 49 and lets the next
  // filing in.
  Sql(fmt::format("UPDATE requests SET created_at = '{}' WHERE id = '{}'", TS(now - 24h - 1us),
                  oldest));
  EXPECT_TRUE(FileRequest(core, ctx, Filing(org.Text(), "usr_NEW00000000000000000000000")));
}

TEST_F(FileRequestTest, ConcurrentFilingsHoldTheCapAndAGapFreeLog) {
  OrgID org = SeedOrg();
  SetSetting(org, "request_open_cap", "3");
  // Counted from several threads at once, hence atomic. A thread that fails for another reason
  // adds to neither, so the totals would then fall short of eight.
  std::atomic<int> filed{0}, capped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Half the threads file as one person, the rest as one person each.
      std::string user =
          i % 2 == 0 ? "usr_SAME0000000000000000000000" : fmt::format("usr_{:026}", i);
      Result<RequestView> r = FileRequest(core, ctx, Filing(org.Text(), user));
      if (r)
        ++filed;
      else if (r.error().text().starts_with("refused by policy: you have 3 requests waiting"))
        ++capped;
    });
  for (std::thread& t : threads) t.join();
  // Threads 0, 2, 4 and 6 file as the same person under a cap of 3, so three pass and one is
  // capped. The other four each file once and pass: 3 + 4 = 7.
  EXPECT_EQ(filed.load(), 7);
  EXPECT_EQ(capped.load(), 1);
  EXPECT_EQ(Count(fmt::format("FROM requests WHERE org_id = '{}' AND requested_by = "
                              "'user:usr_SAME0000000000000000000000'",
                              org)),
            3);
  // Seven filings give the numbers 1 to 7 with none missing or repeated, so the capped thread used
  // none up.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM request_events "
                              "WHERE org_id = '{}'",
                              org)),
            "1,2,3,4,5,6,7");
}

}  // namespace requests_test
}  // namespace korvel::core
