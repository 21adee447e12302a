/*
 * Checks the posture view and the move between postures on two levels. The pure cases hand a
 * settings map to postureView, or a built record to json::Marshal, and look at the result. The
 * PostureTest cases run on an org in the database: Store plants settings without SetPosture, Move
 * reads the current version and calls SetPosture, and the case then compares stored settings,
 * generation and audit lines. Expected row keys and floors come from the settings registry, while
 * the write_window presets are spelled out here and must follow it.
 */
#include "core/stepup/posture.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "settings/registry.h"

namespace korvel::core {
namespace posture_test {

// The pointer leads into v.rows, so it holds only while v lives unchanged; null means that v has
// no row for key.
const PostureRow* RowOf(const PostureView& v, std::string_view key) {
  for (const PostureRow& r : v.rows)
    if (r.key == key) return &r;
  return nullptr;
}

TEST(PostureView, WhereEachValueComesFrom) {
  // Each stored value is JSON text: "strict" in its quotes is a readable posture, 7 is not. An
  // unreadable or unknown posture counts as strict, while nothing stored at all means standard. In
  // the last case relaxed would give a window of 12h, but the stored 1h wins, so its source is
  // "own" and the org counts as custom.
  struct Case {
    const char* name;
    SettingsMap stored;
    std::string posture;
    bool custom;
    std::vector<std::string> pins;
    std::string window, window_source;
  } cases[] = {
      {"nothing stored", {}, "standard", false, {}, "3h", "posture"},
      {"strict", {{"security_posture", R"("strict")"}}, "strict", false, {}, "0", "posture"},
      {"unreadable posture", {{"security_posture", "7"}}, "strict", false, {}, "0", "posture"},
      {"unknown posture", {{"security_posture", R"("lax")"}}, "strict", false, {}, "0", "posture"},
      {"pinned window",
       {{"security_posture", R"("relaxed")"}, {"write_window", R"("1h")"}},
       "relaxed",
       true,
       {"write_window"},
       "1h",
       "own"},
  };
  for (const Case& c : cases) {
    PostureView v = postureView(c.stored);
    EXPECT_EQ(v.posture, c.posture) << c.name;
    EXPECT_EQ(v.custom, c.custom) << c.name;
    EXPECT_EQ(v.pins, c.pins) << c.name;
    EXPECT_EQ(v.version, settings::Version(c.stored)) << c.name;
    EXPECT_TRUE(v.reset) << c.name;
    EXPECT_EQ(RowOf(v, "security_posture"), nullptr) << c.name;
    const PostureRow* w = RowOf(v, "write_window");
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->value, c.window) << c.name;
    EXPECT_EQ(w->source, c.window_source) << c.name;
    EXPECT_EQ(w->postures, (std::map<std::string, std::string>{
                               {"relaxed", "12h"}, {"standard", "3h"}, {"strict", "0"}}))
        << c.name;
    EXPECT_EQ(w->values, (std::vector<std::string>{"0", "15m", "1h", "3h", "8h", "12h"})) << c.name;
    EXPECT_EQ(w->tighten, "admin") << c.name;
    EXPECT_EQ(w->loosen, "owner") << c.name;
    // Rows keep registry order and hold nothing but security settings.
    size_t at = 0;
    // Walks the registry and v.rows in step: at moves on only for a setting that belongs in the
    // view, so a missing, extra or misplaced row shows as a key mismatch here or as a wrong count
    // after the loop.
    for (const settings::Setting& row : settings::Registry()) {
      if (row.Group != "security" || row.Key == "security_posture") continue;
      ASSERT_LT(at, v.rows.size()) << c.name;
      EXPECT_EQ(v.rows[at++].key, row.Key) << c.name;
      // Nothing is stored here but the posture and the window.
      if (row.Key != "write_window") {
        EXPECT_EQ(v.rows[at - 1].source, row.InPostures() ? "posture" : "default")
            << c.name << " " << row.Key;
      }
    }
    EXPECT_EQ(at, v.rows.size()) << c.name;
    ASSERT_EQ(v.floors.size(), settings::Floors().size()) << c.name;
    EXPECT_EQ(v.floors.front(), settings::Floors().front().Text) << c.name;
  }
}

TEST(PostureView, JsonLeavesOutWhatIsEmpty) {
  auto parse = [](const PostureView& v) {
    Result<boost::json::value> j = json::Parse(json::Marshal(v));
    EXPECT_TRUE(j);
    return j ? j->as_object() : boost::json::object{};
  };
  boost::json::object plain = parse(postureView({}));
  EXPECT_FALSE(plain.contains("pins"));
  ASSERT_TRUE(plain.contains("settings"));
  EXPECT_FALSE(plain.contains("rows"));
  EXPECT_EQ(plain.at("reset"), true);
  // A row that follows no posture has no presets; a count has no values.
  bool followed = false, unfollowed = false;
  for (const boost::json::value& r : plain.at("settings").as_array()) {
    const boost::json::object& row = r.as_object();
    auto [s, found] = settings::Lookup(std::string_view(row.at("key").as_string()));
    ASSERT_TRUE(found);
    EXPECT_EQ(row.contains("postures"), s.InPostures()) << s.Key;
    EXPECT_EQ(row.contains("values"),
              s.Kind == settings::SettingKind::kEnum || s.Kind == settings::SettingKind::kBool)
        << s.Key;
    (s.InPostures() ? followed : unfollowed) = true;
  }
  // Without this the loop could pass on a registry where every setting follows a posture, or none
  // does, and prove only one half.
  EXPECT_TRUE(followed && unfollowed);
  boost::json::object pinned = parse(postureView({{"write_window", R"("1h")"}}));
  EXPECT_EQ(pinned.at("pins"), boost::json::array{"write_window"});
}

TEST(PostureMove, JsonWritesChangesOrNull) {
  PostureMove none{.from = "custom(strict)", .to = "strict"};
  EXPECT_EQ(json::Marshal(none),
            R"j({"from":"custom(strict)","to":"strict","changes":null,"needs_owner":false})j");
  PostureMove m{.from = "strict",
                .to = "relaxed",
                .changes = {{"write_window", "0", "12h", true}},
                .needs_owner = true};
  EXPECT_EQ(
      json::Marshal(m),
      R"({"from":"strict","to":"relaxed","changes":[{"Key":"write_window","From":"0","To":"12h","Looser":true}],"needs_owner":true})");
}

class PostureTest : public testing::OrgFixture {
 protected:
  // Writes the row by SQL, past SetPosture, so no move is audited for it. json_value is JSON text:
  // a string brings its own quotes.
  void Store(std::string_view org, std::string_view key, std::string_view json_value) {
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') ON CONFLICT "
        "(org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org, key, json_value));
  }
  // All the org's settings as one comparable text: key=value pairs joined by commas in key order,
  // strings with their JSON quotes, empty when nothing is stored.
  std::string Stored(std::string_view org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(key || '=' || value::text, ',' ORDER BY key), '') FROM "
        "org_settings WHERE org_id = '{}'",
        org));
  }
  std::string VersionOf(std::string_view org) {
    Result<PostureView> v = ShowPosture(core, ctx, ParsedOrg(org));
    EXPECT_TRUE(v) << v.error().text();
    return v ? v->version : "";
  }
  // "-" stands for the version read just now. An empty string is passed on as it is, which lets a
  // case test the empty version.
  Result<PostureMove> Move(std::string_view org, std::string_view to, bool owner,
                           std::string version = "-") {
    if (version == "-") version = VersionOf(org);
    return SetPosture(core, ctx, ParsedOrg(org), to, version, "user:u1", owner);
  }
};

TEST_F(PostureTest, OnlyTheThreeNamesBeforeAnyTransaction) {
  // An org that doesn't exist shows that no transaction ran.
  for (std::string_view p : {"Strict", "strict ", "", "custom"}) {
    Result<PostureMove> r =
        SetPosture(core, ctx, ParsedOrg("org_nowhere"), p, "v", "user:u1", true);
    // The name must match exactly, case and spaces included. The refusal speaks of the posture
    // although org_nowhere doesn't exist either, so the name is checked first.
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), "refused by policy: the posture is relaxed, standard or strict");
  }
}

TEST_F(PostureTest, LooseningNeedsAnOwner) {
  OrgID org = SeedOrg();
  Store(org, "security_posture", R"("strict")");
  std::string before = Stored(org);
  int64_t gen = Gen(org);

  // may_loosen is false here: relaxed takes write_window from 0 to 12h, so the whole move is
  // refused and nothing of it is stored.
  Result<PostureMove> admin = Move(org, "relaxed", false);
  ASSERT_FALSE(admin);
  EXPECT_TRUE(Is(admin.error(), kErrRefused));
  EXPECT_EQ(Stored(org), before);
  EXPECT_EQ(AuditLines(org), 0);

  Result<PostureMove> owner = Move(org, "relaxed", true);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->from, "strict");
  EXPECT_EQ(owner->to, "relaxed");
  EXPECT_TRUE(owner->needs_owner);
  std::vector<std::string> looser;
  for (const settings::Change& ch : owner->changes)
    if (ch.Looser) looser.push_back(ch.Key);
  ASSERT_FALSE(looser.empty());
  EXPECT_NE(std::ranges::find(looser, "write_window"), looser.end());
  // The Admin's refusal named every setting the move loosens.
  EXPECT_EQ(admin.error().text(),
            fmt::format("refused by policy: only an Owner moves the org to relaxed: it loosens "
                        "{}; any Admin may move it stricter",
                        fmt::join(looser, ", ")));
  EXPECT_EQ(Stored(org), R"(security_posture="relaxed")");
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || subject"),
            "user:u1 org.posture.set " + org.Text());
  EXPECT_EQ(LastAudit(org, "detail->>'needs_owner'"), "true");
  EXPECT_EQ(LastAudit(org, "detail->>'from'"), "strict");
  EXPECT_EQ(LastAudit(org, "jsonb_array_length(detail->'changes')"),
            std::to_string(owner->changes.size()));

  // Back to strict: any Admin may.
  Result<PostureMove> back = Move(org, "strict", false);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->needs_owner);
  // With no pins on either side, the two postures differ in the same settings whichever way the
  // org moves.
  EXPECT_EQ(back->changes.size(), owner->changes.size());
}

TEST_F(PostureTest, AMoveDropsThePins) {
  OrgID org = SeedOrg();
  Store(org, "write_window", R"("12h")");    // looser than standard's 3h
  Store(org, "dormant_after", R"("720h")");  // not a security setting: stays
  // From the pinned 12h to standard's 3h is stricter, so dropping this pin needs no Owner.
  Result<PostureMove> r = Move(org, "standard", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->from, "custom(standard)");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0], (settings::Change{"write_window", "12h", "3h", false}));
  EXPECT_EQ(Stored(org), R"(dormant_after="720h",security_posture="standard")");

  // The same posture again, without pins: nothing changes, still audited.
  int64_t lines = AuditLines(org), gen = Gen(org);
  Result<PostureMove> again = Move(org, "standard", false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->from, "standard");
  EXPECT_TRUE(again->changes.empty());
  EXPECT_EQ(AuditLines(org), lines + 1);
  EXPECT_GT(Gen(org), gen);
  // jsonb orders members by key length, then by bytes, so "to" comes before "from" whatever order
  // they were written in.
  EXPECT_EQ(LastAudit(org, "detail::text"),
            R"({"to": "standard", "from": "standard", "changes": null, "needs_owner": false})");
}

TEST_F(PostureTest, AMoveRestsOnTheVersionRead) {
  OrgID org = SeedOrg();
  std::string read = VersionOf(org);
  Store(org, "session_length", R"("8h")");  // another Admin's change
  std::string before = Stored(org);
  // may_loosen is set, so the version is the only ground left to refuse the move: first the one
  // read before the change above, then the empty one.
  for (const std::string& version : {read, std::string()}) {
    Result<PostureMove> r = Move(org, "strict", true, version);
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error().text(),
              "refused by policy: the org's security settings changed since you read them: read "
              "them again (posture show)");
  }
  EXPECT_EQ(Stored(org), before);
  EXPECT_EQ(AuditLines(org), 0);
}

TEST_F(PostureTest, ConcurrentMovesOnOneReadLandOnce) {
  OrgID org = SeedOrg();
  std::string read = VersionOf(org);
  constexpr int kMovers = 8;
  // One slot per thread, sized up front: each thread writes its own element and none resizes the
  // vector, so no lock is needed. A slot still holding "not run" would fail the text check below.
  std::vector<Result<PostureMove>> got(kMovers, Fail("not run"));
  std::vector<std::thread> movers;
  for (int i = 0; i < kMovers; ++i)
    movers.emplace_back([&, i] {
      // All eight carry the same read version. The first move to land stores a posture and so
      // changes the version; the other seven must then find theirs outdated, whichever posture
      // they ask for.
      got[i] = SetPosture(core, ctx, org, i % 2 ? "strict" : "relaxed", read, "user:u1", true);
    });
  for (std::thread& t : movers) t.join();
  int landed = 0;
  for (const Result<PostureMove>& r : got) {
    if (r) {
      ++landed;
      continue;
    }
    // A loser must be refused for its outdated version; another error, such as one from the
    // database, fails the case.
    EXPECT_TRUE(r.error().text().find("changed since you read them") != std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(landed, 1);
  EXPECT_EQ(AuditLines(org), 1);
}

}  // namespace posture_test
}  // namespace korvel::core
