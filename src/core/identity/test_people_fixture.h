// Test-only: the people part of a test world (people, sessions, role
// bindings and admin-device rows seeded as rows, and a settable service
// clock) and PeopleFixture, the fixture of the database, org and people
// parts that the people-level parts stand on.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/identity/session_id.h"
#include "core/org/test_org_fixture.h"

namespace korvel::core::testing {

// The people part: a settable service clock the core reads, and the
// seeding helpers of people, over a database part and an org part.
class PeoplePart {
 public:
  PeoplePart(store::db::qtest::DatabasePart& db, OrgPart& org) : people_db_(db), people_org_(org) {}

  void SetUpPeople() {
    now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    people_org_.core.Now = [this] { return now; };
  }
  // A person; no home leaves home_org null.
  PersonID SeedUser(const std::optional<OrgID>& home, std::string_view ident = "") {
    PersonID id = ParsedPerson(NewID("usr"));
    std::string home_sql = home ? fmt::format("'{}'", home->Text()) : "NULL";
    std::string who = ident.empty() ? id.Text() + "@example.com" : std::string(ident);
    people_db_.Sql(
        fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES "
                    "('{}', 'Person {}', {}, '{}')",
                    id.Text(), people_db_.Serial(), home_sql, who));
    return id;
  }
  void Bind(const OrgID& org, const PersonID& user, std::string_view role,
            std::string_view source = "direct") {
    people_db_.Sql(
        fmt::format("INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                    "('{}', '{}', '{}', '{}')",
                    org.Text(), user.Text(), role, source));
  }
  void AdminDevice(const OrgID& org, const KeyID& kid, const PersonID& user,
                   std::string_view status) {
    people_db_.Sql(
        fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES "
                    "('{}', '{}', '{}', '{}', 'laptop')",
                    org.Text(), kid.Text(), user.Text(), status));
  }
  std::string TS(Time t) { return FormatRFC3339Nano(t); }

  Time now{};

  // A live session of the person in the org, an hour long; its token.
  std::string SeedSession(const PersonID& user, const OrgID& org) {
    std::string token = B64UrlEncode(RandomBytes(32));
    people_db_.Sql(
        fmt::format("INSERT INTO sessions (id, user_id, org_ids, kid, expires_at) VALUES "
                    "('{}', '{}', '{{{}}}', 'k', now() + interval '1 hour')",
                    SessionID(token), user.Text(), org.Text()));
    return token;
  }

  // The person's bindings in the org as "role/source", sorted, comma-joined.
  std::string BindingsOf(const OrgID& org, const PersonID& user) {
    return people_db_.Value(fmt::format(
        "SELECT coalesce(string_agg(role || '/' || source, ',' ORDER BY role, source), '') FROM "
        "role_bindings WHERE org_id = '{}' AND user_id = '{}'",
        org.Text(), user.Text()));
  }
  // An active read API key of the org made by creator, for a day; its id.
  std::string SeedReadKey(const OrgID& org, const PersonID& creator) {
    std::string id = Base32EncodeLower(RandomBytes(10));
    people_db_.Sql(fmt::format(
        "INSERT INTO api_keys (org_id, id, name, secret_sha256, scopes, kind, created_by, "
        "expires_at) VALUES ('{}', '{}', 'ci', sha256('k'), '{{devices:read}}', 'read', '{}', "
        "now() + interval '1 day')",
        org.Text(), id, creator.Text()));
    return id;
  }

 private:
  store::db::qtest::DatabasePart& people_db_;
  OrgPart& people_org_;
};

// The fixture of the people-level tests: the database, org and people
// parts. The parts a fixture adds over it (the sign-in provider, device
// keys, step-up sessions, the admin server) are its members, each over
// this fixture.
class PeopleFixture : public ::testing::Test,
                      public store::db::qtest::DatabasePart,
                      public OrgPart,
                      public PeoplePart {
 protected:
  PeopleFixture() : OrgPart(static_cast<DatabasePart&>(*this)), PeoplePart(*this, *this) {}
  static void TearDownTestSuite() { DropSuiteDatabase(); }
  void SetUp() override {
    SetUpDatabase();
    if (IsSkipped() || HasFatalFailure()) return;
    SetUpOrg();
    if (HasFatalFailure()) return;
    SetUpPeople();
  }
  void TearDown() override {
    TearDownOrg();
    TearDownDatabase();
  }
  // A fixture's SetUp with parts: this fixture's, then each part's in
  // order, stopping at a fatal failure.
  template <class... Part>
  void SetUpWith(Part&... parts) {
    PeopleFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)((parts.SetUp(), !HasFatalFailure()) && ...);
  }
};

}  // namespace korvel::core::testing
