// The API key statements against PostgreSQL as the control role: the
// instance index and the org scope, the table's refusals, expiry and
// suspension, the notices, the usage counters, the last-use stamp and the
// trim.
#include "store/db/apikeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/fed_testing.h"
#include "store/db/models_fed.h"

namespace korvel::store::db {
namespace {

using namespace fedtest;

// Exercises the typed functions inside transactions that the fixture opens with an org scope
// (InOrg, TryInOrg) or without one (Unscoped). Each test makes its own orgs, users and key ids, so
// rows of other tests do not disturb it. States and past times that the typed functions cannot
// write are set between transactions by raw Sql, and results are read back through the functions
// or as text through Value and Col. Limits are checked on both sides, with times derived from the
// transaction's own clock or from a fixed instant.
IPPrefix Net(const char* s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix();
}
// Text that does not parse fails the test but still yields a default address, so the remaining
// checks run.
IPAddr Addr(const std::string& s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr();
}

// Key builds a row the table accepts once it has a valid expiry, so a test changes only the field
// it is about. Insert supplies that expiry and commits the row in its own org's scope.
class ApikeysQueryTest : public FedQueryTest {
 protected:
  // A key id of the table's form, unique in the process.
  static std::string NewKeyID() {
    int n = Serial();
    std::string id = "k";
    // Writes the serial in base 26 with the lowest digit first, padded with 'a' to 15 letters: 27
    // gives "kbb" and then thirteen 'a'. Fifteen digits hold any int, so different serials give
    // different ids. Ids do not sort in the order they were made: serial 26 ("kab...") comes
    // before serial 25 ("kza...").
    for (int i = 0; i < 15; ++i, n /= 26) id += static_cast<char>('a' + n % 26);
    return id;
  }
  // The values stand in the member order of InsertAPIKeyParams. The secret hash is the same for
  // every key, so tests tell keys apart by id, and the name repeats the id so that a returned row
  // can be matched to its key.
  static InsertAPIKeyParams Key(const std::string& org, const std::string& id,
                                const std::string& creator, Time expires) {
    return {ParsedOrg(org), id,      "key " + id, Hash32(7), {"devices:read"}, {},
            "read",         creator, false,       expires};
  }
  // Inserts a key that expires `life` after the transaction's time; returns
  // that time.
  Time Insert(const std::string& org, InsertAPIKeyParams p, std::chrono::microseconds life) {
    Time now{};
    InOrg(org, [&](Tx& tx) {
      now = TxNow(tx);
      // Replaces whatever expiry the caller put in, which is why callers pass {} to Key. Taking
      // the time from the transaction keeps the life exact against the database's clock, not the
      // test machine's.
      p.expires_at = now + life;
      ASSERT_TRUE(InsertAPIKey(ctx, tx, p)) << p.id;
    });
    return now;
  }
  // The expression is pasted in as SQL, so a caller can join several columns into one value. The
  // id is quoted as it stands, which suits ids made of letters only.
  std::string Col(const std::string& id, const std::string& expr) {
    return Value("SELECT " + expr + " FROM api_keys WHERE id = '" + id + "'");
  }
};

// Reads one key from three places: no scope, another org's scope and its own. Only the index
// lookup works without a scope.
TEST_F(ApikeysQueryTest, IndexAndScope) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  std::string user = NewUser();
  std::string id = NewKeyID();
  Insert(org, Key(org, id, user, {}), days(30));
  Unscoped([&](Tx& tx) {
    auto found = APIKeyOrg(ctx, tx, id);
    ASSERT_TRUE(found) << Text(found);
    EXPECT_EQ(*found, org);
    EXPECT_TRUE(NoRows(APIKeyOrg(ctx, tx, NewKeyID())));
    // Without a scope the key's own row stays hidden.
    EXPECT_TRUE(NoRows(GetAPIKey(ctx, tx, {ParsedOrg(org), id})));
  });
  // The arguments name the right org and only the transaction's scope is foreign, so the missing
  // row shows that the scope hides it and not the WHERE clause.
  InOrg(other, [&](Tx& tx) { EXPECT_TRUE(NoRows(GetAPIKey(ctx, tx, {ParsedOrg(org), id}))); });
  InOrg(org, [&](Tx& tx) {
    auto key = GetAPIKey(ctx, tx, {ParsedOrg(org), id});
    ASSERT_TRUE(key) << Text(key);
    EXPECT_EQ(key->secret_sha256, Hash32(7));
    // The insert names neither state nor reason, so these values come from the table's defaults.
    EXPECT_EQ(Text(key->state), "active");
    EXPECT_EQ(key->suspended_reason, "");
    EXPECT_EQ(key->last_used_at, std::nullopt);
    EXPECT_EQ(key->last_used_ip, std::nullopt);
  });
}

// Each case changes one acceptable key and names the SQLSTATE it expects: 23514 is a check
// violation, 23503 a foreign key violation, 42501 insufficient privilege, and an empty string
// means the insert succeeds.
TEST_F(ApikeysQueryTest, RefusedKeys) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  std::string user = NewUser();
  std::vector<IPPrefix> twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one.push_back(Net(fmt::format("10.{}.0.0/16", i).c_str()));
  std::vector<IPPrefix> twenty(twenty_one.begin(), twenty_one.end() - 1);
  struct Case {
    const char* name;
    std::function<void(InsertAPIKeyParams&)> change;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"a read key without an allow list", [](InsertAPIKeyParams&) {}, ""},
      {"IPv4 /16", [](InsertAPIKeyParams& p) { p.ip_allow = {Net("10.1.0.0/16")}; }, ""},
      {"IPv4 /15", [](InsertAPIKeyParams& p) { p.ip_allow = {Net("10.0.0.0/15")}; }, "23514"},
      {"IPv6 /48", [](InsertAPIKeyParams& p) { p.ip_allow = {Net("2001:db8:1::/48")}; }, ""},
      {"IPv6 /47", [](InsertAPIKeyParams& p) { p.ip_allow = {Net("2001:db8::/47")}; }, "23514"},
      {"IPv4-mapped IPv6", [](InsertAPIKeyParams& p) { p.ip_allow = {Net("::ffff:a00:0/120")}; },
       "23514"},
      {"20 entries", [&](InsertAPIKeyParams& p) { p.ip_allow = twenty; }, ""},
      {"21 entries", [&](InsertAPIKeyParams& p) { p.ip_allow = twenty_one; }, "23514"},
      {"audit:read without an allow list", [](InsertAPIKeyParams& p) { p.scopes = {"audit:read"}; },
       "23514"},
      {"a write scope on a read key",
       [](InsertAPIKeyParams& p) {
         // The allow list is supplied so that the write scope on a read key is the only thing left
         // to refuse.
         p.scopes = {"requests:file"};
         p.ip_allow = {Net("10.1.0.0/16")};
       },
       "23514"},
      {"a write key without an allow list",
       [](InsertAPIKeyParams& p) {
         // Kind and scope agree here, which leaves the missing allow list as the only reason for
         // the refusal.
         p.scopes = {"requests:file"};
         p.kind = "write";
       },
       "23514"},
      {"a hash of 31 bytes", [](InsertAPIKeyParams& p) { p.secret_sha256 = Bytes(31, 1); },
       "23514"},
      {"an unknown creator", [](InsertAPIKeyParams& p) { p.created_by = "usr_nobody"; }, "23503"},
      {"another org's key", [&](InsertAPIKeyParams& p) { p.org_id = ParsedOrg(other); }, "42501"},
  };
  for (const Case& c : cases) {
    // Every case gets its own transaction, because after a failed statement PostgreSQL refuses
    // further work in the same one.
    Status st = TryInOrg(org, [&](Tx& tx) {
      // The life is exactly 90 days, so the accepted cases also show that the limit itself is
      // allowed. The case's change runs last and can override any field.
      InsertAPIKeyParams p = Key(org, NewKeyID(), user, TxNow(tx) + days(90));
      c.change(p);
      return InsertAPIKey(ctx, tx, p);
    });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
  Status st = TryInOrg(org, [&](Tx& tx) {
    // One second past the limit that the cases above just meet.
    return InsertAPIKey(ctx, tx, Key(org, NewKeyID(), user, TxNow(tx) + days(90) + seconds(1)));
  });
  EXPECT_EQ(SqlState(st), "23514") << "a life over 90 days: " << Text(st);
}

// Seeds keys in several states, runs the expiry as of ten days later and compares the ids and
// states returned. A seed with both times due must come back as expired, not revoked.
TEST_F(ApikeysQueryTest, ExpiryAndSuspension) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string user = NewUser();
  struct Seed {
    const char* name;
    const char* state;
    int expires_days;
    int revoke_days;   // 0: none
    const char* want;  // state after ExpireAPIKeys at +10 days; "" when not returned
  };
  // With the run at day 10, expiry at 20 and overlap end at 5 gives revoked, since only the second
  // is due. Expiry at 10 counts as due because the comparison includes equality.
  const Seed seeds[] = {
      {"expiry and overlap end both due", "active", 5, 5, "expired"},
      {"overlap end due", "active", 20, 5, "revoked"},
      {"expiry due exactly", "active", 10, 0, "expired"},
      {"a suspended key expires", "suspended", 5, 0, "expired"},
      {"a suspended key's overlap ends", "suspended", 20, 10, "revoked"},
      {"nothing due", "active", 20, 0, ""},
      {"already expired", "expired", 5, 0, ""},
      {"already revoked", "revoked", 20, 5, ""},
  };
  std::vector<std::string> ids;
  Time base{};
  InOrg(org, [&](Tx& tx) {
    // One transaction holds all the inserts, so a single base time serves every seed and the cases
    // due exactly on day 10 are exact.
    base = TxNow(tx);
    for (const Seed& s : seeds) {
      ids.push_back(NewKeyID());
      ASSERT_TRUE(InsertAPIKey(ctx, tx, Key(org, ids.back(), user, base + days(s.expires_days))));
    }
  });
  for (size_t i = 0; i < ids.size(); ++i) {
    const Seed& s = seeds[i];
    std::string revoke =
        s.revoke_days ? fmt::format("created_at + interval '{} days'", s.revoke_days) : "NULL";
    // A suspended seed gets a reason so that the later check has something the expiry must have
    // cleared.
    std::string reason = std::string(s.state) == "suspended" ? "creator-left" : "";
    Sql(
        fmt::format("UPDATE api_keys SET state = '{}', suspended_reason = '{}', revoke_at = {} "
                    "WHERE id = '{}'",
                    s.state, reason, revoke, ids[i]));
  }
  InOrg(org, [&](Tx& tx) {
    auto got = ExpireAPIKeys(ctx, tx, {ParsedOrg(org), base + days(10)});
    ASSERT_TRUE(got) << Text(got);
    // Compared as sets because the UPDATE returns its rows in no promised order.
    std::set<std::pair<std::string, std::string>> have, want;
    for (const ExpireAPIKeysRow& r : *got) have.emplace(r.id, Text(r.state));
    // An empty want marks a seed that must not be returned, so it is left out of the expected set.
    for (size_t i = 0; i < ids.size(); ++i)
      if (*seeds[i].want) want.emplace(ids[i], seeds[i].want);
    EXPECT_EQ(have, want);
    // The same time finds nothing more: the due keys have left the active and suspended states
    // that the statement looks at.
    auto again = ExpireAPIKeys(ctx, tx, {ParsedOrg(org), base + days(10)});
    ASSERT_TRUE(again) << Text(again);
    EXPECT_TRUE(again->empty());
  });
  for (size_t i = 0; i < ids.size(); ++i) {
    if (*seeds[i].want) {
      EXPECT_EQ(Col(ids[i], "suspended_reason"), "") << seeds[i].name;
    }
  }

  // Every state stays listed.
  InOrg(org, [&](Tx& tx) {
    auto list = ListAPIKeys(ctx, tx, org);
    ASSERT_TRUE(list) << Text(list);
    EXPECT_EQ(list->size(), ids.size());
    std::set<std::string> states;
    for (const ListAPIKeysRow& k : *list) states.insert(Text(k.state));
    // The seed with nothing due is the one still active. Both suspended seeds have moved on, so
    // that state no longer appears.
    EXPECT_EQ(states, (std::set<std::string>{"active", "expired", "revoked"}));
  });
}

// Checks the bulk suspension against creators with different roles, then the suspension of a
// single key by id.
TEST_F(ApikeysQueryTest, KeysFollowTheirCreators) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string owner_by_rule = NewUser(), admin = NewUser(), viewer = NewUser(), gone = NewUser();
  // The user named gone gets no binding at all, which covers a creator without any role, apart
  // from one whose role is too low.
  Sql(
      fmt::format("INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                  "('{0}', '{1}', 'owner', 'oidc-rule:r1'), ('{0}', '{2}', 'admin', 'direct'), "
                  "('{0}', '{3}', 'viewer', 'direct')",
                  org, owner_by_rule, admin, viewer));
  struct Seed {
    const char* name;
    std::string creator;
    bool survives;
    bool want_suspended;
  };
  const Seed seeds[] = {
      {"creator is Owner by a rule", owner_by_rule, false, false},
      {"creator is Admin", admin, false, false},
      {"creator is only a viewer", viewer, false, true},
      {"creator holds no role", gone, false, true},
      {"the key survives its creator", gone, true, false},
  };
  std::vector<std::string> ids;
  for (const Seed& s : seeds) {
    ids.push_back(NewKeyID());
    InsertAPIKeyParams p = Key(org, ids.back(), s.creator, {});
    p.survives_creator = s.survives;
    Insert(org, p, days(30));
  }
  InOrg(org, [&](Tx& tx) {
    for (const Seed& s : seeds) {
      auto holds = CreatorHoldsAdmin(ctx, tx, {ParsedOrg(org), s.creator});
      ASSERT_TRUE(holds) << Text(holds);
      // The answer depends on the creator alone. For the last seed it is false, yet that key stays
      // active because it is marked to survive its creator.
      EXPECT_EQ(*holds, s.creator == owner_by_rule || s.creator == admin) << s.name;
    }
    auto got = SuspendOrphanedKeys(ctx, tx, org);
    ASSERT_TRUE(got) << Text(got);
    std::set<std::string> have, want;
    for (const SuspendOrphanedKeysRow& r : *got) {
      have.insert(r.id);
      EXPECT_EQ(r.kind, "read");
      EXPECT_EQ(r.name, "key " + r.id);
    }
    for (size_t i = 0; i < ids.size(); ++i)
      if (seeds[i].want_suspended) want.insert(ids[i]);
    EXPECT_EQ(have, want);
    auto again = SuspendOrphanedKeys(ctx, tx, org);
    ASSERT_TRUE(again) << Text(again);
    EXPECT_TRUE(again->empty());

    // Single suspension does not look at the creator, so the Owner's key is suspended on the first
    // call and gives 1. Its second call gives 0, and so does the key that the bulk run already
    // suspended.
    for (auto [id, want_n] : {std::pair{ids[0], 1}, std::pair{ids[0], 0}, std::pair{ids[3], 0}}) {
      auto n = SuspendAPIKey(ctx, tx, {ParsedOrg(org), id});
      ASSERT_TRUE(n) << Text(n);
      EXPECT_EQ(*n, want_n) << id;
    }
  });
  EXPECT_EQ(Col(ids[3], "state || ' ' || suspended_reason"), "suspended creator-left");
  EXPECT_EQ(Col(ids[0], "state || ' ' || suspended_reason"), "suspended creator-left");
}

// Checks that a flag is unique by org, key, kind and detail, and that listing depends on its time
// while the existence check does not.
TEST_F(ApikeysQueryTest, FlagsAreAddedOnceAndListedWhileShown) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string user = NewUser();
  std::string k1 = NewKeyID(), k2 = NewKeyID();
  Insert(org, Key(org, k1, user, {}), days(30));
  Insert(org, Key(org, k2, user, {}), days(30));
  Time now{};
  InOrg(org, [&](Tx& tx) {
    now = TxNow(tx);
    struct Step {
      const char* name;
      APIKeyFlagParams p;
      int64_t want;
    };
    // Only the exact repeat gives 0; a change of detail or of key and kind makes a new flag.
    for (const Step& s : {Step{"new", {ParsedOrg(org), k2, "new-ip", "192.0.2.1"}, 1},
                          Step{"the same flag", {ParsedOrg(org), k2, "new-ip", "192.0.2.1"}, 0},
                          Step{"another detail", {ParsedOrg(org), k2, "new-ip", "192.0.2.2"}, 1},
                          Step{"another kind", {ParsedOrg(org), k1, "creator-left", ""}, 1}}) {
      auto n = UpsertAPIKeyFlag(ctx, tx, s.p);
      ASSERT_TRUE(n) << s.name << ": " << Text(n);
      EXPECT_EQ(*n, s.want) << s.name;
    }
  });
  // An old notice whose time has passed: still found, no longer listed, and
  // a second upsert keeps its time.
  Sql("UPDATE api_key_flags SET shown_until = created_at WHERE detail = '192.0.2.2'");
  // Read before the second upsert, so that the comparison at the end would notice a moved time.
  std::string kept = Value("SELECT shown_until FROM api_key_flags WHERE detail = '192.0.2.2'");
  InOrg(org, [&](Tx& tx) {
    auto n = UpsertAPIKeyFlag(ctx, tx, {ParsedOrg(org), k2, "new-ip", "192.0.2.2"});
    ASSERT_TRUE(n) << Text(n);
    EXPECT_EQ(*n, 0);
    auto has = HasAPIKeyFlag(ctx, tx, {ParsedOrg(org), k2, "new-ip", "192.0.2.2"});
    ASSERT_TRUE(has) << Text(has);
    EXPECT_TRUE(*has);
    auto not_there = HasAPIKeyFlag(ctx, tx, {ParsedOrg(org), k2, "new-ip", "192.0.2.3"});
    ASSERT_TRUE(not_there) << Text(not_there);
    EXPECT_FALSE(*not_there);

    // Uses the time of the transaction that added the flags. The flag whose shown_until was set
    // back to its creation is not later than that and drops out.
    auto list = ListAPIKeyFlags(ctx, tx, {ParsedOrg(org), now});
    ASSERT_TRUE(list) << Text(list);
    std::vector<std::string> got;
    for (const ApiKeyFlag& f : *list) {
      got.push_back(f.key_id + "/" + f.detail);
      // The statement's now() is fixed for the whole transaction, so the stored time equals the
      // time read at its start plus 30 days to the microsecond.
      EXPECT_EQ(f.shown_until, now + days(30));
    }
    std::vector<std::string> want = {k1 + "/", k2 + "/192.0.2.1"};
    // The list is ordered by key id, and the second id made can sort before the first.
    if (k2 < k1) want = {k2 + "/192.0.2.1", k1 + "/"};
    EXPECT_EQ(got, want);
  });
  EXPECT_EQ(Value("SELECT shown_until FROM api_key_flags WHERE detail = '192.0.2.2'"), kept);
}

// Sends more distinct addresses than a row keeps, then a repeated address, then another status,
// and checks count and addresses separately.
TEST_F(ApikeysQueryTest, UsageCountsEveryUseAndAtMostFiftyAddresses) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string user = NewUser();
  std::string key = NewKeyID();
  Insert(org, Key(org, key, user, {}), days(30));
  Time hour = At("2026-05-01T12:00:00Z");
  InOrg(org, [&](Tx& tx) {
    // Addresses 1 to 50 fill the array; the 51st raises the count only.
    for (int i = 1; i <= 51; ++i)
      ASSERT_TRUE(BumpAPIKeyUsage(
          ctx, tx,
          {ParsedOrg(org), key, hour, "/v1/devices", 200, Addr(fmt::format("192.0.2.{}", i))}));
    ASSERT_TRUE(BumpAPIKeyUsage(
        ctx, tx, {ParsedOrg(org), key, hour, "/v1/devices", 200, Addr("192.0.2.3")}));
    ASSERT_TRUE(BumpAPIKeyUsage(
        ctx, tx, {ParsedOrg(org), key, hour, "/v1/devices", 404, Addr("2001:db8::1")}));
  });
  // The count is 51 different addresses plus one repeat, 52. Appending keeps the order of arrival,
  // so the first and last elements are .1 and .50, and .51 is absent.
  EXPECT_EQ(Value("SELECT count || ' ' || cardinality(ips) || ' ' || host(ips[1]) || ' ' || "
                  "host(ips[50]) FROM api_key_usage WHERE status = 200 AND key_id = '" +
                  key + "'"),
            "52 50 192.0.2.1 192.0.2.50");
  EXPECT_EQ(Value("SELECT count || ' ' || ips::text FROM api_key_usage WHERE status = 404 AND "
                  "key_id = '" +
                  key + "'"),
            "1 {2001:db8::1}");
  // A repeated address early in the list is not added twice.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(BumpAPIKeyUsage(
        ctx, tx, {ParsedOrg(org), key, hour, "/v1/devices", 404, Addr("2001:db8::1")}));
  });
  EXPECT_EQ(Value("SELECT count || ' ' || ips::text FROM api_key_usage WHERE status = 404 AND "
                  "key_id = '" +
                  key + "'"),
            "2 {2001:db8::1}");
}

// The steps run in order on one row, each starting from what the step before it stored, so their
// order matters.
TEST_F(ApikeysQueryTest, TouchWritesAtMostOnceAMinutePerAddress) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string user = NewUser();
  std::string key = NewKeyID();
  Insert(org, Key(org, key, user, {}), days(30));
  Time t0 = At("2026-05-01T12:00:00Z");
  struct Step {
    const char* name;
    Time at;
    const char* ip;
    Time want_at;
    const char* want_ip;
  };
  // At exactly one minute the stored time is not earlier than the use minus a minute, so nothing
  // is written; one microsecond more writes. A different address writes at once, even for an older
  // use, which moves the stored time back to t0.
  const Step steps[] = {
      {"first use", t0, "192.0.2.1", t0, "192.0.2.1"},
      {"a minute later, same address", t0 + minutes(1), "192.0.2.1", t0, "192.0.2.1"},
      {"just over a minute later", t0 + minutes(1) + std::chrono::microseconds(1), "192.0.2.1",
       t0 + minutes(1) + std::chrono::microseconds(1), "192.0.2.1"},
      {"an older use from another address", t0, "192.0.2.2", t0, "192.0.2.2"},
      {"an older use from the same address", t0 - minutes(5), "192.0.2.2", t0, "192.0.2.2"},
  };
  for (const Step& s : steps) {
    InOrg(org, [&](Tx& tx) {
      ASSERT_TRUE(TouchAPIKey(ctx, tx, {ParsedOrg(org), key, s.at, Addr(s.ip)})) << s.name;
      auto k = GetAPIKey(ctx, tx, {ParsedOrg(org), key});
      ASSERT_TRUE(k) << Text(k);
      EXPECT_EQ(k->last_used_at, s.want_at) << s.name;
      EXPECT_EQ(k->last_used_ip, Addr(s.want_ip)) << s.name;
    });
  }
  // A stored use without an address counts as another address.
  Sql("UPDATE api_keys SET last_used_ip = NULL WHERE id = '" + key + "'");
  // The time equals the stored one, so only the null address can cause this write.
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(TouchAPIKey(ctx, tx, {ParsedOrg(org), key, t0, Addr("192.0.2.2")}));
  });
  EXPECT_EQ(Col(key, "host(last_used_ip)"), "192.0.2.2");
}

// Places rows on and just beyond each cut-off in two orgs, trims one org and checks that the other
// keeps everything.
TEST_F(ApikeysQueryTest, TrimKeepsTheBoundaries) {
  KORVEL_REQUIRE_PG();
  std::string org = NewOrg();
  std::string other = NewOrg();
  std::string user = NewUser();
  std::string key = NewKeyID(), other_key = NewKeyID();
  Insert(org, Key(org, key, user, {}), days(30));
  Insert(other, Key(other, other_key, user, {}), days(30));
  const char* t = "2026-05-01T12:00:00Z";
  // Both orgs get the same rows. Usage exactly 30 days old stays, because its comparison is
  // strict, while flags and idempotency rows ending exactly at the trim time go, because theirs
  // includes equality.
  for (auto [o, k] : {std::pair{org, key}, std::pair{other, other_key}}) {
    // Doubled braces print as single ones, giving an empty JSON object, and the 64 hex digits make
    // a 32-byte hash. Raw text is needed because the typed functions do not set these creation
    // times.
    Sql(fmt::format(
        "INSERT INTO api_key_usage (org_id, key_id, hour, route, status) VALUES "
        "('{0}', '{1}', timestamptz '{2}' - interval '30 days', 'kept', 200), "
        "('{0}', '{1}', timestamptz '{2}' - interval '30 days 1 hour', 'old', 200);"
        "INSERT INTO api_key_flags (org_id, key_id, kind, detail, shown_until, created_at) VALUES "
        "('{0}', '{1}', 'new-ip', 'due', '{2}', timestamptz '{2}' - interval '1 day'), "
        "('{0}', '{1}', 'new-ip', 'kept', timestamptz '{2}' + interval '1 second', "
        " timestamptz '{2}' - interval '1 day');"
        "INSERT INTO api_idempotency (org_id, key_id, idem_key, body_hash, status, response, "
        "expires_at, created_at) VALUES "
        "('{0}', '{1}', 'due', '\\x{3}', 200, '{{}}', '{2}', timestamptz '{2}' - interval '1 "
        "hour'), "
        "('{0}', '{1}', 'kept', '\\x{3}', 200, '{{}}', timestamptz '{2}' + interval '1 second', "
        " timestamptz '{2}' - interval '1 hour')",
        o, k, t, std::string(64, 'a')));
  }
  InOrg(org, [&](Tx& tx) { ASSERT_TRUE(TrimAPIKeyNotices(ctx, tx, {ParsedOrg(org), At(t)})); });
  for (const char* table : {"api_key_usage", "api_key_flags", "api_idempotency"}) {
    const char* col = std::string(table) == "api_key_usage"   ? "route"
                      : std::string(table) == "api_key_flags" ? "detail"
                                                              : "idem_key";
    // Joining the names of the surviving rows checks number and identity at once: a second
    // survivor would add a comma and its name.
    EXPECT_EQ(Value(fmt::format("SELECT string_agg({}, ',') FROM {} WHERE org_id = '{}'", col,
                                table, org)),
              "kept")
        << table;
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM {} WHERE org_id = '{}'", table, other)), "2")
        << table;
  }
}

}  // namespace
}  // namespace korvel::store::db
