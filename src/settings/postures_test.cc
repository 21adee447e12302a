/*
 * Checks the posture functions against the real registry, so a changed row, preset or ceiling
 * there can fail a test here. The preset table below is a second copy of the registry's presets,
 * written out by hand, and the Overlay and Move tests build their expected results from it. Stored
 * values are raw JSON, which is why most literals carry their own quotes, while display texts such
 * as 3h have none. Several tests also confirm that the passed map is unchanged.
 */
#include "settings/postures.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace korvel::settings {
namespace {

// The 18 posture-moved settings with their presets, relaxed/standard/strict.
const std::map<std::string, std::array<std::string, 3>> kPresets = {
    {"write_window", {"12h", "3h", "0"}},
    {"write_window_browser", {"same", "same", "0"}},
    {"window_device_resume", {"ride", "ride", "ask"}},
    {"browser_access", {"full", "full", "view"}},
    {"dezu", {"allow", "allow", "refuse"}},
    {"admin_device_approval", {"oidc-auto", "oidc-auto", "manual"}},
    {"api_key_creator_left", {"suspend", "suspend", "suspend"}},
    {"tech_device_approval", {"oidc-auto", "manual", "manual"}},
    {"tech_mints_per_24h", {"30", "30", "3"}},
    {"tech_selfserve_lifetime", {"10h", "10h", "4h"}},
    {"tech_names", {"on", "on", "off"}},
    {"request_filing", {"on", "on", "on"}},
    {"request_open_cap", {"10", "10", "5"}},
    {"request_ttl", {"336h", "336h", "168h"}},
    {"join_require_tpm", {"false", "false", "true"}},
    {"outside_tech_link", {"any", "any", "any"}},
    {"session_length", {"16h", "16h", "8h"}},
    {"grant_intake", {"allowed", "allowed", "allowed"}},
};

// The effective map shown as display texts.
std::map<std::string, std::string> Shown(const StoredMap& effective) {
  // Turns raw JSON into display text so that it can be compared with the preset table. A key
  // outside the registry keeps its raw value.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : effective) {
    auto [row, ok] = Lookup(k);
    out[k] = ok ? row.Show(v, true) : v;
  }
  return out;
}

std::map<std::string, std::string> PresetsOf(int posture) {
  // The index follows the table's columns: 0 is relaxed, 1 standard and 2 strict.
  std::map<std::string, std::string> out;
  for (const auto& [k, p] : kPresets) out[k] = p[posture];
  return out;
}

TEST(PostureOf, ReadsOnlyTheThreeNames) {
  struct Case {
    const char* stored;  // null: unset
    const char* posture;
  };
  const Case cases[] = {
      {nullptr, "standard"},     {R"("relaxed")", "relaxed"}, {R"("standard")", "standard"},
      {R"("strict")", "strict"}, {R"("custom")", "strict"},   {"1", "strict"},
      {R"("Strict")", "strict"}, {"not json", "strict"},
  };
  for (const Case& c : cases) {
    StoredMap m;
    // A null case leaves the key out, since a missing key is what counts as unset; an empty text
    // would be unreadable and give strict.
    if (c.stored) m["security_posture"] = c.stored;
    EXPECT_EQ(PostureOf(m), c.posture) << (c.stored ? c.stored : "unset");
  }
}

TEST(Raw, ByKind) {
  auto raw = [](std::string_view text, const char* key) { return Raw(text, Lookup(key).first); };
  EXPECT_EQ(raw("3h", "write_window"), R"("3h")");
  EXPECT_EQ(raw("10h", "tech_lifetime_max"), R"("10h")");
  // The one rewritten text: a duration's 0 is stored as 0s. Counts, booleans, lists and fractions
  // below come back without added quotes.
  EXPECT_EQ(raw("0", "oidc_max_auth_age"), R"("0s")");
  EXPECT_EQ(raw("100", "tech_mints_per_24h"), "100");
  EXPECT_EQ(raw("true", "join_require_tpm"), "true");
  EXPECT_EQ(raw("[]", "tech_mintable"), "[]");
  EXPECT_EQ(raw("0.5", "renew_fraction"), "0.5");
}

TEST(Effective1, ByGroupAndPresence) {
  struct Case {
    const char* key;
    const char* stored;  // null: no row
    const char* posture;
    const char* want;  // null: no value
  };
  const Case cases[] = {
      // Not security: as stored, or nothing.
      {"dormant_after", R"("99999h")", "strict", R"("99999h")"},
      {"dormant_after", R"(garbage)", "strict", "garbage"},
      {"dormant_after", nullptr, "strict", nullptr},
      {"tls_reload_units", nullptr, "standard", nullptr},
      // Security, set: as stored, clamped to the ceiling, or the fallback.
      {"write_window", R"("8h")", "strict", R"("8h")"},
      {"tech_mints_per_24h", "500", "standard", "100"},
      {"tech_mints_per_24h", R"("many")", "standard", "0"},
      {"tech_selfserve_lifetime", R"("12h")", "relaxed", R"("10h")"},
      {"tech_selfserve_lifetime", R"(12)", "relaxed", R"("4h")"},
      {"identity_checkin_alarm", "0", "standard", "0"},
      {"oidc_max_auth_age", R"("0")", "standard", R"("0")"},
      {"oidc_max_auth_age", R"("-5m")", "standard", R"("24h")"},
      {"join_require_tpm", "null", "relaxed", "true"},
      {"security_posture", R"("custom")", "strict", R"("strict")"},
      // Security, unset: the posture's preset, or nothing.
      {"write_window", nullptr, "strict", R"("0")"},
      {"write_window", nullptr, "relaxed", R"("12h")"},
      {"join_require_tpm", nullptr, "strict", "true"},
      {"tech_mints_per_24h", nullptr, "strict", "3"},
      {"home_approval_ttl", nullptr, "strict", nullptr},
      {"security_posture", nullptr, "standard", nullptr},
  };
  for (const Case& c : cases) {
    auto [row, ok] = Lookup(c.key);
    // Stops at an unknown key. Lookup would hand back the empty row, which is not in the security
    // group, and the case would then test the wrong branch.
    ASSERT_TRUE(ok) << c.key;
    // The posture goes in directly, so these cases do not depend on PostureOf. The has_row flag is
    // what tells an unset setting from one stored as empty text.
    std::optional<std::string> got =
        Effective1(c.stored ? c.stored : "", c.stored != nullptr, c.posture, row);
    if (c.want) {
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(*got, c.want) << c.key;
    } else {
      // The message is evaluated only when the check fails, that is when got holds a value, so
      // reading it there is valid.
      EXPECT_FALSE(got) << c.key << " gave " << *got;
    }
  }
}

TEST(Overlay, EmptyMapIsTheStandardPresets) {
  const StoredMap empty;
  EXPECT_EQ(PostureOf(empty), "standard");
  // Equality of the whole maps also proves that settings without a preset stay absent instead of
  // being filled with their defaults.
  EXPECT_EQ(Shown(Overlay(empty)), PresetsOf(1));
  // Presets take no part in the version: with no stored rows, nothing is fed to the hasher.
  EXPECT_EQ(Version(empty), Sha256Hex(std::string_view()).substr(0, 16));
  EXPECT_EQ(Version(empty), "e3b0c44298fc1c14");
}

TEST(Overlay, UnreadablePostureCountsAsStrict) {
  for (const char* stored : {R"("custom")", "1", R"("Strict")"}) {
    StoredMap m{{"security_posture", stored}};
    StoredMap eff = Overlay(m);
    // Two separate paths must agree here. PostureOf picks the strict presets, while the
    // security_posture row's own value fails to parse and becomes that row's fallback.
    EXPECT_EQ(eff.at("security_posture"), R"("strict")") << stored;
    std::map<std::string, std::string> want = PresetsOf(2);
    want["security_posture"] = "strict";
    EXPECT_EQ(Shown(eff), want) << stored;
    EXPECT_EQ(m.at("security_posture"), stored);  // the argument is untouched
  }
}

TEST(Overlay, KeepsForeignKeysAndClampsWithoutWritingBack) {
  StoredMap m{{"some_future_key", "{\"x\":1}"},
              {"tech_mints_per_24h", "500"},
              {"dormant_after", R"("garbage")"},
              {"renew_fraction", "0.75"}};
  StoredMap eff = Overlay(m);
  EXPECT_EQ(eff.at("some_future_key"), "{\"x\":1}");
  // The stored 500 is past the ceiling of 100, so 100 counts, yet the stored map still says 500 at
  // the end.
  EXPECT_EQ(eff.at("tech_mints_per_24h"), "100");
  // Not a security setting, so there is no fallback even though the text is no duration.
  EXPECT_EQ(eff.at("dormant_after"), R"("garbage")");
  EXPECT_EQ(eff.at("renew_fraction"), "0.75");
  EXPECT_EQ(m.at("tech_mints_per_24h"), "500");
  // Neither key was stored and neither has a preset, so the overlay must not invent them.
  EXPECT_FALSE(eff.contains("security_posture"));
  EXPECT_FALSE(eff.contains("home_approval_ttl"));
}

TEST(Pins, SetPostureMovedKeysInRegistryOrder) {
  StoredMap m{{"security_posture", R"("strict")"},
              {"session_length", R"("8h")"},
              {"write_window", R"("3h")"},
              {"home_approval_ttl", R"("5m")"},
              {"dormant_after", R"("10h")"}};
  // Map order would put session_length first; registry order puts write_window first. The posture
  // itself, home_approval_ttl and dormant_after are set too, but no posture moves them, so they
  // are not pins.
  EXPECT_EQ(Pins(m), (std::vector<std::string>{"write_window", "session_length"}));
  EXPECT_TRUE(Pins({}).empty());
}

TEST(Move, StrictOrgWithItsOwnWindowToRelaxed) {
  StoredMap m{{"security_posture", R"("strict")"}};
  // With nothing of its own stored, the org gets the strict preset 0. Once it stores 3h, that
  // value wins over the preset.
  EXPECT_EQ(Overlay(m).at("write_window"), R"("0")");
  m["write_window"] = R"("3h")";
  m["home_approval_ttl"] = R"("30m")";
  m["unknown_key"] = "7";
  EXPECT_EQ(Overlay(m).at("write_window"), R"("3h")");
  EXPECT_EQ(Pins(m), std::vector<std::string>{"write_window"});

  MoveResult r = Move(m, "relaxed");
  // The org's own write_window is dropped so that the relaxed preset can apply. The other two
  // entries stay: one has no preset, the other is not in the registry.
  EXPECT_EQ(r.Stored, (StoredMap{{"security_posture", R"("relaxed")"},
                                 {"home_approval_ttl", R"("30m")"},
                                 {"unknown_key", "7"}}));
  // The change starts from the org's own 3h, not from the strict preset 0, which is why this row
  // is written separately from the loop below.
  std::vector<Change> want = {{"write_window", "3h", "12h", true}};
  for (const auto& [key, p] : kPresets)
    if (key != "write_window" && p[2] != p[0]) want.push_back({key, p[2], p[0], false});
  // The want list is in preset-table order; the answer is in registry order.
  std::vector<std::string> order;
  for (const Setting& s : Registry()) order.push_back(s.Key);
  // Gives a key's place in the registry as an iterator into order, so comparing two of them
  // compares registry positions.
  auto pos = [&](const std::string& k) { return std::find(order.begin(), order.end(), k); };
  std::sort(want.begin(), want.end(),
            [&](const Change& a, const Change& b) { return pos(a.Key) < pos(b.Key); });
  // Replaces the placeholder flags with the registry's own verdict.
  for (Change& c : want) c.Looser = Lookup(c.Key).first.Looser(c.To, c.From);
  EXPECT_EQ(r.Changes, want);
  // Needed besides the comparison above, whose flags come from Looser itself: a wrong but
  // consistent Looser would pass there and fail here.
  for (const Change& c : r.Changes) EXPECT_TRUE(c.Looser) << c.Key;
  EXPECT_EQ(m.at("write_window"), R"("3h")");  // the argument is untouched
}

TEST(Move, StandardToStrictWithNothingSet) {
  MoveResult r = Move({}, "strict");
  std::vector<std::string> keys;
  for (const Change& c : r.Changes) {
    keys.push_back(c.Key);
    EXPECT_FALSE(c.Looser) << c.Key;
  }
  // Lists the 13 rows whose standard and strict presets differ. The other five are left out, among
  // them tech_device_approval, which is manual under both and differs only under relaxed.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "write_window", "write_window_browser", "window_device_resume",
                      "browser_access", "dezu", "admin_device_approval", "tech_mints_per_24h",
                      "tech_selfserve_lifetime", "tech_names", "request_open_cap", "request_ttl",
                      "join_require_tpm", "session_length"}));
  EXPECT_EQ(r.Changes.front(), (Change{"write_window", "3h", "0", false}));
  EXPECT_EQ(r.Changes[1], (Change{"write_window_browser", "same", "0", false}));
  // A move stores the posture name alone. The presets are looked up again by each overlay and are
  // not copied into the org's rows.
  EXPECT_EQ(r.Stored, (StoredMap{{"security_posture", R"("strict")"}}));
}

TEST(Version, HashesStoredSecurityTexts) {
  StoredMap m{{"tech_mints_per_24h", R"("many")"}, {"write_window", R"("3h")"}};
  // Spells out the hashed bytes: key, equals sign, text and newline for each row. Here
  // write_window comes first by registry order, though the map sorts it last. The unreadable count
  // enters as a question mark plus its raw JSON, quotes included.
  EXPECT_EQ(
      Version(m),
      Sha256Hex(std::string_view("write_window=3h\ntech_mints_per_24h=?\"many\"\n")).substr(0, 16));

  // The same values in other JSON forms hash alike.
  StoredMap a{{"event_alarm_devices", "3"}, {"request_ttl", R"("1h30m")"}};
  // 3.0 is a whole number and reads as 3. Both durations read as 90m, because 90 minutes is not a
  // whole number of hours.
  StoredMap b{{"event_alarm_devices", "3.0"}, {"request_ttl", R"("90m")"}};
  EXPECT_EQ(Version(a), Version(b));
  // Operational settings and unknown keys play no part.
  StoredMap c = a;
  // This row is skipped for its group, and the unknown key below is not met at all, since Version
  // loops over the registry.
  c["dormant_after"] = R"("10h")";
  c["unknown_key"] = "1";
  EXPECT_EQ(Version(c), Version(a));
  // The posture itself does.
  StoredMap d = a;
  d["security_posture"] = R"("strict")";
  // security_posture is itself a security row, so storing it adds a line to the hash.
  EXPECT_NE(Version(d), Version(a));
  EXPECT_EQ(Version(a).size(), 16u);
}

TEST(Floors, FifteenInOrder) {
  const std::vector<Floor>& f = Floors();
  ASSERT_EQ(f.size(), 15u);
  // IDs count from 1 and the index from 0, so f[8] below is F9 and f[11] is F12.
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].ID, "F" + std::to_string(i + 1));
  EXPECT_EQ(f[8].Text, "A session lasts at most 16 h; an org may only shorten it");
  // Decisions keep the order they are written in; they are not sorted.
  EXPECT_EQ(f[11].Decisions, (std::vector<int>{551, 530, 536}));
}

}  // namespace
}  // namespace korvel::settings
