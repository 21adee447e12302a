// Test-only: an OrgFixture with what the abandon, handle-release and
// pending-org tests share: orgs past their first-Owner window, the first
// Owner who redeemed the org's owner invite, locks held on superuser
// connections of their own while a call under test waits, and which lock
// that call waits for. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/ids.h"
#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"
#include "store/conn.h"

namespace korvel::core::testing {

class AbandonFixture : public OrgFixture {
 protected:
  // Moves the org's creation back by a PostgreSQL interval ("21 minutes").
  void Age(const OrgID& org, std::string_view ago) {
    Sql(fmt::format("UPDATE orgs SET created_at = now() - interval '{}' WHERE id = '{}'", ago,
                    org));
  }
  // An org whose first-Owner window has passed.
  OrgID Aged(std::string_view v4 = "", std::string_view status = "active") {
    OrgID org = SeedOrg(v4, status);
    Age(org, "21 minutes");
    return org;
  }
  // A fresh IPv4 /24 of the pool.
  static std::string FreshV4() {
    int n = Serial();
    return fmt::format("100.{}.{}.0/24", 124 + (n / 256) % 4, n % 256);
  }
  // An invite of the org: role "NULL" for a person's own invite (then
  // made for `used_by`); used_by none leaves it unredeemed.
  void Invite(const OrgID& org, std::string_view role, const std::optional<PersonID>& used_by) {
    std::string user = role == "NULL" ? fmt::format("'{}'", used_by) : "NULL";
    std::string role_sql = role == "NULL" ? "NULL" : fmt::format("'{}'", role);
    std::string used = !used_by ? "NULL, NULL" : fmt::format("now(), '{}'", *used_by);
    Sql(fmt::format(
        "INSERT INTO user_invites (org_id, hash, role, user_id, created_by, expires_at, used_at, "
        "used_by) VALUES ('{}', decode(md5('inv{}') || md5('inv'), 'hex'), {}, {}, "
        "'operator:local', now() + interval '1 hour', {})",
        org, Serial(), role_sql, user, used));
  }
  void Bind(const OrgID& org, const PersonID& user, std::string_view role,
            std::string_view source = "direct") {
    Sql(fmt::format(
        "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES ('{}', '{}', '{}', "
        "'{}')",
        org, user, role, source));
  }
  // The person who redeemed the org's owner invite, bound directly as its
  // Owner, with the org as home.
  PersonID FirstOwner(const OrgID& org) {
    PersonID user = ParsedPerson(NewUser(org));
    Invite(org, "owner", user);
    Bind(org, user, "owner");
    return user;
  }
  void OwnerCredential(const OrgID& org, const PersonID& user) {
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', decode(md5('cred{}'), 'hex'), '\\x02', 'first-owner')",
        org, user, Serial()));
  }

  // A superuser connection holding what `sql` takes inside an open
  // transaction; Commit(conn) lets go.
  std::unique_ptr<store::Conn> HoldInTx(std::string_view sql) {
    auto conn = store::Conn::Connect(ctx, db().admin_url);
    EXPECT_TRUE(conn) << store::db::qtest::Text(conn);
    if (!conn) return nullptr;
    Status st = (*conn)->ExecSimple(ctx, "BEGIN; " + std::string(sql));
    EXPECT_TRUE(st) << store::db::qtest::Text(st);
    return std::move(*conn);
  }
  void Commit(const std::unique_ptr<store::Conn>& conn) {
    Status st = conn->ExecSimple(ctx, "COMMIT");
    EXPECT_TRUE(st) << store::db::qtest::Text(st);
  }
  std::unique_ptr<store::Conn> HoldOwnerBind(const OrgID& org) {
    return HoldInTx(
        fmt::format("SELECT pg_advisory_xact_lock(hashtext('owner-bind:' || '{}'))", org));
  }

  // What the other sessions wait for: "owner-bind" and "org-handle" (the
  // org's and its handle's advisory locks), "row" (a row another
  // transaction holds), another lock type, or "" when nothing waits; with
  // several waiters, each once per waiter, joined by ",".
  std::string Waiting(const OrgID& org) {
    return Value(
        fmt::format("SELECT coalesce(string_agg(CASE "
                    "WHEN l.locktype = 'advisory' AND l.objid::bigint = "
                    "(hashtext('owner-bind:' || '{0}')::bigint & 4294967295) THEN 'owner-bind' "
                    "WHEN l.locktype = 'advisory' AND l.objid::bigint = "
                    "(hashtext('org-handle:' || '{1}')::bigint & 4294967295) THEN 'org-handle' "
                    "WHEN l.locktype IN ('transactionid', 'tuple') THEN 'row' "
                    "ELSE l.locktype END, ',' ORDER BY l.pid), '') FROM pg_locks l "
                    "JOIN pg_stat_activity a ON a.pid = l.pid "
                    "WHERE NOT l.granted AND a.datname = current_database()",
                    org, HandleOf(org)));
  }
  // Polls until Waiting(org) is `want` (at most 10 s); false when it never was.
  bool WaitFor(const OrgID& org, std::string_view want) {
    return Eventually([&] { return Waiting(org) == want; });
  }
  static bool Eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // The org's instance audit lines, oldest first: "verb actor detail".
  std::string InstanceLines(const OrgID& org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(verb || ' ' || actor || ' ' || detail::text, E'\\n' ORDER BY "
        "id), '') FROM audit WHERE org_id IS NULL AND subject = '{}'",
        org));
  }
};

}  // namespace korvel::core::testing
