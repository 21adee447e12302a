// Tests of the people, access, signer, tech, federation, grant, request,
// audit, step-up and API-key tables as the migrations leave them: the named
// constraints and trigger refusals, row-level security as the runtime roles
// see it, the grants of every role, the append-only tables and the empty
// seed. Each test gets its own freshly migrated database.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"
#include "store/migrate.h"
#include "store/testing/fixture.h"
#include "store/testing/schema_cases.h"
#include "store/value.h"

namespace korvel::store {
namespace schema_people_test {

using testing::Case;
using testing::ErrText;
using testing::ExpectCase;
using testing::Instance;
using testing::kControl;
using testing::kPurge;
using testing::kRo;
using testing::kSigner;
using testing::kSuper;
using testing::None;
using testing::Org;
using testing::ParsePrivileges;
using testing::Privileges;
using testing::Scope;

// Three identity keys of the key id form.
const std::string kKidA = "k" + std::string(26, 'a');
// Each key id is 27 characters long, a k followed by 26 copies of one letter, so the three ids
// differ from the second character on and are easy to tell apart in a failure message.
const std::string kKidB = "k" + std::string(26, 'b');
const std::string kKidC = "k" + std::string(26, 'c');

// Replaces %KA%, %KB%, %KC% with the quoted key ids.
std::string Sub(std::string sql) {
  // The replacement brings its own quotes, so SQL in these tests writes the placeholder bare,
  // where a text literal would stand: VALUES ('org_a', %KA%) becomes VALUES ('org_a', 'kaaa...').
  // A placeholder put inside a quoted literal would close that literal early and break the
  // statement.
  const std::pair<std::string, std::string> subs[] = {
      {"%KA%", "'" + kKidA + "'"}, {"%KB%", "'" + kKidB + "'"}, {"%KC%", "'" + kKidC + "'"}};
  for (const auto& [from, to] : subs) {
    // The search resumes just past the text that was inserted, so a replacement is not scanned
    // again and the loop ends whatever the key ids contain. A statement that names the same key
    // several times, as the case with two people on one computer does, gets each occurrence
    // replaced.
    for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
      sql.replace(at, from.size(), to);
    }
  }
  return sql;
}

// Three orgs (org_gone is deleted), three identity keys, three people.
constexpr const char* kSeed = R"sql(
INSERT INTO org_handles (org_id, handle) VALUES ('org_a', 'alpha'), ('org_b', 'beta'), ('org_gone', 'gone');
INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES
  ('org_a', 'alpha', 'Alpha', 'fd00:a::/48'),
  ('org_b', 'beta', 'Beta', 'fd00:b::/48'),
  ('org_gone', 'gone', 'Gone', 'fd00:c::/48');
UPDATE orgs SET status = 'deleted' WHERE id = 'org_gone';
INSERT INTO identity_keys (kid, alg, pub) VALUES
  (%KA%, 'ed25519', '\x01'), (%KB%, 'ed25519', '\x02'), (%KC%, 'ed25519', '\x03');
INSERT INTO users (id, display_name, ident, home_org) VALUES
  ('usr_a', 'Ann', 'ann', 'org_a'), ('usr_b', 'Bob', 'bob', 'org_b');
INSERT INTO users (id, display_name, email, ident, home_org, removed_at) VALUES
  ('usr_g', 'Gail', 'gail@example.com', 'gail', 'org_gone', now());
)sql";

// Every table these tests cover, with the privileges each runtime role
// holds on it. Tokens: S, I, U, D for the whole table; S(a,b) and U(a,b)
// for the listed columns only; "-" for nothing.
struct TableGrants {
  // Written without a schema. The catalog checks put public. in front of it, while the policy
  // queries compare it with the bare tablename.
  const char* table;
  const char* control;
  const char* ro;
  const char* signer;
  // Does double duty: any value but "-" also makes RowSecurityPatternOfEveryTable expect the two
  // restrictive purge policies on the table. Giving the purge role a privilege here without adding
  // those policies in a migration fails that test.
  const char* purge;
};
// Three tests walk this list: the row-security patterns, the role grants and the check that a
// fresh database is empty. A table left out of it is checked by none of them. A new entry also
// needs a line in kScopes unless the plain org pattern fits, since a table not found there is
// taken as "org"; home_rev, for one, is listed here and not there.
const TableGrants kGrants[] = {
    {"users", "S I U D", "S", "S", "-"},
    {"user_identities", "S I U D", "S", "S", "-"},
    {"passkeys", "S I U D", "S", "S", "-"},
    {"sessions", "S I U D",
     "S(user_id,org_ids,kid,amr,expires_at,created_at,updated_at,revoked_at,last_seen,"
     "sso_issuer,sso_subject,sso_at,passkey_at,passkey_cred)",
     "-", "-"},
    {"person_orgs", "S", "S", "-", "-"},
    {"issuer_orgs", "S", "S", "-", "-"},
    {"role_bindings", "S I U D", "S", "S", "-"},
    {"oidc_trust_rules", "S I U D", "S", "S", "-"},
    {"admin_devices", "S I U D", "S", "S", "-"},
    {"approvals", "S I U D", "S", "S", "-"},
    {"owner_credentials", "S", "S", "S I D U(sign_count,updated_at)", "S(org_id) D"},
    {"user_invites", "S I U D",
     "S(org_id,role,created_by,expires_at,used_at,used_by,created_at,updated_at,display_name,"
     "handle,user_id,revoked_at,revoked_by,approve_device,expect_upn)",
     "-", "-"},
    {"owner_emergency_keys", "S I U D", "S", "-", "-"},
    {"acceptances", "S I", "S", "-", "S(org_id) D"},
    {"tech_devices", "S I U D", "S", "S", "-"},
    {"tech_mints", "S I U D", "S", "S", "-"},
    {"outside_devices", "S I", "S", "-", "S(org_id) D"},
    {"outside_tech_devices", "S I D", "S", "-", "-"},
    {"outside_tech_orgs", "S", "S", "-", "-"},
    {"tech_device_blocks", "S I D", "S", "S", "-"},
    {"retired_keys", "S I D", "S", "S", "-"},
    {"home_rev", "S I U D", "S", "S", "-"},
    {"home_approvals_issued", "S I U D", "S", "S", "-"},
    {"home_approvals", "S I U D", "S", "-", "-"},
    {"home_seen", "S I U D", "S", "-", "-"},
    {"computer_links", "S I D", "S", "S", "-"},
    {"home_first_use", "S I U D", "S", "-", "-"},
    {"signer_keys", "S(ref,org_id,class,escrow_ref)", "-", "S I U", "-"},
    {"signer_audit", "S", "S", "S I", "S(org_id) D"},
    {"policy_issuance", "S I U D", "S", "S", "-"},
    {"signer_import_keys", "-", "-", "S I U", "-"},
    {"signer_ca_claims", "-", "-", "S I", "-"},
    {"signer_org_retire", "S", "S", "S I U", "-"},
    {"signer_org_retire_proofs", "S", "S", "S I", "-"},
    {"selfserve_limits", "S I U D", "S", "-", "-"},
    {"selfserve_default", "S I U D", "S", "-", "-"},
    {"bug_reports", "S I U D", "S", "-", "-"},
    {"bug_intake_days", "S I U", "S", "-", "-"},
    {"bug_watch_days", "S I U", "S", "-", "-"},
    {"grants", "S I U D", "S", "-", "-"},
    {"grant_docs", "S I U D", "S", "-", "-"},
    {"partner_cas", "S I U D", "S", "-", "-"},
    {"fed_peers", "S I U D", "S", "-", "-"},
    {"grant_intake_allow", "S I U D", "S", "-", "-"},
    {"grant_denied", "S I U D", "S", "-", "-"},
    {"identity_activity", "S I U D", "S", "-", "-"},
    {"requests", "S I U D", "S", "-", "-"},
    {"request_events", "S I D", "S", "-", "-"},
    {"audit", "S I", "S", "-", "-"},
    {"stepup_tickets", "S I D",
     "S(id,nonce,kid,org_id,verb,args_hash,expires_at,created_at,updated_at)", "-", "-"},
    {"stepup_batch_items", "S I D", "S", "-", "-"},
    {"stepup_batch_open", "S I D", "S(ticket,kid,org_id,run_until)", "-", "-"},
    {"stepup_batch_done", "S I D", "S", "-", "-"},
    {"api_keys", "S I U D",
     "S(org_id,id,name,scopes,ip_allow,kind,state,suspended_reason,survives_creator,created_by,"
     "expires_at,revoke_at,last_used_at,last_used_ip,successor_id,created_at,updated_at)",
     "-", "-"},
    {"api_key_orgs", "S", "S", "-", "-"},
    {"api_key_flags", "S I U D", "S", "-", "-"},
    {"api_key_usage", "S I U D", "S", "-", "-"},
    {"api_idempotency", "S I D", "-", "-", "-"},
};

// The row-security pattern of each table: "org" (org_scope on org_id),
// "org-or-instance", "instance" (instance_scope) or "none".
const std::map<std::string, std::string> kScopes = {
    {"users", "none"},
    {"user_identities", "none"},
    {"passkeys", "none"},
    {"sessions", "none"},
    {"person_orgs", "none"},
    {"issuer_orgs", "none"},
    {"outside_tech_orgs", "none"},
    {"signer_ca_claims", "none"},
    {"selfserve_limits", "none"},
    {"selfserve_default", "none"},
    {"bug_intake_days", "none"},
    {"bug_watch_days", "none"},
    {"stepup_tickets", "none"},
    {"stepup_batch_items", "none"},
    {"stepup_batch_open", "none"},
    {"stepup_batch_done", "none"},
    {"api_key_orgs", "none"},
    {"audit", "org-or-instance"},
    {"signer_audit", "org-or-instance"},
    {"signer_keys", "org-or-instance"},
    {"signer_import_keys", "instance"},
};

// Supplies this suite's seed and placeholder rewriting to the shared schema fixture, and adds
// shortcuts for work done as the superuser. Tests use those shortcuts to prepare rows for several
// orgs and to read back what a runtime role left behind.
class SchemaPeopleTest : public testing::SchemaTest {
 protected:
  // The seed still holds the key placeholders and is valid SQL only after Rewrite has been applied
  // to it.
  std::string Seed() const override { return kSeed; }
  // Lets test bodies write %KA% directly in the SQL they hand to a transaction. Text without a
  // placeholder comes back unchanged, so ordinary statements are not affected.
  std::string Rewrite(std::string sql) const override { return Sub(std::move(sql)); }

  // A connection to this test's database as `role` (kSuper: the superuser).
  Result<std::unique_ptr<Conn>> Connect(const std::string& role) {
    return Conn::Connect(ctx_, db_->UrlFor(role));
  }
  // Commits, so the rows are there for the transactions a test opens afterwards. A PostgreSQL
  // superuser is exempt from row security even where it is forced, which is why one batch can
  // insert rows of several orgs and of the instance with no scope set.
  Status Superuser(const std::string& sql) { return Commit(kSuper, None(), sql); }
  // Reads past row security, so an assertion made through it speaks of the rows really stored and
  // not of those one scope may see.
  std::string SuperValue(const std::string& sql) { return Value(kSuper, None(), sql); }
};

// A change request of org_a with the given state, title, reason, items and
// edit (SQL expressions); final_hash and decided add the edit's hash and a
// decider with a decision time.
std::string Request(std::string_view state, std::string_view title, std::string_view reason,
                    std::string_view items, std::string_view final_items, bool final_hash,
                    bool decided) {
  // Title, reason, items and final items are pasted in as they come, so a caller passes SQL with
  // its own quotes, such as "'t'", "repeat('t', 121)" or "NULL". The state is different: it is a
  // bare word that lands between quotes already written here. The request id is fixed, so one
  // transaction can hold one such request.
  std::string sql =
      "INSERT INTO requests (org_id, id, kind, state, requested_by, title, reason, items, "
      "items_hash, final_items, final_hash, needs_role, expires_at, decided_by, decided_at) "
      "VALUES ('org_a', 'req_' || repeat('0', 26), 'change', '";
  sql += state;
  sql += "', 'user:usr_a', ";
  sql += title;
  sql += ", ";
  sql += reason;
  sql += ", ";
  sql += items;
  // Repeating 'ab' 32 times gives 64 hex digits, so the hash is 32 bytes long. It is a filler and
  // not a digest of the items; the accepted cases pass with it, so the table does not compare the
  // hash with the items.
  sql += ", decode(repeat('ab', 32), 'hex'), ";
  sql += final_items;
  // The hash of the edit is switched separately from the edit itself. That lets a case pass final
  // items with no hash, which requests_final_pair must refuse, while the accepted edit passes
  // both.
  sql += final_hash ? ", decode(repeat('cd', 32), 'hex')" : ", NULL";
  sql += ", 'tech', now() + interval '1 day', ";
  // The decider and the decision time are filled or left NULL together, and either branch closes
  // the VALUES list. The decider is usr_b, a different person from the requester usr_a.
  sql += decided ? "'user:usr_b', now())" : "NULL, NULL)";
  return sql;
}

// Builds a parenthesised subquery that can stand where a value is expected: Items(2) yields
// [{"verb": "x"}, {"verb": "x"}]. Zero is no use as an argument, because jsonb_agg over no rows
// gives NULL and not an empty list; the case without items therefore passes '[]' itself.
std::string Items(int n) {
  return "(SELECT jsonb_agg(jsonb_build_object('verb', 'x')) FROM generate_series(1, " +
         std::to_string(n) + "))";
}

// An API key of org_a.
std::string ApiKey(std::string_view scopes, std::string_view kind, std::string_view ip_allow,
                   std::string_view lifetime = "30 days", std::string_view state = "active") {
  // The statement ends without a semicolon, so cases that add a row to a satellite table append ";
  // INSERT ..." to it. The key id is fixed at abcdefghijklmnop, and those follow-up rows repeat it
  // to satisfy their foreign keys. Two calls in one transaction would give the same org the same
  // key id twice.
  std::string sql =
      "INSERT INTO api_keys (org_id, id, name, secret_sha256, scopes, ip_allow, kind, state, "
      "created_by, expires_at) VALUES ('org_a', 'abcdefghijklmnop', 'ci', "
      "decode(repeat('ab', 32), 'hex'), '";
  // Scopes is the inside of an array literal, without quotes: {devices:read,events:read} becomes
  // '{devices:read,events:read}'.
  sql += scopes;
  sql += "', ";
  // Unlike the scopes, the allow-list is inserted as an SQL expression. The cases for 20 and 21
  // entries need this, because they build the array with a subquery instead of writing it out.
  sql += ip_allow;
  sql += ", '";
  sql += kind;
  sql += "', '";
  sql += state;
  // The lifetime is interval text added to now(). The default of 30 days is accepted, so a case
  // about another rule does not trip api_keys_lifetime; the lifetime case passes 91 days instead.
  sql += "', 'usr_a', now() + interval '";
  sql += lifetime;
  sql += "')";
  return sql;
}

// Ends with a semicolon so that a case can append its UPDATE directly. The status is left to the
// column default, and the row has its report text, reporter, device and both fingerprints filled
// in; each case then clears some of them and shows which must be gone for the new status. Those
// updates need no WHERE clause, since this is the one report in the case.
constexpr const char* kQueuedBug =
    "INSERT INTO bug_reports (org_id, id, reporter, device_id, title, report, fingerprint, "
    "xorg_fingerprint) VALUES ('org_a', 'bug_' || repeat('A', 26), 'usr_a', 'kdev', 'Crash', "
    "'{\"t\": 1}', repeat('a', 64), repeat('b', 64));";

// Compared with the server's message. The cases that expect it give SQLSTATE 23514 with an empty
// constraint name, so the text is what tells this refusal from another one.
constexpr const char* kLocked =
    "a person's name, identifier and home org are locked (decision 183): remove and re-invite";
// Stops after the org and the hash. A case supplies the other nine values in column order: role,
// user, creator, expiry, approve_device, expect_upn, used_at, revoked_at, revoked_by, and then the
// closing parenthesis. A column added to this list shifts the values of every case built on it.
constexpr const char* kInvite =
    "INSERT INTO user_invites (org_id, hash, role, user_id, created_by, expires_at, "
    "approve_device, "
    "expect_upn, used_at, revoked_at, revoked_by) VALUES ('org_a', decode(repeat('ab', 32), "
    "'hex'), ";
// Stops after the org, so a case supplies eight values: device, person, key, document, version,
// sha256, acceptance time and method. Sign-up acceptances and app acceptances differ in the first
// two, which is what acceptances_who_check looks at.
constexpr const char* kAcceptance =
    "INSERT INTO acceptances (org_id, device_id, person_id, kid, doc, version, sha256, "
    "accepted_at, "
    "method) VALUES ('org_a', ";
// Ends at VALUES, so a caller adds one or more complete rows of seven columns. The nonces under
// test sit in the last column, detail, as JSON.
constexpr const char* kSignerAudit =
    "INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id, detail) VALUES ";

// Runs a long list of small scripts, each against one rule. Several of them insert the same usr_x
// and expect success, which works only because a case leaves no rows behind for the next one. A
// new case must therefore build what it needs on top of the seed, and can't count on rows from a
// case above it.
TEST_F(SchemaPeopleTest, ConstraintsAndTriggerRefusals) {
  // The scope most cases share. A case that must write for a second org changes scope halfway with
  // set_config('app.org_id', ..., true); the last argument makes the setting local to the
  // transaction, so the change ends with the case.
  const Scope a = Org("org_a");
  // A case gives its name, role, scope and SQL, then the expected SQLSTATE, constraint and
  // message, with three empty strings where the SQL must succeed. The codes are PostgreSQL's:
  // 23514 is a failed check, 23505 a duplicate, 23503 a missing referenced row, P0001 an exception
  // raised in PL/pgSQL. Several limits are tried on both sides: 120 title characters pass and 121
  // fail, 2000 reason characters pass and 2001 fail, 20 items pass and 21 fail. Where a script has
  // several statements, the earlier ones set up the last.
  const std::vector<Case> cases = {
      // People: the home org rule, the lock and the scrub.
      {"home org unknown here", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org) VALUES ('usr_x', 'X', 'x', "
       "'org_nowhere')",
       "23503", "", "a person of this instance has a home org of this instance (users.home_org)"},
      {"visiting account whose home is here", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('usr_x', 'X', 'x', "
       "'org_a', 's1')",
       "23514", "",
       "a visiting account's home org is on another instance (users.home_org, home_sub)"},
      {"visiting account moved to a home here", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('usr_x', 'X', 'x', "
       "'org_far', 's1');"
       "UPDATE users SET home_org = 'org_a' WHERE id = 'usr_x'",
       "23514", "",
       "a visiting account's home org is on another instance (users.home_org, home_sub)"},
      {"visiting account", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('usr_x', 'X', 'x', "
       "'org_far', 's1')",
       "", "", ""},
      {"home_sub of 129 characters", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('usr_x', 'X', 'x', "
       "'org_far', repeat('s', 129))",
       "23514", "users_home_sub_check", ""},
      {"second live visiting account", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('usr_x', 'X', 'x', "
       "'org_far', 's1');"
       "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('usr_y', 'Y', 'y', "
       "'org_far', 's1')",
       "23505", "users_home_sub", ""},
      {"rename", kControl, a, "UPDATE users SET display_name = 'Anne' WHERE id = 'usr_a'", "23514",
       "", kLocked},
      {"new identifier", kControl, a, "UPDATE users SET ident = 'anne' WHERE id = 'usr_a'", "23514",
       "", kLocked},
      {"move home org", kControl, a, "UPDATE users SET home_org = 'org_b' WHERE id = 'usr_a'",
       "23514", "", kLocked},
      {"email and removal are not locked", kControl, a,
       "UPDATE users SET email = 'ann@example.com', removed_at = now() WHERE id = 'usr_a'", "", "",
       ""},
      {"scrub of a removed person of a live org", kControl, a,
       "UPDATE users SET removed_at = now() WHERE id = 'usr_a';"
       "UPDATE users SET display_name = 'removed person', ident = 'removed:usr_a', email = NULL "
       "WHERE id = 'usr_a'",
       "23514", "", kLocked},
      {"scrub of a removed person of a deleted org", kControl, Org("org_gone"),
       "UPDATE users SET display_name = 'removed person', ident = 'removed:usr_g', email = NULL "
       "WHERE id = 'usr_g'",
       "", "", ""},
      {"scrub reads the home org in the caller's scope", kControl, a,
       "UPDATE users SET display_name = 'removed person', ident = 'removed:usr_g', email = NULL "
       "WHERE id = 'usr_g'",
       "23514", "", kLocked},
      {"scrub that keeps the email", kControl, Org("org_gone"),
       "UPDATE users SET display_name = 'removed person', ident = 'removed:usr_g' WHERE id = "
       "'usr_g'",
       "23514", "", kLocked},
      {"scrub of a removed visiting account", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org, home_sub, removed_at) VALUES "
       "('usr_v', 'V', 'v', 'org_far', 's1', now());"
       "UPDATE users SET display_name = 'removed person', ident = 'removed:usr_v', email = NULL "
       "WHERE id = 'usr_v'",
       "", "", ""},
      {"identifier taken in the home org", kControl, a,
       "INSERT INTO users (id, display_name, ident, home_org) VALUES ('usr_x', 'X', 'ANN', "
       "'org_a')",
       "23505", "users_ident", ""},
      {"identifier of a removed person is free", kControl, a,
       "UPDATE users SET removed_at = now() WHERE id = 'usr_a';"
       "INSERT INTO users (id, display_name, ident, home_org) VALUES ('usr_x', 'X', 'ann', "
       "'org_a')",
       "", "", ""},
      // Roles, rules and invites.
      {"requester binding", kControl, a,
       "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('org_a', 'usr_b', 'requester')",
       "", "", ""},
      {"unknown role", kControl, a,
       "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('org_a', 'usr_b', 'root')",
       "23514", "role_bindings_role_check", ""},
      {"rule granting owner", kControl, a,
       "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES ('org_a', "
       "'idp_1', 'https://idp', 'c', 'g', 'owner')",
       "23514", "oidc_trust_rules_role_check", ""},
      {"rule whose partner home is itself", kControl, a,
       "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) VALUES "
       "('org_a', 'idp_1', 'https://idp', 'c', 'g', 'admin', 'org_a')",
       "23514", "oidc_trust_rules_home_org_check", ""},
      {"join invite for an unknown role", kControl, a,
       std::string(kInvite) +
           "'root', NULL, 'user:usr_a', now() + interval '1 day', false, NULL, NULL, NULL, NULL)",
       "23514", "user_invites_role_check", ""},
      {"owner invite that approves the device", kControl, a,
       std::string(kInvite) +
           "'owner', NULL, 'user:usr_a', now() + interval '1 day', true, NULL, NULL, NULL, NULL)",
       "23514", "user_invites_approve_device", ""},
      {"add-device invite with a role", kControl, a,
       std::string(kInvite) + "'admin', 'usr_a', 'user:usr_a', now() + interval '1 day', false, "
                              "NULL, NULL, NULL, NULL)",
       "23514", "user_invites_kind", ""},
      {"add-device invite", kControl, a,
       std::string(kInvite) +
           "NULL, 'usr_a', 'user:usr_a', now() + interval '1 day', false, NULL, NULL, NULL, NULL)",
       "", "", ""},
      {"work sign-in name in upper case", kControl, a,
       std::string(kInvite) + "'tech', NULL, 'user:usr_a', now() + interval '1 day', false, "
                              "'Ann@Example.com', NULL, NULL, NULL)",
       "23514", "user_invites_expect_upn", ""},
      {"revoked by nobody", kControl, a,
       std::string(kInvite) +
           "'tech', NULL, 'user:usr_a', now() + interval '1 day', false, NULL, NULL, now(), NULL)",
       "23514", "user_invites_revoked", ""},
      {"used and revoked", kControl, a,
       std::string(kInvite) + "'tech', NULL, 'user:usr_a', now() + interval '1 day', false, NULL, "
                              "now(), now(), 'user:usr_a')",
       "23514", "user_invites_used_or_revoked", ""},
      // Acceptances.
      {"accepted 20 minutes after receipt", kControl, a,
       std::string(kAcceptance) + "'dev_1', NULL, 'k1', 'terms', '1.0.0', repeat('a', 64), now() + "
                                  "interval '20 minutes', 'app-clickwrap')",
       "23514", "acceptances_accepted_at_window", ""},
      {"accepted 367 days before receipt", kControl, a,
       std::string(kAcceptance) + "'dev_1', NULL, 'k1', 'terms', '1.0.0', repeat('a', 64), now() - "
                                  "interval '367 days', 'app-clickwrap')",
       "23514", "acceptances_accepted_at_window", ""},
      {"accepted 14 minutes ahead", kControl, a,
       std::string(kAcceptance) + "'dev_1', NULL, 'k1', 'terms', '10.0.123456', repeat('a', 64), "
                                  "now() + interval '14 minutes', 'app-clickwrap')",
       "", "", ""},
      {"version with a leading zero", kControl, a,
       std::string(kAcceptance) +
           "'dev_1', NULL, 'k1', 'terms', '1.01.0', repeat('a', 64), now(), 'app-clickwrap')",
       "23514", "acceptances_version_check", ""},
      {"sign-up acceptance naming a device", kControl, a,
       std::string(kAcceptance) +
           "'dev_1', 'usr_a', 'k1', 'terms', '1.0.0', repeat('a', 64), now(), 'signup')",
       "23514", "acceptances_who_check", ""},
      {"unknown acceptance method", kControl, a,
       std::string(kAcceptance) +
           "'dev_1', NULL, 'k1', 'terms', '1.0.0', repeat('a', 64), now(), 'email')",
       "23514", "acceptances_method_check", ""},
      // Tech devices, outside devices, links, the home's counter.
      {"two people on one computer", kControl, a,
       "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('org_a', %KA%, 'usr_a', "
       "'pending'), ('org_a', %KA%, 'usr_b', 'pending')",
       "", "", ""},
      {"outside approval without its home", kControl, a,
       "INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local) VALUES ('org_a', "
       "%KA%, 'usr_b', 'approved', 'home-unreachable')",
       "23514", "tech_devices_outside_local_home", ""},
      {"outside tech home is this org", kControl, a,
       "INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local, outside_home) "
       "VALUES ('org_a', %KA%, 'usr_b', 'approved', 'home-revoked', 'org_a')",
       "23514", "tech_devices_outside_local_other", ""},
      {"outside admin home is this org", kControl, a,
       "INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home) "
       "VALUES ('org_a', %KA%, 'usr_b', 'approved', 'home-unregistered', 'org_a')",
       "23514", "admin_devices_outside_local_other", ""},
      {"outside tech device from its own org", kControl, a,
       "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('org_a', %KA%, "
       "'usr_b', 'org_a')",
       "23514", "outside_tech_devices_home_org_other", ""},
      {"outside tech home that is no org id", kControl, a,
       "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('org_a', %KA%, "
       "'usr_b', 'acme')",
       "23514", "outside_tech_devices_home_org_id", ""},
      {"link step with a join id", kControl, a,
       "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, join_id) "
       "VALUES ('org_a', 'usr_a', %KA%, %KB%, 'tpm', 'link-step', 'join_1')",
       "23514", "computer_links_join_id", ""},
      {"join link without a join id", kControl, a,
       "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source) VALUES "
       "('org_a', 'usr_a', %KA%, %KB%, 'same-machine', 'join')",
       "23514", "computer_links_join_id", ""},
      {"home_rev kept at its value", kControl, a,
       "INSERT INTO home_rev (org_id, rev) VALUES ('org_a', 5); UPDATE home_rev SET rev = 5 WHERE "
       "org_id = 'org_a'",
       "", "", ""},
      {"home_rev falls", kControl, a,
       "INSERT INTO home_rev (org_id, rev) VALUES ('org_a', 5); UPDATE home_rev SET rev = 4 WHERE "
       "org_id = 'org_a'",
       "P0001", "", "an org's home_rev never falls (decision 599): 5 to 4"},
      {"home_rev deleted outside the purge", kControl, a,
       "INSERT INTO home_rev (org_id, rev) VALUES ('org_a', 5); DELETE FROM home_rev WHERE org_id "
       "= 'org_a'",
       "P0001", "", "an org's home_rev is deleted only by the org's purge (decision 599)"},
      {"home_rev deleted by the purge", kControl, a,
       "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, purge_after) "
       "VALUES ('odl_1', 'org_a', 'owner', 'user:usr_a', 'active', 'purging', now());"
       "INSERT INTO home_rev (org_id, rev) VALUES ('org_a', 5); DELETE FROM home_rev WHERE org_id "
       "= 'org_a'",
       "", "", ""},
      {"home answered about itself", kControl, a,
       "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES ('org_a', %KA%, "
       "'usr_a', 'org_a', 'tech')",
       "23514", "home_approvals_issued_aud_check", ""},
      // Approvals and emergency keys.
      {"second open over-limit request", kControl, a,
       R"(INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES
          ('apr_1', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "usr_a"}', 'user:usr_a'),
          ('apr_2', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "usr_a"}', 'user:usr_a'))",
       "23505", "approvals_one_open_overlimit", ""},
      {"over-limit request after a denied one", kControl, a,
       R"(INSERT INTO approvals (id, org_id, kind, subject, requested_by, state) VALUES
          ('apr_1', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "usr_a"}', 'user:usr_a', 'denied'),
          ('apr_2', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "usr_a"}', 'user:usr_a', 'pending'))",
       "", "", ""},
      {"second active emergency key", kControl, a,
       "INSERT INTO owner_emergency_keys (org_id, user_id, set_id, public_key, made_by) VALUES "
       "('org_a', 'usr_a', 'set1', decode(repeat('01', 32), 'hex'), 'user:usr_a'), "
       "('org_a', 'usr_a', 'set2', decode(repeat('02', 32), 'hex'), 'user:usr_a')",
       "23505", "owner_emergency_keys_active", ""},
      {"emergency key used for no device", kControl, a,
       "INSERT INTO owner_emergency_keys (org_id, user_id, set_id, public_key, made_by, used_at) "
       "VALUES "
       "('org_a', 'usr_a', 'set1', decode(repeat('01', 32), 'hex'), 'user:usr_a', now())",
       "23514", "owner_emergency_keys_used", ""},
      // The signer's tables.
      {"voucher without its nonce", kSigner, a,
       std::string(kSignerAudit) +
           "('org_a', 'SignHomeVisitVoucher', 'sk_1', 'home-visit', 's', 'r1', '{}')",
       "23514", "signer_audit_voucher_names_nonce", ""},
      {"no nonce under another op", kSigner, a,
       std::string(kSignerAudit) +
           "('org_a', 'SignHomeStatement', 'sk_1', 'home-statement', 's', 'r1', '{}')",
       "", "", ""},
      {"tech nonce twice in one org", kSigner, a,
       std::string(kSignerAudit) +
           R"(('org_a', 'IssueTechCert', 'sk_1', 'cert', 's', 'r1', '{"nonce": "n1"}'),
                                       ('org_a', 'IssueTechCert', 'sk_1', 'cert', 's', 'r2', '{"nonce": "n1"}'))",
       "23505", "signer_audit_tech_nonce", ""},
      {"tech nonce once in each of two orgs", kSigner, a,
       std::string(kSignerAudit) +
           R"(('org_a', 'IssueTechCert', 'sk_1', 'cert', 's', 'r1', '{"nonce": "n1"}');
          SELECT set_config('app.org_id', 'org_b', true);)" +
           kSignerAudit +
           R"(('org_b', 'IssueTechCert', 'sk_1', 'cert', 's', 'r2', '{"nonce": "n1"}'))",
       "", "", ""},
      {"home proof nonce twice", kSigner, a,
       std::string(kSignerAudit) +
           R"(('org_a', 'SignHomeApproval', 'sk_1', 'home-approval', 's', 'r1', '{"home_proof_nonce": "p"}'),
                                       ('org_a', 'SignHomeApproval', 'sk_1', 'home-approval', 's', 'r2', '{"home_proof_nonce": "p"}'))",
       "23505", "signer_audit_home_proof_nonce", ""},
      {"voucher nonce twice", kSigner, a,
       std::string(kSignerAudit) +
           R"(('org_a', 'SignHomeVisitVoucher', 'sk_1', 'home-visit', 's', 'r1', '{"home_proof_nonce": "p"}'),
                                       ('org_a', 'SignHomeVisitVoucher', 'sk_1', 'home-visit', 's', 'r2', '{"home_proof_nonce": "p"}'))",
       "23505", "signer_audit_home_voucher_nonce", ""},
      {"transit key without its path", kSigner, Instance(),
       "INSERT INTO signer_keys (ref, class, backend, public, escrow_ref) VALUES ('sk_1', "
       "'controller', 'transit', '\\x01', 'transit:x')",
       "23514", "signer_keys_transit_path", ""},
      {"sealed key without its blob", kSigner, Instance(),
       "INSERT INTO signer_keys (ref, class, backend, public, escrow_ref) VALUES ('sk_1', "
       "'controller', 'envelope', '\\x01', 'e')",
       "23514", "signer_keys_sealed", ""},
      {"unknown key class", kSigner, a,
       "INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, escrow_ref) VALUES "
       "('sk_1', 'org_a', 'root', 'envelope', '\\x01', '\\x02', 'e')",
       "23514", "signer_keys_class_check", ""},
      {"destroyed key keeps its row", kSigner, a,
       "INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, escrow_ref) VALUES "
       "('sk_1', 'org_a', 'ca', 'envelope', '\\x01', '\\x02', 'e');"
       "UPDATE signer_keys SET sealed = '', updated_at = now() WHERE ref = 'sk_1'",
       "", "", ""},
      {"second open import key", kSigner, Instance(),
       "INSERT INTO signer_import_keys (ref, handle, public, sealed) VALUES "
       "('sik_1', 'acme', decode(repeat('01', 32), 'hex'), '\\x01'), ('sik_2', 'acme', "
       "decode(repeat('02', 32), 'hex'), '\\x01')",
       "23505", "signer_import_keys_open", ""},
      // Requests and their events.
      {"approved without a decider", kControl, a,
       Request("approved", "'t'", "''", Items(1), "NULL", false, false), "23514",
       "requests_decided_state", ""},
      {"withdrawn with a decider", kControl, a,
       Request("withdrawn", "'t'", "''", Items(1), "NULL", false, true), "23514",
       "requests_decided_state", ""},
      {"edited-approved without the edit", kControl, a,
       Request("edited-approved", "'t'", "''", Items(1), "NULL", false, true), "23514",
       "requests_final_state", ""},
      {"edit without its hash", kControl, a,
       Request("edited-approved", "'t'", "''", Items(1), Items(2), false, true), "23514",
       "requests_final_pair", ""},
      {"edited and approved", kControl, a,
       Request("edited-approved", "'t'", "''", Items(1), Items(2), true, true), "", "", ""},
      {"empty title", kControl, a, Request("pending", "''", "''", Items(1), "NULL", false, false),
       "23514", "requests_title_check", ""},
      {"title of 121 characters", kControl, a,
       Request("pending", "repeat('t', 121)", "''", Items(1), "NULL", false, false), "23514",
       "requests_title_check", ""},
      {"reason of 2001 characters", kControl, a,
       Request("pending", "'t'", "repeat('r', 2001)", Items(1), "NULL", false, false), "23514",
       "requests_reason_check", ""},
      {"no items", kControl, a, Request("pending", "'t'", "''", "'[]'", "NULL", false, false),
       "23514", "requests_items_check", ""},
      {"21 items", kControl, a, Request("pending", "'t'", "''", Items(21), "NULL", false, false),
       "23514", "requests_items_check", ""},
      {"items that are no list", kControl, a,
       Request("pending", "'t'", "''", "'{}'", "NULL", false, false), "23514",
       "requests_items_check", ""},
      {"20 items, 120-character title", kControl, a,
       Request("pending", "repeat('t', 120)", "repeat('r', 2000)", Items(20), "NULL", false, false),
       "", "", ""},
      {"event of a request the org does not hold", kControl, a,
       "INSERT INTO request_events (org_id, seq, request_id, actor, actor_role, to_state, "
       "items_hash, needs_role) "
       "VALUES ('org_a', 1, 'req_nothing', 'user:usr_a', 'requester', 'pending', "
       "decode(repeat('ab', 32), 'hex'), 'tech')",
       "23503", "request_events_org_id_request_id_fkey", ""},
      // The audit actor.
      {"api_key is a subject, never an actor", kControl, a,
       "INSERT INTO audit (org_id, actor, verb, subject, hash) VALUES ('org_a', "
       "'api_key:abcdefghijklmnop', 'x.y', 's', '\\x01')",
       "23514", "audit_actor_check", ""},
      {"act made with an API key", kControl, a,
       "INSERT INTO audit (org_id, actor, verb, subject, hash) VALUES ('org_a', "
       "'key:abcdefghijklmnop', 'x.y', 's', '\\x01')",
       "", "", ""},
      // API keys and their satellites.
      {"read key with a write scope", kControl, a,
       ApiKey("{requests:file}", "read", "'{10.0.0.0/16}'"), "23514", "api_keys_kind_scopes", ""},
      {"write key without a write scope", kControl, a,
       ApiKey("{devices:read}", "write", "'{10.0.0.0/16}'"), "23514", "api_keys_kind_scopes", ""},
      {"write key without an allow-list", kControl, a, ApiKey("{requests:file}", "write", "'{}'"),
       "23514", "api_keys_allow_list", ""},
      {"audit reader without an allow-list", kControl, a, ApiKey("{audit:read}", "read", "'{}'"),
       "23514", "api_keys_allow_list", ""},
      {"read key without an allow-list", kControl, a,
       ApiKey("{devices:read,events:read}", "read", "'{}'"), "", "", ""},
      {"unknown scope", kControl, a, ApiKey("{devices:write}", "read", "'{}'"), "23514",
       "api_keys_scopes_check", ""},
      {"no scope", kControl, a, ApiKey("{}", "read", "'{}'"), "23514", "api_keys_scopes_check", ""},
      {"allow-list entry 10.0.0.0/15", kControl, a,
       ApiKey("{audit:read}", "read", "'{10.0.0.0/15}'"), "23514", "api_keys_ip_allow_check", ""},
      {"allow-list entry 2001:db8::/47", kControl, a,
       ApiKey("{audit:read}", "read", "'{2001:db8::/47}'"), "23514", "api_keys_ip_allow_check", ""},
      {"allow-list entry inside ::ffff:0:0/96", kControl, a,
       ApiKey("{audit:read}", "read", "'{::ffff:10.0.0.0/120}'"), "23514",
       "api_keys_ip_allow_check", ""},
      {"allow-list of 21 entries", kControl, a,
       ApiKey("{audit:read}", "read",
              "(SELECT array_agg(('10.' || g || '.0.0/16')::cidr) FROM generate_series(1, 21) g)"),
       "23514", "api_keys_ip_allow_check", ""},
      {"allow-list of 20 entries, v4 /16 and v6 /48", kControl, a,
       ApiKey("{audit:read,requests:annotate}", "write",
              "(SELECT array_agg(('10.' || g || '.0.0/16')::cidr) || '2001:db8::/48'::cidr FROM "
              "generate_series(1, 19) g)"),
       "", "", ""},
      {"lifetime of 91 days", kControl, a, ApiKey("{devices:read}", "read", "'{}'", "91 days"),
       "23514", "api_keys_lifetime", ""},
      {"suspended without a reason", kControl, a,
       ApiKey("{devices:read}", "read", "'{}'", "30 days", "suspended"), "23514",
       "api_keys_suspended", ""},
      {"usage hour that is not whole", kControl, a,
       ApiKey("{devices:read}", "read", "'{}'") +
           "; INSERT INTO api_key_usage (org_id, key_id, hour, route, status) VALUES "
           "('org_a', 'abcdefghijklmnop', date_trunc('hour', now()) + interval '1 minute', "
           "'/v1/devices', 200)",
       "23514", "api_key_usage_hour_check", ""},
      {"usage hour in a half-hour time zone", kControl, a,
       "SET LOCAL TIME ZONE 'Asia/Kolkata';" + ApiKey("{devices:read}", "read", "'{}'") +
           "; INSERT INTO api_key_usage (org_id, key_id, hour, route, status) VALUES "
           "('org_a', 'abcdefghijklmnop', '2024-05-01 10:00:00+00', '/v1/devices', 200)",
       "", "", ""},
      {"flag shown for 31 days", kControl, a,
       ApiKey("{devices:read}", "read", "'{}'") +
           "; INSERT INTO api_key_flags (org_id, key_id, kind, shown_until) VALUES "
           "('org_a', 'abcdefghijklmnop', 'creator-left', now() + interval '31 days')",
       "23514", "api_key_flags_shown_until", ""},
      {"idempotency kept for 25 hours", kControl, a,
       ApiKey("{requests:file}", "write", "'{10.0.0.0/16}'") +
           "; INSERT INTO api_idempotency (org_id, key_id, idem_key, body_hash, status, response, "
           "expires_at) VALUES "
           "('org_a', 'abcdefghijklmnop', 'k', decode(repeat('ab', 32), 'hex'), 201, '{}', now() + "
           "interval '25 hours')",
       "23514", "api_idempotency_expires_at", ""},
      {"usage of another org's key", kControl, a,
       "INSERT INTO api_key_usage (org_id, key_id, hour, route, status) VALUES "
       "('org_a', 'bcdefghijklmnopq', date_trunc('hour', now()), '/v1/devices', 200)",
       "23503", "api_key_usage_org_id_key_id_fkey", ""},
      // Step-up batches, self-serve limits, bug reports, grants.
      {"batch item 0", kControl, None(),
       "INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until) VALUES ('stu_1', "
       "0, 'v', 'h', now())",
       "23514", "stepup_batch_items_idx_check", ""},
      {"batch item 21", kControl, None(),
       "INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until) VALUES ('stu_1', "
       "21, 'v', 'h', now())",
       "23514", "stepup_batch_items_idx_check", ""},
      {"default sign-up cap 0", kControl, Instance(),
       "INSERT INTO selfserve_default (cap, note, set_by) VALUES (0, 'n', 'operator:local')",
       "23514", "selfserve_default_cap_check", ""},
      {"second default sign-up cap", kControl, Instance(),
       "INSERT INTO selfserve_default (cap, note, set_by) VALUES (3, 'n', 'operator:local');"
       "INSERT INTO selfserve_default (cap, note, set_by) VALUES (4, 'n', 'operator:local')",
       "23505", "selfserve_default_pkey", ""},
      {"default sign-up cap keyed false", kControl, Instance(),
       "INSERT INTO selfserve_default (id, cap, note, set_by) VALUES (false, 3, 'n', "
       "'operator:local')",
       "23514", "selfserve_default_id_check", ""},
      {"exempt range with a cap", kControl, Instance(),
       "INSERT INTO selfserve_limits (prefix, exempt, cap, note, set_by) VALUES ('10.0.0.0/8', "
       "true, 5, 'n', 'operator:local')",
       "23514", "selfserve_limits_cap", ""},
      {"capped range without a cap", kControl, Instance(),
       "INSERT INTO selfserve_limits (prefix, exempt, note, set_by) VALUES ('10.0.0.0/8', false, "
       "'n', 'operator:local')",
       "23514", "selfserve_limits_cap", ""},
      {"filed report keeping its text", kControl, a,
       std::string(kQueuedBug) + "UPDATE bug_reports SET status = 'filed'", "23514",
       "bug_reports_report_queued", ""},
      {"filed report", kControl, a,
       std::string(kQueuedBug) + "UPDATE bug_reports SET status = 'filed', report = NULL", "", "",
       ""},
      {"withdrawn report keeping its title", kControl, a,
       std::string(kQueuedBug) +
           "UPDATE bug_reports SET status = 'withdrawn', report = NULL, reporter = NULL, "
           "device_id = NULL, fingerprint = NULL, xorg_fingerprint = NULL",
       "23514", "bug_reports_identity", ""},
      {"removed report without its time", kControl, a,
       std::string(kQueuedBug) + "UPDATE bug_reports SET status = 'removed', report = NULL, title "
                                 "= NULL, reporter = NULL, "
                                 "device_id = NULL, fingerprint = NULL, xorg_fingerprint = NULL",
       "23514", "bug_reports_removed", ""},
      {"duplicate of another org's report", kControl, Org("org_b"),
       "INSERT INTO bug_reports (org_id, id, reporter, device_id, title, report, fingerprint, "
       "xorg_fingerprint) VALUES "
       "('org_b', 'bug_' || repeat('B', 26), 'usr_b', 'kdev', 'Crash', '{}', repeat('a', 64), "
       "repeat('b', 64));"
       "SELECT set_config('app.org_id', 'org_a', true);"
       "INSERT INTO bug_reports (org_id, id, reporter, device_id, title, report, fingerprint, "
       "xorg_fingerprint, dup_of) VALUES "
       "('org_a', 'bug_' || repeat('A', 26), 'usr_a', 'kdev', 'Crash', '{}', repeat('a', 64), "
       "repeat('b', 64), 'bug_' || repeat('B', 26))",
       "23503", "bug_reports_dup_of_fkey", ""},
      {"intake allow-list naming the org itself", kControl, a,
       "INSERT INTO grant_intake_allow (org_id, peer_org, added_by) VALUES ('org_a', 'org_a', "
       "'user:usr_a')",
       "23514", "grant_intake_allow_peer_org_check", ""},
  };
  // Try runs the SQL under the case's role and scope, and ExpectCase compares the outcome with the
  // case. Failures are reported per case, so one wrong rule should not hide the results of the
  // others.
  for (const Case& c : cases) ExpectCase(c, Try(c.role, c.scope, c.sql));
}

// Follows four derived tables, person_orgs, issuer_orgs, outside_tech_orgs and api_key_orgs, as
// the rows they are drawn from come and go. The control role holds nothing but SELECT on them, so
// rows that appear here were written by the database's own functions. The rule in each part is the
// same: an entry appears once however many source rows support it, and goes when the last of them
// goes.
TEST_F(SchemaPeopleTest, InstanceIndexesFollowTheirOrgRows) {
  // The whole test runs in this one transaction, which sees its own uncommitted writes. An error
  // aborts a PostgreSQL transaction and makes later statements fail, so the INSERT that is
  // expected to be refused has to stay at the very end.
  auto tx = Begin(kControl, Org("org_a"));
  ASSERT_TRUE(tx);
  // Two bindings of one person (direct and through a rule) make one row.
  ASSERT_TRUE(tx->Exec(
      "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
      "('org_a', 'usr_b', 'admin', 'direct'), ('org_a', 'usr_b', 'admin', 'oidc-rule:idp_1')"));
  // Two bindings support this entry, yet it must be counted once. A plain insert for each binding
  // would give 2 or a duplicate key error.
  EXPECT_EQ(
      tx->Value(
          "SELECT count(*)::text FROM person_orgs WHERE user_id = 'usr_b' AND org_id = 'org_a'"),
      "1");
  // Removes one of the two bindings. The entry must survive, because the binding that came through
  // the rule still ties the person to the org; a function that deleted the entry with any binding
  // would give 0 here.
  ASSERT_TRUE(tx->Exec("DELETE FROM role_bindings WHERE user_id = 'usr_b' AND source = 'direct'"));
  EXPECT_EQ(tx->Value("SELECT count(*)::text FROM person_orgs WHERE user_id = 'usr_b'"), "1");
  // Now the last binding goes, and the entry has to go with it, or the person would still be
  // listed in an org where they hold no role.
  ASSERT_TRUE(tx->Exec("DELETE FROM role_bindings WHERE user_id = 'usr_b'"));
  EXPECT_EQ(tx->Value("SELECT count(*)::text FROM person_orgs WHERE user_id = 'usr_b'"), "0");

  // Both rules name the same issuer and client and differ in the value they match and the role
  // they give, so they share a single issuer_orgs entry.
  ASSERT_TRUE(
      tx->Exec("INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
               "('org_a', 'idp_1', 'https://idp', 'c', 'g1', 'admin'), ('org_a', 'idp_2', "
               "'https://idp', 'c', 'g2', 'tech')"));
  // The second rule still uses the issuer, so its entry has to stay.
  ASSERT_TRUE(tx->Exec("DELETE FROM oidc_trust_rules WHERE id = 'idp_1'"));
  // Joining the rows into one string checks the content and the number of rows together: a second
  // row would show up after a comma, and no rows at all would give NULL.
  EXPECT_EQ(tx->Value("SELECT string_agg(issuer || ' ' || org_id, ',') FROM issuer_orgs"),
            "https://idp org_a");
  ASSERT_TRUE(tx->Exec("DELETE FROM oidc_trust_rules WHERE id = 'idp_2'"));
  // The count needs no filter. The table has no row security, and the seed creates no trust rule,
  // so a row left here could come only from this test.
  EXPECT_EQ(tx->Value("SELECT count(*)::text FROM issuer_orgs"), "0");

  // Another person's record of the same computer keeps the org listed.
  ASSERT_TRUE(
      tx->Exec("INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES "
               "('org_a', %KA%, 'usr_a', 'org_far'), ('org_a', %KA%, 'usr_b', 'org_far')"));
  // Two people registered the same computer, and the entry is kept per key and org, so both
  // records make one row.
  EXPECT_EQ(
      tx->Value(
          "SELECT count(*)::text FROM outside_tech_orgs WHERE kid = %KA% AND org_id = 'org_a'"),
      "1");
  ASSERT_TRUE(tx->Exec("DELETE FROM outside_tech_devices WHERE user_id = 'usr_a'"));
  EXPECT_EQ(tx->Value("SELECT count(*)::text FROM outside_tech_orgs WHERE kid = %KA%"), "1");
  // Removing the second person's record leaves nothing to support the entry. Deleting only the
  // first must not have this effect, as the step before shows.
  ASSERT_TRUE(tx->Exec("DELETE FROM outside_tech_devices WHERE user_id = 'usr_b'"));
  EXPECT_EQ(tx->Value("SELECT count(*)::text FROM outside_tech_orgs WHERE kid = %KA%"), "0");

  // The index entry lets the org be looked up from the key id alone. api_keys itself is under org
  // row security, while api_key_orgs has none.
  ASSERT_TRUE(tx->Exec(ApiKey("{devices:read}", "read", "'{}'")));
  EXPECT_EQ(tx->Value("SELECT org_id FROM api_key_orgs WHERE id = 'abcdefghijklmnop'"), "org_a");
  ASSERT_TRUE(tx->Exec("DELETE FROM api_keys WHERE id = 'abcdefghijklmnop'"));
  EXPECT_EQ(tx->Value("SELECT count(*)::text FROM api_key_orgs"), "0");

  // The indexes themselves are written by nothing else.
  EXPECT_FALSE(tx->Exec("INSERT INTO person_orgs (user_id, org_id) VALUES ('usr_a', 'org_a')"));
}

// Commits rows of two orgs and of the instance, then checks reads and writes separately. Reads
// show that rows outside the scope are silently left out; writes show that a row which would land
// outside the scope is refused with an error.
TEST_F(SchemaPeopleTest, RowSecurityScopesEachRole) {
  // Written as the superuser because no single runtime scope covers all of these rows, and because
  // the control role has no INSERT on signer_keys. The NULL org marks an instance row. Each org
  // and the instance get one audit row, so a leak between scopes shows as an extra name in the
  // result.
  ASSERT_TRUE(Superuser(R"sql(
INSERT INTO role_bindings (org_id, user_id, role) VALUES ('org_a', 'usr_a', 'owner'), ('org_b', 'usr_b', 'owner');
INSERT INTO audit (org_id, actor, verb, subject, hash) VALUES
  ('org_a', 'user:usr_a', 'org.create', 'org_a', '\x01'),
  ('org_b', 'user:usr_b', 'org.create', 'org_b', '\x02'),
  (NULL, 'system:audit-anchor', 'audit.anchor', 'instance', '\x03');
INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, escrow_ref) VALUES
  ('sk_org', 'org_a', 'ca', 'envelope', '\x01', '\x02', 'e1'),
  ('sk_inst', NULL, 'controller', 'envelope', '\x03', '\x04', 'e2');
)sql"));
  // One query under one role and scope, with the text it must return. Counts are cast to text in
  // the SQL so that one comparison serves for both kinds of query.
  struct Visible {
    const char* role;
    Scope scope;
    const char* query;
    const char* want;
  };
  // Views that should show rows join them into a string, so the result says which rows were seen.
  // Views that should show none use count(*), because string_agg over no rows returns NULL. An
  // empty org scope shows as little as no scope, and the instance scope shows no org's bindings.
  // Instance("true") sees no audit rows although Instance() sees one, so the instance setting has
  // to hold the exact value that app_instance() accepts.
  const Visible views[] = {
      {kControl, Org("org_a"), "SELECT string_agg(org_id, ',') FROM role_bindings", "org_a"},
      {kControl, Org("org_b"), "SELECT string_agg(org_id, ',') FROM role_bindings", "org_b"},
      {kControl, None(), "SELECT count(*)::text FROM role_bindings", "0"},
      {kControl, Org(""), "SELECT count(*)::text FROM role_bindings", "0"},
      {kControl, Instance(), "SELECT count(*)::text FROM role_bindings", "0"},
      {kControl, Org("org_a"), "SELECT string_agg(coalesce(org_id, 'instance'), ',') FROM audit",
       "org_a"},
      {kControl, Instance(), "SELECT string_agg(coalesce(org_id, 'instance'), ',') FROM audit",
       "instance"},
      {kControl, Instance("true"), "SELECT count(*)::text FROM audit", "0"},
      {kControl, None(), "SELECT count(*)::text FROM audit", "0"},
      {kRo, Org("org_b"), "SELECT string_agg(org_id, ',') FROM audit", "org_b"},
      {kSigner, Org("org_a"), "SELECT string_agg(ref, ',') FROM signer_keys", "sk_org"},
      {kSigner, Instance(), "SELECT string_agg(ref, ',') FROM signer_keys", "sk_inst"},
      {kSigner, None(), "SELECT count(*)::text FROM signer_keys", "0"},
      {kControl, Org("org_a"), "SELECT string_agg(ref || ' ' || escrow_ref, ',') FROM signer_keys",
       "sk_org e1"},
  };
  for (const Visible& v : views) {
    SCOPED_TRACE(std::string(v.role) + " " + v.query);
    // A new transaction for each view keeps the scope of one row of the table from reaching the
    // next.
    auto tx = Begin(v.role, v.scope);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->Value(v.query), v.want);
  }

  // PostgreSQL reports a row-security violation and a missing table privilege under the same
  // SQLSTATE, 42501. The message is what shows that the policy refused the row and that the role
  // does hold the privilege to write.
  const std::string kRls = "new row violates row-level security policy for table ";
  // The cases below take c_str() of these messages. Keeping the strings as named locals holds
  // those pointers valid until the loop over the cases is done.
  const std::string bind_msg = kRls + "\"role_bindings\"";
  const std::string audit_msg = kRls + "\"audit\"";
  // The last case updates without a WHERE clause. Under org_a's scope the statement reaches
  // org_a's binding alone, and the changed row then fails the check because its org is no longer
  // the scope's. Instance rows and org rows are tried in both directions, which shows that the
  // instance scope is not a way to write for an org.
  const Case writes[] = {
      {"binding of another org", kControl, Org("org_a"),
       "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('org_b', 'usr_a', 'viewer')",
       "42501", "", bind_msg.c_str()},
      {"binding without a scope", kControl, None(),
       "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('org_a', 'usr_a', 'viewer')",
       "42501", "", bind_msg.c_str()},
      {"instance audit row in an org", kControl, Org("org_a"),
       "INSERT INTO audit (actor, verb, subject, hash) VALUES ('system:x', 'a.b', 's', '\\x01')",
       "42501", "", audit_msg.c_str()},
      {"org audit row in the instance", kControl, Instance(),
       "INSERT INTO audit (org_id, actor, verb, subject, hash) VALUES ('org_a', 'system:x', 'a.b', "
       "'s', '\\x01')",
       "42501", "", audit_msg.c_str()},
      {"instance audit row in the instance", kControl, Instance(),
       "INSERT INTO audit (actor, verb, subject, hash) VALUES ('system:x', 'a.b', 's', '\\x01')",
       "", "", ""},
      {"moving a binding to another org", kControl, Org("org_a"),
       "UPDATE role_bindings SET org_id = 'org_b'", "42501", "", bind_msg.c_str()},
  };
  for (const Case& c : writes) ExpectCase(c, Try(c.role, c.scope, c.sql));
}

// Compares the catalog with the pattern expected for each table in kGrants: whether row security
// is on and forced, the exact policy text, and the number of policies. Behaviour is tested
// elsewhere for a few tables; this test extends the guarantee to the rest by requiring the same
// policy on them.
TEST_F(SchemaPeopleTest, RowSecurityPatternOfEveryTable) {
  auto tx = Begin(kSuper, None());
  ASSERT_TRUE(tx);
  // This is the expression as PostgreSQL prints it back from the catalog, parentheses included. It
  // has to match character for character, so a policy that means the same but is written in
  // another order fails here.
  const std::string org = "(org_id = app_org())";
  // The second half requires a NULL org together with the instance scope. Without the NULL test, a
  // session in the instance scope would see the rows of every org.
  const std::string org_or_instance =
      "((org_id = app_org()) OR ((org_id IS NULL) AND app_instance()))";
  for (const TableGrants& g : kGrants) {
    SCOPED_TRACE(g.table);
    const std::string t = g.table;
    // A table with no entry is held to the strictest common pattern, the org one. Forgetting to
    // list a new table thus makes the test fail if it has no policy, instead of passing it by.
    auto it = kScopes.find(t);
    const std::string kind = it == kScopes.end() ? "org" : it->second;
    // Two flags, because switching row security on does not bind the table's owner. The second
    // one, force, makes the policies apply to the owner as well; superusers stay exempt either
    // way.
    const std::string flags = tx->Value(
        "SELECT relrowsecurity::text || ' ' || relforcerowsecurity::text "
        "FROM pg_class WHERE oid = 'public." +
        t + "'::regclass");
    if (kind == "none") {
      EXPECT_EQ(flags, "false false");
      // With row security off a policy would have no effect, so one found here would suggest
      // protection that isn't in force. For these tables the grants are the whole of the access
      // control.
      EXPECT_EQ(tx->Value("SELECT count(*)::text FROM pg_policies WHERE tablename = '" + t + "'"),
                "0");
      continue;
    }
    EXPECT_EQ(flags, "true true");
    // The org-or-instance tables keep the name org_scope; only their expression is wider. The name
    // instance_scope belongs to the pure instance pattern.
    const std::string policy = kind == "instance" ? "instance_scope" : "org_scope";
    // The text is the read condition, the write condition, the command and the mode. For a plain
    // org table it reads "(org_id = app_org()) (org_id = app_org()) ALL PERMISSIVE". The condition
    // appears twice because reads and writes are to be limited alike. A policy with no write
    // condition of its own would make the whole concatenation NULL and fail the comparison, as
    // would a policy under another name.
    const std::string want = kind == "instance" ? "app_instance() app_instance() ALL PERMISSIVE"
                             : kind == "org-or-instance"
                                 ? org_or_instance + " " + org_or_instance + " ALL PERMISSIVE"
                                 : org + " " + org + " ALL PERMISSIVE";
    EXPECT_EQ(
        tx->Value(
            "SELECT qual || ' ' || with_check || ' ' || cmd || ' ' || permissive FROM pg_policies "
            "WHERE tablename = '" +
            t + "' AND policyname = '" + policy + "'"),
        want);
    // Only the purge role's restrictive pair may stand beside it.
    const bool purge = std::string(g.purge) != "-";
    // Restrictive policies are combined with AND, so this pair narrows what org_scope gives the
    // purge role and can't widen it. One covers DELETE and the other SELECT. They are listed in
    // name order to keep the text stable, and coalesce turns the NULL of an empty list into the
    // empty string expected of the other tables.
    EXPECT_EQ(
        tx->Value("SELECT coalesce(string_agg(policyname || ' ' || cmd || ' ' || roles::text, ',' "
                  "ORDER BY policyname), '') FROM pg_policies WHERE tablename = '" +
                  t + "' AND policyname <> '" + policy + "' AND permissive = 'RESTRICTIVE'"),
        purge ? "purge_deleted_only DELETE {korvel_purge},purge_deleted_only_read SELECT "
                "{korvel_purge}"
              : "");
    // The total closes the gap left by the two checks above, which would miss an additional
    // permissive policy. Permissive policies are combined with OR, so a single extra one could
    // open rows that org_scope hides. The count is 3 with the purge pair and 1 without.
    EXPECT_EQ(tx->Value("SELECT count(*)::text FROM pg_policies WHERE tablename = '" + t + "'"),
              purge ? "3" : "1");
  }
}

// Asks the server what each role can really do and compares that with kGrants in both directions,
// so a missing privilege fails as surely as an extra one. It then covers the backup role, PUBLIC,
// the sequences and the functions, which kGrants does not describe.
TEST_F(SchemaPeopleTest, GrantsOfEveryRole) {
  auto tx = Begin(kSuper, None());
  ASSERT_TRUE(tx);
  for (const TableGrants& g : kGrants) {
    const std::pair<const char*, const char*> roles[] = {
        {kControl, g.control}, {kRo, g.ro}, {kSigner, g.signer}, {kPurge, g.purge}};
    // Holds the quotes as part of the value, because it is pasted in both as an argument of the
    // privilege functions and in front of ::regclass.
    const std::string rel = std::string("'public.") + g.table + "'";
    for (const auto& [role, spec] : roles) {
      SCOPED_TRACE(std::string(g.table) + " " + role + " [" + spec + "]");
      // For example, "S I D U(sign_count,updated_at)" stands for SELECT, INSERT and DELETE on the
      // table plus UPDATE on two columns. The parsed form uses the privilege names the server
      // uses, so it can be compared directly with what is collected below.
      const Privileges want = ParsePrivileges(spec);
      // Table privileges, then column privileges not already held on the table.
      Privileges got;
      const std::string r = std::string("'") + role + "'";
      // has_table_privilege reports the effective right, including what comes through PUBLIC or
      // through membership in another role, and not just direct grants. TRUNCATE, REFERENCES and
      // TRIGGER are asked about as well although no entry in kGrants mentions them, so granting
      // one of them to a runtime role is caught.
      std::istringstream tables(
          tx->Value("SELECT coalesce(string_agg(p, ' '), '') FROM "
                    "unnest('{SELECT,INSERT,UPDATE,DELETE,TRUNCATE,"
                    "REFERENCES,TRIGGER}'::text[]) p WHERE has_table_privilege(" +
                    r + ", " + rel + ", p)"));
      for (std::string p; tables >> p;) got.table.insert(p);
      // has_column_privilege is also true when the right is held on the whole table, so those are
      // filtered out; otherwise a plain S would list every column. Columns with a number above 0
      // are the table's own, as system columns have negative numbers, and dropped columns stay in
      // pg_attribute and have to be skipped. The control role's right on signer_keys comes back as
      // "SELECT ref SELECT org_id ...", in no fixed order.
      std::istringstream cols(
          tx->Value("SELECT coalesce(string_agg(p || ' ' || a.attname, ' '), '') FROM "
                    "unnest('{SELECT,INSERT,UPDATE,"
                    "REFERENCES}'::text[]) p, pg_attribute a WHERE a.attrelid = " +
                    rel +
                    "::regclass AND a.attnum > 0 "
                    "AND NOT a.attisdropped AND has_column_privilege(" +
                    r + ", " + rel +
                    ", a.attname, p) "
                    "AND NOT has_table_privilege(" +
                    r + ", " + rel + ", p)"));
      // Reads the words two at a time, privilege and then column. The map gets a key only when a
      // pair is read, so a role without column grants keeps an empty map, equal to that of a spec
      // which lists no columns. The sets make the order of the rows irrelevant.
      for (std::string p, c; cols >> p >> c;) got.columns[p].insert(c);
      EXPECT_EQ(got.table, want.table);
      EXPECT_EQ(got.columns, want.columns);
    }
    // The backup role reads every table; PUBLIC holds nothing.
    EXPECT_EQ(tx->Value(std::string("SELECT has_table_privilege('korvel_backup', 'public.") +
                        g.table + "', 'SELECT')::text"),
              "true")
        << g.table;
    // In an access list the grantee 0 stands for PUBLIC. A table whose list is NULL has its
    // default privileges, which give PUBLIC nothing, and aclexplode returns no rows for it, so the
    // count is 0 in that case too.
    EXPECT_EQ(tx->Value(std::string("SELECT count(*)::text FROM pg_class c, aclexplode(c.relacl) a "
                                    "WHERE c.oid = 'public.") +
                        g.table + "'::regclass AND a.grantee = 0"),
              "0")
        << g.table;
  }
  // Sequences: the audit id for control and signer, the signer audit id for
  // the signer, the acceptance id for control; never for the read-only role.
  const std::tuple<const char*, const char*, bool> seqs[] = {
      {"audit_id_seq", kControl, true},       {"audit_id_seq", kSigner, true},
      {"signer_audit_id_seq", kSigner, true}, {"acceptances_id_seq", kControl, true},
      {"audit_id_seq", kRo, false},           {"acceptances_id_seq", kSigner, false},
  };
  // USAGE on a sequence is what lets a role draw the next value. The pairs expected to be false
  // matter as much as the others: the signer may number audit rows but not acceptances, and the
  // read-only role has no use for the audit sequence.
  for (const auto& [seq, role, want] : seqs) {
    EXPECT_EQ(tx->Value(std::string("SELECT has_sequence_privilege('") + role + "', 'public." +
                        seq + "', 'USAGE')::text"),
              want ? "true" : "false")
        << seq << " " << role;
  }
  // Only the purge role may run purge_audit; the owner-rights triggers are
  // not callable by anyone else.
  const std::tuple<const char*, const char*, bool> funcs[] = {
      {"purge_audit(text)", kPurge, true},
      {"purge_audit(text)", kControl, false},
      {"purge_audit(text)", kRo, false},
      {"users_home_here()", kControl, false},
      {"person_orgs_sync()", kControl, false},
      {"api_key_orgs_sync()", kControl, false},
      {"outside_tech_orgs_sync()", kControl, false},
      {"issuer_orgs_sync()", kControl, false},
      {"api_ip_allow_ok(cidr[])", kControl, true},
  };
  // The argument types are part of each name because has_function_privilege takes a full
  // signature. PostgreSQL grants EXECUTE on a new function to PUBLIC by default, so the false
  // entries hold only if the migrations took that right away. A migration that drops and creates
  // one of these functions again has to revoke it again.
  for (const auto& [fn, role, want] : funcs) {
    EXPECT_EQ(tx->Value(std::string("SELECT has_function_privilege('") + role + "', '" + fn +
                        "', 'EXECUTE')::text"),
              want ? "true" : "false")
        << fn << " " << role;
  }
  // The owner-rights functions run with a pinned search path.
  EXPECT_EQ(
      tx->Value("SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc "
                "WHERE prosecdef AND pronamespace = 'public'::regnamespace AND proname = ANY ("
                "'{purge_audit,users_home_here,person_orgs_sync,issuer_orgs_sync,outside_tech_orgs_"
                "sync,api_key_orgs_sync}') "
                "AND proconfig @> '{\"search_path=public, pg_temp\"}'"),
      "api_key_orgs_sync,issuer_orgs_sync,outside_tech_orgs_sync,person_orgs_sync,purge_audit,"
      "users_home_here");
}

// Shows first that the runtime roles can't change or remove rows of the append-only tables, then
// that the purge role can remove them for a deleted org and for no other. The steps depend on each
// other: the later counts assume that the purges before them were committed.
TEST_F(SchemaPeopleTest, AppendOnlyTablesAndTheAuditPurge) {
  // org_gone gets two audit rows and one row each in signer_audit and acceptances. org_a has one
  // row in each of the three, and the instance one audit row. These numbers are the counts
  // expected below, and the rows of org_a and the instance are the ones that must survive.
  ASSERT_TRUE(Superuser(R"sql(
INSERT INTO audit (org_id, actor, verb, subject, hash) VALUES
  ('org_a', 'user:usr_a', 'a.b', 's', '\x01'),
  ('org_gone', 'user:usr_g', 'a.b', 's', '\x02'),
  ('org_gone', 'user:usr_g', 'a.c', 's', '\x03'),
  (NULL, 'system:audit-anchor', 'audit.anchor', 'instance', '\x04');
INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id) VALUES
  ('org_a', 'IssueCert', 'sk_1', 'cert', 'dev_1', 'r1'), ('org_gone', 'IssueCert', 'sk_1', 'cert', 'dev_1', 'r2');
INSERT INTO acceptances (org_id, device_id, kid, doc, version, sha256, accepted_at, method) VALUES
  ('org_a', 'dev_1', 'k1', 'terms', '1.0.0', repeat('a', 64), now(), 'app-clickwrap'),
  ('org_gone', 'dev_2', 'k2', 'terms', '1.0.0', repeat('a', 64), now(), 'app-clickwrap');
INSERT INTO signer_org_retire_proofs (org_id, proof, op, deletion_id, used_at) VALUES
  ('org_a', 'pim:req_1', 'retire', 'odl_1', now());
)sql"));
  // The refusals with 42501 come from table privileges, which PostgreSQL checks before it looks at
  // any row. Most of those cases still set the matching org scope, so the refusal can't be put
  // down to a wrong scope. The last two get as far as running purge_audit, which raises its own
  // error for an org that is live and for one it does not know, with the same wording for both.
  const Case cases[] = {
      {"control updates audit", kControl, Org("org_a"), "UPDATE audit SET verb = 'x.y'", "42501",
       "", "permission denied for table audit"},
      {"control deletes audit", kControl, Org("org_a"), "DELETE FROM audit", "42501", "",
       "permission denied for table audit"},
      {"signer deletes audit", kSigner, Org("org_a"), "DELETE FROM audit", "42501", "",
       "permission denied for table audit"},
      {"signer updates its audit", kSigner, Org("org_a"), "UPDATE signer_audit SET op = 'x'",
       "42501", "", "permission denied for table signer_audit"},
      {"signer deletes a key", kSigner, Org("org_a"), "DELETE FROM signer_keys", "42501", "",
       "permission denied for table signer_keys"},
      {"control forges a signer audit line", kControl, Org("org_a"),
       std::string(kSignerAudit) + "('org_a', 'IssueCert', 'sk_1', 'cert', 'dev_1', 'r3', '{}')",
       "42501", "", "permission denied for table signer_audit"},
      {"control binds an Owner credential", kControl, Org("org_a"),
       "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
       "VALUES "
       "('org_a', 'usr_a', '\\x01', '\\x02', 'x')",
       "42501", "", "permission denied for table owner_credentials"},
      {"signer rewrites a retire proof", kSigner, Org("org_a"),
       "UPDATE signer_org_retire_proofs SET op = 'cancel'", "42501", "",
       "permission denied for table signer_org_retire_proofs"},
      {"control updates an acceptance", kControl, Org("org_a"), "UPDATE acceptances SET doc = 'x'",
       "42501", "", "permission denied for table acceptances"},
      {"control updates a step-up ticket", kControl, None(), "UPDATE stepup_tickets SET verb = 'x'",
       "42501", "", "permission denied for table stepup_tickets"},
      {"read-only role writes", kRo, Org("org_a"), "DELETE FROM role_bindings", "42501", "",
       "permission denied for table role_bindings"},
      {"purge role deletes audit directly", kPurge, Org("org_gone"), "DELETE FROM audit", "42501",
       "", "permission denied for table audit"},
      {"audit purge of a live org", kPurge, None(), "SELECT purge_audit('org_a')", "P0001", "",
       "org org_a is not deleted"},
      {"audit purge of an unknown org", kPurge, None(), "SELECT purge_audit('org_nowhere')",
       "P0001", "", "org org_nowhere is not deleted"},
  };
  for (const Case& c : cases) ExpectCase(c, Try(c.role, c.scope, c.sql));

  {
    // The purge function scopes itself and gives the caller's scope back.
    auto tx = Begin(kPurge, Org("org_x"));
    ASSERT_TRUE(tx);
    // Both of org_gone's audit rows go although the caller's scope names org_x, so the function
    // reaches them by setting a scope of its own. It returns the number of rows removed.
    EXPECT_EQ(tx->Value("SELECT purge_audit('org_gone')::text"), "2");
    // If the function left its own scope in place, the rest of the caller's transaction would run
    // in the scope of the org just purged.
    EXPECT_EQ(tx->Value("SELECT current_setting('app.org_id')"), "org_x");
    // Purging again finds nothing and returns 0 without an error, so a purge that was interrupted
    // can be repeated.
    EXPECT_EQ(tx->Value("SELECT purge_audit('org_gone')::text"), "0");
    // The transactions opened after this one, and the final look as the superuser, see the
    // deletion only once it is committed.
    ASSERT_TRUE(tx->Commit());
  }
  {
    auto tx = Begin(kPurge, None());
    ASSERT_TRUE(tx);
    // Here the caller had no scope, and the setting must come back empty. The brackets make that
    // visible: "0 []" means nothing was left to purge and the setting is an empty string, whereas
    // a NULL setting would turn the whole text into NULL.
    EXPECT_EQ(
        tx->Value(
            "SELECT purge_audit('org_gone')::text || ' [' || current_setting('app.org_id') || ']'"),
        "0 []");
  }
  // Ordered by id, so the result follows the order of insertion. Both rows of org_gone are gone,
  // while org_a's row and the instance row, which has no org, are untouched.
  EXPECT_EQ(
      SuperValue("SELECT string_agg(coalesce(org_id, 'instance'), ',' ORDER BY id) FROM audit"),
      "org_a,instance");

  // The purge role reads and deletes only a deleted org's rows, in its scope.
  for (const char* table : {"acceptances", "signer_audit"}) {
    SCOPED_TRACE(table);
    const std::string t = table;
    // Deletes and counts in one statement. The statement returns org_id because that is the one
    // column the purge role may select in these tables; returning any other column would be
    // refused for lack of privilege.
    const std::string del =
        "WITH d AS (DELETE FROM " + t + " RETURNING org_id) SELECT count(*)::text FROM d";
    {
      auto tx = Begin(kPurge, Org("org_a"));
      ASSERT_TRUE(tx);
      // org_a is live, so its row stays hidden from the purge role even though the scope names
      // that org. The result is 0 and not an error, because the restrictive policies filter rows
      // instead of refusing the statement.
      EXPECT_EQ(tx->Value("SELECT count(org_id)::text FROM " + t), "0");
      EXPECT_EQ(tx->Value(del), "0");
      // Committed even though nothing should have been deleted, so that the closing check would
      // notice a row that was removed after all.
      ASSERT_TRUE(tx->Commit());
    }
    {
      auto tx = Begin(kPurge, Org("org_gone"));
      ASSERT_TRUE(tx);
      // For the deleted org the scope and the restrictive policies agree, so its single row
      // becomes visible and can be deleted.
      EXPECT_EQ(tx->Value("SELECT count(org_id)::text FROM " + t), "1");
      EXPECT_EQ(tx->Value(del), "1");
      ASSERT_TRUE(tx->Commit());
    }
    // Only org_a's row is left, which confirms from outside row security that the attempt in
    // org_a's scope changed nothing.
    EXPECT_EQ(SuperValue("SELECT string_agg(org_id, ',') FROM " + t), "org_a");
  }
}

// The migrated template as it is, without the test seed.
class SchemaPeopleFreshTest : public SchemaPeopleTest {
 protected:
  // Set in the constructor because GoogleTest runs SetUp after construction, so the flag already
  // has its value when the fixture prepares the database.
  SchemaPeopleFreshTest() { seeded_ = false; }
};

// Seed rows slipped into a migration would reach every installation, so a fresh database must have
// none in the tables of kGrants.
TEST_F(SchemaPeopleFreshTest, HoldsNoSeedRows) {
  // concat_ws skips NULL arguments. A subquery on an empty table yields NULL and leaves no trace,
  // so the result is an empty string when no table has rows and otherwise the names of those that
  // do, such as "users grants". PostgreSQL takes at most 100 arguments in a call by default, which
  // limits how far kGrants can grow with this query.
  std::string sql = "SELECT concat_ws(' '";
  for (const TableGrants& g : kGrants) {
    // Selects the table's name as a constant, once, if there is any row. Without the LIMIT a table
    // with two rows would make the subquery fail, as one used as a value may return a single row.
    sql += std::string(", (SELECT '") + g.table + "' FROM " + g.table + " LIMIT 1)";
  }
  // Read as the superuser, since under a runtime role row security could hide the very rows this
  // looks for. The parenthesis closes the concat_ws call.
  EXPECT_EQ(SuperValue(sql + ")"), "") << "tables holding rows";
}

// A database migrated up to (not including) the migration named `next`,
// which is returned for the test to apply by hand as the migration role.
class SchemaPeopleUpgradeTest : public ::testing::Test {
 protected:
  // Has to be called first in a test, before data is inserted or the migration applied. The
  // assertions in here leave only this function when they fail, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; without that a test would go on with null connections.
  void Prepare(std::string_view next) {
    KORVEL_REQUIRE_PG();
    Result<std::vector<Migration>> all = Migrations();
    ASSERT_TRUE(all) << all.error().text();
    auto it =
        std::find_if(all->begin(), all->end(), [&](const Migration& m) { return m.Name == next; });
    // A migration that was renamed stops the test here. Otherwise the range below would take in
    // every migration, and the test would start from a finished schema.
    ASSERT_NE(it, all->end()) << next;
    // Copied into the fixture because the list it comes from ends with this function, while
    // ApplyNext needs the SQL later.
    next_ = *it;
    // The range stops short of the named migration: if it were the third in the list, the first
    // two would be applied. The data a test inserts must therefore fit the schema as it stood at
    // that point.
    const std::vector<Migration> before(all->begin(), it);
    Result<testing::TestDatabase> db = testing::NewDatabase(&before);
    ASSERT_TRUE(db) << db.error().text();
    // Stored before the connections are opened, so that TearDown still drops the database when one
    // of them fails.
    db_ = std::move(*db);
    // Two connections with different rights. The superuser inserts and reads rows of any org past
    // row security, while the migration runs as its own role and so meets the limits that role
    // has.
    auto admin = Conn::Connect(ctx_, db_->admin_url);
    auto migrate = Conn::Connect(ctx_, db_->migrate_url);
    ASSERT_TRUE(admin) << admin.error().text();
    ASSERT_TRUE(migrate) << migrate.error().text();
    admin_ = std::move(*admin);
    migrate_ = std::move(*migrate);
  }
  void TearDown() override {
    // The connections go first, because PostgreSQL refuses a plain DROP DATABASE while sessions
    // are still connected to it.
    admin_.reset();
    migrate_.reset();
    // Empty if Prepare stopped before it created the database. The result of the drop is ignored,
    // so a failed cleanup does not turn into a test failure.
    if (db_) (void)testing::DropDatabase(*db_);
  }
  // The first column of the first row, as the superuser.
  std::string Value(const std::string& sql) {
    // An error is returned as text starting with "error: " and a NULL as the word NULL. Both then
    // show up in the failed comparison, and the caller has no second result to check.
    std::optional<std::string> v;
    Status st = admin_->QueryRow(ctx_, sql).Scan(&v);
    if (!st) return "error: " + st.error().text();
    return v ? *v : "NULL";
  }
  // Runs the SQL of the migration directly and returns its status, so a test can look at a
  // refusal, repair the data and call it again, as the nonce test does.
  Status ApplyNext() { return migrate_->ExecSimple(ctx_, next_.SQL); }

  Context ctx_ = Context::Background();
  std::optional<testing::TestDatabase> db_;
  // Null until Prepare has succeeded, so a test must not touch them earlier.
  std::unique_ptr<Conn> admin_, migrate_;
  Migration next_;
};

// Existing people get the org of their earliest direct role as home (else
// of their earliest rule role) and their id as identifier; the instance
// indexes are filled from the existing bindings and rules.
TEST_F(SchemaPeopleUpgradeTest, PeopleGetAHomeOrgAndIdentifier) {
  ASSERT_NO_FATAL_FAILURE(Prepare("0013_people_signin.sql"));
  // The users have neither home_org nor ident here, because those are what the migration fills in.
  // The role bindings are picked so that each person settles one point: usr_1 has an older rule
  // role against a newer direct one, usr_2 has two direct roles of the same date, usr_3 has rule
  // roles alone and usr_4 has none.
  ASSERT_TRUE(admin_->ExecSimple(ctx_, Sub(R"sql(
INSERT INTO org_handles (org_id, handle) VALUES ('org_a', 'alpha'), ('org_b', 'beta');
INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES
  ('org_a', 'alpha', 'Alpha', 'fd00:a::/48'), ('org_b', 'beta', 'Beta', 'fd00:b::/48');
INSERT INTO users (id, display_name) VALUES ('usr_1', 'One'), ('usr_2', 'Two'), ('usr_3', 'Three'), ('usr_4', 'Four');
INSERT INTO role_bindings (org_id, user_id, role, source, created_at) VALUES
  ('org_a', 'usr_1', 'admin', 'oidc-rule:idp_1', '2024-01-01'),
  ('org_b', 'usr_1', 'viewer', 'direct', '2024-02-01'),
  ('org_b', 'usr_2', 'admin', 'direct', '2024-01-01'),
  ('org_a', 'usr_2', 'viewer', 'direct', '2024-01-01'),
  ('org_b', 'usr_3', 'viewer', 'oidc-rule:idp_2', '2024-03-01'),
  ('org_a', 'usr_3', 'viewer', 'oidc-rule:idp_1', '2024-04-01');
INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES
  ('org_a', 'idp_1', 'https://idp', 'c', 'g', 'admin'), ('org_b', 'idp_2', 'https://idp', 'c', 'g', 'viewer');
)sql")));
  Status st = ApplyNext();
  ASSERT_TRUE(st) << st.error().text();
  // usr_1 gets org_b: its direct role dates from February, and the older January role in org_a
  // came through a rule. usr_2's two direct roles tie on the date and org_a wins, although org_b
  // was inserted first, so the tie is not settled by insertion order. usr_3 has no direct role and
  // gets org_b, whose March date is earlier than April. usr_4 has no role and ends with no home
  // org, but still gets its id as identifier.
  EXPECT_EQ(Value("SELECT string_agg(id || ' ' || coalesce(home_org, '-') || ' ' || ident, ', ' "
                  "ORDER BY id) FROM users"),
            "usr_1 org_b usr_1, usr_2 org_a usr_2, usr_3 org_b usr_3, usr_4 - usr_4");
  // Each binding counts here, direct or through a rule, so the first three people are listed in
  // both orgs. usr_4 has no binding and is absent.
  EXPECT_EQ(Value("SELECT string_agg(user_id || ' ' || org_id, ', ' ORDER BY user_id, org_id) FROM "
                  "person_orgs"),
            "usr_1 org_a, usr_1 org_b, usr_2 org_a, usr_2 org_b, usr_3 org_a, usr_3 org_b");
  EXPECT_EQ(
      Value("SELECT string_agg(issuer || ' ' || org_id, ', ' ORDER BY org_id) FROM issuer_orgs"),
      "https://idp org_a, https://idp org_b");
  // Filling the indexes means reading the bindings and rules of all orgs. However the migration
  // manages that, row security must be forced on both tables again once it is done.
  EXPECT_EQ(
      Value("SELECT string_agg(relname || ' ' || relforcerowsecurity::text, ', ' ORDER BY relname) "
            "FROM pg_class WHERE relname IN ('role_bindings', 'oidc_trust_rules')"),
      "oidc_trust_rules true, role_bindings true");
}

// The nonce indexes are built only over a signer audit that holds each nonce
// once; a nonce held twice is named, and nothing is built.
TEST_F(SchemaPeopleUpgradeTest, NonceIndexesRefuseANonceHeldTwice) {
  ASSERT_NO_FATAL_FAILURE(Prepare("0087_signer_nonce_unique.sql"));
  // Only r2 and r3 clash: same org, same operation, same nonce. r1 repeats the nonce in another
  // org, r4 uses the same text under another operation and another JSON key, and r5 and r6 have no
  // nonce at all. None of these four may be reported.
  ASSERT_TRUE(admin_->ExecSimple(ctx_, std::string(kSignerAudit) + R"(
      ('org_b', 'IssueTechCert', 'sk', 'cert', 's', 'r1', '{"nonce": "n1"}'),
      ('org_a', 'IssueTechCert', 'sk', 'cert', 's', 'r2', '{"nonce": "n1"}'),
      ('org_a', 'IssueTechCert', 'sk', 'cert', 's', 'r3', '{"nonce": "n1"}'),
      ('org_a', 'SignHomeApproval', 'sk', 'home-approval', 's', 'r4', '{"home_proof_nonce": "n1"}'),
      ('org_a', 'IssueTechCert', 'sk', 'cert', 's', 'r5', '{}'),
      ('org_a', 'IssueTechCert', 'sk', 'cert', 's', 'r6', '{}'))"));

  Status st = ApplyNext();
  ASSERT_FALSE(st);
  // Takes the server's own error out of the returned one, so the message can be compared exactly,
  // without any text added on the way. It is read before st is assigned again further down.
  const PgError* pg = As<PgError>(st.error());
  ASSERT_NE(pg, nullptr) << st.error().text();
  // The message names the org, the operation and the nonce, enough for an operator to find the two
  // rows. r1 was inserted first and has the same nonce, but it belongs to org_b and is not
  // mentioned.
  EXPECT_EQ(pg->message,
            "migration 0087: the signer audit holds one nonce twice (org_a IssueTechCert n1): read "
            "it before migrating");
  // Two facts in one string: how many of the two indexes exist, and whether row security is still
  // forced on the table.
  const std::string state =
      "SELECT (SELECT count(*) FROM pg_indexes WHERE indexname IN "
      "('signer_audit_home_proof_nonce', "
      "'signer_audit_tech_nonce'))::text || ' ' || relforcerowsecurity::text FROM pg_class "
      "WHERE oid = 'signer_audit'::regclass";
  // A refused migration has to leave things as they were. Neither index exists, not even the one
  // whose own rows were in order, and row security is still forced.
  EXPECT_EQ(Value(state), "0 true");

  // Removes just one of the two clashing rows. The other five stay, so the second run also proves
  // that the finished indexes accept the same nonce in two orgs and several rows without one.
  ASSERT_TRUE(admin_->ExecSimple(ctx_, "DELETE FROM signer_audit WHERE request_id = 'r3'"));
  st = ApplyNext();
  ASSERT_TRUE(st) << st.error().text();
  // Both indexes now exist, and row security is forced as it was before.
  EXPECT_EQ(Value(state), "2 true");
}

// Before the one-open index is built, every pending over-limit request but
// each person's newest per org and computer expires.
TEST_F(SchemaPeopleUpgradeTest, OlderOpenOverLimitRequestsExpire) {
  ASSERT_NO_FATAL_FAILURE(Prepare("0077_one_open_overlimit.sql"));
  // apr_1 to apr_3 are the same person on the same computer, and their dates do not follow their
  // ids: apr_2 is the newest. The others each differ in one respect: apr_4 in the computer, apr_5
  // in the person, apr_6 in the kind and apr_7 in the state.
  ASSERT_TRUE(admin_->ExecSimple(ctx_, R"sql(
INSERT INTO org_handles (org_id, handle) VALUES ('org_a', 'alpha');
INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_a', 'alpha', 'Alpha', 'fd00:a::/48');
INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, created_at) VALUES
  ('apr_1', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "u1"}', 'user:u1', 'pending', '2024-01-01'),
  ('apr_2', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "u1"}', 'user:u1', 'pending', '2024-01-03'),
  ('apr_3', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "u1"}', 'user:u1', 'pending', '2024-01-02'),
  ('apr_4', 'org_a', 'tech-mint-overlimit', '{"kid": "k2", "user": "u1"}', 'user:u1', 'pending', '2024-01-01'),
  ('apr_5', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "u2"}', 'user:u2', 'pending', '2024-01-01'),
  ('apr_6', 'org_a', 'tech-device', '{"kid": "k1", "user": "u1"}', 'user:u1', 'pending', '2024-01-01'),
  ('apr_7', 'org_a', 'tech-mint-overlimit', '{"kid": "k1", "user": "u1"}', 'user:u1', 'approved', '2024-01-05');
)sql"));
  Status st = ApplyNext();
  ASSERT_TRUE(st) << st.error().text();
  // Of the first three only apr_2, dated January 3, stays pending; picking the highest id would
  // have kept apr_3. apr_7 is newer still, but it is already approved, so it neither changes nor
  // counts as the newest open request. The remaining three are each alone in their group or of
  // another kind and stay pending.
  EXPECT_EQ(
      Value("SELECT string_agg(id || ' ' || state, ', ' ORDER BY id) FROM approvals"),
      "apr_1 expired, apr_2 pending, apr_3 expired, apr_4 pending, apr_5 pending, apr_6 pending, "
      "apr_7 approved");
}

}  // namespace schema_people_test
}  // namespace korvel::store
